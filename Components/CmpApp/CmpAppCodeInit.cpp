// The code initialisation after a download: relocation of the code to the
// areas' bases, CodeInit, GlobalInit and the download POU, each called
// through the guarded call; the start and end of a download; the linking of
// external functions by name.
//
// Every entry address comes from a word the download wrote into the areas,
// so it is outside input: a location must lie in an allocated area with room
// for its word, and the address read there must lie in one of the
// application's code areas, before anything is called.
#include <string.h>

#include <tuple>

#include "CMUtils.h"
#include "CmpAppBP.h"
#include "CmpAppInternal.h"
#include "SysCpuHandling.h"
#include "SysExcept.h"

namespace {

// The runtime version written at the version location.
constexpr IEC_RUNTIME_VERSION kRuntimeVersion = {{3, 5, 19, 0}};

// Info ids of the entries' exception logs.
constexpr RTS_UI32 kInfoRelocate = 54;
constexpr RTS_UI32 kInfoCodeInit = 55;
constexpr RTS_UI32 kInfoGlobalInit = 56;
constexpr RTS_UI32 kInfoDownloadPou = 58;

void Profile(const APPLICATION* pApp, const char* pszFormat) {
  LogAddFiltered(g_app.logFilter, LOG_DEBUG, 0, 0, pszFormat, pApp->szName);
}

// Where a given location lies: its address when the area is allocated and
// holds ulRoom bytes from the offset on, else null.
RTS_UI8* LocationAddress(APPLICATION* pApp, const APP_AREA_LOCATION& location, RTS_UI32 ulRoom) {
  void* base = nullptr;
  RTS_UI32 size = 0;
  if (AppGetAreaPointerAndSize(pApp, location.usArea, &base, &size) != ERR_OK) return nullptr;
  if (static_cast<RTS_UI64>(location.ulOffset) + ulRoom > size) return nullptr;
  return static_cast<RTS_UI8*>(base) + location.ulOffset;
}

bool InCodeArea(APPLICATION* pApp, const void* pAddress) {
  const RTS_I32 area = AppAreaOf(pApp, pAddress, 1);
  return area >= 0 && (pApp->ausAreaType[area] & APP_AREA_TYPE_CODE) != 0;
}

// What a location of an entry gives: nothing (not given or 0), an entry of
// the code areas, or a failure (a location outside its area, an address
// outside the code areas).
struct Entry {
  bool ok = true;
  IEC_FUNCTION pf = nullptr;
};
Entry ReadEntry(APPLICATION* pApp, const APP_AREA_LOCATION* pLocations, RTS_UI32 ulIndex) {
  const APP_AREA_LOCATION& location = pLocations[ulIndex];
  if (!location.bPresent) return {};
  const RTS_UI8* word = LocationAddress(pApp, location, sizeof(IEC_FUNCTION));
  if (word == nullptr) return {false, nullptr};
  IEC_FUNCTION pf = nullptr;
  memcpy(&pf, word, sizeof pf);
  if (pf == nullptr) return {};
  if (!InCodeArea(pApp, reinterpret_cast<const void*>(pf))) return {false, pf};
  return {true, pf};
}

// An entry address outside the code areas is never called: it is reported
// as an access violation at that address.
RTS_RESULT RefuseEntry(APPLICATION* pApp, const Entry& entry, RTS_UI32 ulInfoId, const char* pszName) {
  LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_EXCEPTION, ERR_PARAMETER, ulInfoId,
         "Entry [%s] of application [<app>%s</app>] lies outside its code areas: <addr>0x%p</addr>", pszName,
         pApp->szName, reinterpret_cast<void*>(entry.pf));
  SYSCPU_CONTEXT context{reinterpret_cast<RTS_UINTPTR>(entry.pf), 0, 0};
  AppLogException(pApp, &context, RTSEXCPT_ACCESS_VIOLATION, ulInfoId, pszName);
  AppClearOperatingState(pApp, APP_OP_STATE_CODE_INIT);
  return ERR_FAILED;
}

// Calls an entry guarded with a copy of the parameter block; false after an
// exception, which is logged and puts the application into its exception
// state.
bool CallEntry(APPLICATION* pApp, IEC_FUNCTION pf, void* pParams, RTS_UI32 ulSize, RTS_UI32 ulInfoId,
               const char* pszName) {
  SYSEXCEPT_FRAME frame;
  SysExceptCallIecFuncWithParams(&frame, reinterpret_cast<RTS_VOID_FCTPTR>(pf), pParams, ulSize);
  if (SysExceptCatch(&frame) != ERR_OK) return true;
  AppLogException(pApp, &frame.context, frame.ulException, ulInfoId, pszName);
  return false;
}

void FlushCodeAreas(APPLICATION* pApp) {
  for (RTS_UI32 i = 0; i < APP_MAX_AREAS; ++i) {
    void* base = AppAreaBase(pApp, i);
    if (base != nullptr && (pApp->ausAreaType[i] & APP_AREA_TYPE_CODE))
      SysCpuFlushInstructionCache(base, pApp->aulAreaSize[i]);
  }
}

RTS_RESULT FailInit(APPLICATION* pApp) {
  AppClearOperatingState(pApp, APP_OP_STATE_CODE_INIT);
  return ERR_FAILED;
}

}  // namespace

extern "C" {

RTS_RESULT AppDownloadBegin(APPLICATION* pApp, RTS_UI32 bOnlineChange, RTS_UI32 /*ulOption*/) {
  if (pApp == nullptr) return ERR_PARAMETER;
  if (bOnlineChange) return ERR_NOT_IMPLEMENTED;
  AppBPRemoveApplication(pApp, 0);
  EVTPARAM_CmpApp param{pApp};
  AppPost(EVT_AppDownloadPrepare, EVTPARAMID_CmpApp, EVTVERSION_CmpApp, &param);
  return ERR_OK;
}

RTS_RESULT AppDownloadDone(APPLICATION* pApp, const APP_AREA_LOCATION* pLocations, RTS_UI32 bOnlineChange,
                           RTS_UI32 bReplay, const RTS_UI32* pulPreviousBases) {
  if (pApp == nullptr || pLocations == nullptr) return ERR_PARAMETER;
  if (bOnlineChange) return ERR_NOT_IMPLEMENTED;
  const bool storeOnly = AppSetting("Bootproject.StoreOnlyOnDownload", 0) != 0;
  RTS_RESULT result = ERR_OK;
  const bool run = !storeOnly || bReplay;
  if (run) {
    Profile(pApp, "DownloadProfiler[app=%s]: Before AppRunAfterDownloadCode()");
    result = AppRunAfterDownloadCode(pApp, pLocations, bOnlineChange, bReplay, pulPreviousBases);
    Profile(pApp, "DownloadProfiler[app=%s]: After AppRunAfterDownloadCode()");
  }
  // A download stored only installs no code: no program is loaded until the
  // boot project is replayed.
  if (run && result == ERR_OK) {
    if (AppTestOperatingState(pApp, APP_OP_STATE_RETAIN_MISMATCH, nullptr)) {
      AppException(pApp, RTSEXCPT_RETAIN_IDENTITY_MISMATCH);
      LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_EXCEPTION, ERR_FAILED, 35,
             "Application [<app>%s</app>] loaded with retain mismatch! Reset cold necessary to restart application!",
             pApp->szName);
    }
    if (!bReplay || pApp->bRetainInitialised) {
      LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_INFO, ERR_OK, 2,
             bReplay ? "Application [<app>%s</app>] loaded via [Bootproject]"
                     : "Application [<app>%s</app>] loaded via [Download]",
             pApp->szName);
      char code[40] = {}, data[40] = {};
      CMUtlGUIDToString(&pApp->CodeGuid, code, sizeof code);
      CMUtlGUIDToString(&pApp->DataGuid, data, sizeof data);
      LogAddFiltered(g_app.logFilter, LOG_DEBUG, ERR_OK, 3, "application=<app>%s</app>, codeid=<codeid>%s</codeid>",
                     pApp->szName, code);
      LogAddFiltered(g_app.logFilter, LOG_DEBUG, ERR_OK, 4, "application=<app>%s</app>, dataid<dataid>%s</dataid>",
                     pApp->szName, data);
    }
    AppSetProgramLoaded(pApp, 1);
  }
  AppClearOperatingState(pApp, APP_OP_STATE_DOWNLOAD);
  EVTPARAM_CmpApp param{pApp};
  AppPost(EVT_AppDownloadDone, EVTPARAMID_CmpApp, EVTVERSION_CmpApp, &param);
  return result;
}

RTS_RESULT AppRunAfterDownloadCode(APPLICATION* pApp, const APP_AREA_LOCATION* pLocations, RTS_UI32 bOnlineChange,
                                   RTS_UI32 bReplay, const RTS_UI32* pulPreviousBases) {
  if (pApp == nullptr || pLocations == nullptr) return ERR_FAILED;
  if (bOnlineChange) return ERR_NOT_IMPLEMENTED;
  const Entry relocate = ReadEntry(pApp, pLocations, APP_LOCATION_RELOCATE);
  EVTPARAM_CmpApp_CodeInitPrepare prepare{pApp, reinterpret_cast<RTS_UINTPTR>(relocate.pf)};
  AppPost(EVT_AppCodeInitPrepare, EVTPARAMID_CmpApp_CodeInitPrepare, EVTVERSION_CmpApp_CodeInitPrepare, &prepare);
  if (pLocations[APP_LOCATION_RELOCATE].bPresent && relocate.pf == nullptr && !relocate.ok) return ERR_FAILED;

  const bool runInFlash = AppSetting("Bootproject.RunInFlash", 0) != 0;
  IEC_GLOBAL_INIT_PARAMS init{};
  init.bInitRetains = bReplay && !pApp->bRetainInitialised ? 0 : 1;

  const APP_AREA_LOCATION& persistent = pApp->Location74;
  if (persistent.bPresent && pApp->bPersistentAccepted) {
    pApp->bPersistentAccepted = 0;
    RTS_UI8* flag = LocationAddress(pApp, persistent, 1);
    if (flag == nullptr) return ERR_FAILED;
    *flag = 1;
  }

  AppSetOperatingState(pApp, APP_OP_STATE_CODE_INIT);
  FlushCodeAreas(pApp);

  if (!runInFlash && relocate.pf != nullptr) {
    if (!relocate.ok) return RefuseEntry(pApp, relocate, kInfoRelocate, "Relocate");
    RTS_INTPTR differences[APP_MAX_AREAS] = {};
    if (pulPreviousBases != nullptr)
      for (RTS_UI32 i = 0; i < APP_MAX_AREAS; ++i)
        differences[i] =
            reinterpret_cast<RTS_INTPTR>(pApp->apAreaBase[i]) - static_cast<RTS_INTPTR>(pulPreviousBases[i]);
    IEC_RELOCATE_PARAMS params{pApp->apAreaBase, IEC_RELOCATE_VERSION,
                               pulPreviousBases != nullptr ? static_cast<const void*>(differences)
                                                           : static_cast<const void*>(pApp->apAreaBase),
                               0};
    Profile(pApp, "DownloadProfiler[app=%s]: Before RelocateCode()");
    if (!CallEntry(pApp, relocate.pf, &params, sizeof params, kInfoRelocate, "Relocate")) return FailInit(pApp);
    Profile(pApp, "DownloadProfiler[app=%s]: After RelocateCode()");
    FlushCodeAreas(pApp);
  }

  const Entry codeInit = ReadEntry(pApp, pLocations, APP_LOCATION_CODE_INIT);
  if (!codeInit.ok)
    return codeInit.pf != nullptr ? RefuseEntry(pApp, codeInit, kInfoCodeInit, "CodeInit") : FailInit(pApp);
  if (codeInit.pf != nullptr) {
    Profile(pApp, "DownloadProfiler[app=%s]: Before CodeInit()");
    if (!CallEntry(pApp, codeInit.pf, nullptr, 0, kInfoCodeInit, "CodeInit")) return FailInit(pApp);
    Profile(pApp, "DownloadProfiler[app=%s]: After CodeInit()");
  }

  // GlobalInit and GlobalExit are kept for later calls (reset, exit): both
  // are checked before either is kept.
  const Entry downloadPou = ReadEntry(pApp, pLocations, APP_LOCATION_DOWNLOAD_POU);
  const Entry globalInit = ReadEntry(pApp, pLocations, APP_LOCATION_GLOBAL_INIT);
  const Entry globalExit = ReadEntry(pApp, pLocations, APP_LOCATION_GLOBAL_EXIT);
  for (const auto& [entry, info, name] : {std::tuple{&downloadPou, kInfoDownloadPou, "DownloadPOU"},
                                          std::tuple{&globalInit, kInfoGlobalInit, "GlobalInit"},
                                          std::tuple{&globalExit, kInfoGlobalInit, "GlobalExit"}}) {
    if (!entry->ok) return entry->pf != nullptr ? RefuseEntry(pApp, *entry, info, name) : FailInit(pApp);
  }
  AppSetGlobalInit(pApp, globalInit.pf);
  AppSetGlobalExit(pApp, globalExit.pf);

  if (globalInit.pf != nullptr) {
    Profile(pApp, "DownloadProfiler[app=%s]: Before GlobalInit()");
    if (!CallEntry(pApp, globalInit.pf, &init, sizeof init, kInfoGlobalInit, "GlobalInit")) return FailInit(pApp);
    Profile(pApp, "DownloadProfiler[app=%s]: After GlobalInit()");
    if (!bReplay && pApp->bRetainInitialised)
      LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_INFO, ERR_OK, 49, "Retain data are initialized now of [<app>%s</app>]",
             pApp->szName);
  }
  if (AppTestOperatingState(pApp, APP_OP_STATE_EXCEPTION, nullptr)) return FailInit(pApp);
  if (pLocations[APP_LOCATION_RUNTIME_VERSION].bPresent) {
    RTS_UI8* version = LocationAddress(pApp, pLocations[APP_LOCATION_RUNTIME_VERSION], sizeof kRuntimeVersion);
    if (version == nullptr) return FailInit(pApp);
    memcpy(version, &kRuntimeVersion, sizeof kRuntimeVersion);
  }
  if (downloadPou.pf != nullptr) {
    Profile(pApp, "DownloadProfiler[app=%s]: Before DownloadPOU()");
    if (!CallEntry(pApp, downloadPou.pf, nullptr, 0, kInfoDownloadPou, "DownloadPOU")) return FailInit(pApp);
    Profile(pApp, "DownloadProfiler[app=%s]: After DownloadPOU()");
  }
  AppClearOperatingState(pApp, APP_OP_STATE_CODE_INIT);
  return ERR_OK;
}

RTS_RESULT AppResolveFunction(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulSignature,
                              RTS_UI32 ulVersion, RTS_UI32* pulImplSignature, RTS_UI32* pulImplVersion) {
  if (pszName == nullptr || ppfFunction == nullptr) return ERR_PARAMETER;
  RTS_UI32 signature = ulSignature, version = ulVersion;
  *ppfFunction = nullptr;
  const RTS_RESULT result = CMGetApi(pszName, ppfFunction, CM_IMPORT_EXTERNAL_LIB_FUNCTION, &signature, &version);
  if (pulImplSignature != nullptr) *pulImplSignature = signature;
  if (pulImplVersion != nullptr) *pulImplVersion = version;
  switch (result) {
    case ERR_OK:
      return *ppfFunction != nullptr ? ERR_OK : ERR_APP_UNRESOLVED_EXTERNAL;
    case ERR_SIGNATURE_MISMATCH:
      return ERR_APP_SIGNATURE_MISMATCH;
    case ERR_VERSION_MISMATCH:
      return ERR_APP_VERSION_MISMATCH;
    default:
      return ERR_APP_UNRESOLVED_EXTERNAL;
  }
}

}  // extern "C"
