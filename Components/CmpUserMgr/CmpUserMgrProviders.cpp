// The calling side of the provider interfaces: the registered tables, the
// conversion notices, and the operations the providers call back.
#include <string.h>

#include <atomic>

#include "CMUtils.h"
#include "CmpDevice.h"
#include "CmpEventMgr.h"
#include "CmpUserMgrInternal.h"

namespace {

// One registered table per interface. Registrations come from the
// providers' hooks and from service tasks (after imports), so each is an
// atomic word that every caller reads once before its call.
std::atomic<USERDB_READ_ITF*> s_userDB{static_cast<USERDB_READ_ITF*>(RTS_INVALID_HANDLE)};
std::atomic<USERDB_EDIT_ITF*> s_userDBEdit{static_cast<USERDB_EDIT_ITF*>(RTS_INVALID_HANDLE)};
std::atomic<GROUPDB_READ_ITF*> s_groupDB{static_cast<GROUPDB_READ_ITF*>(RTS_INVALID_HANDLE)};
std::atomic<GROUPDB_EDIT_ITF*> s_groupDBEdit{static_cast<GROUPDB_EDIT_ITF*>(RTS_INVALID_HANDLE)};
std::atomic<OBJECTDB_READ_ITF*> s_objectDB{static_cast<OBJECTDB_READ_ITF*>(RTS_INVALID_HANDLE)};
std::atomic<OBJECTDB_EDIT_ITF*> s_objectDBEdit{static_cast<OBJECTDB_EDIT_ITF*>(RTS_INVALID_HANDLE)};
// Stored by UserMgrRegisterUserDBEdit together with the edit table; it stays 0 until such a
// registration.
std::atomic<RTS_UI32> s_userDBFormat{0};

// Conversions of an older database during start-up.
std::atomic<RTS_UI32> s_conversionsBegun{0};
// Counted at each end notice and read in UserMgrInit3, where a value above 0 leads to the
// converted event.
std::atomic<RTS_UI32> s_conversionsFinished{0};
// The result of the one begin event, kept so that later conversions get the same answer as the
// first.
std::atomic<RTS_RESULT> s_conversionAnswer{ERR_OK};
// Created in UserMgrPreInit2 and deleted in UserMgrExit2. While a handle is invalid, Post sends
// nothing and hands back the result it was given.
RTS_HANDLE s_hConversionBegin = RTS_INVALID_HANDLE;
RTS_HANDLE s_hConverted = RTS_INVALID_HANDLE;

// Null until set. UserMgrLoginUser then answers null, and its callers turn to UserMgrLoginName.
std::atomic<PF_USERMGR_LOGIN_USER> s_pfLoginUser{nullptr};
// The device component's event, opened here and not created, so UserMgrExit3 closes it where the
// two conversion events are deleted.
RTS_HANDLE s_hSessionDeleted = RTS_INVALID_HANDLE;

// A session that ended leaves no challenge behind.
void OnSessionDeleted(EVENT_POST_PARAM* pEventParam) {
  // The parameter id is checked before the cast below, because it is what tells which record
  // pParameter points to.
  if (pEventParam == nullptr || pEventParam->usParamId != EVTPARAMID_DevSessionDeleted ||
      pEventParam->pParameter == nullptr)
    return;
  const auto* record = static_cast<const EVTPARAM_DevSessionDeleted*>(pEventParam->pParameter);
  UserMgrCredentialsSessionEnded(record->ulSessionId);
}

// Turns the stored marker for "none registered" into null, so that callers have a single value to
// test.
template <typename Itf>
Itf* Registered(const std::atomic<Itf*>& handle) {
  // One load serves both the test and the return. With a second load, a registration or removal in
  // between could let the marker out as if it were a table.
  Itf* itf = handle.load();
  return itf == static_cast<Itf*>(RTS_INVALID_HANDLE) ? nullptr : itf;
}

// Clears the slot only while it still holds the caller's own table. If A registers, B then
// registers over it and A unregisters late, the exchange finds B, leaves it in place and returns
// ERR_FAILED.
template <typename Itf>
RTS_RESULT Unregister(std::atomic<Itf*>& handle, Itf* pItf) {
  Itf* expected = pItf;
  return handle.compare_exchange_strong(expected, static_cast<Itf*>(RTS_INVALID_HANDLE)) ? ERR_OK : ERR_FAILED;
}

// The record goes out by address and its result is read back afterwards, so a handler that writes
// to it decides the answer. The result passed in is the answer when nobody changes it.
RTS_RESULT Post(RTS_HANDLE hEvent, RTS_RESULT result, USERMGR_USER_HANDLE hUser = RTS_INVALID_HANDLE) {
  EVTPARAM_UserMgrConversion record = {hUser, result};
  if (hEvent != RTS_INVALID_HANDLE)
    EventPostArgs(hEvent, EVTPARAMID_UserMgrConversion, EVTVERSION_UserMgrConversion, &record);
  return record.result;
}

RTS_HANDLE CreateEvent(EVENTID eventId) {
  const EVENT_CREATE_OPTIONS options = {1, EVENT_FLAG_NO_IEC};
  return EventCreate3(eventId, CMPID_CmpUserMgr, &options, nullptr);
}

}  // namespace

USERDB_READ_ITF* UserMgrUserDB() { return Registered(s_userDB); }
USERDB_EDIT_ITF* UserMgrUserDBEdit() { return Registered(s_userDBEdit); }
GROUPDB_READ_ITF* UserMgrGroupDB() { return Registered(s_groupDB); }
GROUPDB_EDIT_ITF* UserMgrGroupDBEdit() { return Registered(s_groupDBEdit); }
OBJECTDB_READ_ITF* UserMgrObjectDB() { return Registered(s_objectDB); }
OBJECTDB_EDIT_ITF* UserMgrObjectDBEdit() { return Registered(s_objectDBEdit); }
RTS_UI32 UserMgrUserDBFormat() { return s_userDBFormat.load(); }

// The pointer is read once, so the function that was tested is also the one called.
const char* UserMgrLoginUser(USERMGR_USER_HANDLE hUser) {
  PF_USERMGR_LOGIN_USER pf = s_pfLoginUser.load();
  return pf != nullptr ? pf(hUser) : nullptr;
}

RTS_RESULT UserMgrInit() {
  // Starting from zero makes the next begin notice count as the first again and post its event.
  s_conversionsBegun = 0;
  s_conversionsFinished = 0;
  s_conversionAnswer = ERR_OK;
  return ERR_OK;
}

RTS_RESULT UserMgrPreInit2() {
  s_hConversionBegin = CreateEvent(EVT_UserMgrConversionBegin);
  s_hConverted = CreateEvent(EVT_UserMgrConverted);
  return ERR_OK;
}

RTS_RESULT UserMgrInit2() {
  UserMgrLoginInit2();
  UserMgrAnonymousInit2();
  return UserMgrServiceInit2();
}

RTS_RESULT UserMgrInit3() {
  s_hSessionDeleted = EventOpen(EVT_DevSessionDeleted, CMPID_CmpDevice, nullptr);
  // Registration is skipped when the event could not be opened; start-up goes on without the
  // session notice.
  if (s_hSessionDeleted != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(s_hSessionDeleted, OnSessionDeleted, 0);
  UserMgrLoginInit3();
  UserMgrAnonymousInit3();
  UserMgrResetInit3();
  UserMgrObjectsInit3();
  // However many conversions ended, one notice is posted: two finished conversions still give a
  // single converted event. It comes after the login part's own start, since the notice carries an
  // internal login.
  if (s_conversionsFinished.load() > 0) {
    const USERMGR_USER_HANDLE internal = UserMgrOpenInternalLogin();
    Post(s_hConverted, ERR_OK, internal);
    // The login is ended as soon as the post returns, so a handler must not keep the handle for
    // later use.
    if (internal != RTS_INVALID_HANDLE) UserMgrLogout(internal);
  }
  return ERR_OK;
}

RTS_RESULT UserMgrCommCycle() {
  UserMgrLoginCommCycle();
  return ERR_OK;
}

RTS_RESULT UserMgrExit3() {
  // The callback is removed while the handle is still open, and before the parts below shut down,
  // so the exit starts by cutting off session notices.
  if (s_hSessionDeleted != RTS_INVALID_HANDLE) {
    EventUnregisterCallbackFunction(s_hSessionDeleted, OnSessionDeleted);
    EventClose(s_hSessionDeleted);
  }
  s_hSessionDeleted = RTS_INVALID_HANDLE;
  UserMgrObjectsExit3();
  UserMgrAnonymousExit3();
  UserMgrResetExit3();
  return UserMgrLoginExit3();
}

RTS_RESULT UserMgrExit2() {
  UserMgrServiceExit2();
  UserMgrLoginExit2();
  // Looping over addresses lets the handles themselves be reset, so a later Post sees them as
  // invalid and does not use a deleted event.
  for (RTS_HANDLE* h : {&s_hConversionBegin, &s_hConverted}) {
    if (*h != RTS_INVALID_HANDLE) EventDelete(*h);
    *h = RTS_INVALID_HANDLE;
  }
  return ERR_OK;
}

extern "C" {

// A new table replaces the present one without asking, as in the other register functions. The
// provider has to keep the table alive while it is registered.
RTS_RESULT UserMgrRegisterUserDB(USERDB_READ_ITF* pItf) {
  s_userDB.store(pItf);
  return ERR_OK;
}
RTS_RESULT UserMgrUnregisterUserDB(USERDB_READ_ITF* pItf) { return Unregister(s_userDB, pItf); }

RTS_RESULT UserMgrRegisterUserDBEdit(USERDB_EDIT_ITF* pItf, RTS_UI32 ulFormat) {
  // The format is stored before the table, so a reader that sees the new table and then asks for
  // the format does not get the earlier one.
  s_userDBFormat.store(ulFormat);
  s_userDBEdit.store(pItf);
  return ERR_OK;
}

RTS_RESULT UserMgrRegisterGroupDB(GROUPDB_READ_ITF* pItf) {
  s_groupDB.store(pItf);
  return ERR_OK;
}
RTS_RESULT UserMgrUnregisterGroupDB(GROUPDB_READ_ITF* pItf) { return Unregister(s_groupDB, pItf); }

RTS_RESULT UserMgrRegisterGroupDBEdit(GROUPDB_EDIT_ITF* pItf) {
  s_groupDBEdit.store(pItf);
  return ERR_OK;
}
RTS_RESULT UserMgrUnregisterGroupDBEdit(GROUPDB_EDIT_ITF* pItf) { return Unregister(s_groupDBEdit, pItf); }

RTS_RESULT UserMgrRegisterObjectDB(OBJECTDB_READ_ITF* pItf) {
  s_objectDB.store(pItf);
  return ERR_OK;
}
RTS_RESULT UserMgrUnregisterObjectDB(OBJECTDB_READ_ITF* pItf) { return Unregister(s_objectDB, pItf); }

RTS_RESULT UserMgrRegisterObjectDBEdit(OBJECTDB_EDIT_ITF* pItf) {
  s_objectDBEdit.store(pItf);
  return ERR_OK;
}
RTS_RESULT UserMgrUnregisterObjectDBEdit(OBJECTDB_EDIT_ITF* pItf) { return Unregister(s_objectDBEdit, pItf); }

RTS_RESULT UserMgrDatabaseConversion(RTS_UI32 ulPhase) {
  switch (ulPhase) {
    case USERMGR_CONVERSION_BEGIN:
      // Providers begin their conversions one after the other in their
      // start-up hooks; only the first one asks.
      if (s_conversionsBegun.fetch_add(1) == 0) s_conversionAnswer = Post(s_hConversionBegin, ERR_OK);
      // With three begin notices the counter returns 0, 1 and 2: the first posts the event and
      // stores its answer, the other two return that stored answer.
      return s_conversionAnswer.load();
    case USERMGR_CONVERSION_END:
      s_conversionsFinished.fetch_add(1);
      return ERR_OK;
    default:
      return ERR_OK;
  }
}

RTS_HANDLE UserMgrGroupGetHandle(const char* pszGroup, RTS_RESULT* pResult) {
  if (pszGroup == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  GROUPDB_READ_ITF* itf = UserMgrGroupDB();
  if (itf == nullptr) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  return UserMgrCallProvider(itf, &GROUPDB_READ_ITF::pfGroupDBGetGroup, RTS_INVALID_HANDLE, pszGroup, pResult);
}

RTS_RESULT UserMgrGroupGetName(RTS_HANDLE hGroup, char* pszGroup, RTS_UI32 ulSize) {
  if (pszGroup == nullptr || ulSize == 0) return ERR_PARAMETER;
  // Emptied before the lookup, so the caller holds a valid empty string when the group is not
  // found.
  pszGroup[0] = '\0';
  RTS_RESULT result = ERR_INVALID_HANDLE;
  const char* name = UserMgrCallProvider(UserMgrGroupDB(), &GROUPDB_READ_ITF::pfGroupDBGetGroupName,
                                         static_cast<const char*>(nullptr), hGroup, &result);
  if (name == nullptr) return ERR_INVALID_HANDLE;
  return CMUtlStrCpyTruncated(pszGroup, ulSize, name);
}

// Answers 1 or 0, not a result code. An unknown login and a failing provider both count as not a
// member.
RTS_UI32 UserMgrIsGroupMember(RTS_HANDLE hGroup, USERMGR_USER_HANDLE hUser) {
  char name[USERMGR_NAME_SIZE] = "";
  const char* user = UserMgrLoginUser(hUser);
  if (user == nullptr && UserMgrLoginName(hUser, name, sizeof(name), nullptr)) user = name;
  if (user == nullptr) return 0;
  return UserMgrCallProvider(UserMgrGroupDB(), &GROUPDB_READ_ITF::pfGroupDBIsMember, RTS_RESULT{ERR_PARAMETER}, hGroup,
                             user) == ERR_OK
             ? 1
             : 0;
}

RTS_UI32 UserMgrIsAdministrator(USERMGR_USER_HANDLE hUser) {
  RTS_UI32 entryFlags = 0;
  // An internal login is an administrator by its entry flag alone, which needs no group table. The
  // flag is looked at only when UserMgrLoginUser gives no name; otherwise group membership
  // decides.
  if (UserMgrLoginUser(hUser) == nullptr && UserMgrLoginName(hUser, nullptr, 0, &entryFlags) &&
      (entryFlags & USERMGR_ENTRY_INTERNAL))
    return 1;
  RTS_HANDLE administrators = UserMgrGroupGetHandle(USERMGR_GROUP_ADMINISTRATOR, nullptr);
  return administrators == RTS_INVALID_HANDLE ? 0 : UserMgrIsGroupMember(administrators, hUser);
}

}  // extern "C"

// Works on a user name, without a login. Membership in the administrator group is enough; failing
// that, a group's rights on the user list can still qualify the user.
bool UserMgrIsAdminUser(const char* pszUser) {
  GROUPDB_READ_ITF* groups = UserMgrGroupDB();
  OBJECTDB_READ_ITF* objects = UserMgrObjectDB();
  if (groups == nullptr || pszUser == nullptr) return false;
  const RTS_HANDLE administrators = UserMgrGroupGetHandle(USERMGR_GROUP_ADMINISTRATOR, nullptr);
  if (administrators != RTS_INVALID_HANDLE &&
      UserMgrCallProvider(groups, &GROUPDB_READ_ITF::pfGroupDBIsMember, RTS_RESULT{ERR_PARAMETER}, administrators,
                          pszUser) == ERR_OK)
    return true;
  // A member of a group with right 2 allowed on the user list (the user
  // management itself when there is no such object).
  RTS_HANDLE object = UserMgrCallProvider(objects, &OBJECTDB_READ_ITF::pfObjectDBGetObject, RTS_INVALID_HANDLE,
                                          USERMGR_OBJECT_USERS, static_cast<RTS_RESULT*>(nullptr));
  if (object == RTS_INVALID_HANDLE)
    object = UserMgrCallProvider(objects, &OBJECTDB_READ_ITF::pfObjectDBGetObject, RTS_INVALID_HANDLE, USERMGR_OBJECT,
                                 static_cast<RTS_RESULT*>(nullptr));
  // With neither object there are no rights to look up, so only the administrator group could have
  // qualified the user.
  if (object == RTS_INVALID_HANDLE) return false;
  RTS_RESULT r = ERR_FAILED;
  // The walk ends at an invalid handle or at the first failing result, so an error midway leaves
  // the remaining groups unchecked and the answer false.
  for (RTS_HANDLE g = UserMgrCallProvider(groups, &GROUPDB_READ_ITF::pfGroupDBGetFirstGroup, RTS_INVALID_HANDLE, &r);
       g != RTS_INVALID_HANDLE && r == ERR_OK;
       g = UserMgrCallProvider(groups, &GROUPDB_READ_ITF::pfGroupDBGetNextGroup, RTS_INVALID_HANDLE, g, &r)) {
    if (UserMgrCallProvider(groups, &GROUPDB_READ_ITF::pfGroupDBIsMember, RTS_RESULT{ERR_PARAMETER}, g, pszUser) !=
        ERR_OK)
      continue;
    RTS_UI32 allowed = 0, denied = 0;
    // One group with the write right is enough, and the search stops there. A group whose rights
    // cannot be read is passed over.
    if (UserMgrCallProvider(objects, &OBJECTDB_READ_ITF::pfObjectDBGetGroupRights, RTS_RESULT{ERR_PARAMETER}, object, g,
                            &allowed, &denied) == ERR_OK &&
        (allowed & USERMGR_RIGHT_WRITE))
      return true;
  }
  return false;
}

extern "C" {

void UserMgrSetLoginUserForTests(PF_USERMGR_LOGIN_USER pfLoginUser) { s_pfLoginUser.store(pfLoginUser); }

}  // extern "C"
