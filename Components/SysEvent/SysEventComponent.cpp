// Component frame of SysEvent: export table, hook and entry routine.
#include "CMPComponent.h"
#include "SysEvent.h"

static const CMP_EXPORT_ENTRY s_sysEventExports[] = {
    CMP_EXPORT(syseventcreate, "syseventcreate", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(syseventdelete, "syseventdelete", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(syseventset, "syseventset", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(syseventwait, "syseventwait", 0, CM_EXPORT_VERSION),
    CMP_EXPORT_END};
CMP_EXPORT_FUNCTIONS(SysEvent, s_sysEventExports)

CMP_SYS_COMPONENT(SysEvent, SysEventExportFunctions)
