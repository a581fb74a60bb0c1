// The application service group's control routines: create an application
// for a download, delete an application.
#include <string.h>

#include "CMUtils.h"
#include "CmpAppSrvInternal.h"
#include "CmpAuditTrail.h"
#include "CmpLog.h"
#include "CmpUserMgr.h"

namespace {

// The exit of a program that goes for good, with its application or before
// a new download (also the exit of a failed boot project).
constexpr RTS_UI32 kExitForGood = APP_DELETE_REASON_BOOTPROJECT_FAILED;
// The audit trail's error id of a refusal by rights, safe mode or another
// component.
constexpr RTS_RESULT kRefused = ERR_FAILED;

// The application of exactly that name (in any case). The finder by name
// also takes the part after the last "." of a name, which would make one
// application stand for another here.
APPLICATION* FindByName(const std::optional<std::string>& name) {
  if (!name) return nullptr;
  for (APPLICATION* app = AppGetFirstApp(nullptr); app != nullptr; app = AppGetNextApp(app, nullptr))
    if (CMUtlStrICmp(app->szName, name->c_str()) == 0) return app;
  return nullptr;
}

bool IsLoaded(APPLICATION* pApp) { return AppTestOperatingState(pApp, APP_OP_STATE_PROGRAM_LOADED, nullptr) != 0; }

// The names in the parents APP_TAG_APP of the request: the last of each tag,
// or the first with bFirst.
struct AppNames {
  std::optional<std::string> name;
  std::optional<std::string> parent;
};
AppNames ReadNames(BTAG_READER* pReader, bool bFirst) {
  AppNames names;
  AppSrvForEachTag(pReader, [&](RTS_UI32 id) {
    if (id != APP_TAG_APP) return true;
    AppSrvForEachTag(pReader, [&](RTS_UI32 child) {
      std::optional<std::string>* target = child == APP_TAG_APP_NAME     ? &names.name
                                           : child == APP_TAG_APP_PARENT ? &names.parent
                                                                         : nullptr;
      if (target == nullptr || (bFirst && target->has_value())) return true;
      *target = AppSrvTagText(pReader).value_or(std::string());
      return true;
    });
    return !(bFirst && names.name);
  });
  return names;
}

const char* NameOf(const std::optional<std::string>& name) { return name ? name->c_str() : nullptr; }

// Exits the application's program for good; only when that succeeded are
// its boot project (when asked) and the application deleted, so that a
// refused exit leaves both.
RTS_RESULT ExitAndDelete(APPLICATION* pApp, bool bDeleteBootproject, RTS_UI32 ulDeleteReason, bool bEndLogins) {
  const RTS_RESULT exited = AppExitApplication(pApp, kExitForGood, APP_DEFAULT_TIMEOUT);
  if (exited != ERR_OK) return exited;
  if (bEndLogins) AppRemoveAllLogins(pApp);
  if (bDeleteBootproject) AppDeleteBootproject(pApp);
  return AppDeleteApplication(pApp, ulDeleteReason);
}

}  // namespace

// Service APP_SRV_CREATE_APP: the application of the name, child of the
// named parent, for a download. An application of that name goes first
// unless it keeps a program stored only by an earlier download. The answer
// is APP_TAG_CREATE_RESULT; a failure is answered there, so the routine's
// result is ERR_OK either way.
RTS_RESULT AppSrvCreateApp(AppSrvRequest& r) {
  const bool storeOnly = AppSetting("Bootproject.StoreOnlyOnDownload", 0) != 0;
  const bool createOnDownload = AppSetting("Bootproject.CreateOnDownload", 1) != 0;
  const AppNames names = ReadNames(&r.rq.reader, false);
  const char* audited = NameOf(names.name);
  if (!AppSrvHasRoom(r, kAppSrvResultTagSize)) {
    AppSrvAudit(r, LOG_ERROR, ERR_APP_REPLY_TOO_SMALL, "App [%s] Create for Download failed", audited);
    return ERR_OK;
  }
  if (!r.bReplay) {
    const bool refused = (names.parent && AppCheckAccessRights(NameOf(names.parent), nullptr, USERMGR_RIGHT_EXECUTE,
                                                               r.rq.ulSessionId, &r.rq.writer) != ERR_OK) ||
                         AppCheckAccessRights(NameOf(names.name), nullptr, USERMGR_RIGHT_EXECUTE, r.rq.ulSessionId,
                                              &r.rq.writer) != ERR_OK;
    if (refused) {
      AppSrvAudit(r, LOG_ERROR, kRefused, "App [%s] Create for Download failed: no rights", audited);
      return ERR_OK;
    }
  }
  if (APPLICATION* existing = FindByName(names.name);
      existing != nullptr && (!storeOnly || r.bReplay || !IsLoaded(existing))) {
    // Its going deletes it: not while another programming system holds it.
    if (AppSrvCheckRWClient(existing, r.rq.ulSessionId, APP_OPERATION_DELETE, &r.rq.writer) != ERR_OK) {
      AppSrvAudit(r, LOG_ERROR, ERR_APPLICATION_LOCKED, "App [%s] Create for Download failed: no RWClient",
                  existing->szName);
      return ERR_OK;
    }
    // An application whose exit is refused stays: the create then answers
    // that it exists.
    ExitAndDelete(existing, createOnDownload, APP_DELETE_REASON_RELOAD, false);
  }
  APPLICATION* created = nullptr;
  const RTS_RESULT result = AppCreateApplicationReply(NameOf(names.name), NameOf(names.parent), &r.rq.writer, &created);
  if (created != nullptr && storeOnly) AppSetOperatingState(created, APP_OP_STATE_CREATED_FOR_DOWNLOAD);
  if (result == ERR_OK) AppSrvAudit(r, LOG_INFO, ERR_OK, "App [%s] Create for Download successful", audited);
  else AppSrvAudit(r, LOG_ERROR, result, "App [%s] Create for Download failed", audited);
  return ERR_OK;
}

// Service APP_SRV_DELETE_APP: the application of the first name in the
// parent APP_TAG_APP, with its program, its boot project and its logins.
// The answer is that parent holding APP_TAG_APP_RESULT, which is also the
// routine's result.
RTS_RESULT AppSrvDeleteApp(AppSrvRequest& r) {
  const AppNames names = ReadNames(&r.rq.reader, true);
  if (!AppSrvHasRoom(r, kAppSrvParentResultSize)) {
    AppSrvAudit(r, LOG_ERROR, ERR_APP_REPLY_TOO_SMALL, "App [%s] Delete failed", NameOf(names.name));
    return ERR_APP_REPLY_TOO_SMALL;
  }
  SrvReplyWriter w(&r.rq.writer);
  w.Begin(APP_TAG_APP);
  if (!names.name) {
    w.End(APP_TAG_APP);
    return ERR_OK;
  }
  APPLICATION* app = FindByName(names.name);
  if (app == nullptr) {
    w.U16(APP_TAG_APP_RESULT, ERR_PARAMETER).End(APP_TAG_APP);
    AuditTrailAdd(r.rq.ulSessionId, CMPID_CmpApp, LOG_ERROR, ERR_PARAMETER, 0, "App Delete failed: no App");
    return ERR_PARAMETER;
  }
  // The record is gone after a delete: its name for the audit entries.
  const std::string name = app->szName;
  RTS_RESULT result = AppSrvCheckRWClient(app, r.rq.ulSessionId, APP_OPERATION_DELETE, &r.rq.writer);
  if (result != ERR_OK) {
    AppSrvAudit(r, LOG_ERROR, result, "App [%s] Delete failed: no RWClient", name.c_str());
    return result;
  }
  if (!r.bReplay && (result = AppCheckAccessRights(app->szName, nullptr, USERMGR_RIGHT_EXECUTE, r.rq.ulSessionId,
                                                   &r.rq.writer)) != ERR_OK) {
    AppSrvAudit(r, LOG_ERROR, kRefused, "App [%s] Delete failed: no rights", name.c_str());
    return result;
  }
  CMPID denier = 0;
  if (CMCheckOperation(CMPID_CmpApp, APP_OPERATION_DELETE, &denier) == ERR_OK) {
    char component[32] = {};
    CMGetComponentName(denier, component, sizeof component);
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, 42,
           "Delete application <app>%s</app> denied by <cmp>%s</cmp>. Check log message for details.", name.c_str(),
           component);
    const SERVICE_BUFFER reply{r.rq.writer.pBase, r.rq.writer.ulCapacity + BTAG_SERVICE_HEADER_SIZE};
    // Without a notification to show, the answer says it was refused.
    if (ServerWriteUserNotification(&r.rq.writer, reply) != ERR_OK)
      w.U16(APP_TAG_APP_RESULT, ERR_OPERATION_DENIED).End(APP_TAG_APP);
    AppSrvAudit(r, LOG_ERROR, kRefused, "App [%s] Delete denied", name.c_str());
    return ERR_OPERATION_DENIED;
  }
  EVTPARAM_CmpApp_DeleteAllowed allowed{app, 0, 0};
  AppPost(EVT_AppDeleteAllowed, EVTPARAMID_CmpApp_DeleteAllowed, EVTVERSION_CmpApp_DeleteAllowed, &allowed);
  if (allowed.bRefuse) {
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_WARNING, ERR_FAILED, 42,
           "Application [<app>%s</app>] denied to delete <source>event</source>", name.c_str());
    result = ERR_UNAVAILABLE;
  } else {
    result = ExitAndDelete(app, true, APP_DELETE_REASON_DELETE, true);
  }
  w.U16(APP_TAG_APP_RESULT, result).End(APP_TAG_APP);
  if (result == ERR_OK) AppSrvAudit(r, LOG_INFO, ERR_OK, "App [%s] Delete successful", name.c_str());
  else AppSrvAudit(r, LOG_ERROR, result, "App [%s] Delete failed", name.c_str());
  return result;
}
