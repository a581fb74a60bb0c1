// The configuration files under faults: writes that must never lose the
// file, files that exist but cannot be read, the drive's root, values the
// format cannot carry, hostile file contents and a full medium.
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "CMTestRuntime.h"
#include "SettgTestDevice.h"
#include "kelVfs.h"

namespace {

namespace fs = std::filesystem;

class SettgFaults : public SettgDevice {
 protected:
  std::string Read(const char* section, const char* key) {
    char value[1024];
    RTS_I32 size = sizeof value;
    return SettgGetStringValue(section, key, value, &size, "default", 0) == ERR_OK ? value : "(absent)";
  }
  // Loads the main file again from storage, as the next start does.
  RTS_RESULT Reopen() {
    Hook(CH_EXIT_SYSTEM);
    return SettgOpenDatabase(kSettgMain);
  }
};

// A write puts the complete new file in the old one's place in one step: a
// reader never finds the file missing, and no backup stays behind.
TEST_F(SettgFaults, AWriteNeverLeavesTheFileMissing) {
  Open("[S]\nk=0\n");
  std::atomic<bool> writing{true};
  std::atomic<int> missing{0}, looks{0};
  std::thread reader([&] {
    while (writing.load()) {
      if (!fs::exists(device_.host(kSettgMainHost))) missing++;
      looks++;
    }
  });
  for (int i = 1; i <= 300; i++) ASSERT_EQ(SettgSetIntValue("S", "k", i, 10), ERR_OK);
  writing = false;
  reader.join();
  EXPECT_EQ(missing.load(), 0) << "of " << looks.load() << " looks";
  EXPECT_EQ(device_.read(kSettgMainHost), "[S]\nk=300\n");
  EXPECT_FALSE(device_.exists(kSettgBackupHost));
}

// A file in a drive's root, where the platform cannot rename, keeps its
// settings through writes and restarts; a backup left there restores it.
TEST_F(SettgFaults, AFileInTheDrivesRootKeepsItsSettings) {
  struct Case {
    const char* name;
    const char* main;     // host file of the main configuration
    const char* config;   // its content
    const char* extra;    // the referenced file's host name, or nullptr
    const char* section;  // the section written
  };
  // Where the platform keeps names of one part out of reach, such a file is
  // not read, and so never written either.
  device_.write("My.cfg", "[S]\nk=1\n");
  KEL_VFS_FILE_INFO info;
  if (kelVfsGetFileInfo("/My.cfg", &info) != 0) {
    EXPECT_NE(SettgOpenDatabase("/My.cfg"), ERR_OK);
    EXPECT_EQ(device_.read("My.cfg"), "[S]\nk=1\n");
    GTEST_SKIP() << "the platform reaches no file outside a drive";
  }
  const Case cases[] = {
      {"main file in the root", "My.cfg", "[S]\nk=1\n", nullptr, "S"},
      {"referenced file in the root", "NAND/.private/ValdrinControl.cfg",
       "[CmpSettings]\nFileReference.0=/Extra.cfg, Net\n", "Extra.cfg", "Net"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string mainName("/");
    mainName += c.main;
    device_.write(c.main, c.config);
    ASSERT_EQ(SettgOpenDatabase(mainName.c_str()), ERR_OK);
    ASSERT_EQ(SettgSetStringValue(c.section, "k", "2", 1), ERR_OK);
    ASSERT_EQ(SettgSetStringValue(c.section, "j", "3", 1), ERR_OK);
    const char* written = c.extra ? c.extra : c.main;
    EXPECT_NE(device_.read(written).find("k=2\nj=3\n"), std::string::npos) << device_.read(written);
    std::string backup(written);
    backup.back() = '_';
    EXPECT_FALSE(device_.exists(backup));
    Hook(CH_EXIT_SYSTEM);
    ASSERT_EQ(SettgOpenDatabase(mainName.c_str()), ERR_OK);
    EXPECT_EQ(Read(c.section, "k"), "2");
    EXPECT_EQ(Read(c.section, "j"), "3");
    Hook(CH_EXIT_SYSTEM);
  }
  // The file gone, its backup left: restored in place.
  fs::remove(device_.host("My.cfg"));
  device_.write("My.cf_", "[S]\nk=saved\n");
  ASSERT_EQ(SettgOpenDatabase("/My.cfg"), ERR_OK);
  EXPECT_EQ(Read("S", "k"), "saved");
  EXPECT_EQ(device_.read("My.cfg"), "[S]\nk=saved\n");
  EXPECT_FALSE(device_.exists("My.cf_"));
  EXPECT_TRUE(CMTestLogContains("<file>/My.cfg</file> was missing or empty: restored from its backup"));
}

// "Cannot open" is not "missing": a configuration that exists but cannot be
// read is neither replaced by its backup nor by the template, and the log
// says why the start has no configuration.
TEST_F(SettgFaults, AFileThatCannotBeReadIsNeverReplaced) {
  const std::string mainHost = device_.host(kSettgMainHost);
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    bool asRoot;  // the case holds also for the superuser
  };
  const Case cases[] = {
      {"absolute link", [](const std::string& p) { fs::create_symlink("/etc/hostname", p); }, true},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, true},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, true},
      {"no read permission",
       [](const std::string& p) {
         std::ofstream(p) << "[S]\nk=mine\n";
         chmod(p.c_str(), 0);
       },
       false},
  };
  device_.write("NAND/Master.cfg", "[S]\nk=factory\n");
  for (const Case& c : cases) {
    if (!c.asRoot && geteuid() == 0) continue;
    for (const char* backup : {"[S]\nk=par", static_cast<const char*>(nullptr)}) {
      SCOPED_TRACE(std::string(c.name) + (backup ? " with a partial backup" : ""));
      fs::remove_all(mainHost);
      fs::remove(device_.host(kSettgBackupHost));
      fs::create_directories(fs::path(mainHost).parent_path());
      c.make(mainHost);
      if (backup) device_.write(kSettgBackupHost, backup);
      const fs::file_type before = fs::symlink_status(mainHost).type();
      EXPECT_EQ(SettgOpenDatabase(kSettgMain), ERR_NO_OBJECT);
      EXPECT_EQ(fs::symlink_status(mainHost).type(), before);
      if (backup) {
        EXPECT_EQ(device_.read(kSettgBackupHost), backup);
      }
      EXPECT_FALSE(device_.exists(std::string(kSettgMainHost) + "_")) << "no template copied";
      EXPECT_TRUE(CMTestLogContains("Cannot read <file>/NAND/.private/ValdrinControl.cfg</file>: left untouched"));
      Hook(CH_EXIT_SYSTEM);
    }
  }
}

// A factory reset of the configuration happens only when there is no file
// (an empty one holds no settings either), and always says so.
TEST_F(SettgFaults, AFactoryResetIsLoggedWithItsReason) {
  device_.write("NAND/Master.cfg", "[S]\nk=factory\n");
  ASSERT_EQ(SettgOpenDatabase(kSettgMain), ERR_OK);
  EXPECT_EQ(Read("S", "k"), "factory");
  EXPECT_TRUE(CMTestLogContains("<file>/NAND/.private/ValdrinControl.cfg</file> not found: created from the template"));
  Hook(CH_EXIT_SYSTEM);
  device_.write(kSettgMainHost, "");
  ASSERT_EQ(SettgOpenDatabase(kSettgMain), ERR_OK);
  EXPECT_TRUE(CMTestLogContains("<file>/NAND/.private/ValdrinControl.cfg</file> was empty: created from the template"));
  // A name that gets ".cfg" names a file of its own: it is not overwritten.
  Hook(CH_EXIT_SYSTEM);
  device_.write("NAND/x.b.cfg", "[S]\nk=mine\n");
  ASSERT_EQ(SettgOpenDatabase("/NAND/x.b"), ERR_OK);
  EXPECT_EQ(Read("S", "k"), "mine");
  EXPECT_EQ(device_.read("NAND/x.b.cfg"), "[S]\nk=mine\n");
}

// A value that would not read back as written is refused with ERR_UNAVAILABLE
// and changes nothing; every value that is written reads back the same, also
// after the next start, and its neighbours stay readable.
TEST_F(SettgFaults, AWrittenValueReadsBackTheSame) {
  const std::string original = "[S]\nk=1\nafter=2\n\n[T]\nt=3\n";
  Open(original);
  const char* refused[] = {"a[b", "[T]", "a;b", ";", "say \"hi\"", "\"", " lead", "trail ", "\ttab", "tab\t"};
  for (const char* value : refused) {
    SCOPED_TRACE(value);
    EXPECT_EQ(SettgSetStringValue("S", "k", value, 100), ERR_UNAVAILABLE);
    EXPECT_EQ(SettgSetStringValue("S", "new", value, 100), ERR_UNAVAILABLE);
  }
  EXPECT_EQ(device_.read(kSettgMainHost), original);
  const char* accepted[] = {"a]b", "x=y", "#", "back\\slash", "in ner", "\xc3\xa4", "0x10", ""};
  for (const char* value : accepted) {
    SCOPED_TRACE(value);
    ASSERT_EQ(SettgSetStringValue("S", "k", value, 100), ERR_OK);
    EXPECT_EQ(Read("S", "k"), value);
    ASSERT_EQ(Reopen(), ERR_OK);
    EXPECT_EQ(Read("S", "k"), value);
    EXPECT_EQ(Read("S", "after"), "2");
    EXPECT_EQ(Read("T", "t"), "3");
  }
  // An empty value where the old one ended at a double quote: the reader
  // would pass over the quote and take the text after it.
  ASSERT_EQ(SettgSetStringValue("S", "q", "old", 3), ERR_OK);
  device_.write(kSettgMainHost, "[S]\nq=old\" junk ; note\n");
  ASSERT_EQ(Reopen(), ERR_OK);
  ASSERT_EQ(SettgSetStringValue("S", "q", "", 0), ERR_OK);
  EXPECT_EQ(Read("S", "q"), "");
  EXPECT_EQ(device_.read(kSettgMainHost), "[S]\nq=; note\n");
}

// A MiB of '[' on one line of a section, as a comment and as a value: the
// files are read in one pass, so the start is not held up, and the keys
// around the lines are found where the format puts them.
TEST_F(SettgFaults, ALongLineOfBracketsIsReadInOnePass) {
  const std::string brackets(1 << 20, '[');
  Open("[S]\nk=1\n; " + brackets + "\nm=2\nv=" + brackets + "\n[T]\nt=3\n");
  for (int lookup = 0; lookup < 20; lookup++) {
    EXPECT_EQ(Read("S", "k"), "1");
    EXPECT_EQ(Read("S", "m"), "2");  // the commented brackets do not end the section
    EXPECT_EQ(Read("T", "t"), "3");
    EXPECT_EQ(Read("U", "u"), "(absent)");
  }
  ASSERT_EQ(SettgSetStringValue("S", "n", "4", 1), ERR_OK);
  EXPECT_EQ(Read("S", "n"), "4");
}

// A file name too long for a path is not cut to another file's name: the
// reference is not used, and says so.
TEST_F(SettgFaults, ANameTooLongIsNotCut) {
  const std::string name(250, 'x');
  Open("[CmpSettings]\nFileReference.0=" + name + ".cfg, Net\n");
  EXPECT_TRUE(CMTestLogContains("FileReference.0 names a file too long for a path: not used"));
  int files = 0;
  for (const auto& entry : fs::directory_iterator(device_.host("NAND/.private"))) files += entry.exists() ? 1 : 0;
  EXPECT_EQ(files, 1) << "nothing but the main file";
  ASSERT_EQ(SettgSetStringValue("Net", "k", "1", 1), ERR_OK);  // the section stays in the main file
  EXPECT_NE(device_.read(kSettgMainHost).find("[Net]\nk=1\n"), std::string::npos);
  Hook(CH_EXIT_SYSTEM);
  EXPECT_NE(SettgOpenDatabase(("/NAND/" + name + name).c_str()), ERR_OK);
}

// A reference that names the main file (by a name beside it) is the main
// file: no second record of it, which would write its own copy over the
// main file's changes.
TEST_F(SettgFaults, AReferenceToTheMainFileIsNotASecondFile) {
  const std::string main = "[CmpSettings]\nFileReference.1=ValdrinControl, Bus\n\n[Net]\nk=1\n";
  Open(main);
  EXPECT_EQ(device_.read(kSettgMainHost), main) << "no header appended through a second record";
  EXPECT_TRUE(CMTestLogContains("FileReference.1 names the main configuration file: not used"));
  ASSERT_EQ(SettgSetStringValue("Net", "k", "2", 1), ERR_OK);
  ASSERT_EQ(SettgSetStringValue("Bus", "b", "4", 1), ERR_OK);
  ASSERT_EQ(Reopen(), ERR_OK);
  EXPECT_EQ(Read("Net", "k"), "2");
  EXPECT_EQ(Read("Bus", "b"), "4");
}

// What is logged about a file is logged once, with what the owner can do:
// a left-over backup, a file without any section, and writes that fail
// (once until a write succeeds again).
TEST_F(SettgFaults, FileConditionsAreLoggedOnce) {
  device_.write(kSettgBackupHost, "[S]\nk=par");
  Open("[S]\nk=1\n");
  EXPECT_EQ(CMTestLogCount("ValdrinControl.cfg</file> kept: its backup from an interrupted write is not used"), 1);
  for (int reload = 0; reload < 3; reload++) Read("S", "k");
  RTS_I32 v;
  SettgGetIntValue("S", "k", &v, 0, 1);
  EXPECT_EQ(CMTestLogCount("its backup from an interrupted write is not used"), 1);
  fs::remove(device_.host(kSettgBackupHost));

  device_.write("NAND/.private/Noise.cfg",
                "\x7f"
                "ELF\x01\x02 binary; [ not a section\n");
  Hook(CH_EXIT_SYSTEM);
  ASSERT_EQ(SettgOpenDatabase("/NAND/.private/Noise.cfg"), ERR_OK);
  EXPECT_EQ(CMTestLogCount("<file>/NAND/.private/Noise.cfg</file> holds no section: its settings take their defaults"),
            1);
}

// A full medium (here: a file-size limit) refuses the backup: the write answers
// ERR_FAILED, the file stays as it was, the incomplete backup is removed, and
// the owner is told once until a write gets through again.
TEST_F(SettgFaults, AFullMediumRefusesTheWriteAndKeepsTheFile) {
  const std::string original = "[S]\nk=1\n";
  Open(original);
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limit = saved;
  limit.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::string big(64, 'x');
  EXPECT_EQ(SettgSetStringValue("S", "k", big.c_str(), 64), ERR_FAILED);
  EXPECT_EQ(SettgSetStringValue("S", "j", big.c_str(), 64), ERR_FAILED);
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(device_.read(kSettgMainHost), original);
  EXPECT_FALSE(device_.exists(kSettgBackupHost));
  const char* line = "Cannot write <file>/NAND/.private/ValdrinControl.cfg</file>: changes stay in memory only";
  EXPECT_EQ(CMTestLogCount(line), 1);
  ASSERT_EQ(SettgSetStringValue("S", "k", "2", 1), ERR_OK);
  EXPECT_EQ(device_.read(kSettgMainHost), "[S]\nk=2\nj=" + big + "\n");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  EXPECT_EQ(SettgSetStringValue("S", "k", big.c_str(), 64), ERR_FAILED);
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(CMTestLogCount(line), 2);
}

}  // namespace
