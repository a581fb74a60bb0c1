// Component frame of CmpChannelServer: export table, hook and entry routine.
#include "CMPComponent.h"
#include "CmpChannelServer.h"
#include "CmpChannelServerInternal.h"

// The secure channel finds the reply path and the diagnostics by name.
static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(NetServerFinishRequest, "NetServerFinishRequest", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(NetServerGetChannelBuffers, "NetServerGetChannelBuffers", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(NetServerGetMaxChannels, "NetServerGetMaxChannels", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(NetServerGetBufferSize, "NetServerGetBufferSize", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(NetServerGetChannelInfo, "NetServerGetChannelInfo", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(NetServerGetChannelStatus, "NetServerGetChannelStatus", 0, CM_EXPORT_VERSION),
    CMP_EXPORT_END};
// The registration's result is handed straight back, so a failed registration reaches the caller
// of this function. A new export belongs above CMP_EXPORT_END, which closes the table.
RTS_EXTERN_C RTS_RESULT CmpChannelServerExportFunctions(void) {
  return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpChannelServer);
}

// Three stages do work and pass on its result. Every other hook answers ERR_OK, so a stage that
// does not concern the channel server counts as a success.
RTS_EXTERN_C RTS_RESULT CmpChannelServerHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT2:
      return NetServerInit2();
    case CH_EXIT_COMM:
      return NetServerExitComm();
    case CH_EXIT2:
      return NetServerExit2();
    default:
      return ERR_OK;
  }
}

// Fills the record with the id, the hook and the export function; the channel table itself waits
// for CH_INIT2.
RTS_EXTERN_C RTS_RESULT CmpChannelServerEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpChannelServer, CmpChannelServerHook, CmpChannelServerExportFunctions);
}
