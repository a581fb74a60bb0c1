// The random generator of the crypto component over the entropy provider.
#include <string.h>

#include "CMUtils.h"
#include "CmpOpenSSL.h"
#include "CmpOpenSSLInternal.h"
#include "SysSemInline.h"

namespace {

SYSSEM_LOCK s_providerLock;
OPENSSL_ENTROPY_PROVIDER s_provider;
bool s_hasProvider = false;

bool IsUsable(const IEntropyRandom* pRandom) {
  return pRandom != nullptr && pRandom != RTS_INVALID_HANDLE && pRandom->pBase != nullptr &&
         pRandom->pfGetRandom != nullptr;
}

}  // namespace

extern "C" {

RTS_RESULT CmpOpenSSLSetEntropyProvider(const OPENSSL_ENTROPY_PROVIDER* pProvider) {
  if (pProvider == nullptr) return ERR_PARAMETER;
  SysSemScope lock(&s_providerLock);
  if (s_hasProvider) return ERR_FAILED;
  memset(&s_provider, 0, sizeof s_provider);
  const RTS_SIZE size = pProvider->ulSize < sizeof s_provider ? pProvider->ulSize : sizeof s_provider;
  memcpy(&s_provider, pProvider, size);
  s_hasProvider = true;
  return ERR_OK;
}

RTS_RESULT CryptoGenerateRandomNumber(RTS_UI32 ulCount, RtsByteString* pRandom) {
  if (pRandom == nullptr || pRandom->pByData == nullptr || pRandom->ulCapacity == 0 || ulCount == 0 ||
      ulCount > pRandom->ulCapacity)
    return ERR_PARAMETER;
  IEntropyRandom* random = nullptr;
  {
    SysSemScope lock(&s_providerLock);
    if (s_hasProvider) random = s_provider.pRandom;
  }
  if (!IsUsable(random)) return ERR_FAILED;
  RTS_UI32 bits = 0;
  if (random->pfGetRandom(random->pBase->hInstance, pRandom->pByData, ulCount, &bits) != ERR_OK) return ERR_FAILED;
  pRandom->ulLength = ulCount;
  return ERR_OK;
}

RTS_RESULT CryptoRtsByteStringInit(RtsByteString* pString) {
  if (pString == nullptr) return ERR_PARAMETER;
  memset(pString, 0, sizeof *pString);
  return ERR_OK;
}

}  // extern "C"

void CmpOpenSSLClearEntropyProvider() {
  SysSemScope lock(&s_providerLock);
  memset(&s_provider, 0, sizeof s_provider);
  s_hasProvider = false;
}
