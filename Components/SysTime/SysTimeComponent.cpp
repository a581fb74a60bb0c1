// Component frame of SysTime: export table, hook and entry routine.
#include "CMPComponent.h"
#include "SysTime.h"

static const CMP_EXPORT_ENTRY s_sysTimeExports[] = {
    CMP_EXPORT(systimegetms, "systimegetms", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systimegetus, "systimegetus", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systimegetns, "systimegetns", 0, CM_EXPORT_VERSION),
    CMP_EXPORT_END};
CMP_EXPORT_FUNCTIONS(SysTime, s_sysTimeExports)

RTS_EXTERN_C RTS_RESULT SysTimeHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2) {
  return SysTimeOSHookFunction(ulHook, ulParam1, ulParam2);
}

RTS_EXTERN_C RTS_RESULT SysTimeEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_SysTime, SysTimeHook, SysTimeExportFunctions);
}
