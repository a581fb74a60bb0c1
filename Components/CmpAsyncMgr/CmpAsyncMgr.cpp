// Asynchronous jobs: adding and removing jobs, running them in job tasks, on
// events and in hook calls, and ending the job tasks.
//
// Locks: the task pool's lock guards the job tasks (which task takes a new
// job, which one ends); the job pool's lock guards the job list and every
// job's state. Where both are needed, the task pool's lock is taken first.
// A job's function runs without either.
#include "CmpAsyncMgr.h"

#include <stddef.h>
#include <string.h>

#include <atomic>

#include "CMUtils.h"
#include "CmpApp.h"
#include "CmpAsyncMgrInternal.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "SysCpuMultiCore.h"
#include "SysEvent.h"
#include "SysExcept.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

constexpr RTS_UI32 kStaticJobs = 10;
constexpr RTS_UI32 kStaticTasks = 10;
constexpr RTS_UI32 kHandleBuckets = 20;

alignas(8) RTS_UI8 s_jobMemory[MEMPOOL_STATIC_SIZE(kStaticJobs, sizeof(AsyncJob))];
alignas(8) RTS_UI8 s_taskMemory[MEMPOOL_STATIC_SIZE(kStaticTasks, sizeof(AsyncJobTask))];
RTS_HANDLE s_jobPool = RTS_INVALID_HANDLE;
RTS_HANDLE s_taskPool = RTS_INVALID_HANDLE;
RTS_HANDLE s_handles = RTS_INVALID_HANDLE;
std::atomic<bool> s_ready{false};        // CH_INIT2 to CH_EXIT2
std::atomic<bool> s_tasksEnding{false};  // from CH_EXIT_TASKS on
RTS_I32 s_defaultIecPriority = ASYNC_DEFAULT_TASK_PRIORITY_IEC;

struct AppEvent {
  EVENTID eventId;
  RTS_UI16 usMinVersion;
  RTS_HANDLE hEvent;
};
AppEvent s_appEvents[] = {{ASYNC_EVT_APP_STOP, 1, RTS_INVALID_HANDLE},
                          {ASYNC_EVT_APP_RESET, 2, RTS_INVALID_HANDLE},
                          {ASYNC_EVT_APP_DELETE, 2, RTS_INVALID_HANDLE}};

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

RTS_HANDLE CurrentTask() {
  RTS_HANDLE task = RTS_INVALID_HANDLE;
  if (SysTaskGetCurrent(&task) != ERR_OK) task = RTS_INVALID_HANDLE;
  return task;
}

// ---- Jobs (under the job pool's lock) ---------------------------------------

AsyncJob* FirstJob() { return static_cast<AsyncJob*>(MemPoolGetFirstUsedBlock(s_jobPool, nullptr)); }
AsyncJob* NextJob(AsyncJob* pJob) { return static_cast<AsyncJob*>(MemPoolGetNextUsedBlock(s_jobPool, pJob, nullptr)); }

AsyncJob* JobOf(RTS_UI32 ulHandle) { return static_cast<AsyncJob*>(MemPoolHashGet(s_handles, ulHandle, nullptr)); }

void SetState(AsyncJob* pJob, RTS_UI32 ulState) {
  pJob->ulState = ulState;
  if (pJob->pulState) __atomic_store_n(pJob->pulState, ulState, __ATOMIC_RELEASE);
}

void OnEvent(EVENT_POST_PARAM* pEventParam);

// The event of an event job is given up when no other job holds it with the
// same user parameter.
void ReleaseEventLocked(AsyncJob* pJob) {
  RTS_HANDLE event = pJob->info.event.hEvent;
  if (!IsHandle(event)) return;
  bool shared = false;
  for (AsyncJob* j = FirstJob(); j && !shared; j = NextJob(j))
    shared = j != pJob && j->ulType == ASYNC_JOB_TYPE_EVENT && j->info.event.hEvent == event &&
             j->pParameter == pJob->pParameter;
  if (!shared) EventUnregisterCallbackFunction2(event, OnEvent, pJob->pParameter);
  EventClose(event);
  pJob->info.event.hEvent = RTS_INVALID_HANDLE;
}

// Takes the job out of the job list and the handle table and frees it.
void RemoveJobLocked(AsyncJob* pJob) {
  if (pJob->ulType == ASYNC_JOB_TYPE_EVENT) ReleaseEventLocked(pJob);
  if (pJob->pTask) __atomic_fetch_sub(&pJob->pTask->iJobs, 1, __ATOMIC_SEQ_CST);
  MemPoolHashRemove(s_handles, pJob->ulHandle);
  MemPoolPutBlock(pJob);
}

// The first waiting job of the type that pfMatch accepts, in the order of
// adding. Waiting jobs of the type whose time-out has passed end with
// ASYNC_STATE_TIMEOUT on the way.
template <typename Match>
AsyncJob* NextWaitingLocked(RTS_UI32 ulType, Match match) {
  const RTS_UI32 now = SysTimeGetMs();
  AsyncJob* found = nullptr;
  AsyncJob* next;
  for (AsyncJob* j = FirstJob(); j; j = next) {
    next = NextJob(j);
    if (j->ulType != ulType || j->ulState != ASYNC_STATE_WAITING) continue;
    if (j->ulTimeoutMs != 0 && now - j->ulStartMs > j->ulTimeoutMs) {
      SetState(j, ASYNC_STATE_TIMEOUT);
      RemoveJobLocked(j);
      continue;
    }
    if (!found && match(j)) found = j;
  }
  return found;
}

// What a run needs of its job: the record may be removed (killed) while the
// function runs.
struct JobRun {
  RTS_UI32 ulHandle;
  void* pfJob;
  void* pParameter;
  void* pParameter2;
  RTS_UI32 bIec;
};

JobRun ClaimLocked(AsyncJob* pJob) {
  SetState(pJob, ASYNC_STATE_RUNNING);
  pJob->hRunningIn = CurrentTask();
  return JobRun{pJob->ulHandle, pJob->pfJob, pJob->pParameter, pJob->pParameter2, pJob->bIec};
}

// Where an exception happened: the area of the application that holds the
// code address and the offset in it (0 and 0 outside every application).
struct CodePlace {
  RTS_UI16 usArea = 0;
  RTS_UI32 ulOffset = 0;
};
CodePlace PlaceOf(const SYSCPU_CONTEXT& context) {
  CodePlace place;
  if (!AppLocateAddress(reinterpret_cast<const void*>(context.Pc), &place.usArea, &place.ulOffset)) place = {};
  return place;
}

// The callbacks of a job that ended with an exception, called after the job
// record is gone.
struct ExceptionReport {
  PF_ASYNC_EXCEPTION_CALLBACK pfException = nullptr;
  PF_ASYNC_JOB_END_CALLBACK pfJobEnd = nullptr;
  void* pfJob = nullptr;
  void* pParameter = nullptr;
  RTS_UI32 ulException = 0;
  CodePlace place;
};

// Under the job pool's lock: the job ends with ASYNC_STATE_EXCEPTION and is
// removed; what its callbacks need is handed back.
ExceptionReport EndWithExceptionLocked(AsyncJob* pJob, RTS_UI32 ulException, const SYSCPU_CONTEXT& context) {
  ExceptionReport report{pJob->pfExceptionCallback, pJob->pfJobEndCallback, pJob->pfJob, pJob->pParameter, ulException,
                         PlaceOf(context)};
  SetState(pJob, ASYNC_STATE_EXCEPTION);
  RemoveJobLocked(pJob);
  return report;
}

void Report(const ExceptionReport& report, RTS_HANDLE hTask) {
  if (report.pfException)
    report.pfException(hTask, ASYNC_STATE_EXCEPTION, report.ulException, report.place.usArea, report.place.ulOffset);
  if (report.pfJobEnd)
    report.pfJobEnd(report.pfJob, report.pParameter, ASYNC_STATE_EXCEPTION, report.ulException, report.place.usArea,
                    report.place.ulOffset);
}

struct NativeCall {
  PF_ASYNC_JOB pfJob;
  void* pParameter;
};
void CallNative(void* pCall) {
  auto* call = static_cast<NativeCall*>(pCall);
  call->pfJob(call->pParameter);
}

// Runs a claimed job inside an exception frame and ends it: an exception
// ends it with ASYNC_STATE_EXCEPTION and its callbacks, else it ends with
// ASYNC_STATE_DONE; then it is removed, unless it was removed meanwhile.
void RunClaimed(const JobRun& run) {
  SYSEXCEPT_FRAME frame;
  RTS_UI32 iecResult = 0;
  if (run.bIec) {
    ASYNC_IEC_JOB_PARAMS params{run.pParameter, run.pParameter2, 0};
    SysExceptCallIecFuncWithParams(&frame, reinterpret_cast<RTS_VOID_FCTPTR>(run.pfJob), &params, sizeof params);
    iecResult = params.ulResult;
  } else {
    NativeCall call{reinterpret_cast<PF_ASYNC_JOB>(run.pfJob), run.pParameter};
    SysExceptCallProtected(&frame, CallNative, &call);
  }
  const bool exception = SysExceptCatch(&frame) == ERR_OK;
  ExceptionReport report;
  {
    MemPoolScope lock(s_jobPool);
    AsyncJob* job = JobOf(run.ulHandle);
    if (!job) return;
    job->ulIecResult = iecResult;
    if (exception) {
      report = EndWithExceptionLocked(job, frame.ulException, frame.context);
    } else {
      if (job->ulState == ASYNC_STATE_RUNNING) SetState(job, ASYNC_STATE_DONE);
      RemoveJobLocked(job);
    }
  }
  if (exception) Report(report, RTS_INVALID_HANDLE);
}

// Runs every waiting job that match accepts, one after the other, until
// none is left or goOn answers false; true when one ran.
template <typename Match, typename GoOn>
bool RunWaiting(RTS_UI32 ulType, Match match, GoOn goOn) {
  bool ran = false;
  while (goOn()) {
    JobRun run;
    {
      MemPoolScope lock(s_jobPool);
      AsyncJob* job = NextWaitingLocked(ulType, match);
      if (!job) return ran;
      run = ClaimLocked(job);
    }
    RunClaimed(run);
    ran = true;
  }
  return ran;
}

bool Always() { return true; }

// The event jobs that a post matches: the provider, and the number part or
// the low half of the number part and the high half of the class part.
bool EventMatches(const AsyncJob* pJob, const EVENT_POST_PARAM* pEventParam) {
  const ASYNC_EVENT_INFO& e = pJob->info.event;
  if (e.CmpIdProvider != pEventParam->CmpIdProvider) return false;
  const RTS_UI32 posted = pEventParam->EventId;
  return e.ulEventNumber == posted ||
         ((e.ulEventNumber & 0xFFFFu) == (posted & 0xFFFFu) && (e.ulEventClass >> 16) == (posted >> 16));
}

void OnEvent(EVENT_POST_PARAM* pEventParam) {
  if (!s_ready.load(std::memory_order_acquire) || !pEventParam) return;
  RunWaiting(
      ASYNC_JOB_TYPE_EVENT, [pEventParam](const AsyncJob* j) { return EventMatches(j, pEventParam); }, Always);
}

// ---- Job tasks --------------------------------------------------------------

AsyncJobTask* FirstTask() { return static_cast<AsyncJobTask*>(MemPoolGetFirstUsedBlock(s_taskPool, nullptr)); }
AsyncJobTask* NextTask(AsyncJobTask* pTask) {
  return static_cast<AsyncJobTask*>(MemPoolGetNextUsedBlock(s_taskPool, pTask, nullptr));
}

void DeleteTaskBlock(void* pBlock, void* /*pParameter*/) {
  auto* task = static_cast<AsyncJobTask*>(pBlock);
  if (IsHandle(task->hEvent)) SysEventDelete(task->hEvent);
  task->hEvent = RTS_INVALID_HANDLE;
}

// Under the task pool's lock.
void ReleaseTaskLocked(AsyncJobTask* pTask) {
  MemPoolRemoveUsedBlock(pTask);
  MemPoolDeleteBlock(pTask, nullptr);
}

// Jobs of a task that ends are not left waiting for it.
void RemoveWaitingJobsOf(AsyncJobTask* pTask) {
  MemPoolScope lock(s_jobPool);
  AsyncJob* next;
  for (AsyncJob* j = FirstJob(); j; j = next) {
    next = NextJob(j);
    if (j->pTask != pTask || j->ulState != ASYNC_STATE_WAITING) continue;
    SetState(j, ASYNC_STATE_REMOVED);
    RemoveJobLocked(j);
  }
}

bool ExitRequested(SYS_TASK_PARAM* pParam) { return __atomic_load_n(&pParam->bExit, __ATOMIC_ACQUIRE) != 0; }

// A task that ends itself once it has no more jobs; false when it has to go
// on (jobs came meanwhile, or its end is the exit's).
bool EndsByItself(AsyncJobTask* pTask) {
  MemPoolScope lock(s_taskPool);
  if (pTask->bStopPending || pTask->bClosing || __atomic_load_n(&pTask->iJobs, __ATOMIC_SEQ_CST) > 0) return false;
  pTask->bClosing = 1;
  pTask->bEnded = 1;
  return true;
}

RTS_HANDLE TaskOf(const AsyncJobTask* pTask) { return __atomic_load_n(&pTask->hTask, __ATOMIC_ACQUIRE); }

void JobTaskBody(SYS_TASK_PARAM* pParam) {
  auto* task = static_cast<AsyncJobTask*>(pParam->pParam);
  const RTS_HANDLE self = pParam->hTask;
  SysTaskEnter(self);
  bool endedByItself = false;
  while (!ExitRequested(pParam)) {
    SysEventWait(task->hEvent, SYSEVENT_WAIT_INFINITE);
    if (TaskOf(task) != self) {
      // The task took an exception and another one serves its record now.
      SysTaskLeave(self);
      SysTaskEnd(self, 0);
      return;
    }
    if (ExitRequested(pParam)) break;
    // A task told to end, or replaced after an exception, starts no further
    // job.
    const bool ran = RunWaiting(
        ASYNC_JOB_TYPE_TASK, [task](const AsyncJob* j) { return j->pTask == task; },
        [pParam, task, self] { return !ExitRequested(pParam) && TaskOf(task) == self; });
    if (TaskOf(task) != self) {
      SysTaskLeave(self);
      SysTaskEnd(self, 0);
      return;
    }
    if (ran && task->bAutoRelease && EndsByItself(task)) {
      endedByItself = true;
      break;
    }
  }
  if (!endedByItself) {
    RemoveWaitingJobsOf(task);
    MemPoolScope lock(s_taskPool);
    task->bClosing = 1;
    task->bEnded = 1;
  }
  SysTaskLeave(self);
  SysTaskEnd(self, 0);
}

RTS_RESULT OnJobTaskException(RTS_HANDLE hTask, RTS_UI32 ulException, SYSCPU_CONTEXT context);
void RemoveFaultedTaskLocked(AsyncJobTask* pTask, RTS_UI32 ulWaitMs);

RTS_HANDLE CreateJobTask(const char* pszName, AsyncJobTask* pTask, RTS_RESULT* pResult) {
  return SysTaskCreateInGroup(pszName, SYSMC_TASKGROUP_ASYNC, JobTaskBody, pTask, pTask->ulPriority, 0, 0,
                              OnJobTaskException, pResult);
}

// A job task that takes an exception itself (outside the frame of its job):
// its running job ends with ASYNC_STATE_EXCEPTION and its callbacks get the
// task's exception, and a new task takes over the task's record. The
// faulting task is halted or, when it goes on, ends at its next look at the
// record.
RTS_RESULT OnJobTaskException(RTS_HANDLE hTask, RTS_UI32 ulException, SYSCPU_CONTEXT context) {
  SYS_TASK_INFO* info = nullptr;
  if (!s_ready.load(std::memory_order_acquire) || SysTaskGetInfo(hTask, &info) != ERR_OK || !info) return ERR_OK;
  auto* task = static_cast<AsyncJobTask*>(info->param.pParam);
  if (!task) return ERR_OK;
  bool reported = false;
  ExceptionReport report;
  {
    MemPoolScope lock(s_jobPool);
    for (AsyncJob* j = FirstJob(); j; j = NextJob(j)) {
      if (j->pTask != task || j->ulState != ASYNC_STATE_RUNNING || j->hRunningIn != hTask) continue;
      report = EndWithExceptionLocked(j, ulException, context);
      reported = true;
      break;
    }
  }
  if (reported) Report(report, hTask);

  MemPoolScope lock(s_taskPool);
  if (TaskOf(task) != hTask || task->bClosing) return ERR_EXCEPTION_HANDLED;
  char name[ASYNC_TASK_NAME_SIZE];
  CMUtlsnprintf(name, sizeof name, "%s%d", ASYNC_TASK_NAME_PREFIX, static_cast<int>(task->ulPriority));
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE respawned = CreateJobTask(name, task, &result);
  if (!IsHandle(respawned) || result != ERR_OK) {
    // Without a task the record takes no more jobs; the faulting thread may
    // still hold it, so it is not released.
    task->bClosing = 1;
    RemoveWaitingJobsOf(task);
    return ERR_EXCEPTION_HANDLED;
  }
  RemoveFaultedTaskLocked(task, 0);
  if (!IsHandle(task->hFaulted)) task->hFaulted = hTask;
  __atomic_store_n(&task->hTask, respawned, __ATOMIC_RELEASE);
  SysTaskResume(respawned);
  SysEventSet(task->hEvent);
  return ERR_EXCEPTION_HANDLED;
}

bool HasEnded(RTS_HANDLE hTask) {
  SYS_TASK_INFO* info = nullptr;
  return SysTaskGetInfo(hTask, &info) == ERR_OK && info &&
         (__atomic_load_n(&info->ulState, __ATOMIC_ACQUIRE) & SYS_TASK_STATE_ENDED);
}

// A task replaced after its exception is removed once its thread is over
// (a task halted at a processor fault never is). Under the task pool's lock.
void RemoveFaultedTaskLocked(AsyncJobTask* pTask, RTS_UI32 ulWaitMs) {
  if (!IsHandle(pTask->hFaulted)) return;
  if ((ulWaitMs == 0 || SysTaskJoin(pTask->hFaulted, ulWaitMs) == ERR_OK) && HasEnded(pTask->hFaulted)) {
    SysTaskExit(pTask->hFaulted, 1);
    pTask->hFaulted = nullptr;
  }
}

// Releases the records of tasks that ended by themselves (or by a kill) and
// whose threads are over, with their tasks. Under the task pool's lock.
void ReapEndedTasksLocked() {
  AsyncJobTask* next;
  for (AsyncJobTask* t = FirstTask(); t; t = next) {
    next = NextTask(t);
    RemoveFaultedTaskLocked(t, 0);
    if (!t->bEnded || t->bStopPending || IsHandle(t->hFaulted) || !HasEnded(t->hTask)) continue;
    SysTaskExit(t->hTask, 1);
    RemoveWaitingJobsOf(t);
    ReleaseTaskLocked(t);
  }
}

// The job task for a job: one with the same name, priority and owner that is
// not ending, else a new one. Under the task pool's lock.
AsyncJobTask* TaskForLocked(const ASYNC_TASK_INFO& info, void* pApplication, RTS_RESULT* pResult) {
  ReapEndedTasksLocked();
  char name[ASYNC_TASK_NAME_SIZE];
  if (info.pszTaskName) CMUtlSafeStrCpy(name, sizeof name, info.pszTaskName);
  else CMUtlsnprintf(name, sizeof name, "%s%d", ASYNC_TASK_NAME_PREFIX, static_cast<int>(info.ulPriority));
  for (AsyncJobTask* t = FirstTask(); t; t = NextTask(t)) {
    if (!t->bClosing && t->ulPriority == info.ulPriority && t->pApplication == pApplication &&
        strcmp(t->szName, name) == 0)
      return CMUtlAnswer(pResult, ERR_OK, t);
  }
  RTS_RESULT result = ERR_OK;
  auto* task = static_cast<AsyncJobTask*>(MemPoolGetBlock2(s_taskPool, 1, ASYNCMGR_COMPONENT_NAME, &result));
  if (!task) return CMUtlAnswer<AsyncJobTask*>(pResult, result, nullptr);
  *task = AsyncJobTask{};
  CMUtlSafeStrCpy(task->szName, sizeof task->szName, name);
  task->ulPriority = info.ulPriority;
  task->bAutoRelease = info.bAutoRelease != 0;
  task->pApplication = pApplication;
  task->hTask = RTS_INVALID_HANDLE;
  task->hEvent = SysEventCreate(nullptr, &result);
  if (!IsHandle(task->hEvent)) {
    task->hEvent = RTS_INVALID_HANDLE;
    MemPoolPutBlock(task);
    return CMUtlAnswer<AsyncJobTask*>(pResult, result != ERR_OK ? result : ERR_FAILED, nullptr);
  }
  task->hTask = CreateJobTask(name, task, &result);
  if (!IsHandle(task->hTask) || result != ERR_OK) {
    MemPoolDeleteBlock(task, nullptr);
    return CMUtlAnswer<AsyncJobTask*>(pResult, result != ERR_OK ? result : ERR_FAILED, nullptr);
  }
  MemPoolAddUsedBlock(task);
  SysTaskResume(task->hTask);
  return CMUtlAnswer(pResult, ERR_OK, task);
}

// Asks every job task of the application (all with bAll) to end and waits
// for them, also for those that are ending by themselves; a task that ends
// itself is given ASYNC_TASK_STOP_PENDING_TIMEOUT_MS.
void EndJobTasks(void* pApplication, bool bAll) {
  constexpr int kBatch = 16;
  RTS_RESULT firstFailure = ERR_OK;
  for (;;) {
    AsyncJobTask* batch[kBatch];
    int count = 0;
    {
      MemPoolScope lock(s_taskPool);
      for (AsyncJobTask* t = FirstTask(); t && count < kBatch; t = NextTask(t)) {
        if (t->bStopPending || (!bAll && t->pApplication != pApplication)) continue;
        t->bClosing = 1;
        t->bStopPending = 1;
        SysTaskSetExit(t->hTask);
        SysEventSet(t->hEvent);
        batch[count++] = t;
      }
    }
    if (count == 0) break;
    const RTS_UI32 start = SysTimeGetMs();
    for (int i = 0; i < count; i++) {
      AsyncJobTask* t = batch[i];
      RTS_UI32 limit = ASYNC_TASK_EXIT_TIMEOUT_MS;
      if (t->bAutoRelease) {
        const RTS_UI32 spent = SysTimeGetMs() - start;
        limit = spent < ASYNC_TASK_STOP_PENDING_TIMEOUT_MS ? ASYNC_TASK_STOP_PENDING_TIMEOUT_MS - spent : 0;
      }
      const bool ended = SysTaskJoin(t->hTask, limit) == ERR_OK && HasEnded(t->hTask);
      if (!ended && firstFailure == ERR_OK) firstFailure = ERR_TIMEOUT;
      // The task is removed when it has ended, now or later by itself.
      SysTaskExit(t->hTask, 1);
      RemoveWaitingJobsOf(t);
      // A task that has not ended still uses its record: it is left to it.
      MemPoolScope lock(s_taskPool);
      RemoveFaultedTaskLocked(t, ASYNC_POLL_INTERVAL_MS);
      if (ended && !IsHandle(t->hFaulted)) ReleaseTaskLocked(t);
    }
  }
  if (firstFailure != ERR_OK)
    LogAdd(STD_LOGGER, CMPID_CmpAsyncMgr, LOG_DEBUG, firstFailure, 0,
           "Not all jobs exited within the timeout. Ressource leaks my occur.");
}

// ---- Adding -----------------------------------------------------------------

RTS_RESULT AddJob(const ASYNC_JOB_DESC& desc, void* pApplication) {
  if (!desc.pfJob || !desc.pTypeInfo || !desc.pulJobHandle || desc.ulType > ASYNC_JOB_TYPE_HOOK) return ERR_PARAMETER;
  if (!s_ready.load(std::memory_order_acquire)) return ERR_NOT_INITIALISED;
  if (desc.ulType == ASYNC_JOB_TYPE_TASK && s_tasksEnding.load(std::memory_order_acquire)) return ERR_WRONG_STATE;

  AsyncJob copy{};
  copy.pfJob = desc.pfJob;
  copy.pParameter = desc.pParameter;
  copy.pParameter2 = desc.pParameter2;
  copy.pulState = desc.pulState;
  copy.bIec = desc.bIec;
  copy.ulType = desc.ulType;
  copy.ulTimeoutMs = desc.ulTimeoutMs;
  copy.pfExceptionCallback = desc.pfExceptionCallback;
  copy.pfJobEndCallback = desc.pfJobEndCallback;
  copy.pApplication = pApplication;
  copy.hRunningIn = RTS_INVALID_HANDLE;
  copy.ulStartMs = desc.ulTimeoutMs ? SysTimeGetMs() : 0;
  switch (desc.ulType) {
    case ASYNC_JOB_TYPE_TASK:
      copy.info.task = *static_cast<const ASYNC_TASK_INFO*>(desc.pTypeInfo);
      copy.info.task.pszTaskName = nullptr;  // used only here, below
      break;
    case ASYNC_JOB_TYPE_EVENT: {
      copy.info.event = *static_cast<const ASYNC_EVENT_INFO*>(desc.pTypeInfo);
      RTS_RESULT result = ERR_OK;
      RTS_HANDLE event = EventOpen(copy.info.event.ulEventNumber | copy.info.event.ulEventClass,
                                   copy.info.event.CmpIdProvider, &result);
      if (!IsHandle(event) || result != ERR_OK) return ERR_NOT_IMPLEMENTED;
      result = EventRegisterCallbackFunction2(event, OnEvent, 0, desc.pParameter);
      if (result != ERR_OK && result != ERR_DUPLICATE) {
        EventClose(event);
        return ERR_NOT_IMPLEMENTED;
      }
      copy.info.event.hEvent = event;
      break;
    }
    default:
      copy.info.hook = *static_cast<const ASYNC_HOOK_INFO*>(desc.pTypeInfo);
      break;
  }

  // A job of a job task is appended while the task pool's lock decides its
  // task, so that a task cannot end between being chosen and getting it.
  MemPoolScope taskLock(desc.ulType == ASYNC_JOB_TYPE_TASK ? s_taskPool : nullptr);
  RTS_RESULT result = ERR_OK;
  if (desc.ulType == ASYNC_JOB_TYPE_TASK) {
    copy.pTask = TaskForLocked(*static_cast<const ASYNC_TASK_INFO*>(desc.pTypeInfo), pApplication, &result);
    if (!copy.pTask) return result;
  }
  MemPoolScope jobLock(s_jobPool);
  const RTS_UI32 handle = MemPoolHashAdd2(s_handles, 1, offsetof(AsyncJob, hashEntry), &result);
  AsyncJob* job = handle != MEMPOOL_INVALID_HASH_HANDLE ? JobOf(handle) : nullptr;
  if (!job) {
    if (copy.ulType == ASYNC_JOB_TYPE_EVENT) {
      EventUnregisterCallbackFunction2(copy.info.event.hEvent, OnEvent, copy.pParameter);
      EventClose(copy.info.event.hEvent);
    }
    return result != ERR_OK ? result : ERR_NO_MEMORY;
  }
  const CMUTLHASH_ENTRY entry = job->hashEntry;
  *job = copy;
  job->hashEntry = entry;
  job->ulHandle = handle;
  SetState(job, ASYNC_STATE_WAITING);
  // The job list runs from the oldest job to the newest.
  MemPoolRemoveUsedBlock(job);
  MemPoolAppendUsedBlock(job);
  *desc.pulJobHandle = handle;
  if (desc.ulType == ASYNC_JOB_TYPE_TASK) {
    __atomic_fetch_add(&job->pTask->iJobs, 1, __ATOMIC_SEQ_CST);
    static_cast<ASYNC_TASK_INFO*>(desc.pTypeInfo)->hTask = job->pTask->hTask;
    SysEventSet(job->pTask->hEvent);
  } else if (desc.ulType == ASYNC_JOB_TYPE_EVENT) {
    static_cast<ASYNC_EVENT_INFO*>(desc.pTypeInfo)->hEvent = job->info.event.hEvent;
  }
  return ERR_OK;
}

// ---- Applications -----------------------------------------------------------

// A job of the application: its function lies in the application's code,
// or the application added it.
bool OfApplication(const AsyncJob* pJob, void* pApplication) {
  RTS_UI16 area = 0;
  return pJob->pApplication == pApplication || AppLocateAddress(pJob->pfJob, &area, nullptr) == pApplication;
}

bool AppJobRunningLocked(void* pApplication) {
  for (AsyncJob* j = FirstJob(); j; j = NextJob(j))
    if (j->ulState == ASYNC_STATE_RUNNING && OfApplication(j, pApplication)) return true;
  return false;
}

void RemoveWaitingJobsOfApplication(void* pApplication) {
  MemPoolScope lock(s_jobPool);
  AsyncJob* next;
  for (AsyncJob* j = FirstJob(); j; j = next) {
    next = NextJob(j);
    if (j->ulState != ASYNC_STATE_WAITING || !OfApplication(j, pApplication)) continue;
    SetState(j, ASYNC_STATE_REMOVED);
    RemoveJobLocked(j);
  }
}

// The application's jobs: its waiting ones are removed first, so that none
// starts meanwhile, then its running ones are awaited.
void EndApplicationJobs(void* pApplication) {
  RemoveWaitingJobsOfApplication(pApplication);
  const RTS_UI32 start = SysTimeGetMs();
  for (;;) {
    {
      MemPoolScope lock(s_jobPool);
      if (!AppJobRunningLocked(pApplication)) break;
    }
    if (SysTimeGetMs() - start >= ASYNC_APP_JOBS_TIMEOUT_MS) break;
    SysTaskWaitSleep(RTS_INVALID_HANDLE, ASYNC_POLL_INTERVAL_MS);
  }
  RemoveWaitingJobsOfApplication(pApplication);
}

void OnApplicationEvent(EVENT_POST_PARAM* pEventParam) {
  if (!s_ready.load(std::memory_order_acquire) || !pEventParam || pEventParam->CmpIdProvider != CMPID_CmpApp ||
      !pEventParam->pParameter)
    return;
  for (const AppEvent& e : s_appEvents) {
    if (e.eventId != pEventParam->EventId || pEventParam->usVersion < e.usMinVersion) continue;
    void* application = *static_cast<void**>(pEventParam->pParameter);
    if (e.eventId == ASYNC_EVT_APP_DELETE) EndJobTasks(application, false);
    else EndApplicationJobs(application);
  }
}

}  // namespace

extern "C" {

RTS_RESULT AsyncAdd2(ASYNC_JOB_DESC* pJobDesc) { return pJobDesc ? AddJob(*pJobDesc, nullptr) : ERR_PARAMETER; }

RTS_RESULT AsyncAdd(ASYNC_JOB_DESC_12* pJobDesc) {
  if (!pJobDesc) return ERR_PARAMETER;
  ASYNC_JOB_DESC desc{};
  memcpy(&desc, pJobDesc, sizeof *pJobDesc);
  desc.pfJobEndCallback = nullptr;
  return AddJob(desc, nullptr);
}

RTS_UI32 AsyncAddJob(void* pfJob, void* pParameter, void* pParameter2, RTS_UI32* pulState, RTS_UI32 bIec,
                     RTS_UI32 ulType, RTS_UI32 ulTimeoutMs, void* pTypeInfo, RTS_RESULT* pResult) {
  RTS_UI32 handle = ASYNC_INVALID_HANDLE;
  ASYNC_JOB_DESC desc{pfJob,       pParameter, pParameter2, pulState, bIec,    ulType,
                      ulTimeoutMs, pTypeInfo,  {0, 0},      nullptr,  &handle, nullptr};
  RTS_RESULT result = AddJob(desc, nullptr);
  return CMUtlAnswer(pResult, result, result == ERR_OK ? handle : ASYNC_INVALID_HANDLE);
}

RTS_RESULT AsyncRemove(RTS_UI32 ulJobHandle) {
  if (!s_ready.load(std::memory_order_acquire)) return ERR_PARAMETER;
  MemPoolScope lock(s_jobPool);
  AsyncJob* job = JobOf(ulJobHandle);
  if (!job) return ERR_PARAMETER;
  if (job->ulState != ASYNC_STATE_WAITING) return ERR_FAILED;
  SetState(job, ASYNC_STATE_REMOVED);
  RemoveJobLocked(job);
  return ERR_OK;
}

RTS_RESULT AsyncRemoveAll(void) {
  if (!s_ready.load(std::memory_order_acquire)) return ERR_OK;
  MemPoolScope lock(s_jobPool);
  AsyncJob* next;
  for (AsyncJob* j = FirstJob(); j; j = next) {
    next = NextJob(j);
    if (j->ulState != ASYNC_STATE_WAITING) continue;
    SetState(j, ASYNC_STATE_REMOVED);
    RemoveJobLocked(j);
  }
  return ERR_OK;
}

RTS_RESULT AsyncKill(RTS_UI32 ulJobHandle) {
  const RTS_RESULT removed = AsyncRemove(ulJobHandle);
  if (removed != ERR_FAILED) return removed;
  AsyncJobTask* task = nullptr;
  {
    MemPoolScope lock(s_jobPool);
    AsyncJob* job = JobOf(ulJobHandle);
    if (!job) return ERR_PARAMETER;
    if (job->ulType != ASYNC_JOB_TYPE_TASK || job->ulState != ASYNC_STATE_RUNNING || !job->pTask ||
        !job->pTask->bAutoRelease || job->hRunningIn == CurrentTask())
      return removed;
    task = job->pTask;
    SetState(job, ASYNC_STATE_REMOVED);
    RemoveJobLocked(job);
  }
  // The function cannot be stopped: the task ends as soon as it returns.
  MemPoolScope lock(s_taskPool);
  task->bClosing = 1;
  SysTaskSetExit(task->hTask);
  SysEventSet(task->hEvent);
  return ERR_OK;
}

RTS_RESULT AsyncGetJobReturnValue(RTS_UI32 ulJobHandle, RTS_UI32* pulValue) {
  if (!pulValue || !s_ready.load(std::memory_order_acquire)) return ERR_PARAMETER;
  MemPoolScope lock(s_jobPool);
  AsyncJob* job = JobOf(ulJobHandle);
  if (!job) return ERR_PARAMETER;
  *pulValue = job->ulIecResult;
  return ERR_OK;
}

void asyncadd(asyncadd_struct* p) {
  RTS_UI32 handle = ASYNC_INVALID_HANDLE;
  ASYNC_JOB_DESC desc{p->pfJob,       p->pParameter, p->pParameter2, p->pulState, p->bIec, p->ulType,
                      p->ulTimeoutMs, p->pTypeInfo,  {0, 0},         nullptr,     &handle, nullptr};
  // IEC code names no priority with 0, and its jobs belong to its application.
  const auto getApplication = CM_IMPORT_OPTIONAL(AppGetCurrentApplication);
  void* application = getApplication ? getApplication(nullptr) : nullptr;
  ASYNC_TASK_INFO task{};
  if (p->ulType == ASYNC_JOB_TYPE_TASK && p->pTypeInfo) {
    task = *static_cast<ASYNC_TASK_INFO*>(p->pTypeInfo);
    if (task.ulPriority == 0) task.ulPriority = static_cast<RTS_UI32>(s_defaultIecPriority);
    desc.pTypeInfo = &task;
  }
  RTS_RESULT result = AddJob(desc, application);
  if (p->ulType == ASYNC_JOB_TYPE_TASK && p->pTypeInfo && result == ERR_OK)
    static_cast<ASYNC_TASK_INFO*>(p->pTypeInfo)->hTask = task.hTask;
  CMUtlSetResult(p->pResult, result);
  p->Result = result == ERR_OK ? handle : ASYNC_INVALID_HANDLE;
}

void asyncremove(asyncremove_struct* p) { p->Result = AsyncRemove(p->ulJobHandle); }
void asyncremoveall(asyncremoveall_struct* p) { p->Result = AsyncRemoveAll(); }
void asynckill(asynckill_struct* p) { p->Result = AsyncKill(p->ulJobHandle); }
void asyncgetjobreturnvalue(asyncgetjobreturnvalue_struct* p) {
  p->Result = AsyncGetJobReturnValue(p->ulJobHandle, p->pulValue);
}

}  // extern "C"

RTS_RESULT AsyncMgrInit2(void) {
  if (s_ready.load()) return ERR_OK;
  RTS_RESULT result = ERR_OK;
  MEMPOOL_CREATE_PARAMS tasks{};
  tasks.ulFlags = MEMPOOL_FLAG_STATIC;
  tasks.pfDeleteCallback = DeleteTaskBlock;
  tasks.u.staticMemory = {sizeof(AsyncJobTask), sizeof s_taskMemory, s_taskMemory};
  s_taskPool = MemPoolCreate(&tasks, &result);
  s_jobPool = MemPoolCreateStatic(sizeof(AsyncJob), sizeof s_jobMemory, s_jobMemory, &result);
  if (IsHandle(s_jobPool)) s_handles = MemPoolHashCreate(s_jobPool, kHandleBuckets, ASYNCMGR_COMPONENT_NAME, &result);
  if (!IsHandle(s_taskPool) || !IsHandle(s_jobPool) || !IsHandle(s_handles)) {
    AsyncMgrExit2();
    return result != ERR_OK ? result : ERR_NO_MEMORY;
  }
  SettgGetIntValue(ASYNCMGR_COMPONENT_NAME, "DefaultTaskPriorityIEC", &s_defaultIecPriority,
                   ASYNC_DEFAULT_TASK_PRIORITY_IEC, 0);
  s_tasksEnding.store(false);
  s_ready.store(true, std::memory_order_release);
  return ERR_OK;
}

RTS_RESULT AsyncMgrInit3(void) {
  for (AppEvent& e : s_appEvents) {
    RTS_RESULT result = ERR_OK;
    e.hEvent = EventOpen(e.eventId, CMPID_CmpApp, &result);
    // Without the application manager there are no applications to follow.
    if (!IsHandle(e.hEvent) || result != ERR_OK ||
        EventRegisterCallbackFunction(e.hEvent, OnApplicationEvent, 0) != ERR_OK) {
      if (IsHandle(e.hEvent) && result == ERR_OK) EventClose(e.hEvent);
      e.hEvent = RTS_INVALID_HANDLE;
    }
  }
  return ERR_OK;
}

RTS_RESULT AsyncMgrExitTasks(void) {
  s_tasksEnding.store(true, std::memory_order_release);
  if (IsHandle(s_taskPool)) EndJobTasks(nullptr, true);
  return ERR_OK;
}

RTS_RESULT AsyncMgrExit3(void) {
  for (AppEvent& e : s_appEvents) {
    if (!IsHandle(e.hEvent)) continue;
    EventUnregisterCallbackFunction(e.hEvent, OnApplicationEvent);
    EventClose(e.hEvent);
    e.hEvent = RTS_INVALID_HANDLE;
  }
  return ERR_OK;
}

RTS_RESULT AsyncMgrExit2(void) {
  s_ready.store(false, std::memory_order_release);
  if (IsHandle(s_jobPool)) {
    MemPoolScope lock(s_jobPool);
    while (AsyncJob* job = FirstJob()) {
      if (job->ulState == ASYNC_STATE_WAITING) SetState(job, ASYNC_STATE_REMOVED);
      RemoveJobLocked(job);
    }
  }
  if (IsHandle(s_handles)) MemPoolHashDelete(s_handles);
  s_handles = RTS_INVALID_HANDLE;
  if (IsHandle(s_jobPool)) MemPoolDelete(s_jobPool, ASYNCMGR_COMPONENT_NAME);
  s_jobPool = RTS_INVALID_HANDLE;
  if (IsHandle(s_taskPool)) {
    // Records of tasks that did not end in time are left to them.
    MemPoolFreeDynamic(s_taskPool, ASYNCMGR_COMPONENT_NAME, 1);
  }
  s_taskPool = RTS_INVALID_HANDLE;
  return ERR_OK;
}

void AsyncMgrRunHookJobs(RTS_UI32 ulHook) {
  if (!s_ready.load(std::memory_order_acquire)) return;
  RunWaiting(
      ASYNC_JOB_TYPE_HOOK, [ulHook](const AsyncJob* j) { return j->info.hook.ulHookId == ulHook; }, Always);
}
