// The user management's part of the device service's reset origin (item
// DEV_RESET_ITEM_USER_MANAGEMENT): offered to every user, refused to those
// without right 2 on the user management, and when it runs the controller
// is back to the state without users.
#include "CMUtils.h"
#include "CmpDevice.h"
#include "CmpEventMgr.h"
#include "CmpUserMgrInternal.h"

namespace {

RTS_HANDLE s_hResetConfig = RTS_INVALID_HANDLE;
RTS_HANDLE s_hReset = RTS_INVALID_HANDLE;

bool MayReset(USERMGR_USER_HANDLE hUser) {
  return UserMgrHasUserAccessRights(USERMGR_OBJECT, hUser, USERMGR_RIGHT_WRITE) == ERR_OK;
}

void OnResetOriginConfig(EVENT_POST_PARAM* pEventParam) {
  if (pEventParam == nullptr || pEventParam->usParamId != EVTPARAMID_DevResetOriginConfig ||
      pEventParam->pParameter == nullptr)
    return;
  auto* param = static_cast<EVTPARAM_DevResetOriginConfig*>(pEventParam->pParameter);
  param->ulSupported |= DEV_RESET_ITEM_USER_MANAGEMENT;
  if (!MayReset(param->hUser)) param->ulDenied |= DEV_RESET_ITEM_USER_MANAGEMENT;
}

void OnResetOrigin(EVENT_POST_PARAM* pEventParam) {
  if (pEventParam == nullptr || pEventParam->usParamId != EVTPARAMID_DevResetOrigin ||
      pEventParam->pParameter == nullptr)
    return;
  auto* param = static_cast<EVTPARAM_DevResetOrigin*>(pEventParam->pParameter);
  if (param->ulKeepMask & DEV_RESET_ITEM_USER_MANAGEMENT) return;
  if (!MayReset(param->hUser)) {
    param->ulFailedMask |= DEV_RESET_ITEM_USER_MANAGEMENT;
    return;
  }
  // Every login ends (the resetting one too), then the three databases are
  // emptied.
  UserMgrDropAllUsers();
  UserMgrCallProvider(UserMgrUserDBEdit(), &USERDB_EDIT_ITF::pfUserDBClear, RTS_RESULT{ERR_PARAMETER});
  UserMgrCallProvider(UserMgrGroupDBEdit(), &GROUPDB_EDIT_ITF::pfGroupDBClear, RTS_RESULT{ERR_PARAMETER});
  UserMgrCallProvider(UserMgrObjectDBEdit(), &OBJECTDB_EDIT_ITF::pfObjectDBClear, RTS_RESULT{ERR_PARAMETER});
}

RTS_HANDLE Listen(EVENTID eventId, PF_EVENT_CALLBACK_FUNCTION pfCallback) {
  RTS_HANDLE hEvent = EventOpen(eventId, CMPID_CmpDevice, nullptr);
  if (hEvent == nullptr || hEvent == RTS_INVALID_HANDLE) return RTS_INVALID_HANDLE;
  EventRegisterCallbackFunction(hEvent, pfCallback, 0);
  return hEvent;
}

void StopListening(RTS_HANDLE& hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback) {
  if (hEvent != RTS_INVALID_HANDLE) {
    EventUnregisterCallbackFunction(hEvent, pfCallback);
    EventClose(hEvent);
  }
  hEvent = RTS_INVALID_HANDLE;
}

}  // namespace

RTS_RESULT UserMgrResetInit3() {
  s_hResetConfig = Listen(EVT_DevResetOriginConfig, OnResetOriginConfig);
  s_hReset = Listen(EVT_DevResetOrigin, OnResetOrigin);
  return ERR_OK;
}

RTS_RESULT UserMgrResetExit3() {
  StopListening(s_hResetConfig, OnResetOriginConfig);
  StopListening(s_hReset, OnResetOrigin);
  return ERR_OK;
}
