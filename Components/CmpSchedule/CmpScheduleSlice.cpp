// Time slicing: time is divided into a PLC window, in which the IEC tasks
// run and are activated, and a system window, in which the time-sliced IEC
// tasks are held so that the system's own work of lower priority gets the
// processor. The windows are counted in ticks of the task "Schedule"
// ("Internal"), or begun and ended by an external source through SchedTick
// with SCHED_TICK_SLICE_BEGIN and SCHED_TICK_SLICE_END ("External"; in
// "SimulatedExternal" the scheduler's task "TimesliceTestET" is that source).
//
// A time-sliced task is held only where it holds no lock of the runtime:
// inside its application's code (stopped there by the suspension signal) or
// at the start of its next cycle, where it holds itself. A task that stands
// in the runtime's code when its window ends runs on to the start of its
// next cycle.
#include <string.h>

#include <atomic>

#include "CMUtils.h"
#include "CmpLog.h"
#include "CmpScheduleInternal.h"
#include "CmpSettings.h"
#include "CmpTraceMgr.h"
#include "SysTask.h"

namespace {

constexpr RTS_UI32 kMaxPlcPercent = 90;
constexpr RTS_UI32 kDefaultPlcTicks = 3;
constexpr RTS_UI32 kDefaultSystemTicks = 1;
// Without a share, a PLC window given in µs gets half of the time.
constexpr RTS_UI32 kDefaultSlicePercent = 50;
constexpr RTS_I32 kModeTextSize = 50;

// How the record's task is held in the system window (SchedNode::ulSliced).
constexpr RTS_UI32 kNotHeld = 0;
constexpr RTS_UI32 kHoldAtCycleStart = 1;  // it holds itself before its next cycle
constexpr RTS_UI32 kHeldInCycle = 2;       // stopped in its application's code
constexpr RTS_UI32 kHeldAtCycleStart = 3;  // waits at the start of its cycle

struct SliceState {
  std::atomic<SchedSliceMode> mode{SchedSliceMode::None};
  bool bSimulated = false;
  bool bStartOnLoad = false;
  SchedSliceWindows windows{kDefaultPlcTicks, kDefaultSystemTicks};
  // The PLC window is open (the tasks run and are activated).
  std::atomic<RTS_UI32> bOpen{0};
  // Begins and ends of windows so far: odd while a window is open.
  std::atomic<RTS_UI32> ulEpoch{0};
  // Ticks left in the current window (the tick's own count).
  RTS_UI32 ulTicksLeft = 0;
  std::atomic<RTS_UI64> ullBegin{0};
  std::atomic<RTS_UI64> ullEnd{0};
};
SliceState s_slice;

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

template <typename T>
std::atomic_ref<T> Ref(T& word) {
  return std::atomic_ref<T>(word);
}

// Held by the time slicer: the flags others read for a held task.
void MarkHeld(IEC_TASK* pTask, bool bHeld) {
  SetFlag(pTask, IECTASK_FLAG_OS_TASK_SUSPENDED, bHeld);
  SetStatus(pTask, IEC_TASK_STATUS_OS_TASK_NOT_RUNNING, bHeld);
}

// The task's record in its application's task trace: 0 while the slicer
// holds it, 1 when it goes on.
void SampleTaskTrace(IEC_TASK* pTask, RTS_UI8 byValue) {
  const RTS_HANDLE packet = std::atomic_ref<RTS_HANDLE>(pTask->hTracePacket).load();
  const RTS_HANDLE record = std::atomic_ref<RTS_HANDLE>(pTask->hTraceRecord).load();
  if (IsHandle(packet) && IsHandle(record)) TraceMgrRecordUpdate3(packet, record, &byValue, sizeof byValue);
}

// Descriptions before version 2 know no choice: all their tasks are sliced.
bool TakesPart(const IEC_TASK* pTask) {
  const IEC_TASK_DESC* desc = pTask->pTaskDesc;
  return desc->ulVersion < 2 || desc->bTimeSlicing != 0;
}

bool InException(const IEC_TASK* pTask) {
  return HasFlag(pTask, IECTASK_FLAG_IN_EXCEPTION) || HasStatus(pTask, IEC_TASK_STATUS_EXCEPTION);
}

// Whether the slicer may hold the task: a valid sliced task that runs (its
// scheduling enabled, or halted, or asked to stop), that is not in
// exception (it holds itself at its cycle end, and the exception task holds
// and lets it go to read where it stands) and that no one else holds or is
// about to hold.
bool MayHold(const SchedNode* pNode) {
  const IEC_TASK* task = pNode->record.pTask;
  if (task == nullptr || !IsHandle(SchedOSTaskOf(&pNode->record)) || !HasStatus(task, IEC_TASK_STATUS_VALID))
    return false;
  if (!TakesPart(task) || InException(task)) return false;
  if (HasFlag(task, IECTASK_FLAG_NO_TIMESLICE_SUSPEND | IECTASK_FLAG_OS_TASK_SUSPENDED | IECTASK_FLAG_SUSPEND_AFTER_IO))
    return false;
  return !HasFlag(task, IECTASK_FLAG_SCHEDULING_DISABLED) || HasStatus(task, IEC_TASK_STATUS_HALTED) ||
         HasFlag(task, IECTASK_FLAG_STOP_REQUESTED);
}

// Holds the task for the system window: one in (or about to begin) its
// cycle is stopped by the suspension signal and stays so when it stands in
// its application's code; any other holds itself at its next cycle start.
// The mark comes before the look at the task's cycle, the task's announced
// start before its look at the mark (SchedSliceWaitAtCycleStart): one of
// the two sees the other.
void Hold(SchedNode* pNode) {
  IEC_TASK* task = pNode->record.pTask;
  Ref(pNode->ulSliced).store(kHoldAtCycleStart);
  if (Ref(pNode->bEntering).load() != 0 || HasStatus(task, IEC_TASK_STATUS_IN_CYCLE)) {
    const RTS_HANDLE os = SchedOSTaskOf(&pNode->record);
    SysTaskSuspend(os);
    SYSCPU_CONTEXT context{};
    SysTaskGetContext(os, &context);
    if (!HasFlag(task, IECTASK_FLAG_IN_IO_UPDATE) && SchedInIecCode(task, context)) {
      MarkHeld(task, true);
      Ref(pNode->ulSliced).store(kHeldInCycle);
    } else {
      SysTaskResume(os);
    }
  }
  SampleTaskTrace(task, 0);
  SchedLogTrace(8, "    <task>%s</task>: Suspended &lt;-", task->pTaskDesc->pszName);
}

// Lets a task go that the slicer holds (or was to hold).
void Release(SchedNode* pNode) {
  IEC_TASK* task = pNode->record.pTask;
  const RTS_UI32 was = Ref(pNode->ulSliced).exchange(kNotHeld);
  if (was == kNotHeld) return;
  if (was != kHoldAtCycleStart) {
    MarkHeld(task, false);
    const RTS_HANDLE os = SchedOSTaskOf(&pNode->record);
    if (IsHandle(os)) SysTaskResume(os);
  }
  SampleTaskTrace(task, 1);
  SchedLogTrace(7, "    <task>%s</task>: Resumed-&gt;", task->pTaskDesc->pszName);
}

// The share P of the PLC window as the settings give it: a share that is
// no multiple of 25 is cut down to a multiple of 10, and at most 90.
RTS_UI32 PlcPercentOf(RTS_I32 iPercent) {
  if (iPercent <= 0) return 0;
  RTS_UI32 percent = static_cast<RTS_UI32>(iPercent);
  if (percent % 25u != 0) percent -= percent % 10u;
  return percent > kMaxPlcPercent ? kMaxPlcPercent : percent;
}

SchedSliceMode ModeOf(const char* pszMode, bool* pbSimulated) {
  *pbSimulated = false;
  if (strcmp(pszMode, "Internal") == 0) return SchedSliceMode::Internal;
  if (strcmp(pszMode, "External") == 0) return SchedSliceMode::External;
  if (strcmp(pszMode, "SimulatedExternal") == 0) {
    *pbSimulated = true;
    return SchedSliceMode::External;
  }
  return SchedSliceMode::None;
}

RTS_I32 IntSetting(const char* pszKey, RTS_I32 iDefault) {
  RTS_I32 value = iDefault;
  SettgGetIntValue(SCHEDULE_COMPONENT_NAME, pszKey, &value, iDefault, 0);
  return value;
}

}  // namespace

RTS_RESULT SchedSliceWindowsOf(RTS_I32 iPercent, RTS_I32 iPlcSliceUs, RTS_UI32 ulIntervalUs,
                               SchedSliceWindows* pWindows) {
  if (pWindows == nullptr || ulIntervalUs == 0) return ERR_PARAMETER;
  RTS_UI32 percent = PlcPercentOf(iPercent);
  SchedSliceWindows windows{kDefaultPlcTicks, kDefaultSystemTicks};
  if (percent > 0) {
    if (percent % 20u == 0) {
      windows = {percent / 20u, 5u - percent / 20u};
    } else if (percent % 25u == 0) {
      windows = percent == 25   ? SchedSliceWindows{1, 3}
                : percent == 50 ? SchedSliceWindows{1, 1}
                                : SchedSliceWindows{3, 1};
    } else {
      windows = {percent / 10u, 10u - percent / 10u};
    }
  }
  if (iPlcSliceUs > 0) {
    const RTS_UI32 sliceUs = static_cast<RTS_UI32>(iPlcSliceUs);
    if (sliceUs < ulIntervalUs || sliceUs % ulIntervalUs != 0) return ERR_PARAMETER;
    if (percent == 0) percent = kDefaultSlicePercent;
    // The system window keeps the share: (100 - P) x P_t / P, multiplied
    // before it is divided.
    const RTS_UI32 plcTicks = sliceUs / ulIntervalUs;
    windows = {plcTicks, static_cast<RTS_UI32>((100u - percent) * static_cast<RTS_UI64>(plcTicks) / percent)};
  }
  *pWindows = windows;
  return ERR_OK;
}

RTS_RESULT SchedSliceInit2(RTS_UI32 ulIntervalUs, RTS_UI32 ulMaxLoad) {
  char text[kModeTextSize] = {};
  RTS_I32 size = kModeTextSize;
  SettgGetStringValue(SCHEDULE_COMPONENT_NAME, "Timeslicing.Mode", text, &size, "None", 0);
  text[kModeTextSize - 1] = '\0';
  bool simulated = false;
  s_slice.mode.store(ModeOf(text, &simulated));
  s_slice.bSimulated = simulated;
  s_slice.bStartOnLoad = IntSetting("Timeslicing.StartOnProcessorLoad", 0) == 1;
  s_slice.bOpen.store(0);
  s_slice.ulEpoch.store(0);
  s_slice.ulTicksLeft = 0;
  s_slice.ullBegin.store(0);
  s_slice.ullEnd.store(0);
  RTS_I32 percent = IntSetting("Timeslicing.PlcSlicePercent", 0);
  if (s_slice.bStartOnLoad) percent = static_cast<RTS_I32>(ulMaxLoad / 10u * 10u);
  const RTS_I32 sliceUs = IntSetting("Timeslicing.PlcSliceUs", 0);
  if (SchedSliceWindowsOf(percent, sliceUs, ulIntervalUs, &s_slice.windows) != ERR_OK) {
    LogAdd(STD_LOGGER, CMPID_CmpSchedule, LOG_ERROR, ERR_FAILED, 2,
           "Plc timeslice is not a multiple of schedule interval: <timesliceplc>%d</timesliceplc> us, "
           "<interval>%d</interval> us",
           static_cast<int>(sliceUs), static_cast<int>(ulIntervalUs));
    return ERR_FAILED;
  }
  return ERR_OK;
}

SchedSliceMode SchedSliceModeOf(void) { return s_slice.mode.load(); }
bool SchedSliceOn(void) { return s_slice.mode.load() != SchedSliceMode::None; }
bool SchedSliceSimulated(void) { return s_slice.bSimulated; }
bool SchedSliceStartsOnLoad(void) { return s_slice.bStartOnLoad; }
bool SchedSliceOpen(void) { return s_slice.bOpen.load() != 0; }
RTS_UI32 SchedSliceEpoch(void) { return s_slice.ulEpoch.load(); }
SchedSliceWindows SchedSliceWindowSizes(void) { return s_slice.windows; }

void SchedSliceSwitchOn(void) {
  SchedSliceMode none = SchedSliceMode::None;
  s_slice.mode.compare_exchange_strong(none, SchedSliceMode::Internal);
}

void SchedSliceLogState(RTS_UI32 ulException) {
  if (!SchedSliceOn() || !IsHandle(SchedLogger())) return;
  LogAdd(SchedLogger(), CMPID_CmpSchedule, LOG_DEBUG, ulException, 15,
         "SchedTimeslice state: TimeslicePlc=%d, PlcSliceBegin=%llu, PlcSliceEnd=%llu", SchedSliceOpen() ? 1 : 0,
         static_cast<unsigned long long>(s_slice.ullBegin.load()),
         static_cast<unsigned long long>(s_slice.ullEnd.load()));
}

bool SchedSliceBegin(RTS_UI64 ullNow) {
  if (s_slice.bOpen.load() != 0) return false;
  s_slice.ullBegin.store(ullNow);
  s_slice.bOpen.store(1);
  s_slice.ulEpoch.fetch_add(1);
  SchedLogTrace(11, "#### Timeslice Plc begin >>>>");
  SchedTraceTimeslice(1);
  SchedWalk walk;
  for (SchedNode* n = SchedFirst(); n != nullptr; n = SchedNext(n)) Release(n);
  return true;
}

bool SchedSliceEnd(RTS_UI64 ullNow) {
  if (s_slice.bOpen.load() == 0) return false;
  {
    // The tasks are held before the window counts as closed: a cycle that
    // begins before then begins in the PLC window.
    SchedWalk walk;
    for (SchedNode* n = SchedFirst(); n != nullptr; n = SchedNext(n))
      if (MayHold(n)) Hold(n);
  }
  s_slice.ullEnd.store(ullNow);
  s_slice.bOpen.store(0);
  s_slice.ulEpoch.fetch_add(1);
  SchedLogTrace(12, "#### Timeslice Plc end <<<<");
  SchedTraceTimeslice(0);
  return true;
}

bool SchedSliceTick(RTS_UI64 ullNow) {
  const SchedSliceWindows& w = s_slice.windows;
  if (s_slice.ulTicksLeft == 0) {
    if (!SchedSliceOpen()) {
      SchedSliceBegin(ullNow);
      s_slice.ulTicksLeft = w.ulPlcTicks;
    } else if (w.ulSystemTicks > 0) {
      SchedSliceEnd(ullNow);
      s_slice.ulTicksLeft = w.ulSystemTicks;
    } else {
      // No system window: the PLC window stays open.
      s_slice.ulTicksLeft = w.ulPlcTicks;
    }
  }
  if (s_slice.ulTicksLeft > 0) s_slice.ulTicksLeft--;
  return SchedSliceOpen();
}

void SchedSliceWaitAtCycleStart(SchedNode* pNode, SYS_TASK_PARAM* p) {
  IEC_TASK* task = pNode->record.pTask;
  // Marked as held before it says so: a release that comes between finds
  // the mark and clears it again.
  MarkHeld(task, true);
  // Held in its code and let go by someone else (the exception task reads
  // where a task stands that way), it holds itself here as well.
  RTS_UI32 state = Ref(pNode->ulSliced).load();
  while ((state == kHoldAtCycleStart || state == kHeldInCycle) &&
         !Ref(pNode->ulSliced).compare_exchange_weak(state, kHeldAtCycleStart)) {
  }
  if (state != kHoldAtCycleStart && state != kHeldInCycle) {
    MarkHeld(task, false);
    return;
  }
  while (Ref(pNode->ulSliced).load() == kHeldAtCycleStart && !__atomic_load_n(&p->bExit, __ATOMIC_SEQ_CST))
    SysTaskSuspend(p->hTask);
}

void SchedSliceHoldIfClosed(SchedNode* pNode) {
  if (s_slice.mode.load() == SchedSliceMode::None || s_slice.bOpen.load() != 0 || !MayHold(pNode)) return;
  RTS_UI32 expected = kNotHeld;
  if (!Ref(pNode->ulSliced).compare_exchange_strong(expected, kHoldAtCycleStart)) return;
  // A window that opened meanwhile may have passed the record already.
  expected = kHoldAtCycleStart;
  if (s_slice.bOpen.load() != 0 && Ref(pNode->ulSliced).compare_exchange_strong(expected, kNotHeld)) return;
  SampleTaskTrace(pNode->record.pTask, 0);
  SchedLogTrace(8, "    <task>%s</task>: Suspended &lt;-", pNode->record.pTask->pTaskDesc->pszName);
}

bool SchedSliceHolds(const SchedNode* pNode) {
  return std::atomic_ref<const RTS_UI32>(pNode->ulSliced).load() != kNotHeld;
}
