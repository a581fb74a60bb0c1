// Component frame of CmpDevice: export table, hook and entry routine.
#include "CMPComponent.h"
#include "CmpDevice.h"
#include "CmpDeviceInternal.h"

// Offered by name: the dispatcher, the user management, the audit trail and
// the shell find them so.
static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(DevCheckSession, "DevCheckSession", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(DevHasOtherSession, "DevHasOtherSession", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(DevGetOperationMode, "DevGetOperationMode", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(DevGetSessionUser, "DevGetSessionUser", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(DevGetSessionCredentialType, "DevGetSessionCredentialType", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(DevGetSessionClientFlags, "DevGetSessionClientFlags", 0, CM_EXPORT_VERSION),
    CMP_EXPORT_END};
// CMP_EXPORT_END closes the table, so a new export has to stand before it.
RTS_EXTERN_C RTS_RESULT CmpDeviceExportFunctions(void) { return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpDevice); }

// Start-up climbs from DevInit to DevInitComm and shutdown comes back from DevExitComm to
// DevExit2, so that each stage is undone before the ones it was built on. The result of a stage
// goes to the caller unchanged.
RTS_EXTERN_C RTS_RESULT CmpDeviceHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return DevInit();
    case CH_INIT2:
      return DevInit2();
    case CH_INIT3:
      return DevInit3();
    case CH_INIT_COMM:
      return DevInitComm();
    case CH_COMM_CYCLE:
      return DevCommCycle();
    case CH_EXIT_COMM:
      return DevExitComm();
    case CH_EXIT3:
      return DevExit3();
    case CH_EXIT2:
      return DevExit2();
    // Stages without work in this component count as success.
    default:
      return ERR_OK;
  }
}

// No start-up work is done here; that is left to the hook.
RTS_EXTERN_C RTS_RESULT CmpDeviceEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpDevice, CmpDeviceHook, CmpDeviceExportFunctions);
}
