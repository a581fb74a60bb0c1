// Component frame of SysSocket: export table, hook, entry routine and class
// CLASSID_CSysSocket (socket objects and the syslog back end).
#include "CMPComponent.h"
#include "SysSocketInternal.h"

// Each row gives a function as a symbol and again as the text it is registered under, so the two
// must be kept alike when a row is added or renamed. CMP_EXPORT_END has to stay last, because new
// rows behind it would lie beyond the end of the table.
static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(syssockcreate, "syssockcreate", 0, CMP_VERSION),
    CMP_EXPORT(syssockclose, "syssockclose", 0, CMP_VERSION),
    CMP_EXPORT(syssocksetoption, "syssocksetoption", 0, CMP_VERSION),
    CMP_EXPORT(syssockgetoption, "syssockgetoption", 0, CMP_VERSION),
    CMP_EXPORT(syssockbind, "syssockbind", 0, CMP_VERSION),
    CMP_EXPORT(syssocklisten, "syssocklisten", 0, CMP_VERSION),
    CMP_EXPORT(syssockaccept, "syssockaccept", 0, CMP_VERSION),
    CMP_EXPORT(syssockconnect, "syssockconnect", 0, CMP_VERSION),
    CMP_EXPORT(syssockselect, "syssockselect", 0, CMP_VERSION),
    CMP_EXPORT(syssockshutdown, "syssockshutdown", 0, CMP_VERSION),
    CMP_EXPORT(syssockioctl, "syssockioctl", 0, CMP_VERSION),
    CMP_EXPORT(syssockrecv, "syssockrecv", 0, CMP_VERSION),
    CMP_EXPORT(syssocksend, "syssocksend", 0, CMP_VERSION),
    CMP_EXPORT(syssockrecvfrom, "syssockrecvfrom", 0, CMP_VERSION),
    CMP_EXPORT(syssocksendto, "syssocksendto", 0, CMP_VERSION),
    CMP_EXPORT(syssockgethostname, "syssockgethostname", 0, CMP_VERSION),
    CMP_EXPORT(syssockgethostbyname, "syssockgethostbyname", 0, CMP_VERSION),
    CMP_EXPORT(syssockinetntoa, "syssockinetntoa", 0, CMP_VERSION),
    CMP_EXPORT(syssockinetaddr, "syssockinetaddr", 0, CMP_VERSION),
    CMP_EXPORT(syssockhtons, "syssockhtons", 0, CMP_VERSION),
    CMP_EXPORT(syssockhtonl, "syssockhtonl", 0, CMP_VERSION),
    CMP_EXPORT(syssockntohs, "syssockntohs", 0, CMP_VERSION),
    CMP_EXPORT(syssockntohl, "syssockntohl", 0, CMP_VERSION),
    CMP_EXPORT(syssocksetipaddress, "syssocksetipaddress", 0, CMP_VERSION),
    CMP_EXPORT(syssocksetsubnetmask, "syssocksetsubnetmask", 0, CMP_VERSION),
    CMP_EXPORT(syssockgetsubnetmask, "syssockgetsubnetmask", 0, CMP_VERSION),
    CMP_EXPORT(syssockrecvmsg, "syssockrecvmsg", 0x4048BFE5, CMP_VERSION),
    CMP_EXPORT(syssockfdisset, "syssockfdisset", 0x25248CA6, CMP_VERSION),
    CMP_EXPORT(syssockfdinit, "syssockfdinit", 0x09C72D7D, CMP_VERSION),
    CMP_EXPORT(syssockfdzero, "syssockfdzero", 0xD6D9FDA1, CMP_VERSION),
    CMP_EXPORT(syssockgetpeername, "syssockgetpeername", 0xE0A45F4A, CMP_VERSION),
    CMP_EXPORT(syssockgetsockname, "syssockgetsockname", 0x7EE86135, CMP_VERSION),
    CMP_EXPORT(syssocksetipaddressandnetmask, "syssocksetipaddressandnetmask", 0x01D16C55, CMP_VERSION),
    CMP_EXPORT(syssocksetdefaultgateway, "syssocksetdefaultgateway", 0xB87B1303, CMP_VERSION),
    CMP_EXPORT(syssockgetfirstadapterinfo, "syssockgetfirstadapterinfo", 0x0FE33BC1, CMP_VERSION),
    CMP_EXPORT(syssockgetnextadapterinfo, "syssockgetnextadapterinfo", 0x1BE45D9D, CMP_VERSION),
    CMP_EXPORT(syssockping, "syssockping", 0, CMP_VERSION),
    CMP_EXPORT(syssockgetoshandle, "syssockgetoshandle", 0, CMP_VERSION),
    CMP_EXPORT(syssockcreateudp, "syssockcreateudp", 0, CMP_VERSION),
    CMP_EXPORT(syssockcloseudp, "syssockcloseudp", 0, CMP_VERSION),
    CMP_EXPORT(syssocksendtoudp, "syssocksendtoudp", 0, CMP_VERSION),
    CMP_EXPORT(syssockrecvfromudp2, "syssockrecvfromudp2", 0, CMP_VERSION),
    CMP_EXPORT(syssockrecvfromudp, "syssockrecvfromudp", 0, CMP_VERSION),
    CMP_EXPORT(syssockgetrecvsizeudp, "syssockgetrecvsizeudp", 0, CMP_VERSION),
    CMP_EXPORT(syssock2create, "syssock2create", 0xF631E049, CMP_VERSION),
    CMP_EXPORT(syssock2close, "syssock2close", 0xEE4C98E7, CMP_VERSION),
    CMP_EXPORT(syssock2accept, "syssock2accept", 0x17C31CE6, CMP_VERSION),
    CMP_EXPORT(syssock2bind, "syssock2bind", 0x1AA54880, CMP_VERSION),
    CMP_EXPORT(syssock2connect, "syssock2connect", 0x482EC7EC, CMP_VERSION),
    CMP_EXPORT(syssock2listen, "syssock2listen", 0xC76C27A4, CMP_VERSION),
    CMP_EXPORT(syssock2setoption, "syssock2setoption", 0x442C7F14, CMP_VERSION),
    CMP_EXPORT(syssock2getoption, "syssock2getoption", 0xE48066F9, CMP_VERSION),
    CMP_EXPORT(syssock2select, "syssock2select", 0x027528F5, CMP_VERSION),
    CMP_EXPORT(syssock2shutdown, "syssock2shutdown", 0x775B849E, CMP_VERSION),
    CMP_EXPORT(syssock2ioctl, "syssock2ioctl", 0xCF1E8764, CMP_VERSION),
    CMP_EXPORT(syssock2fdinit, "syssock2fdinit", 0xAD038A02, CMP_VERSION),
    CMP_EXPORT(syssock2fdisset, "syssock2fdisset", 0x838C8AA3, CMP_VERSION),
    CMP_EXPORT(syssock2recv, "syssock2recv", 0xB660C00E, CMP_VERSION),
    CMP_EXPORT(syssock2recvmsg, "syssock2recvmsg", 0x81EAC073, CMP_VERSION),
    CMP_EXPORT(syssock2recvfrom, "syssock2recvfrom", 0x1109A6B6, CMP_VERSION),
    CMP_EXPORT(syssock2send, "syssock2send", 0x92166851, CMP_VERSION),
    CMP_EXPORT(syssock2sendto, "syssock2sendto", 0xBC837B5E, CMP_VERSION),
    CMP_EXPORT(syssock2getpeername, "syssock2getpeername", 0x4D1F4B79, CMP_VERSION),
    CMP_EXPORT(syssock2getsockname, "syssock2getsockname", 0xCD3D4AC3, CMP_VERSION),
    CMP_EXPORT_END};
// The table is handed over without a count, so its end marker alone tells where the rows stop.
RTS_EXTERN_C RTS_RESULT SysSocketExportFunctions(void) { return CMRegisterApi(s_exports, nullptr, 1, CMPID_SysSocket); }

// Runs the component's work for the stage given in ulHook and returns the result of that work
// unchanged, so a failing stage is visible to the caller. The two further parameters are unnamed
// because no stage here uses them.
RTS_EXTERN_C RTS_RESULT SysSocketHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    // Start-up comes in two stages that are undone in reverse: what this one sets up belongs to
    // CH_EXIT_SYSTEM, and what CH_INIT2 sets up belongs to CH_EXIT2.
    case CH_INIT_SYSTEM2:
      return SysSockInitSystem2();
    // Builds the adapter list, applies the configured addresses and gateways and creates the
    // events. It fails only when the list cannot be created; a failed scan or a rejected setting
    // does not stop the start.
    case CH_INIT2:
      return SysSockInit2();
    // Deletes the events and the adapter list and resets their variables, so that a later CH_INIT2
    // starts from an empty state. Adapter handles obtained before this point are no longer valid.
    case CH_EXIT2:
      return SysSockExit2();
    // Comes after CH_EXIT2, when the adapter list and its events are already gone, so this work
    // must not depend on them.
    case CH_EXIT_SYSTEM:
      return SysSockExitSystem();
    // Stages without work here are answered with success, so that the caller does not take an
    // unhandled stage for a failure.
    default:
      return ERR_OK;
  }
}

// Enters the component's callbacks in the caller's record: the hook for the stages, the function
// that registers the exports, and the pair that creates and deletes instances. Nothing is started
// here; that waits for the hook calls.
RTS_EXTERN_C RTS_RESULT SysSocketEntry(CMP_INIT_RECORD* pInitRecord) {
  RTS_RESULT result = CMPInitRecord(pInitRecord, CMPID_SysSocket, SysSocketHook, SysSocketExportFunctions,
                                    SysSockCreateInstance, SysSockDeleteInstance);
  // The class is registered only when the record was accepted. The result of the registration is
  // not part of the answer, which reports the record alone.
  if (result == ERR_OK) CMRegisterClass(CMPID_SysSocket, CLASSID_CSysSocket);
  return result;
}
