// Directories on real folders below a temporary device directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpSettings.h"
#include "SysDir.h"
#include "SysFile.h"
#include "TestDevice.h"

namespace fs = std::filesystem;

namespace {

// Tests the SysDir functions and their IEC exports on real folders. The tests lay out files
// through device_ or MakeDir, call the component with /NAND paths and mostly check the outcome on
// the host file system, so a wrong effect shows up as well as a wrong return code. Listings are
// compared as maps from name to flags and size, which makes them independent of the order the file
// system delivers. The placeholder test is the one that looks at order, with a helper of its own.
struct Entry {
  RTS_UI32 flags;
  RTS_UI32 size;
  bool operator==(const Entry&) const = default;
};
using Listing = std::map<std::string, Entry>;

// The helpers reach the folders through device_.host, so preparing and checking do not depend on
// the functions under test.
class SysDirTest : public DeviceTest {
 protected:
  void MakeDir(const std::string& relative) { fs::create_directories(device_.host(relative)); }
  bool IsDir(const std::string& relative) { return fs::is_directory(device_.host(relative)); }

  // Every entry of a listing; the result of the open in *pOpenResult.
  Listing List(const char* name, RTS_RESULT* pOpenResult = nullptr) {
    // Stays empty for a failed open as well as for an empty directory; a caller that must tell
    // them apart passes pOpenResult.
    Listing found;
    char entry[64];
    SYSDIR_INFO info;
    RTS_RESULT result;
    // The open already delivers the first entry, so the loop below stores before it reads.
    RTS_HANDLE h = SysDirOpen(name, entry, sizeof entry, &info, &result);
    if (pOpenResult) *pOpenResult = result;
    if (h == RTS_INVALID_HANDLE) return found;
    while (result == ERR_OK) {
      // The map would silently swallow a name delivered twice, so duplicates are caught before
      // storing.
      EXPECT_EQ(found.count(entry), 0u) << entry;
      found[entry] = {info.ulFlags, info.ulSize};
      result = SysDirRead(h, entry, sizeof entry, &info);
    }
    // The loop ends on any code but ERR_OK; this separates the regular end from a read that failed
    // midway, such as ERR_BUFFERSIZE for a name too long for entry.
    EXPECT_EQ(result, ERR_NO_MORE_ENTRIES);
    EXPECT_EQ(SysDirClose(h), ERR_OK);
    return found;
  }
};

TEST_F(SysDirTest, ListingShowsFilesAndDirectories) {
  device_.write("NAND/list/a.txt", "abc");
  device_.write("NAND/list/b.app", "12345");
  MakeDir("NAND/list/sub");
  device_.write("NAND/list/sub/deep.txt", "x");
  // deep.txt is absent because a listing covers one level: sub appears as a directory of size 0,
  // next to a.txt with 3 bytes and b.app with 5.
  Listing all{{"a.txt", {0, 3}}, {"b.app", {0, 5}}, {"sub", {DF_DIRECTORY, 0}}};
  EXPECT_EQ(List("/NAND/list"), all);
  EXPECT_EQ(List("/NAND/list/"), all);
  EXPECT_EQ(List("/NAND/list/*.app"), (Listing{{"b.app", {0, 5}}}));

  // The time stamp is the file's last change in seconds.
  char entry[64];
  SYSDIR_INFO info;
  RTS_RESULT result;
  // Only a.txt matches the pattern, so the open delivers it and the next read already reports the
  // end.
  RTS_HANDLE h = SysDirOpen("/NAND/list/*.txt", entry, sizeof entry, &info, &result);
  ASSERT_EQ(result, ERR_OK);
  EXPECT_STREQ(entry, "a.txt");
  struct stat st;
  ASSERT_EQ(stat(device_.host("NAND/list/a.txt").c_str(), &st), 0);
  EXPECT_EQ(info.tFileTime.ulLastModification, static_cast<RTS_UI32>(st.st_mtim.tv_sec));
  EXPECT_EQ(SysDirRead(h, entry, sizeof entry, &info), ERR_NO_MORE_ENTRIES);
  EXPECT_EQ(SysDirClose(h), ERR_OK);
}

TEST_F(SysDirTest, EmptyMissingAndBadListings) {
  MakeDir("NAND/empty");
  char entry[64];
  SYSDIR_INFO info;
  RTS_RESULT result;
  // An empty directory is no failed open: SYSDIR_EMPTY_HANDLE comes with ERR_NO_MORE_ENTRIES, and
  // read and close both accept it. Callers should therefore judge a failed open by the handle, not
  // by a result other than ERR_OK.
  RTS_HANDLE h = SysDirOpen("/NAND/empty", entry, sizeof entry, &info, &result);
  EXPECT_EQ(result, ERR_NO_MORE_ENTRIES);
  EXPECT_EQ(h, SYSDIR_EMPTY_HANDLE);
  EXPECT_EQ(SysDirRead(h, entry, sizeof entry, &info), ERR_NO_MORE_ENTRIES);
  EXPECT_EQ(SysDirClose(h), ERR_OK);

  EXPECT_EQ(SysDirOpen("/NAND/missing", entry, sizeof entry, &info, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_FAILED);
  EXPECT_EQ(SysDirOpen("", entry, sizeof entry, &info, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_FAILED);
  // The directory exists and only the name buffer is missing, which gives ERR_PARAMETER rather
  // than ERR_FAILED.
  EXPECT_EQ(SysDirOpen("/NAND/empty", nullptr, 0, &info, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER);

  EXPECT_EQ(SysDirClose(RTS_INVALID_HANDLE), ERR_PARAMETER);
  EXPECT_EQ(SysDirRead(RTS_INVALID_HANDLE, entry, sizeof entry, &info), ERR_PARAMETER);
}

TEST_F(SysDirTest, EntryNameThatDoesNotFit) {
  device_.write("NAND/long/aaaaaaaaaaaaaaaaaaaa.txt", "");
  device_.write("NAND/long/bbbbbbbbbbbbbbbbbbbb.txt", "");
  // Neither name fits into small, so it does not matter which one the file system delivers first.
  char small[8], large[64];
  SYSDIR_INFO info;
  RTS_RESULT result;
  // If the first name does not fit, the open fails as a whole and leaves no handle to close.
  EXPECT_EQ(SysDirOpen("/NAND/long", small, sizeof small, &info, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_BUFFERSIZE);
  // Within a listing the entry is passed by with ERR_BUFFERSIZE.
  RTS_HANDLE h = SysDirOpen("/NAND/long", large, sizeof large, &info, &result);
  ASSERT_EQ(result, ERR_OK);
  // The open consumed one of the two names and this read moves past the other, so the retry with
  // the large buffer finds the end and not the skipped name.
  EXPECT_EQ(SysDirRead(h, small, sizeof small, &info), ERR_BUFFERSIZE);
  EXPECT_EQ(SysDirRead(h, large, sizeof large, &info), ERR_NO_MORE_ENTRIES);
  EXPECT_EQ(SysDirClose(h), ERR_OK);
}

TEST_F(SysDirTest, CreateAndCreateRecursively) {
  MakeDir("NAND/a");
  // Only /NAND/a exists. The plain create makes no missing parents, so b does not appear either.
  EXPECT_EQ(SysDirCreate("/NAND/a/b/c"), ERR_NO_OBJECT);
  EXPECT_FALSE(device_.exists("NAND/a/b"));
  EXPECT_EQ(SysDirCreate2("/NAND/a/b/c", 1), ERR_OK);
  EXPECT_TRUE(IsDir("NAND/a/b/c"));
  // An existing target is a duplicate for the recursive form too; it does not count as success.
  EXPECT_EQ(SysDirCreate2("/NAND/a/b/c", 1), ERR_DUPLICATE);
  EXPECT_EQ(SysDirCreate("/NAND/a/b/c/"), ERR_DUPLICATE);
  EXPECT_EQ(SysDirCreate("/NAND/a/d/"), ERR_OK);
  EXPECT_TRUE(IsDir("NAND/a/d"));
  device_.write("NAND/a/file", "f");
  // A regular file stands in the middle of the path, so x cannot be made below it, and the
  // recursive form must not replace the file.
  EXPECT_EQ(SysDirCreate2("/NAND/a/file/x", 1), ERR_FAILED);
  EXPECT_EQ(device_.read("NAND/a/file"), "f");
  EXPECT_EQ(SysDirCreate(nullptr), ERR_PARAMETER);
}

TEST_F(SysDirTest, DeleteAndDeleteRecursively) {
  MakeDir("NAND/t/empty");
  device_.write("NAND/t/full/x.txt", "x");
  device_.write("NAND/t/full/inner/y.txt", "y");
  MakeDir("NAND/t/full/inner/z");
  EXPECT_EQ(SysDirDelete("/NAND/t/empty"), ERR_OK);
  EXPECT_FALSE(device_.exists("NAND/t/empty"));
  // A directory with content is refused by the plain delete, and equally by SysDirDelete2 with
  // both switches 0.
  EXPECT_EQ(SysDirDelete("/NAND/t/full"), ERR_FAILED);
  EXPECT_EQ(SysDirDelete2("/NAND/t/full", 0, 0), ERR_FAILED);
  EXPECT_TRUE(device_.exists("NAND/t/full/x.txt"));

  // The first switch deletes recursively, the second keeps the directory itself: x.txt and inner
  // vanish, full stays behind empty.
  EXPECT_EQ(SysDirDelete2("/NAND/t/full", 1, 1), ERR_OK);
  EXPECT_TRUE(IsDir("NAND/t/full"));
  EXPECT_TRUE(fs::is_empty(device_.host("NAND/t/full")));
  // Fills the emptied directory again, so that the next call has a tree to remove.
  device_.write("NAND/t/full/inner/y.txt", "y");
  EXPECT_EQ(SysDirDelete2("/NAND/t/full/", 1, 0), ERR_OK);
  EXPECT_FALSE(device_.exists("NAND/t/full"));
  EXPECT_EQ(SysDirDelete2("/NAND/t/full", 1, 0), ERR_OK) << "a vanished directory counts as deleted";
  // For the same missing directory the plain delete fails where the recursive one succeeded.
  EXPECT_EQ(SysDirDelete("/NAND/t/full"), ERR_FAILED);
}

TEST_F(SysDirTest, RecursiveDeleteRemovesLinksNotTheirTargets) {
  device_.write("NAND/keep/precious.txt", "p");
  device_.write("NAND/t/f.txt", "f");
  // The link lies inside the tree to delete and points to a directory outside it. A walk that
  // followed it would take precious.txt along.
  ASSERT_EQ(symlink(device_.host("NAND/keep").c_str(), device_.host("NAND/t/link").c_str()), 0);
  EXPECT_EQ(SysDirDelete2("/NAND/t", 1, 0), ERR_OK);
  EXPECT_FALSE(device_.exists("NAND/t"));
  EXPECT_EQ(device_.read("NAND/keep/precious.txt"), "p");
}

TEST_F(SysDirTest, RootNamesAreNotDeletedRecursively) {
  device_.write("NAND/f.txt", "f");
  // Each name is tried with and without keeping the directory, and through the IEC export, because
  // a recursive delete of the root would take the whole device content with it.
  for (const char* name : {"", "/", "\\"}) {
    EXPECT_EQ(SysDirDelete2(name, 1, 0), ERR_PARAMETER) << name;
    EXPECT_EQ(SysDirDelete2(name, 1, 1), ERR_PARAMETER) << name;
    sysdirdelete2_struct p = {name, 1, 0, 99};
    sysdirdelete2(&p);
    EXPECT_EQ(p.Result, ERR_PARAMETER) << name;
  }
  EXPECT_EQ(SysDirDelete2(".", 1, 0), ERR_PARAMETER) << "the default directory maps to the empty name";
  EXPECT_EQ(SysDirDelete2(nullptr, 1, 0), ERR_PARAMETER);
  EXPECT_EQ(device_.read("NAND/f.txt"), "f");
}

TEST_F(SysDirTest, Rename) {
  device_.write("NAND/r/old/f.txt", "f");
  // Trailing slashes are accepted on both names, and the content moves with the directory.
  EXPECT_EQ(SysDirRename("/NAND/r/old/", "/NAND/r/new/"), ERR_OK);
  EXPECT_EQ(device_.read("NAND/r/new/f.txt"), "f");
  EXPECT_FALSE(device_.exists("NAND/r/old"));
  // The first rename took old away; a missing source is ERR_FAILED, while a null name is
  // ERR_PARAMETER.
  EXPECT_EQ(SysDirRename("/NAND/r/old", "/NAND/r/other"), ERR_FAILED);
  EXPECT_EQ(SysDirRename("", "/NAND/r/other"), ERR_PARAMETER);
  EXPECT_EQ(SysDirRename("/NAND/r/new", nullptr), ERR_PARAMETER);
}

TEST_F(SysDirTest, Copy) {
  device_.write("NAND/src/a.txt", "new a");
  device_.write("NAND/src/b.txt", "new b");
  device_.write("NAND/src/sub/c.txt", "new c");
  device_.write("NAND/src/sub/deeper/d.txt", "new d");

  // Flat: files only, into a destination that is created with its parents.
  EXPECT_EQ(SysDirCopy("/NAND/flat/x", "/NAND/src", 0, 0), ERR_OK);
  EXPECT_EQ(device_.read("NAND/flat/x/a.txt"), "new a");
  EXPECT_EQ(device_.read("NAND/flat/x/b.txt"), "new b");
  EXPECT_FALSE(device_.exists("NAND/flat/x/sub"));

  // Recursive, without overwrite: existing files stay.
  device_.write("NAND/dst/a.txt", "old a");
  device_.write("NAND/dst/sub/c.txt", "old c");
  // a.txt and sub/c.txt exist on both sides and keep their old text, while b.txt and
  // sub/deeper/d.txt are filled in. Files left alone are no error, so the result is ERR_OK.
  EXPECT_EQ(SysDirCopy("/NAND/dst", "/NAND/src", 1, 0), ERR_OK);
  EXPECT_EQ(device_.read("NAND/dst/a.txt"), "old a");
  EXPECT_EQ(device_.read("NAND/dst/b.txt"), "new b");
  EXPECT_EQ(device_.read("NAND/dst/sub/c.txt"), "old c");
  EXPECT_EQ(device_.read("NAND/dst/sub/deeper/d.txt"), "new d");

  EXPECT_EQ(SysDirCopy("/NAND/dst", "/NAND/src", 1, 1), ERR_OK);
  EXPECT_EQ(device_.read("NAND/dst/a.txt"), "new a");
  EXPECT_EQ(device_.read("NAND/dst/sub/c.txt"), "new c");

  EXPECT_EQ(SysDirCopy("/NAND/dst", "/NAND/none", 1, 1), ERR_NO_OBJECT);
  // Into itself: refused before anything is written.
  EXPECT_EQ(SysDirCopy("/NAND/src", "/NAND/src/", 1, 1), ERR_PARAMETER);
  // With the destination inside the source, a recursive copy could come across its own output.
  EXPECT_EQ(SysDirCopy("/NAND/src/sub/in", "/NAND/src", 1, 1), ERR_PARAMETER);
  EXPECT_FALSE(device_.exists("NAND/src/sub/in"));
  EXPECT_EQ(device_.read("NAND/src/a.txt"), "new a");
  // A sibling whose name merely starts like the source is no nesting.
  EXPECT_EQ(SysDirCopy("/NAND/src2", "/NAND/src", 1, 0), ERR_OK);
  EXPECT_EQ(device_.read("NAND/src2/sub/deeper/d.txt"), "new d");
}

TEST_F(SysDirTest, IecExports) {
  RTS_RESULT result = 99;
  sysdircreate2_struct create = {"/NAND/iec/a/b", 1, 99};
  sysdircreate2(&create);
  EXPECT_EQ(create.Result, ERR_OK);
  sysdircreate_struct createAgain = {"/NAND/iec/a/b", 99};
  sysdircreate(&createAgain);
  EXPECT_EQ(createAgain.Result, ERR_DUPLICATE);
  device_.write("NAND/iec/a/f.txt", "f");

  char entry[32];
  SYSDIR_INFO info;
  // The struct is filled by position, so the values must follow the field order. Its Result is the
  // handle; the status arrives through the pointer to result.
  sysdiropen_struct open = {"/NAND/iec/a", entry, sizeof entry, &info, &result, nullptr};
  sysdiropen(&open);
  ASSERT_EQ(result, ERR_OK);
  Listing found;
  found[entry] = {info.ulFlags, info.ulSize};
  sysdirread_struct read = {open.Result, entry, sizeof entry, &info, ERR_OK};
  // The open's entry is stored already. The export runs before the first test of the loop, so the
  // preset ERR_OK is overwritten before it counts.
  for (sysdirread(&read); read.Result == ERR_OK; sysdirread(&read)) found[entry] = {info.ulFlags, info.ulSize};
  EXPECT_EQ(read.Result, ERR_NO_MORE_ENTRIES);
  EXPECT_EQ(found, (Listing{{"b", {DF_DIRECTORY, 0}}, {"f.txt", {0, 1}}}));
  sysdirclose_struct close = {open.Result, 99};
  sysdirclose(&close);
  EXPECT_EQ(close.Result, ERR_OK);

  // The steps build on each other: c is renamed to d and d is deleted recursively, while a stays
  // whole until the plain delete takes its empty subdirectory b.
  sysdircopy_struct copy = {"/NAND/iec/c", "/NAND/iec/a", 1, 0, 99};
  sysdircopy(&copy);
  EXPECT_EQ(copy.Result, ERR_OK);
  EXPECT_TRUE(IsDir("NAND/iec/c/b"));
  sysdirrename_struct rename = {"/NAND/iec/c", "/NAND/iec/d", 99};
  sysdirrename(&rename);
  EXPECT_EQ(rename.Result, ERR_OK);
  sysdirdelete2_struct del2 = {"/NAND/iec/d", 1, 0, 99};
  sysdirdelete2(&del2);
  EXPECT_EQ(del2.Result, ERR_OK);
  sysdirdelete_struct del = {"/NAND/iec/a/b", 99};
  sysdirdelete(&del);
  EXPECT_EQ(del.Result, ERR_OK);
  EXPECT_FALSE(device_.exists("NAND/iec/d"));
  EXPECT_FALSE(device_.exists("NAND/iec/a/b"));

  char current[32] = "junk";
  sysdirgetcurrent_struct get = {current, sizeof current, 99};
  sysdirgetcurrent(&get);
  EXPECT_EQ(get.Result, ERR_OK);
  EXPECT_STREQ(current, "");
  sysdirsetcurrent_struct set = {"/NAND/iec", 99};
  sysdirsetcurrent(&set);
  EXPECT_EQ(set.Result, ERR_NOT_INITIALISED);
}

// Once the path lists are read, the root and a placeholder list the
// placeholders as directories after their real entries.
TEST_F(SysDirTest, ListingShowsPlaceholderEntries) {
  // The settings must be written before CMTestRuntime is constructed, as it is given this
  // configuration file.
  device_.writeConfig("[SysFile]\nFilePath=/NAND/\nPlcLogicPrefix=1\nPlaceholderFilePath.All.View=1\n");
  CMTestRuntime rt({CMP_ROW(CmpSettings), CMP_ROW(SysFile)}, TestDevice::kConfigFile, 0);
  ASSERT_EQ(rt.result(), ERR_OK);
  device_.write("NAND/PlcLogic/App.app", "app");
  device_.write("NAND/PlcLogic/visu/a.htm", "a");

  // Names in listing order, directories marked with a trailing '/'.
  auto ordered = [](const char* name) {
    // A vector keeps the delivered order, which the map in List would lose.
    std::vector<std::string> names;
    char entry[64];
    SYSDIR_INFO info;
    RTS_RESULT result;
    RTS_HANDLE h = SysDirOpen(name, entry, sizeof entry, &info, &result);
    while (h != RTS_INVALID_HANDLE && result == ERR_OK) {
      names.push_back(std::string(entry) + (info.ulFlags & DF_DIRECTORY ? "/" : ""));
      result = SysDirRead(h, entry, sizeof entry, &info);
    }
    EXPECT_EQ(result, ERR_NO_MORE_ENTRIES) << name;
    SysDirClose(h);
    return names;
  };
  // The order of real entries is up to the file system, so only the first names are sorted and the
  // placeholders must match as delivered. std::min keeps a listing that is too short from being
  // read past its end; the comparison then fails instead.
  auto realThenPlaceholders = [](std::vector<std::string> names, size_t real) {
    std::vector<std::string> head(names.begin(), names.begin() + std::min(real, names.size()));
    std::sort(head.begin(), head.end());
    head.insert(head.end(), names.begin() + std::min(real, names.size()), names.end());
    return head;
  };
  EXPECT_EQ(
      realThenPlaceholders(ordered(""), 2),
      (std::vector<std::string>{".private/", "PlcLogic/", "$PlcLogic$/", "$visu$/", "$trend$/", "$alarms$/",
                                "$ac_persistence$/", "$_cnc$/", "$logfiles$/", "$projectarchive$/", "$IecFilePath$/"}));
  // Six real entries come first, sorted by character code: capitals, then the underscore, then
  // small letters, hence App.app, _cnc/, ac_persistence/.
  EXPECT_EQ(realThenPlaceholders(ordered("$PlcLogic$"), 6),
            (std::vector<std::string>{"App.app", "_cnc/", "ac_persistence/", "alarms/", "trend/", "visu/", "$visu$/",
                                      "$trend$/", "$alarms$/", "$ac_persistence$/", "$_cnc$/", "$projectarchive$/",
                                      "$IecFilePath$/"}));
  // Neither this placeholder nor its real path below adds placeholder entries to the listing.
  EXPECT_EQ(ordered("$visu$"), (std::vector<std::string>{"a.htm"}));
  EXPECT_EQ(List("/NAND/PlcLogic/visu"), (Listing{{"a.htm", {0, 1}}}));
}

}  // namespace
