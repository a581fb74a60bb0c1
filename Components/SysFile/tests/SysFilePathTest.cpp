// Path translation: the lists read from a real configuration file, the
// translation rounds, the confinement to the configured directories, the
// access checks and the placeholder list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "SysDir.h"
#include "SysFileInternal.h"
#include "TestDevice.h"

namespace fs = std::filesystem;

namespace {

// CmpSettingsEntry fills the component's record with its function pointers, and the hook is then
// called through pfHookFunction. The record is fetched on each call, so nothing is kept between
// calls.
RTS_RESULT SettingsHook(RTS_UI32 hook) {
  CMP_INIT_RECORD r{};
  CmpSettingsEntry(&r);
  return r.pfHookFunction(hook, 0, 0);
}

// Each test gets its own device through device_. Configure may be called several times in one
// test; each call replaces the configuration and the path lists of the call before.
class SysFilePathTest : public DeviceTest {
 protected:
  // The path lists go first and the settings after them, the reverse of the order in Configure.
  // The body runs before the base fixture's destructor, so the device is still there while both
  // components shut down.
  ~SysFilePathTest() override {
    SysFilePathExit();
    SettingsHook(CH_EXIT_SYSTEM);
  }

  // The path is given without a leading slash: "NAND/logs" here is what the code under test calls
  // "/NAND/logs".
  bool IsDir(const std::string& relative) { return fs::is_directory(device_.host(relative)); }

  // Writes the configuration, loads it and reads the path lists from it.
  void Configure(const std::string& sysFile, const std::string& more = "") {
    // Drops the lists of an earlier Configure. On the first call in a test there are none yet, so
    // the exit must also work without a preceding SysFilePathInit.
    SysFilePathExit();
    // The first argument always lands in [SysFile]. The second follows on a new line, so it stays
    // in that section unless it opens one of its own, as "[CmpSettings]\n..." does.
    device_.write("NAND/.private/ValdrinControl.cfg", "[SysFile]\n" + sysFile + "\n" + more);
    // The settings must be open before SysFilePathInit reads the lists from them. A failing ASSERT
    // leaves only Configure, not the calling test, which then goes on and fails in its own checks.
    ASSERT_EQ(SettgOpenDatabase("/NAND/.private/ValdrinControl.cfg"), ERR_OK);
    ASSERT_EQ(SysFilePathInit(), ERR_OK);
  }

  // Returns the translated name and hands the result code out through the pointer, so a caller can
  // check both, also for a refused name.
  static std::string Expand(const char* name, RTS_RESULT* pResult) {
    // The buffer starts with a text no row expects. The rows that expect "" for a refused name
    // therefore prove that the translation empties the buffer and does not just leave it alone.
    char out[SYSFILE_PATH_SIZE] = "garbage";
    *pResult = SysFileExpandPath(name, SYSFILE_PATHKIND_FILE, out, sizeof out);
    return out;
  }

  // The listed placeholders, in list order.
  static std::vector<std::string> Listed() {
    std::vector<std::string> names;
    RTS_RESULT result;
    // The call without buffers only yields the cursor to start with. No entry is lost by it: the
    // lists compared in PlaceholderList begin with the first configured placeholder.
    RTS_UI32 cursor = SysFileEnumPlaceholder(0, nullptr, 0, nullptr, 0, &result);
    EXPECT_EQ(result, ERR_OK);
    for (;;) {
      char path[SYSFILE_PATH_SIZE], name[100];
      cursor = SysFileEnumPlaceholder(cursor, path, sizeof path, name, sizeof name, &result);
      // The result is tested before the name is used, because the call that reports the end
      // delivers no entry.
      if (result != ERR_OK) break;
      names.push_back(name);
    }
    EXPECT_EQ(result, ERR_NO_MORE_ENTRIES);
    // The end cursor alone does not tell the end of the list from an error: a cursor out of range
    // returns the same value, but with ERR_PARAMETER.
    EXPECT_EQ(cursor, 0xFFFFFFFFu);
    return names;
  }
};

// One name to translate with the expected result code and text. A refused name expects the empty
// string.
struct Row {
  const char* name;
  RTS_RESULT result;
  const char* out;
};
// The [SysFile] lines of one configuration and the rows that hold under it. The lines are a
// std::string because one case is put together from kLists at run time.
struct Case {
  std::string sysFile;
  std::vector<Row> rows;
};

// The first directory takes only names matching its patterns, the second has none and takes the
// rest: "App.app" goes to /NAND/PlcLogic/, "App.txt" to /NAND/. The final newline lets a case
// append further lines.
const char kLists[] = "FilePath=/NAND/PlcLogic/, *.app, *.crc\nFilePath.1=/NAND/\n";

TEST_F(SysFilePathTest, TranslationExamples) {
  // In the prefix case "$visu$/a.htm" first becomes "$PlcLogic$/visu/a.htm" and in the next round
  // "/NAND/PlcLogic/visu/a.htm". Without a FilePath the same name ends as the relative
  // "PlcLogic/visu/a.htm". A placeholder that is not known just loses its dollar signs.
  const std::vector<Case> cases = {
      {"",
       {{"a.txt", ERR_OK, "a.txt"},
        {"$visu$/x.png", ERR_OK, "visu/x.png"},
        {"$trend$/t.csv", ERR_OK, "t.csv"},
        {"$unknown$/f", ERR_OK, "unknown/f"},
        {"dir\\sub\\f.txt", ERR_OK, "dir/sub/f.txt"},
        {"", ERR_OK, ""}}},
      {kLists,
       {{"App.app", ERR_OK, "/NAND/PlcLogic/App.app"},
        {"App.crc", ERR_OK, "/NAND/PlcLogic/App.crc"},
        {"App.txt", ERR_OK, "/NAND/App.txt"},
        {"/SD/x.txt", ERR_OK, "/SD/x.txt"},
        {"", ERR_OK, "/NAND/"},
        {"$PlcLogic$/x.dat", ERR_OK, "/NAND/PlcLogic/x.dat"},
        {"visu/a.htm", ERR_OK, "/NAND/visu/a.htm"},
        {"./visu/a.htm", ERR_OK, "/NAND/visu/a.htm"},
        {"./f.txt", ERR_OK, "/NAND/f.txt"},
        {"sub/f.txt", ERR_OK, "/NAND/sub/f.txt"},
        {"%DATA%x.txt", ERR_OK, "%DATA%x.txt"},
        {"ValdrinControl.cfg", ERR_OK, "ValdrinControl.cfg"},
        {"./Other.cfg", ERR_OK, "/NAND/cfg/Other.cfg"},
        {"./Other.cf_", ERR_OK, "/NAND/cfg/Other.cf_"}}},
      // With the prefix, built-in paths hold "$PlcLogic$": several rounds.
      {"PlcLogicPrefix=1\nFilePath=/NAND/\n",
       {{"$visu$/a.htm", ERR_OK, "/NAND/PlcLogic/visu/a.htm"},
        {"$trend$/t.csv", ERR_OK, "/NAND/PlcLogic/trend/t.csv"},
        {"$projectarchive$/Archive.prj", ERR_OK, "/NAND/PlcLogic/Archive.prj"},
        {"$logfiles$/PlcLog.csv", ERR_OK, "/NAND/PlcLog.csv"},
        {"$IecFilePath$/x.txt", ERR_OK, "/NAND/PlcLogic/x.txt"},
        {"/NAND/$PlcLogic$/a", ERR_OK, "/NAND/PlcLogic/a"}}},
      {"PlcLogicPrefix=1\n", {{"$visu$/a.htm", ERR_OK, "PlcLogic/visu/a.htm"}}},
      {std::string(kLists) + "ForceFilePath=1\n",
       {{"/SD/x.txt", ERR_OPERATION_DENIED, ""},
        {"../x", ERR_OPERATION_DENIED, ""},
        {"$PlcLogic$/../x", ERR_OPERATION_DENIED, ""},
        {"a%b", ERR_OPERATION_DENIED, ""},
        {"/NAND/PlcLogic/App.app", ERR_OK, "/NAND/PlcLogic/App.app"},
        {"App.app", ERR_OK, "/NAND/PlcLogic/App.app"}}},
  };
  for (const Case& setup : cases) {
    // Names such as "App.app" occur in more than one case, so a failure message needs the
    // configuration to be clear.
    SCOPED_TRACE(setup.sysFile);
    // The file reference is present in every case. It is why "./Other.cfg" and its "cf_" form end
    // in /NAND/cfg/ and not in /NAND/ like other names.
    Configure(setup.sysFile, "[CmpSettings]\nFileReference.0=/NAND/cfg/Other.cfg, Other\n");
    for (const Row& row : setup.rows) {
      RTS_RESULT result;
      EXPECT_EQ(Expand(row.name, &result), row.out) << row.name;
      // A separate statement, since the result is valid only after Expand has returned.
      EXPECT_EQ(result, row.result) << row.name;
    }
  }
}

TEST_F(SysFilePathTest, ResultsOfTheTranslationCalls) {
  Configure(kLists);
  char out[SYSFILE_PATH_SIZE];
  // SysFileGetPath delivers only the directory, with its closing slash; SysFileGetPath2 with the
  // file kind delivers the whole name.
  EXPECT_EQ(SysFileGetPath("App.app", out, sizeof out), ERR_OK);
  EXPECT_STREQ(out, "/NAND/PlcLogic/");
  EXPECT_EQ(SysFileGetPath2("App.app", SYSFILE_PATHKIND_FILE, out, sizeof out), ERR_OK);
  EXPECT_STREQ(out, "/NAND/PlcLogic/App.app");
  // A name with a percent sign is not translated, so even the call for the directory returns it
  // unchanged.
  EXPECT_EQ(SysFileGetPath("x%", out, sizeof out), ERR_OK);
  EXPECT_STREQ(out, "x%");
  // "/NAND/PlcLogic/App.app" needs 23 bytes with its terminator, so 8 are too few. A size of 0,
  // below, counts as a wrong parameter and not as a short buffer.
  char small[8];
  EXPECT_EQ(SysFileExpandPath("App.app", SYSFILE_PATHKIND_FILE, small, sizeof small), ERR_BUFFERSIZE);
  EXPECT_EQ(SysFileExpandPath(nullptr, SYSFILE_PATHKIND_FILE, out, sizeof out), ERR_PARAMETER);
  EXPECT_EQ(SysFileExpandPath("a", SYSFILE_PATHKIND_FILE, out, 0), ERR_PARAMETER);
}

// Under ForceFilePath no stage of a name, nor the path the platform
// resolves, leads outside the configured directories.
TEST_F(SysFilePathTest, ConfinementRefusesEveryWayOut) {
  // "$evil$" begins with the permitted directory and leaves it only through "..", so comparing the
  // start of the text would let it pass. "$loop$" expands to itself; the translation must give up
  // with ERR_FAILED and not run on.
  Configure(
      "FilePath=/NAND/PlcLogic/\nForceFilePath=1\n"
      "PlaceholderFilePath=/NAND/PlcLogic/../.private/, $evil$\n"
      "PlaceholderFilePath.1=$loop$/, $loop$\n");
  device_.write("NAND/secret/s.txt", "secret");
  device_.write("NAND/PlcLogic/sub/f.txt", "ok");
  // Relative link targets count from the directory of the link: "out" leads to NAND/secret,
  // outside, and "in" to NAND/PlcLogic/sub, inside. "host" has an absolute target and leaves the
  // device's directory tree altogether.
  fs::create_directory_symlink("../secret", device_.host("NAND/PlcLogic/out"));
  fs::create_directory_symlink("sub", device_.host("NAND/PlcLogic/in"));
  fs::create_directory_symlink("/tmp", device_.host("NAND/PlcLogic/host"));
  // The links are resolved only for the check. An accepted name keeps its link, so ".../in/f.txt"
  // comes back as it was given.
  const Row rows[] = {
      {"../x", ERR_OPERATION_DENIED, ""},
      {"/NAND/x.txt", ERR_OPERATION_DENIED, ""},
      {"/sdc/x.txt", ERR_OPERATION_DENIED, ""},
      {"$evil$/x.txt", ERR_OPERATION_DENIED, ""},
      {"/NAND/PlcLogic/out/s.txt", ERR_OPERATION_DENIED, ""},
      {"/NAND/PlcLogic/host/x", ERR_OPERATION_DENIED, ""},
      {"$loop$/x", ERR_FAILED, ""},
      {"/NAND/PlcLogic/a.txt", ERR_OK, "/NAND/PlcLogic/a.txt"},
      {"/NAND/PlcLogic/in/f.txt", ERR_OK, "/NAND/PlcLogic/in/f.txt"},
      {"b.txt", ERR_OK, "/NAND/PlcLogic/b.txt"},
  };
  for (const Row& row : rows) {
    RTS_RESULT result;
    EXPECT_EQ(Expand(row.name, &result), row.out) << row.name;
    EXPECT_EQ(result, row.result) << row.name;
  }
  // The file operations refuse as the translation does.
  RTS_RESULT result;
  // The file behind "out" exists, so the failure comes from the confinement and not from a missing
  // file. The open through "in" then shows that a link as such is no reason to refuse.
  EXPECT_EQ(SysFileOpen("/NAND/PlcLogic/out/s.txt", AM_READ, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_OPERATION_DENIED);
  RTS_HANDLE h = SysFileOpen("/NAND/PlcLogic/in/f.txt", AM_READ, &result);
  ASSERT_NE(h, RTS_INVALID_HANDLE);
  SysFileClose(h);
}

// ForceIecFilePath (on by default) confines names from IEC code, also after
// the file path list has expanded them; online names are confined by
// ForceOnlineFilePath (on by default).
TEST_F(SysFilePathTest, IecAndOnlineNamesAreConfinedByDefault) {
  Configure("FilePath=/NAND/PlcLogic/\n");
  device_.write("NAND/secret/s.txt", "secret");
  // The directory must exist before a link can be created in it; the call does nothing if it is
  // already there.
  fs::create_directories(device_.host("NAND/PlcLogic"));
  fs::create_directory_symlink("../secret", device_.host("NAND/PlcLogic/out"));
  char out[SYSFILE_PATH_SIZE];
  // The same name passes SysFileExpandPath below, so the refusal belongs to the IEC call and not
  // to the list.
  EXPECT_EQ(SysFileGetIecFilePath("/sdc/x.txt", SYSFILE_PATHKIND_FILE, out, sizeof out), ERR_OPERATION_DENIED);
  EXPECT_EQ(SysFileGetIecFilePath("/NAND/PlcLogic/out/s.txt", SYSFILE_PATHKIND_FILE, out, sizeof out),
            ERR_OPERATION_DENIED);
  EXPECT_EQ(SysFileGetIecFilePath("x.txt", SYSFILE_PATHKIND_FILE, out, sizeof out), ERR_OK);
  EXPECT_STREQ(out, "/NAND/PlcLogic/x.txt");
  // The file path list alone confines nothing here.
  EXPECT_EQ(SysFileExpandPath("/sdc/x.txt", SYSFILE_PATHKIND_FILE, out, sizeof out), ERR_OK);

  RTS_RESULT result = 0;
  // The IEC interface takes its parameters in a structure: the handle comes back in Result, the
  // error code through the pointer in the third field.
  sysfileopen_struct open = {"/NAND/PlcLogic/out/s.txt", AM_READ, &result, nullptr};
  sysfileopen(&open);
  EXPECT_EQ(open.Result, RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_OPERATION_DENIED);

  // The last name is relative and would be inside like "x.txt". Only the rule for the
  // configuration file refuses it, whatever the case of its letters and also with the ending
  // "CF_".
  struct {
    const char* name;
    RTS_RESULT allowed;
  } online[] = {{"/sdc/x.txt", 0},
                {"/NAND/PlcLogic/x.txt", 1},
                {"x.txt", 1},
                {"a%b", 0},
                {"../x", 0},
                {"/NAND/PlcLogic/out/s.txt", 0},
                {"/NAND/.private/ValdrinControl.cfg", 0},
                {"valdrincontrol.CF_", 0}};
  for (const auto& c : online) EXPECT_EQ(SysFileIsOnlineAccessAllowed(c.name), c.allowed) << c.name;
  // The return value carries both the answer 0 or 1 and error codes, so a caller must not take
  // every nonzero value for a yes.
  EXPECT_EQ(SysFileIsOnlineAccessAllowed(nullptr), ERR_PARAMETER);
  EXPECT_EQ(SysFileIsOnlineDirAccessAllowed("/sdc/"), 0);
  EXPECT_EQ(SysFileIsOnlineDirAccessAllowed("sub"), 1);
  EXPECT_EQ(SysFileIsOnlineDirAccessAllowed(nullptr), ERR_PARAMETER);

  // Two separate switches are turned off: the first opens "/sdc/", the second the configuration
  // file.
  Configure("FilePath=/NAND/PlcLogic/\nForceOnlineFilePath=0\nDenyOnlineAccessCfgFile=0\n");
  EXPECT_EQ(SysFileIsOnlineAccessAllowed("/sdc/x.txt"), 1);
  EXPECT_EQ(SysFileIsOnlineAccessAllowed("ValdrinControl.cfg"), 1);
}

TEST_F(SysFilePathTest, SpecialProtectedAndHiddenNames) {
  EXPECT_EQ(SysFileAddProtectedFile("x"), ERR_NOT_INITIALISED);
  EXPECT_EQ(SysFileIsAccessAllowed("/NAND/a.txt"), ERR_NOT_INITIALISED);
  // The configuration file is refused by its name alone, so this answer is given even before the
  // lists are loaded, while another name yields ERR_NOT_INITIALISED.
  EXPECT_EQ(SysFileIsAccessAllowed("/NAND/.private/ValdrinControl.cfg"), 0);
  // Only the file name of the reference counts, not its directory: "Other.cfg" is refused
  // anywhere, although the reference names a path with backslashes.
  Configure("", "[CmpSettings]\nFileReference.0=C:\\cfg\\Other.cfg, Other\n");
  for (const char* name : {"ValdrinControl.cfg", "VALDRINcontrol.CFG", "/NAND/.private/ValdrinControl.cf_",
                           "x/ValdrinControl.cfg_", "Other.cfg", "/NAND/Other.cf_"})
    EXPECT_EQ(SysFileIsAccessAllowed(name), 0) << name;
  EXPECT_EQ(SysFileIsAccessAllowed("/NAND/Other.txt"), 1);

  EXPECT_EQ(SysFileAddProtectedFile("Secret"), ERR_OK);
  // A protected text matches anywhere in the name and without regard to case: "Secret" also covers
  // "mySECRET.txt".
  EXPECT_EQ(SysFileIsAccessAllowed("/NAND/mySECRET.txt"), 0);
  EXPECT_EQ(SysFileAddProtectedFile(""), ERR_PARAMETER);
  EXPECT_EQ(SysFileAddProtectedFile(std::string(255, 'a').c_str()), 6);

  // The values run opposite to the access checks: 0 is the answer for a last component that starts
  // with a dot, 1 for other names. "." and ".." count as ordinary names.
  struct {
    const char* name;
    RTS_RESULT hidden;
  } hidden[] = {{".cfg", 0}, {"dir/.cfg", 0}, {"..", 1}, {".", 1}, {"dir/file", 1}, {"dir/..", 1}};
  for (const auto& c : hidden) EXPECT_EQ(SysFileIsHiddenName(c.name), c.hidden) << c.name;
  EXPECT_EQ(SysFileIsHiddenName(nullptr), ERR_PARAMETER);
}

TEST_F(SysFilePathTest, PlaceholderList) {
  // View=0 on a single entry wins over All.View=1: "$hidden$" is not listed, though its directory
  // is created. "$tmp$" is marked Temporary, so its directory is not created at start-up.
  Configure(
      "PlaceholderFilePath.All.View=1\nPlcLogicPrefix=1\nFilePath=/NAND/\n"
      "PlaceholderFilePath=/NAND/logs/, $logfiles$\n"
      "PlaceholderFilePath.1=/NAND/tmp, $tmp$\nPlaceholderFilePath.1.Temporary=1\n"
      "PlaceholderFilePath.2=/NAND/hidden/, $hidden$\nPlaceholderFilePath.2.View=0\n");
  // A configured "$logfiles$" replaces the built-in one; placeholders whose
  // directory is created only on demand are listed while it exists.
  const std::vector<std::string> builtIns = {"$PlcLogic$",       "$visu$", "$trend$",          "$alarms$",
                                             "$ac_persistence$", "$_cnc$", "$projectarchive$", "$IecFilePath$"};
  // Configured placeholders come before the built-in ones, so "$logfiles$" stands first and does
  // not appear a second time.
  std::vector<std::string> expected = {"$logfiles$"};
  expected.insert(expected.end(), builtIns.begin(), builtIns.end());
  EXPECT_EQ(Listed(), expected);

  // The start-up created the directories of the lists, except on-demand ones.
  for (const char* dir : {"NAND/PlcLogic", "NAND/PlcLogic/visu", "NAND/PlcLogic/trend", "NAND/PlcLogic/alarms",
                          "NAND/PlcLogic/ac_persistence", "NAND/PlcLogic/_cnc", "NAND/logs", "NAND/hidden"})
    EXPECT_TRUE(IsDir(dir)) << dir;
  // "$TBF$" is a built-in placeholder of the on-demand kind; it needs no Temporary entry in the
  // configuration.
  EXPECT_FALSE(IsDir("NAND/TBF"));
  EXPECT_FALSE(IsDir("NAND/tmp"));

  fs::create_directories(device_.host("NAND/tmp"));
  fs::create_directories(device_.host("NAND/TBF"));
  expected.insert(expected.begin() + 1, "$tmp$");
  // The position counts with "$tmp$" already inserted: index 7 is then "$_cnc$", so "$TBF$" goes
  // between "$ac_persistence$" and it. With the two inserts swapped it would land after "$_cnc$".
  expected.insert(expected.begin() + 7, "$TBF$");
  EXPECT_EQ(Listed(), expected);

  char path[SYSFILE_PATH_SIZE], name[100], parent[100];
  RTS_UI32 flags = 0;
  RTS_RESULT result;
  RTS_UI32 cursor = 0;
  // The name is compared only after a successful call, since the buffer holds nothing before the
  // first one. If "$visu$" were not listed, the loop would end with an error, which the ASSERT
  // catches.
  do {
    cursor = SysFileEnumPlaceholderEntry(cursor, 0, path, sizeof path, name, sizeof name, parent, sizeof parent, &flags,
                                         &result);
  } while (result == ERR_OK && std::string(name) != "$visu$");
  ASSERT_EQ(result, ERR_OK);
  // The list holds the path as registered, not translated, and the parent is the placeholder this
  // path starts with.
  EXPECT_STREQ(path, "$PlcLogic$/visu/");
  EXPECT_STREQ(parent, "$PlcLogic$");
  EXPECT_EQ(flags, SYSFILE_PH_VIEW | SYSFILE_PH_PARENT);

  EXPECT_EQ(SysFileEnumPlaceholder(1000, path, sizeof path, name, sizeof name, &result), 0xFFFFFFFFu);
  EXPECT_EQ(result, ERR_PARAMETER);
  EXPECT_EQ(SysFileRegisterPlaceholder("$new$", "/NAND/new", 0xFF), ERR_OK);
  // The second registration is refused and changes nothing: the name still leads to /NAND/new. The
  // directory was given without a closing slash, and the translation supplies it.
  EXPECT_EQ(SysFileRegisterPlaceholder("$new$", "/NAND/other/", 0), ERR_DUPLICATE);
  EXPECT_EQ(Expand("$new$/f.txt", &result), "/NAND/new/f.txt");
  EXPECT_EQ(Listed(), expected);  // registered without View
}

TEST_F(SysFilePathTest, PrefixZeroSwitchesOnADeviceWithoutBootApplication) {
  // An explicit 0 is not the same as a missing key: 0 is switched to 1 on this device, while the
  // later configuration without the key keeps the prefix empty.
  Configure("PlcLogicPrefix=0\nFilePath=/NAND/\n");
  EXPECT_STREQ(SysFileGetPlcLogicPrefix(), "$PlcLogic$");
  RTS_RESULT result;
  EXPECT_EQ(Expand("$visu$/a.htm", &result), "/NAND/PlcLogic/visu/a.htm");
  // The switch is written into the configuration, so it holds after a restart.
  RTS_I32 written = 0;
  EXPECT_EQ(SettgGetIntValue("SysFile", "PlcLogicPrefix", &written, 0, 0), ERR_OK);
  EXPECT_EQ(written, 1);
  // The file itself is read as well, because the value returned by the settings does not prove
  // that it reached the disk.
  std::ifstream file(device_.host("NAND/.private/ValdrinControl.cfg"));
  // The extra parentheses keep this from being parsed as a function declaration; the empty braces
  // are the end-of-stream iterator.
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(text.find("PlcLogicPrefix=1"), std::string::npos) << text;
  Configure("FilePath=/NAND/\n");
  EXPECT_STREQ(SysFileGetPlcLogicPrefix(), "");
  EXPECT_EQ(Expand("$visu$/a.htm", &result), "/NAND/visu/a.htm");
  // Checked before the write-protected configuration is loaded, as that one is expected to log
  // this very message.
  EXPECT_FALSE(CMTestLogContains("PlcLogicPrefix=1 cannot be written"));
  // A configuration that cannot be written: the switch holds for this run,
  // and the owner is told that it does not last.
  Configure("PlcLogicPrefix=0\nFilePath=/NAND/\n", "[CmpSettings]\nIsWriteProtected=1\n");
  EXPECT_STREQ(SysFileGetPlcLogicPrefix(), "$PlcLogic$");
  EXPECT_TRUE(
      CMTestLogContains("PlcLogicPrefix=1 cannot be written to the configuration: the prefix holds for this run"));
}

// The application manager's reset to origin (kind 3) empties the PLC-logic
// directories and creates the directories of the lists again.
TEST_F(SysFilePathTest, ResetToOriginEmptiesThePlcLogicDirectories) {
  Configure("PlcLogicPrefix=1\nFilePath=/NAND/\n");
  RTS_RESULT result;
  // The event is created before SysFilePathInit3, which ties the path component to it, and deleted
  // only after SysFilePathExit3 has released it.
  RTS_HANDLE event = EventCreate(0x10031, 2, &result);
  ASSERT_EQ(result, ERR_OK);
  ASSERT_EQ(SysFilePathInit3(), ERR_OK);
  device_.write("NAND/PlcLogic/App/App.app", "app");
  device_.write("NAND/PlcLogic/visu/a.htm", "a");
  device_.write("NAND/keep.txt", "keep");
  // Kind 2 is another reset and must leave the files alone. Only the posted value differs between
  // the two events.
  RTS_UI16 kind = 2;
  EventPostArgs(event, 28, 1, &kind);
  EXPECT_TRUE(fs::exists(device_.host("NAND/PlcLogic/App/App.app")));
  kind = 3;
  EventPostArgs(event, 28, 1, &kind);
  // The effect is checked right after the post, so the handler has to finish within the call.
  // "App" stays away because no list names it; "visu" is back, but empty.
  EXPECT_FALSE(fs::exists(device_.host("NAND/PlcLogic/App")));
  EXPECT_FALSE(fs::exists(device_.host("NAND/PlcLogic/visu/a.htm")));
  EXPECT_TRUE(IsDir("NAND/PlcLogic/visu"));
  // The file lies beside PlcLogic, in a directory that is itself in the file path list, and must
  // survive.
  EXPECT_TRUE(fs::exists(device_.host("NAND/keep.txt")));
  SysFilePathExit3();
  EventDelete(event);
}

TEST_F(SysFilePathTest, IecDefaultDirectory) {
  EXPECT_EQ(SysFileSetIecFilePath("/NAND/iec"), ERR_NOT_INITIALISED);
  Configure("FilePath=/NAND/\n");
  // The directory has to exist; the call does not create it.
  EXPECT_EQ(SysFileSetIecFilePath("/NAND/missing"), ERR_NO_OBJECT);
  fs::create_directories(device_.host("NAND/iec"));
  ASSERT_EQ(SysFileSetIecFilePath("/NAND/iec"), ERR_OK);
  char out[SYSFILE_PATH_SIZE];
  EXPECT_EQ(SysFileGetIecFilePath("f.txt", SYSFILE_PATHKIND_FILE, out, sizeof out), ERR_OK);
  EXPECT_STREQ(out, "/NAND/iec/f.txt");
  // With the default kind the name is left out and only the directory is returned.
  EXPECT_EQ(SysFileGetIecFilePath("f.txt", SYSFILE_PATHKIND_DEFAULT, out, sizeof out), ERR_OK);
  EXPECT_STREQ(out, "/NAND/iec/");
  // The built-in placeholder follows the directory set at run time, also for names that do not
  // come through the IEC call.
  EXPECT_EQ(SysFileExpandPath("$IecFilePath$/g.txt", SYSFILE_PATHKIND_FILE, out, sizeof out), ERR_OK);
  EXPECT_STREQ(out, "/NAND/iec/g.txt");
  char current[SYSFILE_PATH_SIZE];
  // Result starts with 99, so ERR_OK below must have been written by the call.
  sysdirgetcurrent_struct get = {current, sizeof current, 99};
  sysdirgetcurrent(&get);
  EXPECT_EQ(get.Result, ERR_OK);
  EXPECT_STREQ(current, "/NAND/iec/");
  // An IEC name that is no file name of the IEC list stays as it is.
  EXPECT_EQ(SysFileGetIecFilePath("Zelk.dat", SYSFILE_PATHKIND_FILE, out, sizeof out), ERR_OK);
  EXPECT_STREQ(out, "/NAND/Zelk.dat");
  // The empty name returns to the configured default.
  ASSERT_EQ(SysFileSetIecFilePath(""), ERR_OK);
  EXPECT_EQ(SysFileGetIecFilePath("f.txt", SYSFILE_PATHKIND_FILE, out, sizeof out), ERR_OK);
  EXPECT_STREQ(out, "/NAND/f.txt");
}

TEST_F(SysFilePathTest, BuildPath) {
  char out[SYSFILE_PATH_SIZE];
  Configure("");
  // Without the prefix the subdirectory is dropped too: only name and extension remain.
  EXPECT_EQ(SysFileBuildPath(out, sizeof out, "App", "App", ".app"), ERR_OK);
  EXPECT_STREQ(out, "App.app");
  Configure("PlcLogicPrefix=1\n");
  // A closing slash of the subdirectory is not doubled, and null and "" both mean none. A name
  // with a directory of its own gets neither the prefix nor the subdirectory.
  struct {
    const char* subDir;
    const char* name;
    const char* out;
  } cases[] = {{"App", "App", "$PlcLogic$/App/App.app"},
               {"App/", "App", "$PlcLogic$/App/App.app"},
               {nullptr, "App", "$PlcLogic$/App.app"},
               {"", "App", "$PlcLogic$/App.app"},
               {"App", "dir/App", "dir/App.app"}};
  for (const auto& c : cases) {
    EXPECT_EQ(SysFileBuildPath(out, sizeof out, c.subDir, c.name, ".app"), ERR_OK) << c.out;
    EXPECT_STREQ(out, c.out);
  }
  // The full path needs 28 bytes with its terminator. What is left, "$PlcLogic$/.app", fills the
  // 16 bytes exactly: the buffer then holds a well-formed but wrong path, so the result must be
  // checked before it is used.
  char small[16];
  EXPECT_EQ(SysFileBuildPath(small, sizeof small, "App", "LongName", ".app"), ERR_BUFFERSIZE);
  EXPECT_STREQ(small, "$PlcLogic$/.app");
  EXPECT_EQ(SysFileBuildPath(nullptr, 5, "a", "b", ".c"), ERR_PARAMETER);
  EXPECT_EQ(SysFileBuildPath(out, sizeof out, "a", nullptr, ".c"), ERR_PARAMETER);
  EXPECT_EQ(SysFileBuildPath(out, sizeof out, "a", "b", nullptr), ERR_PARAMETER);
}

// Readers translate while the lists are changed and swapped; every reader
// sees a whole list (run under the sanitizers, a freed list would show).
TEST_F(SysFilePathTest, ListsChangeUnderTranslatingTasks) {
  Configure("PlcLogicPrefix=1\nFilePath=/NAND/\n");
  fs::create_directories(device_.host("NAND/iec"));
  std::atomic<bool> stop{false};
  // The readers only count, and the main thread does the checking after they have ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // The lambda refers to locals of the test, so the threads must be joined before it returns. An
    // ASSERT between here and the join could leave early and destroy running threads, which ends
    // the program; hence only EXPECT in the loop below.
    readers.emplace_back([&] {
      while (!stop.load()) {
        char out[SYSFILE_PATH_SIZE];
        // Neither change below touches "$visu$", "$PlcLogic$" or the file path, so one answer is
        // right at any moment.
        if (SysFileExpandPath("$visu$/a.htm", SYSFILE_PATHKIND_FILE, out, sizeof out) != ERR_OK ||
            std::string(out) != "/NAND/PlcLogic/visu/a.htm")
          wrong++;
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    // Each round needs a new name, as a repeated one would give ERR_DUPLICATE. The list grows by
    // 300 entries while it is being read.
    EXPECT_EQ(SysFileRegisterPlaceholder(("$p" + std::to_string(i) + "$").c_str(), "/NAND/p", 0), ERR_OK);
    // Odd rounds set /NAND/iec, even ones return to the configured default, so the IEC list
    // changes as well.
    EXPECT_EQ(SysFileSetIecFilePath(i % 2 ? "/NAND/iec" : ""), ERR_OK);
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
