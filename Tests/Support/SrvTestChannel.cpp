// The channel server's stand-in for in-process tests of online services.
#include "SrvTestChannel.h"

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "CMPComponent.h"
#include "CmpDevice.h"
#include "CmpEventMgr.h"
#include "CmpSecureChannel.h"

namespace {

// How long a test waits for a reply or for a handed-back request to be
// taken: far beyond what any request needs, so that only a lost reply fails.
constexpr auto kPatience = std::chrono::seconds(30);
constexpr RTS_UI32 kCloseHandlingFailed = 394;

struct Channel {
  bool open = false;
  RTS_UI16 id = 0;
  bool processing = false;
  // A request was handed on and a handler may still run for it: set with
  // the hand-off, cleared with its answer or when nothing was left running.
  bool inFlight = false;
  // Exactly as large as asked, so that an access past the end is noticed.
  std::vector<RTS_UI8> request, reply;
  RTS_UI32 requestSize = 0, capacity = 0;
  bool answered = false;
  RTS_UI32 replySize = 0;
  bool closed = false;
  RTS_UI32 closeReason = 0;
  std::vector<RTS_UI16> peer;
};

SrvTestChannelDiagnostics s_diagnostics = {};
std::mutex s_lock;
std::condition_variable s_changed;
Channel s_channels[SRV_TEST_CHANNEL_COUNT];
// The buffers of channels whose slot another channel took while their
// request still ran: its handler may still write the reply in its row's
// service task, so they stay valid until the runtime ends, as the channel
// server's buffers do. Those of a channel with nothing running go at once.
std::vector<std::vector<RTS_UI8>> s_retired;
RTS_HANDLE s_hClose = RTS_INVALID_HANDLE, s_hCloseInternal = RTS_INVALID_HANDLE, s_hOpen = RTS_INVALID_HANDLE;

Channel* Find(RTS_UI16 id) {
  Channel& c = s_channels[id % SRV_TEST_CHANNEL_COUNT];
  return c.open && c.id == id ? &c : nullptr;
}

void PostClose(RTS_UI16 id, RTS_UI32 reason) {
  SRV_TEST_CLOSE_CHANNEL record = {id, 0xFFFF, reason};
  if (s_hClose != RTS_INVALID_HANDLE) EventPostArgs(s_hClose, 1, 1, &record);
  if (s_hCloseInternal != RTS_INVALID_HANDLE) EventPostArgs(s_hCloseInternal, 1, 1, &record);
}

void Close(RTS_UI16 id, RTS_UI32 reason) {
  {
    std::lock_guard<std::mutex> guard(s_lock);
    Channel* c = Find(id);
    if (c == nullptr) return;
    c->open = false;
    c->closed = true;
    c->closeReason = reason;
  }
  s_changed.notify_all();
  PostClose(id, reason);
}

RTS_RESULT FinishRequest(RTS_UI16 id, const RTS_UI8* pbyReply, RTS_UI32 ulSize, RTS_UI32 bClose, RTS_UI32 ulReason) {
  {
    std::lock_guard<std::mutex> guard(s_lock);
    Channel* c = Find(id);
    if (c == nullptr || !c->processing) return ERR_FAILED;
    if (pbyReply != c->reply.data() || ulSize > c->capacity) return ERR_PARAMETER;
    c->answered = true;
    c->replySize = ulSize;
    c->processing = false;
    c->inFlight = false;
    // A reply with the close flag and the close are seen together, as the
    // channel server closes the channel right behind such a reply.
    if (bClose) {
      c->open = false;
      c->closed = true;
      c->closeReason = ulReason;
    }
  }
  s_changed.notify_all();
  if (bClose) PostClose(id, ulReason);
  return ERR_OK;
}

RTS_RESULT GetChannelBuffers(RTS_UI16 id, SERVICE_BUFFER* pRequest, SERVICE_BUFFER* pReply) {
  std::lock_guard<std::mutex> guard(s_lock);
  Channel* c = Find(id);
  if (c == nullptr || !c->processing || pRequest == nullptr || pReply == nullptr) return ERR_FAILED;
  *pRequest = {c->request.data(), c->requestSize};
  *pReply = {c->reply.data(), c->capacity};
  return ERR_OK;
}

RTS_RESULT GetMaxChannels(RTS_UI16* pusMax) {
  if (s_diagnostics.pfGetMaxChannels) return s_diagnostics.pfGetMaxChannels(pusMax);
  if (pusMax == nullptr) return ERR_PARAMETER;
  *pusMax = SRV_TEST_CHANNEL_COUNT;
  return ERR_OK;
}

RTS_RESULT GetBufferSize(RTS_UI32* pulSize) {
  if (pulSize == nullptr) return ERR_PARAMETER;
  *pulSize = SRV_TEST_CHANNEL_BUFFER_SIZE;
  return ERR_OK;
}

RTS_RESULT GetChannelInfo(RTS_I32 iRow, RTS_UI32* pulState, CHANNEL_INFO* pInfo, RTS_UI32* pulSize) {
  if (s_diagnostics.pfGetChannelInfo) return s_diagnostics.pfGetChannelInfo(iRow, pulState, pInfo, pulSize);
  if (iRow < 0 || iRow >= static_cast<RTS_I32>(SRV_TEST_CHANNEL_COUNT) || pulState == nullptr || pulSize == nullptr)
    return ERR_PARAMETER;
  if (pInfo != nullptr && *pulSize < sizeof(CHANNEL_INFO)) return ERR_BUFFERSIZE;
  std::lock_guard<std::mutex> guard(s_lock);
  const Channel& c = s_channels[iRow];
  *pulState = c.open ? CHANNEL_STATE_OPEN : CHANNEL_STATE_FREE;
  if (!c.open) {
    *pulSize = 0;
    return ERR_OK;
  }
  *pulSize = sizeof(CHANNEL_INFO);
  if (pInfo == nullptr) return ERR_OK;
  memset(pInfo, 0, sizeof(*pInfo));
  const size_t words = c.peer.size() < CHANNEL_INFO_MAX_ADDRESS_WORDS ? c.peer.size() : CHANNEL_INFO_MAX_ADDRESS_WORDS;
  pInfo->byPeerAddressLength = static_cast<RTS_UI8>(words);
  for (size_t i = 0; i < words; i++) pInfo->ausPeerAddress[i] = c.peer[i];
  pInfo->ulChannelId = c.id;
  pInfo->ulCapacity = c.capacity;
  return ERR_OK;
}

RTS_RESULT GetChannelStatus(RTS_UI16 id, RTS_UI16* pusStatus, RTS_UI8* pbyShift, RTS_UI32* pulDone,
                            RTS_UI32* pulTotal) {
  if (s_diagnostics.pfGetChannelStatus)
    return s_diagnostics.pfGetChannelStatus(id, pusStatus, pbyShift, pulDone, pulTotal);
  std::lock_guard<std::mutex> guard(s_lock);
  const Channel* c = Find(id);
  if (c == nullptr) return ERR_FAILED;
  if (pusStatus) *pusStatus = c->processing ? CHANNEL_STATUS_PROCESSING : CHANNEL_STATUS_IDLE;
  if (pbyShift) *pbyShift = 0;
  if (pulDone) *pulDone = 0;
  if (pulTotal) *pulTotal = 0;
  return ERR_OK;
}

const CMP_EXPORT_ENTRY s_exports[] = {CMP_EXPORT(FinishRequest, "NetServerFinishRequest", 0, CM_EXPORT_VERSION),
                                      CMP_EXPORT(GetChannelBuffers, "NetServerGetChannelBuffers", 0, CM_EXPORT_VERSION),
                                      CMP_EXPORT(GetMaxChannels, "NetServerGetMaxChannels", 0, CM_EXPORT_VERSION),
                                      CMP_EXPORT(GetBufferSize, "NetServerGetBufferSize", 0, CM_EXPORT_VERSION),
                                      CMP_EXPORT(GetChannelInfo, "NetServerGetChannelInfo", 0, CM_EXPORT_VERSION),
                                      CMP_EXPORT(GetChannelStatus, "NetServerGetChannelStatus", 0, CM_EXPORT_VERSION),
                                      CMP_EXPORT_END};

RTS_RESULT Exports() { return CMRegisterApi(s_exports, nullptr, 0, CMPID_CmpChannelServer); }

RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  if (ulHook == CH_INIT2) {
    {
      std::lock_guard<std::mutex> guard(s_lock);
      for (Channel& c : s_channels) c = Channel();
      s_retired.clear();
    }
    s_hClose = EventCreate(SRV_TEST_EVT_CLOSE_CHANNEL, CMPID_CmpChannelServer, nullptr);
    s_hOpen = EventCreate(SRV_TEST_EVT_OPEN_CHANNEL, CMPID_CmpChannelServer, nullptr);
    s_hCloseInternal = EventCreate(SRV_TEST_EVT_CLOSE_CHANNEL_INTERNAL, CMPID_CmpChannelServer, nullptr);
  } else if (ulHook == CH_EXIT_COMM) {
    for (RTS_UI16 i = 0; i < SRV_TEST_CHANNEL_COUNT; i++) {
      RTS_UI16 id = 0;
      {
        std::lock_guard<std::mutex> guard(s_lock);
        if (!s_channels[i].open) continue;
        id = s_channels[i].id;
      }
      Close(id, 395);
    }
  } else if (ulHook == CH_EXIT2) {
    for (RTS_HANDLE* h : {&s_hClose, &s_hOpen, &s_hCloseInternal}) {
      if (*h != RTS_INVALID_HANDLE) EventDelete(*h);
      *h = RTS_INVALID_HANDLE;
    }
  }
  return ERR_OK;
}

}  // namespace

RTS_EXTERN_C RTS_RESULT SrvTestChannelEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpChannelServer, Hook, Exports);
}

namespace {

// Takes the request into the channel (opened when it is not); the request
// and reply buffers, for the hand-off.
void Prepare(RTS_UI16 usChannelId, const std::vector<RTS_UI8>& request, RTS_UI32 ulCapacity, RTS_UI8** ppIn,
             RTS_UI8** ppReply) {
  bool opened = false;
  {
    std::lock_guard<std::mutex> guard(s_lock);
    Channel& c = s_channels[usChannelId % SRV_TEST_CHANNEL_COUNT];
    if (!(c.open && c.id == usChannelId)) {
      if (c.inFlight) {
        s_retired.push_back(std::move(c.request));
        s_retired.push_back(std::move(c.reply));
      }
      c = Channel();
      c.open = true;
      c.id = usChannelId;
      c.peer = {usChannelId};
      opened = true;
    }
    c.request = request;
    c.requestSize = static_cast<RTS_UI32>(request.size());
    c.reply.assign(ulCapacity, 0);
    c.capacity = ulCapacity;
    c.processing = true;
    c.answered = c.closed = false;
    c.replySize = 0;
    *ppIn = c.request.data();
    *ppReply = c.reply.data();
  }
  if (opened && s_hOpen != RTS_INVALID_HANDLE) {
    SRV_TEST_CLOSE_CHANNEL record = {usChannelId, 0xFFFF, 0};
    EventPostArgs(s_hOpen, 2, 1, &record);
  }
}

// The buffers of a channel that holds a request.
bool Buffers(RTS_UI16 usChannelId, RTS_UI8** ppIn, RTS_UI32* pulSize, RTS_UI8** ppReply, RTS_UI32* pulCapacity) {
  std::lock_guard<std::mutex> guard(s_lock);
  Channel* c = Find(usChannelId);
  if (c == nullptr) return false;
  *ppIn = c->request.data();
  *pulSize = c->requestSize;
  *ppReply = c->reply.data();
  *pulCapacity = c->capacity;
  return true;
}

// As the channel server: a refused request closes the channel.
void CloseWhenRefused(RTS_UI16 usChannelId, RTS_RESULT r) {
  if (r != ERR_OK && r != ERR_CALL_AGAIN && r != ERR_RETRY)
    Close(usChannelId, r == ERR_SECCHAN_REFUSED || r == ERR_SECCHAN_NO_SESSION ? r : kCloseHandlingFailed);
}

}  // namespace

RTS_RESULT SrvTestChannelHandOff(RTS_UI16 usChannelId, const std::vector<RTS_UI8>& request, RTS_UI32 ulCapacity,
                                 RTS_UI32 bFirstCall) {
  RTS_UI8* in = nullptr;
  RTS_UI8* reply = nullptr;
  RTS_UI32 size = 0;
  if (bFirstCall || !Buffers(usChannelId, &in, &size, &reply, &ulCapacity)) {
    Prepare(usChannelId, request, ulCapacity, &in, &reply);
    size = static_cast<RTS_UI32>(request.size());
  }
  {
    std::lock_guard<std::mutex> guard(s_lock);
    if (Channel* c = Find(usChannelId)) c->inFlight = true;
  }
  const RTS_RESULT r = ServerAppHandleRequest(usChannelId, in, size, reply, ulCapacity, bFirstCall);
  if (r != ERR_CALL_AGAIN) {
    // Answered, refused or handed back: no handler runs for it any more.
    std::lock_guard<std::mutex> guard(s_lock);
    Channel& c = s_channels[usChannelId % SRV_TEST_CHANNEL_COUNT];
    if (c.id == usChannelId) c.inFlight = false;
  }
  CloseWhenRefused(usChannelId, r);
  return r;
}

namespace {

SrvChannelExchange Collect(RTS_UI16 usChannelId, std::chrono::seconds patience) {
  SrvChannelExchange out;
  std::unique_lock<std::mutex> guard(s_lock);
  Channel& c = s_channels[usChannelId % SRV_TEST_CHANNEL_COUNT];
  s_changed.wait_for(guard, patience, [&] { return c.answered || c.closed; });
  c.processing = false;
  out.answered = c.answered;
  out.replySize = c.replySize;
  out.closed = c.closed;
  out.closeReason = c.closeReason;
  out.reply = c.reply;
  return out;
}

}  // namespace

SrvChannelExchange SrvTestChannelWait(RTS_UI16 usChannelId) { return Collect(usChannelId, kPatience); }

SrvChannelExchange SrvTestChannelExchange(RTS_UI16 usChannelId, const std::vector<RTS_UI8>& request,
                                          RTS_UI32 ulCapacity) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  RTS_RESULT r = SrvTestChannelHandOff(usChannelId, request, ulCapacity, 1);
  // A handed-back request is offered again, as the communication cycle does.
  while (r == ERR_RETRY && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    r = SrvTestChannelHandOff(usChannelId, request, ulCapacity, 0);
  }
  // Only a pending request is answered later.
  SrvChannelExchange out = Collect(usChannelId, r == ERR_CALL_AGAIN ? kPatience : std::chrono::seconds(0));
  out.handOff = r;
  return out;
}

SrvChannelExchange SrvTestChannelExchangeInSession(RTS_UI16 usChannelId, const std::vector<RTS_UI8>& request,
                                                   RTS_UI32 ulCapacity) {
  if (request.size() >= sizeof(SERVICE_HEADER)) {
    SERVICE_HEADER header;
    memcpy(&header, request.data(), sizeof(header));
    DevOpenSessionForTests(usChannelId, header.ulSessionId);
  }
  return SrvTestChannelExchange(usChannelId, request, ulCapacity);
}

namespace {
RTS_RESULT UserMgrStandInHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }
RTS_RESULT UserMgrStandInEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpUserMgr, UserMgrStandInHook);
}
}  // namespace

std::vector<CMP_STATIC_ENTRY> SrvTestChannelComponentTable() {
  std::vector<CMP_STATIC_ENTRY> rows;
  for (const CMP_STATIC_ENTRY* row = CMStaticComponents; row->pszName != nullptr && row->pszName[0] != 0; row++) {
    if (strcmp(row->pszName, "CmpChannelServer") == 0) rows.push_back(CMP_STATIC_ENTRY SRV_TEST_CHANNEL_ROW);
    else if (strcmp(row->pszName, "CmpUserMgr") == 0)
      // The services' tests send from sessions that nobody logged in: a
      // runtime without user management, whose checks grant them (the
      // component is known by name, its stages do nothing).
      rows.push_back({row->pszName, UserMgrStandInEntry, 0});
    else rows.push_back(*row);
  }
  rows.push_back({"", nullptr, 0});
  return rows;
}

void SrvTestChannelClose(RTS_UI16 usChannelId, RTS_UI32 ulReason) { Close(usChannelId, ulReason); }

bool SrvTestChannelIsOpen(RTS_UI16 usChannelId) {
  std::lock_guard<std::mutex> guard(s_lock);
  return Find(usChannelId) != nullptr;
}

size_t SrvTestChannelKeptBuffers() {
  std::lock_guard<std::mutex> guard(s_lock);
  return s_retired.size();
}

void SrvTestChannelSetDiagnostics(const SrvTestChannelDiagnostics* pDiagnostics) {
  s_diagnostics = pDiagnostics ? *pDiagnostics : SrvTestChannelDiagnostics{};
}

void SrvTestChannelSetPeer(RTS_UI16 usChannelId, const std::vector<RTS_UI16>& address) {
  std::lock_guard<std::mutex> guard(s_lock);
  if (Channel* c = Find(usChannelId)) c->peer = address;
}
