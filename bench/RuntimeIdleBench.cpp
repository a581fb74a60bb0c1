// The runtime at rest: the real ValdrinControl on a fresh device directory,
// every built component active (the factory configuration), left alone for
// 60 s once it is ready. Its CPU time is read from /proc (each task's
// schedstat) in windows of 10 s; in the same windows this benchmark runs the
// floor of the same wake-ups, threads that only sleep as the runtime's
// periodic tasks must: one to a 10 ms deadline as the main loop, two for
// 100 ms as the network drivers' tasks. Reports the median of the windows
// (percent of one core) for both, their ratio, the tasks that used the most
// and the resident set at the end. Goals: under 0.5 % of a core, RSS under
// 16 MB; no figure when the runtime did not get ready.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchStats.h"
#include "RuntimeProcess.h"

namespace {

constexpr int kWindows = 6;
constexpr int kWindowSeconds = 10;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Nanoseconds on a processor of each task of the process, by task id.
std::map<int, double> TaskTimes(pid_t pid, std::map<int, std::string>* names = nullptr) {
  std::map<int, double> times;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return times;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + e->d_name;
    std::istringstream stat(ReadFile(task + "/schedstat"));
    double ns = 0;
    if (!(stat >> ns)) continue;
    times[atoi(e->d_name)] = ns;
    if (names) {
      std::string name = ReadFile(task + "/comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      (*names)[atoi(e->d_name)] = name;
    }
  }
  closedir(dir);
  return times;
}

double Total(const std::map<int, double>& times) {
  double sum = 0;
  for (const auto& [task, ns] : times) sum += ns;
  return sum;
}

// The floor: threads that wake as the runtime's periodic tasks must and do
// nothing else, at real-time priority where the process may use it, as the
// runtime's tasks run.
class Floor {
 public:
  Floor() {
    threads_.emplace_back([this] { Run(10); });
    threads_.emplace_back([this] { Run(100); });
    threads_.emplace_back([this] { Run(100); });
  }
  ~Floor() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }
  pid_t pid() const { return getpid(); }
  double Nanoseconds() const {
    double sum = 0;
    for (int tid : tids_) {
      std::istringstream stat(ReadFile("/proc/self/task/" + std::to_string(tid) + "/schedstat"));
      double ns = 0;
      if (stat >> ns) sum += ns;
    }
    return sum;
  }
  bool ready() const { return started_.load() == 3; }

 private:
  void Run(long periodMs) {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    {
      std::lock_guard<std::mutex> guard(lock_);
      tids_.push_back(static_cast<int>(gettid()));
    }
    started_++;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!stop_.load()) {
      next.tv_nsec += periodMs * 1000000;
      while (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        next.tv_sec++;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
  }
  std::vector<std::thread> threads_;
  std::vector<int> tids_;
  mutable std::mutex lock_;
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
};

void BM_RuntimeAtRest(benchmark::State& state) {
  TempDeviceDir device;
  std::vector<double> ours, floor;
  std::map<int, double> first, last;
  std::map<int, std::string> names;
  double rss = 0;
  for (auto _ : state) {
    RuntimeProcess runtime(device);
    if (runtime.pid() <= 0 || !runtime.WaitReady()) {
      state.SkipWithError("the runtime did not get ready");
      return;
    }
    runtime.DrainConsole();
    Floor base;
    // What the start-up leaves to do (the first cycles, the first adapter
    // updates) is not at rest yet.
    sleep(2);
    first = TaskTimes(runtime.pid());
    double runtimeNs = Total(first), floorNs = base.Nanoseconds();
    for (int w = 0; w < kWindows; w++) {
      sleep(kWindowSeconds);
      const std::map<int, double> now = TaskTimes(runtime.pid(), &names);
      const double n = Total(now), f = base.Nanoseconds();
      ours.push_back(100.0 * (n - runtimeNs) / (kWindowSeconds * 1e9));
      floor.push_back(100.0 * (f - floorNs) / (kWindowSeconds * 1e9));
      runtimeNs = n;
      floorNs = f;
      last = now;
    }
    rss = runtime.RssMb();
  }
  std::vector<std::pair<double, std::string>> tasks;
  for (const auto& [task, ns] : last) {
    const double used = ns - (first.count(task) ? first[task] : 0);
    tasks.push_back({100.0 * used / (kWindows * kWindowSeconds * 1e9), names[task]});
  }
  std::sort(tasks.rbegin(), tasks.rend());
  for (size_t i = 0; i < tasks.size() && i < 6 && tasks[i].first > 0; i++)
    fprintf(stderr, "  %-20s %.3f %% of a core\n", tasks[i].second.c_str(), tasks[i].first);
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size(); i++) ratios.push_back(floor[i] > 0 ? ours[i] / floor[i] : 0);
  state.counters["cpu_percent"] = Median(ours);
  state.counters["cpu_percent_min"] = *std::min_element(ours.begin(), ours.end());
  state.counters["cpu_percent_max"] = *std::max_element(ours.begin(), ours.end());
  state.counters["floor_percent"] = Median(floor);
  state.counters["ratio_to_floor"] = Median(ratios);
  state.counters["rss_mb"] = rss;
}
BENCHMARK(BM_RuntimeAtRest)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
