// Fuzz target of the certificate handles: any bytes as a certificate, DER or
// PEM, read into the content record.
//
// The first byte chooses the encoding (bit 0: PEM); the rest is the data.
// Beyond what the sanitizers see, the target checks what the handle
// promises: every text of the content record ends within its allocation (the
// sanitizers watch the reads); the DER and PEM encodings of a parsed
// certificate, asked for by size first, parse again as an equal certificate
// with the same thumbprint; the property tests answer for a valid handle;
// a closed handle is refused; and a second run of the same input leaves the
// runtime's heap where the first one left it. The component runs in the real
// runtime, started once on a simulated device with the rows it needs.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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

constexpr size_t kMaxCertificate = 32768;

// Reads every byte of a text of the record (up to its terminator).
size_t Touch(const char* text) {
  FUZZ_CHECK(text != nullptr);
  return strlen(text);
}

void TouchOid(const RtsOID& oid) {
  char text[512];
  RtsByteString out{0, sizeof text, reinterpret_cast<RTS_UI8*>(text), 0};
  const RTS_RESULT result = RtsOIDGetId(&oid, &out);
  FUZZ_CHECK(result == ERR_OK || result == ERR_FAILED || result == ERR_BUFFERSIZE);
  out = RtsByteString{0, sizeof text, reinterpret_cast<RTS_UI8*>(text), 0};
  RtsOIDGetName(&oid, &out);
}

void CheckContent(RTS_HANDLE hCert) {
  X509_CERT_INFO info;
  FUZZ_CHECK(X509CertInfoInit(&info, sizeof info) == ERR_OK);
  const RTS_RESULT result = X509CertGetContent(hCert, &info);
  FUZZ_CHECK(result == ERR_OK || result == ERR_FAILED);
  for (const X509_CERT_NAME* name : {&info.issuer, &info.subject})
    for (RTS_UI32 i = 0; i < name->ulCount; i++) {
      Touch(name->pEntries[i].pszValue);
      TouchOid(name->pEntries[i].type);
    }
  for (RTS_UI32 i = 0; i < info.alternativeNames.ulCount; i++) {
    const X509_CERT_ALT_NAME& n = info.alternativeNames.pEntries[i];
    FUZZ_CHECK(n.usType == X509_ALT_NAME_OTHER || n.usType == X509_ALT_NAME_EMAIL || n.usType == X509_ALT_NAME_DNS ||
               n.usType == X509_ALT_NAME_URI || n.usType == X509_ALT_NAME_IPV4 ||
               n.usType == X509_ALT_NAME_REGISTERED_ID);
    if (n.usType == X509_ALT_NAME_EMAIL || n.usType == X509_ALT_NAME_DNS || n.usType == X509_ALT_NAME_URI)
      Touch(n.value.pszText);
    if (n.usType == X509_ALT_NAME_REGISTERED_ID) TouchOid(n.value.registeredId);
  }
  for (RTS_UI32 i = 0; i < info.extendedKeyUsage.ulCount; i++) TouchOid(info.extendedKeyUsage.pOids[i]);
  FUZZ_CHECK(info.ulKeyUsage < (1u << X509_KEY_USAGE_BITS));
  if (info.signatureAlgorithm.ulLength > 0) TouchOid(info.signatureAlgorithm);
  FUZZ_CHECK(X509CertInfoExit(&info) == ERR_OK);
}

std::vector<RTS_UI8> Thumbprint(RTS_HANDLE hCert) {
  std::vector<RTS_UI8> out(X509_THUMBPRINT_SIZE);
  RtsByteString s{0, X509_THUMBPRINT_SIZE, out.data(), 0};
  RTS_UI32 algorithm = 0;
  FUZZ_CHECK(X509CertGetThumbprint(hCert, &algorithm, &s) == ERR_OK && algorithm == CRYPTO_ID_SHA1);
  return out;
}

// The encoding, sized first, parses again as the same certificate.
void CheckEncoding(RTS_HANDLE hCert, RTS_I16 encoding) {
  RtsByteString size{0, 0, nullptr, 0};
  if (X509CertGetBinary(hCert, encoding, &size) != ERR_OK) return;
  std::vector<RTS_UI8> data(size.ulLength);
  if (data.empty()) return;
  RtsByteString shortOut{0, size.ulLength - 1, data.data(), 0};
  FUZZ_CHECK(X509CertGetBinary(hCert, encoding, &shortOut) == ERR_BUFFERSIZE);
  RtsByteString out{0, size.ulLength, data.data(), 0};
  FUZZ_CHECK(X509CertGetBinary(hCert, encoding, &out) == ERR_OK && out.ulLength == size.ulLength);
  RtsByteString in{out.ulLength, out.ulLength, data.data(), 0};
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE again = X509ParseCertificate(&in, encoding, &result);
  FUZZ_CHECK(result == ERR_OK && again != RTS_INVALID_HANDLE);
  FUZZ_CHECK(X509CertCompare(hCert, again) == 1);
  FUZZ_CHECK(Thumbprint(again) == Thumbprint(hCert));
  FUZZ_CHECK(X509CertClose(again) == ERR_OK);
}

void ParseOnce(const uint8_t* data, size_t size, RTS_I16 encoding) {
  std::vector<RTS_UI8> copy(data, data + size);
  RtsByteString in{static_cast<RTS_UI32>(size), static_cast<RTS_UI32>(size), copy.empty() ? nullptr : copy.data(), 0};
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE h = X509ParseCertificate(&in, encoding, &result);
  FUZZ_CHECK((h == RTS_INVALID_HANDLE) == (result != ERR_OK));
  if (h == RTS_INVALID_HANDLE) {
    FUZZ_CHECK(result == ERR_FAILED || (result == ERR_PARAMETER && size == 0));
    return;
  }
  CheckContent(h);
  CheckEncoding(h, X509_ENCODING_DER);
  CheckEncoding(h, X509_ENCODING_PEM);
  RTS_RESULT r = ERR_FAILED;
  RTS_I32 pathLength = 0;
  X509CertIsDateValid(h, &r);
  FUZZ_CHECK(r == ERR_OK);
  X509CertIsSelfSigned(h, &r);
  FUZZ_CHECK(r == ERR_OK);
  X509CertIsAuthority(h, &pathLength, &r);
  FUZZ_CHECK(r == ERR_OK);
  X509CertCheckHost(h, "plc.example.com", 0, &r);
  FUZZ_CHECK(r == ERR_OK);
  const RTS_UI8 ip[4] = {192, 0, 2, 10};
  X509CertCheckIp(h, ip, 0, &r);
  FUZZ_CHECK(r == ERR_OK);
  RtsCryptoKey key{};
  if (X509CertGetPublicKey(h, &key) == ERR_OK) FUZZ_CHECK(X509CertKeyClose(&key) == ERR_OK);
  FUZZ_CHECK(X509CertClose(h) == ERR_OK);
  FUZZ_CHECK(X509CertClose(h) == ERR_INVALID_HANDLE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxCertificate) return 0;
  FuzzCryptoRuntime();
  const RTS_I16 encoding = (data[0] & 1) ? X509_ENCODING_PEM : X509_ENCODING_DER;
  ParseOnce(data + 1, size - 1, encoding);
  RTS_RESULT result = ERR_FAILED;
  const RTS_UI32 heap = MemGCGetCurrentHeapSize(&result);
  ParseOnce(data + 1, size - 1, encoding);
  FUZZ_CHECK(MemGCGetCurrentHeapSize(&result) == heap);
  return 0;
}
