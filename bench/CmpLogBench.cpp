// LogAdd of short entries into the standard logger of a started runtime:
// one writer alone and eight writers at once; items_per_second is the total
// throughput in entries per second. Goal: one writer under 1 us per entry.
#include <benchmark/benchmark.h>

#include <memory>

#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "SysOut.h"
#include "TestDevice.h"

RTS_EXTERN_C RTS_RESULT CmpMemPoolEntry(CMP_INIT_RECORD* pInitRecord);

namespace {

// A device directory of its own (the real-time clock of the platform) and
// the runtime with console, pools, logging and events, started once.
class Runtime {
 public:
  Runtime() {
    rt_ = std::make_unique<CMTestRuntime>(std::initializer_list<CMP_STATIC_ENTRY>{
        CMP_ROW(SysOut), CMP_ROW(CmpMemPool), CMP_ROW(CmpLog), CMP_ROW(CmpEventMgr)});
  }
  bool ok() const { return rt_ && rt_->result() == ERR_OK; }

 private:
  TestDevice device_;
  std::unique_ptr<CMTestRuntime> rt_;
};

Runtime& TheRuntime() {
  static Runtime runtime;
  return runtime;
}

void BM_LogAdd(benchmark::State& state) {
  if (!TheRuntime().ok()) {
    state.SkipWithError("runtime did not start");
    return;
  }
  const RTS_UI32 writer = (RTS_UI32)state.thread_index();
  RTS_UI32 n = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(LogAdd(STD_LOGGER, 0x100 + writer, LOG_INFO, 0, 0, "short entry %u", n++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogAdd)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
