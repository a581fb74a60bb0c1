// Component frame of CmpChannelClient: hook and entry routine.
#include "CMPComponent.h"
#include "CmpChannelClient.h"
#include "CmpChannelClientInternal.h"

// Answers the runtime's hooks by running the matching stage work of the channel client, and
// answers ERR_OK to hooks it has no work for; the entry routine below registers this function
// under the component's id.
RTS_EXTERN_C RTS_RESULT CmpChannelClientHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT2:
      return NetClientInit2();
    case CH_COMM_CYCLE:
      return NetClientCommCycle();
    case CH_EXIT3:
      return NetClientExit3();
    case CH_EXIT2:
      return NetClientExit2();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpChannelClientEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpChannelClient, CmpChannelClientHook);
}
