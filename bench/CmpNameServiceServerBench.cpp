// An identification request of version 0x400 answered by the name service
// server over loopback UDP (the UDP block driver's task receives it and
// hands it to the router, the server builds the answer from the device
// identity, the router and the security settings, and the driver sends it
// back), against a raw UDP ping-pong of the same request and answer bytes
// between plain sockets whose far end is one task of its own at the driver
// task's priority, as the driver's task is. Both run in the same process,
// in a network of its own where it may (ports 1740 to 1743 are then its
// alone), in interleaved pairs of rounds.
//
// One asker: the median of the pairs' ratios of the round-trip times (goal:
// within 2). 32 askers at once, each on an address of its own (127.0.0.2 on,
// port 1741, as the driver takes datagrams only from its ports), each
// asking again as soon as its answer came: answers per second of both and
// the median of the pairs' ratios.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "BenchStats.h"
#include "CMTestRuntime.h"
#include "CmpBlkDrvUdp.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpNameServiceServer.h"
#include "CmpSecureChannel.h"
#include "CmpSecurityManager.h"
#include "CmpSettings.h"
#include "LoopbackSockets.h"
#include "PrivateNetwork.h"
#include "SysCpuMultiCore.h"
#include "SysTarget.h"
#include "SysTask.h"
#include "TestDevice.h"

namespace {

constexpr int kPairs = 15;
constexpr int kRoundTripsPerRound = 200;
constexpr int kAskers = 32;
constexpr double kBurstNs = 250e6;
constexpr uint32_t kFirstAsker = 0x7F000002;  // 127.0.0.2

// The request of the asker at 127.0.0.x: an identification request to the
// loopback interface's node address 0001 from the asker's (port index 1:
// the word 01xx).
std::vector<uint8_t> Request(uint8_t host) {
  std::vector<uint8_t> packet = {
      ROUTER_PROTOCOL_ID, 15 << 3 | 3, 0x40, ROUTER_SERVICE_NAME_REQUEST, 0, 0x11, 0x00, 0x01, 0x01, host, 0, 0};
  const uint8_t request[NS_HEADER_SIZE] = {0x02, 0xC2, 0x00, 0x04, host, 0, 0, 0};
  packet.insert(packet.end(), request, request + sizeof request);
  return packet;
}

// The far end of the raw ping-pong: every datagram answered with the
// answer's bytes.
struct RawServer {
  int fd = -1;
  std::vector<uint8_t> answer;
  std::atomic<bool> stop{false};
};

void RawServerTask(SYS_TASK_PARAM* p) {
  RawServer* server = static_cast<RawServer*>(p->pParam);
  SysTaskEnter(p->hTask);
  uint8_t buffer[2048];
  while (!server->stop.load()) {
    pollfd w{server->fd, POLLIN, 0};
    if (poll(&w, 1, 100) != 1) continue;
    sockaddr_in from{};
    socklen_t size = sizeof from;
    if (recvfrom(server->fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size) > 0)
      sendto(server->fd, server->answer.data(), server->answer.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
  }
  SysTaskLeave(p->hTask);
  SysTaskEnd(p->hTask, 0);
}

// One asker's round of round trips: ns per answer; false in *pOk when one
// got none or an answer of another size.
double RoundNs(int fd, uint16_t to, const std::vector<uint8_t>& request, size_t answerSize, bool* pOk) {
  std::vector<uint8_t> answer(2048);
  const double start = NowNs();
  for (int i = 0; i < kRoundTripsPerRound && *pOk; i++)
    *pOk = UdpRoundTrip(fd, to, request, answer) == static_cast<ssize_t>(answerSize);
  return (NowNs() - start) / kRoundTripsPerRound;
}

// Every asker asking for kBurstNs: answers per second of all together.
double BurstAnswersPerSecond(const std::vector<int>& askers, const std::vector<std::vector<uint8_t>>& requests,
                             uint16_t to, size_t answerSize, bool* pOk) {
  std::atomic<long> answers{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const double start = NowNs();
  for (size_t i = 0; i < askers.size(); i++)
    threads.emplace_back([&, i] {
      std::vector<uint8_t> answer(2048);
      while (NowNs() - start < kBurstNs) {
        if (UdpRoundTrip(askers[i], to, requests[i], answer) != static_cast<ssize_t>(answerSize)) {
          failed = true;
          return;
        }
        answers++;
      }
    });
  for (std::thread& t : threads) t.join();
  if (failed) *pOk = false;
  return static_cast<double>(answers.load()) * 1e9 / (NowNs() - start);
}

void BM_IdentificationAnsweredAgainstRawPingPong(benchmark::State& state) {
  const std::string why = EnterPrivateNetwork();
  TestDevice device;
  device.writeConfig(
      "[CmpBlkDrvUdp]\nitf.0.AdapterName=et0\nitf.0.DoNotUse=1\nitf.1.AdapterName=et1\nitf.1.DoNotUse=1\n"
      "itf.2.AdapterName=et2\nitf.2.DoNotUse=1\n[CmpBlkDrvTcp]\nEnableServer=0\nEnableClient=0\n"
      "[SysTarget]\nNodeName=Kessel-Nord\nDeviceName=Regler 7\nVendorName=Kelfarn Werke\nSerialNumber=FAB 2024-0815\n");
  CMTestRuntime rt(
      {CMP_ROW(CmpMemPool), CMP_ROW(CmpSettings), CMP_ROW(CmpLog), CMP_ROW(CmpEventMgr), CMP_ROW(SysSocket),
       CMP_ROW(SysTask), CMP_ROW(SysCpuMultiCore), CMP_ROW(SysTarget), CMP_ROW(CmpRouter), CMP_ROW(CmpBlkDrvUdp),
       CMP_ROW(CmpSecurityManager), CMP_ROW(CmpSecureChannel), CMP_ROW(CmpNameServiceServer)},
      TestDevice::kConfigFile, 0);
  std::vector<int> askers;
  std::vector<std::vector<uint8_t>> requests;
  for (uint32_t i = 0; i < kAskers; i++) {
    askers.push_back(UdpSocket(kFirstAsker + i, BLKDRVUDP_PORT_BASE + 1));
    requests.push_back(Request(static_cast<uint8_t>((kFirstAsker + i) & 0xFF)));
  }
  RawServer raw;
  raw.fd = UdpSocket(INADDR_LOOPBACK, 0);
  const bool socketsOk = std::all_of(askers.begin(), askers.end(), [](int fd) { return fd >= 0; }) && raw.fd >= 0;
  // The answer as the runtime gives it; the raw far end sends the same.
  std::vector<uint8_t> answer(2048);
  const ssize_t answerSize =
      rt.result() == ERR_OK && socketsOk ? UdpRoundTrip(askers[0], BLKDRVUDP_PORT_BASE, requests[0], answer) : -1;
  if (answerSize <= 0) {
    state.SkipWithError(
        ("no answer from the loopback interface on port 1740 (" + (why.empty() ? "ports taken" : why) + ")").c_str());
    return;
  }
  raw.answer.assign(answer.begin(), answer.begin() + answerSize);
  RTS_RESULT result = ERR_OK;
  const RTS_HANDLE task = SysTaskCreateInGroup("RawNameServer", BLKDRVUDP_TASK_GROUP, RawServerTask, &raw,
                                               BLKDRVUDP_TASK_PRIORITY, 0, 0, nullptr, &result);
  if (result != ERR_OK) {
    state.SkipWithError("no raw server task");
    return;
  }
  SysTaskResume(task);
  const uint16_t rawPort = PortOf(raw.fd);
  const size_t size = static_cast<size_t>(answerSize);

  bool ok = true;
  std::vector<double> single, rawSingle, singleRatios, burst, rawBurst, burstRatios;
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs && ok; pair++) {
      const double s = RoundNs(askers[0], BLKDRVUDP_PORT_BASE, requests[0], size, &ok);
      const double r = RoundNs(askers[0], rawPort, requests[0], size, &ok);
      single.push_back(s);
      rawSingle.push_back(r);
      singleRatios.push_back(s / r);
    }
    for (int pair = 0; pair < kPairs / 3 && ok; pair++) {
      const double s = BurstAnswersPerSecond(askers, requests, BLKDRVUDP_PORT_BASE, size, &ok);
      const double r = BurstAnswersPerSecond(askers, requests, rawPort, size, &ok);
      burst.push_back(s);
      rawBurst.push_back(r);
      burstRatios.push_back(r / s);
    }
  }
  raw.stop = true;
  SysTaskExit(task, 1000);
  for (int fd : askers) close(fd);
  close(raw.fd);
  if (!ok) {
    state.SkipWithError("a request got no answer, or one of another size");
    return;
  }
  state.counters["answer_bytes"] = static_cast<double>(size);
  state.counters["answer_ns"] = Median(single);
  state.counters["raw_ns"] = Median(rawSingle);
  state.counters["ratio"] = Median(singleRatios);
  state.counters["answers_per_s_32"] = Median(burst);
  state.counters["raw_answers_per_s_32"] = Median(rawBurst);
  state.counters["ratio_32"] = Median(burstRatios);
}
BENCHMARK(BM_IdentificationAnsweredAgainstRawPingPong)->Iterations(1)->UseRealTime();

}  // namespace
