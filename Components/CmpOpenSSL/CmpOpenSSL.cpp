// The frame of CmpOpenSSL: the state word and its gate, the component's log,
// the library with its context, and the start-up and shutdown stages.
//
// The library is the system's TLS library (3.0 series). Everything the
// component does runs in a library context of its own, created at CH_INIT
// with the "default" provider and the "legacy" one (DES) and freed at
// CH_EXIT2, so that the library's memory of a run is given back with it and
// a process can start the runtime again. The library's own locking serves
// its threads; each task's per-thread state is released when the task ends.
#include <stdarg.h>

#include <atomic>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpOpenSSLInternal.h"
#include "CmpSettings.h"

namespace {

std::atomic<RTS_UI32> s_state{OPENSSL_STATE_INITIAL};
LOG_CMP_FILTER s_logFilter{STD_LOGGER, CMPID_CmpOpenSSL, LOG_SETTINGS_FILTER, LOG_SETTINGS_MASK};

std::atomic<OSSL_LIB_CTX*> s_libContext{nullptr};
OSSL_PROVIDER* s_defaultProvider = nullptr;
OSSL_PROVIDER* s_legacyProvider = nullptr;

RTS_HANDLE s_hTaskEnd = RTS_INVALID_HANDLE;

RTS_HANDLE s_hContextPool = RTS_INVALID_HANDLE;
RTS_HANDLE s_hConnectionPool = RTS_INVALID_HANDLE;
alignas(MEMPOOL_BLOCK_ALIGNMENT) RTS_UI8
    s_contextMemory[MEMPOOL_STATIC_SIZE(OPENSSL_NUM_TLS_CONTEXTS, sizeof(TLS_CONTEXT))];
alignas(MEMPOOL_BLOCK_ALIGNMENT) RTS_UI8
    s_connectionMemory[MEMPOOL_STATIC_SIZE(OPENSSL_NUM_TLS_CONNECTIONS, sizeof(TLS_CONNECTION))];

RTS_RESULT StartupFailed() {
  OpenSSLLog(LOG_ERROR, ERR_FAILED, "CmpOpenSSL: Startup of component failed.");
  OpenSSLSetState(OPENSSL_STATE_ERROR);
  return ERR_FAILED;
}

// The library's per-thread state of a task that ends; the event is posted
// in the ending task.
void OnTaskEnd(EVENT_POST_PARAM*) { OPENSSL_thread_stop(); }

// Parts of the library's process-wide state that it makes on first use and
// keeps until the process ends, made here with the rest of it (at CH_INIT)
// instead of in the middle of a run, whose memory they would stay in:
// - the name map of the default context, filled with every legacy algorithm
//   name when a certificate's cache compares the digest it asks for by name;
// - the index of the TLS library's data in a verification;
// - the locks of the legacy random and engine tables, which every random
//   request and every new key consult.
// Each is made once per process: a later start finds them.
void MakeProcessWideState() {
  EVP_MD_is_a(EVP_sha1(), SN_sha1);
  SSL_get_ex_data_X509_STORE_CTX_idx();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ENGINE* engine = nullptr;
  EVP_PKEY_asn1_find_str(&engine, "RSA", -1);
  if (engine != nullptr) ENGINE_finish(engine);
  RAND_get_rand_method();
#pragma GCC diagnostic pop
  ERR_clear_error();
}

RTS_HANDLE CreatePool(RTS_UI32 ulBlockSize, RTS_UI8* pMemory, RTS_UI32 ulMemSize) {
  return MemPoolCreateStatic(ulBlockSize, ulMemSize, pMemory, nullptr);
}

void DeletePool(RTS_HANDLE& hPool) {
  if (hPool == RTS_INVALID_HANDLE) return;
  MemPoolDelete(hPool, OPENSSL_COMPONENT_NAME);
  hPool = RTS_INVALID_HANDLE;
}

// Shuts down and releases every connection of the pool.
void ReleaseConnections() {
  if (s_hConnectionPool == RTS_INVALID_HANDLE) return;
  while (auto* connection = static_cast<TLS_CONNECTION*>(MemPoolGetFirstUsedBlock(s_hConnectionPool, nullptr))) {
    if (connection->pSsl != nullptr) SSL_shutdown(connection->pSsl);
    ERR_clear_error();
    OpenSSLTlsRelease(connection);
  }
}

void FreeContexts() {
  if (s_hContextPool == RTS_INVALID_HANDLE) return;
  while (auto* context = static_cast<TLS_CONTEXT*>(MemPoolGetFirstUsedBlock(s_hContextPool, nullptr))) {
    SSL_CTX_free(context->pSslCtx);
    MemPoolRemoveUsedBlock(context);
    MemPoolPutBlock(context);
  }
}

void FreeLibraryContext() {
  OSSL_LIB_CTX* context = s_libContext.exchange(nullptr);
  if (s_legacyProvider != nullptr) OSSL_PROVIDER_unload(s_legacyProvider);
  if (s_defaultProvider != nullptr) OSSL_PROVIDER_unload(s_defaultProvider);
  s_legacyProvider = s_defaultProvider = nullptr;
  if (context != nullptr) OSSL_LIB_CTX_free(context);
}

}  // namespace

void OpenSSLSetState(RTS_UI32 ulState) {
  RTS_UI32 current = s_state.load();
  while (ulState > current && !s_state.compare_exchange_weak(current, ulState)) {
  }
}

void OpenSSLResetState() { s_state.store(OPENSSL_STATE_INITIAL); }

RTS_UI32 CmpOpenSSLGetState() { return s_state.load(); }

RTS_RESULT OpenSSLCheckState(RTS_UI32 ulMask, const char* pszFunction) {
  const RTS_UI32 state = s_state.load();
  if ((state & ulMask) != 0 && state != OPENSSL_STATE_ERROR) return ERR_OK;
  if (state == OPENSSL_STATE_ERROR)
    OpenSSLLog(LOG_ERROR, ERR_FAILED, "%s: CmpOpenSSL in error state. Not allowed to call this function.", pszFunction);
  else
    OpenSSLLog(LOG_ERROR, ERR_FAILED,
               "%s: CmpOpenSSL not a valid state for this function. Not allowed to call this function.", pszFunction);
  return ERR_FAILED;
}

void OpenSSLLog(RTS_UI32 ulClass, RTS_RESULT error, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  LogAddFilteredV(s_logFilter, ulClass, static_cast<RTS_UI32>(error), 0, pszFormat, args);
  va_end(args);
}

bool OpenSSLLogPasses(RTS_UI32 ulClass) { return (s_logFilter.ulFilter & ulClass) != 0; }

OSSL_LIB_CTX* OpenSSLLibContext() { return s_libContext.load(); }

RTS_HANDLE OpenSSLContextPool() { return s_hContextPool; }
RTS_HANDLE OpenSSLConnectionPool() { return s_hConnectionPool; }

RTS_RESULT OpenSSLInit() {
  if (s_state.load() != OPENSSL_STATE_INITIAL) return StartupFailed();
  OpenSSLClearEntropyProvider();
  CmpOpenSSLInitMemory();
  OpenSSLLargeBlocksCreate();
  // The host's configuration file of the library is not the device's: it is
  // never read.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1)
    return StartupFailed();
  MakeProcessWideState();
  OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
  if (context == nullptr) return StartupFailed();
  s_libContext.store(context);
  s_defaultProvider = OSSL_PROVIDER_load(context, "default");
  if (s_defaultProvider == nullptr) {
    FreeLibraryContext();
    return StartupFailed();
  }
  // DES lives in the "legacy" provider; without it only DES-CBC fails.
  s_legacyProvider = OSSL_PROVIDER_load(context, "legacy");
  ERR_clear_error();
  OpenSSLSetState(OPENSSL_STATE_INITIALISED);
  return OpenSSLCreateBioMethods();
}

namespace {

// The library makes its process-wide state of RSA key generation (locks
// that live until the process ends) at the first generation. One smallest
// key made here, before the runtime's blocks are accounted, keeps that state
// out of the garbage report of a runtime that later makes keys.
void PrepareKeyGeneration() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(OpenSSLLibContext(), "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 512) == 1)
    EVP_PKEY_generate(ctx, &key);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
}

}  // namespace

RTS_RESULT OpenSSLPostInit() {
  if (CmpOpenSSLInitRand() != 0) {
    OpenSSLLog(LOG_ERROR, ERR_FAILED, "CmpOpenSSLInitRand: There is no initial seed available. Disabling CmpOpenSSL.");
    OpenSSLSetState(OPENSSL_STATE_ERROR);
    return ERR_OK;
  }
  PrepareKeyGeneration();
  OpenSSLSetState(OPENSSL_STATE_RUNNING);
  return ERR_OK;
}

RTS_RESULT OpenSSLPreInit2() {
  RTS_RESULT result = ERR_OK;
  LogGetComponentFilter(&s_logFilter, STD_LOGGER, CMPID_CmpOpenSSL, &result);
  if (s_state.load() != OPENSSL_STATE_RUNNING) {
    OpenSSLLog(LOG_ERROR, ERR_FAILED, "Component not correctly initialized. Switching to safe mode.");
    OpenSSLSetState(OPENSSL_STATE_ERROR);
    return ERR_FAILED;
  }
  OpenSSLLog(LOG_DEBUG, ERR_OK, "Using %s.", OpenSSL_version(OPENSSL_VERSION));
  result = OpenSSLCreateInstancePool();
  if (s_hContextPool == RTS_INVALID_HANDLE)
    s_hContextPool = CreatePool(sizeof(TLS_CONTEXT), s_contextMemory, sizeof s_contextMemory);
  if (s_hConnectionPool == RTS_INVALID_HANDLE)
    s_hConnectionPool = CreatePool(sizeof(TLS_CONNECTION), s_connectionMemory, sizeof s_connectionMemory);
  if (result == ERR_OK && (s_hContextPool == RTS_INVALID_HANDLE || s_hConnectionPool == RTS_INVALID_HANDLE))
    result = ERR_NO_MEMORY;
  return result;
}

RTS_RESULT OpenSSLInit3() {
  s_hTaskEnd = EventOpen(OPENSSL_EVT_TASK_END, OPENSSL_CMPID_TASK, nullptr);
  if (s_hTaskEnd != RTS_INVALID_HANDLE && s_hTaskEnd != nullptr)
    EventRegisterCallbackFunction(s_hTaskEnd, OnTaskEnd, 0);
  RTS_I32 useLargeBlocks = 0;
  SettgGetIntValue(OPENSSL_COMPONENT_NAME, OPENSSL_KEY_USE_LARGE_MEM_BLOCK_POOL, &useLargeBlocks, 0, 0);
  OpenSSLLargeBlocksEnable(useLargeBlocks != 0);
  return ERR_OK;
}

RTS_RESULT OpenSSLExit3() {
  if (s_hTaskEnd != RTS_INVALID_HANDLE && s_hTaskEnd != nullptr) {
    EventUnregisterCallbackFunction(s_hTaskEnd, OnTaskEnd);
    EventClose(s_hTaskEnd);
  }
  s_hTaskEnd = RTS_INVALID_HANDLE;
  ReleaseConnections();
  OpenSSLSetState(OPENSSL_STATE_SHUT_DOWN);
  return ERR_OK;
}

RTS_RESULT OpenSSLExit2() {
  ReleaseConnections();
  FreeContexts();
  DeletePool(s_hConnectionPool);
  DeletePool(s_hContextPool);
  OpenSSLFreeBioMethods();
  OpenSSLCryptoReleaseLibraryObjects();
  OPENSSL_thread_stop();
  FreeLibraryContext();
  OpenSSLLargeBlocksDelete();
  OpenSSLDeleteInstancePool();
  return ERR_OK;
}

RTS_UI32 CmpOpenSSLInitMemory() {
  if (CRYPTO_set_mem_functions(OpenSSL_wrapper_malloc, OpenSSL_wrapper_realloc, OpenSSL_wrapper_free) == 1) return 0;
  // The library takes them only before its first allocation: an earlier run
  // of this process may have installed them.
  CRYPTO_malloc_fn pfMalloc = nullptr;
  CRYPTO_realloc_fn pfRealloc = nullptr;
  CRYPTO_free_fn pfFree = nullptr;
  CRYPTO_get_mem_functions(&pfMalloc, &pfRealloc, &pfFree);
  if (pfMalloc == OpenSSL_wrapper_malloc && pfRealloc == OpenSSL_wrapper_realloc && pfFree == OpenSSL_wrapper_free)
    return 0;
  OpenSSLLog(LOG_ERROR, ERR_FAILED, "CmpOpenSSLInitMemory: Failed to init the memorysystem of OpenSSL");
  return 1;
}
