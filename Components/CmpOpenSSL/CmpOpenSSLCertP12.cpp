// PKCS#12 key stores: an own certificate with its private key comes in from
// one (into the own level, the key into the key store) and goes out as one.
//
// Key stores are read in the component's library context, which has the
// "legacy" provider besides the default one: key stores of older tools,
// encrypted with RC2 or RC4, are read as well. New key stores use the
// library's current defaults (AES-256-CBC with PBKDF2 for key and
// certificate, an HMAC-SHA-256 MAC). The password is never logged and never
// copied.
#include <limits.h>
#include <string.h>

#include <memory>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "CMUtils.h"
#include "CmpOpenSSLInternal.h"

namespace {

struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};

// The import result of the library's errors that ended the reading.
RTS_RESULT MapParseError() {
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) != ERR_LIB_PKCS12) return X509_P12_ERROR_OTHER;
  if (ERR_GET_REASON(last) == PKCS12_R_MAC_VERIFY_FAILURE) return X509_P12_ERROR_MAC;
  if (ERR_GET_REASON(last) != PKCS12_R_PARSE_ERROR) return X509_P12_ERROR_OTHER;
  RTS_RESULT result = X509_P12_ERROR_PARSE;
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    if (ERR_GET_LIB(e) != ERR_LIB_EVP) continue;
    if (ERR_GET_REASON(e) == EVP_R_UNKNOWN_CIPHER) result = X509_P12_ERROR_UNKNOWN_CIPHER;
    else if (ERR_GET_REASON(e) == EVP_R_UNKNOWN_DIGEST) result = X509_P12_ERROR_UNKNOWN_DIGEST;
    else if (ERR_GET_REASON(e) == 169) result = X509_P12_ERROR_EVP_169;
  }
  return result;
}

// Reads the key store in the component's library context: the object is
// made in that context first and the encoding read into it, so that its
// contents are decrypted and verified there.
PKCS12* ReadKeyStore(const RtsByteString& data) {
  PKCS12* p12 = PKCS12_init_ex(NID_pkcs7_data, OpenSSLLibContext(), nullptr);
  const unsigned char* at = data.pByData;
  if (p12 != nullptr && d2i_PKCS12(&p12, &at, static_cast<long>(data.ulLength)) == nullptr) return nullptr;
  return p12;
}

// Whether UTF-8 text: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool IsUtf8(const char* pszText) {
  const auto* p = reinterpret_cast<const unsigned char*>(pszText);
  while (*p != 0) {
    const unsigned char c = *p;
    int follow = 0;
    unsigned long code = 0;
    if (c < 0x80) {
      p++;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) follow = 1, code = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) follow = 2, code = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) follow = 3, code = c & 0x07;
    else return false;
    p++;
    for (int i = 0; i < follow; i++, p++) {
      if ((*p & 0xC0) != 0x80) return false;
      code = (code << 6) | (*p & 0x3F);
    }
    if ((follow == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (follow == 3 && (code < 0x10000 || code > 0x10FFFF)))
      return false;
  }
  return true;
}

bool KeyFileExists(const RTS_UI8 (&id)[CRYPTO_KEY_ID_SIZE]) {
  RTS_UI8 copy[CRYPTO_KEY_ID_SIZE];
  memcpy(copy, id, sizeof copy);
  RtsByteString keyId{sizeof copy, sizeof copy, copy, 0};
  RtsCryptoKey key{};
  if (CryptoLoadPrivateKey(keyId, &key) != ERR_OK) return false;
  CryptoKeyExit(&key);
  return true;
}

// Stores the key (its reference taken over) and adds the certificate of the
// handle to the own level; a key file this wrote goes again on failure.
RTS_RESULT StoreOwn(RTS_HANDLE hStore, RTS_HANDLE hUseCase, RTS_HANDLE hCert, EVP_PKEY* pKey, RTS_UI32 bExportable) {
  RTS_UI8 id[CRYPTO_KEY_ID_SIZE];
  if (!OpenSSLKeyIdentifier(pKey, id)) {
    EVP_PKEY_free(pKey);
    return ERR_FAILED;
  }
  const bool existed = KeyFileExists(id);
  RtsCryptoKey key{};
  if (CryptoKeyAdd(pKey, CRYPTO_KEY_KIND_PAIR, bExportable ? CRYPTO_KEY_FLAG_EXPORTABLE : 0, &key) != ERR_OK)
    return ERR_NO_MEMORY;
  RTS_UI8 stored[CRYPTO_KEY_ID_SIZE];
  RtsByteString keyId{0, sizeof stored, stored, 0};
  RTS_RESULT result = CryptoStorePrivateKey(key, &keyId) == ERR_OK ? ERR_OK : ERR_FAILED;
  CryptoKeyExit(&key);
  if (result == ERR_OK) result = X509CertStoreAddCert(hStore, hUseCase, hCert, X509_TRUST_LEVEL_OWN);
  if (result != ERR_OK && !existed) {
    RtsByteString written{CRYPTO_KEY_ID_SIZE, CRYPTO_KEY_ID_SIZE, id, 0};
    CryptoDeletePrivateKey(written);
  }
  return result;
}

}  // namespace

extern "C" {

RTS_HANDLE X509CertStoreImportCertP12(RTS_HANDLE hStore, RTS_HANDLE hUseCase, RtsByteString* pData,
                                      const char* pszPassword, RTS_UI32 bExportable, RTS_RESULT* pResult) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "X509CertStoreImportCertP12") != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  if (hStore == RTS_INVALID_HANDLE || pData == nullptr || pData->pByData == nullptr || pData->ulLength == 0)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  if (OpenSSLCertStoreCheckHandle(hStore) != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_INVALID_HANDLE, RTS_INVALID_HANDLE);
  ERR_clear_error();
  std::unique_ptr<PKCS12, Pkcs12Free> p12(ReadKeyStore(*pData));
  EVP_PKEY* rawKey = nullptr;
  X509* rawCert = nullptr;
  STACK_OF(X509)* rawOthers = nullptr;
  if (!p12 || PKCS12_parse(p12.get(), pszPassword, &rawKey, &rawCert, &rawOthers) != 1) {
    const RTS_RESULT mapped = MapParseError();
    ERR_clear_error();
    return CMUtlAnswer<RTS_HANDLE>(pResult, mapped, RTS_INVALID_HANDLE);
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key(rawKey);
  std::unique_ptr<X509, X509Free> cert(rawCert);
  // Further (CA) certificates are not taken. The library picks the
  // certificate that matches the key and hands every other one out as a
  // further certificate: certificates without the picked one mean that
  // there is no key or that it belongs to none of them.
  std::unique_ptr<STACK_OF(X509), X509StackFree> others(rawOthers);
  ERR_clear_error();
  RTS_RESULT result = ERR_OK;
  const bool hasCertificate = cert || sk_X509_num(others.get()) > 0;
  if (!hasCertificate) result = X509_P12_ERROR_NO_CERTIFICATE;
  else if (!key) result = X509_P12_ERROR_NO_KEY;
  else if (!cert || X509_check_private_key(cert.get(), key.get()) != 1) result = X509_P12_ERROR_KEY_MISMATCH;
  ERR_clear_error();
  if (result != ERR_OK) return CMUtlAnswer<RTS_HANDLE>(pResult, result, RTS_INVALID_HANDLE);
  // The handle's certificate from its encoding, in the component's context.
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  X509* own = length > 0 ? OpenSSLCertFromDer(der, static_cast<size_t>(length)) : nullptr;
  OPENSSL_free(der);
  if (own == nullptr) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  const RTS_HANDLE handle = OpenSSLCertHandleNew(own, X509_TRUST_LEVEL_OWN, 1, &result);
  if (result != ERR_OK) return CMUtlAnswer<RTS_HANDLE>(pResult, result, RTS_INVALID_HANDLE);
  result = StoreOwn(hStore, hUseCase, handle, key.release(), bExportable);
  if (result != ERR_OK) {
    X509CertClose(handle);
    return CMUtlAnswer<RTS_HANDLE>(pResult, result, RTS_INVALID_HANDLE);
  }
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, handle);
}

RTS_RESULT X509CertStoreExportCertP12(RTS_HANDLE hStore, RTS_HANDLE hCert, RtsByteString* pOut, const char* pszPassword,
                                      RTS_UI32 bAllowNonExportable, RTS_UI32* pbExportable) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "X509CertStoreExportCertP12") != ERR_OK) return ERR_FAILED;
  if (pszPassword != nullptr && pszPassword[0] != 0 && !IsUtf8(pszPassword)) return ERR_INVALID_CHARACTER;
  if (hStore == RTS_INVALID_HANDLE || pOut == nullptr) return ERR_PARAMETER;
  RtsCryptoKey key{};
  if (RTS_RESULT fetched = X509CertGetPrivateKey(hStore, hCert, &key); fetched != ERR_OK) return fetched;
  CRYPTO_KEY_ENTRY* entry = CryptoKeyAcquire(&key);
  const bool exportable = entry != nullptr && (CryptoKeyFlags(entry) & CRYPTO_KEY_FLAG_EXPORTABLE) != 0;
  if (pbExportable != nullptr) *pbExportable = exportable ? 1 : 0;
  RTS_RESULT result = ERR_OK;
  if (entry == nullptr) result = ERR_FAILED;
  else if (!exportable && !bAllowNonExportable) result = ERR_OPERATION_DENIED;
  X509_CERT_HANDLE* handle = result == ERR_OK ? OpenSSLCertHandleAcquire(hCert) : nullptr;
  if (result == ERR_OK && handle == nullptr) result = ERR_INVALID_HANDLE;
  if (result == ERR_OK) {
    const char* password = pszPassword != nullptr && pszPassword[0] != 0 ? pszPassword : nullptr;
    std::unique_ptr<PKCS12, Pkcs12Free> p12(PKCS12_create_ex(password, nullptr, CryptoKeyObject(entry), handle->pCert,
                                                             nullptr, 0, 0, 0, 0, 0, OpenSSLLibContext(), nullptr));
    const int length = p12 ? i2d_PKCS12(p12.get(), nullptr) : 0;
    if (length <= 0) result = ERR_FAILED;
    else if (pOut->pByData == nullptr) pOut->ulLength = static_cast<RTS_UI32>(length);  // the size only
    else if (pOut->ulCapacity < static_cast<RTS_UI32>(length)) result = ERR_BUFFERSIZE;
    else {
      unsigned char* at = pOut->pByData;
      if (i2d_PKCS12(p12.get(), &at) == length) pOut->ulLength = static_cast<RTS_UI32>(length);
      else {
        CryptoClearOutput(pOut, nullptr);
        result = ERR_FAILED;
      }
    }
    ERR_clear_error();
  }
  OpenSSLCertHandleRelease(handle);
  CryptoKeyRelease(entry);
  CryptoKeyExit(&key);
  return result;
}

}  // extern "C"
