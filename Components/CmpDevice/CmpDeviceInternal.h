// What the device service's files share: its stage work, the session table
// and its operations, the operating mode and the reset origin.
#pragma once

#include "CmpDevice.h"
#include "CmpEventMgr.h"

// ---- Stage work, called by the hook in CmpDeviceComponent.cpp --------------

RTS_RESULT DevInit(void);
// CH_INIT2: settings, the object "Device", the six events. CH_EXIT2: events
// deleted, the object removed.
RTS_RESULT DevInit2(void);
RTS_RESULT DevExit2(void);
// CH_INIT3: the operating mode's callbacks, the session pool, the callback on
// closed channels, the object DEV_USERMGR_OBJECT_MANAGEMENT. CH_EXIT3: every
// session removed, all of it undone.
RTS_RESULT DevInit3(void);
RTS_RESULT DevExit3(void);
// CH_INIT_COMM: service group SG_DEVICE registered. CH_EXIT_COMM: removed.
RTS_RESULT DevInitComm(void);
RTS_RESULT DevExitComm(void);
// CH_COMM_CYCLE: the time-out scan.
RTS_RESULT DevCommCycle(void);

// ---- Sessions (CmpDevice.cpp) -------------------------------------------------

// The session pool (its lock guards the table and every record; it nests
// for its holder); RTS_INVALID_HANDLE without one.
RTS_HANDLE DevSessionPool(void);
// The session with this id on this channel; null with ERR_NO_OBJECT
// (ERR_NOT_INITIALISED without pool).
DEVICE_SESSION* DevFindSession(RTS_UI32 ulSessionId, RTS_UI16 usChannelId, RTS_RESULT* pResult);
RTS_UI32 DevCountChannelSessions(RTS_UI16 usChannelId, RTS_RESULT* pResult);
// A fresh id: never DEV_SESSION_ID_NEW*, DEV_SESSION_ID_NONE nor an id in
// use. ERR_NO_OBJECT after 100 draws.
RTS_RESULT DevNewSessionId(RTS_UI32* pulSessionId);
// The session id a login or service 10 works on: a fresh one for the
// header ids that ask for it; else the header's id when it is a session of
// this channel, ERR_DEV_NO_SESSION (logged) when not.
RTS_RESULT DevGetLoginSessionId(RTS_UI16 usChannelId, RTS_UI32 ulHeaderSessionId, RTS_UI32* pulSessionId);
// Creates a session from the client information (its session id, channel
// id, client type and texts): ERR_OPERATION_DENIED vetoed,
// ERR_OUT_OF_LIMITS too many sessions on the channel, ERR_NO_MEMORY; or the
// session information's result.
DEVICE_SESSION* DevCreateSession(const SESSION_INFO* pClient, RTS_UI32 ulClientFlags, RTS_UI32 ulCredentialTypes,
                                 const RTS_UI32* pulTimeoutMs, RTS_RESULT* pResult);
RTS_RESULT DevDeleteSession(DEVICE_SESSION* pSession);
// Deletes the session and announces its end (EVT_DevSessionDeleted).
void DevRemoveSession(DEVICE_SESSION* pSession, RTS_UI32 ulReason);
bool DevIsSpecialSessionId(RTS_UI32 ulSessionId);

// ---- Operating mode and reset origin (CmpDeviceMode.cpp) ----------------------

RTS_UI32 DevOperationMode(void);
const char* DevOperationModeName(RTS_UI32 ulMode);
RTS_RESULT DevSetOperationMode(RTS_UI32 ulMode, CMPID* pDisablingComponent);
RTS_RESULT DevComputeAppSignature(RTS_UI32* pulSignature, RTS_UI32 ulMode);
RTS_RESULT DevResetOrigin(USERMGR_USER_HANDLE hUser, RTS_UI32 ulKeepMask, RTS_UI32* pulFailedMask);
RTS_RESULT DevGetResetOriginConfig(USERMGR_USER_HANDLE hUser, RTS_UI32* pulSupported, RTS_UI32* pulDenied);
// The operating mode's stage work: reading it (CH_INIT2), the callbacks of
// the operation check and of the boot applications (CH_INIT3 / CH_EXIT3).
void DevModeInit2(void);
void DevModeInit3(void);
void DevModeExit3(void);
// Whether the callbacks act (CH_INIT_COMM to CH_EXIT_COMM).
void DevSetInitialised(bool bInitialised);
bool DevIsInitialised(void);
// The component's own events (RTS_INVALID_HANDLE when not created).
RTS_HANDLE DevEvent(EVENTID eventId);

// ---- The services (CmpDeviceService.cpp) -------------------------------------

// The feature queries that a login answers, found at CH_INIT_COMM.
void DevFindFeatureQueries(void);

// ---- Neighbours that may be absent -------------------------------------------

template <typename Function>
Function DevImport(const char* pszName) {
  RTS_VOID_FCTPTR pfFunction = nullptr;
  if (CMGetApi(pszName, &pfFunction, CM_IMPORT_OPTIONAL_FUNCTION, nullptr, nullptr) != ERR_OK) return nullptr;
  return reinterpret_cast<Function>(pfFunction);
}
#define DEV_IMPORT(type, name) DevImport<type>(name)
