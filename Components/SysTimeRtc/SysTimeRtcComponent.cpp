// Component frame of SysTimeRtc: export table, hook and entry routine.
#include "CMPComponent.h"
#include "SysTimeRtc.h"

static const CMP_EXPORT_ENTRY s_sysTimeRtcExports[] = {
    CMP_EXPORT(systimertcget, "systimertcget", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systimertcset, "systimertcset", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systimertcgettimezone, "systimertcgettimezone", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systimertcsettimezone, "systimertcsettimezone", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systimertcconvertutctolocal, "systimertcconvertutctolocal", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systimertcconvertlocaltoutc, "systimertcconvertlocaltoutc", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systimertcconvertutctodate, "systimertcconvertutctodate", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systimertcconvertdatetoutc, "systimertcconvertdatetoutc", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systimertccontrol, "systimertccontrol", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systimertchighresget, "systimertchighresget", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systimertchighresset, "systimertchighresset", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systimertcconverthighrestodate, "systimertcconverthighrestodate", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systimertcconvertdatetohighres, "systimertcconvertdatetohighres", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systimertcconverthighrestolocal, "systimertcconverthighrestolocal", 0x326AB8DF, CM_EXPORT_VERSION),
    CMP_EXPORT(systimertcconvertlocaltohighres, "systimertcconvertlocaltohighres", 0x82603563, CM_EXPORT_VERSION),
    CMP_EXPORT_END};
CMP_EXPORT_FUNCTIONS(SysTimeRtc, s_sysTimeRtcExports)

CMP_SYS_COMPONENT(SysTimeRtc, SysTimeRtcExportFunctions)
