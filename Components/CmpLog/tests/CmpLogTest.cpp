#include <gtest/gtest.h>

#include <string>

#include "CMTestRuntime.h"
#include "CmpLog.h"
#include "SysOut.h"

namespace {

TEST(CmpLogRing, FullRingDropsTheOldestEntry) {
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

TEST(CmpLogRing, LongTextIsCut) {
  std::string text(300, 'x');
  EXPECT_EQ(LogAdd(STD_LOGGER, 0x77, LOG_INFO, 0, 0, "%s", text.c_str()), ERR_OK);
  EXPECT_EQ(std::string(CMTestLogEntries().back().szInfo), text.substr(0, 127));
  EXPECT_EQ(LogAdd(reinterpret_cast<RTS_HANDLE>(0x1234), 0x77, LOG_INFO, 0, 0, "x"), ERR_PARAMETER);
}

TEST(CmpLogConsole, EntriesReachTheConsoleThroughTheCycle) {
  testing::internal::CaptureStdout();
  {
    CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpLog)});
    ASSERT_EQ(rt.result(), ERR_OK);
    LogAdd(STD_LOGGER, CMPID_SysOut, LOG_INFO, 0, 0, "hello console");
    // Only classes of the standard logger's filter are kept.
    EXPECT_EQ(LogAdd(STD_LOGGER, CMPID_SysOut, LOG_COM, 0, 0, "not kept"), ERR_PARAMETER);
    rt.cycle(40);  // four entries per cycle
    std::string before = testing::internal::GetCapturedStdout();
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
  RTS_UI64 ts = 1700000000123ull;
  EXPECT_EQ(LogTimestampToString(STD_LOGGER, &ts, text, sizeof(text)), ERR_OK);
  EXPECT_STREQ(text, "3487918203");  // no logger yet: milliseconds, low 32 bits
  {
    CMTestRuntime rt({CMP_ROW(CmpLog)});
    EXPECT_EQ(LogTimestampToString(STD_LOGGER, &ts, text, sizeof(text)), ERR_OK);
    EXPECT_STREQ(text, "2023-11-14T22:13:20.123Z");
    ts = 1700000000000ull;
    LogTimestampToString(STD_LOGGER, &ts, text, sizeof(text));
    EXPECT_STREQ(text, "2023-11-14T22:13:20Z");
  }
}

}  // namespace
