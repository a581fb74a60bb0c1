// The group database on a simulated device: groups and members written to
// the file and read back, damaged files, shared user names, long member
// lists, failed writes, import and export, and the interface's answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CmpUserDBFileFormat.h"
#include "UserMgmtTestDevice.h"

namespace {

// Drives the group database through its interface functions on a simulated device and checks the
// groups in memory, the exact text of the files and the result codes. Groups() flattens the list
// into strings, so one comparison covers names, members and their order. The database reads its
// file at a start, so the tests use restart(), or stop() and start() around prepared files, to see
// what was stored. Failed writes are provoked through the host directory behind the device.
class GroupDBTest : public UserMgmtTest {
 protected:
  // "group: member member ..." for every group in list order.
  static std::vector<std::string> Groups() {
    std::vector<std::string> groups;
    RTS_RESULT result = ERR_OK;
    // The walk ends on RTS_INVALID_HANDLE; the code left in result at the end of the list is not
    // looked at.
    for (RTS_HANDLE g = GroupDBGetFirstGroup(nullptr, &result); g != RTS_INVALID_HANDLE;
         g = GroupDBGetNextGroup(nullptr, g, &result)) {
      std::string line = GroupDBGetGroupName(nullptr, g, &result);
      line += ":";
      // Reset for each group, because GroupDBGetFirstMember refuses a position other than
      // RTS_INVALID_HANDLE.
      RTS_HANDLE position = RTS_INVALID_HANDLE;
      for (const char* m = GroupDBGetFirstMember(nullptr, g, &position, &result); m != nullptr;
           m = GroupDBGetNextMember(nullptr, g, &position, &result))
        line += std::string(" ") + m;
      groups.push_back(line);
    }
    return groups;
  }
  void removeDatabaseFiles() {
    // The older user file goes too, so that a following start finds only what the test writes
    // itself. A name that does not exist is no error for remove.
    for (const char* name : {GROUPDB_FILE, GROUPDB_FILE_PREVIOUS, ".UserMgmtDB.csv"})
      std::filesystem::remove(device_.host(std::string("NAND/") + name));
  }
};

TEST_F(GroupDBTest, GroupsAndMembersAreWrittenInTheFileFormat) {
  start();
  ASSERT_EQ(GroupDBAddGroup(nullptr, "Service"), ERR_OK);
  ASSERT_EQ(GroupDBAddGroup(nullptr, "Watch"), ERR_OK);
  ASSERT_EQ(GroupDBAddGroup(nullptr, "Developer"), ERR_OK);
  // Watch gets no member on purpose: the file must then show its "g" line but no "a" line.
  ASSERT_EQ(GroupDBAddMember(nullptr, "Service", "jane"), ERR_OK);
  ASSERT_EQ(GroupDBAddMember(nullptr, "Service", "john"), ERR_OK);
  ASSERT_EQ(GroupDBAddMember(nullptr, "Developer", "jane"), ERR_OK);
  // Any flag but USERMGR_FLAG_TEMPORARY, whose groups the user manager
  // removes at every start while anonymous login is off.
  ASSERT_EQ(GroupDBSetGroupFlags(nullptr, "Watch", 0x0100), ERR_OK);
  // All "g" lines come before the "a" lines, both in the order in which the groups were added. The
  // flags are padded to eight hex digits, so 0x0100 appears as 0x00000100.
  EXPECT_EQ(file(GROUPDB_FILE),
            WithChecksum({"GroupDB,FileVersion,2", "g,Service,0x00000000", "g,Watch,0x00000100",
                          "g,Developer,0x00000000", "a,Service,u=jane,u=john", "a,Developer,u=jane"}));
  EXPECT_EQ(mode(GROUPDB_FILE), 0600u);
  EXPECT_EQ(mode(GROUPDB_FILE_PREVIOUS), 0600u);

  // A member added twice is one membership, and nothing is written.
  const std::string before = file(GROUPDB_FILE), previous = file(GROUPDB_FILE_PREVIOUS);
  EXPECT_EQ(GroupDBAddMember(nullptr, "Service", "jane"), ERR_OK);
  // The current file alone would prove little, since writing the same content again leaves it
  // equal. The previous file still holds the state before the flags were set, and a further write
  // would replace it.
  EXPECT_EQ(file(GROUPDB_FILE), before);
  EXPECT_EQ(file(GROUPDB_FILE_PREVIOUS), previous);

  restart();
  EXPECT_EQ(Groups(), (std::vector<std::string>{"Service: jane john", "Watch:", "Developer: jane"}));
  RTS_RESULT result = ERR_FAILED;
  EXPECT_EQ(GroupDBGetGroupFlags(nullptr, GroupDBGetGroup(nullptr, "Watch", nullptr), &result), 0x0100u);
  EXPECT_EQ(file(GROUPDB_FILE), before) << "read, not written";
}

TEST_F(GroupDBTest, DamagedFilesAndOddLines) {
  // Prev occurs in no current file below, so finding it in the list shows that the previous file
  // was loaded instead.
  const std::string previous = WithChecksum({GROUPDB_FILE_HEADER, "g,Prev,0x0"});
  const std::string long300(300, 'g');
  // The current file's text, the groups expected after the start and the messages the log must
  // contain; an empty message list checks nothing. A bad file as a whole leads to the previous
  // one, while an odd line costs only itself. In "U=jane,x=joe,u=john,uu=jim,u=jane" the key's
  // case does not matter, x and uu are passed over and the second jane is dropped, which leaves
  // "A: jane john". The name of 300 characters is cut to 59 in the "g" and the "a" line alike, so
  // its member is still found.
  struct Case {
    const char* what;
    std::string current;
    std::vector<std::string> groups;
    std::vector<std::string> messages;
  } cases[] = {
      {"a wrong checksum",
       GROUPDB_FILE_HEADER "\r\ng,A,0x0\r\nChecksum,0x00000000",
       {"Prev:"},
       {"File CRC not valid."}},
      {"no checksum line", GROUPDB_FILE_HEADER "\r\ng,A,0x0", {"Prev:"}, {"File CRC not valid."}},
      {"another version",
       WithChecksum({"GroupDB,FileVersion,1", "g,A,0x0"}),
       {"Prev:"},
       {"Wrong file version detected."}},
      {"a group named in \"a\" lines only",
       WithChecksum({GROUPDB_FILE_HEADER, "g,A,0x0", "a,B,u=jane", "a,A,u=john"}),
       {"A: john"},
       {}},
      {"\"U=\" members and other fields",
       WithChecksum({GROUPDB_FILE_HEADER, "g,A,0x0", "a,A,U=jane,x=joe,u=john,uu=jim,u=jane"}),
       {"A: jane john"},
       {}},
      {"a name over 255 bytes",
       WithChecksum({GROUPDB_FILE_HEADER, "g," + long300 + ",0x1", "a," + long300 + ",u=jane"}),
       {long300.substr(0, 59) + ": jane"},
       {"Group name '" + long300.substr(0, 59) + "' was shortened."}},
      {"a line without flags", WithChecksum({GROUPDB_FILE_HEADER, "g,A", "g,B,0x0"}), {"B:"}, {}},
      {"a group named like the checksum line",
       WithChecksum({GROUPDB_FILE_HEADER, "g,Checksum,0x0", "a,Checksum,u=x"}),
       {"Checksum: x"},
       {}},
      {"lines after the checksum line",
       WithChecksum({GROUPDB_FILE_HEADER, "g,A,0x0"}) + "\r\na,A,u=intruder",
       {"A:"},
       {}},
      {"a control character in a name",
       WithChecksum({GROUPDB_FILE_HEADER, "g,A\x07,0x0", "g,B,0x0", "a,B,u=j\x01"}),
       {"B:"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The files are exchanged while the device is stopped, because the database reads them only at
    // the start.
    stop();
    removeDatabaseFiles();
    writeFile(GROUPDB_FILE, c.current);
    writeFile(GROUPDB_FILE_PREVIOUS, previous);
    start();
    EXPECT_EQ(Groups(), c.groups);
    for (const std::string& message : c.messages) EXPECT_TRUE(CMTestLogContains(message)) << message;
  }
}

// A group whose members do not fit one line of the reader goes on in
// further lines of the group, so that a reload finds every member.
TEST_F(GroupDBTest, ManyMembersStayWithinTheReadersLineSize) {
  start();
  ASSERT_EQ(GroupDBAddGroup(nullptr, "Operators"), ERR_OK);
  std::vector<std::string> members;
  for (int i = 0; i < 30; i++) {
    // The number makes each name unique and shows its place in the order. Names are 57 or 58
    // characters long, 60 or 61 with ",u=", so the 30 members take 10 * 60 + 20 * 61 = 1820
    // characters.
    members.push_back(std::to_string(i) + std::string(56, 'm'));
    ASSERT_EQ(GroupDBAddMember(nullptr, "Operators", members.back().c_str()), ERR_OK);
  }
  const std::string text = file(GROUPDB_FILE);
  size_t at = 0, lines = 0;
  // Visits the lines that end in CR LF, so the checksum line, which has none, is neither tested
  // nor counted. The next search starts two characters on, behind the CR LF.
  for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2, lines++) {
    EXPECT_LE(end - at, USERDB_LINE_READ_SIZE - 2u);
    // Each further member line has to repeat the group's name, as the reader takes every line by
    // itself.
    EXPECT_TRUE(text.compare(at, 2, "g,") == 0 || text.compare(at, 12, "a,Operators,") == 0 ||
                text.compare(at, 7, "GroupDB") == 0);
  }
  // The header, the "g" line and a single "a" line would make three; more than three proves that
  // the members were split.
  EXPECT_GT(lines, 3u);
  restart();
  std::string expected = "Operators:";
  for (const std::string& m : members) expected += " " + m;
  EXPECT_EQ(Groups(), std::vector<std::string>{expected});
}

TEST_F(GroupDBTest, AUserInSeveralGroupsIsOneSharedName) {
  start();
  for (const char* g : {"A", "B", "C"}) {
    ASSERT_EQ(GroupDBAddGroup(nullptr, g), ERR_OK);
    ASSERT_EQ(GroupDBAddMember(nullptr, g, "jane"), ERR_OK);
  }
  // Three memberships share one entry, which counts them. The steps below take the count from 3 to
  // 2, 1 and 0.
  EXPECT_EQ(GroupDBGetUserNameReferencesForTests("jane"), 3u);
  EXPECT_EQ(GroupDBRemoveMember(nullptr, "A", "jane"), ERR_OK);
  // The second removal finds no membership and must not release the name again, or the count
  // checked next would be 1 instead of 2.
  EXPECT_EQ(GroupDBRemoveMember(nullptr, "A", "jane"), ERR_NO_OBJECT);
  EXPECT_EQ(GroupDBGetUserNameReferencesForTests("jane"), 2u);
  EXPECT_EQ(GroupDBRemoveGroup(nullptr, "B"), ERR_OK) << "with its memberships";
  EXPECT_EQ(GroupDBGetUserNameReferencesForTests("jane"), 1u);
  EXPECT_EQ(GroupDBRemoveMember(nullptr, "C", "jane"), ERR_OK);
  EXPECT_EQ(GroupDBGetUserNameReferencesForTests("jane"), 0u) << "the entry is freed";
  EXPECT_EQ(Groups(), (std::vector<std::string>{"A:", "C:"}));
  EXPECT_EQ(file(GROUPDB_FILE), WithChecksum({GROUPDB_FILE_HEADER, "g,A,0x00000000", "g,C,0x00000000"}))
      << "no \"a\" line for a group without members";
}

TEST_F(GroupDBTest, TheInterfacesAnswers) {
  start();
  ASSERT_EQ(GroupDBAddGroup(nullptr, "A"), ERR_OK);
  ASSERT_EQ(GroupDBAddGroup(nullptr, "Empty"), ERR_OK);
  ASSERT_EQ(GroupDBAddMember(nullptr, "A", "jane"), ERR_OK);
  RTS_RESULT result = ERR_OK;
  const RTS_HANDLE a = GroupDBGetGroup(nullptr, "A", &result);
  ASSERT_EQ(result, ERR_OK);
  const RTS_HANDLE empty = GroupDBGetGroup(nullptr, "Empty", &result);
  // An address that is neither a group's record nor RTS_INVALID_HANDLE, to show that a foreign
  // handle is recognised and answered with an error.
  RTS_HANDLE bogus = &result;
  EXPECT_EQ(GroupDBGetGroup(nullptr, "a", &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NO_OBJECT) << "names compare with their case";
  EXPECT_EQ(GroupDBGetGroup(nullptr, nullptr, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER);
  EXPECT_EQ(GroupDBGetNextGroup(nullptr, bogus, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_INVALID_HANDLE);
  // Empty was added last, so a valid handle without a successor gives ERR_NO_OBJECT, unlike the
  // foreign handle above.
  EXPECT_EQ(GroupDBGetNextGroup(nullptr, empty, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NO_OBJECT);
  EXPECT_EQ(GroupDBGetGroupName(nullptr, bogus, &result), nullptr);
  EXPECT_EQ(result, ERR_INVALID_HANDLE);
  EXPECT_EQ(GroupDBGetGroupFlags(nullptr, bogus, &result), 0u);
  EXPECT_EQ(result, ERR_INVALID_HANDLE);

  EXPECT_EQ(GroupDBIsMember(nullptr, a, "jane"), ERR_OK);
  EXPECT_EQ(GroupDBIsMember(nullptr, a, "Jane"), ERR_FAILED);
  EXPECT_EQ(GroupDBIsMember(nullptr, bogus, "jane"), ERR_FAILED);
  EXPECT_EQ(GroupDBIsMember(nullptr, RTS_INVALID_HANDLE, "jane"), ERR_PARAMETER);
  EXPECT_EQ(GroupDBIsMember(nullptr, a, nullptr), ERR_PARAMETER);

  RTS_HANDLE position = bogus;
  EXPECT_EQ(GroupDBGetFirstMember(nullptr, a, &position, &result), nullptr);
  EXPECT_EQ(result, ERR_PARAMETER) << "the position must be -1";
  position = RTS_INVALID_HANDLE;
  EXPECT_EQ(GroupDBGetFirstMember(nullptr, empty, &position, &result), nullptr);
  EXPECT_EQ(result, ERR_NO_OBJECT);
  EXPECT_EQ(GroupDBGetFirstMember(nullptr, bogus, &position, &result), nullptr);
  EXPECT_EQ(result, ERR_INVALID_HANDLE);
  // The position is not set again here: the two failed calls before must have left it at
  // RTS_INVALID_HANDLE, or this call would be refused.
  ASSERT_STREQ(GroupDBGetFirstMember(nullptr, a, &position, &result), "jane");
  const RTS_HANDLE link = position;
  EXPECT_EQ(GroupDBGetNextMember(nullptr, a, &position, &result), nullptr);
  EXPECT_EQ(result, ERR_NO_OBJECT);
  EXPECT_EQ(position, link) << "unchanged at the end";
  // The position still names the membership of jane in A, which does not belong to Empty.
  EXPECT_EQ(GroupDBGetNextMember(nullptr, empty, &position, &result), nullptr);
  EXPECT_EQ(result, ERR_PARAMETER) << "a link of another group";

  EXPECT_EQ(GroupDBAddGroup(nullptr, nullptr), ERR_PARAMETER);
  EXPECT_EQ(GroupDBAddGroup(nullptr, ""), ERR_PARAMETER);
  EXPECT_EQ(GroupDBAddGroup(nullptr, "A"), ERR_DUPLICATE);
  // A name may have 59 characters; one of 60 is refused and not shortened as in a file. The next
  // line makes sure that no group with the cut name was left behind.
  EXPECT_EQ(GroupDBAddGroup(nullptr, std::string(60, 'x').c_str()), ERR_BUFFERSIZE);
  EXPECT_EQ(GroupDBGetGroup(nullptr, std::string(59, 'x').c_str(), &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(GroupDBRemoveGroup(nullptr, "B"), ERR_NO_OBJECT);
  // For an unknown group this function answers ERR_PARAMETER, where removing the group or adding a
  // member answers ERR_NO_OBJECT.
  EXPECT_EQ(GroupDBSetGroupFlags(nullptr, "B", 1), ERR_PARAMETER);
  EXPECT_EQ(GroupDBAddMember(nullptr, "B", "jane"), ERR_NO_OBJECT);
  EXPECT_EQ(GroupDBAddMember(nullptr, "A", nullptr), ERR_PARAMETER);
  EXPECT_EQ(GroupDBRemoveMember(nullptr, "A", "john"), ERR_NO_OBJECT);
  EXPECT_EQ(GroupDBRemoveMember(nullptr, nullptr, "john"), ERR_PARAMETER);

  EXPECT_EQ(GroupDBClear(nullptr), ERR_OK);
  EXPECT_EQ(GroupDBGetFirstGroup(nullptr, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NO_OBJECT);
  // Clearing deletes both files and does not write an empty database; a remaining previous file
  // could bring the groups back at the next start.
  EXPECT_FALSE(exists(GROUPDB_FILE));
  EXPECT_FALSE(exists(GROUPDB_FILE_PREVIOUS));
}

TEST_F(GroupDBTest, AnImportReplacesTheGroupsAndAFailedWriteKeepsThem) {
  start();
  ASSERT_EQ(GroupDBAddGroup(nullptr, "New"), ERR_OK);
  ASSERT_EQ(GroupDBAddMember(nullptr, "New", "jane"), ERR_OK);
  RTS_RESULT result = ERR_FAILED;
  // Without a buffer the export only answers the size needed. The second call fills exactly that
  // many bytes, with no terminating zero counted.
  const RTS_UI32 size = GroupDBExport(nullptr, nullptr, 0, &result);
  ASSERT_EQ(result, ERR_OK);
  std::string image(size, '\0');
  ASSERT_EQ(GroupDBExport(nullptr, reinterpret_cast<RTS_UI8*>(image.data()), size, &result), size);
  EXPECT_EQ(image, file(GROUPDB_FILE));
  // Memory now holds Old and the image holds New, so the list shows at once whether an import took
  // effect.
  ASSERT_EQ(GroupDBRemoveGroup(nullptr, "New"), ERR_OK);
  ASSERT_EQ(GroupDBAddGroup(nullptr, "Old"), ERR_OK);

  std::string damaged = image;
  // The replacement has the same length, so the size stays right and only the checksum no longer
  // fits.
  damaged.replace(damaged.find("jane"), 4, "joan");
  EXPECT_EQ(GroupDBImport(nullptr, reinterpret_cast<const RTS_UI8*>(damaged.data()), size), ERR_FAILED);
  EXPECT_EQ(Groups(), std::vector<std::string>{"Old:"});

  // Puts a directory with content where the name with the replace suffix would have to be a file,
  // so the writes below fail.
  std::filesystem::create_directories(device_.host("NAND/" GROUPDB_FILE SYSFILE_REPLACE_SUFFIX "/x"));
  const std::string before = file(GROUPDB_FILE);
  EXPECT_NE(GroupDBImport(nullptr, reinterpret_cast<const RTS_UI8*>(image.data()), size), ERR_OK);
  // Each kind of change is tried once while writing fails. None may stay in memory: no Other, no
  // jane in Old, flags still 0 and not 5, and Old still there.
  EXPECT_NE(GroupDBAddGroup(nullptr, "Other"), ERR_OK);
  EXPECT_NE(GroupDBAddMember(nullptr, "Old", "jane"), ERR_OK);
  EXPECT_NE(GroupDBSetGroupFlags(nullptr, "Old", 5), ERR_OK);
  EXPECT_NE(GroupDBRemoveGroup(nullptr, "Old"), ERR_OK);
  EXPECT_EQ(Groups(), std::vector<std::string>{"Old:"});
  EXPECT_EQ(GroupDBGetGroupFlags(nullptr, GroupDBGetGroup(nullptr, "Old", nullptr), &result), 0u);
  EXPECT_EQ(file(GROUPDB_FILE), before);
  std::filesystem::remove_all(device_.host("NAND/" GROUPDB_FILE SYSFILE_REPLACE_SUFFIX));

  // The same image is accepted once the directory is gone, so the refusal above came from the
  // write and not from the image.
  ASSERT_EQ(GroupDBImport(nullptr, reinterpret_cast<const RTS_UI8*>(image.data()), size), ERR_OK);
  EXPECT_EQ(Groups(), std::vector<std::string>{"New: jane"});
  // The import file is only a step on the way and must not remain after a success.
  EXPECT_FALSE(exists(GROUPDB_FILE_IMPORT));
}

// The first start with only the older user file gives an empty group
// database (its groups are not taken over) and converts the users.
TEST_F(GroupDBTest, TheOlderFileGivesAnEmptyGroupDatabase) {
  // Written before the start, because the conversion takes place while the device starts.
  writeFile(".UserMgmtDB.csv",
            "<user name=\"jane\" passwordstring=\"pw\"/>\r\n<group name=\"Service\" property=0/>\r\n");
  start();
  EXPECT_TRUE(Groups().empty());
  // The start itself writes no group file; the first change, adding Service below, creates it.
  EXPECT_FALSE(exists(GROUPDB_FILE));
  EXPECT_EQ(UserDBUserExists(nullptr, "jane"), 1u);
  ASSERT_EQ(GroupDBAddGroup(nullptr, "Service"), ERR_OK);
  EXPECT_TRUE(exists(GROUPDB_FILE));
}

}  // namespace
