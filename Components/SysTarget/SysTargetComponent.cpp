// Component frame of SysTarget: export table, hook and entry routine.
#include "CMPComponent.h"
#include "SysTarget.h"
#include "SysTargetInternal.h"

// Ties the target identity to the component manager. The entry routine hands CMPInitRecord the
// hook and the function that registers the table of IEC exports; from then on the work arrives as
// hook calls. The hook keeps no state: it passes each stage it knows to its function and returns
// that function's result unchanged.
static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(systargetgettype, "systargetgettype", 0x4AD38850, CM_EXPORT_VERSION),
    CMP_EXPORT(systargetgettype2, "systargetgettype2", 0x5F20D079, CM_EXPORT_VERSION),
    CMP_EXPORT(systargetgetid, "systargetgetid", 0x02ED027A, CM_EXPORT_VERSION),
    CMP_EXPORT(systargetgetid2, "systargetgetid2", 0xEA1E39C4, CM_EXPORT_VERSION),
    CMP_EXPORT(systargetgetversion, "systargetgetversion", 0x03C80949, CM_EXPORT_VERSION),
    CMP_EXPORT(systargetgetversion2, "systargetgetversion2", 0x183560B4, CM_EXPORT_VERSION),
    CMP_EXPORT(systargetgetdevicename, "systargetgetdevicename", 0x2DEFEA3D, CM_EXPORT_VERSION),
    CMP_EXPORT(systargetgetdevicename2, "systargetgetdevicename2", 0x332F9AF1, CM_EXPORT_VERSION),
    CMP_EXPORT(systargetgetvendorname, "systargetgetvendorname", 0xC7C8EF60, CM_EXPORT_VERSION),
    CMP_EXPORT(systargetgetvendorname2, "systargetgetvendorname2", 0xECA5949D, CM_EXPORT_VERSION),
    CMP_EXPORT(systargetgetnodename, "systargetgetnodename", 0xA0044621, CM_EXPORT_VERSION),
    CMP_EXPORT(systargetgetnodename2, "systargetgetnodename2", 0x72B60F75, CM_EXPORT_VERSION),
    CMP_EXPORT(systargetgetprocessorid, "systargetgetprocessorid", 0x1C22A79F, CM_EXPORT_VERSION),
    CMP_EXPORT(systargetgetoperatingsystemid, "systargetgetoperatingsystemid", 0xC12147F5, CM_EXPORT_VERSION),
    CMP_EXPORT(systargetgetserialnumber, "systargetgetserialnumber", 0x0DB18CE9, CM_EXPORT_VERSION),
    CMP_EXPORT_END};
RTS_EXTERN_C RTS_RESULT SysTargetExportFunctions(void) { return CMRegisterApi(s_exports, nullptr, 1, CMPID_SysTarget); }

// A stage without work here must answer ERR_OK, since the result goes back to the caller of the
// hook.
RTS_EXTERN_C RTS_RESULT SysTargetHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT2:
      return SysTargetInit2();
    case CH_INIT3:
      return SysTargetInit3();
    // Comes after CH_INIT3 because a device component may register its identity overload in that
    // stage; a serial number made known earlier would miss the one the overload supplies.
    case CH_INIT_SYSTEM_TASKS:
      return SysTargetInitSystemTasks();
    // CH_EXIT3 undoes CH_INIT3 and CH_EXIT2 undoes CH_INIT2.
    case CH_EXIT3:
      return SysTargetExit3();
    case CH_EXIT2:
      return SysTargetExit2();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT SysTargetEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_SysTarget, SysTargetHook, SysTargetExportFunctions);
}
