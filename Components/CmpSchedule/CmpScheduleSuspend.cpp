// Suspension of IEC tasks, external events, the waits of IEC libraries and
// the scheduler's exports for IEC code.
#include <string.h>

#include <atomic>

#include "CMUtils.h"
#include "CmpApp.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpScheduleInternal.h"
#include "SysEvent.h"
#include "SysMem.h"
#include "SysSem.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

// The longest name of an external event.
constexpr size_t kMaxEventName = 255;
// How far after a return address into IEC code its safe point may lie.
constexpr RTS_UI32 kSafePointSearchBytes = 200;
// Longer timeouts given to SchedWaitForTaskStop are cut to this value, so its caller is held up
// for about 10 ms at most, in steps of about 1 ms.
constexpr RTS_UI64 kWaitForStopCapUs = 10000;
constexpr RTS_UI32 kWaitForStopStepMs = 1;
constexpr RTS_UI32 kSupportedFeatures = 0x7u;

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// Tells whether the calling OS task is the one behind the record. When the current task cannot be
// determined the answer is false, so the caller is then treated as a foreign task.
bool IsCaller(const SCHED_TASK* pRecord) {
  RTS_HANDLE current = RTS_INVALID_HANDLE;
  return SysTaskGetCurrent(&current) == ERR_OK && current == SchedOSTaskOf(pRecord);
}

// ---- External events -----------------------------------------------------------------

// One external event: its own copy of the name (the caller's text lives in
// IEC memory, which the application's exit frees) and the task it wakes.
struct ExternalEvent {
  char* pszName;
  // Not owned, and null while no task waits for the event. SchedUnbindExternalEvent has to clear
  // it before the record goes away, because posting follows this pointer.
  SCHED_TASK* pBound;
  ExternalEvent* pNext;
};

// A singly linked list with the newest entry at its head. The lock guards the links as well as
// each entry's pBound.
struct ExternalEvents {
  RTS_HANDLE hLock = RTS_INVALID_HANDLE;
  ExternalEvent* pHead = nullptr;
};
ExternalEvents s_ext;

// An event's handle is the address of its entry. It is only compared with the entries in the list
// and never followed, so a handle that is not listed gives null. The caller holds the lock.
ExternalEvent* FindEntry(RTS_HANDLE hEvent) {
  for (ExternalEvent* e = s_ext.pHead; e != nullptr; e = e->pNext)
    if (e == hEvent) return e;
  return nullptr;
}

// The event name of an external-event task, when it lies in the
// application's memory.
const char* EventNameOf(const SCHED_TASK* pRecord) {
  const IEC_TASK* task = pRecord->pTask;
  const IEC_TASK_DESC* desc = task->pTaskDesc;
  if (desc->iKind != IEC_TASK_KIND_EXTERNAL_EVENT || desc->pszExternalEvent == nullptr) return nullptr;
  if (AppCheckAreaAddress(task->pApp, desc->pszExternalEvent, 1) != ERR_OK) return nullptr;
  return desc->pszExternalEvent;
}

// The first valid external-event task of the name, in list order. Under the
// lock.
SCHED_TASK* FirstTaskOf(const char* pszName) {
  SchedWalk walk;
  for (SchedNode* n = SchedFirst(); n != nullptr; n = SchedNext(n)) {
    const char* name = EventNameOf(&n->record);
    // A record without an OS task is passed over, since it has nothing that could be woken.
    if (name != nullptr && IsHandle(SchedOSTaskOf(&n->record)) && strcmp(name, pszName) == 0) return &n->record;
  }
  return nullptr;
}

}  // namespace

// Has to run before events are registered. If the semaphore cannot be created the handle stays
// invalid, and the other functions then refuse or do nothing instead of touching the list
// unguarded.
RTS_RESULT SchedExternalEventsInit(void) {
  s_ext.pHead = nullptr;
  RTS_RESULT result = ERR_OK;
  s_ext.hLock = SysSemCreate(&result);
  if (result != ERR_OK) s_ext.hLock = RTS_INVALID_HANDLE;
  return result;
}

// Frees the entries without taking the lock, so no other task may still be using events at this
// point. Afterwards the invalid lock handle turns later calls away, and a second call finds
// nothing to free.
void SchedExternalEventsExit(void) {
  while (s_ext.pHead != nullptr) {
    ExternalEvent* e = s_ext.pHead;
    s_ext.pHead = e->pNext;
    SysMemFreeData(SCHEDULE_COMPONENT_NAME, e->pszName);
    SysMemFreeData(SCHEDULE_COMPONENT_NAME, e);
  }
  if (IsHandle(s_ext.hLock)) SysSemDelete(s_ext.hLock);
  s_ext.hLock = RTS_INVALID_HANDLE;
}

// Covers the case that the event was registered before its task existed: the entry then has no
// task and gets this one. An entry that already has a task keeps it, so a second task with the
// same event name stays unbound.
void SchedBindExternalEvent(SCHED_TASK* pRecord) {
  const char* name = EventNameOf(pRecord);
  if (name == nullptr || !IsHandle(s_ext.hLock)) return;
  SysSemScope lock(s_ext.hLock);
  for (ExternalEvent* e = s_ext.pHead; e != nullptr; e = e->pNext) {
    if (e->pBound == nullptr && strcmp(e->pszName, name) == 0) {
      e->pBound = pRecord;
      return;
    }
  }
}

// The event itself stays registered. It wakes nobody until a new task is bound or the name is
// registered again.
void SchedUnbindExternalEvent(SCHED_TASK* pRecord) {
  if (!IsHandle(s_ext.hLock)) return;
  SysSemScope lock(s_ext.hLock);
  for (ExternalEvent* e = s_ext.pHead; e != nullptr; e = e->pNext)
    if (e->pBound == pRecord) e->pBound = nullptr;
}

extern "C" {

// A name has at most one entry: registering it again returns the same handle. No count of
// registrations is kept, so a single SchedUnregisterExternalEvent ends the event for everyone who
// holds that handle.
RTS_HANDLE SchedRegisterExternalEvent(const char* pszName, RTS_RESULT* pResult) {
  if (pszName == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  // Looks at no more than 256 characters. A name of 255 gives 255 and is accepted; one of 256 or
  // more gives 256 and is refused, however long it is.
  const size_t length = strnlen(pszName, kMaxEventName + 1);
  if (length == 0 || length > kMaxEventName) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  if (!IsHandle(s_ext.hLock)) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  SysSemScope lock(s_ext.hLock);
  ExternalEvent* entry = nullptr;
  for (ExternalEvent* e = s_ext.pHead; e != nullptr && entry == nullptr; e = e->pNext)
    if (strcmp(e->pszName, pszName) == 0) entry = e;
  if (entry == nullptr) {
    entry = static_cast<ExternalEvent*>(SysMemAllocData(SCHEDULE_COMPONENT_NAME, sizeof(ExternalEvent), nullptr));
    char* name = static_cast<char*>(SysMemAllocData(SCHEDULE_COMPONENT_NAME, length + 1, nullptr));
    // Both allocations are checked before anything is linked, so a failure leaves the list as it
    // was.
    if (entry == nullptr || name == nullptr) {
      SysMemFreeData(SCHEDULE_COMPONENT_NAME, entry);
      SysMemFreeData(SCHEDULE_COMPONENT_NAME, name);
      return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
    }
    memcpy(name, pszName, length);
    name[length] = '\0';
    *entry = ExternalEvent{name, nullptr, s_ext.pHead};
    s_ext.pHead = entry;
  }
  // Done for an existing entry too: the first matching task in list order replaces the earlier
  // binding, or null does when there is none.
  entry->pBound = FirstTaskOf(entry->pszName);
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, entry);
}

RTS_RESULT SchedUnregisterExternalEvent(RTS_HANDLE hEvent) {
  if (!IsHandle(hEvent) || !IsHandle(s_ext.hLock)) return ERR_PARAMETER;
  ExternalEvent* found = nullptr;
  {
    SysSemScope lock(s_ext.hLock);
    // The walk keeps the address of the pointer that leads to the entry, so the head and an entry
    // further down are unlinked in the same way.
    for (ExternalEvent** link = &s_ext.pHead; *link != nullptr; link = &(*link)->pNext) {
      if (*link != hEvent) continue;
      found = *link;
      *link = found->pNext;
      break;
    }
  }
  // The entry is out of the list by now and can no longer be found by others, so it can be freed
  // without the lock.
  if (found == nullptr) return ERR_PARAMETER;
  SysMemFreeData(SCHEDULE_COMPONENT_NAME, found->pszName);
  SysMemFreeData(SCHEDULE_COMPONENT_NAME, found);
  return ERR_OK;
}

RTS_RESULT SchedPostExternalEvent(RTS_HANDLE hEvent) {
  if (!IsHandle(hEvent) || !IsHandle(s_ext.hLock)) return ERR_PARAMETER;
  // The lock is kept until the event is set, so the entry cannot be freed or unbound between the
  // lookup and the wake-up. Without a bound task the post still returns ERR_OK, but it is not
  // remembered for a task that is bound later.
  SysSemScope lock(s_ext.hLock);
  ExternalEvent* entry = FindEntry(hEvent);
  if (entry == nullptr) return ERR_PARAMETER;
  if (entry->pBound != nullptr && IsHandle(SchedWakeEventOf(entry->pBound)))
    SysEventSet(SchedWakeEventOf(entry->pBound));
  return ERR_OK;
}

// ---- Suspension ----------------------------------------------------------------------

RTS_RESULT SchedTaskSuspend(RTS_HANDLE hSchedTask, RTS_UI32 bCheck, RTS_UI32 bPending) {
  SchedNode* node = SchedListed(hSchedTask);
  if (node == nullptr || !IsHandle(SchedOSTaskOf(&node->record))) return ERR_PARAMETER;
  SCHED_TASK* record = &node->record;
  IEC_TASK* task = record->pTask;
  // Suspensions do not nest: a repeated call changes nothing, and one SchedTaskResume lets the
  // task go however often it was suspended.
  if (HasFlag(task, IECTASK_FLAG_OS_TASK_SUSPENDED)) return ERR_OK;
  const bool self = IsCaller(record);
  // Set before the task stops, because a task that suspends itself cannot set it afterwards, and
  // SchedTaskResume does nothing for a task without this flag.
  SetFlag(task, IECTASK_FLAG_OS_TASK_SUSPENDED, true);
  if (self) {
    // The task holds itself until it is resumed.
    SysTaskSuspend(SchedOSTaskOf(record));
    return ERR_OK;
  }
  SysTaskSuspend(SchedOSTaskOf(record));
  // Without the check the task stays stopped wherever it stands. With it, the position is read
  // only after the stop, since a running task could have moved on before the answer was used.
  if (!bCheck) return ERR_OK;
  SYSCPU_CONTEXT context{};
  SysTaskGetContext(SchedOSTaskOf(record), &context);
  // A task inside its I/O update or in the runtime's code may hold a lock
  // that others need: it is let go at once.
  if (HasFlag(task, IECTASK_FLAG_IN_IO_UPDATE) || !SchedInIecCode(task, context)) {
    // Cleared before the task runs again, so that it never runs on while marked as suspended.
    SetFlag(task, IECTASK_FLAG_OS_TASK_SUSPENDED, false);
    SysTaskResume(SchedOSTaskOf(record));
    if (!bPending) return ERR_FAILED;
    // Leaves the request with the task, to be carried out by SchedCheckToSuspend. ERR_CALL_AGAIN
    // tells the caller that the task is still running, whereas ERR_FAILED above means that nothing
    // is pending.
    SetFlag(task, IECTASK_FLAG_SUSPEND_AFTER_IO, true);
    return ERR_CALL_AGAIN;
  }
  return ERR_OK;
}

RTS_RESULT SchedTaskResume(RTS_HANDLE hSchedTask) {
  SchedNode* node = SchedListed(hSchedTask);
  if (node == nullptr || !IsHandle(SchedOSTaskOf(&node->record))) return ERR_PARAMETER;
  IEC_TASK* task = node->record.pTask;
  if (!HasFlag(task, IECTASK_FLAG_OS_TASK_SUSPENDED)) return ERR_OK;
  // Both marks are cleared before the OS task is resumed; otherwise it could run and still find
  // itself marked as held. A pending IECTASK_FLAG_SUSPEND_AFTER_IO is not touched here.
  SetFlag(task, IECTASK_FLAG_OS_TASK_SUSPENDED, false);
  std::atomic_ref<RTS_UI32>(node->bHeldInCycle).store(0);
  SysTaskResume(SchedOSTaskOf(&node->record));
  return ERR_OK;
}

RTS_RESULT SchedCheckToSuspend(RTS_HANDLE hSchedTask, RTS_UI32 bForce) {
  SchedNode* node = SchedListed(hSchedTask);
  if (node == nullptr) return ERR_PARAMETER;
  IEC_TASK* task = node->record.pTask;
  // Normally the task itself asks, at a place where it can be held. Another task gets through only
  // with bForce, and then the position of the held task is not checked.
  if (!HasFlag(task, IECTASK_FLAG_SUSPEND_AFTER_IO) || (!bForce && !IsCaller(&node->record))) return ERR_NOTHING_TO_DO;
  // Cleared first, because a task that suspends itself returns from the next call only once it is
  // resumed. With the request still set it would be held again at its next check.
  SetFlag(task, IECTASK_FLAG_SUSPEND_AFTER_IO, false);
  return SchedTaskSuspend(hSchedTask, 0, 0);
}

}  // extern "C"

namespace {

// The safe point after a call of IEC code into the runtime: the
// instruction IEC_SAFE_POINT (iec_app.h) that follows every call.
bool FindSafePoint(APPLICATION* pApp, RTS_UINTPTR returnAddress, RTS_UINTPTR* pAt) {
  static constexpr RTS_UI8 kSafePoint[] = {IEC_SAFE_POINT_BYTES};
  // Goes byte by byte, and the whole pattern has to fit into the 200 bytes: with a pattern of n
  // bytes the last start tried is returnAddress + 200 - n.
  for (RTS_UINTPTR at = returnAddress; at + sizeof kSafePoint <= returnAddress + kSafePointSearchBytes; ++at) {
    // Checked before the comparison reads the bytes, so the search ends at the border of the
    // application's memory.
    if (AppCheckAreaAddress(pApp, reinterpret_cast<const void*>(at), sizeof kSafePoint) != ERR_OK) return false;
    if (memcmp(reinterpret_cast<const void*>(at), kSafePoint, sizeof kSafePoint) == 0) {
      *pAt = at;
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" {

// Finds out whether the task can be suspended where it stands, and asks for a later suspension if
// not. It never leaves the task stopped. ERR_NOTHING_TO_DO means already suspended, or another
// task standing in its application's code; ERR_OK is the same position for the caller itself;
// ERR_CALL_AGAIN means the request is now pending.
RTS_RESULT SchedPrepareSuspend(RTS_HANDLE hSchedTask) {
  SchedNode* node = SchedListed(hSchedTask);
  if (node == nullptr || !IsHandle(SchedOSTaskOf(&node->record))) return ERR_PARAMETER;
  SCHED_TASK* record = &node->record;
  IEC_TASK* task = record->pTask;
  if (HasFlag(task, IECTASK_FLAG_OS_TASK_SUSPENDED)) return ERR_NOTHING_TO_DO;
  const bool self = IsCaller(record);
  SYSCPU_CONTEXT context{};
  if (self) {
    // The caller reads its own registers directly, since suspending itself would stop it right
    // here.
    SysCpuGetContext(&context);
  } else {
    SysTaskSuspend(SchedOSTaskOf(record));
    SysTaskGetContext(SchedOSTaskOf(record), &context);
  }
  auto letGo = [&] {
    if (!self) SysTaskResume(SchedOSTaskOf(record));
  };
  const bool inIoUpdate = HasFlag(task, IECTASK_FLAG_IN_IO_UPDATE);
  if (!inIoUpdate && SchedInIecCode(task, context)) {
    letGo();
    return self ? ERR_OK : ERR_NOTHING_TO_DO;
  }
  // Set while a foreign task is still stopped, so it cannot pass the next place where it would be
  // held before the request is visible.
  SetFlag(task, IECTASK_FLAG_SUSPEND_AFTER_IO, true);
  if (inIoUpdate) {
    // The I/O update's slots hold the task as it leaves it.
    letGo();
    return ERR_CALL_AGAIN;
  }
  // In the runtime's code: the safe point after the call it came from.
  // Breakpoints cannot be activated, so the task is held where it next
  // leaves the runtime (its I/O update or the end of its cycle) or, when it
  // never does, by the tick.
  RTS_UINTPTR bp = context.Bp;
  RTS_UINTPTR returnAddress = 0;
  RTS_UINTPTR safePoint = 0;
  if (bp != 0 && SysCpuGetCallstackEntry(&bp, &returnAddress) == ERR_OK && returnAddress != 0)
    FindSafePoint(task->pApp, returnAddress, &safePoint);
  letGo();
  return ERR_CALL_AGAIN;
}

RTS_RESULT SchedWaitSleep(RTS_UI64* pullMicroseconds) {
  if (pullMicroseconds == nullptr || *pullMicroseconds == 0) return ERR_PARAMETER;
  RTS_UI64 us = *pullMicroseconds;
  if (SysTaskWaitSleepUs(nullptr, &us) == ERR_OK) return ERR_OK;
  // Fallback when the sleep in microseconds fails, for whole milliseconds only: 2000 becomes a
  // sleep of 2 ms, while 1500 ends in ERR_FAILED rather than being rounded.
  if (us >= 1000 && us % 1000 == 0) return SysTaskWaitSleep(nullptr, static_cast<RTS_UI32>(us / 1000));
  return ERR_FAILED;
}

// Keeps the processor for the whole time by reading the clock in a loop. The elapsed time is an
// unsigned difference, and a clock that fails ends the wait with ERR_UNAVAILABLE.
RTS_RESULT SchedWaitBusy(RTS_UI64* pullMicroseconds) {
  if (pullMicroseconds == nullptr || *pullMicroseconds == 0) return ERR_PARAMETER;
  RTS_UI64 start = 0;
  if (SysTimeGetUs(&start) != ERR_OK) return ERR_UNAVAILABLE;
  for (RTS_UI64 now = start; now - start < *pullMicroseconds;)
    if (SysTimeGetUs(&now) != ERR_OK) return ERR_UNAVAILABLE;
  return ERR_OK;
}

RTS_RESULT SchedIsFeatureSupported(RTS_UI32 ulFeatures) {
  // One common bit is enough: 0x1 and 0x9 both give ERR_OK, while 0x8 and 0 give ERR_UNAVAILABLE.
  return (ulFeatures & kSupportedFeatures) != 0 ? ERR_OK : ERR_UNAVAILABLE;
}

RTS_RESULT SchedWaitForTaskStop(RTS_HANDLE hSchedTask, RTS_UI32, RTS_UI64 ullTimeoutUs) {
  SchedNode* node = SchedListed(hSchedTask);
  if (node == nullptr) return ERR_PARAMETER;
  if (ullTimeoutUs > kWaitForStopCapUs) ullTimeoutUs = kWaitForStopCapUs;
  // Read again on each pass of the loop, so the task's description has to stay in place for as
  // long as the wait lasts.
  const IEC_TASK_DESC* desc = node->record.pTask->pTaskDesc;
  RTS_UI64 start = 0;
  SysTimeGetUs(&start);
  for (;;) {
    // The status is looked at before the time, so a timeout of 0 still gives one look and returns
    // ERR_OK if the task is already stopping.
    if (IecTaskGetStatus(desc) & (IEC_TASK_STATUS_END_REQUESTED | IEC_TASK_STATUS_OUTPUTS_ONLY)) return ERR_OK;
    RTS_UI64 now = 0;
    SysTimeGetUs(&now);
    if (now - start >= ullTimeoutUs) return ERR_TIMEOUT;
    SysTaskWaitSleep(nullptr, kWaitForStopStepMs);
  }
}

RTS_RESULT SchedSetIntervalOfOSTask(RTS_HANDLE hOSTask, RTS_UI32 ulIntervalUs) {
  SchedNode* found = nullptr;
  {
    SchedWalk walk;
    // An invalid handle must match nothing: a record without an OS task could carry the same value
    // and be taken for the one sought.
    for (SchedNode* n = SchedFirst(); n != nullptr && found == nullptr; n = SchedNext(n))
      if (IsHandle(hOSTask) && SchedOSTaskOf(&n->record) == hOSTask) found = n;
  }
  if (found == nullptr) return ERR_FAILED;
  // The OS task comes first, and the description is changed only when it has accepted the
  // interval, so a refusal leaves the old value standing.
  if (SysTaskSetInterval(hOSTask, ulIntervalUs) != ERR_OK) return ERR_FAILED;
  std::atomic_ref<RTS_UI32>(found->record.pTask->pTaskDesc->ulInterval).store(ulIntervalUs);
  return ERR_OK;
}

// ---- Exports -------------------------------------------------------------------------

void schedgetcurrenttask(schedgetcurrenttask_struct* p) {
  // Like the other exports, this one takes its arguments and leaves its result in one structure,
  // and does nothing when that structure is null.
  if (p != nullptr) p->Result = SchedGetCurrentTask(p->pResult);
}

void schedgettaskinterval(schedgettaskinterval_struct* p) {
  if (p == nullptr) return;
  SchedNode* node = SchedListed(p->hSchedTask);
  if (node == nullptr || p->pulInterval == nullptr) {
    p->Result = ERR_PARAMETER;
    return;
  }
  // The interval of the OS task counts. Where there is none, or it cannot be read, the
  // description's value is given instead, and the result is ERR_OK in both cases.
  if (!IsHandle(SchedOSTaskOf(&node->record)) ||
      SysTaskGetInterval(SchedOSTaskOf(&node->record), p->pulInterval) != ERR_OK)
    *p->pulInterval = node->record.pTask->pTaskDesc->ulInterval;
  p->Result = ERR_OK;
}

void schedsettaskinterval(schedsettaskinterval_struct* p) {
  if (p == nullptr) return;
  SchedNode* node = SchedListed(p->hSchedTask);
  // A listed record without an OS task ends in ERR_FAILED, because SchedSetIntervalOfOSTask turns
  // its handle away.
  p->Result = node == nullptr ? ERR_PARAMETER : SchedSetIntervalOfOSTask(SchedOSTaskOf(&node->record), p->ulInterval);
}

void schedgettaskeventbyhandle(schedgettaskeventbyhandle_struct* p) {
  if (p == nullptr) return;
  SchedNode* node = SchedListed(p->hSchedTask);
  p->Result = node == nullptr ? CMUtlAnswer(p->pResult, ERR_FAILED, RTS_INVALID_HANDLE)
                              : CMUtlAnswer(p->pResult, ERR_OK, SchedWakeEventOf(&node->record));
}

void schedgettaskhandlebyname(schedgettaskhandlebyname_struct* p) {
  if (p == nullptr) return;
  // Stays invalid for a null name or one that no valid task has, which gives ERR_FAILED below. Of
  // several tasks with the same name the first in list order is returned.
  RTS_HANDLE found = RTS_INVALID_HANDLE;
  if (p->pszTaskName != nullptr) {
    SchedWalk walk;
    for (SchedNode* n = SchedFirst(); n != nullptr && !IsHandle(found); n = SchedNext(n)) {
      const IEC_TASK* task = n->record.pTask;
      if ((IecTaskGetStatus(task->pTaskDesc) & IEC_TASK_STATUS_VALID) && task->pTaskDesc->pszName != nullptr &&
          strcmp(task->pTaskDesc->pszName, p->pszTaskName) == 0)
        found = &n->record;
    }
  }
  p->Result = CMUtlAnswer(p->pResult, IsHandle(found) ? ERR_OK : ERR_FAILED, found);
}

}  // extern "C"

namespace {

// The n-th valid record of the application (null: of all), or the count.
SchedNode* NthValid(APPLICATION* pApp, RTS_I32 iIndex, RTS_I32* pCount) {
  RTS_I32 count = 0;
  SchedWalk walk;
  for (SchedNode* n = SchedFirst(); n != nullptr; n = SchedNext(n)) {
    const IEC_TASK* task = n->record.pTask;
    if (!(IecTaskGetStatus(task->pTaskDesc) & IEC_TASK_STATUS_VALID) || (pApp != nullptr && task->pApp != pApp))
      continue;
    // Compared before counting, so index 0 is the first match. With three valid tasks, 1 returns
    // the second, 3 returns null, and -1 matches none and therefore counts all three.
    if (count == iIndex) return n;
    ++count;
  }
  // Reached only when no record was returned, so pCount is not written on a hit.
  if (pCount != nullptr) *pCount = count;
  return nullptr;
}

}  // namespace

extern "C" {

void schedgetnumoftasks(schedgetnumoftasks_struct* p) {
  if (p == nullptr) return;
  RTS_I32 count = 0;
  NthValid(p->pApp, -1, &count);
  p->Result = CMUtlAnswer(p->pResult, ERR_OK, count);
}

void schedgettaskhandlebyindex(schedgettaskhandlebyindex_struct* p) {
  if (p == nullptr) return;
  // The index is a position in the list at this moment and can mean another task once tasks are
  // added or removed.
  SchedNode* node = p->iIndex >= 0 ? NthValid(p->pApp, p->iIndex, nullptr) : nullptr;
  p->Result = node == nullptr ? CMUtlAnswer(p->pResult, ERR_FAILED, RTS_INVALID_HANDLE)
                              : CMUtlAnswer<RTS_HANDLE>(p->pResult, ERR_OK, &node->record);
}

void schedwaitsleep(schedwaitsleep_struct* p) {
  if (p != nullptr) p->Result = SchedWaitSleep(p->pullMicroseconds);
}

void schedwaitbusy(schedwaitbusy_struct* p) {
  if (p != nullptr) p->Result = SchedWaitBusy(p->pullMicroseconds);
}

void schedpostexternalevent(schedpostexternalevent_struct* p) {
  if (p != nullptr) p->Result = SchedPostExternalEvent(p->hEvent);
}

void schedregisterexternalevent(schedregisterexternalevent_struct* p) {
  if (p != nullptr) p->Result = SchedRegisterExternalEvent(p->pszName, p->pResult);
}

void schedunregisterexternalevent(schedunregisterexternalevent_struct* p) {
  if (p != nullptr) p->Result = SchedUnregisterExternalEvent(p->hEvent);
}

void schedtasksuspend(schedtasksuspend_struct* p) {
  // Checked and without a pending request: a task that stands in the runtime's code or its I/O
  // update runs on, and the caller gets ERR_FAILED and has to try again. A task that names itself
  // is held without the check.
  if (p != nullptr) p->Result = SchedTaskSuspend(p->hSchedTask, 1, 0);
}

void schedtaskresume(schedtaskresume_struct* p) {
  if (p != nullptr) p->Result = SchedTaskResume(p->hSchedTask);
}

}  // extern "C"
