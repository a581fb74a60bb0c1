/*
 * Checks the life of the whole manager: the order of the start-up stages, the communication cycle
 * and the exit stages, and how failures, pending hooks, busy components and the configuration
 * change that course. Probes answer hooks as each test tells them to and record what they receive,
 * and the tests compare these records with the expected stage lists. Answers have to be set before
 * the runtime is built if they concern start-up. Tests that run into time-outs replace the clock
 * and the sleep function, but only once the runtime is up.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "CMInternal.h"
#include "CMTestProbe.h"
#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "SysOut.h"
#include "SysTask.h"
#include "SysTime.h"
#include "TestDevice.h"

namespace {

// A clock that moves on by a fixed step at every read, and a sleep that only
// moves it on, so that the shutdown time-outs pass at once.
RTS_UI32 s_fakeNow = 0;
// Milliseconds added by each clock read. A test that changes the step has to set it back to 100,
// because later tests share it.
RTS_UI32 s_fakeStep = 100;
// Moves the clock before returning it, so two reads in a row never give the same time and a loop
// that waits for a time-out is bound to end.
RTS_UI32 FakeGetMs() { return s_fakeNow += s_fakeStep; }
RTS_RESULT FakeSleepMs(RTS_UI32 ms) {
  s_fakeNow += ms;
  return ERR_OK;
}

// Gives each test fresh probes and undoes a replaced clock.
class CMManager : public ::testing::Test {
 protected:
  CMManager() { CMResetProbes(); }
  // Runs after the test body has ended and its runtime is gone, so a shutdown inside the runtime's
  // destructor still sees the fake clock. Without the reset the next test would run on it too.
  ~CMManager() override {
    g_pfCMGetMs = SysTimeGetMs;
    g_pfCMSleepMs = [](RTS_UI32 ms) { return SysTaskWaitSleep(RTS_INVALID_HANDLE, ms); };
  }
  void UseFakeClock() {
    g_pfCMGetMs = FakeGetMs;
    g_pfCMSleepMs = FakeSleepMs;
  }
};

// Several tests address this list by position: the first three entries are what runs without stage
// 2, index 5 is CH_INIT2, and index 8 is the place right after CH_INIT3. Changing the list means
// adapting those positions.
const std::vector<RTS_UI32> kStartupStages = {CH_INIT_SYSTEM,       CH_INIT_SYSTEM2, CH_INIT,      CH_POST_INIT,
                                              CH_PRE_INIT2,         CH_INIT2,        CH_PRE_INIT3, CH_INIT3,
                                              CH_INIT_SYSTEM_TASKS, CH_INIT_TASKS,   CH_INIT_COMM, CH_INIT_FINISHED};

TEST_F(CMManager, StagesArriveInHookTableOrderThenTheCycleThenTheExitStages) {
  {
    CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0), CM_PROBE_ROW("ProbeB", 1)});
    ASSERT_EQ(rt.result(), ERR_OK);
    EXPECT_EQ(CMStageHooks(0), kStartupStages);
    rt.cycle(3);
  }
  // Compared only after the block above has closed, because the destruction of the runtime
  // produces the exit stages.
  std::vector<RTS_UI32> expected = kStartupStages;
  expected.insert(expected.end(), 3, CH_COMM_CYCLE);
  for (RTS_UI32 h : {CH_EXIT_COMM, CH_EXIT_TASKS, CH_EXIT_SYSTEM_TASKS, CH_EXIT3, CH_EXIT2, CH_EXIT, CH_EXIT_SYSTEM2,
                     CH_EXIT_SYSTEM})
    expected.push_back(h);
  EXPECT_EQ(CMStageHooks(0), expected);
  EXPECT_EQ(CMStageHooks(1), expected);
  // Every walk reaches the probes in table order: A, B, A, B, ...
  std::vector<std::pair<int, RTS_UI32>> walks, order;
  // Each hook becomes two calls, one for probe 0 and one for probe 1. With 12 start-up stages, 3
  // cycles and 8 exit stages that makes 46 calls in strict alternation.
  for (RTS_UI32 h : expected) walks.insert(walks.end(), {{0, h}, {1, h}});
  // Notifications such as imports and instance registrations occupy one range of hook numbers.
  // They are filtered out because they are not part of the stage walks.
  for (auto& call : g_cmProbeCalls)
    if (call.second < CH_ON_IMPORT || call.second > CH_ON_UNREGISTER_INSTANCE) order.push_back(call);
  EXPECT_EQ(order, walks);
}

TEST_F(CMManager, FailedInit3IsLoggedOnceAndSwitchesToSafeModeOnce) {
  // Three hooks answer with a failure, yet the switch to safe mode happens only once, after the
  // walk of CH_INIT3. The later failures do not trigger it again.
  g_cmProbes[0].answers = {{CH_INIT3, 1}, {CH_INIT_TASKS, 1}, {CH_INIT_FINISHED, 1}};
  CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0), CM_PROBE_ROW("ProbeB", 1)});
  EXPECT_EQ(rt.result(), ERR_OK);  // hook failures are not start-up failures
  EXPECT_EQ(CMTestLogCount("Error: Component <cmp>ProbeA</cmp> init (4) failed"), 1);
  EXPECT_EQ(CMTestLogCount("Error: Component <cmp>ProbeA</cmp> init (5) failed"), 1);
  EXPECT_EQ(CMTestLogCount("init (1000) failed"), 0);
  EXPECT_EQ(CMTestLogCount("Init components failed. Switch to safe mode!"), 1);
  std::vector<RTS_UI32> expected = kStartupStages;
  // Both probes receive CH_SAFEMODE, not just the one that failed, and the remaining stages still
  // follow.
  expected.insert(expected.begin() + 8, CH_SAFEMODE);  // right after the CH_INIT3 walk
  EXPECT_EQ(CMStageHooks(0), expected);
  EXPECT_EQ(CMStageHooks(1), expected);
  EXPECT_TRUE(g_cm.safeMode);
}

TEST_F(CMManager, AnswerStopWalkEndsTheWalkWithoutFailure) {
  g_cmProbes[0].answers = {{CH_INIT2, ERR_STOP_WALK}};
  CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0), CM_PROBE_ROW("ProbeB", 1)});
  EXPECT_EQ(rt.result(), ERR_OK);
  std::vector<RTS_UI32> withoutInit2 = kStartupStages;
  // Removes CH_INIT2. ProbeA stands first in the table and stops the walk, so ProbeB never sees
  // this stage but receives the following ones as usual.
  withoutInit2.erase(withoutInit2.begin() + 5);
  EXPECT_EQ(CMStageHooks(1), withoutInit2);
  EXPECT_EQ(CMStageHooks(0), kStartupStages);
  EXPECT_FALSE(g_cm.safeMode);
  EXPECT_EQ(CMTestLogCount("init (3) failed"), 0);
  // The start-up swallows the code, so the hook is called directly here to show that the walk
  // itself reports it.
  EXPECT_EQ(CMCallHook(CH_INIT2, 0, 0, 0), (RTS_RESULT)ERR_STOP_WALK);
}

TEST_F(CMManager, FailedEntryRoutineIsDisabledAndFailsCMInit) {
  // The entry routine fails before any hook is sent, which is a harder failure than a hook's
  // answer: it makes the result of the start-up ERR_FAILED.
  g_cmProbes[1].entryResult = ERR_FAILED;
  CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0), CM_PROBE_ROW("ProbeBad", 1)});
  EXPECT_EQ(rt.result(), ERR_FAILED);
  EXPECT_TRUE(g_cmProbes[1].hooks.empty());
  EXPECT_EQ(CMTestLogCount("Init function failed of <cmp>ProbeBad</cmp>"), 1);
  EXPECT_EQ(CMTestLogCount("[DISABLED] <cmp>ProbeBad</cmp>"), 1);
  RTS_RESULT r;
  // The disabled component stays in the list and can be looked up; its state marks it as failed.
  auto* bad = static_cast<CMP_LIST_ENTRY*>(CMGetComponentByName("ProbeBad", &r));
  ASSERT_EQ(r, ERR_OK);
  EXPECT_EQ(bad->usState, CM_STATE_FAILED);
  EXPECT_EQ(CMStageHooks(0), kStartupStages);  // the others start up all the same
  EXPECT_FALSE(CMTestLogContains("VALDRIN Control ready")) << "a failed start-up is not ready";
  EXPECT_TRUE(CMTestLogContains("VALDRIN Control start-up failed: not ready"));
}

TEST_F(CMManager, PendingExitHookIsGivenUpAfter10000Ms) {
  g_cmProbes[0].answers = {{CH_EXIT_TASKS, ERR_CALL_AGAIN}};
  CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0)});
  ASSERT_EQ(rt.result(), ERR_OK);
  // Switched after the start-up, so only the shutdown runs on simulated time.
  UseFakeClock();
  g_cmProbes[0].hooks.clear();
  rt.shutdown();
  size_t calls = 0;
  // Each comparison yields 0 or 1, so the sum is the number of walks.
  for (RTS_UI32 h : g_cmProbes[0].hooks) calls += h == CH_EXIT_TASKS;
  // Walked again at once while pending: 100 ms per clock read gives about
  // 10,000 / 100 walks, and shutdown then goes on.
  EXPECT_GE(calls, 90u);
  EXPECT_LE(calls, 101u);
  std::vector<RTS_UI32> stages = CMStageHooks(0);
  // The last stage still arrives, so a hook that never finishes delays the shutdown but cannot
  // block it.
  EXPECT_EQ(stages.back(), (RTS_UI32)CH_EXIT_SYSTEM);
}

TEST_F(CMManager, ExitHookPendingTwiceIsWalkedThreeTimes) {
  g_cmProbes[0].answers = {{CH_EXIT3, ERR_CALL_AGAIN}};
  // The pending answer is given twice and the third walk gets a normal one: 2 + 1 = 3 walks. It
  // ends by count, so the real clock will do.
  g_cmProbes[0].answerTimes = {{CH_EXIT3, 2}};
  CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0)});
  rt.shutdown();
  size_t calls = 0;
  for (RTS_UI32 h : g_cmProbes[0].hooks) calls += h == CH_EXIT3;
  EXPECT_EQ(calls, 3u);
}

// Counters shared between the event callback and the tests. A test assigns a fresh object before
// the shutdown and then sets how many posts are to be answered busy.
struct ShutdownQuery {
  int posts = 0;
  int finalPosts = 0;
  int busyPosts = 0;  // posts to answer busy
};
ShutdownQuery s_query;
// Stands in for a component that is asked whether the shutdown may proceed. A final post is only
// counted: it cannot be answered busy and does not use up a busy answer. Otherwise the counter is
// tested before it is lowered, so a value of 3 gives exactly three busy answers.
void OnPrepareShutdown(EVENT_POST_PARAM* p) {
  auto* param = static_cast<EVTPARAM_CMPrepareShutdown*>(p->pParameter);
  s_query.posts++;
  if (param->bFinal) s_query.finalPosts++;
  else if (s_query.busyPosts-- > 0) param->bBusy = 1;
}

TEST_F(CMManager, ShutdownKeepsCyclingWhileAComponentIsBusy) {
  CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0)});
  RTS_RESULT r;
  RTS_HANDLE ev = EventOpen(EVT_CM_PrepareShutdown, CMPID_CM, &r);
  ASSERT_EQ(r, ERR_OK);
  ASSERT_EQ(EventRegisterCallbackFunction(ev, OnPrepareShutdown, 0), ERR_OK);
  s_query = ShutdownQuery{};
  s_query.busyPosts = 3;
  UseFakeClock();
  g_cmProbes[0].hooks.clear();
  rt.shutdown();
  size_t cycles = 0;
  for (RTS_UI32 h : g_cmProbes[0].hooks) cycles += h == CH_COMM_CYCLE;
  EXPECT_EQ(cycles, 3u);
  // With three busy answers, posts 1 to 3 are each followed by a cycle, post 4 finds nobody busy,
  // and post 5 is the final one.
  EXPECT_EQ(s_query.posts, 5);  // first, three after each cycle, final
  EXPECT_EQ(s_query.finalPosts, 1);
}

TEST_F(CMManager, ShutdownStopsWaitingForABusyComponentAfter32000Ms) {
  CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0)});
  RTS_RESULT r;
  RTS_HANDLE ev = EventOpen(EVT_CM_PrepareShutdown, CMPID_CM, &r);
  ASSERT_EQ(EventRegisterCallbackFunction(ev, OnPrepareShutdown, 0), ERR_OK);
  s_query = ShutdownQuery{};
  // Far more busy answers than the wait has rounds, so only the time-out can end it.
  s_query.busyPosts = 1 << 30;
  UseFakeClock();
  // With the usual 100 ms per read the clock reads would use up most of the time. At 1 ms the 10
  // ms sleep dominates and the number of rounds can be bounded: between 32000 / 20 = 1600 and
  // 32000 / 10 = 3200.
  s_fakeStep = 1;
  g_cmProbes[0].hooks.clear();
  rt.shutdown();
  s_fakeStep = 100;
  size_t cycles = 0;
  for (RTS_UI32 h : g_cmProbes[0].hooks) cycles += h == CH_COMM_CYCLE;
  // Each round sleeps 10 ms and reads the clock a few times.
  EXPECT_GT(cycles, 32000u / 20u);
  EXPECT_LE(cycles, 32000u / 10u);
  EXPECT_EQ(s_query.finalPosts, 1);
}

int s_checks = 0;
// Objects to operation 7 alone and names itself as the denier. For other operations it leaves the
// parameter untouched, which counts as consent.
void DenyOperation(EVENT_POST_PARAM* p) {
  auto* param = static_cast<EVTPARAM_CMCheckOperation*>(p->pParameter);
  s_checks++;
  if (param->ulOperation == 7) {
    param->bDenied = 1;
    param->CmpIdDenier = 0x7000;
  }
}

TEST_F(CMManager, OperationCheckAsksEveryCallback) {
  CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0)});
  RTS_RESULT r;
  RTS_HANDLE ev = EventOpen(EVT_CM_CheckOperation, CMPID_CM, &r);
  ASSERT_EQ(EventRegisterCallbackFunction(ev, DenyOperation, 0), ERR_OK);
  CMPID denier = 99;
  // The result reads the other way round from what one might expect: ERR_OK means that somebody
  // denied the operation, ERR_FAILED that nobody did. In the second case the denier is set to 0
  // and does not keep its old value.
  EXPECT_EQ(CMCheckOperation(2, 7, &denier), ERR_OK);  // denied
  EXPECT_EQ(denier, 0x7000u);
  EXPECT_EQ(CMCheckOperation(2, 8, &denier), ERR_FAILED);  // allowed
  EXPECT_EQ(denier, 0u);
  g_cm.disablingOperations = 0;
  s_checks = 0;
  // With the setting off the question is not passed on at all, which the unchanged call counter
  // confirms.
  EXPECT_EQ(CMCheckOperation(2, 7, &denier), ERR_UNAVAILABLE);
  EXPECT_EQ(s_checks, 0);
  EventUnregisterCallbackFunction(ev, DenyOperation);
}

RTS_RESULT s_nestedResult = 0;
// Asks for another communication cycle from within one, as a component with a long-running job
// would.
RTS_RESULT NestedCycleHook(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
  if (hook == CH_COMM_CYCLE) s_nestedResult = CMCallCommCycleHook(0, 0);
  return ERR_OK;
}
RTS_RESULT NestedCycleEntry(CMP_INIT_RECORD* p) { return CMPInitRecord(p, 0x7100, NestedCycleHook); }

TEST_F(CMManager, CommCycleHookRunsOnlyInsideACycleAndNotNested) {
  CMTestRuntime rt({{"Nested", NestedCycleEntry, 0}, CM_PROBE_ROW("ProbeA", 0)});
  EXPECT_EQ(CMCallCommCycleHook(0, 0), ERR_FAILED);
  // Counts and empties the record in one go, so each use covers only what happened since the
  // previous one. The first call below merely discards the start-up hooks.
  auto cyclesOfProbe = [] {
    size_t n = 0;
    for (RTS_UI32 h : g_cmProbes[0].hooks) n += h == CH_COMM_CYCLE;
    g_cmProbes[0].hooks.clear();
    return n;
  };
  cyclesOfProbe();
  // No minimum distance between two walks, so the request made inside the cycle is carried out at
  // once and ProbeA is reached twice.
  g_cm.minimalCommCycleHookInterval = 0;
  rt.cycle();
  EXPECT_EQ(cyclesOfProbe(), 2u);  // the cycle and the one the busy component asked for
  g_cm.minimalCommCycleHookInterval = 100000;
  rt.cycle();
  EXPECT_EQ(cyclesOfProbe(), 1u);  // too soon after the cycle began: no further walk
  // A request that comes too early is skipped silently: the caller gets ERR_OK although no walk
  // took place.
  EXPECT_EQ(s_nestedResult, ERR_OK);
}

TEST_F(CMManager, WithoutStage2StartUpEndsAfterInit) {
  CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0)}, nullptr, CM_INIT_OPTION_CONFIG_OPTIONAL | CM_INIT_OPTION_NO_STAGE2);
  EXPECT_EQ(rt.result(), ERR_OK);
  // Only the first three stages arrive, up to and including CH_INIT. The result is still ERR_OK,
  // but without the second stage the manager does not report itself ready.
  EXPECT_EQ(CMStageHooks(0), std::vector<RTS_UI32>(kStartupStages.begin(), kStartupStages.begin() + 3));
  EXPECT_FALSE(CMTestLogContains("VALDRIN Control ready"));
}

// Start-up from a configuration file on a simulated device.
class CMConfiguration : public CMManager {
 protected:
  // A member of the fixture and so older than the runtime in the test body, which it also
  // outlives: the files are there from start-up to the last exit stage.
  TestDevice device_;
};

TEST_F(CMConfiguration, NoConfigurationAndNoTemplateFailsStartUp) {
  // The options are 0 and lack CM_INIT_OPTION_CONFIG_OPTIONAL, which is why a missing file makes
  // the start-up fail here and not in the tests above.
  CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0)}, "/NAND/.private/ValdrinControl.cfg", 0);
  EXPECT_EQ(rt.result(), ERR_FAILED);
  EXPECT_EQ(CMTestLogCount("Cannot find configuration <file>/NAND/.private/ValdrinControl.cfg</file>"), 1);
  EXPECT_EQ(CMStageHooks(0), kStartupStages);  // start-up goes on with defaults
  EXPECT_FALSE(CMTestLogContains("VALDRIN Control ready"));
}

TEST_F(CMConfiguration, NoPathAndNoFallbackNamesNamesTheFirstFallback) {
  CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0)}, nullptr, 0);
  EXPECT_EQ(rt.result(), ERR_FAILED);
  EXPECT_EQ(CMTestLogCount("Cannot find configuration <file>VALDRINControl</file>"), 1);
}

TEST_F(CMConfiguration, SettingsOfTheComponentManagerAreRead) {
  // Covers several ways a value can arrive: a hexadecimal number (0x20 is 32), a value above its
  // limit (20000 becomes 10000), and a setting that is absent from the file, DisablingOperations,
  // which keeps its default of 1.
  device_.write("NAND/.private/ValdrinControl.cfg",
                "[ComponentManager]\nOverloadableFunctions=1\nMinimalCommCycleHookInterval=0x20\n"
                "Component.1=SysNotThere\n\n[CM]\nCommCycleInterval=20000\n");
  CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0)}, "/NAND/.private/ValdrinControl.cfg", 0);
  EXPECT_EQ(rt.result(), ERR_OK);
  EXPECT_EQ(g_cm.overloadableFunctions, 1);
  EXPECT_EQ(g_cm.minimalCommCycleHookInterval, 0x20);
  EXPECT_EQ(g_cm.commCycleInterval, 10000);
  EXPECT_EQ(g_cm.disablingOperations, 1);
  EXPECT_EQ(CMTestLogCount("VALDRIN Control ready"), 1);
  // A configured component without entry routine is listed and dropped again.
  RTS_RESULT r;
  CMGetComponentByName("SysNotThere", &r);
  EXPECT_EQ(r, ERR_FAILED);
}

// The interval is a sleep between two walks of the communication-cycle task:
// a negative one, read as an unsigned sleep, would stop the task for weeks.
TEST_F(CMConfiguration, TheCommunicationCycleIntervalStaysWithinItsBounds) {
  // Zero is accepted as it is and 10000 is the highest value kept. A value above that is cut to
  // 10000, while a negative one is replaced by 10 and not by the lower bound 0.
  const std::pair<const char*, RTS_I32> cases[] = {{"0", 0}, {"10000", 10000}, {"20000", 10000}, {"-5", 10}};
  for (const auto& [setting, interval] : cases) {
    device_.write("NAND/.private/ValdrinControl.cfg", std::string("[CM]\nCommCycleInterval=") + setting + "\n");
    // Built anew in each round, as the file is read during start-up, and destroyed before the next
    // round rewrites it.
    CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0)}, "/NAND/.private/ValdrinControl.cfg", 0);
    EXPECT_EQ(rt.result(), ERR_OK);
    EXPECT_EQ(g_cm.commCycleInterval, interval) << setting;
  }
}

TEST_F(CMConfiguration, TemplateOnTheDriveServesAMissingFile) {
  // Only the template exists, not the file named below. That the setting reaches g_cm shows that
  // the content of the template is used, and that the missing file is no longer a failure.
  device_.write("NAND/Master.cfg", "[ComponentManager]\nDisablingOperations=0\n");
  CMTestRuntime rt({CM_PROBE_ROW("ProbeA", 0)}, "/NAND/.private/ValdrinControl.cfg", 0);
  EXPECT_EQ(rt.result(), ERR_OK);
  EXPECT_EQ(g_cm.disablingOperations, 0);
}

}  // namespace
