// Requests through the channel layer over the loopback, against raw TCP
// ping-pongs of the same frames, in the same run.
//
// The channel runs are the runtime's own TCP block driver (its own task
// receives), router, channel layer and channel server, with the service
// dispatcher and a service of this benchmark that answers from memory. The
// client speaks the channel protocol from this thread: it opens a channel,
// sends each request as one data block and acknowledges the blocks of a
// reply as the channel layer's own receiver does, at once when two or more
// are unacknowledged, and the last one. Every frame it sends and receives
// in one exchange is recorded; the raw runs replay exactly those frames over
// a plain TCP connection whose far end is one task at the driver task's
// priority, each side waiting where the protocol waits:
//   small request  the request block one way, the reply block (which
//                  carries the acknowledgement) back;
//   47 KB reply    the request block one way; back as many reply blocks as
//                  the server's window holds; each acknowledgement the
//                  client sends after the blocks it followed in the channel
//                  run, and for each the far end sends the blocks it frees.
// The server's window reaches 15 blocks in the warm-up exchanges (printed),
// and the replay keeps that window. BM_Ratio prints both ratios (goal:
// within 3).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpBlkDrvTcp.h"
#include "CmpChannelMgr.h"
#include "CmpChannelServer.h"
#include "CmpChecksum.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "CmpRouter.h"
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

constexpr RTS_UI32 kGroup = 99;
constexpr RTS_UI16 kSmallService = 1, kLargeService = 2;
constexpr RTS_UI32 kSmallReply = 64;
constexpr RTS_UI32 kRouterHeader = 20;  // 3-word addresses both ways
constexpr RTS_UI32 kFrameHeader = 8;

double s_channelSmallNs = 0, s_rawSmallNs = 0, s_channelLargeNs = 0, s_rawLargeNs = 0;

double NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The benchmark's service: a small reply, or as large a reply as the reply
// buffer holds, copied from memory.
Bytes s_large;
RTS_RESULT BenchHandler(RTS_UI32 channelId, const SERVICE_HEADER* header, RTS_UI8*, RTS_UI32, RTS_UI8* reply,
                        RTS_UI32 replySize) {
  const RTS_UI32 size = header->usServiceId == kLargeService ? replySize : kSmallReply;
  if (s_large.size() < size) s_large.assign(size, 0x5A);
  memcpy(reply, s_large.data(), size);
  return ServerFinishRequest(channelId, reply, size);
}

Bytes Request(RTS_UI16 service) {
  Bytes r(BTAG_SERVICE_HEADER_SIZE + 4, 0);
  L4WriteU16(&r[0], SERVICE_HEADER_PROTOCOL_ID);
  L4WriteU16(&r[2], SERVICE_HEADER_HEADER_SIZE);
  L4WriteU16(&r[4], kGroup);
  L4WriteU16(&r[6], service);
  L4WriteU32(&r[12], 4);
  return r;
}

// ---- Sockets -----------------------------------------------------------------

int Connected(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ReceiveAll(int fd, RTS_UI8* buffer, size_t size) {
  for (size_t got = 0; got < size;) {
    const ssize_t n = recv(fd, buffer + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool SendAll(int fd, const Bytes& data) {
  return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// One frame: header and router packet.
bool ReceiveFrame(int fd, Bytes* frame) {
  frame->resize(kFrameHeader);
  if (!ReceiveAll(fd, frame->data(), kFrameHeader)) return false;
  const RTS_UI32 length = L4ReadU32(frame->data() + 4);
  if (length < kFrameHeader + kRouterHeader || length > BLKDRVTCP_MAX_FRAME_SIZE) return false;
  frame->resize(length);
  return ReceiveAll(fd, frame->data() + kFrameHeader, length - kFrameHeader);
}

uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  close(fd);
  return ntohs(at.sin_port);
}

// ---- The client's side of the channel ------------------------------------------

// A frame holding a channel-layer packet; the driver puts in both addresses.
Bytes Frame(const Bytes& payload) {
  Bytes frame(kFrameHeader + kRouterHeader + payload.size(), 0);
  L4WriteU32(&frame[0], BLKDRVTCP_MAGIC);
  L4WriteU32(&frame[4], static_cast<RTS_UI32>(frame.size()));
  const RTS_UI8 header[6] = {ROUTER_PROTOCOL_ID, 15 << 3 | 3, 0x40, ROUTER_SERVICE_CHANNEL, 0, 0x33};
  memcpy(&frame[kFrameHeader], header, sizeof header);
  std::copy(payload.begin(), payload.end(), frame.begin() + kFrameHeader + kRouterHeader);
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
  // with the number of reply frames received before it.
  bool Exchange(const Bytes& request, bool ackLast, std::vector<Sent>* clientFrames = nullptr,
                std::vector<Bytes>* serverFrames = nullptr) {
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
      } else {
        got += static_cast<RTS_UI32>(length - 16);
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

// The runtime with its TCP driver on a free port and the benchmark's service.
struct ChannelNode {
  TestDevice device;
  uint16_t port = FreePort();
  std::unique_ptr<CMTestRuntime> rt;
  Client client;

  ChannelNode() {
    device.writeConfig("[CmpBlkDrvTcp]\nListenPort=" + std::to_string(port) + "\nLocalAddress=127.0.0.1\n");
    rt = std::make_unique<CMTestRuntime>(
        std::initializer_list<CMP_STATIC_ENTRY>{
            CMP_ROW(CmpMemPool), CMP_ROW(CmpSettings), CMP_ROW(CmpLog), CMP_ROW(CmpChecksum), CMP_ROW(SysTarget),
            CMP_ROW(CmpEventMgr), CMP_ROW(CmpSrv), CMP_ROW(CmpOpenSSL), CMP_ROW(SysCrypto), CMP_ROW(SysSocket),
            CMP_ROW(SysTask), CMP_ROW(SysCpuMultiCore), CMP_ROW(CmpChannelMgr), CMP_ROW(CmpChannelServer),
            CMP_ROW(CmpRouter), CMP_ROW(CmpBlkDrvTcp)},
        TestDevice::kConfigFile, 0);
    if (rt->result() != ERR_OK || ServerRegisterServiceHandler(kGroup, BenchHandler) != ERR_OK) return;
    client.fd = Connected(port);
    if (client.fd >= 0 && !client.Open()) {
      close(client.fd);
      client.fd = -1;
    }
  }
  ~ChannelNode() {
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

// The frames of one exchange, recorded in the channel runs for the replay.
std::vector<Sent> s_smallClient, s_largeClient;
std::vector<Bytes> s_smallServer, s_largeServer;
RTS_UI16 s_replayWindow = 0;

void BM_SmallRequestThroughChannel(benchmark::State& state) {
  ChannelNode node;
  if (node.client.fd < 0) {
    state.SkipWithError("no channel");
    return;
  }
  const Bytes request = Request(kSmallService);
  s_smallClient.clear();
  s_smallServer.clear();
  if (!node.client.Exchange(request, false, &s_smallClient, &s_smallServer)) state.SkipWithError("no reply");
  const double start = NowNs();
  for (auto _ : state) {
    if (!node.client.Exchange(request, false)) state.SkipWithError("no reply");
  }
  s_channelSmallNs = (NowNs() - start) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SmallRequestThroughChannel)->UseRealTime();

void BM_LargeReplyThroughChannel(benchmark::State& state) {
  ChannelNode node;
  if (node.client.fd < 0) {
    state.SkipWithError("no channel");
    return;
  }
  const Bytes request = Request(kLargeService);
  // The window grows from 2 blocks with every block sent without a loss.
  std::string windows = "window after each warm-up exchange:";
  for (int i = 0; i < 6; i++) {
    if (!node.client.Exchange(request, true)) state.SkipWithError("no reply");
    windows += ' ';
    windows += std::to_string(node.Window());
  }
  fprintf(stderr, "%s\n", windows.c_str());
  s_largeClient.clear();
  s_largeServer.clear();
  if (!node.client.Exchange(request, true, &s_largeClient, &s_largeServer)) state.SkipWithError("no reply");
  s_replayWindow = node.Window();
  const double start = NowNs();
  for (auto _ : state) {
    if (!node.client.Exchange(request, true)) state.SkipWithError("no reply");
  }
  s_channelLargeNs = (NowNs() - start) / static_cast<double>(state.iterations());
  state.counters["reply_blocks"] = static_cast<double>(s_largeServer.size());
  state.counters["window"] = node.Window();
  if (node.Window() != s_replayWindow) state.SkipWithError("the window changed while measured");
}
BENCHMARK(BM_LargeReplyThroughChannel)->UseRealTime();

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
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
  const int fd = Connected(ntohs(at.sin_port));
  const int far = accept(listener, nullptr, nullptr);
  int on = 1;
  setsockopt(far, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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

void BM_SmallRequestRawReplay(benchmark::State& state) {
  RawReplay(state, s_smallClient, s_smallServer, 1, &s_rawSmallNs);
}
BENCHMARK(BM_SmallRequestRawReplay)->UseRealTime();

void BM_LargeReplyRawReplay(benchmark::State& state) {
  RawReplay(state, s_largeClient, s_largeServer, s_replayWindow, &s_rawLargeNs);
}
BENCHMARK(BM_LargeReplyRawReplay)->UseRealTime();

void BM_Ratio(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(s_rawSmallNs);
  state.counters["small_channel_ns"] = s_channelSmallNs;
  state.counters["small_raw_ns"] = s_rawSmallNs;
  state.counters["small_ratio"] = s_rawSmallNs > 0 ? s_channelSmallNs / s_rawSmallNs : 0;
  state.counters["large_channel_ns"] = s_channelLargeNs;
  state.counters["large_raw_ns"] = s_rawLargeNs;
  state.counters["large_ratio"] = s_rawLargeNs > 0 ? s_channelLargeNs / s_rawLargeNs : 0;
  state.counters["window"] = s_replayWindow;
}
BENCHMARK(BM_Ratio)->Iterations(1);

}  // namespace
