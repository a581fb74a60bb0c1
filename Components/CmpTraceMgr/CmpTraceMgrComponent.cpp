// Component frame of CmpTraceMgr: hook and entry routine.
#include "CMPComponent.h"
#include "CmpTraceMgrInternal.h"

// Connects the trace manager to the component system: the entry routine passes on this hook, which
// runs the init and exit work and answers ERR_OK to other hooks.
RTS_EXTERN_C RTS_RESULT CmpTraceMgrHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT2:
      return TraceMgrInit2();
    case CH_EXIT2:
      return TraceMgrExit2();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpTraceMgrEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpTraceMgr, CmpTraceMgrHook);
}
