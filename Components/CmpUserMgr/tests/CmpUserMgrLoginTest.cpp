// Logins and rights checks of the user manager with its real providers: the
// empty-name login before and after the first user, credential logins of
// known, unknown and built-in names, the default rights of the four groups,
// a removed user's open login, the login lock's scopes and the password
// policy.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "CmpUserMgrInternal.h"
#include "UserMgmtTestDevice.h"

namespace {

constexpr const char* kRootPassword = "R00t-Secret-1";
constexpr const char* kUserPassword = "Us3r-Secret-2";

struct Member {
  const char* user;
  const char* group;
};
const Member kMembers[] = {
    {"watch1", USERMGR_GROUP_WATCH}, {"svc1", USERMGR_GROUP_SERVICE}, {"dev1", USERMGR_GROUP_DEVELOPER}};

class UserMgrLogins : public UserMgmtTest {
 protected:
  // The controller as its first user leaves it: "root" the administrator,
  // the default groups and rights, and one user in each other group.
  void setUpController() {
    start();
    RTS_RESULT result = ERR_FAILED;
    setup_ = UserMgrLoginNew("", "", &result);
    ASSERT_EQ(result, ERR_USERMGMT_SETUP);
    USERDB_CREDENTIALS root = {USERDB_CREDENTIAL_PASSWORD, kRootPassword};
    ASSERT_EQ(UserMgrUserAdd(setup_, "root", &root), ERR_OK);
    ASSERT_EQ(UserMgrCreateDefaultDatabase(), ERR_OK);
    ASSERT_EQ(GroupDBAddMember(nullptr, USERMGR_GROUP_ADMINISTRATOR, "root"), ERR_OK);
    root_ = UserMgrLoginNew("root", kRootPassword, &result);
    ASSERT_EQ(result, ERR_OK);
    for (const Member& m : kMembers) {
      USERDB_CREDENTIALS credentials = {USERDB_CREDENTIAL_PASSWORD, kUserPassword};
      ASSERT_EQ(UserMgrUserAdd(root_, m.user, &credentials), ERR_OK) << m.user;
      ASSERT_EQ(UserMgrGroupAddUser(root_, m.group, m.user), ERR_OK) << m.user;
    }
  }
  USERMGR_USER_HANDLE login(const char* user) {
    RTS_RESULT result = ERR_FAILED;
    USERMGR_USER_HANDLE h = UserMgrLoginNew(user, kUserPassword, &result);
    EXPECT_EQ(result, ERR_OK) << user;
    return h;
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
  EXPECT_EQ(UserMgrHasUserAccessRights(USERMGR_OBJECT, h, USERMGR_RIGHT_READ), ERR_USERMGMT_SETUP);

  // Without enforcement the same login may do everything.
  restart("[CmpUserMgr]\nSECURITY.UserMgmtEnforce=NO\n");
  const USERMGR_USER_HANDLE open = UserMgrLoginNew("", "", &result);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_EQ(UserMgrHasUserAccessRights("Device.PlcLogic", open, USERMGR_RIGHT_WRITE), ERR_OK);
}

TEST_F(UserMgrLogins, CredentialLoginsOfKnownUnknownAndBuiltInNames) {
  setUpController();
  const std::string internal = UserMgrInternalName();
  ASSERT_EQ(internal.size(), 40u);
  EXPECT_EQ(internal.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct Case {
    std::string user, password;
    RTS_RESULT expected;
  };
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
  EXPECT_NE(UserMgrUserAdd(root_, internal.c_str(), &credentials), ERR_OK);
  EXPECT_EQ(UserDBUserExists(nullptr, internal.c_str()), 0u);
}

TEST_F(UserMgrLogins, EachGroupGetsItsDefaultRights) {
  setUpController();
  std::map<std::string, USERMGR_USER_HANDLE> logins = {{"root", root_}};
  for (const Member& m : kMembers) logins[m.user] = login(m.user);
  struct Case {
    const char* user;
    const char* object;
    USERMGR_RIGHTS rights;
    RTS_RESULT expected;
  };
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
  ASSERT_EQ(UserMgrHasUserAccessRights("Device", watcher, USERMGR_RIGHT_READ), ERR_OK);
  ASSERT_EQ(UserMgrUserRemove(root_, "watch1"), ERR_OK);
  EXPECT_EQ(UserMgrHasUserAccessRights("Device", watcher, USERMGR_RIGHT_READ), ERR_NO_ACCESS_RIGHTS);
  char name[USERMGR_NAME_SIZE];
  EXPECT_NE(UserMgrUserGetName(watcher, name, sizeof(name)), ERR_OK);

  // A new user of the same name starts without the old one's groups.
  USERDB_CREDENTIALS credentials = {USERDB_CREDENTIAL_PASSWORD, kUserPassword};
  ASSERT_EQ(UserMgrUserAdd(root_, "watch1", &credentials), ERR_OK);
  const USERMGR_USER_HANDLE again = login("watch1");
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
    for (int i = 0; i < kMaxRetries - 1; i++) {
      UserMgrLoginNew(c.user, "wrong", &result);
      EXPECT_EQ(result, ERR_NO_ACCESS_RIGHTS) << c.scope << " " << c.user << " try " << i;
    }
    // The empty name and password count nothing.
    UserMgrLoginNew("", "", &result);
    UserMgrLoginNew(c.user, "wrong", &result);
    EXPECT_EQ(result, c.locked ? ERR_LOGIN_BLOCKED : ERR_NO_ACCESS_RIGHTS) << c.scope << " " << c.user;
    const char* right = strcmp(c.user, "root") == 0 ? kRootPassword : kUserPassword;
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
  USERDB_CREDENTIALS weak = {USERDB_CREDENTIAL_PASSWORD, "weak"};
  EXPECT_EQ(UserMgrUserAdd(setup, "jane", &weak), ERR_PASSWORD_POLICY);
  EXPECT_EQ(UserDBUserExists(nullptr, "jane"), 0u);
  // Without the policy anything goes.
  restart();
  EXPECT_EQ(UserMgrCheckPasswordPolicy("jane", "a"), ERR_OK);
}

}  // namespace
