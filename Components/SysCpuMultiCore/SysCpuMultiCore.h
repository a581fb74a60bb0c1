// Multi-core task groups: on which processor cores the runtime's tasks run.
// Every task may be bound to a task group ("System", "IEC-Tasks",
// "Communication" and groups from the configuration); a group has a binding
// mode and a core set, and binding a task to a group binds its thread to a
// core. The component also keeps the core set on which IEC tasks may run,
// hands out core sets, records the processor load as trace packets, and
// offers shell commands that list cores, groups and tasks.
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_SysCpuMultiCore 0x0000013D
#define SYSCPUMULTICORE_COMPONENT_NAME "SysCpuMultiCore"

// Binding modes: the low byte of a group's options.
#define SYSMC_BINDING_FREE_FLOATING 0u
#define SYSMC_BINDING_SEQUENTIAL 1u
#define SYSMC_BINDING_FIXED 2u
#define SYSMC_BINDING_MODE_MASK 0xFFu
// Option flags of a group.
#define SYSMC_TASKGROUP_OPT_BINDING_DEFERRED 0x100u  // tasks are bound at SysMCEndTaskGroupBinding
#define SYSMC_TASKGROUP_OPT_IEC 0x200u               // an IEC task group
#define SYSMC_TASKGROUP_OPT_DELETE_UNUSED 0x400u     // deleted when its last task leaves

// The groups every multi-core device has.
#define SYSMC_TASKGROUP_SYSTEM "System"
#define SYSMC_TASKGROUP_IEC "IEC-Tasks"
#define SYSMC_TASKGROUP_COMMUNICATION "Communication"
#define SYSMC_TASKGROUP_ASYNC "Asynchronous Operations"

#define SYSMC_TASKGROUP_NAME_SIZE 256u
#define SYSMC_CORESET_TEXT_SIZE 256u
#define SYSMC_NO_CORE 0xFFFFFFFFu
#define SYSMC_LOAD_AVERAGE (-1)

// A core set (binding descriptor). With up to 32 cores its bits are one
// word (bit n = core n); with more, pulBits points to the words that follow
// the record.
typedef struct {
  RTS_UI32 ulNumOfCores;
  union {
    RTS_UI32 ulBits;
    RTS_UI32* pulBits;
  } bits;
} SYSMC_BD;

// One task of a group and the core it was bound to (SYSMC_NO_CORE: none).
typedef struct {
  RTS_HANDLE hTask;
  RTS_UI32 ulCore;
} SYSMC_TASK_ENTRY;

// A task group; its handle is its address.
typedef struct {
  char szName[SYSMC_TASKGROUP_NAME_SIZE];
  RTS_UI32 ulOptions;   // binding mode | SYSMC_TASKGROUP_OPT_*
  RTS_UI32 ulRefCount;  // 0 for one holder
  SYSMC_BD* pCoreSet;
  RTS_HANDLE hTaskList;  // pool of SYSMC_TASK_ENTRY; its used list in order of binding
} SYSMC_TASKGROUP;

// Event (provider CMPID_SysCpuMultiCore): posted by SysMCSetTaskGroupCoreSet
// before it changes a group's cores.
#define EVT_SysMCSetTaskGroupCoreSet 0x10001u
#define EVTPARAMID_SysMCSetTaskGroupCoreSet 1
#define EVTVERSION_SysMCSetTaskGroupCoreSet 1
typedef struct {
  RTS_HANDLE hTaskGroup;
  SYSMC_BD* pCoreSet;
} EVTPARAM_SysMCSetTaskGroupCoreSet;

#ifdef __cplusplus
extern "C" {
#endif

// Results: ERR_NOT_INITIALISED before CH_INIT, ERR_INVALID_HANDLE for an
// invalid group (null or all bits set), ERR_PARAMETER for bad arguments.

// Task groups.
RTS_HANDLE SysMCCreateTaskGroup(const char* pszName, RTS_UI32 ulOptions, RTS_RESULT* pResult);
RTS_RESULT SysMCDeleteTaskGroup(RTS_HANDLE hTaskGroup);
RTS_HANDLE SysMCFindTaskGroup(const char* pszName, RTS_UI32 bIecOnly, RTS_RESULT* pResult);
RTS_HANDLE SysMCGetFirstTaskGroup(RTS_RESULT* pResult);
RTS_HANDLE SysMCGetNextTaskGroup(RTS_HANDLE hTaskGroup, RTS_RESULT* pResult);
char* SysMCGetTaskGroupName(RTS_HANDLE hTaskGroup, RTS_RESULT* pResult);
SYSMC_BD* SysMCGetTaskGroupCoreSet(RTS_HANDLE hTaskGroup, RTS_RESULT* pResult);
RTS_RESULT SysMCSetTaskGroupOption(RTS_HANDLE hTaskGroup, RTS_UI32 ulOption);
RTS_RESULT SysMCSetTaskGroupCoreSet(RTS_HANDLE hTaskGroup, SYSMC_BD* pCoreSet);
RTS_RESULT SysMCBindTaskToGroup(RTS_HANDLE hTask, RTS_HANDLE hTaskGroup);
RTS_RESULT SysMCUnbindTaskFromGroup(RTS_HANDLE hTask, RTS_HANDLE hTaskGroup);
RTS_RESULT SysMCBeginTaskGroupBinding(RTS_HANDLE hTaskGroup);
RTS_RESULT SysMCEndTaskGroupBinding(RTS_HANDLE hTaskGroup);

// Core sets.
SYSMC_BD* SysMCBDAlloc(RTS_RESULT* pResult);
RTS_RESULT SysMCBDFree(SYSMC_BD* pCoreSet);
RTS_RESULT SysMCBDClear(SYSMC_BD* pCoreSet);
RTS_RESULT SysMCBDSet(SYSMC_BD* pCoreSet, RTS_UI32 ulCore);
// ERR_OK when the core is in the set, ERR_FAILED when not, ERR_PARAMETER for
// a bad argument.
RTS_RESULT SysMCBDIsSet(SYSMC_BD* pCoreSet, RTS_UI32 ulCore);
RTS_UI32 SysMCBDCount(SYSMC_BD* pCoreSet, RTS_RESULT* pResult);
RTS_UI32 SysMCBDGetFirstID(SYSMC_BD* pCoreSet, RTS_RESULT* pResult);
// The next core above ulPrevious (SYSMC_NO_CORE: from the start);
// ERR_NO_MORE_ENTRIES when there is none.
RTS_UI32 SysMCBDGetNextID(SYSMC_BD* pCoreSet, RTS_UI32 ulPrevious, RTS_RESULT* pResult);

// Cores and binding.
RTS_UI32 SysMCGetNumOfCores(RTS_RESULT* pResult);
RTS_RESULT SysMCGetProcessBinding(RTS_HANDLE hProcess, SYSMC_BD* pCoreSet);
RTS_RESULT SysMCGetTaskBinding(RTS_HANDLE hTask, SYSMC_BD* pCoreSet);
RTS_RESULT SysMCSetTaskBinding(SYSMC_BD* pCoreSet, RTS_HANDLE hTask);
RTS_UI32 SysMCGetCurrentCoreID(RTS_RESULT* pResult);
// Load in percent of one core, or SYSMC_LOAD_AVERAGE for the mean of all.
RTS_RESULT SysMCGetLoad(RTS_I32 iCore, RTS_UI8* pbyLoad);

// The core-set text of the settings: "{" items separated by "," "}", an item
// a core number, "MAXCOREID", a difference a-b of two such values or a range
// a..b of them (inclusive); white space is ignored. The cores go into words
// (bit n of word n / 32), which are cleared first. ERR_PARAMETER for any
// other text or a core at or beyond the number of cores.
RTS_RESULT SysMCParseCoreSetText(const char* pszText, RTS_UI32 ulNumOfCores, RTS_UI32* pulWords, RTS_UI32 ulWords);

// Operating-system part (Platforms/Integrity/Sys/SysCpuMultiCoreIntegrity.cpp).
// The number of cores (0 while the platform cannot tell); the cores on which
// the process may run (bit n of word n / 32); binding a task's thread to one
// core or, with SYSMC_NO_CORE, to none: ERR_OK, ERR_PARAMETER invalid
// argument, ERR_FAILED any other failure; the core a task, or the calling
// task, is bound to (SYSMC_NO_CORE: none; ERR_FAILED when the platform cannot
// tell).
RTS_UI32 SysMCOSGetNumOfCores(void);
RTS_RESULT SysMCOSGetProcessCores(RTS_UI32* pulWords, RTS_UI32 ulWords);
RTS_RESULT SysMCOSSetTaskCore(RTS_HANDLE hTask, RTS_UI32 ulCore);
RTS_RESULT SysMCOSGetTaskCore(RTS_HANDLE hTask, RTS_UI32* pulCore);
RTS_RESULT SysMCOSGetCurrentCore(RTS_UI32* pulCore);
// The load of one core: ERR_NOT_IMPLEMENTED, not provided by this platform.
RTS_RESULT SysMCOSGetLoad(RTS_UI32 ulCore, RTS_UI8* pbyLoad);

// Parameter records of the IEC exports: the arguments in order, then the
// result.
typedef struct {
  RTS_RESULT* pResult;
  SYSMC_BD* Result;
} sysmcbdalloc_struct;
typedef struct {
  SYSMC_BD* pCoreSet;
  RTS_RESULT Result;
} sysmcbdfree_struct;
typedef struct {
  SYSMC_BD* pCoreSet;
  RTS_RESULT* pResult;
  RTS_UI32 Result;
} sysmcbdcount_struct;
typedef sysmcbdcount_struct sysmcbdgetfirstid_struct;
typedef struct {
  SYSMC_BD* pCoreSet;
  RTS_UI32 ulCore;
  RTS_RESULT Result;
} sysmcbdisset_struct;
typedef struct {
  SYSMC_BD* pCoreSet;
  RTS_UI32 ulPrevious;
  RTS_RESULT* pResult;
  RTS_UI32 Result;
} sysmcbdgetnextid_struct;
typedef struct {
  RTS_I32 iCore;
  RTS_UI8* pbyLoad;
  RTS_RESULT Result;
} sysmcgetload_struct;
typedef struct {
  RTS_RESULT* pResult;
  RTS_UI32 Result;
} sysmcgetnumofcores_struct;
typedef struct {
  RTS_HANDLE hProcess;
  SYSMC_BD* pCoreSet;
  RTS_RESULT Result;
} sysmcgetprocessbinding_struct;
typedef struct {
  RTS_HANDLE hTask;
  SYSMC_BD* pCoreSet;
  RTS_RESULT Result;
} sysmcgettaskbinding_struct;

// IEC exports, version CM_EXPORT_VERSION: sysmcbdalloc (0xECD5C206),
// sysmcbdfree (0x2D152790), sysmcbdcount (0xA5E90785), sysmcbdisset
// (0x54BC1578), sysmcbdgetfirstid (0x0413C991), sysmcbdgetnextid (0xDC0570FA),
// sysmcgetload (0xEF6D21E5), sysmcgetnumofcores (0x9360E181),
// sysmcgetprocessbinding (0x630248E0), sysmcgettaskbinding (0x4571B9EE).
void sysmcbdalloc(sysmcbdalloc_struct* p);
void sysmcbdfree(sysmcbdfree_struct* p);
void sysmcbdcount(sysmcbdcount_struct* p);
void sysmcbdisset(sysmcbdisset_struct* p);
void sysmcbdgetfirstid(sysmcbdgetfirstid_struct* p);
void sysmcbdgetnextid(sysmcbdgetnextid_struct* p);
void sysmcgetload(sysmcgetload_struct* p);
void sysmcgetnumofcores(sysmcgetnumofcores_struct* p);
void sysmcgetprocessbinding(sysmcgetprocessbinding_struct* p);
void sysmcgettaskbinding(sysmcgettaskbinding_struct* p);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT SysCpuMultiCoreEntry(CMP_INIT_RECORD* pInitRecord);
