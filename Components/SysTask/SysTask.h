// Tasks: every concurrent activity of the runtime runs in a task of this
// component. A task is a thread of the operating system with a record in
// the task table (name, priorities, interval, state, exit request, exception
// handler, task group, per-task values).
//
// A new task waits until it is resumed (SysTaskResume). Its body follows one
// convention: SysTaskEnter, loop while the exit request is 0 (work, then
// sleep or SysTaskWaitInterval), SysTaskLeave, SysTaskEnd(task, 0).
//
// Nothing ends a task from outside: SysTaskExit and SysTaskDestroy request
// the end and wait for it; a task that does not come to its end in time is
// left to end by itself, and its record is released only when its thread
// has ended.
#pragma once

#include "CM.h"
#include "CMUtlHash.h"
#include "RtsTypes.h"
#include "SysCpuHandling.h"

#define CMPID_SysTask 0x00000114
#define SYSTASK_COMPONENT_NAME "SysTask"

// Runtime priorities: 0 (most urgent) to 255, in eight classes of 32. The
// operating system's priority of a task is 255 minus its runtime priority.
#define TASKPRIO_SYSTEM_BASE 0u
#define TASKPRIO_REALTIME_BASE 32u
#define TASKPRIO_HIGH_BASE 64u
#define TASKPRIO_ABOVENORMAL_BASE 96u
#define TASKPRIO_NORMAL_BASE 128u
#define TASKPRIO_BELOWNORMAL_BASE 160u
#define TASKPRIO_LOW_BASE 192u
#define TASKPRIO_LOWEST_BASE 224u
#define TASKPRIO_MAX 255u
#define TASKPRIO_CLASS_SIZE 32u

// Bits of SYS_TASK_INFO.ulState (bit numbers for SysCpuTestAndSet).
#define SYS_TASK_STATE_BIT_ENTERED 1u    // inside SysTaskEnter .. SysTaskLeave
#define SYS_TASK_STATE_BIT_WAITING 2u    // waits for SysTaskResume (new or suspended)
#define SYS_TASK_STATE_BIT_ENDED 3u      // the task has ended
#define SYS_TASK_STATE_BIT_EXCEPTION 4u  // an exception was reported
#define SYS_TASK_STATE_ENTERED (1u << SYS_TASK_STATE_BIT_ENTERED)
#define SYS_TASK_STATE_WAITING (1u << SYS_TASK_STATE_BIT_WAITING)
#define SYS_TASK_STATE_ENDED (1u << SYS_TASK_STATE_BIT_ENDED)
#define SYS_TASK_STATE_EXCEPTION (1u << SYS_TASK_STATE_BIT_EXCEPTION)

// Bits of SYS_TASK_INFO.ulFlags.
#define SYS_TASK_FLAG_AUTO_RELEASE 0x1u  // the record goes when the task ends
#define SYS_TASK_FLAG_ADOPTED 0x2u       // made for a thread this component did not start

// A name of this many characters or more is kept on the heap as well.
#define SYS_TASK_NAME_SIZE 20u
#define SYS_TASK_LOCAL_BUCKETS 17u
// Stack sizes as the records keep them (the operating system may give more).
#define SYS_TASK_DEFAULT_STACK_SIZE 32000u
#define SYS_TASK_MIN_STACK_SIZE 64u
// SysTaskExit waits this long with time-out 0 for a task without interval.
#define SYS_TASK_DEFAULT_EXIT_TIMEOUT_MS 200u
// The task component's own "no key" and "own thread" values.
#define SYS_TASK_INVALID_KEY 0xFFFFFFFFu
#define SYS_TASK_INVALID_OS_HANDLE 0xFFFFFFFFu

struct SYSEXCEPT_FRAME_S;

// What a task's body receives.
typedef struct {
  RTS_HANDLE hTask;     // the task's own handle
  RTS_UI32 bExit;       // 1 once the end was requested; polled by the body
  RTS_UI32 ulInterval;  // microseconds
  void* pParam;         // the user parameter given at creation
} SYS_TASK_PARAM;

typedef void (*PFSYS_TASK_ENTRY)(SYS_TASK_PARAM* pParam);
typedef RTS_RESULT (*PFSYS_TASK_EXCEPTION_HANDLER)(RTS_HANDLE hTask, RTS_UI32 ulException, SYSCPU_CONTEXT context);

// The operating-system block of a task (run-time library heap).
typedef struct {
  RTS_UI64 ullIntervalStampUs;  // the deadline the last SysTaskWaitInterval released the task for
  RTS_HANDLE hOSTask;           // the kernel task that carries the thread
  RTS_UI32 ulRelease;           // who releases the record at the end (operating-system part)
} SYS_TASK_OS;

// The task record; a task handle is its address.
typedef struct {
  RTS_UI32 ulOSHandle;  // SYS_TASK_INVALID_OS_HANDLE until the thread has started
  RTS_UI32 ulState;     // SYS_TASK_STATE_*, changed only atomically
  SYS_TASK_PARAM param;
  RTS_UI32 ulPriority;    // runtime priority after the band mapping
  RTS_UI32 ulOSPriority;  // 255 minus the priority last set
  RTS_UI32 ulInterval;    // microseconds, 0 = not cyclic
  RTS_UI32 ulStackSize;
  PFSYS_TASK_ENTRY pfEntry;
  char szName[SYS_TASK_NAME_SIZE];
  PFSYS_TASK_EXCEPTION_HANDLER pfExceptionHandler;
  SYSCPU_CONTEXT context;  // of the last exception
  SYS_TASK_OS* pOSBlock;
  RTS_UI32 ulFlags;  // SYS_TASK_FLAG_*
  struct SYSEXCEPT_FRAME_S* pExceptionFrames;
  char* pszLongName;      // names of SYS_TASK_NAME_SIZE characters or more, else null
  RTS_HANDLE hTaskGroup;  // RTS_INVALID_HANDLE when bound to none
  CMUTLHASH_TABLE localValues;
  CMUTLHASH_ENTRY* apLocalBuckets[SYS_TASK_LOCAL_BUCKETS];
  RTS_UI32 ulAdoptedThread;  // OS handle of the thread an adopted record belongs to
} SYS_TASK_INFO;

#ifdef __cplusplus
#include <atomic>
// A task's context is written by whoever suspends it or raises its exception
// and read by others: word by word and atomically, so no reader sees a torn
// word while two writers meet.
inline void SysTaskStoreContext(SYS_TASK_INFO* pTask, const SYSCPU_CONTEXT& context) {
  std::atomic_ref<RTS_UINTPTR>(pTask->context.Pc).store(context.Pc);
  std::atomic_ref<RTS_UINTPTR>(pTask->context.Bp).store(context.Bp);
  std::atomic_ref<RTS_UINTPTR>(pTask->context.Sp).store(context.Sp);
}
inline SYSCPU_CONTEXT SysTaskLoadContext(SYS_TASK_INFO* pTask) {
  return SYSCPU_CONTEXT{std::atomic_ref<RTS_UINTPTR>(pTask->context.Pc).load(),
                        std::atomic_ref<RTS_UINTPTR>(pTask->context.Bp).load(),
                        std::atomic_ref<RTS_UINTPTR>(pTask->context.Sp).load()};
}
#endif

// Events (provider CMPID_SysTask).
#define EVT_SysTaskCreate 0x10001u       // a task was created; parameter EVTPARAM_SysTask
#define EVT_SysTaskDelete 0x10002u       // a record is about to be released; EVTPARAM_SysTask
#define EVT_SysTaskMapPriority 0x10004u  // a priority is mapped; EVTPARAM_SysTaskMapPriority
#define EVT_SysTaskLeave 0x10005u        // SysTaskLeave was called; EVTPARAM_SysTask
#define EVTPARAMID_SysTask 1
#define EVTPARAMID_SysTaskMapPriority 2
#define EVTVERSION_SysTask 1
typedef struct {
  RTS_HANDLE hTask;
} EVTPARAM_SysTask;
// A callback replaces the band mapping by writing another mapped priority
// and result ERR_OK.
typedef struct {
  RTS_HANDLE hTask;  // null
  RTS_UI32 ulPriority;
  RTS_UI32 ulMappedPriority;  // in/out, preset to ulPriority
  RTS_RESULT Result;          // in/out, preset to ERR_UNAVAILABLE
} EVTPARAM_SysTaskMapPriority;

#ifdef __cplusplus
extern "C" {
#endif

// Creation and ending. Every operation on a task answers ERR_PARAMETER for an
// invalid handle (0 or RTS_INVALID_HANDLE).
RTS_HANDLE SysTaskCreate(const char* pszName, PFSYS_TASK_ENTRY pfEntry, void* pParam, RTS_UI32 ulPriority,
                         RTS_UI32 ulInterval, RTS_UI32 ulStackSize, PFSYS_TASK_EXCEPTION_HANDLER pfExceptionHandler,
                         RTS_RESULT* pResult);
RTS_HANDLE SysTaskCreateInGroup(const char* pszName, const char* pszTaskGroup, PFSYS_TASK_ENTRY pfEntry, void* pParam,
                                RTS_UI32 ulPriority, RTS_UI32 ulInterval, RTS_UI32 ulStackSize,
                                PFSYS_TASK_EXCEPTION_HANDLER pfExceptionHandler, RTS_RESULT* pResult);
RTS_RESULT SysTaskResume(RTS_HANDLE hTask);
RTS_RESULT SysTaskSetExit(RTS_HANDLE hTask);
// Requests the end, waits for it (time-out 0: twice the interval, else
// SYS_TASK_DEFAULT_EXIT_TIMEOUT_MS) and removes the task; a task that does not
// end in time is left to end by itself and removed then. ERR_OK.
RTS_RESULT SysTaskExit(RTS_HANDLE hTask, RTS_UI32 ulTimeoutMs);
// ERR_OK ended (or outside its Enter/Leave section when the time ran out),
// ERR_FAILED the task waits for its resume, ERR_TIMEOUT the time ran out
// inside the section.
RTS_RESULT SysTaskJoin(RTS_HANDLE hTask, RTS_UI32 ulTimeoutMs);
// Requests the end of the task and marks it ended; the record stays.
RTS_RESULT SysTaskDestroy(RTS_HANDLE hTask);
// The last call of a task's body; does not return for a valid handle.
RTS_RESULT SysTaskEnd(RTS_HANDLE hTask, RTS_UI32 ulExitCode);
// With auto-release the task's record goes when it ends by itself; its
// handle is then no longer valid for anyone (no SysTaskExit or Join of it).
RTS_RESULT SysTaskAutoReleaseOnExit(RTS_HANDLE hTask);
RTS_RESULT SysTaskClearAutoReleaseOnExit(RTS_HANDLE hTask);

// Inside a task.
RTS_RESULT SysTaskEnter(RTS_HANDLE hTask);
RTS_RESULT SysTaskLeave(RTS_HANDLE hTask);
RTS_RESULT SysTaskWaitSleep(RTS_HANDLE hTask, RTS_UI32 ulMilliseconds);
RTS_RESULT SysTaskWaitSleepUs(RTS_HANDLE hTask, RTS_UI64* pullMicroseconds);
// Gives the processor to another ready task of the same priority (a reader
// that spins on an entry another task is still writing).
RTS_RESULT SysTaskYield(void);
// Sleeps until one interval after the previous release (a fixed grid while
// the task keeps up; a late call does not sleep and starts a new grid).
RTS_RESULT SysTaskWaitInterval(RTS_HANDLE hTask);
// Another task stops where it is (the call returns once it has stopped, or
// after a second at most); SysTaskGetContext then tells where.
RTS_RESULT SysTaskSuspend(RTS_HANDLE hTask);
// RTS_INVALID_HANDLE: the calling thread; also the exception handler this
// component offers the exception component.
RTS_RESULT SysTaskGenerateException(RTS_HANDLE hTask, RTS_UI32 ulException, SYSCPU_CONTEXT context);

// Queries and settings.
RTS_RESULT SysTaskGetCurrent(RTS_HANDLE* phTask);
RTS_RESULT SysTaskGetCurrentOSHandle(RTS_UI32* pulOSHandle);
RTS_UI32 SysTaskGetOSHandle(RTS_HANDLE hTask);
RTS_HANDLE SysTaskGetByOSHandle(RTS_UI32 ulOSHandle, RTS_RESULT* pResult);
RTS_RESULT SysTaskGetInfo(RTS_HANDLE hTask, SYS_TASK_INFO** ppInfo);
char* SysTaskGetName(RTS_HANDLE hTask, RTS_RESULT* pResult);
RTS_RESULT SysTaskGetPriority(RTS_HANDLE hTask, RTS_UI32* pulPriority);
RTS_RESULT SysTaskGetOSPriority(RTS_HANDLE hTask, RTS_UI32* pulOSPriority);
// ERR_FAILED when the operating system refuses the priority.
RTS_RESULT SysTaskSetPriority(RTS_HANDLE hTask, RTS_UI32 ulPriority);
RTS_RESULT SysTaskGetInterval(RTS_HANDLE hTask, RTS_UI32* pulInterval);
RTS_RESULT SysTaskSetInterval(RTS_HANDLE hTask, RTS_UI32 ulInterval);
// The context of the task's last exception, or where the last suspension by
// another task stopped it.
RTS_RESULT SysTaskGetContext(RTS_HANDLE hTask, SYSCPU_CONTEXT* pContext);
RTS_RESULT SysTaskCheckStack(RTS_HANDLE hTask, RTS_UINTPTR ulArgument);
// The table from the newest task to the oldest: ERR_FAILED empty,
// ERR_NOT_INITIALISED not created; ERR_NO_OBJECT after the last.
RTS_HANDLE SysTaskGetFirst(RTS_RESULT* pResult);
RTS_HANDLE SysTaskGetNext(RTS_HANDLE hTask, RTS_RESULT* pResult);

// Per-task values of the calling thread, by local-storage key.
RTS_RESULT SysTaskAllocLocalKey(RTS_UI32* pulKey);
RTS_RESULT SysTaskFreeLocalKey(RTS_UI32* pulKey);
RTS_RESULT SysTaskSetLocalValue(RTS_UI32 ulKey, void* pValue);
void* SysTaskGetLocalValue(RTS_UI32 ulKey, RTS_RESULT* pResult);

// Between the generic part and the operating-system part
// (Platforms/Integrity/Sys/SysTaskIntegrity.cpp).
// The operating-system part's answers to the component's hooks (at
// CH_INIT_SYSTEM it prepares the suspension of tasks, once).
RTS_RESULT SysTaskOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
// Starts the thread of a record the generic part has taken and named, and
// waits until it waits for its resume. On failure the record is released.
RTS_RESULT SysTaskOSCreateThread(SYS_TASK_INFO* pTask, PFSYS_TASK_ENTRY pfEntry, void* pParam, RTS_UI32 ulPriority,
                                 RTS_UI32 ulInterval, RTS_UI32 ulStackSize,
                                 PFSYS_TASK_EXCEPTION_HANDLER pfExceptionHandler);
// Generic part: the band mapping of a priority (ERR_FAILED for a priority above
// TASKPRIO_MAX or an unreadable setting, the priority then unchanged);
// releasing a record (event, group, table, names, values); posting the creation
// event.
RTS_RESULT SysTaskMapPriority(RTS_UI32 ulPriority, RTS_UI32* pulMapped);
void SysTaskReleaseRecord(SYS_TASK_INFO* pTask);
void SysTaskPostCreated(SYS_TASK_INFO* pTask);
// Whether the task runs IEC code (it is bound to an IEC task group).
RTS_BOOL SysTaskIsIecTask(const SYS_TASK_INFO* pTask);

// Parameter records of the IEC exports: the arguments in order, then the
// result.
typedef struct {
  const char* pszName;
  PFSYS_TASK_ENTRY* ppfEntry;
  void* pParam;
  RTS_UI32 ulPriority;
  RTS_UI32 ulInterval;
  RTS_UI32 ulStackSize;
  PFSYS_TASK_EXCEPTION_HANDLER pfExceptionHandler;
  RTS_HANDLE* phTask;
  RTS_RESULT Result;
} systaskcreate_struct;
typedef struct {
  const char* pszName;
  PFSYS_TASK_ENTRY* ppfEntry;
  void* pParam;
  RTS_UI32 ulPriority;
  RTS_UI32 ulInterval;
  RTS_UI32 ulStackSize;
  PFSYS_TASK_EXCEPTION_HANDLER pfExceptionHandler;
  RTS_RESULT* pResult;
  RTS_HANDLE Result;
} systaskcreate2_struct;
typedef struct {
  RTS_HANDLE hTask;
  RTS_UI32 ulTimeoutMs;
  RTS_RESULT Result;
} systaskexit_struct;
typedef systaskexit_struct systaskjoin_struct;
typedef struct {
  RTS_HANDLE hTask;
  RTS_RESULT Result;
} systasksetexit_struct;
typedef systasksetexit_struct systaskautoreleaseonexit_struct;
typedef systasksetexit_struct systaskdestroy_struct;
typedef systasksetexit_struct systasksuspend_struct;
typedef systasksetexit_struct systaskresume_struct;
typedef systasksetexit_struct systaskwaitinterval_struct;
typedef systasksetexit_struct systaskenter_struct;
typedef systasksetexit_struct systaskleave_struct;
typedef struct {
  RTS_HANDLE hTask;
  RTS_UI32 ulExitCode;
  RTS_RESULT Result;
} systaskend_struct;
typedef struct {
  RTS_HANDLE hTask;
  RTS_UI32 ulMilliseconds;
  RTS_RESULT Result;
} systaskwaitsleep_struct;
typedef struct {
  RTS_HANDLE hTask;
  RTS_UI64* pullMicroseconds;
  RTS_RESULT Result;
} systaskwaitsleepus_struct;
typedef struct {
  RTS_HANDLE* phTask;
  RTS_RESULT Result;
} systaskgetcurrent_struct;
typedef struct {
  RTS_UI32* pulOSHandle;
  RTS_RESULT Result;
} systaskgetcurrentoshandle_struct;
typedef struct {
  RTS_HANDLE hTask;
  RTS_UI32 ulPriority;
  RTS_RESULT Result;
} systasksetpriority_struct;
typedef struct {
  RTS_HANDLE hTask;
  RTS_UI32* pulPriority;
  RTS_RESULT Result;
} systaskgetpriority_struct;
typedef systaskgetpriority_struct systaskgetospriority_struct;
typedef struct {
  RTS_HANDLE hTask;
  SYS_TASK_INFO** ppInfo;
  RTS_RESULT Result;
} systaskgetinfo_struct;
typedef struct {
  RTS_HANDLE hTask;
  RTS_RESULT* pResult;
  char* Result;
} systaskgetname_struct;
typedef struct {
  RTS_HANDLE hTask;
  SYSCPU_CONTEXT* pContext;
  RTS_RESULT Result;
} systaskgetcontext_struct;
typedef struct {
  RTS_HANDLE hTask;
  RTS_UI32 ulException;
  SYSCPU_CONTEXT context;
  RTS_RESULT Result;
} systaskgenerateexception_struct;
typedef struct {
  RTS_HANDLE hTask;
  RTS_UINTPTR ulArgument;
  RTS_RESULT Result;
} systaskcheckstack_struct;
typedef struct {
  RTS_HANDLE hTask;
  RTS_UI32 Result;
} systaskgetoshandle_struct;
typedef struct {
  RTS_HANDLE hTask;
  RTS_UI32 ulInterval;
  RTS_RESULT Result;
} systasksetinterval_struct;
typedef struct {
  RTS_HANDLE hTask;
  RTS_UI32* pulInterval;
  RTS_RESULT Result;
} systaskgetinterval_struct;

// IEC exports, version CM_EXPORT_VERSION; signature 0 but
// systaskautoreleaseonexit (0x3A77FA5D) and systaskgetname (0xC7690C59).
// systaskcreate and systaskcreate2 create in the group "IEC-Tasks";
// systaskcreate resumes the new task.
void systaskcreate(systaskcreate_struct* p);
void systaskcreate2(systaskcreate2_struct* p);
void systaskexit(systaskexit_struct* p);
void systasksetexit(systasksetexit_struct* p);
void systaskautoreleaseonexit(systaskautoreleaseonexit_struct* p);
void systaskdestroy(systaskdestroy_struct* p);
void systasksuspend(systasksuspend_struct* p);
void systaskresume(systaskresume_struct* p);
void systaskend(systaskend_struct* p);
void systaskwaitsleep(systaskwaitsleep_struct* p);
void systaskwaitsleepus(systaskwaitsleepus_struct* p);
void systaskwaitinterval(systaskwaitinterval_struct* p);
void systaskjoin(systaskjoin_struct* p);
void systaskgetcurrent(systaskgetcurrent_struct* p);
void systaskgetcurrentoshandle(systaskgetcurrentoshandle_struct* p);
void systasksetpriority(systasksetpriority_struct* p);
void systaskgetpriority(systaskgetpriority_struct* p);
void systaskgetospriority(systaskgetospriority_struct* p);
void systaskgetinfo(systaskgetinfo_struct* p);
void systaskgetname(systaskgetname_struct* p);
void systaskenter(systaskenter_struct* p);
void systaskleave(systaskleave_struct* p);
void systaskgetcontext(systaskgetcontext_struct* p);
void systaskgenerateexception(systaskgenerateexception_struct* p);
void systaskcheckstack(systaskcheckstack_struct* p);
void systaskgetoshandle(systaskgetoshandle_struct* p);
void systasksetinterval(systasksetinterval_struct* p);
void systaskgetinterval(systaskgetinterval_struct* p);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT SysTaskEntry(CMP_INIT_RECORD* pInitRecord);
