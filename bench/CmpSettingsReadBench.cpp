// The configuration reader at start-up: the file is read and every component
// looks up its keys, the 127 lookups (present and missing keys and sections)
// that the runtime makes from start to end, over configurations of 1 and
// 8 MiB. The baseline reads the same file line by line with the C library
// (each line searched for its '=') in the same run; each iteration times one
// reading of each, alternately first, and the median ratio of the pairs is
// printed. Goal: within 5, at both sizes (linear and cheap).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpSettings.h"
#include "SysFile.h"
#include "TestDevice.h"

namespace {

// A section and key pair of string literals. The table below repeats a pair wherever it is looked
// up more than once, so its order and its duplicates are part of the measured work.
struct Lookup {
  const char* section;
  const char* key;
};

// What the runtime's components look up from start-up to exit, in order.
constexpr Lookup kStartupLookups[] = {
    {"CmpSettings", "IsWriteProtected"},
    {"CmpSettings", "FileReference.0"},
    {"CmpSettings", "FileReference.1"},
    {"ComponentManager", "DisablingOperations"},
    {"ComponentManager", "OverloadableFunctions"},
    {"ComponentManager", "MinimalCommCycleHookInterval"},
    {"ComponentManager", "Component.0"},
    {"ComponentManager", "Component.1"},
    {"ComponentManager", "Component.2"},
    {"CmpLog", "Logger.0.Name"},
    {"CmpLog", "Logger.0.Enable"},
    {"CmpLog", "Logger.0.Filter"},
    {"CmpLog", "Logger.0.Type"},
    {"CmpLog", "Logger.0.MaxEntries"},
    {"CmpLog", "Logger.0.MaxFileSize"},
    {"CmpLog", "Logger.0.MaxFiles"},
    {"CmpLog", "Logger.0.Backend.0.ClassId"},
    {"CmpLog", "Logger.0.Backend.1.ClassId"},
    {"CmpLog", "Logger.0.Backend.2.ClassId"},
    {"CmpLog", "Logger.1.Name"},
    {"SysFile", "FilePath"},
    {"SysFile", "FilePath.1"},
    {"SysFile", "IecFilePath"},
    {"SysFile", "IecFilePath.1"},
    {"SysFile", "PlcLogicPrefix"},
    {"SysFile", "PlaceholderFilePath.All.View"},
    {"SysFile", "PlaceholderFilePath"},
    {"SysFile", "PlaceholderFilePath.1"},
    {"SysFile", "IecFilePath.View"},
    {"CmpSettings", "FileReference.0"},
    {"CmpSettings", "FileReference.1"},
    {"SysFile", "ForceIecFilePath"},
    {"SysFile", "ForceFilePath"},
    {"SysFile", "ForceOnlineFilePath"},
    {"SysFile", "DenyOnlineAccessCfgFile"},
    {"SysCpuMultiCore", "TaskGroup.0.Name"},
    {"SysCpuMultiCore", "TaskGroup.1.Name"},
    {"SysCpuMultiCore", "IecCoreSet"},
    {"CmpRouter", "MaxRouters"},
    {"CmpRouter", "EnableLoopDetection"},
    {"CmpRouter", "EnableParallelRouting"},
    {"CmpRouter", "0.MainNet"},
    {"CmpRouter", "0.NumSubnets"},
    {"CmpRouter", "1.MainNet"},
    {"CmpRouter", "0.NumSubnets"},
    {"CmpRouter", "0.Name"},
    {"CmpRouter", "0.MainNet.AddressUpdateInterval"},
    {"CmpRouter", "0.MainNet"},
    {"CmpRouter", "1.Name"},
    {"CmpRouter", "2.Name"},
    {"CmpRouter", "3.Name"},
    {"CmpRouter", "4.Name"},
    {"CmpRouter", "5.Name"},
    {"CmpRouter", "6.Name"},
    {"CmpRouter", "7.Name"},
    {"CmpRouter", "8.Name"},
    {"CmpRouter", "9.Name"},
    {"CmpRouter", "10.Name"},
    {"CmpRouter", "11.Name"},
    {"CmpRouter", "12.Name"},
    {"CmpRouter", "13.Name"},
    {"CmpRouter", "14.Name"},
    {"CmpRouter", "15.Name"},
    {"CmpLog", "SysCpuHandling.Filter"},
    {"CmpLog", "SysCpuHandling.Mask"},
    {"SysTarget", "TargetVersionMask"},
    {"CmpDevice", "TargetVersionMask"},
    {"SysTarget", "TargetVersionCompatibilityMask"},
    {"CmpDevice", "TargetVersionCompatibilityMask"},
    {"SysSocket", "Adapter.0.NameUnicode"},
    {"SysSocket", "Adapter.0.Name"},
    {"SysSocket", "Adapter.0.NameUnicode"},
    {"SysSocket", "Adapter.0.Name"},
    {"SysSocket", "Adapter.0.NameUnicode"},
    {"SysSocket", "Adapter.0.Name"},
    {"SysSocket", "Adapter.0.NameUnicode"},
    {"SysSocket", "Adapter.0.Name"},
    {"CmpMemGC", "EnableCyclicMemGcCheck"},
    {"CmpChannelMgr", "ChannelTimeoutMs"},
    {"CmpChannelMgr", "PackageLogFilter"},
    {"CmpChannelServer", "EnableLogger"},
    {"CmpChannelServer", "BufferSize"},
    {"CmpChannelServer", "MaxChannels"},
    {"CmpAsyncMgr", "DefaultTaskPriorityIEC"},
    {"CmpDevice", "OperationMode"},
    {"CmpDevice", "OperationModeCheck"},
    {"CmpLog", "CmpSupervisor.Filter"},
    {"CmpLog", "CmpSupervisor.Mask"},
    {"CmpSupervisor", "CommCycleTimeout"},
    {"CmpSecurityManager", "CreateAllOnStartup"},
    {"CmpLog", "CmpSecurityManager.Filter"},
    {"CmpLog", "CmpSecurityManager.Mask"},
    {"ComponentManager", "CmpSettings.SplitDatabases"},
    {"CmpSettings", "SplitDatabases"},
    {"SysCpuMultiCore", "CpuLoadTrace.Enable"},
    {"SysCpuMultiCore", "PlcLoadTrace.Enable"},
    {"CmpSrv", "AsyncServices"},
    {"CmpApp", "AsyncServices"},
    {"CmpFileTransfer", "AsyncServices"},
    {"CmpBlkDrvTcp", "MaxServerConnections"},
    {"CmpBlkDrvTcp", "EnableClient"},
    {"CmpBlkDrvTcp", "EnableServer"},
    {"CmpBlkDrvTcp", "ListenPort"},
    {"CmpBlkDrvTcp", "InactivityTimeout"},
    {"CmpBlkDrvTcp", "LocalAccessOnly"},
    {"CmpBlkDrvTcp", "LocalAddress"},
    {"CmpBlkDrvTcp", "PeerAddress"},
    {"CmpBlkDrvTcp", "ipaddress"},
    {"SysTarget", "NodeNameUnicode"},
    {"SysTarget", "NodeName"},
    {"SysTarget", "NodeNameUnicode"},
    {"SysTarget", "NodeName"},
    {"CmpBlkDrvTcp", "Name"},
    {"SysTarget", "DeviceNameUnicode"},
    {"SysTarget", "DeviceName"},
    {"SysTarget", "SerialNumber"},
    {"SysTask", "OSPriority.Normal.Base"},
    {"SysTask", "OSPriority.Normal.End"},
    {"SysTask", "OSPriority.Normal.Base"},
    {"SysTask", "OSPriority.Normal.End"},
    {"CmpSecureChannel", "SECURITY.CommunicationMode"},
    {"CmpSecureChannel", "SECURITY.CreateSelfSignedCert"},
    {"SysTask", "OSPriority.High.Base"},
    {"SysTask", "OSPriority.High.End"},
    {"SysTask", "OSPriority.High.Base"},
    {"SysTask", "OSPriority.High.End"},
    {"CM", "CommCycleInterval"},
};

// A configuration of about the given size: the sections of an application's
// own settings (four keys and a comment each) fill half of it, then come the
// runtime's sections, the log section with a long list of filters (the other
// half) among them.
std::string Configuration(size_t size) {
  // The runtime's sections end up at the start, in the middle and at the very end of the text, so
  // the keys that exist lie at very different depths of the file.
  std::string text =
      "[CmpSettings]\nIsWriteProtected=1\n\n[ComponentManager]\nComponent.0=CmpApp\n\n"
      "[SysFile]\nFilePath=/NAND/\nPlcLogicPrefix=1\n\n";
  // For 1 MiB (1048576 bytes) the tail is 524288, so the area sections stop with the first block
  // that brings the text to 524288 bytes or more, after roughly 5000 of them.
  const size_t tail = size / 2;
  char line[160];
  for (int i = 0; text.size() < size - tail; i++) {
    // A block has 86 fixed characters plus the digits, about 110 at the 8 MiB size, so it fits the
    // 160 byte buffer; a longer pattern would be cut off by snprintf without notice. Area 2 gets
    // Start=8192. At 8 MiB the index stays below 50000, which keeps i * 4096 within an int.
    snprintf(line, sizeof line,
             "[Application.Area%d]\n; area %d of the application\nStart=%d\nSize=4096\nRetain=0\nName=\"Area %d\"\n\n",
             i, i, i * 4096, i);
    text += line;
  }
  // The log section must come last in this piece: it has no closing header, so the filter lines
  // appended by the next loop still belong to it.
  text +=
      "[CmpRouter]\n0.MainNet=BlkDrvTcp\n0.NumSubnets=0\n\n[CmpBlkDrvTcp]\nListenPort=11740\nLocalAddress=127.0.0.1\n\n"
      "[SysTarget]\nNodeName=bench\n\n[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.Enable=1\n";
  // The size is tested before each pair of lines, so the text can pass the wanted size by less
  // than one pair.
  for (int i = 0; text.size() < size; i++) {
    snprintf(line, sizeof line, "Application.Module%d.Filter=0xFFFFFFFF\nApplication.Module%d.Mask=0x%08X\n", i, i, i);
    text += line;
  }
  // The new header ends the log section. This part is added after the size test, so the result is
  // slightly larger than asked for, and a reader has to get past the whole filter list to find
  // this key.
  text += "\n[SysTask]\nOSPriority.Normal.Base=0\n";
  return text;
}

// Milliseconds on the monotonic clock, which setting the system time does not move: 2 s and
// 500000000 ns give 2500. Only differences of two calls mean anything. Time spent waiting for the
// file counts too, unlike with a processor time clock.
double NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The runtime's reading: the file read again, then the lookups.
RTS_I32 ReadAsTheRuntime() {
  RTS_I32 sum = 0, value = 0;
  SettgGetIntValue("CmpSettings", "IsWriteProtected", &value, 0, 1);
  for (const Lookup& l : kStartupLookups) {
    char text[128];
    // The size goes in by address, so it is set to the full buffer again for each lookup rather
    // than carried over from the previous one.
    RTS_I32 size = sizeof text;
    SettgGetStringValue(l.section, l.key, text, &size, "", 0);
    // One character of each text goes into the sum, which makes the returned value depend on every
    // lookup; the sum itself has no meaning.
    sum += text[0];
  }
  return sum + value;
}

// The same bytes read line by line.
size_t ReadLineByLine(const std::string& path) {
  // Returns the number of lines holding a '='. One area block of seven lines adds 4, as its
  // header, comment and blank line have none. A file that cannot be opened gives 0, the same as a
  // file without any '='.
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  // getline allocates and enlarges this buffer itself, which requires the null pointer and zero
  // room at the start. The buffer is reused from line to line and freed once after the loop, which
  // is also right if no line was read.
  char* line = nullptr;
  size_t room = 0, found = 0;
  ssize_t length;
  while ((length = getline(&line, &room, f)) >= 0) found += memchr(line, '=', static_cast<size_t>(length)) != nullptr;
  free(line);
  fclose(f);
  return found;
}

// Writes a configuration of the given number of MiB, starts a small runtime on it and times both
// readers once per iteration. Writing and starting happen before the loop and so stay out of the
// figures.
void BM_SettingsReadAgainstLines(benchmark::State& state) {
  TestDevice device;
  // The shift turns MiB into bytes: 1 becomes 1048576, 8 becomes 8388608. The file must be written
  // before the runtime below is constructed on it.
  device.writeConfig(Configuration(static_cast<size_t>(state.range(0)) << 20));
  CMTestRuntime rt({CMP_ROW(CmpSettings), CMP_ROW(SysFile)}, TestDevice::kConfigFile, 0);
  if (rt.result() != ERR_OK) {
    state.SkipWithError("runtime did not start");
    return;
  }
  // The baseline uses plain fopen, so it needs the path on the host rather than the path the
  // runtime is given.
  const std::string path = device.host(TestDevice::kConfigHostFile);
  std::vector<double> ratios, ours, lines;
  bool oursFirst = true;
  for (auto _ : state) {
    double oursMs = 0, linesMs = 0;
    for (int turn = 0; turn < 2; turn++) {
      const double start = NowMs();
      // With oursFirst true, turn 0 runs our reader and turn 1 the baseline; with false, turn 0
      // runs the baseline and turn 1 ours. Either way each runs exactly once per iteration.
      // Swapping the order spreads any gain from running second, such as a warm file cache, over
      // both.
      if ((turn == 0) == oursFirst) {
        benchmark::DoNotOptimize(ReadAsTheRuntime());
        oursMs = NowMs() - start;
      } else {
        benchmark::DoNotOptimize(ReadLineByLine(path));
        linesMs = NowMs() - start;
      }
    }
    oursFirst = !oursFirst;
    ours.push_back(oursMs);
    lines.push_back(linesMs);
    // A baseline time of zero gives the ratio 0 instead of a division by zero; that 0 still takes
    // part in the median.
    ratios.push_back(linesMs > 0 ? oursMs / linesMs : 0);
  }
  // Takes its vector by value because it sorts it: the callers' lists keep their order. Of 15
  // values it picks index 7, the middle one; of an even number, the upper of the two middle ones;
  // of none, 0.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  state.counters["reader_ms"] = median(ours);
  state.counters["lines_ms"] = median(lines);
  // The median of the pair ratios, not the ratio of the two medians. Pairs of 10/2, 12/3 and 9/3
  // ms give 5, 4 and 3, so 4, while the medians 10 and 3 would give 3.33.
  state.counters["ratio"] = median(ratios);
  printf("configuration of %d MiB: reader %.2f ms, line by line %.2f ms, median ratio of %zu pairs %.2f\n",
         static_cast<int>(state.range(0)), median(ours), median(lines), ratios.size(), median(ratios));
}
// The fixed count keeps the library from calling the function repeatedly to find one, which would
// write the file and start the runtime each time. Its own time per iteration covers both readers
// together, so compare the counters instead.
BENCHMARK(BM_SettingsReadAgainstLines)->Arg(1)->Arg(8)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace
