// The application manager's state, its events, its settings and the work of
// its hook stages.
#include <string.h>

#include "CMUtils.h"
#include "CmpAppInternal.h"
#include "CmpAppSrv.h"
#include "CmpDevice.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "CmpUserMgr.h"
#include "SysExcept.h"
#include "SysSem.h"

// Holds the application manager's shared state and takes it through start-up and shutdown.
// AppResetState empties g_app and both event tables; AppInit then builds the pools and the
// semaphore, and AppInit2 and AppInit3 add events, settings and user-management objects. The later
// start-up stages load boot projects, register the online services and start the boot
// applications. Shutdown stops the applications, removes their programs, deletes their records and
// finally frees the pools, semaphore and events those steps relied on. Posting looks handles up in
// the manager's event table, so a post outside an event's lifetime is dropped.
AppManager g_app;

namespace {

constexpr RTS_UI32 kStaticApplications = 8;
constexpr RTS_UI32 kStaticLogins = 5;
constexpr RTS_UI32 kParamBufferSize = 16;
constexpr RTS_UI32 kStaticParamBuffers = 5;

// The size macro counts the pool header as well as the blocks, so AppInit must pass the size of
// the whole array, not 8 times the record size. The alignment is stated because a plain byte array
// guarantees none for the records placed in it.
alignas(MEMPOOL_BLOCK_ALIGNMENT) RTS_UI8 s_appPoolMemory[MEMPOOL_STATIC_SIZE(kStaticApplications, sizeof(AppListNode))];
alignas(MEMPOOL_BLOCK_ALIGNMENT) RTS_UI8
    s_loginPoolMemory[MEMPOOL_STATIC_SIZE(kStaticLogins, sizeof(APPLICATION_LOGIN_ENTRY))];
alignas(MEMPOOL_BLOCK_ALIGNMENT) RTS_UI8
    s_paramBufferPoolMemory[MEMPOOL_STATIC_SIZE(kStaticParamBuffers, kParamBufferSize)];

// Both values count as "no handle", so a failed create or open is recognised whether it returned
// null or RTS_INVALID_HANDLE.
bool IsHandle(RTS_HANDLE h) { return h != RTS_INVALID_HANDLE && h != nullptr; }

// The manager's own events; those of the download service, the boot
// project's creation and the saved retain data are created at CH_INIT3.
struct OwnEvent {
  EVENTID id;
  // Selects the AppCreateEvents pass that creates the event: false for AppInit2, true for
  // AppInit3.
  bool atInit3;
  RTS_HANDLE handle;
};
// An event missing from this table has no handle, and AppPost then drops its posts without an
// error. A new event therefore needs an entry here; its position does not matter, as the lookup
// compares ids.
OwnEvent s_events[] = {
    {EVT_AppStartPrepare, false, RTS_INVALID_HANDLE},
    {EVT_AppStartDone, false, RTS_INVALID_HANDLE},
    {EVT_AppStopPrepare, false, RTS_INVALID_HANDLE},
    {EVT_AppStopDone, false, RTS_INVALID_HANDLE},
    {EVT_AppResetPrepare, false, RTS_INVALID_HANDLE},
    {EVT_AppResetDone, false, RTS_INVALID_HANDLE},
    {EVT_AppOnlineChangePrepare, false, RTS_INVALID_HANDLE},
    {EVT_AppOnlineChangeDone, false, RTS_INVALID_HANDLE},
    {EVT_AppDownloadPrepare, false, RTS_INVALID_HANDLE},
    {EVT_AppDownloadDone, false, RTS_INVALID_HANDLE},
    {EVT_AppOnlineChangeCodeInitDone, false, RTS_INVALID_HANDLE},
    {EVT_AppDestroyPrepare, false, RTS_INVALID_HANDLE},
    {EVT_AppDestroyDone, false, RTS_INVALID_HANDLE},
    {EVT_AppExitPrepare, false, RTS_INVALID_HANDLE},
    {EVT_AppExitDone, false, RTS_INVALID_HANDLE},
    {EVT_AppDownloadService, true, RTS_INVALID_HANDLE},
    {EVT_AppBootprojectLoaded, false, RTS_INVALID_HANDLE},
    {EVT_AppBootprojectLoadPrepare, false, RTS_INVALID_HANDLE},
    {EVT_AppBootprojectReplay, false, RTS_INVALID_HANDLE},
    {EVT_AppBootStartPrepare, false, RTS_INVALID_HANDLE},
    {EVT_AppBootStartBegin, false, RTS_INVALID_HANDLE},
    {EVT_AppBootStartDone, false, RTS_INVALID_HANDLE},
    {EVT_AppStartAllowed, false, RTS_INVALID_HANDLE},
    {EVT_AppStopAllowed, false, RTS_INVALID_HANDLE},
    {EVT_AppAllBootprojectsLoaded, false, RTS_INVALID_HANDLE},
    {EVT_AppResetTasksPrepared, false, RTS_INVALID_HANDLE},
    {EVT_AppExitProgramDone, false, RTS_INVALID_HANDLE},
    {EVT_AppException, false, RTS_INVALID_HANDLE},
    {EVT_AppBootApplicationRegistered, false, RTS_INVALID_HANDLE},
    {EVT_AppBootprojectOpenFailed, false, RTS_INVALID_HANDLE},
    {EVT_AppBootprojectCreateFailed, true, RTS_INVALID_HANDLE},
    {EVT_AppOperatingStateChanged, false, RTS_INVALID_HANDLE},
    {EVT_AppProjectArchive, false, RTS_INVALID_HANDLE},
    {EVT_AppLogin, false, RTS_INVALID_HANDLE},
    {EVT_AppLogout, false, RTS_INVALID_HANDLE},
    {EVT_AppDeleteAllowed, false, RTS_INVALID_HANDLE},
    {EVT_AppBootprojectDeleteAllowed, false, RTS_INVALID_HANDLE},
    {EVT_AppDownloadExtension, true, RTS_INVALID_HANDLE},
    {EVT_AppDownloadExtensionDone, true, RTS_INVALID_HANDLE},
    {EVT_AppCommCycle, false, RTS_INVALID_HANDLE},
    {EVT_AppStateChanged, false, RTS_INVALID_HANDLE},
    {EVT_AppTaskGapCode, false, RTS_INVALID_HANDLE},
    {EVT_AppCodeInitPrepare, false, RTS_INVALID_HANDLE},
    {EVT_AppRetainsSaved, true, RTS_INVALID_HANDLE},
    {EVT_AppResetAllPrepare, false, RTS_INVALID_HANDLE},
    {EVT_AppResetAllDone, false, RTS_INVALID_HANDLE},
    {EVT_AppAllocateArea, false, RTS_INVALID_HANDLE},
    {EVT_AppDownloadCodeBegin, true, RTS_INVALID_HANDLE},
    {EVT_AppDownloadCodeEnd, true, RTS_INVALID_HANDLE},
    {EVT_AppFailedBootprojectDeleteAllowed, false, RTS_INVALID_HANDLE},
};

// Events of other components whose callbacks the manager registers.
struct NeighbourEvent {
  EVENTID id;
  CMPID provider;
  PF_EVENT_CALLBACK_FUNCTION pfCallback;
  // Valid only while the event is open and the callback registered; AppCloseNeighbourEvents relies
  // on that to undo both.
  RTS_HANDLE handle;
};
NeighbourEvent s_neighbourEvents[] = {
    {EVT_DevSessionDeleted, CMPID_CmpDevice, AppOnSessionDeleted, RTS_INVALID_HANDLE},
    {EVT_DevOperationModeChanged, CMPID_CmpDevice, AppOnOperationModeChanged, RTS_INVALID_HANDLE},
};

RTS_HANDLE s_hUserObjects[2] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
// Remembers that the registration succeeded, so that AppExit2 unregisters the handler only in that
// case.
bool s_globalStopRegistered = false;

// Looks at neither the exception code nor the context: whichever exception reaches it leads to a
// stop of all applications, not just the one that caused it. It is registered only when the
// setting Exception.Hardware.GlobalStop is not 0.
RTS_RESULT GlobalStopHandler(RTS_UI32, RTS_UI32, SYSCPU_CONTEXT) {
  AppStopAllApplications(APP_DEFAULT_TIMEOUT, APP_STOP_REASON_EXCEPTION);
  return ERR_OK;
}

void AddUserObjects() {
  const struct {
    const char* object;
    USERMGR_RIGHTS used;
  } objects[] = {{APP_USERMGR_OBJECT, 0xF}, {APP_USERMGR_OBJECT_BACKUP, 3}};
  for (size_t i = 0; i < 2; ++i) {
    RTS_RESULT result = ERR_OK;
    // The handle alone decides whether the object is used; a failed add leaves the object out and
    // does not hold up start-up.
    s_hUserObjects[i] = UserMgrObjectAdd(objects[i].object, &result);
    if (IsHandle(s_hUserObjects[i])) UserMgrObjectSetUsedRights(s_hUserObjects[i], objects[i].used);
  }
}

void RemoveUserObjects() {
  for (RTS_HANDLE& h : s_hUserObjects) {
    if (IsHandle(h)) UserMgrObjectRemove(h);
    // Clearing the handle makes a second call do nothing.
    h = RTS_INVALID_HANDLE;
  }
}

}  // namespace

// ---- Events --------------------------------------------------------------------

RTS_HANDLE AppEvent(EVENTID eventId) {
  for (const OwnEvent& e : s_events)
    if (e.id == eventId) return e.handle;
  // An unknown id and a known event that has not been created give the same answer.
  return RTS_INVALID_HANDLE;
}

// Does nothing while the event has no handle. For example, EVT_AppDownloadService is created only
// in AppInit3, so a post of it during AppInit2 reaches nobody.
void AppPost(EVENTID eventId, RTS_UI16 usParamId, RTS_UI16 usVersion, void* pParameter) {
  const RTS_HANDLE h = AppEvent(eventId);
  if (IsHandle(h)) EventPostArgs(h, usParamId, usVersion, pParameter);
}

RTS_RESULT AppCreateEvents(bool bInit3) {
  for (OwnEvent& e : s_events) {
    // Skips events of the other pass and those that already have a handle, so a repeated call
    // creates no event twice.
    if (e.atInit3 != bInit3 || IsHandle(e.handle)) continue;
    RTS_RESULT result = ERR_OK;
    e.handle = EventCreate(e.id, CMPID_CmpApp, &result);
    // A failed event stays without a handle and its posts are dropped; the function still returns
    // ERR_OK, so start-up continues without it.
    if (result != ERR_OK) e.handle = RTS_INVALID_HANDLE;
  }
  return ERR_OK;
}

void AppDeleteEvents(void) {
  for (OwnEvent& e : s_events) {
    if (IsHandle(e.handle)) EventDelete(e.handle);
    e.handle = RTS_INVALID_HANDLE;
  }
}

RTS_RESULT AppOpenNeighbourEvents(void) {
  for (NeighbourEvent& e : s_neighbourEvents) {
    RTS_RESULT result = ERR_OK;
    e.handle = EventOpen(e.id, e.provider, &result);
    // A neighbour that is not in the runtime has no event to follow.
    if (!IsHandle(e.handle) || result != ERR_OK || EventRegisterCallbackFunction(e.handle, e.pfCallback, 0) != ERR_OK) {
      // Reached with a good open only when the registration failed; the event is closed so that no
      // open handle is left behind.
      if (IsHandle(e.handle) && result == ERR_OK) EventClose(e.handle);
      e.handle = RTS_INVALID_HANDLE;
    }
  }
  return ERR_OK;
}

void AppCloseNeighbourEvents(void) {
  for (NeighbourEvent& e : s_neighbourEvents) {
    if (!IsHandle(e.handle)) continue;
    // The callback is removed while the handle is still open, as the call needs that handle.
    EventUnregisterCallbackFunction(e.handle, e.pfCallback);
    EventClose(e.handle);
    e.handle = RTS_INVALID_HANDLE;
  }
}

// ---- Settings ------------------------------------------------------------------

RTS_I32 AppSetting(const char* pszKey, RTS_I32 iDefault) {
  // Preset with the default, because the result of the read is ignored: a read that writes nothing
  // still yields iDefault.
  RTS_I32 value = iDefault;
  SettgGetIntValue(APP_COMPONENT_NAME, pszKey, &value, iDefault, 0);
  return value;
}

// Name and suffix are joined without a separator, so the suffix brings its own: "App" with
// ".Start" reads the key "App.Start". pApp must not be null.
RTS_I32 AppAppSetting(const APPLICATION* pApp, const char* pszSuffix, RTS_I32 iDefault) {
  char key[APP_NAME_SIZE + 64];
  CMUtlsnprintf(key, sizeof key, "%s%s", pApp->szName, pszSuffix);
  return AppSetting(key, iDefault);
}

// Only APP_DEFAULT_TIMEOUT (-2) is replaced; 0 and other negative values pass unchanged. With the
// default setting, -2 becomes 2000 and 500 stays 500.
RTS_I32 AppStopWaitTimeout(RTS_I32 iTimeoutMs) {
  return iTimeoutMs == APP_DEFAULT_TIMEOUT ? g_app.iWaitForStopTimeoutMs : iTimeoutMs;
}

// ---- Stages --------------------------------------------------------------------

void AppResetState(void) {
  AppSrvSetSafeMode(0);
  g_app.iCount = 0;
  g_app.iNextId = 0;
  // The lists are dropped without freeing their records, so this may run only while no application
  // exists, before AppInit or after AppExit2.
  g_app.pHead.store(nullptr);
  g_app.pRetired = nullptr;
  g_app.LoadedCodeGuid = RTS_GUID{};
  g_app.LoadedDataGuid = RTS_GUID{};
  // The same value AppInit2 uses as its default, so a usable timeout is in place before the
  // settings are read.
  g_app.iWaitForTaskGapTimeoutMs = 10000;
  g_app.logFilter = LOG_CMP_FILTER{STD_LOGGER, CMPID_CmpApp, 0, 0};
  // Handles are forgotten here, not deleted or closed; an event still open at this point could no
  // longer be released.
  for (OwnEvent& e : s_events) e.handle = RTS_INVALID_HANDLE;
  for (NeighbourEvent& e : s_neighbourEvents) e.handle = RTS_INVALID_HANDLE;
}

// The first failure ends the stage with its result. AppSrvInit comes last, so the service group
// starts only once the pools and the semaphore exist.
RTS_RESULT AppInit(void) {
  RTS_RESULT result = ERR_OK;
  g_app.hAppPool = MemPoolCreateStatic(sizeof(AppListNode), sizeof s_appPoolMemory, s_appPoolMemory, &result);
  if (result != ERR_OK) return result;
  g_app.hParamBufferPool =
      MemPoolCreateStatic(kParamBufferSize, sizeof s_paramBufferPoolMemory, s_paramBufferPoolMemory, &result);
  if (result != ERR_OK) return result;
  g_app.hLoginPool =
      MemPoolCreateStatic(sizeof(APPLICATION_LOGIN_ENTRY), sizeof s_loginPoolMemory, s_loginPoolMemory, &result);
  if (result != ERR_OK) return result;
  g_app.hSem = SysSemCreate(&result);
  return result == ERR_OK ? AppSrvInit() : result;
}

RTS_RESULT AppInit2(void) {
  AppCreateEvents(false);
  LogGetComponentFilter(&g_app.logFilter, STD_LOGGER, CMPID_CmpApp, nullptr);
  g_app.iWaitForTaskGapTimeoutMs = AppSetting("WaitForTaskGapTimeout", 10000);
  g_app.bGlobalStop = AppSetting("Exception.Hardware.GlobalStop", 0) != 0;
  if (g_app.bGlobalStop) s_globalStopRegistered = SysExceptRegisterExceptionHandler(GlobalStopHandler) == ERR_OK;
  g_app.iRunStopTimeoutMs = AppSetting("RunStopTimeoutMs", 20000);
  RTS_I32 stopWait = 2000;
  // Read from the section of the IEC tasks, not from the manager's own, so both follow one
  // setting. AppStopWaitTimeout returns this value for APP_DEFAULT_TIMEOUT.
  SettgGetIntValue("CmpIecTask", "WaitForStopTimeoutMs", &stopWait, 2000, 0);
  g_app.iWaitForStopTimeoutMs = stopWait;
  AddUserObjects();
  AppMigrateBootprojectSettings();
  return ERR_OK;
}

RTS_RESULT AppInit3(void) {
  AppOpenNeighbourEvents();
  return AppCreateEvents(true);
}

RTS_RESULT AppInitTasks(void) {
  // A failure here ends the stage before any boot project is loaded.
  const RTS_RESULT result = AppSignedCodeInit();
  if (result != ERR_OK) return result;
  // A boot project that does not load is logged; start-up goes on.
  AppLoadBootprojects();
  return ERR_OK;
}

RTS_RESULT AppInitComm(void) { return AppSrvRegister(); }

RTS_RESULT AppInitFinished(void) { return AppStartBootApplications(); }

RTS_RESULT AppSafeMode(void) { return AppSrvSetSafeMode(1); }

RTS_RESULT AppCommCycle(RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2) {
  EVTPARAM_CmpApp_CommCycle param{ulParam1, ulParam2};
  AppPost(EVT_AppCommCycle, EVTPARAMID_CmpApp_CommCycle, EVTVERSION_CmpApp_CommCycle, &param);
  // Deleted records are retired first, because the lookup by area address walks the list without a
  // lock. This regular call lets their blocks return to the pool during operation, without the
  // forced release used in AppExit2.
  AppReclaimRetired(false);
  return ERR_OK;
}

RTS_RESULT AppExitComm(void) {
  // The services go first, so that no online request can start or load an application while the
  // stop is under way.
  AppSrvUnregister();
  AppStopAllApplications(APP_DEFAULT_TIMEOUT, APP_STOP_REASON_SHUTDOWN);
  return ERR_OK;
}

RTS_RESULT AppExitTasks(void) {
  // Removes the programs but keeps the records, which AppExit3 deletes. The reload reason leaves
  // the boot projects in place for the next start.
  AppExitAllApplications(APP_DELETE_REASON_RELOAD, APP_DEFAULT_TIMEOUT);
  return ERR_OK;
}

RTS_RESULT AppExit3(void) {
  AppSignedCodeExit();
  // Runs while the manager's own events still exist, so the deletion can announce itself; AppExit2
  // deletes them afterwards.
  AppDeleteAllApplications(APP_DELETE_REASON_RELOAD);
  AppCloseNeighbourEvents();
  RemoveUserObjects();
  return ERR_OK;
}

RTS_RESULT AppExit2(void) {
  // Every task has ended: no walk can still read a deleted record.
  AppReclaimRetired(true);
  // The pools may go only after the forced reclaim above, since the retired records are blocks of
  // the application pool.
  if (IsHandle(g_app.hParamBufferPool)) MemPoolDelete(g_app.hParamBufferPool, APP_COMPONENT_NAME);
  if (IsHandle(g_app.hLoginPool)) MemPoolDelete(g_app.hLoginPool, APP_COMPONENT_NAME);
  if (IsHandle(g_app.hAppPool)) MemPoolDelete(g_app.hAppPool, APP_COMPONENT_NAME);
  // Invalid handles keep a repeated call from deleting a pool twice.
  g_app.hParamBufferPool = g_app.hLoginPool = g_app.hAppPool = RTS_INVALID_HANDLE;
  if (IsHandle(g_app.hSem)) SysSemDelete(g_app.hSem);
  g_app.hSem = RTS_INVALID_HANDLE;
  AppSrvExit();
  AppDeleteEvents();
  if (s_globalStopRegistered) SysExceptUnregisterExceptionHandler(GlobalStopHandler);
  s_globalStopRegistered = false;
  return ERR_OK;
}
