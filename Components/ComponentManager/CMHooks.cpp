// The component manager's start-up, hook walks, safe mode, communication
// cycle, operation check and shutdown.
#include <string.h>

#include "CMInternal.h"
#include "CMPComponent.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "SysOut.h"
#include "SysTarget.h"
#include "SysTask.h"
#include "SysTime.h"

// Takes the runtime from an empty component list to ready and back down again. CMInit3 lists
// components in rounds, walks the early init hooks and then, unless deferred, lets Stage2 walk the
// rest; CMExit walks the exit stages. Ranges of the hook table decide which stages run, and
// CMCallHook passes one hook to each component whose state allows it. The functions share g_cm,
// above all its options, error count, safe-mode flag, events and last completed hook. CMInit3
// resets that state, so it has to come before everything else.
#define CM_PRODUCT_NAME "VALDRIN Control"

// The time limits and cycle timestamps in this code all read the clock through this pointer, so a
// replacement affects all of them together.
RTS_UI32 (*g_pfCMGetMs)(void) = SysTimeGetMs;
RTS_RESULT (*g_pfCMSleepMs)(RTS_UI32) = [](RTS_UI32 ms) { return SysTaskWaitSleep(RTS_INVALID_HANDLE, ms); };

namespace {

// How long the communication cycle keeps running before CH_EXIT_COMM while a
// component reports work left, and how long an exit hook answering
// ERR_CALL_AGAIN is walked again.
constexpr RTS_UI32 kPrepareShutdownMs = 32000u;
constexpr RTS_UI32 kExitHookRetryMs = 10000u;
// Milliseconds between two walks of the optional communication-cycle task.
constexpr RTS_I32 kDefaultCommCycleInterval = 10;
constexpr RTS_I32 kMaxCommCycleInterval = 10000;

struct HookRow {
  RTS_UI32 id;
  const char* name;
};

// The hook table: its order is the order of the start-up and exit stages.
#define HOOK_ROW(id) \
  { id, #id }
// Position counts here, not the id: CH_EXIT_SYSTEM2 (17) runs before CH_EXIT_SYSTEM (15). Moving a
// row changes which stages the ranges in CMInit3, Stage2 and CMExit cover.
const HookRow s_hooks[] = {
    HOOK_ROW(CH_INIT_SYSTEM),
    HOOK_ROW(CH_INIT_SYSTEM2),
    HOOK_ROW(CH_INIT),
    HOOK_ROW(CH_POST_INIT),
    HOOK_ROW(CH_PRE_INIT2),
    HOOK_ROW(CH_INIT2),
    HOOK_ROW(CH_PRE_INIT3),
    HOOK_ROW(CH_INIT3),
    HOOK_ROW(CH_INIT_SYSTEM_TASKS),
    HOOK_ROW(CH_INIT_TASKS),
    HOOK_ROW(CH_INIT_COMM),
    HOOK_ROW(CH_INIT_FINISHED),
    HOOK_ROW(CH_COMM_CYCLE),
    HOOK_ROW(CH_EXIT_COMM),
    HOOK_ROW(CH_EXIT_TASKS),
    HOOK_ROW(CH_EXIT_SYSTEM_TASKS),
    HOOK_ROW(CH_EXIT3),
    HOOK_ROW(CH_EXIT2),
    HOOK_ROW(CH_EXIT),
    HOOK_ROW(CH_EXIT_SYSTEM2),
    HOOK_ROW(CH_EXIT_SYSTEM),
    HOOK_ROW(CH_EXIT_GARBAGEMEMORY),
    HOOK_ROW(CH_ON_IMPORT),
    HOOK_ROW(CH_ON_IMPORT_RELEASE),
    HOOK_ROW(CH_ON_LOAD_COMPONENT),
    HOOK_ROW(CH_ON_UNLOAD_COMPONENT),
    HOOK_ROW(CH_ON_REGISTER_INSTANCE),
    HOOK_ROW(CH_ON_UNREGISTER_INSTANCE),
    HOOK_ROW(CH_SAFEMODE),
};
constexpr size_t s_hookCount = sizeof(s_hooks) / sizeof(s_hooks[0]);

// The rows from the first id up to, not including, the end id (at least one).
struct HookRange {
  // Half-open: end points behind the last row to run. Two null pointers make an empty range.
  const HookRow* begin;
  const HookRow* end;
};
// From CH_POST_INIT to CH_INIT_SYSTEM_TASKS this gives five rows, CH_POST_INIT to CH_INIT3.
HookRange GetHookRange(RTS_UI32 first, RTS_UI32 end) {
  size_t i = 0;
  while (i < s_hookCount && s_hooks[i].id != first) i++;
  // An unknown first id gives an empty range, so the caller's loop does nothing.
  if (i == s_hookCount) return {nullptr, nullptr};
  size_t j = i + 1;
  while (j < s_hookCount && s_hooks[j].id != end) j++;
  // The search for the end starts behind the first row, so equal ids, as in CH_INIT to CH_INIT,
  // are not found and the range falls back to that single row.
  if (j == s_hookCount) j = i + 1;
  return {&s_hooks[i], &s_hooks[j]};
}

// Covers ids 1 to 8 and 500. Failures in CH_POST_INIT (200), CH_PRE_INIT2 (250) or
// CH_INIT_FINISHED (1000) therefore neither count as init errors nor lead to safe mode.
bool IsInitHook(RTS_UI32 hook) {
  return (hook >= CH_INIT_SYSTEM && hook <= CH_INIT_SYSTEM2) || hook == CH_INIT_SYSTEM_TASKS;
}
bool IsComponentEventHook(RTS_UI32 hook) { return hook >= CH_ON_IMPORT && hook <= CH_ON_UNREGISTER_INSTANCE; }

// Whether the component's state lets it receive the hook.
bool MayReceive(const CMP_LIST_ENTRY* c, RTS_UI32 hook) {
  if (c->pfHookFunction == nullptr) return false;
  // Running components receive every hook. Added and initialised ones receive all but the
  // communication cycle, and failed or unloaded ones none.
  if (c->usState == CM_STATE_RUNNING) return true;
  return (c->usState == CM_STATE_ADDED || c->usState == CM_STATE_INITIALISED) && hook != CH_COMM_CYCLE;
}

// Lives outside g_cm, so CMInit3 has to clear it separately after CMResetState.
RTS_RESULT s_lastFailure = ERR_OK;

void CountFailure(const CMP_LIST_ENTRY* c, RTS_UI32 hook, RTS_RESULT result) {
  if (!IsInitHook(hook)) return;
  g_cm.initErrors++;
  // The latest failure replaces earlier ones and later becomes the cause logged with the switch to
  // safe mode.
  s_lastFailure = result;
  LogAdd(STD_LOGGER, CMPID_CM, LOG_ERROR, ERR_FAILED, 0, "Error: Component <cmp>%s</cmp> init (%ld) failed", c->pszName,
         (long)hook);
}

void SwitchToSafeMode(RTS_RESULT cause) {
  if (g_cm.safeMode) return;
  // Set before the walk, so that a nested call from a CH_SAFEMODE hook returns at once.
  g_cm.safeMode = true;
  CMCallHook(CH_SAFEMODE, 0, 0, 0);
  LogAdd(STD_LOGGER, CMPID_CM, LOG_ERROR, cause, 0, "Init components failed. Switch to safe mode!");
}

void PostEvent(RTS_UI32 eventId, RTS_UI16 paramId, void* param) {
  // The event ids are consecutive, so the distance from the first is the index: 0x10006 - 0x10001
  // gives slot 5.
  RTS_HANDLE h = g_cm.events[eventId - EVT_CM_PrepareExit];
  // Without an event handle nothing is posted and param keeps its preset values, which callers
  // read as no answer.
  if (h != RTS_INVALID_HANDLE && h != nullptr) EventPostArgs(h, paramId, EVTVERSION_CM, param);
}

void PostExitEvent(RTS_UI32 eventId) {
  EVTPARAM_CMExit param{0};
  PostEvent(eventId, EVTPARAMID_CMExit, &param);
}

// Start-up hook list: every hook of the range walked once, logged before and
// after; the first non-zero result is kept.
RTS_RESULT RunHookListHere(RTS_UI32 first, RTS_UI32 end) {
  HookRange range = GetHookRange(first, end);
  RTS_RESULT kept = ERR_OK;
  for (const HookRow* row = range.begin; row != range.end; row++) {
    LogAdd(STD_LOGGER, CMPID_CM, LOG_DEBUG, ERR_OK, 0, "%s...", row->name);
    // Only CH_INIT gets this address. A component that stores a non-zero value there makes CMInit3
    // leave out Stage2.
    RTS_UINTPTR p1 = row->id == CH_INIT ? (RTS_UINTPTR)&g_cm.deferWord : 0;
    RTS_RESULT r = CMWalkHookOfList(row->id, p1);
    if (kept == ERR_OK) kept = r;
    LogAdd(STD_LOGGER, CMPID_CM, LOG_DEBUG, ERR_OK, 0, "%s done", row->name);
  }
  return kept;
}

// With the hooks-task option the list runs in the hooks task; when that task
// cannot take it, here.
RTS_RESULT RunHookList(RTS_UI32 first, RTS_UI32 end) {
  RTS_RESULT result = ERR_OK;
  // result counts only when CMRunInHooksTask returns true; otherwise the list has still to be run
  // here.
  if ((g_cm.options & CM_INIT_OPTION_HOOKS_TASK) && CMRunInHooksTask(RunHookListHere, first, end, &result))
    return result;
  return RunHookListHere(first, end);
}

// Before CH_EXIT_COMM: keep the communication cycle running while a
// component reports work left, for at most kPrepareShutdownMs.
void KeepCommCycleRunning() {
  EVTPARAM_CMPrepareShutdown param{0, 0};
  PostEvent(EVT_CM_PrepareShutdown, EVTPARAMID_CMPrepareShutdown, &param);
  const RTS_UI32 start = g_pfCMGetMs();
  // The unsigned difference survives a wrap of the millisecond counter: from 0xFFFFFFF0 to 0x10 it
  // gives 32.
  while (param.bBusy && g_pfCMGetMs() - start < kPrepareShutdownMs) {
    CMWalkHookOfList(CH_COMM_CYCLE, 0);
    g_pfCMSleepMs(10);
    // Cleared before each question, so only an answer from this round keeps the loop going.
    param.bBusy = 0;
    PostEvent(EVT_CM_PrepareShutdown, EVTPARAMID_CMPrepareShutdown, &param);
  }
  // The closing post goes out whether the work was finished or the time ran out, and its answer is
  // not read.
  param.bFinal = 1;
  param.bBusy = 0;
  PostEvent(EVT_CM_PrepareShutdown, EVTPARAMID_CMPrepareShutdown, &param);
}

RTS_RESULT OpenDatabase(const char* name) { return SettgOpenDatabase(name); }

// Opens the configuration file, trying the fallback names unless the file is
// optional.
RTS_RESULT OpenConfiguration(const char* pszConfigFile) {
  const bool optional = (g_cm.options & CM_INIT_OPTION_CONFIG_OPTIONAL) != 0;
  RTS_RESULT r = ERR_FAILED;
  if (pszConfigFile != nullptr && pszConfigFile[0] != 0) {
    r = OpenDatabase(pszConfigFile);
    // The fallback names are tried only for a required file that could not be opened.
    if (r != ERR_OK && !optional) {
      r = OpenDatabase("VALDRINControl");
      if (r != ERR_OK) r = OpenDatabase("ValdrinControl");
      // For a path containing this name nothing is logged, and the last open error is returned
      // instead of ERR_FAILED.
      if (r != ERR_OK && strstr(pszConfigFile, "ZODozedi.cfg") == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CM, LOG_ERROR, r, 0, "Cannot find configuration <file>%s</file>", pszConfigFile);
        return ERR_FAILED;
      }
    }
  } else if (!optional) {
    r = OpenDatabase("VALDRINControl");
    if (r != ERR_OK) r = OpenDatabase("ValdrinSP");
    if (r != ERR_OK) r = OpenDatabase("ValdrinControl");
    if (r != ERR_OK) {
      LogAdd(STD_LOGGER, CMPID_CM, LOG_ERROR, r, 0, "Cannot find configuration <file>%s</file>", "VALDRINControl");
      return ERR_FAILED;
    }
  }
  // With the optional flag a file that cannot be opened still gives ERR_OK, so it does not spoil
  // the start-up result.
  return optional ? ERR_OK : r;
}

// Has to run after the configuration is open. A zero in disablingOperations switches
// CMCheckOperation off, and the interval is the least time in milliseconds between cycles
// requested through CMCallCommCycleHook.
void ReadSettings() {
  SettgGetIntValue("ComponentManager", "DisablingOperations", &g_cm.disablingOperations, 1, 0);
  SettgGetIntValue("ComponentManager", "OverloadableFunctions", &g_cm.overloadableFunctions, 0, 0);
  SettgGetIntValue("ComponentManager", "MinimalCommCycleHookInterval", &g_cm.minimalCommCycleHookInterval, 250, 0);
}

// Ids beyond the table fall back to entry 0: with nine system names, id 5 gives "Linux" and id 9
// gives "---".
const char* LookupName(const char* const* names, size_t count, RTS_UI32 id) {
  return id < count ? names[id] : names[0];
}

void LogBanner() {
  SysOutDebug(
      "\n"
      " __   __  _    _     ___   ___  ___  _  _\n"
      " \\ \\ / / /_\\  | |   |   \\ | _ \\|_ _|| \\| |\n"
      "  \\ V / / _ \\ | |__ | |) ||   / | | | .` |\n"
      "   \\_/ /_/ \\_\\|____||___/ |_|_\\|___||_|\\_|   Control\n"
      "\n\n");
  // Both tables are indexed directly by id, so the order of the names must not change.
  static const char* const osNames[] = {"---",   "---",     "Windows", "Windows RTE", "Windows CE",
                                        "Linux", "VxWorks", "QNX",     "UCOS"};
  static const char* const cpuNames[] = {"---",      "x86",     "ARM",  "PPC",  "MIPS",   "SH",
                                         "BLACKFIN", "TRICORE", "NIOS", "C16X", "CORTEX", "DSP"};
  char line[74];
  memset(line, '=', 73);
  line[73] = 0;
  LogAdd(STD_LOGGER, CMPID_CM, LOG_INFO, ERR_OK, 0, "%s", line);

  RTS_WCHAR wideName[100] = {};
  RTS_I32 length = 100;
  char deviceName[100] = "";
  // When the name cannot be read, the buffer stays empty and an empty log line follows.
  if (SysTargetGetDeviceName(wideName, &length) == ERR_OK) CMUtlWToStr(wideName, deviceName, sizeof(deviceName));
  LogAdd(STD_LOGGER, CMPID_CM, LOG_INFO, ERR_OK, 0, "%s", deviceName);

  RTS_UI32 osId = 0, cpuId = 0;
  SysTargetGetOperatingSystemId(&osId);
  SysTargetGetProcessorId(&cpuId);
  LogAdd(STD_LOGGER, CMPID_CM, LOG_INFO, ERR_OK, 0, "OS=%s, CPU=%s, Arch=%s, Coding=%s",
         LookupName(osNames, sizeof(osNames) / sizeof(osNames[0]), osId),
         LookupName(cpuNames, sizeof(cpuNames) / sizeof(cpuNames[0]), cpuId), "32Bit", "C++20");

  char version[32];
  const RTS_UI32 v = CM_CORE_VERSION;
  // Splits the version word into its four bytes: 0x03051300 becomes 3.5.19.0.
  CMUtlsnprintf(version, sizeof(version), "%u.%u.%u.%u", (unsigned)(v >> 24), (unsigned)((v >> 16) & 0xFF),
                (unsigned)((v >> 8) & 0xFF), (unsigned)(v & 0xFF));
  LogAdd(STD_LOGGER, CMPID_CM, LOG_INFO, ERR_OK, 0, "<version>%s</version> <builddate>%s</builddate>", version,
         __DATE__);
  LogAdd(STD_LOGGER, CMPID_CM, LOG_INFO, ERR_OK, 0, "%s", "Runtime system of the VALDRIN controller");
  LogAdd(STD_LOGGER, CMPID_CM, LOG_INFO, ERR_OK, 0, "%s", line);
}

// startResult: the start-up's result so far; the runtime is ready only
// when it is 0 (else CMInit fails and the runtime is shut down).
RTS_RESULT Stage2(RTS_RESULT startResult) {
  if (g_cm.lastCompletedHook >= CH_POST_INIT) return ERR_DUPLICATE;
  g_cm.stage2Pending = true;
  // The list locks are created before the later stages run; CMExit deletes them only once
  // stage2Done is set.
  g_cm.components.createLock();
  g_cm.classes.createLock();
  g_cm.instances.createLock();
  // The results of both hook lists are dropped. Init failures still take effect, because
  // CMCallHook counts them and switches to safe mode.
  RunHookList(CH_POST_INIT, CH_INIT_SYSTEM_TASKS);
  LogBanner();
  RunHookList(CH_INIT_SYSTEM_TASKS, CH_COMM_CYCLE);
  // Only after CH_INIT_FINISHED do initialised components become running, and from then on
  // MayReceive lets the communication cycle through to them. Other states stay as they are.
  for (CMP_LIST_ENTRY* c = g_cm.components.first(); c; c = CMComponentList::next(c))
    if (c->usState == CM_STATE_INITIALISED) c->usState = CM_STATE_RUNNING;
  // A negative interval would be a sleep of weeks between two cycles.
  g_cm.commCycleInterval = SettgGetIntValueInRange("CM", "CommCycleInterval", kDefaultCommCycleInterval, 0,
                                                   kMaxCommCycleInterval, SETTG_RANGE_DEFAULT_BELOW, nullptr);
  g_cm.commCycleTimestamp = g_pfCMGetMs();
  if (g_cm.options & CM_INIT_OPTION_COMMCYCLE_TASK) CMStartCommCycleTask();
  // startResult only chooses the log entry. Stage2 returns ERR_OK either way, and CMInit3 hands
  // the earlier failure to its caller.
  if (startResult == ERR_OK) LogAdd(STD_LOGGER, CMPID_CM, LOG_INFO, ERR_OK, 0, "%s ready", CM_PRODUCT_NAME);
  else LogAdd(STD_LOGGER, CMPID_CM, LOG_ERROR, startResult, 0, "%s start-up failed: not ready", CM_PRODUCT_NAME);
  g_cm.stage2Pending = false;
  g_cm.stage2Done = true;
  return ERR_OK;
}

// The component manager as a component of its own list.
RTS_RESULT CMHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  // The flag changes in the middle of the walk: components listed after the manager already find
  // CMSemEnter working in the same CH_INIT_SYSTEM walk, those before it do not.
  if (ulHook == CH_INIT_SYSTEM) g_cm.ready = true;
  else if (ulHook == CH_EXIT_SYSTEM) g_cm.ready = false;
  return ERR_OK;
}

}  // namespace

RTS_EXTERN_C RTS_RESULT CMExportFunctions(void);

RTS_EXTERN_C RTS_RESULT CMEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CM, CMHook, CMExportFunctions);
}

// Gives null for an id that has no row, so callers must be ready for that.
const char* CMGetHookName(RTS_UI32 ulHook) {
  for (const HookRow& row : s_hooks)
    if (row.id == ulHook) return row.name;
  return nullptr;
}

namespace {

// Exit hook list: the CM events posted before their hooks; a hook answering
// ERR_CALL_AGAIN is walked again at once for at most kExitHookRetryMs.
RTS_RESULT RunExitHookListHere(RTS_UI32 ulFirst, RTS_UI32 ulEnd) {
  HookRange range = GetHookRange(ulFirst, ulEnd);
  for (const HookRow* row = range.begin; row != range.end; row++) {
    // The last two stages are not logged; in the second of them CMHook clears the ready flag.
    const bool quiet = row->id == CH_EXIT_SYSTEM2 || row->id == CH_EXIT_SYSTEM;
    if (!quiet) LogAdd(STD_LOGGER, CMPID_CM, LOG_DEBUG, ERR_OK, 0, "%s...", row->name);
    switch (row->id) {
      case CH_EXIT_COMM:
        PostExitEvent(EVT_CM_ExitComm);
        // Runs before the walk, so components can still finish their communication while
        // CH_EXIT_COMM has not reached them.
        KeepCommCycleRunning();
        break;
      case CH_EXIT_TASKS:
        PostExitEvent(EVT_CM_ExitTasks);
        break;
      case CH_EXIT3:
        PostExitEvent(EVT_CM_Exit3);
        break;
      case CH_EXIT2:
        PostExitEvent(EVT_CM_Exit2);
        break;
      default:
        break;
    }
    const RTS_UI32 start = g_pfCMGetMs();
    // The walk happens at least once, and the time limit is looked at only after ERR_CALL_AGAIN.
    // Repeats follow without a pause, so a hook function must cope with getting the same exit hook
    // several times.
    while (CMWalkHookOfList(row->id, 0) == ERR_CALL_AGAIN && g_pfCMGetMs() - start < kExitHookRetryMs) {
    }
    if (!quiet) LogAdd(STD_LOGGER, CMPID_CM, LOG_DEBUG, ERR_OK, 0, "%s done", row->name);
  }
  // ERR_OK even when a hook ran out of time, because shutdown has to go on to the next stage.
  return ERR_OK;
}

}  // namespace

void CMCountHookFailure(const CMP_LIST_ENTRY* pCmp, RTS_UI32 ulHook, RTS_RESULT result) {
  CountFailure(pCmp, ulHook, result);
}

// Without a list it only posts EVT_CM_PrepareExit. With the exit-hooks-task
// option the list runs in the hooks task (when that task cannot take it,
// here), except the lists from CH_EXIT_SYSTEM2 on, which always run in the
// calling task.
RTS_RESULT CMExitHookList(RTS_UI32 ulFirst, RTS_UI32 ulEnd) {
  if (ulFirst == 0) {
    PostExitEvent(EVT_CM_PrepareExit);
    return ERR_OK;
  }
  RTS_RESULT result = ERR_OK;
  // CMExit stops the hooks task just before the CH_EXIT_SYSTEM2 list, so that list cannot be
  // handed to it.
  const bool inHooksTask = (g_cm.options & CM_INIT_OPTION_EXIT_HOOKS_TASK) && ulFirst != CH_EXIT_SYSTEM2;
  if (inHooksTask && CMRunInHooksTask(RunExitHookListHere, ulFirst, ulEnd, &result)) return result;
  return RunExitHookListHere(ulFirst, ulEnd);
}

// ---------------------------------------------------------------------------
// Hook walks

static RTS_RESULT CallHookChecked(CMP_LIST_ENTRY* c, RTS_UI32 hook, RTS_UINTPTR p1, RTS_UINTPTR p2, bool* called) {
  *called = MayReceive(c, hook);
  // A component that was passed over also gives ERR_FAILED; only the called flag tells this from a
  // hook function that returned the same value.
  return *called ? c->pfHookFunction(hook, p1, p2) : ERR_FAILED;
}

RTS_RESULT CMCallComponentHook(CMP_LIST_ENTRY* pCmp, RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2) {
  if (pCmp == nullptr) return ERR_FAILED;
  bool called;
  return CallHookChecked(pCmp, ulHook, ulParam1, ulParam2, &called);
}

RTS_RESULT CMCallHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2, RTS_UI32 bReverse) {
  if (!g_cm.components.exists()) return ERR_FAILED;
  const bool commCycle = ulHook == CH_COMM_CYCLE;
  // Remembered because a hook function may start a nested cycle through CMCallCommCycleHook.
  // Clearing the flag at the end of the inner walk would make the outer one look finished.
  const bool outerCommCycle = g_cm.inCommCycle;
  if (commCycle) {
    g_cm.commCycleTimestamp = g_pfCMGetMs();
    g_cm.inCommCycle = true;
  }
  if (g_cm.observer) g_cm.observer(ulHook, ulParam1, ulParam2, g_cm.observerContext);
  // Other tasks ask for the current hook (a task created in a service task
  // looks at it): a word written and read whole.
  if (!IsComponentEventHook(ulHook)) __atomic_store_n(&g_cm.currentHook, ulHook, __ATOMIC_RELAXED);

  CMP_LIST_ENTRY** resume = nullptr;
  // For all other hooks ulParam2 must be 0 or the address of a component pointer. The two instance
  // hooks are left out, so their second parameter is never dereferenced here.
  if (ulHook != CH_ON_REGISTER_INSTANCE && ulHook != CH_ON_UNREGISTER_INSTANCE)
    resume = reinterpret_cast<CMP_LIST_ENTRY**>(ulParam2);
  CMP_LIST_ENTRY* skipUpTo = resume ? *resume : nullptr;
  // The resume pointer follows every component called, also in a walk that
  // resumed, so that a second faulting component is known as well.
  const bool trackFaulting = resume != nullptr;

  bool pending = false, stopped = false;
  CMP_LIST_ENTRY* c = bReverse ? g_cm.components.last() : g_cm.components.first();
  for (; c; c = bReverse ? CMComponentList::prev(c) : CMComponentList::next(c)) {
    if (skipUpTo) {
      // The named component is skipped too, and calling starts with the one after it. In a list A,
      // B, C with B stored, only C is called.
      if (c == skipUpTo) skipUpTo = nullptr;
      continue;
    }
    if (!MayReceive(c, ulHook)) continue;
    // Written before the call, so that after a fault inside the hook function the caller knows
    // which component was running.
    if (trackFaulting) *resume = c;
    RTS_RESULT r = c->pfHookFunction(ulHook, ulParam1, ulParam2);
    if (r == ERR_OK) continue;
    if (r == ERR_CALL_AGAIN) {
      // The walk goes on; the wish to be called again is passed on only at the end.
      pending = true;
    } else if (r == ERR_STOP_WALK && !bReverse) {
      // In a forward walk the remaining components are not called, and this result outranks a
      // pending ERR_CALL_AGAIN. In a reverse walk the same answer is ignored.
      stopped = true;
      break;
    } else if (r != ERR_STOP_WALK) {
      // A failure neither ends the walk nor shows in the return value. For init hooks it is
      // counted, which is how it takes effect.
      CountFailure(c, ulHook, r);
    }
  }

  // Safe mode and component events are no stages, so they do not move the progress mark that
  // Stage2 tests.
  if (ulHook != CH_SAFEMODE && !IsComponentEventHook(ulHook)) g_cm.lastCompletedHook = ulHook;
  // Checked after the whole walk, so every eligible component got the init hook first. The nested
  // CH_SAFEMODE walk is no init hook and cannot come back here.
  if (IsInitHook(ulHook) && g_cm.initErrors >= 1) SwitchToSafeMode(s_lastFailure);
  if (commCycle) g_cm.inCommCycle = outerCommCycle;
  return stopped ? ERR_STOP_WALK : (pending ? ERR_CALL_AGAIN : ERR_OK);
}

RTS_RESULT CMCallHookByFlags(RTS_UI16 usFlagMask, RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2) {
  if (!g_cm.components.exists()) return ERR_FAILED;
  RTS_RESULT result = ERR_OK;
  for (CMP_LIST_ENTRY* c = g_cm.components.first(); c; c = CMComponentList::next(c)) {
    if (!CMFlagsMatch(c->usFlags, usFlagMask)) continue;
    bool called;
    RTS_RESULT r = CallHookChecked(c, ulHook, ulParam1, ulParam2, &called);
    // Components whose state rules out the hook are not failures.
    if (!called || r == ERR_OK) continue;
    if (r == ERR_CALL_AGAIN) {
      // The last answer other than ERR_OK wins: a failure followed by ERR_CALL_AGAIN returns
      // ERR_CALL_AGAIN.
      result = ERR_CALL_AGAIN;
    } else {
      result = ERR_FAILED;
      // Only counts; unlike CMCallHook this walk does not switch to safe mode itself. In CMInit3
      // the CH_INIT_SYSTEM2 walk that follows finds the count and does so.
      CountFailure(c, ulHook, r);
    }
  }
  return result;
}

RTS_RESULT CMCallCommCycleHook(RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2) {
  // Works only from inside a communication cycle and only one level deep, which prevents endless
  // nesting.
  if (!g_cm.inCommCycle || g_cm.inCommCycleHook) return ERR_FAILED;
  // Too early is no error: with an interval of 250, a call after 100 ms returns ERR_OK without a
  // walk. A walk that does run restarts the measurement, since CMCallHook renews the timestamp.
  if ((RTS_I32)(g_pfCMGetMs() - g_cm.commCycleTimestamp) < g_cm.minimalCommCycleHookInterval) return ERR_OK;
  g_cm.inCommCycleHook = true;
  RTS_RESULT r = CMCallHook(CH_COMM_CYCLE, ulParam1, ulParam2, 0);
  g_cm.inCommCycleHook = false;
  return r;
}

RTS_UI32 CMGetCurrentHook(void) { return __atomic_load_n(&g_cm.currentHook, __ATOMIC_RELAXED); }

RTS_RESULT CMCheckOperation(CMPID cmpIdOperation, RTS_UI32 ulOperation, CMPID* pCmpIdDenier) {
  if (g_cm.disablingOperations == 0) return ERR_UNAVAILABLE;
  EVTPARAM_CMCheckOperation param{cmpIdOperation, ulOperation, 0, 0};
  PostEvent(EVT_CM_CheckOperation, EVTPARAMID_CMCheckOperation, &param);
  // Handlers answer by writing into param. Take care with the result: ERR_OK means that the
  // operation was denied and the denier is known, ERR_FAILED that nobody denied it.
  if (param.bDenied) {
    if (pCmpIdDenier) *pCmpIdDenier = param.CmpIdDenier;
    return ERR_OK;
  }
  if (pCmpIdDenier) *pCmpIdDenier = 0;
  return ERR_FAILED;
}

// ---------------------------------------------------------------------------
// Start-up and shutdown

RTS_RESULT CMInit(const char* pszConfigFile, const CMP_STATIC_ENTRY* pStaticComponents) {
  return CMInit2(pszConfigFile, pStaticComponents, 0);
}

RTS_RESULT CMInit2(const char* pszConfigFile, const CMP_STATIC_ENTRY* pStaticComponents, RTS_I32 iOptions) {
  // Any non-zero value becomes 1, the optional-configuration flag. Passing 4 here does not turn on
  // the hooks task.
  return CMInit3(pszConfigFile, pStaticComponents, iOptions != 0 ? 1 : 0, nullptr, nullptr);
}

RTS_RESULT CMInit3(const char* pszConfigFile, const CMP_STATIC_ENTRY* pStaticComponents, RTS_UI32 ulOptions,
                   PF_CM_HOOK_OBSERVER pfObserver, void* pObserverContext) {
  RTS_RESULT startup = ERR_OK;
  // Keeps the first failure while start-up goes on, so later successes cannot hide it.
  auto record = [&](RTS_RESULT r) {
    if (startup == ERR_OK) startup = r;
  };
  // Must precede the options and the observer, which are stored in the state it resets.
  CMResetState();
  s_lastFailure = ERR_OK;
  g_cm.options = ulOptions;
  if (pfObserver) {
    g_cm.observer = pfObserver;
    g_cm.observerContext = pObserverContext;
  }

  CMAddEssentialComponents(pStaticComponents);
  record(CMInitPass(false));
  // The result of this early import is not looked at; the pass after the full component list has
  // been built decides.
  CMImportPass(CM_FLAG_LISTED | CM_FLAG_CALLER_LISTED);
  CMAddStaticComponents(pStaticComponents, true);
  record(CMInitPass(true));
  CMImportPass(CM_FLAG_LISTED | CM_FLAG_CALLER_LISTED);
  if (!CMBasicChecks()) {
    LogAdd(STD_LOGGER, CMPID_CM, LOG_ERROR, ERR_FAILED, 0, "RtsBasicChecks failed. Cannot start the runtime system");
    return ERR_FAILED;
  }
  CMAddStaticComponents(pStaticComponents, false);
  record(CMInitPass(true));
  record(CMCallHook(CH_INIT_SYSTEM, 0, 0, 0));
  record(OpenConfiguration(pszConfigFile));
  ReadSettings();
  CMAddConfiguredComponents();
  record(CMInitPass(true));
  CMImportPass(CM_FLAG_SYSTEM);
  // Components added from the configuration were not listed during the CH_INIT_SYSTEM walk above;
  // this walk by flag brings the hook to the dynamic ones.
  record(CMCallHookByFlags(CM_FLAG_DYNAMIC, CH_INIT_SYSTEM, 0, 0));
  record(CMCallHook(CH_INIT_SYSTEM2, 0, 0, 0));
  CMLogComponentList();
  RTS_RESULT import = CMImportPass(CM_FLAG_LISTED | CM_FLAG_CALLER_LISTED);
  // Missing imports switch to safe mode before CH_INIT, yet start-up goes on.
  if (import != ERR_OK) SwitchToSafeMode(import);
  RunHookList(CH_INIT, CH_INIT);

  for (RTS_UI32 i = 0; i < CM_EVENT_COUNT; i++) {
    RTS_RESULT r;
    // Slot i belongs to the first event id plus i, the same mapping PostEvent uses to find the
    // handle.
    g_cm.events[i] = EventCreate(EVT_CM_PrepareExit + i, CMPID_CM, &r);
    record(r);
  }
  // deferWord may have been set by a component during CH_INIT. An import failure outranks the
  // collected start-up result, both here and in the return value.
  if (g_cm.deferWord == 0 && !(ulOptions & CM_INIT_OPTION_NO_STAGE2))
    record(Stage2(import != ERR_OK ? import : startup));
  return import != ERR_OK ? import : startup;
}

RTS_RESULT CMExit(void) {
  if (!g_cm.components.exists()) return ERR_OK;
  LogAdd(STD_LOGGER, CMPID_CM, LOG_INFO, ERR_OK, 0, "%s shutdown...", CM_PRODUCT_NAME);
  CMExitHookList(0, 0);
  // From here on only KeepCommCycleRunning walks the cycle during shutdown.
  CMStopCommCycleTask();
  // When Stage2 never finished, the communication and task exit stages are left out.
  if (g_cm.stage2Done) {
    CMExitHookList(CH_EXIT_COMM, CH_EXIT3);
    // The end of a range is exclusive, so the communication, task and system-task exits are over
    // before the locks go.
    g_cm.components.deleteLock();
    g_cm.classes.deleteLock();
    g_cm.instances.deleteLock();
  }
  CMExitHookList(CH_EXIT3, CH_EXIT);
  for (RTS_HANDLE& h : g_cm.events) {
    if (h != RTS_INVALID_HANDLE && h != nullptr) EventDelete(h);
    // Slots are emptied only after CH_EXIT2, whose event still needed its handle; later posts then
    // do nothing.
    h = RTS_INVALID_HANDLE;
  }
  CMExitHookList(CH_EXIT, CH_EXIT_SYSTEM2);
  LogAdd(STD_LOGGER, CMPID_CM, LOG_INFO, ERR_OK, 0, "%s shutdown done", CM_PRODUCT_NAME);
  // The hooks task goes before the task component does, whichever option
  // started it; the last exit hooks run here.
  CMStopHooksTask();
  CMExitHookList(CH_EXIT_SYSTEM2, CH_EXIT_GARBAGEMEMORY);
  CMUnloadAll();
  g_cm.stage2Done = false;
  return ERR_OK;
}
