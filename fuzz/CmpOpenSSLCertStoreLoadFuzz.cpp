// Fuzz target of the certificate store's loading: any files in its level
// folders and its CRL folder, read at the start of the runtime.
//
// Input: up to kMaxFiles records {u8 selector; u16 length, little-endian;
// bytes}. Selector bits 0-1 choose the folder (trusted, untrusted,
// quarantine, CRLs), bit 2 a name that ends in the temporary suffix of an
// interrupted write. The target writes the files, starts the runtime on
// them and checks what the store promises: every level lists certificates
// in ascending order of their thumbprints, each the SHA-1 digest of its DER
// encoding, no more than its folder has files; no temporary file
// is left; a verification of each trusted certificate with the CRLs checked
// and an import of each CRL file answer; and the runtime shuts down.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CMPComponent.h"
#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "CmpSecurityManager.h"
#include "CmpSettings.h"
#include "CryptoTestRows.h"
#include "SysCrypto.h"
#include "SysDir.h"
#include "SysFile.h"
#include "SysTask.h"
#include "TestDevice.h"

namespace {

#define FUZZ_CHECK(condition)  \
  do {                         \
    if (!(condition)) abort(); \
  } while (0)

constexpr size_t kMaxFiles = 8;
constexpr const char* kHostFolders[] = {"NAND/.pki/trusted/cert/", "NAND/.pki/untrusted/", "NAND/.pki/quarantine/",
                                        "NAND/.pki/trusted/crl/"};
constexpr RTS_I16 kLevels[] = {X509_TRUST_LEVEL_TRUSTED, X509_TRUST_LEVEL_UNTRUSTED, X509_TRUST_LEVEL_QUARANTINE};

TestDevice& Device() {
  static TestDevice* device = new TestDevice();
  return *device;
}

std::vector<RTS_UI8> Sha1(std::vector<RTS_UI8>& data) {
  std::vector<RTS_UI8> digest(20);
  RtsByteString in{static_cast<RTS_UI32>(data.size()), static_cast<RTS_UI32>(data.size()), data.data(), 0};
  RtsByteString out{0, 20, digest.data(), 0};
  FUZZ_CHECK(CryptoGenerateHash(CryptoGetAlgorithmById(CRYPTO_ID_SHA1, nullptr), &in, &out) == ERR_OK);
  return digest;
}

std::vector<RTS_UI8> Der(RTS_HANDLE h) {
  RtsByteString size{0, 0, nullptr, 0};
  FUZZ_CHECK(X509CertGetBinary(h, X509_ENCODING_DER, &size) == ERR_OK && size.ulLength > 0);
  std::vector<RTS_UI8> der(size.ulLength);
  RtsByteString out{0, size.ulLength, der.data(), 0};
  FUZZ_CHECK(X509CertGetBinary(h, X509_ENCODING_DER, &out) == ERR_OK);
  return der;
}

void CheckLevel(RTS_HANDLE hStore, RTS_I16 level, const std::vector<std::string>& files) {
  std::vector<RTS_UI8> previous;
  size_t listed = 0;
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE h = X509CertStoreGetFirstCert(hStore, RTS_INVALID_HANDLE, level, &result);
  while (h != RTS_INVALID_HANDLE) {
    std::vector<RTS_UI8> thumbprint(20);
    RtsByteString t{0, 20, thumbprint.data(), 0};
    FUZZ_CHECK(X509CertGetThumbprint(h, nullptr, &t) == ERR_OK);
    FUZZ_CHECK(thumbprint > previous);
    previous = thumbprint;
    std::vector<RTS_UI8> der = Der(h);
    FUZZ_CHECK(Sha1(der) == thumbprint);
    FUZZ_CHECK(++listed <= files.size());
    RTS_HANDLE next = X509CertStoreGetNextCert(hStore, RTS_INVALID_HANDLE, h, &result);
    FUZZ_CHECK(X509CertClose(h) == ERR_OK);
    h = next;
  }
  FUZZ_CHECK(result == ERR_NO_OBJECT);
}

// A verification of each trusted certificate with the CRLs checked answers
// with a result; one that fails adds the certificate to the quarantine, so
// this comes after the levels were compared with their folders.
void VerifyTrusted(RTS_HANDLE hStore) {
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE h = X509CertStoreGetFirstCert(hStore, RTS_INVALID_HANDLE, X509_TRUST_LEVEL_TRUSTED, &result);
  while (h != RTS_INVALID_HANDLE) {
    const RTS_RESULT verified = X509CertVerify(hStore, h, 0, X509_VERIFY_FLAG_CHECK_CRL);
    FUZZ_CHECK(verified == ERR_OK || (verified >= 0x701 && verified <= 0x738) || verified == ERR_FAILED);
    RTS_HANDLE next = X509CertStoreGetNextCert(hStore, RTS_INVALID_HANDLE, h, &result);
    FUZZ_CHECK(X509CertClose(h) == ERR_OK);
    h = next;
  }
  FUZZ_CHECK(result == ERR_NO_OBJECT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TestDevice& device = Device();
  static const bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  std::error_code ec;
  std::filesystem::remove_all(device.host("NAND/.pki"), ec);
  std::filesystem::remove_all(device.host("NAND/crls"), ec);
  device.writeConfig("[SysFile]\nFilePath=/NAND/\n");

  std::vector<std::string> files[4];
  std::vector<std::string> temporaries;
  size_t at = 0;
  for (size_t n = 0; n < kMaxFiles && at + 3 <= size; n++) {
    const uint8_t selector = data[at];
    const size_t length = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    const std::string content(reinterpret_cast<const char*>(data) + at + 3, length);
    at += 3 + length;
    const size_t folder = selector & 3;
    std::string name = kHostFolders[folder] + std::string("f") + std::to_string(n) + (folder == 3 ? ".crl" : ".der");
    if (selector & 4) {
      name += ".tmp";
      temporaries.push_back(name);
    } else {
      files[folder].push_back(content);
    }
    device.write(name, content);
    device.write("NAND/crls/c" + std::to_string(n), content);
  }

  {
    CMTestRuntime runtime({CRYPTO_TEST_ROWS}, TestDevice::kConfigFile, 0);
    FUZZ_CHECK(runtime.result() == ERR_OK && CmpOpenSSLGetState() == OPENSSL_STATE_RUNNING);
    for (const std::string& t : temporaries) FUZZ_CHECK(!device.exists(t));
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE store = X509CertStoreOpen(0x6543, &result);
    FUZZ_CHECK(result == ERR_OK);
    for (size_t i = 0; i < 3; i++) CheckLevel(store, kLevels[i], files[i]);
    VerifyTrusted(store);
    for (size_t n = 0; n < kMaxFiles; n++) {
      const std::string path = "/NAND/crls/c" + std::to_string(n);
      if (!device.exists(path.substr(1))) break;
      const RTS_RESULT imported = X509CertStoreImportCrl(store, RTS_INVALID_HANDLE, path.c_str());
      FUZZ_CHECK(imported == ERR_OK || imported == ERR_DUPLICATE || imported == ERR_INVALID_CHARACTER);
    }
    FUZZ_CHECK(X509CertStoreClose(store) == ERR_OK);
  }
  return 0;
}
