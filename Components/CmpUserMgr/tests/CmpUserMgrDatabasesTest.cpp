// The user manager with its three real providers on a simulated device:
// which interfaces are registered when, names the files cannot carry,
// private files after every write, and concurrent changes and checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CmpUserDBFileFormat.h"
#include "CmpUserMgrInternal.h"
#include "UserMgmtTestDevice.h"

namespace {

// The credentials point at the caller's password text and live on this stack frame, so they serve
// this one call. The provider's result comes back unchanged, without an assertion here, which lets
// a test expect a refusal and lets the worker threads of the concurrency test count failures
// themselves.
RTS_RESULT AddUser(const char* name, const char* password) {
  USERDB_CREDENTIALS credentials = {USERDB_CREDENTIAL_PASSWORD, password};
  return UserDBAddUser(nullptr, name, &credentials);
}
RTS_RESULT CheckUser(const char* name, const char* password) {
  USERDB_CREDENTIALS credentials = {USERDB_CREDENTIAL_PASSWORD, password};
  return UserDBCheckCredentials(nullptr, name, &credentials, nullptr);
}

// Takes the place of the login lookup: handle 1 stands for "root" and every other handle for no
// login. The administrator check can then run without a real login, since it needs just a user
// name to look up in the groups.
const char* LoginUser(USERMGR_USER_HANDLE hUser) {
  return hUser == reinterpret_cast<USERMGR_USER_HANDLE>(1) ? "root" : nullptr;
}

class UserMgrDatabases : public UserMgmtTest {};

// One device passes through the states new, filled, cleared, refilled, restarted and stopped. The
// read getters for users and groups follow whether a database exists, while the edit getters
// already answer on an empty device, because the first user or group is added through them.
TEST_F(UserMgrDatabases, AReadInterfaceIsRegisteredWhileItsDatabaseExists) {
  start();
  EXPECT_EQ(UserMgrUserDB(), nullptr) << "no user database on a new controller";
  EXPECT_EQ(UserMgrGroupDB(), nullptr);
  ASSERT_NE(UserMgrUserDBEdit(), nullptr);
  EXPECT_EQ(UserMgrUserDBFormat(), USERDB_FORMAT_WORD);
  ASSERT_NE(UserMgrGroupDBEdit(), nullptr);
  ASSERT_NE(UserMgrObjectDBEdit(), nullptr);
  EXPECT_NE(UserMgrObjectDB(), nullptr) << "the settings and the log made their objects";

  // The first user is what makes the read interface appear. The check after it is an ASSERT
  // because the forwarding call below uses that interface.
  ASSERT_EQ(AddUser("root", "pw"), ERR_OK);
  ASSERT_NE(UserMgrUserDB(), nullptr);
  ASSERT_EQ(GroupDBAddGroup(nullptr, USERMGR_GROUP_ADMINISTRATOR), ERR_OK);
  ASSERT_NE(UserMgrGroupDB(), nullptr);
  ASSERT_EQ(GroupDBAddMember(nullptr, USERMGR_GROUP_ADMINISTRATOR, "root"), ERR_OK);

  // The user manager's forwarding reaches the providers' own instances.
  USERDB_CREDENTIALS credentials = {USERDB_CREDENTIAL_PASSWORD, "pw"};
  // The pointer to member picks the function of the interface. ERR_PARAMETER differs from the
  // expected ERR_OK, so merely handing this argument back would fail the test. The cast gives the
  // last argument a pointer type, which a bare nullptr would not have in a deduced parameter.
  EXPECT_EQ(UserMgrCallProvider(UserMgrUserDB(), &USERDB_READ_ITF::pfUserDBCheckCredentials, RTS_RESULT{ERR_PARAMETER},
                                "root", &credentials, static_cast<RTS_UI32*>(nullptr)),
            ERR_OK);
  UserMgrSetLoginUserForTests(LoginUser);
  // The answer 1 takes two steps: LoginUser turns handle 1 into "root", and the membership added
  // above makes "root" an administrator.
  EXPECT_EQ(UserMgrIsAdministrator(reinterpret_cast<USERMGR_USER_HANDLE>(1)), 1u);
  UserMgrSetLoginUserForTests(nullptr);
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE object = UserMgrObjectAdd("Ctl.Thing", &result);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_EQ(UserMgrObjectGetHandle("Ctl.Thing", &result), object);
  EXPECT_EQ(UserMgrObjectSetUsedRights(object, 3), ERR_OK);
  EXPECT_EQ(UserMgrObjectRemove(object), ERR_OK);
  EXPECT_EQ(UserMgrObjectGetHandle("Ctl.Thing", &result), RTS_INVALID_HANDLE);

  // A cleared database is none; an added user or group or an import is one
  // again.
  RTS_UI32 size = UserDBExport(nullptr, nullptr, 0, &result);
  // The export runs twice: with no buffer it reports the size, then it fills a string of that
  // size. The image has to be taken before UserDBClear, as the import below restores the users
  // from it.
  std::string image(size, '\0');
  UserDBExport(nullptr, reinterpret_cast<RTS_UI8*>(image.data()), size, &result);
  EXPECT_EQ(UserDBClear(nullptr), ERR_OK);
  EXPECT_EQ(UserMgrUserDB(), nullptr);
  EXPECT_EQ(UserDBImport(nullptr, reinterpret_cast<const RTS_UI8*>(image.data()), size), ERR_OK);
  EXPECT_NE(UserMgrUserDB(), nullptr);
  EXPECT_EQ(GroupDBClear(nullptr), ERR_OK);
  EXPECT_EQ(UserMgrGroupDB(), nullptr);
  EXPECT_EQ(GroupDBAddGroup(nullptr, "Watch"), ERR_OK);
  EXPECT_NE(UserMgrGroupDB(), nullptr);

  // A restart finds both databases; the shutdown unregisters what it must.
  restart();
  EXPECT_NE(UserMgrUserDB(), nullptr);
  EXPECT_NE(UserMgrGroupDB(), nullptr);
  stop();
  // Both databases were found after the restart just above, so a null here comes from stop(). The
  // object database had its two interfaces from the first start on and must lose them as well.
  EXPECT_EQ(UserMgrUserDB(), nullptr);
  EXPECT_EQ(UserMgrGroupDBEdit(), nullptr);
  EXPECT_EQ(UserMgrObjectDB(), nullptr);
  EXPECT_EQ(UserMgrObjectDBEdit(), nullptr);
}

// Names with a character that would split a line, a field or an attribute
// of the files: every add refuses them with ERR_PARAMETER and no file
// changes.
TEST_F(UserMgrDatabases, NamesTheFilesCannotCarryAreRefusedByEveryAdd) {
  start();
  // One user, group, membership and rights entry fill the files first, so that a refused add is
  // compared with real content. "Ctl" and "/dir" stand for the two path styles, split by dots and
  // by slashes.
  ASSERT_EQ(AddUser("jane", "pw"), ERR_OK);
  ASSERT_EQ(GroupDBAddGroup(nullptr, "Service"), ERR_OK);
  ASSERT_EQ(GroupDBAddMember(nullptr, "Service", "jane"), ERR_OK);
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE ctl = ObjectDBAddObject(nullptr, "Ctl", &result);
  RTS_HANDLE dir = ObjectDBAddObject(nullptr, "/dir", &result);
  ASSERT_EQ(ObjectDBAddGroup(nullptr, ctl, GroupDBGetGroup(nullptr, "Service", nullptr)), ERR_OK);
  ASSERT_EQ(ObjectDBStore(nullptr), ERR_OK);
  std::map<std::string, std::string> before;
  // The previous copies belong to the snapshot too: a refused add that still rewrote a database
  // with the same content could show up in the copy alone.
  for (const char* name : {USERDB_FILE, USERDB_FILE_PREVIOUS, GROUPDB_FILE, GROUPDB_FILE_PREVIOUS, OBJECTDB_FILE})
    before[name] = file(name);

  // A comma separates the fields of a database line and a quote ends an attribute of the rights
  // file. Written raw, the CR LF entry would put "u,root,0x0" on a line of its own, in the shape
  // of a record. The empty name comes last and yields the paths "Ctl." and "/dir//sub".
  const std::string hostile[] = {"a,b",       "say\"hi\"",  "cr\rname", "lf\nname", "crlf\r\nu,root,0x0",
                                 "tab\tname", "esc\x1b[2J", "del\x7f",  "bell\x07", ""};
  for (const std::string& name : hostile) {
    SCOPED_TRACE(UserDBPrintableName(name));
    EXPECT_EQ(AddUser(name.c_str(), "pw"), ERR_PARAMETER);
    EXPECT_EQ(GroupDBAddGroup(nullptr, name.c_str()), ERR_PARAMETER);
    EXPECT_EQ(GroupDBAddMember(nullptr, "Service", name.c_str()), ERR_PARAMETER);
    EXPECT_EQ(ObjectDBAddObject(nullptr, ("Ctl." + name).c_str(), &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    // Here the name sits in the middle of the path, so checking the last part "sub" alone would
    // not be enough to refuse it.
    EXPECT_EQ(ObjectDBAddObject(nullptr, ("/dir/" + name + "/sub").c_str(), &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(ObjectDBAddChild(nullptr, dir, name.c_str(), &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(UserMgrObjectAdd(("Ctl." + name).c_str(), &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
  }
  // The object tree reaches its file through a store. Without this call an object wrongly left in
  // the tree by a refused add would not show in the comparison.
  ASSERT_EQ(ObjectDBStore(nullptr), ERR_OK);
  for (const auto& [name, text] : before) EXPECT_EQ(file(name), text) << name;
  EXPECT_EQ(UserDBUserExists(nullptr, "a,b"), 0u);

  // The rights of such a directory are those of the nearest object.
  UserMgrSetLoginUserForTests([](USERMGR_USER_HANDLE) -> const char* { return "jane"; });
  ASSERT_EQ(ObjectDBAddGroup(nullptr, dir, GroupDBGetGroup(nullptr, "Service", nullptr)), ERR_OK);
  ASSERT_EQ(ObjectDBSetGroupRights(nullptr, dir, GroupDBGetGroup(nullptr, "Service", nullptr), 1), ERR_OK);
  // allowed starts at 0 and has to end at 1, the right just given to "Service" on "/dir". No
  // object "/dir/a,b" exists, so that value can come from its parent alone.
  RTS_UI32 allowed = 0, denied = 0;
  EXPECT_EQ(ObjectDBGetEffectiveRights(nullptr, "/dir/a,b", reinterpret_cast<RTS_HANDLE>(1), &allowed, &denied),
            ERR_OK);
  RTS_UI32 dirAllowed = 1, dirDenied = 1;
  EXPECT_EQ(ObjectDBGetEffectiveRights(nullptr, "/dir", reinterpret_cast<RTS_HANDLE>(1), &dirAllowed, &dirDenied),
            ERR_OK);
  EXPECT_EQ(allowed, 1u);
  EXPECT_EQ(allowed, dirAllowed);
  EXPECT_EQ(denied, dirDenied);
  UserMgrSetLoginUserForTests(nullptr);
}

// A name that looks like an attribute stays a name in the rights file: its
// group's rights read back as they were written.
TEST_F(UserMgrDatabases, AGroupNamedLikeAnAttributeGrantsNothingOnReload) {
  start();
  // Blanks and equals signs are accepted in a name, unlike commas and quotes. A reader that
  // searched the line for " rights=" without minding the quotes would take full rights and no
  // denial from inside the name.
  const char* forged = "x rights=0xffffffff deniedrights=0x00000000";
  ASSERT_EQ(GroupDBAddGroup(nullptr, forged), ERR_OK);
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE ctl = ObjectDBAddObject(nullptr, "Ctl", &result);
  ASSERT_EQ(ObjectDBAddGroup(nullptr, ctl, GroupDBGetGroup(nullptr, forged, nullptr)), ERR_OK);
  ASSERT_EQ(ObjectDBSetGroupDeniedRights(nullptr, ctl, GroupDBGetGroup(nullptr, forged, nullptr), 0xFFFFFFFF), ERR_OK);
  restart();
  ctl = ObjectDBGetObject(nullptr, "Ctl", &result);
  // The start values are the opposite of what is expected, 0 granted and 0xFFFFFFFF denied, so
  // both outputs must really be written. The object and group handles are looked up again because
  // the restart lies between.
  RTS_UI32 rights = 1, denied = 0;
  ASSERT_EQ(ObjectDBGetGroupRights(nullptr, ctl, GroupDBGetGroup(nullptr, forged, nullptr), &rights, &denied), ERR_OK);
  EXPECT_EQ(rights, 0u);
  EXPECT_EQ(denied, 0xFFFFFFFFu);
}

// Every write leaves the databases and their copies for the runtime alone,
// also where another tool wrote the files before.
TEST_F(UserMgrDatabases, EveryWriteLeavesTheFilesPrivate) {
  // The files are in place before start(), so the device loads them as found. Mode 0644 lets group
  // and others read them; the 0600 expected later must therefore come from the writes under test.
  writeFile(USERDB_FILE, WithChecksum({USERDB_FILE_HEADER}));
  writeFile(GROUPDB_FILE, WithChecksum({GROUPDB_FILE_HEADER, "g,Service,0x0"}));
  writeFile(OBJECTDB_FILE, OBJECTDB_FILE_HEADER "\r\n<object name=\"Ctl\"/>\r\n");
  for (const char* name : {USERDB_FILE, GROUPDB_FILE, OBJECTDB_FILE})
    std::filesystem::permissions(device_.host(std::string("NAND/") + name), std::filesystem::perms(0644));
  start();
  RTS_RESULT result = ERR_OK;
  std::string users, groups;
  // The auto parameter lets one lambda serve the user and the group export. The text belongs to
  // the caller, because the import afterwards reads from its memory.
  auto image = [&](auto exportFunction, std::string* text) {
    const RTS_UI32 size = exportFunction(nullptr, nullptr, 0, &result);
    text->assign(size, '\0');
    exportFunction(nullptr, reinterpret_cast<RTS_UI8*>(text->data()), size, &result);
  };
  USERDB_CREDENTIALS other = {USERDB_CREDENTIAL_PASSWORD, "other"};
  const std::vector<const char*> userFiles = {USERDB_FILE, USERDB_FILE_PREVIOUS};
  const std::vector<const char*> groupFiles = {GROUPDB_FILE, GROUPDB_FILE_PREVIOUS};
  const std::vector<const char*> rightsFiles = {OBJECTDB_FILE};
  // The rows run in order and build on each other: "jane" must exist before her flags and password
  // change, "john" is added to be removed, and "Watch" exists before its member. A new row has to
  // fit the state left by the one before it.
  const struct {
    const char* what;
    std::function<RTS_RESULT()> write;
    // A reference, so the three vectors above must outlive the table.
    const std::vector<const char*>& files;
  } writes[] = {
      {"add user", [] { return AddUser("jane", "pw"); }, userFiles},
      {"set flags", [] { return UserDBSetUserFlags(nullptr, "jane", 0x2000); }, userFiles},
      {"set password time", [] { return UserDBSetPasswordTime(nullptr, "jane", 5); }, userFiles},
      {"set credentials", [&] { return UserDBSetCredentials(nullptr, "jane", &other); }, userFiles},
      {"add user again", [] { return AddUser("john", "pw"); }, userFiles},
      {"remove user", [] { return UserDBRemoveUser(nullptr, "john"); }, userFiles},
      {"import users",
       [&] {
         // The export happens when the row runs, not when the table is built, so the image holds
         // the users as the earlier rows left them.
         image(UserDBExport, &users);
         return UserDBImport(nullptr, reinterpret_cast<const RTS_UI8*>(users.data()),
                             static_cast<RTS_UI32>(users.size()));
       },
       userFiles},
      {"add group", [] { return GroupDBAddGroup(nullptr, "Watch"); }, groupFiles},
      {"add member", [] { return GroupDBAddMember(nullptr, "Watch", "jane"); }, groupFiles},
      {"set group flags", [] { return GroupDBSetGroupFlags(nullptr, "Watch", 1); }, groupFiles},
      {"remove member", [] { return GroupDBRemoveMember(nullptr, "Watch", "jane"); }, groupFiles},
      {"remove group", [] { return GroupDBRemoveGroup(nullptr, "Watch"); }, groupFiles},
      {"import groups",
       [&] {
         image(GroupDBExport, &groups);
         return GroupDBImport(nullptr, reinterpret_cast<const RTS_UI8*>(groups.data()),
                              static_cast<RTS_UI32>(groups.size()));
       },
       groupFiles},
      {"store rights", [] { return ObjectDBStore(nullptr); }, rightsFiles},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    ASSERT_EQ(w.write(), ERR_OK);
    for (const char* name : w.files) EXPECT_EQ(mode(name), 0600u) << name;
    // An import file must not remain after a write, whichever row ran, since it would be one more
    // copy of the data.
    EXPECT_FALSE(exists(USERDB_FILE_IMPORT));
    EXPECT_FALSE(exists(GROUPDB_FILE_IMPORT));
  }
}

// The device directory of a test on the host's memory file system when it
// has one, where the many writes of a long test cost little.
struct MemoryTemporaryDirectory {
  MemoryTemporaryDirectory() {
    if (const char* old = getenv("TMPDIR")) saved = old;
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  }
  ~MemoryTemporaryDirectory() {
    if (saved.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", saved.c_str(), 1);
  }
  std::string saved;
};

// The order of the bases matters. The temporary directory comes first, so TMPDIR is set before the
// test device is constructed and is restored after the device is destroyed.
class UserMgrDatabasesConcurrency : private MemoryTemporaryDirectory, public UserMgmtTest {};

// One task removes and adds users, memberships and a group again and again
// while another checks credentials and memberships of the same names: a
// removal never frees a record that a check still uses (the sanitizer
// builds watch the memory), and every answer is one of the two states.
TEST_F(UserMgrDatabasesConcurrency, RemovalsAndChecksOfTheSameNamesRunSafelyTogether) {
  constexpr int kRounds = 10000;
  start();
  // The cost has to be set before the users are added. Adds and checks together hash about 20,000
  // passwords in this test, so the scrypt cost decides how long it runs.
  UserDBSetScryptCostForTests(2);
  const char* names[] = {"u0", "u1", "u2", "u3"};
  for (const char* name : names) ASSERT_EQ(AddUser(name, "pw"), ERR_OK);
  for (const char* group : {"G", "H"}) ASSERT_EQ(GroupDBAddGroup(nullptr, group), ERR_OK);
  for (const char* name : names) ASSERT_EQ(GroupDBAddMember(nullptr, "G", name), ERR_OK);
  // A lambda turned into a function pointer cannot capture, hence its own list of names; static
  // keeps the returned pointer valid. Handle 5 gives 5 % 4 = 1, which is "u1".
  UserMgrSetLoginUserForTests([](USERMGR_USER_HANDLE h) -> const char* {
    static const char* users[] = {"u0", "u1", "u2", "u3"};
    return users[reinterpret_cast<RTS_UINTPTR>(h) % 4];
  });

  std::atomic<int> unexpected{0};
  std::thread changer([&] {
    for (int i = 0; i < kRounds; i++) {
      const char* name = names[i % 4];
      // This thread is the one writer, so each of its steps must succeed. Every removal is
      // followed by an add, which leaves the user present at the end of a round, as the checks
      // after the join need.
      if (UserDBRemoveUser(nullptr, name) != ERR_OK || AddUser(name, "pw") != ERR_OK) unexpected++;
      if (GroupDBRemoveMember(nullptr, "G", name) != ERR_OK || GroupDBAddMember(nullptr, "G", name) != ERR_OK)
        unexpected++;
      if (GroupDBRemoveGroup(nullptr, "H") != ERR_OK || GroupDBAddGroup(nullptr, "H") != ERR_OK ||
          GroupDBAddMember(nullptr, "H", name) != ERR_OK)
        unexpected++;
    }
  });
  std::thread checker([&] {
    for (int i = 0; i < kRounds; i++) {
      // One name ahead of the changer at the same count: at i = 3 the changer works on "u3" and
      // this thread on "u0". The threads do not keep step, so they also meet on one name.
      const char* name = names[(i + 1) % 4];
      const RTS_RESULT checked = CheckUser(name, "pw");
      // ERR_OK is the state with the user, ERR_NO_ACCESS_RIGHTS the gap between removal and add.
      // The flags below read 0 in both states.
      if (checked != ERR_OK && checked != ERR_NO_ACCESS_RIGHTS) unexpected++;
      if (UserDBGetUserFlags(nullptr, name, nullptr) != 0) unexpected++;
      for (const char* group : {"G", "H"}) {
        const RTS_HANDLE g = GroupDBGetGroup(nullptr, group, nullptr);
        // "H" may vanish between the lookup and this call, or be missing already at the lookup, so
        // ERR_PARAMETER counts as a valid answer beside member and not member.
        const RTS_RESULT member = GroupDBIsMember(nullptr, g, name);
        if (member != ERR_OK && member != ERR_FAILED && member != ERR_PARAMETER) unexpected++;
        UserMgrIsGroupMember(g, reinterpret_cast<USERMGR_USER_HANDLE>(static_cast<RTS_UINTPTR>(i)));
      }
      // The name of a group that stays (a name handed out by pointer is
      // valid while its group exists).
      char buffer[USERDB_NAME_SIZE];
      // The changer leaves the group "G" itself in place, so its name must be readable in each
      // round. The buffer is compared after ERR_OK alone, as it has no initial content.
      if (UserMgrGroupGetName(GroupDBGetGroup(nullptr, "G", nullptr), buffer, sizeof buffer) != ERR_OK ||
          std::string(buffer) != "G")
        unexpected++;
    }
  });
  changer.join();
  checker.join();
  UserMgrSetLoginUserForTests(nullptr);
  EXPECT_EQ(unexpected.load(), 0);
  for (const char* name : names) EXPECT_EQ(CheckUser(name, "pw"), ERR_OK);
  restart();
  for (const char* name : names) EXPECT_EQ(CheckUser(name, "pw"), ERR_OK) << "the last state was written";
}

}  // namespace
