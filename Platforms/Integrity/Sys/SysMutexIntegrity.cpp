// Operating-system part of SysMutex: a mutex is the semaphore of SysSem, so
// both share one implementation of the recursive lock.
#include "SysMutex.h"
#include "SysSem.h"

extern "C" {

RTS_HANDLE SysMutexCreate(RTS_RESULT* pResult) { return SysSemCreate(pResult); }
RTS_RESULT SysMutexDelete(RTS_HANDLE hMutex) { return SysSemDelete(hMutex); }
RTS_RESULT SysMutexTry(RTS_HANDLE hMutex) { return SysSemTry(hMutex); }
RTS_RESULT SysMutexEnter(RTS_HANDLE hMutex) { return SysSemEnter(hMutex); }
RTS_RESULT SysMutexLeave(RTS_HANDLE hMutex) { return SysSemLeave(hMutex); }

}  // extern "C"
