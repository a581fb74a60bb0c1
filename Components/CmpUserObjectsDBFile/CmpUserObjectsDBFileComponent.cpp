// Component frame of CmpUserObjectsDBFile: hook, entry routine and class; no
// exports.
#include "CMPComponent.h"
#include "CmpUserObjectsDBFile.h"
#include "CmpUserObjectsDBFileInternal.h"

// Four stage hooks of the runtime go to the object tree's stage functions, and any other hook is
// answered with ERR_OK. The entry routine hands this hook and the two instance functions to the
// runtime and then registers the class.
RTS_EXTERN_C RTS_RESULT CmpUserObjectsDBFileHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return ObjectDBInit();
    case CH_INIT3:
      return ObjectDBInit3();
    case CH_EXIT_TASKS:
      return ObjectDBExitTasks();
    case CH_EXIT:
      return ObjectDBExit();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpUserObjectsDBFileEntry(CMP_INIT_RECORD* pInitRecord) {
  RTS_RESULT result = CMPInitRecord(pInitRecord, CMPID_CmpUserObjectsDBFile, CmpUserObjectsDBFileHook, nullptr,
                                    ObjectDBCreateInstance, ObjectDBDeleteInstance);
  // Reached only with a filled init record; an earlier error is returned unchanged.
  if (result == ERR_OK &&
      CMRegisterClass(CMPID_CmpUserObjectsDBFile, CLASSID_CCmpUserObjectsDBFile) == RTS_INVALID_HANDLE)
    return ERR_FAILED;
  return result;
}
