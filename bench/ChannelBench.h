// What the benchmarks of the online road share: the client of the channel
// protocol and the runtime with its TCP driver on a free loopback port
// (ChannelRoad.h), and the raw TCP replay of recorded frames against a
// far-end task at the driver task's priority, the baseline of the same bytes
// in the same run.
#pragma once

#include <benchmark/benchmark.h>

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

void RawReplay(benchmark::State& state, const std::vector<Sent>& client, const std::vector<Bytes>& server,
               size_t window, double* result) {
  if (client.empty() || server.empty()) {
    state.SkipWithError("no recorded exchange");
    return;
  }
  TestDevice device;
  device.writeConfig("[CmpBlkDrvTcp]\nEnableServer=0\nEnableClient=0\n");
  CMTestRuntime rt(
      {CMP_ROW(CmpMemPool), CMP_ROW(CmpSettings), CMP_ROW(CmpLog), CMP_ROW(SysTask), CMP_ROW(SysCpuMultiCore)},
      TestDevice::kConfigFile, 0);
  const LoopbackConnection loopback = ConnectLoopback();
  const int listener = loopback.listener, fd = loopback.near, far = loopback.far;
  RawFarEnd farEnd = {far, &client, &server, window};
  RTS_RESULT taskResult = ERR_OK;
  RTS_HANDLE task = SysTaskCreateInGroup("RawFarEnd", BLKDRVTCP_TASK_GROUP, RawFarEndTask, &farEnd,
                                         BLKDRVTCP_TASK_PRIORITY, 0, 0, nullptr, &taskResult);
  if (taskResult != ERR_OK) {
    state.SkipWithError("no far-end task");
    return;
  }
  SysTaskResume(task);
  if (!Replay(fd, client, server)) state.SkipWithError("replay broken");
  const double start = NowNs();
  for (auto _ : state) {
    if (!Replay(fd, client, server)) state.SkipWithError("replay broken");
  }
  *result = (NowNs() - start) / static_cast<double>(state.iterations());
  shutdown(fd, SHUT_RDWR);
  SysTaskExit(task, 1000);
  for (int h : {fd, far, listener}) close(h);
}

}  // namespace
