// Logins and rights checks of the user manager with its real providers: the
// empty-name login before and after the first user, credential logins of
// known, unknown and built-in names, the default rights of the four groups,
// a removed user's open login, the login lock's scopes, the password
// policy, the object registrations and the user management's objects at
// shutdown, info records, anonymous components and the reset origin.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "CmpDevice.h"
#include "CmpEventMgr.h"
#include "CmpUserMgrInternal.h"
#include "UserMgmtTestDevice.h"

namespace {

constexpr const char* kRootPassword = "R00t-Secret-1";
// Shared by the three users of kMembers, so login() needs nothing but a name.
constexpr const char* kUserPassword = "Us3r-Secret-2";

struct Member {
  const char* user;
  const char* group;
};
// "root" is missing here because setUpController() creates it first; these users are then added
// with its login.
const Member kMembers[] = {
    {"watch1", USERMGR_GROUP_WATCH}, {"svc1", USERMGR_GROUP_SERVICE}, {"dev1", USERMGR_GROUP_DEVELOPER}};

class UserMgrLogins : public UserMgmtTest {
 protected:
  // The controller as its first user leaves it: "root" the administrator,
  // the default groups and rights, and one user in each other group.
  void setUpController() {
    start();
    RTS_RESULT result = ERR_FAILED;
    // The order of these steps is fixed. The empty-name login reports ERR_USERMGMT_SETUP yet
    // returns a handle that may add the first user. The default database must exist before "root"
    // can join its administrator group, and the root login then has the rights to add the others.
    setup_ = UserMgrLoginNew("", "", &result);
    ASSERT_EQ(result, ERR_USERMGMT_SETUP);
    USERDB_CREDENTIALS root = {USERDB_CREDENTIAL_PASSWORD, kRootPassword};
    ASSERT_EQ(UserMgrUserAdd(setup_, "root", &root), ERR_OK);
    ASSERT_EQ(UserMgrCreateDefaultDatabase(), ERR_OK);
    // Goes straight to the group database, which asks for no login: with "root" added, the setup
    // login has lost its special standing, and no other login exists yet.
    ASSERT_EQ(GroupDBAddMember(nullptr, USERMGR_GROUP_ADMINISTRATOR, "root"), ERR_OK);
    root_ = UserMgrLoginNew("root", kRootPassword, &result);
    ASSERT_EQ(result, ERR_OK);
    for (const Member& m : kMembers) {
      USERDB_CREDENTIALS credentials = {USERDB_CREDENTIAL_PASSWORD, kUserPassword};
      ASSERT_EQ(UserMgrUserAdd(root_, m.user, &credentials), ERR_OK) << m.user;
      ASSERT_EQ(UserMgrGroupAddUser(root_, m.group, m.user), ERR_OK) << m.user;
    }
  }
  // Opens a further login on each call, also for a user who already has one. EXPECT is used
  // because a fatal assertion cannot stand in a function that returns a value.
  USERMGR_USER_HANDLE login(const char* user) {
    RTS_RESULT result = ERR_FAILED;
    USERMGR_USER_HANDLE h = UserMgrLoginNew(user, kUserPassword, &result);
    EXPECT_EQ(result, ERR_OK) << user;
    return h;
  }

  // The names of the groups with an entry on the object, sorted.
  static std::vector<std::string> GroupsOn(RTS_HANDLE hObject) {
    // Walks the entries until the invalid handle marks the end. The list is sorted so that tests
    // can compare it whole, whatever order the entries have on the object.
    std::vector<std::string> names;
    RTS_RESULT result = ERR_FAILED;
    for (RTS_HANDLE g = UserMgrObjectGetFirstGroup(hObject, &result); g != RTS_INVALID_HANDLE;
         g = UserMgrObjectGetNextGroup(hObject, g, &result)) {
      // Starts empty, so a failed name lookup puts an empty string into the list and makes a
      // comparison fail, instead of adding stray bytes.
      char name[USERMGR_NAME_SIZE] = "";
      UserMgrGroupGetName(g, name, sizeof(name));
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  USERMGR_USER_HANDLE setup_ = RTS_INVALID_HANDLE;
  USERMGR_USER_HANDLE root_ = RTS_INVALID_HANDLE;
};

TEST_F(UserMgrLogins, TheEmptyNameLoginMaySetUpOnlyTheUserManagement) {
  start();
  RTS_RESULT result = ERR_FAILED;
  const USERMGR_USER_HANDLE h = UserMgrLoginNew("", "", &result);
  ASSERT_EQ(result, ERR_USERMGMT_SETUP);
  struct Case {
    const char* object;
    USERMGR_RIGHTS rights;
    RTS_RESULT expected;
  };
  // Outside the user management the refusal is ERR_USERMGMT_SETUP, not a lack of rights, which
  // tells a client that users have to be set up first. A path matches when it equals
  // "Device.UserManagement" or goes on with a dot; in "Device.UserManagementX" the next character
  // is an X.
  const Case cases[] = {
      {"Device.PlcLogic", USERMGR_RIGHT_WRITE, ERR_USERMGMT_SETUP},
      {"Device", USERMGR_RIGHT_READ, ERR_USERMGMT_SETUP},
      {USERMGR_OBJECT, USERMGR_RIGHT_WRITE, ERR_OK},
      {USERMGR_OBJECT_USERS, USERMGR_RIGHT_WRITE, ERR_OK},
      {USERMGR_OBJECT_GROUPS ".Service", USERMGR_RIGHT_WRITE, ERR_OK},
      // Only the user management's own path and what lies below it; the
      // text inside another path grants nothing.
      {"/x/Device.UserManagement.txt", USERMGR_RIGHT_READ, ERR_USERMGMT_SETUP},
      {"Device.UserManagementX", USERMGR_RIGHT_READ, ERR_USERMGMT_SETUP},
      {"Other.Device.UserManagement", USERMGR_RIGHT_READ, ERR_USERMGMT_SETUP},
  };
  for (const Case& c : cases) EXPECT_EQ(UserMgrHasUserAccessRights(c.object, h, c.rights), c.expected) << c.object;
  // Other names find no user database; a stale handle is no login.
  UserMgrLoginNew("jane", "x", &result);
  EXPECT_EQ(result, ERR_NO_USER_DATABASE);
  EXPECT_EQ(UserMgrLogout(h), ERR_OK);
  // This object was open to the same handle a moment ago, even for writing. After the logout the
  // handle counts for nothing and gets the answer of a controller without users.
  EXPECT_EQ(UserMgrHasUserAccessRights(USERMGR_OBJECT, h, USERMGR_RIGHT_READ), ERR_USERMGMT_SETUP);

  // Without enforcement the same login may do everything.
  restart("[CmpUserMgr]\nSECURITY.UserMgmtEnforce=NO\n");
  // No user was ever added, so the changed setting alone turns ERR_USERMGMT_SETUP into ERR_OK and
  // opens "Device.PlcLogic", the first refused case above.
  const USERMGR_USER_HANDLE open = UserMgrLoginNew("", "", &result);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_EQ(UserMgrHasUserAccessRights("Device.PlcLogic", open, USERMGR_RIGHT_WRITE), ERR_OK);
}

TEST_F(UserMgrLogins, CredentialLoginsOfKnownUnknownAndBuiltInNames) {
  setUpController();
  const std::string internal = UserMgrInternalName();
  // Just the form is checked, 40 lowercase hexadecimal digits; the value is asked from the runtime
  // and used in the cases below.
  ASSERT_EQ(internal.size(), 40u);
  EXPECT_EQ(internal.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct Case {
    std::string user, password;
    RTS_RESULT expected;
  };
  // A wrong password, a different case and an unknown name all give the same result, so the answer
  // does not reveal which names exist. The right password with one more character guards against a
  // comparison that stops at the shorter length.
  const std::vector<Case> cases = {
      {"root", kRootPassword, ERR_OK},
      {"watch1", kUserPassword, ERR_OK},
      {"root", "wrong", ERR_NO_ACCESS_RIGHTS},
      {"root", std::string(kRootPassword) + "x", ERR_NO_ACCESS_RIGHTS},
      {"Root", kRootPassword, ERR_NO_ACCESS_RIGHTS},
      {"root", "", ERR_NO_ACCESS_RIGHTS},
      {"nobody", kRootPassword, ERR_NO_ACCESS_RIGHTS},
      // With users the empty name is no login.
      {"", "", ERR_NO_ACCESS_RIGHTS},
      {"", kRootPassword, ERR_NO_ACCESS_RIGHTS},
      // The built-in administrator logs in only from inside the runtime.
      {internal, "", ERR_NO_ACCESS_RIGHTS},
      {internal, kRootPassword, ERR_NO_ACCESS_RIGHTS},
  };
  for (const Case& c : cases) {
    RTS_RESULT result = ERR_FAILED;
    const USERMGR_USER_HANDLE h = UserMgrLoginNew(c.user.c_str(), c.password.c_str(), &result);
    EXPECT_EQ(result, c.expected) << "'" << c.user << "'";
    // A successful login must give a usable handle that leads back to the same name, and it is
    // closed before the next case.
    if (result == ERR_OK) {
      EXPECT_NE(h, RTS_INVALID_HANDLE);
      EXPECT_NE(UserMgrHandleValue(h), 0u);
      char name[USERMGR_NAME_SIZE] = "";
      EXPECT_EQ(UserMgrUserGetName(h, name, sizeof(name)), ERR_OK);
      EXPECT_EQ(name, c.user);
      EXPECT_EQ(UserMgrLogout(h), ERR_OK);
    }
  }
  // The internal identity cannot be added as a user either.
  USERDB_CREDENTIALS credentials = {USERDB_CREDENTIAL_PASSWORD, kUserPassword};
  // Added with the administrator's login, so missing rights cannot be the cause of the refusal.
  // The lookup below confirms that nothing was stored.
  EXPECT_NE(UserMgrUserAdd(root_, internal.c_str(), &credentials), ERR_OK);
  EXPECT_EQ(UserDBUserExists(nullptr, internal.c_str()), 0u);
}

TEST_F(UserMgrLogins, EachGroupGetsItsDefaultRights) {
  setUpController();
  // "root" keeps the login from the setup, the others get a new one. The checks read this map with
  // at(), which throws on a name without a login instead of adding an empty entry.
  std::map<std::string, USERMGR_USER_HANDLE> logins = {{"root", root_}};
  for (const Member& m : kMembers) logins[m.user] = login(m.user);
  struct Case {
    const char* user;
    const char* object;
    USERMGR_RIGHTS rights;
    RTS_RESULT expected;
  };
  // Rights may widen and narrow again on the way down. "svc1" may not write on "Device", may write
  // on "Device.Settings", and may not write on "Device.Settings.SecuritySettings" below it. The
  // three users outside the administrators cannot even read the parts of the user management tried
  // here.
  const Case cases[] = {
      {"root", "Device", USERMGR_RIGHTS_ALL, ERR_OK},
      {"root", USERMGR_OBJECT_USERS, USERMGR_RIGHT_WRITE, ERR_OK},
      {"root", "Device.Settings.SecuritySettings", USERMGR_RIGHT_WRITE, ERR_OK},
      {"watch1", "Device", USERMGR_RIGHT_READ, ERR_OK},
      {"watch1", "Device", USERMGR_RIGHT_WRITE, ERR_NO_ACCESS_RIGHTS},
      {"watch1", USERMGR_OBJECT_USERS, USERMGR_RIGHT_READ, ERR_NO_ACCESS_RIGHTS},
      {"watch1", "Device.Settings", USERMGR_RIGHT_READ, ERR_OK},
      {"watch1", "Device.Settings", USERMGR_RIGHT_WRITE, ERR_NO_ACCESS_RIGHTS},
      {"svc1", "Device", USERMGR_RIGHT_EXECUTE, ERR_OK},
      {"svc1", "Device", USERMGR_RIGHT_WRITE, ERR_NO_ACCESS_RIGHTS},
      {"svc1", "Device.Settings", USERMGR_RIGHT_WRITE, ERR_OK},
      {"svc1", "Device.Settings.SecuritySettings", USERMGR_RIGHT_WRITE, ERR_NO_ACCESS_RIGHTS},
      {"svc1", USERMGR_OBJECT, USERMGR_RIGHT_READ, ERR_NO_ACCESS_RIGHTS},
      {"dev1", "Device.Settings", USERMGR_RIGHT_WRITE, ERR_OK},
      {"dev1", "Device.Settings.SecuritySettings", USERMGR_RIGHT_WRITE, ERR_NO_ACCESS_RIGHTS},
      {"dev1", USERMGR_OBJECT_GROUPS, USERMGR_RIGHT_READ, ERR_NO_ACCESS_RIGHTS},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UserMgrHasUserAccessRights(c.object, logins.at(c.user), c.rights), c.expected)
        << c.user << " on " << c.object << " for " << c.rights;
  EXPECT_EQ(UserMgrIsAdministrator(root_), 1u);
  EXPECT_EQ(UserMgrIsAdministrator(logins.at("svc1")), 0u);
  EXPECT_EQ(UserMgrHasUserAccessRights("Device", setup_, USERMGR_RIGHT_READ), ERR_NO_ACCESS_RIGHTS)
      << "the setup's empty-name login is refused once users exist";
}

TEST_F(UserMgrLogins, ARemovedUserKeepsNeitherItsLoginNorItsGroups) {
  setUpController();
  const USERMGR_USER_HANDLE watcher = login("watch1");
  // Shows that the login works before the removal, so the refusal after it can be put down to the
  // removal.
  ASSERT_EQ(UserMgrHasUserAccessRights("Device", watcher, USERMGR_RIGHT_READ), ERR_OK);
  ASSERT_EQ(UserMgrUserRemove(root_, "watch1"), ERR_OK);
  EXPECT_EQ(UserMgrHasUserAccessRights("Device", watcher, USERMGR_RIGHT_READ), ERR_NO_ACCESS_RIGHTS);
  char name[USERMGR_NAME_SIZE];
  EXPECT_NE(UserMgrUserGetName(watcher, name, sizeof(name)), ERR_OK);

  // A new user of the same name starts without the old one's groups.
  USERDB_CREDENTIALS credentials = {USERDB_CREDENTIAL_PASSWORD, kUserPassword};
  ASSERT_EQ(UserMgrUserAdd(root_, "watch1", &credentials), ERR_OK);
  const USERMGR_USER_HANDLE again = login("watch1");
  // The new "watch1" was put in no group. Had the old membership survived under the same name,
  // this read would succeed as it did at the start of the test.
  EXPECT_EQ(UserMgrHasUserAccessRights("Device", again, USERMGR_RIGHT_READ), ERR_NO_ACCESS_RIGHTS);
  // Users without the right on the user list remove nobody.
  EXPECT_EQ(UserMgrUserRemove(login("svc1"), "dev1"), ERR_NO_ACCESS_RIGHTS);
  EXPECT_EQ(UserDBUserExists(nullptr, "dev1"), 1u);
}

TEST_F(UserMgrLogins, TheLoginLockCountsTheNamesOfItsScope) {
  setUpController();
  // (scope, name, locked after the maximum of wrong passwords): unknown
  // names in every scope; "root" is an administrator, "watch1" is not.
  struct Case {
    const char* scope;
    const char* user;
    bool locked;
  };
  // Read by rows, each scope is tried with an administrator, an ordinary user and an unknown name.
  // Just two of the nine stay open: "watch1" under ADMINS and "root" under NONADMINS.
  const Case cases[] = {
      {"ADMINS", "root", true},     {"ADMINS", "watch1", false},   {"ADMINS", "nobody", true},
      {"NONADMINS", "root", false}, {"NONADMINS", "watch1", true}, {"NONADMINS", "nobody", true},
      {"ALL", "root", true},        {"ALL", "watch1", true},       {"ALL", "nobody", true},
  };
  constexpr int kMaxRetries = 3;
  for (const Case& c : cases) {
    // A new process forgets its lock entries.
    restart(std::string("[CmpUserMgr]\nSECURITY.UserLogin.Lock.MaxRetries=") + std::to_string(kMaxRetries) +
            "\nSECURITY.UserLogin.Lock.Scope=" + c.scope + "\n");
    RTS_RESULT result = ERR_FAILED;
    // With a maximum of 3, the tries i = 0 and i = 1 must still get the plain refusal. The third
    // wrong password, after the empty login, is the one that locks and already returns
    // ERR_LOGIN_BLOCKED itself.
    for (int i = 0; i < kMaxRetries - 1; i++) {
      UserMgrLoginNew(c.user, "wrong", &result);
      EXPECT_EQ(result, ERR_NO_ACCESS_RIGHTS) << c.scope << " " << c.user << " try " << i;
    }
    // The empty name and password count nothing.
    UserMgrLoginNew("", "", &result);
    UserMgrLoginNew(c.user, "wrong", &result);
    EXPECT_EQ(result, c.locked ? ERR_LOGIN_BLOCKED : ERR_NO_ACCESS_RIGHTS) << c.scope << " " << c.user;
    const char* right = strcmp(c.user, "root") == 0 ? kRootPassword : kUserPassword;
    // A lock outranks a correct password: a locked name gets ERR_LOGIN_BLOCKED here too, and a
    // name outside the scope logs in despite three wrong tries. "nobody" has no right password, so
    // its result is not checked.
    const USERMGR_USER_HANDLE h = UserMgrLoginNew(c.user, right, &result);
    if (strcmp(c.user, "nobody") != 0) {
      EXPECT_EQ(result, c.locked ? ERR_LOGIN_BLOCKED : ERR_OK) << "the right password, " << c.scope << " " << c.user;
    }
    if (result == ERR_OK) UserMgrLogout(h);
  }
}

TEST_F(UserMgrLogins, ThePasswordPolicy) {
  start("[CmpUserMgr]\nSECURITY.UserMgmt.PasswordPolicy=ENABLED\n");
  struct Case {
    const char* user;
    const char* password;
    RTS_RESULT expected;
  };
  // The first password has exactly 8 characters and meets each rule. The ones after it break a
  // single rule each, so a refusal points to that rule: the one with the user's name is long
  // enough and has all four kinds of character. An empty password fails the policy, a null one is
  // a wrong parameter.
  const Case cases[] = {
      {"jane", "Abcdef1!", ERR_OK},
      {"jane", "Abcde1!", ERR_PASSWORD_POLICY},     // shorter than 8
      {"jane", "abcdef1!", ERR_PASSWORD_POLICY},    // no upper case
      {"jane", "ABCDEF1!", ERR_PASSWORD_POLICY},    // no lower case
      {"jane", "Abcdefg!", ERR_PASSWORD_POLICY},    // no digit
      {"jane", "Abcdefg1", ERR_PASSWORD_POLICY},    // no special character
      {"jane", "Abc def1!", ERR_PASSWORD_POLICY},   // a blank
      {"jane", "Xjane#2024", ERR_PASSWORD_POLICY},  // the user's name
      {"jane", "", ERR_PASSWORD_POLICY},
      {"jane", nullptr, ERR_PARAMETER},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UserMgrCheckPasswordPolicy(c.user, c.password), c.expected) << (c.password ? c.password : "null");
  // A user added against the policy is not added.
  RTS_RESULT result = ERR_FAILED;
  const USERMGR_USER_HANDLE setup = UserMgrLoginNew("", "", &result);
  // The setup login may add users, as setUpController() shows, so the policy is what refuses this
  // one.
  USERDB_CREDENTIALS weak = {USERDB_CREDENTIAL_PASSWORD, "weak"};
  EXPECT_EQ(UserMgrUserAdd(setup, "jane", &weak), ERR_PASSWORD_POLICY);
  EXPECT_EQ(UserDBUserExists(nullptr, "jane"), 0u);
  // Without the policy anything goes.
  restart();
  EXPECT_EQ(UserMgrCheckPasswordPolicy("jane", "a"), ERR_OK);
}

}  // namespace

// The unnamed namespace is closed above, but its fixture and constants stay visible to the end of
// the file.
TEST_F(UserMgrLogins, TheUserManagementObjectsLeaveTheTreeAtShutdownAndTheirRightsStay) {
  setUpController();
  const char* const objects[] = {USERMGR_OBJECT,
                                 USERMGR_OBJECT_GROUPS,
                                 USERMGR_OBJECT_USERS,
                                 USERMGR_OBJECT_ACCESS_RIGHTS,
                                 USERMGR_OBJECT_GROUPS ".Watch",
                                 USERMGR_OBJECT_GROUPS ".Administrator"};
  for (const char* path : objects) EXPECT_NE(UserMgrObjectGetHandle(path, nullptr), RTS_INVALID_HANDLE) << path;

  // A shutdown (the rights file is stored before) stores nothing more and
  // leaves the device's other objects.
  restart();
  RTS_RESULT result = ERR_FAILED;
  const USERMGR_USER_HANDLE root = UserMgrLoginNew("root", kRootPassword, &result);
  ASSERT_EQ(result, ERR_OK);
  // The management objects were part of the tree before the restart. That "root" may write here
  // and "watch1" may not read shows that their rights came back from the file.
  EXPECT_EQ(UserMgrHasUserAccessRights(USERMGR_OBJECT_USERS, root, USERMGR_RIGHT_WRITE), ERR_OK);
  const USERMGR_USER_HANDLE watcher = login("watch1");
  EXPECT_EQ(UserMgrHasUserAccessRights(USERMGR_OBJECT_USERS, watcher, USERMGR_RIGHT_READ), ERR_NO_ACCESS_RIGHTS);

  // The two steps are called by hand while the device still runs, because the tree must stay
  // readable for the lookups that follow. A full stop would take the object database away as well.
  UserMgrObjectsInitComm();
  ASSERT_EQ(UserMgrObjectsExit3(), ERR_OK);
  for (const char* path : objects) EXPECT_EQ(UserMgrObjectGetHandle(path, nullptr), RTS_INVALID_HANDLE) << path;
  // "Device" is the parent of the removed objects and must stay, as must the settings beside them.
  EXPECT_NE(UserMgrObjectGetHandle("Device", nullptr), RTS_INVALID_HANDLE);
  EXPECT_NE(UserMgrObjectGetHandle("Device.Settings.SecuritySettings", nullptr), RTS_INVALID_HANDLE);
}

TEST_F(UserMgrLogins, ObjectRegistrationThroughTheUserManager) {
  setUpController();
  RTS_RESULT result = ERR_FAILED;
  // Without the flag, "watch1" would get its read right on "Device" here as well, and the refusal
  // checked below would not occur.
  const RTS_HANDLE parent = UserMgrObjectAddWithFlags("Device.Test", OBJECTDB_FLAG_NO_INHERIT, &result);
  ASSERT_EQ(result, ERR_OK);
  // The child is named relative to its parent: its own name is "Part", its full path
  // "Device.Test.Part".
  const RTS_HANDLE child = UserMgrObjectAddChild(parent, "Part", &result);
  ASSERT_EQ(result, ERR_OK);
  char name[64];
  // Passed by address and set to the buffer's capacity first, so the call knows how much room
  // there is.
  RTS_UI32 size = sizeof(name);
  ASSERT_EQ(UserMgrObjectGetName(child, name, &size), ERR_OK);
  EXPECT_STREQ(name, "Part");
  EXPECT_EQ(UserMgrObjectGetFirstChild(parent, &result), child);
  EXPECT_EQ(UserMgrObjectGetNextChild(parent, child, &result), RTS_INVALID_HANDLE);

  // The group's entry with its masks, read back and used by the checks;
  // the parent does not inherit from "Device".
  const RTS_HANDLE watch = UserMgrGroupGetHandle(USERMGR_GROUP_WATCH, &result);
  ASSERT_NE(watch, RTS_INVALID_HANDLE);
  const USERMGR_USER_HANDLE watcher = login("watch1");
  EXPECT_EQ(UserMgrHasUserAccessRights("Device.Test", watcher, USERMGR_RIGHT_READ), ERR_NO_ACCESS_RIGHTS);
  // The entry comes first and the masks are set on it afterwards. They are then tested twice: read
  // back as numbers, and through access checks on the object and its child.
  ASSERT_EQ(UserMgrObjectAddGroup(parent, watch), ERR_OK);
  ASSERT_EQ(UserMgrObjectSetGroupRights(parent, watch, USERMGR_RIGHT_READ | USERMGR_RIGHT_WRITE), ERR_OK);
  ASSERT_EQ(UserMgrObjectSetGroupDeniedRights(parent, watch, USERMGR_RIGHT_EXECUTE), ERR_OK);
  USERMGR_RIGHTS allowed = 0, denied = 0;
  ASSERT_EQ(UserMgrObjectGetGroupRights(parent, watch, &allowed, &denied), ERR_OK);
  EXPECT_EQ(allowed, USERMGR_RIGHT_READ | USERMGR_RIGHT_WRITE);
  EXPECT_EQ(denied, USERMGR_RIGHT_EXECUTE);
  const std::vector<std::string> groups = GroupsOn(parent);
  EXPECT_NE(std::find(groups.begin(), groups.end(), USERMGR_GROUP_WATCH), groups.end());
  // "Part" has no entry of its own and was added without the flag, so the write right reaches it
  // from "Device.Test".
  EXPECT_EQ(UserMgrHasUserAccessRights("Device.Test.Part", watcher, USERMGR_RIGHT_WRITE), ERR_OK);
  EXPECT_EQ(UserMgrHasUserAccessRights("Device.Test", watcher, USERMGR_RIGHT_EXECUTE), ERR_NO_ACCESS_RIGHTS);

  // Committed rights survive a restart; cleared and removed ones are gone.
  ASSERT_EQ(UserMgrObjectsCommit(), ERR_OK);
  restart();
  const USERMGR_USER_HANDLE again = login("watch1");
  EXPECT_EQ(UserMgrHasUserAccessRights("Device.Test.Part", again, USERMGR_RIGHT_WRITE), ERR_OK);
  // The restart ended the handles of the object and the group, so both are looked up again by name
  // before the entries are changed.
  const RTS_HANDLE test = UserMgrObjectGetHandle("Device.Test", nullptr);
  const RTS_HANDLE watchAgain = UserMgrGroupGetHandle(USERMGR_GROUP_WATCH, nullptr);
  ASSERT_EQ(UserMgrObjectRemoveGroup(test, watchAgain), ERR_OK);
  EXPECT_EQ(UserMgrHasUserAccessRights("Device.Test", again, USERMGR_RIGHT_READ), ERR_NO_ACCESS_RIGHTS);
  // The entry is put back so that UserMgrObjectClearRights has something to clear; on an object
  // without entries the empty list below would prove nothing.
  ASSERT_EQ(UserMgrObjectAddGroup(test, watchAgain), ERR_OK);
  ASSERT_EQ(UserMgrObjectSetGroupRights(test, watchAgain, USERMGR_RIGHT_READ), ERR_OK);
  ASSERT_EQ(UserMgrObjectClearRights(test), ERR_OK);
  EXPECT_EQ(GroupsOn(test), std::vector<std::string>{});
  EXPECT_EQ(UserMgrHasUserAccessRights("Device.Test", again, USERMGR_RIGHT_READ), ERR_NO_ACCESS_RIGHTS);
  // Removing the parent takes its child along, which is why the lookup below asks for "Part".
  ASSERT_EQ(UserMgrObjectRemove(test), ERR_OK);
  EXPECT_EQ(UserMgrObjectGetHandle("Device.Test.Part", nullptr), RTS_INVALID_HANDLE);
}

TEST_F(UserMgrLogins, InfoRecordsBelongToTheUserOfTheLogin) {
  setUpController();
  const RTS_UI8 info[USERMGR_USER_INFO_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const RTS_UI32 key = 0x5A5A0001u;
  // Two logins of one user and one of another tell apart whether a record hangs on the login or on
  // the user: "second" must see what "first" stored, and "other" must not.
  const USERMGR_USER_HANDLE first = login("watch1");
  const USERMGR_USER_HANDLE second = login("watch1");
  const USERMGR_USER_HANDLE other = login("svc1");
  EXPECT_EQ(UserMgrUserAddInfoToUser(first, key, nullptr), ERR_PARAMETER);
  // This handle value comes from no login, and the error differs from the one for null data.
  EXPECT_EQ(UserMgrUserAddInfoToUser(UserMgrHandleOf(0x1234u), key, info), ERR_INVALID_HANDLE);
  ASSERT_EQ(UserMgrUserAddInfoToUser(first, key, info), ERR_OK);
  EXPECT_EQ(UserMgrUserAddInfoToUser(second, key, info), ERR_DUPLICATE) << "one record per user and key";
  RTS_UI8 read[USERMGR_USER_INFO_SIZE] = {};
  ASSERT_EQ(UserMgrUserGetInfoOfUser(second, key, read), ERR_OK);
  EXPECT_EQ(memcmp(read, info, sizeof(info)), 0);
  EXPECT_EQ(UserMgrUserGetInfoOfUser(other, key, read), ERR_NO_OBJECT);
  EXPECT_EQ(UserMgrUserGetInfoOfUser(first, key + 1, read), ERR_NO_OBJECT);
  ASSERT_EQ(UserMgrUserAddInfoToUser(other, key, info), ERR_OK);

  // Removed through "first", the record is gone for "second" as well, while the record of "svc1"
  // under the same key stays until the key is removed from all users.
  ASSERT_EQ(UserMgrUserRemoveInfoFromUser(first, key), ERR_OK);
  EXPECT_EQ(UserMgrUserRemoveInfoFromUser(second, key), ERR_NO_OBJECT);
  EXPECT_EQ(UserMgrUserGetInfoOfUser(other, key, read), ERR_OK);
  ASSERT_EQ(UserMgrUserRemoveInfoFromAllUsers(key), ERR_OK);
  EXPECT_EQ(UserMgrUserGetInfoOfUser(other, key, read), ERR_NO_OBJECT);

  // A removed user's records do not reach a new user of the same name.
  ASSERT_EQ(UserMgrUserAddInfoToUser(first, key, info), ERR_OK);
  ASSERT_EQ(UserMgrUserRemove(root_, "watch1"), ERR_OK);
  USERDB_CREDENTIALS credentials = {USERDB_CREDENTIAL_PASSWORD, kUserPassword};
  ASSERT_EQ(UserMgrUserAdd(root_, "watch1", &credentials), ERR_OK);
  EXPECT_EQ(UserMgrUserGetInfoOfUser(login("watch1"), key, read), ERR_NO_OBJECT);
}

TEST_F(UserMgrLogins, AnonymousComponentsGetTemporaryEntriesUntilTheSettingIsOff) {
  setUpController();
  // Taken before the registration. It is the base for the expected list with the temporary group
  // and, at the end, the state that must return.
  const std::vector<std::string> before = GroupsOn(UserMgrObjectGetHandle("Device.Settings", nullptr));
  const USERMGR_ANONYMOUS_ENTRY entries[] = {{"Device.Settings", USERMGR_RIGHT_READ, 0}};
  RTS_RESULT result = ERR_FAILED;
  const RTS_HANDLE reg = UserMgrRegisterAnonymousComponent("Probe", entries, 1, &result);
  ASSERT_EQ(result, ERR_OK);
  // Hostile registrations change nothing.
  const std::string longName(USERMGR_NAME_SIZE, 'x');
  const USERMGR_ANONYMOUS_ENTRY noPath[] = {{nullptr, USERMGR_RIGHT_READ, 0}};
  // A name of USERMGR_NAME_SIZE characters leaves no room for the terminator. The refused
  // registrations come before UserMgrAddAnonymousEntries, so one that had been accepted could
  // still show in the group list below.
  EXPECT_EQ(UserMgrRegisterAnonymousComponent(longName.c_str(), entries, 1, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(UserMgrRegisterAnonymousComponent("Bad", noPath, 1, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(UserMgrRegisterAnonymousComponent(nullptr, entries, 1, &result), RTS_INVALID_HANDLE);
  ASSERT_EQ(UserMgrAddAnonymousEntries(), ERR_OK);

  const char* const anonymous = "AnonymousProbe";
  // The expected list is the old one plus one name, sorted again because GroupsOn() returns sorted
  // names. The temporary user and group carry the component's name "Probe" after "Anonymous".
  std::vector<std::string> withTemporary = before;
  withTemporary.push_back(anonymous);
  std::sort(withTemporary.begin(), withTemporary.end());
  EXPECT_EQ(GroupsOn(UserMgrObjectGetHandle("Device.Settings", nullptr)), withTemporary);
  ASSERT_EQ(UserDBUserExists(nullptr, anonymous), 1u);
  ASSERT_NE(UserMgrGroupGetHandle(anonymous, nullptr), RTS_INVALID_HANDLE);
  // Only logins that allow temporary users may use it.
  USERMGR_USER_HANDLE online = RTS_INVALID_HANDLE;
  // The last argument decides: 0 refuses the temporary user, 1 lets it in with the same empty
  // password.
  EXPECT_EQ(UserMgrLogin(&online, anonymous, "", 0), ERR_NO_ACCESS_RIGHTS);
  USERMGR_USER_HANDLE h = RTS_INVALID_HANDLE;
  ASSERT_EQ(UserMgrLogin(&h, anonymous, "", 1), ERR_OK);
  EXPECT_EQ(UserMgrHasUserAccessRights("Device.Settings", h, USERMGR_RIGHT_READ), ERR_OK);
  EXPECT_EQ(UserMgrHasUserAccessRights("Device.Settings", h, USERMGR_RIGHT_WRITE), ERR_NO_ACCESS_RIGHTS);
  EXPECT_EQ(UserMgrHasUserAccessRights(USERMGR_OBJECT_USERS, h, USERMGR_RIGHT_READ), ERR_NO_ACCESS_RIGHTS);
  EXPECT_EQ(UserMgrUnregisterAnonymousComponent(reg), ERR_OK);
  // A registration handle is spent after its first use; a second call reports it as invalid.
  EXPECT_EQ(UserMgrUnregisterAnonymousComponent(reg), ERR_INVALID_HANDLE);

  // A start with the setting YES keeps them; one with NO removes the
  // temporary group with its entries and the temporary user, and nothing
  // else.
  restart("[CmpUserMgr]\nSECURITY.UserMgmtAllowAnonymous=YES\n");
  EXPECT_EQ(UserDBUserExists(nullptr, anonymous), 1u);
  restart();
  EXPECT_EQ(UserDBUserExists(nullptr, anonymous), 0u);
  EXPECT_EQ(UserMgrGroupGetHandle(anonymous, nullptr), RTS_INVALID_HANDLE);
  EXPECT_EQ(GroupsOn(UserMgrObjectGetHandle("Device.Settings", nullptr)), before)
      << "the other groups keep their entries";
  EXPECT_EQ(UserDBUserExists(nullptr, "root"), 1u);
}

TEST_F(UserMgrLogins, TheResetOriginTakesTheControllerBackToNoUsers) {
  setUpController();
  // The device service's two events, as it creates them.
  const RTS_HANDLE config = EventCreate(EVT_DevResetOriginConfig, CMPID_CmpDevice, nullptr);
  const RTS_HANDLE reset = EventCreate(EVT_DevResetOrigin, CMPID_CmpDevice, nullptr);
  ASSERT_NE(config, RTS_INVALID_HANDLE);
  ASSERT_NE(reset, RTS_INVALID_HANDLE);
  // Called after both events exist, so that the posts below reach the user manager.
  ASSERT_EQ(UserMgrResetInit3(), ERR_OK);
  const USERMGR_USER_HANDLE service = login("svc1");
  // The two zeros are output fields. The answer is read from the same structure directly after the
  // post, so it has to be filled in before EventPostArgs returns.
  auto query = [&](USERMGR_USER_HANDLE h) {
    EVTPARAM_DevResetOriginConfig param = {h, 0, 0};
    EventPostArgs(config, EVTPARAMID_DevResetOriginConfig, EVTVERSION_DevResetOriginConfig, &param);
    return param;
  };
  // The mask names the items to keep, so a cleared bit asks for the reset. The result holds the
  // items that failed, 0 for none.
  auto run = [&](RTS_UI32 keep, USERMGR_USER_HANDLE h) {
    EVTPARAM_DevResetOrigin param = {keep, h, 0};
    EventPostArgs(reset, EVTPARAMID_DevResetOrigin, EVTVERSION_DevResetOrigin, &param);
    return param.ulFailedMask;
  };
  EXPECT_EQ(query(root_).ulSupported, DEV_RESET_ITEM_USER_MANAGEMENT);
  EXPECT_EQ(query(root_).ulDenied, 0u);
  EXPECT_EQ(query(service).ulDenied, DEV_RESET_ITEM_USER_MANAGEMENT);

  // Kept, or refused to a user without the right: nothing changes.
  EXPECT_EQ(run(DEV_RESET_ITEM_USER_MANAGEMENT, root_), 0u);
  // Nothing is kept, so the user management is asked to reset itself; "svc1" lacks the right, and
  // the item comes back as failed. The two checks below show that users and logins are untouched.
  EXPECT_EQ(run(0, service), DEV_RESET_ITEM_USER_MANAGEMENT);
  ASSERT_EQ(UserDBUserExists(nullptr, "root"), 1u);
  ASSERT_EQ(UserMgrHasUserAccessRights("Device", service, USERMGR_RIGHT_READ), ERR_OK);

  // The complement keeps everything except the user management, which makes this the one call that
  // really resets it.
  EXPECT_EQ(run(~DEV_RESET_ITEM_USER_MANAGEMENT, root_), 0u);
  EXPECT_EQ(UserDBUserExists(nullptr, "root"), 0u);
  EXPECT_EQ(UserMgrGroupGetHandle(USERMGR_GROUP_ADMINISTRATOR, nullptr), RTS_INVALID_HANDLE);
  char name[USERMGR_NAME_SIZE];
  // A moment ago this login could still read "Device". The reset has ended it, so the handle
  // itself is invalid rather than short of rights.
  EXPECT_EQ(UserMgrUserGetName(service, name, sizeof(name)), ERR_INVALID_HANDLE) << "every login ended";
  EXPECT_EQ(UserMgrUserGetName(root_, name, sizeof(name)), ERR_INVALID_HANDLE);
  // The next client sets the controller up again, also after a restart.
  RTS_RESULT result = ERR_FAILED;
  UserMgrLoginNew("", "", &result);
  EXPECT_EQ(result, ERR_USERMGMT_SETUP);
  // Undone in reverse order: the user manager lets go of the events before they are deleted, and
  // both are gone before the restart.
  UserMgrResetExit3();
  EventDelete(reset);
  EventDelete(config);
  restart();
  UserMgrLoginNew("", "", &result);
  EXPECT_EQ(result, ERR_USERMGMT_SETUP);
  UserMgrLoginNew("root", kRootPassword, &result);
  // The password is the right one, yet the result is that of a controller without users. The reset
  // therefore also reached the files that the restart reads.
  EXPECT_EQ(result, ERR_NO_USER_DATABASE);
}
