// The start of the real ValdrinControl on a device directory, ten times:
// from the exec to the ready line on the console ("VALDRIN Control ready",
// read from the pipe), and from the exec to the internal ready, the
// timestamp of that log entry (the device's clock, the host's on a fresh
// device directory). Beside each start, in the same run, the floor of an
// exec whose program prints a line at once (/bin/echo). Reports the medians
// and ranges. Goals: the ready line within 50 ms of the exec, the internal
// ready within 20 ms; no figure when a start did not get ready.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BenchStats.h"
#include "TempDeviceDir.h"

extern char** environ;

namespace {

constexpr int kStarts = 10;
constexpr const char* kReady = "VALDRIN Control ready";

double Now(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Milliseconds since 1970 of a console line's leading ISO 8601 timestamp
// ("2026-12-27T09:07:43.265Z: ..."); negative when it has none.
double LineTimeMs(const char* line) {
  tm t{};
  int ms = 0;
  if (sscanf(line, "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec,
             &ms) != 7)
    return -1;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<double>(timegm(&t)) * 1e3 + ms;
}

struct Start {
  bool ready = false;
  double consoleMs = 0;   // exec to the ready line read
  double internalMs = 0;  // exec to the ready entry's timestamp
};

// Runs the program with the console on a pipe until a line holds `until`,
// then ends it with SIGTERM (the console drained) and waits for it.
Start Run(const char* program, const char* argument, const std::string& dir, const char* until) {
  Start s;
  int out[2];
  if (pipe(out) != 0) return s;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
  pid_t pid = -1;
  const double wall = Now(CLOCK_REALTIME), start = Now(CLOCK_MONOTONIC);
  const bool spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  FILE* console = fdopen(out[0], "r");
  char line[1024];
  while (spawned && fgets(line, sizeof line, console)) {
    if (strstr(line, until) == nullptr) continue;
    s.ready = true;
    s.consoleMs = Now(CLOCK_MONOTONIC) - start;
    const double at = LineTimeMs(line);
    s.internalMs = at >= 0 ? at - wall : 0;
    break;
  }
  if (spawned) {
    kill(pid, SIGTERM);
    while (fgets(line, sizeof line, console)) {
    }
    waitpid(pid, nullptr, 0);
  }
  fclose(console);
  return s;
}

void BM_RuntimeStart(benchmark::State& state) {
  TempDeviceDir device;
  std::vector<double> console, internal, floor;
  for (auto _ : state) {
    for (int i = 0; i < kStarts; i++) {
      const Start base = Run("/bin/echo", kReady, device.path(), kReady);
      const Start s = Run(VALDRIN_CONTROL, nullptr, device.path(), kReady);
      if (!s.ready || !base.ready) {
        state.SkipWithError("a start did not get ready");
        return;
      }
      console.push_back(s.consoleMs);
      internal.push_back(s.internalMs);
      floor.push_back(base.consoleMs);
    }
  }
  state.counters["console_ms"] = Median(console);
  state.counters["console_ms_min"] = *std::min_element(console.begin(), console.end());
  state.counters["console_ms_max"] = *std::max_element(console.begin(), console.end());
  state.counters["internal_ready_ms"] = Median(internal);
  state.counters["floor_ms"] = Median(floor);
}
BENCHMARK(BM_RuntimeStart)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
