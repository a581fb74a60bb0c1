// The application service group's boot-project routines: load boot
// projects (one by name, or all of them), register boot applications, and
// tell whether the stored boot project belongs to the loaded program.
//
// Loading deletes a running application of that name and registering
// changes what the controller runs after its next start: both ask for the
// right to change the application (USERMGR_RIGHT_EXECUTE), as the other
// changing services do.
#include <string.h>

#include <string>
#include <vector>

#include "CMUtils.h"
#include "CmpAppSrvInternal.h"
#include "CmpSettings.h"
#include "CmpUserMgr.h"

namespace {

constexpr RTS_UI32 kReplyResult = 0x01;
constexpr RTS_UI32 kReplyStatus = 0x02;
constexpr RTS_UI32 kTagStatusSession = 0x00;
constexpr RTS_RESULT kRefused = ERR_FAILED;
// The part of a name that goes into its ".Load" key.
constexpr size_t kLoadKeyNameLength = 74;

// The names of the data tags APP_TAG_APP_NAME under every parent
// APP_TAG_APP (an empty tag as the empty name), and whether a parent came.
struct Names {
  std::vector<std::string> names;
  bool bParent = false;
};
Names ReadNames(BTAG_READER* pReader) {
  Names names;
  AppSrvForEachTag(pReader, [&](RTS_UI32 id) {
    if (id != APP_TAG_APP) return true;
    names.bParent = true;
    AppSrvForEachTag(pReader, [&](RTS_UI32 child) {
      if (child == APP_TAG_APP_NAME) names.names.push_back(AppSrvTagText(pReader).value_or(std::string()));
      return true;
    });
    return true;
  });
  return names;
}

// Online, may the session change the application? A refusal leaves the
// access-denied answer in the reply.
bool MayChange(AppSrvRequest& r, const std::string& name) {
  return r.bReplay ||
         AppCheckAccessRights(name.c_str(), nullptr, USERMGR_RIGHT_EXECUTE, r.rq.ulSessionId, &r.rq.writer) == ERR_OK;
}

}  // namespace

// Service APP_SRV_LOAD_BOOTPROJECT.
RTS_RESULT AppSrvLoadBootproject(AppSrvRequest& r) {
  const Names names = ReadNames(&r.rq.reader);
  const RTS_UI32 answers = names.bParent ? static_cast<RTS_UI32>(names.names.size()) : 1;
  const char* last = names.names.empty() ? nullptr : names.names.back().c_str();
  if (!AppSrvHasRoom(r, answers * kAppSrvResultTagSize)) {
    AppSrvAudit(r, LOG_ERROR, ERR_APP_REPLY_TOO_SMALL, "App [%s] Load boot project failed", last);
    return ERR_OK;
  }
  SrvReplyWriter w(&r.rq.writer);
  bool failed = false;
  if (!names.bParent) {
    const RTS_RESULT result = AppLoadBootprojects();
    w.U16(kReplyResult, result);
    failed = result != ERR_OK;
  }
  for (const std::string& name : names.names) {
    if (name.empty()) {
      w.U16(kReplyResult, ERR_PARAMETER);
      failed = true;
      continue;
    }
    if (!MayChange(r, name)) {
      AppSrvAudit(r, LOG_ERROR, kRefused, "App [%s] Load boot project failed: no rights", name.c_str());
      return ERR_OK;
    }
    if (AppSetting("Bootproject.InvalidateNever", 1) != 0 || AppSetting("Bootproject.InvalidateBySetting", 0) != 0) {
      const std::string key = name.substr(0, kLoadKeyNameLength) + ".Load";
      SettgSetIntValue(APP_COMPONENT_NAME, key.c_str(), 1, 10);
    }
    const RTS_RESULT result = AppLoadBootproject(name.c_str(), nullptr);
    w.U16(kReplyResult, result);
    failed = failed || result != ERR_OK;
  }
  AppSrvAudit(r, failed ? LOG_ERROR : LOG_INFO, failed ? ERR_FAILED : ERR_OK,
              failed ? "App [%s] Load boot project failed" : "App [%s] Load boot project successful", last);
  return ERR_OK;
}

// Service APP_SRV_REGISTER_BOOTPROJECT.
RTS_RESULT AppSrvRegisterBootproject(AppSrvRequest& r) {
  const Names names = ReadNames(&r.rq.reader);
  const char* last = names.names.empty() ? nullptr : names.names.back().c_str();
  if (!AppSrvHasRoom(r, static_cast<RTS_UI32>(names.names.size()) * kAppSrvResultTagSize)) {
    AppSrvAudit(r, LOG_ERROR, ERR_APP_REPLY_TOO_SMALL, "App [%s] Register boot project failed", last);
    return ERR_OK;
  }
  SrvReplyWriter w(&r.rq.writer);
  bool failed = false;
  for (const std::string& name : names.names) {
    if (name.empty()) {
      w.U16(kReplyResult, ERR_PARAMETER);
      failed = true;
      continue;
    }
    if (!MayChange(r, name)) {
      AppSrvAudit(r, LOG_ERROR, kRefused, "App [%s] Register boot project failed: no rights", name.c_str());
      return ERR_OK;
    }
    const RTS_RESULT result = AppRegisterBootApplication(name.c_str());
    if (result == ERR_OK) {
      char key[APP_NAME_SIZE + 24];
      if (CMUtlsnprintf(key, sizeof key, "%s%s", name.c_str(), ".FirstLoadInitRetains") == ERR_OK)
        SettgSetIntValue(APP_COMPONENT_NAME, key, 1, 10);
    }
    w.U16(kReplyResult, result);
    failed = failed || result != ERR_OK;
  }
  AppSrvAudit(r, failed ? LOG_ERROR : LOG_INFO, failed ? ERR_FAILED : ERR_OK,
              failed ? "App [%s] Register boot project failed" : "App [%s] Register boot project successful", last);
  return ERR_OK;
}

// Service APP_SRV_GET_BOOTPROJECT_STATUS: for every data tag of an
// application session id, whether the stored boot project is the loaded
// program's.
RTS_RESULT AppSrvGetBootprojectStatus(AppSrvRequest& r) {
  SrvReplyWriter w(&r.rq.writer);
  AppSrvForEachTag(&r.rq.reader, [&](RTS_UI32 id) {
    if (id != kTagStatusSession) return true;
    RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    APPLICATION* app = nullptr;
    if (BTagReaderGetContentAligned(&r.rq.reader, &content, &size, BTAG_ALIGN_4, sizeof(RTS_UI32)) == ERR_OK) {
      RTS_UI32 appSession = 0;
      memcpy(&appSession, content, sizeof appSession);
      app = AppGetApplicationBySessionId(appSession, nullptr);
    }
    RTS_UI32 differs = 1, info = 12;
    if (app == nullptr || AppIsBootprojectCurrent(app, &differs, &info) == ERR_PARAMETER) {
      w.U16(kReplyResult, ERR_APP_NOT_LOGGED_IN);
      return true;
    }
    const RTS_UI16 words[2] = {static_cast<RTS_UI16>(differs), static_cast<RTS_UI16>(info)};
    w.Blob(kReplyStatus, words, sizeof words);
    return true;
  });
  return ERR_OK;
}
