// Rights checks: of a login and of an online session, the test before every
// request of a logged-in session, and the access-denied answer.
#include "CmpUserMgr.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string_view>

#include "CMUtils.h"
#include "CmpDevice.h"
#include "CmpSrv.h"
#include "CmpUserMgrInternal.h"

namespace {

// Decides whether a login may use an object and answers requests that are refused. The checks for
// a session, a group, a user and the device all lead to UserMgrHasUserAccessRights, which settles
// the empty-name login itself and leaves other logins to the object database. Two function
// pointers, null until a test stores a check, take the place of the session check and the login
// check. On a refusal UserMgrCheckDeviceAccess has UserMgrWriteAccessDenied build the reply and
// sends it.
std::atomic<PF_USERMGR_ACCESS_CHECK> s_pfAccessCheck{nullptr};
std::atomic<PF_USERMGR_USER_ACCESS_CHECK> s_pfUserAccessCheck{nullptr};

// The empty-name login without user database may use the user-management
// objects: "Device.UserManagement" itself and the paths below it, and no
// other path that merely contains the text.
bool IsUserManagementPath(const char* pszObject) {
  // A null name becomes the empty path, which matches nothing; a string_view must not be built
  // from a null pointer.
  const std::string_view path(pszObject != nullptr ? pszObject : "");
  const std::string_view base(USERMGR_OBJECT);
  // The length is compared first, so that the character behind the base exists when it is read.
  // "Device.UserManagement.Groups" passes, "Device.UserManagementX" does not.
  return path == base || (path.size() > base.size() && path.substr(0, base.size()) == base && path[base.size()] == '.');
}

}  // namespace

extern "C" {

RTS_RESULT UserMgrHasUserAccessRights(const char* pszObject, USERMGR_USER_HANDLE hUser, USERMGR_RIGHTS ulRequested) {
  // The pointer is loaded once into a local, so a test that resets it meanwhile cannot turn it
  // null between the check and the call.
  if (PF_USERMGR_USER_ACCESS_CHECK check = s_pfUserAccessCheck.load()) return check(pszObject, hUser, ulRequested);
  if (!UserMgrStarted()) return ERR_NOT_IMPLEMENTED;
  RTS_UI32 entryFlags = 0;
  // A handle without a login is refused in both cases; the code tells the caller whether a user
  // database still has to be set up or the rights are lacking.
  if (!UserMgrLoginName(hUser, nullptr, 0, &entryFlags))
    return UserMgrUserDB() == nullptr ? ERR_USERMGMT_SETUP : ERR_NO_ACCESS_RIGHTS;
  if (entryFlags & USERMGR_ENTRY_EMPTY_NAME) {
    // The empty-name login counts only as long as there is no user database; once there is one, it
    // has no rights at all.
    if (UserMgrUserDB() != nullptr) return ERR_NO_ACCESS_RIGHTS;
    // Without enforcement every object is open to this login, with it only the user-management
    // paths. The requested rights are not looked at in either case.
    return UserMgrIsEnforced() && !IsUserManagementPath(pszObject) ? ERR_USERMGMT_SETUP : ERR_OK;
  }
  return UserMgrCallProvider(UserMgrObjectDB(), &OBJECTDB_READ_ITF::pfObjectDBCheckRights, RTS_RESULT{ERR_PARAMETER},
                             pszObject, hUser, ulRequested);
}

RTS_RESULT UserMgrCheckAccessRights(const char* pszObject, RTS_UI32 ulSessionId, USERMGR_RIGHTS ulRequested) {
  if (PF_USERMGR_ACCESS_CHECK check = s_pfAccessCheck.load()) return check(pszObject, ulSessionId, ulRequested);
  // A stored login check is enough to go on before the start, since UserMgrHasUserAccessRights
  // asks it before it tests the start.
  if (!UserMgrStarted() && s_pfUserAccessCheck.load() == nullptr) return ERR_NOT_IMPLEMENTED;
  return UserMgrHasUserAccessRights(pszObject, DevGetSessionUser(ulSessionId, nullptr), ulRequested);
}

RTS_RESULT UserMgrGetUserAccessRights(const char* pszObject, USERMGR_USER_HANDLE hUser, USERMGR_RIGHTS* pulAllowed,
                                      USERMGR_RIGHTS* pulDenied) {
  if (pulAllowed == nullptr || pulDenied == nullptr) return ERR_PARAMETER;
  *pulAllowed = 0;
  *pulDenied = USERMGR_RIGHTS_ALL;
  // The outputs already say nothing allowed and everything denied, so a caller that overlooks one
  // of the errors below grants nothing. The stored test checks and the rule for the empty-name
  // login play no part in this function.
  if (!UserMgrStarted()) return ERR_NOT_INITIALISED;
  if (!UserMgrLoginName(hUser, nullptr, 0, nullptr)) return ERR_INVALID_HANDLE;
  return UserMgrCallProvider(UserMgrObjectDB(), &OBJECTDB_READ_ITF::pfObjectDBGetEffectiveRights,
                             RTS_RESULT{ERR_PARAMETER}, pszObject, hUser, pulAllowed, pulDenied);
}

RTS_RESULT UserMgrCheckGroupObjectRights(USERMGR_USER_HANDLE hUser, const char* pszGroup, USERMGR_RIGHTS ulRequested) {
  char path[USERMGR_PATH_SIZE];
  // The group is an object below the groups object, joined to it with a dot; a null name leaves
  // the path ending in that dot.
  snprintf(path, sizeof(path), "%s.%s", USERMGR_OBJECT_GROUPS, pszGroup != nullptr ? pszGroup : "");
  return UserMgrHasUserAccessRights(path, hUser, ulRequested);
}

// Asks for the rights on the users object first and then on the object of each group found to hold
// the user. With memberships in A and B, a refusal for A ends the walk and its code is the answer,
// without B being asked.
RTS_RESULT UserMgrCheckUserObjectRights(USERMGR_USER_HANDLE hUser, const char* pszUser, USERMGR_RIGHTS ulRequested) {
  RTS_RESULT result = UserMgrHasUserAccessRights(USERMGR_OBJECT_USERS, hUser, ulRequested);
  GROUPDB_READ_ITF* groups = UserMgrGroupDB();
  // Without a group database or a user name there are no memberships to look at, and the answer
  // for the users object stands.
  if (result != ERR_OK || groups == nullptr || pszUser == nullptr) return result;
  RTS_RESULT r = ERR_FAILED;
  for (RTS_HANDLE g = UserMgrCallProvider(groups, &GROUPDB_READ_ITF::pfGroupDBGetFirstGroup, RTS_INVALID_HANDLE, &r);
       g != RTS_INVALID_HANDLE && r == ERR_OK;
       g = UserMgrCallProvider(groups, &GROUPDB_READ_ITF::pfGroupDBGetNextGroup, RTS_INVALID_HANDLE, g, &r)) {
    if (UserMgrCallProvider(groups, &GROUPDB_READ_ITF::pfGroupDBIsMember, RTS_RESULT{ERR_PARAMETER}, g, pszUser) !=
        ERR_OK)
      continue;
    char group[USERMGR_NAME_SIZE];
    if (UserMgrGroupGetName(g, group, sizeof(group)) != ERR_OK) continue;
    result = UserMgrCheckGroupObjectRights(hUser, group, ulRequested);
    if (result != ERR_OK) return result;
  }
  return ERR_OK;
}

RTS_RESULT UserMgrWriteAccessDenied(BTAG_WRITER* pWriter, RTS_RESULT result, const char* pszObject,
                                    USERMGR_RIGHTS ulRequested, RTS_UI32 ulSessionId) {
  if (pWriter == nullptr) return ERR_PARAMETER;
  // Without the device service's session the short tag numbers, and no
  // fresh login challenge.
  RTS_RESULT r = ERR_FAILED;
  const RTS_UI32 clientFlags = DevGetSessionClientFlags(ulSessionId, &r);
  const bool shortTags = r != ERR_OK || (clientFlags & DEV_CLIENT_OLD) != 0;
  // Set back to a failure, so that the success of the call before cannot pass for one of the next.
  r = ERR_FAILED;
  const RTS_UI32 credentialType = DevGetSessionCredentialType(ulSessionId, &r);
  SrvReplyWriter w(pWriter);
  RTS_UI32 challenge = 0;
  // A random number is drawn only for a session with legacy credentials. If none can be had, the
  // credential type is left out together with the challenge, and the reply carries just the
  // denial.
  if (r == ERR_OK && credentialType == USERMGR_CREDENTIALS_LEGACY && UserMgrRandom32(&challenge))
    w.U32(shortTags ? USERMGR_TAG_CRED_TYPE : USERMGR_TAG_CRED_TYPE_LONG, USERMGR_CREDENTIALS_LEGACY)
        .U32(shortTags ? USERMGR_TAG_CHALLENGE : USERMGR_TAG_CHALLENGE_LONG, challenge);
  const RTS_UI32 resultTag = shortTags ? USERMGR_TAG_DENIED_RESULT : USERMGR_TAG_DENIED_RESULT_LONG;
  const RTS_UI32 objectTag = shortTags ? USERMGR_TAG_DENIED_OBJECT : USERMGR_TAG_DENIED_OBJECT_LONG;
  return w.Begin(resultTag)
      .U16(USERMGR_TAG_RESULT, result)
      .End(resultTag)
      .Begin(objectTag)
      .Text(USERMGR_TAG_OBJECT, pszObject)
      .U32(USERMGR_TAG_RIGHTS, ulRequested)
      .End(objectTag)
      .result();
}

RTS_RESULT UserMgrCheckDeviceAccess(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader, USERMGR_USER_HANDLE hUser,
                                    RTS_UI8* pbyReply, RTS_UI32 ulReplySize) {
  if (pHeader == nullptr) return ERR_PARAMETER;
  if (!UserMgrStarted() && s_pfUserAccessCheck.load() == nullptr) return ERR_NOT_IMPLEMENTED;
  const RTS_UI32 group = pHeader->usServiceGroup, service = pHeader->usServiceId;
  if (group == SG_USERMGMT) {
    // With enforcement and no user database, the check of "Device" below would refuse even the
    // empty-name login, as "Device" is no user-management path. These two services are let through
    // so that the first users can be set up.
    if (UserMgrUserDB() == nullptr && UserMgrIsEnforced() &&
        (service == USERMGR_SRV_ADD_USER || service == USERMGR_SRV_IMPORT))
      return ERR_OK;
    // Let through in every state, also for a login that may not read "Device".
    if (service == USERMGR_SRV_UPDATE_CREDENTIALS) return ERR_OK;
  }
  const RTS_RESULT result = UserMgrHasUserAccessRights("Device", hUser, USERMGR_RIGHT_READ);
  if (result == ERR_OK) return ERR_OK;
  BTAG_WRITER writer;
  // The reply is sent only if a buffer was given and each step of building it succeeds. The
  // refusal is returned in either case.
  if (pbyReply != nullptr && BTagWriterInit(&writer, pbyReply, ulReplySize) == ERR_OK &&
      UserMgrWriteAccessDenied(&writer, result, "Device", USERMGR_RIGHT_READ, pHeader->ulSessionId) == ERR_OK) {
    RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    if (BTagWriterFinish(&writer, &content, &size) == ERR_OK) ServerFinishRequest(ulChannelId, content, size);
  }
  return result;
}

// Storing null brings the normal check back.
void UserMgrSetAccessCheckForTests(PF_USERMGR_ACCESS_CHECK pfCheck) { s_pfAccessCheck.store(pfCheck); }
void UserMgrSetUserAccessCheckForTests(PF_USERMGR_USER_ACCESS_CHECK pfCheck) { s_pfUserAccessCheck.store(pfCheck); }

}  // extern "C"
