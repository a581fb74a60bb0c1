// Component frame of SysTime: export table, hook and entry routine.
#include "CMPComponent.h"
#include "SysTime.h"

// CMP_EXPORT_END closes the table and must stay last; new exports go above it.
static const CMP_EXPORT_ENTRY s_exports[] = {CMP_EXPORT(systimegetms, "systimegetms", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(systimegetus, "systimegetus", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(systimegetns, "systimegetns", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT_END};
RTS_EXTERN_C RTS_RESULT SysTimeExportFunctions(void) { return CMRegisterApi(s_exports, nullptr, 1, CMPID_SysTime); }

// Needs no work on any hook call, so it answers ERR_OK whatever the parameters.
RTS_EXTERN_C RTS_RESULT SysTimeHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }

// Hands over the id, hook and export function, and returns CMPInitRecord's result unchanged.
RTS_EXTERN_C RTS_RESULT SysTimeEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_SysTime, SysTimeHook, SysTimeExportFunctions);
}
