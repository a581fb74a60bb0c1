// Component frame of CmpUserDBFile: hook, entry routine and class; no
// exports.
#include "CMPComponent.h"
#include "CmpUserDBFile.h"
#include "CmpUserDBFileInternal.h"

// Ties the user database to the component manager: the entry routine hands over the hook below,
// which passes four start and stop stages on to the database's own functions and answers every
// other stage with ERR_OK.
RTS_EXTERN_C RTS_RESULT CmpUserDBFileHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return UserDBInit();
    case CH_PRE_INIT3:
      return UserDBPreInit3();
    case CH_INIT3:
      return UserDBInit3();
    case CH_EXIT:
      return UserDBExit();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpUserDBFileEntry(CMP_INIT_RECORD* pInitRecord) {
  RTS_RESULT result = CMPInitRecord(pInitRecord, CMPID_CmpUserDBFile, CmpUserDBFileHook, nullptr, UserDBCreateInstance,
                                    UserDBDeleteInstance);
  // The class is registered only after the record has been accepted.
  if (result == ERR_OK && CMRegisterClass(CMPID_CmpUserDBFile, CLASSID_CCmpUserDBFile) == RTS_INVALID_HANDLE)
    return ERR_FAILED;
  return result;
}
