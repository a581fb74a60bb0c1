// The scheduler with real IEC code: every task kind runs as its kind says,
// an external event posted by another application's task wakes its task
// once per post, the due test of Tick mode, the tick's watchdog and
// omitted-cycle supervision (no exception lost when two expire together),
// task gaps, suspension, a task whose code never comes back, and the
// exports' answers to bad arguments.
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "SchedTestRuntime.h"

namespace {

using namespace std::chrono_literals;

TEST(SchedDueTest, ACyclicTaskIsDueAfterItsIntervalLessAQuarterTick) {
  struct Case {
    const char* what;
    RTS_UI32 intervalUs;
    RTS_UI32 tickUs;
    RTS_UI64 passedUs;
    bool due;
  } cases[] = {
      {"2000 us at a 1000 us tick: not yet at 1750 us", 2000, 1000, 1750, false},
      {"2000 us at a 1000 us tick: due after 1750 us", 2000, 1000, 1751, true},
      {"2000 us at a 1000 us tick: due at a whole interval", 2000, 1000, 2000, true},
      {"100 us (below a quarter tick): not at 100 us", 100, 1000, 100, false},
      {"100 us (below a quarter tick): due after 100 us", 100, 1000, 101, true},
      {"an interval of exactly a quarter tick is due at once", 250, 1000, 1, true},
      {"not before the last activation", 2000, 1000, 0, false},
  };
  const RTS_UI64 last = 5000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SchedCyclicIsDue(c.intervalUs, c.tickUs, last + c.passedUs, last), c.due);
  }
  EXPECT_FALSE(SchedCyclicIsDue(2000, 1000, last - 10, last)) << "an activation after now";
}

class TasksApp : public SchedTest {
 protected:
  void Load(const std::string& config = "") {
    ASSERT_NO_FATAL_FAILURE(Start(config));
    ASSERT_TRUE(SetUp(tasks_, "Tasks", IEC_TASKS_IMAGE));
    vars_ = tasks_.Symbol<TASKS_VARIABLES>("g_tasks");
    ASSERT_NE(vars_, nullptr);
  }
  IEC_TASK* Task(const char* pszName) const { return TaskNamed(tasks_.app(), pszName); }
  template <typename T>
  T Read(const T& word) const {
    return Watch(word);
  }
  template <typename T>
  void Write(T& word, T value) {
    std::atomic_ref<T>(word).store(value);
  }

  LoadedApp tasks_;
  TASKS_VARIABLES* vars_ = nullptr;
};

TEST_F(TasksApp, EachKindOfTaskRunsAsItsKindSays) {
  ASSERT_NO_FATAL_FAILURE(Load());
  for (const char* name :
       {TASKS_CYCLIC_NAME, TASKS_EVENT_NAME, TASKS_EXTERNAL_NAME, TASKS_FREEWHEELING_NAME, TASKS_STATUS_NAME})
    ASSERT_NE(Task(name), nullptr) << name;
  // Cyclic and freewheeling tasks run by themselves.
  EXPECT_TRUE(Eventually([&] { return Read(vars_->ulCyclic) >= 50 && Read(vars_->ulFreewheeling) >= 5; }));
  // "OSScheduler": the cyclic task waits by its interval, the others by
  // their wake events.
  EXPECT_FALSE(IsHandleValid(RecordOf(Task(TASKS_CYCLIC_NAME))->hWakeEvent));
  EXPECT_TRUE(IsHandleValid(RecordOf(Task(TASKS_EXTERNAL_NAME))->hWakeEvent));

  // The event task runs once each time its input turns 1.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Read(vars_->ulEvent), 0u) << "no edge yet";
  for (RTS_UI32 edge = 1; edge <= 3; ++edge) {
    Write(vars_->bEventInput, 1u);
    ASSERT_TRUE(Eventually([&] { return Read(vars_->ulEvent) == edge; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Read(vars_->ulEvent), edge) << "once per edge, not while the input stays 1";
    Write(vars_->bEventInput, 0u);
    std::this_thread::sleep_for(20ms);
  }

  // The status task runs while its input is 1.
  EXPECT_EQ(Read(vars_->ulStatus), 0u);
  Write(vars_->bStatusInput, 1u);
  ASSERT_TRUE(Eventually([&] { return Read(vars_->ulStatus) >= 20; }));
  Write(vars_->bStatusInput, 0u);
  std::this_thread::sleep_for(20ms);
  const RTS_UI32 stopped = Read(vars_->ulStatus);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Read(vars_->ulStatus), stopped);

  EXPECT_EQ(Read(vars_->ulExternal), 0u) << "nothing posted its event";
}

TEST_F(TasksApp, AnotherApplicationsPostWakesTheExternalEventTaskOncePerPost) {
  ASSERT_NO_FATAL_FAILURE(Load());
  LoadedApp poster;
  ASSERT_TRUE(SetUp(poster, "Poster", IEC_POSTER_IMAGE));
  auto* p = poster.Symbol<POSTER_VARIABLES>("g_poster");
  ASSERT_TRUE(Eventually([&] { return Watch(p->hEvent) != nullptr; }));
  EXPECT_EQ(Watch(p->ulRegisterResult), static_cast<RTS_UI32>(ERR_OK));
  constexpr RTS_UI32 kPosts = 20;
  for (RTS_UI32 post = 1; post <= kPosts; ++post) {
    std::atomic_ref<RTS_UI32>(p->ulRequested).store(post);
    ASSERT_TRUE(Eventually([&] { return Read(vars_->ulExternal) == post; })) << post;
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Read(vars_->ulExternal), kPosts);
  EXPECT_EQ(Watch(p->ulPosted), kPosts);
  EXPECT_EQ(Watch(p->ulPostResult), static_cast<RTS_UI32>(ERR_OK));
}

TEST_F(TasksApp, AnExternalEventKeepsItsOwnNameAndIsBoundToATaskCreatedLater) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Registered before the application exists, with a name in memory that
  // is then overwritten.
  char name[64];
  strcpy(name, TASKS_EXTERNAL_EVENT);
  RTS_RESULT result = ERR_FAILED;
  const RTS_HANDLE event = SchedRegisterExternalEvent(name, &result);
  ASSERT_EQ(result, ERR_OK);
  memset(name, 'x', sizeof name - 1);
  EXPECT_EQ(SchedPostExternalEvent(event), ERR_OK) << "an event without task is posted without effect";
  ASSERT_TRUE(SetUp(tasks_, "Tasks", IEC_TASKS_IMAGE));
  vars_ = tasks_.Symbol<TASKS_VARIABLES>("g_tasks");
  EXPECT_EQ(SchedPostExternalEvent(event), ERR_OK);
  EXPECT_TRUE(Eventually([&] { return Read(vars_->ulExternal) == 1; }));
  strcpy(name, TASKS_EXTERNAL_EVENT);
  EXPECT_EQ(SchedRegisterExternalEvent(name, &result), event) << "the same name is the same entry";
  EXPECT_EQ(SchedUnregisterExternalEvent(event), ERR_OK);
  EXPECT_EQ(SchedUnregisterExternalEvent(event), ERR_PARAMETER);
  EXPECT_EQ(SchedPostExternalEvent(event), ERR_PARAMETER);
}

TEST_F(TasksApp, InTickModeTheTickWakesTheCyclicTask) {
  ASSERT_NO_FATAL_FAILURE(Load("[CmpSchedule]\nScheduling.Mode=Tick\n"));
  EXPECT_TRUE(IsHandleValid(RecordOf(Task(TASKS_CYCLIC_NAME))->hWakeEvent)) << "it waits to be woken";
  EXPECT_TRUE(Eventually([&] { return Read(vars_->ulCyclic) >= 50; }));
  EXPECT_NE(Watch(RecordOf(Task(TASKS_CYCLIC_NAME))->tLastActivate), 0u);
}

// Counts the gaps reported and checks each against the tasks' status bits.
class GapRecorder {
 public:
  explicit GapRecorder(EVENTID eventId) {
    handle_ = EventOpen(eventId, CMPID_CmpSchedule, nullptr);
    EXPECT_EQ(EventRegisterCallbackFunction2(handle_, OnGap, 0, this), ERR_OK);
  }
  ~GapRecorder() {
    EventUnregisterCallbackFunction2(handle_, OnGap, this);
    EventClose(handle_);
  }
  GapRecorder(const GapRecorder&) = delete;
  GapRecorder& operator=(const GapRecorder&) = delete;
  RTS_UI32 gaps() const { return gaps_.load(); }
  RTS_UI32 busy() const { return busy_.load(); }

 private:
  static void OnGap(EVENT_POST_PARAM* p) {
    auto* self = static_cast<GapRecorder*>(p->pUserParameter);
    APPLICATION* only =
        p->usParamId == EVTPARAMID_SchedTaskGap ? static_cast<EVTPARAM_SchedTaskGap*>(p->pParameter)->pApp : nullptr;
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE h = IecTaskGetFirst(only, &result); result == ERR_OK; h = IecTaskGetNext(only, h, &result))
      if (IecTaskGetStatus(IecTaskGetDesc(h)->pTaskDesc) & IEC_TASK_STATUS_IN_CYCLE) self->busy_++;
    self->gaps_++;
  }
  RTS_HANDLE handle_ = RTS_INVALID_HANDLE;
  std::atomic<RTS_UI32> gaps_{0};
  std::atomic<RTS_UI32> busy_{0};
};

TEST_F(TasksApp, NoTaskIsInsideItsCycleWhileAGapIsReported) {
  ASSERT_NO_FATAL_FAILURE(Load("[CmpSchedule]\nSchedulerInterval=250\n"));
  std::atomic_ref<RTS_UI32>(vars_->ulSpinRounds).store(20000);
  std::atomic_ref<RTS_UI32>(vars_->bStatusInput).store(1);
  GapRecorder application(EVT_SchedTaskGap);
  GapRecorder all(EVT_SchedTaskGapAll);
  ASSERT_TRUE(Eventually([&] { return application.gaps() >= 10000 && all.gaps() >= 1000; }, 120s))
      << application.gaps() << " / " << all.gaps();
  EXPECT_EQ(application.busy(), 0u) << "a task of the application was inside its cycle during its gap";
  EXPECT_EQ(all.busy(), 0u) << "a task was inside its cycle during a gap of all";
  EXPECT_GE(Read(vars_->ulCyclic), 100u) << "the tasks ran between the gaps";
}

TEST_F(TasksApp, SuspendingATaskInItsCodeStopsItAndOneInItsIoUpdateIsLetGo) {
  ASSERT_NO_FATAL_FAILURE(Load());
  std::atomic_ref<RTS_UI32>(vars_->ulSpinRounds).store(2000000);
  IEC_TASK* task = Task(TASKS_FREEWHEELING_NAME);
  ASSERT_TRUE(Eventually([&] { return Read(vars_->ulFreewheeling) >= 2; }));
  schedtasksuspend_struct suspend{RecordOf(task), ERR_FAILED};
  // Inside its I/O update it is resumed at once.
  SysCpuTestAndSet(&task->ulFlags, __builtin_ctz(IECTASK_FLAG_IN_IO_UPDATE));
  schedtasksuspend(&suspend);
  EXPECT_EQ(suspend.Result, ERR_FAILED);
  EXPECT_FALSE(Flags(task) & IECTASK_FLAG_OS_TASK_SUSPENDED);
  SysCpuTestAndReset(&task->ulFlags, __builtin_ctz(IECTASK_FLAG_IN_IO_UPDATE));
  const RTS_UI32 before = Read(vars_->ulFreewheeling);
  ASSERT_TRUE(Eventually([&] { return Read(vars_->ulFreewheeling) > before; })) << "it runs on";

  // In its own code it is held; outside it (its pause) it is let go again.
  ASSERT_TRUE(Eventually([&] {
    schedtasksuspend(&suspend);
    return suspend.Result == ERR_OK;
  }));
  EXPECT_TRUE(Flags(task) & IECTASK_FLAG_OS_TASK_SUSPENDED);
  const RTS_UI32 held = Read(vars_->ulFreewheeling);
  const RTS_UI32 spin = Read(vars_->ulSpinResult);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Read(vars_->ulFreewheeling), held);
  EXPECT_EQ(Read(vars_->ulSpinResult), spin);
  EXPECT_TRUE(Read(vars_->ulCyclic) > 0) << "the other tasks run on";
  schedtaskresume_struct resume{RecordOf(task), ERR_FAILED};
  schedtaskresume(&resume);
  EXPECT_EQ(resume.Result, ERR_OK);
  EXPECT_TRUE(Eventually([&] { return Read(vars_->ulFreewheeling) > held; }));
}

TEST_F(TasksApp, ATaskWhoseCodeNeverComesBackIsHeldAndTheRestRunsOnAndShutsDown) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer hands a thread its signals only where the thread calls
  // into code it watches; a loop in IEC code never does, so the signal that
  // holds the task never arrives.
  GTEST_SKIP() << "a task looping in IEC code cannot be held under ThreadSanitizer";
#endif
  ASSERT_NO_FATAL_FAILURE(Load());
  LoadedApp poster;
  ASSERT_TRUE(SetUp(poster, "Poster", IEC_POSTER_IMAGE));
  ASSERT_TRUE(Eventually([&] { return Read(vars_->ulCyclic) >= 5; }));
  IEC_TASK* cyclic = Task(TASKS_CYCLIC_NAME);
  std::atomic_ref<RTS_UI32>(vars_->bLoopForever).store(1);
  ASSERT_TRUE(Eventually([&] { return Read(vars_->ulLoopEntered) == 1; }));
  // Its watchdog (100 ms) ends the application in its exception.
  ASSERT_TRUE(Eventually([&] { return AppTestOperatingState(tasks_.app(), APP_OP_STATE_EXCEPTION, nullptr) != 0; }));
  EXPECT_EQ(Watch(tasks_.app()->ulExceptionCode), RTSEXCPT_WATCHDOG);
  // Long after its start the tick holds it where it stands; its cycle
  // counts as ended.
  ASSERT_TRUE(Eventually([&] {
    return (Flags(cyclic) & IECTASK_FLAG_OS_TASK_SUSPENDED) && !(Status(cyclic->pTaskDesc) & IEC_TASK_STATUS_IN_CYCLE);
  }));
  EXPECT_TRUE(CMTestLogContains("did not leave its cycle after its watchdog and is held"));
  // The other tasks of the application and the other application run on.
  IEC_TASK* freewheeling = Task(TASKS_FREEWHEELING_NAME);
  IEC_TASK* posterTask = TaskNamed(poster.app(), POSTER_TASK_NAME);
  const RTS_UI32 own = Watch(freewheeling->pTaskDesc->ulCycleCount);
  const RTS_UI32 other = Watch(posterTask->pTaskDesc->ulCycleCount);
  EXPECT_TRUE(Eventually([&] {
    return Watch(freewheeling->pTaskDesc->ulCycleCount) > own + 3 &&
           Watch(posterTask->pTaskDesc->ulCycleCount) > other + 3;
  }));
  const RTS_UI32 loops = Read(vars_->ulLoopEntered);
  // The runtime's shutdown neither waits for it nor lets it run again in
  // memory it frees: the test ends with the shutdown.
  rt_.reset();
  EXPECT_EQ(loops, 1u);
}

class BusyApp : public SchedTest {
 protected:
  void Load(RTS_UI32 busyUs, const std::string& config = "") {
    ASSERT_NO_FATAL_FAILURE(Start(config));
    ASSERT_TRUE(busy_.Load("BusyWait", IEC_BUSY_IMAGE));
    vars_ = busy_.Symbol<BUSY_VARIABLES>("g_busy");
    desc_ = busy_.Symbol<IEC_TASK_DESC>("g_busyTask");
    vars_->ulBusyUs = busyUs;
    ASSERT_EQ(AppSetState(busy_.app(), APP_STATE_RUN), ERR_OK);
  }
  LoadedApp busy_;
  BUSY_VARIABLES* vars_ = nullptr;
  IEC_TASK_DESC* desc_ = nullptr;
};

TEST_F(BusyApp, TwoWatchdogsThatExpireTogetherBothReachTheTaskException) {
  // A task that a busy machine keeps from beginning its cycle in time meets
  // the omitted-cycle watchdog instead; this test is about two watchdogs.
  ASSERT_NO_FATAL_FAILURE(Load(300000, "[CmpSchedule]\nDisableOmittedCycleWatchdog=1\n"));
  ExceptionRecorder exceptions;
  // A second task of the same code, created with the first.
  IEC_TASK_DESC* second = reinterpret_cast<IEC_TASK_DESC*>(vars_->aullScratch);
  *second = *desc_;
  second->pszName = reinterpret_cast<const char*>(second + 1);
  memcpy(second + 1, "SecondTask", sizeof "SecondTask");
  RTS_RESULT result = ERR_FAILED;
  IecTaskCreate(busy_.app(), desc_, &result);
  ASSERT_EQ(result, ERR_OK);
  IecTaskCreate(busy_.app(), second, &result);
  ASSERT_EQ(result, ERR_OK);
  // The exception task is held until both watchdogs expired: once it put
  // the application into the first one, the other task's watchdog would no
  // longer be checked, and on a busy machine the two tasks may begin their
  // cycles ticks apart.
  const RTS_HANDLE exceptionTask = OSTaskNamed("SchedException");
  ASSERT_TRUE(IsHandleValid(exceptionTask));
  ASSERT_EQ(SysTaskSuspend(exceptionTask), ERR_OK);
  ASSERT_EQ(IecTaskEnableSchedulingAll(busy_.app()), ERR_OK);
  const bool bothExpired = Eventually([&] {
    return (Flags(TaskNamed(busy_.app(), "BusyTask")) & IECTASK_FLAG_IN_EXCEPTION) &&
           (Flags(TaskNamed(busy_.app(), "SecondTask")) & IECTASK_FLAG_IN_EXCEPTION);
  });
  ASSERT_EQ(SysTaskResume(exceptionTask), ERR_OK);
  ASSERT_TRUE(bothExpired);
  for (const char* task : {"BusyTask", "SecondTask"}) {
    EXPECT_TRUE(Eventually([&] {
      return CMTestLogContains(
          (std::string("*EXCEPTION* [<excpt>Watchdog</excpt>] occurred: App=[<app>BusyWait</app>], Task=[<task>") +
           task + "</task>]")
              .c_str());
    })) << task;
  }
  EXPECT_EQ(exceptions.codes(), (std::vector<RTS_UI32>{RTSEXCPT_WATCHDOG, RTSEXCPT_WATCHDOG}));
}

// A stall inside the cycle meets the watchdog first (its limit is never
// longer); the omitted-cycle watchdog catches a cycle that does not begin.
TEST_F(BusyApp, ACyclicTaskWhoseNextCycleDoesNotBeginRaisesTheOmittedCycleWatchdog) {
  ASSERT_NO_FATAL_FAILURE(Load(0));
  ASSERT_EQ(busy_.RunDownloadPou(), ERR_OK);
  IEC_TASK* task = TaskNamed(busy_.app(), BUSY_TASK_NAME);
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(Eventually([&] { return Watch(vars_->ulCyclesEnded) >= 2; }));
  // Held between its cycles, beyond two intervals (100 ms).
  ASSERT_TRUE(Eventually([&] {
    if (SchedTaskSuspend(RecordOf(task), 0, 0) != ERR_OK) return false;
    if (!(Status(task->pTaskDesc) & IEC_TASK_STATUS_IN_CYCLE)) return true;
    SchedTaskResume(RecordOf(task));
    return false;
  }));
  ASSERT_TRUE(Eventually([&] { return AppTestOperatingState(busy_.app(), APP_OP_STATE_EXCEPTION, nullptr) != 0; }));
  EXPECT_EQ(Watch(busy_.app()->ulExceptionCode), RTSEXCPT_OMITTED_CYCLE_WATCHDOG);
  EXPECT_TRUE(
      CMTestLogContains("*EXCEPTION* <excpt>OmittedCycle watchdog</excpt> <app>BusyWait</app> <task>BusyTask</task>"));
  EXPECT_TRUE(CMTestLogContains("IecTask state: flags=0x"));
  SchedTaskResume(RecordOf(task));
}

TEST_F(BusyApp, ATaskWhoseSchedulingIsDisabledRaisesNoOmittedCycle) {
  ASSERT_NO_FATAL_FAILURE(Load(0));
  ASSERT_EQ(busy_.RunDownloadPou(), ERR_OK);
  IEC_TASK* task = TaskNamed(busy_.app(), BUSY_TASK_NAME);
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(Eventually([&] { return Watch(vars_->ulCyclesEnded) >= 2; }));
  ASSERT_EQ(IecTaskDisableScheduling(task), ERR_OK);
  std::this_thread::sleep_for(300ms);  // beyond two intervals of 50 ms
  EXPECT_FALSE(AppTestOperatingState(busy_.app(), APP_OP_STATE_EXCEPTION, nullptr));
}

// The tick walks the records without the lock, every 250 µs, while tasks
// come and go: a removed record's block (given back filled with 0xFF) is
// never reached by a walk.
TEST_F(BusyApp, TasksComeAndGoWhileTheTickWalksTheirRecords) {
  ASSERT_NO_FATAL_FAILURE(Start("[CmpSchedule]\nSchedulerInterval=250\nScheduling.Mode=Tick\n"));
  ASSERT_TRUE(busy_.Load("BusyWait", IEC_BUSY_IMAGE));
  desc_ = busy_.Symbol<IEC_TASK_DESC>("g_busyTask");
  ASSERT_EQ(AppSetState(busy_.app(), APP_STATE_RUN), ERR_OK);
  for (int round = 0; round < 200; ++round) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE task = IecTaskCreate(busy_.app(), desc_, &result);
    ASSERT_EQ(result, ERR_OK) << round;
    ASSERT_EQ(IecTaskEnableSchedulingAll(busy_.app()), ERR_OK);
    ASSERT_EQ(IecTaskDelete(task, IECTASK_DEFAULT_TIMEOUT), ERR_OK) << round;
    if (round % 20 == 0) rt_->cycle();
  }
  EXPECT_FALSE(AppTestOperatingState(busy_.app(), APP_OP_STATE_EXCEPTION, nullptr));
}

// Register, unregister and post change and read the list of external
// events from several threads at once.
TEST_F(TasksApp, ExternalEventsAreRegisteredAndPostedFromSeveralThreadsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Load());
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = "Event" + std::to_string(t);
      while (!stop.load()) {
        RTS_RESULT result = ERR_FAILED;
        const RTS_HANDLE own = SchedRegisterExternalEvent(name.c_str(), &result);
        const RTS_HANDLE shared = SchedRegisterExternalEvent(TASKS_EXTERNAL_EVENT, &result);
        if (result != ERR_OK || SchedPostExternalEvent(shared) != ERR_OK) failures++;
        if (SchedUnregisterExternalEvent(own) != ERR_OK) failures++;
      }
    });
  }
  EXPECT_TRUE(Eventually([&] { return Read(vars_->ulExternal) >= 50; }));
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(TasksApp, ExportsAnswerBadArguments) {
  ASSERT_NO_FATAL_FAILURE(Load());
  IEC_TASK* cyclic = Task(TASKS_CYCLIC_NAME);

  // A buffer too small for the two counters is not written.
  RTS_UI8 small[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  iectaskgetwatchdoghitcount_struct hits{cyclic, small, sizeof small, ERR_OK};
  iectaskgetwatchdoghitcount(&hits);
  EXPECT_EQ(hits.Result, ERR_PARAMETER);
  EXPECT_EQ(small[0], 0xAA);
  RTS_UI8 enough[8] = {};
  hits = {cyclic, enough, sizeof enough, ERR_FAILED};
  iectaskgetwatchdoghitcount(&hits);
  EXPECT_EQ(hits.Result, ERR_OK);
  hits = {nullptr, enough, sizeof enough, ERR_OK};
  iectaskgetwatchdoghitcount(&hits);
  EXPECT_EQ(hits.Result, ERR_PARAMETER);

  // A cyclic description without interval creates nothing.
  IEC_TASK_DESC* desc = tasks_.Symbol<IEC_TASK_DESC>("g_cyclicTask");
  // The running cyclic task reads its interval meanwhile.
  const RTS_UI32 interval = desc->ulInterval;
  std::atomic_ref<RTS_UI32>(desc->ulInterval).store(0);
  RTS_RESULT result = ERR_OK;
  iectaskcreate_struct create{tasks_.app(), desc, &result, nullptr};
  iectaskcreate(&create);
  EXPECT_EQ(result, ERR_PARAMETER);
  EXPECT_EQ(create.Result, RTS_INVALID_HANDLE);
  std::atomic_ref<RTS_UI32>(desc->ulInterval).store(interval);
  TASKS_VARIABLES outside{};
  create = {tasks_.app(), reinterpret_cast<IEC_TASK_DESC*>(&outside), &result, nullptr};
  iectaskcreate(&create);
  EXPECT_EQ(result, ERR_PARAMETER) << "a description outside the application's memory";

  struct SchedCase {
    const char* what;
    RTS_RESULT result;
    RTS_RESULT expected;
  };
  schedpostexternalevent_struct post{RTS_INVALID_HANDLE, ERR_OK};
  schedpostexternalevent(&post);
  schedpostexternalevent_struct postNull{nullptr, ERR_OK};
  schedpostexternalevent(&postNull);
  schedunregisterexternalevent_struct unknown{&outside, ERR_OK};
  schedunregisterexternalevent(&unknown);
  RTS_UI64 zero = 0;
  schedwaitsleep_struct sleepZero{&zero, ERR_OK};
  schedwaitsleep(&sleepZero);
  schedwaitbusy_struct busyNull{nullptr, ERR_OK};
  schedwaitbusy(&busyNull);
  RTS_UI64 twoMs = 2000;
  schedwaitsleep_struct sleepTwo{&twoMs, ERR_FAILED};
  schedwaitsleep(&sleepTwo);
  schedtasksuspend_struct suspendBad{&outside, ERR_OK};
  schedtasksuspend(&suspendBad);
  schedtaskresume_struct resumeBad{RTS_INVALID_HANDLE, ERR_OK};
  schedtaskresume(&resumeBad);
  RTS_UI32 got = 0;
  schedgettaskinterval_struct intervalBad{RecordOf(cyclic), nullptr, ERR_OK};
  schedgettaskinterval(&intervalBad);
  schedgettaskinterval_struct intervalGood{RecordOf(cyclic), &got, ERR_FAILED};
  schedgettaskinterval(&intervalGood);
  for (const SchedCase& c : std::initializer_list<SchedCase>{
           {"post to -1", post.Result, ERR_PARAMETER},
           {"post to null", postNull.Result, ERR_PARAMETER},
           {"unregister an unknown entry", unknown.Result, ERR_PARAMETER},
           {"sleep 0 us", sleepZero.Result, ERR_PARAMETER},
           {"busy wait without time", busyNull.Result, ERR_PARAMETER},
           {"sleep 2000 us", sleepTwo.Result, ERR_OK},
           {"suspend an unknown record", suspendBad.Result, ERR_PARAMETER},
           {"resume -1", resumeBad.Result, ERR_PARAMETER},
           {"interval into null", intervalBad.Result, ERR_PARAMETER},
           {"interval of a task", intervalGood.Result, ERR_OK},
       }) {
    EXPECT_EQ(c.result, c.expected) << c.what;
  }
  EXPECT_EQ(got, TASKS_CYCLIC_INTERVAL_US);
  RTS_RESULT named = ERR_FAILED;
  schedregisterexternalevent_struct reg{nullptr, &named, nullptr};
  schedregisterexternalevent(&reg);
  EXPECT_EQ(reg.Result, RTS_INVALID_HANDLE);
  EXPECT_EQ(named, ERR_PARAMETER);
  std::string longName(300, 'e');
  reg = {longName.c_str(), &named, nullptr};
  schedregisterexternalevent(&reg);
  EXPECT_EQ(named, ERR_PARAMETER) << "a name beyond its limit";
}

TEST_F(TasksApp, TheTaskRecordsOfTheExportsDescribeTheTasks) {
  ASSERT_NO_FATAL_FAILURE(Load());
  IEC_TASK* cyclic = Task(TASKS_CYCLIC_NAME);
  ASSERT_TRUE(Eventually([&] { return Read(vars_->ulCyclic) >= 10; }));
  IEC_TASK_CONFIG_RECORD config{};
  iectaskgetconfig_struct getConfig{cyclic->ulTaskId, &config, ERR_FAILED};
  iectaskgetconfig(&getConfig);
  ASSERT_EQ(getConfig.Result, ERR_OK);
  EXPECT_EQ(config.byTaskIndex, cyclic->ulTaskId & 0xFFu);
  EXPECT_EQ(config.byPriority, 5);
  EXPECT_EQ(config.ulIntervalMs, 2u);
  EXPECT_EQ(config.ulNameLength, strlen(TASKS_CYCLIC_NAME));
  EXPECT_STREQ(config.szName, TASKS_CYCLIC_NAME);
  getConfig = {0xFFFFFFu, &config, ERR_OK};
  iectaskgetconfig(&getConfig);
  EXPECT_EQ(getConfig.Result, ERR_FAILED);

  IEC_TASK_INFO_RECORD info{};
  iectaskgetinfo_struct getInfo{"cyclictask", &info, ERR_FAILED};
  iectaskgetinfo(&getInfo);
  ASSERT_EQ(getInfo.Result, ERR_OK) << "found by its name in any case";
  EXPECT_GE(info.ulCycleCount, 10u);
  EXPECT_EQ(info.usAppState, 1u);
  EXPECT_GE(info.ulMaxCycleMs, info.ulMinCycleMs);
  getInfo = {"NoSuchTask", &info, ERR_OK};
  iectaskgetinfo(&getInfo);
  EXPECT_EQ(getInfo.Result, ERR_FAILED);

  schedgetnumoftasks_struct count{tasks_.app(), nullptr, 0};
  schedgetnumoftasks(&count);
  EXPECT_EQ(count.Result, 5);
  RTS_RESULT byName = ERR_FAILED;
  schedgettaskhandlebyname_struct name{TASKS_STATUS_NAME, &byName, nullptr};
  schedgettaskhandlebyname(&name);
  EXPECT_EQ(byName, ERR_OK);
  EXPECT_EQ(name.Result, RecordOf(Task(TASKS_STATUS_NAME)));
}

TEST_F(TasksApp, AnAsynchronousDeleteAnswersPendingAndTheTaskIsGoneWhenTheJobHasRun) {
  ASSERT_NO_FATAL_FAILURE(Load());
  IEC_TASK* status = Task(TASKS_STATUS_NAME);
  RTS_UI32 state = 0xFFu;
  RTS_RESULT deleted = ERR_FAILED;
  iectaskdelete3_struct del{status, 1000, &state, &deleted, ERR_OK};
  iectaskdelete3(&del);
  EXPECT_EQ(del.Result, ERR_CALL_AGAIN);
  EXPECT_TRUE(Eventually([&] { return Watch(state) == ASYNC_STATE_DONE; }));
  EXPECT_EQ(deleted, ERR_OK);
  EXPECT_EQ(Task(TASKS_STATUS_NAME), nullptr);
  iectaskdelete2_struct invalid{RTS_INVALID_HANDLE, 0, ERR_OK};
  iectaskdelete2(&invalid);
  EXPECT_EQ(invalid.Result, ERR_PARAMETER);
  iectaskdelete2_struct del2{Task(TASKS_EVENT_NAME), 1000, ERR_OK};
  iectaskdelete2(&del2);
  EXPECT_EQ(del2.Result, ERR_CALL_AGAIN);
  EXPECT_TRUE(Eventually([&] { return Task(TASKS_EVENT_NAME) == nullptr; }));
}

}  // namespace
