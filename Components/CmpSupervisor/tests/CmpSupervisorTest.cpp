/*
 * Runs the supervisor inside a test runtime and checks its operations, its state event, its log
 * lines and its IEC exports. The fixture writes a configuration, starts the components and records
 * each posted state through an event callback. Most tests stop the check task at once and call the
 * check themselves, so the number of posts after each step is exact. The stall test keeps the task
 * and therefore has to wait for its results. Recorded states are shared between threads and go
 * through a lock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpSupervisor.h"
#include "CmpSupervisorInternal.h"
#include "Eventually.h"
#include "SysCpuHandling.h"
#include "SysOut.h"
#include "SysTask.h"
#include "SysTime.h"
#include "TestDevice.h"

namespace {

// Component id for the tests' own operations, which keeps them apart from those the supervisor
// registers under its own id.
constexpr RTS_UI32 kOwner = 0x4242;

// The states the supervisor's event reported, in order (posted by the check
// task or the test's own task).
std::mutex s_postedLock;
std::vector<SUPERVISOR_STATE> s_posted;
// Takes in a post only if its parameter id and version match, since the cast below relies on that
// layout. The state is stored by value, so later changes of the counts do not alter what was
// recorded.
void RecordState(EVENT_POST_PARAM* p) {
  if (p->usParamId != EVTPARAMID_SupervisorState || p->usVersion != EVTVERSION_SupervisorState || !p->pParameter)
    return;
  std::lock_guard<std::mutex> lock(s_postedLock);
  s_posted.push_back(*static_cast<SUPERVISOR_STATE*>(p->pParameter));
}
// Returns a copy made under the lock, so a caller can look through it while the check task goes on
// posting.
std::vector<SUPERVISOR_STATE> Posted() {
  std::lock_guard<std::mutex> lock(s_postedLock);
  return s_posted;
}

RTS_UI64 NowUs() {
  RTS_UI64 now = 0;
  SysTimeGetUs(&now);
  return now;
}

// Asks for all three signs of a failure together: enabled, not alive and flagged. A handle without
// an entry counts as not failed.
bool Failed(RTS_HANDLE op) {
  SUPERVISOR_OPERATION* entry = SupervisorOperationGetEntry(op, nullptr);
  return entry && entry->bEnable && !entry->bAlive && (entry->ulFlags & SUPERVISOR_FLAG_FAILED);
}

// Started with its check task, or with the task stopped at once, so that
// the test's own calls of the check are the only ones.
class SupervisorTest : public DeviceTest {
 protected:
  // The configuration has to be on disk before the runtime starts, because the supervisor reads
  // its settings during the init stages. The callback is registered last, so states posted during
  // startup are not recorded.
  void Start(const std::string& config, bool withTask = false) {
    device_.writeConfig(config);
    rt_ = std::make_unique<CMTestRuntime>(
        std::initializer_list<CMP_STATIC_ENTRY>{CMP_ROW(SysCpuHandling), CMP_ROW(SysOut), CMP_ROW(SysTime),
                                                CMP_ROW(CmpMemPool), CMP_ROW(SysTask), CMP_ROW(CmpSupervisor)},
        TestDevice::kConfigFile, 0);
    ASSERT_EQ(rt_->result(), ERR_OK);
    ASSERT_TRUE(SupervisorTaskRunning());
    // The task must have been running before it is stopped, which also proves that the init stage
    // created it. The runtime's own exit stage later finds no task and does nothing.
    if (!withTask) SupervisorExitTasks();
    {
      std::lock_guard<std::mutex> lock(s_postedLock);
      // The list is global and outlives a test, so the states of the previous one are dropped
      // here.
      s_posted.clear();
    }
    RTS_RESULT result = ERR_FAILED;
    event_ = EventOpen(EVT_SupervisorStateChanged, CMPID_CmpSupervisor, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction(event_, RecordState, 0), ERR_OK);
  }
  // The callback and the event go while the runtime still exists; destroying it first would leave
  // them without their event manager. A test that never got a runtime skips this part.
  void TearDown() override {
    if (rt_) {
      EventUnregisterCallbackFunction(event_, RecordState);
      EventClose(event_);
    }
    rt_.reset();
  }
  std::unique_ptr<CMTestRuntime> rt_;
  RTS_HANDLE event_ = RTS_INVALID_HANDLE;
};

// Uses no fixture, so no pool exists. Even the address of a plain int gets ERR_NOT_INITIALISED,
// which shows that this test comes before the look at the handle.
TEST(SupervisorStates, AnswersBeforeTheComponentRuns) {
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(SupervisorOperationRegister(1, kOwner, "x", 0, 0, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NOT_INITIALISED);
  int dummy = 0;
  EXPECT_EQ(SupervisorOperationEnable(&dummy), ERR_NOT_INITIALISED);
  EXPECT_EQ(SupervisorCheck(nullptr, 0), ERR_NOT_INITIALISED);
  SUPERVISOR_STATE state;
  EXPECT_EQ(SupervisorOperationGetState2(&state), ERR_NOT_INITIALISED);
}

TEST_F(SupervisorTest, OperationStatesAndRefusals) {
  Start("[CmpSupervisor]\n");
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE op = SupervisorOperationRegister(7, kOwner, "Seven", 0, 5000000, &result);
  ASSERT_EQ(result, ERR_OK);
  ASSERT_NE(op, RTS_INVALID_HANDLE);
  // The key is the pair of operation id and component: 7 with kOwner is taken, while 7 with kOwner
  // + 1 is a new operation.
  EXPECT_EQ(SupervisorOperationRegister(7, kOwner, "again", 0, 0, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_DUPLICATE);
  EXPECT_NE(SupervisorOperationRegister(7, kOwner + 1, "other owner", 0, 0, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(SupervisorOperationFind(7, kOwner, &result), op);
  EXPECT_EQ(SupervisorOperationFind(8, kOwner, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NO_OBJECT);

  SUPERVISOR_OPERATION* entry = SupervisorOperationGetEntry(op, &result);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->bEnable, 0) << "registered disabled";
  EXPECT_STREQ(entry->pszDescription, "Seven");

  // The steps run in order on one operation, and each starts from the state the previous one left.
  // Moving a row changes what the following rows should answer.
  struct Step {
    const char* what;
    RTS_RESULT (*call)(RTS_HANDLE);
    RTS_RESULT expected;
  } steps[] = {
      {"alive while disabled", [](RTS_HANDLE h) { return SupervisorOperationAlive(h, nullptr); }, ERR_WRONG_STATE},
      {"dead while disabled", SupervisorOperationDead, ERR_WRONG_STATE},
      {"disable while disabled", SupervisorOperationDisable, ERR_WRONG_STATE},
      {"time-out while disabled", [](RTS_HANDLE h) { return SupervisorOperationSetTimeout(h, 2000000); }, ERR_OK},
      {"enable", SupervisorOperationEnable, ERR_OK},
      {"enable again", SupervisorOperationEnable, ERR_WRONG_STATE},
      {"time-out while enabled", [](RTS_HANDLE h) { return SupervisorOperationSetTimeout(h, 1); }, ERR_WRONG_STATE},
      {"alive", [](RTS_HANDLE h) { return SupervisorOperationAlive(h, nullptr); }, ERR_OK},
      {"dead", SupervisorOperationDead, ERR_OK},
      {"disable", SupervisorOperationDisable, ERR_OK},
  };
  for (const Step& s : steps) EXPECT_EQ(s.call(op), s.expected) << s.what;
  // The time-out went from 5000000 to 2000000 while disabled; the refused value 1 left no trace.
  EXPECT_EQ(entry->ullTimeoutUs, 2000000u);

  // Handles that are no operation: refused, nothing touched.
  int stranger = 0;
  // The last handle points to real memory that is no operation. It has to be refused like null,
  // and the value of stranger shows that nothing was written through it.
  for (RTS_HANDLE bad : {RTS_INVALID_HANDLE, static_cast<RTS_HANDLE>(nullptr), static_cast<RTS_HANDLE>(&stranger)}) {
    const RTS_RESULT expected = bad == RTS_INVALID_HANDLE ? ERR_INVALID_HANDLE : ERR_PARAMETER;
    EXPECT_EQ(SupervisorOperationEnable(bad), expected);
    EXPECT_EQ(SupervisorOperationAlive(bad, nullptr), expected);
    EXPECT_EQ(SupervisorOperationDead(bad), expected);
    EXPECT_EQ(SupervisorOperationUnregister(bad), expected);
    EXPECT_EQ(SupervisorOperationGetEntry(bad, &result), nullptr);
    EXPECT_EQ(result, expected);
  }
  EXPECT_EQ(stranger, 0);

  EXPECT_EQ(SupervisorOperationUnregister(op), ERR_OK);
  EXPECT_EQ(SupervisorOperationEnable(op), ERR_PARAMETER) << "unregistered";
  EXPECT_EQ(SupervisorOperationFind(7, kOwner, &result), RTS_INVALID_HANDLE);
}

// An operation whose last alive signal lies further back than its time-out
// fails at the next check; the event and the log report it once, and the
// next alive signal brings it back.
TEST_F(SupervisorTest, TimeOutFailsAndAliveRecovers) {
  Start("[CmpLog]\nCmpSupervisor.Filter=0xFFFFFFFF\n");
  RTS_HANDLE op = SupervisorOperationRegister(3, kOwner, "Watched thing", 0, 100000, nullptr);
  ASSERT_EQ(SupervisorOperationEnable(op), ERR_OK);
  SUPERVISOR_STATE state{};
  // This check takes in the change made by enabling, so that posts below is a settled base for
  // counting.
  ASSERT_EQ(SupervisorCheck(&state, 1), ERR_OK);
  EXPECT_EQ(state.ulFailed, 0u);
  const RTS_UI32 enabled = state.ulEnabled;
  const size_t posts = Posted().size();

  // One second back against a time-out of 100000 us, so the operation is overdue by 900 ms without
  // any waiting in the test.
  const RTS_UI64 longAgo = NowUs() - 1000000;
  ASSERT_EQ(SupervisorOperationAlive(op, &longAgo), ERR_OK);
  EXPECT_FALSE(Failed(op)) << "failing is the check's business";
  ASSERT_EQ(SupervisorCheck(&state, 1), ERR_OK);
  EXPECT_TRUE(Failed(op));
  EXPECT_EQ(state.ulFailed, 1u);
  EXPECT_EQ(state.ulEnabled, enabled);
  ASSERT_EQ(Posted().size(), posts + 1);
  EXPECT_EQ(Posted().back().ulFailed, 1u);
  EXPECT_EQ(Posted().back().ulTotal, state.ulTotal);
  // Asks for the counts kept from the last change, which must agree with the event just posted.
  SUPERVISOR_STATE* last = SupervisorOperationGetState(nullptr);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->ulFailed, 1u);

  char line[128];
  snprintf(line, sizeof line, "Operation: CmpID=0x%08x, ID=0x3, enable=1, alive=0, timeout=100000 [FAILED]", kOwner);
  EXPECT_EQ(CMTestLogCount(line), 1);
  bool error = false;
  // Finds the entry behind the line counted above, to check its class and component as well as its
  // text.
  for (const LOG_ENTRY& e : CMTestLogEntries())
    if (strstr(e.szInfo, line)) error = e.iClassId == LOG_ERROR && e.CmpId == CMPID_CmpSupervisor;
  EXPECT_TRUE(error);
  EXPECT_TRUE(CMTestLogContains("\t   Description=Watched thing"));
  EXPECT_TRUE(CMTestLogContains("--- SupervisorOperations ---"));

  // The operation is still failed, but the counts are the same as in the last check, so neither
  // event nor log may grow.
  ASSERT_EQ(SupervisorCheck(&state, 1), ERR_OK);
  EXPECT_EQ(Posted().size(), posts + 1) << "nothing changed, nothing posted";
  EXPECT_EQ(CMTestLogCount(line), 1);

  // The alive signal clears the low 16 flag bits, among them the failed flag 0x1, so the operation
  // recovers at once. The event follows with the next check, which sees the count drop from 1 to
  // 0.
  ASSERT_EQ(SupervisorOperationAlive(op, nullptr), ERR_OK);
  EXPECT_FALSE(Failed(op));
  ASSERT_EQ(SupervisorCheck(&state, 1), ERR_OK);
  EXPECT_EQ(state.ulFailed, 0u);
  ASSERT_EQ(Posted().size(), posts + 2);
  EXPECT_EQ(Posted().back().ulFailed, 0u);
  SUPERVISOR_STATE current{};
  EXPECT_EQ(SupervisorOperationGetState2(&current), ERR_OK);
  EXPECT_EQ(current.ulFailed, 0u);
  EXPECT_EQ(current.ulTotal, state.ulTotal);
}

TEST_F(SupervisorTest, NoTimeOutFailsOnlyByDead) {
  Start("[CmpSupervisor]\n");
  RTS_HANDLE op = SupervisorOperationRegister(4, kOwner, "untimed", 0, 0, nullptr);
  ASSERT_EQ(SupervisorOperationEnable(op), ERR_OK);
  // A time of 1 us would be overdue under nearly any time-out; with time-out 0 the check does not
  // look at it.
  const RTS_UI64 longAgo = 1;
  ASSERT_EQ(SupervisorOperationAlive(op, &longAgo), ERR_OK);
  SupervisorCheck(nullptr, 0);
  EXPECT_FALSE(Failed(op));
  ASSERT_EQ(SupervisorOperationDead(op), ERR_OK);
  SUPERVISOR_STATE state{};
  SupervisorCheck(&state, 1);
  EXPECT_TRUE(Failed(op));
  EXPECT_EQ(state.ulFailed, 1u);
  ASSERT_EQ(SupervisorOperationAlive(op, nullptr), ERR_OK);
  SupervisorCheck(&state, 1);
  EXPECT_EQ(state.ulFailed, 0u);
  // A disabled operation is not checked, failed or not.
  ASSERT_EQ(SupervisorOperationDead(op), ERR_OK);
  ASSERT_EQ(SupervisorOperationDisable(op), ERR_OK);
  SupervisorCheck(&state, 1);
  EXPECT_EQ(state.ulFailed, 0u);
}

// The communication cycle is an operation of the supervisor: enabled by the
// first cycle, alive with every later one. When the cycle stalls longer than
// "CommCycleTimeout", the check task fails it and reports one failed
// operation; the cycle's next run brings it back.
TEST_F(SupervisorTest, StalledCommunicationCycleFailsAndRecovers) {
  // The setting is in seconds: 1 becomes the 1000000 us expected below. The task has to run here,
  // since a stalled cycle cannot check itself.
  Start("[CmpSupervisor]\nCommCycleTimeout=1\n", true);
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE cycle = SupervisorOperationFind(SUPERVISOR_OPERATION_COMM_CYCLE, CMPID_CmpSupervisor, &result);
  ASSERT_EQ(result, ERR_OK);
  SUPERVISOR_OPERATION* entry = SupervisorOperationGetEntry(cycle, nullptr);
  EXPECT_STREQ(entry->pszDescription, "Comm Cycle");
  EXPECT_EQ(entry->ullTimeoutUs, 1000000u);
  EXPECT_EQ(entry->bEnable, 0);
  rt_->cycle();
  EXPECT_EQ(entry->bEnable, 1);
  // The post comes from the check task, up to one interval after the cycle, so the test waits for
  // it.
  EXPECT_TRUE(Eventually([] { return !Posted().empty() && Posted().back().ulEnabled == 1; }));
  const RTS_UI64 enabledAt = entry->ullLastAliveUs;
  rt_->cycle();
  // Equal times are allowed, as the two cycles may fall on the same clock value.
  EXPECT_GE(entry->ullLastAliveUs, enabledAt);

  // The stall: no cycle until the check task has found it.
  ASSERT_TRUE(Eventually([] { return Posted().back().ulFailed == 1; }));
  const RTS_UI64 failedAt = NowUs();
  // No cycle has run since the second one, so its alive time is still in the entry and the
  // difference spans the whole stall.
  EXPECT_GT(failedAt - entry->ullLastAliveUs, 1000000u) << "not before the time-out";
  EXPECT_TRUE(Failed(cycle));
  EXPECT_EQ(Posted().back().ulEnabled, 1u);
  char line[128];
  snprintf(line, sizeof line, "Operation: CmpID=0x%08x, ID=0x1, enable=1, alive=0, timeout=1000000 [FAILED]",
           CMPID_CmpSupervisor);
  EXPECT_EQ(CMTestLogCount(line), 1);

  rt_->cycle();
  // The cycle signals alive, but the changed count is posted by the task's next check, hence
  // another wait.
  ASSERT_TRUE(Eventually([] { return Posted().back().ulFailed == 0; }));
  EXPECT_FALSE(Failed(cycle));
  EXPECT_EQ(CMTestLogCount(line), 1) << "reported once";
}

// Without the check task each communication cycle runs the check.
TEST_F(SupervisorTest, WithoutTheTaskTheCycleRunsTheCheck) {
  Start("[CmpSupervisor]\n");
  RTS_HANDLE op = SupervisorOperationRegister(5, kOwner, "checked by the cycle", 0, 0, nullptr);
  ASSERT_EQ(SupervisorOperationEnable(op), ERR_OK);
  // The first cycle also enables "Comm Cycle" and posts the new counts, which gives the base for
  // the next comparison.
  rt_->cycle();
  const size_t posts = Posted().size();
  ASSERT_GE(posts, 1u);
  ASSERT_EQ(SupervisorOperationDead(op), ERR_OK);
  rt_->cycle();
  // Read without waiting, because the check ran within cycle() on the test's own thread.
  ASSERT_EQ(Posted().size(), posts + 1);
  EXPECT_EQ(Posted().back().ulFailed, 1u);
}

TEST_F(SupervisorTest, ExportsWriteTheirResultIntoTheRecord) {
  Start("[CmpSupervisor]\n");
  RTS_RESULT result = ERR_FAILED;
  // The record carries two outputs: the error code goes through the pointer to result, the new
  // handle into the last field.
  supervisoroperationregister_struct reg{9, kOwner, "iec", 0, 0, &result, nullptr};
  supervisoroperationregister(&reg);
  EXPECT_EQ(result, ERR_OK);
  ASSERT_NE(reg.Result, RTS_INVALID_HANDLE);
  // Result starts as ERR_FAILED, so the ERR_OK expected below must have been written by the
  // export.
  supervisoroperationenable_struct enable{reg.Result, ERR_FAILED};
  supervisoroperationenable(&enable);
  EXPECT_EQ(enable.Result, ERR_OK);
  supervisoroperationenable(&enable);
  EXPECT_EQ(enable.Result, ERR_WRONG_STATE);
  SUPERVISOR_STATE state{};
  supervisoroperationgetstate2_struct get{&state, ERR_FAILED};
  supervisoroperationgetstate2(&get);
  EXPECT_EQ(get.Result, ERR_OK);
  EXPECT_GE(state.ulEnabled, 1u);
  supervisoroperationgetfirst_struct first{&result, nullptr};
  supervisoroperationgetfirst(&first);
  EXPECT_EQ(result, ERR_OK);
  int count = 0;
  // Walks the operations as an IEC caller would, each handle leading to the next, until
  // RTS_INVALID_HANDLE ends the list. The number of steps has to match the total reported before,
  // and the last call leaves ERR_NO_OBJECT in result.
  for (RTS_HANDLE h = first.Result; h != RTS_INVALID_HANDLE; count++) {
    supervisoroperationgetnext_struct next{h, &result, nullptr};
    supervisoroperationgetnext(&next);
    h = next.Result;
  }
  EXPECT_EQ(static_cast<RTS_UI32>(count), state.ulTotal);
  EXPECT_EQ(result, ERR_NO_OBJECT);
  supervisoroperationunregister_struct unreg{reg.Result, ERR_FAILED};
  supervisoroperationunregister(&unreg);
  EXPECT_EQ(unreg.Result, ERR_OK);
}

}  // namespace
