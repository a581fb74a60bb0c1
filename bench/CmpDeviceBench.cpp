// The device service over the whole online road on the loopback: the
// runtime's TCP block driver, router, channel layer, channel server, secure
// channel, dispatcher (handlers in the channels' asynchronous service tasks)
// and the device service with its sessions.
//
// BM_IdentificationThroughChannel: one client's identification round trips
// (the request block one way, the reply block back). Its frames are
// recorded and BM_IdentificationRawReplay replays exactly those bytes as a
// plain TCP ping-pong against a far-end task at the driver task's priority;
// BM_IdentificationRatio prints the ratio (goal: within 3).
//
// BM_Echo32Clients: 32 clients, each on a connection and channel of its
// own with a logged-in session, send 1,000 echo requests each at the same
// time, every reply checked against its request. Reports requests/s, the
// median and 99th percentile latency, and the requests lost (must be 0).
#include <algorithm>
#include <atomic>
#include <thread>

#include "ChannelBench.h"

namespace {

constexpr int kClients = 32;
constexpr int kEchoesPerClient = 1000;
constexpr RTS_UI32 kEchoSize = 64;

double s_channelIdentNs = 0, s_rawIdentNs = 0;

std::vector<Sent> s_identClient;
std::vector<Bytes> s_identServer;

void BM_IdentificationThroughChannel(benchmark::State& state) {
  ChannelNode node(NodeServices::DeviceService);
  if (node.client.fd < 0) {
    state.SkipWithError("no channel");
    return;
  }
  const Bytes request = Service(SG_DEVICE, 1, 0, {});
  Bytes reply, result;
  s_identClient.clear();
  s_identServer.clear();
  if (!node.client.Exchange(request, false, &s_identClient, &s_identServer, &reply) || !FindTag(reply, 5, &result) ||
      result.size() < 2 || L4ReadU16(result.data()) != 0) {
    state.SkipWithError("no identification");
    return;
  }
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
  const double start = NowNs();
  for (auto _ : state) {
    if (!node.client.Exchange(request, false)) state.SkipWithError("no reply");
  }
  s_channelIdentNs = (NowNs() - start) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IdentificationThroughChannel)->UseRealTime();

void BM_IdentificationRawReplay(benchmark::State& state) {
  RawReplay(state, s_identClient, s_identServer, 1, &s_rawIdentNs);
}
BENCHMARK(BM_IdentificationRawReplay)->UseRealTime();

void BM_IdentificationRatio(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(s_rawIdentNs);
  state.counters["channel_ns"] = s_channelIdentNs;
  state.counters["raw_ns"] = s_rawIdentNs;
  state.counters["ratio"] = s_rawIdentNs > 0 ? s_channelIdentNs / s_rawIdentNs : 0;
}
BENCHMARK(BM_IdentificationRatio)->Iterations(1);

void BM_Echo32Clients(benchmark::State& state) {
  ChannelNode node(NodeServices::DeviceService);
  if (node.client.fd < 0) {
    state.SkipWithError("no channel");
    return;
  }
  std::vector<Client> clients(kClients);
  std::vector<RTS_UI32> sessions(kClients);
  clients[0] = node.client;
  node.client.fd = -1;  // the node no longer closes it: the benchmark does
  for (int i = 0; i < kClients; i++) {
    if (i > 0) clients[i] = node.Connect();
    sessions[i] = clients[i].fd >= 0 ? OpenSession(&clients[i]) : 0;
    if (sessions[i] == 0) {
      state.SkipWithError("no session");
      for (Client& c : clients)
        if (c.fd >= 0) close(c.fd);
      return;
    }
  }
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<int> answered{0}, ready{0};
  std::atomic<bool> go{false};
  double elapsedNs = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; i++)
      threads.emplace_back([&, i] {
        Bytes data(kEchoSize), reply, echoed;
        latencies[i].reserve(kEchoesPerClient);
        ready++;
        while (!go.load()) std::this_thread::yield();
        for (int n = 0; n < kEchoesPerClient; n++) {
          for (RTS_UI32 b = 0; b < kEchoSize; b++) data[b] = static_cast<RTS_UI8>(i * 31 + n + b);
          const double t0 = NowNs();
          const bool ok = clients[i].Exchange(EchoRequest(sessions[i], data), false, nullptr, nullptr, &reply);
          latencies[i].push_back(NowNs() - t0);
          if (!ok) fprintf(stderr, "client %d request %d: exchange failed\n", i, n);
          if (ok && FindTag(reply, 83, &echoed) && echoed.size() >= kEchoSize &&
              std::equal(data.begin(), data.end(), echoed.begin()))
            answered++;
        }
      });
    while (ready.load() < kClients) std::this_thread::yield();
    const double start = NowNs();
    go.store(true);
    for (std::thread& t : threads) t.join();
    elapsedNs = NowNs() - start;
  }
  for (Client& c : clients) close(c.fd);
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  const int total = kClients * kEchoesPerClient;
  state.counters["requests"] = total;
  state.counters["lost"] = total - answered.load();
  state.counters["requests_per_s"] = total / (elapsedNs / 1e9);
  state.counters["p50_us"] = all.empty() ? 0 : all[all.size() / 2] / 1e3;
  state.counters["p99_us"] = all.empty() ? 0 : all[all.size() * 99 / 100] / 1e3;
  if (answered.load() != total) {
    fprintf(stderr, "%d of %d echo requests not answered with their bytes\n", total - answered.load(), total);
    state.SkipWithError("requests lost");
  }
}
BENCHMARK(BM_Echo32Clients)->Iterations(1)->UseRealTime();

}  // namespace
