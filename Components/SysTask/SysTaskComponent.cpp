// Component frame of SysTask: export table, hook and entry routine.
#include "CMPComponent.h"
#include "SysTaskInternal.h"

// Connects the task functions to the component model of the runtime. SysTaskEntry passes the hook
// and the export function to CMPInitRecord and creates nothing itself. The work follows by stages:
// the hook creates the task table and the pool of per-task values at CH_INIT_SYSTEM2 and the
// events at CH_INIT2, and takes them down again at the matching exit stages. The export function
// registers the table below, through which IEC code reaches the functions by name.
static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(systaskcreate, "systaskcreate", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskcreate2, "systaskcreate2", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskexit, "systaskexit", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systasksetexit, "systasksetexit", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskautoreleaseonexit, "systaskautoreleaseonexit", 0x3A77FA5D, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskdestroy, "systaskdestroy", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systasksuspend, "systasksuspend", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskresume, "systaskresume", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskend, "systaskend", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskwaitsleep, "systaskwaitsleep", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskwaitsleepus, "systaskwaitsleepus", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskwaitinterval, "systaskwaitinterval", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskjoin, "systaskjoin", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskgetcurrent, "systaskgetcurrent", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskgetcurrentoshandle, "systaskgetcurrentoshandle", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systasksetpriority, "systasksetpriority", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskgetpriority, "systaskgetpriority", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskgetospriority, "systaskgetospriority", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskgetinfo, "systaskgetinfo", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskgetname, "systaskgetname", 0xC7690C59, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskenter, "systaskenter", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskleave, "systaskleave", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskgetcontext, "systaskgetcontext", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskgenerateexception, "systaskgenerateexception", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskcheckstack, "systaskcheckstack", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskgetoshandle, "systaskgetoshandle", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systasksetinterval, "systasksetinterval", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(systaskgetinterval, "systaskgetinterval", 0, CM_EXPORT_VERSION),
    CMP_EXPORT_END};
// The call gets no length of the table, so CMP_EXPORT_END has to stay its last entry; a new export
// goes before it.
RTS_EXTERN_C RTS_RESULT SysTaskExportFunctions(void) { return CMRegisterApi(s_exports, nullptr, 1, CMPID_SysTask); }

// Every hook also goes to the operating-system part, after the component's
// own work; without a task table the operating-system part of
// CH_INIT_SYSTEM2 is skipped.
RTS_EXTERN_C RTS_RESULT SysTaskHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2) {
  RTS_RESULT result = ERR_OK;
  switch (ulHook) {
    case CH_INIT_SYSTEM2:
      result = SysTaskInitSystem2();
      // This is the one stage that returns early. The other stages keep their error in result and
      // still let the operating-system part do its share, which matters most while shutting down.
      if (result != ERR_OK) return result;
      break;
    case CH_INIT2:
      result = SysTaskCreateEvents();
      break;
    case CH_EXIT2:
      result = SysTaskDeleteEvents();
      break;
    case CH_EXIT_SYSTEM2:
      result = SysTaskExitSystem2();
      break;
    default:
      break;
  }
  const RTS_RESULT osResult = SysTaskOSHookFunction(ulHook, ulParam1, ulParam2);
  // An error of the component's own work wins: ERR_FAILED from it and ERR_OK from the
  // operating-system part give ERR_FAILED. The second result shows only when the first is ERR_OK.
  return result != ERR_OK ? result : osResult;
}

RTS_EXTERN_C RTS_RESULT SysTaskEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_SysTask, SysTaskHook, SysTaskExportFunctions);
}
