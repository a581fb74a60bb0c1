// Module stub: frame only, with an export table without rows.
#include "SysModule.h"

#include "CMPComponent.h"

static const CMP_EXPORT_ENTRY s_exports[] = {CMP_EXPORT_END};
RTS_EXTERN_C RTS_RESULT SysModuleExportFunctions(void) { return CMRegisterApi(s_exports, nullptr, 1, CMPID_SysModule); }

RTS_EXTERN_C RTS_RESULT SysModuleHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }

RTS_EXTERN_C RTS_RESULT SysModuleEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_SysModule, SysModuleHook, SysModuleExportFunctions);
}
