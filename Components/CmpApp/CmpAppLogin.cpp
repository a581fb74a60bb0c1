// Logins of online sessions to applications, the read/write client and the
// rights of a session on an application.
#include <string.h>

#include "CMUtils.h"
#include "CmpAppBP.h"
#include "CmpAppInternal.h"
#include "CmpAuditTrail.h"
#include "CmpDevice.h"
#include "CmpSessionInformation.h"
#include "CmpSrv.h"
#include "CmpUserMgr.h"

namespace {

// The room of a user-management object path.
constexpr RTS_UI32 kObjectPathSize = 177;
// The two 32-bit words lie at bytes 32 to 39, which is where the minimum size of 40 comes from.
constexpr RTS_UI32 kLoginWordsOffset = 32;
constexpr RTS_UI32 kLoginAreaMinSize = 40;
// Client types of a programming system: 0xC0DE in the high half, or this one.
constexpr RTS_UI32 kProgrammingSystemHigh = 0xC0DEu;
constexpr RTS_UI32 kProgrammingSystemType = 0x01D0C0DEu;

bool IsProgrammingSystem(RTS_UI32 ulClientType) {
  // 0xC0DE0001 shifted by 16 gives 0xC0DE and matches. 0x01D0C0DE has 0x01D0 in its high half, so
  // it needs the comparison of its own.
  return (ulClientType >> 16) == kProgrammingSystemHigh || ulClientType == kProgrammingSystemType;
}

// Zero means that no session holds the read/write client. Claim, release and read all go through
// this atomic view, so sessions that log in at the same moment cannot both win.
std::atomic_ref<RTS_UI32> RWClient(APPLICATION* pApp) { return std::atomic_ref<RTS_UI32>(pApp->ulRWClientSession); }

template <typename Visit>
APPLICATION_LOGIN_ENTRY* FindLogin(Visit visit) {
  // Without a pool there are no logins, and the answer is nullptr. The lock ends with the return,
  // so a caller that uses the entry itself holds the lock around this call.
  if (g_app.hLoginPool == RTS_INVALID_HANDLE) return nullptr;
  MemPoolScope lock(g_app.hLoginPool);
  for (auto* e = static_cast<APPLICATION_LOGIN_ENTRY*>(MemPoolGetFirstUsedBlock(g_app.hLoginPool, nullptr));
       e != nullptr; e = static_cast<APPLICATION_LOGIN_ENTRY*>(MemPoolGetNextUsedBlock(g_app.hLoginPool, e, nullptr)))
    if (visit(e)) return e;
  return nullptr;
}

void Audit(RTS_UI32 ulSessionId, RTS_UI32 ulClass, RTS_RESULT result, const char* pszFormat, const char* pszApp) {
  AuditTrailAdd(ulSessionId, CMPID_CmpApp, ulClass, result, 0, pszFormat, pszApp);
}

void PostLogin(EVENTID eventId, APPLICATION* pApp, RTS_UI32 ulOnlineSessionId, RTS_UI32 ulAppSessionId) {
  EVTPARAM_CmpApp_Login param{pApp, ulOnlineSessionId, ulAppSessionId};
  AppPost(eventId, EVTPARAMID_CmpApp_Login, EVTVERSION_CmpApp_Login, &param);
}

// The two words of a login area; false when fewer than 40 bytes are there.
bool LoginWords(const void* pArea, RTS_UI32 ulSize, RTS_UI32 (&words)[2]) {
  if (pArea == nullptr || ulSize < kLoginAreaMinSize) return false;
  // Copied bytewise, because the address of an area need not be aligned for 32-bit reads.
  memcpy(words, static_cast<const RTS_UI8*>(pArea) + kLoginWordsOffset, sizeof words);
  return true;
}

// The login areas of the application: the segment of type
// APP_SEGMENT_TYPE_LOGIN_AREA when it has one, else every shared area of its
// own.
void WriteLoginAreas(SrvReplyWriter& w, APPLICATION* pApp) {
  RTS_UI32 words[2];
  APP_SEGMENT* segment = AppGetSegment(pApp, APP_SEGMENT_TYPE_LOGIN_AREA, nullptr);
  if (segment != nullptr) {
    const auto address =
        reinterpret_cast<const void*>(AppGetSegmentAddress(pApp, APP_SEGMENT_TYPE_LOGIN_AREA, nullptr));
    // A segment without an address or with fewer than 40 bytes does not end the search; the shared
    // areas are tried instead.
    if (LoginWords(address, segment->ulSize, words)) {
      w.Blob(APP_TAG_LOGIN_AREA, words, sizeof words);
      return;
    }
  }
  for (RTS_UI32 i = 0; i < APP_MAX_AREAS; ++i) {
    // Areas taken over from the parent are not the application's own and are left out. Each
    // remaining shared area of sufficient size adds one blob, so the reply may hold none or
    // several.
    if (!(pApp->ausAreaType[i] & APP_AREA_TYPE_SHARED) || AppIsParentArea(pApp, i)) continue;
    if (LoginWords(AppAreaBase(pApp, i), pApp->aulAreaSize[i], words)) w.Blob(APP_TAG_LOGIN_AREA, words, sizeof words);
  }
}

// The answer that another session holds the read/write client.
void WriteOwner(SrvReplyWriter& w, RTS_UI32 ulOwner) {
  // The owner may have logged out between the failed claim and this lookup. Type 0 and empty texts
  // are then written, so the client finds the same tags in either case.
  const SESSION_INFO* owner = ulOwner != 0 ? SessInfoGetBySessionId(ulOwner, nullptr) : nullptr;
  w.U32(APP_TAG_LOGIN_OWNER_TYPE, owner != nullptr ? owner->ulClientType : 0)
      .Text(APP_TAG_LOGIN_OWNER_USER, owner != nullptr ? owner->szUserName : "", BTAG_ALIGN_4)
      .Text(APP_TAG_LOGIN_OWNER_CLIENT, owner != nullptr ? owner->szClientName : "", BTAG_ALIGN_4)
      .Text(APP_TAG_LOGIN_OWNER_HOST, owner != nullptr ? owner->szClientHostName : "", BTAG_ALIGN_4)
      .U32(APP_TAG_LOGIN_RW_TAKEN, 1);
}

// A non-zero application session id that no login uses.
RTS_UI32 NewAppSessionId() {
  for (;;) {
    RTS_UI32 id = 0;
    ServerGenerateSessionId(&id);
    // AppGetLoginEntry searches by this id alone, so it must be unique across all applications. A
    // zero or an id in use leads to another draw.
    if (id != 0 && AppGetLoginEntry(id) == nullptr) return id;
  }
}

}  // namespace

extern "C" {

RTS_RESULT AppCheckAccessRights(const char* pszAppName, const char* pszSubObject, RTS_UI32 ulRights,
                                RTS_UI32 ulSessionId, BTAG_WRITER* pReply) {
  char object[kObjectPathSize];
  const bool hasSub = pszSubObject != nullptr && pszSubObject[0] != '\0';
  RTS_RESULT built = ERR_OK;
  // Null and null give "Device.PlcLogic"; only a sub-object gives that text unchanged; "App" with
  // a null or empty sub-object gives "Device.PlcLogic.App"; "App" with "Sub" gives
  // "Device.PlcLogic.App.Sub".
  if (pszAppName == nullptr && pszSubObject == nullptr)
    built = CMUtlsnprintf(object, sizeof object, "%s", APP_USERMGR_OBJECT);
  else if (pszAppName == nullptr) built = CMUtlsnprintf(object, sizeof object, "%s", pszSubObject);
  else if (!hasSub) built = CMUtlsnprintf(object, sizeof object, "%s.%s", APP_USERMGR_OBJECT, pszAppName);
  else built = CMUtlsnprintf(object, sizeof object, "%s.%s.%s", APP_USERMGR_OBJECT, pszAppName, pszSubObject);
  // A path that does not fit is not cut: a cut one may name another object.
  const RTS_RESULT result =
      built == ERR_OK ? ServerCheckAccessRights(object, ulSessionId, ulRights) : ERR_NO_ACCESS_RIGHTS;
  // The denial is written into the reply here. A caller that gets an error returns it and adds no
  // answer of its own.
  if (result != ERR_OK && pReply != nullptr) {
    // A reply in memory is started again at its base, so that the denial does not follow tags
    // written earlier.
    if (pReply->ulMode == BTAG_MODE_MEMORY)
      BTagWriterInit(pReply, pReply->pBase, pReply->ulCapacity + BTAG_SERVICE_HEADER_SIZE);
    UserMgrWriteAccessDenied(pReply, result, object, ulRights, ulSessionId);
  }
  return result;
}

RTS_RESULT AppSetRWClient(APPLICATION* pApp, RTS_UI32 ulOnlineSessionId, RTS_UI32 ulNewOwner) {
  if (pApp == nullptr) return ERR_PARAMETER;
  if (ulNewOwner != 0) {
    RTS_UI32 expected = 0;
    // A failed exchange puts the current owner into expected. With session 7 as owner, a claim by
    // 7 therefore succeeds again, while a claim by 9 gets ERR_UNAVAILABLE.
    return RWClient(pApp).compare_exchange_strong(expected, ulNewOwner) || expected == ulNewOwner ? ERR_OK
                                                                                                  : ERR_UNAVAILABLE;
  }
  // Clears the owner only if it is this session, so a session that merely reads cannot take the
  // client away from another one.
  RTS_UI32 expected = ulOnlineSessionId;
  return RWClient(pApp).compare_exchange_strong(expected, 0) ? ERR_OK : ERR_UNAVAILABLE;
}

RTS_RESULT AppAddLogin(APPLICATION* pApp, RTS_UI32 ulOnlineSessionId, RTS_UI32 ulAppSessionId, RTS_UI32 ulChannelId) {
  if (pApp == nullptr) return ERR_PARAMETER;
  if (g_app.hLoginPool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALISED;
  // Held from the search for a duplicate until the entry is in the used list, otherwise two calls
  // could both add the same login.
  MemPoolScope lock(g_app.hLoginPool);
  if (FindLogin([&](APPLICATION_LOGIN_ENTRY* e) {
        // All three values must match. One online session may hold several logins to an
        // application, each with its own application session id.
        return e->pApp == pApp && e->ulOnlineSessionId == ulOnlineSessionId && e->ulAppSessionId == ulAppSessionId;
      }) != nullptr)
    return ERR_DUPLICATE;
  RTS_RESULT result = ERR_OK;
  auto* entry =
      static_cast<APPLICATION_LOGIN_ENTRY*>(MemPoolGetBlock2(g_app.hLoginPool, 1, APP_COMPONENT_NAME, &result));
  if (entry == nullptr) return result != ERR_OK ? result : ERR_NO_MEMORY;
  *entry =
      APPLICATION_LOGIN_ENTRY{pApp, ulOnlineSessionId, ulAppSessionId, ulChannelId, 0, 0, 0, RTS_INVALID_HANDLE, 0, 0};
  // Walks find the entry only from here on, so all its fields are filled in first.
  MemPoolAddUsedBlock(entry);
  return ERR_OK;
}

RTS_RESULT AppRemoveLogin(APPLICATION* pApp, RTS_UI32 ulAppSessionId) {
  if (pApp == nullptr) return ERR_PARAMETER;
  // Keeps the entry found from being removed by another thread before it is unlinked and given
  // back here.
  MemPoolScope lock(g_app.hLoginPool);
  APPLICATION_LOGIN_ENTRY* entry =
      FindLogin([&](APPLICATION_LOGIN_ENTRY* e) { return e->pApp == pApp && e->ulAppSessionId == ulAppSessionId; });
  if (entry == nullptr) return ERR_FAILED;
  MemPoolRemoveUsedBlock(entry);
  MemPoolPutBlock(entry);
  return ERR_OK;
}

RTS_RESULT AppRemoveAllLogins(APPLICATION* pApp) {
  if (pApp == nullptr) return ERR_PARAMETER;
  if (g_app.hLoginPool == RTS_INVALID_HANDLE) return ERR_OK;
  MemPoolScope lock(g_app.hLoginPool);
  // The search starts anew after each removal, because a block that has left the used list cannot
  // be stepped on from.
  while (APPLICATION_LOGIN_ENTRY* e = FindLogin([pApp](APPLICATION_LOGIN_ENTRY* x) { return x->pApp == pApp; })) {
    MemPoolRemoveUsedBlock(e);
    MemPoolPutBlock(e);
  }
  // Cleared whoever holds it, unlike in AppSetRWClient: no login to the application is left that
  // could own it.
  RWClient(pApp).store(0);
  return ERR_OK;
}

APPLICATION_LOGIN_ENTRY* AppGetLoginEntry(RTS_UI32 ulAppSessionId) {
  return FindLogin([ulAppSessionId](APPLICATION_LOGIN_ENTRY* e) { return e->ulAppSessionId == ulAppSessionId; });
}

APPLICATION* AppGetLoginByChannel(RTS_UI32 ulChannelId, RTS_UI32* pulAppSessionId, RTS_RESULT* pResult) {
  MemPoolScope lock(g_app.hLoginPool);
  // Several logins may share a channel; the first one found is returned. The session id is written
  // only on success, so the caller's value survives a failure.
  APPLICATION_LOGIN_ENTRY* entry =
      FindLogin([ulChannelId](APPLICATION_LOGIN_ENTRY* e) { return e->ulChannelId == ulChannelId; });
  if (entry == nullptr) return CMUtlAnswer<APPLICATION*>(pResult, ERR_FAILED, nullptr);
  if (pulAppSessionId != nullptr) *pulAppSessionId = entry->ulAppSessionId;
  return CMUtlAnswer(pResult, ERR_OK, entry->pApp);
}

APPLICATION* AppGetApplicationBySessionId(RTS_UI32 ulAppSessionId, RTS_RESULT* pResult) {
  // Keeps the entry alive between the lookup and the read of its application.
  MemPoolScope lock(g_app.hLoginPool);
  APPLICATION_LOGIN_ENTRY* entry = AppGetLoginEntry(ulAppSessionId);
  return CMUtlAnswer(pResult, entry != nullptr ? ERR_OK : ERR_FAILED, entry != nullptr ? entry->pApp : nullptr);
}

RTS_RESULT AppGetNumOfActiveSessions(APPLICATION* pApp, RTS_UI32* pulCount) {
  if (pApp == nullptr || pulCount == nullptr) return ERR_PARAMETER;
  RTS_UI32 count = 0;
  FindLogin([&](APPLICATION_LOGIN_ENTRY* e) {
    if (e->pApp == pApp) ++count;
    // Returning false makes the search run through the whole pool, so it serves as a counter. It
    // counts logins, so a session logged in twice counts twice; without a pool the result is 0.
    return false;
  });
  *pulCount = count;
  return ERR_OK;
}

RTS_RESULT AppLogin(RTS_UI32 ulOnlineSessionId, RTS_UI32 ulChannelId, const char* pszAppName, BTAG_WRITER* pReply,
                    RTS_UI32 ulLoginMode) {
  SrvReplyWriter w(pReply);
  APPLICATION* app = pszAppName != nullptr ? AppFindApplicationByName(pszAppName, nullptr) : nullptr;
  // An unknown application is answered inside the reply, while the function itself returns ERR_OK.
  // A caller that needs to know whether the login worked must look at the reply.
  if (app == nullptr) {
    w.Begin(APP_TAG_LOGIN_REPLY).U16(APP_TAG_LOGIN_RESULT, ERR_APP_NO_APPLICATION).End(APP_TAG_LOGIN_REPLY);
    AuditTrailAdd(ulOnlineSessionId, CMPID_CmpApp, LOG_ERROR, ERR_APP_NO_APPLICATION, 0, "App Login failed: no App");
    return ERR_OK;
  }
  RTS_RESULT result = AppCheckAccessRights(app->szName, nullptr, USERMGR_RIGHT_READ, ulOnlineSessionId, pReply);
  if (result != ERR_OK) {
    Audit(ulOnlineSessionId, LOG_ERROR, result, "App [%s] Login failed: no rights", app->szName);
    return result;
  }

  const SESSION_INFO* info = SessInfoGetBySessionId(ulOnlineSessionId, nullptr);
  if (info == nullptr) {
    w.Begin(APP_TAG_LOGIN_REPLY).U16(APP_TAG_LOGIN_RESULT, ERR_UNAVAILABLE).U32(APP_TAG_LOGIN_RW_TAKEN, 1);
    w.End(APP_TAG_LOGIN_REPLY);
    LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_UNAVAILABLE, 74, "Login failed: incorrect session information.");
    Audit(ulOnlineSessionId, LOG_ERROR, ERR_UNAVAILABLE, "App [%s] Login failed: no RWClient", app->szName);
    return ERR_UNAVAILABLE;
  }
  // Only a programming system claims the read/write client, and only if the login mode allows it.
  // Other clients log in without it and need no free owner.
  const bool claims = IsProgrammingSystem(info->ulClientType) && ulLoginMode != APP_LOGIN_MODE_NO_RW_CLIENT;
  if (claims && AppSetRWClient(app, ulOnlineSessionId, ulOnlineSessionId) != ERR_OK) {
    w.Begin(APP_TAG_LOGIN_REPLY).U16(APP_TAG_LOGIN_RESULT, ERR_UNAVAILABLE);
    WriteOwner(w, RWClient(app).load());
    w.End(APP_TAG_LOGIN_REPLY);
    Audit(ulOnlineSessionId, LOG_ERROR, ERR_UNAVAILABLE, "App [%s] Login failed: no RWClient", app->szName);
    return ERR_UNAVAILABLE;
  }
  // The claim is made before the remaining checks, so each failure below has to give it back, or
  // other programming systems would stay locked out. Without a claim it does nothing.
  auto releaseClaim = [&] {
    if (claims) AppSetRWClient(app, ulOnlineSessionId, 0);
  };

  // An application created for a download would fail the next test because of its own download
  // state, so that state is cleared first. Any other application in download refuses the login.
  if (AppTestOperatingState(app, APP_OP_STATE_CREATED_FOR_DOWNLOAD, nullptr))
    AppClearOperatingState(app, APP_OP_STATE_DOWNLOAD);
  if (AppTestOperatingState(app, APP_OP_STATE_DOWNLOAD, nullptr)) {
    w.Begin(APP_TAG_LOGIN_REPLY).U16(APP_TAG_LOGIN_RESULT, ERR_APP_NO_APPLICATION).End(APP_TAG_LOGIN_REPLY);
    releaseClaim();
    Audit(ulOnlineSessionId, LOG_ERROR, ERR_APP_NO_APPLICATION, "App [%s] Login failed: no App", app->szName);
    return ERR_FAILED;
  }

  const RTS_UI32 appSessionId = NewAppSessionId();
  result = AppAddLogin(app, ulOnlineSessionId, appSessionId, ulChannelId);
  if (result != ERR_OK) {
    w.Begin(APP_TAG_LOGIN_REPLY).U16(APP_TAG_LOGIN_RESULT, result).End(APP_TAG_LOGIN_REPLY);
    releaseClaim();
    Audit(ulOnlineSessionId, LOG_ERROR, result, "App [%s] Login failed", app->szName);
    return result;
  }

  struct {
    RTS_UI32 ulAppSessionId;
    RTS_GUID CodeGuid;
    RTS_GUID DataGuid;
  } success{appSessionId, app->CodeGuid, app->DataGuid};
  // Four bytes for the id and 16 for each GUID make 36. The struct is sent as raw bytes, so
  // padding between the fields would shift the GUIDs for the client.
  static_assert(sizeof success == 36, "session id and the two GUIDs");
  w.Begin(APP_TAG_LOGIN_REPLY).U16(APP_TAG_LOGIN_RESULT, ERR_OK, &success, sizeof success);
  WriteLoginAreas(w, app);
  w.End(APP_TAG_LOGIN_REPLY);
  if (w.result() != ERR_OK) {
    // The client would not learn its session id: no login stays behind.
    AppRemoveLogin(app, appSessionId);
    releaseClaim();
    Audit(ulOnlineSessionId, LOG_ERROR, w.result(), "App [%s] Login failed", app->szName);
    return w.result();
  }
  // Posted only once the reply is complete, so handlers do not hear of a login that is taken back.
  PostLogin(EVT_AppLogin, app, ulOnlineSessionId, appSessionId);
  Audit(ulOnlineSessionId, LOG_INFO, ERR_OK, "App [%s] Login successful", app->szName);
  return ERR_OK;
}

RTS_RESULT AppLogout(RTS_UI32 ulOnlineSessionId, RTS_UI32 ulAppSessionId, BTAG_WRITER* pReply,
                     RTS_UI32 bBrokenChannel) {
  // Only the session's own login: another session's id names no login here.
  APPLICATION* app = nullptr;
  FindLogin([&](APPLICATION_LOGIN_ENTRY* e) {
    if (e->ulAppSessionId != ulAppSessionId || e->ulOnlineSessionId != ulOnlineSessionId) return false;
    app = e->pApp;
    return true;
  });
  RTS_RESULT result = ERR_APP_NOT_LOGGED_IN;
  if (app != nullptr) {
    // The event comes before the removal, so its handlers can still find the login by its session
    // id.
    PostLogin(EVT_AppLogout, app, ulOnlineSessionId, ulAppSessionId);
    // Fails without effect when this session is not the read/write client, which is normal for a
    // login that only reads.
    AppSetRWClient(app, ulOnlineSessionId, 0);
    AppRemoveLogin(app, ulAppSessionId);
    // The outcome of removing the breakpoints becomes the result of the logout. An error here does
    // not mean that the session is still logged in.
    result = AppBPDeleteAll(app, ulAppSessionId);
  }
  if (pReply != nullptr) {
    const RTS_UI16 code = static_cast<RTS_UI16>(result);
    BTagWriterAppendTag(pReply, result == ERR_OK ? APP_TAG_LOGOUT_OK : APP_TAG_LOGOUT_ERROR, BTAG_ALIGN_4_2, 1, &code,
                        sizeof code);
  }
  const char* name = app != nullptr ? app->szName : "<unknown>";
  // The broken-channel text is used only for a logout that worked; a failure is recorded as such
  // whatever ended the session.
  if (bBrokenChannel && result == ERR_OK)
    Audit(ulOnlineSessionId, LOG_INFO, result, "App [%s] Logout because of broken channel", name);
  else if (result != ERR_OK) Audit(ulOnlineSessionId, LOG_ERROR, result, "App [%s] Logout failed", name);
  else Audit(ulOnlineSessionId, LOG_INFO, result, "App [%s] Logout successful", name);
  return result;
}

}  // extern "C"

// A session of the device service ended: every login it held on that channel
// ends too. A closed channel and a session that timed out count as broken:
// the client went away without logging out.
void AppOnSessionDeleted(EVENT_POST_PARAM* pEventParam) {
  // An event of an older version is ignored, because its parameter need not have the fields read
  // below.
  if (pEventParam == nullptr || pEventParam->pParameter == nullptr ||
      pEventParam->usVersion < EVTVERSION_DevSessionDeleted)
    return;
  const auto* ended = static_cast<const EVTPARAM_DevSessionDeleted*>(pEventParam->pParameter);
  const RTS_UI32 broken =
      ended->ulReason == DEV_SESSION_END_CHANNEL_CLOSED || ended->ulReason == DEV_SESSION_END_TIMEOUT ? 1 : 0;
  // Each round looks up one login under the pool lock and ends it after the lock is released. The
  // loop stops when no login of this session on this channel is left.
  for (;;) {
    APPLICATION* app = nullptr;
    RTS_UI32 appSessionId = 0;
    FindLogin([&](APPLICATION_LOGIN_ENTRY* e) {
      if (e->ulChannelId != ended->ulChannelId || e->ulOnlineSessionId != ended->ulSessionId) return false;
      app = e->pApp;
      appSessionId = e->ulAppSessionId;
      return true;
    });
    if (app == nullptr) break;
    // The client went away while the boot project was still being stored, so what was written is
    // incomplete. It is deleted so that it is not taken for a finished one, and handlers are told
    // that the creation failed.
    if (AppTestOperatingState(app, APP_OP_STATE_STORE_BOOTPROJECT, nullptr) &&
        !AppTestOperatingState(app, APP_OP_STATE_DOWNLOAD, nullptr)) {
      AppDeleteBootproject(app);
      EVTPARAM_CmpApp param{app};
      AppPost(EVT_AppBootprojectCreateFailed, EVTPARAMID_CmpApp, EVTVERSION_CmpApp, &param);
      LogAdd(STD_LOGGER, CMPID_CmpApp, LOG_ERROR, ERR_FAILED, 0,
             "Creating bootproject for application <app>[%s]</app> failed because of a communication timeout",
             app->szName);
    }
    // A failed logout must not leave the login behind, or the next round would find it again and
    // the loop would not end. If AppLogout has already removed it, this second removal finds
    // nothing and changes nothing.
    if (AppLogout(ended->ulSessionId, appSessionId, nullptr, broken) != ERR_OK) AppRemoveLogin(app, appSessionId);
  }
}
