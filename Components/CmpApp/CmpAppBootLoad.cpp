// Boot applications: the list of them in section CmpApp ("Application.<n>"
// and the per-application keys), loading one boot project or all of them
// at start-up, and starting them when start-up ends.
//
// A load runs under the service group's routine lock, as its replay is
// a sequence of the group's routines and the identity of the boot project
// being loaded is one for the whole runtime: service requests, the PLC
// shell and start-up load one boot project at a time.
#include <string.h>

#include "CMUtils.h"
#include "CmpAppInternal.h"
#include "CmpAppSrv.h"
#include "CmpAuditTrail.h"
#include "CmpDevice.h"
#include "CmpSettings.h"
#include "SysFile.h"
#include "SysSem.h"

namespace {

constexpr RTS_UI32 kPathSize = 255;
// The longest suffix used here, ".FirstLoadInitRetains", has 21 characters, so 32 beyond the
// name's own size leave room for it and the terminator. A longer suffix needs this checked again,
// because a key cut short would address a different setting.
constexpr RTS_UI32 kKeySize = APP_NAME_SIZE + 32;
// Results of a load the list walk tells apart.
constexpr RTS_RESULT kRetainProblem = 51;
// The device's locked operation mode, and the start-denial words.
constexpr RTS_UI32 kModeLocked = 2;
constexpr RTS_UI32 kDeniedLocked = 10;
constexpr RTS_UI32 kDeniedSetting = 11;
constexpr RTS_UI32 kDeniedEvent = 12;
// The three denials share this info ID and kStartDeniedError in the log. The source named in the
// text and the word kept in ulStartDenialReason tell them apart.
constexpr RTS_UI32 kInfoBootStartDenied = 32;
constexpr RTS_UI32 kStartDeniedError = 1;

// Builds a settings key in its own buffer. c_str() points into the object, so a Key made inside a
// call's argument list lasts only until that full expression ends; keep a named Key if the text is
// needed longer.
struct Key {
  char text[kKeySize] = {};
  Key(const char* pszName, const char* pszSuffix) { CMUtlsnprintf(text, sizeof text, "%s%s", pszName, pszSuffix); }
  explicit Key(RTS_I32 iIndex) { CMUtlsnprintf(text, sizeof text, "Application.%d", static_cast<int>(iIndex)); }
  const char* c_str() const { return text; }
};

// The value of "Application.<n>": ERR_FAILED when the key is missing; an
// empty name for an empty value or one that is no application name.
RTS_RESULT ListedName(RTS_I32 iIndex, char (&name)[APP_NAME_SIZE]) {
  RTS_I32 size = static_cast<RTS_I32>(sizeof name);
  const RTS_RESULT result = SettgGetStringValue(APP_COMPONENT_NAME, Key(iIndex).c_str(), name, &size, "", 0);
  // Only these two results end a walk of the list. Another failure, such as a value too long for
  // the buffer, becomes an empty name, so callers see an occupied index to step over and still
  // reach the entries behind it.
  if (result == ERR_FAILED || result == ERR_NOT_INITIALISED) return ERR_FAILED;
  if (result != ERR_OK || !AppIsValidName(name)) name[0] = '\0';
  return ERR_OK;
}

// The application of exactly that name (in any case).
APPLICATION* FindExact(const char* pszName) {
  for (APPLICATION* app = AppGetFirstApp(nullptr); app != nullptr; app = AppGetNextApp(app, nullptr))
    if (CMUtlStrICmp(app->szName, pszName) == 0) return app;
  return nullptr;
}

// The result of the read is ignored on purpose of the default: value holds iDefault beforehand,
// and the same default goes into the call.
RTS_I32 AppKey(const char* pszName, const char* pszSuffix, RTS_I32 iDefault) {
  RTS_I32 value = iDefault;
  SettgGetIntValue(APP_COMPONENT_NAME, Key(pszName, pszSuffix).c_str(), &value, iDefault, 0);
  return value;
}

// Tests by opening for reading, so a file that exists but cannot be opened counts as absent. The
// handle is closed again before the answer, leaving the file free for a rename or copy that
// follows.
bool FileReadable(const char* pszPath) {
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE h = SysFileOpen(pszPath, AM_READ, &result);
  if (h == RTS_INVALID_HANDLE || result != ERR_OK) return false;
  SysFileClose(h);
  return true;
}

// Accepts a name that stays one path component. Separators, the drive colon and the two dot
// directories are refused, so "..\x" fails on its backslash while "a..b" passes.
bool IsPlainName(const char* pszName) {
  if (pszName == nullptr || pszName[0] == '\0' || strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0) return false;
  return strpbrk(pszName, "/\\:") == nullptr;
}

bool HasRetainArea(const APPLICATION* pApp) {
  for (RTS_UI32 i = 0; i < APP_MAX_AREAS; ++i)
    if (pApp->apAreaBase[i] != nullptr && (pApp->ausAreaType[i] & APP_AREA_TYPE_RETAIN)) return true;
  return false;
}

// Steps 11 of a load whose replay left the program: false when the
// retains do not match.
bool FinishLoad(APPLICATION* pApp, const char* pszBootproject, const char* pszDirectory, RTS_UI32 ulFlags,
                RTS_UI32 ulStoredCrc) {
  AppRemoveAllLogins(pApp);
  // Retains were initialised in this load, so the CRC file is written anew from the stored CRC and
  // the ".persistent.crc" file of the application is removed.
  if (ulFlags & APP_CRC_FLAG_RETAIN_INITIALISED) {
    AppWriteCrcFile(pApp, ulStoredCrc);
    char path[kPathSize];
    if (AppBuildFilePath(path, sizeof path, pszDirectory, pApp->szName, ".persistent.crc") == ERR_OK)
      SysFileDelete(path);
  }
  // The order of these cases matters: with retains deactivated or no retain area present, the
  // mismatch state is not looked at and cannot fail the load.
  if (pApp->ulRetainType == APP_RETAIN_TYPE_NONE) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_INFO, ERR_OK, 18,
           "Retains deactivated of bootproject of application [<app>%s</app>], RetainType=None", pApp->szName);
  } else if (!HasRetainArea(pApp)) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_INFO, ERR_OK, 22,
           "No retain area in bootproject of application [<app>%s</app>]", pApp->szName);
  } else if (AppTestOperatingState(pApp, APP_OP_STATE_RETAIN_MISMATCH, nullptr)) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_APP_RETAIN_MISMATCH, 8,
           "Retains mismatch to bootproject of application [<app>%s</app>]", pApp->szName);
    // Leaves before the boot project is validated, the first-load key removed or the loaded event
    // posted. AppLoadBootproject turns this into ERR_APP_RETAIN_MISMATCH and deletes the
    // application.
    return false;
  } else if (!AppTestOperatingState(pApp, APP_OP_STATE_EXCEPTION, nullptr)) {
    // An application in exception state gets no "matched" entry, but its load still goes on and
    // counts as successful.
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_INFO, ERR_OK, 7,
           "Retains matched to bootproject of application [<app>%s</app>]", pApp->szName);
  }
  // Counterpart of the AppInvalidateBootproject call made before the replay. It is reached only
  // once the retains have been accepted, so a load that fails earlier does not validate its boot
  // project.
  AppValidateBootproject(pApp->szName, pszBootproject, pszDirectory);
  SettgRemoveKey(APP_COMPONENT_NAME, Key(pApp->szName, ".FirstLoadInitRetains").c_str());
  EVTPARAM_CmpApp param{pApp};
  AppPost(EVT_AppBootprojectLoaded, EVTPARAMID_CmpApp, EVTVERSION_CmpApp, &param);
  LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_INFO, ERR_OK, 6, "Bootproject of application [<app>%s</app>] loaded",
         pApp->szName);
  char code[40] = {}, data[40] = {};
  CMUtlGUIDToString(&pApp->CodeGuid, code, sizeof code);
  CMUtlGUIDToString(&pApp->DataGuid, data, sizeof data);
  LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_DEBUG, ERR_OK, 3, "application=<app>%s</app>, codeid=<codeid>%s</codeid>",
         pApp->szName, code);
  LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_DEBUG, ERR_OK, 4, "application=<app>%s</app>, dataid=<dataid>%s</dataid>",
         pApp->szName, data);
  char bootXml[kPathSize], xml[kPathSize];
  // The ".xml" file is replaced only when a readable ".boot.xml" is there to take its place;
  // otherwise the present one stays. The result of the copy does not affect the load.
  if (AppBuildFilePath(bootXml, sizeof bootXml, pszDirectory, pApp->szName, ".boot.xml") == ERR_OK &&
      AppBuildFilePath(xml, sizeof xml, pszDirectory, pApp->szName, ".xml") == ERR_OK && FileReadable(bootXml))
    SysFileCopy(xml, bootXml, nullptr);
  AppSetOperatingState(pApp, APP_OP_STATE_BOOTPROJECT);
  return true;
}

// Writes one event to both the logger and the audit trail under the same class, error and ID. The
// application name is the only argument passed on, so each text must hold exactly one %s.
void LogStart(const char* pszName, RTS_UI32 ulClass, RTS_RESULT errorId, RTS_UI32 ulInfoId, const char* pszLog,
              const char* pszAudit) {
  LogAdd(STD_LOGGER, CMPID_CmpApp, ulClass, errorId, ulInfoId, pszLog, pszName);
  AuditTrailAdd(0, CMPID_CmpApp, ulClass, errorId, ulInfoId, pszAudit, pszName);
}

}  // namespace

// Records what each application was doing when the device became locked. In locked mode the
// current state goes to "<app>.LockedState"; any other mode removes that key.
// AppStartBootApplications reads it back at the next start-up and starts only applications whose
// stored value is 1.
void AppOnOperationModeChanged(EVENT_POST_PARAM* pEventParam) {
  // The version is checked before the parameter is cast, since an older event need not carry the
  // operation mode.
  if (pEventParam == nullptr || pEventParam->pParameter == nullptr ||
      pEventParam->usVersion < EVTVERSION_DevOperationModeChanged)
    return;
  const RTS_UI32 mode = static_cast<const EVTPARAM_DevOperationModeChanged*>(pEventParam->pParameter)->ulOperationMode;
  for (APPLICATION* app = AppGetFirstApp(nullptr); app != nullptr; app = AppGetNextApp(app, nullptr)) {
    if (!AppIsValidName(app->szName)) continue;
    const Key key(app->szName, ".LockedState");
    if (mode == kModeLocked)
      SettgSetIntValue(APP_COMPONENT_NAME, key.c_str(), static_cast<RTS_I32>(AppGetState(app, nullptr)), 10);
    else SettgRemoveKey(APP_COMPONENT_NAME, key.c_str());
  }
}

// The older keys of the download settings under their new names.
void AppMigrateBootprojectSettings(void) {
  static const char* const kKeys[][2] = {{"CreateBootprojectOnDownload", "Bootproject.CreateOnDownload"},
                                         {"StoreBootprojectOnlyOnDownload", "Bootproject.StoreOnlyOnDownload"}};
  // A key that cannot be read is skipped, so repeated calls do no harm. The old key goes only
  // after its value is stored under the new name; if that write fails, the setting survives for
  // the next call.
  for (const auto& key : kKeys) {
    RTS_I32 value = 0;
    if (SettgGetIntValue(APP_COMPONENT_NAME, key[0], &value, 0, 0) != ERR_OK) continue;
    if (SettgSetIntValue(APP_COMPONENT_NAME, key[1], value, 10) == ERR_OK) SettgRemoveKey(APP_COMPONENT_NAME, key[0]);
  }
}

extern "C" {

// ---- The list -------------------------------------------------------------------------

RTS_I32 AppGetNextBootApplication(RTS_I32 iIndex, char* pszName, RTS_UI32 ulSize, RTS_UI32 bCheckBootprojectFile,
                                  RTS_RESULT* pResult) {
  if (pszName == nullptr || ulSize == 0) return CMUtlAnswer<RTS_I32>(pResult, ERR_PARAMETER, -1);
  // The return value is the index to continue from, not the one found. With Application.1 empty,
  // Application.2 = "PlcA" and no Application.3, a call with 1 gives "PlcA" and 3, and a call with
  // 3 gives -1 with ERR_NO_MORE_ENTRIES. An index below 1 starts at 1.
  for (RTS_I32 i = iIndex < 1 ? 1 : iIndex; i > 0; ++i) {
    char name[APP_NAME_SIZE];
    if (ListedName(i, name) != ERR_OK) break;
    if (name[0] == '\0') continue;
    if (bCheckBootprojectFile) {
      char path[kPathSize];
      if (AppBuildFilePath(path, sizeof path, SysFileGetPlcLogicPrefix(), name, ".app") != ERR_OK ||
          !FileReadable(path))
        continue;
    }
    // A buffer too small for the name ends the walk with ERR_BUFFERSIZE instead of skipping the
    // entry, so the caller does not miss an application unnoticed.
    if (CMUtlSafeStrCpy(pszName, ulSize, name) != ERR_OK) return CMUtlAnswer<RTS_I32>(pResult, ERR_BUFFERSIZE, -1);
    return CMUtlAnswer<RTS_I32>(pResult, ERR_OK, i + 1);
  }
  return CMUtlAnswer<RTS_I32>(pResult, ERR_NO_MORE_ENTRIES, -1);
}

RTS_I32 AppGetFirstBootApplication(char* pszName, RTS_UI32 ulSize, RTS_UI32 bCheckBootprojectFile,
                                   RTS_RESULT* pResult) {
  return AppGetNextBootApplication(1, pszName, ulSize, bCheckBootprojectFile, pResult);
}

RTS_RESULT AppRegisterBootApplication(const char* pszName) {
  if (!AppIsValidName(pszName)) return ERR_PARAMETER;
  RTS_I32 firstEmpty = 0;
  RTS_I32 i = 1;
  // The whole list is walked before anything is written, because the name may stand behind a hole.
  // A name already listed, in any case, is a success without a second entry or an event.
  for (;; ++i) {
    char name[APP_NAME_SIZE];
    if (ListedName(i, name) != ERR_OK) break;
    if (CMUtlStrICmp(name, pszName) == 0) return ERR_OK;
    if (name[0] == '\0' && firstEmpty == 0) firstEmpty = i;
  }
  // The first hole is reused, otherwise the name goes to the first missing index. With "A", "" and
  // "B" listed, the walk ends at i = 4 and "C" is written to Application.2; in an empty list it
  // becomes Application.1.
  const RTS_I32 index = firstEmpty != 0 ? firstEmpty : i;
  if (SettgSetStringValue(APP_COMPONENT_NAME, Key(index).c_str(), pszName, static_cast<RTS_I32>(strlen(pszName))) !=
      ERR_OK)
    return ERR_NO_OBJECT;
  EVTPARAM_CmpApp_BootprojectName param{pszName};
  AppPost(EVT_AppBootApplicationRegistered, EVTPARAMID_CmpApp_BootApplicationRegistered,
          EVTVERSION_CmpApp_BootprojectName, &param);
  return ERR_OK;
}

RTS_RESULT AppUnregisterBootApplication(const char* pszName) {
  if (!AppIsValidName(pszName)) return ERR_PARAMETER;
  // Removed before the list is searched, so it goes even when the name is not listed and the call
  // answers ERR_NO_OBJECT.
  SettgRemoveKey(APP_COMPONENT_NAME, Key(pszName, ".FirstLoadInitRetains").c_str());
  RTS_I32 found = 0, last = 0;
  for (RTS_I32 i = 1;; ++i) {
    char name[APP_NAME_SIZE];
    if (ListedName(i, name) != ERR_OK) break;
    last = i;
    if (found == 0 && CMUtlStrICmp(name, pszName) == 0) found = i;
  }
  if (found == 0) return ERR_NO_OBJECT;
  // Later entries move down by one, because walks of the list stop at the first missing key and a
  // gap would hide everything behind it. With "A", "B", "C" and "A" removed, Application.1 becomes
  // "B", Application.2 becomes "C" and Application.3 is deleted. Removing the last entry skips the
  // loop and only deletes its key.
  for (RTS_I32 i = found; i < last; ++i) {
    char next[APP_NAME_SIZE];
    RTS_I32 size = static_cast<RTS_I32>(sizeof next);
    SettgGetStringValue(APP_COMPONENT_NAME, Key(i + 1).c_str(), next, &size, "", 0);
    SettgSetStringValue(APP_COMPONENT_NAME, Key(i).c_str(), next, static_cast<RTS_I32>(strlen(next)));
  }
  SettgRemoveKey(APP_COMPONENT_NAME, Key(last).c_str());
  SettgRemoveKey(APP_COMPONENT_NAME, Key(pszName, ".LockedState").c_str());
  return ERR_OK;
}

// ---- Loading ------------------------------------------------------------------------------

// Retain memory lives in battery-backed SRAM, which keeps it across a
// restart and a reload: there is nothing to save.
RTS_RESULT AppSaveRetains(APPLICATION* pApp) {
  if (pApp == nullptr) return ERR_PARAMETER;
  // AppLoadBootproject accepts this answer like ERR_OK, so a reload goes on; any other error there
  // would stop it before the old application is exited.
  return ERR_UNAVAILABLE;
}

// Loads in a fixed order: permission checks, choice of the file, CRC check, removal of the
// application already present, replay, then FinishLoad or clean-up. The old application is exited
// and deleted only after the CRC check has passed, so a refusal or a damaged file does not cost
// it. Once it is deleted, a failed replay leaves no application of that name to fall back on.
RTS_RESULT AppLoadBootproject(const char* pszAppName, const char* pszDirectory) {
  if (pszAppName == nullptr) return ERR_PARAMETER;
  const char* directory =
      pszDirectory != nullptr && pszDirectory[0] != '\0' ? pszDirectory : SysFileGetPlcLogicPrefix();
  // Safe mode is checked before the name, so in safe mode an invalid name also answers
  // ERR_OPERATION_DENIED.
  if (g_app.bSafeMode) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_INFO, ERR_OPERATION_DENIED, 25,
           "Loading bootproject denied of [<app>%s</app>] <source>safe mode</source>", pszAppName);
    return ERR_OPERATION_DENIED;
  }
  // The name names the application's files and keys.
  if (!AppIsValidName(pszAppName)) return ERR_PARAMETER;
  // Held until the function returns, so the replay, the clean-up and the events posted from here
  // on all happen under the lock.
  SysSemScope lock(AppSrvRoutineLock());
  RTS_I32 load = 1;
  // Only a stored 0 forbids the load; a missing ".Load" key permits it.
  if (SettgGetIntValue(APP_COMPONENT_NAME, Key(pszAppName, ".Load").c_str(), &load, 1, 0) == ERR_OK && load == 0) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_INFO, ERR_OPERATION_DENIED, 25,
           "Loading bootproject denied of [<app>%s</app>] <source>setting</source>", pszAppName);
    return ERR_OPERATION_DENIED;
  }
  // bRefuse starts at 0, so the load goes ahead unless a handler of the event sets it.
  EVTPARAM_CmpApp_BootprojectLoadPrepare prepare{pszAppName, 0};
  AppPost(EVT_AppBootprojectLoadPrepare, EVTPARAMID_CmpApp_BootprojectLoadPrepare,
          EVTVERSION_CmpApp_BootprojectLoadPrepare, &prepare);
  if (prepare.bRefuse) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_INFO, ERR_OPERATION_DENIED, 25,
           "Bootproject of [<app>%s</app>] denied to load <source>event</source>", pszAppName);
    return ERR_OPERATION_DENIED;
  }
  char boot[kPathSize];
  RTS_I32 size = static_cast<RTS_I32>(sizeof boot);
  // The boot project may bear another name than the application. A missing, empty or oversized
  // ".Bootproject" value falls back to the application's name.
  if (SettgGetStringValue(APP_COMPONENT_NAME, Key(pszAppName, ".Bootproject").c_str(), boot, &size, pszAppName, 0) ==
          ERR_BUFFERSIZE ||
      boot[0] == '\0')
    CMUtlSafeStrCpy(boot, sizeof boot, pszAppName);
  // AppIsValidName has only covered the application's name. This one can come from the settings
  // and becomes part of file paths, so it is checked separately.
  if (!IsPlainName(boot)) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_PARAMETER, 9, "Loading bootproject <boot>%s</boot> failed", boot);
    return ERR_PARAMETER;
  }
  // A boot project written whole whose last step, taking the place of
  // ".app", did not happen: its CRC file tells whether it is whole.
  char app[kPathSize], temporary[kPathSize];
  if (AppBuildFilePath(app, sizeof app, directory, boot, ".app") == ERR_OK &&
      AppBuildFilePath(temporary, sizeof temporary, directory, boot, ".ap_") == ERR_OK && !FileReadable(app) &&
      FileReadable(temporary))
    SysFileRename(temporary, app);

  char path[kPathSize] = {};
  // path is filled in here and names the file that both the CRC check and the replay read, so this
  // call must come before them.
  RTS_RESULT result = AppInvalidateBootproject(pszAppName, boot, directory, path, sizeof path, 0);
  if (result != ERR_OK) return result;
  char crcPath[kPathSize];
  // Both are set by the CRC check: flags steers the replay and FinishLoad, and stored is the CRC
  // that FinishLoad may write back.
  RTS_UI32 flags = 0, stored = 0;
  if (AppBuildFilePath(crcPath, sizeof crcPath, directory, boot, ".crc") != ERR_OK ||
      AppCheckBootprojectCrc(pszAppName, crcPath, boot, path, &flags, &stored) != ERR_OK)
    return ERR_FAILED;

  if (APPLICATION* existing = FindExact(pszAppName)) {
    const RTS_RESULT saved = AppSaveRetains(existing);
    if (saved != ERR_OK && saved != ERR_UNAVAILABLE) return ERR_FAILED;
    // Exit, logins, delete is the order the failure path below uses as well. A failure to exit or
    // delete stops the load, so that the replay does not run beside an old application of the same
    // name.
    if (AppExitApplication(existing, APP_DELETE_REASON_RELOAD, APP_DEFAULT_TIMEOUT) != ERR_OK) return ERR_FAILED;
    AppRemoveAllLogins(existing);
    if (AppDeleteApplication(existing, APP_DELETE_REASON_RELOAD) != ERR_OK) return ERR_FAILED;
  }
  EVTPARAM_CmpApp_BootprojectName replay{pszAppName};
  AppPost(EVT_AppBootprojectReplay, EVTPARAMID_CmpApp_BootprojectReplay, EVTVERSION_CmpApp_BootprojectName, &replay);
  const RTS_RESULT replayed = AppReplayBootproject(path, boot, flags);
  // These identities belong to the one load in progress, so they are cleared as soon as the replay
  // returns, whether it succeeded or not.
  g_app.LoadedCodeGuid = RTS_GUID{};
  g_app.LoadedDataGuid = RTS_GUID{};

  // Looked up afresh, because the application found before the replay has been deleted and its
  // pointer must not be used again.
  APPLICATION* loadedApp = FindExact(pszAppName);
  const bool programLoaded =
      loadedApp != nullptr && AppTestOperatingState(loadedApp, APP_OP_STATE_PROGRAM_LOADED, nullptr) != 0;
  // Sorts out what the failure is. An error that leaves an application without a program keeps its
  // code if it concerns retains and otherwise becomes ERR_OPERATION_DENIED, which
  // AppLoadBootprojects does not report as an error. A replay error with no application, or with a
  // program loaded, passes through unchanged.
  result = replayed;
  if (replayed == ERR_OK && programLoaded) {
    if (FinishLoad(loadedApp, boot, directory, flags, stored)) return ERR_OK;
    result = ERR_APP_RETAIN_MISMATCH;
  } else if (replayed != ERR_OK && loadedApp != nullptr && !programLoaded) {
    if (replayed == ERR_APP_RETAIN_RESTORE)
      LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, replayed, 8, "Loading retain data failed [<app>%s</app>]",
             pszAppName);
    else if (replayed == ERR_APP_RETAIN_MISMATCH)
      LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, replayed, 8,
             "Retains mismatch to bootproject of application [<app>%s</app>]", pszAppName);
    else result = ERR_OPERATION_DENIED;
  } else if (replayed == ERR_OK) {
    // A replay that leaves no program is no loaded boot project.
    result = ERR_FAILED;
  }
  // Reached by failed loads only. The application in the event may be null, when the replay left
  // none behind.
  EVTPARAM_CmpApp_FailedBootproject failed{loadedApp, static_cast<RTS_UI32>(result), 0};
  AppPost(EVT_AppFailedBootprojectDeleteAllowed, EVTPARAMID_CmpApp_FailedBootproject,
          EVTVERSION_CmpApp_FailedBootproject, &failed);
  // A refusal is only logged; the application is deleted all the same.
  if (failed.bRefuse)
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_INFO, ERR_OK, 42,
           "Application [<app>%s</app>] denied to delete <source>event</source> (informal)", pszAppName);
  if (loadedApp != nullptr) {
    // The results are not checked here: the load has already failed, and its own error is what the
    // caller gets.
    AppExitApplication(loadedApp, APP_DELETE_REASON_BOOTPROJECT_FAILED, APP_DEFAULT_TIMEOUT);
    AppRemoveAllLogins(loadedApp);
    AppDeleteApplication(loadedApp, APP_DELETE_REASON_BOOTPROJECT_FAILED);
  }
  LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, result, 9, "Loading bootproject <boot>%s</boot> failed", boot);
  return result;
}

RTS_RESULT AppLoadBootprojects(void) {
  if (g_app.bSafeMode) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_INFO, ERR_OPERATION_DENIED, 25,
           "Loading bootprojects denied <source>safe mode</source>");
    return ERR_OPERATION_DENIED;
  }
  EVTPARAM_CmpApp_AllBootprojectsLoaded counts{0, 0};
  bool retainProblem = false;
  RTS_RESULT kept = ERR_OK;
  // One walk through the list. Denied loads count as tried but are not kept as errors. The first
  // pass keeps its first other error, the second its latest: errors X then Y leave X after the
  // first pass and Y after the second.
  auto pass = [&](bool bSecond) {
    for (RTS_I32 i = 1;; ++i) {
      char name[APP_NAME_SIZE];
      if (ListedName(i, name) != ERR_OK) break;
      if (name[0] == '\0') continue;
      ++counts.ulTried;
      const RTS_RESULT result = AppLoadBootproject(name, nullptr);
      if (result == ERR_OK) ++counts.ulLoaded;
      else if (result == kRetainProblem || result == ERR_APP_RETAIN_RESTORE) retainProblem = true;
      else if (result != ERR_OPERATION_DENIED && (kept == ERR_OK || bSecond)) kept = result;
    }
  };
  pass(false);
  if (retainProblem) {
    // Retain segments that no loaded application claims are freed when
    // retain memory compacts itself; then the list loads once more.
    kept = ERR_OK;
    // Every listed name is loaded again, not just those with a retain problem; an application that
    // loaded in the first pass goes through the reload path. The errors kept so far are dropped
    // beforehand, as the second pass decides anew.
    pass(true);
  }
  // Posted after an empty list too, with both counts 0.
  AppPost(EVT_AppAllBootprojectsLoaded, EVTPARAMID_CmpApp_AllBootprojectsLoaded,
          EVTVERSION_CmpApp_AllBootprojectsLoaded, &counts);
  return kept;
}

// ---- Start ---------------------------------------------------------------------------------

RTS_RESULT AppStartBootApplications(void) {
  // Applications start in list order. One that is denied or fails does not hold up those behind
  // it, and the function still answers ERR_OK; the outcome shows in the log and, for a denial, in
  // ulStartDenialReason.
  for (RTS_I32 i = 1;; ++i) {
    char name[APP_NAME_SIZE];
    if (ListedName(i, name) != ERR_OK) break;
    APPLICATION* app = name[0] != '\0' ? FindExact(name) : nullptr;
    // A listed name without an application, or one whose program is not loaded, is passed over
    // without an entry, as it has nothing to start.
    if (app == nullptr || !AppTestOperatingState(app, APP_OP_STATE_PROGRAM_LOADED, nullptr)) continue;
    const RTS_I32 start = AppKey(app->szName, ".Start", 1);
    RTS_UI32 mode = 0;
    // In locked mode an application starts only if its ".LockedState" is 1, so a missing key, read
    // as 0, denies it. If the mode cannot be read, the device is treated as not locked. This check
    // comes before ".Start", so locked mode is the reason given when both would deny.
    if (DevGetOperationMode(&mode) == ERR_OK && mode == kModeLocked && AppKey(app->szName, ".LockedState", 0) != 1) {
      LogStart(app->szName, LOG_INFO, kStartDeniedError, kInfoBootStartDenied,
               "Application [<app>%s</app>] denied to start <source>locked mode</source>",
               "App [%s] denied to start: locked mode");
      app->ulStartDenialReason = kDeniedLocked;
      continue;
    }
    if (start == 0) {
      LogStart(app->szName, LOG_INFO, kStartDeniedError, kInfoBootStartDenied,
               "Application [<app>%s</app>] denied to start <source>setting</source>",
               "App [%s] denied to start: setting");
      app->ulStartDenialReason = kDeniedSetting;
      continue;
    }
    // Handlers are asked last, only for an application that neither the mode nor the setting has
    // held back.
    EVTPARAM_CmpApp_StartAllowed allowed{app, 0};
    AppPost(EVT_AppBootStartPrepare, EVTPARAMID_CmpApp_StartAllowed, EVTVERSION_CmpApp_StartAllowed, &allowed);
    if (allowed.bRefuse) {
      LogStart(app->szName, LOG_INFO, kStartDeniedError, kInfoBootStartDenied,
               "Application [<app>%s</app>] denied to start <source>event</source>", "App [%s] denied to start: event");
      app->ulStartDenialReason = kDeniedEvent;
      continue;
    }
    EVTPARAM_CmpApp param{app};
    // This event and EVT_AppBootStartDone frame the attempt. The second follows whatever the
    // result of the start, while a denied application gets neither.
    AppPost(EVT_AppBootStartBegin, EVTPARAMID_CmpApp, EVTVERSION_CmpApp, &param);
    const RTS_RESULT result = AppStartApplication2(app, APP_START_REASON_INTERNAL);
    // ERR_UNAVAILABLE is logged as information, not as an error; an exception state gets its own
    // text, and the remaining results share the general failure entry.
    if (result == ERR_OK)
      LogStart(app->szName, LOG_INFO, ERR_OK, 10, "Application [<app>%s</app>] started", "App [%s] started");
    else if (result == ERR_UNAVAILABLE)
      LogStart(app->szName, LOG_INFO, ERR_UNAVAILABLE, 39, "Application [<app>%s</app>] not started",
               "App [%s] not started");
    else if (result == ERR_EXCEPTION)
      LogStart(app->szName, LOG_ERROR, ERR_EXCEPTION, 38,
               "Application [<app>%s</app>] not started, because it is in exception state",
               "App [%s] not started, because it is in exception state");
    else
      LogStart(app->szName, LOG_ERROR, result, 11, "Application [<app>%s</app>] failed to start",
               "App [%s] failed to start");
    AppPost(EVT_AppBootStartDone, EVTPARAMID_CmpApp, EVTVERSION_CmpApp, &param);
  }
  return ERR_OK;
}

}  // extern "C"
