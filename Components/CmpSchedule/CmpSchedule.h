// Scheduler: gives every IEC task an operating-system task and decides when
// it runs. A tick task "Schedule" (every SchedulerInterval µs) supervises
// the tasks (watchdog, omitted cycles), reports task gaps and, outside the
// mode "OSScheduler", wakes the tasks that are due; an exception task
// "SchedException" turns the exceptions the tick raises into the reactions
// of the IEC task component. Each IEC task's operating-system task waits as
// its kind says (interval, event condition, external event, freewheeling
// pause), then runs one cycle.
// A load task per core measures the processor load, and a load watchdog
// stops the applications when it stays above ProcessorLoad.Maximum. Other
// components look SchedGetProcessorLoad and SchedGetProcessorLoadOfCore up
// by name through the component manager (CM_IMPORT_OPTIONAL), so that a
// runtime without the scheduler still runs.
#pragma once

#include "CM.h"
#include "CmpIecTask.h"
#include "RtsTypes.h"
#include "SysCpuHandling.h"

#define CMPID_CmpSchedule 0x19u
#define SCHEDULE_COMPONENT_NAME "CmpSchedule"

// SCHED_TASK: the scheduler's record of one IEC task; its address is the
// scheduler's task handle.
typedef struct {
  IEC_TASK* pTask;
  RTS_UI64 tLastActivate;  // µs, the last release of the task
  RTS_HANDLE hOSTask;      // RTS_INVALID_HANDLE when the task has none
  RTS_HANDLE hWakeEvent;   // RTS_INVALID_HANDLE: the task waits by its interval
} SCHED_TASK;

// Events of the scheduler (provider CMPID_CmpSchedule).
#define EVT_SchedIecTaskCreated 0x10001u
#define EVT_SchedIecTaskDeletePrepare 0x10002u
#define EVT_SchedExternalEventTaskCreated 0x10003u
#define EVT_SchedExternalEventTaskDeletePrepare 0x10004u
typedef struct {
  IEC_TASK* pTask;
  RTS_HANDLE hWakeEvent;
} EVTPARAM_CmpSchedule;
#define EVTPARAMID_CmpSchedule 1
#define EVTVERSION_CmpSchedule 1
// Every tick, and task gaps: created when the first callback is registered
// on them (the event manager's EVT_EventOpen tells the scheduler).
#define EVT_SchedTick 0x10005u
#define EVT_SchedTaskGapAll 0x10006u  // no task of any application is inside its cycle
#define EVT_SchedTaskGap 0x10007u     // no task of the application is inside its cycle
typedef struct {
  RTS_UI64* pullNow;  // µs, the tick's time
  RTS_UI32 ulSchedulerInterval;
} EVTPARAM_SchedTick;
#define EVTPARAMID_SchedTick 2
#define EVTVERSION_SchedTick 2
struct APPLICATION_S;
typedef struct {
  RTS_UI64* pullNow;
  RTS_UI32 ulSchedulerInterval;
  struct APPLICATION_S* pApp;
} EVTPARAM_SchedTaskGap;
#define EVTPARAMID_SchedTaskGap 3
#define EVTVERSION_SchedTaskGap 1

// Kinds of SchedTick.
#define SCHED_TICK_TASK_WAIT 0u
#define SCHED_TICK_TICK 1u
#define SCHED_TICK_TASK_WAIT2 2u
#define SCHED_TICK_SLEEP 3u
#define SCHED_TICK_SLICE_BEGIN 4u
#define SCHED_TICK_SLICE_END 5u

// Supervised operation of the tick (provider CMPID_CmpSchedule).
#define SCHED_SUPERVISION_TICK 1u
// A watchdog whose task still runs its cycle after this long since its start
// is held where it stands.
#define SCHED_FORCE_SUSPEND_AFTER_US 10000000u

// The operating-system priority of an IEC task lies this far above its IEC
// priority.
#define SCHED_IEC_PRIORITY_BASE 32u

#ifdef __cplusplus
extern "C" {
#endif

// Average PLC load of all cores in percent, of the last measuring period
// (ProcessorLoad.Interval); 0 with ERR_NOT_INITIALISED while it is not
// measured.
RTS_UI32 SchedGetProcessorLoad(RTS_RESULT* pResult);
// The load of one core (-1: the average); ERR_PARAMETER for a core the
// scheduler does not know, ERR_NOT_INITIALISED while the load is not
// measured. A core whose load task never ran during a whole period has 100.
RTS_UI32 SchedGetProcessorLoadOfCore(RTS_I32 iCore, RTS_RESULT* pResult);

// A record and a suspended operating-system task for the IEC task, whose
// scheduling it disables: ERR_NO_MEMORY, ERR_FAILED without a block, else
// the creation's result.
RTS_HANDLE SchedAddTask(IEC_TASK* pTask, RTS_RESULT* pResult);
// Ends the operating-system task (iTimeoutMs IECTASK_DEFAULT_TIMEOUT: the
// task's longest cycle, at least 500 and at most 10000 ms) and removes the
// record. ERR_FAILED when the task did not end: the record stays, the
// application goes into exception 37.
RTS_RESULT SchedRemoveTask(RTS_HANDLE hSchedTask, RTS_I32 iTimeoutMs);
// Starts the operating-system tasks of the application's valid tasks (null:
// of all) that were created and not run yet.
RTS_RESULT SchedReleaseTasks(struct APPLICATION_S* pApp);
// The application's tasks are held for a download.
RTS_RESULT SchedParkTasks(struct APPLICATION_S* pApp);
// ERR_TASK_DISABLED after setting the task's scheduling-disabled flag; ERR_OK
// after clearing it; ERR_PARAMETER for an invalid handle.
RTS_RESULT SchedDisableTask(RTS_HANDLE hSchedTask);
RTS_RESULT SchedEnableTask(RTS_HANDLE hSchedTask);
// Raises the exception for the task: the task is marked, stopped for a moment
// to read where it stands in its IEC code (again a little later while it
// stands where the frames cannot be followed back to that code), and the
// exception dispatched with that context, which reaches IecTaskException.
// ERR_FAILED when the task stands in exception already.
RTS_RESULT SchedRaiseException(RTS_HANDLE hSchedTask, RTS_UI32 ulException);
// The record of the calling IEC task: ERR_NO_OBJECT when the caller is no
// IEC task.
RTS_HANDLE SchedGetCurrentTask(RTS_RESULT* pResult);
RTS_HANDLE SchedGetOSTask(RTS_HANDLE hSchedTask, RTS_RESULT* pResult);
// Where the task's operating-system task stopped (its last exception or
// suspension).
RTS_RESULT SchedGetTaskContext(RTS_HANDLE hSchedTask, SYSCPU_CONTEXT* pContext);

// The scheduling step: SCHED_TICK_TICK runs the tick, the task-wait kinds
// the wait of the task whose record is given, SCHED_TICK_SLEEP sleeps
// 100 ms; other kinds answer ERR_OK.
RTS_RESULT SchedTick(RTS_HANDLE hSchedTask, RTS_UI32 ulKind);
// The scheduler's interval in µs, and a new one (0: 1000) with the tick's
// supervision re-armed.
RTS_UI32 SchedGetSchedulerInterval(void);
RTS_RESULT SchedSetSchedulerInterval(RTS_UI32 ulIntervalUs);
// Sets the interval of the record that has this operating-system task:
// ERR_FAILED when none has.
RTS_RESULT SchedSetIntervalOfOSTask(RTS_HANDLE hOSTask, RTS_UI32 ulIntervalUs);
// ERR_OK when one of the feature bits 0x1, 0x2, 0x4 is asked, else
// ERR_UNAVAILABLE.
RTS_RESULT SchedIsFeatureSupported(RTS_UI32 ulFeatures);
// Waits until the task's status bit 3 or 10 is set (ERR_OK) or the time
// (µs, at most 10000) has passed (ERR_TIMEOUT).
RTS_RESULT SchedWaitForTaskStop(RTS_HANDLE hSchedTask, RTS_UI32 ulReserved, RTS_UI64 ullTimeoutUs);

// Suspension. SchedTaskSuspend holds the task's operating-system task (flag
// IECTASK_FLAG_OS_TASK_SUSPENDED); with bCheck a task that stands inside its
// I/O update or outside its application's code is let go again at once
// (ERR_FAILED), or, with bPending, marked to be held when it leaves there
// (IECTASK_FLAG_SUSPEND_AFTER_IO, ERR_CALL_AGAIN). ERR_PARAMETER for an
// invalid handle.
RTS_RESULT SchedTaskSuspend(RTS_HANDLE hSchedTask, RTS_UI32 bCheck, RTS_UI32 bPending);
RTS_RESULT SchedTaskResume(RTS_HANDLE hSchedTask);
// Holds a task marked to be held, when bForce is set or the caller is the
// task; ERR_NOTHING_TO_DO otherwise.
RTS_RESULT SchedCheckToSuspend(RTS_HANDLE hSchedTask, RTS_UI32 bForce);
// Prepares holding the task at a safe point: ERR_OK when it stands in IEC
// code and is the caller, ERR_NOTHING_TO_DO when it stands in IEC code (hold
// it at once) or is held already, ERR_CALL_AGAIN when it is marked to be held
// once it leaves its I/O update or the runtime's code.
RTS_RESULT SchedPrepareSuspend(RTS_HANDLE hSchedTask);

// Waits of IEC libraries: ERR_PARAMETER for null or 0 µs.
RTS_RESULT SchedWaitSleep(RTS_UI64* pullMicroseconds);
RTS_RESULT SchedWaitBusy(RTS_UI64* pullMicroseconds);

// External events: an entry per name, bound to the first external-event
// task of that event name. The entry keeps its own copy of the name.
RTS_HANDLE SchedRegisterExternalEvent(const char* pszName, RTS_RESULT* pResult);
RTS_RESULT SchedUnregisterExternalEvent(RTS_HANDLE hEvent);
// Wakes the bound task (an entry without task: without effect).
RTS_RESULT SchedPostExternalEvent(RTS_HANDLE hEvent);

// ---- Exports for IEC code --------------------------------------------------

typedef struct {
  RTS_RESULT* pResult;
  RTS_HANDLE Result;
} schedgetcurrenttask_struct;
typedef struct {
  RTS_HANDLE hSchedTask;
  RTS_UI32* pulInterval;
  RTS_RESULT Result;
} schedgettaskinterval_struct;
typedef struct {
  RTS_HANDLE hSchedTask;
  RTS_UI32 ulInterval;
  RTS_RESULT Result;
} schedsettaskinterval_struct;
typedef struct {
  RTS_HANDLE hSchedTask;
  RTS_RESULT* pResult;
  RTS_HANDLE Result;
} schedgettaskeventbyhandle_struct;
typedef struct {
  const char* pszTaskName;
  RTS_RESULT* pResult;
  RTS_HANDLE Result;
} schedgettaskhandlebyname_struct;
typedef struct {
  struct APPLICATION_S* pApp;
  RTS_RESULT* pResult;
  RTS_I32 Result;
} schedgetnumoftasks_struct;
typedef struct {
  RTS_RESULT* pResult;
  RTS_UI32 Result;
} schedgetprocessorload_struct;
typedef struct {
  struct APPLICATION_S* pApp;
  RTS_I32 iIndex;
  RTS_RESULT* pResult;
  RTS_HANDLE Result;
} schedgettaskhandlebyindex_struct;
typedef struct {
  RTS_UI64* pullMicroseconds;
  RTS_RESULT Result;
} schedwaitsleep_struct;
typedef schedwaitsleep_struct schedwaitbusy_struct;
typedef struct {
  RTS_HANDLE hEvent;
  RTS_RESULT Result;
} schedpostexternalevent_struct;
typedef schedpostexternalevent_struct schedunregisterexternalevent_struct;
typedef struct {
  const char* pszName;
  RTS_RESULT* pResult;
  RTS_HANDLE Result;
} schedregisterexternalevent_struct;
typedef struct {
  RTS_HANDLE hSchedTask;
  RTS_RESULT Result;
} schedtasksuspend_struct;
typedef schedtasksuspend_struct schedtaskresume_struct;

void schedgetcurrenttask(schedgetcurrenttask_struct* p);
void schedgettaskinterval(schedgettaskinterval_struct* p);
void schedsettaskinterval(schedsettaskinterval_struct* p);
void schedgettaskeventbyhandle(schedgettaskeventbyhandle_struct* p);
void schedgettaskhandlebyname(schedgettaskhandlebyname_struct* p);
void schedgetnumoftasks(schedgetnumoftasks_struct* p);
void schedgetprocessorload(schedgetprocessorload_struct* p);
void schedgettaskhandlebyindex(schedgettaskhandlebyindex_struct* p);
void schedwaitsleep(schedwaitsleep_struct* p);
void schedwaitbusy(schedwaitbusy_struct* p);
void schedpostexternalevent(schedpostexternalevent_struct* p);
void schedregisterexternalevent(schedregisterexternalevent_struct* p);
void schedunregisterexternalevent(schedunregisterexternalevent_struct* p);
void schedtasksuspend(schedtasksuspend_struct* p);
void schedtaskresume(schedtaskresume_struct* p);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT CmpScheduleEntry(CMP_INIT_RECORD* pInitRecord);
