// Component frame of SysSem: export table, hook and entry routine.
#include "CMPComponent.h"
#include "SysSem.h"

// Makes the semaphore calls known to the component manager: the entry routine passes on the hook
// and the export function, which registers this table under the component's id. The end row has to
// stay last.
static const CMP_EXPORT_ENTRY s_exports[] = {CMP_EXPORT(syssemcreate, "syssemcreate", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(syssemdelete, "syssemdelete", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(syssemtry, "syssemtry", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(syssementer, "syssementer", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(syssemleave, "syssemleave", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT_END};
RTS_EXTERN_C RTS_RESULT SysSemExportFunctions(void) { return CMRegisterApi(s_exports, nullptr, 1, CMPID_SysSem); }

// Semaphores need no step at any stage of start or stop, so each hook is simply answered with
// ERR_OK.
RTS_EXTERN_C RTS_RESULT SysSemHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }

RTS_EXTERN_C RTS_RESULT SysSemEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_SysSem, SysSemHook, SysSemExportFunctions);
}
