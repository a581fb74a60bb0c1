// Component frame of SysEvent: export table, hook and entry routine.
#include "CMPComponent.h"
#include "SysEvent.h"

// CMP_EXPORT_END closes the table, so a new export has to go before it.
static const CMP_EXPORT_ENTRY s_exports[] = {CMP_EXPORT(syseventcreate, "syseventcreate", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(syseventdelete, "syseventdelete", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(syseventset, "syseventset", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(syseventwait, "syseventwait", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT_END};
RTS_EXTERN_C RTS_RESULT SysEventExportFunctions(void) { return CMRegisterApi(s_exports, nullptr, 1, CMPID_SysEvent); }

// Ignores its arguments and answers ERR_OK to each call, so the component does no work of its own
// here.
RTS_EXTERN_C RTS_RESULT SysEventHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }

// Only hands over the hook and the export function by address; the exports are registered when
// SysEventExportFunctions is called.
RTS_EXTERN_C RTS_RESULT SysEventEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_SysEvent, SysEventHook, SysEventExportFunctions);
}
