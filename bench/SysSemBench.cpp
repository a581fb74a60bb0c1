// Uncontended SysSemEnter + SysSemLeave against a plain std::mutex lock +
// unlock in the same run (goal: within 1.5 times). A second thread has run
// before anything is measured: the C library takes its locks without atomic
// instructions while a process has never had one, which no runtime with
// tasks ever sees.
#include <benchmark/benchmark.h>

#include <mutex>
#include <thread>

#include "SysSem.h"

namespace {

// Before the first benchmark: the process is multi-threaded from now on.
const bool s_threaded = [] {
  std::thread([] {}).join();
  return true;
}();

void BM_SysSemEnterLeave(benchmark::State& state) {
  RTS_HANDLE sem = SysSemCreate(nullptr);
  for (auto _ : state) {
    SysSemEnter(sem);
    benchmark::ClobberMemory();
    SysSemLeave(sem);
  }
  SysSemDelete(sem);
  state.counters["threaded"] = s_threaded;
}
BENCHMARK(BM_SysSemEnterLeave);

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
