// The kernel stand-in's task services: tasks over host threads, their end
// and release, suspension, priorities and cores.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "DeliberateFaults.h"
#include "Eventually.h"
#include "INTEGRITY.h"

namespace {

using namespace std::chrono_literals;

// The threads of the process before a test starts its tasks, counted once
// the process has started a thread: ThreadSanitizer's runtime starts a
// thread of its own with the first one and keeps it.
size_t ThreadsBeforeTheTasks() {
  std::thread([] {}).join();
  return ThreadsOfProcess();
}

// Turns a span into a point on the monotonic clock, so one deadline can serve several waits
// without being extended by each. The span must be non-negative and fit 32 bits of milliseconds,
// which is about 49 days.
Time After(std::chrono::milliseconds span) {
  Time now{}, deadline{};
  GetClockTime(MonotonicClock(), &now);
  const Time t = MillisecondsAsTime(static_cast<uint32_t>(span.count()));
  AddTime(&deadline, &now, &t);
  return deadline;
}

// A body that counts until it is told to stop.
struct Counter {
  // Both fields are atomic because the test's thread and the task use them at the same time. A
  // growing count is the tests' proof that the task is running. The object lies in the test's
  // frame, so it has to outlive the task.
  std::atomic<uint64_t> count{0};
  std::atomic<bool> stop{false};
  static void Run(void* argument) {
    auto* self = static_cast<Counter*>(argument);
    while (!self->stop.load()) self->count.fetch_add(1);
  }
};

// Uses EXPECT because gtest's ASSERT macros only work in functions that return void. After a
// failed start the caller goes on with whatever handle was stored, null by default.
Task Start(TaskEntry entry, void* argument, uint32_t stackSize = 0) {
  Task task = nullptr;
  EXPECT_EQ(StartTask("test", stackSize, entry, argument, &task), Success);
  return task;
}

// The body must already be finishing or have been told to stop, otherwise the wait runs for the
// full ten seconds. A failed ASSERT leaves only this helper: the task is then not released and the
// calling test continues.
void EndAndRelease(Task task) {
  const Time deadline = After(10s);
  ASSERT_EQ(WaitForTaskEnd(task, &deadline), Success);
  EXPECT_EQ(ReleaseTask(task), Success);
}

TEST(IntegrityTasks, EveryTaskGetsTheLeastStackAndLeavesNoThreadBehind) {
  struct Case {
    uint32_t requested;
    size_t least;
  } cases[] = {{0, TASK_MIN_STACK_SIZE}, {32000, TASK_MIN_STACK_SIZE}, {2u << 20, 2u << 20}};
  const size_t before = ThreadsBeforeTheTasks();
  for (const Case& c : cases) {
    size_t stack = 0;
    Task task = Start(
        [](void* argument) {
          // The task measures its own host thread. The result can be a plain size_t because the
          // test reads it only after EndAndRelease has seen the task end.
          pthread_attr_t attr;
          pthread_getattr_np(pthread_self(), &attr);
          pthread_attr_getstacksize(&attr, static_cast<size_t*>(argument));
          pthread_attr_destroy(&attr);
        },
        &stack, c.requested);
    EndAndRelease(task);
    EXPECT_GE(stack, c.least) << "requested " << c.requested;
  }
  // Polled, because the host thread may disappear slightly later than the task's end is reported.
  EXPECT_TRUE(Eventually([&] { return ThreadsOfProcess() == before; }));
  // Starts at a value the test does not expect, so that the zero below must come from the call.
  uint32_t live = 99;
  EXPECT_EQ(GetLiveTaskCount(&live), Success);
  EXPECT_EQ(live, 0u);
}

TEST(IntegrityTasks, ReleasedWhileRunningTheTaskFreesItselfAtItsEnd) {
  const size_t before = ThreadsBeforeTheTasks();
  Counter counter;
  Task task = Start(Counter::Run, &counter);
  ASSERT_EQ(ReleaseTask(task), Success);
  // Exactly one thread more than before: giving up the handle must not end the task.
  EXPECT_EQ(ThreadsOfProcess(), before + 1) << "released, but still running";
  counter.stop = true;
  // Also keeps the counter alive long enough, since there is no handle left to wait on and the
  // task reads the counter until its thread is gone.
  EXPECT_TRUE(Eventually([&] { return ThreadsOfProcess() == before; }));
}

TEST(IntegrityTasks, SuspendStopsAnotherTaskWhereItIsAndResumeLetsItGoOn) {
  Counter counter;
  Task task = Start(Counter::Run, &counter);
  // The task must have run at least once, or a count that stands still would prove nothing about
  // the suspension.
  ASSERT_TRUE(Eventually([&] { return counter.count.load() > 0; }));
  for (int round = 0; round < 3; round++) {
    ASSERT_EQ(SuspendTask(task), Success);
    Value state = -1;
    // SuspendTask may return before the task is really held, so the count is only read once the
    // state says so.
    ASSERT_TRUE(Eventually([&] { return GetTaskState(task, &state) == Success && state == TASK_STATE_SUSPENDED; }));
    const uint64_t held = counter.count.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(counter.count.load(), held) << "a suspended task does not run";
    ASSERT_EQ(ResumeTask(task), Success);
    EXPECT_TRUE(Eventually([&] { return counter.count.load() > held; })) << "round " << round;
  }
  counter.stop = true;
  EndAndRelease(task);
}

TEST(IntegrityTasks, AResumeThatComesFirstIsNotLost) {
  // The task's own suspension after an early resume returns at once.
  struct Self {
    std::atomic<bool> resumed{false};
    static void Run(void* argument) {
      auto* self = static_cast<Self*>(argument);
      while (!self->resumed.load()) std::this_thread::sleep_for(1ms);
      SuspendTask(CurrentTask());
    }
  } self;
  Task task = Start(Self::Run, &self);
  // The resume is issued before the flag is raised, so the task's own SuspendTask is certain to
  // come second. If the early resume were lost, the task would stay held and EndAndRelease would
  // time out.
  ASSERT_EQ(ResumeTask(task), Success);
  self.resumed = true;
  EndAndRelease(task);

  // A resume right behind a suspension, before the task is held, may come
  // before the task sees the suspension: it must never be left held.
  Counter counter;
  task = Start(Counter::Run, &counter);
  // Of the 2000 rounds, 200 wait until the task is held (i = 0, 10, 20 and so on). The other 1800
  // resume at once, to hit the moments between the request and the hold.
  for (int i = 0; i < 2000; i++) {
    ASSERT_EQ(SuspendTask(task), Success);
    if (i % 10 == 0) {  // now and then only once it is held
      Value state = -1;
      ASSERT_TRUE(Eventually([&] { return GetTaskState(task, &state) == Success && state == TASK_STATE_SUSPENDED; }));
    }
    ASSERT_EQ(ResumeTask(task), Success);
  }
  // Read after the last resume, so any later growth shows that the task was not left held.
  const uint64_t seen = counter.count.load();
  EXPECT_TRUE(Eventually([&] { return counter.count.load() > seen; })) << "the task is running again";
  counter.stop = true;
  EndAndRelease(task);
}

TEST(IntegrityTasks, AHeldTaskTellsWhereItStopped) {
  // A body that spins on its own stack and tells where that stack lies.
  struct Spinner {
    std::atomic<uintptr_t> stackLow{0}, stackHigh{0};
    std::atomic<bool> stop{false};
    static void Run(void* argument) {
      auto* self = static_cast<Spinner*>(argument);
      pthread_attr_t attr;
      void* low = nullptr;
      size_t size = 0;
      pthread_getattr_np(pthread_self(), &attr);
      pthread_attr_getstack(&attr, &low, &size);
      pthread_attr_destroy(&attr);
      // The upper end is stored first because the test waits for stackLow to become non-zero. Once
      // it sees that, stackHigh is valid too.
      self->stackHigh = reinterpret_cast<uintptr_t>(low) + size;
      self->stackLow = reinterpret_cast<uintptr_t>(low);
      while (!self->stop.load()) {
      }
    }
  } spinner;
  Task task = Start(Spinner::Run, &spinner);
  ASSERT_TRUE(Eventually([&] { return spinner.stackLow.load() != 0; }));
  TaskRegisters registers{};
  // An absolute time, shared by all the calls below: the three rounds together have ten seconds.
  const Time deadline = After(10s);
  EXPECT_EQ(GetHeldTaskRegisters(task, &deadline, &registers), IllegalObject) << "a running task is not held";
  EXPECT_EQ(GetHeldTaskRegisters(CurrentTask(), &deadline, &registers), IllegalObject);
  for (int round = 0; round < 3; round++) {
    ASSERT_EQ(SuspendTask(task), Success);
    // No polling for the suspended state is needed here, as the call is given a deadline to wait
    // for the hold.
    ASSERT_EQ(GetHeldTaskRegisters(task, &deadline, &registers), Success);
    EXPECT_NE(registers.pc, 0u);
    EXPECT_GE(registers.stack, spinner.stackLow.load()) << "on the task's own stack";
    // The upper end is exclusive: it is the lowest address plus the size, the first byte behind
    // the stack.
    EXPECT_LT(registers.stack, spinner.stackHigh.load());
    ASSERT_EQ(ResumeTask(task), Success);
  }
  spinner.stop = true;
  EndAndRelease(task);
}

TEST(IntegrityTasks, PrioritiesAreRealTimeWhereTheHostAllowsIt) {
  struct Probe {
    // The test clears done and raises look. The task takes the request, fills policy and priority,
    // and sets done last. That order lets the two results be plain integers, as the test reads
    // them only after seeing done.
    std::atomic<bool> look{false}, done{false}, stop{false};
    int policy = -1;
    int priority = -1;
    static void Run(void* argument) {
      auto* self = static_cast<Probe*>(argument);
      while (!self->stop.load()) {
        // The exchange takes the request and clears it in one step, so each request is answered
        // once.
        if (self->look.exchange(false)) {
          sched_param param{};
          pthread_getschedparam(pthread_self(), &self->policy, &param);
          self->priority = param.sched_priority;
          self->done = true;
        }
        std::this_thread::sleep_for(1ms);
      }
    }
  } probe;
  Task task = Start(Probe::Run, &probe);
  int realTime = -1;
  ASSERT_EQ(GetRealTimeScheduling(&realTime), Success);
  // Sets a priority, checks that the kernel reports it back, then lets the task ask the host what
  // its thread really got. Returns that host priority.
  auto hostPriorityAt = [&](Value priority) {
    EXPECT_EQ(SetPriorityAndWeight(task, priority, 1, 1), Success);
    Value kept = -1;
    EXPECT_EQ(GetPriorityAndWeight(task, &kept, nullptr), Success);
    EXPECT_EQ(kept, priority);
    probe.done = false;
    probe.look = true;
    EXPECT_TRUE(Eventually([&] { return probe.done.load(); }));
    EXPECT_EQ(probe.policy, realTime ? SCHED_FIFO : SCHED_OTHER);
    return probe.priority;
  };
  const int low = hostPriorityAt(20), high = hostPriorityAt(230);
  // Without real-time scheduling both threads run under SCHED_OTHER, where the host priority does
  // not tell them apart, so there is nothing to compare.
  if (realTime) {
    EXPECT_LT(low, high) << "a more urgent task runs at a higher host priority";
  }
  EXPECT_EQ(SetPriorityAndWeight(task, 256, 1, 1), ArgumentError);
  probe.stop = true;
  EndAndRelease(task);
}

TEST(IntegrityTasks, ABoundTaskRunsOnlyOnItsCore) {
  uint32_t words[CPU_SETSIZE / 32] = {};
  ASSERT_EQ(GetProcessCores(words, CPU_SETSIZE / 32), Success);
  uint32_t allowed = TASK_NO_CORE;
  // Picks the lowest core the process may use, since core 0 may be excluded. Core 35, for example,
  // is bit 3 of words[1].
  for (uint32_t core = 0; core < CPU_SETSIZE && allowed == TASK_NO_CORE; core++)
    if (words[core / 32] >> (core % 32) & 1u) allowed = core;
  ASSERT_NE(allowed, TASK_NO_CORE);

  struct Probe {
    std::atomic<bool> look{false}, stop{false};
    std::atomic<int> cores{-1};
    std::atomic<int> first{-1};
    static void Run(void* argument) {
      auto* self = static_cast<Probe*>(argument);
      while (!self->stop.load()) {
        // Here look is both request and answer: it is cleared only after first and cores are
        // stored, so the test may read them once it is false.
        if (self->look.load()) {
          cpu_set_t set;
          sched_getaffinity(0, sizeof set, &set);
          int first = -1;
          for (int c = 0; c < CPU_SETSIZE && first < 0; c++)
            if (CPU_ISSET(c, &set)) first = c;
          self->first = first;
          self->cores = CPU_COUNT(&set);
          self->look = false;
        }
        std::this_thread::sleep_for(1ms);
      }
    }
  } probe;
  Task task = Start(Probe::Run, &probe);
  // Returns how many cores the task's thread may use and the lowest of them, as the thread itself
  // sees it.
  auto seen = [&] {
    probe.look = true;
    EXPECT_TRUE(Eventually([&] { return !probe.look.load(); }));
    return std::pair<int, int>(probe.cores.load(), probe.first.load());
  };
  ASSERT_EQ(SetTaskCore(task, allowed), Success);
  uint32_t core = 0;
  EXPECT_EQ(GetTaskCore(task, &core), Success);
  EXPECT_EQ(core, allowed);
  EXPECT_EQ(seen(), std::make_pair(1, static_cast<int>(allowed)));

  ASSERT_EQ(SetTaskCore(task, TASK_NO_CORE), Success);
  EXPECT_EQ(GetTaskCore(task, &core), Success);
  EXPECT_EQ(core, TASK_NO_CORE);
  cpu_set_t process;
  sched_getaffinity(0, sizeof process, &process);
  // Once unbound, the task must be allowed as many cores as the test's own thread, whose mask
  // sched_getaffinity returns for id 0.
  EXPECT_EQ(seen().first, CPU_COUNT(&process));

  EXPECT_EQ(SetTaskCore(task, CPU_SETSIZE), ArgumentError);
  probe.stop = true;
  EndAndRelease(task);
}

TEST(IntegrityTasks, TheBoardsCoreCountIsASettingOfTheHost) {
  uint32_t host = 0;
  // Removes a setting inherited from the environment, so that host is the machine's own count, the
  // fallback expected below.
  unsetenv("VALDRIN_CORES");
  ASSERT_EQ(GetProcessorCount(&host), Success);
  ASSERT_GE(host, 1u);
  struct Case {
    const char* value;
    uint32_t expected;
  } cases[] = {{"4", 4}, {"1", 1}, {"0", host}, {"-2", host}, {"4x", host}, {"", host}};
  // Only a whole positive number counts. Zero, a negative number, trailing characters as in "4x"
  // and an empty value all fall back to the host's count.
  for (const Case& c : cases) {
    setenv("VALDRIN_CORES", c.value, 1);
    uint32_t count = 0;
    EXPECT_EQ(GetProcessorCount(&count), Success);
    EXPECT_EQ(count, c.expected) << "VALDRIN_CORES=" << c.value;
  }
  setenv("VALDRIN_CORES", "2", 1);
  // Filled with ones, so that cleared bits prove the call wrote both words.
  uint32_t words[2] = {~0u, ~0u};
  ASSERT_EQ(GetProcessCores(words, 2), Success);
  // With two cores only bits 0 and 1 may be set, which ~3u masks out. Either may be missing if the
  // process is not allowed that core.
  EXPECT_EQ(words[0] & ~3u, 0u) << "only the board's cores";
  EXPECT_EQ(words[1], 0u);
  // The environment belongs to the whole process, so a setting left behind would reach the tests
  // that follow.
  unsetenv("VALDRIN_CORES");
}

}  // namespace
