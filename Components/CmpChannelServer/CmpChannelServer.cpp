// Channel server: the channel table and its buffers, the open and close
// protocol, the hand-off of complete requests, the reply path and the
// diagnostics.
//
// The table lock guards the rows. Channel buffers are used outside it,
// protected by the rows' reference counts, which keep a closing row from
// being reused. The lock is released before every call into the channel
// layer that takes its lock, before posting events, sending meta packets and
// calling the layer above; it is never held together with the channel
// layer's lock. Creating a channel in a row that no one can reach yet needs
// no channel-layer lock and happens under the table lock.
#include <stddef.h>
#include <string.h>

#include <bit>

#include "CMUtils.h"
#include "CmpChannelServerInternal.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpSecureChannel.h"
#include "CmpSettings.h"
#include "CmpSrv.h"
#include "SysFile.h"
#include "SysMem.h"
#include "SysSem.h"
#include "SysTime.h"

namespace {

// Created first in NetServerInit2 and deleted last in NetServerExit2, because AllocBuffers and
// FreeBuffers both take it.
RTS_HANDLE s_hLock = RTS_INVALID_HANDLE;
RTS_HANDLE s_hLogger = RTS_INVALID_HANDLE;
// An event handle stays invalid when its creation failed; the posting code tests for that and goes
// on without the event.
RTS_HANDLE s_hEvtClose = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEvtCloseInternal = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEvtOpen = RTS_INVALID_HANDLE;

// Also the modulus that maps a channel id to its row. AllocBuffers and FreeBuffers change it
// together with the pointers below under the lock, and zero means that there is no table.
RTS_UI16 s_channels = 0;    // M
RTS_UI32 s_bufferSize = 0;  // S, of each request and reply buffer
RTS_UI32 s_totalSize = 0;   // B
CHANNEL_TABLE_ENTRY* s_rows = nullptr;
RTS_UI8* s_block = nullptr;
// The buffers alternate in the one block: request of row 0, reply of row 0, request of row 1 and
// so on. A request buffer starts with the CHANNEL_BUFFER header of its channel.
RTS_UI8** s_requestBuffers = nullptr;
RTS_UI8** s_replyBuffers = nullptr;

// Not null at any time: NetServerSetAppHandler turns null into the default handler, so
// NetServerHandleRequest calls it without a test.
PF_NETSERVER_APP_HANDLER s_pfAppHandler = ServerAppHandleRequest;

constexpr RTS_UI32 kLoggerType = LT_HIGHSPEED | LT_TIMESTAMP_MS | LT_DUMP_ALWAYS;
constexpr RTS_UI32 kLoggerFilter = 0x7FFFFFFFu;
constexpr RTS_I32 kLoggerEntries = 500;
constexpr RTS_I32 kLoggerFileSize = 100000;
constexpr RTS_I32 kLoggerFiles = 3;

// Messages that go to "ChannelServerLog" only, so they appear only when it
// exists ("EnableLogger").
void LogChannel(RTS_UI32 errorId, const char* pszFormat, RTS_UI32 channelId) {
  if (s_hLogger != RTS_INVALID_HANDLE)
    LogAdd(s_hLogger, CMPID_CmpChannelServer, LOG_INFO, errorId, 0, pszFormat, channelId);
}

// Callers that go on to use rows or buffers test this inside the lock, since FreeBuffers can take
// the table away between two lock scopes.
bool Initialised() { return s_rows != nullptr && s_channels > 0; }

// Makes no range check; the caller must have row < s_channels and an existing table.
CHANNEL_BUFFER* ChannelOf(RTS_UI32 row) { return reinterpret_cast<CHANNEL_BUFFER*>(s_requestBuffers[row]); }

// The row of a channel buffer; s_channels when it is none of the table's.
RTS_UI32 RowOf(const CHANNEL_BUFFER* pChannel) {
  if (!Initialised()) return s_channels;
  const RTS_UI8* p = reinterpret_cast<const RTS_UI8*>(pChannel);
  // Has to come before the subtraction: a pointer below the first buffer would give a huge
  // unsigned offset.
  if (p < s_requestBuffers[0]) return s_channels;
  const RTS_UINTPTR offset = static_cast<RTS_UINTPTR>(p - s_requestBuffers[0]);
  // One row spans a request and a reply buffer. With S = 1000, offset 4000 gives row 2 and is
  // accepted; offset 5000, the reply buffer of row 2, also divides to 2 but fails the pointer
  // comparison that follows.
  const RTS_UINTPTR row = offset / (2u * s_bufferSize);
  if (row >= s_channels || s_requestBuffers[row] != p) return s_channels;
  return static_cast<RTS_UI32>(row);
}

// The open row of a channel id, under the table lock; null when none.
CHANNEL_TABLE_ENTRY* OpenRowOf(RTS_UI32 channelId) {
  if (!Initialised() || channelId > NETSERVER_MAX_CHANNEL_ID) return nullptr;
  // Many ids share a row: with 8 channels the ids 3, 11 and 19 all lead to row 3. Comparing the
  // full id as well keeps the id of an earlier channel from reaching the row's present one.
  CHANNEL_TABLE_ENTRY& row = s_rows[channelId % s_channels];
  return row.ulState == CHANNEL_STATE_OPEN && row.usChannelId == channelId ? &row : nullptr;
}

// Same kind, same word count and the same words.
bool PeerMatches(const CHANNEL_BUFFER* ch, ROUTER_ADDRESS address) {
  // The length is checked before the words are compared, so memcmp stays within MAX_NODEADDR_LEN
  // words.
  const bool relative = (L4BaseFlags(ch) & CHF_RELATIVE) != 0;
  if (relative != (address.type == AT_RELATIVE) || address.nLength > MAX_NODEADDR_LEN ||
      address.nLength != ch->byPeerAddressLength)
    return false;
  // Lengths count 16-bit words, hence the factor 2. Two empty addresses of the same kind match,
  // and their pointer is not touched.
  return address.nLength == 0 || memcmp(ch->ausPeerAddress, address.pAddress, 2 * address.nLength) == 0;
}

// Gives up a reference under the table lock; the row of a closed channel
// becomes free with the last one.
void DropReference(CHANNEL_TABLE_ENTRY& row) {
  // The count must be above zero on entry; NetServerReleaseChannel checks that. An open row stays
  // open at zero references, and only a closing one is freed here.
  row.usReferences--;
  if (row.usReferences == 0 && row.ulState == CHANNEL_STATE_CLOSING) row.ulState = CHANNEL_STATE_FREE;
}

// Both events carry the same parameters, and each is skipped on its own if its handle is invalid.
void PostClose(RTS_UI16 channelId, RTS_UI32 reason) {
  EVTPARAM_CloseChannel param = {channelId, 0xFFFF, reason};
  if (s_hEvtClose != RTS_INVALID_HANDLE)
    EventPostArgs(s_hEvtClose, EVTPARAMID_CloseChannel, EVTVERSION_ChannelServer, &param);
  if (s_hEvtCloseInternal != RTS_INVALID_HANDLE)
    EventPostArgs(s_hEvtCloseInternal, EVTPARAMID_CloseChannel, EVTVERSION_ChannelServer, &param);
}

// Closes the row of a channel whose close events are posted: free without
// references, else closing; remembers a channel that never sent a reply.
void CloseRow(RTS_UI32 index) {
  CHANNEL_TABLE_ENTRY& row = s_rows[index];
  // With references left, the last DropReference turns the closing row into a free one.
  row.ulState = row.usReferences ? CHANNEL_STATE_CLOSING : CHANNEL_STATE_FREE;
  // HandleOpen refuses a peer that has such a mark until NETSERVER_UNUSED_CLOSE_MS have passed.
  // The peer is recognised by the address still lying in the row's channel buffer, so closing must
  // leave that buffer as it is.
  if (!row.bReplySent) {
    row.bUnusedClose = 1;
    row.ulUnusedCloseTime = SysTimeGetMs();
  }
}

// ---- Open and close requests ---------------------------------------------

// The open request and its response as they lie in a meta packet
// (little-endian, the host's order). They are copied in and out with memcpy:
// a packet need not be aligned.
static_assert(std::endian::native == std::endian::little, "meta packets are in the host's byte order");
#pragma pack(push, 1)
// The first 16 bytes are the short form; byAddressLengthHint and the reserved bytes after it
// extend it to 20.
struct L4OpenRequest {
  RTS_UI8 byType;  // L4_META_OPEN_REQUEST
  RTS_UI8 byReserved;
  RTS_UI16 usVersion;
  RTS_UI32 ulCheck;  // CRC-32 of the packet
  RTS_UI32 ulRequestId;
  RTS_UI32 ulCapacityWanted;
  // From version L4_VERSION_1_1 (L4_OPEN_REQUEST_SIZE_HINT bytes): the
  // client's address length in words.
  RTS_UI8 byAddressLengthHint;
  RTS_UI8 abyReserved[3];
};
// The short form ends before ulChannelCheck, at 24 bytes; the full form has 28.
struct L4OpenResponse {
  RTS_UI8 byType;  // L4_META_OPEN_RESPONSE
  RTS_UI8 byReserved;
  RTS_UI16 usVersion;
  RTS_UI32 ulCheck;  // CRC-32 of the packet, filled in when it is sent
  RTS_UI32 ulRequestId;
  RTS_UI16 usResult;     // NETSERVER_OPEN_*
  RTS_UI16 usChannelId;  // NETSERVER_NO_CHANNEL on failure
  RTS_UI32 ulCapacity;
  RTS_UI8 byFlags;
  RTS_UI8 byAddressLength;  // the address length the blocks are sized for
  RTS_UI16 usReserved;
  // From version L4_VERSION_CHECK_VALUE (L4_OPEN_RESPONSE_SIZE bytes).
  RTS_UI32 ulChannelCheck;
};
#pragma pack(pop)
// The assertions tie the packed structs to the sizes and offsets of the protocol, so that a field
// added, moved or resized by mistake stops the build instead of changing the packets.
static_assert(sizeof(L4OpenRequest) == L4_OPEN_REQUEST_SIZE_HINT);
static_assert(offsetof(L4OpenRequest, usVersion) == 2);
static_assert(offsetof(L4OpenRequest, ulCheck) == L4_META_CRC_OFFSET);
static_assert(offsetof(L4OpenRequest, ulRequestId) == 8);
static_assert(offsetof(L4OpenRequest, ulCapacityWanted) == 12);
static_assert(offsetof(L4OpenRequest, byAddressLengthHint) == L4_OPEN_REQUEST_SIZE);
static_assert(offsetof(L4OpenRequest, abyReserved) == 17);
static_assert(sizeof(L4OpenResponse) == L4_OPEN_RESPONSE_SIZE);
static_assert(offsetof(L4OpenResponse, usVersion) == 2);
static_assert(offsetof(L4OpenResponse, ulCheck) == L4_META_CRC_OFFSET);
static_assert(offsetof(L4OpenResponse, ulRequestId) == 8);
static_assert(offsetof(L4OpenResponse, usResult) == 12);
static_assert(offsetof(L4OpenResponse, usChannelId) == 14);
static_assert(offsetof(L4OpenResponse, ulCapacity) == 16);
static_assert(offsetof(L4OpenResponse, byFlags) == 20);
static_assert(offsetof(L4OpenResponse, byAddressLength) == 21);
static_assert(offsetof(L4OpenResponse, usReserved) == 22);
static_assert(offsetof(L4OpenResponse, ulChannelCheck) == L4_OPEN_RESPONSE_SIZE_OLD);

// The size may be less than the struct: passing L4_OPEN_RESPONSE_SIZE_OLD cuts off ulChannelCheck
// for peers of older versions. The response is copied into a local array, so the caller's struct
// stays unchanged.
void SendOpenResponse(RTS_HANDLE hRouter, ROUTER_ADDRESS peer, const L4OpenResponse& response, RTS_UI32 size) {
  RTS_UI8 packet[sizeof(L4OpenResponse)];
  memcpy(packet, &response, sizeof(packet));
  L4BaseSendMeta(hRouter, peer, packet, size);
}

// Works in three stages: settle the version and block size without the lock, pick and fill a row
// under it, then send the response and post the open event after it is released. The result starts
// as failure and becomes NETSERVER_OPEN_OK only where a channel exists, so early exits can send
// the response as it stands.
void HandleOpen(RTS_HANDLE hRouter, ROUTER_ADDRESS sender, const RTS_UI8* p, RTS_UI32 size) {
  if (size < L4_OPEN_REQUEST_SIZE) return;
  L4OpenRequest request = {};
  // A short request leaves the hint at zero from the initialisation, and bytes beyond the struct
  // are ignored.
  memcpy(&request, p, size < sizeof(request) ? size : sizeof(request));
  const RTS_UI16 requested = request.usVersion;
  // Versions above L4_VERSION_1_0 must bring the hint; a shorter packet is dropped without a
  // response.
  if (requested > L4_VERSION_1_0 && size < L4_OPEN_REQUEST_SIZE_HINT) return;
  // The channel runs with the lower of the client's version and L4_VERSION_CHECK_VALUE, and the
  // response reports that value.
  const RTS_UI16 version = requested < L4_VERSION_CHECK_VALUE ? requested : L4_VERSION_CHECK_VALUE;
  const RTS_UI32 requestId = request.ulRequestId;

  L4OpenResponse r = {};
  r.byType = L4_META_OPEN_RESPONSE;
  r.usVersion = version;
  r.ulRequestId = requestId;
  r.usChannelId = NETSERVER_NO_CHANNEL;
  // The high byte is the major version. 0x0200 gives 2 and is refused; 0x01xx passes whatever its
  // low byte, since the version was capped above.
  if ((requested >> 8) > 1) {
    r.usResult = NETSERVER_OPEN_VERSION;
    SendOpenResponse(hRouter, sender, r, L4_OPEN_RESPONSE_SIZE);
    return;
  }
  const RTS_UI32 responseSize = version < L4_VERSION_CHECK_VALUE ? L4_OPEN_RESPONSE_SIZE_OLD : L4_OPEN_RESPONSE_SIZE;
  r.usResult = NETSERVER_OPEN_FAILED;

  // The block size: for the longer of the client's and the router's address
  // length, or the payload to the sender itself.
  RTS_UI16 maxBlock = 0;
  if (version > L4_VERSION_1_0) {
    RTS_UI8 words = 0;
    // A failed look-up counts as length zero, which leaves the decision to the client's hint.
    if (RouterGetAddressWords(hRouter, sender, &words) != ERR_OK) words = 0;
    const RTS_UI8 hint = request.byAddressLengthHint;
    // With a hint of 5 and a router length of 3, the blocks are sized for 5 words, and the
    // response reports 5.
    const RTS_UI8 length = hint > words ? hint : words;
    if (length > 0 && RouterGetMaxBlockSize(hRouter, length, &maxBlock) != ERR_OK) {
      SendOpenResponse(hRouter, sender, r, responseSize);
      return;
    }
    r.byAddressLength = length;
  }
  // Reached with zero for version 1.0 clients, and for newer ones when neither the hint nor the
  // router gave a length.
  if (maxBlock == 0 && RouterGetMaxPayload(hRouter, sender, &maxBlock) != ERR_OK) {
    SendOpenResponse(hRouter, sender, r, responseSize);
    return;
  }

  bool opened = false;
  RTS_UI16 channelId = NETSERVER_NO_CHANNEL;
  {
    SysSemScope lock(s_hLock);
    // Without a table the request is dropped; no failure response is sent.
    if (!Initialised()) return;
    const RTS_UI32 now = SysTimeGetMs();
    // The value s_channels is no valid row and stands for "none found".
    RTS_UI32 chosen = s_channels;
    bool reuse = false, refused = false;
    // Repeated requests are looked for before any free row, or a client whose response got lost
    // would occupy a second row. Once NetServerGetChannel has set bDataSeen, the same request id
    // counts as a new open.
    for (RTS_UI32 i = 0; i < s_channels; i++) {
      CHANNEL_TABLE_ENTRY& row = s_rows[i];
      if (row.ulState == CHANNEL_STATE_OPEN && row.ulRequestId == requestId && !row.bDataSeen &&
          PeerMatches(ChannelOf(i), sender)) {
        // The same request again: its response was lost.
        chosen = i;
        reuse = true;
        break;
      }
    }
    if (!reuse) {
      // The loop goes on after the first free row, because a mark against this peer may sit on a
      // later one.
      for (RTS_UI32 i = 0; i < s_channels; i++) {
        CHANNEL_TABLE_ENTRY& row = s_rows[i];
        if (row.ulState != CHANNEL_STATE_FREE) continue;
        // The unsigned difference survives a wrap of the millisecond counter: closed at 0xFFFFFFFB
        // and now 5 gives 10 ms. The mark expires here, during the search; no timer is involved.
        if (row.bUnusedClose && now - row.ulUnusedCloseTime > NETSERVER_UNUSED_CLOSE_MS) row.bUnusedClose = 0;
        if (row.bUnusedClose && PeerMatches(ChannelOf(i), sender)) refused = true;
        if (chosen == s_channels) chosen = i;
      }
      // One unexpired mark against the peer outweighs all free rows, and the client gets
      // NETSERVER_OPEN_FAILED.
      if (refused) chosen = s_channels;
    }
    if (chosen == s_channels) {
      // No row: answered with failure below.
    } else if (reuse) {
      // The stored values are sent again, so a repeated response names the same channel, capacity
      // and check value as the first.
      CHANNEL_BUFFER* ch = ChannelOf(chosen);
      channelId = s_rows[chosen].usChannelId;
      r.ulCapacity = ch->ulCapacity;
      r.ulChannelCheck = ch->ulCheckValue;
      r.usResult = NETSERVER_OPEN_OK;
      r.usChannelId = channelId;
    } else {
      CHANNEL_TABLE_ENTRY& row = s_rows[chosen];
      RTS_UI32 random = 0;
      ServerGenerateSessionId(&random);
      const RTS_UI32 r16 = random & 0xFFFFu;
      // The random part is rounded down to a multiple of s_channels and the row added, so that id
      // % s_channels gives the row again. With 8 channels, row 3 and 4660 as random part: 4660 - 4
      // + 3 = 4659, and 4659 % 8 is 3.
      RTS_UI32 id = (r16 - r16 % s_channels) + chosen;
      // The row index itself is the smallest id that maps to the row.
      if (id > NETSERVER_MAX_CHANNEL_ID) id = chosen;
      // Steers away from the id last used in this row, so that late packets of the previous
      // channel do not fit the new one. Adding s_channels keeps the remainder, and so the row.
      if (id == row.usChannelId) id = id + s_channels > NETSERVER_MAX_CHANNEL_ID ? chosen : id + s_channels;
      // Stays zero for versions without a check value.
      RTS_UI32 check = 0;
      if (version >= L4_VERSION_CHECK_VALUE) ServerGenerateSessionId(&check);
      // Returns the agreed capacity, which becomes part of the response; zero means that no
      // channel was created.
      const RTS_UI32 capacity =
          L4BaseCreateChannel(ChannelOf(chosen), hRouter, s_bufferSize, static_cast<RTS_UI16>(id), sender,
                              L4_SIDE_SERVER, request.ulCapacityWanted, maxBlock, version, check);
      if (capacity != 0) {
        // Assigning the whole row clears the references, the flags and the unused-close mark of
        // the previous channel. It happens only after success, so a failed attempt keeps the old
        // id and mark.
        row = CHANNEL_TABLE_ENTRY{CHANNEL_STATE_OPEN, requestId, static_cast<RTS_UI16>(id), 0, 0, 0, 0, 0, 0};
        channelId = static_cast<RTS_UI16>(id);
        opened = true;
        r.ulCapacity = capacity;
        r.ulChannelCheck = check;
        r.usResult = NETSERVER_OPEN_OK;
        r.usChannelId = channelId;
      } else {
        row.ulState = CHANNEL_STATE_FREE;
      }
    }
    // Also logged for a repeated request, whereas the open event below is posted for new channels
    // alone.
    if (channelId != NETSERVER_NO_CHANNEL)
      LogAdd(STD_LOGGER, CMPID_CmpChannelServer, LOG_DEBUG, 0, 0, "Channel <channelid>%d</channelid> connected",
             static_cast<int>(channelId));
  }
  if (version < L4_VERSION_CHECK_VALUE) r.ulChannelCheck = 0;
  // The response goes out before the open event is posted, so event handlers do not delay the
  // client.
  SendOpenResponse(hRouter, sender, r, responseSize);
  if (opened) {
    LogChannel(1, "Channel created with id <channelid>%x</channelid>", channelId);
    EVTPARAM_OpenChannel param = {channelId, 0xFFFF};
    if (s_hEvtOpen != RTS_INVALID_HANDLE)
      EventPostArgs(s_hEvtOpen, EVTPARAMID_OpenChannel, EVTVERSION_ChannelServer, &param);
  }
}

// Closes a channel on the peer's request. No notice goes back, unlike in
// NetServerCloseChannelLocal, as the peer knows already. Requests that do not fit an open channel
// are dropped without an answer.
void HandleClose(ROUTER_ADDRESS sender, const RTS_UI8* p, RTS_UI32 size) {
  if (size < L4_CLOSE_SIZE) return;
  const RTS_UI16 version = L4ReadU16(p + 2);
  // Must precede the read of the check value at offset 12, which shorter packets do not contain.
  if (version >= L4_VERSION_CHECK_VALUE && size < L4_CLOSE_SIZE_CHECK) return;
  const RTS_UI16 channelId = L4ReadU16(p + 8);
  const RTS_UI16 reason = L4ReadU16(p + 10);
  const RTS_UI32 check = version >= L4_VERSION_CHECK_VALUE ? L4ReadU32(p + 12) : 0;
  {
    SysSemScope lock(s_hLock);
    CHANNEL_TABLE_ENTRY* row = OpenRowOf(channelId);
    if (row == nullptr || row->bCloseAnnounced) return;
    const CHANNEL_BUFFER* ch = ChannelOf(channelId % s_channels);
    // Older channels count as check value zero, as do older packets above, so one comparison
    // serves both.
    const RTS_UI32 channelCheck = ch->usVersion >= L4_VERSION_CHECK_VALUE ? ch->ulCheckValue : 0;
    // Sender, version and check value must all agree with the channel; the id alone is not enough
    // to close it.
    if (!PeerMatches(ch, sender) || ch->usVersion != version || channelCheck != check) return;
    // Flag and state change in the same lock scope as the test above, so of two simultaneous
    // closes, remote or local, one proceeds and the other returns. The close events are thus
    // posted once.
    row->bCloseAnnounced = 1;
    row->ulState = CHANNEL_STATE_CLOSING;
  }
  PostClose(channelId, reason);
  {
    SysSemScope lock(s_hLock);
    CloseRow(channelId % s_channels);
  }
  LogChannel(2, "Channel closed with id <channelid>%x</channelid>", channelId);
  LogAdd(STD_LOGGER, CMPID_CmpChannelServer, LOG_DEBUG, 0, 0,
         "Channel <channelid>%d</channelid> closed by request, <error>%d</error>", static_cast<int>(channelId),
         static_cast<int>(reason));
}

// Allocates all four blocks or none. NetServerInit2 relies on this to try again with smaller
// values after a failure.
RTS_RESULT AllocBuffers(RTS_I32 iMaxChannels, RTS_I32 iBufferSize) {
  RTS_UI16 channels;
  RTS_UI32 bufferSize, total;
  NetServerCalcBuffers(iMaxChannels, iBufferSize, &channels, &bufferSize, &total);
  RTS_RESULT result = ERR_OK;
  auto* rows = static_cast<CHANNEL_TABLE_ENTRY*>(
      SysMemAllocData(CHANNELSERVER_COMPONENT_NAME, sizeof(CHANNEL_TABLE_ENTRY) * channels, &result));
  auto* block = static_cast<RTS_UI8*>(SysMemAllocData(CHANNELSERVER_COMPONENT_NAME, total, &result));
  auto* requests =
      static_cast<RTS_UI8**>(SysMemAllocData(CHANNELSERVER_COMPONENT_NAME, sizeof(RTS_UI8*) * channels, &result));
  auto* replies =
      static_cast<RTS_UI8**>(SysMemAllocData(CHANNELSERVER_COMPONENT_NAME, sizeof(RTS_UI8*) * channels, &result));
  if (!rows || !block || !requests || !replies) {
    // Some of the four allocations may have succeeded; those are given back.
    for (void* p : {static_cast<void*>(rows), static_cast<void*>(block), static_cast<void*>(requests),
                    static_cast<void*>(replies)})
      if (p) SysMemFreeData(CHANNELSERVER_COMPONENT_NAME, p);
    s_channels = 0;
    s_bufferSize = s_totalSize = 0;
    return ERR_NO_MEMORY;
  }
  // The buffers start on the next 8-byte boundary (moved by 1 to 8 bytes).
  RTS_UI8* p = block + 8 - reinterpret_cast<RTS_UINTPTR>(block) % 8;
  // With S = 1000, row 2 has its request buffer 4000 bytes after the first one and its reply
  // buffer at 5000. RowOf depends on this spacing.
  for (RTS_UI32 i = 0; i < channels; i++) {
    requests[i] = p;
    replies[i] = p + bufferSize;
    p += 2 * bufferSize;
    // A fresh row carries its own index as id, which already satisfies id % channels == row.
    rows[i] = CHANNEL_TABLE_ENTRY{CHANNEL_STATE_FREE, 0, static_cast<RTS_UI16>(i), 0, 0, 0, 0, 0, 0};
    // Clears the channel header alone; the message area behind it keeps whatever the allocation
    // returned.
    memset(requests[i], 0, sizeof(CHANNEL_BUFFER));
  }
  {
    // The table is published in one step once it is fully built, so other threads see either none
    // of it or all of it.
    SysSemScope lock(s_hLock);
    s_rows = rows;
    s_block = block;
    s_requestBuffers = requests;
    s_replyBuffers = replies;
    s_channels = channels;
    s_bufferSize = bufferSize;
    s_totalSize = total;
  }
  return ERR_OK;
}

// Detaches the table under the lock and frees the memory afterwards, when look-ups no longer find
// it. A further call finds null pointers and does nothing.
void FreeBuffers() {
  void* rows;
  void* block;
  void* requests;
  void* replies;
  {
    SysSemScope lock(s_hLock);
    rows = s_rows;
    block = s_block;
    requests = s_requestBuffers;
    replies = s_replyBuffers;
    s_rows = nullptr;
    s_block = nullptr;
    s_requestBuffers = s_replyBuffers = nullptr;
    s_channels = 0;
    s_bufferSize = s_totalSize = 0;
  }
  for (void* p : {rows, block, requests, replies})
    if (p) SysMemFreeData(CHANNELSERVER_COMPONENT_NAME, p);
}

// A failure is logged and reported as an invalid handle, not as an error: the server runs without
// the event.
RTS_HANDLE CreateEvent(EVENTID id, const char* pszName) {
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE h = EventCreate(id, CMPID_CmpChannelServer, &result);
  if (h == RTS_INVALID_HANDLE || result != ERR_OK) {
    LogAdd(STD_LOGGER, CMPID_CmpChannelServer, LOG_ERROR, static_cast<RTS_UI32>(result), 0,
           "Failed to create the %s event", pszName);
    return RTS_INVALID_HANDLE;
  }
  return h;
}

// Resets the handle, so deleting twice is harmless.
void DeleteEvent(RTS_HANDLE* phEvent) {
  if (*phEvent != RTS_INVALID_HANDLE) EventDelete(*phEvent);
  *phEvent = RTS_INVALID_HANDLE;
}

}  // namespace

// Divides the configured memory into a request and a reply buffer per channel, after limiting both
// inputs to their permitted ranges. The total includes 8 spare bytes that AllocBuffers uses to
// align the first buffer.
void NetServerCalcBuffers(RTS_I32 iMaxChannels, RTS_I32 iBufferSize, RTS_UI16* pusChannels, RTS_UI32* pulChannelBuffer,
                          RTS_UI32* pulTotal) {
  RTS_I32 m = iMaxChannels < 1                            ? 1
              : iMaxChannels > CHANNELSERVER_MAX_CHANNELS ? CHANNELSERVER_MAX_CHANNELS
                                                          : iMaxChannels;
  RTS_I32 b = iBufferSize < CHANNELSERVER_MIN_BUFFER_SIZE   ? CHANNELSERVER_MIN_BUFFER_SIZE
              : iBufferSize > CHANNELSERVER_MAX_BUFFER_SIZE ? CHANNELSERVER_MAX_BUFFER_SIZE
                                                            : iBufferSize;
  // Rounding down to a multiple of 8 keeps every buffer aligned once the first one is. 100000
  // bytes for 7 channels give 100000 / 14 = 7142, rounded to 7136.
  RTS_UI32 s = static_cast<RTS_UI32>(b / (2 * m)) & ~7u;
  if (s < CHANNELSERVER_MIN_CHANNEL_BUFFER) {
    // When the buffers would be too small, the number of channels is given up instead: one for
    // each 4096 bytes, so a buffer has at least 2048. If 10000 bytes arrive here, 2 channels with
    // buffers of 2496 result.
    m = b / 4096;
    // Below 4096 bytes a single channel remains, and the memory is raised to 4096 for it, more
    // than was configured.
    if (m < 1) {
      m = 1;
      b = 4096;
    }
    s = static_cast<RTS_UI32>(b / (2 * m)) & ~7u;
  }
  *pusChannels = static_cast<RTS_UI16>(m);
  *pulChannelBuffer = s;
  *pulTotal = 2u * static_cast<RTS_UI32>(m) * s + 8u;
}

// Null restores the default handler.
void NetServerSetAppHandler(PF_NETSERVER_APP_HANDLER pfHandler) {
  s_pfAppHandler = pfHandler ? pfHandler : ServerAppHandleRequest;
}

// Null for a row outside the table or without a table. The caller gets no reference, so the
// pointer does not keep the row from changing or being reused.
CHANNEL_TABLE_ENTRY* NetServerRow(RTS_UI32 ulRow) {
  return Initialised() && ulRow < s_channels ? &s_rows[ulRow] : nullptr;
}

CHANNEL_BUFFER* NetServerChannelOfRow(RTS_UI32 ulRow) {
  return Initialised() && ulRow < s_channels ? ChannelOf(ulRow) : nullptr;
}

extern "C" {

// Tells packets apart by their first byte. ERR_OK means that the packet was long enough, not that
// it had an effect: unknown types and rejected requests return it too.
RTS_RESULT NetServerHandleMetaRequest(RTS_HANDLE hRouter, ROUTER_ADDRESS sender, RTS_UI8* pPacket, RTS_UI32 ulSize) {
  if (pPacket == nullptr || ulSize < L4_META_MIN_SIZE) return ERR_FAILED;
  if (pPacket[0] == L4_META_OPEN_REQUEST) HandleOpen(hRouter, sender, pPacket, ulSize);
  else if (pPacket[0] == L4_META_CLOSE_REQUEST) HandleClose(sender, pPacket, ulSize);
  return ERR_OK;
}

// On success the caller owns a reference and must give it back with NetServerReleaseChannel; until
// then the row cannot be reused. On failure nothing is owed.
RTS_RESULT NetServerGetChannel(ROUTER_ADDRESS sender, RTS_UI16 usChannelId, CHANNEL_BUFFER** ppChannel) {
  if (ppChannel == nullptr) return ERR_FAILED;
  SysSemScope lock(s_hLock);
  CHANNEL_TABLE_ENTRY* row = OpenRowOf(usChannelId);
  if (row == nullptr || row->bCloseAnnounced || !PeerMatches(ChannelOf(usChannelId % s_channels), sender))
    return ERR_FAILED;
  row->usReferences++;
  // Shows that the client knows its channel, which ends the repeated-response handling in
  // HandleOpen.
  row->bDataSeen = 1;
  *ppChannel = ChannelOf(usChannelId % s_channels);
  return ERR_OK;
}

RTS_RESULT NetServerReleaseChannel(CHANNEL_BUFFER* pChannel) {
  RTS_UI32 references = 0;
  {
    SysSemScope lock(s_hLock);
    const RTS_UI32 index = RowOf(pChannel);
    // A pointer that is no channel of the table and a count already at zero both end in the error
    // path, which runs after the lock is released.
    if (index < s_channels && s_rows[index].usReferences > 0) {
      DropReference(s_rows[index]);
      return ERR_OK;
    }
    if (index < s_channels) references = s_rows[index].usReferences;
  }
  CMUtlAssertPrint("CmpChannelServer", "NetServerReleaseChannel", __LINE__, "FALSE");
  LogAdd(STD_LOGGER, CMPID_CmpChannelServer, LOG_ERROR, 0, 0,
         "FATAL ERROR in L4MetaServ - ReleaseChannel: reference count already less or equal to zero: "
         "<reference>%d</reference>",
         static_cast<int>(references));
  return ERR_FAILED;
}

void NetServerForEachChannel(PF_CHANNEL_FUNCTION pfFunction, RTS_UI32 ulArgument) {
  if (pfFunction == nullptr) return;
  // The open rows are taken a group at a time under one lock, not one lock
  // per row: the communication cycle walks the table four times in every
  // cycle, mostly over free rows.
  constexpr RTS_UI32 kGroup = 64;
  // The position carries over from group to group, so a row is visited at most once; a channel
  // opened in a row already passed is not seen by this walk.
  for (RTS_UI32 next = 0;;) {
    CHANNEL_BUFFER* open[kGroup];
    RTS_UI32 n = 0;
    {
      SysSemScope lock(s_hLock);
      // Tested anew for each group, since the table may disappear while the functions run without
      // the lock.
      if (!Initialised() || next >= s_channels) return;
      for (; next < s_channels && n < kGroup; next++) {
        if (s_rows[next].ulState != CHANNEL_STATE_OPEN || s_rows[next].bCloseAnnounced) continue;
        // The reference lets the function close the channel it is given: the row then stays
        // closing until the release below frees it.
        s_rows[next].usReferences++;
        open[n++] = ChannelOf(next);
      }
    }
    for (RTS_UI32 i = 0; i < n; i++) {
      pfFunction(open[i], ulArgument);
      NetServerReleaseChannel(open[i]);
    }
  }
}

// Passes a complete request to the layer above, which writes its reply straight into the channel's
// reply buffer, limited by the channel's capacity. The channel is used outside the lock, so the
// caller must hold a reference.
RTS_RESULT NetServerHandleRequest(CHANNEL_BUFFER* pChannel, RTS_UI8* pRequest, RTS_UI32 ulSize, RTS_UI32 bFirstCall) {
  if (pChannel == nullptr) return ERR_PARAMETER;
  const RTS_UI16 channelId = pChannel->usChannelId;
  RTS_UI8* reply;
  {
    SysSemScope lock(s_hLock);
    if (!Initialised()) return ERR_FAILED;
    reply = s_replyBuffers[channelId % s_channels];
  }
  LogChannel(3, "Request received on channel <channelid>%x</channelid>", channelId);
  const RTS_RESULT result = s_pfAppHandler(channelId, pRequest, ulSize, reply, pChannel->ulCapacity, bFirstCall);
  // With these three results the channel stays open and the caller decides how to go on; all
  // others close it.
  if (result == ERR_OK || result == ERR_CALL_AGAIN || result == ERR_RETRY) return result;
  LogAdd(STD_LOGGER, CMPID_CmpChannelServer, LOG_DEBUG, static_cast<RTS_UI32>(result), 0,
         "ServerAppHandleRequest returned <result>%d</result>", static_cast<int>(result));
  // The two refusal codes reach the peer unchanged as the close reason; other errors are reported
  // as ERR_CHANNEL_HANDLING_FAILED.
  const RTS_UI32 reason = result == ERR_CHANNEL_REFUSED_PLAIN || result == ERR_CHANNEL_REFUSED_TLS
                              ? static_cast<RTS_UI32>(result)
                              : ERR_CHANNEL_HANDLING_FAILED;
  NetServerCloseChannelLocal(pChannel, reason);
  return ERR_FAILED;
}

// NetServerSendReply with logging around it; the result is passed on unchanged.
RTS_RESULT NetServerFinishRequest(RTS_UI16 usChannelId, const RTS_UI8* pReply, RTS_UI32 ulSize, RTS_UI32 bClose,
                                  RTS_UI32 ulCloseReason) {
  LogChannel(4, "Reply sent on channel <channelid>%x</channelid>", usChannelId);
  const RTS_RESULT result = NetServerSendReply(usChannelId, pReply, ulSize, bClose, ulCloseReason);
  if (result != ERR_OK)
    LogAdd(STD_LOGGER, CMPID_CmpChannelServer, LOG_ERROR, static_cast<RTS_UI32>(result), 0,
           "NetServer: Send failed in NetServerFinishRequest");
  return result;
}

RTS_RESULT NetServerSendReply(RTS_UI16 usChannelId, const RTS_UI8* pReply, RTS_UI32 ulSize, RTS_UI32 bClose,
                              RTS_UI32 ulCloseReason) {
  CHANNEL_BUFFER* ch;
  {
    SysSemScope lock(s_hLock);
    CHANNEL_TABLE_ENTRY* row = OpenRowOf(usChannelId);
    if (row == nullptr || row->bCloseAnnounced) return ERR_FAILED;
    // Holds the row through the send and the close below, both of which run without the lock.
    row->usReferences++;
    row->bReplySent = 1;
    // Stops look-ups before the last reply goes out. bCloseAnnounced must stay clear here, or
    // NetServerCloseChannelLocal would take the channel as closed already and send neither events
    // nor notice.
    if (bClose) row->ulState = CHANNEL_STATE_CLOSING;
    ch = ChannelOf(usChannelId % s_channels);
  }
  const RTS_RESULT result = L4BaseStartSend(ch, pReply, ulSize);
  // Runs even if the send failed. Our reference makes CloseRow leave the row closing, and the
  // release that follows frees it if no one else holds one.
  if (bClose) NetServerCloseChannelLocal(ch, ulCloseReason);
  NetServerReleaseChannel(ch);
  return result;
}

// Hands out the channel's own buffers, not copies, and takes no reference.
RTS_RESULT NetServerGetChannelBuffers(RTS_UI16 usChannelId, SERVICE_BUFFER* pRequest, SERVICE_BUFFER* pReply) {
  if (pRequest == nullptr || pReply == nullptr) return ERR_PARAMETER;
  SysSemScope lock(s_hLock);
  CHANNEL_TABLE_ENTRY* row = OpenRowOf(usChannelId);
  if (row == nullptr) return ERR_FAILED;
  CHANNEL_BUFFER* ch = ChannelOf(usChannelId % s_channels);
  // A complete request is held while the channel is in send mode; its size
  // and place stay unchanged until the reply is acknowledged.
  if ((L4BaseFlags(ch) & CHF_SEND_MODE) == 0) return ERR_FAILED;
  *pRequest = SERVICE_BUFFER{L4BaseMessageArea(ch), __atomic_load_n(&ch->ulAnnouncedSize, __ATOMIC_RELAXED)};
  *pReply = SERVICE_BUFFER{s_replyBuffers[usChannelId % s_channels], ch->ulCapacity};
  return ERR_OK;
}

// Closes a channel from this side and tells the peer. A channel that is unknown, free or already
// being closed yields ERR_OK, so calling twice is harmless.
RTS_RESULT NetServerCloseChannelLocal(CHANNEL_BUFFER* pChannel, RTS_UI32 ulReason) {
  RTS_UI8 notice[L4_CLOSE_SIZE_CHECK] = {};
  RTS_UI32 noticeSize;
  RTS_UI16 words[MAX_NODEADDR_LEN];
  ROUTER_ADDRESS peer;
  RTS_HANDLE hRouter;
  RTS_UI32 index;
  RTS_UI16 channelId;
  {
    SysSemScope lock(s_hLock);
    index = RowOf(pChannel);
    if (index >= s_channels) return ERR_OK;
    CHANNEL_TABLE_ENTRY& row = s_rows[index];
    if (row.ulState == CHANNEL_STATE_FREE || row.bCloseAnnounced || row.usChannelId != pChannel->usChannelId)
      return ERR_OK;
    // No further look-ups find the channel; the row is freed below.
    row.bCloseAnnounced = 1;
    row.ulState = CHANNEL_STATE_CLOSING;
    channelId = row.usChannelId;
    const bool check = pChannel->usVersion >= L4_VERSION_CHECK_VALUE;
    // The notice and the peer's address are copied to local variables under the lock, because the
    // row may belong to a new channel by the time they are sent.
    notice[0] = L4_META_CLOSE_NOTICE;
    L4WriteU16(notice + 2, pChannel->usVersion);
    L4WriteU16(notice + 8, channelId);
    // The notice has two bytes for the reason, while the events get the full value.
    L4WriteU16(notice + 10, ulReason);
    if (check) L4WriteU32(notice + 12, pChannel->ulCheckValue);
    noticeSize = check ? L4_CLOSE_SIZE_CHECK : L4_CLOSE_SIZE;
    memcpy(words, pChannel->ausPeerAddress, sizeof(words));
    // Points to the local word array, which must therefore live until the notice is sent at the
    // end.
    peer = ROUTER_ADDRESS{(L4BaseFlags(pChannel) & CHF_RELATIVE) ? AT_RELATIVE : AT_ABSOLUTE, 0,
                          pChannel->byPeerAddressLength, words};
    hRouter = pChannel->hRouter;
  }
  PostClose(channelId, ulReason);
  {
    SysSemScope lock(s_hLock);
    // The table may have been freed while the events were being handled.
    if (Initialised()) CloseRow(index);
  }
  LogChannel(2, "Channel closed with id <channelid>%x</channelid>", channelId);
  L4BaseSendMeta(hRouter, peer, notice, noticeSize);
  LogAdd(STD_LOGGER, CMPID_CmpChannelServer, LOG_DEBUG, 0, 0,
         "Channel <channelid>%d</channelid> closed locally, <error>%d</error>", static_cast<int>(channelId),
         static_cast<int>(ulReason));
  return ERR_OK;
}

// Yields zero while there is no table.
RTS_RESULT NetServerGetMaxChannels(RTS_UI16* pusMaxChannels) {
  if (pusMaxChannels == nullptr) return ERR_PARAMETER;
  *pusMaxChannels = s_channels;
  return ERR_OK;
}

RTS_RESULT NetServerGetBufferSize(RTS_UI32* pulBufferSize) {
  if (pulBufferSize == nullptr) return ERR_PARAMETER;
  *pulBufferSize = s_bufferSize;
  return ERR_OK;
}

// On entry *pulSize is the size of the caller's buffer, on return the size of the chosen form, or
// zero for a free row. With pInfo null only state and size are returned.
RTS_RESULT NetServerGetChannelInfo(RTS_I32 iRow, RTS_UI32* pulState, CHANNEL_INFO* pInfo, RTS_UI32* pulSize) {
  if (pulState == nullptr || pulSize == nullptr || iRow < 0) return ERR_PARAMETER;
  CHANNEL_BUFFER* ch;
  {
    SysSemScope lock(s_hLock);
    if (!Initialised() || static_cast<RTS_UI32>(iRow) >= s_channels) return ERR_PARAMETER;
    if (pInfo != nullptr && *pulSize < sizeof(CHANNEL_INFO)) return ERR_BUFFERSIZE;
    *pulState = s_rows[iRow].ulState;
    if (*pulState == CHANNEL_STATE_FREE) {
      *pulSize = 0;
      return ERR_OK;
    }
    ch = ChannelOf(static_cast<RTS_UI32>(iRow));
  }
  // The caller's size selects the form: room for CHANNEL_INFO_ROUTER gives the long one with the
  // router handle. A query with size zero therefore reports the short size.
  const bool longForm = *pulSize >= sizeof(CHANNEL_INFO_ROUTER);
  *pulSize = longForm ? sizeof(CHANNEL_INFO_ROUTER) : sizeof(CHANNEL_INFO);
  if (pInfo == nullptr) return ERR_OK;
  CHANNEL_BUFFER copy;
  RTS_UI32 copySize = sizeof(copy);
  // The channel layer fills a local copy, from which the public fields are then picked, so the
  // caller does not see the internal header.
  L4BaseGetChannelInfo(ch, &copy, &copySize);
  CHANNEL_INFO info = {};
  info.byPeerAddressOffset = copy.byPeerRelativeOffset;
  info.byPeerAddressLength = copy.byPeerAddressLength;
  memcpy(info.ausPeerAddress, copy.ausPeerAddress, sizeof(info.ausPeerAddress));
  info.bRelativeAddress = (copy.ulFlags & CHF_RELATIVE) ? 1 : 0;
  info.ulChannelId = copy.usChannelId;
  info.ulCapacity = copy.ulCapacity;
  info.ulLastRxTime = copy.ulLastReceiveTime;
  info.ulLastTxTime = copy.ulLastSendTime;
  if (longForm) *reinterpret_cast<CHANNEL_INFO_ROUTER*>(pInfo) = CHANNEL_INFO_ROUTER{info, copy.hRouter};
  else *pInfo = info;
  return ERR_OK;
}

// Checks the channel id here and leaves the output pointers to the channel layer.
RTS_RESULT NetServerGetChannelStatus(RTS_UI16 usChannelId, RTS_UI16* pusStatus, RTS_UI8* pbyShift, RTS_UI32* pulDone,
                                     RTS_UI32* pulTotal) {
  CHANNEL_BUFFER* ch;
  {
    SysSemScope lock(s_hLock);
    CHANNEL_TABLE_ENTRY* row = OpenRowOf(usChannelId);
    if (row == nullptr) return ERR_FAILED;
    ch = ChannelOf(usChannelId % s_channels);
  }
  return L4BaseGetStatus(ch, pusStatus, pbyShift, pulDone, pulTotal);
}

}  // extern "C"

// Only a missing lock makes this fail. Logger, events and buffers are optional: without them the
// server runs with less, in the last case without channels.
RTS_RESULT NetServerInit2() {
  RTS_RESULT result = ERR_OK;
  s_hLock = SysSemCreate(&result);
  if (s_hLock == RTS_INVALID_HANDLE) return result == ERR_OK ? ERR_FAILED : result;
  RTS_I32 enableLogger = 0;
  SettgGetIntValue(CHANNELSERVER_SECTION, CHANNELSERVER_KEY_ENABLE_LOGGER, &enableLogger, 0, 0);
  if (enableLogger) {
    LOG_OPTIONS options = {};
    CMUtlSafeStrCpy(options.szName, sizeof(options.szName), CHANNELSERVER_LOGGER);
    options.bEnable = 1;
    options.uiType = kLoggerType;
    options.uiFilter = kLoggerFilter;
    options.iMaxEntries = kLoggerEntries;
    options.iMaxFileSize = kLoggerFileSize;
    options.iMaxFiles = kLoggerFiles;
    s_hLogger = LogOpenOrCreate(&options, nullptr, &result);
    // Brings null and invalid to one value, so the other functions need to test for only one.
    if (s_hLogger == nullptr) s_hLogger = RTS_INVALID_HANDLE;
    if (s_hLogger != RTS_INVALID_HANDLE) LogAddBackend(s_hLogger, CLASSID_CSysFile);
  }
  s_hEvtClose = CreateEvent(EVT_CloseChannel, "CloseChannel");
  s_hEvtCloseInternal = CreateEvent(EVT_CloseChannelInternal, "CloseChannelInternal");
  s_hEvtOpen = CreateEvent(EVT_OpenChannel, "OpenChannel");

  RTS_I32 bufferSize = CHANNELSERVER_DEFAULT_BUFFER_SIZE;
  RTS_I32 maxChannels = CHANNELSERVER_DEFAULT_MAX_CHANNELS;
  SettgGetIntValue(CHANNELSERVER_SECTION, CHANNELSERVER_KEY_BUFFER_SIZE, &bufferSize, CHANNELSERVER_DEFAULT_BUFFER_SIZE,
                   0);
  SettgGetIntValue(CHANNELSERVER_SECTION, CHANNELSERVER_KEY_MAX_CHANNELS, &maxChannels,
                   CHANNELSERVER_DEFAULT_MAX_CHANNELS, 0);
  // Tries the configured sizes, then the defaults, then a single channel with the smallest buffer,
  // and stops at the first success.
  if (AllocBuffers(maxChannels, bufferSize) != ERR_OK &&
      AllocBuffers(CHANNELSERVER_DEFAULT_MAX_CHANNELS, CHANNELSERVER_DEFAULT_BUFFER_SIZE) != ERR_OK &&
      AllocBuffers(1, CHANNELSERVER_MIN_BUFFER_SIZE) != ERR_OK) {
    LogAdd(STD_LOGGER, CMPID_CmpChannelServer, LOG_ERROR, ERR_NO_MEMORY, 0,
           "Failed to allocate memory for channel buffers, no communication channels available");
    // s_channels is zero now, so look-ups fail and open requests are dropped.
    return ERR_OK;
  }
  LogAdd(STD_LOGGER, CMPID_CmpChannelServer, LOG_INFO, 0, 0,
         "<NumOfChannels>%d</NumOfChannels> channels available, each of the size <BufferSize>%d</BufferSize> Bytes",
         static_cast<int>(s_channels), static_cast<int>(s_bufferSize));
  return ERR_OK;
}

// Closes the open channels with ERR_CHANNEL_SHUTDOWN. It has to run before NetServerExit2, which
// removes the table and the events that closing needs.
RTS_RESULT NetServerExitComm() {
  for (RTS_UI32 i = 0;; i++) {
    CHANNEL_BUFFER* ch = nullptr;
    {
      SysSemScope lock(s_hLock);
      if (!Initialised() || i >= s_channels) return ERR_OK;
      if (s_rows[i].ulState == CHANNEL_STATE_OPEN) {
        // Keeps the row from being reused between this lock scope and the one in
        // NetServerCloseChannelLocal.
        s_rows[i].usReferences++;
        ch = ChannelOf(i);
      }
    }
    if (ch == nullptr) continue;
    NetServerCloseChannelLocal(ch, ERR_CHANNEL_SHUTDOWN);
    NetServerReleaseChannel(ch);
  }
}

// The buffers go first, since freeing them needs the lock, and the lock goes last. Handles are
// reset, so a second call finds nothing to delete.
RTS_RESULT NetServerExit2() {
  FreeBuffers();
  if (s_hLogger != RTS_INVALID_HANDLE) LogDelete(s_hLogger);
  s_hLogger = RTS_INVALID_HANDLE;
  DeleteEvent(&s_hEvtClose);
  DeleteEvent(&s_hEvtCloseInternal);
  DeleteEvent(&s_hEvtOpen);
  if (s_hLock != RTS_INVALID_HANDLE) SysSemDelete(s_hLock);
  s_hLock = RTS_INVALID_HANDLE;
  return ERR_OK;
}
