// Component frame of CmpUserMgr: hook and entry routine; no exports and no
// stage work of its own.
#include "CMPComponent.h"
#include "CmpUserMgr.h"

RTS_EXTERN_C RTS_RESULT CmpUserMgrHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }

RTS_EXTERN_C RTS_RESULT CmpUserMgrEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpUserMgr, CmpUserMgrHook);
}
