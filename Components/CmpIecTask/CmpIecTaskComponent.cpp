// Component frame of CmpIecTask: export table, hook and entry routine.
#include "CMPComponent.h"
#include "CmpIecTask.h"
#include "CmpIecTaskInternal.h"

// The functions that compiled application code links.
static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(__sys__setup__tasks, "__sys__setup__tasks", 0, 0),
    CMP_EXPORT(__sys__register__slot__pou, "__sys__register__slot__pou", 0, 0),
    CMP_EXPORT(__sys__unregister__slot__pou, "__sys__unregister__slot__pou", 0, 0),
    CMP_EXPORT(__sys__rts__cycle, "__sys__rts__cycle", 0, 0),
    CMP_EXPORT(__sys__rts__cycle__2, "__sys__rts__cycle__2", 0, 0),
    CMP_EXPORT_END,
};
// Passes the table to the component manager under this component's id. CmpIecTaskEntry hands this
// function over as a pointer, so it runs when the manager calls it.
RTS_EXTERN_C RTS_RESULT CmpIecTaskExportFunctions(void) {
  return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpIecTask);
}

// Start-up runs in three stages and shutdown in two, each forwarded to its own function whose
// result becomes the hook's result. A hook without a case answers ERR_OK, so it does not count as
// a failure. Both parameters are ignored.
RTS_EXTERN_C RTS_RESULT CmpIecTaskHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return IecTaskInit();
    case CH_INIT2:
      return IecTaskInit2();
    case CH_INIT3:
      return IecTaskInit3();
    case CH_COMM_CYCLE:
      return IecTaskCommCycle();
    case CH_EXIT3:
      return IecTaskExit3();
    case CH_EXIT2:
      return IecTaskExit2();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpIecTaskEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpIecTask, CmpIecTaskHook, CmpIecTaskExportFunctions);
}
