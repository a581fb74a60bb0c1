// Operating-system part of SysEvent: a static table of SYSEVENT_MAX_EVENTS
// slots. Each slot is a binary flag under the slot's lock, so setting the event
// is one flag change (racing setters cannot count it twice). Waiters sleep on
// the slot's wake-up word, which every set and delete changes, with deadlines
// on the kernel's monotonic clock, so setting the real-time clock never moves a
// time-out. The table lock guards names and reference counts.
#include <string.h>

#include <atomic>
#include <new>

#include "CMUtils.h"
#include "INTEGRITY.h"
#include "SysEvent.h"
#include "SysMem.h"
#include "SysSem.h"
#include "SysSemInline.h"

namespace {

constexpr char kComponentName[] = "SysEvent";

enum class SlotState { kFree, kInUse, kDeleting };

struct Slot {
  SYSSEM_LOCK lock;                  // guards signalled and waiters, and every state change
  std::atomic<uint32_t> wakeups{0};  // changed on every set and delete
  std::atomic<SlotState> state{SlotState::kFree};
  bool signalled = false;
  RTS_UI32 waiters = 0;
  char* name = nullptr;   // table lock
  RTS_UI32 refCount = 0;  // table lock
};

struct Table {
  SYSSEM_LOCK lock;
  Slot slots[SYSEVENT_MAX_EVENTS];
};

// Never destroyed: tasks may still use events while the process ends. It is
// built in static storage, so that reaching it never allocates (and cannot
// fail for want of memory).
Table& TheTable() {
  alignas(Table) static unsigned char storage[sizeof(Table)];
  static Table* table = new (storage) Table();
  return *table;
}

// Slot of a handle 1..SYSEVENT_MAX_EVENTS, or null.
Slot* SlotOf(RTS_HANDLE hEvent) {
  RTS_UINTPTR value = reinterpret_cast<RTS_UINTPTR>(hEvent);
  if (value < 1 || value > SYSEVENT_MAX_EVENTS) return nullptr;
  return TheTable().slots + (value - 1);
}

RTS_HANDLE HandleOf(size_t index) { return reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(index + 1)); }

bool SameNameIgnoringCase(const char* a, const char* b) {
  auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
  for (; *a && *b; ++a, ++b) {
    if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b))) return false;
  }
  return *a == *b;
}

const uint32_t* WordOf(const std::atomic<uint32_t>& word) { return reinterpret_cast<const uint32_t*>(&word); }

// Changes the wake-up word and wakes count of the slot's waiters.
void Wake(Slot* slot, uint32_t count) {
  slot->wakeups.fetch_add(1, std::memory_order_release);
  WakeWord(WordOf(slot->wakeups), count);
}

Time DeadlineAfter(RTS_UI32 ulTimeoutMs) {
  Time now{}, deadline{};
  GetClockTime(MonotonicClock(), &now);
  const Time timeout = MillisecondsAsTime(ulTimeoutMs);
  AddTime(&deadline, &now, &timeout);
  return deadline;
}

// Waits, with the slot's lock held on entry and on return, until the event is
// set or deleted (Success), the deadline passes (TimedOut) or the kernel
// fails.
Error WaitLocked(Slot* slot, const Time* deadline) {
  Error error = Success;
  while (error == Success && slot->state == SlotState::kInUse && !slot->signalled) {
    const uint32_t seen = slot->wakeups.load(std::memory_order_acquire);
    SysSemLeaveInline(&slot->lock);
    error = WaitForWord(WordOf(slot->wakeups), seen, deadline);
    SysSemEnterInline(&slot->lock);
  }
  return error;
}

}  // namespace

extern "C" {

RTS_HANDLE SysEventCreate(const char* pszName, RTS_RESULT* pResult) {
  CMUtlSetResult(pResult, ERR_FAILED);
  Table& table = TheTable();
  SysSemScope tableLock(&table.lock);
  bool named = pszName && *pszName;
  if (named) {
    for (size_t i = 0; i < SYSEVENT_MAX_EVENTS; ++i) {
      Slot& slot = table.slots[i];
      if (slot.state == SlotState::kInUse && slot.name && SameNameIgnoringCase(slot.name, pszName)) {
        slot.refCount++;
        CMUtlSetResult(pResult, ERR_OK);
        return HandleOf(i);
      }
    }
  }
  for (size_t i = 0; i < SYSEVENT_MAX_EVENTS; ++i) {
    Slot& slot = table.slots[i];
    {
      SysSemScope slotLock(&slot.lock);
      if (slot.state != SlotState::kFree) continue;
      slot.signalled = false;
      slot.state = SlotState::kInUse;
    }
    slot.name = nullptr;
    if (named) {
      size_t length = strlen(pszName) + 1;
      // Without the copy the event stays usable, only unnamed.
      slot.name = static_cast<char*>(SysMemAllocData(kComponentName, static_cast<RTS_UI32>(length), nullptr));
      if (slot.name) memcpy(slot.name, pszName, length);
    }
    slot.refCount = 1;
    CMUtlSetResult(pResult, ERR_OK);
    return HandleOf(i);
  }
  return RTS_INVALID_HANDLE;
}

RTS_RESULT SysEventDelete(RTS_HANDLE hEvent) {
  Slot* slot = SlotOf(hEvent);
  if (!slot) return ERR_PARAMETER;
  Table& table = TheTable();
  SysSemScope tableLock(&table.lock);
  if (slot->state != SlotState::kInUse) return ERR_PARAMETER;
  if (slot->refCount > 1) {
    slot->refCount--;
    return ERR_OK;
  }
  if (slot->name) SysMemFreeData(kComponentName, slot->name);
  slot->name = nullptr;
  slot->refCount = 0;
  SysSemScope slotLock(&slot->lock);
  slot->signalled = false;
  if (slot->waiters > 0) {
    // The last waiter to leave frees the slot.
    slot->state = SlotState::kDeleting;
    Wake(slot, UINT32_MAX);
  } else {
    slot->state = SlotState::kFree;
  }
  return ERR_OK;
}

RTS_RESULT SysEventSet(RTS_HANDLE hEvent) {
  Slot* slot = SlotOf(hEvent);
  if (!slot) return ERR_PARAMETER;
  SysSemScope slotLock(&slot->lock);
  if (slot->state != SlotState::kInUse) return ERR_PARAMETER;
  if (!slot->signalled) {
    slot->signalled = true;
    Wake(slot, 1);
  }
  return ERR_OK;
}

RTS_RESULT SysEventWait(RTS_HANDLE hEvent, RTS_UI32 ulTimeoutMs) {
  Slot* slot = SlotOf(hEvent);
  if (!slot) return ERR_PARAMETER;
  SysSemScope slotLock(&slot->lock);
  if (slot->state != SlotState::kInUse) return ERR_FAILED;
  if (!slot->signalled && ulTimeoutMs != 0) {
    const bool limited = ulTimeoutMs != SYSEVENT_WAIT_INFINITE;
    const Time deadline = limited ? DeadlineAfter(ulTimeoutMs) : Time{};
    slot->waiters++;
    const Error error = WaitLocked(slot, limited ? &deadline : nullptr);
    slot->waiters--;
    if (slot->state != SlotState::kInUse) {
      if (slot->waiters == 0) slot->state = SlotState::kFree;
      return ERR_FAILED;
    }
    if (!slot->signalled && error != TimedOut) return ERR_FAILED;
  }
  if (!slot->signalled) return ERR_TIMEOUT;
  slot->signalled = false;
  return ERR_OK;
}

}  // extern "C"
