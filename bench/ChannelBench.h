// What the benchmarks of the online road share: the client of the channel
// protocol and the runtime with its TCP driver on a free loopback port
// (ChannelRoad.h), and the raw TCP replay of recorded frames against a
// far-end task at the driver task's priority, the baseline of the same bytes
// in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BenchStats.h"
#include "ChannelRoad.h"

namespace {

using Bytes = RoadBytes;
using Sent = SentFrame;
constexpr RTS_UI32 kRouterHeader = kRoadRouterHeader;
constexpr RTS_UI32 kFrameHeader = kRoadFrameHeader;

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

// The raw replay of one recorded exchange over a plain loopback connection
// whose far end is a task at the driver task's priority, in the runtime that
// runs (the node's, so that both sides share the process and its load).
class RawPeer {
 public:
  RawPeer(const std::vector<Sent>& client, const std::vector<Bytes>& server, size_t window)
      : client_(client), server_(server) {
    if (client.empty() || server.empty()) return;
    loopback_ = ConnectLoopback();
    far_ = {loopback_.far, &client_, &server_, window};
    RTS_RESULT result = ERR_OK;
    task_ = SysTaskCreateInGroup("RawFarEnd", BLKDRVTCP_TASK_GROUP, RawFarEndTask, &far_, BLKDRVTCP_TASK_PRIORITY, 0, 0,
                                 nullptr, &result);
    if (result != ERR_OK) task_ = RTS_INVALID_HANDLE;
    if (task_ != RTS_INVALID_HANDLE) SysTaskResume(task_);
  }
  ~RawPeer() {
    if (loopback_.near >= 0) shutdown(loopback_.near, SHUT_RDWR);
    if (task_ != RTS_INVALID_HANDLE) SysTaskExit(task_, 1000);
    for (int h : {loopback_.near, loopback_.far, loopback_.listener})
      if (h >= 0) close(h);
  }
  bool ok() const { return task_ != RTS_INVALID_HANDLE; }
  bool Once() { return ok() && Replay(loopback_.near, client_, server_); }

 private:
  std::vector<Sent> client_;
  std::vector<Bytes> server_;
  LoopbackConnection loopback_ = {-1, -1, -1};
  RawFarEnd far_ = {};
  RTS_HANDLE task_ = RTS_INVALID_HANDLE;
};

// ---- Pairs -----------------------------------------------------------------------

// Ours and the baseline in turns: kPairs pairs of one batch of each, the
// order within a pair alternating, so that both sides see the same moments
// of a machine whose loopback runs at two speeds. Per batch the nanoseconds
// of one iteration.
constexpr int kPairs = 21;

struct Pairs {
  std::vector<double> ours, base;
};

// One batch; a negative time when an iteration failed.
template <typename Once>
double TimeBatch(int iterations, Once once) {
  const double start = NowNs();
  for (int i = 0; i < iterations; i++)
    if (!once()) return -1;
  return (NowNs() - start) / iterations;
}

// False when any iteration failed.
template <typename Ours, typename Base>
bool MeasurePairs(int batch, Ours ours, Base base, Pairs* out) {
  for (int p = 0; p < kPairs; p++) {
    double o, b;
    if (p % 2 == 0) {
      o = TimeBatch(batch, ours);
      b = TimeBatch(batch, base);
    } else {
      b = TimeBatch(batch, base);
      o = TimeBatch(batch, ours);
    }
    if (o < 0 || b < 0) return false;
    out->ours.push_back(o);
    out->base.push_back(b);
  }
  return true;
}

// A request through the channel against the raw replay of its recorded
// exchange, in pairs of batches of the given size (ackLast as the client's
// Exchange takes it). False, with the benchmark's error set, when the replay
// has no far end or an iteration failed.
bool MeasureAgainstReplay(benchmark::State& state, Client& client, const Bytes& request, bool ackLast, RawPeer& raw,
                          int batch, Pairs* pairs) {
  for (auto _ : state) {
    const bool ok =
        raw.ok() && MeasurePairs(
                        batch, [&] { return client.Exchange(request, ackLast); }, [&] { return raw.Once(); }, pairs);
    if (!ok) {
      state.SkipWithError(raw.ok() ? "no reply" : "no far-end task");
      return false;
    }
  }
  return true;
}

// The counters of a measurement in pairs: the medians of both sides, the
// median of the pair ratios (ours / baseline) and their range; printed as
// a line too.
void ReportPairs(benchmark::State& state, const std::string& name, const std::vector<double>& ours,
                 const std::vector<double>& base, const char* unit = "ns") {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size() && i < base.size(); i++) ratios.push_back(ours[i] / base[i]);
  const double ratio = Median(ratios);
  const double low = *std::min_element(ratios.begin(), ratios.end());
  const double high = *std::max_element(ratios.begin(), ratios.end());
  state.counters[name + "_" + unit] = Median(ours);
  state.counters[name + "_raw_" + unit] = Median(base);
  state.counters[name + "_ratio"] = ratio;
  state.counters[name + "_ratio_min"] = low;
  state.counters[name + "_ratio_max"] = high;
  fprintf(stderr, "%s: ratio %.2f (pairs %zu, range %.2f..%.2f), ours %.0f %s, baseline %.0f %s\n", name.c_str(), ratio,
          ratios.size(), low, high, Median(ours), unit, Median(base), unit);
}

}  // namespace
