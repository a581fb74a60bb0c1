// The kernel's fault traps: traps left from their body, from nested traps
// and from the fault handler; every kind of processor fault with its code;
// a stack that runs out; a fault outside any trap that halts its task or
// ends the address space.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "DeliberateFaults.h"
#include "IntegrityFaults.h"

namespace {

// The handler of these tests: notes the fault and leaves the trap the body
// set, or halts the faulting thread when there is none. The trap is read in
// the handler, so every store to it must be made.
thread_local Trap volatile t_trap = nullptr;
std::atomic<int> g_faults{0};
FaultInfo g_lastFault{};

int LeaveOrHalt(const FaultInfo* fault) {
  g_lastFault = *fault;
  g_faults.fetch_add(1);
  if (t_trap != nullptr) LeaveTrap(t_trap, fault->Code);
  return FAULT_HALT_TASK;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_faults = 0;
    ASSERT_EQ(SetFaultHandler(LeaveOrHalt), Success);
  }
  void TearDown() override { SetFaultHandler(nullptr); }

  // Runs the fault under a trap; the code the trap was left with, or 0 when
  // the body returned.
  template <class F>
  static uint32_t Trapped(F fault) {
    uint32_t value = 0;
    const Error result = RunTrapped(
        [](void* context, Trap trap) {
          t_trap = trap;
          (*static_cast<F*>(context))();
          t_trap = nullptr;
        },
        &fault, &value);
    t_trap = nullptr;
    return result == TrapLeft ? value : 0;
  }
};

TEST(TrapTest, BodyReturnsOrLeavesWithItsValue) {
  uint32_t value = 7;
  EXPECT_EQ(RunTrapped([](void* counter, Trap) { ++*static_cast<int*>(counter); }, &g_faults, &value), Success);
  EXPECT_EQ(value, 7u) << "untouched when the body returned";

  EXPECT_EQ(RunTrapped([](void*, Trap trap) { LeaveTrap(trap, 0x1234); }, nullptr, &value), TrapLeft);
  EXPECT_EQ(value, 0x1234u);
  EXPECT_EQ(RunTrapped([](void*, Trap trap) { LeaveTrap(trap, 0); }, nullptr, &value), TrapLeft)
      << "0 is a value like any other";
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(RunTrapped(nullptr, nullptr, &value), ArgumentError);
}

TEST(TrapTest, LeavingAnOuterTrapLeavesTheInnerOnesToo) {
  struct Nest {
    Trap outer = nullptr, inner = nullptr;
    bool afterInner = false;
  } nest;
  uint32_t value = 0;
  const Error result = RunTrapped(
      [](void* context, Trap outer) {
        auto* n = static_cast<Nest*>(context);
        n->outer = outer;
        RunTrapped(
            [](void* c, Trap inner) {
              auto* m = static_cast<Nest*>(c);
              m->inner = inner;
              LeaveTrap(m->outer, 2);
            },
            n, nullptr);
        n->afterInner = true;
      },
      &nest, &value);
  EXPECT_EQ(result, TrapLeft);
  EXPECT_EQ(value, 2u);
  EXPECT_FALSE(nest.afterInner);
  // Neither trap is set any more.
  EXPECT_EQ(LeaveTrap(nest.inner, 1), ArgumentError);
  EXPECT_EQ(LeaveTrap(nest.outer, 1), ArgumentError);
  EXPECT_EQ(LeaveTrap(nullptr, 1), ArgumentError);
}

TEST_F(FaultTest, EveryKindOfFaultArrivesWithItsCodeAndTheTaskGoesOn) {
  const long page = sysconf(_SC_PAGESIZE);
  void* readOnly = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(readOnly, MAP_FAILED);
  const uintptr_t refused = reinterpret_cast<uintptr_t>(readOnly);

  EXPECT_EQ(Trapped([] { ReadAt(0); }), FAULT_ACCESS_VIOLATION | FAULT_ACCESS_UNMAPPED);
  EXPECT_EQ(g_lastFault.DataAddress, 0u);
  EXPECT_NE(g_lastFault.Pc, 0u);
  EXPECT_NE(g_lastFault.Sp, 0u);
  EXPECT_EQ(Trapped([refused] { WriteAt(refused); }), FAULT_ACCESS_VIOLATION | FAULT_ACCESS_REFUSED);
  EXPECT_EQ(g_lastFault.DataAddress, refused);
  EXPECT_EQ(Trapped([] { IllegalInstruction(); }), FAULT_ILLEGAL_INSTRUCTION);
  EXPECT_EQ(Trapped([] { DivideByZero(); }), FAULT_DIVIDE_BY_ZERO);
  EXPECT_EQ(g_faults.load(), 4);

  // The same fault again: the mask the trap restored lets it through.
  EXPECT_EQ(Trapped([] { ReadAt(8); }), FAULT_ACCESS_VIOLATION | FAULT_ACCESS_UNMAPPED);
  EXPECT_EQ(Trapped([] {}), 0u);
  EXPECT_EQ(Divide(42, 6), 7) << "the task computes on";
  munmap(readOnly, page);
}

// A thread whose stack is small runs out of it under a trap.
TEST_F(FaultTest, AStackThatRunsOutIsReportedOnTheFaultStack) {
  struct Run {
    uint32_t code = 0;
    bool returned = false;
  } run;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* context) -> void* {
                  auto* r = static_cast<Run*>(context);
                  r->code = Trapped([] { Recurse(0); });
                  r->returned = true;
                  return nullptr;
                },
                &run),
            0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  EXPECT_TRUE(run.returned);
  EXPECT_EQ(run.code, FAULT_STACK_OVERFLOW);
}

TEST_F(FaultTest, AFaultOutsideAnyTrapHaltsItsTaskAndTheOthersGoOn) {
  static std::atomic<bool> passed{false};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void*) -> void* {
                  ReadAt(16);
                  passed = true;  // never: the thread stays halted
                  return nullptr;
                },
                nullptr),
            0);
  pthread_detach(thread);
  while (g_faults.load() == 0) usleep(1000);
  EXPECT_EQ(g_lastFault.Code, FAULT_ACCESS_VIOLATION | FAULT_ACCESS_UNMAPPED);
  EXPECT_EQ(g_lastFault.DataAddress, 16u);
  EXPECT_FALSE(passed.load());
  EXPECT_EQ(Trapped([] { ReadAt(24); }), FAULT_ACCESS_VIOLATION | FAULT_ACCESS_UNMAPPED) << "this task is not halted";
}

TEST(StackRangeTest, TheCallingTasksStackHoldsItsLocals) {
  for (size_t stackSize : {size_t{0}, size_t{256 * 1024}}) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stackSize) pthread_attr_setstacksize(&attr, stackSize);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void*) -> void* {
                    volatile int local = 0;
                    Address low = 0, end = 0;
                    EXPECT_EQ(GetStackRange(&low, &end), Success);
                    EXPECT_LT(low, reinterpret_cast<Address>(&local));
                    EXPECT_GT(end, reinterpret_cast<Address>(&local));
                    return nullptr;
                  },
                  nullptr),
              0);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
  }
  Address low = 0, end = 0;
  int local = 0;
  EXPECT_EQ(GetStackRange(&low, &end), Success);
  EXPECT_LT(low, reinterpret_cast<Address>(&local)) << "the first task";
  EXPECT_GT(end, reinterpret_cast<Address>(&local));
  EXPECT_EQ(GetStackRange(nullptr, &end), ArgumentError);
}

// Ended by the fault itself: killed by the signal, or ended by a sanitizer
// that had the fault signal before the handler was set (it exits, or aborts
// when told to abort on an error).
bool EndedByFault(int status) {
  return (WIFSIGNALED(status) && (WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGABRT)) ||
         (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

TEST(FaultDeathTest, AFaultTheHandlerGivesBackEndsTheAddressSpace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetFaultHandler([](const FaultInfo*) { return FAULT_END_ADDRESS_SPACE; });
        ReadAt(32);
        _exit(0);
      },
      EndedByFault, "");
}

TEST(FaultDeathTest, AFaultSignalSentByAnotherIsNoFaultOfTheTask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetFaultHandler([](const FaultInfo*) -> int { _exit(3); });
        pthread_kill(pthread_self(), SIGSEGV);
        _exit(0);
      },
      [](int status) { return EndedByFault(status) && !(WIFEXITED(status) && WEXITSTATUS(status) == 3); }, "");
}

}  // namespace
