// Component frame of CmpBinTagUtil: no exports; the hook is in the writer.
#include "CMPComponent.h"
#include "CmpBinTagUtil.h"

RTS_EXTERN_C RTS_RESULT CmpBinTagUtilEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpBinTagUtil, CmpBinTagUtilHook);
}
