// Component frame of CmpBlkDrvTcp: hook and entry routine; no exports.
#include "CMPComponent.h"
#include "CmpBlkDrvTcp.h"
#include "CmpBlkDrvTcpInternal.h"

// Teardown mirrors set-up: INIT3 opens what the task of INIT_COMM works on, so EXIT_COMM has to
// end that task before EXIT3 frees it. A stage not listed succeeds without any work.
RTS_EXTERN_C RTS_RESULT CmpBlkDrvTcpHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return BlkDrvTcpInit();
    case CH_INIT3:
      return BlkDrvTcpInit3();
    case CH_INIT_COMM:
      return BlkDrvTcpInitComm();
    case CH_EXIT_COMM:
      return BlkDrvTcpExitComm();
    case CH_EXIT3:
      return BlkDrvTcpExit3();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpBlkDrvTcpEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpBlkDrvTcp, CmpBlkDrvTcpHook);
}
