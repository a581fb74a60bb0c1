// TLS and crypto component on the system's TLS library: the component frame
// with its state gate, the library's memory, random and I/O layers, and the
// crypto API (symmetric ciphers, RSA encryption and signatures, hashes,
// HMACs, key derivation, X25519 key agreement, random numbers, key pairs and
// the key store on the device). Every input and output is a byte string;
// asymmetric keys live in the component's key table and are passed around by
// their id. The TLS contexts and connections, the certificate store and the
// shell commands build on this frame.
#pragma once

#include "CM.h"

#define CMPID_CmpOpenSSL 0x33u
#define OPENSSL_COMPONENT_NAME "CmpOpenSSL"
// The owner the library's own memory is charged to.
#define OPENSSL_LIB_MEMORY_NAME "CmpOpenSSL lib"

// The component's state: it only rises.
#define OPENSSL_STATE_INITIAL 1u
#define OPENSSL_STATE_INITIALISED 2u  // CH_INIT done: memory, library, I/O methods
#define OPENSSL_STATE_RUNNING 4u      // the random generator is seeded
#define OPENSSL_STATE_SHUT_DOWN 16u   // CH_EXIT3 done
#define OPENSSL_STATE_ERROR 128u      // the component is disabled
// Masks of the state gate: an operation passes when the state shares a bit
// with its mask and is not OPENSSL_STATE_ERROR.
#define OPENSSL_MASK_RUNNING 4u
#define OPENSSL_MASK_RUNNING_12 12u
#define OPENSSL_MASK_FROM_INIT 6u
#define OPENSSL_MASK_RUNNING_OR_SHUT_DOWN 20u
#define OPENSSL_MASK_RUNNING_OR_SHUT_DOWN_28 28u

// What the raw-key operations and the key agreement answer when the
// component is not running.
#define ERR_CRYPTO_NOT_RUNNING 67

// Settings of section "CmpOpenSSL": the list that keeps freed blocks of
// OPENSSL_LARGE_BLOCK_SIZE bytes or more for the library's next requests
// (integer, default 0: off; read at CH_INIT3).
#define OPENSSL_KEY_USE_LARGE_MEM_BLOCK_POOL "UseLargeMemBlockPool"
#define OPENSSL_LARGE_BLOCK_SIZE 0x400000u
// How long an allocation waits for a busy large block, and how often it looks.
#define OPENSSL_LARGE_BLOCK_WAIT_MS 5000u
#define OPENSSL_LARGE_BLOCK_POLL_MS 100u

// The security setting of the RSA key length (editable integer): the length
// of a key asked for with 0 bits and the shortest one generated.
#define OPENSSL_SETTING_RSA_MIN_KEY_LEN "SECURITY.RSAMinKeyLen"
#define OPENSSL_SETTING_RSA_MIN_KEY_LEN_DESCRIPTION "Mininmal key length for RSA keys."
#define OPENSSL_RSA_MIN_KEY_LEN_DEFAULT 2048u

// The key store: private keys DER-encoded, one file per key named by the key
// identifier (lower-case hexadecimal) and ".key".
#define CRYPTO_KEY_STORE_FOLDER "$.pki$/own/key/"
#define CRYPTO_KEY_STORE_EXPORTABLE_FOLDER "$.pki$/own/key_exportable/"
#define CRYPTO_KEY_FILE_EXTENSION ".key"
// The key identifier: the SHA-1 digest of the DER-encoded public key
// (SubjectPublicKeyInfo); loading and deleting accept identifiers of up to
// CRYPTO_KEY_ID_MAX_SIZE bytes.
#define CRYPTO_KEY_ID_SIZE 20u
#define CRYPTO_KEY_ID_MAX_SIZE 63u

// Algorithm kinds and ids (the rows of the algorithm table).
#define CRYPTO_KIND_SYMMETRIC 0x1000u
#define CRYPTO_KIND_ASYMMETRIC 0x2000u
#define CRYPTO_KIND_HASH 0x3000u
#define CRYPTO_KIND_HMAC 0x4000u
#define CRYPTO_KIND_SIGNATURE 0x5000u
#define CRYPTO_KIND_KEY_DERIVATION 0x6000u
#define CRYPTO_KIND_KEY_AGREEMENT 0x7000u

#define CRYPTO_ID_AES_128_CBC 0x1001u
#define CRYPTO_ID_AES_128_CFB 0x1002u
#define CRYPTO_ID_AES_256_CBC 0x1003u
#define CRYPTO_ID_DES_CBC 0x1004u
#define CRYPTO_ID_AES_256_CTR 0x1005u
#define CRYPTO_ID_AES_128_CTR 0x1006u
#define CRYPTO_ID_RSA 0x2001u
#define CRYPTO_ID_RSA_OAEP 0x2002u
#define CRYPTO_ID_RSA_PKCS1_V15 0x2003u
#define CRYPTO_ID_RSA_OAEP_SHA256 0x2004u
#define CRYPTO_ID_MD5 0x3001u
#define CRYPTO_ID_SHA1 0x3002u
#define CRYPTO_ID_SHA224 0x3003u
#define CRYPTO_ID_SHA256 0x3004u
#define CRYPTO_ID_SHA384 0x3005u
#define CRYPTO_ID_SHA512 0x3006u
#define CRYPTO_ID_HMAC_MD5 0x4001u
#define CRYPTO_ID_HMAC_SHA1 0x4002u
#define CRYPTO_ID_HMAC_SHA224 0x4003u
#define CRYPTO_ID_HMAC_SHA256 0x4004u
#define CRYPTO_ID_HMAC_SHA384 0x4005u
#define CRYPTO_ID_HMAC_SHA512 0x4006u
#define CRYPTO_ID_RSA_SHA1 0x5001u
#define CRYPTO_ID_RSA_SHA256 0x5002u
#define CRYPTO_ID_RSA_PSS_SHA256 0x5005u
#define CRYPTO_ID_P_SHA1 0x6001u
#define CRYPTO_ID_P_SHA256 0x6002u
#define CRYPTO_ID_SCRYPT 0x6003u
#define CRYPTO_ID_X25519 0x7001u
// Rows of the table.
#define CRYPTO_ALGORITHM_COUNT 29u

// Kinds of an RtsCryptoKey.
#define CRYPTO_KEY_TYPE_SYMMETRIC 0u  // the key bytes themselves
#define CRYPTO_KEY_TYPE_KEY_ID 1u     // the id of an entry of the key table

// A byte string of the crypto functions: ulLength bytes at pByData in a buffer
// of ulCapacity bytes; bOwned 1 when the crypto component allocated it.
// Inputs are read from pByData[0..ulLength); outputs are written into
// pByData[0..ulCapacity) and their length is set. An output without data
// pointer asks for the size only where an operation supports it.
typedef struct {
  RTS_UI32 ulLength;
  RTS_UI32 ulCapacity;
  RTS_UI8* pByData;
  RTS_UI32 bOwned;
} RtsByteString;

// What a key carries: the key bytes (CRYPTO_KEY_TYPE_SYMMETRIC) or the id of
// a key table entry (CRYPTO_KEY_TYPE_KEY_ID).
typedef union {
  RtsByteString byteString;
  RTS_UI32 ulKeyId;
} RtsCryptoKeyData;

// A key, passed by value: copies of an asymmetric key all name the same key
// table entry, which CryptoKeyExit of any of them removes.
typedef struct {
  RTS_UI32 ulKeyType;
  RtsCryptoKeyData key;
} RtsCryptoKey;

// The parameters of the scrypt derivation (N a power of two).
typedef struct {
  RTS_UI32 ulN;
  RTS_UI32 ulR;
  RTS_UI32 ulP;
} CRYPTO_SCRYPT_PARAMETER;

// The random-bytes operation of an entropy provider: fills ulSize bytes and
// reports the entropy they carry in bits. Called with the provider object's
// instance handle (word 2 of its instance base).
typedef RTS_RESULT (*PF_ENTROPY_GET_RANDOM)(RTS_HANDLE hInstance, RTS_UI8* pbyBuffer, RTS_UI32 ulSize,
                                            RTS_UI32* pulEntropyBits);
typedef struct {
  CMP_INSTANCE_BASE* pBase;
  PF_ENTROPY_GET_RANDOM pfGetRandom;
} IEntropyRandom;

// The record with which an entropy provider offers itself. pRandom is
// RTS_INVALID_HANDLE while the provider has no interface.
typedef struct {
  RTS_UI32 ulSize;  // sizeof the record
  CMPID cmpIdProvider;
  IEntropyRandom* pRandom;
  RTS_UI32 ulBytesPerRequest;  // 8
  RTS_UI32 ulVersion;
  RTS_UI32 ulReserved1;  // 1
  RTS_UI32 ulReserved2;  // 0
} OPENSSL_ENTROPY_PROVIDER;

#ifdef __cplusplus
extern "C" {
#endif

// --- The frame

// Takes over the provider record (at most sizeof(OPENSSL_ENTROPY_PROVIDER)
// bytes of it) and seeds the random generator from it (CmpOpenSSLInitRand's
// answer); ERR_FAILED when a provider is set already; ERR_PARAMETER for null.
// The random-number component calls it at CH_POST_INIT.
RTS_RESULT CmpOpenSSLSetEntropyProvider(const OPENSSL_ENTROPY_PROVIDER* pProvider);
// Mixes the provider's entropy and the nonce data into the library's
// generator: 0 when the generator is seeded, 1 when it is not (no provider,
// the provider failed, or the library not initialised).
RTS_UI32 CmpOpenSSLInitRand(void);
// Installs the library's memory functions (runtime heap, charged to
// OPENSSL_LIB_MEMORY_NAME): 0, or 1 when the library refused them.
RTS_UI32 CmpOpenSSLInitMemory(void);
// The component's state (OPENSSL_STATE_*).
RTS_UI32 CmpOpenSSLGetState(void);

// --- Byte strings and keys (no state gate)

// Zeroes the record: ERR_OK; ERR_PARAMETER for null.
RTS_RESULT CryptoRtsByteStringInit(RtsByteString* pString);
// With a buffer: the string over it (not owned), length ulSize unless
// bEmpty. Without a buffer, with bEmpty and a size: ulSize bytes allocated
// (owned), length 0; ERR_NO_MEMORY when there are none. ERR_PARAMETER
// otherwise.
RTS_RESULT CryptoRtsByteStringInit2(RtsByteString* pString, RTS_UI32 ulSize, RTS_UI8* pBuffer, RTS_UI32 bEmpty);
// An empty string of that capacity over the buffer, or newly allocated.
RTS_RESULT CryptoRtsByteStringInitBuffer(RtsByteString* pString, RTS_UI32 ulCapacity, RTS_UI8* pBuffer);
// Frees owned data (cleared first) and zeroes the record: ERR_OK;
// ERR_PARAMETER for null.
RTS_RESULT CryptoRtsByteStringExit(RtsByteString* pString);
// Stores type and data: ERR_OK; ERR_PARAMETER for null or a type other than
// CRYPTO_KEY_TYPE_SYMMETRIC and CRYPTO_KEY_TYPE_KEY_ID.
RTS_RESULT CryptoKeyInit(RtsCryptoKey* pKey, RtsCryptoKeyData key, RTS_UI32 ulKeyType);
// A symmetric key releases its byte string; a key id removes its key table
// entry when there is one (an operation still using it finishes first); the
// record is zeroed. ERR_OK; ERR_PARAMETER for null.
RTS_RESULT CryptoKeyExit(RtsCryptoKey* pKey);

// --- Algorithms. A handle is the address of a row of the table;
// RTS_INVALID_HANDLE is none.

// The row of that id; RTS_INVALID_HANDLE (result ERR_OK) when there is none.
RTS_HANDLE CryptoGetAlgorithmById(RTS_UI32 ulAlgorithmId, RTS_RESULT* pResult);
// The first row of the kind (0: of any kind) in table order, its id and at
// most iNameSize bytes of its name (as strncpy copies); RTS_INVALID_HANDLE
// when no row has the kind (result ERR_OK).
RTS_HANDLE CryptoGetFirstAlgorithm(RTS_UI32 ulKind, char* pszName, RTS_I32 iNameSize, RTS_UI32* pulAlgorithmId,
                                   RTS_RESULT* pResult);
// The next row of the kind after the given one; RTS_INVALID_HANDLE with
// ERR_INVALID_HANDLE at the end, for a handle that is not a row or (kind not
// 0) a row of another kind.
RTS_HANDLE CryptoGetNextAlgorithm(RTS_HANDLE hAlgorithm, RTS_UI32 ulKind, char* pszName, RTS_I32 iNameSize,
                                  RTS_UI32* pulAlgorithmId, RTS_RESULT* pResult);

// --- Operations. Results: ERR_OK; ERR_FAILED a library step failed or the
// component is not running; ERR_PARAMETER bad arguments (an unknown key id
// among them); ERR_BUFFERSIZE output too small; ERR_NO_MEMORY;
// ERR_INVALID_HANDLE not a row of the required kind; ERR_UNAVAILABLE the key
// cannot be used that way; ERR_SIGNATURE_MISMATCH verification failed;
// ERR_FORMAT key too short or raw output too small; ERR_NO_OBJECT key file
// not found. A failing operation leaves no partial output: the output buffer
// is cleared (unless it is the input) and its length set to 0.

// Symmetric ciphers; bPadding switches PKCS #7 padding on.
RTS_RESULT CryptoSymmetricEncrypt(RTS_HANDLE hAlgorithm, RtsByteString* pData, RtsCryptoKey key, RtsByteString* pIV,
                                  RTS_UI32 bPadding, RtsByteString* pResult);
RTS_RESULT CryptoSymmetricDecrypt(RTS_HANDLE hAlgorithm, RtsByteString* pData, RtsCryptoKey key, RtsByteString* pIV,
                                  RTS_UI32 bPadding, RtsByteString* pResult);
// RSA encryption in blocks of the key's size.
RTS_RESULT CryptoAsymmetricEncrypt(RTS_HANDLE hAlgorithm, RtsByteString* pData, RtsCryptoKey key,
                                   RtsByteString* pResult);
RTS_RESULT CryptoAsymmetricDecrypt(RTS_HANDLE hAlgorithm, RtsByteString* pData, RtsCryptoKey key,
                                   RtsByteString* pResult);

// Key pairs and keys of the key table.
RTS_RESULT CryptoGenerateAsymmetricKeyPair(RTS_HANDLE hAlgorithm, RTS_UI32 ulKeyBits, RtsCryptoKey* pKey,
                                           RTS_UI32 bExportable);
RTS_RESULT CryptoExportAsymmetricKey(RtsCryptoKey key, RTS_UI8 bPEM, RTS_UI8 bPrivate, RtsByteString* pKeyOut);
RTS_RESULT CryptoExportRawAsymmetricKey(RtsCryptoKey key, RTS_UI8 bPrivate, RtsByteString* pKeyOut);
RTS_RESULT CryptoImportAsymmetricKey(RtsByteString keyData, RTS_UI8 bPEM, RTS_UI8 bPrivate, RtsCryptoKey* pKey);
RTS_RESULT CryptoImportRawAsymmetricKey(RTS_HANDLE hAlgorithm, RtsByteString keyData, RTS_UI8 bPrivate,
                                        RtsCryptoKey* pKey);
RTS_RESULT CryptoStorePrivateKey(RtsCryptoKey key, RtsByteString* pKeyId);
RTS_RESULT CryptoLoadPrivateKey(RtsByteString keyId, RtsCryptoKey* pKey);
RTS_RESULT CryptoDeletePrivateKey(RtsByteString keyId);
RTS_I32 CryptoGetAsymmetricKeyLength(RtsCryptoKey key, RTS_RESULT* pResult);

// Hashes, MACs, signatures, derivation, agreement, random numbers.
RTS_RESULT CryptoGenerateHash(RTS_HANDLE hAlgorithm, RtsByteString* pData, RtsByteString* pHash);
RTS_RESULT CryptoHMACSign(RTS_HANDLE hAlgorithm, RtsByteString* pData, RtsCryptoKey key, RtsByteString* pMAC);
RTS_RESULT CryptoHMACVerify(RTS_HANDLE hAlgorithm, RtsByteString* pData, RtsCryptoKey key, RtsByteString* pMAC);
RTS_RESULT CryptoSignatureGenerate(RTS_HANDLE hAlgorithm, RtsByteString* pData, RtsCryptoKey key,
                                   RtsByteString* pSignature);
RTS_RESULT CryptoSignatureVerify(RTS_HANDLE hAlgorithm, RtsByteString* pData, RtsCryptoKey key,
                                 RtsByteString* pSignature);
// pParameter: a CRYPTO_SCRYPT_PARAMETER for scrypt, else unused.
RTS_RESULT CryptoDeriveKey(RTS_HANDLE hAlgorithm, RtsByteString* pKey, RtsByteString* pSalt, void* pParameter,
                           RtsByteString* pDerivedKey);
RTS_RESULT CryptoKeyAgreement(RTS_HANDLE hAlgorithm, RtsCryptoKey privateKey, RtsCryptoKey peerKey,
                              RtsByteString* pSecret);
// ulCount random bytes from the library's generator; ERR_PARAMETER for a null
// string or data pointer, a count or capacity of 0 or a count above the
// capacity; ERR_FAILED when the generator fails or the component is not
// running.
RTS_RESULT CryptoGenerateRandomNumber(RTS_UI32 ulCount, RtsByteString* pRandom);

RTS_RESULT CmpOpenSSLEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
