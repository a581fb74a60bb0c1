// Fuzz target of the channel layer's packet entry (L4BaseHandleRouterPacket)
// in a running runtime: one peer opens a channel and then sends what the
// input says; what the channel layer sends back goes to the router, which
// has no interface to send it on here.
//
// Input: records {u8 kind, u8 length, length bytes}, kind modulo 4:
//   0  the bytes as a packet, as they are
//   1  the bytes behind the channel's own header (type = first byte % 4,
//      the client flag, the first-block flag from the second byte, the
//      channel id and check value), so that packets get past the look-up
//   2  the bytes as a meta packet, its check value set
//   3  time passes: the channel's times age by 8 x the first byte ms and a
//      communication cycle runs
// The channel record keeps its invariants after every packet.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "CM.h"
#include "CmpChannelMgr.h"
#include "CmpChannelServer.h"
#include "FuzzDevice.h"

namespace {

struct Peer {
  RTS_UI8 address[6];
  ROUTER_ADDRESS Address() const {
    return ROUTER_ADDRESS{AT_ABSOLUTE, 0, 3, reinterpret_cast<const RTS_UI16*>(address)};
  }
};

RTS_RESULT Deliver(const Peer& peer, const std::vector<RTS_UI8>& packet) {
  // Exactly the packet's size, so that reading past it is reported.
  std::vector<RTS_UI8> copy(packet);
  static const RTS_UI16 own[3] = {};
  RTS_HANDLE hRouter = nullptr;
  RouterGetInstanceByName(nullptr, &hRouter);
  return L4BaseHandleRouterPacket(hRouter, 0, ROUTER_SERVICE_CHANNEL, 0, peer.Address(),
                                  ROUTER_ADDRESS{AT_ABSOLUTE, 0, 3, own}, copy.empty() ? nullptr : copy.data(),
                                  static_cast<RTS_UI32>(copy.size()), 0);
}

CHANNEL_BUFFER* ChannelOf(const Peer& peer, RTS_UI16 id) {
  CHANNEL_BUFFER* ch = nullptr;
  if (NetServerGetChannel(peer.Address(), id, &ch) != ERR_OK) return nullptr;
  NetServerReleaseChannel(ch);
  return ch;
}

void CheckChannel(const CHANNEL_BUFFER* ch) {
  FUZZ_CHECK(ch->ulReceived <= ch->ulCapacity);
  FUZZ_CHECK(ch->ulReceived == 0 || ch->ulReceived <= ch->ulAnnouncedSize);
  FUZZ_CHECK(ch->ulAnnouncedSize <= ch->ulCapacity);
  FUZZ_CHECK(ch->ulLastAcked <= ch->ulLastInOrder);
  FUZZ_CHECK(ch->ulFirstUnacked <= ch->ulNextBlock);
  FUZZ_CHECK(ch->ulSendPut <= ch->ulSendSize || ch->pSendMessage == nullptr);
  FUZZ_CHECK(ch->usWindow >= 1 && ch->usWindow <= L4_MAX_WINDOW);
  FUZZ_CHECK(ch->ulRto >= L4_MIN_RTO && ch->ulRto <= L4_MAX_RTO);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  // No TCP server: the process must not take the runtime's port.
  FuzzRuntimeStart("[CmpBlkDrvTcp]\nEnableServer=0\nEnableClient=0\n[CmpChannelServer]\nMaxChannels=4\n");
  // A peer of its own per input, so that closes without a reply do not lock
  // the next input out.
  static RTS_UI32 counter = 0;
  counter++;
  Peer peer = {{0x0A, 0x00, static_cast<RTS_UI8>(counter >> 24), static_cast<RTS_UI8>(counter >> 16),
                static_cast<RTS_UI8>(counter >> 8), static_cast<RTS_UI8>(counter)}};

  std::vector<RTS_UI8> open(20, 0);
  open[0] = L4_META_OPEN_REQUEST;
  L4WriteU16(&open[2], L4_VERSION_CHECK_VALUE);
  L4WriteU32(&open[8], counter);
  L4WriteU32(&open[12], 3000);
  L4BaseSetMetaCrc(open.data(), static_cast<RTS_UI32>(open.size()));
  Deliver(peer, open);
  RTS_UI16 channelId = NETSERVER_NO_CHANNEL;
  for (RTS_I32 row = 0; row < 4; row++) {
    RTS_UI32 state = 0, infoSize = sizeof(CHANNEL_INFO);
    CHANNEL_INFO info = {};
    if (NetServerGetChannelInfo(row, &state, &info, &infoSize) == ERR_OK && state == CHANNEL_STATE_OPEN &&
        memcmp(info.ausPeerAddress, peer.address, sizeof(peer.address)) == 0)
      channelId = static_cast<RTS_UI16>(info.ulChannelId);
  }
  CHANNEL_BUFFER* ch = channelId == NETSERVER_NO_CHANNEL ? nullptr : ChannelOf(peer, channelId);
  const RTS_UI32 check = ch ? ch->ulCheckValue : 0;

  size_t at = 0;
  while (at + 2 <= size) {
    const RTS_UI8 kind = data[at] % 4;
    const size_t length = data[at + 1] < size - at - 2 ? data[at + 1] : size - at - 2;
    const RTS_UI8* bytes = data + at + 2;
    at += 2 + length;
    std::vector<RTS_UI8> packet;
    switch (kind) {
      case 0:
        packet.assign(bytes, bytes + length);
        Deliver(peer, packet);
        break;
      case 1: {
        packet.resize(8);
        packet[0] = static_cast<RTS_UI8>(length ? bytes[0] % 4 : L4_TYPE_KEEPALIVE);
        packet[1] = static_cast<RTS_UI8>(PTF_CLIENT | (length > 1 ? bytes[1] & PTF_FIRSTPACKAGE : 0));
        L4WriteU16(&packet[2], channelId);
        L4WriteU32(&packet[4], check);
        if (length > 2) packet.insert(packet.end(), bytes + 2, bytes + length);
        Deliver(peer, packet);
        break;
      }
      case 2:
        packet.assign(bytes, bytes + length);
        if (packet.size() >= L4_META_MIN_SIZE) L4BaseSetMetaCrc(packet.data(), static_cast<RTS_UI32>(packet.size()));
        Deliver(peer, packet);
        break;
      default: {
        CHANNEL_BUFFER* live = ChannelOf(peer, channelId);
        if (live != nullptr && length > 0) {
          const RTS_UI32 ms = 8u * bytes[0];
          live->ulLastReceiveTime -= ms;
          live->ulLastSendTime -= ms;
          for (RTS_UI32 i = 0; i < live->usNumBlocks; i++) L4BaseBlockEntries(live)[i].ulTimeStamp -= ms;
        }
        CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
        break;
      }
    }
    if (CHANNEL_BUFFER* live = ChannelOf(peer, channelId)) CheckChannel(live);
  }

  // Every channel the input opened is closed again, so that the rows stay
  // free for the next inputs.
  for (RTS_I32 row = 0; row < 4; row++) {
    RTS_UI32 state = 0, infoSize = sizeof(CHANNEL_INFO);
    CHANNEL_INFO info = {};
    if (NetServerGetChannelInfo(row, &state, &info, &infoSize) != ERR_OK || state != CHANNEL_STATE_OPEN) continue;
    const ROUTER_ADDRESS owner{info.bRelativeAddress ? AT_RELATIVE : AT_ABSOLUTE, 0, info.byPeerAddressLength,
                               info.ausPeerAddress};
    CHANNEL_BUFFER* open = nullptr;
    if (NetServerGetChannel(owner, static_cast<RTS_UI16>(info.ulChannelId), &open) != ERR_OK) continue;
    NetServerCloseChannelLocal(open, ERR_CHANNEL_SHUTDOWN);
    NetServerReleaseChannel(open);
  }
  return 0;
}
