// Release jitter of an IEC task against cyclictest (package rt-tests), in
// the same run and under the same conditions:
//
//   IecTaskJitterBench [seconds] [Tick]   (default 60, "OSScheduler")
//
// The demo application's task, made a 1 ms cyclic task at the highest IEC
// priority, runs in the scheduler's mode ("OSScheduler", or "Tick" when
// asked) and records at the start of every cycle how far it came after the
// release the scheduler gave it (cycle start minus expected release): a
// native function in the first slot of its cycle reads the clock. While it
// runs, cyclictest measures the same (one thread, the same policy and host
// priority as the task, the same interval) on another core. A cycle is
// missed when a release is not one interval after the previous one (for
// cyclictest: a wake-up at least one interval late). The last line gives
// p99 and p99.9 of both and ratio_p99 = ours / cyclictest.
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CyclicTestBaseline.h"
#include "IecTaskTestRuntime.h"
#include "SysEvent.h"

namespace {

constexpr RTS_UI32 kIntervalUs = 1000;
constexpr RTS_I16 kHighestIecPriority = 0;

struct Measurement {
  IEC_TASK* task = nullptr;
  std::atomic<bool> running{false};
  std::atomic<bool> recording{false};
  int policy = SCHED_OTHER;
  int hostPriority = 0;
  int core = -1;
  std::vector<int64_t> latenciesNs;  // reserved before the start, written by the task only
  cyclic::MissedCycles missed;
};
Measurement s_m;

// The first slot of the task's cycle, in its own thread.
void AtCycleStart(RTS_HANDLE) {
  RTS_UI64 now = 0;
  SysTimeGetNs(&now);
  const RTS_UI64 release = std::atomic_ref<RTS_UI64>(s_m.task->ullLastActivation).load();
  if (!s_m.running.load(std::memory_order_relaxed)) {
    sched_param param{};
    pthread_getschedparam(pthread_self(), &s_m.policy, &param);
    s_m.hostPriority = param.sched_priority;
    s_m.core = sched_getcpu();
    s_m.running.store(true);
  }
  if (s_m.recording.load(std::memory_order_relaxed) && s_m.latenciesNs.size() < s_m.latenciesNs.capacity()) {
    s_m.missed.Release(release, kIntervalUs);
    s_m.latenciesNs.push_back(static_cast<int64_t>(now) - static_cast<int64_t>(release * 1000));
  } else {
    s_m.missed.previousUs = release;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 60;
  const bool tick = argc > 2 && strcmp(argv[2], "Tick") == 0;
  if (seconds <= 0) {
    fprintf(stderr, "usage: %s [seconds] [Tick]\n", argv[0]);
    return 2;
  }
  TestDevice device;
  device.writeConfig(std::string(kAppTestConfig) + PackedSection({{IEC_DEMO_PACK_DIR, "Demo"}}) +
                     (tick ? "[CmpSchedule]\nScheduling.Mode=Tick\n" : ""));
  CMTestRuntime rt({IEC_TASK_TEST_ROWS, CMP_ROW(SysEvent)}, TestDevice::kConfigFile, 0);
  if (rt.result() != ERR_OK) {
    fprintf(stderr, "the runtime did not start (%u)\n", static_cast<unsigned>(rt.result()));
    return 1;
  }
  LoadedApp demo;
  if (!demo.Load("Demo", IEC_DEMO_IMAGE) || demo.RunGlobalInit() != ERR_OK) {
    fprintf(stderr, "the demo application was not placed\n");
    return 1;
  }
  auto* desc = demo.Symbol<IEC_TASK_DESC>("g_mainTask");
  desc->ulInterval = kIntervalUs;
  desc->iPriority = kHighestIecPriority;
  desc->bWatchdog = 0;
  AppSetState(demo.app(), APP_STATE_RUN);
  if (demo.RunDownloadPou() != ERR_OK) {
    fprintf(stderr, "the demo application's task was not set up\n");
    return 1;
  }
  demo.PostDownloadDone();
  s_m.task = IecTaskGetDesc(IecTaskGetByName("Demo", desc->pszName, nullptr));
  if (s_m.task == nullptr) return 1;
  s_m.latenciesNs.reserve(static_cast<size_t>(seconds) * 1000u + 1000u);
  IecTaskRegisterSlotPou(s_m.task, 0, reinterpret_cast<RTS_VOID_FCTPTR>(AtCycleStart), 0);
  while (!s_m.running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const int baselineCore = cyclic::OtherCore(s_m.core, 0);
  printf("task: core %d, %s priority %d, interval %u us, %s mode, %d s\n", s_m.core,
         s_m.policy == SCHED_FIFO ? "fifo" : "other", s_m.hostPriority, kIntervalUs, tick ? "Tick" : "OSScheduler",
         seconds);
  std::vector<int64_t> baseline;
  baseline.reserve(static_cast<size_t>(seconds) * 1000u);
  s_m.recording = true;
  const bool baselineRan =
      cyclic::RunCyclictest(s_m.policy, s_m.hostPriority, kIntervalUs, baselineCore, seconds, &baseline);
  s_m.recording = false;
  IecTaskUnregisterSlotPou(s_m.task, 0, reinterpret_cast<RTS_VOID_FCTPTR>(AtCycleStart));
  if (!baselineRan) {
    fprintf(stderr, "cyclictest did not run (package rt-tests, scripts/install-deps)\n");
    return 1;
  }
  const double ours99 = cyclic::PercentileUs(s_m.latenciesNs, 99.0);
  const double ours999 = cyclic::PercentileUs(s_m.latenciesNs, 99.9);
  const double base99 = cyclic::PercentileUs(baseline, 99.0), base999 = cyclic::PercentileUs(baseline, 99.9);
  printf(
      "IEC task: p99=%.1fus p99.9=%.1fus samples=%zu missed=%llu; cyclictest: p99=%.1fus p99.9=%.1fus "
      "samples=%zu late=%zu; ratio_p99=%.2f\n",
      ours99, ours999, s_m.latenciesNs.size(), static_cast<unsigned long long>(s_m.missed.missed), base99, base999,
      baseline.size(), cyclic::LateWakeUps(baseline, kIntervalUs), base99 > 0 ? ours99 / base99 : 0.0);
  return 0;
}
