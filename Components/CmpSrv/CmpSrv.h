// Service dispatcher: the layer-7 entry of the online protocol. The secure
// channel hands it every complete plain request with the channel's reply
// buffer. The dispatcher checks the service header and the request's declared
// sizes, checks the session through the device service (DevCheckSession,
// found by name: a runtime without a device service has no sessions to
// check), writes the reply header, and runs the handler registered for the
// request's service group with the request content and the reply buffer
// behind the reply header; failures are answered with its error tag.
//
// By default ("AsyncServices" of section "CmpSrv") every handler runs in the
// asynchronous service task of its channel (one per channel row, priority
// SRV_ASYNC_TASK_PRIORITY, task group SRV_ASYNC_TASK_GROUP) and the dispatcher
// answers ERR_CALL_AGAIN; the handler's ServerFinishRequest sends the reply
// through the secure channel. Service groups may also be served through
// events that IEC applications or components create with provider
// CMPID_CmpSrv, and other protocols through protocol handlers.
#pragma once

#include <string.h>

#include "CM.h"
#include "CmpBinTagUtil.h"
#include "CmpChannelServer.h"
#include "CmpUserMgr.h"

#define CMPID_CmpSrv 0x1Cu
#define SRV_COMPONENT_NAME "CmpSrv"

// Service groups (the low half of the 32-bit group of a request).
#define SG_DEVICE 1u
#define SG_APPLICATION 2u
#define SG_MONITORING 3u
#define SG_VISUALISATION 4u
#define SG_LOG 5u
#define SG_SETTINGS 6u
#define SG_ETHERNET 7u
#define SG_FILE_TRANSFER 8u
#define SG_VARIABLE_ACCESS 9u
#define SG_IO_MANAGER 11u
#define SG_USER_MANAGEMENT 12u
#define SG_TRACE 15u
#define SG_SHELL 17u
#define SG_BREAKPOINTS 18u
#define SG_FORCING 19u
#define SG_ALARMS 24u
#define SG_MONITORING_EXPRESSIONS 27u
#define SG_CERTIFICATES 34u

// Tags the dispatcher writes: the error tag (u16 result, content at 2 modulo
// 4) that forms the whole reply of a failed request, and the user
// notification.
#define SRV_TAG_ERROR 0xFF7Fu
#define SRV_TAG_USER_NOTIFICATION 0xFF7Du

// Results of the dispatch.
#define ERR_L7_REQUEST_SIZE 54u    /* request shorter than its header or content size */
#define ERR_L7_INVALID_SESSION 28u /* the request's session is not valid on its channel */
#define ERR_L7_ASYNC_EXCEPTION 76u /* an exception in an asynchronous handler */
#define ERR_L7_UNKNOWN_GROUP 769u  /* no handler for the service group */

// The asynchronous service tasks: one per channel row, named
// "Async_SrvServiceHandler_<row, three digits>".
#define SRV_ASYNC_TASK_NAME "Async_SrvServiceHandler"
#define SRV_ASYNC_TASK_NAME_SIZE 28u
#define SRV_ASYNC_TASK_PRIORITY 128u
#define SRV_ASYNC_TASK_GROUP "Asynchronous Operations"
// Settings: "AsyncServices" of section "CmpSrv" (default 1) runs every group
// asynchronously; the same key of "CmpApp" and of "CmpFileTransfer" (default
// 0) runs only group SG_APPLICATION or SG_FILE_TRANSFER so.
#define SRV_KEY_ASYNC_SERVICES "AsyncServices"
// Channel rows assumed when no channel server answers.
#define SRV_DEFAULT_CHANNELS 32u

// Protocol handlers for protocol ids other than SERVICE_HEADER_PROTOCOL_ID.
#define SRV_MAX_PROTOCOL_HANDLERS 5u

// Service groups served through events: an event of provider CMPID_CmpSrv
// whose id is SRV_EVENT_GROUP_FIRST or above, or one of 16, 22, 23, 25, 28
// and 30, serves the group of that number. Its callback receives a
// SERVICE_EVENT_PARAM (EVTPARAMID_SrvService, EVTVERSION_SrvService), writes
// its answer into the reply content, sets ulReplySize and result ERR_OK; or
// sets ERR_RETRY to have the request offered again (result preset
// ERR_CALL_AGAIN then).
#define SRV_EVENT_GROUP_FIRST 36u
#define EVTPARAMID_SrvService 1
#define EVTVERSION_SrvService 2

// Room for the handler entries in static memory; the pool grows on the heap.
#define SRV_NUM_STATIC_HANDLERS 35u

// A service handler: the request's header, its content and content size, the
// reply buffer behind the reply header and its capacity. ERR_OK: the handler
// has finished the request itself (ServerFinishRequest, exactly once);
// ERR_CALL_AGAIN: it finishes it later; any other result is answered with the
// error tag.
typedef RTS_RESULT (*SERVICE_HANDLER)(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader, RTS_UI8* pbyRequest,
                                      RTS_UI32 ulRequestSize, RTS_UI8* pbyReply, RTS_UI32 ulReplySize);

// The second form of a service handler, with one more first argument that
// the dispatcher passes as RTS_INVALID_HANDLE.
typedef RTS_RESULT (*SERVICE_HANDLER2)(RTS_HANDLE hReserved, RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader,
                                       RTS_UI8* pbyRequest, RTS_UI32 ulRequestSize, RTS_UI8* pbyReply,
                                       RTS_UI32 ulReplySize);

// The record of a request of an event-served group.
typedef struct {
  RTS_UI32 ulChannelId;
  const SERVICE_HEADER* pHeader;
  RTS_UI8* pbyRequest;
  RTS_UI32 ulRequestSize;
  RTS_UI8* pbyReply;
  RTS_UI32 ulReplySize;  // in: the capacity; a callback that answers sets the size written
  RTS_RESULT Result;     // preset ERR_L7_UNKNOWNCMD on the first call, ERR_CALL_AGAIN on a retry
} SERVICE_EVENT_PARAM;

#ifdef __cplusplus
extern "C" {
#endif

// ERR_OK; ERR_PARAMETER for a null handler; ERR_NOT_INITIALISED before the
// dispatcher is initialised (CH_INIT); ERR_DUPLICATE when the group has a
// handler already; ERR_NO_MEMORY without memory.
RTS_RESULT ServerRegisterServiceHandler(RTS_UI32 ulServiceGroup, SERVICE_HANDLER pfHandler);
// The same for the second handler form.
RTS_RESULT ServerRegisterServiceHandler2(RTS_UI32 ulServiceGroup, SERVICE_HANDLER2 pfHandler);
// ERR_OK after removing the group's entry with this handler (either form,
// the second cast to SERVICE_HANDLER); ERR_PARAMETER when there is none;
// ERR_NOT_INITIALISED before initialisation.
RTS_RESULT ServerUnregisterServiceHandler(RTS_UI32 ulServiceGroup, SERVICE_HANDLER pfHandler);
// A handler for requests whose protocol id is not SERVICE_HEADER_PROTOCOL_ID
// (no session check; the dispatcher pre-fills the reply header as for a
// standard request). ERR_OK; ERR_PARAMETER for a null handler; ERR_DUPLICATE
// when this handler is registered already; ERR_NO_BUFFER when all
// SRV_MAX_PROTOCOL_HANDLERS entries are taken.
RTS_RESULT ServerRegisterProtocolHandler(RTS_UI16 usProtocolId, SERVICE_HANDLER pfHandler);

// Hands one complete request (service header and content) with the channel's
// reply buffer to the dispatcher (the secure channel's plain road). ERR_OK
// answered (or nothing to answer); ERR_CALL_AGAIN pending, the reply follows
// through ServerFinishRequest; ERR_RETRY handed back, to be offered again
// with bFirstCall 0; ERR_L7_REQUEST_SIZE for a request shorter than its
// header or its content size (nothing is written); ERR_PARAMETER for a reply
// buffer that cannot hold the reply header; ERR_NOT_INITIALISED before
// CH_INIT3; a failure to start the asynchronous service task. bFirstCall 0
// is a retry of a request handed back earlier, whose reply header stays as
// written the first time.
RTS_RESULT ServerHandleRequest(RTS_UI32 ulChannelId, RTS_UI8* pbyRequest, RTS_UI32 ulRequestSize, RTS_UI8* pbyReply,
                               RTS_UI32 ulReplySize, RTS_UI32 bFirstCall);

// Hands the reply written behind the reply header to the layers below
// (through the secure channel), once per request: ERR_FAILED when the channel
// has no request in flight or no reply buffer, ERR_PARAMETER when the content
// does not start right behind the reply header (logged) or is larger than the
// reply buffer, else the result of sending.
RTS_RESULT ServerFinishRequest(RTS_UI32 ulChannelId, RTS_UI8* pbyReply, RTS_UI32 ulReplySize);
// The same, asking the channel to be closed with the reason after the reply.
RTS_RESULT ServerFinishRequestSendData(RTS_UI32 ulChannelId, RTS_UI8* pbyReply, RTS_UI32 ulReplySize, RTS_UI32 bClose,
                                       RTS_UI32 ulCloseReason);

// Writes the pending user notification of the log as tag
// SRV_TAG_USER_NOTIFICATION {u32 component id, u32 class, u32 error id, u32
// info id, component name, "|", text, zero fill to 4}, first starting the
// writer again over the reply buffer; ERR_NO_OBJECT and nothing written when
// none is pending.
RTS_RESULT ServerWriteUserNotification(BTAG_WRITER* pWriter, SERVICE_BUFFER reply);
// The same with the given tag id; other ids than SRV_TAG_USER_NOTIFICATION are
// written at the writer's current position.
RTS_RESULT ServerWriteUserNotificationTag(BTAG_WRITER* pWriter, SERVICE_BUFFER reply, RTS_UI16 usTagId);

// Forwarders to the channel layer's diagnostics through the secure channel
// (channel count, one row of the channel table, the transfer status of a
// channel); also offered by name to neighbours that may run without the
// dispatcher.
RTS_RESULT ServerGetMaxChannels(RTS_UI16* pusMaxChannels);
// *pulSize in: room of pInfo (56); out: 0 for a free row, else 56.
RTS_RESULT ServerGetChannelInfo(RTS_I32 iRow, RTS_UI32* pulState, CHANNEL_INFO* pInfo, RTS_UI32* pulSize);
RTS_RESULT ServerGetChannelStatus(RTS_UI16 usChannelId, RTS_UI16* pusStatus, RTS_UI8* pbyShift, RTS_UI32* pulDone,
                                  RTS_UI32* pulTotal);

// A 32-bit random number: a session id, a channel id or a channel check
// value. From the crypto component's random generator, else from the MD5
// digest of clocks, the device's identity and a counter, so that it never
// fails: always ERR_OK. Any value can come out; callers that need to avoid
// some draw again.
RTS_RESULT ServerGenerateSessionId(RTS_UI32* pulSessionId);

RTS_RESULT CmpSrvEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}

#include <string>

// One request being served by a service handler: where it came from, a
// reader over its content and a writer over the reply buffer.
struct SRV_REQUEST {
  RTS_UI32 ulChannelId;
  RTS_UI32 ulSessionId;
  RTS_UI32 ulServiceId;
  BTAG_READER reader;
  BTAG_WRITER writer;
};

// The start of every service handler: ERR_PARAMETER when the request holds less
// than its header's content size, ERR_BUFFERSIZE when the reply buffer cannot
// hold a reply (the dispatcher answers with its error tag); otherwise the
// reader and writer are opened (their result is the answer).
RTS_RESULT ServerRequestBegin(SRV_REQUEST* pRequest, RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader,
                              RTS_UI8* pbyRequest, RTS_UI32 ulRequestSize, RTS_UI8* pbyReply, RTS_UI32 ulReplySize);
// Finishes the reply written so far and hands it to ServerFinishRequest; 15
// for a reply left empty in a buffer without room for even a result tag,
// which the handler returns for the dispatcher to answer.
RTS_RESULT ServerRequestFinish(SRV_REQUEST* pRequest);

// The session's right on a user-management object. A runtime without user
// management (ERR_NOT_IMPLEMENTED) has no rights to check: granted.
RTS_RESULT ServerCheckAccessRights(const char* pszObject, RTS_UI32 ulSessionId, USERMGR_RIGHTS rights);
// The request's session needs the right on the object. When it is refused,
// the audit trail records "<pszService> <service id> failed: no rights", the
// reply carries the access-denied answer and the request is finished: false,
// with the finish's result in *pResult, which the handler returns.
bool ServerRequestHasRights(SRV_REQUEST* pRequest, CMPID cmpId, const char* pszService, const char* pszObject,
                            USERMGR_RIGHTS rights, RTS_RESULT* pResult);

// For service handlers: writes reply tags as one chain and keeps the first
// error, so that a reply is checked once (and cut back with a save point).
class SrvReplyWriter {
 public:
  explicit SrvReplyWriter(BTAG_WRITER* pWriter) : w_(pWriter) {}
  RTS_RESULT result() const { return result_; }

  // A parent tag; ulMinLenBytes reserves its length field (0 = 1 byte).
  SrvReplyWriter& Begin(RTS_UI32 ulTagId, RTS_UI32 ulMinLenBytes = 0) {
    return Do([&] { return BTagWriterStartTag(w_, ulTagId, BTAG_ALIGN_4, ulMinLenBytes); });
  }
  SrvReplyWriter& End(RTS_UI32 ulTagId) {
    return Do([&] { return BTagWriterEndTag(w_, ulTagId); });
  }
  SrvReplyWriter& U32(RTS_UI32 ulTagId, RTS_UI32 ulValue) {
    return Do([&] { return BTagWriterAppendTag(w_, ulTagId, BTAG_ALIGN_4, 0, &ulValue, sizeof(ulValue)); });
  }
  // Bytes, content 4-aligned, zero fill to 4.
  SrvReplyWriter& Blob(RTS_UI32 ulTagId, const void* pData, RTS_UI32 ulSize) {
    return Do([&] { return BTagWriterAppendTag(w_, ulTagId, BTAG_ALIGN_4, 1, pData, ulSize); });
  }
  // Text with its terminator and zero fill to 4, content at 2 modulo 4 unless
  // told otherwise; null is the empty text.
  SrvReplyWriter& Text(RTS_UI32 ulTagId, const char* pszText, RTS_UI32 ulAlignment = BTAG_ALIGN_4_2,
                       RTS_UI32 ulMinLenBytes = 0) {
    return Do([&] {
      RTS_RESULT r = BTagWriterStartTag(w_, ulTagId, ulAlignment, ulMinLenBytes);
      if (r == ERR_OK) r = BTagWriterAppendString(w_, pszText ? pszText : "");
      if (r == ERR_OK) r = BTagWriterAppendFillBytes(w_, 0, BTAG_ALIGN_4);
      if (r == ERR_OK) r = BTagWriterEndTag(w_, ulTagId);
      return r;
    });
  }
  // A u16 code at 2 modulo 4, followed by further bytes and zero fill to 4.
  SrvReplyWriter& U16(RTS_UI32 ulTagId, RTS_RESULT code, const void* pTail = nullptr, RTS_UI32 ulTailSize = 0) {
    return Do([&] {
      const RTS_UI16 us = static_cast<RTS_UI16>(code);
      RTS_RESULT r = BTagWriterStartTag(w_, ulTagId, BTAG_ALIGN_4_2, 0);
      if (r == ERR_OK) r = BTagWriterAppendBlob(w_, &us, sizeof(us));
      if (r == ERR_OK && ulTailSize) r = BTagWriterAppendBlob(w_, pTail, ulTailSize);
      if (r == ERR_OK) r = BTagWriterAppendFillBytes(w_, 0, BTAG_ALIGN_4);
      if (r == ERR_OK) r = BTagWriterEndTag(w_, ulTagId);
      return r;
    });
  }

 private:
  template <typename Step>
  SrvReplyWriter& Do(Step step) {
    if (result_ == ERR_OK) result_ = step();
    return *this;
  }
  BTAG_WRITER* w_;
  RTS_RESULT result_ = ERR_OK;
};

// For service handlers reading a request level by level. Enters the next tag
// of the current level: false at the end of the level (the enclosing tag has
// been left) or on a read error (in *pResult).
inline bool SrvReaderEnter(BTAG_READER* pReader, RTS_UI32* pulTagId, RTS_RESULT* pResult) {
  RTS_I32 status = BTAG_STATUS_END_OF_DATA;
  *pResult = BTagReaderMoveNext(pReader, &status);
  if (*pResult != ERR_OK || status != BTAG_STATUS_TAG) return false;
  return BTagReaderGetTagId(pReader, pulTagId) == ERR_OK;
}
// Leaves the current tag, however much of it was read.
inline RTS_RESULT SrvReaderLeave(BTAG_READER* pReader) {
  RTS_I32 status = 0;
  RTS_RESULT result = BTagReaderSkipContent(pReader);
  return result == ERR_OK ? BTagReaderMoveNext(pReader, &status) : result;
}
// The content of the current data tag.
inline RTS_RESULT SrvReaderContent(BTAG_READER* pReader, const RTS_UI8** ppContent, RTS_UI32* pulSize) {
  RTS_UI8* content = nullptr;
  RTS_RESULT result = BTagReaderGetContent(pReader, &content, pulSize);
  *ppContent = content;
  return result;
}
// A visitor's answer to SrvForEachTag for a parent tag whose children it
// walked with a walk of its own, which has left the tag already.
inline constexpr RTS_RESULT SRV_WALKED_CHILDREN = 0xFFFFFFFFu;
// Walks the tags of the current level in order: the visitor gets each tag's
// id and whether it is a data tag, and the walk leaves each tag after its
// visit, and the enclosing tag at the level's end. A visitor's answer other
// than ERR_OK and SRV_WALKED_CHILDREN ends the walk with that result, as
// does a read error.
template <typename Visit>
RTS_RESULT SrvForEachTag(BTAG_READER* pReader, Visit visit) {
  RTS_UI32 id = 0;
  RTS_RESULT result = ERR_OK;
  while (SrvReaderEnter(pReader, &id, &result)) {
    RTS_UI32 isData = 0;
    BTagReaderIsDataTag(pReader, &isData);
    result = visit(id, isData != 0);
    if (result == SRV_WALKED_CHILDREN) continue;
    if (result != ERR_OK) return result;
    if ((result = SrvReaderLeave(pReader)) != ERR_OK) return result;
  }
  return result;
}
// The u32 content of the current data tag, which must be exactly four bytes.
inline bool SrvReadU32(BTAG_READER* pReader, RTS_UI32* pulValue) {
  const RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  if (SrvReaderContent(pReader, &content, &size) != ERR_OK || size != sizeof(RTS_UI32)) return false;
  memcpy(pulValue, content, sizeof(*pulValue));
  return true;
}
// The text of a content: up to its first NUL, or all of it.
inline std::string SrvText(const RTS_UI8* pContent, RTS_UI32 ulSize) {
  if (pContent == nullptr || ulSize == 0) return std::string();
  const char* text = reinterpret_cast<const char*>(pContent);
  return std::string(text, strnlen(text, ulSize));
}
#endif
