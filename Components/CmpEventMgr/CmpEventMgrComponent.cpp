// Component frame of CmpEventMgr: export table, hook and entry routine.
#include "CMPComponent.h"
#include "CmpEventMgr.h"
#include "CmpEventMgrInternal.h"

// Ties the event manager into the runtime's component system. The entry routine hands over two
// function pointers: the hook, which turns lifecycle and cycle notifications into calls of the
// event manager, and the export routine, which registers this table of IEC wrappers. The table is
// constant, and no other data is held here. CMP_EXPORT_END has to stay the last row, because
// registration is passed no table length.
static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(eventcreate, "eventcreate", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(eventcreate2, "eventcreate2", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(eventdelete, "eventdelete", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(eventopen, "eventopen", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(eventclose, "eventclose", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(eventgetevent, "eventgetevent", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(eventgetclass, "eventgetclass", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(eventregistercallback, "eventregistercallback", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(eventregistercallback2, "eventregistercallback2", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(eventunregistercallback, "eventunregistercallback", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(eventregistercallbackfunction, "eventregistercallbackfunction", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(eventregistercallbackfunction2, "eventregistercallbackfunction2", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(eventunregistercallbackfunction, "eventunregistercallbackfunction", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(eventunregistercallbackfunction2, "eventunregistercallbackfunction2", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(eventregisteredcallbacks, "eventregisteredcallbacks", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(eventpost, "eventpost", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(eventpost2, "eventpost2", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(eventpostbyevent, "eventpostbyevent", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(eventpostbyevent2, "eventpostbyevent2", 0, CM_EXPORT_VERSION),
    CMP_EXPORT_END,
};
// Returns the registration result unchanged, so a failure reaches whoever calls the routine.
RTS_EXTERN_C RTS_RESULT CmpEventMgrExportFunctions(void) {
  return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpEventMgr);
}

// Both hook parameters are ignored; the hook number alone selects the handler, whose result is
// passed back as is.
RTS_EXTERN_C RTS_RESULT CmpEventMgrHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT:
      return EventMgrInit();
    case CH_INIT3:
      return EventMgrInit3();
    case CH_COMM_CYCLE:
      return EventMgrCommCycle();
    // Shutdown has two stages like startup, with separate handlers for CH_EXIT3 and CH_EXIT.
    case CH_EXIT3:
      return EventMgrExit3();
    case CH_EXIT:
      return EventMgrExit();
    // A hook with no handler here counts as success, not as an error.
    default:
      return ERR_OK;
  }
}

// Does not start the event manager itself; EventMgrInit runs from the hook on CH_INIT.
RTS_EXTERN_C RTS_RESULT CmpEventMgrEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpEventMgr, CmpEventMgrHook, CmpEventMgrExportFunctions);
}
