// The configuration files: recovery from the backup, writing through it, the
// template on first start, referenced files and write protection.
#include <filesystem>
#include <string>

#include "SettgTestDevice.h"

namespace {

using SettgFiles = SettgDevice;

// Each round starts without a main file unless the case supplies one, and opens again with no exit
// hook in between. The last round expects "old" after two rounds of "new", so an open must replace
// what the previous one loaded.
TEST_F(SettgFiles, AMissingOrEmptyFileIsRecoveredFromItsBackup) {
  struct Case {
    const char* name;
    const char* main;  // nullptr: no file
    const char* backup;
    const char* loaded;
    const char* mainAfter;
    bool backupAfter;
  };
  // The third backup is cut short ("k=ne"), so taking it would show up as a wrong value. It also
  // stays on storage, because only a backup that was used gives up its name.
  const Case cases[] = {
      {"file gone after the backup was written", nullptr, "[S]\nk=new\n", "new", "[S]\nk=new\n", false},
      {"empty file counts as missing", "", "[S]\nk=new\n", "new", "[S]\nk=new\n", false},
      {"a complete file wins over a backup", "[S]\nk=old\n", "[S]\nk=ne", "old", "[S]\nk=old\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(device_.host(kSettgMainHost));
    if (c.main) device_.write(kSettgMainHost, c.main);
    device_.write(kSettgBackupHost, c.backup);
    ASSERT_EQ(SettgOpenDatabase(kSettgMain), ERR_OK);
    EXPECT_EQ(Get("S", "k"), c.loaded);
    EXPECT_EQ(device_.read(kSettgMainHost), c.mainAfter);
    EXPECT_EQ(device_.exists(kSettgBackupHost), c.backupAfter);
    // The third case leaves its backup behind. Where the backup is already gone, remove only
    // returns false.
    std::filesystem::remove(device_.host(kSettgBackupHost));
  }
}

// The backup's name is the file's name with its last letter replaced: Extra.cfg becomes Extra.cf_.
// Extra.cfg itself is never written here, so "saved" can come only from the backup.
TEST_F(SettgFiles, AReferencedFileIsRecoveredBesideTheMainFile) {
  device_.write("NAND/.private/Extra.cf_", "[Net]\nk=saved\n");
  Open("[CmpSettings]\nFileReference.0=Extra.cfg, Net\n");
  EXPECT_EQ(Get("Net", "k"), "saved");
  EXPECT_EQ(device_.read("NAND/.private/Extra.cfg"), "[Net]\nk=saved\n");
  EXPECT_FALSE(device_.exists("NAND/.private/Extra.cf_"));
}

// A directory under the backup's name blocks the second write even for the superuser, whom file
// permissions would not stop. The main file must then still hold the 2 of the first write.
TEST_F(SettgFiles, AFailedBackupLeavesTheFileAsItWas) {
  Open("[S]\nk=1\n");
  ASSERT_EQ(SettgSetIntValue("S", "k", 2, 10), ERR_OK);
  EXPECT_FALSE(device_.exists(kSettgBackupHost));  // renamed to the file's name
  EXPECT_EQ(device_.read(kSettgMainHost), "[S]\nk=2\n");
  // A backup that cannot be written: nothing on storage changes.
  std::filesystem::create_directory(device_.host(kSettgBackupHost));
  EXPECT_EQ(SettgSetIntValue("S", "k", 3, 10), ERR_WRITE_PROTECTED);
  EXPECT_EQ(device_.read(kSettgMainHost), "[S]\nk=2\n");
}

TEST_F(SettgFiles, FirstStartCopiesTheTemplate) {
  const std::string factory = "; factory\n[CmpLog]\nLogger.0.Name=PlcLog\n";
  device_.write("NAND/Master.cfg", factory);
  // What an interrupted earlier copy left behind is not taken for the file.
  device_.write(std::string(kSettgMainHost) + "_", "; fact");
  ASSERT_EQ(SettgOpenDatabase(kSettgMain), ERR_OK);
  EXPECT_EQ(device_.read(kSettgMainHost), factory);
  // An unfinished template copy has an underscore added to the full name (.cfg_), while a backup
  // has it in place of the last letter (.cf_). The two leftovers must not be confused, since a
  // backup is restored and this one is discarded.
  EXPECT_FALSE(device_.exists(std::string(kSettgMainHost) + "_"));
  EXPECT_EQ(device_.read("NAND/Master.cfg"), factory);
  ASSERT_EQ(SettgSetStringValue("CmpLog", "Logger.0.Name", "Other", 5), ERR_OK);
  EXPECT_EQ(device_.read("NAND/Master.cfg"), factory);  // the template stays as it was
  char name[64];
  ASSERT_EQ(SettgGetDatabaseName(name, sizeof name), ERR_OK);
  EXPECT_STREQ(name, kSettgMain);
}

TEST_F(SettgFiles, ANameWithoutSuffixGetsCfg) {
  device_.write("NAND/Plain.cfg", "[S]\nk=plain\n");
  ASSERT_EQ(SettgOpenDatabase("/NAND/Plain"), ERR_OK);
  EXPECT_EQ(Get("S", "k"), "plain");
  char name[64];
  ASSERT_EQ(SettgGetDatabaseName(name, sizeof name), ERR_OK);
  // The reported name is that of the file really opened, with the suffix added.
  EXPECT_STREQ(name, "/NAND/Plain.cfg");
}

TEST_F(SettgFiles, AReferencedFileTakesItsSections) {
  device_.write("NAND/.private/Other.cfg", "[Io]\nrate=5\n");
  // The second list has uneven blanks around its names on purpose: "Io " and " Bus" must still
  // match the sections Io and Bus.
  Open("[CmpSettings]\nFileReference.0=Extra.cfg, Net\nFileReference.1=Other.cfg,Io , Bus\n\n[Main]\nm=1\n");
  // Missing: created beside the main file with the headers of its sections.
  EXPECT_EQ(device_.read("NAND/.private/Extra.cfg"), "[Net]\n");
  // Other.cfg already has Io, so only the header of Bus is appended, after a blank line, and
  // rate=5 stays as it was.
  EXPECT_EQ(device_.read("NAND/.private/Other.cfg"), "[Io]\nrate=5\n\n[Bus]\n");
  EXPECT_EQ(Get("Io", "rate"), "5");
  ASSERT_EQ(SettgSetStringValue("Net", "Address", "10.0.0.1", 8), ERR_OK);
  // Section names match without regard to case: "bus" is written under the existing [Bus] and
  // makes no second section.
  ASSERT_EQ(SettgSetStringValue("bus", "Speed", "1M", 2), ERR_OK);
  ASSERT_EQ(SettgSetStringValue("Main", "n", "2", 1), ERR_OK);
  // No reference lists New, so the section is added at the end of the main file.
  ASSERT_EQ(SettgSetStringValue("New", "x", "3", 1), ERR_OK);
  EXPECT_EQ(device_.read("NAND/.private/Extra.cfg"), "[Net]\nAddress=10.0.0.1\n");
  EXPECT_EQ(device_.read("NAND/.private/Other.cfg"), "[Io]\nrate=5\n\n[Bus]\nSpeed=1M\n");
  EXPECT_EQ(device_.read(kSettgMainHost),
            "[CmpSettings]\nFileReference.0=Extra.cfg, Net\nFileReference.1=Other.cfg,Io , Bus\n\n[Main]\nm=1\nn=2\n"
            "\n[New]\nx=3\n");
  EXPECT_FALSE(device_.exists("NAND/.private/Extra.cf_"));
  // Read back from the files after a restart.
  Hook(CH_EXIT_SYSTEM);
  ASSERT_EQ(SettgOpenDatabase(kSettgMain), ERR_OK);
  EXPECT_EQ(Get("Net", "Address"), "10.0.0.1");
  EXPECT_EQ(Get("Bus", "Speed"), "1M");
  // Address exists in Net only, so a lookup in Main must not find it.
  EXPECT_EQ(Get("Main", "Address", ERR_FAILED), "");
}

TEST_F(SettgFiles, ReferenceNumberOneWithoutZeroIsUsed) {
  device_.write("NAND/.private/Extra.cfg", "[Net]\nk=extra\n");
  // Numbers 0 and 2 are missing. A missing 0 is passed over, so 1 is used, but the missing 2 ends
  // the search before 3.
  Open("[CmpSettings]\nFileReference.1=Extra.cfg, Net\nFileReference.3=Late.cfg, Late\n");
  EXPECT_EQ(Get("Net", "k"), "extra");
  // A referenced file that does not exist is created on opening, so the absence of Late.cfg shows
  // that reference 3 was not taken up.
  EXPECT_FALSE(device_.exists("NAND/.private/Late.cfg"));  // numbering stopped at the missing 2
}

TEST_F(SettgFiles, WriteProtectionRefusesAndLeavesTheFiles) {
  const std::string main = "[CmpSettings]\nIsWriteProtected=1\n\n[S]\nk=1\n";
  Open(main);
  EXPECT_EQ(SettgSetIntValue("S", "k", 2, 10), ERR_WRITE_PROTECTED);
  EXPECT_EQ(SettgSetStringValue("S", "new", "v", 1), ERR_WRITE_PROTECTED);
  EXPECT_EQ(SettgSetStringValue("Other", "new", "v", 1), ERR_WRITE_PROTECTED);
  EXPECT_EQ(SettgRemoveKey("S", "k"), ERR_WRITE_PROTECTED);
  EXPECT_EQ(SettgRemoveSection("S"), ERR_WRITE_PROTECTED);
  // Even an update with no changes in it is refused, and the refusal comes from the end call.
  SettgBeginUpdate();
  EXPECT_EQ(SettgEndUpdate(), ERR_WRITE_PROTECTED);
  // The refused calls must leave the values in memory alone too, not just the file.
  EXPECT_EQ(Get("S", "k"), "1");
  EXPECT_EQ(Get("S", "new", ERR_FAILED), "");
  EXPECT_EQ(device_.read(kSettgMainHost), main);
  EXPECT_FALSE(device_.exists(kSettgBackupHost));
}

TEST_F(SettgFiles, AWriteProtectedReferenceIsNotChanged) {
  device_.write("NAND/.private/Extra.cfg", "[Net]\nk=1\n");
  // Bus has no header in Extra.cfg. Without the protection, opening would append one, as it does
  // for an unprotected reference.
  Open("[CmpSettings]\nFileReference.0=Extra.cfg, Net, Bus\nFileReference.0.IsWriteProtected=1\n");
  EXPECT_EQ(device_.read("NAND/.private/Extra.cfg"), "[Net]\nk=1\n");  // not even the missing header
  EXPECT_EQ(SettgSetIntValue("Net", "k", 2, 10), ERR_WRITE_PROTECTED);
  EXPECT_EQ(SettgRemoveKey("Net", "k"), ERR_WRITE_PROTECTED);
  EXPECT_EQ(device_.read("NAND/.private/Extra.cfg"), "[Net]\nk=1\n");
}

}  // namespace
