// Component frame of CmpCryptMD5: entry routine; no exports, no hook work,
// no instances.
#include "CMPComponent.h"
#include "CmpCryptMD5.h"

RTS_EXTERN_C RTS_RESULT CmpCryptMD5Hook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }

RTS_EXTERN_C RTS_RESULT CmpCryptMD5Entry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpCryptMD5, CmpCryptMD5Hook);
}
