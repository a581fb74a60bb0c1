// Component frame of CmpObjectMgr: hook and entry routine (no exports).
#include "CMPComponent.h"
#include "CmpObjectMgr.h"
#include "CmpObjectMgrInternal.h"

RTS_EXTERN_C RTS_RESULT CmpObjectMgrHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return ObjectMgrInit();
    case CH_EXIT:
      return ObjectMgrExit();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpObjectMgrEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpObjectMgr, CmpObjectMgrHook);
}
