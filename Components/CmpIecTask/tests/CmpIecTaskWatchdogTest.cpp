// The watchdog of a task with sensitivity 3 and 10 ms, on the busy-wait
// application whose cycles take the times the test sets: overruns that
// follow each other expire at the third, one cycle beyond 30 ms expires in
// that cycle, a cycle within 10 ms in between starts the count anew. An
// expiry while the code runs, and a fault of the task's code, end the
// application in their exception with its place in the code, and the
// runtime goes on. A task whose operating-system task does not end in time
// stays valid, at the end of the list.
#include <chrono>
#include <thread>

#include "IecTaskTestRuntime.h"

namespace {

using namespace std::chrono_literals;

class BusyTask : public IecTaskTest {
 protected:
  // Starts the runtime, places the application, sets the busy time of its
  // run cycles (µs) and lets its download POU set up the task, in Run.
  void Load(const std::vector<RTS_UI32>& planUs, RTS_UI32 afterUs = 0, const std::string& config = "") {
    ASSERT_NO_FATAL_FAILURE(Start(config));
    ASSERT_TRUE(busy_.Load("BusyWait", IEC_BUSY_IMAGE));
    variables_ = busy_.Symbol<BUSY_VARIABLES>("g_busy");
    desc_ = busy_.Symbol<IEC_TASK_DESC>("g_busyTask");
    ASSERT_LE(planUs.size(), BUSY_PLAN_SIZE);
    for (size_t i = 0; i < planUs.size(); i++) variables_->aulBusyUs[i] = planUs[i];
    variables_->ulBusyUs = afterUs;
    ASSERT_EQ(AppSetState(busy_.app(), APP_STATE_RUN), ERR_OK);
  }
  void SetUpTask() {
    ASSERT_EQ(busy_.RunDownloadPou(), ERR_OK);
    task_ = OnlyTask(busy_.app());
    ASSERT_NE(task_, nullptr);
  }
  RTS_UI32 Ended() const { return Watch(variables_->ulCyclesEnded); }
  RTS_UI32 Begun() const { return Watch(variables_->ulCyclesBegun); }
  bool InException() const { return AppTestOperatingState(busy_.app(), APP_OP_STATE_EXCEPTION, nullptr) != 0; }
  RTS_UI32 ExceptionCode() const { return Watch(busy_.app()->ulExceptionCode); }
  // The place of a "*SOURCEPOSITION*" line of the application, as an offset in
  // its code area; -1 when there is none.
  static long SourceOffset(const std::string& app) {
    const std::string prefix = "*SOURCEPOSITION* App=[<app>" + app + "</app>] area=<area>0</area>, offset=<off>";
    for (const LOG_ENTRY& e : CMTestLogEntries()) {
      const std::string text = e.szInfo;
      if (text.rfind(prefix, 0) == 0) return std::stol(text.substr(prefix.size()));
    }
    return -1;
  }
  // Whether the offset lies in one of the functions of the application.
  bool InFunctions(long offset, std::initializer_list<const char*> functions) const {
    const iecimage::Area& code = busy_.image().image().areas.at(0);
    for (const char* name : functions) {
      const iecimage::Symbol* s = busy_.image().image().FindSymbol(name);
      if (s == nullptr) continue;
      const uint64_t at = code.linkAddress + static_cast<uint64_t>(offset);
      if (at >= s->value && at < s->value + s->size) return true;
    }
    return false;
  }

  LoadedApp busy_;
  BUSY_VARIABLES* variables_ = nullptr;
  IEC_TASK_DESC* desc_ = nullptr;
  IEC_TASK* task_ = nullptr;
};

TEST_F(BusyTask, WatchdogOfSensitivityThreeAndTenMilliseconds) {
  struct Case {
    const char* what;
    std::vector<RTS_UI32> cyclesMs;
    RTS_UI32 expiresIn;  // the cycle, 0: none
    RTS_UI32 overruns;   // counted until then
    RTS_UI32 mostInARow;
  } cases[] = {
      {"three cycles of 12 ms expire at the third", {12, 12, 12}, 3, 3, 3},
      {"one cycle of 31 ms expires in it", {31}, 1, 0, 0},
      {"a 9 ms cycle in between starts the count anew", {12, 12, 9, 12, 12}, 0, 4, 2},
      {"the third overrun after it expires", {12, 12, 9, 12, 12, 12}, 6, 5, 3},
      {"cycles within the watchdog time never count", {9, 9, 9, 9}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RTS_UI32> planUs;
    for (RTS_UI32 ms : c.cyclesMs) planUs.push_back(ms * 1000);
    ASSERT_NO_FATAL_FAILURE(Load(planUs));
    ASSERT_EQ(desc_->ulWatchdogSensitivity, 3u);
    ASSERT_EQ(desc_->ulWatchdogTime, 10000u);
    {
      ExceptionRecorder exceptions;
      ASSERT_NO_FATAL_FAILURE(SetUpTask());
      if (c.expiresIn != 0) {
        ASSERT_TRUE(Eventually([&] { return InException() && !(Status(desc_) & IEC_TASK_STATUS_IN_CYCLE); }));
        EXPECT_EQ(ExceptionCode(), RTSEXCPT_WATCHDOG);
        EXPECT_EQ(exceptions.codes(), std::vector<RTS_UI32>{RTSEXCPT_WATCHDOG});
        EXPECT_EQ(Ended(), c.expiresIn) << "expired in this cycle, which it ended";
        EXPECT_EQ(AppGetState(busy_.app(), nullptr), APP_STATE_STOP);
        EXPECT_TRUE(Status(desc_) & IEC_TASK_STATUS_EXCEPTION);
        std::this_thread::sleep_for(100ms);  // two intervals
        EXPECT_EQ(Begun(), c.expiresIn) << "a task in exception runs no further cycle";
      } else {
        const RTS_UI32 planned = static_cast<RTS_UI32>(c.cyclesMs.size());
        ASSERT_TRUE(Eventually([&] { return Ended() >= planned + 2; }));
        EXPECT_FALSE(InException());
        EXPECT_TRUE(exceptions.codes().empty());
        EXPECT_EQ(Watch(task_->ulConsecutiveOverruns), 0u);
      }
      EXPECT_EQ(Watch(task_->ulTotalOverruns), c.overruns);
      EXPECT_EQ(Watch(task_->ulMaxConsecutiveOverruns), c.mostInARow);
    }
    TearDown();
  }
}

TEST_F(BusyTask, AnExpiryWhileTheCodeRunsEndsTheApplicationInExceptionWithItsPlaceInTheCode) {
  ASSERT_NO_FATAL_FAILURE(Load({300000}));
  ExceptionRecorder exceptions;
  ASSERT_NO_FATAL_FAILURE(SetUpTask());
  {
    // The scheduler's tick checks every task's watchdog while it runs.
    WatchdogTick tick(task_, &variables_->ulCyclesEnded);
    ASSERT_TRUE(Eventually([&] { return tick.expired(); }));
    EXPECT_EQ(tick.watchedAtExpiry(), 0u) << "expired while the cycle still ran";
  }
  EXPECT_EQ(ExceptionCode(), RTSEXCPT_WATCHDOG);
  EXPECT_EQ(exceptions.codes(), std::vector<RTS_UI32>{RTSEXCPT_WATCHDOG});
  EXPECT_TRUE(CMTestLogContains(
      "*EXCEPTION* [<excpt>Watchdog</excpt>] occurred: App=[<app>BusyWait</app>], Task=[<task>BusyTask</task>]"));
  const long offset = SourceOffset("BusyWait");
  EXPECT_TRUE(InFunctions(offset, {"BusyEntry", "NowUs"})) << "in the busy loop: " << offset;
  EXPECT_GE(Watch(desc_->ulLastCycleTime), 30000u) << "the cycle time up to the expiry";
  EXPECT_GE(Watch(desc_->ulMaxCycleTime), Watch(desc_->ulLastCycleTime));

  // The cycle runs on to its end, where the task stops.
  ASSERT_TRUE(Eventually([&] { return Ended() == 1 && !(Status(desc_) & IEC_TASK_STATUS_IN_CYCLE); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Begun(), 1u);
  EXPECT_EQ(IecTaskDelete(task_, IECTASK_DEFAULT_TIMEOUT), ERR_OK) << "a stopped task ends when it is deleted";
}

TEST_F(BusyTask, AFaultOfTheTasksCodeIsItsExceptionAndTheRuntimeGoesOn) {
  ASSERT_NO_FATAL_FAILURE(Load({}));
  LoadedApp demo;
  ASSERT_TRUE(demo.Load("Demo", IEC_DEMO_IMAGE));
  ASSERT_EQ(demo.RunGlobalInit(), ERR_OK);
  ASSERT_EQ(demo.RunDownloadPou(), ERR_OK);
  ASSERT_EQ(AppSetState(demo.app(), APP_STATE_RUN), ERR_OK);
  ASSERT_NO_FATAL_FAILURE(SetUpTask());
  ASSERT_TRUE(Eventually([&] { return Ended() >= 2; }));

  variables_->bFault = 1;
  ASSERT_TRUE(Eventually([&] { return InException(); }));
  EXPECT_EQ(ExceptionCode(), RTSEXCPT_ACCESS_VIOLATION);
  ASSERT_TRUE(Eventually([&] { return CMTestLogContains("*SOURCEPOSITION* App=[<app>BusyWait</app>]"); }));
  EXPECT_TRUE(
      CMTestLogContains("*EXCEPTION* [<excpt>AccessViolation</excpt>] occurred: App=[<app>BusyWait</app>], "
                        "Task=[<task>BusyTask</task>]"));
  const long offset = SourceOffset("BusyWait");
  EXPECT_TRUE(InFunctions(offset, {"BusyEntry"})) << "the faulting write: " << offset;
  EXPECT_EQ(AppGetState(busy_.app(), nullptr), APP_STATE_STOP);
  const RTS_UI32 begun = Begun();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Begun(), begun) << "the task stopped at the end of its cycle";

  // The other application runs on.
  IEC_TASK* demoTask = OnlyTask(demo.app());
  ASSERT_NE(demoTask, nullptr);
  const RTS_UI32 demoCycles = Watch(demoTask->pTaskDesc->ulCycleCount);
  EXPECT_TRUE(Eventually([&] { return Watch(demoTask->pTaskDesc->ulCycleCount) >= demoCycles + 5; }));
  EXPECT_FALSE(AppTestOperatingState(demo.app(), APP_OP_STATE_EXCEPTION, nullptr));
}

TEST_F(BusyTask, ATaskWhoseOperatingSystemTaskDoesNotEndStaysValidAtTheEndOfTheList) {
  ASSERT_NO_FATAL_FAILURE(Load({1500000}));
  desc_->bWatchdog = 0;
  // A second task of a lower priority, which comes after it in the list.
  IEC_TASK_DESC* quick = reinterpret_cast<IEC_TASK_DESC*>(variables_->aullScratch);
  *quick = *desc_;
  quick->iPriority = BUSY_TASK_PRIORITY + 5;
  quick->pfEntry = reinterpret_cast<IEC_FUNCTION>(busy_.Function("BusyQuickEntry"));
  quick->pszName = reinterpret_cast<const char*>(quick + 1);
  memcpy(quick + 1, "QuickTask", sizeof "QuickTask");
  ASSERT_NO_FATAL_FAILURE(SetUpTask());
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE second = IecTaskCreate(busy_.app(), quick, &result);
  ASSERT_EQ(result, ERR_OK);
  ASSERT_EQ(Tasks(busy_.app()), (std::vector<IEC_TASK*>{task_, IecTaskGetDesc(second)}));
  ASSERT_TRUE(Eventually([&] { return Begun() == 1; })) << "inside its long cycle";

  EXPECT_EQ(IecTaskDelete(task_, 100), ERR_FAILED);
  EXPECT_TRUE(Status(desc_) & IEC_TASK_STATUS_VALID);
  EXPECT_EQ(Tasks(busy_.app()), (std::vector<IEC_TASK*>{IecTaskGetDesc(second), task_})) << "now at the end";
  EXPECT_EQ(IecTaskGetByName("BusyWait", BUSY_TASK_NAME, nullptr), task_);
  EXPECT_EQ(ExceptionCode(), RTSEXCPT_IEC_TASK_CONFIG_ERROR);
  EXPECT_TRUE(CMTestLogContains("IEC-task <task>BusyTask</task> failed to delete."));

  // Once its cycle is over it ends, and a delete succeeds.
  ASSERT_TRUE(Eventually([&] { return Ended() == 1; }));
  EXPECT_EQ(IecTaskDelete(task_, IECTASK_DEFAULT_TIMEOUT), ERR_OK);
  EXPECT_EQ(Tasks(busy_.app()), (std::vector<IEC_TASK*>{IecTaskGetDesc(second)}));
  EXPECT_FALSE(Status(desc_) & IEC_TASK_STATUS_VALID);
}

TEST_F(BusyTask, AnExceptionOfTheVisualisationTaskOnlyStopsThatTask) {
  ASSERT_NO_FATAL_FAILURE(Load({}, 0, "[CmpIecTask]\nVisuTask=BusyTask\n"));
  ASSERT_NO_FATAL_FAILURE(SetUpTask());
  EXPECT_TRUE(Watch(task_->ulFlags) & IECTASK_FLAG_VISU);
  ASSERT_TRUE(Eventually([&] { return Ended() >= 1; }));
  variables_->bFault = 1;
  ASSERT_TRUE(Eventually([&] { return (Status(desc_) & IEC_TASK_STATUS_EXCEPTION) != 0; }));
  EXPECT_TRUE(Eventually([&] {
    return CMTestLogContains(
        "*EXCEPTION* Visu [<excpt>AccessViolation</excpt>] App=[<app>BusyWait</app>], Task=[<task>BusyTask</task>]");
  }));
  EXPECT_TRUE(Watch(task_->ulFlags) & IECTASK_FLAG_SCHEDULING_DISABLED);
  EXPECT_FALSE(InException()) << "the application is not touched";
  EXPECT_EQ(AppGetState(busy_.app(), nullptr), APP_STATE_RUN);
}

}  // namespace
