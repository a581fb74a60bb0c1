// Component frame of CmpChecksum: export table and entry routine; no hook
// work of its own.
#include "CMPComponent.h"
#include "CmpChecksum.h"

// The entry routine hands the hook and the export function to CMPInitRecord; the export function
// passes this table to CMRegisterApi under the same component id. The table holds the
// record-taking wrappers, not the plain C functions, and its signatures must agree with those
// listed in CmpChecksum.h.
static const CMP_EXPORT_ENTRY s_exports[] = {CMP_EXPORT(crc32update2, "crc32update2", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(crc32update, "crc32update", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(crc32init, "crc32init", 0x4847BC72, CM_EXPORT_VERSION),
                                             CMP_EXPORT(crc32finish, "crc32finish", 0x4BF5AEF0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(crc16update, "crc16update", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(crc16init, "crc16init", 0xED70411E, CM_EXPORT_VERSION),
                                             CMP_EXPORT(crc16finish, "crc16finish", 0x614D590C, CM_EXPORT_VERSION),
                                             CMP_EXPORT_END};
RTS_EXTERN_C RTS_RESULT CmpChecksumExportFunctions(void) {
  // The table's length is not passed, so new entries belong before CMP_EXPORT_END.
  return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpChecksum);
}

// Returns ERR_OK whatever the arguments: the lookup tables are compile-time constants and the
// CRC-32 form is chosen on first use, so nothing needs setting up here.
RTS_EXTERN_C RTS_RESULT CmpChecksumHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }

RTS_EXTERN_C RTS_RESULT CmpChecksumEntry(CMP_INIT_RECORD* pInitRecord) {
  // The result of CMPInitRecord goes back to the caller unchanged.
  return CMPInitRecord(pInitRecord, CMPID_CmpChecksum, CmpChecksumHook, CmpChecksumExportFunctions);
}
