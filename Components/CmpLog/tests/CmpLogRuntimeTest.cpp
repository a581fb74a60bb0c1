// The logger in a running system: start-up entries, back ends, the settings
// and concurrent writers.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpLog.h"
#include "CmpLogTestBackend.h"
#include "CmpSettings.h"
#include "SysFile.h"
#include "SysOut.h"
#include "SysTimeRtc.h"
#include "TestDevice.h"

namespace {

// The time is split because nanosleep takes whole seconds plus a nanosecond part below one second:
// 3000 ms becomes 3 s and 0 ns, 60 ms becomes 0 s and 60000000 ns. A sleep cut short by a signal
// is not resumed.
void Sleep(int ms) {
  timespec pause{ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

// Runs a start and a shutdown, which leaves the early ring empty.
void StartWithEmptyLog() { CMTestRuntime rt({CMP_ROW(CmpLog)}); }

// The options start zeroed and at most size - 1 characters are copied, so a long name is cut but
// stays terminated. A failed creation is only recorded as a test failure: the handle is returned
// regardless, because the fatal gtest checks cannot be used in a function that returns a value.
RTS_HANDLE MakeLogger(const char* name, RTS_I32 maxEntries, RTS_UI32 type) {
  LOG_OPTIONS o{};
  strncpy(o.szName, name, sizeof(o.szName) - 1);
  o.bEnable = 1;
  o.uiType = type;
  o.uiFilter = 0xFFFFFFFFu;
  o.iMaxEntries = maxEntries;
  RTS_RESULT r;
  RTS_HANDLE h = LogCreate(&o, &r);
  EXPECT_EQ(r, ERR_OK);
  return h;
}

// Gives the first entry whose text matches exactly, or nullptr. The result points into the
// caller's vector, so it is valid only while that vector lives unchanged.
const LOG_ENTRY* FindEntry(const std::vector<LOG_ENTRY>& entries, const std::string& text) {
  for (const LOG_ENTRY& e : entries)
    if (text == e.szInfo) return &e;
  return nullptr;
}

TEST(CmpLogStartup, EarlyEntriesKeepTheirTimestampsAndReachTheConsole) {
  TestDevice device;  // the platform's real-time clock
  StartWithEmptyLog();
  RTS_UI64 before = 0, after = 0;
  // The two clock readings enclose the LogAdd call, so an entry stamped when it was written must
  // lie between them.
  SysTimeRtcHighResGet(&before);
  EXPECT_EQ(LogAdd(STD_LOGGER, CMPID_SysOut, LOG_WARNING, 3, 4, "early entry %d", 1), ERR_OK);
  SysTimeRtcHighResGet(&after);
  // Without this gap an entry stamped at the logger's creation could not be told from one stamped
  // when it was written. With it, the ready entry must be at least 60 later than the second
  // reading.
  Sleep(60);
  CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpLog)});
  ASSERT_EQ(rt.result(), ERR_OK);
  // The entries are kept in a local vector because both pointers taken below refer into it.
  std::vector<LOG_ENTRY> entries = CMTestLogEntries();
  const LOG_ENTRY* early = FindEntry(entries, "early entry 1");
  const LOG_ENTRY* ready = FindEntry(entries, "VALDRIN Control ready");
  ASSERT_TRUE(early && ready);
  EXPECT_GE(early->timestamp, before);
  EXPECT_LE(early->timestamp, after);
  EXPECT_GE(ready->timestamp, after + 60) << "the early entry was not restamped at the logger's creation";
  // Capturing begins after the start-up, so the line expected below has to be printed by the
  // cycles and not by the start itself.
  testing::internal::CaptureStdout();
  rt.cycle(100);
  std::string console = testing::internal::GetCapturedStdout();
  char stamp[64];
  LogTimestampToString(STD_LOGGER, &early->timestamp, stamp, sizeof(stamp));
  // The expected line is built from the stored timestamp, so the console has to show the time of
  // writing as well. Error 3 and info 4 are the numbers passed to LogAdd, and the warning carries
  // the mark "!!!! " in front of its text.
  EXPECT_NE(console.find(std::string(stamp) + ": Cmp=SysOut, Class=2, Error=3, Info=4, pszInfo=!!!! early entry 1\n"),
            std::string::npos)
      << console;
}

TEST(CmpLogStartup, AFullEarlyRingReachesTheConsoleWhole) {
  StartWithEmptyLog();
  // 600 entries are more than the ring keeps. With 500 slots the numbers 100 to 599 would be left,
  // and each start-up entry pushes out one more, hence the lower bound of 100 checked below.
  for (int i = 0; i < 600; i++) LogAdd(STD_LOGGER, CMPID_SysOut, LOG_INFO, 0, 0, "early %d", i);
  CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpLog)});
  // The oldest early entry the ring still holds after the start-up entries.
  int first = -1;
  // The walk stops at the first text of this form. If none is left, the number stays -1 and the
  // assertion after the loop ends the test.
  for (const LOG_ENTRY& e : CMTestLogEntries())
    if (sscanf(e.szInfo, "early %d", &first) == 1) break;
  ASSERT_GE(first, 100);
  testing::internal::CaptureStdout();
  rt.cycle(300);
  std::string console = testing::internal::GetCapturedStdout();
  size_t last = 0;
  for (int i = first; i < 600; i++) {
    // The newline is part of the search text so that "early 10" does not match inside "early 100".
    // Each position must lie behind the previous one, which proves the order as well as the
    // presence.
    size_t at = console.find("pszInfo= early " + std::to_string(i) + "\n");
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_GT(at, last);
    last = at;
  }
  EXPECT_NE(console.find("pszInfo= VALDRIN Control ready\n"), std::string::npos);
}

class CmpLogBackends : public ::testing::Test {
 protected:
  // The runtime member is started before this body runs, so clearing here drops whatever the
  // start-up did to the shared back end, and a test counts only its own entries, opens, closes and
  // deletes. The failOpen flag is not reset here: a test that sets it has to clear it.
  CmpLogBackends() : rt_({CMP_ROW(SysOut), CMP_ROW(CmpLog), TEST_BACKEND_ROW}) {
    TheTestBackend().entries.clear();
    TheTestBackend().refuse = 0;
    TheTestBackend().opens = TheTestBackend().closes = TheTestBackend().deletes = 0;
  }
  CMTestRuntime rt_;
};

// Ten entries are traced through the cycles: c0 to c3 in the first, none in the second because c4
// is refused, c4 to c7 in the third, c8 and c9 in the fourth. A refused entry stays the next one
// to deliver, so it is neither skipped nor overtaken.
TEST_F(CmpLogBackends, CyclicDumpFeedsFourEntriesPerCycleAndRetriesARefusedOne) {
  RTS_HANDLE h = MakeLogger("Cyclic", 16, LT_NORMAL | LT_TIMESTAMP_MS | LT_DUMP_ASYNC);
  ASSERT_EQ(LogAddBackend(h, CLASSID_TestBackend), ERR_OK);
  EXPECT_EQ(LogAddBackend(h, CLASSID_TestBackend), (RTS_RESULT)ERR_DUPLICATE);
  EXPECT_EQ(TheTestBackend().opens, 1) << "attached at once after CH_INIT2";
  for (int i = 0; i < 10; i++) LogAdd(h, 0x77, LOG_INFO, 0, 0, "c%d", i);
  rt_.cycle();
  EXPECT_EQ(TheTestBackend().entries.size(), 4u);
  TheTestBackend().refuse = 1;
  rt_.cycle();
  EXPECT_EQ(TheTestBackend().entries.size(), 4u) << "a refused entry stops the dump";
  rt_.cycle(2);
  EXPECT_EQ(TheTestBackend().texts(),
            (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"}));
  // With nothing pending a further cycle must not deliver an entry again.
  rt_.cycle();
  EXPECT_EQ(TheTestBackend().entries.size(), 10u);
  // Removing the back end closes it and deletes its instance once, and the logger goes on without
  // it: the entry added afterwards no longer arrives.
  EXPECT_EQ(LogRemoveBackend(h, CLASSID_TestBackend), ERR_OK);
  EXPECT_EQ(TheTestBackend().closes, 1);
  EXPECT_EQ(TheTestBackend().deletes, 1);
  LogAdd(h, 0x77, LOG_INFO, 0, 0, "after removal");
  rt_.cycle();
  EXPECT_EQ(TheTestBackend().entries.size(), 10u);
  LogDelete(h);
}

// The console is not held to a few entries per cycle: one cycle puts every
// pending line on it, in order and in its format, while another back end of
// the same logger still gets four.
TEST_F(CmpLogBackends, TheConsoleTakesEveryPendingLineInOneCycle) {
  // 16 slots hold all ten lines, so a line missing from the console cannot be blamed on the ring
  // overwriting it.
  RTS_HANDLE h = MakeLogger("Both", 16, LT_NORMAL | LT_TIMESTAMP_MS | LT_DUMP_ASYNC);
  ASSERT_EQ(LogAddBackend(h, CLASSID_TestBackend), ERR_OK);
  ASSERT_EQ(LogAddBackend(h, CLASSID_CSysOut), ERR_OK);
  for (int i = 0; i < 10; i++) LogAdd(h, 0x77, LOG_INFO, 0, (RTS_UI32)i, "line %d", i);
  testing::internal::CaptureStdout();
  rt_.cycle();
  const std::string console = testing::internal::GetCapturedStdout();
  size_t last = 0;
  for (int i = 0; i < 10; i++) {
    const std::string line =
        ", Class=1, Error=0, Info=" + std::to_string(i) + ", pszInfo= line " + std::to_string(i) + "\n";
    const size_t at = console.find(line);
    ASSERT_NE(at, std::string::npos) << line << console;
    EXPECT_GE(at, last) << "in order";
    last = at;
  }
  EXPECT_EQ(TheTestBackend().entries.size(), 4u);
  LogDelete(h);
}

// No cycle runs between the first LogAdd and its check, so the entry must have been delivered
// within the call. With LT_DUMP_ON_CLOSE the reverse holds: a cycle delivers nothing, and
// LogDelete hands over what the ring still has before the back end is gone.
TEST_F(CmpLogBackends, DumpAtEveryEntryAndOnClose) {
  RTS_HANDLE always = MakeLogger("Always", 8, LT_NORMAL | LT_TIMESTAMP_MS | LT_DUMP_ALWAYS);
  LogAddBackend(always, CLASSID_TestBackend);
  LogAdd(always, 0x77, LOG_INFO, 0, 0, "at once");
  EXPECT_EQ(TheTestBackend().texts(), std::vector<std::string>{"at once"});
  LogDelete(always);
  EXPECT_EQ(TheTestBackend().closes, 1);

  // Both loggers feed the same test back end, so "at once" has to be removed before the second
  // comparison.
  TheTestBackend().entries.clear();
  RTS_HANDLE onClose = MakeLogger("OnClose", 8, LT_NORMAL | LT_TIMESTAMP_MS | LT_DUMP_ON_CLOSE);
  LogAddBackend(onClose, CLASSID_TestBackend);
  LogAdd(onClose, 0x77, LOG_INFO, 0, 0, "kept for the close");
  rt_.cycle();
  EXPECT_TRUE(TheTestBackend().entries.empty());
  LogDelete(onClose);
  EXPECT_EQ(TheTestBackend().texts(), std::vector<std::string>{"kept for the close"});
}

TEST_F(CmpLogBackends, ABackEndThatDoesNotOpenIsNotAttached) {
  TheTestBackend().failOpen = true;
  RTS_HANDLE h = MakeLogger("NoOpen", 8, LT_NORMAL | LT_TIMESTAMP_MS | LT_DUMP_ALWAYS);
  LogAddBackend(h, CLASSID_TestBackend);
  // Opening is allowed again before the entry is added. An empty back end therefore shows that the
  // logger did not keep it, and not merely that it still fails to open.
  TheTestBackend().failOpen = false;
  LogAdd(h, 0x77, LOG_INFO, 0, 0, "nowhere");
  EXPECT_TRUE(TheTestBackend().entries.empty());
  EXPECT_EQ(TheTestBackend().deletes, 1) << "the instance of a failed open is deleted";
  LogDelete(h);
}

// Settings of the loggers from a configuration file on a simulated device.
class CmpLogSettings : public DeviceTest {
 protected:
  CmpLogSettings() { TheTestBackend().entries.clear(); }
  // Has to be called before the runtime is constructed, since the settings are read from the file
  // during the start.
  void Configure(const std::string& content) { device_.writeConfig(content); }
};

TEST_F(CmpLogSettings, LoggersComeFromTheConfiguration) {
  // The sections cover different cases: Logger.0 applies to the standard logger, Logger.1 asks for
  // more entries than the limit of 100000, and Logger.2 names a back-end class that is registered
  // only later in the test.
  Configure(
      "[CmpLog]\n"
      "Logger.0.Name=MainLog\nLogger.0.MaxEntries=1000\n"
      "Logger.1.Name=Second\nLogger.1.MaxEntries=200000\nLogger.1.Filter=0x7\nLogger.1.Type=0x2204\n"
      "Logger.1.Backend.0.ClassId=0x7F01\n"
      "Logger.2.Name=Tiny\nLogger.2.MaxEntries=1\nLogger.2.Type=0x2404\nLogger.2.Backend.0.ClassId=0x7F03\n"
      "SysOut.Filter=0x3\n");
  StartWithEmptyLog();
  // This entry is written before the configuration is known. It must survive the change of the
  // standard logger's ring to 1000 entries.
  LogAdd(STD_LOGGER, 0x77, LOG_INFO, 0, 0, "before the settings");
  CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpLog), TEST_BACKEND_ROW}, "/NAND/.private/ValdrinControl.cfg", 0);
  ASSERT_EQ(rt.result(), ERR_OK);
  RTS_RESULT r;
  RTS_HANDLE std = LogOpen("PlcLog", &r);
  // The standard logger is found under its configured name and still under "PlcLog", and both
  // names give the same handle.
  EXPECT_EQ(LogOpen("MainLog", &r), std) << "Logger.0 renames the standard logger";
  EXPECT_EQ(LogGetOptions(std, &r)->iMaxEntries, 1000);
  EXPECT_TRUE(CMTestLogContains("before the settings")) << "the larger ring keeps the start-up entries";
  EXPECT_TRUE(CMTestLogContains("<MaxEntries>1000</MaxEntries>"));

  RTS_HANDLE second = LogOpen("Second", &r);
  ASSERT_EQ(r, ERR_OK);
  EXPECT_EQ(LogGetNextLogger(std, &r), second) << "creation order";
  const LOG_OPTIONS* o = LogGetOptions(second, &r);
  // The configured 200000 is reduced to the upper limit of 100000. A size below 1 is treated
  // differently: it is replaced by the default of 500.
  EXPECT_EQ(o->iMaxEntries, 100000);
  EXPECT_EQ(o->uiFilter, 7u);
  rt.cycle(5);
  std::vector<std::string> report = TheTestBackend().texts();
  const std::vector<std::string> expected = {"<logoptions>",
                                             "<bEnable>1</bEnable>",
                                             "<type>normal</type>",
                                             "<timestamp>rtc high resolution</timestamp>",
                                             "<disableable>1</disableable>",
                                             "<dump>always</dump>",
                                             "<Filter>0x00000007</Filter>",
                                             "<MaxEntries>100000</MaxEntries>",
                                             "<MaxFiles>3</MaxFiles>",
                                             "<MaxFileSize>100000</MaxFileSize>",
                                             "</logoptions>"};
  EXPECT_EQ(report, expected) << "the report reaches the configured back end";
  RTS_HANDLE tiny = LogOpen("Tiny", &r);
  EXPECT_EQ(LogGetOptions(tiny, &r)->iMaxEntries, 1);

  // A back-end class that appears while the system runs joins the loggers
  // whose settings name it.
  TheTestBackend().entries.clear();
  // The count already includes the back end opened during the start, so the late one is checked as
  // an increase by one.
  const int opens = TheTestBackend().opens;
  CMRegisterClass(CMPID_TestBackend, CLASSID_TestBackendLate);
  // Registering the instance is enough to attach it: the test never calls LogAddBackend for this
  // logger.
  ASSERT_EQ(CMRegisterInstance(CLASSID_TestBackendLate, 1, &TheTestBackend().base), ERR_OK);
  EXPECT_EQ(TheTestBackend().opens, opens + 1);
  LogAdd(tiny, 0x77, LOG_INFO, 0, 0, "to the late back end");
  EXPECT_EQ(TheTestBackend().texts(), std::vector<std::string>{"to the late back end"});
  // Takes back the registration made above. The back-end object is shared with the other tests and
  // is still used after this runtime has ended.
  CMUnregisterInstance(&TheTestBackend().base);

  LOG_CMP_FILTER filter;
  LogGetComponentFilter(&filter, STD_LOGGER, CMPID_SysOut, &r);
  EXPECT_EQ(filter.ulFilter, 3u);
  EXPECT_TRUE(
      CMTestLogContains("Component <SysOut> could log more info with additional setting SysOut.Filter=0xFFFFFFFF!"));
}

// A burst larger than the ring while the back ends are fed in the
// communication cycle: the file back end goes on from the oldest entry still
// in the ring, and one line says how many it lost.
TEST(CmpLogBursts, ReachTheFileBackEndFromTheOldestEntryStillInTheRing) {
  // With a ring of 500 the bursts lose 100, 500 and 1600 entries: less than one lap, exactly one
  // lap, and more than three laps. Each round has its own device, so the file read below holds
  // only that round's lines.
  for (int burst : {600, 1000, 2100}) {
    SCOPED_TRACE(burst);
    TestDevice device;
    device.writeConfig(
        "[SysFile]\nFilePath=/NAND/\nPlaceholderFilePath=/NAND/logs/, $logfiles$\n"
        "[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.MaxFileSize=10000000\nLogger.0.Backend.0.ClassId=0x104\n");
    CMTestRuntime rt({CMP_ROW(CmpLog), CMP_ROW(CmpSettings), CMP_ROW(SysFile)}, TestDevice::kConfigFile, 0);
    ASSERT_EQ(rt.result(), ERR_OK);
    const int ring = LogGetOptions(STD_LOGGER, nullptr)->iMaxEntries;
    ASSERT_EQ(ring, 500);
    // If start-up entries were still pending here, the burst would overwrite them too and the
    // reported loss would be larger than burst - ring.
    rt.cycle(ring);  // the back end has everything of the start-up
    for (int i = 0; i < burst; i++) ASSERT_EQ(LogAdd(STD_LOGGER, 0x77, LOG_INFO, 0, 0, "burst %d", i), ERR_OK);
    rt.cycle(ring);
    // The runtime is shut down before the file is read, so the comparison sees what the back end
    // leaves behind at its end.
    rt.shutdown();

    std::vector<int> numbers;
    std::vector<std::string> lost;
    std::istringstream in(device.read("NAND/logs/PlcLog.csv"));
    for (std::string line; std::getline(in, line);) {
      // The marker ", burst " is 8 characters long, so the number starts at at + 8. Lines without
      // the marker, such as those of the start-up, do not enter the list.
      const size_t at = line.rfind(", burst ");
      if (at != std::string::npos) numbers.push_back(std::stoi(line.substr(at + 8)));
      if (line.find("entries lost") != std::string::npos) lost.push_back(line);
    }
    std::vector<int> newest;
    // For a burst of 600 these are the numbers 100 to 599. The whole ring is expected, so the line
    // about the lost entries may not cost a burst entry its slot.
    for (int i = burst - ring; i < burst; i++) newest.push_back(i);
    EXPECT_EQ(numbers.size(), newest.size());
    EXPECT_EQ(numbers, newest);
    EXPECT_EQ(lost.size(), 1u);
    for (const std::string& line : lost)
      EXPECT_NE(line.find(std::to_string(burst - ring) + " entries lost"), std::string::npos) << line;
  }
}

// A standard logger of -1 entries would be clamped to one slot and lose the
// start-up's warnings: it keeps its size, and says why.
TEST_F(CmpLogSettings, ANonsensicalSizeKeepsTheDefault) {
  Configure("[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.MaxEntries=-1\nLogger.1.Name=Zero\nLogger.1.MaxEntries=0\n");
  StartWithEmptyLog();
  LogAdd(STD_LOGGER, 0x77, LOG_WARNING, 0, 0, "a warning of the start-up");
  CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpLog)}, "/NAND/.private/ValdrinControl.cfg", 0);
  ASSERT_EQ(rt.result(), ERR_OK);
  RTS_RESULT r;
  EXPECT_EQ(LogGetOptions(LogOpen("PlcLog", &r), &r)->iMaxEntries, 500);
  EXPECT_TRUE(CMTestLogContains("a warning of the start-up"));
  EXPECT_TRUE(CMTestLogContains("CmpLog setting Logger.0.MaxEntries=-1 is outside 1..100000: 500 is taken"));
  EXPECT_EQ(LogGetOptions(LogOpen("Zero", &r), &r)->iMaxEntries, 500);
  EXPECT_TRUE(CMTestLogContains("CmpLog setting Logger.1.MaxEntries=0 is outside 1..100000: 500 is taken"));
}

// Eight writers and a reader: every entry read is whole and belongs to one
// write of one writer, none is seen twice, and the quiet ring holds the
// newest entries of each writer in order.
struct Written {
  RTS_UI32 writer, sequence;
  // Orders by writer first and by sequence within a writer. std::set treats two values as the same
  // when neither is less, which is how repeated entries are found.
  bool operator<(const Written& o) const { return writer != o.writer ? writer < o.writer : sequence < o.sequence; }
};

// The text follows from the two numbers alone, so a reader can rebuild it and compare. Its length
// changes from entry to entry, which exposes leftovers of an older text: writer 2 with sequence 63
// gives "w2 s63 nnn", since 63 % 60 is 3 and (2 + 63) % 26 is 13.
std::string Payload(RTS_UI32 writer, RTS_UI32 sequence) {
  std::string payload = "w";
  payload += std::to_string(writer);
  payload += " s";
  payload += std::to_string(sequence);
  payload += ' ';
  payload.append(sequence % 60, (char)('a' + (writer + sequence) % 26));
  return payload;
}

// The writer and sequence of an entry, or false when any field disagrees.
bool Decode(const LOG_ENTRY& e, Written* out) {
  // The range check comes before the subtraction, which is unsigned, and keeps the writer within 0
  // to 7. The callers use it as an index without checking again.
  if (e.CmpId < 0x100 || e.CmpId >= 0x108) return false;
  const RTS_UI32 writer = e.CmpId - 0x100, sequence = e.iErrorId;
  // The info number ties the writer to the sequence, so fields mixed from two entries do not
  // agree: writer 1 with sequence 5 must carry 5 ^ 0x9E3779B9 = 0x9E3779BC. The product wraps at
  // 32 bits in the same way here and in the writers.
  if (e.iInfoId != (sequence ^ (writer * 0x9E3779B9u)) || e.iClassId != LOG_INFO) return false;
  if (Payload(writer, sequence) != e.szInfo) return false;
  *out = {writer, sequence};
  return true;
}

TEST(CmpLogConcurrency, EightWritersAndAReaderSeeNoTornOrDuplicatedEntry) {
  CMTestRuntime rt({CMP_ROW(CmpLog)});
  constexpr int kWriters = 8;
  constexpr RTS_I32 kSlots = 500;
  RTS_HANDLE h = MakeLogger("Busy", kSlots, LT_NORMAL | LT_TIMESTAMP_US);
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0}, duplicates{0}, seen{0}, walks{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++)
    threads.emplace_back([&, w] {
      // Relaxed order is enough because the flag carries no data with it, and the joins below
      // order everything else. The writers are not limited in number of entries, so they keep
      // overwriting the ring under the reader.
      for (RTS_UI32 s = 0; !stop.load(std::memory_order_relaxed); s++)
        LogAdd(h, 0x100 + w, LOG_INFO, s, s ^ ((RTS_UI32)w * 0x9E3779B9u), "%s", Payload(w, s).c_str());
    });
  // One pass reads forward from the oldest entry over at most one lap of
  // slots, so that no slot is visited twice.
  std::thread reader([&] {
    while (!stop.load()) {
      std::set<Written> pass;
      LOG_ENTRY e;
      RTS_RESULT r;
      // The walk counts the slots it has moved over, not the entries it has read, because one step
      // may pass several slots while the writers run.
      RTS_I32 i = LogGetFirstEntry(h, &e, &r), travelled = 0;
      while (r == ERR_OK && travelled < kSlots) {
        Written id;
        if (!Decode(e, &id)) {
          // Only the first five torn entries are printed, and all of them are counted.
          if (bad++ < 5) ADD_FAILURE() << "torn entry: " << e.CmpId << " " << e.iErrorId << " " << e.szInfo;
        } else if (!pass.insert(id).second) {
          duplicates++;
        }
        seen++;
        const RTS_I32 next = LogGetNextEntry(h, i, &e, &r);
        // The distance is taken around the ring: from slot 498 to slot 2 it is (2 - 498 + 500) %
        // 500 = 4. After a failed call the value does not matter, because the loop ends on the
        // result.
        travelled += (next - i + kSlots) % kSlots;
        i = next;
      }
      walks++;
    }
  });
  Sleep(3000);
  // The flag must be set before the joins, since the writers and the reader run until they see it.
  stop = true;
  for (std::thread& t : threads) t.join();
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(duplicates.load(), 0);
  // These lower bounds keep the test from passing with a reader that hardly ran and so had nothing
  // to find.
  EXPECT_GT(walks.load(), 10);
  EXPECT_GT(seen.load(), 1000);

  // Quiet now: a full ring, distinct entries, each writer's in order.
  std::vector<Written> all;
  LOG_ENTRY e;
  RTS_RESULT r;
  for (RTS_I32 i = LogGetFirstEntry(h, &e, &r); r == ERR_OK; i = LogGetNextEntry(h, i, &e, &r)) {
    Written id{};
    ASSERT_TRUE(Decode(e, &id)) << e.szInfo;
    all.push_back(id);
  }
  EXPECT_EQ(all.size(), (size_t)kSlots);
  EXPECT_EQ(std::set<Written>(all.begin(), all.end()).size(), all.size());
  // The start value -1 lets sequence 0 count as an increase. Only growth is demanded here, while
  // the test below also forbids gaps.
  std::vector<long> last(kWriters, -1);
  for (const Written& id : all) {
    EXPECT_GT((long)id.sequence, last[id.writer]) << "writer " << id.writer;
    last[id.writer] = id.sequence;
  }
  LogDelete(h);
}

// Eight writers at once into a ring with room for all they write: every
// entry is there, each writer's in its order, and the ring holds them in
// the order of their timestamps, however the writers' claims and clock
// readings interleave.
TEST(CmpLogConcurrency, EightWritersLoseNothingAndTheRingKeepsTheOrderOfTimestamps) {
  CMTestRuntime rt({CMP_ROW(CmpLog)});
  constexpr int kWriters = 8;
  constexpr RTS_UI32 kEach = 4000;
  // 8 writers of 4000 entries make 32000 slots, so nothing is overwritten and a missing entry is a
  // real loss.
  constexpr RTS_I32 kSlots = kWriters * kEach;
  for (RTS_UI32 type : {LT_NORMAL | LT_TIMESTAMP_US, LT_NORMAL | LT_TIMESTAMP_RTC_HIGHRES}) {
    SCOPED_TRACE(type);
    RTS_HANDLE h = MakeLogger("Roomy", kSlots, type);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; w++)
      threads.emplace_back([&, w] {
        ready++;
        // Each thread waits until all eight have started. Otherwise the first could be finished
        // before the last begins, and the writes would hardly overlap.
        while (ready.load() < kWriters) {
        }
        for (RTS_UI32 s = 0; s < kEach; s++)
          LogAdd(h, 0x100 + w, LOG_INFO, s, s ^ ((RTS_UI32)w * 0x9E3779B9u), "%s", Payload(w, s).c_str());
      });
    for (std::thread& t : threads) t.join();
    std::vector<long> last(kWriters, -1);
    size_t count = 0;
    RTS_UI64 previous = 0;
    LOG_ENTRY e;
    RTS_RESULT r;
    for (RTS_I32 i = LogGetFirstEntry(h, &e, &r); r == ERR_OK; i = LogGetNextEntry(h, i, &e, &r)) {
      Written id{};
      ASSERT_TRUE(Decode(e, &id)) << e.szInfo;
      // Every writer has to continue without a gap: after sequence 41 only 42 is accepted.
      // Together with the count at the end this shows that no entry is missing or doubled.
      ASSERT_EQ((long)id.sequence, last[id.writer] + 1) << "writer " << id.writer;
      last[id.writer] = id.sequence;
      // Equal timestamps are allowed, since two writers can read the same clock value. Only a step
      // back is an error.
      ASSERT_GE(e.timestamp, previous) << "entry " << count;
      previous = e.timestamp;
      count++;
    }
    EXPECT_EQ(count, (size_t)kSlots);
    // The next round creates a logger of the same name with another kind of timestamp, so this one
    // has to go first.
    LogDelete(h);
  }
}

}  // namespace
