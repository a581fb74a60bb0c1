// One router packet through the UDP block driver and the router and back,
// over the loopback, with a layer-4 stand-in that echoes it (the driver's
// own task receives and hands the datagram to the router, the echo goes
// back through the router's send and the driver's send routine), against a
// raw UDP ping-pong of the same bytes between two sockets whose far end is
// one task of its own at the driver task's priority, as the driver's task
// is. Both run in the same process, in a network of its own where it may
// (ports 1740 to 1743 are then its alone), in interleaved pairs of rounds:
// the figure is the median of the pairs' ratios (goal: within 2).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "BenchStats.h"
#include "CMTestRuntime.h"
#include "CmpBlkDrvUdp.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "LoopbackSockets.h"
#include "PrivateNetwork.h"
#include "RouterTestProbe.h"
#include "SysCpuMultiCore.h"
#include "SysTask.h"
#include "TestDevice.h"

namespace {

constexpr size_t kPayload = 64;
constexpr int kPairs = 21;
constexpr int kRoundTripsPerRound = 200;

// The request: a channel packet for the loopback interface's node address
// (0001) from the client's (index 1: 0101); the echo has the same size.
std::vector<RTS_UI8> Request() {
  std::vector<RTS_UI8> packet(8 + kPayload, 0x5A);
  const RTS_UI8 header[8] = {ROUTER_PROTOCOL_ID, 15 << 3 | 3, 0x40, ROUTER_SERVICE_CHANNEL, 0, 0x11, 0x00, 0x01};
  memcpy(packet.data(), header, sizeof header);
  packet[8] = 0x01;
  packet[9] = 0x01;
  packet[10] = packet[11] = 0;
  return packet;
}

bool RoundTrip(int fd, uint16_t to, const std::vector<RTS_UI8>& request, std::vector<RTS_UI8>& reply) {
  return UdpRoundTrip(fd, to, request, reply) == static_cast<ssize_t>(reply.size());
}

// The far end of the raw ping-pong.
struct RawEcho {
  int fd;
  std::atomic<bool> stop{false};
};

void RawEchoTask(SYS_TASK_PARAM* p) {
  RawEcho* echo = static_cast<RawEcho*>(p->pParam);
  SysTaskEnter(p->hTask);
  RTS_UI8 buffer[2048];
  while (!echo->stop.load()) {
    pollfd w{echo->fd, POLLIN, 0};
    if (poll(&w, 1, 100) != 1) continue;
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t n = recvfrom(echo->fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n > 0) sendto(echo->fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), size);
  }
  SysTaskLeave(p->hTask);
  SysTaskEnd(p->hTask, 0);
}

double RoundNs(int fd, uint16_t to, const std::vector<RTS_UI8>& request, std::vector<RTS_UI8>& reply, bool* pOk) {
  const double start = NowNs();
  for (int i = 0; i < kRoundTripsPerRound && *pOk; i++) *pOk = RoundTrip(fd, to, request, reply);
  return (NowNs() - start) / kRoundTripsPerRound;
}

void BM_UdpPacketThroughDriverAndRouterAgainstRaw(benchmark::State& state) {
  const std::string why = EnterPrivateNetwork();
  TestDevice device;
  device.writeConfig(
      "[CmpBlkDrvUdp]\nitf.0.AdapterName=et0\nitf.0.DoNotUse=1\nitf.1.AdapterName=et1\nitf.1.DoNotUse=1\n"
      "itf.2.AdapterName=et2\nitf.2.DoNotUse=1\n[CmpBlkDrvTcp]\nEnableServer=0\nEnableClient=0\n");
  RouterProbe().echo = true;
  CMTestRuntime rt({CMP_ROW(CmpMemPool), CMP_ROW(CmpSettings), CMP_ROW(CmpLog), CMP_ROW(SysSocket), CMP_ROW(SysTask),
                    CMP_ROW(SysCpuMultiCore), CMP_ROW(CmpRouter), CMP_ROW(CmpBlkDrvUdp), ROUTER_PROBE_ROW},
                   TestDevice::kConfigFile, 0);
  const int client = UdpSocket(INADDR_LOOPBACK, BLKDRVUDP_PORT_BASE + 1);
  const int nearRaw = UdpSocket(INADDR_LOOPBACK, 0), farRaw = UdpSocket(INADDR_LOOPBACK, 0);
  if (rt.result() != ERR_OK || client < 0 || nearRaw < 0 || farRaw < 0) {
    state.SkipWithError(("no loopback interface on port 1740 (" + (why.empty() ? "ports taken" : why) + ")").c_str());
    return;
  }
  RawEcho echo;
  echo.fd = farRaw;
  RTS_RESULT result = ERR_OK;
  const RTS_HANDLE task = SysTaskCreateInGroup("RawEcho", BLKDRVUDP_TASK_GROUP, RawEchoTask, &echo,
                                               BLKDRVUDP_TASK_PRIORITY, 0, 0, nullptr, &result);
  if (result != ERR_OK) {
    state.SkipWithError("no echo task");
    return;
  }
  SysTaskResume(task);

  const std::vector<RTS_UI8> request = Request();
  std::vector<RTS_UI8> reply(request.size());
  bool ok =
      RoundTrip(client, BLKDRVUDP_PORT_BASE, request, reply) && RoundTrip(nearRaw, PortOf(farRaw), request, reply);
  std::vector<double> driver, raw, ratios;
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs && ok; pair++) {
      const double d = RoundNs(client, BLKDRVUDP_PORT_BASE, request, reply, &ok);
      const double r = RoundNs(nearRaw, PortOf(farRaw), request, reply, &ok);
      driver.push_back(d);
      raw.push_back(r);
      ratios.push_back(d / r);
    }
  }
  echo.stop = true;
  SysTaskExit(task, 1000);
  for (int fd : {client, nearRaw, farRaw}) close(fd);
  if (!ok) {
    state.SkipWithError("a round trip got no answer");
    return;
  }
  state.counters["driver_ns"] = Median(driver);
  state.counters["raw_ns"] = Median(raw);
  state.counters["ratio"] = Median(ratios);
}
BENCHMARK(BM_UdpPacketThroughDriverAndRouterAgainstRaw)->Iterations(1)->UseRealTime();

}  // namespace
