// Component frame of CmpSecurityManager: hook and entry routine; no exports.
#include "CMPComponent.h"
#include "CmpSecurityManager.h"
#include "CmpSecurityManagerInternal.h"

// Maps the runtime's stage hooks onto the security manager's own stage functions and hands their
// results back; hooks it does not handle answer ERR_OK. The entry routine fills the init record
// with the component id and this hook.
RTS_EXTERN_C RTS_RESULT CmpSecurityManagerHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT2:
      return SecManInit2();
    case CH_INIT3:
      return SecManInit3();
    case CH_COMM_CYCLE:
      return SecManCommCycle();
    case CH_EXIT3:
      return SecManExit3();
    case CH_EXIT2:
      return SecManExit2();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpSecurityManagerEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpSecurityManager, CmpSecurityManagerHook);
}
