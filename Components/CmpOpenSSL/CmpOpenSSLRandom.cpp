// The random generator: the library's generator of the component's context,
// with the entropy provider's bytes mixed into its seed at CH_POST_INIT and
// nonce data (the calling task and the time) mixed into every draw. The
// component runs only once the provider has delivered a full seed and the
// library reports its generator ready.
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "CMUtils.h"
#include "CmpOpenSSLInternal.h"
#include "SysSemInline.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

// The seed the generator's strength asks for, drawn from the provider in
// requests of kProviderRequestBytes; a provider that reports little entropy
// per request is asked at most kProviderMaxRequests times.
constexpr RTS_UI32 kSeedBits = 256;
constexpr RTS_UI32 kProviderRequestBytes = 8;
constexpr RTS_UI32 kProviderMaxRequests = 64;
constexpr RTS_UI32 kNonceBytes = 16;

SYSSEM_LOCK s_providerLock;
OPENSSL_ENTROPY_PROVIDER s_provider;
bool s_hasProvider = false;
bool s_providerMixedIn = false;

bool IsUsable(const IEntropyRandom* pRandom) {
  return pRandom != nullptr && pRandom != RTS_INVALID_HANDLE && pRandom->pBase != nullptr &&
         pRandom->pfGetRandom != nullptr;
}

// The calling task's handle as u32, four zero bytes and the time in
// nanoseconds.
void NonceData(RTS_UI8 (&nonce)[kNonceBytes]) {
  RTS_HANDLE task = RTS_INVALID_HANDLE;
  SysTaskGetCurrent(&task);
  const auto handle = static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(task));
  RTS_UI64 ns = 0;
  SysTimeGetNs(&ns);
  memset(nonce, 0, sizeof nonce);
  memcpy(nonce, &handle, sizeof handle);
  memcpy(nonce + 8, &ns, sizeof ns);
}

// Under the provider lock: the provider's seed and the nonce as additional
// input of a reseed of the context's primary generator.
bool MixInProvider(OSSL_LIB_CTX* context) {
  IEntropyRandom* random = s_hasProvider ? s_provider.pRandom : nullptr;
  if (!IsUsable(random)) return false;
  EVP_RAND_CTX* primary = RAND_get0_primary(context);
  if (primary == nullptr) return false;
  RTS_UI8 seed[kProviderMaxRequests * kProviderRequestBytes + kNonceBytes];
  RTS_UI32 bytes = 0, bits = 0;
  for (RTS_UI32 i = 0; i < kProviderMaxRequests && bits < kSeedBits; i++) {
    RTS_UI32 reported = 0;
    if (random->pfGetRandom(random->pBase->hInstance, seed + bytes, kProviderRequestBytes, &reported) != ERR_OK) break;
    bytes += kProviderRequestBytes;
    bits += reported;
  }
  bool mixed = false;
  if (bits >= kSeedBits) {
    RTS_UI8 nonce[kNonceBytes];
    NonceData(nonce);
    memcpy(seed + bytes, nonce, sizeof nonce);
    mixed = EVP_RAND_reseed(primary, 0, nullptr, 0, seed, bytes + kNonceBytes) == 1;
  }
  OPENSSL_cleanse(seed, sizeof seed);
  return mixed;
}

}  // namespace

extern "C" {

RTS_RESULT CmpOpenSSLSetEntropyProvider(const OPENSSL_ENTROPY_PROVIDER* pProvider) {
  if (pProvider == nullptr) return ERR_PARAMETER;
  {
    SysSemScope lock(&s_providerLock);
    if (s_hasProvider) return ERR_FAILED;
    memset(&s_provider, 0, sizeof s_provider);
    const RTS_SIZE size = pProvider->ulSize < sizeof s_provider ? pProvider->ulSize : sizeof s_provider;
    memcpy(&s_provider, pProvider, size);
    s_hasProvider = true;
  }
  return CmpOpenSSLInitRand();
}

RTS_UI32 CmpOpenSSLInitRand(void) {
  OSSL_LIB_CTX* context = OpenSSLLibContext();
  if (context == nullptr) return 1;
  SysSemScope lock(&s_providerLock);
  if (!s_providerMixedIn) s_providerMixedIn = MixInProvider(context);
  if (!s_providerMixedIn) return 1;
  EVP_RAND_CTX* primary = RAND_get0_primary(context);
  return primary != nullptr && EVP_RAND_get_state(primary) == EVP_RAND_STATE_READY ? 0 : 1;
}

RTS_RESULT CryptoGenerateRandomNumber(RTS_UI32 ulCount, RtsByteString* pRandom) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoGenerateRandomNumber") != ERR_OK) return ERR_FAILED;
  if (pRandom == nullptr || pRandom->pByData == nullptr || pRandom->ulCapacity == 0 || ulCount == 0 ||
      ulCount > pRandom->ulCapacity)
    return ERR_PARAMETER;
  if (OpenSSLRandomBytes(pRandom->pByData, ulCount) != ERR_OK) {
    memset(pRandom->pByData, 0, pRandom->ulCapacity);
    pRandom->ulLength = 0;
    return ERR_FAILED;
  }
  pRandom->ulLength = ulCount;
  return ERR_OK;
}

}  // extern "C"

RTS_RESULT OpenSSLRandomBytes(RTS_UI8* pbyBuffer, RTS_UI32 ulCount) {
  OSSL_LIB_CTX* context = OpenSSLLibContext();
  EVP_RAND_CTX* generator = context ? RAND_get0_public(context) : nullptr;
  if (generator == nullptr || pbyBuffer == nullptr) return ERR_FAILED;
  RTS_UI8 nonce[kNonceBytes];
  NonceData(nonce);
  return EVP_RAND_generate(generator, pbyBuffer, ulCount, 0, 0, nonce, sizeof nonce) == 1 ? ERR_OK : ERR_FAILED;
}

void OpenSSLClearEntropyProvider() {
  SysSemScope lock(&s_providerLock);
  memset(&s_provider, 0, sizeof s_provider);
  s_hasProvider = false;
  s_providerMixedIn = false;
}
