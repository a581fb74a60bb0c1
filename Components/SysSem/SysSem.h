// Semaphores: the runtime's lock for shared data. A semaphore is a
// mutual-exclusion lock that its owning task may enter again; every enter is
// matched by a leave.
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_SysSem 0x0000010F

#ifdef __cplusplus
extern "C" {
#endif

// A new lock; RTS_INVALID_HANDLE with ERR_NO_MEMORY when it cannot be
// allocated.
RTS_HANDLE SysSemCreate(RTS_RESULT* pResult);
// ERR_PARAMETER for RTS_INVALID_HANDLE; ERR_FAILED while the lock is held (it
// stays allocated).
RTS_RESULT SysSemDelete(RTS_HANDLE hSem);
// ERR_OK entered (nested for the owner); ERR_FAILED held by another task.
RTS_RESULT SysSemTry(RTS_HANDLE hSem);
// Waits without limit; ERR_OK entered (nested for the owner).
RTS_RESULT SysSemEnter(RTS_HANDLE hSem);
// ERR_OK left; the lock is free again after as many leaves as enters.
// ERR_FAILED on error, also for RTS_INVALID_HANDLE.
RTS_RESULT SysSemLeave(RTS_HANDLE hSem);

// Parameter records of the IEC exports: the arguments in order, the result
// in the last field.
typedef struct {
  RTS_RESULT* pResult;
  RTS_HANDLE Result;
} syssemcreate_struct;

typedef struct {
  RTS_HANDLE hSem;
  RTS_RESULT Result;
} syssemdelete_struct;
typedef syssemdelete_struct syssemtry_struct;
typedef syssemdelete_struct syssementer_struct;
typedef syssemdelete_struct syssemleave_struct;

// IEC exports, all with signature 0 and version CM_EXPORT_VERSION.
void syssemcreate(syssemcreate_struct* p);
void syssemdelete(syssemdelete_struct* p);
void syssemtry(syssemtry_struct* p);
void syssementer(syssementer_struct* p);
void syssemleave(syssemleave_struct* p);

// Hand-offs between tasks that need no lock (a task that waits for its next
// job in a word): SysSemWaitWord sleeps while *pulWord holds ulValue, until
// SysSemWakeWord is called on the word; it may also return early, so the
// caller tests the word again. ERR_OK, or ERR_PARAMETER for a null word.
RTS_RESULT SysSemWaitWord(const RTS_UI32* pulWord, RTS_UI32 ulValue);
// Wakes up to ulWaiters tasks waiting on the word.
RTS_RESULT SysSemWakeWord(const RTS_UI32* pulWord, RTS_UI32 ulWaiters);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT SysSemEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
// Holds a semaphore for the rest of a scope; a missing semaphore
// (RTS_INVALID_HANDLE or null) is not entered, so code that runs before its
// lock exists runs unlocked.
class SysSemScope {
 public:
  // SysSemEnter refuses a missing semaphore itself. Testing the handle here
  // as well would let the optimiser follow a path on which a lock inside a
  // record sits at RTS_INVALID_HANDLE, and gcc -O3 then warns about the
  // record's other fields on that path (-Wstringop-overflow).
  explicit SysSemScope(RTS_HANDLE hSem) : hSem_(SysSemEnter(hSem) == ERR_OK ? hSem : nullptr) {}
  ~SysSemScope() {
    if (hSem_) SysSemLeave(hSem_);
  }
  SysSemScope(const SysSemScope&) = delete;
  SysSemScope& operator=(const SysSemScope&) = delete;

 private:
  RTS_HANDLE hSem_;  // the entered semaphore, null when nothing was entered
};
#endif
