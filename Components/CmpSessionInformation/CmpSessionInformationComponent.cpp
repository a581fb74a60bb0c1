// Component frame of CmpSessionInformation: hook and entry routine; no
// exports.
#include "CMPComponent.h"
#include "CmpSessionInformation.h"
#include "CmpSessionInformationInternal.h"

// Runs the component's set-up at CH_INIT3 and its clean-up at CH_EXIT3, and answers other hooks
// with ERR_OK; the entry routine passes this hook on with the component's id.
RTS_EXTERN_C RTS_RESULT CmpSessionInformationHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT3:
      return SessInfoInit3();
    case CH_EXIT3:
      return SessInfoExit3();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpSessionInformationEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpSessionInformation, CmpSessionInformationHook);
}
