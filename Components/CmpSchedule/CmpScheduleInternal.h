// What the scheduler's files share, and its stage work, called by its hook
// in CmpScheduleComponent.cpp.
#pragma once

#include <atomic>

#include "CmpSchedule.h"
#include "SysCpuHandling.h"
#include "SysTask.h"

// Bits of an IEC task and of its description's status, changed atomically
// as the IEC task component does.
inline void SetFlag(IEC_TASK* pTask, RTS_UI32 ulFlag, bool bSet) {
  const RTS_UI32 bit = static_cast<RTS_UI32>(__builtin_ctz(ulFlag));
  if (bSet) SysCpuTestAndSet(&pTask->ulFlags, bit);
  else SysCpuTestAndReset(&pTask->ulFlags, bit);
}
inline bool HasFlag(const IEC_TASK* pTask, RTS_UI32 ulFlag) {
  return (__atomic_load_n(&pTask->ulFlags, __ATOMIC_SEQ_CST) & ulFlag) != 0;
}
inline void SetStatus(IEC_TASK* pTask, RTS_UI16 usBit, bool bSet) {
  SysCpuTestAndSetBit(&pTask->pTaskDesc->usStatus, sizeof(RTS_UI16), __builtin_ctz(usBit), bSet ? 1 : 0);
}
inline bool HasStatus(const IEC_TASK* pTask, RTS_UI16 usBits) {
  return (IecTaskGetStatus(pTask->pTaskDesc) & usBits) != 0;
}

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
  // How the time slicer holds the task in the system window
  // (CmpScheduleSlice.cpp; 0: not).
  RTS_UI32 ulSliced;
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

// Time slicing (CmpScheduleSlice.cpp). The windows in ticks of the tick
// task: P_t ticks of PLC window, then S_t ticks of system window.
enum class SchedSliceMode { None, Internal, External };
struct SchedSliceWindows {
  RTS_UI32 ulPlcTicks;
  RTS_UI32 ulSystemTicks;
};
// The windows for the share iPercent (Timeslicing.PlcSlicePercent) and the
// PLC window's length iPlcSliceUs (Timeslicing.PlcSliceUs, 0: none) at the
// tick's interval: ERR_PARAMETER when that length is no whole number of
// ticks.
RTS_RESULT SchedSliceWindowsOf(RTS_I32 iPercent, RTS_I32 iPlcSliceUs, RTS_UI32 ulIntervalUs,
                               SchedSliceWindows* pWindows);
// Reads the settings and sizes the windows (CH_INIT2): ERR_FAILED, logged,
// when the PLC window does not fit the tick; the scheduler then starts none
// of its tasks.
RTS_RESULT SchedSliceInit2(RTS_UI32 ulIntervalUs, RTS_UI32 ulMaxLoad);
SchedSliceMode SchedSliceModeOf(void);
bool SchedSliceOn(void);
bool SchedSliceSimulated(void);
bool SchedSliceStartsOnLoad(void);
// The PLC window is open; the epoch counts the windows' begins and ends.
bool SchedSliceOpen(void);
RTS_UI32 SchedSliceEpoch(void);
SchedSliceWindows SchedSliceWindowSizes(void);
// The load watchdog switches internal time slicing on.
void SchedSliceSwitchOn(void);
// The window's state to the schedule logger with an exception's code.
void SchedSliceLogState(RTS_UI32 ulException);
// The window opens (the held tasks go on) or closes (the time-sliced tasks
// are held); false when it was so already.
bool SchedSliceBegin(RTS_UI64 ullNow);
bool SchedSliceEnd(RTS_UI64 ullNow);
// The tick's step of internal time slicing: true in the PLC window.
bool SchedSliceTick(RTS_UI64 ullNow);
// A task at the start of its cycle waits there while the slicer holds it;
// it has announced its start (SchedNode::bEntering) before.
void SchedSliceWaitAtCycleStart(SchedNode* pNode, SYS_TASK_PARAM* p);
bool SchedSliceHolds(const SchedNode* pNode);
// A time-sliced task that was not held when its window ended (its scheduling
// was off then) is held at the start of a cycle in the system window.
void SchedSliceHoldIfClosed(SchedNode* pNode);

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
// Its wake event, which a restart may create while the tick reads it; it
// is deleted only with the record's block.
inline RTS_HANDLE SchedWakeEventOf(const SCHED_TASK* pRecord) {
  return std::atomic_ref<RTS_HANDLE>(const_cast<RTS_HANDLE&>(pRecord->hWakeEvent)).load();
}
void SchedBindExternalEvent(SCHED_TASK* pRecord);
void SchedUnbindExternalEvent(SCHED_TASK* pRecord);
RTS_RESULT SchedExternalEventsInit(void);
void SchedExternalEventsExit(void);

// Whether the task stands in its application's code (its saved context's
// code address lies in a code area).
bool SchedInIecCode(IEC_TASK* pTask, const SYSCPU_CONTEXT& context);

// Creates the operating-system task of an IEC task (suspended) and binds it
// to its cores as its description's version says; the task is ended again
// when it cannot be bound.
RTS_HANDLE SchedCreateBoundTask(IEC_TASK* pTask, PFSYS_TASK_ENTRY pfBody, PFSYS_TASK_EXCEPTION_HANDLER pfHandler,
                                RTS_RESULT* pResult);

// The operating-system task of a record made (SchedCreateIecTask) and
// deleted (SchedDeleteIecTask) while the record stays listed.
RTS_RESULT SchedCreateOSTask(SCHED_TASK* pRecord);
RTS_RESULT SchedDeleteOSTask(SchedNode* pNode, RTS_I32 iTimeoutMs);
// Begins (bBegin) or ends the held-back binding of "IEC-Tasks" while the
// application is downloading with code initialisation; ERR_OK otherwise.
RTS_RESULT SchedDeferIecTaskBinding(struct APPLICATION_S* pApp, bool bBegin);

// The schedule logger "ScheduleLog": made at CH_INIT2 when the setting
// EnableLogger is 1, enabled when tasks are released, deleted at CH_EXIT2.
// SchedLogger is RTS_INVALID_HANDLE without it, and every line is then left
// out. SchedLogWait writes the end (bBegin) or start of a task's wait.
void SchedLogCreate(void);
void SchedLogEnable(void);
void SchedLogDelete(void);
RTS_HANDLE SchedLogger(void);
void SchedLogTrace(RTS_UI32 ulInfoId, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
void SchedLogWait(const IEC_TASK* pTask, bool bBegin);

// The tick's record "Scheduler.Tick" in the first task-trace packet: the
// trace manager's packet events are followed from CH_INIT3 to CH_EXIT3;
// SchedTraceTick samples the record (1 at the tick's begin, 0 at its end).
void SchedTraceInit3(void);
void SchedTraceExit3(void);
void SchedTraceTick(RTS_UI8 byValue);
// "Scheduler.Timeslice", added with time slicing: 1 while the PLC window
// is open.
void SchedTraceTimeslice(RTS_UI8 byValue);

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
