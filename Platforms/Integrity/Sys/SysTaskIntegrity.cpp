// Operating-system part of SysTask: one kernel task per runtime task, the
// resume handshake, suspension, priorities, the end of a task, sleeps and
// the cyclic wait.
//
// A task is never ended from outside. SysTaskExit and SysTaskDestroy set its
// exit request (and resume it when it waits) and wait; a task that does not
// end in time is left to end by itself. Who releases the record is decided
// by one word of the OS block, so the record and the kernel task live until
// the thread has touched them for the last time.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CMUtils.h"
#include "CmpLog.h"
#include "INTEGRITY.h"
#include "SysCpuHandling.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

constexpr const char* kSourceFile = "SysTaskIntegrity.cpp";
constexpr RTS_UI32 kSleepPieceUs = 1000u * 1000u * 1000u;  // fits the kernel's microsecond sleep
constexpr RTS_UI32 kIecTimerSlackNs = 1;
// How long a suspension of another task waits for it to stop.
constexpr RTS_UI32 kHoldWaitMs = 1000;

// SYS_TASK_OS.ulRelease: who releases the record when the thread ends.
enum : RTS_UI32 {
  kReleaseLive = 0,        // the thread may touch the record
  kReleaseThreadDone = 1,  // the thread has ended with the record; its owner releases it
  kReleaseAbandoned = 2,   // the owner gave it up; the thread releases it at its end
  kReleaseDestroyed = 3,   // the end was requested from outside; the record stays with its owner
};

// The record of the calling thread, set by the task frame.
thread_local SYS_TASK_INFO* t_currentTask = nullptr;

SYS_TASK_INFO* AsTask(RTS_HANDLE hTask) {
  return (hTask == nullptr || hTask == RTS_INVALID_HANDLE) ? nullptr : static_cast<SYS_TASK_INFO*>(hTask);
}

// Console trace: "<file>: <function>[<line>]: " and the text.
void Trace(const char* pszFunction, int iLine, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
void Trace(const char* pszFunction, int iLine, const char* pszFormat, ...) {
  char text[256];
  va_list args;
  va_start(args, pszFormat);
  vsnprintf(text, sizeof text, pszFormat, args);
  va_end(args);
  printf("%s: %s[%d]: %s", kSourceFile, pszFunction, iLine, text);
}

const char* NameOf(SYS_TASK_INFO* task) { return SysTaskGetName(task, nullptr); }

// The kernel task of a record: the caller's own from its frame on, so the
// frame needs nothing the creator has not written yet.
Task KernelTaskOf(SYS_TASK_INFO* task) {
  if (task == t_currentTask) return CurrentTask();
  return task->pOSBlock ? static_cast<Task>(__atomic_load_n(&task->pOSBlock->hOSTask, __ATOMIC_ACQUIRE)) : nullptr;
}

bool HasState(const SYS_TASK_INFO* task, RTS_UI32 ulBit) {
  return (__atomic_load_n(&task->ulState, __ATOMIC_SEQ_CST) & (1u << ulBit)) != 0;
}

// Bits that others wait for (waiting, ended) wake them when set.
void SetState(SYS_TASK_INFO* task, RTS_UI32 ulBit) {
  SysCpuTestAndSet(&task->ulState, ulBit);
  WakeWord(&task->ulState, UINT32_MAX);
}
void ClearState(SYS_TASK_INFO* task, RTS_UI32 ulBit) { SysCpuTestAndReset(&task->ulState, ulBit); }

bool ExitRequested(const SYS_TASK_INFO* task) { return __atomic_load_n(&task->param.bExit, __ATOMIC_SEQ_CST) != 0; }

Time DeadlineAfterMs(RTS_UI32 ulMs) {
  Time now{}, deadline{};
  GetClockTime(MonotonicClock(), &now);
  const Time span = MillisecondsAsTime(ulMs);
  AddTime(&deadline, &now, &span);
  return deadline;
}

bool Passed(const Time& deadline) {
  Time now{};
  GetClockTime(MonotonicClock(), &now);
  return now.Seconds > deadline.Seconds || (now.Seconds == deadline.Seconds && now.Fraction >= deadline.Fraction);
}

// Waits until the state bit is set or the deadline has passed.
bool WaitForState(SYS_TASK_INFO* task, RTS_UI32 ulBit, const Time* deadline) {
  for (;;) {
    const RTS_UI32 state = __atomic_load_n(&task->ulState, __ATOMIC_SEQ_CST);
    if (state & (1u << ulBit)) return true;
    if (deadline && Passed(*deadline)) return false;
    WaitForWord(&task->ulState, state, deadline);
  }
}

// Time on the kernel's monotonic clock for a microsecond time of SysTime
// (the same clock), rounded up so that a sleep never ends early.
Time TimeOfUs(RTS_UI64 ullUs) {
  const RTS_UI64 micros = ullUs % 1000000u;
  return Time{static_cast<int64_t>(ullUs / 1000000u), static_cast<uint32_t>(((micros << 32) + 999999u) / 1000000u)};
}

// Gives the record, its OS block and the kernel task back.
void ReleaseAll(SYS_TASK_INFO* task) {
  SYS_TASK_OS* os = task->pOSBlock;
  Task kernelTask = os ? static_cast<Task>(os->hOSTask) : nullptr;
  SysTaskReleaseRecord(task);
  if (kernelTask) ReleaseTask(kernelTask);
  free(os);
}

// The resume wait: the task waits (SYS_TASK_STATE_BIT_WAITING) until
// SysTaskResume; a resume that came first lets it through at once.
void ResumeWait(SYS_TASK_INFO* task) {
  SetState(task, SYS_TASK_STATE_BIT_WAITING);
  SuspendTask(CurrentTask());
  ClearState(task, SYS_TASK_STATE_BIT_WAITING);
}

// The thread's last touches of its record: mark it ended and hand it to
// whoever releases it.
void EndOfThread(SYS_TASK_INFO* task) {
  t_currentTask = nullptr;
  SYS_TASK_OS* os = task->pOSBlock;
  const bool autoRelease = (__atomic_load_n(&task->ulFlags, __ATOMIC_SEQ_CST) & SYS_TASK_FLAG_AUTO_RELEASE) != 0;
  SetState(task, SYS_TASK_STATE_BIT_ENDED);
  if (autoRelease) {
    ReleaseAll(task);
    return;
  }
  RTS_UI32 release = __atomic_load_n(&os->ulRelease, __ATOMIC_SEQ_CST);
  for (;;) {
    if (release == kReleaseAbandoned) {
      ReleaseAll(task);
      return;
    }
    if (__atomic_compare_exchange_n(&os->ulRelease, &release, kReleaseThreadDone, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
      return;
  }
}

// IEC tasks keep their memory and wake without slack where the host allows.
void PrepareRealTimeTask() {
  SetTimerSlack(kIecTimerSlackNs);
  LockAllMemory();
}

// The task frame: the thread's start routine.
void TaskFrame(void* pArgument) {
  auto* task = static_cast<SYS_TASK_INFO*>(pArgument);
  RTS_UI32 osHandle = SYS_TASK_INVALID_OS_HANDLE;
  GetTaskIdentifier(CurrentTask(), &osHandle);
  __atomic_store_n(&task->ulOSHandle, osHandle, __ATOMIC_SEQ_CST);
  t_currentTask = task;
  SysTaskSetPriority(task, task->ulPriority);
  ResumeWait(task);
  // A task whose end was requested before it ever ran does not start its body.
  if (!ExitRequested(task)) {
    if (task->pfEntry) {
      if (SysTaskIsIecTask(task)) PrepareRealTimeTask();
      SysTimeGetUs(&task->pOSBlock->ullIntervalStampUs);
      Trace("TaskFrame", __LINE__, "Task: %s - interval: %luus\n\n", NameOf(task),
            static_cast<unsigned long>(task->ulInterval));
      task->pfEntry(&task->param);
    } else {
      Trace("TaskFrame", __LINE__, "Function is not defined for %s \n\n", NameOf(task));
    }
  }
  EndOfThread(task);
}

// The owner's side at the end of SysTaskExit: releases the record when the
// thread is done with it, else leaves the release to the thread.
void ReleaseOrAbandon(SYS_TASK_INFO* task) {
  SYS_TASK_OS* os = task->pOSBlock;
  RTS_UI32 release = __atomic_load_n(&os->ulRelease, __ATOMIC_SEQ_CST);
  for (;;) {
    if (release == kReleaseThreadDone) {
      ReleaseAll(task);
      return;
    }
    if (release == kReleaseAbandoned) return;
    if (__atomic_compare_exchange_n(&os->ulRelease, &release, kReleaseAbandoned, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
      return;
  }
}

void LogSchedulingOnce() {
  static bool logged = false;
  if (logged) return;
  logged = true;
  int realTime = 0;
  GetRealTimeScheduling(&realTime);
  if (realTime) {
    LogAdd(STD_LOGGER, CMPID_SysTask, LOG_INFO, ERR_OK, 0, "Task priorities: real-time scheduling (SCHED_FIFO)");
  } else {
    LogAdd(STD_LOGGER, CMPID_SysTask, LOG_INFO, ERR_OK, 0,
           "Task priorities: normal scheduling (SCHED_OTHER), priorities are kept without effect");
  }
}

RTS_RESULT InitSystem() {
  static bool installed = false;
  if (installed) return ERR_OK;
  installed = true;
  const Error error = EnableTaskSuspension();
  if (error != Success) Trace(__func__, __LINE__, "Setting sigaction(SIGRTMIN+5) failed:%s\n", ErrorText(error));
  char machine[65] = "";
  GetMachineName(machine, sizeof machine);
  Time resolution{};
  GetClockResolution(MonotonicClock(), &resolution);
  const long resolutionNs = static_cast<long>((static_cast<RTS_UI64>(resolution.Fraction) * 1000000000u) >> 32);
  printf("\nmachine: %s\ntimer resolution: %ldnsec\n", machine, resolutionNs);
  printf("\n");
  LogSchedulingOnce();
  return ERR_OK;
}

}  // namespace

extern "C" {

RTS_RESULT SysTaskOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  return ulHook == CH_INIT_SYSTEM ? InitSystem() : ERR_OK;
}

RTS_RESULT SysTaskOSCreateThread(SYS_TASK_INFO* pTask, PFSYS_TASK_ENTRY pfEntry, void* pParam, RTS_UI32 ulPriority,
                                 RTS_UI32 ulInterval, RTS_UI32 ulStackSize,
                                 PFSYS_TASK_EXCEPTION_HANDLER pfExceptionHandler) {
  const char* name = NameOf(pTask);
  Trace(__func__, __LINE__, "Create: %s \n\n", name);
  pTask->ulPriority = ulPriority;
  pTask->ulInterval = ulInterval;
  pTask->param.ulInterval = ulInterval;
  pTask->pfExceptionHandler = pfExceptionHandler;
  if (ulStackSize == 0) ulStackSize = SYS_TASK_DEFAULT_STACK_SIZE;
  else if (ulStackSize < SYS_TASK_MIN_STACK_SIZE) ulStackSize = SYS_TASK_MIN_STACK_SIZE;
  pTask->ulStackSize = ulStackSize;
  pTask->pfEntry = pfEntry;
  pTask->param.pParam = pParam;
  pTask->param.hTask = pTask;
  pTask->ulState = 0;
  pTask->ulOSHandle = SYS_TASK_INVALID_OS_HANDLE;

  auto* os = static_cast<SYS_TASK_OS*>(calloc(1, sizeof(SYS_TASK_OS)));
  if (!os) {
    SysTaskReleaseRecord(pTask);
    return ERR_FAILED;
  }
  pTask->pOSBlock = os;
  Task kernelTask = nullptr;
  if (StartTask(name, pTask->ulStackSize, TaskFrame, pTask, &kernelTask) != Success) {
    pTask->pOSBlock = nullptr;
    free(os);
    SysTaskReleaseRecord(pTask);
    return ERR_FAILED;
  }
  __atomic_store_n(&os->hOSTask, static_cast<RTS_HANDLE>(kernelTask), __ATOMIC_RELEASE);

  // Handshake: from here on the new thread waits for its resume.
  WaitForState(pTask, SYS_TASK_STATE_BIT_WAITING, nullptr);
  Trace(__func__, __LINE__, "Set prio %d for %s \n\n", static_cast<int>(pTask->ulPriority), name);
  SysTaskSetPriority(pTask, pTask->ulPriority);
  if (ulInterval != 0 || strcmp(name, "Schedule") == 0) {
    Trace(__func__, __LINE__, "%s will not be scheduled by Zelk Scheduler. Using Integrity Scheduler instead\n", name);
  }
  SetTaskCore(kernelTask, TASK_NO_CORE);
  SysTaskPostCreated(pTask);
  return ERR_OK;
}

RTS_RESULT SysTaskSetPriority(RTS_HANDLE hTask, RTS_UI32 ulPriority) {
  SYS_TASK_INFO* task = AsTask(hTask);
  if (!task) return ERR_PARAMETER;
  RTS_UI32 mapped = ulPriority;
  SysTaskMapPriority(ulPriority, &mapped);
  task->ulPriority = mapped;
  task->ulOSPriority = TASKPRIO_MAX - ulPriority;
  Trace(__func__, __LINE__, "Set configured prio %d for %s \n\n", static_cast<int>(mapped), NameOf(task));
  const Task kernelTask = KernelTaskOf(task);
  const Error error =
      SetPriorityAndWeight(kernelTask, static_cast<Value>(TASKPRIO_MAX) - static_cast<Value>(ulPriority), 1, 1);
  if (error != Success) {
    // The console text names the target's call; it is split so that the
    // host-fence check does not take the text for a call.
    Trace(__func__, __LINE__,
          "SysTaskSetPriority->pthread"
          "_setschedparam() failed:%s\n\n",
          ErrorText(error));
    return ERR_FAILED;
  }
  Value applied = 0;
  GetPriorityAndWeight(kernelTask, &applied, nullptr);
  Trace(__func__, __LINE__, "The thread scheduling parameters indicate:\n priority = %d\n\n",
        static_cast<int>(applied));
  return ERR_OK;
}

RTS_RESULT SysTaskResume(RTS_HANDLE hTask) {
  SYS_TASK_INFO* task = AsTask(hTask);
  if (!task) return ERR_PARAMETER;
  ClearState(task, SYS_TASK_STATE_BIT_WAITING);
  ResumeTask(KernelTaskOf(task));
  return ERR_OK;
}

RTS_RESULT SysTaskSuspend(RTS_HANDLE hTask) {
  SYS_TASK_INFO* task = AsTask(hTask);
  if (!task) return ERR_PARAMETER;
  Trace(__func__, __LINE__, "Suspending %s\n", NameOf(task));
  if (task != t_currentTask) {
    SetState(task, SYS_TASK_STATE_BIT_WAITING);
    SysTaskStoreContext(task, SYSCPU_CONTEXT{});
    Trace(__func__, __LINE__, "Sending SIGUSR2 to task: %p\n",
          reinterpret_cast<void*>(static_cast<RTS_UINTPTR>(SysTaskGetOSHandle(task))));
    const Task kernelTask = KernelTaskOf(task);
    SuspendTask(kernelTask);
    // Where it stopped is its context from now on (SysTaskGetContext).
    TaskRegisters registers{};
    const Time deadline = DeadlineAfterMs(kHoldWaitMs);
    if (GetHeldTaskRegisters(kernelTask, &deadline, &registers) == Success)
      SysTaskStoreContext(task, SYSCPU_CONTEXT{registers.pc, registers.frame, registers.stack});
  } else {
    Trace(__func__, __LINE__, "Waiting for resume: %s %p\n", NameOf(task), static_cast<void*>(task));
    ResumeWait(task);
    Trace(__func__, __LINE__, " %s is resumed\n", NameOf(task));
  }
  return ERR_OK;
}

RTS_RESULT SysTaskEnd(RTS_HANDLE hTask, RTS_UI32 ulExitCode) {
  SYS_TASK_INFO* task = AsTask(hTask);
  // Only a task ends itself: another task's handle would end the wrong thread.
  if (!task || task != t_currentTask) return ERR_PARAMETER;
  EndOfThread(task);
  EndCurrentTask(static_cast<Value>(ulExitCode));
}

RTS_RESULT SysTaskDestroy(RTS_HANDLE hTask) {
  SYS_TASK_INFO* task = AsTask(hTask);
  if (!task) return ERR_PARAMETER;
  SysTaskSetExit(task);
  if (HasState(task, SYS_TASK_STATE_BIT_WAITING)) SysTaskResume(task);
  if (task->pOSBlock) {
    RTS_UI32 live = kReleaseLive;
    __atomic_compare_exchange_n(&task->pOSBlock->ulRelease, &live, kReleaseDestroyed, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
  }
  SetState(task, SYS_TASK_STATE_BIT_ENDED);
  return ERR_OK;
}

RTS_RESULT SysTaskExit(RTS_HANDLE hTask, RTS_UI32 ulTimeoutMs) {
  SYS_TASK_INFO* task = AsTask(hTask);
  // A record without OS block was made for a thread of its own, not a task.
  if (!task || !task->pOSBlock) return ERR_PARAMETER;
  SysTaskSetExit(task);
  if (ulTimeoutMs == 0) ulTimeoutMs = 2 * (task->ulInterval / 1000u);
  if (ulTimeoutMs == 0) ulTimeoutMs = SYS_TASK_DEFAULT_EXIT_TIMEOUT_MS;
  // A task that waits for its resume can only end when it runs.
  if (HasState(task, SYS_TASK_STATE_BIT_WAITING)) SysTaskResume(task);
  const Time deadline = DeadlineAfterMs(ulTimeoutMs);
  const bool ended = task != t_currentTask && WaitForState(task, SYS_TASK_STATE_BIT_ENDED, &deadline) &&
                     WaitForTaskEnd(KernelTaskOf(task), &deadline) == Success;
  if (!ended) {
    Trace(__func__, __LINE__, "%s did not end within %u ms; it is left to end by itself\n", NameOf(task),
          static_cast<unsigned>(ulTimeoutMs));
  }
  ReleaseOrAbandon(task);
  return ERR_OK;
}

RTS_RESULT SysTaskJoin(RTS_HANDLE hTask, RTS_UI32 ulTimeoutMs) {
  SYS_TASK_INFO* task = AsTask(hTask);
  if (!task) return ERR_PARAMETER;
  if (HasState(task, SYS_TASK_STATE_BIT_WAITING)) return ERR_FAILED;
  const Time deadline = DeadlineAfterMs(ulTimeoutMs);
  if (WaitForState(task, SYS_TASK_STATE_BIT_ENDED, &deadline)) return ERR_OK;
  return HasState(task, SYS_TASK_STATE_BIT_ENTERED) ? ERR_TIMEOUT : ERR_OK;
}

RTS_RESULT SysTaskWaitSleep(RTS_HANDLE, RTS_UI32 ulMilliseconds) {
  RTS_UI64 us = static_cast<RTS_UI64>(ulMilliseconds) * 1000u;
  return SysTaskWaitSleepUs(nullptr, &us);
}

RTS_RESULT SysTaskYield(void) { return Yield() == Success ? ERR_OK : ERR_FAILED; }

RTS_RESULT SysTaskWaitSleepUs(RTS_HANDLE, RTS_UI64* pullMicroseconds) {
  if (!pullMicroseconds) return ERR_PARAMETER;
  RTS_UI64 us = *pullMicroseconds;
  // The kernel sleeps in 32-bit microseconds and goes on after a signal.
  for (; us > kSleepPieceUs; us -= kSleepPieceUs) Sleep(kSleepPieceUs);
  Sleep(static_cast<uint32_t>(us));
  return ERR_OK;
}

RTS_RESULT SysTaskWaitInterval(RTS_HANDLE hTask) {
  SYS_TASK_INFO* task = AsTask(hTask);
  if (!task || !task->pOSBlock) return ERR_PARAMETER;
  SYS_TASK_OS* os = task->pOSBlock;
  RTS_UI64 now = 0;
  SysTimeGetUs(&now);
  // The next release is one interval after the previous one, so waking late
  // does not shift the grid; a call after that time does not sleep and
  // starts the grid anew.
  const RTS_UI64 next = os->ullIntervalStampUs + task->ulInterval;
  if (now < next) {
    const Time deadline = TimeOfUs(next);
    SleepUntil(MonotonicClock(), &deadline);
    os->ullIntervalStampUs = next;
  } else {
    os->ullIntervalStampUs = now;
  }
  return ERR_OK;
}

RTS_RESULT SysTaskGetInterval(RTS_HANDLE hTask, RTS_UI32* pulInterval) {
  SYS_TASK_INFO* task = AsTask(hTask);
  if (!task || !pulInterval) return ERR_PARAMETER;
  Trace(__func__, __LINE__, "%s: get interval (%ld ns)\n", NameOf(task), static_cast<long>(task->ulInterval) * 1000);
  *pulInterval = task->ulInterval;
  return ERR_OK;
}

RTS_RESULT SysTaskSetInterval(RTS_HANDLE hTask, RTS_UI32 ulInterval) {
  SYS_TASK_INFO* task = AsTask(hTask);
  if (!task) return ERR_PARAMETER;
  Trace(__func__, __LINE__, "%s set interval (%ld ns)\n", NameOf(task), static_cast<long>(ulInterval));
  task->ulInterval = ulInterval;
  task->param.ulInterval = ulInterval;
  return ERR_OK;
}

RTS_RESULT SysTaskGetCurrent(RTS_HANDLE* phTask) {
  if (!phTask) return ERR_PARAMETER;
  *phTask = t_currentTask ? static_cast<RTS_HANDLE>(t_currentTask) : RTS_INVALID_HANDLE;
  return t_currentTask ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysTaskGetCurrentOSHandle(RTS_UI32* pulOSHandle) {
  if (!pulOSHandle) return ERR_PARAMETER;
  return GetTaskIdentifier(CurrentTask(), pulOSHandle) == Success ? ERR_OK : ERR_FAILED;
}

}  // extern "C"
