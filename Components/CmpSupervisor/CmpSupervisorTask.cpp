// The check task of the supervisor: "SupervisorCyclicCheck" runs the check
// every SUPERVISOR_CHECK_INTERVAL_MS until told to stop.
#include <atomic>

#include "CmpLog.h"
#include "CmpSupervisorInternal.h"
#include "SysTask.h"

namespace {

constexpr char kTaskName[] = "SupervisorCyclicCheck";
constexpr RTS_UI32 kTaskPriority = TASKPRIO_NORMAL_BASE;
// Turns the check interval into the microseconds passed to SysTaskCreate: 100 ms * 1000 = 100000.
constexpr RTS_UI32 kUsPerMs = 1000u;

// Handle and running flag in one: while it is RTS_INVALID_HANDLE, the communication cycle does the
// check.
std::atomic<RTS_HANDLE> s_task{RTS_INVALID_HANDLE};

// Checks first and waits afterwards, so the first check comes without a delay. The exit flag is
// set from outside this task, hence the atomic read in each round.
void CheckTask(SYS_TASK_PARAM* pParam) {
  SysTaskEnter(pParam->hTask);
  while (!__atomic_load_n(&pParam->bExit, __ATOMIC_ACQUIRE)) {
    SupervisorCheck(nullptr, 0);
    SysTaskWaitInterval(pParam->hTask);
  }
  SysTaskLeave(pParam->hTask);
  SysTaskEnd(pParam->hTask, 0);
}

}  // namespace

bool SupervisorTaskRunning(void) { return s_task.load(std::memory_order_acquire) != RTS_INVALID_HANDLE; }

RTS_RESULT SupervisorInitTasks(void) {
  if (SupervisorTaskRunning()) return ERR_OK;
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE task = SysTaskCreate(kTaskName, CheckTask, nullptr, kTaskPriority, SUPERVISOR_CHECK_INTERVAL_MS * kUsPerMs,
                                  0, nullptr, &result);
  if (task == RTS_INVALID_HANDLE || result != ERR_OK) {
    // The communication cycle goes on running the check.
    LogAdd(STD_LOGGER, CMPID_CmpSupervisor, LOG_ERROR, result, 0, "Could not create task <task>%s</task>", kTaskName);
    return ERR_OK;
  }
  // Stored before the resume, so that the communication cycle already leaves the check to the task
  // when its first round starts.
  s_task.store(task, std::memory_order_release);
  SysTaskResume(task);
  return ERR_OK;
}

RTS_RESULT SupervisorExitTasks(void) {
  // The exchange takes the handle out in one step: a second call finds RTS_INVALID_HANDLE and does
  // nothing, and the cycle takes over the check even while the task is still ending.
  RTS_HANDLE task = s_task.exchange(RTS_INVALID_HANDLE, std::memory_order_acq_rel);
  if (task != RTS_INVALID_HANDLE) SysTaskExit(task, SUPERVISOR_TASK_EXIT_TIMEOUT_MS);
  return ERR_OK;
}
