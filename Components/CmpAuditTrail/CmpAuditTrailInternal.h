// The audit trail's stage work, called by its hook in
// CmpAuditTrailComponent.cpp.
#pragma once

#include "CmpAuditTrail.h"

// CH_INIT: no logger yet.
void AuditTrailInit(void);
