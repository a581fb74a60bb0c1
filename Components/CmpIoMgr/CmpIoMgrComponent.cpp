// Component frame of CmpIoMgr: exports and entry routine.
#include "CMPComponent.h"
#include "CmpIoMgr.h"

// Registers the I/O manager's exports under the names compiled code links; the configuration
// application's query and release are not listed, so this table offers neither by name.
static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(iomgrupdateconfiguration2, "iomgrupdateconfiguration2", 0, IOMGR_EXPORT_VERSION),
    CMP_EXPORT(iomgrupdatemapping2, "iomgrupdatemapping2", 0, IOMGR_EXPORT_VERSION),
    CMP_EXPORT(iomgrreadinputs, "iomgrreadinputs", 0, IOMGR_EXPORT_VERSION),
    CMP_EXPORT(iomgrwriteoutputs, "iomgrwriteoutputs", 0, IOMGR_EXPORT_VERSION), CMP_EXPORT_END};

RTS_EXTERN_C RTS_RESULT CmpIoMgrExportFunctions(void) { return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpIoMgr); }

// No stage needs work here: the manager's state is static and there are no drivers to start or
// stop.
RTS_EXTERN_C RTS_RESULT CmpIoMgrHook(RTS_UI32 /*ulHook*/, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }

RTS_EXTERN_C RTS_RESULT CmpIoMgrEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpIoMgr, CmpIoMgrHook, CmpIoMgrExportFunctions);
}
