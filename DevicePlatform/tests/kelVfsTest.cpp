/*
 * Drives the platform file interface on a simulated device and compares its answers with the host
 * directory that holds the contents of the drives. A test either writes through the interface and
 * looks at the result on the host, or plants files, links and special files on the host and
 * expects the interface to serve or refuse them. Refusals are checked twice where they matter: by
 * the returned status, and by the host files being unchanged afterwards. The tests share a fixture
 * with two helpers, one to write a whole file and one to collect a search, while the name matcher
 * is tested without a device.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "TestDevice.h"
#include "kelSys.h"
#include "kelVfs.h"
#include "kelVfsDriver.h"

namespace {

// The helpers check every step themselves, so a test can use them as one-line setup. A fatal check
// inside WriteFile leaves the helper but not the calling test, which then runs on.
class VfsTest : public DeviceTest {
 protected:
  void WriteFile(const char* path, const std::string& content) {
    KEL_VFS_FILE* f = nullptr;
    ASSERT_EQ(kelVfsOpen(&f, path, KEL_VFS_WRITE | KEL_VFS_CREATE | KEL_VFS_TRUNCATE), 0) << path;
    // Write returns the number of bytes taken, not 0 for success, so a short write fails here.
    ASSERT_EQ(kelVfsWrite(f, content.data(), static_cast<uint32_t>(content.size())),
              static_cast<int32_t>(content.size()));
    ASSERT_EQ(kelVfsClose(f), 0);
  }
  // Every entry of a search: name -> {type, size}.
  std::map<std::string, std::pair<uint32_t, uint32_t>> Search(const char* pattern) {
    // Keyed by the name as the search reports it, which is the full platform path such as
    // "/NAND/sub". A name reported twice would collapse into one entry.
    std::map<std::string, std::pair<uint32_t, uint32_t>> found;
    KEL_VFS_SEARCH* s = kelVfsOpenSearch(pattern);
    EXPECT_NE(s, nullptr) << pattern;
    // A fatal check cannot be used in a function that returns a value, so a refused search has to
    // leave by hand before the loop uses it.
    if (!s) return found;
    KEL_VFS_FILE_INFO info;
    int32_t status;
    while ((status = kelVfsFindMatch(s, &info)) == 0) found[info.name] = {info.type, info.size};
    // The loop stops on any non-zero status. Only "not found" means that the search ran to its
    // end; anything else is a failure midway.
    EXPECT_EQ(status, KEL_VFS_ERR_NOT_FOUND);
    EXPECT_EQ(kelVfsCloseSearch(s), 0);
    return found;
  }
};

TEST_F(VfsTest, DrivesAreTheFlashAndTheCard) {
  // Drives are numbered from 1, so with two drives the numbers 1 and 2 are valid and 3 is the
  // first one refused.
  ASSERT_EQ(kelVfsGetNumDrives(), 2u);
  KEL_VFS_DRIVE_INFO info;
  ASSERT_EQ(kelVfsGetDriveInfo(1, &info), 0);
  EXPECT_STREQ(info.mount, "/NAND");
  // Masked, because the flash may carry other flags as well. The card below must have the
  // removable flag and nothing else.
  EXPECT_EQ(info.flags & KEL_VFS_DRIVE_SYSTEM, KEL_VFS_DRIVE_SYSTEM);
  ASSERT_EQ(kelVfsGetDriveInfo(2, &info), 0);
  EXPECT_STREQ(info.mount, "/sdc");
  EXPECT_EQ(info.flags, KEL_VFS_DRIVE_REMOVABLE);
  EXPECT_NE(kelVfsGetDriveInfo(3, &info), 0);
  EXPECT_EQ(kelVfsGetDriveInfo(1, nullptr), KEL_VFS_ERR_BAD_ADDRESS);
}

TEST_F(VfsTest, FileLifeCycle) {
  WriteFile("/NAND/a.txt", "hello world");
  EXPECT_TRUE(std::filesystem::exists(device_.host("NAND/a.txt")));

  KEL_VFS_FILE* f = nullptr;
  ASSERT_EQ(kelVfsOpen(&f, "/NAND/a.txt", KEL_VFS_READ), 0);
  // Origin 0 counts from the start, and seek returns the new position. Offset 6 of the 11 bytes is
  // the "w", so 5 bytes are left for the read.
  EXPECT_EQ(kelVfsSeek(f, 6, 0), 6);
  // Zeroed because read adds no terminator: the 5 bytes of "world" are compared as a string.
  char buffer[16] = {};
  EXPECT_EQ(kelVfsRead(f, buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "world");
  // At the end of the file read answers 0, which is not an error.
  EXPECT_EQ(kelVfsRead(f, buffer, sizeof buffer), 0);
  // Origin 2 counts from the end: 11 - 5 = 6.
  EXPECT_EQ(kelVfsSeek(f, -5, 2), 6);
  EXPECT_EQ(kelVfsSeek(f, 0, 5), KEL_VFS_ERR_BAD_ADDRESS);
  EXPECT_EQ(kelVfsWrite(f, "x", 1), KEL_VFS_ERR_NOT_ALLOWED);
  EXPECT_EQ(kelVfsClose(f), 0);

  // Append alone opens for writing at the end.
  ASSERT_EQ(kelVfsOpen(&f, "/NAND/a.txt", KEL_VFS_APPEND), 0);
  // Written behind the 11 existing bytes, which gives the size of 12 checked below. Landing at
  // offset 0 would leave it at 11.
  EXPECT_EQ(kelVfsWrite(f, "!", 1), 1);
  EXPECT_EQ(kelVfsRead(f, buffer, 1), KEL_VFS_ERR_NOT_ALLOWED);
  EXPECT_EQ(kelVfsFlush(f), 0);
  EXPECT_EQ(kelVfsClose(f), 0);

  KEL_VFS_FILE_INFO info;
  ASSERT_EQ(kelVfsGetFileInfo("/NAND/a.txt", &info), 0);
  EXPECT_EQ(info.type, KEL_VFS_TYPE_FILE);
  EXPECT_EQ(info.size, 12u);
  EXPECT_GT(info.time, 0u);

  EXPECT_EQ(kelVfsRename("/NAND/a.txt", "/NAND/b.txt"), 0);
  EXPECT_EQ(kelVfsGetFileInfo("/NAND/a.txt", &info), KEL_VFS_ERR_NOT_FOUND);
  EXPECT_EQ(kelVfsDelete("/NAND/b.txt"), 0);
  // Deleting is not idempotent: a second delete reports the missing file.
  EXPECT_EQ(kelVfsDelete("/NAND/b.txt"), KEL_VFS_ERR_NOT_FOUND);
  EXPECT_EQ(kelVfsOpen(&f, "/NAND/b.txt", KEL_VFS_READ), KEL_VFS_ERR_NOT_FOUND);
}

TEST_F(VfsTest, StaleAndForeignHandlesAreRefused) {
  // A zeroed object has no magic and is told apart from a null pointer: the first is a bad object,
  // the second a bad address.
  KEL_VFS_FILE fake{};
  char buffer[4];
  EXPECT_EQ(kelVfsRead(&fake, buffer, 4), KEL_VFS_ERR_BAD_OBJECT);
  EXPECT_EQ(kelVfsRead(nullptr, buffer, 4), KEL_VFS_ERR_BAD_ADDRESS);
  // With the right magic the check gets past the object itself and on to its driver pointer, so
  // the status changes.
  memcpy(fake.magic, "SFDF", 4);
  EXPECT_EQ(kelVfsClose(&fake), KEL_VFS_ERR_BAD_ADDRESS);  // no driver record
  // An open handle whose driver record was overwritten is checked in full.
  KEL_VFS_FILE* f = nullptr;
  ASSERT_EQ(kelVfsOpen(&f, "/NAND/live.txt", KEL_VFS_WRITE | KEL_VFS_CREATE), 0);
  const FS_DRIVER_RECORD* driver = f->driver;
  // Not null, so a plain null test would let it through; the pointer has to be checked as an
  // address before anything is called through it.
  f->driver = reinterpret_cast<const FS_DRIVER_RECORD*>(uintptr_t{0x10});
  EXPECT_EQ(kelVfsWrite(f, "x", 1), KEL_VFS_ERR_BAD_ADDRESS);
  // The true record is put back so that the handle can be closed. The write that follows shows
  // that the refusal did not invalidate the handle.
  f->driver = driver;
  EXPECT_EQ(kelVfsWrite(f, "x", 1), 1);
  EXPECT_EQ(kelVfsClose(f), 0);
}

TEST_F(VfsTest, Directories) {
  EXPECT_EQ(kelVfsMkdir("/NAND/d"), 0);
  EXPECT_EQ(kelVfsMkdir("/NAND/d"), KEL_VFS_ERR_EXISTS);
  // Either of two statuses is accepted for a missing parent; success or any other error fails.
  int32_t missingParent = kelVfsMkdir("/NAND/none/d");
  EXPECT_TRUE(missingParent == KEL_VFS_ERR_NOT_FOUND || missingParent == KEL_VFS_ERR_BAD_ADDRESS) << missingParent;
  WriteFile("/NAND/d/f", "x");
  EXPECT_NE(kelVfsRmdir("/NAND/d"), 0);  // not empty
  EXPECT_EQ(kelVfsRename("/NAND/d/f", "/NAND/d/g"), 0);
  // The directory has to be emptied before the rmdir below can succeed, as the refusal above
  // shows.
  EXPECT_EQ(kelVfsDelete("/NAND/d/g"), 0);
  EXPECT_EQ(kelVfsRename("/NAND/d", "/NAND/e"), 0);
  EXPECT_EQ(kelVfsRmdir("/NAND/e"), 0);
  KEL_VFS_FILE_INFO info;
  EXPECT_EQ(kelVfsGetFileInfo("/NAND/e", &info), KEL_VFS_ERR_NOT_FOUND);
}

// Whatever the process's umask lets through, a private file is the owner's
// alone: created so, narrowed when an existing file is opened privately for
// writing; directories are the owner's too.
TEST_F(VfsTest, PrivateFilesAndDirectoriesAreTheOwnersAlone) {
  // With a mask of 0 the host keeps every requested bit, so the modes seen are those the driver
  // asked for. A usual mask of 022 would turn 0666 into 0644.
  const mode_t umaskBefore = umask(0);
  auto modeOf = [&](const char* relative) {
    struct stat st {};
    EXPECT_EQ(stat(device_.host(relative).c_str(), &st), 0) << relative;
    // Drops the file type bits that stat puts in the same field: a regular file's 0100600 compares
    // as 0600.
    return st.st_mode & 07777;
  };
  ASSERT_EQ(kelVfsMkdir("/NAND/keys"), 0);
  EXPECT_EQ(modeOf("NAND/keys"), 0700u);
  struct Case {
    const char* path;
    uint16_t flags;
    mode_t expected;
  } cases[] = {
      {"/NAND/keys/plain", KEL_VFS_WRITE | KEL_VFS_CREATE | KEL_VFS_TRUNCATE, 0666},
      {"/NAND/keys/private", KEL_VFS_WRITE | KEL_VFS_CREATE | KEL_VFS_TRUNCATE | KEL_VFS_PRIVATE, 0600},
      {"/NAND/keys/appended", KEL_VFS_WRITE | KEL_VFS_APPEND | KEL_VFS_CREATE | KEL_VFS_PRIVATE, 0600},
  };
  for (const Case& c : cases) {
    KEL_VFS_FILE* f = nullptr;
    ASSERT_EQ(kelVfsOpen(&f, c.path, c.flags), 0) << c.path;
    EXPECT_EQ(kelVfsWrite(f, "k", 1), 1);
    EXPECT_EQ(kelVfsClose(f), 0);
    // Skipping the leading slash turns the platform path into one relative to the device
    // directory: "/NAND/keys/plain" becomes "NAND/keys/plain".
    EXPECT_EQ(modeOf(c.path + 1), c.expected) << c.path;
  }
  // The plain file read privately keeps its mode; written privately it is narrowed.
  KEL_VFS_FILE* f = nullptr;
  ASSERT_EQ(kelVfsOpen(&f, "/NAND/keys/plain", KEL_VFS_READ | KEL_VFS_PRIVATE), 0);
  EXPECT_EQ(kelVfsClose(f), 0);
  EXPECT_EQ(modeOf("NAND/keys/plain"), 0666u);
  ASSERT_EQ(kelVfsOpen(&f, "/NAND/keys/plain", KEL_VFS_WRITE | KEL_VFS_TRUNCATE | KEL_VFS_PRIVATE), 0);
  EXPECT_EQ(modeOf("NAND/keys/plain"), 0600u) << "narrowed before the first byte is written";
  EXPECT_EQ(kelVfsClose(f), 0);
  // The mask belongs to the whole process, so the former one is put back for the tests that
  // follow.
  umask(umaskBefore);
}

TEST_F(VfsTest, BadArgumentsAndNames) {
  // Taken before the first open; the loop below must bring the count of allocated bytes back to
  // this value.
  uint32_t allocatedBefore = kelSysGetAllocated();
  std::string longPath = "/NAND/" + std::string(254, 'a');  // 260 characters
  // The longest path accepted: 259 characters, or 260 bytes with the terminator. Its last part is
  // 253 characters, within the Linux limit of 255 for one name, so the host can answer "not found"
  // rather than "name too long".
  std::string longestPath = longPath.substr(0, 259);
  struct Case {
    std::string path;
    uint16_t flags;
    int32_t status;
  } cases[] = {
      {"/NAND/a.txt", KEL_VFS_APPEND | KEL_VFS_TRUNCATE, KEL_VFS_ERR_FAILED},
      {"NAND/a.txt", KEL_VFS_READ, KEL_VFS_ERR_BAD_NAME},
      {"/NAND/../x", KEL_VFS_READ, KEL_VFS_ERR_BAD_NAME},
      {"/NAND/../../x", KEL_VFS_WRITE | KEL_VFS_CREATE, KEL_VFS_ERR_BAD_NAME},
      {"/NAND/$x", KEL_VFS_READ, KEL_VFS_ERR_BAD_NAME},
      {"/NAND//x", KEL_VFS_READ, KEL_VFS_ERR_BAD_NAME},
      {"/NAND/x.", KEL_VFS_READ, KEL_VFS_ERR_BAD_NAME},
      {"/NAND/a*", KEL_VFS_READ, KEL_VFS_ERR_BAD_NAME},
      {"", KEL_VFS_READ, KEL_VFS_ERR_BAD_ADDRESS},
      {longPath, KEL_VFS_READ, KEL_VFS_ERR_BAD_ADDRESS},
      {longestPath, KEL_VFS_READ, KEL_VFS_ERR_NOT_FOUND},  // accepted, passed to the driver
  };
  // A refused open must also leave the caller's pointer null, so each case starts with a fresh
  // one.
  for (const Case& c : cases) {
    KEL_VFS_FILE* f = nullptr;
    EXPECT_EQ(kelVfsOpen(&f, c.path.c_str(), c.flags), c.status) << c.path;
    EXPECT_EQ(f, nullptr);
  }
  KEL_VFS_FILE* f = nullptr;
  EXPECT_EQ(kelVfsOpen(nullptr, "/NAND/a", KEL_VFS_READ), KEL_VFS_ERR_BAD_ADDRESS);
  EXPECT_EQ(kelVfsOpen(&f, nullptr, KEL_VFS_READ), KEL_VFS_ERR_BAD_ADDRESS);
  EXPECT_EQ(kelSysGetAllocated(), allocatedBefore);  // refused opens leave nothing behind

  // The file exists, so the renames from it below are refused for their target and not for a
  // missing source.
  WriteFile("/NAND/a", "x");
  EXPECT_EQ(kelVfsRename("/NAND/a", "/SPI/a"), KEL_VFS_ERR_BAD_ADDRESS);
  EXPECT_EQ(kelVfsRename("/a", "/b"), KEL_VFS_ERR_BAD_ADDRESS);
  EXPECT_EQ(kelVfsRename("/NAND/a", "/NAND/../a"), KEL_VFS_ERR_BAD_NAME);
  EXPECT_EQ(kelVfsDelete("/NAND/.."), KEL_VFS_ERR_BAD_NAME);
  EXPECT_EQ(kelVfsMkdir(longPath.c_str()), KEL_VFS_ERR_BAD_ADDRESS);
}

TEST_F(VfsTest, SearchReportsTypesAndSizes) {
  WriteFile("/NAND/one.txt", "12345");
  WriteFile("/NAND/two.log", "1");
  ASSERT_EQ(kelVfsMkdir("/NAND/sub"), 0);

  // The pattern takes directories as well as files; the type tells them apart.
  auto all = Search("/NAND/*");
  ASSERT_TRUE(all.count("/NAND/sub"));
  EXPECT_EQ(all["/NAND/sub"].first, KEL_VFS_TYPE_DIR);
  ASSERT_TRUE(all.count("/NAND/one.txt"));
  EXPECT_EQ(all["/NAND/one.txt"], std::make_pair(KEL_VFS_TYPE_FILE, 5u));

  auto txt = Search("/NAND/*.txt");
  EXPECT_TRUE(txt.count("/NAND/one.txt"));
  EXPECT_FALSE(txt.count("/NAND/two.log"));
  EXPECT_FALSE(txt.count("/NAND/sub"));

  // A pattern whose last part is empty is refused when the search is opened, as are one with ".."
  // and a null pointer.
  EXPECT_EQ(kelVfsOpenSearch("/NAND/"), nullptr);
  EXPECT_EQ(kelVfsOpenSearch("/NAND/../*"), nullptr);
  EXPECT_EQ(kelVfsOpenSearch(nullptr), nullptr);
}

// Matching is looser than usual globbing: it succeeds once either string is used up without a
// mismatch. "abc" against "ab" runs out of name after two equal characters and matches, while
// "a?c" against "abd" still has "c" to compare with "d" and fails.
TEST(VfsMatchName, Patterns) {
  struct Case {
    const char* pattern;
    const char* name;
    int match;
  } cases[] = {
      {"*", "anything", 1},   {"*.txt", "a.txt", 1}, {"*.txt", "a.log", 0},         {"a?c", "abc", 1},
      {"a?c", "abd", 0},      {"abc", "ab", 1},  // shorter string used up
      {"*.txt", "a.txtx", 1},                    // matching ends when the pattern is used up
      {"x*", "xyz", 1},       {"*b", "aab", 1},      {"Boot*.app", "Boot1.app", 1}, {"Boot*.app", "Boot1.apx", 0},
  };
  for (const Case& c : cases) {
    KEL_VFS_SEARCH search{};
    // The pattern holds just the last part of a path while the name is passed as a full path.
    // "a?c" can match "/NAND/abc" only if the matcher sets the directory part aside first.
    strcpy(search.pattern, c.pattern);
    EXPECT_EQ(kelVfsMatchName(&search, (std::string("/NAND/") + c.name).c_str()), c.match)
        << c.pattern << " ~ " << c.name;
  }
}

TEST_F(VfsTest, NothingOutsideTheDriveIsReached) {
  // A folder outside the device directory that links point to.
  std::string outside = device_.path() + "-outside";
  // The folder's name is the device directory's own path with a suffix, so a check that compared
  // leading characters alone would take it for a place inside.
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/secret") << "secret";
  symlink(outside.c_str(), device_.host("NAND/out").c_str());
  symlink((outside + "/secret").c_str(), device_.host("NAND/secret-link").c_str());
  symlink("../sdc", device_.host("NAND/card").c_str());  // leaves the drive, stays in the device dir
  // A real file on the card, so that the refusal through the link below cannot be explained by a
  // missing target.
  std::ofstream(device_.host("sdc/card.txt")) << "card";

  KEL_VFS_FILE* f = nullptr;
  EXPECT_NE(kelVfsOpen(&f, "/NAND/out/new", KEL_VFS_WRITE | KEL_VFS_CREATE), 0);
  EXPECT_NE(kelVfsOpen(&f, "/NAND/out/secret", KEL_VFS_READ), 0);
  EXPECT_NE(kelVfsOpen(&f, "/NAND/secret-link", KEL_VFS_READ), 0);
  EXPECT_NE(kelVfsOpen(&f, "/NAND/card/card.txt", KEL_VFS_READ), 0);
  EXPECT_NE(kelVfsMkdir("/NAND/out/dir"), 0);
  EXPECT_NE(kelVfsDelete("/NAND/out/secret"), 0);
  EXPECT_NE(kelVfsRename("/NAND/out/secret", "/NAND/out/moved"), 0);
  KEL_VFS_FILE_INFO info;
  EXPECT_NE(kelVfsGetFileInfo("/NAND/out/secret", &info), 0);
  // Describing a link succeeds even though opening it is refused, because the link itself lies on
  // the drive.
  ASSERT_EQ(kelVfsGetFileInfo("/NAND/secret-link", &info), 0);
  EXPECT_EQ(info.type, KEL_VFS_TYPE_LINK);  // the link itself, not its target
  EXPECT_EQ(info.size, 0u);
  // The pattern is well formed, so the search opens; the refusal comes with the first attempt to
  // find a match.
  KEL_VFS_SEARCH* s = kelVfsOpenSearch("/NAND/out/*");
  ASSERT_NE(s, nullptr);
  EXPECT_NE(kelVfsFindMatch(s, &info), 0);
  kelVfsCloseSearch(s);

  // A non-zero status alone would not prove that nothing happened, so the host is asked whether
  // anything was deleted or created.
  EXPECT_TRUE(std::filesystem::exists(outside + "/secret"));
  EXPECT_FALSE(std::filesystem::exists(outside + "/new"));
  EXPECT_FALSE(std::filesystem::exists(outside + "/dir"));
  std::filesystem::remove_all(outside);
}

// A name that ends in a separator names a directory: a file is neither
// opened, created, deleted, renamed nor described through it (the host
// answers "not a directory").
TEST_F(VfsTest, TrailingSeparatorNamesNoFile) {
  WriteFile("/NAND/f.txt", "content");
  ASSERT_EQ(kelVfsMkdir("/NAND/d"), 0);
  const uint16_t modes[] = {KEL_VFS_READ, KEL_VFS_WRITE | KEL_VFS_CREATE | KEL_VFS_TRUNCATE, KEL_VFS_APPEND,
                            KEL_VFS_READ | KEL_VFS_WRITE, KEL_VFS_WRITE | KEL_VFS_APPEND | KEL_VFS_CREATE};
  // An existing file, the same with a doubled separator, and a name that does not exist and must
  // not be created by the creating modes.
  for (const char* name : {"/NAND/f.txt/", "/NAND/f.txt//", "/NAND/new.txt/"}) {
    for (uint16_t mode : modes) {
      KEL_VFS_FILE* f = nullptr;
      EXPECT_NE(kelVfsOpen(&f, name, mode), 0) << name << " mode " << mode;
      EXPECT_EQ(f, nullptr);
    }
  }
  EXPECT_NE(kelVfsDelete("/NAND/f.txt/"), 0);
  EXPECT_NE(kelVfsRename("/NAND/f.txt/", "/NAND/g.txt"), 0);
  EXPECT_NE(kelVfsRename("/NAND/f.txt", "/NAND/g.txt/"), 0);
  KEL_VFS_FILE_INFO info;
  EXPECT_NE(kelVfsGetFileInfo("/NAND/f.txt/", &info), 0);
  // One of the modes truncates, so intact content shows that no refused open emptied the file on
  // its way to failing.
  EXPECT_EQ(device_.read("NAND/f.txt"), "content");
  EXPECT_FALSE(device_.exists("NAND/new.txt"));
  EXPECT_FALSE(device_.exists("NAND/g.txt"));

  // Directories keep their separator.
  ASSERT_EQ(kelVfsGetFileInfo("/NAND/d/", &info), 0);
  EXPECT_EQ(info.type, KEL_VFS_TYPE_DIR);
  // Creating, renaming on both sides and removing a directory all accept the trailing separator.
  EXPECT_EQ(kelVfsMkdir("/NAND/e/"), 0);
  EXPECT_EQ(kelVfsRename("/NAND/e/", "/NAND/e2/"), 0);
  EXPECT_EQ(kelVfsRmdir("/NAND/e2/"), 0);
}

// Only the drives are reachable: the device directory's own files (the
// mapped SRAM image, the clock offset) and any other folder in it are not
// files of the controller, whatever the spelling.
TEST_F(VfsTest, OnlyDrivesAreReachable) {
  device_.write("sram.bin", "sram");
  device_.write("rtc-offset", "42");
  device_.write("other/x.txt", "x");
  // Gives "/nand/x.txt" a counterpart on the real drive: that name must fail because mount points
  // are case-sensitive, not because the file is missing.
  device_.write("NAND/x.txt", "on the drive");
  const char* names[] = {"/sram.bin",    "/rtc-offset", "//sram.bin",        "/sram.bin/",  "/./sram.bin",
                         "/other/x.txt", "/other",      "/NAND/../sram.bin", "/nand/x.txt", "/new.txt"};
  // Each name goes through reading, creating, deleting and renaming in turn. Since none of these
  // may take effect, the planted files serve all rounds and are compared at the end.
  for (const char* name : names) {
    SCOPED_TRACE(name);
    KEL_VFS_FILE* f = nullptr;
    EXPECT_NE(kelVfsOpen(&f, name, KEL_VFS_READ), 0);
    EXPECT_NE(kelVfsOpen(&f, name, KEL_VFS_WRITE | KEL_VFS_CREATE | KEL_VFS_TRUNCATE), 0);
    EXPECT_NE(kelVfsOpen(&f, name, KEL_VFS_WRITE | KEL_VFS_APPEND | KEL_VFS_CREATE), 0);
    EXPECT_NE(kelVfsDelete(name), 0);
    EXPECT_NE(kelVfsRmdir(name), 0);
    EXPECT_NE(kelVfsMkdir(name), 0);
    EXPECT_NE(kelVfsRename(name, "/renamed"), 0);
    KEL_VFS_FILE_INFO info;
    EXPECT_NE(kelVfsGetFileInfo(name, &info), 0);
  }
  for (const char* pattern : {"/*", "/other/*"}) {
    KEL_VFS_SEARCH* s = kelVfsOpenSearch(pattern);
    // Refusing the pattern at once is as good as a search that finds nothing, so both outcomes
    // pass.
    if (!s) continue;
    KEL_VFS_FILE_INFO info;
    EXPECT_NE(kelVfsFindMatch(s, &info), 0) << pattern;
    kelVfsCloseSearch(s);
  }
  EXPECT_EQ(device_.read("sram.bin"), "sram");
  EXPECT_EQ(device_.read("rtc-offset"), "42");
  EXPECT_EQ(device_.read("other/x.txt"), "x");
  EXPECT_FALSE(device_.exists("new.txt"));
  EXPECT_FALSE(device_.exists("newdir"));
  EXPECT_FALSE(device_.exists("renamed"));

  // The drives themselves, and what is on them, are there.
  KEL_VFS_FILE_INFO info;
  for (const char* drive : {"/NAND", "/NAND/", "/sdc"}) {
    ASSERT_EQ(kelVfsGetFileInfo(drive, &info), 0) << drive;
    EXPECT_EQ(info.type, KEL_VFS_TYPE_DIR) << drive;
    // The root of a drive can be described like a directory but must not be removed.
    EXPECT_NE(kelVfsRmdir(drive), 0) << drive;
  }
  KEL_VFS_FILE* f = nullptr;
  ASSERT_EQ(kelVfsOpen(&f, "/NAND/x.txt", KEL_VFS_READ), 0);
  EXPECT_EQ(kelVfsClose(f), 0);
}

// The descriptor is released also when writing the file out at close fails:
// the platform frees the file object either way.
TEST_F(VfsTest, CloseReleasesTheDescriptorWhenTheFlushFails) {
  KEL_VFS_FILE* f = nullptr;
  ASSERT_EQ(kelVfsOpen(&f, "/NAND/f.txt", KEL_VFS_WRITE | KEL_VFS_CREATE | KEL_VFS_TRUNCATE), 0);
  // The handle field holds the host's descriptor number. It is copied now because the object must
  // not be read after the close.
  const int fd = static_cast<int>(f->handle);
  // A descriptor that cannot be flushed in place of the file's.
  const int unflushable = open(device_.path().c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(unflushable, 0);
  // Closes the file's own descriptor and puts the other one under the same number, so the platform
  // flushes and closes the replacement without noticing. Linux refuses to sync a descriptor opened
  // with O_PATH.
  ASSERT_EQ(dup2(unflushable, fd), fd);
  close(unflushable);
  EXPECT_NE(kelVfsClose(f), 0);
  // Asking for the flags fails with EBADF only if the number is free. It has to follow the close
  // directly, since a descriptor opened in between could take the same number.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " is still open";
  EXPECT_EQ(errno, EBADF);
}

// Only regular files and directories are opened; a FIFO or a socket at a
// platform path is refused at once in every mode (a FIFO would block the
// open until a peer came), and a link to one is refused alike.
TEST_F(VfsTest, OnlyFilesAndDirectoriesAreOpened) {
  ASSERT_EQ(mkfifo(device_.host("NAND/fifo").c_str(), 0600), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The host path has to fit into sun_path, which is short (108 bytes on Linux); a longer one
  // would be cut and the socket would get another name.
  snprintf(address.sun_path, sizeof address.sun_path, "%s", device_.host("NAND/sock").c_str());
  // Binding is what creates the socket file; nothing needs to listen on it.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  symlink("fifo", device_.host("NAND/fifo-link").c_str());
  const uint16_t modes[] = {KEL_VFS_READ, KEL_VFS_WRITE, KEL_VFS_WRITE | KEL_VFS_CREATE | KEL_VFS_TRUNCATE,
                            KEL_VFS_APPEND, KEL_VFS_READ | KEL_VFS_WRITE};
  for (const char* path : {"/NAND/fifo", "/NAND/sock", "/NAND/fifo-link"}) {
    for (uint16_t mode : modes) {
      KEL_VFS_FILE* f = nullptr;
      // The exact status is required in every mode, because the host by itself would answer
      // differently from mode to mode: on Linux a read-write open of a FIFO even succeeds.
      EXPECT_EQ(kelVfsOpen(&f, path, mode), KEL_VFS_ERR_NOT_ALLOWED) << path << " mode " << mode;
      EXPECT_EQ(f, nullptr);
    }
  }
  close(sock);
  KEL_VFS_FILE* f = nullptr;
  std::filesystem::create_directory(device_.host("NAND/dir"));
  ASSERT_EQ(kelVfsOpen(&f, "/NAND/dir", KEL_VFS_READ), 0);  // a directory opens
  EXPECT_EQ(kelVfsClose(f), 0);
  WriteFile("/NAND/a.txt", "x");
  ASSERT_EQ(kelVfsOpen(&f, "/NAND/a.txt", KEL_VFS_APPEND), 0);  // appending survives the open's checks
  EXPECT_EQ(kelVfsWrite(f, "y", 1), 1);
  EXPECT_EQ(kelVfsClose(f), 0);
  // Had the append mode been lost during the open, "y" would have overwritten the "x" at offset 0.
  EXPECT_EQ(device_.read("NAND/a.txt"), "xy");
}

TEST_F(VfsTest, DriverLookupByLongestMountPoint) {
  const FS_DRIVER_RECORD* driver = nullptr;
  // The list of flash drivers is empty, so the default driver is the one record that can be in the
  // table. It serves both drives once the start of the platform has put it there.
  ASSERT_EQ(kelVfsFindDriver("/sdc/startup.cfg", &driver), 0);
  EXPECT_STREQ(driver->name, "default");
  ASSERT_EQ(kelVfsFindDriver("/NAND/x", &driver), 0);  // no flash file system here: the default serves it
  EXPECT_STREQ(driver->name, "default");
  EXPECT_EQ(kelVfsDriverByName("nosuch"), nullptr);
  // The default driver is not in the list that is searched first; it is found by the name
  // comparison after that list.
  EXPECT_EQ(kelVfsDriverByName("default"), &g_fsDefaultDriver);
}

TEST_F(VfsTest, CheckedAllocationCatchesOverruns) {
  uint32_t before = kelSysGetAllocated();
  auto* data = static_cast<uint8_t*>(kel_malloc(10));
  ASSERT_NE(data, nullptr);
  // Fresh memory is filled with 0xAA, so code that relies on zeroed memory shows up.
  EXPECT_EQ(data[0], 0xAA);
  // The count includes what is kept around the data: 10 bytes asked for add 34, which is 24 more.
  EXPECT_EQ(kelSysGetAllocated(), before + 34);
  // Overwrites the first guard byte behind the 10 requested ones.
  data[10] = 0;  // one byte past the end
  // A damaged block is reported and stays allocated, which is why it can be freed again below.
  EXPECT_EQ(kel_free(data), KEL_ERR_CORRUPT_BLOCK);
  // Masked, since the runtime may have raised other bits too.
  EXPECT_EQ(TestDevice::raisedByRuntime() & 0x4, 0x4u);
  // Restores the value the guard byte must hold, after which the same block is accepted and the
  // count returns to its start.
  data[10] = 0x88;
  EXPECT_EQ(kel_free(data), 0);
  EXPECT_EQ(kelSysGetAllocated(), before);
  EXPECT_EQ(kel_free(nullptr), 0);
}

}  // namespace
