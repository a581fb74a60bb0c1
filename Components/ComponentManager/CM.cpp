// The component model: the component list, adding components from the
// component table, entry and import routines, export lookup, classes,
// instances and the life cycle of single components.
#include <string.h>

#include "CMInternal.h"
#include "CMPComponent.h"
#include "CMUtils.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "SysTarget.h"

// Keeps three linked lists in g_cm, one each for components, classes and instances, and takes
// component records from listing through start to removal. Records are listed in CM_STATE_ADDED,
// CMInitPass runs their entry routines to collect each component's own routines, and CMImportPass
// then lets them fetch functions from each other. Exports are not stored: CMGetApi walks the list
// and calls the export routines, which report back through CMRegisterApi2 into the shared
// s_lookup. CMResetState has to create the lists before records can be added, and CMUnloadAll
// takes them down again.
CMState g_cm;

namespace {

// The closing nullptr ends the loops over this array. The order is also the order in which
// CMAddEssentialComponents appends missing records to the list.
const char* const s_essentialComponents[] = {"CM", "CmpMemPool", "CmpLog", "CmpSettings", "SysFile", nullptr};

// Components left for the very end of shutdown: CM, CmpLog, CmpMemPool,
// CmpMemGC, SysCpuHandling, SysMem, SysOut.
bool IsUnloadedLast(CMPID cmpId) {
  switch (cmpId) {
    case 1:
    case 0x13:
    case 0x1E:
    case 0x1F:
    case 0x101:
    case 0x108:
    case 0x10B:
      return true;
    default:
      return false;
  }
}

bool StartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// A row serves an essential name by that name or the name with the suffix
// "Embedded" or "Flash".
bool RowServes(const char* rowName, const char* essential) {
  // The prefix test comes first so that the suffix pointer below stays inside rowName.
  // "CmpSettingsFlash" against "CmpSettings" leaves "Flash" and serves; "CMUtils" against "CM"
  // leaves "Utils" and does not.
  if (!StartsWith(rowName, essential)) return false;
  const char* suffix = rowName + strlen(essential);
  return *suffix == 0 || strcmp(suffix, "Embedded") == 0 || strcmp(suffix, "Flash") == 0;
}

// The module loader: every component of this runtime is linked in, so the
// loader answers success without an entry routine and without a module.
RTS_RESULT CMModuleLoad(const char*, const char*, PF_COMPONENT_ENTRY* ppfEntry, RTS_UINTPTR* phModule) {
  *ppfEntry = nullptr;
  *phModule = CM_MODULE_LINKED_IN;
  // Success with a null entry routine is a valid answer that callers must handle: CMInitPass drops
  // such a record, and CMLoadComponent3 answers ERR_OK without a usable handle.
  return ERR_OK;
}
RTS_RESULT CMModuleUnload(RTS_UINTPTR) { return ERR_OK; }

// The export lookup in progress (one at a time, under the list lock).
struct Lookup {
  // CMRegisterApi2 compares names only while this is set, so export routines that run outside a
  // lookup leave no trace here.
  bool active = false;
  // Holds at most 63 characters and the terminator; CMGetApi refuses longer names before it
  // copies.
  char name[64] = {};
  bool external = false;
  RTS_UI32 flags = 0;
  RTS_UI32 signature = 0;
  RTS_UI32 version = 0;
  // Stays null until the component being asked reports a match. Once set, further reports are
  // ignored until CMGetApi clears it for the next component.
  RTS_VOID_FCTPTR found = nullptr;
  RTS_UI32 foundSignature = 0;
  RTS_UI32 foundVersion = 0;
};
Lookup s_lookup;

// The export listing in progress (CMListExports, under the list lock).
struct ExportListing {
  // A non-null callback switches CMRegisterApi2 from lookup to listing, so it must be cleared as
  // soon as the listing ends.
  PF_CM_EXPORT_ROW row = nullptr;
  void* context = nullptr;
};
ExportListing s_exportListing;

// Checks a handle from outside before it is cast to a record. Null, the invalid handle and records
// already unlinked are refused, and so is any handle while the list does not exist.
bool IsListedComponent(RTS_HANDLE hComponent) {
  return hComponent != nullptr && hComponent != RTS_INVALID_HANDLE && g_cm.components.exists() &&
         g_cm.components.contains(hComponent);
}

// The caller holds the class list lock; this walk takes none itself.
CMP_CLASS_ENTRY* FindClass(CLASSID classId) {
  for (CMP_CLASS_ENTRY* c = g_cm.classes.first(); c; c = CMClassList::next(c))
    if (c->ClassId == classId) return c;
  return nullptr;
}

// The caller holds the instance list lock. The handle is compared by value and is not
// dereferenced.
CMP_INSTANCE_ENTRY* FindInstance(RTS_HANDLE hInstance) {
  for (CMP_INSTANCE_ENTRY* i = g_cm.instances.first(); i; i = CMInstanceList::next(i))
    if (i->hInstance == hInstance) return i;
  return nullptr;
}

// The init record works in both directions: the service pointers go in here, and the entry routine
// writes its id and its own routines into the same record. Clearing it first means that a routine
// the component does not set stays null, which the rest of the code reads as not offered.
void InitRecordServices(CMP_INIT_RECORD* r) {
  *r = CMP_INIT_RECORD{};
  r->pfCMRegisterApi = CMRegisterApi;
  r->pfCMImportApi = CMImportApi;
  r->pfCMCallHook = CMCallHook;
  r->pfCMRegisterClass = CMRegisterClass;
  r->pfCMCreateInstance = CMCreateInstance;
  r->pfCMRegisterApi2 = CMRegisterApi2;
  r->pfCMImportApi2 = CMImportApi2;
  r->pfCMDeleteInstance = CMDeleteInstance;
}

// Calls one component's own hook routine, whatever its state.
RTS_RESULT CallOwnHook(CMP_LIST_ENTRY* c, RTS_UI32 hook, RTS_UINTPTR p1 = 0) {
  // A component without a hook routine counts as successful, so the init and exit sequences need
  // no check of their own.
  return c->pfHookFunction ? c->pfHookFunction(hook, p1, 0) : ERR_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// The component list

void CMResetState(void) {
  // Whatever is left of an earlier run goes first, then all three lists are created empty. Until
  // this has run, adding a component, registering a class and registering an instance are refused.
  g_cm.components.destroy();
  g_cm.classes.destroy();
  g_cm.instances.destroy();
  g_cm.components.create();
  g_cm.classes.create();
  g_cm.instances.create();
  // Stored atomically but relaxed, so this store gives no ordering for the plain fields set around
  // it.
  __atomic_store_n(&g_cm.currentHook, 0u, __ATOMIC_RELAXED);
  g_cm.lastCompletedHook = 0;
  g_cm.deferWord = 0;
  g_cm.stage2Pending = true;
  g_cm.stage2Done = false;
  g_cm.ready = false;
  g_cm.safeMode = false;
  g_cm.initErrors = 0;
  g_cm.options = 0;
  g_cm.observer = nullptr;
  g_cm.observerContext = nullptr;
  g_cm.shutdownRequested = 0;
  g_cm.commCycleTimestamp = 0;
  g_cm.inCommCycle = false;
  g_cm.inCommCycleHook = false;
  g_cm.disablingOperations = 1;
  g_cm.overloadableFunctions = 0;
  g_cm.minimalCommCycleHookInterval = 250;
  g_cm.commCycleInterval = 10;
  for (RTS_HANDLE& h : g_cm.events) h = RTS_INVALID_HANDLE;
  g_cm.nextIecCmpId = CM_IEC_CMPID_FIRST;
}

// Copies the template into a record taken from the list's pool, so the template may live on the
// caller's stack. The duplicate test covers only records in CM_STATE_ADDED; callers that must also
// respect started or failed components check for them beforehand. On failure nothing stays listed,
// and the reason goes to pResult.
CMP_LIST_ENTRY* CMAddComponentRecord(const CMP_LIST_ENTRY* pTemplate, RTS_RESULT* pResult) {
  auto fail = [&](RTS_RESULT r) {
    CMUtlSetResult(pResult, r);
    return nullptr;
  };
  if (pTemplate == nullptr || pTemplate->pszName == nullptr) return fail(ERR_PARAMETER);
  if (!g_cm.components.exists()) return fail(ERR_FAILED);
  CMComponentList::Guard guard(g_cm.components);
  for (CMP_LIST_ENTRY* c = g_cm.components.first(); c; c = CMComponentList::next(c))
    if (c->usState == CM_STATE_ADDED && strcmp(c->pszName, pTemplate->pszName) == 0) return fail(ERR_DUPLICATE);
  RTS_RESULT result;
  CMP_LIST_ENTRY* c = g_cm.components.take(&result);
  if (c == nullptr) return fail(ERR_NO_MEMORY);
  *c = *pTemplate;
  // Each record ends up with at least one of the two listing flags, which is what the combined
  // mask in CMFlagsMatch relies on.
  if (!(c->usFlags & CM_FLAG_CALLER_LISTED)) c->usFlags |= CM_FLAG_LISTED;
  // A name that is not static belongs to the caller and may vanish, like the local buffer in
  // CMAddConfiguredComponents, so the record gets its own heap copy. CMRemoveComponentRecord frees
  // it by the same bStaticName flag.
  if (!c->bStaticName) {
    size_t size = strlen(pTemplate->pszName) + 1;
    char* copy = static_cast<char*>(SysMemAllocData(CM_HEAP_NAME, size, &result));
    if (copy == nullptr) {
      // The record is not linked yet, so handing it back to the pool is enough to undo the work so
      // far.
      g_cm.components.put(c);
      return fail(ERR_NO_MEMORY);
    }
    memcpy(copy, pTemplate->pszName, size);
    c->pszName = copy;
  }
  g_cm.components.append(c);
  CMUtlSetResult(pResult, ERR_OK);
  return c;
}

// Unlinks the record, frees an owned name and then returns the record to its pool. The name goes
// before put because it is reached through the record. Afterwards the pointer is no longer a valid
// handle.
RTS_RESULT CMRemoveComponentRecord(CMP_LIST_ENTRY* pCmp) {
  if (!g_cm.components.exists()) return ERR_FAILED;
  CMComponentList::Guard guard(g_cm.components);
  if (!IsListedComponent(pCmp)) return ERR_PARAMETER;
  g_cm.components.unlink(pCmp);
  if (!pCmp->bStaticName) SysMemFreeData(CM_HEAP_NAME, const_cast<char*>(pCmp->pszName));
  g_cm.components.put(pCmp);
  return ERR_OK;
}

// A failed record (CM_STATE_FAILED) counts as present too, so that the second
// adding pass does not list a failed system component a second time.
bool CMIsComponentPresent(const char* pszName) {
  // The lock is taken without an existence check, so the list must have been created by then.
  CMComponentList::Guard guard(g_cm.components);
  for (CMP_LIST_ENTRY* c = g_cm.components.first(); c; c = CMComponentList::next(c)) {
    if ((c->usState == CM_STATE_ADDED || c->usState == CM_STATE_FAILED || c->usState == CM_STATE_INITIALISED) &&
        strcmp(c->pszName, pszName) == 0)
      return true;
  }
  return false;
}

// Makes sure each essential component has a record, whatever the table holds. A matching table row
// supplies the entry routine, but the record is listed under the plain essential name, so later
// searches for "CmpLog" also succeed when "CmpLogEmbedded" serves it.
void CMAddEssentialComponents(const CMP_STATIC_ENTRY* pStaticComponents) {
  for (const char* const* name = s_essentialComponents; *name; name++) {
    if (CMIsComponentPresent(*name)) continue;
    CMP_LIST_ENTRY t{};
    t.hModule = CM_MODULE_LINKED_IN;
    const CMP_STATIC_ENTRY* row = nullptr;
    // The table ends at a null or empty name, and a null table is treated as empty. The first
    // serving row in table order wins.
    for (const CMP_STATIC_ENTRY* r = pStaticComponents; r && r->pszName && r->pszName[0]; r++)
      if (RowServes(r->pszName, *name)) {
        row = r;
        break;
      }
    if (row && row->pfEntry) {
      t.pfEntry = row->pfEntry;
      t.usFlags = CM_FLAG_STATIC | CM_FLAG_SYSTEM;
    } else if (strcmp(*name, CM_COMPONENT_NAME) == 0) {
      // The component manager can start without a table row because its own entry routine is known
      // here.
      t.pfEntry = CMEntry;
      t.usFlags = CM_FLAG_STATIC | CM_FLAG_SYSTEM;
    } else {
      // Reached when there is no row or the row has no entry routine. A module reported as linked
      // in is flagged static, any other dynamic.
      if (CMModuleLoad(*name, nullptr, &t.pfEntry, &t.hModule) != ERR_OK) continue;
      t.usFlags = CM_FLAG_SYSTEM | (t.hModule == CM_MODULE_LINKED_IN ? CM_FLAG_STATIC : CM_FLAG_DYNAMIC);
    }
    t.pszName = *name;
    t.bStaticName = 1;
    t.usState = CM_STATE_ADDED;
    CMAddComponentRecord(&t, nullptr);
  }
}

// A row that served an essential component ("CmpSettingsEmbedded" listed as
// "CmpSettings") is not listed a second time under its own name.
static bool ServesPresentEssential(const char* rowName) {
  // Exact names are left out because the caller already tests those with CMIsComponentPresent;
  // only suffixed rows are of interest here.
  for (const char* const* name = s_essentialComponents; *name; name++)
    if (strcmp(rowName, *name) != 0 && RowServes(rowName, *name) && CMIsComponentPresent(*name)) return true;
  return false;
}

// Meant to run twice over the same table: the system pass takes rows with flags, names starting
// with "Sys" and CmpMemGC, and the other pass takes what remains. A "Sys" row added by the first
// pass is skipped by the second because it is already present.
void CMAddStaticComponents(const CMP_STATIC_ENTRY* pStaticComponents, bool bSystemPass) {
  for (const CMP_STATIC_ENTRY* row = pStaticComponents; row && row->pszName && row->pszName[0]; row++) {
    const bool isSys = StartsWith(row->pszName, "Sys");
    const bool isMemGC = strcmp(row->pszName, "CmpMemGC") == 0;
    if (bSystemPass && !(row->ulFlags != 0 || isSys || isMemGC)) continue;
    if (CMIsComponentPresent(row->pszName) || ServesPresentEssential(row->pszName)) continue;
    CMP_LIST_ENTRY t{};
    t.hModule = CM_MODULE_LINKED_IN;
    t.pszName = row->pszName;
    t.bStaticName = 1;
    t.usState = CM_STATE_ADDED;
    t.pfEntry = row->pfEntry;
    if (row->pfEntry) {
      t.usFlags = bSystemPass ? (CM_FLAG_STATIC | CM_FLAG_SYSTEM) : CM_FLAG_STATIC;
    } else {
      if (CMModuleLoad(row->pszName, nullptr, &t.pfEntry, &t.hModule) != ERR_OK) continue;
      t.usFlags = t.hModule == CM_MODULE_LINKED_IN ? CM_FLAG_STATIC : CM_FLAG_DYNAMIC;
      // Read the other way round, the system flag is set in the system pass, for a row with
      // non-zero ulFlags, or for a "Sys" name. Only a plain row in the second pass goes without
      // it.
      if (!(!bSystemPass && row->ulFlags == 0 && !isSys)) t.usFlags |= CM_FLAG_SYSTEM;
    }
    // Marks CmpMemGC as a system component in either pass, which affects its log group and its
    // import mask.
    if (isMemGC) t.usFlags |= CM_FLAG_SYSTEM;
    CMAddComponentRecord(&t, nullptr);
  }
}

// Reads the keys "Component.0", "Component.1" and so on from the settings and lists the named
// components. A component that cannot be loaded is logged and makes the final result ERR_FAILED,
// but the remaining keys are still read.
RTS_RESULT CMAddConfiguredComponents(void) {
  RTS_RESULT result = ERR_OK;
  for (int i = 0;; i++) {
    char key[32], name[32];
    CMUtlsnprintf(key, sizeof(key), "%s.%d", "Component", i);
    // Set anew for each key because the call receives its address and may change it.
    RTS_I32 size = (RTS_I32)sizeof(name);
    if (SettgGetStringValue("ComponentManager", key, name, &size, "", 0) != ERR_OK) {
      // A failed read at index 0 or 1 is tolerated, so numbering may start at either; from index 2
      // on it ends the list. With keys 1, 2 and 4 present, 1 and 2 are read, the read of 3 fails
      // and 4 is not reached.
      if (i > 1) break;
      continue;
    }
    if (name[0] == 0 || CMIsComponentPresent(name)) continue;
    CMP_LIST_ENTRY t{};
    RTS_RESULT loaded = CMModuleLoad(name, nullptr, &t.pfEntry, &t.hModule);
    if (loaded != ERR_OK) {
      LogAdd(STD_LOGGER, CMPID_CM, LOG_ERROR, loaded, 0, "*** Error: Component <cmp>%s</cmp> NOT loaded", name);
      result = ERR_FAILED;
      continue;
    }
    t.pszName = name;
    // The name sits in a buffer of this loop turn, so CMAddComponentRecord must copy it.
    t.bStaticName = 0;
    t.usState = CM_STATE_ADDED;
    t.usFlags = CM_FLAG_DYNAMIC | (StartsWith(name, "Sys") ? CM_FLAG_SYSTEM : 0);
    CMAddComponentRecord(&t, nullptr);
  }
  return result;
}

// Runs the entry routine and copies its answers into the record. The caller must make sure pfEntry
// is not null. On success the state is left for the caller to advance; on failure it becomes
// CM_STATE_FAILED and none of the routine pointers are taken over.
RTS_RESULT CMRunEntry(CMP_LIST_ENTRY* pCmp, bool bLog) {
  CMP_INIT_RECORD r;
  InitRecordServices(&r);
  if (pCmp->pfEntry(&r) != ERR_OK) {
    pCmp->usState = CM_STATE_FAILED;
    if (bLog)
      LogAdd(STD_LOGGER, CMPID_CM, LOG_ERROR, ERR_FAILED, 0, "Init function failed of <cmp>%s</cmp>", pCmp->pszName);
    return ERR_FAILED;
  }
  pCmp->CmpId = r.CmpId;
  pCmp->pfExportFunctions = r.pfExportFunctions;
  pCmp->pfImportFunctions = r.pfImportFunctions;
  pCmp->pfGetVersion = r.pfGetVersion;
  pCmp->pfHookFunction = r.pfHookFunction;
  pCmp->pfCreateInstance = r.pfCreateInstance;
  pCmp->pfDeleteInstance = r.pfDeleteInstance;
  pCmp->ulVersion = r.pfGetVersion ? r.pfGetVersion() : 0;
  if (bLog) {
    // The version packs four numbers, one per byte, highest first: 0x03051400 is logged as
    // 3.5.20.0.
    const RTS_UI32 v = pCmp->ulVersion;
    LogAdd(STD_LOGGER, CMPID_CM, LOG_INFO, ERR_OK, 0,
           "%s<cmp>%s</cmp> init, <id>0x%08x</id> <version>%d.%d.%d.%d</version>",
           (pCmp->usFlags & CM_FLAG_DYNAMIC) ? "Dynamic: " : "", pCmp->pszName, (unsigned)pCmp->CmpId, (int)(v >> 24),
           (int)((v >> 16) & 0xFF), (int)((v >> 8) & 0xFF), (int)(v & 0xFF));
  }
  return ERR_OK;
}

// A class registered from inside an entry routine may have no owner yet, because CMRunEntry writes
// the component's id into the record only after that routine returns. This pass connects such
// classes by id once the record is complete; without it CMCreateInstance would find no owner.
void CMSetClassOwners(CMP_LIST_ENTRY* pCmp) {
  CMClassList::Guard guard(g_cm.classes);
  for (CMP_CLASS_ENTRY* c = g_cm.classes.first(); c; c = CMClassList::next(c))
    if (c->CmpId == pCmp->CmpId) c->pOwner = pCmp;
}

// Starts the components that are still in CM_STATE_ADDED, so a second call handles only records
// added since. One failure does not stop the pass: the failed record stays listed and the result
// becomes ERR_FAILED.
RTS_RESULT CMInitPass(bool bLog) {
  RTS_RESULT result = ERR_OK;
  CMP_LIST_ENTRY* next;
  for (CMP_LIST_ENTRY* c = g_cm.components.first(); c; c = next) {
    // Fetched before the work because CMUnloadComponent removes the current record and its link
    // with it.
    next = CMComponentList::next(c);
    if (c->usState != CM_STATE_ADDED) continue;
    if (c->pfEntry == nullptr) {
      // Nothing can be started without an entry routine. The record is still in CM_STATE_ADDED
      // here, which the unloading requires.
      CMUnloadComponent(c);
      continue;
    }
    if (CMRunEntry(c, bLog) == ERR_OK) {
      CMSetClassOwners(c);
      c->usState = CM_STATE_INITIALISED;
    } else {
      result = ERR_FAILED;
    }
  }
  return result;
}

// The mask of both listing flags matches a component that has either one. Other masks need all
// their bits present, so a system and static mask rejects a component that is merely static, and a
// zero mask matches everything.
bool CMFlagsMatch(RTS_UI16 usFlags, RTS_UI16 usMask) {
  if (usMask == (CM_FLAG_LISTED | CM_FLAG_CALLER_LISTED)) return (usFlags & usMask) != 0;
  return (usFlags & usMask) == usMask;
}

// Calls the import routines of the matching components and goes on after a failure. Components
// whose entry routine failed are passed over because their import pointer was not filled in.
RTS_RESULT CMImportPass(RTS_UI16 usMask) {
  RTS_RESULT result = ERR_OK;
  // Held across the import routines, which normally come back into CMGetApi and take the same lock
  // again, so the lock has to allow nesting.
  CMComponentList::Guard guard(g_cm.components);
  for (CMP_LIST_ENTRY* c = g_cm.components.first(); c; c = CMComponentList::next(c)) {
    if (!CMFlagsMatch(c->usFlags, usMask) || c->pfImportFunctions == nullptr) continue;
    if (c->pfImportFunctions() != ERR_OK) {
      c->usState = CM_STATE_FAILED;
      LogAdd(STD_LOGGER, CMPID_CM, LOG_ERROR, ERR_FAILED, 0, "Import function(s) failed of <name>%s</name>",
             c->pszName);
      result = ERR_FAILED;
    }
  }
  return result;
}

void CMLogComponent(CMP_LIST_ENTRY* pCmp, RTS_UI32 ulClass) {
  char prefix[60] = "";
  // The bound leaves room for the terminator. The longest text, "[DISABLED] C-Module|Dynamic: ",
  // has 29 characters and fits the 60 bytes.
  auto add = [&](const char* text) { strncat(prefix, text, sizeof(prefix) - strlen(prefix) - 1); };
  if (pCmp->usState == CM_STATE_FAILED) add("[DISABLED] ");
  else if (pCmp->usState == CM_STATE_UNLOADED) add("[UNLOADED] ");
  if (pCmp->usFlags & CM_FLAG_SYSTEM) {
    add((pCmp->usFlags & CM_FLAG_DYNAMIC) ? "System|Dynamic: " : "System: ");
  } else if (pCmp->usFlags & CM_FLAG_DYNAMIC) {
    if (pCmp->usFlags & CM_FLAG_CMODULE) add("C-Module|");
    else if (pCmp->usFlags & CM_FLAG_IEC) add("IEC|");
    add("Dynamic: ");
  }
  const RTS_UI32 v = pCmp->ulVersion;
  LogAdd(STD_LOGGER, CMPID_CM, ulClass, ERR_OK, 0, "%s<cmp>%s</cmp>, <id>0x%08x</id> <ver>%d.%d.%d.%d</ver>", prefix,
         pCmp->pszName, (unsigned)pCmp->CmpId, (int)(v >> 24), (int)((v >> 16) & 0xFF), (int)((v >> 8) & 0xFF),
         (int)(v & 0xFF));
}

// Static system, dynamic system, static other, dynamic other components.
void CMLogComponentList(void) {
  for (int pass = 0; pass < 4; pass++) {
    // The two wishes split the list into four separate groups, so each component is logged in
    // exactly one pass.
    const bool wantSystem = pass < 2, wantDynamic = pass % 2 == 1;
    for (CMP_LIST_ENTRY* c = g_cm.components.first(); c; c = CMComponentList::next(c)) {
      if (((c->usFlags & CM_FLAG_SYSTEM) != 0) != wantSystem) continue;
      if (((c->usFlags & CM_FLAG_DYNAMIC) != 0) != wantDynamic) continue;
      CMLogComponent(c, LOG_INFO);
    }
  }
}

// Next free id of CM_IEC_CMPID_FIRST to CM_IEC_CMPID_LAST for a component
// written in IEC; 0 when every id of the range is taken.
RTS_UI32 CMNextIecCmpId(void) {
  for (RTS_UI32 tries = 0; tries <= CM_IEC_CMPID_LAST - CM_IEC_CMPID_FIRST; tries++) {
    RTS_UI32 id = g_cm.nextIecCmpId;
    // The cursor moves on even when the id turns out to be taken, and wraps after the last one.
    // Two calls in a row therefore give different ids even if the first has not been entered in a
    // record yet.
    g_cm.nextIecCmpId = id >= CM_IEC_CMPID_LAST ? CM_IEC_CMPID_FIRST : id + 1;
    if (CMGetComponentById(id) == nullptr) return id;
  }
  return 0;
}

// The end of shutdown: every record back to CM_STATE_ADDED, then unloaded by
// groups (dynamic, static, system, the rest), the core components last.
void CMUnloadAll(void) {
  // CMUnloadComponent accepts only CM_STATE_ADDED, so failed, initialised and running records are
  // set back first.
  for (CMP_LIST_ENTRY* c = g_cm.components.first(); c; c = CMComponentList::next(c))
    if (c->usState >= CM_STATE_FAILED && c->usState <= CM_STATE_RUNNING) c->usState = CM_STATE_ADDED;

  auto unloadGroup = [](auto belongs) {
    // The search starts from the head after each removal, because unloading frees the record and
    // its hook may run other code that changes the list.
    for (;;) {
      CMP_LIST_ENTRY* victim = nullptr;
      for (CMP_LIST_ENTRY* c = g_cm.components.first(); c; c = CMComponentList::next(c))
        if (belongs(c) && !IsUnloadedLast(c->CmpId) && c->usState == CM_STATE_ADDED) {
          victim = c;
          break;
        }
      // A refused unload ends the group; otherwise the same record would be picked again without
      // end.
      if (victim == nullptr || CMUnloadComponent(victim) != ERR_OK) return;
    }
  };
  unloadGroup([](CMP_LIST_ENTRY* c) { return (c->usFlags & CM_FLAG_DYNAMIC) && !(c->usFlags & CM_FLAG_SYSTEM); });
  unloadGroup([](CMP_LIST_ENTRY* c) { return (c->usFlags & CM_FLAG_STATIC) && !(c->usFlags & CM_FLAG_SYSTEM); });
  unloadGroup([](CMP_LIST_ENTRY* c) { return (c->usFlags & CM_FLAG_SYSTEM) != 0; });
  // Collects records that carry neither a static, a dynamic nor a system flag. Core components are
  // still held back by IsUnloadedLast.
  unloadGroup([](CMP_LIST_ENTRY*) { return true; });

  // From here on the lists are walked without their locks, so no other task may use them any more.
  // The core components are still listed when the garbage memory hook goes out below.
  g_cm.components.freeHeap(true);
  g_cm.classes.freeHeap(true);
  g_cm.instances.freeHeap(true);
  g_cm.components.deleteLock();
  g_cm.classes.deleteLock();
  g_cm.instances.deleteLock();

  CMCallHook(CH_EXIT_GARBAGEMEMORY, 0, 0, 0);

  CMP_LIST_ENTRY* next;
  for (CMP_LIST_ENTRY* c = g_cm.components.first(); c; c = next) {
    next = CMComponentList::next(c);
    // A record that refuses to unload is removed directly, so that it does not stay behind when
    // the list is destroyed.
    if (CMUnloadComponent(c) != ERR_OK) CMRemoveComponentRecord(c);
  }
  // Instances go before classes because they point to class records through pClass.
  for (CMP_INSTANCE_ENTRY* i; (i = g_cm.instances.first()) != nullptr;) {
    g_cm.instances.unlink(i);
    g_cm.instances.put(i);
  }
  for (CMP_CLASS_ENTRY* c; (c = g_cm.classes.first()) != nullptr;) {
    g_cm.classes.unlink(c);
    g_cm.classes.put(c);
  }
  g_cm.components.destroy();
  g_cm.classes.destroy();
  g_cm.instances.destroy();
}

// ---------------------------------------------------------------------------
// Exports and imports

RTS_RESULT CMRegisterApi(const void* pTableOrName, RTS_VOID_FCTPTR pfFunction, RTS_UI32 bExternal,
                         RTS_UI32 ulCmpIdOrSignature) {
  if (pTableOrName == nullptr) return ERR_NOT_INITIALISED;
  if (pfFunction != nullptr)
    return CMRegisterApi2(static_cast<const char*>(pTableOrName), pfFunction, bExternal, ulCmpIdOrSignature, 0);
  for (auto* row = static_cast<const CMP_EXPORT_ENTRY*>(pTableOrName); row->pfFunction; row++) {
    if (CMRegisterApi2(row->pszName, row->pfFunction, bExternal, row->ulSignature, row->ulVersion) != ERR_OK) {
      LogAdd(STD_LOGGER, ulCmpIdOrSignature, LOG_ERROR, ERR_FAILED, 0, "Export of [%s] failed\n", row->pszName);
      return ERR_FAILED;
    }
  }
  return ERR_OK;
}

// Receives one export at a time from a component's export routine and keeps no table. The export
// goes to the running listing, is compared with the running lookup, or is dropped with ERR_OK, so
// export routines may be called at any time.
RTS_RESULT CMRegisterApi2(const char* pszName, RTS_VOID_FCTPTR pfFunction, RTS_UI32 bExternal, RTS_UI32 ulSignature,
                          RTS_UI32 ulVersion) {
  if (s_exportListing.row != nullptr) {
    // The row lives only during the callback, so a receiver that wants to keep it must copy it.
    const CMP_EXPORT_ENTRY row = {pfFunction, pszName, ulSignature, ulVersion};
    s_exportListing.row(&row, s_exportListing.context);
    return ERR_OK;
  }
  if (!s_lookup.active || s_lookup.found != nullptr || pszName == nullptr) return ERR_OK;
  // The exact name always matches. The looser CMUtlStrICmp comparison applies only when both the
  // export and the request are marked external.
  const bool match = strcmp(pszName, s_lookup.name) == 0 ||
                     (bExternal && s_lookup.external && CMUtlStrICmp(pszName, s_lookup.name) == 0);
  if (match) {
    s_lookup.found = pfFunction;
    s_lookup.foundSignature = ulSignature;
    s_lookup.foundVersion = ulVersion;
  }
  return ERR_OK;
}

// Reports the exports of one component by running its export routine while the listing callback is
// set. A component without such a routine gives no rows and ERR_OK.
RTS_RESULT CMListExports(CMP_LIST_ENTRY* pCmp, PF_CM_EXPORT_ROW pfRow, void* pContext) {
  if (pfRow == nullptr || !IsListedComponent(pCmp)) return ERR_PARAMETER;
  if (pCmp->pfExportFunctions == nullptr) return ERR_OK;
  CMComponentList::Guard guard(g_cm.components);
  s_exportListing = {pfRow, pContext};
  const RTS_RESULT result = pCmp->pfExportFunctions();
  // Cleared at once, or the next lookup would have its exports sent to this callback instead of
  // being compared.
  s_exportListing = {};
  return result;
}

RTS_RESULT CMImportApi(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulSignature) {
  // Flags of 0 make this a required, internal import, and a version of 0 switches off the version
  // check.
  return CMImportApi2(pszName, ppfFunction, 0, ulSignature, 0);
}

RTS_RESULT CMImportApi2(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulFlags, RTS_UI32 ulSignature,
                        RTS_UI32 ulVersion) {
  // The addresses are those of local parameters, so the signature or version found on a mismatch
  // is lost to the caller. Code that needs them calls CMGetApi directly.
  return CMGetApi(pszName, ppfFunction, ulFlags, &ulSignature, &ulVersion);
}

// Resolves a name in two steps: external names first go to SysTargetResolveApi, then the component
// list is walked. A found function must pass the signature and version checks. On a mismatch the
// search goes on, and the found value is written back through pulSignature or pulVersion.
RTS_RESULT CMGetApi(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulFlags, RTS_UI32* pulSignature,
                    RTS_UI32* pulVersion) {
  if (pszName == nullptr || ppfFunction == nullptr) return ERR_PARAMETER;
  if (strlen(pszName) >= sizeof(s_lookup.name)) return ERR_BUFFERSIZE;
  const bool external = (ulFlags & CM_IMPORT_EXTERNAL_LIB_FUNCTION) != 0;
  const RTS_UI32 signature = pulSignature ? *pulSignature : 0;
  const RTS_UI32 version = pulVersion ? *pulVersion : 0;

  RTS_RESULT resolverResult = ERR_FAILED;
  bool resolverAsked = false;
  // A name that contains "SysTarget" skips the resolver and is looked for only in the component
  // list.
  if (external && CMUtlStrIStr(pszName, "SysTarget") == nullptr) {
    resolverAsked = true;
    RTS_VOID_FCTPTR resolved = nullptr;
    resolverResult = SysTargetResolveApi(pszName, ulFlags, signature, version, &resolved);
    if (resolverResult == ERR_OK) {
      *ppfFunction = resolved;
      return ERR_OK;
    }
  }

  RTS_VOID_FCTPTR candidate = nullptr;
  RTS_RESULT mismatch = ERR_OK;
  // ERR_UNAVAILABLE from the resolver is final and keeps the list from being searched; its other
  // errors still allow the walk.
  if (!(resolverAsked && resolverResult == ERR_UNAVAILABLE) && g_cm.components.exists()) {
    CMComponentList::Guard guard(g_cm.components);
    s_lookup = Lookup{};
    s_lookup.active = true;
    // Fits because the length was checked on entry.
    strcpy(s_lookup.name, pszName);
    s_lookup.external = external;
    s_lookup.flags = ulFlags;
    s_lookup.signature = signature;
    s_lookup.version = version;
    for (CMP_LIST_ENTRY* c = g_cm.components.first(); c; c = CMComponentList::next(c)) {
      if (c->pfExportFunctions == nullptr) continue;
      // Cleared for each component, so that a match rejected by the checks below is not taken for
      // a match of the next one.
      s_lookup.found = nullptr;
      s_lookup.foundSignature = 0;
      s_lookup.foundVersion = 0;
      // The routine answers through CMRegisterApi2 into s_lookup. It must not start a lookup of
      // its own, since that would overwrite the one in progress.
      c->pfExportFunctions();
      if (s_lookup.found == nullptr) continue;
      // Zero on either side means that no signature is known, and the function is accepted. The
      // test uses the saved request, so writing back through pulSignature does not change what
      // later components are compared with.
      if (signature != 0 && s_lookup.foundSignature != 0 && signature != s_lookup.foundSignature) {
        mismatch = ERR_SIGNATURE_MISMATCH;
        if (pulSignature) *pulSignature = s_lookup.foundSignature;
        continue;
      }
      // Only the top byte has to agree: a request for 0x03050000 accepts 0x03060000 but not
      // 0x04000000. Zero on either side skips the check, and so does an external request below
      // 0x01000000.
      if (pulVersion && version != 0 && s_lookup.foundVersion != 0 &&
          (version >> 24) != (s_lookup.foundVersion >> 24) && !(external && version < 0x01000000u)) {
        mismatch = ERR_VERSION_MISMATCH;
        *pulVersion = s_lookup.foundVersion;
        continue;
      }
      if (c->usFlags & CM_FLAG_CMODULE) {
        // A C-module's function serves only "_CEXT" names of IEC code, and only
        // when nothing else was found; otherwise the walk goes on.
        if (candidate == nullptr && external && strstr(pszName, "_CEXT") != nullptr) candidate = s_lookup.found;
        else continue;
      } else {
        candidate = s_lookup.found;
      }
      // When functions can be overloaded the walk goes on and a later match replaces this one, so
      // the last component in the list wins. A match from component 0x7A ends the search at once.
      if (g_cm.overloadableFunctions != 0 && c->CmpId != 0x7A) continue;
      break;
    }
    s_lookup.active = false;
  }

  // A usable function counts as success even if another component was rejected for a mismatch on
  // the way.
  if (candidate != nullptr) {
    *ppfFunction = candidate;
    return ERR_OK;
  }
  *ppfFunction = nullptr;
  // The most specific reason wins: a mismatch first, then the resolver's answer, then the general
  // failure.
  RTS_RESULT result = mismatch != ERR_OK ? mismatch : (resolverAsked ? resolverResult : ERR_FAILED);
  // An optional import reports success with a null pointer and no log entry, so the caller must
  // test the pointer before using it.
  if (ulFlags & CM_IMPORT_OPTIONAL_FUNCTION) return ERR_OK;
  LogAdd(STD_LOGGER, CMPID_CM, LOG_ERROR, ERR_FAILED, 0, "Failed to resolve <name>%s</name>", pszName);
  return result;
}

// ---------------------------------------------------------------------------
// Classes and instances

RTS_HANDLE CMRegisterClass(CMPID cmpId, CLASSID classId) {
  if (!g_cm.classes.exists()) return RTS_INVALID_HANDLE;
  // Looked up before the class lock is taken, so the component lock is not requested while the
  // class lock is held. The result may be null during an entry routine; CMSetClassOwners fills it
  // in later.
  CMP_LIST_ENTRY* owner = CMGetComponentById(cmpId);
  CMClassList::Guard guard(g_cm.classes);
  CMP_CLASS_ENTRY* c = FindClass(classId);
  if (c == nullptr) {
    c = g_cm.classes.take(nullptr);
    if (c == nullptr) return RTS_INVALID_HANDLE;
    c->ClassId = classId;
    g_cm.classes.append(c);
  }
  c->CmpId = cmpId;
  c->pOwner = owner;
  return c;
}

// Finds the class under the lock and leaves the creation to the owner's routine, which also sets
// pResult. An unknown class, a missing owner or a missing routine gives ERR_NO_OBJECT and null.
RTS_HANDLE CMCreateInstance(CLASSID classId, RTS_RESULT* pResult) {
  CMP_CLASS_ENTRY* c = nullptr;
  if (g_cm.classes.exists()) {
    CMClassList::Guard guard(g_cm.classes);
    c = FindClass(classId);
  }
  if (c == nullptr || c->pOwner == nullptr || c->pOwner->pfCreateInstance == nullptr) {
    CMUtlSetResult(pResult, ERR_NO_OBJECT);
    return nullptr;
  }
  // Called after the class lock is released, so the component's code does not run under it.
  return c->pOwner->pfCreateInstance(classId, pResult);
}

// Passes the request to the owner and leaves the instance list alone; taking an entry off that
// list is the work of CMUnregisterInstance. An unknown class gives ERR_PARAMETER, a class without
// a delete routine ERR_FAILED.
RTS_RESULT CMDeleteInstance(CLASSID classId, RTS_HANDLE hInstance) {
  CMP_CLASS_ENTRY* c = nullptr;
  if (g_cm.classes.exists()) {
    CMClassList::Guard guard(g_cm.classes);
    c = FindClass(classId);
  }
  if (c == nullptr) return ERR_PARAMETER;
  if (c->pOwner == nullptr || c->pOwner->pfDeleteInstance == nullptr) return ERR_FAILED;
  return c->pOwner->pfDeleteInstance(hInstance);
}

RTS_RESULT CMRegisterInstance(CLASSID classId, RTS_UI32 instanceId, RTS_HANDLE hInstance) {
  if (!g_cm.instances.exists()) return ERR_FAILED;
  {
    CMInstanceList::Guard guard(g_cm.instances);
    CMP_INSTANCE_ENTRY* i = g_cm.instances.take(nullptr);
    if (i == nullptr) return ERR_NO_MEMORY;
    {
      CMClassList::Guard classGuard(g_cm.classes);
      // An unknown class leaves this null. The instance is then listed but cannot be found by
      // CMGetInstance, and its later unregistering is announced with class 0.
      i->pClass = FindClass(classId);
    }
    i->InstanceId = instanceId;
    i->hInstance = hInstance;
    // New entries go to the front, so CMGetInstance returns the latest when the same class and id
    // are registered twice.
    g_cm.instances.prepend(i);
  }
  // Sent after both locks are released and the entry is in the list, so a hook routine can already
  // look the instance up.
  CMCallHook(CH_ON_REGISTER_INSTANCE, classId, (RTS_UINTPTR)hInstance, 0);
  return ERR_OK;
}

// Announces the removal first, while the instance is still listed, and then removes it. The class
// id is copied beforehand because the entry may be gone once the lock is released.
RTS_RESULT CMUnregisterInstance(RTS_HANDLE hInstance) {
  if (!g_cm.instances.exists()) return ERR_FAILED;
  CLASSID classId;
  {
    CMInstanceList::Guard guard(g_cm.instances);
    CMP_INSTANCE_ENTRY* i = FindInstance(hInstance);
    if (i == nullptr) return ERR_FAILED;
    classId = i->pClass ? i->pClass->ClassId : 0;
  }
  CMCallHook(CH_ON_UNREGISTER_INSTANCE, classId, (RTS_UINTPTR)hInstance, 0);
  CMInstanceList::Guard guard(g_cm.instances);
  // Searched again because the hook ran without the lock and may have removed the entry. If it is
  // gone, the call still succeeds.
  CMP_INSTANCE_ENTRY* i = FindInstance(hInstance);
  if (i != nullptr) {
    g_cm.instances.unlink(i);
    g_cm.instances.put(i);
  }
  return ERR_OK;
}

RTS_HANDLE CMGetInstance(CLASSID classId, RTS_UI32 instanceId, RTS_RESULT* pResult) {
  if (g_cm.instances.exists()) {
    CMInstanceList::Guard guard(g_cm.instances);
    for (CMP_INSTANCE_ENTRY* i = g_cm.instances.first(); i; i = CMInstanceList::next(i)) {
      if (i->pClass && i->pClass->ClassId == classId && i->InstanceId == instanceId) {
        CMUtlSetResult(pResult, ERR_OK);
        return i->hInstance;
      }
    }
  }
  CMUtlSetResult(pResult, ERR_FAILED);
  return nullptr;
}

// Serves callers that have only the handle: the class comes from the instance list. Unlike
// CMDeleteInstance, it therefore works only for registered instances.
RTS_RESULT CMDeleteInstance2(RTS_HANDLE hInstance) {
  CMP_CLASS_ENTRY* c = nullptr;
  {
    if (!g_cm.instances.exists()) return ERR_PARAMETER;
    CMInstanceList::Guard guard(g_cm.instances);
    CMP_INSTANCE_ENTRY* i = FindInstance(hInstance);
    if (i == nullptr) return ERR_PARAMETER;
    c = i->pClass;
  }
  if (c == nullptr || c->pOwner == nullptr || c->pOwner->pfDeleteInstance == nullptr) return ERR_FAILED;
  return c->pOwner->pfDeleteInstance(hInstance);
}

// ---------------------------------------------------------------------------
// Finding components

RTS_HANDLE CMGetComponentByName(const char* pszName, RTS_RESULT* pResult) {
  if (pszName == nullptr || !g_cm.components.exists()) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return RTS_INVALID_HANDLE;
  }
  CMComponentList::Guard guard(g_cm.components);
  for (CMP_LIST_ENTRY* c = g_cm.components.first(); c; c = CMComponentList::next(c)) {
    if (strcmp(c->pszName, pszName) == 0) {
      CMUtlSetResult(pResult, ERR_OK);
      return c;
    }
  }
  CMUtlSetResult(pResult, ERR_FAILED);
  return RTS_INVALID_HANDLE;
}

RTS_RESULT CMGetCmpId(const char* pszName, CMPID* pCmpId) {
  if (pszName == nullptr || pCmpId == nullptr) return ERR_PARAMETER;
  RTS_RESULT result;
  RTS_HANDLE h = CMGetComponentByName(pszName, &result);
  if (result != ERR_OK) return ERR_FAILED;
  *pCmpId = static_cast<CMP_LIST_ENTRY*>(h)->CmpId;
  return ERR_OK;
}

CMP_LIST_ENTRY* CMGetComponentById(CMPID cmpId) {
  if (!g_cm.components.exists()) return nullptr;
  CMComponentList::Guard guard(g_cm.components);
  // Records added here start with id 0 until their entry routine has run, so a search for 0 can
  // find one of those.
  for (CMP_LIST_ENTRY* c = g_cm.components.first(); c; c = CMComponentList::next(c))
    if (c->CmpId == cmpId) return c;
  return nullptr;
}

RTS_RESULT CMGetComponentName(CMPID cmpId, char* pszName, RTS_SIZE nSize) {
  if (pszName == nullptr || nSize == 0) return ERR_PARAMETER;
  if (CMP_LIST_ENTRY* c = CMGetComponentById(cmpId)) return CMUtlSafeStrCpy(pszName, nSize, c->pszName);
  if (cmpId == 0) return CMUtlSafeStrCpy(pszName, nSize, CM_COMPONENT_NAME);
  // Applies to ids with no record: 0x1000 gives "IEC" and 0x1005 gives "IEC=0x00001005", while
  // 0x2005 lacks the bit and fails.
  if (cmpId & 0x1000) {
    if (cmpId == 0x1000) CMUtlSafeStrCpy(pszName, nSize, "IEC");
    else CMUtlsnprintf(pszName, nSize, "IEC=0x%08lx", (unsigned long)cmpId);
    return ERR_OK;
  }
  return ERR_FAILED;
}

RTS_RESULT CMGetCoreVersion(RTS_UI32* pulVersion) {
  if (pulVersion == nullptr) return ERR_PARAMETER;
  *pulVersion = CM_CORE_VERSION;
  return ERR_OK;
}

RTS_HANDLE CMGetFirstComponent(RTS_RESULT* pResult) {
  CMP_LIST_ENTRY* c = g_cm.components.exists() ? g_cm.components.first() : nullptr;
  CMUtlSetResult(pResult, c ? ERR_OK : ERR_NO_OBJECT);
  return c;
}

// The given handle must still be listed. A caller that removes components during a walk has to
// fetch the next one first, or it gets ERR_PARAMETER. ERR_NO_OBJECT marks the normal end of the
// list.
RTS_HANDLE CMGetNextComponent(RTS_HANDLE hComponent, RTS_RESULT* pResult) {
  CMComponentList::Guard guard(g_cm.components);
  if (!IsListedComponent(hComponent)) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return nullptr;
  }
  CMP_LIST_ENTRY* c = CMComponentList::next(static_cast<CMP_LIST_ENTRY*>(hComponent));
  CMUtlSetResult(pResult, c ? ERR_OK : ERR_NO_OBJECT);
  return c;
}

// The index is a position in the list, not a fixed number, so it shifts when an earlier component
// is removed. A negative index or one past the end gives null.
RTS_HANDLE CMGetComponentByIndex(RTS_I32 iIndex) {
  if (iIndex < 0 || !g_cm.components.exists()) return nullptr;
  CMComponentList::Guard guard(g_cm.components);
  CMP_LIST_ENTRY* c = g_cm.components.first();
  for (RTS_I32 i = 0; c && i < iIndex; i++) c = CMComponentList::next(c);
  return c;
}

// ---------------------------------------------------------------------------
// One component at run time

RTS_HANDLE CMLoadComponent(const char* pszName, RTS_RESULT* pResult) {
  return CMLoadComponent3(pszName, nullptr, CM_FLAG_DYNAMIC, pResult);
}

RTS_HANDLE CMLoadComponent2(const char* pszName, RTS_UI16 usFlags, RTS_RESULT* pResult) {
  return CMLoadComponent3(pszName, nullptr, usFlags, pResult);
}

// Loads, starts and links a component in a local record and lists it only when all of that has
// succeeded, so a failed attempt leaves no record. A component already listed is returned as it
// is, and its flags are not changed.
RTS_HANDLE CMLoadComponent3(const char* pszName, const char* pszModulePath, RTS_UI16 usFlags, RTS_RESULT* pResult) {
  auto answer = [&](RTS_RESULT r, RTS_HANDLE h) {
    CMUtlSetResult(pResult, r);
    return h;
  };
  if (pszName == nullptr) return answer(ERR_PARAMETER, RTS_INVALID_HANDLE);
  RTS_RESULT found;
  RTS_HANDLE existing = CMGetComponentByName(pszName, &found);
  if (found == ERR_OK) return answer(ERR_OK, existing);

  CMP_LIST_ENTRY t{};
  RTS_RESULT loaded = CMModuleLoad(pszName, pszModulePath, &t.pfEntry, &t.hModule);
  if (loaded != ERR_OK) return answer(loaded, RTS_INVALID_HANDLE);
  // Success without a handle: the result alone does not tell the caller that a component exists,
  // so the handle must be checked too.
  if (t.pfEntry == nullptr) return answer(ERR_OK, RTS_INVALID_HANDLE);
  t.pszName = pszName;
  t.bStaticName = 0;
  t.usState = CM_STATE_ADDED;
  t.usFlags = usFlags | CM_FLAG_DYNAMIC;
  if (CMRunEntry(&t, true) != ERR_OK) return answer(ERR_FAILED, RTS_INVALID_HANDLE);
  // No lookup is active for the export call, so only its result matters here. The component's own
  // exports cannot be found by its imports yet, because it is not in the list.
  if ((t.pfExportFunctions && t.pfExportFunctions() != ERR_OK) ||
      (t.pfImportFunctions && t.pfImportFunctions() != ERR_OK))
    return answer(ERR_FAILED, RTS_INVALID_HANDLE);
  CMCallHook(CH_ON_LOAD_COMPONENT, (RTS_UINTPTR)pszName, 0, 0);
  RTS_RESULT added;
  CMP_LIST_ENTRY* c = CMAddComponentRecord(&t, &added);
  if (c == nullptr) return answer(added, RTS_INVALID_HANDLE);
  // Has to use the listed record, since the local one disappears on return. The state is still
  // CM_STATE_ADDED, as CMInitComponent expects.
  CMSetClassOwners(c);
  CMLogComponent(c, LOG_DEBUG);
  return answer(ERR_OK, c);
}

// Accepts only CM_STATE_ADDED, so a started component must go through CMExitComponent first. The
// release hook goes out while the module and the name still exist. After success the handle is
// invalid.
RTS_RESULT CMUnloadComponent(RTS_HANDLE hComponent) {
  if (!IsListedComponent(hComponent)) return ERR_PARAMETER;
  auto* c = static_cast<CMP_LIST_ENTRY*>(hComponent);
  if (c->usState != CM_STATE_ADDED) return ERR_FAILED;
  CMCallHook(CH_ON_IMPORT_RELEASE, (RTS_UINTPTR)c->pszName, 0, 0);
  if (c->usFlags & CM_FLAG_DYNAMIC) {
    CMModuleUnload(c->hModule);
    c->hModule = 0;
  }
  c->usState = CM_STATE_UNLOADED;
  // Written only when the last completed hook was the communication cycle, and before the removal
  // because the log line reads the record.
  if (g_cm.lastCompletedHook == CH_COMM_CYCLE) CMLogComponent(c, LOG_DEBUG);
  return CMRemoveComponentRecord(c);
}

// Brings a single added component through the init hooks that the others received at startup. All
// hooks run even after an error; the first error is returned and does not keep the component from
// CM_STATE_RUNNING.
RTS_RESULT CMInitComponent(RTS_HANDLE hComponent) {
  if (!IsListedComponent(hComponent)) return ERR_PARAMETER;
  auto* c = static_cast<CMP_LIST_ENTRY*>(hComponent);
  if (c->usState != CM_STATE_ADDED) return ERR_FAILED;
  LogAdd(STD_LOGGER, CMPID_CM, LOG_INFO, ERR_OK, 0, "Call <cmp>%s</cmp> init hooks", c->pszName);
  CMSetClassOwners(c);
  RTS_RESULT kept = ERR_OK;
  auto keep = [&](RTS_RESULT r) {
    if (kept == ERR_OK) kept = r;
  };
  RTS_UI32 ignored = 0;
  // CH_INIT is sent apart from the rest because it alone passes the address of a word; the value
  // left there is not used.
  keep(CallOwnHook(c, CH_INIT, (RTS_UINTPTR)&ignored));
  static const RTS_UI32 initHooks[] = {CH_INIT2,      CH_PRE_INIT3, CH_INIT3,        CH_INIT_SYSTEM_TASKS,
                                       CH_INIT_TASKS, CH_INIT_COMM, CH_INIT_FINISHED};
  for (RTS_UI32 hook : initHooks) keep(CallOwnHook(c, hook));
  c->usState = CM_STATE_INITIALISED;
  // Goes to all components while this one is initialised but not yet marked as running.
  CMCallHook(CH_ON_IMPORT, (RTS_UINTPTR)c->pszName, 0, 0);
  c->usState = CM_STATE_RUNNING;
  return kept;
}

// Reverses CMInitComponent: others are told to release their imports before the component's own
// exit hooks shut it down. A failed component is accepted too, while one still in CM_STATE_ADDED
// is refused.
RTS_RESULT CMExitComponent(RTS_HANDLE hComponent) {
  if (!IsListedComponent(hComponent)) return ERR_PARAMETER;
  auto* c = static_cast<CMP_LIST_ENTRY*>(hComponent);
  if (c->usState < CM_STATE_FAILED || c->usState > CM_STATE_RUNNING) return ERR_FAILED;
  LogAdd(STD_LOGGER, CMPID_CM, LOG_INFO, ERR_OK, 0, "Call <cmp>%s</cmp> exit hooks", c->pszName);
  CMCallHook(CH_ON_IMPORT_RELEASE, (RTS_UINTPTR)c->pszName, 0, 0);
  // Set before the exit hooks run. It makes the record ready for CMUnloadComponent or for another
  // CMInitComponent.
  c->usState = CM_STATE_ADDED;
  RTS_RESULT kept = ERR_OK;
  // Communication stops first and CH_EXIT comes last, the opposite direction of the init sequence.
  // As there, an error does not stop the remaining hooks, and the first one is returned.
  static const RTS_UI32 exitHooks[] = {CH_EXIT_COMM, CH_EXIT_TASKS, CH_EXIT_SYSTEM_TASKS, CH_EXIT3, CH_EXIT2, CH_EXIT};
  for (RTS_UI32 hook : exitHooks) {
    RTS_RESULT r = CallOwnHook(c, hook);
    if (kept == ERR_OK) kept = r;
  }
  return kept;
}
