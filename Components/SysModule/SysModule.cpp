// Module stub: frame only, with an export table without rows.
#include "SysModule.h"

#include "CMPComponent.h"

static const CMP_EXPORT_ENTRY s_sysModuleExports[] = {CMP_EXPORT_END};
CMP_EXPORT_FUNCTIONS(SysModule, s_sysModuleExports)

RTS_EXTERN_C RTS_RESULT SysModuleHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2) {
  return SysModuleOSHookFunction(ulHook, ulParam1, ulParam2);
}

RTS_RESULT SysModuleEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_SysModule, SysModuleHook, SysModuleExportFunctions);
}
