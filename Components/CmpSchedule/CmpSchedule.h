// Scheduler: gives every IEC task an operating-system task and decides when
// it runs; the tick task, time slicing, processor-load and watchdog
// supervision of the IEC tasks.
//
// This is the scheduler's least form: each IEC task gets an operating-system
// task of its own (priority IEC priority + TASKPRIO_REALTIME_BASE) that
// paces a cyclic task by its interval on absolute deadlines, a freewheeling
// task by a pause, and lets an event or status task test its condition every
// millisecond; the watchdog is checked at the end of every cycle (there is
// no tick yet), and an exception of a task goes to the IEC task component at
// once (there is no exception task yet).
//
// SchedGetProcessorLoad and SchedGetProcessorLoadOfCore are not built yet.
// Other components look them up by name through the component manager
// (CMGetApi with CM_IMPORT_OPTIONAL_FUNCTION), so that a runtime without them
// still runs; nothing defines them yet, so call them only through such a
// lookup.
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

// The operating-system priority of an IEC task lies this far above its IEC
// priority.
#define SCHED_IEC_PRIORITY_BASE 32u

#ifdef __cplusplus
extern "C" {
#endif

struct APPLICATION_S;

// Average PLC load of all cores in percent; 0 with ERR_NOT_INITIALISED while it
// is not measured.
RTS_UI32 SchedGetProcessorLoad(RTS_RESULT* pResult);
// The load of one core; a result other than ERR_OK for a core the scheduler
// does not know.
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

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT CmpScheduleEntry(CMP_INIT_RECORD* pInitRecord);
