// Component frame of CmpUserGroupsDBFile: hook, entry routine and class; no
// exports.
#include "CMPComponent.h"
#include "CmpUserGroupsDBFile.h"
#include "CmpUserGroupsDBFileInternal.h"

// Ties the group database to the component manager: the entry routine fills the init record with
// this hook and the instance functions and then registers the class, while the hook maps four
// stages to the database's stage functions and answers ERR_OK for others.
RTS_EXTERN_C RTS_RESULT CmpUserGroupsDBFileHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return GroupDBInit();
    case CH_PRE_INIT3:
      return GroupDBPreInit3();
    case CH_EXIT2:
      return GroupDBExit2();
    case CH_EXIT:
      return GroupDBExit();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpUserGroupsDBFileEntry(CMP_INIT_RECORD* pInitRecord) {
  RTS_RESULT result = CMPInitRecord(pInitRecord, CMPID_CmpUserGroupsDBFile, CmpUserGroupsDBFileHook, nullptr,
                                    GroupDBCreateInstance, GroupDBDeleteInstance);
  // The class is registered only after the record was accepted.
  if (result == ERR_OK &&
      CMRegisterClass(CMPID_CmpUserGroupsDBFile, CLASSID_CCmpUserGroupsDBFile) == RTS_INVALID_HANDLE)
    return ERR_FAILED;
  return result;
}
