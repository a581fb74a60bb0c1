/*
 * Checks the console as a log back end, as an object with interfaces, and as an output whose
 * reader can vanish. The tests start a small runtime with SysOut, create the console by its class
 * id and reach its functions through QueryInterface. Captured standard output is compared to the
 * letter, so a change to the line format shows up here.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "CMTestRuntime.h"
#include "CmpLog.h"
#include "SysOut.h"

namespace {

struct ConsoleBackend {
  CMP_INSTANCE_BASE* instance = nullptr;
  LOG_BACKEND_ITF* itf = nullptr;
};

ConsoleBackend OpenConsole() {
  ConsoleBackend b;
  RTS_RESULT r;
  b.instance = static_cast<CMP_INSTANCE_BASE*>(CMCreateInstance(CLASSID_CSysOut, &r));
  // When creation or the query fails, itf stays null, which callers must test before they use
  // Write.
  if (b.instance) b.itf = static_cast<LOG_BACKEND_ITF*>(b.instance->QueryInterface(b.instance, ITFID_ILogBackend, &r));
  return b;
}

std::string Write(const ConsoleBackend& b, CMPID cmpId, RTS_UI32 cls, const char* text) {
  // The zeroed timestamp is what gives the 00000000 at the start of the expected lines.
  LOG_ENTRY e{};
  e.CmpId = cmpId;
  e.iClassId = cls;
  e.iErrorId = 3;
  e.iInfoId = 4;
  strcpy(e.szInfo, text);
  RTS_RESULT r = ERR_FAILED;
  // The capture encloses the write alone, so nothing else gets into the compared text.
  testing::internal::CaptureStdout();
  RTS_HANDLE h = b.itf->pfWrite((RTS_HANDLE)1, STD_LOGGER, &e, &r);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(h, (RTS_HANDLE)1);
  EXPECT_EQ(r, ERR_OK);
  return out;
}

TEST(SysOutBackend, LinesOfTheConsoleBackend) {
  CMTestRuntime rt({CMP_ROW(SysOut)});
  ConsoleBackend b = OpenConsole();
  ASSERT_NE(b.itf, nullptr);
  EXPECT_EQ(b.itf->pfOpen(b.instance, CLASSID_CSysOut, STD_LOGGER), (RTS_HANDLE)1);
  // A LOG_PRINTF entry is printed as bare text with a line feed, without timestamp, component or
  // numbers.
  EXPECT_EQ(Write(b, CMPID_SysOut, LOG_PRINTF, "abc"), "abc\n");
  // Without a created logger the timestamp kind is plain milliseconds.
  EXPECT_EQ(Write(b, CMPID_SysOut, LOG_ERROR | LOG_USER_NOTIFY, "bad"),
            "00000000: Cmp=SysOut, Class=65540, Error=3, Info=4, pszInfo=**** bad\n");
  // No component has the id 0x4242, so the name falls back to ***.
  EXPECT_EQ(Write(b, 0x4242, LOG_EXCEPTION, "x"), "00000000: Cmp=***, Class=8, Error=3, Info=4, pszInfo=#### x\n");
  EXPECT_EQ(Write(b, CMPID_SysOut, LOG_WARNING, "w"),
            "00000000: Cmp=SysOut, Class=2, Error=3, Info=4, pszInfo=!!!! w\n");
  // Without a marker its separating space remains, hence the blank after "pszInfo=".
  EXPECT_EQ(Write(b, CMPID_SysOut, LOG_INFO, "i"), "00000000: Cmp=SysOut, Class=1, Error=3, Info=4, pszInfo= i\n");
  EXPECT_EQ(b.itf->pfClose((RTS_HANDLE)1, CLASSID_CSysOut, b.instance), ERR_OK);
}

TEST(SysOutBackend, ObjectAnswersItsInterfacesOnly) {
  CMTestRuntime rt({CMP_ROW(SysOut)});
  RTS_RESULT r;
  EXPECT_EQ(CMCreateInstance(0x4711, &r), nullptr);
  auto* base = static_cast<CMP_INSTANCE_BASE*>(CMCreateInstance(CLASSID_CSysOut, &r));
  ASSERT_NE(base, nullptr);
  // Interface id 0 asks for the object itself.
  EXPECT_EQ(base->QueryInterface(base, 0, &r), base);
  auto* console = static_cast<SYSOUT_ITF*>(base->QueryInterface(base, ITFID_ISysOut, &r));
  ASSERT_NE(console, nullptr);
  EXPECT_EQ(console->pBase, base);
  EXPECT_EQ(base->QueryInterface(base, 99, &r), nullptr);
  EXPECT_EQ(r, ERR_FAILED);
  testing::internal::CaptureStdout();
  EXPECT_EQ(console->pfSysOutPrintf("%d-%s\n", 7, "x"), ERR_OK);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "7-x\n");
  EXPECT_EQ(CMDeleteInstance(CLASSID_CSysOut, base), ERR_OK);
}

// SysOutDebug returns ERR_OK even when the output failed, so this wrapper builds the argument list
// itself to get at the result of SysOutVDebug.
RTS_RESULT VDebug(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  RTS_RESULT result = SysOutVDebug(pszFormat, &args);
  va_end(args);
  return result;
}

// A console whose reader has gone (the far end of its pipe closed, as with
// "ValdrinControl | head -1") takes no more output; the other back ends are
// told once. The console stays closed for the process, so this runs in a
// process of its own.
TEST(SysOutConsole, ReaderThatGoesAwayStopsTheConsoleOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // SIGPIPE is ignored so that a write to the broken pipe returns an error instead of ending the
  // process, and line buffering makes the first line meet that error at once. Status 2 means the
  // pipe could not be set up; 10 plus the number of log lines means a check failed, for example 12
  // when the message was logged twice.
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);
        int ends[2];
        if (pipe(ends) != 0 || dup2(ends[1], STDOUT_FILENO) < 0) _exit(2);
        close(ends[0]);
        setvbuf(stdout, nullptr, _IOLBF, 0);  // as the runtime has it
        CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpLog)});
        const bool failed = VDebug("first %d\n", 1) == ERR_FAILED && VDebug("second\n") == ERR_FAILED &&
                            SysOutDebug("third\n") == ERR_OK;
        const int told = CMTestLogCount("Console output stopped: its reader has gone");
        _exit(failed && told == 1 ? 0 : 10 + told);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
