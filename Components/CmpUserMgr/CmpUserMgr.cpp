// User management without logins yet: every check answers
// ERR_NOT_IMPLEMENTED; object registration reaches the rights provider; the
// access-denied answer is written in full.
#include "CmpUserMgr.h"

#include <atomic>

#include "CMUtils.h"
#include "CmpSrv.h"
#include "CmpUserMgrInternal.h"

namespace {

std::atomic<PF_USERMGR_ACCESS_CHECK> s_pfAccessCheck{nullptr};
std::atomic<PF_USERMGR_USER_ACCESS_CHECK> s_pfUserAccessCheck{nullptr};

}  // namespace

extern "C" {

RTS_RESULT UserMgrCheckAccessRights(const char* pszObject, RTS_UI32 ulSessionId, USERMGR_RIGHTS ulRequested) {
  PF_USERMGR_ACCESS_CHECK check = s_pfAccessCheck.load();
  return check ? check(pszObject, ulSessionId, ulRequested) : ERR_NOT_IMPLEMENTED;
}

RTS_RESULT UserMgrHasUserAccessRights(const char* pszObject, USERMGR_USER_HANDLE hUser, USERMGR_RIGHTS ulRequested) {
  PF_USERMGR_USER_ACCESS_CHECK check = s_pfUserAccessCheck.load();
  return check ? check(pszObject, hUser, ulRequested) : ERR_NOT_IMPLEMENTED;
}

RTS_RESULT UserMgrWriteAccessDenied(BTAG_WRITER* pWriter, RTS_RESULT result, const char* pszObject,
                                    USERMGR_RIGHTS ulRequested, RTS_UI32) {
  if (pWriter == nullptr) return ERR_PARAMETER;
  // Without the device service there are no session client flags or
  // credential types: the short tag numbers, and no fresh login challenge.
  return SrvReplyWriter(pWriter)
      .Begin(USERMGR_TAG_DENIED_RESULT)
      .U16(USERMGR_TAG_RESULT, result)
      .End(USERMGR_TAG_DENIED_RESULT)
      .Begin(USERMGR_TAG_DENIED_OBJECT)
      .Text(USERMGR_TAG_OBJECT, pszObject)
      .U32(USERMGR_TAG_RIGHTS, ulRequested)
      .End(USERMGR_TAG_DENIED_OBJECT)
      .result();
}

// The object operations answer ERR_NOT_IMPLEMENTED without a rights provider:
// the components that register objects take that answer for a runtime
// without user management.
RTS_HANDLE UserMgrObjectAdd(const char* pszObject, RTS_RESULT* pResult) {
  OBJECTDB_EDIT_ITF* itf = UserMgrObjectDBEdit();
  if (itf == nullptr) return CMUtlAnswer(pResult, ERR_NOT_IMPLEMENTED, RTS_INVALID_HANDLE);
  return UserMgrCallProvider(itf, &OBJECTDB_EDIT_ITF::pfObjectDBAddObject, RTS_INVALID_HANDLE, pszObject, pResult);
}

RTS_HANDLE UserMgrObjectGetHandle(const char* pszObject, RTS_RESULT* pResult) {
  OBJECTDB_READ_ITF* itf = UserMgrObjectDB();
  if (itf == nullptr) return CMUtlAnswer(pResult, ERR_NOT_IMPLEMENTED, RTS_INVALID_HANDLE);
  return UserMgrCallProvider(itf, &OBJECTDB_READ_ITF::pfObjectDBGetObject, RTS_INVALID_HANDLE, pszObject, pResult);
}

RTS_RESULT UserMgrObjectReleaseHandle(RTS_HANDLE hObject) {
  return UserMgrCallProvider(UserMgrObjectDB(), &OBJECTDB_READ_ITF::pfObjectDBReleaseObject,
                             RTS_RESULT{ERR_NOT_IMPLEMENTED}, hObject);
}

RTS_RESULT UserMgrObjectSetUsedRights(RTS_HANDLE hObject, USERMGR_RIGHTS ulUsedRights) {
  return UserMgrCallProvider(UserMgrObjectDBEdit(), &OBJECTDB_EDIT_ITF::pfObjectDBSetUsedRights,
                             RTS_RESULT{ERR_NOT_IMPLEMENTED}, hObject, ulUsedRights);
}

RTS_RESULT UserMgrObjectRemove(RTS_HANDLE hObject) {
  return UserMgrCallProvider(UserMgrObjectDBEdit(), &OBJECTDB_EDIT_ITF::pfObjectDBRemoveObject,
                             RTS_RESULT{ERR_NOT_IMPLEMENTED}, hObject);
}

RTS_RESULT UserMgrUserGetName(USERMGR_USER_HANDLE, char* pszName, RTS_UI32 ulSize) {
  if (pszName == nullptr || ulSize == 0) return ERR_PARAMETER;
  return ERR_NOT_IMPLEMENTED;
}

RTS_RESULT UserMgrGetLoginCryptType(RTS_UI32, RTS_UI32* pulCredentialTypes) {
  return pulCredentialTypes == nullptr ? ERR_PARAMETER : ERR_NOT_IMPLEMENTED;
}

RTS_RESULT UserMgrCheckCredentials(RTS_UI32, RTS_UI32, RTS_UI32, BTAG_WRITER*, BTAG_READER*, USERMGR_USER_HANDLE*) {
  return ERR_NOT_IMPLEMENTED;
}

RTS_RESULT UserMgrLogout(USERMGR_USER_HANDLE) { return ERR_NOT_IMPLEMENTED; }

RTS_RESULT UserMgrCheckDeviceAccess(RTS_UI32, const SERVICE_HEADER*, USERMGR_USER_HANDLE, RTS_UI8*, RTS_UI32) {
  return ERR_NOT_IMPLEMENTED;
}

void UserMgrSetAccessCheckForTests(PF_USERMGR_ACCESS_CHECK pfCheck) { s_pfAccessCheck.store(pfCheck); }
void UserMgrSetUserAccessCheckForTests(PF_USERMGR_USER_ACCESS_CHECK pfCheck) { s_pfUserAccessCheck.store(pfCheck); }

}  // extern "C"
