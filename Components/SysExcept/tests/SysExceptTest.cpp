// Exception names, the handler table, dispatch with its events, protected
// calls and the processor faults that end them, in the task that started
// the runtime.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "DeliberateFaults.h"
#include "SysExcept.h"
#include "SysOut.h"

namespace {

// What the handlers and the event callbacks saw.
struct Seen {
  std::vector<RTS_UI32> handled;  // codes, in call order
  std::vector<std::string> events;
  SYSCPU_CONTEXT context{};
};
// Has no lock: handlers and callbacks mostly run in the test's own thread, and the test with a
// second thread reads this only after g_handlerCalls has risen.
Seen g_seen;
std::atomic<RTS_RESULT> g_handlerAnswer{ERR_OK};
std::atomic<int> g_handlerCalls{0};

RTS_RESULT Handler(RTS_UI32, RTS_UI32 ulException, SYSCPU_CONTEXT context) {
  g_seen.handled.push_back(ulException);
  g_seen.context = context;
  // Counted after the code and the context are stored, so a thread that polls the count finds the
  // record complete.
  g_handlerCalls.fetch_add(1);
  return g_handlerAnswer.load();
}

// Turns an event into a short text, such as "exception 258", so that tests can compare the kind,
// code and order of events in one vector. Only two events are registered, so an id other than
// EVT_SysExceptException means the handlers event.
void OnEvent(EVENT_POST_PARAM* p) {
  auto* param = static_cast<EVTPARAM_SysExcept*>(p->pParameter);
  g_seen.events.push_back((p->EventId == EVT_SysExceptException ? "exception " : "handlers ") +
                          std::to_string(param->ulException));
}

// Each field has a value of its own, so a context passed on with its fields mixed up would fail
// the comparisons of Pc and Bp.
const SYSCPU_CONTEXT kSomeContext = {0x1000, 0x2000, 0x3000};

// Runs the function in a protected call; the frame afterwards.
template <class F>
SYSEXCEPT_FRAME Protected(F function) {
  SYSEXCEPT_FRAME frame;
  // The call answers ERR_OK both when the body returned and when an exception ended it. Only the
  // frame tells the two apart, so the tests look there.
  EXPECT_EQ(SysExceptCallProtected(
                &frame, [](void* context) { (*static_cast<F*>(context))(); }, &function),
            ERR_OK);
  return frame;
}

class SysExceptTest : public ::testing::Test {
 protected:
  SysExceptTest()
      : rt_({CMP_ROW(SysOut), CMP_ROW(CmpMemPool), CMP_ROW(CmpLog), CMP_ROW(CmpEventMgr), CMP_ROW(SysExcept)}) {
    // Cleared before Handler and OnEvent are registered, so each test starts without the records
    // of the one before it.
    g_seen = Seen{};
    g_handlerAnswer = ERR_OK;
    g_handlerCalls = 0;
    EXPECT_EQ(rt_.result(), ERR_OK);
    EXPECT_EQ(SysExceptRegisterExceptionHandler(Handler), ERR_OK);
    for (EVENTID id : {EVT_SysExceptException, EVT_SysExceptCallingHandlers}) {
      RTS_RESULT result;
      // Opened by id and provider, which needs SysExcept to be up; rt_ has started it by now.
      RTS_HANDLE h = EventOpen(id, CMPID_SysExcept, &result);
      EXPECT_EQ(result, ERR_OK);
      EXPECT_EQ(EventRegisterCallbackFunction(h, OnEvent, 0), ERR_OK);
      events_.push_back(h);
    }
  }
  // Takes everything back while rt_ still lives. The callback goes before its event handle is
  // closed, since the handle is needed to unregister it.
  ~SysExceptTest() override {
    for (RTS_HANDLE h : events_) {
      EventUnregisterCallbackFunction(h, OnEvent);
      EventClose(h);
    }
    SysExceptUnregisterExceptionHandler(Handler);
  }

  CMTestRuntime rt_;
  std::vector<RTS_HANDLE> events_;
};

// Needs no runtime. The vendor cases show how the number is formed: 8192 is 0x2000 and gives the
// bare name, 0x2005 adds " 5", and 0x7FFFFFFF gives 4095, which is its low twelve bits. 8191 lies
// just below that range and is unknown. An unknown code still gets a text, together with
// ERR_PARAMETER.
TEST(SysExceptConvertToString, NamesCodesAndCutsThemToTheBuffer) {
  struct Case {
    RTS_UI32 code;
    const char* name;
    RTS_RESULT result;
  } cases[] = {
      {258, "DivisionByZero", ERR_OK},
      {0, "NoException", ERR_OK},
      {81, "AccessViolation", ERR_OK},
      {84, "StackOverflow", ERR_OK},
      {4112, "OmittedCycle watchdog", ERR_OK},
      {338, "FPU DivisionByZero", ERR_OK},
      {31, "UNKNOWN", ERR_PARAMETER},
      {8191, "UNKNOWN", ERR_PARAMETER},
      {8192, "VendorException", ERR_OK},
      {0x2005, "VendorException 5", ERR_OK},
      {0x7FFFFFFF, "VendorException 4095", ERR_OK},
  };
  for (const Case& c : cases) {
    // Starts as "x" so that a conversion that leaves the buffer alone would be noticed.
    char name[64] = "x";
    EXPECT_EQ(SysExceptConvertToString(c.code, name, sizeof name), c.result) << c.code;
    EXPECT_STREQ(name, c.name) << c.code;
  }
  EXPECT_EQ(SysExceptConvertToString(258, nullptr, 10), ERR_PARAMETER);
}

// A short buffer takes the name cut to it, quietly: cutting is what the
// conversion does, no programming error to report on the console.
TEST(SysExceptConvertToString, CutsQuietlyIntoAShortBuffer) {
  const struct {
    RTS_UI32 code;
    const char* cut;
    RTS_RESULT result;
  } cases[] = {{258, "Divisi", ERR_OK}, {31, "UNKNOW", ERR_PARAMETER}, {0x2005, "Vendor", ERR_OK}};
  for (const auto& c : cases) {
    // Seven bytes hold six characters and the terminator: "DivisionByZero" becomes "Divisi", and
    // the number of a vendor exception is lost altogether. The result is the same as with a long
    // buffer.
    char small[7];
    testing::internal::CaptureStdout();
    EXPECT_EQ(SysExceptConvertToString(c.code, small, sizeof small), c.result) << c.code;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.code;
    EXPECT_STREQ(small, c.cut);
  }
}

// No CMTestRuntime is created here, so the component has not been initialised.
TEST(SysExceptUninitialised, AnswersNotInitialisedAndRunsProtectedBodiesUnprotected) {
  SYSEXCEPT_FRAME frame;
  EXPECT_EQ(SysExceptRegisterExceptionHandler(Handler), ERR_NOT_INITIALISED);
  EXPECT_EQ(SysExceptDispatchException(SYSEXCEPT_CALLING_TASK, 258, 0, kSomeContext), ERR_NOT_INITIALISED);
  EXPECT_EQ(SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, 258, 0, kSomeContext, 1), ERR_NOT_INITIALISED);
  EXPECT_EQ(SysExceptTry(&frame), ERR_NOT_INITIALISED);
  int runs = 0;
  // Unlike the calls above, this one still runs the body, exactly once, and answers ERR_OK. Code
  // that wraps its work in a protected call therefore works before the component is up.
  EXPECT_EQ(SysExceptCallProtected(
                &frame, [](void* p) { ++*static_cast<int*>(p); }, &runs),
            ERR_OK);
  EXPECT_EQ(runs, 1);
}

// The same low part can map differently: 4 becomes 80, while 0xDEAD0004 becomes 81, just as
// 0xDEAD0000 does. 0x00010004 has no mapping and reaches the handlers unchanged, and 258 stays
// 258.
TEST_F(SysExceptTest, PlatformCodesAreMappedBeforeTheHandlers) {
  struct Case {
    RTS_UI32 platform, runtime;
  } cases[] = {{0xDEAD0004, 81}, {0xDEAD0000, 81}, {0x00010004, 0x00010004}, {4, 80}, {8, 336}, {256, 259}, {258, 258}};
  for (const Case& c : cases) {
    // Emptied for each case, so the vector must hold exactly the one code of this dispatch.
    g_seen = Seen{};
    EXPECT_EQ(SysExceptDispatchException(SYSEXCEPT_CALLING_TASK, c.platform, SYSEXCEPT_KIND_PLATFORM, kSomeContext),
              ERR_OK);
    EXPECT_EQ(g_seen.handled, std::vector<RTS_UI32>{c.runtime}) << std::hex << c.platform;
  }
  EXPECT_EQ(g_seen.context.Bp, kSomeContext.Bp);
  g_seen = Seen{};
  // As a platform code, 4 came out as 80 above; the kind decides whether the mapping is applied.
  SysExceptDispatchException(SYSEXCEPT_CALLING_TASK, 4, SYSEXCEPT_KIND_RUNTIME, kSomeContext);
  EXPECT_EQ(g_seen.handled, std::vector<RTS_UI32>{4}) << "a runtime code is taken as it is";
}

TEST_F(SysExceptTest, ANotificationOnlyPostsTheFirstEvent) {
  EXPECT_EQ(SysExceptDispatchException(SYSEXCEPT_CALLING_TASK, 16, SYSEXCEPT_KIND_NOTIFICATION, kSomeContext), ERR_OK);
  EXPECT_EQ(g_seen.events, std::vector<std::string>{"exception 16"});
  EXPECT_TRUE(g_seen.handled.empty());

  // Changed only now, so that the second dispatch differs from the notification in its result too:
  // the handler's answer becomes the answer of the dispatch.
  g_handlerAnswer = ERR_EXCEPTION_HANDLED;
  EXPECT_EQ(SysExceptDispatchException(SYSEXCEPT_CALLING_TASK, 16, SYSEXCEPT_KIND_RUNTIME, kSomeContext),
            ERR_EXCEPTION_HANDLED);
  // The list has grown over both dispatches: the first entry is from the notification, the other
  // two are from the runtime exception.
  EXPECT_EQ(g_seen.events, (std::vector<std::string>{"exception 16", "exception 16", "handlers 16"}));
}

// The handlers a test registers beyond the first one.
template <int N>
RTS_RESULT Numbered(RTS_UI32, RTS_UI32, SYSCPU_CONTEXT) {
  // The offset of 1000 keeps these entries apart from the exception code 16 that Handler records
  // in the same vector.
  g_seen.handled.push_back(1000 + N);
  // Number 7 sits inside the list, so the calls of 8, 9 and 10 show that a handled answer does not
  // end the round.
  return N == 7 ? ERR_EXCEPTION_HANDLED : ERR_OK;
}

TEST_F(SysExceptTest, TheHandlerTableGrowsAndEveryHandlerIsCalled) {
  const SYSEXCEPT_HANDLER more[] = {Numbered<1>, Numbered<2>, Numbered<3>, Numbered<4>, Numbered<5>,
                                    Numbered<6>, Numbered<7>, Numbered<8>, Numbered<9>, Numbered<10>};
  for (SYSEXCEPT_HANDLER h : more) ASSERT_EQ(SysExceptRegisterExceptionHandler(h), ERR_OK);
  EXPECT_EQ(SysExceptDispatchException(SYSEXCEPT_CALLING_TASK, 16, 0, kSomeContext), ERR_EXCEPTION_HANDLED)
      << "one handler handled it; all were called";
  // Calls come in the order of registration. The 16 is first because the fixture registered
  // Handler before the ten others.
  EXPECT_EQ(g_seen.handled, (std::vector<RTS_UI32>{16, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010}));

  EXPECT_EQ(SysExceptUnregisterExceptionHandler(Numbered<3>), ERR_OK);
  EXPECT_EQ(SysExceptUnregisterExceptionHandler(Numbered<3>), ERR_FAILED);
  EXPECT_EQ(SysExceptRegisterExceptionHandler(Numbered<3>), ERR_OK) << "into the free slot";
  // Handler stays in the table; the fixture's destructor takes it out.
  for (SYSEXCEPT_HANDLER h : more) EXPECT_EQ(SysExceptUnregisterExceptionHandler(h), ERR_OK);
}

TEST_F(SysExceptTest, ADivisionByZeroInsideAProtectedCallJumpsBack) {
  bool after = false;
  SYSEXCEPT_FRAME frame = Protected([&after] {
    SysExceptDispatchException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_DIVIDEBYZERO, 0, kSomeContext);
    // Not reached: the dispatch does not return into the body but goes back to the protected call
    // that surrounds it.
    after = true;
  });
  EXPECT_FALSE(after) << "the body does not go on";
  EXPECT_EQ(frame.ulException, RTSEXCPT_DIVIDEBYZERO);
  EXPECT_EQ(frame.context.Pc, kSomeContext.Pc);
  EXPECT_EQ(frame.ulMagic, 0u) << "unlinked";
  EXPECT_EQ(SysExceptCatch(&frame), ERR_OK);
  // The first catch uses up the report, so the second finds nothing. The code in the frame had
  // already been read above.
  EXPECT_EQ(SysExceptCatch(&frame), ERR_FAILED) << "reported once";
  EXPECT_TRUE(g_seen.handled.empty());
  // The first event is posted before the jump back, so listeners learn of exceptions that a
  // protected call takes as well.
  EXPECT_EQ(g_seen.events, std::vector<std::string>{"exception 258"}) << "no handlers event";

  // A vendor exception jumps back as well; a body without one is caught by nobody.
  frame = Protected([] { SysExceptDispatchException(SYSEXCEPT_CALLING_TASK, 0x2005, 0, kSomeContext); });
  EXPECT_EQ(frame.ulException, 0x2005u);
  // The frame is overwritten by a call without an exception, so the vendor code from before must
  // no longer be reported.
  frame = Protected([] {});
  EXPECT_EQ(SysExceptCatch(&frame), ERR_FAILED);
  EXPECT_EQ(SysExceptCatch(nullptr), ERR_FAILED);
}

// Contrast with the division by zero above: for a watchdog the dispatch returns into the body,
// both enclosing calls lose their protection, and neither frame reports anything afterwards.
TEST_F(SysExceptTest, AWatchdogAbandonsTheProtectedCallsAndGoesToTheHandlers) {
  bool after = false, innerAfter = false;
  SYSEXCEPT_FRAME frame = Protected([&] {
    SYSEXCEPT_FRAME inner = Protected([&] {
      EXPECT_EQ(SysExceptDispatchException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_WATCHDOG, 0, kSomeContext), ERR_OK);
      innerAfter = true;
      // The chain is empty now: this one goes to the handlers too.
      SysExceptDispatchException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_DIVIDEBYZERO, 0, kSomeContext);
    });
    // Empty although two exceptions were dispatched inside this call; both went to the handlers.
    EXPECT_EQ(SysExceptCatch(&inner), ERR_FAILED);
    after = true;
  });
  EXPECT_TRUE(innerAfter);
  EXPECT_TRUE(after);
  EXPECT_EQ(SysExceptCatch(&frame), ERR_FAILED);
  EXPECT_EQ(g_seen.handled, (std::vector<RTS_UI32>{RTSEXCPT_WATCHDOG, RTSEXCPT_DIVIDEBYZERO}));

  // Protected calls after it take their exceptions again.
  frame = Protected([] { SysExceptDispatchException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_DIVIDEBYZERO, 0, kSomeContext); });
  EXPECT_EQ(frame.ulException, RTSEXCPT_DIVIDEBYZERO);
}

TEST_F(SysExceptTest, ProcessorFaultsEndTheProtectedCallWithTheirCodeAndTheRuntimeGoesOn) {
  struct Case {
    void (*fault)();
    RTS_UI32 code;
  } cases[] = {
      {[] { ReadAt(0); }, RTSEXCPT_ACCESS_VIOLATION},     {[] { ReadAt(0x18); }, RTSEXCPT_ACCESS_VIOLATION},
      {IllegalInstruction, RTSEXCPT_ILLEGAL_INSTRUCTION}, {DivideByZero, RTSEXCPT_DIVIDEBYZERO},
      {[] { Recurse(0); }, RTSEXCPT_STACK_OVERFLOW},
  };
  for (const Case& c : cases) {
    // Real faults this time, not dispatched codes, so the context in the frame comes from the
    // processor and is only checked for being filled.
    SYSEXCEPT_FRAME frame = Protected(c.fault);
    EXPECT_EQ(SysExceptCatch(&frame), ERR_OK) << c.code;
    EXPECT_EQ(frame.ulException, c.code);
    EXPECT_NE(frame.context.Pc, 0u) << "where it faulted";
    EXPECT_NE(frame.context.Sp, 0u);
  }
  EXPECT_TRUE(g_seen.handled.empty());
  // Five faults give five events. A handlers event for one of them would raise the number.
  EXPECT_EQ(g_seen.events.size(), std::size(cases)) << "each was announced";
  rt_.cycle(2);
  EXPECT_TRUE(CMTestLogContains("VALDRIN Control ready"));
}

TEST_F(SysExceptTest, NestedProtectedCallsTakeTheirOwnFaults) {
  bool outerGoesOn = false;
  SYSEXCEPT_FRAME inner{};
  SYSEXCEPT_FRAME outer = Protected([&] {
    // The variable lives outside the outer body, because the jump that ends that body would take a
    // local one with it.
    inner = Protected([] { ReadAt(0x20); });
    outerGoesOn = true;
    // Runs after the inner fault was taken, and must end the outer call, not the inner one that is
    // already over.
    IllegalInstruction();
  });
  EXPECT_TRUE(outerGoesOn);
  EXPECT_EQ(inner.ulException, RTSEXCPT_ACCESS_VIOLATION);
  EXPECT_EQ(outer.ulException, RTSEXCPT_ILLEGAL_INSTRUCTION);
}

// A component whose communication-cycle hook makes a protected call.
SYSEXCEPT_FRAME g_cycleFrame{};
bool g_cycled = false;
RTS_RESULT CycleProbeHook(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
  // The hook function is called for other hooks too; those are answered with ERR_OK and nothing
  // else.
  if (hook == CH_COMM_CYCLE) {
    g_cycleFrame = Protected([] { ReadAt(0x28); });
    g_cycled = true;
  }
  return ERR_OK;
}
RTS_RESULT CycleProbeEntry(CMP_INIT_RECORD* p) { return CMPInitRecord(p, 0x7777, CycleProbeHook); }

// Builds a runtime of its own, because the probe has to be a component in the list for its hook to
// be called by the cycle.
TEST(SysExceptCommCycle, TheCommunicationCycleHasAChainOfItsOwn) {
  CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpLog), CMP_ROW(SysExcept), {"Probe", CycleProbeEntry, 0}});
  rt.cycle();
  EXPECT_TRUE(g_cycled);
  EXPECT_EQ(g_cycleFrame.ulException, RTSEXCPT_ACCESS_VIOLATION);
}

TEST_F(SysExceptTest, IecCodeRunsGuarded) {
  auto faults = [](void*) { ReadAt(0x30); };
  auto doubles = [](void* p) { *static_cast<int*>(p) *= 2; };
  SYSEXCEPT_FRAME frame;
  int value = 21;
  // Doubling 21 gives 42, which shows that the function's change to its parameters reaches the
  // caller's variable.
  EXPECT_EQ(SysExceptCallIecFuncWithParams(&frame, reinterpret_cast<RTS_VOID_FCTPTR>(+doubles), &value, sizeof value),
            ERR_OK);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(SysExceptCatch(&frame), ERR_FAILED);
  // Here the fault shows in the return value as ERR_EXCEPTION, whereas SysExceptCallProtected
  // answers ERR_OK and leaves it to the frame. The frame is reused from the call before.
  EXPECT_EQ(SysExceptCallIecFuncWithParams(&frame, reinterpret_cast<RTS_VOID_FCTPTR>(+faults), &value, sizeof value),
            ERR_EXCEPTION);
  EXPECT_EQ(frame.ulException, RTSEXCPT_ACCESS_VIOLATION);
  EXPECT_EQ(value, 42) << "no copy back after the fault";
  EXPECT_EQ(SysExceptCallIecFuncWithParams(&frame, nullptr, &value, sizeof value), ERR_PARAMETER);
}

TEST_F(SysExceptTest, TheIecExportRaisesLikeTheRuntime) {
  RTS_VOID_FCTPTR function = nullptr;
  RTS_UI32 signature = 0xE91614FA, version = CM_EXPORT_VERSION;
  ASSERT_EQ(CMGetApi("sysexceptgenerateexception", &function, CM_IMPORT_EXTERNAL_LIB_FUNCTION, &signature, &version),
            ERR_OK);
  auto* raise = reinterpret_cast<void (*)(sysexceptgenerateexception_struct*)>(function);
  SYSEXCEPT_FRAME frame = Protected([raise] {
    sysexceptgenerateexception_struct record{RTSEXCPT_FPU_DIVIDEBYZERO, 99};
    raise(&record);
  });
  EXPECT_EQ(frame.ulException, RTSEXCPT_FPU_DIVIDEBYZERO);

  // Outside a protected call it reaches the handlers; this task has no task
  // record to suspend.
  sysexceptgenerateexception_struct record{RTSEXCPT_DIVIDEBYZERO, 99};
  raise(&record);
  EXPECT_EQ(g_seen.handled, std::vector<RTS_UI32>{RTSEXCPT_DIVIDEBYZERO});
  // Handler answers ERR_OK in this test, so Result must not claim that the exception was handled.
  EXPECT_NE(record.Result, static_cast<RTS_RESULT>(ERR_EXCEPTION_HANDLED));
}

// A thread that the runtime did not start has no chain: its fault goes to
// the handlers, and when one of them handled it the thread stays halted.
TEST_F(SysExceptTest, AFaultWithoutProtectedCallGoesToTheHandlersAndHaltsItsThread) {
  g_handlerAnswer = ERR_EXCEPTION_HANDLED;
  // Static because the thread is detached and stays halted, possibly beyond the end of this test;
  // a local variable would be gone by then.
  static std::atomic<bool> passed{false};
  std::thread([] {
    SYSEXCEPT_FRAME frame = Protected([] { ReadAt(0x38); });
    (void)frame;
    // Detached and never joined: the thread does not come back from its fault, so a join would
    // wait forever.
    passed = true;
  }).detach();
  while (g_handlerCalls.load() == 0) usleep(1000);
  EXPECT_EQ(g_seen.handled, std::vector<RTS_UI32>{RTSEXCPT_ACCESS_VIOLATION});
  EXPECT_EQ(g_seen.events, (std::vector<std::string>{"exception 81", "handlers 81"}));
  // Even an answer of ERR_EXCEPTION_HANDLED does not let the thread run on behind the fault.
  EXPECT_FALSE(passed.load());
}

}  // namespace
