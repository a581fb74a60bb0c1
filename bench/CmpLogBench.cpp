// LogAdd of short entries into the standard logger of a started runtime:
// one writer alone against eight writers at once that write as many entries
// together, measured in pairs (the order alternating) in one process; the
// median of the pair ratios of the throughputs (eight / one; goal: at least
// 1) and each side's entries per second. Goal of one writer: under 1 us per
// entry.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "BenchStats.h"
#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "SysOut.h"
#include "TestDevice.h"

RTS_EXTERN_C RTS_RESULT CmpMemPoolEntry(CMP_INIT_RECORD* pInitRecord);

namespace {

constexpr int kPairs = 15;
constexpr int kEntries = 400000;  // per batch, both sides

double NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Entries per second of `writers` threads that write kEntries together,
// started together.
double Batch(int writers) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; w++)
    threads.emplace_back([&, w] {
      ready++;
      while (!go.load()) std::this_thread::yield();
      const RTS_UI32 writer = 0x100 + static_cast<RTS_UI32>(w);
      for (int n = 0; n < kEntries / writers; n++)
        benchmark::DoNotOptimize(LogAdd(STD_LOGGER, writer, LOG_INFO, 0, 0, "short entry %u", n));
    });
  while (ready.load() < writers) std::this_thread::yield();
  const double start = NowNs();
  go.store(true);
  for (std::thread& t : threads) t.join();
  return kEntries / ((NowNs() - start) / 1e9);
}

void BM_LogAddOneAndEightWriters(benchmark::State& state) {
  TestDevice device;
  CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpMemPool), CMP_ROW(CmpLog), CMP_ROW(CmpEventMgr)});
  if (rt.result() != ERR_OK) {
    state.SkipWithError("runtime did not start");
    return;
  }
  std::vector<double> one, eight, ratios;
  for (auto _ : state) {
    for (int p = 0; p < kPairs; p++) {
      double o, e;
      if (p % 2 == 0) {
        o = Batch(1);
        e = Batch(8);
      } else {
        e = Batch(8);
        o = Batch(1);
      }
      one.push_back(o);
      eight.push_back(e);
      ratios.push_back(e / o);
    }
  }
  state.counters["one_per_s"] = Median(one);
  state.counters["one_ns_per_entry"] = 1e9 / Median(one);
  state.counters["eight_per_s"] = Median(eight);
  state.counters["ratio"] = Median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_LogAddOneAndEightWriters)->Iterations(1)->UseRealTime();

}  // namespace
