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

RTS_EXTERN_C RTS_RESULT SysEventHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2) {
  return SysEventOSHookFunction(ulHook, ulParam1, ulParam2);
}

RTS_EXTERN_C RTS_RESULT SysEventEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_SysEvent, SysEventHook, SysEventExportFunctions);
}
