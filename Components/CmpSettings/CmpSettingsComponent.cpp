// Component frame of CmpSettings: export table, hook and entry routine.
#include "CMPComponent.h"
#include "CmpSettings.h"
#include "CmpSettingsInternal.h"

// Ties the settings to the component manager: the entry routine passes on the hook and the export
// function, the export function registers this table, and the hook sets up the lock, events, user
// objects and online service in stages, each undone in its exit stage.
static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(settgsetwstringvalue, "settgsetwstringvalue", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(settgsetstringvalue, "settgsetstringvalue", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(settgsetintvalue, "settgsetintvalue", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(settgremovekey, "settgremovekey", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(settggetwstringvalue, "settggetwstringvalue", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(settggetstringvalue, "settggetstringvalue", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(settggetintvalue, "settggetintvalue", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(settgendupdate, "settgendupdate", 0x460858D3, CM_EXPORT_VERSION),
    CMP_EXPORT(settgbeginupdate, "settgbeginupdate", 0x8767D13E, CM_EXPORT_VERSION),
    CMP_EXPORT_END};
RTS_EXTERN_C RTS_RESULT CmpSettingsExportFunctions(void) {
  return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpSettings);
}

RTS_EXTERN_C RTS_RESULT CmpSettingsHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      // The lock belongs to the pool that SettgOpenDatabase creates, so the open must come first;
      // without a pool this creates nothing and still answers ERR_OK.
      return SettgFileCreateLock();
    case CH_INIT2:
      return SettgCreateEvents();
    case CH_INIT3:
      return SettgInit3();
    case CH_INIT_COMM:
      return SettgSrvRegister();
    case CH_EXIT_COMM:
      return SettgSrvUnregister();
    case CH_EXIT3:
      return SettgExit3();
    case CH_EXIT2:
      SettgDeleteEvents();
      return ERR_OK;
    case CH_EXIT_SYSTEM:
      // Frees every file record with the pool and resets the update count; lookups after this
      // answer ERR_NOT_INITIALISED.
      SettgFileCloseAll();
      return ERR_OK;
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpSettingsEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpSettings, CmpSettingsHook, CmpSettingsExportFunctions);
}
