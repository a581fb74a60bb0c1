// New own certificates and signing requests: an RSA key pair of the crypto
// API, a self-signed certificate or a signing request built from an
// X509_CERT_INFO, the private key in the key store under its identifier;
// and the generation jobs that run them in X509_ASYNC_TASK_NAME.
//
// A generation either succeeds whole or leaves nothing behind: a failure
// after the key was stored removes the key file again, and a failure after
// the certificate was made closes its handle.
#include <string.h>

#include <memory>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "CMUtils.h"
#include "CmpAsyncMgr.h"
#include "CmpOpenSSLInternal.h"
#include "CmpSettings.h"
#include "SysMem.h"

namespace {

// Bytes of the random serial number of a self-signed certificate: the
// highest bit cleared (a positive number) and the next one set (no leading
// zero byte, so every serial has this length), 126 random bits, well above
// the 64 that make a serial number unpredictable.
constexpr RTS_UI32 kSerialBytes = 16;

// Null unless OpenSSLSetKeyStoredHookForTests sets it. KeyPair::Store calls it once the private
// key is in the key store, so an answer other than ERR_OK produces a failure at the point where a
// key file already exists and has to be removed.
PF_OPENSSL_KEY_STORED_HOOK s_pfKeyStoredHook = nullptr;

// The deleters here let std::unique_ptr own OpenSSL objects, so that each early return in the
// builders frees what was made so far.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct ReqFree {
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
// Frees the extensions as well as the stack that holds them. What goes into a certificate or
// request is a copy, so this stack keeps its own elements until the end.
struct ExtensionsFree {
  void operator()(STACK_OF(X509_EXTENSION) * p) const { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

// Both null and RTS_INVALID_HANDLE count as no handle, because the functions used here and the
// zeroed structures do not agree on one value for it.
bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// A key pair of the crypto API's key table, released with the scope.
class KeyPair {
 public:
  KeyPair() = default;
  // The entry is released before the key it was acquired from, and the key only if the generation
  // filled it. A private key already written to the key store stays there: only Forget deletes it.
  ~KeyPair() {
    CryptoKeyRelease(entry_);
    if (generated_) CryptoKeyExit(&key_);
  }
  // A copy would release the same entry and key a second time.
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  // ERR_OK, ERR_PARAMETER (logged) for a length below the minimum, or
  // ERR_FAILED.
  RTS_RESULT Generate(RTS_UI32 ulKeyLength) {
    // The setting replaces the built-in minimum. If it holds 2048, a requested length of 0 gives
    // 2048 bits, 1024 is refused with ERR_PARAMETER, and 3072 is taken as it is.
    RTS_I32 minimum = OPENSSL_MIN_ASYMMETRIC_KEY_SIZE_DEFAULT;
    SettgGetIntValue(OPENSSL_COMPONENT_NAME, OPENSSL_KEY_MIN_ASYMMETRIC_KEY_SIZE, &minimum,
                     OPENSSL_MIN_ASYMMETRIC_KEY_SIZE_DEFAULT, 0);
    // A negative setting must not reach the cast to unsigned, where it would turn into a huge
    // length. With a setting of zero or less there is no lower bound.
    const RTS_UI32 bits = ulKeyLength == 0 ? static_cast<RTS_UI32>(minimum > 0 ? minimum : 0) : ulKeyLength;
    if (minimum > 0 && bits < static_cast<RTS_UI32>(minimum)) {
      OpenSSLLog(LOG_ERROR, ERR_PARAMETER, "The minimum size of new created private keys is %d bits.",
                 static_cast<int>(minimum));
      return ERR_PARAMETER;
    }
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE rsa = CryptoGetAlgorithmById(CRYPTO_ID_RSA, &result);
    if (!IsHandle(rsa) || CryptoGenerateAsymmetricKeyPair(rsa, bits, &key_, 0) != ERR_OK) return ERR_FAILED;
    // Set before the next steps can fail, so that the destructor gives the key back even when no
    // entry or identifier can be had for it.
    generated_ = true;
    entry_ = CryptoKeyAcquire(&key_);
    if (entry_ == nullptr || !OpenSSLKeyIdentifier(CryptoKeyObject(entry_), id_)) return ERR_FAILED;
    return ERR_OK;
  }
  // Usable only after Generate has returned ERR_OK. The builders borrow the object for encoding
  // and signing and do not free it; it stays tied to the entry held here.
  EVP_PKEY* object() const { return CryptoKeyObject(entry_); }
  // Returns a reference to the array and not a pointer, so that its size stays part of the type
  // and sizeof in AddAuthorityExtensions gives the whole identifier.
  const RTS_UI8 (&id() const)[CRYPTO_KEY_ID_SIZE] { return id_; }
  // Stores the private key under its identifier; a later Forget removes it.
  RTS_RESULT Store() {
    RTS_UI8 stored[CRYPTO_KEY_ID_SIZE];
    RtsByteString keyId{0, sizeof stored, stored, 0};
    if (CryptoStorePrivateKey(key_, &keyId) != ERR_OK) return ERR_FAILED;
    // Marked before the hook runs: if the hook fails, the key is already stored, and Forget has to
    // know that there is something to delete.
    stored_ = true;
    if (s_pfKeyStoredHook != nullptr && s_pfKeyStoredHook() != ERR_OK) return ERR_FAILED;
    return ERR_OK;
  }
  // Callers may use this after any failure, since it does nothing when no key was stored. It
  // deletes by the identifier that Generate computed; the one that the key store wrote back in
  // Store is not kept.
  void Forget() {
    if (!stored_) return;
    RtsByteString keyId{CRYPTO_KEY_ID_SIZE, CRYPTO_KEY_ID_SIZE, id_, 0};
    CryptoDeletePrivateKey(keyId);
    stored_ = false;
  }

 private:
  RtsCryptoKey key_{};
  bool generated_ = false;
  bool stored_ = false;
  CRYPTO_KEY_ENTRY* entry_ = nullptr;
  RTS_UI8 id_[CRYPTO_KEY_ID_SIZE] = {};
};

// The size field must match exactly, so an info whose size was not filled in, or was filled in for
// another layout of the structure, is refused before its other fields are read.
bool ValidInfo(const X509_CERT_INFO* pInfo) { return pInfo != nullptr && pInfo->ulSize == sizeof(X509_CERT_INFO); }

// The info's subject entries, in order, with their attribute types.
bool BuildName(X509_NAME* pName, const X509_CERT_NAME& subject) {
  // A count without an array is an error, while a count of 0 is accepted and leaves the name
  // empty.
  if (subject.ulCount > 0 && subject.pEntries == nullptr) return false;
  for (RTS_UI32 i = 0; i < subject.ulCount; i++) {
    const X509_CERT_NAME_ENTRY& entry = subject.pEntries[i];
    ASN1_OBJECT* type = OpenSSLOidObject(&entry.type);
    const char* value = entry.pszValue != nullptr ? entry.pszValue : "";
    // The first -1 lets the library measure the text, the second appends the entry at the end, and
    // the 0 starts a new relative name for it, so the order of the info is kept. The library
    // copies the type, which is why it is freed in each round, whether or not the entry was added.
    const bool added =
        type != nullptr && X509_NAME_add_entry_by_OBJ(pName, type, MBSTRING_UTF8,
                                                      reinterpret_cast<const unsigned char*>(value), -1, -1, 0) == 1;
    ASN1_OBJECT_free(type);
    if (!added) return false;
  }
  return true;
}

// Bit n of the mask becomes bit n of the ASN.1 string, which counts from the highest bit of the
// first byte. A mask of 0x21 has bits 0 and 5 set, which become 0x80 and 0x04, so the string's
// byte is 0x84. The caller frees the result; null means that memory ran out.
ASN1_BIT_STRING* KeyUsage(RTS_UI32 ulBits) {
  ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
  for (RTS_UI32 bit = 0; usage != nullptr && bit < X509_KEY_USAGE_BITS; bit++) {
    if ((ulBits & (1u << bit)) != 0 && ASN1_BIT_STRING_set_bit(usage, static_cast<int>(bit), 1) != 1) {
      ASN1_BIT_STRING_free(usage);
      return nullptr;
    }
  }
  return usage;
}

// Null stands for every failure, also for a missing array. AddSharedExtensions calls this only for
// a count above 0, so a count without an array makes the whole certificate or request fail instead
// of losing the extension silently.
EXTENDED_KEY_USAGE* ExtendedKeyUsage(const X509_CERT_OIDS& oids) {
  if (oids.pOids == nullptr) return nullptr;
  EXTENDED_KEY_USAGE* usages = sk_ASN1_OBJECT_new_null();
  for (RTS_UI32 i = 0; usages != nullptr && i < oids.ulCount; i++) {
    ASN1_OBJECT* object = OpenSSLOidObject(&oids.pOids[i]);
    // A successful push hands the object to the stack. If the push fails, the object still belongs
    // to this function and is freed apart from the ones already in the stack.
    if (object == nullptr || sk_ASN1_OBJECT_push(usages, object) <= 0) {
      ASN1_OBJECT_free(object);
      sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
      return nullptr;
    }
  }
  return usages;
}

// Types 1, 2 and 6 as IA5 strings, 7 as a 4-byte address, 8 as a registered
// id; other types are left out.
GENERAL_NAMES* AltNames(const X509_CERT_ALT_NAMES& names) {
  if (names.pEntries == nullptr) return nullptr;
  // From here on the list owns the names pushed into it, and each name owns its value. The cases
  // below follow one pattern: make the value and the name, then join them only if both exist and
  // the value could be set.
  GENERAL_NAMES* out = GENERAL_NAMES_new();
  for (RTS_UI32 i = 0; out != nullptr && i < names.ulCount; i++) {
    const X509_CERT_ALT_NAME& in = names.pEntries[i];
    GENERAL_NAME* name = nullptr;
    bool made = true;
    switch (in.usType) {
      case X509_ALT_NAME_EMAIL:
      case X509_ALT_NAME_DNS:
      case X509_ALT_NAME_URI: {
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        const char* value = in.value.pszText != nullptr ? in.value.pszText : "";
        name = GENERAL_NAME_new();
        made = text != nullptr && name != nullptr && ASN1_STRING_set(text, value, -1) == 1;
        // GENERAL_NAME_set0_value takes the value over without copying it. After that, freeing the
        // name frees the text too, so the text is freed separately only when it was not handed
        // over.
        if (made) GENERAL_NAME_set0_value(name, in.usType, text);
        else ASN1_IA5STRING_free(text);
        break;
      }
      case X509_ALT_NAME_IPV4: {
        ASN1_OCTET_STRING* address = ASN1_OCTET_STRING_new();
        name = GENERAL_NAME_new();
        made = address != nullptr && name != nullptr && ASN1_OCTET_STRING_set(address, in.value.abyIpv4, 4) == 1;
        if (made) GENERAL_NAME_set0_value(name, GEN_IPADD, address);
        else ASN1_OCTET_STRING_free(address);
        break;
      }
      case X509_ALT_NAME_REGISTERED_ID: {
        ASN1_OBJECT* object = OpenSSLOidObject(&in.value.registeredId);
        name = GENERAL_NAME_new();
        made = object != nullptr && name != nullptr;
        if (made) GENERAL_NAME_set0_value(name, GEN_RID, object);
        else ASN1_OBJECT_free(object);
        break;
      }
      default:
        // Goes on with the next entry of the loop, past the push below; no name has been made for
        // this entry yet, so nothing is left to free.
        continue;
    }
    // One bad entry discards the whole list. The current name is not in the list at this point and
    // may be null, so it is freed on its own.
    if (!made || sk_GENERAL_NAME_push(out, name) <= 0) {
      GENERAL_NAME_free(name);
      GENERAL_NAMES_free(out);
      return nullptr;
    }
  }
  return out;
}

// The extensions that certificate and request share: keyUsage (critical,
// the bits given), extendedKeyUsage (critical) and subjectAltName with the
// criticality given, each only where the info has it.
bool AddSharedExtensions(STACK_OF(X509_EXTENSION) * *ppExtensions, const X509_CERT_INFO& info, RTS_UI32 ulKeyUsage,
                         int iAltNamesCritical) {
  // Each block encodes its value into a new extension at the end of the list and then frees the
  // value, since the library keeps only the encoding. The flag 0 at the end of the calls makes
  // adding an extension that the list already has an error.
  if (ulKeyUsage != 0) {
    ASN1_BIT_STRING* usage = KeyUsage(ulKeyUsage);
    const bool added = usage != nullptr && X509V3_add1_i2d(ppExtensions, NID_key_usage, usage, 1, 0) == 1;
    ASN1_BIT_STRING_free(usage);
    if (!added) return false;
  }
  if (info.extendedKeyUsage.ulCount > 0) {
    EXTENDED_KEY_USAGE* usages = ExtendedKeyUsage(info.extendedKeyUsage);
    const bool added = usages != nullptr && X509V3_add1_i2d(ppExtensions, NID_ext_key_usage, usages, 1, 0) == 1;
    sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
    if (!added) return false;
  }
  if (info.alternativeNames.ulCount > 0) {
    GENERAL_NAMES* names = AltNames(info.alternativeNames);
    const bool added =
        names != nullptr && X509V3_add1_i2d(ppExtensions, NID_subject_alt_name, names, iAltNamesCritical, 0) == 1;
    GENERAL_NAMES_free(names);
    if (!added) return false;
  }
  return true;
}

// The certificate's own extensions: key identifiers equal to the
// private-key identifier, and a CA with path length 0.
bool AddAuthorityExtensions(STACK_OF(X509_EXTENSION) * *ppExtensions, const RTS_UI8 (&id)[CRYPTO_KEY_ID_SIZE]) {
  ASN1_OCTET_STRING* subjectId = ASN1_OCTET_STRING_new();
  AUTHORITY_KEYID* authorityId = AUTHORITY_KEYID_new();
  BASIC_CONSTRAINTS* constraints = BASIC_CONSTRAINTS_new();
  bool done = subjectId != nullptr && authorityId != nullptr && constraints != nullptr &&
              ASN1_OCTET_STRING_set(subjectId, id, sizeof id) == 1;
  if (done) {
    // The authority identifier gets its own copy because AUTHORITY_KEYID_free frees it with the
    // structure. Sharing subjectId would free the same string twice below.
    authorityId->keyid = ASN1_OCTET_STRING_dup(subjectId);
    constraints->ca = 1;
    // A path length of 0 lets this CA issue end certificates but no further CA below it. The
    // number has to be present: without it the path would have no limit.
    constraints->pathlen = ASN1_INTEGER_new();
    done = authorityId->keyid != nullptr && constraints->pathlen != nullptr &&
           ASN1_INTEGER_set(constraints->pathlen, 0) == 1;
  }
  // The chain stops at the first failure, and the three objects are freed below in either case.
  // Only the basic constraints are marked critical.
  done = done && X509V3_add1_i2d(ppExtensions, NID_subject_key_identifier, subjectId, 0, 0) == 1 &&
         X509V3_add1_i2d(ppExtensions, NID_authority_key_identifier, authorityId, 0, 0) == 1 &&
         X509V3_add1_i2d(ppExtensions, NID_basic_constraints, constraints, 1, 0) == 1;
  ASN1_OCTET_STRING_free(subjectId);
  AUTHORITY_KEYID_free(authorityId);
  BASIC_CONSTRAINTS_free(constraints);
  return done;
}

// Puts the key's public part into the certificate's or request's own
// public-key field, read back in place from the key's encoding. The
// library's X509_set_pubkey and X509_REQ_set_pubkey decode that encoding
// afresh in the process-wide default context, which loads a provider of its
// own there with every algorithm table: memory that is given back only when
// the process ends, never with the component's context.
bool SetPublicKey(X509_PUBKEY* pTarget, EVP_PKEY* pKey) {
  unsigned char* der = nullptr;
  // With a null pointer to write to, the library allocates the encoding itself. A missing target
  // or key leaves the length at 0, and nothing is decoded.
  const int length = pTarget != nullptr && pKey != nullptr ? i2d_PUBKEY(pKey, &der) : 0;
  // Decoding moves this pointer forward, so the start of the buffer stays in der for freeing.
  const unsigned char* at = der;
  const bool set = length > 0 && d2i_X509_PUBKEY(&pTarget, &at, length) == pTarget;
  OPENSSL_free(der);
  return set;
}

// The masks leave the first byte between 0x40 and 0x7F: a random 0x9A becomes 0x1A and then 0x5A,
// and 0x00 becomes 0x40. The certificate takes a copy of the number, so both temporary numbers are
// freed here.
bool SetRandomSerial(X509* pCert) {
  RTS_UI8 bytes[kSerialBytes];
  if (OpenSSLRandomBytes(bytes, sizeof bytes) != ERR_OK) return false;
  bytes[0] &= 0x7F;
  bytes[0] |= 0x40;
  BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
  ASN1_INTEGER* serial = number != nullptr ? BN_to_ASN1_INTEGER(number, nullptr) : nullptr;
  const bool set = serial != nullptr && X509_set_serialNumber(pCert, serial) == 1;
  ASN1_INTEGER_free(serial);
  BN_free(number);
  return set;
}

// The DER-encoded certificate of the info on the key, signed by it.
X509* BuildCertificate(const X509_CERT_INFO& info, const KeyPair& key) {
  std::unique_ptr<X509, X509Free> cert(X509_new_ex(OpenSSLLibContext(), nullptr));
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !SetRandomSerial(cert.get())) return nullptr;
  // The issuer is copied from the subject, so the subject has to be complete first; equal names
  // are what makes the certificate self-issued.
  if (!BuildName(X509_get_subject_name(cert.get()), info.subject) ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1)
    return nullptr;
  // The info counts in milliseconds and time_t in seconds, with the remainder dropped: 86400999
  // becomes second 86400.
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(info.ullNotBefore / 1000u)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(info.ullNotAfter / 1000u)) == nullptr ||
      !SetPublicKey(X509_get_X509_PUBKEY(cert.get()), key.object()))
    return nullptr;
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionsFree> extensions(sk_X509_EXTENSION_new_null());
  // The helpers take the address of a stack pointer because the library can create the stack
  // itself. This one exists already, so it is extended in place and the unique_ptr still owns it.
  STACK_OF(X509_EXTENSION)* list = extensions.get();
  // Certificate sign comes with every key usage: the certificate is its own
  // issuer.
  const RTS_UI32 usage = info.ulKeyUsage != 0 ? info.ulKeyUsage | X509_KEY_USAGE_CERT_SIGN : 0;
  if (list == nullptr || !AddSharedExtensions(&list, info, usage, 0) || !AddAuthorityExtensions(&list, key.id()))
    return nullptr;
  for (int i = 0; i < sk_X509_EXTENSION_num(list); i++)
    if (X509_add_ext(cert.get(), sk_X509_EXTENSION_value(list, i), -1) != 1) return nullptr;
  // Signing comes last because the signature covers all fields and extensions set above. The call
  // returns the length of the signature, so success is any value above 0, not just 1.
  if (X509_sign(cert.get(), key.object(), EVP_sha256()) <= 0) return nullptr;
  // The handle's certificate comes from its encoding, its cache filled.
  unsigned char* der = nullptr;
  // The certificate built here is only a source for the encoding and is freed on return; the
  // caller gets a separate object decoded from it.
  const int length = i2d_X509(cert.get(), &der);
  X509* out = length > 0 ? OpenSSLCertFromDer(der, static_cast<size_t>(length)) : nullptr;
  OPENSSL_free(der);
  return out;
}

// The request has no serial number, issuer or validity, since those are for the authority that
// answers it. Null on any failure; otherwise the caller owns the request.
X509_REQ* BuildRequest(const X509_CERT_INFO& info, const KeyPair& key) {
  std::unique_ptr<X509_REQ, ReqFree> request(X509_REQ_new_ex(OpenSSLLibContext(), nullptr));
  if (!request || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      !BuildName(X509_REQ_get_subject_name(request.get()), info.subject) ||
      !SetPublicKey(X509_REQ_get_X509_PUBKEY(request.get()), key.object()))
    return nullptr;
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionsFree> extensions(sk_X509_EXTENSION_new_null());
  STACK_OF(X509_EXTENSION)* list = extensions.get();
  // The key usage goes in as given, without the certificate sign bit that BuildCertificate adds,
  // and the alternative names are marked critical here but not in the self-signed certificate.
  if (list == nullptr || !AddSharedExtensions(&list, info, info.ulKeyUsage, 1)) return nullptr;
  // Extensions travel in a request as an attribute, which is left out when the info asks for none.
  if (sk_X509_EXTENSION_num(list) > 0 && X509_REQ_add_extensions(request.get(), list) != 1) return nullptr;
  if (X509_REQ_sign(request.get(), key.object(), EVP_sha256()) <= 0) return nullptr;
  return request.release();
}

// The request's encoding in a buffer that the output owns.
RTS_RESULT WriteRequest(X509_REQ* pRequest, RTS_I16 iEncoding, RtsByteString* pOut) {
  if (iEncoding == X509_ENCODING_DER) {
    // The first call only measures. The second writes through a copy of the pointer, because the
    // library moves it past the bytes written and pByData must keep pointing to the start.
    const int length = i2d_X509_REQ(pRequest, nullptr);
    if (length <= 0) return ERR_FAILED;
    if (CryptoRtsByteStringInit2(pOut, static_cast<RTS_UI32>(length), nullptr, 1) != ERR_OK) return ERR_NO_MEMORY;
    unsigned char* at = pOut->pByData;
    if (i2d_X509_REQ(pRequest, &at) != length) return ERR_FAILED;
    pOut->ulLength = static_cast<RTS_UI32>(length);
    return ERR_OK;
  }
  // A counting write measures the text.
  auto write = [&](RtsByteString* pTarget) {
    std::unique_ptr<BIO, BioFree> bio(OpenSSLBioNewByteString(nullptr, pTarget, 0));
    return bio && PEM_write_bio_X509_REQ(bio.get(), pRequest) == 1;
  };
  RtsByteString count{0, 0, nullptr, 0};
  if (!write(&count) || count.ulLength == 0) return ERR_FAILED;
  if (CryptoRtsByteStringInit2(pOut, count.ulLength, nullptr, 1) != ERR_OK) return ERR_NO_MEMORY;
  // The second write must fill exactly the measured length; a shorter text would mean that the
  // output was cut. On failure the buffer stays in pOut, and X509CertCreateCSR releases it.
  return write(pOut) && pOut->ulLength == count.ulLength ? ERR_OK : ERR_FAILED;
}

// ---- Generation jobs ----------------------------------------------------------

void FreeJob(X509_GENERATION_JOB* pJob) {
  if (IsHandle(pJob->hStore)) X509CertStoreClose(pJob->hStore);
  if (IsHandle(pJob->hUseCase)) OpenSSLCertUseCaseLetGo(pJob->hUseCase, pJob->ulKind);
  if (pJob->pInfo != nullptr) {
    X509CertInfoExit(pJob->pInfo);
    SysMemFreeData(OPENSSL_COMPONENT_NAME, pJob->pInfo);
  }
  SysMemFreeData(OPENSSL_COMPONENT_NAME, pJob);
}

// Runs as the asynchronous task and uses the same functions as the synchronous calls, so state,
// store handle and info are checked again at this later time. A component that has left the
// running state since then shows up as an error in the completion.
void RunJob(void* pParameter) {
  auto* job = static_cast<X509_GENERATION_JOB*>(pParameter);
  X509_GENERATION_RESULT& completion = job->completion;
  completion.ulKind = job->ulKind;
  completion.pCallbackArgument = job->pCallbackArgument;
  completion.pOutput = nullptr;
  switch (job->ulKind) {
    case X509_GENERATION_SELF_SIGNED: {
      const RTS_HANDLE cert =
          X509CertCreateSelfSigned(job->hStore, job->hUseCase, job->pInfo, job->ulKeyLength, &completion.result);
      // The callback sees null for a missing certificate, never RTS_INVALID_HANDLE.
      completion.pOutput = cert != RTS_INVALID_HANDLE ? cert : nullptr;
      break;
    }
    case X509_GENERATION_CSR:
      completion.result =
          X509CertCreateCSR(job->hStore, job->hUseCase, job->pInfo, job->ulKeyLength, job->pOutput, job->iEncoding);
      completion.pOutput = job->pOutput;
      break;
    case X509_GENERATION_DH_PARAMETERS:
      completion.result = OpenSSLDhGenerate(job->ulBits);
      break;
    default:
      completion.result = ERR_NOT_IMPLEMENTED;
      break;
  }
  if (job->pfCallback != nullptr) {
    // The completion lies inside the job, which is freed right after this call, so a callback has
    // to copy what it needs later. A certificate handle in it passes to the callback's side.
    job->pfCallback(&completion);
  } else if (job->ulKind == X509_GENERATION_SELF_SIGNED && completion.pOutput != nullptr) {
    // Nobody takes the new handle; the certificate stays in the own level.
    X509CertClose(completion.pOutput);
  }
  FreeJob(job);
}

// A job of the kind for the requester: its own store handle of the
// requester's component, the registration held, a copy of the info.
RTS_RESULT NewJob(RTS_UI32 ulKind, RTS_HANDLE hStore, RTS_HANDLE hUseCase, const X509_CERT_INFO* pInfo,
                  X509_GENERATION_JOB** ppJob) {
  CMPID cmpId = 0;
  if (OpenSSLCertStoreComponent(hStore, &cmpId) != ERR_OK) return ERR_INVALID_HANDLE;
  if (!ValidInfo(pInfo)) return ERR_PARAMETER;
  auto* job =
      static_cast<X509_GENERATION_JOB*>(SysMemAllocData(OPENSSL_COMPONENT_NAME, sizeof(X509_GENERATION_JOB), nullptr));
  if (job == nullptr) return ERR_NO_MEMORY;
  // Zeroed memory and invalid handles put the job into a state that FreeJob can take from the
  // first failure on.
  memset(job, 0, sizeof *job);
  job->ulKind = ulKind;
  job->hStore = RTS_INVALID_HANDLE;
  job->hUseCase = RTS_INVALID_HANDLE;
  RTS_RESULT result = ERR_OK;
  job->pInfo = static_cast<X509_CERT_INFO*>(SysMemAllocData(OPENSSL_COMPONENT_NAME, sizeof(X509_CERT_INFO), nullptr));
  if (job->pInfo == nullptr) result = ERR_NO_MEMORY;
  else if ((result = OpenSSLCertInfoCopy(job->pInfo, pInfo)) != ERR_OK) {
    SysMemFreeData(OPENSSL_COMPONENT_NAME, job->pInfo);
    // Set to null so that FreeJob does not run X509CertInfoExit on an info whose copy failed.
    job->pInfo = nullptr;
    if (result == ERR_UNAVAILABLE) result = ERR_PARAMETER;
  }
  // The job opens a store handle of its own, so the requester may close the one it passed in
  // before the job runs.
  if (result == ERR_OK) job->hStore = X509CertStoreOpen(cmpId, &result);
  if (result == ERR_OK && IsHandle(hUseCase)) {
    result = OpenSSLCertUseCaseHold(hUseCase, ulKind);
    // Kept only once the hold has succeeded, since FreeJob lets go of whatever registration it
    // finds here.
    if (result == ERR_OK) job->hUseCase = hUseCase;
  }
  if (result != ERR_OK) {
    FreeJob(job);
    return result;
  }
  *ppJob = job;
  return ERR_OK;
}

}  // namespace

// This job needs no store, registration or info, so it is filled here and not by NewJob. It has no
// callback either: the caller learns only whether it was queued, with ERR_CALL_AGAIN for yes.
RTS_RESULT OpenSSLQueueDhGeneration(RTS_UI32 ulBits) {
  auto* job =
      static_cast<X509_GENERATION_JOB*>(SysMemAllocData(OPENSSL_COMPONENT_NAME, sizeof(X509_GENERATION_JOB), nullptr));
  if (job == nullptr) return ERR_NO_MEMORY;
  memset(job, 0, sizeof *job);
  job->ulKind = X509_GENERATION_DH_PARAMETERS;
  job->hStore = RTS_INVALID_HANDLE;
  job->hUseCase = RTS_INVALID_HANDLE;
  job->ulBits = ulBits;
  return X509AsyncTask(job);
}

// Null takes the hook out again.
void OpenSSLSetKeyStoredHookForTests(PF_OPENSSL_KEY_STORED_HOOK pfHook) { s_pfKeyStoredHook = pfHook; }

extern "C" {

// The certificate is built and has its handle before the key is stored, so errors up to that point
// leave no key file. On success the caller owns the returned handle and has to close it.
RTS_HANDLE X509CertCreateSelfSigned(RTS_HANDLE hStore, RTS_HANDLE hUseCase, X509_CERT_INFO* pInfo, RTS_UI32 ulKeyLength,
                                    RTS_RESULT* pResult) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "X509CertCreateSelfSigned") != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  if (OpenSSLCertStoreCheckHandle(hStore) != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_INVALID_HANDLE, RTS_INVALID_HANDLE);
  if (!ValidInfo(pInfo)) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  KeyPair key;
  if (RTS_RESULT generated = key.Generate(ulKeyLength); generated != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, generated, RTS_INVALID_HANDLE);
  X509* cert = BuildCertificate(*pInfo, key);
  // OpenSSL's error queue belongs to the thread; entries left in it could be taken for errors of a
  // later, unrelated call.
  ERR_clear_error();
  if (cert == nullptr) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  RTS_RESULT result = ERR_OK;
  const RTS_HANDLE handle = OpenSSLCertHandleNew(cert, X509_TRUST_LEVEL_OWN, 1, &result);
  if (result != ERR_OK) return CMUtlAnswer<RTS_HANDLE>(pResult, result, RTS_INVALID_HANDLE);
  // The key goes first, so that the certificate enters the own level only when its private key can
  // already be found.
  result = key.Store();
  if (result == ERR_OK && X509CertStoreAddCert(hStore, hUseCase, handle, X509_TRUST_LEVEL_OWN) != ERR_OK)
    result = ERR_FAILED;
  if (result != ERR_OK) {
    key.Forget();
    X509CertClose(handle);
    return CMUtlAnswer<RTS_HANDLE>(pResult, result, RTS_INVALID_HANDLE);
  }
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, handle);
}

// The registration is accepted but not used, as no certificate enters the store here. The key is
// stored only after the request has been written out, so a failed encoding leaves no key file.
RTS_RESULT X509CertCreateCSR(RTS_HANDLE hStore, RTS_HANDLE, X509_CERT_INFO* pInfo, RTS_UI32 ulKeyLength,
                             RtsByteString* pOut, RTS_I16 iEncoding) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "X509CertCreateCSR") != ERR_OK) return ERR_FAILED;
  if (OpenSSLCertStoreCheckHandle(hStore) != ERR_OK) return ERR_INVALID_HANDLE;
  if (!ValidInfo(pInfo) || pOut == nullptr || (iEncoding != X509_ENCODING_DER && iEncoding != X509_ENCODING_PEM))
    return ERR_PARAMETER;
  // Whatever pOut held is overwritten without being freed, so it must not own a buffer on entry.
  // Clearing it also lets the failure path below release it whether or not a buffer was allocated.
  memset(pOut, 0, sizeof *pOut);
  KeyPair key;
  if (RTS_RESULT generated = key.Generate(ulKeyLength); generated != ERR_OK) return generated;
  std::unique_ptr<X509_REQ, ReqFree> request(BuildRequest(*pInfo, key));
  RTS_RESULT result = request ? WriteRequest(request.get(), iEncoding, pOut) : ERR_FAILED;
  ERR_clear_error();
  if (result == ERR_OK) result = key.Store();
  if (result != ERR_OK) {
    key.Forget();
    CryptoRtsByteStringExit(pOut);
  }
  return result;
}

// Takes the job over in every case: RunJob frees it after running, and a failed queueing frees it
// here without calling the callback. ERR_CALL_AGAIN is the success answer and means that the
// result comes later.
RTS_RESULT X509AsyncTask(X509_GENERATION_JOB* pJob) {
  if (pJob == nullptr) return ERR_PARAMETER;
  ASYNC_TASK_INFO task{X509_ASYNC_TASK_NAME, X509_ASYNC_TASK_PRIORITY, 0, RTS_INVALID_HANDLE, 1};
  ASYNC_JOB_DESC desc{reinterpret_cast<void*>(RunJob),
                      pJob,
                      nullptr,
                      nullptr,  // the job frees itself: the manager keeps no state in it
                      0,
                      ASYNC_JOB_TYPE_TASK,
                      0,
                      &task,
                      {0, 0},
                      nullptr,
                      &pJob->ulJobHandle,
                      nullptr};
  const RTS_RESULT result = AsyncAdd2(&desc);
  if (result != ERR_OK) {
    FreeJob(pJob);
    return result;
  }
  // The job may already have run and freed itself by now, so pJob must not be used after a
  // successful AsyncAdd2.
  return ERR_CALL_AGAIN;
}

RTS_RESULT X509CertCreateSelfSignedAsync(RTS_HANDLE hStore, RTS_HANDLE hUseCase, X509_CERT_INFO* pInfo,
                                         RTS_UI32 ulKeyLength, void* pCallbackArgument,
                                         PF_X509_GENERATION_CALLBACK pfCallback) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "X509CertCreateSelfSignedAsync") != ERR_OK) return ERR_FAILED;
  X509_GENERATION_JOB* job = nullptr;
  if (RTS_RESULT made = NewJob(X509_GENERATION_SELF_SIGNED, hStore, hUseCase, pInfo, &job); made != ERR_OK) return made;
  // The remaining fields have to be set before X509AsyncTask, because the job can start as soon as
  // it is queued.
  job->ulKeyLength = ulKeyLength;
  job->pfCallback = pfCallback;
  job->pCallbackArgument = pCallbackArgument;
  return X509AsyncTask(job);
}

RTS_RESULT X509CertCreateCSRAsync(RTS_HANDLE hStore, RTS_HANDLE hUseCase, X509_CERT_INFO* pInfo, RTS_UI32,
                                  RTS_UI32 ulKeyLength, RTS_I16 iEncoding, RtsByteString* pOut, void* pCallbackArgument,
                                  PF_X509_GENERATION_CALLBACK pfCallback) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "X509CertCreateCSRAsync") != ERR_OK) return ERR_FAILED;
  // Checked before anything is allocated, so that the requester gets the error directly and not
  // through the callback.
  if (pOut == nullptr || (iEncoding != X509_ENCODING_DER && iEncoding != X509_ENCODING_PEM)) return ERR_PARAMETER;
  X509_GENERATION_JOB* job = nullptr;
  if (RTS_RESULT made = NewJob(X509_GENERATION_CSR, hStore, hUseCase, pInfo, &job); made != ERR_OK) return made;
  job->ulKeyLength = ulKeyLength;
  job->iEncoding = iEncoding;
  // Only the pointer is kept: the byte string has to stay valid until the callback has been
  // called, and it is overwritten when the job runs.
  job->pOutput = pOut;
  job->pfCallback = pfCallback;
  job->pCallbackArgument = pCallbackArgument;
  return X509AsyncTask(job);
}

}  // extern "C"
