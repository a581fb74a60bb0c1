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

// --- Certificates and the certificate store

// Trust levels (i16): where a certificate of a handle is kept.
#define X509_TRUST_LEVEL_UNTRUSTED 1     // explicitly distrusted
#define X509_TRUST_LEVEL_TRUSTED 2       // trust anchors and intermediates of every verification
#define X509_TRUST_LEVEL_OWN 3           // the device's own, their private keys in the key store
#define X509_TRUST_LEVEL_QUARANTINE 4    // failed a verification, for an administrator to judge
#define X509_TRUST_LEVEL_NONE 5          // not in the store
#define X509_TRUST_LEVEL_HANDLE_LOCAL 6  // attached to one store handle (untrusted intermediates)

// The store's folders; certificates are stored DER-encoded as
// "<folder><thumbprint>" X509_CERT_FILE_EXTENSION, CRLs as
// X509_STORE_FOLDER_CRL "<digest>" X509_CRL_FILE_EXTENSION (40 lower-case
// hexadecimal digits of the SHA-1 digest of the DER encoding).
#define X509_STORE_FOLDER_UNTRUSTED "$.pki$/untrusted/"
#define X509_STORE_FOLDER_TRUSTED "$.pki$/trusted/cert/"
#define X509_STORE_FOLDER_OWN "$.pki$/own/cert/"
#define X509_STORE_FOLDER_QUARANTINE "$.pki$/quarantine/"
#define X509_STORE_FOLDER_CRL "$.pki$/trusted/crl/"
// The exchange folders of the shell commands and the certificate service.
#define X509_STORE_FOLDER_IMPORT "$cert$/import/"
#define X509_STORE_FOLDER_EXPORT "$cert$/export/"
#define X509_CERT_FILE_EXTENSION ".der"
#define X509_CRL_FILE_EXTENSION ".crl"
#define X509_THUMBPRINT_SIZE 20u

// Settings of section "CmpOpenSSL" read at CH_INIT2: CRLs are checked in
// every verification (integer, default 0: only when the caller asks); the
// most certificates the quarantine keeps of failed verifications (integer,
// default X509_QUARANTINE_MAX_DEFAULT; 0: none).
#define OPENSSL_KEY_VERIFY_USE_CRL "VerifyUseCRL"
#define OPENSSL_KEY_QUARANTINE_MAX "QuarantineMaxCertificates"
#define X509_QUARANTINE_MAX_DEFAULT 100

// Encodings (i16).
#define X509_ENCODING_DER 0
#define X509_ENCODING_PEM 1

// Flags of a verification: bit 0 checks the CRLs.
#define X509_VERIFY_FLAG_CHECK_CRL 0x1u

// Results of a verification: the library's verification codes 2 to 49 as
// X509_VERIFY_RESULT_BASE + code - 1, 50 as X509_VERIFY_APPLICATION, 51 to
// 54 as 0x731 to 0x734, any other failure X509_VERIFY_OTHER.
#define X509_VERIFY_RESULT_BASE 0x700u
#define X509_VERIFY_UNABLE_TO_GET_ISSUER 0x701u
#define X509_VERIFY_UNABLE_TO_GET_CRL 0x702u
#define X509_VERIFY_CERT_HAS_EXPIRED 0x709u
#define X509_VERIFY_CERT_REVOKED 0x716u
#define X509_VERIFY_CERT_UNTRUSTED 0x71Au
#define X509_VERIFY_APPLICATION 0x735u
#define X509_VERIFY_OTHER 0x737u
#define X509_VERIFY_ISSUER_CRL_MISSING 0x738u  // a CRL of an issuer above the certificate is missing

// Key usage bits of X509_CERT_INFO and the key-usage filter.
#define X509_KEY_USAGE_DIGITAL_SIGNATURE 0x001u
#define X509_KEY_USAGE_NON_REPUDIATION 0x002u
#define X509_KEY_USAGE_KEY_ENCIPHERMENT 0x004u
#define X509_KEY_USAGE_DATA_ENCIPHERMENT 0x008u
#define X509_KEY_USAGE_KEY_AGREEMENT 0x010u
#define X509_KEY_USAGE_CERT_SIGN 0x020u
#define X509_KEY_USAGE_CRL_SIGN 0x040u
#define X509_KEY_USAGE_ENCIPHER_ONLY 0x080u
#define X509_KEY_USAGE_DECIPHER_ONLY 0x100u
#define X509_KEY_USAGE_BITS 9u

// Flags of X509CertCheckHost (bits 0 to 4) and X509CertCheckIp (bit 0),
// passed to the library as they are.
#define X509_CHECK_HOST_FLAGS 0x1Fu
#define X509_CHECK_IP_FLAGS 0x1u

// An object identifier in its DER content form (no tag, no length): up to
// RTS_OID_INLINE_SIZE bytes inline, longer ones in a heap copy that
// RtsOIDClear (or X509CertInfoExit) frees. Equal when lengths and bytes are.
#define RTS_OID_INLINE_SIZE 16u
typedef struct {
  RTS_UI32 ulLength;
  union {
    RTS_UI8 abyInline[RTS_OID_INLINE_SIZE];
    RTS_UI8* pbyHeap;
  } encoding;
  RTS_UI32 ulReserved;
} RtsOID;

// One attribute of a name: its type and its bytes followed by a 0.
typedef struct {
  RtsOID type;
  char* pszValue;
} X509_CERT_NAME_ENTRY;
typedef struct {
  RTS_UI32 ulCount;
  X509_CERT_NAME_ENTRY* pEntries;
} X509_CERT_NAME;

// Alternative names and their types.
#define X509_ALT_NAME_OTHER 0  // a form the record does not carry
#define X509_ALT_NAME_EMAIL 1
#define X509_ALT_NAME_DNS 2
#define X509_ALT_NAME_URI 6
#define X509_ALT_NAME_IPV4 7
#define X509_ALT_NAME_REGISTERED_ID 8
typedef struct {
  RTS_UI16 usType;
  union {
    char* pszText;        // e-mail, DNS name, URI
    RTS_UI8 abyIpv4[4];   // IPv4 address
    RtsOID registeredId;  // registered OID
  } value;
} X509_CERT_ALT_NAME;
typedef struct {
  RTS_UI32 ulCount;
  X509_CERT_ALT_NAME* pEntries;
} X509_CERT_ALT_NAMES;
typedef struct {
  RTS_UI32 ulCount;
  RtsOID* pOids;
} X509_CERT_OIDS;

// The content of a certificate, and the description of a use case. Times
// are milliseconds since 1970 UTC. A record filled by X509CertGetContent or
// copied by the store owns its lists, which X509CertInfoExit frees.
typedef struct {
  RTS_UI32 ulSize;  // sizeof(X509_CERT_INFO)
  X509_CERT_NAME issuer;
  X509_CERT_NAME subject;
  X509_CERT_ALT_NAMES alternativeNames;
  RTS_UI64 ullNotBefore;
  RTS_UI64 ullNotAfter;
  RTS_UI32 ulKeyUsage;  // X509_KEY_USAGE_*
  X509_CERT_OIDS extendedKeyUsage;
  RtsOID signatureAlgorithm;
} X509_CERT_INFO;

// One search criterion of X509_CERT_FILTER.
#define X509_FILTER_TRUST_LEVEL 0         // iTrustLevel: the level searched (exactly one)
#define X509_FILTER_SUBJECT 1             // pSubject: the subject contains each entry (at most one)
#define X509_FILTER_SUBJECT_EXACT 2       // the subject equals the given one
#define X509_FILTER_VALID_NOW 3           // valid now
#define X509_FILTER_KEY_USAGE 4           // ulKeyUsage: at least these bits
#define X509_FILTER_EXTENDED_KEY_USAGE 5  // pExtendedKeyUsage: at least these OIDs
#define X509_FILTER_THUMBPRINT 6          // pThumbprint: the SHA-1 thumbprint, X509_THUMBPRINT_SIZE bytes
typedef struct {
  RTS_UI32 ulKind;
  union {
    RTS_I16 iTrustLevel;
    const X509_CERT_NAME* pSubject;
    RTS_UI32 ulKeyUsage;
    const X509_CERT_OIDS* pExtendedKeyUsage;
    const RtsByteString* pThumbprint;
  } value;
} X509_CERT_FILTER;

// What X509StoreBackendVerifyCertificate verifies with: the asking
// component and the untrusted intermediates (a library certificate stack,
// or null).
struct stack_st_X509;
typedef struct {
  CMPID cmpId;
  struct stack_st_X509* pUntrusted;
} X509_VERIFY_PARAMETERS;

// The store-changed event (provider CMPID_CmpOpenSSL): a certificate was
// added to or removed from the level.
#define EVT_X509CertStoreChanged 0x10001u
#define EVTPARAMID_X509CertStoreChanged 1
#define EVTVERSION_X509CertStoreChanged 1
typedef struct {
  RTS_UI16 usTrustLevel;
} EVTPARAM_X509CertStoreChanged;

// The user-management objects of the certificates, with their used rights.
#define X509_USERMGR_OBJECT "Device.X509"
#define X509_USERMGR_OBJECT_DELETE "Device.X509.DeleteCertificate"

// Settings of section "CmpOpenSSL" read by every generation: the shortest
// RSA key of a new self-signed certificate or signing request, and the
// length of one asked for with 0 bits (integer, default
// OPENSSL_MIN_ASYMMETRIC_KEY_SIZE_DEFAULT).
#define OPENSSL_KEY_MIN_ASYMMETRIC_KEY_SIZE "MinAsymmetricKeySize"
#define OPENSSL_MIN_ASYMMETRIC_KEY_SIZE_DEFAULT 2048

// Results of X509CertStoreImportCertP12: the library's error that ended the
// reading of the key store, or what the key store lacks.
#define X509_P12_ERROR_OTHER 0x750u           // not an error of the PKCS#12 module, or one not listed here
#define X509_P12_ERROR_MAC 0x751u             // the MAC does not verify: wrong password
#define X509_P12_ERROR_UNKNOWN_CIPHER 0x752u  // parse error, the cipher is unknown
#define X509_P12_ERROR_UNKNOWN_DIGEST 0x753u  // parse error, the digest is unknown
#define X509_P12_ERROR_EVP_169 0x754u         // parse error, the EVP module's reason 169
#define X509_P12_ERROR_PARSE 0x755u           // parse error with any other cause
#define X509_P12_ERROR_KEY_MISMATCH 0x756u    // certificate and private key do not match
#define X509_P12_ERROR_NO_KEY 0x757u          // no private key in the key store
#define X509_P12_ERROR_NO_CERTIFICATE 0x758u  // no certificate in the key store

// Kinds of a generation job.
#define X509_GENERATION_DH_PARAMETERS 0u
#define X509_GENERATION_SELF_SIGNED 1u
#define X509_GENERATION_CSR 2u
// The task that runs the generations, and its priority.
#define X509_ASYNC_TASK_NAME "X509AsyncTask"
#define X509_ASYNC_TASK_PRIORITY 255u

// What the completion callback of a generation gets: the kind, the result,
// the output (the new certificate handle of a self-signed certificate, which
// the callback's owner closes; the RtsByteString* of a signing request) and
// the callback argument. The record lives only for the call.
typedef struct {
  RTS_UI32 ulKind;
  RTS_RESULT result;
  void* pOutput;
  void* pCallbackArgument;
} X509_GENERATION_RESULT;
typedef void (*PF_X509_GENERATION_CALLBACK)(X509_GENERATION_RESULT* pResult);

// A generation job: a heap record that X509AsyncTask takes over (and frees
// when the job ends, or at once when it cannot be queued). The job has its
// own store handle (of the requester's component), holds the registration
// and a copy of the info, so that the requester may close its handles
// before the job ends.
typedef struct {
  RTS_UI32 ulJobHandle;
  RTS_UI32 ulKind;  // X509_GENERATION_*
  RTS_HANDLE hStore;
  RTS_UI32 ulBits;  // the bit length of X509_GENERATION_DH_PARAMETERS
  RTS_HANDLE hUseCase;
  X509_CERT_INFO* pInfo;
  RTS_UI32 ulKeyLength;
  RTS_I16 iEncoding;
  RtsByteString* pOutput;  // X509_GENERATION_CSR
  PF_X509_GENERATION_CALLBACK pfCallback;
  X509_GENERATION_RESULT completion;
  void* pCallbackArgument;
  RTS_UI32 ulState;  // the job manager's state of the job
} X509_GENERATION_JOB;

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

// --- Certificate handles (X509Cert*). A handle is the address of a block of
// the handle pool and is checked against the pool on every use; every
// handle an operation returns is the caller's, who closes it with
// X509CertClose. Results: ERR_OK; ERR_PARAMETER bad arguments;
// ERR_INVALID_HANDLE not a handle; ERR_FAILED a library step failed or the
// component is not running; ERR_BUFFERSIZE output too small; ERR_NO_MEMORY.

// A handle (reference count 1, level X509_TRUST_LEVEL_NONE) of the
// certificate in the data (X509_ENCODING_DER or X509_ENCODING_PEM);
// ERR_FAILED when the data holds none.
RTS_HANDLE X509ParseCertificate(RtsByteString* pData, RTS_I16 iEncoding, RTS_RESULT* pResult);
RTS_RESULT X509CertClose(RTS_HANDLE hCert);
// The encoding into the output; an output without data asks for the size
// (its length set), ERR_BUFFERSIZE when the capacity is short.
RTS_RESULT X509CertGetBinary(RTS_HANDLE hCert, RTS_I16 iEncoding, RtsByteString* pOut);
// Fills a record that X509CertInfoInit prepared; X509CertInfoExit frees it.
RTS_RESULT X509CertGetContent(RTS_HANDLE hCert, X509_CERT_INFO* pInfo);
RTS_RESULT X509CertInfoInit(X509_CERT_INFO* pInfo, RTS_UI32 ulSize);
RTS_RESULT X509CertInfoExit(X509_CERT_INFO* pInfo);
// The SHA-1 digest of the DER encoding, algorithm CRYPTO_ID_SHA1; an output
// without data gets the length only.
RTS_RESULT X509CertGetThumbprint(RTS_HANDLE hCert, RTS_UI32* pulAlgorithmId, RtsByteString* pOut);
// The public key as a key of the crypto API's key table (public only).
RTS_RESULT X509CertGetPublicKey(RTS_HANDLE hCert, RtsCryptoKey* pKey);
// The private key of an own certificate from the key store, checked
// against the certificate; ERR_FAILED for a handle without one.
RTS_RESULT X509CertGetPrivateKey(RTS_HANDLE hStore, RTS_HANDLE hCert, RtsCryptoKey* pKey);
RTS_RESULT X509CertKeyClose(RtsCryptoKey* pKey);
// 1 when both handles are valid and hold equal certificates, else 0.
RTS_UI32 X509CertCompare(RTS_HANDLE hCert1, RTS_HANDLE hCert2);
// Property tests: false with ERR_PARAMETER for a handle that is not one.
RTS_BOOL X509CertIsDateValid(RTS_HANDLE hCert, RTS_RESULT* pResult);
RTS_BOOL X509CertIsSelfSigned(RTS_HANDLE hCert, RTS_RESULT* pResult);
RTS_BOOL X509CertIsAuthority(RTS_HANDLE hCert, RTS_I32* piPathLength, RTS_RESULT* pResult);
RTS_BOOL X509CertHasKeyUsage(RTS_HANDLE hCert, RTS_UI32 ulKeyUsage, RTS_RESULT* pResult);
RTS_BOOL X509CertHasExtendedKeyUsage(RTS_HANDLE hCert, RTS_UI32 ulCount, const RtsOID* pOids, RTS_RESULT* pResult);
RTS_BOOL X509CertCheckHost(RTS_HANDLE hCert, const char* pszHost, RTS_UI32 ulFlags, RTS_RESULT* pResult);
RTS_BOOL X509CertCheckIp(RTS_HANDLE hCert, const RTS_UI8* pbyIpv4, RTS_UI32 ulFlags, RTS_RESULT* pResult);

// --- Object identifiers

// Dotted numeric text into the record (its heap copy, if any, is the
// caller's to clear); ERR_PARAMETER for text that is not one.
RTS_RESULT RtsOIDCreate(const char* pszDotted, RtsOID* pOid);
// The dotted form, or the library's long name (the dotted form without
// one), into the output's data and its length; ERR_BUFFERSIZE for an output
// without data or capacity, or one the text does not fit.
RTS_RESULT RtsOIDGetId(const RtsOID* pOid, RtsByteString* pText);
RTS_RESULT RtsOIDGetName(const RtsOID* pOid, RtsByteString* pText);
RTS_RESULT RtsOIDClear(RtsOID* pOid);

// --- The certificate store (X509CertStore*). Store handles are blocks of
// the store-handle pool; ERR_INVALID_HANDLE for one that is not.

RTS_HANDLE X509CertStoreOpen(CMPID cmpId, RTS_RESULT* pResult);
RTS_RESULT X509CertStoreClose(RTS_HANDLE hStore);
// ERR_DUPLICATE when the level holds the certificate already; ERR_FAILED
// when its file cannot be written (it is then not listed either).
RTS_RESULT X509CertStoreAddCert(RTS_HANDLE hStore, RTS_HANDLE hUseCase, RTS_HANDLE hCert, RTS_I16 iTrustLevel);
// ERR_NO_OBJECT when the handle's level does not hold it; with
// bDeletePrivateKey an own certificate's key goes too, unless another own
// certificate uses the same key.
RTS_RESULT X509CertStoreRemoveCert(RTS_HANDLE hStore, RTS_HANDLE hUseCase, RTS_HANDLE hCert, RTS_UI8 bDeletePrivateKey);
// Listing in the order of the thumbprints; ERR_NO_OBJECT at the end.
RTS_HANDLE X509CertStoreGetFirstCert(RTS_HANDLE hStore, RTS_HANDLE hUseCase, RTS_I16 iTrustLevel, RTS_RESULT* pResult);
RTS_HANDLE X509CertStoreGetNextCert(RTS_HANDLE hStore, RTS_HANDLE hUseCase, RTS_HANDLE hPrevCert, RTS_RESULT* pResult);
RTS_HANDLE X509CertStoreSearchGetFirst(RTS_HANDLE hStore, const X509_CERT_FILTER* pFilter, RTS_UI32 ulCount,
                                       RTS_RESULT* pResult);
RTS_HANDLE X509CertStoreSearchGetNext(RTS_HANDLE hStore, RTS_HANDLE hPrevCert, const X509_CERT_FILTER* pFilter,
                                      RTS_UI32 ulCount, RTS_RESULT* pResult);
// Verifies against the trusted level and the CRLs at the time (ms since
// 1970 UTC, 0: now); a certificate that fails goes to the quarantine.
RTS_RESULT X509CertVerify(RTS_HANDLE hStore, RTS_HANDLE hCert, RTS_UI64 ullTime, RTS_UI32 ulFlags);
RTS_RESULT X509StoreBackendVerifyCertificate(const X509_VERIFY_PARAMETERS* pParameters, RTS_HANDLE hCert,
                                             RTS_UI64 ullTime, RTS_UI32 ulFlags);
// A CRL file (DER or PEM) into the store; ERR_INVALID_CHARACTER when it
// holds none, ERR_DUPLICATE when the store has it.
RTS_RESULT X509CertStoreImportCrl(RTS_HANDLE hStore, RTS_HANDLE hUseCase, const char* pszFile);
// Use cases: one registration per component, with a copy of its info.
RTS_HANDLE X509CertStoreRegister(RTS_HANDLE hStore, CMPID cmpId, const X509_CERT_INFO* pInfo, RTS_RESULT* pResult);
RTS_RESULT X509CertStoreUnregister(RTS_HANDLE hStore, RTS_HANDLE hUseCase);
// The own certificate that fits the use case best; ERR_NO_OBJECT for none.
RTS_HANDLE X509CertStoreGetRegisteredCert(RTS_HANDLE hStore, RTS_HANDLE hUseCase, RTS_RESULT* pResult);

// --- Signed and enveloped content (CMS), against the store

// Verifies signed data (X509_ENCODING_DER or X509_ENCODING_PEM) with the
// detached content, or returns the encapsulated content in pContent; the
// signer chain is verified by the store. With phSigner the first signer
// becomes a new handle. ERR_OK, X509_VERIFY_CERT_UNTRUSTED when the signer
// chain fails the store's verification, ERR_SIGNATURE_MISMATCH (30) for any
// other failed verification; on failure the content output is cleared.
RTS_RESULT X509CertCmsVerify2(RTS_HANDLE hStore, RtsByteString* pSignedData, RTS_I16 iEncoding,
                              RtsByteString* pDetachedContent, RtsByteString* pContent, RTS_HANDLE* phSigner);
RTS_RESULT X509CertCmsVerify(RTS_HANDLE hStore, RtsByteString* pSignedData, RTS_I16 iEncoding,
                             RtsByteString* pDetachedContent, RtsByteString* pContent);
// Decrypts enveloped data for an own certificate with its private key.
RTS_RESULT X509CertCmsDecrypt(RTS_HANDLE hStore, RTS_HANDLE hCert, RtsByteString* pEnvelopedData, RTS_I16 iEncoding,
                              RtsByteString* pPlaintext);

// --- New own certificates and signing requests (RSA keys in the key store)

// A self-signed certificate of the info's subject, validity, key usage,
// extended key usages and alternative names with a new key (0 bits: the
// minimum), added to the own level.
RTS_HANDLE X509CertCreateSelfSigned(RTS_HANDLE hStore, RTS_HANDLE hUseCase, X509_CERT_INFO* pInfo, RTS_UI32 ulKeyLength,
                                    RTS_RESULT* pResult);
// A signing request into pOut (a buffer the output owns, released with
// CryptoRtsByteStringExit), its key stored.
RTS_RESULT X509CertCreateCSR(RTS_HANDLE hStore, RTS_HANDLE hUseCase, X509_CERT_INFO* pInfo, RTS_UI32 ulKeyLength,
                             RtsByteString* pOut, RTS_I16 iEncoding);
// The same in X509_ASYNC_TASK_NAME: ERR_CALL_AGAIN when queued; the
// callback gets the completion in that task.
RTS_RESULT X509CertCreateSelfSignedAsync(RTS_HANDLE hStore, RTS_HANDLE hUseCase, X509_CERT_INFO* pInfo,
                                         RTS_UI32 ulKeyLength, void* pCallbackArgument,
                                         PF_X509_GENERATION_CALLBACK pfCallback);
RTS_RESULT X509CertCreateCSRAsync(RTS_HANDLE hStore, RTS_HANDLE hUseCase, X509_CERT_INFO* pInfo, RTS_UI32 ulReserved,
                                  RTS_UI32 ulKeyLength, RTS_I16 iEncoding, RtsByteString* pOut, void* pCallbackArgument,
                                  PF_X509_GENERATION_CALLBACK pfCallback);
// Runs the job (taken over) as an asynchronous job in X509_ASYNC_TASK_NAME:
// ERR_CALL_AGAIN when queued, else the manager's result (the job freed).
RTS_RESULT X509AsyncTask(X509_GENERATION_JOB* pJob);

// --- PKCS#12 key stores

// The certificate and key of a key store (DER) into the own level, the key
// exportable or not; X509_P12_ERROR_* for key stores that cannot be taken.
RTS_HANDLE X509CertStoreImportCertP12(RTS_HANDLE hStore, RTS_HANDLE hUseCase, RtsByteString* pData,
                                      const char* pszPassword, RTS_UI32 bExportable, RTS_RESULT* pResult);
// An own certificate with its key as a key store (DER) into pOut;
// ERR_OPERATION_DENIED for a key that is not exportable unless
// bAllowNonExportable, ERR_INVALID_CHARACTER for a password that is not
// UTF-8.
RTS_RESULT X509CertStoreExportCertP12(RTS_HANDLE hStore, RTS_HANDLE hCert, RtsByteString* pOut, const char* pszPassword,
                                      RTS_UI32 bAllowNonExportable, RTS_UI32* pbExportable);

RTS_RESULT CmpOpenSSLEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
