// The file transfer service over the whole online road on the loopback: the
// runtime as the executable starts it (TCP block driver, router, channel
// layer, channel server, dispatcher, device service and its session, file
// transfer on the simulated flash drive), measured in pairs with its
// baseline in the same process (ChannelBench.h); a case whose measurement
// failed reports no ratio.
//
// BM_FileDownload4MiB: one download of kFileBytes into a file per
// iteration: the start, data requests of kChunkBytes each sent in blocks
// within the channel's window, the end (the file activated in place of the
// one before).
// BM_FileUpload4MiB: one upload of that file per iteration: the start, the
// data requests until the last chunk (replies of many blocks within the
// server's window), the end with the CRC and size.
// Each against a raw TCP replay of exactly the recorded frames of one
// transfer, its far end a task at the driver task's priority that answers as
// the channel layer's flow control allows at its widest window. Goal:
// within 3 (median of the pair ratios). Both report the channel windows
// reached (the client's for requests, the server's for replies).
#include "ChannelBench.h"
#include "CmpFileTransfer.h"
#include "CmpSrvTestClient.h"

namespace {

constexpr size_t kFileBytes = 4u << 20;
constexpr size_t kChunkBytes = 32u << 10;
constexpr const char* kFileName = "bench.bin";
// Tags of the requests and replies.
constexpr RTS_UI32 kTagName = 1, kTagWords = 2, kTagHandle = 3, kTagData = 5, kTagCount = 6, kTagLast = 7,
                   kTagResult = 8, kTagTransfer = 132;

SrvReply Decoded(const Bytes& reply) {
  if (reply.size() < BTAG_SERVICE_HEADER_SIZE) return {};
  return SrvDecodeReply(ERR_OK, reply.data(), static_cast<RTS_UI32>(reply.size()));
}
const SrvTag* Find(const std::vector<SrvTag>& tags, RTS_UI32 id) {
  for (const SrvTag& t : tags)
    if (t.id == id) return &t;
  return nullptr;
}
// The u16 at the start of a tag; 0xFFFF for none.
RTS_UI32 U16Of(const SrvTag* tag) { return tag != nullptr && tag->content.size() >= 2 ? tag->U16() : 0xFFFF; }

// One client's transfers, each exchange optionally recorded.
struct Transfers {
  Client* client;
  RTS_UI32 session;
  std::vector<Sent>* clientFrames = nullptr;
  std::vector<Bytes>* serverFrames = nullptr;

  bool Exchange(SrvRequest& request, SrvReply* reply) {
    Bytes bytes;
    if (!client->Exchange(request.Bytes(), false, clientFrames, serverFrames, &bytes)) return false;
    *reply = Decoded(bytes);
    return reply->decodeResult == ERR_OK;
  }
  // The handle of a started transfer, 0 on failure.
  RTS_UI32 Start(RTS_UI16 service, RTS_UI32 second) {
    SrvRequest start(SG_FILE_TRANSFER, service, session);
    start.Text(kTagName, kFileName);
    const RTS_UI32 words[2] = {0, second};
    start.Data(kTagWords, words, sizeof words);
    SrvReply reply;
    if (!Exchange(start, &reply)) return 0;
    const SrvTag* parent = Find(reply.tags, kTagTransfer);
    if (parent == nullptr || U16Of(parent->Child(kTagResult)) != ERR_OK) return 0;
    const SrvTag* handle = parent->Child(kTagHandle);
    return handle != nullptr && handle->content.size() >= 4 ? handle->U32() : 0;
  }
  bool End(RTS_UI32 handle, bool wantCrc, SrvReply* reply) {
    SrvRequest end(SG_FILE_TRANSFER, FT_SRV_END, session);
    end.U32(kTagLast, handle);
    if (wantCrc) {
      const RTS_UI32 words[2] = {0, 0};
      end.Data(kTagWords, words, sizeof words);
    }
    return Exchange(end, reply) && U16Of(Find(reply->tags, kTagLast)) == ERR_OK;
  }
  bool Download(const Bytes& data) {
    const RTS_UI32 handle = Start(FT_SRV_DOWNLOAD_START, static_cast<RTS_UI32>(data.size()));
    if (handle == 0) return false;
    SrvReply reply;
    for (size_t at = 0; at < data.size(); at += kChunkBytes) {
      const size_t n = std::min(kChunkBytes, data.size() - at);
      Bytes content(4 + n);
      L4WriteU32(content.data(), handle);
      memcpy(content.data() + 4, data.data() + at, n);
      SrvRequest chunk(SG_FILE_TRANSFER, FT_SRV_DOWNLOAD_DATA, session);
      chunk.Data(kTagData, content.data(), static_cast<RTS_UI32>(content.size()))
          .U32(kTagCount, static_cast<RTS_UI32>(n));
      if (!Exchange(chunk, &reply) || U16Of(Find(reply.tags, kTagData)) != ERR_OK) return false;
    }
    return End(handle, false, &reply);
  }
  // The file's bytes; false unless every chunk came and the end answered
  // the size received.
  bool Upload(Bytes* data, size_t* chunks) {
    data->clear();
    *chunks = 0;
    const RTS_UI32 handle = Start(FT_SRV_UPLOAD_START, 0);
    if (handle == 0) return false;
    SrvReply reply;
    for (bool last = false; !last;) {
      SrvRequest chunk(SG_FILE_TRANSFER, FT_SRV_UPLOAD_DATA, session);
      const RTS_UI32 words[2] = {handle, 0};
      chunk.Data(kTagData, words, sizeof words);
      if (!Exchange(chunk, &reply) || Find(reply.tags, kTagResult) != nullptr) return false;
      const SrvTag* count = Find(reply.tags, kTagCount);
      const SrvTag* bytes = Find(reply.tags, kTagLast);
      last = bytes != nullptr;
      if (bytes == nullptr) bytes = Find(reply.tags, kTagData);
      if (count == nullptr || bytes == nullptr || count->content.size() < 4 || count->U32() > bytes->content.size())
        return false;
      data->insert(data->end(), bytes->content.begin(), bytes->content.begin() + count->U32());
      ++*chunks;
    }
    if (!End(handle, true, &reply)) return false;
    const SrvTag* words = Find(reply.tags, kTagWords);
    return words != nullptr && words->content.size() >= 8 && words->U32(4) == data->size();
  }
};

Bytes Generated(size_t size) {
  Bytes out(size);
  RTS_UI32 x = 0x9E3779B9;
  for (RTS_UI8& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<RTS_UI8>(x >> 24);
  }
  return out;
}

// Ours (one transfer through the runtime) against the raw replay of the
// recorded one, in pairs.
template <typename Once>
void MeasureTransfer(benchmark::State& state, ChannelNode& node, const std::string& name,
                     const std::vector<Sent>& client, const std::vector<Bytes>& server, Once once) {
  WindowedPeer raw(client, server);
  Pairs pairs;
  for (auto _ : state) {
    if (!raw.ok() || !MeasurePairs(
                         1, once, [&] { return raw.Once(); }, &pairs)) {
      state.SkipWithError(raw.ok() ? "a transfer failed" : "no far-end task");
      return;
    }
  }
  state.counters["client_frames"] = static_cast<double>(client.size());
  state.counters["server_frames"] = static_cast<double>(server.size());
  state.counters["client_window"] = node.client.window;
  state.counters["server_window"] = node.Window();
  fprintf(stderr, "%s: client window %u, server window %u, frames %zu/%zu\n", name.c_str(),
          static_cast<unsigned>(node.client.window), static_cast<unsigned>(node.Window()), client.size(),
          server.size());
  ReportPairs(state, name, pairs.ours, pairs.base, "ns");
}

void BM_FileDownload4MiB(benchmark::State& state) {
  ChannelNode node(NodeServices::Runtime, "[SysFile]\nFilePath=/NAND/\n");
  const RTS_UI32 session = node.client.fd >= 0 ? OpenSession(&node.client) : 0;
  if (session == 0) {
    state.SkipWithError("no session");
    return;
  }
  const Bytes data = Generated(kFileBytes);
  std::vector<Sent> client;
  std::vector<Bytes> server;
  Transfers recorded{&node.client, session, &client, &server};
  if (!recorded.Download(data) ||
      node.device.read("NAND/" + std::string(kFileName)) != std::string(data.begin(), data.end())) {
    state.SkipWithError("the download failed");
    return;
  }
  Transfers ours{&node.client, session};
  MeasureTransfer(state, node, "file_download_4MiB", client, server, [&] { return ours.Download(data); });
}
BENCHMARK(BM_FileDownload4MiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FileUpload4MiB(benchmark::State& state) {
  ChannelNode node(NodeServices::Runtime, "[SysFile]\nFilePath=/NAND/\n");
  const RTS_UI32 session = node.client.fd >= 0 ? OpenSession(&node.client) : 0;
  if (session == 0) {
    state.SkipWithError("no session");
    return;
  }
  const Bytes data = Generated(kFileBytes);
  Transfers ours{&node.client, session};
  if (!ours.Download(data)) {
    state.SkipWithError("the file could not be downloaded");
    return;
  }
  std::vector<Sent> client;
  std::vector<Bytes> server;
  Transfers recorded{&node.client, session, &client, &server};
  Bytes uploaded;
  size_t chunks = 0;
  if (!recorded.Upload(&uploaded, &chunks) || uploaded != data) {
    state.SkipWithError("the upload failed");
    return;
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  MeasureTransfer(state, node, "file_upload_4MiB", client, server, [&] {
    size_t n = 0;
    return ours.Upload(&uploaded, &n) && uploaded.size() == data.size();
  });
}
BENCHMARK(BM_FileUpload4MiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
