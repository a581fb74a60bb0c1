// Component frame of SysTimeRtc: export table, hook and entry routine.
#include "CMPComponent.h"
#include "SysTimeRtc.h"
#include "SysTimeRtcInternal.h"

// Each entry ties one wrapper declared in SysTimeRtc.h to the lower-case name it is exported
// under. CMP_EXPORT_END closes the list, so a new wrapper goes in before it.
static const CMP_EXPORT_ENTRY s_exports[] = {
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
RTS_EXTERN_C RTS_RESULT SysTimeRtcExportFunctions(void) {
  // The table is static, so it is still valid after this call returns.
  return CMRegisterApi(s_exports, nullptr, 1, CMPID_SysTimeRtc);
}

RTS_EXTERN_C RTS_RESULT SysTimeRtcHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  // The two commands exist from CH_INIT3 until CH_EXIT3. The other hooks need no work here and are
  // answered with ERR_OK.
  switch (ulHook) {
    case CH_INIT3:
      // This returns ERR_OK even when the shell took no command, so a runtime without the shell
      // still starts.
      return SysTimeRtcRegisterShellCommands();
    case CH_EXIT3:
      return SysTimeRtcUnregisterShellCommands();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT SysTimeRtcEntry(CMP_INIT_RECORD* pInitRecord) {
  // Nothing is registered at this point: the hook and the export function are handed over as
  // pointers, and the work happens when they are called.
  return CMPInitRecord(pInitRecord, CMPID_SysTimeRtc, SysTimeRtcHook, SysTimeRtcExportFunctions);
}
