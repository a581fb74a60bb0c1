// The baseline of the release-jitter benchmarks: cyclictest (package
// rt-tests, scripts/install-deps) run at the same policy, host priority and
// interval on another core in the same run, the percentiles of both series
// and the rule by which a cycle counts as missed.
#pragma once

#include <sched.h>
#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace cyclic {

// The percentile of latencies in ns, in µs.
inline double PercentileUs(std::vector<int64_t> values, double percent) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(percent / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return static_cast<double>(values[std::min(index, values.size() - 1)]) / 1000.0;
}

// A core of the process other than the ones given.
inline int OtherCore(int a, int b) {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  for (int core = CPU_SETSIZE - 1; core >= 0; core--)
    if (CPU_ISSET(core, &set) && core != a && core != b) return core;
  return -1;
}

// Runs cyclictest (one thread, absolute waits, memory locked) and collects
// its per-cycle latencies in nanoseconds.
inline bool RunCyclictest(int policy, int hostPriority, unsigned intervalUs, int core, int seconds,
                          std::vector<int64_t>* latencies) {
  char command[256];
  const unsigned loops = static_cast<unsigned>(seconds) * 1000000u / intervalUs;
  if (policy == SCHED_FIFO) {
    snprintf(command, sizeof command, "cyclictest -m -v -N -t 1 -d 0 -i %u -l %u -a %d -p %d --policy=fifo 2>&1",
             intervalUs, loops, core, hostPriority);
  } else {
    snprintf(command, sizeof command, "cyclictest -m -v -N -t 1 -d 0 -i %u -l %u -a %d --policy=other 2>&1", intervalUs,
             loops, core);
  }
  printf("baseline: %s\n", command);
  FILE* out = popen(command, "r");
  if (!out) return false;
  char line[256];
  while (fgets(line, sizeof line, out)) {
    unsigned thread = 0;
    unsigned long cycle = 0;
    long long value = 0;
    if (sscanf(line, " %u: %lu: %lld", &thread, &cycle, &value) == 3) latencies->push_back(value);
  }
  return pclose(out) == 0 && !latencies->empty();
}

// A cycle is missed when its release is not one interval after the
// previous one.
struct MissedCycles {
  uint64_t previousUs = 0;
  uint64_t missed = 0;
  void Release(uint64_t releaseUs, uint64_t intervalUs) {
    if (previousUs != 0 && releaseUs - previousUs != intervalUs) missed++;
    previousUs = releaseUs;
  }
};

// cyclictest's counterpart of a missed cycle: a wake-up an interval late.
inline size_t LateWakeUps(const std::vector<int64_t>& latenciesNs, unsigned intervalUs) {
  return static_cast<size_t>(std::count_if(latenciesNs.begin(), latenciesNs.end(),
                                           [&](int64_t ns) { return ns >= static_cast<int64_t>(intervalUs) * 1000; }));
}

}  // namespace cyclic
