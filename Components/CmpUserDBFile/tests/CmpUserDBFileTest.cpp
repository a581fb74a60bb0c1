// The user database on a simulated device: users written to the file and
// read back, damaged files and the choice between the file and its previous
// copy, the conversion of the older file, import and export, failed writes,
// the cost setting and the password checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CmpUserDBFileFormat.h"
#include "UserMgmtTestDevice.h"

namespace {

// Runs the user database against files on a simulated device and checks both what its functions
// answer and what the files then hold. The helpers build and take apart lines of the file format
// by hand, so an expectation does not rest on the format code under test. The fixture adds short
// forms for checking, adding and listing users; a test prepares files, starts the component and
// often restarts it to see what was really stored. Users read from the database file are listed in
// the reverse of its order, which many expectations depend on.
const std::string kSalt = "0011223344556677";
// 128 digits are the 64 bytes of USERDB_HASH_SIZE, as the 16 digits of the salt are the 8 bytes of
// USERDB_SALT_SIZE. A test that needs a wrong size cuts one digit off.
const std::string kHash(128, 'a');

// A user line with the given fields (a hash that belongs to no password).
std::string Line(const std::string& name, const std::string& salt = kSalt, const std::string& type = "3",
                 const std::string& n = "4096", const std::string& tail = ",0x00000000",
                 const std::string& flags = "0x00000000") {
  // The tail brings its own comma, so an empty tail gives the nine-field line without a password
  // time.
  return "u," + name + "," + flags + "," + type + "," + salt + "," + kHash + "," + n + ",8,1" + tail;
}

bool LowerHex(const std::string& text, size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A user line as the component writes a new type-3 user with the default
// cost: flags and password time 0, a salt and a hash in lower-case digits.
bool NewUserLine(const std::string& line, const std::string& name) {
  // Splits at every comma and keeps empty fields, so a missing or an additional field shows in the
  // count of ten.
  std::vector<std::string> f;
  for (size_t at = 0;;) {
    const size_t comma = line.find(',', at);
    f.push_back(line.substr(at, comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return f.size() == 10 && f[0] == "u" && f[1] == name && f[2] == "0x00000000" && f[3] == "3" && LowerHex(f[4], 16) &&
         LowerHex(f[5], 128) && f[6] == "4096" && f[7] == "8" && f[8] == "1" && f[9] == "0x00000000";
}

// The text behind the last CR LF is always added as a line of its own. For a database file that is
// the checksum; a text that ended with CR LF would give an empty last line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(text.substr(at, end - at));
  lines.push_back(text.substr(at));
  return lines;
}

// The database functions are called with a null handle throughout.
class UserDBTest : public UserMgmtTest {
 protected:
  static RTS_RESULT Check(const char* name, const char* password, RTS_UI32* flags = nullptr) {
    USERDB_CREDENTIALS credentials = {USERDB_CREDENTIAL_PASSWORD, password};
    return UserDBCheckCredentials(nullptr, name, &credentials, flags);
  }
  static RTS_RESULT Add(const char* name, const char* password) {
    USERDB_CREDENTIALS credentials = {USERDB_CREDENTIAL_PASSWORD, password};
    return UserDBAddUser(nullptr, name, &credentials);
  }
  // The users in list order.
  static std::vector<std::string> Users() {
    std::vector<std::string> users;
    // The walk has to begin with RTS_INVALID_HANDLE; any other start position is refused with
    // ERR_PARAMETER. Each call moves the position on, and a null name ends the loop.
    RTS_HANDLE position = RTS_INVALID_HANDLE;
    RTS_RESULT result = ERR_OK;
    for (const char* name = UserDBGetFirstUser(nullptr, &position, nullptr, &result); name != nullptr;
         name = UserDBGetNextUser(nullptr, &position, nullptr, &result))
      users.push_back(name);
    return users;
  }
  // Removes the current, the previous and both older files, so that none left by an earlier case
  // can step in for the one under test.
  void removeDatabaseFiles() {
    for (const char* name : {USERDB_FILE, USERDB_FILE_PREVIOUS, USERDB_FILE_OLDER, USERDB_FILE_OLDER_KEPT})
      std::filesystem::remove(device_.host(std::string("NAND/") + name));
  }
};

TEST_F(UserDBTest, AddedUsersAreWrittenInTheFileFormatAndTheirPasswordsChecked) {
  start();
  EXPECT_FALSE(exists(USERDB_FILE)) << "nothing to write before the first user";
  ASSERT_EQ(Add("jane", "s3cret"), ERR_OK);
  // The content with jane alone. It must turn up as the previous copy once john is written, which
  // also shows that the refused second jane in between wrote nothing.
  const std::string first = file(USERDB_FILE);
  EXPECT_EQ(Add("jane", "other"), ERR_DUPLICATE);
  ASSERT_EQ(Add("john", "pw2"), ERR_OK);

  const std::vector<std::string> lines = SplitLines(file(USERDB_FILE));
  // The header, two users and the checksum.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], USERDB_FILE_HEADER);
  EXPECT_TRUE(NewUserLine(lines[1], "jane")) << lines[1];
  EXPECT_TRUE(NewUserLine(lines[2], "john")) << lines[2];
  char checksum[32];
  // The lines are joined without their CR LF, because the checksum leaves the line ends out.
  snprintf(checksum, sizeof checksum, "Checksum,0x%08x", Crc32(lines[0] + lines[1] + lines[2]));
  EXPECT_EQ(lines[3], checksum) << "the last line, without a line end";
  // The salt begins at character 20: "u," has 2, "jane," 5, the flags with their comma 11 and the
  // type "3," 2. It works for both lines because the names are equally long.
  EXPECT_NE(lines[1].substr(20, 16), lines[2].substr(20, 16)) << "a salt of its own";
  EXPECT_EQ(file(USERDB_FILE_PREVIOUS), first);
  EXPECT_EQ(mode(USERDB_FILE), 0600u);
  EXPECT_EQ(mode(USERDB_FILE_PREVIOUS), 0600u);

  // Starts at a value no user has, so that the 0 afterwards proves the flags were written.
  RTS_UI32 flags = 99;
  EXPECT_EQ(Check("jane", "s3cret", &flags), ERR_OK);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(Check("jane", "s3cret!"), ERR_NO_ACCESS_RIGHTS);
  EXPECT_EQ(Check("Jane", "s3cret"), ERR_NO_ACCESS_RIGHTS) << "names compare with their case";
  EXPECT_EQ(Check("nobody", "s3cret"), ERR_NO_ACCESS_RIGHTS);
  // An unsupported credential type is answered differently by the two calls: ERR_UNAVAILABLE when
  // checking, ERR_PARAMETER when adding.
  USERDB_CREDENTIALS other = {2, "s3cret"};
  EXPECT_EQ(UserDBCheckCredentials(nullptr, "jane", &other, nullptr), ERR_UNAVAILABLE);
  USERDB_CREDENTIALS none = {USERDB_CREDENTIAL_PASSWORD, nullptr};
  EXPECT_EQ(UserDBCheckCredentials(nullptr, "jane", &none, nullptr), ERR_PARAMETER);
  // With both the name missing and the type unsupported, the missing name decides the answer.
  EXPECT_EQ(UserDBCheckCredentials(nullptr, nullptr, &other, nullptr), ERR_PARAMETER);
  EXPECT_EQ(UserDBCheckCredentials(nullptr, "jane", nullptr, nullptr), ERR_PARAMETER);
  EXPECT_EQ(UserDBAddUser(nullptr, "x", &other), ERR_PARAMETER);

  // Read back in the reverse of the file's order.
  restart();
  EXPECT_EQ(Users(), (std::vector<std::string>{"john", "jane"}));
  EXPECT_EQ(Check("jane", "s3cret"), ERR_OK);
  EXPECT_EQ(Check("john", "pw2"), ERR_OK);
}

// Which file is read and which users it gives, for damaged files: the
// current file with the previous copy behind it.
TEST_F(UserDBTest, DamagedFilesFallBackToThePreviousCopyAndBadLinesAreSkipped) {
  // The previous copy holds a user found in no current file below, so listing "prev" proves that
  // the fallback was taken.
  const std::string previous = WithChecksum({USERDB_FILE_HEADER, Line("prev")});
  const std::string name61(61, 'n');
  // The users are given in file order. Two kinds of damage are told apart: a wrong checksum,
  // header or overlong line gives up the whole file for the previous copy, while a bad field costs
  // only its own user, even if none remains. For the memory limit, a cost of 1073741824 with r = 8
  // needs 128 * 8 * 1073741824 bytes, 1 TiB against the 1 GiB of USERDB_SCRYPT_MAX_MEMORY; the
  // usual 4096 needs 4 MiB.
  struct Case {
    const char* what;
    std::string current;
    std::vector<std::string> users;
    std::vector<std::string> messages;
  } cases[] = {
      {"a wrong checksum",
       std::string(USERDB_FILE_HEADER "\r\n") + Line("jane") + "\r\nChecksum,0x00000000",
       {"prev"},
       {"File CRC not valid."}},
      {"a checksum of other lines",
       [] {
         std::string text = WithChecksum({USERDB_FILE_HEADER, Line("jane")});
         // Index 2 is the first 'e' of "UserDB" in the header, yet the message expected is the one
         // about the checksum, not the one about the version.
         text[2] = 'b';  // a line changed after its checksum was taken
         return text;
       }(),
       {"prev"},
       {"File CRC not valid."}},
      {"digits after the checksum", WithChecksum({USERDB_FILE_HEADER, Line("jane")}) + "0", {"jane"}, {}},
      {"a missing checksum line",
       std::string(USERDB_FILE_HEADER "\r\n") + Line("jane"),
       {"prev"},
       {"File CRC not valid."}},
      {"another version",
       WithChecksum({"UserDB,FileVersion,3", Line("jane")}),
       {"prev"},
       {"Wrong file version detected."}},
      {"an upper-case header", WithChecksum({"USERDB,FILEVERSION,2", Line("jane")}), {"jane"}, {}},
      {"a nine-field line", WithChecksum({USERDB_FILE_HEADER, Line("jane", kSalt, "3", "4096", "")}), {"jane"}, {}},
      {"a 15-digit salt",
       WithChecksum({USERDB_FILE_HEADER, Line("jane", kSalt.substr(1)), Line("john")}),
       {"john"},
       {"User 'jane' has an invalid salt size. Skipping user."}},
      {"a 61-character name",
       WithChecksum({USERDB_FILE_HEADER, Line(name61)}),
       {name61.substr(0, 59)},
       {"User name '" + name61.substr(0, 59) + "' was shortened."}},
      {"a duplicate name",
       WithChecksum({USERDB_FILE_HEADER, Line("jane", kSalt, "3", "4096", ",0x00000000", "0x1"),
                     Line("jane", kSalt, "3", "4096", ",0x00000000", "0x2")}),
       {"jane"},
       {"User 'jane' already existing. Skipping user."}},
      {"a line over 512 bytes",
       WithChecksum({USERDB_FILE_HEADER, Line("jane") + std::string(400, 'x')}),
       {"prev"},
       {"File CRC not valid."}},
      {"a password type 4",
       WithChecksum({USERDB_FILE_HEADER, Line("jane", kSalt, "4"), Line("john")}),
       {"john"},
       {"User 'jane' has an invalid password type. Skipping user."}},
      {"a 127-digit hash",
       WithChecksum({USERDB_FILE_HEADER, "u,jane,0x0,3," + kSalt + "," + kHash.substr(1) + ",4096,8,1"}),
       {},
       {"User 'jane' has an invalid hash size. Skipping user."}},
      {"a cost that is no power of two",
       WithChecksum({USERDB_FILE_HEADER, Line("jane", kSalt, "3", "5000")}),
       {},
       {"User 'jane' has invalid scrypt parameters. Skipping user."}},
      {"a cost beyond the memory limit",
       WithChecksum({USERDB_FILE_HEADER, Line("jane", kSalt, "3", "1073741824")}),
       {},
       {"User 'jane' has invalid scrypt parameters. Skipping user."}},
      {"a name with a control character",
       WithChecksum({USERDB_FILE_HEADER, Line("ja\x1bne"), Line("john")}),
       {"john"},
       {"User 'ja?ne' could not be added. Skipping user."}},
      {"an empty file", "", {"prev"}, {"File CRC not valid."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The component is stopped before its files are exchanged, and the start afterwards reads the
    // new ones.
    stop();
    removeDatabaseFiles();
    writeFile(USERDB_FILE, c.current);
    writeFile(USERDB_FILE_PREVIOUS, previous);
    start();
    // The file read is listed from its last user to its first.
    std::vector<std::string> expected(c.users.rbegin(), c.users.rend());
    EXPECT_EQ(Users(), expected);
    // Cases without messages are those where the file must be accepted as it is, such as further
    // digits behind the eight of the checksum.
    for (const std::string& message : c.messages) EXPECT_TRUE(CMTestLogContains(message)) << message;
  }

  // A nine-field line reads with password time 0; of a duplicate the first
  // line counts.
  stop();
  removeDatabaseFiles();
  writeFile(USERDB_FILE, WithChecksum({USERDB_FILE_HEADER, Line("jane", kSalt, "3", "4096", ""),
                                       Line("john", kSalt, "3", "4096", ",0x00000010", "0x1"),
                                       Line("john", kSalt, "3", "4096", ",0x00000020", "0x2")}));
  start();
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(UserDBGetPasswordTime(nullptr, "jane", &result), 0u);
  // A stored time of 0 means not set, so the call reports ERR_NOT_INITIALISED along with the 0.
  EXPECT_EQ(result, ERR_NOT_INITIALISED);
  // Flags 1 and time 0x10 belong to john's first line; the second line has 2 and 0x20.
  EXPECT_EQ(UserDBGetUserFlags(nullptr, "john", &result), 1u);
  EXPECT_EQ(UserDBGetPasswordTime(nullptr, "john", &result), 0x10u);

  // Both damaged and no older file: no database.
  stop();
  removeDatabaseFiles();
  // A header with its line end but no checksum line, so this file fails as well as the garbage
  // behind it.
  writeFile(USERDB_FILE, "UserDB,FileVersion,2\r\n");
  writeFile(USERDB_FILE_PREVIOUS, "garbage");
  start();
  EXPECT_TRUE(Users().empty());
  // Without users an export has nothing to give, and even the question for the size is answered
  // with ERR_NO_OBJECT.
  EXPECT_EQ(UserDBExport(nullptr, nullptr, 0, &result), 0u);
  EXPECT_EQ(result, ERR_NO_OBJECT);
}

// The older file: converted once into the current format, with hashes of
// its clear-text passwords and of its MD5 digests; kept for the runtime alone
// when a value had to be cut, else deleted.
TEST_F(UserDBTest, TheOlderFileIsConvertedOnceAndRemoved) {
  const std::string name61(61, 'n');
  // "5f933566e6a228758725650790720349" is the MD5 digest of "password".
  writeFile("UserMgmtDB.csv",
            "; users of the older runtime\r\n"
            "<user name=\"admin\" passwordstring=\"ad#min;pw,1\" property=0/>\r\n"
            "<user name=\"md5user\" password=\"5f933566e6a228758725650790720349\" property=3000 />\r\n"
            "<user name=\"" +
                name61 +
                "\" passwordstring=\"x\"/>\r\n"
                "<user name=\"admin\" passwordstring=\"again\"/>\r\n"
                "<group name=\"Service\" property=0/>\r\n"
                "\r\n"
                "<user name=\"after\" passwordstring=\"lost\"/>\r\n");
  // The file was written without the leading dot, so the start first has to take it over under its
  // dotted name. The empty line ends the reading: "after" behind it never becomes a user, and the
  // group line adds none.
  start();
  // Converted users are listed in the order of the older file, unlike those read from the current
  // format. The second "admin" is dropped and the first keeps its password.
  EXPECT_EQ(Users(), (std::vector<std::string>{"admin", "md5user", name61.substr(0, 59)}));
  EXPECT_TRUE(CMTestLogContains("User name '" + name61.substr(0, 59) + "' was shortened."));
  EXPECT_TRUE(CMTestLogContains("User name 'admin' was duplicated."));
  EXPECT_EQ(Check("admin", "ad#min;pw,1"), ERR_OK) << "a quoted password is never cut at ',', '#' or ';'";
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(UserDBGetUserFlags(nullptr, "admin", &result), USERMGR_FLAG_CHANGE_PASSWORD);
  // The property is read as hexadecimal 3000, of which only 0x2000 arrives in the flags; admin's
  // property 0 gives USERMGR_FLAG_CHANGE_PASSWORD instead.
  EXPECT_EQ(UserDBGetUserFlags(nullptr, "md5user", &result), USERMGR_FLAG_PASSWORD_CHANGEABLE);

  // Written at once in the current format; the older file is kept (a name
  // was cut) for the runtime alone.
  std::vector<std::string> lines = SplitLines(file(USERDB_FILE));
  // The header, three users and the checksum.
  ASSERT_EQ(lines.size(), 5u);
  // The 23 characters reach through the password type: 2 says that the hash was taken over the MD5
  // digest, since the clear text is not known.
  EXPECT_EQ(lines[2].substr(0, 23), "u,md5user,0x00002000,2,");
  EXPECT_FALSE(exists(USERDB_FILE_OLDER));
  EXPECT_FALSE(exists("UserMgmtDB.csv"));
  EXPECT_TRUE(exists(USERDB_FILE_OLDER_KEPT));
  EXPECT_EQ(mode(USERDB_FILE_OLDER_KEPT), 0600u) << "it may hold passwords in clear text";

  // The first success of a converted digest user hashes the password text.
  EXPECT_EQ(Check("md5user", "wrong"), ERR_NO_ACCESS_RIGHTS);
  // A wrong password must leave the record at type 2; only a successful check delivers the text
  // needed for the new hash.
  EXPECT_EQ(SplitLines(file(USERDB_FILE))[2].substr(0, 23), "u,md5user,0x00002000,2,");
  EXPECT_EQ(Check("md5user", "password"), ERR_OK);
  lines = SplitLines(file(USERDB_FILE));
  // The same line now has type 3 with unchanged flags, written during the check itself and without
  // an editing call.
  EXPECT_EQ(lines[2].substr(0, 23), "u,md5user,0x00002000,3,");

  // A second start reads the current file and converts nothing.
  restart();
  EXPECT_EQ(Users().size(), 3u);
  // The password still fits after reading the file again, so the renewed salt and hash were stored
  // together.
  EXPECT_EQ(Check("md5user", "password"), ERR_OK);
  EXPECT_FALSE(CMTestLogContains("was duplicated"));

  // Without a value cut, the older file is deleted, also when it was not
  // converted.
  stop();
  // A current database exists by now, so this file must go without its user being taken over.
  writeFile(USERDB_FILE_OLDER, "<user name=\"x\" passwordstring=\"y\"/>\r\n");
  start();
  EXPECT_FALSE(exists(USERDB_FILE_OLDER));
  EXPECT_FALSE(UserDBUserExists(nullptr, "x"));
}

TEST_F(UserDBTest, AnImportReplacesAllUsersOnlyWithAValidImage) {
  start();
  ASSERT_EQ(Add("a", "pa"), ERR_OK);
  ASSERT_EQ(Add("b", "pb"), ERR_OK);
  RTS_RESULT result = ERR_FAILED;
  // A null buffer of size 0 only asks for the size. The second call has to offer at least that
  // much: one byte less writes no image and gives ERR_BUFFERSIZE.
  const RTS_UI32 size = UserDBExport(nullptr, nullptr, 0, &result);
  ASSERT_EQ(result, ERR_OK);
  std::string image(size, '\0');
  EXPECT_EQ(UserDBExport(nullptr, reinterpret_cast<RTS_UI8*>(image.data()), size - 1, &result), 0u);
  EXPECT_EQ(result, ERR_BUFFERSIZE);
  ASSERT_EQ(UserDBExport(nullptr, reinterpret_cast<RTS_UI8*>(image.data()), size, &result), size);
  EXPECT_EQ(image, file(USERDB_FILE)) << "the file byte for byte";
  // The users of the image are removed and another is added, so that the import has something to
  // replace and a refused one something to keep.
  ASSERT_EQ(UserDBRemoveUser(nullptr, "a"), ERR_OK);
  ASSERT_EQ(UserDBRemoveUser(nullptr, "b"), ERR_OK);
  ASSERT_EQ(Add("jane", "pj"), ERR_OK);
  const std::string before = file(USERDB_FILE);

  std::string damaged = image;
  // The last byte is the final digit of the checksum. With its lowest bit flipped it is another
  // digit or none at all, and the value no longer matches.
  damaged[damaged.size() - 1] ^= 1;
  EXPECT_EQ(
      UserDBImport(nullptr, reinterpret_cast<const RTS_UI8*>(damaged.data()), static_cast<RTS_UI32>(damaged.size())),
      ERR_FAILED);
  EXPECT_EQ(Users(), std::vector<std::string>{"jane"});
  EXPECT_EQ(file(USERDB_FILE), before);
  // The import file must not be left behind, neither after a refused image nor after an accepted
  // one.
  EXPECT_FALSE(exists(USERDB_FILE_IMPORT));

  ASSERT_EQ(UserDBImport(nullptr, reinterpret_cast<const RTS_UI8*>(image.data()), size), ERR_OK);
  EXPECT_EQ(Users(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(Check("a", "pa"), ERR_OK);
  EXPECT_EQ(Check("jane", "pj"), ERR_NO_ACCESS_RIGHTS);
  EXPECT_FALSE(exists(USERDB_FILE_IMPORT));
  EXPECT_EQ(file(USERDB_FILE_PREVIOUS), before) << "the old database is the previous copy";
  restart();
  // The order turns once more. The image held a before b and was listed as b, a; the file now
  // gives a, b, so it was written from the list in memory and is not the image byte for byte.
  EXPECT_EQ(Users(), (std::vector<std::string>{"a", "b"}));
}

// A write that fails keeps the change out of memory too, so that memory and
// file never disagree.
TEST_F(UserDBTest, AChangeWhoseWriteFailsIsNotKept) {
  start();
  // The password, the flags 0x2000 and the unset time are the state that each failed change below
  // must leave as it was.
  ASSERT_EQ(Add("jane", "old"), ERR_OK);
  ASSERT_EQ(UserDBSetUserFlags(nullptr, "jane", 0x2000), ERR_OK);
  const std::string before = file(USERDB_FILE);
  RTS_RESULT result = ERR_OK;
  // The image is taken while writing still works, so that the later import can fail only at the
  // files and not at its content.
  const RTS_UI32 size = UserDBExport(nullptr, nullptr, 0, &result);
  std::string image(size, '\0');
  UserDBExport(nullptr, reinterpret_cast<RTS_UI8*>(image.data()), size, &result);

  // A folder where the temporary file of every write would go.
  std::filesystem::create_directories(device_.host("NAND/" USERDB_FILE SYSFILE_REPLACE_SUFFIX "/x"));
  // From here on every write fails, because the name of its temporary file is taken by a folder
  // that is not empty. Each editing call is tried once, followed by a look at what memory still
  // holds.
  EXPECT_NE(Add("john", "pw"), ERR_OK);
  EXPECT_EQ(UserDBUserExists(nullptr, "john"), 0u);
  EXPECT_EQ(UserDBRemoveUser(nullptr, "jane"), ERR_FAILED);
  EXPECT_EQ(UserDBUserExists(nullptr, "jane"), 1u);
  EXPECT_NE(UserDBSetUserFlags(nullptr, "jane", 0x1000), ERR_OK);
  EXPECT_EQ(UserDBGetUserFlags(nullptr, "jane", &result), 0x2000u);
  EXPECT_NE(UserDBSetPasswordTime(nullptr, "jane", 77), ERR_OK);
  UserDBGetPasswordTime(nullptr, "jane", &result);
  // The time 77 was not kept: the user still counts as one without a password time.
  EXPECT_EQ(result, ERR_NOT_INITIALISED);
  USERDB_CREDENTIALS fresh = {USERDB_CREDENTIAL_PASSWORD, "new"};
  EXPECT_NE(UserDBSetCredentials(nullptr, "jane", &fresh), ERR_OK);
  // The old password still fits, so the new salt and hash were not kept in memory either.
  EXPECT_EQ(Check("jane", "old"), ERR_OK);
  EXPECT_NE(UserDBImport(nullptr, reinterpret_cast<const RTS_UI8*>(image.data()), size), ERR_OK);
  EXPECT_EQ(Users(), std::vector<std::string>{"jane"});
  EXPECT_EQ(file(USERDB_FILE), before);
}

TEST_F(UserDBTest, TheCostSettingGivesAPowerOfTwoFromTheMinimumOn) {
  // A value below the minimum is raised to 4096 without a message, even if it is no power of two,
  // as with 1000. 5000 and 20000 go down to 4096 and 16384 and are reported. 2000000000 ends at
  // 524288, which needs 128 * 8 * 524288 bytes or 512 MiB; the next power would fill the limit of
  // 1 GiB with that memory alone.
  const struct {
    const char* setting;
    RTS_UI32 cost;
    bool reported;
  } cases[] = {
      {"", 4096, false},
      {"ScryptIterations=1000", 4096, false},
      {"ScryptIterations=8192", 8192, false},
      {"ScryptIterations=5000", 4096, true},
      {"ScryptIterations=20000", 16384, true},
      {"ScryptIterations=2000000000", 524288, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    start(std::string("[CmpUserDBFile]\n") + c.setting + "\n");
    EXPECT_EQ(UserDBGetScryptCost(), c.cost);
    EXPECT_EQ(CMTestLogContains("is not a power of two"), c.reported);
  }
  start("[CmpUserDBFile]\nScryptIterations=5000\n");
  ASSERT_EQ(Add("jane", "pw"), ERR_OK) << "a new hash with the cost applied";
  // The line carries the cost as applied, not the 5000 of the setting, so the hash can be derived
  // again whatever the setting says later.
  EXPECT_NE(file(USERDB_FILE).find(",4096,8,1,"), std::string::npos);
}

TEST_F(UserDBTest, ANewPasswordMustDifferAndGetsANewSalt) {
  start();
  ASSERT_EQ(Add("jane", "one"), ERR_OK);
  // The salt lies at characters 20 to 35 of jane's line, the first behind the header.
  const std::string salt = SplitLines(file(USERDB_FILE))[1].substr(20, 16);
  USERDB_CREDENTIALS same = {USERDB_CREDENTIAL_PASSWORD, "one"}, other = {USERDB_CREDENTIAL_PASSWORD, "two"};
  // Setting the password that is already in use is refused with ERR_DUPLICATE.
  EXPECT_EQ(UserDBSetCredentials(nullptr, "jane", &same), ERR_DUPLICATE);
  ASSERT_EQ(UserDBSetCredentials(nullptr, "jane", &other), ERR_OK);
  EXPECT_EQ(Check("jane", "one"), ERR_NO_ACCESS_RIGHTS);
  EXPECT_EQ(Check("jane", "two"), ERR_OK);
  EXPECT_NE(SplitLines(file(USERDB_FILE))[1].substr(20, 16), salt);
  EXPECT_EQ(UserDBSetCredentials(nullptr, "nobody", &other), ERR_NO_OBJECT);
  USERDB_CREDENTIALS wrongType = {2, "two"};
  EXPECT_EQ(UserDBSetCredentials(nullptr, "jane", &wrongType), ERR_PARAMETER);
}

TEST_F(UserDBTest, PositionsFlagsAndPasswordTimes) {
  start();
  RTS_HANDLE position = RTS_INVALID_HANDLE;
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(UserDBGetFirstUser(nullptr, &position, nullptr, &result), nullptr);
  EXPECT_EQ(result, ERR_NO_OBJECT);
  ASSERT_EQ(Add("jane", "pw"), ERR_OK);
  // The address of a local variable stands for a handle that belongs to no record. Both calls must
  // refuse it rather than read a user from it.
  RTS_HANDLE stale = &position;
  EXPECT_EQ(UserDBGetFirstUser(nullptr, &stale, nullptr, &result), nullptr) << "the position must be -1";
  EXPECT_EQ(result, ERR_PARAMETER);
  EXPECT_EQ(UserDBGetNextUser(nullptr, &stale, nullptr, &result), nullptr) << "no record of the list";
  EXPECT_EQ(result, ERR_PARAMETER);
  RTS_UI32 flags = 7;
  ASSERT_STREQ(UserDBGetFirstUser(nullptr, &position, &flags, &result), "jane");
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(UserDBGetNextUser(nullptr, &position, &flags, &result), nullptr);
  EXPECT_EQ(result, ERR_NO_OBJECT);
  // At the end the position is back at the value a new walk has to start with.
  EXPECT_EQ(position, RTS_INVALID_HANDLE);

  EXPECT_EQ(UserDBSetPasswordTime(nullptr, "jane", 1700000000), ERR_OK);
  EXPECT_EQ(UserDBGetPasswordTime(nullptr, "jane", &result), 1700000000u);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_EQ(UserDBSetUserFlags(nullptr, "jane", 0x3000), ERR_OK);
  EXPECT_EQ(UserDBGetUserFlags(nullptr, "jane", &result), 0x3000u);
  EXPECT_NE(file(USERDB_FILE).find("u,jane,0x00003000,3,"), std::string::npos);
  // 1700000000 is 0x6553f100. The CR LF in the search text shows that the time is the last field
  // of its line.
  EXPECT_NE(file(USERDB_FILE).find(",0x6553f100\r\n"), std::string::npos);
  // Both setters have the same signature, so one loop covers the unknown and the missing name for
  // each.
  for (auto check : {UserDBSetUserFlags, UserDBSetPasswordTime}) {
    EXPECT_EQ(check(nullptr, "nobody", 1), ERR_NO_OBJECT);
    EXPECT_EQ(check(nullptr, nullptr, 1), ERR_PARAMETER);
  }
  UserDBGetUserFlags(nullptr, "nobody", &result);
  EXPECT_EQ(result, ERR_NO_OBJECT);
  UserDBGetPasswordTime(nullptr, nullptr, &result);
  EXPECT_EQ(result, ERR_PARAMETER);
  EXPECT_EQ(UserDBRemoveUser(nullptr, "nobody"), ERR_NO_OBJECT);
  EXPECT_EQ(UserDBRemoveUser(nullptr, nullptr), ERR_PARAMETER);

  EXPECT_EQ(UserDBClear(nullptr), ERR_OK);
  EXPECT_TRUE(Users().empty());
  // Clearing removes both files; a previous copy left behind would bring the users back at the
  // next start.
  EXPECT_FALSE(exists(USERDB_FILE));
  EXPECT_FALSE(exists(USERDB_FILE_PREVIOUS));
}

}  // namespace
