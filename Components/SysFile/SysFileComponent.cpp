// Component frame of SysFile: export table, hook, entry routine and class
// CLASSID_CSysFile.
#include "CMPComponent.h"
#include "CmpLog.h"
#include "SysFileInternal.h"

// Ties the file functions into the runtime's component manager. SysFileEntry fills the init record
// with the hook, the export routine and the instance functions, then registers the class; from
// there the work is reached through those pointers. The export routine hands over this table,
// which CMP_EXPORT_END closes, so a new IEC function needs its row before that mark. The hook
// builds up path translation and events over the init phases and takes them down in the exit
// phases.
static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(sysfileopen, "sysfileopen", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysfileclose, "sysfileclose", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysfileread, "sysfileread", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysfilewrite, "sysfilewrite", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysfilesetpos, "sysfilesetpos", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysfilegetpos, "sysfilegetpos", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysfileeof, "sysfileeof", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysfileflush, "sysfileflush", 0x32985005, CM_EXPORT_VERSION),
    CMP_EXPORT(sysfilegetsizebyhandle, "sysfilegetsizebyhandle", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysfiletruncate, "sysfiletruncate", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysfilegetstatus, "sysfilegetstatus", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysfilegetstatus2, "sysfilegetstatus2", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysfilegetname, "sysfilegetname", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysfilegetname2, "sysfilegetname2", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysfiledelete, "sysfiledelete", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysfiledeletebyhandle, "sysfiledeletebyhandle", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysfilerename, "sysfilerename", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysfilegetsize, "sysfilegetsize", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysfilegettime, "sysfilegettime", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysfilecopy, "sysfilecopy", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(sysfilegetpath, "sysfilegetpath", 0xE8836F87, CM_EXPORT_VERSION),
    CMP_EXPORT_END};
RTS_EXTERN_C RTS_RESULT SysFileExportFunctions(void) { return CMRegisterApi(s_exports, nullptr, 1, CMPID_SysFile); }

// The exit cases mirror the init cases in reverse: path translation is set up before the events
// exist and outlasts them. The result of the step goes back as the hook's own.
RTS_EXTERN_C RTS_RESULT SysFileHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return SysFilePathInit();
    case CH_INIT2:
      return SysFileCreateEvents();
    case CH_INIT3:
      return SysFilePathInit3();
    case CH_EXIT3:
      return SysFilePathExit3();
    case CH_EXIT2:
      return SysFileDeleteEvents();
    case CH_EXIT:
      // The file log back end goes before the path state is released; the hook's result is that of
      // SysFilePathExit alone.
      LogRemoveBackend(RTS_INVALID_HANDLE, CLASSID_CSysFile);
      return SysFilePathExit();
    // A phase without work here counts as success, not as an unknown request.
    default:
      return ERR_OK;
  }
}

// CLASSID_CSysFile: the file log back end and the file interface.
RTS_EXTERN_C RTS_RESULT SysFileEntry(CMP_INIT_RECORD* pInitRecord) {
  RTS_RESULT result = CMPInitRecord(pInitRecord, CMPID_SysFile, SysFileHook, SysFileExportFunctions,
                                    SysFileCreateInstance, SysFileDeleteInstance);
  // The class is registered only once the record is filled, since its create and delete functions
  // are passed there.
  if (result == ERR_OK) CMRegisterClass(CMPID_SysFile, CLASSID_CSysFile);
  return result;
}
