// Component frame of SysCpuMultiCore: export table, hook and entry routine.
#include "CMPComponent.h"
#include "SysCpuMultiCoreInternal.h"

// Ties the component into the runtime. The entry routine fills the init record with the hook and
// the export routine; the export routine registers the table below, and the hook turns each
// runtime stage into calls to the functions that do the work. Groups and core sets come first,
// then the event, then shell commands and load traces, and the exit stages take them down in the
// opposite order.
static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(sysmcbdalloc, "sysmcbdalloc", 0xECD5C206, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmcbdfree, "sysmcbdfree", 0x2D152790, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmcbdcount, "sysmcbdcount", 0xA5E90785, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmcbdisset, "sysmcbdisset", 0x54BC1578, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmcbdgetfirstid, "sysmcbdgetfirstid", 0x0413C991, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmcbdgetnextid, "sysmcbdgetnextid", 0xDC0570FA, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmcgetload, "sysmcgetload", 0xEF6D21E5, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmcgetnumofcores, "sysmcgetnumofcores", 0x9360E181, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmcgetprocessbinding, "sysmcgetprocessbinding", 0x630248E0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysmcgettaskbinding, "sysmcgettaskbinding", 0x4571B9EE, CM_EXPORT_VERSION),
    CMP_EXPORT_END};
RTS_EXTERN_C RTS_RESULT SysCpuMultiCoreExportFunctions(void) {
  return CMRegisterApi(s_exports, nullptr, 1, CMPID_SysCpuMultiCore);
}

RTS_EXTERN_C RTS_RESULT SysCpuMultiCoreHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT_SYSTEM:
      return SysMCInitSystem();
    case CH_INIT:
      return SysMCInit();
    case CH_INIT2:
      return SysMCCreateEvents();
    case CH_INIT3:
      // The shell result is dropped because SysMCShellInit3 returns ERR_OK in every case; the
      // stage reports the trace result.
      SysMCShellInit3();
      return SysMCTraceInit3();
    case CH_COMM_CYCLE:
      return SysMCTraceCommCycle();
    case CH_EXIT3:
      SysMCShellExit3();
      return SysMCTraceExit3();
    case CH_EXIT2:
      return SysMCDeleteEvents();
    case CH_EXIT:
      return SysMCExit();
    // Stages with no work here must still report success.
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT SysCpuMultiCoreEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_SysCpuMultiCore, SysCpuMultiCoreHook, SysCpuMultiCoreExportFunctions);
}
