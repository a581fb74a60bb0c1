// The scheduler's least form: one operating-system task per IEC task, its
// body and its end, and the exceptions of the tasks.
//
// The records are kept in the used list of their pool, ordered by priority,
// and walked only under the pool's lock; a task finds its own record through
// its operating-system task, whose parameter is the IEC task.
#include "CmpSchedule.h"

#include <atomic>

#include "CMUtils.h"
#include "CmpApp.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpScheduleInternal.h"
#include "CmpSettings.h"
#include "SysCpuMultiCore.h"
#include "SysExcept.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

constexpr RTS_UI32 kStaticRecords = 5;
constexpr RTS_UI32 kWaitForValidMs = 10;
constexpr RTS_UI32 kUnboundWaitMs = 100;
constexpr RTS_UI32 kConditionStepMs = 1;
constexpr RTS_UI32 kMinFreewheelingPauseUs = 1000;
constexpr RTS_UI32 kLoadLimitPercent = 100;
constexpr RTS_I32 kMinDeleteTimeoutMs = 500;
constexpr RTS_I32 kMaxDeleteTimeoutMs = 10000;
constexpr RTS_UI32 kNotifyOnly = 0x80000000u;
// Frames walked up from where a task stopped to find its IEC code, and how
// often a running task is stopped for it: code without frame pointers (a
// library, the clock) breaks the walk, a moment later the task stands
// elsewhere.
constexpr RTS_UI32 kMaxFrames = 64;
constexpr RTS_UI32 kLocateAttempts = 50;
constexpr RTS_UI64 kLocatePauseUs = 200;

alignas(MEMPOOL_BLOCK_ALIGNMENT) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(kStaticRecords, sizeof(SCHED_TASK))];

struct Scheduler {
  RTS_HANDLE hPool = RTS_INVALID_HANDLE;
  RTS_HANDLE hIecGroup = RTS_INVALID_HANDLE;
  RTS_HANDLE ahEvents[4] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
  RTS_I32 iFreewheelingCycleUs = -1;
  std::atomic<RTS_I32> iFreewheeling{0};
  RTS_I32 iCount = 0;
};
Scheduler s_sched;

constexpr EVENTID kEventIds[4] = {EVT_SchedIecTaskCreated, EVT_SchedIecTaskDeletePrepare,
                                  EVT_SchedExternalEventTaskCreated, EVT_SchedExternalEventTaskDeletePrepare};

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// Bits of an IEC task, changed atomically as the IEC task component does.
void SetFlag(IEC_TASK* pTask, RTS_UI32 ulFlag, bool bSet) {
  const RTS_UI32 bit = static_cast<RTS_UI32>(__builtin_ctz(ulFlag));
  if (bSet) SysCpuTestAndSet(&pTask->ulFlags, bit);
  else SysCpuTestAndReset(&pTask->ulFlags, bit);
}
bool HasFlag(const IEC_TASK* pTask, RTS_UI32 ulFlag) {
  return (std::atomic_ref<const RTS_UI32>(pTask->ulFlags).load() & ulFlag) != 0;
}
void SetStatus(IEC_TASK* pTask, RTS_UI16 usBit, bool bSet) {
  SysCpuTestAndSetBit(&pTask->pTaskDesc->usStatus, sizeof(RTS_UI16), __builtin_ctz(usBit), bSet ? 1 : 0);
}
bool HasStatus(const IEC_TASK* pTask, RTS_UI16 usBits) { return (IecTaskGetStatus(pTask->pTaskDesc) & usBits) != 0; }

void Post(EVENTID eventId, SCHED_TASK* pRecord) {
  for (RTS_UI32 i = 0; i < 4; ++i) {
    if (kEventIds[i] != eventId || !IsHandle(s_sched.ahEvents[i])) continue;
    EVTPARAM_CmpSchedule param{pRecord->pTask, pRecord->hWakeEvent};
    EventPostArgs(s_sched.ahEvents[i], EVTPARAMID_CmpSchedule, EVTVERSION_CmpSchedule, &param);
  }
}

bool IsListed(RTS_HANDLE hRecord) {
  if (!IsHandle(hRecord) || !IsHandle(s_sched.hPool) || MemPoolIsValidBlock(s_sched.hPool, hRecord) != ERR_OK)
    return false;
  MemPoolUnlock(s_sched.hPool);
  return true;
}

// Inserts before the first record whose task has an equal or larger
// priority value. Under the pool's lock.
void InsertByPriority(SCHED_TASK* pRecord) {
  void* previous = nullptr;
  for (void* b = MemPoolGetFirstUsedBlock(s_sched.hPool, nullptr); b != nullptr;
       b = MemPoolGetNextUsedBlock(s_sched.hPool, b, nullptr)) {
    if (static_cast<SCHED_TASK*>(b)->pTask->pTaskDesc->iPriority >= pRecord->pTask->pTaskDesc->iPriority) break;
    previous = b;
  }
  if (previous == nullptr) MemPoolAddUsedBlock(pRecord);
  else MemPoolInsertUsedBlock(previous, pRecord);
}

bool Exit(const SYS_TASK_PARAM* p) { return __atomic_load_n(&p->bExit, __ATOMIC_SEQ_CST) != 0; }

RTS_UI64 NowUs() {
  RTS_UI64 now = 0;
  SysTimeGetUs(&now);
  return now;
}

// Sleeps in pieces so that an end request is seen.
void SleepMs(SYS_TASK_PARAM* p, RTS_UI32 ulMs) {
  for (RTS_UI32 slept = 0; slept < ulMs && !Exit(p); slept += kConditionStepMs)
    SysTaskWaitSleep(p->hTask, kConditionStepMs);
}

void Released(SCHED_TASK* pRecord, RTS_UI64 ullTime) {
  std::atomic_ref<RTS_UI64>(pRecord->tLastActivate).store(ullTime, std::memory_order_relaxed);
  std::atomic_ref<RTS_UI64>(pRecord->pTask->ullLastActivation).store(ullTime, std::memory_order_relaxed);
}

// The wait of an IEC task before its next cycle.
void WaitForRelease(SCHED_TASK* pRecord, SYS_TASK_PARAM* p) {
  IEC_TASK* task = pRecord->pTask;
  IEC_TASK_DESC* desc = task->pTaskDesc;
  switch (desc->iKind) {
    case IEC_TASK_KIND_CYCLIC: {
      SysTaskWaitInterval(p->hTask);
      SYS_TASK_INFO* info = nullptr;
      const bool known = SysTaskGetInfo(p->hTask, &info) == ERR_OK && info != nullptr && info->pOSBlock != nullptr;
      Released(pRecord, known ? info->pOSBlock->ullIntervalStampUs : NowUs());
      return;
    }
    case IEC_TASK_KIND_FREEWHEELING: {
      RTS_UI64 pauseUs = static_cast<RTS_UI64>(s_sched.iFreewheelingCycleUs);
      if (s_sched.iFreewheelingCycleUs < 1) {
        // The pause keeps the freewheeling tasks within their share of the
        // load limit.
        const RTS_I32 tasks = s_sched.iFreewheeling.load() > 0 ? s_sched.iFreewheeling.load() : 1;
        RTS_UI64 share = kLoadLimitPercent / 2u / static_cast<RTS_UI32>(tasks);
        if (share < 1) share = 1;
        const RTS_UI64 last = std::atomic_ref<RTS_UI32>(desc->ulLastCycleTime).load(std::memory_order_relaxed);
        pauseUs = last * 100u / share - last;
        if (pauseUs < kMinFreewheelingPauseUs) pauseUs = kMinFreewheelingPauseUs;
      }
      SleepMs(p, static_cast<RTS_UI32>(pauseUs / 1000u));
      Released(pRecord, NowUs());
      return;
    }
    case IEC_TASK_KIND_EVENT:
    case IEC_TASK_KIND_STATUS:
      // The task tests its condition itself, every step.
      while (!Exit(p)) {
        SysTaskWaitSleep(p->hTask, kConditionStepMs);
        if (task->pfEventCondition == nullptr) continue;
        RTS_UI32 condition = 0;
        if (IecTaskCallIecFuncWithParams(task, task->pApp, reinterpret_cast<RTS_VOID_FCTPTR>(task->pfEventCondition),
                                         &condition, sizeof condition) == ERR_OK &&
            condition != 0) {
          Released(pRecord, NowUs());
          return;
        }
      }
      return;
    default:
      // External events are not bound yet: nothing wakes such a task.
      SleepMs(p, kUnboundWaitMs);
      return;
  }
}

// The operating-system task of an IEC task.
void IecTaskBody(SYS_TASK_PARAM* p) {
  auto* task = static_cast<IEC_TASK*>(p->pParam);
  SysTaskEnter(p->hTask);
  while (!Exit(p) && !HasStatus(task, IEC_TASK_STATUS_VALID)) SysTaskWaitSleep(p->hTask, kWaitForValidMs);
  auto* record = static_cast<SCHED_TASK*>(task->hSchedTask);
  while (!Exit(p)) {
    WaitForRelease(record, p);
    if (Exit(p)) break;
    if (HasFlag(task, IECTASK_FLAG_SCHEDULING_DISABLED)) SetStatus(task, IEC_TASK_STATUS_ACTIVATED, false);
    else IecTaskCycle(task, 0);
    // A task in exception stops at the end of its cycle until it is deleted
    // (or reset).
    if (HasStatus(task, IEC_TASK_STATUS_EXCEPTION) && !Exit(p)) SysTaskSuspend(p->hTask);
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

// The group a description names, created as an IEC task group when it does
// not exist; "IEC-Tasks" by default.
const char* GroupOf(const IEC_TASK_DESC* pDesc) {
  if (pDesc->ulVersion < 4 || pDesc->pTaskGroup == nullptr || pDesc->pTaskGroup->pszGroupName == nullptr)
    return SYSMC_TASKGROUP_IEC;
  const char* name = pDesc->pTaskGroup->pszGroupName;
  if (!IsHandle(SysMCFindTaskGroup(name, 0, nullptr))) {
    const RTS_UI32 mode = pDesc->pTaskGroup->ulBindingMode == IEC_TASK_GROUP_BIND_CORES ? SYSMC_BINDING_FIXED
                                                                                        : SYSMC_BINDING_FREE_FLOATING;
    SysMCCreateTaskGroup(name, mode | SYSMC_TASKGROUP_OPT_IEC | SYSMC_TASKGROUP_OPT_DELETE_UNUSED, nullptr);
  }
  return name;
}

RTS_RESULT CreateIecTask(SCHED_TASK* pRecord) {
  IEC_TASK* task = pRecord->pTask;
  const IEC_TASK_DESC* desc = task->pTaskDesc;
  SetFlag(task, IECTASK_FLAG_OS_TASK_SUSPENDED, true);
  SetStatus(task, IEC_TASK_STATUS_OS_TASK_NOT_RUNNING, true);
  RTS_RESULT result = ERR_OK;
  pRecord->hOSTask = SysTaskCreateInGroup(desc->pszName, GroupOf(desc), IecTaskBody, task,
                                          static_cast<RTS_UI32>(desc->iPriority) + SCHED_IEC_PRIORITY_BASE,
                                          desc->ulInterval, task->ulStackSize, IecTaskExceptionHandler, &result);
  if (result != ERR_OK || !IsHandle(pRecord->hOSTask)) {
    pRecord->hOSTask = RTS_INVALID_HANDLE;
    return result != ERR_OK ? result : ERR_FAILED;
  }
  Post(EVT_SchedIecTaskCreated, pRecord);
  if (desc->iKind == IEC_TASK_KIND_EXTERNAL_EVENT) Post(EVT_SchedExternalEventTaskCreated, pRecord);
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

RTS_RESULT DeleteIecTask(SCHED_TASK* pRecord, RTS_I32 iTimeoutMs) {
  SYS_TASK_INFO* info = nullptr;
  if (!IsHandle(pRecord->hOSTask) || SysTaskGetInfo(pRecord->hOSTask, &info) != ERR_OK) return ERR_PARAMETER;
  IEC_TASK* task = pRecord->pTask;
  IEC_TASK_DESC* desc = task->pTaskDesc;
  Post(EVT_SchedIecTaskDeletePrepare, pRecord);
  if (desc->iKind == IEC_TASK_KIND_EXTERNAL_EVENT) Post(EVT_SchedExternalEventTaskDeletePrepare, pRecord);
  SetStatus(task, IEC_TASK_STATUS_VALID, false);
  SysTaskSetExit(pRecord->hOSTask);
  // Wake it: a task that never ran is started, one that stopped at an
  // exception is let go; a cyclic task sees the end at its next release.
  if (HasFlag(task, IECTASK_FLAG_OS_TASK_SUSPENDED)) {
    SetFlag(task, IECTASK_FLAG_OS_TASK_SUSPENDED, false);
    SetStatus(task, IEC_TASK_STATUS_OS_TASK_NOT_RUNNING, false);
    SysTaskResume(pRecord->hOSTask);
  } else if (HasFlag(task, IECTASK_FLAG_IN_EXCEPTION) || HasStatus(task, IEC_TASK_STATUS_EXCEPTION)) {
    SysTaskResume(pRecord->hOSTask);
  }
  SetStatus(task, IEC_TASK_STATUS_END_REQUESTED, true);
  RTS_I32 timeout = iTimeoutMs;
  if (timeout == IECTASK_DEFAULT_TIMEOUT) {
    timeout = static_cast<RTS_I32>(std::atomic_ref<RTS_UI32>(desc->ulMaxCycleTime).load() / 1000u);
    if (timeout < kMinDeleteTimeoutMs) timeout = kMinDeleteTimeoutMs;
    if (timeout > kMaxDeleteTimeoutMs) timeout = kMaxDeleteTimeoutMs;
    // A cyclic task sees the end only when it wakes for its next cycle.
    const RTS_I32 interval = static_cast<RTS_I32>(desc->ulInterval / 1000u);
    if (desc->iKind == IEC_TASK_KIND_CYCLIC && interval < kMaxDeleteTimeoutMs &&
        timeout < interval + kMinDeleteTimeoutMs)
      timeout = interval + kMinDeleteTimeoutMs;
  }
  if (timeout < 0) timeout = 0;
  if (JoinOSTask(pRecord->hOSTask, static_cast<RTS_UI32>(timeout)) == ERR_TIMEOUT) {
    // It goes on running: its record stays, so that a later delete tries
    // again.
    SetStatus(task, IEC_TASK_STATUS_END_REQUESTED, false);
    SetStatus(task, IEC_TASK_STATUS_VALID, true);
    AppException(task->pApp, RTSEXCPT_IEC_TASK_CONFIG_ERROR);
    LogAdd(STD_LOGGER, CMPID_CmpSchedule, LOG_EXCEPTION | LOG_USER_NOTIFY, 1, 18,
           "IEC-task <task>%s</task> failed to delete.\r\n\r\n**** We recommend a reboot of the controller now! ****",
           desc->pszName);
    return ERR_FAILED;
  }
  SysTaskExit(pRecord->hOSTask, static_cast<RTS_UI32>(timeout));
  pRecord->hOSTask = RTS_INVALID_HANDLE;
  SetFlag(task, IECTASK_FLAG_IN_IO_UPDATE, false);
  if (desc->iKind == IEC_TASK_KIND_FREEWHEELING) s_sched.iFreewheeling.fetch_sub(1);
  return ERR_OK;
}

// Where a task that stands still stands in its application's code: its code
// address when it lies there, else the innermost return into that code along
// the frame pointers.
bool InIecCode(IEC_TASK* pTask, SYSCPU_CONTEXT* pContext) {
  APPLICATION* app = pTask->pApp;
  RTS_UI16 area = 0;
  auto inCode = [&](RTS_UINTPTR address) {
    return AppGetAreaOffsetByAddress(app, reinterpret_cast<const void*>(address), &area, nullptr) == ERR_OK &&
           area < APP_MAX_AREAS && (app->ausAreaType[area] & APP_AREA_TYPE_CODE) != 0;
  };
  if (inCode(pContext->Pc)) return true;
  RTS_UINTPTR bp = pContext->Bp;
  for (RTS_UI32 i = 0; i < kMaxFrames && bp != 0; ++i) {
    const RTS_UINTPTR frame = bp;
    RTS_UINTPTR code = 0;
    if (SysCpuGetCallstackEntry(&bp, &code) != ERR_OK) break;
    if (inCode(code)) {
      *pContext = SYSCPU_CONTEXT{code, bp, frame};
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- Hook stages -------------------------------------------------------------------

RTS_RESULT SchedInit(void) {
  s_sched.iCount = 0;
  s_sched.iFreewheeling = 0;
  s_sched.iFreewheelingCycleUs = -1;
  SettgGetIntValue(SCHEDULE_COMPONENT_NAME, "Task.Freewheeling.Cycletime", &s_sched.iFreewheelingCycleUs, -1, 0);
  RTS_RESULT result = ERR_OK;
  s_sched.hPool = MemPoolCreateStatic(sizeof(SCHED_TASK), sizeof s_poolMemory, s_poolMemory, &result);
  return result;
}

RTS_RESULT SchedInit2(void) {
  for (RTS_UI32 i = 0; i < 4; ++i) {
    RTS_RESULT result = ERR_OK;
    s_sched.ahEvents[i] = EventCreate(kEventIds[i], CMPID_CmpSchedule, &result);
    if (result != ERR_OK) s_sched.ahEvents[i] = RTS_INVALID_HANDLE;
  }
  RTS_RESULT result = ERR_OK;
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

RTS_RESULT SchedExit2(void) {
  for (;;) {
    void* record = IsHandle(s_sched.hPool) ? MemPoolGetFirstUsedBlock(s_sched.hPool, nullptr) : nullptr;
    if (record == nullptr || SchedRemoveTask(record, IECTASK_DEFAULT_TIMEOUT) != ERR_OK) break;
  }
  for (RTS_HANDLE& h : s_sched.ahEvents) {
    if (IsHandle(h)) EventDelete(h);
    h = RTS_INVALID_HANDLE;
  }
  if (IsHandle(s_sched.hIecGroup)) SysMCDeleteTaskGroup(s_sched.hIecGroup);
  s_sched.hIecGroup = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_RESULT SchedExit(void) {
  if (IsHandle(s_sched.hPool)) MemPoolDelete(s_sched.hPool, SCHEDULE_COMPONENT_NAME);
  s_sched.hPool = RTS_INVALID_HANDLE;
  return ERR_OK;
}

extern "C" {

RTS_HANDLE SchedAddTask(IEC_TASK* pTask, RTS_RESULT* pResult) {
  if (pTask == nullptr || pTask->pTaskDesc == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  if (!IsHandle(s_sched.hPool)) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  RTS_RESULT result = ERR_OK;
  auto* record = static_cast<SCHED_TASK*>(MemPoolGetBlock2(s_sched.hPool, 1, SCHEDULE_COMPONENT_NAME, &result));
  if (record == nullptr)
    return CMUtlAnswer(pResult, result == ERR_NO_MEMORY ? ERR_NO_MEMORY : ERR_FAILED, RTS_INVALID_HANDLE);
  *record = SCHED_TASK{pTask, 0, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
  SetFlag(pTask, IECTASK_FLAG_SCHEDULING_DISABLED, true);
  result = CreateIecTask(record);
  if (result != ERR_OK) {
    MemPoolPutBlock(record);
    return CMUtlAnswer(pResult, result, RTS_INVALID_HANDLE);
  }
  {
    MemPoolScope lock(s_sched.hPool);
    InsertByPriority(record);
    s_sched.iCount++;
  }
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, record);
}

RTS_RESULT SchedRemoveTask(RTS_HANDLE hSchedTask, RTS_I32 iTimeoutMs) {
  if (!IsListed(hSchedTask)) return ERR_PARAMETER;
  auto* record = static_cast<SCHED_TASK*>(hSchedTask);
  {
    MemPoolScope lock(s_sched.hPool);
    MemPoolRemoveUsedBlock(record);
  }
  const RTS_RESULT result = DeleteIecTask(record, iTimeoutMs);
  if (result != ERR_OK && result != ERR_PARAMETER) {
    MemPoolScope lock(s_sched.hPool);
    MemPoolAppendUsedBlock(record);
    return result;
  }
  {
    MemPoolScope lock(s_sched.hPool);
    s_sched.iCount--;
  }
  MemPoolPutBlock(record);
  return ERR_OK;
}

RTS_RESULT SchedReleaseTasks(struct APPLICATION_S* pApp) {
  if (!IsHandle(s_sched.hPool)) return ERR_NOT_INITIALISED;
  MemPoolScope lock(s_sched.hPool);
  for (void* b = MemPoolGetFirstUsedBlock(s_sched.hPool, nullptr); b != nullptr;
       b = MemPoolGetNextUsedBlock(s_sched.hPool, b, nullptr)) {
    auto* record = static_cast<SCHED_TASK*>(b);
    IEC_TASK* task = record->pTask;
    if ((pApp != nullptr && task->pApp != pApp) || !HasStatus(task, IEC_TASK_STATUS_VALID)) continue;
    if (!HasFlag(task, IECTASK_FLAG_OS_TASK_SUSPENDED) || HasFlag(task, IECTASK_FLAG_IN_EXCEPTION)) continue;
    SetFlag(task, IECTASK_FLAG_OS_TASK_SUSPENDED, false);
    SetStatus(task, IEC_TASK_STATUS_OS_TASK_NOT_RUNNING, false);
    SysTaskResume(record->hOSTask);
  }
  return ERR_OK;
}

RTS_RESULT SchedParkTasks(struct APPLICATION_S* pApp) { return pApp != nullptr ? ERR_OK : ERR_PARAMETER; }

RTS_RESULT SchedDisableTask(RTS_HANDLE hSchedTask) {
  if (!IsListed(hSchedTask)) return ERR_PARAMETER;
  SetFlag(static_cast<SCHED_TASK*>(hSchedTask)->pTask, IECTASK_FLAG_SCHEDULING_DISABLED, true);
  return ERR_TASK_DISABLED;
}

RTS_RESULT SchedEnableTask(RTS_HANDLE hSchedTask) {
  if (!IsListed(hSchedTask)) return ERR_PARAMETER;
  SetFlag(static_cast<SCHED_TASK*>(hSchedTask)->pTask, IECTASK_FLAG_SCHEDULING_DISABLED, false);
  return ERR_OK;
}

RTS_RESULT SchedRaiseException(RTS_HANDLE hSchedTask, RTS_UI32 ulException) {
  if (!IsListed(hSchedTask)) return ERR_PARAMETER;
  auto* record = static_cast<SCHED_TASK*>(hSchedTask);
  IEC_TASK* task = record->pTask;
  SYS_TASK_INFO* info = nullptr;
  if (!IsHandle(record->hOSTask) || SysTaskGetInfo(record->hOSTask, &info) != ERR_OK) return ERR_PARAMETER;
  if (HasFlag(task, IECTASK_FLAG_IN_EXCEPTION)) return ERR_FAILED;
  SetFlag(task, IECTASK_FLAG_IN_EXCEPTION, true);
  SYSCPU_CONTEXT context{};
  RTS_HANDLE current = RTS_INVALID_HANDLE;
  if (SysTaskGetCurrent(&current) == ERR_OK && current == record->hOSTask) {
    // The task's own check at the end of its cycle: it stands in the
    // runtime.
    SysCpuGetContext(&context);
  } else if (!HasStatus(task, IEC_TASK_STATUS_OS_TASK_NOT_RUNNING)) {
    // Held for a moment to read where it stands, then it runs on to the end
    // of its cycle, where it stops; the exception is handled while it runs,
    // as it may hold a lock of the runtime.
    for (RTS_UI32 attempt = 0; attempt < kLocateAttempts; ++attempt) {
      SysTaskSuspend(record->hOSTask);
      SysTaskGetContext(record->hOSTask, &context);
      const bool found = InIecCode(task, &context);
      SysTaskResume(record->hOSTask);
      if (found || !HasStatus(task, IEC_TASK_STATUS_IN_CYCLE)) break;
      RTS_UI64 pause = kLocatePauseUs;
      SysTaskWaitSleepUs(nullptr, &pause);
    }
  }
  SysExceptDispatchException(SysTaskGetOSHandle(record->hOSTask), ulException, SYSEXCEPT_KIND_RUNTIME, context);
  return ERR_OK;
}

RTS_HANDLE SchedGetCurrentTask(RTS_RESULT* pResult) {
  RTS_HANDLE current = RTS_INVALID_HANDLE;
  IEC_TASK* task = SysTaskGetCurrent(&current) == ERR_OK ? TaskOf(current) : nullptr;
  if (task == nullptr || !IsHandle(task->hSchedTask)) return CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
  return CMUtlAnswer(pResult, ERR_OK, task->hSchedTask);
}

RTS_HANDLE SchedGetOSTask(RTS_HANDLE hSchedTask, RTS_RESULT* pResult) {
  if (!IsListed(hSchedTask)) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  return CMUtlAnswer(pResult, ERR_OK, static_cast<SCHED_TASK*>(hSchedTask)->hOSTask);
}

RTS_RESULT SchedGetTaskContext(RTS_HANDLE hSchedTask, SYSCPU_CONTEXT* pContext) {
  if (!IsListed(hSchedTask) || pContext == nullptr) return ERR_PARAMETER;
  return SysTaskGetContext(static_cast<SCHED_TASK*>(hSchedTask)->hOSTask, pContext);
}

}  // extern "C"
