// Component frame of SysCrypto: hook and entry routine with class
// CLASSID_CSysCrypto; the export table is empty.
#include "CMPComponent.h"
#include "SysCrypto.h"
#include "SysCryptoInternal.h"

RTS_EXTERN_C RTS_RESULT SysCryptoHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT_SYSTEM:
      return SysCryptoInitSystem();
    case CH_POST_INIT:
      return SysCryptoPostInit();
    case CH_EXIT_SYSTEM:
      return SysCryptoExitSystem();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT SysCryptoEntry(CMP_INIT_RECORD* pInitRecord) {
  RTS_RESULT result = CMPInitRecord(pInitRecord, CMPID_SysCrypto, SysCryptoHook, nullptr, SysCryptoCreateInstance,
                                    SysCryptoDeleteInstance);
  if (result == ERR_OK) CMRegisterClass(CMPID_SysCrypto, CLASSID_CSysCrypto);
  return result;
}
