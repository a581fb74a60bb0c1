// Routing one received unicast through the parallel translation, from
// router instance 0 into instance 1, against routing the same packet within
// instance 0, down to one of its subnets. Both take the same packet (the
// same size, the same addresses but for the index nibble: 9 names instance
// 1, 0 subnet 0) from the same interface into test drivers that only count
// what they are handed, in the same run, in interleaved pairs of rounds
// timed by the thread's processor time (on a busy host the wall clock also
// counts the time other processes took); the figure is the median of the
// pairs' ratios (goal: within 1.5).
#include <benchmark/benchmark.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "BenchStats.h"
#include "CMTestRuntime.h"
#include "CmpChecksum.h"
#include "CmpMemPool.h"
#include "CmpRouter.h"
#include "CmpSettings.h"
#include "TestDevice.h"

namespace {

constexpr int kPairs = 21;
constexpr int kPacketsPerRound = 20000;
constexpr size_t kPayload = 64;

RTS_UI32 g_sent[3];

double ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

RTS_RESULT CountingSend(RTS_UI32 ulDriverHandle, NET_ADDRESS, const RTS_UI8*, RTS_UI32) {
  g_sent[ulDriverHandle]++;
  return ERR_OK;
}

bool Register(RTS_UI32 driver, const char* name, RTS_UI8 lastByte, RTS_UI32* pHandle) {
  NETIF_REGISTRATION reg = {};
  reg.pfSend = CountingSend;
  reg.ulDriverHandle = driver;
  reg.ulMaxBlockSize = ROUTER_MAX_PACKET_SIZE;
  reg.ulAddressBits = 10;  // a UDP interface with 8 host bits
  reg.ownAddress.nLength = 2;
  reg.ownAddress.address[1] = lastByte;
  strcpy(reg.szName, name);
  reg.usType = NETIF_TYPE_UDP;
  return RouterRegisterNetworkInterface(&reg, pHandle) == ERR_OK;
}

// A channel packet from the main network's peer 0005 for instance 0's own
// address 0001 and the part behind it (the peer 04 below it).
std::vector<RTS_UI8> Packet(RTS_UI8 nibbleByte) {
  const RTS_UI8 header[] = {
      ROUTER_PROTOCOL_ID, 15 << 3 | 3, 0x40, ROUTER_SERVICE_CHANNEL, 0, 0x12, 0x00, 0x01, nibbleByte, 0x04, 0x00, 0x05};
  std::vector<RTS_UI8> p(sizeof header + kPayload, 0x5A);
  memcpy(p.data(), header, sizeof header);
  return p;
}

double RoundNs(RTS_UI32 from, const std::vector<RTS_UI8>& packet, std::vector<RTS_UI8>& buffer) {
  const NET_ADDRESS peer = {2, {0x00, 0x05}};
  const double start = ThreadCpuNs();
  for (int i = 0; i < kPacketsPerRound; i++) {
    // The router lowers the hop count in place: a fresh copy each time.
    memcpy(buffer.data(), packet.data(), packet.size());
    RouterHandleData(from, peer, buffer.data(), static_cast<RTS_UI32>(buffer.size()), 0);
  }
  return (ThreadCpuNs() - start) / kPacketsPerRound;
}

void BM_RouterUnicastIntoAnotherInstanceAgainstWithinOne(benchmark::State& state) {
  TestDevice device;
  device.writeConfig(
      "[CmpRouter]\nMaxRouters=2\n0.MainNet=m0\n0.NumSubnets=1\n0.Subnet.0.Interface=s0\n1.MainNet=m1\n");
  CMTestRuntime rt(
      {CMP_ROW(CmpMemPool), CMP_ROW(CmpSettings), CMP_ROW(CmpLog), CMP_ROW(CmpChecksum), CMP_ROW(CmpRouter)},
      TestDevice::kConfigFile, 0);
  RTS_UI32 main0 = 0, sub0 = 0, main1 = 0;
  if (rt.result() != ERR_OK || !Register(0, "m0", 0x01, &main0) || !Register(1, "s0", 0x03, &sub0) ||
      !Register(2, "m1", 0x02, &main1)) {
    state.SkipWithError("the router and its interfaces did not start");
    return;
  }
  // Nibble 9 (offset 8 + instance 1) into instance 1; nibble 0 to subnet 0.
  const std::vector<RTS_UI8> parallel = Packet(0x90), within = Packet(0x00);
  std::vector<RTS_UI8> buffer(parallel.size());
  std::vector<double> parallelNs, withinNs, ratios;
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; pair++) {
      const double p = RoundNs(main0, parallel, buffer);
      const double w = RoundNs(main0, within, buffer);
      parallelNs.push_back(p);
      withinNs.push_back(w);
      ratios.push_back(p / w);
    }
  }
  const RTS_UI32 expected = static_cast<RTS_UI32>(kPairs) * kPacketsPerRound;
  if (g_sent[2] != expected || g_sent[1] != expected || g_sent[0] != 0) {
    state.SkipWithError("a packet did not reach its interface");
    return;
  }
  state.counters["parallel_ns"] = Median(parallelNs);
  state.counters["within_ns"] = Median(withinNs);
  state.counters["ratio"] = Median(ratios);
}
BENCHMARK(BM_RouterUnicastIntoAnotherInstanceAgainstWithinOne)->Iterations(1)->UseRealTime();

}  // namespace
