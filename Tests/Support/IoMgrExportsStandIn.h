// For tests that run IEC code linking the I/O manager's exports for compiled
// code before the I/O manager offers them: a row of stand-ins under the
// exports' names that accept every call and count it.
//
//   CMTestRuntime rt({..., IOMGR_EXPORTS_STAND_IN_ROW});
//   EXPECT_GT(g_ioMgrStandIn.reads.load(), 0);
#pragma once

#include <atomic>

#include "CMPComponent.h"
#include "CmpIoMgr.h"
#include "iec_abi.h"

struct IoMgrStandInCalls {
  std::atomic<int> configurations{0};
  std::atomic<int> mappings{0};
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
};
inline IoMgrStandInCalls g_ioMgrStandIn;

inline void IoMgrStandInConfiguration(iomgrupdateconfiguration2_struct* p) {
  g_ioMgrStandIn.configurations++;
  p->Result = ERR_OK;
}
inline void IoMgrStandInMapping(iomgrupdatemapping2_struct* p) {
  g_ioMgrStandIn.mappings++;
  p->Result = ERR_OK;
}
inline void IoMgrStandInRead(iomgrreadinputs_struct* p) {
  g_ioMgrStandIn.reads++;
  p->Result = ERR_OK;
}
inline void IoMgrStandInWrite(iomgrwriteoutputs_struct* p) {
  g_ioMgrStandIn.writes++;
  p->Result = ERR_OK;
}

inline const CMP_EXPORT_ENTRY g_ioMgrStandInExports[] = {
    CMP_EXPORT(IoMgrStandInConfiguration, "iomgrupdateconfiguration2", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(IoMgrStandInMapping, "iomgrupdatemapping2", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(IoMgrStandInRead, "iomgrreadinputs", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(IoMgrStandInWrite, "iomgrwriteoutputs", 0, CM_EXPORT_VERSION), CMP_EXPORT_END};

inline RTS_RESULT IoMgrStandInExportFunctions() {
  return CMRegisterApi(g_ioMgrStandInExports, nullptr, 1, CMPID_CmpIoMgr);
}
inline RTS_RESULT IoMgrStandInHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }
inline RTS_RESULT IoMgrStandInEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpIoMgr, IoMgrStandInHook, IoMgrStandInExportFunctions);
}

#define IOMGR_EXPORTS_STAND_IN_ROW \
  { "CmpIoMgr", IoMgrStandInEntry, 0 }
