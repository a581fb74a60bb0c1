// Asynchronous jobs: a native or IEC function with its parameter that runs
// outside the caller's task: in a job task (created on demand and shared by
// the jobs of the same task name, priority and owning application), when an
// event is posted, or when the component's hook is called with a given hook
// id. Callers follow a job through a state variable they own, may remove it
// before it starts, and can read an IEC job's return value. The job tasks and
// jobs of an application end with it.
//
//   static RTS_UI32 state;                 // ASYNC_STATE_*
//   ASYNC_TASK_INFO task{nullptr, 128, 0, nullptr, 0};
//   RTS_UI32 handle = AsyncAddJob(Work, &data, nullptr, &state, 0, ASYNC_JOB_TYPE_TASK, 0, &task, &result);
//   ... state becomes ASYNC_STATE_RUNNING, then ASYNC_STATE_DONE.
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_CmpAsyncMgr 0x0000005F
#define ASYNCMGR_COMPONENT_NAME "CmpAsyncMgr"

// Job states, in the job record and the caller's state variable.
#define ASYNC_STATE_WAITING 0u
#define ASYNC_STATE_RUNNING 1u
#define ASYNC_STATE_DONE 2u
#define ASYNC_STATE_EXCEPTION 3u
#define ASYNC_STATE_TIMEOUT 4u
#define ASYNC_STATE_REMOVED 6u

// Job types.
#define ASYNC_JOB_TYPE_TASK 0u   // runs in a job task
#define ASYNC_JOB_TYPE_EVENT 1u  // runs when an event is posted
#define ASYNC_JOB_TYPE_HOOK 2u   // runs when the component's hook is called with a hook id

#define ASYNC_INVALID_HANDLE 0xFFFFFFFFu

// Job tasks without a name are called "AsyncTask" followed by the priority.
#define ASYNC_TASK_NAME_PREFIX "AsyncTask"
#define ASYNC_TASK_NAME_SIZE 32u
// Priority of IEC jobs whose task info gives 0, unless the setting
// "DefaultTaskPriorityIEC" says otherwise.
#define ASYNC_DEFAULT_TASK_PRIORITY_IEC 255

// How long ending a job task waits for it, how long one that ends by itself
// is given before it is destroyed, and how long an application's running
// jobs are awaited.
#define ASYNC_TASK_EXIT_TIMEOUT_MS 2000u
#define ASYNC_TASK_STOP_PENDING_TIMEOUT_MS 10000u
#define ASYNC_APP_JOBS_TIMEOUT_MS 10000u
#define ASYNC_POLL_INTERVAL_MS 100u

// Application manager events that end an application's jobs and job tasks
// (provider CMPID_CmpApp = 2; the parameter record's first word is the
// application).
#define ASYNC_EVT_APP_STOP 0x10004u
#define ASYNC_EVT_APP_RESET 0x1000Eu
#define ASYNC_EVT_APP_DELETE 0x1000Du

// Type info of a job in a job task.
typedef struct {
  const char* pszTaskName;  // null: ASYNC_TASK_NAME_PREFIX followed by the priority
  RTS_UI32 ulPriority;
  RTS_UI32 ulReserved;
  RTS_HANDLE hTask;       // out: the job task
  RTS_UI32 bAutoRelease;  // the task ends itself once it has no more jobs
} ASYNC_TASK_INFO;

// Type info of an event job: the event id is ulEventNumber | ulEventClass.
typedef struct {
  RTS_UI32 ulEventNumber;
  RTS_UI32 ulEventClass;
  CMPID CmpIdProvider;
  RTS_HANDLE hEvent;  // out: the opened event
} ASYNC_EVENT_INFO;

// Type info of a hook job.
typedef struct {
  RTS_UI32 ulHookId;
} ASYNC_HOOK_INFO;

// A native job function gets the parameter. An IEC job function is called
// through the guarded IEC call with an ASYNC_IEC_JOB_PARAMS block and leaves
// its return value in it.
typedef void (*PF_ASYNC_JOB)(void* pParameter);
typedef struct {
  void* pParameter;
  void* pParameter2;
  RTS_UI32 ulResult;
} ASYNC_IEC_JOB_PARAMS;

// Called when a job ends with an exception: the task (RTS_INVALID_HANDLE for
// an exception caught in the job), the state, the exception code and the
// code's application area and offset.
typedef void (*PF_ASYNC_EXCEPTION_CALLBACK)(RTS_HANDLE hTask, RTS_UI32 ulState, RTS_UI32 ulException, RTS_UI32 ulArea,
                                            RTS_UI32 ulOffset);
typedef void (*PF_ASYNC_JOB_END_CALLBACK)(void* pfJob, void* pParameter, RTS_UI32 ulState, RTS_UI32 ulException,
                                          RTS_UI32 ulArea, RTS_UI32 ulOffset);

// The description of a job (13 words; ASYNC_JOB_DESC_12 is the older form
// without the job-end callback).
typedef struct {
  void* pfJob;
  void* pParameter;
  void* pParameter2;
  RTS_UI32* pulState;
  RTS_UI32 bIec;
  RTS_UI32 ulType;       // ASYNC_JOB_TYPE_*
  RTS_UI32 ulTimeoutMs;  // 0: none; counted from the adding
  void* pTypeInfo;       // ASYNC_TASK_INFO, ASYNC_EVENT_INFO or ASYNC_HOOK_INFO
  RTS_UINTPTR reserved[2];
  PF_ASYNC_EXCEPTION_CALLBACK pfExceptionCallback;
  RTS_UI32* pulJobHandle;  // out
  PF_ASYNC_JOB_END_CALLBACK pfJobEndCallback;
} ASYNC_JOB_DESC;

typedef struct {
  void* pfJob;
  void* pParameter;
  void* pParameter2;
  RTS_UI32* pulState;
  RTS_UI32 bIec;
  RTS_UI32 ulType;
  RTS_UI32 ulTimeoutMs;
  void* pTypeInfo;
  RTS_UINTPTR reserved[2];
  PF_ASYNC_EXCEPTION_CALLBACK pfExceptionCallback;
  RTS_UI32* pulJobHandle;
} ASYNC_JOB_DESC_12;

// Parameter records of the IEC exports: the arguments in order, the result
// in the last field.
typedef struct {
  void* pfJob;
  void* pParameter;
  void* pParameter2;
  RTS_UI32* pulState;
  RTS_UI32 bIec;
  RTS_UI32 ulType;
  RTS_UI32 ulTimeoutMs;
  void* pTypeInfo;
  RTS_RESULT* pResult;
  RTS_UI32 Result;  // the job handle
} asyncadd_struct;
typedef struct {
  RTS_UI32 ulJobHandle;
  RTS_RESULT Result;
} asyncremove_struct;
typedef asyncremove_struct asynckill_struct;
typedef struct {
  RTS_RESULT Result;
} asyncremoveall_struct;
typedef struct {
  RTS_UI32 ulJobHandle;
  RTS_UI32* pulValue;
  RTS_RESULT Result;
} asyncgetjobreturnvalue_struct;

#ifdef __cplusplus
extern "C" {
#endif

// ERR_PARAMETER without a function, type info or handle pointer, or for an
// unknown type; ERR_NOT_INITIALISED before CH_INIT2 or after CH_EXIT2;
// ERR_WRONG_STATE for a job of a job task once the job tasks are ending;
// ERR_NOT_IMPLEMENTED when the event of an event job cannot be opened or
// its callback not registered; else the pool's or the task's result. On
// success the handle is written out, the job and the caller's state variable
// are ASYNC_STATE_WAITING.
RTS_RESULT AsyncAdd2(ASYNC_JOB_DESC* pJobDesc);
RTS_RESULT AsyncAdd(ASYNC_JOB_DESC_12* pJobDesc);
// ASYNC_INVALID_HANDLE on failure.
RTS_UI32 AsyncAddJob(void* pfJob, void* pParameter, void* pParameter2, RTS_UI32* pulState, RTS_UI32 bIec,
                     RTS_UI32 ulType, RTS_UI32 ulTimeoutMs, void* pTypeInfo, RTS_RESULT* pResult);
// A waiting job is removed (ASYNC_STATE_REMOVED); ERR_FAILED when it is not
// waiting, ERR_PARAMETER for an unknown handle.
RTS_RESULT AsyncRemove(RTS_UI32 ulJobHandle);
RTS_RESULT AsyncRemoveAll(void);
// AsyncRemove; a running job of a job task that ends itself, in a task other
// than the caller's, also ends that task: the job is removed at once and the
// task ends when the job's function returns.
RTS_RESULT AsyncKill(RTS_UI32 ulJobHandle);
// The stored return value of an IEC job; ERR_PARAMETER for an unknown handle
// or null.
RTS_RESULT AsyncGetJobReturnValue(RTS_UI32 ulJobHandle, RTS_UI32* pulValue);

// IEC exports, all with signature 0 and version CM_EXPORT_VERSION.
void asyncadd(asyncadd_struct* p);
void asyncremove(asyncremove_struct* p);
void asyncremoveall(asyncremoveall_struct* p);
void asynckill(asynckill_struct* p);
void asyncgetjobreturnvalue(asyncgetjobreturnvalue_struct* p);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT CmpAsyncMgrEntry(CMP_INIT_RECORD* pInitRecord);
