// Generic part of SysCpuMultiCore: core sets, task groups, their binding
// rules, loads and the start-up from the configuration. Binding a thread to
// a core is the operating-system part's (SysCpuMultiCoreIntegrity.cpp).
#include <string.h>

#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "SysCpuMultiCoreInternal.h"
#include "SysTask.h"

namespace {

constexpr const char* kSection = SYSCPUMULTICORE_COMPONENT_NAME;
constexpr RTS_UI32 kStaticGroups = 5;
constexpr RTS_UI32 kCoreSetsPerExtension = 10;
constexpr RTS_UI32 kTaskEntriesAtStart = 1;
constexpr RTS_UI32 kBitsPerWord = 32;

// Block storage for the group pool, which is created in place over this array by SysMCInit. Three
// of the five places go to the default groups when the configuration does not name them.
alignas(MEMPOOL_BLOCK_ALIGNMENT) RTS_UI8 s_groupPoolMemory[MEMPOOL_STATIC_SIZE(kStaticGroups, sizeof(SYSMC_TASKGROUP))];
RTS_HANDLE s_groupPool = RTS_INVALID_HANDLE;
RTS_HANDLE s_coreSetPool = RTS_INVALID_HANDLE;
// Made and deleted by its own pair of functions, apart from SysMCInit; while it is invalid, core
// set changes are simply not announced.
RTS_HANDLE s_event = RTS_INVALID_HANDLE;
// Turned on once both pools exist, and required by the group calls and by SysMCBDAlloc.
bool s_initialised = false;
RTS_UI32 s_cores = 0;  // asked once from the platform
// Null until SysMCInit has made the groups and again after SysMCExit, so users test it before
// reading it.
SYSMC_BD* s_iecCoreSet = nullptr;
// The next-core counters of the fixed groups without cores.
RTS_UI32 s_nextCoreIec = SYSMC_NO_CORE;
// SYSMC_NO_CORE marks a counter that has not been used since the start; InitCounter then gives it
// a first value.
RTS_UI32 s_nextCoreOther = SYSMC_NO_CORE;

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// Rounds up to whole words: 32 cores need one, 33 need (33 - 1) / 32 + 1 = 2. Zero cores still
// count as one word, because the subtraction would wrap.
RTS_UI32 WordCount(RTS_UI32 cores) { return cores == 0 ? 1 : (cores - 1) / kBitsPerWord + 1; }

// Sets of up to 32 cores keep their bits inside the structure, larger ones behind pulBits. All bit
// access has to choose through here, since the two forms share the bits member and reading the
// wrong one would take a mask for a pointer.
RTS_UI32* Words(SYSMC_BD* set) { return set->ulNumOfCores > kBitsPerWord ? set->bits.pulBits : &set->bits.ulBits; }

bool Has(SYSMC_BD* set, RTS_UI32 core) {
  // The range test comes first so that a core beyond the set reads as absent instead of indexing
  // past the words. Core 37 is word 1, bit 5.
  return core < set->ulNumOfCores && (Words(set)[core / kBitsPerWord] >> (core % kBitsPerWord)) & 1u;
}

// The next core of the set above previous (SYSMC_NO_CORE: from the start).
RTS_UI32 NextIn(SYSMC_BD* set, RTS_UI32 previous) {
  for (RTS_UI32 core = previous == SYSMC_NO_CORE ? 0 : previous + 1; core < set->ulNumOfCores; core++)
    if (Has(set, core)) return core;
  return SYSMC_NO_CORE;
}

// The next core of the set after previous, wrapping to its first.
RTS_UI32 NextWrapping(SYSMC_BD* set, RTS_UI32 previous) {
  // With the cores {1, 3}, 1 leads to 3 and 3 back to 1. A set with one core keeps answering that
  // core, and an empty set gives SYSMC_NO_CORE.
  RTS_UI32 core = NextIn(set, previous);
  return core != SYSMC_NO_CORE ? core : NextIn(set, SYSMC_NO_CORE);
}

RTS_UI32 Count(SYSMC_BD* set) {
  RTS_UI32 count = 0;
  for (RTS_UI32 core = 0; core < set->ulNumOfCores; core++) count += Has(set, core) ? 1 : 0;
  return count;
}

// The length comes from the target alone, so both sets must be made for the same number of cores.
void CopySet(SYSMC_BD* to, SYSMC_BD* from) {
  memcpy(Words(to), Words(from), WordCount(to->ulNumOfCores) * sizeof(RTS_UI32));
}

// A core set to work with that is freed at the end of the scope.
class ScratchSet {
 public:
  // The allocation can fail, which leaves get() null; users test it before touching the set.
  // Copying is deleted because two owners would return the same block to the pool twice.
  ScratchSet() : set_(SysMCBDAlloc(nullptr)) {}
  ~ScratchSet() {
    if (set_) SysMCBDFree(set_);
  }
  ScratchSet(const ScratchSet&) = delete;
  ScratchSet& operator=(const ScratchSet&) = delete;
  SYSMC_BD* get() const { return set_; }

 private:
  SYSMC_BD* set_;
};

// The cores among 0 .. number of cores - 1 on which the process may run.
void ProcessCores(SYSMC_BD* set) { SysMCOSGetProcessCores(Words(set), WordCount(set->ulNumOfCores)); }

// A group handle is valid only while the group is in the group list.
SYSMC_TASKGROUP* AsGroup(RTS_HANDLE hTaskGroup) {
  // Turns an outside handle into a pointer, or null if the pool does not know it. A successful
  // MemPoolIsValidBlock leaves the pool locked, which is why the unlock follows only on that path.
  if (!IsHandle(hTaskGroup) || !IsHandle(s_groupPool)) return nullptr;
  if (MemPoolIsValidBlock(s_groupPool, hTaskGroup) != ERR_OK) return nullptr;
  MemPoolUnlock(s_groupPool);
  return static_cast<SYSMC_TASKGROUP*>(hTaskGroup);
}

// Visits the groups under the pool's lock until the visitor returns true. The next block is looked
// up from the current one after the visit, so a visitor must not remove the group it is given.
template <typename Visit>
void ForEachGroup(Visit visit) {
  if (!IsHandle(s_groupPool)) return;
  MemPoolScope lock(s_groupPool);
  for (void* block = MemPoolGetFirstUsedBlock(s_groupPool, nullptr); block;
       block = MemPoolGetNextUsedBlock(s_groupPool, block, nullptr))
    if (visit(static_cast<SYSMC_TASKGROUP*>(block))) return;
}

// Same contract as ForEachGroup: true ends the walk, and the visited entry must stay in the list
// because the walk continues from it.
template <typename Visit>
void ForEachEntry(SYSMC_TASKGROUP* group, Visit visit) {
  for (void* block = MemPoolGetFirstUsedBlock(group->hTaskList, nullptr); block;
       block = MemPoolGetNextUsedBlock(group->hTaskList, block, nullptr))
    if (visit(static_cast<SYSMC_TASK_ENTRY*>(block))) return;
}

// The first match is enough, since SysMCBindTaskToGroup refuses a task that is already in the
// group.
SYSMC_TASK_ENTRY* FindEntry(SYSMC_TASKGROUP* group, RTS_HANDLE hTask) {
  SYSMC_TASK_ENTRY* found = nullptr;
  ForEachEntry(group, [&](SYSMC_TASK_ENTRY* entry) {
    if (entry->hTask != hTask) return false;
    found = entry;
    return true;
  });
  return found;
}

// The block leaves the used list before it goes back to the pool; the entry must not be read
// afterwards.
void RemoveEntry(SYSMC_TASK_ENTRY* entry) {
  MemPoolRemoveUsedBlock(entry);
  MemPoolPutBlock(entry);
}

// Keeps the task's own record in step with the group's task list; RTS_INVALID_HANDLE stands for no
// group. If the task has no readable information, the update is skipped without an error.
void SetTaskGroupOfRecord(RTS_HANDLE hTask, RTS_HANDLE hTaskGroup) {
  SYS_TASK_INFO* info = nullptr;
  if (SysTaskGetInfo(hTask, &info) == ERR_OK) info->hTaskGroup = hTaskGroup;
}

RTS_UI32 FirstCoreOfSystemGroup() {
  RTS_HANDLE system = SysMCFindTaskGroup(SYSMC_TASKGROUP_SYSTEM, 0, nullptr);
  // A failed search yields RTS_INVALID_HANDLE, which AsGroup turns into null, so a missing group
  // needs no test of its own.
  SYSMC_TASKGROUP* group = AsGroup(system);
  return group ? NextIn(group->pCoreSet, SYSMC_NO_CORE) : SYSMC_NO_CORE;
}

// A counter is taken from the first core of "System" (0 without it) at its
// first use.
void InitCounter(RTS_UI32* counter) {
  if (*counter != SYSMC_NO_CORE) return;
  const RTS_UI32 first = FirstCoreOfSystemGroup();
  *counter = first == SYSMC_NO_CORE ? 0 : first;
}

// The one core of a fixed group that has none.
RTS_UI32 NextCoreFor(SYSMC_TASKGROUP* group) {
  // Chooses in three steps: a core the group already has, then the next one of the IEC core set
  // for an IEC group, and otherwise the next core the process may use. The two counters persist
  // between calls, which spreads successive groups over the cores.
  const bool iec = (group->ulOptions & SYSMC_TASKGROUP_OPT_IEC) != 0;
  const RTS_UI32 first = NextIn(group->pCoreSet, SYSMC_NO_CORE);
  if (first != SYSMC_NO_CORE) {
    if (iec) {
      InitCounter(&s_nextCoreIec);
      // Lifts the shared counter to this group's core, so that the next IEC group without cores
      // continues after it instead of landing on it.
      if (s_nextCoreIec < first) s_nextCoreIec = first;
    }
    return first;
  }
  if (iec && s_iecCoreSet && Count(s_iecCoreSet) != 0) {
    InitCounter(&s_nextCoreIec);
    // With "System" on core 0 and the IEC core set {1, 2, 3}, the counter starts at 0 and
    // successive groups receive 1, 2, 3 and then 1 again.
    s_nextCoreIec = NextWrapping(s_iecCoreSet, s_nextCoreIec);
    return s_nextCoreIec;
  }
  InitCounter(&s_nextCoreOther);
  ScratchSet usable;
  if (!usable.get()) return s_nextCoreOther;
  ProcessCores(usable.get());
  const RTS_UI32 next = NextWrapping(usable.get(), s_nextCoreOther);
  // If the process reports no usable core, the counter keeps its value and that is returned.
  if (next != SYSMC_NO_CORE) s_nextCoreOther = next;
  return s_nextCoreOther;
}

// Binds one task through a set holding just the given core. The core is noted in the entry only
// after success and only if record is true; free-floating groups pass false, so their entries do
// not claim a fixed core.
RTS_RESULT BindEntry(SYSMC_TASK_ENTRY* entry, RTS_UI32 core, bool record) {
  ScratchSet one;
  if (!one.get()) return ERR_NO_MEMORY;
  SysMCBDSet(one.get(), core);
  RTS_RESULT result = SysMCSetTaskBinding(one.get(), entry->hTask);
  if (result == ERR_OK && record) entry->ulCore = core;
  return result;
}

// Sequential: the most urgent task on the start core, the others on the
// next cores in list order, wrapping.
RTS_RESULT Distribute(SYSMC_TASKGROUP* group, RTS_UI32 systemFirstCore) {
  SYSMC_TASK_ENTRY* urgent = nullptr;
  // A smaller number is more urgent, and the strict comparison below gives a tie to the task
  // listed first. A task at TASKPRIO_MAX is never picked, so a group holding only such tasks ends
  // in ERR_FAILED.
  RTS_UI32 urgentPriority = TASKPRIO_MAX;
  ForEachEntry(group, [&](SYSMC_TASK_ENTRY* entry) {
    RTS_UI32 priority = TASKPRIO_MAX;
    SysTaskGetPriority(entry->hTask, &priority);
    if (priority < urgentPriority) {
      urgent = entry;
      urgentPriority = priority;
    }
    return false;
  });
  if (!urgent) return ERR_FAILED;
  SYSMC_BD* set = group->pCoreSet;
  RTS_UI32 core = NextIn(set, SYSMC_NO_CORE);
  // Keeps the most urgent task off the first core of "System" when the set offers another. With
  // the set {0, 1, 2}, "System" on 0 and three tasks, the urgent one goes to 1 and the others to 2
  // and 0.
  if (core == systemFirstCore) core = NextWrapping(set, core);
  RTS_RESULT result = BindEntry(urgent, core, true);
  ForEachEntry(group, [&](SYSMC_TASK_ENTRY* entry) {
    if (entry == urgent) return false;
    core = NextWrapping(set, core);
    result = BindEntry(entry, core, true);
    return result != ERR_OK;
  });
  return result;
}

// Binds all tasks of the group again, not only a new one, so under the sequential mode a task that
// joins can move the earlier ones. The number of cores decides whether the mode can be carried out
// at all.
RTS_RESULT BindGroupTasks(SYSMC_TASKGROUP* group, RTS_UI32 systemFirstCore) {
  SYSMC_BD* set = group->pCoreSet;
  const RTS_UI32 count = Count(set);
  RTS_RESULT result = ERR_OK;
  switch (group->ulOptions & SYSMC_BINDING_MODE_MASK) {
    case SYSMC_BINDING_FREE_FLOATING:
      // Without cores there is nothing to restrict, which counts as success; a single core
      // contradicts free floating and is refused.
      if (count == 0) return ERR_OK;
      if (count == 1) return ERR_FAILED;
      ForEachEntry(group, [&](SYSMC_TASK_ENTRY* entry) {
        result = BindEntry(entry, NextIn(set, SYSMC_NO_CORE), false);
        return result != ERR_OK;
      });
      return result;
    case SYSMC_BINDING_SEQUENTIAL:
      // One core leaves nothing to distribute, so that case is handled like fixed; no core at all
      // then fails the test there.
      if (count >= 2) return Distribute(group, systemFirstCore);
      [[fallthrough]];
    case SYSMC_BINDING_FIXED:
      if (count != 1) return ERR_FAILED;
      ForEachEntry(group, [&](SYSMC_TASK_ENTRY* entry) {
        result = BindEntry(entry, NextIn(set, SYSMC_NO_CORE), true);
        return result != ERR_OK;
      });
      return result;
    default:
      return ERR_FAILED;
  }
}

// Frees a group's task list, core set and block; tasks still bound to it
// lose their group.
// Frees a group that is no longer in the pool's list.
void ReleaseGroup(SYSMC_TASKGROUP* group) {
  // Starts again from the first entry each time, because removing an entry ends any walk that
  // stands on it. The task's record is updated while the entry still holds the task handle.
  for (;;) {
    auto* entry = static_cast<SYSMC_TASK_ENTRY*>(MemPoolGetFirstUsedBlock(group->hTaskList, nullptr));
    if (!entry) break;
    SetTaskGroupOfRecord(entry->hTask, RTS_INVALID_HANDLE);
    RemoveEntry(entry);
  }
  // The task list and the core set are reached through the group, so its own block is returned
  // last.
  MemPoolDelete(group->hTaskList, SYSCPUMULTICORE_COMPONENT_NAME);
  SysMCBDFree(group->pCoreSet);
  MemPoolPutBlock(group);
}

// Only the unlinking needs the list's lock; the release works on a group that walks over the list
// no longer meet. The reference count is not consulted here, unlike in SysMCDeleteTaskGroup.
void FreeGroup(SYSMC_TASKGROUP* group) {
  {
    MemPoolScope lock(s_groupPool);
    MemPoolRemoveUsedBlock(group);
  }
  ReleaseGroup(group);
}

void LogGroupFailure(RTS_RESULT result, const char* name, const char* coreSet) {
  if (coreSet) {
    LogAdd(STD_LOGGER, CMPID_SysCpuMultiCore, LOG_ERROR, result, 2,
           "Configuration of taskgroup <taskgroup>%s</taskgroup> with coreset %s failed", name, coreSet);
  } else {
    LogAdd(STD_LOGGER, CMPID_SysCpuMultiCore, LOG_ERROR, result, 2,
           "Configuration of taskgroup <taskgroup>%s</taskgroup> failed", name);
  }
}

// The text of a setting; false when it is not configured.
bool ReadText(const char* key, char* buffer, RTS_I32 size) {
  // The length goes in as the buffer size, through a variable because the call takes its address.
  RTS_I32 length = size;
  return SettgGetStringValue(kSection, key, buffer, &length, "", 0) == ERR_OK;
}

// The text is parsed into a scratch set first, so a faulty text leaves the group's cores as they
// were. The parsed set then passes through the same rules as a call from outside.
RTS_RESULT ApplyCoreSetText(SYSMC_TASKGROUP* group, const char* text) {
  ScratchSet scratch;
  if (!scratch.get()) return ERR_NO_MEMORY;
  RTS_RESULT result = SysMCParseCoreSetText(text, s_cores, Words(scratch.get()), WordCount(s_cores));
  return result == ERR_OK ? SysMCSetTaskGroupCoreSet(group, scratch.get()) : result;
}

// The groups of the configuration: TaskGroup.<i>.Name/Option/CoreSet from
// i = 0 (or 1 when 0 is absent) up to the first missing one.
RTS_RESULT ReadConfiguredGroups() {
  // A group that fails is logged and the loop goes on, so one bad entry does not hide the later
  // ones; the first error is what the caller gets.
  RTS_RESULT first = ERR_OK;
  for (RTS_I32 i = 0;; i++) {
    char key[64], name[SYSMC_TASKGROUP_NAME_SIZE], coreSet[SYSMC_CORESET_TEXT_SIZE];
    CMUtlsnprintf(key, sizeof key, "%s.%i.%s", "TaskGroup", static_cast<int>(i), "Name");
    if (!ReadText(key, name, sizeof name)) {
      // Only index 0 may be missing. With entries 1, 2 and 4, the loop ends at 3 and never reads
      // 4.
      if (i == 0) continue;
      break;
    }
    RTS_I32 option = 0;
    CMUtlsnprintf(key, sizeof key, "%s.%i.%s", "TaskGroup", static_cast<int>(i), "Option");
    SettgGetIntValue(kSection, key, &option, 0, 0);
    RTS_RESULT result;
    // A name that occurs twice yields the existing group with a higher reference count, and the
    // later Option value is not applied to it.
    RTS_HANDLE group = SysMCCreateTaskGroup(name, static_cast<RTS_UI32>(option), &result);
    if (result != ERR_OK) {
      LogGroupFailure(result, name, nullptr);
      if (first == ERR_OK) first = result;
      continue;
    }
    CMUtlsnprintf(key, sizeof key, "%s.%i.%s", "TaskGroup", static_cast<int>(i), "CoreSet");
    // A missing or empty CoreSet leaves the group as it was created, without calling
    // SysMCSetTaskGroupCoreSet.
    if (ReadText(key, coreSet, sizeof coreSet) && coreSet[0] != 0) {
      result = ApplyCoreSetText(static_cast<SYSMC_TASKGROUP*>(group), coreSet);
      if (result != ERR_OK) {
        LogGroupFailure(result, name, coreSet);
        if (first == ERR_OK) first = result;
      }
    }
  }
  return first;
}

RTS_RESULT MakeDefaultGroup(const char* name, RTS_UI32 options, RTS_I32 core) {
  // A group of this name from the configuration takes precedence and keeps its own options and
  // cores.
  if (IsHandle(SysMCFindTaskGroup(name, 0, nullptr))) return ERR_OK;
  RTS_RESULT result;
  RTS_HANDLE group = SysMCCreateTaskGroup(name, options, &result);
  // A negative core asks for a group without cores. A fixed group in that state cannot bind tasks
  // until it has been given a core set.
  if (result != ERR_OK || core < 0) return result;
  ScratchSet one;
  if (!one.get()) return ERR_NO_MEMORY;
  SysMCBDSet(one.get(), static_cast<RTS_UI32>(core));
  return SysMCSetTaskGroupCoreSet(group, one.get());
}

// Answers a core only if the process is limited to exactly one; several cores, none, or a failed
// allocation all give SYSMC_NO_CORE.
RTS_UI32 SingleProcessCore() {
  ScratchSet usable;
  if (!usable.get()) return SYSMC_NO_CORE;
  ProcessCores(usable.get());
  return Count(usable.get()) == 1 ? NextIn(usable.get(), SYSMC_NO_CORE) : SYSMC_NO_CORE;
}

}  // namespace

// --- stage work

RTS_RESULT SysMCInitSystem(void) {
  // Keeps a number that is already known, so SysMCInit can call this again whether or not the
  // earlier stage has run.
  if (s_cores == 0) s_cores = SysMCOSGetNumOfCores();
  return ERR_OK;
}

RTS_RESULT SysMCInit(void) {
  // A repeated call changes nothing; a real restart needs SysMCExit first.
  if (s_initialised) return ERR_OK;
  RTS_RESULT result = ERR_OK;
  s_groupPool = MemPoolCreateStatic(sizeof(SYSMC_TASKGROUP), sizeof s_groupPoolMemory, s_groupPoolMemory, &result);
  if (result != ERR_OK) return result;
  SysMCInitSystem();
  if (s_cores == 0) return ERR_FAILED;
  // Up to 32 cores need no extra space. With 40 cores, two more words are reserved behind each
  // SYSMC_BD, and SysMCBDAlloc points pulBits at them. The core count must therefore be known
  // before this pool is made.
  const RTS_UI32 extraWords = s_cores > kBitsPerWord ? WordCount(s_cores) : 0;
  s_coreSetPool =
      MemPoolCreateDynamic(SYSCPUMULTICORE_COMPONENT_NAME, kCoreSetsPerExtension,
                           static_cast<RTS_UI32>(sizeof(SYSMC_BD) + extraWords * sizeof(RTS_UI32)), &result);
  if (result != ERR_OK) return result;
  // Has to be set before the groups are made, because SysMCCreateTaskGroup and SysMCBDAlloc refuse
  // to work without it.
  s_initialised = true;
  s_nextCoreIec = s_nextCoreOther = SYSMC_NO_CORE;

  // On a single core no groups are created. An error in the configured groups also keeps the
  // default ones from being made, but the steps after that still run and the error is returned at
  // the end.
  if (s_cores > 1) result = ReadConfiguredGroups();
  if (s_cores > 1 && result == ERR_OK) {
    result = MakeDefaultGroup(SYSMC_TASKGROUP_SYSTEM, SYSMC_BINDING_FIXED, 0);
    if (result == ERR_OK)
      result = MakeDefaultGroup(SYSMC_TASKGROUP_IEC, SYSMC_BINDING_FIXED | SYSMC_TASKGROUP_OPT_IEC, -1);
    if (result == ERR_OK) result = MakeDefaultGroup(SYSMC_TASKGROUP_COMMUNICATION, SYSMC_BINDING_FREE_FLOATING, -1);
  }

  // Allocated after the groups, which is why the code that consults this set tolerates null.
  s_iecCoreSet = SysMCBDAlloc(nullptr);
  if (!s_iecCoreSet) return ERR_NO_MEMORY;
  char iecCoreSet[SYSMC_CORESET_TEXT_SIZE];
  RTS_I32 length = sizeof iecCoreSet;
  SettgGetStringValue(kSection, "IecCoreSet", iecCoreSet, &length, "{0..MAXCOREID}", 0);
  const RTS_RESULT parsed = SysMCParseCoreSetText(iecCoreSet, s_cores, Words(s_iecCoreSet), WordCount(s_cores));
  // An earlier error wins over a parse error of the IEC core set.
  if (result == ERR_OK) result = parsed;

  char support[64];
  // Serves the log text only; the groups and bindings above do not depend on it.
  const RTS_UI32 single = SingleProcessCore();
  if (single == SYSMC_NO_CORE) {
    CMUtlsnprintf(support, sizeof support, "%s", "[activated], all cores are used");
  } else {
    CMUtlsnprintf(support, sizeof support, "[deactivated], process is bound to core %u", static_cast<unsigned>(single));
  }
  LogAdd(STD_LOGGER, CMPID_SysCpuMultiCore, LOG_INFO, ERR_OK, 4, "MultiCore support: %s", support);
  LogAdd(STD_LOGGER, CMPID_SysCpuMultiCore, LOG_INFO, ERR_OK, 4, "Number of available cores: %u",
         static_cast<unsigned>(s_cores));
  return result;
}

RTS_RESULT SysMCExit(void) {
  // Core sets go back to their pool before it is deleted: the IEC set here, those of the groups
  // through FreeGroup in the loop. Deleting the pool first would leave these calls with blocks of
  // a pool that is gone.
  if (s_iecCoreSet) SysMCBDFree(s_iecCoreSet);
  s_iecCoreSet = nullptr;
  for (;;) {
    void* group = IsHandle(s_groupPool) ? MemPoolGetFirstUsedBlock(s_groupPool, nullptr) : nullptr;
    if (!group) break;
    // Groups are freed whatever their reference count, and taking the first one each time ends
    // when the list is empty.
    FreeGroup(static_cast<SYSMC_TASKGROUP*>(group));
  }
  if (IsHandle(s_coreSetPool)) MemPoolDelete(s_coreSetPool, SYSCPUMULTICORE_COMPONENT_NAME);
  if (IsHandle(s_groupPool)) MemPoolDelete(s_groupPool, SYSCPUMULTICORE_COMPONENT_NAME);
  s_coreSetPool = s_groupPool = RTS_INVALID_HANDLE;
  s_initialised = false;
  s_cores = 0;  // asked again at the next start
  return ERR_OK;
}

RTS_RESULT SysMCCreateEvents(void) {
  EVENT_CREATE_OPTIONS options{1, EVENT_FLAG_NO_IEC};
  RTS_RESULT result;
  s_event = EventCreate3(EVT_SysMCSetTaskGroupCoreSet, CMPID_SysCpuMultiCore, &options, &result);
  return result;
}

RTS_RESULT SysMCDeleteEvents(void) {
  if (IsHandle(s_event)) EventDelete(s_event);
  s_event = RTS_INVALID_HANDLE;
  return ERR_OK;
}

SYSMC_BD* SysMCGetIecCoreSet(void) { return s_iecCoreSet; }

// Before the start there is no core set pool to work with, so the answer is SYSMC_NO_CORE.
RTS_UI32 SysMCProcessSingleCore(void) { return s_initialised ? SingleProcessCore() : SYSMC_NO_CORE; }

extern "C" {

// --- task groups

RTS_HANDLE SysMCCreateTaskGroup(const char* pszName, RTS_UI32 ulOptions, RTS_RESULT* pResult) {
  if (!s_initialised) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  if (!pszName) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  SYSMC_TASKGROUP* existing = nullptr;
  ForEachGroup([&](SYSMC_TASKGROUP* group) {
    // A request for an IEC group passes over a group of the same name without that option and goes
    // on to create its own. A request without it accepts either kind, and the group found keeps
    // its options.
    if ((ulOptions & SYSMC_TASKGROUP_OPT_IEC) && !(group->ulOptions & SYSMC_TASKGROUP_OPT_IEC)) return false;
    if (strcmp(group->szName, pszName) != 0) return false;
    // Counted under the list's lock, which a deletion decides under too.
    group->ulRefCount++;
    existing = group;
    return true;
  });
  if (existing) return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, existing);
  auto* group =
      static_cast<SYSMC_TASKGROUP*>(MemPoolGetBlock2(s_groupPool, 1, SYSCPUMULTICORE_COMPONENT_NAME, nullptr));
  if (!group) return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
  CMUtlSafeStrCpy(group->szName, sizeof group->szName, pszName);
  group->ulOptions = ulOptions;
  group->pCoreSet = SysMCBDAlloc(nullptr);
  // Preset so that a failed core set allocation, which skips the task list, still runs into the
  // clean-up below.
  RTS_RESULT result = ERR_NO_MEMORY;
  if (group->pCoreSet) {
    group->hTaskList =
        MemPoolCreateDynamic(SYSCPUMULTICORE_COMPONENT_NAME, kTaskEntriesAtStart, sizeof(SYSMC_TASK_ENTRY), &result);
  }
  if (result != ERR_OK) {
    if (group->pCoreSet) SysMCBDFree(group->pCoreSet);
    MemPoolPutBlock(group);
    return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
  }
  {
    // The group joins the list only when its name, options, core set and task list are complete,
    // so a walk never meets a half-built one.
    MemPoolScope lock(s_groupPool);
    MemPoolAppendUsedBlock(group);
  }
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, group);
}

RTS_RESULT SysMCDeleteTaskGroup(RTS_HANDLE hTaskGroup) {
  if (!s_initialised) return ERR_NOT_INITIALISED;
  SYSMC_TASKGROUP* group = AsGroup(hTaskGroup);
  if (!group) return ERR_INVALID_HANDLE;
  bool unused = false;
  {
    // Tasks of several threads create and delete groups of one name.
    MemPoolScope lock(s_groupPool);
    // Zero means the caller is the last user. With a count of 1, this call lowers it to 0 and the
    // group stays; the next call removes it. Testing and unlinking under one lock keeps a
    // concurrent create from counting up a group that is about to go.
    unused = group->ulRefCount == 0;
    if (unused) MemPoolRemoveUsedBlock(group);
    else group->ulRefCount--;
  }
  // Runs after the lock is released, since the group can no longer be found through the list.
  if (unused) ReleaseGroup(group);
  return ERR_OK;
}

RTS_HANDLE SysMCFindTaskGroup(const char* pszName, RTS_UI32 bIecOnly, RTS_RESULT* pResult) {
  if (!s_initialised) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  if (!pszName) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  SYSMC_TASKGROUP* found = nullptr;
  // Finding a group does not raise its reference count, so a search needs no matching delete.
  ForEachGroup([&](SYSMC_TASKGROUP* group) {
    if (bIecOnly && !(group->ulOptions & SYSMC_TASKGROUP_OPT_IEC)) return false;
    if (strcmp(group->szName, pszName) != 0) return false;
    found = group;
    return true;
  });
  if (!found) return CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, found);
}

RTS_HANDLE SysMCGetFirstTaskGroup(RTS_RESULT* pResult) {
  if (!s_initialised) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  void* first = MemPoolGetFirstUsedBlock(s_groupPool, nullptr);
  if (!first) return CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, first);
}

RTS_HANDLE SysMCGetNextTaskGroup(RTS_HANDLE hTaskGroup, RTS_RESULT* pResult) {
  if (!s_initialised) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  SYSMC_TASKGROUP* group = AsGroup(hTaskGroup);
  if (!group) return CMUtlAnswer(pResult, ERR_INVALID_HANDLE, RTS_INVALID_HANDLE);
  // The walk continues from the group passed in, which must therefore still exist; a caller that
  // deletes while walking has to fetch the next handle first.
  void* next = MemPoolGetNextUsedBlock(s_groupPool, group, nullptr);
  if (!next) return CMUtlAnswer(pResult, ERR_NO_MORE_ENTRIES, RTS_INVALID_HANDLE);
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, next);
}

char* SysMCGetTaskGroupName(RTS_HANDLE hTaskGroup, RTS_RESULT* pResult) {
  if (!s_initialised) return CMUtlAnswer<char*>(pResult, ERR_NOT_INITIALISED, nullptr);
  SYSMC_TASKGROUP* group = AsGroup(hTaskGroup);
  if (!group) return CMUtlAnswer<char*>(pResult, ERR_INVALID_HANDLE, nullptr);
  // Points into the group itself, so the text is valid only as long as the group is.
  return CMUtlAnswer<char*>(pResult, ERR_OK, group->szName);
}

SYSMC_BD* SysMCGetTaskGroupCoreSet(RTS_HANDLE hTaskGroup, RTS_RESULT* pResult) {
  if (!s_initialised) return CMUtlAnswer<SYSMC_BD*>(pResult, ERR_NOT_INITIALISED, nullptr);
  SYSMC_TASKGROUP* group = AsGroup(hTaskGroup);
  if (!group) return CMUtlAnswer<SYSMC_BD*>(pResult, ERR_INVALID_HANDLE, nullptr);
  // Hands out the group's own set, not a copy. The caller must not free it, and changes made
  // through it skip the checks and the event of SysMCSetTaskGroupCoreSet.
  return CMUtlAnswer(pResult, ERR_OK, group->pCoreSet);
}

RTS_RESULT SysMCSetTaskGroupOption(RTS_HANDLE hTaskGroup, RTS_UI32 ulOption) {
  if (!s_initialised) return ERR_NOT_INITIALISED;
  SYSMC_TASKGROUP* group = AsGroup(hTaskGroup);
  if (!group) return ERR_INVALID_HANDLE;
  // Replaces the binding mode and keeps the bits outside the mask, such as the IEC marking. Tasks
  // already bound stay where they are until the group is bound again.
  group->ulOptions = (group->ulOptions & ~SYSMC_BINDING_MODE_MASK) | (ulOption & SYSMC_BINDING_MODE_MASK);
  return ERR_OK;
}

RTS_RESULT SysMCSetTaskGroupCoreSet(RTS_HANDLE hTaskGroup, SYSMC_BD* pCoreSet) {
  if (!s_initialised) return ERR_NOT_INITIALISED;
  SYSMC_TASKGROUP* group = AsGroup(hTaskGroup);
  if (!group) return ERR_INVALID_HANDLE;
  // Equal core counts are what makes the later CopySet calls stay within both sets.
  if (!pCoreSet || pCoreSet->ulNumOfCores != group->pCoreSet->ulNumOfCores) return ERR_PARAMETER;
  // Posted before the set is examined and with a pointer to the caller's set, not a copy of it.
  EVTPARAM_SysMCSetTaskGroupCoreSet param{group, pCoreSet};
  if (IsHandle(s_event))
    EventPostArgs(s_event, EVTPARAMID_SysMCSetTaskGroupCoreSet, EVTVERSION_SysMCSetTaskGroupCoreSet, &param);
  // The choice is built in a scratch set, so a refusal further down leaves the group's present
  // cores untouched.
  ScratchSet chosen;
  if (!chosen.get()) return ERR_NO_MEMORY;
  const bool iec = (group->ulOptions & SYSMC_TASKGROUP_OPT_IEC) != 0;
  // An empty set is a request for the default of the group's binding mode, not for a group without
  // cores; only free floating ends up with none.
  if (Count(pCoreSet) != 0) {
    CopySet(chosen.get(), pCoreSet);
  } else {
    switch (group->ulOptions & SYSMC_BINDING_MODE_MASK) {
      case SYSMC_BINDING_SEQUENTIAL:
        if (iec) {
          if (s_iecCoreSet) CopySet(chosen.get(), s_iecCoreSet);
        } else {
          // Every core the process may use but the last.
          ProcessCores(chosen.get());
          // With four usable cores the mask 0xF becomes 0x7. With 33 cores, the bit cleared is bit
          // 0 of word 1.
          if (s_cores >= 1)
            Words(chosen.get())[(s_cores - 1) / kBitsPerWord] &= ~(1u << ((s_cores - 1) % kBitsPerWord));
        }
        break;
      case SYSMC_BINDING_FIXED:
        SysMCBDSet(chosen.get(), NextCoreFor(group));
        break;
      default:
        break;  // free floating: no cores
    }
  }
  // An IEC group's cores must meet the IEC core set; a group without cores
  // binds nothing and cannot leave it.
  if (iec && s_iecCoreSet && Count(s_iecCoreSet) != 0 && Count(chosen.get()) != 0) {
    // One common core is enough, and the set is not cut down to the overlap: {2, 3} against an IEC
    // core set of {3} passes and is stored as {2, 3}.
    bool meets = false;
    for (RTS_UI32 core = 0; core < s_cores && !meets; core++)
      meets = Has(chosen.get(), core) && Has(s_iecCoreSet, core);
    if (!meets) return ERR_FAILED;
  }
  // Only the stored set changes here; tasks in the group move at the next binding.
  CopySet(group->pCoreSet, chosen.get());
  return ERR_OK;
}

RTS_RESULT SysMCBindTaskToGroup(RTS_HANDLE hTask, RTS_HANDLE hTaskGroup) {
  if (!s_initialised) return ERR_NOT_INITIALISED;
  SYSMC_TASKGROUP* group = AsGroup(hTaskGroup);
  if (!group) return ERR_INVALID_HANDLE;
  if (!IsHandle(hTask)) return ERR_PARAMETER;
  if (FindEntry(group, hTask)) return ERR_DUPLICATE;
  auto* entry =
      static_cast<SYSMC_TASK_ENTRY*>(MemPoolGetBlock2(group->hTaskList, 1, SYSCPUMULTICORE_COMPONENT_NAME, nullptr));
  if (!entry) return ERR_NO_MEMORY;
  entry->hTask = hTask;
  // No core is known until BindEntry succeeds, and it stays this way while binding is deferred.
  entry->ulCore = SYSMC_NO_CORE;
  MemPoolAppendUsedBlock(entry);
  SetTaskGroupOfRecord(hTask, group);
  // Between begin and end of a deferred binding the task is only listed; SysMCEndTaskGroupBinding
  // binds it with the others. On a single core there is nothing to choose.
  if ((__atomic_load_n(&group->ulOptions, __ATOMIC_SEQ_CST) & SYSMC_TASKGROUP_OPT_BINDING_DEFERRED) || s_cores == 1)
    return ERR_OK;
  RTS_RESULT result = BindGroupTasks(group, FirstCoreOfSystemGroup());
  // Takes the new task out of both places again, so a failed call does not leave it listed in a
  // group that could not bind it. A fixed group without cores refuses its tasks in this way.
  if (result != ERR_OK) {
    RemoveEntry(entry);
    SetTaskGroupOfRecord(hTask, RTS_INVALID_HANDLE);
  }
  return result;
}

RTS_RESULT SysMCUnbindTaskFromGroup(RTS_HANDLE hTask, RTS_HANDLE hTaskGroup) {
  if (!s_initialised) return ERR_NOT_INITIALISED;
  SYSMC_TASKGROUP* group = AsGroup(hTaskGroup);
  if (!group) return ERR_INVALID_HANDLE;
  SYSMC_TASK_ENTRY* entry = FindEntry(group, hTask);
  if (!entry) return ERR_NO_OBJECT;
  RemoveEntry(entry);
  SetTaskGroupOfRecord(hTask, RTS_INVALID_HANDLE);
  // The last task to leave gives up one reference to such a group. If other creators still count,
  // the group survives, but the caller must be ready for the handle to be invalid afterwards.
  if ((group->ulOptions & SYSMC_TASKGROUP_OPT_DELETE_UNUSED) && !MemPoolGetFirstUsedBlock(group->hTaskList, nullptr))
    SysMCDeleteTaskGroup(group);
  return ERR_OK;
}

RTS_RESULT SysMCBeginTaskGroupBinding(RTS_HANDLE hTaskGroup) {
  if (!s_initialised) return ERR_NOT_INITIALISED;
  SYSMC_TASKGROUP* group = AsGroup(hTaskGroup);
  if (!group) {
    // An invalid handle still has an effect: the IEC counter is reset, so the next IEC group
    // without cores is again placed starting from the first core of "System".
    s_nextCoreIec = SYSMC_NO_CORE;
    return ERR_INVALID_HANDLE;
  }
  // Tasks starting meanwhile read the options (SysTaskIsIecTask).
  __atomic_fetch_or(&group->ulOptions, SYSMC_TASKGROUP_OPT_BINDING_DEFERRED, __ATOMIC_SEQ_CST);
  return ERR_OK;
}

RTS_RESULT SysMCEndTaskGroupBinding(RTS_HANDLE hTaskGroup) {
  if (!s_initialised) return ERR_NOT_INITIALISED;
  SYSMC_TASKGROUP* group = AsGroup(hTaskGroup);
  if (!group) return ERR_INVALID_HANDLE;
  // The mark is cleared before binding, so tasks added later are bound at once again. Binding the
  // collected tasks together lets the sequential mode compare all priorities in one pass.
  __atomic_fetch_and(&group->ulOptions, ~SYSMC_TASKGROUP_OPT_BINDING_DEFERRED, __ATOMIC_SEQ_CST);
  return s_cores == 1 ? ERR_OK : BindGroupTasks(group, FirstCoreOfSystemGroup());
}

// --- core sets

SYSMC_BD* SysMCBDAlloc(RTS_RESULT* pResult) {
  if (!s_initialised) return CMUtlAnswer<SYSMC_BD*>(pResult, ERR_NOT_INITIALISED, nullptr);
  auto* set = static_cast<SYSMC_BD*>(MemPoolGetBlock(s_coreSetPool, nullptr));
  // An exhausted pool is extended by ten sets and asked once more; only a second failure is
  // reported as missing memory.
  if (!set && MemPoolExtendDynamic(s_coreSetPool, SYSCPUMULTICORE_COMPONENT_NAME, kCoreSetsPerExtension) == ERR_OK)
    set = static_cast<SYSMC_BD*>(MemPoolGetBlock(s_coreSetPool, nullptr));
  if (!set) return CMUtlAnswer<SYSMC_BD*>(pResult, ERR_NO_MEMORY, nullptr);
  // The count and, for large sets, the pointer must be in place before SysMCBDClear, which uses
  // both to find the words. The bits lie directly behind the structure in the same block, so one
  // free releases everything.
  set->ulNumOfCores = s_cores;
  if (s_cores > kBitsPerWord) set->bits.pulBits = reinterpret_cast<RTS_UI32*>(set + 1);
  SysMCBDClear(set);
  return CMUtlAnswer(pResult, ERR_OK, set);
}

RTS_RESULT SysMCBDFree(SYSMC_BD* pCoreSet) { return pCoreSet ? MemPoolPutBlock(pCoreSet) : ERR_PARAMETER; }

RTS_RESULT SysMCBDClear(SYSMC_BD* pCoreSet) {
  if (!pCoreSet) return ERR_PARAMETER;
  memset(Words(pCoreSet), 0, WordCount(pCoreSet->ulNumOfCores) * sizeof(RTS_UI32));
  return ERR_OK;
}

RTS_RESULT SysMCBDSet(SYSMC_BD* pCoreSet, RTS_UI32 ulCore) {
  if (!pCoreSet || ulCore >= pCoreSet->ulNumOfCores) return ERR_PARAMETER;
  Words(pCoreSet)[ulCore / kBitsPerWord] |= 1u << (ulCore % kBitsPerWord);
  return ERR_OK;
}

RTS_RESULT SysMCBDIsSet(SYSMC_BD* pCoreSet, RTS_UI32 ulCore) {
  if (!pCoreSet || ulCore >= pCoreSet->ulNumOfCores) return ERR_PARAMETER;
  // Distinguishes a core that is not in the set (ERR_FAILED) from one the set cannot hold
  // (ERR_PARAMETER).
  return Has(pCoreSet, ulCore) ? ERR_OK : ERR_FAILED;
}

RTS_UI32 SysMCBDCount(SYSMC_BD* pCoreSet, RTS_RESULT* pResult) {
  if (!pCoreSet) return CMUtlAnswer<RTS_UI32>(pResult, ERR_PARAMETER, 0);
  return CMUtlAnswer(pResult, ERR_OK, Count(pCoreSet));
}

RTS_UI32 SysMCBDGetFirstID(SYSMC_BD* pCoreSet, RTS_RESULT* pResult) {
  // SYSMC_NO_CORE as the previous core makes the search begin at core 0.
  return SysMCBDGetNextID(pCoreSet, SYSMC_NO_CORE, pResult);
}

RTS_UI32 SysMCBDGetNextID(SYSMC_BD* pCoreSet, RTS_UI32 ulPrevious, RTS_RESULT* pResult) {
  if (!pCoreSet) return CMUtlAnswer(pResult, ERR_PARAMETER, SYSMC_NO_CORE);
  const RTS_UI32 core = NextIn(pCoreSet, ulPrevious);
  // The end of the set gives SYSMC_NO_CORE with ERR_NO_MORE_ENTRIES. Passing that value back in
  // would start over from the first core, so a loop has to stop on it.
  return CMUtlAnswer(pResult, core == SYSMC_NO_CORE ? ERR_NO_MORE_ENTRIES : ERR_OK, core);
}

// --- cores and binding

RTS_UI32 SysMCGetNumOfCores(RTS_RESULT* pResult) {
  // Also works before SysMCInit; a failed query leaves 0 and is tried again at the next call.
  if (s_cores == 0) s_cores = SysMCOSGetNumOfCores();
  return CMUtlAnswer(pResult, s_cores == 0 ? ERR_FAILED : ERR_OK, s_cores);
}

RTS_RESULT SysMCGetProcessBinding(RTS_HANDLE, SYSMC_BD* pCoreSet) {
  // The handle is ignored, and the answer is every core the set can hold, not the subset that
  // ProcessCores reports.
  if (!pCoreSet) return ERR_PARAMETER;
  SysMCBDClear(pCoreSet);
  for (RTS_UI32 core = 0; core < pCoreSet->ulNumOfCores; core++) SysMCBDSet(pCoreSet, core);
  return ERR_OK;
}

RTS_RESULT SysMCGetTaskBinding(RTS_HANDLE hTask, SYSMC_BD* pCoreSet) {
  if (!pCoreSet || !IsHandle(hTask)) return ERR_PARAMETER;
  RTS_UI32 core = SYSMC_NO_CORE;
  const RTS_RESULT result = SysMCOSGetTaskCore(hTask, &core);
  if (result != ERR_OK) return result;
  // A task without a core of its own may run anywhere the process does, so it is answered with the
  // process binding.
  if (core == SYSMC_NO_CORE) return SysMCGetProcessBinding(RTS_INVALID_HANDLE, pCoreSet);
  SysMCBDClear(pCoreSet);
  // Fails if the reported core does not fit into the caller's set, which is then left empty.
  return SysMCBDSet(pCoreSet, core) == ERR_OK ? ERR_OK : ERR_FAILED;
}

// Never answers ERR_UNAVAILABLE ("not supported"): this kernel binds a task to any core of the process.
RTS_RESULT SysMCSetTaskBinding(SYSMC_BD* pCoreSet, RTS_HANDLE hTask) {
  if (!pCoreSet || !IsHandle(hTask)) return ERR_PARAMETER;
  if (s_cores == 1) return ERR_OK;
  // Only the lowest core of the set is passed on; the others have no influence on where the task
  // runs.
  return SysMCOSSetTaskCore(hTask, NextIn(pCoreSet, SYSMC_NO_CORE));
}

RTS_UI32 SysMCGetCurrentCoreID(RTS_RESULT* pResult) {
  RTS_UI32 core = SYSMC_NO_CORE;
  const RTS_RESULT result = SysMCOSGetCurrentCore(&core);
  if (result != ERR_OK) return CMUtlAnswer(pResult, result, SYSMC_NO_CORE);
  // The platform call can succeed without naming a core, which is reported as ERR_UNAVAILABLE.
  return CMUtlAnswer(pResult, core == SYSMC_NO_CORE ? ERR_UNAVAILABLE : ERR_OK, core);
}

RTS_RESULT SysMCGetLoad(RTS_I32 iCore, RTS_UI8* pbyLoad) {
  if (!pbyLoad) return ERR_PARAMETER;
  *pbyLoad = 0;
  // A single core is asked directly. The average needs the load of each core, and one failed query
  // makes the whole call fail with the output still 0.
  if (iCore != SYSMC_LOAD_AVERAGE) {
    if (iCore < 0 || static_cast<RTS_UI32>(iCore) >= s_cores) return ERR_PARAMETER;
    return SysMCOSGetLoad(static_cast<RTS_UI32>(iCore), pbyLoad);
  }
  RTS_UI32 sum = 0;
  for (RTS_UI32 core = 0; core < s_cores; core++) {
    RTS_UI8 load = 0;
    if (SysMCOSGetLoad(core, &load) != ERR_OK) return ERR_FAILED;
    sum += load;
  }
  // Guards the division below, which drops the fraction: loads of 10, 20 and 25 give 55 / 3 = 18.
  if (s_cores == 0) return ERR_FAILED;
  *pbyLoad = static_cast<RTS_UI8>(sum / s_cores);
  return ERR_OK;
}

}  // extern "C"
