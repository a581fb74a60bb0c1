// Component frame of CmpSchedule: exports, hook and entry routine.
#include "CMPComponent.h"
#include "CmpSchedule.h"
#include "CmpScheduleInternal.h"

// Ties the scheduler to the component manager. The entry routine hands over two callbacks: one
// registers the export table below, which ends at CMP_EXPORT_END, the other turns each lifecycle
// hook into one call of a stage function. No state is kept here; a stage's result goes back to the
// caller unchanged.
static const CMP_EXPORT_ENTRY s_exports[] = {
    // Found by name by the PLC shell and the PLC-load trace (-1: the
    // average). SchedGetProcessorLoad is not listed: IEC code's lookup
    // ignores case and would meet it for "schedgetprocessorload".
    CMP_EXPORT(SchedGetProcessorLoadOfCore, "SchedGetProcessorLoadOfCore", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(schedgetcurrenttask, "schedgetcurrenttask", 0x4896edd1, 0x03051100),
    CMP_EXPORT(schedgettaskinterval, "schedgettaskinterval", 0x247455ba, 0x03051100),
    CMP_EXPORT(schedsettaskinterval, "schedsettaskinterval", 0x4df2120e, 0x03051100),
    CMP_EXPORT(schedgettaskeventbyhandle, "schedgettaskeventbyhandle", 0xcf74efe9, 0x03051100),
    CMP_EXPORT(schedgettaskhandlebyname, "schedgettaskhandlebyname", 0x0fbfd668, 0x03051100),
    CMP_EXPORT(schedgetnumoftasks, "schedgetnumoftasks", 0x8d47fca0, 0x03051100),
    CMP_EXPORT(schedgetprocessorload, "schedgetprocessorload", 0xd458fc16, 0x03051100),
    CMP_EXPORT(schedgettaskhandlebyindex, "schedgettaskhandlebyindex", 0xa90d39fa, 0x03051100),
    CMP_EXPORT(schedwaitsleep, "schedwaitsleep", 0, 0x03051100),
    CMP_EXPORT(schedwaitbusy, "schedwaitbusy", 0, 0x03051100),
    CMP_EXPORT(schedpostexternalevent, "schedpostexternalevent", 0x8f2a57b0, 0x03051100),
    CMP_EXPORT(schedregisterexternalevent, "schedregisterexternalevent", 0xf3a15aa7, 0x03051100),
    CMP_EXPORT(schedunregisterexternalevent, "schedunregisterexternalevent", 0xf74a64ad, 0x03051100),
    CMP_EXPORT(schedtasksuspend, "schedtasksuspend", 0x3bc86060, 0x03051100),
    CMP_EXPORT(schedtaskresume, "schedtaskresume", 0x8d82ff00, 0x03051100),
    CMP_EXPORT_END,
};

RTS_EXTERN_C RTS_RESULT CmpScheduleExportFunctions(void) {
  return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpSchedule);
}

RTS_EXTERN_C RTS_RESULT CmpScheduleHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return SchedInit();
    case CH_INIT2:
      return SchedInit2();
    // Must come before the task stages: the load records are allocated at this stage, and
    // SchedLoadCreateTasks loops over them, so with zero records it would start no load task.
    case CH_INIT3:
      return SchedInit3();
    // Both hooks run the same work, so it has to bear repetition; SchedLoadCreateTasks, for one,
    // skips a record that already has its task.
    case CH_INIT_SYSTEM_TASKS:
    case CH_INIT_TASKS:
      return SchedCreateTasks();
    case CH_COMM_CYCLE:
      return SchedCommCycle();
    // Teardown runs in reverse order of set-up. Load tasks hold a pointer to their record, so they
    // must end here before SchedLoadExit2 frees the records.
    case CH_EXIT_TASKS:
      return SchedExitTasks();
    case CH_EXIT3:
      return SchedExit3();
    case CH_EXIT2:
      return SchedExit2();
    case CH_EXIT:
      return SchedExit();
    // A hook without work here counts as success, not as an error.
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpScheduleEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpSchedule, CmpScheduleHook, CmpScheduleExportFunctions);
}
