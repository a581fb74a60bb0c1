// The stop of an application's tasks through the application manager, on
// the busy-wait application: a stop ends the tasks at a cycle end, after
// which they only serve their outputs (the first cycle in Stop still runs
// the code, which reads the state itself) and a start lets them run again; a
// task that loops in its cycle does not stop, is given up with its log and
// the stop answers ERR_TIMEOUT, and the runtime goes on. A reset lets an
// application in exception cycle again; exclusive sections hold the task out
// of its cycles or, with suspension, inside one until they are left; a
// single cycle runs the task once.
#include <chrono>
#include <thread>

#include "CmpSupervisor.h"
#include "IecTaskTestRuntime.h"

namespace {

class StopTask : public IecTaskTest {
 protected:
  // The busy-wait application in Run with its task set up, its cycles
  // taking the planned times (µs) and then afterUs, its watchdog off so
  // that only the stop reacts to a long cycle (unless watchdog).
  void Load(const std::vector<RTS_UI32>& planUs, RTS_UI32 afterUs, const std::string& config = "",
            bool watchdog = false) {
    ASSERT_NO_FATAL_FAILURE(Start(config));
    ASSERT_TRUE(busy_.Load("BusyWait", IEC_BUSY_IMAGE));
    variables_ = busy_.Symbol<BUSY_VARIABLES>("g_busy");
    desc_ = busy_.Symbol<IEC_TASK_DESC>("g_busyTask");
    desc_->bWatchdog = watchdog ? 1 : 0;
    for (size_t i = 0; i < planUs.size(); i++) variables_->aulBusyUs[i] = planUs[i];
    variables_->ulBusyUs = afterUs;
    ASSERT_EQ(AppSetState(busy_.app(), APP_STATE_RUN), ERR_OK);
    ASSERT_EQ(busy_.RunDownloadPou(), ERR_OK);
    ASSERT_NE(OnlyTask(busy_.app()), nullptr);
  }
  RTS_UI32 Begun() const { return Watch(variables_->ulCyclesBegun); }
  RTS_UI32 Ended() const { return Watch(variables_->ulCyclesEnded); }
  RTS_UI32 OutputCycles() const { return Watch(variables_->ulOutputCycles); }

  LoadedApp busy_;
  BUSY_VARIABLES* variables_ = nullptr;
  IEC_TASK_DESC* desc_ = nullptr;
};

TEST_F(StopTask, AStopEndsTheTasksAtACycleEndAndAStartLetsThemRunAgain) {
  // Cycles of 5 ms: a stop usually meets the task inside one.
  ASSERT_NO_FATAL_FAILURE(Load({}, 5000));
  ASSERT_TRUE(Eventually([&] { return Ended() >= 2; }));
  APPLICATION* app = busy_.app();
  ASSERT_EQ(AppStopApplication(app, APP_DEFAULT_TIMEOUT, APP_STOP_REASON_ONLINE), ERR_OK);
  EXPECT_EQ(AppGetState(app, nullptr), APP_STATE_STOP);
  // Stopped, the task only serves its outputs: no run cycle begins any more
  // and the last one ended.
  RTS_UI32 outputs = OutputCycles();
  ASSERT_TRUE(Eventually([&] { return OutputCycles() >= outputs + 2; }));
  const RTS_UI32 begun = Begun();
  EXPECT_EQ(Ended(), begun);
  outputs = OutputCycles();
  ASSERT_TRUE(Eventually([&] { return OutputCycles() >= outputs + 2; }));
  EXPECT_EQ(Begun(), begun);
  EXPECT_FALSE(AppTestOperatingState(app, APP_OP_STATE_OUTPUTS_INIT | APP_OP_STATE_EXCEPTION, nullptr));
  // A second stop finds it stopped.
  EXPECT_EQ(AppStopApplication(app, APP_DEFAULT_TIMEOUT, APP_STOP_REASON_ONLINE), ERR_OK);

  ASSERT_EQ(AppStartApplication2(app, APP_START_REASON_ONLINE), ERR_OK);
  EXPECT_EQ(AppGetState(app, nullptr), APP_STATE_RUN);
  ASSERT_TRUE(Eventually([&] { return Ended() >= begun + 2; }));
}

TEST_F(StopTask, ATaskThatLoopsInItsCycleIsGivenUpAndTheStopAnswersTimeout) {
  // The first cycle runs far beyond the stop's waits (a stop wait of 50 ms);
  // those after it are quick.
  ASSERT_NO_FATAL_FAILURE(Load({3000000}, 0, "[CmpIecTask]\nWaitForStopTimeoutMs=50\n"));
  ASSERT_TRUE(Eventually([&] { return Begun() == 1; }));
  APPLICATION* app = busy_.app();
  EXPECT_EQ(AppStopApplication(app, APP_DEFAULT_TIMEOUT, APP_STOP_REASON_ONLINE), ERR_TIMEOUT);
  EXPECT_EQ(AppGetState(app, nullptr), APP_STATE_STOP);
  EXPECT_TRUE(
      CMTestLogContains("*DETAILS* Task=[<task>BusyTask</task>] does not react within timeout switching to "
                        "stop! An application reset is necessary!"));
  // The given-up task's watchdog exception and the outputs that could not
  // be initialised both end the application in exception, in either order.
  ASSERT_TRUE(Eventually([&] { return AppTestOperatingState(app, APP_OP_STATE_EXCEPTION, nullptr) != 0; }));
  const RTS_UI32 code = Watch(app->ulExceptionCode);
  EXPECT_TRUE(code == RTSEXCPT_WATCHDOG || code == RTSEXCPT_IOUPDATE_ERROR) << code;
  // The RUN/STOP supervision stays on, for the supervisor to report the
  // stop that did not end.
  const RTS_HANDLE supervision = SupervisorOperationFind(static_cast<RTS_UI32>(app->iId), CMPID_CmpApp, nullptr);
  ASSERT_NE(supervision, RTS_INVALID_HANDLE);
  EXPECT_EQ(SupervisorOperationGetEntry(supervision, nullptr)->bEnable, 1);
  // The looping cycle runs to its end and the runtime goes on.
  ASSERT_TRUE(Eventually([&] { return Ended() >= 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(AppStartApplication2(app, APP_START_REASON_ONLINE), ERR_EXCEPTION) << "a start in exception";
}

// A task in exception stays held where its exception left it; a reset
// creates it anew from its description, so that the application, started
// again, cycles again.
TEST_F(StopTask, AfterAResetAnApplicationInExceptionCyclesAgain) {
  struct Case {
    const char* what;
    RTS_UI32 kind;
    bool fault;                  // an access violation in a run cycle
    std::vector<RTS_UI32> plan;  // else a first cycle beyond the watchdog's time
    RTS_UI32 exception;
  } cases[] = {
      {"an access violation, warm reset", APP_RESET_WARM, true, {}, RTSEXCPT_ACCESS_VIOLATION},
      {"a watchdog, cold reset", APP_RESET_COLD, false, {6 * BUSY_TASK_WATCHDOG_US}, RTSEXCPT_WATCHDOG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Load(c.plan, 0, "", !c.fault));
    APPLICATION* app = busy_.app();
    // GlobalInit as the download registers it.
    ASSERT_EQ(
        AppSetGlobalInit(app, reinterpret_cast<void (*)(void*)>(busy_.image().Entry(app, IEC_ENTRY_TAG_GLOBAL_INIT))),
        ERR_OK);
    if (c.fault) {
      ASSERT_TRUE(Eventually([&] { return Ended() >= 2; }));
      variables_->bFault = 1;
    }
    ASSERT_TRUE(Eventually([&] { return AppTestOperatingState(app, APP_OP_STATE_EXCEPTION, nullptr) != 0; }));
    EXPECT_EQ(Watch(app->ulExceptionCode), c.exception);
    ASSERT_TRUE(Eventually([&] { return !(Status(desc_) & IEC_TASK_STATUS_IN_CYCLE); }));
    const RTS_UI32 begun = Begun();
    EXPECT_EQ(AppStartApplication2(app, APP_START_REASON_ONLINE), ERR_EXCEPTION);

    ASSERT_EQ(AppReset(app, c.kind, 0), ERR_OK);
    EXPECT_EQ(Watch(variables_->ulGlobalInits), 1u);
    EXPECT_FALSE(AppTestOperatingState(app, APP_OP_STATE_EXCEPTION | APP_OP_STATE_RESET, nullptr));
    EXPECT_EQ(Begun(), begun) << "no cycle ran during the reset";
    IEC_TASK* task = OnlyTask(app);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->pTaskDesc, desc_);
    EXPECT_FALSE(Status(desc_) & IEC_TASK_STATUS_EXCEPTION);
    EXPECT_FALSE(Watch(task->ulFlags) & (IECTASK_FLAG_IN_EXCEPTION | IECTASK_FLAG_SCHEDULING_DISABLED));
    // Stopped after the reset, it serves its outputs; started, it runs.
    const RTS_UI32 outputs = OutputCycles();
    ASSERT_TRUE(Eventually([&] { return OutputCycles() >= outputs + 2; }));
    ASSERT_EQ(AppStartApplication2(app, APP_START_REASON_ONLINE), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return Ended() >= begun + 2; })) << Begun() << " begun";
    EXPECT_FALSE(AppTestOperatingState(app, APP_OP_STATE_EXCEPTION, nullptr));
    rt_.reset();
    busy_ = LoadedApp();
  }
}

TEST_F(StopTask, StartAndStopAreRefusedWhereTheApplicationCannotTakeThem) {
  ASSERT_NO_FATAL_FAILURE(Load({}, 0));
  APPLICATION* app = busy_.app();
  EXPECT_EQ(AppStartApplication2(nullptr, APP_START_REASON_ONLINE), ERR_PARAMETER);
  EXPECT_EQ(AppStopApplication(nullptr, APP_DEFAULT_TIMEOUT, APP_STOP_REASON_ONLINE), ERR_PARAMETER);
  ASSERT_EQ(AppStopApplication(app, APP_DEFAULT_TIMEOUT, APP_STOP_REASON_ONLINE), ERR_OK);
  // During a single cycle a start answers that it must be tried again.
  ASSERT_EQ(AppSetOperatingState(app, APP_OP_STATE_SINGLE_CYCLE), ERR_OK);
  EXPECT_EQ(AppStartApplication2(app, APP_START_REASON_ONLINE), ERR_RETRY);
  ASSERT_EQ(AppClearOperatingState(app, APP_OP_STATE_SINGLE_CYCLE), ERR_OK);
  EXPECT_EQ(AppStartApplication2(app, APP_START_REASON_ONLINE), ERR_OK);
}

// An exclusive section found between two cycles holds the task out of its
// cycles until it is left.
TEST_F(StopTask, AnExclusiveSectionHoldsTheTasksOutOfTheirCyclesUntilItIsLeft) {
  ASSERT_NO_FATAL_FAILURE(Load({}, 5000));
  APPLICATION* app = busy_.app();
  ASSERT_TRUE(Eventually([&] { return Ended() >= 1; }));
  ASSERT_EQ(IecTaskEnterExclusiveSection(app, static_cast<RTS_UI32>(IECTASK_DEFAULT_TIMEOUT), 0, 0, 0), ERR_OK);
  EXPECT_EQ(Begun(), Ended()) << "no task inside its cycle";
  const RTS_UI32 begun = Begun();
  std::this_thread::sleep_for(std::chrono::microseconds(3 * BUSY_TASK_INTERVAL_US));
  EXPECT_EQ(Begun(), begun) << "no cycle began inside the section";
  ASSERT_EQ(IecTaskLeaveExclusiveSection(app), ERR_OK);
  ASSERT_TRUE(Eventually([&] { return Ended() >= begun + 2; }));
  EXPECT_EQ(IecTaskEnterExclusiveSection(nullptr, 0, 0, 0, 0), ERR_FAILED);
  EXPECT_EQ(IecTaskLeaveExclusiveSection(nullptr), ERR_FAILED);
}

// An enter with timeout 0 while the task is inside its cycle suspends it
// and answers ERR_FAILED; the caller leaves the section all the same, which
// resumes the task: none stays suspended.
TEST_F(StopTask, AnExclusiveSectionThatFindsNoGapSuspendsTheTaskUntilItIsLeft) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer hands a thread its signals only where it calls into the
  // runtime, where a task is not held.
  GTEST_SKIP() << "a task cannot be held in its code under ThreadSanitizer";
#endif
  // Every cycle takes 30 ms of its 50 ms interval.
  ASSERT_NO_FATAL_FAILURE(Load({}, 30000));
  APPLICATION* app = busy_.app();
  IEC_TASK* task = OnlyTask(app);
  ASSERT_NE(task, nullptr);
  auto suspended = [&] { return (Watch(task->ulFlags) & IECTASK_FLAG_EXCLUSIVE_SUSPENDED) != 0; };
  // The suspension holds only a task that stands in its own code, not in
  // the runtime's (its clock reads): tried until it met one.
  ASSERT_TRUE(Eventually([&] {
    if (!(Status(desc_) & IEC_TASK_STATUS_IN_CYCLE)) return false;
    // The cycle may end between the look and the enter: then the section
    // finds its gap and is left again.
    const RTS_RESULT entered = IecTaskEnterExclusiveSection(app, 0, 1, 0, 0);
    EXPECT_TRUE(entered == ERR_FAILED || entered == ERR_OK) << entered;
    if (entered == ERR_FAILED && suspended()) return true;
    EXPECT_EQ(IecTaskLeaveExclusiveSection(app), ERR_OK);
    return false;
  }));
  EXPECT_TRUE(Status(desc_) & IEC_TASK_STATUS_IN_CYCLE);
  const RTS_UI32 ended = Ended();
  std::this_thread::sleep_for(std::chrono::microseconds(3 * BUSY_TASK_INTERVAL_US));
  EXPECT_EQ(Ended(), ended) << "held inside its cycle";
  ASSERT_EQ(IecTaskLeaveExclusiveSection(app), ERR_OK);
  EXPECT_FALSE(suspended());
  EXPECT_FALSE(Watch(task->ulFlags) & IECTASK_FLAG_OS_TASK_SUSPENDED);
  ASSERT_TRUE(Eventually([&] { return Ended() >= ended + 2; }));
}

// A single cycle of a stopped application runs its task's code once and
// stops it again; meanwhile a start and another single cycle are refused.
TEST_F(StopTask, ASingleCycleRunsTheTaskOnceAndStopsTheApplication) {
  // Cycles of 200 ms: the single cycle lasts long enough to be met.
  ASSERT_NO_FATAL_FAILURE(Load({}, 200000));
  APPLICATION* app = busy_.app();
  ASSERT_TRUE(Eventually([&] { return Ended() >= 1; }));
  ASSERT_EQ(AppStopApplication(app, APP_DEFAULT_TIMEOUT, APP_STOP_REASON_ONLINE), ERR_OK);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const RTS_UI32 begun = Begun();
    ASSERT_EQ(AppSingleCycle(app), ERR_OK);
    EXPECT_EQ(AppSingleCycle(app), ERR_RETRY);
    EXPECT_EQ(AppStartApplication2(app, APP_START_REASON_ONLINE), ERR_RETRY);
    ASSERT_TRUE(Eventually([&] {
      return AppGetState(app, nullptr) == APP_STATE_STOP &&
             !AppTestOperatingState(app, APP_OP_STATE_SINGLE_CYCLE, nullptr);
    }));
    EXPECT_EQ(Ended(), begun + 1);
    const RTS_UI32 outputs = OutputCycles();
    ASSERT_TRUE(Eventually([&] { return OutputCycles() >= outputs + 2; }));
    EXPECT_EQ(Begun(), begun + 1) << "one cycle only";
    EXPECT_FALSE(Status(desc_) & IEC_TASK_STATUS_SINGLE_CYCLE);
  }
  EXPECT_EQ(AppSingleCycle(nullptr), ERR_PARAMETER);
  ASSERT_EQ(AppStartApplication2(app, APP_START_REASON_ONLINE), ERR_OK);
  const RTS_UI32 begun = Begun();
  ASSERT_TRUE(Eventually([&] { return Ended() >= begun + 2; })) << "it runs again";
}

// With Exception.Hardware.GlobalStop a task's watchdog stops every
// application, the one of the faulting task and the others; without it the
// others run on.
TEST_F(StopTask, WithTheGlobalStopAnExceptionStopsEveryApplication) {
  for (const bool globalStop : {true, false}) {
    SCOPED_TRACE(globalStop);
    // A first cycle of six watchdog times. The configuration ends in the
    // section [CmpApp] of the packed applications.
    ASSERT_NO_FATAL_FAILURE(
        Load({6 * BUSY_TASK_WATCHDOG_US}, 0, globalStop ? "Exception.Hardware.GlobalStop=1\n" : "", true));
    LoadedApp demo;
    ASSERT_TRUE(demo.Load("Demo", IEC_DEMO_IMAGE));
    ASSERT_EQ(demo.RunGlobalInit(), ERR_OK);
    ASSERT_EQ(demo.RunDownloadPou(), ERR_OK);
    ASSERT_EQ(AppSetState(demo.app(), APP_STATE_RUN), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return AppTestOperatingState(busy_.app(), APP_OP_STATE_EXCEPTION, nullptr) != 0; }));
    EXPECT_EQ(AppGetState(busy_.app(), nullptr), APP_STATE_STOP);
    if (globalStop) {
      EXPECT_TRUE(Eventually([&] { return AppGetState(demo.app(), nullptr) == APP_STATE_STOP; }));
    } else {
      IEC_TASK* demoTask = OnlyTask(demo.app());
      ASSERT_NE(demoTask, nullptr);
      const RTS_UI32 cycles = Watch(demoTask->pTaskDesc->ulRunCycleCount);
      EXPECT_TRUE(Eventually([&] { return Watch(demoTask->pTaskDesc->ulRunCycleCount) >= cycles + 5; }));
      EXPECT_EQ(AppGetState(demo.app(), nullptr), APP_STATE_RUN);
    }
    EXPECT_FALSE(AppTestOperatingState(demo.app(), APP_OP_STATE_EXCEPTION, nullptr));
    rt_.reset();
    busy_ = LoadedApp();
  }
}

TEST(RunStopSupervision, TheTimeIsTheStopTimeoutInMicrosecondsAtLeastTwiceTheTaskStopWait) {
  struct Case {
    RTS_I32 timeoutMs;
    RTS_UI32 us;
  } cases[] = {
      {APP_DEFAULT_TIMEOUT, 20000000u},  // RunStopTimeoutMs
      {-1, 0xFFFFFFFFu},
      {10, 4000000u},  // twice WaitForStopTimeoutMs of 2000 ms
      {5000, 5000000u},
  };
  for (const Case& c : cases) EXPECT_EQ(AppRunStopTimeoutUs(c.timeoutMs), c.us) << c.timeoutMs;
}

}  // namespace
