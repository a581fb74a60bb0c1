// Component frame of CmpMemGC: hook and entry routine (no exports).
#include "CMPComponent.h"
#include "CmpMemGC.h"
#include "CmpMemGCInternal.h"

// Routes the component manager's stages to the heap tracker's stage functions and passes their
// results back; a hook without work here answers ERR_OK, and the entry routine registers this hook
// under CMPID_CmpMemGC.
RTS_EXTERN_C RTS_RESULT CmpMemGCHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT2:
      return MemGCInit2();
    case CH_COMM_CYCLE:
      return MemGCCommCycle();
    case CH_EXIT2:
      return MemGCExit2();
    case CH_EXIT_GARBAGEMEMORY:
      return MemGCExitGarbageMemory();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpMemGCEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpMemGC, CmpMemGCHook);
}
