// The application list: creation, the finders, exit, destroy and delete.
//
// The list is guarded by the application pool's lock, except for the walk of
// AppGetApplicationByAreaAddress, which exception handling and IEC code run
// without it. A deleted record is therefore unlinked but keeps its link, and
// its block goes back to the pool only once no such walk is running: a walk
// counts itself in before it reads the head, the delete reads the count after
// it unlinked the record, so a walk it does not see cannot reach the record.
// Blocks whose walks were still running wait in the retired list for a later
// delete or communication cycle.
#include <string.h>

#include "CMUtils.h"
#include "CmpAppBP.h"
#include "CmpAppForce.h"
#include "CmpAppInternal.h"
#include "CmpIecTask.h"
#include "CmpIoMgr.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "CmpUserMgr.h"
#include "SysDir.h"
#include "SysExcept.h"
#include "SysFile.h"
#include "SysTime.h"

namespace {

constexpr RTS_UI32 kAppDownloadTag73Initial = 0x3000000u;
constexpr RTS_UI32 kCModuleEntrySize = 16;
constexpr RTS_UI32 kCModuleEntries = 5;
constexpr RTS_UI32 kRetainTypeTextSize = 30;
constexpr RTS_UI32 kPathSize = 255;
constexpr RTS_UI32 kExitInfoIdGlobalExit = 57;

// The link is a plain field that locked code reads directly; this atomic view serves the one walk
// that runs without the lock. Sequential consistency puts the read into one common order with the
// walk counter and the stores that unlink a record.
AppListNode* LoadNext(AppListNode* pNode) {
  return std::atomic_ref<AppListNode*>(pNode->pNext).load(std::memory_order_seq_cst);
}
// Writers hold the pool lock, so they do not race each other. The atomic store is there for the
// walk without the lock, which sees either the old link or the new one.
void StoreNext(AppListNode* pNode, AppListNode* pNext) {
  std::atomic_ref<AppListNode*>(pNode->pNext).store(pNext, std::memory_order_seq_cst);
}

// Walks under the pool lock (which the owning task may take again).
template <typename Visit>
APPLICATION* FindListed(Visit visit) {
  // The lock ends with the return, so the record handed out is not held. A caller that goes on to
  // use its place in the list takes the lock around this call as well. The first record the visit
  // accepts ends the walk; an empty list gives nullptr.
  MemPoolScope lock(g_app.hAppPool);
  for (AppListNode* n = g_app.pHead.load(); n != nullptr; n = n->pNext)
    if (visit(&n->app)) return &n->app;
  return nullptr;
}

// The short form of a name: "PLC1.App" gives "App", "App" comes back whole, and "App." gives an
// empty string. The result points into the argument, so it lives no longer than that.
const char* AfterLastDot(const char* pszName) {
  const char* dot = strrchr(pszName, '.');
  return dot != nullptr ? dot + 1 : pszName;
}

void Append(AppListNode* pNode) {
  // One lock spans the choice of the id and the linking, otherwise two appends at once could
  // choose the same id.
  MemPoolScope lock(g_app.hAppPool);
  // The smallest id below the next unused one that no listed application has.
  RTS_I32 id = 0;
  // With ids 0, 1 and 3 listed and iNextId at 4, the loop stops at 2. With 0 to 3 all in use it
  // runs out at 4, which is taken, and iNextId becomes 5. The id of a deleted application is
  // therefore given out again.
  for (; id < g_app.iNextId; ++id) {
    bool used = false;
    for (AppListNode* n = g_app.pHead.load(); n != nullptr && !used; n = n->pNext) used = n->app.iId == id;
    if (!used) break;
  }
  if (id == g_app.iNextId) ++g_app.iNextId;
  // The id and the null link are written before the store that makes the record reachable. A walk
  // without the lock may read the record right after that store, so nothing may be filled in
  // later.
  pNode->app.iId = id;
  pNode->pNext = nullptr;
  AppListNode* tail = g_app.pHead.load();
  if (tail == nullptr) {
    g_app.pHead.store(pNode, std::memory_order_seq_cst);
  } else {
    while (tail->pNext != nullptr) tail = tail->pNext;
    StoreNext(tail, pNode);
  }
  ++g_app.iCount;
}

// Unlinks the record; its link stays for walks that stand on it.
bool Unlink(AppListNode* pNode) {
  // Returns false, with the count untouched, when the record is not in the list.
  // AppDeleteApplication relies on this to let only one of two deletes of the same record go on to
  // the destroy.
  MemPoolScope lock(g_app.hAppPool);
  AppListNode* head = g_app.pHead.load();
  if (head == pNode) {
    // Only the link that leads to the record changes. With A, B, C listed and B unlinked, A leads
    // to C while B still leads to C, so a walk standing on B reaches the rest of the list.
    g_app.pHead.store(pNode->pNext, std::memory_order_seq_cst);
  } else {
    AppListNode* previous = head;
    while (previous != nullptr && previous->pNext != pNode) previous = previous->pNext;
    if (previous == nullptr) return false;
    StoreNext(previous, pNode->pNext);
  }
  --g_app.iCount;
  return true;
}

// Keeps the block of an unlinked and destroyed record for AppReclaimRetired.
void Retire(AppListNode* pNode) {
  // The retired list has its own link field. Using pNext here would send a walk that still stands
  // on the record into the retired list.
  MemPoolScope lock(g_app.hAppPool);
  pNode->pNextRetired = g_app.pRetired;
  g_app.pRetired = pNode;
}

// The comparison ignores case. A missing setting takes the default, and an unknown or misspelled
// text ends in the last branch, so both give the on-powerfail type.
void ReadRetainType(APPLICATION* pApp) {
  char text[kRetainTypeTextSize] = {};
  RTS_I32 size = static_cast<RTS_I32>(sizeof text);
  SettgGetStringValue(APP_COMPONENT_NAME, "RetainType.Applications", text, &size, "OnPowerfail", 0);
  if (CMUtlStrICmp(text, "InSRAM") == 0 || CMUtlStrICmp(text, "InSHM") == 0)
    pApp->ulRetainType = APP_RETAIN_TYPE_IN_SRAM;
  else if (CMUtlStrICmp(text, "None") == 0) pApp->ulRetainType = APP_RETAIN_TYPE_NONE;
  else pApp->ulRetainType = APP_RETAIN_TYPE_ON_POWERFAIL;
}

// Expects a block that AppCreateApplication has set to zero: only fields that start with something
// else, or whose start value matters to a reader, are set here. The record is not listed yet, so
// no lock is needed.
void InitRecord(APPLICATION* pApp, const char* pszName, APPLICATION* pParent) {
  pApp->hForcePool = RTS_INVALID_HANDLE;
  pApp->hBreakpointPool = RTS_INVALID_HANDLE;
  pApp->hFlowPool = RTS_INVALID_HANDLE;
  pApp->ahBreakpointCodePools[0] = pApp->ahBreakpointCodePools[1] = RTS_INVALID_HANDLE;
  pApp->hCModulePool = MemPoolCreateDynamic(APP_COMPONENT_NAME, kCModuleEntries, kCModuleEntrySize, nullptr);
  pApp->iPersistentForce = AppSetting("PersistentForce", 0);
  pApp->pParent = pParent;
  if (pParent != nullptr) {
    // A child works in its parent's memory.
    for (RTS_UI32 i = 0; i < APP_MAX_AREAS; ++i) {
      // Slots without memory in the parent stay zero. The others keep their index and point to the
      // same memory as the parent's, so parent and child share the areas and the child must be
      // gone before that memory is given back.
      if (pParent->apAreaBase[i] == nullptr) continue;
      pApp->ausAreaType[i] = pParent->ausAreaType[i];
      pApp->aulAreaSize[i] = pParent->aulAreaSize[i];
      pApp->apAreaBase[i] = pParent->apAreaBase[i];
    }
  }
  CMUtlSafeStrCpy(pApp->szName, sizeof pApp->szName, pszName);
  // The 16 extra bytes hold ".Bootproject" with its 12 characters; the terminator is already
  // counted in APP_NAME_SIZE. The longest valid name therefore still gives a complete key.
  char key[APP_NAME_SIZE + 16];
  CMUtlsnprintf(key, sizeof key, "%s.Bootproject", pszName);
  RTS_I32 size = static_cast<RTS_I32>(sizeof pApp->szBootproject);
  SettgGetStringValue(APP_COMPONENT_NAME, key, pApp->szBootproject, &size, pszName, 0);
  // The application name is already the default for a missing setting. This covers a setting that
  // is present but empty, which would leave the application without a boot project name to be
  // found by.
  if (pApp->szBootproject[0] == '\0') CMUtlSafeStrCpy(pApp->szBootproject, sizeof pApp->szBootproject, pszName);
  // InvalidateNever defaults to 1, so both flags stay false unless the setting is explicitly 0.
  // Only then do the two settings for renaming and for the settings entry count.
  if (AppSetting("Bootproject.InvalidateNever", 1) == 0) {
    pApp->bInvalidateByRename = AppSetting("Bootproject.InvalidateByRename", 0) != 0;
    pApp->bInvalidateBySetting = AppSetting("Bootproject.InvalidateBySetting", 0) != 0;
  }
  ReadRetainType(pApp);
  // Minus one marks a record without an id; Append replaces it with an id of 0 or more under the
  // list lock.
  pApp->iId = -1;
  pApp->hBootprojectFile = RTS_INVALID_HANDLE;
  pApp->iDebugTask = -1;
  pApp->ulExceptionCode = 0;
  pApp->ulState = APP_STATE_STOP;
  pApp->ulOpState = 0;
  pApp->ulStateChangeTime = SysTimeGetMs();
  pApp->ulDownloadTag73 = kAppDownloadTag73Initial;
  pApp->iExportTableOffset = -1;
  pApp->hLock = RTS_INVALID_HANDLE;
  AppForceCreateList(pApp);
}

// "$PlcLogic$/<name>", the application's own directory; false when the
// PLC-logic prefix is empty.
bool AppDirectory(const char* pszName, char* pszPath, RTS_UI32 ulSize) {
  // The separator is added only when the prefix does not end in one: "$PlcLogic$" and
  // "$PlcLogic$/" both give "$PlcLogic$/App" for "App". The buffer may be used only after true,
  // because a formatting result other than ERR_OK gives false too.
  const char* prefix = SysFileGetPlcLogicPrefix();
  // Never the PLC-logic directory itself: a destroyed record has no name.
  if (prefix == nullptr || prefix[0] == '\0' || !AppIsValidName(pszName)) return false;
  return CMUtlsnprintf(pszPath, ulSize, "%s%s%s", prefix,
                       prefix[strlen(prefix) - 1] == '/' || prefix[strlen(prefix) - 1] == '\\' ? "" : "/",
                       pszName) == ERR_OK;
}

// Makes sure the application's directory exists and removes an .xml file left under the same name,
// which would otherwise describe a program the new record does not have. Neither step can make the
// creation fail.
void RemoveStaleSymbolFile(const char* pszName) {
  char directory[kPathSize];
  if (AppDirectory(pszName, directory, sizeof directory)) SysDirCreate2(directory, 1);
  char xml[kPathSize];
  if (AppBuildFilePath(xml, sizeof xml, SysFileGetPlcLogicPrefix(), pszName, ".xml") == ERR_OK) SysFileDelete(xml);
}

// The user-management objects "Device.PlcLogic.<name>" and its C-module
// integration object.
void UserObjectNames(const char* pszName, char (&object)[77], char (&cModules)[102]) {
  // The array references carry their sizes, so sizeof gives the room of the buffer and not that of
  // a pointer. The second name is built from the first, which fixes the order of the two lines.
  CMUtlsnprintf(object, sizeof object, "%s.%s", APP_USERMGR_OBJECT, pszName);
  CMUtlsnprintf(cModules, sizeof cModules, "%s.%s", object, APP_USERMGR_OBJECT_CMODULES);
}

void AddUserObjects(const char* pszName) {
  char object[77], cModules[102];
  UserObjectNames(pszName, object, cModules);
  const struct {
    const char* name;
    USERMGR_RIGHTS used;
  } objects[] = {{object, 0xF}, {cModules, 2}};
  // The application's object is added before the C-module object whose path extends it. The handle
  // is needed only to set the rights and is released in the same round; an object that could not
  // be added is passed over.
  for (const auto& o : objects) {
    RTS_HANDLE h = UserMgrObjectAdd(o.name, nullptr);
    if (h != RTS_INVALID_HANDLE && h != nullptr) {
      UserMgrObjectSetUsedRights(h, o.used);
      UserMgrObjectReleaseHandle(h);
    }
  }
}

void RemoveUserObjects(const char* pszName) {
  char object[77], cModules[102];
  UserObjectNames(pszName, object, cModules);
  // The reverse order of AddUserObjects: the C-module object goes before the object its path
  // starts with. An object that is not there is skipped, so removing twice does no harm.
  for (const char* name : {static_cast<const char*>(cModules), static_cast<const char*>(object)}) {
    RTS_HANDLE h = UserMgrObjectGetHandle(name, nullptr);
    if (h != RTS_INVALID_HANDLE && h != nullptr) UserMgrObjectRemove(h);
  }
}

void PostReason(EVENTID eventId, APPLICATION* pApp, RTS_UI32 ulReason) {
  // The parameter lives on this stack frame, so it is valid only while the event is being posted.
  EVTPARAM_CmpApp_Reason param{pApp, ulReason};
  AppPost(eventId, EVTPARAMID_CmpApp_Reason, EVTVERSION_CmpApp_Reason, &param);
}

bool IsLoaded(APPLICATION* pApp) { return AppTestOperatingState(pApp, APP_OP_STATE_PROGRAM_LOADED, nullptr) != 0; }

// GlobalExit through the guarded call; an exception clears the entry and is
// logged with its place, and the exit goes on.
void CallGlobalExit(APPLICATION* pApp) {
  LogAddFiltered(g_app.logFilter, LOG_DEBUG, 0, 0, "ExitProfiler[app=%s]: Before GlobalExit()", pApp->szName);
  SYSEXCEPT_FRAME frame;
  // The caller has checked that pfGlobalExit is set and has deleted the application's tasks, so
  // this code no longer runs beside them. The frame records an exception raised inside the call.
  SysExceptCallIecFuncWithParams(&frame, reinterpret_cast<RTS_VOID_FCTPTR>(pApp->pfGlobalExit), nullptr, 0);
  // ERR_OK from the catch means that an exception was caught, not that the call went well.
  // Clearing the entry keeps a later exit from running the failing code again.
  if (SysExceptCatch(&frame) == ERR_OK) {
    pApp->pfGlobalExit = nullptr;
    AppLogException(pApp, &frame.context, frame.ulException, kExitInfoIdGlobalExit, "GlobalExit");
  }
  LogAddFiltered(g_app.logFilter, LOG_DEBUG, 0, 0, "ExitProfiler[app=%s]: After GlobalExit()", pApp->szName);
}

// The applications of the list for which the test holds, one after the
// other, each by its handler; the walk starts again at the head after every
// record, and passes over those this walk offered already (a record whose
// handling failed keeps its place).
template <typename Select, typename Handle>
void ForEachSelected(Select select, Handle handle) {
  RTS_UI32 walk = 0;
  {
    MemPoolScope lock(g_app.hAppPool);
    // Every walk draws its own number under the lock, so the marks of earlier walks need no
    // clearing. A walk nested in a handler marks records with its newer number, and the outer walk
    // may then offer them again; AppExitApplication answers ERR_OK at once for a record already in
    // exit.
    walk = ++g_app.ulWalkGeneration;
  }
  for (;;) {
    APPLICATION* next = FindListed([&](APPLICATION* app) {
      if (AppNodeOf(app)->ulOfferedWalk == walk || !select(app)) return false;
      // The mark is set before the handler runs. A record whose exit or delete is refused stays
      // listed but is not chosen again, so the loop comes to an end.
      AppNodeOf(app)->ulOfferedWalk = walk;
      return true;
    });
    if (next == nullptr) break;
    // FindListed has released its lock by now, so the handler may wait for tasks and may delete
    // this record or others. That is why no next pointer is kept: it could lead to a record the
    // handler has just removed.
    handle(next);
  }
}

}  // namespace

// ---- Names and the list ---------------------------------------------------------

bool AppIsValidName(const char* pszName) {
  if (pszName == nullptr) return false;
  // Valid lengths run from 1 to APP_NAME_SIZE - 1, which leaves room for the terminator in szName.
  // The bounded length also stops the read on a text without an end.
  const size_t length = strnlen(pszName, APP_NAME_SIZE);
  if (length == 0 || length >= APP_NAME_SIZE) return false;
  // Appended to the PLC-logic prefix, "." would name that directory itself and ".." the one above
  // it, and the destroy deletes the application's directory with its content.
  if (strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0) return false;
  for (size_t i = 0; i < length; ++i) {
    // Without the cast, bytes from 0x80 up could be negative and would fail the test against 0x20.
    // As unsigned values the bytes of UTF-8 letters pass, while separators and control characters
    // do not.
    const unsigned char c = static_cast<unsigned char>(pszName[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool AppIsListed(APPLICATION* pApp) {
  // Compares addresses and never reads through pApp, so a pointer kept from earlier may be passed.
  // The answer holds for the address at this moment; a caller that acts on it keeps the pool lock.
  return pApp != nullptr && FindListed([pApp](APPLICATION* app) { return app == pApp; }) != nullptr;
}

void AppReclaimRetired(bool bShutdown) {
  if (g_app.hAppPool == RTS_INVALID_HANDLE) return;
  MemPoolScope lock(g_app.hAppPool);
  if (g_app.pRetired == nullptr) return;
  // Walks are counted as a whole and not per record, so one running walk holds back all retired
  // blocks. On shutdown the count is ignored, and the caller must know that no walk is running.
  if (!bShutdown && g_app.iLockFreeWalks.load(std::memory_order_seq_cst) != 0) return;
  for (AppListNode* n = g_app.pRetired; n != nullptr;) {
    // The link lies inside the block, so it is read before the block goes back to the pool.
    AppListNode* next = n->pNextRetired;
    MemPoolPutBlock(n);
    n = next;
  }
  g_app.pRetired = nullptr;
}

extern "C" {

// ---- Creation ------------------------------------------------------------------

APPLICATION* AppCreateApplication(const char* pszName, const char* pszParent, RTS_RESULT* pResult) {
  if (!AppIsValidName(pszName)) return CMUtlAnswer<APPLICATION*>(pResult, ERR_APP_NO_APPLICATION, nullptr);
  if (g_app.hAppPool == RTS_INVALID_HANDLE) return CMUtlAnswer<APPLICATION*>(pResult, ERR_NOT_INITIALISED, nullptr);
  // The name is the application's directory and the base name of its files:
  // no second record may share them.
  if (FindListed([pszName](APPLICATION* app) { return CMUtlStrICmp(app->szName, pszName) == 0; }) != nullptr)
    return CMUtlAnswer<APPLICATION*>(pResult, ERR_APP_EXISTS, nullptr);
  APPLICATION* parent = nullptr;
  if (pszParent != nullptr) {
    // The parent may be given by its full or its short name, but it must be listed already.
    // Without it the creation fails before anything has been taken.
    parent = AppFindApplicationByName(pszParent, nullptr);
    if (parent == nullptr) return CMUtlAnswer<APPLICATION*>(pResult, ERR_FAILED, nullptr);
  }
  RTS_RESULT result = ERR_OK;
  // The last step that can fail. Everything below changes files, user objects or the list, so
  // there is no path that has to undo them.
  auto* node = static_cast<AppListNode*>(MemPoolGetBlock2(g_app.hAppPool, 1, APP_COMPONENT_NAME, &result));
  if (node == nullptr) return CMUtlAnswer<APPLICATION*>(pResult, result != ERR_OK ? result : ERR_NO_MEMORY, nullptr);
  memset(node, 0, sizeof *node);
  APPLICATION* app = &node->app;
  InitRecord(app, pszName, parent);
  RemoveStaleSymbolFile(pszName);
  AddUserObjects(pszName);
  // Other threads can find the record from here on, so InitRecord comes first. The supervision is
  // registered afterwards, when the record has its id.
  Append(node);
  AppRunStopSupervisionRegister(app);
  return CMUtlAnswer(pResult, ERR_OK, app);
}

RTS_RESULT AppCreateApplicationReply(const char* pszName, const char* pszParent, BTAG_WRITER* pReply,
                                     APPLICATION** ppApp) {
  RTS_RESULT result = ERR_OK;
  APPLICATION* app = nullptr;
  if (pszName != nullptr &&
      FindListed([pszName](APPLICATION* a) { return CMUtlStrICmp(a->szName, pszName) == 0; }) != nullptr) {
    // The application that already bears the name is not handed out: app stays null, and so does
    // *ppApp.
    result = ERR_APP_EXISTS;
  } else {
    app = AppCreateApplication(pszName, pszParent, &result);
    // Other failures, such as ERR_NO_MEMORY, are reported as ERR_APP_NO_APPLICATION.
    // ERR_APP_EXISTS is kept, because another thread may have created the name since the search
    // above.
    if (app == nullptr && result != ERR_APP_EXISTS) result = ERR_APP_NO_APPLICATION;
  }
  if (ppApp != nullptr) *ppApp = app;
  if (pReply != nullptr) {
    const RTS_UI16 code = static_cast<RTS_UI16>(result);
    BTagWriterAppendTag(pReply, APP_TAG_CREATE_RESULT, BTAG_ALIGN_4_2, 1, &code, sizeof code);
  }
  return result;
}

// ---- Finders -------------------------------------------------------------------

APPLICATION* AppFindApplicationByName(const char* pszName, RTS_RESULT* pResult) {
  if (pszName == nullptr) return CMUtlAnswer<APPLICATION*>(pResult, ERR_PARAMETER, nullptr);
  // "PLC1.App" is found as "PLC1.App" and as "App", but not as "PLC1". Creation compares full
  // names only, so "PLC1.App" and "PLC2.App" may both be listed; "App" then gives the one that
  // stands first.
  APPLICATION* app = FindListed([pszName](APPLICATION* a) {
    return CMUtlStrICmp(a->szName, pszName) == 0 || CMUtlStrICmp(AfterLastDot(a->szName), pszName) == 0;
  });
  return CMUtlAnswer(pResult, app != nullptr ? ERR_OK : ERR_PARAMETER, app);
}

APPLICATION* AppFindApplicationByBootprojectName(const char* pszName, RTS_RESULT* pResult) {
  if (pszName == nullptr) return CMUtlAnswer<APPLICATION*>(pResult, ERR_PARAMETER, nullptr);
  APPLICATION* app = FindListed(
      [pszName](APPLICATION* a) { return CMUtlStrNICmp(a->szBootproject, pszName, APP_BOOTPROJECT_NAME_SIZE) == 0; });
  return CMUtlAnswer(pResult, app != nullptr ? ERR_OK : ERR_PARAMETER, app);
}

APPLICATION* AppGetApplicationById(RTS_I32 iId, RTS_RESULT* pResult) {
  // Ids are reused after a delete, so an id kept across one may name a different application.
  APPLICATION* app = FindListed([iId](APPLICATION* a) { return a->iId == iId; });
  return CMUtlAnswer(pResult, app != nullptr ? ERR_OK : ERR_PARAMETER, app);
}

APPLICATION* AppGetApplicationByIndex(RTS_I32 iIndex, RTS_RESULT* pResult) {
  RTS_I32 index = 0;
  // Held across the range check and the search, which takes it again, so the count and the list
  // agree. For index 2 the visits see 0 and 1 and go on, and the third visit matches.
  MemPoolScope lock(g_app.hAppPool);
  if (iIndex < 0 || iIndex >= g_app.iCount) return CMUtlAnswer<APPLICATION*>(pResult, ERR_PARAMETER, nullptr);
  APPLICATION* app = FindListed([&index, iIndex](APPLICATION*) { return index++ == iIndex; });
  if (app == nullptr) return CMUtlAnswer<APPLICATION*>(pResult, ERR_PARAMETER, nullptr);
  // A destroyed record that is still listed has an empty name. It is returned together with
  // ERR_FAILED, so the result has to be read as well as the pointer.
  return CMUtlAnswer(pResult, app->szName[0] != '\0' ? ERR_OK : ERR_FAILED, app);
}

RTS_I32 AppGetNumOfApplications(void) {
  MemPoolScope lock(g_app.hAppPool);
  return g_app.iCount;
}

APPLICATION* AppGetFirstApp(RTS_RESULT* pResult) {
  MemPoolScope lock(g_app.hAppPool);
  AppListNode* head = g_app.pHead.load();
  return CMUtlAnswer(pResult, head != nullptr ? ERR_OK : ERR_FAILED, head != nullptr ? &head->app : nullptr);
}

APPLICATION* AppGetNextApp(APPLICATION* pPrevApp, RTS_RESULT* pResult) {
  MemPoolScope lock(g_app.hAppPool);
  // The membership test comes before the link is read. For a deleted record the answer is
  // ERR_FAILED although its link still leads on, so a loop that deletes as it goes must fetch the
  // next application first.
  if (!AppIsListed(pPrevApp)) return CMUtlAnswer<APPLICATION*>(pResult, ERR_FAILED, nullptr);
  AppListNode* next = AppNodeOf(pPrevApp)->pNext;
  return CMUtlAnswer(pResult, next != nullptr ? ERR_OK : ERR_FAILED, next != nullptr ? &next->app : nullptr);
}

APPLICATION* AppGetApplicationByAreaAddress(const void* pAddress, RTS_RESULT* pResult) {
  g_app.iLockFreeWalks.fetch_add(1, std::memory_order_seq_cst);
  APPLICATION* found = nullptr;
  for (AppListNode* n = g_app.pHead.load(std::memory_order_seq_cst); n != nullptr && found == nullptr;
       n = LoadNext(n)) {
    // An application in exit is giving up its code and areas, so an address is no longer assigned
    // to it. The walk still steps on through its link.
    if (AppTestOperatingState(&n->app, APP_OP_STATE_EXIT, nullptr)) continue;
    if (AppAreaOf(&n->app, pAddress, 1) >= 0) found = &n->app;
  }
  // Counted out only after the last access to a record. From here on nothing keeps the block of
  // the application found from being reclaimed if it is deleted.
  g_app.iLockFreeWalks.fetch_sub(1, std::memory_order_seq_cst);
  return CMUtlAnswer(pResult, found != nullptr ? ERR_OK : ERR_FAILED, found);
}

// ---- Exit ----------------------------------------------------------------------

RTS_RESULT AppExitApplication(APPLICATION* pApp, RTS_UI32 ulReason, RTS_I32 iTimeoutMs) {
  if (pApp == nullptr) return ERR_PARAMETER;
  if (AppTestOperatingState(pApp, APP_OP_STATE_EXIT, nullptr)) return ERR_OK;
  // Remembered now, because AppSetProgramLoaded clears the state further down while the closing
  // events still depend on it.
  const bool loaded = IsLoaded(pApp);
  char configApplication[APP_NAME_SIZE] = {};
  if (loaded) {
    RTS_UI32 size = sizeof configApplication;
    if (IoMgrGetConfigApplication(configApplication, &size) != ERR_OK) memset(configApplication, 0, size);
    configApplication[APP_NAME_SIZE - 1] = '\0';
    // Children work in this application's memory, so they leave before its tasks and code do.
    AppExitChildApplications(pApp, ulReason, 0, iTimeoutMs);
    AppBPRemoveApplication(pApp, 0);
    // Only a denied stop ends the exit. The exit state is not set yet, so a later call starts from
    // the beginning; child applications may already have left by then.
    if (AppStopApplication(pApp, APP_DEFAULT_TIMEOUT, APP_STOP_REASON_DELETE) == ERR_OPERATION_DENIED)
      return ERR_OPERATION_DENIED;
    PostReason(EVT_AppExitPrepare, pApp, ulReason);
  }

  AppReleaseAllForceValues(pApp, ulReason == APP_DELETE_REASON_RELOAD);
  RTS_UI32 clear = APP_OP_STATE_STORE_BOOTPROJECT | APP_OP_STATE_FORCE_ACTIVE | APP_OP_STATE_CODE_INIT |
                   APP_OP_STATE_DOWNLOAD | APP_OP_STATE_ONLINE_CHANGE;
  // A reload keeps the exception state, so it remains visible on the application afterwards.
  if (ulReason != APP_DELETE_REASON_RELOAD) clear |= APP_OP_STATE_EXCEPTION;
  AppClearOperatingState(pApp, clear);
  // Set before the tasks go: from now on the walk by area address passes over this application,
  // and a second exit returns at once.
  AppSetOperatingState(pApp, APP_OP_STATE_EXIT);

  if (loaded) {
    LogAddFiltered(g_app.logFilter, LOG_DEBUG, 0, 0, "ExitProfiler[app=%s]: Before IecFreeTasks2()", pApp->szName);
    const RTS_RESULT result = IecTaskDeleteAll(pApp, iTimeoutMs);
    LogAddFiltered(g_app.logFilter, LOG_DEBUG, 0, 0, "ExitProfiler[app=%s]: After IecFreeTasks2()", pApp->szName);
    if (result != ERR_OK) {
      // Tasks may still be running, so the code must stay. Taking the exit state back lets a later
      // call try again instead of answering ERR_OK straight away.
      AppClearOperatingState(pApp, APP_OP_STATE_EXIT);
      return result;
    }
    if (pApp->pfGlobalExit != nullptr) CallGlobalExit(pApp);
  }
  // Also done when no program is loaded. It follows GlobalExit, so the exit code still runs with
  // the modules in place.
  if (pApp->iNumCModules > 0) AppUnloadCModules(pApp, ulReason);

  pApp->iDebugTask = -1;
  pApp->pDebugTaskContext = nullptr;
  pApp->bPersistentAccepted = 0;
  AppSetProgramLoaded(pApp, 0);
  pApp->SegmentTable = APP_AREA_LOCATION{};
  pApp->InformationBlock = APP_AREA_LOCATION{};
  AppReleaseDownloadInformation(pApp);
  if (ulReason == APP_DELETE_REASON_RELOAD || ulReason == APP_DELETE_REASON_BOOTPROJECT_FAILED)
    AppClearPropertyFunctions(pApp);
  // A reload keeps the GUIDs and flags of the program. After any other reason they are zero, and a
  // login then reports zero GUIDs to the client.
  if (ulReason != APP_DELETE_REASON_RELOAD) {
    pApp->CodeGuid = RTS_GUID{};
    pApp->DataGuid = RTS_GUID{};
    pApp->ulApplicationFlags = 0;
  }

  if (loaded) {
    EVTPARAM_CmpApp_ExitProgram done{pApp, configApplication};
    AppPost(EVT_AppExitProgramDone, EVTPARAMID_CmpApp, EVTVERSION_CmpApp, &done);
    PostReason(EVT_AppExitDone, pApp, ulReason);
  }
  const RTS_I32 timeout = AppStopWaitTimeout(iTimeoutMs);
  // By now everything has been released and the exit state stays set. ERR_TIMEOUT therefore
  // reports that the wait for a task gap failed, not that the exit has to be repeated.
  return IecTaskWaitForTaskGap(pApp, static_cast<RTS_UI32>(timeout)) == ERR_FAILED ? ERR_TIMEOUT : ERR_OK;
}

RTS_RESULT AppExitAllApplications(RTS_UI32 ulReason, RTS_I32 iTimeoutMs) {
  RTS_RESULT first = ERR_OK;
  ForEachSelected([](APPLICATION*) { return true; },
                  [&](APPLICATION* app) {
                    const RTS_RESULT result = AppExitApplication(app, ulReason, iTimeoutMs);
                    // Keeps the first failure and still goes through the rest: results OK, A, B
                    // return A.
                    if (first == ERR_OK) first = result;
                  });
  return first;
}

RTS_RESULT AppExitChildApplications(APPLICATION* pParent, RTS_UI32 ulReason, RTS_UI32 bSelective, RTS_I32 iTimeoutMs) {
  if (pParent == nullptr) return ERR_PARAMETER;
  RTS_RESULT first = ERR_OK;
  ForEachSelected(
      [&](APPLICATION* app) {
        // With bSelective set, children flagged APP_FLAG_KEEP_WITH_PARENT are left alone; with 0,
        // as AppExitApplication passes it, the flag has no effect.
        return app->pParent == pParent && !(bSelective && (app->ulApplicationFlags & APP_FLAG_KEEP_WITH_PARENT));
      },
      [&](APPLICATION* app) {
        const RTS_RESULT result = AppExitApplication(app, ulReason, iTimeoutMs);
        if (first == ERR_OK) first = result;
      });
  return first;
}

// ---- Destroy and delete ----------------------------------------------------------

RTS_RESULT AppDestroyApplication(APPLICATION* pApp, RTS_UI32 ulReason) {
  if (pApp == nullptr) return ERR_PARAMETER;
  // Files and the directory are removed only for these two reasons. After others, such as a
  // reload, they stay on the disk.
  const bool toOrigin = ulReason == APP_DELETE_REASON_RESET_ORIGIN || ulReason == APP_DELETE_REASON_DELETE;
  PostReason(EVT_AppDestroyPrepare, pApp, ulReason);
  RemoveUserObjects(pApp->szName);
  // The children's area pointers lead into this application's memory, so they are deleted before
  // AppFreeAreas gives it back.
  AppDeleteChildApplications(pApp, ulReason, 0);
  if (IsLoaded(pApp)) AppExitApplication(pApp, ulReason, APP_DEFAULT_TIMEOUT);
  AppForceDeleteList(pApp, !toOrigin);
  AppBPFreeApplication(pApp);
  if (pApp->hCModulePool != RTS_INVALID_HANDLE && pApp->hCModulePool != nullptr)
    MemPoolDelete(pApp->hCModulePool, APP_COMPONENT_NAME);
  pApp->hCModulePool = RTS_INVALID_HANDLE;
  // The record goes: nothing can take its areas' memory on, so every area is
  // given back, also the shared ones of a delete by the delete service.
  AppFreeAreas(pApp, !toOrigin, 1);
  AppRemoveAllLogins(pApp);
  AppReleaseDownloadInformation(pApp);
  char directory[kPathSize];
  // The path is built while the name is still there, but the directory is deleted only after the
  // name is cleared and the done event has been posted.
  const bool hasDirectory = toOrigin && AppDirectory(pApp->szName, directory, sizeof directory);
  if (toOrigin && AppIsValidName(pApp->szName)) {
    char xml[kPathSize];
    if (AppBuildFilePath(xml, sizeof xml, SysFileGetPlcLogicPrefix(), pApp->szName, ".xml") == ERR_OK)
      SysFileDelete(xml);
  }
  PostReason(EVT_AppDestroyDone, pApp, ulReason);
  // Cleared after the event, so that its handlers can still read the name. Without a valid name a
  // further destroy builds no path and deletes no files.
  pApp->szName[0] = '\0';
  pApp->CodeGuid = RTS_GUID{};
  pApp->DataGuid = RTS_GUID{};
  // The application's own directory with all its content; a link in it is
  // removed, never followed.
  if (hasDirectory) SysDirDelete2(directory, 1, 0);
  return ERR_OK;
}

RTS_RESULT AppDeleteApplication(APPLICATION* pApp, RTS_UI32 ulReason) {
  if (pApp == nullptr) return ERR_PARAMETER;
  EVTPARAM_CmpApp_DeleteAllowed allowed{pApp, ulReason == APP_DELETE_REASON_RELOAD ? 1u : 0u, 0};
  AppPost(EVT_AppDeleteAllowed, EVTPARAMID_CmpApp_DeleteAllowed, EVTVERSION_CmpApp_DeleteAllowed, &allowed);
  // A handler refuses by setting bRefuse in the parameter. At this point the application is still
  // listed and unchanged.
  if (allowed.bRefuse) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_WARNING, ERR_FAILED, 42,
           "Application [<app>%s</app>] denied to delete <source>event</source>", pApp->szName);
    return ERR_UNAVAILABLE;
  }
  IoMgrUnregisterConfigApplication(pApp->szName);
  AppSetOperatingState(pApp, APP_OP_STATE_DELETE);
  if (AppStopApplication(pApp, APP_DEFAULT_TIMEOUT, APP_STOP_REASON_DELETE) == ERR_OPERATION_DENIED) {
    AppClearOperatingState(pApp, APP_OP_STATE_DELETE);
    return ERR_OPERATION_DENIED;
  }
  AppRunStopSupervisionUnregister(pApp);
  // Unlinked before the destroy, so that no finder hands out a record that is being taken apart.
  // When two deletes meet, the second finds nothing to unlink and returns.
  if (!Unlink(AppNodeOf(pApp))) return ERR_PARAMETER;
  AppDestroyApplication(pApp, ulReason);
  // Only now: the destroy of a parent deletes its children, whose returns
  // must not give back the parent's block while it is still destroyed.
  Retire(AppNodeOf(pApp));
  // The block may go back to the pool here, so the caller must not use pApp after ERR_OK.
  AppReclaimRetired(false);
  return ERR_OK;
}

RTS_RESULT AppDeleteAllApplications(RTS_UI32 ulReason) {
  RTS_RESULT first = ERR_OK;
  ForEachSelected([](APPLICATION*) { return true; },
                  [&](APPLICATION* app) {
                    // The boot project goes while the record and its names are still there. A
                    // reload leaves it in place.
                    if (ulReason != APP_DELETE_REASON_RELOAD) AppDeleteBootproject(app);
                    const RTS_RESULT result = AppDeleteApplication(app, ulReason);
                    if (first == ERR_OK) first = result;
                  });
  return first;
}

RTS_RESULT AppDeleteChildApplications(APPLICATION* pParent, RTS_UI32 ulReason, RTS_UI32 bSelective) {
  if (pParent == nullptr) return ERR_PARAMETER;
  RTS_RESULT first = ERR_OK;
  ForEachSelected(
      [&](APPLICATION* app) {
        return app->pParent == pParent && !(bSelective && (app->ulApplicationFlags & APP_FLAG_KEEP_WITH_PARENT));
      },
      [&](APPLICATION* app) {
        const RTS_RESULT result = AppDeleteApplication(app, ulReason);
        if (first == ERR_OK) first = result;
      });
  return first;
}

}  // extern "C"
