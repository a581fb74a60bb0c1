// Logins: the login table and the user entries, the login with its lock,
// password expiration, the password policy and change, and the security
// settings of the user manager.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string_view>

#include "CMUtils.h"
#include "CmpLog.h"
#include "CmpOpenSSL.h"
#include "CmpSecurityManager.h"
#include "CmpUserMgrInternal.h"
#include "SysSem.h"
#include "SysSemInline.h"
#include "SysTime.h"
#include "SysTimeRtc.h"

namespace {

// Fixed table sizes: no login, entry or record is allocated on the heap, so a full table is an
// error that the caller sees. Several logins can share one user entry, which is why there are
// fewer entries than logins.
constexpr RTS_UI32 kMaxLogins = 256;
constexpr RTS_UI32 kMaxEntries = 128;
// A new lock entry beyond this count frees one of an unknown name.
constexpr RTS_UI32 kLockEntriesKept = 100;
// Two slots more than are kept: the 101st entry still finds a free slot, and only then is one of
// an unknown name given up. When none can be given up, the table may grow to 102 entries.
constexpr RTS_UI32 kMaxLockEntries = kLockEntriesKept + 2;
constexpr RTS_UI32 kDayMs = 86400000u;
constexpr RTS_UI32 kDaySeconds = 86400u;

// One entry per user name, shared by that user's logins. loginCount is the number of open logins
// that point here. The entry stays when the last of them closes, so its info records outlive a
// logout.
struct UserEntry {
  bool used;
  RTS_UI32 loginCount;
  char name[USERMGR_NAME_SIZE];
  RTS_UI32 entryFlags;
  // A copy of the flags in the user database, read when the entry is made. CheckExpiration and
  // UserMgrChangePassword write both places, so a new writer has to do the same.
  RTS_UI32 userFlags;
};

// An open login. The handle is the random value that callers hold; user points into s_entries, a
// static array, so the pointer stays valid until the entry is cleared. loginTime is the start of
// the edit timeout, in milliseconds.
struct Login {
  bool used;
  RTS_UI32 handle;
  UserEntry* user;
  RTS_UI32 loginTime;
};

// A small record that another component attaches to a user entry under a
// key of its own; the entry's records go with the entry.
constexpr RTS_UI32 kMaxInfos = 256;
// The owner is compared by address, not by name. A record must therefore be cleared before its
// owner's slot is used again, or the next user in that slot would inherit it.
struct UserInfo {
  bool used;
  const UserEntry* owner;
  RTS_UI32 key;
  RTS_UI8 data[USERMGR_USER_INFO_SIZE];
};

// Failed logins of one name. The name need not belong to an existing user, so this table is kept
// apart from the user entries.
struct LockEntry {
  bool used;
  char name[USERMGR_NAME_SIZE];
  RTS_UI32 lockTime;  // 0 = not locked
  RTS_UI32 failures;
};

// The login lock guards logins and user entries; nested calls (the rights
// provider's calls back, audit texts naming the user) enter it again.
SYSSEM_LOCK s_loginLock;
// Guards the lock entries, their count and the writes of the lock settings. UserMgrLogin and
// UserMgrLoginExit2 take it while they hold s_loginLock; taking the two in the opposite order
// could deadlock.
SYSSEM_LOCK s_lockEntriesLock;
Login s_logins[kMaxLogins];
UserEntry s_entries[kMaxEntries];
LockEntry s_lockEntries[kMaxLockEntries];
UserInfo s_infos[kMaxInfos];
RTS_UI32 s_lockEntryCount = 0;
std::atomic<bool> s_started{false};
// 40 hexadecimal digits and the terminating NUL. An empty string means that this start has no
// internal name, and IsInternalName then matches nothing.
char s_internalName[41] = "";

// Lock settings, refreshed at every login and once a day.
RTS_UI32 s_maxRetries = 5;
// In milliseconds, the unit of SysTimeGetMs, while the setting is in seconds: the default 3600 s
// is 3600000 here.
RTS_UI32 s_lockTimeMs = 3600000u;
RTS_UI32 s_lockScope = 0;
RTS_UI32 s_lastDaily = 0;

// These must equal the value ids in both kLockScope and kExpirationScope, because the id read from
// either setting goes to ScopeApplies as it is.
constexpr RTS_I32 kScopeAdmins = 0, kScopeNonAdmins = 1, kScopeAll = 2;
constexpr RTS_I32 kEnabled = 0;  // ENABLED and YES are value id 0 of their settings

// ---- security settings -----------------------------------------------------

const SECMAN_SETTING_VALUE kAuthType[] = {
    {0, 0, "ONLY_ASYMMETRIC", "Password, asymmetric encryption"},
    {1, 0, "AUTO_NEGOTIATE", "Negotiate authentication algorithm"},
    {2, 0, "ONLY_LEGACY", "Password, legacy encryption"},
};
const SECMAN_SETTING_VALUE kEnforce[] = {
    {0, 0, "YES",
     "User management is enforced, i.e. no anonymous login possible (only for excluded components when "
     "UserMgmtAllowAnonymous is set)"},
    {1, 0, "NO", "User management is optional"},
};
// The ids run the other way round here: 0 is NO and 1 is YES. A comparison with kEnabled would
// therefore read this setting inverted.
const SECMAN_SETTING_VALUE kAnonymous[] = {
    {0, 0, "NO", "No anonymous login is allowed when user management is activated."},
    {1, 0, "YES", "Anonymous login is possible for registered components."},
};
const SECMAN_SETTING_VALUE kPolicy[] = {
    {0, 0, "ENABLED", "User management password policy is enabled"},
    {1, 0, "DISABLED", "User management password policy is disabled"},
};
const SECMAN_SETTING_VALUE kLower[] = {
    {0, 0, "YES", "User management passwords have to contain lowercase letters."},
    {1, 0, "NO", "User management passwords don't not have to contain lowercase letters."},
};
const SECMAN_SETTING_VALUE kUpper[] = {
    {0, 0, "YES", "User management passwords have to contain uppercase letters."},
    {1, 0, "NO", "User management passwords don't not have to contain uppercase letters."},
};
const SECMAN_SETTING_VALUE kDigits[] = {
    {0, 0, "YES", "User management passwords have to contain digits."},
    {1, 0, "NO", "User management passwords don't not have to contain digits."},
};
const SECMAN_SETTING_VALUE kSpecial[] = {
    {0, 0, "YES", "User management passwords have to contain special characters."},
    {1, 0, "NO", "User management passwords don't not have to contain special characters."},
};
const SECMAN_SETTING_VALUE kNoUsername[] = {
    {0, 0, "YES", "User management passwords must not contain the username."},
    {1, 0, "NO", "User management passwords may contain the username."},
};
const SECMAN_SETTING_VALUE kLock[] = {
    {0, 0, "ENABLED", "User login lock enabled."},
    {1, 0, "DISABLED", "User login lock disabled."},
};
const SECMAN_SETTING_VALUE kLockScope[] = {
    {0, 0, "ADMINS", "User login lock scope for admins."},
    {1, 0, "NONADMINS", "User login lock scope for non-admins."},
    {2, 0, "ALL", "User login lock scope for all."},
};
const SECMAN_SETTING_VALUE kExpiration[] = {
    {0, 0, "ENABLED", "Check password expiration enabled."},
    {1, 0, "DISABLED", "Check password expiration disabled."},
};
const SECMAN_SETTING_VALUE kExpirationScope[] = {
    {0, 0, "ADMINS", "Password expiration scope for admins."},
    {1, 0, "NONADMINS", "Password expiration scope for non-admins."},
    {2, 0, "ALL", "Password expiration scope for all."},
};

// One security setting of the user manager. Either values, count and defaultName are filled (a
// choice from a table) or defaultInt alone (an integer); UserMgrLoginInit3 picks the registration
// call by values being null.
struct SettingRow {
  const char* key;
  const char* description;
  const SECMAN_SETTING_VALUE* values;  // null: an integer setting
  RTS_UI32 count;
  const char* defaultName;
  RTS_UI32 defaultInt;
};

// The macro can use CMUtlCountOf before its definition below, since it is only expanded in
// kSettings, after the template.
#define ENUM_ROW(key, description, table, dflt) \
  { key, description, table, CMUtlCountOf(table), dflt, 0 }
#define INT_ROW(key, description, dflt) \
  { key, description, nullptr, 0, nullptr, dflt }

// Takes the array by reference, so the count comes from its type at compile time; a plain pointer
// does not compile instead of giving a wrong count.
template <typename T, size_t N>
constexpr RTS_UI32 CMUtlCountOf(const T (&)[N]) {
  return N;
}

const SettingRow kSettings[] = {
    ENUM_ROW("SECURITY.UserLogin_AuthenticationType", "Authentication algorithm", kAuthType, "AUTO_NEGOTIATE"),
    INT_ROW("SECURITY.UserLogin_RSAKeyLen", "RSA key length for asymmetric authentication algorithm", 2048),
    ENUM_ROW("SECURITY.UserMgmtEnforce", "Setting to enforce user management in general!", kEnforce, "YES"),
    ENUM_ROW("SECURITY.UserMgmtAllowAnonymous",
             "Setting to allow anonymous login for registered components when user management is activated.",
             kAnonymous, "NO"),
    INT_ROW("SECURITY.UserMgrEditTimeout",
            "Maximum time in [s] between subsequent services calls to edit the user management. If the time is "
            "expired the user has to authenticate again.",
            300),
    ENUM_ROW("SECURITY.UserMgmt.PasswordPolicy", "Enable/disable user management password policy", kPolicy, "DISABLED"),
    INT_ROW("SECURITY.UserMgmt.PasswordPolicy.Length", "Minimum length", 8),
    INT_ROW("SECURITY.UserMgmt.PasswordPolicy.UniqueCharacters", "Minimum number of unique characters", 4),
    ENUM_ROW("SECURITY.UserMgmt.PasswordPolicy.Characters.Lowercase", "Must contain lowercase letters", kLower, "YES"),
    ENUM_ROW("SECURITY.UserMgmt.PasswordPolicy.Characters.Uppercase", "Must contain uppercase letters", kUpper, "YES"),
    ENUM_ROW("SECURITY.UserMgmt.PasswordPolicy.Characters.Digits", "Must contain digits", kDigits, "YES"),
    ENUM_ROW("SECURITY.UserMgmt.PasswordPolicy.Characters.Special", "Must contain special characters", kSpecial, "YES"),
    ENUM_ROW("SECURITY.UserMgmt.PasswordPolicy.Characters.NoUsername", "Must not contain the username", kNoUsername,
             "YES"),
    ENUM_ROW("SECURITY.UserLogin.Lock", "User locked when invalid credentials are given", kLock, "ENABLED"),
    ENUM_ROW("SECURITY.UserLogin.Lock.Scope", "User login lock is checked for admins, non-admins or all", kLockScope,
             "ADMINS"),
    INT_ROW("SECURITY.UserLogin.Lock.MaxRetries",
            "After how many tries of invalid credentials the login user is locked", 5),
    INT_ROW("SECURITY.UserLogin.Lock.TimeoutSec", "After how many seconds a locked user is released", 3600),
    ENUM_ROW("SECURITY.Password.Expiration", "Check password expiration", kExpiration, "DISABLED"),
    ENUM_ROW("SECURITY.Password.Expiration.Scope", "Password expiration is checked for admins, non-admins or all",
             kExpirationScope, "ADMINS"),
    INT_ROW("SECURITY.Password.Expiration.TimeoutDays", "After how many days a new password is required [1..1000]",
            100),
};
// Parallel to kSettings: index i here belongs to row i there. The handles are valid only between
// UserMgrLoginInit3 and UserMgrLoginExit3.
RTS_HANDLE s_hSettings[CMUtlCountOf(kSettings)];

// An unknown key and a setting that is not registered both give RTS_INVALID_HANDLE, so the readers
// fall back to -1 or to their default. A mistyped key is therefore not reported anywhere.
RTS_HANDLE SettingHandle(const char* pszKey) {
  for (RTS_UI32 i = 0; i < CMUtlCountOf(kSettings); i++)
    if (strcmp(kSettings[i].key, pszKey) == 0) return s_hSettings[i];
  return RTS_INVALID_HANDLE;
}

// ---- logins and entries (under s_loginLock) ----------------------------------

Login* FindLoginLocked(RTS_UI32 ulHandle) {
  // The two values that no login ever has. UserMgrHandleValue turns a handle too large for 32 bits
  // into 0xFFFFFFFF, so such a handle ends here as well.
  if (ulHandle == 0 || ulHandle == 0xFFFFFFFFu) return nullptr;
  for (Login& l : s_logins)
    if (l.used && l.handle == ulHandle) return &l;
  return nullptr;
}

UserEntry* FindEntryLocked(const char* pszName) {
  for (UserEntry& e : s_entries)
    if (e.used && strcmp(e.name, pszName) == 0) return &e;
  return nullptr;
}

// Returns the existing entry with its counts and flags untouched, or fills the first free slot.
// Null means that all 128 slots are taken. The caller holds s_loginLock.
UserEntry* FindOrMakeEntryLocked(const char* pszName) {
  if (UserEntry* e = FindEntryLocked(pszName)) return e;
  for (UserEntry& e : s_entries) {
    if (e.used) continue;
    e = UserEntry{};
    e.used = true;
    CMUtlSafeStrCpy(e.name, sizeof(e.name), pszName);
    if (pszName[0] == '\0') e.entryFlags |= USERMGR_ENTRY_EMPTY_NAME;
    // Without the editing interface the flags start as 0. The null result pointer means that a
    // failed read is not told apart from a user without flags.
    e.userFlags = UserMgrCallProvider(UserMgrUserDBEdit(), &USERDB_EDIT_ITF::pfUserDBGetUserFlags, RTS_UI32{0}, pszName,
                                      static_cast<RTS_RESULT*>(nullptr));
    return &e;
  }
  return nullptr;
}

// A new login for the name without any credential check; the login lock is
// held by the caller.
Login* OpenLoginLocked(const char* pszName, RTS_RESULT* pResult) {
  UserEntry* entry = FindOrMakeEntryLocked(pszName);
  Login* slot = nullptr;
  for (Login& l : s_logins)
    if (!l.used) {
      slot = &l;
      break;
    }
  // The real cause, a full table, goes to the log only; the caller sees ERR_NO_ACCESS_RIGHTS.
  if (entry == nullptr || slot == nullptr) {
    LogAdd(STD_LOGGER, CMPID_CmpUserMgr, LOG_DEBUG, ERR_NO_MEMORY, 0, "Login failed.");
    return CMUtlAnswer<Login*>(pResult, ERR_NO_ACCESS_RIGHTS, nullptr);
  }
  // A handle is 4 random bytes, never 0 or 0xFFFFFFFF (the value that asks
  // for a new login) and never that of another open login.
  RTS_UI32 handle = 0;
  // Draws again until the value is usable. A failing random source ends the loop and the login, so
  // a handle is never predictable for want of random bytes.
  do {
    if (!UserMgrRandom32(&handle)) return CMUtlAnswer<Login*>(pResult, ERR_NO_ACCESS_RIGHTS, nullptr);
  } while (handle == 0 || handle == 0xFFFFFFFFu || FindLoginLocked(handle) != nullptr);
  *slot = Login{true, handle, entry, SysTimeGetMs()};
  // Counted only once the login is in its slot, so that none of the failure returns above leaves a
  // count behind.
  entry->loginCount++;
  return CMUtlAnswer(pResult, ERR_OK, slot);
}

void CloseLoginLocked(Login* pLogin) {
  // The count is unsigned: without the check a decrement at 0 would wrap to 4294967295.
  if (pLogin->user != nullptr && pLogin->user->loginCount > 0) pLogin->user->loginCount--;
  *pLogin = Login{};
}

// ---- lock entries ---------------------------------------------------------------

LockEntry* FindLockEntry(const char* pszName) {
  for (LockEntry& e : s_lockEntries)
    if (e.used && strcmp(e.name, pszName) == 0) return &e;
  return nullptr;
}

// Asks the editing interface of the user database; without that interface the answer is 0 and
// every name counts as unknown.
bool UserKnown(const char* pszName) {
  return UserMgrCallProvider(UserMgrUserDBEdit(), &USERDB_EDIT_ITF::pfUserDBUserExists, RTS_UI32{0}, pszName) != 0;
}

// Makes an entry with no failures and no lock, or returns null when all slots are taken. The
// caller holds s_lockEntriesLock and has checked that the name has no entry yet, since duplicates
// are not looked for here.
LockEntry* MakeLockEntry(const char* pszName) {
  LockEntry* made = nullptr;
  for (LockEntry& e : s_lockEntries)
    if (!e.used) {
      made = &e;
      break;
    }
  if (made == nullptr) return nullptr;
  *made = LockEntry{};
  made->used = true;
  CMUtlSafeStrCpy(made->name, sizeof(made->name), pszName);
  if (++s_lockEntryCount > kLockEntriesKept) {
    // Too many: one entry of a name that no user has is given up.
    const bool haveDB = UserMgrUserDBEdit() != nullptr;
    // The new entry itself is skipped, because its name may well be unknown too. Without a
    // database any other entry may go. If all the others belong to known users, none is removed
    // and the count stays above 100.
    for (LockEntry& e : s_lockEntries) {
      if (!e.used || &e == made || (haveDB && UserKnown(e.name))) continue;
      e = LockEntry{};
      s_lockEntryCount--;
      break;
    }
  }
  return made;
}

// Reads the lock settings into the static copies. A value that cannot be read or is out of range
// leaves the copy as it was, so a failing security manager does not switch the lock off.
void RefreshLockSettings() {
  const RTS_I32 lock = UserMgrSettingValueId("SECURITY.UserLogin.Lock");
  if (lock < 0) return;
  SysSemScope guard(&s_lockEntriesLock);
  if (lock != kEnabled) {
    // 0 retries stands for a disabled lock: IsBlocked and CountFailure both return early on it.
    // The entries stay, so a lock that has not run out applies again once the setting is enabled.
    s_maxRetries = 0;
    return;
  }
  const RTS_I32 scope = UserMgrSettingValueId("SECURITY.UserLogin.Lock.Scope");
  if (scope >= 0) s_lockScope = static_cast<RTS_UI32>(scope);
  const RTS_I32 retries = UserMgrSettingInt("SECURITY.UserLogin.Lock.MaxRetries", -1);
  if (retries >= 0 && retries <= 255) s_maxRetries = static_cast<RTS_UI32>(retries);
  const RTS_I32 seconds = UserMgrSettingInt("SECURITY.UserLogin.Lock.TimeoutSec", -1);
  // The upper bound keeps the product within 32 bits: 4000000 s gives 4000000000 ms, below
  // 4294967295. It also keeps a lock, about 46 days at most, shorter than the 49.7 days after
  // which the millisecond counter wraps.
  if (seconds >= 0 && seconds <= 4000000) s_lockTimeMs = static_cast<RTS_UI32>(seconds) * 1000u;
}

// ALL is answered first and spares the administrator lookup. A scope that is none of the three,
// such as the -1 of an unreadable setting, applies to nobody.
bool ScopeApplies(RTS_I32 scope, const char* pszName) {
  if (scope == kScopeAll) return true;
  const bool admin = UserMgrIsAdminUser(pszName);
  return scope == kScopeAdmins ? admin : scope == kScopeNonAdmins ? !admin : false;
}

// Decides whether failures of the name are counted. The administrator question only makes sense
// for an existing user, so unknown names, and all names while there is no user database, are
// counted whatever the scope is.
bool LockApplies(const char* pszName) {
  if (s_lockScope == kScopeAll || UserMgrUserDB() == nullptr || !UserKnown(pszName)) return true;
  return ScopeApplies(static_cast<RTS_I32>(s_lockScope), pszName);
}

bool IsBlocked(const char* pszName) {
  SysSemScope guard(&s_lockEntriesLock);
  if (s_maxRetries == 0) return false;
  const LockEntry* e = FindLockEntry(pszName);
  // The unsigned difference stays right when the counter wraps: locked at 0xFFFFFF00 and asked at
  // 0x00000100, it gives 0x200, that is 512 ms. The scope is not asked again here; it was decided
  // when the failure was counted.
  return e != nullptr && e->lockTime != 0 && SysTimeGetMs() - e->lockTime < s_lockTimeMs;
}

// One more failure of the name: ERR_LOGIN_BLOCKED when it reaches the
// maximum, else the result unchanged.
RTS_RESULT CountFailure(const char* pszName, RTS_RESULT result) {
  // LockApplies goes to the user database and the groups, so it is asked before s_lockEntriesLock
  // is taken.
  if (s_maxRetries == 0 || !LockApplies(pszName)) return result;
  SysSemScope guard(&s_lockEntriesLock);
  LockEntry* e = FindLockEntry(pszName);
  if (e == nullptr) e = MakeLockEntry(pszName);
  if (e == nullptr) return result;
  // With a maximum of 5, failures 1 to 4 return the caller's result, and the fifth sets the lock
  // time and returns ERR_LOGIN_BLOCKED. The count restarts at 0, so after the lock has run out the
  // name has five tries again.
  if (++e->failures >= s_maxRetries) {
    e->lockTime = SysTimeGetMs();
    // 0 means not locked, so a lock set exactly at tick 0 is stored as 1, a millisecond off.
    if (e->lockTime == 0) e->lockTime = 1;
    e->failures = 0;
    return ERR_LOGIN_BLOCKED;
  }
  return result;
}

// ---- password expiration ------------------------------------------------------

RTS_RESULT CheckExpiration(const char* pszName, UserEntry* pEntry) {
  if (UserMgrSettingValueId("SECURITY.Password.Expiration") != kEnabled) return ERR_OK;
  const RTS_I32 days = UserMgrSettingInt("SECURITY.Password.Expiration.TimeoutDays", 0);
  if (days < 1 || days > 1000) return ERR_OK;
  USERDB_EDIT_ITF* db = UserMgrUserDBEdit();
  // Preset to a failure because UserMgrCallProvider leaves it untouched when there is no slot to
  // call. The same holds for the second preset below.
  RTS_RESULT r = ERR_FAILED;
  const RTS_UI32 flags = UserMgrCallProvider(db, &USERDB_EDIT_ITF::pfUserDBGetUserFlags, RTS_UI32{0}, pszName, &r);
  // A user who may not change the password is never asked to: UserMgrChangePassword would refuse
  // the change, and the user could not get past ERR_CHANGE_PASSWORD.
  if (db == nullptr || r != ERR_OK || !(flags & USERMGR_FLAG_PASSWORD_CHANGEABLE)) return ERR_OK;
  if (!ScopeApplies(UserMgrSettingValueId("SECURITY.Password.Expiration.Scope"), pszName)) return ERR_OK;
  r = ERR_FAILED;
  const RTS_UI32 time = UserMgrCallProvider(db, &USERDB_EDIT_ITF::pfUserDBGetPasswordTime, RTS_UI32{0}, pszName, &r);
  if (r != ERR_OK || time == 0) return ERR_OK;
  const RTS_UI32 now = SysTimeRtcGet(nullptr);
  // The first comparison covers a clock that was set back; without it the unsigned difference
  // would be huge and the password would expire at once. With 100 days the limit is 8640000 s, and
  // the password expires at 8640001 s.
  if (now <= time || now - time <= static_cast<RTS_UI32>(days) * kDaySeconds) return ERR_OK;
  // Stored in the database, so later logins get ERR_CHANGE_PASSWORD from the flag itself, even if
  // the expiration check is switched off meanwhile. UserMgrChangePassword clears it.
  UserMgrCallProvider(db, &USERDB_EDIT_ITF::pfUserDBSetUserFlags, RTS_RESULT{ERR_PARAMETER}, pszName,
                      flags | USERMGR_FLAG_CHANGE_PASSWORD);
  if (pEntry != nullptr) pEntry->userFlags = flags | USERMGR_FLAG_CHANGE_PASSWORD;
  return ERR_CHANGE_PASSWORD;
}

// Users that may change their password and have no password time get now.
void StampPasswordTimes() {
  if (UserMgrSettingValueId("SECURITY.Password.Expiration") != kEnabled) return;
  USERDB_READ_ITF* read = UserMgrUserDB();
  USERDB_EDIT_ITF* edit = UserMgrUserDBEdit();
  if (read == nullptr || edit == nullptr) return;
  RTS_HANDLE pos = RTS_INVALID_HANDLE;
  RTS_UI32 flags = 0;
  RTS_RESULT r = ERR_FAILED;
  for (const char* name = UserMgrCallProvider(read, &USERDB_READ_ITF::pfUserDBGetFirstUser,
                                              static_cast<const char*>(nullptr), &pos, &flags, &r);
       name != nullptr; name = UserMgrCallProvider(read, &USERDB_READ_ITF::pfUserDBGetNextUser,
                                                   static_cast<const char*>(nullptr), &pos, &flags, &r)) {
    if (!(flags & USERMGR_FLAG_PASSWORD_CHANGEABLE)) continue;
    RTS_RESULT t = ERR_FAILED;
    // Only the result matters here: anything but ERR_OK is taken as having no time yet. A time
    // that can be read is left alone, otherwise every start would begin the period anew.
    UserMgrCallProvider(edit, &USERDB_EDIT_ITF::pfUserDBGetPasswordTime, RTS_UI32{0}, name, &t);
    if (t != ERR_OK)
      UserMgrCallProvider(edit, &USERDB_EDIT_ITF::pfUserDBSetPasswordTime, RTS_RESULT{ERR_PARAMETER}, name,
                          SysTimeRtcGet(nullptr));
  }
}

// The info record of the login's user under the key (null: none).
UserInfo* FindInfoLocked(const UserEntry* pEntry, RTS_UI32 ulKey) {
  for (UserInfo& i : s_infos)
    if (i.used && i.owner == pEntry && i.key == ulKey) return &i;
  return nullptr;
}

const UserEntry* EntryOfLoginLocked(USERMGR_USER_HANDLE hUser) {
  const Login* login = FindLoginLocked(UserMgrHandleValue(hUser));
  return login != nullptr ? login->user : nullptr;
}

bool IsInternalName(const char* pszName) { return s_internalName[0] != '\0' && strcmp(pszName, s_internalName) == 0; }

}  // namespace

// ---- internal ------------------------------------------------------------------

bool UserMgrStarted() { return s_started.load(); }
const char* UserMgrInternalName() { return s_internalName; }

// Draws into a local buffer and copies only after a full success, so *pulValue is unchanged on
// failure. A short answer of the random source counts as a failure too.
bool UserMgrRandom32(RTS_UI32* pulValue) {
  RTS_UI8 bytes[4] = {};
  RtsByteString random = {};
  if (CryptoRtsByteStringInit2(&random, sizeof(bytes), bytes, 1) != ERR_OK) return false;
  if (CryptoGenerateRandomNumber(sizeof(bytes), &random) != ERR_OK || random.ulLength != sizeof(bytes)) return false;
  memcpy(pulValue, bytes, sizeof(bytes));
  return true;
}

// The -1 equals none of the value ids in the tables above, so a comparison with kEnabled is false
// for an unreadable setting.
RTS_I32 UserMgrSettingValueId(const char* pszKey) {
  RTS_HANDLE h = SettingHandle(pszKey);
  if (h == RTS_INVALID_HANDLE) return -1;
  RTS_RESULT r = ERR_FAILED;
  const SECMAN_SETTING_VALUE* value = SecManGetSetting(h, &r);
  return value != nullptr && r == ERR_OK ? static_cast<RTS_I32>(value->ulValueId) : -1;
}

// The value is stored unsigned and returned signed: 0xFFFFFFFF comes back as -1. No range is
// checked here, so callers have to check their own limits.
RTS_I32 UserMgrSettingInt(const char* pszKey, RTS_I32 iDefault) {
  RTS_HANDLE h = SettingHandle(pszKey);
  if (h == RTS_INVALID_HANDLE) return iDefault;
  RTS_RESULT r = ERR_FAILED;
  const SECMAN_EDITABLE_VALUE* value = SecManGetEditableSetting(h, &r);
  if (value == nullptr || r != ERR_OK || value->ulType != SECMAN_TYPE_INT) return iDefault;
  return static_cast<RTS_I32>(value->current.ulValue);
}

USERMGR_USER_HANDLE UserMgrOpenInternalLogin() {
  SysSemScope guard(&s_loginLock);
  Login* login = OpenLoginLocked(s_internalName, nullptr);
  if (login == nullptr) return RTS_INVALID_HANDLE;
  // Marks the entry for UserMgrLogout, which writes no audit record for it, and for callers that
  // read the flags through UserMgrLoginName.
  login->user->entryFlags |= USERMGR_ENTRY_INTERNAL;
  return UserMgrHandleOf(login->handle);
}

// Copies under the lock instead of returning a pointer, because the entry may be cleared as soon
// as the lock is released. Either output may be null; on false neither is written.
bool UserMgrLoginName(USERMGR_USER_HANDLE hUser, char* pszName, RTS_UI32 ulSize, RTS_UI32* pulEntryFlags) {
  SysSemScope guard(&s_loginLock);
  const Login* login = FindLoginLocked(UserMgrHandleValue(hUser));
  if (login == nullptr || login->user == nullptr) return false;
  if (pszName != nullptr) CMUtlSafeStrCpy(pszName, ulSize, login->user->name);
  if (pulEntryFlags != nullptr) *pulEntryFlags = login->user->entryFlags;
  return true;
}

// Only compares and does not restart the time; that is left to UserMgrTouchLogin or a new login.
// With the default of 300 s the answer is ERR_EDIT_TIMEOUT from 300001 ms on. Without a user
// database there is no timeout, but the login must still exist.
RTS_RESULT UserMgrCheckEditTimeout(USERMGR_USER_HANDLE hUser) {
  SysSemScope guard(&s_loginLock);
  const Login* login = FindLoginLocked(UserMgrHandleValue(hUser));
  if (login == nullptr) return ERR_NO_ACCESS_RIGHTS;
  if (UserMgrUserDB() == nullptr) return ERR_OK;
  const RTS_I32 limit = UserMgrSettingInt("SECURITY.UserMgrEditTimeout", 300);
  const RTS_UI32 limitMs = static_cast<RTS_UI32>(limit < 0 ? 300 : limit) * 1000u;
  return SysTimeGetMs() - login->loginTime > limitMs ? ERR_EDIT_TIMEOUT : ERR_OK;
}

void UserMgrTouchLogin(USERMGR_USER_HANDLE hUser) {
  SysSemScope guard(&s_loginLock);
  if (Login* login = FindLoginLocked(UserMgrHandleValue(hUser))) login->loginTime = SysTimeGetMs();
}

// The order matters: the logins and info records are found by the entry's address, so they go
// before the entry's slot is freed. The logins close without an audit record, unlike in
// UserMgrLogout.
void UserMgrDropUser(const char* pszUser) {
  SysSemScope guard(&s_loginLock);
  UserEntry* entry = FindEntryLocked(pszUser);
  if (entry == nullptr) return;
  for (Login& l : s_logins)
    if (l.used && l.user == entry) CloseLoginLocked(&l);
  for (UserInfo& i : s_infos)
    if (i.used && i.owner == entry) i = UserInfo{};
  *entry = UserEntry{};
}

void UserMgrDropAllUsers() {
  SysSemScope guard(&s_loginLock);
  // Through UserMgrLogout, so that logouts are audited while the entries still hold the names. It
  // takes s_loginLock again, which works because the lock can be nested.
  for (Login& l : s_logins)
    if (l.used) UserMgrLogout(UserMgrHandleOf(l.handle));
  for (UserInfo& i : s_infos) i = UserInfo{};
  for (UserEntry& e : s_entries) e = UserEntry{};
}

void UserMgrRemoveLockEntry(const char* pszUser) {
  SysSemScope guard(&s_lockEntriesLock);
  if (LockEntry* e = FindLockEntry(pszUser)) {
    *e = LockEntry{};
    s_lockEntryCount--;
  }
}

// ---- stages -----------------------------------------------------------------------

RTS_RESULT UserMgrLoginInit2() {
  for (Login& l : s_logins) l = Login{};
  for (UserEntry& e : s_entries) e = UserEntry{};
  for (UserInfo& i : s_infos) i = UserInfo{};
  for (LockEntry& e : s_lockEntries) e = LockEntry{};
  s_lockEntryCount = 0;
  s_maxRetries = 5;
  s_lockTimeMs = 3600000u;
  s_lockScope = 0;
  s_lastDaily = SysTimeGetMs();
  for (RTS_HANDLE& h : s_hSettings) h = RTS_INVALID_HANDLE;
  // The internal identity is drawn anew at every start and kept in memory
  // only; without a random source it stays empty and cannot log in.
  s_internalName[0] = '\0';
  // Built in a local buffer and taken over only when all five words were drawn, so a half-random
  // name is never used.
  char name[sizeof(s_internalName)] = "";
  bool drawn = true;
  for (int i = 0; i < 5 && drawn; i++) {
    RTS_UI32 word = 0;
    drawn = UserMgrRandom32(&word);
    // Each word fills exactly 8 digits, with leading zeros: 0x1A becomes 0000001a. Each call
    // overwrites the NUL of the one before, and the fifth ends at index 39 with the NUL at 40.
    snprintf(name + i * 8, sizeof(name) - static_cast<size_t>(i) * 8, "%08x", static_cast<unsigned>(word));
  }
  if (drawn) CMUtlSafeStrCpy(s_internalName, sizeof(s_internalName), name);
  s_started = true;
  return ERR_OK;
}

RTS_RESULT UserMgrLoginInit3() {
  for (RTS_UI32 i = 0; i < CMUtlCountOf(kSettings); i++) {
    const SettingRow& row = kSettings[i];
    s_hSettings[i] = row.values != nullptr ? SecManRegisterSetting(CMPID_CmpUserMgr, row.key, row.description,
                                                                   row.defaultName, row.values, row.count, nullptr)
                                           : SecManRegisterEditableSetting(CMPID_CmpUserMgr, row.key, row.description,
                                                                           SECMAN_TYPE_INT, row.defaultInt, nullptr);
  }
  // Both calls read settings, so they must follow the registration loop; before it every handle is
  // invalid and they would change nothing.
  RefreshLockSettings();
  StampPasswordTimes();
  return ERR_OK;
}

RTS_RESULT UserMgrLoginExit3() {
  for (RTS_HANDLE& h : s_hSettings) {
    // The handle is set to invalid right after, so that later reads get the fallback instead of
    // using an unregistered setting.
    if (h != RTS_INVALID_HANDLE) SecManUnregisterSetting(h);
    h = RTS_INVALID_HANDLE;
  }
  return ERR_OK;
}

RTS_RESULT UserMgrLoginExit2() {
  SysSemScope guard(&s_loginLock);
  s_started = false;
  for (Login& l : s_logins) l = Login{};
  for (UserEntry& e : s_entries) e = UserEntry{};
  for (UserInfo& i : s_infos) i = UserInfo{};
  SysSemScope lockGuard(&s_lockEntriesLock);
  for (LockEntry& e : s_lockEntries) e = LockEntry{};
  s_lockEntryCount = 0;
  // Clears the whole buffer and not just its first character, so the name does not remain in
  // memory.
  memset(s_internalName, 0, sizeof(s_internalName));
  return ERR_OK;
}

// Called in every communication cycle; does its work when more than 24 hours have passed since the
// last time.
void UserMgrLoginCommCycle() {
  const RTS_UI32 now = SysTimeGetMs();
  if (now - s_lastDaily <= kDayMs) return;
  s_lastDaily = now;
  RefreshLockSettings();
  SysSemScope guard(&s_lockEntriesLock);
  // IsBlocked already ignores a lock that has run out, but the counter wraps after about 49.7
  // days, and an old lock time would then look recent and block the user again. Clearing it once a
  // day prevents that.
  for (LockEntry& e : s_lockEntries)
    if (e.used && e.lockTime != 0 && now - e.lockTime >= s_lockTimeMs) e.lockTime = 0;
}

// ---- exports ------------------------------------------------------------------------

extern "C" {

RTS_UI32 UserMgrIsEnforced() { return UserMgrSettingValueId("SECURITY.UserMgmtEnforce") == kEnabled ? 1 : 0; }

// Active also without a user database when the setting enforces user management: the empty login
// then gets ERR_USERMGMT_SETUP.
RTS_UI32 UserMgrIsActive() { return UserMgrUserDB() != nullptr || UserMgrIsEnforced() ? 1 : 0; }

// *phUser is input and output: RTS_INVALID_HANDLE asks for a new login, any other value names an
// open login that is switched to pszUser and keeps its handle. ERR_CHANGE_PASSWORD and
// ERR_USERMGMT_SETUP leave an open login behind as well, so the caller has to close it in those
// cases too.
RTS_RESULT UserMgrLogin(USERMGR_USER_HANDLE* phUser, const char* pszUser, const char* pszPassword,
                        RTS_UI32 bAllowTemporary) {
  if (pszUser == nullptr || phUser == nullptr) return ERR_PARAMETER;
  if (!UserMgrStarted()) return ERR_NOT_INITIALISED;
  if (pszPassword == nullptr) pszPassword = "";
  // Read before the block check, so that a changed lock setting already counts for this attempt.
  RefreshLockSettings();

  // Checked before the credentials: during the lock even the right password is refused, and the
  // attempt is not counted as a further failure, so the lock is not prolonged.
  if (IsBlocked(pszUser)) {
    UserMgrLogAudit(*phUser, 0, "Login user blocked, too many retries", nullptr, nullptr, ERR_LOGIN_BLOCKED);
    return ERR_LOGIN_BLOCKED;
  }

  RTS_RESULT result = ERR_NO_ACCESS_RIGHTS;
  USERDB_READ_ITF* db = UserMgrUserDB();
  if (IsInternalName(pszUser)) {
    // The internal identity never logs in with credentials: it is an
    // unknown user here.
    result = db != nullptr ? ERR_NO_ACCESS_RIGHTS : ERR_NO_USER_DATABASE;
  } else if (db != nullptr) {
    USERDB_CREDENTIALS credentials = {USERDB_CREDENTIAL_PASSWORD, pszPassword};
    RTS_UI32 flags = 0;
    result = UserMgrCallProvider(db, &USERDB_READ_ITF::pfUserDBCheckCredentials, RTS_RESULT{ERR_PARAMETER}, pszUser,
                                 &credentials, &flags);
    if (result == ERR_OK && (flags & USERMGR_FLAG_CHANGE_PASSWORD)) result = ERR_CHANGE_PASSWORD;
    if (result == ERR_OK && (flags & USERMGR_FLAG_TEMPORARY) && !bAllowTemporary) result = ERR_NO_ACCESS_RIGHTS;
  } else if (pszUser[0] == '\0') {
    // Without a user database only the empty name can log in, and only with an empty password. If
    // user management is enforced, that login answers ERR_USERMGMT_SETUP instead of ERR_OK.
    result = pszPassword[0] != '\0' ? ERR_NO_ACCESS_RIGHTS : UserMgrIsEnforced() ? ERR_USERMGMT_SETUP : ERR_OK;
  } else {
    result = ERR_NO_USER_DATABASE;
  }
  // Any other answer of the provider becomes ERR_NO_ACCESS_RIGHTS, so the caller cannot tell an
  // unknown user from a wrong password by the result.
  if (result != ERR_OK && result != ERR_CHANGE_PASSWORD && result != ERR_USERMGMT_SETUP &&
      result != ERR_NO_USER_DATABASE)
    result = ERR_NO_ACCESS_RIGHTS;

  if (result == ERR_OK || result == ERR_CHANGE_PASSWORD || result == ERR_USERMGMT_SETUP) {
    // Held until the return, so the login cannot be closed between being found and being audited.
    // The audit call and the removal of the lock entry run inside it.
    SysSemScope guard(&s_loginLock);
    Login* login = nullptr;
    if (*phUser == RTS_INVALID_HANDLE) {
      RTS_RESULT open = ERR_OK;
      login = OpenLoginLocked(pszUser, &open);
    } else {
      login = FindLoginLocked(UserMgrHandleValue(*phUser));
    }
    if (login == nullptr) {
      result = ERR_NO_ACCESS_RIGHTS;
    } else {
      char previous[USERMGR_NAME_SIZE] = "";
      bool changed = false;
      if (login->user == nullptr || strcmp(login->user->name, pszUser) != 0) {
        // Copied for the audit text, since login->user points to the new entry by the time the
        // text is made.
        if (login->user != nullptr) CMUtlSafeStrCpy(previous, sizeof(previous), login->user->name);
        // The new entry is obtained before the old one is released: if the table is full, the
        // login stays with its former user and the result is ERR_LOGIN_SWITCH_FAILED.
        UserEntry* entry = FindOrMakeEntryLocked(pszUser);
        if (entry == nullptr) {
          result = ERR_LOGIN_SWITCH_FAILED;
        } else {
          if (login->user != nullptr && login->user->loginCount > 0) login->user->loginCount--;
          login->user = entry;
          entry->loginCount++;
          changed = true;
        }
      }
      // Only a plain success is checked; the other two results already tell the caller what has to
      // be done. An expired password changes the result, but the login stays open.
      if (result == ERR_OK) result = CheckExpiration(pszUser, login->user);
      if (result != ERR_LOGIN_SWITCH_FAILED) {
        login->loginTime = SysTimeGetMs();
        *phUser = UserMgrHandleOf(login->handle);
        char text[USERMGR_PATH_SIZE];
        if (login->user == nullptr) CMUtlSafeStrCpy(text, sizeof(text), "Login (-)");
        else if (changed && previous[0] != '\0')
          snprintf(text, sizeof(text), "Login (identiy change from '%s') (%u)", previous,
                   static_cast<unsigned>(login->user->loginCount));
        else snprintf(text, sizeof(text), "Login (%u)", static_cast<unsigned>(login->user->loginCount));
        UserMgrLogAudit(*phUser, 0, text, nullptr, nullptr, result);
        // A success clears the failures: after four wrong tries and a right one, the count starts
        // at 0 again.
        UserMgrRemoveLockEntry(pszUser);
        return result;
      }
    }
  }

  // A failed login.
  if (db != nullptr && pszUser[0] == '\0' && pszPassword[0] == '\0') return result;
  // Also reached when the credentials were right but no login could be had, for example with a
  // full table or an unknown *phUser. Such an attempt counts as a failure too.
  result = CountFailure(pszUser, result);
  UserMgrLogAudit(*phUser, 0, "Login failed", nullptr, nullptr, result);
  return result;
}

// The handle alone does not show success: with ERR_CHANGE_PASSWORD or ERR_USERMGMT_SETUP it is
// valid, so the caller needs *pResult as well.
USERMGR_USER_HANDLE UserMgrLoginNew(const char* pszUser, const char* pszPassword, RTS_RESULT* pResult) {
  USERMGR_USER_HANDLE h = RTS_INVALID_HANDLE;
  const RTS_RESULT result = UserMgrLogin(&h, pszUser, pszPassword, 0);
  CMUtlSetResult(pResult, result);
  return h;
}

RTS_RESULT UserMgrRelogin(USERMGR_USER_HANDLE hUser, const char* pszUser, const char* pszPassword) {
  // Refused here because UserMgrLogin takes this value as the request for a new login, whose
  // handle would be lost in the local parameter.
  if (hUser == RTS_INVALID_HANDLE) return ERR_INVALID_HANDLE;
  return UserMgrLogin(&hUser, pszUser, pszPassword, 0);
}

RTS_RESULT UserMgrLogout(USERMGR_USER_HANDLE hUser) {
  if (!UserMgrStarted()) return ERR_NOT_INITIALISED;
  SysSemScope guard(&s_loginLock);
  Login* login = FindLoginLocked(UserMgrHandleValue(hUser));
  if (login == nullptr) return ERR_INVALID_HANDLE;
  // Lowered before the text is made, so the audit shows the logins that remain: the first logout
  // of two gives "Logout (1)".
  if (login->user != nullptr && login->user->loginCount > 0) login->user->loginCount--;
  if (login->user != nullptr && !(login->user->entryFlags & USERMGR_ENTRY_INTERNAL)) {
    char text[32];
    snprintf(text, sizeof(text), "Logout (%u)", static_cast<unsigned>(login->user->loginCount));
    // The login is still in the table at this point; it must not be cleared earlier, because the
    // audit is given only the handle to name the user by.
    UserMgrLogAudit(hUser, 0, text, nullptr, nullptr, ERR_OK);
  }
  *login = Login{};
  return ERR_OK;
}

RTS_RESULT UserMgrUserGetName(USERMGR_USER_HANDLE hUser, char* pszName, RTS_UI32 ulSize) {
  if (pszName == nullptr || ulSize == 0) return ERR_PARAMETER;
  // A name set for tests is answered first, even before the user manager has started and without a
  // look at the login table.
  if (const char* name = UserMgrLoginUser(hUser)) return CMUtlStrCpyTruncated(pszName, ulSize, name);
  if (!UserMgrStarted()) return ERR_NOT_IMPLEMENTED;
  SysSemScope guard(&s_loginLock);
  const Login* login = FindLoginLocked(UserMgrHandleValue(hUser));
  if (login == nullptr || login->user == nullptr) return ERR_INVALID_HANDLE;
  return CMUtlStrCpyTruncated(pszName, ulSize, login->user->name);
}

// While the policy is disabled every password passes, a null one too. Otherwise all conditions
// must hold, and the single answer ERR_PASSWORD_POLICY does not say which one failed.
RTS_RESULT UserMgrCheckPasswordPolicy(const char* pszUser, const char* pszPassword) {
  if (UserMgrSettingValueId("SECURITY.UserMgmt.PasswordPolicy") != kEnabled) return ERR_OK;
  if (pszPassword == nullptr) return ERR_PARAMETER;
  const std::string_view password(pszPassword);
  bool lower = false, upper = false, digit = false, special = false, blank = false;
  RTS_UI32 unique = 0;
  for (size_t i = 0; i < password.size(); i++) {
    // Unsigned, so that bytes from 0x80 on do not become negative. They count as special
    // characters: a two-byte UTF-8 letter satisfies that rule and adds 2 to the length.
    const unsigned char c = static_cast<unsigned char>(password[i]);
    if (c >= 'a' && c <= 'z') lower = true;
    else if (c >= 'A' && c <= 'Z') upper = true;
    else if (c >= '0' && c <= '9') digit = true;
    else if (c == ' ' || (c >= 9 && c <= 13)) blank = true;
    else special = true;
    // Counts the characters that occur exactly once, not the different ones: "aabbcd" gives 2 (c
    // and d), and "Password1" gives 7, because the s occurs twice.
    if (password.find(static_cast<char>(c)) == i && password.find(static_cast<char>(c), i + 1) == password.npos)
      unique++;
  }
  // Names of one character are left out, as they would rule out too many passwords. The search is
  // case-sensitive: for the user "Eva", "Eva#2024" contains the name and "eva#2024" does not.
  const bool hasName = pszUser != nullptr && strlen(pszUser) > 1 && password.find(pszUser) != password.npos;
  auto required = [](const char* key) { return UserMgrSettingValueId(key) == kEnabled; };
  const RTS_I32 length = UserMgrSettingInt("SECURITY.UserMgmt.PasswordPolicy.Length", 8);
  const RTS_I32 uniqueMin = UserMgrSettingInt("SECURITY.UserMgmt.PasswordPolicy.UniqueCharacters", 4);
  // Blanks (space and the codes 9 to 13) are refused whatever the settings say. The size is
  // widened to a signed type, so a negative length setting is simply met instead of turning into a
  // huge number.
  if (blank || static_cast<RTS_I64>(password.size()) < length || static_cast<RTS_I32>(unique) < uniqueMin ||
      (required("SECURITY.UserMgmt.PasswordPolicy.Characters.Lowercase") && !lower) ||
      (required("SECURITY.UserMgmt.PasswordPolicy.Characters.Uppercase") && !upper) ||
      (required("SECURITY.UserMgmt.PasswordPolicy.Characters.Digits") && !digit) ||
      (required("SECURITY.UserMgmt.PasswordPolicy.Characters.Special") && !special) ||
      (required("SECURITY.UserMgmt.PasswordPolicy.Characters.NoUsername") && hasName))
    return ERR_PASSWORD_POLICY;
  return ERR_OK;
}

RTS_RESULT UserMgrChangePassword(USERMGR_USER_HANDLE hActing, USERMGR_USER_HANDLE hTarget, const char* pszUser,
                                 RTS_UI32 bVerify, const char* pszOldPassword, const char* pszNewPassword) {
  USERDB_EDIT_ITF* db = UserMgrUserDBEdit();
  if (db == nullptr || hActing == RTS_INVALID_HANDLE) return ERR_OPERATION_DENIED;
  char name[USERMGR_NAME_SIZE] = "";
  RTS_RESULT result = ERR_OK;
  // The name behind the target login decides whose password changes; pszUser takes its place only
  // when the target is not an open login.
  const bool targetKnown = UserMgrLoginName(hTarget, name, sizeof(name), nullptr);
  if (!targetKnown) {
    if (pszUser == nullptr) return ERR_FAILED;
    CMUtlSafeStrCpy(name, sizeof(name), pszUser);
  }
  if (hActing != hTarget || !targetKnown)
    result = UserMgrCheckUserObjectRights(hActing, pszUser != nullptr ? pszUser : name, USERMGR_RIGHT_WRITE);
  else if (pszUser != nullptr && strcmp(pszUser, name) != 0)
    result = UserMgrCheckUserObjectRights(hTarget, pszUser, USERMGR_RIGHT_WRITE);
  if (result == ERR_OK && bVerify && targetKnown) {
    // The old password is checked by a real login, so a wrong one counts towards the lock.
    // ERR_CHANGE_PASSWORD means that the password was right and is due for a change, which is what
    // happens here.
    result = UserMgrRelogin(hTarget, name, pszOldPassword);
    if (result == ERR_CHANGE_PASSWORD) result = ERR_OK;
  }
  RTS_UI32 flags = 0;
  if (result == ERR_OK) {
    RTS_RESULT r = ERR_FAILED;
    flags = UserMgrCallProvider(db, &USERDB_EDIT_ITF::pfUserDBGetUserFlags, RTS_UI32{0}, name, &r);
    if (r != ERR_OK || !(flags & USERMGR_FLAG_PASSWORD_CHANGEABLE)) result = ERR_OPERATION_DENIED;
  }
  if (result == ERR_OK) result = UserMgrCheckPasswordPolicy(name, pszNewPassword);
  if (result == ERR_OK) {
    USERDB_CREDENTIALS credentials = {USERDB_CREDENTIAL_PASSWORD, pszNewPassword != nullptr ? pszNewPassword : ""};
    result = UserMgrCallProvider(db, &USERDB_EDIT_ITF::pfUserDBSetCredentials, RTS_RESULT{ERR_PARAMETER}, name,
                                 &credentials);
    // The caller gets a refusal of the database with ERR_DUPLICATE as a breach of the policy.
    if (result == ERR_DUPLICATE) result = ERR_PASSWORD_POLICY;
  }
  if (result == ERR_OK) {
    // A new password also ends a running lock, so the user can log in with it at once.
    UserMgrRemoveLockEntry(name);
    // Works on the flags read above, so the other bits are written back unchanged.
    flags &= ~USERMGR_FLAG_CHANGE_PASSWORD;
    UserMgrCallProvider(db, &USERDB_EDIT_ITF::pfUserDBSetUserFlags, RTS_RESULT{ERR_PARAMETER}, name, flags);
    {
      SysSemScope guard(&s_loginLock);
      // Keeps the copy in the user entry equal to the database. A user who has not logged in may
      // have no entry; it will read the new flags when it is made.
      if (UserEntry* e = FindEntryLocked(name)) e->userFlags = flags;
    }
    // Starts the expiration period anew; without it an expired password would be due again at the
    // next login.
    UserMgrCallProvider(db, &USERDB_EDIT_ITF::pfUserDBSetPasswordTime, RTS_RESULT{ERR_PARAMETER}, name,
                        SysTimeRtcGet(nullptr));
  }
  // Refusals are audited with their result as well; only the two early returns at the top leave no
  // record.
  UserMgrLogAudit(hActing, 0, "Change password of user", name, nullptr, result);
  return result;
}

// ---- info records of logged-in users --------------------------------------------

RTS_RESULT UserMgrUserAddInfoToUser(USERMGR_USER_HANDLE hUser, RTS_UI32 ulKey, const RTS_UI8* pbyInfo) {
  if (pbyInfo == nullptr) return ERR_PARAMETER;
  SysSemScope guard(&s_loginLock);
  const UserEntry* entry = EntryOfLoginLocked(hUser);
  if (entry == nullptr) return ERR_INVALID_HANDLE;
  if (FindInfoLocked(entry, ulKey) != nullptr) return ERR_DUPLICATE;
  for (UserInfo& i : s_infos) {
    if (i.used) continue;
    i.used = true;
    i.owner = entry;
    i.key = ulKey;
    memcpy(i.data, pbyInfo, sizeof(i.data));
    return ERR_OK;
  }
  return ERR_NO_MEMORY;
}

RTS_RESULT UserMgrUserGetInfoOfUser(USERMGR_USER_HANDLE hUser, RTS_UI32 ulKey, RTS_UI8* pbyInfo) {
  if (pbyInfo == nullptr) return ERR_PARAMETER;
  SysSemScope guard(&s_loginLock);
  // An unknown login gives a null entry. No used record has a null owner, because adding requires
  // an entry, so the search finds nothing and the answer is ERR_NO_OBJECT.
  const UserInfo* info = FindInfoLocked(EntryOfLoginLocked(hUser), ulKey);
  if (info == nullptr) return ERR_NO_OBJECT;
  memcpy(pbyInfo, info->data, sizeof(info->data));
  return ERR_OK;
}

RTS_RESULT UserMgrUserRemoveInfoFromUser(USERMGR_USER_HANDLE hUser, RTS_UI32 ulKey) {
  SysSemScope guard(&s_loginLock);
  const UserEntry* entry = EntryOfLoginLocked(hUser);
  UserInfo* info = entry != nullptr ? FindInfoLocked(entry, ulKey) : nullptr;
  if (info == nullptr) return ERR_NO_OBJECT;
  *info = UserInfo{};
  return ERR_OK;
}

// For a component that gives up its key. Finding no record is a success as well, so it can be
// called again without harm.
RTS_RESULT UserMgrUserRemoveInfoFromAllUsers(RTS_UI32 ulKey) {
  SysSemScope guard(&s_loginLock);
  for (UserInfo& i : s_infos)
    if (i.used && i.key == ulKey) i = UserInfo{};
  return ERR_OK;
}

}  // extern "C"
