// Service dispatcher: handler registrations in the pool "CmpSrv", the dispatch
// of one request to its group's handler, the error tag, finishing a request
// and the user-notification tag.
#include "CmpSrv.h"

#include <string.h>

#include "CMUtils.h"
#include "CmpAuditTrail.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSrvInternal.h"
#include "SysSemInline.h"

namespace {

struct HandlerEntry {
  RTS_UI32 ulServiceGroup;  // 32-bit form
  SERVICE_HANDLER pfHandler;
};

alignas(8) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(SRV_NUM_STATIC_HANDLERS, sizeof(HandlerEntry))];
RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;

// The request in flight on a channel: where its reply goes. One request per
// channel at a time; the slot is the channel id modulo the slot count.
struct InFlight {
  bool used;
  RTS_UI32 channelId;
  RTS_UI8* reply;      // reply buffer, reply header first
  RTS_UI32 replySize;  // of the whole buffer
};
constexpr RTS_UI32 kChannelSlots = 32;
InFlight s_inFlight[kChannelSlots];
SYSSEM_LOCK s_inFlightLock;

constexpr RTS_UI32 kHeaderSize = BTAG_SERVICE_HEADER_SIZE;
// The smallest reply a handler or the dispatcher writes: one tag of a u16
// result at 2 modulo 4 (the dispatcher's error tag has a three-byte id).
constexpr RTS_UI32 kSmallestReply = 8;
// The fields up to and including the content size must be present.
constexpr RTS_UI32 kMinHeaderSize = offsetof(SERVICE_HEADER, ulContentSize) + 4;

bool Initialised() { return s_hPool != RTS_INVALID_HANDLE; }

// The entry of the group; the pool must be locked.
HandlerEntry* FindEntry(RTS_UI32 ulServiceGroup) {
  for (void* p = MemPoolGetFirstUsedBlock(s_hPool, nullptr); p; p = MemPoolGetNextUsedBlock(s_hPool, p, nullptr)) {
    auto* entry = static_cast<HandlerEntry*>(p);
    if (entry->ulServiceGroup == ulServiceGroup) return entry;
  }
  return nullptr;
}

SERVICE_HANDLER FindHandler(RTS_UI32 ulServiceGroup) {
  if (!Initialised()) return nullptr;
  MemPoolScope lock(s_hPool);
  HandlerEntry* entry = FindEntry(ulServiceGroup);
  return entry ? entry->pfHandler : nullptr;
}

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

void SetInFlight(RTS_UI32 ulChannelId, RTS_UI8* pbyReply, RTS_UI32 ulReplySize) {
  SysSemScope guard(&s_inFlightLock);
  s_inFlight[ulChannelId % kChannelSlots] = {true, ulChannelId, pbyReply, ulReplySize};
}

bool IsInFlight(RTS_UI32 ulChannelId, const RTS_UI8* pbyReply) {
  SysSemScope guard(&s_inFlightLock);
  const InFlight& slot = s_inFlight[ulChannelId % kChannelSlots];
  return slot.used && slot.channelId == ulChannelId && slot.reply == pbyReply;
}

void ClearInFlight(RTS_UI32 ulChannelId, const RTS_UI8* pbyReply) {
  SysSemScope guard(&s_inFlightLock);
  InFlight& slot = s_inFlight[ulChannelId % kChannelSlots];
  if (slot.used && slot.channelId == ulChannelId && slot.reply == pbyReply) slot = {};
}

// Answers the request with the error tag holding the result (empty content
// for a protocol other than the standard one) and sends it: 0, or 15 when
// the reply buffer cannot hold even the error tag (nothing is sent; the
// caller refuses the request).
RTS_RESULT FinishWithError(RTS_UI32 ulChannelId, RTS_UI8* pbyReply, RTS_UI32 ulReplySize, const SERVICE_HEADER& request,
                           RTS_RESULT error) {
  BTAG_WRITER writer;
  RTS_RESULT result = StartReply(&writer, pbyReply, ulReplySize, request);
  if (result == ERR_OK && request.usProtocolId == SERVICE_HEADER_PROTOCOL_ID) {
    const RTS_UI16 code = static_cast<RTS_UI16>(error);
    result = BTagWriterAppendTag(&writer, SRV_TAG_ERROR, BTAG_ALIGN_4_2, 1, &code, sizeof(code));
  }
  RTS_UI32 total = 0;
  if (result == ERR_OK) result = BTagWriterFinishService(&writer, nullptr, &total);
  if (result != ERR_OK) {
    // The reply header stays as written, with no content.
    StartReply(&writer, pbyReply, ulReplySize, request);
    BTagWriterFinishService(&writer, nullptr, nullptr);
    return ERR_BUFFERSIZE;
  }
  ServerFinishRequestSendData(ulChannelId, pbyReply + kHeaderSize, total - kHeaderSize, 0, 0);
  return ERR_OK;
}

RTS_UI32 Min(RTS_UI32 a, RTS_UI32 b) { return a < b ? a : b; }

}  // namespace

extern "C" {

RTS_RESULT ServerRegisterServiceHandler(RTS_UI32 ulServiceGroup, SERVICE_HANDLER pfHandler) {
  if (pfHandler == nullptr) return ERR_PARAMETER;
  if (!Initialised()) return ERR_NOT_INITIALISED;
  MemPoolScope lock(s_hPool);
  if (FindEntry(ulServiceGroup) != nullptr) return ERR_DUPLICATE;
  auto* entry = static_cast<HandlerEntry*>(MemPoolGetBlock2(s_hPool, 1, SRV_COMPONENT_NAME, nullptr));
  if (entry == nullptr) return ERR_NO_MEMORY;
  entry->ulServiceGroup = ulServiceGroup;
  entry->pfHandler = pfHandler;
  MemPoolAppendUsedBlock(entry);
  return ERR_OK;
}

RTS_RESULT ServerUnregisterServiceHandler(RTS_UI32 ulServiceGroup, SERVICE_HANDLER pfHandler) {
  if (!Initialised()) return ERR_NOT_INITIALISED;
  MemPoolScope lock(s_hPool);
  HandlerEntry* entry = FindEntry(ulServiceGroup);
  if (entry == nullptr || entry->pfHandler != pfHandler) return ERR_PARAMETER;
  MemPoolRemoveUsedBlock(entry);
  MemPoolPutBlock(entry);
  return ERR_OK;
}

RTS_RESULT ServerHandleRequest(RTS_UI32 ulChannelId, RTS_UI8* pbyRequest, RTS_UI32 ulRequestSize, RTS_UI8* pbyReply,
                               RTS_UI32 ulReplySize, RTS_UI32 bFirstCall) {
  if (pbyRequest == nullptr || ulRequestSize < kMinHeaderSize) return ERR_L7_REQUEST_SIZE;
  SERVICE_HEADER header = {};
  memcpy(&header, pbyRequest, Min(ulRequestSize, kHeaderSize));
  const RTS_UI32 headerLength = header.usHeaderSize + 4u;
  if (headerLength < kMinHeaderSize || ulRequestSize < headerLength ||
      header.ulContentSize > ulRequestSize - headerLength)
    return ERR_L7_REQUEST_SIZE;
  if (headerLength < kHeaderSize)
    memset(reinterpret_cast<RTS_UI8*>(&header) + headerLength, 0, kHeaderSize - headerLength);
  if (pbyReply == nullptr || ulReplySize < kHeaderSize || reinterpret_cast<RTS_UINTPTR>(pbyReply) % 4 != 0)
    return ERR_PARAMETER;

  RTS_UI8* content = pbyRequest + headerLength;
  RTS_UI8* replyContent = pbyReply + kHeaderSize;
  const RTS_UI32 replyCapacity = ulReplySize - kHeaderSize;
  SetInFlight(ulChannelId, pbyReply, ulReplySize);
  if (bFirstCall) {
    BTAG_WRITER writer;
    if (StartReply(&writer, pbyReply, ulReplySize, header) == ERR_OK)
      BTagWriterFinishService(&writer, nullptr, nullptr);
  }

  RTS_RESULT result;
  if (header.usProtocolId != SERVICE_HEADER_PROTOCOL_ID) {
    // No handlers for other protocols yet: answered with empty content.
    result = ERR_FAILED;
  } else if (SERVICE_HANDLER handler = FindHandler(ServiceGroupOf(header))) {
    // The device service's session check joins here, before the handler.
    result = bFirstCall
                 ? handler(ulChannelId, &header, content, ulRequestSize - headerLength, replyContent, replyCapacity)
                 : ERR_L7_UNKNOWNCMD;
  } else {
    result = ERR_L7_UNKNOWN_GROUP;
  }

  if (result == ERR_CALL_AGAIN) return result;  // the handler finishes it later
  // A handler that finished its request and then failed has been answered.
  RTS_RESULT answered = ERR_OK;
  if (result != ERR_OK && IsInFlight(ulChannelId, pbyReply))
    answered = FinishWithError(ulChannelId, pbyReply, ulReplySize, header, result);
  ClearInFlight(ulChannelId, pbyReply);
  return answered;
}

RTS_RESULT ServerFinishRequest(RTS_UI32 ulChannelId, RTS_UI8* pbyReply, RTS_UI32 ulReplySize) {
  return ServerFinishRequestSendData(ulChannelId, pbyReply, ulReplySize, 0, 0);
}

RTS_RESULT ServerFinishRequestSendData(RTS_UI32 ulChannelId, RTS_UI8* pbyReply, RTS_UI32 ulReplySize, RTS_UI32,
                                       RTS_UI32) {
  SysSemScope guard(&s_inFlightLock);
  InFlight& slot = s_inFlight[ulChannelId % kChannelSlots];
  if (!slot.used || slot.channelId != ulChannelId) return ERR_FAILED;
  if (pbyReply != slot.reply + kHeaderSize) {
    LogAdd(STD_LOGGER, CMPID_CmpSrv, LOG_ERROR, ERR_PARAMETER, 1,
           "Invalid content pointer in call to ServerFinishRequestSendData");
    return ERR_PARAMETER;
  }
  if (ulReplySize > slot.replySize - kHeaderSize) return ERR_PARAMETER;
  memcpy(slot.reply + offsetof(SERVICE_HEADER, ulContentSize), &ulReplySize, sizeof(ulReplySize));
  // Sent: the reply stays in the caller's buffer.
  slot = {};
  return ERR_OK;
}

RTS_RESULT ServerWriteUserNotification(BTAG_WRITER* pWriter, SERVICE_BUFFER reply) {
  return ServerWriteUserNotificationTag(pWriter, reply, SRV_TAG_USER_NOTIFICATION);
}

RTS_RESULT ServerWriteUserNotificationTag(BTAG_WRITER* pWriter, SERVICE_BUFFER reply, RTS_UI16 usTagId) {
  if (pWriter == nullptr) return ERR_PARAMETER;
  LOG_ENTRY entry;
  if (LogGetUserNotification(&entry) != ERR_OK) return ERR_NO_OBJECT;
  RTS_RESULT result = ERR_OK;
  if (usTagId == SRV_TAG_USER_NOTIFICATION) result = BTagWriterInit(pWriter, reply.pData, reply.ulSize);
  char name[33] = "";
  if (CMGetComponentName(entry.CmpId, name, sizeof(name)) != ERR_OK) name[0] = 0;
  entry.szInfo[sizeof(entry.szInfo) - 1] = 0;
  const RTS_UI32 numbers[4] = {entry.CmpId, entry.iClassId, entry.iErrorId, entry.iInfoId};
  if (result == ERR_OK) result = BTagWriterStartTag(pWriter, usTagId, BTAG_ALIGN_4, 0);
  if (result == ERR_OK) result = BTagWriterAppendBlob(pWriter, numbers, sizeof(numbers));
  if (result == ERR_OK) result = BTagWriterAppendBlob(pWriter, name, CMUtlStrLen(name));
  if (result == ERR_OK) result = BTagWriterAppendBlob(pWriter, "|", 1);
  if (result == ERR_OK) result = BTagWriterAppendBlob(pWriter, entry.szInfo, CMUtlStrLen(entry.szInfo));
  if (result == ERR_OK) result = BTagWriterAppendFillBytes(pWriter, 0, BTAG_ALIGN_4);
  if (result == ERR_OK) result = BTagWriterEndTag(pWriter, usTagId);
  return result;
}

}  // extern "C"

RTS_RESULT SrvInit() {
  RTS_RESULT result = ERR_OK;
  s_hPool = MemPoolCreateStatic(sizeof(HandlerEntry), sizeof(s_poolMemory), s_poolMemory, &result);
  return result;
}

RTS_RESULT SrvInit3() {
  SrvSessionIdSeed(static_cast<RTS_I32>(reinterpret_cast<RTS_UINTPTR>(s_hPool)));
  return ERR_OK;
}

RTS_RESULT SrvExit() {
  if (Initialised()) MemPoolDelete(s_hPool, SRV_COMPONENT_NAME);
  s_hPool = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_RESULT ServerRequestBegin(SRV_REQUEST* pRequest, RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader,
                              RTS_UI8* pbyRequest, RTS_UI32 ulRequestSize, RTS_UI8* pbyReply, RTS_UI32 ulReplySize) {
  if (pRequest == nullptr || pHeader == nullptr || ulRequestSize < pHeader->ulContentSize) return ERR_PARAMETER;
  *pRequest = SRV_REQUEST{ulChannelId, pHeader->ulSessionId, pHeader->usServiceId, {}, {}};
  RTS_RESULT result = BTagReaderInit(&pRequest->reader, pbyRequest, pHeader->ulContentSize);
  // The reply writer needs room for a reply header of its own.
  if (result == ERR_OK && pbyReply != nullptr && ulReplySize < BTAG_SERVICE_HEADER_SIZE) return ERR_BUFFERSIZE;
  if (result == ERR_OK) result = BTagWriterInit(&pRequest->writer, pbyReply, ulReplySize);
  return result;
}

RTS_RESULT ServerRequestFinish(SRV_REQUEST* pRequest) {
  // A reply that holds nothing because not even a result tag had room did
  // not fit: the dispatcher answers it.
  const bool noRoom = BTagWriterGetAvailableSize(&pRequest->writer) < kSmallestReply;
  RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  RTS_RESULT result = BTagWriterFinish(&pRequest->writer, &content, &size);
  if (result == ERR_OK && size == 0 && noRoom) return ERR_BUFFERSIZE;
  return result == ERR_OK ? ServerFinishRequest(pRequest->ulChannelId, content, size) : result;
}

RTS_RESULT ServerCheckAccessRights(const char* pszObject, RTS_UI32 ulSessionId, USERMGR_RIGHTS rights) {
  const RTS_RESULT result = UserMgrCheckAccessRights(pszObject, ulSessionId, rights);
  return result == ERR_NOT_IMPLEMENTED ? ERR_OK : result;
}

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
