// The settings inside a started component manager: hook work, events, log
// lines, and the file operations that a write makes.
#include <string.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CM.h"
#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "SettgTestDevice.h"
#include "SysFile.h"

namespace {

// Every file the runtime opened, with its access mode.
std::vector<std::pair<std::string, SYSFILE_ACCESS_MODE>> s_opened;
// The path is copied into a std::string, so the list does not depend on the event's pointer after
// the post.
void RecordOpen(EVENT_POST_PARAM* p) {
  auto* param = static_cast<EVTPARAM_SysFileOpen*>(p->pParameter);
  s_opened.emplace_back(param->pszPath, param->am);
}

// Stands in for the configuration backup component: creates its event before
// the settings open it at CH_INIT3.
RTS_HANDLE s_backupEvent = RTS_INVALID_HANDLE;
// Called with each hook during the start. Only the first CH_INIT2 creates the event, because the
// handle is valid afterwards.
void CreateBackupEvent(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR, void*) {
  if (ulHook == CH_INIT2 && s_backupEvent == RTS_INVALID_HANDLE) s_backupEvent = EventCreate(0x10001, 154, nullptr);
}
// The parameter posted to the backup event. The result goes in as well as out: the receiver sees
// what was there before.
struct BackupCommand {
  RTS_UI32 ulCommand;
  RTS_UI32 ulArgument;
  RTS_RESULT result;
};

// The runtime's own component table on the device, as the executable starts it.
class SettgRuntime : public SettgDevice {
 protected:
  SettgRuntime() { s_backupEvent = RTS_INVALID_HANDLE; }
  // CMExit comes first, because the settings have the event open from CH_INIT3 on. Without a Start
  // there is nothing to exit.
  ~SettgRuntime() override {
    if (started_) CMExit();
    if (s_backupEvent != RTS_INVALID_HANDLE) EventDelete(s_backupEvent);
  }
  void Start(const std::string& config) {
    device_.write(kSettgMainHost, config);
    // Set before CMInit3, so a start that fails halfway is still taken down by the destructor.
    started_ = true;
    ASSERT_EQ(CMInit3(kSettgMain, CMStaticComponents, 0, CreateBackupEvent, nullptr), ERR_OK);
  }
  bool started_ = false;
};

TEST_F(SettgRuntime, EventsLiveFromInit2ToExit2) {
  Start("[S]\nk=1\n");
  for (EVENTID id : {EVT_SettgRead, EVT_SettgWrite, EVT_SettgDescriptions}) {
    // Starts as a failure, so an EventOpen that leaves the result untouched does not pass for a
    // success.
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = EventOpen(id, CMPID_CmpSettings, &result);
    EXPECT_EQ(result, ERR_OK) << id;
    EventClose(h);
  }
  RTS_VOID_FCTPTR pf = nullptr;
  EXPECT_EQ(CMGetApi("settggetintvalue", &pf, 0, nullptr, nullptr), ERR_OK);
  EXPECT_EQ(reinterpret_cast<void*>(pf), reinterpret_cast<void*>(settggetintvalue));
}

TEST_F(SettgRuntime, AWriteGoesThroughTheBackupName) {
  // With its serial number stored already, the start writes nothing.
  const std::string identity = "[SysTarget]\nSerialNumber=RTS-0123456789abcdef\n";
  Start("[S]\nk=1\n" + identity);
  RTS_HANDLE h = EventOpen(EVT_SysFileOpen, CMPID_SysFile, nullptr);
  ASSERT_EQ(EventRegisterCallbackFunction(h, RecordOpen, 0), ERR_OK);
  // Emptied right before the write, so only the opens that SettgSetIntValue causes are counted.
  s_opened.clear();
  ASSERT_EQ(SettgSetIntValue("S", "k", 2, 10), ERR_OK);
  EventUnregisterCallbackFunction(h, RecordOpen);
  EventClose(h);
  std::vector<std::string> written;
  for (const auto& [path, am] : s_opened)
    if (am != AM_READ && am != AM_APPEND) written.push_back(path);
  // The only file opened for writing has the .cf_ name, yet the new value is found under the main
  // name, so the main file is never opened for writing itself.
  EXPECT_EQ(written, std::vector<std::string>{"/NAND/.private/ValdrinControl.cf_"});
  EXPECT_EQ(device_.read(kSettgMainHost), "[S]\nk=2\n" + identity);
}

// Tasks that read and write at once share the files' lock: every write
// lands and the file reads back whole.
TEST_F(SettgRuntime, TasksWriteAndReadAtOnce) {
  // The reference puts section Net into Extra.cfg, so odd tasks write to that file and even ones
  // to the main file.
  Start("[CmpSettings]\nFileReference.0=Extra.cfg, Net\n\n[Main]\n");
  constexpr int kTasks = 4, kWrites = 20;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; t++) {
    // t is captured by value, because the loop changes it while the tasks run. Each task owns its
    // key, so the last value of each must be 20.
    tasks.emplace_back([t] {
      char key[8];
      snprintf(key, sizeof key, "T%d", t);
      for (int i = 1; i <= kWrites; i++) {
        ASSERT_EQ(SettgSetIntValue(t % 2 ? "Net" : "Main", key, i, 10), ERR_OK);
        char text[16];
        RTS_I32 size = sizeof text;
        // The result is not checked: T0 may not be written yet when another task asks for it.
        SettgGetStringValue("Main", "T0", text, &size, "", 0);
      }
    });
  }
  for (std::thread& task : tasks) task.join();
  // The first pass takes the values as they are held, the second has them read from storage again.
  for (int reload = 0; reload < 2; reload++) {
    for (int t = 0; t < kTasks; t++) {
      char key[8];
      snprintf(key, sizeof key, "T%d", t);
      RTS_I32 v = 0;
      EXPECT_EQ(SettgGetIntValue(t % 2 ? "Net" : "Main", key, &v, 0, reload), ERR_OK) << key;
      EXPECT_EQ(v, kWrites) << key;
    }
  }
  const std::string extra = device_.read("NAND/.private/Extra.cfg");
  // Whether T1 or T3 comes first depends on the tasks, so the text is not compared whole. The size
  // of 18 characters, 6 for each line, rules out lost or doubled lines.
  EXPECT_EQ(extra.size(), std::string("[Net]\nT1=20\nT3=20\n").size()) << extra;
  EXPECT_NE(extra.find("\nT1=20\n"), std::string::npos) << extra;
  EXPECT_NE(extra.find("\nT3=20\n"), std::string::npos) << extra;
}

TEST_F(SettgRuntime, InvalidUtf16IsLogged) {
  Start("[W]\nBad=\\00\\dc\n");
  // 0xD800 is the first half of a surrogate pair and needs a second half after it, not an "x".
  const RTS_WCHAR unpaired[] = {0xD800, 'x', 0};
  EXPECT_EQ(SettgSetWStringValue("W", "Key", unpaired, 2), ERR_INVALID_CHARACTER);
  EXPECT_TRUE(CMTestLogContains("Invalid UFT-16 character for W setting Key"));
  RTS_WCHAR value[8];
  RTS_I32 size = 8;
  EXPECT_EQ(SettgGetWStringValue("W", "Bad", value, &size, nullptr, 0), ERR_FAILED);
  EXPECT_TRUE(CMTestLogContains("Invalid UTF-16 character in W setting Bad"));
}

TEST_F(SettgRuntime, SplitDatabasesIsNoLongerSupported) {
  Start("[ComponentManager]\nCmpSettings.SplitDatabases=1\n");
  EXPECT_TRUE(CMTestLogContains("Setting SplitDatabases is no longer supported."));
}

TEST_F(SettgRuntime, ConfigurationBackupChecksTheReferences) {
  Start("[CmpSettings]\nFileReference.0=Extra.cfg, Net\n");
  ASSERT_NE(s_backupEvent, RTS_INVALID_HANDLE);
  BackupCommand check{2, 0, ERR_OK};
  EventPostArgs(s_backupEvent, 1, 1, &check);
  EXPECT_EQ(check.result, ERR_OK);
  // The same command that passed with Extra.cfg alone is refused once a reference names a path in
  // /sdc.
  ASSERT_EQ(SettgSetStringValue("CmpSettings", "FileReference.1", "/sdc/Far.cfg, Io", 16), ERR_OK);
  EventPostArgs(s_backupEvent, 1, 1, &check);
  EXPECT_EQ(check.result, ERR_NOT_IMPLEMENTED);
  BackupCommand failed{2, 0, ERR_FAILED};  // an earlier failure stays
  EventPostArgs(s_backupEvent, 1, 1, &failed);
  EXPECT_EQ(failed.result, ERR_FAILED);
  // Another command leaves the result alone, although the refused reference is still set.
  BackupCommand other{6, 0, ERR_OK};
  EventPostArgs(s_backupEvent, 1, 1, &other);
  EXPECT_EQ(other.result, ERR_OK);
}

}  // namespace
