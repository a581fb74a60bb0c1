// Component frame of CmpMemPool: hook and entry routine (no exports).
#include "CMPComponent.h"
#include "CmpMemPool.h"

RTS_EXTERN_C RTS_RESULT CmpMemPoolHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT_SYSTEM:
      return MemPoolInitSystem();
    case CH_EXIT:
      return MemPoolExit();
    case CH_EXIT_SYSTEM:
      return MemPoolExitSystem();
    // Hooks without work for the memory pools answer ERR_OK, so the caller sees a failure only
    // when one of the three routines above reports one.
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpMemPoolEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpMemPool, CmpMemPoolHook);
}
