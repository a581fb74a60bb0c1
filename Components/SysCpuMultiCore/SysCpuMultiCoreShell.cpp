// The shell commands of SysCpuMultiCore: "cpuload", "gettaskgroups",
// "gettasks" and "getmulticoreinfo", registered with the PLC shell at
// CH_INIT3 and removed at CH_EXIT3.
#include <stdarg.h>

#include "CMUtils.h"
#include "CmpMemPool.h"
#include "CmpPlcShell.h"
#include "SysCpuMultiCoreInternal.h"
#include "SysTask.h"

namespace {

// Answers four shell commands with text about load, groups, tasks and multi-core support. Each
// command has a handler that first asks whether the posted event is meant for it, then writes its
// answer piece by piece to the page of that command through Append. The command table links names
// to handlers and drives both registration and removal. The two text functions at the end turn a
// group's or a task's cores into the braces form that the group listing prints.
constexpr RTS_SIZE kCoresTextSize = 256;  // texts are cut at 255 characters
// Indexed by the binding mode, so the order must follow the SYSMC_BINDING_ values: 0 free
// floating, 1 sequential, 2 fixed.
constexpr const char* kModeNames[] = {"free floating", "sequential", "fixed"};

// The attribute lets the compiler check arguments against the format, so callers cast RTS_UI32
// values to the exact type the format names, such as long for %ld.
void Append(RTS_UI32 ulPage, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
void Append(RTS_UI32 ulPage, const char* pszFormat, ...) {
  char text[512];
  va_list args;
  va_start(args, pszFormat);
  CMUtlvsnprintf(text, sizeof text, pszFormat, args);
  va_end(args);
  PlcShellAppendText(text, ulPage);
}

// Adds one core to a list; the separator goes before every number but the first, so cores 0 and 1
// give "0" and then "0, 1".
void AppendCore(char* pszText, RTS_SIZE nSize, RTS_UI32 ulCore, bool bFirst) {
  char number[16];
  CMUtlsnprintf(number, sizeof number, bFirst ? "%d" : ", %d", static_cast<int>(ulCore));
  CMUtlSafeStrCat(pszText, nSize, number);
}

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

void OnCpuLoad(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* command = PlcShellCommandFor(pEventParam, "cpuload");
  if (!command) return;
  const RTS_UI32 page = command->ulPage;
  const RTS_UI32 cores = SysMCGetNumOfCores(nullptr);
  // Starts at 0 so that the average line prints a defined value even if the call below writes
  // nothing.
  RTS_UI8 load = 0;
  SysMCGetLoad(SYSMC_LOAD_AVERAGE, &load);
  Append(page, "CPU load average:\t");
  Append(page, "%3u%%", static_cast<unsigned>(load));
  Append(page, "\r\n\r\n");
  Append(page, "CoreID:\t\t");
  for (RTS_UI32 core = 0; core < cores; core++) Append(page, "  %ld\t", static_cast<long>(core));
  Append(page, "\r\n");
  Append(page, "--------------------");
  for (RTS_UI32 core = 0; core < cores; core++) Append(page, "-------");
  Append(page, "\r\n");
  Append(page, "CPU Core load:\t");
  for (RTS_UI32 core = 0; core < cores; core++) {
    if (SysMCGetLoad(static_cast<RTS_I32>(core), &load) == ERR_OK) Append(page, "%3u%%\t", static_cast<unsigned>(load));
  }
  Append(page, "\r\n");
}

void OnGetTaskGroups(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* command = PlcShellCommandFor(pEventParam, "gettaskgroups");
  if (!command) return;
  const RTS_UI32 page = command->ulPage;
  RTS_RESULT result;
  int index = 0;
  // The result code ends the loop, not the handle; index serves only as the printed number.
  for (RTS_HANDLE group = SysMCGetFirstTaskGroup(&result); result == ERR_OK;
       group = SysMCGetNextTaskGroup(group, &result), index++) {
    // A group's handle is the address of its record, so the cast gives direct access to options,
    // name and task list.
    auto* g = static_cast<SYSMC_TASKGROUP*>(group);
    char cores[kCoresTextSize];
    SysMCGroupCoresText(group, cores, sizeof cores);
    Append(page,
           (g->ulOptions & SYSMC_TASKGROUP_OPT_IEC) ? "TaskGroup[%d] (IEC): \"%s\", cores=%s\r\n"
                                                    : "TaskGroup[%d]: \"%s\", cores=%s\r\n",
           index, g->szName, cores);
    int task = 0;
    for (void* block = MemPoolGetFirstUsedBlock(g->hTaskList, nullptr); block;
         block = MemPoolGetNextUsedBlock(g->hTaskList, block, nullptr), task++) {
      auto* entry = static_cast<SYSMC_TASK_ENTRY*>(block);
      char* name = SysTaskGetName(entry->hTask, nullptr);
      // The buffer can be reused here because the group's own line has already been formatted and
      // appended.
      SysMCTaskCoresText(entry->ulCore, cores, sizeof cores);
      Append(page, "\t--TaskName[%d]: \"%s\", cores=%s\r\n", task, name ? name : "", cores);
    }
    Append(page, "\r\n");
  }
  Append(page, "\r\n");
}

void OnGetTasks(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* command = PlcShellCommandFor(pEventParam, "gettasks");
  if (!command) return;
  const RTS_UI32 page = command->ulPage;
  RTS_RESULT result;
  int index = 0;
  for (RTS_HANDLE task = SysTaskGetFirst(&result); result == ERR_OK; task = SysTaskGetNext(task, &result), index++) {
    SYS_TASK_INFO* info = nullptr;
    SysTaskGetInfo(task, &info);
    RTS_UI32 priority = 0, osPriority = 0;
    SysTaskGetPriority(task, &priority);
    SysTaskGetOSPriority(task, &osPriority);
    // A task need not belong to a group; without a usable handle the name stays null and the line
    // shows "---".
    const char* group = IsHandle(info->hTaskGroup) ? SysMCGetTaskGroupName(info->hTaskGroup, nullptr) : nullptr;
    Append(page, "Task[%d]:\tName=\"%s\", Priority=%ld, OS-Priority=%ld, TaskGroup=\"%s\"\r\n", index,
           SysTaskGetName(task, nullptr), static_cast<long>(priority), static_cast<long>(osPriority),
           group ? group : "---");
  }
  Append(page, "\r\n");
}

void OnGetMultiCoreInfo(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* command = PlcShellCommandFor(pEventParam, "getmulticoreinfo");
  if (!command) return;
  const RTS_UI32 page = command->ulPage;
  char support[64];
  // Multi-core support counts as deactivated only when the process may run on exactly one core;
  // SYSMC_NO_CORE stands for every other case.
  const RTS_UI32 single = SysMCProcessSingleCore();
  if (single == SYSMC_NO_CORE) {
    CMUtlsnprintf(support, sizeof support, "%s", "[activated], all cores are used");
  } else {
    CMUtlsnprintf(support, sizeof support, "[deactivated], process is bound to core %ld", static_cast<long>(single));
  }
  Append(page, "MultiCore Info:\r\n");
  Append(page, "-- MultiCore support: %s\r\n", support);
  Append(page, "-- Number of cores:\t%ld\r\n", static_cast<long>(SysMCGetNumOfCores(nullptr)));
  Append(page, "\r\n");
}

struct Command {
  const char* name;
  const char* help;
  PF_EVENT_CALLBACK_FUNCTION handler;
};
// A name here must equal the string its handler passes to PlcShellCommandFor, or the handler
// ignores the command. Each entry needs its own handler, since removal identifies a command by
// that pointer.
constexpr Command kCommands[] = {
    {"cpuload", "cpuload\r\n\tGet the Processor load of the CPU.", OnCpuLoad},
    {"gettaskgroups", "gettaskgroups\r\n\tGet list of all task groups, its tasks and the CPU core binding.",
     OnGetTaskGroups},
    {"gettasks", "gettasks\r\n\tGet list of all tasks, its name and the optional bound taskgroup.", OnGetTasks},
    {"getmulticoreinfo", "getmulticoreinfo\r\n\tGet information about multicore support.", OnGetMultiCoreInfo},
};

}  // namespace

// Builds the text by appending: a fixed group with cores 0 and 1 grows from "{" over "{fixed",
// "{fixed 0" and "{fixed 0, 1" to "{fixed 0, 1}". The handle must be a valid group, as it is
// dereferenced unchecked.
void SysMCGroupCoresText(RTS_HANDLE hTaskGroup, char* pszText, RTS_SIZE nSize) {
  CMUtlSafeStrCpy(pszText, nSize, "{");
  auto* group = static_cast<SYSMC_TASKGROUP*>(hTaskGroup);
  const RTS_UI32 mode = group->ulOptions & SYSMC_BINDING_MODE_MASK;
  // The mask lets values up to 255 through but only three have names; any other mode is left out
  // of the text.
  if (mode < sizeof kModeNames / sizeof kModeNames[0]) CMUtlSafeStrCat(pszText, nSize, kModeNames[mode]);
  bool first = true;
  for (RTS_UI32 core = SysMCBDGetFirstID(group->pCoreSet, nullptr); core != SYSMC_NO_CORE;
       core = SysMCBDGetNextID(group->pCoreSet, core, nullptr)) {
    // The blank between mode and cores is added only once a core is found, so an empty set gives
    // "{fixed}".
    if (first) CMUtlSafeStrCat(pszText, nSize, " ");
    AppendCore(pszText, nSize, core, first);
    first = false;
  }
  CMUtlSafeStrCat(pszText, nSize, "}");
}

void SysMCTaskCoresText(RTS_UI32 ulCore, char* pszText, RTS_SIZE nSize) {
  // A task with no core of its own still runs on one core if the process is confined to it: with
  // the process on core 2 the text is "{2}", not "{free floating}".
  if (ulCore == SYSMC_NO_CORE) ulCore = SysMCProcessSingleCore();
  if (ulCore == SYSMC_NO_CORE) {
    CMUtlSafeStrCpy(pszText, nSize, "{free floating}");
  } else {
    CMUtlsnprintf(pszText, nSize, "{%d}", static_cast<int>(ulCore));
  }
}

// A runtime without the shell simply has no commands: not a failure of
// this component.
RTS_RESULT SysMCShellInit3(void) {
  for (const Command& command : kCommands)
    PlcShellRegisterCommand(command.name, command.help, command.handler, PLCSHELL_FLAG_FUNCTION);
  return ERR_OK;
}

RTS_RESULT SysMCShellExit3(void) {
  for (const Command& command : kCommands) PlcShellUnregisterCommand(command.handler);
  return ERR_OK;
}
