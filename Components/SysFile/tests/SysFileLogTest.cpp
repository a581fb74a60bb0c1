// The file log back end on real files: log file names, the header, rotation
// through numbered and dated names, reopening, and a log file that was
// opened before the configuration was read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpSettings.h"
#include "SysFileInternal.h"
#include "TestDevice.h"

namespace fs = std::filesystem;

namespace {

const char kHeaderStars[] = ";****************************************************************\n";

class SysFileLogTest : public DeviceTest {
 protected:
  SysFileLogTest() {
    device_.write("NAND/.private/ValdrinControl.cfg",
                  "[SysFile]\nFilePath=/NAND/\nPlaceholderFilePath=/NAND/logs/, $logfiles$\n");
    runtime_ =
        std::make_unique<CMTestRuntime>(std::initializer_list<CMP_STATIC_ENTRY>{CMP_ROW(CmpLog), CMP_ROW(CmpSettings)},
                                        "/NAND/.private/ValdrinControl.cfg", 0);
    hLogger_ = LogOpen("PlcLog", nullptr);
    options_ = LogGetOptions(hLogger_, nullptr);
    options_->iMaxFileSize = 1000;
    options_->iMaxFiles = 3;
  }
  ~SysFileLogTest() override {
    if (backend_ != RTS_INVALID_HANDLE) Close();
    if (instance_) SysFileDeleteInstance(instance_);
    SysFilePathExit();
    runtime_.reset();
  }

  LOG_BACKEND_ITF* Backend() {
    if (instance_ == nullptr) {
      RTS_RESULT result;
      instance_ = static_cast<CMP_INSTANCE_BASE*>(SysFileCreateInstance(CLASSID_CSysFile, &result));
      EXPECT_EQ(result, ERR_OK);
    }
    return static_cast<LOG_BACKEND_ITF*>(instance_->QueryInterface(instance_, ITFID_ILogBackend, nullptr));
  }
  void Open() {
    backend_ = Backend()->pfOpen(instance_, CLASSID_CSysFile, hLogger_);
    ASSERT_NE(backend_, RTS_INVALID_HANDLE);
  }
  void Close() {
    EXPECT_EQ(Backend()->pfClose(backend_, CLASSID_CSysFile, instance_), ERR_OK);
    backend_ = RTS_INVALID_HANDLE;
  }
  RTS_RESULT Write(int number, RTS_UI32 classId = LOG_INFO) {
    LOG_ENTRY e{};
    e.timestamp = kTimestamp;
    e.CmpId = CMPID_SysFile;
    e.iClassId = classId;
    e.iInfoId = static_cast<RTS_UI32>(number);
    snprintf(e.szInfo, sizeof e.szInfo, "entry %d\r\n", number);
    RTS_RESULT result = 99;
    EXPECT_EQ(Backend()->pfWrite(backend_, hLogger_, &e, &result), backend_);
    return result;
  }

  // The logger's text of the entries' timestamp.
  std::string Stamp() {
    char text[64];
    const RTS_UI64 timestamp = kTimestamp;
    LogTimestampToString(hLogger_, &timestamp, text, sizeof text);
    return text;
  }

  static constexpr RTS_UI64 kTimestamp = 1700000000000ull;
  std::unique_ptr<CMTestRuntime> runtime_;
  RTS_HANDLE hLogger_ = RTS_INVALID_HANDLE;
  LOG_OPTIONS* options_ = nullptr;
  CMP_INSTANCE_BASE* instance_ = nullptr;
  RTS_HANDLE backend_ = RTS_INVALID_HANDLE;
};

// The entry numbers of a log file (lines ending in ", entry <n>"), in file
// order.
std::vector<int> Entries(const std::string& text) {
  std::vector<int> numbers;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.rfind(", entry ");
    if (at == std::string::npos) continue;
    std::string number = line.substr(at + 8);
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos)
      numbers.push_back(std::stoi(number));
  }
  return numbers;
}

// "PlcLog_YYYY-MM-DD_hh.mm.ss.csv"
bool IsDatedName(const std::string& name) {
  const std::string form = "PlcLog_dddd-dd-dd_dd.dd.dd.csv";
  if (name.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] == 'd' ? !isdigit(static_cast<unsigned char>(name[i])) : name[i] != form[i]) return false;
  }
  return true;
}

int Headers(const std::string& text) {
  int count = 0;
  for (size_t pos = text.find(";<loggername>"); pos != std::string::npos; pos = text.find(";<loggername>", pos + 1))
    count++;
  return count;
}

TEST_F(SysFileLogTest, HeaderAndEntryLines) {
  ASSERT_EQ(SysFilePathInit(), ERR_OK);
  Open();
  EXPECT_EQ(Write(1), ERR_OK);
  EXPECT_EQ(Write(2, LOG_WARNING), ERR_OK);
  Close();
  const std::string expected = std::string(kHeaderStars) +
                               ";<loggername>PlcLog</loggername>\n"
                               ";<logoptions>\n"
                               ";\t<enable>1</enable>\n"
                               ";\t<type>normal</type>\n"
                               ";\t<timestamp>rtc high resolution</timestamp>\n"
                               ";\t<deactivatable>0</deactivatable>\n"
                               ";\t<dump>always</dump>\n"
                               ";\t<filter>0x0001003f<filter>\n"
                               ";\t<maxentries>500</maxentries>\n"
                               ";\t<maxfiles>3</maxfiles>\n"
                               ";\t<maxfilesize>1000</maxfilesize>\n"
                               ";</logoptions>\n"
                               ";<entries>\n"
                               ";Timestamp, CmpId, ClassId, ErrorId, InfoId, InfoText\n"
                               ";ClassId: LOG_INFO\t\t=1\n"
                               ";ClassId: LOG_WARNING\t=2\n"
                               ";ClassId: LOG_ERROR\t\t=4\n"
                               ";ClassId: LOG_EXCEPTION\t=8\n"
                               ";ClassId: LOG_DEBUG\t\t=16\n"
                               ";ClassId: LOG_PRINTF\t=32\n"
                               ";ClassId: LOG_COM\t\t=64\n"
                               ";</entries>\n" +
                               kHeaderStars + Stamp() + ", 0x00000104, 1, 0, 1, entry 1\n" + Stamp() +
                               ", 0x00000104, 2, 0, 2, !!!! Warning: entry 2\n";
  EXPECT_EQ(device_.read("NAND/logs/PlcLog.csv"), expected);

  // Plain text lines: no numbers and no option details.
  options_->uiType |= LT_NO_NUMBERS;
  options_->szName[0] = 'Q';  // "QlcLog"
  Open();
  EXPECT_EQ(Write(3), ERR_OK);
  Close();
  std::string plain = device_.read("NAND/logs/QlcLog.csv");
  EXPECT_EQ(plain.find(";\t<enable>"), std::string::npos);
  EXPECT_EQ(plain.find(";<entries>"), std::string::npos);
  EXPECT_NE(plain.find(";\t<maxfiles>3</maxfiles>\n;\t<maxfilesize>1000</maxfilesize>\n;</logoptions>\n"),
            std::string::npos);
  EXPECT_TRUE(plain.ends_with(Stamp() + ", entry 3\n")) << plain;
}

// A full file moves to PlcLog_0, _1, _2, _0 ...; every file starts with the
// header, and the entries run on from one file into the next.
TEST_F(SysFileLogTest, RotatesThroughTheNumberedFilesInOrder) {
  ASSERT_EQ(SysFilePathInit(), ERR_OK);
  Open();
  std::vector<int> rotatedInto;
  uintmax_t lastSize = 0;
  int n = 0;
  while (rotatedInto.size() < 5 && n < 1000) {
    ASSERT_EQ(Write(n), ERR_OK);
    uintmax_t size = fs::file_size(device_.host("NAND/logs/PlcLog.csv"));
    if (size < lastSize) {
      // The file just rotated: which numbered file ends with the entry before?
      for (int i = 0; i < 3; ++i) {
        std::string name = "NAND/logs/PlcLog_" + std::to_string(i) + ".csv";
        if (device_.exists(name) && !Entries(device_.read(name)).empty() && Entries(device_.read(name)).back() == n - 1)
          rotatedInto.push_back(i);
      }
      EXPECT_EQ(Entries(device_.read("NAND/logs/PlcLog.csv")), std::vector<int>{n});
    }
    lastSize = size;
    n++;
  }
  EXPECT_EQ(rotatedInto, (std::vector<int>{0, 1, 2, 0, 1}));
  // Oldest to newest: _2, _0, _1, then the current file, without a gap.
  std::vector<int> all;
  for (const char* name : {"PlcLog_2.csv", "PlcLog_0.csv", "PlcLog_1.csv", "PlcLog.csv"}) {
    std::string text = device_.read(std::string("NAND/logs/") + name);
    EXPECT_TRUE(text.starts_with(std::string(kHeaderStars) + ";<loggername>PlcLog</loggername>\n")) << name;
    EXPECT_EQ(Headers(text), 1) << name;
    EXPECT_GT(text.size(), 0u);
    std::vector<int> entries = Entries(text);
    all.insert(all.end(), entries.begin(), entries.end());
  }
  ASSERT_FALSE(all.empty());
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i], all[i - 1] + 1) << i;
  EXPECT_EQ(all.back(), n - 1);
}

// After a restart with all numbered files present, a full file goes to the
// oldest of them.
TEST_F(SysFileLogTest, RestartContinuesWithTheOldestFile) {
  ASSERT_EQ(SysFilePathInit(), ERR_OK);
  auto now = fs::file_time_type::clock::now();
  const int ages[] = {200, 300, 100};  // seconds: PlcLog_1 is the oldest
  for (int i = 0; i < 3; ++i) {
    std::string name = "NAND/logs/PlcLog_" + std::to_string(i) + ".csv";
    device_.write(name, "old " + std::to_string(i) + "\n");
    fs::last_write_time(device_.host(name), now - std::chrono::seconds(ages[i]));
  }
  const std::string full(1500, 'x');
  device_.write("NAND/logs/PlcLog.csv", full);
  Open();
  EXPECT_EQ(device_.read("NAND/logs/PlcLog_1.csv"), full);
  EXPECT_EQ(device_.read("NAND/logs/PlcLog_0.csv"), "old 0\n");
  EXPECT_EQ(device_.read("NAND/logs/PlcLog_2.csv"), "old 2\n");
  std::string current = device_.read("NAND/logs/PlcLog.csv");
  EXPECT_TRUE(current.starts_with(kHeaderStars));
  EXPECT_EQ(Headers(current), 1);
  // The next rotation takes the one after it.
  for (int n = 0;
       device_.exists("NAND/logs/PlcLog_2.csv") && device_.read("NAND/logs/PlcLog_2.csv") == "old 2\n" && n < 100; ++n)
    ASSERT_EQ(Write(n), ERR_OK);
  EXPECT_NE(device_.read("NAND/logs/PlcLog_2.csv"), "old 2\n");
  EXPECT_EQ(device_.read("NAND/logs/PlcLog_0.csv"), "old 0\n");
}

// Numbered files written within one second: the full time stamp decides
// which is the oldest, and files of the same stamp are taken in the order in
// which rotation writes them.
TEST_F(SysFileLogTest, RestartPicksTheOldestOfFilesWrittenInTheSameSecond) {
  ASSERT_EQ(SysFilePathInit(), ERR_OK);
  const auto second = fs::file_time_type(std::chrono::seconds(1700000000));
  struct Case {
    int milliseconds[3];  // after the whole second, of PlcLog_0, _1 and _2
    int oldest;
  } cases[] = {
      {{300, 100, 200}, 1},  // written in the order 1, 2, 0
      {{200, 300, 100}, 2}, {{100, 200, 300}, 0},
      {{400, 250, 250}, 1},  // 1 and 2 in the same clock tick after 0's round
      {{500, 500, 500}, 0},
  };
  const std::string full(1500, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oldest);
    for (int i = 0; i < 3; ++i) {
      std::string name = "NAND/logs/PlcLog_" + std::to_string(i) + ".csv";
      device_.write(name, "old " + std::to_string(i) + "\n");
      fs::last_write_time(device_.host(name), second + std::chrono::milliseconds(c.milliseconds[i]));
    }
    device_.write("NAND/logs/PlcLog.csv", full);
    Open();
    for (int i = 0; i < 3; ++i) {
      const std::string text = device_.read("NAND/logs/PlcLog_" + std::to_string(i) + ".csv");
      EXPECT_EQ(text == full ? "the full log" : text,
                i == c.oldest ? "the full log" : "old " + std::to_string(i) + "\n")
          << i;
    }
    Close();
  }
}

TEST_F(SysFileLogTest, ReopeningAppendsASecondHeader) {
  ASSERT_EQ(SysFilePathInit(), ERR_OK);
  options_->iMaxFileSize = 100000;
  Open();
  EXPECT_EQ(Write(1), ERR_OK);
  Close();
  Open();
  EXPECT_EQ(Write(2), ERR_OK);
  Close();
  std::string text = device_.read("NAND/logs/PlcLog.csv");
  EXPECT_EQ(Headers(text), 2);
  EXPECT_EQ(Entries(text), (std::vector<int>{1, 2}));
  EXPECT_LT(text.find("entry 1"), text.rfind(";<loggername>"));
  EXPECT_LT(text.rfind(";<loggername>"), text.find("entry 2"));
}

TEST_F(SysFileLogTest, WithoutMaxFilesTheFullFileGetsDateAndTime) {
  ASSERT_EQ(SysFilePathInit(), ERR_OK);
  options_->iMaxFiles = 0;
  Open();
  int n = 0;
  auto dated = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(device_.host("NAND/logs")))
      if (IsDatedName(e.path().filename().string())) names.push_back(e.path().filename().string());
    return names;
  };
  while (dated().empty() && n < 100) ASSERT_EQ(Write(n++), ERR_OK);
  ASSERT_EQ(dated().size(), 1u);
  std::string rotated = device_.read("NAND/logs/" + dated()[0]);
  std::string current = device_.read("NAND/logs/PlcLog.csv");
  EXPECT_TRUE(current.starts_with(kHeaderStars));
  EXPECT_EQ(Entries(current), std::vector<int>{n - 1});
  EXPECT_EQ(Entries(rotated).back(), n - 2);
  EXPECT_FALSE(device_.exists("NAND/logs/PlcLog_0.csv"));
}

// When the full file cannot be renamed, it is written on: nothing is lost.
TEST_F(SysFileLogTest, FailedRotationKeepsEveryEntry) {
  ASSERT_EQ(SysFilePathInit(), ERR_OK);
  // PlcLog_0 is the oldest numbered name, but a directory stands there.
  device_.write("NAND/logs/PlcLog_0.csv/blocker", "a directory where the rotation wants a file");
  device_.write("NAND/logs/PlcLog_1.csv", "one\n");
  device_.write("NAND/logs/PlcLog_2.csv", "two\n");
  fs::last_write_time(device_.host("NAND/logs/PlcLog_0.csv"),
                      fs::file_time_type::clock::now() - std::chrono::seconds(100));
  Open();
  for (int n = 0; n < 40; ++n) ASSERT_EQ(Write(n), ERR_OK);
  Close();
  std::vector<int> expected(40);
  for (int n = 0; n < 40; ++n) expected[n] = n;
  EXPECT_EQ(Entries(device_.read("NAND/logs/PlcLog.csv")), expected);
  EXPECT_EQ(device_.read("NAND/logs/PlcLog_1.csv"), "one\n");
  EXPECT_EQ(device_.read("NAND/logs/PlcLog_2.csv"), "two\n");
  EXPECT_TRUE(device_.exists("NAND/logs/PlcLog_0.csv/blocker"));
}

// A medium that takes no more bytes, as the platform's file driver meets it:
// while it lives no file can grow beyond the given size (a file-size limit,
// whose writes then fail or stop short as on a full medium).
class FullMedium {
 public:
  explicit FullMedium(uintmax_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FullMedium() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

const char kFullMediumLine[] = "cannot write the log file /NAND/logs/PlcLog.csv: free space";

int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

// Lines of a log file that are neither header lines nor whole entries.
std::vector<std::string> BrokenLines(const std::string& text) {
  std::vector<std::string> broken;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.starts_with(";") && line.find(", entry ") == std::string::npos) broken.push_back(line);
  if (!text.empty() && !text.ends_with("\n")) broken.push_back("(no line end)");
  return broken;
}

// On a full medium the entries stay with the logger, which offers them again;
// the console is told once per spell that the file cannot be written, and
// once there is room the entries arrive in order.
TEST_F(SysFileLogTest, AFullMediumKeepsTheEntriesAndSaysSoOnce) {
  ASSERT_EQ(SysFilePathInit(), ERR_OK);
  options_->iMaxFileSize = 100000;
  Open();
  ASSERT_EQ(Write(1), ERR_OK);
  for (int spell = 0; spell < 2; spell++) {
    const uintmax_t size = fs::file_size(device_.host("NAND/logs/PlcLog.csv"));
    testing::internal::CaptureStdout();
    {
      FullMedium full(size);
      EXPECT_EQ(Write(2 + 2 * spell), ERR_FAILED);
      EXPECT_EQ(Write(2 + 2 * spell), ERR_FAILED);
      EXPECT_EQ(Write(2 + 2 * spell), ERR_FAILED);
    }
    EXPECT_EQ(Count(testing::internal::GetCapturedStdout(), kFullMediumLine), 1);
    EXPECT_EQ(fs::file_size(device_.host("NAND/logs/PlcLog.csv")), size);
    EXPECT_EQ(Write(2 + 2 * spell), ERR_OK);
    EXPECT_EQ(Write(3 + 2 * spell), ERR_OK);
  }
  Close();
  const std::string text = device_.read("NAND/logs/PlcLog.csv");
  EXPECT_EQ(Entries(text), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(BrokenLines(text), std::vector<std::string>{});
}

// A line the medium took only part of is completed before anything else is
// written: the file holds no broken line and no entry twice.
TEST_F(SysFileLogTest, ALineCutByAFullMediumIsCompletedFirst) {
  ASSERT_EQ(SysFilePathInit(), ERR_OK);
  options_->iMaxFileSize = 100000;
  Open();
  ASSERT_EQ(Write(1), ERR_OK);
  const uintmax_t size = fs::file_size(device_.host("NAND/logs/PlcLog.csv"));
  testing::internal::CaptureStdout();
  {
    FullMedium full(size + 10);
    EXPECT_EQ(Write(2), ERR_OK);  // ten bytes on the medium, the rest held by the back end
    EXPECT_EQ(Write(3), ERR_FAILED);
  }
  EXPECT_EQ(Count(testing::internal::GetCapturedStdout(), kFullMediumLine), 1);
  EXPECT_EQ(Write(3), ERR_OK);
  Close();
  const std::string text = device_.read("NAND/logs/PlcLog.csv");
  EXPECT_EQ(Entries(text), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(BrokenLines(text), std::vector<std::string>{});
}

// A full log file that is due to rotate while the medium is full stays the
// current file with everything it holds: the rotation does not leave an empty
// new file behind with the old entries moved away. It rotates once the
// medium takes bytes again.
TEST_F(SysFileLogTest, ARotationOnAFullMediumKeepsTheCurrentFile) {
  ASSERT_EQ(SysFilePathInit(), ERR_OK);
  Open();
  int n = 0;
  while (fs::file_size(device_.host("NAND/logs/PlcLog.csv")) <= 1000) ASSERT_EQ(Write(n++), ERR_OK);
  const std::string before = device_.read("NAND/logs/PlcLog.csv");
  testing::internal::CaptureStdout();
  {
    FullMedium full(200);  // less than a header
    EXPECT_EQ(Write(n), ERR_FAILED);
    EXPECT_EQ(Write(n), ERR_FAILED);
  }
  EXPECT_EQ(Count(testing::internal::GetCapturedStdout(), kFullMediumLine), 1);
  EXPECT_EQ(device_.read("NAND/logs/PlcLog.csv"), before);
  EXPECT_FALSE(device_.exists("NAND/logs/PlcLog_0.csv"));
  const int last = n + 3;
  for (; n <= last; n++) ASSERT_EQ(Write(n), ERR_OK);
  Close();
  ASSERT_TRUE(device_.exists("NAND/logs/PlcLog_0.csv"));
  const std::string rotated = device_.read("NAND/logs/PlcLog_0.csv");
  const std::string current = device_.read("NAND/logs/PlcLog.csv");
  EXPECT_TRUE(rotated.starts_with(before));
  EXPECT_TRUE(current.starts_with(kHeaderStars));
  std::vector<int> all = Entries(rotated), next = Entries(current);
  all.insert(all.end(), next.begin(), next.end());
  ASSERT_FALSE(all.empty());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], static_cast<int>(i));
  EXPECT_EQ(all.back(), last);
  EXPECT_EQ(BrokenLines(rotated + current), std::vector<std::string>{});
}

// Opened before SysFile has read its configuration, the back end cannot
// use "$logfiles$" yet; the logger keeps the entries until the lists name
// the log file, and then they all arrive there.
TEST_F(SysFileLogTest, LogFileOpenedBeforeTheConfigurationWasRead) {
  Open();
  EXPECT_EQ(Write(1), ERR_FAILED);
  ASSERT_EQ(SysFilePathInit(), ERR_OK);
  EXPECT_EQ(Write(1), ERR_OK);
  EXPECT_EQ(Write(2), ERR_OK);
  std::string text = device_.read("NAND/logs/PlcLog.csv");
  EXPECT_TRUE(text.starts_with(kHeaderStars));
  EXPECT_EQ(Entries(text), (std::vector<int>{1, 2}));
}

// The move of an early log file keeps what the translated file held.
TEST_F(SysFileLogTest, MovingAnEarlyLogFileKeepsBothLogs) {
  device_.write("NAND/early.csv", "early\n");
  device_.write("NAND/logs/PlcLog.csv", "previous run\n");
  EXPECT_EQ(SysFileLogMoveFile("/NAND/early.csv", "/NAND/logs/PlcLog.csv"), ERR_OK);
  EXPECT_EQ(device_.read("NAND/logs/PlcLog.csv"), "previous run\nearly\n");
  EXPECT_FALSE(device_.exists("NAND/early.csv"));

  device_.write("NAND/early.csv", "early again\n");
  EXPECT_EQ(SysFileLogMoveFile("/NAND/early.csv", "/NAND/logs/New.csv"), ERR_OK);
  EXPECT_EQ(device_.read("NAND/logs/New.csv"), "early again\n");
  EXPECT_FALSE(device_.exists("NAND/early.csv"));
  // Nothing written early: nothing to move.
  EXPECT_EQ(SysFileLogMoveFile("/NAND/none.csv", "/NAND/logs/New.csv"), ERR_OK);
  EXPECT_EQ(device_.read("NAND/logs/New.csv"), "early again\n");
}

TEST_F(SysFileLogTest, LogFileNames) {
  ASSERT_EQ(SysFilePathInit(), ERR_OK);
  struct {
    const char* name;
    const char* path;
    const char* file;
  } cases[] = {{"Trace", nullptr, "NAND/logs/Trace.csv"},
               {"Trace.txt", nullptr, "NAND/logs/Trace.txt"},
               {"/NAND/own/Trace", nullptr, "NAND/own/Trace.csv"},
               {"Trace", "/NAND/dir", "NAND/dir/Trace.csv"},
               {"Trace", "/NAND/dir2/", "NAND/dir2/Trace.csv"}};
  char path[64];
  for (const auto& c : cases) {
    snprintf(options_->szName, sizeof options_->szName, "%s", c.name);
    char* saved = options_->pszPath;
    if (c.path) snprintf(path, sizeof path, "%s", c.path);
    options_->pszPath = c.path ? path : nullptr;
    Open();
    EXPECT_EQ(Write(1), ERR_OK);
    Close();
    options_->pszPath = saved;
    EXPECT_EQ(Entries(device_.read(c.file)), std::vector<int>{1}) << c.file;
  }
  EXPECT_NE(device_.read("NAND/dir/Trace.csv").find(";\t<path>/NAND/dir</path>\n"), std::string::npos);
}

TEST_F(SysFileLogTest, InstancesOfTheClass) {
  RTS_RESULT result;
  EXPECT_EQ(SysFileCreateInstance(0x105, &result), nullptr);
  EXPECT_EQ(result, ERR_PARAMETER);
  auto* base = static_cast<CMP_INSTANCE_BASE*>(SysFileCreateInstance(CLASSID_CSysFile, &result));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->iRefCount, 0u);
  EXPECT_EQ(base->QueryInterface(base, 0, &result), base);
  auto* file = static_cast<SYSFILE_ITF*>(base->QueryInterface(base, ITFID_ISysFile, &result));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->pBase, base);
  EXPECT_EQ(file->pfSysFileOpen, &SysFileOpen);
  EXPECT_EQ(file->pReserved1, nullptr);
  EXPECT_EQ(file->pfSysFileRename, &SysFileRename);
  EXPECT_EQ(file->pfSysFileEOF, &SysFileEOF);
  EXPECT_EQ(file->pfSysFileGetPath, &SysFileGetPath);
  auto* log = static_cast<LOG_BACKEND_ITF*>(base->QueryInterface(base, ITFID_ILogBackend, &result));
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->pBase, base);
  EXPECT_EQ(base->QueryInterface(base, 7, &result), nullptr);
  EXPECT_EQ(base->iRefCount, 3u);
  EXPECT_EQ(SysFileDeleteInstance(base), ERR_OK);
}

}  // namespace
