// Component frame of SysMutex: hook and entry routine (no exports).
#include "CMPComponent.h"
#include "SysMutex.h"

RTS_EXTERN_C RTS_RESULT SysMutexHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }

RTS_EXTERN_C RTS_RESULT SysMutexEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_SysMutex, SysMutexHook, nullptr);
}
