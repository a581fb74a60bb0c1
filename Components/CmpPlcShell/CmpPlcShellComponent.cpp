// Component frame of CmpPlcShell: export table, hook and entry routine.
#include "CMPComponent.h"
#include "CmpPlcShell.h"
#include "CmpPlcShellInternal.h"

// The quoted names are what other components look these functions up by, so they must not change
// with the C names. CMP_EXPORT_END closes the table and has to stay last.
static const CMP_EXPORT_ENTRY s_exports[] = {CMP_EXPORT(plcshellunregister, "plcshellunregister", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(plcshellskip, "plcshellskip", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(plcshellseteof, "plcshellseteof", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(plcshellregister, "plcshellregister", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(plcshellappend, "plcshellappend", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT_END};
RTS_EXTERN_C RTS_RESULT CmpPlcShellExportFunctions(void) {
  return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpPlcShell);
}

// The exit stages undo the init stages of the same number, so work added to one side needs its
// counterpart on the other.
RTS_EXTERN_C RTS_RESULT CmpPlcShellHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return ShellInit();
    case CH_INIT2:
      return ShellInit2();
    case CH_INIT3:
      return ShellInit3();
    case CH_INIT_TASKS:
      return ShellInitTasks();
    case CH_EXIT3:
      return ShellExit3();
    case CH_EXIT2:
      return ShellExit2();
    case CH_EXIT:
      return ShellExit();
    // Stages the shell has no work for must succeed, or they would report an error for nothing.
    default:
      return ERR_OK;
  }
}

// Hands the runtime the hook and the export function.
RTS_EXTERN_C RTS_RESULT CmpPlcShellEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpPlcShell, CmpPlcShellHook, CmpPlcShellExportFunctions);
}
