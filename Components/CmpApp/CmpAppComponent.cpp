// Component frame of CmpApp: exports, hook and entry routine.
#include "CMPComponent.h"
#include "CmpAppInternal.h"

// The functions that neighbours find by name.
static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(AppGetNumOfApplications, "AppGetNumOfApplications", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(AppGetApplicationByIndex, "AppGetApplicationByIndex", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(AppFindApplicationByName, "AppFindApplicationByName", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(AppGetCurrentApplication, "AppGetCurrentApplication", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(AppGetState, "AppGetState", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(AppGetCodeGuid, "AppGetCodeGuid", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(AppGetDataGuid, "AppGetDataGuid", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(AppGetProjectInformation, "AppGetProjectInformation", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(AppGetApplicationByAreaAddress, "AppGetApplicationByAreaAddress", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(AppGetAreaOffsetByAddress, "AppGetAreaOffsetByAddress", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(AppStartApplication2, "AppStartApplication2", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(AppStopApplication, "AppStopApplication", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(AppReset, "AppReset", 0, CM_EXPORT_VERSION),
    CMP_EXPORT_END};

// The table's end is marked by CMP_EXPORT_END, so a new export goes above that entry.
RTS_EXTERN_C RTS_RESULT CmpAppExportFunctions(void) { return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpApp); }

// Maps each stage of the component's life to its routine and hands that routine's result back
// unchanged, so a failing stage is seen by the caller. The exit stages mirror the start:
// communication, tasks, then 3 and 2.
RTS_EXTERN_C RTS_RESULT CmpAppHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2) {
  switch (ulHook) {
    case CH_INIT:
      return AppInit();
    case CH_INIT2:
      return AppInit2();
    case CH_INIT3:
      return AppInit3();
    case CH_INIT_TASKS:
      return AppInitTasks();
    case CH_INIT_COMM:
      return AppInitComm();
    case CH_INIT_FINISHED:
      return AppInitFinished();
    case CH_SAFEMODE:
      return AppSafeMode();
    case CH_COMM_CYCLE:
      // The one stage that passes the hook's two parameters on; the other stages ignore them.
      return AppCommCycle(ulParam1, ulParam2);
    case CH_EXIT_COMM:
      return AppExitComm();
    case CH_EXIT_TASKS:
      return AppExitTasks();
    case CH_EXIT3:
      return AppExit3();
    case CH_EXIT2:
      return AppExit2();
    // A hook without work here counts as success, so a stage this component does not handle is not
    // reported as a failure.
    default:
      return ERR_OK;
  }
}

// The application manager offers no class: a create answers ERR_OK without
// an instance, a delete ERR_NOT_IMPLEMENTED.
static RTS_HANDLE CmpAppCreateInstance(CLASSID, RTS_RESULT* pResult) {
  // The result pointer is optional. ERR_OK does not mean that there is an instance: a caller has
  // to compare the handle with RTS_INVALID_HANDLE.
  if (pResult != nullptr) *pResult = ERR_OK;
  return RTS_INVALID_HANDLE;
}
static RTS_RESULT CmpAppDeleteInstance(RTS_HANDLE) { return ERR_NOT_IMPLEMENTED; }

RTS_EXTERN_C RTS_RESULT CmpAppEntry(CMP_INIT_RECORD* pInitRecord) {
  // Resets the shared state before the hook is handed over in the record. Done later, it could
  // wipe what the first stages had set up.
  AppResetState();
  return CMPInitRecord(pInitRecord, CMPID_CmpApp, CmpAppHook, CmpAppExportFunctions, CmpAppCreateInstance,
                       CmpAppDeleteInstance);
}
