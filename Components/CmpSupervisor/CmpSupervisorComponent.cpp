// Component frame of CmpSupervisor: export table, hook and entry routine.
#include "CMPComponent.h"
#include "CmpSupervisor.h"
#include "CmpSupervisorInternal.h"

// The registration is handed this array without its length, so CMP_EXPORT_END has to stay the last
// row. A new export needs its row above it.
static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(supervisoroperationregister, "supervisoroperationregister", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(supervisoroperationunregister, "supervisoroperationunregister", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(supervisoroperationenable, "supervisoroperationenable", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(supervisoroperationdisable, "supervisoroperationdisable", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(supervisoroperationalive, "supervisoroperationalive", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(supervisoroperationdead, "supervisoroperationdead", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(supervisoroperationsettimeout, "supervisoroperationsettimeout", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(supervisoroperationgetentry, "supervisoroperationgetentry", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(supervisoroperationgetfirst, "supervisoroperationgetfirst", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(supervisoroperationgetnext, "supervisoroperationgetnext", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(supervisoroperationgetstate, "supervisoroperationgetstate", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(supervisoroperationgetstate2, "supervisoroperationgetstate2", 0, CM_EXPORT_VERSION),
    CMP_EXPORT_END,
};
RTS_EXTERN_C RTS_RESULT CmpSupervisorExportFunctions(void) {
  return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpSupervisor);
}

// Passes each stage's result back unchanged, so a failing stage reaches the caller of the hook.
// The exit stages undo the init stages in reverse: the check task stops first, then the event
// goes, then the pool, because the check works on the operations in the pool and posts the event.
RTS_EXTERN_C RTS_RESULT CmpSupervisorHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return SupervisorInit();
    case CH_INIT2:
      return SupervisorInit2();
    case CH_INIT_TASKS:
      return SupervisorInitTasks();
    case CH_COMM_CYCLE:
      return SupervisorCommCycle();
    case CH_EXIT_TASKS:
      return SupervisorExitTasks();
    case CH_EXIT2:
      return SupervisorExit2();
    case CH_EXIT:
      return SupervisorExit();
    // Hooks without work for the supervisor answer ERR_OK, so that they do not look like a failed
    // stage.
    default:
      return ERR_OK;
  }
}

// Hands over the hook and the export function; no operation can be registered before the hook has
// seen CH_INIT.
RTS_EXTERN_C RTS_RESULT CmpSupervisorEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpSupervisor, CmpSupervisorHook, CmpSupervisorExportFunctions);
}
