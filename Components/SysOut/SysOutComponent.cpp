// Component frame of SysOut: hook and entry routine with the console's
// class; no exports.
#include "CMPComponent.h"
#include "SysOut.h"
#include "SysOutInternal.h"

RTS_EXTERN_C RTS_RESULT SysOutHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }

RTS_EXTERN_C RTS_RESULT SysOutEntry(CMP_INIT_RECORD* pInitRecord) {
  RTS_RESULT result =
      CMPInitRecord(pInitRecord, CMPID_SysOut, SysOutHook, nullptr, SysOutCreateInstance, SysOutDeleteInstance);
  if (result == ERR_OK) CMRegisterClass(CMPID_SysOut, CLASSID_CSysOut);
  return result;
}
