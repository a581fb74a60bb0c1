// Least forms of what the application manager's later parts build here:
// boot project files (their names, invalidation, closing and deletion), C
// modules and the signed-code setting.
#include <string.h>

#include "CMUtils.h"
#include "CmpAppInternal.h"
#include "SysFile.h"
#include "SysMem.h"

namespace {

constexpr RTS_UI32 kPathSize = 255;

bool EndsWithSeparator(const char* pszText) {
  const size_t length = strlen(pszText);
  return length > 0 && (pszText[length - 1] == '/' || pszText[length - 1] == '\\');
}

}  // namespace

extern "C" {

RTS_RESULT AppBuildFilePath(char* pszPath, RTS_UI32 ulSize, const char* pszPrefix, const char* pszBaseName,
                            const char* pszSuffix) {
  if (pszPath == nullptr || ulSize == 0 || pszBaseName == nullptr || pszSuffix == nullptr) return ERR_PARAMETER;
  pszPath[0] = '\0';
  RTS_RESULT result = ERR_OK;
  auto add = [&](const char* pszPiece) {
    if (result == ERR_OK) result = CMUtlSafeStrCat(pszPath, ulSize, pszPiece);
  };
  if (pszPrefix != nullptr && pszPrefix[0] != '\0') {
    add(pszPrefix);
    if (!EndsWithSeparator(pszPrefix)) add("/");
    const char* plcLogic = SysFileGetPlcLogicPrefix();
    if (plcLogic != nullptr && strcmp(pszPrefix, plcLogic) == 0) {
      add(pszBaseName);
      add("/");
    }
  }
  add(pszBaseName);
  add(pszSuffix);
  if (result != ERR_OK) {
    // A cut name would name another file.
    pszPath[0] = '\0';
    return ERR_BUFFERSIZE;
  }
  return ERR_OK;
}

}  // extern "C"

// Renames the boot project to ".err" (with bForce whatever the settings
// say), so that a start-up does not load it again.
RTS_RESULT AppInvalidateBootproject(const char* pszAppName, const char* pszBootproject, const char* pszPrefix,
                                    char* pszPath, RTS_UI32 ulPathSize, RTS_UI32 bForce) {
  if (pszAppName == nullptr || pszBootproject == nullptr) return ERR_PARAMETER;
  bool byRename = bForce != 0;
  if (!bForce && AppSetting("Bootproject.InvalidateNever", 1) == 0)
    byRename = AppSetting("Bootproject.InvalidateByRename", 0) != 0;
  char app[kPathSize], err[kPathSize];
  if (AppBuildFilePath(app, sizeof app, pszPrefix, pszBootproject, ".app") != ERR_OK) return ERR_BUFFERSIZE;
  if (!byRename) {
    if (pszPath != nullptr) CMUtlSafeStrCpy(pszPath, ulPathSize, app);
    return ERR_OK;
  }
  if (AppBuildFilePath(err, sizeof err, pszPrefix, pszBootproject, ".err") != ERR_OK) return ERR_BUFFERSIZE;
  if (pszPath != nullptr) CMUtlSafeStrCpy(pszPath, ulPathSize, err);
  SysFileDelete(err);
  return SysFileRename(app, err);
}

// Boot projects are not written yet: there is no file to close.
RTS_RESULT AppBootprojectClose(APPLICATION* pApp, RTS_UI32 /*bFailed*/) {
  if (pApp == nullptr) return ERR_PARAMETER;
  AppClearOperatingState(pApp, APP_OP_STATE_STORE_BOOTPROJECT);
  return ERR_OK;
}

RTS_RESULT AppDeleteBootproject(APPLICATION* pApp) {
  if (pApp == nullptr) return ERR_PARAMETER;
  EVTPARAM_CmpApp_BootprojectDeleteAllowed allowed{pApp, 0};
  AppPost(EVT_AppBootprojectDeleteAllowed, EVTPARAMID_CmpApp_BootprojectDeleteAllowed,
          EVTVERSION_CmpApp_BootprojectDeleteAllowed, &allowed);
  if (allowed.bRefuse) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_WARNING, ERR_FAILED, 42,
           "Bootproject of application [<app>%s</app>] denied to delete <source>event</source>", pApp->szName);
    return ERR_UNAVAILABLE;
  }
  AppBootprojectClose(pApp, 1);
  const char* prefix = SysFileGetPlcLogicPrefix();
  for (const char* suffix : {".app", ".ap_", ".crc", ".boot.xml", ".ret"}) {
    char path[kPathSize];
    if (AppBuildFilePath(path, sizeof path, prefix, pApp->szName, suffix) == ERR_OK) SysFileDelete(path);
  }
  AppClearOperatingState(pApp, APP_OP_STATE_BOOTPROJECT);
  return ERR_OK;
}

void AppReleaseDownloadInformation(APPLICATION* pApp) {
  for (char*& text : pApp->apszInformation) {
    if (text != nullptr) SysMemFreeData(APP_COMPONENT_NAME, text);
    text = nullptr;
  }
  if (pApp->pszInformation8 != nullptr) SysMemFreeData(APP_COMPONENT_NAME, pApp->pszInformation8);
  pApp->pszInformation8 = nullptr;
  pApp->ulInformation3 = 0;
}

// No C module can be loaded yet.
RTS_RESULT AppUnloadCModules(APPLICATION* pApp, RTS_UI32 /*ulReason*/) {
  if (pApp == nullptr) return ERR_PARAMETER;
  pApp->iNumCModules = 0;
  return ERR_OK;
}

// The signed-code setting and its certificate use case come with signed
// downloads.
RTS_RESULT AppSignedCodeInit(void) { return ERR_OK; }
RTS_RESULT AppSignedCodeExit(void) { return ERR_OK; }
