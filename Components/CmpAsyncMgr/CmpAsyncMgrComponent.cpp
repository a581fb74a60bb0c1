// Component frame of CmpAsyncMgr: export table, hook and entry routine.
#include "CMPComponent.h"
#include "CmpAsyncMgr.h"
#include "CmpAsyncMgrInternal.h"

// CMP_EXPORT_END closes the table, so a new export goes above it.
static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(asyncadd, "asyncadd", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(asyncremove, "asyncremove", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(asyncremoveall, "asyncremoveall", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(asynckill, "asynckill", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(asyncgetjobreturnvalue, "asyncgetjobreturnvalue", 0, CM_EXPORT_VERSION),
    CMP_EXPORT_END,
};
RTS_EXTERN_C RTS_RESULT CmpAsyncMgrExportFunctions(void) {
  return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpAsyncMgr);
}

// The stage work is paired by number: what CH_INIT2 sets up CH_EXIT2 takes down, likewise CH_INIT3
// and CH_EXIT3. A hook id without a case leaves the result at ERR_OK but still reaches the hook
// jobs, which is how a job can wait for CH_COMM_CYCLE. The stage's own result is returned whatever
// the hook jobs do.
RTS_EXTERN_C RTS_RESULT CmpAsyncMgrHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  RTS_RESULT result = ERR_OK;
  switch (ulHook) {
    case CH_INIT2:
      result = AsyncMgrInit2();
      break;
    case CH_INIT3:
      result = AsyncMgrInit3();
      break;
    case CH_EXIT_TASKS:
      result = AsyncMgrExitTasks();
      break;
    case CH_EXIT3:
      result = AsyncMgrExit3();
      break;
    case CH_EXIT2:
      result = AsyncMgrExit2();
      break;
    default:
      break;
  }
  // After the component's own work: the jobs waiting for this hook.
  AsyncMgrRunHookJobs(ulHook);
  return result;
}

RTS_EXTERN_C RTS_RESULT CmpAsyncMgrEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpAsyncMgr, CmpAsyncMgrHook, CmpAsyncMgrExportFunctions);
}
