// Components that may log in anonymously: their registrations, the temporary
// group and user each gets while "SECURITY.UserMgmtAllowAnonymous" is YES,
// and the removal of every temporary entry when the setting is switched off.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpSecurityManager.h"
#include "CmpUserMgrInternal.h"
#include "SysSem.h"
#include "SysSemInline.h"

namespace {

// Keeps a table of components that may log in without credentials and turns it into temporary
// groups and users in the databases. Components fill the table through the exported register call.
// ApplySetting, called once at system task start and again from the setting-changed event, decides
// whether the entries are added or removed. Adding walks the table under s_registrationsLock,
// while removal ignores the table and goes by USERMGR_FLAG_TEMPORARY, so it also takes entries
// whose component has unregistered since. UserMgrAnonymousInit2 empties the table, so
// registrations must come after it.
constexpr RTS_UI32 kMaxComponents = 8;
constexpr RTS_UI32 kMaxEntries = 16;
constexpr RTS_I32 kAllowYes = 1;  // value id of YES of the anonymous-login setting
constexpr const char kAnonymousPrefix[] = "Anonymous";

// One slot of the fixed table. Its address is the handle given to the component, so a slot must
// never move. The name serves for both the group and the user.
struct Registration {
  bool used;
  char name[USERMGR_NAME_SIZE];  // "Anonymous" + the component's name
  struct {
    char path[USERMGR_PATH_SIZE];
    USERMGR_RIGHTS rights;
  } entries[kMaxEntries];
  RTS_UI32 count;
};

// Guards s_registrations, from the search for a free slot to the walk that creates the entries.
SYSSEM_LOCK s_registrationsLock;
Registration s_registrations[kMaxComponents];
// The last seen value id of the setting (-1: not read yet).
std::atomic<RTS_I32> s_allowAnonymous{-1};
RTS_HANDLE s_hSettingChanged = RTS_INVALID_HANDLE;

RTS_RESULT StoreRights() {
  return UserMgrCallProvider(UserMgrObjectDBEdit(), &OBJECTDB_EDIT_ITF::pfObjectDBStore, RTS_RESULT{ERR_PARAMETER});
}

// Runs with s_registrationsLock held by UserMgrAddAnonymousEntries. The group comes first because
// the user becomes its member at the end. If the group cannot be added, for instance because it
// exists, its rights are left as they are and the user is still tried.
void AddEntriesOf(const Registration& reg) {
  GROUPDB_EDIT_ITF* groups = UserMgrGroupDBEdit();
  if (UserMgrCallProvider(groups, &GROUPDB_EDIT_ITF::pfGroupDBAddGroup, RTS_RESULT{ERR_PARAMETER}, reg.name) ==
      ERR_OK) {
    // Without this flag FirstTemporaryGroup would not find the group, and it would outlive the
    // setting.
    UserMgrCallProvider(groups, &GROUPDB_EDIT_ITF::pfGroupDBSetGroupFlags, RTS_RESULT{ERR_PARAMETER}, reg.name,
                        USERMGR_FLAG_TEMPORARY);
    const RTS_HANDLE group = UserMgrGroupGetHandle(reg.name, nullptr);
    for (RTS_UI32 i = 0; i < reg.count; i++) {
      const RTS_HANDLE object = UserMgrObjectGetHandle(reg.entries[i].path, nullptr);
      UserMgrObjectAddGroup(object, group);
      UserMgrObjectSetGroupRights(object, group, reg.entries[i].rights);
    }
    // A temporary group never administers the user management.
    const RTS_HANDLE userMgmt = UserMgrObjectGetHandle(USERMGR_OBJECT, nullptr);
    UserMgrObjectAddGroup(userMgmt, group);
    UserMgrObjectSetGroupRights(userMgmt, group, 0);
    // Granting 0 only leaves the rights out; the denial states explicitly that the group has none
    // of them on the user management object.
    UserMgrObjectSetGroupDeniedRights(userMgmt, group, USERMGR_RIGHTS_ALL);
    StoreRights();
  }
  USERDB_EDIT_ITF* users = UserMgrUserDBEdit();
  USERDB_CREDENTIALS credentials = {USERDB_CREDENTIAL_PASSWORD, ""};
  if (UserMgrCallProvider(users, &USERDB_EDIT_ITF::pfUserDBAddUser, RTS_RESULT{ERR_PARAMETER}, reg.name,
                          &credentials) == ERR_OK) {
    UserMgrCallProvider(users, &USERDB_EDIT_ITF::pfUserDBSetUserFlags, RTS_RESULT{ERR_PARAMETER}, reg.name,
                        USERMGR_FLAG_TEMPORARY);
    // Group and user share one name, hence the same argument twice.
    UserMgrCallProvider(groups, &GROUPDB_EDIT_ITF::pfGroupDBAddMember, RTS_RESULT{ERR_PARAMETER}, reg.name, reg.name);
  }
}

// The name of the first temporary group, or of the first temporary user;
// false when there is none. Each removal starts a new walk, so no walk
// continues past an entry that was taken away.
bool FirstTemporaryGroup(char* pszName, RTS_UI32 ulSize, RTS_HANDLE* phGroup) {
  GROUPDB_READ_ITF* groups = UserMgrGroupDB();
  // Starts as a failure, so a call that leaves it untouched ends the walk with no group found.
  RTS_RESULT r = ERR_FAILED;
  for (RTS_HANDLE g = UserMgrCallProvider(groups, &GROUPDB_READ_ITF::pfGroupDBGetFirstGroup, RTS_INVALID_HANDLE, &r);
       g != RTS_INVALID_HANDLE && r == ERR_OK;
       g = UserMgrCallProvider(groups, &GROUPDB_READ_ITF::pfGroupDBGetNextGroup, RTS_INVALID_HANDLE, g, &r)) {
    // A separate result for the flags, so a group whose flags cannot be read is passed over and
    // the walk goes on.
    RTS_RESULT f = ERR_FAILED;
    const RTS_UI32 flags = UserMgrCallProvider(groups, &GROUPDB_READ_ITF::pfGroupDBGetGroupFlags, RTS_UI32{0}, g, &f);
    if (f == ERR_OK && (flags & USERMGR_FLAG_TEMPORARY) && UserMgrGroupGetName(g, pszName, ulSize) == ERR_OK) {
      *phGroup = g;
      return true;
    }
  }
  return false;
}

// Copies the name out, so the caller does not depend on the provider's pointer while it removes
// that user.
bool FirstTemporaryUser(char* pszName, RTS_UI32 ulSize) {
  USERDB_READ_ITF* users = UserMgrUserDB();
  RTS_HANDLE pos = RTS_INVALID_HANDLE;
  RTS_UI32 flags = 0;
  RTS_RESULT r = ERR_FAILED;
  for (const char* name = UserMgrCallProvider(users, &USERDB_READ_ITF::pfUserDBGetFirstUser,
                                              static_cast<const char*>(nullptr), &pos, &flags, &r);
       name != nullptr; name = UserMgrCallProvider(users, &USERDB_READ_ITF::pfUserDBGetNextUser,
                                                   static_cast<const char*>(nullptr), &pos, &flags, &r)) {
    if (flags & USERMGR_FLAG_TEMPORARY) {
      CMUtlSafeStrCpy(pszName, ulSize, name);
      return true;
    }
  }
  return false;
}

// Applies a (possibly new) value of the setting: switching to YES adds the
// temporary entries, switching away from YES removes them.
void ApplySetting(RTS_I32 value, bool bInitial) {
  // The exchange stores the new value and yields the old one in a single step, so of two
  // simultaneous events with the same value only one sees the change.
  const RTS_I32 previous = s_allowAnonymous.exchange(value);
  // The first call acts whatever the previous value was: temporary entries found in the databases
  // are cleared unless the setting is YES and a user database exists.
  if (bInitial) {
    if (value == kAllowYes && UserMgrUserDB() != nullptr) UserMgrAddAnonymousEntries();
    else UserMgrRemoveTemporaryEntries();
    return;
  }
  if (UserMgrUserDB() == nullptr) return;
  // Only a transition counts: 0 to 1 adds, 1 to 0 removes, while 1 to 1 or -1 to 0 does nothing.
  if (value == kAllowYes && previous != kAllowYes) UserMgrAddAnonymousEntries();
  if (value != kAllowYes && previous == kAllowYes) UserMgrRemoveTemporaryEntries();
}

// The event parameter is ignored and the setting is read anew, so an event about another setting
// ends in ApplySetting without effect.
void OnSettingChanged(EVENT_POST_PARAM*) {
  ApplySetting(UserMgrSettingValueId("SECURITY.UserMgmtAllowAnonymous"), false);
}

}  // namespace

bool UserMgrAnonymousAllowed() { return UserMgrSettingValueId("SECURITY.UserMgmtAllowAnonymous") == kAllowYes; }

RTS_RESULT UserMgrAnonymousInit2() {
  SysSemScope guard(&s_registrationsLock);
  for (Registration& r : s_registrations) r = Registration{};
  s_allowAnonymous = -1;
  return ERR_OK;
}

// A failed EventOpen is not reported; the setting is then applied only at system task start.
RTS_RESULT UserMgrAnonymousInit3() {
  s_hSettingChanged = EventOpen(EVT_SecManSettingChanged, CMPID_CmpSecurityManager, nullptr);
  if (s_hSettingChanged != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(s_hSettingChanged, OnSettingChanged, 0);
  return ERR_OK;
}

RTS_RESULT UserMgrAnonymousInitSystemTasks() {
  ApplySetting(UserMgrSettingValueId("SECURITY.UserMgmtAllowAnonymous"), true);
  return ERR_OK;
}

// The callback is unregistered while the event handle is still open. Resetting the handle makes a
// second call harmless.
RTS_RESULT UserMgrAnonymousExit3() {
  if (s_hSettingChanged != RTS_INVALID_HANDLE) {
    EventUnregisterCallbackFunction(s_hSettingChanged, OnSettingChanged);
    EventClose(s_hSettingChanged);
  }
  s_hSettingChanged = RTS_INVALID_HANDLE;
  return ERR_OK;
}

extern "C" {

RTS_HANDLE UserMgrRegisterAnonymousComponent(const char* pszComponent, const USERMGR_ANONYMOUS_ENTRY* pEntries,
                                             RTS_UI32 ulCount, RTS_RESULT* pResult) {
  // All checks come before the lock and the slot search, so a refused registration leaves the
  // table unchanged. An empty list with a null pointer is accepted.
  if (pszComponent == nullptr || (pEntries == nullptr && ulCount > 0))
    return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  // The prefix has 9 characters and the NUL needs one, so a component name may have up to
  // USERMGR_NAME_SIZE - 10 characters.
  if (ulCount > kMaxEntries || strlen(kAnonymousPrefix) + strlen(pszComponent) >= USERMGR_NAME_SIZE)
    return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  for (RTS_UI32 i = 0; i < ulCount; i++)
    if (pEntries[i].pszObject == nullptr || strlen(pEntries[i].pszObject) >= USERMGR_PATH_SIZE)
      return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  SysSemScope guard(&s_registrationsLock);
  // Takes the first free slot without comparing names; a component that registers twice holds two
  // slots.
  for (Registration& reg : s_registrations) {
    if (reg.used) continue;
    reg = Registration{};
    reg.used = true;
    snprintf(reg.name, sizeof(reg.name), "%s%s", kAnonymousPrefix, pszComponent);
    for (RTS_UI32 i = 0; i < ulCount; i++) {
      CMUtlSafeStrCpy(reg.entries[i].path, sizeof(reg.entries[i].path), pEntries[i].pszObject);
      reg.entries[i].rights = pEntries[i].ulRights;
    }
    reg.count = ulCount;
    return CMUtlAnswer(pResult, ERR_OK, static_cast<RTS_HANDLE>(&reg));
  }
  return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
}

// The handle is only compared with the slot addresses and never dereferenced, so an unknown or
// already released one gives ERR_INVALID_HANDLE. Database entries made from the slot stay until
// the temporary entries are removed.
RTS_RESULT UserMgrUnregisterAnonymousComponent(RTS_HANDLE hRegistration) {
  SysSemScope guard(&s_registrationsLock);
  for (Registration& reg : s_registrations)
    if (reg.used && static_cast<RTS_HANDLE>(&reg) == hRegistration) {
      reg = Registration{};
      return ERR_OK;
    }
  return ERR_INVALID_HANDLE;
}

RTS_RESULT UserMgrAddAnonymousEntries() {
  SysSemScope guard(&s_registrationsLock);
  for (const Registration& reg : s_registrations)
    if (reg.used) AddEntriesOf(reg);
  return ERR_OK;
}

RTS_RESULT UserMgrRemoveTemporaryEntries() {
  char name[USERMGR_NAME_SIZE];
  RTS_HANDLE group = RTS_INVALID_HANDLE;
  while (FirstTemporaryGroup(name, sizeof(name), &group)) {
    // The group is taken off the objects, and that is stored, while its handle still names an
    // existing group.
    UserMgrRemoveGroupFromObjects(group);
    StoreRights();
    // A group that cannot be removed would be found first again, so the loop must stop here or it
    // would never end. The user loop below stops for the same reason.
    if (UserMgrCallProvider(UserMgrGroupDBEdit(), &GROUPDB_EDIT_ITF::pfGroupDBRemoveGroup, RTS_RESULT{ERR_PARAMETER},
                            name) != ERR_OK)
      break;
  }
  while (FirstTemporaryUser(name, sizeof(name))) {
    if (UserMgrCallProvider(UserMgrUserDBEdit(), &USERDB_EDIT_ITF::pfUserDBRemoveUser, RTS_RESULT{ERR_PARAMETER},
                            name) != ERR_OK)
      break;
    UserMgrDropUser(name);
  }
  return ERR_OK;
}

}  // extern "C"
