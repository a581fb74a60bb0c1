// The guarded call of IEC code (an exception frame under a kernel trap,
// then the call with its parameter copy) against the same call without the
// frame, for one small IEC function and block, in the task that started the
// runtime, in the same run. The difference is what every IEC task cycle and
// every IEC event callback pays for surviving a fault.
#include <benchmark/benchmark.h>

#include "CMTestRuntime.h"
#include "CmpMemPool.h"
#include "SysExcept.h"
#include "SysOut.h"

namespace {

struct Block {
  RTS_I32 a, b, sum;
};
void Add(void* pParams) {
  auto* p = static_cast<Block*>(pParams);
  p->sum = p->a + p->b;
}
RTS_VOID_FCTPTR const kAdd = reinterpret_cast<RTS_VOID_FCTPTR>(Add);

void BM_GuardedIecCall(benchmark::State& state) {
  CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpMemPool), CMP_ROW(CmpLog), CMP_ROW(SysExcept)});
  Block block{1, 2, 0};
  for (auto _ : state) {
    SYSEXCEPT_FRAME frame;
    SysExceptCallIecFuncWithParams(&frame, kAdd, &block, sizeof block);
    benchmark::DoNotOptimize(block.sum);
  }
}
BENCHMARK(BM_GuardedIecCall);

void BM_UnguardedIecCall(benchmark::State& state) {
  CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpMemPool), CMP_ROW(CmpLog), CMP_ROW(SysExcept)});
  Block block{1, 2, 0};
  for (auto _ : state) {
    SysCpuCallIecFuncWithParams(kAdd, &block, sizeof block);
    benchmark::DoNotOptimize(block.sum);
  }
}
BENCHMARK(BM_UnguardedIecCall);

}  // namespace
