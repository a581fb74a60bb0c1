// What the application manager's files share.
#pragma once

#include <string.h>

#include <atomic>

#include "CmpApp.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"

// Little-endian words of a request or file, at any alignment.
inline RTS_UI16 U16At(const RTS_UI8* p) {
  RTS_UI16 v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline RTS_UI32 U32At(const RTS_UI8* p) {
  RTS_UI32 v;
  memcpy(&v, p, sizeof v);
  return v;
}

// A block of the application pool: the record first, so that the block is
// the record, then the links that only this component sees.
struct AppListNode {
  APPLICATION app;
  // The next listed record. Written under the pool lock, read without it by
  // AppGetApplicationByAreaAddress; it keeps its value when the record is
  // unlinked, so that a walk standing on it goes on.
  AppListNode* pNext;
  AppListNode* pNextRetired;  // the list of unlinked records waiting for their blocks to be returned
  RTS_UI32 ulOfferedWalk;     // the last walk over the list that offered the record
};

inline AppListNode* AppNodeOf(APPLICATION* pApp) { return reinterpret_cast<AppListNode*>(pApp); }

// The hook's stages.
RTS_RESULT AppInit(void);
RTS_RESULT AppInit2(void);
RTS_RESULT AppInit3(void);
RTS_RESULT AppInitTasks(void);
RTS_RESULT AppInitComm(void);
RTS_RESULT AppInitFinished(void);
RTS_RESULT AppSafeMode(void);
RTS_RESULT AppCommCycle(RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
RTS_RESULT AppExitComm(void);
RTS_RESULT AppExitTasks(void);
RTS_RESULT AppExit3(void);
RTS_RESULT AppExit2(void);
// At entry: the state of a fresh start.
void AppResetState(void);

// The manager's state, shared by its files.
struct AppManager {
  RTS_HANDLE hAppPool = RTS_INVALID_HANDLE;
  RTS_HANDLE hLoginPool = RTS_INVALID_HANDLE;
  RTS_HANDLE hParamBufferPool = RTS_INVALID_HANDLE;
  RTS_HANDLE hSem = RTS_INVALID_HANDLE;
  // The list in creation order and its count; the next unused id.
  std::atomic<AppListNode*> pHead{nullptr};
  RTS_I32 iCount = 0;
  RTS_I32 iNextId = 0;
  AppListNode* pRetired = nullptr;
  RTS_UI32 ulWalkGeneration = 0;
  // Walks running without the pool lock.
  std::atomic<RTS_I32> iLockFreeWalks{0};
  bool bSafeMode = false;
  LOG_CMP_FILTER logFilter{STD_LOGGER, CMPID_CmpApp, 0, 0};
  RTS_I32 iWaitForTaskGapTimeoutMs = 10000;
  RTS_I32 iRunStopTimeoutMs = 20000;
  RTS_I32 iWaitForStopTimeoutMs = 2000;
  bool bGlobalStop = false;
  // The identity of the boot project being loaded, copied into an
  // application whose areas a download sets up.
  RTS_GUID LoadedCodeGuid{};
  RTS_GUID LoadedDataGuid{};
};
extern AppManager g_app;

// Events: the handle of one of the manager's own events (RTS_INVALID_HANDLE
// when it does not exist), and a post that does nothing without it.
RTS_HANDLE AppEvent(EVENTID eventId);
void AppPost(EVENTID eventId, RTS_UI16 usParamId, RTS_UI16 usVersion, void* pParameter);
RTS_RESULT AppCreateEvents(bool bInit3);
void AppDeleteEvents(void);
RTS_RESULT AppOpenNeighbourEvents(void);
void AppCloseNeighbourEvents(void);

// The list (AppList.cpp): the walks take the pool lock.
bool AppIsListed(APPLICATION* pApp);
// Returns the blocks of unlinked records once no walk without lock can
// still read them.
void AppReclaimRetired(bool bShutdown);

// Names: one plain path component of at most 60 characters.
bool AppIsValidName(const char* pszName);

// Areas (CmpAppArea.cpp).
bool AppIsParentArea(const APPLICATION* pApp, RTS_UI32 ulArea);
// The area that holds [address, address + size), or -1; reads the bases
// atomically (areas are read without a lock).
RTS_I32 AppAreaOf(const APPLICATION* pApp, const void* pAddress, RTS_UI32 ulSize);
void* AppAreaBase(const APPLICATION* pApp, RTS_UI32 ulArea);
void AppSetAreaBase(APPLICATION* pApp, RTS_UI32 ulArea, void* pBase);
// An integer setting of section CmpApp, and one of the application (its name
// followed by the suffix).
RTS_I32 AppSetting(const char* pszKey, RTS_I32 iDefault);
RTS_I32 AppAppSetting(const APPLICATION* pApp, const char* pszSuffix, RTS_I32 iDefault);

// Logins (CmpAppLogin.cpp).
void AppOnSessionDeleted(EVENT_POST_PARAM* pEventParam);
// The device's operation mode changed: entering the locked mode keeps every
// application's state in its ".LockedState" key, any other mode removes it.
void AppOnOperationModeChanged(EVENT_POST_PARAM* pEventParam);

// The application service group (CmpAppSrv.cpp): its lock at CH_INIT and
// CH_EXIT2, its registration at CH_INIT_COMM and CH_EXIT_COMM.
RTS_RESULT AppSrvInit(void);
void AppSrvExit(void);
RTS_RESULT AppSrvRegister(void);
RTS_RESULT AppSrvUnregister(void);

// The default timeouts.
RTS_I32 AppStopWaitTimeout(RTS_I32 iTimeoutMs);

// Least forms of the neighbours of later Parts that live in this component.
RTS_RESULT AppUnloadCModules(APPLICATION* pApp, RTS_UI32 ulReason);
RTS_RESULT AppSignedCodeInit(void);
RTS_RESULT AppSignedCodeExit(void);
// Flag bits of the CRC file's tag of flags.
#define APP_CRC_FLAG_RETAIN_INITIALISED 0x1u
// The lock under which the service group's routines run (recursive): a boot
// project loads under it too, as the replay's records are such routines and
// the identity of the boot project being loaded is one for all.
RTS_HANDLE AppSrvRoutineLock(void);
// The older keys of the download settings under their new names (CH_INIT2).
void AppMigrateBootprojectSettings(void);
// Releases the texts of the download's application information.
void AppReleaseDownloadInformation(APPLICATION* pApp);
