// The scheduler's work on an application's tasks as a whole (deleting the
// operating-system tasks of halted tasks and making them anew), the
// schedule logger "ScheduleLog" and the tick's record in the task trace.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BusyWait.h"
#include "CmpLog.h"
#include "CmpTraceMgr.h"
#include "SchedTestRuntime.h"
#include "SysCpuMultiCore.h"

namespace {

// The application is in state RUN, but its download code has not run yet, so each test decides
// whether and when the busy task comes into being.
class HaltedTasks : public SchedTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(busy_.Load("BusyWait", IEC_BUSY_IMAGE));
    // vars_ points into the image that busy_ has loaded, so it is valid only while busy_ stays
    // loaded.
    vars_ = busy_.Symbol<BUSY_VARIABLES>("g_busy");
    // Each cycle of the busy task outlasts its watchdog.
    vars_->ulBusyUs = 300000;
    ASSERT_EQ(AppSetState(busy_.app(), APP_STATE_RUN), ERR_OK);
  }
  LoadedApp busy_;
  BUSY_VARIABLES* vars_ = nullptr;
};

// Two tasks of one application are compared: the busy task is driven into its watchdog exception
// while the quick one keeps running. Only the first may lose its operating-system task, and only a
// restart with 0 as its second argument gives it a new one.
TEST_F(HaltedTasks, OnlyTasksInExceptionLoseTheirOperatingSystemTaskAndARestartMakesItAnew) {
  // A second task that returns at once, described before the busy task
  // runs and writes its own description.
  const auto* busyDesc = busy_.Symbol<IEC_TASK_DESC>("g_busyTask");
  // The scratch array lies in the application's own memory, where a description has to be. It
  // starts as a copy of the busy task's description, so only the fields that differ are set below.
  auto* quickDesc = reinterpret_cast<IEC_TASK_DESC*>(vars_->aullScratch);
  *quickDesc = *busyDesc;
  // The name is stored directly behind the description in the same scratch array, so it stays
  // valid as long as the description does.
  quickDesc->pszName = reinterpret_cast<const char*>(quickDesc + 1);
  memcpy(quickDesc + 1, "QuickTask", sizeof "QuickTask");
  quickDesc->pfEntry = reinterpret_cast<IEC_FUNCTION>(busy_.Function("BusyQuickEntry"));
  // The copied description has the watchdog on; without this line the quick task could come into
  // exception as well and would no longer be the one that runs.
  quickDesc->bWatchdog = 0;
  ASSERT_EQ(busy_.RunDownloadPou(), ERR_OK);
  IEC_TASK* busy = TaskNamed(busy_.app(), BUSY_TASK_NAME);
  ASSERT_NE(busy, nullptr);
  // Starting from ERR_FAILED, the check below passes only if the creation itself has reported
  // success.
  RTS_RESULT result = ERR_FAILED;
  IEC_TASK* quick = IecTaskGetDesc(IecTaskCreate(busy_.app(), quickDesc, &result));
  ASSERT_EQ(result, ERR_OK);
  ASSERT_EQ(IecTaskEnableSchedulingAll(busy_.app()), ERR_OK);
  // Both conditions are needed: the exception flag is looked for in the task's flags, the end of
  // its cycle in the description's status. A busy cycle lasts 300 ms, so the exception may be seen
  // while the cycle is still going on.
  ASSERT_TRUE(Eventually([&] {
    return (Flags(busy) & IECTASK_FLAG_IN_EXCEPTION) && !(Status(busy->pTaskDesc) & IEC_TASK_STATUS_IN_CYCLE);
  }));

  EXPECT_EQ(SchedDeleteHaltedTasks(busy_.app()), ERR_OK);
  EXPECT_FALSE(IsHandleValid(RecordOf(busy)->hOSTask)) << "the task in exception";
  EXPECT_TRUE(IsHandleValid(RecordOf(quick)->hOSTask)) << "the task that runs";
  // The status in the description follows the operating-system task: VALID goes with it here and
  // comes back with the restart below.
  EXPECT_FALSE(Status(busy->pTaskDesc) & IEC_TASK_STATUS_VALID);
  EXPECT_EQ(SchedDeleteHaltedTasks(nullptr), ERR_PARAMETER);

  // Kept: nothing is made.
  EXPECT_EQ(SchedRestartTasks(busy_.app(), 1), ERR_OK);
  // With 1 as the second argument the restart still answers ERR_OK, so the missing handle is the
  // only sign that the halted task was left as it was.
  EXPECT_FALSE(IsHandleValid(RecordOf(busy)->hOSTask));

  // The handle is remembered, because a valid handle alone would not show whether the running task
  // kept its operating-system task or was given another.
  const RTS_HANDLE quickOs = RecordOf(quick)->hOSTask;
  // ERR_TASK_DISABLED is the expected answer here, not ERR_OK. Disabling the task first makes the
  // later check of SCHEDULING_DISABLED a test of the restart rather than of the state before it.
  ASSERT_EQ(SchedDisableTask(RecordOf(busy)), ERR_TASK_DISABLED);
  ASSERT_EQ(SchedRestartTasks(busy_.app(), 0), ERR_OK);
  EXPECT_TRUE(IsHandleValid(RecordOf(busy)->hOSTask));
  EXPECT_EQ(RecordOf(quick)->hOSTask, quickOs) << "a task that has one keeps it";
  // The status is read once, so that the three checks below judge the same moment.
  const RTS_UI16 status = Status(busy->pTaskDesc);
  EXPECT_TRUE(status & IEC_TASK_STATUS_VALID);
  EXPECT_TRUE(status & IEC_TASK_STATUS_OS_TASK_NOT_RUNNING) << "made suspended, as at its creation";
  EXPECT_FALSE(status & IEC_TASK_STATUS_ACTIVATED);
  EXPECT_FALSE(Flags(busy) & IECTASK_FLAG_SCHEDULING_DISABLED);
  EXPECT_EQ(SchedRestartTasks(nullptr, 0), ERR_PARAMETER);

  EXPECT_TRUE(Flags(busy) & IECTASK_FLAG_OS_TASK_SUSPENDED) << "held until its release";
}

// Parking an application's tasks holds the binding of "IEC-Tasks" back
// only while it is downloading with code initialisation; releasing them
// binds the group again.
TEST_F(HaltedTasks, TheBindingOfIecTasksIsHeldBackOnlyForADownloadThatInitialisesTheCode) {
  const RTS_HANDLE group = SysMCFindTaskGroup(SYSMC_TASKGROUP_IEC, 1, nullptr);
  ASSERT_TRUE(IsHandleValid(group));
  // The group's handle is used as a pointer to its record, and the option bit is read anew at each
  // call, since parking and releasing change it between the calls.
  auto deferred = [&] {
    return (Watch(static_cast<SYSMC_TASKGROUP*>(group)->ulOptions) & SYSMC_TASKGROUP_OPT_BINDING_DEFERRED) != 0;
  };
  struct Case {
    const char* what;
    RTS_UI32 states;
    bool held;
  } cases[] = {
      {"download with code initialisation", APP_OP_STATE_DOWNLOAD | APP_OP_STATE_CODE_INIT, true},
      {"download without code initialisation", APP_OP_STATE_DOWNLOAD, false},
      {"code initialisation alone", APP_OP_STATE_CODE_INIT, false},
      {"neither", 0, false},
  };
  // The bit is checked twice in each round, between parking and releasing and again after the
  // release. The download code never runs in this test, so no busy task disturbs it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.states != 0) AppSetOperatingState(busy_.app(), c.states);
    ASSERT_EQ(SchedParkTasks(busy_.app()), ERR_OK);
    EXPECT_EQ(deferred(), c.held);
    EXPECT_EQ(SchedReleaseTasks(busy_.app()), ERR_OK);
    EXPECT_FALSE(deferred());
    // Both bits are cleared whichever were set; otherwise the download state of one case would
    // leak into the next and turn "code initialisation alone" into the combined case.
    AppClearOperatingState(busy_.app(), APP_OP_STATE_DOWNLOAD | APP_OP_STATE_CODE_INIT);
  }
}

class ScheduleLog : public SchedTest {};

// The tasks run with the logger switched on, and the log is polled until each expected kind of
// line has appeared once. The order of the lines is not checked.
TEST_F(ScheduleLog, WithTheLoggerTheTickAndEachTasksWaitAreTraced) {
  ASSERT_NO_FATAL_FAILURE(Start("[CmpSchedule]\nEnableLogger=1\n"));
  LoadedApp tasks;
  ASSERT_TRUE(SetUp(tasks, "Tasks", IEC_TASKS_IMAGE));
  // The arrows are compared in the escaped form in which the log holds them: "<-" is "&lt;-" and
  // "->" is "-&gt;". A change to how lines are escaped would break these texts.
  for (const std::string& line : {std::string("#### Schedule tick ####"),
                                  std::string("    <task>") + TASKS_CYCLIC_NAME + "</task>: Task end &lt;-",
                                  std::string("    <task>") + TASKS_CYCLIC_NAME + "</task>: Task start-&gt;",
                                  std::string("    <task>") + TASKS_FREEWHEELING_NAME + "</task>: Task start-&gt;"}) {
    EXPECT_TRUE(Eventually([&] { return Has(Lines("ScheduleLog"), line); })) << line;
  }
  EXPECT_FALSE(CMTestLogContains("#### Schedule tick ####")) << "the standard log has no trace lines";
}

TEST_F(ScheduleLog, WithoutTheSettingThereIsNoScheduleLogger) {
  ASSERT_NO_FATAL_FAILURE(Start());
  LoadedApp tasks;
  ASSERT_TRUE(SetUp(tasks, "Tasks", IEC_TASKS_IMAGE));
  // The result starts as ERR_OK, so only LogOpen can turn it into the error that is expected.
  RTS_RESULT result = ERR_OK;
  LogOpen("ScheduleLog", &result);
  EXPECT_NE(result, ERR_OK);
}

// The scheduler's records are found by elimination: whatever a packet holds beyond the trace
// records of the application's tasks must be the scheduler's.
class TickTrace : public SchedTest {
 protected:
  // The records of the packet that belong to none of the application's
  // tasks.
  static std::vector<RTS_HANDLE> OtherRecords(RTS_HANDLE hPacket, APPLICATION* pApp) {
    // The task records are collected first, then the packet is walked and each record not among
    // them is kept. The order of the packet is preserved, and the time-slicing test relies on it
    // to tell the two records apart.
    std::vector<RTS_HANDLE> tasks;
    RTS_RESULT result = ERR_OK;
    // Both walks end when the iterator reports something other than ERR_OK, so the result is
    // tested before the handle is used.
    for (RTS_HANDLE h = IecTaskGetFirst(pApp, &result); result == ERR_OK; h = IecTaskGetNext(pApp, h, &result))
      tasks.push_back(IecTaskGetDesc(h)->hTraceRecord);
    std::vector<RTS_HANDLE> others;
    for (RTS_HANDLE r = TraceMgrRecordGetFirst(hPacket, &result); result == ERR_OK;
         r = TraceMgrRecordGetNext(hPacket, r, &result))
      if (std::find(tasks.begin(), tasks.end(), r) == tasks.end()) others.push_back(r);
    return others;
  }
  static std::vector<RTS_UI8> Samples(RTS_HANDLE hPacket, RTS_HANDLE hRecord) {
    // Entries of a time stamp (u32) and the sample (one byte).
    RTS_UI8 buffer[64 * 5];
    // The size goes in as the capacity, 64 * 5 = 320 bytes, and comes back as the number of bytes
    // read, which bounds the loop below.
    RTS_UI32 size = sizeof buffer;
    TraceMgrRecordRead(hPacket, hRecord, buffer, 0, &size);
    std::vector<RTS_UI8> samples;
    // An entry takes five bytes, with the sample behind the four bytes of time stamp. An
    // incomplete entry at the end is left out: with 12 bytes the entries at 0 and 5 are taken, and
    // the one at 10 would need 15.
    for (RTS_UI32 at = 0; at + 5 <= size; at += 5) samples.push_back(buffer[at + 4]);
    return samples;
  }
};

// The tick writes 1 and then 0, so two equal neighbours would mean a lost or doubled sample. The
// second half deletes the packet and checks which new packet is taken up.
TEST_F(TickTrace, EveryTickIsTracedAsItsBeginAndEndInTheFirstTaskTracePacket) {
  ASSERT_NO_FATAL_FAILURE(Start("[CmpIecTask]\nEnableTaskTrace=1\n"));
  LoadedApp tasks;
  ASSERT_TRUE(SetUp(tasks, "Tasks", IEC_TASKS_IMAGE));
  RTS_RESULT result = ERR_FAILED;
  // The packet exists once the application is loaded with task tracing on; its name is the
  // task-trace prefix followed by the application's name.
  const RTS_HANDLE packet = TraceMgrPacketOpen("IecTaskTrace.Tasks", &result);
  ASSERT_EQ(result, ERR_OK);
  const std::vector<RTS_HANDLE> tick = OtherRecords(packet, tasks.app());
  // Time slicing is off in this configuration, so the record of the windows must be missing.
  ASSERT_EQ(tick.size(), 1u) << "the scheduler's one record";
  ASSERT_EQ(TraceMgrPacketStart(packet), ERR_OK);
  std::vector<RTS_UI8> samples;
  ASSERT_TRUE(Eventually([&] {
    // The samples are kept from the last poll, so the loop below checks exactly those that ended
    // the wait. Twenty samples stand for ten ticks.
    samples = Samples(packet, tick[0]);
    return samples.size() >= 20;
  }));
  for (size_t i = 0; i < samples.size(); i++) {
    EXPECT_LE(samples[i], 1u) << i;
    // Only neighbours are compared, because the trace may start between a begin and its end and
    // the first sample may be either value.
    if (i > 0) {
      EXPECT_NE(samples[i], samples[i - 1]) << "begin and end alternate, at " << i;
    }
  }

  // Once that packet is gone, the next task-trace packet gets the record;
  // a packet of another name does not.
  ASSERT_EQ(TraceMgrPacketDelete(packet), ERR_OK);
  // The order matters: "OtherTrace" is made while the scheduler holds no packet, so that it stays
  // empty is due to its name. Made second, it would be turned down merely because a packet is
  // already held.
  for (const char* name : {"OtherTrace", "IecTaskTrace.Later"}) {
    TRACE_PACKET_CONFIG config{};
    config.pszName = const_cast<char*>(name);
    config.ulBufferEntries = 64;
    config.ulEveryNCycles = 1;
    const RTS_HANDLE made = TraceMgrPacketCreate(&config, &result);
    ASSERT_EQ(result, ERR_OK) << name;
    // The test adds no record to the new packet itself, so finding a first one means that the
    // scheduler has put it there.
    TraceMgrRecordGetFirst(made, &result);
    EXPECT_EQ(result == ERR_OK, strcmp(name, "IecTaskTrace.Later") == 0) << name;
  }
}

// With time slicing the packet also gets the windows: 1 at each begin of a
// PLC window, 0 at each end.
TEST_F(TickTrace, WithTimeSlicingTheWindowsAreTracedToo) {
  ASSERT_NO_FATAL_FAILURE(Start("[CmpIecTask]\nEnableTaskTrace=1\n[CmpSchedule]\nTimeslicing.Mode=Internal\n"));
  LoadedApp tasks;
  ASSERT_TRUE(SetUp(tasks, "Tasks", IEC_TASKS_IMAGE));
  RTS_RESULT result = ERR_FAILED;
  const RTS_HANDLE packet = TraceMgrPacketOpen("IecTaskTrace.Tasks", &result);
  ASSERT_EQ(result, ERR_OK);
  const std::vector<RTS_HANDLE> records = OtherRecords(packet, tasks.app());
  ASSERT_EQ(records.size(), 2u) << "the tick and the windows";
  ASSERT_EQ(TraceMgrPacketStart(packet), ERR_OK);
  std::vector<RTS_UI8> samples;
  ASSERT_TRUE(Eventually([&] {
    // The scheduler adds the tick's record before that of the windows, so index 0 is the tick and
    // index 1 the windows.
    samples = Samples(packet, records[1]);
    return samples.size() >= 10;
  }));
  for (size_t i = 1; i < samples.size(); i++) {
    EXPECT_LE(samples[i], 1u) << i;
    EXPECT_NE(samples[i], samples[i - 1]) << "begins and ends alternate, at " << i;
  }
}

}  // namespace
