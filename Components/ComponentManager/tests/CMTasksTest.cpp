// The component manager's own tasks: the hook lists in "CMHooksTask" and
// the communication cycle in "CMCommCycleTask", each walk inside an
// exception frame, so that a component whose hook faults is logged and the
// others go on.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "DeliberateFaults.h"
#include "Eventually.h"
#include "SysEvent.h"
#include "SysExcept.h"
#include "SysOut.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

// Starts a component manager with the system rows and up to three probe components, makes chosen
// probe hooks fault by a bad read, and then checks the log and what the probes recorded. The
// probes are globals, because the test and the hook functions reach them separately. Each test
// resets them before it constructs a CMTestRuntime, since the start-up hooks already run in that
// constructor. The exit hooks run when the runtime is destroyed, so their records are read only
// after its scope has closed.
#define TASK_ROWS                                                                                                      \
  CMP_ROW(SysCpuHandling), CMP_ROW(SysOut), CMP_ROW(SysTime), CMP_ROW(SysEvent), CMP_ROW(CmpMemPool), CMP_ROW(CmpLog), \
      CMP_ROW(CmpEventMgr), CMP_ROW(SysExcept), CMP_ROW(SysTask)

// A component that notes in which task each hook reached it and faults in
// the hooks it is told to.
struct Probe {
  // A positive count drops with each fault, a negative one never runs out, and zero or no entry
  // means the hook answers ERR_OK.
  std::map<RTS_UI32, int> faults;         // hook -> how many more times it faults
  std::map<RTS_UI32, std::string> tasks;  // hook -> name of the task it ran in (the last time)
  // Atomic, because the cycle task raises it while the test's own thread polls it.
  std::atomic<int> cycles{0};
  std::atomic<int> cycleFaults{0};  // how many more cycles it faults in, -1 every one
};
Probe g_probes[3];

// Falls back to "calling task" when SysTaskGetCurrent knows no task for this thread; the tests
// compare against exactly that text.
std::string CurrentTaskName() {
  RTS_HANDLE task = RTS_INVALID_HANDLE;
  if (SysTaskGetCurrent(&task) != ERR_OK) return "calling task";
  const char* name = SysTaskGetName(task, nullptr);
  return name ? name : "?";
}

// The probe's index is a template argument, so that every row has a hook function of its own that
// finds its probe without being handed a pointer.
template <int N>
RTS_RESULT ProbeHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  Probe& probe = g_probes[N];
  if (ulHook == CH_COMM_CYCLE) {
    probe.cycles++;
    const int faults = probe.cycleFaults.load();
    if (faults == 0) return ERR_OK;
    // Counted down before the read, because the faulting read does not come back here; -1 is left
    // alone and so faults in every cycle.
    if (faults > 0) probe.cycleFaults--;
    ReadAt(0x60 + N);
  } else if (ulHook < CH_ON_IMPORT || ulHook > CH_ON_UNREGISTER_INSTANCE) probe.tasks[ulHook] = CurrentTaskName();
  // Looked up after the task was noted, so a hook that faults still leaves its record. find() adds
  // no entry for hooks without a planned fault.
  auto fault = probe.faults.find(ulHook);
  if (fault != probe.faults.end() && fault->second != 0) {
    if (fault->second > 0) fault->second--;
    ReadAt(0x60 + N);
  }
  return ERR_OK;
}
template <int N>
RTS_RESULT ProbeEntry(CMP_INIT_RECORD* p) {
  // The ids 0x7100 to 0x7102 let a log entry be traced to the probe that faulted.
  return CMPInitRecord(p, 0x7100 + N, ProbeHook<N>);
}
#define PROBE_ROW(name, n) \
  { name, ProbeEntry<n>, 0 }

// Clears member by member, since the atomics make a Probe impossible to assign as a whole.
void ResetProbes() {
  for (Probe& probe : g_probes) {
    probe.faults.clear();
    probe.tasks.clear();
    probe.cycles = 0;
    probe.cycleFaults = 0;
  }
}

TEST(CMHooksTask, StartUpListsRunInTheHooksTaskAndAFaultingHookIsLoggedAndCounted) {
  ResetProbes();
  g_probes[0].faults[CH_INIT3] = 1;
  g_probes[1].faults[CH_INIT3] = 1;  // a second faulting component in the same walk
  g_probes[1].faults[CH_INIT_FINISHED] = 1;
  {
    CMTestRuntime rt({TASK_ROWS, PROBE_ROW("ProbeA", 0), PROBE_ROW("ProbeB", 1), PROBE_ROW("ProbeC", 2)}, nullptr,
                     CM_INIT_OPTION_CONFIG_OPTIONAL | CM_INIT_OPTION_HOOKS_TASK);
    // Start-up as a whole still answers ERR_OK, although two components faulted in it.
    EXPECT_EQ(rt.result(), ERR_OK);
    EXPECT_TRUE(CMTestLogContains("VALDRIN Control ready"));
    // ProbeC is the last row and never faults, so its records show that the walks got past the
    // other two.
    for (RTS_UI32 hook : {CH_INIT, CH_INIT2, CH_INIT3, CH_INIT_TASKS, CH_INIT_FINISHED})
      EXPECT_EQ(g_probes[2].tasks[hook], "CMHooksTask") << hook;
    for (RTS_UI32 hook : {CH_INIT_SYSTEM, CH_INIT_SYSTEM2})
      EXPECT_EQ(g_probes[2].tasks[hook], "calling task") << hook << ": walked outside the lists";
    EXPECT_EQ(g_probes[2].tasks.count(CH_INIT3), 1u) << "the walk went on after both faulting components";

    int handled = 0;
    for (const LOG_ENTRY& e : CMTestLogEntries()) {
      const std::string text = e.szInfo;
      if (text.find("*HANDLED EXCPT*") == std::string::npos) continue;
      handled++;
      EXPECT_EQ(e.iClassId, LOG_EXCEPTION);
      EXPECT_EQ(e.iErrorId, RTSEXCPT_ACCESS_VIOLATION);
      EXPECT_TRUE(e.CmpId == 0x7100 || e.CmpId == 0x7101) << std::hex << e.CmpId;
    }
    // Two faults in CH_INIT3 and one in CH_INIT_FINISHED.
    EXPECT_EQ(handled, 3);
    EXPECT_EQ(CMTestLogCount("*HANDLED EXCPT* <excpt>AccessViolation</excpt> in CH_INIT3"), 2);
    EXPECT_EQ(CMTestLogCount("*HANDLED EXCPT* <excpt>AccessViolation</excpt> in CH_INIT_FINISHED"), 1);
    EXPECT_TRUE(CMTestLogContains("Error: Component <cmp>ProbeA</cmp> init (4) failed"));
    EXPECT_TRUE(CMTestLogContains("Error: Component <cmp>ProbeB</cmp> init (4) failed"));
    EXPECT_FALSE(CMTestLogContains("init (1000) failed")) << "CH_INIT_FINISHED is no initialisation hook";
    // Two components failed, but the switch to safe mode is logged once for the walk.
    EXPECT_EQ(CMTestLogCount("Init components failed. Switch to safe mode!"), 1);
  }
  EXPECT_EQ(g_probes[2].tasks[CH_EXIT], "calling task") << "exit lists without their option";
}

TEST(CMHooksTask, ExitListsRunInTheHooksTaskExceptTheLastOnes) {
  ResetProbes();
  g_probes[0].faults[CH_EXIT3] = 1;
  {
    CMTestRuntime rt({TASK_ROWS, PROBE_ROW("ProbeA", 0), PROBE_ROW("ProbeB", 1)}, nullptr,
                     CM_INIT_OPTION_CONFIG_OPTIONAL | CM_INIT_OPTION_EXIT_HOOKS_TASK);
    // Without CM_INIT_OPTION_HOOKS_TASK the start-up lists stay in the calling task; each option
    // governs its own direction.
    EXPECT_EQ(g_probes[1].tasks[CH_INIT3], "calling task");
  }
  for (RTS_UI32 hook : {CH_EXIT_COMM, CH_EXIT_TASKS, CH_EXIT3, CH_EXIT2, CH_EXIT})
    EXPECT_EQ(g_probes[1].tasks[hook], "CMHooksTask") << hook;
  for (RTS_UI32 hook : {CH_EXIT_SYSTEM2, CH_EXIT_SYSTEM}) EXPECT_EQ(g_probes[1].tasks[hook], "calling task") << hook;
}

TEST(CMHooksTask, WithoutTheTaskComponentTheListsRunInTheCallingTask) {
  ResetProbes();
  // No SysTask row here, so both options are set and neither can take effect.
  CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpLog), PROBE_ROW("ProbeA", 0)}, nullptr,
                   CM_INIT_OPTION_CONFIG_OPTIONAL | CM_INIT_OPTION_HOOKS_TASK | CM_INIT_OPTION_EXIT_HOOKS_TASK);
  EXPECT_EQ(rt.result(), ERR_OK);
  EXPECT_EQ(g_probes[0].tasks[CH_INIT3], "calling task");
  EXPECT_TRUE(CMTestLogContains("VALDRIN Control ready"));
}

TEST(CMCommCycleTask, CyclesInItsTaskAndLogsAComponentsExceptionsTwiceThenOnceThatItStops) {
  ResetProbes();
  g_probes[1].cycleFaults = -1;
  CMTestRuntime rt({TASK_ROWS, PROBE_ROW("ProbeA", 0), PROBE_ROW("ProbeB", 1), PROBE_ROW("ProbeC", 2)}, nullptr,
                   CM_INIT_OPTION_CONFIG_OPTIONAL | CM_INIT_OPTION_COMMCYCLE_TASK);
  ASSERT_EQ(rt.result(), ERR_OK);
  ASSERT_TRUE(Eventually([] { return g_probes[1].cycles.load() >= 6; }));
  // ProbeA counts before ProbeB in each walk, so it can't be behind.
  EXPECT_GE(g_probes[0].cycles.load(), 6) << "every walk starts from the first component";
  EXPECT_EQ(g_probes[2].cycles.load(), 0) << "nothing after the faulting component in a walk";
  // Of six or more faults the first two are logged in full, the third brings the "Stop logging"
  // line and later ones nothing.
  EXPECT_EQ(CMTestLogCount("*HANDLED EXCPT* <excpt>AccessViolation</excpt> in CH_COMM_CYCLE"), 2);
  EXPECT_EQ(CMTestLogCount("More than 2 exceptions in CH_COMM_CYCLE: Stop logging"), 1);

  // After another component's exception, the first one's are logged anew.
  g_probes[0].cycleFaults = 1;
  // The count reaches zero just before ProbeA's read, so its fault may not be logged yet at this
  // point.
  ASSERT_TRUE(Eventually([] { return g_probes[0].cycleFaults.load() == 0; }));
  const int cycles = g_probes[1].cycles.load();
  // From a count of c, the faults at c+1 and c+2 are logged and c+3 brings the stop line. Only the
  // step to c+4 proves that the handling of c+3 is over.
  ASSERT_TRUE(Eventually([cycles] { return g_probes[1].cycles.load() > cycles + 3; }));
  // Two from before, one of ProbeA and two of ProbeB after its count began again.
  EXPECT_EQ(CMTestLogCount("*HANDLED EXCPT* <excpt>AccessViolation</excpt> in CH_COMM_CYCLE"), 2 + 1 + 2);
  EXPECT_EQ(CMTestLogCount("More than 2 exceptions in CH_COMM_CYCLE: Stop logging"), 2);
}

}  // namespace
