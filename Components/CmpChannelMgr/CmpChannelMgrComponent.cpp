// Component frame of CmpChannelMgr: export table (the router finds the
// channel layer's entry by name), hook and entry routine.
#include "CMPComponent.h"
#include "CmpChannelMgr.h"
#include "CmpChannelMgrInternal.h"

static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(L4BaseHandleRouterPacket, "L4BaseHandleRouterPacket", 0, CM_EXPORT_VERSION), CMP_EXPORT_END};

RTS_EXTERN_C RTS_RESULT CmpChannelMgrExportFunctions(void) {
  return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpChannelMgr);
}

RTS_EXTERN_C RTS_RESULT CmpChannelMgrHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT2:
      return ChannelMgrInit2();
    case CH_COMM_CYCLE:
      return ChannelMgrCommCycle();
    case CH_EXIT2:
      return ChannelMgrExit2();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpChannelMgrEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpChannelMgr, CmpChannelMgrHook, CmpChannelMgrExportFunctions);
}
