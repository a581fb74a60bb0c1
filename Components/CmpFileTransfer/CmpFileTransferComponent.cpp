// Component frame of CmpFileTransfer: hook and entry routine; no exports.
#include "CMPComponent.h"
#include "CmpFileTransfer.h"
#include "CmpFileTransferInternal.h"

// Runs the component's stage work: each lifecycle hook with a case is forwarded to its routine and
// that routine's result goes back to the caller, while a hook without a case returns ERR_OK and so
// counts as success.
RTS_EXTERN_C RTS_RESULT CmpFileTransferHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT2:
      return FileTransferInit2();
    case CH_INIT3:
      return FileTransferInit3();
    case CH_EXIT3:
      return FileTransferExit3();
    case CH_EXIT2:
      return FileTransferExit2();
    case CH_EXIT:
      return FileTransferExit();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpFileTransferEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpFileTransfer, CmpFileTransferHook, nullptr);
}
