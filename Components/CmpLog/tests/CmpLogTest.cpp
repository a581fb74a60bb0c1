/*
 * Tests the logger from outside: what its rings keep, how entries come back out as text, and how
 * filters, notifications, the log event, the IEC exports and the instance interface behave. A
 * typical test builds a CMTestRuntime, which runs the listed components until its scope ends, and
 * then logs into a logger of its own from MakeLogger. Entries are read back with the LogGet calls
 * or Texts, and for the standard log with the CMTestLog helpers. The standard ring outlives a
 * single runtime, so tests that write to STD_LOGGER share its content, while handles from
 * MakeLogger are used only inside the scope of their runtime.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "SysOut.h"

namespace {

// A logger of its own with millisecond timestamps, kept until the scope ends.
RTS_HANDLE MakeLogger(const char* name, RTS_I32 maxEntries, RTS_UI32 type = LT_NORMAL | LT_TIMESTAMP_MS,
                      RTS_UI32 filter = 0xFFFFFFFFu) {
  // Zeroed options supply the terminator that strncpy leaves out when a name fills the copied
  // length.
  LOG_OPTIONS o{};
  strncpy(o.szName, name, sizeof(o.szName) - 1);
  o.bEnable = 1;
  o.uiType = type;
  o.uiFilter = filter;
  o.iMaxEntries = maxEntries;
  RTS_RESULT r;
  RTS_HANDLE h = LogCreate(&o, &r);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this function
  // has to return the handle. ERR_OK does not prove that the logger is new: a name that already
  // exists is opened and gives ERR_OK too.
  EXPECT_EQ(r, ERR_OK);
  return h;
}

// Collects the texts from the oldest entry to the newest. The result code ends the loop, not the
// index, because the index is a ring slot and jumps back to 0 when the walk passes the end of the
// ring. An empty ring gives an empty vector.
std::vector<std::string> Texts(RTS_HANDLE h) {
  std::vector<std::string> out;
  LOG_ENTRY e;
  RTS_RESULT r;
  for (RTS_I32 i = LogGetFirstEntry(h, &e, &r); r == ERR_OK; i = LogGetNextEntry(h, i, &e, &r))
    out.emplace_back(e.szInfo);
  return out;
}

TEST(CmpLogRing, FullRingDropsTheOldestEntry) {
  // Entries 0 to 499 fill the 500 slots and entry 500 goes into slot 0 over entry 0, which leaves
  // entry 1 in slot 1 as the oldest. The texts would be the same after earlier entries, but the
  // expected index 1 needs a standard ring that was empty before the loop.
  for (int i = 0; i < 501; i++) LogAdd(STD_LOGGER, 0x77, LOG_INFO, 0, 0, "entry %d", i);
  LOG_ENTRY e;
  RTS_RESULT r;
  EXPECT_EQ(LogGetFirstEntry(STD_LOGGER, &e, &r), 1);
  EXPECT_EQ(r, ERR_OK);
  EXPECT_STREQ(e.szInfo, "entry 1");
  std::vector<LOG_ENTRY> all = CMTestLogEntries();
  ASSERT_EQ(all.size(), 500u);
  EXPECT_STREQ(all.back().szInfo, "entry 500");
}

TEST(CmpLogRing, RingOfNSlotsHoldsTheNewestNAfterNPlusOneEntries) {
  CMTestRuntime rt({CMP_ROW(CmpLog)});
  // Size 1 is the edge case in which the only slot is the oldest and the newest at once.
  for (RTS_I32 n : {1, 3, 8}) {
    SCOPED_TRACE(n);
    RTS_HANDLE h = MakeLogger(("Ring" + std::to_string(n)).c_str(), n);
    LOG_ENTRY e;
    RTS_RESULT r;
    LogGetFirstEntry(h, &e, &r);
    EXPECT_EQ(r, ERR_NO_MORE_ENTRIES) << "empty ring";
    for (int i = 0; i <= n; i++) ASSERT_EQ(LogAdd(h, 0x77, LOG_INFO, 0, (RTS_UI32)i, "e%d", i), ERR_OK);
    // Entry i is written to slot i % n, so the last one, e3 for n = 3, replaces e0 in slot 0. The
    // oldest is then e1 in slot 1 % n: slot 1 for n = 3, slot 0 for n = 1.
    EXPECT_EQ(LogGetFirstEntry(h, &e, &r), 1 % n);
    EXPECT_STREQ(e.szInfo, "e1");
    std::vector<std::string> expected;
    for (int i = 1; i <= n; i++) expected.push_back("e" + std::to_string(i));
    EXPECT_EQ(Texts(h), expected);
    // The n-th entry after the oldest, and the walk that hands out the next index.
    EXPECT_EQ(LogGetEntryAt(h, n - 1, &e, &r), n % n);
    // The newest entry took over slot 0 from e0, hence the expected index n % n = 0.
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(std::string(e.szInfo), "e" + std::to_string(n));
    // Offsets from the oldest entry run from 0 to n - 1, so n is the first one past the newest.
    LogGetEntryAt(h, n, &e, &r);
    EXPECT_EQ(r, ERR_NO_MORE_ENTRIES);
    std::vector<std::string> walked;
    // Starting with -1 yields the oldest entry and also its own index, so the first call in the
    // loop delivers the same entry again.
    RTS_I32 i = LogGetEntryAndNext(h, -1, &e, &r);
    walked.emplace_back(e.szInfo);
    do {
      i = LogGetEntryAndNext(h, i, &e, &r);
      // ERR_NO_MORE_ENTRIES arrives together with the last valid entry here, unlike in
      // LogGetNextEntry as Texts uses it, so that text must be taken before the loop ends. For n =
      // 3 the walk collects e1, e1, e2, e3.
      if (r == ERR_OK || r == ERR_NO_MORE_ENTRIES) walked.emplace_back(e.szInfo);
    } while (r == ERR_OK);
    walked.erase(walked.begin());  // LogGetEntryAndNext(-1) answers the oldest as LogGetFirstEntry does
    EXPECT_EQ(walked, expected);
    // Slots are numbered 0 to n - 1, so index n is rejected.
    EXPECT_EQ(LogGetEntryByIndex(h, n, &e), (RTS_RESULT)ERR_PARAMETER);
    EXPECT_EQ(LogDelete(h), ERR_OK);
  }
}

// The text field has 128 bytes, so 127 characters and the terminator remain of the 300. Cutting is
// no error for the caller: LogAdd still answers ERR_OK. A handle that belongs to no logger does
// get an error.
TEST(CmpLogRing, LongTextIsCut) {
  std::string text(300, 'x');
  EXPECT_EQ(LogAdd(STD_LOGGER, 0x77, LOG_INFO, 0, 0, "%s", text.c_str()), ERR_OK);
  EXPECT_EQ(std::string(CMTestLogEntries().back().szInfo), text.substr(0, 127));
  EXPECT_EQ(LogAdd(reinterpret_cast<RTS_HANDLE>(0x1234), 0x77, LOG_INFO, 0, 0, "x"), ERR_PARAMETER);
}

TEST(CmpLogConsole, EntriesReachTheConsoleThroughTheCycle) {
  // Capturing starts before the runtime is built, so that start-up output is included. gtest
  // allows one stdout capture at a time, so the first is fetched before the second begins; the
  // second then receives what is printed while rt is destroyed at the end of the inner scope.
  testing::internal::CaptureStdout();
  {
    CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpLog)});
    ASSERT_EQ(rt.result(), ERR_OK);
    LogAdd(STD_LOGGER, CMPID_SysOut, LOG_INFO, 0, 0, "hello console");
    // Only classes of the standard logger's filter are kept.
    EXPECT_EQ(LogAdd(STD_LOGGER, CMPID_SysOut, LOG_COM, 0, 0, "not kept"), ERR_PARAMETER);
    // Four entries in each of 200 cycles make room for 800, more than the 500 slots of the
    // standard ring, so a full backlog still drains before the output is checked.
    rt.cycle(200);  // four entries per cycle
    std::string before = testing::internal::GetCapturedStdout();
    // The console line shows the component by name but the class as a number, 1 for LOG_INFO.
    EXPECT_NE(before.find("Cmp=SysOut, Class=1, Error=0, Info=0, pszInfo= hello console\n"), std::string::npos);
    EXPECT_NE(before.find("pszInfo= VALDRIN Control ready\n"), std::string::npos);
    EXPECT_EQ(before.find("not kept"), std::string::npos);
    testing::internal::CaptureStdout();
  }
  // From CH_EXIT3 on every entry goes out at once.
  std::string shutdown = testing::internal::GetCapturedStdout();
  EXPECT_NE(shutdown.find("pszInfo= VALDRIN Control shutdown done\n"), std::string::npos);
}

TEST(CmpLogTimestamps, TextByTimestampKind) {
  char text[64];
  // Without a logger only the low 32 bits are printed: 1700000000123 - 395 * 4294967296 =
  // 3487918203. With the runtime up, the same value is read as milliseconds since 1970 and becomes
  // a date with the fraction .123.
  RTS_UI64 ts = 1700000000123ull;
  EXPECT_EQ(LogTimestampToString(STD_LOGGER, &ts, text, sizeof(text)), ERR_OK);
  EXPECT_STREQ(text, "3487918203");  // no logger yet: milliseconds, low 32 bits
  {
    CMTestRuntime rt({CMP_ROW(CmpLog)});
    EXPECT_EQ(LogTimestampToString(STD_LOGGER, &ts, text, sizeof(text)), ERR_OK);
    EXPECT_STREQ(text, "2023-11-14T22:13:20.123Z");
    // A whole second is written without any fraction, not as .000.
    ts = 1700000000000ull;
    LogTimestampToString(STD_LOGGER, &ts, text, sizeof(text));
    EXPECT_STREQ(text, "2023-11-14T22:13:20Z");
    struct Case {
      RTS_UI32 type;
      RTS_UI64 ts;
      const char* text;
    };
    // Millisecond values keep their low 32 bits, so 0x100000005 becomes 5, and are padded with
    // zeros to eight digits. Microseconds and nanoseconds are padded to 14. RTC values count whole
    // seconds and become a date. A type without a timestamp kind is written like milliseconds.
    for (const Case& c : {Case{LT_TIMESTAMP_MS, 0x100000005ull, "00000005"},
                          Case{LT_TIMESTAMP_US, 42, "00000000000042"}, Case{LT_TIMESTAMP_NS, 7, "00000000000007"},
                          Case{LT_TIMESTAMP_RTC, 1700000000, "2023-11-14T22:13:20Z"}, Case{0, 99, "00000099"}}) {
      RTS_HANDLE h = MakeLogger("Kind", 4, c.type);
      LogTimestampToString(h, &c.ts, text, sizeof(text));
      EXPECT_STREQ(text, c.text) << c.type;
      RTC_DATE_TIME date{};
      RTS_RESULT r;
      // The kind is returned in every case, but a date exists only for RTC; the others report
      // ERR_UNAVAILABLE.
      const RTS_UI32 kind = LogTimestampToDate(h, c.ts, &date, &r);
      EXPECT_EQ(kind, c.type);
      EXPECT_EQ(r, c.type == LT_TIMESTAMP_RTC ? (RTS_RESULT)ERR_OK : (RTS_RESULT)ERR_UNAVAILABLE);
      if (c.type == LT_TIMESTAMP_RTC) {
        EXPECT_EQ(date.wYear, 2023);
      }
      // Needed before the next round: as long as "Kind" exists, MakeLogger would open it again and
      // the new type would not be tested.
      LogDelete(h);
    }
  }
}

TEST(CmpLogText, EntryLinesByClassAndType) {
  CMTestRuntime rt({CMP_ROW(CmpLog)});
  RTS_HANDLE numbers = MakeLogger("Numbers", 4);
  RTS_HANDLE plain = MakeLogger("Plain", 4, LT_NORMAL | LT_TIMESTAMP_MS | LT_NO_NUMBERS);
  struct Case {
    RTS_HANDLE logger;
    RTS_UI32 cls;
    const char* text;
    const char* line;
  };
  // Expected lines hold timestamp, component, class, error id, info id and text; LT_NO_NUMBERS
  // leaves only timestamp and text. The prefix such as "**** ERROR: " depends on the exact class:
  // LOG_ERROR with LOG_USER_NOTIFY is 65536 + 4 = 65540 and gets none. Line ends at the end of the
  // text are removed.
  const Case cases[] = {
      {numbers, LOG_ERROR, "boom", "00001234, 0x00000077, 4, 5, 6, **** ERROR: boom"},
      {numbers, LOG_ERROR | LOG_USER_NOTIFY, "denied", "00001234, 0x00000077, 65540, 5, 6, denied"},
      {numbers, LOG_WARNING, "careful", "00001234, 0x00000077, 2, 5, 6, !!!! Warning: careful"},
      {numbers, LOG_EXCEPTION, "trap", "00001234, 0x00000077, 8, 5, 6, #### Exception: trap"},
      {numbers, LOG_INFO, "two lines\r\n\n", "00001234, 0x00000077, 1, 5, 6, two lines"},
      {plain, LOG_WARNING, "careful", "00001234, !!!! Warning: careful"},
      {plain, LOG_INFO, "note\n", "00001234, note"},
  };
  for (const Case& c : cases) {
    LOG_ENTRY e{};
    e.timestamp = 1234;
    e.CmpId = 0x77;
    e.iClassId = c.cls;
    e.iErrorId = 5;
    e.iInfoId = 6;
    strncpy(e.szInfo, c.text, sizeof(e.szInfo) - 1);
    char line[256];
    ASSERT_EQ(LogEntryToString(c.logger, &e, line, sizeof(line)), ERR_OK);
    EXPECT_STREQ(line, c.line);
  }
  // A text without terminator is never read past its field.
  LOG_ENTRY e{};
  memset(e.szInfo, 'y', sizeof(e.szInfo));
  char line[300];
  // The zeroed entry has class 0 and so no prefix: "00000000, " takes 10 characters and the text
  // 128, which fits into the 300 bytes of line.
  LogEntryToString(plain, &e, line, sizeof(line));
  EXPECT_EQ(std::string(line), "00000000, " + std::string(128, 'y'));
  EXPECT_EQ(LogEntryToString(reinterpret_cast<RTS_HANDLE>(0x1234), &e, line, sizeof(line)), (RTS_RESULT)ERR_PARAMETER);
}

TEST(CmpLogText, TimeRelativeEntryShowsTheDistanceToThePreviousOne) {
  CMTestRuntime rt({CMP_ROW(CmpLog)});
  RTS_HANDLE h = MakeLogger("Rel", 8);
  LogAdd(h, 0x77, LOG_TIMEREL, 0, 0, "first");
  // The first entry of a logger has no predecessor, so its distance is 0.
  EXPECT_EQ(Texts(h).back(), "<TimeRel>0</TimeRel> first");
  // Sleeps 30 ms. A sleep may last longer under load, so the test checks only a lower bound for
  // the distance.
  struct timespec pause = {0, 30 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  LogAdd(h, 0x77, LOG_TIMEREL, 0, 0, "second %d", 2);
  std::string second = Texts(h).back();
  long distance = -1;
  ASSERT_EQ(sscanf(second.c_str(), "<TimeRel>%ld</TimeRel> second 2", &distance), 1) << second;
  EXPECT_GE(distance, 30);
}

TEST(CmpLogNotification, NewestUserNotificationIsHandedOutOnce) {
  CMTestRuntime rt({CMP_ROW(CmpLog)});
  LOG_ENTRY e;
  EXPECT_EQ(LogGetUserNotification(nullptr), (RTS_RESULT)ERR_PARAMETER);
  // Drains notifications left by earlier entries, so that the checks below see only those of this
  // test.
  while (LogGetUserNotification(&e) == ERR_OK) {
  }
  // Four slots, and a filter that lets LOG_WARNING fall through; the second case and the overwrite
  // check below depend on both.
  RTS_HANDLE h = MakeLogger("Notify", 4, LT_NORMAL | LT_TIMESTAMP_MS, LOG_INFO | LOG_ERROR);
  struct Case {
    const char* name;
    RTS_UI32 cls;
    RTS_RESULT added;
  };
  for (const Case& c : {Case{"written", LOG_ERROR | LOG_USER_NOTIFY, ERR_OK},
                        Case{"dropped by the filter", LOG_WARNING | LOG_USER_NOTIFY, ERR_PARAMETER}}) {
    SCOPED_TRACE(c.name);
    // Sets up a competitor: the later notification must win, and the older one must not appear
    // afterwards, which the closing ERR_NO_OBJECT shows.
    LogAdd(h, 0x77, LOG_INFO | LOG_USER_NOTIFY, 1, 2, "older");
    EXPECT_EQ(LogAdd(h, 0x77, c.cls, 3, 4, "Start denied by <cmp>%s</cmp>", "X"), c.added);
    // Also succeeds for the entry the filter refused: LogAdd returned ERR_PARAMETER and the ring
    // did not take it, yet its formatted text is handed out to the user.
    ASSERT_EQ(LogGetUserNotification(&e), ERR_OK);
    EXPECT_STREQ(e.szInfo, "Start denied by <cmp>X</cmp>");
    EXPECT_EQ(e.iClassId, c.cls);
    EXPECT_EQ(e.iErrorId, 3u);
    EXPECT_EQ(LogGetUserNotification(&e), (RTS_RESULT)ERR_NO_OBJECT);
  }
  // A notification whose slot the ring has since reused is gone.
  LogAdd(h, 0x77, LOG_INFO | LOG_USER_NOTIFY, 0, 0, "soon overwritten");
  // Four fillers go once around the ring of four slots and thereby reuse the slot of the
  // notification.
  for (int i = 0; i < 4; i++) LogAdd(h, 0x77, LOG_INFO, 0, 0, "filler");
  EXPECT_EQ(LogGetUserNotification(&e), (RTS_RESULT)ERR_NO_OBJECT);
}

TEST(CmpLogLoggers, CreateOpenEnableAndDelete) {
  LOG_OPTIONS o{};
  RTS_RESULT r;
  // Has to run before rt is built, because the logger pool exists only while the component runs.
  EXPECT_EQ(LogCreate(&o, &r), RTS_INVALID_HANDLE);
  EXPECT_EQ(r, (RTS_RESULT)ERR_NOT_INITIALISED) << "no logger pool before CH_INIT_SYSTEM2";
  CMTestRuntime rt({CMP_ROW(CmpLog)});
  RTS_HANDLE std = LogOpen("PlcLog", &r);
  ASSERT_EQ(r, ERR_OK);
  // An empty name means the standard logger, while a null name is a parameter error and an unknown
  // name gives ERR_FAILED.
  EXPECT_EQ(LogOpen("", &r), std);
  EXPECT_EQ(LogOpen(nullptr, &r), RTS_INVALID_HANDLE);
  EXPECT_EQ(r, (RTS_RESULT)ERR_PARAMETER);
  EXPECT_EQ(LogOpen("Nobody", &r), RTS_INVALID_HANDLE);
  EXPECT_EQ(r, (RTS_RESULT)ERR_FAILED);
  EXPECT_EQ(LogDisable(std), (RTS_RESULT)ERR_FAILED) << "the standard logger cannot be disabled";

  RTS_HANDLE mine = MakeLogger("Mine", 0);  // taken as 1 slot
  EXPECT_EQ(LogGetOptions(mine, &r)->iMaxEntries, 1);
  EXPECT_EQ(MakeLogger("Mine", 50), mine) << "an existing name is opened";
  EXPECT_EQ(LogOpen("Mine", &r), mine);
  char name[8];
  EXPECT_EQ(LogGetName(mine, name, sizeof(name)), ERR_OK);
  EXPECT_STREQ(name, "Mine");
  EXPECT_EQ(LogGetFirstLogger(&r), std);
  RTS_HANDLE last = std;
  // The handle from the call that fails is not stored, so last keeps the final valid logger when
  // ERR_NO_OBJECT ends the walk.
  for (RTS_HANDLE next = LogGetNextLogger(std, &r); r == ERR_OK; next = LogGetNextLogger(next, &r)) last = next;
  EXPECT_EQ(r, (RTS_RESULT)ERR_NO_OBJECT);
  EXPECT_EQ(last, mine) << "creation order";

  EXPECT_EQ(LogDisable(mine), ERR_OK);
  // A disabled logger answers ERR_FAILED and a filtered class ERR_PARAMETER, so callers can tell
  // the two apart.
  EXPECT_EQ(LogAdd(mine, 0x77, LOG_INFO, 0, 0, "off"), (RTS_RESULT)ERR_FAILED);
  EXPECT_EQ(LogEnable(mine), ERR_OK);
  EXPECT_EQ(LogSetFilter(mine, LOG_ERROR), ERR_OK);
  EXPECT_EQ(LogGetFilter(mine), LOG_ERROR);
  EXPECT_EQ(LogAdd(mine, 0x77, LOG_INFO, 0, 0, "filtered"), (RTS_RESULT)ERR_PARAMETER);
  EXPECT_EQ(LogAdd(mine, 0x77, LOG_ERROR, 0, 0, "kept"), ERR_OK);
  EXPECT_EQ(Texts(mine), std::vector<std::string>{"kept"});
  EXPECT_EQ(LogDelete(mine), ERR_OK);
  // After deletion the old handle is treated like one that never belonged to a logger.
  EXPECT_EQ(LogDelete(mine), (RTS_RESULT)ERR_PARAMETER);
  EXPECT_EQ(LogAdd(mine, 0x77, LOG_ERROR, 0, 0, "gone"), (RTS_RESULT)ERR_PARAMETER);
  EXPECT_EQ(LogClose(RTS_INVALID_HANDLE), (RTS_RESULT)ERR_PARAMETER);
}

// A component's logger: made once with its options and told so; opened
// afterwards (options as they are, so that a component adds its back ends
// only once); the standard logger under its own names; nothing without the
// logger pool or options.
TEST(CmpLogLoggers, OpenOrCreateMakesALoggerOnlyOnce) {
  LOG_OPTIONS o{};
  strncpy(o.szName, "Component", sizeof(o.szName) - 1);
  o.bEnable = 1;
  o.uiType = LT_NORMAL | LT_TIMESTAMP_MS;
  o.uiFilter = LOG_ERROR;
  o.iMaxEntries = 20;
  // Preset to 1, and r to ERR_OK, so that the checks prove the failing call wrote both outputs
  // itself.
  RTS_BOOL created = 1;
  RTS_RESULT r = ERR_OK;
  EXPECT_EQ(LogOpenOrCreate(&o, &created, &r), RTS_INVALID_HANDLE);
  EXPECT_EQ(r, (RTS_RESULT)ERR_NOT_INITIALISED);
  EXPECT_EQ(created, 0);

  CMTestRuntime rt({CMP_ROW(CmpLog)});
  RTS_HANDLE made = LogOpenOrCreate(&o, &created, &r);
  ASSERT_NE(made, RTS_INVALID_HANDLE);
  EXPECT_EQ(r, ERR_OK);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(LogOpen("Component", &r), made);
  EXPECT_EQ(LogGetOptions(made, &r)->iMaxEntries, 20);

  LOG_OPTIONS other = o;
  other.iMaxEntries = 50;
  EXPECT_EQ(LogOpenOrCreate(&other, &created, &r), made);
  EXPECT_EQ(r, ERR_OK);
  EXPECT_EQ(created, 0) << "opened, not made";
  EXPECT_EQ(LogGetOptions(made, &r)->iMaxEntries, 20) << "the options of the logger stay";
  EXPECT_EQ(LogOpenOrCreate(&other, nullptr, &r), made) << "without asking whether it is new";

  RTS_HANDLE std = LogOpen("PlcLog", &r);
  for (const char* name : {"PlcLog", ""}) {
    LOG_OPTIONS standard = o;
    // strncpy fills the rest of the field with zeros, so nothing of the copied name "Component"
    // remains, even for the empty name.
    strncpy(standard.szName, name, sizeof(standard.szName) - 1);
    EXPECT_EQ(LogOpenOrCreate(&standard, &created, &r), std) << '"' << name << '"';
    EXPECT_EQ(created, 0);
  }

  // A name that fills the whole field without a terminator is the same
  // logger each time.
  LOG_OPTIONS full = o;
  memset(full.szName, 'n', sizeof(full.szName));
  RTS_HANDLE fullName = LogOpenOrCreate(&full, &created, &r);
  ASSERT_NE(fullName, RTS_INVALID_HANDLE);
  EXPECT_EQ(created, 1);
  // Storing and looking up must cut an unterminated name in the same way; otherwise this call
  // would make a second logger.
  EXPECT_EQ(LogOpenOrCreate(&full, &created, &r), fullName);
  EXPECT_EQ(created, 0);

  EXPECT_EQ(LogOpenOrCreate(nullptr, &created, &r), RTS_INVALID_HANDLE);
  EXPECT_EQ(r, (RTS_RESULT)ERR_PARAMETER);
  EXPECT_EQ(LogDelete(made), ERR_OK);
  EXPECT_EQ(LogDelete(fullName), ERR_OK);
}

TEST(CmpLogFiltered, ComponentFilterDecidesAndTheLoggerFilterIsBypassed) {
  CMTestRuntime rt({CMP_ROW(CmpLog)});
  // The logger's own filter admits only LOG_INFO, so each debug, warning, error, exception or
  // LOG_COM entry that arrives shows the bypass.
  RTS_HANDLE h = MakeLogger("Filtered", 32, LT_NORMAL | LT_TIMESTAMP_MS, LOG_INFO);
  struct Case {
    RTS_UI32 cls, subClass, filter, mask;
    bool written;
  };
  // Warnings, errors and exceptions are written whatever filter and mask say. Other classes need
  // their bit in the filter, and a subclass other than 0 also needs a bit in the mask: 0x4 & 0x2 =
  // 0 drops the entry, 0x4 & 0x6 = 0x4 writes it.
  const Case cases[] = {
      {LOG_DEBUG, 0, LOG_INFO, 0x7FFFFFFF, false},
      {LOG_DEBUG, 0, LOG_DEBUG, 0x7FFFFFFF, true},
      {LOG_WARNING, 0, 0, 0, true},
      {LOG_ERROR, 0x4, 0, 0x2, true},
      {LOG_EXCEPTION, 0, 0, 0, true},
      {LOG_INFO, 0x4, LOG_INFO, 0x2, false},
      {LOG_INFO, 0x4, LOG_INFO, 0x6, true},
      {LOG_COM, 0, LOG_COM, 0x7FFFFFFF, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    LOG_CMP_FILTER filter{h, 0x77, c.filter, c.mask};
    // A text of its own for each case, so that after a dropped entry the last text in the ring
    // cannot be mistaken for the current one.
    const std::string text = "case " + std::to_string(n++);
    // LogAddFilteredV2 takes a va_list, which only a function with variable arguments can start.
    // The result is held in r because va_end must run before the return.
    auto add = [&](const char* fmt, ...) {
      va_list args;
      va_start(args, fmt);
      RTS_RESULT r = LogAddFilteredV2(filter, c.cls, c.subClass, 0, 0, fmt, args);
      va_end(args);
      return r;
    };
    // ERR_OK is returned for dropped entries too, so only the ring shows whether the entry was
    // written.
    EXPECT_EQ(add("%s", text.c_str()), ERR_OK);
    std::vector<std::string> texts = Texts(h);
    EXPECT_EQ(!texts.empty() && texts.back() == text, c.written) << text;
  }
  LOG_CMP_FILTER f;
  RTS_RESULT r;
  // For an unknown handle the filter structure is still filled in, with no class set and a mask of
  // all bits but the highest.
  LogGetComponentFilter(&f, reinterpret_cast<RTS_HANDLE>(0x1234), 0x77, &r);
  EXPECT_EQ(r, (RTS_RESULT)ERR_PARAMETER);
  EXPECT_EQ(f.ulFilter, 0u);
  EXPECT_EQ(f.ulMask, 0x7FFFFFFFu);
  LogGetComponentFilter(&f, STD_LOGGER, CMPID_CmpLog, &r);
  EXPECT_EQ(r, ERR_OK);
  EXPECT_EQ(f.ulFilter, LOG_STD_FILTER & 0x1002Fu);
  EXPECT_TRUE(
      CMTestLogContains("Component <CmpLog> could log more info with additional setting CmpLog.Filter=0xFFFFFFFF!"));
}

TEST(CmpLogIec, ExportsLogTextAsTextNeverAsFormat) {
  CMTestRuntime rt({CMP_ROW(CmpLog)});
  RTS_VOID_FCTPTR fn = nullptr;
  // The function is registered under its name in capitals and must resolve to the same logadd that
  // is called directly below.
  ASSERT_EQ(CMGetApi("LOGADD", &fn, CM_IMPORT_EXTERNAL_LIB_FUNCTION, nullptr, nullptr), ERR_OK);
  EXPECT_EQ(fn, reinterpret_cast<RTS_VOID_FCTPTR>(logadd));

  RTS_RESULT r;
  // IEC calls take one structure that carries the inputs and receives the return value in the
  // field named after the function.
  logcreate_struct create{};
  LOG_IEC_OPTIONS options{"IecLog", 1, LT_NORMAL | LT_TIMESTAMP_MS, 0xFFFFFFFF, 16, 0, 0};
  create.pOptions = &options;
  create.pResult = &r;
  logcreate(&create);
  ASSERT_EQ(r, ERR_OK);
  logopen_struct open{"IecLog", &r, nullptr};
  logopen(&open);
  EXPECT_EQ(open.LogOpen, create.LogCreate);

  logadd_struct add{};
  add.hLogger = create.LogCreate;
  add.iClassId = LOG_INFO;
  // Used as a format, %s and %n would fetch arguments that were never passed, and %n would even
  // write through one. The text must come back unchanged.
  strcpy(add.szInfo, "100%s done %n %x");
  logadd(&add);
  EXPECT_EQ(add.LogAdd, ERR_OK);
  memset(add.szInfo, 'z', sizeof(add.szInfo));  // no terminator
  logadd(&add);
  logadd2_struct add2{create.LogCreate, 0x4711, LOG_WARNING, 7, 8, "from %d IEC", 0};
  logadd2(&add2);
  LOG_ENTRY e;
  RTS_I32 i = LogGetFirstEntry(create.LogCreate, &e, &r);
  EXPECT_STREQ(e.szInfo, "100%s done %n %x");
  // No component id was set for logadd, so the entry carries LOG_IEC_CMPID; logadd2 passes its
  // own, 0x4711.
  EXPECT_EQ(e.CmpId, LOG_IEC_CMPID);
  i = LogGetNextEntry(create.LogCreate, i, &e, &r);
  EXPECT_EQ(std::string(e.szInfo), std::string(127, 'z'));
  LogGetNextEntry(create.LogCreate, i, &e, &r);
  EXPECT_STREQ(e.szInfo, "from %d IEC");
  EXPECT_EQ(e.CmpId, 0x4711u);
  EXPECT_EQ(e.iErrorId, 7u);

  // The result field starts at 99, so ERR_OK can only come from the call. Closing does not remove
  // the logger: the delete below still finds it.
  logclose_struct close{create.LogCreate, 99};
  logclose(&close);
  EXPECT_EQ(close.LogClose, ERR_OK);
  logdelete_struct del{create.LogCreate, 99};
  logdelete(&del);
  EXPECT_EQ(del.LogDelete, ERR_OK);
}

TEST(CmpLogInstance, LoggerInterfaceOfTheOneInstance) {
  CMTestRuntime rt({CMP_ROW(CmpLog)});
  RTS_RESULT r;
  auto* base = static_cast<CMP_INSTANCE_BASE*>(CMCreateInstance(CLASSID_CCmpLog, &r));
  ASSERT_NE(base, nullptr);
  // An interface the instance does not offer yields null.
  EXPECT_EQ(base->QueryInterface(base, ITFID_ILogBackend, &r), nullptr);
  auto* itf = static_cast<ILogger*>(base->QueryInterface(base, ITFID_ILogger, &r));
  ASSERT_NE(itf, nullptr);
  EXPECT_EQ(itf->pBase, base);
  EXPECT_EQ(itf->pfLogOpen("PlcLog", &r), LogOpen("PlcLog", &r));
  EXPECT_EQ(itf->pfLogAdd(STD_LOGGER, 0x77, LOG_INFO, 0, 0, "through %s", "the interface"), ERR_OK);
  EXPECT_TRUE(CMTestLogContains("through the interface"));
  EXPECT_EQ(itf->pfLogGetFilter(STD_LOGGER), LOG_STD_FILTER);
  EXPECT_EQ(CMCreateInstance(CLASSID_CCmpLog + 1, &r), nullptr);
}

// The event after every entry hands out the entry's format and arguments; an
// entry logged by its callback does not post it again.
int s_eventCalls = 0;
std::string s_eventText;
// Rebuilds the text from the posted format and arguments, then logs into the same logger. If that
// nested entry were posted as well, this callback would call itself without end.
void OnLogAdd(EVENT_POST_PARAM* p) {
  s_eventCalls++;
  auto* record = static_cast<EVTPARAM_LogAdd*>(p->pParameter);
  char text[128];
  va_list args;
  // Works on a copy because vsnprintf uses up the list it is given, and the original still belongs
  // to the poster.
  va_copy(args, *record->pargList);
  vsnprintf(text, sizeof(text), record->pszInfo, args);
  va_end(args);
  s_eventText = text;
  LogAdd(STD_LOGGER, 0x78, LOG_INFO, 0, 0, "seen by the callback");
}

TEST(CmpLogEvent, EveryEntryIsPostedWithItsFormatAndArguments) {
  CMTestRuntime rt({CMP_ROW(CmpLog), CMP_ROW(CmpEventMgr)});
  RTS_RESULT r;
  RTS_HANDLE ev = EventOpen(EVT_LogAdd, CMPID_CmpLog, &r);
  ASSERT_EQ(r, ERR_OK);
  ASSERT_EQ(EventRegisterCallbackFunction(ev, OnLogAdd, 0), ERR_OK);
  // Reset after registering, so that only the entry below is counted. The count of 1 shows that
  // the nested entry was not posted, although it was written.
  s_eventCalls = 0;
  LogAdd(STD_LOGGER, 0x77, LOG_INFO, 0, 0, "value %d of %s", 42, "x");
  EXPECT_EQ(s_eventCalls, 1);
  EXPECT_EQ(s_eventText, "value 42 of x");
  EXPECT_TRUE(CMTestLogContains("seen by the callback"));
  // Unregistered while the runtime is still up, so that entries logged during shutdown do not
  // reach the callback.
  EventUnregisterCallbackFunction(ev, OnLogAdd);
}

}  // namespace
