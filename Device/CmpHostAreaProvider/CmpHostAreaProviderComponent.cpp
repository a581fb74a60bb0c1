// Component frame of CmpHostAreaProvider: hook and entry routine.
#include "CMPComponent.h"
#include "CmpHostAreaProviderInternal.h"

// Ties the provider to the component life cycle: CH_INIT creates the pool, CH_INIT3 registers for
// the event, and the exit hooks undo both in reverse. Other hooks answer ERR_OK.
RTS_EXTERN_C RTS_RESULT CmpHostAreaProviderHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return HostAreaInit();
    case CH_INIT3:
      return HostAreaInit3();
    case CH_EXIT3:
      return HostAreaExit3();
    case CH_EXIT2:
      return HostAreaExit2();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpHostAreaProviderEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpHostAreaProvider, CmpHostAreaProviderHook);
}
