// Multi-core task groups: the core-set text, the binding rules, groups from
// the configuration pinning their tasks, the book-keeping of groups and core
// sets, and the load traces.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpTraceMgr.h"
#include "Eventually.h"
#include "SysCpuHandling.h"
#include "SysCpuMultiCoreInternal.h"
#include "SysOut.h"
#include "SysTask.h"
#include "SysTime.h"
#include "TestDevice.h"

namespace {

using namespace std::chrono_literals;

// The components a runtime needs for these tests. It is a macro because the rows are pasted into
// the braces of the CMTestRuntime constructor call.
#define MC_ROWS                                                                                       \
  CMP_ROW(SysCpuHandling), CMP_ROW(SysOut), CMP_ROW(SysTime), CMP_ROW(CmpEventMgr), CMP_ROW(SysTask), \
      CMP_ROW(CmpTraceMgr), CMP_ROW(SysCpuMultiCore)

// A board of a chosen number of cores for the scope (host setting of the
// kernel stand-in, read when the component starts).
class Board {
 public:
  // Has to be constructed before the CMTestRuntime of the same scope, otherwise the component
  // starts without the chosen count. Being declared first, it is also destroyed last.
  explicit Board(int cores) { setenv("VALDRIN_CORES", std::to_string(cores).c_str(), 1); }
  ~Board() { unsetenv("VALDRIN_CORES"); }
};

// Returns the first word only, enough for cores 0 to 31. The words start with odd patterns, so a
// parser that reports success without writing them fails the comparison.
RTS_UI32 Bits(const char* text, RTS_UI32 cores, RTS_RESULT* result) {
  RTS_UI32 words[2] = {0xDEAD, 0xBEEF};
  *result = SysMCParseCoreSetText(text, cores, words, 2);
  return words[0];
}

// With four cores MAXCOREID stands for 3, so "{MAXCOREID-1}" is core 2, bit mask 0x4, and
// "{1..MAXCOREID-1}" is cores 1 and 2, mask 0x6. An empty set and a repeated core are accepted.
// Among the refused texts, 4294967296 is 2 to the power of 32 and would become core 0 if it were
// cut to 32 bits, and a range cannot be combined with further cores.
TEST(SysMCCoreSetText, TextsAndWhatTheyMeanOnAFourCoreDevice) {
  struct Case {
    const char* text;
    RTS_RESULT result;
    RTS_UI32 cores;  // bit n = core n
  } cases[] = {
      {"{0..MAXCOREID}", ERR_OK, 0xF},
      {"{MAXCOREID-1}", ERR_OK, 0x4},
      {"{1,3}", ERR_OK, 0xA},
      {"{MAXCOREID-1..MAXCOREID}", ERR_OK, 0xC},
      {"{1..MAXCOREID-1}", ERR_OK, 0x6},
      {" {\t0 ,\r\n1\v\f} ", ERR_OK, 0x3},
      {"{}", ERR_OK, 0x0},
      {"{2,2}", ERR_OK, 0x4},
      // Refused.
      {"{1..2,5}", ERR_PARAMETER, 0},
      {"{4}", ERR_PARAMETER, 0},
      {"0,1", ERR_PARAMETER, 0},
      {"{0,1", ERR_PARAMETER, 0},
      {"0,1}", ERR_PARAMETER, 0},
      {"{0,,1}", ERR_PARAMETER, 0},
      {"{,}", ERR_PARAMETER, 0},
      {"{0}x", ERR_PARAMETER, 0},
      {"{a}", ERR_PARAMETER, 0},
      {"{-1}", ERR_PARAMETER, 0},
      {"{0-1}", ERR_PARAMETER, 0},
      {"{3..1}", ERR_PARAMETER, 0},
      {"{0...1}", ERR_PARAMETER, 0},
      {"{1.2}", ERR_PARAMETER, 0},
      {"{MAXCOREIDX}", ERR_PARAMETER, 0},
      {"{maxcoreid}", ERR_PARAMETER, 0},
      {"{4294967296}", ERR_PARAMETER, 0},
      {"{99999999999999999999}", ERR_PARAMETER, 0},
      {"{0..4294967295}", ERR_PARAMETER, 0},
      {"", ERR_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    RTS_RESULT result;
    const RTS_UI32 bits = Bits(c.text, 4, &result);
    EXPECT_EQ(result, c.result) << c.text;
    // For a refused text only the result counts; what the words hold then is left open.
    if (c.result == ERR_OK) {
      EXPECT_EQ(bits, c.cores) << c.text;
    }
  }
  RTS_UI32 words[2];
  EXPECT_EQ(SysMCParseCoreSetText(nullptr, 4, words, 2), ERR_PARAMETER);
  // On 40 cores MAXCOREID is 39. Core 33 is bit 33 - 32 = 1 and core 39 is bit 7 of the second
  // word, while the first word has to be cleared.
  EXPECT_EQ(SysMCParseCoreSetText("{33,MAXCOREID}", 40, words, 2), ERR_OK);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], (1u << 1) | (1u << 7)) << "cores beyond 31 in the second word";
}

using SysCpuMultiCoreTest = DeviceTest;

// A group handle is the address of the group's internal structure, which lets the tests look at
// its task list directly.
SYSMC_TASKGROUP* GroupOf(RTS_HANDLE h) { return static_cast<SYSMC_TASKGROUP*>(h); }

// The core a task's entry in its group records.
RTS_UI32 EntryCore(RTS_HANDLE group, RTS_HANDLE task) {
  RTS_HANDLE list = GroupOf(group)->hTaskList;
  for (void* b = MemPoolGetFirstUsedBlock(list, nullptr); b; b = MemPoolGetNextUsedBlock(list, b, nullptr)) {
    auto* entry = static_cast<SYSMC_TASK_ENTRY*>(b);
    if (entry->hTask == task) return entry->ulCore;
  }
  return 0xBAD;
}

// The core the platform has the task's thread on (SYSMC_NO_CORE: all).
RTS_UI32 ThreadCore(RTS_HANDLE task) {
  SYSMC_BD* set = SysMCBDAlloc(nullptr);
  SysMCGetTaskBinding(task, set);
  // Only a set of exactly one core counts as bound. A thread allowed on two cores would be
  // reported like one allowed on all of them.
  const RTS_UI32 core = SysMCBDCount(set, nullptr) == 1 ? SysMCBDGetFirstID(set, nullptr) : SYSMC_NO_CORE;
  SysMCBDFree(set);
  return core;
}

// Sleeps in short steps until bExit is set, so the task exists as long as the test needs it and
// ends soon after SysTaskExit asks for it.
void Idle(SYS_TASK_PARAM* p) {
  while (!__atomic_load_n(&p->bExit, __ATOMIC_SEQ_CST)) SysTaskWaitSleep(p->hTask, 1);
  SysTaskEnd(p->hTask, 0);
}

// Creates the task without a group, so the test decides when and to which group it is bound.
RTS_HANDLE IdleTask(const char* name, RTS_UI32 priority) {
  return SysTaskCreate(name, Idle, nullptr, priority, 0, 0, nullptr, nullptr);
}

// The sequential and next-core rules on a four-core device whose "System"
// group is on core 0. Each group is made with its options and core-set
// text, then each of its tasks is bound; the cores are read from the
// group's entries and from the platform afterwards.
TEST_F(SysCpuMultiCoreTest, BindingRulesOnAFourCoreDevice) {
  // Short name that keeps the table readable; it stands for "no single core" in both the entry and
  // the thread column.
  constexpr RTS_UI32 X = SYSMC_NO_CORE;
  // The two cores are listed apart because they can differ: a free floating group with cores 1 and
  // 3 puts the thread on 1 but records no core in the entry.
  struct TaskRow {
    RTS_UI32 priority;
    RTS_RESULT bind;
    RTS_UI32 entryCore, threadCore;
  };
  // As the rules below show, options 0, 1 and 2 make a group free floating, sequential or fixed,
  // and 0x200 added to them makes it an IEC group. setResult is what setting the core set returns,
  // before any task is bound.
  struct GroupRow {
    RTS_UI32 options;
    const char* coreSet;
    RTS_RESULT setResult;
    std::vector<TaskRow> tasks;
  };
  // The groups of a case share one runtime and are made in the listed order, which the turn-taking
  // rules depend on. With IEC cores 1 to 3, four fixed IEC groups get 1, 2, 3 and then 1 again. In
  // the first sequential case the priorities 10, 5 and 20 share cores 0 to 2: the most urgent, 5,
  // gets core 1 next to the System core, then 10 gets core 2 and 20 wraps round to core 0.
  struct Case {
    const char* rule;
    const char* iecCoreSet;
    std::vector<GroupRow> groups;
  } cases[] = {
      {"fixed IEC groups without cores take the IEC cores in turn",
       "{1..3}",
       {{0x202, "{}", ERR_OK, {{50, ERR_OK, 1, 1}}},
        {0x202, "{}", ERR_OK, {{50, ERR_OK, 2, 2}}},
        {0x202, "{}", ERR_OK, {{50, ERR_OK, 3, 3}}},
        {0x202, "{}", ERR_OK, {{50, ERR_OK, 1, 1}}}}},
      {"fixed groups without cores take the next usable core after the System group's",
       "{0..MAXCOREID}",
       {{0x2, "{}", ERR_OK, {{50, ERR_OK, 1, 1}}},
        {0x2, "{}", ERR_OK, {{50, ERR_OK, 2, 2}}},
        {0x2, "{}", ERR_OK, {{50, ERR_OK, 3, 3}}},
        {0x2, "{}", ERR_OK, {{50, ERR_OK, 0, 0}}}}},
      {"sequential: the most urgent task next to the System core, the others in list order",
       "{0..MAXCOREID}",
       {{0x1, "{0,1,2}", ERR_OK, {{10, ERR_OK, 2, 2}, {5, ERR_OK, 1, 1}, {20, ERR_OK, 0, 0}}}}},
      {"sequential IEC group without cores spreads over the IEC core set",
       "{1..3}",
       {{0x201, "{}", ERR_OK, {{10, ERR_OK, 2, 2}, {5, ERR_OK, 1, 1}, {30, ERR_OK, 3, 3}}}}},
      {"sequential group without cores uses every core but the last",
       "{0..MAXCOREID}",
       {{0x1, "{}", ERR_OK, {{7, ERR_OK, 1, 1}, {8, ERR_OK, 2, 2}, {9, ERR_OK, 0, 0}}}}},
      {"fixed group with one core binds every task to it",
       "{0..MAXCOREID}",
       {{0x2, "{3}", ERR_OK, {{50, ERR_OK, 3, 3}, {60, ERR_OK, 3, 3}}}}},
      {"fixed group with two cores cannot bind", "{0..MAXCOREID}", {{0x2, "{1,2}", ERR_OK, {{50, ERR_FAILED, X, X}}}}},
      {"free floating with one core cannot bind", "{0..MAXCOREID}", {{0x0, "{2}", ERR_OK, {{50, ERR_FAILED, X, X}}}}},
      {"free floating with two cores binds the thread to the first, the entry to none",
       "{0..MAXCOREID}",
       {{0x0, "{1,3}", ERR_OK, {{50, ERR_OK, X, 1}}}}},
      {"free floating without cores binds nothing", "{0..MAXCOREID}", {{0x0, "{}", ERR_OK, {{50, ERR_OK, X, X}}}}},
      {"an IEC group must meet the IEC core set", "{1..3}", {{0x202, "{0}", ERR_FAILED, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    Board board(4);
    device_.writeConfig(std::string("[SysCpuMultiCore]\nIecCoreSet=") + c.iecCoreSet + "\n");
    // A fresh runtime for each case, so no case inherits the turn position or the groups of the
    // one before. The configuration has to be written first, as it is read at the start.
    CMTestRuntime rt({MC_ROWS}, TestDevice::kConfigFile, 0);
    ASSERT_EQ(rt.result(), ERR_OK);
    std::vector<RTS_HANDLE> tasks;
    int index = 0;
    for (const GroupRow& g : c.groups) {
      const std::string name = "Group" + std::to_string(index++);
      RTS_RESULT result;
      RTS_HANDLE group = SysMCCreateTaskGroup(name.c_str(), g.options, &result);
      ASSERT_EQ(result, ERR_OK);
      SYSMC_BD* set = SysMCBDAlloc(nullptr);
      // Parses straight into the bits of the core set; one word is enough for four cores.
      ASSERT_EQ(SysMCParseCoreSetText(g.coreSet, 4, &set->bits.ulBits, 1), ERR_OK);
      EXPECT_EQ(SysMCSetTaskGroupCoreSet(group, set), g.setResult) << name;
      // Freed while the group is still in use below, so the group must not depend on this set any
      // more.
      SysMCBDFree(set);
      std::vector<RTS_HANDLE> groupTasks;
      for (const TaskRow& t : g.tasks) {
        groupTasks.push_back(IdleTask("Bound", t.priority));
        EXPECT_EQ(SysMCBindTaskToGroup(groupTasks.back(), group), t.bind) << name;
      }
      // The cores are read only after the last task is bound, because a later and more urgent task
      // can move the earlier ones. In the priorities 10, 5 and 20 the first task ends on core 2
      // only because 5 has taken core 1.
      for (size_t i = 0; i < g.tasks.size(); i++) {
        // A task whose binding was refused is not looked up in the group; its expected entry is X
        // by definition. The thread is checked in both cases and must have stayed unbound.
        const RTS_UI32 entry = g.tasks[i].bind == ERR_OK ? EntryCore(group, groupTasks[i]) : X;
        EXPECT_EQ(entry, g.tasks[i].entryCore) << name << " task " << i;
        EXPECT_EQ(ThreadCore(groupTasks[i]), g.tasks[i].threadCore) << name << " task " << i;
      }
      tasks.insert(tasks.end(), groupTasks.begin(), groupTasks.end());
    }
    // The tasks have to end inside the loop body, while the runtime that made them still exists.
    for (RTS_HANDLE task : tasks) SysTaskExit(task, 0);
  }
}

// Filled by Probe in the task's thread and read by the test. The plain fields may only be read
// once done is true. The start values, -1 for first and 99 for currentResult, are none that a
// successful probe leaves behind.
struct Pinned {
  std::atomic<bool> done{false};
  int cores = 0, first = -1;
  RTS_UI32 current = 0;
  RTS_RESULT currentResult = 99;
};

void Probe(SYS_TASK_PARAM* p) {
  auto* pinned = static_cast<Pinned*>(p->pParam);
  cpu_set_t set;
  // Process id 0 means the calling thread, so the mask is that of the task itself and not of the
  // test's thread.
  sched_getaffinity(0, sizeof set, &set);
  pinned->cores = CPU_COUNT(&set);
  // Stops at the lowest core in the mask. For a pinned task that is its only one.
  for (int c = 0; c < CPU_SETSIZE && pinned->first < 0; c++)
    if (CPU_ISSET(c, &set)) pinned->first = c;
  pinned->current = SysMCGetCurrentCoreID(&pinned->currentResult);
  // Has to stay the last write to the structure: the atomic store makes the fields written before
  // it visible to a thread that has seen done as true.
  pinned->done = true;
  SysTaskEnd(p->hTask, 0);
}

// Runs the same probe in a task of the configured group and in a task without a group, so the
// difference between them comes from the group alone. MAXCOREID is core 3 on the four-core board.
TEST_F(SysCpuMultiCoreTest, AConfiguredCoreSetPinsItsTasks) {
  Board board(4);
  device_.writeConfig(
      "[SysCpuMultiCore]\nTaskGroup.0.Name=Pinned\nTaskGroup.0.Option=2\nTaskGroup.0.CoreSet={MAXCOREID}\n");
  CMTestRuntime rt({MC_ROWS}, TestDevice::kConfigFile, 0);
  ASSERT_EQ(rt.result(), ERR_OK);
  EXPECT_TRUE(CMTestLogContains("MultiCore support: [activated], all cores are used"));
  EXPECT_TRUE(CMTestLogContains("Number of available cores: 4"));

  Pinned pinned, free;
  RTS_RESULT result;
  // Naming the group at creation is enough; no separate bind call is made.
  RTS_HANDLE inGroup = SysTaskCreateInGroup("PinnedTask", "Pinned", Probe, &pinned, 100, 0, 0, nullptr, &result);
  ASSERT_EQ(result, ERR_OK);
  RTS_HANDLE unbound = SysTaskCreate("FreeTask", Probe, &free, 100, 0, 0, nullptr, &result);
  // The tasks do not run the probe until they are resumed, so both exist before either one
  // reports.
  SysTaskResume(inGroup);
  SysTaskResume(unbound);
  // The structures are on the test's stack, so the probes must have finished before the test goes
  // on to read them and leave.
  ASSERT_TRUE(Eventually([&] { return pinned.done && free.done; }));
  EXPECT_EQ(pinned.cores, 1);
  EXPECT_EQ(pinned.first, 3) << "the configured core, seen from inside the task";
  EXPECT_EQ(pinned.current, 3u);
  EXPECT_EQ(pinned.currentResult, ERR_OK);
  EXPECT_GT(free.cores, 1);
  EXPECT_EQ(free.current, SYSMC_NO_CORE) << "bound to no single core";
  EXPECT_EQ(free.currentResult, ERR_UNAVAILABLE);
  SysTaskExit(inGroup, 0);
  SysTaskExit(unbound, 0);
}

// Three configured groups are read: "Good" is valid, "Bad" names core 9 on a board whose last core
// is 3, and "Worse" has no braces round its cores. Both errors are logged, so one failed group
// does not stop the reading of the next. Number 4 is missing, which ends the reading before
// "Unread".
TEST_F(SysCpuMultiCoreTest, ConfigurationErrorsAreLoggedPerGroupAndFailTheStage) {
  Board board(4);
  // Numbering starts at 1 when 0 is absent and ends at the first gap.
  device_.writeConfig(
      "[SysCpuMultiCore]\n"
      "TaskGroup.1.Name=Good\nTaskGroup.1.Option=2\nTaskGroup.1.CoreSet={1}\n"
      "TaskGroup.2.Name=Bad\nTaskGroup.2.Option=2\nTaskGroup.2.CoreSet={9}\n"
      "TaskGroup.3.Name=Worse\nTaskGroup.3.CoreSet=1,2\n"
      "TaskGroup.5.Name=Unread\n");
  CMTestRuntime rt({MC_ROWS}, TestDevice::kConfigFile, 0);
  EXPECT_TRUE(CMTestLogContains("Configuration of taskgroup <taskgroup>Bad</taskgroup> with coreset {9} failed"));
  EXPECT_TRUE(CMTestLogContains("Configuration of taskgroup <taskgroup>Worse</taskgroup> with coreset 1,2 failed"));
  EXPECT_TRUE(CMTestLogContains("Error: Component <cmp>SysCpuMultiCore</cmp> init"));
  EXPECT_NE(SysMCFindTaskGroup("Good", 0, nullptr), RTS_INVALID_HANDLE) << "groups that could be made stay";
  // The group is created before its core set is applied, so it can be found although the set was
  // refused.
  EXPECT_NE(SysMCFindTaskGroup("Bad", 0, nullptr), RTS_INVALID_HANDLE);
  EXPECT_EQ(SysMCFindTaskGroup("Unread", 0, nullptr), RTS_INVALID_HANDLE);
  EXPECT_EQ(SysMCFindTaskGroup(SYSMC_TASKGROUP_SYSTEM, 0, nullptr), RTS_INVALID_HANDLE)
      << "no default groups after a failure";
}

// With one core the default groups still exist and tasks can be created in them, so callers need
// no special case. What falls away is the reading of the configured groups and the choice of a
// core: the entry is kept but records SYSMC_NO_CORE.
TEST_F(SysCpuMultiCoreTest, ASingleCoreDeviceKeepsGroupsButBindsNothing) {
  Board board(1);
  device_.writeConfig("[SysCpuMultiCore]\nTaskGroup.0.Name=Configured\n");
  CMTestRuntime rt({MC_ROWS}, TestDevice::kConfigFile, 0);
  ASSERT_EQ(rt.result(), ERR_OK);
  EXPECT_TRUE(CMTestLogContains("MultiCore support: [deactivated], process is bound to core 0"));
  EXPECT_TRUE(CMTestLogContains("Number of available cores: 1"));
  EXPECT_EQ(SysMCFindTaskGroup("Configured", 0, nullptr), RTS_INVALID_HANDLE) << "no configuration is read";
  RTS_RESULT result;
  RTS_HANDLE task = SysTaskCreateInGroup("Only", SYSMC_TASKGROUP_IEC, Idle, nullptr, 50, 0, 0, nullptr, &result);
  ASSERT_EQ(result, ERR_OK);
  RTS_HANDLE group = SysMCFindTaskGroup(SYSMC_TASKGROUP_IEC, 0, nullptr);
  EXPECT_EQ(EntryCore(group, task), SYSMC_NO_CORE);
  SysTaskExit(task, 0);
}

// Goes through the interface in one runtime, and the steps build on each other: the group
// "Deferred", its task and the core set "one" are used again further down. Moving a block can
// therefore change what a later one expects.
TEST_F(SysCpuMultiCoreTest, GroupsAndCoreSetsKeepTheirBooks) {
  Board board(4);
  CMTestRuntime rt({MC_ROWS});
  ASSERT_EQ(rt.result(), ERR_OK);
  RTS_RESULT result;
  // Default groups, in the order they were made, and their cores.
  std::vector<std::string> names;
  // The walk ends through the result and not through the handle: the call after the last group
  // sets ERR_NO_MORE_ENTRIES, and that value is checked once the loop is over.
  for (RTS_HANDLE g = SysMCGetFirstTaskGroup(&result); result == ERR_OK; g = SysMCGetNextTaskGroup(g, &result))
    names.push_back(SysMCGetTaskGroupName(g, nullptr));
  EXPECT_EQ(names, (std::vector<std::string>{"System", "IEC-Tasks", "Communication"}));
  EXPECT_EQ(result, ERR_NO_MORE_ENTRIES);
  RTS_HANDLE system = SysMCFindTaskGroup("System", 0, nullptr);
  EXPECT_EQ(SysMCBDCount(SysMCGetTaskGroupCoreSet(system, nullptr), nullptr), 1u);
  // The second argument restricts the search to IEC groups, so a name that exists is still not
  // found when its group is of another kind.
  EXPECT_EQ(SysMCFindTaskGroup("System", 1, &result), RTS_INVALID_HANDLE) << "not an IEC group";
  EXPECT_EQ(result, ERR_NO_OBJECT);
  EXPECT_EQ(SysMCFindTaskGroup("system", 0, nullptr), RTS_INVALID_HANDLE) << "names match exactly";

  // References: a second create of the same name holds the group twice.
  RTS_HANDLE group = SysMCCreateTaskGroup("Shared", 2, &result);
  // The options differ from those of the first call, 0 instead of 2, and the same handle still
  // comes back: the name alone decides. Each create needs its own delete, so the group survives
  // the first delete and goes with the second.
  EXPECT_EQ(SysMCCreateTaskGroup("Shared", 0, nullptr), group);
  EXPECT_EQ(SysMCDeleteTaskGroup(group), ERR_OK);
  EXPECT_EQ(SysMCFindTaskGroup("Shared", 0, nullptr), group);
  EXPECT_EQ(SysMCDeleteTaskGroup(group), ERR_OK);
  EXPECT_EQ(SysMCFindTaskGroup("Shared", 0, nullptr), RTS_INVALID_HANDLE);
  EXPECT_EQ(SysMCDeleteTaskGroup(group), ERR_INVALID_HANDLE) << "a deleted group is no handle";
  EXPECT_EQ(SysMCDeleteTaskGroup(RTS_INVALID_HANDLE), ERR_INVALID_HANDLE);

  // Binding twice, unbinding what is not bound, deferred binding.
  group = SysMCCreateTaskGroup("Deferred", 2, &result);
  SYSMC_BD* one = SysMCBDAlloc(nullptr);
  SysMCBDSet(one, 2);
  ASSERT_EQ(SysMCSetTaskGroupCoreSet(group, one), ERR_OK);
  RTS_HANDLE task = IdleTask("Deferred", 50);
  // Between begin and end a bind only adds the task to the group; the thread gets its core when
  // the binding ends. This lets several tasks join before cores are dealt out.
  ASSERT_EQ(SysMCBeginTaskGroupBinding(group), ERR_OK);
  ASSERT_EQ(SysMCBindTaskToGroup(task, group), ERR_OK);
  // The refusal holds while the binding is still open, so the entry exists from the first call on
  // and not only from the end of the binding.
  EXPECT_EQ(SysMCBindTaskToGroup(task, group), ERR_DUPLICATE);
  EXPECT_EQ(ThreadCore(task), SYSMC_NO_CORE) << "not bound before the binding ends";
  ASSERT_EQ(SysMCEndTaskGroupBinding(group), ERR_OK);
  EXPECT_EQ(ThreadCore(task), 2u);
  // Points at the live data of the task: after the unbind below the same pointer shows the cleared
  // group without being fetched again.
  SYS_TASK_INFO* info = nullptr;
  SysTaskGetInfo(task, &info);
  EXPECT_EQ(info->hTaskGroup, group);
  EXPECT_EQ(SysMCUnbindTaskFromGroup(task, group), ERR_OK);
  EXPECT_EQ(info->hTaskGroup, RTS_INVALID_HANDLE);
  EXPECT_EQ(ThreadCore(task), 2u) << "the thread keeps its core";
  EXPECT_EQ(SysMCUnbindTaskFromGroup(task, group), ERR_NO_OBJECT);
  EXPECT_EQ(SysMCBeginTaskGroupBinding(nullptr), ERR_INVALID_HANDLE);

  // A group that goes with its last task.
  RTS_HANDLE transient = SysMCCreateTaskGroup("Transient", 0x400, &result);
  // The task is free again after the unbind above, so it may join another group. Option 0x400 ties
  // the group's life to its tasks: when the only one leaves, the group is gone and its handle must
  // not be used any more.
  ASSERT_EQ(SysMCBindTaskToGroup(task, transient), ERR_OK);
  ASSERT_EQ(SysMCUnbindTaskFromGroup(task, transient), ERR_OK);
  EXPECT_EQ(SysMCFindTaskGroup("Transient", 0, nullptr), RTS_INVALID_HANDLE);
  SysTaskExit(task, 0);

  // The event before a group's cores change.
  static SYSMC_BD* announced = nullptr;
  RTS_HANDLE event = EventOpen(EVT_SysMCSetTaskGroupCoreSet, CMPID_SysCpuMultiCore, nullptr);
  // Captures nothing, because it is registered as a plain function pointer. That is why the
  // variable it writes is static.
  auto seen = [](EVENT_POST_PARAM* p) {
    announced = static_cast<EVTPARAM_SysMCSetTaskGroupCoreSet*>(p->pParameter)->pCoreSet;
  };
  ASSERT_EQ(EventRegisterCallbackFunction(event, seen, 0), ERR_OK);
  // The pointer is checked right after this call, so the event has to be delivered before the call
  // returns. It carries the caller's own set and not a copy.
  EXPECT_EQ(SysMCSetTaskGroupCoreSet(group, one), ERR_OK);
  EXPECT_EQ(announced, one);
  EventUnregisterCallbackFunction(event, seen);
  EventClose(event);

  // Core sets.
  EXPECT_EQ(SysMCBDSet(one, 4), ERR_PARAMETER);
  // Three answers are told apart: ERR_OK for a core in the set, ERR_FAILED for one that is not,
  // and ERR_PARAMETER for a number beyond the last core, here 4 on cores 0 to 3.
  EXPECT_EQ(SysMCBDIsSet(one, 2), ERR_OK);
  EXPECT_EQ(SysMCBDIsSet(one, 1), ERR_FAILED);
  EXPECT_EQ(SysMCBDIsSet(one, 4), ERR_PARAMETER);
  // The set now holds cores 0 and 2. The walk gives 0, then 2 as the next one above 0, and after 2
  // it reports the end.
  SysMCBDSet(one, 0);
  EXPECT_EQ(SysMCBDGetFirstID(one, nullptr), 0u);
  EXPECT_EQ(SysMCBDGetNextID(one, 0, nullptr), 2u);
  EXPECT_EQ(SysMCBDGetNextID(one, 2, &result), SYSMC_NO_CORE);
  EXPECT_EQ(result, ERR_NO_MORE_ENTRIES);
  SysMCBDClear(one);
  EXPECT_EQ(SysMCBDCount(one, nullptr), 0u);
  // Overwrites the emptied set with the cores the process may use, all four on this board.
  EXPECT_EQ(SysMCGetProcessBinding(RTS_INVALID_HANDLE, one), ERR_OK);
  EXPECT_EQ(SysMCBDCount(one, nullptr), 4u);
  SysMCBDFree(one);

  // Loads are not measured on this platform.
  RTS_UI8 load = 99;
  // The average fails but still sets the byte, which the start value of 99 makes visible.
  // SampleCpuLoad relies on this, since it records the byte without testing the result. For a
  // single core the number is checked as well: 1 is valid but not implemented, 4 is out of range.
  EXPECT_EQ(SysMCGetLoad(SYSMC_LOAD_AVERAGE, &load), ERR_FAILED);
  EXPECT_EQ(load, 0);
  EXPECT_EQ(SysMCGetLoad(1, &load), ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(SysMCGetLoad(4, &load), ERR_PARAMETER);
}

// Checks first how the packet is set up, then two cycles: one before the packet is started and one
// after. The order is essential, because the first cycle proves that a stopped packet stays empty.
TEST_F(SysCpuMultiCoreTest, LoadTracesHaveARecordPerCoreAndSampleTheAverageWhileRunning) {
  Board board(4);
  device_.writeConfig("[SysCpuMultiCore]\nCpuLoadTrace.Enable=1\nPlcLoadTrace.Enable=1\n");
  CMTestRuntime rt({MC_ROWS}, TestDevice::kConfigFile, 0);
  ASSERT_EQ(rt.result(), ERR_OK);
  struct Expected {
    const char* name;
    RTS_UI32 colour;
    RTS_UI32 parameter;
  };
  // In the order Create adds them: the average, then the cores by number with the first four core
  // colours. A change of the colours or name patterns there has to be repeated here.
  const Expected cpuRecords[] = {{"CpuLoad-Average", 0xFF000000u, 0xFFFFFFFFu},
                                 {"CpuLoad.Core-0", 0xFFFF0000u, 0},
                                 {"CpuLoad.Core-1", 0xFF0000FFu, 1},
                                 {"CpuLoad.Core-2", 0xFF008000u, 2},
                                 {"CpuLoad.Core-3", 0xFF800080u, 3}};
  RTS_HANDLE cpu = TraceMgrPacketOpen("CpuCoreLoad", nullptr);
  ASSERT_NE(cpu, RTS_INVALID_HANDLE);
  EXPECT_NE(TraceMgrPacketOpen("PlcLoad", nullptr), RTS_INVALID_HANDLE);
  TRACE_PACKET_CONFIG config{};
  TraceMgrPacketGetConfig(cpu, &config);
  EXPECT_EQ(config.ulBufferEntries, 200u);
  // The flags are given as a number on purpose of comparison with kPacketFlags, plus the flag that
  // TraceMgrPacketComplete adds.
  EXPECT_EQ(config.ulFlags, 0x10020u | TRACE_PACKET_FLAG_COMPLETE);
  RTS_RESULT result;
  RTS_HANDLE record = TraceMgrRecordGetFirst(cpu, &result);
  std::vector<RTS_HANDLE> records;
  for (const Expected& e : cpuRecords) {
    ASSERT_EQ(result, ERR_OK) << e.name;
    auto* r = static_cast<TRACE_RECORD_CONFIG*>(record);  // a record starts with its configuration
    EXPECT_STREQ(r->variable.pszName, e.name);
    EXPECT_EQ(r->ulGraphColor, e.colour) << e.name;
    EXPECT_EQ(r->variable.address.ulFlags, 4u);
    EXPECT_EQ(r->variable.address.aulParam[0], e.parameter);
    EXPECT_EQ(r->variable.ulSize, 1u);
    EXPECT_EQ(r->ulGraphType, 8u);
    records.push_back(record);
    // Sets result for the check at the top of the next round, so a packet with too few records
    // stops the test there.
    record = TraceMgrRecordGetNext(cpu, record, &result);
  }

  // The first cycle after the start passes the interval check, stores its time and finds the
  // packet not running.
  rt.cycle();
  // In and out: the room in the buffer before the read, the bytes delivered after it. It is
  // therefore set again before each of the later reads.
  RTS_UI32 size = 64;
  RTS_UI8 samples[64];
  EXPECT_EQ(TraceMgrRecordRead(cpu, records[0], samples, 0, &size), ERR_OK);
  EXPECT_EQ(size, 0u) << "no samples until the packet records";

  ASSERT_EQ(TraceMgrPacketStart(cpu), ERR_OK);
  // The cycle above has already stored its time, although it recorded nothing. A second one within
  // 1000 ms would return early, and 1100 ms leaves a margin.
  std::this_thread::sleep_for(1100ms);  // the sampling is at most once per second
  rt.cycle();
  size = sizeof samples;
  EXPECT_EQ(TraceMgrRecordRead(cpu, records[0], samples, 0, &size), ERR_OK);
  // A sample is five bytes here: four that come ahead of the value and the one-byte load at index
  // 4.
  ASSERT_EQ(size, 5u) << "one sample of the average";
  EXPECT_EQ(samples[4], 0) << "the average of loads this platform does not measure";
  size = sizeof samples;
  // Core 0 stands for all cores: SysMCGetLoad answers ERR_NOT_IMPLEMENTED for a single core, and
  // SampleCpuLoad then leaves its record alone.
  EXPECT_EQ(TraceMgrRecordRead(cpu, records[1], samples, 0, &size), ERR_OK);
  EXPECT_EQ(size, 0u) << "no core's load could be read";
}

}  // namespace
