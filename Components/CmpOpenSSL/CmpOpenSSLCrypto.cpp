// The crypto API: its hook, byte strings and key records, the algorithm
// table, symmetric ciphers, hashes, HMACs and key derivation. The library's
// contexts of an operation are local to it; the algorithms are fetched once
// at CH_INIT and the table is read-only afterwards.
#include <string.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/rsa.h>

#include <memory>

#include "CMUtils.h"
#include "CmpOpenSSLInternal.h"
#include "SysMem.h"

namespace {

// Short names for the rows below, whose columns are kind, id, name, key or digest length, block
// size, IV length, digest name, RSA padding, padding overhead, key type and the two objects
// FetchAlgorithms fills in. CFB and CTR rows carry block size 1, so the size arithmetic counts
// them in single bytes.
constexpr RTS_UI32 kSym = CRYPTO_KIND_SYMMETRIC, kAsym = CRYPTO_KIND_ASYMMETRIC, kHash = CRYPTO_KIND_HASH,
                   kHmac = CRYPTO_KIND_HMAC, kSig = CRYPTO_KIND_SIGNATURE, kKdf = CRYPTO_KIND_KEY_DERIVATION,
                   kAgree = CRYPTO_KIND_KEY_AGREEMENT;

// The table in its fixed order: the rows' ids, order and names are what
// callers and stored data rely on.
CRYPTO_ALGORITHM s_algorithms[CRYPTO_ALGORITHM_COUNT] = {
    {kSym, CRYPTO_ID_AES_128_CBC, "AES-128-CBC", 16, 16, 16, nullptr, 0, 0, nullptr, nullptr, nullptr},
    {kSym, CRYPTO_ID_AES_128_CFB, "AES-128-CFB", 16, 1, 16, nullptr, 0, 0, nullptr, nullptr, nullptr},
    {kSym, CRYPTO_ID_AES_256_CBC, "AES-256-CBC", 32, 16, 16, nullptr, 0, 0, nullptr, nullptr, nullptr},
    {kSym, CRYPTO_ID_DES_CBC, "DES-CBC", 8, 8, 8, nullptr, 0, 0, nullptr, nullptr, nullptr},
    {kAsym, CRYPTO_ID_RSA, "RSA", 0, 0, 0, nullptr, RSA_NO_PADDING, 0, "RSA", nullptr, nullptr},
    {kAsym, CRYPTO_ID_RSA_OAEP, "RSA-OAEP", 0, 0, 0, "SHA1", RSA_PKCS1_OAEP_PADDING, 2 * 20 + 2, "RSA", nullptr,
     nullptr},
    {kAsym, CRYPTO_ID_RSA_PKCS1_V15, "RSA-PKCS1-V15", 0, 0, 0, nullptr, RSA_PKCS1_PADDING, 11, "RSA", nullptr, nullptr},
    {kHash, CRYPTO_ID_MD5, "MD5", 16, 0, 0, "MD5", 0, 0, nullptr, nullptr, nullptr},
    {kHash, CRYPTO_ID_SHA1, "SHA1", 20, 0, 0, "SHA1", 0, 0, nullptr, nullptr, nullptr},
    {kHash, CRYPTO_ID_SHA224, "SHA224", 28, 0, 0, "SHA224", 0, 0, nullptr, nullptr, nullptr},
    {kHash, CRYPTO_ID_SHA256, "SHA256", 32, 0, 0, "SHA256", 0, 0, nullptr, nullptr, nullptr},
    {kHash, CRYPTO_ID_SHA384, "SHA384", 48, 0, 0, "SHA384", 0, 0, nullptr, nullptr, nullptr},
    {kHash, CRYPTO_ID_SHA512, "SHA512", 64, 0, 0, "SHA512", 0, 0, nullptr, nullptr, nullptr},
    {kHmac, CRYPTO_ID_HMAC_MD5, "MD5", 16, 0, 0, "MD5", 0, 0, nullptr, nullptr, nullptr},
    {kHmac, CRYPTO_ID_HMAC_SHA1, "SHA1", 20, 0, 0, "SHA1", 0, 0, nullptr, nullptr, nullptr},
    {kHmac, CRYPTO_ID_HMAC_SHA224, "SHA224", 28, 0, 0, "SHA224", 0, 0, nullptr, nullptr, nullptr},
    {kHmac, CRYPTO_ID_HMAC_SHA256, "SHA256", 32, 0, 0, "SHA256", 0, 0, nullptr, nullptr, nullptr},
    {kHmac, CRYPTO_ID_HMAC_SHA384, "SHA384", 48, 0, 0, "SHA384", 0, 0, nullptr, nullptr, nullptr},
    {kHmac, CRYPTO_ID_HMAC_SHA512, "SHA512", 64, 0, 0, "SHA512", 0, 0, nullptr, nullptr, nullptr},
    {kSig, CRYPTO_ID_RSA_SHA1, "RSA-SHA1", 0, 0, 0, "SHA1", RSA_PKCS1_PADDING, 0, "RSA", nullptr, nullptr},
    {kSig, CRYPTO_ID_RSA_SHA256, "RSA-SHA256", 0, 0, 0, "SHA256", RSA_PKCS1_PADDING, 0, "RSA", nullptr, nullptr},
    {kSym, CRYPTO_ID_AES_256_CTR, "AES-256-CTR", 32, 1, 16, nullptr, 0, 0, nullptr, nullptr, nullptr},
    {kSig, CRYPTO_ID_RSA_PSS_SHA256, "RSA-SHA256", 0, 0, 0, "SHA256", RSA_PKCS1_PSS_PADDING, 0, "RSA", nullptr,
     nullptr},
    {kKdf, CRYPTO_ID_P_SHA1, "P_SHA1", 0, 0, 0, "SHA1", 0, 0, nullptr, nullptr, nullptr},
    {kKdf, CRYPTO_ID_P_SHA256, "P_SHA256", 0, 0, 0, "SHA256", 0, 0, nullptr, nullptr, nullptr},
    {kKdf, CRYPTO_ID_SCRYPT, "Scrypt", 0, 0, 0, nullptr, 0, 0, nullptr, nullptr, nullptr},
    {kAgree, CRYPTO_ID_X25519, "", 0, 0, 0, nullptr, 0, 0, "X25519", nullptr, nullptr},
    {kAsym, CRYPTO_ID_RSA_OAEP_SHA256, "RSA-OAEP-SHA256", 0, 0, 0, "SHA256", RSA_PKCS1_OAEP_PADDING, 2 * 32 + 2, "RSA",
     nullptr, nullptr},
    {kSym, CRYPTO_ID_AES_128_CTR, "AES-128-CTR", 16, 1, 16, nullptr, 0, 0, nullptr, nullptr, nullptr},
};

// Operations read these objects without a lock, so none may run while FetchAlgorithms or
// ReleaseAlgorithms writes them.
EVP_MAC* s_hmac = nullptr;
EVP_KDF* s_tlsPrf = nullptr;
EVP_KDF* s_scrypt = nullptr;
// Borrowed from the SHA1 hash row, which owns the reference; it must not be freed on its own.
const EVP_MD* s_sha1 = nullptr;

// The four deleters let a unique_ptr free the library context on each early return of an
// operation.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MacContextFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct KdfContextFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};

// Stricter than IsReadable: a length of 0 fails here, which is why hashes and HMACs refuse empty
// data while the ciphers accept it.
bool HasData(const RtsByteString* p) { return p != nullptr && p->pByData != nullptr && p->ulLength != 0; }

// Input bytes that can be read: data behind every length but 0.
bool IsReadable(const RtsByteString* p) { return p != nullptr && (p->pByData != nullptr || p->ulLength == 0); }

// A handle is simply the address of a table row. The cast drops const only to fit the handle type;
// CryptoAlgorithmOf hands the row back as const.
RTS_HANDLE HandleOf(const CRYPTO_ALGORITHM* pRow) { return const_cast<CRYPTO_ALGORITHM*>(pRow); }

// Both outputs are optional, and a name size of 0 or less leaves the name buffer untouched.
void Describe(const CRYPTO_ALGORITHM* pRow, char* pszName, RTS_I32 iNameSize, RTS_UI32* pulId) {
  if (pulId) *pulId = pRow->ulId;
  if (pszName && iNameSize > 0) strncpy(pszName, pRow->pszName, static_cast<size_t>(iNameSize));
}

// Kind 0 is the wildcard that matches each row.
bool KindMatches(const CRYPTO_ALGORITHM& row, RTS_UI32 ulKind) { return ulKind == 0 || row.ulKind == ulKind; }

// A fetch that fails is not reported here but leaves a null pointer. The operation that needs the
// object then fails instead: RunCipher and CryptoGenerateHash answer ERR_FAILED, the HMAC
// functions ERR_NO_MEMORY.
void FetchAlgorithms() {
  OSSL_LIB_CTX* context = OpenSSLLibContext();
  for (CRYPTO_ALGORITHM& row : s_algorithms) {
    // For cipher rows the public name is also the name the library is asked for, so changing one
    // changes the other.
    if (row.ulKind == kSym) row.pCipher = EVP_CIPHER_fetch(context, row.pszName, nullptr);
    // Goes by the digest name and not by the kind, so RSA, HMAC and key derivation rows with a
    // digest hold a reference of their own too.
    if (row.pszDigest != nullptr) row.pDigestObject = EVP_MD_fetch(context, row.pszDigest, nullptr);
  }
  s_hmac = EVP_MAC_fetch(context, OSSL_MAC_NAME_HMAC, nullptr);
  s_tlsPrf = EVP_KDF_fetch(context, OSSL_KDF_NAME_TLS1_PRF, nullptr);
  s_scrypt = EVP_KDF_fetch(context, OSSL_KDF_NAME_SCRYPT, nullptr);
  // Index 8 has to stay the SHA1 hash row. A row of another kind in that place would give a null
  // pointer here, and another hash would silently become the result of OpenSSLCryptoSha1.
  s_sha1 = CryptoAlgorithmOf(HandleOf(&s_algorithms[8]), kHash)->pDigestObject;
}

// The library's free functions accept null, so rows that were never fetched need no test.
// Resetting each pointer makes a second call harmless and lets later operations fail on null
// instead of using a freed object.
void ReleaseAlgorithms() {
  for (CRYPTO_ALGORITHM& row : s_algorithms) {
    EVP_CIPHER_free(row.pCipher);
    EVP_MD_free(row.pDigestObject);
    row.pCipher = nullptr;
    row.pDigestObject = nullptr;
  }
  EVP_MAC_free(s_hmac);
  EVP_KDF_free(s_tlsPrf);
  EVP_KDF_free(s_scrypt);
  s_hmac = nullptr;
  s_tlsPrf = s_scrypt = nullptr;
  s_sha1 = nullptr;
}

// The output size of an encryption: with padding a whole block more than
// the data's full blocks, else the data rounded up to whole blocks.
RTS_UI64 EncryptedSize(RTS_UI32 ulLength, RTS_UI32 ulBlockSize, RTS_UI32 bPadding) {
  // With 16-byte blocks, 20 bytes give 32 with or without padding, while 32 bytes give 48 with
  // padding and 32 without. With block size 1, 20 bytes stay 20. The 64-bit arithmetic keeps sizes
  // just above 32 bits exact for the caller's range check.
  const RTS_UI64 block = ulBlockSize == 0 ? 1 : ulBlockSize;
  if (bPadding && block > 1) return (ulLength / block + 1) * block;
  return (ulLength + block - 1) / block * block;
}

// The bytes scrypt takes for its parameters (128 r (N + 2) for the mixing
// array, 128 r p for the blocks), UINT64_MAX when that does not fit.
uint64_t ScryptMemory(uint64_t n, uint64_t r, uint64_t p) {
  // For N 32768, r 8 and p 1 the array takes 1024 * 32770 = 33556480 bytes and the blocks 1024, in
  // total 33557504, which is slightly more than 32 MiB.
  uint64_t array = 0, blocks = 0, total = 0;
  if (__builtin_mul_overflow(128 * r, n + 2, &array) || __builtin_mul_overflow(128 * r, p, &blocks) ||
      __builtin_add_overflow(array, blocks, &total))
    return UINT64_MAX;
  return total;
}

// The arguments both cipher directions check alike: ERR_OK or the result.
RTS_RESULT CheckCipherArguments(const CRYPTO_ALGORITHM* row, const RtsByteString* pData, const RtsCryptoKey& key,
                                const RtsByteString* pIV) {
  // The upper limit is there because EVP_CipherUpdate takes the length as an int.
  if (!IsReadable(pData) || pData->ulLength > INT32_MAX) return ERR_PARAMETER;
  // The type is tested first, since a key-id record carries an id and no bytes. The length must
  // match exactly, 32 bytes for AES-256 for instance, because the library is given only a pointer
  // and reads as many bytes as the cipher needs.
  if (key.ulKeyType != CRYPTO_KEY_TYPE_SYMMETRIC || key.key.byteString.ulLength != row->ulKeyOrDigestLength ||
      key.key.byteString.pByData == nullptr)
    return ERR_PARAMETER;
  // The IV is also passed as a bare pointer, so its length has to be checked here.
  if (pIV->ulLength != row->ulIvLength || (row->ulIvLength != 0 && pIV->pByData == nullptr)) return ERR_PARAMETER;
  return ERR_OK;
}

// One update and one final step of the row's cipher into pResult.
RTS_RESULT RunCipher(EVP_CIPHER_CTX* ctx, const CRYPTO_ALGORITHM* row, const RtsByteString* pData,
                     const RtsCryptoKey& key, const RtsByteString* pIV, RTS_UI32 bPadding, int iEncrypt,
                     RtsByteString* pResult) {
  int first = 0, last = 0;
  // Padding is set after the init call, which sets up the context for the cipher. The final step
  // writes behind the bytes of the update. Without padding it refuses a partial block, and when
  // decrypting with padding it fails if the padding is malformed.
  const bool done =
      row->pCipher != nullptr &&
      EVP_CipherInit_ex(ctx, row->pCipher, nullptr, key.key.byteString.pByData, pIV->pByData, iEncrypt) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, bPadding ? 1 : 0) == 1 &&
      EVP_CipherUpdate(ctx, pResult->pByData, &first, pData->pByData, static_cast<int>(pData->ulLength)) == 1 &&
      EVP_CipherFinal_ex(ctx, pResult->pByData + first, &last) == 1;
  if (!done) {
    // A decryption that fails in its final step has already written plaintext, so the output is
    // wiped. Passing the input keeps an in-place caller's buffer from being zeroed.
    CryptoClearOutput(pResult, pData);
    return ERR_FAILED;
  }
  pResult->ulLength = static_cast<RTS_UI32>(first + last);
  return ERR_OK;
}

// The MAC of the data with the row's digest into pbyMac (room for
// nMacSize bytes): the MAC's length, 0 when the library fails.
size_t ComputeHmac(EVP_MAC_CTX* ctx, const CRYPTO_ALGORITHM* row, const RtsByteString* pData, const RtsCryptoKey& key,
                   RTS_UI8* pbyMac, size_t nMacSize) {
  // Size 0 makes the library measure the string itself. The cast only satisfies the parameter
  // type, as the digest name is an input and is read, not written.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(row->pszDigest), 0),
                         OSSL_PARAM_construct_end()};
  size_t length = 0;
  const bool done = EVP_MAC_init(ctx, key.key.byteString.pByData, key.key.byteString.ulLength, params) == 1 &&
                    EVP_MAC_update(ctx, pData->pByData, pData->ulLength) == 1 &&
                    EVP_MAC_final(ctx, pbyMac, &length, nMacSize) == 1;
  // No digest in the table has length 0, so 0 can stand for failure without being mistaken for a
  // MAC.
  return done ? length : 0;
}

// The HMAC arguments: ERR_OK or the result.
RTS_RESULT CheckHmacArguments(const RtsByteString* pData, const RtsCryptoKey& key, const RtsByteString* pMac) {
  // Both the data and the key must be non-empty. The output's buffer is left to the callers,
  // because signing needs capacity and verifying needs length.
  if (!HasData(pData) || pMac == nullptr || key.ulKeyType != CRYPTO_KEY_TYPE_SYMMETRIC || !HasData(&key.key.byteString))
    return ERR_PARAMETER;
  return ERR_OK;
}

}  // namespace

// Validates a handle by address arithmetic alone, so an arbitrary value is never dereferenced: it
// must lie inside the table and exactly at the start of a row. A row of the wrong kind gives null
// as well, so a hash handle passed to a cipher ends as ERR_INVALID_HANDLE.
const CRYPTO_ALGORITHM* CryptoAlgorithmOf(RTS_HANDLE hAlgorithm, RTS_UI32 ulKind) {
  // Integers are compared because ordering pointers that do not belong to the same array has no
  // defined result.
  const auto address = reinterpret_cast<uintptr_t>(hAlgorithm);
  const auto first = reinterpret_cast<uintptr_t>(&s_algorithms[0]);
  if (address < first || address >= first + sizeof s_algorithms || (address - first) % sizeof(CRYPTO_ALGORITHM) != 0)
    return nullptr;
  const CRYPTO_ALGORITHM& row = s_algorithms[(address - first) / sizeof(CRYPTO_ALGORITHM)];
  return KindMatches(row, ulKind) ? &row : nullptr;
}

// Common failure path of the operations: it leaves an output of length 0 with no partial result
// behind.
void CryptoClearOutput(RtsByteString* pOutput, const RtsByteString* pInput) {
  if (pOutput == nullptr) return;
  const bool isInput = pInput != nullptr && pInput->pByData == pOutput->pByData;
  // The whole capacity is wiped, since the length does not yet tell how much a failed operation
  // wrote. An output that starts at the input's address is left alone, because wiping it would
  // destroy the caller's data.
  if (pOutput->pByData != nullptr && !isInput) memset(pOutput->pByData, 0, pOutput->ulCapacity);
  pOutput->ulLength = 0;
}

// The run time does not depend on where the first difference lies, which memcmp does not promise.
// Both buffers must hold nSize bytes.
bool OpenSSLEqualConstantTime(const void* pA, const void* pB, RTS_SIZE nSize) {
  return CRYPTO_memcmp(pA, pB, nSize) == 0;
}

// Null before CH_INIT and after ReleaseAlgorithms, and also when the fetch failed.
const EVP_MD* OpenSSLCryptoSha1() { return s_sha1; }

// Gives up the library objects of keys and algorithms. The key entries stay listed, but
// CryptoKeyAcquire refuses them once their object is gone.
void OpenSSLCryptoReleaseLibraryObjects() {
  CryptoKeysReleaseLibraryObjects();
  ReleaseAlgorithms();
}

RTS_RESULT OpenSSLCryptoHook(RTS_UI32 ulHook) {
  switch (ulHook) {
    case CH_INIT: {
      // The algorithms are fetched even if the key table could not be set up, so ciphers and
      // hashes do not depend on it; the returned result is that of the key table alone.
      const RTS_RESULT result = CryptoKeysInit();
      FetchAlgorithms();
      return result;
    }
    case CH_INIT2:
      return CryptoKeyStoreInit2();
    case CH_INIT3:
      return CryptoKeysInit3();
    case CH_EXIT_COMM:
      CryptoKeysExitComm();
      return ERR_OK;
    case CH_EXIT3:
      CryptoKeysExit3();
      return ERR_OK;
    case CH_EXIT:
      CryptoKeysExit();
      return ERR_OK;
    default:
      return ERR_OK;
  }
}

extern "C" {

// A zeroed string has no buffer and is not owned, so CryptoRtsByteStringExit on it frees nothing.
RTS_RESULT CryptoRtsByteStringInit(RtsByteString* pString) {
  if (pString == nullptr) return ERR_PARAMETER;
  memset(pString, 0, sizeof *pString);
  return ERR_OK;
}

// With a buffer the string only refers to it: size 64 gives capacity 64 and length 64, or length 0
// if bEmpty is set. Without a buffer it allocates one and owns it.
RTS_RESULT CryptoRtsByteStringInit2(RtsByteString* pString, RTS_UI32 ulSize, RTS_UI8* pBuffer, RTS_UI32 bEmpty) {
  if (pString == nullptr) return ERR_PARAMETER;
  if (pBuffer != nullptr) {
    *pString = {bEmpty ? 0 : ulSize, ulSize, pBuffer, 0};
    return ERR_OK;
  }
  // Newly allocated memory has no content yet, so a string that claims to be filled is refused, as
  // is an allocation of 0 bytes.
  if (!bEmpty || ulSize == 0) return ERR_PARAMETER;
  auto* data = static_cast<RTS_UI8*>(SysMemAllocData(OPENSSL_COMPONENT_NAME, ulSize, nullptr));
  if (data == nullptr) return ERR_NO_MEMORY;
  *pString = {0, ulSize, data, 1};
  return ERR_OK;
}

RTS_RESULT CryptoRtsByteStringInitBuffer(RtsByteString* pString, RTS_UI32 ulCapacity, RTS_UI8* pBuffer) {
  return CryptoRtsByteStringInit2(pString, ulCapacity, pBuffer, 1);
}

RTS_RESULT CryptoRtsByteStringExit(RtsByteString* pString) {
  if (pString == nullptr) return ERR_PARAMETER;
  // Only memory allocated by CryptoRtsByteStringInit2 is freed; a caller's buffer stays with the
  // caller. Zeroing the record afterwards makes a second exit of the same record harmless, but
  // other copies of it keep the old pointer.
  if (pString->bOwned && pString->pByData != nullptr) SysMemFreeData(OPENSSL_COMPONENT_NAME, pString->pByData);
  memset(pString, 0, sizeof *pString);
  return ERR_OK;
}

// Copies the record and not the bytes behind it, so the buffer must outlive the key. If the byte
// string is owned, CryptoKeyExit will free it through this record.
RTS_RESULT CryptoKeyInit(RtsCryptoKey* pKey, RtsCryptoKeyData key, RTS_UI32 ulKeyType) {
  if (pKey == nullptr || (ulKeyType != CRYPTO_KEY_TYPE_SYMMETRIC && ulKeyType != CRYPTO_KEY_TYPE_KEY_ID))
    return ERR_PARAMETER;
  pKey->ulKeyType = ulKeyType;
  pKey->key = key;
  return ERR_OK;
}

RTS_HANDLE CryptoGetAlgorithmById(RTS_UI32 ulAlgorithmId, RTS_RESULT* pResult) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoGetAlgorithmById") != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  for (const CRYPTO_ALGORITHM& row : s_algorithms)
    if (row.ulId == ulAlgorithmId) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, HandleOf(&row));
  // An unknown id still answers ERR_OK, so callers have to test the handle and not only the
  // result.
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, RTS_INVALID_HANDLE);
}

// Starts an enumeration that CryptoGetNextAlgorithm continues in table order with the same kind.
// If no row matches, the result is ERR_OK with an invalid handle.
RTS_HANDLE CryptoGetFirstAlgorithm(RTS_UI32 ulKind, char* pszName, RTS_I32 iNameSize, RTS_UI32* pulAlgorithmId,
                                   RTS_RESULT* pResult) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoGetFirstAlgorithm") != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  for (const CRYPTO_ALGORITHM& row : s_algorithms) {
    if (!KindMatches(row, ulKind)) continue;
    Describe(&row, pszName, iNameSize, pulAlgorithmId);
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, HandleOf(&row));
  }
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, RTS_INVALID_HANDLE);
}

RTS_HANDLE CryptoGetNextAlgorithm(RTS_HANDLE hAlgorithm, RTS_UI32 ulKind, char* pszName, RTS_I32 iNameSize,
                                  RTS_UI32* pulAlgorithmId, RTS_RESULT* pResult) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoGetNextAlgorithm") != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  // The previous handle must itself match the kind, so an enumeration cannot switch to another
  // filter midway; kind 0 accepts any row.
  const CRYPTO_ALGORITHM* row = CryptoAlgorithmOf(hAlgorithm, ulKind);
  if (row == nullptr) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_INVALID_HANDLE, RTS_INVALID_HANDLE);
  for (const CRYPTO_ALGORITHM* next = row + 1; next < s_algorithms + CRYPTO_ALGORITHM_COUNT; next++) {
    if (!KindMatches(*next, ulKind)) continue;
    Describe(next, pszName, iNameSize, pulAlgorithmId);
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, HandleOf(next));
  }
  // The end of the enumeration is reported as ERR_INVALID_HANDLE, unlike the empty case of
  // CryptoGetFirstAlgorithm.
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_INVALID_HANDLE, RTS_INVALID_HANDLE);
}

RTS_RESULT CryptoSymmetricEncrypt(RTS_HANDLE hAlgorithm, RtsByteString* pData, RtsCryptoKey key, RtsByteString* pIV,
                                  RTS_UI32 bPadding, RtsByteString* pResult) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoSymmetricEncrypt") != ERR_OK) return ERR_FAILED;
  if (hAlgorithm == RTS_INVALID_HANDLE || pData == nullptr || pIV == nullptr || pResult == nullptr)
    return ERR_PARAMETER;
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return ERR_NO_MEMORY;
  const CRYPTO_ALGORITHM* row = CryptoAlgorithmOf(hAlgorithm, kSym);
  if (row == nullptr) return ERR_INVALID_HANDLE;
  if (RTS_RESULT result = CheckCipherArguments(row, pData, key, pIV); result != ERR_OK) return result;
  const RTS_UI64 needed = EncryptedSize(pData->ulLength, row->ulBlockSize, bPadding);
  if (needed > UINT32_MAX) return ERR_PARAMETER;
  // Without an output buffer the call is a size query. It comes after the argument checks, so key
  // and IV must be valid even for the query.
  if (pResult->pByData == nullptr) {
    pResult->ulLength = static_cast<RTS_UI32>(needed);
    return ERR_OK;
  }
  if (pResult->ulCapacity < needed) return ERR_FAILED;
  return RunCipher(ctx.get(), row, pData, key, pIV, bPadding, 1, pResult);
}

RTS_RESULT CryptoSymmetricDecrypt(RTS_HANDLE hAlgorithm, RtsByteString* pData, RtsCryptoKey key, RtsByteString* pIV,
                                  RTS_UI32 bPadding, RtsByteString* pResult) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoSymmetricDecrypt") != ERR_OK) return ERR_FAILED;
  if (hAlgorithm == RTS_INVALID_HANDLE || pData == nullptr || pIV == nullptr || pResult == nullptr)
    return ERR_PARAMETER;
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return ERR_PARAMETER;
  const CRYPTO_ALGORITHM* row = CryptoAlgorithmOf(hAlgorithm, kSym);
  if (row == nullptr) return ERR_INVALID_HANDLE;
  if (RTS_RESULT result = CheckCipherArguments(row, pData, key, pIV); result != ERR_OK) return result;
  // CBC ciphertext comes in whole blocks; CFB and CTR rows have block size 1 and take any length.
  if (row->ulBlockSize > 1 && pData->ulLength % row->ulBlockSize != 0) return ERR_PARAMETER;
  if (pResult->pByData == nullptr) {
    // This is an upper bound: 32 bytes of padded AES-CBC decrypt to 16 to 31 bytes, and the real
    // length is set only by RunCipher.
    pResult->ulLength = pData->ulLength;
    return ERR_OK;
  }
  if (pResult->ulCapacity < pData->ulLength) return ERR_FAILED;
  return RunCipher(ctx.get(), row, pData, key, pIV, bPadding, 0, pResult);
}

RTS_RESULT CryptoGenerateHash(RTS_HANDLE hAlgorithm, RtsByteString* pData, RtsByteString* pHash) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoGenerateHash") != ERR_OK) return ERR_FAILED;
  if (!HasData(pData) || pHash == nullptr) return ERR_PARAMETER;
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return ERR_NO_MEMORY;
  const CRYPTO_ALGORITHM* row = CryptoAlgorithmOf(hAlgorithm, kHash);
  if (row == nullptr) return ERR_INVALID_HANDLE;
  // There is no size query for hashes: a missing or short buffer is an error, and callers know the
  // size from the algorithm.
  if (pHash->pByData == nullptr || pHash->ulCapacity < row->ulKeyOrDigestLength) return ERR_PARAMETER;
  unsigned int length = 0;
  if (row->pDigestObject == nullptr || EVP_DigestInit_ex(ctx.get(), row->pDigestObject, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), pData->pByData, pData->ulLength) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), pHash->pByData, &length) != 1) {
    CryptoClearOutput(pHash, pData);
    return ERR_FAILED;
  }
  pHash->ulLength = length;
  return ERR_OK;
}

RTS_RESULT CryptoHMACSign(RTS_HANDLE hAlgorithm, RtsByteString* pData, RtsCryptoKey key, RtsByteString* pMAC) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoHMACSign") != ERR_OK) return ERR_FAILED;
  if (RTS_RESULT result = CheckHmacArguments(pData, key, pMAC); result != ERR_OK) return result;
  // ERR_NO_MEMORY also covers an HMAC object that could not be fetched.
  std::unique_ptr<EVP_MAC_CTX, MacContextFree> ctx(s_hmac ? EVP_MAC_CTX_new(s_hmac) : nullptr);
  if (!ctx) return ERR_NO_MEMORY;
  const CRYPTO_ALGORITHM* row = CryptoAlgorithmOf(hAlgorithm, kHmac);
  if (row == nullptr) return ERR_INVALID_HANDLE;
  if (pMAC->pByData == nullptr || pMAC->ulCapacity < row->ulKeyOrDigestLength) return ERR_PARAMETER;
  const size_t length = ComputeHmac(ctx.get(), row, pData, key, pMAC->pByData, pMAC->ulCapacity);
  if (length == 0) {
    CryptoClearOutput(pMAC, pData);
    return ERR_FAILED;
  }
  pMAC->ulLength = static_cast<RTS_UI32>(length);
  return ERR_OK;
}

RTS_RESULT CryptoHMACVerify(RTS_HANDLE hAlgorithm, RtsByteString* pData, RtsCryptoKey key, RtsByteString* pMAC) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoHMACVerify") != ERR_OK) return ERR_FAILED;
  if (RTS_RESULT result = CheckHmacArguments(pData, key, pMAC); result != ERR_OK) return result;
  std::unique_ptr<EVP_MAC_CTX, MacContextFree> ctx(s_hmac ? EVP_MAC_CTX_new(s_hmac) : nullptr);
  if (!ctx) return ERR_NO_MEMORY;
  const CRYPTO_ALGORITHM* row = CryptoAlgorithmOf(hAlgorithm, kHmac);
  if (row == nullptr) return ERR_INVALID_HANDLE;
  const RTS_UI32 size = row->ulKeyOrDigestLength;
  if (pMAC->pByData == nullptr || pMAC->ulLength < size) return ERR_PARAMETER;
  // EVP_MAX_MD_SIZE is 64 bytes, enough for the longest HMAC row.
  RTS_UI8 computed[EVP_MAX_MD_SIZE];
  const size_t length = ComputeHmac(ctx.get(), row, pData, key, computed, size);
  // The length test comes first, so a failed computation, which reports 0, never reaches the
  // comparison.
  const bool equal = length == size && OpenSSLEqualConstantTime(computed, pMAC->pByData, size);
  // The correct MAC of the data must not linger on the stack, and unlike a plain memset this call
  // is not optimised away.
  OPENSSL_cleanse(computed, sizeof computed);
  return equal ? ERR_OK : ERR_SIGNATURE_MISMATCH;
}

RTS_RESULT CryptoDeriveKey(RTS_HANDLE hAlgorithm, RtsByteString* pKey, RtsByteString* pSalt, void* pParameter,
                           RtsByteString* pDerivedKey) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "CryptoDeriveKey") != ERR_OK) return ERR_FAILED;
  // The secret may be empty as long as it has a pointer, but the salt must hold data.
  if (pKey == nullptr || pKey->pByData == nullptr || !HasData(pSalt) || pDerivedKey == nullptr) return ERR_PARAMETER;
  const CRYPTO_ALGORITHM* row = CryptoAlgorithmOf(hAlgorithm, kKdf);
  if (row == nullptr) return ERR_INVALID_HANDLE;
  // The capacity states the wanted key size and is filled completely, so a capacity of 48 gives a
  // 48-byte key. A string with a length set is refused and not overwritten.
  if (pDerivedKey->pByData == nullptr || pDerivedKey->ulCapacity == 0 || pDerivedKey->ulLength != 0)
    return ERR_PARAMETER;
  const bool scrypt = row->ulId == CRYPTO_ID_SCRYPT;
  if (scrypt && pParameter == nullptr) return ERR_PARAMETER;
  std::unique_ptr<EVP_KDF_CTX, KdfContextFree> ctx(
      (scrypt ? s_scrypt : s_tlsPrf) ? EVP_KDF_CTX_new(scrypt ? s_scrypt : s_tlsPrf) : nullptr);
  bool done = false;
  if (ctx && scrypt) {
    CRYPTO_SCRYPT_PARAMETER p;
    // Copying works for any alignment of the caller's pointer.
    memcpy(&p, pParameter, sizeof p);
    // The limit is the memory these parameters take: the library's default
    // would refuse the larger ones callers use (N 32768 with r 8).
    uint64_t n = p.ulN;
    // The parameter array stores pointers to these locals and not their values, so they must live
    // until the derivation returns.
    uint32_t r = p.ulR, parallel = p.ulP;
    uint64_t maxMemory = ScryptMemory(n, r, parallel);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, pKey->pByData, pKey->ulLength),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, pSalt->pByData, pSalt->ulLength),
                           OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
                           OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
                           OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &parallel),
                           OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxMemory),
                           OSSL_PARAM_construct_end()};
    done = EVP_KDF_derive(ctx.get(), pDerivedKey->pByData, pDerivedKey->ulCapacity, params) == 1;
  } else if (ctx) {
    // The TLS 1.2 pseudo-random function with an empty label is P_hash of the
    // secret over the seed.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(row->pszDigest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, pKey->pByData, pKey->ulLength),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, pSalt->pByData, pSalt->ulLength),
        OSSL_PARAM_construct_end()};
    done = EVP_KDF_derive(ctx.get(), pDerivedKey->pByData, pDerivedKey->ulCapacity, params) == 1;
  }
  if (!done) {
    // No input is named here, so the output is wiped in any case.
    CryptoClearOutput(pDerivedKey, nullptr);
    return ERR_FAILED;
  }
  pDerivedKey->ulLength = pDerivedKey->ulCapacity;
  return ERR_OK;
}

}  // extern "C"
