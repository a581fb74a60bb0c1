// Uncontended MemPoolGetBlock + MemPoolPutBlock on a locked pool, against a
// plain std::mutex lock + unlock in the same run (goal: within 2 times).
#include <benchmark/benchmark.h>

#include <mutex>

#include "CmpMemPool.h"

namespace {

void BM_MemPoolGetPut(benchmark::State& state) {
  MemPoolInitSystem();
  alignas(8) static RTS_UI8 memory[MEMPOOL_STATIC_SIZE(16, 32)];
  RTS_HANDLE pool = MemPoolCreateStatic(32, sizeof memory, memory, nullptr);
  for (auto _ : state) {
    void* block = MemPoolGetBlock(pool, nullptr);
    benchmark::DoNotOptimize(block);
    MemPoolPutBlock(block);
  }
  MemPoolDelete(pool, "Bench");
  MemPoolExit();
  MemPoolExitSystem();
}
BENCHMARK(BM_MemPoolGetPut);

void BM_StdMutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}
BENCHMARK(BM_StdMutexLockUnlock);

}  // namespace
