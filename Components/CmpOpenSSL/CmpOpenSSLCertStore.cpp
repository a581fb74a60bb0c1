// The certificate store: four trust levels, each a folder of DER files named
// by their thumbprints and a list in memory sorted by thumbprint, the CRLs
// of the trusted level, store handles with their handle-local certificates,
// listing and search, verification with the quarantine, and the store's
// part of the component's hook.
//
// One lock guards the lists, the CRLs and the store handles' contents.
// Readers (listings, searches, verifications) take it only to find an entry
// or to copy what they need (a reference on a certificate, a stack of the
// trusted certificates), so no reader ever holds an entry that a remove in
// another task frees; a file is written or deleted under it, so the list
// and the folder change together. Lock order: the store's lock, then the
// handle pools' locks. Events are posted with no lock held.
#include <string.h>

#include <limits.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpOpenSSLInternal.h"
#include "CmpSettings.h"
#include "SysDir.h"
#include "SysFile.h"
#include "SysSemInline.h"

namespace {

constexpr RTS_UI32 kStorePoolBlocks = 5;
// A directory entry is read only when its full name is shorter than this.
constexpr size_t kMaxLoadPath = 255;
// The trust levels that have a list run without a gap from X509_TRUST_LEVEL_UNTRUSTED to
// X509_TRUST_LEVEL_QUARANTINE, and level n uses index n - 1 here and in the folder table. A
// further level needs a row in kFolders at the matching position.
constexpr RTS_UI32 kLevels = 4;

// The levels of the lists, by trust level.
constexpr const char* kFolders[kLevels] = {X509_STORE_FOLDER_UNTRUSTED, X509_STORE_FOLDER_TRUSTED,
                                           X509_STORE_FOLDER_OWN, X509_STORE_FOLDER_QUARANTINE};
// All folders of the store, created at CH_INIT2. The CRL, import and export folders belong to no
// trust level and are therefore missing from kFolders.
const char* const kCreatedFolders[] = {X509_STORE_FOLDER_OWN,   X509_STORE_FOLDER_QUARANTINE, X509_STORE_FOLDER_TRUSTED,
                                       X509_STORE_FOLDER_CRL,   X509_STORE_FOLDER_UNTRUSTED,  X509_STORE_FOLDER_IMPORT,
                                       X509_STORE_FOLDER_EXPORT};

// Gives one reference back; the object itself lives on while a handle or a running verification
// holds another.
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
struct CrlFree {
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
};
using Cert = std::unique_ptr<X509, CertFree>;
using Crl = std::unique_ptr<X509_CRL, CrlFree>;

using Digest = std::array<RTS_UI8, X509_THUMBPRINT_SIZE>;

// A certificate of a list, with what searches compare.
struct CertEntry {
  // The sort key of the list. Changing it in a listed entry would break the binary searches.
  Digest thumbprint{};
  Cert cert;
  // The path is kept and not rebuilt from the thumbprint, because LoadLevel accepts files of any
  // name and a remove must delete the file that was really read.
  std::string file;  // its file in the level's folder
  RTS_UI32 keyUsage = 0;
  // Tells a certificate without the extension from one whose extension lists nothing; Matches
  // treats the two differently.
  bool hasExtendedKeyUsage = false;
  std::vector<std::string> extendedKeyUsage;  // OID encodings
  RTS_I64 notBefore = 0, notAfter = 0;
};

// As with certificates, the CRLs are sorted by digest, which also names the file that an import
// writes.
struct CrlEntry {
  Digest digest{};
  Crl crl;
};

struct Store {
  bool ready = false;  // the lists exist (CH_INIT2 to CH_EXIT3)
  std::vector<CertEntry> levels[kLevels];
  std::vector<CrlEntry> crls;
  // Nonzero asks for CRL checks in every verification; at zero a caller can still ask with
  // X509_VERIFY_FLAG_CHECK_CRL. Self-signed certificates are exempt in both cases.
  RTS_I32 verifyUseCrl = 0;
  // Never negative, since Init2 raises such a setting to 0. With 0 nothing is quarantined.
  RTS_I32 quarantineMax = X509_QUARANTINE_MAX_DEFAULT;
  // Keeps the warning about a full quarantine to one line until there is room again.
  bool quarantineFullLogged = false;
};

// A block of the store-handle pool.
struct StoreHandle {
  CMPID cmpId;
  // Owned by the block and freed by CloseStoreHandle. These certificates only help to build a
  // chain in X509CertVerify; they are never trust anchors.
  STACK_OF(X509) * pLocal;  // handle-local certificates, sorted; one reference each
};

SYSSEM_LOCK s_lock;
Store s_store;
// Created at CH_PRE_INIT3 and deleted only at CH_EXIT2, so a stale store handle can still be
// checked against the pool after CH_EXIT3 has closed all of them.
RTS_HANDLE s_hStorePool = RTS_INVALID_HANDLE;
X509_STORE* s_emptyStore = nullptr;  // the verification contexts' store: everything comes with the context
// Holds no certificates of its own here: its verify function passes the decision on to
// OpenSSLCertStoreVerify, so CMS checks follow the same lists.
X509_STORE* s_cmsStore = nullptr;
RTS_HANDLE s_hChanged = RTS_INVALID_HANDLE;
// The component's own store handle, open from CH_INIT3 to CH_EXIT3.
RTS_HANDLE s_hOwnStore = RTS_INVALID_HANDLE;

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }
// X509_TRUST_LEVEL_NONE and X509_TRUST_LEVEL_HANDLE_LOCAL have no list and fail here. Test a level
// from a caller or a certificate handle with this before passing it to List.
bool IsListLevel(RTS_I16 level) { return level >= X509_TRUST_LEVEL_UNTRUSTED && level <= X509_TRUST_LEVEL_QUARANTINE; }
// Does no range check: a level outside the four would index past the array. The caller holds the
// lock for as long as it uses the reference.
std::vector<CertEntry>& List(RTS_I16 level) { return s_store.levels[level - 1]; }

// Taking the array by reference fixes its size at compile time, so a plain pointer or a shorter
// buffer does not compile.
Digest ToDigest(const RTS_UI8 (&bytes)[X509_THUMBPRINT_SIZE]) {
  Digest d;
  memcpy(d.data(), bytes, d.size());
  return d;
}

// Two lower-case digits per byte, high half first: 0x0F becomes "0f" and 0xA7 becomes "a7". The
// leading zero is kept, so all names have the same length.
std::string HexText(const Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (RTS_UI8 b : d) {
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  return text;
}

// Under the lock: the store handle's block, null when it is not one.
StoreHandle* StoreOf(RTS_HANDLE hStore) {
  if (s_hStorePool == RTS_INVALID_HANDLE || !IsHandle(hStore) || MemPoolIsValidBlock(s_hStorePool, hStore) != ERR_OK)
    return nullptr;
  // The pool is unlocked at once. The block stays usable because store handles are closed only
  // under the store's lock, which the caller must hold until it is done with the pointer.
  MemPoolUnlock(s_hStorePool);
  return static_cast<StoreHandle*>(hStore);
}

// A reference on a certificate handle for the scope of an operation.
class HandleUse {
 public:
  // The acquire may fail, so test the object before using the arrow operator. Where it is declared
  // after a SysSemScope, it is released before that lock is, which keeps the lock order.
  explicit HandleUse(RTS_HANDLE hCert) : handle_(OpenSSLCertHandleAcquire(hCert)) {}
  ~HandleUse() { OpenSSLCertHandleRelease(handle_); }
  // A copy would release the same reference a second time.
  HandleUse(const HandleUse&) = delete;
  HandleUse& operator=(const HandleUse&) = delete;
  explicit operator bool() const { return handle_ != nullptr; }
  X509_CERT_HANDLE* operator->() const { return handle_; }
  X509_CERT_HANDLE* get() const { return handle_; }

 private:
  X509_CERT_HANDLE* handle_;
};

// Call it after the store's lock has been released: a listener may call back into the store.
// Without the event, whose creation may have failed, the change simply goes unreported.
void PostChanged(RTS_I16 level) {
  if (!IsHandle(s_hChanged)) return;
  EVTPARAM_X509CertStoreChanged param{static_cast<RTS_UI16>(level)};
  EventPostArgs(s_hChanged, EVTPARAMID_X509CertStoreChanged, EVTVERSION_X509CertStoreChanged, &param);
}

// The position of the first entry not below the thumbprint.
std::vector<CertEntry>::iterator LowerBound(std::vector<CertEntry>& list, const Digest& thumbprint) {
  return std::lower_bound(list.begin(), list.end(), thumbprint,
                          [](const CertEntry& e, const Digest& d) { return e.thumbprint < d; });
}
// The position behind all entries of the thumbprint. Inserting there keeps the list sorted, and a
// search continued from there does not meet the same thumbprint again.
std::vector<CertEntry>::iterator UpperBound(std::vector<CertEntry>& list, const Digest& thumbprint) {
  return std::upper_bound(list.begin(), list.end(), thumbprint,
                          [](const Digest& d, const CertEntry& e) { return d < e.thumbprint; });
}

// The entry equal to the certificate, or end.
std::vector<CertEntry>::iterator Find(std::vector<CertEntry>& list, const Digest& thumbprint, X509* pCert) {
  // Equal thumbprints alone do not make equal certificates: the loop walks over the whole run of
  // entries with this thumbprint and compares the certificates themselves.
  for (auto it = LowerBound(list, thumbprint); it != list.end() && it->thumbprint == thumbprint; ++it)
    if (X509_cmp(it->cert.get(), pCert) == 0) return it;
  return list.end();
}

bool EntryOf(Cert cert, const Digest& thumbprint, std::string file, CertEntry* pEntry) {
  pEntry->thumbprint = thumbprint;
  pEntry->keyUsage = OpenSSLCertKeyUsage(cert.get());
  if (EXTENDED_KEY_USAGE* usages = OpenSSLCertExtendedKeyUsage(cert.get())) {
    pEntry->hasExtendedKeyUsage = true;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages); i++) {
      const ASN1_OBJECT* object = sk_ASN1_OBJECT_value(usages, i);
      // The encoding is binary and may contain zero bytes, so the length is passed explicitly;
      // Matches builds its wanted strings in the same way.
      pEntry->extendedKeyUsage.emplace_back(reinterpret_cast<const char*>(OBJ_get0_data(object)),
                                            static_cast<size_t>(OBJ_length(object)));
    }
    EXTENDED_KEY_USAGE_free(usages);
  }
  OpenSSLCertValidity(cert.get(), &pEntry->notBefore, &pEntry->notAfter);
  // Moved last, because the steps above still read the certificate through this pointer.
  pEntry->cert = std::move(cert);
  pEntry->file = std::move(file);
  return true;
}

// Nothing is put between folder and name, so the folder constants must bring their own separator.
std::string CertFileName(RTS_I16 level, const Digest& thumbprint) {
  return std::string(kFolders[level - 1]) + HexText(thumbprint) + X509_CERT_FILE_EXTENSION;
}

// Deletes a file of the store; false when it is still there.
bool DeleteFile(const std::string& file) {
  // When the delete fails, the file's size is asked for: a file that was already gone counts as
  // deleted, so its entry can still be unlisted.
  if (SysFileDelete(file.c_str()) == ERR_OK) return true;
  RTS_RESULT result = ERR_FAILED;
  SysFileGetSize(file.c_str(), &result);
  return result != ERR_OK;
}

// Under the lock: writes the certificate's file and lists a copy made from
// the DER written. Call through AddToList.
RTS_RESULT AddToListOrThrow(RTS_I16 level, X509* pCert, const Digest& thumbprint) {
  std::vector<CertEntry>& list = List(level);
  // Checked before anything is written, so a duplicate leaves the existing file untouched.
  if (Find(list, thumbprint, pCert) != list.end()) return ERR_DUPLICATE;
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_X509 allocates the buffer itself, which is why OPENSSL_free
  // releases it below. A length of 0 or less means failure, and then no copy is made.
  const int length = i2d_X509(pCert, &der);
  // The list gets an object of its own instead of sharing the caller's. Parsing the bytes before
  // they are written also ensures that the file can be loaded at the next start.
  Cert copy(length > 0 ? OpenSSLCertFromDer(der, static_cast<size_t>(length)) : nullptr);
  const std::string file = CertFileName(level, thumbprint);
  RTS_RESULT result = copy ? ERR_OK : ERR_FAILED;
  if (result == ERR_OK) result = OpenSSLWriteFile(file.c_str(), der, static_cast<RTS_UI32>(length), 0);
  OPENSSL_free(der);
  ERR_clear_error();
  if (result != ERR_OK) {
    OpenSSLLog(LOG_ERROR, ERR_FAILED, "Failed to write the certificate file %s.", file.c_str());
    return ERR_FAILED;
  }
  // Memory failures are caught here and not only in AddToList, because the file already exists at
  // this point and must be deleted when the entry cannot be listed.
  const RTS_RESULT inserted = CMUtlCatchNoMemory([&]() -> RTS_RESULT {
    CertEntry entry;
    EntryOf(std::move(copy), thumbprint, file, &entry);
    list.insert(UpperBound(list, thumbprint), std::move(entry));
    return ERR_OK;
  });
  // What is not listed leaves no file to appear at the next start.
  if (inserted != ERR_OK) DeleteFile(file);
  return inserted;
}

// The outer catch covers what runs before the file is written, such as building its name, and
// turns an exception into a result code.
RTS_RESULT AddToList(RTS_I16 level, X509* pCert, const Digest& thumbprint) {
  return CMUtlCatchNoMemory([&] { return AddToListOrThrow(level, pCert, thumbprint); });
}

// Under the lock: the key of the own certificate, unless another own
// certificate (a renewal with the same key) still uses it.
void DeleteOwnKey(X509* pCert) {
  // RemoveFromList erases the entry before calling this, so the loop below meets only other
  // certificates and never the removed one.
  RTS_UI8 id[CRYPTO_KEY_ID_SIZE], other[CRYPTO_KEY_ID_SIZE];
  EVP_PKEY* key = X509_get0_pubkey(pCert);
  // Without a readable public key there is no identifier, and no key is deleted.
  if (key == nullptr || !OpenSSLKeyIdentifier(key, id)) {
    ERR_clear_error();
    return;
  }
  for (const CertEntry& e : List(X509_TRUST_LEVEL_OWN)) {
    EVP_PKEY* otherKey = X509_get0_pubkey(e.cert.get());
    // The order matters: the buffer is compared only after OpenSSLKeyIdentifier has filled it.
    if (otherKey != nullptr && OpenSSLKeyIdentifier(otherKey, other) && memcmp(id, other, sizeof id) == 0) {
      OpenSSLLog(LOG_INFO, ERR_OK, "The private key stays: another own certificate uses it.");
      return;
    }
  }
  ERR_clear_error();
  CryptoDeletePrivateKey(RtsByteString{CRYPTO_KEY_ID_SIZE, CRYPTO_KEY_ID_SIZE, id, 0});
}

// Under the lock: deletes the entry's file (ERR_FAILED, entry kept, when it
// stays) and unlists it, with the key of an own certificate when asked.
RTS_RESULT RemoveFromList(RTS_I16 level, std::vector<CertEntry>::iterator it, bool bDeleteKey) {
  // The file goes first. Were the entry dropped while the file stayed, the certificate would come
  // back at the next start.
  if (!DeleteFile(it->file)) {
    OpenSSLLog(LOG_ERROR, ERR_FAILED, "Failed to delete the certificate file %s.", it->file.c_str());
    return ERR_FAILED;
  }
  // Taken out of the entry because erase destroys it, while DeleteOwnKey still needs the public
  // key. The list's reference ends with this function.
  Cert removed = std::move(it->cert);
  // This invalidates the caller's iterator and those behind it.
  List(level).erase(it);
  if (level == X509_TRUST_LEVEL_OWN && bDeleteKey) DeleteOwnKey(removed.get());
  return ERR_OK;
}

// ---- Loading --------------------------------------------------------------------

// Every file of the folder, read whole: a name shorter than kMaxLoadPath, a
// temporary file of an interrupted write removed.
template <typename Take>
void ForEachFile(const char* pszFolder, Take take) {
  char name[SYSFILE_PATH_SIZE];
  SYSDIR_INFO info{};
  RTS_RESULT result = ERR_FAILED;
  // Opening also delivers the first entry, so name, info and result are already filled when the
  // loop begins.
  RTS_HANDLE hDir = SysDirOpen(pszFolder, name, sizeof name, &info, &result);
  if (!IsHandle(hDir)) return;
  // ERR_BUFFERSIZE concerns a single entry whose name does not fit: it is skipped and the reading
  // goes on. Other results, such as the end of the folder, leave the loop.
  while (result == ERR_OK || result == ERR_BUFFERSIZE) {
    const std::string path = std::string(pszFolder) + name;
    // The limit applies to folder and name together: a path of 254 characters is read, one of 255
    // is skipped.
    if (result == ERR_OK && (info.ulFlags & DF_DIRECTORY) == 0 && path.size() < kMaxLoadPath) {
      if (OpenSSLIsTemporaryFile(name)) {
        SysFileDelete(path.c_str());
      } else {
        RTS_UI32 size = 0;
        // A file that cannot be read is skipped like one that does not parse.
        if (RTS_UI8* data = OpenSSLReadFile(path.c_str(), OPENSSL_MAX_FILE_SIZE, &size)) {
          // The data is freed right after the call, so the callback must parse or copy it and keep
          // no pointer into it.
          take(path, data, size);
          OpenSSLFreeFileData(data, size);
        }
      }
    }
    result = SysDirRead(hDir, name, sizeof name, &info);
  }
  SysDirClose(hDir);
}

// Fills a level from its folder; the caller holds the lock. The content decides and not the file
// name: the thumbprint is computed from the certificate that was parsed.
void LoadLevel(RTS_I16 level) {
  std::vector<CertEntry>& list = List(level);
  ForEachFile(kFolders[level - 1], [&](const std::string& path, const RTS_UI8* data, RTS_UI32 size) {
    Cert cert(OpenSSLCertFromDer(data, size));
    RTS_UI8 thumbprint[X509_THUMBPRINT_SIZE];
    // A file that is not a certificate is passed over and stays in the folder.
    if (!cert || !OpenSSLCertThumbprint(cert.get(), thumbprint)) return;
    const Digest d = ToDigest(thumbprint);
    // When two files hold the same certificate, only the one read first is listed.
    if (Find(list, d, cert.get()) != list.end()) return;
    CertEntry entry;
    EntryOf(std::move(cert), d, path, &entry);
    list.insert(UpperBound(list, d), std::move(entry));
  });
}

// The digest is usable only after a true answer. Comparing the length ensures that the whole array
// was filled, since it serves as sort key and file name.
bool CrlDigest(X509_CRL* pCrl, Digest* pDigest) {
  unsigned int length = 0;
  const EVP_MD* sha1 = OpenSSLCryptoSha1();
  const bool done =
      sha1 != nullptr && X509_CRL_digest(pCrl, sha1, pDigest->data(), &length) == 1 && length == pDigest->size();
  ERR_clear_error();
  return done;
}

X509_CRL* CrlFromDer(const RTS_UI8* pbyDer, size_t nSize) {
  // d2i_X509_CRL takes the length as a long, which has 32 bits on some platforms, so larger sizes
  // are refused before the cast.
  if (nSize == 0 || nSize > LONG_MAX) return nullptr;
  // Created up front so that the parsed CRL belongs to the component's library context and not to
  // the default one.
  X509_CRL* crl = X509_CRL_new_ex(OpenSSLLibContext(), nullptr);
  const unsigned char* at = pbyDer;
  // A failed d2i_X509_CRL has already freed the object it was given; the pointer is only cleared,
  // as a second free would be an error.
  if (crl != nullptr && d2i_X509_CRL(&crl, &at, static_cast<long>(nSize)) == nullptr) crl = nullptr;
  ERR_clear_error();
  return crl;
}

// The first CRL not below the digest, which is also the place to insert a new one. The caller
// holds the lock.
std::vector<CrlEntry>::iterator CrlPosition(const Digest& digest) {
  return std::lower_bound(s_store.crls.begin(), s_store.crls.end(), digest,
                          [](const CrlEntry& e, const Digest& d) { return e.digest < d; });
}

// Under the lock: lists the CRL; ERR_DUPLICATE when one of that digest is.
RTS_RESULT ListCrl(Crl crl, const Digest& digest) {
  // The CRL is taken by value, so a duplicate is freed on return and the listed one stays.
  auto at = CrlPosition(digest);
  if (at != s_store.crls.end() && at->digest == digest) return ERR_DUPLICATE;
  s_store.crls.insert(at, CrlEntry{digest, std::move(crl)});
  return ERR_OK;
}

void LoadCrls() {
  ForEachFile(X509_STORE_FOLDER_CRL, [&](const std::string&, const RTS_UI8* data, RTS_UI32 size) {
    // Only DER is read here, which is why X509CertStoreImportCrl converts a PEM file before
    // storing it.
    Crl crl(CrlFromDer(data, size));
    Digest digest;
    // The digest is computed before the CRL is moved away; the answer for a duplicate is not
    // needed.
    if (crl && CrlDigest(crl.get(), &digest)) ListCrl(std::move(crl), digest);
  });
}

RTS_RESULT Init2() {
  // The results are not looked at: a folder that cannot be opened later just leaves its list
  // empty.
  for (const char* folder : kCreatedFolders) SysDirCreate2(folder, 1);
  RTS_I32 useCrl = 0, quarantineMax = X509_QUARANTINE_MAX_DEFAULT;
  SettgGetIntValue(OPENSSL_COMPONENT_NAME, OPENSSL_KEY_VERIFY_USE_CRL, &useCrl, 0, 0);
  SettgGetIntValue(OPENSSL_COMPONENT_NAME, OPENSSL_KEY_QUARANTINE_MAX, &quarantineMax, X509_QUARANTINE_MAX_DEFAULT, 0);
  SysSemScope lock(&s_lock);
  s_store.verifyUseCrl = useCrl;
  // The limit is later compared as size_t. A setting of -1 would turn into a huge number there and
  // lift the limit, so it becomes 0.
  s_store.quarantineMax = quarantineMax < 0 ? 0 : quarantineMax;
  s_store.quarantineFullLogged = false;
  return CMUtlCatchNoMemory([&]() -> RTS_RESULT {
    for (RTS_I16 level = X509_TRUST_LEVEL_UNTRUSTED; level <= X509_TRUST_LEVEL_QUARANTINE; level++) LoadLevel(level);
    LoadCrls();
    // Set last: when memory runs out while loading, the lists stay marked as not ready, and adds
    // to a level, verifications and the quarantine answer ERR_FAILED.
    s_store.ready = true;
    return ERR_OK;
  });
}

// ---- Verification -------------------------------------------------------------------

RTS_RESULT MapVerifyError(int error) {
  // Translates the library's codes in two ranges, because the application code lies between them.
  // Codes that fit nowhere, such as X509_V_ERR_UNSPECIFIED, become X509_VERIFY_OTHER, so a failure
  // never turns into ERR_OK.
  if (error == X509_V_OK) return ERR_OK;
  // The range starts at the library's code 2, which gives X509_VERIFY_RESULT_BASE + 1; code 49,
  // the last one, gives the base + 48.
  if (error >= X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT && error <= X509_V_ERR_SUBTREE_MINMAX)
    return X509_VERIFY_RESULT_BASE + static_cast<RTS_RESULT>(error) - 1;
  if (error == X509_V_ERR_APPLICATION_VERIFICATION) return X509_VERIFY_APPLICATION;
  // Codes 51 to 54 continue without a gap: 51 gives 0x731 and 54 gives 0x734.
  if (error >= X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE && error <= X509_V_ERR_CRL_PATH_VALIDATION_ERROR)
    return 0x731u + static_cast<RTS_RESULT>(error - X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE);
  return X509_VERIFY_OTHER;
}

// The verification of the CMS store: the store's own verdict replaces the
// library's (whose complaints the callback below lets pass to here).
int CmsVerify(X509_STORE_CTX* ctx) {
  // Time 0 and flags 0 mean the device's current time and CRL checks as the setting says. The
  // certificates that came with the message serve as untrusted chain members.
  const RTS_RESULT result =
      OpenSSLCertStoreVerify(CMPID_CmpOpenSSL, X509_STORE_CTX_get0_untrusted(ctx), X509_STORE_CTX_get0_cert(ctx), 0, 0);
  if (result == ERR_OK) return 1;
  // The detailed code is not passed on: a caller of the library sees only that the application
  // refused the certificate.
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}
int CmsLetPass(int, X509_STORE_CTX*) { return 1; }

RTS_RESULT PreInit3() {
  RTS_RESULT result = OpenSSLCertHandlesCreate();
  // Each object is created only when it does not exist yet, so a repeated hook call keeps the
  // existing ones. An earlier error skips the pool and the use cases.
  if (result == ERR_OK && s_hStorePool == RTS_INVALID_HANDLE) {
    s_hStorePool = MemPoolCreateDynamic(OPENSSL_COMPONENT_NAME, kStorePoolBlocks, sizeof(StoreHandle), &result);
    // Ensures that a missing pool is reported as an error even when the call itself set none.
    if (s_hStorePool == RTS_INVALID_HANDLE && result == ERR_OK) result = ERR_NO_MEMORY;
  }
  if (result == ERR_OK) result = OpenSSLCertUseCasesCreate();
  // The two verification stores are created even after an earlier error, which is then returned at
  // the end. Their own failure is the one that puts the component into the error state.
  if (s_emptyStore == nullptr) s_emptyStore = X509_STORE_new();
  if (s_cmsStore == nullptr) s_cmsStore = X509_STORE_new();
  if (s_emptyStore == nullptr || s_cmsStore == nullptr) {
    OpenSSLLog(LOG_ERROR, ERR_FAILED, "Failed to create the verification store.");
    OpenSSLSetState(OPENSSL_STATE_ERROR);
    return ERR_FAILED;
  }
  X509_STORE_set_verify(s_cmsStore, CmsVerify);
  X509_STORE_set_verify_cb(s_cmsStore, CmsLetPass);
  if (!IsHandle(s_hChanged)) {
    // The result is dropped on purpose of the flow here: without the event the store works on, and
    // PostChanged returns early.
    RTS_RESULT created = ERR_OK;
    s_hChanged = EventCreate(EVT_X509CertStoreChanged, CMPID_CmpOpenSSL, &created);
  }
  return result;
}

// Call it under the store's lock. Afterwards the block belongs to the pool again and the pointer
// must not be used.
void CloseStoreHandle(StoreHandle* pStore) {
  // Frees the stack together with the one reference that each certificate in it holds.
  sk_X509_pop_free(pStore->pLocal, X509_free);
  pStore->pLocal = nullptr;
  MemPoolRemoveUsedBlock(pStore);
  MemPoolPutBlock(pStore);
}

void Exit3() {
  // Done before the lock is taken below, because X509CertStoreClose takes it itself.
  if (IsHandle(s_hOwnStore)) X509CertStoreClose(s_hOwnStore);
  s_hOwnStore = RTS_INVALID_HANDLE;
  OpenSSLCertResetExit3();
  {
    SysSemScope lock(&s_lock);
    s_store.ready = false;
    // Swapping with an empty vector also frees the capacity, which clear would keep.
    for (std::vector<CertEntry>& list : s_store.levels) std::vector<CertEntry>().swap(list);
    std::vector<CrlEntry>().swap(s_store.crls);
    if (s_hStorePool != RTS_INVALID_HANDLE) {
      // Asks for the first used block each time, since CloseStoreHandle takes the current one out
      // of the used list. That also ends the loop. Handles that other components left open are
      // closed here.
      while (auto* store = static_cast<StoreHandle*>(MemPoolGetFirstUsedBlock(s_hStorePool, nullptr)))
        CloseStoreHandle(store);
    }
  }
  OpenSSLCertHandlesRelease();
  X509_STORE_free(s_cmsStore);
  X509_STORE_free(s_emptyStore);
  // OpenSSLCertStoreVerify tests for this null, as well as for the ready flag, before it uses the
  // store.
  s_cmsStore = s_emptyStore = nullptr;
}

void Exit2() {
  // Undoes what PreInit3 built and Exit3 left standing. The pools go only now, after Exit3 has
  // emptied them.
  OpenSSLCertUseCasesDelete();
  if (IsHandle(s_hChanged)) EventDelete(s_hChanged);
  s_hChanged = RTS_INVALID_HANDLE;
  OpenSSLCertHandlesDelete();
  if (s_hStorePool != RTS_INVALID_HANDLE) MemPoolDelete(s_hStorePool, OPENSSL_COMPONENT_NAME);
  s_hStorePool = RTS_INVALID_HANDLE;
}

// ---- Search ---------------------------------------------------------------------------

struct NameFree {
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};

// The criteria of a filter, checked.
struct Criteria {
  RTS_I16 level = 0;
  // Null means any subject; a subject with no entries is something else and is compared in
  // SubjectMatches.
  const X509_CERT_NAME* subject = nullptr;
  bool exact = false;
  bool validNow = false;
  RTS_UI32 keyUsage = 0;
  std::vector<const X509_CERT_OIDS*> extendedKeyUsages;
  bool hasThumbprint = false;
  Digest thumbprint{};
  std::unique_ptr<X509_NAME, NameFree> subjectName;  // the subject as a library name, when it forms one
};

RTS_RESULT ReadCriteria(const X509_CERT_FILTER* pFilter, RTS_UI32 ulCount, Criteria* pCriteria) {
  if (pFilter == nullptr || ulCount == 0) return ERR_PARAMETER;
  // A filter needs exactly one trust level: a second one gives ERR_PARAMETER, none at all gives
  // ERR_FAILED.
  bool haveLevel = false;
  for (RTS_UI32 i = 0; i < ulCount; i++) {
    const X509_CERT_FILTER& f = pFilter[i];
    switch (f.ulKind) {
      case X509_FILTER_TRUST_LEVEL:
        if (haveLevel) {
          OpenSSLLog(LOG_DEBUG, ERR_PARAMETER,
                     "X509CertStoreSearchGetFirst: Only one trust level per filter is allowed.");
          return ERR_PARAMETER;
        }
        haveLevel = true;
        pCriteria->level = f.value.iTrustLevel;
        break;
      case X509_FILTER_SUBJECT:
        if (pCriteria->subject != nullptr) {
          OpenSSLLog(LOG_DEBUG, ERR_PARAMETER, "X509CertStoreSearchGetFirst: Only one subject per filter is allowed.");
          return ERR_PARAMETER;
        }
        // A count of 0 may come with a null array; only a count above 0 needs entries to read.
        if (f.value.pSubject == nullptr || (f.value.pSubject->ulCount > 0 && f.value.pSubject->pEntries == nullptr))
          return ERR_PARAMETER;
        pCriteria->subject = f.value.pSubject;
        break;
      case X509_FILTER_SUBJECT_EXACT:
        // Takes effect only together with a subject filter; without one it is not looked at.
        pCriteria->exact = true;
        break;
      case X509_FILTER_VALID_NOW:
        pCriteria->validNow = true;
        break;
      case X509_FILTER_KEY_USAGE:
        // Several filters add up: 0x01 and 0x04 give 0x05, and a certificate must then have both
        // bits.
        pCriteria->keyUsage |= f.value.ulKeyUsage;
        break;
      case X509_FILTER_EXTENDED_KEY_USAGE:
        if (f.value.pExtendedKeyUsage == nullptr ||
            (f.value.pExtendedKeyUsage->ulCount > 0 && f.value.pExtendedKeyUsage->pOids == nullptr))
          return ERR_PARAMETER;
        pCriteria->extendedKeyUsages.push_back(f.value.pExtendedKeyUsage);
        break;
      case X509_FILTER_THUMBPRINT: {
        const RtsByteString* t = f.value.pThumbprint;
        // The length must match exactly, since the copy below reads X509_THUMBPRINT_SIZE bytes.
        if (t == nullptr || t->pByData == nullptr || t->ulLength != X509_THUMBPRINT_SIZE) return ERR_PARAMETER;
        pCriteria->hasThumbprint = true;
        memcpy(pCriteria->thumbprint.data(), t->pByData, X509_THUMBPRINT_SIZE);
        break;
      }
      default:
        return ERR_PARAMETER;
    }
  }
  if (!haveLevel) return ERR_FAILED;
  // Checked after the loop, whatever the order of the filters; Search indexes the lists with this
  // level.
  if (!IsListLevel(pCriteria->level)) return ERR_PARAMETER;
  if (pCriteria->subject != nullptr) {
    // The library's comparison of names needs the subject as a name; one
    // whose entries form none can only match by containment.
    X509_NAME* name = X509_NAME_new();
    // The name turns null when its creation or an entry fails, and that also ends the loop.
    for (RTS_UI32 i = 0; name != nullptr && i < pCriteria->subject->ulCount; i++) {
      const X509_CERT_NAME_ENTRY& e = pCriteria->subject->pEntries[i];
      ASN1_OBJECT* type = OpenSSLOidObject(&e.type);
      const char* value = e.pszValue != nullptr ? e.pszValue : "";
      if (type == nullptr ||
          X509_NAME_add_entry_by_OBJ(name, type, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1,
                                     0) != 1) {
        X509_NAME_free(name);
        name = nullptr;
      }
      // The name holds its own copy of the type, so this object is freed in each pass, also after
      // a failure.
      ASN1_OBJECT_free(type);
    }
    // When this is null and an exact match is wanted, SubjectMatches finds nothing.
    pCriteria->subjectName.reset(name);
    ERR_clear_error();
  }
  return ERR_OK;
}

bool SubjectMatches(const CertEntry& e, const Criteria& c) {
  const X509_NAME* subject = X509_get_subject_name(e.cert.get());
  const int count = X509_NAME_entry_count(subject);
  // A subject with fewer entries cannot contain all the wanted ones: with 2 present and 3 wanted,
  // the answer is no.
  if (count < 0 || static_cast<RTS_UI32>(count) < c.subject->ulCount) return false;
  // The library compares normalised names here, so differences in upper and lower case or in
  // spacing do not count. The comparison further down is byte by byte.
  if (c.subjectName && X509_NAME_cmp(subject, c.subjectName.get()) == 0) return true;
  if (c.exact) return false;
  // Containment: each wanted entry must occur somewhere in the subject, in any order, and extra
  // entries do no harm. A wanted CN=a is found in C=DE, CN=a. A subject filter without entries
  // matches every certificate here.
  for (RTS_UI32 i = 0; i < c.subject->ulCount; i++) {
    const X509_CERT_NAME_ENTRY& wanted = c.subject->pEntries[i];
    const char* value = wanted.pszValue != nullptr ? wanted.pszValue : "";
    const size_t valueLength = strlen(value);
    bool found = false;
    for (int j = 0; !found && j < count; j++) {
      const X509_NAME_ENTRY* have = X509_NAME_get_entry(subject, j);
      const ASN1_OBJECT* type = X509_NAME_ENTRY_get_object(have);
      const ASN1_STRING* data = X509_NAME_ENTRY_get_data(have);
      // The lengths are compared before the bytes, so memcmp never reads past the shorter value.
      found = static_cast<RTS_UI32>(OBJ_length(type)) == wanted.type.ulLength &&
              memcmp(OBJ_get0_data(type), OpenSSLOidBytes(&wanted.type), wanted.type.ulLength) == 0 &&
              static_cast<size_t>(ASN1_STRING_length(data)) == valueLength &&
              memcmp(ASN1_STRING_get0_data(data), value, valueLength) == 0;
    }
    if (!found) return false;
  }
  return true;
}

bool Matches(const CertEntry& e, const Criteria& c, RTS_I64 now) {
  if (c.hasThumbprint && e.thumbprint != c.thumbprint) return false;
  // Both limits are excluded: with a validity from 100 to 200, the times 101 to 199 match, while
  // 100 and 200 do not.
  if (c.validNow && !(e.notBefore < now && now < e.notAfter)) return false;
  // All wanted bits must be present and more are allowed: 0x07 satisfies a wanted 0x05, 0x01 does
  // not. A wanted 0 always passes.
  if ((e.keyUsage & c.keyUsage) != c.keyUsage) return false;
  for (const X509_CERT_OIDS* oids : c.extendedKeyUsages) {
    // A certificate without the extension fails, even if the filter names no usage; an empty
    // filter list thus asks only for the extension to be there.
    if (!e.hasExtendedKeyUsage) return false;
    for (RTS_UI32 i = 0; i < oids->ulCount; i++) {
      const std::string wanted(reinterpret_cast<const char*>(OpenSSLOidBytes(&oids->pOids[i])),
                               oids->pOids[i].ulLength);
      if (std::find(e.extendedKeyUsage.begin(), e.extendedKeyUsage.end(), wanted) == e.extendedKeyUsage.end())
        return false;
    }
  }
  return c.subject == nullptr || SubjectMatches(e, c);
}

RTS_HANDLE Search(RTS_HANDLE hStore, RTS_HANDLE hPrevCert, bool bNext, const X509_CERT_FILTER* pFilter,
                  RTS_UI32 ulCount, RTS_RESULT* pResult) {
  Criteria criteria;
  // The filter is checked before the lock is taken, so a wrong one costs other tasks nothing.
  const RTS_RESULT checked = ReadCriteria(pFilter, ulCount, &criteria);
  if (checked != ERR_OK) return CMUtlAnswer<RTS_HANDLE>(pResult, checked, RTS_INVALID_HANDLE);
  // Read once, so that all entries of this call are judged at the same time.
  const RTS_I64 now = OpenSSLNow();
  X509* found = nullptr;
  {
    SysSemScope lock(&s_lock);
    if (StoreOf(hStore) == nullptr) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_INVALID_HANDLE, RTS_INVALID_HANDLE);
    std::vector<CertEntry>& list = List(criteria.level);
    auto it = list.begin();
    if (bNext) {
      HandleUse previous(hPrevCert);
      if (!previous) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_INVALID_HANDLE, RTS_INVALID_HANDLE);
      // Continues by thumbprint and not by a remembered position. The previous certificate may
      // have been removed meanwhile, and the search still goes on at the right place.
      it = UpperBound(list, ToDigest(previous->abyThumbprint));
    }
    // Jumps ahead but never back: after a hit, the upper bound of the previous certificate already
    // lies behind this thumbprint, and the search ends instead of returning the same one.
    if (criteria.hasThumbprint) it = std::max(it, LowerBound(list, criteria.thumbprint));
    for (; it != list.end() && !found; ++it) {
      // The list is sorted, so nothing behind this entry can have the wanted thumbprint.
      if (criteria.hasThumbprint && criteria.thumbprint < it->thumbprint) break;
      if (Matches(*it, criteria, now)) found = it->cert.get();
    }
    if (found == nullptr) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
    // Taken before the lock is released; afterwards another task may remove the entry, and this
    // reference keeps the certificate alive.
    X509_up_ref(found);
  }
  return OpenSSLCertHandleNew(found, criteria.level, criteria.level == X509_TRUST_LEVEL_OWN ? 1 : 0, pResult);
}

// ---- Store of a handle's certificates ------------------------------------------------

int CompareCerts(const X509* const* a, const X509* const* b) { return X509_cmp(*a, *b); }

}  // namespace

// ---- Internal interface -------------------------------------------------------------------

RTS_RESULT OpenSSLCertStoreCheckHandle(RTS_HANDLE hStore) {
  SysSemScope lock(&s_lock);
  // The answer holds only for the moment: once the lock is released, the handle can be closed by
  // another task. Operations that use the block check it again under their own lock.
  return StoreOf(hStore) != nullptr ? ERR_OK : ERR_INVALID_HANDLE;
}

RTS_RESULT OpenSSLCertStoreComponent(RTS_HANDLE hStore, CMPID* pCmpId) {
  SysSemScope lock(&s_lock);
  const StoreHandle* store = StoreOf(hStore);
  if (store == nullptr) return ERR_INVALID_HANDLE;
  *pCmpId = store->cmpId;
  return ERR_OK;
}

RTS_RESULT OpenSSLCertStoreVerify(CMPID, STACK_OF(X509) * pUntrusted, X509* pCert, RTS_UI64 ullTime, RTS_UI32 ulFlags) {
  RTS_UI8 thumbprint[X509_THUMBPRINT_SIZE];
  // The thumbprint is needed to look the certificate up in the untrusted list.
  if (pCert == nullptr || !OpenSSLCertThumbprint(pCert, thumbprint)) return ERR_FAILED;
  // A self-signed certificate has no separate issuer whose CRL could cover it, so it is verified
  // without CRLs.
  const bool checkCrls = !OpenSSLCertIsSelfSigned(pCert);
  STACK_OF(X509)* trusted = nullptr;
  STACK_OF(X509_CRL)* crls = nullptr;
  // With a partial chain any listed trusted certificate ends the chain, even one that is not a
  // root. Trusted certificates are preferred over those that came along, and the signature of a
  // self-signed root is checked too.
  unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_CHECK_SS_SIGNATURE;
  {
    SysSemScope lock(&s_lock);
    if (!s_store.ready || s_emptyStore == nullptr) return ERR_FAILED;
    std::vector<CertEntry>& untrusted = List(X509_TRUST_LEVEL_UNTRUSTED);
    // An explicit distrust wins before any chain is built, even when the issuer is trusted. It
    // applies to exactly this certificate, not to those it has issued.
    if (Find(untrusted, ToDigest(thumbprint), pCert) != untrusted.end()) return X509_VERIFY_CERT_UNTRUSTED;
    const std::vector<CertEntry>& anchors = List(X509_TRUST_LEVEL_TRUSTED);
    // A snapshot: each certificate gets a further reference, so the long verification below runs
    // without the lock while the lists may change.
    trusted = sk_X509_new_reserve(nullptr, static_cast<int>(anchors.size()));
    for (const CertEntry& e : anchors)
      if (trusted != nullptr && X509_up_ref(e.cert.get()) == 1) sk_X509_push(trusted, e.cert.get());
    if (checkCrls && (s_store.verifyUseCrl != 0 || (ulFlags & X509_VERIFY_FLAG_CHECK_CRL) != 0)) {
      // The first flag asks for the CRL of the certificate itself, the second extends the check to
      // the whole chain.
      flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
      crls = sk_X509_CRL_new_reserve(nullptr, static_cast<int>(s_store.crls.size()));
      for (const CrlEntry& e : s_store.crls)
        if (crls != nullptr && X509_CRL_up_ref(e.crl.get()) == 1) sk_X509_CRL_push(crls, e.crl.get());
    }
  }
  // The answer when the preparation below fails, for example for lack of memory, so an incomplete
  // setup never counts as verified.
  RTS_RESULT result = X509_VERIFY_OTHER;
  X509_STORE_CTX* ctx = X509_STORE_CTX_new_ex(OpenSSLLibContext(), nullptr);
  if (trusted != nullptr && ((flags & X509_V_FLAG_CRL_CHECK) == 0 || crls != nullptr) && ctx != nullptr &&
      X509_STORE_CTX_init(ctx, s_emptyStore, pCert, pUntrusted) == 1) {
    // The context only borrows the two stacks. They must outlive it and are freed by this
    // function.
    X509_STORE_CTX_set0_trusted_stack(ctx, trusted);
    if (crls != nullptr) X509_STORE_CTX_set0_crls(ctx, crls);
    X509_STORE_CTX_set_flags(ctx, flags);
    // The device's clock is the time of a verification "now".
    const RTS_I64 seconds = ullTime != 0 ? static_cast<RTS_I64>(ullTime / 1000u) : OpenSSLNow();
    X509_STORE_CTX_set_time(ctx, 0, static_cast<time_t>(seconds));
    const int verified = X509_verify_cert(ctx);
    const int error = X509_STORE_CTX_get_error(ctx);
    // A failure without a verification code (the library ran out of memory)
    // is a failure all the same.
    result = verified == 1 ? ERR_OK : MapVerifyError(error == X509_V_OK ? X509_V_ERR_UNSPECIFIED : error);
    // The library uses one code for every missing CRL. The certificate it stopped at tells the two
    // cases apart: the verified one keeps the code, another one in the chain gets the issuer's.
    if (result == X509_VERIFY_UNABLE_TO_GET_CRL) {
      X509* at = X509_STORE_CTX_get_current_cert(ctx);
      if (at != nullptr && X509_cmp(at, pCert) != 0) result = X509_VERIFY_ISSUER_CRL_MISSING;
    }
  }
  // Freed before the stacks it refers to.
  X509_STORE_CTX_free(ctx);
  {
    // The references on the lists' objects go back under the lock that
    // took them (see OpenSSLCertStoreFree).
    SysSemScope lock(&s_lock);
    sk_X509_pop_free(trusted, X509_free);
    sk_X509_CRL_pop_free(crls, X509_CRL_free);
  }
  ERR_clear_error();
  return result;
}

// For references on certificates that may also be in a list. It takes the store's lock, except for
// null.
void OpenSSLCertStoreFree(X509* pCert) {
  if (pCert == nullptr) return;
  SysSemScope lock(&s_lock);
  X509_free(pCert);
}

RTS_RESULT OpenSSLCertStoreQuarantine(X509* pCert) {
  RTS_UI8 thumbprint[X509_THUMBPRINT_SIZE];
  if (pCert == nullptr || !OpenSSLCertThumbprint(pCert, thumbprint)) return ERR_FAILED;
  RTS_RESULT result = ERR_FAILED;
  {
    SysSemScope lock(&s_lock);
    if (!s_store.ready) return ERR_FAILED;
    std::vector<CertEntry>& list = List(X509_TRUST_LEVEL_QUARANTINE);
    const Digest d = ToDigest(thumbprint);
    // Tested before the limit, so a certificate already in quarantine is reported as a duplicate
    // even when the quarantine is full.
    if (Find(list, d, pCert) != list.end()) return ERR_DUPLICATE;
    // A peer whose certificates fail cannot fill the device: the
    // quarantine keeps at most the configured number.
    if (list.size() >= static_cast<size_t>(s_store.quarantineMax)) {
      if (!s_store.quarantineFullLogged)
        OpenSSLLog(LOG_WARNING, ERR_OUT_OF_LIMITS,
                   "The quarantine holds %d certificates: further certificates that fail a verification are not kept.",
                   static_cast<int>(s_store.quarantineMax));
      s_store.quarantineFullLogged = true;
      return ERR_OUT_OF_LIMITS;
    }
    // There is room again, so the next time it fills up is logged once more.
    s_store.quarantineFullLogged = false;
    result = AddToList(X509_TRUST_LEVEL_QUARANTINE, pCert, d);
  }
  // Posted only for a new entry and after the block above has released the lock.
  if (result == ERR_OK) PostChanged(X509_TRUST_LEVEL_QUARANTINE);
  return result;
}

X509_STORE* OpenSSLCertStoreCmsStore() { return s_cmsStore; }

RTS_HANDLE OpenSSLCertStoreSearch(RTS_HANDLE hStore, RTS_HANDLE hPrevCert, const X509_CERT_FILTER* pFilter,
                                  RTS_UI32 ulCount, RTS_RESULT* pResult) {
  // Set in advance for the case that memory runs out: the exception leaves Search before it has
  // written a result.
  CMUtlSetResult(pResult, ERR_NO_MEMORY);
  return CMUtlCatchNoMemory(RTS_INVALID_HANDLE,
                            [&] { return Search(hStore, hPrevCert, IsHandle(hPrevCert), pFilter, ulCount, pResult); });
}

RTS_RESULT OpenSSLCertStoreReset() {
  RTS_RESULT first = ERR_OK;
  for (RTS_I16 level = X509_TRUST_LEVEL_UNTRUSTED; level <= X509_TRUST_LEVEL_QUARANTINE; level++) {
    // Counts the entries at the front whose files could not be deleted. With three entries and the
    // first one stuck, kept becomes 1, the other two go, and the loop ends at size 1. Without the
    // count it would try the first one forever.
    for (size_t kept = 0;;) {
      RTS_RESULT result = ERR_OK;
      {
        // Taken anew for each certificate, so the event can be posted in between without the lock.
        SysSemScope lock(&s_lock);
        std::vector<CertEntry>& list = List(level);
        if (list.size() <= kept) break;
        // The last argument also deletes the private keys of own certificates.
        result = RemoveFromList(level, list.begin() + static_cast<std::ptrdiff_t>(kept), true);
      }
      if (result == ERR_OK) PostChanged(level);
      else {
        kept++;
        // The first error is remembered and the reset goes on, so as much as possible is deleted.
        if (first == ERR_OK) first = result;
      }
    }
  }
  {
    SysSemScope lock(&s_lock);
    // Only the list in memory is emptied here; the files go with their folder below.
    std::vector<CrlEntry>().swap(s_store.crls);
  }
  for (const char* folder : {X509_STORE_FOLDER_CRL, X509_STORE_FOLDER_IMPORT, X509_STORE_FOLDER_EXPORT}) {
    const RTS_RESULT result = SysDirDelete2(folder, 1, 1);
    if (result != ERR_OK && first == ERR_OK) first = result;
  }
  return first;
}

RTS_RESULT OpenSSLCertStoreHook(RTS_UI32 ulHook) {
  switch (ulHook) {
    case CH_INIT2:
      return Init2();
    case CH_PRE_INIT3:
      return PreInit3();
    case CH_INIT3: {
      RTS_RESULT result = ERR_OK;
      // Needs the pool from CH_PRE_INIT3. The reset part is started even if this fails, and the
      // error of the open is the one returned first.
      s_hOwnStore = X509CertStoreOpen(CMPID_CmpOpenSSL, &result);
      const RTS_RESULT reset = OpenSSLCertResetInit3();
      return result != ERR_OK ? result : reset;
    }
    case CH_EXIT3:
      Exit3();
      return ERR_OK;
    case CH_EXIT2:
      Exit2();
      return ERR_OK;
    default:
      return ERR_OK;
  }
}

// ---- The store's operations ------------------------------------------------------------

extern "C" {

RTS_HANDLE X509CertStoreOpen(CMPID cmpId, RTS_RESULT* pResult) {
  if (OpenSSLCheckState(OPENSSL_MASK_FROM_INIT, "X509CertStoreOpen") != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  if (s_hStorePool == RTS_INVALID_HANDLE)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  RTS_RESULT result = ERR_OK;
  auto* store = static_cast<StoreHandle*>(MemPoolGetBlock2(s_hStorePool, 1, OPENSSL_COMPONENT_NAME, &result));
  // The comparison function lets the stack be sorted and searched, which a remove of a
  // handle-local certificate relies on.
  STACK_OF(X509)* local = sk_X509_new(CompareCerts);
  if (store == nullptr || local == nullptr) {
    // Either of the two may be missing; whatever was obtained goes back.
    if (store != nullptr) MemPoolPutBlock(store);
    sk_X509_free(local);
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
  }
  store->cmpId = cmpId;
  store->pLocal = local;
  // Only after both fields are set, because Exit3 walks the used blocks and frees their stacks.
  MemPoolAddUsedBlock(store);
  char name[64];
  if (CMGetComponentName(cmpId, name, sizeof name) == ERR_OK)
    OpenSSLLog(LOG_DEBUG, ERR_OK, "Component %s opened the certificate store!", name);
  else OpenSSLLog(LOG_DEBUG, ERR_OK, "Component %d opened the certificate store!", static_cast<int>(cmpId));
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, store);
}

RTS_RESULT X509CertStoreClose(RTS_HANDLE hStore) {
  // Also allowed while shutting down, since Exit3 closes the component's own handle this way.
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING_OR_SHUT_DOWN, "X509CertStoreClose") != ERR_OK) return ERR_FAILED;
  CMPID cmpId = 0;
  {
    SysSemScope lock(&s_lock);
    StoreHandle* store = StoreOf(hStore);
    if (store == nullptr) return ERR_INVALID_HANDLE;
    // Copied for the log lines below, as the block is gone after the next call.
    cmpId = store->cmpId;
    CloseStoreHandle(store);
  }
  char name[64];
  if (CMGetComponentName(cmpId, name, sizeof name) == ERR_OK)
    OpenSSLLog(LOG_DEBUG, ERR_OK, "Component %s closed the certificate store!", name);
  else OpenSSLLog(LOG_DEBUG, ERR_OK, "Component %d closed the certificate store!", static_cast<int>(cmpId));
  return ERR_OK;
}

RTS_RESULT X509CertStoreAddCert(RTS_HANDLE hStore, RTS_HANDLE, RTS_HANDLE hCert, RTS_I16 iTrustLevel) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "X509CertStoreAddCert") != ERR_OK) return ERR_FAILED;
  RTS_RESULT result = ERR_OK;
  {
    SysSemScope lock(&s_lock);
    StoreHandle* store = StoreOf(hStore);
    if (store == nullptr) return ERR_INVALID_HANDLE;
    if (!IsListLevel(iTrustLevel) && iTrustLevel != X509_TRUST_LEVEL_HANDLE_LOCAL) return ERR_PARAMETER;
    HandleUse cert(hCert);
    if (!cert) return ERR_INVALID_HANDLE;
    if (iTrustLevel == X509_TRUST_LEVEL_HANDLE_LOCAL) {
      // The stack needs a reference of its own, as the caller may close its handle; a failed push
      // gives it back.
      X509_up_ref(cert->pCert);
      if (sk_X509_push(store->pLocal, cert->pCert) <= 0) {
        X509_free(cert->pCert);
        return ERR_NO_MEMORY;
      }
      // Sorted after each push, so that sk_X509_find in X509CertStoreRemoveCert finds certificates
      // in an ordered stack.
      sk_X509_sort(store->pLocal);
    } else if (!s_store.ready) {
      return ERR_FAILED;
    } else {
      result = AddToList(iTrustLevel, cert->pCert, ToDigest(cert->abyThumbprint));
    }
    // Also for a duplicate: the certificate is in that level then, and later calls such as
    // GetNextCert and RemoveCert go by the handle's level.
    if (result == ERR_OK || result == ERR_DUPLICATE) OpenSSLCertHandleSetLevel(cert.get(), iTrustLevel);
  }
  // A duplicate changes nothing and posts nothing.
  if (result == ERR_OK) PostChanged(iTrustLevel);
  return result;
}

RTS_RESULT X509CertStoreRemoveCert(RTS_HANDLE hStore, RTS_HANDLE, RTS_HANDLE hCert, RTS_UI8 bDeletePrivateKey) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "X509CertStoreRemoveCert") != ERR_OK) return ERR_FAILED;
  RTS_I16 level = 0;
  {
    SysSemScope lock(&s_lock);
    StoreHandle* store = StoreOf(hStore);
    if (store == nullptr) return ERR_INVALID_HANDLE;
    HandleUse cert(hCert);
    if (!cert) return ERR_INVALID_HANDLE;
    // The handle says where the certificate is removed; the other levels are not searched.
    level = OpenSSLCertHandleLevel(cert.get());
    if (IsListLevel(level)) {
      if (!s_store.ready) return ERR_FAILED;
      std::vector<CertEntry>& list = List(level);
      auto it = Find(list, ToDigest(cert->abyThumbprint), cert->pCert);
      if (it == list.end()) return ERR_NO_OBJECT;
      if (RTS_RESULT result = RemoveFromList(level, it, bDeletePrivateKey != 0); result != ERR_OK) return result;
      // The handle stays open without a level, so a second remove through it ends with ERR_FAILED.
      OpenSSLCertHandleSetLevel(cert.get(), X509_TRUST_LEVEL_NONE);
    } else if (level == X509_TRUST_LEVEL_HANDLE_LOCAL) {
      const int at = sk_X509_find(store->pLocal, cert->pCert);
      if (at < 0) return ERR_NO_OBJECT;
      // sk_X509_delete only takes the pointer out of the stack; its reference is freed here.
      X509_free(sk_X509_delete(store->pLocal, at));
    } else {
      return ERR_FAILED;
    }
  }
  PostChanged(level);
  return ERR_OK;
}

RTS_HANDLE X509CertStoreGetFirstCert(RTS_HANDLE hStore, RTS_HANDLE, RTS_I16 iTrustLevel, RTS_RESULT* pResult) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "X509CertStoreGetFirstCert") != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  X509* first = nullptr;
  {
    SysSemScope lock(&s_lock);
    if (StoreOf(hStore) == nullptr) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_INVALID_HANDLE, RTS_INVALID_HANDLE);
    // The level is tested first, since List must not be called with a level that has no list.
    if (!IsListLevel(iTrustLevel) || List(iTrustLevel).empty())
      return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
    first = List(iTrustLevel).front().cert.get();
    X509_up_ref(first);
  }
  return OpenSSLCertHandleNew(first, iTrustLevel, iTrustLevel == X509_TRUST_LEVEL_OWN ? 1 : 0, pResult);
}

RTS_HANDLE X509CertStoreGetNextCert(RTS_HANDLE hStore, RTS_HANDLE, RTS_HANDLE hPrevCert, RTS_RESULT* pResult) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "X509CertStoreGetNextCert") != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  X509* next = nullptr;
  RTS_I16 level = 0;
  {
    SysSemScope lock(&s_lock);
    if (StoreOf(hStore) == nullptr) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_INVALID_HANDLE, RTS_INVALID_HANDLE);
    HandleUse previous(hPrevCert);
    if (!previous) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_INVALID_HANDLE, RTS_INVALID_HANDLE);
    // The level comes from the previous handle. After a remove through that handle it is
    // X509_TRUST_LEVEL_NONE and the listing ends, so fetch the next certificate before removing
    // the current one.
    level = OpenSSLCertHandleLevel(previous.get());
    if (!IsListLevel(level)) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
    std::vector<CertEntry>& list = List(level);
    // Works even if the previous certificate was removed through another handle, since only its
    // thumbprint is compared.
    auto it = UpperBound(list, ToDigest(previous->abyThumbprint));
    if (it == list.end()) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
    next = it->cert.get();
    X509_up_ref(next);
  }
  return OpenSSLCertHandleNew(next, level, level == X509_TRUST_LEVEL_OWN ? 1 : 0, pResult);
}

RTS_HANDLE X509CertStoreSearchGetFirst(RTS_HANDLE hStore, const X509_CERT_FILTER* pFilter, RTS_UI32 ulCount,
                                       RTS_RESULT* pResult) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "X509CertStoreSearchGetFirst") != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  return OpenSSLCertStoreSearch(hStore, RTS_INVALID_HANDLE, pFilter, ulCount, pResult);
}

RTS_HANDLE X509CertStoreSearchGetNext(RTS_HANDLE hStore, RTS_HANDLE hPrevCert, const X509_CERT_FILTER* pFilter,
                                      RTS_UI32 ulCount, RTS_RESULT* pResult) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "X509CertStoreSearchGetNext") != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  // OpenSSLCertStoreSearch takes an invalid previous handle as a new search. Without this test a
  // caller's loop would start over instead of ending.
  if (!IsHandle(hPrevCert)) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_INVALID_HANDLE, RTS_INVALID_HANDLE);
  return OpenSSLCertStoreSearch(hStore, hPrevCert, pFilter, ulCount, pResult);
}

RTS_RESULT X509StoreBackendVerifyCertificate(const X509_VERIFY_PARAMETERS* pParameters, RTS_HANDLE hCert,
                                             RTS_UI64 ullTime, RTS_UI32 ulFlags) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "X509StoreBackendVerifyCertificate") != ERR_OK) return ERR_FAILED;
  if (pParameters == nullptr) return ERR_PARAMETER;
  HandleUse cert(hCert);
  if (!cert) return ERR_INVALID_HANDLE;
  // Unlike X509CertVerify, a failure here does not put the certificate into quarantine, and the
  // chain members come from the parameters.
  return OpenSSLCertStoreVerify(pParameters->cmpId, pParameters->pUntrusted, cert->pCert, ullTime, ulFlags);
}

RTS_RESULT X509CertVerify(RTS_HANDLE hStore, RTS_HANDLE hCert, RTS_UI64 ullTime, RTS_UI32 ulFlags) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "X509CertVerify") != ERR_OK) return ERR_FAILED;
  CMPID cmpId = 0;
  STACK_OF(X509)* local = nullptr;
  {
    SysSemScope lock(&s_lock);
    StoreHandle* store = StoreOf(hStore);
    if (store == nullptr) return ERR_INVALID_HANDLE;
    cmpId = store->cmpId;
    // Copies the stack and adds a reference to each certificate, so the store handle may be closed
    // while the verification runs without the lock.
    local = X509_chain_up_ref(store->pLocal);
  }
  HandleUse cert(hCert);
  RTS_RESULT result = ERR_INVALID_HANDLE;
  if (cert) {
    result = OpenSSLCertStoreVerify(cmpId, local, cert->pCert, ullTime, ulFlags);
    // As an add to the quarantine level: the handle is of that level then,
    // also when the certificate was there already.
    if (result != ERR_OK) {
      // Applies to every kind of failure. The verdict returned stays that of the verification,
      // whether or not the quarantine takes the certificate.
      const RTS_RESULT quarantined = OpenSSLCertStoreQuarantine(cert->pCert);
      if (quarantined == ERR_OK || quarantined == ERR_DUPLICATE)
        OpenSSLCertHandleSetLevel(cert.get(), X509_TRUST_LEVEL_QUARANTINE);
    }
  }
  {
    SysSemScope lock(&s_lock);
    sk_X509_pop_free(local, X509_free);
  }
  return result;
}

RTS_RESULT X509CertStoreImportCrl(RTS_HANDLE hStore, RTS_HANDLE, const char* pszFile) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "X509CertStoreImportCrl") != ERR_OK) return ERR_FAILED;
  if (OpenSSLCertStoreCheckHandle(hStore) != ERR_OK) return ERR_INVALID_HANDLE;
  if (pszFile == nullptr) return ERR_PARAMETER;
  RTS_UI32 size = 0;
  RTS_UI8* data = OpenSSLReadFile(pszFile, OPENSSL_MAX_FILE_SIZE, &size);
  if (data == nullptr) return ERR_INVALID_CHARACTER;
  Crl crl(CrlFromDer(data, size));
  // DER is tried first and PEM only if that fails. The memory buffer takes its length as an int,
  // hence the limit.
  if (!crl && size <= INT32_MAX) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data, static_cast<int>(size)), BIO_free);
    X509_CRL* read = X509_CRL_new_ex(OpenSSLLibContext(), nullptr);
    // As with DER, a failed read has freed the object passed in, so the pointer is cleared and not
    // freed again.
    if (bio && read != nullptr && PEM_read_bio_X509_CRL(bio.get(), &read, nullptr, nullptr) == nullptr) read = nullptr;
    crl.reset(read);
    ERR_clear_error();
  }
  OpenSSLFreeFileData(data, size);
  Digest digest;
  if (!crl || !CrlDigest(crl.get(), &digest)) return ERR_INVALID_CHARACTER;
  unsigned char* der = nullptr;
  // Encoded again instead of storing the bytes read, so the file is DER even when the import was
  // PEM.
  const int length = i2d_X509_CRL(crl.get(), &der);
  RTS_RESULT result = length > 0 ? ERR_OK : ERR_FAILED;
  {
    SysSemScope lock(&s_lock);
    if (!s_store.ready) result = ERR_FAILED;
    auto at = CrlPosition(digest);
    // Tested before writing: a duplicate would have the same file name, and the clean-up below
    // must not delete the listed CRL's file.
    if (result == ERR_OK && at != s_store.crls.end() && at->digest == digest) result = ERR_DUPLICATE;
    if (result == ERR_OK) {
      result = CMUtlCatchNoMemory([&]() -> RTS_RESULT {
        const std::string file = std::string(X509_STORE_FOLDER_CRL) + HexText(digest) + X509_CRL_FILE_EXTENSION;
        RTS_RESULT written = OpenSSLWriteFile(file.c_str(), der, static_cast<RTS_UI32>(length), 0);
        // The file is written first. When the CRL then cannot be listed, the inner catch gets
        // control back here to delete the file, so list and folder stay equal.
        if (written == ERR_OK &&
            (written = CMUtlCatchNoMemory([&] { return ListCrl(std::move(crl), digest); })) != ERR_OK)
          DeleteFile(file);
        return written;
      });
    }
  }
  // Reached by all results from the encoding on, because the block above sets a result instead of
  // returning.
  OPENSSL_free(der);
  ERR_clear_error();
  return result;
}

}  // extern "C"
