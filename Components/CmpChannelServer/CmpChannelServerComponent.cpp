// Component frame of CmpChannelServer: hook and entry routine; no exports.
#include "CMPComponent.h"
#include "CmpChannelServer.h"
#include "CmpChannelServerInternal.h"

RTS_EXTERN_C RTS_RESULT CmpChannelServerHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT2:
      return NetServerInit2();
    case CH_EXIT_COMM:
      return NetServerExitComm();
    case CH_EXIT2:
      return NetServerExit2();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpChannelServerEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpChannelServer, CmpChannelServerHook);
}
