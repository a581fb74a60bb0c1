// Mutexes: the same recursive lock as SysSem under its own name, for
// components that ask for a mutex. No IEC exports.
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_SysMutex 0x0000013A

#ifdef __cplusplus
extern "C" {
#endif

// Results as SysSemCreate, SysSemDelete, SysSemTry, SysSemEnter, SysSemLeave.
RTS_HANDLE SysMutexCreate(RTS_RESULT* pResult);
RTS_RESULT SysMutexDelete(RTS_HANDLE hMutex);
RTS_RESULT SysMutexTry(RTS_HANDLE hMutex);
RTS_RESULT SysMutexEnter(RTS_HANDLE hMutex);
RTS_RESULT SysMutexLeave(RTS_HANDLE hMutex);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT SysMutexEntry(CMP_INIT_RECORD* pInitRecord);
