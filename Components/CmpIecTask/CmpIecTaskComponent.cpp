// Component frame of CmpIecTask: export table, hook and entry routine.
#include "CMPComponent.h"
#include "CmpIecTask.h"
#include "CmpIecTaskInternal.h"

// The functions that compiled application code links, then those of the
// IEC libraries.
static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(__sys__setup__tasks, "__sys__setup__tasks", 0, 0),
    CMP_EXPORT(__sys__register__slot__pou, "__sys__register__slot__pou", 0, 0),
    CMP_EXPORT(__sys__unregister__slot__pou, "__sys__unregister__slot__pou", 0, 0),
    CMP_EXPORT(__sys__rts__cycle, "__sys__rts__cycle", 0, 0),
    CMP_EXPORT(__sys__rts__cycle__2, "__sys__rts__cycle__2", 0, 0),
    CMP_EXPORT(iectaskcreate, "iectaskcreate", 0xaf209471, 0x03051300),
    CMP_EXPORT(iectaskcreate2, "iectaskcreate2", 0x6ad581bb, 0x03051300),
    CMP_EXPORT(iectaskdelete2, "iectaskdelete2", 0x8269275f, 0x03051300),
    CMP_EXPORT(iectaskdelete3, "iectaskdelete3", 0xfdee4fff, 0x03051300),
    CMP_EXPORT(iectaskgetcurrent, "iectaskgetcurrent", 0, 0x03051300),
    CMP_EXPORT(iectaskgetinfo2, "iectaskgetinfo2", 0, 0x03051300),
    CMP_EXPORT(iectaskenablewatchdog, "iectaskenablewatchdog", 0, 0x03051300),
    CMP_EXPORT(iectaskdisablewatchdog, "iectaskdisablewatchdog", 0, 0x03051300),
    CMP_EXPORT(iectaskenablewatchdog2, "iectaskenablewatchdog2", 0xe71d232f, 0x03051300),
    CMP_EXPORT(iectaskdisablewatchdog2, "iectaskdisablewatchdog2", 0x277bf3fe, 0x03051300),
    CMP_EXPORT(iectaskgetprofiling, "iectaskgetprofiling", 0, 0x03051300),
    CMP_EXPORT(iectaskgetfirst, "iectaskgetfirst", 0, 0x03051300),
    CMP_EXPORT(iectaskgetnext, "iectaskgetnext", 0, 0x03051300),
    CMP_EXPORT(iectaskgetconfig, "iectaskgetconfig", 0, 0),
    CMP_EXPORT(iectaskgetinfo, "iectaskgetinfo", 0, 0),
    CMP_EXPORT(iectaskreload, "iectaskreload", 0x796fc828, 0x03051300),
    CMP_EXPORT(iectaskenablescheduling, "iectaskenablescheduling", 0x4a96918c, 0x03051300),
    CMP_EXPORT(iectaskdisablescheduling, "iectaskdisablescheduling", 0xc3e3f168, 0x03051300),
    CMP_EXPORT(iectaskresetstatistics, "iectaskresetstatistics", 0x6291dc5b, 0x03051300),
    CMP_EXPORT(iectaskgetdesc, "iectaskgetdesc", 0xcc23a789, 0x03051300),
    CMP_EXPORT(iectaskgetwatchdoghitcount, "iectaskgetwatchdoghitcount", 0x7cc26b99, 0x03051300),
    CMP_EXPORT_END,
};
RTS_EXTERN_C RTS_RESULT CmpIecTaskExportFunctions(void) {
  return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpIecTask);
}

RTS_EXTERN_C RTS_RESULT CmpIecTaskHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return IecTaskInit();
    case CH_INIT2:
      return IecTaskInit2();
    case CH_INIT3:
      return IecTaskInit3();
    case CH_COMM_CYCLE:
      return IecTaskCommCycle();
    case CH_EXIT3:
      return IecTaskExit3();
    case CH_EXIT2:
      return IecTaskExit2();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpIecTaskEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpIecTask, CmpIecTaskHook, CmpIecTaskExportFunctions);
}
