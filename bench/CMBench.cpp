// One CH_COMM_CYCLE walk over a component list built from the full 100-row
// component table, every row with an entry routine. Goal: no allocation,
// under 2 us per walk.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <vector>

#include "CM.h"
#include "CMPComponent.h"

namespace {

RTS_RESULT IdleHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }
RTS_RESULT IdleEntry(CMP_INIT_RECORD* p) { return CMPInitRecord(p, 0x7000, IdleHook); }

void BM_CommCycleWalk(benchmark::State& state) {
  std::vector<CMP_STATIC_ENTRY> rows;
  for (const CMP_STATIC_ENTRY* row = CMStaticComponents; row->pszName[0]; row++)
    rows.push_back({row->pszName, IdleEntry, 0});
  rows.push_back({"", nullptr, 0});
  if (CMInit3(nullptr, rows.data(), CM_INIT_OPTION_CONFIG_OPTIONAL, nullptr, nullptr) != ERR_OK) {
    state.SkipWithError("CMInit3 failed");
    return;
  }
  int listed = 0;
  RTS_RESULT r;
  for (RTS_HANDLE h = CMGetFirstComponent(&r); h; h = CMGetNextComponent(h, &r)) listed++;
  const size_t heapBefore = mallinfo2().uordblks;
  for (auto _ : state) benchmark::DoNotOptimize(CMCallHook(CH_COMM_CYCLE, 0, 0, 0));
  state.counters["components"] = listed;
  state.counters["heapBytesGrown"] = (double)(mallinfo2().uordblks - heapBefore);
  CMExit();
}
BENCHMARK(BM_CommCycleWalk);

}  // namespace
