// Operating-system part of SysSem: each semaphore is the recursive lock of
// SysSemInline.h, allocated from the run-time library's heap (not charged
// to any component, so the heap tracker never reports these objects). The
// uncontended enter and leave are the inline paths of that header; nested
// enters, waiting and waking are here.
#include <stdint.h>
#include <stdlib.h>

#include <new>

#include "CMUtils.h"
#include "INTEGRITY.h"
#include "SysSem.h"
#include "SysSemInline.h"

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the kernel waits on the lock word itself");
const uint32_t* WordOf(const std::atomic<uint32_t>& state) { return reinterpret_cast<const uint32_t*>(&state); }

// Enters again when the caller owns the lock.
bool EnterNested(SYSSEM_LOCK* lock, const void* self, RTS_RESULT* pResult) {
  if (lock->owner.load(std::memory_order_relaxed) != self) return false;
  *pResult = lock->depth == UINT32_MAX ? ERR_FAILED : ERR_OK;
  if (*pResult == ERR_OK) lock->depth++;
  return true;
}

void TakeOwnership(SYSSEM_LOCK* lock, const void* self) {
  lock->owner.store(self, std::memory_order_relaxed);
  lock->depth = 1;
}

}  // namespace

extern "C" {

RTS_HANDLE SysSemCreate(RTS_RESULT* pResult) {
  void* memory = malloc(sizeof(SYSSEM_LOCK));
  if (!memory) {
    CMUtlSetResult(pResult, ERR_NO_MEMORY);
    return RTS_INVALID_HANDLE;
  }
  CMUtlSetResult(pResult, ERR_OK);
  return new (memory) SYSSEM_LOCK();
}

RTS_RESULT SysSemDelete(RTS_HANDLE hSem) {
  SYSSEM_LOCK* lock = SysSemLockOf(hSem);
  if (!lock) return ERR_PARAMETER;
  // Refused while held: the object must stay allocated for its holder.
  if (lock->state.load(std::memory_order_acquire) != SYSSEM_FREE) return ERR_FAILED;
  lock->~SYSSEM_LOCK();
  free(lock);
  return ERR_OK;
}

RTS_RESULT SysSemTry(RTS_HANDLE hSem) {
  SYSSEM_LOCK* lock = SysSemLockOf(hSem);
  if (!lock) return ERR_PARAMETER;
  const void* self = SysSemSelf();
  uint32_t expected = SYSSEM_FREE;
  if (lock->state.compare_exchange_strong(expected, SYSSEM_HELD, std::memory_order_acquire)) {
    TakeOwnership(lock, self);
    return ERR_OK;
  }
  RTS_RESULT result;
  return EnterNested(lock, self, &result) ? result : ERR_FAILED;
}

RTS_RESULT SysSemEnter(RTS_HANDLE hSem) { return SysSemEnterInline(hSem); }

RTS_RESULT SysSemLeave(RTS_HANDLE hSem) { return SysSemLeaveInline(hSem); }

RTS_RESULT SysSemEnterNestedOrWait(SYSSEM_LOCK* pLock, const void* pSelf) {
  RTS_RESULT result;
  if (EnterNested(pLock, pSelf, &result)) return result;
  // Contended: mark the lock so that its leave wakes a waiter, and sleep
  // until it is free. A task woken here takes the lock marked contended, as
  // others may still wait.
  while (pLock->state.exchange(SYSSEM_CONTENDED, std::memory_order_acquire) != SYSSEM_FREE) {
    WaitForWord(WordOf(pLock->state), SYSSEM_CONTENDED, nullptr);
  }
  TakeOwnership(pLock, pSelf);
  return ERR_OK;
}

void SysSemWakeWaiter(SYSSEM_LOCK* pLock) { WakeWord(WordOf(pLock->state), 1); }

RTS_RESULT SysSemWaitWord(const RTS_UI32* pulWord, RTS_UI32 ulValue) {
  if (pulWord == nullptr) return ERR_PARAMETER;
  WaitForWord(pulWord, ulValue, nullptr);
  return ERR_OK;
}

RTS_RESULT SysSemWakeWord(const RTS_UI32* pulWord, RTS_UI32 ulWaiters) {
  if (pulWord == nullptr) return ERR_PARAMETER;
  WakeWord(pulWord, ulWaiters);
  return ERR_OK;
}

}  // extern "C"
