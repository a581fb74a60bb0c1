// The crypto API's asymmetric keys: the key table, RSA and X25519 key pairs,
// their import and export, RSA encryption and signatures, X25519 key
// agreement and the RSA key length setting.
//
// Key records are copied by value and every copy names the same entry, so
// CryptoKeyExit of one copy may come while another task uses the key: an
// operation takes a reference on the entry under the table's lock for its
// duration, the exit unlists the entry and drops the table's reference, and
// the last reference frees the library key. An unlisted id is unknown at
// once.
#include <string.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>

#include "CMUtils.h"
#include "CMUtlHash.h"
#include "CmpMemPool.h"
#include "CmpOpenSSLInternal.h"
#include "CmpSecurityManager.h"
#include "SysSemInline.h"

// One pool block per key, with the hash link embedded so that listing needs no further allocation.
// Kind and flags are set before the entry is listed and do not change afterwards, so an operation
// that holds a reference reads them without the lock.
struct CRYPTO_KEY_ENTRY_S {
  RTS_UI32 ulKeyId;
  EVP_PKEY* pObject;  // one reference held
  RTS_UI32 ulKind;
  RTS_UI32 ulFlags;
  RTS_UI32 ulReferences;  // the table's while listed and one per operation; under the table's lock
  CMUTLHASH_ENTRY link;
};

namespace {

constexpr RTS_UI32 kKeyBuckets = 17;
constexpr RTS_UI32 kKeyPoolBlocks = 8;
// Draws of a key id that is neither taken nor RTS_INVALID_KEY_ID before the
// generator counts as broken.
constexpr int kKeyIdDraws = 64;
// Reserved as the id of no key; CryptoKeyAdd draws again when it comes up.
constexpr RTS_UI32 kInvalidKeyId = 0xFFFFFFFFu;
// The largest RSA block (16384-bit keys), for the one-block buffers.
constexpr size_t kMaxRsaBlock = 2048;

// Guards the hash table, its ready flag and the reference counts. The table itself is created
// without a lock of its own.
SYSSEM_LOCK s_tableLock;
bool s_tableReady = false;
CMUTLHASH_TABLE s_table;
CMUTLHASH_ENTRY* s_buckets[kKeyBuckets];
RTS_HANDLE s_hKeyPool = RTS_INVALID_HANDLE;

// Atomic because a running key generation polls it from its callback without the table's lock.
std::atomic<bool> s_shutdown{false};
// While this is invalid, RsaMinimumBits falls back to the built-in default.
RTS_HANDLE s_hRsaKeyLength = RTS_INVALID_HANDLE;

struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// A reference on a key table entry for the scope of an operation.
class KeyUse {
 public:
  // The acquisition can fail, so test the object before calling any accessor: they dereference the
  // entry unchecked. The destructor copes with a failed acquisition, as CryptoKeyRelease ignores
  // null.
  explicit KeyUse(const RtsCryptoKey& key) : entry_(CryptoKeyAcquire(&key)) {}
  ~KeyUse() { CryptoKeyRelease(entry_); }
  // A copy would release the same reference twice.
  KeyUse(const KeyUse&) = delete;
  KeyUse& operator=(const KeyUse&) = delete;
  explicit operator bool() const { return entry_ != nullptr; }
  EVP_PKEY* object() const { return entry_->pObject; }
  RTS_UI32 kind() const { return entry_->ulKind; }
  bool exportable() const { return (entry_->ulFlags & CRYPTO_KEY_FLAG_EXPORTABLE) != 0; }

 private:
  CRYPTO_KEY_ENTRY* entry_;
};

bool HasData(const RtsByteString* p) { return p != nullptr && p->pByData != nullptr && p->ulLength != 0; }

// Holds because each asymmetric and signature row in the table has key type RSA. A signature row
// with another key type would wrongly get the RSA size handling in key generation.
bool IsRsaRow(const CRYPTO_ALGORITHM* row) {
  return row->ulKind == CRYPTO_KIND_ASYMMETRIC || row->ulKind == CRYPTO_KIND_SIGNATURE;
}

// Accepts the kinds whose rows name a key type; for a cipher or hash row that name is null and
// could not be passed to the library.
const CRYPTO_ALGORITHM* KeyRow(RTS_HANDLE hAlgorithm) {
  const CRYPTO_ALGORITHM* row = CryptoAlgorithmOf(hAlgorithm, 0);
  if (row == nullptr) return nullptr;
  return IsRsaRow(row) || row->ulKind == CRYPTO_KIND_KEY_AGREEMENT ? row : nullptr;
}

// Frees an unlisted entry with its library key.
void FreeEntry(CRYPTO_KEY_ENTRY* entry) {
  EVP_PKEY_free(entry->pObject);
  entry->pObject = nullptr;
  MemPoolPutBlock(entry);
}

// Under the table's lock: drops one reference, true when it was the last.
bool DropReference(CRYPTO_KEY_ENTRY* entry) { return --entry->ulReferences == 0; }

// The caller must hold the table's lock, and must keep it until it has taken a reference or
// unlisted the entry; otherwise another task could free the entry in between.
CRYPTO_KEY_ENTRY* FindLocked(RTS_UI32 ulKeyId) {
  CMUTLHASH_ENTRY* link = CMUtlHashFind(&s_table, &ulKeyId, sizeof ulKeyId, nullptr);
  return link ? static_cast<CRYPTO_KEY_ENTRY*>(link->pData) : nullptr;
}

// Read anew for each generation, so a changed setting applies without a restart. An unregistered
// setting, a failed read or a value of another type gives the default.
RTS_UI32 RsaMinimumBits() {
  RTS_RESULT result = ERR_FAILED;
  const SECMAN_EDITABLE_VALUE* value =
      s_hRsaKeyLength != RTS_INVALID_HANDLE ? SecManGetEditableSetting(s_hRsaKeyLength, &result) : nullptr;
  if (value == nullptr || result != ERR_OK || value->ulType != SECMAN_TYPE_INT) return OPENSSL_RSA_MIN_KEY_LEN_DEFAULT;
  return value->current.ulValue;
}

// The progress callback of a key generation: a set shutdown flag stops it.
int GenerationGoesOn(EVP_PKEY_CTX*) { return s_shutdown.load() ? 0 : 1; }

// The row's padding (and OAEP digest) on an encryption, decryption or
// signature context.
bool SetPadding(EVP_PKEY_CTX* ctx, const CRYPTO_ALGORITHM* row) {
  // The padding mode comes first because the settings below belong to a mode; the PSS salt length
  // is refused until PSS is selected.
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, row->iPadding) <= 0) return false;
  // The row's digest is used both for OAEP itself and for its mask function, and both sides must
  // agree on the two for a decryption to succeed.
  if (row->iPadding == RSA_PKCS1_OAEP_PADDING)
    return EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, row->pszDigest, nullptr) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, row->pszDigest, nullptr) > 0;
  // The salt is as long as the digest, 32 bytes for SHA256. This applies to signing and verifying
  // alike, so a PSS signature made with another salt length does not verify.
  if (row->iPadding == RSA_PKCS1_PSS_PADDING) return EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) > 0;
  return true;
}

// The context lives in the component's own library context, so its algorithms come from the
// providers loaded there.
PkeyContext ContextOf(EVP_PKEY* pObject) {
  return PkeyContext(EVP_PKEY_CTX_new_from_pkey(OpenSSLLibContext(), pObject, nullptr));
}

// A password is never asked for: an encrypted key does not load.
int NoPassword(char*, int, int, void*) { return -1; }

// Writes through the byte-string I/O layer into the output (from its start;
// without data pointer only its length counts): ERR_OK or ERR_FAILED with
// the output cleared.
template <typename Write>
RTS_RESULT WriteOut(RtsByteString* pOut, Write write) {
  Bio bio(OpenSSLBioNewByteString(nullptr, pOut, 0));
  if (!bio || write(bio.get()) != 1) {
    CryptoClearOutput(pOut, nullptr);
    return ERR_FAILED;
  }
  return ERR_OK;
}

// Leaves the entry listed with a null object. CryptoKeyAcquire tests for that, so the id turns
// unusable while its block stays valid.
int ReleaseLibraryKey(CMUTLHASH_ENTRY* link, void*) {
  auto* entry = static_cast<CRYPTO_KEY_ENTRY*>(link->pData);
  EVP_PKEY_free(entry->pObject);
  entry->pObject = nullptr;
  return 0;
}

// Removes the entry being visited, so the table's iteration has to tolerate that. It runs under
// the lock that CryptoKeysExit holds, as DropReference requires.
int UnlistEntry(CMUTLHASH_ENTRY* link, void*) {
  auto* entry = static_cast<CRYPTO_KEY_ENTRY*>(link->pData);
  CMUtlHashRemoveEntry(&s_table, link);
  if (DropReference(entry)) FreeEntry(entry);
  return 0;
}

}  // namespace

// Finding the entry and raising its count happen under one lock, so an exit in between cannot free
// it. Each non-null result must be given back through CryptoKeyRelease; KeyUse does this by scope.
CRYPTO_KEY_ENTRY* CryptoKeyAcquire(const RtsCryptoKey* pKey) {
  if (pKey == nullptr || pKey->ulKeyType != CRYPTO_KEY_TYPE_KEY_ID) return nullptr;
  SysSemScope lock(&s_tableLock);
  if (!s_tableReady) return nullptr;
  CRYPTO_KEY_ENTRY* entry = FindLocked(pKey->key.ulKeyId);
  // The object is null after CryptoKeysReleaseLibraryObjects, and such a key counts as unknown.
  if (entry == nullptr || entry->pObject == nullptr) return nullptr;
  entry->ulReferences++;
  return entry;
}

void CryptoKeyRelease(CRYPTO_KEY_ENTRY* pEntry) {
  if (pEntry == nullptr) return;
  bool last = false;
  {
    SysSemScope lock(&s_tableLock);
    last = DropReference(pEntry);
  }
  // Freed outside the lock. That is possible because a count of 0 means the entry is already
  // unlisted, so no other task can find it.
  if (last) FreeEntry(pEntry);
}

// These accessors need an entry from CryptoKeyAcquire that has not been released yet. The object
// stays the entry's, so the caller must not free it.
EVP_PKEY* CryptoKeyObject(const CRYPTO_KEY_ENTRY* pEntry) { return pEntry->pObject; }
RTS_UI32 CryptoKeyKind(const CRYPTO_KEY_ENTRY* pEntry) { return pEntry->ulKind; }
RTS_UI32 CryptoKeyFlags(const CRYPTO_KEY_ENTRY* pEntry) { return pEntry->ulFlags; }

// Takes over the library key in every case: on success the table owns it, on failure it is freed
// here. Callers must not touch or free pObject after the call.
RTS_RESULT CryptoKeyAdd(EVP_PKEY* pObject, RTS_UI32 ulKind, RTS_UI32 ulFlags, RtsCryptoKey* pKey) {
  if (pObject == nullptr || pKey == nullptr) {
    EVP_PKEY_free(pObject);
    return ERR_PARAMETER;
  }
  RTS_RESULT result = ERR_OK;
  auto* entry = s_hKeyPool != RTS_INVALID_HANDLE
                    ? static_cast<CRYPTO_KEY_ENTRY*>(MemPoolGetBlock2(s_hKeyPool, 1, OPENSSL_COMPONENT_NAME, &result))
                    : nullptr;
  if (entry == nullptr) {
    EVP_PKEY_free(pObject);
    return ERR_NO_MEMORY;
  }
  // The entry is filled without the lock, since no other task can reach it before it is inserted.
  // The count starts at 1 for the table's own reference.
  entry->pObject = pObject;
  entry->ulKind = ulKind;
  entry->ulFlags = ulFlags;
  entry->ulReferences = 1;
  SysSemScope lock(&s_tableLock);
  // If the table is not set up, the loop body never runs and the call fails with the entry freed.
  for (int draw = 0; s_tableReady && draw < kKeyIdDraws; draw++) {
    RTS_UI32 id = kInvalidKeyId;
    if (OpenSSLRandomBytes(reinterpret_cast<RTS_UI8*>(&id), sizeof id) != ERR_OK) break;
    // A reserved or taken id costs one draw; a duplicate in the table would make two keys share an
    // id.
    if (id == kInvalidKeyId || FindLocked(id) != nullptr) continue;
    // Set before the insertion, because the field's address is passed to the table as the key.
    entry->ulKeyId = id;
    if (CMUtlHashInsertEntry(&s_table, &entry->link, &entry->ulKeyId, sizeof entry->ulKeyId, 1, entry) != ERR_OK) break;
    memset(pKey, 0, sizeof *pKey);
    pKey->ulKeyType = CRYPTO_KEY_TYPE_KEY_ID;
    pKey->key.ulKeyId = id;
    return ERR_OK;
  }
  FreeEntry(entry);
  return ERR_FAILED;
}

// Clears the shutdown flag first, so key generation works again after an earlier
// CryptoKeysExitComm. If the table already exists it is kept together with its keys.
RTS_RESULT CryptoKeysInit() {
  s_shutdown.store(false);
  SysSemScope lock(&s_tableLock);
  if (s_tableReady) return ERR_OK;
  RTS_RESULT result = ERR_OK;
  s_hKeyPool = MemPoolCreateDynamic(OPENSSL_COMPONENT_NAME, kKeyPoolBlocks, sizeof(CRYPTO_KEY_ENTRY), &result);
  // An invalid pool handle counts as a failure even when the result claims success, so the caller
  // never gets ERR_OK without a table.
  if (s_hKeyPool == RTS_INVALID_HANDLE) return result == ERR_OK ? ERR_NO_MEMORY : result;
  memset(s_buckets, 0, sizeof s_buckets);
  // Created without internal locking, so each access has to hold s_tableLock.
  result = CMUtlHashInit4(&s_table, kKeyBuckets, s_buckets, CMUTLHASH_TABLE_FLAG_NO_LOCK, nullptr, nullptr,
                          OPENSSL_COMPONENT_NAME);
  s_tableReady = result == ERR_OK;
  return result;
}

// A failed registration is not reported, because RsaMinimumBits then works with the default.
RTS_RESULT CryptoKeysInit3() {
  s_hRsaKeyLength = SecManRegisterEditableSetting(CMPID_CmpOpenSSL, OPENSSL_SETTING_RSA_MIN_KEY_LEN,
                                                  OPENSSL_SETTING_RSA_MIN_KEY_LEN_DESCRIPTION, SECMAN_TYPE_INT,
                                                  OPENSSL_RSA_MIN_KEY_LEN_DEFAULT, nullptr);
  return ERR_OK;
}

// Only raises the flag: a running RSA generation sees it at its next progress callback and fails,
// and new generations are refused.
void CryptoKeysExitComm() { s_shutdown.store(true); }

void CryptoKeysExit3() {
  if (s_hRsaKeyLength != RTS_INVALID_HANDLE) SecManUnregisterSetting(s_hRsaKeyLength);
  s_hRsaKeyLength = RTS_INVALID_HANDLE;
}

// Frees the library keys while entries and ids stay until CryptoKeysExit. Operations use their
// object without the lock, so none may be running at this point.
void CryptoKeysReleaseLibraryObjects() {
  SysSemScope lock(&s_tableLock);
  if (s_tableReady) CMUtlHashIterate(&s_table, ReleaseLibraryKey, nullptr);
}

// Unlists all keys, then removes the table and the pool. Every operation must have ended before,
// since a late CryptoKeyRelease would touch a block of the deleted pool.
void CryptoKeysExit() {
  SysSemScope lock(&s_tableLock);
  if (s_tableReady) {
    CMUtlHashIterate(&s_table, UnlistEntry, nullptr);
    CMUtlHashExit(&s_table);
  }
  s_tableReady = false;
  if (s_hKeyPool != RTS_INVALID_HANDLE) MemPoolDelete(s_hKeyPool, OPENSSL_COMPONENT_NAME);
  s_hKeyPool = RTS_INVALID_HANDLE;
}

extern "C" {

// For a symmetric key this frees the bytes if the string owns them, so other copies of that record
// are left with a dangling pointer. An id that is already gone is no error: the record is zeroed
// and the answer is ERR_OK.
RTS_RESULT CryptoKeyExit(RtsCryptoKey* pKey) {
  if (pKey == nullptr) return ERR_PARAMETER;
  if (pKey->ulKeyType == CRYPTO_KEY_TYPE_SYMMETRIC) {
    CryptoRtsByteStringExit(&pKey->key.byteString);
  } else if (pKey->ulKeyType == CRYPTO_KEY_TYPE_KEY_ID) {
    CRYPTO_KEY_ENTRY* entry = nullptr;
    {
      SysSemScope lock(&s_tableLock);
      if (s_tableReady) entry = FindLocked(pKey->key.ulKeyId);
      if (entry != nullptr) {
        // Unlisting comes before the reference is dropped, so no new operation can find the key
        // once the exit has begun.
        CMUtlHashRemoveEntry(&s_table, &entry->link);
        if (!DropReference(entry)) entry = nullptr;  // an operation in progress frees it
      }
    }
    // Done after the lock is released, as in CryptoKeyRelease.
    if (entry != nullptr) FreeEntry(entry);
  }
  memset(pKey, 0, sizeof *pKey);
  return ERR_OK;
}

// RSA takes a limited input per block, so the data is split into chunks of the key size minus the
// padding overhead, and each chunk becomes one full block of output.
RTS_RESULT CryptoAsymmetricEncrypt(RTS_HANDLE hAlgorithm, RtsByteString* pData, RtsCryptoKey key,
                                   RtsByteString* pResult) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoAsymmetricEncrypt") != ERR_OK) return ERR_FAILED;
  if (!HasData(pData) || pResult == nullptr) return ERR_PARAMETER;
  const CRYPTO_ALGORITHM* row = CryptoAlgorithmOf(hAlgorithm, CRYPTO_KIND_ASYMMETRIC);
  if (row == nullptr) return ERR_INVALID_HANDLE;
  KeyUse use(key);
  if (!use) return ERR_PARAMETER;
  const int k = EVP_PKEY_get_size(use.object());
  // The buffer on the stack limits the key size, and a key no longer than the padding overhead
  // would leave no room for data.
  if (k <= 0 || static_cast<size_t>(k) > kMaxRsaBlock || static_cast<RTS_UI32>(k) <= row->ulPaddingOverhead)
    return ERR_FAILED;
  const RTS_UI32 block = static_cast<RTS_UI32>(k), chunk = block - row->ulPaddingOverhead;
  // With a 2048-bit key and RSA-OAEP the block is 256 bytes and the chunk 256 - 42 = 214. 500
  // bytes then need (500 + 213) / 214 = 3 chunks and 768 bytes of output.
  const RTS_UI64 chunks = (static_cast<RTS_UI64>(pData->ulLength) + chunk - 1) / chunk;
  const RTS_UI64 needed = chunks * block;
  if (needed > UINT32_MAX) return ERR_PARAMETER;
  if (pResult->pByData == nullptr) {
    pResult->ulLength = static_cast<RTS_UI32>(needed);
    return ERR_OK;
  }
  if (pResult->ulCapacity < needed) return ERR_BUFFERSIZE;
  PkeyContext ctx = ContextOf(use.object());
  bool done = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 && SetPadding(ctx.get(), row);
  // Last chunk first: block i of the output lies behind the input of every
  // chunk before i, so an output over the input loses nothing unread.
  RTS_UI8 encrypted[kMaxRsaBlock];
  for (RTS_UI64 i = chunks; done && i-- > 0;) {
    const RTS_UI32 offset = static_cast<RTS_UI32>(i * chunk);
    // Only the last chunk can be shorter: for 500 bytes the lengths are 72 at offset 428, then 214
    // at 214 and 214 at 0. Without padding the library accepts full blocks only, so that row needs
    // data in multiples of the key size.
    const RTS_UI32 length = pData->ulLength - offset < chunk ? pData->ulLength - offset : chunk;
    size_t written = sizeof encrypted;
    done = EVP_PKEY_encrypt(ctx.get(), encrypted, &written, pData->pByData + offset, length) == 1 && written == block;
    if (done) memcpy(pResult->pByData + i * block, encrypted, block);
  }
  if (!done) {
    CryptoClearOutput(pResult, pData);
    return ERR_FAILED;
  }
  pResult->ulLength = static_cast<RTS_UI32>(needed);
  return ERR_OK;
}

// Reverses CryptoAsymmetricEncrypt block by block and joins the pieces; a key without its private
// part fails in the library.
RTS_RESULT CryptoAsymmetricDecrypt(RTS_HANDLE hAlgorithm, RtsByteString* pData, RtsCryptoKey key,
                                   RtsByteString* pResult) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoAsymmetricDecrypt") != ERR_OK) return ERR_FAILED;
  if (!HasData(pData) || pResult == nullptr) return ERR_PARAMETER;
  const CRYPTO_ALGORITHM* row = CryptoAlgorithmOf(hAlgorithm, CRYPTO_KIND_ASYMMETRIC);
  if (row == nullptr) return ERR_INVALID_HANDLE;
  KeyUse use(key);
  if (!use) return ERR_PARAMETER;
  const int k = EVP_PKEY_get_size(use.object());
  if (k <= 0 || static_cast<size_t>(k) > kMaxRsaBlock || pData->ulLength % static_cast<RTS_UI32>(k) != 0)
    return ERR_FAILED;
  if (pResult->pByData == nullptr) {
    // An upper bound, since the plaintext is shorter by the padding: 768 bytes may hold only 500.
    // The same bound is demanded as capacity below, even if the plaintext would fit into less.
    pResult->ulLength = pData->ulLength;
    return ERR_OK;
  }
  if (pResult->ulCapacity < pData->ulLength) return ERR_BUFFERSIZE;
  const RTS_UI32 block = static_cast<RTS_UI32>(k);
  PkeyContext ctx = ContextOf(use.object());
  bool done = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 && SetPadding(ctx.get(), row);
  // The plaintext of block i ends before block i + 1 of the input begins.
  RTS_UI8 plain[kMaxRsaBlock];
  RTS_UI32 total = 0;
  for (RTS_UI32 offset = 0; done && offset < pData->ulLength; offset += block) {
    // Reset for each block, because the call replaces the room given with the length written.
    size_t written = sizeof plain;
    done = EVP_PKEY_decrypt(ctx.get(), plain, &written, pData->pByData + offset, block) == 1;
    if (done) {
      memcpy(pResult->pByData + total, plain, written);
      total += static_cast<RTS_UI32>(written);
    }
  }
  // Wiped on success and failure alike, as it holds the plaintext of the last block.
  OPENSSL_cleanse(plain, sizeof plain);
  if (!done) {
    CryptoClearOutput(pResult, pData);
    return ERR_FAILED;
  }
  pResult->ulLength = total;
  return ERR_OK;
}

RTS_RESULT CryptoGenerateAsymmetricKeyPair(RTS_HANDLE hAlgorithm, RTS_UI32 ulKeyBits, RtsCryptoKey* pKey,
                                           RTS_UI32 bExportable) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoGenerateAsymmetricKeyPair") != ERR_OK) return ERR_FAILED;
  if (pKey == nullptr) return ERR_PARAMETER;
  const CRYPTO_ALGORITHM* row = KeyRow(hAlgorithm);
  if (row == nullptr) return ERR_INVALID_HANDLE;
  // The row only supplies the key type, so a key made with one RSA row works with the other RSA
  // rows too.
  PkeyContext ctx(EVP_PKEY_CTX_new_from_name(OpenSSLLibContext(), row->pszKeyType, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return ERR_FAILED;
  if (IsRsaRow(row)) {
    // 0 bits asks for the configured minimum, and fewer than that is refused with ERR_FORMAT.
    // X25519 keys have a fixed size, so ulKeyBits is ignored for them.
    const RTS_UI32 minimum = RsaMinimumBits();
    const RTS_UI32 bits = ulKeyBits == 0 ? minimum : ulKeyBits;
    if (bits < minimum) return ERR_FORMAT;
    if (bits > INT32_MAX || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1) return ERR_FAILED;
    EVP_PKEY_CTX_set_cb(ctx.get(), GenerationGoesOn);
  }
  EVP_PKEY* generated = nullptr;
  // The flag is also tested up front, as the callback is set for RSA only and is first called once
  // the generation has started.
  if (s_shutdown.load() || EVP_PKEY_generate(ctx.get(), &generated) != 1) {
    EVP_PKEY_free(generated);
    ERR_clear_error();
    return ERR_FAILED;
  }
  return CryptoKeyAdd(generated, CRYPTO_KEY_KIND_PAIR, bExportable ? CRYPTO_KEY_FLAG_EXPORTABLE : 0, pKey);
}

RTS_RESULT CryptoExportAsymmetricKey(RtsCryptoKey key, RTS_UI8 bPEM, RTS_UI8 bPrivate, RtsByteString* pKeyOut) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoExportAsymmetricKey") != ERR_OK) return ERR_FAILED;
  if (pKeyOut == nullptr) return ERR_PARAMETER;
  KeyUse use(key);
  if (!use) return ERR_PARAMETER;
  EVP_PKEY* object = use.object();
  // The public half can be exported from any key; the exportable flag protects only the private
  // one.
  if (!bPrivate) {
    return WriteOut(pKeyOut,
                    [&](BIO* bio) { return bPEM ? PEM_write_bio_PUBKEY(bio, object) : i2d_PUBKEY_bio(bio, object); });
  }
  if (use.kind() != CRYPTO_KEY_KIND_PAIR || !use.exportable()) return ERR_UNAVAILABLE;
  // No cipher is given, so the private key is written unencrypted in both formats.
  return WriteOut(pKeyOut, [&](BIO* bio) {
    return bPEM ? PEM_write_bio_PKCS8PrivateKey(bio, object, nullptr, nullptr, 0, nullptr, nullptr)
                : i2d_PrivateKey_bio(bio, object);
  });
}

RTS_RESULT CryptoExportRawAsymmetricKey(RtsCryptoKey key, RTS_UI8 bPrivate, RtsByteString* pKeyOut) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoExportRawAsymmetricKey") != ERR_OK) return ERR_CRYPTO_NOT_RUNNING;
  if (pKeyOut == nullptr) return ERR_PARAMETER;
  KeyUse use(key);
  if (!use) return ERR_PARAMETER;
  if (bPrivate && (use.kind() != CRYPTO_KEY_KIND_PAIR || !use.exportable())) return ERR_UNAVAILABLE;
  auto raw = [&](unsigned char* out, size_t* length) {
    return bPrivate ? EVP_PKEY_get_raw_private_key(use.object(), out, length)
                    : EVP_PKEY_get_raw_public_key(use.object(), out, length);
  };
  size_t length = 0;
  // Asks for the size first, which also tells whether the key has a raw form at all: RSA keys have
  // none and end as ERR_UNAVAILABLE.
  if (raw(nullptr, &length) != 1) {
    ERR_clear_error();
    return ERR_UNAVAILABLE;
  }
  // Only an empty string with a buffer is written to; otherwise the call just reports the size. An
  // X25519 key takes 32 bytes.
  if (pKeyOut->pByData != nullptr && pKeyOut->ulLength == 0 && pKeyOut->ulCapacity != 0) {
    if (pKeyOut->ulCapacity < length) return ERR_FORMAT;
    size_t written = pKeyOut->ulCapacity;
    if (raw(pKeyOut->pByData, &written) != 1) {
      CryptoClearOutput(pKeyOut, nullptr);
      return ERR_FAILED;
    }
  }
  pKeyOut->ulLength = static_cast<RTS_UI32>(length);
  return ERR_OK;
}

RTS_RESULT CryptoImportAsymmetricKey(RtsByteString keyData, RTS_UI8 bPEM, RTS_UI8 bPrivate, RtsCryptoKey* pKey) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoImportAsymmetricKey") != ERR_OK) return ERR_FAILED;
  // The upper limit keeps the casts below valid, since the memory reader takes an int and long has
  // 32 bits on some platforms.
  if (!HasData(&keyData) || pKey == nullptr || keyData.ulLength > INT32_MAX) return ERR_PARAMETER;
  OSSL_LIB_CTX* context = OpenSSLLibContext();
  EVP_PKEY* object = nullptr;
  if (bPEM) {
    Bio bio(BIO_new_mem_buf(keyData.pByData, static_cast<int>(keyData.ulLength)));
    if (bio)
      object = bPrivate ? PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, NoPassword, nullptr, context, nullptr)
                        : PEM_read_bio_PUBKEY_ex(bio.get(), nullptr, NoPassword, nullptr, context, nullptr);
  } else {
    // The decoder advances the pointer it is given, so it works on a copy.
    const unsigned char* at = keyData.pByData;
    const long length = static_cast<long>(keyData.ulLength);
    object = bPrivate ? d2i_AutoPrivateKey_ex(nullptr, &at, length, context, nullptr)
                      : d2i_PUBKEY_ex(nullptr, &at, length, context, nullptr);
  }
  // Decoding can leave entries in the thread's error queue, which would otherwise be taken for
  // errors of a later library call.
  ERR_clear_error();
  if (object == nullptr) return ERR_FAILED;
  // An imported private key is always exportable, unlike a generated one, where the caller
  // decides.
  return CryptoKeyAdd(object, bPrivate ? CRYPTO_KEY_KIND_PAIR : CRYPTO_KEY_KIND_PUBLIC_ONLY,
                      bPrivate ? CRYPTO_KEY_FLAG_EXPORTABLE : 0, pKey);
}

RTS_RESULT CryptoImportRawAsymmetricKey(RTS_HANDLE hAlgorithm, RtsByteString keyData, RTS_UI8 bPrivate,
                                        RtsCryptoKey* pKey) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoImportRawAsymmetricKey") != ERR_OK) return ERR_CRYPTO_NOT_RUNNING;
  const CRYPTO_ALGORITHM* row = KeyRow(hAlgorithm);
  if (row == nullptr) return ERR_INVALID_HANDLE;
  if (pKey == nullptr || !HasData(&keyData)) return ERR_PARAMETER;
  OSSL_LIB_CTX* context = OpenSSLLibContext();
  EVP_PKEY* object =
      bPrivate ? EVP_PKEY_new_raw_private_key_ex(context, row->pszKeyType, nullptr, keyData.pByData, keyData.ulLength)
               : EVP_PKEY_new_raw_public_key_ex(context, row->pszKeyType, nullptr, keyData.pByData, keyData.ulLength);
  ERR_clear_error();
  if (object == nullptr) return ERR_UNAVAILABLE;
  // A raw public key is listed as a pair too; it is the missing exportable flag that makes a
  // private export of it answer ERR_UNAVAILABLE.
  const RTS_RESULT result = CryptoKeyAdd(object, CRYPTO_KEY_KIND_PAIR, bPrivate ? CRYPTO_KEY_FLAG_EXPORTABLE : 0, pKey);
  return result == ERR_OK ? ERR_OK : ERR_FAILED;
}

// Answers the length in bits, 2048 for a key with 256-byte blocks; 0 comes with an error result.
RTS_I32 CryptoGetAsymmetricKeyLength(RtsCryptoKey key, RTS_RESULT* pResult) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoGetAsymmetricKeyLength") != ERR_OK)
    return CMUtlAnswer<RTS_I32>(pResult, ERR_FAILED, 0);
  KeyUse use(key);
  if (!use) return CMUtlAnswer<RTS_I32>(pResult, ERR_PARAMETER, 0);
  const int bits = EVP_PKEY_get_bits(use.object());
  if (bits <= 0) return CMUtlAnswer<RTS_I32>(pResult, ERR_FAILED, 0);
  return CMUtlAnswer<RTS_I32>(pResult, ERR_OK, bits);
}

RTS_RESULT CryptoSignatureGenerate(RTS_HANDLE hAlgorithm, RtsByteString* pData, RtsCryptoKey key,
                                   RtsByteString* pSignature) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoSignatureGenerate") != ERR_OK) return ERR_FAILED;
  if (!HasData(pData) || pSignature == nullptr) return ERR_PARAMETER;
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return ERR_NO_MEMORY;
  const CRYPTO_ALGORITHM* row = CryptoAlgorithmOf(hAlgorithm, CRYPTO_KIND_SIGNATURE);
  if (row == nullptr) return ERR_INVALID_HANDLE;
  KeyUse use(key);
  if (!use) return ERR_FAILED;
  const int size = EVP_PKEY_get_size(use.object());
  if (size <= 0) return ERR_FAILED;
  // The library reports the largest signature of the key, and the buffer must hold that much. A
  // missing buffer gives ERR_BUFFERSIZE and no size, so callers take the size from the key length.
  if (pSignature->pByData == nullptr || pSignature->ulCapacity < static_cast<RTS_UI32>(size)) return ERR_BUFFERSIZE;
  // Set by the init call and owned by the digest context, so it must not be freed here. The
  // padding has to be set between init and signing.
  EVP_PKEY_CTX* pctx = nullptr;
  size_t length = pSignature->ulCapacity;
  const bool done = EVP_DigestSignInit_ex(ctx.get(), &pctx, row->pszDigest, OpenSSLLibContext(), nullptr, use.object(),
                                          nullptr) == 1 &&
                    SetPadding(pctx, row) &&
                    EVP_DigestSign(ctx.get(), pSignature->pByData, &length, pData->pByData, pData->ulLength) == 1;
  if (!done) {
    ERR_clear_error();
    CryptoClearOutput(pSignature, pData);
    return ERR_FAILED;
  }
  pSignature->ulLength = static_cast<RTS_UI32>(length);
  return ERR_OK;
}

RTS_RESULT CryptoSignatureVerify(RTS_HANDLE hAlgorithm, RtsByteString* pData, RtsCryptoKey key,
                                 RtsByteString* pSignature) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoSignatureVerify") != ERR_OK) return ERR_FAILED;
  if (!HasData(pData) || pSignature == nullptr) return ERR_PARAMETER;
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return ERR_NO_MEMORY;
  const CRYPTO_ALGORITHM* row = CryptoAlgorithmOf(hAlgorithm, CRYPTO_KIND_SIGNATURE);
  if (row == nullptr) return ERR_INVALID_HANDLE;
  KeyUse use(key);
  if (!use) return ERR_FAILED;
  const int size = EVP_PKEY_get_size(use.object());
  // An RSA signature is exactly as long as the key, 256 bytes for 2048 bits, so another length is
  // a mismatch without asking the library.
  if (size <= 0 || pSignature->pByData == nullptr || pSignature->ulLength != static_cast<RTS_UI32>(size))
    return ERR_SIGNATURE_MISMATCH;
  EVP_PKEY_CTX* pctx = nullptr;
  const bool verified =
      EVP_DigestVerifyInit_ex(ctx.get(), &pctx, row->pszDigest, OpenSSLLibContext(), nullptr, use.object(), nullptr) ==
          1 &&
      SetPadding(pctx, row) &&
      EVP_DigestVerify(ctx.get(), pSignature->pByData, pSignature->ulLength, pData->pByData, pData->ulLength) == 1;
  ERR_clear_error();
  // From the init call on, each failure reads as a mismatch, so a key of the wrong type is not
  // told apart from a wrong signature.
  return verified ? ERR_OK : ERR_SIGNATURE_MISMATCH;
}

RTS_RESULT CryptoKeyAgreement(RTS_HANDLE hAlgorithm, RtsCryptoKey privateKey, RtsCryptoKey peerKey,
                              RtsByteString* pSecret) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoKeyAgreement") != ERR_OK) return ERR_CRYPTO_NOT_RUNNING;
  if (CryptoAlgorithmOf(hAlgorithm, CRYPTO_KIND_KEY_AGREEMENT) == nullptr) return ERR_INVALID_HANDLE;
  if (pSecret == nullptr) return ERR_PARAMETER;
  // Two separate references, so both keys stay valid even if their records are exited meanwhile;
  // passing the same key twice works as well.
  KeyUse own(privateKey);
  KeyUse peer(peerKey);
  if (!own || !peer) return ERR_PARAMETER;
  PkeyContext ctx = ContextOf(own.object());
  // Setting the peer fails if its key type does not fit the own key, for example an RSA key with
  // an X25519 one.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.object()) != 1) {
    ERR_clear_error();
    return ERR_FAILED;
  }
  size_t size = 0;
  if (EVP_PKEY_derive(ctx.get(), nullptr, &size) != 1 || size == 0 || size > UINT32_MAX) {
    ERR_clear_error();
    return ERR_UNAVAILABLE;
  }
  if (pSecret->pByData == nullptr) {
    pSecret->ulLength = static_cast<RTS_UI32>(size);
    return ERR_OK;
  }
  // The output must be empty, so a string that still holds data is refused and not overwritten.
  if (pSecret->ulLength != 0 || pSecret->ulCapacity < size) return ERR_FORMAT;
  size_t length = pSecret->ulCapacity;
  if (EVP_PKEY_derive(ctx.get(), pSecret->pByData, &length) != 1) {
    ERR_clear_error();
    CryptoClearOutput(pSecret, nullptr);
    return ERR_FAILED;
  }
  pSecret->ulLength = static_cast<RTS_UI32>(length);
  return ERR_OK;
}

}  // extern "C"
