// Entries into a log file: LogAdd into a logger whose file back end (SysFile,
// on the platform's file driver) writes every entry as it comes, against a
// plain loop that formats the same lines (the real-time clock's time, the
// numbers, the text) and appends them to a file of its own in the same
// folder with write(2), with the same flush policy. Batches of both run in
// turn, in pairs; BM_LogFileRatio prints the median of the pairs' ratios
// (goal: within 2), without a flush and with a flush after every entry.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdarg.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "BenchStats.h"
#include "CMTestRuntime.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "SysFile.h"
#include "SysOut.h"
#include "TestDevice.h"

namespace {

constexpr int kPairs = 21;
constexpr int kEntriesPerBatch = 2000;
constexpr RTS_UI32 kFlushEveryEntry = 0x8000u;  // logger type bit of the file back end
constexpr RTS_UI32 kCmpId = 0x104;

double NowNs() {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The device with its flash, and the runtime on it, started once.
class Runtime {
 public:
  Runtime() {
    device_.writeConfig("[SysFile]\nFilePath=/NAND/\n");
    rt_ =
        std::make_unique<CMTestRuntime>(std::initializer_list<CMP_STATIC_ENTRY>{CMP_ROW(SysOut), CMP_ROW(CmpLog),
                                                                                CMP_ROW(CmpSettings), CMP_ROW(SysFile)},
                                        TestDevice::kConfigFile, 0);
  }
  bool ok() const { return rt_->result() == ERR_OK; }
  std::string host(const std::string& relative) const { return device_.host(relative); }

 private:
  TestDevice device_;
  std::unique_ptr<CMTestRuntime> rt_;
};

Runtime& TheRuntime() {
  static Runtime runtime;
  return runtime;
}

// A logger of its own that hands every entry to the file back end at once;
// no rotation falls into the measurement.
RTS_HANDLE CreateFileLogger(const char* pszName, bool flushEveryEntry) {
  static char path[] = "/NAND/bench";
  LOG_OPTIONS o{};
  snprintf(o.szName, sizeof o.szName, "%s", pszName);
  o.bEnable = 1;
  o.uiType = LT_NORMAL | LT_DUMP_ALWAYS | LT_TIMESTAMP_RTC_HIGHRES | (flushEveryEntry ? kFlushEveryEntry : 0);
  o.uiFilter = 0x7FFFFFFF;
  o.iMaxEntries = 500;
  o.iMaxFileSize = 0x7FFFFFFF;
  o.iMaxFiles = 3;
  o.pszPath = path;
  RTS_RESULT result;
  RTS_HANDLE logger = LogCreate(&o, &result);
  if (result != ERR_OK || LogAddBackend(logger, CLASSID_CSysFile) != ERR_OK) return RTS_INVALID_HANDLE;
  return logger;
}

// The baseline: the line the file back end writes, formatted here, and
// appended to a file opened for appending.
class PlainLog {
 public:
  PlainLog(const std::string& path, bool flushEveryEntry)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)), flush_(flushEveryEntry) {}
  ~PlainLog() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  void Add(RTS_UI32 cmpId, RTS_UI32 classId, const char* pszFormat, ...) __attribute__((format(printf, 4, 5))) {
    char text[LOG_INFO_TEXT_SIZE];
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(text, sizeof text, pszFormat, args);
    va_end(args);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm t{};
    gmtime_r(&now.tv_sec, &t);
    char line[300];
    const int n = snprintf(line, sizeof line, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ, 0x%08x, %u, %u, %u, %s\n",
                           t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                           now.tv_nsec / 1000000, cmpId, classId, 0u, 0u, text);
    if (write(fd_, line, static_cast<size_t>(n)) != n) failed_ = true;
    if (flush_) fsync(fd_);
  }
  bool failed() const { return failed_; }

 private:
  int fd_;
  bool flush_;
  bool failed_ = false;
};

void RunPairs(benchmark::State& state, bool flushEveryEntry) {
  if (!TheRuntime().ok()) {
    state.SkipWithError("runtime did not start");
    return;
  }
  const char* name = flushEveryEntry ? "FlushedLog" : "BenchLog";
  RTS_HANDLE logger = CreateFileLogger(name, flushEveryEntry);
  PlainLog plain(TheRuntime().host(std::string("NAND/bench/Plain") + name + ".csv"), flushEveryEntry);
  if (logger == RTS_INVALID_HANDLE || !plain.ok()) {
    state.SkipWithError("no log file");
    return;
  }
  const int entries = flushEveryEntry ? kEntriesPerBatch / 10 : kEntriesPerBatch;
  std::vector<double> ours, base, ratios;
  RTS_UI32 n = 0;
  bool failed = false;
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; pair++) {
      double start = NowNs();
      for (int i = 0; i < entries; i++, n++)
        failed |=
            LogAdd(logger, kCmpId, LOG_INFO, 0, 0, "entry %u of the benchmark, a text of ordinary length", n) != ERR_OK;
      ours.push_back((NowNs() - start) / entries);
      start = NowNs();
      for (int i = 0; i < entries; i++, n++)
        plain.Add(kCmpId, LOG_INFO, "entry %u of the benchmark, a text of ordinary length", n);
      base.push_back((NowNs() - start) / entries);
      ratios.push_back(ours.back() / base.back());
    }
  }
  LogDelete(logger);
  if (failed || plain.failed()) {
    state.SkipWithError("a write failed: no ratio");
    return;
  }
  state.counters["ours_ns_per_entry"] = Median(ours);
  state.counters["plain_ns_per_entry"] = Median(base);
  state.counters["median_pair_ratio"] = Median(ratios);
  printf("%s: median pair ratio %.2f (log file %.0f ns, plain append %.0f ns per entry)\n",
         flushEveryEntry ? "flush after every entry" : "without flush", Median(ratios), Median(ours), Median(base));
}

void BM_LogFileRatio(benchmark::State& state) { RunPairs(state, false); }
BENCHMARK(BM_LogFileRatio)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogFileFlushedRatio(benchmark::State& state) { RunPairs(state, true); }
BENCHMARK(BM_LogFileFlushedRatio)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
