// Component frame of SysDir: export table, hook and entry routine.
#include "CMPComponent.h"
#include "SysDir.h"

// Announces the SysDir functions to the component manager. SysDirEntry puts the component id, the
// hook and SysDirExportFunctions into the init record, and this table is handed over when that
// export routine is called.
static const CMP_EXPORT_ENTRY s_exports[] = {CMP_EXPORT(sysdiropen, "sysdiropen", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(sysdirread, "sysdirread", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(sysdirclose, "sysdirclose", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(sysdircreate, "sysdircreate", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(sysdircreate2, "sysdircreate2", 0x03802B43, CM_EXPORT_VERSION),
                                             CMP_EXPORT(sysdirdelete, "sysdirdelete", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(sysdirdelete2, "sysdirdelete2", 0xB8EF3C3D, CM_EXPORT_VERSION),
                                             CMP_EXPORT(sysdirrename, "sysdirrename", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(sysdircopy, "sysdircopy", 0xDCC4B146, CM_EXPORT_VERSION),
                                             CMP_EXPORT(sysdirgetcurrent, "sysdirgetcurrent", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(sysdirsetcurrent, "sysdirsetcurrent", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT_END};
// No length goes along with the table, so CMP_EXPORT_END has to stay the last row and new exports
// belong above it.
RTS_EXTERN_C RTS_RESULT SysDirExportFunctions(void) { return CMRegisterApi(s_exports, nullptr, 1, CMPID_SysDir); }

// Ignores its arguments and answers ERR_OK to each call, as the component has nothing to set up or
// release here.
RTS_EXTERN_C RTS_RESULT SysDirHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }

RTS_EXTERN_C RTS_RESULT SysDirEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_SysDir, SysDirHook, SysDirExportFunctions);
}
