// Audit trail: security-relevant actions with the acting user, kept in the
// logger ".Audit.log". The static component table does not list this
// component, so in this runtime it is not started: its logger stays invalid
// and every writer answers the log component's result for an invalid logger
// (ERR_PARAMETER) without storing anything.
#pragma once

#include <stdarg.h>

#include "CM.h"

#define CMPID_CmpAuditTrail 0xA1u
#define AUDITTRAIL_COMPONENT_NAME "CmpAuditTrail"
#define AUDITTRAIL_LOGGER_NAME ".Audit.log"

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
// The actor by name: null is the system, "" writes the message alone.
RTS_RESULT AuditTrailAddByUser(const char* pszUser, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId, RTS_UI32 iInfoId,
                               const char* pszFormat, ...) __attribute__((format(printf, 6, 7)));
RTS_RESULT AuditTrailAddByUserV(const char* pszUser, CMPID cmpId, RTS_UI32 iClassId, RTS_UI32 iErrorId,
                                RTS_UI32 iInfoId, const char* pszFormat, va_list argList)
    __attribute__((format(printf, 6, 0)));

RTS_RESULT CmpAuditTrailEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
