// Component frame of SysTime: export table, hook and entry routine.
#include "CMPComponent.h"
#include "SysTime.h"

static const CMP_EXPORT_ENTRY s_sysTimeExports[] = {
    CMP_EXPORT(systimegetms, "systimegetms", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systimegetus, "systimegetus", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systimegetns, "systimegetns", 0, CM_EXPORT_VERSION),
    CMP_EXPORT_END};
CMP_EXPORT_FUNCTIONS(SysTime, s_sysTimeExports)

CMP_SYS_COMPONENT(SysTime, SysTimeExportFunctions)
