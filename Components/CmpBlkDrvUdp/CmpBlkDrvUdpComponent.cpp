// Component frame of CmpBlkDrvUdp: hook and entry routine; no exports.
#include "CMPComponent.h"
#include "CmpBlkDrvUdp.h"
#include "CmpBlkDrvUdpInternal.h"

// Maps the component system's stage hooks onto the driver's stage functions and passes their
// results back unchanged; a hook without work here is answered with ERR_OK. The entry routine
// hands this hook and the component id to CMPInitRecord.
RTS_EXTERN_C RTS_RESULT CmpBlkDrvUdpHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return BlkDrvUdpInit();
    case CH_INIT2:
      return BlkDrvUdpInit2();
    case CH_INIT_COMM:
      return BlkDrvUdpInitComm();
    case CH_COMM_CYCLE:
      return BlkDrvUdpCommCycle();
    case CH_EXIT_COMM:
      return BlkDrvUdpExitComm();
    case CH_EXIT2:
      return BlkDrvUdpExit2();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpBlkDrvUdpEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpBlkDrvUdp, CmpBlkDrvUdpHook);
}
