// One cycle of an IEC task, the calls into IEC code, the cycle and jitter
// statistics, the watchdog and the reaction to an exception.
//
// The cycle takes no lock while no exclusive section is pending: atomic bit
// operations, two clock reads and the statistics arithmetic. The statistics
// and the watchdog's counters are written by the task and read (the watchdog
// also written) by the scheduler and by services while it runs, so each is
// one single access.
#include <string.h>

#include "CMUtils.h"
#include "CmpIecTaskInternal.h"
#include "CmpSchedule.h"
#include "SysCpuMultiCore.h"
#include "SysExcept.h"
#include "SysSem.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

// Applied to an exception code before it is compared with RTSEXCPT_WATCHDOG, so codes that differ
// only above the low twelve bits take the same branch.
constexpr RTS_UI32 kWatchdogCodeMask = 0xFFFu;
constexpr RTS_UI32 kNotifyOnly = 0x80000000u;
constexpr RTS_UI32 kExceptionNameSize = 32;
constexpr RTS_UI32 kHistogramGrain = 200;
constexpr RTS_UI16 kMaxU16 = 0xFFFFu;
constexpr RTS_UI32 kMaxCoresForBinding = 32;
constexpr RTS_UI32 kTaskGapStepMs = 1;

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// The state and the operating-state flags of the application, read as the
// application manager reads them, without a call for each in every cycle.
RTS_UI32 StateOf(const APPLICATION* pApp) {
  // std::atomic_ref is bound to a non-const word here, hence the const_cast; the access itself
  // only loads.
  return std::atomic_ref<RTS_UI32>(const_cast<RTS_UI32&>(pApp->ulState)).load();
}
RTS_UI32 OpStateOf(const APPLICATION* pApp) {
  return std::atomic_ref<RTS_UI32>(const_cast<RTS_UI32&>(pApp->ulOpState)).load();
}

// A null handle counts as a call from outside, just as the two special handles do. Such callers
// have no task record, so a fault in their call is only returned and not turned into a task
// exception.
bool IsOutsideCall(RTS_HANDLE hTask) {
  return hTask == IECTASK_OUTSIDE_CALL || hTask == IECTASK_OUTSIDE_CALL2 || hTask == nullptr;
}

// The load and the store are a single access each, but the pair is not one atomic step: a change
// made by another thread in between is overwritten.
template <typename T>
void Add(T& word, T value) {
  IecStore(word, static_cast<T>(IecLoad(word) + value));
}

RTS_UI16 SaturatingIncrement(RTS_UI16 count) { return count < kMaxU16 ? static_cast<RTS_UI16>(count + 1) : count; }

// The jitter entries of the description.
void ClearJitter(IEC_TASK* pTask) {
  IEC_TASK_DESC* desc = pTask->pTaskDesc;
  IecStore(desc->iJitter, 0);
  IecStore(desc->iJitterMin, 0);
  IecStore(desc->iJitterMax, 0);
}

// Must run after the IEC code of the cycle, because bWatchdogOffInCycle can be set during it and
// then suppresses the jitter. With an interval of 1000, a previous start of 5000 and a start of
// 6030, the period is 1030 and the jitter 30.
void JitterStatistics(IEC_TASK* pTask) {
  IEC_TASK_DESC* desc = pTask->pTaskDesc;
  const RTS_UI64 interval = IecLoad(desc->ulInterval);  // IEC code and the exports may change it
  if (desc->iKind != IEC_TASK_KIND_CYCLIC && desc->iKind != IEC_TASK_KIND_EXTERNAL_EVENT) return;
  if (interval == 0 || IecHasStatus(desc, IEC_TASK_STATUS_STATISTICS_OFF) || IecLoad(pTask->bWatchdogOffInCycle))
    return;
  const RTS_UI64 start = IecStartTime(pTask);
  const RTS_UI64 previous = IecLoad(pTask->ullPreviousStart);
  RTS_UI64 period = interval;
  // Without a previous start, or after the statistics were invalidated, the expected release is
  // anchored at this start and the period taken as the interval, so this first cycle yields a
  // jitter of 0.
  if (previous != 0 && IecLoad(pTask->bStatisticsValid)) {
    period = start - previous;
    Add(pTask->ullExpectedRelease, interval);
  } else {
    IecStore(pTask->ullExpectedRelease, start);
    IecStore(pTask->bStatisticsValid, 1u);
  }
  IecStore(pTask->ullPeriod, period);

  // Release jitter is measured against a grid of expected releases and not against the previous
  // start. Anchored at 5000 with an interval of 1000, a start at 6030 gives 30 and, as the minimum
  // is still 0, moves the grid to 6030. A start at 7010 is then expected at 7030, gives -20 and
  // moves the grid again, to 7010.
  const auto release = static_cast<RTS_I64>(start - IecLoad(pTask->ullExpectedRelease));
  IecStore(pTask->llReleaseJitter, release);
  if (release > IecLoad(pTask->llReleaseJitterMax)) IecStore(pTask->llReleaseJitterMax, release);
  if (release < IecLoad(pTask->llReleaseJitterMin) || IecLoad(pTask->llReleaseJitterMin) == 0) {
    // The grid is anchored anew at the earliest release.
    IecStore(pTask->llReleaseJitterMin, release);
    IecStore(pTask->ullExpectedRelease, start);
  }

  const auto jitter = static_cast<RTS_I32>(static_cast<RTS_I64>(period) - static_cast<RTS_I64>(interval));
  IecStore(desc->iJitter, jitter);
  // Zero marks both extremes as unset, so the next jitter is taken whatever its sign.
  if (jitter < IecLoad(desc->iJitterMin) || IecLoad(desc->iJitterMin) == 0) IecStore(desc->iJitterMin, jitter);
  if (jitter > IecLoad(desc->iJitterMax) || IecLoad(desc->iJitterMax) == 0) IecStore(desc->iJitterMax, jitter);

  const RTS_UI64 latency = start - IecLoad(pTask->ullLastActivation);
  IecStore(pTask->ullLatency, latency);
  if (latency < IecLoad(pTask->ullLatencyMin) || IecLoad(pTask->ullLatencyMin) == 0)
    IecStore(pTask->ullLatencyMin, latency);
  if (latency > IecLoad(pTask->ullLatencyMax)) IecStore(pTask->ullLatencyMax, latency);

  IecCountJitter(pTask->pJitterHistogram, pTask->ulNumJitterEntries, IecLoad(desc->iJitterMin),
                 IecLoad(desc->iJitterMax), jitter);
  if (g_iecTask.settings.bTaskTrace) IecTraceJitter(pTask, jitter);
}

// The cycle count advances on the early paths too, because IecTaskCheckWatchdog uses it to tell
// one cycle from the next. A cycle with the watchdog switched off clears the jitter entries and
// leaves the cycle times as they are.
void CycleStatistics(IEC_TASK* pTask, RTS_UI64 ullEnd) {
  IEC_TASK_DESC* desc = pTask->pTaskDesc;
  const bool watchdogOff = IecLoad(pTask->bWatchdogOffInCycle) != 0;
  const RTS_UI32 count = IecLoad(desc->ulCycleCount);
  if (IecHasStatus(desc, IEC_TASK_STATUS_STATISTICS_OFF)) {
    if (watchdogOff) ClearJitter(pTask);
    IecStore(desc->ulCycleCount, count + 1);
    return;
  }
  if (watchdogOff) {
    ClearJitter(pTask);
    if (count == 0) IecStore(pTask->ullCycleTimeSum, RTS_UI64{0});
    IecStore(desc->ulCycleCount, count + 1);
    return;
  }
  const auto last = static_cast<RTS_UI32>(ullEnd - IecStartTime(pTask));
  IecStore(desc->ulLastCycleTime, last);
  if (last > IecLoad(desc->ulMaxCycleTime)) IecStore(desc->ulMaxCycleTime, last);
  const RTS_UI32 shortest = IecLoad(desc->ulMinCycleTime);
  if (shortest == 0 || shortest > last) IecStore(desc->ulMinCycleTime, last);
  // A count of zero starts a new sum, so clearing ulCycleCount alone is enough to discard the old
  // total.
  const RTS_UI64 before = count == 0 ? 0 : IecLoad(pTask->ullCycleTimeSum);
  const RTS_UI64 sum = before + last;
  const RTS_UI32 counted = count + 1;
  // Either the 32-bit count or the 64-bit sum has wrapped. Sum, extremes and count restart
  // together, since an average over a wrapped value would be meaningless; this also keeps the
  // division below from dividing by zero.
  if (counted == 0 || sum < before) {
    IecStore(pTask->ullCycleTimeSum, RTS_UI64{0});
    IecStore(desc->ulMaxCycleTime, 0u);
    IecStore(desc->ulMinCycleTime, 0u);
    IecStore(desc->ulCycleCount, 0u);
    return;
  }
  IecStore(pTask->ullCycleTimeSum, sum);
  IecStore(desc->ulCycleCount, counted);
  // With a sum of 900 over three cycles and a fourth of 500, the average becomes 1400 / 4 = 350.
  IecStore(desc->ulAverageCycleTime, static_cast<RTS_UI32>(sum / counted));
}

// Stores the core the calling task is bound to, when it is exactly one.
void StoreBoundCore(IEC_TASK* pTask) {
  if (g_iecTask.ulCores == 0 || g_iecTask.ulCores > kMaxCoresForBinding) return;
  RTS_RESULT result = ERR_FAILED;
  const RTS_UI32 core = SysMCGetCurrentCoreID(&result);
  if (result == ERR_OK && IecLoad(pTask->pTaskDesc->usLastCore) != core)
    IecStore(pTask->pTaskDesc->usLastCore, static_cast<RTS_UI16>(core));
}

// Waits for an exclusive section of the application to end.
void WaitForExclusiveSection(APPLICATION* pApp) {
  // Entering blocks while the section's owner holds the semaphore, and leaving at once means the
  // caller holds nothing afterwards. Without a semaphore the function returns immediately.
  if (!IsHandle(pApp->hLock)) return;
  SysSemEnter(pApp->hLock);
  SysSemLeave(pApp->hLock);
}

void LogPosition(APPLICATION* pApp, RTS_UI32 ulException, const SYSCPU_CONTEXT& context) {
  RTS_UI16 area = 0;
  RTS_UI32 offset = 0;
  // The program counter is resolved to a code area and offset. An offset of 0 or 0xFFFFFFFF is
  // treated as not located, and then the raw instruction pointer is logged. The name in the log is
  // that of the application passed in, not of the one the address was found in.
  const APPLICATION* located = AppLocateAddress(reinterpret_cast<const void*>(context.Pc), &area, &offset);
  const char* appName = pApp != nullptr ? pApp->szName : "";
  if (located != nullptr && offset != 0 && offset != 0xFFFFFFFFu) {
    LogAdd(STD_LOGGER, CMPID_CmpIecTask, LOG_EXCEPTION, ulException, 3,
           "*SOURCEPOSITION* App=[<app>%s</app>] area=<area>%d</area>, offset=<off>%ld</off>", appName,
           static_cast<int>(area), static_cast<long>(offset));
  } else {
    LogAdd(STD_LOGGER, CMPID_CmpIecTask, LOG_EXCEPTION, ulException, 3,
           "*EXCEPTION POSITION*: IP=<ip>0x%p</ip> (no IEC context could be retrieved)",
           reinterpret_cast<void*>(context.Pc));
  }
}

// A processor-load watchdog without a task: every application's tasks stop.
RTS_RESULT ProcessorLoadException(const char* pszName) {
  for (APPLICATION* app = AppGetFirstApp(nullptr); app != nullptr; app = AppGetNextApp(app, nullptr)) {
    // An application already stopped for this same reason is passed over, so a repeated report
    // does not raise its exception again.
    if (AppTestOperatingState(app, APP_OP_STATE_EXCEPTION, nullptr) &&
        app->ulExceptionCode == RTSEXCPT_PROCESSORLOAD_WATCHDOG)
      continue;
    // Scheduling is disabled before AppException is called, so that no new regular cycle gets past
    // the check in IecTaskCycle meanwhile. Tasks without an active watchdog whose last or average
    // cycle time exceeds the interval are marked as being in exception already here. With an
    // interval of 10000, a last time of 12000 and an average of 9000, a task is outside its
    // interval, since both values must fit.
    IecForEachValid(app, [](IEC_TASK* t) {
      const IEC_TASK_DESC* desc = t->pTaskDesc;
      const bool watchdogOn = IecHasStatus(desc, IEC_TASK_STATUS_WATCHDOG_ENABLED) &&
                              IecHasStatus(desc, IEC_TASK_STATUS_WATCHDOG_NOT_SUSPENDED);
      const bool withinInterval =
          IecLoad(desc->ulLastCycleTime) <= desc->ulInterval && IecLoad(desc->ulAverageCycleTime) <= desc->ulInterval;
      IecSetFlag(t, IECTASK_FLAG_SCHEDULING_DISABLED, true);
      if (!watchdogOn && !withinInterval) {
        IecSetFlag(t, IECTASK_FLAG_IN_EXCEPTION, true);
        IecSetStatus(t->pTaskDesc, IEC_TASK_STATUS_EXCEPTION, true);
      }
      return ERR_OK;
    });
    AppException(app, RTSEXCPT_PROCESSORLOAD_WATCHDOG);
    // The second pass marks every valid task, including those that kept within their interval,
    // because the whole application stops.
    IecForEachValid(app, [](IEC_TASK* t) {
      IecSetFlag(t, IECTASK_FLAG_STOP_REQUESTED, true);
      IecSetStatus(t->pTaskDesc, IEC_TASK_STATUS_EXCEPTION, true);
      return ERR_OK;
    });
  }
  LogAdd(STD_LOGGER, CMPID_CmpIecTask, LOG_EXCEPTION, RTSEXCPT_PROCESSORLOAD_WATCHDOG, 3,
         "*EXCEPTION* [<excpt>%s</excpt>] occurred in: App=[<app>all</app>], Task=[<task>all</task>]", pszName);
  return ERR_OK;
}

// A pseudo task record of the pool.
IEC_TASK* PseudoRecord(RTS_HANDLE hTask) {
  if (!IsHandle(hTask) || !IsHandle(g_iecTask.hPseudoPool)) return nullptr;
  // A successful check leaves the pool locked, so the unlock belongs to that path only. The magic
  // number then tells a pseudo record from another block of the pool.
  if (MemPoolIsValidBlock(g_iecTask.hPseudoPool, hTask) != ERR_OK) return nullptr;
  MemPoolUnlock(g_iecTask.hPseudoPool);
  auto* record = static_cast<IEC_TASK*>(hTask);
  return record->ulTaskId == IECTASK_PSEUDO_MAGIC ? record : nullptr;
}

}  // namespace

// Counts the jitter in the first entry whose bound lies above its absolute
// value. A jitter above every bound spreads the bounds evenly over the
// largest jitter seen; the counts go with their ranges into the new entries.
// Bounds and counts stop at their largest value instead of wrapping.
void IecCountJitter(IEC_JITTER_ENTRY* histogram, RTS_UI32 entries, RTS_I32 iJitterMin, RTS_I32 iJitterMax,
                    RTS_I32 iJitter) {
  if (entries == 0 || histogram == nullptr) return;
  // Widened to 64 bits before the sign is turned, because the smallest 32-bit value has no
  // positive counterpart in 32 bits.
  const RTS_UI64 magnitude =
      iJitter < 0 ? static_cast<RTS_UI64>(-static_cast<RTS_I64>(iJitter)) : static_cast<RTS_UI64>(iJitter);
  for (RTS_UI32 e = 0; e < entries; ++e) {
    // A bound is exclusive: with bounds 300 and 600, a jitter of 300 is counted in the second
    // entry.
    if (histogram[e].usUpperBound <= magnitude) continue;
    RTS_UI16& count = iJitter < 0 ? histogram[e].usNegative : histogram[e].usPositive;
    count = SaturatingIncrement(count);
    return;
  }
  const RTS_I64 smallest = iJitterMin;
  const RTS_UI64 below = smallest < 0 ? static_cast<RTS_UI64>(-smallest) : static_cast<RTS_UI64>(smallest);
  const RTS_UI64 above = iJitterMax > 0 ? static_cast<RTS_UI64>(iJitterMax) : 0;
  const RTS_UI64 largest = below > above ? below : above;
  // The largest jitter is rounded up to the next multiple of the grain before it is divided. With
  // four entries and a largest jitter of 1000 this gives 200 * 6 / 4 = 300, so the new bounds are
  // 300, 600, 900 and 1200. With very many entries the division can yield 0, which the next line
  // raises to 1 because target divides by step.
  RTS_UI64 step = kHistogramGrain * (largest / kHistogramGrain + 1) / entries;
  if (step == 0) step = 1;
  // The new entry of an old one: the first whose new bound reaches the old
  // bound. These grow with the old bounds, so the counts that move down are
  // moved in ascending order and those that move up in descending order,
  // and no count is read after it was overwritten.
  auto target = [&](RTS_UI32 e) {
    // Rounds the old bound up to whole steps. With a step of 300, old bounds of 100, 200 and 300
    // fall into entry 0 and one of 400 into entry 1. A bound of 0, as left by a statistics reset,
    // also maps to entry 0, and anything beyond the end goes to the last entry.
    const RTS_UI64 k = (histogram[e].usUpperBound + step - 1) / step;
    return static_cast<RTS_UI32>(k == 0 ? 0 : (k - 1 < entries ? k - 1 : entries - 1));
  };
  auto move = [&](RTS_UI32 from, RTS_UI32 to) {
    // Without this check an entry that keeps its place would add its counts to itself and then
    // clear them.
    if (from == to) return;
    IEC_JITTER_ENTRY& source = histogram[from];
    IEC_JITTER_ENTRY& dest = histogram[to];
    const RTS_UI32 negative = static_cast<RTS_UI32>(dest.usNegative) + source.usNegative;
    const RTS_UI32 positive = static_cast<RTS_UI32>(dest.usPositive) + source.usPositive;
    dest.usNegative = static_cast<RTS_UI16>(negative < kMaxU16 ? negative : kMaxU16);
    dest.usPositive = static_cast<RTS_UI16>(positive < kMaxU16 ? positive : kMaxU16);
    source.usNegative = source.usPositive = 0;
  };
  for (RTS_UI32 e = 0; e < entries; ++e)
    if (target(e) <= e) move(e, target(e));
  for (RTS_UI32 e = entries; e-- > 0;)
    if (target(e) > e) move(e, target(e));
  // The bounds are rewritten only after both passes, because target still reads the old ones.
  for (RTS_UI32 e = 0; e < entries; ++e) {
    const RTS_UI64 bound = (e + 1) * step;
    histogram[e].usUpperBound = static_cast<RTS_UI16>(bound < kMaxU16 ? bound : kMaxU16);
  }
}

extern "C" {

// Runs the checks that may refuse the cycle, then the IEC code, then the statistics and the
// watchdog. ERR_CALL_AGAIN means that the cycle is not due in the present state, ERR_FAILED that
// no program or entry is available. A call with bOutputsCycle set bypasses the scheduling lock and
// the wait for exclusive sections, and leaves the start time and the in-cycle bit alone.
RTS_RESULT IecTaskCycle(IEC_TASK* pTask, RTS_UI32 bOutputsCycle) {
  if (!IsHandle(pTask) || !IecHasStatus(pTask->pTaskDesc, IEC_TASK_STATUS_VALID)) return ERR_PARAMETER;
  IEC_TASK_DESC* desc = pTask->pTaskDesc;
  APPLICATION* app = pTask->pApp;
  const IecTaskSettings& settings = g_iecTask.settings;
  const bool outputsCycle = bOutputsCycle != 0;
  // Cleared before the checks below, so a cycle they refuse has used up its activation as well.
  IecSetStatus(desc, IEC_TASK_STATUS_ACTIVATED, false);
  const RTS_UI32 opState = OpStateOf(app);
  if (!(opState & APP_OP_STATE_PROGRAM_LOADED)) return ERR_FAILED;
  if (IecHasFlag(pTask, IECTASK_FLAG_SCHEDULING_DISABLED) && !outputsCycle) return ERR_CALL_AGAIN;

  const RTS_UI32 state = StateOf(app);
  const bool singleCycle = !outputsCycle && (opState & APP_OP_STATE_SINGLE_CYCLE) != 0;
  bool onlyOutputs = false;
  if (singleCycle) {
    // The single cycle marks its tasks inside an exclusive section.
    WaitForExclusiveSection(app);
    if (!IecHasStatus(desc, IEC_TASK_STATUS_SINGLE_CYCLE)) return ERR_CALL_AGAIN;
    IecSetStatus(desc, IEC_TASK_STATUS_OUTPUTS_ONLY, false);
  } else if (state == APP_STATE_RUN || state == APP_STATE_HALT_ON_BP) {
    IecSetStatus(desc, IEC_TASK_STATUS_OUTPUTS_ONLY, false);
    if (settings.bWatchdogDuringIoUpdate) IecSetStatus(desc, IEC_TASK_STATUS_WATCHDOG_ENABLED, true);
  } else {
    onlyOutputs = true;
    IecSetFlag(pTask, IECTASK_FLAG_WATCHDOG_WAS_OFF, false);
  }
  if (settings.bSimpleCycle && state == APP_STATE_STOP) return ERR_CALL_AGAIN;
  if (pTask->pfEntry == nullptr) return ERR_FAILED;
  if (settings.bTaskTrace) IecTraceSample(pTask, 1);
  // The semaphore is touched only when one of the two flags is set, which keeps the usual cycle
  // free of locks.
  if (!outputsCycle && (g_iecTask.bAllLocked.load() || g_iecTask.bExclusivePending.load()))
    WaitForExclusiveSection(app);
  if (desc->ulVersion >= 3) StoreBoundCore(pTask);

  if (!outputsCycle) {
    // The old start has to be saved before it is overwritten; JitterStatistics derives the period
    // from the pair.
    IecStore(pTask->ullPreviousStart, IecStartTime(pTask));
    IecSetStartTime(pTask, IecNowUs());
  }
  // Cleared before the IEC code runs, so a value found set afterwards belongs to this cycle.
  IecStore(pTask->bWatchdogOffInCycle, 0u);
  // IecTaskWaitForTaskGap waits for this bit to clear, and IecTaskCheckWatchdog does not judge a
  // task without it. It is therefore set after the new start time is stored, or the old start
  // could be taken for an overrun.
  if (!outputsCycle) IecSetStatus(desc, IEC_TASK_STATUS_IN_CYCLE, true);
  // Consistent reads see that a cycle began (the bit is cleared when one is
  // asked for).
  if (!(std::atomic_ref<RTS_UI32>(app->ulConsistency).load() & APP_CONSISTENCY_CYCLE))
    SysCpuTestAndSet(&app->ulConsistency, 0);
  IEC_TASK_CALL call = IecCallRecord(pTask);
  // With this setting off, the enabled bit starts the cycle cleared, and IecTaskCheckWatchdog
  // reports no overrun for as long as it stays so.
  if (!settings.bWatchdogDuringIoUpdate) IecSetStatus(desc, IEC_TASK_STATUS_WATCHDOG_ENABLED, false);

  if (!singleCycle || IecHasStatus(desc, IEC_TASK_STATUS_SINGLE_CYCLE)) {
    // The result is not evaluated here: if the code faulted, IecTaskException has already marked
    // the task and its application, and the cycle still runs to its end so that its status bits
    // and statistics are completed.
    IecTaskCallIecFuncWithParams(pTask, app, reinterpret_cast<RTS_VOID_FCTPTR>(pTask->pfEntry), &call, sizeof call);
    if (desc->ulVersion >= 2 && StateOf(app) != APP_STATE_STOP) Add(desc->ulRunCycleCount, 1u);
    if (IecHasStatus(desc, IEC_TASK_STATUS_SINGLE_CYCLE)) IecSetStatus(desc, IEC_TASK_STATUS_SINGLE_CYCLE, false);
  }
  if (!outputsCycle && onlyOutputs) IecSetStatus(desc, IEC_TASK_STATUS_OUTPUTS_ONLY, true);

  JitterStatistics(pTask);
  RTS_UI64 end = IecNowUs();
  RTS_UI64 keptStart = 0;
  if (IecLoad(pTask->bWatchdogOffInCycle)) {
    // The watchdog was off during this cycle: it cannot expire for it.
    IecSetFlag(pTask, IECTASK_FLAG_WATCHDOG_WAS_OFF, true);
    // The start is moved to the end time, so the elapsed time is zero for whoever checks the
    // watchdog now. The real start is put back below, because CycleStatistics and the next cycle's
    // period need it.
    keptStart = IecStartTime(pTask);
    IecSetStartTime(pTask, end);
    if (!settings.bWatchdogDuringIoUpdate) IecSetStatus(desc, IEC_TASK_STATUS_WATCHDOG_ENABLED, true);
  }
  // Comes before CycleStatistics, which advances the cycle count: an overrun already noted by the
  // scheduler's tick is then still recognised as the same cycle. Passing the end time lets the
  // check and the statistics judge the same duration.
  IecTaskCheckWatchdog(pTask, &end);
  if (keptStart != 0) IecSetStartTime(pTask, keptStart);
  if (!outputsCycle) IecSetStatus(desc, IEC_TASK_STATUS_IN_CYCLE, false);
  CycleStatistics(pTask, end);
  // A cycle that ends within the watchdog time breaks the run of overruns, so only consecutive
  // ones add up to the sensitivity.
  if (desc->bWatchdog && end - IecStartTime(pTask) < desc->ulWatchdogTime) IecStore(pTask->ulConsecutiveOverruns, 0u);
  if (singleCycle) IecSetStatus(desc, IEC_TASK_STATUS_OUTPUTS_ONLY, true);
  if (settings.bTaskTrace) IecTraceSample(pTask, 0);
  // Reported last, when the in-cycle bit is cleared and the statistics are written, so whoever
  // waits for the single cycle finds the task finished.
  if (singleCycle) IecCompleteSingleCycle(pTask);
  return ERR_OK;
}

// A null parameter block is accepted only with a size of 0. A call from outside a task is counted
// in the application for as long as it runs, provided an application is given, so that
// IecTaskWaitForTaskGap can see it.
RTS_RESULT IecTaskCallIecFuncWithParams(RTS_HANDLE hTask, struct APPLICATION_S* pApp, RTS_VOID_FCTPTR pfIecFunc,
                                        void* pParam, RTS_I32 iSize) {
  if (pfIecFunc == nullptr || (pParam == nullptr && iSize != 0)) return ERR_PARAMETER;
  const bool outside = IsOutsideCall(hTask);
  if (!outside && pApp == nullptr)
    pApp = AppGetApplicationByAreaAddress(reinterpret_cast<const void*>(pfIecFunc), nullptr);
  SYSEXCEPT_FRAME frame;
  RTS_RESULT result;
  if (outside && pApp != nullptr) {
    // The count goes up before the flags are read, so a call that finds no section pending is
    // already visible to one that starts afterwards. If a section is pending, the count is taken
    // back before waiting; otherwise the section could wait for this call while this call waits
    // for the section.
    SysCpuAtomicAdd(&pApp->iOutsideCalls, 1, nullptr);
    while (g_iecTask.bExclusivePending.load() || g_iecTask.bAllLocked.load()) {
      SysCpuAtomicAdd(&pApp->iOutsideCalls, -1, nullptr);
      WaitForExclusiveSection(pApp);
      SysCpuAtomicAdd(&pApp->iOutsideCalls, 1, nullptr);
    }
    result = SysExceptCallIecFuncWithParams(&frame, pfIecFunc, pParam, iSize);
    SysCpuAtomicAdd(&pApp->iOutsideCalls, -1, nullptr);
  } else {
    result = SysExceptCallIecFuncWithParams(&frame, pfIecFunc, pParam, iSize);
  }
  // A fault of a task's code is the task's exception: the guarded call came
  // back where the operating system would have stopped the task.
  if (result == ERR_EXCEPTION && !outside) IecTaskException(hTask, frame.ulException, frame.context);
  return result;
}

// Returns 2 for a task without a valid description, 0 when nothing has expired or the watchdog
// does not apply, and 1 after raising the exception. With a null pullNow the clock is read here.
RTS_RESULT IecTaskCheckWatchdog(IEC_TASK* pTask, RTS_UI64* pullNow) {
  if (!IsHandle(pTask) || pTask->pTaskDesc == nullptr) return 2;
  IEC_TASK_DESC* desc = pTask->pTaskDesc;
  const RTS_UI16 status = IecTaskGetStatus(desc);
  constexpr RTS_UI16 kRunning = IEC_TASK_STATUS_VALID | IEC_TASK_STATUS_IN_CYCLE | IEC_TASK_STATUS_WATCHDOG_ENABLED |
                                IEC_TASK_STATUS_WATCHDOG_NOT_SUSPENDED;
  if (!(status & IEC_TASK_STATUS_VALID)) return 2;
  if ((status & kRunning) != kRunning || (status & IEC_TASK_STATUS_HALTED)) return 0;
  if (IecHasFlag(pTask, IECTASK_FLAG_IN_EXCEPTION) || !desc->bWatchdog || IecLoad(pTask->bWatchdogOffInCycle) ||
      StateOf(pTask->pApp) == APP_STATE_STOP)
    return 0;
  const RTS_UI64 now = pullNow != nullptr ? *pullNow : IecNowUs();
  const RTS_UI64 elapsed = now - IecStartTime(pTask);
  // The task may store a new start after the caller took its time. The unsigned difference then
  // wraps to a huge value, which read as signed is negative and must not count as an overrun.
  if (static_cast<RTS_I64>(elapsed) < 0) return 0;
  const RTS_UI64 watchdog = desc->ulWatchdogTime;
  const RTS_UI64 sensitivity = desc->ulWatchdogSensitivity != 0 ? desc->ulWatchdogSensitivity : 1;
  // Expiry has two ways. With a watchdog time of 10000 and a sensitivity of 3, a single cycle
  // expires at 30000, while cycles of 12000 count one overrun each and the third in a row expires.
  // A sensitivity of 0 acts as 1.
  bool expired = elapsed >= watchdog * sensitivity;
  if (!expired && elapsed >= watchdog) {
    // One overrun per cycle, whoever sees it first: the tick or the cycle's
    // end.
    const RTS_UI32 cycles = IecLoad(desc->ulCycleCount);
    // The second condition covers a run that is just beginning, when the stored cycle number may
    // equal the current one by chance, as with both still 0 in the first cycle.
    if (cycles != IecLoad(pTask->ulLastOverrunCycle) || IecLoad(pTask->ulConsecutiveOverruns) == 0) {
      IecStore(pTask->ulLastOverrunCycle, cycles);
      Add(pTask->ulConsecutiveOverruns, 1u);
      Add(pTask->ulTotalOverruns, 1u);
      if (IecLoad(pTask->ulConsecutiveOverruns) > IecLoad(pTask->ulMaxConsecutiveOverruns))
        IecStore(pTask->ulMaxConsecutiveOverruns, IecLoad(pTask->ulConsecutiveOverruns));
    }
    expired = IecLoad(pTask->ulConsecutiveOverruns) >= sensitivity;
  }
  if (!expired) return 0;
  SchedRaiseException(pTask->hSchedTask, RTSEXCPT_WATCHDOG);
  return 1;
}

// Accepts a task, a pseudo record or, for the processor-load watchdog only, a handle that is
// neither. The task is marked before AppException is called, so its stop request already stands
// while the application reacts.
RTS_RESULT IecTaskException(RTS_HANDLE hTask, RTS_UI32 ulException, SYSCPU_CONTEXT context) {
  IEC_TASK* task = IecValidTask(hTask);
  if (task == nullptr) task = PseudoRecord(hTask);
  char name[kExceptionNameSize];
  SysExceptConvertToString(ulException & ~kNotifyOnly, name, sizeof name);
  if (task == nullptr) {
    if (ulException == RTSEXCPT_PROCESSORLOAD_WATCHDOG) return ProcessorLoadException(name);
    return ERR_FAILED;
  }
  // With the top bit set the exception is only announced: nothing is stored, stopped or logged.
  if (ulException & kNotifyOnly) return ERR_OK;
  task->Context = context;
  IecSetFlag(task, IECTASK_FLAG_STOP_REQUESTED, true);
  IecSetStatus(task->pTaskDesc, IEC_TASK_STATUS_EXCEPTION, true);
  APPLICATION* app = task->pApp;
  const char* appName = app != nullptr ? app->szName : "";
  if (IecHasFlag(task, IECTASK_FLAG_VISU)) {
    // The visualisation task only stops; its application runs on.
    IecSetFlag(task, IECTASK_FLAG_SCHEDULING_DISABLED, true);
    LogAdd(STD_LOGGER, CMPID_CmpIecTask, LOG_EXCEPTION, ulException, 3,
           "*EXCEPTION* Visu [<excpt>%s</excpt>] App=[<app>%s</app>], Task=[<task>%s</task>]", name, appName,
           IecTaskName(task));
    return ERR_OK;
  }
  if (app != nullptr) AppException(app, ulException);
  // The cycle may have been cut short before CycleStatistics could measure it, so the time it has
  // used up to now is recorded as the last and possibly the longest cycle.
  if ((ulException & kWatchdogCodeMask) == RTSEXCPT_WATCHDOG) {
    IEC_TASK_DESC* desc = task->pTaskDesc;
    const auto last = static_cast<RTS_UI32>(IecNowUs() - IecStartTime(task));
    IecStore(desc->ulLastCycleTime, last);
    if (last > IecLoad(desc->ulMaxCycleTime)) IecStore(desc->ulMaxCycleTime, last);
  }
  LogAdd(STD_LOGGER, CMPID_CmpIecTask, LOG_EXCEPTION, ulException, 3,
         "*EXCEPTION* [<excpt>%s</excpt>] occurred: App=[<app>%s</app>], Task=[<task>%s</task>]", name, appName,
         IecTaskName(task));
  LogPosition(app, ulException, context);
  return ERR_OK;
}

// Zero is the unset mark for the minima, so clearing them lets the next cycle supply new ones. The
// current run of overruns, ulConsecutiveOverruns, is not touched.
RTS_RESULT IecTaskResetStatistics(RTS_HANDLE hTask) {
  IEC_TASK* task = IecValidTask(hTask);
  if (task == nullptr) return ERR_PARAMETER;
  IEC_TASK_DESC* desc = task->pTaskDesc;
  for (RTS_UI32* field : {&desc->ulLastCycleTime, &desc->ulAverageCycleTime, &desc->ulMaxCycleTime,
                          &desc->ulMinCycleTime, &desc->ulCycleCount, &desc->ulRunCycleCount})
    IecStore(*field, 0u);
  ClearJitter(task);
  // This clears the bounds along with the counts. The next counted jitter then lies above every
  // bound, and IecCountJitter spreads new ones.
  if (task->ulNumJitterEntries > 0 && task->pJitterHistogram != nullptr)
    memset(task->pJitterHistogram, 0, task->ulNumJitterEntries * sizeof(IEC_JITTER_ENTRY));
  IecStore(task->ullCycleTimeSum, RTS_UI64{0});
  // Makes the next jitter calculation anchor its expected release at that cycle's start instead of
  // continuing the old grid.
  IecStore(task->bStatisticsValid, 0u);
  for (RTS_I64* field : {&task->llReleaseJitter, &task->llReleaseJitterMin, &task->llReleaseJitterMax})
    IecStore(*field, RTS_I64{0});
  for (RTS_UI64* field : {&task->ullLatency, &task->ullLatencyMin, &task->ullLatencyMax}) IecStore(*field, RTS_UI64{0});
  IecStore(task->ulMaxConsecutiveOverruns, 0u);
  IecStore(task->ulTotalOverruns, 0u);
  return ERR_OK;
}

// A null application means the tasks and outside calls of all applications. ERR_OK says that none
// was busy when looked at; keeping new cycles out is up to the caller. A timeout of 0 looks once
// and does not sleep.
RTS_RESULT IecTaskWaitForTaskGap(struct APPLICATION_S* pApp, RTS_UI32 ulTimeoutMs) {
  const auto timeout = static_cast<RTS_I32>(ulTimeoutMs);
  if (timeout == -1 || timeout == -2) return ERR_PARAMETER;
  const RTS_UI32 start = SysTimeGetMs();
  // A task halted on a breakpoint stands inside its cycle until it is let
  // go: it does not count. A call of the application's code from outside
  // its tasks does.
  auto outsideCalls = [](APPLICATION* app) { return IecLoad(app->iOutsideCalls) > 0; };
  for (;;) {
    const IEC_TASK* busy = IecFindValid([pApp](IEC_TASK* t) {
      return (pApp == nullptr || t->pApp == pApp) && IecHasStatus(t->pTaskDesc, IEC_TASK_STATUS_IN_CYCLE) &&
             !IecHasFlag(t, IECTASK_FLAG_NO_TASK_GAP_WAIT);
    });
    bool calls = pApp != nullptr && outsideCalls(pApp);
    for (APPLICATION* app = pApp == nullptr ? AppGetFirstApp(nullptr) : nullptr; app != nullptr && !calls;
         app = AppGetNextApp(app, nullptr))
      calls = outsideCalls(app);
    if (busy == nullptr && !calls) return ERR_OK;
    // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFFF0 to
    // 0x10 it gives 32.
    if (SysTimeGetMs() - start >= ulTimeoutMs) return ERR_FAILED;
    SysTaskWaitSleep(nullptr, kTaskGapStepMs);
  }
}

}  // extern "C"
