// Tasks: creation and the resume handshake, suspension, the end of tasks
// that do and do not follow their exit request, priorities and bands, names,
// per-task values, exceptions, events and the interval wait.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "DeliberateFaults.h"
#include "Eventually.h"
#include "INTEGRITY.h"
#include "SysCpuHandling.h"
#include "SysCpuMultiCore.h"
#include "SysOut.h"
#include "SysTaskInternal.h"
#include "SysTime.h"
#include "TestDevice.h"

namespace {

using namespace std::chrono_literals;

// With the pool component started as in the runtime: without it the task
// table's pool would have no lock.
#define TASK_ROWS                                                                                        \
  CMP_ROW(SysCpuHandling), CMP_ROW(SysOut), CMP_ROW(SysTime), CMP_ROW(CmpMemPool), CMP_ROW(CmpEventMgr), \
      CMP_ROW(SysTask)
// Exercises the task functions on real threads, inside a CMTestRuntime that starts the listed
// components; this second list adds SysCpuMultiCore for the tests that bind tasks to a group. A
// typical test creates a task, resumes it, waits with Eventually for an atomic that the body sets,
// and calls SysTaskExit. Objects on the test's stack carry the data between the two threads, so a
// body must be done with them before the test leaves their scope. Record and thread counts then
// show whether the end released both.
#define TASK_AND_GROUP_ROWS TASK_ROWS, CMP_ROW(SysCpuMultiCore)

// What a test body shares with the test.
struct Body {
  // Atomic because the task writes it while the test's thread polls it.
  std::atomic<int> cycles{0};
  std::atomic<bool> release{false};  // lets a body that ignores its exit request end
  std::atomic<bool> ran{false};
  std::vector<RTS_UI64> stamps;  // interval stamps after each wait (written by the task only)
  std::vector<RTS_UI64> wakes;   // the time each wait returned
  // Stays -1 until the body has run, so a body that was not started cannot pass for one on core 0.
  int firstCore = -1;
  int coreCount = 0;
};

// Fits only tasks created with a Body as their user parameter; tests that pass a struct of their
// own cast it themselves.
Body* BodyOf(SYS_TASK_PARAM* p) { return static_cast<Body*>(p->pParam); }

// The body every runtime task follows.
void Cyclic(SYS_TASK_PARAM* p) {
  Body* body = BodyOf(p);
  body->ran = true;
  cpu_set_t set;
  // Process id 0 means the calling thread, so the set is the one in force inside the task, after
  // any binding to a group.
  sched_getaffinity(0, sizeof set, &set);
  body->coreCount = CPU_COUNT(&set);
  // Finds the lowest core of the set; the second condition ends the search at the first hit.
  for (int c = 0; c < CPU_SETSIZE && body->firstCore < 0; c++)
    if (CPU_ISSET(c, &set)) body->firstCore = c;
  SYS_TASK_INFO* info = nullptr;
  SysTaskGetInfo(p->hTask, &info);
  SysTaskEnter(p->hTask);
  // The exit request is a plain integer in a C record that another thread writes. The atomic load
  // makes each round read it anew; a plain read could be kept in a register and the loop would not
  // end.
  while (!__atomic_load_n(&p->bExit, __ATOMIC_SEQ_CST)) {
    SysTaskWaitInterval(p->hTask);
    RTS_UI64 now = 0;
    SysTimeGetUs(&now);
    // The limit keeps a long run from growing the vectors without end. Both are filled together,
    // so stamps[i] and wakes[i] belong to the same wait.
    if (body->stamps.size() < 1000) {
      // Read by the task right after its own wait, so this is the deadline which that wait
      // released it for.
      body->stamps.push_back(info->pOSBlock->ullIntervalStampUs);
      body->wakes.push_back(now);
    }
    // Counted after the stamps are stored, so a cycle the test has seen is already recorded.
    body->cycles++;
  }
  // The section has to be left before SysTaskEnd, which does not return; a line after it would not
  // run.
  SysTaskLeave(p->hTask);
  SysTaskEnd(p->hTask, 0);
}

// Counts without waiting for anything, so only a suspension stops it.
void Counting(SYS_TASK_PARAM* p) {
  Body* body = BodyOf(p);
  while (!__atomic_load_n(&p->bExit, __ATOMIC_SEQ_CST)) body->cycles++;
  // The loop does look at the exit request, so SysTaskExit can end this body, provided it is not
  // suspended at the time.
  SysTaskEnd(p->hTask, 0);
}

// Ignores its exit request until the test releases it; inSection keeps it
// inside its Enter/Leave section meanwhile.
template <bool inSection>
void Stubborn(SYS_TASK_PARAM* p) {
  Body* body = BodyOf(p);
  // The section decides what SysTaskJoin answers when its time runs out: ERR_TIMEOUT inside it,
  // ERR_OK outside.
  if (inSection) SysTaskEnter(p->hTask);
  // Set after SysTaskEnter, so a test that has seen it knows the section is already entered.
  body->ran = true;
  while (!body->release) SysTaskWaitSleep(p->hTask, 1);
  if (inSection) SysTaskLeave(p->hTask);
  SysTaskEnd(p->hTask, 0);
}

// Creates a task that still waits for its resume. By default it is not cyclic (interval 0) and
// gets the default stack size (stack 0). The check is an EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value.
RTS_HANDLE Create(const char* name, PFSYS_TASK_ENTRY entry, Body* body, RTS_UI32 interval = 0,
                  RTS_UI32 priority = TASKPRIO_NORMAL_BASE, RTS_UI32 stack = 0) {
  // Preset to a value other than ERR_OK, so a creation that does not write its result fails the
  // check.
  RTS_RESULT result = 99;
  RTS_HANDLE h = SysTaskCreate(name, entry, body, priority, interval, stack, nullptr, &result);
  EXPECT_EQ(result, ERR_OK);
  return h;
}

// The kernel's own view of the task, for comparison with what the record claims. The handle comes
// out of the record, so the record must still exist.
Task KernelTask(RTS_HANDLE h) {
  SYS_TASK_INFO* info = nullptr;
  SysTaskGetInfo(h, &info);
  return static_cast<Task>(info->pOSBlock->hOSTask);
}

// True only when all the given bits are set. Asking for ENTERED and WAITING together (2 + 4 = 6)
// of a task whose state is 2 gives 2, not 6, and so false.
bool HasState(RTS_HANDLE h, RTS_UI32 bits) {
  SYS_TASK_INFO* info = nullptr;
  SysTaskGetInfo(h, &info);
  return (__atomic_load_n(&info->ulState, __ATOMIC_SEQ_CST) & bits) == bits;
}

using SysTaskTest = DeviceTest;

TEST_F(SysTaskTest, FourIecTasksCycleAtTheirIntervalOnTheCoreOfTheirGroup) {
  CMTestRuntime rt({TASK_AND_GROUP_ROWS});
  ASSERT_EQ(rt.result(), ERR_OK);
  // Counted after the start of the runtime, so threads the runtime itself started are part of the
  // base line.
  const size_t threadsBefore = ThreadsOfProcess();
  // As the scheduler does at start-up: the group takes its core.
  RTS_HANDLE group = SysMCFindTaskGroup(SYSMC_TASKGROUP_IEC, 1, nullptr);
  ASSERT_NE(group, RTS_INVALID_HANDLE);
  SYSMC_BD* empty = SysMCBDAlloc(nullptr);
  ASSERT_EQ(SysMCSetTaskGroupCoreSet(group, empty), ERR_OK);
  SysMCBDFree(empty);
  // The test does not prescribe a core; it reads back the one the group took and compares the
  // tasks with that.
  const RTS_UI32 groupCore = SysMCBDGetFirstID(SysMCGetTaskGroupCoreSet(group, nullptr), nullptr);
  ASSERT_NE(groupCore, SYSMC_NO_CORE);

  // Microseconds, so 10 ms. Twenty cycles take about 200 ms, and the limit of 30 s below leaves
  // room for a loaded machine.
  constexpr RTS_UI32 kInterval = 10000;
  Body bodies[4];
  RTS_HANDLE tasks[4];
  for (int i = 0; i < 4; i++) {
    const std::string name = "IecTask" + std::to_string(i);
    RTS_RESULT result = 99;
    // The four tasks get the neighbouring runtime priorities 32 to 35 and share the group's single
    // core.
    tasks[i] = SysTaskCreateInGroup(name.c_str(), SYSMC_TASKGROUP_IEC, Cyclic, &bodies[i], TASKPRIO_REALTIME_BASE + i,
                                    kInterval, 0, nullptr, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_TRUE(HasState(tasks[i], SYS_TASK_STATE_WAITING)) << "waits for its resume";
  }
  // Two intervals long, time enough for a body that had wrongly started to show itself.
  std::this_thread::sleep_for(20ms);
  for (Body& body : bodies) EXPECT_FALSE(body.ran) << "no body runs before its resume";
  for (RTS_HANDLE task : tasks) ASSERT_EQ(SysTaskResume(task), ERR_OK);
  for (Body& body : bodies) ASSERT_TRUE(Eventually([&] { return body.cycles >= 20; }, 30s));
  // Time-out 0 waits for twice the interval, here 20 ms. The vectors of a body are read only after
  // this, when its task no longer writes them.
  for (RTS_HANDLE task : tasks) ASSERT_EQ(SysTaskExit(task, 0), ERR_OK);

  for (const Body& body : bodies) {
    EXPECT_EQ(body.coreCount, 1);
    EXPECT_EQ(body.firstCore, static_cast<int>(groupCore)) << "the group's core, seen from inside the task";
    for (size_t c = 1; c < body.stamps.size(); c++) {
      // Not an equality: a task that comes late starts a new grid, so the distance may be longer
      // than the interval, but not shorter.
      EXPECT_GE(body.stamps[c] - body.stamps[c - 1], kInterval) << "never released before its interval";
      EXPECT_GE(body.wakes[c], body.stamps[c]) << "never woken before the release it waited for";
    }
  }
  // Checked without waiting, since a task that ended in time has its record removed by SysTaskExit
  // itself. The thread may take a little longer to vanish, hence the Eventually on the next line.
  EXPECT_EQ(SysTaskRecordCount(), 0u);
  EXPECT_TRUE(Eventually([&] { return ThreadsOfProcess() == threadsBefore; }));
}

TEST_F(SysTaskTest, ASuspendFromAnotherTaskStopsTheCounterWhereItStandsAndAResumeRestartsIt) {
  CMTestRuntime rt({TASK_ROWS});
  ASSERT_EQ(rt.result(), ERR_OK);
  Body counted;
  RTS_HANDLE counter = Create("Counter", Counting, &counted);
  ASSERT_EQ(SysTaskResume(counter), ERR_OK);
  // The counter must be seen running first; otherwise a standing counter later would prove
  // nothing.
  ASSERT_TRUE(Eventually([&] { return counted.cycles > 0; }));

  // The controller is a task of its own: it suspends, then resumes on a word.
  struct Control {
    RTS_HANDLE target;
    std::atomic<int> step{0};  // 1 suspended, 2 go on, 3 resumed
  } control{counter};
  Body controllerBody;
  RTS_RESULT result;
  RTS_HANDLE controller = SysTaskCreate(
      "Controller",
      [](SYS_TASK_PARAM* p) {
        auto* c = static_cast<Control*>(p->pParam);
        // Returns once the counter has stopped, or after a second at most, so step 1 alone does
        // not prove the stop; the test asks the kernel as well.
        SysTaskSuspend(c->target);
        // The controller writes 1 and 3 and the test writes 2, so each side waits for the other's
        // number.
        c->step = 1;
        while (c->step != 2) SysTaskWaitSleep(p->hTask, 1);
        SysTaskResume(c->target);
        c->step = 3;
        SysTaskEnd(p->hTask, 0);
      },
      &control, TASKPRIO_NORMAL_BASE, 0, 0, nullptr, &result);
  ASSERT_EQ(result, ERR_OK);
  ASSERT_EQ(SysTaskResume(controller), ERR_OK);
  ASSERT_TRUE(Eventually([&] { return control.step == 1; }));
  Value state = -1;
  ASSERT_TRUE(Eventually(
      [&] { return GetTaskState(KernelTask(counter), &state) == Success && state == TASK_STATE_SUSPENDED; }));
  // A suspended task carries the same bit as a new one, because both wait for SysTaskResume.
  EXPECT_TRUE(HasState(counter, SYS_TASK_STATE_WAITING));
  SYSCPU_CONTEXT where{};
  EXPECT_EQ(SysTaskGetContext(counter, &where), ERR_OK);
  EXPECT_NE(where.Pc, 0u) << "its context is where the suspension stopped it";
  EXPECT_NE(where.Sp, 0u);
  // Taken after the kernel has reported the suspension; a value read earlier could still be
  // overtaken by the running loop.
  const int held = counted.cycles;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(counted.cycles, held) << "the suspended counter stands";
  control.step = 2;
  ASSERT_TRUE(Eventually([&] { return control.step == 3; }));
  // Compares with the held value, so the count must go on from where it stood.
  EXPECT_TRUE(Eventually([&] { return counted.cycles > held; })) << "the resumed counter runs again";
  EXPECT_FALSE(HasState(counter, SYS_TASK_STATE_WAITING));
  EXPECT_EQ(SysTaskExit(controller, 0), ERR_OK);
  // The counter runs again by now, which it must do to see its exit request.
  EXPECT_EQ(SysTaskExit(counter, 0), ERR_OK);
  EXPECT_EQ(SysTaskRecordCount(), 0u);
}

TEST_F(SysTaskTest, ATaskSuspendingItselfRunsOnAfterAResumeEvenOneThatCameFirst) {
  CMTestRuntime rt({TASK_ROWS});
  ASSERT_EQ(rt.result(), ERR_OK);
  struct Self {
    std::atomic<int> step{0};  // 1 about to suspend, 2 resumed
  } self;
  RTS_RESULT result;
  RTS_HANDLE task = SysTaskCreate(
      "Self",
      [](SYS_TASK_PARAM* p) {
        auto* s = static_cast<Self*>(p->pParam);
        while (s->step != 1) SysTaskWaitSleep(p->hTask, 1);
        // Stops the calling task itself, so the next line runs only when a resume has been given,
        // before or after this call.
        SysTaskSuspend(p->hTask);
        s->step = 2;
        SysTaskEnd(p->hTask, 0);
      },
      &self, TASKPRIO_NORMAL_BASE, 0, 0, nullptr, &result);
  ASSERT_EQ(result, ERR_OK);
  ASSERT_EQ(SysTaskResume(task), ERR_OK);
  // The first resume started the body. This one comes while step is still 0, so surely before the
  // suspension, and has to be remembered: if it were lost, the body would stay in SysTaskSuspend
  // and step would not reach 2.
  ASSERT_EQ(SysTaskResume(task), ERR_OK) << "a resume before the task suspends itself";
  self.step = 1;
  EXPECT_TRUE(Eventually([&] { return self.step == 2; }));
  EXPECT_EQ(SysTaskExit(task, 0), ERR_OK);
}

TEST_F(SysTaskTest, ExitOfATaskThatIgnoresItsExitRequestReturnsAndLeavesNoThreadBehind) {
  CMTestRuntime rt({TASK_ROWS});
  ASSERT_EQ(rt.result(), ERR_OK);
  struct Case {
    const char* name;
    PFSYS_TASK_ENTRY entry;
  } cases[] = {{"outside its section", Stubborn<false>}, {"inside its section", Stubborn<true>}};
  // Both variants must behave alike here, although SysTaskJoin would answer them differently once
  // its time has run out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t threadsBefore = ThreadsOfProcess();
    Body body;
    RTS_HANDLE task = Create("Stubborn", c.entry, &body);
    ASSERT_EQ(SysTaskResume(task), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return body.ran.load(); }));
    // ERR_OK although the body is still looping: after 50 ms the call gives up waiting and leaves
    // the release of the record to the task's own end.
    EXPECT_EQ(SysTaskExit(task, 50), ERR_OK);
    EXPECT_EQ(ThreadsOfProcess(), threadsBefore + 1) << "left to end by itself, never cancelled";
    EXPECT_EQ(SysTaskRecordCount(), 1u) << "its record lives as long as its thread";
    body.release = true;
    // The body object ends with this round of the loop and the thread reads its release flag, so
    // the thread has to be gone before the next round.
    EXPECT_TRUE(Eventually([&] { return ThreadsOfProcess() == threadsBefore; }));
    EXPECT_TRUE(Eventually([&] { return SysTaskRecordCount() == 0; })) << "released by the thread at its end";
  }
}

TEST_F(SysTaskTest, ExitEndsAWellBehavedTaskAndANeverResumedOneWithoutRunningIt) {
  CMTestRuntime rt({TASK_ROWS});
  ASSERT_EQ(rt.result(), ERR_OK);
  const size_t threadsBefore = ThreadsOfProcess();
  Body cyclic, idle;
  RTS_HANDLE running = Create("Cyclic", Cyclic, &cyclic, 1000);
  // Its thread exists and waits for a resume. SysTaskExit has to wake it so that it ends, yet
  // without entering the body.
  RTS_HANDLE waiting = Create("NeverResumed", Cyclic, &idle, 1000);
  ASSERT_EQ(SysTaskResume(running), ERR_OK);
  ASSERT_TRUE(Eventually([&] { return cyclic.cycles > 0; }));
  EXPECT_EQ(SysTaskExit(running, 0), ERR_OK);
  EXPECT_EQ(SysTaskExit(waiting, 0), ERR_OK);
  EXPECT_FALSE(idle.ran) << "a task ended before its resume never starts its body";
  // Covers both records, the one of the running task and the one of the task without a resume.
  EXPECT_EQ(SysTaskRecordCount(), 0u);
  EXPECT_TRUE(Eventually([&] { return ThreadsOfProcess() == threadsBefore; }));
}

TEST_F(SysTaskTest, JoinAnswersForWaitingEndedAndBlockedTasks) {
  CMTestRuntime rt({TASK_ROWS});
  ASSERT_EQ(rt.result(), ERR_OK);
  Body waitingBody, endedBody, blockedBody;
  RTS_HANDLE waiting = Create("Waiting", Cyclic, &waitingBody);
  // The answer for a task that has not been resumed, however long the time-out: no end can come
  // before its resume.
  EXPECT_EQ(SysTaskJoin(waiting, 10), ERR_FAILED) << "waits for its resume";

  RTS_HANDLE ended = Create("Ended", Cyclic, &endedBody);
  SysTaskResume(ended);
  // The request must precede the join, since this body loops until it sees one.
  SysTaskSetExit(ended);
  EXPECT_EQ(SysTaskJoin(ended, 10000), ERR_OK);
  // The record can still be read here: joining a task does not release it.
  EXPECT_TRUE(HasState(ended, SYS_TASK_STATE_ENDED));

  // The body sets its flag inside the section, so after the wait below the join is bound to find
  // the section entered.
  RTS_HANDLE blocked = Create("Blocked", Stubborn<true>, &blockedBody);
  SysTaskResume(blocked);
  ASSERT_TRUE(Eventually([&] { return blockedBody.ran.load(); }));
  EXPECT_EQ(SysTaskJoin(blocked, 20), ERR_TIMEOUT) << "still inside its section";
  blockedBody.release = true;
  EXPECT_EQ(SysTaskJoin(blocked, 10000), ERR_OK);

  // Even the tasks already joined need this call, as it is what removes their records.
  for (RTS_HANDLE task : {waiting, ended, blocked}) EXPECT_EQ(SysTaskExit(task, 0), ERR_OK);
  EXPECT_TRUE(Eventually([] { return SysTaskRecordCount() == 0; }));
}

TEST_F(SysTaskTest, DestroyedTaskEndsByItselfAndItsRecordStaysUntilExit) {
  CMTestRuntime rt({TASK_ROWS});
  ASSERT_EQ(rt.result(), ERR_OK);
  const size_t threadsBefore = ThreadsOfProcess();
  Body body;
  RTS_HANDLE task = Create("Destroyed", Cyclic, &body, 1000);
  SysTaskResume(task);
  ASSERT_TRUE(Eventually([&] { return body.cycles > 0; }));
  EXPECT_EQ(SysTaskDestroy(task), ERR_OK);
  // The mark is set by the time the call returns, while the thread may still be on its way out;
  // that is why the thread count below is polled.
  EXPECT_TRUE(HasState(task, SYS_TASK_STATE_ENDED));
  EXPECT_TRUE(Eventually([&] { return ThreadsOfProcess() == threadsBefore; })) << "it saw its exit request";
  // Unlike SysTaskExit, the call leaves the record in the table, and the handle stays valid until
  // the exit below.
  EXPECT_EQ(SysTaskRecordCount(), 1u);
  EXPECT_EQ(SysTaskExit(task, 0), ERR_OK);
  EXPECT_EQ(SysTaskRecordCount(), 0u);
}

TEST_F(SysTaskTest, PrioritiesFollowTheConfiguredBands) {
  // Two bands are moved and the rest stay as they are. Normal (128 to 159) is mapped into 140 to
  // 145; Low (from 192) starts at 200 and has no end of its own configured.
  device_.writeConfig(
      "[SysTask]\nOSPriority.Normal.Base=140\nOSPriority.Normal.End=145\n"
      "OSPriority.Low.Base=200\n");
  CMTestRuntime rt({TASK_ROWS}, TestDevice::kConfigFile, 0);
  ASSERT_EQ(rt.result(), ERR_OK);
  Body body;
  RTS_HANDLE task = Create("Banded", Cyclic, &body, 0, TASKPRIO_REALTIME_BASE);
  struct Case {
    RTS_UI32 set, mapped;
  } cases[] = {
      {32, 32},    // default band: identity
      {130, 142},  // Normal: 140 + offset 2
      {150, 145},  // beyond the band's span: its end
      {200, 208},  // Low: 200 + offset 8, end by default 223
      {255, 255},
  };
  // The offset is counted from the start of the class. 150 is 22 above 128, and 140 + 22 = 162
  // lies beyond the end 145, so 145 results; 200 is 8 above 192 and becomes 208.
  for (const Case& c : cases) {
    ASSERT_EQ(SysTaskSetPriority(task, c.set), ERR_OK);
    RTS_UI32 priority = 0, osPriority = 0;
    EXPECT_EQ(SysTaskGetPriority(task, &priority), ERR_OK);
    EXPECT_EQ(SysTaskGetOSPriority(task, &osPriority), ERR_OK);
    EXPECT_EQ(priority, c.mapped) << "priority " << c.set;
    // Computed from the priority as it was set, not as mapped: 130 gives 125, although its mapped
    // priority is 142.
    EXPECT_EQ(osPriority, 255 - c.set);
    Value kernel = -1;
    GetPriorityAndWeight(KernelTask(task), &kernel, nullptr);
    EXPECT_EQ(kernel, static_cast<Value>(255 - c.set)) << "the platform gets 255 minus the priority set";
  }
  // 256 lies just above TASKPRIO_MAX, the first value that is refused.
  EXPECT_EQ(SysTaskSetPriority(task, 256), ERR_FAILED);
  EXPECT_EQ(SysTaskGetPriority(task, nullptr), ERR_PARAMETER);
  EXPECT_EQ(SysTaskSetPriority(RTS_INVALID_HANDLE, 10), ERR_PARAMETER);

  // A callback of the mapping event replaces the bands.
  RTS_HANDLE event = EventOpen(EVT_SysTaskMapPriority, CMPID_SysTask, nullptr);
  auto remap = [](EVENT_POST_PARAM* p) {
    auto* param = static_cast<EVTPARAM_SysTaskMapPriority*>(p->pParameter);
    param->ulMappedPriority = 77;
    // The result is preset to ERR_UNAVAILABLE, and the mapped value counts only once the callback
    // answers ERR_OK.
    param->Result = ERR_OK;
  };
  ASSERT_EQ(EventRegisterCallbackFunction(event, remap, 0), ERR_OK);
  // By the band, 130 would become 142 as in the table above, so reading 77 shows that the callback
  // replaced it.
  ASSERT_EQ(SysTaskSetPriority(task, 130), ERR_OK);
  RTS_UI32 priority = 0;
  SysTaskGetPriority(task, &priority);
  EXPECT_EQ(priority, 77u);
  EventUnregisterCallbackFunction(event, remap);
  EventClose(event);
  SysTaskExit(task, 0);
}

TEST_F(SysTaskTest, CreationKeepsNamesStacksAndDefaults) {
  CMTestRuntime rt({TASK_ROWS});
  ASSERT_EQ(rt.result(), ERR_OK);
  Body body;
  // Long enough to need the heap copy of the name, which starts at 20 characters.
  const char* longName = "ThisTaskNameHas25Letters!";
  ASSERT_EQ(strlen(longName), 25u);
  // The stack size of 10 lies below the minimum and is raised to 64, as checked below.
  RTS_HANDLE task = Create(longName, Cyclic, &body, 0, TASKPRIO_REALTIME_BASE, 10);
  EXPECT_STREQ(SysTaskGetName(task, nullptr), longName);
  SYS_TASK_INFO* info = nullptr;
  ASSERT_EQ(SysTaskGetInfo(task, &info), ERR_OK);
  // The fixed field has room for 20 characters with the terminator, so it keeps the first 19.
  EXPECT_EQ(std::string(info->szName), std::string(longName, 19));
  EXPECT_EQ(info->ulStackSize, SYS_TASK_MIN_STACK_SIZE);
  RTS_UI32 osPriority = 0;
  SysTaskGetOSPriority(task, &osPriority);
  EXPECT_EQ(osPriority, 223u) << "runtime priority 32 runs at platform priority 223";
  EXPECT_EQ(info->param.hTask, task);
  EXPECT_EQ(info->param.pParam, &body);
  EXPECT_NE(SysTaskGetOSHandle(task), SYS_TASK_INVALID_OS_HANDLE) << "set by the thread before the handshake";
  EXPECT_EQ(SysTaskGetByOSHandle(SysTaskGetOSHandle(task), nullptr), task);
  RTS_RESULT result = 0;
  // One less than the invalid value, because a record carries the invalid value itself until its
  // thread has started.
  EXPECT_EQ(SysTaskGetByOSHandle(SYS_TASK_INVALID_OS_HANDLE - 1, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_FAILED);

  Body other;
  RTS_HANDLE plain = Create("Plain", Cyclic, &other, 0, TASKPRIO_NORMAL_BASE, 0);
  SysTaskGetInfo(plain, &info);
  EXPECT_EQ(info->ulStackSize, SYS_TASK_DEFAULT_STACK_SIZE);
  EXPECT_EQ(SysTaskGetFirst(nullptr), plain) << "newest first";
  EXPECT_EQ(SysTaskGetNext(plain, nullptr), task);
  EXPECT_EQ(SysTaskGetNext(task, &result), RTS_INVALID_HANDLE);
  // Tells the end of the table from a wrong handle, which gives ERR_PARAMETER as at the end of
  // this test.
  EXPECT_EQ(result, ERR_NO_OBJECT);

  RTS_HANDLE current = nullptr;
  EXPECT_EQ(SysTaskGetCurrent(&current), ERR_FAILED) << "the test's own thread has no task";
  EXPECT_EQ(SysTaskCheckStack(task, 0), ERR_NOT_IMPLEMENTED);
  SysTaskExit(task, 0);
  // The old handle serves only as a value to look up; it must not be followed as an address any
  // more.
  EXPECT_EQ(SysTaskGetNext(task, &result), RTS_INVALID_HANDLE) << "a released record is no longer in the table";
  EXPECT_EQ(result, ERR_PARAMETER);
  SysTaskExit(plain, 0);
}

TEST_F(SysTaskTest, TheSchedulerLineNamesCyclicTasksAndTheScheduleTask) {
  CMTestRuntime rt({TASK_ROWS});
  ASSERT_EQ(rt.result(), ERR_OK);
  // The line is expected for a task with an interval, or for one named Schedule even without an
  // interval.
  struct Case {
    const char* name;
    RTS_UI32 interval;
    bool line;
  } cases[] = {{"Schedule", 0, true}, {"Cyclic", 20000, true}, {"Other", 0, false}};
  for (const Case& c : cases) {
    Body body;
    // The capture spans the creation alone, since the line is printed there; the task is not
    // resumed at all.
    testing::internal::CaptureStdout();
    RTS_HANDLE task = Create(c.name, Cyclic, &body, c.interval);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line =
        std::string(c.name) + " will not be scheduled by Zelk Scheduler. Using Integrity Scheduler instead";
    // Compares presence with expectation, so an unwanted line for the third task fails as well.
    EXPECT_EQ(out.find(line) != std::string::npos, c.line) << c.name << ":\n" << out;
    SysTaskExit(task, 0);
  }
}

// Creates a task from its CH_INIT2 hook: too early, which the runtime prints.
RTS_HANDLE s_earlyTask = RTS_INVALID_HANDLE;
// Static because the task is made in a hook, which gets nothing from the test and returns long
// before the task ends.
Body s_earlyBody;
RTS_RESULT EarlyHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  // The arguments after the body are priority 200, interval 0 and stack 0. Null for the result
  // shows that a caller may leave it out.
  if (ulHook == CH_INIT2) s_earlyTask = SysTaskCreate("Early", Cyclic, &s_earlyBody, 200, 0, 0, nullptr, nullptr);
  return ERR_OK;
}
RTS_RESULT EarlyEntry(CMP_INIT_RECORD* p) { return CMPInitRecord(p, 0x7FFF0001, EarlyHook); }

TEST_F(SysTaskTest, ATaskCreatedBeforeTheTaskStagesIsReportedAndStillMade) {
  // The capture has to start before the runtime object, whose constructor runs the hooks and so
  // prints the report.
  testing::internal::CaptureStdout();
  CMTestRuntime rt({TASK_ROWS, {"Early", EarlyEntry, 0}});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rt.result(), ERR_OK);
  EXPECT_NE(out.find("SysTask: TaskCreate["), std::string::npos) << out;
  EXPECT_NE(out.find("ASSERT: 'ui32Hook >= CH_INIT_TASKS && ui32Hook != CH_INIT201'"), std::string::npos);
  ASSERT_NE(s_earlyTask, RTS_INVALID_HANDLE);
  // The early task was not resumed, so it ends without running its body.
  EXPECT_EQ(SysTaskExit(s_earlyTask, 0), ERR_OK);
}

TEST_F(SysTaskTest, EventsTellCreationLeaveAndRelease) {
  CMTestRuntime rt({TASK_ROWS});
  ASSERT_EQ(rt.result(), ERR_OK);
  // Static because the callback is a plain function pointer: a lambda that converts to one cannot
  // capture a local.
  static std::vector<std::pair<EVENTID, RTS_HANDLE>> seen;
  // The vector outlives the test, so entries of an earlier run in the same process have to go.
  seen.clear();
  auto record = [](EVENT_POST_PARAM* p) {
    // One cast serves the three events, as they share the parameter type EVTPARAM_SysTask.
    seen.emplace_back(p->EventId, static_cast<EVTPARAM_SysTask*>(p->pParameter)->hTask);
  };
  std::vector<RTS_HANDLE> events;
  for (EVENTID id : {EVT_SysTaskCreate, EVT_SysTaskLeave, EVT_SysTaskDelete}) {
    events.push_back(EventOpen(id, CMPID_SysTask, nullptr));
    ASSERT_EQ(EventRegisterCallbackFunction(events.back(), record, 0), ERR_OK);
  }
  Body body;
  RTS_HANDLE task = Create("Evented", Cyclic, &body, 1000);
  SysTaskResume(task);
  ASSERT_TRUE(Eventually([&] { return body.cycles > 0; }));
  // Must come before the callbacks are removed, because leaving the section and releasing the
  // record both happen during this call.
  SysTaskExit(task, 0);
  for (RTS_HANDLE event : events) {
    EventUnregisterCallbackFunction(event, record);
    EventClose(event);
  }
  // The order is part of the check: creation, then the task leaving its section, then the release
  // of the record.
  const std::vector<std::pair<EVENTID, RTS_HANDLE>> expected = {
      {EVT_SysTaskCreate, task}, {EVT_SysTaskLeave, task}, {EVT_SysTaskDelete, task}};
  EXPECT_EQ(seen, expected);
}

RTS_HANDLE s_handled = nullptr;
RTS_UI32 s_handledCode = 0;
RTS_RESULT Handler(RTS_HANDLE hTask, RTS_UI32 ulException, SYSCPU_CONTEXT) {
  s_handled = hTask;
  s_handledCode = ulException;
  // An arbitrary number that the test expects back from SysTaskGenerateException, which shows that
  // the handler's answer is passed through.
  return 36;
}

TEST_F(SysTaskTest, AnExceptionIsKeptWithItsContextAndHandedToTheTasksHandler) {
  CMTestRuntime rt({TASK_ROWS});
  ASSERT_EQ(rt.result(), ERR_OK);
  Body body;
  RTS_RESULT result;
  RTS_HANDLE task = SysTaskCreate("Faulty", Cyclic, &body, TASKPRIO_NORMAL_BASE, 0, 0, Handler, &result);
  ASSERT_EQ(result, ERR_OK);
  // Program counter, base pointer and stack pointer, in this order; three different values, so a
  // mix-up of fields would show.
  const SYSCPU_CONTEXT context{0x1000, 0x2000, 0x3000};
  // By the platform's thread handle, as the exception component names it.
  auto byOSHandle = reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(SysTaskGetOSHandle(task)));
  EXPECT_EQ(SysTaskGenerateException(byOSHandle, 7, context), 36u);
  // The handler is given the task handle although the call named the thread, so the handle was
  // translated on the way.
  EXPECT_EQ(s_handled, task);
  EXPECT_EQ(s_handledCode, 7u);
  EXPECT_TRUE(HasState(task, SYS_TASK_STATE_EXCEPTION));
  SYSCPU_CONTEXT kept{};
  EXPECT_EQ(SysTaskGetContext(task, &kept), ERR_OK);
  EXPECT_EQ(kept.Pc, 0x1000u);
  EXPECT_EQ(kept.Sp, 0x3000u);
  EXPECT_EQ(SysTaskGenerateException(task, 8, context), 36u) << "by the record's address";
  // This handle stands for the calling thread, and the test's thread has no task to which the
  // exception could belong.
  EXPECT_EQ(SysTaskGenerateException(RTS_INVALID_HANDLE, 8, context), ERR_PARAMETER) << "the test's thread has none";
  SysTaskExit(task, 0);
}

TEST_F(SysTaskTest, LocalValuesBelongToTheCallingThread) {
  CMTestRuntime rt({TASK_ROWS});
  ASSERT_EQ(rt.result(), ERR_OK);
  RTS_UI32 key = 0, second = 0;
  ASSERT_EQ(SysTaskAllocLocalKey(&key), ERR_OK);
  ASSERT_EQ(SysTaskAllocLocalKey(&second), ERR_OK);
  EXPECT_EQ(second, key + 1);
  EXPECT_EQ(SysTaskAllocLocalKey(nullptr), ERR_PARAMETER);

  RTS_RESULT result = 0;
  EXPECT_EQ(SysTaskGetLocalValue(key, &result), nullptr);
  EXPECT_EQ(result, ERR_NO_OBJECT) << "never set";
  int mine = 1, theirs = 2, task = 3;
  ASSERT_EQ(SysTaskSetLocalValue(key, &mine), ERR_OK);
  // Joined at once, so the two threads do not overlap and the value set there can be checked
  // against the test's own afterwards.
  std::thread([&] {
    EXPECT_EQ(SysTaskGetLocalValue(key, nullptr), nullptr) << "another thread has its own";
    EXPECT_EQ(SysTaskSetLocalValue(key, &theirs), ERR_OK);
    EXPECT_EQ(SysTaskGetLocalValue(key, nullptr), &theirs);
  }).join();
  // The same key still gives the first value, so the store from the other thread did not replace
  // it.
  EXPECT_EQ(SysTaskGetLocalValue(key, &result), &mine);

  struct InTask {
    RTS_UI32 key;
    int* value;
    // The task stores what it read and the test polls it from its own thread, hence atomic.
    std::atomic<void*> read{nullptr};
  } inTask{key, &task};
  RTS_HANDLE h = SysTaskCreate(
      "Values",
      [](SYS_TASK_PARAM* p) {
        auto* t = static_cast<InTask*>(p->pParam);
        SysTaskSetLocalValue(t->key, t->value);
        t->read = SysTaskGetLocalValue(t->key, nullptr);
        SysTaskEnd(p->hTask, 0);
      },
      &inTask, TASKPRIO_NORMAL_BASE, 0, 0, nullptr, nullptr);
  SysTaskResume(h);
  EXPECT_TRUE(Eventually([&] { return inTask.read.load() == &task; }));
  // The struct lies on the test's stack and the body uses it through its parameter, so the task is
  // ended before the test goes on.
  SysTaskExit(h, 0);

  // Twenty entries live in static memory; more come from the heap.
  std::vector<RTS_UI32> keys(30);
  for (RTS_UI32& k : keys) {
    ASSERT_EQ(SysTaskAllocLocalKey(&k), ERR_OK);
    // The address of each vector element is its value, so the thirty differ. The vector must not
    // be resized between storing and reading, or the addresses would change.
    ASSERT_EQ(SysTaskSetLocalValue(k, &k), ERR_OK);
  }
  for (RTS_UI32& k : keys) EXPECT_EQ(SysTaskGetLocalValue(k, nullptr), &k);

  // Freeing overwrites the variable with the invalid key, so the old number is kept aside for the
  // lookup after it.
  const RTS_UI32 freed = key;
  ASSERT_EQ(SysTaskFreeLocalKey(&key), ERR_OK);
  EXPECT_EQ(key, SYS_TASK_INVALID_KEY);
  EXPECT_EQ(SysTaskGetLocalValue(freed, &result), nullptr);
  EXPECT_EQ(result, ERR_NO_OBJECT);
}

TEST_F(SysTaskTest, TheIntervalWaitKeepsAFixedGridAndDoesNotSleepWhenLate) {
  CMTestRuntime rt({TASK_ROWS});
  ASSERT_EQ(rt.result(), ERR_OK);
  constexpr RTS_UI32 kInterval = 10000;
  Body body;
  // Not resumed, so its body does not run; the test's thread calls the interval wait in its place
  // and sets the stamp without interference.
  RTS_HANDLE task = Create("Interval", Cyclic, &body, kInterval);
  SYS_TASK_INFO* info = nullptr;
  SysTaskGetInfo(task, &info);
  struct Case {
    // Microseconds since the pretended last release. With 3000 the next release lies 7000 ahead
    // and the call sleeps; with 12000 it is 2000 past and the call returns without sleeping.
    RTS_UI64 sincePrevious;
    bool sleeps;
  } cases[] = {{3000, true}, {12000, false}};
  for (const Case& c : cases) {
    RTS_UI64 now = 0;
    SysTimeGetUs(&now);
    const RTS_UI64 previous = now - c.sincePrevious;
    // Stands in for the last release, so each case starts from a known point of the grid.
    info->pOSBlock->ullIntervalStampUs = previous;
    ASSERT_EQ(SysTaskWaitInterval(task), ERR_OK);
    RTS_UI64 after = 0;
    SysTimeGetUs(&after);
    if (c.sleeps) {
      // Exact, because the stamp holds the planned time and not the time of waking; a late wake
      // therefore does not shift the grid.
      EXPECT_EQ(info->pOSBlock->ullIntervalStampUs, previous + kInterval) << "the next point of the grid";
      EXPECT_GE(after, previous + kInterval);
    } else {
      // The sum is the time read before the call, so the new grid starts between that moment and
      // the return.
      EXPECT_GE(info->pOSBlock->ullIntervalStampUs, previous + c.sincePrevious) << "a new grid from now";
      EXPECT_LE(info->pOSBlock->ullIntervalStampUs, after);
    }
  }
  RTS_UI32 interval = 0;
  EXPECT_EQ(SysTaskGetInterval(task, &interval), ERR_OK);
  EXPECT_EQ(interval, kInterval);
  EXPECT_EQ(SysTaskSetInterval(task, 20000), ERR_OK);
  // The new interval also reaches the parameter block that the body receives.
  EXPECT_EQ(info->param.ulInterval, 20000u);
  SysTaskExit(task, 0);
}

TEST_F(SysTaskTest, BindingFailureEndsTheNewTaskAndLogsIt) {
  setenv("VALDRIN_CORES", "4", 1);
  device_.writeConfig("[SysCpuMultiCore]\nTaskGroup.0.Name=Single\nTaskGroup.0.Option=0\nTaskGroup.0.CoreSet={2}\n");
  CMTestRuntime rt({TASK_AND_GROUP_ROWS}, TestDevice::kConfigFile, 0);
  // Removed as soon as the runtime has started, so tests that follow do not inherit the setting.
  unsetenv("VALDRIN_CORES");
  ASSERT_EQ(rt.result(), ERR_OK);
  const size_t threadsBefore = ThreadsOfProcess();
  Body body;
  RTS_RESULT result = 99;
  // The task's priority is 100 and its interval 0. Its thread already exists when the binding
  // fails, so the failed creation has to end it again.
  RTS_HANDLE task = SysTaskCreateInGroup("Unbindable", "Single", Cyclic, &body, 100, 0, 0, nullptr, &result);
  EXPECT_EQ(task, RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_FAILED) << "a free-floating group with one core cannot bind";
  EXPECT_TRUE(CMTestLogContains("Binding of task <task>Unbindable</task> to group <group>Single</group> failed"));
  EXPECT_FALSE(body.ran);
  EXPECT_EQ(SysTaskRecordCount(), 0u);
  // The record is gone when the call returns, but the thread may need a moment more, so its end is
  // polled.
  EXPECT_TRUE(Eventually([&] { return ThreadsOfProcess() == threadsBefore; }));
}

TEST_F(SysTaskTest, IecExportsCreateInTheIecGroupAndAnswerThroughTheirRecords) {
  CMTestRuntime rt({TASK_AND_GROUP_ROWS});
  ASSERT_EQ(rt.result(), ERR_OK);
  RTS_HANDLE group = SysMCFindTaskGroup(SYSMC_TASKGROUP_IEC, 1, nullptr);
  SYSMC_BD* empty = SysMCBDAlloc(nullptr);
  // Gives the group its core before the export creates a task in it, as in the test of the four
  // IEC tasks.
  ASSERT_EQ(SysMCSetTaskGroupCoreSet(group, empty), ERR_OK);
  SysMCBDFree(empty);
  Body body;
  // A variable is needed because the record wants the address of a function pointer, not the
  // function itself.
  PFSYS_TASK_ENTRY entry = Cyclic;
  RTS_HANDLE task = RTS_INVALID_HANDLE;
  // Fields in the order of the record: priority 40, interval 1000 microseconds, default stack, no
  // handler, the place for the handle, and a preset result that the call must overwrite.
  systaskcreate_struct create{"IecLibTask", &entry, &body, 40, 1000, 0, nullptr, &task, 99};
  systaskcreate(&create);
  ASSERT_EQ(create.Result, ERR_OK);
  EXPECT_TRUE(Eventually([&] { return body.cycles > 0; })) << "systaskcreate resumes the task";
  SYS_TASK_INFO* info = nullptr;
  SysTaskGetInfo(task, &info);
  // The caller did not name a group; the export chose it.
  EXPECT_EQ(info->hTaskGroup, group);
  systaskgetname_struct name{task, nullptr, nullptr};
  systaskgetname(&name);
  EXPECT_STREQ(name.Result, "IecLibTask");
  systaskexit_struct exit{task, 0, 99};
  systaskexit(&exit);
  EXPECT_EQ(exit.Result, ERR_OK);
  EXPECT_EQ(SysTaskRecordCount(), 0u);
}

}  // namespace
