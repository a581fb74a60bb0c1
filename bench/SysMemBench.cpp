// Allocation and free through heap memory (SysMemAllocData + SysMemFreeData:
// every block tracked, that is named, guarded, listed and indexed under the
// tracker's lock), against the C library doing the same work in the same
// run: n zero-filled bytes, one of them written, freed again; once as calloc
// + free and once as malloc + memset + free (goal: within 2 times for blocks
// up to 1 KiB). Each size runs the three forms one after the other. A second
// thread has run before anything is measured, so that the C library takes its
// locks as in a runtime with tasks. The Live forms keep 10000 other blocks
// alive meanwhile: with the hash index a free costs the same. The look-up
// alone shows what recognising a pointer costs, for a block and for a pointer
// heap memory never handed out.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <thread>
#include <vector>

#include "CmpMemGC.h"
#include "SysMem.h"

namespace {

const bool s_threaded = [] {
  std::thread([] {}).join();
  return true;
}();

constexpr int kLiveBlocks = 10000;

void SysMemAllocFree(benchmark::State& state) {
  const auto size = static_cast<RTS_UI32>(state.range(0));
  for (auto _ : state) {
    auto* block = static_cast<char*>(SysMemAllocData("Bench", size, nullptr));
    block[size - 1] = 1;
    benchmark::DoNotOptimize(block);
    SysMemFreeData("Bench", block);
  }
  state.counters["threaded"] = s_threaded;
}

void CallocFree(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto* block = static_cast<char*>(calloc(1, size));
    block[size - 1] = 1;
    benchmark::DoNotOptimize(block);
    free(block);
  }
  state.counters["threaded"] = s_threaded;
}

void MallocMemsetFree(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto* block = static_cast<char*>(malloc(size));
    benchmark::DoNotOptimize(block);  // keeps malloc + memset from becoming calloc
    memset(block, 0, size);
    block[size - 1] = 1;
    benchmark::ClobberMemory();
    free(block);
  }
  state.counters["threaded"] = s_threaded;
}

template <void (*Body)(benchmark::State&), bool kTracked>
void WithLiveBlocks(benchmark::State& state) {
  const auto size = static_cast<RTS_UI32>(state.range(0));
  std::vector<void*> live;
  for (int i = 0; i < kLiveBlocks; i++)
    live.push_back(kTracked ? SysMemAllocData("Live", size, nullptr) : calloc(1, size));
  Body(state);
  for (void* block : live) kTracked ? static_cast<void>(SysMemFreeData("Live", block)) : free(block);
}

void FindBlock(benchmark::State& state) {
  void* block = SysMemAllocData("Bench", 64, nullptr);
  int foreign = 0;
  void* probe = state.range(0) ? block : static_cast<void*>(&foreign);
  for (auto _ : state) benchmark::DoNotOptimize(MemGCFindBlock(probe));
  SysMemFreeData("Bench", block);
}

const int s_registered = [] {
  for (int size : {16, 64, 256, 1024}) {
    benchmark::RegisterBenchmark("BM_SysMemAllocFree", SysMemAllocFree)->Arg(size);
    benchmark::RegisterBenchmark("BM_CallocFree", CallocFree)->Arg(size);
    benchmark::RegisterBenchmark("BM_MallocMemsetFree", MallocMemsetFree)->Arg(size);
  }
  benchmark::RegisterBenchmark("BM_SysMemAllocFreeLive", WithLiveBlocks<SysMemAllocFree, true>)->Arg(64);
  benchmark::RegisterBenchmark("BM_CallocFreeLive", WithLiveBlocks<CallocFree, false>)->Arg(64);
  benchmark::RegisterBenchmark("BM_MemGCFindBlock/block", FindBlock)->Arg(1);
  benchmark::RegisterBenchmark("BM_MemGCFindBlock/foreign", FindBlock)->Arg(0);
  return 0;
}();

}  // namespace
