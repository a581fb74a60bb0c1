// Cost of the address check that every platform call with a pointer makes
// (_kelSysValidAddress over the kernel's CheckMemoryAccess), per call, with
// the host kernel's query per address and with the table of mappings, next
// to what it guards: a plain system call and a platform file read of one
// byte, which checks its handle and its buffer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "INTEGRITY.h"
#include "TestDevice.h"
#include "kelSys.h"
#include "kelVfs.h"

namespace {

// A simulated device for the platform calls.
TestDevice& Device() {
  static auto* device = new TestDevice();
  return *device;
}

void BM_CheckMemoryAccess(benchmark::State& state) {
  TestDevice::checkMemoryByMapTable(state.range(0) != 0);
  std::vector<char> buffer(256);
  for (auto _ : state) benchmark::DoNotOptimize(CheckMemoryAccess(buffer.data(), buffer.size(), 1));
  TestDevice::checkMemoryByMapTable(false);
  state.SetLabel(state.range(0) ? "map table" : "kernel query");
}
BENCHMARK(BM_CheckMemoryAccess)->Arg(0)->Arg(1);

void BM_KelSysValidAddress(benchmark::State& state) {
  Device();
  TestDevice::checkMemoryByMapTable(state.range(0) != 0);
  auto buffer = std::make_unique<char[]>(256);  // on the heap: the stack shortcut does not apply
  const auto start = reinterpret_cast<uintptr_t>(buffer.get());
  for (auto _ : state) benchmark::DoNotOptimize(_kelSysValidAddress(start, 256, 0));
  TestDevice::checkMemoryByMapTable(false);
  state.SetLabel(state.range(0) ? "map table" : "kernel query");
}
BENCHMARK(BM_KelSysValidAddress)->Arg(0)->Arg(1);

// The yardstick: one system call that does nothing.
void BM_SystemCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(getppid());
}
BENCHMARK(BM_SystemCall);

// One platform file read of a byte, at the start of the file each time.
void BM_KelVfsReadOneByte(benchmark::State& state) {
  Device().write("NAND/bench.bin", std::string(64, 'x'));
  TestDevice::checkMemoryByMapTable(state.range(0) != 0);
  KEL_VFS_FILE* file = nullptr;
  if (kelVfsOpen(&file, "/NAND/bench.bin", KEL_VFS_READ) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  auto byte = std::make_unique<char>();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kelVfsSeek(file, 0, 0));
    benchmark::DoNotOptimize(kelVfsRead(file, byte.get(), 1));
  }
  kelVfsClose(file);
  TestDevice::checkMemoryByMapTable(false);
  state.SetLabel(state.range(0) ? "map table" : "kernel query");
}
BENCHMARK(BM_KelVfsReadOneByte)->Arg(0)->Arg(1);

}  // namespace
