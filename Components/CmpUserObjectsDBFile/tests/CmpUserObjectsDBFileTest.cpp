// The object tree on a simulated device: effective rights, paths and
// searches, the used-rights table, the rights file read and written, and
// the interface's answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CmpUserDBFileFormat.h"
#include "UserMgmtTestDevice.h"

namespace {

// Logins 1 to 4: root (Administrator), jane (A and B), john (A), nobody.
const char* LoginUser(USERMGR_USER_HANDLE hUser) {
  // The handle's integer value is the login's number. A handle outside 1 to 4 gives null, which
  // the rights test prints as "-" in its trace.
  switch (reinterpret_cast<RTS_UINTPTR>(hUser)) {
    case 1:
      return "root";
    case 2:
      return "jane";
    case 3:
      return "john";
    case 4:
      return "nobody";
    default:
      return nullptr;
  }
}
const auto kRoot = reinterpret_cast<RTS_HANDLE>(1);
const auto kJane = reinterpret_cast<RTS_HANDLE>(2);
const auto kJohn = reinterpret_cast<RTS_HANDLE>(3);
const auto kNobody = reinterpret_cast<RTS_HANDLE>(4);

// The header and the lines of the tests' own objects of a rights file.
std::string OwnLines(const std::string& text) {
  std::string own;
  size_t at = 0;
  // Cuts the text at each CR LF and keeps the line end with its line, so a line that ends in a
  // bare LF shows up as a difference. After the last CR LF, find answers npos and the loop ends
  // with "at" behind it.
  for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = text.substr(at, end + 2 - at);
    // The header is recognized by its position 0 alone. The prefix leaves out the closing quote,
    // so "Ctl.Hidden" is kept as well as "Ctl".
    if (at == 0 || line.rfind("<object name=\"Ctl", 0) == 0 || line.rfind("<object name=\"/", 0) == 0) own += line;
  }
  // Whatever follows the last CR LF is kept too, so a last line without its line end makes the
  // comparison fail.
  return own + text.substr(at);
}

// Fixture for the object tree: the constructor puts LoginUser in place of the login lookup and the
// destructor takes it out again, so it does not outlast the test. The helpers build groups and
// rights through the public interface, and Tree() turns the result into texts that can be compared
// in one step.
class ObjectDBTest : public UserMgmtTest {
 protected:
  ObjectDBTest() { UserMgrSetLoginUserForTests(LoginUser); }
  ~ObjectDBTest() override { UserMgrSetLoginUserForTests(nullptr); }

  void addGroups() {
    // The groups come first because the members are added to them by name. The helper returns void
    // because ASSERT_EQ leaves the function with a plain return.
    for (const char* g : {"Administrator", "A", "B"}) ASSERT_EQ(GroupDBAddGroup(nullptr, g), ERR_OK);
    for (const auto& [g, u] : {std::pair{"Administrator", "root"}, {"A", "jane"}, {"B", "jane"}, {"A", "john"}})
      ASSERT_EQ(GroupDBAddMember(nullptr, g, u), ERR_OK);
  }
  static RTS_HANDLE Group(const char* name) { return GroupDBGetGroup(nullptr, name, nullptr); }
  static RTS_HANDLE Add(const char* path) {
    // Preset to a failure, so a call that does not write its result is noticed. The handle is
    // returned even when the expectation failed.
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = ObjectDBAddObject(nullptr, path, &result);
    EXPECT_EQ(result, ERR_OK) << path;
    return h;
  }
  static void Grant(RTS_HANDLE object, const char* group, RTS_UI32 rights, RTS_UI32 denied) {
    // The entry has to exist before its rights are set: setting rights for a group without an
    // entry on the object answers ERR_PARAMETER. An entry that exists already is no error here.
    ASSERT_EQ(ObjectDBAddGroup(nullptr, object, Group(group)), ERR_OK);
    ASSERT_EQ(ObjectDBSetGroupRights(nullptr, object, Group(group), rights), ERR_OK);
    ASSERT_EQ(ObjectDBSetGroupDeniedRights(nullptr, object, Group(group), denied), ERR_OK);
  }
  static std::string Path(RTS_HANDLE object) {
    char path[OBJECTDB_PATH_SIZE];
    RTS_UI32 size = sizeof path;
    // The size goes in as the room of the buffer. A failed call gives "?", which no expected path
    // equals.
    return ObjectDBGetObjectPath(nullptr, object, path, &size) == ERR_OK ? path : "?";
  }
  static RTS_HANDLE Get(const char* path) { return ObjectDBGetObject(nullptr, path, nullptr); }
  // Every object of the tests' roots "Ctl" and "/" (the settings and the log
  // register theirs below "Device") as "path [group=rights/denied ...]
  // flags", in creation order.
  static std::vector<std::string> Tree() {
    std::vector<std::string> tree;
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE o = ObjectDBGetFirstObject(nullptr, &result); o != RTS_INVALID_HANDLE;
         o = ObjectDBGetNextObject(nullptr, o, &result)) {
      std::string line = Path(o);
      // Skips the objects that other components register at start, so the expected lists name the
      // test's own objects only.
      if (line.rfind("Ctl", 0) != 0 && line[0] != '/') continue;
      for (RTS_HANDLE g = ObjectDBGetFirstGroup(nullptr, o, &result); g != RTS_INVALID_HANDLE;
           g = ObjectDBGetNextGroup(nullptr, o, g, &result)) {
        RTS_UI32 rights = 0, denied = 0;
        ObjectDBGetGroupRights(nullptr, o, g, &rights, &denied);
        // A name of 59 characters with two values of eight hex digits needs 1 + 59 + 1 + 8 + 1 + 8
        // = 78 characters and the terminator; snprintf would cut anything longer.
        char entry[96];
        snprintf(entry, sizeof entry, " %s=%x/%x", GroupDBGetGroupName(nullptr, g, nullptr), rights, denied);
        line += entry;
      }
      RTS_UI32 flags = 0;
      ObjectDBGetObjectFlags(nullptr, o, &flags);
      // Flags of 0 are left out, so the expected text of a plain object is just its path and
      // groups.
      if (flags != 0) line += " flags=" + std::to_string(flags);
      tree.push_back(line);
    }
    return tree;
  }
};

// The effective rights of each login on each path of one tree.
TEST_F(ObjectDBTest, EffectiveRightsFollowTheNearestLevelThatMentionsABit) {
  start();
  RTS_UI32 allowed = 0, denied = 0;
  // No rights file and no group entry yet: every path without an object is
  // allowed everything.
  EXPECT_EQ(ObjectDBGetEffectiveRights(nullptr, "Nothing.Here", kNobody, &allowed, &denied), ERR_OK);
  EXPECT_EQ(allowed, 0xFFFFFFFFu);
  EXPECT_EQ(denied, 0u);
  EXPECT_EQ(ObjectDBIsInUse(), 0u);

  addGroups();
  // These objects are added before the grants on purpose. A child takes over its parent's group
  // entries when it is created, so adding them later would give them entries with rights 0 that
  // the cases do not expect.
  RTS_HANDLE device = Add("Device");
  RTS_HANDLE logic = Add("Device.PlcLogic");
  Add("Device.PlcLogic.App");
  RTS_HANDLE x509 = Add("Device.X509");
  RTS_HANDLE shield = ObjectDBAddObjectWithFlags(nullptr, "Device.Shield", OBJECTDB_FLAG_NO_INHERIT, nullptr);
  // Value 3 leaves bits 1 and 2 in use. The grant of 0xFFFFFFFF further down is therefore cut to
  // 3, and the other bits come out as denied.
  ASSERT_EQ(ObjectDBSetUsedRights(nullptr, x509, 3), ERR_OK);
  Grant(device, "A", 0x5, 0);       // A: read and 4 on the device
  Grant(logic, "B", 0x8, 0x4);      // B: 8 granted, 4 denied nearer
  Grant(logic, "A", 0x0, 0x8);      // A denies 8 on the same level as B's grant
  Grant(x509, "A", 0xFFFFFFFF, 0);  // beyond the used rights
  EXPECT_EQ(ObjectDBIsInUse(), 1u) << "group entries exist";

  // Worked case, jane on "Device.PlcLogic.App": the level of PlcLogic has B granting 8 and denying
  // 4 and A denying 8, so 8 is allowed and 4 denied. Device then grants 5 through A, of which 4 is
  // already decided and only 1 is new. The result is 8 + 1 = 9 allowed and 4 denied.
  const struct {
    const char* path;
    RTS_HANDLE user;
    RTS_RESULT result;
    RTS_UI32 allowed, denied;
  } cases[] = {
      {"Device.X509", kRoot, ERR_OK, 3, ~3u},  // Administrator: the used rights
      {"Device", kRoot, ERR_OK, 0xFFFFFFFF, 0},
      {"Device", kJohn, ERR_OK, 0x5, 0},                 // A's grant
      {"Device.PlcLogic.App", kJohn, ERR_OK, 0x5, 0x8},  // A grants 5 above and denies 8 nearer
      {"Device.PlcLogic.App", kJane, ERR_OK, 0x9, 0x4},  // B's denial of 4 is nearer; grant beats denial of 8
      {"Device.PlcLogic.Unknown.Deeper", kJane, ERR_OK, 0x9, 0x4},  // no object: the nearest one's rights
      {"Device.X509", kJohn, ERR_OK, 0x3, ~3u},                     // bits the object does not use are denied
      {"Device.Shield", kJohn, ERR_OK, 0, 0},                       // flag 2 shields it from Device
      {"Device", kNobody, ERR_OK, 0, 0},
      {"Elsewhere.Root", kJohn, ERR_PARAMETER, 0, 0},  // no object on the path while rights exist
      {"Device", RTS_INVALID_HANDLE, ERR_PARAMETER, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + (LoginUser(c.user) ? LoginUser(c.user) : "-"));
    // The pattern shows that both values are written even when the call fails: "Elsewhere.Root"
    // answers ERR_PARAMETER and still has to give 0 and 0. Without a user the outputs are not
    // compared.
    allowed = denied = 0x5A5A5A5A;
    EXPECT_EQ(ObjectDBGetEffectiveRights(nullptr, c.path, c.user, &allowed, &denied), c.result);
    if (c.user != RTS_INVALID_HANDLE) {
      EXPECT_EQ(allowed, c.allowed);
      EXPECT_EQ(denied, c.denied);
    }
  }
  EXPECT_EQ(ObjectDBCheckRights(nullptr, "Device.PlcLogic.App", kJane, 0x9), ERR_OK);
  // 0xC is 8 + 4. Jane has 8 but not 4, and one missing bit is enough to refuse the whole request.
  EXPECT_EQ(ObjectDBCheckRights(nullptr, "Device.PlcLogic.App", kJane, 0xC), ERR_NO_ACCESS_RIGHTS);
  // With rights in use, a path without any object gives the computation's own error instead of
  // ERR_NO_ACCESS_RIGHTS, so a caller can tell the two apart.
  EXPECT_EQ(ObjectDBCheckRights(nullptr, "Elsewhere", kJane, 1), ERR_PARAMETER);
  EXPECT_EQ(ObjectDBCheckRights(nullptr, nullptr, kJane, 1), ERR_PARAMETER);
  EXPECT_EQ(ObjectDBGetEffectiveRights(nullptr, "Device", kJane, nullptr, &denied), ERR_PARAMETER);

  // The used rights of a path outlive its object.
  ASSERT_EQ(ObjectDBRemoveObject(nullptr, x509), ERR_OK);
  x509 = Add("Device.X509");
  RTS_UI32 used = 0;
  ASSERT_EQ(ObjectDBGetUsedRights(nullptr, x509, &used), ERR_OK);
  EXPECT_EQ(used, 0xFFFFFFFFu) << "a new object uses every right";
  // The call succeeds although 7 is not taken: the 3 set for this path before the removal is still
  // recorded and applies again from here on. Before this call the new object answered with all
  // bits.
  EXPECT_EQ(ObjectDBSetUsedRights(nullptr, x509, 0x7), ERR_OK);
  ASSERT_EQ(ObjectDBGetUsedRights(nullptr, x509, &used), ERR_OK);
  EXPECT_EQ(used, 3u) << "the first value stays";
  RTS_HANDLE fresh = Add("Device.Fresh");
  // Path "Device.Fresh" has no recorded value that could apply, and 0 is not taken as a first one.
  EXPECT_EQ(ObjectDBSetUsedRights(nullptr, fresh, 0), ERR_NO_OBJECT) << "no value yet";
  (void)shield;
}

TEST_F(ObjectDBTest, DottedAndSlashPathsNameObjectsOfTheirOwnTree) {
  start();
  // A directory named like the device's root object.
  RTS_HANDLE directory = Add("/Device");
  // Adding "/Device" has created the root object "/" along the way; nobody added it by itself.
  RTS_HANDLE slashRoot = Get("/");
  ASSERT_NE(slashRoot, RTS_INVALID_HANDLE);
  EXPECT_EQ(Get("./Device"), directory);
  EXPECT_NE(Get("Device"), directory) << "a dotted path never names the directory";
  RTS_HANDLE logic = Add("Device.PlcLogic");
  EXPECT_NE(ObjectDBGetParent(nullptr, logic, nullptr), directory);
  EXPECT_EQ(Path(logic), "Device.PlcLogic");
  // "Device.PlcLogic" exists, but the slash path looks below the directory "/Device", which has no
  // such child.
  EXPECT_EQ(Get("/Device/PlcLogic"), RTS_INVALID_HANDLE) << "nor a slash path an object outside its tree";
  EXPECT_EQ(Path(directory), "/Device");

  // Three segments from nothing: three objects numbered one after the other.
  RTS_HANDLE c = Add("A.B.C");
  // The ids are compared with each other and not with fixed numbers, since the objects registered
  // at start have taken ids before.
  RTS_UI32 idA = 0, idB = 0, idC = 0;
  ObjectDBGetObjectId(nullptr, Get("A"), &idA);
  ObjectDBGetObjectId(nullptr, Get("A.B"), &idB);
  ObjectDBGetObjectId(nullptr, c, &idC);
  EXPECT_EQ(idB, idA + 1);
  EXPECT_EQ(idC, idB + 1);
  // Adding a path that exists answers with the existing object and no error.
  EXPECT_EQ(Add("A.B.C"), c);
  EXPECT_EQ(Get("B.C"), c) << "a dotted path's first segment is found at any depth of its tree";

  // A slash path is searched from "/" down, whatever lies deeper.
  Add("/x/dir/sub");
  // Only "/x/dir/sub" exists at this point. The dotted search above would find such a deeper
  // match, the slash search must not.
  EXPECT_EQ(Get("/dir/sub"), RTS_INVALID_HANDLE);
  RTS_HANDLE sub = Add("/dir/sub");
  EXPECT_EQ(Path(sub), "/dir/sub");
  EXPECT_EQ(Get("dir/sub"), sub);
  EXPECT_EQ(Path(Add("/name.ext")), "/name.ext") << "'.' is an ordinary character below \"/\"";
  // A null buffer asks for the size alone, terminator included: "/dir/sub" has 8 characters, so 9
  // is answered.
  RTS_UI32 size = 0;
  EXPECT_EQ(ObjectDBGetObjectPath(nullptr, sub, nullptr, &size), ERR_OK);
  EXPECT_EQ(size, 9u);
  char small[4];
  size = sizeof small;
  EXPECT_EQ(ObjectDBGetObjectPath(nullptr, sub, small, &size), ERR_BUFFERSIZE);
  // The array is not initialized, so the zeros prove that the failed call cleared the whole buffer
  // and left no cut path in it.
  EXPECT_EQ(std::string(small, 4), std::string(4, '\0'));
  size = 0;
  EXPECT_EQ(ObjectDBGetObjectName(nullptr, sub, nullptr, &size), ERR_OK);
  EXPECT_EQ(size, 4u);

  // Paths that do not fit.
  RTS_RESULT result = ERR_OK;
  // "Long." and 251 characters make 256, over the 254 that a full path may have.
  EXPECT_EQ(ObjectDBAddObject(nullptr, ("Long." + std::string(251, 'l')).c_str(), &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_BUFFERSIZE);
  EXPECT_EQ(ObjectDBAddObject(nullptr, "Device..Empty", &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER);
  // The name alone would fit with its 250 characters. With "Device.PlcLogic" (15) and the dot the
  // full path has 266, and that is the length that counts.
  EXPECT_EQ(ObjectDBAddChild(nullptr, logic, std::string(250, 'c').c_str(), &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_BUFFERSIZE);
}

TEST_F(ObjectDBTest, ChildrenInheritTheParentsGroupsAndGoWithIt) {
  start();
  addGroups();
  RTS_HANDLE device = Add("Ctl");
  Grant(device, "A", 1, 0);
  Grant(device, "B", 2, 0);
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE child = ObjectDBAddChild(nullptr, device, "Child", &result);
  ASSERT_EQ(result, ERR_OK);
  EXPECT_EQ(ObjectDBAddChild(nullptr, device, "Child", &result), child);
  EXPECT_EQ(ObjectDBAddChild(nullptr, RTS_INVALID_HANDLE, "Child", &result), child) << "anywhere, for no parent";
  RTS_HANDLE grandchild = Add("Ctl.Child.Grand");
  // Only the groups are taken over, with rights and denied rights of 0, and not the parent's
  // values 1 and 2. The grandchild gets its entries from the child in the same way.
  EXPECT_EQ(Tree(),
            (std::vector<std::string>{"Ctl A=1/0 B=2/0", "Ctl.Child A=0/0 B=0/0", "Ctl.Child.Grand A=0/0 B=0/0"}));
  RTS_HANDLE first = ObjectDBGetFirstChild(nullptr, device, &result);
  EXPECT_EQ(first, child);
  // The grandchild exists but is not listed, as only direct children count. The end of the list is
  // ERR_NO_OBJECT, which differs from the ERR_PARAMETER for a missing parent below.
  EXPECT_EQ(ObjectDBGetNextChild(nullptr, device, first, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NO_OBJECT);
  EXPECT_EQ(ObjectDBGetNextChild(nullptr, RTS_INVALID_HANDLE, first, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER);

  EXPECT_EQ(ObjectDBAddGroup(nullptr, child, Group("A")), ERR_OK) << "an entry exists already";
  // "Administrator" is a known group but has no entry on this object, and that makes both calls
  // fail.
  EXPECT_EQ(ObjectDBRemoveGroup(nullptr, child, Group("Administrator")), ERR_PARAMETER);
  EXPECT_EQ(ObjectDBSetGroupRights(nullptr, child, Group("Administrator"), 1), ERR_PARAMETER);
  EXPECT_EQ(ObjectDBRemoveGroup(nullptr, child, Group("A")), ERR_OK);
  // Clearing takes the entries away and does not just set them to 0, so the grandchild appears
  // without any group in the next comparison.
  EXPECT_EQ(ObjectDBClearRights(nullptr, grandchild), ERR_OK);
  EXPECT_EQ(Tree(), (std::vector<std::string>{"Ctl A=1/0 B=2/0", "Ctl.Child B=0/0", "Ctl.Child.Grand"}));

  // Removing an object removes those below it; their handles are no
  // objects any more.
  ASSERT_EQ(ObjectDBRemoveObject(nullptr, child), ERR_OK);
  EXPECT_EQ(Tree(), std::vector<std::string>{"Ctl A=1/0 B=2/0"});
  // The grandchild went with its parent. Its old handle is looked up in the tree and refused, so
  // holding on to it gives an error and not access to a freed record.
  EXPECT_EQ(ObjectDBRemoveObject(nullptr, grandchild), ERR_PARAMETER);
  RTS_UI32 used = 0;
  EXPECT_EQ(ObjectDBGetUsedRights(nullptr, grandchild, &used), ERR_PARAMETER);
  EXPECT_EQ(ObjectDBRemoveObject(nullptr, RTS_INVALID_HANDLE), ERR_PARAMETER);
  EXPECT_EQ(ObjectDBClearAllRights(nullptr), ERR_OK);
  EXPECT_EQ(Tree(), std::vector<std::string>{"Ctl"});
}

// The rights file: what each line gives, for lines written here and by
// others, damaged ones among them.
TEST_F(ObjectDBTest, RightsFilesAndTheirOddLines) {
  // The path has 304 characters and its unit 14 + 304 + 3 = 321. That is within the reader's 511,
  // so it is the path limit that refuses the object and the next line is still read.
  const std::string long300 = "Ctl." + std::string(300, 'o');
  const std::string group60(60, 'G');
  // Each case gives the text between the header and the last line end, the expected Tree() and the
  // log messages that must appear. Two lines for one object add up: flags 3 and 4 give 7. Text
  // inside a quoted name is never an attribute, so the group "A rights=0xffffffff" is merely an
  // unknown group and is skipped.
  struct Case {
    const char* what;
    std::string lines;
    std::vector<std::string> tree;
    std::vector<std::string> messages;
  } cases[] = {
      {"an unknown group",
       "<object name=\"Ctl\"/>,<group name=\"Nope\" rights=0x1/>,<group name=\"A\" rights=0x3/>",
       {"Ctl A=3/0"},
       {}},
      {"a property attribute",
       "<object name=\"Ctl\" property=\"3\"/>\r\n<object name=\"Ctl\" property=\"4\"/>",
       {"Ctl flags=7"},
       {}},
      {"a name over 255 bytes",
       "<object name=\"" + long300 + "\"/>,<group name=\"A\" rights=0x1/>\r\n<object name=\"Ctl\"/>",
       {"Ctl"},
       {}},
      {"a group name over 59 characters",
       "<object name=\"Ctl\"/>,<group name=\"" + group60 + "\" rights=0x1/>",
       {"Ctl"},
       {"Group name '" + group60.substr(0, 59) + "' was shortened."}},
      {"an empty line", "<object name=\"Ctl\"/>\r\n\r\n<object name=\"After\"/>", {"Ctl"}, {}},
      {"a forged attribute in a name",
       "<object name=\"Ctl\"/>,<group name=\"A rights=0xffffffff\" rights=0x00000000 deniedrights=0x00000000/>,"
       "<group name=\"B\" rights=0x00000001 deniedrights=0x00000002/>",
       {"Ctl B=1/2"},
       {}},
      {"attributes in another order",
       "<object name=\"Ctl\"/>,<group deniedrights=0x4 name=\"A\" rights=0x2/>",
       {"Ctl A=2/4"},
       {}},
      {"comment characters in a quoted path",
       "<object name=\"/dir#1;x\"/>,<group name=\"A\" rights=0x1/>",
       {"/", "/dir#1;x A=1/0"},
       {}},
      {"a unit over the reader's size",
       "<object name=\"Ctl\"/>\r\n<object name=\"X\" " + std::string(600, ' ') + "/>\r\n<object name=\"After\"/>",
       {"Ctl"},
       {}},
      {"a name the file cannot carry", "<object name=\"Dev,ice\"/>\r\n<object name=\"Ctl\"/>", {"Ctl"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The device has to be down before the files are replaced: a shutdown with rights in use
    // writes the tree and would overwrite the prepared file.
    stop();
    std::filesystem::remove(device_.host("NAND/" OBJECTDB_FILE));
    std::filesystem::remove(device_.host("NAND/" GROUPDB_FILE));
    // The group database knows only A and B, which makes "Nope" and the shortened name of 59
    // characters unknown groups. It carries a checksum, while the rights file below is written
    // without one.
    writeFile(GROUPDB_FILE, WithChecksum({GROUPDB_FILE_HEADER, "g,A,0x0", "g,B,0x0"}));
    writeFile(OBJECTDB_FILE, OBJECTDB_FILE_HEADER "\r\n" + c.lines + "\r\n");
    start();
    EXPECT_EQ(Tree(), c.tree);
    EXPECT_EQ(ObjectDBIsInUse(), 1u) << "a loaded file puts the rights in use";
    // Only the presence of the listed messages is checked; an empty list does not claim that the
    // log is quiet.
    for (const std::string& message : c.messages) EXPECT_TRUE(CMTestLogContains(message)) << message;
  }
}

TEST_F(ObjectDBTest, TheTreeIsStoredWholeAndReadBack) {
  start();
  addGroups();
  RTS_HANDLE device = Add("Ctl");
  Grant(device, "A", 0x9, 0xFFFFFFF6);
  // Created after the grant, so it starts with an entry for A with rights 0. The two flags
  // together are written as property="3".
  ObjectDBAddObjectWithFlags(nullptr, "Ctl.Hidden", OBJECTDB_FLAG_HIDDEN | OBJECTDB_FLAG_NO_INHERIT, nullptr);
  Grant(Add("/"), "B", 1, 0xFFFFFFFE);
  Add("/dir/sub");
  ASSERT_EQ(ObjectDBStore(nullptr), ERR_OK);
  std::string stored = file(OBJECTDB_FILE);
  // The lines stand in creation order, with parents before their children. An object without flags
  // has no property attribute, and both values have eight hex digits.
  const std::string expected = OBJECTDB_FILE_HEADER
      "\r\n"
      "<object name=\"Ctl\"/>,<group name=\"A\" rights=0x00000009 deniedrights=0xfffffff6/>\r\n"
      "<object name=\"Ctl.Hidden\" property=\"3\"/>,<group name=\"A\" rights=0x00000000 deniedrights=0x00000000/>\r\n"
      "<object name=\"/\"/>,<group name=\"B\" rights=0x00000001 deniedrights=0xfffffffe/>\r\n"
      "<object name=\"/dir\"/>,<group name=\"B\" rights=0x00000000 deniedrights=0x00000000/>\r\n"
      "<object name=\"/dir/sub\"/>,<group name=\"B\" rights=0x00000000 deniedrights=0x00000000/>\r\n";
  EXPECT_EQ(OwnLines(stored), expected);
  EXPECT_EQ(mode(OBJECTDB_FILE), 0600u);
  // The replacement file must be gone after a successful store, as it has taken the place of the
  // old file.
  EXPECT_FALSE(exists(OBJECTDB_FILE SYSFILE_REPLACE_SUFFIX));

  // Written again at shutdown, because rights are in use, and read back.
  restart();
  EXPECT_EQ(Tree(), (std::vector<std::string>{"Ctl A=9/fffffff6", "Ctl.Hidden A=0/0 flags=3", "/ B=1/fffffffe",
                                              "/dir B=0/0", "/dir/sub B=0/0"}));
  stop();
  // The start added the objects of the groups (the user manager's own).
  EXPECT_EQ(OwnLines(file(OBJECTDB_FILE)), OwnLines(stored));
  EXPECT_NE(file(OBJECTDB_FILE).find("<object name=\"Device.UserManagement.Groups.A\"/>"), std::string::npos);
  // Taken again because the file now also has the lines of the user manager's objects. The
  // comparison after the failed store is made on the whole text.
  stored = file(OBJECTDB_FILE);

  // A file that cannot be written keeps the old one.
  std::filesystem::create_directories(device_.host("NAND/" OBJECTDB_FILE SYSFILE_REPLACE_SUFFIX "/x"));
  // A directory now stands under the replacement file's name, so that file cannot be created. The
  // entry "x" keeps the directory from being empty, and so from being removed by a plain delete.
  start();
  // Makes the tree differ from the file; otherwise an unchanged file would not show that the store
  // left it alone.
  Add("Ctl.More");
  EXPECT_EQ(ObjectDBStore(nullptr), ERR_NO_OBJECT);
  EXPECT_EQ(file(OBJECTDB_FILE), stored);
  // Frees the name again, so that the steps and the shutdown after it can write.
  std::filesystem::remove_all(device_.host("NAND/" OBJECTDB_FILE SYSFILE_REPLACE_SUFFIX));

  EXPECT_EQ(ObjectDBClear(nullptr), ERR_OK);
  EXPECT_FALSE(exists(OBJECTDB_FILE));
  EXPECT_EQ(Tree().front(), "Ctl") << "the objects stay, without their entries";
}

TEST_F(ObjectDBTest, WithoutAFileAndEntriesNothingIsWrittenAtShutdown) {
  start();
  Add("Device.PlcLogic");
  // Objects alone do not put the rights in use; that takes a group entry, a loaded file or the
  // call to ObjectDBSetModified below.
  EXPECT_EQ(ObjectDBIsInUse(), 0u);
  stop();
  EXPECT_FALSE(exists(OBJECTDB_FILE));
  start();
  EXPECT_EQ(ObjectDBSetModified(nullptr), ERR_OK);
  EXPECT_EQ(ObjectDBIsInUse(), 1u);
}

// A group removed while its entries stay on objects: a group made later
// (which may get the removed group's handle) gets none of its rights, and
// the rights file keeps none of them.
TEST_F(ObjectDBTest, ARemovedGroupsRightsNeverPassToALaterGroup) {
  start();
  addGroups();
  RTS_HANDLE ctl = Add("Ctl");
  Grant(ctl, "B", 0xFF, 0);
  // Kept because the name cannot be looked up after the removal. It only serves the message that
  // tells whether the handle was given out again.
  const RTS_HANDLE removed = Group("B");
  ASSERT_EQ(GroupDBRemoveGroup(nullptr, "B"), ERR_OK);
  // The new group is made right after the removal, which gives the old handle the best chance of
  // being reused. John, a member of "Late", would then get 0xFF if the entry were matched by its
  // handle alone.
  ASSERT_EQ(GroupDBAddGroup(nullptr, "Late"), ERR_OK);
  ASSERT_EQ(GroupDBAddMember(nullptr, "Late", "john"), ERR_OK);
  RTS_UI32 allowed = 0, denied = 0;
  ASSERT_EQ(ObjectDBGetEffectiveRights(nullptr, "Ctl", kJohn, &allowed, &denied), ERR_OK);
  EXPECT_EQ(allowed, 0u) << (Group("Late") == removed ? "the same handle" : "another handle");
  ASSERT_EQ(ObjectDBStore(nullptr), ERR_OK);
  EXPECT_EQ(OwnLines(file(OBJECTDB_FILE)), OBJECTDB_FILE_HEADER "\r\n<object name=\"Ctl\"/>\r\n");
  // The second check runs on a tree read from the file, so it also covers an entry that might have
  // survived in writing.
  restart();
  ASSERT_EQ(ObjectDBGetEffectiveRights(nullptr, "Ctl", kJohn, &allowed, &denied), ERR_OK);
  EXPECT_EQ(allowed, 0u);
}

}  // namespace
