// Signed and enveloped content (CMS): verification against the store, whose
// own verification decides on the signer chain (the CMS verification store
// of the store), and decryption for an own certificate with its key.
//
// Content is handed out only when the whole operation succeeded: the library
// writes it while it digests or decrypts, so a failure clears the output.
#include <limits.h>

#include <memory>

#include <openssl/pem.h>
// After pem.h: the PEM forms of CMS are declared with its macros.
#include <openssl/cms.h>
#include <openssl/err.h>

#include "CMUtils.h"
#include "CmpOpenSSLInternal.h"

namespace {

struct CmsFree {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

bool HasData(const RtsByteString* p) { return p != nullptr && p->pByData != nullptr && p->ulLength != 0; }
bool HasRoom(const RtsByteString* p) { return p != nullptr && p->pByData != nullptr && p->ulCapacity != 0; }

// The CMS message of DER or PEM bytes, made in the component's library
// context; null for another encoding or bytes that are none.
CMS_ContentInfo* ReadCms(RtsByteString* pData, RTS_I16 iEncoding) {
  if ((iEncoding != X509_ENCODING_DER && iEncoding != X509_ENCODING_PEM)) return nullptr;
  CMS_ContentInfo* cms = CMS_ContentInfo_new_ex(OpenSSLLibContext(), nullptr);
  if (cms == nullptr) return nullptr;
  CMS_ContentInfo* read = nullptr;
  if (iEncoding == X509_ENCODING_DER) {
    const unsigned char* at = pData->pByData;
    read = d2i_CMS_ContentInfo(&cms, &at, static_cast<long>(pData->ulLength));
  } else {
    std::unique_ptr<BIO, BioFree> bio(OpenSSLBioNewByteString(pData, nullptr, 0));
    read = bio ? PEM_read_bio_CMS(bio.get(), &cms, nullptr, nullptr) : nullptr;
  }
  if (read == nullptr) CMS_ContentInfo_free(cms);
  ERR_clear_error();
  return read;
}

// A library certificate-verification error of the CMS module among the
// queued ones.
bool SignerChainFailed() {
  bool failed = false;
  for (unsigned long e; (e = ERR_get_error()) != 0;)
    failed = failed || (ERR_GET_LIB(e) == ERR_LIB_CMS && ERR_GET_REASON(e) == CMS_R_CERTIFICATE_VERIFY_ERROR);
  return failed;
}

RTS_HANDLE FirstSigner(CMS_ContentInfo* pCms) {
  STACK_OF(X509)* signers = CMS_get0_signers(pCms);
  X509* first = sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
  RTS_HANDLE handle = RTS_INVALID_HANDLE;
  if (first != nullptr) {
    // The handle's certificate from its encoding, its cache filled.
    unsigned char* der = nullptr;
    const int length = i2d_X509(first, &der);
    X509* copy = length > 0 ? OpenSSLCertFromDer(der, static_cast<size_t>(length)) : nullptr;
    OPENSSL_free(der);
    if (copy != nullptr) handle = OpenSSLCertHandleNew(copy, X509_TRUST_LEVEL_NONE, 0, nullptr);
  }
  sk_X509_free(signers);
  ERR_clear_error();
  return handle;
}

}  // namespace

extern "C" {

RTS_RESULT X509CertCmsVerify2(RTS_HANDLE hStore, RtsByteString* pSignedData, RTS_I16 iEncoding,
                              RtsByteString* pDetachedContent, RtsByteString* pContent, RTS_HANDLE* phSigner) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING_OR_SHUT_DOWN, "X509CertCmsVerify2") != ERR_OK) return ERR_FAILED;
  if (phSigner != nullptr) *phSigner = RTS_INVALID_HANDLE;
  if (OpenSSLCertStoreCheckHandle(hStore) != ERR_OK) return ERR_INVALID_HANDLE;
  if (!HasData(pSignedData)) return ERR_PARAMETER;
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(ReadCms(pSignedData, iEncoding));
  if (!cms) return ERR_PARAMETER;
  std::unique_ptr<BIO, BioFree> detached, out;
  if (pDetachedContent != nullptr) {
    if (!HasData(pDetachedContent) || pDetachedContent->ulLength > INT_MAX) return ERR_PARAMETER;
    detached.reset(BIO_new_mem_buf(pDetachedContent->pByData, static_cast<int>(pDetachedContent->ulLength)));
    if (!detached) return ERR_NO_MEMORY;
  } else {
    if (!HasRoom(pContent)) return ERR_PARAMETER;
    out.reset(OpenSSLBioNewByteString(nullptr, pContent, 0));
    if (!out) return ERR_NO_MEMORY;
  }
  X509_STORE* store = OpenSSLCertStoreCmsStore();
  ERR_clear_error();
  const bool verified =
      store != nullptr && CMS_verify(cms.get(), nullptr, store, detached.get(), out.get(), CMS_BINARY) == 1;
  if (!verified) {
    const bool chain = SignerChainFailed();
    if (out) CryptoClearOutput(pContent, nullptr);
    ERR_clear_error();
    return chain ? X509_VERIFY_CERT_UNTRUSTED : ERR_SIGNATURE_MISMATCH;
  }
  if (phSigner != nullptr) *phSigner = FirstSigner(cms.get());
  return ERR_OK;
}

RTS_RESULT X509CertCmsVerify(RTS_HANDLE hStore, RtsByteString* pSignedData, RTS_I16 iEncoding,
                             RtsByteString* pDetachedContent, RtsByteString* pContent) {
  return X509CertCmsVerify2(hStore, pSignedData, iEncoding, pDetachedContent, pContent, nullptr);
}

RTS_RESULT X509CertCmsDecrypt(RTS_HANDLE hStore, RTS_HANDLE hCert, RtsByteString* pEnvelopedData, RTS_I16 iEncoding,
                              RtsByteString* pPlaintext) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING_OR_SHUT_DOWN, "X509CertCmsDecrypt") != ERR_OK) return ERR_FAILED;
  if (OpenSSLCertStoreCheckHandle(hStore) != ERR_OK) return ERR_INVALID_HANDLE;
  if (!HasData(pEnvelopedData) || !HasRoom(pPlaintext)) return ERR_PARAMETER;
  RtsCryptoKey key{};
  if (X509CertGetPrivateKey(hStore, hCert, &key) != ERR_OK) return ERR_PARAMETER;
  CRYPTO_KEY_ENTRY* entry = CryptoKeyAcquire(&key);
  X509_CERT_HANDLE* handle = OpenSSLCertHandleAcquire(hCert);
  RTS_RESULT result = entry != nullptr && handle != nullptr ? ERR_OK : ERR_PARAMETER;
  if (result == ERR_OK) {
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(ReadCms(pEnvelopedData, iEncoding));
    std::unique_ptr<BIO, BioFree> out(OpenSSLBioNewByteString(nullptr, pPlaintext, 0));
    if (!cms || !out ||
        CMS_decrypt(cms.get(), CryptoKeyObject(entry), handle->pCert, nullptr, out.get(), CMS_BINARY) != 1) {
      CryptoClearOutput(pPlaintext, nullptr);
      result = ERR_FAILED;
    }
    ERR_clear_error();
  }
  OpenSSLCertHandleRelease(handle);
  CryptoKeyRelease(entry);
  CryptoKeyExit(&key);
  return result;
}

}  // extern "C"
