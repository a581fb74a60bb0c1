// The processor load: one record per core and a load task per record at
// the lowest priority of the scheduler's tasks. The load task runs once
// after every sample and notes when it ran; the time from then to the next
// sample the core had nothing more urgent to do. At the end of each
// measuring period the record's load is the share of the period that was not
// such idle time.
#include <string.h>

#include <atomic>
#include <new>

#include "CMUtils.h"
#include "CmpApp.h"
#include "CmpLog.h"
#include "CmpScheduleInternal.h"
#include "SysCpuMultiCore.h"
#include "SysEvent.h"
#include "SysExcept.h"
#include "SysMem.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

constexpr RTS_UI32 kLoadTaskPriority = 64;
constexpr RTS_UI32 kEndingPriority = 5;  // that of the tick
constexpr RTS_UI32 kFlagRan = 0x1u;      // the load task ran since the last sample
constexpr RTS_UI32 kFlagBusy = 0x2u;     // a sample of the record is running
constexpr RTS_UI32 kFullLoad = 100;
// The load of a period whose start lies after its end (the clock went back).
constexpr RTS_UI32 kLoadClockBack = 1;

struct LoadRecord {
  RTS_HANDLE hWakeEvent;
  RTS_HANDLE hTask;
  RTS_UI64 ullPeriodStart;
  std::atomic<RTS_UI64> ullRunTime;
  RTS_UI32 ulIdleUs;
  RTS_UI32 ulSamples;
  std::atomic<RTS_UI32> ulRuns;
  std::atomic<RTS_UI32> ulFlags;
  std::atomic<RTS_UI32> ulLoad;
  RTS_UI32 ulCore;
};

struct LoadState {
  LoadRecord* pRecords = nullptr;
  RTS_UI32 ulRecords = 0;
  std::atomic<RTS_UI32> bLatch{0};
};
LoadState s_load;

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

bool Measuring() {
  const SchedSettings& s = SchedGetSettings();
  return s.bLoadEnable == 1 || s.ulMaxLoad > 0;
}

void LoadTaskBody(SYS_TASK_PARAM* p) {
  auto* record = static_cast<LoadRecord*>(p->pParam);
  SysTaskEnter(p->hTask);
  while (__atomic_load_n(&p->bExit, __ATOMIC_SEQ_CST) == 0) {
    if (SysEventWait(record->hWakeEvent, SYSEVENT_WAIT_INFINITE) != ERR_OK) continue;
    record->ulRuns.fetch_add(1);
    RTS_UI64 now = 0;
    if (SysTimeGetUs(&now) == ERR_OK) {
      record->ullRunTime.store(now);
      record->ulFlags.fetch_or(kFlagRan);
    }
  }
  SysTaskLeave(p->hTask);
  SysTaskEnd(p->hTask, 0);
}

// The record of the calling task's core; the first one when the core is
// not known or has none.
LoadRecord* RecordOfCallingCore() {
  if (s_load.ulRecords == 0) return nullptr;
  RTS_RESULT result = ERR_OK;
  const RTS_UI32 core = SysMCGetCurrentCoreID(&result);
  if (result == ERR_OK && core < s_load.ulRecords) return &s_load.pRecords[core];
  return &s_load.pRecords[0];
}

void Sample(LoadRecord* pRecord, RTS_UI64 ullGivenNow) {
  if ((pRecord->ulFlags.fetch_or(kFlagBusy) & kFlagBusy) != 0) return;
  RTS_UI64 now = ullGivenNow;
  if (now == 0 || SchedGetSettings().mode == SchedMode::Tick) {
    if (SysTimeGetUs(&now) != ERR_OK) {
      pRecord->ulFlags.fetch_and(~kFlagBusy);
      return;
    }
  }
  const RTS_UI64 runTime = pRecord->ullRunTime.load();
  if ((pRecord->ulFlags.load() & kFlagRan) != 0 && runTime != 0 && runTime <= now)
    pRecord->ulIdleUs += static_cast<RTS_UI32>(now - runTime);
  const RTS_UI64 start = pRecord->ullPeriodStart;
  const RTS_UI64 periodUs = static_cast<RTS_UI64>(SchedGetSettings().ulLoadIntervalMs) * 1000u;
  if (start != 0 && now >= start && now - start < periodUs) {
    pRecord->ulSamples++;
  } else {
    if (start == 0 || pRecord->ulRuns.load() > 0) {
      if (start > now) {
        pRecord->ulLoad.store(kLoadClockBack);
      } else if (start != 0 && now > start) {
        RTS_UI64 idleShare = static_cast<RTS_UI64>(pRecord->ulIdleUs) * 100u / (now - start);
        if (idleShare > kFullLoad) idleShare = kFullLoad;
        pRecord->ulLoad.store(kFullLoad - static_cast<RTS_UI32>(idleShare));
      }
    } else {
      // A whole period in which the load task never got the core.
      pRecord->ulLoad.store(kFullLoad);
    }
    pRecord->ulIdleUs = 0;
    pRecord->ulSamples = 0;
    pRecord->ulRuns.store(0);
    pRecord->ullRunTime.store(0);
    pRecord->ullPeriodStart = now;
    pRecord->ulSamples++;
  }
  pRecord->ulFlags.fetch_and(~kFlagRan);
  if (IsHandle(pRecord->hWakeEvent)) SysEventSet(pRecord->hWakeEvent);
  pRecord->ulFlags.fetch_and(~kFlagBusy);
}

RTS_UI32 Average() {
  if (s_load.ulRecords == 0) return 0;
  RTS_UI64 sum = 0;
  for (RTS_UI32 i = 0; i < s_load.ulRecords; ++i) sum += s_load.pRecords[i].ulLoad.load();
  return static_cast<RTS_UI32>(sum / s_load.ulRecords);
}

bool OnlineChangeRunning() {
  for (APPLICATION* app = AppGetFirstApp(nullptr); app != nullptr; app = AppGetNextApp(app, nullptr))
    if (AppTestOperatingState(app, APP_OP_STATE_ONLINE_CHANGE, nullptr)) return true;
  return false;
}

}  // namespace

RTS_RESULT SchedLoadInit3(void) {
  if (s_load.pRecords != nullptr) return ERR_OK;
  RTS_UI32 records = 1;
  SYSMC_BD* cores = SysMCBDAlloc(nullptr);
  if (cores != nullptr) {
    if (SysMCGetProcessBinding(RTS_INVALID_HANDLE, cores) == ERR_OK && SysMCBDCount(cores, nullptr) > 1)
      records = SysMCGetNumOfCores(nullptr);
    SysMCBDFree(cores);
  }
  if (records < 1) records = 1;
  RTS_RESULT result = ERR_OK;
  auto* memory = static_cast<LoadRecord*>(
      SysMemAllocData(SCHEDULE_COMPONENT_NAME, static_cast<RTS_UI32>(records * sizeof(LoadRecord)), &result));
  if (memory == nullptr) return ERR_NO_MEMORY;
  for (RTS_UI32 i = 0; i < records; ++i) {
    LoadRecord* record = new (&memory[i]) LoadRecord{};
    record->hWakeEvent = RTS_INVALID_HANDLE;
    record->hTask = RTS_INVALID_HANDLE;
    record->ulCore = i;
  }
  s_load.pRecords = memory;
  s_load.ulRecords = records;
  s_load.bLatch.store(0);
  return ERR_OK;
}

RTS_RESULT SchedLoadCreateTasks(void) {
  if (!Measuring()) return ERR_OK;
  for (RTS_UI32 i = 0; i < s_load.ulRecords; ++i) {
    LoadRecord* record = &s_load.pRecords[i];
    if (IsHandle(record->hTask)) continue;
    RTS_RESULT result = ERR_OK;
    record->hWakeEvent = SysEventCreate(nullptr, &result);
    if (result != ERR_OK || !IsHandle(record->hWakeEvent)) {
      record->hWakeEvent = RTS_INVALID_HANDLE;
      continue;
    }
    char name[32];
    CMUtlsnprintf(name, sizeof name, "SchedProcessorLoad%ld", static_cast<long>(record->ulCore));
    record->hTask = SysTaskCreateInGroup(name, SYSMC_TASKGROUP_SYSTEM, LoadTaskBody, record, kLoadTaskPriority, 0, 0,
                                         nullptr, &result);
    if (result != ERR_OK || !IsHandle(record->hTask)) {
      record->hTask = RTS_INVALID_HANDLE;
      SysEventDelete(record->hWakeEvent);
      record->hWakeEvent = RTS_INVALID_HANDLE;
      continue;
    }
    if (s_load.ulRecords > 1) {
      // Out of the group "System", whose binding would take it to that
      // group's core, onto its own.
      SysMCUnbindTaskFromGroup(record->hTask, SysMCFindTaskGroup(SYSMC_TASKGROUP_SYSTEM, 0, nullptr));
      SYSMC_BD* core = SysMCBDAlloc(nullptr);
      if (core != nullptr) {
        SysMCBDSet(core, record->ulCore);
        SysMCSetTaskBinding(core, record->hTask);
        SysMCBDFree(core);
      }
    }
    SysTaskResume(record->hTask);
  }
  return ERR_OK;
}

RTS_RESULT SchedLoadExitTasks(void) {
  for (RTS_UI32 i = 0; i < s_load.ulRecords; ++i) {
    LoadRecord* record = &s_load.pRecords[i];
    if (IsHandle(record->hTask)) {
      // At the lowest priority it may not get its core in time to end.
      SysTaskSetPriority(record->hTask, kEndingPriority);
      SysTaskSetExit(record->hTask);
      SysEventSet(record->hWakeEvent);
      SysTaskExit(record->hTask, SCHED_TASK_EXIT_TIMEOUT_MS);
    }
    record->hTask = RTS_INVALID_HANDLE;
    // The IEC tasks may still sample in their waits: the record stays busy
    // from here on, so that no sample reaches its event once it is gone.
    while ((record->ulFlags.fetch_or(kFlagBusy) & kFlagBusy) != 0) SysTaskYield();
    if (IsHandle(record->hWakeEvent)) SysEventDelete(record->hWakeEvent);
    record->hWakeEvent = RTS_INVALID_HANDLE;
  }
  return ERR_OK;
}

RTS_RESULT SchedLoadExit2(void) {
  if (s_load.pRecords != nullptr) {
    for (RTS_UI32 i = 0; i < s_load.ulRecords; ++i) s_load.pRecords[i].~LoadRecord();
    SysMemFreeData(SCHEDULE_COMPONENT_NAME, s_load.pRecords);
  }
  s_load.pRecords = nullptr;
  s_load.ulRecords = 0;
  return ERR_OK;
}

RTS_RESULT SchedSampleLoad(RTS_UI64* pullNow, RTS_UI32 bAllCores) {
  if (!Measuring() || s_load.ulRecords == 0) return ERR_NOT_INITIALISED;
  const RTS_UI64 now = pullNow != nullptr ? *pullNow : 0;
  if (bAllCores) {
    for (RTS_UI32 i = 0; i < s_load.ulRecords; ++i) Sample(&s_load.pRecords[i], now);
  } else if (LoadRecord* record = RecordOfCallingCore(); record != nullptr) {
    Sample(record, now);
  }
  return ERR_OK;
}

RTS_UI32 SchedCheckLoadWatchdog(void) {
  const SchedSettings& s = SchedGetSettings();
  if (!Measuring() || s.ulMaxLoad == 0 || s_load.ulRecords == 0) return 0;
  const RTS_UI32 load = Average();
  if (load <= s.ulMaxLoad) return 0;
  if (!OnlineChangeRunning() && s_load.bLatch.exchange(1) == 0) {
    LogAdd(STD_LOGGER, CMPID_CmpSchedule, LOG_EXCEPTION, 1, 22, "Processorload watchdog: plcload=%ld, maxplcload=%ld",
           static_cast<long>(load), static_cast<long>(s.ulMaxLoad));
    SchedRaiseLoadWatchdog();
  }
  // A new measurement begins.
  for (RTS_UI32 i = 0; i < s_load.ulRecords; ++i) {
    LoadRecord* record = &s_load.pRecords[i];
    if ((record->ulFlags.fetch_or(kFlagBusy) & kFlagBusy) != 0) continue;
    record->ulLoad.store(0);
    record->ullPeriodStart = 0;
    record->ullRunTime.store(0);
    record->ulIdleUs = 0;
    record->ulSamples = 0;
    record->ulRuns.store(0);
    record->ulFlags.fetch_and(~kFlagBusy);
  }
  return 1;
}

void SchedLoadTasksReleased(void) { s_load.bLatch.store(0); }

extern "C" {

RTS_UI32 SchedGetProcessorLoad(RTS_RESULT* pResult) {
  if (!Measuring() || s_load.ulRecords == 0) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, 0u);
  return CMUtlAnswer(pResult, ERR_OK, Average());
}

RTS_UI32 SchedGetProcessorLoadOfCore(RTS_I32 iCore, RTS_RESULT* pResult) {
  if (!Measuring() || s_load.ulRecords == 0) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, 0u);
  if (iCore == -1) return CMUtlAnswer(pResult, ERR_OK, Average());
  for (RTS_UI32 i = 0; i < s_load.ulRecords; ++i)
    if (iCore >= 0 && s_load.pRecords[i].ulCore == static_cast<RTS_UI32>(iCore))
      return CMUtlAnswer(pResult, ERR_OK, s_load.pRecords[i].ulLoad.load());
  return CMUtlAnswer(pResult, ERR_PARAMETER, 0u);
}

void schedgetprocessorload(schedgetprocessorload_struct* p) {
  if (p != nullptr) p->Result = SchedGetProcessorLoad(p->pResult);
}

}  // extern "C"
