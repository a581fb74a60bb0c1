// The online road as a client sees it, for the tests and benchmarks that
// drive the whole of it: a client of the channel protocol over the runtime's
// TCP block driver (frames, opening a channel, requests in one block or in
// several within the channel layer's send window, replies acknowledged as the
// channel layer's own receiver does), a runtime with the driver on a free
// loopback port, and the requests of the device service (sessions, echo)
// with a reader of their reply tags.
//
//   ChannelNode node(NodeServices::DeviceService);
//   RTS_UI32 session = OpenSession(&node.client);
//   node.client.Exchange(EchoRequest(session, data), false, nullptr, nullptr, &reply);
#pragma once

#include <stdio.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpBlkDrvTcp.h"
#include "CmpChannelMgr.h"
#include "CmpChannelServer.h"
#include "CmpChecksum.h"
#include "CmpDevice.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "CmpRouter.h"
#include "CmpSecureChannel.h"
#include "CmpSecurityManager.h"
#include "CmpSessionInformation.h"
#include "CmpSettings.h"
#include "CmpSrv.h"
#include "LoopbackSockets.h"
#include "SysCpuMultiCore.h"
#include "SysCrypto.h"
#include "SysSocket.h"
#include "SysTarget.h"
#include "SysTask.h"
#include "TestDevice.h"

using RoadBytes = std::vector<RTS_UI8>;

inline constexpr RTS_UI32 kRoadRouterHeader = 20;  // 3-word addresses both ways
inline constexpr RTS_UI32 kRoadFrameHeader = 8;

// ---- Frames ------------------------------------------------------------------

// One frame: header and router packet.
inline bool ReceiveFrame(int fd, RoadBytes* frame) {
  frame->resize(kRoadFrameHeader);
  if (!ReceiveAll(fd, frame->data(), kRoadFrameHeader)) return false;
  const RTS_UI32 length = L4ReadU32(frame->data() + 4);
  if (length < kRoadFrameHeader + kRoadRouterHeader || length > BLKDRVTCP_MAX_FRAME_SIZE) return false;
  frame->resize(length);
  return ReceiveAll(fd, frame->data() + kRoadFrameHeader, length - kRoadFrameHeader);
}

// A frame holding a channel-layer packet; the driver puts in both addresses.
inline RoadBytes Frame(const RoadBytes& payload) {
  RoadBytes frame(kRoadFrameHeader + kRoadRouterHeader + payload.size(), 0);
  L4WriteU32(frame.data(), BLKDRVTCP_MAGIC);
  L4WriteU32(frame.data() + 4, static_cast<RTS_UI32>(frame.size()));
  const RTS_UI8 header[6] = {ROUTER_PROTOCOL_ID, 15 << 3 | 3, 0x40, ROUTER_SERVICE_CHANNEL, 0, 0x33};
  memcpy(frame.data() + kRoadFrameHeader, header, sizeof header);
  if (!payload.empty()) memcpy(frame.data() + kRoadFrameHeader + kRoadRouterHeader, payload.data(), payload.size());
  return frame;
}

inline const RTS_UI8* PayloadOf(const RoadBytes& frame) { return frame.data() + kRoadFrameHeader + kRoadRouterHeader; }

// ---- The client's side of the channel ------------------------------------------

// A frame the client sent after that many reply frames.
struct SentFrame {
  size_t after;
  RoadBytes frame;
};

struct Client {
  int fd = -1;
  RTS_UI16 id = 0;
  RTS_UI32 check = 0;
  RTS_UI16 maxBlock = 0;
  RTS_UI32 sent = 0, received = 0;

  bool Open() {
    RoadBytes open(20, 0);
    open[0] = L4_META_OPEN_REQUEST;
    L4WriteU16(&open[2], L4_VERSION_CHECK_VALUE);
    L4WriteU32(&open[8], 1);
    L4WriteU32(&open[12], 100000);
    L4BaseSetMetaCrc(open.data(), 20);
    RoadBytes frame;
    if (!SendAll(fd, Frame(open)) || !ReceiveFrame(fd, &frame) ||
        frame.size() < kRoadFrameHeader + kRoadRouterHeader + 28)
      return false;
    const RTS_UI8* r = PayloadOf(frame);
    if (r[0] != L4_META_OPEN_RESPONSE || L4ReadU16(r + 12) != 0) return false;
    id = L4ReadU16(r + 14);
    check = L4ReadU32(r + 24);
    maxBlock = static_cast<RTS_UI16>(ROUTER_MAX_PACKET_SIZE - kRoadRouterHeader);
    return true;
  }
  RoadBytes Header(RTS_UI8 type, RTS_UI8 flags) const {
    RoadBytes p(8, 0);
    p[0] = type;
    p[1] = flags;
    L4WriteU16(&p[2], id);
    L4WriteU32(&p[4], check);
    return p;
  }
  // The sender's window for requests of several blocks, grown as the
  // channel layer grows its own: from CHANNELMGR_DEFAULT_WINDOW blocks by
  // one after each 3 x window blocks sent without a retransmission (none on
  // the loopback's lossless stream), up to L4_MAX_WINDOW.
  RTS_UI16 window = CHANNELMGR_DEFAULT_WINDOW;
  RTS_UI32 sentAtWindow = 0;

  // Data bytes of a first block and of every later one.
  RTS_UI32 FirstRoom() const { return maxBlock - 24u; }
  RTS_UI32 LaterRoom() const { return maxBlock - 16u; }
  // A message that fits one block.
  RoadBytes Block(const RoadBytes& message) {
    RoadBytes p = Header(L4_TYPE_DATA, PTF_CLIENT | PTF_FIRSTPACKAGE);
    p.resize(24);
    L4WriteU32(&p[8], ++sent);
    L4WriteU32(&p[12], received);
    L4WriteU32(&p[16], static_cast<RTS_UI32>(message.size()));
    L4WriteU32(&p[20], L4BaseCrc32(message.data(), static_cast<RTS_UI32>(message.size())));
    p.insert(p.end(), message.begin(), message.end());
    return Frame(p);
  }
  // A message cut into numbered blocks, every one but the last full.
  std::vector<RoadBytes> Blocks(const RoadBytes& message) {
    std::vector<RoadBytes> blocks;
    const RTS_UI32 first = message.size() < FirstRoom() ? static_cast<RTS_UI32>(message.size()) : FirstRoom();
    blocks.push_back(Block(RoadBytes(message.begin(), message.begin() + first)));
    // The first block's size and CRC are those of the whole message.
    RTS_UI8* head = blocks[0].data() + kRoadFrameHeader + kRoadRouterHeader;
    L4WriteU32(head + 16, static_cast<RTS_UI32>(message.size()));
    L4WriteU32(head + 20, L4BaseCrc32(message.data(), static_cast<RTS_UI32>(message.size())));
    for (size_t at = first; at < message.size();) {
      const size_t n = message.size() - at < LaterRoom() ? message.size() - at : LaterRoom();
      RoadBytes p = Header(L4_TYPE_DATA, PTF_CLIENT);
      p.resize(16);
      L4WriteU32(&p[8], ++sent);
      L4WriteU32(&p[12], received);
      p.insert(p.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
               message.begin() + static_cast<std::ptrdiff_t>(at + n));
      blocks.push_back(Frame(p));
      at += n;
    }
    return blocks;
  }
  RoadBytes Ack() const {
    RoadBytes p = Header(L4_TYPE_ACK, PTF_CLIENT);
    p.resize(12);
    L4WriteU32(&p[8], received);
    return Frame(p);
  }
  // Sends the blocks of a request of several within the window, taking the
  // server's acknowledgements (recorded) until the last block is
  // acknowledged; reply blocks that came meanwhile go to pending.
  bool SendWindowed(const RoadBytes& request, std::vector<SentFrame>* clientFrames,
                    std::vector<RoadBytes>* serverFrames, size_t* recorded, std::vector<RoadBytes>* pending) {
    const std::vector<RoadBytes> blocks = Blocks(request);
    const RTS_UI32 first = sent - static_cast<RTS_UI32>(blocks.size()) + 1;
    RTS_UI32 acked = first - 1;
    size_t next = 0;
    RoadBytes frame;
    while (acked < sent) {
      for (; next < blocks.size() && first + next <= acked + window; next++) {
        if (clientFrames) clientFrames->push_back({*recorded, blocks[next]});
        if (!SendAll(fd, blocks[next])) return false;
        if (++sentAtWindow >= 3u * window && window < L4_MAX_WINDOW) {
          window++;
          sentAtWindow = 0;
        }
      }
      if (!ReceiveFrame(fd, &frame)) return false;
      const RTS_UI8* p = PayloadOf(frame);
      const size_t length = frame.size() - kRoadFrameHeader - kRoadRouterHeader;
      RTS_UI32 ack = acked;
      if (length >= 12 && p[0] == L4_TYPE_ACK) {
        ack = L4ReadU32(p + 8);
        if (serverFrames) serverFrames->push_back(frame);
        ++*recorded;
      } else if (length >= 16 && p[0] == L4_TYPE_DATA) {
        ack = L4ReadU32(p + 12);
        pending->push_back(frame);
      }
      if (ack > acked) acked = ack < sent ? ack : sent;
    }
    return true;
  }
  // Sends the request (in one block or, when it does not fit, in several
  // within the window) and takes the reply, acknowledging two blocks at a
  // time and the last one (which rides on the next request when ackLast is
  // false). Records the frames of both sides when asked, each client frame
  // with the number of server frames recorded before it (the server's
  // acknowledgements of a request of several blocks among them), and the
  // reply message itself.
  bool Exchange(const RoadBytes& request, bool ackLast, std::vector<SentFrame>* clientFrames = nullptr,
                std::vector<RoadBytes>* serverFrames = nullptr, RoadBytes* reply = nullptr) {
    if (reply) reply->clear();
    const bool windowed = request.size() > FirstRoom();
    size_t recorded = 0;
    std::vector<RoadBytes> pending;
    RoadBytes out;
    if (windowed) {
      if (!SendWindowed(request, clientFrames, serverFrames, &recorded, &pending)) return false;
    } else {
      out = Block(request);
      if (clientFrames) clientFrames->push_back({0, out});
      if (!SendAll(fd, out)) return false;
    }
    RTS_UI32 unacked = 0;
    RTS_UI32 size = 0, got = 0;
    bool first = true;
    RoadBytes frame;
    size_t taken = 0;
    while (first || got < size) {
      if (taken < pending.size()) {
        frame = pending[taken++];
      } else if (!ReceiveFrame(fd, &frame)) {
        return false;
      }
      const RTS_UI8* p = PayloadOf(frame);
      const size_t length = frame.size() - kRoadFrameHeader - kRoadRouterHeader;
      if (windowed && length >= 12 && p[0] == L4_TYPE_ACK) {
        // A late acknowledgement of the request's last blocks.
        if (serverFrames) serverFrames->push_back(frame);
        recorded++;
        continue;
      }
      if (length < 16 || p[0] != L4_TYPE_DATA) continue;
      if (L4ReadU32(p + 8) != received + 1) continue;
      if (serverFrames) serverFrames->push_back(frame);
      recorded++;
      received++;
      unacked++;
      if (p[1] & PTF_FIRSTPACKAGE) {
        size = L4ReadU32(p + 16);
        got += static_cast<RTS_UI32>(length - 24);
        first = false;
        if (reply) reply->insert(reply->end(), p + 24, p + length);
      } else {
        got += static_cast<RTS_UI32>(length - 16);
        if (reply) reply->insert(reply->end(), p + 16, p + length);
      }
      if ((got < size && unacked >= 2) || (got >= size && ackLast)) {
        out = Ack();
        unacked = 0;
        if (clientFrames) clientFrames->push_back({recorded, out});
        if (!SendAll(fd, out)) return false;
      }
    }
    return true;
  }
};

// What a node runs above the channel server: the secure channel and the
// dispatcher (no device service, so no session check, and no communication
// cycle: nothing retries what the road forgets), or the device service and
// its sessions as well, with the communication cycle run as the runtime's
// main loop runs it (every millisecond: retries of requests handed back,
// session time-outs); or the whole component table of the runtime as the
// executable starts it (the application and file services among them), with
// the same communication cycle.
enum class NodeServices { Dispatcher, DeviceService, Runtime };

// The runtime with its TCP driver on a free port, and a first client with an
// open channel.
struct ChannelNode {
  TestDevice device;
  uint16_t port = FreePort();
  std::unique_ptr<CMTestRuntime> rt;
  Client client;

  explicit ChannelNode(NodeServices services = NodeServices::Dispatcher, const std::string& config = "") {
    device.writeConfig("[CmpBlkDrvTcp]\nListenPort=" + std::to_string(port) + "\nLocalAddress=127.0.0.1\n" + config);
    std::vector<CMP_STATIC_ENTRY> rows = {
        CMP_ROW(CmpMemPool),         CMP_ROW(CmpSettings),      CMP_ROW(CmpLog),        CMP_ROW(CmpChecksum),
        CMP_ROW(SysTarget),          CMP_ROW(CmpEventMgr),      CMP_ROW(CmpSrv),        CMP_ROW(CmpOpenSSL),
        CMP_ROW(SysCrypto),          CMP_ROW(SysSocket),        CMP_ROW(SysTask),       CMP_ROW(SysCpuMultiCore),
        CMP_ROW(CmpSecurityManager), CMP_ROW(CmpSecureChannel), CMP_ROW(CmpChannelMgr), CMP_ROW(CmpChannelServer),
        CMP_ROW(CmpRouter),          CMP_ROW(CmpBlkDrvTcp)};
    if (services == NodeServices::DeviceService) {
      rows.push_back(CMP_ROW(CmpDevice));
      rows.push_back(CMP_ROW(CmpSessionInformation));
    }
    if (services == NodeServices::Runtime) {
      rows.clear();
      for (const CMP_STATIC_ENTRY* row = CMStaticComponents; row->pszName != nullptr && row->pszName[0] != '\0'; row++)
        rows.push_back(*row);
    }
    rt = std::make_unique<CMTestRuntime>(std::move(rows), TestDevice::kConfigFile, 0);
    if (rt->result() != ERR_OK) return;
    if (services != NodeServices::Dispatcher)
      cycler = std::thread([this] {
        const timespec millisecond = {0, 1000000};
        while (!stop.load()) {
          rt->cycle();
          nanosleep(&millisecond, nullptr);
        }
      });
    client = Connect();
  }
  std::atomic<bool> stop{false};
  std::thread cycler;
  // Another client on a connection of its own (fd -1 when it fails).
  Client Connect() const {
    Client c;
    c.fd = Connected(port);
    if (c.fd >= 0 && !c.Open()) {
      close(c.fd);
      c.fd = -1;
    }
    return c;
  }
  ~ChannelNode() {
    stop.store(true);
    if (cycler.joinable()) cycler.join();
    if (client.fd >= 0) close(client.fd);
    rt.reset();
  }
  // The server's window on the client's channel.
  RTS_UI16 Window() const {
    RTS_UI32 state = 0, size = sizeof(CHANNEL_INFO);
    CHANNEL_INFO info = {};
    RTS_UI16 channels = 0;
    NetServerGetMaxChannels(&channels);
    if (NetServerGetChannelInfo(client.id % channels, &state, &info, &size) != ERR_OK) return 0;
    CHANNEL_BUFFER* ch = nullptr;
    const ROUTER_ADDRESS peer{AT_ABSOLUTE, 0, info.byPeerAddressLength, info.ausPeerAddress};
    if (NetServerGetChannel(peer, client.id, &ch) != ERR_OK) return 0;
    const RTS_UI16 window = ch->usWindow;
    NetServerReleaseChannel(ch);
    return window;
  }
};

// ---- Requests of the services ------------------------------------------------

// Tag encoding of the requests: a one-byte id (a parent's two) and a padded
// length, so that every content starts 4-aligned.
inline void AppendTag(RoadBytes* out, RTS_UI32 tagId, const RoadBytes& content) {
  const RTS_UI32 padded = static_cast<RTS_UI32>((content.size() + 3) & ~size_t{3});
  if (tagId < 0x80) {
    out->push_back(static_cast<RTS_UI8>(tagId));
    out->push_back(static_cast<RTS_UI8>(0x80 | (padded & 0x7F)));
    out->push_back(static_cast<RTS_UI8>(0x80 | ((padded >> 7) & 0x7F)));
    out->push_back(static_cast<RTS_UI8>(padded >> 14));
  } else {
    out->push_back(static_cast<RTS_UI8>(0x80 | (tagId & 0x7F)));
    out->push_back(static_cast<RTS_UI8>(tagId >> 7));
    out->push_back(static_cast<RTS_UI8>(0x80 | (padded & 0x7F)));
    out->push_back(static_cast<RTS_UI8>(padded >> 7));
  }
  const size_t at = out->size();
  out->resize(at + padded, 0);
  if (!content.empty()) memcpy(out->data() + at, content.data(), content.size());
}

inline RoadBytes U32(RTS_UI32 value) {
  RoadBytes b(4);
  L4WriteU32(b.data(), value);
  return b;
}

// A request: the service header and the content.
inline RoadBytes Service(RTS_UI16 group, RTS_UI16 service, RTS_UI32 session, const RoadBytes& content) {
  RoadBytes r(BTAG_SERVICE_HEADER_SIZE + content.size(), 0);
  L4WriteU16(&r[0], SERVICE_HEADER_PROTOCOL_ID);
  L4WriteU16(&r[2], SERVICE_HEADER_HEADER_SIZE);
  L4WriteU16(&r[4], group);
  L4WriteU16(&r[6], service);
  L4WriteU32(&r[8], session);
  L4WriteU32(&r[12], static_cast<RTS_UI32>(content.size()));
  if (!content.empty()) memcpy(r.data() + BTAG_SERVICE_HEADER_SIZE, content.data(), content.size());
  return r;
}

// The content of the top-level tag with that id in a reply; false when there
// is none or the reply does not hold what it declares.
inline bool FindTag(const RoadBytes& reply, RTS_UI32 tagId, RoadBytes* content) {
  if (reply.size() < BTAG_SERVICE_HEADER_SIZE) return false;
  const RTS_UI32 end = BTAG_SERVICE_HEADER_SIZE + L4ReadU32(&reply[12]);
  if (end > reply.size()) return false;
  auto varint = [&](RTS_UI32* at, RTS_UI32* value) {
    *value = 0;
    // A writer may pad a varint with continuation bytes.
    for (RTS_UI32 shift = 0; *at < end && shift < 70; shift += 7) {
      const RTS_UI8 byte = reply[(*at)++];
      if (shift < 32) *value |= static_cast<RTS_UI32>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) return true;
    }
    return false;
  };
  for (RTS_UI32 at = BTAG_SERVICE_HEADER_SIZE; at < end;) {
    RTS_UI32 id = 0, size = 0;
    if (!varint(&at, &id) || !varint(&at, &size) || size > end - at) return false;
    if (id == tagId) {
      content->assign(reply.begin() + at, reply.begin() + at + size);
      return true;
    }
    at += size;
  }
  return false;
}

// A session of the device service with client information, logged in: its
// id, 0 on failure.
inline RTS_UI32 OpenSession(Client* client) {
  RoadBytes info;
  AppendTag(&info, 64, U32(1));
  RoadBytes content;
  AppendTag(&content, 70, U32(1));
  AppendTag(&content, 131, info);
  RoadBytes reply, id;
  if (!client->Exchange(Service(SG_DEVICE, 10, 0, content), false, nullptr, nullptr, &reply) ||
      !FindTag(reply, 33, &id) || id.size() < 4)
    return 0;
  const RTS_UI32 session = L4ReadU32(id.data());
  RoadBytes result;
  if (!client->Exchange(Service(SG_DEVICE, 2, session, {}), false, nullptr, nullptr, &reply) ||
      FindTag(reply, SRV_TAG_ERROR, &result))
    return 0;
  return session;
}

// The device service's echo of the data.
inline RoadBytes EchoRequest(RTS_UI32 session, const RoadBytes& data) {
  RoadBytes content;
  AppendTag(&content, 81, U32(static_cast<RTS_UI32>(data.size())));
  AppendTag(&content, 82, U32(static_cast<RTS_UI32>(data.size())));
  AppendTag(&content, 83, data);
  return Service(SG_DEVICE, 5, session, content);
}
