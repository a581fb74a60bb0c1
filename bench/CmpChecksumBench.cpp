// CRC-32 throughput of CmpChecksum against zlib's crc32 on the same buffers.
// The channel layer checks every online message with CRC-32; ours is meant to
// reach at least zlib's throughput on 1 MiB (with carry-less multiplication,
// which the processor may lack: the table form then serves).
#include "CmpChecksum.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<RTS_UI8> MakeBuffer(size_t size) {
  std::vector<RTS_UI8> buf(size);
  uint32_t x = 0x9E3779B9u;
  for (auto& b : buf) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<RTS_UI8>(x);
  }
  return buf;
}

void BM_CmpChecksumCrc32(benchmark::State& state) {
  const auto buf = MakeBuffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    RTS_UI32 crc = CRC32Finish2(CRC32Update2(CRC32Init(), buf.data(), static_cast<RTS_UI32>(buf.size())));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ZlibCrc32(benchmark::State& state) {
  const auto buf = MakeBuffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    uLong crc = crc32(crc32(0L, Z_NULL, 0), buf.data(), static_cast<uInt>(buf.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_CmpChecksumCrc16(benchmark::State& state) {
  const auto buf = MakeBuffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    RTS_UI16 crc = CRC16Finish(CRC16Update(CRC16Init(), buf.data(), static_cast<RTS_UI32>(buf.size())));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// 1 MiB is the reference size; 512 bytes is a typical router packet.
BENCHMARK(BM_CmpChecksumCrc32)->Arg(512)->Arg(1 << 20);
BENCHMARK(BM_ZlibCrc32)->Arg(512)->Arg(1 << 20);
BENCHMARK(BM_CmpChecksumCrc16)->Arg(1 << 20);
