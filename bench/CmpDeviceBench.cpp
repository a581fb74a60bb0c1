// The device service over the whole online road on the loopback: the
// runtime's TCP block driver, router, channel layer, channel server, secure
// channel, dispatcher (handlers in the channels' asynchronous service tasks)
// and the device service with its sessions, each measured in pairs with its
// baseline in the same process (ChannelBench.h); a case whose measurement
// failed reports no ratio.
//
// BM_Identification: one client's identification round trips (the request
// block one way, the reply block back) against a raw replay of exactly
// those frames as a plain TCP ping-pong with a far-end task at the driver
// task's priority. Goal: within 2 (median of the pair ratios).
//
// BM_Echo32Clients: 32 clients, each on a connection and channel of its
// own with a logged-in session, send echo requests at the same time, every
// reply checked against its request; against 32 clients that send the same
// frames to a poll() server task at the driver task's priority, which
// answers each with the recorded reply frame of that client. Rounds of
// both in turns; per round the requests per second and the median and 99th
// percentile latency. Goals: throughput at least 0.5 of the poll() server's,
// 99th percentile within 3 times its, no request lost.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "ChannelBench.h"

namespace {

constexpr int kClients = 32;
constexpr int kEchoesPerRound = 300;  // per client
constexpr int kEchoRounds = 9;
constexpr RTS_UI32 kEchoSize = 64;

void BM_Identification(benchmark::State& state) {
  ChannelNode node(NodeServices::DeviceService);
  if (node.client.fd < 0) {
    state.SkipWithError("no channel");
    return;
  }
  const Bytes request = Service(SG_DEVICE, 1, 0, {});
  Bytes reply, result;
  std::vector<Sent> client;
  std::vector<Bytes> server;
  if (!node.client.Exchange(request, false, &client, &server, &reply) || !FindTag(reply, 5, &result) ||
      result.size() < 2 || L4ReadU16(result.data()) != 0) {
    state.SkipWithError("no identification");
    return;
  }
  RawPeer raw(client, server, 1);
  Pairs pairs;
  if (!MeasureAgainstReplay(state, node.client, request, false, raw, 200, &pairs)) return;
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
  ReportPairs(state, "identification", pairs.ours, pairs.base);
}
BENCHMARK(BM_Identification)->Iterations(1)->UseRealTime();

// ---- The 32-client echo ------------------------------------------------------------

// The frames of one exchange of a client, recorded in the channel run.
struct Script {
  std::vector<Sent> client;
  std::vector<Bytes> server;
};

// The baseline's server: one task at the driver task's priority that waits
// on all connections with poll() and answers each request frame with the
// reply frames its client's script has after it.
class PollServer {
 public:
  explicit PollServer(const std::vector<Script>& scripts) : scripts_(scripts) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    listen(listener_, kClients);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size);
    for (size_t i = 0; i < scripts_.size(); i++) {
      Connection c;
      c.near = Connected(ntohs(at.sin_port));
      c.far = accept(listener_, nullptr, nullptr);
      int on = 1;
      setsockopt(c.far, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      c.in.resize(BLKDRVTCP_MAX_FRAME_SIZE * 4);
      connections_.push_back(std::move(c));
    }
    RTS_RESULT result = ERR_OK;
    task_ = SysTaskCreateInGroup("PollServer", BLKDRVTCP_TASK_GROUP, Task, this, BLKDRVTCP_TASK_PRIORITY, 0, 0, nullptr,
                                 &result);
    if (result != ERR_OK) task_ = RTS_INVALID_HANDLE;
    if (task_ != RTS_INVALID_HANDLE) SysTaskResume(task_);
  }
  ~PollServer() {
    stop_.store(true);
    if (task_ != RTS_INVALID_HANDLE) SysTaskExit(task_, 1000);
    for (const Connection& c : connections_)
      for (int h : {c.near, c.far})
        if (h >= 0) close(h);
    close(listener_);
  }
  bool ok() const { return task_ != RTS_INVALID_HANDLE; }
  // One exchange of client i, as recorded.
  bool Once(size_t i) { return Replay(connections_[i].near, scripts_[i].client, scripts_[i].server); }

 private:
  struct Connection {
    int near = -1, far = -1;
    Bytes in;
    size_t filled = 0;
    size_t frame = 0;  // the client frame expected next
  };
  static void Task(SYS_TASK_PARAM* p) {
    auto* self = static_cast<PollServer*>(p->pParam);
    SysTaskEnter(p->hTask);
    self->Serve();
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
  }
  void Serve() {
    std::vector<pollfd> fds;
    for (const Connection& c : connections_) fds.push_back({c.far, POLLIN, 0});
    while (!stop_.load()) {
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = 0; i < fds.size(); i++) {
        if (!(fds[i].revents & POLLIN)) continue;
        Connection& c = connections_[i];
        const ssize_t n = recv(c.far, c.in.data() + c.filled, c.in.size() - c.filled, MSG_DONTWAIT);
        if (n <= 0) continue;
        c.filled += static_cast<size_t>(n);
        const Script& s = scripts_[i];
        // Every complete request frame is answered with the frames its
        // client received after it in the recorded exchange.
        for (;;) {
          const size_t wanted = s.client[c.frame].frame.size();
          if (c.filled < wanted) break;
          memmove(c.in.data(), c.in.data() + wanted, c.filled - wanted);
          c.filled -= wanted;
          const size_t from = s.client[c.frame].after;
          const size_t to = c.frame + 1 < s.client.size() ? s.client[c.frame + 1].after : s.server.size();
          for (size_t f = from; f < to; f++) SendAll(c.far, s.server[f]);
          c.frame = (c.frame + 1) % s.client.size();
        }
      }
    }
  }
  std::vector<Script> scripts_;
  std::vector<Connection> connections_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  RTS_HANDLE task_ = RTS_INVALID_HANDLE;
};

// One round: every client makes kEchoesPerRound exchanges at once.
struct Round {
  double perSecond = 0, p50Us = 0, p99Us = 0;
  int failed = 0;
};

template <typename Once>
Round RunRound(Once once) {
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<int> failed{0}, ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; i++)
    threads.emplace_back([&, i] {
      latencies[i].reserve(kEchoesPerRound);
      ready++;
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < kEchoesPerRound; n++) {
        const double t0 = NowNs();
        const bool ok = once(i, n);
        latencies[i].push_back(NowNs() - t0);
        if (!ok) failed++;
      }
    });
  while (ready.load() < kClients) std::this_thread::yield();
  const double start = NowNs();
  go.store(true);
  for (std::thread& t : threads) t.join();
  const double elapsed = NowNs() - start;
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Round r;
  r.perSecond = kClients * kEchoesPerRound / (elapsed / 1e9);
  r.p50Us = all[all.size() / 2] / 1e3;
  r.p99Us = all[all.size() * 99 / 100] / 1e3;
  r.failed = failed.load();
  return r;
}

void BM_Echo32Clients(benchmark::State& state) {
  ChannelNode node(NodeServices::DeviceService);
  if (node.client.fd < 0) {
    state.SkipWithError("no channel");
    return;
  }
  std::vector<Client> clients(kClients);
  std::vector<RTS_UI32> sessions(kClients);
  std::vector<Script> scripts(kClients);
  clients[0] = node.client;
  node.client.fd = -1;  // the node no longer closes it: the benchmark does
  auto closeAll = [&] {
    for (Client& c : clients)
      if (c.fd >= 0) close(c.fd);
  };
  for (int i = 0; i < kClients; i++) {
    if (i > 0) clients[i] = node.Connect();
    sessions[i] = clients[i].fd >= 0 ? OpenSession(&clients[i]) : 0;
    Bytes data(kEchoSize, static_cast<RTS_UI8>(i));
    if (sessions[i] == 0 ||
        !clients[i].Exchange(EchoRequest(sessions[i], data), false, &scripts[i].client, &scripts[i].server)) {
      state.SkipWithError("no session");
      closeAll();
      return;
    }
  }
  PollServer raw(scripts);
  if (!raw.ok()) {
    state.SkipWithError("no poll() server task");
    closeAll();
    return;
  }
  auto ours = [&](int i, int n) {
    Bytes data(kEchoSize), reply, echoed;
    for (RTS_UI32 b = 0; b < kEchoSize; b++) data[b] = static_cast<RTS_UI8>(i * 31 + n + b);
    return clients[i].Exchange(EchoRequest(sessions[i], data), false, nullptr, nullptr, &reply) &&
           FindTag(reply, 83, &echoed) && echoed.size() >= kEchoSize &&
           std::equal(data.begin(), data.end(), echoed.begin());
  };
  auto base = [&](int i, int) { return raw.Once(static_cast<size_t>(i)); };
  std::vector<double> rate, rawRate, p50, rawP50, p99, rawP99;
  int lost = 0, rawFailed = 0;
  for (auto _ : state) {
    for (int r = 0; r < kEchoRounds; r++) {
      Round o, b;
      if (r % 2 == 0) {
        o = RunRound(ours);
        b = RunRound(base);
      } else {
        b = RunRound(base);
        o = RunRound(ours);
      }
      lost += o.failed;
      rawFailed += b.failed;
      rate.push_back(o.perSecond);
      rawRate.push_back(b.perSecond);
      p50.push_back(o.p50Us);
      rawP50.push_back(b.p50Us);
      p99.push_back(o.p99Us);
      rawP99.push_back(b.p99Us);
    }
  }
  closeAll();
  state.counters["requests"] = kEchoRounds * kClients * kEchoesPerRound;
  state.counters["lost"] = lost;
  if (lost != 0 || rawFailed != 0) {
    fprintf(stderr, "%d echo requests not answered with their bytes, %d baseline exchanges failed\n", lost, rawFailed);
    state.SkipWithError("requests lost");
    return;
  }
  ReportPairs(state, "echo_rate", rate, rawRate, "per_s");
  ReportPairs(state, "echo_p50", p50, rawP50, "us");
  ReportPairs(state, "echo_p99", p99, rawP99, "us");
}
BENCHMARK(BM_Echo32Clients)->Iterations(1)->UseRealTime();

}  // namespace
