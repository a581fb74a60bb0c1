// Core binding of IEC tasks by the version of their descriptions on a board
// of four cores: a core of its own (version 3, or the creating task's core
// for older versions) keeps the task out of every group, so that binding
// "IEC-Tasks" anew does not move it; a task group of the description
// (version 4) with its cores, a core the board lacks taken modulo the
// number of cores; "IEC-Tasks" otherwise.
#include <string.h>

#include <atomic>
#include <functional>
#include <string>

#include "BusyWait.h"
#include "SchedTestRuntime.h"
#include "SysCpuMultiCore.h"
#include "SysTask.h"

namespace {

// In a result it means that the thread is not on exactly one core; in the table of cases it means
// that the core is not checked.
constexpr RTS_UI32 kNone = SYSMC_NO_CORE;

// The tests build their own task descriptions in the scratch memory of the loaded application,
// create tasks from them and then ask the platform for the group and core of each. Nothing is
// created from the application's own description, which serves as the pattern only.
class CoreBinding : public SchedTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Start("", "4"));
    ASSERT_TRUE(busy_.Load("BusyWait", IEC_BUSY_IMAGE));
    vars_ = busy_.Symbol<BUSY_VARIABLES>("g_busy");
    vars_->ulBusyUs = 0;
    template_ = *busy_.Symbol<IEC_TASK_DESC>("g_busyTask");
  }
  // Room in the application's memory, where descriptions must lie.
  template <typename T>
  T* Room(size_t size = sizeof(T)) {
    // Scratch memory is handed out front to back and never given back, so everything built in one
    // test stays valid until its end. The address is taken before used_ moves on.
    auto* room = reinterpret_cast<RTS_UI8*>(vars_->aullScratch) + used_;
    // Each piece is rounded up to 16 bytes to keep the next one aligned: 20 bytes take 32, and 16
    // take 16.
    used_ += (size + 15) & ~size_t{15};
    EXPECT_LE(used_, BUSY_SCRATCH_SIZE);
    return reinterpret_cast<T*>(room);
  }
  // The text is copied with its terminator, because the descriptions keep only a pointer and the
  // string passed in may be a temporary.
  const char* Text(const std::string& text) {
    char* room = Room<char>(text.size() + 1);
    memcpy(room, text.c_str(), text.size() + 1);
    return room;
  }
  // Everything but name, version, core and group comes from the pattern, so two descriptions
  // differ only in what decides the binding.
  IEC_TASK_DESC* Desc(const std::string& name, RTS_UI32 version, RTS_I16 core, IEC_TASK_GROUP_DESC* group) {
    auto* desc = Room<IEC_TASK_DESC>();
    *desc = template_;
    desc->pszName = Text(name);
    desc->ulVersion = version;
    desc->iCore = core;
    desc->pTaskGroup = group;
    return desc;
  }
  IEC_TASK_GROUP_DESC* Group(const char* pszName, RTS_UI32 mode, RTS_UI32 numCores, RTS_UI32 coreBits) {
    auto* group = Room<IEC_TASK_GROUP_DESC>();
    // The core set is two words of 32 bits, bit n standing for core n: 0x2 is core 1 and 0x40 is
    // core 6. The second word stays 0, and the record points to the words, so they need room of
    // their own.
    auto* bits = Room<RTS_UI32>(2 * sizeof(RTS_UI32));
    bits[0] = coreBits;
    bits[1] = 0;
    *group = IEC_TASK_GROUP_DESC{0, pszName != nullptr ? Text(pszName) : nullptr, mode, numCores, bits};
    return group;
  }
  static SYS_TASK_INFO* OsTaskOf(IEC_TASK* pTask) {
    // The pointer stays null when the call delivers nothing, which is why GroupNameOf checks it
    // before use.
    SYS_TASK_INFO* info = nullptr;
    SysTaskGetInfo(RecordOf(pTask)->hOSTask, &info);
    return info;
  }
  static std::string GroupNameOf(IEC_TASK* pTask) {
    SYS_TASK_INFO* info = OsTaskOf(pTask);
    // A task without a group gives the empty string, which the cases use for a task on a core of
    // its own.
    if (info == nullptr || !IsHandleValid(info->hTaskGroup)) return "";
    const char* name = SysMCGetTaskGroupName(info->hTaskGroup, nullptr);
    return name != nullptr ? name : "";
  }
  // The one core the platform has the task's thread on (kNone: several).
  static RTS_UI32 ThreadCore(IEC_TASK* pTask) {
    SYSMC_BD* set = SysMCBDAlloc(nullptr);
    SysMCGetTaskBinding(RecordOf(pTask)->hOSTask, set);
    // The first core counts only when it is the sole one; a thread allowed on cores 0 to 3 gives
    // kNone, not 0.
    const RTS_UI32 core = SysMCBDCount(set, nullptr) == 1 ? SysMCBDGetFirstID(set, nullptr) : kNone;
    SysMCBDFree(set);
    return core;
  }
  static std::string GroupCores(const char* pszGroup) {
    const RTS_HANDLE group = SysMCFindTaskGroup(pszGroup, 0, nullptr);
    // This text keeps a missing group apart from a group without cores, for which the result is
    // empty.
    if (!IsHandleValid(group)) return "no group";
    SYSMC_BD* set = SysMCGetTaskGroupCoreSet(group, nullptr);
    std::string cores;
    // One digit is added per core in rising order, so cores 1 and 2 would give "12". The loop
    // covers the four cores of the board.
    for (RTS_UI32 c = 0; c < 4; ++c)
      if (SysMCBDIsSet(set, c) == ERR_OK) cores += std::to_string(c);
    return cores;
  }
  IEC_TASK* Create(IEC_TASK_DESC* pDesc) {
    RTS_RESULT result = ERR_FAILED;
    IEC_TASK* task = IecTaskGetDesc(IecTaskCreate(busy_.app(), pDesc, &result));
    EXPECT_EQ(result, ERR_OK) << pDesc->pszName;
    // After a failed creation the caller gets null whatever the lookup returned, and each test has
    // to check for that before it goes on.
    return result == ERR_OK ? task : nullptr;
  }

  LoadedApp busy_;
  BUSY_VARIABLES* vars_ = nullptr;
  IEC_TASK_DESC template_{};
  size_t used_ = 0;
};

TEST_F(CoreBinding, EachDescriptionVersionBindsItsTaskAsItSays) {
  struct Case {
    const char* what;
    // The description is built by a function, so scratch memory is used and the group record
    // written only when the case is reached.
    std::function<IEC_TASK_DESC*()> desc;
    const char* group;  // "" none
    RTS_UI32 core;      // kNone: not checked
    // A null pointer leaves the group's cores unchecked, while an empty text demands that the
    // group exists and has none.
    const char* groupCores;
  } cases[] = {
      {"version 3 with core 2: that core, no group", [&] { return Desc("V3Core2", 3, 2, nullptr); }, "", 2, nullptr},
      {"version 3 with a core the board lacks: IEC-Tasks", [&] { return Desc("V3Core9", 3, 9, nullptr); },
       SYSMC_TASKGROUP_IEC, kNone, nullptr},
      {"version 3 without core: IEC-Tasks", [&] { return Desc("V3NoCore", 3, -1, nullptr); }, SYSMC_TASKGROUP_IEC,
       kNone, nullptr},
      {"version 4 group with core 1", [&] { return Desc("V4G1", 4, -1, Group("G1", 2, 8, 0x2u)); }, "G1", 1, "1"},
      {"version 4 group with core 6 of a board of 8: core 2",
       [&] { return Desc("V4G2", 4, -1, Group("G2", 2, 8, 0x40u)); }, "G2", 2, "2"},
      {"version 4 free-floating group: no cores of its own",
       [&] { return Desc("V4G3", 4, -1, Group("G3", 0, 2, 0x3u)); }, "G3", kNone, ""},
      {"version 4 without group record: IEC-Tasks", [&] { return Desc("V4None", 4, -1, nullptr); }, SYSMC_TASKGROUP_IEC,
       kNone, nullptr},
  };
  // The two cores that the board lacks are treated differently. Version 4 with 0x40 means core 6,
  // and 6 modulo 4 gives core 2; version 3 with core 9 is not reduced to 9 modulo 4 = 1 but goes
  // to the common group.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IEC_TASK* task = Create(c.desc());
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(GroupNameOf(task), c.group);
    EXPECT_TRUE(SysTaskIsIecTask(OsTaskOf(task))) << "prepared for real-time work, in a group or not";
    if (c.core != kNone) {
      EXPECT_EQ(ThreadCore(task), c.core);
    }
    if (c.groupCores != nullptr) {
      EXPECT_EQ(GroupCores(c.group), c.groupCores);
    }
  }
}

// One task with core 3 of its own and one without stand side by side, so that a rebinding of the
// group that moved everything would show in the first, and one that lost its member in the second.
TEST_F(CoreBinding, BindingIecTasksAnewLeavesATaskOnItsOwnCore) {
  IEC_TASK* own = Create(Desc("OwnCore", 3, 3, nullptr));
  IEC_TASK* grouped = Create(Desc("Grouped", 3, -1, nullptr));
  ASSERT_NE(own, nullptr);
  ASSERT_NE(grouped, nullptr);
  const RTS_HANDLE iec = SysMCFindTaskGroup(SYSMC_TASKGROUP_IEC, 1, nullptr);
  ASSERT_TRUE(IsHandleValid(iec));
  // The group's binding held back and done again, as a download does.
  ASSERT_EQ(SysMCBeginTaskGroupBinding(iec), ERR_OK);
  ASSERT_EQ(SysMCEndTaskGroupBinding(iec), ERR_OK);
  ASSERT_EQ(IecTaskEnableSchedulingAll(busy_.app()), ERR_OK);
  EXPECT_EQ(ThreadCore(own), 3u);
  EXPECT_EQ(GroupNameOf(own), "");
  EXPECT_EQ(GroupNameOf(grouped), SYSMC_TASKGROUP_IEC);
  // The core is also checked in the description, where the IEC side reads it, not just on the
  // platform's thread.
  EXPECT_EQ(own->pTaskDesc->usLastCore, 3u);
}

// An older description: the core of the task that creates it.
TEST_F(CoreBinding, AnOlderDescriptionTakesTheCoreOfTheCreatingTask) {
  // Shared by the test and the creating task. It lives on the test's stack, so that task has to
  // end before the test returns.
  struct Creation {
    APPLICATION* app;
    IEC_TASK_DESC* desc;
    std::atomic<IEC_TASK*> task{nullptr};
    std::atomic<bool> done{false};
  } creation{busy_.app(), Desc("V2", 2, -1, nullptr)};
  auto body = [](SYS_TASK_PARAM* p) {
    auto* c = static_cast<Creation*>(p->pParam);
    RTS_RESULT result = ERR_FAILED;
    // The call has to be made inside this task, because for a version 2 description the core comes
    // from the caller. Called from the test's own thread it would not take core 1.
    c->task = IecTaskGetDesc(IecTaskCreate(c->app, c->desc, &result));
    // Set after the task pointer, so whoever sees done also sees the pointer.
    c->done = true;
    while (!__atomic_load_n(&p->bExit, __ATOMIC_SEQ_CST)) SysTaskWaitSleep(p->hTask, 1);
    SysTaskEnd(p->hTask, 0);
  };
  RTS_RESULT result = ERR_FAILED;
  // The new task does not run until it is resumed, which leaves time to bind it to core 1. Resumed
  // first, it might create the IEC task while still on another core.
  const RTS_HANDLE creator = SysTaskCreate("Creator", body, &creation, 100, 0, 0, nullptr, &result);
  ASSERT_EQ(result, ERR_OK);
  SYSMC_BD* set = SysMCBDAlloc(nullptr);
  SysMCBDSet(set, 1);
  ASSERT_EQ(SysMCSetTaskBinding(set, creator), ERR_OK);
  SysMCBDFree(set);
  ASSERT_EQ(SysTaskResume(creator), ERR_OK);
  ASSERT_TRUE(Eventually([&] { return creation.done.load(); }));
  IEC_TASK* task = creation.task.load();
  ASSERT_NE(task, nullptr);
  // The description has core -1 and no group, so core 1 can only come from the creating task.
  EXPECT_EQ(ThreadCore(task), 1u);
  EXPECT_EQ(GroupNameOf(task), "");
  EXPECT_TRUE(SysTaskIsIecTask(OsTaskOf(task)));
  SysTaskExit(creator, 1000);
}

}  // namespace
