// What the parts of CmpOpenSSL share: the state gate and the log, the
// library context, the stage work that the hook in CmpOpenSSLComponent.cpp
// calls, the library layers of CmpOpenSSLWrapperFunctions/ (memory and I/O
// methods), the static pools and the crypto API's key table.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "CmpLog.h"
#include "CmpOpenSSL.h"
#include "SysSocket.h"

// The classes the component registers; only the TLS socket class creates
// instances.
#define OPENSSL_CLASSID_TLS_SOCKET CLASSID_CTlsSocket
#define OPENSSL_CLASSID_108 108u
#define OPENSSL_CLASSID_319 319u
#define OPENSSL_CLASSID_534 534u

// Sizes of the static pools created at CH_PRE_INIT2.
#define OPENSSL_NUM_INSTANCES 64u
#define OPENSSL_NUM_TLS_CONTEXTS 10u
#define OPENSSL_NUM_TLS_CONNECTIONS 100u

// The task component's event posted when a task leaves its body (its end).
#define OPENSSL_EVT_TASK_END 0x10005u
#define OPENSSL_CMPID_TASK 0x114u

// The names of the I/O methods.
#define OPENSSL_BIO_NAME_BYTESTRING "RtsByteString"
#define OPENSSL_BIO_NAME_SYSFILE "SysFile"
#define OPENSSL_BIO_NAME_SYSSOCKET "SysSocket"

// --- State, gate and log

// Raises the state (a lower value leaves it unchanged).
void OpenSSLSetState(RTS_UI32 ulState);
// The entry routine: a loaded component starts at OPENSSL_STATE_INITIAL.
void OpenSSLResetState(void);
// ERR_OK when the state passes the mask; else logs that pszFunction may not
// be called now (the error or the not-valid-state text) and answers
// ERR_FAILED.
RTS_RESULT OpenSSLCheckState(RTS_UI32 ulMask, const char* pszFunction);
// Logs through the component's filter (errors always pass).
void OpenSSLLog(RTS_UI32 ulClass, RTS_RESULT error, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
// The library context of every algorithm, key and generator of the
// component (from CH_INIT to CH_EXIT2; null otherwise).
OSSL_LIB_CTX* OpenSSLLibContext(void);

// --- Stage work of the frame

RTS_RESULT OpenSSLInit(void);
RTS_RESULT OpenSSLPostInit(void);
RTS_RESULT OpenSSLPreInit2(void);
RTS_RESULT OpenSSLInit3(void);
RTS_RESULT OpenSSLExit3(void);
RTS_RESULT OpenSSLExit2(void);

// The sub-hooks the frame passes every hook on to, in this order, once its
// own step succeeded.
RTS_RESULT OpenSSLCertStoreHook(RTS_UI32 ulHook);
RTS_RESULT OpenSSLShellHook(RTS_UI32 ulHook);
RTS_RESULT OpenSSLCryptoHook(RTS_UI32 ulHook);

// --- Instances of the TLS socket class (pool created at CH_PRE_INIT2)

typedef struct {
  CMP_INSTANCE_BASE base;
  SOCKET_INTERFACE socket;
} OPENSSL_INSTANCE;

RTS_RESULT OpenSSLCreateInstancePool(void);
void OpenSSLDeleteInstancePool(void);
RTS_HANDLE CmpOpenSSLCreateInstance(CLASSID classId, RTS_RESULT* pResult);
RTS_RESULT CmpOpenSSLDeleteInstance(RTS_HANDLE hInstance);

// --- The TLS records of the static pools

typedef struct {
  SSL_CTX* pSslCtx;
  RTS_UI32 ulUsageCount;  // open connections on the context
  void* pfVerifyCallback;
  RTS_UINTPTR ulCallbackArgument;
  RTS_UI32 bIecCallback;
} TLS_CONTEXT;

typedef struct {
  RTS_UI8 byKind;  // 1 socket-driven, 3 buffer-driven
  RTS_UI8 byState;
  RTS_UI8 byReserved1;
  RTS_UI8 byReserved2;
  SSL* pSsl;
  TLS_CONTEXT* pContext;
  RTS_UINTPTR transport;  // socket handle or I/O object
  char* pszServerName;
  RTS_UI32 ulRole;
  RTS_UI32 bStarted;
} TLS_CONNECTION;

// --- Memory functions given to the library (CmpOpenSSLWrapperFunctions)

extern "C" {
void* OpenSSL_wrapper_malloc(size_t nSize, const char* pszFile, int iLine);
void* OpenSSL_wrapper_realloc(void* pBlock, size_t nSize, const char* pszFile, int iLine);
void OpenSSL_wrapper_free(void* pBlock, const char* pszFile, int iLine);
}
// The list of large blocks: created at CH_INIT (off), switched on at CH_INIT3
// by the setting, its free blocks released at CH_EXIT2 (a block still in use
// then stays the library's and goes to the heap when it is freed).
void OpenSSLLargeBlocksCreate(void);
void OpenSSLLargeBlocksEnable(bool bEnable);
void OpenSSLLargeBlocksDelete(void);
// Entries of the list (for tests).
RTS_UI32 OpenSSLLargeBlocksCount(void);

// --- Random generator (CmpOpenSSLRandom.cpp)

// CH_INIT: forgets the entropy provider of an earlier run.
void OpenSSLClearEntropyProvider(void);
// ulCount bytes of the generator without the state gate (the component's
// own use): ERR_OK or ERR_FAILED.
RTS_RESULT OpenSSLRandomBytes(RTS_UI8* pbyBuffer, RTS_UI32 ulCount);

// --- I/O methods (CmpOpenSSLWrapperFunctions)

// Created at CH_INIT, freed at CH_EXIT2.
RTS_RESULT OpenSSLCreateBioMethods(void);
void OpenSSLFreeBioMethods(void);
const BIO_METHOD* OpenSSLBioMethodByteString(void);
const BIO_METHOD* OpenSSLBioMethodSysFile(void);
const BIO_METHOD* OpenSSLBioMethodSysSocket(void);

// The "SysFile" I/O object on the runtime file opened with that access mode
// (AM_READ, AM_WRITE, ... with AM_FLAG_PRIVATE where it holds a secret),
// owning the file; null with a debug log when the name is null, the file
// cannot be opened or no object can be had.
BIO* BIO_new_sysfile(const char* pszPath, RTS_UI32 ulFileMode);
// The "SysSocket" I/O object on a runtime socket, owning it.
BIO* OpenSSLBioNewSysSocket(RTS_HANDLE hSocket);

// The seven words of an "RtsByteString" I/O object: the receive string and
// its read cursor, the send string and its write cursor, the data-to-send
// flag, the retry-when-empty flag and the non-empty writes since the last
// send. The object owns neither string.
typedef struct {
  RtsByteString* pReceive;
  RTS_UI8* pReadCursor;
  RtsByteString* pSend;
  RTS_UI8* pWriteCursor;
  RTS_UI32 bDataToSend;
  RTS_UI32 bRetryWhenEmpty;
  RTS_UI32 ulWrittenBlocks;
} OPENSSL_BYTESTRING_BIO;
// An "RtsByteString" I/O object reading pReceive (from its start) and
// writing pSend (from its start: its length is set to 0; without data
// pointer only the length counts the bytes written); either may be null.
BIO* OpenSSLBioNewByteString(RtsByteString* pReceive, RtsByteString* pSend, RTS_UI32 bRetryWhenEmpty);
OPENSSL_BYTESTRING_BIO* OpenSSLBioByteStringState(BIO* pBio);

// --- The crypto API (CmpOpenSSLCrypto*.cpp)

// A row of the algorithm table; a handle is a row's address. The library
// objects are fetched at CH_INIT.
typedef struct {
  RTS_UI32 ulKind;
  RTS_UI32 ulId;
  const char* pszName;
  RTS_UI32 ulKeyOrDigestLength;
  RTS_UI32 ulBlockSize;
  RTS_UI32 ulIvLength;
  const char* pszDigest;       // of hash, HMAC, signature, OAEP and P_hash rows
  int iPadding;                // RSA padding of asymmetric and signature rows
  RTS_UI32 ulPaddingOverhead;  // bytes an asymmetric row's padding takes of a block
  const char* pszKeyType;      // the library's key type of generated keys
  EVP_CIPHER* pCipher;
  EVP_MD* pDigestObject;
} CRYPTO_ALGORITHM;

// The row a handle designates when it is of the kind (0: any kind); null for
// anything else.
const CRYPTO_ALGORITHM* CryptoAlgorithmOf(RTS_HANDLE hAlgorithm, RTS_UI32 ulKind);
// Clears an output of an operation that failed after it began writing: all
// of its capacity unless it is the input, and its length.
void CryptoClearOutput(RtsByteString* pOutput, const RtsByteString* pInput);

// The key part's stage work, called by the crypto API's hook.
RTS_RESULT CryptoKeysInit(void);   // CH_INIT: key pool and table, shutdown flag cleared
RTS_RESULT CryptoKeysInit3(void);  // the RSA key length setting
void CryptoKeysExitComm(void);     // running key generations stop
void CryptoKeysExit3(void);        // the setting unregistered
void CryptoKeysExit(void);         // table emptied, pool deleted
void CryptoKeysReleaseLibraryObjects(void);

// CH_EXIT2, before the library context goes: the algorithms and the keys of
// the key table let go of their library objects.
void OpenSSLCryptoReleaseLibraryObjects(void);
// The digest rows use for SHA-1 (key identifiers), null before CH_INIT.
const EVP_MD* OpenSSLCryptoSha1(void);
// Equality of two byte ranges in time independent of their content: every
// comparison of a MAC, digest or key identifier.
bool OpenSSLEqualConstantTime(const void* pA, const void* pB, RTS_SIZE nSize);

// An entry of the key table (a block of the heap pool "CmpOpenSSL"). The
// table holds one reference while the entry is listed, each operation one
// for its duration; the last one frees the library key.
typedef struct CRYPTO_KEY_ENTRY_S CRYPTO_KEY_ENTRY;
#define CRYPTO_KEY_KIND_PAIR 1u  // with its private key
#define CRYPTO_KEY_KIND_PUBLIC_ONLY 2u
#define CRYPTO_KEY_FLAG_EXPORTABLE 0x1u
// The entry of an asymmetric key with a reference taken; null for another
// key type or an unknown id.
CRYPTO_KEY_ENTRY* CryptoKeyAcquire(const RtsCryptoKey* pKey);
void CryptoKeyRelease(CRYPTO_KEY_ENTRY* pEntry);
EVP_PKEY* CryptoKeyObject(const CRYPTO_KEY_ENTRY* pEntry);
RTS_UI32 CryptoKeyKind(const CRYPTO_KEY_ENTRY* pEntry);
RTS_UI32 CryptoKeyFlags(const CRYPTO_KEY_ENTRY* pEntry);
// Lists the library key (its reference taken over, freed on failure) as a
// new entry with a random id and makes *pKey name it: ERR_OK, ERR_NO_MEMORY
// or ERR_FAILED (no id could be drawn).
RTS_RESULT CryptoKeyAdd(EVP_PKEY* pObject, RTS_UI32 ulKind, RTS_UI32 ulFlags, RtsCryptoKey* pKey);
// The key store folders' stage work.
RTS_RESULT CryptoKeyStoreInit2(void);
// The key store's identifier of a key: the SHA-1 digest of its DER-encoded
// public key (SubjectPublicKeyInfo).
bool OpenSSLKeyIdentifier(EVP_PKEY* pObject, RTS_UI8 (&id)[CRYPTO_KEY_ID_SIZE]);

// --- Files of the component (CmpOpenSSLFiles.cpp)

// The largest key, certificate or CRL file the component reads.
#define OPENSSL_MAX_FILE_SIZE 0x100000u
// Whether the name is that of a file still being written (SysFileWriteReplace's
// temporary name).
bool OpenSSLIsTemporaryFile(const char* pszName);
// Writes the bytes under the temporary name, flushed, and renames it to the
// name, replacing a file there (ulFlags: AM_FLAG_PRIVATE or 0): ERR_OK or
// ERR_FAILED, with no temporary file left.
RTS_RESULT OpenSSLWriteFile(const char* pszName, const RTS_UI8* pbyData, RTS_UI32 ulSize, RTS_UI32 ulFlags);
// The whole file of 1 to ulMaxSize bytes in a heap block (null otherwise),
// freed with OpenSSLFreeFileData.
RTS_UI8* OpenSSLReadFile(const char* pszName, RTS_UI32 ulMaxSize, RTS_UI32* pulSize);
void OpenSSLFreeFileData(RTS_UI8* pbyData, RTS_UI32 ulSize);

// --- Certificate handles (CmpOpenSSLCert.cpp)

// A block of the certificate-handle pool. The library certificate is never
// changed once the handle exists; the level and the key flag change only
// through the store (atomically).
typedef struct {
  RTS_UI32 ulReferences;  // the caller's, and one per operation using it
  RTS_UI32 bHasPrivateKey;
  RTS_I16 iTrustLevel;
  X509* pCert;  // one reference held
  RTS_UI8 abyThumbprint[X509_THUMBPRINT_SIZE];
} X509_CERT_HANDLE;

// The pool: created at CH_PRE_INIT3; at CH_EXIT3 every handle is released;
// deleted at CH_EXIT2.
RTS_RESULT OpenSSLCertHandlesCreate(void);
void OpenSSLCertHandlesRelease(void);
void OpenSSLCertHandlesDelete(void);
// A new handle on the certificate (its reference taken over, also on
// failure), with its thumbprint.
RTS_HANDLE OpenSSLCertHandleNew(X509* pCert, RTS_I16 iTrustLevel, RTS_UI32 bHasPrivateKey, RTS_RESULT* pResult);
// The handle's block with one more reference, null when it is not a handle
// of the pool; OpenSSLCertHandleRelease gives the reference back.
X509_CERT_HANDLE* OpenSSLCertHandleAcquire(RTS_HANDLE hCert);
void OpenSSLCertHandleRelease(X509_CERT_HANDLE* pHandle);
RTS_I16 OpenSSLCertHandleLevel(const X509_CERT_HANDLE* pHandle);
void OpenSSLCertHandleSetLevel(X509_CERT_HANDLE* pHandle, RTS_I16 iTrustLevel);
RTS_UI32 OpenSSLCertHandleHasKey(const X509_CERT_HANDLE* pHandle);

// A certificate of the DER bytes in the component's library context, its
// extension cache filled (ready for use by several tasks); null for bytes
// that are no certificate.
X509* OpenSSLCertFromDer(const RTS_UI8* pbyDer, size_t nSize);
bool OpenSSLCertThumbprint(X509* pCert, RTS_UI8 (&thumbprint)[X509_THUMBPRINT_SIZE]);
// The certificate's key usage bits (X509_KEY_USAGE_*; 0 without the
// extension), its extended key usages (false without the extension) and
// the seconds since 1970 UTC of its validity.
RTS_UI32 OpenSSLCertKeyUsage(X509* pCert);
EXTENDED_KEY_USAGE* OpenSSLCertExtendedKeyUsage(X509* pCert);
bool OpenSSLCertValidity(X509* pCert, RTS_I64* pllNotBefore, RTS_I64* pllNotAfter);
bool OpenSSLCertIsSelfSigned(X509* pCert);
// The device's clock, seconds since 1970 UTC.
RTS_I64 OpenSSLNow(void);

// RtsOID helpers: the encoding's bytes, a record of the bytes (a heap copy
// above RTS_OID_INLINE_SIZE), equality.
const RTS_UI8* OpenSSLOidBytes(const RtsOID* pOid);
RTS_RESULT OpenSSLOidSet(RtsOID* pOid, const RTS_UI8* pbyEncoding, RTS_UI32 ulLength);
bool OpenSSLOidEqual(const RtsOID* pA, const RtsOID* pB);
// A library object of the record's encoding, checked; null for one that is
// no valid encoding.
ASN1_OBJECT* OpenSSLOidObject(const RtsOID* pOid);
// A deep copy of the record (its lists on the heap): ERR_OK,
// ERR_UNAVAILABLE for an alternative name of a type the record cannot
// carry, ERR_NO_MEMORY; a failed copy is released.
RTS_RESULT OpenSSLCertInfoCopy(X509_CERT_INFO* pCopy, const X509_CERT_INFO* pInfo);

// --- The certificate store (CmpOpenSSLCertStore.cpp, CmpOpenSSLCertUseCases.cpp,
// CmpOpenSSLCertReset.cpp)

// ERR_OK when the handle is a store handle.
RTS_RESULT OpenSSLCertStoreCheckHandle(RTS_HANDLE hStore);
// The component a store handle was opened for; ERR_INVALID_HANDLE for one
// that is not a store handle.
RTS_RESULT OpenSSLCertStoreComponent(RTS_HANDLE hStore, CMPID* pCmpId);
// The verification of X509StoreBackendVerifyCertificate on a library
// certificate.
RTS_RESULT OpenSSLCertStoreVerify(CMPID cmpId, STACK_OF(X509) * pUntrusted, X509* pCert, RTS_UI64 ullTime,
                                  RTS_UI32 ulFlags);
// Gives back a reference on a library certificate that the lists, a store
// handle's certificates or a certificate handle may share: under the
// store's lock, as all references on shared certificates are taken and
// given back, so that the last one (which frees the certificate) comes after
// every use of it in every task, also as the thread checker sees it (the
// library's own reference counts are hidden from it).
void OpenSSLCertStoreFree(X509* pCert);
// The search of X509CertStoreSearchGetFirst (no previous handle) and
// X509CertStoreSearchGetNext, without the state gate.
RTS_HANDLE OpenSSLCertStoreSearch(RTS_HANDLE hStore, RTS_HANDLE hPrevCert, const X509_CERT_FILTER* pFilter,
                                  RTS_UI32 ulCount, RTS_RESULT* pResult);
// Puts a certificate that failed a verification into the quarantine:
// ERR_OK, ERR_DUPLICATE when it is there already, ERR_OUT_OF_LIMITS when the
// quarantine is full, ERR_FAILED when its file cannot be written.
RTS_RESULT OpenSSLCertStoreQuarantine(X509* pCert);
// The verification store of the CMS operations: its verification is the
// store's own (component CMPID_CmpOpenSSL, the context's untrusted
// certificates), without quarantine. From CH_PRE_INIT3 to CH_EXIT3.
X509_STORE* OpenSSLCertStoreCmsStore(void);
// Removes every certificate of the levels (own ones with their keys), the
// CRLs and the contents of the CRL and exchange folders: ERR_OK or the
// first failure.
RTS_RESULT OpenSSLCertStoreReset(void);

// The number of a registration (from a running count since the start);
// ERR_INVALID_HANDLE for a handle that is no registration.
RTS_RESULT OpenSSLCertUseCaseNumber(RTS_HANDLE hUseCase, RTS_UI32* pulNumber);
// A generation of the kind (X509_GENERATION_SELF_SIGNED or
// X509_GENERATION_CSR) holds the registration until it lets go of it: an
// unregistration meanwhile frees it only then. ERR_INVALID_HANDLE for a
// handle that is no registration.
RTS_RESULT OpenSSLCertUseCaseHold(RTS_HANDLE hUseCase, RTS_UI32 ulKind);
void OpenSSLCertUseCaseLetGo(RTS_HANDLE hUseCase, RTS_UI32 ulKind);
// Stage work of the registrations, the reset origin and the rights objects.
RTS_RESULT OpenSSLCertUseCasesCreate(void);
void OpenSSLCertUseCasesDelete(void);
RTS_RESULT OpenSSLCertResetInit3(void);
void OpenSSLCertResetExit3(void);

// --- Generations (CmpOpenSSLCertCreate.cpp)

// Only for tests: called after a generation stored its private key; an
// answer other than ERR_OK makes the generation fail there. Null: none.
typedef RTS_RESULT (*PF_OPENSSL_KEY_STORED_HOOK)(void);
void OpenSSLSetKeyStoredHookForTests(PF_OPENSSL_KEY_STORED_HOOK pfHook);
