// Exclusive sections of an application's tasks, which find or force a
// moment in which none of them is inside its cycle, and the single cycle,
// which runs every cyclic and freewheeling task of an application once and
// then stops it, and the brackets around a task's halt on a breakpoint.
//
// A section is held while its holder holds the application's lock; cycles
// and calls of the application's code from outside its tasks wait for the
// lock while a section is pending (g_iecTask.bExclusivePending counts the
// sections held or being entered, so that one section's end does not let
// cycles past another's). An enter with suspension that finds no gap holds
// the tasks it suspended inside their cycles (IECTASK_FLAG_EXCLUSIVE_SUSPENDED)
// and answers ERR_FAILED without the lock: its caller leaves the section
// after every enter, whatever it answered, and the leave resumes those tasks
// and leaves the lock only when the caller holds it.
#include "CMUtils.h"
#include "CmpIecTaskInternal.h"
#include "CmpSchedule.h"
#include "SysSem.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

constexpr RTS_UI32 kRetryStepMs = 2;
constexpr RTS_UI32 kCodeRangeStepMs = 1;

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// The task that stands on a breakpoint for the application: it is neither
// suspended nor resumed by a section.
bool IsBreakpointTask(APPLICATION* pApp, const IEC_TASK* pTask) {
  const RTS_I32 debugTask = std::atomic_ref<RTS_I32>(pApp->iDebugTask).load();
  return debugTask >= 0 && static_cast<RTS_I32>(pTask->ulTaskId & 0xFFFFu) == debugTask;
}

bool RunsSingleCycles(const IEC_TASK* pTask) {
  const RTS_I32 kind = pTask->pTaskDesc->iKind;
  return kind == IEC_TASK_KIND_CYCLIC || kind == IEC_TASK_KIND_FREEWHEELING;
}

void ReleasePending() { g_iecTask.bExclusivePending.fetch_sub(1); }

// The lock taken when no task of the application is inside its cycle.
bool TakeGap(APPLICATION* pApp) {
  SysSemEnter(pApp->hLock);
  if (IecTaskWaitForTaskGap(pApp, 0) == ERR_OK) return true;
  SysSemLeave(pApp->hLock);
  return false;
}

// Suspends every task of the application that runs its code (but the
// caller and the breakpoint task), its watchdog off for the cycle. A task
// that stands inside [ulCodeStart, ulCodeStart + ulCodeLength) is let go at
// once and the walk ends: false. A task in the runtime's code is not held,
// as it may hold a lock that others need.
bool SuspendTasks(APPLICATION* pApp, RTS_UI32 ulCodeStart, RTS_UI32 ulCodeLength) {
  SysSemScope lock(g_iecTask.hSem);
  bool complete = true;
  IecForEachValid(pApp, [&](IEC_TASK* t) {
    if (!complete || IecIsCaller(t) || IsBreakpointTask(pApp, t)) return ERR_OK;
    IecStore(t->bWatchdogOffInCycle, 1u);
    if (IecHasFlag(t, IECTASK_FLAG_EXCLUSIVE_SUSPENDED)) return ERR_OK;
    if (SchedTaskSuspend(t->hSchedTask, 1, 0) != ERR_OK) return ERR_OK;
    SYSCPU_CONTEXT context{};
    if (ulCodeLength != 0 && SchedGetTaskContext(t->hSchedTask, &context) == ERR_OK &&
        context.Pc - ulCodeStart < ulCodeLength) {
      SchedTaskResume(t->hSchedTask);
      complete = false;
      return ERR_OK;
    }
    IecSetFlag(t, IECTASK_FLAG_EXCLUSIVE_SUSPENDED, true);
    return ERR_OK;
  });
  return complete;
}

}  // namespace

extern "C" {

RTS_RESULT IecTaskEnterExclusiveSection(APPLICATION* pApp, RTS_UI32 ulTimeoutMs, RTS_UI32 bSuspend,
                                        RTS_UI32 ulCodeStart, RTS_UI32 ulCodeLength) {
  if (pApp == nullptr || !IsHandle(pApp->hLock)) return ERR_FAILED;
  const RTS_UI32 timeout =
      static_cast<RTS_I32>(ulTimeoutMs) == IECTASK_DEFAULT_TIMEOUT ? IecComputedWaitMs(pApp) : ulTimeoutMs;
  g_iecTask.bExclusivePending.fetch_add(1);
  RTS_UI32 start = SysTimeGetMs();
  for (;;) {
    if (TakeGap(pApp)) return ERR_OK;
    if (SysTimeGetMs() - start < timeout) {
      SysTaskWaitSleep(nullptr, kRetryStepMs);
      continue;
    }
    if (!bSuspend) break;
    if (IecTaskGetNumOfTasks(pApp, nullptr) == 0) {
      ReleasePending();
      return ERR_OK;  // nothing to be exclusive against
    }
    if (TakeGap(pApp)) return ERR_OK;
    if (SuspendTasks(pApp, ulCodeStart, ulCodeLength)) break;
    // A task stood in the code range: it runs on out of it, and the wait
    // begins again.
    SysTaskWaitSleep(nullptr, kCodeRangeStepMs);
    start = SysTimeGetMs();
  }
  ReleasePending();
  return ERR_FAILED;
}

RTS_RESULT IecTaskLeaveExclusiveSection(APPLICATION* pApp) {
  if (pApp == nullptr || !IsHandle(pApp->hLock)) return ERR_FAILED;
  // Only the holder leaves the lock (an enter that failed holds none).
  if (SysSemLeave(pApp->hLock) == ERR_OK) ReleasePending();
  SysSemScope lock(g_iecTask.hSem);
  IecForEachValid(pApp, [pApp](IEC_TASK* t) {
    if (IecHasFlag(t, IECTASK_FLAG_NO_TASK_GAP_WAIT)) IecStore(t->bWatchdogOffInCycle, 1u);
    if (!IecHasFlag(t, IECTASK_FLAG_EXCLUSIVE_SUSPENDED) || IsBreakpointTask(pApp, t) || IecIsCaller(t)) return ERR_OK;
    IecSetFlag(t, IECTASK_FLAG_EXCLUSIVE_SUSPENDED, false);
    SchedTaskResume(t->hSchedTask);
    return ERR_OK;
  });
  return ERR_OK;
}

RTS_RESULT IecTaskEnterExclusiveSectionAll(void) {
  g_iecTask.bAllLocked.fetch_add(1);
  for (APPLICATION* app = AppGetFirstApp(nullptr); app != nullptr; app = AppGetNextApp(app, nullptr))
    if (IsHandle(app->hLock)) SysSemEnter(app->hLock);
  return ERR_OK;
}

RTS_RESULT IecTaskLeaveExclusiveSectionAll(void) {
  for (APPLICATION* app = AppGetFirstApp(nullptr); app != nullptr; app = AppGetNextApp(app, nullptr))
    if (IsHandle(app->hLock)) SysSemLeave(app->hLock);
  g_iecTask.bAllLocked.fetch_sub(1);
  return ERR_OK;
}

RTS_RESULT IecTaskEnterBreakpointHalt(RTS_HANDLE hTask) {
  IEC_TASK* task = IecValidTask(hTask);
  if (task == nullptr || !IecIsCaller(task)) return ERR_PARAMETER;
  // Halted, it stands inside its cycle without running: task gaps and
  // exclusive sections pass it over.
  IecSetFlag(task, IECTASK_FLAG_NO_TASK_GAP_WAIT, true);
  SysCpuAtomicAdd(&task->pApp->iOutsideCalls, -1, nullptr);
  return ERR_OK;
}

RTS_RESULT IecTaskLeaveBreakpointHalt(RTS_HANDLE hTask) {
  IEC_TASK* task = IecValidTask(hTask);
  if (task == nullptr || !IecIsCaller(task)) return ERR_PARAMETER;
  // It runs on only once no exclusive section is held.
  APPLICATION* app = task->pApp;
  if ((g_iecTask.bExclusivePending.load() || g_iecTask.bAllLocked.load()) && IsHandle(app->hLock)) {
    SysSemEnter(app->hLock);
    SysSemLeave(app->hLock);
  }
  IecSetFlag(task, IECTASK_FLAG_NO_TASK_GAP_WAIT, false);
  SysCpuAtomicAdd(&app->iOutsideCalls, 1, nullptr);
  return ERR_OK;
}

RTS_RESULT IecTaskSingleCycle(APPLICATION* pApp) {
  if (pApp == nullptr) return ERR_PARAMETER;
  // No task may begin its single cycle before all are marked. A task inside
  // a cycle meanwhile is not suspended: the cycle it is in began as an
  // ordinary one and runs to its end as such.
  IecTaskEnterExclusiveSection(pApp, 0, 0, 0, 0);
  // A task in exception runs no cycle. Without any task to run one the
  // single cycle would never end: the application stays as it is.
  RTS_UI32 marked = 0;
  IecForEachValid(pApp, [&](IEC_TASK* t) {
    if (!RunsSingleCycles(t) || IecHasStatus(t->pTaskDesc, IEC_TASK_STATUS_EXCEPTION) ||
        IecHasFlag(t, IECTASK_FLAG_IN_EXCEPTION))
      return ERR_OK;
    IecSetStatus(t->pTaskDesc, IEC_TASK_STATUS_SINGLE_CYCLE, true);
    IecTaskDisableWatchdog2(t);
    ++marked;
    return ERR_OK;
  });
  if (marked > 0) {
    AppSetOperatingState(pApp, APP_OP_STATE_SINGLE_CYCLE);
    AppSetState(pApp, APP_STATE_SINGLE_CYCLE);
  }
  IecTaskLeaveExclusiveSection(pApp);
  return ERR_OK;
}

}  // extern "C"

// The end of a task's single cycle: the last task to end its own stops the
// application and ends the single cycle.
void IecCompleteSingleCycle(IEC_TASK* pTask) {
  APPLICATION* app = pTask->pApp;
  const RTS_UI32 wait = IecComputedWaitMs(app);
  IecTaskEnterExclusiveSection(app, wait, 0, 0, 0);
  const bool othersPending = IecFindValid([app](IEC_TASK* t) {
                               return t->pApp == app && IecHasStatus(t->pTaskDesc, IEC_TASK_STATUS_SINGLE_CYCLE);
                             }) != nullptr;
  IecTaskLeaveExclusiveSection(app);
  if (othersPending) return;
  AppStopApplication(app, APP_DEFAULT_TIMEOUT, APP_STOP_REASON_IEC_TASK);
  IecTaskEnterExclusiveSection(app, wait, 0, 0, 0);
  if (AppTestOperatingState(app, APP_OP_STATE_SINGLE_CYCLE, nullptr)) {
    IecForEachValid(app, [](IEC_TASK* t) {
      if (RunsSingleCycles(t)) IecTaskEnableWatchdog2(t);
      return ERR_OK;
    });
    AppClearOperatingState(app, APP_OP_STATE_SINGLE_CYCLE);
  }
  IecTaskLeaveExclusiveSection(app);
}
