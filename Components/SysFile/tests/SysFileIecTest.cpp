// The IEC exports of SysFile: parameter records in, results in the last
// field, and names from IEC code kept away from the configuration file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "SysFile.h"
#include "SysFileInternal.h"
#include "TestDevice.h"

namespace {

using SysFileIecTest = DeviceTest;

// The private flag is the runtime's own: IEC code asking for it is refused
// as for any other unknown mode, and no file appears.
TEST_F(SysFileIecTest, ThePrivateFlagIsNotForIecCode) {
  // Preset to 99, a value no check here expects, so a call that never writes its result fails the
  // comparison.
  RTS_RESULT result = 99;
  // The flag is combined with a write mode because a refused read would leave no file behind
  // anyway, and the last check would then prove nothing.
  sysfileopen_struct open = {"/NAND/iec/secret.txt", AM_WRITE | AM_FLAG_PRIVATE, &result, nullptr};
  sysfileopen(&open);
  EXPECT_EQ(result, ERR_PARAMETER);
  EXPECT_EQ(open.Result, RTS_INVALID_HANDLE);
  EXPECT_FALSE(std::filesystem::exists(device_.host("NAND/iec/secret.txt")));
}

TEST_F(SysFileIecTest, FileRoundTrip) {
  RTS_RESULT result = 99;
  // The plus mode is needed because the same handle writes the text and later reads it back.
  sysfileopen_struct open = {"/NAND/iec/f.txt", AM_WRITE_PLUS, &result, nullptr};
  sysfileopen(&open);
  ASSERT_EQ(result, ERR_OK);
  RTS_HANDLE h = open.Result;
  ASSERT_NE(h, RTS_INVALID_HANDLE);

  sysfilewrite_struct write = {h, "hello", 5, &result, 0};
  sysfilewrite(&write);
  EXPECT_EQ(write.Result, 5u);
  // The next check reads the file from the host side, not through the handle, so the written bytes
  // must have left any buffer first.
  sysfileflush_struct flush = {h, 99};
  sysfileflush(&flush);
  EXPECT_EQ(flush.Result, ERR_OK);
  EXPECT_EQ(device_.read("NAND/iec/f.txt"), "hello");

  // From position 1 of "hello", three bytes give "ell" and leave the position at 4. One of the
  // five bytes is still unread, which is why the end-of-file query further down answers
  // ERR_FAILED, meaning "not at the end".
  sysfilesetpos_struct setpos = {h, 1, 99};
  sysfilesetpos(&setpos);
  EXPECT_EQ(setpos.Result, ERR_OK);
  // Zero-filled and larger than the read, so the three bytes are followed by a terminator for the
  // string comparison.
  char buffer[8] = {};
  sysfileread_struct read = {h, buffer, 3, &result, 0};
  sysfileread(&read);
  EXPECT_EQ(read.Result, 3u);
  EXPECT_STREQ(buffer, "ell");
  RTS_UI32 pos = 0;
  sysfilegetpos_struct getpos = {h, &pos, 99};
  sysfilegetpos(&getpos);
  EXPECT_EQ(getpos.Result, ERR_OK);
  EXPECT_EQ(pos, 4u);
  sysfileeof_struct eof = {h, 99};
  sysfileeof(&eof);
  EXPECT_EQ(eof.Result, ERR_FAILED);
  sysfilegetsizebyhandle_struct sizeByHandle = {h, &result, 0};
  sysfilegetsizebyhandle(&sizeByHandle);
  EXPECT_EQ(sizeByHandle.Result, 5u);
  sysfilegetstatus_struct status = {h, 99};
  sysfilegetstatus(&status);
  EXPECT_EQ(status.Result, 0);
  // The refused truncation must also leave the content alone: the size taken by name after the
  // close is still 5.
  sysfiletruncate_struct truncate = {h, 0, 0};
  sysfiletruncate(&truncate);
  EXPECT_EQ(truncate.Result, ERR_NOT_IMPLEMENTED);
  sysfileclose_struct close = {h, 99};
  sysfileclose(&close);
  EXPECT_EQ(close.Result, ERR_OK);

  sysfilegetsize_struct size = {"/NAND/iec/f.txt", &result, 0};
  sysfilegetsize(&size);
  EXPECT_EQ(size.Result, 5u);
  RTS_UI32 copied = 0;
  // The destination comes first and the source second, while the rename below takes the old name
  // first.
  sysfilecopy_struct copy = {"/NAND/iec/g.txt", "/NAND/iec/f.txt", &copied, 99};
  sysfilecopy(&copy);
  EXPECT_EQ(copy.Result, ERR_OK);
  EXPECT_EQ(copied, 5u);
  sysfilerename_struct rename = {"/NAND/iec/g.txt", "/NAND/iec/h.txt", 99};
  sysfilerename(&rename);
  EXPECT_EQ(rename.Result, ERR_OK);
  EXPECT_EQ(device_.read("NAND/iec/h.txt"), "hello");
  SYSFILE_TIME t = {};
  sysfilegettime_struct time = {"/NAND/iec/h.txt", &t, 99};
  sysfilegettime(&time);
  EXPECT_EQ(time.Result, ERR_OK);
  EXPECT_NE(t.ulLastModification, 0u);
  sysfiledelete_struct del = {"/NAND/iec/h.txt", 99};
  sysfiledelete(&del);
  EXPECT_EQ(del.Result, ERR_OK);
  EXPECT_FALSE(std::filesystem::exists(device_.host("NAND/iec/h.txt")));

  char path[64];
  sysfilegetpath_struct getpath = {"/NAND/iec/f.txt", path, sizeof path, 99};
  sysfilegetpath(&getpath);
  EXPECT_EQ(getpath.Result, ERR_OK);
  EXPECT_STREQ(path, "/NAND/iec/");
}

TEST_F(SysFileIecTest, EmptyNameAndNoHandle) {
  RTS_RESULT result = 99;
  sysfileopen_struct open = {"", AM_READ, &result, nullptr};
  sysfileopen(&open);
  EXPECT_EQ(open.Result, RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NO_OBJECT);
  // An invalid handle yields status 1 together with an error code, where the open file above gave
  // status 0.
  sysfilegetstatus2_struct status = {RTS_INVALID_HANDLE, &result, 0};
  sysfilegetstatus2(&status);
  EXPECT_EQ(status.Result, 1);
  EXPECT_EQ(result, ERR_PARAMETER);
  // The result starts as "x" so that the null pointer can only come from the call.
  sysfilegetname_struct name = {RTS_INVALID_HANDLE, "x"};
  sysfilegetname(&name);
  EXPECT_EQ(name.Result, nullptr);
  sysfiledeletebyhandle_struct del = {RTS_INVALID_HANDLE, 99};
  sysfiledeletebyhandle(&del);
  EXPECT_EQ(del.Result, ERR_NOT_IMPLEMENTED);
}

// The configuration file and its backups, in any case, are out of reach of
// every export that takes a name; the files stay as they are.
TEST_F(SysFileIecTest, ConfigurationFileIsDenied) {
  device_.write("NAND/.private/ValdrinControl.cfg", "[CmpSettings]\n");
  device_.write("NAND/.private/ValdrinControl.cf_", "backup");
  device_.write("NAND/other.txt", "other");
  // Only the first and third names match files written above. The others show that refusal goes by
  // the name, in any case and even without a directory, and not by whether such a file exists.
  const char* denied[] = {"/NAND/.private/ValdrinControl.cfg", "/NAND/.private/valdrincontrol.CFG",
                          "/NAND/.private/ValdrinControl.cf_", "/NAND/.private/ValdrinControl.cfg_",
                          "ValdrinControl.cfg"};
  for (const char* name : denied) {
    SCOPED_TRACE(name);
    RTS_RESULT result = 99;
    // A write open that got through could change the file, which the content checks after the loop
    // would reveal.
    sysfileopen_struct open = {name, AM_WRITE, &result, nullptr};
    sysfileopen(&open);
    EXPECT_EQ(open.Result, RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_OPERATION_DENIED);
    sysfiledelete_struct del = {name, 99};
    sysfiledelete(&del);
    EXPECT_EQ(del.Result, ERR_OPERATION_DENIED);
    // Calls with two names are tried with the denied name on either side: as source it would move
    // or expose the file, as target it would overwrite it.
    sysfilerename_struct renameFrom = {name, "/NAND/x.txt", 99}, renameTo = {"/NAND/other.txt", name, 99};
    sysfilerename(&renameFrom);
    sysfilerename(&renameTo);
    EXPECT_EQ(renameFrom.Result, ERR_OPERATION_DENIED);
    EXPECT_EQ(renameTo.Result, ERR_OPERATION_DENIED);
    sysfilecopy_struct copyTo = {name, "/NAND/other.txt", nullptr, 99}, copyFrom = {"/NAND/x.txt", name, nullptr, 99};
    sysfilecopy(&copyTo);
    sysfilecopy(&copyFrom);
    EXPECT_EQ(copyTo.Result, ERR_OPERATION_DENIED);
    EXPECT_EQ(copyFrom.Result, ERR_OPERATION_DENIED);
    // Starts at 7 so that the expected 0 shows the size was reset on refusal.
    sysfilegetsize_struct size = {name, &result, 7};
    sysfilegetsize(&size);
    EXPECT_EQ(size.Result, 0u);
    EXPECT_EQ(result, ERR_OPERATION_DENIED);
    SYSFILE_TIME t;
    sysfilegettime_struct time = {name, &t, 99};
    sysfilegettime(&time);
    EXPECT_EQ(time.Result, ERR_OPERATION_DENIED);
    char path[64];
    sysfilegetpath_struct getpath = {name, path, sizeof path, 99};
    sysfilegetpath(&getpath);
    EXPECT_EQ(getpath.Result, ERR_OPERATION_DENIED);
  }
  EXPECT_EQ(device_.read("NAND/.private/ValdrinControl.cfg"), "[CmpSettings]\n");
  EXPECT_EQ(device_.read("NAND/.private/ValdrinControl.cf_"), "backup");
  EXPECT_EQ(device_.read("NAND/other.txt"), "other");
  EXPECT_FALSE(std::filesystem::exists(device_.host("NAND/x.txt")));

  // Names that only resemble it stay usable once the lists are read.
  const char* usable[] = {"/NAND/ValdrinControl.cfg.txt", "/NAND/MyValdrinControl.cfg", "/NAND/ValdrinControl.cfgx_"};
  // This has to run before SysFilePathInit: the same names answer ERR_NOT_INITIALISED now and 1
  // afterwards, although the exports above already refused the configuration file without the
  // lists.
  for (const char* name : usable) EXPECT_EQ(SysFileIsAccessAllowed(name), ERR_NOT_INITIALISED) << name;
  ASSERT_EQ(SysFilePathInit(), ERR_OK);
  for (const char* name : usable) EXPECT_EQ(SysFileIsAccessAllowed(name), 1) << name;
  EXPECT_EQ(SysFileIsAccessAllowed("/NAND/.private/ValdrinControl.cfg"), 0);
  EXPECT_EQ(SysFileIsAccessAllowed(""), ERR_PARAMETER);
  EXPECT_EQ(SysFileIsAccessAllowed(nullptr), ERR_PARAMETER);
  // Pairs with the SysFilePathInit above, because the lists it reads outlast a single call and
  // change what later access checks answer.
  SysFilePathExit();
}

}  // namespace
