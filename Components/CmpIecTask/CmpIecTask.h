// IEC tasks: the tasks of the loaded applications. Compiled IEC code
// describes its tasks (IEC_TASK_DESC, iec_abi.h) in its own memory and hands
// them over with __sys__setup__tasks; for each the component keeps an
// IEC_TASK object, registers it with the scheduler, which gives it an
// operating-system task, and lists it with all other tasks by priority. One
// cycle of a task (IecTaskCycle) is a guarded call of its code with cycle
// and jitter statistics and a watchdog around it. Other components and
// libraries hook functions into fixed slots of a task's cycle (slot POUs).
//
// The task handle is the address of the IEC_TASK object. Every status bit
// of a description and every flag of an object is changed with the atomic
// bit operation (SysCpuTestAndSetBit), never by a plain store.
#pragma once

#include "CM.h"
#include "CmpMemPool.h"
#include "RtsTypes.h"
#include "SysCpuHandling.h"
#include "iec_abi.h"

#define CMPID_CmpIecTask 0x11u
#define IECTASK_COMPONENT_NAME "CmpIecTask"

// Task arguments that stand for a call from outside every IEC task.
#define IECTASK_OUTSIDE_CALL ((RTS_HANDLE)(~(RTS_UINTPTR)0))
#define IECTASK_OUTSIDE_CALL2 ((RTS_HANDLE)(~(RTS_UINTPTR)1))

// A timeout argument that asks for the default.
#define IECTASK_DEFAULT_TIMEOUT (-2)

// Flags of IEC_TASK.ulFlags.
#define IECTASK_FLAG_VISU 0x1u                    // the visualisation task (setting VisuTask)
#define IECTASK_FLAG_SCHEDULING_DISABLED 0x2u     // the scheduler does not run its cycles
#define IECTASK_FLAG_STOP_REQUESTED 0x4u          // by an exception or a stop
#define IECTASK_FLAG_NO_TIMESLICE_SUSPEND 0x8u    // never suspended by the time slicer
#define IECTASK_FLAG_IN_EXCEPTION 0x10u           // raised by the scheduler
#define IECTASK_FLAG_OS_TASK_SUSPENDED 0x20u      // its operating-system task waits for a resume
#define IECTASK_FLAG_IN_CYCLE_AT_RESET 0x40u      // was inside its cycle when a reset began
#define IECTASK_FLAG_SUSPEND_AFTER_IO 0x80u       // suspend it when it leaves its I/O update
#define IECTASK_FLAG_IN_IO_UPDATE 0x100u          // between the I/O-update slots
#define IECTASK_FLAG_WATCHDOG_WAS_OFF 0x200u      // the watchdog was off during the last cycle
#define IECTASK_FLAG_EXCLUSIVE_SUSPENDED 0x1000u  // suspended for an exclusive section
#define IECTASK_FLAG_NO_TASK_GAP_WAIT 0x2000u     // halted on a breakpoint

// The first word of a pseudo task record.
#define IECTASK_PSEUDO_MAGIC 0x76543210u
// The heap description behind a pseudo task record: a description whose
// name is set.
#define IECTASK_PSEUDO_DESC_SIZE ((RTS_UI32)sizeof(IEC_TASK_DESC))

// Slot POUs in the task object's own memory before the pool grows.
#define IECTASK_STATIC_SLOTS 10u
// A block of the slot pool: the entry and the list links.
#define IECTASK_SLOT_BLOCK_SIZE 40u

// IEC_TASK_SLOT_ENTRY: one function hooked into a slot of a task's cycle.
typedef struct {
  RTS_VOID_FCTPTR pfPou;
  RTS_I32 iSlot;
  RTS_UI32 bActive;
  RTS_UI32 bIecFunction;  // 1: IEC code (called guarded), 0: a native function of the task handle
} IEC_TASK_SLOT_ENTRY;

// A native slot POU.
typedef void (*PF_IECTASK_SLOT_POU)(RTS_HANDLE hTask);

// The jitter-trace records of a task: latency, periodic jitter, release
// jitter.
#define IECTASK_JITTER_RECORDS 3u

// IEC_TASK: the runtime object of one task (a block of the task pool). Its
// address is the task handle. A pseudo task record has the same layout,
// IECTASK_PSEUDO_MAGIC in ulTaskId, invalid self and scheduler handles and
// the operating-system task in hSem.
typedef struct IEC_TASK_S {
  RTS_UI32 ulTaskId;             // (application id << 16) + task index
  RTS_UI32 bWatchdogOffInCycle;  // set by iectaskdisablewatchdog, cleared at each cycle start
  RTS_HANDLE hSlotPool;          // RTS_INVALID_HANDLE until the first slot POU
  RTS_HANDLE hIecTask;           // the object itself
  RTS_HANDLE hSchedTask;         // the scheduler's record
  struct APPLICATION_S* pApp;
  IEC_TASK_DESC* pTaskDesc;
  SYSCPU_CONTEXT Context;    // saved at an exception
  RTS_UI64 ullStartTime;     // µs, of the current cycle
  RTS_UI64 ullCycleTimeSum;  // µs, for the average
  RTS_UI32 ulStackSize;      // of the operating-system task, 0: the default
  // The slot pool with its first IECTASK_STATIC_SLOTS blocks.
  RTS_UI64 aullSlotPoolMemory[(MEMPOOL_STATIC_SIZE(IECTASK_STATIC_SLOTS, IECTASK_SLOT_BLOCK_SIZE) + 7u) / 8u];
  RTS_UI32 ulLastOverrunCycle;  // cycle count at the last watchdog overrun
  RTS_UI32 ulFlags;             // IECTASK_FLAG_*
  RTS_UI32 ulConsecutiveOverruns;
  RTS_I32 iWatchdogDisableNesting;
  RTS_HANDLE hTracePacket;
  RTS_HANDLE hTraceRecord;
  RTS_HANDLE hJitterPacket;
  RTS_HANDLE ahJitterRecords[IECTASK_JITTER_RECORDS];
  RTS_HANDLE hSem;
  // Statistics of the releases.
  RTS_UI64 ullExpectedRelease;
  RTS_UI32 bStatisticsValid;
  RTS_UI64 ullPreviousStart;
  RTS_UI64 ullPeriod;
  RTS_UI64 ullLastActivation;  // set by the scheduler when it releases the task
  RTS_I64 llReleaseJitter;
  RTS_I64 llReleaseJitterMin;
  RTS_I64 llReleaseJitterMax;
  RTS_UI64 ullLatency;
  RTS_UI64 ullLatencyMin;
  RTS_UI64 ullLatencyMax;
  RTS_UI32 ulMaxConsecutiveOverruns;
  RTS_UI32 ulTotalOverruns;
  // What the runtime calls and writes, as the description named it at the
  // creation, where it was checked against the application's areas: the
  // description lies in IEC memory, which IEC code may change.
  IEC_FUNCTION pfEntry;
  IEC_FUNCTION pfEventCondition;
  IEC_JITTER_ENTRY* pJitterHistogram;
  RTS_UI32 ulNumJitterEntries;
} IEC_TASK;

// ---- Events (provider CMPID_CmpIecTask) --------------------------------------

#define EVT_IecTaskInputsRead 0x10001u         // slot IEC_SLOT_INPUTS_END
#define EVT_IecTaskOutputsWriteBegin 0x10002u  // slot IEC_SLOT_OUTPUTS_BEGIN
#define EVT_IecTaskInputsReadBegin 0x10003u    // slot IEC_SLOT_INPUTS_BEGIN
#define EVT_IecTaskOutputsWritten 0x10004u     // slot IEC_SLOT_OUTPUTS_END
#define EVT_IecTaskBreakpointWait 0x10005u
#define EVT_IecTaskCreateDone 0x10006u
#define EVT_IecTaskDeletePrepare 0x10007u
#define EVT_IecTaskReloadDone 0x10008u  // the record holds a copy of the old object
typedef struct {
  IEC_TASK* pTask;
} EVTPARAM_CmpIecTask;
#define EVTPARAMID_CmpIecTask 1
#define EVTVERSION_CmpIecTask 1

// The supervised operation of the I/O update (provider CMPID_CmpIecTask).
#define IECTASK_SUPERVISION_IO_UPDATE 1u

#ifdef __cplusplus
extern "C" {
#endif

struct APPLICATION_S;

// ---- Exports for compiled code (parameter records in iec_abi.h) ---------------

// Creates all tasks of the application the record names.
void __sys__setup__tasks(sys__setup__tasks_struct* p);
void __sys__register__slot__pou(sys__register__slot__pou_struct* p);
void __sys__unregister__slot__pou(sys__unregister__slot__pou_struct* p);
void __sys__rts__cycle(sys__rts__cycle_struct* p);
void __sys__rts__cycle__2(sys__rts__cycle__2_struct* p);

// ---- Exports for IEC libraries ----------------------------------------------

typedef struct {
  struct APPLICATION_S* pApp;
  IEC_TASK_DESC* pTaskDesc;
  RTS_RESULT* pResult;
  RTS_HANDLE Result;
} iectaskcreate_struct;
typedef struct {
  struct APPLICATION_S* pApp;
  IEC_TASK_DESC* pTaskDesc;
  const char* pszTaskGroup;
  RTS_RESULT* pResult;
  RTS_HANDLE Result;
} iectaskcreate2_struct;
typedef struct {
  RTS_HANDLE hTask;
  RTS_UI32 ulTimeoutMs;
  RTS_RESULT Result;
} iectaskdelete2_struct;
typedef struct {
  RTS_HANDLE hTask;
  RTS_UI32 ulTimeoutMs;
  RTS_UI32* pulJobState;
  RTS_RESULT* pDeleteResult;
  RTS_RESULT Result;
} iectaskdelete3_struct;
typedef struct {
  RTS_RESULT* pResult;
  RTS_HANDLE Result;
} iectaskgetcurrent_struct;
typedef struct {
  RTS_HANDLE hTask;
  RTS_RESULT* pResult;
  IEC_TASK_DESC* Result;
} iectaskgetinfo2_struct;
typedef struct {
  RTS_HANDLE hTask;
  RTS_RESULT Result;
} iectaskenablewatchdog_struct;
typedef iectaskenablewatchdog_struct iectaskdisablewatchdog_struct;
typedef iectaskenablewatchdog_struct iectaskenablewatchdog2_struct;
typedef iectaskenablewatchdog_struct iectaskdisablewatchdog2_struct;
typedef iectaskenablewatchdog_struct iectaskenablescheduling_struct;
typedef iectaskenablewatchdog_struct iectaskdisablescheduling_struct;
typedef iectaskenablewatchdog_struct iectaskresetstatistics_struct;
typedef struct {
  RTS_UI8 Result;
} iectaskgetprofiling_struct;
typedef struct {
  const char* pszApplication;
  RTS_RESULT* pResult;
  RTS_HANDLE Result;
} iectaskgetfirst_struct;
typedef struct {
  const char* pszApplication;
  RTS_HANDLE hPrevTask;
  RTS_RESULT* pResult;
  RTS_HANDLE Result;
} iectaskgetnext_struct;
typedef struct {
  RTS_HANDLE hTask;
  RTS_UI32 ulTimeoutMs;
  RTS_RESULT* pResult;
  RTS_HANDLE Result;
} iectaskreload_struct;
typedef struct {
  RTS_HANDLE hTask;
  struct IEC_TASK_S* Result;
} iectaskgetdesc_struct;
typedef struct {
  RTS_HANDLE hTask;
  RTS_UI8* pbyBuffer;
  RTS_UI32 ulBufferSize;
  RTS_RESULT Result;
} iectaskgetwatchdoghitcount_struct;
// What iectaskgetwatchdoghitcount copies.
typedef struct {
  RTS_UI32 ulMaxConsecutiveOverruns;
  RTS_UI32 ulTotalOverruns;
} IECTASK_WATCHDOG_HITS;

void iectaskcreate(iectaskcreate_struct* p);
void iectaskcreate2(iectaskcreate2_struct* p);
// Queue a job "DeleteIecTask" / "DeleteIecTask3" that deletes the task:
// ERR_CALL_AGAIN when it was queued.
void iectaskdelete2(iectaskdelete2_struct* p);
void iectaskdelete3(iectaskdelete3_struct* p);
void iectaskgetcurrent(iectaskgetcurrent_struct* p);
void iectaskgetinfo2(iectaskgetinfo2_struct* p);
void iectaskenablewatchdog(iectaskenablewatchdog_struct* p);
void iectaskdisablewatchdog(iectaskdisablewatchdog_struct* p);
void iectaskenablewatchdog2(iectaskenablewatchdog2_struct* p);
void iectaskdisablewatchdog2(iectaskdisablewatchdog2_struct* p);
void iectaskgetprofiling(iectaskgetprofiling_struct* p);
void iectaskgetfirst(iectaskgetfirst_struct* p);
void iectaskgetnext(iectaskgetnext_struct* p);
void iectaskgetconfig(iectaskgetconfig_struct* p);
void iectaskgetinfo(iectaskgetinfo_struct* p);
void iectaskreload(iectaskreload_struct* p);
void iectaskenablescheduling(iectaskenablescheduling_struct* p);
void iectaskdisablescheduling(iectaskdisablescheduling_struct* p);
void iectaskresetstatistics(iectaskresetstatistics_struct* p);
void iectaskgetdesc(iectaskgetdesc_struct* p);
// A buffer under sizeof(IECTASK_WATCHDOG_HITS) is refused with ERR_PARAMETER.
void iectaskgetwatchdoghitcount(iectaskgetwatchdoghitcount_struct* p);

// ---- Tasks --------------------------------------------------------------------

// A new task of the description, with scheduling disabled: ERR_PARAMETER for
// a null application or description; ERR_FAILED (and exception 37 for the
// caller) for a description that is refused or does not lie in the
// application's areas; ERR_NO_MEMORY; ERR_FAILED when the scheduler refuses
// it.
RTS_HANDLE IecTaskCreate(struct APPLICATION_S* pApp, IEC_TASK_DESC* pTaskDesc, RTS_RESULT* pResult);
// iTimeoutMs IECTASK_DEFAULT_TIMEOUT: the scheduler's default. A task whose
// operating-system task does not end stays valid, at the end of the list,
// and the error is answered.
RTS_RESULT IecTaskDelete(RTS_HANDLE hTask, RTS_I32 iTimeoutMs);
// Every valid task of the application (null: of all); the first error.
RTS_RESULT IecTaskDeleteAll(struct APPLICATION_S* pApp, RTS_I32 iTimeoutMs);
// Deletes the task and creates it again from its description with its slot
// POUs; *pResult gets the delete's result.
RTS_HANDLE IecTaskReload(RTS_HANDLE hTask, RTS_I32 iTimeoutMs, RTS_RESULT* pResult);

// ERR_PARAMETER for an invalid handle.
RTS_RESULT IecTaskEnableScheduling(RTS_HANDLE hTask);
RTS_RESULT IecTaskDisableScheduling(RTS_HANDLE hTask);
// Enables every valid task of the application that is not in exception and
// lets the scheduler start them: ERR_OK, ERR_FAILED when the scheduler fails.
RTS_RESULT IecTaskEnableSchedulingAll(struct APPLICATION_S* pApp);
// Disables every other valid task; ERR_PARAMETER for a null application.
RTS_RESULT IecTaskDisableSchedulingAll(struct APPLICATION_S* pApp, RTS_HANDLE hSkipTask, RTS_I32 iTimeoutMs);
RTS_RESULT IecTaskEnableWatchdog(RTS_HANDLE hTask);
RTS_RESULT IecTaskDisableWatchdog(RTS_HANDLE hTask);
// Nestable suspension of the watchdog: Disable2 counts up; Enable2 answers
// ERR_OK below 1, ERR_CALL_AGAIN while the count stays above 0, and at 0 the
// watchdog is back (but off for the rest of the cycle).
RTS_RESULT IecTaskEnableWatchdog2(IEC_TASK* pTask);
RTS_RESULT IecTaskDisableWatchdog2(IEC_TASK* pTask);

// ---- Slot POUs ----------------------------------------------------------------

// Registers the function in the slot (bIecFunction 1: IEC code); the same
// slot and function again only activate the entry. ERR_NO_MEMORY without a
// block, ERR_PARAMETER for an invalid task or a null function.
RTS_RESULT IecTaskRegisterSlotPou(IEC_TASK* pTask, RTS_I32 iSlot, RTS_VOID_FCTPTR pfPou, RTS_UI32 bIecFunction);
// ERR_NO_OBJECT when the task has no such entry.
RTS_RESULT IecTaskUnregisterSlotPou(IEC_TASK* pTask, RTS_I32 iSlot, RTS_VOID_FCTPTR pfPou);
// Clears the active flag of the entry {slot, function, IEC flag}; ERR_NO_OBJECT
// when none matches.
RTS_RESULT IecTaskDeactivateSlotPou(IEC_TASK* pTask, RTS_I32 iSlot, RTS_VOID_FCTPTR pfPou, RTS_UI32 bIecFunction);
// The same on every valid task of the application: ERR_FAILED when any task
// failed, ERR_PARAMETER for null arguments.
RTS_RESULT IecTaskRegisterSlotPouAll(struct APPLICATION_S* pApp, RTS_I32 iSlot, RTS_VOID_FCTPTR pfPou,
                                     RTS_UI32 bIecFunction);
RTS_RESULT IecTaskUnregisterSlotPouAll(struct APPLICATION_S* pApp, RTS_I32 iSlot, RTS_VOID_FCTPTR pfPou);
RTS_RESULT IecTaskDeactivateSlotPouAll(struct APPLICATION_S* pApp, RTS_I32 iSlot, RTS_VOID_FCTPTR pfPou,
                                       RTS_UI32 bIecFunction);

// ---- Lookups ------------------------------------------------------------------

// The object of a handle; null for 0 and RTS_INVALID_HANDLE.
IEC_TASK* IecTaskGetDesc(RTS_HANDLE hTask);
// The valid tasks of the application in list order: ERR_NO_OBJECT at the
// end, ERR_NOT_INITIALISED before CH_INIT2, ERR_PARAMETER for an invalid
// previous handle.
RTS_HANDLE IecTaskGetFirst(struct APPLICATION_S* pApp, RTS_RESULT* pResult);
RTS_HANDLE IecTaskGetNext(struct APPLICATION_S* pApp, RTS_HANDLE hPrevTask, RTS_RESULT* pResult);
// By the application's and the task's names (exact compare); ERR_NO_OBJECT.
RTS_HANDLE IecTaskGetByName(const char* pszAppName, const char* pszTaskName, RTS_RESULT* pResult);
RTS_HANDLE IecTaskGetById(RTS_UI32 ulTaskId, RTS_RESULT* pResult);
RTS_HANDLE IecTaskGetByIndex(struct APPLICATION_S* pApp, RTS_I32 iIndex, RTS_RESULT* pResult);
RTS_I32 IecTaskGetNumOfTasks(struct APPLICATION_S* pApp, RTS_RESULT* pResult);
// The calling IEC task, or RTS_INVALID_HANDLE with ERR_FAILED; a pseudo
// task record of the calling operating-system task is answered with ERR_OK.
RTS_HANDLE IecTaskGetCurrent(RTS_RESULT* pResult);
// The application of an IEC task; null for RTS_INVALID_HANDLE.
struct APPLICATION_S* IecTaskGetApplication(RTS_HANDLE hTask);
// The first task of the application that stands in exception, or
// RTS_INVALID_HANDLE.
RTS_HANDLE IecTaskGetFirstInException(struct APPLICATION_S* pApp);
// The context of a task (RTS_INVALID_HANDLE: the first one in exception of a
// stopped application): its saved one, else where its operating-system task
// stopped. ERR_OK when the frame pointer is known, ERR_FAILED when not,
// ERR_PARAMETER for a null out-parameter or no such task.
RTS_RESULT IecTaskGetContext(RTS_HANDLE hTask, SYSCPU_CONTEXT* pContext);

// ---- Pseudo task records ------------------------------------------------------

// A record for an operating-system task that is no IEC task but calls IEC
// code: ERR_PARAMETER for an invalid task or a null name, ERR_NO_MEMORY.
RTS_HANDLE IecTaskCreatePseudo(RTS_HANDLE hOSTask, const char* pszName, RTS_RESULT* pResult);
// ERR_FAILED when the record is not in the pool, ERR_PARAMETER without the
// magic.
RTS_RESULT IecTaskDeletePseudo(RTS_HANDLE hPseudo);
// ERR_INVALID_HANDLE when none, ERR_NOT_INITIALISED without the pool.
RTS_HANDLE IecTaskFindPseudo(RTS_HANDLE hOSTask, RTS_RESULT* pResult);
RTS_RESULT IecTaskSetPseudoApplication(RTS_HANDLE hPseudo, struct APPLICATION_S* pApp);

// ---- The cycle ------------------------------------------------------------------

// One cycle (bOutputsCycle 1: a cycle that only initialises the outputs):
// ERR_OK after a cycle, ERR_CALL_AGAIN when the task did not run this time,
// ERR_FAILED when the application has no program or the task no code,
// ERR_PARAMETER for an invalid task.
RTS_RESULT IecTaskCycle(IEC_TASK* pTask, RTS_UI32 bOutputsCycle);
// Calls IEC code for a task (IECTASK_OUTSIDE_CALL or IECTASK_OUTSIDE_CALL2:
// from outside every task, counted in the application's outside calls)
// through the guarded call: the call's result, ERR_EXCEPTION when an
// exception ended the code (in a task: the task's exception); ERR_PARAMETER
// for a null function or a null block with a size.
RTS_RESULT IecTaskCallIecFuncWithParams(RTS_HANDLE hTask, struct APPLICATION_S* pApp, RTS_VOID_FCTPTR pfIecFunc,
                                        void* pParam, RTS_I32 iSize);
// The task's watchdog at the time given (null: now): 0 no expiry, 1 expired
// (exception raised through the scheduler), 2 invalid task.
RTS_RESULT IecTaskCheckWatchdog(IEC_TASK* pTask, RTS_UI64* pullNow);
// The reaction to an exception of a task (or of a pseudo task record, or of
// no task for a processor-load watchdog).
RTS_RESULT IecTaskException(RTS_HANDLE hTask, RTS_UI32 ulException, SYSCPU_CONTEXT context);
// ERR_PARAMETER for a task that is not valid.
RTS_RESULT IecTaskResetStatistics(RTS_HANDLE hTask);
// ERR_OK when no task of the application (null: of any) is inside its cycle
// within the time, ERR_FAILED while one still is; ERR_PARAMETER for the
// timeouts -1 and -2.
RTS_RESULT IecTaskWaitForTaskGap(struct APPLICATION_S* pApp, RTS_UI32 ulTimeoutMs);

// Stops the application's tasks at a cycle end (ulFlags 0) or, after the
// outputs-initialising cycle, waits for them once more (ulFlags
// IECTASK_STOP_AFTER_OUTPUTS). iTimeoutMs IECTASK_DEFAULT_TIMEOUT: the
// settings' time. ERR_OK, or ERR_TIMEOUT when a task did not stop: it gets
// the watchdog exception and the stop is logged.
#define IECTASK_STOP_AFTER_OUTPUTS 0x10000u
RTS_RESULT IecTaskStopWait(struct APPLICATION_S* pApp, RTS_I32 iTimeoutMs, RTS_UI32 ulFlags);
// One outputs-initialising cycle of every task of the application:
// ERR_NOT_INITIALISED before the component's set-up, ERR_OK with
// Simple_Cycle, else the first error (ERR_EXCEPTION after an exception in a
// cycle, ERR_TIMEOUT for a task still inside its cycle, which is not run).
RTS_RESULT IecTaskInitOutputs(struct APPLICATION_S* pApp);
// Before a reset re-initialises the application: its tasks no longer
// scheduled (but the caller), their watchdogs suspended, and none inside its
// cycle. ERR_OPERATION_DENIED (logged) when its task creation failed,
// ERR_FAILED when a task stays inside its cycle (the tasks run again).
RTS_RESULT IecTaskPrepareReset(struct APPLICATION_S* pApp, RTS_UI32 ulReserved);
// After the reset: the tasks in exception created anew from their
// descriptions, and all scheduled again with their watchdogs. The first
// error of a task that could not be created anew (one whose
// operating-system task does not end stays held).
RTS_RESULT IecTaskAfterReset(struct APPLICATION_S* pApp, RTS_UI32 bKeepTasks);

// Exclusive sections: a moment in which no task of the application is
// inside its cycle and no call of its code from outside its tasks runs,
// held until the leave; meanwhile cycles and such calls wait. The enter
// looks for one until the timeout (ms, IECTASK_DEFAULT_TIMEOUT: the
// application's computed wait): ERR_OK with the section held, ERR_FAILED
// without (also for an application without lock). With bSuspend, an enter
// that finds none suspends the tasks that stand in their code (not the
// caller) and answers ERR_FAILED; a task standing in [ulCodeStart,
// ulCodeStart + ulCodeLength) is let go and the search begins again. The
// tasks stay suspended until the leave: every caller leaves the section
// after every enter. The leave leaves the lock when the caller holds it and
// resumes the suspended tasks: ERR_OK, ERR_FAILED without lock.
RTS_RESULT IecTaskEnterExclusiveSection(struct APPLICATION_S* pApp, RTS_UI32 ulTimeoutMs, RTS_UI32 bSuspend,
                                        RTS_UI32 ulCodeStart, RTS_UI32 ulCodeLength);
RTS_RESULT IecTaskLeaveExclusiveSection(struct APPLICATION_S* pApp);
// The locks of all applications, so that calls of their code from outside
// their tasks wait.
RTS_RESULT IecTaskEnterExclusiveSectionAll(void);
RTS_RESULT IecTaskLeaveExclusiveSectionAll(void);
// The time the calling task stands on a breakpoint: meanwhile task gaps
// and exclusive sections pass it over; the leave waits for an exclusive
// section that is held. ERR_PARAMETER (nothing done) unless hTask is the
// calling task.
RTS_RESULT IecTaskEnterBreakpointHalt(RTS_HANDLE hTask);
RTS_RESULT IecTaskLeaveBreakpointHalt(RTS_HANDLE hTask);
// One cycle of every cyclic and freewheeling task of the application (state
// APP_STATE_SINGLE_CYCLE, operating state APP_OP_STATE_SINGLE_CYCLE); after
// the last of them the application stops and the operating state is
// cleared.
RTS_RESULT IecTaskSingleCycle(struct APPLICATION_S* pApp);

// The status bits of a description, read atomically.
RTS_UI16 IecTaskGetStatus(const IEC_TASK_DESC* pTaskDesc);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT CmpIecTaskEntry(CMP_INIT_RECORD* pInitRecord);
