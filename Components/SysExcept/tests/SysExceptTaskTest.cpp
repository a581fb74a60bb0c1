// Exceptions in tasks of the runtime: a protected call in a task takes its
// faults and the task goes on; a fault outside any protected call reaches
// the task's exception handling and halts only that task; a raised
// exception suspends the task until it is resumed.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "DeliberateFaults.h"
#include "Eventually.h"
#include "SysExcept.h"
#include "SysOut.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

#define TASK_ROWS                                                                                   \
  CMP_ROW(SysCpuHandling), CMP_ROW(SysOut), CMP_ROW(SysTime), CMP_ROW(CmpMemPool), CMP_ROW(CmpLog), \
      CMP_ROW(CmpEventMgr), CMP_ROW(SysExcept), CMP_ROW(SysTask)

// What the task's own exception handler saw.
std::atomic<int> g_handlerCalls{0};
// The handler values from here to g_handlerContext are plain variables. A test may read them only
// after it has seen the matching count in g_handlerCalls.
RTS_HANDLE g_handlerTask = nullptr;
RTS_UI32 g_handlerCode = 0;
SYSCPU_CONTEXT g_handlerContext{};
// A test that needs another answer sets this before it starts its task, because the task reads it
// with no lock.
RTS_RESULT g_handlerAnswer = ERR_OK;
RTS_RESULT TaskHandler(RTS_HANDLE hTask, RTS_UI32 ulException, SYSCPU_CONTEXT context) {
  g_handlerTask = hTask;
  g_handlerCode = ulException;
  g_handlerContext = context;
  // Counted last: tests poll this number, and whoever sees the new value also sees the task, code
  // and context stored above.
  g_handlerCalls.fetch_add(1);
  return g_handlerAnswer;
}

class SysExceptInTask : public ::testing::Test {
 protected:
  SysExceptInTask() : rt_({TASK_ROWS}) {
    g_handlerCalls = 0;
    g_handlerAnswer = ERR_OK;
    EXPECT_EQ(rt_.result(), ERR_OK);
  }
  // This body runs before rt_ is destroyed, so the runtime is still up while halted or suspended
  // tasks are made to exit.
  ~SysExceptInTask() override {
    for (RTS_HANDLE task : tasks_) SysTaskExit(task, 100);
  }
  RTS_HANDLE Start(const char* name, PFSYS_TASK_ENTRY entry, void* param) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE task = SysTaskCreate(name, entry, param, TASKPRIO_NORMAL_BASE, 0, 0, TaskHandler, &result);
    EXPECT_EQ(result, ERR_OK);
    // Stored before the task is resumed, so the destructor covers a task that faults at once.
    tasks_.push_back(task);
    EXPECT_EQ(SysTaskResume(task), ERR_OK);
    return task;
  }
  static RTS_UI32 State(RTS_HANDLE task) {
    SYS_TASK_INFO* info = nullptr;
    EXPECT_EQ(SysTaskGetInfo(task, &info), ERR_OK);
    // Loaded atomically because the state changes in another thread while a test polls it. Without
    // a task record the answer is 0, which has no state bit set.
    return info ? __atomic_load_n(&info->ulState, __ATOMIC_SEQ_CST) : 0;
  }

  CMTestRuntime rt_;
  std::vector<RTS_HANDLE> tasks_;
};

// Returns the code that ended the function, or 0 when it ran to its end, since SysExceptCatch
// answers ERR_OK only for a frame that took an exception. The lambda captures nothing, so it
// converts to a plain function pointer; the callable itself travels through the context pointer.
template <class F>
RTS_UI32 CaughtIn(F function) {
  SYSEXCEPT_FRAME frame;
  SysExceptCallProtected(
      &frame, [](void* context) { (*static_cast<F*>(context))(); }, &function);
  return SysExceptCatch(&frame) == ERR_OK ? frame.ulException : 0;
}

struct TaskRun {
  // Filled by the task without a lock; the test reads it only after done has become true.
  std::vector<RTS_UI32> caught;
  std::atomic<bool> done{false};
  std::atomic<bool> passedTheFault{false};
  // Kept here and not in the task body, so that the test can read Result once the task has gone
  // on.
  sysexceptgenerateexception_struct raise{};
};

TEST_F(SysExceptInTask, AFaultInAProtectedCallComesBackWithItsCodeAndTheTaskGoesOn) {
  TaskRun run;
  Start(
      "Protected",
      [](SYS_TASK_PARAM* p) {
        auto* r = static_cast<TaskRun*>(p->pParam);
        r->caught.push_back(CaughtIn([] { ReadAt(0); }));
        r->caught.push_back(CaughtIn([] { IllegalInstruction(); }));
        r->caught.push_back(CaughtIn([] { Recurse(0); }));
        // An empty body after three faults must give 0: nothing of the earlier exceptions is left
        // over.
        r->caught.push_back(CaughtIn([] {}));
        r->done = true;
        SysTaskEnd(p->hTask, 0);
      },
      &run);
  ASSERT_TRUE(Eventually([&] { return run.done.load(); }));
  EXPECT_EQ(run.caught, (std::vector<RTS_UI32>{RTSEXCPT_ACCESS_VIOLATION, RTSEXCPT_ILLEGAL_INSTRUCTION,
                                               RTSEXCPT_STACK_OVERFLOW, 0}));
  EXPECT_EQ(g_handlerCalls.load(), 0) << "the protected calls took them all";
}

void FaultsUnprotected(SYS_TASK_PARAM* p) {
  auto* r = static_cast<TaskRun*>(p->pParam);
  ReadAt(0x50);
  // Reached only if the task ran on behind the fault, so the test expects the flag to stay false.
  r->passedTheFault = true;
  SysTaskEnd(p->hTask, 0);
}
void OverflowsUnprotected(SYS_TASK_PARAM* p) {
  auto* r = static_cast<TaskRun*>(p->pParam);
  Recurse(0);
  r->passedTheFault = true;
  SysTaskEnd(p->hTask, 0);
}
void Completes(SYS_TASK_PARAM* p) {
  auto* r = static_cast<TaskRun*>(p->pParam);
  r->caught.push_back(CaughtIn([] { ReadAt(8); }));
  r->done = true;
  SysTaskEnd(p->hTask, 0);
}

TEST_F(SysExceptInTask, AFaultOutsideAnyProtectedCallReachesTheTasksExceptionHandling) {
  struct Case {
    PFSYS_TASK_ENTRY body;
    RTS_UI32 code;
  } cases[] = {{FaultsUnprotected, RTSEXCPT_ACCESS_VIOLATION}, {OverflowsUnprotected, RTSEXCPT_STACK_OVERFLOW}};
  // g_handlerCalls is not reset between the cases, so the expected count is 1 and then 2. The
  // fault in Completes does not add to it, because its protected call takes it.
  int calls = 0;
  for (const Case& c : cases) {
    TaskRun run;
    RTS_HANDLE task = Start("Faulting", c.body, &run);
    calls++;
    ASSERT_TRUE(Eventually([&] { return g_handlerCalls.load() == calls; }));
    EXPECT_EQ(g_handlerTask, task);
    EXPECT_EQ(g_handlerCode, c.code);
    EXPECT_NE(g_handlerContext.Pc, 0u) << "where it faulted";
    EXPECT_TRUE(State(task) & SYS_TASK_STATE_EXCEPTION);
    SYSCPU_CONTEXT kept{};
    // The context kept for the halted task must be the one its handler was given; the two are
    // compared by Pc.
    EXPECT_EQ(SysTaskGetContext(task, &kept), ERR_OK);
    EXPECT_EQ(kept.Pc, g_handlerContext.Pc);
    EXPECT_FALSE(run.passedTheFault.load()) << "the faulted task does not go on";

    // The runtime goes on: another task runs and takes its own faults.
    TaskRun other;
    Start("Other", Completes, &other);
    ASSERT_TRUE(Eventually([&] { return other.done.load(); }));
    EXPECT_EQ(other.caught, std::vector<RTS_UI32>{RTSEXCPT_ACCESS_VIOLATION});
  }
  EXPECT_TRUE(CMTestLogContains("VALDRIN Control ready"));
}

TEST_F(SysExceptInTask, ARaisedExceptionSuspendsTheTaskUntilItIsResumedEvenWhenHandled) {
  g_handlerAnswer = ERR_EXCEPTION_HANDLED;
  RTS_VOID_FCTPTR function = nullptr;
  ASSERT_EQ(CMGetApi("sysexceptgenerateexception", &function, CM_IMPORT_EXTERNAL_LIB_FUNCTION, nullptr, nullptr),
            ERR_OK);
  // Static because the task body must be a lambda without captures to serve as an entry function,
  // and a static is reachable without capturing it.
  static void (*s_raise)(sysexceptgenerateexception_struct*) = nullptr;
  s_raise = reinterpret_cast<void (*)(sysexceptgenerateexception_struct*)>(function);
  TaskRun run;
  RTS_HANDLE task = Start(
      "Raising",
      [](SYS_TASK_PARAM* p) {
        auto* r = static_cast<TaskRun*>(p->pParam);
        r->raise = {RTSEXCPT_WATCHDOG, 99};
        s_raise(&r->raise);
        r->passedTheFault = true;
        SysTaskEnd(p->hTask, 0);
      },
      &run);
  ASSERT_TRUE(Eventually([&] { return (State(task) & SYS_TASK_STATE_WAITING) != 0; }));
  // Needs no wait of its own: the handler is expected to have run before the task shows as
  // waiting.
  EXPECT_EQ(g_handlerCalls.load(), 1);
  EXPECT_EQ(g_handlerCode, RTSEXCPT_WATCHDOG);
  EXPECT_FALSE(run.passedTheFault.load());
  EXPECT_EQ(SysTaskResume(task), ERR_OK);
  ASSERT_TRUE(Eventually([&] { return run.passedTheFault.load(); }));
  // The handler's answer comes back to the raising code in Result, although the task was suspended
  // in between.
  EXPECT_EQ(run.raise.Result, static_cast<RTS_RESULT>(ERR_EXCEPTION_HANDLED));
}

}  // namespace
