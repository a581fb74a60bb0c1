// What the asynchronous job manager's sources share: the job and job-task
// records, the pools, and the stage work its hook calls.
#pragma once

#include "CMUtlHash.h"
#include "CmpAsyncMgr.h"

struct AsyncJobTask;

// A job: a block of the job pool, registered in the handle table (its
// handle) and linked in the pool's used list (the job list, oldest first).
struct AsyncJob {
  void* pfJob;
  void* pParameter;
  void* pParameter2;
  RTS_UI32* pulState;
  RTS_UI32 bIec;
  RTS_UI32 ulType;
  RTS_UI32 ulTimeoutMs;
  // The caller's type info, copied: the caller's record need not outlive
  // the adding.
  union {
    ASYNC_TASK_INFO task;
    ASYNC_EVENT_INFO event;
    ASYNC_HOOK_INFO hook;
  } info;
  AsyncJobTask* pTask;  // the job task of a job of that type
  RTS_UI32 ulIecResult;
  RTS_UI32 ulStartMs;
  PF_ASYNC_EXCEPTION_CALLBACK pfExceptionCallback;
  PF_ASYNC_JOB_END_CALLBACK pfJobEndCallback;
  RTS_UI32 ulHandle;
  CMUTLHASH_ENTRY hashEntry;
  RTS_UI32 ulState;       // ASYNC_STATE_*
  void* pApplication;     // the application that added the job from IEC code, else null
  RTS_HANDLE hRunningIn;  // the task a running job runs in
};

// A job task: a block of the task pool, linked in its used list. A task
// never releases its own record: one whose body has ended (bEnded) is
// released, with its task, by the next creation of a job task or by the exit,
// once its thread is over, so that no thread of the component outlives it.
struct AsyncJobTask {
  RTS_HANDLE hTask;
  RTS_HANDLE hEvent;  // wakes the task for new jobs and for its end
  RTS_UI32 ulPriority;
  RTS_UI32 bAutoRelease;  // ends itself once it has no more jobs
  char szName[ASYNC_TASK_NAME_SIZE];
  void* pApplication;     // owner; null for the runtime's own jobs
  RTS_I32 iJobs;          // jobs of this task in the job list, changed atomically
  RTS_UI32 bStopPending;  // its end was requested by the exit, which awaits it
  RTS_UI32 bClosing;      // ending: no new job is given to it
  RTS_UI32 bEnded;        // its body is over (under the task pool's lock)
  RTS_HANDLE hFaulted;    // the task it replaced after an exception, until that one is over
};

// CH_INIT2: pools, handle table, setting; CH_INIT3 / CH_EXIT3: the
// application manager's events; CH_EXIT_TASKS: every job task ended;
// CH_EXIT2: every job, the handle table and the pools deleted. After the
// hook's own work the hook jobs of the hook id run.
RTS_RESULT AsyncMgrInit2(void);
RTS_RESULT AsyncMgrInit3(void);
RTS_RESULT AsyncMgrExitTasks(void);
RTS_RESULT AsyncMgrExit3(void);
RTS_RESULT AsyncMgrExit2(void);
void AsyncMgrRunHookJobs(RTS_UI32 ulHook);
