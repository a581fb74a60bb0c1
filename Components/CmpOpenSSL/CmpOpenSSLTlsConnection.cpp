// Buffer-driven TLS connections: the library's connection object on an
// "RtsByteString" I/O object over the caller's receive and send strings,
// the handshake, read, write and shutdown steps, and the mapping of every
// library outcome to a result. After every library call the library's
// error queue is emptied; none of its texts is logged (they may carry
// data of the peer).
#include <openssl/err.h>

#include "CMUtils.h"
#include "CmpMemPool.h"
#include "CmpOpenSSLInternal.h"

namespace {

#define TLS_KIND_SOCKET 1u
#define TLS_KIND_BUFFER 3u

#define TLS_STATE_NEW 0u
#define TLS_STATE_SERVER_HANDSHAKE 1u
#define TLS_STATE_CLIENT_HANDSHAKE 2u
#define TLS_STATE_ESTABLISHED 4u
#define TLS_STATE_SHUTTING_DOWN 8u
#define TLS_STATE_SHUT_DOWN 16u

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

void DrainErrors() {
  while (ERR_get_error() != 0) {
  }
}

// The result of a library call's return value.
RTS_RESULT MapOutcome(SSL* pSsl, int iReturn) {
  RTS_RESULT result = ERR_FAILED;
  switch (SSL_get_error(pSsl, iReturn)) {
    case SSL_ERROR_NONE:
      result = ERR_OK;
      break;
    case SSL_ERROR_SSL:
    case SSL_ERROR_WANT_X509_LOOKUP: {
      // A failure that is no failed verification stays a failure.
      const RTS_RESULT verified = OpenSSLMapVerifyError(static_cast<int>(SSL_get_verify_result(pSsl)));
      result = verified != ERR_OK ? verified : ERR_FAILED;
      break;
    }
    case SSL_ERROR_WANT_READ:
      result = ERR_TLS_WANT_READ;
      break;
    case SSL_ERROR_WANT_WRITE:
      result = ERR_TLS_WANT_WRITE;
      break;
    case SSL_ERROR_SYSCALL:
      result = ERR_TLS_TRANSPORT;
      break;
    case SSL_ERROR_ZERO_RETURN:
      result = ERR_TLS_CLOSED;
      break;
    case SSL_ERROR_WANT_CONNECT:
    case SSL_ERROR_WANT_ACCEPT:
      result = ERR_TLS_IN_PROGRESS;
      break;
    default:
      result = ERR_FAILED;
      break;
  }
  DrainErrors();
  return result;
}

// A connection of the pool for the operation's time: the state gate and
// the handle are checked, and the connection is marked as in use by the
// calling task; a second task that comes meanwhile is refused.
class ConnectionUse {
 public:
  ConnectionUse(RTS_HANDLE hConnection, const char* pszFunction) {
    if ((result_ = OpenSSLCheckState(OPENSSL_MASK_RUNNING, pszFunction)) != ERR_OK) return;
    result_ = ERR_PARAMETER;
    const RTS_HANDLE pool = OpenSSLConnectionPool();
    if (pool == RTS_INVALID_HANDLE || !IsHandle(hConnection) || MemPoolIsValidBlock(pool, hConnection) != ERR_OK)
      return;
    auto* connection = static_cast<TLS_CONNECTION*>(hConnection);
    const bool taken = __atomic_exchange_n(&connection->bInCall, 1u, __ATOMIC_ACQ_REL) == 0;
    MemPoolUnlock(pool);
    if (!taken) {
      OpenSSLLog(LOG_ERROR, ERR_FAILED, "%s: The TLS connection is used by another task at the same time.",
                 pszFunction);
      result_ = ERR_FAILED;
      return;
    }
    connection_ = connection;
    result_ = ERR_OK;
  }
  ~ConnectionUse() {
    if (connection_ != nullptr) __atomic_store_n(&connection_->bInCall, 0u, __ATOMIC_RELEASE);
  }
  ConnectionUse(const ConnectionUse&) = delete;
  ConnectionUse& operator=(const ConnectionUse&) = delete;

  RTS_RESULT result() const { return result_; }
  TLS_CONNECTION* operator->() const { return connection_; }
  TLS_CONNECTION* get() const { return connection_; }
  // The state of the I/O object of a buffer-driven connection, else null.
  OPENSSL_BYTESTRING_BIO* buffers() const {
    if (connection_ == nullptr || connection_->byKind != TLS_KIND_BUFFER) return nullptr;
    return OpenSSLBioByteStringState(reinterpret_cast<BIO*>(connection_->transport));
  }

 private:
  TLS_CONNECTION* connection_ = nullptr;
  RTS_RESULT result_ = ERR_FAILED;
};

// The library object of the context on the I/O object (used for both
// directions; freed with the library object): ERR_OK, ERR_NO_MEMORY.
RTS_RESULT CreateTlsConn(TLS_CONTEXT* pContext, BIO* pBio, TLS_CONNECTION* pTemplate) {
  SSL* ssl = SSL_new(pContext->pSslCtx);
  if (ssl == nullptr) {
    DrainErrors();
    return ERR_NO_MEMORY;
  }
  SSL_set_bio(ssl, pBio, pBio);
  pTemplate->pSsl = ssl;
  pTemplate->byState = TLS_STATE_NEW;
  pTemplate->byReserved1 = 0;
  pTemplate->byReserved2 = 0;
  return ERR_OK;
}

// Stores the template in a free entry of the pool, the context's usage
// count raised: the entry, or null when the pool is full (logged).
TLS_CONNECTION* StoreConnection(const TLS_CONNECTION& connection) {
  const RTS_HANDLE pool = OpenSSLConnectionPool();
  MemPoolScope lock(pool);
  RTS_RESULT result = ERR_OK;
  auto* entry = static_cast<TLS_CONNECTION*>(MemPoolGetBlock(pool, &result));
  if (entry == nullptr) {
    OpenSSLLog(LOG_ERROR, ERR_FAILED, "Maximum number of TLS connections reached.");
    return nullptr;
  }
  *entry = TLS_CONNECTION{};
  entry->byKind = connection.byKind;
  entry->byState = connection.byState;
  entry->pSsl = connection.pSsl;
  entry->pContext = connection.pContext;
  entry->transport = connection.transport;
  entry->ulRole = connection.ulRole;
  entry->pContext->ulUsageCount++;
  MemPoolAddUsedBlock(entry);
  return entry;
}

RTS_RESULT HandshakeStep(RTS_HANDLE hConnection, bool bServer, const char* pszFunction) {
  ConnectionUse use(hConnection, pszFunction);
  if (use.result() != ERR_OK) return use.result();
  SSL* ssl = use->pSsl;
  const RTS_RESULT result = MapOutcome(ssl, bServer ? SSL_accept(ssl) : SSL_connect(ssl));
  if (result == ERR_OK) use->byState = TLS_STATE_ESTABLISHED;
  else if (result == ERR_TLS_IN_PROGRESS || result == ERR_TLS_WANT_READ || result == ERR_TLS_WANT_WRITE)
    use->byState = bServer ? TLS_STATE_SERVER_HANDSHAKE : TLS_STATE_CLIENT_HANDSHAKE;
  return result;
}

}  // namespace

void OpenSSLTlsRelease(TLS_CONNECTION* pConnection) {
  {
    MemPoolScope lock(OpenSSLConnectionPool());
    MemPoolRemoveUsedBlock(pConnection);
    if (pConnection->pContext != nullptr && pConnection->pContext->ulUsageCount > 0)
      pConnection->pContext->ulUsageCount--;
  }
  SSL* ssl = pConnection->pSsl;
  pConnection->pSsl = nullptr;
  pConnection->pContext = nullptr;
  pConnection->transport = reinterpret_cast<RTS_UINTPTR>(RTS_INVALID_HANDLE);
  // Freeing the library object frees its I/O object too.
  SSL_free(ssl);
  DrainErrors();
  MemPoolPutBlock(pConnection);
}

extern "C" {

RTS_HANDLE TlsBufferOpen(RTS_HANDLE hContext, RtsByteString* pReceive, RtsByteString* pSend, RTS_RESULT* pResult) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "TlsBufferOpen") != ERR_OK)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  if (pReceive == nullptr || pSend == nullptr)
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  // The context stays while the connection is made: its pool's lock is
  // held, and TlsFreeContext takes it too.
  MemPoolScope connections(OpenSSLConnectionPool());
  TLS_CONTEXT* context = OpenSSLContextOf(hContext);
  if (context == nullptr) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  MemPoolUnlock(OpenSSLContextPool());
  BIO* bio = OpenSSLBioNewByteString(pReceive, pSend, 1);
  if (bio == nullptr) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  TLS_CONNECTION connection{};
  const RTS_RESULT created = CreateTlsConn(context, bio, &connection);
  if (created != ERR_OK) {
    BIO_free(bio);
    return CMUtlAnswer<RTS_HANDLE>(pResult, created, RTS_INVALID_HANDLE);
  }
  connection.byKind = TLS_KIND_BUFFER;
  connection.pContext = context;
  connection.transport = reinterpret_cast<RTS_UINTPTR>(bio);
  TLS_CONNECTION* entry = StoreConnection(connection);
  if (entry == nullptr) {
    SSL_free(connection.pSsl);
    DrainErrors();
    return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_FAILED, RTS_INVALID_HANDLE);
  }
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, entry);
}

RTS_RESULT TlsBufferDataReveived(RTS_HANDLE hConnection) {
  ConnectionUse use(hConnection, "TlsBufferDataReveived");
  if (use.result() != ERR_OK) return use.result();
  OPENSSL_BYTESTRING_BIO* buffers = use.buffers();
  if (buffers == nullptr) return ERR_INVALID_HANDLE;
  buffers->pReadCursor = buffers->pReceive != nullptr ? buffers->pReceive->pByData : nullptr;
  return ERR_OK;
}

RTS_RESULT TlsBufferDataSent(RTS_HANDLE hConnection) {
  ConnectionUse use(hConnection, "TlsBufferDataSent");
  if (use.result() != ERR_OK) return use.result();
  OPENSSL_BYTESTRING_BIO* buffers = use.buffers();
  if (buffers == nullptr) return ERR_INVALID_HANDLE;
  if (buffers->pSend != nullptr) {
    buffers->pWriteCursor = buffers->pSend->pByData;
    buffers->pSend->ulLength = 0;
  }
  buffers->bDataToSend = 0;
  buffers->ulWrittenBlocks = 0;
  return ERR_OK;
}

RTS_UI32 TlsBufferDataToSendAvailable(RTS_HANDLE hConnection) {
  ConnectionUse use(hConnection, "TlsBufferDataToSendAvailable");
  OPENSSL_BYTESTRING_BIO* buffers = use.result() == ERR_OK ? use.buffers() : nullptr;
  return buffers != nullptr && buffers->bDataToSend ? 1u : 0u;
}

RTS_UI32 TlsBufferNumOfWrittenBlocks(RTS_HANDLE hConnection) {
  ConnectionUse use(hConnection, "TlsBufferNumOfWrittenBlocks");
  OPENSSL_BYTESTRING_BIO* buffers = use.result() == ERR_OK ? use.buffers() : nullptr;
  return buffers != nullptr ? buffers->ulWrittenBlocks : 0u;
}

RTS_RESULT TlsAccept(RTS_HANDLE hConnection) { return HandshakeStep(hConnection, true, "TlsAccept"); }

RTS_RESULT TlsConnect(RTS_HANDLE hConnection) { return HandshakeStep(hConnection, false, "TlsConnect"); }

RTS_I32 TlsRead(RTS_HANDLE hConnection, void* pBuffer, RTS_I32 iSize, RTS_RESULT* pResult) {
  ConnectionUse use(hConnection, "TlsRead");
  if (use.result() != ERR_OK) return CMUtlAnswer<RTS_I32>(pResult, use.result(), 0);
  if (pBuffer == nullptr || iSize < 1) return CMUtlAnswer<RTS_I32>(pResult, ERR_PARAMETER, 0);
  const int read = SSL_read(use->pSsl, pBuffer, iSize);
  const RTS_RESULT result = MapOutcome(use->pSsl, read);
  return CMUtlAnswer<RTS_I32>(pResult, result, result == ERR_OK ? read : 0);
}

RTS_I32 TlsWrite(RTS_HANDLE hConnection, const void* pData, RTS_I32 iSize, RTS_RESULT* pResult) {
  ConnectionUse use(hConnection, "TlsWrite");
  if (use.result() != ERR_OK) return CMUtlAnswer<RTS_I32>(pResult, use.result(), 0);
  if (pData == nullptr || iSize < 1) return CMUtlAnswer<RTS_I32>(pResult, ERR_PARAMETER, 0);
  const int written = SSL_write(use->pSsl, pData, iSize);
  const RTS_RESULT result = MapOutcome(use->pSsl, written);
  return CMUtlAnswer<RTS_I32>(pResult, result, result == ERR_OK ? written : 0);
}

RTS_RESULT TlsShutdown(RTS_HANDLE hConnection) {
  ConnectionUse use(hConnection, "TlsShutdown");
  if (use.result() != ERR_OK) return use.result();
  const int done = SSL_shutdown(use->pSsl);
  // 0: the close notify went out, the peer's has not come yet.
  RTS_RESULT result = done == 0 ? ERR_TLS_IN_PROGRESS : MapOutcome(use->pSsl, done);
  DrainErrors();
  if (result == ERR_TLS_TRANSPORT) result = ERR_TLS_IN_PROGRESS;
  use->byState = result == ERR_OK ? TLS_STATE_SHUT_DOWN : TLS_STATE_SHUTTING_DOWN;
  return result;
}

RTS_RESULT TlsCloseConnection(RTS_HANDLE hConnection) {
  if (OpenSSLCheckState(OPENSSL_MASK_RUNNING, "TlsCloseConnection") != ERR_OK) return ERR_FAILED;
  const RTS_HANDLE pool = OpenSSLConnectionPool();
  if (pool == RTS_INVALID_HANDLE || !IsHandle(hConnection) || MemPoolIsValidBlock(pool, hConnection) != ERR_OK)
    return ERR_PARAMETER;
  auto* connection = static_cast<TLS_CONNECTION*>(hConnection);
  const bool taken = __atomic_exchange_n(&connection->bInCall, 1u, __ATOMIC_ACQ_REL) == 0;
  MemPoolUnlock(pool);
  if (!taken) {
    OpenSSLLog(LOG_ERROR, ERR_FAILED,
               "TlsCloseConnection: The TLS connection is used by another task at the same time.");
    return ERR_FAILED;
  }
  OpenSSLTlsRelease(connection);
  return ERR_OK;
}

}  // extern "C"
