// Component frame of SysMem: export table, hook and entry routine.
#include "CMPComponent.h"
#include "SysMem.h"

// Connects SysMem to the component manager: the entry routine hands over the hook and the export
// function, and the export function registers this table under the component's id. Each row but
// the last ties a wrapper to its name, signature and version. CMP_EXPORT_END closes the table, so
// a new row has to stand before it. The heap-size row alone carries a nonzero signature.
static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(sysmemallocdata, "sysmemallocdata", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmemreallocdata, "sysmemreallocdata", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmemfreedata, "sysmemfreedata", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmemallocarea, "sysmemallocarea", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmemfreearea, "sysmemfreearea", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmemalloccode, "sysmemalloccode", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmemfreecode, "sysmemfreecode", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmemisvalidpointer, "sysmemisvalidpointer", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmemcpy, "sysmemcpy", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmemmove, "sysmemmove", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmemcmp, "sysmemcmp", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmemset, "sysmemset", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmemswap, "sysmemswap", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmemforceswap, "sysmemforceswap", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmemgetcurrentheapsize, "sysmemgetcurrentheapsize", 0xFA1C1A89, CM_EXPORT_VERSION),
    CMP_EXPORT_END};
RTS_EXTERN_C RTS_RESULT SysMemExportFunctions(void) { return CMRegisterApi(s_exports, nullptr, 1, CMPID_SysMem); }

// Each hook goes on with both parameters, because the operating-system part has work to do at
// CH_INIT_SYSTEM and CH_INIT3; its result is returned unchanged.
RTS_EXTERN_C RTS_RESULT SysMemHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2) {
  return SysMemOSHookFunction(ulHook, ulParam1, ulParam2);
}

RTS_EXTERN_C RTS_RESULT SysMemEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_SysMem, SysMemHook, SysMemExportFunctions);
}
