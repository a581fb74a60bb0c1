// Real IEC code that faults (the test application Faults, built by the
// toolchain and loaded at its areas): the guarded call comes back with the
// exception and where it happened, in the task that started the runtime and
// in tasks of its own; a fault outside a guarded call reaches the task's
// exception handling; a division by zero of the runtime's helper suspends
// the task; trycatch and event callbacks of IEC code catch and log faults.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>

#include "AppAreaStandIn.h"
#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "Eventually.h"
#include "Faults.h"
#include "IecTestImage.h"
#include "SysExcept.h"
#include "SysInternalLib.h"
#include "SysOut.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

#define IEC_ROWS                                                                                    \
  CMP_ROW(SysCpuHandling), CMP_ROW(SysOut), CMP_ROW(SysTime), CMP_ROW(CmpMemPool), CMP_ROW(CmpLog), \
      CMP_ROW(CmpEventMgr), CMP_ROW(SysExcept), CMP_ROW(SysInternalLib), CMP_ROW(SysTask), APP_AREA_STAND_IN_ROW

// The task's exception handler.
std::atomic<int> g_taskExceptions{0};
RTS_UI32 g_taskException = 0;
SYSCPU_CONTEXT g_taskContext{};
// Runs in another task than the test. The code and the context are plain variables, so they are
// written before the atomic counter goes up; a test reads them only after it has seen the counter
// or the task's state change.
RTS_RESULT OnTaskException(RTS_HANDLE, RTS_UI32 ulException, SYSCPU_CONTEXT context) {
  g_taskException = ulException;
  g_taskContext = context;
  g_taskExceptions.fetch_add(1);
  return ERR_OK;
}

class IecCodeTest : public ::testing::Test {
 public:
  // The counter outlives a test, so each one starts it at 0 again and can compare absolute counts.
  IecCodeTest() : rt_({IEC_ROWS}) { g_taskExceptions = 0; }
  void SetUp() override {
    ASSERT_EQ(rt_.result(), ERR_OK);
    ASSERT_TRUE(image_.Load(IEC_FAULTS_IMAGE));
    const iecimage::Area& code = image_.CodeArea();
    AppAreaStandInPlace("Faults", reinterpret_cast<const void*>(code.linkAddress), static_cast<RTS_UI32>(code.size),
                        static_cast<RTS_UI16>(code.index));
  }
  // This body runs before the members are destroyed, so the tasks are ended while the IEC image
  // and the runtime they run in still exist. That includes tasks a fault left suspended.
  ~IecCodeTest() override {
    for (RTS_HANDLE task : tasks_) SysTaskExit(task, 100);
  }

  bool InCode(RTS_UINTPTR address) const {
    const iecimage::Area& code = image_.CodeArea();
    return address >= code.linkAddress && address < code.linkAddress + code.size;
  }
  // The offset of an address in the code area, and whether it lies in the
  // function of the image.
  bool InFunction(RTS_UINTPTR offset, const char* function) const {
    // Turns the function's address into an offset in the code area, the form in which the log
    // entries name a place. The function is taken to span 64 bytes: with a start of 0x100, 0x13F
    // is inside and 0x140 is not.
    const RTS_UINTPTR start = reinterpret_cast<RTS_UINTPTR>(image_.Address(function)) - image_.CodeArea().linkAddress;
    return offset >= start && offset < start + 64;
  }

  // Calls the IEC function guarded: the exception, 0 when it returned.
  RTS_UI32 Guarded(const char* function, FAULTS_ARITHMETIC* record, SYSCPU_CONTEXT* pContext = nullptr) {
    // Needs no initialiser: SysExceptCallProtected clears the whole frame before the body runs. A
    // call that returns normally therefore leaves ulException 0 and an all-zero context.
    SYSEXCEPT_FRAME frame;
    const RTS_RESULT result = SysExceptCallIecFuncWithParams(&frame, image_.Function(function), record, sizeof *record);
    if (pContext) *pContext = frame.context;
    // Two answers are checked against each other: a frame without an exception must come with
    // ERR_OK, one with an exception with ERR_EXCEPTION.
    if (SysExceptCatch(&frame) != ERR_OK) {
      EXPECT_EQ(result, ERR_OK) << function;
      return 0;
    }
    EXPECT_EQ(result, ERR_EXCEPTION) << function;
    return frame.ulException;
  }

  RTS_HANDLE Start(const char* name, PFSYS_TASK_ENTRY entry, void* param) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE task = SysTaskCreate(name, entry, param, TASKPRIO_NORMAL_BASE, 0, 0, OnTaskException, &result);
    EXPECT_EQ(result, ERR_OK);
    // Kept before the task is resumed, so the destructor ends it whatever happens to the test
    // afterwards.
    tasks_.push_back(task);
    EXPECT_EQ(SysTaskResume(task), ERR_OK);
    return task;
  }

  CMTestRuntime rt_;
  IecTestImage image_;
  std::vector<RTS_HANDLE> tasks_;
};

struct FaultCase {
  const char* function;
  RTS_I32 a, b;
  RTS_UI32 exception;
  bool atTheFault;  // the context names the faulting instruction in the IEC code
};
const FaultCase kFaults[] = {
    {"FaultsReadNull", 0, 0, RTSEXCPT_ACCESS_VIOLATION, true},
    {"FaultsDivide", 7, 0, RTSEXCPT_DIVIDEBYZERO, true},
    {"FaultsOverflowStack", 0, 0, RTSEXCPT_STACK_OVERFLOW, true},
    {"FaultsCallDivide", 7, 0, RTSEXCPT_DIVIDEBYZERO, false},  // raised by the runtime's helper
};

TEST_F(IecCodeTest, TheGuardedCallComesBackFromFaultingIecCodeAndTheRuntimeGoesOn) {
  FAULTS_ARITHMETIC add{40, 2, 0, 0};
  EXPECT_EQ(Guarded("FaultsAdd", &add), 0u);
  EXPECT_EQ(add.Result, 42);
  EXPECT_EQ(add.Done, 1);

  for (const FaultCase& c : kFaults) {
    // Result starts at -1 and Done at 0, so a block that was copied back after the fault would
    // show in Done.
    FAULTS_ARITHMETIC record{c.a, c.b, -1, 0};
    SYSCPU_CONTEXT context{};
    EXPECT_EQ(Guarded(c.function, &record, &context), c.exception) << c.function;
    EXPECT_EQ(record.Done, 0) << c.function << ": ended at the fault, its block not copied back";
    if (c.atTheFault) {
      EXPECT_TRUE(InCode(context.Pc)) << c.function;
    }
  }
  // Same function as the last fault case, now with a valid divisor: -42 / 6 gives -7. It shows
  // that the four faults before it left guarded calls usable.
  FAULTS_ARITHMETIC divide{-42, 6, 0, 0};
  EXPECT_EQ(Guarded("FaultsCallDivide", &divide), 0u);
  EXPECT_EQ(divide.Result, -7);
  rt_.cycle(2);
}

// Shared by the test and the task it starts. The task sets done last, so once the test sees it
// true, caught and record are complete and no longer written.
struct TaskRun {
  explicit TaskRun(IecCodeTest* pTest) : test(pTest) {}
  IecCodeTest* test;
  std::vector<RTS_UI32> caught;
  std::atomic<bool> done{false};
  FAULTS_ARITHMETIC record{7, 0, -1, 0};
  RTS_VOID_FCTPTR function = nullptr;
};

// Starts a task that calls the IEC function unguarded with the run's record,
// as an IEC task does, and notes when the call returned.
RTS_HANDLE StartUnguarded(IecCodeTest* test, const char* function, TaskRun* run) {
  // Set before Start, which already resumes the task; the entry routine reads it at once.
  run->function = test->image_.Function(function);
  return test->Start(
      function,
      [](SYS_TASK_PARAM* p) {
        auto* r = static_cast<TaskRun*>(p->pParam);
        SysCpuCallIecFuncWithParams(r->function, &r->record, sizeof r->record);
        // Reached only when the IEC call returns. A task suspended at its fault leaves done false,
        // which the tests rely on.
        r->done = true;
        SysTaskEnd(p->hTask, 0);
      },
      run);
}

TEST_F(IecCodeTest, InATaskTheGuardedCallTakesTheFaultsOfIecCodeToo) {
  TaskRun run{this};
  Start(
      "IecGuarded",
      [](SYS_TASK_PARAM* p) {
        auto* r = static_cast<TaskRun*>(p->pParam);
        for (const FaultCase& c : kFaults) {
          FAULTS_ARITHMETIC record{c.a, c.b, -1, 0};
          r->caught.push_back(r->test->Guarded(c.function, &record));
        }
        r->done = true;
        SysTaskEnd(p->hTask, 0);
      },
      &run);
  ASSERT_TRUE(Eventually([&] { return run.done.load(); }));
  // Has to stop the test on a mismatch, because the loop below indexes caught by the size of
  // kFaults.
  ASSERT_EQ(run.caught.size(), std::size(kFaults));
  for (size_t i = 0; i < std::size(kFaults); i++) EXPECT_EQ(run.caught[i], kFaults[i].exception) << kFaults[i].function;
  // The dispatcher jumps into an open frame before it calls any handler. Even the helper's
  // division by zero goes that way: its code 258 lies in the range 80 to 260 that counts as
  // processor exceptions.
  EXPECT_EQ(g_taskExceptions.load(), 0);
}

TEST_F(IecCodeTest, IecCodeFaultingOutsideAGuardedCallReachesTheTasksExceptionHandling) {
  // A fault in IEC code, and a stack that runs out in IEC code.
  struct Case {
    const char* function;
    RTS_UI32 exception;
  };
  static constexpr Case kCases[] = {{"FaultsReadNull", RTSEXCPT_ACCESS_VIOLATION},
                                    {"FaultsOverflowStack", RTSEXCPT_STACK_OVERFLOW}};
  // A deque leaves its elements in place as it grows, and each task holds the address of its run.
  // A vector would have to move them, which the atomic in TaskRun does not allow.
  std::deque<TaskRun> runs;  // the faulted tasks keep theirs to the end
  int exceptions = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.function);
    TaskRun& run = runs.emplace_back(this);
    StartUnguarded(this, c.function, &run);
    exceptions++;
    // The count runs on over the cases: 1 after the null read, 2 after the stack overflow.
    ASSERT_TRUE(Eventually([&] { return g_taskExceptions.load() == exceptions; }));
    EXPECT_EQ(g_taskException, c.exception);
    EXPECT_TRUE(InCode(g_taskContext.Pc)) << "the context names the IEC code";
    EXPECT_FALSE(run.done.load());
  }
}

TEST_F(IecCodeTest, ADivisionByZeroOfTheHelperSuspendsTheIecTaskUntilItIsResumed) {
  TaskRun run{this};
  RTS_HANDLE task = StartUnguarded(this, "FaultsCallDivide", &run);
  SYS_TASK_INFO* info = nullptr;
  ASSERT_EQ(SysTaskGetInfo(task, &info), ERR_OK);
  // Waits for the state, not for the handler's count: the handlers are called before the task is
  // suspended, so a resume on the count alone could come too early.
  ASSERT_TRUE(Eventually([info] { return (__atomic_load_n(&info->ulState, __ATOMIC_SEQ_CST) & SYS_TASK_STATE_WAITING) != 0; }));
  EXPECT_EQ(g_taskException, RTSEXCPT_DIVIDEBYZERO);
  EXPECT_FALSE(run.done.load());
  EXPECT_EQ(SysTaskResume(task), ERR_OK);
  ASSERT_TRUE(Eventually([&] { return run.done.load(); }));
  EXPECT_EQ(run.record.Done, 1) << "the IEC code went on after the division";
  EXPECT_EQ(run.record.Result, -1) << "the quotient was left as it was";
}

TEST_F(IecCodeTest, TrycatchInIecCodeCatchesTheFaultAndLogsItsPlaceOnce) {
  // Two rounds: the fault has to be caught both times, while the log checks below expect one entry
  // for the two together.
  for (int i = 0; i < 2; i++) {
    FAULTS_TRYCATCH record{0, 0};
    SYSEXCEPT_FRAME frame;
    // ERR_OK although the code faults: the trycatch inside the IEC code is the inner protected
    // call and takes the exception, so this outer frame never sees it.
    EXPECT_EQ(SysExceptCallIecFuncWithParams(&frame, image_.Function("FaultsTryCatch"), &record, sizeof record),
              ERR_OK);
    EXPECT_EQ(record.Exception, RTSEXCPT_ACCESS_VIOLATION);
    EXPECT_EQ(record.Done, 1u) << "the IEC code goes on after trycatch";
  }
  EXPECT_EQ(CMTestLogCount("*EXCEPTION* App=[<app>Faults</app>], Exception=[<excpt>AccessViolation</excpt>]"), 1);
  int positions = 0;
  for (const LOG_ENTRY& e : CMTestLogEntries()) {
    const std::string text = e.szInfo;
    const std::string prefix = "*SOURCEPOSITION* App=[<app>Faults</app>] area=<area>0</area>, offset=<off>";
    if (text.rfind(prefix, 0) != 0) continue;
    positions++;
    // std::stoul stops at the first character that is no digit, so the closing tag after the
    // offset does no harm: "120</off>" gives 120.
    EXPECT_TRUE(InFunction(std::stoul(text.substr(prefix.size())), "FaultsReadInstance")) << text;
  }
  EXPECT_EQ(positions, 1);
}

std::atomic<int> g_nativeCalls{0};
void NativeCallback(EVENT_POST_PARAM*) { g_nativeCalls++; }

TEST_F(IecCodeTest, AFaultingIecEventCallbackIsLoggedAndThePostGoesOn) {
  RTS_HANDLE event = EventCreate(0x10077, 0x77, nullptr);
  ASSERT_EQ(EventRegisterCallbackFunction(event, NativeCallback, 0), ERR_OK);
  ASSERT_EQ(EventRegisterCallbackFunction(
                event, reinterpret_cast<PF_EVENT_CALLBACK_FUNCTION>(image_.Function("FaultsReadNull")), 1),
            ERR_OK);
  // The same native function again, through the second way to register, so it stands on both sides
  // of the faulting callback. Each call adds one, hence the 2 expected below.
  ASSERT_EQ(EventRegisterCallbackFunction2(event, NativeCallback, 0, &g_nativeCalls), ERR_OK);
  EXPECT_EQ(EventPostArgs(event, 1, 1, nullptr), ERR_OK);
  EXPECT_EQ(g_nativeCalls.load(), 2) << "the callbacks before and after the faulting one";
  int logged = 0;
  for (const LOG_ENTRY& e : CMTestLogEntries()) {
    const std::string text = e.szInfo;
    // The two ids are the ones given to EventCreate above; only the offset after the prefix varies
    // with the image.
    const std::string prefix = "IEC callback function exception caught: cmpId=0x77, eventId=0x10077, area=0, offset=";
    if (text.rfind(prefix, 0) != 0) continue;
    logged++;
    EXPECT_TRUE(InFunction(std::stoul(text.substr(prefix.size())), "FaultsReadNull")) << text;
  }
  EXPECT_EQ(logged, 1);
  EventDelete(event);
}

}  // namespace
