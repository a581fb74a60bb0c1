// Component frame of CmpNameServiceClient: exports, hook and entry routine.
#include "CMPComponent.h"
#include "CmpNameServiceClient.h"
#include "CmpNameServiceClientInternal.h"

// The router finds the receiver of name-service answers by its name
// (ROUTER_RECEIVER_NAME_ANSWER).
static const CMP_EXPORT_ENTRY s_exports[] = {CMP_EXPORT(NSClientHandleData, "NSClientHandleData", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT_END};

RTS_EXTERN_C RTS_RESULT CmpNameServiceClientExportFunctions(void) {
  return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpNameServiceClient);
}

// Passes the result of the stage function back unchanged, so a failing stage is reported to the
// runtime. A hook without a case here is answered with ERR_OK, as an error would look like a
// failed stage.
RTS_EXTERN_C RTS_RESULT CmpNameServiceClientHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT2:
      return NSClientInit2();
    case CH_COMM_CYCLE:
      return NSClientCommCycle();
    case CH_EXIT3:
      return NSClientExit3();
    case CH_EXIT2:
      return NSClientExit2();
    default:
      return ERR_OK;
  }
}

// No client state is set up here: the record just hands over the component's id, hook and export
// function, and the setup waits for CH_INIT2.
RTS_EXTERN_C RTS_RESULT CmpNameServiceClientEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpNameServiceClient, CmpNameServiceClientHook,
                       CmpNameServiceClientExportFunctions);
}
