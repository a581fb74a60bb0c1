// Tag coding of a 47 KB reply, as a service handler writes it into the
// channel's 50000-byte reply buffer and the dispatcher's peer reads it:
// 1000 small data tags, and one single data tag of the same size, each
// encoded and decoded (every content copied out), against memcpy of the same
// bytes in the same run. The large tag is meant to stay within 4x of memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "CmpBinTagUtil.h"

namespace {

constexpr RTS_UI32 kReplyBuffer = 50000;
constexpr RTS_UI32 kSmallTags = 1000;
constexpr RTS_UI32 kSmallContent = 44;                                // + 4 header bytes = 48 per tag
constexpr RTS_UI32 kReplyContent = kSmallTags * (kSmallContent + 4);  // 48000 bytes, 46.9 KiB
constexpr RTS_UI32 kLargeContent = kReplyContent - 4;                 // one tag of the same total size

struct alignas(8) ReplyBuffer {
  RTS_UI8 bytes[kReplyBuffer];
};

std::vector<RTS_UI8> Source(size_t size) {
  std::vector<RTS_UI8> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<RTS_UI8>(i * 131 + 7);
  return data;
}

RTS_UI32 EncodeSmall(ReplyBuffer* reply, const RTS_UI8* source) {
  BTAG_WRITER w;
  BTagWriterInit(&w, reply->bytes, kReplyBuffer);
  BTagWriterStartService(&w, 0x12345678, SERVICE_HEADER_PROTOCOL_ID, 0x85, 1);
  for (RTS_UI32 i = 0; i < kSmallTags; ++i) {
    BTagWriterStartTag(&w, 1 + i % 100, BTAG_ALIGN_4, 1);
    BTagWriterAppendBlob(&w, source + i * kSmallContent, kSmallContent);
    BTagWriterEndTag(&w, 1 + i % 100);
  }
  RTS_UI32 total = 0;
  BTagWriterFinishService(&w, nullptr, &total);
  return total;
}

RTS_UI32 EncodeLarge(ReplyBuffer* reply, const RTS_UI8* source) {
  BTAG_WRITER w;
  BTagWriterInit(&w, reply->bytes, kReplyBuffer);
  BTagWriterStartService(&w, 0x12345678, SERVICE_HEADER_PROTOCOL_ID, 0x85, 1);
  BTagWriterStartTag(&w, 1, BTAG_ALIGN_4, 3);
  BTagWriterAppendBlob(&w, source, kLargeContent);
  BTagWriterEndTag(&w, 1);
  RTS_UI32 total = 0;
  BTagWriterFinishService(&w, nullptr, &total);
  return total;
}

// Walks every tag and copies each content out, as a reader of the reply
// does: every byte of the content is read.
RTS_UI32 Decode(ReplyBuffer* reply, RTS_UI32 total, ReplyBuffer* out) {
  BTAG_READER r;
  BTagReaderInit(&r, reply->bytes + BTAG_SERVICE_HEADER_SIZE, total - BTAG_SERVICE_HEADER_SIZE);
  RTS_UI32 copied = 0;
  RTS_I32 status = BTAG_STATUS_TAG;
  while (BTagReaderMoveNext(&r, &status) == ERR_OK && status != BTAG_STATUS_END_OF_DATA) {
    if (status != BTAG_STATUS_TAG) continue;
    RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    if (BTagReaderGetContentAligned(&r, &content, &size, BTAG_ALIGN_4, 4) == ERR_OK) {
      std::memcpy(out->bytes + copied, content, size);
      copied += size;
    }
  }
  return copied;
}

void BM_EncodeSmallTags(benchmark::State& state) {
  const auto source = Source(kReplyContent);
  static ReplyBuffer reply;
  for (auto _ : state) {
    benchmark::DoNotOptimize(EncodeSmall(&reply, source.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kReplyContent);
}

void BM_DecodeSmallTags(benchmark::State& state) {
  const auto source = Source(kReplyContent);
  static ReplyBuffer reply, out;
  const RTS_UI32 total = EncodeSmall(&reply, source.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(Decode(&reply, total, &out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kReplyContent);
}

void BM_EncodeLargeTag(benchmark::State& state) {
  const auto source = Source(kLargeContent);
  static ReplyBuffer reply;
  for (auto _ : state) {
    benchmark::DoNotOptimize(EncodeLarge(&reply, source.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kReplyContent);
}

void BM_DecodeLargeTag(benchmark::State& state) {
  const auto source = Source(kLargeContent);
  static ReplyBuffer reply, out;
  const RTS_UI32 total = EncodeLarge(&reply, source.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(Decode(&reply, total, &out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kReplyContent);
}

// The yardstick: memcpy of the reply's bytes into the reply buffer.
void BM_MemcpySameBytes(benchmark::State& state) {
  const auto source = Source(kReplyContent);
  static ReplyBuffer reply;
  for (auto _ : state) {
    std::memcpy(reply.bytes + BTAG_SERVICE_HEADER_SIZE, source.data(), kReplyContent);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kReplyContent);
}

BENCHMARK(BM_MemcpySameBytes);
BENCHMARK(BM_EncodeLargeTag);
BENCHMARK(BM_DecodeLargeTag);
BENCHMARK(BM_EncodeSmallTags);
BENCHMARK(BM_DecodeSmallTags);

}  // namespace
