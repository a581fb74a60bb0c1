// Component frame of CmpUserMgr: hook and entry routine; no exports.
#include "CMPComponent.h"
#include "CmpUserMgr.h"
#include "CmpUserMgrInternal.h"

// Passes the lifecycle hooks of the component manager to the user management functions that serve
// them and returns their results. A hook without a case answers ERR_OK, as does CH_INIT_COMM,
// whose function's result is not used.
RTS_EXTERN_C RTS_RESULT CmpUserMgrHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return UserMgrInit();
    case CH_PRE_INIT2:
      return UserMgrPreInit2();
    case CH_INIT2:
      return UserMgrInit2();
    case CH_INIT3:
      return UserMgrInit3();
    case CH_INIT_SYSTEM_TASKS:
      return UserMgrAnonymousInitSystemTasks();
    case CH_INIT_COMM:
      UserMgrObjectsInitComm();
      return ERR_OK;
    case CH_COMM_CYCLE:
      return UserMgrCommCycle();
    case CH_EXIT3:
      return UserMgrExit3();
    case CH_EXIT2:
      return UserMgrExit2();
    default:
      return ERR_OK;
  }
}

// Hands the component id and the hook to the component manager.
RTS_EXTERN_C RTS_RESULT CmpUserMgrEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpUserMgr, CmpUserMgrHook);
}
