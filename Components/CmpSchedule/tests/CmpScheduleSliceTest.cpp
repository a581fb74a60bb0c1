// Time slicing: the window sizes from the settings, a PLC window that does
// not fit the tick, the tasks of each mode, internal slicing with a
// time-sliced task held in the system windows while a system task of lower
// priority runs, and windows opened and closed from outside, with due tasks
// only marked while the window is closed.
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "SchedTestRuntime.h"
#include "SysCpuMultiCore.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

using namespace std::chrono_literals;

// Needs no runtime, since the windows are calculated from the arguments alone. The third argument
// is the tick interval in microseconds.
TEST(SliceWindows, TheWindowsKeepTheShareOfThePlcWindow) {
  struct Case {
    const char* what;
    RTS_I32 percent;
    RTS_I32 plcSliceUs;
    RTS_UI32 plcTicks;
    RTS_UI32 systemTicks;
  } cases[] = {
      {"80 %: a multiple of 20", 80, 0, 4, 1},
      {"40 %", 40, 0, 2, 3},
      {"75 %", 75, 0, 3, 1},
      {"50 %", 50, 0, 1, 1},
      {"25 %", 25, 0, 1, 3},
      {"30 %: in tenths", 30, 0, 3, 7},
      {"35 % is cut down to 30 %", 35, 0, 3, 7},
      {"95 % is cut down to 90 %", 95, 0, 9, 1},
      {"100 % is at most 90 %", 100, 0, 9, 1},
      {"neither share nor length", 0, 0, 3, 1},
      {"a negative share counts as none", -20, 0, 3, 1},
      {"4000 us without a share: half of the time", 0, 4000, 4, 4},
      {"3000 us at 75 %", 75, 3000, 3, 1},
      {"3000 us at 30 %", 30, 3000, 3, 7},
      {"1000 us at 90 %: too short for a system tick", 90, 1000, 1, 0},
  };
  // Without a length the share alone gives the smallest fitting windows: 80 % is 4 of 5 ticks. A
  // length fixes the PLC ticks and the share then gives the rest: 3 ticks at 30 % leave 3 * 70 /
  // 30 = 7, and 1 tick at 90 % leaves 10 / 90 of a tick, which becomes 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SchedSliceWindows windows{};
    ASSERT_EQ(SchedSliceWindowsOf(c.percent, c.plcSliceUs, 1000, &windows), ERR_OK);
    EXPECT_EQ(windows.ulPlcTicks, c.plcTicks);
    EXPECT_EQ(windows.ulSystemTicks, c.systemTicks);
  }
  SchedSliceWindows windows{};
  // At 1000 us per tick these lengths are 1.5, 0.5 and 2.5 ticks, and none of them is rounded.
  for (RTS_I32 misfit : {1500, 500, 2500})
    EXPECT_EQ(SchedSliceWindowsOf(0, misfit, 1000, &windows), ERR_PARAMETER) << misfit;
  EXPECT_EQ(SchedSliceWindowsOf(0, 1500, 500, &windows), ERR_OK) << "three ticks of 500 us";
  EXPECT_EQ(windows.ulPlcTicks, 3u);
}

// The application has one task that takes part in the slicing and one that does not. Comparing the
// two shows whether a closed window holds just the tasks it should.
class SliceTest : public SchedTest {
 protected:
  static std::string Config(const std::string& keys) { return "[CmpSchedule]\n" + keys; }
  // The tasks application with its freewheeling task time-sliced, spinning
  // in its own code for a while in each cycle.
  void LoadTasks() {
    ASSERT_TRUE(tasks_.Load("Tasks", IEC_TASKS_IMAGE));
    // Set before the download code runs, which creates the task from this description.
    tasks_.Symbol<IEC_TASK_DESC>("g_freewheelingTask")->bTimeSlicing = 1;
    vars_ = tasks_.Symbol<TASKS_VARIABLES>("g_tasks");
    vars_->ulSpinRounds = 20000;
    ASSERT_EQ(AppSetState(tasks_.app(), APP_STATE_RUN), ERR_OK);
    ASSERT_EQ(tasks_.RunDownloadPou(), ERR_OK);
    freewheeling_ = TaskNamed(tasks_.app(), TASKS_FREEWHEELING_NAME);
    cyclic_ = TaskNamed(tasks_.app(), TASKS_CYCLIC_NAME);
    ASSERT_NE(freewheeling_, nullptr);
    ASSERT_NE(cyclic_, nullptr);
  }
  // The running task moves this count, so it is read from memory at each call and two calls may
  // differ.
  RTS_UI32 Freewheeling() const { return Watch(vars_->ulFreewheeling); }
  RTS_UI32 Cyclic() const { return Watch(vars_->ulCyclic); }
  // The flag tells that the task is really held, which may come some time after its window has
  // closed.
  static bool Held(const IEC_TASK* pTask) { return (Flags(pTask) & IECTASK_FLAG_OS_TASK_SUSPENDED) != 0; }
  // Plays the external source: the kind of the tick says whether a window begins or ends, and no
  // task handle is passed.
  static RTS_RESULT Window(RTS_UI32 ulKind) { return SchedTick(RTS_INVALID_HANDLE, ulKind); }

  LoadedApp tasks_;
  TASKS_VARIABLES* vars_ = nullptr;
  IEC_TASK* freewheeling_ = nullptr;
  IEC_TASK* cyclic_ = nullptr;
};

TEST_F(SliceTest, TheSettingsChooseTheModeAndTheWindows) {
  struct Case {
    const char* what;
    const char* keys;
    SchedSliceMode mode;
    // The simulated source has the same mode as the real external one, so only this flag tells
    // them apart.
    bool simulated;
    // A load limit of 75 overrides the share of 20 when slicing may start on load. The result is 7
    // and 3 ticks, a share of 70 %, and not the 3 and 1 that a plain share of 75 gives.
    RTS_UI32 plcTicks;
    RTS_UI32 systemTicks;
  } cases[] = {
      {"none by default", "", SchedSliceMode::None, false, 3, 1},
      {"internal", "Timeslicing.Mode=Internal\nTimeslicing.PlcSlicePercent=80\n", SchedSliceMode::Internal, false, 4,
       1},
      {"external", "Timeslicing.Mode=External\n", SchedSliceMode::External, false, 3, 1},
      {"simulated external", "Timeslicing.Mode=SimulatedExternal\n", SchedSliceMode::External, true, 3, 1},
      {"any other text is none", "Timeslicing.Mode=internal\n", SchedSliceMode::None, false, 3, 1},
      {"a share cut down", "Timeslicing.Mode=Internal\nTimeslicing.PlcSlicePercent=35\n", SchedSliceMode::Internal,
       false, 3, 7},
      {"the load limit as the share",
       "Timeslicing.StartOnProcessorLoad=1\nProcessorLoad.Maximum=75\nTimeslicing.PlcSlicePercent=20\n",
       SchedSliceMode::None, false, 7, 3},
      {"a PLC window in us", "Timeslicing.Mode=Internal\nTimeslicing.PlcSliceUs=4000\n", SchedSliceMode::Internal,
       false, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Start(Config(c.keys)));
    EXPECT_EQ(SchedSliceModeOf(), c.mode);
    EXPECT_EQ(SchedSliceSimulated(), c.simulated);
    EXPECT_EQ(SchedSliceWindowSizes().ulPlcTicks, c.plcTicks);
    EXPECT_EQ(SchedSliceWindowSizes().ulSystemTicks, c.systemTicks);
    TearDown();
  }
}

// With a tick of 1000 us the first length is one and a half ticks and the second half a tick. The
// runtime itself still starts; the failure shows in the log and in the missing scheduler tasks.
TEST_F(SliceTest, APlcWindowThatIsNoWholeNumberOfTicksStopsTheScheduler) {
  for (const char* sliceUs : {"1500", "500"}) {
    SCOPED_TRACE(sliceUs);
    ASSERT_NO_FATAL_FAILURE(
        Start(Config(std::string("Timeslicing.Mode=Internal\nTimeslicing.PlcSliceUs=") + sliceUs + "\n")));
    EXPECT_TRUE(CMTestLogContains(std::string("Plc timeslice is not a multiple of schedule interval: <timesliceplc>") +
                                  sliceUs + "</timesliceplc> us, <interval>1000</interval> us"));
    for (const char* name : {"Schedule", "SchedException", "TaskGapTask"})
      EXPECT_FALSE(IsHandleValid(OSTaskNamed(name))) << name;
    // The common group of the IEC tasks must be missing too, so the start was given up before it
    // was made.
    EXPECT_FALSE(IsHandleValid(SysMCFindTaskGroup(SYSMC_TASKGROUP_IEC, 1, nullptr))) << "no group for IEC tasks";
    TearDown();
  }
}

// Internal slicing uses the same tasks as no slicing, and just the moving epoch tells the two
// apart. In the external modes the task "SchedTickET" takes the place of "Schedule".
TEST_F(SliceTest, EachModeStartsTheTasksThatDriveItsWindows) {
  struct Case {
    const char* mode;
    std::initializer_list<const char*> present;
    std::initializer_list<const char*> absent;
    bool windowsMove;
  } cases[] = {
      {"None", {"Schedule", "TaskGapTask", "SchedException"}, {"SchedTickET", "TimesliceTestET"}, false},
      {"Internal", {"Schedule", "TaskGapTask", "SchedException"}, {"SchedTickET", "TimesliceTestET"}, true},
      {"External", {"SchedTickET", "SchedException"}, {"Schedule", "TaskGapTask", "TimesliceTestET"}, false},
      {"SimulatedExternal", {"SchedTickET", "TimesliceTestET", "SchedException"}, {"Schedule", "TaskGapTask"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_NO_FATAL_FAILURE(Start(Config(std::string("Timeslicing.Mode=") + c.mode + "\n")));
    for (const char* name : c.present) EXPECT_TRUE(IsHandleValid(OSTaskNamed(name))) << name;
    for (const char* name : c.absent) EXPECT_FALSE(IsHandleValid(OSTaskNamed(name))) << name;
    if (c.windowsMove) {
      // The epoch is even while no window is open and moves on at each begin and end, so reaching
      // 20 takes many windows and not a single one by chance.
      EXPECT_TRUE(Eventually([] { return SchedSliceEpoch() >= 20; })) << SchedSliceEpoch();
    } else {
      // At 1 ms per tick, 30 ms would hold about seven rounds of 3 PLC ticks and 1 system tick, so
      // an epoch of 0 means that nothing drives the windows.
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(SchedSliceEpoch(), 0u) << "no window begins by itself";
    }
    TearDown();
  }
}

// What a system task of low priority on the time-sliced task's core sees:
// the windows in which it ran from one look to the next, and whether a cycle
// of the task began and ended meanwhile (one that stood in the runtime's code
// when its window ended may still end in the system window).
struct Observer {
  const RTS_UI32* pulCycles = nullptr;
  const IEC_TASK_DESC* pDesc = nullptr;
  // Counts the looks that lay wholly inside one system window; it is the proof that the
  // low-priority task got the core there.
  std::atomic<RTS_UI32> ulClosedLooks{0};
  // Counts the breaches, closed looks in which a whole cycle went by. The test expects 0.
  std::atomic<RTS_UI32> ulCyclesWhileClosed{0};
};

void ObserverBody(SYS_TASK_PARAM* p) {
  auto* observer = static_cast<Observer*>(p->pParam);
  SysTaskEnter(p->hTask);
  while (!__atomic_load_n(&p->bExit, __ATOMIC_SEQ_CST)) {
    // The epoch is read before anything else and again after the pause. If both values agree, no
    // window has begun or ended in between and the whole look belongs to one window.
    const RTS_UI32 epoch = SchedSliceEpoch();
    // If a cycle is already going on at the start of the look, its end may still fall into the
    // system window, so such looks do not count as a breach.
    const bool between = (Status(observer->pDesc) & IEC_TASK_STATUS_IN_CYCLE) == 0;
    const RTS_UI32 cycles = Watch(*observer->pulCycles);
    RTS_UI64 start = 0;
    RTS_UI64 now = 0;
    // The task spins for 50 us instead of sleeping, so it really occupies the core. That is short
    // against a window of 1000 us, so many looks fit between two window changes.
    SysTimeGetUs(&start);
    do {
      SysTimeGetUs(&now);
    } while (now - start < 50);
    // An even epoch: no window is open.
    if (SchedSliceEpoch() == epoch && epoch % 2 == 0) {
      observer->ulClosedLooks.fetch_add(1);
      if (between && Watch(*observer->pulCycles) != cycles) observer->ulCyclesWhileClosed.fetch_add(1);
    }
  }
  SysTaskLeave(p->hTask);
  SysTaskEnd(p->hTask, 0);
}

// Both tasks must share core 0. On different cores the low-priority task would run whether or not
// the other one is held, and the test would show nothing.
bool BindToFirstCore(RTS_HANDLE hTask) {
  SYSMC_BD* core = SysMCBDAlloc(nullptr);
  if (core == nullptr) return false;
  SysMCBDSet(core, 0);
  const bool bound = SysMCSetTaskBinding(core, hTask) == ERR_OK;
  SysMCBDFree(core);
  return bound;
}

// At 50 % one tick for the PLC and one for the system take turns, while a task that never pauses
// and a system task of lower priority compete for one core. The system task can run only when the
// other is taken off the core.
TEST_F(SliceTest, InTheSystemWindowsTheTimeSlicedTaskIsHeldAndALowerSystemTaskRuns) {
  ASSERT_NO_FATAL_FAILURE(
      Start(Config("Timeslicing.Mode=Internal\nTimeslicing.PlcSlicePercent=50\n"
                   "Task.Freewheeling.Cycletime=0\nEnableLogger=1\n")));
  ASSERT_NO_FATAL_FAILURE(LoadTasks());
  // Without a pause the freewheeling task would keep its core for itself.
  ASSERT_TRUE(BindToFirstCore(RecordOf(freewheeling_)->hOSTask));
  Observer observer;
  observer.pulCycles = &vars_->ulFreewheeling;
  observer.pDesc = freewheeling_->pTaskDesc;
  RTS_RESULT result = ERR_FAILED;
  constexpr RTS_UI32 kSystemPriority = 100;  // below every IEC task
  // The observer is created without running, bound to core 0 and only then resumed, so that no
  // look is taken from another core.
  const RTS_HANDLE system =
      SysTaskCreate("SliceObserver", ObserverBody, &observer, kSystemPriority, 0, 0, nullptr, &result);
  ASSERT_EQ(result, ERR_OK);
  ASSERT_TRUE(BindToFirstCore(system));
  SysTaskResume(system);
  ASSERT_EQ(IecTaskEnableSchedulingAll(tasks_.app()), ERR_OK);

  // Both counts are needed: the looks show that the system windows reach the system task, the
  // cycles that the PLC windows reach the IEC task. If either stood still, a count of 0 breaches
  // would mean nothing.
  EXPECT_TRUE(Eventually([&] { return observer.ulClosedLooks.load() >= 200 && Freewheeling() >= 200; }))
      << observer.ulClosedLooks.load() << " looks in system windows, " << Freewheeling() << " cycles";
  // The task is ended before its count is judged and before the observer on this stack goes away.
  SysTaskExit(system, SCHED_TASK_EXIT_TIMEOUT_MS);
  EXPECT_EQ(observer.ulCyclesWhileClosed.load(), 0u) << "cycles that began and ended in a system window";

  const std::string task = std::string("    <task>") + TASKS_FREEWHEELING_NAME + "</task>: ";
  // The log is read once, so the lines expected and the lines forbidden are looked for in the same
  // text.
  const std::vector<std::string> lines = Lines("ScheduleLog");
  for (const std::string& line :
       {std::string("#### Timeslice Plc begin >>>>"), std::string("#### Timeslice Plc end <<<<"),
        task + "Suspended &lt;-", task + "Resumed-&gt;"})
    EXPECT_TRUE(Has(lines, line)) << line;
  // The cyclic task's description (version 3) does not take part; the
  // windows replace the tick's and the waits' lines.
  for (const std::string& line : {std::string("    <task>") + TASKS_CYCLIC_NAME + "</task>: Suspended",
                                  std::string("#### Schedule tick ####"), std::string("Task end &lt;-")})
    EXPECT_FALSE(Has(lines, line)) << line;
}

// No window moves by itself in this mode, so each step waits as long as it needs. Three rounds
// show that a task which was held can be released and held again.
TEST_F(SliceTest, AnExternalSourceOpensAndClosesTheWindowsAndOnlyTimeSlicedTasksAreHeld) {
  ASSERT_NO_FATAL_FAILURE(Start(Config("Timeslicing.Mode=External\nTask.Freewheeling.Cycletime=0\n")));
  ASSERT_NO_FATAL_FAILURE(LoadTasks());
  ASSERT_EQ(IecTaskEnableSchedulingAll(tasks_.app()), ERR_OK);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Window(SCHED_TICK_SLICE_BEGIN), ERR_OK);
    EXPECT_TRUE(SchedSliceOpen());
    RTS_UI32 before = Freewheeling();
    EXPECT_TRUE(Eventually([&] { return Freewheeling() > before + 5; })) << "it runs in the PLC window";
    EXPECT_FALSE(Held(freewheeling_));

    ASSERT_EQ(Window(SCHED_TICK_SLICE_END), ERR_OK);
    EXPECT_FALSE(SchedSliceOpen());
    // Closing the window does not hold the task at that instant, so the test waits for the flag
    // before it looks at the count.
    ASSERT_TRUE(Eventually([&] { return Held(freewheeling_); })) << "held in its code or at its next cycle";
    // Read only now, because a cycle may still have ended between the close of the window and the
    // hold; an earlier value would make the comparison below fail.
    before = Freewheeling();
    const RTS_UI32 cyclic = Cyclic();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Freewheeling(), before) << "no cycle while held";
    // The cyclic task must move on in the same 50 ms, so a scheduler that stood still altogether
    // would not pass.
    EXPECT_GT(Cyclic(), cyclic) << "a task that takes no part runs on";
    EXPECT_FALSE(Held(cyclic_));
    EXPECT_EQ(Window(SCHED_TICK_SLICE_END), ERR_OK) << "a second end changes nothing";
  }
  // The runtime's shutdown deletes the task while it is held.
}

// Here the tick wakes the cyclic task, unlike in the test before, where it ran on with the window
// closed. Although it is not time-sliced, its activation now waits for the window.
TEST_F(SliceTest, OutsideThePlcWindowDueTasksAreOnlyMarkedAndRunWhenItOpens) {
  ASSERT_NO_FATAL_FAILURE(Start(Config("Timeslicing.Mode=External\nScheduling.Mode=Tick\n")));
  ASSERT_NO_FATAL_FAILURE(LoadTasks());
  ASSERT_EQ(IecTaskEnableSchedulingAll(tasks_.app()), ERR_OK);
  // The mark is read from the status in the task's description; it says that the task is due but
  // has not been let go.
  auto pending = [&] { return (Status(cyclic_->pTaskDesc) & IEC_TASK_STATUS_ACTIVATION_PENDING) != 0; };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Closed: the cyclic task, woken by the tick in Tick mode, is only
    // marked.
    ASSERT_TRUE(Eventually(pending));
    // Taken after the mark has been seen, and then used twice: the count must not move for 30 ms,
    // and must grow by five once the window is open.
    const RTS_UI32 marked = Cyclic();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(Cyclic(), marked) << "no cycle while the window is closed";
    ASSERT_EQ(Window(SCHED_TICK_SLICE_BEGIN), ERR_OK);
    EXPECT_TRUE(Eventually([&] { return Cyclic() >= marked + 5; })) << "it runs once the window is open";
    // The window is closed again, so that the next round starts as the first one did and has to
    // see a new mark.
    ASSERT_EQ(Window(SCHED_TICK_SLICE_END), ERR_OK);
  }
}

}  // namespace
