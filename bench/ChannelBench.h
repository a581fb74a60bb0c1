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

// ---- Raw replays of requests and replies of several blocks ---------------------

// Each side of a recorded conversation sends its frames in their order as
// soon as the frames of the other side they depend on have come: an
// acknowledgement of block a after the other side's block a, a data block
// after the other side's block its acknowledgement field names and once its
// own block number lies within L4_MAX_WINDOW of what the other side
// acknowledged. The widest window the channel layer allows, from the first
// block on, so that the baseline is never held back where ours was not.
struct FlowReplay {
  RTS_UI32 peerBlock = 0;  // the other side's data blocks come up to here
  RTS_UI32 ownAcked = 0;   // the other side acknowledged own blocks up to here

  static RTS_UI8 TypeOf(const Bytes& frame) { return PayloadOf(frame)[0]; }
  static RTS_UI32 FirstBlock(const std::vector<Bytes>& frames) {
    for (const Bytes& f : frames)
      if (TypeOf(f) == L4_TYPE_DATA) return BlockNumber(f);
    return 1;
  }
  bool Ready(const Bytes& frame) const {
    const RTS_UI8* p = PayloadOf(frame);
    if (p[0] == L4_TYPE_ACK) return peerBlock >= L4ReadU32(p + 8);
    if (p[0] != L4_TYPE_DATA) return true;
    return peerBlock >= L4ReadU32(p + 12) && L4ReadU32(p + 8) <= ownAcked + L4_MAX_WINDOW;
  }
  void Came(const Bytes& frame) {
    const RTS_UI8* p = PayloadOf(frame);
    RTS_UI32 ack = ownAcked;
    if (p[0] == L4_TYPE_ACK) ack = L4ReadU32(p + 8);
    if (p[0] == L4_TYPE_DATA) {
      ack = L4ReadU32(p + 12);
      if (L4ReadU32(p + 8) > peerBlock) peerBlock = L4ReadU32(p + 8);
    }
    if (ack > ownAcked) ownAcked = ack;
  }
  // One pass of the conversation from this side: false when the connection
  // failed.
  static bool Run(int fd, const std::vector<Bytes>& own, const std::vector<Bytes>& peer, Bytes* buffer) {
    FlowReplay state;
    state.peerBlock = FirstBlock(peer) - 1;
    state.ownAcked = FirstBlock(own) - 1;
    size_t came = 0;
    for (const Bytes& frame : own) {
      while (!state.Ready(frame)) {
        if (came == peer.size() || !ReceiveAll(fd, buffer->data(), peer[came].size())) return false;
        state.Came(peer[came++]);
      }
      if (!SendAll(fd, frame)) return false;
    }
    for (; came < peer.size(); came++)
      if (!ReceiveAll(fd, buffer->data(), peer[came].size())) return false;
    return true;
  }
};

// The raw replay of a recorded conversation of windowed requests and
// replies over a plain loopback connection, its far end a task at the
// driver task's priority in the runtime that runs.
class WindowedPeer {
 public:
  WindowedPeer(const std::vector<Sent>& client, const std::vector<Bytes>& server) : server_(server) {
    for (const Sent& s : client) client_.push_back(s.frame);
    if (client_.empty() || server_.empty()) return;
    loopback_ = ConnectLoopback();
    RTS_RESULT result = ERR_OK;
    task_ = SysTaskCreateInGroup("WindowedFarEnd", BLKDRVTCP_TASK_GROUP, FarEnd, this, BLKDRVTCP_TASK_PRIORITY, 0, 0,
                                 nullptr, &result);
    if (result != ERR_OK) task_ = RTS_INVALID_HANDLE;
    if (task_ != RTS_INVALID_HANDLE) SysTaskResume(task_);
  }
  ~WindowedPeer() {
    if (loopback_.near >= 0) shutdown(loopback_.near, SHUT_RDWR);
    if (task_ != RTS_INVALID_HANDLE) SysTaskExit(task_, 1000);
    for (int h : {loopback_.near, loopback_.far, loopback_.listener})
      if (h >= 0) close(h);
  }
  WindowedPeer(const WindowedPeer&) = delete;
  WindowedPeer& operator=(const WindowedPeer&) = delete;
  bool ok() const { return task_ != RTS_INVALID_HANDLE; }
  bool Once() { return ok() && FlowReplay::Run(loopback_.near, client_, server_, &buffer_); }

 private:
  static void FarEnd(SYS_TASK_PARAM* p) {
    auto* self = static_cast<WindowedPeer*>(p->pParam);
    SysTaskEnter(p->hTask);
    Bytes buffer(BLKDRVTCP_MAX_FRAME_SIZE);
    while (FlowReplay::Run(self->loopback_.far, self->server_, self->client_, &buffer)) {
    }
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
  }
  std::vector<Bytes> client_, server_;
  Bytes buffer_ = Bytes(BLKDRVTCP_MAX_FRAME_SIZE);
  LoopbackConnection loopback_ = {-1, -1, -1};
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
inline bool MeasureAgainstReplay(benchmark::State& state, Client& client, const Bytes& request, bool ackLast,
                                 RawPeer& raw, int batch, Pairs* pairs) {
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
