// What the IEC task component's files share.
#pragma once

#include <algorithm>
#include <atomic>
#include <utility>

#include "CmpApp.h"
#include "CmpEventMgr.h"
#include "CmpIecTask.h"
#include "CmpLog.h"
#include "SysCpuHandling.h"

// A block of a task's slot pool: the entry first, then the list links. The
// list is kept in slot order; it is changed under the slot pool's lock and
// walked without it, so an unlinked entry keeps its link and its block goes
// back only once no walk can stand on it.
struct IecSlotNode {
  IEC_TASK_SLOT_ENTRY entry;
  IecSlotNode* pNext;
  IecSlotNode* pNextRetired;
};
static_assert(sizeof(IecSlotNode) == IECTASK_SLOT_BLOCK_SIZE, "the slot pool's memory in IEC_TASK fits its blocks");

// A block of the task pool: the object first, so that the block is the task
// handle, then what only this component sees. The task list is ordered by
// priority; it is changed under the task pool's lock and walked without it,
// with the same rule for unlinked objects as the slot lists.
struct IecTaskNode {
  IEC_TASK task;
  IecTaskNode* pNext;
  IecTaskNode* pNextRetired;
  IecSlotNode* pSlots;  // the slot list
};

inline IecTaskNode* IecNodeOf(IEC_TASK* pTask) { return reinterpret_cast<IecTaskNode*>(pTask); }

// The settings of section CmpIecTask.
struct IecTaskSettings {
  RTS_I32 iWaitForStopTimeoutMs = 2000;
  RTS_I32 iWaitForStopTimeoutMs2 = 25000;
  RTS_I32 bSkipTasksWithoutOutputs = 1;
  char szVisuTask[64] = {};
  RTS_I32 bSimpleCycle = 0;
  RTS_I32 bWatchdogDuringIoUpdate = 1;
  RTS_I32 bTaskTrace = 0;
};

// The component's state, shared by its files.
struct IecTaskState {
  RTS_HANDLE hTaskPool = RTS_INVALID_HANDLE;
  RTS_HANDLE hPseudoPool = RTS_INVALID_HANDLE;
  RTS_HANDLE hDeleteJobPool = RTS_INVALID_HANDLE;
  RTS_HANDLE hSem = RTS_INVALID_HANDLE;
  RTS_HANDLE hSupervision = RTS_INVALID_HANDLE;
  std::atomic<IecTaskNode*> pHead{nullptr};
  RTS_I32 iCount = 0;
  // Walks of the task list or of a slot list that run without a lock, and
  // what was unlinked while one may have run.
  std::atomic<RTS_I32> iLockFreeWalks{0};
  IecTaskNode* pRetiredTasks = nullptr;
  IecSlotNode* pRetiredSlots = nullptr;
  IecTaskSettings settings;
  LOG_CMP_FILTER logFilter{STD_LOGGER, CMPID_CmpIecTask, 0, 0};
  // Exclusive sections held or being entered, and the sections of all
  // applications held: while either is above 0 the cycles and the calls
  // from outside the tasks pass through the application's lock.
  std::atomic<RTS_UI32> bExclusivePending{0};
  std::atomic<RTS_UI32> bAllLocked{0};
  // Whether the 64-bit atomics of the processor component work.
  bool bAtomic64 = false;
  // The device's cores.
  RTS_UI32 ulCores = 0;
};
extern IecTaskState g_iecTask;

// ---- Hook stages -------------------------------------------------------------

RTS_RESULT IecTaskInit(void);
RTS_RESULT IecTaskInit2(void);
RTS_RESULT IecTaskInit3(void);
RTS_RESULT IecTaskCommCycle(void);
RTS_RESULT IecTaskExit3(void);
RTS_RESULT IecTaskExit2(void);

// ---- Bits and words that other tasks read and change --------------------------

// Sets or clears status bits of a description (one atomic operation per bit).
void IecSetStatus(IEC_TASK_DESC* pDesc, RTS_UI16 usBits, bool bSet);
inline bool IecHasStatus(const IEC_TASK_DESC* pDesc, RTS_UI16 usBits) {
  return (IecTaskGetStatus(pDesc) & usBits) != 0;
}
void IecSetFlag(IEC_TASK* pTask, RTS_UI32 ulFlags, bool bSet);
inline RTS_UI32 IecFlags(const IEC_TASK* pTask) {
  return std::atomic_ref<const RTS_UI32>(pTask->ulFlags).load(std::memory_order_seq_cst);
}
inline bool IecHasFlag(const IEC_TASK* pTask, RTS_UI32 ulFlags) { return (IecFlags(pTask) & ulFlags) != 0; }

// Words that the task writes and the scheduler, services and IEC code read
// while it runs: single accesses without tearing.
template <typename T>
inline T IecLoad(const T& word) {
  return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_relaxed);
}
template <typename T>
inline void IecStore(T& word, T value) {
  std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}
// The start time of the current cycle.
RTS_UI64 IecStartTime(const IEC_TASK* pTask);
void IecSetStartTime(IEC_TASK* pTask, RTS_UI64 ullTime);
RTS_UI64 IecNowUs(void);

// ---- The list ------------------------------------------------------------------

// Counts a walk without the lock for its scope.
class IecLockFreeWalk {
 public:
  IecLockFreeWalk() { g_iecTask.iLockFreeWalks.fetch_add(1, std::memory_order_seq_cst); }
  ~IecLockFreeWalk() { g_iecTask.iLockFreeWalks.fetch_sub(1, std::memory_order_seq_cst); }
  IecLockFreeWalk(const IecLockFreeWalk&) = delete;
  IecLockFreeWalk& operator=(const IecLockFreeWalk&) = delete;
};
IecTaskNode* IecFirstNode(void);
IecTaskNode* IecNextNode(IecTaskNode* pNode);
// A task that is valid (status bit 0), null for any other handle.
IEC_TASK* IecValidTask(RTS_HANDLE hTask);
// Whether the handle is an object of the list (valid or not).
bool IecIsListed(RTS_HANDLE hTask);
// The first valid task for which visit answers true, walked without the
// lock.
template <typename Visit>
IEC_TASK* IecFindValid(Visit visit) {
  IecLockFreeWalk walk;
  for (IecTaskNode* n = IecFirstNode(); n != nullptr; n = IecNextNode(n)) {
    IEC_TASK* task = &n->task;
    if (IecHasStatus(task->pTaskDesc, IEC_TASK_STATUS_VALID) && visit(task)) return task;
  }
  return nullptr;
}
// Applies the work to every valid task of the application (null: of all),
// in list order; the work does not change the list. The first error.
template <typename Work>
RTS_RESULT IecForEachValid(APPLICATION* pApp, Work work) {
  RTS_RESULT first = ERR_OK;
  IecFindValid([&](IEC_TASK* t) {
    if (pApp != nullptr && t->pApp != pApp) return false;
    const RTS_RESULT result = work(t);
    if (first == ERR_OK) first = result;
    return false;
  });
  return first;
}
// Applies the work, which changes the list (it deletes or re-creates the
// task), to the valid tasks of the application (null: of all) that pick
// selects, one at a time, walking the list afresh after each. A task that
// is still there after its work failed is passed over from then on. The
// first error.
template <typename Pick, typename Work>
RTS_RESULT IecForEachChanging(APPLICATION* pApp, Pick pick, Work work) {
  constexpr RTS_UI32 kMaxPassedOver = 64;
  RTS_RESULT first = ERR_OK;
  IEC_TASK* passedOver[kMaxPassedOver];
  RTS_UI32 numPassedOver = 0;
  for (;;) {
    IEC_TASK* next = IecFindValid([&](IEC_TASK* t) {
      if ((pApp != nullptr && t->pApp != pApp) || !pick(t)) return false;
      return std::find(passedOver, passedOver + numPassedOver, t) == passedOver + numPassedOver;
    });
    if (next == nullptr) return first;
    const RTS_RESULT result = work(next);
    if (result == ERR_OK) continue;
    if (first == ERR_OK) first = result;
    if (IecValidTask(next) != next) continue;  // gone all the same
    if (numPassedOver == kMaxPassedOver) return first;
    passedOver[numPassedOver++] = next;
  }
}
// Gives back the blocks of unlinked objects and slot entries once no walk
// without the lock can stand on them (at shutdown: all).
void IecReclaimRetired(bool bShutdown);
// Whether the task is the calling task.
bool IecIsCaller(const IEC_TASK* pTask);
// The longest a stop of the application's tasks, or a wait for their gap,
// needs (ms): twice the longer of interval and longest cycle of its slowest
// task, more for each task halted on a breakpoint.
RTS_UI32 IecComputedWaitMs(APPLICATION* pApp);
// At the end of a task's single cycle (IecTaskSingleCycle): once no other
// task's is still to come, the application stops and its single cycle ends.
void IecCompleteSingleCycle(IEC_TASK* pTask);
// ---- Checks of what IEC code hands over ----------------------------------------

// [address, address + size) lies inside one area of the application.
bool IecInAreas(APPLICATION* pApp, const void* pAddress, RTS_UI32 ulSize);
// The address lies in an area of the application that holds code.
bool IecInCode(APPLICATION* pApp, const void* pAddress);
// A text that lies in the application's areas and ends inside them.
bool IecTextInAreas(APPLICATION* pApp, const char* pszText);
// The name of a description for messages: its text when it lies in the
// areas, "unknown" when not.
const char* IecTaskName(const IEC_TASK* pTask);

// ---- Slot POUs and the I/O update ------------------------------------------------

// Unlinks every slot entry of the task (its blocks go with the object).
void IecSlotsRelease(IecTaskNode* pNode);
// The four slot POUs of the I/O update on every task of the application, or
// their deactivation.
void IecRegisterIoSlots(APPLICATION* pApp);
void IecDeactivateIoSlots(APPLICATION* pApp);
// Calls the active entries of the task in [iFirst, iLast]; IEC entries
// through the guarded call, with the task's call record when bWithRecord.
void IecCallSlots(IEC_TASK* pTask, RTS_I32 iFirst, RTS_I32 iLast, bool bWithRecord);

// ---- Statistics ----------------------------------------------------------------

// Counts a jitter in a histogram of that many entries, which is spread anew
// over the largest jitter seen (the smallest and largest so far) when the
// jitter lies above every bound.
void IecCountJitter(IEC_JITTER_ENTRY* pHistogram, RTS_UI32 ulEntries, RTS_I32 iJitterMin, RTS_I32 iJitterMax,
                    RTS_I32 iJitter);

// ---- Trace packets -------------------------------------------------------------

void IecTraceSetUp(APPLICATION* pApp);
void IecTraceRemoveTask(IEC_TASK* pTask);
void IecTraceSample(IEC_TASK* pTask, RTS_UI8 byValue);
void IecTraceJitter(IEC_TASK* pTask, RTS_I32 iJitter);

// ---- Events --------------------------------------------------------------------

RTS_RESULT IecCreateEvents(void);
void IecDeleteEvents(void);
void IecPost(EVENTID eventId, IEC_TASK* pTask);
RTS_RESULT IecOpenAppEvents(void);
void IecCloseAppEvents(void);

// The call record with which the task's code and its IEC slot POUs are
// called.
IEC_TASK_CALL IecCallRecord(IEC_TASK* pTask);
