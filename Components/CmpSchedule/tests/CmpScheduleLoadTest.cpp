// The processor load with real IEC code: the settings and the migration of
// the older maximum, the load of a core that a task keeps busy against an
// idle one, a core whose load task never runs, and the load watchdog, which
// stops every application once until the tasks are released anew.
#include <string.h>

#include <chrono>
#include <string>
#include <thread>

#include "BusyWait.h"
#include "CmpSettings.h"
#include "SchedTestRuntime.h"
#include "SysCpuMultiCore.h"
#include "SysTask.h"

namespace {

using namespace std::chrono_literals;

// A short measuring period, so that the tests see several.
constexpr const char* kFastPeriod = "[CmpSchedule]\nProcessorLoad.Interval=200\n";
constexpr auto kPeriods = 700ms;  // more than three periods

// The class does not override SetUp() without parameters: an override would hide the inherited
// SetUp that loads an application, which the watchdog test calls. The tests start the runtime
// through Run or Start instead.
class LoadTest : public SchedTest {
 protected:
  // The busy-wait application runs, busy for busyUs of each 50 ms cycle,
  // without its watchdog.
  void Run(const std::string& config, const char* pszCores, RTS_UI32 busyUs) {
    ASSERT_NO_FATAL_FAILURE(Start(config, pszCores));
    ASSERT_TRUE(busy_.Load("BusyWait", IEC_BUSY_IMAGE));
    auto* vars = busy_.Symbol<BUSY_VARIABLES>("g_busy");
    // Changed before the download code runs, since that code creates the task from this
    // description.
    busy_.Symbol<IEC_TASK_DESC>("g_busyTask")->bWatchdog = 0;
    vars->ulBusyUs = busyUs;
    ASSERT_EQ(AppSetState(busy_.app(), APP_STATE_RUN), ERR_OK);
    // The tasks exist after this but are not released; a test that needs them running calls
    // IecTaskEnableSchedulingAll itself, after any binding it wants to change.
    ASSERT_EQ(busy_.RunDownloadPou(), ERR_OK);
    task_ = TaskNamed(busy_.app(), BUSY_TASK_NAME);
    ASSERT_NE(task_, nullptr);
  }
  static RTS_UI32 LoadOf(RTS_I32 iCore, RTS_RESULT* pResult = nullptr) {
    return SchedGetProcessorLoadOfCore(iCore, pResult);
  }
  LoadedApp busy_;
  IEC_TASK* task_ = nullptr;
};

TEST_F(LoadTest, TheSettingsAreReadAndTheOlderMaximumIsMigrated) {
  struct Case {
    const char* what;
    const char* config;
    RTS_UI32 maximum;
    bool measured;
  } cases[] = {
      {"the defaults: measured without a limit", "", 0, true},
      {"the older key becomes the new one", "MaxProcessorLoad=70\n", 70, true},
      {"the new key when both exist is overwritten by the older one", "ProcessorLoad.Maximum=30\nMaxProcessorLoad=60\n",
       60, true},
      {"above 100 becomes 100", "ProcessorLoad.Maximum=150\n", 100, true},
      {"off", "ProcessorLoad.Enable=0\n", 0, false},
      {"a maximum keeps it on", "ProcessorLoad.Enable=0\nProcessorLoad.Maximum=40\n", 40, true},
  };
  // The migration moves a value from one key to the other, so the configuration must accept
  // writes.
  const char* writable = "[CmpSettings]\nIsWriteProtected=0\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a runtime of its own and ends it at the foot of the loop. The last start,
    // after the loop, is ended by the test framework.
    ASSERT_NO_FATAL_FAILURE(Start(std::string(writable) + "[CmpSchedule]\n" + c.config));
    EXPECT_EQ(SchedGetSettings().ulMaxLoad, c.maximum);
    RTS_I32 value = -1;
    // The older key must be gone in each case, whether it was migrated or never there.
    EXPECT_EQ(SettgGetIntValue(SCHEDULE_COMPONENT_NAME, "MaxProcessorLoad", &value, -1, 0), ERR_FAILED);
    // The stored key is compared only where the migration wrote it. For 150 just the limit in use
    // is checked to be 100, not what the configuration holds.
    if (strstr(c.config, "MaxProcessorLoad") != nullptr) {
      EXPECT_EQ(SettgGetIntValue(SCHEDULE_COMPONENT_NAME, "ProcessorLoad.Maximum", &value, -1, 0), ERR_OK);
      EXPECT_EQ(value, static_cast<RTS_I32>(c.maximum));
    }
    RTS_RESULT result = ERR_FAILED;
    SchedGetProcessorLoad(&result);
    EXPECT_EQ(result, c.measured ? ERR_OK : ERR_NOT_INITIALISED);
    LoadOf(0, &result);
    EXPECT_EQ(result, c.measured ? ERR_OK : ERR_NOT_INITIALISED);
    // The exported form takes its parameters in a structure. The result field starts at 99, so a 0
    // without measurement shows that the function wrote it.
    schedgetprocessorload_struct exported{&result, 99};
    schedgetprocessorload(&exported);
    EXPECT_EQ(exported.Result, c.measured ? SchedGetProcessorLoad(nullptr) : 0u);
    EXPECT_EQ(result, c.measured ? ERR_OK : ERR_NOT_INITIALISED);
    TearDown();
  }
  // A configuration that takes no write keeps the older key, and its value
  // counts.
  ASSERT_NO_FATAL_FAILURE(Start("[CmpSettings]\nIsWriteProtected=1\n[CmpSchedule]\nMaxProcessorLoad=65\n"));
  EXPECT_EQ(SchedGetSettings().ulMaxLoad, 65u);
}

// The busy task is put on core 0, where 40 ms of each 50 ms cycle give 80 %. The band from 65 to
// 95 leaves room for scheduling noise.
TEST_F(LoadTest, ACoreThatATaskKeepsBusyShowsItsShareAndTheOtherCoreLittle) {
  ASSERT_NO_FATAL_FAILURE(Run(kFastPeriod, "2", 40000));  // 80 % of each 50 ms cycle
  SYSMC_BD* first = SysMCBDAlloc(nullptr);
  ASSERT_NE(first, nullptr);
  SysMCBDSet(first, 0);
  EXPECT_EQ(SysMCSetTaskBinding(first, RecordOf(task_)->hOSTask), ERR_OK);
  SysMCBDFree(first);
  // Released only after the binding, so that the task does not put load on core 1 first.
  ASSERT_EQ(IecTaskEnableSchedulingAll(busy_.app()), ERR_OK);
  EXPECT_TRUE(Eventually([] { return LoadOf(0) >= 65 && LoadOf(0) <= 95 && LoadOf(1) <= 30; }))
      << "core 0: " << LoadOf(0) << " %, core 1: " << LoadOf(1) << " %";
  RTS_RESULT result = ERR_FAILED;
  LoadOf(SYSMC_LOAD_AVERAGE, &result);
  EXPECT_EQ(result, ERR_OK);
  // With two cores 0 and 1 are valid: 2 is the first one past the end, and -2 shows that the
  // constant for the average does not open the way for other negative numbers.
  for (RTS_I32 unknown : {2, -2, 1000}) {
    result = ERR_OK;
    EXPECT_EQ(LoadOf(unknown, &result), 0u) << unknown;
    EXPECT_EQ(result, ERR_PARAMETER) << unknown;
  }
}

// The IEC task is never released here, so the load does not come from it. Suspending the load task
// of core 1 alone must show as 100 %, and the value must fall again once that task is resumed.
TEST_F(LoadTest, ACoreWhoseLoadTaskNeverRunsDuringAWholePeriodReportsFullLoad) {
  ASSERT_NO_FATAL_FAILURE(Run(kFastPeriod, "2", 0));
  const RTS_HANDLE loadTask = OSTaskNamed("SchedProcessorLoad1");
  ASSERT_TRUE(IsHandleValid(loadTask));
  EXPECT_TRUE(IsHandleValid(OSTaskNamed("SchedProcessorLoad0")));
  ASSERT_EQ(SysTaskSuspend(loadTask), ERR_OK);
  EXPECT_TRUE(Eventually([] { return LoadOf(1) == 100; })) << LoadOf(1) << " %";
  // Checks that the full load is reported for the one core and not for the whole board.
  EXPECT_LT(LoadOf(0), 100u);
  SysTaskResume(loadTask);
  EXPECT_TRUE(Eventually([] { return LoadOf(1) < 100; })) << LoadOf(1) << " %";
}

// Two applications run on one core with a limit of 50 %. Suspending the load task makes each
// period end at 100 %, which is above the limit without any real work.
TEST_F(LoadTest, TheLoadWatchdogStopsEveryApplicationOnceUntilTheTasksAreReleasedAgain) {
  ASSERT_NO_FATAL_FAILURE(Run(std::string(kFastPeriod) + "ProcessorLoad.Maximum=50\n", "1", 0));
  ASSERT_EQ(IecTaskEnableSchedulingAll(busy_.app()), ERR_OK);
  LoadedApp second;
  ASSERT_TRUE(SetUp(second, "Tasks", IEC_TASKS_IMAGE));
  // The load task never gets the core: every period ends with full load.
  const RTS_HANDLE loadTask = OSTaskNamed("SchedProcessorLoad0");
  ASSERT_TRUE(IsHandleValid(loadTask));
  ASSERT_EQ(SysTaskSuspend(loadTask), ERR_OK);
  const std::string logged = "Processorload watchdog: plcload=";
  // Each application must have both the exception state and the exception code of the load
  // watchdog, so an exception for another reason would not pass.
  for (APPLICATION* app : {busy_.app(), second.app()}) {
    EXPECT_TRUE(Eventually([&] {
      return AppTestOperatingState(app, APP_OP_STATE_EXCEPTION, nullptr) &&
             Watch(app->ulExceptionCode) == RTSEXCPT_PROCESSORLOAD_WATCHDOG;
    })) << app->szName
        << ", load " << LoadOf(0) << " %";
  }
  // 700 ms cover three further periods of 200 ms, each again above the limit, so a watchdog that
  // had not gone quiet would have logged again.
  std::this_thread::sleep_for(kPeriods);
  EXPECT_EQ(CMTestLogCount(logged), 1) << "once while the tasks are not released anew";
  EXPECT_TRUE(CMTestLogContains(", maxplcload=50"));
  // Null is accepted here and stands for the tasks of every application. The load task is still
  // suspended, so the next period is over the limit and the second message shows that the release
  // armed the watchdog again.
  ASSERT_EQ(SchedReleaseTasks(nullptr), ERR_OK);
  EXPECT_TRUE(Eventually([&] { return CMTestLogCount(logged) == 2; }));
  SysTaskResume(loadTask);
}

}  // namespace
