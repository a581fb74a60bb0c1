// Component frame of CmpOpenSSL: hook and entry routine; no exports yet.
#include "CMPComponent.h"
#include "CmpOpenSSL.h"
#include "CmpOpenSSLInternal.h"

RTS_EXTERN_C RTS_RESULT CmpOpenSSLHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  if (ulHook == CH_INIT) CmpOpenSSLClearEntropyProvider();
  return ERR_OK;
}

RTS_EXTERN_C RTS_RESULT CmpOpenSSLEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpOpenSSL, CmpOpenSSLHook);
}
