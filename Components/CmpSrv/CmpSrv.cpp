// Service dispatcher: handler registrations in the pool "CmpSrv", the
// protocol table, event-served groups, the dispatch of one request with its
// session check, finishing a request, the error tag and the user-notification
// tag.
#include "CmpSrv.h"

#include <string.h>
#include <new>

#include "CMUtils.h"
#include "CmpAuditTrail.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSecureChannel.h"
#include "CmpSettings.h"
#include "CmpSrvInternal.h"
#include "SysMem.h"
#include "SysSemInline.h"

namespace {

// The memory on which SrvInit creates the pool of registrations, aligned to 8 bytes for the
// pointers and handles in the entries.
alignas(8) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(SRV_NUM_STATIC_HANDLERS, sizeof(SRV_HANDLER_ENTRY))];
// The invalid handle also means "not initialised": Initialised() tests it, and SrvExit sets it
// again after deleting the pool.
RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;

// A null pfHandler marks a free slot, whose protocol id then has no meaning.
struct ProtocolEntry {
  RTS_UI16 usProtocolId;
  SERVICE_HANDLER pfHandler;
};
ProtocolEntry s_protocols[SRV_MAX_PROTOCOL_HANDLERS];

// The channel rows; the lock guards their in-flight records.
SRV_ROW* s_rows = nullptr;
// The divisor in RowOf and RunningOf, so both need the rows to exist. The entry points therefore
// test s_rows before they look up a channel.
RTS_UI32 s_rowCount = 0;
// Also guards s_sequence and s_running, which change together with the in-flight records.
SYSSEM_LOCK s_rowsLock;
// The number given to the last request. 0 is skipped because it means "no job" in Running.
RTS_UI32 s_sequence = 0;

// The running jobs of the rows' tasks (sequence of the request, 0 none) and
// whether that request was finished: a row whose task still works on an
// unfinished request takes no new one.
struct Running {
  RTS_UI32 ulSequence;
  bool bFinished;
};
// Runs parallel to s_rows, one element for each row, and lies in the same allocation behind them;
// it is not freed on its own.
Running* s_running = nullptr;

// Asynchronous processing, from the settings.
bool s_asyncAll = true;
// This and the next switch matter only when s_asyncAll is off.
bool s_asyncApplication = false;
bool s_asyncFileTransfer = false;

// The device service's session check, when the runtime has a device service.
RTS_RESULT (*s_pfCheckSession)(RTS_UI16, SERVICE_HEADER*, SERVICE_BUFFER) = nullptr;
// When this is null, the channel counts as having no other session and is closed after an invalid
// session id.
RTS_RESULT (*s_pfHasOtherSession)(RTS_UI16, RTS_UI32) = nullptr;

RTS_HANDLE s_hEventCreated = RTS_INVALID_HANDLE;

// A reply's content starts this many bytes into the reply buffer; a handler gets the content
// pointer, and the header lies directly in front of it.
constexpr RTS_UI32 kHeaderSize = BTAG_SERVICE_HEADER_SIZE;
// The smallest reply a handler or the dispatcher writes: one tag of a u16
// result at 2 modulo 4 (the dispatcher's error tag has a three-byte id).
constexpr RTS_UI32 kSmallestReply = 8;
// A request holds at least the protocol id and the header size, which
// counts the header's bytes behind these two fields. A header that ends
// before the content size has none: its content is the rest of the request.
constexpr RTS_UI32 kHeaderSizeEnd = offsetof(SERVICE_HEADER, usHeaderSize) + 2;
constexpr RTS_UI32 kContentSizeEnd = offsetof(SERVICE_HEADER, ulContentSize) + 4;
// Close reason of a channel whose request could not even be answered with
// the error tag.
constexpr RTS_UI32 kCloseHandlingFailed = 394;
// Results of the user management's access check that mean it answered the
// request itself.
constexpr RTS_RESULT kAnsweredByAccessCheck[] = {25, 63, 64, 70};
// Event ids below SRV_EVENT_GROUP_FIRST that serve a group too.
constexpr RTS_UI32 kEventGroups[] = {16, 22, 23, 25, 28, 30};

bool Initialised() { return s_hPool != RTS_INVALID_HANDLE; }

// Walking the used blocks needs the pool's lock, because registering and unregistering change this
// list.
SRV_HANDLER_ENTRY* FirstEntry() { return static_cast<SRV_HANDLER_ENTRY*>(MemPoolGetFirstUsedBlock(s_hPool, nullptr)); }
SRV_HANDLER_ENTRY* NextEntry(SRV_HANDLER_ENTRY* e) {
  return static_cast<SRV_HANDLER_ENTRY*>(MemPoolGetNextUsedBlock(s_hPool, e, nullptr));
}

// The entry of the group; the pool must be locked.
SRV_HANDLER_ENTRY* FindEntry(RTS_UI32 ulServiceGroup) {
  for (SRV_HANDLER_ENTRY* e = FirstEntry(); e; e = NextEntry(e))
    if (e->ulServiceGroup == ulServiceGroup) return e;
  return nullptr;
}

// A copy of the group's entry: false when there is none.
bool CopyEntry(RTS_UI32 ulServiceGroup, SRV_HANDLER_ENTRY* pEntry) {
  // Copying under the lock lets the handler be called after the lock is released, even if its
  // entry is meanwhile unregistered and the block goes back to the pool.
  if (!Initialised()) return false;
  MemPoolScope lock(s_hPool);
  const SRV_HANDLER_ENTRY* entry = FindEntry(ulServiceGroup);
  if (entry != nullptr) *pEntry = *entry;
  return entry != nullptr;
}

// The callers give exactly one of the two handler kinds or an event handle and leave the others
// empty. The search for a duplicate and the appending share one lock, so two registrations of the
// same group cannot both succeed; the first one keeps the group.
RTS_RESULT Register(RTS_UI32 ulServiceGroup, SERVICE_HANDLER pfHandler, SERVICE_HANDLER2 pfHandler2,
                    RTS_HANDLE hEvent) {
  if (!Initialised()) return ERR_NOT_INITIALISED;
  MemPoolScope lock(s_hPool);
  if (FindEntry(ulServiceGroup) != nullptr) return ERR_DUPLICATE;
  auto* entry = static_cast<SRV_HANDLER_ENTRY*>(MemPoolGetBlock2(s_hPool, 1, SRV_COMPONENT_NAME, nullptr));
  if (entry == nullptr) return ERR_NO_MEMORY;
  *entry = {ulServiceGroup, pfHandler, pfHandler2, hEvent};
  MemPoolAppendUsedBlock(entry);
  return ERR_OK;
}

// The group has 16 bits in the plain header. A header long enough to hold the additional data
// supplies the upper 16 bits: group 0x0001 with additional data 0x0002 gives 0x00020001.
RTS_UI32 ServiceGroupOf(const SERVICE_HEADER& header) {
  RTS_UI32 group = header.usServiceGroup;
  if (header.usHeaderSize >= SERVICE_HEADER_HEADER_SIZE) group |= static_cast<RTS_UI32>(header.usAdditionalData) << 16;
  return group;
}

// Starts a writer over the whole reply buffer with the reply header: the
// request's protocol, group with the reply flag, service and session.
RTS_RESULT StartReply(BTAG_WRITER* pWriter, RTS_UI8* pbyReply, RTS_UI32 ulReplySize, const SERVICE_HEADER& request) {
  RTS_RESULT result = BTagWriterInit(pWriter, pbyReply, ulReplySize);
  if (result == ERR_OK)
    result = BTagWriterStartService(pWriter, request.ulSessionId, request.usProtocolId,
                                    ServiceGroupOf(request) | SERVICE_HEADER_REPLY_FLAG, request.usServiceId);
  return result;
}

// Channels whose ids differ by a multiple of the row count share a row: with 4 rows, channels 1
// and 5 both use row 1. Whoever reads a row must therefore compare its ulChannelId as well.
SRV_ROW& RowOf(RTS_UI32 ulChannelId) { return s_rows[ulChannelId % s_rowCount]; }
Running& RunningOf(RTS_UI32 ulChannelId) { return s_running[ulChannelId % s_rowCount]; }

// The sequence is compared besides the channel, so a job whose request was finished is not
// mistaken for a newer request on the same channel.
bool StillInFlight(const SRV_JOB& job) {
  SysSemScope guard(&s_rowsLock);
  const SRV_ROW& row = RowOf(job.ulChannelId);
  return row.bInFlight && row.ulChannelId == job.ulChannelId && row.ulSequence == job.ulSequence;
}

bool UsesAsyncService(RTS_UI32 ulServiceGroup) {
  return s_asyncAll || (s_asyncApplication && ulServiceGroup == SG_APPLICATION) ||
         (s_asyncFileTransfer && ulServiceGroup == SG_FILE_TRANSFER);
}

// kAnswered means that the check has already replied to the request, so the dispatcher must not
// send a second reply.
enum class Session { kValid, kAnswered, kInvalid };

// Gives the check the reply content to write to, since it may answer the request itself. The
// results listed in kAnsweredByAccessCheck say that it did; other failures are left to the
// dispatcher to answer.
Session CheckSession(RTS_UI32 ulChannelId, SERVICE_HEADER* pHeader, RTS_UI8* pbyReplyContent, RTS_UI32 ulCapacity) {
  if (s_pfCheckSession == nullptr) return Session::kValid;  // no device service, no sessions
  const RTS_RESULT result =
      s_pfCheckSession(static_cast<RTS_UI16>(ulChannelId), pHeader, SERVICE_BUFFER{pbyReplyContent, ulCapacity});
  if (result == ERR_OK) return Session::kValid;
  for (RTS_RESULT answered : kAnsweredByAccessCheck)
    if (result == answered) return Session::kAnswered;
  return Session::kInvalid;
}

// Serves a request of an event-served group: the event's callback answers.
RTS_RESULT PostToEvent(const SRV_JOB& job, bool bFirstCall) {
  // The preset result tells whether the callback reacted. If it leaves the result alone, the first
  // call ends as ERR_L7_UNKNOWNCMD and a later one as ERR_CALL_AGAIN.
  SERVICE_EVENT_PARAM param = {job.ulChannelId,
                               &job.header,
                               job.pbyContent,
                               job.ulContentSize,
                               job.pbyReplyContent,
                               job.ulReplyCapacity,
                               bFirstCall ? static_cast<RTS_RESULT>(ERR_L7_UNKNOWNCMD) : ERR_CALL_AGAIN};
  EVENT_POST_PARAM post = {job.entry.ulServiceGroup, CMPID_CmpSrv, EVTPARAMID_SrvService,
                           EVTVERSION_SrvService,    &param,       nullptr};
  EventPost(job.entry.hEvent, &post);
  // The callback reports only a size, so it is checked against the capacity before sending; a size
  // beyond it is answered with ERR_BUFFERSIZE below.
  if (param.Result == ERR_OK && param.ulReplySize <= job.ulReplyCapacity) {
    ServerFinishRequest(job.ulChannelId, job.pbyReplyContent, param.ulReplySize);
    return ERR_OK;
  }
  // A callback may hand the request back again on every offer; any other
  // result, the preset left on a retry included, is answered.
  if (param.Result == ERR_RETRY) return ERR_RETRY;
  // ERR_RETRY has been handled above. Passing true makes SrvFinishWithResult answer an
  // ERR_CALL_AGAIN too, which it would hand back with false.
  return SrvFinishWithResult(&job, param.Result == ERR_OK ? ERR_BUFFERSIZE : param.Result, true);
}

bool IsEventGroup(EVENTID eventId) {
  if (eventId >= SRV_EVENT_GROUP_FIRST) return true;
  for (RTS_UI32 id : kEventGroups)
    if (eventId == id) return true;
  return false;
}

// An event of the dispatcher's provider id was created: it serves its group
// when no handler does.
void OnEventCreated(EVENT_POST_PARAM* pEventParam) {
  // The callback sees every creation event, so other providers and ids that serve no group are
  // sorted out before the event is opened.
  const auto* created = static_cast<const EVTPARAM_EventMgr*>(pEventParam->pParameter);
  if (created == nullptr || created->CmpId != CMPID_CmpSrv || !IsEventGroup(created->EventId)) return;
  RTS_HANDLE hEvent = EventOpen(created->EventId, CMPID_CmpSrv, nullptr);
  if (hEvent == RTS_INVALID_HANDLE) return;
  // On success the entry owns the handle and SrvExit2 closes it. If the group already has an
  // entry, nobody would own the handle, so it is closed at once.
  if (Register(created->EventId, nullptr, nullptr, hEvent) != ERR_OK) EventClose(hEvent);
}

}  // namespace

// ---- Running and finishing a request ----------------------------------------

RTS_RESULT SrvCallHandler(const SRV_JOB* pJob) {
  // The handler types take a header that can be changed; what they get is the job's own copy, not
  // the bytes of the request buffer.
  SERVICE_HEADER* header = const_cast<SERVICE_HEADER*>(&pJob->header);
  // The second handler type takes one more leading argument, which is passed as an invalid handle.
  // If it is not set, pfHandler is called without a test, so jobs of event groups, which have
  // neither, must not come here.
  if (pJob->entry.pfHandler2 != nullptr)
    return pJob->entry.pfHandler2(RTS_INVALID_HANDLE, pJob->ulChannelId, header, pJob->pbyContent, pJob->ulContentSize,
                                  pJob->pbyReplyContent, pJob->ulReplyCapacity);
  return pJob->entry.pfHandler(pJob->ulChannelId, header, pJob->pbyContent, pJob->ulContentSize, pJob->pbyReplyContent,
                               pJob->ulReplyCapacity);
}

// Turns a handler's result into a reply. ERR_OK sends nothing, as the handler finishes its request
// itself. Any other result that is not handed back becomes an error reply, after which the caller
// gets ERR_OK, because the request is settled.
RTS_RESULT SrvFinishWithResult(const SRV_JOB* pJob, RTS_RESULT result, bool bFirstCall) {
  if (result == ERR_OK) return ERR_OK;
  // Two results leave the request open: ERR_RETRY when the flag is true and ERR_CALL_AGAIN when it
  // is false. The dispatcher passes false for its direct handlers, so a handler may return
  // ERR_CALL_AGAIN and finish later, while its ERR_RETRY is answered as an error.
  if ((result == ERR_RETRY && bFirstCall) || (result == ERR_CALL_AGAIN && !bFirstCall)) return result;
  // A handler that finished its request and then failed has been answered.
  if (!StillInFlight(*pJob)) return ERR_OK;

  // The job holds only the content pointer and capacity; stepping back by the header size gives
  // the whole reply buffer again. Starting the reply anew also discards what the failed handler
  // had written.
  RTS_UI8* reply = pJob->pbyReplyContent - kHeaderSize;
  const RTS_UI32 replySize = pJob->ulReplyCapacity + kHeaderSize;
  BTAG_WRITER writer;
  RTS_RESULT written = StartReply(&writer, reply, replySize, pJob->header);
  // Only the service protocol gets the error tag. A request of another protocol is answered with
  // the reply header alone.
  if (written == ERR_OK && pJob->header.usProtocolId == SERVICE_HEADER_PROTOCOL_ID) {
    const RTS_UI16 code = static_cast<RTS_UI16>(result);
    written = BTagWriterAppendTag(&writer, SRV_TAG_ERROR, BTAG_ALIGN_4_2, 1, &code, sizeof(code));
  }
  RTS_UI32 total = 0;
  if (written == ERR_OK) written = BTagWriterFinishService(&writer, nullptr, &total);
  if (written != ERR_OK) {
    // Not even the error tag fits: the reply header alone, and the channel
    // is closed after it, as for a request whose handling failed.
    ServerFinishRequestSendData(pJob->ulChannelId, pJob->pbyReplyContent, 0, 1, kCloseHandlingFailed);
    return ERR_OK;
  }
  RTS_UI32 close = 0;
  if (result == ERR_L7_INVALID_SESSION) {
    const RTS_UI16 channel = static_cast<RTS_UI16>(pJob->ulChannelId);
    // An invalid session id closes the channel only if no other session uses it; otherwise those
    // sessions would be cut off too.
    if (s_pfHasOtherSession == nullptr || s_pfHasOtherSession(channel, pJob->header.ulSessionId) != ERR_OK) {
      LogAdd(STD_LOGGER, CMPID_CmpSrv, LOG_ERROR, ERR_L7_INVALID_SESSION, 0,
             "Invalid session ID. No other sessions on this channel, close it.");
      close = 1;
    } else {
      LogAdd(STD_LOGGER, CMPID_CmpSrv, LOG_ERROR, ERR_L7_INVALID_SESSION, 0,
             "Invalid session ID. Still other sessions on this channel, do not close it.");
    }
  }
  // The total counts the header, but the finishing call expects the size of the content alone.
  ServerFinishRequestSendData(pJob->ulChannelId, pJob->pbyReplyContent, total - kHeaderSize, close,
                              ERR_L7_INVALID_SESSION);
  return ERR_OK;
}

extern "C" {

RTS_RESULT ServerRegisterServiceHandler(RTS_UI32 ulServiceGroup, SERVICE_HANDLER pfHandler) {
  if (pfHandler == nullptr) return ERR_PARAMETER;
  return Register(ulServiceGroup, pfHandler, nullptr, RTS_INVALID_HANDLE);
}

RTS_RESULT ServerRegisterServiceHandler2(RTS_UI32 ulServiceGroup, SERVICE_HANDLER2 pfHandler) {
  if (pfHandler == nullptr) return ERR_PARAMETER;
  return Register(ulServiceGroup, nullptr, pfHandler, RTS_INVALID_HANDLE);
}

// The caller must name the function that was registered, so a component cannot remove the handler
// of another by its group alone. An entry served by an event holds neither function, never matches
// and goes in SrvExit2. An unknown group gives ERR_PARAMETER as well.
RTS_RESULT ServerUnregisterServiceHandler(RTS_UI32 ulServiceGroup, SERVICE_HANDLER pfHandler) {
  if (!Initialised()) return ERR_NOT_INITIALISED;
  MemPoolScope lock(s_hPool);
  SRV_HANDLER_ENTRY* entry = FindEntry(ulServiceGroup);
  // The two handler kinds have different types, so the second one can only be compared with the
  // argument by address.
  const auto address = [](auto pf) { return reinterpret_cast<RTS_UINTPTR>(reinterpret_cast<void*>(pf)); };
  if (entry == nullptr || pfHandler == nullptr ||
      (entry->pfHandler != pfHandler && address(entry->pfHandler2) != address(pfHandler)))
    return ERR_PARAMETER;
  MemPoolRemoveUsedBlock(entry);
  MemPoolPutBlock(entry);
  return ERR_OK;
}

// Duplicates are recognised by the function, not by the protocol id: one function cannot be
// entered for two protocols.
RTS_RESULT ServerRegisterProtocolHandler(RTS_UI16 usProtocolId, SERVICE_HANDLER pfHandler) {
  if (pfHandler == nullptr) return ERR_PARAMETER;
  ProtocolEntry* free = nullptr;
  // Goes through all the slots before the free one is used, because the same function may stand
  // behind a gap.
  for (ProtocolEntry& e : s_protocols) {
    if (e.pfHandler == pfHandler) return ERR_DUPLICATE;
    if (e.pfHandler == nullptr && free == nullptr) free = &e;
  }
  if (free == nullptr) return ERR_NO_BUFFER;
  *free = {usProtocolId, pfHandler};
  return ERR_OK;
}

// Takes a request through the size checks, the row's in-flight record, the protocol, the session
// and the group, and then to an event, a task or the handler itself. ERR_RETRY asks the caller to
// offer the same request again, with bFirstCall 0. A request that fails the size or buffer checks
// gets no reply from here, only the result.
RTS_RESULT ServerHandleRequest(RTS_UI32 ulChannelId, RTS_UI8* pbyRequest, RTS_UI32 ulRequestSize, RTS_UI8* pbyReply,
                               RTS_UI32 ulReplySize, RTS_UI32 bFirstCall) {
  if (s_rows == nullptr) return ERR_NOT_INITIALISED;
  // The declared sizes against what arrived, before anything else is done.
  if (pbyRequest == nullptr || ulRequestSize < kHeaderSizeEnd) return ERR_L7_REQUEST_SIZE;
  SRV_JOB job = {};
  SERVICE_HEADER& header = job.header;
  // Copies no more than arrived. The job starts zeroed, so the fields of a short header stay 0,
  // and the copy can be read whatever the alignment of the request buffer.
  memcpy(&header, pbyRequest, ulRequestSize < kHeaderSize ? ulRequestSize : kHeaderSize);
  const RTS_UI32 headerLength = header.usHeaderSize + kHeaderSizeEnd;
  // This also keeps the subtractions of headerLength from the request size below from going under
  // 0.
  if (ulRequestSize < headerLength) return ERR_L7_REQUEST_SIZE;
  // The fields the header does not cover are 0, whatever bytes follow it.
  if (headerLength < kHeaderSize)
    memset(reinterpret_cast<RTS_UI8*>(&header) + headerLength, 0, kHeaderSize - headerLength);
  // A header too short for a content size gets the rest of the request as content. A declared size
  // is compared with that rest: of 30 bytes with a header of 20, a content size of 10 passes and
  // 11 is refused.
  if (headerLength < kContentSizeEnd) header.ulContentSize = ulRequestSize - headerLength;
  else if (header.ulContentSize > ulRequestSize - headerLength) return ERR_L7_REQUEST_SIZE;
  // A buffer shorter than the header would make the unsigned capacity below wrap to a huge value.
  if (pbyReply == nullptr || ulReplySize < kHeaderSize || reinterpret_cast<RTS_UINTPTR>(pbyReply) % 4 != 0)
    return ERR_PARAMETER;

  job.ulChannelId = ulChannelId;
  // Uses the length that the request declares, so a header longer than SERVICE_HEADER is skipped
  // as a whole.
  job.pbyContent = pbyRequest + headerLength;
  job.ulContentSize = header.ulContentSize;
  job.pbyReplyContent = pbyReply + kHeaderSize;
  job.ulReplyCapacity = ulReplySize - kHeaderSize;

  {
    SysSemScope guard(&s_rowsLock);
    SRV_ROW& row = RowOf(ulChannelId);
    const Running& running = RunningOf(ulChannelId);
    // A deferred request comes back with bFirstCall 0 although nothing has been done for it yet,
    // so the row remembers the channel.
    const bool deferredHere = row.bDeferred && row.ulDeferredChannel == ulChannelId;
    if (bFirstCall || deferredHere) {
      // The row's task still works on an unfinished request or has a job
      // waiting: this one is offered again later, as a first call.
      if (row.job.load() == SRV_JOB_PENDING || (running.ulSequence != 0 && !running.bFinished)) {
        row.bDeferred = true;
        row.ulDeferredChannel = ulChannelId;
        return ERR_RETRY;
      }
      // Makes up for the first call that was put off. Otherwise the reply header, the session
      // check and the handler would be skipped.
      if (deferredHere) bFirstCall = 1;
      row.bDeferred = false;
    }
    // A new request gets a new sequence, and so does a later call whose in-flight record is gone
    // or belongs to another channel. A request that is offered again while in flight keeps its
    // number.
    if (bFirstCall || !(row.bInFlight && row.ulChannelId == ulChannelId)) {
      row.bInFlight = true;
      row.ulChannelId = ulChannelId;
      // After the highest value the increment gives 0, and the second increment moves on to 1.
      row.ulSequence = ++s_sequence ? s_sequence : ++s_sequence;
    }
    job.ulSequence = row.ulSequence;
  }
  // Handlers write the content only. The header is prepared here, and ServerFinishRequestSendData
  // later fills in nothing but the content size.
  if (bFirstCall) {
    BTAG_WRITER writer;
    if (StartReply(&writer, pbyReply, ulReplySize, header) == ERR_OK)
      BTagWriterFinishService(&writer, nullptr, nullptr);
  }

  // Requests of other protocols go to the protocol table and take no part in sessions, groups or
  // asynchronous services.
  if (header.usProtocolId != SERVICE_HEADER_PROTOCOL_ID) {
    SERVICE_HANDLER handler = nullptr;
    for (const ProtocolEntry& e : s_protocols)
      if (e.pfHandler != nullptr && e.usProtocolId == header.usProtocolId) handler = e.pfHandler;
    if (handler == nullptr) return SrvFinishWithResult(&job, ERR_FAILED, false);
    // The handler ran on the first call; offering the request again must not run it a second time.
    if (!bFirstCall) return ERR_OK;
    job.entry.pfHandler = handler;
    return SrvFinishWithResult(&job, SrvCallHandler(&job), false);
  }

  // Checked once for a request. An event-served request that is offered again does not go through
  // the session check a second time.
  if (bFirstCall) {
    const Session session = CheckSession(ulChannelId, &header, job.pbyReplyContent, job.ulReplyCapacity);
    if (session == Session::kAnswered) return ERR_OK;
    if (session == Session::kInvalid) return SrvFinishWithResult(&job, ERR_L7_INVALID_SESSION, false);
  }
  const RTS_UI32 group = ServiceGroupOf(header);
  // The entry is copied into the job, so a task can run it without looking into the pool again.
  if (!CopyEntry(group, &job.entry)) return SrvFinishWithResult(&job, ERR_L7_UNKNOWN_GROUP, false);
  // Only events see a request more than once; the handlers below run on the first call alone, and
  // a later call is answered with ERR_L7_UNKNOWNCMD.
  if (job.entry.hEvent != RTS_INVALID_HANDLE) return PostToEvent(job, bFirstCall != 0);
  if (!bFirstCall) return SrvFinishWithResult(&job, ERR_L7_UNKNOWNCMD, false);
  if (UsesAsyncService(group)) {
    const RTS_RESULT started = SrvStartAsyncService(&RowOf(ulChannelId), &job);
    // ERR_CALL_AGAIN keeps the request in flight until it is finished. With any other result the
    // in-flight record is given up here, and the caller gets that result.
    if (started != ERR_CALL_AGAIN) {
      SysSemScope guard(&s_rowsLock);
      RowOf(ulChannelId).bInFlight = false;
    }
    return started;
  }
  return SrvFinishWithResult(&job, SrvCallHandler(&job), false);
}

RTS_RESULT ServerFinishRequest(RTS_UI32 ulChannelId, RTS_UI8* pbyReply, RTS_UI32 ulReplySize) {
  return ServerFinishRequestSendData(ulChannelId, pbyReply, ulReplySize, 0, 0);
}

// Completes the request in flight on the channel. The reply must already stand in the channel's
// own reply buffer; only the content size is added before it is sent. The first successful call
// clears the in-flight record, so a second one for the same request gets ERR_FAILED and sends
// nothing.
RTS_RESULT ServerFinishRequestSendData(RTS_UI32 ulChannelId, RTS_UI8* pbyReply, RTS_UI32 ulReplySize, RTS_UI32 bClose,
                                       RTS_UI32 ulCloseReason) {
  if (s_rows == nullptr) return ERR_FAILED;
  SERVICE_BUFFER request = {}, reply = {};
  const RTS_RESULT buffers = SecChanGetBuffers(ulChannelId, &request, &reply);
  if (buffers != ERR_OK) return buffers;
  // Needed before the capacity is worked out below, where a smaller buffer would make the
  // subtraction wrap.
  if (reply.pData == nullptr || reply.ulSize < kHeaderSize) return ERR_FAILED;
  {
    SysSemScope guard(&s_rowsLock);
    SRV_ROW& row = RowOf(ulChannelId);
    if (!row.bInFlight || row.ulChannelId != ulChannelId) return ERR_FAILED;
    // The reply is sent from where it stands and is not copied, so any other pointer would mean
    // that the content is elsewhere. This error and the size error below leave the request in
    // flight, so it can still be answered.
    if (pbyReply != reply.pData + kHeaderSize) {
      LogAdd(STD_LOGGER, CMPID_CmpSrv, LOG_ERROR, ERR_PARAMETER, 1,
             "Invalid content pointer in call to ServerFinishRequestSendData");
      return ERR_PARAMETER;
    }
    if (ulReplySize > reply.ulSize - kHeaderSize) return ERR_PARAMETER;
    memcpy(reply.pData + offsetof(SERVICE_HEADER, ulContentSize), &ulReplySize, sizeof(ulReplySize));
    row.bInFlight = false;
    Running& running = RunningOf(ulChannelId);
    // The task may still be inside the handler when the reply goes out. Marking its job finished
    // lets the row take the next request without waiting for the handler to return.
    if (running.ulSequence == row.ulSequence) running.bFinished = true;
  }
  // Sent after the rows' lock is released, so other channels are not held up by the sending.
  return SecChanSendReply(ulChannelId, reply.pData, kHeaderSize + ulReplySize, bClose, ulCloseReason);
}

RTS_RESULT ServerWriteUserNotification(BTAG_WRITER* pWriter, SERVICE_BUFFER reply) {
  return ServerWriteUserNotificationTag(pWriter, reply, SRV_TAG_USER_NOTIFICATION);
}

// Writes the latest user notification as one tag: four 32-bit numbers, the component name, a "|"
// and the text. With SRV_TAG_USER_NOTIFICATION the writer is started over the whole reply, which
// drops earlier content. With any other tag id the tag is added to a writer that the caller must
// have started.
RTS_RESULT ServerWriteUserNotificationTag(BTAG_WRITER* pWriter, SERVICE_BUFFER reply, RTS_UI16 usTagId) {
  if (pWriter == nullptr) return ERR_PARAMETER;
  LOG_ENTRY entry;
  // Tested before the writer is touched, so without a notification the caller's reply stays as it
  // was.
  if (LogGetUserNotification(&entry) != ERR_OK) return ERR_NO_OBJECT;
  RTS_RESULT result = ERR_OK;
  if (usTagId == SRV_TAG_USER_NOTIFICATION) result = BTagWriterInit(pWriter, reply.pData, reply.ulSize);
  char name[33] = "";
  // A component without a name is no error: the text then begins directly with the "|".
  if (CMGetComponentName(entry.CmpId, name, sizeof(name)) != ERR_OK) name[0] = 0;
  // Makes sure that the length taken below ends within the field.
  entry.szInfo[sizeof(entry.szInfo) - 1] = 0;
  const RTS_UI32 numbers[4] = {entry.CmpId, entry.iClassId, entry.iErrorId, entry.iInfoId};
  // From here on a step runs only if all the earlier ones succeeded, so the first failure is what
  // the caller gets.
  if (result == ERR_OK) result = BTagWriterStartTag(pWriter, usTagId, BTAG_ALIGN_4, 0);
  if (result == ERR_OK) result = BTagWriterAppendBlob(pWriter, numbers, sizeof(numbers));
  if (result == ERR_OK) result = BTagWriterAppendBlob(pWriter, name, CMUtlStrLen(name));
  if (result == ERR_OK) result = BTagWriterAppendBlob(pWriter, "|", 1);
  if (result == ERR_OK) result = BTagWriterAppendBlob(pWriter, entry.szInfo, CMUtlStrLen(entry.szInfo));
  if (result == ERR_OK) result = BTagWriterAppendFillBytes(pWriter, 0, BTAG_ALIGN_4);
  if (result == ERR_OK) result = BTagWriterEndTag(pWriter, usTagId);
  return result;
}

RTS_RESULT ServerGetMaxChannels(RTS_UI16* pusMaxChannels) { return SecChanGetMaxChannels(pusMaxChannels); }

RTS_RESULT ServerGetChannelInfo(RTS_I32 iRow, RTS_UI32* pulState, CHANNEL_INFO* pInfo, RTS_UI32* pulSize) {
  return SecChanGetChannelInfo(iRow, pulState, pInfo, pulSize);
}

RTS_RESULT ServerGetChannelStatus(RTS_UI16 usChannelId, RTS_UI16* pusStatus, RTS_UI8* pbyShift, RTS_UI32* pulDone,
                                  RTS_UI32* pulTotal) {
  return SecChanGetChannelStatus(usChannelId, pusStatus, pbyShift, pulDone, pulTotal);
}

}  // extern "C"

// ---- The asynchronous service tasks' side of a row ---------------------------

void SrvRowJobTaken(SRV_ROW* pRow, RTS_UI32 ulSequence) {
  // The caller is a row's task that takes its job. The row's position in s_rows also selects its
  // element of s_running.
  SysSemScope guard(&s_rowsLock);
  Running& running = s_running[pRow - s_rows];
  running.ulSequence = ulSequence;
  // The request may have been finished or replaced before the task got to it. Such a job counts as
  // finished from the start and does not hold up new requests for the row.
  running.bFinished = !(pRow->bInFlight && pRow->ulSequence == ulSequence);
}

void SrvRowJobDone(SRV_ROW* pRow) {
  // Sequence 0 says that the row's task has no job any more, so a request that was deferred
  // because of it is accepted when it is offered again.
  SysSemScope guard(&s_rowsLock);
  s_running[pRow - s_rows] = {};
}

// ---- Stage work ---------------------------------------------------------------

RTS_RESULT SrvInit() {
  RTS_RESULT result = ERR_OK;
  s_hPool = MemPoolCreateStatic(sizeof(SRV_HANDLER_ENTRY), sizeof(s_poolMemory), s_poolMemory, &result);
  for (ProtocolEntry& e : s_protocols) e = {};
  return result;
}

RTS_RESULT SrvInit3() {
  // The getter's result is not looked at because the default stands in for an absent key:
  // asynchronous services are on unless the setting is 0, and the two single groups are off unless
  // theirs is set.
  RTS_I32 value = 1;
  SettgGetIntValue(SRV_COMPONENT_NAME, SRV_KEY_ASYNC_SERVICES, &value, 1, 0);
  s_asyncAll = value != 0;
  value = 0;
  SettgGetIntValue("CmpApp", SRV_KEY_ASYNC_SERVICES, &value, 0, 0);
  s_asyncApplication = value != 0;
  value = 0;
  SettgGetIntValue("CmpFileTransfer", SRV_KEY_ASYNC_SERVICES, &value, 0, 0);
  s_asyncFileTransfer = value != 0;

  RTS_UI16 channels = 0;
  // A count of 0 must not get through, since RowOf divides by it.
  if (SecChanGetMaxChannels(&channels) != ERR_OK || channels == 0) channels = SRV_DEFAULT_CHANNELS;
  // One block for both arrays, the rows first and the running jobs behind them.
  const RTS_UI32 bytes = channels * static_cast<RTS_UI32>(sizeof(SRV_ROW) + sizeof(Running));
  void* memory = SysMemAllocData(SRV_COMPONENT_NAME, bytes, nullptr);
  if (memory == nullptr) {
    // Logged only when a service was to run asynchronously, but the stage fails in either case,
    // because synchronous requests need the rows as well.
    if (s_asyncAll || s_asyncApplication || s_asyncFileTransfer)
      LogAdd(STD_LOGGER, CMPID_CmpSrv, LOG_ERROR, ERR_NO_MEMORY, 0,
             "Asyncservices are enabled, but no memory to handle the services is available.");
    return ERR_NO_MEMORY;
  }
  s_rows = static_cast<SRV_ROW*>(memory);
  for (RTS_UI32 i = 0; i < channels; i++) {
    // The block is raw memory, so each row is constructed in place before its fields are used.
    SRV_ROW* row = new (&s_rows[i]) SRV_ROW();
    row->hTask = RTS_INVALID_HANDLE;
    // The row number is padded to three digits, so row 7 gets a name ending in _007.
    CMUtlsnprintf(row->szTaskName, sizeof(row->szTaskName), "%s_%03d", SRV_ASYNC_TASK_NAME, static_cast<int>(i));
  }
  s_running = reinterpret_cast<Running*>(s_rows + channels);
  for (RTS_UI32 i = 0; i < channels; i++) s_running[i] = {};
  s_rowCount = channels;

  // Both functions are optional. A runtime without them keeps the null pointers, and then no
  // session is checked.
  s_pfCheckSession = nullptr;
  s_pfHasOtherSession = nullptr;
  RTS_VOID_FCTPTR pf = nullptr;
  if (CMGetApi("DevCheckSession", &pf, CM_IMPORT_OPTIONAL_FUNCTION, nullptr, nullptr) == ERR_OK)
    s_pfCheckSession = reinterpret_cast<decltype(s_pfCheckSession)>(pf);
  if (CMGetApi("DevHasOtherSession", &pf, CM_IMPORT_OPTIONAL_FUNCTION, nullptr, nullptr) == ERR_OK)
    s_pfHasOtherSession = reinterpret_cast<decltype(s_pfHasOtherSession)>(pf);

  // Events that are created from now on reach OnEventCreated, which lets them serve their groups.
  s_hEventCreated = EventOpen(EVT_EventCreate, CMPID_CmpEventMgr, nullptr);
  if (s_hEventCreated != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(s_hEventCreated, OnEventCreated, 0);
  SrvSessionIdSeed(
      static_cast<RTS_I32>(reinterpret_cast<RTS_UINTPTR>(s_hEventCreated) + reinterpret_cast<RTS_UINTPTR>(s_hPool)));
  return ERR_OK;
}

RTS_RESULT SrvExitTasks() {
  // Ends the rows' tasks but keeps the rows, so requests can still be finished until SrvExit frees
  // them.
  for (RTS_UI32 i = 0; i < s_rowCount; i++) SrvEndAsyncService(&s_rows[i]);
  return ERR_OK;
}

RTS_RESULT SrvExit2() {
  // The callback goes first, so no new event entry can be added while the existing ones are
  // removed below.
  if (s_hEventCreated != RTS_INVALID_HANDLE) {
    EventUnregisterCallbackFunction(s_hEventCreated, OnEventCreated);
    EventClose(s_hEventCreated);
    s_hEventCreated = RTS_INVALID_HANDLE;
  }
  if (!Initialised()) return ERR_OK;
  MemPoolScope lock(s_hPool);
  for (SRV_HANDLER_ENTRY* e = FirstEntry(); e;) {
    // Fetched before the block may go back to the pool, after which the entry can no longer lead
    // to its successor.
    SRV_HANDLER_ENTRY* next = NextEntry(e);
    // Only event entries are removed, as their handles belong to the dispatcher. Registered
    // functions stay until their owners unregister them or SrvExit deletes the pool.
    if (e->hEvent != RTS_INVALID_HANDLE) {
      EventClose(e->hEvent);
      MemPoolRemoveUsedBlock(e);
      MemPoolPutBlock(e);
    }
    e = next;
  }
  return ERR_OK;
}

RTS_RESULT SrvCommCycle() {
  SrvSessionIdCycle();
  return ERR_OK;
}

RTS_RESULT SrvExit() {
  if (Initialised()) MemPoolDelete(s_hPool, SRV_COMPONENT_NAME);
  s_hPool = RTS_INVALID_HANDLE;
  if (s_rows != nullptr) {
    // The tasks work on their rows, so they are ended before the memory is freed. The one call
    // below also frees s_running, which lies in the same block.
    for (RTS_UI32 i = 0; i < s_rowCount; i++) SrvEndAsyncService(&s_rows[i]);
    SysMemFreeData(SRV_COMPONENT_NAME, s_rows);
  }
  // From here ServerHandleRequest answers ERR_NOT_INITIALISED and the finishing functions
  // ERR_FAILED, instead of using freed rows.
  s_rows = nullptr;
  s_running = nullptr;
  s_rowCount = 0;
  return ERR_OK;
}

// ---- Helpers of service handlers ---------------------------------------------

RTS_RESULT ServerRequestBegin(SRV_REQUEST* pRequest, RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader,
                              RTS_UI8* pbyRequest, RTS_UI32 ulRequestSize, RTS_UI8* pbyReply, RTS_UI32 ulReplySize) {
  // The reader below covers the content size from the header, so that size must not exceed the
  // bytes that the handler was given.
  if (pRequest == nullptr || pHeader == nullptr || ulRequestSize < pHeader->ulContentSize) return ERR_PARAMETER;
  *pRequest = SRV_REQUEST{ulChannelId, pHeader->ulSessionId, pHeader->usServiceId, {}, {}};
  RTS_RESULT result = BTagReaderInit(&pRequest->reader, pbyRequest, pHeader->ulContentSize);
  // The reply writer needs room for a reply header of its own.
  if (result == ERR_OK && pbyReply != nullptr && ulReplySize < BTAG_SERVICE_HEADER_SIZE) return ERR_BUFFERSIZE;
  if (result == ERR_OK) result = BTagWriterInit(&pRequest->writer, pbyReply, ulReplySize);
  return result;
}

// Closes the reply writer and sends what it holds. The available room is read first, before the
// writer is finished.
RTS_RESULT ServerRequestFinish(SRV_REQUEST* pRequest) {
  // A reply that holds nothing because not even a result tag had room did
  // not fit: the dispatcher answers it.
  const bool noRoom = BTagWriterGetAvailableSize(&pRequest->writer) < kSmallestReply;
  RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  RTS_RESULT result = BTagWriterFinish(&pRequest->writer, &content, &size);
  // Both conditions are needed: an empty reply is valid when there was room for a result tag, and
  // a filled one may well use up the buffer. With nothing written and 4 bytes left, the handler
  // returns ERR_BUFFERSIZE, and the dispatcher answers with it.
  if (result == ERR_OK && size == 0 && noRoom) return ERR_BUFFERSIZE;
  return result == ERR_OK ? ServerFinishRequest(pRequest->ulChannelId, content, size) : result;
}

// ERR_NOT_IMPLEMENTED counts as granted, so services also work where the user management has no
// access check; every other result is passed on unchanged.
RTS_RESULT ServerCheckAccessRights(const char* pszObject, RTS_UI32 ulSessionId, USERMGR_RIGHTS rights) {
  const RTS_RESULT result = UserMgrCheckAccessRights(pszObject, ulSessionId, rights);
  return result == ERR_NOT_IMPLEMENTED ? ERR_OK : result;
}

// On false the refusal has been written to the reply and the request finished, so the handler must
// write nothing more and return *pResult. On true *pResult is left untouched, and the handler goes
// on with its reply.
bool ServerRequestHasRights(SRV_REQUEST* pRequest, CMPID cmpId, const char* pszService, const char* pszObject,
                            USERMGR_RIGHTS rights, RTS_RESULT* pResult) {
  const RTS_RESULT result = ServerCheckAccessRights(pszObject, pRequest->ulSessionId, rights);
  if (result == ERR_OK) return true;
  AuditTrailAdd(pRequest->ulSessionId, cmpId, LOG_ERROR, result, 0, "%s %u failed: no rights", pszService,
                pRequest->ulServiceId);
  UserMgrWriteAccessDenied(&pRequest->writer, result, pszObject, rights, pRequest->ulSessionId);
  *pResult = ServerRequestFinish(pRequest);
  return false;
}
