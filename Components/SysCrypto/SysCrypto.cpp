// Generic part of SysCrypto: the provider object of CLASSID_CSysCrypto and the
// record that offers its interface to the crypto component.
#include "SysCrypto.h"

#include <string.h>

#include "CMUtils.h"
#include "SysCryptoInternal.h"

namespace {

SYSCRYPTO_PROVIDER s_object;

// Handed to the crypto component; the interface pointer is filled at
// CH_INIT_SYSTEM.
OPENSSL_ENTROPY_PROVIDER s_record = {sizeof(OPENSSL_ENTROPY_PROVIDER),
                                     CMPID_SysCrypto,
                                     static_cast<IEntropyRandom*>(RTS_INVALID_HANDLE),
                                     8,
                                     CM_CORE_VERSION,
                                     1,
                                     0};

RTS_UI32 ProviderAddRef(CMP_INSTANCE_BASE* pBase) { return pBase ? ++pBase->iRefCount : 0; }

RTS_UI32 ProviderRelease(CMP_INSTANCE_BASE* pBase) {
  if (pBase == nullptr) return 0;
  if (pBase->iRefCount > 0) pBase->iRefCount--;
  return pBase->iRefCount;
}

void* ProviderQueryInterface(CMP_INSTANCE_BASE* pBase, ITFID itfId, RTS_RESULT* pResult) {
  if (pBase != &s_object.base) return CMUtlAnswer<void*>(pResult, ERR_PARAMETER, nullptr);
  if (itfId == 0) {
    pBase->iRefCount++;
    return CMUtlAnswer<void*>(pResult, ERR_OK, pBase);
  }
  if (itfId == ITFID_ISysCryptoRandom) {
    s_object.random.pBase = pBase;
    s_object.random.pfGetRandom = SysCryptoGetRandom;
    s_object.pRandom = &s_object.random;
    pBase->iRefCount++;
    return CMUtlAnswer<void*>(pResult, ERR_OK, &s_object.random);
  }
  return CMUtlAnswer<void*>(pResult, ERR_FAILED, nullptr);
}

}  // namespace

extern "C" {

RTS_HANDLE SysCryptoCreateInstance(CLASSID classId, RTS_RESULT* pResult) {
  if (classId != CLASSID_CSysCrypto) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, nullptr);
  memset(&s_object, 0, sizeof s_object);
  s_object.base.hInstance = &s_object;
  s_object.base.AddRef = ProviderAddRef;
  s_object.base.Release = ProviderRelease;
  s_object.base.QueryInterface = ProviderQueryInterface;
  s_object.base.iRefCount = 1;
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, &s_object);
}

RTS_RESULT SysCryptoDeleteInstance(RTS_HANDLE hInstance) {
  if (hInstance != &s_object) return ERR_PARAMETER;
  if (ProviderRelease(&s_object.base) == 0) memset(&s_object, 0, sizeof s_object);
  return ERR_OK;
}

const OPENSSL_ENTROPY_PROVIDER* SysCryptoGetEntropyProvider(void) { return &s_record; }

}  // extern "C"

RTS_RESULT SysCryptoInitSystem() {
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE object = SysCryptoCreateInstance(CLASSID_CSysCrypto, &result);
  if (object == nullptr) return result;
  void* random = s_object.base.QueryInterface(&s_object.base, ITFID_ISysCryptoRandom, &result);
  if (random == nullptr) return result;
  s_record.pRandom = static_cast<IEntropyRandom*>(random);
  return ERR_OK;
}

RTS_RESULT SysCryptoPostInit() {
  // A provider set already (a second runtime start in the same process) is
  // this very record: nothing is lost.
  CmpOpenSSLSetEntropyProvider(&s_record);
  return ERR_OK;
}

RTS_RESULT SysCryptoExitSystem() {
  // One reference from the creation, one from the interface query.
  while (s_object.base.iRefCount > 0) SysCryptoDeleteInstance(&s_object);
  s_record.pRandom = static_cast<IEntropyRandom*>(RTS_INVALID_HANDLE);
  return ERR_OK;
}
