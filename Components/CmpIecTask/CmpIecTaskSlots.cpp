// Slot POUs: functions hooked into fixed slots of a task's cycle, which the
// task's IEC code calls by slot ranges (__sys__rts__cycle), and the four
// slot POUs of the I/O update.
//
// A task's slot list is changed under its slot pool's lock and walked
// without it, by the task itself and by other tasks' code that names it. An
// unlinked entry keeps its link, and its block goes back only once no walk
// without a lock runs (IecReclaimRetired).
#include <string.h>

#include "CMUtils.h"
#include "CmpIecTaskInternal.h"
#include "CmpSupervisor.h"
#include "SysExcept.h"
#include "SysTask.h"

namespace {

// Null counts as no handle as well, so a pool field that is still zero is treated like one set to
// the invalid handle.
bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// Sequentially consistent like StoreLink, so a walk that reaches a fresh entry also sees the
// fields written before it was linked. The cast is there because atomic_ref is given a non-const
// object, though the link is only read.
IecSlotNode* LoadNext(IecSlotNode* const& pLink) {
  return std::atomic_ref<IecSlotNode*>(const_cast<IecSlotNode*&>(pLink)).load(std::memory_order_seq_cst);
}
void StoreLink(IecSlotNode*& pLink, IecSlotNode* pNode) {
  std::atomic_ref<IecSlotNode*>(pLink).store(pNode, std::memory_order_seq_cst);
}
bool IsActive(const IecSlotNode* pNode) {
  return std::atomic_ref<RTS_UI32>(const_cast<RTS_UI32&>(pNode->entry.bActive)).load() != 0;
}
void SetActive(IecSlotNode* pNode, bool bActive) {
  std::atomic_ref<RTS_UI32>(pNode->entry.bActive).store(bActive ? 1u : 0u);
}

// The task's slot pool, created on first use in the object's own memory.
RTS_HANDLE SlotPool(IEC_TASK* pTask) {
  // The check and the creation share the task pool's lock. Otherwise two first registrations could
  // each set up a pool over the same memory.
  MemPoolScope lock(g_iecTask.hTaskPool);
  if (!IsHandle(pTask->hSlotPool)) {
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE pool = MemPoolCreateStatic(IECTASK_SLOT_BLOCK_SIZE, sizeof pTask->aullSlotPoolMemory,
                                                pTask->aullSlotPoolMemory, &result);
    if (result == ERR_OK) pTask->hSlotPool = pool;
  }
  // After a failed creation the field is unchanged, so callers test the answer with IsHandle.
  return pTask->hSlotPool;
}

// A listed task, valid or not yet valid.
IEC_TASK* ListedTask(IEC_TASK* pTask) { return IecIsListed(pTask) ? pTask : nullptr; }

// A name of a slot record: at most IEC_SLOT_NAME_SIZE bytes of the field.
struct FieldName {
  // One byte more than the field, because a name that fills the field completely has no terminator
  // of its own.
  char text[IEC_SLOT_NAME_SIZE + 1];
  explicit FieldName(const char (&field)[IEC_SLOT_NAME_SIZE]) {
    const RTS_UI32 length = CMUtlStrNLen(field, IEC_SLOT_NAME_SIZE);
    memcpy(text, field, length);
    text[length] = '\0';
  }
};

IEC_TASK* TaskByFields(const char (&task)[IEC_SLOT_NAME_SIZE], const char (&app)[IEC_SLOT_NAME_SIZE]) {
  const FieldName taskName(task);
  const FieldName appName(app);
  return IecTaskGetDesc(IecTaskGetByName(appName.text, taskName.text, nullptr));
}

// ---- The I/O update ---------------------------------------------------------------

// A suspension asked for while the task was in its I/O update happens as it
// leaves or enters it.
void SuspendWhenAsked(IEC_TASK* pTask) {
  // Only the task itself can carry out the request, since the suspension below acts on the calling
  // operating-system task. When another task runs these slots, the flag stays set for the next
  // pass by the task itself.
  if (!IecHasFlag(pTask, IECTASK_FLAG_SUSPEND_AFTER_IO)) return;
  RTS_RESULT result = ERR_FAILED;
  if (IecTaskGetCurrent(&result) != pTask || result != ERR_OK) return;
  if (IsHandle(g_iecTask.hSupervision)) SupervisorOperationDisable(g_iecTask.hSupervision);
  // Cleared before the suspension, so the request acts once and a new one made while the task is
  // held is not wiped out on resuming.
  IecSetFlag(pTask, IECTASK_FLAG_SUSPEND_AFTER_IO, false);
  RTS_HANDLE self = RTS_INVALID_HANDLE;
  if (SysTaskGetCurrent(&self) != ERR_OK) return;
  // Set beforehand because the task runs nothing while it is suspended; the line after the
  // suspension is reached only once it has been resumed.
  IecSetFlag(pTask, IECTASK_FLAG_OS_TASK_SUSPENDED, true);
  SysTaskSuspend(self);
  IecSetFlag(pTask, IECTASK_FLAG_OS_TASK_SUSPENDED, false);
}

void IoUpdateBegins(RTS_HANDLE hTask, EVENTID eventId) {
  auto* task = static_cast<IEC_TASK*>(hTask);
  if (!g_iecTask.settings.bWatchdogDuringIoUpdate)
    IecSetStatus(task->pTaskDesc, IEC_TASK_STATUS_WATCHDOG_ENABLED, false);
  // Comes before the in-update flag is set, so that the task is held outside its I/O update and
  // not in the middle of it.
  SuspendWhenAsked(task);
  IecSetFlag(task, IECTASK_FLAG_IN_IO_UPDATE, true);
  IecPost(eventId, task);
}

void IoUpdateEnds(RTS_HANDLE hTask, EVENTID eventId) {
  auto* task = static_cast<IEC_TASK*>(hTask);
  // Posted while the in-update flag is still set. The begin event is posted after setting it, so
  // both events fall inside the marked span.
  IecPost(eventId, task);
  IecSetFlag(task, IECTASK_FLAG_IN_IO_UPDATE, false);
  if (!g_iecTask.settings.bWatchdogDuringIoUpdate)
    IecSetStatus(task->pTaskDesc, IEC_TASK_STATUS_WATCHDOG_ENABLED, true);
  SuspendWhenAsked(task);
}

void InputsBegin(RTS_HANDLE hTask) { IoUpdateBegins(hTask, EVT_IecTaskInputsReadBegin); }
void InputsEnd(RTS_HANDLE hTask) { IoUpdateEnds(hTask, EVT_IecTaskInputsRead); }
void OutputsBegin(RTS_HANDLE hTask) { IoUpdateBegins(hTask, EVT_IecTaskOutputsWriteBegin); }
void OutputsEnd(RTS_HANDLE hTask) { IoUpdateEnds(hTask, EVT_IecTaskOutputsWritten); }

struct IoSlot {
  RTS_I32 iSlot;
  PF_IECTASK_SLOT_POU pfPou;
};
// Registration and deactivation both run over this table, so they cover the same pairs of slot and
// function. The address is part of an entry's key, hence one function per slot.
constexpr IoSlot kIoSlots[] = {{IEC_SLOT_INPUTS_BEGIN, InputsBegin},
                               {IEC_SLOT_INPUTS_END, InputsEnd},
                               {IEC_SLOT_OUTPUTS_BEGIN, OutputsBegin},
                               {IEC_SLOT_OUTPUTS_END, OutputsEnd}};

}  // namespace

// The entries are only made inactive and keep their links: a walk still under way reaches the end
// of the list, and IecCallSlots passes over them.
void IecSlotsRelease(IecTaskNode* pNode) {
  // The entries go with the object's block; none is called any more.
  MemPoolScope lock(pNode->task.hSlotPool);
  for (IecSlotNode* s = pNode->pSlots; s != nullptr; s = s->pNext) SetActive(s, false);
}

// The final 0 marks the functions as component code, which IecCallSlots calls directly with the
// task handle. Repeating the registration adds no second entry; it reactivates the one that is
// there.
void IecRegisterIoSlots(APPLICATION* pApp) {
  for (const IoSlot& slot : kIoSlots)
    IecTaskRegisterSlotPouAll(pApp, slot.iSlot, reinterpret_cast<RTS_VOID_FCTPTR>(slot.pfPou), 0);
}

void IecDeactivateIoSlots(APPLICATION* pApp) {
  for (const IoSlot& slot : kIoSlots)
    IecTaskDeactivateSlotPouAll(pApp, slot.iSlot, reinterpret_cast<RTS_VOID_FCTPTR>(slot.pfPou), 0);
}

// With entries in slots 10, 20, 20 and 30 and the range 15 to 20, the first is passed over, both
// entries of slot 20 are called in the order they were registered, and slot 30 ends the walk.
void IecCallSlots(IEC_TASK* pTask, RTS_I32 iFirst, RTS_I32 iLast, bool bWithRecord) {
  if (iFirst > iLast) return;
  // A called function may unregister entries, even its own. The counted walk keeps their blocks
  // from going back before the link to the next entry is read.
  IecLockFreeWalk walk;
  for (IecSlotNode* s = LoadNext(IecNodeOf(pTask)->pSlots); s != nullptr; s = LoadNext(s->pNext)) {
    const IEC_TASK_SLOT_ENTRY& entry = s->entry;
    if (entry.iSlot > iLast) break;
    // The active flag is read just before each call, so an entry that an earlier one deactivates
    // is already left out in this walk.
    if (entry.iSlot < iFirst || !IsActive(s)) continue;
    if (!entry.bIecFunction) {
      reinterpret_cast<PF_IECTASK_SLOT_POU>(entry.pfPou)(pTask);
    } else if (bWithRecord) {
      // Built anew for each entry, so what one function changes in its record does not reach the
      // next.
      IEC_TASK_CALL call = IecCallRecord(pTask);
      IecTaskCallIecFuncWithParams(pTask, pTask->pApp, entry.pfPou, &call, sizeof call);
    } else {
      IecTaskCallIecFuncWithParams(pTask, pTask->pApp, entry.pfPou, nullptr, 0);
    }
  }
}

extern "C" {

// Slot and address together identify an entry. Registering a known pair only reactivates it in its
// old place and keeps its stored bIecFunction, whatever is passed now.
RTS_RESULT IecTaskRegisterSlotPou(IEC_TASK* pTask, RTS_I32 iSlot, RTS_VOID_FCTPTR pfPou, RTS_UI32 bIecFunction) {
  IEC_TASK* task = ListedTask(pTask);
  if (task == nullptr || pfPou == nullptr) return ERR_PARAMETER;
  const RTS_HANDLE pool = SlotPool(task);
  if (!IsHandle(pool)) return ERR_NO_MEMORY;
  IecTaskNode* node = IecNodeOf(task);
  MemPoolScope lock(pool);
  for (IecSlotNode* s = node->pSlots; s != nullptr; s = s->pNext) {
    if (s->entry.iSlot == iSlot && s->entry.pfPou == pfPou) {
      SetActive(s, true);
      return ERR_OK;
    }
  }
  auto* fresh = static_cast<IecSlotNode*>(MemPoolGetBlock2(pool, 1, IECTASK_COMPONENT_NAME, nullptr));
  if (fresh == nullptr) return ERR_NO_MEMORY;
  // The entry is filled in completely before it is linked, because a walk without the lock may
  // call it as soon as StoreLink has run.
  fresh->entry = IEC_TASK_SLOT_ENTRY{pfPou, iSlot, 1, bIecFunction ? 1u : 0u};
  fresh->pNextRetired = nullptr;
  // After every entry of a smaller or equal slot.
  IecSlotNode** link = &node->pSlots;
  while (*link != nullptr && (*link)->entry.iSlot <= iSlot) link = &(*link)->pNext;
  // The fresh entry must point onwards before the list points to it; otherwise a walk arriving in
  // between would lose the rest. A new entry for slot 20 in a list of 10, 20, 30 lands between 20
  // and 30.
  fresh->pNext = *link;
  StoreLink(*link, fresh);
  return ERR_OK;
}

RTS_RESULT IecTaskUnregisterSlotPou(IEC_TASK* pTask, RTS_I32 iSlot, RTS_VOID_FCTPTR pfPou) {
  IEC_TASK* task = ListedTask(pTask);
  if (task == nullptr) return ERR_PARAMETER;
  if (!IsHandle(task->hSlotPool)) return ERR_NO_OBJECT;
  IecSlotNode* removed = nullptr;
  {
    MemPoolScope lock(task->hSlotPool);
    for (IecSlotNode** link = &IecNodeOf(task)->pSlots; *link != nullptr; link = &(*link)->pNext) {
      if ((*link)->entry.iSlot != iSlot || (*link)->entry.pfPou != pfPou) continue;
      removed = *link;
      // Deactivated before it is unlinked, so a walk that has reached the entry but not yet tested
      // its flag does not call it.
      SetActive(removed, false);
      StoreLink(*link, removed->pNext);  // the entry keeps its link for walks standing on it
      break;
    }
  }
  if (removed == nullptr) return ERR_NO_OBJECT;
  {
    // Taken only after the slot pool's lock is released, so the two locks are not nested here. The
    // retired list belongs to all tasks and therefore needs the common lock.
    MemPoolScope lock(g_iecTask.hTaskPool);
    removed->pNextRetired = g_iecTask.pRetiredSlots;
    g_iecTask.pRetiredSlots = removed;
  }
  // If a walk is running, such as the cycle whose function unregisters itself, the block stays on
  // the retired list for a later call.
  IecReclaimRetired(false);
  return ERR_OK;
}

RTS_RESULT IecTaskDeactivateSlotPou(IEC_TASK* pTask, RTS_I32 iSlot, RTS_VOID_FCTPTR pfPou, RTS_UI32 bIecFunction) {
  IEC_TASK* task = ListedTask(pTask);
  if (task == nullptr) return ERR_PARAMETER;
  if (!IsHandle(task->hSlotPool)) return ERR_NO_OBJECT;
  MemPoolScope lock(task->hSlotPool);
  for (IecSlotNode* s = IecNodeOf(task)->pSlots; s != nullptr; s = s->pNext) {
    // Unlike removal, this also compares the kind of function. Any nonzero argument counts as 1,
    // as it was stored at registration.
    if (s->entry.iSlot == iSlot && s->entry.pfPou == pfPou && s->entry.bIecFunction == (bIecFunction ? 1u : 0u)) {
      SetActive(s, false);
      return ERR_OK;
    }
  }
  return ERR_NO_OBJECT;
}

RTS_RESULT IecTaskRegisterSlotPouAll(struct APPLICATION_S* pApp, RTS_I32 iSlot, RTS_VOID_FCTPTR pfPou,
                                     RTS_UI32 bIecFunction) {
  if (pApp == nullptr || pfPou == nullptr) return ERR_PARAMETER;
  // An error does not end the round: if the second of three tasks has no block left, the first and
  // third still get the entry and the answer is ERR_FAILED. Nothing is rolled back.
  const RTS_RESULT result =
      IecForEachValid(pApp, [&](IEC_TASK* t) { return IecTaskRegisterSlotPou(t, iSlot, pfPou, bIecFunction); });
  return result == ERR_OK ? ERR_OK : ERR_FAILED;
}

RTS_RESULT IecTaskUnregisterSlotPouAll(struct APPLICATION_S* pApp, RTS_I32 iSlot, RTS_VOID_FCTPTR pfPou) {
  if (pApp == nullptr || pfPou == nullptr) return ERR_PARAMETER;
  // The surrounding walk of the task list counts as a walk without the lock, so the unlinked
  // blocks remain retired until a reclaim after it. One task lacking the entry is enough for
  // ERR_FAILED.
  const RTS_RESULT result =
      IecForEachValid(pApp, [&](IEC_TASK* t) { return IecTaskUnregisterSlotPou(t, iSlot, pfPou); });
  return result == ERR_OK ? ERR_OK : ERR_FAILED;
}

RTS_RESULT IecTaskDeactivateSlotPouAll(struct APPLICATION_S* pApp, RTS_I32 iSlot, RTS_VOID_FCTPTR pfPou,
                                       RTS_UI32 bIecFunction) {
  if (pApp == nullptr || pfPou == nullptr) return ERR_PARAMETER;
  const RTS_RESULT result =
      IecForEachValid(pApp, [&](IEC_TASK* t) { return IecTaskDeactivateSlotPou(t, iSlot, pfPou, bIecFunction); });
  return result == ERR_OK ? ERR_OK : ERR_FAILED;
}

// ---- Exports for compiled code --------------------------------------------------------

void __sys__rts__cycle(sys__rts__cycle_struct* p) {
  if (p == nullptr) return;
  // The task stays while its slots are walked.
  IecLockFreeWalk walk;
  IEC_TASK* task = TaskByFields(p->szTask, p->szApplication);
  // IEC functions called this way get no call record, unlike in the variant that takes a handle.
  // An unknown name calls nothing and reports nothing.
  if (task != nullptr) IecCallSlots(task, p->iFirstSlot, p->iLastSlot, false);
}

void __sys__rts__cycle__2(sys__rts__cycle__2_struct* p) {
  if (p == nullptr) return;
  IecLockFreeWalk walk;
  IEC_TASK* task = IecValidTask(p->hTask);
  if (task == nullptr) {
    // Raised for the calling task, as the handle names no valid task that could take the
    // exception.
    SysExceptDispatchException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_IEC_TASK_CONFIG_ERROR, SYSEXCEPT_KIND_RUNTIME,
                               SYSCPU_CONTEXT{});
    return;
  }
  IecCallSlots(task, p->iFirstSlot, p->iLastSlot, true);
}

void __sys__register__slot__pou(sys__register__slot__pou_struct* p) {
  if (p == nullptr) return;
  IEC_TASK* task = TaskByFields(p->szTask, p->szApplication);
  if (task == nullptr) {
    p->Result = ERR_FAILED;
    return;
  }
  // Only code of the task's application is called in its cycle.
  if (!IecInCode(task->pApp, reinterpret_cast<const void*>(p->pfPou))) {
    p->Result = ERR_PARAMETER;
    return;
  }
  // The 1 marks IEC code, which makes IecCallSlots use the guarded call.
  p->Result = IecTaskRegisterSlotPou(task, p->iSlot, reinterpret_cast<RTS_VOID_FCTPTR>(p->pfPou), 1);
}

void __sys__unregister__slot__pou(sys__unregister__slot__pou_struct* p) {
  if (p == nullptr) return;
  IEC_TASK* task = TaskByFields(p->szTask, p->szApplication);
  // The address is only compared with the stored entries and not called, so it needs no check
  // against the code areas. An unknown task gives ERR_PARAMETER here, but ERR_FAILED at
  // registration.
  p->Result = task == nullptr ? ERR_PARAMETER
                              : IecTaskUnregisterSlotPou(task, p->iSlot, reinterpret_cast<RTS_VOID_FCTPTR>(p->pfPou));
}

}  // extern "C"
