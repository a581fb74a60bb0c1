// The task objects: creation from the descriptions of compiled code, the
// list ordered by priority, deletion, reload, scheduling and the lookups.
//
// The list is changed under the task pool's lock and walked without it by
// tasks (IEC code looks tasks up by name) while services delete tasks. An
// unlinked object therefore keeps its link, and its block goes back to the
// pool only once no walk without the lock is running: a walk counts itself
// in before it reads the head, the delete reads the count after it unlinked
// the object, so a walk it does not see cannot reach the object. Blocks of
// objects that walks may still stand on wait in the retired list for a later
// delete or communication cycle.
#include <string.h>

#include "CMUtils.h"
#include "CmpIecTaskInternal.h"
#include "CmpSchedule.h"
#include "CmpSettings.h"
#include "CmpSupervisor.h"
#include "SysCpuMultiCore.h"
#include "SysExcept.h"
#include "SysMem.h"
#include "SysSem.h"
#include "SysTask.h"
#include "SysTime.h"

// The one state shared by all functions here: the pools, the list head, the retired lists, the
// settings and the processor properties. IecTaskInit puts it into a neutral state, IecTaskInit2
// reads the settings and creates the pools, IecTaskInit3 probes the 64-bit atomics, and
// IecTaskExit2 takes it down again. An invalid pool handle means that its stage has not run, and
// creation and several lookups answer ERR_NOT_INITIALISED then.
IecTaskState g_iecTask;

namespace {

constexpr RTS_UI32 kStaticTasks = 5;
constexpr RTS_UI32 kDeleteJobSize = 32;
// Serves both as the largest index and as the mask of the low half of a task id, whose high half
// is the application's id. Application 3 with index 2 gives 0x00030002.
constexpr RTS_UI32 kMaxTaskIndex = 0xFFFFu;
constexpr RTS_I32 kMaxPriority = 255;
constexpr RTS_I32 kNumKinds = 5;
constexpr RTS_UI32 kHistogramStartStep = 50;

alignas(MEMPOOL_BLOCK_ALIGNMENT) RTS_UI8 s_taskPoolMemory[MEMPOOL_STATIC_SIZE(kStaticTasks, sizeof(IecTaskNode))];
alignas(MEMPOOL_BLOCK_ALIGNMENT) RTS_UI8 s_deleteJobPoolMemory[MEMPOOL_STATIC_SIZE(1, kDeleteJobSize)];

// Null and RTS_INVALID_HANDLE both count as no handle, so a zeroed field and one set to invalid
// are treated alike.
bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// The link is a plain member, and atomic_ref makes this access atomic. The cast only satisfies
// atomic_ref, nothing is written. The sequentially consistent order matters: the count of walks
// and the links must be seen in one common order, or a delete could miss a walk that still reaches
// the object.
IecTaskNode* LoadNext(const IecTaskNode* pNode) {
  return std::atomic_ref<IecTaskNode*>(const_cast<IecTaskNode*&>(pNode->pNext)).load(std::memory_order_seq_cst);
}
// Needed for every link that a walk may be reading at the same time. Only an object that is not
// yet reachable may have its link written plainly.
void StoreNext(IecTaskNode* pNode, IecTaskNode* pNext) {
  std::atomic_ref<IecTaskNode*>(pNode->pNext).store(pNext, std::memory_order_seq_cst);
}

RTS_I32 Priority(const IEC_TASK* pTask) { return pTask->pTaskDesc->iPriority; }

// Inserts before the first object of an equal or larger priority value, so
// that a new task comes before older ones of its priority. Under the lock.
void InsertByPriority(IecTaskNode* pNode) {
  // With the priorities 1, 5, 5, 9 a new 5 stops at the first 5 and gives 1, new 5, 5, 5, 9.
  IecTaskNode* previous = nullptr;
  IecTaskNode* next = g_iecTask.pHead.load();
  while (next != nullptr && Priority(&next->task) < Priority(&pNode->task)) {
    previous = next;
    next = next->pNext;
  }
  // The object's own link is set before the object is published through the head or its
  // predecessor, so a walk that reaches it finds the rest of the list behind it.
  pNode->pNext = next;
  if (previous == nullptr) g_iecTask.pHead.store(pNode, std::memory_order_seq_cst);
  else StoreNext(previous, pNode);
}

// Appends at the end (an object whose deletion failed: walks may stand on
// it). Under the lock.
void Append(IecTaskNode* pNode) {
  // The object still carries the link it had before it was unlinked. If B was taken out of A, B,
  // C, it still points to C, and appending it uncleared would make the endless ring C, B, C.
  StoreNext(pNode, nullptr);
  IecTaskNode* tail = g_iecTask.pHead.load();
  if (tail == nullptr) {
    g_iecTask.pHead.store(pNode, std::memory_order_seq_cst);
    return;
  }
  while (tail->pNext != nullptr) tail = tail->pNext;
  StoreNext(tail, pNode);
}

// Unlinks the object; its link stays for walks that stand on it. Under the
// lock.
bool Unlink(IecTaskNode* pNode) {
  // The plain reads of the links suffice here because links are changed under the lock only. The
  // stores are atomic for the walks without it.
  IecTaskNode* head = g_iecTask.pHead.load();
  if (head == pNode) {
    g_iecTask.pHead.store(pNode->pNext, std::memory_order_seq_cst);
    return true;
  }
  for (IecTaskNode* previous = head; previous != nullptr; previous = previous->pNext) {
    if (previous->pNext == pNode) {
      StoreNext(previous, pNode->pNext);
      return true;
    }
  }
  // False tells the caller that the object was already out of the list, which is how IecTaskDelete
  // notices that another delete came first.
  return false;
}

// The smallest index from 0 upwards that no listed task of the application
// uses. Under the lock.
RTS_UI32 FreeIndex(APPLICATION* pApp) {
  // With the indices 0 and 2 in use the answer is 1, so indices of deleted tasks are given out
  // again. The list is searched anew for each candidate.
  for (RTS_UI32 index = 0; index <= kMaxTaskIndex; ++index) {
    bool used = false;
    for (IecTaskNode* n = g_iecTask.pHead.load(); n != nullptr && !used; n = n->pNext)
      used = n->task.pApp == pApp && (n->task.ulTaskId & kMaxTaskIndex) == index;
    if (!used) return index;
  }
  // One past the largest index means that none is free. The caller must compare before it builds
  // an id, since the value would spill into the application's half.
  return kMaxTaskIndex + 1;
}

// The callers do not rely on the dispatch ending the task: each of them leaves or returns an error
// after this call.
void RaiseConfigError() {
  SysExceptDispatchException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_IEC_TASK_CONFIG_ERROR, SYSEXCEPT_KIND_RUNTIME,
                             SYSCPU_CONTEXT{});
}

// The checks of a description before any of it is used: everything it names
// must lie in the application's areas, the functions in a code area.
bool DescriptionIsAcceptable(APPLICATION* pApp, IEC_TASK_DESC* pDesc) {
  // Must stay first, because the checks below read the fields of the description.
  if (!IecInAreas(pApp, pDesc, sizeof(IEC_TASK_DESC))) return false;
  if (pDesc->ulVersion > IEC_TASK_DESC_MAX_VERSION) return false;
  if (pDesc->iPriority < 0 || pDesc->iPriority > kMaxPriority) return false;
  if (pDesc->iKind < 0 || pDesc->iKind >= kNumKinds) return false;
  // The flags must be exactly 0 or 1. Any other byte is refused rather than taken as true.
  if (static_cast<RTS_UI8>(pDesc->bWatchdog) > 1 || static_cast<RTS_UI8>(pDesc->bProfiling) > 1) return false;
  if (pDesc->pfEntry == nullptr || !IecInCode(pApp, reinterpret_cast<const void*>(pDesc->pfEntry))) return false;
  // The name is mandatory. IecTaskCreate and IecTaskGetByName pass it to strcmp without a check of
  // their own and rely on this line.
  if (pDesc->pszName == nullptr || !IecTextInAreas(pApp, pDesc->pszName)) return false;
  // The condition function is checked for the event and status kinds only, and it may be null
  // there.
  const bool hasCondition = pDesc->iKind == IEC_TASK_KIND_EVENT || pDesc->iKind == IEC_TASK_KIND_STATUS;
  if (hasCondition && pDesc->pfEventCondition != nullptr &&
      !IecInCode(pApp, reinterpret_cast<const void*>(pDesc->pfEventCondition)))
    return false;
  if (pDesc->iKind == IEC_TASK_KIND_EXTERNAL_EVENT && pDesc->pszExternalEvent != nullptr &&
      !IecTextInAreas(pApp, pDesc->pszExternalEvent))
    return false;
  if (pDesc->usNumJitterEntries > 0 &&
      !IecInAreas(pApp, pDesc->pJitterHistogram, pDesc->usNumJitterEntries * sizeof(IEC_JITTER_ENTRY)))
    return false;
  // The task group is looked at from description version 4 on. For older versions the pointer is
  // not read at all.
  if (pDesc->ulVersion >= 4 && pDesc->pTaskGroup != nullptr) {
    const IEC_TASK_GROUP_DESC* group = pDesc->pTaskGroup;
    if (!IecInAreas(pApp, group, sizeof *group)) return false;
    if (group->pszGroupName != nullptr && !IecTextInAreas(pApp, group->pszGroupName)) return false;
    if (group->ulBindingMode == IEC_TASK_GROUP_BIND_CORES) {
      // One word holds 32 cores, and one more is always added: 8 cores need 1 word, 32 need 2, and
      // the largest accepted number 65535 needs 2048.
      const RTS_UI32 words = group->ulNumCores / 32u + 1u;
      if (group->pulCoreSet == nullptr || group->ulNumCores > 0xFFFFu ||
          !IecInAreas(pApp, group->pulCoreSet, words * static_cast<RTS_UI32>(sizeof(RTS_UI32))))
        return false;
    }
  }
  return true;
}

// The object of a block: all handles invalid, the description's status
// cleared.
void InitObject(IecTaskNode* pNode, APPLICATION* pApp, IEC_TASK_DESC* pDesc) {
  memset(pNode, 0, sizeof *pNode);
  IEC_TASK* task = &pNode->task;
  // Only the application's half of the id is filled in. IecTaskCreate adds the index under the
  // lock, once it has found a free one.
  task->ulTaskId = static_cast<RTS_UI32>(pApp->iId) << 16;
  task->hIecTask = task;
  task->pApp = pApp;
  task->pTaskDesc = pDesc;
  task->hSlotPool = RTS_INVALID_HANDLE;
  task->hSchedTask = RTS_INVALID_HANDLE;
  task->hTracePacket = task->hTraceRecord = task->hJitterPacket = RTS_INVALID_HANDLE;
  for (RTS_HANDLE& h : task->ahJitterRecords) h = RTS_INVALID_HANDLE;
  task->hSem = RTS_INVALID_HANDLE;
  task->pfEntry = pDesc->pfEntry;
  task->pfEventCondition = pDesc->pfEventCondition;
  task->ulNumJitterEntries = pDesc->usNumJitterEntries;
  // The histogram's address was checked only if it has entries, so without entries the pointer is
  // dropped and not carried along.
  task->pJitterHistogram = task->ulNumJitterEntries > 0 ? pDesc->pJitterHistogram : nullptr;
  // Clears all 16 bits, including VALID left over from an earlier task with the same description.
  // IecTaskCreate later reads VALID to learn whether the object got into the list, so a stale bit
  // would hide a failure.
  IecSetStatus(pDesc, 0xFFFFu, false);
}

void EnsureApplicationLock(APPLICATION* pApp) {
  // The pool's lock makes test and creation one step. Without it, two tasks could each create a
  // semaphore and one of them would be lost.
  MemPoolScope lock(g_iecTask.hTaskPool);
  if (IsHandle(pApp->hLock)) return;
  RTS_RESULT result = ERR_OK;
  const RTS_HANDLE sem = SysSemCreate(&result);
  // If the creation fails the handle is left as it was, and the next call tries again.
  if (result == ERR_OK) pApp->hLock = sem;
}

// Begins or ends deferred binding for every task group.
void DeferGroupBinding(bool bBegin) {
  RTS_RESULT result = ERR_OK;
  // Handle and result are tested together, so the loop ends at the first group that cannot be
  // fetched.
  for (RTS_HANDLE g = SysMCGetFirstTaskGroup(&result); result == ERR_OK && IsHandle(g);
       g = SysMCGetNextTaskGroup(g, &result)) {
    if (bBegin) SysMCBeginTaskGroupBinding(g);
    else SysMCEndTaskGroupBinding(g);
  }
}

// A text of IEC memory: it lies in the areas of a loaded application and
// ends there.
bool IsIecText(const char* pszText) {
  // The application is not known yet, so it is found from the address itself before the text is
  // searched for its end.
  APPLICATION* holder = pszText != nullptr ? AppGetApplicationByAreaAddress(pszText, nullptr) : nullptr;
  return holder != nullptr && IecTextInAreas(holder, pszText);
}

// The name of a description for the log, read only when it lies in the
// application's areas.
const char* DescriptionName(APPLICATION* pApp, const IEC_TASK_DESC* pDesc) {
  // The order of the two tests matters: pszName may be read only after the description itself was
  // found to lie in the areas. A null name fails the second test and gives the substitute too.
  return IecInAreas(pApp, pDesc, sizeof *pDesc) && IecTextInAreas(pApp, pDesc->pszName) ? pDesc->pszName : "unknown";
}

void FailTaskCreation(APPLICATION* pApp) {
  AppException(pApp, RTSEXCPT_IEC_TASK_CONFIG_ERROR);
  AppSetOperatingState(pApp, APP_OP_STATE_TASK_CREATION_FAILED);
}

// A record of the pseudo-record pool.
bool IsPseudoRecord(RTS_HANDLE hRecord) {
  // The code treats ERR_OK as leaving the pool locked, hence the unlock on success and none on
  // failure. A new return between the two lines would keep the pool locked.
  if (MemPoolIsValidBlock(g_iecTask.hPseudoPool, hRecord) != ERR_OK) return false;
  MemPoolUnlock(g_iecTask.hPseudoPool);
  return true;
}

void PostReloaded(IEC_TASK* pOld) { IecPost(EVT_IecTaskReloadDone, pOld); }

}  // namespace

// ---- Bits and words ---------------------------------------------------------------

// A bit that already has the value asked for is left alone: the atomic
// operation would not change it either.
void IecSetStatus(IEC_TASK_DESC* pDesc, RTS_UI16 usBits, bool bSet) {
  // Each round handles the lowest set bit and then clears it: 0x0014 gives bit 2, then bit 4. The
  // loop condition also keeps zero away from __builtin_ctz, which is undefined for it.
  for (RTS_UI32 bits = usBits; bits != 0; bits &= bits - 1) {
    const RTS_I32 bit = __builtin_ctz(bits);
    if (((IecTaskGetStatus(pDesc) >> bit) & 1u) == (bSet ? 1u : 0u)) continue;
    // Every bit is changed by its own atomic operation, so bits set by other tasks in the same
    // word survive. Several bits passed in one call do not change together, and a reader may see
    // some of them changed and others not.
    SysCpuTestAndSetBit(&pDesc->usStatus, sizeof(RTS_UI16), bit, bSet ? 1 : 0);
  }
}

// Works bit by bit like IecSetStatus, but on the flags of the object, which end with it, and not
// on the description, which outlives it.
void IecSetFlag(IEC_TASK* pTask, RTS_UI32 ulFlags, bool bSet) {
  for (RTS_UI32 bits = ulFlags; bits != 0; bits &= bits - 1) {
    const RTS_UI32 bit = static_cast<RTS_UI32>(__builtin_ctz(bits));
    if (((IecFlags(pTask) >> bit) & 1u) == (bSet ? 1u : 0u)) continue;
    if (bSet) SysCpuTestAndSet(&pTask->ulFlags, bit);
    else SysCpuTestAndReset(&pTask->ulFlags, bit);
  }
}

// Reader and writer must use the same kind of access, which bAtomic64 selects for both. It is
// decided once, in IecTaskInit3.
RTS_UI64 IecStartTime(const IEC_TASK* pTask) {
  if (g_iecTask.bAtomic64) return SysCpuAtomicRead64(const_cast<RTS_UI64*>(&pTask->ullStartTime), nullptr);
  return IecLoad(pTask->ullStartTime);
}

void IecSetStartTime(IEC_TASK* pTask, RTS_UI64 ullTime) {
  if (g_iecTask.bAtomic64) SysCpuAtomicWrite64(&pTask->ullStartTime, ullTime);
  else IecStore(pTask->ullStartTime, ullTime);
}

RTS_UI64 IecNowUs(void) {
  RTS_UI64 now = 0;
  SysTimeGetUs(&now);
  return now;
}

// ---- The list ----------------------------------------------------------------------

IecTaskNode* IecFirstNode(void) { return g_iecTask.pHead.load(std::memory_order_seq_cst); }
// Call it only inside an IecLockFreeWalk. Without the count, the block of the node could go back
// to the pool while its link is read.
IecTaskNode* IecNextNode(IecTaskNode* pNode) { return LoadNext(pNode); }

// The handle is only compared with the addresses of listed objects and never dereferenced, so a
// stale or arbitrary value simply gives false.
bool IecIsListed(RTS_HANDLE hTask) {
  if (!IsHandle(hTask)) return false;
  IecLockFreeWalk walk;
  for (IecTaskNode* n = IecFirstNode(); n != nullptr; n = IecNextNode(n))
    if (&n->task == hTask) return true;
  return false;
}

// Being listed is not enough: IecTaskDelete clears VALID before it unlinks the object, so a task
// on its way out is refused here although it can still be found.
IEC_TASK* IecValidTask(RTS_HANDLE hTask) {
  if (!IecIsListed(hTask)) return nullptr;
  IEC_TASK* task = static_cast<IEC_TASK*>(hTask);
  return IecHasStatus(task->pTaskDesc, IEC_TASK_STATUS_VALID) ? task : nullptr;
}

void IecReclaimRetired(bool bShutdown) {
  IecSlotNode* slots = nullptr;
  IecTaskNode* tasks = nullptr;
  {
    MemPoolScope lock(g_iecTask.hTaskPool);
    // With a walk running, everything stays in the retired lists for the next call. At shutdown
    // the count is not asked.
    if (!bShutdown && g_iecTask.iLockFreeWalks.load(std::memory_order_seq_cst) != 0) return;
    // Taking both lists over in one step under the lock means that a second caller finds them
    // empty, so no block is put back twice. The blocks themselves are returned after the lock is
    // released.
    slots = std::exchange(g_iecTask.pRetiredSlots, nullptr);
    tasks = std::exchange(g_iecTask.pRetiredTasks, nullptr);
  }
  // Slot entries first: their blocks may lie in an object's own memory.
  while (slots != nullptr) {
    // The link is read first, since the block belongs to the pool once it is put back.
    IecSlotNode* next = slots->pNextRetired;
    MemPoolPutBlock(slots);
    slots = next;
  }
  while (tasks != nullptr) {
    IecTaskNode* next = tasks->pNextRetired;
    // The slot pool lives as long as its object waits in the retired list, because walks over the
    // slot entries may still read from it.
    if (IsHandle(tasks->task.hSlotPool)) MemPoolDelete(tasks->task.hSlotPool, IECTASK_COMPONENT_NAME);
    tasks->task.hSlotPool = RTS_INVALID_HANDLE;
    MemPoolPutBlock(tasks);
    tasks = next;
  }
}

// ---- Checks ------------------------------------------------------------------------

bool IecInAreas(APPLICATION* pApp, const void* pAddress, RTS_UI32 ulSize) {
  return pApp != nullptr && pAddress != nullptr && AppCheckAreaAddress(pApp, pAddress, ulSize) == ERR_OK;
}

bool IecInCode(APPLICATION* pApp, const void* pAddress) {
  RTS_UI16 area = 0;
  if (pApp == nullptr || AppGetAreaOffsetByAddress(pApp, pAddress, &area, nullptr) != ERR_OK) return false;
  // The area number is compared with the table size before it is used as an index into it.
  return area < APP_MAX_AREAS && (pApp->ausAreaType[area] & APP_AREA_TYPE_CODE) != 0;
}

bool IecTextInAreas(APPLICATION* pApp, const char* pszText) {
  RTS_UI16 area = 0;
  RTS_UI32 offset = 0;
  if (pApp == nullptr || pszText == nullptr || AppGetAreaOffsetByAddress(pApp, pszText, &area, &offset) != ERR_OK)
    return false;
  void* base = nullptr;
  RTS_UI32 size = 0;
  // The offset must lie below the size: the subtraction in the next line is unsigned and would
  // otherwise wrap to a huge length.
  if (AppGetAreaPointerAndSize(pApp, area, &base, &size) != ERR_OK || offset >= size) return false;
  // The end of the text is searched only up to the end of the area. At offset 90 of an area of 100
  // bytes, 10 bytes are looked at, and a text without its zero there is refused.
  return memchr(pszText, '\0', size - offset) != nullptr;
}

const char* IecTaskName(const IEC_TASK* pTask) {
  return pTask != nullptr && pTask->pTaskDesc != nullptr && pTask->pTaskDesc->pszName != nullptr
             ? pTask->pTaskDesc->pszName
             : "unknown";
}

IEC_TASK_CALL IecCallRecord(IEC_TASK* pTask) {
  return IEC_TASK_CALL{pTask->pTaskDesc, reinterpret_cast<IEC_APPLICATION_HEAD*>(pTask->pApp), pTask, 0};
}

extern "C" {

RTS_UI16 IecTaskGetStatus(const IEC_TASK_DESC* pTaskDesc) {
  // Other tasks change the bits atomically while they are read here, so the word is loaded in one
  // access.
  return std::atomic_ref<RTS_UI16>(const_cast<RTS_UI16&>(pTaskDesc->usStatus)).load(std::memory_order_seq_cst);
}

// ---- __sys__setup__tasks -------------------------------------------------------------

void __sys__setup__tasks(sys__setup__tasks_struct* p) {
  if (p == nullptr) return;
  // The name comes from IEC memory, so it is checked before it is used for the search or printed.
  // A text that fails the check is logged as "unknown".
  const bool named = IsIecText(p->pszApplication);
  APPLICATION* app = named ? AppFindApplicationByName(p->pszApplication, nullptr) : nullptr;
  if (app == nullptr) {
    LogAdd(STD_LOGGER, CMPID_CmpIecTask, LOG_ERROR, 2, 1,
           "No application [<app>%s</app>] found for __sys__setup__tasks", named ? p->pszApplication : "unknown");
    RaiseConfigError();
    return;
  }
  // Cleared at the start, so that the state afterwards tells only about this setup.
  AppClearOperatingState(app, APP_OP_STATE_TASK_CREATION_FAILED);
  EnsureApplicationLock(app);
  // The old tasks go before the new ones are created, which also frees their indices, so that
  // numbering starts at 0 again if all of them could be deleted.
  IecTaskDeleteAll(app, IECTASK_DEFAULT_TIMEOUT);
  DeferGroupBinding(true);

  // A negative number counts as zero. Such a setup still deletes the old tasks and passes through
  // the steps below without creating any.
  const RTS_I32 count = p->iNumTasks > 0 ? p->iNumTasks : 0;
  bool failed = false;
  if (count > 0 && !IecInAreas(app, p->ppTaskDescs, static_cast<RTS_UI32>(count) * sizeof(IEC_TASK_DESC*))) {
    LogAdd(STD_LOGGER, CMPID_CmpIecTask, LOG_EXCEPTION, ERR_PARAMETER, 2,
           "Creating Iec task: App=[<app>%s</app>], Task=[<task>%s</task>]", app->szName, "unknown");
    RaiseConfigError();
    FailTaskCreation(app);
    return;
  }
  for (RTS_I32 i = 0; i < count; ++i) {
    IEC_TASK_DESC* desc = p->ppTaskDescs[i];
    // A histogram without bounds gets the bounds 50, 100, 150, ... µs.
    if (IecInAreas(app, desc, sizeof *desc) && desc->usNumJitterEntries > 0 &&
        IecInAreas(app, desc->pJitterHistogram, desc->usNumJitterEntries * sizeof(IEC_JITTER_ENTRY)) &&
        desc->pJitterHistogram[0].usUpperBound == 0) {
      // Entry 0 gets 50, entry 1 gets 100, and so on. Entry 1310 would get 65550, which does not
      // fit into 16 bits, so from there on the bound stays at 65535.
      for (RTS_UI32 e = 0; e < desc->usNumJitterEntries; ++e) {
        const RTS_UI32 bound = (e + 1) * kHistogramStartStep;
        desc->pJitterHistogram[e].usUpperBound = static_cast<RTS_UI16>(bound < 0xFFFFu ? bound : 0xFFFFu);
      }
    }
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE task = IecTaskCreate(app, desc, &result);
    if (result == ERR_OK) {
      static_cast<IEC_TASK*>(task)->hIecTask = task;
      continue;
    }
    // The remaining tasks are still created; scheduling is not enabled.
    LogAdd(STD_LOGGER, CMPID_CmpIecTask, LOG_EXCEPTION, result, 2,
           "Creating Iec task: App=[<app>%s</app>], Task=[<task>%s</task>]", app->szName, DescriptionName(app, desc));
    FailTaskCreation(app);
    failed = true;
  }
  if (failed) return;
  DeferGroupBinding(false);
  const RTS_RESULT result = IecTaskEnableSchedulingAll(app);
  if (result != ERR_OK) {
    LogAdd(STD_LOGGER, CMPID_CmpIecTask, LOG_EXCEPTION, result, 2,
           "Creating Iec task(s) finally failed: App=[<app>%s</app>]", app->szName);
    FailTaskCreation(app);
    return;
  }
  // Tracing is set up last, when all tasks of the application exist.
  if (g_iecTask.settings.bTaskTrace) IecTraceSetUp(app);
}

// ---- Creation and deletion ---------------------------------------------------------

RTS_HANDLE IecTaskCreate(struct APPLICATION_S* pApp, IEC_TASK_DESC* pTaskDesc, RTS_RESULT* pResult) {
  // The steps build on each other: check the description, get a block, fill it, add it to the
  // scheduler, enter it into the list. A failure gives back what the steps before it took, and
  // until the entry into the list no lookup can find the object.
  if (pApp == nullptr || pTaskDesc == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  if (!IsHandle(g_iecTask.hTaskPool)) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  if (!DescriptionIsAcceptable(pApp, pTaskDesc)) {
    RaiseConfigError();
    return CMUtlAnswer(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  }
  RTS_RESULT result = ERR_OK;
  auto* node = static_cast<IecTaskNode*>(MemPoolGetBlock2(g_iecTask.hTaskPool, 1, IECTASK_COMPONENT_NAME, &result));
  if (node == nullptr)
    return CMUtlAnswer(pResult, result == ERR_NO_MEMORY ? ERR_NO_MEMORY : ERR_FAILED, RTS_INVALID_HANDLE);
  // The id must fit into the high half of the task id. The cast turns a negative id into a large
  // number, so -1 is refused as well.
  if (static_cast<RTS_UI32>(pApp->iId) > kMaxTaskIndex) {
    MemPoolPutBlock(node);
    return CMUtlAnswer(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  }
  InitObject(node, pApp, pTaskDesc);
  IEC_TASK* task = &node->task;
  EnsureApplicationLock(pApp);

  IecSetStatus(pTaskDesc, IEC_TASK_STATUS_WATCHDOG_ENABLED, false);
  // A new task starts with its watchdog switched off but not suspended. These are two separate
  // bits: one belongs to IecTaskEnableWatchdog, the other to the nested calls
  // IecTaskDisableWatchdog2 and IecTaskEnableWatchdog2.
  IecSetStatus(pTaskDesc, IEC_TASK_STATUS_WATCHDOG_NOT_SUSPENDED | IEC_TASK_STATUS_OUTPUTS_ONLY, true);
  task->bWatchdogOffInCycle = 0;
  // Written into the description itself, so everyone who reads it later finds at least 1.
  if (pTaskDesc->ulWatchdogSensitivity == 0) pTaskDesc->ulWatchdogSensitivity = 1;

  task->hSchedTask = SchedAddTask(task, &result);
  if (!IsHandle(task->hSchedTask) || result != ERR_OK) {
    MemPoolPutBlock(node);
    return CMUtlAnswer(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  }
  // An empty setting selects no task. Otherwise the name must match exactly, including upper and
  // lower case.
  if (g_iecTask.settings.szVisuTask[0] != '\0' && strcmp(pTaskDesc->pszName, g_iecTask.settings.szVisuTask) == 0)
    IecSetFlag(task, IECTASK_FLAG_VISU, true);
  {
    // The search for the index and the entry into the list share one lock. If it were released in
    // between, two tasks created at the same time could get the same index and thus the same id.
    MemPoolScope lock(g_iecTask.hTaskPool);
    const RTS_UI32 index = FreeIndex(pApp);
    if (index <= kMaxTaskIndex) {
      // Application 2 with index 1 gives 0x00020001. The id is complete before the object becomes
      // visible in the list.
      task->ulTaskId = (static_cast<RTS_UI32>(pApp->iId) << 16) + index;
      IecSetStatus(pTaskDesc, IEC_TASK_STATUS_VALID, true);
      InsertByPriority(node);
      g_iecTask.iCount++;
    }
  }
  // InitObject cleared VALID, and only the block above sets it, so the bit tells whether an index
  // was found. The task is already known to the scheduler and must be removed there before its
  // block goes back.
  if (!IecHasStatus(pTaskDesc, IEC_TASK_STATUS_VALID)) {  // no index left
    SchedRemoveTask(task->hSchedTask, IECTASK_DEFAULT_TIMEOUT);
    MemPoolPutBlock(node);
    return CMUtlAnswer(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  }
  // Sent when the task is listed and valid, so a handler can already look it up. The semaphore
  // does not exist yet at this moment.
  IecPost(EVT_IecTaskCreateDone, task);
  // A failure here does not undo the creation. Users of hSem must test the handle, as
  // IecTaskDelete does.
  task->hSem = SysSemCreate(nullptr);
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, task);
}

RTS_RESULT IecTaskDelete(RTS_HANDLE hTask, RTS_I32 iTimeoutMs) {
  if (!IecIsListed(hTask)) return ERR_PARAMETER;
  IEC_TASK* task = static_cast<IEC_TASK*>(hTask);
  IecTaskNode* node = IecNodeOf(task);
  // Handlers still see the complete task: it is listed, valid and known to the scheduler.
  IecPost(EVT_IecTaskDeletePrepare, task);
  // Cleared before unlinking, so that IecValidTask refuses the task from here on, even while a
  // walk still passes over it.
  IecSetStatus(task->pTaskDesc, IEC_TASK_STATUS_VALID, false);
  {
    MemPoolScope lock(g_iecTask.hTaskPool);
    // Of two deletes running at the same time only one finds the object in the list. The other
    // stops here and touches nothing further.
    if (!Unlink(node)) return ERR_PARAMETER;
  }
  // Waits without holding the pool's lock, so other tasks can be created, deleted or scheduled in
  // the meantime.
  const RTS_RESULT result = SchedRemoveTask(task->hSchedTask, iTimeoutMs);
  if (result != ERR_OK) {
    // The task could not be removed, for example within the time allowed, so it becomes valid
    // again and goes back into the list. Its slots, semaphore and place in the count were not
    // touched yet.
    IecSetStatus(task->pTaskDesc, IEC_TASK_STATUS_VALID, true);
    MemPoolScope lock(g_iecTask.hTaskPool);
    Append(node);
    return result;
  }
  task->hSchedTask = RTS_INVALID_HANDLE;
  // Slots, trace entries and semaphore are given up only now that the scheduler has let go of the
  // task.
  IecSlotsRelease(node);
  if (g_iecTask.settings.bTaskTrace) IecTraceRemoveTask(task);
  if (IsHandle(task->hSem)) SysSemDelete(task->hSem);
  task->hSem = RTS_INVALID_HANDLE;
  {
    MemPoolScope lock(g_iecTask.hTaskPool);
    // The retired list has a link of its own. pNext stays as it was, so a walk standing on this
    // object still finds its way on.
    node->pNextRetired = g_iecTask.pRetiredTasks;
    g_iecTask.pRetiredTasks = node;
    g_iecTask.iCount--;
  }
  // Without walks the block is free again at once, otherwise a later call returns it.
  IecReclaimRetired(false);
  return ERR_OK;
}

RTS_RESULT IecTaskDeleteAll(struct APPLICATION_S* pApp, RTS_I32 iTimeoutMs) {
  // A task that could not be deleted stays valid and is passed over.
  return IecForEachChanging(
      pApp, [](IEC_TASK*) { return true; }, [iTimeoutMs](IEC_TASK* t) { return IecTaskDelete(t, iTimeoutMs); });
}

// A reload deletes the task and creates it anew from the same description. What must survive is
// saved first, since the object's block may be reused after the delete. The caller must go on with
// the returned handle, and the id may change too, because the new task takes the smallest free
// index.
RTS_HANDLE IecTaskReload(RTS_HANDLE hTask, RTS_I32 iTimeoutMs, RTS_RESULT* pResult) {
  IEC_TASK* task = IecValidTask(hTask);
  if (task == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  // The slot entries and the object as they were.
  IEC_TASK_SLOT_ENTRY slots[64];
  RTS_UI32 numSlots = 0;
  {
    // The guard keeps the slot entries from being reclaimed while they are copied.
    IecLockFreeWalk walk;
    for (IecSlotNode* s = std::atomic_ref<IecSlotNode*>(IecNodeOf(task)->pSlots).load(); s != nullptr;
         s = std::atomic_ref<IecSlotNode*>(s->pNext).load()) {
      if (numSlots < sizeof slots / sizeof slots[0]) slots[numSlots++] = s->entry;
    }
  }
  IEC_TASK copy;
  memcpy(&copy, task, sizeof copy);
  APPLICATION* app = task->pApp;
  IEC_TASK_DESC* desc = task->pTaskDesc;
  const RTS_RESULT deleted = IecTaskDelete(task, iTimeoutMs);
  CMUtlSetResult(pResult, deleted);
  // A failed delete leaves the old task listed and valid, so nothing has to be restored.
  if (deleted != ERR_OK) return RTS_INVALID_HANDLE;
  // The event carries the copy, because the old object is already retired or back in the pool. The
  // copy lies on the stack, so its address is good only until this function returns.
  PostReloaded(&copy);
  RTS_RESULT result = ERR_OK;
  const RTS_HANDLE created = IecTaskCreate(app, desc, &result);
  if (result != ERR_OK) return RTS_INVALID_HANDLE;
  IEC_TASK* fresh = static_cast<IEC_TASK*>(created);
  // The slots are registered before scheduling is enabled and the tasks are released, so the first
  // cycle already finds them.
  for (RTS_UI32 i = 0; i < numSlots; ++i)
    IecTaskRegisterSlotPou(fresh, slots[i].iSlot, slots[i].pfPou, slots[i].bIecFunction);
  IecTaskEnableScheduling(fresh);
  // While the application is in reset its tasks are not released here.
  if (!AppTestOperatingState(app, APP_OP_STATE_RESET, nullptr)) SchedReleaseTasks(app);
  if (g_iecTask.settings.bTaskTrace) IecTraceSetUp(app);
  return created;
}

// ---- Scheduling and watchdog ---------------------------------------------------------

RTS_RESULT IecTaskEnableScheduling(RTS_HANDLE hTask) {
  if (!IecIsListed(hTask)) return ERR_PARAMETER;
  // Only the flag is cleared. Unlike IecTaskEnableSchedulingAll, this does not release tasks that
  // the scheduler has parked.
  IecSetFlag(static_cast<IEC_TASK*>(hTask), IECTASK_FLAG_SCHEDULING_DISABLED, false);
  return ERR_OK;
}

RTS_RESULT IecTaskDisableScheduling(RTS_HANDLE hTask) {
  if (!IecIsListed(hTask)) return ERR_PARAMETER;
  IecSetFlag(static_cast<IEC_TASK*>(hTask), IECTASK_FLAG_SCHEDULING_DISABLED, true);
  return ERR_OK;
}

RTS_RESULT IecTaskEnableSchedulingAll(struct APPLICATION_S* pApp) {
  {
    MemPoolScope lock(g_iecTask.hTaskPool);
    for (IecTaskNode* n = g_iecTask.pHead.load(); n != nullptr; n = n->pNext) {
      IEC_TASK* task = &n->task;
      if (task->pApp != pApp || !IecHasStatus(task->pTaskDesc, IEC_TASK_STATUS_VALID)) continue;
      // A task that stands in an exception keeps its flag as it is, so enabling the whole
      // application does not start it again.
      if (IecHasFlag(task, IECTASK_FLAG_IN_EXCEPTION)) continue;
      IecSetFlag(task, IECTASK_FLAG_SCHEDULING_DISABLED, false);
    }
  }
  // Called after the lock is released. Whatever error the scheduler gives is reported as
  // ERR_FAILED.
  return SchedReleaseTasks(pApp) == ERR_OK ? ERR_OK : ERR_FAILED;
}

RTS_RESULT IecTaskDisableSchedulingAll(struct APPLICATION_S* pApp, RTS_HANDLE hSkipTask, RTS_I32 /*iTimeoutMs*/) {
  if (pApp == nullptr) return ERR_PARAMETER;
  {
    MemPoolScope lock(g_iecTask.hTaskPool);
    for (IecTaskNode* n = g_iecTask.pHead.load(); n != nullptr; n = n->pNext) {
      IEC_TASK* task = &n->task;
      // The task to skip keeps its flag, but the scheduler is then asked to park the tasks of the
      // whole application and is not told about the exception.
      if (task == hSkipTask || task->pApp != pApp || !IecHasStatus(task->pTaskDesc, IEC_TASK_STATUS_VALID)) continue;
      IecSetFlag(task, IECTASK_FLAG_SCHEDULING_DISABLED, true);
    }
  }
  return SchedParkTasks(pApp);
}

RTS_RESULT IecTaskEnableWatchdog(RTS_HANDLE hTask) {
  IEC_TASK* task = IecValidTask(hTask);
  if (task == nullptr) return ERR_PARAMETER;
  IecSetStatus(task->pTaskDesc, IEC_TASK_STATUS_WATCHDOG_ENABLED, true);
  return ERR_OK;
}

RTS_RESULT IecTaskDisableWatchdog(RTS_HANDLE hTask) {
  IEC_TASK* task = IecValidTask(hTask);
  if (task == nullptr) return ERR_PARAMETER;
  IecSetStatus(task->pTaskDesc, IEC_TASK_STATUS_WATCHDOG_ENABLED, false);
  return ERR_OK;
}

RTS_RESULT IecTaskEnableWatchdog2(IEC_TASK* pTask) {
  IEC_TASK* task = IecValidTask(pTask);
  if (task == nullptr) return ERR_PARAMETER;
  // An enable without a matching disable does nothing and succeeds. Otherwise the counter would go
  // below zero and swallow a later disable.
  if (IecLoad(task->iWatchdogDisableNesting) < 1) return ERR_OK;
  // Disables nest: after two of them the first enable leaves 1 and answers ERR_CALL_AGAIN, the
  // second reaches 0 and lifts the suspension.
  const RTS_I32 left = SysCpuAtomicAdd(&task->iWatchdogDisableNesting, -1, nullptr);
  if (left > 0) return ERR_CALL_AGAIN;
  IecStore(task->bWatchdogOffInCycle, 1u);
  IecSetStatus(task->pTaskDesc, IEC_TASK_STATUS_WATCHDOG_NOT_SUSPENDED, true);
  return ERR_OK;
}

RTS_RESULT IecTaskDisableWatchdog2(IEC_TASK* pTask) {
  IEC_TASK* task = IecValidTask(pTask);
  if (task == nullptr) return ERR_PARAMETER;
  SysCpuAtomicAdd(&task->iWatchdogDisableNesting, 1, nullptr);
  IecSetStatus(task->pTaskDesc, IEC_TASK_STATUS_WATCHDOG_NOT_SUSPENDED, false);
  return ERR_OK;
}

// ---- Lookups ---------------------------------------------------------------------------

IEC_TASK* IecTaskGetDesc(RTS_HANDLE hTask) { return IsHandle(hTask) ? static_cast<IEC_TASK*>(hTask) : nullptr; }

RTS_HANDLE IecTaskGetFirst(struct APPLICATION_S* pApp, RTS_RESULT* pResult) {
  if (!IsHandle(g_iecTask.hTaskPool)) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  // Null as application accepts the tasks of all applications.
  IEC_TASK* task = IecFindValid([pApp](IEC_TASK* t) { return pApp == nullptr || t->pApp == pApp; });
  if (task == nullptr) return CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, task);
}

RTS_HANDLE IecTaskGetNext(struct APPLICATION_S* pApp, RTS_HANDLE hPrevTask, RTS_RESULT* pResult) {
  if (!IsHandle(g_iecTask.hTaskPool)) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  // One guard covers both loops, because the second starts from the object at which the first
  // ended.
  IecLockFreeWalk walk;
  IecTaskNode* n = IecFirstNode();
  while (n != nullptr && &n->task != hPrevTask) n = IecNextNode(n);
  // The previous task must still be listed. A loop that deletes tasks has to fetch the next one
  // before it deletes the current one, or it ends here with ERR_PARAMETER instead of
  // ERR_NO_OBJECT.
  if (n == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  for (n = IecNextNode(n); n != nullptr; n = IecNextNode(n)) {
    IEC_TASK* task = &n->task;
    if (IecHasStatus(task->pTaskDesc, IEC_TASK_STATUS_VALID) && (pApp == nullptr || task->pApp == pApp))
      return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, task);
  }
  return CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
}

RTS_HANDLE IecTaskGetByName(const char* pszAppName, const char* pszTaskName, RTS_RESULT* pResult) {
  if (pszAppName == nullptr || pszTaskName == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  IEC_TASK* task = IecFindValid([&](IEC_TASK* t) {
    // Both names are compared without null tests. For the task's name this rests on the check made
    // at creation.
    return strcmp(t->pApp->szName, pszAppName) == 0 && strcmp(t->pTaskDesc->pszName, pszTaskName) == 0;
  });
  if (task == nullptr) return CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, task);
}

RTS_HANDLE IecTaskGetById(RTS_UI32 ulTaskId, RTS_RESULT* pResult) {
  IEC_TASK* task = IecFindValid([ulTaskId](IEC_TASK* t) { return t->ulTaskId == ulTaskId; });
  if (task == nullptr) return CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, task);
}

RTS_HANDLE IecTaskGetByIndex(struct APPLICATION_S* pApp, RTS_I32 iIndex, RTS_RESULT* pResult) {
  if (pApp == nullptr || iIndex < 0) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  // The index is the low half of the id, not the position in the list. With the indices 0 and 2 in
  // use, asking for 1 finds nothing although two tasks exist.
  IEC_TASK* task = IecFindValid(
      [&](IEC_TASK* t) { return t->pApp == pApp && (t->ulTaskId & kMaxTaskIndex) == static_cast<RTS_UI32>(iIndex); });
  if (task == nullptr) return CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, task);
}

RTS_I32 IecTaskGetNumOfTasks(struct APPLICATION_S* pApp, RTS_RESULT* pResult) {
  RTS_I32 count = 0;
  IecFindValid([&](IEC_TASK* t) {
    if (pApp == nullptr || t->pApp == pApp) ++count;
    // Never accepting a task makes the search run through all valid ones, so the counter sees each
    // of them.
    return false;
  });
  return CMUtlAnswer(pResult, ERR_OK, count);
}

RTS_HANDLE IecTaskGetCurrent(RTS_RESULT* pResult) {
  RTS_RESULT result = ERR_FAILED;
  const RTS_HANDLE sched = SchedGetCurrentTask(&result);
  if (result == ERR_OK && IsHandle(sched)) {
    IEC_TASK* task = static_cast<SCHED_TASK*>(sched)->pTask;
    if (task != nullptr) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, task);
  }
  // Only if the scheduler knows no task for the caller is its operating system task looked up
  // among the pseudo records. Any other error ends in ERR_FAILED.
  if (result == ERR_NO_OBJECT) {
    RTS_HANDLE os = RTS_INVALID_HANDLE;
    if (SysTaskGetCurrent(&os) == ERR_OK) {
      const RTS_HANDLE pseudo = IecTaskFindPseudo(os, nullptr);
      if (IsHandle(pseudo)) return CMUtlAnswer(pResult, ERR_OK, pseudo);
    }
  }
  return CMUtlAnswer(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
}

struct APPLICATION_S* IecTaskGetApplication(RTS_HANDLE hTask) {
  // The handle is dereferenced without a search of the list, so the caller must pass one that is
  // still good. Pseudo records work as well and give null until an application is set.
  return IsHandle(hTask) ? static_cast<IEC_TASK*>(hTask)->pApp : nullptr;
}

RTS_HANDLE IecTaskGetFirstInException(struct APPLICATION_S* pApp) {
  IEC_TASK* task = IecFindValid([pApp](IEC_TASK* t) {
    return t->pApp == pApp &&
           (IecHasFlag(t, IECTASK_FLAG_IN_EXCEPTION) || IecHasStatus(t->pTaskDesc, IEC_TASK_STATUS_EXCEPTION));
  });
  return task != nullptr ? task : RTS_INVALID_HANDLE;
}

RTS_RESULT IecTaskGetContext(RTS_HANDLE hTask, SYSCPU_CONTEXT* pContext) {
  if (pContext == nullptr) return ERR_PARAMETER;
  IEC_TASK* task = nullptr;
  // RTS_INVALID_HANDLE asks for the first task that stands in an exception while its application
  // is stopped with the exception state set. A null handle goes the other way and ends as
  // ERR_PARAMETER.
  if (hTask == RTS_INVALID_HANDLE) {
    task = IecFindValid([](IEC_TASK* t) {
      return IecHasFlag(t, IECTASK_FLAG_IN_EXCEPTION) && AppGetState(t->pApp, nullptr) == APP_STATE_STOP &&
             AppTestOperatingState(t->pApp, APP_OP_STATE_EXCEPTION, nullptr);
    });
  } else {
    task = IecValidTask(hTask);
  }
  if (task == nullptr) return ERR_PARAMETER;
  const SYSCPU_CONTEXT saved = task->Context;
  // A saved context counts as known as soon as one of its three registers is not zero.
  const bool savedKnown = saved.Pc != 0 || saved.Bp != 0 || saved.Sp != 0;
  RTS_RESULT current = ERR_FAILED;
  const bool own = IecTaskGetCurrent(&current) == task && current == ERR_OK;
  // The saved context is preferred for the calling task itself and for an application halted at a
  // breakpoint. In the other cases the scheduler is asked, and the saved one only fills in if that
  // fails.
  if ((own || AppGetState(task->pApp, nullptr) == APP_STATE_HALT_ON_BP) && savedKnown) *pContext = saved;
  else if (SchedGetTaskContext(task->hSchedTask, pContext) != ERR_OK) *pContext = saved;
  // A base pointer of zero gives ERR_FAILED, although pContext has been written by then.
  return pContext->Bp != 0 ? ERR_OK : ERR_FAILED;
}

// ---- Pseudo task records -------------------------------------------------------------

RTS_HANDLE IecTaskCreatePseudo(RTS_HANDLE hOSTask, const char* pszName, RTS_RESULT* pResult) {
  if (!IsHandle(hOSTask) || pszName == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  if (!IsHandle(g_iecTask.hPseudoPool)) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  auto* desc = static_cast<IEC_TASK_DESC*>(SysMemAllocData(IECTASK_COMPONENT_NAME, IECTASK_PSEUDO_DESC_SIZE, nullptr));
  if (desc == nullptr) return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
  memset(desc, 0, IECTASK_PSEUDO_DESC_SIZE);
  auto* record = static_cast<IEC_TASK*>(MemPoolGetBlock2(g_iecTask.hPseudoPool, 1, IECTASK_COMPONENT_NAME, nullptr));
  if (record == nullptr) {
    // The description was allocated first, so it has to be freed if no record is left.
    SysMemFreeData(IECTASK_COMPONENT_NAME, desc);
    return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
  }
  memset(record, 0, sizeof(IecTaskNode));
  // Only the pointer is kept, so the name must live as long as the record.
  desc->pszName = pszName;
  // The mark in the id tells a pseudo record from other contents of a block. Deletion, search and
  // setting the application all test it.
  record->ulTaskId = IECTASK_PSEUDO_MAGIC;
  record->hIecTask = RTS_INVALID_HANDLE;
  record->hSchedTask = RTS_INVALID_HANDLE;
  record->hSlotPool = RTS_INVALID_HANDLE;
  record->pTaskDesc = desc;
  // For a pseudo record this field holds the operating system task, and IecTaskFindPseudo compares
  // against it. It must not be deleted as a semaphore.
  record->hSem = hOSTask;
  // Done last: IecTaskFindPseudo walks the used blocks and must find only completed records there.
  MemPoolAppendUsedBlock(record);
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, record);
}

RTS_RESULT IecTaskDeletePseudo(RTS_HANDLE hPseudo) {
  if (!IsHandle(hPseudo) || !IsHandle(g_iecTask.hPseudoPool)) return ERR_PARAMETER;
  // The handle is first checked against the pool, and only then is the mark read through it.
  if (!IsPseudoRecord(hPseudo)) return ERR_FAILED;
  IEC_TASK* record = static_cast<IEC_TASK*>(hPseudo);
  if (record->ulTaskId != IECTASK_PSEUDO_MAGIC) return ERR_PARAMETER;
  // Fetched before the record goes back to the pool, since its contents may not be read
  // afterwards.
  IEC_TASK_DESC* desc = record->pTaskDesc;
  MemPoolRemoveUsedBlock(record);
  MemPoolPutBlock(record);
  SysMemFreeData(IECTASK_COMPONENT_NAME, desc);
  return ERR_OK;
}

RTS_HANDLE IecTaskFindPseudo(RTS_HANDLE hOSTask, RTS_RESULT* pResult) {
  if (!IsHandle(g_iecTask.hPseudoPool)) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  // Held over the whole walk, so no record leaves the used blocks while the walk stands on it. The
  // guard releases it on both ways out.
  MemPoolScope lock(g_iecTask.hPseudoPool);
  for (void* b = MemPoolGetFirstUsedBlock(g_iecTask.hPseudoPool, nullptr); b != nullptr;
       b = MemPoolGetNextUsedBlock(g_iecTask.hPseudoPool, b, nullptr)) {
    IEC_TASK* record = static_cast<IEC_TASK*>(b);
    if (record->ulTaskId == IECTASK_PSEUDO_MAGIC && record->hSem == hOSTask)
      return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, record);
  }
  return CMUtlAnswer(pResult, ERR_INVALID_HANDLE, RTS_INVALID_HANDLE);
}

RTS_RESULT IecTaskSetPseudoApplication(RTS_HANDLE hPseudo, struct APPLICATION_S* pApp) {
  if (!IsHandle(hPseudo) || pApp == nullptr) return ERR_PARAMETER;
  if (!IsHandle(g_iecTask.hPseudoPool) || !IsPseudoRecord(hPseudo)) return ERR_FAILED;
  IEC_TASK* record = static_cast<IEC_TASK*>(hPseudo);
  if (record->ulTaskId != IECTASK_PSEUDO_MAGIC) return ERR_PARAMETER;
  record->pApp = pApp;
  return ERR_OK;
}

}  // extern "C"

// ---- Hook stages -------------------------------------------------------------------

RTS_RESULT IecTaskInit(void) {
  g_iecTask.hTaskPool = g_iecTask.hPseudoPool = g_iecTask.hDeleteJobPool = RTS_INVALID_HANDLE;
  g_iecTask.hSem = g_iecTask.hSupervision = RTS_INVALID_HANDLE;
  g_iecTask.pHead.store(nullptr);
  g_iecTask.iCount = 0;
  g_iecTask.pRetiredTasks = nullptr;
  g_iecTask.pRetiredSlots = nullptr;
  g_iecTask.settings = IecTaskSettings{};
  g_iecTask.bExclusivePending = 0;
  g_iecTask.bAllLocked = 0;
  g_iecTask.bAtomic64 = false;
  g_iecTask.ulCores = 0;
  return ERR_OK;
}

namespace {

RTS_I32 IntSetting(const char* pszKey, RTS_I32 iDefault) {
  // Preset with the default, so that a failed read gives the default as well.
  RTS_I32 value = iDefault;
  SettgGetIntValue(IECTASK_COMPONENT_NAME, pszKey, &value, iDefault, 0);
  return value;
}

}  // namespace

RTS_RESULT IecTaskInit2(void) {
  IecTaskSettings& s = g_iecTask.settings;
  s.iWaitForStopTimeoutMs = IntSetting("WaitForStopTimeoutMs", 2000);
  s.iWaitForStopTimeoutMs2 = IntSetting("WaitForStop.TimeoutMs_2", 25000);
  s.bSkipTasksWithoutOutputs = IntSetting("WaitForStop.SkipTasksWithoutOutputs", 1);
  RTS_I32 size = static_cast<RTS_I32>(sizeof s.szVisuTask);
  SettgGetStringValue(IECTASK_COMPONENT_NAME, "VisuTask", s.szVisuTask, &size, "", 0);
  // Forces an end of the text, whatever length was read, because IecTaskCreate passes it to
  // strcmp.
  s.szVisuTask[sizeof s.szVisuTask - 1] = '\0';
  s.bSimpleCycle = IntSetting("Simple_Cycle", 0);
  s.bWatchdogDuringIoUpdate = IntSetting("EnableWatchdogDuringIOUpdate", 1);
  s.bTaskTrace = IntSetting("EnableTaskTrace", 0);
  LogGetComponentFilter(&g_iecTask.logFilter, STD_LOGGER, CMPID_CmpIecTask, nullptr);

  IecCreateEvents();
  RTS_RESULT result = ERR_OK;
  // The settings must have been read by now, as the timeout comes from them. It is passed in
  // microseconds, 2000 ms becoming 2000000, and it is widened to 64 bits before the multiplication
  // so that a large setting does not overflow.
  g_iecTask.hSupervision =
      SupervisorOperationRegister(IECTASK_SUPERVISION_IO_UPDATE, CMPID_CmpIecTask,
                                  "Supervision of a watchdog error during IO-update (IEC task must leave IO update)", 0,
                                  static_cast<RTS_UI64>(s.iWaitForStopTimeoutMs) * 1000u, &result);
  // Start-up goes on without the supervision. The failures below, in contrast, end the stage with
  // an error.
  if (!IsHandle(g_iecTask.hSupervision) || result != ERR_OK) {
    g_iecTask.hSupervision = RTS_INVALID_HANDLE;
    LogAdd(STD_LOGGER, CMPID_CmpIecTask, LOG_ERROR, 1, 5,
           "SupervisorOperationRegister failed, Watchdog in IO update is not supervised!");
  }
  g_iecTask.hSem = SysSemCreate(&result);
  if (result != ERR_OK) return result;
  g_iecTask.hDeleteJobPool =
      MemPoolCreateStatic(kDeleteJobSize, sizeof s_deleteJobPoolMemory, s_deleteJobPoolMemory, &result);
  if (result != ERR_OK) return result;
  g_iecTask.hPseudoPool = MemPoolCreateDynamic(IECTASK_COMPONENT_NAME, 1, sizeof(IecTaskNode), &result);
  if (result != ERR_OK) return result;
  // Created last, so a valid task pool implies that the semaphore and the other two pools exist
  // too.
  g_iecTask.hTaskPool = MemPoolCreateStatic(sizeof(IecTaskNode), sizeof s_taskPoolMemory, s_taskPoolMemory, &result);
  return result;
}

RTS_RESULT IecTaskInit3(void) {
  IecOpenAppEvents();
  // The start time is read by the scheduler while the task writes it: with
  // the processor component's 64-bit atomics when they work, else with
  // single 64-bit accesses.
  RTS_UI64 probe = 0;
  // Writes 2 and reads it back through the component, then writes 4 and reads it directly. Two
  // different values make sure that a write without effect is noticed.
  RTS_RESULT result = SysCpuAtomicWrite64(&probe, 2);
  bool works = result == ERR_OK && SysCpuAtomicRead64(&probe, &result) == 2 && result == ERR_OK;
  if (works) works = SysCpuAtomicWrite64(&probe, 4) == ERR_OK && probe == 4;
  // Set once here and read for every access to a start time. Changing it later would mix the two
  // kinds of access.
  g_iecTask.bAtomic64 = works;
  g_iecTask.ulCores = SysMCGetNumOfCores(nullptr);
  return ERR_OK;
}

RTS_RESULT IecTaskCommCycle(void) {
  IecReclaimRetired(false);
  return ERR_OK;
}

RTS_RESULT IecTaskExit3(void) {
  IecCloseAppEvents();
  return ERR_OK;
}

RTS_RESULT IecTaskExit2(void) {
  if (IsHandle(g_iecTask.hSupervision)) SupervisorOperationUnregister(g_iecTask.hSupervision);
  g_iecTask.hSupervision = RTS_INVALID_HANDLE;
  IecDeleteEvents();
  if (IsHandle(g_iecTask.hSem)) SysSemDelete(g_iecTask.hSem);
  g_iecTask.hSem = RTS_INVALID_HANDLE;
  // Must come before the pools are deleted, because deletion takes the task pool's lock and puts
  // blocks back into it.
  if (IsHandle(g_iecTask.hTaskPool)) IecTaskDeleteAll(nullptr, IECTASK_DEFAULT_TIMEOUT);
  // Every task has ended: no walk can still stand on a deleted object.
  IecReclaimRetired(true);
  if (IsHandle(g_iecTask.hPseudoPool)) {
    for (;;) {
      // Always takes the first record again, since a successful delete removes it from the used
      // blocks. Leaving at the first error keeps a record that cannot be deleted from turning this
      // into an endless loop.
      void* record = MemPoolGetFirstUsedBlock(g_iecTask.hPseudoPool, nullptr);
      if (record == nullptr || IecTaskDeletePseudo(record) != ERR_OK) break;
    }
    MemPoolDelete(g_iecTask.hPseudoPool, IECTASK_COMPONENT_NAME);
  }
  if (IsHandle(g_iecTask.hDeleteJobPool)) MemPoolDelete(g_iecTask.hDeleteJobPool, IECTASK_COMPONENT_NAME);
  if (IsHandle(g_iecTask.hTaskPool)) MemPoolDelete(g_iecTask.hTaskPool, IECTASK_COMPONENT_NAME);
  // With the handles invalid, later calls to create or look up tasks answer ERR_NOT_INITIALISED or
  // find nothing, and do not touch the deleted pools.
  g_iecTask.hTaskPool = g_iecTask.hPseudoPool = g_iecTask.hDeleteJobPool = RTS_INVALID_HANDLE;
  return ERR_OK;
}
