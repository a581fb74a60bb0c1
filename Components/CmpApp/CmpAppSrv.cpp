// The application service group: its registration, the dispatcher with the
// hand-on to the breakpoint and forcing services, login and logout, and the
// checks that the group's routines share.
#include "CmpAppSrv.h"

#include <string.h>
#include <atomic>

#include "CMUtils.h"
#include "CmpAppBP.h"
#include "CmpAppForce.h"
#include "CmpAppSrvInternal.h"
#include "CmpAuditTrail.h"
#include "CmpDevice.h"
#include "CmpLog.h"
#include "CmpSessionInformation.h"
#include "SysSem.h"

namespace {

// The routines of the group run one at a time.
RTS_HANDLE s_hRoutineLock = RTS_INVALID_HANDLE;

struct Route {
  RTS_UI32 ulServiceId;
  RTS_RESULT (*pfRoutine)(AppSrvRequest&);
  bool bReplayResult;  // a replay answers the routine's own result
};
const Route kRoutes[] = {
    {APP_SRV_LOGIN, AppSrvLogin, false},
    {APP_SRV_LOGOUT, AppSrvLogout, false},
    {APP_SRV_CREATE_APP, AppSrvCreateApp, true},
    {APP_SRV_DELETE_APP, AppSrvDeleteApp, true},
    {APP_SRV_DOWNLOAD, AppSrvDownload, true},
    {APP_SRV_DOWNLOAD_2, AppSrvDownload, true},
    {APP_SRV_START, AppSrvStart, false},
    {APP_SRV_STOP, AppSrvStop, false},
    {APP_SRV_RESET, AppSrvReset, true},
    {APP_SRV_GET_STATUS, AppSrvGetStatus, false},
    {APP_SRV_GET_APP_LIST, AppSrvGetAppList, false},
    {APP_SRV_GET_APP_STATE_LIST, AppSrvGetAppStateList, false},
    {APP_SRV_GET_APP_INFO, AppSrvGetAppInfo, false},
    {APP_SRV_GET_PROJECT_INFO, AppSrvGetProjectInfo, false},
    {APP_SRV_GET_APP_INFO_BLOCK, AppSrvGetAppInfoBlock, false},
    {APP_SRV_GET_AREA_ADDRESS, AppSrvGetAreaAddress, false},
    {APP_SRV_GET_AREA_OFFSET, AppSrvGetAreaOffset, false},
    {APP_SRV_CREATE_BOOTPROJECT, AppSrvCreateBootproject, false},
    {APP_SRV_LOAD_BOOTPROJECT, AppSrvLoadBootproject, false},
    {APP_SRV_REGISTER_BOOTPROJECT, AppSrvRegisterBootproject, false},
    {APP_SRV_GET_BOOTPROJECT_STATUS, AppSrvGetBootprojectStatus, false},
};

const Route* RouteOf(RTS_UI32 ulServiceId) {
  for (const Route& route : kRoutes)
    if (route.ulServiceId == ulServiceId) return &route;
  return nullptr;
}

void LogSafeModeDenial() {
  LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_INFO, ERR_FAILED, 71, "Init service handler denied <source>safe mode</source>");
}

// ERR_OK when every tag of the request, at every level, can be read.
RTS_RESULT CheckTags(const BTAG_READER& reader) {
  BTAG_READER walk = reader;
  for (;;) {
    RTS_I32 status = BTAG_STATUS_END_OF_DATA;
    const RTS_RESULT result = BTagReaderMoveNext(&walk, &status);
    if (result != ERR_OK || status == BTAG_STATUS_END_OF_DATA) return result;
  }
}

// What came of one request.
struct Outcome {
  RTS_RESULT result = ERR_OK;  // the routine's own, or the dispatcher's when no routine ran
  const Route* route = nullptr;
  bool bHandedOn = false;  // answered by the breakpoint or forcing services into handOn
  SERVICE_BUFFER handOn{};
};

Outcome Run(AppSrvRequest& r, const SERVICE_HEADER* pHeader, RTS_UI8* pbyContent, RTS_UI32 ulContentSize,
            SERVICE_BUFFER reply) {
  Outcome outcome;
  SysSemScope lock(s_hRoutineLock);
  outcome.route = RouteOf(pHeader->usServiceId);
  if (outcome.route == nullptr) {
    // Another group's services, whose answer replaces ours.
    outcome.handOn = reply;
    outcome.result = AppBPSrvDispatch(r.rq.ulChannelId, pHeader, pbyContent, ulContentSize, &outcome.handOn);
    if (outcome.result == ERR_UNAVAILABLE) {
      outcome.handOn = reply;
      outcome.result = AppForceSrvDispatch(r.rq.ulChannelId, pHeader, pbyContent, ulContentSize, &outcome.handOn);
    }
    if (outcome.result == ERR_UNAVAILABLE) outcome.result = ERR_L7_UNKNOWNCMD;
    else outcome.bHandedOn = true;
    return outcome;
  }
  // A request that cannot be read to its end is refused before any of it
  // is done.
  outcome.result = CheckTags(r.rq.reader);
  if (outcome.result != ERR_OK) {
    outcome.route = nullptr;
    return outcome;
  }
  outcome.result = CMUtlCatchNoMemory([&] { return outcome.route->pfRoutine(r); });
  return outcome;
}

// ERR_OK when the reply of a routine can go as it was written; otherwise
// what the client is answered with instead of a reply that was cut off or
// left open.
RTS_RESULT UnfinishedReply(const AppSrvRequest& r, RTS_RESULT routineResult) {
  const BTAG_WRITER& writer = r.rq.writer;
  if (writer.bError || r.bNoRoom) return ERR_APP_REPLY_TOO_SMALL;
  if (writer.iCurrentTag >= 0) return routineResult != ERR_OK ? routineResult : ERR_BTAG_OPEN_TAGS;
  return ERR_OK;
}

// The login entry of an online session whose session ended while the
// routine logged it in: the device service's end of the session found no
// login to end, so it ends here.
void EndLoginsOfEndedSession(const AppSrvRequest& r) {
  RTS_RESULT result = ERR_OK;
  DevGetSessionClientFlags(r.rq.ulSessionId, &result);
  if (result != ERR_NO_OBJECT) return;
  EVTPARAM_DevSessionDeleted ended{r.rq.ulChannelId, r.rq.ulSessionId, DEV_SESSION_END_CHANNEL_CLOSED};
  EVENT_POST_PARAM post{EVT_DevSessionDeleted,        CMPID_CmpDevice, EVTPARAMID_DevSessionDeleted,
                        EVTVERSION_DevSessionDeleted, &ended,          nullptr};
  AppOnSessionDeleted(&post);
}

RTS_RESULT Login(AppSrvRequest& r, const std::optional<std::string>& name, RTS_UI32 ulMode) {
  const RTS_RESULT result =
      AppLogin(r.rq.ulSessionId, r.rq.ulChannelId, name ? name->c_str() : nullptr, &r.rq.writer, ulMode);
  if (result == ERR_OK && !r.bReplay) EndLoginsOfEndedSession(r);
  return result;
}

// A u32 of a data tag of exactly four bytes.
std::optional<RTS_UI32> TagU32(BTAG_READER* pReader) {
  const RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  if (SrvReaderContent(pReader, &content, &size) != ERR_OK || size != sizeof(RTS_UI32)) return std::nullopt;
  RTS_UI32 value = 0;
  memcpy(&value, content, sizeof value);
  return value;
}

}  // namespace

// ---- What the routines share ---------------------------------------------------

std::optional<std::string> AppSrvTagText(BTAG_READER* pReader) {
  const RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  if (SrvReaderContent(pReader, &content, &size) != ERR_OK || size == 0) return std::nullopt;
  return SrvText(content, size - 1);
}

bool AppSrvHasRoom(AppSrvRequest& r, RTS_UI32 ulBytes) {
  r.bNoRoom = BTagWriterGetAvailableSize(&r.rq.writer) < ulBytes;
  return !r.bNoRoom;
}

void AppSrvRestartReply(BTAG_WRITER* pWriter) {
  if (pWriter->ulMode == BTAG_MODE_MEMORY)
    BTagWriterInit(pWriter, pWriter->pBase, pWriter->ulCapacity + BTAG_SERVICE_HEADER_SIZE);
}

void AppSrvAudit(const AppSrvRequest& r, RTS_UI32 ulClass, RTS_RESULT errorId, const char* pszFormat,
                 const char* pszApp) {
  AuditTrailAdd(r.rq.ulSessionId, CMPID_CmpApp, ulClass, errorId, 0, pszFormat,
                pszApp != nullptr ? pszApp : "<unknown>");
}

// ---- Login and logout -------------------------------------------------------------

// Data tags APP_TAG_LOGIN_NAME log in one after the other; a parent
// APP_TAG_LOGIN_WITH_MODE with a name and a login mode logs in once and ends
// the request. Each login appends its answer.
RTS_RESULT AppSrvLogin(AppSrvRequest& r) {
  // Room for every login's answer, counted on a copy of the reader.
  BTAG_READER count = r.rq.reader;
  RTS_UI32 logins = 0;
  std::optional<std::string> first;
  AppSrvForEachTag(&count, [&](RTS_UI32 id) {
    if (id == APP_TAG_LOGIN_NAME && logins == 0) first = AppSrvTagText(&count);
    logins += id == APP_TAG_LOGIN_NAME || id == APP_TAG_LOGIN_WITH_MODE;
    return true;
  });
  if (!AppSrvHasRoom(r, logins * kAppSrvLoginAnswerSize)) {
    AppSrvAudit(r, LOG_ERROR, ERR_APP_REPLY_TOO_SMALL, "App [%s] Login failed", first ? first->c_str() : nullptr);
    return ERR_APP_REPLY_TOO_SMALL;
  }
  RTS_RESULT result = ERR_OK;
  AppSrvForEachTag(&r.rq.reader, [&](RTS_UI32 id) {
    if (id == APP_TAG_LOGIN_NAME) {
      result = Login(r, AppSrvTagText(&r.rq.reader), APP_LOGIN_MODE_DEFAULT);
      return true;
    }
    if (id != APP_TAG_LOGIN_WITH_MODE) return true;
    std::optional<std::string> name;
    bool modeGiven = false;
    RTS_UI32 mode = APP_LOGIN_MODE_DEFAULT;
    AppSrvForEachTag(&r.rq.reader, [&](RTS_UI32 child) {
      if (child == APP_TAG_LOGIN_MODE_NAME) {
        name = AppSrvTagText(&r.rq.reader);
        if (!name) name = std::string();
      } else if (child == APP_TAG_LOGIN_MODE) {
        modeGiven = true;
        mode = TagU32(&r.rq.reader).value_or(APP_LOGIN_MODE_DEFAULT);
      }
      return true;
    });
    if (!name || !modeGiven) return true;
    result = Login(r, name, mode);
    return false;
  });
  return result;
}

// Every data tag APP_TAG_LOGOUT_SESSION ends the session's login of that
// application session id; one answer each.
RTS_RESULT AppSrvLogout(AppSrvRequest& r) {
  BTAG_READER count = r.rq.reader;
  RTS_UI32 ids = 0;
  AppSrvForEachTag(&count, [&](RTS_UI32 id) {
    ids += id == APP_TAG_LOGOUT_SESSION;
    return true;
  });
  if (!AppSrvHasRoom(r, ids * kAppSrvResultTagSize)) {
    AppSrvAudit(r, LOG_ERROR, ERR_APP_REPLY_TOO_SMALL, "App [%s] Logout failed", nullptr);
    return ERR_APP_REPLY_TOO_SMALL;
  }
  RTS_RESULT result = ERR_OK;
  AppSrvForEachTag(&r.rq.reader, [&](RTS_UI32 id) {
    if (id != APP_TAG_LOGOUT_SESSION) return true;
    RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    const RTS_RESULT read = BTagReaderGetContentAligned(&r.rq.reader, &content, &size, BTAG_ALIGN_4, sizeof(RTS_UI32));
    if (read != ERR_OK) {
      // No id to end a login of: the reader's error.
      SrvReplyWriter(&r.rq.writer).U16(APP_TAG_LOGOUT_ERROR, read);
      result = read;
      return true;
    }
    RTS_UI32 appSessionId = 0;
    memcpy(&appSessionId, content, sizeof appSessionId);
    result = AppLogout(r.rq.ulSessionId, appSessionId, &r.rq.writer, 0);
    return true;
  });
  return result;
}

// ---- Registration, safe mode and the entries ---------------------------------------

RTS_RESULT AppSrvInit(void) {
  RTS_RESULT result = ERR_OK;
  s_hRoutineLock = SysSemCreate(&result);
  return result;
}

RTS_HANDLE AppSrvRoutineLock(void) { return s_hRoutineLock; }

void AppSrvExit(void) {
  if (s_hRoutineLock != RTS_INVALID_HANDLE && s_hRoutineLock != nullptr) SysSemDelete(s_hRoutineLock);
  s_hRoutineLock = RTS_INVALID_HANDLE;
}

RTS_RESULT AppSrvRegister(void) {
  if (g_app.bSafeMode) {
    LogSafeModeDenial();
    return ERR_OK;
  }
  const RTS_RESULT result = ServerRegisterServiceHandler(SG_APPLICATION, AppSrvHandleRequest);
  // A runtime without the dispatcher offers no online services.
  return result == ERR_NOT_INITIALISED ? ERR_OK : result;
}

RTS_RESULT AppSrvUnregister(void) {
  ServerUnregisterServiceHandler(SG_APPLICATION, AppSrvHandleRequest);
  return ERR_OK;
}

extern "C" {

RTS_RESULT AppSrvSetSafeMode(RTS_UI32 bSafeMode) {
  g_app.bSafeMode = bSafeMode != 0;
  if (bSafeMode && ServerUnregisterServiceHandler(SG_APPLICATION, AppSrvHandleRequest) == ERR_OK) LogSafeModeDenial();
  return ERR_OK;
}

RTS_RESULT AppSrvHandleRequest(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader, RTS_UI8* pbyContent,
                               RTS_UI32 ulContentSize, RTS_UI8* pbyReply, RTS_UI32 ulReplySize) {
  AppSrvRequest r{{}, pHeader, false, false};
  RTS_RESULT result = ServerRequestBegin(&r.rq, ulChannelId, pHeader, pbyContent, ulContentSize, pbyReply, ulReplySize);
  if (result != ERR_OK) return result;
  const Outcome outcome = Run(r, pHeader, pbyContent, ulContentSize, SERVICE_BUFFER{pbyReply, ulReplySize});
  if (outcome.bHandedOn) {
    return outcome.result == ERR_OK ? ServerFinishRequest(ulChannelId, outcome.handOn.pData, outcome.handOn.ulSize)
                                    : outcome.result;
  }
  if (outcome.route == nullptr) return outcome.result;
  result = UnfinishedReply(r, outcome.result);
  return result == ERR_OK ? ServerRequestFinish(&r.rq) : result;
}

RTS_RESULT AppSrvDispatch(const SERVICE_HEADER* pHeader, RTS_UI8* pbyContent, RTS_UI32 ulContentSize,
                          SERVICE_BUFFER* pReply, RTS_UI32 bReplay, RTS_UI32 ulChannelId) {
  if (pReply == nullptr) return ERR_PARAMETER;
  AppSrvRequest r{{}, pHeader, bReplay != 0, false};
  RTS_RESULT result =
      ServerRequestBegin(&r.rq, ulChannelId, pHeader, pbyContent, ulContentSize, pReply->pData, pReply->ulSize);
  if (result != ERR_OK) return result;
  const Outcome outcome = Run(r, pHeader, pbyContent, ulContentSize, *pReply);
  if (outcome.bHandedOn) {
    *pReply = outcome.handOn;
    return bReplay ? ERR_OK : outcome.result;
  }
  if (outcome.route == nullptr) return outcome.result;
  result = UnfinishedReply(r, outcome.result);
  if (result != ERR_OK) return result;
  RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  result = BTagWriterFinish(&r.rq.writer, &content, &size);
  if (result != ERR_OK) return result;
  *pReply = SERVICE_BUFFER{content, size};
  return bReplay && outcome.route->bReplayResult ? outcome.result : ERR_OK;
}

APPLICATION* AppSrvGetLoggedInApplication(SERVICE_BUFFER* pReply, BTAG_WRITER* pWriter, RTS_UI32 ulAppSessionId,
                                          RTS_UI32 ulOnlineSessionId) {
  APPLICATION* app = nullptr;
  {
    MemPoolScope lock(g_app.hLoginPool);
    const APPLICATION_LOGIN_ENTRY* entry = AppGetLoginEntry(ulAppSessionId);
    // Another session's id names no login of this one.
    if (entry != nullptr && entry->ulOnlineSessionId == ulOnlineSessionId) app = entry->pApp;
  }
  RTS_UI32 loaded = 0;
  if (app != nullptr && AppIsProgramLoaded(app, &loaded) == ERR_OK && loaded) return app;
  if (pWriter != nullptr) {
    AppSrvRestartReply(pWriter);
    SrvReplyWriter(pWriter).U16(APP_TAG_NO_LOGIN, app == nullptr ? ERR_APP_NOT_LOGGED_IN : ERR_APP_NO_PROGRAM);
    if (pReply != nullptr) BTagWriterFinish(pWriter, &pReply->pData, &pReply->ulSize);
  }
  return nullptr;
}

RTS_RESULT AppSrvCheckRWClient(APPLICATION* pApp, RTS_UI32 ulOnlineSessionId, RTS_UI32 ulOperation,
                               BTAG_WRITER* pWriter) {
  if (pApp == nullptr) return ERR_PARAMETER;
  const SESSION_INFO* info = SessInfoGetBySessionId(ulOnlineSessionId, nullptr);
  if (info == nullptr || !SessInfoIsProgrammingSystem(info->ulClientType)) return ERR_OK;
  const RTS_UI32 holder = std::atomic_ref<RTS_UI32>(pApp->ulRWClientSession).load();
  if (holder == ulOnlineSessionId) return ERR_OK;
  const bool changes = (ulOperation >= APP_OPERATION_STOP && ulOperation <= APP_OPERATION_START) ||
                       ulOperation == APP_OPERATION_RESET_ORIGIN;
  if (!changes && !(ulOperation == APP_OPERATION_DELETE && holder != 0)) return ERR_OK;
  if (pWriter != nullptr) {
    AppSrvRestartReply(pWriter);
    SrvReplyWriter(pWriter).U16(SRV_TAG_ERROR, ERR_APPLICATION_LOCKED);
  }
  return ERR_APPLICATION_LOCKED;
}

RTS_UI32 AppSrvUnresolvedExternal(RTS_UI32 ulValue) { return ulValue; }

}  // extern "C"
