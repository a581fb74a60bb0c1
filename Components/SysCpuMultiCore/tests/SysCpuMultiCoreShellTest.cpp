// The shell commands of the multi-core component, asked through the PLC
// shell's online service of the runtime as the executable starts it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "CmpPlcShell.h"
#include "CmpSrvTestClient.h"
#include "SysCpuMultiCore.h"
#include "SysTask.h"

namespace {

// Sends one command and returns the text of its answer. An answer that is not exactly one last
// page with one child adds a failure and gives an empty string, so the caller's comparison fails
// too instead of reading past the tags.
std::string Shell(const std::string& command) {
  SrvRequest request(SG_SHELL, PLCSHELL_SRV_COMMAND, 0x4321);
  request.Text(PLCSHELL_TAG_COMMAND, command);
  SrvReply reply = SrvSend(request, 8192);
  EXPECT_EQ(reply.result, ERR_OK);
  if (reply.tags.size() != 1 || reply.tags[0].id != PLCSHELL_TAG_LAST_PAGE || reply.tags[0].children.size() != 1) {
    ADD_FAILURE() << command << ": not a one-page answer";
    return "";
  }
  return reply.tags[0].children[0].Text();
}

// Returns only lines closed by CR LF; text after the last one is dropped. "a\r\nb\r\n\r\n" gives
// "a", "b" and "", while "a\r\nb" gives just "a".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// Keeps the task alive, and so in the listings, until another thread sets bExit. The flag is read
// atomically because it is written from outside this task.
void Idle(SYS_TASK_PARAM* p) {
  while (!__atomic_load_n(&p->bExit, __ATOMIC_SEQ_CST)) SysTaskWaitSleep(p->hTask, 1);
  SysTaskEnd(p->hTask, 0);
}

// Starts a four-core runtime with two configured groups and then creates five tasks in a fixed
// order. The expected listings depend on that order, on the priorities and on the group settings,
// so a change here has to be carried into the texts below.
class SysMCShellTest : public SrvRuntime {
 protected:
  void SetUp() override {
    setenv("VALDRIN_CORES", "4", 1);
    // The shell requests run in the test's task, so that no service task of
    // the dispatcher shows in the listings.
    Start(
        "[CmpSrv]\nAsyncServices=0\n\n"
        "[SysCpuMultiCore]\n"
        "TaskGroup.0.Name=Motion\nTaskGroup.0.Option=2\nTaskGroup.0.CoreSet={MAXCOREID}\n"
        "TaskGroup.1.Name=Spread\nTaskGroup.1.Option=1\nTaskGroup.1.CoreSet={1,2}\n");
    // The core count is only needed while the runtime starts; removing it keeps it from later
    // tests in the same process.
    unsetenv("VALDRIN_CORES");
    struct Made {
      const char* name;
      const char* group;
      RTS_UI32 priority;
    } made[] = {{"Axis", "Motion", 33},
                {"Fast", "Spread", 10},
                {"Slow", "Spread", 20},
                {"Comm", "Communication", 150},
                {"Free", nullptr, 200}};
    // The order of creation matters: gettasks shows it reversed, and within "Spread" the tasks
    // take cores 1 and 2. The row with a null group becomes the "---" entry.
    for (const Made& m : made) {
      RTS_RESULT result;
      tasks_.push_back(SysTaskCreateInGroup(m.name, m.group, Idle, nullptr, m.priority, 0, 0, nullptr, &result));
      ASSERT_EQ(result, ERR_OK) << m.name;
    }
  }
  void TearDown() override {
    // The tasks idle until told to exit, so each one has to be ended here.
    for (RTS_HANDLE task : tasks_) SysTaskExit(task, 0);
  }
  std::vector<RTS_HANDLE> tasks_;
};

// The OS priority in these lines is 255 minus the task priority: 200 gives 55, 150 gives 105 and
// 33 gives 222.
TEST_F(SysMCShellTest, GetTasksListsTheTableNewestFirst) {
  const std::vector<std::string> lines = Lines(Shell("gettasks"));
  // Five tasks and the closing empty line make six. The bound is a minimum because the runtime may
  // have tasks of its own further down, and it guards the copy of the first five lines.
  ASSERT_GE(lines.size(), 6u);
  const std::vector<std::string> newest(lines.begin(), lines.begin() + 5);
  EXPECT_EQ(newest, (std::vector<std::string>{
                        "Task[0]:\tName=\"Free\", Priority=200, OS-Priority=55, TaskGroup=\"---\"",
                        "Task[1]:\tName=\"Comm\", Priority=150, OS-Priority=105, TaskGroup=\"Communication\"",
                        "Task[2]:\tName=\"Slow\", Priority=20, OS-Priority=235, TaskGroup=\"Spread\"",
                        "Task[3]:\tName=\"Fast\", Priority=10, OS-Priority=245, TaskGroup=\"Spread\"",
                        "Task[4]:\tName=\"Axis\", Priority=33, OS-Priority=222, TaskGroup=\"Motion\"",
                    }));
  EXPECT_EQ(lines.back(), "") << "an empty line ends the list";
}

// The configured groups come first, then the default ones. MAXCOREID is 3 on four cores, so "Axis"
// is on core 3. In the sequential group the more urgent "Fast" (10) gets core 1 and "Slow" (20)
// core 2.
TEST_F(SysMCShellTest, GetTaskGroupsShowsGroupsTasksAndTheirCores) {
  EXPECT_EQ(Shell("gettaskgroups"),
            "TaskGroup[0]: \"Motion\", cores={fixed 3}\r\n"
            "\t--TaskName[0]: \"Axis\", cores={3}\r\n"
            "\r\n"
            "TaskGroup[1]: \"Spread\", cores={sequential 1, 2}\r\n"
            "\t--TaskName[0]: \"Fast\", cores={1}\r\n"
            "\t--TaskName[1]: \"Slow\", cores={2}\r\n"
            "\r\n"
            "TaskGroup[2]: \"System\", cores={fixed 0}\r\n"
            "\r\n"
            // The scheduler gives the IEC group a core of its own at start-up.
            "TaskGroup[3] (IEC): \"IEC-Tasks\", cores={fixed 1}\r\n"
            "\r\n"
            "TaskGroup[4]: \"Communication\", cores={free floating}\r\n"
            "\t--TaskName[0]: \"BlkDrvUdp\", cores={free floating}\r\n"
            "\t--TaskName[1]: \"BlkDrvTcp\", cores={free floating}\r\n"
            "\t--TaskName[2]: \"Comm\", cores={free floating}\r\n"
            "\r\n"
            "\r\n");
}

TEST_F(SysMCShellTest, MultiCoreInfoAndCpuLoad) {
  EXPECT_EQ(
      Shell("getmulticoreinfo"),
      "MultiCore Info:\r\n-- MultiCore support: [activated], all cores are used\r\n-- Number of cores:\t4\r\n\r\n");
  // The rule is 20 + 4 * 7 = 48 dashes long. The last row holds no figures after its title, in
  // line with a platform that cannot give the load of a core.
  EXPECT_EQ(Shell("cpuload"), "CPU load average:\t  0%\r\n\r\n" + std::string("CoreID:\t\t  0\t  1\t  2\t  3\t\r\n") +
                                  std::string(20, '-') + std::string(4 * 7, '-') +  // a rule of 7 characters per core
                                  "\r\nCPU Core load:\t\r\n");
}

// Looks for each entry as a substring, so the order of the list and the commands of other
// components do not matter.
TEST_F(SysMCShellTest, TheCommandsAreListedWithTheirHelp) {
  const std::string help = Shell("?");
  for (const char* text : {"cpuload\r\n\tGet the Processor load of the CPU.",
                           "gettaskgroups\r\n\tGet list of all task groups, its tasks and the CPU core binding.",
                           "gettasks\r\n\tGet list of all tasks, its name and the optional bound taskgroup.",
                           "getmulticoreinfo\r\n\tGet information about multicore support."})
    EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
}

}  // namespace
