// Component frame of SysShm: export table, hook, entry routine and class
// CLASSID_CSysShm.
#include "CMPComponent.h"
#include "CmpLog.h"
#include "SysShmInternal.h"

// Names under which IEC code finds the wrappers; CMP_EXPORT_END closes the table and must stay
// last.
static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(syssharedmemorycreate, "syssharedmemorycreate", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(syssharedmemoryopen, "syssharedmemoryopen", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(syssharedmemoryopen2, "syssharedmemoryopen2", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(syssharedmemoryclose, "syssharedmemoryclose", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(syssharedmemorydelete, "syssharedmemorydelete", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(syssharedmemorygetpointer, "syssharedmemorygetpointer", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(syssharedmemoryread, "syssharedmemoryread", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(syssharedmemoryreadbyte, "syssharedmemoryreadbyte", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(syssharedmemorywritebyte, "syssharedmemorywritebyte", 0, CM_EXPORT_VERSION),
    CMP_EXPORT_END};
RTS_EXTERN_C RTS_RESULT SysShmExportFunctions(void) { return CMRegisterApi(s_exports, nullptr, 1, CMPID_SysShm); }

RTS_EXTERN_C RTS_RESULT SysShmHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT_SYSTEM:
      // The result is passed on, so a pool that could not be created is reported to the caller of
      // the hook.
      return SysShmInitSystem();
    case CH_EXIT:
      // Takes the log back end of this class off the logger; the result is dropped, so this hook
      // answers ERR_OK in any case. The pool is left alone until CH_EXIT_SYSTEM.
      LogRemoveBackend(RTS_INVALID_HANDLE, CLASSID_CSysShm);
      return ERR_OK;
    case CH_EXIT_SYSTEM:
      return SysShmExitSystem();
    // Hooks without work here must answer ERR_OK, not an error.
    default:
      return ERR_OK;
  }
}

// CLASSID_CSysShm: the shared-memory log back end and interface.
RTS_EXTERN_C RTS_RESULT SysShmEntry(CMP_INIT_RECORD* pInitRecord) {
  RTS_RESULT result = CMPInitRecord(pInitRecord, CMPID_SysShm, SysShmHook, SysShmExportFunctions, SysShmCreateInstance,
                                    SysShmDeleteInstance);
  // The class is registered only after the record was filled in; a refused registration makes the
  // whole entry fail.
  if (result == ERR_OK && CMRegisterClass(CMPID_SysShm, CLASSID_CSysShm) == RTS_INVALID_HANDLE) return ERR_FAILED;
  return result;
}
