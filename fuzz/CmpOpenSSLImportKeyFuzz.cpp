// Fuzz target of the crypto API's key import: any bytes as a public or
// private key, DER or PEM.
//
// The first byte chooses the form (bit 0: PEM, bit 1: private key); the rest
// is the key. Beyond what the sanitizers see, the target checks what the
// import promises: a key that imports exports its public key, which imports
// again as the same key; a private key exports as a private key again; the
// exit of the key leaves no entry; and a second import of the same input
// leaves the runtime's heap where the first one left it. The component runs
// in the real runtime, started once on a simulated device with the rows it
// needs.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "CMPComponent.h"
#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemGC.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "CmpSecurityManager.h"
#include "CmpSettings.h"
#include "CryptoTestRows.h"
#include "OpenSSLFuzzRuntime.h"
#include "SysCrypto.h"
#include "SysDir.h"
#include "SysFile.h"
#include "SysTask.h"
#include "TestDevice.h"

namespace {

constexpr size_t kMaxKey = 16384;

std::vector<RTS_UI8> Export(const RtsCryptoKey& key, RTS_UI8 bPEM, RTS_UI8 bPrivate, RTS_RESULT* pResult) {
  RtsByteString sizeOnly{0, 0, nullptr, 0};
  *pResult = CryptoExportAsymmetricKey(key, bPEM, bPrivate, &sizeOnly);
  if (*pResult != ERR_OK) return {};
  std::vector<RTS_UI8> out(sizeOnly.ulLength);
  RtsByteString s{0, static_cast<RTS_UI32>(out.size()), out.data(), 0};
  *pResult = CryptoExportAsymmetricKey(key, bPEM, bPrivate, &s);
  FUZZ_CHECK(*pResult == ERR_OK && s.ulLength == out.size());
  return out;
}

void ImportOnce(const uint8_t* data, size_t size, RTS_UI8 bPEM, RTS_UI8 bPrivate) {
  std::vector<RTS_UI8> copy(data, data + size);
  RtsByteString keyData{static_cast<RTS_UI32>(size), static_cast<RTS_UI32>(size), copy.empty() ? nullptr : copy.data(),
                        0};
  RtsCryptoKey key{};
  const RTS_RESULT result = CryptoImportAsymmetricKey(keyData, bPEM, bPrivate, &key);
  FUZZ_CHECK(result == ERR_OK || result == ERR_FAILED || (result == ERR_PARAMETER && size == 0));
  if (result != ERR_OK) return;
  FUZZ_CHECK(key.ulKeyType == CRYPTO_KEY_TYPE_KEY_ID);

  RTS_RESULT step = ERR_FAILED;
  std::vector<RTS_UI8> publicKey = Export(key, 0, 0, &step);
  if (step == ERR_OK) {
    RtsCryptoKey again{};
    RtsByteString der{static_cast<RTS_UI32>(publicKey.size()), static_cast<RTS_UI32>(publicKey.size()),
                      publicKey.data(), 0};
    FUZZ_CHECK(CryptoImportAsymmetricKey(der, 0, 0, &again) == ERR_OK);
    FUZZ_CHECK(Export(again, 0, 0, &step) == publicKey);
    FUZZ_CHECK(CryptoKeyExit(&again) == ERR_OK);
  }
  Export(key, 1, 0, &step);
  std::vector<RTS_UI8> privateKey = Export(key, 0, 1, &step);
  FUZZ_CHECK(bPrivate ? step != ERR_UNAVAILABLE : step == ERR_UNAVAILABLE);
  RTS_RESULT length = ERR_FAILED;
  CryptoGetAsymmetricKeyLength(key, &length);

  RtsCryptoKey copyOfKey = key;
  FUZZ_CHECK(CryptoKeyExit(&key) == ERR_OK);
  FUZZ_CHECK(CryptoGetAsymmetricKeyLength(copyOfKey, &length) == 0 && length == ERR_PARAMETER);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxKey) return 0;
  FuzzCryptoRuntime();
  const RTS_UI8 bPEM = data[0] & 1, bPrivate = (data[0] >> 1) & 1;
  ImportOnce(data + 1, size - 1, bPEM, bPrivate);
  RTS_RESULT result = ERR_FAILED;
  const RTS_UI32 heap = MemGCGetCurrentHeapSize(&result);
  ImportOnce(data + 1, size - 1, bPEM, bPrivate);
  FUZZ_CHECK(MemGCGetCurrentHeapSize(&result) == heap);
  return 0;
}
