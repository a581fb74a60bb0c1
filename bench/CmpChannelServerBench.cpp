// Requests through the channel layer over the loopback, against raw TCP
// ping-pongs of the same frames, in the same run.
//
// The channel runs are the runtime's own TCP block driver (its own task
// receives), router, channel layer and channel server, with the secure
// channel and the service dispatcher and a service of this benchmark that answers from memory. The
// client speaks the channel protocol from this thread: it opens a channel,
// sends each request as one data block and acknowledges the blocks of a
// reply as the channel layer's own receiver does, at once when two or more
// are unacknowledged, and the last one. Every frame it sends and receives
// in one exchange is recorded; the raw runs replay exactly those frames over
// a plain TCP connection whose far end is one task at the driver task's
// priority, each side waiting where the protocol waits:
//   small request  the request block one way, the reply block (which
//                  carries the acknowledgement) back;
//   47 KB reply    the request block one way; back as many reply blocks as
//                  the server's window holds; each acknowledgement the
//                  client sends after the blocks it followed in the channel
//                  run, and for each the far end sends the blocks it frees.
// The server's window reaches 15 blocks in the warm-up exchanges (printed),
// and the replay keeps that window. Each case measures the channel and its
// replay in pairs in one process (ChannelBench.h) and reports the median of
// the pair ratios (goal: within 3); a case whose measurement failed reports
// no ratio.
#include "ChannelBench.h"

namespace {

constexpr RTS_UI32 kGroup = 99;
constexpr RTS_UI16 kSmallService = 1, kLargeService = 2;
constexpr RTS_UI32 kSmallReply = 64;

// The benchmark's service: a small reply, or as large a reply as the reply
// buffer holds, copied from memory.
Bytes s_large;
RTS_RESULT BenchHandler(RTS_UI32 channelId, const SERVICE_HEADER* header, RTS_UI8*, RTS_UI32, RTS_UI8* reply,
                        RTS_UI32 replySize) {
  const RTS_UI32 size = header->usServiceId == kLargeService ? replySize : kSmallReply;
  if (s_large.size() < size) s_large.assign(size, 0x5A);
  memcpy(reply, s_large.data(), size);
  return ServerFinishRequest(channelId, reply, size);
}

Bytes Request(RTS_UI16 service) {
  Bytes r(BTAG_SERVICE_HEADER_SIZE + 4, 0);
  L4WriteU16(&r[0], SERVICE_HEADER_PROTOCOL_ID);
  L4WriteU16(&r[2], SERVICE_HEADER_HEADER_SIZE);
  L4WriteU16(&r[4], kGroup);
  L4WriteU16(&r[6], service);
  L4WriteU32(&r[12], 4);
  return r;
}

void BM_SmallRequestThroughChannel(benchmark::State& state) {
  ChannelNode node;
  if (node.client.fd < 0 || ServerRegisterServiceHandler(kGroup, BenchHandler) != ERR_OK) {
    state.SkipWithError("no channel");
    return;
  }
  const Bytes request = Request(kSmallService);
  std::vector<Sent> client;
  std::vector<Bytes> server;
  if (!node.client.Exchange(request, false, &client, &server)) {
    state.SkipWithError("no reply");
    return;
  }
  RawPeer raw(client, server, 1);
  Pairs pairs;
  if (!MeasureAgainstReplay(state, node.client, request, false, raw, 200, &pairs)) return;
  ReportPairs(state, "small", pairs.ours, pairs.base);
}
BENCHMARK(BM_SmallRequestThroughChannel)->Iterations(1)->UseRealTime();

void BM_LargeReplyThroughChannel(benchmark::State& state) {
  ChannelNode node;
  if (node.client.fd < 0 || ServerRegisterServiceHandler(kGroup, BenchHandler) != ERR_OK) {
    state.SkipWithError("no channel");
    return;
  }
  const Bytes request = Request(kLargeService);
  // The window grows from 2 blocks with every block sent without a loss.
  std::string windows = "window after each warm-up exchange:";
  for (int i = 0; i < 6; i++) {
    if (!node.client.Exchange(request, true)) {
      state.SkipWithError("no reply");
      return;
    }
    windows.append(" ").append(std::to_string(node.Window()));
  }
  fprintf(stderr, "%s\n", windows.c_str());
  std::vector<Sent> client;
  std::vector<Bytes> server;
  if (!node.client.Exchange(request, true, &client, &server)) {
    state.SkipWithError("no reply");
    return;
  }
  const RTS_UI16 window = node.Window();
  RawPeer raw(client, server, window);
  Pairs pairs;
  if (!MeasureAgainstReplay(state, node.client, request, true, raw, 20, &pairs)) return;
  if (node.Window() != window) {
    state.SkipWithError("the window changed while measured");
    return;
  }
  state.counters["reply_blocks"] = static_cast<double>(server.size());
  state.counters["window"] = window;
  ReportPairs(state, "large", pairs.ours, pairs.base);
}
BENCHMARK(BM_LargeReplyThroughChannel)->Iterations(1)->UseRealTime();

}  // namespace
