// Component frame of CmpSchedule: hook and entry routine.
#include "CMPComponent.h"
#include "CmpSchedule.h"
#include "CmpScheduleInternal.h"

RTS_EXTERN_C RTS_RESULT CmpScheduleHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return SchedInit();
    case CH_INIT2:
      return SchedInit2();
    case CH_EXIT2:
      return SchedExit2();
    case CH_EXIT:
      return SchedExit();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpScheduleEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpSchedule, CmpScheduleHook);
}
