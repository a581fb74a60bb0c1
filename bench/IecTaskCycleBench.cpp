// One cycle of an IEC task (IecTaskCycle) whose code returns at once,
// against what a cycle cannot do without: the clock read twice and the same
// code called through a pointer with the same IEC_TASK_CALL record (32 bytes
// on the host). Both run in the same runtime task, the way an IEC task's
// operating-system task runs its cycles, in interleaved pairs of batches,
// alternately first; the ns per cycle of each and the median ratio of the
// pairs are printed. Goal: within 3. The guarded call's own share is what
// SysExceptBench shows.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "BenchStats.h"
#include "CMTestRuntime.h"
#include "CmpApp.h"
#include "CmpAuditTrail.h"
#include "CmpChecksum.h"
#include "CmpEventMgr.h"
#include "CmpHostAreaProvider.h"
#include "CmpIecTask.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpRetain.h"
#include "CmpSchedule.h"
#include "CmpSessionInformation.h"
#include "CmpSettings.h"
#include "CmpSupervisor.h"
#include "CmpTraceMgr.h"
#include "CmpUserMgr.h"
#include "SysCpuHandling.h"
#include "SysCpuMultiCore.h"
#include "SysDir.h"
#include "SysExcept.h"
#include "SysFile.h"
#include "SysMem.h"
#include "SysOut.h"
#include "SysSem.h"
#include "SysTask.h"
#include "SysTime.h"
#include "TestDevice.h"

namespace {

constexpr int kPairs = 31;
constexpr int kCyclesPerBatch = 20000;
constexpr RTS_UI8 kReturnOpcode = 0xC3;  // the code of the task: it returns at once

// An application of one code and one data area at the addresses its
// configuration names.
constexpr const char* kConfig =
    "[SysFile]\nFilePath=/NAND/\nPlcLogicPrefix=1\n"
    "[CmpApp]\nBench.Area.0.Address=0x46000000\nBench.Area.1.Address=0x46100000\n";
constexpr APP_AREA_DESC kLayout[] = {{0x1000, 0, APP_AREA_TYPE_CODE}, {0x1000, 1, APP_AREA_TYPE_DATA}};

double NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

struct Run {
  IEC_TASK* task = nullptr;
  std::vector<double> cycleNs, baselineNs;
  std::atomic<bool> done{false};
};

// The baseline: what every cycle does at least.
__attribute__((noinline)) void BaselineCycle(IEC_TASK* pTask) {
  RTS_UI64 start = 0, end = 0;
  SysTimeGetUs(&start);
  IEC_TASK_CALL call{pTask->pTaskDesc, reinterpret_cast<IEC_APPLICATION_HEAD*>(pTask->pApp), pTask, 0};
  benchmark::DoNotOptimize(call);
  pTask->pTaskDesc->pfEntry(&call);
  SysTimeGetUs(&end);
  benchmark::DoNotOptimize(end - start);
}

void Measure(SYS_TASK_PARAM* p) {
  auto* run = static_cast<Run*>(p->pParam);
  SysTaskEnter(p->hTask);
  for (int pair = 0; pair < kPairs; ++pair) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool ours = (turn == 0) == (pair % 2 == 0);
      const double start = NowNs();
      for (int i = 0; i < kCyclesPerBatch; ++i) {
        if (ours) benchmark::DoNotOptimize(IecTaskCycle(run->task, 0));
        else BaselineCycle(run->task);
      }
      const double ns = (NowNs() - start) / kCyclesPerBatch;
      (ours ? run->cycleNs : run->baselineNs).push_back(ns);
    }
  }
  run->done = true;
  SysTaskLeave(p->hTask);
  SysTaskEnd(p->hTask, 0);
}

void BM_IecTaskCycleAgainstClockAndCall(benchmark::State& state) {
  TestDevice device;
  device.writeConfig(kConfig);
  CMTestRuntime rt({CMP_ROW(SysCpuHandling),
                    CMP_ROW(SysMem),
                    CMP_ROW(SysOut),
                    CMP_ROW(SysSem),
                    CMP_ROW(SysTime),
                    CMP_ROW(CmpSettings),
                    CMP_ROW(SysFile),
                    CMP_ROW(CmpLog),
                    CMP_ROW(CmpMemPool),
                    CMP_ROW(CmpChecksum),
                    CMP_ROW(CmpApp),
                    CMP_ROW(CmpEventMgr),
                    CMP_ROW(CmpRetain),
                    CMP_ROW(SysDir),
                    CMP_ROW(SysExcept),
                    CMP_ROW(SysTask),
                    CMP_ROW(CmpUserMgr),
                    CMP_ROW(CmpSupervisor),
                    CMP_ROW(CmpSessionInformation),
                    CMP_ROW(CmpHostAreaProvider),
                    CMP_ROW(CmpAuditTrail),
                    CMP_ROW(SysCpuMultiCore),
                    CMP_ROW(CmpTraceMgr),
                    CMP_ROW(CmpIecTask),
                    CMP_ROW(CmpSchedule)},
                   TestDevice::kConfigFile, 0);
  APPLICATION* app = rt.result() == ERR_OK ? AppCreateApplication("Bench", nullptr, nullptr) : nullptr;
  const RTS_GUID guid{1, 0, 0, {}};
  if (app == nullptr || AppAllocateAreas(app, kLayout, 2, &guid, 0, nullptr, 0) != ERR_OK) {
    state.SkipWithError("no application with areas");
    return;
  }
  // The code, and the description with its name in the data area.
  *static_cast<RTS_UI8*>(app->apAreaBase[0]) = kReturnOpcode;
  auto* desc = static_cast<IEC_TASK_DESC*>(app->apAreaBase[1]);
  char* name = reinterpret_cast<char*>(desc + 1);
  strcpy(name, "BenchTask");
  *desc = IEC_TASK_DESC{};
  desc->ulVersion = 4;
  desc->pszName = name;
  desc->iPriority = 1;
  desc->iKind = IEC_TASK_KIND_CYCLIC;
  desc->bWatchdog = 1;
  desc->pfEntry = reinterpret_cast<IEC_FUNCTION>(app->apAreaBase[0]);
  desc->ulWatchdogSensitivity = 2;
  desc->ulInterval = 10000;
  desc->ulWatchdogTime = 100000;
  desc->iCore = -1;
  AppSetProgramLoaded(app, 1);
  AppSetState(app, APP_STATE_RUN);
  RTS_RESULT result = ERR_FAILED;
  Run run;
  run.task = IecTaskGetDesc(IecTaskCreate(app, desc, &result));
  // Its own operating-system task is never started: the benchmark's task
  // runs the cycles.
  if (result != ERR_OK || IecTaskEnableScheduling(run.task) != ERR_OK) {
    state.SkipWithError("no task");
    return;
  }
  for (auto _ : state) {
    RTS_HANDLE measure =
        SysTaskCreate("IecCycleBench", Measure, &run, SCHED_IEC_PRIORITY_BASE + 1, 0, 0, nullptr, &result);
    if (result != ERR_OK) {
      state.SkipWithError("no task to measure in");
      return;
    }
    SysTaskResume(measure);
    while (!run.done.load()) SysTaskWaitSleep(nullptr, 10);
    SysTaskExit(measure, 1000);
  }
  if (IecTaskGetStatus(desc) & IEC_TASK_STATUS_EXCEPTION) {
    state.SkipWithError("the cycles ended in an exception");
    return;
  }
  std::vector<double> ratios;
  for (size_t i = 0; i < run.cycleNs.size() && i < run.baselineNs.size(); ++i)
    ratios.push_back(run.cycleNs[i] / run.baselineNs[i]);
  state.counters["cycle_ns"] = Median(run.cycleNs);
  state.counters["baseline_ns"] = Median(run.baselineNs);
  state.counters["ratio"] = Median(ratios);
  printf("IecTaskCycle %.1f ns, clock twice and call %.1f ns per cycle, median ratio of %zu pairs %.2f (%u cycles)\n",
         Median(run.cycleNs), Median(run.baselineNs), ratios.size(), Median(ratios),
         static_cast<unsigned>(IecTaskGetStatus(desc) ? desc->ulCycleCount : 0));
}
BENCHMARK(BM_IecTaskCycleAgainstClockAndCall)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
