// Generic part of SysTask: the task table, names, priority bands, binding to
// task groups, per-task values, exceptions and events. The thread of a task
// is the operating-system part's (SysTaskIntegrity.cpp).
#include <string.h>

#include <atomic>
#include <initializer_list>

#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "SysCpuMultiCore.h"
#include "SysExcept.h"
#include "SysMem.h"
#include "SysTaskInternal.h"

namespace {

constexpr RTS_UI32 kStaticRecords = 20;
constexpr RTS_UI32 kStaticValueEntries = 20;
// Growth step of the value pool: SysTaskSetLocalValue adds ten entries each time no free one is
// left, so the pool grows from 20 to 30, then to 40.
constexpr RTS_UI32 kValueEntriesPerExtension = 10;
constexpr RTS_UI32 kLocalKeySize = sizeof(RTS_UI32);

// Twenty records and twenty per-task values in static memory, so that
// start-up creates its tasks without the heap.
alignas(MEMPOOL_BLOCK_ALIGNMENT) RTS_UI8 s_taskPoolMemory[MEMPOOL_STATIC_SIZE(kStaticRecords, sizeof(SYS_TASK_INFO))];
alignas(MEMPOOL_BLOCK_ALIGNMENT) RTS_UI8
    s_valuePoolMemory[MEMPOOL_STATIC_SIZE(kStaticValueEntries, sizeof(CMUTLHASH_ENTRY))];
RTS_HANDLE s_taskPool = RTS_INVALID_HANDLE;
RTS_HANDLE s_valuePool = RTS_INVALID_HANDLE;
// Counts adopted records as well as created ones, since both come through TakeRecord. It must
// change together with the used list, or SysTaskRecordCount would disagree with a table walk.
RTS_UI32 s_recordCount = 0;  // under the task pool's lock
// The last key handed out. Zero means none yet, so the first key is 1. The counter only rises, so
// a freed key is not given out again.
std::atomic<RTS_UI32> s_lastLocalKey{0};

// Invalid until SysTaskCreateEvents has run and again after SysTaskDeleteEvents. Post skips an
// invalid event, so records can be made and released outside that span without a notification.
RTS_HANDLE s_eventCreate = RTS_INVALID_HANDLE;
RTS_HANDLE s_eventDelete = RTS_INVALID_HANDLE;
RTS_HANDLE s_eventMapPriority = RTS_INVALID_HANDLE;
RTS_HANDLE s_eventLeave = RTS_INVALID_HANDLE;

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// Rejects only null and the invalid handle. A handle whose record was already released still
// passes, so callers must not use a handle past its release.
SYS_TASK_INFO* AsTask(RTS_HANDLE hTask) { return IsHandle(hTask) ? static_cast<SYS_TASK_INFO*>(hTask) : nullptr; }

void Post(RTS_HANDLE hEvent, RTS_UI16 usParamId, void* pParam) {
  if (IsHandle(hEvent)) EventPostArgs(hEvent, usParamId, EVTVERSION_SysTask, pParam);
}

// Walks the task table under its lock; the first record the predicate takes.
template <typename Match>
SYS_TASK_INFO* FindRecord(Match match) {
  // With no pool the table counts as empty, so callers get the same null as for a search without a
  // match.
  if (!IsHandle(s_taskPool)) return nullptr;
  // The lock ends when this function returns. A caller that must act on the record before another
  // thread can change the table has to hold the lock itself, as RecordOfCaller does.
  MemPoolScope lock(s_taskPool);
  RTS_RESULT result;
  for (void* block = MemPoolGetFirstUsedBlock(s_taskPool, &result); block;
       block = MemPoolGetNextUsedBlock(s_taskPool, block, &result)) {
    auto* task = static_cast<SYS_TASK_INFO*>(block);
    if (match(task)) return task;
  }
  return nullptr;
}

// The first half of creation: a cleared record at the head of the table.
SYS_TASK_INFO* TakeRecord(RTS_RESULT* pResult) {
  if (!IsHandle(s_taskPool)) return CMUtlAnswer<SYS_TASK_INFO*>(pResult, ERR_NO_MEMORY, nullptr);
  auto* task = static_cast<SYS_TASK_INFO*>(MemPoolGetBlock2(s_taskPool, 1, SYSTASK_COMPONENT_NAME, nullptr));
  if (!task) return CMUtlAnswer<SYS_TASK_INFO*>(pResult, ERR_NO_MEMORY, nullptr);
  // The fields and the value table are set before the record joins the used list, because from
  // then on other threads can reach it through FindRecord. Neither creation nor adoption has given
  // it an OS handle at this point.
  task->ulOSHandle = SYS_TASK_INVALID_OS_HANDLE;
  task->hTaskGroup = RTS_INVALID_HANDLE;
  CMUtlHashInit3(&task->localValues, SYS_TASK_LOCAL_BUCKETS, task->apLocalBuckets, CMUTLHASH_TABLE_FLAG_NO_LOCK,
                 SYSTASK_COMPONENT_NAME);
  // Count and list change under one lock, so no reader of SysTaskRecordCount sees one without the
  // other.
  MemPoolScope lock(s_taskPool);
  MemPoolAddUsedBlock(task);
  s_recordCount++;
  CMUtlSetResult(pResult, ERR_OK);
  return task;
}

// Fills the fixed name field in every case and adds a heap copy only when the name with its
// terminator does not fit. If that allocation fails, pszLongName is null and SysTaskGetName
// answers the shortened name. A null name is stored as an empty one.
void StoreName(SYS_TASK_INFO* task, const char* pszName) {
  if (!pszName) pszName = "";
  const size_t length = strlen(pszName);
  if (length >= SYS_TASK_NAME_SIZE) {
    auto* copy =
        static_cast<char*>(SysMemAllocData(SYSTASK_COMPONENT_NAME, static_cast<RTS_UI32>(length + 1), nullptr));
    if (copy) memcpy(copy, pszName, length + 1);
    task->pszLongName = copy;
  }
  // At most SYS_TASK_NAME_SIZE - 1 characters are taken, which leaves room for the terminator.
  CMUtlSafeStrNCpy(task->szName, sizeof task->szName, pszName,
                   length < SYS_TASK_NAME_SIZE ? length : SYS_TASK_NAME_SIZE - 1);
}

// Has the signature of a hash iteration callback, so SysTaskReleaseRecord can run it over a whole
// table while RemoveValue calls it for a single key. The entry leaves the used list and the hash
// table before it goes back to the pool, since a free block must not stay linked in either. What
// pData points to is not freed; it belongs to whoever set the value.
RTS_I32 RemoveValueEntry(CMUTLHASH_ENTRY* pEntry, void* pContext) {
  auto* task = static_cast<SYS_TASK_INFO*>(pContext);
  MemPoolRemoveUsedBlock(pEntry);
  CMUtlHashRemoveEntry(&task->localValues, pEntry);
  MemPoolPutBlock(pEntry);
  return 0;
}

void RemoveValue(SYS_TASK_INFO* task, RTS_UI32 ulKey) {
  CMUTLHASH_ENTRY* entry = CMUtlHashFind(&task->localValues, &ulKey, kLocalKeySize, nullptr);
  if (entry) RemoveValueEntry(entry, task);
}

// The calling thread's record; for a thread this component did not start,
// its adopted record, made when asked for.
SYS_TASK_INFO* RecordOfCaller(bool bCreate) {
  RTS_HANDLE hTask = RTS_INVALID_HANDLE;
  if (SysTaskGetCurrent(&hTask) == ERR_OK) return AsTask(hTask);
  RTS_UI32 self = SYS_TASK_INVALID_OS_HANDLE;
  if (SysTaskGetCurrentOSHandle(&self) != ERR_OK || !IsHandle(s_taskPool)) return nullptr;
  // Held over both the search and the creation, so that no other thread finds the new record
  // before its flag and thread id are set. FindRecord and TakeRecord lock the same pool again, so
  // this lock has to allow nesting within one thread.
  MemPoolScope lock(s_taskPool);
  SYS_TASK_INFO* task = FindRecord(
      [self](const SYS_TASK_INFO* t) { return (t->ulFlags & SYS_TASK_FLAG_ADOPTED) && t->ulAdoptedThread == self; });
  if (task || !bCreate) return task;
  task = TakeRecord(nullptr);
  if (task) {
    task->ulFlags = SYS_TASK_FLAG_ADOPTED;
    task->ulAdoptedThread = self;
  }
  return task;
}

// Uses the atomic bit operations because several threads may change different bits of one state
// word. It cannot fail; the result only lets SysTaskEnter return the call directly.
RTS_RESULT SetStateBit(SYS_TASK_INFO* task, RTS_UI32 ulBit, bool bSet) {
  if (bSet) SysCpuTestAndSet(&task->ulState, ulBit);
  else SysCpuTestAndReset(&task->ulState, ulBit);
  return ERR_OK;
}

}  // namespace

// --- stage work

RTS_RESULT SysTaskCreateEvents(void) {
  // A failed event does not stop the others from being created. The first error is kept and
  // returned, and later ones do not overwrite it.
  RTS_RESULT result = ERR_OK, step;
  s_eventCreate = EventCreate(EVT_SysTaskCreate, CMPID_SysTask, &step);
  if (step != ERR_OK) result = step;
  s_eventDelete = EventCreate(EVT_SysTaskDelete, CMPID_SysTask, &step);
  if (step != ERR_OK && result == ERR_OK) result = step;
  s_eventMapPriority = EventCreate(EVT_SysTaskMapPriority, CMPID_SysTask, &step);
  if (step != ERR_OK && result == ERR_OK) result = step;
  s_eventLeave = EventCreate(EVT_SysTaskLeave, CMPID_SysTask, &step);
  if (step != ERR_OK && result == ERR_OK) result = step;
  return result;
}

RTS_RESULT SysTaskDeleteEvents(void) {
  // Resetting each handle turns later Post calls into no-ops and keeps a second call from deleting
  // an event twice.
  for (RTS_HANDLE* event : {&s_eventCreate, &s_eventDelete, &s_eventMapPriority, &s_eventLeave}) {
    if (IsHandle(*event)) EventDelete(*event);
    *event = RTS_INVALID_HANDLE;
  }
  return ERR_OK;
}

namespace {

// The task's exception entry as the exception component calls it, with the
// platform handle of the task.
RTS_RESULT OnException(RTS_UI32 ulTask, RTS_UI32 ulException, SYSCPU_CONTEXT context) {
  // The invalid handle is how SysTaskGenerateException is told to look up the calling thread
  // itself. Any other number is widened to pointer size and narrowed back there, so a platform
  // handle of 7 arrives as 7.
  const RTS_HANDLE hTask = ulTask == SYSEXCEPT_CALLING_TASK
                               ? RTS_INVALID_HANDLE
                               : reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(ulTask));
  return SysTaskGenerateException(hTask, ulException, context);
}

}  // namespace

RTS_RESULT SysTaskInitSystem2(void) {
  RTS_RESULT result = ERR_OK;
  // The guards on both pools let a repeated call keep an existing pool and its records. Creating a
  // pool again over the same static memory would destroy them.
  if (!IsHandle(s_taskPool)) {
    s_taskPool = MemPoolCreateStatic(sizeof(SYS_TASK_INFO), sizeof s_taskPoolMemory, s_taskPoolMemory, &result);
    if (result != ERR_OK) return result;
    s_recordCount = 0;
  }
  SysExceptRegisterExceptionHandler(OnException);
  if (!IsHandle(s_valuePool)) {
    s_valuePool = MemPoolCreateStatic(sizeof(CMUTLHASH_ENTRY), sizeof s_valuePoolMemory, s_valuePoolMemory, &result);
  }
  return result;
}

RTS_RESULT SysTaskExitSystem2(void) {
  SysExceptUnregisterExceptionHandler(OnException);
  // The adopted records go first: their values live in the value pool.
  for (;;) {
    // The search starts afresh on every round, because releasing a record takes it out of the list
    // being walked. The two handle tests pick out records that belong to a foreign thread and have
    // no thread of their own.
    SYS_TASK_INFO* adopted = FindRecord([](const SYS_TASK_INFO* t) {
      return (t->ulFlags & SYS_TASK_FLAG_ADOPTED) && t->ulAdoptedThread != SYS_TASK_INVALID_OS_HANDLE &&
             t->ulOSHandle == SYS_TASK_INVALID_OS_HANDLE;
    });
    if (!adopted) break;
    SysTaskReleaseRecord(adopted);
  }
  if (IsHandle(s_valuePool)) MemPoolDelete(s_valuePool, SYSTASK_COMPONENT_NAME);
  s_valuePool = RTS_INVALID_HANDLE;
  if (IsHandle(s_taskPool)) MemPoolDelete(s_taskPool, SYSTASK_COMPONENT_NAME);
  s_taskPool = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_UI32 SysTaskRecordCount(void) {
  MemPoolScope lock(s_taskPool);
  return s_recordCount;
}

extern "C" {

// --- between the parts

RTS_RESULT SysTaskMapPriority(RTS_UI32 ulPriority, RTS_UI32* pulMapped) {
  // Result starts as ERR_UNAVAILABLE, so with no event or no handler that answers, the
  // configuration below decides.
  EVTPARAM_SysTaskMapPriority param{nullptr, ulPriority, ulPriority, ERR_UNAVAILABLE};
  Post(s_eventMapPriority, EVTPARAMID_SysTaskMapPriority, &param);
  // A handler's answer counts only if it succeeds and differs from the input. One that returns the
  // same number is treated as no answer, and the configured bands still apply.
  if (param.Result == ERR_OK && param.ulMappedPriority != ulPriority) {
    *pulMapped = param.ulMappedPriority;
    return ERR_OK;
  }
  *pulMapped = ulPriority;
  // The output already holds the unchanged priority here, so it is defined even when the call
  // fails. This limit also keeps the class index inside kClasses: TASKPRIO_MAX must stay below
  // eight times TASKPRIO_CLASS_SIZE.
  if (ulPriority > TASKPRIO_MAX) return ERR_FAILED;
  static const char* const kClasses[] = {"System", "Realtime",    "High", "AboveNormal",
                                         "Normal", "BelowNormal", "Low",  "Lowest"};
  // Splits the priority into a class and an offset within it. If a class held 32 priorities, 40
  // would be class 1, "Realtime", with first 32 and offset 8.
  const RTS_UI32 cls = ulPriority / TASKPRIO_CLASS_SIZE;
  const RTS_UI32 first = cls * TASKPRIO_CLASS_SIZE;
  char key[48];
  RTS_I32 base = 0, end = 0;
  CMUtlsnprintf(key, sizeof key, "OSPriority.%s.Base", kClasses[cls]);
  // A missing key or configuration answers the default; only a read that
  // cannot answer at all fails.
  RTS_RESULT read = SettgGetIntValue(SYSTASK_COMPONENT_NAME, key, &base, static_cast<RTS_I32>(first), 0);
  if (read == ERR_PARAMETER) return ERR_FAILED;
  const RTS_UI32 offset = ulPriority - first;
  CMUtlsnprintf(key, sizeof key, "OSPriority.%s.End", kClasses[cls]);
  read = SettgGetIntValue(SYSTASK_COMPONENT_NAME, key, &end, static_cast<RTS_I32>(first + TASKPRIO_CLASS_SIZE - 1), 0);
  // If the end of the band cannot be read, the offset is added to the base without an upper limit.
  if (read == ERR_PARAMETER) {
    *pulMapped = static_cast<RTS_UI32>(base) + offset;
    return ERR_OK;
  }
  // Offsets beyond the configured band are held at its end. With base 50 and end 55 the span is 5,
  // so offset 2 gives 52 and offset 8 gives 55. Without configuration the base is first and the
  // end is the last priority of the class, so each priority maps to itself.
  const RTS_UI32 span = static_cast<RTS_UI32>(end) - static_cast<RTS_UI32>(base);
  *pulMapped = offset > span ? static_cast<RTS_UI32>(end) : static_cast<RTS_UI32>(base) + offset;
  return ERR_OK;
}

// Undoes TakeRecord, StoreName and the group binding. The delete event goes out first, while name,
// group and values are still intact for its handlers. The handle must not be used after this
// returns.
void SysTaskReleaseRecord(SYS_TASK_INFO* pTask) {
  EVTPARAM_SysTask param{pTask};
  Post(s_eventDelete, EVTPARAMID_SysTask, &param);
  const RTS_HANDLE group = pTask->hTaskGroup;
  // The task is unbound before the group reference is given up, as unbinding still needs the
  // group.
  if (IsHandle(group)) {
    SysMCUnbindTaskFromGroup(pTask, group);
    SysMCDeleteTaskGroup(group);
  }
  {
    // The record leaves the table before its contents are freed, so a walk that starts later
    // cannot find it half taken apart.
    MemPoolScope lock(s_taskPool);
    MemPoolRemoveUsedBlock(pTask);
    s_recordCount--;
  }
  if (pTask->pszLongName) SysMemFreeData(SYSTASK_COMPONENT_NAME, pTask->pszLongName);
  pTask->pszLongName = nullptr;
  // Returns each value entry to the value pool, which must therefore still exist; the table is
  // closed only once it is empty.
  CMUtlHashIterate(&pTask->localValues, RemoveValueEntry, pTask);
  CMUtlHashExit(&pTask->localValues);
  MemPoolPutBlock(pTask);
}

void SysTaskPostCreated(SYS_TASK_INFO* pTask) {
  EVTPARAM_SysTask param{pTask};
  Post(s_eventCreate, EVTPARAMID_SysTask, &param);
}

RTS_BOOL SysTaskIsIecTask(const SYS_TASK_INFO* pTask) {
  // A task without a group is not an IEC task; the answer comes from the options of the group, not
  // from the task.
  const RTS_HANDLE group = pTask->hTaskGroup;
  return IsHandle(group) && (__atomic_load_n(&static_cast<const SYSMC_TASKGROUP*>(group)->ulOptions, __ATOMIC_SEQ_CST) &
                             SYSMC_TASKGROUP_OPT_IEC);
}

// --- creation

RTS_HANDLE SysTaskCreate(const char* pszName, PFSYS_TASK_ENTRY pfEntry, void* pParam, RTS_UI32 ulPriority,
                         RTS_UI32 ulInterval, RTS_UI32 ulStackSize, PFSYS_TASK_EXCEPTION_HANDLER pfExceptionHandler,
                         RTS_RESULT* pResult) {
  const RTS_UI32 hook = CMGetCurrentHook();
  // A call in the wrong start-up phase is reported, but this function does not return because of
  // it.
  if (hook < CH_INIT_TASKS || hook == CH_PRE_INIT3) {
    CMUtlAssertPrint(SYSTASK_COMPONENT_NAME, "TaskCreate", __LINE__,
                     "ui32Hook >= CH_INIT_TASKS && ui32Hook != CH_INIT201");
  }
  RTS_RESULT result;
  SYS_TASK_INFO* task = TakeRecord(&result);
  if (!task) return CMUtlAnswer(pResult, result, RTS_INVALID_HANDLE);
  // The name is stored before the thread is created, so the new thread can already read it from
  // its record.
  StoreName(task, pszName);
  result = SysTaskOSCreateThread(task, pfEntry, pParam, ulPriority, ulInterval, ulStackSize, pfExceptionHandler);
  if (result != ERR_OK) return CMUtlAnswer(pResult, result, RTS_INVALID_HANDLE);
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, task);
}

RTS_HANDLE SysTaskCreateInGroup(const char* pszName, const char* pszTaskGroup, PFSYS_TASK_ENTRY pfEntry, void* pParam,
                                RTS_UI32 ulPriority, RTS_UI32 ulInterval, RTS_UI32 ulStackSize,
                                PFSYS_TASK_EXCEPTION_HANDLER pfExceptionHandler, RTS_RESULT* pResult) {
  RTS_RESULT result;
  RTS_HANDLE hTask =
      SysTaskCreate(pszName, pfEntry, pParam, ulPriority, ulInterval, ulStackSize, pfExceptionHandler, &result);
  // Without a group name this is a plain SysTaskCreate; its error or its handle is passed on
  // unchanged.
  if (result != ERR_OK || !pszTaskGroup) return CMUtlAnswer(pResult, result, hTask);
  RTS_HANDLE group = SysMCCreateTaskGroup(pszTaskGroup, 0, &result);
  if (result == ERR_OK) result = SysMCBindTaskToGroup(hTask, group);
  if (result != ERR_OK) {
    // Logged before SysTaskExit, because the name is read from the record of the task that is
    // about to end.
    LogAdd(STD_LOGGER, CMPID_SysTask, LOG_ERROR, result, 1,
           "Binding of task <task>%s</task> to group <group>%s</group> failed", SysTaskGetName(hTask, nullptr),
           pszTaskGroup);
    // The reference the create took is not kept by any task.
    if (IsHandle(group)) SysMCDeleteTaskGroup(group);
    SysTaskExit(hTask, 0xFFFFFFFEu);
    return CMUtlAnswer(pResult, result, RTS_INVALID_HANDLE);
  }
  // Set only after the binding has succeeded. SysTaskReleaseRecord unbinds and gives up whatever
  // group it finds here, so in the failure path above, where the reference is already returned,
  // the field has to stay invalid.
  AsTask(hTask)->hTaskGroup = group;
  return CMUtlAnswer(pResult, ERR_OK, hTask);
}

RTS_RESULT SysTaskSetExit(RTS_HANDLE hTask) {
  SYS_TASK_INFO* task = AsTask(hTask);
  if (!task) return ERR_PARAMETER;
  // Only raises the flag; it neither stops the task nor waits for it. The store is atomic because
  // the task reads it from another thread.
  __atomic_store_n(&task->param.bExit, 1u, __ATOMIC_SEQ_CST);
  return ERR_OK;
}

RTS_RESULT SysTaskAutoReleaseOnExit(RTS_HANDLE hTask) {
  SYS_TASK_INFO* task = AsTask(hTask);
  if (!task) return ERR_PARAMETER;
  // Atomic read-modify-write, so that other bits of ulFlags changed at the same moment are not
  // lost.
  __atomic_fetch_or(&task->ulFlags, SYS_TASK_FLAG_AUTO_RELEASE, __ATOMIC_SEQ_CST);
  return ERR_OK;
}

RTS_RESULT SysTaskClearAutoReleaseOnExit(RTS_HANDLE hTask) {
  SYS_TASK_INFO* task = AsTask(hTask);
  if (!task) return ERR_PARAMETER;
  __atomic_fetch_and(&task->ulFlags, ~SYS_TASK_FLAG_AUTO_RELEASE, __ATOMIC_SEQ_CST);
  return ERR_OK;
}

// --- inside a task

RTS_RESULT SysTaskEnter(RTS_HANDLE hTask) {
  SYS_TASK_INFO* task = AsTask(hTask);
  return task ? SetStateBit(task, SYS_TASK_STATE_BIT_ENTERED, true) : ERR_PARAMETER;
}

RTS_RESULT SysTaskLeave(RTS_HANDLE hTask) {
  SYS_TASK_INFO* task = AsTask(hTask);
  if (!task) return ERR_PARAMETER;
  // The bit is cleared before the event is posted, so handlers see the task as having left.
  SetStateBit(task, SYS_TASK_STATE_BIT_ENTERED, false);
  EVTPARAM_SysTask param{task};
  Post(s_eventLeave, EVTPARAMID_SysTask, &param);
  return ERR_OK;
}

RTS_RESULT SysTaskGenerateException(RTS_HANDLE hTask, RTS_UI32 ulException, SYSCPU_CONTEXT context) {
  // The argument may be a platform handle, a record, or the invalid handle for the calling thread.
  // It is first tried as a platform handle; for a record this narrowed value is merely a number
  // that should match nothing.
  RTS_UI32 osHandle = static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(hTask));
  if (hTask == RTS_INVALID_HANDLE && SysTaskGetCurrentOSHandle(&osHandle) != ERR_OK) return ERR_PARAMETER;
  SYS_TASK_INFO* task = FindRecord([osHandle](const SYS_TASK_INFO* t) { return t->ulOSHandle == osHandle; });
  // Compares addresses only and does not read through hTask, so an unknown handle ends in
  // ERR_PARAMETER instead of an access to foreign memory.
  if (!task) task = FindRecord([hTask](const SYS_TASK_INFO* t) { return t == hTask; });
  if (!task) return ERR_PARAMETER;
  // State and context are stored before the handler runs, so it can already query them. They stay
  // recorded when the task has no handler, and the answer is then ERR_OK.
  SetStateBit(task, SYS_TASK_STATE_BIT_EXCEPTION, true);
  SysTaskStoreContext(task, context);
  return task->pfExceptionHandler ? task->pfExceptionHandler(task, ulException, context) : ERR_OK;
}

// --- queries

RTS_UI32 SysTaskGetOSHandle(RTS_HANDLE hTask) {
  SYS_TASK_INFO* task = AsTask(hTask);
  return task ? __atomic_load_n(&task->ulOSHandle, __ATOMIC_SEQ_CST) : SYS_TASK_INVALID_OS_HANDLE;
}

RTS_HANDLE SysTaskGetByOSHandle(RTS_UI32 ulOSHandle, RTS_RESULT* pResult) {
  // Adopted records are not found by their thread id here, since that is kept in ulAdoptedThread
  // while their ulOSHandle stays invalid.
  SYS_TASK_INFO* task = FindRecord(
      [ulOSHandle](const SYS_TASK_INFO* t) { return __atomic_load_n(&t->ulOSHandle, __ATOMIC_SEQ_CST) == ulOSHandle; });
  if (!task) return CMUtlAnswer(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, task);
}

// Hands out the record itself, not a copy: the caller sees later changes, and the pointer ends
// with the record.
RTS_RESULT SysTaskGetInfo(RTS_HANDLE hTask, SYS_TASK_INFO** ppInfo) {
  SYS_TASK_INFO* task = AsTask(hTask);
  if (!task || !ppInfo) return ERR_PARAMETER;
  *ppInfo = task;
  return ERR_OK;
}

char* SysTaskGetName(RTS_HANDLE hTask, RTS_RESULT* pResult) {
  SYS_TASK_INFO* task = AsTask(hTask);
  if (!task) return CMUtlAnswer<char*>(pResult, ERR_PARAMETER, nullptr);
  // The pointer leads into the record or to its heap copy, so it is valid only until the record is
  // released, and the caller must not free it.
  return CMUtlAnswer(pResult, ERR_OK, task->pszLongName ? task->pszLongName : task->szName);
}

RTS_RESULT SysTaskGetPriority(RTS_HANDLE hTask, RTS_UI32* pulPriority) {
  SYS_TASK_INFO* task = AsTask(hTask);
  if (!task || !pulPriority) return ERR_PARAMETER;
  *pulPriority = task->ulPriority;
  return ERR_OK;
}

RTS_RESULT SysTaskGetOSPriority(RTS_HANDLE hTask, RTS_UI32* pulOSPriority) {
  SYS_TASK_INFO* task = AsTask(hTask);
  if (!task || !pulOSPriority) return ERR_PARAMETER;
  *pulOSPriority = task->ulOSPriority;
  return ERR_OK;
}

RTS_RESULT SysTaskGetContext(RTS_HANDLE hTask, SYSCPU_CONTEXT* pContext) {
  SYS_TASK_INFO* task = AsTask(hTask);
  if (!task || !pContext) return ERR_PARAMETER;
  *pContext = SysTaskLoadContext(task);
  return ERR_OK;
}

RTS_RESULT SysTaskCheckStack(RTS_HANDLE hTask, RTS_UINTPTR) {
  return AsTask(hTask) ? ERR_NOT_IMPLEMENTED : ERR_PARAMETER;
}

RTS_HANDLE SysTaskGetFirst(RTS_RESULT* pResult) {
  // Tells a missing table, ERR_NOT_INITIALISED, from an empty one, ERR_FAILED.
  if (!IsHandle(s_taskPool)) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  void* first = MemPoolGetFirstUsedBlock(s_taskPool, nullptr);
  if (!first) return CMUtlAnswer(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, first);
}

RTS_HANDLE SysTaskGetNext(RTS_HANDLE hTask, RTS_RESULT* pResult) {
  if (!AsTask(hTask) || !IsHandle(s_taskPool)) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  // A record released since the caller had it is no longer in the table:
  // its link would lead into the pool's free blocks.
  if (MemPoolIsValidBlock(s_taskPool, hTask) != ERR_OK) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  void* next = MemPoolGetNextUsedBlock(s_taskPool, hTask, nullptr);
  // Balances the lock that a successful MemPoolIsValidBlock leaves held, which keeps the record in
  // the table while its successor is read. An early return added between the two would leave the
  // pool locked.
  MemPoolUnlock(s_taskPool);
  if (!next) return CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, next);
}

// --- per-task values

RTS_RESULT SysTaskAllocLocalKey(RTS_UI32* pulKey) {
  if (!pulKey) return ERR_PARAMETER;
  RTS_UI32 last = s_lastLocalKey.load();
  do {
    // Stops one short of the invalid key, so that value is never handed out and the counter cannot
    // wrap round to keys already in use.
    if (last >= SYS_TASK_INVALID_KEY - 1) {
      *pulKey = SYS_TASK_INVALID_KEY;
      return ERR_FAILED;
    }
  } while (!s_lastLocalKey.compare_exchange_weak(last, last + 1));
  *pulKey = last + 1;
  return ERR_OK;
}

RTS_RESULT SysTaskFreeLocalKey(RTS_UI32* pulKey) {
  if (!pulKey) return ERR_PARAMETER;
  const RTS_UI32 key = *pulKey;
  // The predicate always answers false, which turns the search into a walk over all records under
  // the table's lock. Each one drops its entry for the key; records without one are left as they
  // are.
  FindRecord([key](SYS_TASK_INFO* t) {
    RemoveValue(t, key);
    return false;
  });
  *pulKey = SYS_TASK_INVALID_KEY;
  return ERR_OK;
}

RTS_RESULT SysTaskSetLocalValue(RTS_UI32 ulKey, void* pValue) {
  SYS_TASK_INFO* task = RecordOfCaller(true);
  if (!task) return ERR_FAILED;
  CMUTLHASH_ENTRY* entry = CMUtlHashFind(&task->localValues, &ulKey, kLocalKeySize, nullptr);
  if (entry) {
    // An existing entry is reused, so setting a key again takes no new pool block. The former
    // pointer is simply replaced and not freed.
    entry->pData = pValue;
    return ERR_OK;
  }
  if (!IsHandle(s_valuePool)) return ERR_FAILED;
  entry = static_cast<CMUTLHASH_ENTRY*>(MemPoolGetBlock(s_valuePool, nullptr));
  if (!entry && MemPoolExtendDynamic(s_valuePool, SYSTASK_COMPONENT_NAME, kValueEntriesPerExtension) == ERR_OK)
    entry = static_cast<CMUTLHASH_ENTRY*>(MemPoolGetBlock(s_valuePool, nullptr));
  if (!entry) return ERR_FAILED;
  MemPoolAddUsedBlock(entry);
  if (CMUtlHashInsertEntry(&task->localValues, entry, &ulKey, kLocalKeySize, 1, pValue) != ERR_OK) {
    // A failed insert gives the block back, again leaving the used list first; otherwise each
    // failure would cost the pool one entry.
    MemPoolRemoveUsedBlock(entry);
    MemPoolPutBlock(entry);
    return ERR_FAILED;
  }
  return ERR_OK;
}

void* SysTaskGetLocalValue(RTS_UI32 ulKey, RTS_RESULT* pResult) {
  SYS_TASK_INFO* task = RecordOfCaller(true);
  CMUTLHASH_ENTRY* entry = task ? CMUtlHashFind(&task->localValues, &ulKey, kLocalKeySize, nullptr) : nullptr;
  // A key the thread has not set gives ERR_NO_OBJECT, while a stored null pointer gives ERR_OK.
  // Callers that need to tell the two apart must look at the result, not the pointer.
  if (!entry) return CMUtlAnswer<void*>(pResult, ERR_NO_OBJECT, nullptr);
  return CMUtlAnswer(pResult, ERR_OK, entry->pData);
}

}  // extern "C"
