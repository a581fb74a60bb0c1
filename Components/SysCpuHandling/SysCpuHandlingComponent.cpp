// Component frame of SysCpuHandling: export table, import check, hook and
// entry routine.
#include "CMPComponent.h"
#include "SysCpuHandling.h"
#include "SysCpuHandlingInternal.h"

static const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(syscputestandset, "syscputestandset", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(syscputestandreset, "syscputestandreset", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(syscputestandsetbit, "syscputestandsetbit", 0x6A76133F, CM_EXPORT_VERSION),
    CMP_EXPORT(syscpucalliecfuncwithparams, "syscpucalliecfuncwithparams", 0, CM_EXPORT_VERSION),
    CMP_EXPORT(syscpuatomicadd, "syscpuatomicadd", 0x414E4706, CM_EXPORT_VERSION),
    CMP_EXPORT(syscpuatomicadd64, "syscpuatomicadd64", 0xA535E8A0, CM_EXPORT_VERSION),
    CMP_EXPORT(syscpuatomiccompareandswap, "syscpuatomiccompareandswap", 0xCBB4ED00, CM_EXPORT_VERSION),
    CMP_EXPORT_END};
RTS_EXTERN_C RTS_RESULT SysCpuHandlingExportFunctions(void) {
  return CMRegisterApi(s_exports, nullptr, 1, CMPID_SysCpuHandling);
}

// The platform provides the bit test-and-set itself, so nothing is imported;
// one call on a scratch byte makes sure it is there. The byte is the first of
// a whole word, as the primitive works on the aligned word that holds it.
RTS_EXTERN_C RTS_RESULT SysCpuHandlingImportFunctions(void) {
  static RTS_UI32 scratchWord = 0;
  SysCpuTestAndSetBit(&scratchWord, 1, 1, 1);
  return ERR_OK;
}

RTS_EXTERN_C RTS_RESULT SysCpuHandlingHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT2:
      return SysCpuHandlingInit2();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT SysCpuHandlingEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_SysCpuHandling, SysCpuHandlingHook, SysCpuHandlingExportFunctions,
                       CMPCreateNoInstance, CMPDeleteNoInstance, SysCpuHandlingImportFunctions);
}
