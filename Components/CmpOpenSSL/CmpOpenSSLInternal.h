// What the parts of CmpOpenSSL share: the state gate and the log, the
// library context, the stage work that the hook in CmpOpenSSLComponent.cpp
// calls, the library layers of CmpOpenSSLWrapperFunctions/ (memory and I/O
// methods), the static pools and the crypto API's key table.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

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
