// The demo application as a download leaves it: its download POU hands its
// 10 ms task to the runtime, which runs it; in Run the description gathers
// plausible cycle and jitter statistics and the I/O update is announced
// around the I/O copies; in Stop the task runs outputs-only cycles, with
// Simple_Cycle none; with EnableTaskTrace each cycle leaves its trace.
#include <algorithm>
#include <chrono>
#include <thread>

#include "IecTaskTestRuntime.h"

namespace {

using namespace std::chrono_literals;

class DemoTask : public IecTaskTest {
 protected:
  void Load(const std::string& config = "") {
    ASSERT_NO_FATAL_FAILURE(Start(config));
    ASSERT_TRUE(demo_.Load("Demo", IEC_DEMO_IMAGE));
    ASSERT_EQ(demo_.RunGlobalInit(), ERR_OK);
    ASSERT_EQ(demo_.RunDownloadPou(), ERR_OK);
    demo_.PostDownloadDone();
    task_ = OnlyTask(demo_.app());
    ASSERT_NE(task_, nullptr) << "the download POU set up one task";
    desc_ = task_->pTaskDesc;
    variables_ = demo_.Symbol<DEMO_VARIABLES>("g_demo");
  }
  RTS_UI32 Cycles() const { return Watch(desc_->ulCycleCount); }
  RTS_UI32 DemoCycles() const { return Watch(variables_->ulCycles); }

  LoadedApp demo_;
  IEC_TASK* task_ = nullptr;
  IEC_TASK_DESC* desc_ = nullptr;
  DEMO_VARIABLES* variables_ = nullptr;
};

// The I/O-update events of one task, in the order they came.
class IoEvents {
 public:
  IoEvents() {
    for (EVENTID id :
         {EVT_IecTaskInputsReadBegin, EVT_IecTaskInputsRead, EVT_IecTaskOutputsWriteBegin, EVT_IecTaskOutputsWritten}) {
      RTS_HANDLE h = EventOpen(id, CMPID_CmpIecTask, nullptr);
      EventRegisterCallbackFunction2(h, OnEvent, 0, this);
      handles_.push_back(h);
    }
  }
  ~IoEvents() {
    for (RTS_HANDLE h : handles_) {
      EventUnregisterCallbackFunction2(h, OnEvent, this);
      EventClose(h);
    }
  }
  std::vector<EVENTID> taken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  static void OnEvent(EVENT_POST_PARAM* p) {
    auto* self = static_cast<IoEvents*>(p->pUserParameter);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->events_.size() < 400) self->events_.push_back(p->EventId);
  }
  std::vector<RTS_HANDLE> handles_;
  std::mutex mutex_;
  std::vector<EVENTID> events_;
};

TEST_F(DemoTask, TheDownloadedTaskRunsEveryTenMillisecondsInRunWithPlausibleStatistics) {
  ASSERT_NO_FATAL_FAILURE(Load());
  EXPECT_STREQ(desc_->pszName, DEMO_TASK_NAME);
  EXPECT_EQ(task_->ulTaskId, static_cast<RTS_UI32>(demo_.app()->iId) << 16) << "the application's task 0";
  EXPECT_EQ(g_ioMgrStandIn.configurations.load(), 1) << "GlobalInit handed over the I/O configuration";
  IoEvents io;

  const auto runSince = std::chrono::steady_clock::now();
  ASSERT_EQ(AppSetState(demo_.app(), APP_STATE_RUN), ERR_OK);
  ASSERT_TRUE(Eventually([&] { return Cycles() >= 100; })) << Cycles();
  const auto ran = std::chrono::steady_clock::now() - runSince;
  // Released on a 10 ms grid, a hundred cycles never take less than 99
  // intervals (a lower bound only: a loaded machine may take longer).
  EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(ran).count(), 99 * DEMO_TASK_INTERVAL_US);
  EXPECT_GE(DemoCycles(), 100u) << "the task's code ran in every cycle";
  EXPECT_GE(Watch(desc_->ulRunCycleCount), 100u);
  EXPECT_GE(g_ioMgrStandIn.reads.load(), 100);
  EXPECT_GE(g_ioMgrStandIn.writes.load(), 100);

  const RTS_UI16 status = Status(desc_);
  EXPECT_TRUE(status & IEC_TASK_STATUS_VALID);
  EXPECT_TRUE(status & IEC_TASK_STATUS_WATCHDOG_ENABLED) << "on in Run";
  EXPECT_FALSE(status & IEC_TASK_STATUS_OUTPUTS_ONLY);
  EXPECT_FALSE(status & IEC_TASK_STATUS_EXCEPTION);

  // Cycle times: the demo's code takes far less than its interval.
  const RTS_UI32 last = Watch(desc_->ulLastCycleTime), average = Watch(desc_->ulAverageCycleTime);
  const RTS_UI32 shortest = Watch(desc_->ulMinCycleTime), longest = Watch(desc_->ulMaxCycleTime);
  EXPECT_GT(shortest, 0u);
  EXPECT_LE(shortest, average);
  EXPECT_LE(average, longest);
  EXPECT_LE(shortest, last);
  EXPECT_LE(last, longest);
  EXPECT_LT(average, DEMO_TASK_INTERVAL_US);
  // Jitter: the measured period minus the interval, on both sides of 0 and
  // within an interval.
  const RTS_I32 smallest = Watch(desc_->iJitterMin), largest = Watch(desc_->iJitterMax);
  const RTS_I32 jitter = Watch(desc_->iJitter);
  EXPECT_LE(smallest, largest);
  EXPECT_LE(smallest, jitter);
  EXPECT_LE(jitter, largest);
  EXPECT_GT(smallest, -static_cast<RTS_I32>(DEMO_TASK_INTERVAL_US));
  EXPECT_GT(Watch(task_->ullPeriod), 0u);

  // Around the copies of the inputs and the outputs, as the demo's code
  // calls the slots.
  const std::vector<EVENTID> events = io.taken();
  ASSERT_GE(events.size(), 8u);
  size_t first = 0;
  while (first < events.size() && events[first] != EVT_IecTaskInputsReadBegin) first++;
  ASSERT_LE(first + 4, events.size());
  EXPECT_EQ(std::vector<EVENTID>(events.begin() + first, events.begin() + first + 4),
            (std::vector<EVENTID>{EVT_IecTaskInputsReadBegin, EVT_IecTaskInputsRead, EVT_IecTaskOutputsWriteBegin,
                                  EVT_IecTaskOutputsWritten}));
}

TEST_F(DemoTask, ANewDownloadTakesTheIoUpdateSlotsAwayUntilItIsDone) {
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(AppSetState(demo_.app(), APP_STATE_RUN), ERR_OK);
  IoEvents io;
  ASSERT_TRUE(Eventually([&] { return io.taken().size() >= 8; }));
  RTS_HANDLE prepare = EventOpen(EVT_AppDownloadPrepare, CMPID_CmpApp, nullptr);
  EVTPARAM_CmpApp param{demo_.app()};
  EventPostArgs(prepare, EVTPARAMID_CmpApp, EVTVERSION_CmpApp, &param);
  EventClose(prepare);
  ASSERT_TRUE(Eventually([&] { return !(Status(desc_) & IEC_TASK_STATUS_IN_CYCLE); }));
  const size_t seen = io.taken().size();
  const RTS_UI32 cycles = Cycles();
  ASSERT_TRUE(Eventually([&] { return Cycles() >= cycles + 3; }));
  EXPECT_LE(io.taken().size(), seen + 4) << "at most the cycle that ran during the post";
  demo_.PostDownloadDone();
  const size_t before = io.taken().size();
  EXPECT_TRUE(Eventually([&] { return io.taken().size() >= before + 8; })) << "active again";
}

TEST_F(DemoTask, StoppedItRunsOutputsOnlyCyclesAndAStartResetsTheStatistics) {
  ASSERT_NO_FATAL_FAILURE(Load());
  // The application is in Stop from its creation.
  ASSERT_TRUE(Eventually([&] { return Cycles() >= 3; }));
  EXPECT_TRUE(Status(desc_) & IEC_TASK_STATUS_OUTPUTS_ONLY);
  EXPECT_FALSE(Status(desc_) & IEC_TASK_STATUS_WATCHDOG_ENABLED) << "off in Stop";
  EXPECT_EQ(Watch(desc_->ulRunCycleCount), 0u) << "no cycle ran in Run";
  EXPECT_GE(DemoCycles(), 3u) << "the code runs, to serve its outputs";

  ASSERT_EQ(AppSetState(demo_.app(), APP_STATE_RUN), ERR_OK);
  ASSERT_TRUE(Eventually([&] { return !(Status(desc_) & IEC_TASK_STATUS_OUTPUTS_ONLY); }));
  ASSERT_TRUE(Eventually([&] { return Watch(desc_->ulRunCycleCount) >= 5; }));
  EXPECT_LE(Cycles(), Watch(desc_->ulRunCycleCount) + 1) << "the start from Stop counted the cycles anew";

  ASSERT_EQ(AppStopApplication(demo_.app(), APP_DEFAULT_TIMEOUT, APP_STOP_REASON_ONLINE), ERR_OK);
  ASSERT_TRUE(Eventually([&] { return (Status(desc_) & IEC_TASK_STATUS_OUTPUTS_ONLY) != 0; }));
  const RTS_UI32 runCycles = Watch(desc_->ulRunCycleCount);
  const RTS_UI32 cycles = Cycles();
  ASSERT_TRUE(Eventually([&] { return Cycles() >= cycles + 5; })) << "it goes on cycling";
  EXPECT_EQ(Watch(desc_->ulRunCycleCount), runCycles);
  EXPECT_TRUE(Status(desc_) & IEC_TASK_STATUS_OUTPUTS_ONLY);
}

TEST_F(DemoTask, WithSimpleCycleAStoppedApplicationsTaskDoesNotRun) {
  ASSERT_NO_FATAL_FAILURE(Load("[CmpIecTask]\nSimple_Cycle=1\n"));
  std::this_thread::sleep_for(200ms);  // twenty intervals in Stop
  EXPECT_EQ(Cycles(), 0u);
  EXPECT_EQ(DemoCycles(), 0u);

  ASSERT_EQ(AppSetState(demo_.app(), APP_STATE_RUN), ERR_OK);
  ASSERT_TRUE(Eventually([&] { return DemoCycles() >= 3; })) << "the task was there all along";
  ASSERT_EQ(AppStopApplication(demo_.app(), APP_DEFAULT_TIMEOUT, APP_STOP_REASON_ONLINE), ERR_OK);
  ASSERT_TRUE(Eventually([&] { return !(Status(desc_) & IEC_TASK_STATUS_IN_CYCLE); }));
  const RTS_UI32 demoCycles = DemoCycles();
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(DemoCycles(), demoCycles + 1) << "at most the cycle that began before the stop";
}

TEST_F(DemoTask, WithTaskTraceEveryCycleIsTracedAsItsBeginAndEnd) {
  ASSERT_NO_FATAL_FAILURE(Load("[CmpIecTask]\nEnableTaskTrace=1\n"));
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE packet = TraceMgrPacketOpen("IecTaskTrace.Demo", &result);
  ASSERT_EQ(result, ERR_OK);
  // One record per task, besides the scheduler's tick record.
  std::vector<RTS_HANDLE> taskRecords;
  for (RTS_HANDLE r = TraceMgrRecordGetFirst(packet, &result); result == ERR_OK;
       r = TraceMgrRecordGetNext(packet, r, &result))
    taskRecords.push_back(r);
  ASSERT_EQ(taskRecords.size(), 2u);
  EXPECT_NE(std::find(taskRecords.begin(), taskRecords.end(), task_->hTraceRecord), taskRecords.end());
  RTS_HANDLE record = task_->hTraceRecord;
  RTS_HANDLE jitter = TraceMgrPacketOpen("IecTaskJitter.Demo.MainTask", &result);
  ASSERT_EQ(result, ERR_OK);
  int records = 0;
  for (RTS_HANDLE r = TraceMgrRecordGetFirst(jitter, &result); result == ERR_OK;
       r = TraceMgrRecordGetNext(jitter, r, &result))
    records++;
  EXPECT_EQ(records, 3);

  ASSERT_EQ(TraceMgrPacketStart(packet), ERR_OK);
  ASSERT_EQ(AppSetState(demo_.app(), APP_STATE_RUN), ERR_OK);
  std::vector<RTS_UI8> samples;
  ASSERT_TRUE(Eventually([&] {
    // Entries of a time stamp (u32) and the sample (one byte).
    RTS_UI8 buffer[40 * 5];
    RTS_UI32 size = sizeof buffer;
    TraceMgrRecordRead(packet, record, buffer, 0, &size);
    samples.clear();
    for (RTS_UI32 at = 0; at + 5 <= size; at += 5) samples.push_back(buffer[at + 4]);
    return samples.size() >= 10;
  }));
  for (size_t i = 1; i < samples.size(); i++) EXPECT_NE(samples[i], samples[i - 1]) << "begin and end alternate";
}

// A slot POU that, once asked to, stands on a "breakpoint" inside the cycle
// between the halt brackets until it is let go.
struct Halt {
  std::atomic<bool> requested{false};
  std::atomic<bool> halted{false};
  std::atomic<bool> release{false};
  std::atomic<RTS_RESULT> entered{ERR_FAILED};
  std::atomic<RTS_RESULT> left{ERR_FAILED};
};
Halt g_halt;

void HaltingPou(RTS_HANDLE hTask) {
  if (!g_halt.requested.exchange(false)) return;
  g_halt.entered = IecTaskEnterBreakpointHalt(hTask);
  g_halt.halted = true;
  while (!g_halt.release) std::this_thread::sleep_for(1ms);
  g_halt.left = IecTaskLeaveBreakpointHalt(hTask);
  g_halt.halted = false;
}

// A task halted on a breakpoint stands inside its cycle, but task gaps and
// exclusive sections pass it over; it goes on only once a section held
// meanwhile is left. The brackets work only for the calling task.
TEST_F(DemoTask, ATaskHaltedOnABreakpointIsPassedOverByTaskGapsAndWaitsForASectionToEnd) {
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(IecTaskRegisterSlotPou(task_, IEC_SLOT_INPUTS_BEGIN, reinterpret_cast<RTS_VOID_FCTPTR>(HaltingPou), 0),
            ERR_OK);
  ASSERT_EQ(AppSetState(demo_.app(), APP_STATE_RUN), ERR_OK);
  EXPECT_EQ(IecTaskEnterBreakpointHalt(task_), ERR_PARAMETER) << "not the calling task";
  EXPECT_FALSE(Watch(task_->ulFlags) & IECTASK_FLAG_NO_TASK_GAP_WAIT);

  g_halt.release = false;
  g_halt.requested = true;
  ASSERT_TRUE(Eventually([] { return g_halt.halted.load(); }));
  EXPECT_EQ(g_halt.entered.load(), ERR_OK);
  EXPECT_TRUE(Status(desc_) & IEC_TASK_STATUS_IN_CYCLE);
  EXPECT_EQ(IecTaskWaitForTaskGap(demo_.app(), 0), ERR_OK) << "the halted task does not count";
  ASSERT_EQ(IecTaskEnterExclusiveSection(demo_.app(), 0, 0, 0, 0), ERR_OK);
  const RTS_UI32 cycles = DemoCycles();
  g_halt.release = true;
  std::this_thread::sleep_for(50ms);  // five intervals
  EXPECT_TRUE(g_halt.halted.load()) << "the leave waits for the section";
  EXPECT_EQ(DemoCycles(), cycles);
  ASSERT_EQ(IecTaskLeaveExclusiveSection(demo_.app()), ERR_OK);
  ASSERT_TRUE(Eventually([] { return !g_halt.halted.load(); }));
  EXPECT_EQ(g_halt.left.load(), ERR_OK);
  EXPECT_FALSE(Watch(task_->ulFlags) & IECTASK_FLAG_NO_TASK_GAP_WAIT);
  ASSERT_TRUE(Eventually([&] { return DemoCycles() >= cycles + 3; }));
  EXPECT_EQ(IecTaskWaitForTaskGap(demo_.app(), 1000), ERR_OK);
}

}  // namespace
