// The shell's built-in commands: the command list, a memory dump, an echo,
// the applications of the application manager (list, identity, project
// information, start, stop, reset, reload, state), the PLC load of the
// scheduler, the runtime version and the channels of the channel server.
//
// The application manager, the scheduler and the channel layer are found by
// name at the moment a command needs them; a command whose neighbour is not
// part of the runtime says so in its answer.
#include <stdarg.h>
#include <string.h>

#include <string>
#include <vector>

#include "CMUtils.h"
#include "CmpApp.h"
#include "CmpChannelServer.h"
#include "CmpPlcShell.h"
#include "CmpPlcShellInternal.h"
#include "CmpSchedule.h"
#include "CmpSrv.h"
#include "SysMem.h"
#include "SysTime.h"

namespace {

// These three answers are printed when an optional import comes back null. Commands with a heading
// print it first, so a missing neighbour reads as heading plus answer and cannot be taken for an
// empty list.
constexpr const char* kNoApplicationManager = "<application manager not present>\r\n";
constexpr const char* kNoScheduler = "<scheduler not present>\r\n";
constexpr const char* kNoChannelServer = "<channel server not present>\r\n";
// Starts with its own line break because the dump has already begun a line, with the address and
// perhaps some bytes, when it meets the bad pointer.
constexpr const char* kInvalidAddress = "\r\n<an invalid address was used>\r\n";

// Copies of an application's names as "reload" keeps them across the delete.
constexpr size_t kReloadNameSize = 60;
constexpr size_t kReloadBootprojectSize = 315;

// The dump's bytes per line and per group.
constexpr RTS_UI32 kMemLineBytes = 16;
// The line size must stay a power of two, since CmdMem rounds the address down with a bit mask,
// and a multiple of this group size, so that the blank behind the last group ends the hex part of
// a full line.
constexpr RTS_UI32 kMemGroupBytes = 4;
constexpr RTS_UI32 kMemDefaultSize = 16;

// Cores "plcload" asks the scheduler for at most.
constexpr RTS_I32 kMaxCores = 256;

// The output of one command run: every text goes to the requested page.
class Out {
 public:
  explicit Out(const SHELL_COMMAND_PARAM* p) : page_(p->ulPage) {}
  Out& Text(const char* pszText) {
    PlcShellAppendText(pszText ? pszText : "", page_);
    return *this;
  }
  // The format attribute counts the hidden this pointer as argument 1, so the format string is
  // argument 2 and the checked values start at 3.
  Out& Format(const char* pszFormat, ...) __attribute__((format(printf, 2, 3))) {
    // The formatted text is bounded by this buffer. Texts of free length, such as application
    // names, arguments and project information, therefore go through Text, which has no such
    // bound; Format is kept for numbers.
    char line[160];
    va_list args;
    va_start(args, pszFormat);
    CMUtlvsnprintf(line, sizeof(line), pszFormat, args);
    va_end(args);
    return Text(line);
  }
  // " [OK]\r\n" for ERR_OK, " [Failed]\r\n" for any other result.
  Out& ResultLine(RTS_RESULT result) { return Text(result == ERR_OK ? " [OK]\r\n" : " [Failed]\r\n"); }
  RTS_UI32 page() const { return page_; }

 private:
  RTS_UI32 page_;
};

// A request without arguments and one with an empty argument text count as the same thing: "pid"
// with "" lists all applications, just as a bare "pid" does.
bool NoArgument(const SHELL_COMMAND_PARAM* p) { return p->pszArguments == nullptr || p->pszArguments[0] == '\0'; }

// ---- Applications ----------------------------------------------------------

struct AppList {
  // The three imports are looked up again whenever an AppList is built, which is once per command
  // run, so no pointer is kept from one command to the next. Test present() before calling through
  // them, because an absent manager leaves them null.
  decltype(&AppGetNumOfApplications) pfCount = CM_IMPORT_OPTIONAL(AppGetNumOfApplications);
  decltype(&AppGetApplicationByIndex) pfByIndex = CM_IMPORT_OPTIONAL(AppGetApplicationByIndex);
  decltype(&AppFindApplicationByName) pfByName = CM_IMPORT_OPTIONAL(AppFindApplicationByName);
  bool present() const { return pfCount && pfByIndex && pfByName; }

  std::vector<APPLICATION*> all() const {
    std::vector<APPLICATION*> apps;
    const RTS_I32 count = pfCount();
    // The count is read once before the loop, so the list may shrink meanwhile; an index that then
    // has no application answers null and is left out. Callers can rely on the vector holding no
    // null pointers.
    for (RTS_I32 i = 0; i < count; i++)
      if (APPLICATION* app = pfByIndex(i, nullptr)) apps.push_back(app);
    return apps;
  }
};

// The applications a command with "[<app name>|<app index>]" works on: all
// without argument; else the one of that name, or of that index. After the
// heading, the answer for an absent application manager or an unknown
// application; false then.
bool SelectApplications(Out& out, const SHELL_COMMAND_PARAM* p, const AppList& list, bool bFunctionsPresent,
                        std::vector<APPLICATION*>* pSelected) {
  // bFunctionsPresent covers the extra imports of the calling command. A manager that lacks one of
  // them gets the same answer as no manager at all, and callers may use their function pointers
  // once this function has returned true.
  if (!list.present() || !bFunctionsPresent) {
    out.Text(kNoApplicationManager);
    return false;
  }
  if (NoArgument(p)) {
    *pSelected = list.all();
    return true;
  }
  // The name is tried before the index, so an application that is itself named "1" wins over the
  // one at index 1.
  APPLICATION* app = list.pfByName(p->pszArguments, nullptr);
  if (app == nullptr) {
    // Strict parsing makes "1x" a -1 and thus no index, while "16#1" is accepted as index 1.
    const RTS_I64 index = ShellParseNumber(p->pszArguments, 0);
    // The upper bound must be checked before the cast: 4294967296 would turn into 0 as a 32-bit
    // value, and the command would then work on the first application instead of answering "not
    // found".
    if (index >= 0 && index <= INT32_MAX) app = list.pfByIndex(static_cast<RTS_I32>(index), nullptr);
  }
  if (app == nullptr) {
    out.Text("Application ").Text(p->pszArguments).Text(" not found.");
    return false;
  }
  pSelected->push_back(app);
  return true;
}

// A command that runs one operation per selected application and prints its
// result line.
template <typename Operation>
void RunOnApplications(const SHELL_COMMAND_PARAM* p, const char* pszHeading, Operation* pfOperation,
                       RTS_RESULT (*call)(Operation*, APPLICATION*)) {
  // Operation is deduced from both the imported pointer and the callback, which is why callers put
  // a unary plus before their lambda: it turns the lambda into a plain function pointer that
  // deduction can match. Such a lambda must not capture anything.
  Out out(p);
  out.Text(pszHeading);
  AppList list;
  std::vector<APPLICATION*> apps;
  if (!SelectApplications(out, p, list, pfOperation != nullptr, &apps)) return;
  // A failed operation does not stop the loop; each selected application gets its call and its own
  // result line.
  for (APPLICATION* app : apps) {
    const RTS_RESULT result = call(pfOperation, app);
    out.Text("Application: ").Text(app->szName).ResultLine(result);
  }
}

const char* StateName(RTS_UI32 state) {
  switch (state) {
    case APP_STATE_NONE:
      return "None";
    case APP_STATE_RUN:
      return "Run";
    case APP_STATE_STOP:
      return "Stop";
    case APP_STATE_HALT_ON_BP:
      return "Debug - Halt on BP";
    case APP_STATE_STEP:
      return "Debug - Step";
    case APP_STATE_SINGLE_CYCLE:
      return "Single cycle";
    case APP_STATE_SYSTEM_APPLICATION:
      return "System application";
    // A state number without a name here still gives a readable line, for example "Application:
    // Lib.Second [<unknown>]" for state 9.
    default:
      return "<unknown>";
  }
}

std::string GuidText(RTS_RESULT (*pfGet)(APPLICATION*, RTS_GUID*), APPLICATION* app) {
  // The result of the getter is not looked at. Zeroing the GUID first means that a getter which
  // fails without writing still leaves defined bytes to print.
  RTS_GUID guid = {};
  pfGet(app, &guid);
  // A GUID text has 36 characters, or 38 with braces, so 40 bytes hold either form with its
  // terminator.
  char text[40] = "";
  CMUtlGUIDToString(&guid, text, sizeof(text));
  return text;
}

// ---- Handlers, in the order of the command table ---------------------------

void CmdHelp(EVENT_POST_PARAM* pEventParam) {
  // Every handler begins this way: PlcShellCommandFor compares the event with the name given here,
  // and on null the handler returns without output. The name must equal the one in kBuiltins, or
  // the command is registered but never answers.
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "?");
  if (p == nullptr) return;
  Out out(p);
  // The visitor is a plain function pointer and cannot capture, so the output object travels
  // through the context pointer. The walk holds the pool lock, which means the texts are appended
  // while it is held.
  ShellForEachCommand(
      [](const SHELL_COMMAND_ENTRY* e, void* ctx) { static_cast<Out*>(ctx)->Text(e->szHelp).Text("\r\n"); }, &out);
}

void CmdGetCmdList(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "getcmdlist");
  if (p == nullptr) return;
  // The walk needs two things across its calls, the output and whether a name was already printed,
  // and bundles them because the visitor gets a single context pointer.
  struct Walk {
    Out out;
    bool first;
  } walk = {Out(p), true};
  ShellForEachCommand(
      [](const SHELL_COMMAND_ENTRY* e, void* ctx) {
        auto* w = static_cast<Walk*>(ctx);
        // The break goes before each name but the first, so the list has no trailing line break
        // that a client could read as an empty command name.
        if (!w->first) w->out.Text("\r\n");
        w->out.Text(e->szName);
        w->first = false;
      },
      &walk);
}

// Carries the address into ReadByte and the value back out, since ShellCallGuarded passes one
// context pointer and no result. The pointer is volatile so that the compiler really performs the
// one-byte read inside the guarded call.
struct ByteRead {
  const volatile RTS_UI8* pAddress;
  RTS_UI8 byValue;
};

// Reads a byte that SysMemIsValidPointer has let through; it may lie in memory
// that a sanitizer of a test build keeps for itself.
__attribute__((no_sanitize("address"))) void ReadByte(void* pContext) {
  auto* read = static_cast<ByteRead*>(pContext);
  read->byValue = *read->pAddress;
}

void CmdMem(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "mem");
  if (p == nullptr) return;
  Out out(p);
  const char* args = p->pszArguments ? p->pszArguments : "";
  // Lenient parsing ends the number at the blank before the size, so the whole argument text can
  // be passed. Without arguments the address is 0, which then goes through the same pointer check
  // as any other.
  const RTS_UINTPTR address = static_cast<RTS_UINTPTR>(ShellParseNumber(args, 1));
  const char* space = strchr(args, ' ');
  const RTS_UI32 size = space ? static_cast<RTS_UI32>(ShellParseNumber(space + 1, 1)) : kMemDefaultSize;
  // Rounds down to a line start, for example 16#1005 to 16#1000. The size counts from there, so
  // "mem 16#1005 3" prints the bytes at 16#1000 to 16#1002.
  const RTS_UINTPTR start = address & ~static_cast<RTS_UINTPTR>(kMemLineBytes - 1);

  // Keeps the bytes of the current line for the character column, so that memory is read once per
  // byte and both columns show the same value even if it changes meanwhile.
  RTS_UI8 line[kMemLineBytes];
  for (RTS_UI32 i = 0; i < size; i++) {
    // A dump is not read further than the page it is asked for.
    if (ShellOutputBeyondPage(out.page())) return;
    const RTS_UINTPTR at = start + i;
    // The line head is printed before the pointer is checked, so that the invalid-address answer
    // appears behind the address it belongs to. Eight digits are the minimum; longer addresses
    // print in full.
    if (i % kMemLineBytes == 0) out.Format("\r\n16#%08lX  ", static_cast<unsigned long>(at));
    // The check is repeated for each byte because a dump can run out of readable memory in its
    // middle. It must come before the guarded read, which in its direct form has nothing to catch
    // a bad access.
    if (SysMemIsValidPointer(reinterpret_cast<void*>(at), kMemGroupBytes, 0) != ERR_OK) {
      out.Text(kInvalidAddress);
      return;
    }
    ByteRead read = {reinterpret_cast<const volatile RTS_UI8*>(at), 0};
    if (!ShellCallGuarded(ReadByte, &read)) {
      out.Text(PLCSHELL_TEXT_EXCEPTION);
      return;
    }
    line[i % kMemLineBytes] = read.byValue;
    out.Format("%02X", read.byValue);
    if (i % kMemGroupBytes == kMemGroupBytes - 1) out.Text(" ");
    // The character column needs all 16 bytes of a line. A dump of 20 bytes therefore prints
    // characters for its first line and just hex for the remaining four bytes.
    if (i % kMemLineBytes == kMemLineBytes - 1) {
      // One leading blank, 16 characters and the terminator make 18. The initializer fills the
      // rest with zeros, so the last byte already ends the string. Values below 34 print as dots,
      // so 33 gives a dot and 34 is the first shown as itself.
      char chars[kMemLineBytes + 2] = " ";
      for (RTS_UI32 k = 0; k < kMemLineBytes; k++)
        chars[k + 1] = (line[k] < 34 || line[k] >= 127) ? '.' : char(line[k]);
      out.Text(chars);
    }
  }
}

void CmdReflect(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "reflect");
  if (p == nullptr) return;
  // Missing arguments are null here; Text turns that into an empty string, and the answer is
  // "reflect " with its trailing blank.
  Out(p).Text("reflect ").Text(p->pszArguments);
}

void CmdAppList(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "applist");
  if (p == nullptr) return;
  Out out(p);
  AppList list;
  if (!list.present()) {
    out.Text(kNoApplicationManager);
    return;
  }
  const std::vector<APPLICATION*> apps = list.all();
  if (apps.empty()) {
    out.Text("No Application loaded\r\n");
    return;
  }
  out.Text("Applications:\r\n");
  for (APPLICATION* app : apps) out.Text("- ").Text(app->szName).Text("\r\n");
}

void CmdPid(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "pid");
  if (p == nullptr) return;
  Out out(p);
  out.Text("Project Identification:\r\n\r\n");
  AppList list;
  auto pfCode = CM_IMPORT_OPTIONAL(AppGetCodeGuid);
  auto pfData = CM_IMPORT_OPTIONAL(AppGetDataGuid);
  std::vector<APPLICATION*> apps;
  if (!SelectApplications(out, p, list, pfCode && pfData, &apps)) return;
  for (APPLICATION* app : apps) {
    out.Text("Application: ").Text(app->szName).Text("\r\n");
    out.Text("Code GUID:").Text(GuidText(pfCode, app).c_str()).Text("\r\n");
    out.Text("Data GUID:").Text(GuidText(pfData, app).c_str()).Text("\r\n");
    out.Text("\r\n");
  }
}

void CmdPinf(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "pinf");
  if (p == nullptr) return;
  Out out(p);
  out.Text("Project Informations:\r\n\r\n");
  AppList list;
  auto pfInfo = CM_IMPORT_OPTIONAL(AppGetProjectInformation);
  std::vector<APPLICATION*> apps;
  if (!SelectApplications(out, p, list, pfInfo != nullptr, &apps)) return;
  for (APPLICATION* app : apps) {
    out.Text("Application: ").Text(app->szName).Text("\r\n");
    // Cleared for each application, so that fields a getter leaves unset do not show the texts of
    // the application before.
    APP_PROJECT_INFO info = {};
    if (pfInfo(app, &info) != ERR_OK) {
      out.Text("<No Project Informations saved>\r\n");
      continue;
    }
    // A text may fill its whole field without a terminator. Forcing a zero into the last byte
    // costs at most that one character and keeps Text from reading on into the next field.
    for (char* text : {info.szProject, info.szTitle, info.szVersion, info.szAuthor, info.szDescription})
      text[APP_PROJECT_INFO_TEXT_SIZE - 1] = '\0';
    out.Text("Project:\r\n- Name: ").Text(info.szProject);
    out.Text("\r\n- Title: ").Text(info.szTitle);
    out.Text("\r\n- Version: ").Text(info.szVersion);
    out.Text("\r\n- Author: ").Text(info.szAuthor);
    out.Text("\r\n- Description: ").Text(info.szDescription).Text("\r\n\r\n");
  }
}

void CmdStartPrg(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "startprg");
  if (p == nullptr) return;
  RunOnApplications(
      p, "Start Application:\r\n\r\n", CM_IMPORT_OPTIONAL(AppStartApplication2),
      +[](decltype(AppStartApplication2)* f, APPLICATION* app) { return f(app, APP_START_REASON_ONLINE); });
}

void CmdStopPrg(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "stopprg");
  if (p == nullptr) return;
  RunOnApplications(
      p, "Stop Application:\r\n\r\n", CM_IMPORT_OPTIONAL(AppStopApplication),
      +[](decltype(AppStopApplication)* f, APPLICATION* app) { return f(app, 5000, APP_STOP_REASON_ONLINE); });
}

void CmdResetPrg(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "resetprg");
  if (p == nullptr) return;
  // The reset option is read inside the callback through a free function, because a captured value
  // would keep the lambda from becoming a function pointer. A request without the option passes 0.
  RunOnApplications(
      p, "Reset Application:\r\n\r\n", CM_IMPORT_OPTIONAL(AppReset),
      +[](decltype(AppReset)* f, APPLICATION* app) { return f(app, APP_RESET_WARM, ShellGetResetOption()); });
}

void CmdResetPrgCold(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "resetprgcold");
  if (p == nullptr) return;
  RunOnApplications(
      p, "Reset Application cold:\r\n\r\n", CM_IMPORT_OPTIONAL(AppReset),
      +[](decltype(AppReset)* f, APPLICATION* app) { return f(app, APP_RESET_COLD, ShellGetResetOption()); });
}

// The application of exactly this name, or null.
APPLICATION* FindExact(const AppList& list, const char* pszName) {
  // Compares case and full length, unlike the manager's lookup, which also serves what the user
  // typed. After a reload has changed the list, just the very application that was selected may
  // match.
  for (APPLICATION* app : list.all())
    if (strcmp(app->szName, pszName) == 0) return app;
  return nullptr;
}

void CmdReload(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "reload");
  if (p == nullptr) return;
  Out out(p);
  out.Text("Reload Application:\r\n\r\n");
  AppList list;
  auto pfSave = CM_IMPORT_OPTIONAL(AppSaveRetains);
  auto pfDelete = CM_IMPORT_OPTIONAL(AppDeleteApplication);
  auto pfLoad = CM_IMPORT_OPTIONAL(AppLoadBootproject);
  auto pfLoadAll = CM_IMPORT_OPTIONAL(AppLoadBootprojects);
  const bool present = pfSave && pfDelete && pfLoad && pfLoadAll;
  // With nothing loaded there is no application to select, so a bare "reload" loads all boot
  // projects instead. The presence tests come first because list.pfCount may be null. When a
  // function is missing, control falls through to SelectApplications, which prints the answer.
  if (present && list.present() && NoArgument(p) && list.pfCount() == 0) {
    // The list is read after the load, so it names what the load created. If loading fails, the
    // heading stays the whole answer.
    if (pfLoadAll() == ERR_OK)
      for (APPLICATION* app : list.all()) out.Text("Application: ").Text(app->szName).ResultLine(ERR_OK);
    return;
  }
  std::vector<APPLICATION*> apps;
  if (!SelectApplications(out, p, list, present, &apps)) return;
  // The names are taken first: every reload changes the application list.
  struct Names {
    char szName[kReloadNameSize];
    char szBootproject[kReloadBootprojectSize];
  };
  // These are copies and not pointers, because a record handed to AppDeleteApplication can no
  // longer be relied on for its name or its boot project. The buffers have to hold a name
  // completely, since FindExact compares all of it.
  std::vector<Names> selected(apps.size());
  for (size_t i = 0; i < apps.size(); i++) {
    CMUtlSafeStrCpy(selected[i].szName, sizeof(selected[i].szName), apps[i]->szName);
    CMUtlSafeStrCpy(selected[i].szBootproject, sizeof(selected[i].szBootproject), apps[i]->szBootproject);
  }
  for (const Names& names : selected) {
    // This result stands if the application has disappeared since it was selected, for example
    // through the reload of an earlier one; the line then reads " [Failed]".
    RTS_RESULT result = ERR_NO_OBJECT;
    if (APPLICATION* app = FindExact(list, names.szName)) {
      result = pfSave(app);
      // ERR_UNAVAILABLE from the save means there were no retains to keep and does not stop the
      // reload. With any other error the application stays loaded, so its retain values are not
      // lost by the delete.
      if (result == ERR_OK || result == ERR_UNAVAILABLE) result = pfDelete(app, APP_DELETE_REASON_RELOAD);
      // The boot project comes from the copied names, because app must not be used after a
      // successful delete. The printed result is that of the last step that ran.
      if (result == ERR_OK) result = pfLoad(names.szBootproject, nullptr);
    }
    out.Text("Application: ").Text(names.szName).ResultLine(result);
  }
}

void CmdGetPrgProp(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "getprgprop");
  if (p == nullptr) return;
  Out(p).Text("Not implemented\r\n");
}

void CmdGetPrgStat(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "getprgstat");
  if (p == nullptr) return;
  Out out(p);
  out.Text("Application Status:\r\n\r\n");
  AppList list;
  auto pfState = CM_IMPORT_OPTIONAL(AppGetState);
  std::vector<APPLICATION*> apps;
  if (!SelectApplications(out, p, list, pfState != nullptr, &apps)) return;
  for (APPLICATION* app : apps)
    out.Text("Application: ").Text(app->szName).Text(" [").Text(StateName(pfState(app, nullptr))).Text("]\r\n");
}

void CmdPlcLoad(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "plcload");
  if (p == nullptr) return;
  Out out(p);
  // The scheduler answers the average for core -1.
  auto pfLoadOfCore = CM_IMPORT_OPTIONAL(SchedGetProcessorLoadOfCore);
  if (!pfLoadOfCore) {
    out.Text(kNoScheduler);
    return;
  }
  std::vector<RTS_UI32> cores;
  // The number of cores is not asked for but found by probing: the first core that answers an
  // error ends the list. kMaxCores bounds the loop if no call ever fails.
  for (RTS_I32 core = 0; core < kMaxCores; core++) {
    // Preset to ERR_OK so that a scheduler which writes the result just on failure is read
    // correctly.
    RTS_RESULT result = ERR_OK;
    const RTS_UI32 load = pfLoadOfCore(core, &result);
    if (result != ERR_OK) break;
    cores.push_back(load);
  }
  out.Format("PLC load average:\t%3u%%", pfLoadOfCore(-1, nullptr)).Text("\r\n\r\n");
  out.Text("CoreID:\t\t");
  for (size_t core = 0; core < cores.size(); core++) out.Format("  %ld\t", static_cast<long>(core));
  out.Text("\r\n").Text("--------------------");
  // The rule has 20 dashes plus seven per core, so it grows with the table: two cores give 34.
  for (size_t core = 0; core < cores.size(); core++) out.Text("-------");
  out.Text("\r\n").Text("PLC Core load:\t");
  for (RTS_UI32 load : cores) out.Format("%3u%%\t", load);
  out.Text("\r\n");
}

void CmdRtsInfo(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "rtsinfo");
  if (p == nullptr) return;
  RTS_UI32 version = 0;
  CMGetCoreVersion(&version);
  Out(p).Format("RTS Version: %u.%u.%u.%u\r\n", version >> 24, (version >> 16) & 0xFF, (version >> 8) & 0xFF,
                version & 0xFF);
}

void CmdChannelInfo(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "channelinfo");
  if (p == nullptr) return;
  Out out(p);
  out.Text("CmpChannelServer channel information:\r\n");
  auto pfMax = CM_IMPORT_OPTIONAL(ServerGetMaxChannels);
  auto pfInfo = CM_IMPORT_OPTIONAL(ServerGetChannelInfo);
  auto pfStatus = CM_IMPORT_OPTIONAL(ServerGetChannelStatus);
  if (!pfMax || !pfInfo || !pfStatus) {
    out.Text(kNoChannelServer);
    return;
  }
  // Stays 0 if ServerGetMaxChannels fails without writing, so the loop below then runs for no row.
  RTS_UI16 count = 0;
  pfMax(&count);
  out.Format("Maximum %d channels (at timestamp %u)\r\n", count, SysTimeGetMs());
  for (RTS_I32 row = 0; row < count; row++) {
    RTS_UI32 state = 0;
    CHANNEL_INFO info = {};
    // Goes in as the room available and comes back as the number of bytes filled, so it must be
    // set again for every row.
    RTS_UI32 size = sizeof(info);
    if (pfInfo(row, &state, &info, &size) != ERR_OK) {
      out.Text("No more information available\r\n");
      return;
    }
    // Fields of info count just when the whole structure was filled. A free channel may answer
    // size 0; its row then shows neither the secure mark nor the peer part.
    const bool full = size == sizeof(info);
    out.Format(full && info.bSecure ? "SecChannel %d: " : "   Channel %d: ", row);
    switch (state) {
      // The state texts are padded to nine characters so that what follows starts in the same
      // column.
      case CHANNEL_STATE_FREE:
        out.Text("FREE     ");
        break;
      case CHANNEL_STATE_OPEN:
        out.Text("OPEN     ");
        break;
      case CHANNEL_STATE_CLOSING:
        out.Text("CLOSING  ");
        break;
      default:
        out.Text("UNKNOWN  ");
    }
    RTS_UI16 status = 0;
    RTS_UI8 shift = 0;
    RTS_UI32 done = 0, total = 0;
    // Free channels have no transfer to ask about. If the status cannot be read, the row goes on
    // without a status word and is not treated as an error.
    if (state != CHANNEL_STATE_FREE &&
        pfStatus(static_cast<RTS_UI16>(info.ulChannelId), &status, &shift, &done, &total) == ERR_OK) {
      // The counters arrive scaled down by a power of two: with shift 2, 3 of 10 becomes "12/40".
      // Shifting a 32-bit value by 32 or more is undefined in C++, so such a shift yields 0
      // instead.
      const auto scaled = [shift](RTS_UI32 value) { return shift >= 32 ? 0u : value << shift; };
      if (status == CHANNEL_STATUS_IDLE) out.Text("IDLE");
      else if (status == CHANNEL_STATUS_SENDING) out.Format("SENDING (%u/%u)", scaled(done), scaled(total));
      else if (status == CHANNEL_STATUS_RECEIVING) out.Format("RECEIVING (%u/%u)", scaled(done), scaled(total));
      else if (status == CHANNEL_STATUS_PROCESSING) out.Text("PROCESSING");
      else out.Text("UNKNOWN");
    }
    if (full) {
      out.Text("  AddrPeer ");
      // The length is reported by the channel layer, so it is capped at the size of the array
      // before it drives the loop.
      const RTS_UI32 words = info.byPeerAddressLength < CHANNEL_INFO_MAX_ADDRESS_WORDS ? info.byPeerAddressLength
                                                                                       : CHANNEL_INFO_MAX_ADDRESS_WORDS;
      for (RTS_UI32 w = 0; w < words; w++) {
        // Prints the two bytes of each word in memory order, so on a little-endian machine the
        // word 16#0102 appears as 0201.
        RTS_UI8 bytes[2];
        memcpy(bytes, &info.ausPeerAddress[w], sizeof(bytes));
        out.Format(w == 0 ? "%02X%02X" : ".%02X%02X", bytes[0], bytes[1]);
      }
      out.Format(", ChannelId %u,", info.ulChannelId).Format(" ComBufferSize %u,", info.ulCapacity);
      out.Format(" LastRxTime %u,", info.ulLastRxTime).Format(" LastTxTime %u", info.ulLastTxTime);
    }
    out.Text("\r\n");
  }
}

// The handler as the command event calls it: a command that runs out of
// memory ends its output there, and no exception leaves the callback.
template <void (*Command)(EVENT_POST_PARAM*)>
void Handler(EVENT_POST_PARAM* pEventParam) {
  // Each command gives its own instantiation and therefore its own function address.
  // ShellUnregisterBuiltinCommands depends on that, because it names a command by its handler.
  CMUtlCatchNoMemory([&] { Command(pEventParam); });
}

struct Builtin {
  const char* pszName;
  const char* pszHelp;
  PF_EVENT_CALLBACK_FUNCTION pfHandler;
};

// The order here is the order of registration. To add a command, write a handler that asks
// PlcShellCommandFor for the same name and enter it wrapped in Handler; registering and
// unregistering both walk this table.
const Builtin kBuiltins[] = {
    {"?", "?\r\n\tPrints list of available commands.", Handler<CmdHelp>},
    {"getcmdlist", "getcmdlist\r\n\tUsed internally to display all available commands.", Handler<CmdGetCmdList>},
    {"mem", "mem <address> [<size>]\r\n\tPrint Hexdump of spezified memory region.", Handler<CmdMem>},
    {"reflect", "reflect\r\n\tJust Reply the command which was entered (for testing the connection).",
     Handler<CmdReflect>},
    {"applist", "applist\r\n\tPrint List of currently loaded applications.", Handler<CmdAppList>},
    {"pid", "pid [<app name>|<app index>]\r\n\tDump Guids of one specific or all loaded applications.",
     Handler<CmdPid>},
    {"pinf", "pinf [<app name>|<app index>]\r\n\tDump Project informations of one specific or all loaded applications.",
     Handler<CmdPinf>},
    {"startprg", "startprg [<app name>|<app index>]\r\n\tStart one specific or all loaded applications.",
     Handler<CmdStartPrg>},
    {"stopprg", "stopprg [<app name>|<app index>]\r\n\tStop one specific or all loaded applications.",
     Handler<CmdStopPrg>},
    {"resetprg", "resetprg [<app name>|<app index>]\r\n\tReset one specific or all loaded applications.",
     Handler<CmdResetPrg>},
    {"resetprgcold",
     "resetprgcold [<app name>|<app index>]\r\n\tPerform a cold reset one specific or all loaded applications.",
     Handler<CmdResetPrgCold>},
    {"reload",
     "reload [<app name>|<app index>]\r\n\tReload one specific or all loaded applications from their bootprojects.",
     Handler<CmdReload>},
    {"getprgprop", "getprgprop\r\n\t[not implemented, yet]", Handler<CmdGetPrgProp>},
    {"getprgstat",
     "getprgstat [<app name>|<app index>]\r\n\tGet the status of one specific or all loaded applications.",
     Handler<CmdGetPrgStat>},
    {"plcload", "plcload\r\n\tGet the Processor load of the PLC tasks.", Handler<CmdPlcLoad>},
    {"rtsinfo", "rtsinfo\r\n\tPrint Runtime System Informations, like Processor and Runtime Version.",
     Handler<CmdRtsInfo>},
    {"channelinfo", "channelinfo\r\n\tReturn communication channel information.", Handler<CmdChannelInfo>},
};

}  // namespace

RTS_RESULT ShellRegisterBuiltinCommands() {
  RTS_RESULT first = ERR_OK;
  // A failed registration does not end the loop, so the remaining commands still become available.
  // The caller gets the first error, and later ones do not replace it.
  for (const Builtin& b : kBuiltins) {
    const RTS_RESULT result = PlcShellRegisterCommand(b.pszName, b.pszHelp, b.pfHandler, PLCSHELL_FLAG_FUNCTION);
    if (first == ERR_OK) first = result;
  }
  return first;
}

void ShellUnregisterBuiltinCommands() {
  for (const Builtin& b : kBuiltins) PlcShellUnregisterCommand(b.pfHandler);
}

RTS_I64 ShellParseNumber(const char* pszText, RTS_UI32 bStopAtOther) {
  if (pszText == nullptr) return 0;
  // Unsigned, so that a number too long for 64 bits wraps instead of being undefined behaviour.
  RTS_UI64 value = 0;
  RTS_UI64 base = 10;
  for (const char* c = pszText; *c; c++) {
    RTS_UI64 digit;
    if (*c >= '0' && *c <= '9') {
      digit = static_cast<RTS_UI64>(*c - '0');
    } else if (base == 16 && *c >= 'a' && *c <= 'f') {
      digit = static_cast<RTS_UI64>(*c - 'a' + 10);
    } else if (base == 16 && *c >= 'A' && *c <= 'F') {
      digit = static_cast<RTS_UI64>(*c - 'A' + 10);
    } else if (*c == '#') {
      // For "16#1F" the value read so far, 16, becomes the base and counting restarts: 1, then 1 *
      // 16 + 15 = 31. The continue skips the digit step, as '#' has no digit value.
      base = value;
      value = 0;
      continue;
    } else if (bStopAtOther) {
      break;
    } else {
      return -1;
    }
    value = value * base + digit;
  }
  // An address with the top bit set comes out negative here; converting it back to an unsigned
  // type in CmdMem restores the same bits. As an index, a negative value is refused by
  // SelectApplications.
  return static_cast<RTS_I64>(value);
}
