// The audit trail's stage work, called by its hook in
// CmpAuditTrailComponent.cpp.
#pragma once

#include "CmpAuditTrail.h"

// CH_INIT: no logger yet.
void AuditTrailInit(void);
// CH_INIT3: opens or creates the audit logger with the file back end,
// protects its file from IEC code and online clients, writes "Startup".
RTS_RESULT AuditTrailInit3(void);
// CH_EXIT3: writes "Shutdown", dumps and deletes the logger.
RTS_RESULT AuditTrailExit3(void);
