// The secure channel's TLS road: the sessions of the secure channels (one
// buffer-driven TLS server connection and two plaintext blocks each), the
// exchange of a secure request and its reply, and the certificate and TLS
// context of the use case for online communication, kept up to date in the
// communication cycle. Nothing of a session's plaintext or keys is logged.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "CmpSecureChannel.h"
#include "CmpSecureChannelInternal.h"
#include "CmpSecurityManager.h"
#include "CmpSettings.h"
#include "SysSem.h"
#include "SysTarget.h"
#include "SysTimeRtc.h"

namespace {

// The TLS records of a channel's capacity fit behind the header when the
// plaintext leaves this much room (a record's overhead, up to
// SECCHAN_TLS_RECORD_PLAINTEXT per record).
#define SECCHAN_PLAINTEXT_RESERVE 368u
#define SECCHAN_TLS_RECORD_SIZE 16384u
// Leaves 344 bytes of each full record for its overhead (16384 - 16040). The reserve of 368 is the
// same 344 plus the 24-byte header.
#define SECCHAN_TLS_RECORD_PLAINTEXT 16040u
#define SECCHAN_THUMBPRINT_MAX 64u
#define SECCHAN_NAME_MAX 128

// Lives from the first secure request of a channel until the channel closes or the component goes
// down. It owns its connection and the two plaintext blocks; the request and reply pointers are
// borrowed from the channel.
struct SECURE_CHANNEL_SESSION {
  RTS_UI32 ulChannelId;
  RTS_UI32 ulCapacity;
  RTS_UI8* pbyRequest;
  RTS_UI32 ulRequestSize;
  // Taken at set-up and not renewed by later requests: the session relies on the channel keeping
  // the same reply buffer.
  RTS_UI8* pbyReply;
  RTS_UI32 ulReplySize;
  RtsByteString send;     // over pbyReply + the header
  RtsByteString receive;  // over the request behind the header
  RTS_UI32 ulPlaintextCapacity;
  RTS_UI8* pbyPlainReply;
  RTS_UI8* pbyPlainRequest;
  // Plaintext bytes now in pbyPlainRequest. Reset for each new request, but kept across a retry,
  // which offers the same bytes again.
  RTS_UI32 ulPlainRead;
  RTS_HANDLE hConnection;
  // Never cleared during a session's life, so later requests go straight to reading.
  RTS_UI32 bHandshakeDone;
  // The dispatcher handed the request back (ERR_RETRY): its plaintext is
  // offered again on the retry, the ciphertext not fed a second time.
  RTS_UI32 bRetryPending;
};

RTS_HANDLE s_hSessionPool = RTS_INVALID_HANDLE;
RTS_HANDLE s_hPlaintextPool = RTS_INVALID_HANDLE;
// The channel server's buffer size, which bounds the plaintext capacity a session may have; 0
// means that there is no plaintext pool.
RTS_UI32 s_ulPlaintextBlockSize = 0;

// Set by event callbacks and requests, consumed by the communication cycle, so certificate work
// stays out of the request path.
std::atomic<bool> s_updatePending{false};
// Keeps a second certificate generation from being started while one is running.
std::atomic<bool> s_creatingSelfSigned{false};
// A secure request found no context: a self-signed certificate is made only
// once one is asked for, so a device that is never reached encrypted
// generates no key.
std::atomic<bool> s_selfSignedWanted{false};
// Works together with s_setups: a set-up raises the count and then reads the marker, the
// maintenance sets the marker and then reads the count. As each writes before it reads, at least
// one notices the other, and no set-up uses a context that is being freed.
std::atomic<bool> s_replacing{false};  // the context-replacement marker
std::atomic<int> s_setups{0};
// A replacement found by the maintenance waits here until no set-up is in
// progress: a new certificate, or the context to be closed.
bool s_replaceWithNew = false;
// At most one of the two flags is set; both false means that nothing is waiting.
bool s_replaceClose = false;
// Limits the missing-certificate message to one until a registered certificate has been found.
bool s_reportedNoCertificate = false;

// The context and the current certificate; s_hCertLock keeps the handle
// stable while a set-up compares it.
RTS_HANDLE s_hContext = RTS_INVALID_HANDLE;
// Owned here: SetCurrent closes the old handle when it stores another.
RTS_HANDLE s_hCurrentCert = RTS_INVALID_HANDLE;
RTS_HANDLE s_hCertLock = RTS_INVALID_HANDLE;
// Contexts replaced while sessions still used them: freed once their last
// session has ended.
#define SECCHAN_RETIRED_CONTEXTS 8
// A slot is free when its handle is null or invalid.
RTS_HANDLE s_ahRetired[SECCHAN_RETIRED_CONTEXTS] = {};
RTS_HANDLE s_hStore = RTS_INVALID_HANDLE;
RTS_HANDLE s_hUseCase = RTS_INVALID_HANDLE;

// The use case's description and what it points at.
struct UseCase {
  // Once built, info points at names and eku of this same object, and the names point at its text
  // arrays, so a built UseCase must not be copied elsewhere.
  X509_CERT_INFO info{};
  X509_CERT_NAME_ENTRY names[4]{};
  RtsOID eku[1]{};
  // Room for three UTF-8 bytes per wide character. The 8 more in the next two arrays hold the
  // prefixes "Vendor: " and "Device: ".
  char node[SECCHAN_NAME_MAX * 3]{};
  char vendor[SECCHAN_NAME_MAX * 3 + 8]{};
  char device[SECCHAN_NAME_MAX * 3 + 8]{};
  char serial[SECCHAN_NAME_MAX]{};
  // Tells ClearUseCase whether there are object identifiers to release.
  bool built = false;
};
UseCase s_useCase;

struct EventRegistration {
  RTS_HANDLE hEvent = RTS_INVALID_HANDLE;
  PF_EVENT_CALLBACK_FUNCTION pfCallback = nullptr;
};
EventRegistration s_events[3];

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

void Log(RTS_UI32 ulClass, RTS_RESULT errorId, const char* pszText) {
  LogAdd(STD_LOGGER, CMPID_CmpSecureChannel, ulClass, errorId, 0, "%s", pszText);
}

// The session of a channel, or null. Sessions are used by one task at a
// time (one exchange per channel); the pool's lock guards the list.
SECURE_CHANNEL_SESSION* FindSession(RTS_UI32 ulChannelId) {
  if (s_hSessionPool == RTS_INVALID_HANDLE) return nullptr;
  MemPoolScope lock(s_hSessionPool);
  RTS_RESULT result = ERR_OK;
  for (void* block = MemPoolGetFirstUsedBlock(s_hSessionPool, &result); block != nullptr;
       block = MemPoolGetNextUsedBlock(s_hSessionPool, block, &result)) {
    auto* session = static_cast<SECURE_CHANNEL_SESSION*>(block);
    if (session->ulChannelId == ulChannelId) return session;
  }
  return nullptr;
}

// Takes a session apart. The connection goes first because it still works on the send and receive
// strings; the session block goes last because it holds the pointers to everything else. The
// caller must not use the session afterwards.
void ReleaseSession(SECURE_CHANNEL_SESSION* session) {
  if (IsHandle(session->hConnection)) TlsCloseConnection(session->hConnection);
  if (session->pbyPlainRequest != nullptr) {
    MemPoolRemoveUsedBlock(session->pbyPlainRequest);
    MemPoolPutBlock(session->pbyPlainRequest);
  }
  if (session->pbyPlainReply != nullptr) {
    MemPoolRemoveUsedBlock(session->pbyPlainReply);
    MemPoolPutBlock(session->pbyPlainReply);
  }
  CryptoRtsByteStringExit(&session->send);
  CryptoRtsByteStringExit(&session->receive);
  MemPoolRemoveUsedBlock(session);
  MemPoolPutBlock(session);
}

// A set-up taking part in the count while it looks at the context.
class SetupCount {
 public:
  // Counting in the constructor and destructor lowers the count again on every return path of
  // SetUpSession; a count left raised would block context replacement for good.
  SetupCount() { s_setups.fetch_add(1); }
  ~SetupCount() { s_setups.fetch_sub(1); }
  SetupCount(const SetupCount&) = delete;
  SetupCount& operator=(const SetupCount&) = delete;
};

// The block is not yet on the pool's used list, so FindSession cannot see it until
// MemPoolAddUsedBlock is called.
void* TakeBlock(RTS_HANDLE hPool) {
  RTS_RESULT result = ERR_OK;
  return MemPoolGetBlock2(hPool, 1, SECCHAN_COMPONENT_NAME, &result);
}

// Builds a session in three steps: check that the context is current, collect the blocks and the
// connection, then publish the session. ERR_SECCHAN_NO_SESSION means no usable context at the
// moment, ERR_FAILED a lack of room or resources.
RTS_RESULT SetUpSession(RTS_UI32 ulChannelId, RTS_UI8* pbyReply, RTS_UI32 ulReplySize,
                        SECURE_CHANNEL_SESSION** ppSession) {
  // Leaves before counting, so requests arriving during a replacement do not raise the count
  // needlessly.
  if (s_replacing.load()) return ERR_SECCHAN_NO_SESSION;
  SetupCount counted;
  // The deciding test: only after the count is raised does a clear marker mean that the
  // maintenance will leave the context alone.
  if (s_replacing.load()) return ERR_SECCHAN_NO_SESSION;
  if (IsHandle(s_hStore) && IsHandle(s_hUseCase)) {
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE registered = X509CertStoreGetRegisteredCert(s_hStore, s_hUseCase, &result);
    if (IsHandle(registered)) {
      bool differs;
      {
        SysSemScope guard(s_hCertLock);
        // A registered certificate other than the current one means that the context is out of
        // date. The session is refused and the maintenance asked for, rather than started with the
        // old certificate.
        differs = X509CertCompare(registered, s_hCurrentCert) == 0;
      }
      X509CertClose(registered);
      if (differs) {
        s_updatePending.store(true);
        return ERR_SECCHAN_NO_SESSION;
      }
    }
  }
  // The exchange lets only the first request without a context ask for the self-signed
  // certificate; repeated attempts do not queue the search again.
  if (!IsHandle(s_hContext) && !s_replacing.load() && !s_selfSignedWanted.exchange(true)) s_updatePending.store(true);
  if (!IsHandle(s_hContext) || s_replacing.load()) return ERR_SECCHAN_NO_SESSION;
  const RTS_UI32 plaintext = SecChanPlaintextCapacity(ulReplySize);
  // The capacity is 0 for a reply buffer of 368 bytes or less, and one larger than a pool block
  // would overrun it.
  if (plaintext == 0 || plaintext > s_ulPlaintextBlockSize || s_hSessionPool == RTS_INVALID_HANDLE) return ERR_FAILED;

  auto* session = static_cast<SECURE_CHANNEL_SESSION*>(TakeBlock(s_hSessionPool));
  if (session == nullptr) return ERR_FAILED;
  *session = SECURE_CHANNEL_SESSION{};
  session->ulChannelId = ulChannelId;
  session->ulCapacity = ulReplySize;
  session->pbyReply = pbyReply;
  session->ulPlaintextCapacity = plaintext;
  // TLS writes its records straight into the channel's reply buffer, behind the space of the
  // header. With a reply buffer of 1000 bytes that leaves 976 for ciphertext and a plaintext
  // capacity of 632.
  CryptoRtsByteStringInitBuffer(&session->send, ulReplySize - sizeof(SECURE_L7_HEADER),
                                pbyReply + sizeof(SECURE_L7_HEADER));
  // Empty for now: SecChanHandleSecure points it at the arrived ciphertext before each exchange.
  CryptoRtsByteStringInit(&session->receive);
  session->pbyPlainRequest = static_cast<RTS_UI8*>(TakeBlock(s_hPlaintextPool));
  session->pbyPlainReply = static_cast<RTS_UI8*>(TakeBlock(s_hPlaintextPool));
  // Starts as a failure, so that a missing plaintext block takes the same clean-up road as a
  // connection that did not open.
  RTS_RESULT opened = ERR_FAILED;
  if (session->pbyPlainRequest != nullptr && session->pbyPlainReply != nullptr)
    session->hConnection = TlsBufferOpen(s_hContext, &session->receive, &session->send, &opened);
  // Nothing is on a used list yet, so the blocks are only put back. ReleaseSession would also try
  // to remove them from the lists.
  if (opened != ERR_OK || !IsHandle(session->hConnection)) {
    if (session->pbyPlainRequest != nullptr) MemPoolPutBlock(session->pbyPlainRequest);
    if (session->pbyPlainReply != nullptr) MemPoolPutBlock(session->pbyPlainReply);
    MemPoolPutBlock(session);
    return ERR_FAILED;
  }
  MemPoolAddUsedBlock(session->pbyPlainRequest);
  MemPoolAddUsedBlock(session->pbyPlainReply);
  // Added last: once FindSession can return the session, all its parts are in place.
  MemPoolAddUsedBlock(session);
  *ppSession = session;
  return ERR_OK;
}

// Steps the handshake, then reads plaintext until the buffer is full or
// the connection has no more: ERR_OK (more data needed counts as done), or
// the failing step's result.
RTS_RESULT Pump(SECURE_CHANNEL_SESSION* session) {
  RTS_RESULT result = ERR_OK;
  // Ends on a failing step, on a connection that wants more input, or on a full buffer.
  while (result == ERR_OK && session->ulPlainRead < session->ulPlaintextCapacity) {
    if (!session->bHandshakeDone) {
      result = TlsAccept(session->hConnection);
      if (result == ERR_OK) session->bHandshakeDone = 1;
      // Goes on to read at once, as application data can follow the last handshake message in the
      // same request.
      continue;
    }
    // Appends behind what is already there, so a request spread over several TLS records is joined
    // into one piece.
    const RTS_I32 read = TlsRead(session->hConnection, session->pbyPlainRequest + session->ulPlainRead,
                                 static_cast<RTS_I32>(session->ulPlaintextCapacity - session->ulPlainRead), &result);
    if (result == ERR_OK) session->ulPlainRead += static_cast<RTS_UI32>(read);
  }
  return result == ERR_TLS_WANT_READ ? ERR_OK : result;
}

// True when the connection holds plaintext beyond a full buffer: a request
// larger than the plaintext capacity, which is never handed on cut.
bool HasMorePlaintext(SECURE_CHANNEL_SESSION* session) {
  // With a capacity of 632, a request of 632 bytes is accepted and one of 633 is not. The probe
  // takes a byte out of the connection, which does no harm because the caller gives up such a
  // request.
  if (!session->bHandshakeDone || session->ulPlainRead < session->ulPlaintextCapacity) return false;
  RTS_UI8 probe = 0;
  RTS_RESULT result = ERR_OK;
  const RTS_I32 read = TlsRead(session->hConnection, &probe, 1, &result);
  return result == ERR_OK && read > 0;
}

// Writes the whole reply into the connection: ERR_OK, or ERR_FAILED when a
// write stops part-way (a cut reply is never sent).
RTS_RESULT WriteAll(SECURE_CHANNEL_SESSION* session, const RTS_UI8* pbyData, RTS_UI32 ulSize) {
  RTS_UI32 written = 0;
  while (written < ulSize) {
    RTS_RESULT result = ERR_OK;
    const RTS_I32 n =
        TlsWrite(session->hConnection, pbyData + written, static_cast<RTS_I32>(ulSize - written), &result);
    // A write that makes no progress also counts as failed; otherwise the loop would never end.
    if (result != ERR_OK || n <= 0) return ERR_FAILED;
    written += static_cast<RTS_UI32>(n);
  }
  return ERR_OK;
}

// Completes the header in front of the waiting ciphertext and hands both to the channel server.
// The header bytes were copied from the request by SecChanHandleSecure, so only size and record
// count are replaced.
RTS_RESULT SendTlsData(SECURE_CHANNEL_SESSION* session, RTS_UI32 bClose, RTS_UI32 ulCloseReason) {
  SECURE_L7_HEADER header;
  memcpy(&header, session->pbyReply, sizeof(header));
  header.ulDataSize = session->send.ulLength;
  header.ulRecordCount = TlsBufferNumOfWrittenBlocks(session->hConnection);
  memcpy(session->pbyReply, &header, sizeof(header));
  // Taken before the connection is told that its data are gone, since the length belongs to its
  // send string. For 100 bytes of ciphertext the packet has 124.
  const RTS_UI32 size = static_cast<RTS_UI32>(sizeof(header)) + session->send.ulLength;
  TlsBufferDataSent(session->hConnection);
  return SecChanNetFinishRequest(session->ulChannelId, session->pbyReply, size, bClose, ulCloseReason);
}

// --- The use case and the maintenance

void NameText(RTS_RESULT (*pfGet)(RTS_WCHAR*, RTS_I32*), char* pszOut, size_t nSize) {
  // The text is collected as wide characters and converted; any failure leaves an empty string, so
  // callers need no check.
  RTS_WCHAR name[SECCHAN_NAME_MAX] = {};
  RTS_I32 length = SECCHAN_NAME_MAX;
  pszOut[0] = 0;
  if (pfGet(name, &length) != ERR_OK) return;
  // Guarantees an end for the length count below, even if the getter filled the whole array.
  name[SECCHAN_NAME_MAX - 1] = 0;
  if (CMUtlWToUtf8(name, CMUtlWStrLen(name), pszOut, nSize) != ERR_OK) pszOut[0] = 0;
}

void ClearUseCase() {
  // Before the first build there is nothing to release.
  if (!s_useCase.built) return;
  for (X509_CERT_NAME_ENTRY& entry : s_useCase.names) RtsOIDClear(&entry.type);
  RtsOIDClear(&s_useCase.eku[0]);
  s_useCase = UseCase{};
}

// Describes the wanted certificate from the device's own names. The result lives in s_useCase,
// which serves both the registration in the store and the self-signed certificate.
void BuildUseCase() {
  ClearUseCase();
  UseCase& u = s_useCase;
  X509CertInfoInit(&u.info, sizeof(u.info));
  NameText(SysTargetGetNodeName, u.node, sizeof(u.node));
  char text[SECCHAN_NAME_MAX * 3] = {};
  NameText(SysTargetGetVendorName, text, sizeof(text));
  snprintf(u.vendor, sizeof(u.vendor), "Vendor: %s", text);
  NameText(SysTargetGetDeviceName, text, sizeof(text));
  snprintf(u.device, sizeof(u.device), "Device: %s", text);
  RTS_UI32 count = 0;
  // The common name carries the node name, which is why a changed node name needs a new
  // registration.
  RtsOIDCreate("2.5.4.3", &u.names[count].type);
  u.names[count++].pszValue = u.node;
  // Vendor and device share this attribute type (unstructured name), so their text prefixes tell
  // them apart.
  RtsOIDCreate("1.2.840.113549.1.9.2", &u.names[count].type);
  u.names[count++].pszValue = u.vendor;
  RtsOIDCreate("1.2.840.113549.1.9.2", &u.names[count].type);
  u.names[count++].pszValue = u.device;
  char* serial = u.serial;
  RTS_I32 serialLength = static_cast<RTS_I32>(sizeof(u.serial));
  // The serial number is optional: the subject has four entries with it and three without.
  if (SysTargetGetSerialNumber(&serial, &serialLength) == ERR_OK && u.serial[0] != 0) {
    RtsOIDCreate("2.5.4.5", &u.names[count].type);
    u.names[count++].pszValue = u.serial;
  }
  u.info.subject = {count, u.names};
  // The extended key usage for TLS server authentication.
  RtsOIDCreate("1.3.6.1.5.5.7.3.1", &u.eku[0]);
  u.info.extendedKeyUsage = {1, u.eku};
  u.built = true;
}

void RegisterUseCase() {
  if (!IsHandle(s_hStore)) return;
  // Must precede BuildUseCase, which clears the description the old registration was made from.
  if (IsHandle(s_hUseCase)) X509CertStoreUnregister(s_hStore, s_hUseCase);
  BuildUseCase();
  RTS_RESULT result = ERR_OK;
  s_hUseCase = X509CertStoreRegister(s_hStore, CMPID_CmpSecureChannel, &s_useCase.info, &result);
}

// Remembers the certificate as hex text, so that CertificateOfStoredHash can find it again when
// none is registered. When the thumbprint cannot be read, the old entry stays.
void StoreThumbprint(RTS_HANDLE hCert) {
  RTS_UI8 digest[SECCHAN_THUMBPRINT_MAX] = {};
  RtsByteString out;
  CryptoRtsByteStringInitBuffer(&out, sizeof(digest), digest);
  RTS_UI32 algorithm = 0;
  if (X509CertGetThumbprint(hCert, &algorithm, &out) != ERR_OK) return;
  char hex[SECCHAN_THUMBPRINT_MAX * 2 + 1] = {};
  // Each byte becomes two digits, 0x0a for example "0a". The size of 3 includes the terminator,
  // which the next byte overwrites, so a 20-byte digest ends as 40 digits.
  for (RTS_UI32 i = 0; i < out.ulLength && i < SECCHAN_THUMBPRINT_MAX; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  SettgSetStringValue(SECCHAN_COMPONENT_NAME, SECCHAN_KEY_CERTIFICATE_HASH, hex, static_cast<RTS_I32>(strlen(hex)));
}

// The own certificate whose thumbprint "CertificateHash" holds, or
// RTS_INVALID_HANDLE.
RTS_HANDLE CertificateOfStoredHash() {
  char hex[SECCHAN_THUMBPRINT_MAX * 2 + 2] = {};
  RTS_I32 size = static_cast<RTS_I32>(sizeof(hex));
  if (SettgGetStringValue(SECCHAN_COMPONENT_NAME, SECCHAN_KEY_CERTIFICATE_HASH, hex, &size, "", 0) != ERR_OK)
    return RTS_INVALID_HANDLE;
  // Refuses an empty, cut or overlong entry, so the loop below finds exactly two characters for
  // each byte.
  if (strlen(hex) != X509_THUMBPRINT_SIZE * 2) return RTS_INVALID_HANDLE;
  RTS_UI8 digest[X509_THUMBPRINT_SIZE];
  for (RTS_UI32 i = 0; i < X509_THUMBPRINT_SIZE; i++) {
    unsigned int byte = 0;
    // At most two digits are taken per step: "0a1f" gives 0x0a and then 0x1f. A pair that does not
    // start with a hex digit rejects the whole entry.
    if (sscanf(hex + 2 * i, "%2x", &byte) != 1) return RTS_INVALID_HANDLE;
    digest[i] = static_cast<RTS_UI8>(byte);
  }
  RtsByteString thumbprint;
  CryptoRtsByteStringInit2(&thumbprint, sizeof(digest), digest, 0);
  X509_CERT_FILTER filters[2] = {};
  // Both filters are set, so a certificate from another trust level is not asked for even if its
  // thumbprint matches.
  filters[0].ulKind = X509_FILTER_TRUST_LEVEL;
  filters[0].value.iTrustLevel = X509_TRUST_LEVEL_OWN;
  filters[1].ulKind = X509_FILTER_THUMBPRINT;
  filters[1].value.pThumbprint = &thumbprint;
  RTS_RESULT result = ERR_OK;
  return X509CertStoreSearchGetFirst(s_hStore, filters, 2, &result);
}

void OnSelfSignedCreated(X509_GENERATION_RESULT* pResult) {
  // Cleared before the result is looked at, so that a failed creation does not block a later
  // attempt.
  s_creatingSelfSigned.store(false);
  if (pResult == nullptr) return;
  LogAdd(STD_LOGGER, CMPID_CmpSecureChannel, LOG_DEBUG, pResult->result, 0, "Self signed certificate created!");
  // The handle is not kept. The new certificate comes into use through the store: OnStoreChanged
  // requests an update for own certificates, and FindCertificate then fetches it.
  if (pResult->result == ERR_OK && IsHandle(static_cast<RTS_HANDLE>(pResult->pOutput)))
    X509CertClose(static_cast<RTS_HANDLE>(pResult->pOutput));
}

void StartSelfSigned() {
  if (!SecChanCreatesSelfSigned()) {
    // No self-signed certificate is made: secure requests are answered
    // ERR_SECCHAN_NO_SESSION until a certificate is registered.
    if (!s_reportedNoCertificate) Log(LOG_INFO, ERR_NO_OBJECT, "No certificate for encrypted communication available.");
    s_reportedNoCertificate = true;
    return;
  }
  // Does nothing while a creation is still running; OnSelfSignedCreated clears the flag.
  if (s_creatingSelfSigned.exchange(true)) return;
  RTS_UI64 now = 0;
  SysTimeRtcHighResGet(&now);
  s_useCase.info.ullNotBefore = now;
  // 2592000000 ms are 30 days.
  s_useCase.info.ullNotAfter = now + SECCHAN_SELF_SIGNED_VALIDITY_MS;
  const RTS_RESULT queued =
      X509CertCreateSelfSignedAsync(s_hStore, s_hUseCase, &s_useCase.info, 0, nullptr, OnSelfSignedCreated);
  // The dates are meant for this creation only; the shared description carries none afterwards.
  s_useCase.info.ullNotBefore = s_useCase.info.ullNotAfter = 0;
  // ERR_CALL_AGAIN is the good case: the work is queued and the callback will report. Any other
  // result clears the flag here, so that a later update can try again.
  if (queued == ERR_CALL_AGAIN) {
    Log(LOG_DEBUG, ERR_OK,
        "No certificate for encrypted communication available. Started creating a self signed certificate.");
  } else {
    s_creatingSelfSigned.store(false);
    Log(LOG_ERROR, queued, "Failed to create a self signed certificate for encrypted communication.");
  }
}

// Takes over ownership of the handle and closes the previous one; RTS_INVALID_HANDLE just drops
// the current certificate. The lock keeps SetUpSession from comparing a handle that is being
// closed.
void SetCurrent(RTS_HANDLE hCert) {
  SysSemScope guard(s_hCertLock);
  if (IsHandle(s_hCurrentCert)) X509CertClose(s_hCurrentCert);
  s_hCurrentCert = hCert;
}

// Looks for a certificate in a fixed order: the one registered for the use case, the one of the
// stored thumbprint, and last a new self-signed one if a client has asked. It only notes what is
// to be done; ReplaceContext changes the context.
void FindCertificate() {
  if (!IsHandle(s_hStore) || !IsHandle(s_hUseCase)) return;
  RTS_RESULT result = ERR_OK;
  const RTS_HANDLE registered = X509CertStoreGetRegisteredCert(s_hStore, s_hUseCase, &result);
  if (IsHandle(registered)) {
    s_reportedNoCertificate = false;
    bool same;
    {
      SysSemScope guard(s_hCertLock);
      same = X509CertCompare(registered, s_hCurrentCert) == 1;
    }
    // The context already uses this certificate, so it stays and only the extra handle is closed.
    if (same) {
      X509CertClose(registered);
      return;
    }
    // Ownership passes to s_hCurrentCert, so the handle is not closed here.
    SetCurrent(registered);
    StoreThumbprint(registered);
    s_replaceWithNew = true;
    s_replaceClose = false;
    return;
  }
  SetCurrent(RTS_INVALID_HANDLE);
  if (IsHandle(s_hContext)) {
    Log(LOG_DEBUG, ERR_OK, "No certificate for encrypted communication available. Closing the existing context.");
    // Only provisional: a certificate found by its stored hash below turns the closing into a
    // replacement.
    s_replaceClose = true;
    s_replaceWithNew = false;
  }
  const RTS_HANDLE stored = CertificateOfStoredHash();
  if (IsHandle(stored)) {
    SetCurrent(stored);
    s_replaceWithNew = true;
    s_replaceClose = false;
    return;
  }
  // Without a client's request for encryption the search ends here with no certificate.
  if (s_selfSignedWanted.load()) StartSelfSigned();
}

// Replaces the context while no set-up is in progress; otherwise the
// replacement stays waiting for the next cycle. The marker is always
// cleared again, so that new sessions are never refused for good.
void FreeRetired() {
  // Freeing fails while sessions still use a context; it then keeps its slot and is tried again in
  // the next cycle.
  for (RTS_HANDLE& retired : s_ahRetired)
    if (IsHandle(retired) && TlsFreeContext(retired) == ERR_OK) retired = RTS_INVALID_HANDLE;
}

// Runs in each communication cycle and applies what FindCertificate noted. Running sessions keep
// their old context; only new ones see the change.
void ReplaceContext() {
  FreeRetired();
  if (!s_replaceWithNew && !s_replaceClose) return;
  s_replacing.store(true);
  // With a set-up in progress the flags stay set and the next cycle tries again.
  if (s_setups.load() == 0) {
    if (IsHandle(s_hContext) && TlsFreeContext(s_hContext) != ERR_OK) {
      // Still used by sessions: they keep it, the next sessions get the
      // new one.
      for (RTS_HANDLE& retired : s_ahRetired)
        if (!IsHandle(retired)) {
          retired = s_hContext;
          break;
        }
    }
    // Dropped before the new one is created, so after a failed creation there is no context and
    // set-ups answer ERR_SECCHAN_NO_SESSION.
    s_hContext = RTS_INVALID_HANDLE;
    if (s_replaceWithNew) {
      SysSemScope guard(s_hCertLock);
      RTS_RESULT result = ERR_OK;
      // A writable copy, because the cipher list is passed as a non-const string.
      char ciphers[] = SECCHAN_TLS_CIPHERS;
      const RTS_HANDLE context =
          TlsCreateContext2(s_hCurrentCert, SECCHAN_TLS_METHOD, ciphers, SECCHAN_TLS_VERIFY_MODE, &result);
      if (IsHandle(context)) s_hContext = context;
      else LogAdd(STD_LOGGER, CMPID_CmpSecureChannel, LOG_ERROR, result, 0, "Creation of TLS context failed.");
    }
    // Cleared even if the creation failed: it is not repeated every cycle but waits for the next
    // update that finds a change.
    s_replaceWithNew = s_replaceClose = false;
  }
  s_replacing.store(false);
}

// --- Events

void OnCloseChannel(EVENT_POST_PARAM* pParam) {
  if (pParam == nullptr || pParam->usParamId != EVTPARAMID_CloseChannel || pParam->pParameter == nullptr) return;
  const auto* close = static_cast<const EVTPARAM_CloseChannel*>(pParam->pParameter);
  if (close->usReserved != 0xFFFFu) return;
  SECURE_CHANNEL_SESSION* session = FindSession(close->usChannelId);
  // The TLS state ends with its channel: a later secure request under the same id starts with a
  // new handshake.
  if (session != nullptr) ReleaseSession(session);
}

void OnStoreChanged(EVENT_POST_PARAM* pParam) {
  if (pParam == nullptr || pParam->usParamId != EVTPARAMID_X509CertStoreChanged ||
      pParam->usVersion != EVTVERSION_X509CertStoreChanged || pParam->pParameter == nullptr)
    return;
  // Only the device's own certificates can serve the context, so changes at other trust levels
  // cause no search.
  if (static_cast<const EVTPARAM_X509CertStoreChanged*>(pParam->pParameter)->usTrustLevel == X509_TRUST_LEVEL_OWN)
    s_updatePending.store(true);
}

void OnNodeNameChanged(EVENT_POST_PARAM*) {
  RegisterUseCase();
  const RTS_UI32 mode = SecChanMode();
  if (mode == SECCHAN_MODE_PLAIN_AND_ENCRYPTED || mode == SECCHAN_MODE_ONLY_ENCRYPTED) {
    // The stored hash belongs to a certificate with the old name; left in place, FindCertificate
    // would pick that one up again.
    SettgRemoveKey(SECCHAN_COMPONENT_NAME, SECCHAN_KEY_CERTIFICATE_HASH);
    s_updatePending.store(true);
  }
}

void Register(EventRegistration* registration, EVENTID event, CMPID provider, PF_EVENT_CALLBACK_FUNCTION pf) {
  // The handle is kept even if the event did not open; SecChanTlsExit3 skips the invalid ones.
  registration->hEvent = EventOpen(event, provider, nullptr);
  registration->pfCallback = pf;
  if (registration->hEvent != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(registration->hEvent, pf, 0);
}

}  // namespace

// Small channels lose a fixed reserve, larger ones count whole records: 1000 gives 632, and 40000
// has room for two records and gives 32080. Both rules meet at 16408, where each yields 16040.
RTS_UI32 SecChanPlaintextCapacity(RTS_UI32 ulChannelCapacity) {
  if (ulChannelCapacity < SECCHAN_PLAINTEXT_RESERVE) return 0;
  const RTS_UI32 data = ulChannelCapacity - static_cast<RTS_UI32>(sizeof(SECURE_L7_HEADER));
  if (data < SECCHAN_TLS_RECORD_SIZE) return ulChannelCapacity - SECCHAN_PLAINTEXT_RESERVE;
  return (data / SECCHAN_TLS_RECORD_SIZE) * SECCHAN_TLS_RECORD_PLAINTEXT;
}

void SecChanRequestUpdate() { s_updatePending.store(true); }

// One exchange: find or set up the session, feed the ciphertext, then either send what TLS itself
// has to say or pass the plaintext to the dispatcher. The header must already have been checked by
// IsWellFormed.
RTS_RESULT SecChanHandleSecure(RTS_UI32 ulChannelId, RTS_UI8* pbyRequest, RTS_UI32 ulRequestSize, RTS_UI8* pbyReply,
                               RTS_UI32 ulReplySize, RTS_UI32 bFirstCall) {
  if (pbyReply == nullptr || ulReplySize < sizeof(SECURE_L7_HEADER)) return ERR_FAILED;
  // Prepares the reply's header before anything can be sent, as SendTlsData only replaces two of
  // its fields.
  memcpy(pbyReply, pbyRequest, sizeof(SECURE_L7_HEADER));
  SECURE_CHANNEL_SESSION* session = FindSession(ulChannelId);
  if (session == nullptr) {
    const RTS_RESULT setUp = SetUpSession(ulChannelId, pbyReply, ulReplySize, &session);
    if (setUp != ERR_OK) return setUp;
  }
  session->pbyRequest = pbyRequest;
  session->ulRequestSize = ulRequestSize;
  RTS_RESULT result = ERR_OK;
  // On a retry the plaintext is still in its block; feeding the same records twice would break the
  // TLS stream.
  if (!session->bRetryPending) {
    SECURE_L7_HEADER header;
    memcpy(&header, pbyRequest, sizeof(header));
    session->receive.pByData = pbyRequest + sizeof(SECURE_L7_HEADER);
    session->receive.ulCapacity = ulRequestSize - static_cast<RTS_UI32>(sizeof(SECURE_L7_HEADER));
    // The length comes from the header, the capacity from what arrived; IsWellFormed has ensured
    // that the first does not exceed the second.
    session->receive.ulLength = header.ulDataSize;
    TlsBufferDataReveived(session->hConnection);
    session->ulPlainRead = 0;
    result = Pump(session);
    if (result == ERR_OK && HasMorePlaintext(session)) {
      Log(LOG_DEBUG, ERR_FAILED, "Handling of a secure L7 packet failed.");
      return ERR_FAILED;
    }
    // Tested even after a failed Pump, so that handshake messages and alerts still reach the
    // client.
    if (TlsBufferDataToSendAvailable(session->hConnection)) return SendTlsData(session, 0, 0);
    // An exchange without plaintext is answered with a bare header of data size 0 instead of
    // giving the dispatcher an empty request.
    if (result == ERR_OK && session->bHandshakeDone && session->ulPlainRead == 0) return SendTlsData(session, 0, 0);
  }
  if (result == ERR_OK && session->bHandshakeDone) {
    session->bRetryPending = 0;
    // The dispatcher works on plaintext only. Its reply is encrypted later, when it leaves through
    // SecChanSessionSendReply.
    const RTS_RESULT handled = ServerHandleRequest(ulChannelId, session->pbyPlainRequest, session->ulPlainRead,
                                                   session->pbyPlainReply, session->ulPlaintextCapacity, bFirstCall);
    if (handled == ERR_RETRY) session->bRetryPending = 1;
    return handled;
  }
  // Reached when a TLS step failed, or the handshake is unfinished, and there is nothing to send.
  Log(LOG_DEBUG, result, "Handling of a secure L7 packet failed.");
  return ERR_FAILED;
}

// The request is given with the length really read, the reply with its full capacity.
RTS_RESULT SecChanSessionBuffers(RTS_UI32 ulChannelId, SERVICE_BUFFER* pRequest, SERVICE_BUFFER* pReply) {
  SECURE_CHANNEL_SESSION* session = FindSession(ulChannelId);
  if (session == nullptr) return ERR_FAILED;
  *pRequest = {session->pbyPlainRequest, session->ulPlainRead};
  *pReply = {session->pbyPlainReply, session->ulPlaintextCapacity};
  return ERR_OK;
}

RTS_RESULT SecChanSessionSendReply(RTS_UI32 ulChannelId, RTS_UI8* pbyReply, RTS_UI32 ulReplySize, RTS_UI32 bClose,
                                   RTS_UI32 ulCloseReason) {
  SECURE_CHANNEL_SESSION* session = FindSession(ulChannelId);
  if (session == nullptr) return ERR_FAILED;
  if (pbyReply == nullptr || WriteAll(session, pbyReply, ulReplySize) != ERR_OK) {
    // Discards the ciphertext of the part already written, so it cannot go out with a later reply.
    TlsBufferDataSent(session->hConnection);
    return ERR_FAILED;
  }
  if (!TlsBufferDataToSendAvailable(session->hConnection)) return ERR_FAILED;
  return SendTlsData(session, bClose, ulCloseReason);
}

extern "C" {

RTS_RESULT SecChanSendTlsData(RTS_UI32 ulChannelId, RTS_UI32 bClose, RTS_UI32 ulCloseReason) {
  if (!SecChanIsInitialised()) return ERR_UNAVAILABLE;
  SECURE_CHANNEL_SESSION* session = FindSession(ulChannelId);
  if (session == nullptr) return ERR_FAILED;
  return SendTlsData(session, bClose, ulCloseReason);
}

// A session counts from its set-up on, even while its handshake is unfinished.
RTS_UI32 SecChanIsSecureChannel(RTS_UI32 ulChannelId) { return FindSession(ulChannelId) != nullptr ? 1u : 0u; }

}  // extern "C"

namespace {

// Ends every session (their connections hold the contexts).
void ReleaseAllSessions() {
  if (s_hSessionPool == RTS_INVALID_HANDLE) return;
  for (;;) {
    SECURE_CHANNEL_SESSION* session = nullptr;
    {
      MemPoolScope lock(s_hSessionPool);
      RTS_RESULT result = ERR_OK;
      // Takes the first session anew in each round, because ReleaseSession removes the block from
      // the list being walked.
      session = static_cast<SECURE_CHANNEL_SESSION*>(MemPoolGetFirstUsedBlock(s_hSessionPool, &result));
    }
    if (session == nullptr) return;
    ReleaseSession(session);
  }
}

}  // namespace

// The lock and pools come before the event registrations, whose callbacks use them. The buffer
// size is known only after SecChanInit has looked up the channel server's functions.
void SecChanTlsInit3() {
  RTS_RESULT result = ERR_OK;
  s_hCertLock = SysSemCreate(&result);
  s_hSessionPool = MemPoolCreateDynamic(SECCHAN_COMPONENT_NAME, 1, sizeof(SECURE_CHANNEL_SESSION), &result);
  s_ulPlaintextBlockSize = SecChanNetBufferSize();
  if (s_ulPlaintextBlockSize != 0)
    s_hPlaintextPool = MemPoolCreateDynamic(SECCHAN_COMPONENT_NAME, 2, s_ulPlaintextBlockSize, &result);
  Register(&s_events[0], EVT_CloseChannel, CMPID_CmpChannelServer, OnCloseChannel);
  Register(&s_events[1], EVT_X509CertStoreChanged, CMPID_CmpOpenSSL, OnStoreChanged);
  Register(&s_events[2], EVT_SysTargetNodeNameChanged, CMPID_SysTarget, OnNodeNameChanged);
}

void SecChanTlsExit3() {
  // Events go first, so that no callback reaches a session while the pools are being deleted.
  for (EventRegistration& r : s_events) {
    if (r.hEvent != RTS_INVALID_HANDLE) {
      EventUnregisterCallbackFunction(r.hEvent, r.pfCallback);
      EventClose(r.hEvent);
    }
    r = EventRegistration{};
  }
  if (s_hSessionPool != RTS_INVALID_HANDLE) {
    // Must run while both pools exist, as each session returns its plaintext blocks to the second
    // one.
    ReleaseAllSessions();
    MemPoolDelete(s_hSessionPool, SECCHAN_COMPONENT_NAME);
  }
  if (s_hPlaintextPool != RTS_INVALID_HANDLE) MemPoolDelete(s_hPlaintextPool, SECCHAN_COMPONENT_NAME);
  s_hSessionPool = s_hPlaintextPool = RTS_INVALID_HANDLE;
  if (s_hCertLock != RTS_INVALID_HANDLE) SysSemDelete(s_hCertLock);
  s_hCertLock = RTS_INVALID_HANDLE;
}

void SecChanTlsInitTasks() {
  RTS_RESULT result = ERR_OK;
  s_hStore = X509CertStoreOpen(CMPID_CmpSecureChannel, &result);
  // A null handle is turned into the invalid one; without a store RegisterUseCase does nothing.
  if (!IsHandle(s_hStore)) s_hStore = RTS_INVALID_HANDLE;
  RegisterUseCase();
}

// Unregistering needs the open store, so the store is closed after it. SetCurrent still needs
// s_hCertLock, which lives until CH_EXIT3.
void SecChanTlsExitTasks() {
  if (IsHandle(s_hStore) && IsHandle(s_hUseCase)) X509CertStoreUnregister(s_hStore, s_hUseCase);
  s_hUseCase = RTS_INVALID_HANDLE;
  SetCurrent(RTS_INVALID_HANDLE);
  if (IsHandle(s_hStore)) X509CertStoreClose(s_hStore);
  s_hStore = RTS_INVALID_HANDLE;
  ClearUseCase();
}

RTS_RESULT SecChanCommCycle() {
  if (!SecChanIsInitialised()) return ERR_OK;
  // The mode is tested first: in ONLY_PLAIN a pending update is not consumed but waits until
  // encryption is allowed.
  if (SecChanMode() != SECCHAN_MODE_ONLY_PLAIN && s_updatePending.exchange(false)) FindCertificate();
  // Runs in every mode, so that retired contexts are freed even when no update is pending.
  ReplaceContext();
  return ERR_OK;
}

RTS_RESULT SecChanExitComm() {
  // Sessions hold their contexts, so they must end before the current and the retired ones can be
  // freed.
  ReleaseAllSessions();
  if (IsHandle(s_hContext)) TlsFreeContext(s_hContext);
  s_hContext = RTS_INVALID_HANDLE;
  FreeRetired();
  s_replaceWithNew = s_replaceClose = false;
  return ERR_OK;
}
