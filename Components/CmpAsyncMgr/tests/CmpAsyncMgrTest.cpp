/*
 * Runs the job manager in a small runtime and checks what its callers can observe: the state
 * variables, the results and the tasks in which jobs ran. Most tests hold a job inside its
 * function through a shared record, look at the states meanwhile, let it go and then poll until
 * the manager writes the final state. State variables start at values such as 99 that are no job
 * state, so one that was never written shows. Later parts raise exceptions in jobs and use a probe
 * component that plays the application manager, to cover shutdown and the end of an application.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CMTestRuntime.h"
#include "CMUtils.h"
#include "CmpApp.h"
#include "CmpAsyncMgr.h"
#include "CmpAsyncMgrInternal.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "Eventually.h"
#include "SysCpuHandling.h"
#include "SysCpuMultiCore.h"
#include "SysEvent.h"
#include "SysExcept.h"
#include "SysMem.h"
#include "SysOut.h"
#include "SysSem.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

using namespace std::chrono_literals;

// Pairs with the job manager's write from another task: once a test reads ASYNC_STATE_DONE here,
// it may read what the job left in its record without taking the lock.
RTS_UI32 Load(const RTS_UI32& state) { return __atomic_load_n(&state, __ATOMIC_ACQUIRE); }

// What a job function reports: the task it ran in and whether another job of
// the record ran at the same time; a held job waits until it is let go.
struct Work {
  std::atomic<int> runs{0};
  // Number of jobs between entry and exit of the function; above 1 means two ran at once.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> started{false};
  // True by default, so a job runs straight through. A test that wants to hold it sets this to
  // false before adding the job, otherwise the job may be over first.
  std::atomic<bool> release{true};
  std::mutex lock;
  std::vector<RTS_HANDLE> tasks;
  std::vector<pid_t> threads;  // thread ids are not reused as soon as task handles
};

// The body of most jobs here. It raises started before it has recorded its task and thread, so a
// test that has seen only started must not read the vectors yet; it waits for the job's final
// state instead.
void Job(void* p) {
  auto* w = static_cast<Work*>(p);
  // fetch_add returns the count before the addition: 0 for a job that is alone, 1 when another one
  // is still inside.
  if (w->inside.fetch_add(1) != 0) w->overlapped = true;
  w->started = true;
  RTS_HANDLE task = RTS_INVALID_HANDLE;
  SysTaskGetCurrent(&task);
  {
    std::lock_guard<std::mutex> guard(w->lock);
    w->tasks.push_back(task);
    w->threads.push_back(gettid());
  }
  while (!w->release) std::this_thread::sleep_for(1ms);
  w->inside.fetch_sub(1);
  w->runs++;
}

#define ASYNC_ROWS                                                                                                     \
  CMP_ROW(SysCpuHandling), CMP_ROW(SysOut), CMP_ROW(SysSem), CMP_ROW(SysTime), CMP_ROW(SysEvent), CMP_ROW(CmpMemPool), \
      CMP_ROW(CmpEventMgr), CMP_ROW(SysExcept), CMP_ROW(SysTask), CMP_ROW(SysCpuMultiCore), CMP_ROW(CmpAsyncMgr)

// The runtime is a member of the fixture and so outlives the locals of a test body. Jobs keep
// pointers to those locals, so a test has to see its jobs ended or removed before it returns.
class AsyncMgrTest : public ::testing::Test {
 protected:
  CMTestRuntime rt_{{ASYNC_ROWS}};
};

// With pResult the caller judges the outcome itself; without it a refused job fails the test here.
// The manager writes the job task into info->hTask, so a test that compares tasks gives each job
// its own record.
RTS_UI32 AddTaskJob(Work* work, RTS_UI32* state, ASYNC_TASK_INFO* info, RTS_UI32 timeoutMs = 0,
                    RTS_RESULT* pResult = nullptr) {
  RTS_RESULT result = ERR_FAILED;
  RTS_UI32 handle =
      AsyncAddJob(reinterpret_cast<void*>(Job), work, nullptr, state, 0, ASYNC_JOB_TYPE_TASK, timeoutMs, info, &result);
  if (pResult) *pResult = result;
  else EXPECT_EQ(result, ERR_OK);
  return handle;
}

// Holds the first job in its function so that the second has to queue behind it, which makes the
// RUNNING and WAITING pair stable enough to check.
TEST_F(AsyncMgrTest, JobsOfOneUnnamedPriorityShareOneTaskAndRunInTurn) {
  ASSERT_EQ(rt_.result(), ERR_OK);
  Work work;
  work.release = false;
  RTS_UI32 first = 99, second = 99;
  // Two separate records with equal content: the task is found by name and priority, not by the
  // address of the record. Without a name, priority 140 gives "AsyncTask140".
  ASYNC_TASK_INFO info1{nullptr, 140, 0, nullptr, 0};
  ASYNC_TASK_INFO info2{nullptr, 140, 0, nullptr, 0};
  RTS_UI32 h1 = AddTaskJob(&work, &first, &info1);
  RTS_UI32 h2 = AddTaskJob(&work, &second, &info2);
  EXPECT_NE(h1, ASYNC_INVALID_HANDLE);
  EXPECT_NE(h2, h1);
  EXPECT_EQ(info1.hTask, info2.hTask);
  ASSERT_NE(info1.hTask, nullptr);
  EXPECT_STREQ(SysTaskGetName(info1.hTask, nullptr), "AsyncTask140");
  // Needed before the states are read: until the task has picked up the first job, it would still
  // be waiting.
  ASSERT_TRUE(Eventually([&] { return work.started.load(); }));
  EXPECT_EQ(Load(first), ASYNC_STATE_RUNNING);
  EXPECT_EQ(Load(second), ASYNC_STATE_WAITING) << "one after the other";
  EXPECT_EQ(AsyncRemove(h1), ERR_FAILED) << "running";
  work.release = true;
  ASSERT_TRUE(Eventually([&] { return Load(first) == ASYNC_STATE_DONE && Load(second) == ASYNC_STATE_DONE; }));
  // Checked before the jobs of two other tasks use the same record below; those may overlap
  // rightly.
  EXPECT_FALSE(work.overlapped);
  EXPECT_EQ(work.tasks, (std::vector<RTS_HANDLE>{info1.hTask, info1.hTask}));
  EXPECT_EQ(AsyncRemove(h1), ERR_PARAMETER) << "a finished job is gone";

  // Another priority or another name is another task.
  ASYNC_TASK_INFO other{nullptr, 141, 0, nullptr, 0};
  ASYNC_TASK_INFO named{"Worker", 140, 0, nullptr, 0};
  RTS_UI32 s3 = 99, s4 = 99;
  AddTaskJob(&work, &s3, &other);
  AddTaskJob(&work, &s4, &named);
  EXPECT_NE(other.hTask, info1.hTask);
  EXPECT_NE(named.hTask, info1.hTask);
  EXPECT_STREQ(SysTaskGetName(named.hTask, nullptr), "Worker");
  ASSERT_TRUE(Eventually([&] { return Load(s3) == ASYNC_STATE_DONE && Load(s4) == ASYNC_STATE_DONE; }));
}

// Each description lacks or spoils a single field, so the expected result can come from that field
// alone. Type 3 is one past ASYNC_JOB_TYPE_HOOK, the highest valid type.
TEST_F(AsyncMgrTest, RefusedDescriptions) {
  Work work;
  RTS_UI32 state = 0, handle = 0;
  ASYNC_TASK_INFO info{nullptr, 140, 0, nullptr, 0};
  auto job = reinterpret_cast<void*>(Job);
  struct Case {
    const char* what;
    ASYNC_JOB_DESC desc;
    RTS_RESULT expected;
  } cases[] = {
      {"no function",
       {nullptr, &work, nullptr, &state, 0, 0, 0, &info, {0, 0}, nullptr, &handle, nullptr},
       ERR_PARAMETER},
      {"no type info",
       {job, &work, nullptr, &state, 0, 0, 0, nullptr, {0, 0}, nullptr, &handle, nullptr},
       ERR_PARAMETER},
      {"no handle", {job, &work, nullptr, &state, 0, 0, 0, &info, {0, 0}, nullptr, nullptr, nullptr}, ERR_PARAMETER},
      {"unknown type", {job, &work, nullptr, &state, 0, 3, 0, &info, {0, 0}, nullptr, &handle, nullptr}, ERR_PARAMETER},
  };
  for (Case& c : cases) EXPECT_EQ(AsyncAdd2(&c.desc), c.expected) << c.what;
  EXPECT_EQ(AsyncAdd2(nullptr), ERR_PARAMETER);
  // The id is 0x1 | 0x7770000 = 0x7770001, an event that nothing here has created.
  ASYNC_EVENT_INFO missing{0x1, 0x7770000, 0x777, nullptr};
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(AsyncAddJob(job, &work, nullptr, &state, 0, ASYNC_JOB_TYPE_EVENT, 0, &missing, &result),
            ASYNC_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NOT_IMPLEMENTED) << "an event that cannot be opened";
  // No job was accepted in this test, so 12345 cannot be a live handle.
  EXPECT_EQ(AsyncRemove(12345), ERR_PARAMETER);
  EXPECT_EQ(AsyncKill(12345), ERR_PARAMETER);
  RTS_UI32 value = 0;
  EXPECT_EQ(AsyncGetJobReturnValue(12345, &value), ERR_PARAMETER);
  EXPECT_EQ(work.runs, 0);
}

// A plain TEST without the fixture, so no runtime is started. The state keeps its 77: a refused
// job does not touch the caller's variable.
TEST(AsyncMgrLifecycle, NothingBeforeTheComponentRuns) {
  Work work;
  RTS_UI32 state = 77;
  ASYNC_TASK_INFO info{nullptr, 140, 0, nullptr, 0};
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(AsyncAddJob(reinterpret_cast<void*>(Job), &work, nullptr, &state, 0, 0, 0, &info, &result),
            ASYNC_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NOT_INITIALISED);
  EXPECT_EQ(state, 77u);
}

// A waiting job whose time-out has passed ends with ASYNC_STATE_TIMEOUT when
// the job list is next searched: here when its task is free again.
TEST_F(AsyncMgrTest, WaitingJobPastItsTimeOutEndsWithTimeout) {
  Work busy;
  busy.release = false;
  Work late;
  RTS_UI32 busyState = 99, lateState = 99, inTimeState = 99;
  ASYNC_TASK_INFO info{"Busy", 150, 0, nullptr, 0};
  AddTaskJob(&busy, &busyState, &info);
  ASSERT_TRUE(Eventually([&] { return busy.started.load(); }));
  // The elapsed time is taken as an unsigned difference, which stays right when the millisecond
  // counter wraps: 5 - 0xFFFFFFF0 is 21.
  const RTS_UI32 added = SysTimeGetMs();
  AddTaskJob(&late, &lateState, &info, 50);
  Work inTime;
  // Stands behind the late job in the list, so once it is done the list has been searched past the
  // expired one. Its own time-out of 600000 ms is far too long to matter.
  AddTaskJob(&inTime, &inTimeState, &info, 600000);
  while (SysTimeGetMs() - added <= 50) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Load(lateState), ASYNC_STATE_WAITING) << "nothing searched the list yet";
  busy.release = true;
  ASSERT_TRUE(Eventually([&] { return Load(inTimeState) == ASYNC_STATE_DONE; }));
  EXPECT_EQ(Load(lateState), ASYNC_STATE_TIMEOUT);
  EXPECT_EQ(late.runs, 0);
}

// Reports through its parameter the task that ran it. It serves both hook and event jobs, which
// run in the task of whoever calls the hook or posts the event.
void HookJob(void* p) {
  RTS_HANDLE task = RTS_INVALID_HANDLE;
  SysTaskGetCurrent(&task);
  *static_cast<RTS_HANDLE*>(p) = task;
}

TEST_F(AsyncMgrTest, HookJobRunsInTheNextCallOfItsHook) {
  // A mark that differs from the main task's handle, so the comparison at the end fails if the job
  // did not run.
  RTS_HANDLE ranIn = reinterpret_cast<RTS_HANDLE>(1);
  RTS_UI32 state = 99, handle = 0, expiredState = 99;
  ASYNC_HOOK_INFO commCycle{CH_COMM_CYCLE};
  ASYNC_JOB_DESC desc{reinterpret_cast<void*>(HookJob),
                      &ranIn,
                      nullptr,
                      &state,
                      0,
                      ASYNC_JOB_TYPE_HOOK,
                      0,
                      &commCycle,
                      {0, 0},
                      nullptr,
                      &handle,
                      nullptr};
  ASSERT_EQ(AsyncAdd2(&desc), ERR_OK);
  // This job waits for a hook that the test does not call and expires after 1 ms. It has the same
  // parameter as the first job, but since it ends without running it cannot disturb ranIn.
  ASYNC_HOOK_INFO never{CH_SAFEMODE};
  RTS_RESULT result = ERR_FAILED;
  AsyncAddJob(reinterpret_cast<void*>(HookJob), &ranIn, nullptr, &expiredState, 0, ASYNC_JOB_TYPE_HOOK, 1, &never,
              &result);
  ASSERT_EQ(result, ERR_OK);
  EXPECT_EQ(Load(state), ASYNC_STATE_WAITING);
  const RTS_UI32 added = SysTimeGetMs();
  while (SysTimeGetMs() - added <= 1) std::this_thread::sleep_for(1ms);
  // One cycle calls the hook with CH_COMM_CYCLE in this thread, so the states can be checked right
  // afterwards without polling.
  rt_.cycle();
  EXPECT_EQ(Load(state), ASYNC_STATE_DONE);
  RTS_HANDLE main = RTS_INVALID_HANDLE;
  SysTaskGetCurrent(&main);
  EXPECT_EQ(ranIn, main) << "in the caller of the hook";
  EXPECT_EQ(Load(expiredState), ASYNC_STATE_TIMEOUT) << "the search of hook jobs ends the expired one";
}

// Event jobs run in the poster's task for every post that matches their
// event: by the number part, or by the low half of the number part and the
// high half of the class part, and the provider.
TEST_F(AsyncMgrTest, EventJobsRunWhenTheirEventIsPosted) {
  constexpr CMPID kProvider = 0x4711;
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE event = EventCreate(0x00070003, kProvider, &result);
  ASSERT_EQ(result, ERR_OK);
  // Taken as a base line, so that the later checks measure just what these jobs add or take away.
  const RTS_UI32 callbacksBefore = EventRegisteredCallbacks(event, nullptr);

  struct Case {
    const char* what;
    ASYNC_EVENT_INFO info;
    bool runs;
  } cases[] = {
      {"number part and class part", {0x0003, 0x00070000, kProvider, nullptr}, true},
      {"the whole id as number part", {0x00070003, 0, kProvider, nullptr}, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    RTS_HANDLE ranIn = nullptr;
    RTS_UI32 state = 99;
    RTS_UI32 handle = AsyncAddJob(reinterpret_cast<void*>(HookJob), &ranIn, nullptr, &state, 0, ASYNC_JOB_TYPE_EVENT, 0,
                                  &c.info, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(c.info.hEvent, event);
    EXPECT_EQ(Load(state), ASYNC_STATE_WAITING);
    // The post runs the job before it returns, in this thread, so the next line needs no polling.
    EXPECT_EQ(EventPostArgs(event, 1, 1, nullptr), ERR_OK);
    EXPECT_EQ(Load(state), ASYNC_STATE_DONE);
    EXPECT_EQ(AsyncRemove(handle), ERR_PARAMETER);
  }
  EXPECT_EQ(EventRegisteredCallbacks(event, nullptr), callbacksBefore) << "the callback went with the last job";

  // Two jobs with one parameter on one event, removed before a post: neither
  // runs, and the callback goes with the second removal.
  RTS_HANDLE ranIn = nullptr;
  RTS_UI32 s1 = 99, s2 = 99;
  ASYNC_EVENT_INFO info{0x0003, 0x00070000, kProvider, nullptr};
  RTS_UI32 h1 =
      AsyncAddJob(reinterpret_cast<void*>(HookJob), &ranIn, nullptr, &s1, 0, ASYNC_JOB_TYPE_EVENT, 0, &info, &result);
  ASSERT_EQ(result, ERR_OK);
  RTS_UI32 h2 =
      AsyncAddJob(reinterpret_cast<void*>(HookJob), &ranIn, nullptr, &s2, 0, ASYNC_JOB_TYPE_EVENT, 0, &info, &result);
  ASSERT_EQ(result, ERR_OK) << "a second job on the same event";
  // Two jobs on one event share a single registered callback, so the count rises by 1, not 2. It
  // has to stay until the last of them is gone.
  EXPECT_EQ(EventRegisteredCallbacks(event, nullptr), callbacksBefore + 1);
  EXPECT_EQ(AsyncRemove(h1), ERR_OK);
  EXPECT_EQ(Load(s1), ASYNC_STATE_REMOVED);
  EXPECT_EQ(EventRegisteredCallbacks(event, nullptr), callbacksBefore + 1) << "the second job still needs it";
  EXPECT_EQ(AsyncRemove(h2), ERR_OK);
  EXPECT_EQ(EventRegisteredCallbacks(event, nullptr), callbacksBefore);

  // Another provider's event of the same id does not match.
  RTS_HANDLE foreign = EventCreate(0x00070003, kProvider + 1, &result);
  RTS_UI32 s3 = 99;
  AsyncAddJob(reinterpret_cast<void*>(HookJob), &ranIn, nullptr, &s3, 0, ASYNC_JOB_TYPE_EVENT, 0, &info, &result);
  EventPostArgs(foreign, 1, 1, nullptr);
  EXPECT_EQ(Load(s3), ASYNC_STATE_WAITING);
  // The job left waiting still points to s3 and ranIn and its event is deleted next, so it has to
  // go first.
  EXPECT_EQ(AsyncRemoveAll(), ERR_OK);
  EXPECT_EQ(Load(s3), ASYNC_STATE_REMOVED);
  EventDelete(foreign);
  EventDelete(event);
}

// A running job of a task that ends itself is killed at once (removed); its
// task ends when the function returns, and the next job of that task info
// gets a new task.
TEST_F(AsyncMgrTest, KillEndsTheJobAndItsTask) {
  Work work;
  work.release = false;
  RTS_UI32 state = 99, waitingState = 99;
  ASYNC_TASK_INFO info{"Killable", 150, 0, nullptr, 1};
  RTS_UI32 handle = AddTaskJob(&work, &state, &info);
  Work waiting;
  // Same name and priority, so this job queues behind the held one in the task that is about to be
  // killed.
  AddTaskJob(&waiting, &waitingState, &info);
  ASSERT_TRUE(Eventually([&] { return work.started.load(); }));
  // The function is still in its loop at this point. The kill therefore cannot wait for it: it
  // gives up the job record, and the handle is unknown from then on.
  EXPECT_EQ(AsyncKill(handle), ERR_OK);
  EXPECT_EQ(Load(state), ASYNC_STATE_REMOVED);
  EXPECT_EQ(AsyncKill(handle), ERR_PARAMETER);
  // Only now can the function return and the task notice its end, so the waiting job's state is
  // polled after this and not before.
  work.release = true;
  ASSERT_TRUE(Eventually([&] { return Load(waitingState) != ASYNC_STATE_WAITING; }));
  EXPECT_EQ(Load(waitingState), ASYNC_STATE_REMOVED) << "the ended task's waiting job is not left behind";
  // The function has returned normally by now, yet its end must not overwrite the state with
  // ASYNC_STATE_DONE.
  EXPECT_EQ(Load(state), ASYNC_STATE_REMOVED) << "the killed job stays removed";

  RTS_UI32 again = 99;
  ASYNC_TASK_INFO next{"Killable", 150, 0, nullptr, 1};
  Work more;
  AddTaskJob(&more, &again, &next);
  ASSERT_TRUE(Eventually([&] { return Load(again) == ASYNC_STATE_DONE; }));
  ASSERT_EQ(more.threads.size(), 1u);
  // Compares thread ids because a new task may get the handle of the old one.
  EXPECT_NE(more.threads[0], work.threads[0]) << "a new task";

  // A job of a task that does not end itself is only refused, as running.
  Work held;
  held.release = false;
  RTS_UI32 heldState = 99;
  ASYNC_TASK_INFO keep{"Kept", 150, 0, nullptr, 0};
  RTS_UI32 heldHandle = AddTaskJob(&held, &heldState, &keep);
  ASSERT_TRUE(Eventually([&] { return held.started.load(); }));
  EXPECT_EQ(AsyncKill(heldHandle), ERR_FAILED);
  held.release = true;
  ASSERT_TRUE(Eventually([&] { return Load(heldState) == ASYNC_STATE_DONE; }));
}

// A task that ends itself once it has no more jobs, while more jobs keep
// coming from several tasks: every job runs, none is lost to a task that was
// just ending.
TEST_F(AsyncMgrTest, JobsAddedWhileTheirTaskEndsAreRunNotLost) {
  constexpr int kAdders = 4;
  constexpr int kJobsEach = 300;
  // Sized once for 4 * 300 = 1200 jobs and not changed afterwards, since the manager keeps
  // pointers to the elements. Each job has its own slot: thread 2, job 5 uses 2 * 300 + 5 = 605.
  std::vector<RTS_UI32> states(kAdders * kJobsEach, 99);
  std::atomic<int> refused{0};
  Work work;
  std::vector<std::thread> adders;
  for (int a = 0; a < kAdders; a++) {
    adders.emplace_back([&, a] {
      for (int i = 0; i < kJobsEach; i++) {
        // Lives for one pass of the loop only, often shorter than the job; that works because the
        // manager copies the record when the job is added.
        ASYNC_TASK_INFO info{"Ending", 150, 0, nullptr, 1};
        RTS_RESULT result = ERR_FAILED;
        RTS_UI32 h = AsyncAddJob(reinterpret_cast<void*>(Job), &work, nullptr, &states[a * kJobsEach + i], 0,
                                 ASYNC_JOB_TYPE_TASK, 0, &info, &result);
        if (h == ASYNC_INVALID_HANDLE) refused++;
        // A short pause at i = 0, 7, 14 and so on lets the task empty its list and begin to end,
        // so that the next job meets it in that phase.
        if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  // After the join no more jobs can come, so the refusal count is final.
  for (std::thread& t : adders) t.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(Eventually([&] {
    for (const RTS_UI32& s : states)
      if (Load(s) != ASYNC_STATE_DONE) return false;
    return true;
  })) << "runs: "
      << work.runs.load();
  // The states show that each job ended; the count shows in addition that none ran twice.
  EXPECT_EQ(work.runs.load(), kAdders * kJobsEach);
}

TEST_F(AsyncMgrTest, IecExportsTakeTheDefaultPriorityAndAnswerInTheRecord) {
  Work work;
  RTS_UI32 state = 99;
  RTS_RESULT result = ERR_FAILED;
  // Priority 0 asks for the default. It is replaced by 255 in the manager's copy, which is why the
  // task is "AsyncTask255" while this record still holds 0.
  ASYNC_TASK_INFO info{nullptr, 0, 0, nullptr, 0};
  asyncadd_struct add{reinterpret_cast<void*>(Job), &work, nullptr, &state,  0,
                      ASYNC_JOB_TYPE_TASK,          0,     &info,   &result, 0};
  asyncadd(&add);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_NE(add.Result, ASYNC_INVALID_HANDLE);
  ASSERT_NE(info.hTask, nullptr);
  EXPECT_STREQ(SysTaskGetName(info.hTask, nullptr), "AsyncTask255");
  EXPECT_EQ(info.ulPriority, 0u) << "the caller's record keeps its priority";
  ASSERT_TRUE(Eventually([&] { return Load(state) == ASYNC_STATE_DONE; }));
  // Preset to the opposite of what is expected, as in the record below, so that a result the
  // export did not write would show.
  asyncremove_struct remove{add.Result, ERR_OK};
  asyncremove(&remove);
  EXPECT_EQ(remove.Result, ERR_PARAMETER);
  asyncremoveall_struct all{ERR_FAILED};
  asyncremoveall(&all);
  EXPECT_EQ(all.Result, ERR_OK);
}

// IEC jobs get their parameters in one block and leave their return value in
// it; it can be read while the job exists.
struct IecProbe {
  std::atomic<bool> release{false};
  std::atomic<RTS_UI32> handle{0};
  std::atomic<RTS_UI32> seen{0};
};
// Puts its result into the block before it waits, so the block is already filled while the job
// still counts as running.
void IecJob(void* p) {
  auto* params = static_cast<ASYNC_IEC_JOB_PARAMS*>(p);
  auto* probe = static_cast<IecProbe*>(params->pParameter);
  params->ulResult = 4242 + static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(params->pParameter2));
  while (!probe->release) std::this_thread::sleep_for(1ms);
}

TEST_F(AsyncMgrTest, IecJobGetsBothParameters) {
  IecProbe probe;
  RTS_UI32 state = 99;
  ASYNC_TASK_INFO info{nullptr, 150, 0, nullptr, 0};
  RTS_RESULT result = ERR_FAILED;
  // The second parameter is the number 8 passed as a pointer, so the function computes 4242 + 8 =
  // 4250 as its result.
  RTS_UI32 handle = AsyncAddJob(reinterpret_cast<void*>(IecJob), &probe, reinterpret_cast<void*>(8), &state, 1,
                                ASYNC_JOB_TYPE_TASK, 0, &info, &result);
  ASSERT_EQ(result, ERR_OK);
  ASSERT_TRUE(Eventually([&] { return Load(state) == ASYNC_STATE_RUNNING; }));
  // Starts at 1 so that the 0 expected next must have been written by the call. The job's block
  // may hold 4250 already, but the stored value is taken over only after the function has
  // returned.
  RTS_UI32 value = 1;
  EXPECT_EQ(AsyncGetJobReturnValue(handle, &value), ERR_OK);
  EXPECT_EQ(value, 0u) << "not yet returned";
  EXPECT_EQ(AsyncGetJobReturnValue(handle, nullptr), ERR_PARAMETER);
  probe.release = true;
  ASSERT_TRUE(Eventually([&] { return Load(state) == ASYNC_STATE_DONE; }));
}

// ---- Exceptions -------------------------------------------------------------

// What the callbacks of a job that ended with an exception were told.
struct ExceptionSeen {
  std::atomic<int> calls{0};
  RTS_HANDLE hTask = nullptr;
  RTS_UI32 ulState = 0, ulException = 0, ulArea = 99, ulOffset = 99;
  std::atomic<int> endCalls{0};
  void* pfJob = nullptr;
  void* pParameter = nullptr;
};
// Global because the exception callback gets no user parameter through which a test could pass its
// own record. Tests that use it reset the two counters first.
ExceptionSeen s_seen;
void OnJobException(RTS_HANDLE hTask, RTS_UI32 ulState, RTS_UI32 ulException, RTS_UI32 ulArea, RTS_UI32 ulOffset) {
  s_seen.hTask = hTask;
  s_seen.ulState = ulState;
  s_seen.ulException = ulException;
  s_seen.ulArea = ulArea;
  s_seen.ulOffset = ulOffset;
  s_seen.calls++;
}
// Relies on the exception callback having run before it: the exception code is compared with the
// one stored there.
void OnJobEnd(void* pfJob, void* pParameter, RTS_UI32 ulState, RTS_UI32 ulException, RTS_UI32, RTS_UI32) {
  s_seen.pfJob = pfJob;
  s_seen.pParameter = pParameter;
  EXPECT_EQ(ulState, ASYNC_STATE_EXCEPTION);
  EXPECT_EQ(ulException, s_seen.ulException);
  s_seen.endCalls++;
}

// Adds a native job with both callbacks set. The handle is written through a local variable and
// returned by value, so nothing points to this frame when the job ends.
RTS_UI32 AddWithCallbacks(void* pfJob, void* pParameter, RTS_UI32* pState, ASYNC_TASK_INFO* pInfo) {
  RTS_UI32 handle = 0;
  ASYNC_JOB_DESC desc{pfJob, pParameter, nullptr, pState,         0,       ASYNC_JOB_TYPE_TASK,
                      0,     pInfo,      {0, 0},  OnJobException, &handle, OnJobEnd};
  EXPECT_EQ(AsyncAdd2(&desc), ERR_OK);
  return handle;
}

// A division by zero in the job: the job's exception frame takes it.
void DividesByZero(void* p) {
  static_cast<Work*>(p)->threads.push_back(gettid());
  // Raises the exception by a call instead of a real division, so the outcome does not depend on
  // how the processor treats one. Control goes to the job's exception frame and does not come
  // back.
  SysExceptDispatchException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_DIVIDEBYZERO, SYSEXCEPT_KIND_RUNTIME, SYSCPU_CONTEXT{});
  static_cast<Work*>(p)->runs++;  // not reached
}

TEST_F(AsyncMgrTest, AnExceptionInAJobEndsOnlyTheJob) {
  s_seen.calls = 0;
  s_seen.endCalls = 0;
  Work faulty, next;
  RTS_UI32 faultyState = 99, nextState = 99;
  ASYNC_TASK_INFO info{"Faulty", 150, 0, nullptr, 0};
  AddWithCallbacks(reinterpret_cast<void*>(DividesByZero), &faulty, &faultyState, &info);
  // Queued in the same task behind the faulting job: its completion proves that the task survived
  // and that the callbacks of the first job are over.
  AddTaskJob(&next, &nextState, &info);
  ASSERT_TRUE(Eventually([&] { return Load(nextState) == ASYNC_STATE_DONE; }));
  EXPECT_EQ(Load(faultyState), ASYNC_STATE_EXCEPTION);
  // Still 0, as the exception left the function before its last line.
  EXPECT_EQ(faulty.runs, 0);
  EXPECT_EQ(s_seen.calls, 1);
  EXPECT_EQ(s_seen.hTask, RTS_INVALID_HANDLE) << "caught in the job, not in the task";
  EXPECT_EQ(s_seen.ulState, ASYNC_STATE_EXCEPTION);
  EXPECT_EQ(s_seen.ulException, RTSEXCPT_DIVIDEBYZERO);
  EXPECT_EQ(s_seen.ulArea, 0u) << "no application holds the code";
  EXPECT_EQ(s_seen.endCalls, 1);
  EXPECT_EQ(s_seen.pfJob, reinterpret_cast<void*>(DividesByZero));
  EXPECT_EQ(s_seen.pParameter, &faulty);
  EXPECT_EQ(next.threads, faulty.threads) << "the task went on";
}

// The task itself takes an exception (a watchdog, which no job frame takes):
// its job ends with the task's exception, and a new task "AsyncTask" with
// the priority serves the task's further jobs.
void TripsTheWatchdog(void* p) {
  static_cast<Work*>(p)->threads.push_back(gettid());
  SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_WATCHDOG, SYSEXCEPT_KIND_RUNTIME, SYSCPU_CONTEXT{}, 0);
  static_cast<Work*>(p)->runs++;
}

TEST_F(AsyncMgrTest, AJobTaskThatFaultsIsRespawned) {
  s_seen.calls = 0;
  s_seen.endCalls = 0;
  Work faulty, next;
  RTS_UI32 faultyState = 99, nextState = 99;
  ASYNC_TASK_INFO info{"Watched", 151, 0, nullptr, 0};
  AddWithCallbacks(reinterpret_cast<void*>(TripsTheWatchdog), &faulty, &faultyState, &info);
  // Saved at once, because adding the next job with the same record writes hTask again and may
  // already name the replacement task.
  const RTS_HANDLE faultyTask = info.hTask;
  AddTaskJob(&next, &nextState, &info);
  ASSERT_TRUE(Eventually([&] { return Load(nextState) == ASYNC_STATE_DONE; }));
  EXPECT_EQ(Load(faultyState), ASYNC_STATE_EXCEPTION);
  EXPECT_EQ(s_seen.calls, 1);
  EXPECT_EQ(s_seen.hTask, faultyTask) << "the task's exception";
  EXPECT_EQ(s_seen.ulException, RTSEXCPT_WATCHDOG);
  EXPECT_EQ(s_seen.endCalls, 1);
  ASSERT_EQ(next.threads.size(), 1u);
  EXPECT_NE(next.threads[0], faulty.threads.at(0)) << "another task ran the next job";
  ASSERT_EQ(next.tasks.size(), 1u);
  // The replacement is named after the priority, 151, and no longer "Watched".
  EXPECT_STREQ(SysTaskGetName(next.tasks[0], nullptr), "AsyncTask151");

  // The respawned task is the record's task from now on.
  Work more;
  RTS_UI32 moreState = 99;
  // Asks for "Watched" again and must get the replacement: the search goes by the name kept in the
  // manager's record, not by the name of the running task.
  ASYNC_TASK_INFO again{"Watched", 151, 0, nullptr, 0};
  AddTaskJob(&more, &moreState, &again);
  EXPECT_EQ(again.hTask, next.tasks[0]);
  ASSERT_TRUE(Eventually([&] { return Load(moreState) == ASYNC_STATE_DONE; }));
}

// ---- Shutdown and applications ----------------------------------------------

// A probe component after the job manager: at CH_EXIT_TASKS it tries to add a
// job of a job task; it also plays the application manager (its events and
// the calling task's application).
struct Probe {
  // Starts as ERR_OK, so the expected ERR_WRONG_STATE can only come from the attempt at the exit.
  RTS_RESULT addAtExit = ERR_OK;
  // In the order stop, reset, delete; tests post by these indexes.
  RTS_HANDLE events[3] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
  // The application that the next asyncadd is charged to; null stands for a caller outside any
  // application.
  APPLICATION* current = nullptr;
};
Probe s_probe;
// This record and its state are used while the runtime shuts down, so they are global and not
// locals of a test.
Work s_exitWork;
RTS_UI32 s_exitState = 99;

APPLICATION* ProbeGetCurrentApplication(RTS_RESULT* pResult) {
  CMUtlSetResult(pResult, s_probe.current ? ERR_OK : ERR_FAILED);
  return s_probe.current;
}
// Registered under the application manager's function name, so that the job manager's question for
// the calling application is answered by the probe.
const CMP_EXPORT_ENTRY s_probeExports[] = {
    CMP_EXPORT(ProbeGetCurrentApplication, "AppGetCurrentApplication", 0, CM_EXPORT_VERSION), CMP_EXPORT_END};
RTS_RESULT ProbeExports(void) { return CMRegisterApi(s_probeExports, nullptr, 0, 0x4712); }

RTS_RESULT ProbeHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  if (ulHook == CH_INIT) {
    const EVENTID ids[] = {ASYNC_EVT_APP_STOP, ASYNC_EVT_APP_RESET, ASYNC_EVT_APP_DELETE};
    // Created as early as CH_INIT, because the job manager connects to these events at CH_INIT3.
    for (int i = 0; i < 3; i++) s_probe.events[i] = EventCreate(ids[i], CMPID_CmpApp, nullptr);
  }
  // The answer checked later depends on order: the job manager must have handled this hook before
  // the probe does.
  if (ulHook == CH_EXIT_TASKS) {
    ASYNC_TASK_INFO info{nullptr, 150, 0, nullptr, 0};
    AsyncAddJob(reinterpret_cast<void*>(Job), &s_exitWork, nullptr, &s_exitState, 0, ASYNC_JOB_TYPE_TASK, 0, &info,
                &s_probe.addAtExit);
  }
  if (ulHook == CH_EXIT)
    for (RTS_HANDLE& e : s_probe.events) EventDelete(e);
  return ERR_OK;
}
RTS_RESULT ProbeEntry(CMP_INIT_RECORD* p) { return CMPInitRecord(p, 0x4712, ProbeHook, ProbeExports); }

TEST(AsyncMgrShutdown, WaitingJobsAreRemovedAndNoTaskJobIsTakenAtTheEnd) {
  s_probe = Probe{};
  // Declared outside the block below, as are the states and the releasing thread: the end of that
  // block shuts the runtime down, and the jobs still use them then.
  Work held, queued;
  held.release = false;
  RTS_UI32 heldState = 99, queuedState = 99;
  std::thread releaser;
  {
    CMTestRuntime rt({ASYNC_ROWS, {"Probe", ProbeEntry, 0}});
    ASSERT_EQ(rt.result(), ERR_OK);
    ASYNC_TASK_INFO info{"Closing", 150, 0, nullptr, 1};
    AddTaskJob(&held, &heldState, &info);
    AddTaskJob(&queued, &queuedState, &info);
    ASSERT_TRUE(Eventually([&] { return held.started.load(); }));
    // The running job is let go while the exit waits for its task.
    releaser = std::thread([&] {
      // Long enough for the shutdown to begin and wait, and well below the 2000 ms that the exit
      // grants a job task.
      std::this_thread::sleep_for(200ms);
      held.release = true;
    });
  }
  releaser.join();
  EXPECT_EQ(Load(heldState), ASYNC_STATE_DONE) << "the running job was awaited";
  EXPECT_EQ(Load(queuedState), ASYNC_STATE_REMOVED) << "the waiting job is not left waiting";
  EXPECT_EQ(queued.runs, 0);
  EXPECT_EQ(s_probe.addAtExit, ERR_WRONG_STATE) << "a job task's job is refused once the tasks end";
  // The refused job left the caller's variable untouched.
  EXPECT_EQ(s_exitState, 99u);
}

TEST(AsyncMgrApplications, AnApplicationsJobsAndTasksEndWithIt) {
  s_probe = Probe{};
  // Zeroed memory in place of real applications; two distinct addresses make two distinct owners.
  alignas(APPLICATION) static char appMemory[2][sizeof(APPLICATION)] = {};
  auto* app = reinterpret_cast<APPLICATION*>(appMemory[0]);
  auto* other = reinterpret_cast<APPLICATION*>(appMemory[1]);
  CMTestRuntime rt({ASYNC_ROWS, {"Probe", ProbeEntry, 0}});
  ASSERT_EQ(rt.result(), ERR_OK);

  // Adds through the IEC export, since a job gets an owner only when IEC code adds it. The current
  // application is set just around the call, so nothing else is charged to it.
  auto addFor = [](APPLICATION* owner, Work* work, RTS_UI32* state, ASYNC_TASK_INFO* info) {
    s_probe.current = owner;
    RTS_RESULT result = ERR_FAILED;
    asyncadd_struct add{reinterpret_cast<void*>(Job), work, nullptr, state,   0,
                        ASYNC_JOB_TYPE_TASK,          0,    info,    &result, 0};
    asyncadd(&add);
    s_probe.current = nullptr;
    EXPECT_EQ(result, ERR_OK);
  };
  Work running, waiting, foreign;
  running.release = false;
  RTS_UI32 runningState = 99, waitingState = 99, foreignState = 99;
  // The three records are equal in name and priority; what separates the third job's task is its
  // owner alone.
  ASYNC_TASK_INFO infoApp{"AppTask", 150, 0, nullptr, 0};
  ASYNC_TASK_INFO infoApp2{"AppTask", 150, 0, nullptr, 0};
  ASYNC_TASK_INFO infoOther{"AppTask", 150, 0, nullptr, 0};
  addFor(app, &running, &runningState, &infoApp);
  addFor(app, &waiting, &waitingState, &infoApp2);
  addFor(other, &foreign, &foreignState, &infoOther);
  EXPECT_EQ(infoApp.hTask, infoApp2.hTask);
  EXPECT_NE(infoApp.hTask, infoOther.hTask) << "tasks are the application's own";
  // The foreign job finishes while the first is still held, which shows that the two applications
  // do not block each other.
  ASSERT_TRUE(Eventually([&] { return running.started.load() && Load(foreignState) == ASYNC_STATE_DONE; }));

  // The stop: the running job is awaited, the waiting one removed.
  struct {
    // Must stay the first field: the job manager reads the application from the first word of the
    // event's parameter record.
    APPLICATION* pApp;
    RTS_UI32 ulReason;
  } param{app, 0};
  // The release has to come from another thread, started before the post, since the post blocks
  // this one until the running job has ended. 200 ms is far below the 10000 ms allowed for that.
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    running.release = true;
  });
  EXPECT_EQ(EventPostArgs(s_probe.events[0], 2, 1, &param), ERR_OK);
  releaser.join();
  EXPECT_EQ(Load(runningState), ASYNC_STATE_DONE);
  EXPECT_EQ(Load(waitingState), ASYNC_STATE_REMOVED);

  // The deletion ends the application's tasks: its next job gets a new one.
  EXPECT_EQ(EventPostArgs(s_probe.events[2], 1, 2, &param), ERR_OK);
  Work after;
  RTS_UI32 afterState = 99;
  ASYNC_TASK_INFO infoAfter{"AppTask", 150, 0, nullptr, 0};
  // Same name, priority and owner as before the deletion, so a task that had been kept would be
  // used again and show the old thread id.
  addFor(app, &after, &afterState, &infoAfter);
  ASSERT_TRUE(Eventually([&] { return Load(afterState) == ASYNC_STATE_DONE; }));
  EXPECT_NE(after.threads.at(0), running.threads.at(0)) << "a new task";
}

}  // namespace
