// Stop of all tasks of one application and the outputs-initialising cycle
// that follows it: what the application manager calls when it stops or
// resets an application.
#include <algorithm>

#include "CMUtils.h"
#include "CmpIecTaskInternal.h"
#include "CmpLog.h"
#include "CmpSchedule.h"
#include "SysExcept.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

constexpr RTS_UI32 kSecondKind = IECTASK_STOP_AFTER_OUTPUTS;
constexpr RTS_UI32 kSingleWaitMaxMs = 10;
constexpr RTS_UI32 kBusySleepMs = 1;
constexpr RTS_UI32 kHaltedExtraMs = 200;
constexpr RTS_UI32 kInfoStop = 4;
constexpr RTS_UI32 kInfoInitOutputs = 3;

RTS_UI32 AppOpState(const APPLICATION* pApp) {
  return std::atomic_ref<RTS_UI32>(const_cast<RTS_UI32&>(pApp->ulOpState)).load();
}

// Tasks that a stop does not wait for: event tasks and external-event tasks
// without interval run only when something happens, the caller cannot wait
// for itself.
bool NotAwaited(const IEC_TASK* pTask) {
  const IEC_TASK_DESC* desc = pTask->pTaskDesc;
  return IecIsCaller(pTask) || desc->iKind == IEC_TASK_KIND_EVENT ||
         (desc->iKind == IEC_TASK_KIND_EXTERNAL_EVENT && desc->ulInterval == 0);
}

bool Halted(const IEC_TASK* pTask) { return IecHasFlag(pTask, IECTASK_FLAG_NO_TASK_GAP_WAIT); }
bool InException(const IEC_TASK* pTask) { return IecHasStatus(pTask->pTaskDesc, IEC_TASK_STATUS_EXCEPTION); }
bool InCycle(const IEC_TASK* pTask) { return IecHasStatus(pTask->pTaskDesc, IEC_TASK_STATUS_IN_CYCLE); }
bool ReportsStop(const IEC_TASK* pTask) {
  return IecHasStatus(pTask->pTaskDesc, IEC_TASK_STATUS_END_REQUESTED | IEC_TASK_STATUS_OUTPUTS_ONLY);
}

void GiveUp(IEC_TASK* pTask, const char* pszFormat) {
  IecSetFlag(pTask, IECTASK_FLAG_STOP_REQUESTED, false);
  SchedRaiseException(pTask->hSchedTask, RTSEXCPT_WATCHDOG);
  LogAdd(STD_LOGGER, CMPID_CmpIecTask, LOG_EXCEPTION, ERR_FAILED, kInfoStop, pszFormat, IecTaskName(pTask));
}

// One pass of the wait: true when every awaited task stopped. A task in
// exception, and with the second kind every task that did not stop, is
// given up at once.
bool WaitPass(APPLICATION* pApp, bool bSecondKind, RTS_UI32 ulTimeoutMs, RTS_UI32 ulSingleWaitMs, RTS_RESULT& result) {
  const RTS_UI32 start = SysTimeGetMs();
  for (;;) {
    bool remaining = false;
    IecForEachValid(pApp, [&](IEC_TASK* t) {
      if (NotAwaited(t)) return ERR_OK;
      // Tasks in exception (whose exception reaction holds them) or halted
      // on a breakpoint do not run on, but one halted to be held after its
      // I/O update is awaited by the first kind.
      if (InException(t) || (Halted(t) && !(!bSecondKind && IecHasFlag(t, IECTASK_FLAG_SUSPEND_AFTER_IO))))
        return ERR_OK;
      const RTS_UI32 elapsed = SysTimeGetMs() - start;
      RTS_UI32 wait = elapsed < ulTimeoutMs ? std::min(ulTimeoutMs - elapsed, ulSingleWaitMs) : kSingleWaitMaxMs;
      wait = std::min(wait, kSingleWaitMaxMs);
      const RTS_UI32 waitStart = SysTimeGetMs();
      while (!ReportsStop(t) && SysTimeGetMs() - waitStart < wait) SysTaskWaitSleep(nullptr, kBusySleepMs);
      if (ReportsStop(t)) return ERR_OK;
      if (!InException(t) && !InCycle(t)) return ERR_OK;
      if (InException(t) || bSecondKind) {
        GiveUp(t,
               "*DETAILS* [task=%s] does not react within timeout switching to stop! Application reset is "
               "necessary!");
        result = ERR_TIMEOUT;
        return ERR_OK;
      }
      remaining = true;
      return ERR_OK;
    });
    if (!remaining) return true;
    if (SysTimeGetMs() - start >= ulTimeoutMs) return false;
    SysTaskWaitSleep(nullptr, kBusySleepMs);
  }
}

}  // namespace

bool IecIsCaller(const IEC_TASK* pTask) {
  RTS_RESULT result = ERR_FAILED;
  const RTS_HANDLE current = IecTaskGetCurrent(&result);
  return result == ERR_OK && current == static_cast<RTS_HANDLE>(const_cast<IEC_TASK*>(pTask));
}

RTS_UI32 IecComputedWaitMs(APPLICATION* pApp) {
  RTS_UI32 wait = 0;
  RTS_UI32 halted = 0;
  IecForEachValid(pApp, [&](IEC_TASK* t) {
    const IEC_TASK_DESC* desc = t->pTaskDesc;
    const RTS_UI32 longest = std::max(IecLoad(desc->ulInterval), IecLoad(desc->ulMaxCycleTime));
    wait = std::max(wait, 2 * longest / 1000);
    if (Halted(t)) ++halted;
    return ERR_OK;
  });
  return wait + kHaltedExtraMs * halted;
}

extern "C" {

RTS_RESULT IecTaskStopWait(APPLICATION* pApp, RTS_I32 iTimeoutMs, RTS_UI32 ulFlags) {
  if (pApp == nullptr) return ERR_PARAMETER;
  const IecTaskSettings& settings = g_iecTask.settings;
  const bool second = (ulFlags & kSecondKind) != 0;
  RTS_I32 timeout = iTimeoutMs;
  if (timeout == IECTASK_DEFAULT_TIMEOUT)
    timeout = second ? settings.iWaitForStopTimeoutMs2 : settings.iWaitForStopTimeoutMs;
  const RTS_UI32 singleWait = static_cast<RTS_UI32>(timeout);
  if (!second) timeout = static_cast<RTS_I32>(std::min(static_cast<RTS_UI32>(timeout), IecComputedWaitMs(pApp)));
  if (!second)
    IecForEachValid(pApp, [](IEC_TASK* t) {
      IecSetStatus(t->pTaskDesc, IEC_TASK_STATUS_WATCHDOG_ENABLED, false);
      IecSetFlag(t, IECTASK_FLAG_STOP_REQUESTED, true);
      return ERR_OK;
    });

  RTS_RESULT result = ERR_OK;
  if (!WaitPass(pApp, second, static_cast<RTS_UI32>(timeout), singleWait, result)) {
    // The last pass, with the configured time.
    const RTS_I32 last = second ? settings.iWaitForStopTimeoutMs2 : settings.iWaitForStopTimeoutMs;
    SysTaskWaitSleep(nullptr, static_cast<RTS_UI32>(last / 10));
    if (!WaitPass(pApp, second, static_cast<RTS_UI32>(last), static_cast<RTS_UI32>(last), result) && !second) {
      IecForEachValid(pApp, [&](IEC_TASK* t) {
        if (InException(t) || Halted(t) || NotAwaited(t) || ReportsStop(t) || !InCycle(t)) return ERR_OK;
        GiveUp(t,
               "*DETAILS* Task=[<task>%s</task>] does not react within timeout switching to stop! An "
               "application reset is necessary!");
        result = ERR_TIMEOUT;
        return ERR_OK;
      });
    }
  }
  return result;
}

RTS_RESULT IecTaskInitOutputs(APPLICATION* pApp) {
  if (pApp == nullptr) return ERR_PARAMETER;
  if (g_iecTask.hSem == RTS_INVALID_HANDLE) return ERR_NOT_INITIALISED;
  if (g_iecTask.settings.bSimpleCycle) return ERR_OK;
  return IecForEachValid(pApp, [pApp](IEC_TASK* t) {
    IEC_TASK_DESC* desc = t->pTaskDesc;
    // A task that is still inside its cycle (one the stop gave up) is not
    // run a second time beside itself: its outputs stay as they are and the
    // outputs are reported as not initialised. The code of a task in
    // exception is not called again before the application is reset or
    // loaded anew; its outputs stay as its exception left them.
    if (InException(t)) return static_cast<RTS_RESULT>(ERR_OK);
    if (InCycle(t)) return static_cast<RTS_RESULT>(ERR_TIMEOUT);
    if (IecHasStatus(desc, IEC_TASK_STATUS_OUTPUTS_ONLY) && !IecHasFlag(t, IECTASK_FLAG_WATCHDOG_WAS_OFF) &&
        !(AppOpState(pApp) & APP_OP_STATE_OUTPUTS_INIT))
      return static_cast<RTS_RESULT>(ERR_OK);
    IecTaskDisableWatchdog2(t);
    const bool setOutputsInit = !(AppOpState(pApp) & APP_OP_STATE_OUTPUTS_INIT);
    if (setOutputsInit) AppSetOperatingState(pApp, APP_OP_STATE_OUTPUTS_INIT);
    IecTaskCycle(t, 1);
    const bool fault = InException(t);
    if (fault) {
      char name[32] = {};
      SysExceptConvertToString(pApp->ulExceptionCode, name, sizeof name);
      LogAdd(STD_LOGGER, CMPID_CmpIecTask, LOG_EXCEPTION, ERR_FAILED, kInfoInitOutputs,
             "*EXCEPTION* InitOutputs: App=[<app>%s</app>], Exception=[<excpt>%s</excpt>]", pApp->szName, name);
    }
    if (setOutputsInit) AppClearOperatingState(pApp, APP_OP_STATE_OUTPUTS_INIT);
    IecTaskEnableWatchdog2(t);
    IecSetFlag(t, IECTASK_FLAG_WATCHDOG_WAS_OFF, false);
    return static_cast<RTS_RESULT>(fault ? ERR_EXCEPTION : ERR_OK);
  });
}

}  // extern "C"

namespace {

constexpr RTS_UI32 kInfoResetDenied = 0;

// The tasks scheduled again with their watchdogs, as before the reset.
RTS_RESULT ScheduleAgain(APPLICATION* pApp) {
  IecForEachValid(pApp, [](IEC_TASK* t) {
    IecSetFlag(t, IECTASK_FLAG_IN_CYCLE_AT_RESET, false);
    IecTaskEnableWatchdog2(t);
    return ERR_OK;
  });
  return IecTaskEnableSchedulingAll(pApp);
}

// A task in exception stays held where its exception left it (at its cycle
// end, or inside its cycle when its code never came back), and the
// scheduler passes it over: after the reset it is created anew from its
// description, with its slot POUs, so that it cycles again like any other.
// A task whose operating-system task does not end stays as it is; the first
// error is answered.
RTS_RESULT ReloadTasksInException(APPLICATION* pApp) {
  return IecForEachChanging(
      pApp, [](IEC_TASK* t) { return InException(t) || IecHasFlag(t, IECTASK_FLAG_IN_EXCEPTION); },
      [](IEC_TASK* t) {
        RTS_RESULT result = ERR_OK;
        const RTS_HANDLE fresh = IecTaskReload(t, IECTASK_DEFAULT_TIMEOUT, &result);
        return result != ERR_OK ? result : (fresh != RTS_INVALID_HANDLE ? ERR_OK : ERR_FAILED);
      });
}

}  // namespace

extern "C" {

RTS_RESULT IecTaskPrepareReset(APPLICATION* pApp, RTS_UI32 /*ulReserved*/) {
  if (pApp == nullptr) return ERR_PARAMETER;
  if (AppOpState(pApp) & APP_OP_STATE_TASK_CREATION_FAILED) {
    LogAdd(STD_LOGGER, CMPID_CmpIecTask, LOG_ERROR | LOG_USER_NOTIFY, ERR_OPERATION_DENIED, kInfoResetDenied,
           "Reset is permanently denied by the application <app>%s</app>!", pApp->szName);
    return ERR_OPERATION_DENIED;
  }
  IecForEachValid(pApp, [](IEC_TASK* t) {
    IecTaskDisableWatchdog2(t);
    if (InCycle(t)) IecSetFlag(t, IECTASK_FLAG_IN_CYCLE_AT_RESET, true);
    return ERR_OK;
  });
  RTS_RESULT result = ERR_FAILED;
  const RTS_HANDLE current = IecTaskGetCurrent(&result);
  IecTaskDisableSchedulingAll(pApp, result == ERR_OK ? current : nullptr, IECTASK_DEFAULT_TIMEOUT);
  // The reset re-initialises the variables the tasks work on: none of them
  // may be inside its cycle meanwhile.
  if (IecTaskWaitForTaskGap(pApp, static_cast<RTS_UI32>(g_iecTask.settings.iWaitForStopTimeoutMs)) != ERR_OK) {
    // No reset: the tasks go on as they were, those in exception held.
    ScheduleAgain(pApp);
    return ERR_FAILED;
  }
  return ERR_OK;
}

RTS_RESULT IecTaskAfterReset(APPLICATION* pApp, RTS_UI32 /*bKeepTasks*/) {
  if (pApp == nullptr) return ERR_PARAMETER;
  const RTS_RESULT reloaded = ReloadTasksInException(pApp);
  const RTS_RESULT scheduled = ScheduleAgain(pApp);
  return reloaded != ERR_OK ? reloaded : scheduled;
}

}  // extern "C"
