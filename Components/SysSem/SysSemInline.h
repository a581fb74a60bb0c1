// The semaphore record and the uncontended paths of SysSemEnter and
// SysSemLeave as inline functions, for callers that take a lock on a hot path
// (a memory pool takes its lock for every block it hands out and takes back).
// They act on the same record as SysSemEnter and SysSemLeave, which are built
// from them, so all forms may be mixed freely on one semaphore. Only a nested
// or contended enter and a leave that must wake a waiter leave the inline
// path.
#pragma once

#include <stdint.h>

#include <atomic>

#include "SysSem.h"

// States of SYSSEM_LOCK.state.
inline constexpr uint32_t SYSSEM_FREE = 0;
inline constexpr uint32_t SYSSEM_HELD = 1;
inline constexpr uint32_t SYSSEM_CONTENDED = 2;  // held, and a task may be waiting

// A semaphore handle points to this record: a recursive lock on a word that
// the kernel waits on (WaitForWord) when it is contended. The
// owner is recorded and its nested enters are counted, so an uncontended
// enter and leave cost one atomic instruction each, as a plain mutex.
struct SYSSEM_LOCK {
  std::atomic<uint32_t> state{SYSSEM_FREE};
  std::atomic<const void*> owner{nullptr};  // read by other tasks, written by the owner
  uint32_t depth = 0;                       // nested enters, touched by the owner only
};

extern "C" {
// Out-of-line parts, in the operating-system part: a nested enter or one
// that must wait, and waking one waiter after the lock was freed.
RTS_RESULT SysSemEnterNestedOrWait(SYSSEM_LOCK* pLock, const void* pSelf);
void SysSemWakeWaiter(SYSSEM_LOCK* pLock);
}

// Identifies the calling task: the address of a per-thread variable (one
// variable for the whole program, as the function is inline).
inline const void* SysSemSelf() {
  static thread_local char self;
  return &self;
}

inline SYSSEM_LOCK* SysSemLockOf(RTS_HANDLE hSem) {
  if (hSem == RTS_INVALID_HANDLE || hSem == nullptr) return nullptr;
  return static_cast<SYSSEM_LOCK*>(hSem);
}

// Takes the lock when it is free, without looking at the owner: an owner
// finds it held and enters again on the out-of-line path.
inline bool SysSemTakeFree(SYSSEM_LOCK* pLock, const void* pSelf) {
  uint32_t expected = SYSSEM_FREE;
  if (!__builtin_expect(pLock->state.compare_exchange_strong(expected, SYSSEM_HELD, std::memory_order_acquire), 1)) {
    return false;
  }
  pLock->owner.store(pSelf, std::memory_order_relaxed);
  pLock->depth = 1;
  return true;
}

// Frees the lock after the owner's last leave.
inline void SysSemFree(SYSSEM_LOCK* pLock) {
  pLock->owner.store(nullptr, std::memory_order_relaxed);
  if (__builtin_expect(pLock->state.exchange(SYSSEM_FREE, std::memory_order_release) == SYSSEM_CONTENDED, 0)) {
    SysSemWakeWaiter(pLock);
  }
}

// SysSemEnter: ERR_OK entered (nested for the owner), ERR_PARAMETER for an
// invalid handle.
inline RTS_RESULT SysSemEnterInline(RTS_HANDLE hSem) {
  SYSSEM_LOCK* lock = SysSemLockOf(hSem);
  if (!lock) return ERR_PARAMETER;
  const void* self = SysSemSelf();
  return SysSemTakeFree(lock, self) ? ERR_OK : SysSemEnterNestedOrWait(lock, self);
}

// SysSemLeave: ERR_OK left; ERR_FAILED when the caller does not hold the lock
// or the handle is invalid.
inline RTS_RESULT SysSemLeaveInline(RTS_HANDLE hSem) {
  SYSSEM_LOCK* lock = SysSemLockOf(hSem);
  if (!lock || lock->owner.load(std::memory_order_relaxed) != SysSemSelf()) return ERR_FAILED;
  if (--lock->depth == 0) SysSemFree(lock);
  return ERR_OK;
}

// Holds a semaphore for a scope that calls nothing which could enter or
// leave it (a few pointer changes). When the enter found the lock free, as it
// nearly always does, the owner check and the nesting count of the leave
// cannot fail and are skipped; a nested enter is left as usual.
class SysSemShortScope {
 public:
  explicit SysSemShortScope(RTS_HANDLE hSem) {
    SYSSEM_LOCK* lock = SysSemLockOf(hSem);
    if (!lock) return;
    const void* self = SysSemSelf();
    if (SysSemTakeFree(lock, self)) {
      lock_ = lock;
      tookFree_ = true;
    } else if (SysSemEnterNestedOrWait(lock, self) == ERR_OK) {
      lock_ = lock;
    }
  }
  ~SysSemShortScope() {
    if (tookFree_) SysSemFree(lock_);
    else if (lock_) SysSemLeaveInline(lock_);
  }
  SysSemShortScope(const SysSemShortScope&) = delete;
  SysSemShortScope& operator=(const SysSemShortScope&) = delete;

 private:
  SYSSEM_LOCK* lock_ = nullptr;
  bool tookFree_ = false;
};
