// Uncontended MemPoolGetBlock + MemPoolPutBlock on a locked pool, against a
// plain std::mutex lock + unlock (goal: within 2 times) and malloc + free of
// the same block size (goal: faster) in the same run. A second thread has run
// before anything is measured: the C library takes its locks without atomic
// instructions while a process has never had one, which no runtime with
// tasks ever sees.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <thread>

#include "CmpMemPool.h"

namespace {

constexpr RTS_UI32 kBlockSize = 32;

// Before the first benchmark: the process is multi-threaded from now on.
const bool s_threaded = [] {
  std::thread([] {}).join();
  return true;
}();

void BM_MemPoolGetPut(benchmark::State& state) {
  MemPoolInitSystem();
  alignas(8) static RTS_UI8 memory[MEMPOOL_STATIC_SIZE(16, kBlockSize)];
  RTS_HANDLE pool = MemPoolCreateStatic(kBlockSize, sizeof memory, memory, nullptr);
  for (auto _ : state) {
    void* block = MemPoolGetBlock(pool, nullptr);
    benchmark::DoNotOptimize(block);
    MemPoolPutBlock(block);
  }
  MemPoolDelete(pool, "Bench");
  MemPoolExit();
  MemPoolExitSystem();
  state.counters["threaded"] = s_threaded;
}
BENCHMARK(BM_MemPoolGetPut);

// The same work on the heap: a block of the same size, zero-filled when it
// is taken and filled with 0xFF when it is given back, as the pool does.
void BM_MallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* block = malloc(kBlockSize);
    memset(block, 0, kBlockSize);
    benchmark::DoNotOptimize(block);
    memset(block, 0xFF, kBlockSize);
    free(block);
  }
  state.counters["threaded"] = s_threaded;
}
BENCHMARK(BM_MallocFree);

void BM_StdMutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
  state.counters["threaded"] = s_threaded;
}
BENCHMARK(BM_StdMutexLockUnlock);

}  // namespace
