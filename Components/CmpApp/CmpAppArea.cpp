// The memory areas of an application: set up for a download, freed at
// destroy, and looked up by index, type and address.
//
// An area other than retain is memory that another component places where
// the application is linked for (EVT_AppAllocateArea); compiled code reaches
// its variables relative to itself, so such an area is never taken from the
// heap instead. Retain areas are segments of the retain component, reached
// only through the pointers the relocation sets.
//
// The bases and sizes are read without a lock by the lookups by address
// (exception handling, IEC code), so they are stored atomically: a base is
// published after its size and withdrawn before it.
#include <string.h>

#include "CMUtils.h"
#include "CmpAppInternal.h"
#include "CmpRetain.h"
#include "CmpSettings.h"
#include "SysExcept.h"
#include "SysMem.h"

namespace {

// This value only decides whether AppAllocateArea logs its alignment warning; a base that misses
// it is still used.
constexpr RTS_UI32 kAreaAlignment = 8;

// Gives an atomic view of a plain integer field. LoadAreaSize reads the same field through the
// builtin, because it takes the application as const.
std::atomic_ref<RTS_UI32> AreaSize(APPLICATION* pApp, RTS_UI32 i) {
  return std::atomic_ref<RTS_UI32>(pApp->aulAreaSize[i]);
}
RTS_UI32 LoadAreaSize(const APPLICATION* pApp, RTS_UI32 i) {
  return __atomic_load_n(&pApp->aulAreaSize[i], __ATOMIC_ACQUIRE);
}

bool IsRetain(RTS_UI16 usType) { return (usType & APP_AREA_TYPE_RETAIN) != 0; }
bool IsShared(RTS_UI16 usType) { return (usType & APP_AREA_TYPE_SHARED) != 0; }
bool IsCode(RTS_UI16 usType) { return (usType & APP_AREA_TYPE_CODE) != 0; }
bool IsZeroGuid(const RTS_GUID& guid) {
  static const RTS_GUID zero{};
  return memcmp(&guid, &zero, sizeof guid) == 0;
}

// Resets the bookkeeping without giving memory back, so an owned area must be released before this
// runs. The base goes first: a lookup by address skips a null base and never needs the size that
// is zeroed next. The retain identifier stays as it is.
void ClearDescriptor(APPLICATION* pApp, RTS_UI32 i) {
  AppSetAreaBase(pApp, i, nullptr);
  AreaSize(pApp, i).store(0, std::memory_order_release);
  pApp->ausAreaType[i] = 0;
  pApp->aulAreaKind[i] = APP_AREA_KIND_NONE;
}

// The identity under which the area's retain segment lies: its retain
// identifier as a GUID when it has one.
RTS_GUID RetainIdentity(const APPLICATION* pApp, RTS_UI32 i, const RTS_GUID& layoutGuid) {
  if (pApp->aulRetainIdentifier[i] == 0) return layoutGuid;
  // The identifier fills Data1 and the rest stays zero, so identifier 7 becomes the GUID {7, 0, 0,
  // ...}. AllocateRetain later compares Data1 to tell which identity was used.
  RTS_GUID identity{};
  identity.Data1 = pApp->aulRetainIdentifier[i];
  return identity;
}

// Deletion wins when the caller does not keep retain data, or when the application stands in the
// identity-mismatch exception, even if keeping was asked for. Otherwise an application in the
// exception state keeps its segment without a save, and any other keeps it normally.
RTS_UI32 RetainReleaseMode(APPLICATION* pApp, RTS_UI32 bKeepRetain) {
  if (!bKeepRetain || std::atomic_ref<RTS_UI32>(pApp->ulExceptionCode).load() == RTSEXCPT_RETAIN_IDENTITY_MISMATCH)
    return RETAIN_RELEASE_DELETE;
  return AppTestOperatingState(pApp, APP_OP_STATE_EXCEPTION, nullptr) ? RETAIN_RELEASE_KEEP_NO_SAVE
                                                                      : RETAIN_RELEASE_KEEP;
}

// Asks the components for the area's memory: its base, and the answer of the
// one that gave it.
void* RequestArea(APPLICATION* pApp, RTS_UI32 i, RTS_UI16 usType, RTS_UI32 ulSize, RTS_UI32* pulAnswer) {
  // The leading 1 asks for memory, where ReleaseAreaMemory sends 0 to return it. The pointer
  // starts as null and the answer as APP_AREA_ANSWER_AS_IS, so when no component responds the
  // caller sees a null base.
  EVTPARAM_CmpApp_AllocateArea param{1, pApp, usType, ulSize, nullptr, APP_AREA_ANSWER_AS_IS, i};
  AppPost(EVT_AppAllocateArea, EVTPARAMID_CmpApp_AllocateArea, EVTVERSION_CmpApp_AllocateArea, &param);
  *pulAnswer = param.ulAnswer;
  return param.pArea;
}

// Gives an area's memory back to where it came from.
void ReleaseAreaMemory(APPLICATION* pApp, RTS_UI32 i) {
  // Retain segments and areas without a kind are not event memory and are left alone here. An area
  // from the event therefore has to get its kind when its base is set, or it would never be
  // returned.
  if (pApp->aulAreaKind[i] != APP_AREA_KIND_EVENT) return;
  // The parameter takes type, size and base from the descriptor, so it is filled before the base
  // is withdrawn, and callers clear the descriptor only after this call.
  EVTPARAM_CmpApp_AllocateArea param{
      0, pApp, pApp->ausAreaType[i], pApp->aulAreaSize[i], AppAreaBase(pApp, i), APP_AREA_ANSWER_AS_IS, i};
  AppSetAreaBase(pApp, i, nullptr);
  AppPost(EVT_AppAllocateArea, EVTPARAMID_CmpApp_AllocateArea, EVTVERSION_CmpApp_AllocateArea, &param);
}

// The wording follows the code and data bits of the type. All four formats take the same arguments
// in the same order, which a new variant has to keep.
void LogNoMemory(const APPLICATION* pApp, RTS_I32 iArea, RTS_UI32 ulSize, RTS_UI16 usType) {
  const bool code = IsCode(usType), data = (usType & APP_AREA_TYPE_DATA) != 0;
  const char* format =
      code && data ? "Allocate code/data area failed, no memory: [<app>%s</app>], <area>%d</area>, <size>%ld</size>, "
                     "<type>0x%04x</type>"
      : code       ? "Allocate code area failed, no memory: [<app>%s</app>], <area>%d</area>, <size>%ld</size>, "
                     "<type>0x%04x</type>"
      : data
          ? "Allocate data area failed, no memory: [<app>%s</app>], <area>%d</area>, <size>%ld</size>, "
            "<type>0x%04x</type>"
          : "Allocate area failed, no memory: [<app>%s</app>], <area>%d</area>, <size>%ld</size>, <type>0x%04x</type>";
  LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_EXCEPTION, ERR_NO_MEMORY, 16, format, pApp->szName, static_cast<int>(iArea),
         static_cast<long>(ulSize), static_cast<unsigned>(usType));
}

// The retain-mismatch settings: initialise the retain data instead of
// failing (Bootproject.LoadWithRetainMismatch, or Bootproject.RetainMismatch.Init
// when that key is missing), and load in the retain-mismatch exception state.
bool MismatchInit() {
  // The second key is read only when the first lookup answers ERR_FAILED. A first key that exists
  // with the value 0 therefore switches the behaviour off, whatever the second one says.
  RTS_I32 value = 0;
  if (SettgGetIntValue(APP_COMPONENT_NAME, "Bootproject.LoadWithRetainMismatch", &value, 0, 0) == ERR_FAILED)
    value = AppSetting("Bootproject.RetainMismatch.Init", 0);
  return value != 0;
}
bool MismatchException() { return AppSetting("Bootproject.RetainMismatch.Exception", 0) != 0; }

// A segment of retain memory for the area (steps of the retain set-up):
// claimed under its identity, restored from the area file where that holds
// its data, checked for its registration.
RTS_RESULT AllocateRetain(APPLICATION* pApp, RTS_UI32 i, RTS_UI32 ulSize, RTS_UI16 usType, const RTS_GUID& layoutGuid,
                          bool bReplay, bool bFirstLoadInit) {
  const char* name = pApp->szName;
  bool replay = bReplay;
  // Without a retain type there is nothing to bring back: replay is switched off, so no restore is
  // tried, and the data counts as initialised.
  if (pApp->ulRetainType == APP_RETAIN_TYPE_NONE) {
    replay = false;
    pApp->bRetainInitialised = 1;
  }
  const bool mismatchException = MismatchException();
  const bool mismatchInit = MismatchInit();
  const RTS_UI16 flags = usType;

  // The lambda captures replay by reference. If the power-fail check below turns it on, the second
  // claim passes 1 although the first passed 0.
  auto claim = [&](const RTS_GUID& identity, void** ppData) {
    return RetainAllocate(name, &identity, pApp->ulRetainType, flags, ulSize, replay ? 1 : 0, ppData);
  };
  void* data = nullptr;
  RTS_RESULT answer = ERR_FAILED;
  RTS_GUID identity = layoutGuid;
  // The retain identifier is tried first. Any answer but ERR_OK, RETAIN_NO_IDENTITY included,
  // gives back a segment that was handed out and leads to a claim under the layout's GUID, so two
  // segments are not held for one area.
  if (pApp->aulRetainIdentifier[i] != 0) {
    identity = RetainIdentity(pApp, i, layoutGuid);
    answer = claim(identity, &data);
    if (answer != ERR_OK && data != nullptr) RetainRelease(name, data, RETAIN_RELEASE_FREE);
  }
  if (answer != ERR_OK) {
    identity = layoutGuid;
    data = nullptr;
    answer = claim(identity, &data);
  }
  // This answer is not a failure: the segment is taken into use below. The branches only decide
  // whether the data counts as initialised and whether the application enters the mismatch state.
  if (answer == RETAIN_NO_IDENTITY) {
    if (bFirstLoadInit) {
      pApp->bRetainInitialised = 1;
    } else if (mismatchException) {
      pApp->bRetainInitialised = 1;
      LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_NO_MEMORY, 8,
             "Retain mismatch: [<app>%s</app>], <area>%d</area>, <size>%ld</size>, <type>0x%04x</type>", name,
             static_cast<int>(i), static_cast<long>(ulSize), static_cast<unsigned>(usType));
      AppSetOperatingState(pApp, APP_OP_STATE_RETAIN_MISMATCH);
    }
  } else if (answer == RETAIN_OTHER_SIZE) {
    return ERR_NO_RETAIN_MEMORY;
  } else if (answer != ERR_OK || data == nullptr) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_EXCEPTION, ERR_NO_MEMORY, 16,
           "Allocate retain area failed, no memory: [<app>%s</app>], <area>%d</area>, <size>%ld</size>, "
           "<type>0x%04x</type>",
           name, static_cast<int>(i), static_cast<long>(ulSize), static_cast<unsigned>(usType));
    // A null segment reported with ERR_OK must not reach the caller as success, so it is turned
    // into ERR_NO_RETAIN_MEMORY.
    return answer != ERR_OK ? answer : ERR_NO_RETAIN_MEMORY;
  }
  // The size is stored before the base, so a lookup that already sees the new base also finds its
  // size.
  AreaSize(pApp, i).store(ulSize, std::memory_order_release);
  AppSetAreaBase(pApp, i, data);
  pApp->aulAreaKind[i] = APP_AREA_KIND_RETAIN;

  // The base is read at the time of the call, so after a second claim the same lambda fills the
  // new segment.
  auto restore = [&](const RTS_GUID* pIdentity) {
    return RetainRestoreAreaFromFile(name, AppAreaBase(pApp, i), ulSize, pIdentity, flags, 0);
  };
  // With this retain type the area file may hold the data even when no replay was asked for.
  // Unless the file cannot be opened or has no record for this identity, the area is treated like
  // a replay from here on.
  if (pApp->ulRetainType == APP_RETAIN_TYPE_ON_POWERFAIL && !replay) {
    const RTS_RESULT r = restore(&identity);
    if (r != ERR_FILE_OPEN && r != RETAIN_NO_RECORD) replay = true;
  }
  // A first-load initialisation leaves here before the regular restore.
  if (!replay || bFirstLoadInit) return ERR_OK;

  RTS_RESULT restored = restore(&identity);
  // A missing area file is no error at this point; the segment stays as it was claimed.
  if (restored == ERR_OK || restored == ERR_FILE_OPEN) return ERR_OK;
  // Claim the segment again, under the retain identifier or, when that is
  // the identity tried, under the layout's GUID.
  AppSetAreaBase(pApp, i, nullptr);
  // The base was withdrawn just before, so no lookup can pick up a segment that has already gone
  // back.
  RetainRelease(name, data, RETAIN_RELEASE_FREE);
  // The second attempt uses the identity that was not used before. With identifier 5 and a segment
  // claimed under 5, the layout's GUID is next; if the first claim had fallen back to the layout's
  // GUID, identifier 5 is tried again. Without an identifier the layout's GUID is simply repeated.
  const bool identifierTried = pApp->aulRetainIdentifier[i] == 0 || pApp->aulRetainIdentifier[i] == identity.Data1;
  identity = identifierTried ? layoutGuid : RetainIdentity(pApp, i, layoutGuid);
  data = nullptr;
  answer = claim(identity, &data);
  if ((answer == ERR_OK || answer == RETAIN_NO_IDENTITY) && data != nullptr) {
    AppSetAreaBase(pApp, i, data);
    restored = restore(&identity) == RETAIN_NO_RECORD ? RETAIN_NO_RECORD : ERR_OK;
  } else {
    // No segment is held any more and the base is already null, so kind and size are reset to
    // match.
    pApp->aulAreaKind[i] = APP_AREA_KIND_NONE;
    AreaSize(pApp, i).store(0, std::memory_order_release);
    restored = answer != ERR_OK ? answer : ERR_NO_RETAIN_MEMORY;
  }
  if (restored == ERR_OK) return ERR_OK;
  // Without a mismatch setting the failure goes to AppAllocateAreas, which decides whether to
  // continue. A segment claimed in the second attempt stays attached to the area.
  if (!mismatchException && !mismatchInit && restored != ERR_FILE_OPEN) return ERR_APP_RETAIN_RESTORE;
  RTS_RESULT result = ERR_OK;
  if (AppAreaBase(pApp, i) != nullptr) {
    // The last attempt passes no identity. Of its answers only ERR_FILE_OPEN changes the result.
    const RTS_RESULT last = restore(nullptr);
    if (last == ERR_NO_OBJECT || last == ERR_FILE_OPEN)
      LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_NO_OBJECT, 40,
             "Retain restore from file failed: [app=%s], area=%d, size=%ld, type=0x%04x", name, static_cast<int>(i),
             static_cast<long>(ulSize), static_cast<unsigned>(usType));
    else
      LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_FAILED, 41,
             "Retain restore failed: [app=%s], area=%d, size=%ld, type=0x%04x", name, static_cast<int>(i),
             static_cast<long>(ulSize), static_cast<unsigned>(usType));
    if (last == ERR_FILE_OPEN) result = ERR_APP_RETAIN_RESTORE;
  }
  // AppAllocateAreas reads this flag and then carries on after a retain mismatch instead of
  // raising the exception.
  if (mismatchException || mismatchInit) pApp->bRetainInitialised = 1;
  if (mismatchException) {
    AppSetOperatingState(pApp, APP_OP_STATE_RETAIN_MISMATCH);
  } else if (AppAreaBase(pApp, i) == nullptr || RetainExists(name, AppAreaBase(pApp, i), &identity, flags) != ERR_OK) {
    return ERR_APP_RETAIN_MISMATCH;
  }
  return result;
}

}  // namespace

// ---- Shared with the other files --------------------------------------------------

void* AppAreaBase(const APPLICATION* pApp, RTS_UI32 ulArea) {
  // The acquire load pairs with the release store in AppSetAreaBase, so whoever sees a base also
  // sees the size written before it.
  return __atomic_load_n(&pApp->apAreaBase[ulArea], __ATOMIC_ACQUIRE);
}

// Stores or, with null, withdraws the base and nothing else. When publishing, write the size
// first; when withdrawing, clear it afterwards.
void AppSetAreaBase(APPLICATION* pApp, RTS_UI32 ulArea, void* pBase) {
  __atomic_store_n(&pApp->apAreaBase[ulArea], pBase, __ATOMIC_RELEASE);
}

// An area is borrowed when the parent holds the same base under the same index. The freeing code
// relies on this to leave the parent's memory alone. An area without a base is never borrowed,
// even if the parent has none there either.
bool AppIsParentArea(const APPLICATION* pApp, RTS_UI32 ulArea) {
  const APPLICATION* parent = pApp->pParent;
  void* base = AppAreaBase(pApp, ulArea);
  return parent != nullptr && base != nullptr && AppAreaBase(parent, ulArea) == base;
}

// Answers the lowest area that holds the whole range, or -1. Comparing offsets instead of end
// addresses avoids overflow. With base 0x1000 and size 0x100, address 0x10F8 has offset 0xF8: 8
// bytes fit exactly, 9 do not, and address 0x1100 is outside even for size 0.
RTS_I32 AppAreaOf(const APPLICATION* pApp, const void* pAddress, RTS_UI32 ulSize) {
  const auto address = reinterpret_cast<RTS_UINTPTR>(pAddress);
  for (RTS_UI32 i = 0; i < APP_MAX_AREAS; ++i) {
    const auto base = reinterpret_cast<RTS_UINTPTR>(AppAreaBase(pApp, i));
    if (base == 0) continue;
    // The size is read after the base. If the area is being withdrawn meanwhile, the size may
    // already be 0, and then the address simply does not match.
    const RTS_UI32 size = LoadAreaSize(pApp, i);
    if (address >= base && address - base < size && ulSize <= size - (address - base)) return static_cast<RTS_I32>(i);
  }
  return -1;
}

extern "C" {

// ---- Set-up of a download's areas ---------------------------------------------------

RTS_RESULT AppAllocateAreas(APPLICATION* pApp, const APP_AREA_DESC* pAreas, RTS_UI16 usCount,
                            const RTS_GUID* pLayoutDataGuid, RTS_UI32 bReplay, RTS_RESULT* pResults,
                            RTS_I32 iResultsSize) {
  if (pApp == nullptr) return ERR_PARAMETER;
  // An empty layout succeeds before the pointers are checked and leaves existing areas untouched.
  if (usCount == 0) return ERR_OK;
  if (pAreas == nullptr || pLayoutDataGuid == nullptr) return ERR_PARAMETER;
  const bool mismatchInit = MismatchInit();
  const bool firstLoadInit = AppAppSetting(pApp, ".FirstLoadInitRetains", 0) != 0;
  // The size is given in bytes, so 8 bytes hold two results of four bytes. Results beyond the
  // slots are dropped, and slots after an early stop are not written.
  const RTS_I32 resultSlots =
      pResults != nullptr && iResultsSize > 0 ? iResultsSize / static_cast<RTS_I32>(sizeof(RTS_RESULT)) : 0;

  // The content of shared areas that are freed, to be copied back once they
  // are allocated again.
  struct Saved {
    void* pData = nullptr;
    RTS_UI32 ulSize = 0;
  } saved[APP_MAX_AREAS];
  // Has to run before the area is freed, since it copies from the live base. If the buffer cannot
  // be allocated, the pointer stays null and the content is not copied back.
  auto save = [&](RTS_UI32 i) {
    saved[i].ulSize = pApp->aulAreaSize[i];
    saved[i].pData = SysMemAllocData(APP_COMPONENT_NAME, saved[i].ulSize, nullptr);
    if (saved[i].pData != nullptr) memcpy(saved[i].pData, AppAreaBase(pApp, i), saved[i].ulSize);
  };

  bool used[APP_MAX_AREAS] = {};
  // Once one retain area differs in size, it and all retain areas after it in the list are freed
  // and claimed again; those before it stay.
  bool retainSizeChanged = false;
  for (RTS_UI16 d = 0; d < usCount; ++d) {
    const APP_AREA_DESC& desc = pAreas[d];
    // A bad index is only skipped in this pass. The allocation pass hands it to AppAllocateArea,
    // which rejects it and so ends the set-up.
    if (desc.usIndex >= APP_MAX_AREAS) continue;
    const RTS_UI32 i = desc.usIndex;
    // Marked before the checks that skip an area, because the loop below frees everything the
    // layout does not name.
    used[i] = true;
    if (AppAreaBase(pApp, i) == nullptr || AppIsParentArea(pApp, i) || bReplay) continue;
    const RTS_UI16 type = pApp->ausAreaType[i];
    if (IsRetain(type)) {
      if (pApp->aulAreaSize[i] != desc.ulSize) retainSizeChanged = true;
      if (!retainSizeChanged) continue;
      // The content is saved only if the type stays the same, as it would otherwise be copied into
      // an area of another type.
      if (IsShared(type) && type == desc.usType) save(i);
      AppFreeArea(pApp, static_cast<RTS_I32>(i), 0, 1);
    } else if (desc.ulSize > pApp->aulAreaSize[i] || desc.usType != type) {
      AppFreeArea(pApp, static_cast<RTS_I32>(i), 0, 1);
    }
  }
  for (RTS_UI32 i = 0; i < APP_MAX_AREAS; ++i)
    if (!used[i] && AppAreaBase(pApp, i) != nullptr && !AppIsParentArea(pApp, i))
      AppFreeArea(pApp, static_cast<RTS_I32>(i), 0, 1);

  RTS_RESULT first = ERR_OK;
  for (RTS_UI16 d = 0; d < usCount; ++d) {
    const APP_AREA_DESC& desc = pAreas[d];
    const RTS_RESULT result =
        AppAllocateArea(pApp->szName, desc.usIndex, desc.ulSize, desc.usType, pApp->DataGuid, pLayoutDataGuid, bReplay);
    if (d < resultSlots) pResults[d] = result;
    if (result == ERR_OK) {
      const RTS_UI32 i = desc.usIndex;
      // The smaller size limits the copy: from 200 saved bytes, 120 go into an area of 120, and
      // all 200 into one of 300, whose remainder stays as allocated.
      if (saved[i].pData != nullptr)
        memcpy(AppAreaBase(pApp, i), saved[i].pData, saved[i].ulSize < desc.ulSize ? saved[i].ulSize : desc.ulSize);
      continue;
    }
    if (result == ERR_APP_RETAIN_RESTORE || result == ERR_APP_RETAIN_MISMATCH) {
      // A tolerated mismatch leaves the overall result at ERR_OK, though the slot in pResults
      // still shows the code for this area.
      if (pApp->bRetainInitialised || mismatchInit || firstLoadInit) {
        pApp->bRetainInitialised = 1;
        if (mismatchInit)
          LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_WARNING, result, 49,
                 "Retain data are initialized now of [<app>%s</app>]", pApp->szName);
        continue;
      }
      AppException(pApp, RTSEXCPT_RETAIN_IDENTITY_MISMATCH);
      // Both retain codes reach the caller as ERR_APP_RETAIN_RESTORE; the exact one is in
      // pResults. The break leaves the remaining areas unallocated.
      if (first == ERR_OK) first = ERR_APP_RETAIN_RESTORE;
      break;
    }
    if (first == ERR_OK) first = result;
    break;
  }
  // No half-written boot project remains after a failed download.
  if (first != ERR_OK && !bReplay && AppTestOperatingState(pApp, APP_OP_STATE_STORE_BOOTPROJECT, nullptr)) {
    AppBootprojectClose(pApp, 1);
    AppDeleteBootproject(pApp);
  }
  // The allocation loop leaves by break and not by return, so the saved buffers are freed on
  // failure too.
  for (Saved& s : saved)
    if (s.pData != nullptr) SysMemFreeData(APP_COMPONENT_NAME, s.pData);
  return first;
}

RTS_RESULT AppAllocateArea(const char* pszAppName, RTS_I32 iArea, RTS_UI32 ulSize, RTS_UI16 usType,
                           RTS_GUID AppDataGuid, const RTS_GUID* pLayoutDataGuid, RTS_UI32 bReplay) {
  if (iArea < 0 || iArea >= static_cast<RTS_I32>(APP_MAX_AREAS)) return ERR_NO_MEMORY;
  if (ulSize == 0) return ERR_PARAMETER;
  APPLICATION* app = AppFindApplicationByName(pszAppName, nullptr);
  if (app == nullptr) return ERR_FAILED;
  const RTS_UI32 i = static_cast<RTS_UI32>(iArea);
  // Without a layout GUID the application's data GUID serves as the retain identity.
  const RTS_GUID layoutGuid = pLayoutDataGuid != nullptr ? *pLayoutDataGuid : AppDataGuid;
  const bool runInFlash = AppSetting("Bootproject.RunInFlash", 0) != 0;
  const bool firstLoadInit = AppAppSetting(app, ".FirstLoadInitRetains", 0) != 0;
  if (!IsZeroGuid(g_app.LoadedCodeGuid) || !IsZeroGuid(g_app.LoadedDataGuid)) {
    app->BootprojectCodeGuid = g_app.LoadedCodeGuid;
    app->BootprojectDataGuid = g_app.LoadedDataGuid;
  }

  // A shared area that still fits is handed on as it is.
  void* base = AppAreaBase(app, i);
  // The type must match exactly, but the area may be larger than requested; its recorded size is
  // then left alone. A retain segment still gets the identity of the new download.
  if (base != nullptr && IsShared(usType) && app->ausAreaType[i] == usType && app->aulAreaSize[i] >= ulSize) {
    if (IsRetain(usType)) {
      const RTS_GUID identity = RetainIdentity(app, i, layoutGuid);
      RetainSetIdentity(app->szName, base, &AppDataGuid, &identity);
    }
    return ERR_OK;
  }
  if (base != nullptr) {
    const bool tooSmall = app->aulAreaSize[i] < ulSize || app->ausAreaType[i] != usType;
    // A retain area that is not shared must match the size exactly in a download, so a segment of
    // 500 bytes is replaced for a request of 400. In a replay, or for other kinds of area, the
    // larger memory is kept.
    const bool tooLarge = app->aulAreaSize[i] > ulSize && !bReplay && IsRetain(usType) && !IsShared(usType);
    if (tooSmall || tooLarge) AppFreeArea(app, iArea, 0, 1);
  }
  // Read again because AppFreeArea may have withdrawn the base. The new type is written only after
  // that call, which needs the old one to choose how to free.
  const bool kept = AppAreaBase(app, i) != nullptr;
  app->ausAreaType[i] = usType;
  // A kept area takes the requested size, so lookups stop at the new end: after shrinking from
  // 4000 to 3000, offset 3500 no longer belongs to it.
  if (kept) AreaSize(app, i).store(ulSize, std::memory_order_release);

  if (!IsRetain(usType)) {
    RTS_UI32 answer = 0;  // a kept area is zeroed
    // When code runs from flash no memory is requested for it, so a code area gets through here
    // only with a base it already has.
    if (!kept && !(IsCode(usType) && runInFlash)) {
      base = RequestArea(app, i, usType, ulSize, &answer);
      if (base != nullptr) {
        AreaSize(app, i).store(ulSize, std::memory_order_release);
        AppSetAreaBase(app, i, base);
        app->aulAreaKind[i] = APP_AREA_KIND_EVENT;
      }
    }
    base = AppAreaBase(app, i);
    if (base == nullptr) {
      // The type was already stored above, so the failed area is reset completely and lookups by
      // type do not meet a leftover.
      ClearDescriptor(app, i);
      LogNoMemory(app, iArea, ulSize, usType);
      return ERR_NO_MEMORY;
    }
    // Never the memory of the parent, which lends it.
    if (answer != APP_AREA_ANSWER_AS_IS && usType != APP_AREA_TYPE_NOT_ZEROED && !IsShared(usType) &&
        !AppIsParentArea(app, i))
      memset(base, 0, ulSize);
  } else if (kept) {
    // The segment and its values stay; only the identity registered for it is renewed.
    const RTS_GUID identity = RetainIdentity(app, i, layoutGuid);
    RetainSetIdentity(app->szName, AppAreaBase(app, i), &AppDataGuid, &identity);
  } else {
    const RTS_RESULT result = AllocateRetain(app, i, ulSize, usType, layoutGuid, bReplay != 0, firstLoadInit);
    if (result != ERR_OK) {
      // If a segment is still attached, the descriptor has to stay, because AppFreeArea needs the
      // base and type to release it later.
      if (AppAreaBase(app, i) == nullptr) ClearDescriptor(app, i);
      return result;
    }
  }

  base = AppAreaBase(app, i);
  if ((usType & (APP_AREA_TYPE_DATA | APP_AREA_TYPE_CODE)) && reinterpret_cast<RTS_UINTPTR>(base) % kAreaAlignment)
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_WARNING, 62, 73,
           "Memory area is not %ld bytes aligned: [<app>%s</app>], <area>%d</area>, <size>%ld</size>, "
           "<type>0x%04x</type>",
           static_cast<long>(kAreaAlignment), app->szName, static_cast<int>(iArea), static_cast<long>(ulSize),
           static_cast<unsigned>(usType));
  LogAddFiltered(g_app.logFilter, LOG_DEBUG, 0, 0, "Allocate area: app=%s, area=%d, size=%ld, type=0x%04x, addr=0x%p",
                 app->szName, static_cast<int>(iArea), static_cast<long>(ulSize), static_cast<unsigned>(usType), base);
  return ERR_OK;
}

// ---- Freeing ---------------------------------------------------------------------

RTS_RESULT AppFreeArea(APPLICATION* pApp, RTS_I32 iArea, RTS_UI32 bKeepRetain, RTS_UI32 bFreeMemory) {
  // Frees one area according to its type and the two flags. For an area that is not shared,
  // bFreeMemory only decides whether retain values are zeroed; the memory is released either way.
  // For shared areas the flags decide whether the memory, the descriptor or just the base goes.
  if (pApp == nullptr || iArea < 0 || iArea >= static_cast<RTS_I32>(APP_MAX_AREAS)) return ERR_PARAMETER;
  const RTS_UI32 i = static_cast<RTS_UI32>(iArea);
  void* base = AppAreaBase(pApp, i);
  const RTS_UI16 type = pApp->ausAreaType[i];
  LogAddFiltered(g_app.logFilter, LOG_DEBUG, 0, 0,
                 "Free area: application=%s, address=0x%p, area=%d, size=%d, type=0x%04x", pApp->szName, base,
                 static_cast<int>(iArea), static_cast<int>(pApp->aulAreaSize[i]), static_cast<unsigned>(type));
  if (base == nullptr) return ERR_PARAMETER;
  // Borrowed memory is only forgotten here; the parent still owns it.
  if (AppIsParentArea(pApp, i)) {
    ClearDescriptor(pApp, i);
    return ERR_OK;
  }
  // Values that are not to be kept are wiped while the segment is still attached, since it may not
  // be touched after its release.
  if (IsRetain(type) && !bKeepRetain && bFreeMemory) memset(base, 0, pApp->aulAreaSize[i]);

  if (!IsShared(type)) {
    if (!IsRetain(type)) {
      // Code run from flash is never freed.
      if (!(IsCode(type) && AppSetting("Bootproject.RunInFlash", 0) != 0)) ReleaseAreaMemory(pApp, i);
    } else {
      AppSetAreaBase(pApp, i, nullptr);
      RetainRelease(pApp->szName, base, RetainReleaseMode(pApp, bKeepRetain));
    }
    ClearDescriptor(pApp, i);
    return ERR_OK;
  }
  if (!bKeepRetain && !bFreeMemory) {
    // Handed on: only the base goes.
    AppSetAreaBase(pApp, i, nullptr);
    RetainRelease(pApp->szName, base, RETAIN_RELEASE_DELETE);
    return ERR_OK;
  }
  // Shared memory that is not retain stays in place, base included, unless the caller wants it
  // freed.
  if (!IsRetain(type)) {
    if (!bFreeMemory) return ERR_OK;
    ReleaseAreaMemory(pApp, i);
    ClearDescriptor(pApp, i);
    return ERR_OK;
  }
  AppSetAreaBase(pApp, i, nullptr);
  // The segment is released under the mode for kept data, while type, size and kind remain in the
  // descriptor.
  if (bKeepRetain && bFreeMemory) {
    RetainRelease(pApp->szName, base, RetainReleaseMode(pApp, bKeepRetain));
    return ERR_OK;
  }
  RetainRelease(pApp->szName, base, RETAIN_RELEASE_DELETE);
  ClearDescriptor(pApp, i);
  return ERR_OK;
}

// Children are freed before their parent, recursively. A child recognises borrowed areas by
// comparing them with the parent's bases; if those were withdrawn first, the child would take the
// memory for its own and release it a second time.
RTS_RESULT AppFreeAreas(APPLICATION* pApp, RTS_UI32 bKeepRetain, RTS_UI32 bFreeMemory) {
  if (pApp == nullptr) return ERR_PARAMETER;
  for (APPLICATION* child = AppGetFirstApp(nullptr); child != nullptr; child = AppGetNextApp(child, nullptr))
    if (child->pParent == pApp && child->szName[0] != '\0') AppFreeAreas(child, bKeepRetain, bFreeMemory);
  for (RTS_UI32 i = 0; i < APP_MAX_AREAS; ++i)
    if (AppAreaBase(pApp, i) != nullptr && !AppIsParentArea(pApp, i))
      AppFreeArea(pApp, static_cast<RTS_I32>(i), bKeepRetain, bFreeMemory);
  return ERR_OK;
}

// ---- Accessors -------------------------------------------------------------------

RTS_RESULT AppGetAreaPointer(APPLICATION* pApp, RTS_I32 iArea, void** ppBase) {
  return AppGetAreaPointerAndSize(pApp, iArea, ppBase, nullptr);
}

// Invalid arguments leave the outputs untouched. A valid index without memory gives a null base,
// size 0 and ERR_FAILED.
RTS_RESULT AppGetAreaPointerAndSize(APPLICATION* pApp, RTS_I32 iArea, void** ppBase, RTS_UI32* pulSize) {
  if (pApp == nullptr || ppBase == nullptr || iArea < 0 || iArea >= static_cast<RTS_I32>(APP_MAX_AREAS))
    return ERR_PARAMETER;
  *ppBase = AppAreaBase(pApp, static_cast<RTS_UI32>(iArea));
  if (pulSize != nullptr) *pulSize = *ppBase != nullptr ? LoadAreaSize(pApp, static_cast<RTS_UI32>(iArea)) : 0;
  return *ppBase != nullptr ? ERR_OK : ERR_FAILED;
}

// One common bit with the mask is enough, and the lowest matching index wins. A mask of code and
// data thus finds whichever comes first, and further matches are not added up.
RTS_UI32 AppGetAreaSizeByType(APPLICATION* pApp, RTS_UI16 usTypeMask, RTS_RESULT* pResult) {
  if (pApp == nullptr) return CMUtlAnswer<RTS_UI32>(pResult, ERR_PARAMETER, 0);
  for (RTS_UI32 i = 0; i < APP_MAX_AREAS; ++i)
    if (AppAreaBase(pApp, i) != nullptr && (pApp->ausAreaType[i] & usTypeMask))
      return CMUtlAnswer(pResult, ERR_OK, LoadAreaSize(pApp, i));
  return CMUtlAnswer<RTS_UI32>(pResult, ERR_FAILED, 0);
}

void* AppGetAreaAddressByType(APPLICATION* pApp, RTS_UI16 usTypeMask, RTS_RESULT* pResult) {
  if (pApp == nullptr) return CMUtlAnswer<void*>(pResult, ERR_PARAMETER, nullptr);
  for (RTS_UI32 i = 0; i < APP_MAX_AREAS; ++i) {
    // The base is loaded once, so the pointer that was tested is the one returned even if the area
    // is withdrawn meanwhile.
    void* base = AppAreaBase(pApp, i);
    if (base != nullptr && (pApp->ausAreaType[i] & usTypeMask)) return CMUtlAnswer(pResult, ERR_OK, base);
  }
  return CMUtlAnswer<void*>(pResult, ERR_FAILED, nullptr);
}

RTS_RESULT AppGetAreaByName(const char* pszAppName, RTS_I32 iArea, RTS_UI16 usTypeMask, void** ppBase) {
  if (pszAppName == nullptr || ppBase == nullptr) return ERR_PARAMETER;
  *ppBase = nullptr;
  APPLICATION* app = AppFindApplicationByName(pszAppName, nullptr);
  if (app == nullptr) return ERR_FAILED;
  if (iArea < 0 || iArea >= static_cast<RTS_I32>(APP_MAX_AREAS)) return ERR_PARAMETER;
  // A cleared area has type 0 and fails here for every mask, as does a mask of 0 for every area.
  if (!(app->ausAreaType[iArea] & usTypeMask)) return ERR_FAILED;
  *ppBase = AppAreaBase(app, static_cast<RTS_UI32>(iArea));
  return *ppBase != nullptr ? ERR_OK : ERR_FAILED;
}

// Hands out the application's own table and not a copy, so entries change when areas are set up or
// freed, and those without memory are null.
RTS_RESULT AppGetAreaTable(const char* pszAppName, void*** ppTable) {
  if (pszAppName == nullptr || ppTable == nullptr) return ERR_PARAMETER;
  APPLICATION* app = AppFindApplicationByName(pszAppName, nullptr);
  *ppTable = app != nullptr ? app->apAreaBase : nullptr;
  return app != nullptr ? ERR_OK : ERR_FAILED;
}

// The range has to lie within a single area; one that runs from an area into its neighbour is
// refused.
RTS_RESULT AppCheckAreaAddress(APPLICATION* pApp, const void* pAddress, RTS_UI32 ulSize) {
  if (pApp == nullptr) return ERR_PARAMETER;
  return AppAreaOf(pApp, pAddress, ulSize) >= 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT AppCheckAreaAddress2(const void* pAddress, RTS_UI32 ulSize) {
  APPLICATION* app = AppGetApplicationByAreaAddress(pAddress, nullptr);
  // The application is found by the start address alone, so the whole range is checked again here.
  return app != nullptr && AppAreaOf(app, pAddress, ulSize) >= 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT AppGetAreaOffsetByAddress(APPLICATION* pApp, const void* pAddress, RTS_UI16* pusArea, RTS_UI32* pulOffset) {
  if (pApp == nullptr || pusArea == nullptr) return ERR_PARAMETER;
  // A size of 1 asks for the area that holds this very byte. With base 0x2000, address 0x2010
  // gives offset 0x10.
  const RTS_I32 area = AppAreaOf(pApp, pAddress, 1);
  if (area < 0) return ERR_FAILED;
  *pusArea = static_cast<RTS_UI16>(area);
  if (pulOffset != nullptr)
    *pulOffset = static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(pAddress) -
                                       reinterpret_cast<RTS_UINTPTR>(AppAreaBase(pApp, static_cast<RTS_UI32>(area))));
  return ERR_OK;
}

}  // extern "C"
