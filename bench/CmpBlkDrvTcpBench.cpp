// One framed router packet through the TCP block driver and the router and
// back, over the loopback, with a layer-4 stand-in that echoes it (the
// driver's own task receives, corrects the addresses and hands the packet to
// the router, the echo goes back through the router's send and the driver's
// send routine), against a raw TCP ping-pong of the same bytes whose far end
// is one task of its own at the driver task's priority, as the driver's task
// is. Both with no-delay on both ends, in the same run. The last benchmark prints the ratio of the
// two round-trip times (goal: within 2).
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "LoopbackSockets.h"
#include "CMTestRuntime.h"
#include "CmpBlkDrvTcp.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "RouterTestProbe.h"
#include "SysCpuMultiCore.h"
#include "SysTask.h"
#include "TestDevice.h"

namespace {

constexpr size_t kPayload = 64;
double s_driverNs = 0, s_rawNs = 0;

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
  if (!RoundTrip(fd, request, reply)) state.SkipWithError("no echo");
  const double start = NowNs();
  for (auto _ : state) {
    if (!RoundTrip(fd, request, reply)) state.SkipWithError("no echo");
  }
  s_driverNs = (NowNs() - start) / static_cast<double>(state.iterations());
  close(fd);
}
BENCHMARK(BM_PacketThroughDriverAndRouter)->UseRealTime();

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

void BM_RawPingPong(benchmark::State& state) {
  TestDevice device;
  device.writeConfig("[CmpBlkDrvTcp]\nEnableServer=0\nEnableClient=0\n");
  CMTestRuntime rt(
      {CMP_ROW(CmpMemPool), CMP_ROW(CmpSettings), CMP_ROW(CmpLog), CMP_ROW(SysTask), CMP_ROW(SysCpuMultiCore)},
      TestDevice::kConfigFile, 0);
  const LoopbackConnection loopback = ConnectLoopback();
  const int listener = loopback.listener, fd = loopback.near, server = loopback.far;
  const std::vector<RTS_UI8> request = Request();
  RawEcho echo = {server, request.size()};
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE task = SysTaskCreateInGroup("RawEcho", BLKDRVTCP_TASK_GROUP, RawEchoTask, &echo, BLKDRVTCP_TASK_PRIORITY,
                                         0, 0, nullptr, &result);
  if (result != ERR_OK) {
    state.SkipWithError("no echo task");
    return;
  }
  SysTaskResume(task);
  std::vector<RTS_UI8> reply(request.size());
  RoundTrip(fd, request, reply);
  const double start = NowNs();
  for (auto _ : state) {
    if (!RoundTrip(fd, request, reply)) state.SkipWithError("no echo");
  }
  s_rawNs = (NowNs() - start) / static_cast<double>(state.iterations());
  shutdown(fd, SHUT_RDWR);
  SysTaskExit(task, 1000);
  for (int h : {fd, server, listener}) close(h);
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

void BM_Ratio(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(s_rawNs);
  state.counters["driver_ns"] = s_driverNs;
  state.counters["raw_ns"] = s_rawNs;
  state.counters["ratio"] = s_rawNs > 0 ? s_driverNs / s_rawNs : 0;
}
BENCHMARK(BM_Ratio)->Iterations(1);

}  // namespace
