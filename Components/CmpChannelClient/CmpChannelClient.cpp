// Channel client: the open requests and their list, the open responses, the
// client channels with their references, close notices and closes, and the
// operations the channel layer calls for the client side of its channels.
//
// One lock guards both lists, every entry's references and flags, and the
// handle and request id counters. It is held for list and entry changes
// only, never while a packet is sent, a channel-layer function that takes
// the channel layer's lock runs, or a user's operation is called; references
// keep an entry alive across those calls. Lookups that stay within the lock
// answer pointers that are valid only there.
#include <string.h>

#include "CMUtils.h"
#include "CmpChannelClientInternal.h"
#include "CmpChannelServer.h"
#include "CmpLog.h"
#include "SysMem.h"
#include "SysSem.h"
#include "SysTime.h"

namespace {

// Keeps the position after the last '/' seen, so "a/b/c.cpp" gives "c.cpp" and a path without '/'
// comes back whole. The result points into the argument and must not outlive it.
constexpr const char* BaseName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; p++)
    if (*p == '/') name = p + 1;
  return name;
}
constexpr const char* kSource = BaseName(__FILE__);

// Doubles as the sign that the component is initialised: an invalid handle makes the entry points
// return before they touch the lists.
RTS_HANDLE s_hLock = RTS_INVALID_HANDLE;
// Sentinels of the two circular lists.
CHANNEL_OPEN_REQUEST s_requests;
CHANNEL_CLIENT_ENTRY s_entries;
// 0 means not seeded yet; NextRequestId seeds it on first use.
RTS_UI32 s_requestCounter = 0;
RTS_UI16 s_handleCounter = 0;

// The acquire load pairs with the release store in NetClientInit2, so a thread that sees the
// handle also sees the reset lists and counters.
bool Initialised() { return __atomic_load_n(&s_hLock, __ATOMIC_ACQUIRE) != RTS_INVALID_HANDLE; }

RTS_UI32 Now() { return SysTimeGetMs(); }

void LogFatal(int line, const char* pszWhat) {
  LogAdd(STD_LOGGER, CMPID_CmpChannelClient, LOG_ERROR, 0, 0, "<file>%s</file> (<line>%d</line>) FATAL ERROR: %s",
         kSource, line, pszWhat);
}
// A macro so that __LINE__ is the line of the failed check. It only logs; the code at the check
// decides how to go on.
#define NETCLIENT_FATAL(what) LogFatal(__LINE__, what)

RTS_HANDLE ContextOf(const NETCLIENT_REPLY_HANDLER* pHandler) {
  return pHandler->pOwner != nullptr ? pHandler->pOwner->hInstance : nullptr;
}
// A handler pointer has three states: null for none set, NETCLIENT_HANDLER_DROP as a marker that
// is never dereferenced, and otherwise a real handler. This has to be asked before any field of it
// is read.
bool Calls(const NETCLIENT_REPLY_HANDLER* pHandler) {
  return pHandler != nullptr && pHandler != NETCLIENT_HANDLER_DROP;
}

// ---- Addresses -----------------------------------------------------------------

// The same kind, the same number of words and the same words; a relative
// address also at the same relative offset. A sender of more than
// MAX_NODEADDR_LEN words matches nothing.
bool SameAddress(RTS_UI32 type, RTS_I32 offset, RTS_UI32 length, const void* pWords, ROUTER_ADDRESS sender) {
  if (sender.nLength > MAX_NODEADDR_LEN) {
    LogAdd(STD_LOGGER, CMPID_CmpChannelClient, LOG_ERROR, 0, 0,
           "ChannelBufferMatchesAddress: length of peeraddress exceeds MAX_NODEADDR_LEN");
    return false;
  }
  if (type != sender.type || length != sender.nLength) return false;
  if (type == AT_RELATIVE && offset != sender.iRelativeOffset) return false;
  // Lengths count 16-bit words, hence 2 * length bytes. An empty address matches without reading
  // either pointer, and a null sender pointer with a length matches nothing.
  return length == 0 || (sender.pAddress != nullptr && memcmp(pWords, sender.pAddress, 2 * length) == 0);
}

bool ChannelBufferMatchesAddress(const CHANNEL_BUFFER* ch, ROUTER_ADDRESS sender) {
  // The buffer keeps the address kind as a flag and the offset as one byte. The signed cast
  // restores negative offsets: 0xFF compares as -1.
  const bool relative = (L4BaseFlags(ch) & CHF_RELATIVE) != 0;
  return SameAddress(relative ? AT_RELATIVE : AT_ABSOLUTE, static_cast<RTS_I8>(ch->byPeerRelativeOffset),
                     ch->byPeerAddressLength, ch->ausPeerAddress, sender);
}

bool RequestMatchesAddress(const CHANNEL_OPEN_REQUEST* r, ROUTER_ADDRESS sender) {
  // The offset was narrowed to 16 bits when the request was stored; going through the signed type
  // turns 0xFFFF back into -1 before the comparison.
  return SameAddress(r->ulPeerType, static_cast<RTS_I16>(r->usPeerRelativeOffset), r->usPeerLength, r->ausPeer, sender);
}

// ---- Meta packets --------------------------------------------------------------

// A meta packet and where it goes, built under the lock and sent after it.
struct MetaSend {
  // Send does nothing while this is false, so callers can declare a MetaSend, fill it only on some
  // paths and call Send on all of them.
  bool due = false;
  RTS_HANDLE hRouter = nullptr;
  RTS_UI32 type = AT_ABSOLUTE;
  RTS_I32 offset = 0;
  RTS_UI32 length = 0;
  // A copy, since the request or entry the address came from may be freed between the end of the
  // lock and the send.
  RTS_UI16 words[MAX_NODEADDR_LEN] = {};
  RTS_UI8 packet[L4_OPEN_RESPONSE_SIZE] = {};
  RTS_UI32 size = 0;

  void To(RTS_HANDLE hTo, RTS_UI32 ulType, RTS_I32 iOffset, RTS_UI32 ulLength, const void* pWords) {
    hRouter = hTo;
    type = ulType;
    offset = iOffset;
    length = ulLength <= MAX_NODEADDR_LEN ? ulLength : MAX_NODEADDR_LEN;
    if (length != 0) memcpy(words, pWords, 2 * length);
  }
  void ToChannelPeer(const CHANNEL_BUFFER* ch) {
    To(ch->hRouter, (L4BaseFlags(ch) & CHF_RELATIVE) ? AT_RELATIVE : AT_ABSOLUTE, 0, ch->byPeerAddressLength,
       ch->ausPeerAddress);
  }
  // The close request of a server channel.
  void Close(RTS_UI16 usVersion, RTS_UI16 usChannelId, RTS_UI32 ulCheckValue, RTS_UI16 usReason) {
    // Only versions from L4_VERSION_CHECK_VALUE on carry the check value; older ones get the
    // shorter packet, and the check value passed in is ignored.
    const bool check = usVersion >= L4_VERSION_CHECK_VALUE;
    memset(packet, 0, sizeof(packet));
    packet[0] = L4_META_CLOSE_REQUEST;
    L4WriteU16(packet + 2, usVersion);
    L4WriteU16(packet + 8, usChannelId);
    L4WriteU16(packet + 10, usReason);
    if (check) L4WriteU32(packet + 12, ulCheckValue);
    size = check ? L4_CLOSE_SIZE_CHECK : L4_CLOSE_SIZE;
    due = true;
  }
  void CloseChannel(const CHANNEL_BUFFER* ch, RTS_UI16 usReason) {
    ToChannelPeer(ch);
    Close(ch->usVersion, ch->usChannelId, ch->ulCheckValue, usReason);
  }
  // The open request to the default router instance's peer, built when it
  // is sent: its address length hint comes from the router.
  void Open(RTS_UI32 ulRequestId, RTS_UI32 ulCapacity) {
    // Only notes what to ask for. Send does the router lookups, so this can be called under the
    // lock without calling the router there.
    openId = ulRequestId;
    openCapacity = ulCapacity;
    openDue = true;
  }
  ROUTER_ADDRESS Receiver() const { return ROUTER_ADDRESS{type, offset, length, words}; }
  RTS_RESULT Send() {
    if (openDue) {
      // Cleared before the lookups, so a Send that fails for want of a router leaves nothing
      // behind that a second Send would repeat.
      openDue = false;
      if (RouterGetInstanceByName(nullptr, &hRouter) != ERR_OK) return ERR_FAILED;
      RTS_UI8 hint = 0;
      // An unknown address length is no reason to give up the open: the hint falls back to 0 and
      // only NETCLIENT_ADDRESS_HINT_EXTRA goes out.
      if (RouterGetAddressWords(hRouter, Receiver(), &hint) != ERR_OK) hint = 0;
      memset(packet, 0, sizeof(packet));
      packet[0] = L4_META_OPEN_REQUEST;
      L4WriteU16(packet + 2, L4_VERSION_CHECK_VALUE);
      L4WriteU32(packet + 8, openId);
      L4WriteU32(packet + 12, openCapacity);
      packet[16] = static_cast<RTS_UI8>(hint + NETCLIENT_ADDRESS_HINT_EXTRA);
      size = L4_OPEN_REQUEST_SIZE_HINT;
      due = true;
    }
    if (!due) return ERR_OK;
    // One packet for each time it was built: a second Send answers ERR_OK without sending.
    due = false;
    return L4BaseSendMeta(hRouter, Receiver(), packet, size);
  }

 private:
  bool openDue = false;
  RTS_UI32 openId = 0, openCapacity = 0;
};

// ---- Lists (under the lock) ----------------------------------------------------

template <typename T>
void Append(T& head, T* item) {
  // Inserts before the sentinel, which is the tail. The old tail is reached through head.pPrev, so
  // that link has to be overwritten last.
  item->pNext = &head;
  item->pPrev = head.pPrev;
  head.pPrev->pNext = item;
  head.pPrev = item;
}

// An empty list is a sentinel linked to itself; walks end at its address and never meet a null
// link. It must run before the first Append or walk.
template <typename T>
void ResetList(T& head) {
  head.pNext = head.pPrev = &head;
}

// Takes the request out only if both neighbours point back at it; otherwise it logs, leaves the
// list alone and answers false, and the request must then not be treated as removed.
bool UnlinkRequest(CHANNEL_OPEN_REQUEST* r) {
  if (r == nullptr) {
    NETCLIENT_FATAL("Invalid Request pointer");
    return false;
  }
  if (r->pNext == nullptr || r->pPrev == nullptr) {
    NETCLIENT_FATAL("Request not in list");
    return false;
  }
  if (r->pNext->pPrev != r || r->pPrev->pNext != r) {
    NETCLIENT_FATAL("Invalid list pointers");
    return false;
  }
  r->pPrev->pNext = r->pNext;
  r->pNext->pPrev = r->pPrev;
  // Null links mark it as not listed, so a second unlink is caught by the check above instead of
  // damaging the neighbours.
  r->pNext = r->pPrev = nullptr;
  return true;
}

// Same checks as UnlinkRequest, plus one for an empty list; the entry pointer itself must not be
// null.
bool UnlinkEntry(CHANNEL_CLIENT_ENTRY* e) {
  if (s_entries.pNext == &s_entries) {
    NETCLIENT_FATAL("Channel list is empty");
    return false;
  }
  if (e->pNext == nullptr || e->pPrev == nullptr) {
    NETCLIENT_FATAL("Channel not in list");
    return false;
  }
  if (e->pNext->pPrev != e || e->pPrev->pNext != e) {
    NETCLIENT_FATAL("Invalid list pointers in channel list");
    return false;
  }
  e->pPrev->pNext = e->pNext;
  e->pNext->pPrev = e->pPrev;
  e->pNext = e->pPrev = nullptr;
  return true;
}

// The request of a handle, found by the handle or by the current id.
CHANNEL_OPEN_REQUEST* FindRequest(RTS_UI32 id) {
  // Handle and current id start equal and part when an open is asked for again under a new id: a
  // request opened as 7 and asked again as 8 is found by both.
  for (CHANNEL_OPEN_REQUEST* r = s_requests.pNext; r != &s_requests; r = r->pNext)
    if (r->ulRequestHandle == id || r->ulCurrentRequestId == id) return r;
  return nullptr;
}

// Also finds closing entries, so callers that need a usable channel test bClosing themselves, and
// NextHandle does not give out the handle of a channel still being closed.
CHANNEL_CLIENT_ENTRY* EntryOfHandle(RTS_UI16 handle) {
  for (CHANNEL_CLIENT_ENTRY* e = s_entries.pNext; e != &s_entries; e = e->pNext)
    if (e->usChannelHandle == handle) return e;
  return nullptr;
}

// Compares the address only and never reads through it, so null or a pointer that belongs to no
// listed entry is just not found.
CHANNEL_CLIENT_ENTRY* EntryOfBuffer(const CHANNEL_BUFFER* ch) {
  for (CHANNEL_CLIENT_ENTRY* e = s_entries.pNext; e != &s_entries; e = e->pNext)
    if (e->pChannel == ch) return e;
  return nullptr;
}

// A listed channel (closing or not) of that server and id.
bool HoldsChannel(RTS_UI16 channelId, ROUTER_ADDRESS sender) {
  for (CHANNEL_CLIENT_ENTRY* e = s_entries.pNext; e != &s_entries; e = e->pNext)
    if (e->pChannel->usChannelId == channelId && ChannelBufferMatchesAddress(e->pChannel, sender)) return true;
  return false;
}

RTS_UI32 NextRequestId() {
  // Seeding from the clock makes it unlikely that an answer to an open of an earlier run fits an
  // id of this one. When the counter wraps, 0 is handed out once and the next call seeds again.
  if (s_requestCounter == 0) {
    RTS_UI64 us = 0;
    SysTimeGetUs(&us);
    s_requestCounter = static_cast<RTS_UI32>(us) ^ SysTimeGetMs();
  }
  return ++s_requestCounter;
}

// The next handle no listed channel uses; false after one round of the
// counter without a free one.
bool NextHandle(RTS_UI16* pHandle) {
  // 65536 tries visit each 16-bit value once, whatever the start. The counter wraps from 0xFFFF to
  // 0, so 0 is a valid handle too; after initialisation the first handle is 1.
  for (RTS_UI32 tried = 0; tried <= 0xFFFFu; tried++) {
    s_handleCounter++;
    if (EntryOfHandle(s_handleCounter) == nullptr) {
      *pHandle = s_handleCounter;
      return true;
    }
  }
  return false;
}

// Gives up a reference; the entry of a closing channel whose last reference
// went is unlinked and answered, for the caller to free after the lock.
CHANNEL_CLIENT_ENTRY* DropReference(CHANNEL_CLIENT_ENTRY* e) {
  if (e->usReferences == 0) {
    NETCLIENT_FATAL("Channel references already 0");
    return nullptr;
  }
  e->usReferences--;
  // An entry that is not closing stays listed at 0 references, which is the state of a new channel
  // until its open is collected. If the unlink fails, null is answered so that a still linked
  // entry is not freed.
  if (e->usReferences == 0 && e->bClosing && UnlinkEntry(e)) return e;
  return nullptr;
}

// The channel buffer lies in the same allocation as the entry, so this ends both. Null is accepted
// because DropReference mostly leaves nothing to free.
void FreeEntry(CHANNEL_CLIENT_ENTRY* e) {
  if (e != nullptr) SysMemFreeData(CHANNELCLIENT_COMPONENT_NAME, e);
}

// Gives up a reference taken outside the lock and frees what it leaves.
void Release(CHANNEL_CLIENT_ENTRY* e) {
  // After this call the entry may be gone; the caller must not touch it or its channel again.
  CHANNEL_CLIENT_ENTRY* freed;
  {
    SysSemScope lock(s_hLock);
    freed = DropReference(e);
  }
  FreeEntry(freed);
}

// Marks the entry closing and builds the close request; the caller takes a
// reference first.
void StartClose(CHANNEL_CLIENT_ENTRY* e, RTS_UI16 reason, MetaSend* pClose) {
  // The entry stays listed but is skipped by NetClientGetChannel and refused for sends and
  // replies. Without the caller's reference an entry at 0 would have nobody left to drop it to 0
  // and unlink it.
  e->bClosing = 1;
  pClose->CloseChannel(e->pChannel, reason);
}

// An open result nobody collected in time: decided (or, still pending,
// unasked since its last send) longer than NETCLIENT_RESULT_KEEP_MS ago.
bool Abandoned(const CHANNEL_OPEN_REQUEST* r, RTS_UI32 now) {
  // Unsigned differences stay right when the millisecond counter wraps: sent at 0xFFFFFFF0 and
  // asked at 0x10 gives 32 ms. A pending open also gets the retry interval, since its owner is
  // expected to poll within it.
  if (r->ulState == ERR_CALL_AGAIN) return now - r->ulSendTime > NETCLIENT_OPEN_RETRY_MS + NETCLIENT_RESULT_KEEP_MS;
  return now - r->ulDecidedTime > NETCLIENT_RESULT_KEEP_MS;
}

// ---- Open responses and close notices -------------------------------------------

// An open response in its 28-byte form.
struct OpenResponse {
  RTS_UI16 version;
  RTS_UI32 requestId;
  RTS_UI16 result;
  RTS_UI16 channelId;
  RTS_UI32 capacity;
  RTS_UI8 flags;
  RTS_UI8 addressLength;
  RTS_UI32 check;
};

// The response of a version this client knows, with at least as many bytes
// as its version has; false for one to ignore.
bool ReadOpenResponse(const RTS_UI8* p, RTS_UI32 size, OpenResponse* pResponse) {
  // Reads before any size check of its own; the caller has already required L4_META_MIN_SIZE
  // bytes.
  const RTS_UI16 version = L4ReadU16(p + 2);
  RTS_UI32 needed;
  if (version == L4_VERSION_CHECK_VALUE) needed = L4_OPEN_RESPONSE_SIZE;
  else if (version == L4_VERSION_1_1) needed = L4_OPEN_RESPONSE_SIZE_OLD;
  else if (version < L4_VERSION_1_1) needed = L4_OPEN_REQUEST_SIZE_HINT;
  else return false;
  // Longer packets are accepted and the surplus ignored.
  if (size < needed) return false;
  // Parsing a zeroed full-size copy lets one set of offsets serve all versions: fields that a
  // shorter version does not have read as 0, and nothing past the needed bytes of the packet is
  // read.
  RTS_UI8 r[L4_OPEN_RESPONSE_SIZE] = {};
  memcpy(r, p, needed);
  *pResponse = OpenResponse{version, L4ReadU32(r + 8), L4ReadU16(r + 12), L4ReadU16(r + 14), L4ReadU32(r + 16), r[20],
                            r[21],   L4ReadU32(r + 24)};
  return true;
}

// Works in three steps: ask the router for the block size, settle the matching request under the
// lock, then log, free and send. Whatever the last step needs is copied into locals under the
// lock.
void DoHandleOpenChannelResp(RTS_HANDLE hRouter, ROUTER_ADDRESS sender, const RTS_UI8* pPacket, RTS_UI32 size) {
  OpenResponse resp;
  if (!ReadOpenResponse(pPacket, size, &resp)) return;

  // The block size the server sized the channel for.
  RTS_UI16 maxBlock = 0;
  bool blockKnown = RouterGetMaxPayload(hRouter, sender, &maxBlock) == ERR_OK;
  if (blockKnown) {
    // The response names the address length the server reckoned with. If it is longer than the
    // local one, the block size for that length is used: 5 words against 3 takes the size for 5,
    // while 3 against 3 keeps the router's payload.
    RTS_UI8 own = 0;
    if (RouterGetAddressWords(hRouter, sender, &own) != ERR_OK) own = 0;
    if (resp.addressLength > own) blockKnown = RouterGetMaxBlockSize(hRouter, resp.addressLength, &maxBlock) == ERR_OK;
  }

  MetaSend closeServerChannel, reopen;
  CHANNEL_CLIENT_ENTRY* discarded = nullptr;
  RTS_UI32 asked = 0;
  bool tooMuch = false, assertFailed = false;
  int assertLine = 0;
  {
    SysSemScope lock(s_hLock);
    CHANNEL_OPEN_REQUEST* r = nullptr;
    // All four conditions matter: still pending, the current id rather than a replaced one, an
    // open request, and an answer from the very address that was asked. An answer with the right
    // id from another address is ignored.
    for (CHANNEL_OPEN_REQUEST* p = s_requests.pNext; p != &s_requests; p = p->pNext)
      if (p->ulState == ERR_CALL_AGAIN && p->ulCurrentRequestId == resp.requestId &&
          p->byKind == L4_META_OPEN_REQUEST && RequestMatchesAddress(p, sender)) {
        r = p;
        break;
      }
    // Not for an open under way (also the repeated answer to an open that
    // is decided already): ignored.
    if (r == nullptr) return;
    const RTS_UI32 now = Now();
    // The server opened no channel here, so the request is decided and there is nothing to give
    // back; this has to come before the close request is built.
    if (resp.result != NETSERVER_OPEN_OK) {
      r->ulState = resp.result == NETSERVER_OPEN_FAILED      ? ERR_CHANNEL_OPEN_NO_RESOURCES
                   : resp.result == NETCLIENT_SERVER_REFUSED ? ERR_CHANNEL_OPEN_REFUSED
                                                             : ERR_FAILED;
      r->ulDecidedTime = now;
      return;
    }
    // Every refusal below closes the server's new channel.
    closeServerChannel.To(hRouter, sender.type, sender.iRelativeOffset, sender.nLength, sender.pAddress);
    closeServerChannel.Close(resp.version, resp.channelId, resp.check, NETCLIENT_CLOSE_UNUSABLE);
    if (HoldsChannel(resp.channelId, sender)) {
      // A channel id this client holds with that server already: the new
      // channel cannot be told from the old one, so it is given back and
      // the open asked for again under a new id.
      r->ulCurrentRequestId = NextRequestId();
      // The request stays pending under the same handle, so its owner just goes on polling, and a
      // repeated answer to the old id no longer matches. Send time and retry count are left as
      // they are, so repeated clashes still end in the client timeout.
      reopen.To(nullptr, r->ulPeerType, static_cast<RTS_I16>(r->usPeerRelativeOffset), r->usPeerLength, r->ausPeer);
      reopen.Open(r->ulCurrentRequestId, r->ulCapacity);
    } else if (resp.capacity > r->ulCapacity || resp.capacity == 0) {
      // More than a buffer of the asked size carries, or nothing at all.
      tooMuch = resp.capacity != 0;
      // Saved for the log line, which is written after the lock, when the request may already be
      // collected and freed.
      asked = r->ulCapacity;
      r->ulState = ERR_CHANNEL_CAPACITY_EXCEEDED;
    } else if (!blockKnown) {
      r->ulState = ERR_FAILED;
    } else {
      RTS_UI32 blocks = 0;
      const RTS_UI32 bufferSize = L4BaseCalcBufferSize(resp.capacity, maxBlock, resp.version, &blocks);
      // Added in 64 bits so that an oversized total shows: with a bufferSize near 0xFFFFFFFF a
      // 32-bit sum would wrap to a small block. The test below also turns away a buffer size
      // smaller than the capacity it has to carry.
      const RTS_UI64 total = static_cast<RTS_UI64>(NETCLIENT_ENTRY_SPACE) + bufferSize;
      RTS_RESULT result = ERR_OK;
      void* block = bufferSize < resp.capacity || total > 0xFFFFFFFFu
                        ? nullptr
                        : SysMemAllocData(CHANNELCLIENT_COMPONENT_NAME, static_cast<RTS_UI32>(total), &result);
      if (block == nullptr) {
        r->ulState = ERR_CHANNEL_NO_BUFFER_MEMORY;
      } else {
        auto* e = static_cast<CHANNEL_CLIENT_ENTRY*>(block);
        // Clears the entry only; the buffer behind it is set up by L4BaseCreateChannel. The entry
        // thus starts with no references, no handler, not closing and without a user.
        memset(e, 0, sizeof(*e));
        // Ties the channel to its open. Handles are reused, so a later lookup by handle compares
        // this id to be sure it found the channel of that request.
        e->ulRequestId = resp.requestId;
        e->pChannel = reinterpret_cast<CHANNEL_BUFFER*>(static_cast<RTS_UI8*>(block) + NETCLIENT_ENTRY_SPACE);
        RTS_UI16 handle = 0;
        const bool handled = NextHandle(&handle);
        const RTS_UI32 capacity =
            handled ? L4BaseCreateChannel(e->pChannel, hRouter, bufferSize, resp.channelId, sender, L4_SIDE_CLIENT,
                                          resp.capacity, maxBlock, resp.version, resp.check)
                    : 0;
        // Without a free handle the channel is not created and capacity is 0, so both failures end
        // here. The entry was never listed and can simply be freed after the lock.
        if (!handled || capacity < resp.capacity) {
          assertFailed = true;
          assertLine = __LINE__;
          discarded = e;
          r->ulState = ERR_FAILED;
        } else {
          e->usChannelHandle = handle;
          // From here on close notices and replies can find the channel, even before its opener
          // has collected the handle.
          Append(s_entries, e);
          r->ulState = ERR_OK;
          r->usChannelHandle = handle;
          // What the server granted, possibly less than was asked; NetClientOpenChannelResult
          // reports this value.
          r->ulCapacity = resp.capacity;
          r->byResponseFlags = resp.flags;
          // The close request was prepared for every outcome; only a channel that is kept takes it
          // back.
          closeServerChannel.due = false;
        }
      }
    }
    // Starts the time the result is kept for collection. An open asked for again is still pending
    // and keeps running on its send time.
    if (r->ulState != ERR_CALL_AGAIN) r->ulDecidedTime = now;
  }
  if (assertFailed) CMUtlAssertPrint(kSource, "DoHandleOpenChannelResp", assertLine, "FALSE");
  FreeEntry(discarded);
  if (tooMuch)
    LogAdd(STD_LOGGER, CMPID_CmpChannelClient, LOG_ERROR, 0, 0,
           "Response to open channel request: Reserved commbuffer is greater then requested (<request>%d</request>, "
           "<assigned>%d</assigned>)",
           static_cast<int>(asked), static_cast<int>(resp.capacity));
  // Results are ignored: a lost repeat of the open is made good by the retries in
  // NetClientOpenChannelResult.
  closeServerChannel.Send();
  reopen.Send();
}

void NetClientHandleCloseNotice(ROUTER_ADDRESS sender, const RTS_UI8* p, RTS_UI32 size) {
  const RTS_UI16 version = L4ReadU16(p + 2);
  const bool withCheck = version >= L4_VERSION_CHECK_VALUE;
  if (size < (withCheck ? L4_CLOSE_SIZE_CHECK : L4_CLOSE_SIZE)) return;
  const RTS_UI16 channelId = L4ReadU16(p + 8);
  const RTS_UI16 reason = L4ReadU16(p + 10);
  const RTS_UI32 check = withCheck ? L4ReadU32(p + 12) : 0;
  CHANNEL_BUFFER* ch = nullptr;
  // Takes a reference that keeps the buffer alive for the comparison and the close below. A
  // channel that is closing already is not found, so a repeated notice ends here.
  if (NetClientGetChannel(sender, channelId, &ch) != ERR_OK) return;
  // Version and check value are fixed when the channel is created.
  const RTS_UI32 own = ch->usVersion >= L4_VERSION_CHECK_VALUE ? ch->ulCheckValue : 0;
  // Both must agree, so that a notice meant for another channel with the same id does not close
  // this one. For older versions both check values are 0 and only the version counts.
  if (ch->usVersion == version && own == check) NetClientCloseChannelWithReason(ch, reason);
  // Needed whether or not the notice matched, since the reference was taken either way.
  NetClientReleaseChannel(ch);
}

}  // namespace

extern "C" {

// Sends the open and answers ERR_CALL_AGAIN when that worked; the caller then polls
// NetClientOpenChannelResult with the handle until it gets another result. Any other answer means
// that no request is left behind.
RTS_RESULT NetClientOpenChannel(ROUTER_ADDRESS peer, RTS_UI32 ulCapacity, RTS_UI32* pulRequestHandle) {
  if (!Initialised()) return ERR_NOT_INITIALISED;
  if (peer.nLength == 0 || peer.nLength > MAX_NODEADDR_LEN || peer.pAddress == nullptr || pulRequestHandle == nullptr)
    return ERR_PARAMETER;
  RTS_RESULT result = ERR_OK;
  auto* r = static_cast<CHANNEL_OPEN_REQUEST*>(
      SysMemAllocData(CHANNELCLIENT_COMPONENT_NAME, sizeof(CHANNEL_OPEN_REQUEST), &result));
  if (r == nullptr) return ERR_NO_BUFFER;
  memset(r, 0, sizeof(*r));
  r->ulState = ERR_CALL_AGAIN;
  r->byKind = L4_META_OPEN_REQUEST;
  r->ulCapacity = ulCapacity;
  r->ulPeerType = peer.type;
  r->usPeerRelativeOffset = static_cast<RTS_UI16>(peer.iRelativeOffset);
  r->usPeerLength = static_cast<RTS_UI16>(peer.nLength);
  // The request keeps its own copy of the address, because retries need it long after this call
  // has returned.
  memcpy(r->ausPeer, peer.pAddress, 2 * peer.nLength);
  MetaSend open;
  RTS_UI32 id;
  {
    SysSemScope lock(s_hLock);
    id = NextRequestId();
    r->ulRequestHandle = r->ulCurrentRequestId = id;
    r->ulSendTime = Now();
    // Listed before the send, as the response may arrive on another thread before Send returns and
    // would be ignored if it found no request.
    Append(s_requests, r);
    open.To(nullptr, r->ulPeerType, peer.iRelativeOffset, r->usPeerLength, r->ausPeer);
    open.Open(id, ulCapacity);
  }
  *pulRequestHandle = id;
  const RTS_RESULT sent = open.Send();
  if (sent == ERR_OK) return ERR_CALL_AGAIN;
  bool unlinked;
  {
    SysSemScope lock(s_hLock);
    unlinked = UnlinkRequest(r);
  }
  // Only a request that was really taken out of the list is freed; one still linked would leave
  // the list pointing at freed memory.
  if (unlinked) SysMemFreeData(CHANNELCLIENT_COMPONENT_NAME, r);
  return sent;
}

// Polling drives the retries: no other function repeats an unanswered open. Once decided, the
// request is removed and freed, so a result can be collected once and a further call with the
// handle answers ERR_PARAMETER.
RTS_RESULT NetClientOpenChannelResult(RTS_UI32 ulRequestHandle, RTS_UI16* pusChannelHandle, RTS_UI32* pulCapacity,
                                      RTS_UI32* pulFlag) {
  if (!Initialised()) return ERR_NOT_INITIALISED;
  MetaSend resend;
  CHANNEL_OPEN_REQUEST* decided = nullptr;
  RTS_RESULT state;
  {
    SysSemScope lock(s_hLock);
    CHANNEL_OPEN_REQUEST* r = FindRequest(ulRequestHandle);
    if (r == nullptr) return ERR_PARAMETER;
    const RTS_UI32 now = Now();
    if (r->ulState == ERR_CALL_AGAIN && now - r->ulSendTime >= NETCLIENT_OPEN_RETRY_MS) {
      // With n retries the open goes out n + 1 times, and the timeout is declared at the first
      // poll a full interval after the last send.
      if (r->ulRetries < NETCLIENT_OPEN_RETRIES) {
        r->ulRetries++;
        r->ulSendTime = now;
        // Repeats the same id, so an answer to any of the sends settles the open; later ones find
        // it decided and are ignored.
        resend.To(nullptr, r->ulPeerType, static_cast<RTS_I16>(r->usPeerRelativeOffset), r->usPeerLength, r->ausPeer);
        resend.Open(r->ulCurrentRequestId, r->ulCapacity);
      } else {
        r->ulState = ERR_CHANNEL_TIMEOUT_CLIENT;
        r->ulDecidedTime = now;
      }
    }
    state = r->ulState;
    if (state != ERR_CALL_AGAIN) {
      if (!UnlinkRequest(r)) return ERR_FAILED;
      // Once unlinked, the request belongs to this call alone, so it can be read and freed after
      // the lock.
      decided = r;
      if (state == ERR_OK) {
        // The caller's reference; a channel closed before its open was
        // collected is of no use to it any more.
        CHANNEL_CLIENT_ENTRY* e = EntryOfHandle(r->usChannelHandle);
        if (e != nullptr && !e->bClosing && e->ulRequestId == r->ulCurrentRequestId) {
          // Held until NetClientCloseChannel or NetClientExit3 gives it up. The flag records that
          // the user owns one of the references, so it is not dropped twice.
          e->usReferences++;
          e->bUserReference = 1;
        } else {
          state = ERR_FAILED;
        }
      }
    }
  }
  resend.Send();
  if (decided == nullptr) return state;
  // The outputs are written on success only, and each may be null.
  if (state == ERR_OK) {
    if (pusChannelHandle != nullptr) *pusChannelHandle = decided->usChannelHandle;
    if (pulCapacity != nullptr) *pulCapacity = decided->ulCapacity;
    if (pulFlag != nullptr) *pulFlag = decided->byResponseFlags & NETCLIENT_RESPONSE_FLAG_MASK;
  }
  SysMemFreeData(CHANNELCLIENT_COMPONENT_NAME, decided);
  return state;
}

RTS_RESULT NetClientSendRequest(RTS_UI16 usChannelHandle, const RTS_UI8* pMessage, RTS_UI32 ulSize) {
  if (!Initialised()) return ERR_NOT_INITIALISED;
  CHANNEL_CLIENT_ENTRY* e;
  {
    SysSemScope lock(s_hLock);
    e = EntryOfHandle(usChannelHandle);
    // A channel whose open has not been collected has no user yet, so its handle is refused here
    // even though it is listed.
    if (e == nullptr || e->bClosing || !e->bUserReference) return ERR_FAILED;
    // Keeps the buffer alive while the send runs without the lock, even if another thread closes
    // the channel meanwhile.
    e->usReferences++;
  }
  const RTS_RESULT result = L4BaseStartSend(e->pChannel, pMessage, ulSize);
  Release(e);
  return result;
}

RTS_RESULT NetClientSetReplyHandler(RTS_UI16 usChannelHandle, NETCLIENT_REPLY_HANDLER* pHandler) {
  if (!Initialised()) return ERR_NOT_INITIALISED;
  if (pHandler == nullptr) return ERR_PARAMETER;
  SysSemScope lock(s_hLock);
  CHANNEL_CLIENT_ENTRY* e = EntryOfHandle(usChannelHandle);
  if (e == nullptr || !e->bUserReference) return ERR_PARAMETER;
  // Only the pointer is kept, so the handler must outlive the channel and any call under way. Null
  // is refused, so a handler can be replaced or set to NETCLIENT_HANDLER_DROP but not removed.
  e->pHandler = pHandler;
  return ERR_OK;
}

RTS_RESULT NetClientCloseChannel(RTS_UI16 usChannelHandle) {
  if (!Initialised()) return ERR_NOT_INITIALISED;
  MetaSend close;
  CHANNEL_CLIENT_ENTRY* e;
  {
    SysSemScope lock(s_hLock);
    e = EntryOfHandle(usChannelHandle);
    // The user's reference is given up exactly once.
    if (e == nullptr || !e->bUserReference) return ERR_FAILED;
    // A second reference for the send below. A channel the server closed already is accepted too,
    // because its user's reference still has to be given back.
    e->usReferences++;
    e->bUserReference = 0;
    StartClose(e, ERR_OK, &close);
  }
  close.Send();
  CHANNEL_CLIENT_ENTRY* freed[2];
  {
    SysSemScope lock(s_hLock);
    // Drops this call's reference and the user's. With no other holder the count goes 1, 2, then 1
    // and 0, and the second drop yields the entry. Should the first one already yield it, the
    // second is skipped, as the entry is no longer listed.
    freed[0] = DropReference(e);
    freed[1] = freed[0] == nullptr ? DropReference(e) : nullptr;
  }
  FreeEntry(freed[0]);
  FreeEntry(freed[1]);
  return ERR_OK;
}

// Each ERR_OK takes a reference that must be given back with NetClientReleaseChannel; on any
// failure past the null check the output is null.
RTS_RESULT NetClientGetChannel(ROUTER_ADDRESS sender, RTS_UI16 usChannelId, CHANNEL_BUFFER** ppChannel) {
  if (!Initialised()) return ERR_NOT_INITIALISED;
  if (ppChannel == nullptr) return ERR_FAILED;
  *ppChannel = nullptr;
  SysSemScope lock(s_hLock);
  for (CHANNEL_CLIENT_ENTRY* e = s_entries.pNext; e != &s_entries; e = e->pNext) {
    if (e->bClosing || e->pChannel->usChannelId != usChannelId || !ChannelBufferMatchesAddress(e->pChannel, sender))
      continue;
    e->usReferences++;
    *ppChannel = e->pChannel;
    return ERR_OK;
  }
  return ERR_FAILED;
}

// Misuse is logged but still answered with ERR_OK, so the result does not tell whether a reference
// was dropped.
RTS_RESULT NetClientReleaseChannel(CHANNEL_BUFFER* pChannel) {
  if (!Initialised()) return ERR_NOT_INITIALISED;
  CHANNEL_CLIENT_ENTRY* freed = nullptr;
  {
    SysSemScope lock(s_hLock);
    if (pChannel == nullptr) {
      NETCLIENT_FATAL("Invalid BufferStatus pointer");
    } else if (s_entries.pNext == &s_entries) {
      NETCLIENT_FATAL("Channel list is empty");
    } else if (CHANNEL_CLIENT_ENTRY* e = EntryOfBuffer(pChannel)) {
      freed = DropReference(e);
    } else {
      NETCLIENT_FATAL("Channel to release does not exist");
    }
  }
  FreeEntry(freed);
  return ERR_OK;
}

// Walks hand over hand, holding a reference on the current entry while the function runs without
// the lock, so the function may itself close channels. Closing entries are skipped, and a channel
// appended during the walk can still be reached.
void NetClientForEachChannel(PF_CHANNEL_FUNCTION pfFunction, RTS_UI32 ulArgument) {
  if (!Initialised() || pfFunction == nullptr) return;
  CHANNEL_CLIENT_ENTRY* e;
  {
    SysSemScope lock(s_hLock);
    e = s_entries.pNext;
    while (e != &s_entries && e->bClosing) e = e->pNext;
    if (e == &s_entries) return;
    e->usReferences++;
  }
  for (;;) {
    pfFunction(e->pChannel, ulArgument);
    CHANNEL_CLIENT_ENTRY* freed;
    CHANNEL_CLIENT_ENTRY* next;
    {
      SysSemScope lock(s_hLock);
      // The entry is still listed: the reference kept it.
      next = e->pNext;
      while (next != &s_entries && next->bClosing) next = next->pNext;
      // Taken before the current entry is dropped: the drop may unlink that entry and clear its
      // links, and the next one could be freed once the lock ends.
      if (next != &s_entries) next->usReferences++;
      freed = DropReference(e);
    }
    FreeEntry(freed);
    if (next == &s_entries) return;
    e = next;
  }
}

RTS_RESULT NetClientDeliverReply(CHANNEL_BUFFER* pChannel, RTS_UI8* pMessage, RTS_UI32 ulSize) {
  if (!Initialised()) return ERR_NOT_INITIALISED;
  CHANNEL_CLIENT_ENTRY* e;
  NETCLIENT_REPLY_HANDLER* handler;
  {
    SysSemScope lock(s_hLock);
    e = EntryOfBuffer(pChannel);
    // An unknown channel is answered with ERR_OK, unlike a closing one or one without a handler,
    // which fail.
    if (e == nullptr) return ERR_OK;
    // A channel its user (or the server) closed takes no more replies.
    if (e->bClosing || e->pHandler == nullptr) return ERR_FAILED;
    handler = e->pHandler;
    // The drop marker counts as delivered: the reply is discarded and no reference is needed.
    if (!Calls(handler)) return ERR_OK;
    e->usReferences++;
  }
  // Called without the lock, so the operation may use this client's functions, even to close the
  // channel. The reference keeps the entry until it returns.
  if (handler->pfReply != nullptr) handler->pfReply(ContextOf(handler), e->usChannelHandle, pMessage, ulSize);
  Release(e);
  return ERR_OK;
}

RTS_RESULT NetClientCloseChannelWithReason(CHANNEL_BUFFER* pChannel, RTS_UI16 usReason) {
  if (!Initialised()) return ERR_NOT_INITIALISED;
  MetaSend close;
  CHANNEL_CLIENT_ENTRY* e;
  NETCLIENT_REPLY_HANDLER* handler;
  {
    SysSemScope lock(s_hLock);
    e = EntryOfBuffer(pChannel);
    if (e == nullptr) {
      if (pChannel == nullptr) NETCLIENT_FATAL("Invalid BufferStatus pointer");
      return ERR_FAILED;
    }
    // Closed already: the server was told, the user's close operation ran
    // or the user itself closed.
    if (e->bClosing) return ERR_OK;
    e->usReferences++;
    StartClose(e, usReason, &close);
    // Read under the lock together with the closing mark, so the user is told through the handler
    // set at that moment.
    handler = e->pHandler;
  }
  close.Send();
  if (Calls(handler) && handler->pfClose != nullptr) handler->pfClose(ContextOf(handler), e->usChannelHandle, usReason);
  // Frees the entry only if no user holds it. Otherwise the entry stays listed as closing until
  // the user calls NetClientCloseChannel.
  Release(e);
  return ERR_OK;
}

// Hands open responses and close notices on and ignores other types. ERR_OK means only that the
// packet was long enough, not that it matched anything.
RTS_RESULT NetClientHandleMetaResponse(RTS_HANDLE hRouter, ROUTER_ADDRESS sender, RTS_UI8* pPacket, RTS_UI32 ulSize) {
  if (!Initialised()) return ERR_NOT_INITIALISED;
  if (pPacket == nullptr || ulSize < L4_META_MIN_SIZE) return ERR_FAILED;
  if (pPacket[0] == L4_META_OPEN_RESPONSE) DoHandleOpenChannelResp(hRouter, sender, pPacket, ulSize);
  else if (pPacket[0] == L4_META_CLOSE_NOTICE) NetClientHandleCloseNotice(sender, pPacket, ulSize);
  return ERR_OK;
}

}  // extern "C"

// ---- Stages and test access ------------------------------------------------------

RTS_RESULT NetClientInit2() {
  ResetList(s_requests);
  ResetList(s_entries);
  s_requestCounter = 0;
  s_handleCounter = 0;
  RTS_RESULT result = ERR_OK;
  const RTS_HANDLE hLock = SysSemCreate(&result);
  // Never answers success without a lock: an invalid handle with ERR_OK becomes ERR_FAILED.
  if (hLock == RTS_INVALID_HANDLE) return result == ERR_OK ? ERR_FAILED : result;
  // Last, because a valid handle opens the component to other threads, which need the lists and
  // counters ready.
  __atomic_store_n(&s_hLock, hLock, __ATOMIC_RELEASE);
  return ERR_OK;
}

// Drops opens whose owners stopped polling. Each round takes one request out under the lock, then
// logs, frees and sends without it, and searches again from the head because the list may have
// changed.
RTS_RESULT NetClientCommCycle() {
  if (!Initialised()) return ERR_OK;
  for (;;) {
    CHANNEL_OPEN_REQUEST* dropped = nullptr;
    CHANNEL_CLIENT_ENTRY* orphan = nullptr;
    MetaSend close;
    {
      SysSemScope lock(s_hLock);
      const RTS_UI32 now = Now();
      for (CHANNEL_OPEN_REQUEST* r = s_requests.pNext; r != &s_requests; r = r->pNext) {
        if (!Abandoned(r, now)) continue;
        if (!UnlinkRequest(r)) return ERR_OK;
        dropped = r;
        // The channel of an open nobody collected has no user to close it.
        CHANNEL_CLIENT_ENTRY* e = r->ulState == ERR_OK ? EntryOfHandle(r->usChannelHandle) : nullptr;
        if (e != nullptr && !e->bClosing && e->ulRequestId == r->ulCurrentRequestId) {
          // An uncollected channel has no user's reference, so this is normally its first; the
          // Release after the send brings it back to 0 and frees the entry.
          e->usReferences++;
          StartClose(e, ERR_OK, &close);
          orphan = e;
        }
        break;
      }
    }
    if (dropped == nullptr) return ERR_OK;
    LogAdd(STD_LOGGER, CMPID_CmpChannelClient, LOG_WARNING, dropped->ulState, 0,
           "Open request <request>%u</request> dropped: its result was not collected within <time>%u</time> ms",
           dropped->ulRequestHandle, NETCLIENT_RESULT_KEEP_MS);
    SysMemFreeData(CHANNELCLIENT_COMPONENT_NAME, dropped);
    // Sends nothing if the request had no open channel.
    close.Send();
    if (orphan != nullptr) Release(orphan);
  }
}

// Closes the remaining channels one at a time while the lock is still in use. Each round marks one
// entry as closing, which the search then skips, so the loop ends. Handlers are not called;
// entries others still hold stay listed until released or until NetClientExit2.
RTS_RESULT NetClientExit3() {
  if (!Initialised()) return ERR_OK;
  for (;;) {
    MetaSend close;
    CHANNEL_CLIENT_ENTRY* e;
    bool user;
    {
      SysSemScope lock(s_hLock);
      e = s_entries.pNext;
      while (e != &s_entries && e->bClosing) e = e->pNext;
      if (e == &s_entries) return ERR_OK;
      e->usReferences++;
      user = e->bUserReference != 0;
      // Cleared under the lock, so a NetClientCloseChannel running at the same time cannot give up
      // the same reference again.
      e->bUserReference = 0;
      StartClose(e, ERR_OK, &close);
    }
    close.Send();
    if (user) {
      SysSemScope lock(s_hLock);
      DropReference(e);  // the user's, never the last
    }
    Release(e);
  }
}

RTS_RESULT NetClientExit2() {
  // The exchange lets only one caller tear down, and later calls find the component not
  // initialised. The lists are then emptied without the lock and whatever the reference counts, so
  // no other call may still be at work here.
  const RTS_HANDLE hLock = __atomic_exchange_n(&s_hLock, RTS_INVALID_HANDLE, __ATOMIC_ACQ_REL);
  if (hLock == RTS_INVALID_HANDLE) return ERR_OK;
  while (s_requests.pNext != &s_requests) {
    CHANNEL_OPEN_REQUEST* r = s_requests.pNext;
    UnlinkRequest(r);
    SysMemFreeData(CHANNELCLIENT_COMPONENT_NAME, r);
  }
  while (s_entries.pNext != &s_entries) {
    CHANNEL_CLIENT_ENTRY* e = s_entries.pNext;
    UnlinkEntry(e);
    FreeEntry(e);
  }
  SysSemDelete(hLock);
  return ERR_OK;
}

// The pointer carries no reference and is good only while the request stays listed.
CHANNEL_OPEN_REQUEST* NetClientRequestOf(RTS_UI32 ulRequestHandle) {
  if (!Initialised()) return nullptr;
  SysSemScope lock(s_hLock);
  return FindRequest(ulRequestHandle);
}

CHANNEL_CLIENT_ENTRY* NetClientEntryOf(RTS_UI16 usChannelHandle) {
  if (!Initialised()) return nullptr;
  SysSemScope lock(s_hLock);
  return EntryOfHandle(usChannelHandle);
}

// Counts pending opens and decided ones not yet collected.
RTS_UI32 NetClientRequestCount() {
  if (!Initialised()) return 0;
  SysSemScope lock(s_hLock);
  RTS_UI32 n = 0;
  for (CHANNEL_OPEN_REQUEST* r = s_requests.pNext; r != &s_requests; r = r->pNext) n++;
  return n;
}

// Includes closing channels that somebody still holds.
RTS_UI32 NetClientChannelCount() {
  if (!Initialised()) return 0;
  SysSemScope lock(s_hLock);
  RTS_UI32 n = 0;
  for (CHANNEL_CLIENT_ENTRY* e = s_entries.pNext; e != &s_entries; e = e->pNext) n++;
  return n;
}

void NetClientSetNextHandle(RTS_UI16 usHandle) {
  if (!Initialised()) return;
  SysSemScope lock(s_hLock);
  // NextHandle counts up before it tries, so the counter is set one below: 5 stores 4 and the next
  // try is 5, and 0 stores 0xFFFF and wraps to 0. A handle in use is still passed over.
  s_handleCounter = static_cast<RTS_UI16>(usHandle - 1);
}
