// Component frame of CmpSrv: export table, hook and entry routine.
#include "CMPComponent.h"
#include "CmpSrv.h"
#include "CmpSrvInternal.h"

// Offered by name to neighbours that run without the dispatcher as well.
static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(ServerGetMaxChannels, "ServerGetMaxChannels", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(ServerGetChannelInfo, "ServerGetChannelInfo", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(ServerGetChannelStatus, "ServerGetChannelStatus", 0, CM_EXPORT_VERSION), CMP_EXPORT_END};
RTS_EXTERN_C RTS_RESULT CmpSrvExportFunctions(void) { return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpSrv); }

RTS_EXTERN_C RTS_RESULT CmpSrvHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return SrvInit();
    case CH_INIT3:
      return SrvInit3();
    case CH_COMM_CYCLE:
      return SrvCommCycle();
    case CH_EXIT_TASKS:
      return SrvExitTasks();
    case CH_EXIT2:
      return SrvExit2();
    case CH_EXIT:
      return SrvExit();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpSrvEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpSrv, CmpSrvHook, CmpSrvExportFunctions);
}
