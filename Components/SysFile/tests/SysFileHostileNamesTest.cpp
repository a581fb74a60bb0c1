// Hostile names for the files the runtime must keep: the configuration file
// and protected files are out of reach of IEC code by every spelling of
// their name (separators, ".", "..", case, links, a trailing separator), a
// recursive directory delete keeps them, and neither IEC code nor the
// runtime's own calls reach the device directory's own files (the SRAM
// image, the clock offset) or open a file through a directory's name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpSettings.h"
#include "SysDir.h"
#include "SysFile.h"
#include "TestDevice.h"

namespace {

constexpr const char kConfigText[] = "[SysFile]\nFilePath=/NAND/\n";
constexpr const char kSecret[] = "NAND/data/secret.dat";
constexpr const char kKey[] = "NAND/PlcLogic/app.key";

// Every spelling of the configuration file and of the protected files that a
// Linux path can take.
const char* const kProtectedSpellings[] = {
    "/NAND/.private/ValdrinControl.cfg",
    "/NAND/.private/ValdrinControl.cfg/",
    "/NAND/.private/ValdrinControl.cfg//",
    "/NAND/.private//ValdrinControl.cfg",
    "//NAND/.private/ValdrinControl.cfg/",
    "/NAND/./.private/ValdrinControl.cfg",
    "/NAND/.private/./ValdrinControl.cfg/",
    "/NAND/.private/ValdrinControl.cfg/.",
    "/NAND/.private/../.private/ValdrinControl.cfg",
    "\\NAND\\.private\\ValdrinControl.cfg\\",
    "/NAND/.private/VALDRINCONTROL.CFG",
    "/nand/.private/valdrincontrol.cfg/",
    "/NAND/.private/ValdrinControl.cf_",
    "/NAND/cfg-link",
    "/NAND/cfg-link/",
    "/NAND/private-link/ValdrinControl.cfg",
    ".private/ValdrinControl.cfg/",
    "/NAND/data/secret.dat",
    "/NAND/data/secret.dat/",
    "/NAND/data//secret.dat",
    "/NAND/./data/secret.dat",
    "/NAND/data/../data/secret.dat",
    "\\NAND\\data\\secret.dat",
    "data/secret.dat",
    "data/./secret.dat/",
    "/NAND/secret-link",
    "/NAND/data-link/secret.dat",
    "/NAND/PlcLogic/app.key",
    "/NAND/PlcLogic/app.key/",
    "PlcLogic//app.key",
};

// Names that would reach what is not a file of the controller.
const char* const kUnreachable[] = {
    "/sram.bin",
    "//sram.bin",
    "/./sram.bin",
    "/NAND/../sram.bin",
    "/sram.bin/",
    "/rtc-offset",
    "/rtc-offset/",
    "/other.txt",
    "/NAND/.private/ValdrinControl.cfg/",
    "/NAND/.private/ValdrinControl.cfg//",
    "/NAND/data/secret.dat/",
    "/NAND/.private/ValdrinControl.cfg/..",
};

const SYSFILE_ACCESS_MODE kModes[] = {AM_READ, AM_WRITE, AM_APPEND, AM_READ_PLUS, AM_WRITE_PLUS, AM_APPEND_PLUS};

class SysFileHostileNamesTest : public DeviceTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void Start(const std::string& sysFileSettings) {
    config_ = std::string(kConfigText) + sysFileSettings;
    device_.writeConfig(config_);
    device_.write(kSecret, "secret");
    device_.write(kKey, "key");
    device_.write("NAND/other.txt", "other");
    device_.write("sram.bin", "sram image");
    device_.write("rtc-offset", "42");
    device_.write("other.txt", "outside the drives");
    ASSERT_EQ(symlink(".private/ValdrinControl.cfg", device_.host("NAND/cfg-link").c_str()), 0);
    ASSERT_EQ(symlink(".private", device_.host("NAND/private-link").c_str()), 0);
    ASSERT_EQ(symlink("data/secret.dat", device_.host("NAND/secret-link").c_str()), 0);
    ASSERT_EQ(symlink("data", device_.host("NAND/data-link").c_str()), 0);
    runtime_ = std::make_unique<CMTestRuntime>(
        std::initializer_list<CMP_STATIC_ENTRY>{CMP_ROW(CmpSettings), CMP_ROW(SysFile), CMP_ROW(SysDir)},
        TestDevice::kConfigFile, 0);
    ASSERT_EQ(runtime_->result(), ERR_OK);
    ASSERT_EQ(SysFileAddProtectedFile("/NAND/data/secret.dat"), ERR_OK);
    ASSERT_EQ(SysFileAddProtectedFile("$PlcLogic$/app.key"), ERR_OK);
  }

  // The files that must stay as they are.
  void ExpectKept() {
    EXPECT_EQ(device_.readConfig(), config_);
    EXPECT_EQ(device_.read(kSecret), "secret");
    EXPECT_EQ(device_.read(kKey), "key");
    EXPECT_EQ(device_.read("sram.bin"), "sram image");
    EXPECT_EQ(device_.read("rtc-offset"), "42");
    EXPECT_EQ(device_.read("other.txt"), "outside the drives");
  }

  // No file was moved or copied; the next case starts from the same files.
  void ExpectNoSideFiles() {
    for (const char* file : {"NAND/moved.txt", "NAND/copy.txt"}) {
      EXPECT_FALSE(device_.exists(file)) << file;
      unlink(device_.host(file).c_str());
    }
    EXPECT_EQ(device_.read("NAND/other.txt"), "other");
    device_.write("NAND/other.txt", "other");
  }

  // A name that IEC code must not reach: every export that takes it fails.
  void ExpectIecRefused(const char* name) {
    SCOPED_TRACE(name);
    for (SYSFILE_ACCESS_MODE am : kModes) {
      RTS_RESULT result = ERR_OK;
      sysfileopen_struct open = {name, am, &result, nullptr};
      sysfileopen(&open);
      EXPECT_EQ(open.Result, RTS_INVALID_HANDLE) << "mode " << am;
      EXPECT_NE(result, ERR_OK) << "mode " << am;
      if (open.Result != RTS_INVALID_HANDLE) SysFileClose(open.Result);
    }
    sysfiledelete_struct del = {name, ERR_OK};
    sysfiledelete(&del);
    EXPECT_NE(del.Result, ERR_OK);
    sysfilerename_struct from = {name, "/NAND/moved.txt", ERR_OK}, onto = {"/NAND/other.txt", name, ERR_OK};
    sysfilerename(&from);
    sysfilerename(&onto);
    EXPECT_NE(from.Result, ERR_OK);
    EXPECT_NE(onto.Result, ERR_OK);
    sysfilecopy_struct over = {name, "/NAND/other.txt", nullptr, ERR_OK},
                       out = {"/NAND/copy.txt", name, nullptr, ERR_OK};
    sysfilecopy(&over);
    sysfilecopy(&out);
    EXPECT_NE(over.Result, ERR_OK);
    EXPECT_NE(out.Result, ERR_OK);
    RTS_RESULT result = ERR_OK;
    sysfilegetsize_struct size = {name, &result, 0};
    sysfilegetsize(&size);
    EXPECT_NE(result, ERR_OK);
    ExpectNoSideFiles();
  }

  // A name that not even the runtime itself reaches.
  void ExpectRuntimeRefused(const char* name) {
    SCOPED_TRACE(name);
    for (SYSFILE_ACCESS_MODE am : kModes) {
      RTS_RESULT result = ERR_OK;
      RTS_HANDLE h = SysFileOpen(name, am, &result);
      EXPECT_EQ(h, RTS_INVALID_HANDLE) << "mode " << am;
      EXPECT_NE(result, ERR_OK) << "mode " << am;
      if (h != RTS_INVALID_HANDLE) SysFileClose(h);
    }
    EXPECT_NE(SysFileDelete(name), ERR_OK);
    EXPECT_NE(SysFileRename(name, "/NAND/moved.txt"), ERR_OK);
    EXPECT_NE(SysFileRename("/NAND/other.txt", name), ERR_OK);
    EXPECT_NE(SysFileRenameReplace(name, "/NAND/moved.txt"), ERR_OK);
    EXPECT_NE(SysFileRenameReplace("/NAND/other.txt", name), ERR_OK);
    EXPECT_NE(SysFileCopy(name, "/NAND/other.txt", nullptr), ERR_OK);
    EXPECT_NE(SysFileCopy("/NAND/copy.txt", name, nullptr), ERR_OK);
    ExpectNoSideFiles();
  }

  std::string config_;
  std::unique_ptr<CMTestRuntime> runtime_;
};

TEST_P(SysFileHostileNamesTest, IecCodeReachesNoSpellingOfAProtectedFile) {
  Start(GetParam());
  for (const char* name : kProtectedSpellings) {
    EXPECT_EQ(SysFileIsAccessAllowed(name), 0) << name;
    ExpectIecRefused(name);
  }
  for (const char* name : kUnreachable) ExpectIecRefused(name);
  ExpectKept();
  // Names that only resemble them stay usable.
  for (const char* name : {"/NAND/ValdrinControl.cfg.txt", "/NAND/data/other.dat", "/NAND/data-link"})
    EXPECT_EQ(SysFileIsAccessAllowed(name), 1) << name;
}

TEST_P(SysFileHostileNamesTest, TheRuntimeReachesOnlyFilesOnTheDrives) {
  Start(GetParam());
  for (const char* name : kUnreachable) ExpectRuntimeRefused(name);
  ExpectKept();
  // Its own configuration it reaches by its name.
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE h = SysFileOpen(TestDevice::kConfigFile, AM_READ, &result);
  ASSERT_NE(h, RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_OK);
  SysFileClose(h);
}

// Directory operations from IEC code apply the rules of the single file
// operations to every file: a copy neither overwrites nor reads a protected
// file (ERR_OPERATION_DENIED), a rename does not move a directory that holds
// one (ERR_OPERATION_DENIED), and a recursive delete keeps them and the
// directories that hold them, answering as for a directory that is not empty;
// names of the root, however spelled, are refused with ERR_PARAMETER.
TEST_P(SysFileHostileNamesTest, DirectoryOperationsKeepProtectedFiles) {
  Start(GetParam());
  device_.write("NAND/junk/a.txt", "a");
  device_.write("NAND/junk/deep/b.txt", "b");
  device_.write("NAND/data/other.dat", "o");
  device_.write("NAND/evil/ValdrinControl.cfg", "evil");
  device_.write("NAND/evil/secret.dat", "evil");

  sysdircopy_struct over = {"/NAND/.private", "/NAND/evil", 1, 1, ERR_OK};
  sysdircopy(&over);
  EXPECT_EQ(over.Result, ERR_OPERATION_DENIED);
  sysdircopy_struct overData = {"/NAND/data/", "/NAND/evil", 1, 1, ERR_OK};
  sysdircopy(&overData);
  EXPECT_EQ(overData.Result, ERR_OPERATION_DENIED);
  sysdircopy_struct out = {"/NAND/copy", "/NAND/.private", 1, 1, ERR_OK};
  sysdircopy(&out);
  EXPECT_EQ(out.Result, ERR_OPERATION_DENIED);
  EXPECT_FALSE(device_.exists("NAND/copy/ValdrinControl.cfg"));
  for (const char* name : {"/NAND/.private", "/NAND/data", "/NAND"}) {
    sysdirrename_struct move = {name, "/NAND/moved", ERR_OK};
    sysdirrename(&move);
    EXPECT_EQ(move.Result, ERR_OPERATION_DENIED) << name;
  }
  EXPECT_FALSE(device_.exists("NAND/moved"));
  ExpectKept();
  sysdircopy_struct junk = {"/NAND/junk2", "/NAND/junk", 1, 0, ERR_OK};
  sysdircopy(&junk);
  EXPECT_EQ(junk.Result, ERR_OK) << "what IEC code may reach it copies";
  EXPECT_EQ(device_.read("NAND/junk2/deep/b.txt"), "b");
  sysdirrename_struct rename = {"/NAND/junk2", "/NAND/junk3", ERR_OK};
  sysdirrename(&rename);
  EXPECT_EQ(rename.Result, ERR_OK);
  EXPECT_TRUE(device_.exists("NAND/junk3/a.txt"));

  const char* roots[] = {"", ".", "./", "/", "/.", "//", "/./", "\\", ".\\", "./."};
  for (const char* name : roots) {
    for (RTS_UI32 keep : {0u, 1u}) {
      sysdirdelete2_struct p = {name, 1, keep, ERR_OK};
      sysdirdelete2(&p);
      EXPECT_EQ(p.Result, ERR_PARAMETER) << "'" << name << "' keep " << keep;
      EXPECT_EQ(SysDirDelete2(name, 1, keep), ERR_PARAMETER) << "'" << name << "' keep " << keep;
    }
  }
  EXPECT_TRUE(device_.exists("NAND/junk/a.txt"));

  sysdirdelete2_struct data = {"/NAND/data", 1, 0, ERR_OK};
  sysdirdelete2(&data);
  EXPECT_EQ(data.Result, ERR_FAILED);
  EXPECT_FALSE(device_.exists("NAND/data/other.dat"));

  sysdirdelete2_struct privateDir = {"/NAND/.private/", 1, 0, ERR_OK};
  sysdirdelete2(&privateDir);
  EXPECT_EQ(privateDir.Result, ERR_FAILED);

  sysdirdelete2_struct drive = {"/NAND", 1, 1, ERR_OK};
  sysdirdelete2(&drive);
  EXPECT_EQ(drive.Result, ERR_FAILED);
  EXPECT_FALSE(device_.exists("NAND/junk"));
  EXPECT_FALSE(device_.exists("NAND/other.txt"));
  ExpectKept();
}

// With the IEC confinement (the default) and without it.
INSTANTIATE_TEST_SUITE_P(Confinement, SysFileHostileNamesTest, ::testing::Values("", "ForceIecFilePath=0\n"));

}  // namespace
