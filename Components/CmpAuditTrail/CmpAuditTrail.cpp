// Audit trail writers. The logger is created once the component is started;
// until then the log component drops the entries.
#include "CmpAuditTrail.h"

#include "CMUtils.h"
#include "CmpAuditTrailInternal.h"
#include "CmpLog.h"

namespace {

RTS_HANDLE s_hLogger = RTS_INVALID_HANDLE;

constexpr const char* kUnknownUser = "<unknown>";

}  // namespace

extern "C" {

RTS_RESULT AuditTrailAddByUserV(const char* pszUser, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId,
                                RTS_UI32 iInfoId, const char* pszFormat, va_list argList) {
  char message[256];
  message[0] = 0;
  if (pszFormat) CMUtlvsnprintf(message, sizeof(message), pszFormat, argList);
  char text[256];
  if (pszUser == nullptr) CMUtlsnprintf(text, sizeof(text), "System, %s", message);
  else if (pszUser[0] == 0) CMUtlSafeStrCpy(text, sizeof(text), message);
  else CMUtlsnprintf(text, sizeof(text), "User: '%s', %s", pszUser, message);
  return LogAdd(s_hLogger, cmpId, iClassId, iErrorId, iInfoId, "%s", text);
}

RTS_RESULT AuditTrailAddByUser(const char* pszUser, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId, RTS_UI32 iInfoId,
                               const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  RTS_RESULT result = AuditTrailAddByUserV(pszUser, cmpId, iClassId, iErrorId, iInfoId, pszFormat, args);
  va_end(args);
  return result;
}

RTS_RESULT AuditTrailAddV(RTS_UI32 ulSessionId, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId, RTS_UI32 iInfoId,
                          const char* pszFormat, va_list argList) {
  if (ulSessionId == 0) return AuditTrailAddByUserV(nullptr, cmpId, iClassId, iErrorId, iInfoId, pszFormat, argList);
  // Until the device service maps sessions to their users, the user of a
  // session cannot be named.
  return AuditTrailAddByUserV(kUnknownUser, cmpId, iClassId, iErrorId, iInfoId, pszFormat, argList);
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

void AuditTrailInit() { s_hLogger = RTS_INVALID_HANDLE; }
