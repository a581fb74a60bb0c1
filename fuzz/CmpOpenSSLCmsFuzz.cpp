// Fuzz target of the CMS verification: any bytes as signed data, DER or
// PEM, attached or with a detached content. The first byte chooses between
// the bytes themselves and the bytes laid over a valid signed message of a
// signer the store trusts (made once by the library), its second the
// encoding and the form. Beyond what the sanitizers see, the target checks
// that the verification answers one of its results, that content is handed
// out only on success, and that a signer handle comes only with success.
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "OpenSSLFuzzRuntime.h"

namespace {

const uint8_t kContent[] = "signed download content of the fuzz target";

const std::vector<uint8_t>& ValidSignedData() {
  static const std::vector<uint8_t> data = [] {
    const RTS_HANDLE store = FuzzCertStore();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    FUZZ_CHECK(key != nullptr && cert != nullptr);
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Fuzz Signer"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365 * 20);
    X509_set_pubkey(cert, key);
    FUZZ_CHECK(X509_sign(cert, key, EVP_sha256()) > 0);
    BIO* content = BIO_new_mem_buf(kContent, sizeof kContent);
    CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, content, CMS_BINARY);
    FUZZ_CHECK(cms != nullptr);
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms, &der);
    FUZZ_CHECK(length > 0);
    std::vector<uint8_t> out(der, der + length);
    OPENSSL_free(der);
    // The signer is a trust anchor of the store.
    unsigned char* certDer = nullptr;
    const int certLength = i2d_X509(cert, &certDer);
    RtsByteString certIn{static_cast<RTS_UI32>(certLength), static_cast<RTS_UI32>(certLength), certDer, 0};
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = X509ParseCertificate(&certIn, X509_ENCODING_DER, &result);
    FUZZ_CHECK(result == ERR_OK);
    FUZZ_CHECK(X509CertStoreAddCert(store, nullptr, h, X509_TRUST_LEVEL_TRUSTED) == ERR_OK);
    X509CertClose(h);
    OPENSSL_free(certDer);
    CMS_ContentInfo_free(cms);
    BIO_free(content);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
  }();
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const RTS_HANDLE store = FuzzCertStore();
  if (size < 2) return 0;
  const uint8_t form = data[1];
  std::vector<uint8_t> first(data, data + 1);
  first.insert(first.end(), data + 2, data + size);
  std::vector<uint8_t> input = FuzzOverlay(ValidSignedData(), first.data(), first.size());
  if (input.empty()) return 0;
  RtsByteString in{static_cast<RTS_UI32>(input.size()), static_cast<RTS_UI32>(input.size()), input.data(), 0};
  std::vector<uint8_t> detachedBytes(kContent, kContent + sizeof kContent);
  RtsByteString detached{static_cast<RTS_UI32>(detachedBytes.size()), static_cast<RTS_UI32>(detachedBytes.size()),
                         detachedBytes.data(), 0};
  std::vector<uint8_t> out(4096, 0xEE);
  RtsByteString content{0, static_cast<RTS_UI32>(out.size()), out.data(), 0};
  RTS_HANDLE signer = RTS_INVALID_HANDLE;
  const RTS_I16 encoding = (form & 1) ? X509_ENCODING_PEM : X509_ENCODING_DER;
  const bool useDetached = (form & 2) != 0;
  const RTS_RESULT result =
      X509CertCmsVerify2(store, &in, encoding, useDetached ? &detached : nullptr, &content, &signer);
  FUZZ_CHECK(result == ERR_OK || result == ERR_PARAMETER || result == ERR_NO_MEMORY ||
             result == ERR_SIGNATURE_MISMATCH || result == X509_VERIFY_CERT_UNTRUSTED);
  if (result == ERR_OK) {
    if (signer != RTS_INVALID_HANDLE) FUZZ_CHECK(X509CertClose(signer) == ERR_OK);
  } else {
    FUZZ_CHECK(signer == RTS_INVALID_HANDLE);
    FUZZ_CHECK(content.ulLength == 0);
    if (!useDetached && result != ERR_PARAMETER)
      for (uint8_t b : out) FUZZ_CHECK(b == 0);
  }
  return 0;
}
