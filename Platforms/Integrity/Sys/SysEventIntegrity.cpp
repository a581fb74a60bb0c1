// Operating-system part of SysEvent: a static table of 40 slots. Each slot is
// a binary flag with a mutex and a condition variable on CLOCK_MONOTONIC, so
// setting the event is one flag change under the slot's lock (racing setters
// cannot count it twice) and setting the real-time clock never moves a
// time-out. The table lock guards names and reference counts.
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "SysEvent.h"
#include "SysMem.h"

namespace {

constexpr char kComponentName[] = "SysEvent";

enum class SlotState { kFree, kInUse, kDeleting };

struct Slot {
  pthread_mutex_t lock;  // guards signalled and waiters, and every state change
  pthread_cond_t cond;
  std::atomic<SlotState> state{SlotState::kFree};
  bool signalled = false;
  RTS_UI32 waiters = 0;
  char* name = nullptr;  // table lock
  RTS_UI32 refCount = 0; // table lock
};

struct Table {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  Slot slots[SYSEVENT_MAX_EVENTS];

  Table() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    for (Slot& slot : slots) {
      pthread_mutex_init(&slot.lock, nullptr);
      pthread_cond_init(&slot.cond, &attr);
    }
    pthread_condattr_destroy(&attr);
  }
};

// Never destroyed: tasks may still use events while the process ends.
Table& TheTable() {
  static Table* table = new Table();
  return *table;
}

class Lock {
 public:
  explicit Lock(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~Lock() { pthread_mutex_unlock(&mutex_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

// Slot of a handle 1..40, or null.
Slot* SlotOf(RTS_HANDLE hEvent) {
  RTS_UINTPTR value = reinterpret_cast<RTS_UINTPTR>(hEvent);
  if (value < 1 || value > SYSEVENT_MAX_EVENTS) return nullptr;
  return &TheTable().slots[value - 1];
}

RTS_HANDLE HandleOf(size_t index) { return reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(index + 1)); }

bool SameNameIgnoringCase(const char* a, const char* b) {
  auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
  for (; *a && *b; ++a, ++b) {
    if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b))) return false;
  }
  return *a == *b;
}

timespec DeadlineAfter(RTS_UI32 ulTimeoutMs) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(ulTimeoutMs / 1000);
  deadline.tv_nsec += static_cast<long>(ulTimeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

}  // namespace

extern "C" {

RTS_HANDLE SysEventCreate(const char* pszName, RTS_RESULT* pResult) {
  if (pResult) *pResult = ERR_FAILED;
  Table& table = TheTable();
  Lock tableLock(table.lock);
  bool named = pszName && *pszName;
  if (named) {
    for (size_t i = 0; i < SYSEVENT_MAX_EVENTS; ++i) {
      Slot& slot = table.slots[i];
      if (slot.state == SlotState::kInUse && slot.name && SameNameIgnoringCase(slot.name, pszName)) {
        slot.refCount++;
        if (pResult) *pResult = ERR_OK;
        return HandleOf(i);
      }
    }
  }
  for (size_t i = 0; i < SYSEVENT_MAX_EVENTS; ++i) {
    Slot& slot = table.slots[i];
    {
      Lock slotLock(slot.lock);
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
    if (pResult) *pResult = ERR_OK;
    return HandleOf(i);
  }
  return RTS_INVALID_HANDLE;
}

RTS_RESULT SysEventDelete(RTS_HANDLE hEvent) {
  Slot* slot = SlotOf(hEvent);
  if (!slot) return ERR_PARAMETER;
  Table& table = TheTable();
  Lock tableLock(table.lock);
  if (slot->state != SlotState::kInUse) return ERR_PARAMETER;
  if (slot->refCount > 1) {
    slot->refCount--;
    return ERR_OK;
  }
  if (slot->name) SysMemFreeData(kComponentName, slot->name);
  slot->name = nullptr;
  slot->refCount = 0;
  Lock slotLock(slot->lock);
  slot->signalled = false;
  if (slot->waiters > 0) {
    // The last waiter to leave frees the slot.
    slot->state = SlotState::kDeleting;
    pthread_cond_broadcast(&slot->cond);
  } else {
    slot->state = SlotState::kFree;
  }
  return ERR_OK;
}

RTS_RESULT SysEventSet(RTS_HANDLE hEvent) {
  Slot* slot = SlotOf(hEvent);
  if (!slot) return ERR_PARAMETER;
  Lock slotLock(slot->lock);
  if (slot->state != SlotState::kInUse) return ERR_PARAMETER;
  if (!slot->signalled) {
    slot->signalled = true;
    pthread_cond_signal(&slot->cond);
  }
  return ERR_OK;
}

RTS_RESULT SysEventWait(RTS_HANDLE hEvent, RTS_UI32 ulTimeoutMs) {
  Slot* slot = SlotOf(hEvent);
  if (!slot) return ERR_PARAMETER;
  Lock slotLock(slot->lock);
  if (slot->state != SlotState::kInUse) return ERR_FAILED;
  if (!slot->signalled && ulTimeoutMs != 0) {
    bool limited = ulTimeoutMs != SYSEVENT_WAIT_INFINITE;
    timespec deadline = limited ? DeadlineAfter(ulTimeoutMs) : timespec{};
    int error = 0;
    slot->waiters++;
    while (slot->state == SlotState::kInUse && !slot->signalled && error == 0) {
      error = limited ? pthread_cond_timedwait(&slot->cond, &slot->lock, &deadline)
                      : pthread_cond_wait(&slot->cond, &slot->lock);
    }
    slot->waiters--;
    if (slot->state != SlotState::kInUse) {
      if (slot->waiters == 0) slot->state = SlotState::kFree;
      return ERR_FAILED;
    }
    if (!slot->signalled) return error == ETIMEDOUT ? ERR_TIMEOUT : ERR_FAILED;
  }
  if (!slot->signalled) return ERR_TIMEOUT;
  slot->signalled = false;
  return ERR_OK;
}

RTS_RESULT SysEventOSHookFunction(RTS_UI32 /*ulHook*/, RTS_UINTPTR /*ulParam1*/, RTS_UINTPTR /*ulParam2*/) {
  return ERR_OK;
}

}  // extern "C"
