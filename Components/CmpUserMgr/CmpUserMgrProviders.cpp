// The calling side of the provider interfaces: the registered tables, the
// conversion notices, and the operations the providers call back.
#include <string.h>

#include <atomic>

#include "CMUtils.h"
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
std::atomic<RTS_UI32> s_userDBFormat{0};

// Conversions of an older database during start-up.
std::atomic<RTS_UI32> s_conversionsBegun{0};
std::atomic<RTS_UI32> s_conversionsFinished{0};
std::atomic<RTS_RESULT> s_conversionAnswer{ERR_OK};
RTS_HANDLE s_hConversionBegin = RTS_INVALID_HANDLE;
RTS_HANDLE s_hConverted = RTS_INVALID_HANDLE;

std::atomic<PF_USERMGR_LOGIN_USER> s_pfLoginUser{nullptr};

template <typename Itf>
Itf* Registered(const std::atomic<Itf*>& handle) {
  Itf* itf = handle.load();
  return itf == static_cast<Itf*>(RTS_INVALID_HANDLE) ? nullptr : itf;
}

template <typename Itf>
RTS_RESULT Unregister(std::atomic<Itf*>& handle, Itf* pItf) {
  Itf* expected = pItf;
  return handle.compare_exchange_strong(expected, static_cast<Itf*>(RTS_INVALID_HANDLE)) ? ERR_OK : ERR_FAILED;
}

RTS_RESULT Post(RTS_HANDLE hEvent, RTS_RESULT result) {
  EVTPARAM_UserMgrConversion record = {RTS_INVALID_HANDLE, result};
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

const char* UserMgrLoginUser(USERMGR_USER_HANDLE hUser) {
  PF_USERMGR_LOGIN_USER pf = s_pfLoginUser.load();
  return pf != nullptr ? pf(hUser) : nullptr;
}

RTS_RESULT UserMgrInit() {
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

RTS_RESULT UserMgrInit3() {
  // The login of the internal identity that this notice carries comes with
  // the logins; until then it names no login.
  if (s_conversionsFinished.load() > 0) Post(s_hConverted, ERR_OK);
  return ERR_OK;
}

RTS_RESULT UserMgrExit2() {
  for (RTS_HANDLE* h : {&s_hConversionBegin, &s_hConverted}) {
    if (*h != RTS_INVALID_HANDLE) EventDelete(*h);
    *h = RTS_INVALID_HANDLE;
  }
  return ERR_OK;
}

extern "C" {

RTS_RESULT UserMgrRegisterUserDB(USERDB_READ_ITF* pItf) {
  s_userDB.store(pItf);
  return ERR_OK;
}
RTS_RESULT UserMgrUnregisterUserDB(USERDB_READ_ITF* pItf) { return Unregister(s_userDB, pItf); }

RTS_RESULT UserMgrRegisterUserDBEdit(USERDB_EDIT_ITF* pItf, RTS_UI32 ulFormat) {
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
  pszGroup[0] = '\0';
  RTS_RESULT result = ERR_INVALID_HANDLE;
  const char* name = UserMgrCallProvider(UserMgrGroupDB(), &GROUPDB_READ_ITF::pfGroupDBGetGroupName,
                                         static_cast<const char*>(nullptr), hGroup, &result);
  if (name == nullptr) return ERR_INVALID_HANDLE;
  return CMUtlStrCpyTruncated(pszGroup, ulSize, name);
}

RTS_UI32 UserMgrIsGroupMember(RTS_HANDLE hGroup, USERMGR_USER_HANDLE hUser) {
  const char* user = UserMgrLoginUser(hUser);
  if (user == nullptr) return 0;
  return UserMgrCallProvider(UserMgrGroupDB(), &GROUPDB_READ_ITF::pfGroupDBIsMember, RTS_RESULT{ERR_PARAMETER}, hGroup,
                             user) == ERR_OK
             ? 1
             : 0;
}

RTS_UI32 UserMgrIsAdministrator(USERMGR_USER_HANDLE hUser) {
  RTS_HANDLE administrators = UserMgrGroupGetHandle(USERMGR_GROUP_ADMINISTRATOR, nullptr);
  return administrators == RTS_INVALID_HANDLE ? 0 : UserMgrIsGroupMember(administrators, hUser);
}

void UserMgrSetLoginUserForTests(PF_USERMGR_LOGIN_USER pfLoginUser) { s_pfLoginUser.store(pfLoginUser); }

}  // extern "C"
