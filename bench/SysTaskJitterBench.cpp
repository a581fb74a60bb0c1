// Release latency of a periodic task against cyclictest (package rt-tests),
// in the same run and under the same conditions:
//
//   SysTaskJitterBench [seconds]   (default 60)
//
// A 1 ms task at the highest IEC priority in the group "IEC-Tasks" waits with
// SysTaskWaitInterval and records, for every cycle, how late it woke after
// the release it waited for. While it runs, cyclictest measures the same
// (one thread, the same policy and host priority as the task, the same
// interval, absolute waits, memory locked) on another core. A cycle is
// missed when a release is not one interval after the previous one (for
// cyclictest: a wake-up at least one interval late). The
// last line gives p99 and p99.9 of both and ratio_p99 = ours / cyclictest;
// this machine's noise only cancels in the ratio.
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CyclicTestBaseline.h"
#include "SysCpuHandling.h"
#include "SysCpuMultiCore.h"
#include "SysOut.h"
#include "SysTask.h"
#include "SysTime.h"
#include "TestDevice.h"

namespace {

constexpr RTS_UI32 kIntervalUs = 1000;
constexpr RTS_UI32 kHighestIecPriority = TASKPRIO_REALTIME_BASE;  // IEC priority 0

struct Measurement {
  std::atomic<bool> running{false};  // the task has run its first cycle
  std::atomic<bool> recording{false};
  std::atomic<bool> stop{false};
  int policy = SCHED_OTHER;
  int hostPriority = 0;
  int core = -1;
  std::vector<int64_t> latenciesNs;  // reserved before the start, written by the task only
  cyclic::MissedCycles missed;
};

void JitterTask(SYS_TASK_PARAM* p) {
  auto* m = static_cast<Measurement*>(p->pParam);
  SYS_TASK_INFO* info = nullptr;
  SysTaskGetInfo(p->hTask, &info);
  sched_param param{};
  pthread_getschedparam(pthread_self(), &m->policy, &param);
  m->hostPriority = param.sched_priority;
  m->core = sched_getcpu();
  SysTaskEnter(p->hTask);
  while (!__atomic_load_n(&p->bExit, __ATOMIC_SEQ_CST) && !m->stop.load(std::memory_order_relaxed)) {
    SysTaskWaitInterval(p->hTask);
    RTS_UI64 now = 0;
    SysTimeGetNs(&now);
    const RTS_UI64 release = info->pOSBlock->ullIntervalStampUs;
    m->running.store(true, std::memory_order_relaxed);
    if (m->recording.load(std::memory_order_relaxed) && m->latenciesNs.size() < m->latenciesNs.capacity()) {
      m->missed.Release(release, kIntervalUs);
      m->latenciesNs.push_back(static_cast<int64_t>(now) - static_cast<int64_t>(release * 1000));
    } else {
      m->missed.previousUs = release;
    }
  }
  SysTaskLeave(p->hTask);
  SysTaskEnd(p->hTask, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 60;
  if (seconds <= 0) {
    fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
    return 2;
  }
  TestDevice device;
  CMTestRuntime rt({CMP_ROW(SysCpuHandling), CMP_ROW(SysOut), CMP_ROW(SysTime), CMP_ROW(CmpEventMgr), CMP_ROW(SysTask),
                    CMP_ROW(SysCpuMultiCore)});
  if (rt.result() != ERR_OK) {
    fprintf(stderr, "the runtime did not start (%u)\n", static_cast<unsigned>(rt.result()));
    return 1;
  }
  // The IEC group takes its core as the scheduler gives it one.
  RTS_HANDLE group = SysMCFindTaskGroup(SYSMC_TASKGROUP_IEC, 1, nullptr);
  SYSMC_BD* empty = SysMCBDAlloc(nullptr);
  if (group != RTS_INVALID_HANDLE && empty) SysMCSetTaskGroupCoreSet(group, empty);
  if (empty) SysMCBDFree(empty);

  Measurement m;
  m.latenciesNs.reserve(static_cast<size_t>(seconds) * 1000u + 1000u);
  RTS_RESULT result;
  RTS_HANDLE task = SysTaskCreateInGroup("JitterTask", SYSMC_TASKGROUP_IEC, JitterTask, &m, kHighestIecPriority,
                                         kIntervalUs, 0, nullptr, &result);
  if (result != ERR_OK) {
    fprintf(stderr, "the task was not created (%u)\n", static_cast<unsigned>(result));
    return 1;
  }
  SysTaskResume(task);
  while (!m.running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const int baselineCore = cyclic::OtherCore(m.core, 0);
  printf("task: core %d, %s priority %d, interval %u us, %d s\n", m.core, m.policy == SCHED_FIFO ? "fifo" : "other",
         m.hostPriority, kIntervalUs, seconds);
  std::vector<int64_t> baseline;
  baseline.reserve(static_cast<size_t>(seconds) * 1000u);
  m.recording = true;
  const bool baselineRan =
      cyclic::RunCyclictest(m.policy, m.hostPriority, kIntervalUs, baselineCore, seconds, &baseline);
  m.recording = false;
  m.stop = true;
  SysTaskExit(task, 1000);
  if (!baselineRan) {
    fprintf(stderr, "cyclictest did not run (package rt-tests, scripts/install-deps)\n");
    return 1;
  }

  const double ours99 = cyclic::PercentileUs(m.latenciesNs, 99.0);
  const double ours999 = cyclic::PercentileUs(m.latenciesNs, 99.9);
  const double base99 = cyclic::PercentileUs(baseline, 99.0), base999 = cyclic::PercentileUs(baseline, 99.9);
  const size_t baselineLate = cyclic::LateWakeUps(baseline, kIntervalUs);
  printf(
      "SysTaskWaitInterval: p99=%.1fus p99.9=%.1fus samples=%zu missed=%llu; cyclictest: p99=%.1fus p99.9=%.1fus "
      "samples=%zu late=%zu; ratio_p99=%.2f\n",
      ours99, ours999, m.latenciesNs.size(), static_cast<unsigned long long>(m.missed.missed), base99, base999,
      baseline.size(), baselineLate, base99 > 0 ? ours99 / base99 : 0.0);
  return 0;
}
