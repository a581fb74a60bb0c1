// The scheduler's work for an application as a whole: its tasks'
// operating-system tasks made anew after a reset, those of halted tasks
// deleted, and the binding of "IEC-Tasks" held back while a download with
// code initialisation sets its tasks up.
#include "CmpApp.h"
#include "CmpScheduleInternal.h"
#include "SysCpuMultiCore.h"
#include "SysTask.h"

namespace {

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// A download that initialises the code: the application's tasks are made
// anew, so "IEC-Tasks" binds them once they all exist.
bool DownloadingWithCodeInit(APPLICATION* pApp) {
  return pApp != nullptr && AppTestOperatingState(pApp, APP_OP_STATE_DOWNLOAD, nullptr) != 0 &&
         AppTestOperatingState(pApp, APP_OP_STATE_CODE_INIT, nullptr) != 0;
}

}  // namespace

RTS_RESULT SchedDeferIecTaskBinding(APPLICATION* pApp, bool bBegin) {
  if (!DownloadingWithCodeInit(pApp)) return ERR_OK;
  const RTS_HANDLE group = SysMCFindTaskGroup(SYSMC_TASKGROUP_IEC, 1, nullptr);
  if (!IsHandle(group)) return ERR_OK;
  return bBegin ? SysMCBeginTaskGroupBinding(group) : SysMCEndTaskGroupBinding(group);
}

extern "C" {

RTS_RESULT SchedRestartTasks(struct APPLICATION_S* pApp, RTS_UI32 bKeep) {
  if (pApp == nullptr) return ERR_PARAMETER;
  RTS_RESULT result = ERR_OK;
  SchedWalk walk;
  for (SchedNode* n = SchedFirst(); n != nullptr; n = SchedNext(n)) {
    SCHED_TASK* record = &n->record;
    IEC_TASK* task = record->pTask;
    if (task == nullptr || task->pApp != pApp) continue;
    if (!IsHandle(SchedOSTaskOf(record)) && !bKeep) {
      const RTS_RESULT created = SchedCreateOSTask(record);
      if (created != ERR_OK) {
        result = created;
        continue;
      }
      SetStatus(task, IEC_TASK_STATUS_VALID, true);
    }
    if (task->pTaskDesc->iKind != IEC_TASK_KIND_EXTERNAL_EVENT) SetFlag(task, IECTASK_FLAG_SCHEDULING_DISABLED, false);
    SetStatus(task, IEC_TASK_STATUS_ACTIVATED, false);
  }
  return result;
}

RTS_RESULT SchedDeleteHaltedTasks(struct APPLICATION_S* pApp) {
  if (pApp == nullptr) return ERR_PARAMETER;
  RTS_RESULT result = ERR_OK;
  SchedWalk walk;
  for (SchedNode* n = SchedFirst(); n != nullptr; n = SchedNext(n)) {
    IEC_TASK* task = n->record.pTask;
    if (task == nullptr || task->pApp != pApp || !IsHandle(SchedOSTaskOf(&n->record))) continue;
    const bool halted = HasFlag(task, IECTASK_FLAG_IN_EXCEPTION) || HasStatus(task, IEC_TASK_STATUS_EXCEPTION) ||
                        HasStatus(task, IEC_TASK_STATUS_HALTED);
    if (halted && SchedDeleteOSTask(n, IECTASK_DEFAULT_TIMEOUT) != ERR_OK) result = ERR_FAILED;
  }
  return result;
}

}  // extern "C"
