// Fuzz target of the PKCS#12 import: any bytes as a key store, read with a
// fixed password. The first byte chooses between the bytes themselves and
// the bytes laid over a valid key store of the component's own export (so
// that mutations reach the MAC, the decryption and the bags). Beyond what
// the sanitizers see, the target checks that the import answers one of its
// results and that a key store that is taken leaves its certificate in the
// own level with its key, which go again, so that every input starts on the
// same store.
#include "OpenSSLFuzzRuntime.h"

namespace {

constexpr const char* kPassword = "Fuzz-Pw";

const std::vector<uint8_t>& ValidKeyStore() {
  static const std::vector<uint8_t> data = [] {
    const RTS_HANDLE store = FuzzCertStore();
    X509_CERT_INFO info;
    X509CertInfoInit(&info, sizeof info);
    info.ullNotBefore = 1700000000000ull;
    info.ullNotAfter = 4000000000000ull;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE cert = X509CertCreateSelfSigned(store, nullptr, &info, 0, &result);
    FUZZ_CHECK(result == ERR_OK);
    std::vector<uint8_t> out(16384);
    RtsByteString exported{0, static_cast<RTS_UI32>(out.size()), out.data(), 0};
    FUZZ_CHECK(X509CertStoreExportCertP12(store, cert, &exported, kPassword, 1, nullptr) == ERR_OK);
    out.resize(exported.ulLength);
    FUZZ_CHECK(X509CertStoreRemoveCert(store, nullptr, cert, 1) == ERR_OK);
    X509CertClose(cert);
    return out;
  }();
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const RTS_HANDLE store = FuzzCertStore();
  std::vector<uint8_t> input = FuzzOverlay(ValidKeyStore(), data, size);
  if (input.empty()) return 0;
  RtsByteString in{static_cast<RTS_UI32>(input.size()), static_cast<RTS_UI32>(input.size()), input.data(), 0};
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE cert = X509CertStoreImportCertP12(store, nullptr, &in, kPassword, size % 2, &result);
  FUZZ_CHECK((result == ERR_OK) == (cert != RTS_INVALID_HANDLE));
  FUZZ_CHECK(result == ERR_OK || result == ERR_FAILED || result == ERR_NO_MEMORY || result == ERR_DUPLICATE ||
             (result >= X509_P12_ERROR_OTHER && result <= X509_P12_ERROR_NO_CERTIFICATE));
  if (cert != RTS_INVALID_HANDLE) {
    RtsCryptoKey key{};
    FUZZ_CHECK(X509CertGetPrivateKey(store, cert, &key) == ERR_OK);
    X509CertKeyClose(&key);
    FUZZ_CHECK(X509CertStoreRemoveCert(store, nullptr, cert, 1) == ERR_OK);
    FUZZ_CHECK(X509CertClose(cert) == ERR_OK);
  }
  return 0;
}
