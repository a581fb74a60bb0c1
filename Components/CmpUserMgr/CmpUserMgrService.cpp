// Service group 12: the checks before each service and "Add user" with the
// first-user path; the other services answer ERR_L7_UNKNOWNCMD.
#include <string.h>

#include "CMUtils.h"
#include "CmpDevice.h"
#include "CmpSrv.h"
#include "CmpUserMgrInternal.h"
#include "SysSem.h"

namespace {

constexpr RTS_UI32 kTagResult = 0xFF7Fu;
// Room for the challenge tags, which AddUser writes apart from the reply so that the handler can
// put the result tag in front of them.
constexpr RTS_UI32 kChallengeReplySize = 64;
// Held by the request that makes the first user, from finding no user database until the default
// groups stand or everything is cleared again.
RTS_HANDLE s_hServiceLock = RTS_INVALID_HANDLE;

// The user flags of a property mask.
RTS_UI32 FlagsOfMask(RTS_UI32 ulMask) {
  RTS_UI32 flags = 0;
  if (!(ulMask & USERMGR_FLAG_CHANGE_PASSWORD)) flags |= USERMGR_FLAG_CHANGE_PASSWORD;
  if (ulMask & USERMGR_FLAG_PASSWORD_CHANGEABLE) flags |= USERMGR_FLAG_PASSWORD_CHANGEABLE;
  return flags;
}

// Collects the property mask, the credential type and the user name from the outermost tags in one
// pass. Returns whether a credential type of the right size was found. The other outputs keep the
// caller's values when their tag is missing or has another size, so the caller has to preset them.
bool ReadTopLevel(BTAG_READER* pReader, RTS_UI32* pulMask, char* pszUser, RTS_UI32 ulUserSize, RTS_UI32* pulType) {
  BTAG_READER_SAVEPOINT start;
  BTagReaderCreateSavePoint(pReader, &start);
  bool haveType = false;
  RTS_UI32 id = 0;
  RTS_RESULT r = ERR_OK;
  while (SrvReaderEnter(pReader, &id, &r)) {
    const RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    RTS_UI32 isData = 0;
    // Only data tags have content to copy; a parent tag is left again without a look at its
    // children.
    BTagReaderIsDataTag(pReader, &isData);
    if (isData && SrvReaderContent(pReader, &content, &size) == ERR_OK) {
      if (id == USERMGR_TAG_PROPERTY && size == sizeof(RTS_UI32)) memcpy(pulMask, content, sizeof(RTS_UI32));
      if (id == USERMGR_TAG_CRED_TYPE && size == sizeof(RTS_UI32)) {
        memcpy(pulType, content, sizeof(RTS_UI32));
        haveType = true;
      }
      if (id == USERMGR_TAG_USER_NAME && size > 0) {
        const std::string text = SrvText(content, size);
        // A name that does not fit with its terminator is dropped, not cut: pszUser keeps its old
        // text, and AddUser then goes by the name in the credentials.
        if (text.size() < ulUserSize) CMUtlSafeStrCpy(pszUser, ulUserSize, text.c_str());
      }
    }
    if (SrvReaderLeave(pReader) != ERR_OK) break;
  }
  // The credentials are read from the same reader afterwards, so it has to stand at the first tag
  // again.
  BTagReaderRestoreSavePoint(pReader, &start);
  return haveType;
}

// "Add user". The result goes into the reply's result tag; a challenge
// request answers ERR_CALL_AGAIN with the challenge tags in pChallenge.
RTS_RESULT AddUser(SRV_REQUEST& rq, USERMGR_USER_HANDLE hUser, BTAG_WRITER* pChallenge) {
  RTS_UI32 mask = 0, type = 0;
  char name[USERMGR_NAME_SIZE] = "", tagName[USERMGR_NAME_SIZE] = "", password[USERMGR_NAME_SIZE] = "";
  const bool haveType = ReadTopLevel(&rq.reader, &mask, tagName, sizeof(tagName), &type);
  RTS_RESULT sessionResult = ERR_FAILED;
  const RTS_UI32 sessionType = DevGetSessionCredentialType(rq.ulSessionId, &sessionResult);
  // The type named in the request must be the one the session agreed on, and only the legacy type
  // is handled. Checking this first means that no challenge goes out for a request that could not
  // be completed.
  if (!haveType || sessionResult != ERR_OK || type != sessionType || type != USERMGR_CREDENTIALS_LEGACY ||
      UserMgrUserDBEdit() == nullptr)
    return ERR_FAILED;
  RTS_RESULT result = UserMgrReadLegacyCredentials(rq.ulSessionId, &rq.reader, pChallenge, 1, name, sizeof(name),
                                                   nullptr, 0, password, sizeof(password));
  // Covers ERR_CALL_AGAIN too: the challenge tags are then in pChallenge, no user has been added,
  // and the client has to send the request again with its credentials.
  if (result != ERR_OK) return result;
  // The top-level name tag wins over the name inside the credentials.
  if (tagName[0] != '\0') CMUtlSafeStrCpy(name, sizeof(name), tagName);
  if (name[0] == '\0') {
    memset(password, 0, sizeof(password));
    return ERR_FAILED;
  }

  bool firstUser = false;
  if (UserMgrUserDB() == nullptr) {
    // Tried, not waited for: while one request sets up the first user, a second one is refused
    // with ERR_OPERATION_DENIED instead of blocking its service call.
    if (SysSemTry(s_hServiceLock) != ERR_OK) {
      memset(password, 0, sizeof(password));
      return ERR_OPERATION_DENIED;
    }
    firstUser = true;
    // Another request may have made the first user meanwhile.
    if (UserMgrUserDB() != nullptr) {
      // The database exists by now, so this user is added like any later one, without default
      // groups and administrator membership.
      SysSemLeave(s_hServiceLock);
      firstUser = false;
    }
  }
  USERDB_CREDENTIALS credentials = {USERDB_CREDENTIAL_PASSWORD, password};
  result = UserMgrUserAdd(hUser, name, &credentials);
  // The credentials only point at this buffer, so it can be cleared no sooner than UserMgrUserAdd
  // has returned, and is cleared whether or not that succeeded.
  memset(password, 0, sizeof(password));
  // Fetched only after the user was added, so that the flags and a later clearing use the provider
  // as it stands now.
  USERDB_EDIT_ITF* users = UserMgrUserDBEdit();
  if (result == ERR_OK)
    UserMgrCallProvider(users, &USERDB_EDIT_ITF::pfUserDBSetUserFlags, RTS_RESULT{ERR_PARAMETER}, name,
                        FlagsOfMask(mask));
  // The first user needs the default groups before the membership, since the administrator group
  // has to exist to take a member. A failure in either step leads to the clearing below.
  if (firstUser && result == ERR_OK) {
    result = UserMgrCreateDefaultDatabase();
    if (result == ERR_OK) {
      result = UserMgrCallProvider(UserMgrGroupDBEdit(), &GROUPDB_EDIT_ITF::pfGroupDBAddMember,
                                   RTS_RESULT{ERR_PARAMETER}, USERMGR_GROUP_ADMINISTRATOR, name);
      UserMgrLogAudit(hUser, 0, "Add user_to group", USERMGR_GROUP_ADMINISTRATOR, name, result);
    }
    if (result != ERR_OK) {
      // Without its administrator the controller would stay without one for
      // good: every group and user goes again, so that it can be set up anew.
      UserMgrCallProvider(UserMgrGroupDBEdit(), &GROUPDB_EDIT_ITF::pfGroupDBClear, RTS_RESULT{ERR_PARAMETER});
      UserMgrCallProvider(users, &USERDB_EDIT_ITF::pfUserDBClear, RTS_RESULT{ERR_PARAMETER});
    }
  }
  if (firstUser) SysSemLeave(s_hServiceLock);
  // Posted after the semaphore is left and only for a user that stayed; the second argument is 1
  // when it was the first one.
  if (result == ERR_OK) UserMgrPostChanged(1, firstUser ? 1 : 0);
  return result;
}

// The checks before an editing service: a login, the edit timeout, then the
// right. ERR_OK, or the refusal with the object and right to name.
RTS_RESULT CheckEditing(USERMGR_USER_HANDLE hUser, const char* pszObject, USERMGR_RIGHTS ulRights,
                        const char** ppszNamed, USERMGR_RIGHTS* pulNamed) {
  *ppszNamed = USERMGR_OBJECT_USERS;
  *pulNamed = USERMGR_RIGHT_WRITE;
  // While this check fails, the refusal names the user object with the write right; only
  // afterwards do the caller's object and right take their place.
  RTS_RESULT result = UserMgrCheckEditTimeout(hUser);
  if (result != ERR_OK) return result;
  *ppszNamed = pszObject;
  *pulNamed = ulRights;
  result = UserMgrHasUserAccessRights(pszObject, hUser, ulRights);
  // Only a permitted edit touches the login; a refused one does not.
  if (result == ERR_OK) UserMgrTouchLogin(hUser);
  return result;
}

}  // namespace

RTS_RESULT UserMgrServiceInit2() {
  // Created before the handler is registered, since a request may need it from that moment on.
  s_hServiceLock = SysSemCreate(nullptr);
  UserMgrServiceEventsInit2();
  return ServerRegisterServiceHandler(SG_USERMGMT, UserMgrServiceHandler);
}

RTS_RESULT UserMgrServiceExit2() {
  // The reverse of the start: no new request may arrive once the semaphore is deleted.
  ServerUnregisterServiceHandler(SG_USERMGMT, UserMgrServiceHandler);
  UserMgrServiceEventsExit2();
  if (s_hServiceLock != RTS_INVALID_HANDLE) SysSemDelete(s_hServiceLock);
  s_hServiceLock = RTS_INVALID_HANDLE;
  return ERR_OK;
}

extern "C" RTS_RESULT UserMgrServiceHandler(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader, RTS_UI8* pbyRequest,
                                            RTS_UI32 ulRequestSize, RTS_UI8* pbyReply, RTS_UI32 ulReplySize) {
  SRV_REQUEST rq;
  RTS_RESULT result = ServerRequestBegin(&rq, ulChannelId, pHeader, pbyRequest, ulRequestSize, pbyReply, ulReplySize);
  if (result != ERR_OK) return result;
  if (rq.ulServiceId != USERMGR_SRV_ADD_USER) {
    UserMgrLogAudit(RTS_INVALID_HANDLE, 0, "Unknown service", nullptr, nullptr, ERR_L7_UNKNOWNCMD);
    return ERR_L7_UNKNOWNCMD;
  }
  return CMUtlCatchNoMemory([&]() -> RTS_RESULT {
    const USERMGR_USER_HANDLE user = DevGetSessionUser(rq.ulSessionId, nullptr);
    const char* named = nullptr;
    USERMGR_RIGHTS namedRights = 0;
    RTS_RESULT checked = CheckEditing(user, USERMGR_OBJECT_USERS, USERMGR_RIGHT_WRITE, &named, &namedRights);
    // A refusal is a regular reply that carries the result, the object and the right, hence the
    // ERR_OK to the server.
    if (checked != ERR_OK) {
      UserMgrLogAudit(user, 0, "Add user", nullptr, nullptr, checked);
      UserMgrWriteAccessDenied(&rq.writer, checked, named, namedRights, rq.ulSessionId);
      ServerRequestFinish(&rq);
      return ERR_OK;
    }
    RTS_UI8 challengeBuffer[kChallengeReplySize];
    BTAG_WRITER challenge;
    BTagWriterInit(&challenge, challengeBuffer, sizeof(challengeBuffer));
    const RTS_RESULT added = AddUser(rq, user, &challenge);
    SrvReplyWriter(&rq.writer).U16(kTagResult, added);
    RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    // The challenge tags are copied behind the result tag, and only for ERR_CALL_AGAIN, as the
    // other results have nothing to add.
    if (added == ERR_CALL_AGAIN && BTagWriterFinish(&challenge, &content, &size) == ERR_OK && size > 0) {
      RTS_UI8* raw = nullptr;
      if (BTagWriterAppendRaw(&rq.writer, &raw, size) == ERR_OK) memcpy(raw, content, size);
    }
    ServerRequestFinish(&rq);
    return ERR_OK;
  });
}
