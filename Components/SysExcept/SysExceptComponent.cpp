// Component frame of SysExcept: export table, hook and entry routine.
#include "CMPComponent.h"
#include "SysExcept.h"
#include "SysExceptInternal.h"

static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(sysexceptgenerateexception, "sysexceptgenerateexception", 0xE91614FA, CM_EXPORT_VERSION),
    CMP_EXPORT_END};
RTS_EXTERN_C RTS_RESULT SysExceptExportFunctions(void) { return CMRegisterApi(s_exports, nullptr, 1, CMPID_SysExcept); }

RTS_EXTERN_C RTS_RESULT SysExceptHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2) {
  RTS_RESULT result = ERR_OK;
  switch (ulHook) {
    case CH_INIT_SYSTEM:
      result = SysExceptInitSystem();
      break;
    case CH_INIT2:
      result = SysExceptInit2();
      break;
    case CH_INIT_FINISHED:
      result = SysExceptInitFinished();
      break;
    case CH_EXIT2:
      result = SysExceptExit2();
      break;
    // The only stage where the platform part goes first. The return keeps the call below the
    // switch from running it a second time, and its answer is dropped.
    case CH_EXIT_SYSTEM:
      // The platform's faults stop coming before the table goes.
      SysExceptOSHookFunction(ulHook, ulParam1, ulParam2);
      return SysExceptExitSystem();
    default:
      break;
  }
  // In the other stages the generic part goes first, so at CH_INIT_SYSTEM the handler table stands
  // before the platform reports faults. Hooks without a case still reach the platform part.
  RTS_RESULT os = SysExceptOSHookFunction(ulHook, ulParam1, ulParam2);
  // A generic error wins, but the platform part has run by then.
  return result != ERR_OK ? result : os;
}

RTS_EXTERN_C RTS_RESULT SysExceptEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_SysExcept, SysExceptHook, SysExceptExportFunctions);
}
