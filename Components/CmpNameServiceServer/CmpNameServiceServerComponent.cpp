// Component frame of CmpNameServiceServer: exports, hook and entry routine.
#include "CMPComponent.h"
#include "CmpNameServiceServer.h"
#include "CmpNameServiceServerInternal.h"

// The router finds the receiver of name-service requests by its name
// (ROUTER_RECEIVER_NAME_REQUEST).
static const CMP_EXPORT_ENTRY s_exports[] = {CMP_EXPORT(NSServerHandleData, "NSServerHandleData", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT_END};

RTS_EXTERN_C RTS_RESULT CmpNameServiceServerExportFunctions(void) {
  return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpNameServiceServer);
}

RTS_EXTERN_C RTS_RESULT CmpNameServiceServerHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT2:
      return NSServerInit2();
    case CH_EXIT2:
      return NSServerExit2();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpNameServiceServerEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpNameServiceServer, CmpNameServiceServerHook,
                       CmpNameServiceServerExportFunctions);
}
