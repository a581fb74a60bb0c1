// Component frame of CmpSecureChannel: hook and entry routine; no exports.
#include "CMPComponent.h"
#include "CmpSecureChannel.h"
#include "CmpSecureChannelInternal.h"

// Maps each runtime stage to the function that does its work: what the CH_INIT stages set up, the
// CH_EXIT stages take down in reverse order, while CH_COMM_CYCLE drives the certificate and
// context upkeep in between, and any other hook is answered ERR_OK.
RTS_EXTERN_C RTS_RESULT CmpSecureChannelHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return SecChanInit();
    case CH_INIT3:
      return SecChanInit3();
    case CH_INIT_TASKS:
      return SecChanInitTasks();
    case CH_INIT_COMM:
      return SecChanInitComm();
    case CH_COMM_CYCLE:
      return SecChanCommCycle();
    case CH_EXIT_COMM:
      return SecChanExitComm();
    case CH_EXIT_TASKS:
      return SecChanExitTasks();
    case CH_EXIT3:
      return SecChanExit3();
    case CH_EXIT:
      return SecChanExit();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpSecureChannelEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpSecureChannel, CmpSecureChannelHook);
}
