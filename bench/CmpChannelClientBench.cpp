// The round trip of a small request from node A's channel client to node B's
// channel server over the loopback, against a raw TCP replay of the same
// frames, in the same run and interleaved in pairs.
//
// B runs in a child process of its own: the runtime's TCP block driver,
// router, channel layer and channel server, with the secure channel and the
// service dispatcher and a service of this benchmark that answers a small
// reply from memory; beside it a far-end task at the driver task's priority
// for the raw replay. A runs in this process: TCP block driver, router,
// channel layer and channel client, its communication cycle every 10 ms as
// the main loop runs it, and a user of the channel client (the test user of
// Tests/Support) that sends one request at a time from this thread and waits
// for its reply, which the driver task hands over.
//
// The frames of one exchange are recorded on a channel through a recording
// relay (request block one way, reply block with its acknowledgement back);
// the measured channel then goes straight to B. The raw replay sends the
// recorded request frame over a plain TCP connection to the far end, which
// answers with the recorded reply frame. Each pair is a run of round trips
// through the channel and a run of raw ones; BM_ChannelClientRoundTrip
// prints the median of the pairs' ratios (goal: within 3).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The node of the channel benchmarks, of whose raw replays this one uses
// none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "ChannelBench.h"
#pragma GCC diagnostic pop
#include "CmpChannelClient.h"
#include "NetClientTestUser.h"

namespace {

constexpr RTS_UI32 kGroup = 99;
constexpr RTS_UI32 kReplySize = 64;
constexpr int kRoundTripsPerRun = 300;

RTS_RESULT SmallReplyHandler(RTS_UI32 channelId, const SERVICE_HEADER*, RTS_UI8*, RTS_UI32, RTS_UI8* reply, RTS_UI32) {
  memset(reply, 0x5A, kReplySize);
  return ServerFinishRequest(channelId, reply, kReplySize);
}

Bytes Request() {
  Bytes r(BTAG_SERVICE_HEADER_SIZE + 4, 0);
  L4WriteU16(&r[0], SERVICE_HEADER_PROTOCOL_ID);
  L4WriteU16(&r[2], SERVICE_HEADER_HEADER_SIZE);
  L4WriteU16(&r[4], kGroup);
  L4WriteU16(&r[6], 1);
  L4WriteU32(&r[12], 4);
  return r;
}

bool ReceiveFrameOf(int fd, Bytes* frame) {
  frame->resize(kFrameHeader);
  if (!ReceiveAll(fd, frame->data(), kFrameHeader)) return false;
  const RTS_UI32 length = L4ReadU32(frame->data() + 4);
  if (length < kFrameHeader || length > BLKDRVTCP_MAX_FRAME_SIZE) return false;
  frame->resize(length);
  return ReceiveAll(fd, frame->data() + kFrameHeader, length - kFrameHeader);
}

// ---- Node B and the far end, in the child process -------------------------------

struct FarEnd {
  int listener;
};

// Takes one connection; its first frame is the reply to send back, then
// every frame that comes is answered with it.
void FarEndTask(SYS_TASK_PARAM* p) {
  const FarEnd* far = static_cast<const FarEnd*>(p->pParam);
  SysTaskEnter(p->hTask);
  const int fd = accept(far->listener, nullptr, nullptr);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Bytes reply, in;
  if (fd >= 0 && ReceiveFrameOf(fd, &reply))
    while (ReceiveFrameOf(fd, &in) && SendAll(fd, reply)) {
    }
  if (fd >= 0) close(fd);
  SysTaskLeave(p->hTask);
  SysTaskEnd(p->hTask, 0);
}

// What node B tells the benchmark once it runs.
struct NodeBReady {
  char ok;
  uint16_t port;     // of its TCP block driver
  uint16_t farPort;  // of the far end of the raw replay
};

int ListenOnLoopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  listen(fd, 1);
  getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  *port = ntohs(at.sin_port);
  return fd;
}

[[noreturn]] void RunNodeB(int ready, int stop) {
  {
    ChannelNode node;
    NodeBReady answer = {'n', node.port, 0};
    FarEnd far = {ListenOnLoopback(&answer.farPort)};
    RTS_RESULT taskResult = ERR_FAILED;
    RTS_HANDLE task = RTS_INVALID_HANDLE;
    if (node.rt->result() == ERR_OK && ServerRegisterServiceHandler(kGroup, SmallReplyHandler) == ERR_OK) {
      task = SysTaskCreateInGroup("RawFarEnd", BLKDRVTCP_TASK_GROUP, FarEndTask, &far, BLKDRVTCP_TASK_PRIORITY, 0, 0,
                                  nullptr, &taskResult);
      if (task != RTS_INVALID_HANDLE) SysTaskResume(task);
    }
    if (taskResult == ERR_OK) answer.ok = 'y';
    (void)!write(ready, &answer, sizeof answer);
    // Until the benchmark closes its end of the pipe.
    char c;
    while (read(stop, &c, 1) > 0) {
    }
    shutdown(far.listener, SHUT_RDWR);
    if (task != RTS_INVALID_HANDLE) SysTaskExit(task, 1000);
    close(far.listener);
  }
  _exit(0);
}

// ---- The recording relay, in this process ---------------------------------------

// Relays one connection to B's port and keeps every frame in each direction.
class Relay {
 public:
  explicit Relay(uint16_t to) : to_(to), listener_(ListenOnLoopback(&port_)) {
    task_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    task_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  // The frames so far, in each direction.
  std::vector<Bytes> Frames(bool towardsB) {
    std::lock_guard<std::mutex> guard(lock_);
    return towardsB ? toB_ : fromB_;
  }

 private:
  void Run() {
    const int a = accept(listener_, nullptr, nullptr);
    if (a < 0) return;
    const int b = Connected(to_);
    int on = 1;
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Bytes frame;
    while (!stop_ && b >= 0) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        if (!ReceiveFrameOf(fds[i].fd, &frame)) {
          stop_ = true;
          break;
        }
        SendAll(i == 0 ? b : a, frame);
        std::lock_guard<std::mutex> guard(lock_);
        (i == 0 ? toB_ : fromB_).push_back(frame);
      }
    }
    close(a);
    if (b >= 0) close(b);
  }
  uint16_t to_;
  uint16_t port_ = 0;
  int listener_;
  std::atomic<bool> stop_{false};
  std::thread task_;
  std::mutex lock_;
  std::vector<Bytes> toB_, fromB_;
};

// ---- Node A ---------------------------------------------------------------------

struct NodeA {
  TestDevice device;
  std::unique_ptr<CMTestRuntime> rt;
  std::atomic<bool> stop{false};
  std::thread cycler;

  NodeA() {
    device.writeConfig("[CmpBlkDrvTcp]\nEnableServer=0\n");
    rt = std::make_unique<CMTestRuntime>(
        std::vector<CMP_STATIC_ENTRY>{CMP_ROW(CmpMemPool), CMP_ROW(CmpSettings), CMP_ROW(CmpLog), CMP_ROW(CmpChecksum),
                                      CMP_ROW(SysTarget), CMP_ROW(CmpEventMgr), CMP_ROW(SysSocket), CMP_ROW(SysTask),
                                      CMP_ROW(SysCpuMultiCore), CMP_ROW(CmpChannelMgr), CMP_ROW(CmpChannelClient),
                                      CMP_ROW(CmpRouter), CMP_ROW(CmpBlkDrvTcp)},
        TestDevice::kConfigFile, 0);
    if (rt->result() != ERR_OK) return;
    cycler = std::thread([this] {
      const timespec period = {0, 10000000};
      while (!stop.load()) {
        rt->cycle();
        nanosleep(&period, nullptr);
      }
    });
  }
  ~NodeA() {
    stop = true;
    if (cycler.joinable()) cycler.join();
    rt.reset();
  }
};

Bytes AddressOf(uint16_t port) { return {static_cast<RTS_UI8>(port >> 8), static_cast<RTS_UI8>(port), 127, 0, 0, 1}; }

void BM_ChannelClientRoundTrip(benchmark::State& state) {
  int ready[2], stop[2];
  if (pipe(ready) != 0 || pipe(stop) != 0) {
    state.SkipWithError("no pipes");
    return;
  }
  // Node B before any task of this process exists.
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(stop[1]);
    RunNodeB(ready[1], stop[0]);
  }
  close(ready[1]);
  close(stop[0]);
  auto endChild = [&] {
    close(stop[1]);
    int status = 0;
    waitpid(child, &status, 0);
  };
  NodeBReady b = {'n', 0, 0};
  const bool started = child > 0 && read(ready[0], &b, sizeof b) == sizeof b && b.ok == 'y';
  close(ready[0]);
  if (!started) {
    state.SkipWithError("node B did not start");
    if (child > 0) endChild();
    return;
  }
  const uint16_t portB = b.port;

  std::vector<double> channelNs, rawNs, ratios;
  {
    NodeA a;
    const Bytes request = Request();
    // The recording channel, through the relay.
    std::vector<Bytes> toB, fromB;
    {
      Relay relay(portB);
      NetClientTestUser recorder;
      Bytes reply;
      if (a.rt->result() != ERR_OK || recorder.Open(AddressOf(relay.port()), 100000) != ERR_OK) {
        state.SkipWithError("no recording channel");
      } else {
        for (int i = 0; i < 20; i++) recorder.Request(request, &reply);
        toB = relay.Frames(true);
        fromB = relay.Frames(false);
        recorder.Close();
      }
    }
    // The request frame of the last exchange and the reply frame after it.
    const Bytes requestFrame = toB.empty() ? Bytes() : toB.back();
    Bytes replyFrame;
    for (const Bytes& f : fromB)
      if (f.size() >= kFrameHeader + kRouterHeader + 24 && f[kFrameHeader + kRouterHeader] == L4_TYPE_DATA)
        replyFrame = f;
    const int raw = Connected(b.farPort);
    NetClientTestUser user;
    if (requestFrame.empty() || replyFrame.empty() || raw < 0 || !SendAll(raw, replyFrame) ||
        user.Open(AddressOf(portB), 100000) != ERR_OK) {
      state.SkipWithError("no channel or no recorded exchange");
    } else {
      Bytes reply, in;
      for (int i = 0; i < 50; i++) user.Request(request, &reply);  // the window and time-outs settle
      for (auto _ : state) {
        double start = NowNs();
        for (int i = 0; i < kRoundTripsPerRun; i++)
          if (user.Request(request, &reply) != ERR_OK || reply.size() != sizeof(SERVICE_HEADER) + kReplySize)
            state.SkipWithError("no reply");
        const double channel = (NowNs() - start) / kRoundTripsPerRun;
        start = NowNs();
        for (int i = 0; i < kRoundTripsPerRun; i++)
          if (!SendAll(raw, requestFrame) || !ReceiveFrameOf(raw, &in)) state.SkipWithError("replay broken");
        const double rawOne = (NowNs() - start) / kRoundTripsPerRun;
        state.SetIterationTime(channel * 1e-9);
        channelNs.push_back(channel);
        rawNs.push_back(rawOne);
        ratios.push_back(channel / rawOne);
      }
      user.Close();
    }
    if (raw >= 0) close(raw);
    state.counters["request_frame"] = static_cast<double>(requestFrame.size());
    state.counters["reply_frame"] = static_cast<double>(replyFrame.size());
  }
  endChild();
  state.counters["channel_ns"] = Median(channelNs);
  state.counters["raw_ns"] = Median(rawNs);
  state.counters["median_pair_ratio"] = Median(ratios);
}
BENCHMARK(BM_ChannelClientRoundTrip)->Iterations(kPairs)->UseManualTime();

}  // namespace
