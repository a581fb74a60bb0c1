// Audit trail writers and the audit logger's life from CH_INIT3 to CH_EXIT3.
#include "CmpAuditTrail.h"

#include <atomic>
#include <cstdio>

#include "CMUtils.h"
#include "CmpAuditTrailInternal.h"
#include "CmpDevice.h"
#include "CmpLog.h"
#include "CmpUserMgr.h"
#include "SysFile.h"

namespace {

// Read by writers in any task, set and cleared in the main task's stages.
std::atomic<RTS_HANDLE> s_hLogger{RTS_INVALID_HANDLE};

constexpr const char* kUnknownUser = "<unknown>";
constexpr RTS_UI32 kStartupInfo = 0;
constexpr RTS_UI32 kShutdownInfo = 1;

// The login of an online session, through the device service when the
// runtime has one (found by name: it may be absent).
USERMGR_USER_HANDLE SessionUser(RTS_UI32 ulSessionId) {
  auto pfSessionUser = CM_IMPORT_OPTIONAL(DevGetSessionUser);
  return pfSessionUser ? pfSessionUser(ulSessionId, nullptr) : RTS_INVALID_HANDLE;
}

}  // namespace

extern "C" {

RTS_RESULT AuditTrailAddByUserV(const char* pszUser, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId,
                                RTS_UI32 iInfoId, const char* pszFormat, va_list argList) {
  // An entry is cut to the logger's text field on purpose: its texts carry
  // what clients sent (client and host names of up to 255 characters), so a
  // long one is no fault of the caller and gets no assertion line.
  char message[256] = "";
  if (pszFormat != nullptr) std::vsnprintf(message, sizeof(message), pszFormat, argList);
  char text[LOG_INFO_TEXT_SIZE];
  if (pszUser == nullptr) std::snprintf(text, sizeof(text), "System, %s", message);
  else if (pszUser[0] == 0) CMUtlStrCpyTruncated(text, sizeof(text), message);
  else std::snprintf(text, sizeof(text), "User: '%s', %s", pszUser, message);
  return LogAdd(s_hLogger.load(), cmpId, iClassId, iErrorId, iInfoId, "%s", text);
}

RTS_RESULT AuditTrailAddByUser(const char* pszUser, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId, RTS_UI32 iInfoId,
                               const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  RTS_RESULT result = AuditTrailAddByUserV(pszUser, cmpId, iClassId, iErrorId, iInfoId, pszFormat, args);
  va_end(args);
  return result;
}

RTS_RESULT AuditTrailAddByUserSessionV(RTS_HANDLE hUser, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId,
                                       RTS_UI32 iInfoId, const char* pszFormat, va_list argList) {
  char name[AUDITTRAIL_USER_NAME_SIZE] = "";
  if (UserMgrUserGetName(hUser, name, sizeof(name)) != ERR_OK) CMUtlSafeStrCpy(name, sizeof(name), kUnknownUser);
  return AuditTrailAddByUserV(name, cmpId, iClassId, iErrorId, iInfoId, pszFormat, argList);
}

RTS_RESULT AuditTrailAddByUserSession(RTS_HANDLE hUser, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId,
                                      RTS_UI32 iInfoId, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  RTS_RESULT result = AuditTrailAddByUserSessionV(hUser, cmpId, iClassId, iErrorId, iInfoId, pszFormat, args);
  va_end(args);
  return result;
}

RTS_RESULT AuditTrailAddV(RTS_UI32 ulSessionId, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId, RTS_UI32 iInfoId,
                          const char* pszFormat, va_list argList) {
  if (ulSessionId == 0) return AuditTrailAddByUserV(nullptr, cmpId, iClassId, iErrorId, iInfoId, pszFormat, argList);
  return AuditTrailAddByUserSessionV(SessionUser(ulSessionId), cmpId, iClassId, iErrorId, iInfoId, pszFormat, argList);
}

RTS_RESULT AuditTrailAdd(RTS_UI32 ulSessionId, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId, RTS_UI32 iInfoId,
                         const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  RTS_RESULT result = AuditTrailAddV(ulSessionId, cmpId, iClassId, iErrorId, iInfoId, pszFormat, args);
  va_end(args);
  return result;
}

}  // extern "C"

void AuditTrailInit() { s_hLogger.store(RTS_INVALID_HANDLE); }

RTS_RESULT AuditTrailInit3() {
  LOG_OPTIONS options{};
  CMUtlSafeStrCpy(options.szName, sizeof(options.szName), AUDITTRAIL_LOGGER_NAME);
  options.bEnable = 1;
  options.uiType = AUDITTRAIL_LOGGER_TYPE;
  options.uiFilter = AUDITTRAIL_LOGGER_FILTER;
  options.iMaxEntries = AUDITTRAIL_LOGGER_MAX_ENTRIES;
  options.iMaxFileSize = AUDITTRAIL_LOGGER_MAX_FILE_SIZE;
  options.iMaxFiles = AUDITTRAIL_LOGGER_MAX_FILES;
  options.pszPath = nullptr;
  RTS_BOOL created = 0;
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE logger = LogOpenOrCreate(&options, &created, &result);
  if (logger == RTS_INVALID_HANDLE) {
    LogAdd(STD_LOGGER, CMPID_CmpAuditTrail, LOG_ERROR, result, 0, "Audit logger <logger>%s</logger> not created",
           AUDITTRAIL_LOGGER_NAME);
    return ERR_OK;
  }
  if (created) LogAddBackend(logger, CLASSID_CSysFile);
  SysFileAddProtectedFile(AUDITTRAIL_LOGGER_NAME);
  s_hLogger.store(logger);
  AuditTrailAdd(0, CMPID_CmpAuditTrail, LOG_INFO, ERR_OK, kStartupInfo, "Startup");
  return ERR_OK;
}

RTS_RESULT AuditTrailExit3() {
  RTS_HANDLE logger = s_hLogger.load();
  if (logger == RTS_INVALID_HANDLE) return ERR_OK;
  AuditTrailAdd(0, CMPID_CmpAuditTrail, LOG_INFO, ERR_OK, kShutdownInfo, "Shutdown");
  s_hLogger.store(RTS_INVALID_HANDLE);
  // A dump of an asynchronous logger feeds only a few entries; the last dump
  // must take them all, else the newest entries, "Shutdown" among them, are
  // lost with the logger.
  if (LOG_OPTIONS* options = LogGetOptions(logger, nullptr)) options->uiType &= ~LT_DUMP_ASYNC;
  LogDump(logger);
  LogDelete(logger);
  return ERR_OK;
}
