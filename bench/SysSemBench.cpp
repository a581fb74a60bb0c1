// Uncontended SysSemEnter + SysSemLeave against a plain std::mutex lock +
// unlock in the same run (goal: within 2 times).
#include <benchmark/benchmark.h>

#include <mutex>

#include "SysSem.h"

namespace {

void BM_SysSemEnterLeave(benchmark::State& state) {
  RTS_HANDLE sem = SysSemCreate(nullptr);
  for (auto _ : state) {
    SysSemEnter(sem);
    benchmark::ClobberMemory();
    SysSemLeave(sem);
  }
  SysSemDelete(sem);
}
BENCHMARK(BM_SysSemEnterLeave);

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
