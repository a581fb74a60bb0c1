// Component frame of CmpMonitor: hook and entry routine.
#include "CMPComponent.h"
#include "CmpMonitor.h"

RTS_EXTERN_C RTS_RESULT CmpMonitorHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }

RTS_EXTERN_C RTS_RESULT CmpMonitorEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpMonitor, CmpMonitorHook);
}
