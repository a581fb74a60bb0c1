// Component frame of SysMem: export table, hook and entry routine.
#include "CMPComponent.h"
#include "SysMem.h"

static const CMP_EXPORT_ENTRY s_sysMemExports[] = {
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
CMP_EXPORT_FUNCTIONS(SysMem, s_sysMemExports)

CMP_SYS_COMPONENT(SysMem, SysMemExportFunctions)
