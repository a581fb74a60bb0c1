// What the benchmarks of the online road share: a client of the channel
// protocol over the runtime's TCP block driver (frames, opening a channel,
// one-block requests, replies acknowledged as the channel layer's own
// receiver does), a runtime with the driver on a free loopback port, and the
// raw TCP replay of recorded frames against a far-end task at the driver
// task's priority, the baseline of the same bytes in the same run.
#pragma once

#include <stdio.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSockets.h"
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
#include "SysCpuMultiCore.h"
#include "SysCrypto.h"
#include "SysSocket.h"
#include "SysTarget.h"
#include "SysTask.h"
#include "TestDevice.h"

namespace {

using Bytes = std::vector<RTS_UI8>;

constexpr RTS_UI32 kRouterHeader = 20;  // 3-word addresses both ways
constexpr RTS_UI32 kFrameHeader = 8;

// ---- Frames ------------------------------------------------------------------

// One frame: header and router packet.
bool ReceiveFrame(int fd, Bytes* frame) {
  frame->resize(kFrameHeader);
  if (!ReceiveAll(fd, frame->data(), kFrameHeader)) return false;
  const RTS_UI32 length = L4ReadU32(frame->data() + 4);
  if (length < kFrameHeader + kRouterHeader || length > BLKDRVTCP_MAX_FRAME_SIZE) return false;
  frame->resize(length);
  return ReceiveAll(fd, frame->data() + kFrameHeader, length - kFrameHeader);
}

// ---- The client's side of the channel ------------------------------------------

// A frame holding a channel-layer packet; the driver puts in both addresses.
Bytes Frame(const Bytes& payload) {
  // Sized once and filled in place.
  Bytes frame(kFrameHeader + kRouterHeader + payload.size(), 0);
  L4WriteU32(frame.data(), BLKDRVTCP_MAGIC);
  L4WriteU32(frame.data() + 4, static_cast<RTS_UI32>(frame.size()));
  const RTS_UI8 header[6] = {ROUTER_PROTOCOL_ID, 15 << 3 | 3, 0x40, ROUTER_SERVICE_CHANNEL, 0, 0x33};
  memcpy(frame.data() + kFrameHeader, header, sizeof header);
  if (!payload.empty()) memcpy(frame.data() + kFrameHeader + kRouterHeader, payload.data(), payload.size());
  return frame;
}

const RTS_UI8* PayloadOf(const Bytes& frame) { return frame.data() + kFrameHeader + kRouterHeader; }

// A frame the client sent after that many reply frames.
struct Sent {
  size_t after;
  Bytes frame;
};

struct Client {
  int fd = -1;
  RTS_UI16 id = 0;
  RTS_UI32 check = 0;
  RTS_UI16 maxBlock = 0;
  RTS_UI32 sent = 0, received = 0;

  bool Open() {
    Bytes open(20, 0);
    open[0] = L4_META_OPEN_REQUEST;
    L4WriteU16(&open[2], L4_VERSION_CHECK_VALUE);
    L4WriteU32(&open[8], 1);
    L4WriteU32(&open[12], 100000);
    L4BaseSetMetaCrc(open.data(), 20);
    Bytes frame;
    if (!SendAll(fd, Frame(open)) || !ReceiveFrame(fd, &frame) || frame.size() < kFrameHeader + kRouterHeader + 28)
      return false;
    const RTS_UI8* r = PayloadOf(frame);
    if (r[0] != L4_META_OPEN_RESPONSE || L4ReadU16(r + 12) != 0) return false;
    id = L4ReadU16(r + 14);
    check = L4ReadU32(r + 24);
    maxBlock = static_cast<RTS_UI16>(ROUTER_MAX_PACKET_SIZE - kRouterHeader);
    return true;
  }
  Bytes Header(RTS_UI8 type, RTS_UI8 flags) const {
    Bytes p(8, 0);
    p[0] = type;
    p[1] = flags;
    L4WriteU16(&p[2], id);
    L4WriteU32(&p[4], check);
    return p;
  }
  // A message that fits one block.
  Bytes Block(const Bytes& message) {
    Bytes p = Header(L4_TYPE_DATA, PTF_CLIENT | PTF_FIRSTPACKAGE);
    p.resize(24);
    L4WriteU32(&p[8], ++sent);
    L4WriteU32(&p[12], received);
    L4WriteU32(&p[16], static_cast<RTS_UI32>(message.size()));
    L4WriteU32(&p[20], L4BaseCrc32(message.data(), static_cast<RTS_UI32>(message.size())));
    p.insert(p.end(), message.begin(), message.end());
    return Frame(p);
  }
  Bytes Ack() const {
    Bytes p = Header(L4_TYPE_ACK, PTF_CLIENT);
    p.resize(12);
    L4WriteU32(&p[8], received);
    return Frame(p);
  }
  // Sends the request and takes the reply, acknowledging two blocks at a
  // time and the last one (which rides on the next request when ackLast is
  // false). Records the frames of both sides when asked, each client frame
  // with the number of reply frames received before it, and the reply
  // message itself.
  bool Exchange(const Bytes& request, bool ackLast, std::vector<Sent>* clientFrames = nullptr,
                std::vector<Bytes>* serverFrames = nullptr, Bytes* reply = nullptr) {
    if (reply) reply->clear();
    Bytes out = Block(request);
    if (clientFrames) clientFrames->push_back({0, out});
    if (!SendAll(fd, out)) return false;
    RTS_UI32 unacked = 0, blocks = 0;
    RTS_UI32 size = 0, got = 0;
    bool first = true;
    Bytes frame;
    while (first || got < size) {
      if (!ReceiveFrame(fd, &frame)) return false;
      const RTS_UI8* p = PayloadOf(frame);
      const size_t length = frame.size() - kFrameHeader - kRouterHeader;
      if (length < 16 || p[0] != L4_TYPE_DATA) continue;
      if (L4ReadU32(p + 8) != received + 1) continue;
      if (serverFrames) serverFrames->push_back(frame);
      received++;
      blocks++;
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
        if (clientFrames) clientFrames->push_back({blocks, out});
        if (!SendAll(fd, out)) return false;
      }
    }
    return true;
  }
};

// What a node runs above the channel server: the secure channel and the
// dispatcher (no device service, so no session check), or the device
// service and its sessions as well, with the communication cycle run as the
// runtime's main loop runs it (every millisecond: retries of requests handed
// back, session time-outs).
enum class NodeServices { Dispatcher, DeviceService };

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
    rt = std::make_unique<CMTestRuntime>(std::move(rows), TestDevice::kConfigFile, 0);
    if (rt->result() != ERR_OK) return;
    if (services == NodeServices::DeviceService)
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

// ---- Raw replays ---------------------------------------------------------------

// The far end: for every request frame, the server's frames of one
// exchange: as many as the window holds, then for each acknowledgement
// frame the blocks it frees.
struct RawFarEnd {
  int fd;
  const std::vector<Sent>* client;
  const std::vector<Bytes>* server;
  size_t window;
};

RTS_UI32 BlockNumber(const Bytes& frame) { return L4ReadU32(PayloadOf(frame) + 8); }

void RawFarEndTask(SYS_TASK_PARAM* p) {
  const RawFarEnd* far = static_cast<const RawFarEnd*>(p->pParam);
  SysTaskEnter(p->hTask);
  Bytes in(BLKDRVTCP_MAX_FRAME_SIZE);
  const std::vector<Bytes>& blocks = *far->server;
  const RTS_UI32 firstBlock = BlockNumber(blocks[0]);
  bool running = true;
  while (running) {
    if (!ReceiveAll(far->fd, in.data(), (*far->client)[0].frame.size())) break;
    size_t next = 0, acked = 0;
    auto sendAllowed = [&] {
      for (; running && next < blocks.size() && next < acked + far->window; next++)
        running = SendAll(far->fd, blocks[next]);
    };
    sendAllowed();
    for (size_t a = 1; running && a < far->client->size(); a++) {
      if (!ReceiveAll(far->fd, in.data(), (*far->client)[a].frame.size())) {
        running = false;
        break;
      }
      acked = L4ReadU32(in.data() + kFrameHeader + kRouterHeader + 8) - firstBlock + 1;
      sendAllowed();
    }
  }
  SysTaskLeave(p->hTask);
  SysTaskEnd(p->hTask, 0);
}

// The client's side of the replay: its recorded frames, each after as many
// reply frames as in the channel run.
bool Replay(int fd, const std::vector<Sent>& client, const std::vector<Bytes>& server) {
  Bytes in(BLKDRVTCP_MAX_FRAME_SIZE);
  size_t received = 0;
  for (const Sent& out : client) {
    for (; received < out.after; received++)
      if (!ReceiveAll(fd, in.data(), server[received].size())) return false;
    if (!SendAll(fd, out.frame)) return false;
  }
  for (; received < server.size(); received++)
    if (!ReceiveAll(fd, in.data(), server[received].size())) return false;
  return true;
}

void RawReplay(benchmark::State& state, const std::vector<Sent>& client, const std::vector<Bytes>& server,
               size_t window, double* result) {
  if (client.empty() || server.empty()) {
    state.SkipWithError("no recorded exchange");
    return;
  }
  TestDevice device;
  device.writeConfig("[CmpBlkDrvTcp]\nEnableServer=0\nEnableClient=0\n");
  CMTestRuntime rt(
      {CMP_ROW(CmpMemPool), CMP_ROW(CmpSettings), CMP_ROW(CmpLog), CMP_ROW(SysTask), CMP_ROW(SysCpuMultiCore)},
      TestDevice::kConfigFile, 0);
  const LoopbackConnection loopback = ConnectLoopback();
  const int listener = loopback.listener, fd = loopback.near, far = loopback.far;
  RawFarEnd farEnd = {far, &client, &server, window};
  RTS_RESULT taskResult = ERR_OK;
  RTS_HANDLE task = SysTaskCreateInGroup("RawFarEnd", BLKDRVTCP_TASK_GROUP, RawFarEndTask, &farEnd,
                                         BLKDRVTCP_TASK_PRIORITY, 0, 0, nullptr, &taskResult);
  if (taskResult != ERR_OK) {
    state.SkipWithError("no far-end task");
    return;
  }
  SysTaskResume(task);
  if (!Replay(fd, client, server)) state.SkipWithError("replay broken");
  const double start = NowNs();
  for (auto _ : state) {
    if (!Replay(fd, client, server)) state.SkipWithError("replay broken");
  }
  *result = (NowNs() - start) / static_cast<double>(state.iterations());
  shutdown(fd, SHUT_RDWR);
  SysTaskExit(task, 1000);
  for (int h : {fd, far, listener}) close(h);
}

}  // namespace
