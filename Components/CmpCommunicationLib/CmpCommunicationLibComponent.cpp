// Component frame of CmpCommunicationLib: an empty export table and a hook
// without work at any stage.
#include "CMPComponent.h"
#include "CmpCommunicationLib.h"

static const CMP_EXPORT_ENTRY s_exports[] = {CMP_EXPORT_END};
RTS_EXTERN_C RTS_RESULT CmpCommunicationLibExportFunctions(void) {
  return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpCommunicationLib);
}

RTS_EXTERN_C RTS_RESULT CmpCommunicationLibHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }

RTS_EXTERN_C RTS_RESULT CmpCommunicationLibEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpCommunicationLib, CmpCommunicationLibHook,
                       CmpCommunicationLibExportFunctions);
}
