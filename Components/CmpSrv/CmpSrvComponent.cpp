// Component frame of CmpSrv: hook and entry routine; no exports.
#include "CMPComponent.h"
#include "CmpSrv.h"
#include "CmpSrvInternal.h"

RTS_EXTERN_C RTS_RESULT CmpSrvHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return SrvInit();
    case CH_INIT3:
      return SrvInit3();
    case CH_COMM_CYCLE:
      SrvSessionIdCycle();
      return ERR_OK;
    case CH_EXIT:
      return SrvExit();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpSrvEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpSrv, CmpSrvHook);
}
