// Start and stop in their least form: a stop asks for the veto, moves the
// state and posts its events (no IEC task runs yet to be stopped); the
// RUN/STOP supervision of every application is registered with the
// supervisor.
#include "CMUtils.h"
#include "CmpAppInternal.h"
#include "CmpSupervisor.h"

namespace {

constexpr char kSupervisionDescription[] =
    "Supervision of the RUN to STOP transition of an application. OperationID is the ID of the application (see "
    "APPLICATION.iId for details)";

void PostStop(EVENTID eventId, APPLICATION* pApp, RTS_UI32 ulReason) {
  EVTPARAM_CmpApp_Stop param{pApp, ulReason};
  AppPost(eventId, EVTPARAMID_CmpApp_Stop, EVTVERSION_CmpApp_Stop, &param);
}

bool IsAncestor(const APPLICATION* pAncestor, const APPLICATION* pApp) {
  for (const APPLICATION* a = pApp->pParent; a != nullptr; a = a->pParent)
    if (a == pAncestor) return true;
  return false;
}

}  // namespace

extern "C" {

RTS_RESULT AppStopApplication(APPLICATION* pApp, RTS_I32 /*iTimeoutMs*/, RTS_UI32 ulStopReason) {
  if (pApp == nullptr) return ERR_PARAMETER;
  if (AppGetState(pApp, nullptr) == APP_STATE_STOP) return ERR_OK;
  if (ulStopReason == APP_STOP_REASON_ONLINE) {
    CMPID denier = 0;
    if (CMCheckOperation(CMPID_CmpApp, APP_OPERATION_STOP, &denier) == 0) {
      char component[32] = {};
      CMGetComponentName(denier, component, sizeof component);
      LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, 34,
             "Stop denied on [<app>%s</app>] from <cmp>%s</cmp>. Check log message for details.", pApp->szName,
             component);
      return ERR_OPERATION_DENIED;
    }
  }
  if (ulStopReason != APP_STOP_REASON_SHUTDOWN) {
    EVTPARAM_CmpApp_StopAllowed allowed{pApp, ulStopReason, 0};
    AppPost(EVT_AppStopAllowed, EVTPARAMID_CmpApp_StopAllowed, EVTVERSION_CmpApp_StopAllowed, &allowed);
    if (allowed.bRefuse) {
      LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_INFO, ERR_FAILED, 34,
             "Application [<app>%s</app>] denied to stop <source>event</source>", pApp->szName);
      return ERR_OPERATION_DENIED;
    }
  }
  PostStop(EVT_AppStopPrepare, pApp, ulStopReason);
  AppSetState(pApp, APP_STATE_STOP);
  PostStop(EVT_AppStopDone, pApp, ulStopReason);
  return ERR_OK;
}

RTS_RESULT AppStopDescendants(APPLICATION* pAncestor, RTS_I32 iTimeoutMs, RTS_UI32 ulStopReason) {
  if (pAncestor == nullptr) return ERR_PARAMETER;
  RTS_RESULT first = ERR_OK;
  MemPoolScope lock(g_app.hAppPool);
  for (APPLICATION* app = AppGetFirstApp(nullptr); app != nullptr; app = AppGetNextApp(app, nullptr)) {
    if (!IsAncestor(pAncestor, app)) continue;
    const RTS_RESULT result = AppStopApplication(app, iTimeoutMs, ulStopReason);
    if (first == ERR_OK) first = result;
  }
  return first;
}

RTS_RESULT AppStopAllApplications(RTS_I32 iTimeoutMs, RTS_UI32 ulStopReason) {
  RTS_RESULT first = ERR_OK;
  MemPoolScope lock(g_app.hAppPool);
  for (APPLICATION* app = AppGetFirstApp(nullptr); app != nullptr; app = AppGetNextApp(app, nullptr)) {
    if (app->pParent != nullptr) continue;
    RTS_RESULT result = AppStopDescendants(app, iTimeoutMs, ulStopReason);
    if (first == ERR_OK) first = result;
    result = AppStopApplication(app, iTimeoutMs, ulStopReason);
    if (first == ERR_OK) first = result;
  }
  return first;
}

RTS_RESULT AppRunStopSupervisionRegister(APPLICATION* pApp) {
  if (pApp == nullptr) return ERR_PARAMETER;
  RTS_RESULT result = ERR_OK;
  const RTS_HANDLE h = SupervisorOperationRegister(static_cast<RTS_UI32>(pApp->iId), CMPID_CmpApp,
                                                   kSupervisionDescription, 0, 0, &result);
  if (h == RTS_INVALID_HANDLE || result != ERR_OK) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_FAILED, 20,
           "SupervisorOperationRegister failed, RUN-STOP transition is not supervised!");
    return result != ERR_OK ? result : ERR_FAILED;
  }
  return ERR_OK;
}

RTS_RESULT AppRunStopSupervisionUnregister(APPLICATION* pApp) {
  if (pApp == nullptr) return ERR_PARAMETER;
  const RTS_HANDLE h = SupervisorOperationFind(static_cast<RTS_UI32>(pApp->iId), CMPID_CmpApp, nullptr);
  return h != RTS_INVALID_HANDLE ? SupervisorOperationUnregister(h) : ERR_OK;
}

}  // extern "C"
