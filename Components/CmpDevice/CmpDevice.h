// Device service: identification, login and logout, the online sessions and
// the operating mode of the device (online service group 1).
//
// Every client that wants more than the session-free services (1
// identification, 2 login, 8 interactive login, 10 session with client
// information) must hold a session of this component: bound to the channel
// on which it was created, kept alive by its requests, ended by logout, by
// its time-out, by the closing of its channel or at shutdown. The service
// dispatcher asks DevCheckSession for every request; the user management and
// the audit trail map session ids to logins through DevGetSessionUser.
//
// Neighbours that may be absent are found by name through the component
// manager (the application manager, the monitoring and trace features);
// DevCheckSession, DevHasOtherSession, DevGetSessionUser and the other
// exports below are offered by name as well.
#pragma once

#include "CM.h"
#include "CmpBinTagUtil.h"
#include "CmpSessionInformation.h"
#include "CmpSrv.h"
#include "CmpUserMgr.h"
#include "RtsTypes.h"

#define CMPID_CmpDevice 0xEu
#define DEV_COMPONENT_NAME "CmpDevice"

// Operating modes.
#define DEV_OPMODE_DEBUG 1u
#define DEV_OPMODE_LOCKED 2u
#define DEV_OPMODE_OPERATIONAL 3u

// Settings of section "CmpDevice".
#define DEV_KEY_OPERATION_MODE "OperationMode"
#define DEV_KEY_OPERATION_MODE_CHECK "OperationModeCheck"
#define DEV_KEY_MAX_CHANNEL_SESSIONS "MaxNumChannelSessions"
#define DEV_KEY_SESSION_TIMEOUT "SessionTimeoutSec"
#define DEV_DEFAULT_MAX_CHANNEL_SESSIONS 256
#define DEV_DEFAULT_SESSION_TIMEOUT_S 120
// Room for sessions in static memory.
#define DEV_NUM_STATIC_SESSIONS 32u
// The time-out scan runs when more than this has passed since the last.
#define DEV_TIMEOUT_SCAN_INTERVAL_MS 3312u

// The user-management object of the device and the rights asked on it.
#define DEV_USERMGR_OBJECT "Device"
// The object of the device's management (right USERMGR_RIGHT_CONTROL in the
// default rights); registered at CH_INIT3 so that a first-start build gives
// it its default rights.
#define DEV_USERMGR_OBJECT_MANAGEMENT "Device.DeviceManagement"
#define DEV_USERMGR_USED_RIGHTS 15u

// Header session ids that ask for a new session; a session id is never one
// of them, nor DEV_SESSION_ID_NONE.
#define DEV_SESSION_ID_NONE 1u
#define DEV_SESSION_ID_NEW 0u
#define DEV_SESSION_ID_NEW_17 17u
#define DEV_SESSION_ID_NEW_2069 2069u
#define DEV_SESSION_ID_NEW_43981 43981u

// Client capability flags of a session.
#define DEV_CLIENT_OLD 0x1u        // created by a login without a previous session
#define DEV_CLIENT_INFO 0x2u       // created by service 10
#define DEV_CLIENT_LOGGED_IN 0x4u  // a login succeeded
// Credential types (bits of the offered types: 1 << (type - 1)).
#define DEV_CREDENTIALS_LEGACY 1u
#define DEV_CREDENTIALS_ASYMMETRIC 2u

// Reasons of a session's end (EVT_DevSessionDeleted).
#define DEV_SESSION_END_LOGOUT 0u
#define DEV_SESSION_END_LOGIN_FAILED 368u
#define DEV_SESSION_END_TIMEOUT 369u
#define DEV_SESSION_END_CHANNEL_CLOSED 370u
#define DEV_SESSION_END_SHUTDOWN 395u

// Results.
#define ERR_DEV_NO_SESSION 28u  // not a session on this channel
#define ERR_DEV_MISSING_CLIENT_INFO 288u

// Reset-origin items (bits of the keep mask, the supported and the failed
// items).
#define DEV_RESET_ITEM_USER_MANAGEMENT 0x1u
#define DEV_RESET_ITEM_PLC_LOGIC 0x2u
#define DEV_RESET_ITEM_CERTIFICATES 0x4u

// Services of group SG_DEVICE.
#define DEV_SRV_IDENTIFICATION 1u
#define DEV_SRV_LOGIN 2u
#define DEV_SRV_LOGOUT 3u
#define DEV_SRV_RESET_ORIGIN 4u
#define DEV_SRV_ECHO 5u
#define DEV_SRV_SET_OPERATING_MODE 6u
#define DEV_SRV_GET_OPERATING_MODE 7u
#define DEV_SRV_INTERACTIVE_LOGIN 8u
#define DEV_SRV_SET_NODE_NAME 9u
#define DEV_SRV_SESSION_CLIENT_INFO 10u
#define DEV_SRV_RESET_ORIGIN_CONFIG 11u

// Events (provider CMPID_CmpDevice).
#define EVT_DevInteractiveLogin 0x10001u
#define EVT_DevResetOrigin 0x10002u
#define EVT_DevOperationModeChanged 0x10003u
#define EVT_DevResetOriginConfig 0x10004u
#define EVT_DevBeforeCreateSession 0x10005u
#define EVT_DevSessionDeleted 0x10006u

typedef struct {
  RTS_UI32 ulKind;
  RTS_UI32 ulFlags;
  RTS_UI8* pbyData;   // the request's content
  RTS_RESULT Result;  // preset ERR_UNAVAILABLE
} EVTPARAM_DevInteractiveLogin;
#define EVTPARAMID_DevInteractiveLogin 1
#define EVTVERSION_DevInteractiveLogin 1

typedef struct {
  RTS_UI32 ulKeepMask;
  USERMGR_USER_HANDLE hUser;
  RTS_UI32 ulFailedMask;  // preset 0
} EVTPARAM_DevResetOrigin;
#define EVTPARAMID_DevResetOrigin 1
#define EVTVERSION_DevResetOrigin 2

typedef struct {
  RTS_UI32 ulOperationMode;
} EVTPARAM_DevOperationModeChanged;
#define EVTPARAMID_DevOperationModeChanged 1
#define EVTVERSION_DevOperationModeChanged 1

typedef struct {
  USERMGR_USER_HANDLE hUser;
  RTS_UI32 ulSupported;  // preset 0
  RTS_UI32 ulDenied;     // preset 0
} EVTPARAM_DevResetOriginConfig;
#define EVTPARAMID_DevResetOriginConfig 2
#define EVTVERSION_DevResetOriginConfig 1

typedef struct {
  RTS_UI32 ulClientType;
  const char* pszClientName;
  const char* pszClientVendorName;
  const char* pszClientHostName;
  const char* pszClientVersion;
  const char* pszVldVersion;
  RTS_UI32 bVeto;  // preset 0
} EVTPARAM_DevBeforeCreateSession;
#define EVTPARAMID_DevBeforeCreateSession 5
#define EVTVERSION_DevBeforeCreateSession 1

typedef struct {
  RTS_UI32 ulChannelId;
  RTS_UI32 ulSessionId;
  RTS_UI32 ulReason;  // DEV_SESSION_END_*
} EVTPARAM_DevSessionDeleted;
#define EVTPARAMID_DevSessionDeleted 6
#define EVTVERSION_DevSessionDeleted 1

// One online session, a block of the session pool.
typedef struct {
  SESSION_INFO* pInfo;
  USERMGR_USER_HANDLE hUser;  // RTS_INVALID_HANDLE until a login succeeds
  RTS_UI32 ulChannelId;
  RTS_UI32 ulSessionId;
  RTS_UI32 ulClientFlags;  // DEV_CLIENT_*
  RTS_UI32 ulCredentialType;
  RTS_UI32 ulTimeoutMs;
  RTS_UI32 ulLastUse;  // SysTimeGetMs of the creation and of every request checked
} DEVICE_SESSION;

#ifdef __cplusplus
extern "C" {
#endif

// The session check of the dispatcher: ERR_OK valid; a refusal of the user
// management's access check (it answered the request itself); any other
// value an invalid session. Services 1, 2, 8 and 10 of group SG_DEVICE need
// no session; every other request needs a logged-in session of its header's
// id on this channel.
RTS_RESULT DevCheckSession(RTS_UI16 usChannelId, SERVICE_HEADER* pHeader, SERVICE_BUFFER reply);
// ERR_OK when the channel carries a session with another id, else
// ERR_NO_OBJECT (ERR_NOT_INITIALISED without sessions).
RTS_RESULT DevHasOtherSession(RTS_UI16 usChannelId, RTS_UI32 ulSessionId);
RTS_RESULT DevGetOperationMode(RTS_UI32* pulMode);
// The login of the online session with this id on any channel;
// RTS_INVALID_HANDLE with ERR_NO_OBJECT when there is none, with
// ERR_NOT_INITIALISED before the device service is initialised.
USERMGR_USER_HANDLE DevGetSessionUser(RTS_UI32 ulSessionId, RTS_RESULT* pResult);
RTS_UI32 DevGetSessionCredentialType(RTS_UI32 ulSessionId, RTS_RESULT* pResult);
RTS_UI32 DevGetSessionClientFlags(RTS_UI32 ulSessionId, RTS_RESULT* pResult);

// The handler of group SG_DEVICE (SERVICE_HANDLER of the dispatcher).
RTS_RESULT DevServiceHandler(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader, RTS_UI8* pbyRequest,
                             RTS_UI32 ulRequestSize, RTS_UI8* pbyReply, RTS_UI32 ulReplySize);

// Only for tests of other services: a logged-in session with this id on the
// channel, unless one exists. ERR_OK; ERR_PARAMETER for an id that is never
// a session's; ERR_NOT_INITIALISED without the device service.
RTS_RESULT DevOpenSessionForTests(RTS_UI16 usChannelId, RTS_UI32 ulSessionId);

RTS_RESULT CmpDeviceEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
