// The application service group's start, stop and reset routines and the
// information services that show what they did: the status of a logged-in
// application and the lists of applications.
#include <string.h>

#include "CMUtils.h"
#include "CmpAppSrvInternal.h"
#include "CmpAuditTrail.h"
#include "CmpDevice.h"
#include "CmpUserMgr.h"

namespace {

constexpr RTS_UI32 kTagResult0 = 0x0u;  // start, stop, reset: u16 result
constexpr RTS_UI32 kTagResetError = 0x1u;
constexpr RTS_UI32 kTagResetKind = 0x10u;
constexpr RTS_UI32 kTagStatus = 0x82u;
constexpr RTS_UI32 kTagStatusState = 0x13u;
constexpr RTS_UI32 kTagStatusChangeTime = 0x1Bu;
constexpr RTS_UI32 kTagStatusTaskIndex = 0x1Au;
constexpr RTS_UI32 kTagStatusNotification = 0x19u;
constexpr RTS_UI32 kTagOperationMode = 0x32u;
constexpr RTS_UI32 kTagListRange = 0x1u;
constexpr RTS_UI32 kTagListResult = 0x1u;
constexpr RTS_UI32 kTagListFirst = 0x2u;
constexpr RTS_UI32 kTagListName = 0x3u;
constexpr RTS_UI32 kTagListState = 0x4u;
constexpr RTS_UI32 kTagListWithInfo = 0x6u;
constexpr RTS_UI32 kTagAppInfo = 0x87u;
constexpr RTS_UI32 kDefaultEndIndex = 8;
constexpr RTS_UI8 kSystemAppState = 0xFF;
constexpr RTS_RESULT kRefused = ERR_FAILED;

const char* KindWord(RTS_UI32 ulKind) {
  switch (ulKind) {
    case APP_RESET_WARM:
      return "Warm";
    case APP_RESET_COLD:
      return "Cold";
    case APP_RESET_ORIGIN:
      return "Origin";
    default:
      return "Unknown";
  }
}

// The u32 of a data tag that is 4-aligned and holds at least 4 bytes (more
// with ulSize); the reader's error otherwise.
RTS_RESULT ReadU32s(BTAG_READER* pReader, RTS_UI32* pulValues, RTS_UI32 ulCount) {
  RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  const RTS_RESULT read =
      BTagReaderGetContentAligned(pReader, &content, &size, BTAG_ALIGN_4, ulCount * sizeof(RTS_UI32));
  if (read != ERR_OK) return read;
  memcpy(pulValues, content, ulCount * sizeof(RTS_UI32));
  return ERR_OK;
}

// The user notification of the log, or the result when there is none.
void NotifyOrAnswer(AppSrvRequest& r, RTS_UI32 ulTag, RTS_RESULT result) {
  const SERVICE_BUFFER reply{r.rq.writer.pBase, r.rq.writer.ulCapacity + BTAG_SERVICE_HEADER_SIZE};
  if (ServerWriteUserNotification(&r.rq.writer, reply) != ERR_OK) SrvReplyWriter(&r.rq.writer).U16(ulTag, result);
}

// An audit entry whose text names the application and one word.
void AuditWord(const AppSrvRequest& r, RTS_UI32 ulClass, RTS_RESULT errorId, const char* pszFormat, const char* pszWord,
               const char* pszApp) {
  char format[128] = {};
  CMUtlsnprintf(format, sizeof format, pszFormat, pszWord);
  AppSrvAudit(r, ulClass, errorId, format, pszApp);
}

bool IsLoaded(APPLICATION* pApp) { return AppTestOperatingState(pApp, APP_OP_STATE_PROGRAM_LOADED, nullptr) != 0; }

// Services APP_SRV_START and APP_SRV_STOP: the first APP_TAG_APP_SESSION of
// the parent APP_TAG_APP names the application.
RTS_RESULT StartStop(AppSrvRequest& r, bool bStart) {
  const char* word = bStart ? "Start" : "Stop";
  std::optional<RTS_UI32> session;
  AppSrvForEachTag(&r.rq.reader, [&](RTS_UI32 id) {
    if (id != APP_TAG_APP) return true;
    bool misaligned = false;
    AppSrvForEachTag(&r.rq.reader, [&](RTS_UI32 child) {
      if (child != APP_TAG_APP_SESSION) return true;
      RTS_UI32 value = 0;
      if (ReadU32s(&r.rq.reader, &value, 1) != ERR_OK) misaligned = true;
      else session = value;
      return false;
    });
    return !session && !misaligned;
  });
  if (!session) return ERR_OK;
  APPLICATION* app = AppSrvGetLoggedInApplication(nullptr, &r.rq.writer, *session, r.rq.ulSessionId);
  if (app == nullptr) {
    char text[64] = {};
    CMUtlsnprintf(text, sizeof text, "App %s failed: no App", word);
    AuditTrailAdd(r.rq.ulSessionId, CMPID_CmpApp, LOG_ERROR, ERR_APP_NOT_LOGGED_IN, 0, "%s", text);
    return ERR_OK;
  }
  if (AppSrvCheckRWClient(app, r.rq.ulSessionId, APP_OPERATION_START, &r.rq.writer) != ERR_OK) {
    AuditWord(r, LOG_ERROR, ERR_APPLICATION_LOCKED, "App [%%s] %s denied: no RWClient", word, app->szName);
    return ERR_OK;
  }
  if (!r.bReplay &&
      AppCheckAccessRights(app->szName, nullptr, USERMGR_RIGHT_CONTROL, r.rq.ulSessionId, &r.rq.writer) != ERR_OK) {
    AuditWord(r, LOG_ERROR, kRefused, "App [%%s] %s failed: no rights", word, app->szName);
    return ERR_OK;
  }
  const RTS_RESULT result = bStart ? AppStartApplication2(app, APP_START_REASON_ONLINE)
                                   : AppStopApplication(app, APP_DEFAULT_TIMEOUT, APP_STOP_REASON_ONLINE);
  if (result == ERR_OPERATION_DENIED) {
    NotifyOrAnswer(r, kTagResult0, result);
    AuditWord(r, LOG_ERROR, kRefused, "App [%%s] %s denied", word, app->szName);
    return ERR_OK;
  }
  // A result the client sees as a failure is audited as one.
  if (result == ERR_OK) AuditWord(r, LOG_INFO, ERR_OK, "App [%%s] %s successful", word, app->szName);
  else AuditWord(r, LOG_ERROR, result, "App [%%s] %s failed", word, app->szName);
  SrvReplyWriter(&r.rq.writer).U16(kTagResult0, result);
  return ERR_OK;
}

// The applications with a program loaded from the first to before the end
// index, each written by the writer from a save point: the result is
// ERR_APP_REPLY_TOO_SMALL when one did not fit (it is taken back).
template <typename Write>
RTS_RESULT WriteList(AppSrvRequest& r, Write write) {
  RTS_UI32 range[2] = {0, kDefaultEndIndex};
  BTAG_READER reader = r.rq.reader;
  AppSrvForEachTag(&reader, [&](RTS_UI32 id) {
    if (id == kTagListRange) ReadU32s(&reader, range, 2);
    return true;
  });
  SrvReplyWriter w(&r.rq.writer);
  w.Begin(APP_TAG_APP).U32(kTagListFirst, range[0]);
  RTS_RESULT result = w.result();
  RTS_UI32 index = 0;
  for (APPLICATION* app = AppGetFirstApp(nullptr); app != nullptr && result == ERR_OK && index < range[1];
       app = AppGetNextApp(app, nullptr)) {
    if (!IsLoaded(app)) continue;
    if (index++ < range[0]) continue;
    const BTAG_WRITER save = r.rq.writer;
    if (write(app) != ERR_OK || r.rq.writer.bError) {
      r.rq.writer = save;
      result = ERR_APP_REPLY_TOO_SMALL;
    }
  }
  SrvReplyWriter(&r.rq.writer).U16(kTagListResult, result).End(APP_TAG_APP);
  return ERR_OK;
}

}  // namespace

void AppSrvWriteAppInfo(AppSrvRequest& r, APPLICATION* pApp) {
  SrvReplyWriter w(&r.rq.writer);
  // The texts in the order they are written, with the slot that holds each.
  const std::pair<RTS_UI32, const char*> texts[] = {{1, pApp->apszInformation[0]}, {2, pApp->apszInformation[2]},
                                                    {4, pApp->apszInformation[1]}, {5, pApp->apszInformation[3]},
                                                    {8, pApp->pszInformation8},    {6, pApp->apszInformation[4]}};
  for (const auto& [tag, text] : texts)
    if (text != nullptr) w.Text(tag, text);
  if (pApp->ulInformation3 != 0) w.U32(3, pApp->ulInformation3);
  const RTS_GUID guids[2] = {pApp->CodeGuid, pApp->DataGuid};
  w.Blob(9, guids, sizeof guids);
}

// Service APP_SRV_GET_APP_INFO: the application information of the named
// application.
RTS_RESULT AppSrvGetAppInfo(AppSrvRequest& r) {
  std::optional<std::string> name;
  AppSrvForEachTag(&r.rq.reader, [&](RTS_UI32 id) {
    if (id != APP_TAG_APP) return true;
    AppSrvForEachTag(&r.rq.reader, [&](RTS_UI32 child) {
      if (child == APP_TAG_APP_NAME && !name) name = AppSrvTagText(&r.rq.reader).value_or(std::string());
      return true;
    });
    return true;
  });
  SrvReplyWriter w(&r.rq.writer);
  w.Begin(kTagAppInfo);
  APPLICATION* app = nullptr;
  for (APPLICATION* a = AppGetFirstApp(nullptr); name && a != nullptr; a = AppGetNextApp(a, nullptr))
    if (CMUtlStrICmp(a->szName, name->c_str()) == 0) app = a;
  if (app == nullptr) w.U16(SRV_TAG_ERROR, ERR_APP_NO_APPLICATION);
  else if (!IsLoaded(app)) w.U16(SRV_TAG_ERROR, ERR_APP_NO_PROGRAM);
  else AppSrvWriteAppInfo(r, app);
  w.End(kTagAppInfo);
  return ERR_OK;
}

RTS_RESULT AppSrvStart(AppSrvRequest& r) { return StartStop(r, true); }
RTS_RESULT AppSrvStop(AppSrvRequest& r) { return StartStop(r, false); }

// Service APP_SRV_RESET: the walk of the parent APP_TAG_APP sets the kind
// (kTagResetKind, warm without) and resets the application of each
// APP_TAG_APP_SESSION in turn; the first failure ends it.
RTS_RESULT AppSrvReset(AppSrvRequest& r) {
  RTS_UI32 kind = APP_RESET_WARM;
  const char* previousWord = "Unknown";
  RTS_RESULT routine = ERR_OK;
  AppSrvForEachTag(&r.rq.reader, [&](RTS_UI32 id) {
    if (id != APP_TAG_APP) return true;
    bool go = true;
    AppSrvForEachTag(&r.rq.reader, [&](RTS_UI32 child) {
      if (child == kTagResetKind) {
        RTS_UI8* content = nullptr;
        RTS_UI32 size = 0;
        if (BTagReaderGetContent(&r.rq.reader, &content, &size) == ERR_OK && size >= sizeof(RTS_UI16)) {
          RTS_UI16 us = 0;
          memcpy(&us, content, sizeof us);
          kind = us;
        }
        SrvReplyWriter(&r.rq.writer).U16(kTagResult0, ERR_OK);
        return true;
      }
      if (child != APP_TAG_APP_SESSION) return true;
      RTS_UI32 session = 0;
      if (ReadU32s(&r.rq.reader, &session, 1) != ERR_OK) return go = false;
      APPLICATION* app = AppSrvGetLoggedInApplication(nullptr, &r.rq.writer, session, r.rq.ulSessionId);
      if (app == nullptr) {
        char text[64] = {};
        CMUtlsnprintf(text, sizeof text, "App Reset %s failed: no App", previousWord);
        AuditTrailAdd(r.rq.ulSessionId, CMPID_CmpApp, LOG_ERROR, ERR_APP_NOT_LOGGED_IN, 0, "%s", text);
        return go = false;
      }
      const char* word = KindWord(kind);
      previousWord = word;
      const RTS_UI32 operation = kind == APP_RESET_ORIGIN ? APP_OPERATION_RESET_ORIGIN : APP_OPERATION_RESET;
      if (AppSrvCheckRWClient(app, r.rq.ulSessionId, operation, &r.rq.writer) != ERR_OK) {
        AuditWord(r, LOG_ERROR, ERR_APPLICATION_LOCKED, "App [%%s] Reset %s failed: no RWClient", word, app->szName);
        return go = false;
      }
      if (!r.bReplay &&
          AppCheckAccessRights(app->szName, nullptr, USERMGR_RIGHT_CONTROL, r.rq.ulSessionId, &r.rq.writer) != ERR_OK) {
        AuditWord(r, LOG_ERROR, kRefused, "App [%%s] Reset %s failed: no rights", word, app->szName);
        return go = false;
      }
      // An origin reset deletes the record: its name for the audit entry.
      const std::string name = app->szName;
      const RTS_RESULT result = AppReset(app, kind, session);
      if (result == ERR_OPERATION_DENIED) {
        NotifyOrAnswer(r, kTagResetError, result);
        AuditWord(r, LOG_ERROR, kRefused, "App [%%s] Reset %s denied", word, name.c_str());
        routine = result;
        return go = false;
      }
      if (result != ERR_OK) {
        AppSrvRestartReply(&r.rq.writer);
        SrvReplyWriter(&r.rq.writer).U16(kTagResetError, result);
        AuditWord(r, LOG_ERROR, result, "App [%%s] Reset %s denied", word, name.c_str());
        routine = result;
        return go = false;
      }
      SrvReplyWriter(&r.rq.writer).U16(kTagResult0, ERR_OK);
      AuditWord(r, LOG_INFO, ERR_OK, "App [%%s] Reset %s successful", word, name.c_str());
      return true;
    });
    return go;
  });
  return routine;
}

// Service APP_SRV_GET_STATUS: state, operating state and the time of the
// last state change of each logged-in application the request names.
RTS_RESULT AppSrvGetStatus(AppSrvRequest& r) {
  SrvReplyWriter(&r.rq.writer).Begin(kTagStatus);
  bool ended = false;
  AppSrvForEachTag(&r.rq.reader, [&](RTS_UI32 id) {
    if (id != APP_TAG_APP) return true;
    bool go = true;
    AppSrvForEachTag(&r.rq.reader, [&](RTS_UI32 child) {
      if (child == kTagStatusNotification) {
        const SERVICE_BUFFER reply{r.rq.writer.pBase, r.rq.writer.ulCapacity + BTAG_SERVICE_HEADER_SIZE};
        ServerWriteUserNotificationTag(&r.rq.writer, reply, kTagStatusNotification);
        return true;
      }
      if (child == kTagStatusTaskIndex || child != APP_TAG_APP_SESSION) return true;
      RTS_UI32 session = 0;
      if (ReadU32s(&r.rq.reader, &session, 1) != ERR_OK) return go = false;
      APPLICATION* app = AppSrvGetLoggedInApplication(nullptr, &r.rq.writer, session, r.rq.ulSessionId);
      if (app == nullptr) {
        ended = true;
        return go = false;
      }
      const RTS_UI32 states[2] = {AppGetState(app, nullptr), AppGetOperatingState(app, nullptr)};
      SrvReplyWriter(&r.rq.writer)
          .U16(kTagStatusState, ERR_OK, states, sizeof states)
          .U32(kTagStatusChangeTime, app->ulStateChangeTime);
      return true;
    });
    return go;
  });
  // Without application the answer of the login check stands alone.
  if (ended) return ERR_OK;
  SrvReplyWriter w(&r.rq.writer);
  w.End(kTagStatus);
  RTS_UI32 mode = 0;
  if (DevGetOperationMode(&mode) == ERR_OK) w.U32(kTagOperationMode, mode);
  return ERR_OK;
}

// Service APP_SRV_GET_APP_LIST: the names of the loaded applications in the
// index range, with tag kTagListWithInfo their application information.
RTS_RESULT AppSrvGetAppList(AppSrvRequest& r) {
  const RTS_RESULT rights = AppCheckAccessRights(nullptr, nullptr, USERMGR_RIGHT_READ, r.rq.ulSessionId, &r.rq.writer);
  if (!r.bReplay && rights != ERR_OK) {
    SrvReplyWriter(&r.rq.writer).U16(kTagListResult, rights);
    return ERR_OK;
  }
  bool withInfo = false;
  BTAG_READER reader = r.rq.reader;
  AppSrvForEachTag(&reader, [&](RTS_UI32 id) {
    withInfo = withInfo || id == kTagListWithInfo;
    return true;
  });
  return WriteList(r, [&](APPLICATION* app) {
    SrvReplyWriter w(&r.rq.writer);
    w.Text(kTagListName, app->szName);
    if (withInfo) {
      w.Begin(kTagAppInfo);
      if (w.result() == ERR_OK) AppSrvWriteAppInfo(r, app);
      w.End(kTagAppInfo);
    }
    return w.result();
  });
}

// Service APP_SRV_GET_APP_STATE_LIST: the state and the name of the loaded
// applications in the index range.
RTS_RESULT AppSrvGetAppStateList(AppSrvRequest& r) {
  return WriteList(r, [&](APPLICATION* app) {
    const RTS_UI8 state = (app->ulApplicationFlags & APP_FLAG_EXPORT_TABLE)
                              ? kSystemAppState
                              : static_cast<RTS_UI8>(AppGetState(app, nullptr));
    BTAG_WRITER* w = &r.rq.writer;
    RTS_RESULT result = BTagWriterStartTag(w, kTagListState, BTAG_ALIGN_4_2, 0);
    if (result == ERR_OK) result = BTagWriterAppendBlob(w, &state, sizeof state);
    if (result == ERR_OK) result = BTagWriterAppendString(w, app->szName);
    if (result == ERR_OK) result = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4);
    if (result == ERR_OK) result = BTagWriterEndTag(w, kTagListState);
    return result;
  });
}

namespace {

constexpr RTS_UI32 kTagAreaIndex = 0x13u;
constexpr RTS_UI32 kTagAreaPlace = 0x14u;
constexpr RTS_UI32 kTagInfoBlock = 0x5u;
constexpr RTS_UI32 kTagProjectInfo = 0x88u;

// The name of the first APP_TAG_APP_NAME in a parent APP_TAG_APP.
std::optional<std::string> FirstName(BTAG_READER* pReader) {
  std::optional<std::string> name;
  AppSrvForEachTag(pReader, [&](RTS_UI32 id) {
    if (id != APP_TAG_APP) return true;
    AppSrvForEachTag(pReader, [&](RTS_UI32 child) {
      if (child == APP_TAG_APP_NAME && !name) name = AppSrvTagText(pReader).value_or(std::string());
      return !name;
    });
    return !name;
  });
  return name;
}

APPLICATION* ByName(const std::optional<std::string>& name) {
  if (!name) return nullptr;
  for (APPLICATION* app = AppGetFirstApp(nullptr); app != nullptr; app = AppGetNextApp(app, nullptr))
    if (CMUtlStrICmp(app->szName, name->c_str()) == 0) return app;
  return nullptr;
}

// Every data tag of the request at any depth, in order; the walk ends when
// the visitor answers false.
template <typename Visit>
bool ForEachDataTag(BTAG_READER* pReader, Visit visit) {
  bool go = true;
  AppSrvForEachTag(pReader, [&](RTS_UI32 id) {
    go = (id & 0x80u) ? ForEachDataTag(pReader, visit) : visit(id);
    return go;
  });
  return go;
}

}  // namespace

// Service APP_SRV_GET_AREA_ADDRESS: the base of the area (kTagAreaIndex) of
// the logged-in application.
RTS_RESULT AppSrvGetAreaAddress(AppSrvRequest& r) {
  APPLICATION* app = nullptr;
  RTS_I32 area = -1;
  RTS_RESULT readError = ERR_OK;
  bool ended = false;
  ForEachDataTag(&r.rq.reader, [&](RTS_UI32 id) {
    if (id != APP_TAG_APP_SESSION && id != kTagAreaIndex) return true;
    RTS_UI32 value = 0;
    readError = ReadU32s(&r.rq.reader, &value, 1);
    if (readError != ERR_OK) return false;
    if (id == kTagAreaIndex) {
      area = static_cast<RTS_I32>(value);
      return true;
    }
    app = AppSrvGetLoggedInApplication(nullptr, &r.rq.writer, value, r.rq.ulSessionId);
    ended = app == nullptr;
    return !ended;
  });
  if (ended) return ERR_OK;
  void* base = nullptr;
  RTS_UI32 size = 0;
  SrvReplyWriter w(&r.rq.writer);
  if (readError == ERR_OK && app != nullptr && AppGetAreaPointerAndSize(app, area, &base, &size) == ERR_OK &&
      base != nullptr)
    w.U32(kTagAreaPlace, static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(base)));
  else w.U16(kTagListResult, readError != ERR_OK ? readError : ERR_APP_REPLY_TOO_SMALL);
  return ERR_OK;
}

// Service APP_SRV_GET_AREA_OFFSET: the area and the offset of an address of
// the logged-in application. The session tag holds the session id and the
// address: one without both is refused.
RTS_RESULT AppSrvGetAreaOffset(AppSrvRequest& r) {
  bool started = false;
  bool ended = false;
  AppSrvForEachTag(&r.rq.reader, [&](RTS_UI32 id) {
    if (id != APP_TAG_APP) return true;
    bool go = true;
    AppSrvForEachTag(&r.rq.reader, [&](RTS_UI32 child) {
      if (child != APP_TAG_APP_SESSION) return true;
      RTS_UI32 words[2] = {};
      if (ReadU32s(&r.rq.reader, words, 2) != ERR_OK) return go = false;
      APPLICATION* app = AppSrvGetLoggedInApplication(nullptr, &r.rq.writer, words[0], r.rq.ulSessionId);
      if (app == nullptr) {
        ended = true;
        return go = false;
      }
      SrvReplyWriter w(&r.rq.writer);
      if (!started) w.Begin(kTagStatus);
      started = true;
      RTS_UI16 areaIndex = 0;
      RTS_UI32 offset = 0;
      if (AppGetAreaOffsetByAddress(app, reinterpret_cast<const void*>(static_cast<RTS_UINTPTR>(words[1])), &areaIndex,
                                    &offset) == ERR_OK)
        w.U16(kTagAreaPlace, areaIndex, &offset, sizeof offset);
      return true;
    });
    return go;
  });
  if (started && !ended) SrvReplyWriter(&r.rq.writer).End(kTagStatus);
  return ERR_OK;
}

// Service APP_SRV_GET_APP_INFO_BLOCK: the information block the download
// registered, sent only when the whole block, with the length its first
// word gives, lies in its area.
RTS_RESULT AppSrvGetAppInfoBlock(AppSrvRequest& r) {
  APPLICATION* app = ByName(FirstName(&r.rq.reader));
  SrvReplyWriter w(&r.rq.writer);
  w.Begin(kTagAppInfo);
  const APP_AREA_LOCATION place = app != nullptr ? app->InformationBlock : APP_AREA_LOCATION{};
  void* base = nullptr;
  RTS_UI32 areaSize = 0;
  const RTS_UI8* block = nullptr;
  RTS_UI32 length = 0;
  if (place.bPresent && AppGetAreaPointerAndSize(app, place.usArea, &base, &areaSize) == ERR_OK && base != nullptr &&
      place.ulOffset <= areaSize && areaSize - place.ulOffset >= sizeof(RTS_UI32)) {
    block = static_cast<const RTS_UI8*>(base) + place.ulOffset;
    memcpy(&length, block, sizeof length);
    if (length < sizeof(RTS_UI32) || length > areaSize - place.ulOffset) block = nullptr;
  }
  if (block != nullptr) {
    BTAG_WRITER* writer = &r.rq.writer;
    RTS_RESULT result = BTagWriterStartTag(writer, kTagInfoBlock, BTAG_ALIGN_4_2, 0);
    if (result == ERR_OK) result = BTagWriterAppendBlob(writer, block, length);
    if (result == ERR_OK) result = BTagWriterAppendFillBytes(writer, 0, BTAG_ALIGN_4);
    if (result == ERR_OK) BTagWriterEndTag(writer, kTagInfoBlock);
  } else {
    w.U16(SRV_TAG_ERROR, ERR_APP_NO_APPLICATION);
  }
  SrvReplyWriter(&r.rq.writer).End(kTagAppInfo);
  return ERR_OK;
}

// Service APP_SRV_GET_PROJECT_INFO: the project information of the named
// application, without a name that of the first loaded application that
// has it.
RTS_RESULT AppSrvGetProjectInfo(AppSrvRequest& r) {
  const std::optional<std::string> name = FirstName(&r.rq.reader);
  APPLICATION* app = ByName(name);
  APP_PROJECT_INFO info{};
  if (app == nullptr && !name) {
    for (APPLICATION* a = AppGetFirstApp(nullptr); a != nullptr && app == nullptr; a = AppGetNextApp(a, nullptr))
      if (IsLoaded(a) && AppGetProjectInformation(a, &info) == ERR_OK) app = a;
  }
  SrvReplyWriter w(&r.rq.writer);
  w.Begin(kTagProjectInfo);
  if (app == nullptr) w.U16(SRV_TAG_ERROR, ERR_APP_NO_APPLICATION);
  else if (!IsLoaded(app)) w.U16(SRV_TAG_ERROR, ERR_APP_NO_PROGRAM);
  else if (AppGetProjectInformation(app, &info) != ERR_OK) w.U16(SRV_TAG_ERROR, ERR_NO_OBJECT);
  else
    w.Text(1, info.szProject)
        .Text(7, info.szTitle)
        .Text(4, info.szAuthor)
        .Text(5, info.szDescription)
        .Text(2, info.szVersion);
  w.End(kTagProjectInfo);
  return ERR_OK;
}
