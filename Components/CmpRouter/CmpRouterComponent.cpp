// Component frame of CmpRouter: export table, hook and entry routine.
#include "CMPComponent.h"
#include "CmpRouter.h"
#include "CmpRouterInternal.h"

// Connects the router to the runtime: the entry routine hands over the component id, the hook and
// the export function, and the hook passes the start, cycle and exit stages on to the Router
// functions and returns their results.
static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(routergetinstancebyname, "routergetinstancebyname", 0xBA8CBF9D, CM_EXPORT_VERSION),
    CMP_EXPORT(routergetname, "routergetname", 0xE4FB4AAA, CM_EXPORT_VERSION),
    CMP_EXPORT(routergethostaddress, "routergethostaddress", 0xC47F4C13, CM_EXPORT_VERSION),
    CMP_EXPORT(routergetparentaddress, "routergetparentaddress", 0xD64907DE, CM_EXPORT_VERSION), CMP_EXPORT_END};
RTS_EXTERN_C RTS_RESULT CmpRouterExportFunctions(void) { return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpRouter); }

RTS_EXTERN_C RTS_RESULT CmpRouterHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return RouterInit();
    case CH_INIT2:
      return RouterInit2();
    case CH_INIT_TASKS:
      return RouterInitTasks();
    case CH_COMM_CYCLE:
      return RouterCommCycle();
    case CH_EXIT:
      return RouterExit();
    // A stage the router has no work in still answers ERR_OK, so it does not count as a failure.
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpRouterEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpRouter, CmpRouterHook, CmpRouterExportFunctions);
}
