// Component frame of CmpRetain: hook and entry routine.
#include "CMPComponent.h"
#include "CmpRetainInternal.h"

// Ties the retain pool and event to the runtime's stages: CH_INIT creates the pool, CH_INIT2 the
// event, CH_EXIT2 removes both, and other hooks succeed untouched.
RTS_EXTERN_C RTS_RESULT CmpRetainHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return RetainInit();
    case CH_INIT2:
      return RetainInit2();
    case CH_EXIT2:
      return RetainExit2();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpRetainEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpRetain, CmpRetainHook);
}
