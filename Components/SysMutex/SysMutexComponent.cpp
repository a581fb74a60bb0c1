// Component frame of SysMutex: hook and entry routine (no exports).
#include "CMPComponent.h"
#include "SysMutex.h"

RTS_EXTERN_C RTS_RESULT SysMutexHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2) {
  return SysMutexOSHookFunction(ulHook, ulParam1, ulParam2);
}

RTS_EXTERN_C RTS_RESULT SysMutexEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_SysMutex, SysMutexHook);
}
