// Component frame of CmpBinTagUtil: hook and entry routine; its IEC exports
// are CmpBinTagUtilIec's.
#include "CMPComponent.h"
#include "CmpBinTagUtil.h"
#include "CmpBinTagUtilInternal.h"

RTS_EXTERN_C RTS_RESULT CmpBinTagUtilHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      BTagWriterInitShared();
      return ERR_OK;
    case CH_EXIT:
      BTagWriterExitShared();
      return ERR_OK;
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpBinTagUtilEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpBinTagUtil, CmpBinTagUtilHook);
}
