// What the scheduler's files share, and its stage work, called by its hook
// in CmpScheduleComponent.cpp.
#pragma once

#include <atomic>

#include "CmpSchedule.h"

// A block of the record pool: the record first, so that the block is the
// scheduler's task handle, then what only this component sees. The list is
// ordered by priority; it is changed under the pool's lock and walked
// without it by the tick, the exception task and the tasks' waits, so an
// unlinked record keeps its link and its block goes back only once no such
// walk can stand on it.
struct SchedNode {
  SCHED_TASK record;
  SchedNode* pNext;
  SchedNode* pNextRetired;
  // The exception the tick raised for the task and the exception task has
  // not handled yet (0: none): one request per record, so that none is lost
  // when several tasks expire before the exception task runs.
  RTS_UI32 ulPendingException;
  // The task is between its check of the task-gap hold and the end of its
  // cycle.
  RTS_UI32 bEntering;
  // The scheduler holds the task inside its cycle (a watchdog whose task
  // did not come to its end): it never ends by itself.
  RTS_UI32 bHeldInCycle;
};

// Scheduling modes (setting Scheduling.Mode).
enum class SchedMode { OSScheduler, Tick, EveryTaskEnd };

struct SchedSettings {
  RTS_UI32 ulIntervalUs = 1000;
  SchedMode mode = SchedMode::OSScheduler;
  // 0 "WatchdogTimer" (no timer here), 2 the tick task.
  RTS_I32 iSupervisorMode = 2;
  RTS_I32 iFreewheelingCycleUs = -1;
  RTS_I32 bDisableOmittedCycleWatchdog = 0;
  RTS_I32 iOnlineChangeUs = 0;
  RTS_I32 iSupervisorTimeoutMultiplier = 2;
  // The processor load: the limit in percent (0: no load watchdog), the
  // measuring period, and whether it is measured without a limit.
  RTS_UI32 ulMaxLoad = 0;
  RTS_UI32 ulLoadIntervalMs = 7000;
  RTS_I32 bLoadEnable = 1;
};

// The due test of a cyclic task at now, last activated at ullLast.
bool SchedCyclicIsDue(RTS_UI32 ulIntervalUs, RTS_UI32 ulSchedulerIntervalUs, RTS_UI64 ullNow, RTS_UI64 ullLast);

// How long the scheduler waits for one of its own tasks to end.
#define SCHED_TASK_EXIT_TIMEOUT_MS 1000u

// The processor load (CmpScheduleLoad.cpp): the records at CH_INIT3, their
// load tasks with the scheduler's tasks. SchedSampleLoad samples every
// record (bAllCores, the tick) or that of the calling task's core, at
// *pullNow (null or 0: the clock); ERR_NOT_INITIALISED while the load is not
// measured. SchedCheckLoadWatchdog answers 1 when the average load lies
// above the limit: the first time after the tasks were released it raises
// the processor-load watchdog for every application (SchedRaiseLoadWatchdog,
// through the exception task); then the measurement begins anew.
RTS_RESULT SchedLoadInit3(void);
RTS_RESULT SchedLoadCreateTasks(void);
RTS_RESULT SchedLoadExitTasks(void);
RTS_RESULT SchedLoadExit2(void);
RTS_RESULT SchedSampleLoad(RTS_UI64* pullNow, RTS_UI32 bAllCores);
RTS_UI32 SchedCheckLoadWatchdog(void);
void SchedLoadTasksReleased(void);
void SchedRaiseLoadWatchdog(void);

// The list walks without the lock.
class SchedWalk {
 public:
  SchedWalk();
  ~SchedWalk();
  SchedWalk(const SchedWalk&) = delete;
  SchedWalk& operator=(const SchedWalk&) = delete;
};
SchedNode* SchedFirst(void);
SchedNode* SchedNext(SchedNode* pNode);
// A record of the list (the handle check of every export).
SchedNode* SchedListed(RTS_HANDLE hSchedTask);
const SchedSettings& SchedGetSettings(void);

// External events: the binding of a new external-event task and the
// unbinding of one that ends.
// A record's operating-system task, which its creation and deletion write
// while the tick, the exception task and the exports read it.
inline RTS_HANDLE SchedOSTaskOf(const SCHED_TASK* pRecord) {
  return std::atomic_ref<RTS_HANDLE>(const_cast<RTS_HANDLE&>(pRecord->hOSTask)).load();
}
void SchedBindExternalEvent(SCHED_TASK* pRecord);
void SchedUnbindExternalEvent(SCHED_TASK* pRecord);
RTS_RESULT SchedExternalEventsInit(void);
void SchedExternalEventsExit(void);

// Whether the task stands in its application's code (its saved context's
// code address lies in a code area).
bool SchedInIecCode(IEC_TASK* pTask, const SYSCPU_CONTEXT& context);

// CH_INIT: pools and settings; CH_INIT2: the events, the supervision of the
// tick and the task group "IEC-Tasks"; CH_INIT3: the events of other
// components; CH_INIT_SYSTEM_TASKS / CH_INIT_TASKS: the scheduler's tasks;
// CH_COMM_CYCLE: the blocks of removed records; CH_EXIT_TASKS: the
// scheduler's tasks end; CH_EXIT3: the events of other components;
// CH_EXIT2: every remaining record, the events, the group; CH_EXIT: pools.
RTS_RESULT SchedInit(void);
RTS_RESULT SchedInit2(void);
RTS_RESULT SchedInit3(void);
RTS_RESULT SchedCreateTasks(void);
RTS_RESULT SchedCommCycle(void);
RTS_RESULT SchedExitTasks(void);
RTS_RESULT SchedExit3(void);
RTS_RESULT SchedExit2(void);
RTS_RESULT SchedExit(void);
