// Operating-system part of SysSem: each semaphore is a recursive lock on a
// futex, allocated from the run-time library's heap (not charged to any
// component, so the heap tracker never reports these objects). The owner is
// recorded and its nested enters are counted; an uncontended enter and leave
// cost one atomic exchange each, as a plain mutex.
#include <linux/futex.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "SysSem.h"

namespace {

struct Semaphore {
  std::atomic<uint32_t> state{0};  // 0 free, 1 held, 2 held and a task may be waiting
  std::atomic<const void*> owner{nullptr};
  uint32_t depth = 0;  // nested enters, touched by the owner only
};

constexpr uint32_t kFree = 0, kHeld = 1, kContended = 2;

// Identifies the calling task: the address of a per-thread variable.
const void* Self() {
  static thread_local char self;
  return &self;
}

void FutexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWakeOne(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

Semaphore* AsSemaphore(RTS_HANDLE hSem) {
  if (hSem == RTS_INVALID_HANDLE || hSem == nullptr) return nullptr;
  return static_cast<Semaphore*>(hSem);
}

// Enters again when the caller owns the lock.
bool EnterNested(Semaphore* sem, const void* self, RTS_RESULT* pResult) {
  if (sem->owner.load(std::memory_order_relaxed) != self) return false;
  *pResult = sem->depth == UINT32_MAX ? ERR_FAILED : ERR_OK;
  if (*pResult == ERR_OK) sem->depth++;
  return true;
}

void TakeOwnership(Semaphore* sem, const void* self) {
  sem->owner.store(self, std::memory_order_relaxed);
  sem->depth = 1;
}

}  // namespace

extern "C" {

RTS_HANDLE SysSemCreate(RTS_RESULT* pResult) {
  void* memory = malloc(sizeof(Semaphore));
  if (!memory) {
    if (pResult) *pResult = ERR_NO_MEMORY;
    return RTS_INVALID_HANDLE;
  }
  if (pResult) *pResult = ERR_OK;
  return new (memory) Semaphore();
}

RTS_RESULT SysSemDelete(RTS_HANDLE hSem) {
  Semaphore* sem = AsSemaphore(hSem);
  if (!sem) return ERR_PARAMETER;
  // Refused while held: the object must stay allocated for its holder.
  if (sem->state.load(std::memory_order_acquire) != kFree) return ERR_FAILED;
  sem->~Semaphore();
  free(sem);
  return ERR_OK;
}

RTS_RESULT SysSemTry(RTS_HANDLE hSem) {
  Semaphore* sem = AsSemaphore(hSem);
  if (!sem) return ERR_PARAMETER;
  const void* self = Self();
  RTS_RESULT result;
  if (EnterNested(sem, self, &result)) return result;
  uint32_t expected = kFree;
  if (!sem->state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire)) return ERR_FAILED;
  TakeOwnership(sem, self);
  return ERR_OK;
}

RTS_RESULT SysSemEnter(RTS_HANDLE hSem) {
  Semaphore* sem = AsSemaphore(hSem);
  if (!sem) return ERR_PARAMETER;
  const void* self = Self();
  RTS_RESULT result;
  if (EnterNested(sem, self, &result)) return result;
  uint32_t state = kFree;
  if (!sem->state.compare_exchange_strong(state, kHeld, std::memory_order_acquire)) {
    // Contended: mark the lock so that its leave wakes a waiter, and sleep
    // until it is free.
    if (state != kContended) state = sem->state.exchange(kContended, std::memory_order_acquire);
    while (state != kFree) {
      FutexWait(sem->state, kContended);
      state = sem->state.exchange(kContended, std::memory_order_acquire);
    }
  }
  TakeOwnership(sem, self);
  return ERR_OK;
}

RTS_RESULT SysSemLeave(RTS_HANDLE hSem) {
  Semaphore* sem = AsSemaphore(hSem);
  if (!sem || sem->owner.load(std::memory_order_relaxed) != Self()) return ERR_FAILED;
  if (--sem->depth > 0) return ERR_OK;
  sem->owner.store(nullptr, std::memory_order_relaxed);
  if (sem->state.exchange(kFree, std::memory_order_release) == kContended) FutexWakeOne(sem->state);
  return ERR_OK;
}

RTS_RESULT SysSemOSHookFunction(RTS_UI32 /*ulHook*/, RTS_UINTPTR /*ulParam1*/, RTS_UINTPTR /*ulParam2*/) {
  return ERR_OK;
}

}  // extern "C"
