// One framed router packet through the TCP block driver and the router and
// back, over the loopback, with a layer-4 stand-in that echoes it (the
// driver's own task receives, corrects the addresses and hands the packet to
// the router, the echo goes back through the router's send and the driver's
// send routine), against a raw TCP ping-pong of the same bytes whose far end
// is one task of its own at the driver task's priority, as the driver's task
// is. Both with no-delay on both ends, measured in pairs of batches in one
// runtime; the median of the pair ratios of the round-trip times (goal:
// within 2), none when a round trip failed.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BenchStats.h"
#include "CMTestRuntime.h"
#include "CmpBlkDrvTcp.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "LoopbackSockets.h"
#include "RouterTestProbe.h"
#include "SysCpuMultiCore.h"
#include "SysTask.h"
#include "TestDevice.h"

namespace {

constexpr size_t kPayload = 64;
constexpr int kPairs = 21;
constexpr int kBatch = 500;

// The request: a frame with a channel packet of 3-word addresses; the echo
// has the same size.
std::vector<RTS_UI8> Request() {
  const RTS_UI32 magic = BLKDRVTCP_MAGIC, length = static_cast<RTS_UI32>(8 + 20 + kPayload);
  std::vector<RTS_UI8> frame(length, 0x5A);
  memcpy(frame.data(), &magic, 4);
  memcpy(frame.data() + 4, &length, 4);
  const RTS_UI8 header[20] = {ROUTER_PROTOCOL_ID, 15 << 3 | 3, 0x40, ROUTER_SERVICE_CHANNEL, 0, 0x33};
  memcpy(frame.data() + 8, header, sizeof header);
  return frame;
}

bool RoundTrip(int fd, const std::vector<RTS_UI8>& request, std::vector<RTS_UI8>& reply) {
  return send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
         ReceiveAll(fd, reply.data(), reply.size());
}

// The far end of the raw ping-pong: a task of the same priority as the
// driver's, so that both far ends are scheduled alike.
struct RawEcho {
  int fd;
  size_t size;
};

void RawEchoTask(SYS_TASK_PARAM* p) {
  const RawEcho* echo = static_cast<const RawEcho*>(p->pParam);
  std::vector<RTS_UI8> buffer(echo->size);
  SysTaskEnter(p->hTask);
  while (ReceiveAll(echo->fd, buffer.data(), echo->size) &&
         send(echo->fd, buffer.data(), echo->size, MSG_NOSIGNAL) == static_cast<ssize_t>(echo->size)) {
  }
  SysTaskLeave(p->hTask);
  SysTaskEnd(p->hTask, 0);
}

// Pairs of a batch through the driver and a batch of the raw ping-pong in
// one runtime, the order alternating; the median of the pair ratios.
void BM_PacketThroughDriverAndRouter(benchmark::State& state) {
  TestDevice device;
  const uint16_t port = FreePort();
  device.writeConfig("[CmpBlkDrvTcp]\nListenPort=" + std::to_string(port) + "\nLocalAddress=127.0.0.1\n");
  RouterProbe().echo = true;
  CMTestRuntime rt({CMP_ROW(CmpMemPool), CMP_ROW(CmpSettings), CMP_ROW(CmpLog), CMP_ROW(SysSocket), CMP_ROW(SysTask),
                    CMP_ROW(SysCpuMultiCore), CMP_ROW(CmpRouter), CMP_ROW(CmpBlkDrvTcp), ROUTER_PROBE_ROW},
                   TestDevice::kConfigFile, 0);
  const int fd = rt.result() == ERR_OK ? Connected(port) : -1;
  if (fd < 0) {
    state.SkipWithError("the driver does not listen");
    return;
  }
  const std::vector<RTS_UI8> request = Request();
  std::vector<RTS_UI8> reply(request.size());
  const LoopbackConnection loopback = ConnectLoopback();
  RawEcho echo = {loopback.far, request.size()};
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE task = SysTaskCreateInGroup("RawEcho", BLKDRVTCP_TASK_GROUP, RawEchoTask, &echo, BLKDRVTCP_TASK_PRIORITY,
                                         0, 0, nullptr, &result);
  if (result != ERR_OK) {
    state.SkipWithError("no echo task");
    return;
  }
  SysTaskResume(task);
  auto batch = [&](int through) {
    const double start = NowNs();
    for (int i = 0; i < kBatch; i++)
      if (!RoundTrip(through, request, reply)) return -1.0;
    return (NowNs() - start) / kBatch;
  };
  std::vector<double> ours, raw, ratios;
  bool failed = !RoundTrip(fd, request, reply) || !RoundTrip(loopback.near, request, reply);
  for (auto _ : state) {
    for (int p = 0; p < kPairs && !failed; p++) {
      double o, b;
      if (p % 2 == 0) {
        o = batch(fd);
        b = batch(loopback.near);
      } else {
        b = batch(loopback.near);
        o = batch(fd);
      }
      failed = o < 0 || b < 0;
      ours.push_back(o);
      raw.push_back(b);
      ratios.push_back(o / b);
    }
  }
  shutdown(loopback.near, SHUT_RDWR);
  SysTaskExit(task, 1000);
  for (int h : {fd, loopback.near, loopback.far, loopback.listener}) close(h);
  if (failed) {
    state.SkipWithError("no echo");
    return;
  }
  state.counters["driver_ns"] = Median(ours);
  state.counters["raw_ns"] = Median(raw);
  state.counters["ratio"] = Median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_PacketThroughDriverAndRouter)->Iterations(1)->UseRealTime();

}  // namespace
