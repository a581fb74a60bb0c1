// Component frame of CmpAuditTrail: hook and entry routine; no exports.
#include "CMPComponent.h"
#include "CmpAuditTrail.h"
#include "CmpAuditTrailInternal.h"

// Clears the logger handle at CH_INIT, opens the logger at CH_INIT3 and closes it at CH_EXIT3;
// other hooks answer ERR_OK, and the entry routine registers this hook.
RTS_EXTERN_C RTS_RESULT CmpAuditTrailHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      AuditTrailInit();
      return ERR_OK;
    case CH_INIT3:
      return AuditTrailInit3();
    case CH_EXIT3:
      return AuditTrailExit3();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpAuditTrailEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpAuditTrail, CmpAuditTrailHook);
}
