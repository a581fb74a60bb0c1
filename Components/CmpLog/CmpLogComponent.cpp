// Component frame of CmpLog: export table, hook and entry routine.
#include "CMPComponent.h"
#include "CmpLog.h"
#include "CmpLogInternal.h"

// Connects the logger to the component manager. CmpLogEntry fills the init record with the hook,
// the export registration and the instance functions; the hook then turns each stage into a call
// of the logger's stage work or of the log service. No state is kept here apart from the constant
// export table, whose end marker has to stay last.
static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(logcreate, "logcreate", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(logdelete, "logdelete", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(logopen, "logopen", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(logclose, "logclose", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(logadd, "logadd", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(logadd2, "logadd2", 0, CM_EXPORT_VERSION),
    CMP_EXPORT_END,
};
RTS_EXTERN_C RTS_RESULT CmpLogExportFunctions(void) { return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpLog); }

RTS_EXTERN_C RTS_RESULT CmpLogHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2) {
  switch (ulHook) {
    case CH_INIT_SYSTEM2:
      return LogInitSystem2();
    case CH_INIT2:
      return LogInit2();
    case CH_INIT3:
      return LogInit3();
    case CH_INIT_COMM:
    case CH_EXIT_COMM:
      // Both stages share this function, so the hook number goes along to tell registering from
      // removing.
      return CmpLogServiceHook(ulHook, ulParam1, ulParam2);
    case CH_COMM_CYCLE:
      return LogCommCycle();
    case CH_EXIT3:
      return LogExit3();
    case CH_EXIT2:
      return LogExit2();
    case CH_EXIT_SYSTEM:
      // Returns nothing, so this stage always answers ERR_OK.
      LogExitSystem();
      return ERR_OK;
    case CH_ON_REGISTER_INSTANCE:
      LogInstanceRegistered(static_cast<CLASSID>(ulParam1), ulParam2);
      return ERR_OK;
    case CH_ON_UNREGISTER_INSTANCE:
      LogInstanceUnregistered(static_cast<CLASSID>(ulParam1), ulParam2);
      return ERR_OK;
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpLogEntry(CMP_INIT_RECORD* pInitRecord) {
  RTS_RESULT result = CMPInitRecord(pInitRecord, CMPID_CmpLog, CmpLogHook, CmpLogExportFunctions, CmpLogCreateInstance,
                                    CmpLogDeleteInstance);
  // The class is registered only once the init record is filled; a failure there goes back
  // unchanged.
  if (result == ERR_OK) CMRegisterClass(CMPID_CmpLog, CLASSID_CCmpLog);
  return result;
}
