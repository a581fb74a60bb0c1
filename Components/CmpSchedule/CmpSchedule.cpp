// The scheduler: the records of the IEC tasks, their operating-system
// tasks and waits, the tick with its supervision and task gaps, and the
// exception task.
//
// The record list is changed under the pool's lock and walked without it
// (SchedWalk): a walk counts itself in before it reads the head, a removal
// reads the count after it unlinked the record, so a walk it does not see
// cannot reach the record; blocks that walks may still stand on wait in the
// retired list for a later removal or communication cycle.
#include "CmpSchedule.h"

#include <string.h>

#include <atomic>
#include <utility>

#include "CMUtils.h"
#include "CmpApp.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpScheduleInternal.h"
#include "CmpSettings.h"
#include "CmpSupervisor.h"
#include "SysCpuMultiCore.h"
#include "SysEvent.h"
#include "SysExcept.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

constexpr RTS_UI32 kStaticRecords = 5;
constexpr RTS_UI32 kWaitForValidMs = 10;
constexpr RTS_UI32 kSleepKindMs = 100;
constexpr RTS_UI32 kStepMs = 1;
constexpr RTS_UI32 kMinFreewheelingPauseUs = 1000;
constexpr RTS_UI32 kLoadLimitPercent = 100;
constexpr RTS_I32 kMinDeleteTimeoutMs = 500;
constexpr RTS_I32 kMaxDeleteTimeoutMs = 10000;
constexpr RTS_UI32 kNotifyOnly = 0x80000000u;
constexpr RTS_UI32 kWatchdogCodeMask = 0xFFFu;
constexpr RTS_UI32 kDefaultIntervalUs = 1000;
constexpr RTS_UI32 kExceptionTaskPriority = 10;
constexpr RTS_UI32 kTickTaskPriority = 5;
constexpr RTS_UI32 kTaskGapTaskPriority = 15;
constexpr RTS_UI32 kSliceSourcePriority = 6;
constexpr RTS_UI32 kSliceSourceIntervalUs = 1000;
constexpr RTS_UI32 kServiceWaitMs = 100;
constexpr RTS_UI32 kTaskExitTimeoutMs = SCHED_TASK_EXIT_TIMEOUT_MS;
constexpr RTS_UI32 kServiceTaskEndWaitMs = 30000;
constexpr RTS_UI32 kMaxLoadPercent = 100;
// Frames walked up from where a task stopped to find its IEC code, and how
// often a running task is stopped for it: code without frame pointers (a
// library, the clock) breaks the walk, a moment later the task stands
// elsewhere.
constexpr RTS_UI32 kMaxFrames = 64;
constexpr RTS_UI32 kLocateAttempts = 50;
constexpr RTS_UI64 kLocatePauseUs = 200;

alignas(MEMPOOL_BLOCK_ALIGNMENT) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(kStaticRecords, sizeof(SchedNode))];

constexpr EVENTID kEventIds[4] = {EVT_SchedIecTaskCreated, EVT_SchedIecTaskDeletePrepare,
                                  EVT_SchedExternalEventTaskCreated, EVT_SchedExternalEventTaskDeletePrepare};
// The events created on demand: every tick, all gaps, one application's gap.
constexpr EVENTID kOnDemandIds[3] = {EVT_SchedTick, EVT_SchedTaskGapAll, EVT_SchedTaskGap};

struct Scheduler {
  RTS_HANDLE hPool = RTS_INVALID_HANDLE;
  RTS_HANDLE hIecGroup = RTS_INVALID_HANDLE;
  RTS_HANDLE ahEvents[4] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
  std::atomic<RTS_HANDLE> ahOnDemand[3] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
  RTS_HANDLE hEventOpen = RTS_INVALID_HANDLE;
  SchedSettings settings;
  std::atomic<RTS_UI32> ulIntervalUs{kDefaultIntervalUs};
  std::atomic<RTS_I32> iFreewheeling{0};
  RTS_I32 iCount = 0;
  std::atomic<SchedNode*> pHead{nullptr};
  std::atomic<RTS_I32> iWalks{0};
  SchedNode* pRetired = nullptr;
  // The scheduler's own tasks and their events.
  std::atomic<bool> bTasksCreated{false};  // read by the tick task
  RTS_HANDLE hTick = RTS_INVALID_HANDLE;
  RTS_HANDLE hExceptionTask = RTS_INVALID_HANDLE;
  RTS_HANDLE hExceptionEvent = RTS_INVALID_HANDLE;
  RTS_HANDLE hGapTask = RTS_INVALID_HANDLE;
  RTS_HANDLE hGapEvent = RTS_INVALID_HANDLE;
  // The supervised operation of the tick; enabled by the first tick.
  RTS_HANDLE hSupervision = RTS_INVALID_HANDLE;
  bool bSupervisionEnabled = false;
  // Tick mode: the time of the tick, grown by the interval at every tick.
  std::atomic<RTS_UI64> ullVirtualNow{0};
  // While set, no task begins a cycle (the task-gap callbacks run).
  std::atomic<RTS_UI32> bGapHold{0};
  std::atomic<RTS_UI64> ullGapNow{0};
  // The load watchdog raised the processor-load exception and the exception
  // task has not handled it yet: kept apart from the tasks' requests, so
  // that it reaches the exception task while a task's exception is pending.
  std::atomic<RTS_UI32> bLoadWatchdogPending{0};
  // The PLC window does not fit the tick: the scheduler's tasks are not
  // started.
  bool bSliceMisfit = false;
  // "External" time slicing: the tick task "SchedTickET" and, simulated,
  // the source of the windows "TimesliceTestET".
  RTS_HANDLE hSliceSource = RTS_INVALID_HANDLE;
};
Scheduler s_sched;

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

template <typename T>
T Load(const T& word) {
  return std::atomic_ref<T>(const_cast<T&>(word)).load();
}
template <typename T>
void Store(T& word, T value) {
  std::atomic_ref<T>(word).store(value);
}

// The start time of the task's current (or last) cycle.
RTS_UI64 IecStartTimeOf(const IEC_TASK* pTask) { return Load(pTask->ullStartTime); }

SchedNode* NodeOf(SCHED_TASK* pRecord) { return reinterpret_cast<SchedNode*>(pRecord); }

void Post(EVENTID eventId, SCHED_TASK* pRecord) {
  for (RTS_UI32 i = 0; i < 4; ++i) {
    if (kEventIds[i] != eventId || !IsHandle(s_sched.ahEvents[i])) continue;
    EVTPARAM_CmpSchedule param{pRecord->pTask, SchedWakeEventOf(pRecord)};
    EventPostArgs(s_sched.ahEvents[i], EVTPARAMID_CmpSchedule, EVTVERSION_CmpSchedule, &param);
  }
}

bool Exit(const SYS_TASK_PARAM* p) { return __atomic_load_n(&p->bExit, __ATOMIC_SEQ_CST) != 0; }

RTS_UI64 NowUs() {
  RTS_UI64 now = 0;
  SysTimeGetUs(&now);
  return now;
}

// The scheduler's time: the clock, or the tick time in Tick mode.
RTS_UI64 SchedNow() {
  if (s_sched.settings.mode == SchedMode::Tick) {
    const RTS_UI64 virtualNow = s_sched.ullVirtualNow.load();
    if (virtualNow != 0) return virtualNow;
  }
  return NowUs();
}

// Sleeps in pieces so that an end request is seen.
void SleepMs(SYS_TASK_PARAM* p, RTS_UI32 ulMs) {
  for (RTS_UI32 slept = 0; slept < ulMs && !Exit(p); slept += kStepMs) SysTaskWaitSleep(p->hTask, kStepMs);
}

void Released(SCHED_TASK* pRecord, RTS_UI64 ullTime) {
  Store(pRecord->tLastActivate, ullTime);
  Store(pRecord->pTask->ullLastActivation, ullTime);
}

// ---- The list ----------------------------------------------------------------------

// Inserts before the first record whose task has an equal or larger
// priority value. Under the pool's lock.
void InsertByPriority(SchedNode* pNode) {
  SchedNode* previous = nullptr;
  SchedNode* next = s_sched.pHead.load();
  while (next != nullptr && next->record.pTask->pTaskDesc->iPriority < pNode->record.pTask->pTaskDesc->iPriority) {
    previous = next;
    next = next->pNext;
  }
  pNode->pNext = next;
  if (previous == nullptr) s_sched.pHead.store(pNode);
  else Store(previous->pNext, pNode);
}

void Append(SchedNode* pNode) {
  Store(pNode->pNext, static_cast<SchedNode*>(nullptr));
  SchedNode* tail = s_sched.pHead.load();
  if (tail == nullptr) {
    s_sched.pHead.store(pNode);
    return;
  }
  while (tail->pNext != nullptr) tail = tail->pNext;
  Store(tail->pNext, pNode);
}

bool Unlink(SchedNode* pNode) {
  SchedNode* head = s_sched.pHead.load();
  if (head == pNode) {
    s_sched.pHead.store(pNode->pNext);
    return true;
  }
  for (SchedNode* previous = head; previous != nullptr; previous = previous->pNext) {
    if (previous->pNext == pNode) {
      Store(previous->pNext, pNode->pNext);
      return true;
    }
  }
  return false;
}

// Gives back the blocks of removed records once no walk can stand on them
// (at shutdown: all).
void ReclaimRetired(bool bShutdown) {
  SchedNode* retired = nullptr;
  {
    MemPoolScope lock(s_sched.hPool);
    if (!bShutdown && s_sched.iWalks.load() != 0) return;
    retired = std::exchange(s_sched.pRetired, nullptr);
  }
  while (retired != nullptr) {
    SchedNode* next = retired->pNextRetired;
    // Its wake event goes with it: until now a walk may still have set it.
    if (IsHandle(retired->record.hWakeEvent)) SysEventDelete(retired->record.hWakeEvent);
    MemPoolPutBlock(retired);
    retired = next;
  }
}

// Applies the visit to every record in list order, without the lock.
template <typename Visit>
void ForEach(Visit visit) {
  SchedWalk walk;
  for (SchedNode* n = SchedFirst(); n != nullptr; n = SchedNext(n)) visit(n);
}

// ---- Where a task stands ----------------------------------------------------------

bool InCodeArea(APPLICATION* pApp, RTS_UINTPTR address) {
  RTS_UI16 area = 0;
  return pApp != nullptr &&
         AppGetAreaOffsetByAddress(pApp, reinterpret_cast<const void*>(address), &area, nullptr) == ERR_OK &&
         area < APP_MAX_AREAS && (pApp->ausAreaType[area] & APP_AREA_TYPE_CODE) != 0;
}

// Where a task that stands still stands in its application's code: its code
// address when it lies there, else the innermost return into that code along
// the frame pointers. Only frames above the stack pointer, each above the one
// before and within the task's stack size, are followed: code built without
// frame pointers (the host's libraries) uses the register for anything.
bool LocateInIecCode(IEC_TASK* pTask, SYSCPU_CONTEXT* pContext, RTS_UI32 ulStackSize) {
  APPLICATION* app = pTask->pApp;
  if (InCodeArea(app, pContext->Pc)) return true;
  RTS_UINTPTR bp = pContext->Bp;
  RTS_UINTPTR lowest = pContext->Sp;
  for (RTS_UI32 i = 0; i < kMaxFrames && bp != 0; ++i) {
    if (bp < lowest || bp - pContext->Sp >= ulStackSize || bp % sizeof(RTS_UINTPTR) != 0) break;
    lowest = bp + 2 * sizeof(RTS_UINTPTR);
    const RTS_UINTPTR frame = bp;
    RTS_UINTPTR code = 0;
    if (SysCpuGetCallstackEntry(&bp, &code) != ERR_OK) break;
    if (InCodeArea(app, code)) {
      *pContext = SYSCPU_CONTEXT{code, bp, frame};
      return true;
    }
  }
  return false;
}

// Holds the task for a moment to read where it stands in its IEC code
// (again a little later while it stands where the frames cannot be followed
// back to that code), then lets it go on.
SYSCPU_CONTEXT LocateRunningTask(SCHED_TASK* pRecord) {
  IEC_TASK* task = pRecord->pTask;
  SYSCPU_CONTEXT context{};
  if (HasStatus(task, IEC_TASK_STATUS_OS_TASK_NOT_RUNNING)) return context;
  const RTS_HANDLE os = Load(pRecord->hOSTask);
  SYS_TASK_INFO* info = nullptr;
  if (SysTaskGetInfo(os, &info) != ERR_OK || info == nullptr) return context;
  for (RTS_UI32 attempt = 0; attempt < kLocateAttempts; ++attempt) {
    SysTaskSuspend(os);
    SysTaskGetContext(os, &context);
    const bool found = LocateInIecCode(task, &context, info->ulStackSize);
    SysTaskResume(os);
    if (found || !HasStatus(task, IEC_TASK_STATUS_IN_CYCLE)) break;
    RTS_UI64 pause = kLocatePauseUs;
    SysTaskWaitSleepUs(nullptr, &pause);
  }
  return context;
}

// ---- Task gaps ---------------------------------------------------------------------

RTS_HANDLE OnDemand(EVENTID eventId) {
  for (RTS_UI32 i = 0; i < 3; ++i)
    if (kOnDemandIds[i] == eventId) return s_sched.ahOnDemand[i].load();
  return RTS_INVALID_HANDLE;
}

bool GapsWanted() { return IsHandle(OnDemand(EVT_SchedTaskGap)) || IsHandle(OnDemand(EVT_SchedTaskGapAll)); }

// Whether a task of the application (null: of any) is inside its cycle, or
// about to begin one, or the application runs IEC code outside its tasks.
bool Busy(APPLICATION* pApp) {
  bool busy = false;
  ForEach([&](SchedNode* n) {
    IEC_TASK* task = n->record.pTask;
    if (busy || task == nullptr || (pApp != nullptr && task->pApp != pApp)) return;
    busy = Load(n->bEntering) != 0 || HasStatus(task, IEC_TASK_STATUS_IN_CYCLE);
  });
  if (busy) return true;
  for (APPLICATION* app = AppGetFirstApp(nullptr); app != nullptr; app = AppGetNextApp(app, nullptr))
    if ((pApp == nullptr || app == pApp) && Load(app->iOutsideCalls) > 0) return true;
  return false;
}

// Posts the task gaps: the tasks are held at their cycle's start while the
// callbacks run, so that a callback sees every task of its application
// outside its cycle for as long as it runs.
void ReportGaps() {
  if (!GapsWanted()) return;
  RTS_UI64 now = s_sched.ullGapNow.load();
  if (now == 0) now = SchedNow();
  const RTS_UI32 interval = s_sched.ulIntervalUs.load();
  s_sched.bGapHold.store(1);
  bool none = true;
  const RTS_HANDLE perApp = OnDemand(EVT_SchedTaskGap);
  for (APPLICATION* app = AppGetFirstApp(nullptr); app != nullptr; app = AppGetNextApp(app, nullptr)) {
    if (Busy(app)) {
      none = false;
      continue;
    }
    if (!IsHandle(perApp)) continue;
    EVTPARAM_SchedTaskGap param{&now, interval, app};
    EventPostArgs(perApp, EVTPARAMID_SchedTaskGap, EVTVERSION_SchedTaskGap, &param);
  }
  const RTS_HANDLE all = OnDemand(EVT_SchedTaskGapAll);
  if (none && IsHandle(all) && !Busy(nullptr)) {
    EVTPARAM_SchedTick param{&now, interval};
    EventPostArgs(all, EVTPARAMID_SchedTick, EVTVERSION_SchedTick, &param);
  }
  s_sched.bGapHold.store(0);
}

// Asks the task-gap task to report the gaps (or reports them at once when
// it has no event).
void RequestGaps(RTS_UI64 ullNow) {
  if (!GapsWanted()) return;
  s_sched.ullGapNow.store(ullNow);
  if (IsHandle(s_sched.hGapEvent) && IsHandle(s_sched.hGapTask)) SysEventSet(s_sched.hGapEvent);
  else ReportGaps();
}

// The task announces the start of its cycle; while the gap callbacks run,
// it waits for them.
void EnterCycle(SchedNode* pNode, SYS_TASK_PARAM* p) {
  for (;;) {
    SchedSliceHoldIfClosed(pNode);
    Store(pNode->bEntering, 1u);
    if (s_sched.bGapHold.load() == 0 && !SchedSliceHolds(pNode)) return;
    Store(pNode->bEntering, 0u);
    // The time slicer's system window: the task begins no cycle there.
    SchedSliceWaitAtCycleStart(pNode, p);
    while (s_sched.bGapHold.load() != 0 && !Exit(p)) SysTaskYield();
    if (Exit(p)) {
      Store(pNode->bEntering, 1u);
      return;
    }
  }
}

// ---- The due test and the activation -----------------------------------------------

// The task's event condition, called only when it lies in the application's
// code.
bool ConditionHolds(IEC_TASK* pTask, bool bOwnWait) {
  const IEC_FUNCTION condition = pTask->pfEventCondition;
  if (condition == nullptr || !InCodeArea(pTask->pApp, reinterpret_cast<RTS_UINTPTR>(condition))) return false;
  RTS_UI32 result = 0;
  const RTS_HANDLE caller = bOwnWait ? static_cast<RTS_HANDLE>(pTask) : IECTASK_OUTSIDE_CALL;
  return IecTaskCallIecFuncWithParams(caller, pTask->pApp, reinterpret_cast<RTS_VOID_FCTPTR>(condition), &result,
                                      sizeof result) == ERR_OK &&
         result != 0;
}

bool IsDue(SchedNode* pNode, RTS_UI64 ullNow, bool bFromTick, const IEC_TASK* pCaller) {
  SCHED_TASK* record = &pNode->record;
  IEC_TASK* task = record->pTask;
  if (task == nullptr || HasFlag(task, IECTASK_FLAG_SCHEDULING_DISABLED) || HasStatus(task, IEC_TASK_STATUS_IN_CYCLE))
    return false;
  if (IecStartTimeOf(task) != 0 && HasStatus(task, IEC_TASK_STATUS_ACTIVATED)) return false;
  if (!IsHandle(SchedWakeEventOf(record)) || !IsHandle(Load(record->hOSTask))) return false;
  if (HasStatus(task, IEC_TASK_STATUS_ACTIVATION_PENDING)) return true;
  if (HasFlag(task, IECTASK_FLAG_IN_EXCEPTION)) return false;
  switch (task->pTaskDesc->iKind) {
    case IEC_TASK_KIND_CYCLIC:
      return SchedCyclicIsDue(Load(task->pTaskDesc->ulInterval), s_sched.ulIntervalUs.load(), ullNow,
                              Load(record->tLastActivate));
    case IEC_TASK_KIND_EVENT:
    case IEC_TASK_KIND_STATUS:
      // From the tick the task tests its condition itself, in its wait.
      if (bFromTick) return false;
      return ConditionHolds(task, task == pCaller);
    default:
      return false;
  }
}

// ullNow is the scheduler's time (ticks in Tick mode), ullClock the clock:
// the task's copy of its activation is compared with its cycle start, which
// is read on the clock.
void Activate(SchedNode* pNode, RTS_UI64 ullNow, RTS_UI64 ullClock) {
  SCHED_TASK* record = &pNode->record;
  IEC_TASK* task = record->pTask;
  if (SchedSliceOn() && !SchedSliceOpen()) {
    // Outside the PLC window the activation waits for the window to open,
    // and keeps the time the task became due.
    const bool wasPending = SysCpuTestAndSetBit(&task->pTaskDesc->usStatus, sizeof(RTS_UI16),
                                                __builtin_ctz(IEC_TASK_STATUS_ACTIVATION_PENDING), 1) != ERR_OK;
    if (!wasPending) Store(record->tLastActivate, ullNow);
    return;
  }
  const bool wasActivated = SysCpuTestAndSetBit(&task->pTaskDesc->usStatus, sizeof(RTS_UI16),
                                                __builtin_ctz(IEC_TASK_STATUS_ACTIVATED), 1) != ERR_OK;
  if (!wasActivated) {
    const bool wasPending = HasStatus(task, IEC_TASK_STATUS_ACTIVATION_PENDING);
    SetStatus(task, IEC_TASK_STATUS_ACTIVATION_PENDING, false);
    if (!wasPending) Store(record->tLastActivate, ullNow);
    if (SysEventSet(SchedWakeEventOf(record)) != ERR_OK) {
      SetStatus(task, IEC_TASK_STATUS_ACTIVATED, false);
      SetStatus(task, IEC_TASK_STATUS_ACTIVATION_PENDING, true);
    }
  }
  Store(task->ullLastActivation, s_sched.settings.mode == SchedMode::Tick ? ullClock : Load(record->tLastActivate));
}

void CheckDueTasks(RTS_UI64 ullNow, RTS_UI64 ullClock, bool bFromTick, const IEC_TASK* pCaller) {
  ForEach([&](SchedNode* n) {
    if (IsDue(n, ullNow, bFromTick, pCaller)) Activate(n, ullNow, ullClock);
  });
}

// ---- The waits ---------------------------------------------------------------------

// Waits on the wake event until it is set or the end is requested.
void WaitForWake(SCHED_TASK* pRecord, SYS_TASK_PARAM* p) {
  while (!Exit(p) && SysEventWait(pRecord->hWakeEvent, SYSEVENT_WAIT_INFINITE) == ERR_TIMEOUT) {
  }
}

void WaitForRelease(SchedNode* pNode, SYS_TASK_PARAM* p) {
  SCHED_TASK* record = &pNode->record;
  IEC_TASK* task = record->pTask;
  IEC_TASK_DESC* desc = task->pTaskDesc;
  SchedSampleLoad(nullptr, 0);
  if (s_sched.settings.mode == SchedMode::EveryTaskEnd) CheckDueTasks(SchedNow(), NowUs(), false, task);
  switch (desc->iKind) {
    case IEC_TASK_KIND_CYCLIC: {
      if (IsHandle(record->hWakeEvent)) {
        WaitForWake(record, p);
        return;
      }
      RequestGaps(NowUs());
      SysTaskWaitInterval(p->hTask);
      SYS_TASK_INFO* info = nullptr;
      const bool known = SysTaskGetInfo(p->hTask, &info) == ERR_OK && info != nullptr && info->pOSBlock != nullptr;
      Released(record, known ? info->pOSBlock->ullIntervalStampUs : NowUs());
      return;
    }
    case IEC_TASK_KIND_EVENT:
    case IEC_TASK_KIND_STATUS: {
      RequestGaps(NowUs());
      RTS_UI32 stepMs = s_sched.ulIntervalUs.load() / 1000u;
      if (stepMs < 1) stepMs = 1;
      // The task tests its condition itself after every step; the wake
      // event ends the wait too (a due test outside the tick, a delete).
      while (!Exit(p)) {
        const RTS_RESULT waited = IsHandle(record->hWakeEvent) ? SysEventWait(record->hWakeEvent, stepMs)
                                  : SysTaskWaitSleep(p->hTask, stepMs) == ERR_OK ? ERR_TIMEOUT
                                                                                 : ERR_FAILED;
        if (waited != ERR_TIMEOUT) return;
        if (!HasFlag(task, IECTASK_FLAG_SCHEDULING_DISABLED) && ConditionHolds(task, true)) {
          Released(record, NowUs());
          return;
        }
      }
      return;
    }
    case IEC_TASK_KIND_EXTERNAL_EVENT:
      RequestGaps(NowUs());
      WaitForWake(record, p);
      Released(record, NowUs());
      return;
    case IEC_TASK_KIND_FREEWHEELING: {
      RequestGaps(NowUs());
      if (s_sched.settings.iFreewheelingCycleUs == 0 && SchedSliceOn()) {
        // The time slicer keeps it within its share: no pause, only while
        // its scheduling is disabled.
        while (HasFlag(task, IECTASK_FLAG_SCHEDULING_DISABLED) && !Exit(p)) SleepMs(p, kWaitForValidMs);
        Released(record, NowUs());
        SchedSampleLoad(nullptr, 0);
        return;
      }
      RTS_UI64 pauseUs = static_cast<RTS_UI64>(s_sched.settings.iFreewheelingCycleUs);
      if (s_sched.settings.iFreewheelingCycleUs < 1) {
        // The pause keeps the freewheeling tasks within their share of the
        // load limit.
        const RTS_I32 tasks = s_sched.iFreewheeling.load() > 0 ? s_sched.iFreewheeling.load() : 1;
        RTS_UI64 share = kLoadLimitPercent / 2u / static_cast<RTS_UI32>(tasks);
        if (share < 1) share = 1;
        const RTS_UI64 last = Load(desc->ulLastCycleTime);
        pauseUs = last * 100u / share - last;
        if (pauseUs < kMinFreewheelingPauseUs) pauseUs = kMinFreewheelingPauseUs;
      }
      SleepMs(p, static_cast<RTS_UI32>(pauseUs / 1000u));
      Released(record, NowUs());
      return;
    }
    default:
      SleepMs(p, kSleepKindMs);
      return;
  }
}

// The operating-system task of an IEC task.
void IecTaskBody(SYS_TASK_PARAM* p) {
  auto* task = static_cast<IEC_TASK*>(p->pParam);
  SysTaskEnter(p->hTask);
  while (!Exit(p) && !HasStatus(task, IEC_TASK_STATUS_VALID)) SysTaskWaitSleep(p->hTask, kWaitForValidMs);
  SchedNode* node = NodeOf(static_cast<SCHED_TASK*>(task->hSchedTask));
  while (!Exit(p)) {
    SchedLogWait(task, true);
    WaitForRelease(node, p);
    SchedLogWait(task, false);
    if (Exit(p)) break;
    EnterCycle(node, p);
    if (!Exit(p)) {
      if (HasFlag(task, IECTASK_FLAG_SCHEDULING_DISABLED)) SetStatus(task, IEC_TASK_STATUS_ACTIVATED, false);
      else IecTaskCycle(task, 0);
    }
    Store(node->bEntering, 0u);
    // A task in exception stops at the end of its cycle until it is deleted
    // (or reset); it has reached the end itself, so nothing else holds it.
    // The exception task may hold and resume it for a moment to read where it
    // stands: that resume does not let it begin another cycle.
    while ((HasStatus(task, IEC_TASK_STATUS_EXCEPTION) || HasFlag(task, IECTASK_FLAG_IN_EXCEPTION)) && !Exit(p)) {
      SetFlag(task, IECTASK_FLAG_SUSPEND_AFTER_IO, false);
      SysTaskSuspend(p->hTask);
    }
  }
  SysTaskLeave(p->hTask);
  SysTaskEnd(p->hTask, 0);
}

// The IEC task an operating-system task runs, or null.
IEC_TASK* TaskOf(RTS_HANDLE hOSTask) {
  SYS_TASK_INFO* info = nullptr;
  if (!IsHandle(hOSTask) || SysTaskGetInfo(hOSTask, &info) != ERR_OK || info == nullptr) return nullptr;
  return info->pfEntry == IecTaskBody ? static_cast<IEC_TASK*>(info->param.pParam) : nullptr;
}

// The exception handler of the IEC tasks' operating-system tasks.
RTS_RESULT IecTaskExceptionHandler(RTS_HANDLE hOSTask, RTS_UI32 ulException, SYSCPU_CONTEXT context) {
  IEC_TASK* task = TaskOf(hOSTask);
  if (task == nullptr) return ERR_OK;
  IecTaskException(task, ulException | kNotifyOnly, context);
  return IecTaskException(task, ulException, context);
}

// The exception handler of the scheduler's own tasks.
RTS_RESULT SchedulerExceptionHandler(RTS_HANDLE hOSTask, RTS_UI32 ulException, SYSCPU_CONTEXT context) {
  RTS_RESULT result = ERR_OK;
  const char* name = SysTaskGetName(hOSTask, &result);
  LogAdd(STD_LOGGER, CMPID_CmpSchedule, LOG_EXCEPTION, ulException, 3,
         "*EXCEPTION* <task>%s</task> <IP>0x%x</IP> <BP>0x%x</BP> <SP>0x%x</SP>",
         result == ERR_OK && name != nullptr ? name : "Schedule", static_cast<unsigned>(context.Pc),
         static_cast<unsigned>(context.Bp), static_cast<unsigned>(context.Sp));
  return ERR_OK;
}

// Whether the task waits by a wake event: not cyclic and freewheeling tasks
// in "OSScheduler" mode, which are paced by their own interval or pause.
bool NeedsWakeEvent(const IEC_TASK_DESC* pDesc) {
  if (s_sched.settings.mode != SchedMode::OSScheduler) return true;
  return pDesc->iKind != IEC_TASK_KIND_CYCLIC && pDesc->iKind != IEC_TASK_KIND_FREEWHEELING;
}

RTS_RESULT CreateIecTask(SCHED_TASK* pRecord) {
  IEC_TASK* task = pRecord->pTask;
  const IEC_TASK_DESC* desc = task->pTaskDesc;
  SetFlag(task, IECTASK_FLAG_OS_TASK_SUSPENDED, true);
  SetStatus(task, IEC_TASK_STATUS_OS_TASK_NOT_RUNNING, true);
  RTS_RESULT result = ERR_OK;
  // A record made anew for a restart keeps its wake event: the tick may
  // still set it. The event goes with the record's block.
  if (NeedsWakeEvent(desc) && !IsHandle(SchedWakeEventOf(pRecord))) {
    const RTS_HANDLE event = SysEventCreate(nullptr, &result);
    if (result != ERR_OK || !IsHandle(event)) return ERR_FAILED;
    Store(pRecord->hWakeEvent, event);
  }
  Store(pRecord->hOSTask, SchedCreateBoundTask(task, IecTaskBody, IecTaskExceptionHandler, &result));
  if (result != ERR_OK || !IsHandle(Load(pRecord->hOSTask))) {
    Store(pRecord->hOSTask, RTS_INVALID_HANDLE);
    return result != ERR_OK ? result : ERR_FAILED;
  }
  Post(EVT_SchedIecTaskCreated, pRecord);
  if (desc->iKind == IEC_TASK_KIND_EXTERNAL_EVENT) {
    SchedBindExternalEvent(pRecord);
    Post(EVT_SchedExternalEventTaskCreated, pRecord);
  }
  if (desc->iKind == IEC_TASK_KIND_FREEWHEELING) s_sched.iFreewheeling.fetch_add(1);
  return ERR_OK;
}

// Waits for the end of the operating-system task; a task that holds itself
// once more on its way to the end is let go again.
RTS_RESULT JoinOSTask(RTS_HANDLE hOSTask, RTS_UI32 ulTimeoutMs) {
  const RTS_UI32 start = SysTimeGetMs();
  for (;;) {
    const RTS_UI32 passed = SysTimeGetMs() - start;
    const RTS_UI32 left = passed < ulTimeoutMs ? ulTimeoutMs - passed : 0;
    const RTS_RESULT result = SysTaskJoin(hOSTask, left);
    if (result != ERR_FAILED || left == 0) return result == ERR_FAILED ? ERR_TIMEOUT : result;
    SysTaskResume(hOSTask);
    SysTaskWaitSleep(nullptr, 1);
  }
}

RTS_RESULT DeleteIecTask(SchedNode* pNode, RTS_I32 iTimeoutMs) {
  SCHED_TASK* record = &pNode->record;
  SYS_TASK_INFO* info = nullptr;
  if (!IsHandle(Load(record->hOSTask)) || SysTaskGetInfo(Load(record->hOSTask), &info) != ERR_OK) return ERR_PARAMETER;
  IEC_TASK* task = record->pTask;
  IEC_TASK_DESC* desc = task->pTaskDesc;
  Post(EVT_SchedIecTaskDeletePrepare, record);
  if (desc->iKind == IEC_TASK_KIND_EXTERNAL_EVENT) {
    Post(EVT_SchedExternalEventTaskDeletePrepare, record);
    SchedUnbindExternalEvent(record);
  }
  SetStatus(task, IEC_TASK_STATUS_VALID, false);
  SysTaskSetExit(Load(record->hOSTask));
  // A task held inside its cycle (its code never came back) cannot reach
  // its end: it is not let go and not waited for.
  const bool held = Load(pNode->bHeldInCycle) != 0;
  if (!held) {
    // Wake it: a task that never ran is started, one that stopped at an
    // exception is let go; one that waits for its wake event gets it; a
    // cyclic task without one sees the end at its next release.
    if (HasFlag(task, IECTASK_FLAG_OS_TASK_SUSPENDED)) {
      SetFlag(task, IECTASK_FLAG_OS_TASK_SUSPENDED, false);
      SetStatus(task, IEC_TASK_STATUS_OS_TASK_NOT_RUNNING, false);
      SysTaskResume(Load(record->hOSTask));
    } else if (HasFlag(task, IECTASK_FLAG_IN_EXCEPTION) || HasStatus(task, IEC_TASK_STATUS_EXCEPTION)) {
      SysTaskResume(Load(record->hOSTask));
    }
    if (const RTS_HANDLE event = SchedWakeEventOf(record); IsHandle(event)) SysEventSet(event);
  }
  SetStatus(task, IEC_TASK_STATUS_END_REQUESTED, true);
  RTS_I32 timeout = iTimeoutMs;
  if (timeout == IECTASK_DEFAULT_TIMEOUT) {
    timeout = static_cast<RTS_I32>(Load(desc->ulMaxCycleTime) / 1000u);
    if (timeout < kMinDeleteTimeoutMs) timeout = kMinDeleteTimeoutMs;
    if (timeout > kMaxDeleteTimeoutMs) timeout = kMaxDeleteTimeoutMs;
    // A cyclic task sees the end only when it wakes for its next cycle.
    const RTS_I32 interval = static_cast<RTS_I32>(Load(desc->ulInterval) / 1000u);
    if (desc->iKind == IEC_TASK_KIND_CYCLIC && interval < kMaxDeleteTimeoutMs &&
        timeout < interval + kMinDeleteTimeoutMs)
      timeout = interval + kMinDeleteTimeoutMs;
  }
  if (timeout < 0) timeout = 0;
  if (held) {
    // It never runs again: its operating-system task is left held, and the
    // record and the task go, so that nothing reads the task's description
    // in the application's memory once that is freed.
    AppException(task->pApp, RTSEXCPT_IEC_TASK_CONFIG_ERROR);
    LogAdd(STD_LOGGER, CMPID_CmpSchedule, LOG_EXCEPTION | LOG_USER_NOTIFY, 1, 18,
           "IEC-task <task>%s</task> failed to delete.\r\n\r\n**** We recommend a reboot of the controller now! ****",
           desc->pszName);
    Store(record->hOSTask, RTS_INVALID_HANDLE);
    if (desc->iKind == IEC_TASK_KIND_FREEWHEELING) s_sched.iFreewheeling.fetch_sub(1);
    return ERR_OK;
  }
  if (JoinOSTask(Load(record->hOSTask), static_cast<RTS_UI32>(timeout)) == ERR_TIMEOUT) {
    // It goes on running (or stays held): its record stays, so that a later
    // delete tries again.
    SetStatus(task, IEC_TASK_STATUS_END_REQUESTED, false);
    SetStatus(task, IEC_TASK_STATUS_VALID, true);
    if (desc->iKind == IEC_TASK_KIND_EXTERNAL_EVENT) SchedBindExternalEvent(record);
    AppException(task->pApp, RTSEXCPT_IEC_TASK_CONFIG_ERROR);
    LogAdd(STD_LOGGER, CMPID_CmpSchedule, LOG_EXCEPTION | LOG_USER_NOTIFY, 1, 18,
           "IEC-task <task>%s</task> failed to delete.\r\n\r\n**** We recommend a reboot of the controller now! ****",
           desc->pszName);
    return ERR_FAILED;
  }
  SysTaskExit(Load(record->hOSTask), static_cast<RTS_UI32>(timeout));
  Store(record->hOSTask, RTS_INVALID_HANDLE);  // the tick and the exception task read it
  // A task made anew for the record does not inherit the time slicer's hold.
  Store(pNode->ulSliced, 0u);
  SetFlag(task, IECTASK_FLAG_IN_IO_UPDATE, false);
  if (desc->iKind == IEC_TASK_KIND_FREEWHEELING) s_sched.iFreewheeling.fetch_sub(1);
  return ERR_OK;
}

// ---- Supervision from the tick -----------------------------------------------------

void RaiseFromTick(SchedNode* pNode, RTS_UI32 ulException) {
  IEC_TASK* task = pNode->record.pTask;
  if (HasFlag(task, IECTASK_FLAG_IN_EXCEPTION)) return;
  SetFlag(task, IECTASK_FLAG_IN_EXCEPTION, true);
  if (IsHandle(SchedLogger()))
    LogAdd(SchedLogger(), CMPID_CmpSchedule, LOG_DEBUG, ulException, 14,
           "SchedTask state: state=0x%x, tLastActivate=%llu", static_cast<unsigned>(IecTaskGetStatus(task->pTaskDesc)),
           static_cast<unsigned long long>(pNode->record.tLastActivate));
  SchedSliceLogState(ulException);
  Store(pNode->ulPendingException, ulException);
  if (IsHandle(s_sched.hExceptionEvent)) SysEventSet(s_sched.hExceptionEvent);
}

// A cyclic task whose next cycle has not begun within its limit.
void CheckOmittedCycle(SchedNode* pNode, RTS_UI64 ullNow) {
  IEC_TASK* task = pNode->record.pTask;
  const IEC_TASK_DESC* desc = task->pTaskDesc;
  if (s_sched.settings.bDisableOmittedCycleWatchdog || desc->iKind != IEC_TASK_KIND_CYCLIC) return;
  // A task whose scheduling is disabled begins no cycle on purpose.
  if (HasFlag(task, IECTASK_FLAG_IN_EXCEPTION | IECTASK_FLAG_SCHEDULING_DISABLED | IECTASK_FLAG_NO_TASK_GAP_WAIT))
    return;
  const RTS_UI64 start = IecStartTimeOf(task);
  if (start == 0 || start >= ullNow || !desc->bWatchdog) return;
  const RTS_UI16 status = IecTaskGetStatus(desc);
  if (!(status & IEC_TASK_STATUS_WATCHDOG_ENABLED) || !(status & IEC_TASK_STATUS_WATCHDOG_NOT_SUSPENDED) ||
      (status & (IEC_TASK_STATUS_HALTED | IEC_TASK_STATUS_EXCEPTION)))
    return;
  if (Load(task->bWatchdogOffInCycle) || Load(task->pApp->ulState) == APP_STATE_STOP) return;
  RTS_UI64 limit = static_cast<RTS_UI64>(s_sched.settings.iOnlineChangeUs > 0 ? s_sched.settings.iOnlineChangeUs : 0) +
                   static_cast<RTS_UI64>(desc->ulWatchdogTime) * desc->ulWatchdogSensitivity;
  const RTS_UI64 interval = Load(desc->ulInterval);  // IEC code may change it
  if (limit < 2u * interval) limit = 2u * interval;
  if (ullNow - start < limit) return;
  char name[32];
  SysExceptConvertToString(RTSEXCPT_OMITTED_CYCLE_WATCHDOG, name, sizeof name);
  LogAdd(STD_LOGGER, CMPID_CmpSchedule, LOG_EXCEPTION, RTSEXCPT_OMITTED_CYCLE_WATCHDOG, 16,
         "*EXCEPTION* <excpt>%s</excpt> <app>%s</app> <task>%s</task>", name, task->pApp->szName, desc->pszName);
  // The task's state goes to the standard log and to the schedule logger.
  for (RTS_HANDLE logger : {STD_LOGGER, SchedLogger()}) {
    if (logger != STD_LOGGER && !IsHandle(logger)) continue;
    LogAdd(logger, CMPID_CmpSchedule, LOG_DEBUG, RTSEXCPT_OMITTED_CYCLE_WATCHDOG, 17,
           "IecTask state: flags=0x%x, state=0x%x, t_r_current=%llu, tActTime=%llu", Load(task->ulFlags),
           static_cast<unsigned>(status), static_cast<unsigned long long>(start),
           static_cast<unsigned long long>(ullNow));
  }
  RaiseFromTick(pNode, RTSEXCPT_OMITTED_CYCLE_WATCHDOG);
}

// A watchdog whose task did not come to the end of its cycle long after:
// the task is held where it stands, and its cycle counts as ended.
void ForcePendingSuspension(SchedNode* pNode, RTS_UI64 ullNow) {
  IEC_TASK* task = pNode->record.pTask;
  if (!HasFlag(task, IECTASK_FLAG_SUSPEND_AFTER_IO) || !HasFlag(task, IECTASK_FLAG_IN_EXCEPTION)) return;
  if (!HasStatus(task, IEC_TASK_STATUS_IN_CYCLE) || Load(pNode->ulPendingException) != 0) return;
  const RTS_UI64 start = IecStartTimeOf(task);
  if (start == 0 || ullNow < start || ullNow - start <= SCHED_FORCE_SUSPEND_AFTER_US) return;
  if (SchedCheckToSuspend(&pNode->record, 1) != ERR_OK) return;
  Store(pNode->bHeldInCycle, 1u);
  SetStatus(task, IEC_TASK_STATUS_IN_CYCLE, false);
  LogAdd(STD_LOGGER, CMPID_CmpSchedule, LOG_EXCEPTION, RTSEXCPT_WATCHDOG, 19,
         "IEC-task <task>%s</task> did not leave its cycle after its watchdog and is held", task->pTaskDesc->pszName);
}

// The tick's supervision: the first tick enables its operation.
void ReportAlive(RTS_UI64 ullClock) {
  if (!IsHandle(s_sched.hSupervision)) return;
  if (!s_sched.bSupervisionEnabled) {
    SupervisorOperationEnable(s_sched.hSupervision);
    s_sched.bSupervisionEnabled = true;
  }
  SupervisorOperationAlive(s_sched.hSupervision, &ullClock);
}

// A tick in the system window: the tick stays supervised, and the tasks
// that become due are marked to be activated when the window opens.
void SystemWindowTick(RTS_UI64 ullNow, RTS_UI64 ullClock) {
  ReportAlive(ullClock);
  CheckDueTasks(ullNow, ullClock, true, nullptr);
}

void Tick() {
  if (!s_sched.bTasksCreated) return;
  SchedTraceTick(1);
  // The tasks' cycle start times are read on the clock, so their
  // supervision is too; in Tick mode only the due test counts in ticks,
  // whose time falls behind the clock whenever a tick comes late.
  const RTS_UI64 clock = NowUs();
  RTS_UI64 now = clock;
  const RTS_UI32 interval = s_sched.ulIntervalUs.load();
  if (s_sched.settings.mode == SchedMode::Tick) {
    RTS_UI64 virtualNow = s_sched.ullVirtualNow.load();
    virtualNow = virtualNow == 0 ? now : virtualNow + interval;
    s_sched.ullVirtualNow.store(virtualNow);
    now = virtualNow;
  }
  const SchedSliceMode slicing = SchedSliceModeOf();
  if (slicing == SchedSliceMode::Internal && !SchedSliceTick(now)) {
    SystemWindowTick(now, clock);
    SchedTraceTick(0);
    return;
  }
  if (slicing == SchedSliceMode::None) SchedLogTrace(13, "#### Schedule tick ####");
  if (RTS_HANDLE tick = OnDemand(EVT_SchedTick); IsHandle(tick)) {
    EVTPARAM_SchedTick param{&now, interval};
    EventPostArgs(tick, EVTPARAMID_SchedTick, EVTVERSION_SchedTick, &param);
  }
  ReportAlive(clock);
  // Sampled before the tasks' supervision, which may wait for a task in
  // its cycle: the samples keep the tick's pace.
  SchedSampleLoad(&now, 1);
  ForEach([&](SchedNode* n) {
    IEC_TASK* task = n->record.pTask;
    if (task == nullptr || !IsHandle(Load(n->record.hOSTask)) || !HasStatus(task, IEC_TASK_STATUS_VALID)) return;
    RTS_UI64 checked = clock;
    if (IecTaskCheckWatchdog(task, &checked) == 0) CheckOmittedCycle(n, clock);
    ForcePendingSuspension(n, clock);
  });
  RequestGaps(now);
  CheckDueTasks(now, clock, true, nullptr);
  SchedCheckLoadWatchdog();
  SchedTraceTick(0);
}

// ---- The scheduler's tasks ------------------------------------------------------

void TickBody(SYS_TASK_PARAM* p) {
  SysTaskEnter(p->hTask);
  while (!Exit(p)) {
    SysTaskWaitInterval(p->hTask);
    if (!Exit(p)) SchedTick(RTS_INVALID_HANDLE, SCHED_TICK_TICK);
  }
  SysTaskLeave(p->hTask);
  SysTaskEnd(p->hTask, 0);
}

// "SimulatedExternal": the windows open and close in turn every interval of
// the task.
void SliceSourceBody(SYS_TASK_PARAM* p) {
  SysTaskEnter(p->hTask);
  bool begin = true;
  while (!Exit(p)) {
    SysTaskWaitInterval(p->hTask);
    if (Exit(p) || !s_sched.bTasksCreated) continue;
    SchedTick(RTS_INVALID_HANDLE, begin ? SCHED_TICK_SLICE_BEGIN : SCHED_TICK_SLICE_END);
    begin = !begin;
  }
  SysTaskLeave(p->hTask);
  SysTaskEnd(p->hTask, 0);
}

// A watchdog or omitted cycle the tick raised: where the task stands is
// read while it is held for a moment, it is marked to be held once it
// leaves the runtime's code or its I/O update, and the exception is
// dispatched for it, which reaches the IEC task exception handler.
void HandleRequest(SchedNode* pNode, RTS_UI32 ulException) {
  SCHED_TASK* record = &pNode->record;
  IEC_TASK* task = record->pTask;
  if (task == nullptr || !IsHandle(Load(record->hOSTask)) || !HasStatus(task, IEC_TASK_STATUS_VALID)) return;
  SYSCPU_CONTEXT context{};
  if ((ulException & kWatchdogCodeMask) == RTSEXCPT_WATCHDOG) {
    SchedLogTrace(0, "SchedExceptionTask [%s]", task->pTaskDesc->pszName);
    context = LocateRunningTask(record);
    if (HasStatus(task, IEC_TASK_STATUS_IN_CYCLE)) SetFlag(task, IECTASK_FLAG_SUSPEND_AFTER_IO, true);
  }
  SysExceptDispatchException(SysTaskGetOSHandle(Load(record->hOSTask)), ulException, SYSEXCEPT_KIND_RUNTIME, context);
}

// The processor-load watchdog belongs to no task: the IEC task component
// puts every application into it.
void RaiseLoadWatchdogNow() { IecTaskException(RTS_INVALID_HANDLE, RTSEXCPT_PROCESSORLOAD_WATCHDOG, SYSCPU_CONTEXT{}); }

void ExceptionBody(SYS_TASK_PARAM* p) {
  SysTaskEnter(p->hTask);
  if (s_sched.settings.iSupervisorMode == 0)
    LogAdd(STD_LOGGER, CMPID_CmpSchedule, LOG_ERROR, 1, 6, "unable to start watchdogtimer - watchdog will not work");
  while (!Exit(p)) {
    if (SysEventWait(s_sched.hExceptionEvent, kServiceWaitMs) != ERR_OK) continue;
    ForEach([](SchedNode* n) {
      const RTS_UI32 code = std::atomic_ref<RTS_UI32>(n->ulPendingException).exchange(0);
      if (code != 0) HandleRequest(n, code);
    });
    if (s_sched.bLoadWatchdogPending.exchange(0) != 0) RaiseLoadWatchdogNow();
  }
  SysTaskLeave(p->hTask);
  SysTaskEnd(p->hTask, 0);
}

void GapBody(SYS_TASK_PARAM* p) {
  SysTaskEnter(p->hTask);
  while (!Exit(p)) {
    if (SysEventWait(s_sched.hGapEvent, kServiceWaitMs) == ERR_OK) ReportGaps();
  }
  SysTaskLeave(p->hTask);
  SysTaskEnd(p->hTask, 0);
}

RTS_HANDLE StartTask(const char* pszName, PFSYS_TASK_ENTRY pfBody, RTS_UI32 ulPriority, RTS_UI32 ulInterval) {
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE task = SysTaskCreateInGroup(pszName, SYSMC_TASKGROUP_SYSTEM, pfBody, nullptr, ulPriority, ulInterval, 0,
                                         SchedulerExceptionHandler, &result);
  if (result != ERR_OK || !IsHandle(task)) return RTS_INVALID_HANDLE;
  SysTaskResume(task);
  return task;
}

// The task's wait event is set once it is told to end, so that it ends at
// once rather than after its wait, and its end is awaited for much longer
// than the exit time: these tasks never hang, but tasks of higher priority
// on their core (that of the group "System") may keep them from running for
// seconds, and one left running would still wait on its event and post the
// task events after both are deleted.
void StopTask(RTS_HANDLE& hTask, RTS_HANDLE hWaitEvent = RTS_INVALID_HANDLE) {
  if (IsHandle(hTask)) {
    SysTaskSetExit(hTask);
    if (IsHandle(hWaitEvent)) SysEventSet(hWaitEvent);
    SysTaskJoin(hTask, kServiceTaskEndWaitMs);
    SysTaskExit(hTask, kTaskExitTimeoutMs);
  }
  hTask = RTS_INVALID_HANDLE;
}

// ---- Events of other components ------------------------------------------------------

// A component opened one of the events created on demand: it is created
// now (at most one callback for the task gaps).
void OnEventOpened(EVENT_POST_PARAM* p) {
  if (p == nullptr || p->pParameter == nullptr) return;
  const auto* opened = static_cast<const EVTPARAM_EventMgr*>(p->pParameter);
  if (opened->CmpId != CMPID_CmpSchedule) return;
  for (RTS_UI32 i = 0; i < 3; ++i) {
    if (kOnDemandIds[i] != opened->EventId || IsHandle(s_sched.ahOnDemand[i].load())) continue;
    RTS_RESULT result = ERR_OK;
    const RTS_UI32 callbacks = opened->EventId == EVT_SchedTick ? EVT_NO_CALLBACK_LIMIT : 1u;
    const RTS_HANDLE event = EventCreate2(opened->EventId, CMPID_CmpSchedule, callbacks, &result);
    if (result == ERR_OK && IsHandle(event)) s_sched.ahOnDemand[i].store(event);
  }
}

SchedMode ModeOf(const char* pszMode) {
  if (strcmp(pszMode, "OSScheduler") == 0) return SchedMode::OSScheduler;
  if (strcmp(pszMode, "Tick") == 0) return SchedMode::Tick;
  return SchedMode::EveryTaskEnd;
}

RTS_I32 IntSetting(const char* pszKey, RTS_I32 iDefault) {
  RTS_I32 value = iDefault;
  SettgGetIntValue(SCHEDULE_COMPONENT_NAME, pszKey, &value, iDefault, 0);
  return value;
}

// The older key MaxProcessorLoad becomes ProcessorLoad.Maximum; false when
// it does not exist. Its value counts also when no file takes the new key
// (the old one then stays).
bool MigrateMaxProcessorLoad(RTS_I32* piOld) {
  if (SettgGetIntValue(SCHEDULE_COMPONENT_NAME, "MaxProcessorLoad", piOld, 0, 0) != ERR_OK) return false;
  if (SettgSetIntValue(SCHEDULE_COMPONENT_NAME, "ProcessorLoad.Maximum", *piOld, 10) == ERR_OK)
    SettgRemoveKey(SCHEDULE_COMPONENT_NAME, "MaxProcessorLoad");
  return true;
}

void ReadSettings() {
  SchedSettings& s = s_sched.settings;
  s = SchedSettings{};
  const RTS_I32 interval = IntSetting("SchedulerInterval", static_cast<RTS_I32>(kDefaultIntervalUs));
  s.ulIntervalUs = interval > 0 ? static_cast<RTS_UI32>(interval) : kDefaultIntervalUs;
  if (IntSetting("DontUseMicrosecondTiming", 0) == 1) {
    s.mode = SchedMode::Tick;
  } else {
    char mode[32] = {};
    RTS_I32 size = static_cast<RTS_I32>(sizeof mode);
    SettgGetStringValue(SCHEDULE_COMPONENT_NAME, "Scheduling.Mode", mode, &size, "OSScheduler", 0);
    mode[sizeof mode - 1] = '\0';
    s.mode = ModeOf(mode);
  }
  char supervisor[32] = {};
  RTS_I32 size = static_cast<RTS_I32>(sizeof supervisor);
  SettgGetStringValue(SCHEDULE_COMPONENT_NAME, "Scheduling.TaskSupervisor", supervisor, &size, "ScheduleTick", 0);
  supervisor[sizeof supervisor - 1] = '\0';
  s.iSupervisorMode = strcmp(supervisor, "WatchdogTimer") == 0 ? 0 : 2;
  s.iFreewheelingCycleUs = IntSetting("Task.Freewheeling.Cycletime", -1);
  s.bDisableOmittedCycleWatchdog = IntSetting("DisableOmittedCycleWatchdog", 0);
  s.iOnlineChangeUs = IntSetting("OmittedCycleWatchdog.OnlineChangeUs", 0);
  s.iSupervisorTimeoutMultiplier = IntSetting("SupervisorTimeoutMultiplier", 2);
  RTS_I32 maxLoad = 0;
  if (!MigrateMaxProcessorLoad(&maxLoad)) maxLoad = IntSetting("ProcessorLoad.Maximum", 0);
  s.ulMaxLoad = maxLoad < 0                                       ? 0u
                : maxLoad > static_cast<RTS_I32>(kMaxLoadPercent) ? kMaxLoadPercent
                                                                  : static_cast<RTS_UI32>(maxLoad);
  const RTS_I32 loadInterval = IntSetting("ProcessorLoad.Interval", static_cast<RTS_I32>(s.ulLoadIntervalMs));
  if (loadInterval > 0) s.ulLoadIntervalMs = static_cast<RTS_UI32>(loadInterval);
  s.bLoadEnable = IntSetting("ProcessorLoad.Enable", 1);
  s_sched.ulIntervalUs.store(s.ulIntervalUs);
}

RTS_UI64 SupervisionTimeoutUs(RTS_UI32 ulIntervalUs) {
  const RTS_I32 multiplier =
      s_sched.settings.iSupervisorTimeoutMultiplier > 0 ? s_sched.settings.iSupervisorTimeoutMultiplier : 1;
  return static_cast<RTS_UI64>(ulIntervalUs) * static_cast<RTS_UI64>(multiplier);
}

}  // namespace

RTS_RESULT SchedCreateOSTask(SCHED_TASK* pRecord) { return CreateIecTask(pRecord); }
RTS_RESULT SchedDeleteOSTask(SchedNode* pNode, RTS_I32 iTimeoutMs) { return DeleteIecTask(pNode, iTimeoutMs); }

// ---- Shared with the other files ---------------------------------------------------

bool SchedCyclicIsDue(RTS_UI32 ulIntervalUs, RTS_UI32 ulSchedulerIntervalUs, RTS_UI64 ullNow, RTS_UI64 ullLast) {
  if (ullLast >= ullNow) return false;
  const RTS_UI64 passed = ullNow - ullLast;
  const RTS_UI64 quarter = ulSchedulerIntervalUs / 4u;
  if (ulIntervalUs >= quarter) return passed > ulIntervalUs - quarter;
  return passed > ulIntervalUs;
}

SchedWalk::SchedWalk() { s_sched.iWalks.fetch_add(1); }
SchedWalk::~SchedWalk() { s_sched.iWalks.fetch_sub(1); }
SchedNode* SchedFirst(void) { return s_sched.pHead.load(); }
SchedNode* SchedNext(SchedNode* pNode) { return Load(pNode->pNext); }

SchedNode* SchedListed(RTS_HANDLE hSchedTask) {
  if (!IsHandle(hSchedTask)) return nullptr;
  SchedWalk walk;
  for (SchedNode* n = SchedFirst(); n != nullptr; n = SchedNext(n))
    if (&n->record == hSchedTask) return n;
  return nullptr;
}

const SchedSettings& SchedGetSettings(void) { return s_sched.settings; }

void SchedRaiseLoadWatchdog(void) {
  if (!IsHandle(s_sched.hExceptionTask) || !IsHandle(s_sched.hExceptionEvent)) {
    RaiseLoadWatchdogNow();
    return;
  }
  s_sched.bLoadWatchdogPending.store(1);
  SysEventSet(s_sched.hExceptionEvent);
}

bool SchedInIecCode(IEC_TASK* pTask, const SYSCPU_CONTEXT& context) { return InCodeArea(pTask->pApp, context.Pc); }

// ---- Hook stages -------------------------------------------------------------------

RTS_RESULT SchedInit(void) {
  s_sched.iCount = 0;
  s_sched.iFreewheeling = 0;
  s_sched.pHead.store(nullptr);
  s_sched.pRetired = nullptr;
  s_sched.bTasksCreated = false;
  s_sched.bSupervisionEnabled = false;
  s_sched.ullVirtualNow.store(0);
  s_sched.bGapHold.store(0);
  s_sched.bLoadWatchdogPending.store(0);
  for (auto& h : s_sched.ahOnDemand) h.store(RTS_INVALID_HANDLE);
  ReadSettings();
  RTS_RESULT result = ERR_OK;
  s_sched.hPool = MemPoolCreateStatic(sizeof(SchedNode), sizeof s_poolMemory, s_poolMemory, &result);
  if (result != ERR_OK) return result;
  return SchedExternalEventsInit();
}

RTS_RESULT SchedInit2(void) {
  for (RTS_UI32 i = 0; i < 4; ++i) {
    RTS_RESULT result = ERR_OK;
    s_sched.ahEvents[i] = EventCreate(kEventIds[i], CMPID_CmpSchedule, &result);
    if (result != ERR_OK) s_sched.ahEvents[i] = RTS_INVALID_HANDLE;
  }
  s_sched.bSliceMisfit = SchedSliceInit2(s_sched.ulIntervalUs.load(), s_sched.settings.ulMaxLoad) != ERR_OK;
  // A PLC window that does not fit the tick: nothing of the scheduler runs
  // (no supervision of the tick, no group for the IEC tasks).
  if (s_sched.bSliceMisfit) return ERR_OK;
  SchedLogCreate();
  RTS_RESULT result = ERR_OK;
  s_sched.hSupervision = SupervisorOperationRegister(SCHED_SUPERVISION_TICK, CMPID_CmpSchedule, "Scheduler Tick", 0,
                                                     SupervisionTimeoutUs(s_sched.ulIntervalUs.load()), &result);
  if (result != ERR_OK || !IsHandle(s_sched.hSupervision)) {
    s_sched.hSupervision = RTS_INVALID_HANDLE;
    LogAdd(STD_LOGGER, CMPID_CmpSchedule, LOG_ERROR, 1, 20,
           "SupervisorOperationRegister failed, scheduler is not supervised");
  }
  s_sched.hIecGroup = SysMCCreateTaskGroup(SYSMC_TASKGROUP_IEC, SYSMC_BINDING_FIXED | SYSMC_TASKGROUP_OPT_IEC, &result);
  if (result != ERR_OK) {
    s_sched.hIecGroup = RTS_INVALID_HANDLE;
    return ERR_OK;
  }
  // An empty core set: the group's binding mode chooses its cores.
  SYSMC_BD* cores = SysMCBDAlloc(nullptr);
  if (cores != nullptr) {
    SysMCSetTaskGroupCoreSet(s_sched.hIecGroup, cores);
    SysMCBDFree(cores);
  }
  return ERR_OK;
}

RTS_RESULT SchedInit3(void) {
  RTS_RESULT result = SchedLoadInit3();
  if (result != ERR_OK) return result;
  SchedTraceInit3();
  s_sched.hEventOpen = EventOpen(EVT_EventOpen, CMPID_CmpEventMgr, &result);
  if (result != ERR_OK || !IsHandle(s_sched.hEventOpen)) {
    s_sched.hEventOpen = RTS_INVALID_HANDLE;
    return ERR_OK;
  }
  EventRegisterCallbackFunction(s_sched.hEventOpen, OnEventOpened, 0);
  return ERR_OK;
}

RTS_RESULT SchedCreateTasks(void) {
  if (s_sched.bTasksCreated || s_sched.bSliceMisfit) return ERR_OK;
  RTS_RESULT result = ERR_OK;
  s_sched.hExceptionEvent = SysEventCreate(nullptr, &result);
  if (result != ERR_OK) s_sched.hExceptionEvent = RTS_INVALID_HANDLE;
  if (IsHandle(s_sched.hExceptionEvent))
    s_sched.hExceptionTask = StartTask("SchedException", ExceptionBody, kExceptionTaskPriority, 0);
  if (SchedSliceModeOf() == SchedSliceMode::External) {
    // The windows come from outside (SchedTick with SCHED_TICK_SLICE_BEGIN
    // and SCHED_TICK_SLICE_END); the tick of its own task, and no task-gap
    // task (the tick reports the gaps).
    SchedLoadCreateTasks();
    s_sched.hTick = StartTask("SchedTickET", TickBody, kTickTaskPriority, s_sched.ulIntervalUs.load());
    if (SchedSliceSimulated())
      s_sched.hSliceSource =
          StartTask("TimesliceTestET", SliceSourceBody, kSliceSourcePriority, kSliceSourceIntervalUs);
    s_sched.bTasksCreated = true;
    return ERR_OK;
  }
  if (s_sched.settings.iSupervisorMode != 0)
    s_sched.hTick = StartTask("Schedule", TickBody, kTickTaskPriority, s_sched.ulIntervalUs.load());
  s_sched.hGapEvent = SysEventCreate(nullptr, &result);
  if (result != ERR_OK || !IsHandle(s_sched.hGapEvent)) {
    s_sched.hGapEvent = RTS_INVALID_HANDLE;
    LogAdd(STD_LOGGER, CMPID_CmpSchedule, LOG_ERROR, ERR_FAILED, 25,
           "Could not create event for task gap handling, fallback is used instead");
  } else {
    s_sched.hGapTask = StartTask("TaskGapTask", GapBody, kTaskGapTaskPriority, 0);
  }
  SchedLoadCreateTasks();
  s_sched.bTasksCreated = true;
  return ERR_OK;
}

RTS_RESULT SchedCommCycle(void) {
  ReclaimRetired(false);
  return ERR_OK;
}

RTS_RESULT SchedExitTasks(void) {
  s_sched.bTasksCreated = false;
  StopTask(s_sched.hSliceSource);
  StopTask(s_sched.hTick);
  StopTask(s_sched.hGapTask, s_sched.hGapEvent);
  StopTask(s_sched.hExceptionTask, s_sched.hExceptionEvent);
  SchedLoadExitTasks();
  for (RTS_HANDLE* event : {&s_sched.hGapEvent, &s_sched.hExceptionEvent}) {
    if (IsHandle(*event)) SysEventDelete(*event);
    *event = RTS_INVALID_HANDLE;
  }
  return ERR_OK;
}

RTS_RESULT SchedExit3(void) {
  SchedTraceExit3();
  if (IsHandle(s_sched.hEventOpen)) {
    EventUnregisterCallbackFunction(s_sched.hEventOpen, OnEventOpened);
    EventClose(s_sched.hEventOpen);
  }
  s_sched.hEventOpen = RTS_INVALID_HANDLE;
  for (auto& h : s_sched.ahOnDemand) {
    const RTS_HANDLE event = h.exchange(RTS_INVALID_HANDLE);
    if (IsHandle(event)) EventDelete(event);
  }
  return ERR_OK;
}

RTS_RESULT SchedExit2(void) {
  for (;;) {
    SchedNode* node = s_sched.pHead.load();
    if (node == nullptr || SchedRemoveTask(&node->record, IECTASK_DEFAULT_TIMEOUT) != ERR_OK) break;
  }
  ReclaimRetired(false);
  for (RTS_HANDLE& h : s_sched.ahEvents) {
    if (IsHandle(h)) EventDelete(h);
    h = RTS_INVALID_HANDLE;
  }
  if (IsHandle(s_sched.hSupervision)) SupervisorOperationUnregister(s_sched.hSupervision);
  s_sched.hSupervision = RTS_INVALID_HANDLE;
  SchedLogDelete();
  if (IsHandle(s_sched.hIecGroup)) SysMCDeleteTaskGroup(s_sched.hIecGroup);
  s_sched.hIecGroup = RTS_INVALID_HANDLE;
  return SchedLoadExit2();
}

RTS_RESULT SchedExit(void) {
  SchedExternalEventsExit();
  if (IsHandle(s_sched.hPool)) {
    ReclaimRetired(true);
    MemPoolDelete(s_sched.hPool, SCHEDULE_COMPONENT_NAME);
  }
  s_sched.hPool = RTS_INVALID_HANDLE;
  return ERR_OK;
}

extern "C" {

RTS_HANDLE SchedAddTask(IEC_TASK* pTask, RTS_RESULT* pResult) {
  if (pTask == nullptr || pTask->pTaskDesc == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  if (!IsHandle(s_sched.hPool)) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  SchedCreateTasks();
  RTS_RESULT result = ERR_OK;
  auto* node = static_cast<SchedNode*>(MemPoolGetBlock2(s_sched.hPool, 1, SCHEDULE_COMPONENT_NAME, &result));
  if (node == nullptr)
    return CMUtlAnswer(pResult, result == ERR_NO_MEMORY ? ERR_NO_MEMORY : ERR_FAILED, RTS_INVALID_HANDLE);
  memset(static_cast<void*>(node), 0, sizeof *node);
  node->record = SCHED_TASK{pTask, 0, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
  SetFlag(pTask, IECTASK_FLAG_SCHEDULING_DISABLED, true);
  // The task finds its record through its object once it runs.
  pTask->hSchedTask = &node->record;
  result = CreateIecTask(&node->record);
  if (result != ERR_OK) {
    pTask->hSchedTask = RTS_INVALID_HANDLE;
    if (IsHandle(node->record.hWakeEvent)) SysEventDelete(node->record.hWakeEvent);
    MemPoolPutBlock(node);
    return CMUtlAnswer(pResult, result, RTS_INVALID_HANDLE);
  }
  {
    MemPoolScope lock(s_sched.hPool);
    InsertByPriority(node);
    s_sched.iCount++;
  }
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, &node->record);
}

RTS_RESULT SchedRemoveTask(RTS_HANDLE hSchedTask, RTS_I32 iTimeoutMs) {
  SchedNode* node = SchedListed(hSchedTask);
  if (node == nullptr) return ERR_PARAMETER;
  {
    MemPoolScope lock(s_sched.hPool);
    if (!Unlink(node)) return ERR_PARAMETER;
  }
  const RTS_RESULT result = DeleteIecTask(node, iTimeoutMs);
  if (result != ERR_OK && result != ERR_PARAMETER) {
    MemPoolScope lock(s_sched.hPool);
    Append(node);
    return result;
  }
  Store(node->ulPendingException, 0u);
  {
    MemPoolScope lock(s_sched.hPool);
    s_sched.iCount--;
    node->pNextRetired = s_sched.pRetired;
    s_sched.pRetired = node;
  }
  ReclaimRetired(false);
  return ERR_OK;
}

RTS_RESULT SchedTick(RTS_HANDLE hSchedTask, RTS_UI32 ulKind) {
  switch (ulKind) {
    case SCHED_TICK_TICK:
      Tick();
      return ERR_OK;
    case SCHED_TICK_SLEEP:
      SysTaskWaitSleep(nullptr, kSleepKindMs);
      return ERR_OK;
    case SCHED_TICK_SLICE_BEGIN: {
      // The window opens: the tasks due meanwhile are activated.
      RTS_UI64 now = SchedNow();
      if (!SchedSliceOn() || !SchedSliceBegin(now)) return ERR_OK;
      RequestGaps(now);
      CheckDueTasks(now, NowUs(), true, nullptr);
      SchedSampleLoad(&now, 0);
      SchedCheckLoadWatchdog();
      return ERR_OK;
    }
    case SCHED_TICK_SLICE_END: {
      RTS_UI64 now = SchedNow();
      if (!SchedSliceOn() || !SchedSliceEnd(now)) return ERR_OK;
      RequestGaps(now);
      CheckDueTasks(now, NowUs(), true, nullptr);
      return ERR_OK;
    }
    case SCHED_TICK_TASK_WAIT:
    case SCHED_TICK_TASK_WAIT2: {
      SchedNode* node = SchedListed(hSchedTask);
      RTS_HANDLE self = RTS_INVALID_HANDLE;
      SYS_TASK_INFO* info = nullptr;
      if (node == nullptr || SysTaskGetCurrent(&self) != ERR_OK || self != Load(node->record.hOSTask) ||
          SysTaskGetInfo(self, &info) != ERR_OK || info == nullptr)
        return ERR_PARAMETER;
      SchedLogWait(node->record.pTask, true);
      WaitForRelease(node, &info->param);
      SchedLogWait(node->record.pTask, false);
      return ERR_OK;
    }
    default:
      return ERR_OK;
  }
}

RTS_UI32 SchedGetSchedulerInterval(void) { return s_sched.ulIntervalUs.load(); }

RTS_RESULT SchedSetSchedulerInterval(RTS_UI32 ulIntervalUs) {
  if (ulIntervalUs == 0) ulIntervalUs = kDefaultIntervalUs;
  if (IsHandle(s_sched.hSupervision)) SupervisorOperationDisable(s_sched.hSupervision);
  s_sched.ulIntervalUs.store(ulIntervalUs);
  if (IsHandle(s_sched.hTick)) SysTaskSetInterval(s_sched.hTick, ulIntervalUs);
  if (IsHandle(s_sched.hSupervision)) {
    SupervisorOperationSetTimeout(s_sched.hSupervision, SupervisionTimeoutUs(ulIntervalUs));
    if (s_sched.bSupervisionEnabled) SupervisorOperationEnable(s_sched.hSupervision);
  }
  return ERR_OK;
}

RTS_RESULT SchedDisableTask(RTS_HANDLE hSchedTask) {
  SchedNode* node = SchedListed(hSchedTask);
  if (node == nullptr) return ERR_PARAMETER;
  SetFlag(node->record.pTask, IECTASK_FLAG_SCHEDULING_DISABLED, true);
  return ERR_TASK_DISABLED;
}

RTS_RESULT SchedEnableTask(RTS_HANDLE hSchedTask) {
  SchedNode* node = SchedListed(hSchedTask);
  if (node == nullptr) return ERR_PARAMETER;
  SetFlag(node->record.pTask, IECTASK_FLAG_SCHEDULING_DISABLED, false);
  return ERR_OK;
}

RTS_RESULT SchedReleaseTasks(struct APPLICATION_S* pApp) {
  if (!IsHandle(s_sched.hPool)) return ERR_NOT_INITIALISED;
  SchedLogEnable();
  const RTS_RESULT bound = SchedDeferIecTaskBinding(pApp, false);
  if (bound != ERR_OK) return bound;
  SchedLoadTasksReleased();
  MemPoolScope lock(s_sched.hPool);
  for (SchedNode* n = s_sched.pHead.load(); n != nullptr; n = n->pNext) {
    SCHED_TASK* record = &n->record;
    IEC_TASK* task = record->pTask;
    if ((pApp != nullptr && task->pApp != pApp) || !HasStatus(task, IEC_TASK_STATUS_VALID)) continue;
    if (!HasFlag(task, IECTASK_FLAG_OS_TASK_SUSPENDED) || HasFlag(task, IECTASK_FLAG_IN_EXCEPTION)) continue;
    if (!HasStatus(task, IEC_TASK_STATUS_OS_TASK_NOT_RUNNING) || SchedSliceHolds(n)) continue;
    SetFlag(task, IECTASK_FLAG_OS_TASK_SUSPENDED, false);
    SetStatus(task, IEC_TASK_STATUS_OS_TASK_NOT_RUNNING, false);
    SysTaskResume(Load(record->hOSTask));
  }
  return ERR_OK;
}

RTS_RESULT SchedParkTasks(struct APPLICATION_S* pApp) {
  return pApp != nullptr ? SchedDeferIecTaskBinding(pApp, true) : ERR_PARAMETER;
}

RTS_RESULT SchedRaiseException(RTS_HANDLE hSchedTask, RTS_UI32 ulException) {
  SchedNode* node = SchedListed(hSchedTask);
  if (node == nullptr) return ERR_PARAMETER;
  SCHED_TASK* record = &node->record;
  IEC_TASK* task = record->pTask;
  SYS_TASK_INFO* info = nullptr;
  if (!IsHandle(Load(record->hOSTask)) || SysTaskGetInfo(Load(record->hOSTask), &info) != ERR_OK) return ERR_PARAMETER;
  if (HasFlag(task, IECTASK_FLAG_IN_EXCEPTION)) return ERR_FAILED;
  RTS_HANDLE current = RTS_INVALID_HANDLE;
  if (SysTaskGetCurrent(&current) == ERR_OK && current == Load(record->hOSTask)) {
    // The task's own check at the end of its cycle: it stands in the
    // runtime and is handled at once.
    SetFlag(task, IECTASK_FLAG_IN_EXCEPTION, true);
    SYSCPU_CONTEXT context{};
    SysCpuGetContext(&context);
    SysExceptDispatchException(SysTaskGetOSHandle(Load(record->hOSTask)), ulException, SYSEXCEPT_KIND_RUNTIME, context);
    return ERR_OK;
  }
  // Any other caller (the tick): the exception task handles it.
  if (!IsHandle(s_sched.hExceptionTask)) {
    SetFlag(task, IECTASK_FLAG_IN_EXCEPTION, true);
    HandleRequest(node, ulException);
    return ERR_OK;
  }
  RaiseFromTick(node, ulException);
  return ERR_OK;
}

RTS_HANDLE SchedGetCurrentTask(RTS_RESULT* pResult) {
  RTS_HANDLE current = RTS_INVALID_HANDLE;
  IEC_TASK* task = SysTaskGetCurrent(&current) == ERR_OK ? TaskOf(current) : nullptr;
  if (task == nullptr || !IsHandle(task->hSchedTask)) return CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
  return CMUtlAnswer(pResult, ERR_OK, task->hSchedTask);
}

RTS_HANDLE SchedGetOSTask(RTS_HANDLE hSchedTask, RTS_RESULT* pResult) {
  SchedNode* node = SchedListed(hSchedTask);
  if (node == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  return CMUtlAnswer(pResult, ERR_OK, Load(node->record.hOSTask));
}

RTS_RESULT SchedGetTaskContext(RTS_HANDLE hSchedTask, SYSCPU_CONTEXT* pContext) {
  SchedNode* node = SchedListed(hSchedTask);
  if (node == nullptr || pContext == nullptr) return ERR_PARAMETER;
  return SysTaskGetContext(Load(node->record.hOSTask), pContext);
}

}  // extern "C"
