// Component frame of SysSem: export table, hook and entry routine.
#include "CMPComponent.h"
#include "SysSem.h"

static const CMP_EXPORT_ENTRY s_sysSemExports[] = {
    CMP_EXPORT(syssemcreate, "syssemcreate", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(syssemdelete, "syssemdelete", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(syssemtry, "syssemtry", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(syssementer, "syssementer", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(syssemleave, "syssemleave", 0, CM_EXPORT_VERSION),
    CMP_EXPORT_END};
CMP_EXPORT_FUNCTIONS(SysSem, s_sysSemExports)

CMP_SYS_COMPONENT(SysSem, SysSemExportFunctions)
