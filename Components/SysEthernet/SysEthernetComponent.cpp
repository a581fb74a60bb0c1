// Component frame of SysEthernet: export table, hook and entry routine.
#include "CMPComponent.h"
#include "SysEthernetInternal.h"

// Ties the component to the runtime: the entry routine fills the init record with the hook and the
// export routine and then allocates the component's memory. The runtime later calls back through
// that record, once to register this table and then with one hook for each stage. The two init
// stages build the component up, and the two exit stages take it down in the opposite order.
static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(sysethernetadapteropen, "sysethernetadapteropen", 0x7E26ED8D, CM_EXPORT_VERSION),
    CMP_EXPORT(sysethernetadapterclose, "sysethernetadapterclose", 0x3AF33BA1, CM_EXPORT_VERSION),
    CMP_EXPORT(sysethernetethframesend, "sysethernetethframesend", 0x9145ED7E, CM_EXPORT_VERSION),
    CMP_EXPORT(sysethernetethframereceive, "sysethernetethframereceive", 0xAA2055F3, CM_EXPORT_VERSION),
    CMP_EXPORT(sysethernetframerelease, "sysethernetframerelease", 0xDF7EE900, CM_EXPORT_VERSION),
    CMP_EXPORT(sysethernetipframesend, "sysethernetipframesend", 0x02F5C5D2, CM_EXPORT_VERSION),
    CMP_EXPORT(sysethernetipframereceive, "sysethernetipframereceive", 0x3794F2CE, CM_EXPORT_VERSION),
    CMP_EXPORT(sysethernetgetportconfigandstatus, "sysethernetgetportconfigandstatus", 0xE8D0BEEB, CM_EXPORT_VERSION),
    CMP_EXPORT(sysethernetsetautonegadvertisedcap, "sysethernetsetautonegadvertisedcap", 0xBC4E06DB, CM_EXPORT_VERSION),
    CMP_EXPORT(sysethernetsetautonegmode, "sysethernetsetautonegmode", 0xCDFED6BF, CM_EXPORT_VERSION),
    CMP_EXPORT(sysethernetsetmautype, "sysethernetsetmautype", 0x06B2A7F6, CM_EXPORT_VERSION),
    CMP_EXPORT(sysethernetgetinterfacecounters, "sysethernetgetinterfacecounters", 0x0C75E324, CM_EXPORT_VERSION),
    CMP_EXPORT(sysethernetgetmediacounters, "sysethernetgetmediacounters", 0x1D87744E, CM_EXPORT_VERSION),
    CMP_EXPORT(sysethernetgetcapabilities, "sysethernetgetcapabilities", 0x7DDC367B, CM_EXPORT_VERSION),
    CMP_EXPORT(openethernet, "openethernet", 0, 0),
    CMP_EXPORT(sendethframe, "sendethframe", 0, 0),
    CMP_EXPORT(getethframe, "getethframe", 0, 0),
    CMP_EXPORT(sendIPethframe, "sendIPethframe", 0, 0),
    CMP_EXPORT(getIPethframe, "getIPethframe", 0, 0),
    CMP_EXPORT(closeethernet, "closeethernet", 0, 0),
    CMP_EXPORT(getnumberofadapters, "getnumberofadapters", 0, 0),
    CMP_EXPORT(getadapterinfo, "getadapterinfo", 0, 0),
    CMP_EXPORT_END};
RTS_EXTERN_C RTS_RESULT SysEthernetExportFunctions(void) {
  // The functions of the older interface stand in the table with 0 for both numbers, the newer
  // ones with a number of their own and CM_EXPORT_VERSION. CMP_EXPORT_END has to stay the last
  // entry, as no length is passed.
  return CMRegisterApi(s_exports, nullptr, 1, CMPID_SysEthernet);
}

RTS_EXTERN_C RTS_RESULT SysEthernetHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT2:
      return SysEthernetInit2();
    case CH_INIT3:
      return SysEthernetInit3();
    case CH_EXIT2:
      return SysEthernetExit2();
    // Pairs with SysEthernetAllocate in the entry routine, not with a CH_INIT stage, so it belongs
    // after CH_EXIT2.
    case CH_EXIT_SYSTEM:
      return SysEthernetFree();
    // Stages the component has no work for must answer ERR_OK, so that they do not look like
    // failures.
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT SysEthernetEntry(CMP_INIT_RECORD* pInitRecord) {
  RTS_RESULT result = CMPInitRecord(pInitRecord, CMPID_SysEthernet, SysEthernetHook, SysEthernetExportFunctions);
  // Memory is allocated only once the init record was filled; a failed allocation becomes the
  // result of the entry routine.
  return result == ERR_OK ? SysEthernetAllocate() : result;
}
