// Fuzz target of the channel client's side of the meta packets: open
// responses and close notices of any bytes reach the client through the
// channel layer's router entry (L4BaseHandleRouterPacket), while the client
// has an open request pending and a channel open to the same server. What
// the client sends goes to a network interface of the router that keeps
// only the ids of the open requests.
//
// Input: records {u8 kind, u8 length, length bytes}, kind modulo 6:
//   0  the bytes as a meta packet from the server, an open response (first
//      byte even) or a close notice (odd), its check value set
//   1  an open response to the pending request: a well-formed one (result 0,
//      a new channel id, the asked capacity, 8 address words) whose size
//      (8 to 36 bytes) and version (0x102, 0x101, 0x100, 0x103 or 0xFF) the
//      first two bytes choose, the rest laid over it from offset 12 on
//   2  a close notice for the open channel: well formed, size (8 to 20) and
//      version chosen the same way, the rest laid over it from offset 10 on
//   3  as 1, from another node of the same address length
// An answer from another node, or one too short for its version, leaves the
// open pending.
//   4  the pending open's result is asked for; once it is decided a new open
//      starts
//   5  a communication cycle
// After every record each channel the client visits is one of its own as
// its creation made it; at the end every open the input started is decided
// and every channel it got is closed, so that none is left behind.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "CM.h"
#include "CmpChannelClient.h"
#include "CmpChannelServer.h"
#include "FuzzDevice.h"

namespace {

constexpr RTS_UI32 kCapacity = 6000;
constexpr RTS_UI8 kOwnAddress[6] = {0x2B, 0x5C, 0x7F, 0x00, 0x00, 0x01};

// The ids of the open requests the client sent.
std::vector<RTS_UI32> s_openIds;

RTS_RESULT WireSend(RTS_UI32, NET_ADDRESS, const RTS_UI8* pPacket, RTS_UI32 ulSize) {
  ROUTER_ADDRESS receiver, sender;
  RTS_UI32 header = 0;
  if (RouterParseHeader(pPacket, ulSize, &receiver, &sender, &header) != ERR_OK) return ERR_OK;
  const RTS_UI8* p = pPacket + header;
  if (ulSize - header >= L4_OPEN_REQUEST_SIZE_HINT && p[0] == L4_META_OPEN_REQUEST)
    s_openIds.push_back(L4ReadU32(p + 8));
  return ERR_OK;
}

void RegisterWire() {
  static NETIF_REGISTRATION registration = {};
  registration.pfSend = WireSend;
  registration.ulMaxBlockSize = ROUTER_MAX_PACKET_SIZE;
  registration.ulAddressBits = 48;
  registration.ownAddress.nLength = sizeof(kOwnAddress);
  memcpy(registration.ownAddress.address, kOwnAddress, sizeof(kOwnAddress));
  memcpy(registration.szName, "FuzzWire", sizeof("FuzzWire"));
  registration.usType = NETIF_TYPE_TCP;
  RTS_UI32 handle = ROUTER_INVALID_INTERFACE;
  FUZZ_CHECK(RouterRegisterNetworkInterface(&registration, &handle) == ERR_OK);
}

struct Node {
  RTS_UI8 address[6];
  ROUTER_ADDRESS Address() const {
    return ROUTER_ADDRESS{AT_ABSOLUTE, 0, 3, reinterpret_cast<const RTS_UI16*>(address)};
  }
};

void Deliver(const Node& from, std::vector<RTS_UI8> packet) {
  if (packet.size() >= L4_META_MIN_SIZE) L4BaseSetMetaCrc(packet.data(), static_cast<RTS_UI32>(packet.size()));
  static const RTS_UI16 own[3] = {};
  RTS_HANDLE hRouter = nullptr;
  RouterGetInstanceByName(nullptr, &hRouter);
  L4BaseHandleRouterPacket(hRouter, 0, ROUTER_SERVICE_CHANNEL, 0, from.Address(),
                           ROUTER_ADDRESS{AT_ABSOLUTE, 0, 3, own}, packet.empty() ? nullptr : packet.data(),
                           static_cast<RTS_UI32>(packet.size()), 0);
}

std::vector<RTS_UI8> Response(RTS_UI32 requestId, RTS_UI16 result, RTS_UI16 channelId, RTS_UI32 capacity,
                              RTS_UI32 check) {
  std::vector<RTS_UI8> p(L4_OPEN_RESPONSE_SIZE, 0);
  p[0] = L4_META_OPEN_RESPONSE;
  L4WriteU16(&p[2], L4_VERSION_CHECK_VALUE);
  L4WriteU32(&p[8], requestId);
  L4WriteU16(&p[12], result);
  L4WriteU16(&p[14], channelId);
  L4WriteU32(&p[16], capacity);
  p[21] = 8;
  L4WriteU32(&p[24], check);
  return p;
}

// Lays the bytes over the packet from the offset on, within the size.
void Overlay(std::vector<RTS_UI8>* p, size_t size, size_t from, const RTS_UI8* bytes, size_t length) {
  p->resize(size);
  for (size_t i = 0; i < length && from + i < size; i++) (*p)[from + i] = bytes[i];
}

RTS_UI16 VersionOf(RTS_UI8 choice) {
  static const RTS_UI16 versions[] = {L4_VERSION_CHECK_VALUE, L4_VERSION_1_1, L4_VERSION_1_0, 0x103, 0xFF};
  return versions[choice % 5];
}

RTS_RESULT CheckVisited(CHANNEL_BUFFER* ch, RTS_UI32) {
  FUZZ_CHECK((L4BaseFlags(ch) & CHF_SERVER) == 0);
  FUZZ_CHECK(ch->ulCapacity > 0 && ch->ulCapacity <= kCapacity);
  FUZZ_CHECK(ch->usMaxBlockSize > L4_HEADER_SIZE_CHECK + L4_FIRST_FIELDS && ch->usMaxBlockSize <= L4_MAX_PACKET_SIZE);
  FUZZ_CHECK(ch->usNumBlocks >= 2 && (ch->usNumBlocks & (ch->usNumBlocks - 1)) == 0);
  FUZZ_CHECK(ch->byPeerAddressLength == 3);
  return ERR_OK;
}

// Whether an open response of this size and version may be taken: as long
// as its version's form, and of a version the client knows.
bool Readable(const std::vector<RTS_UI8>& p) {
  if (p.size() < L4_META_MIN_SIZE) return false;
  const RTS_UI16 version = L4ReadU16(&p[2]);
  if (version > L4_VERSION_CHECK_VALUE) return false;
  const size_t needed = version == L4_VERSION_CHECK_VALUE ? L4_OPEN_RESPONSE_SIZE
                        : version == L4_VERSION_1_1       ? L4_OPEN_RESPONSE_SIZE_OLD
                                                          : L4_OPEN_REQUEST_SIZE_HINT;
  return p.size() >= needed;
}

// The opens of one input: the one pending, and the channels the decided ones
// gave.
struct Opens {
  const Node& server;
  std::vector<RTS_UI32> requests;
  std::vector<RTS_UI16> handles;

  // Asks for the pending open's result; a decided one is collected and a
  // new open started. True while it is pending.
  bool Pending() {
    RTS_UI16 opened = 0;
    RTS_UI32 capacity = 0;
    const RTS_RESULT r = NetClientOpenChannelResult(requests.back(), &opened, &capacity, nullptr);
    if (r == ERR_CALL_AGAIN) return true;
    if (r == ERR_OK) {
      FUZZ_CHECK(capacity > 0 && capacity <= kCapacity);
      handles.push_back(opened);
    }
    FUZZ_CHECK(NetClientOpenChannelResult(requests.back(), nullptr, nullptr, nullptr) == ERR_PARAMETER);
    requests.pop_back();
    RTS_UI32 request = 0;
    FUZZ_CHECK(NetClientOpenChannel(server.Address(), kCapacity, &request) == ERR_CALL_AGAIN);
    requests.push_back(request);
    return false;
  }
};

RTS_UI32 s_visited = 0;
RTS_RESULT CountVisited(CHANNEL_BUFFER*, RTS_UI32) {
  s_visited++;
  return ERR_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  static const bool started = [] {
    // The wire is instance 0's main network, whichever interfaces the UDP
    // block driver finds on the host.
    FuzzRuntimeStart("[CmpBlkDrvTcp]\nEnableServer=0\nEnableClient=0\n[CmpRouter]\n0.MainNet=FuzzWire\n");
    RegisterWire();
    return true;
  }();
  FUZZ_CHECK(started);
  // A server of its own per input, so that no input answers another's
  // requests.
  static RTS_UI32 counter = 0;
  counter++;
  Node server = {{0x0A, 0x01, static_cast<RTS_UI8>(counter >> 24), static_cast<RTS_UI8>(counter >> 16),
                  static_cast<RTS_UI8>(counter >> 8), static_cast<RTS_UI8>(counter)}};
  Node other = server;
  other.address[0] ^= 0x40;
  s_openIds.clear();

  // The channel already open, and the open pending.
  Opens opens{server, {}, {}};
  std::vector<RTS_UI32>& requests = opens.requests;
  std::vector<RTS_UI16>& handles = opens.handles;
  RTS_UI32 request = 0;
  FUZZ_CHECK(NetClientOpenChannel(server.Address(), kCapacity, &request) == ERR_CALL_AGAIN);
  const RTS_UI16 channelId = static_cast<RTS_UI16>(counter);
  const RTS_UI32 check = counter * 2654435761u;
  Deliver(server, Response(request, NETSERVER_OPEN_OK, channelId, kCapacity, check));
  RTS_UI16 handle = 0;
  FUZZ_CHECK(NetClientOpenChannelResult(request, &handle, nullptr, nullptr) == ERR_OK);
  FUZZ_CHECK(NetClientSetReplyHandler(handle, NETCLIENT_HANDLER_DROP) == ERR_OK);
  handles.push_back(handle);
  FUZZ_CHECK(NetClientOpenChannel(server.Address(), kCapacity, &request) == ERR_CALL_AGAIN);
  requests.push_back(request);
  RTS_UI16 nextChannel = 0;

  size_t at = 0;
  while (at + 2 <= size) {
    const RTS_UI8 kind = data[at] % 6;
    const size_t length = data[at + 1] < size - at - 2 ? data[at + 1] : size - at - 2;
    const RTS_UI8* bytes = data + at + 2;
    at += 2 + length;
    switch (kind) {
      case 0: {
        std::vector<RTS_UI8> p(bytes, bytes + length);
        if (!p.empty()) p[0] = (p[0] & 1) ? L4_META_CLOSE_NOTICE : L4_META_OPEN_RESPONSE;
        Deliver(server, p);
        break;
      }
      case 1:
      case 3: {
        opens.Pending();
        nextChannel++;
        std::vector<RTS_UI8> p = Response(requests.back(), NETSERVER_OPEN_OK, nextChannel, kCapacity, nextChannel);
        if (length >= 1) p.resize(8 + bytes[0] % 29);
        if (length >= 2) L4WriteU16(&p[2], VersionOf(bytes[1]));
        if (length > 2) Overlay(&p, p.size(), 12, bytes + 2, length - 2);
        Deliver(kind == 1 ? server : other, p);
        // An answer from another node, or one too short for its version,
        // decides nothing.
        if (kind == 3 || !Readable(p)) FUZZ_CHECK(opens.Pending());
        break;
      }
      case 2: {
        std::vector<RTS_UI8> p(L4_CLOSE_SIZE_CHECK, 0);
        p[0] = L4_META_CLOSE_NOTICE;
        L4WriteU16(&p[2], L4_VERSION_CHECK_VALUE);
        L4WriteU16(&p[8], channelId);
        L4WriteU16(&p[10], ERR_CHANNEL_SHUTDOWN);
        L4WriteU32(&p[12], check);
        if (length >= 1) p.resize(8 + bytes[0] % 13);
        if (length >= 2) L4WriteU16(&p[2], VersionOf(bytes[1]));
        if (length > 2) Overlay(&p, p.size(), 10, bytes + 2, length - 2);
        Deliver(server, p);
        break;
      }
      case 4:
        opens.Pending();
        break;
      default:
        CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
        break;
    }
    NetClientForEachChannel(CheckVisited, 0);
  }

  // Every open this input started is answered (also under the ids of its
  // repetitions) and collected, every channel closed once.
  for (RTS_UI32 id : s_openIds) Deliver(server, Response(id, NETSERVER_OPEN_FAILED, NETSERVER_NO_CHANNEL, 0, 0));
  for (RTS_UI32 id : requests) {
    RTS_UI16 opened = 0;
    const RTS_RESULT r = NetClientOpenChannelResult(id, &opened, nullptr, nullptr);
    FUZZ_CHECK(r != ERR_CALL_AGAIN);
    if (r == ERR_OK) handles.push_back(opened);
  }
  for (RTS_UI16 h : handles) {
    FUZZ_CHECK(NetClientCloseChannel(h) == ERR_OK);
    FUZZ_CHECK(NetClientCloseChannel(h) == ERR_FAILED);
  }
  s_visited = 0;
  NetClientForEachChannel(CountVisited, 0);
  FUZZ_CHECK(s_visited == 0);
  return 0;
}
