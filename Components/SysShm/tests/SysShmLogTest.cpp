// The shared-memory log back end: the ring's size from the settings, the
// header, lines that wrap from the end of the ring to its start, and a
// logger that lists the back end in its settings.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "ShmTestScope.h"
#include "SysFile.h"
#include "SysShm.h"
#include "SysShmInternal.h"

namespace {

// Drives the log back end through the interface of a component instance and checks the bytes in
// the ring. Each test calls Start to write the settings and start a runtime; all but the last then
// call OpenBackend and compare Ring with what they expect. Entries written by hand carry the
// timestamp 0 and no number fields, so the length and content of a line are known exactly. Stop
// takes everything down in reverse and runs again from TearDown, so it also works on a test that
// has already stopped.
constexpr RTS_UI32 kNoNumbersInMicroseconds = LT_NO_NUMBERS | LT_TIMESTAMP_US | LT_DUMP_ALWAYS;
// "<timestamp>, <text>" with the timestamp 0 in microseconds, and "\r\n".
constexpr RTS_UI32 kLineOverhead = 14 + 2 + 2;

class ShmLog : public ShmTest {
 protected:
  void Start(const std::string& logSettings) {
    device_.writeConfig("[CmpLog]\n" + logSettings);
    rt_.emplace_back(
        std::make_unique<CMTestRuntime>(std::initializer_list<CMP_STATIC_ENTRY>{CMP_ROW(CmpSettings), CMP_ROW(SysFile),
                                                                                CMP_ROW(CmpLog), CMP_ROW(SysShm)},
                                        TestDevice::kConfigFile, 0));
    ASSERT_EQ(rt_.back()->result(), ERR_OK);
  }

  // A logger of its own and the back end opened on it, as a logger opens it.
  void OpenBackend() {
    // Zeroed options keep szName terminated, since strncpy copies at most one byte less than the
    // field. iMaxEntries here does not size the ring; that comes from Logger.0.MaxEntries in the
    // settings.
    LOG_OPTIONS o{};
    strncpy(o.szName, "ShmTest", sizeof o.szName - 1);
    o.bEnable = 1;
    o.uiType = kNoNumbersInMicroseconds;
    o.uiFilter = 0xFFFFFFFFu;
    o.iMaxEntries = 10;
    RTS_RESULT result = ERR_FAILED;
    logger_ = LogCreate(&o, &result);
    ASSERT_EQ(result, ERR_OK);
    base_ = static_cast<CMP_INSTANCE_BASE*>(CMCreateInstance(CLASSID_CSysShm, &result));
    ASSERT_NE(base_, nullptr);
    itf_ = static_cast<LOG_BACKEND_ITF*>(base_->QueryInterface(base_, ITFID_ILogBackend, &result));
    ASSERT_NE(itf_, nullptr);
    backend_ = itf_->pfOpen(base_, CLASSID_CSysShm, logger_);
    ASSERT_NE(backend_, RTS_INVALID_HANDLE);
  }
  // Closes the back end and shuts the runtime down.
  void Stop() {
    // The back end and its instance go while the runtime still exists. The null check skips this
    // for a second Stop and for the test whose logger opens the back end itself.
    if (itf_ != nullptr) {
      EXPECT_EQ(itf_->pfClose(backend_, CLASSID_CSysShm, base_), ERR_OK);
      CMDeleteInstance(CLASSID_CSysShm, base_);
    }
    itf_ = nullptr;
    rt_.clear();
  }
  void TearDown() override { Stop(); }

  // Writes one line of exactly the given length, "\r\n" included.
  void WriteLine(RTS_UI32 length, char fill) {
    // The lengths are unsigned: anything below 18 would wrap in the memset below. The smallest
    // line is 19 bytes, with one fill character.
    ASSERT_GE(length, kLineOverhead + 1);
    LOG_ENTRY entry{};
    entry.iClassId = LOG_INFO;
    // The rest of the zeroed entry ends the text. A length of 40 gives 40 - 18 = 22 fill
    // characters.
    memset(entry.szInfo, fill, length - kLineOverhead);
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(itf_->pfWrite(backend_, logger_, &entry, &result), backend_);
    EXPECT_EQ(result, ERR_OK);
  }
  static std::string Line(RTS_UI32 length, char fill) {
    return "00000000000000, " + std::string(length - kLineOverhead, fill) + "\r\n";
  }

  // The ring as another user of the segment sees it.
  std::string Ring() {
    // Size 0 asks for the segment's real size, which then sizes the string. The open adds a
    // reference that the close gives back, so the back end's handle stays open.
    RTS_UI32 size = 0;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = SysSharedMemoryOpen(SYSSHM_LOG_SEGMENT, 0, &size, &result);
    EXPECT_EQ(result, ERR_OK);
    if (h == RTS_INVALID_HANDLE) return "";
    std::string ring(size, '\0');
    SysSharedMemoryRead(h, 0, ring.data(), size, &result);
    SysSharedMemoryClose(h);
    return ring;
  }

  std::vector<std::unique_ptr<CMTestRuntime>> rt_;
  RTS_HANDLE logger_ = RTS_INVALID_HANDLE;
  CMP_INSTANCE_BASE* base_ = nullptr;
  LOG_BACKEND_ITF* itf_ = nullptr;
  RTS_HANDLE backend_ = RTS_INVALID_HANDLE;
};

TEST_F(ShmLog, TheRingHoldsBytesForEveryEntryOfTheStandardLogger) {
  struct Case {
    const char* setting;
    RTS_UI32 size;
  };
  // RingSize clamps the entries to 1 at the low end and 100000 at the high end: 0 and -5 both give
  // the bytes of one entry, 200000 gives those of 100000. Without the setting 500 entries apply.
  const Case cases[] = {
      {"", 500 * SYSSHM_LOG_BYTES_PER_ENTRY},
      {"Logger.0.MaxEntries=0\n", SYSSHM_LOG_BYTES_PER_ENTRY},
      {"Logger.0.MaxEntries=-5\n", SYSSHM_LOG_BYTES_PER_ENTRY},
      {"Logger.0.MaxEntries=3\n", 3 * SYSSHM_LOG_BYTES_PER_ENTRY},
      {"Logger.0.MaxEntries=200000\n", 100000 * SYSSHM_LOG_BYTES_PER_ENTRY},
  };
  for (const Case& c : cases) {
    Start(c.setting);
    OpenBackend();
    EXPECT_EQ(Ring().size(), c.size) << c.setting;
    Stop();
    // Closing leaves the object with the operating system, so each case removes it and the next
    // starts with no ring.
    scope_.Clear();
  }
}

TEST_F(ShmLog, TheRingStartsWithTheHeaderAndBlanks) {
  Start("Logger.0.MaxEntries=20\n");
  OpenBackend();
  const std::string ring = Ring();
  const std::string stars = ";" + std::string(64, '*') + "\r\n";
  const std::string header = stars + ";<loggername>ShmTest</loggername>\r\n;<logoptions>\r\n";
  EXPECT_EQ(ring.compare(0, header.size(), header), 0) << ring.substr(0, 200);
  const size_t end = ring.find_last_not_of(' ') + 1;
  EXPECT_EQ(ring.substr(end - stars.size(), stars.size()), stars) << "the header ends with the star line";
  EXPECT_EQ(ring.find('\0'), std::string::npos) << "blanks up to the end";

  WriteLine(40, 'a');
  EXPECT_EQ(Ring().substr(end, 40), Line(40, 'a')) << "the first entry follows the header";
}

TEST_F(ShmLog, ALineAtTheEndOfTheRingWrapsToItsStart) {
  Start("Logger.0.MaxEntries=1\n");
  OpenBackend();
  const RTS_UI32 ringSize = SYSSHM_LOG_BYTES_PER_ENTRY;
  std::string ring = Ring();
  ASSERT_EQ(ring.size(), ringSize);
  // Only the header lines that fit before the end of the ring are written.
  const RTS_UI32 headerEnd = static_cast<RTS_UI32>(ring.find_last_not_of(' ') + 1);
  ASSERT_EQ(ring.compare(headerEnd - 2, 2, "\r\n"), 0);

  // Two lines bring the write position 10 bytes before the end.
  RTS_UI32 gap = (ringSize - 10 - headerEnd + ringSize) % ringSize;
  // Two lines need at least 2 x 19 = 38 bytes. With a gap of 20 they would not fit, so they go
  // once more round the ring and stop at the same position.
  if (gap < 2 * (kLineOverhead + 1)) gap += ringSize;
  WriteLine(gap / 2, 'b');
  // Subtracting the half keeps the sum exact for an odd gap: 101 splits into 50 and 51.
  WriteLine(gap - gap / 2, 'c');

  const std::string line = Line(50, 'd');
  WriteLine(50, 'd');
  ring = Ring();
  EXPECT_EQ(ring.substr(ringSize - 10), line.substr(0, 10)) << "its first 10 bytes fill the ring to the end";
  EXPECT_EQ(ring.substr(0, 40), line.substr(10)) << "the other 40 start at offset 0";

  WriteLine(20, 'e');
  EXPECT_EQ(Ring().substr(40, 20), Line(20, 'e')) << "the write position is 40";
}

TEST_F(ShmLog, LongEntriesAreCutAndStillEndTheirLine) {
  Start("Logger.0.MaxEntries=4\n");
  OpenBackend();
  const size_t headerEnd = Ring().find_last_not_of(' ') + 1;
  LOG_ENTRY entry{};
  entry.iClassId = LOG_INFO;
  memset(entry.szInfo, 'x', sizeof entry.szInfo - 1);
  RTS_RESULT result = ERR_FAILED;
  itf_->pfWrite(backend_, logger_, &entry, &result);
  EXPECT_EQ(result, ERR_OK);
  const std::string ring = Ring();
  // SysShmLogWrite cuts the text to SYSSHM_LOG_LINE_SIZE - 3 characters and adds two for the line
  // end; the terminating zero stays out of the ring.
  const std::string line = ring.substr(headerEnd, SYSSHM_LOG_LINE_SIZE - 1);
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
  EXPECT_EQ(line.find("\r\n"), line.size() - 2);
  EXPECT_EQ(ring[headerEnd + SYSSHM_LOG_LINE_SIZE - 1], ' ') << "nothing behind the line";
}

TEST_F(ShmLog, CreatingTheRingASecondTimeAnswersTheOpenSegment) {
  Start("Logger.0.MaxEntries=2\n");
  OpenBackend();
  RTS_UI32 size = 2 * SYSSHM_LOG_BYTES_PER_ENTRY;
  RTS_RESULT result = ERR_FAILED;
  EXPECT_EQ(SysSharedMemoryCreate(SYSSHM_LOG_SEGMENT, 0, &size, &result), backend_);
  EXPECT_EQ(result, ERR_DUPLICATE);
  // The create above took a second reference; this returns it, and Stop releases the back end's
  // own.
  EXPECT_EQ(SysSharedMemoryClose(backend_), ERR_OK);
}

TEST_F(ShmLog, ARingLeftFromAnEarlierRunIsReplacedByOneOfThisRunsSize) {
  Start("Logger.0.MaxEntries=2\n");
  RTS_UI32 size = 6 * SYSSHM_LOG_BYTES_PER_ENTRY;
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE earlier = SysSharedMemoryCreate(SYSSHM_LOG_SEGMENT, 0, &size, &result);
  ASSERT_NE(earlier, RTS_INVALID_HANDLE);
  memset(SysSharedMemoryGetPointer(earlier, nullptr), '#', size);
  // If this segment were still open, SysShmCreateOwn would answer it instead of replacing the
  // object. Closing it leaves only the object, as after an earlier run.
  ASSERT_EQ(SysSharedMemoryClose(earlier), ERR_OK);

  OpenBackend();
  struct stat st;
  ASSERT_EQ(stat(scope_.HostPath(SYSSHM_LOG_SEGMENT).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2 * SYSSHM_LOG_BYTES_PER_ENTRY) << "a reader finds exactly this run's ring";
  const std::string ring = Ring();
  EXPECT_EQ(ring.find('#'), std::string::npos) << "nothing of the earlier ring is left";
  EXPECT_EQ(ring.compare(0, 2, ";*"), 0);
}

TEST_F(ShmLog, ALoggerThatListsTheBackEndFillsTheRing) {
  Start("Logger.0.Name=PlcLog\nLogger.0.MaxEntries=50\nLogger.0.Backend.0.ClassId=0x00000110\n");
  LogAdd(STD_LOGGER, CMPID_SysShm, LOG_WARNING, 7, 0, "entry for the ring %d", 42);
  rt_.back()->cycle(40);
  const std::string ring = Ring();
  EXPECT_NE(ring.find(";<loggername>PlcLog</loggername>\r\n"), std::string::npos);
  // This logger keeps the number fields: the component id, the class, then the 7 and 0 passed to
  // LogAdd.
  EXPECT_NE(ring.find(", 0x00000110, 2, 7, 0, !!!! Warning: entry for the ring 42\r\n"), std::string::npos) << ring;
  rt_.clear();
  EXPECT_TRUE(scope_.Exists(SYSSHM_LOG_SEGMENT)) << "the segment stays for its readers";
}

}  // namespace
