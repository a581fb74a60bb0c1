// Audit trail: security-relevant actions (logins and logouts, downloads and
// online changes, starts and stops, deletions, file transfers, writes and
// forces) with the acting user, kept in the logger ".Audit.log" and written
// by the file log back end. The logger exists from CH_INIT3 to CH_EXIT3;
// outside that time every writer answers the log component's result for an
// invalid logger (ERR_PARAMETER) without storing anything.
#pragma once

#include <stdarg.h>

#include "CM.h"

#define CMPID_CmpAuditTrail 0xA1u
#define AUDITTRAIL_COMPONENT_NAME "CmpAuditTrail"
#define AUDITTRAIL_LOGGER_NAME ".Audit.log"

// The audit logger's options: every class kept, 500 entries, files of at
// most 100000 bytes, 3 files.
#define AUDITTRAIL_LOGGER_TYPE 0x2304u /* LT_NORMAL | LT_NOT_DISABLEABLE | LT_DUMP_ASYNC | LT_TIMESTAMP_RTC_HIGHRES */
#define AUDITTRAIL_LOGGER_FILTER 0x7FFFFFFFu
#define AUDITTRAIL_LOGGER_MAX_ENTRIES 500
#define AUDITTRAIL_LOGGER_MAX_FILE_SIZE 100000
#define AUDITTRAIL_LOGGER_MAX_FILES 3

// Room for a user's name, terminator included.
#define AUDITTRAIL_USER_NAME_SIZE 60u

#ifdef __cplusplus
extern "C" {
#endif

// Session id 0 writes a system entry ("System, <message>"); any other names
// the session's user ("User: '<name>', <message>", "<unknown>" when the user
// cannot be named).
RTS_RESULT AuditTrailAdd(RTS_UI32 ulSessionId, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId, RTS_UI32 iInfoId,
                         const char* pszFormat, ...) __attribute__((format(printf, 6, 7)));
RTS_RESULT AuditTrailAddV(RTS_UI32 ulSessionId, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId, RTS_UI32 iInfoId,
                          const char* pszFormat, va_list argList) __attribute__((format(printf, 6, 0)));
// The actor by the user-management login: its name, "<unknown>" when user
// management cannot name it.
RTS_RESULT AuditTrailAddByUserSession(RTS_HANDLE hUser, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId,
                                      RTS_UI32 iInfoId, const char* pszFormat, ...)
    __attribute__((format(printf, 6, 7)));
RTS_RESULT AuditTrailAddByUserSessionV(RTS_HANDLE hUser, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId,
                                       RTS_UI32 iInfoId, const char* pszFormat, va_list argList)
    __attribute__((format(printf, 6, 0)));
// The actor by name: null is the system, "" writes the message alone. The
// name is inserted as text, never read as a format.
RTS_RESULT AuditTrailAddByUser(const char* pszUser, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId, RTS_UI32 iInfoId,
                               const char* pszFormat, ...) __attribute__((format(printf, 6, 7)));
RTS_RESULT AuditTrailAddByUserV(const char* pszUser, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId,
                                RTS_UI32 iInfoId, const char* pszFormat, va_list argList)
    __attribute__((format(printf, 6, 0)));

RTS_RESULT CmpAuditTrailEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
