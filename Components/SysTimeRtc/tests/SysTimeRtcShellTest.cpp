// The shell commands "rtc-get" and "rtc-set" through the service dispatcher,
// in the runtime as the executable starts it, and the argument form of
// "rtc-set".
#include <gtest/gtest.h>

#include <string>

#include "CmpPlcShell.h"
#include "CmpSrvTestClient.h"
#include "SysTimeRtc.h"
#include "SysTimeRtcInternal.h"

namespace {

// The command's own constant is local to its source file, so this copy has to follow any change of
// that text.
constexpr char kInvalid[] = "Invalid timestamp given. See required format.\r\n";

// The answer of one shell command (one page).
std::string Shell(const std::string& command, const std::string& arguments = "") {
  SrvRequest request(SG_SHELL, PLCSHELL_SRV_COMMAND);
  request.Text(PLCSHELL_TAG_COMMAND, command);
  // An empty argument string sends no argument tag at all, so the "" case below tests a command
  // without arguments.
  if (!arguments.empty()) request.Text(PLCSHELL_TAG_ARGUMENTS, arguments);
  SrvReply reply = SrvSend(request);
  EXPECT_EQ(reply.result, ERR_OK);
  // The shape is checked before anything is indexed. The empty string returned on a mismatch lets
  // the caller's comparison fail instead of reading past the end.
  if (reply.tags.size() != 1 || reply.tags[0].id != PLCSHELL_TAG_LAST_PAGE || reply.tags[0].children.size() != 1) {
    ADD_FAILURE() << "not a one-page shell answer";
    return "";
  }
  return reply.tags[0].children[0].Text();
}

RTS_UI64 ClockMs() {
  RTS_UI64 ms = 0;
  EXPECT_EQ(SysTimeRtcHighResGet(&ms), ERR_OK);
  return ms;
}

// The milliseconds of a "YYYY-MM-DDThh:mm:ss,sssZ" text at the given place.
RTS_UI64 ShownMs(const std::string& text, size_t at) {
  RTC_DATE_TIME d{};
  // 23 characters are the timestamp without its 'Z', which the parser would refuse. This reuses
  // the parser under test to read back what "rtc-get" prints.
  EXPECT_TRUE(SysTimeRtcParseShellTimestamp(text.substr(at, 23).c_str(), &d)) << text;
  RTS_UI64 ms = 0;
  SysTimeRtcConvertDateToHighRes(&d, &ms);
  return ms;
}

using RtcShell = SrvRuntime;

TEST_F(RtcShell, SetThenGetShowsTheTimeThatWasSet) {
  Start();
  EXPECT_EQ(Shell("rtc-set", "2024-02-29T12:00:00,500"), "RTC successfully set to 2024-02-29T12:00:00,500Z\r\n");
  const RTS_UI64 set = 1709208000500ull;  // 2024-02-29T12:00:00.500Z
  const RTS_UI64 before = ClockMs();
  // The clock keeps running after it was set, so the tests compare against bounds and not for
  // equality.
  EXPECT_GE(before, set);
  const std::string shown = Shell("rtc-get");
  const RTS_UI64 after = ClockMs();
  const std::string prefix = "Current UTC date and time: ";
  ASSERT_EQ(shown.substr(0, prefix.size()), prefix) << shown;
  // 26 is the 23 characters of the timestamp plus "Z\r\n".
  ASSERT_EQ(shown.size(), prefix.size() + 26) << shown;
  EXPECT_EQ(shown.substr(prefix.size() + 23), "Z\r\n");
  const RTS_UI64 ms = ShownMs(shown, prefix.size());
  // The shown time must lie between the two direct readings taken around the command, which ties
  // the text to the clock itself.
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);

  // Without a fraction the milliseconds are 0.
  EXPECT_EQ(Shell("rtc-set", "2030-01-02T03:04:05"), "RTC successfully set to 2030-01-02T03:04:05,000Z\r\n");
  // 1893553445000 is 2030-01-02T03:04:05Z in milliseconds.
  EXPECT_GE(ClockMs(), 1893553445000ull);
  // Hour 24 is the next day's 00, as the conversion carries it over.
  EXPECT_EQ(Shell("rtc-set", "2024-12-31T24:00:00"), "RTC successfully set to 2024-12-31T24:00:00,000Z\r\n");
  // 1735689600000 is 2025-01-01T00:00:00Z, although the answer above still shows the typed hour
  // 24.
  EXPECT_GE(ClockMs(), 1735689600000ull);
}

TEST_F(RtcShell, IllFormedTimestampsAreRefusedAndChangeNothing) {
  Start();
  ASSERT_EQ(Shell("rtc-set", "2024-02-29T12:00:00"), "RTC successfully set to 2024-02-29T12:00:00,000Z\r\n");
  // The stored value is an offset, so it stays the same while the clock runs and changes only when
  // the clock is set. That makes it an exact test for "nothing was set".
  const std::string offset = device_.read("rtc-offset");
  const RTS_UI64 start = ClockMs();
  // The list breaks one rule at a time: missing digits, wrong or missing separators, fractions
  // that are not three digits, trailing characters, values just outside their range, and signs or
  // letters in place of digits.
  for (const char* bad : {"",
                          "2024-2-29T12:00:00",
                          "2024-02-29T12:00:00,5",
                          "2024-02-29T12:00:00,5000",
                          "2024-02-29 12:00:00",
                          "2024-02-29T12:00",
                          "2024-02-29T12:00:0",
                          "2024-02-29T12:00:00,",
                          "2024-02-29T12:00:00Z",
                          "2024-02-29T12:00:00,50a",
                          "0000-01-01T00:00:00",
                          "2024-00-10T00:00:00",
                          "2024-13-10T00:00:00",
                          "2024-02-00T00:00:00",
                          "2024-02-32T00:00:00",
                          "2024-02-29T25:00:00",
                          "2024-02-29T12:61:00",
                          "2024-02-29T12:00:61",
                          "20a4-02-29T12:00:00",
                          "2024-02-2xT12:00:00",
                          "+024-02-29T12:00:00",
                          "2024-02-29T12:-1:00",
                          "2024-02-29T12:00:00 "}) {
    // Names the offending text in the failure message, as all cases share the same checks.
    SCOPED_TRACE(bad);
    EXPECT_EQ(Shell("rtc-set", bad), kInvalid);
    EXPECT_EQ(device_.read("rtc-offset"), offset) << "the clock was not set";
  }
  // A date before 1970 converts, but the clock refuses it.
  EXPECT_EQ(Shell("rtc-set", "1969-12-31T23:59:59"), "SysTimeRtcHighResSet failed: result=2\r\n");
  EXPECT_EQ(device_.read("rtc-offset"), offset);
  EXPECT_GE(ClockMs(), start);
  // One hour leaves room for a slow run. Some refused times lie within that hour, so the offset
  // comparison above is the stricter check.
  EXPECT_LT(ClockMs(), start + 3600 * 1000) << "still the time that was set, not one of the refused ones";
}

TEST_F(RtcShell, BothCommandsAreListedWithTheirHelp) {
  Start();
  // The command "?" returns the help of the registered commands, so both texts must appear in its
  // one page.
  const std::string help = Shell("?");
  EXPECT_NE(help.find("rtc-get\r\n\tGet UTC via DateTime string.\r\n"), std::string::npos) << help;
  EXPECT_NE(help.find("rtc-set\r\n\tSet UTC via DateTime string (see ISO 8601).\r\n\t"
                      "\"rtc-set YYYY-MM-DDThh:mm:ss[,sss]\"\r\n"),
            std::string::npos)
      << help;
  // Each handler answers only its own command.
  EXPECT_EQ(Shell("reflect", "x").find("Current UTC"), std::string::npos);
}

TEST(RtcShellTimestamp, TheFieldsOfAWellFormedArgument) {
  RTC_DATE_TIME d{};
  ASSERT_TRUE(SysTimeRtcParseShellTimestamp("2024-02-29T12:34:56,789", &d));
  EXPECT_EQ(d.wYear, 2024);
  EXPECT_EQ(d.byMonth, 2);
  EXPECT_EQ(d.byDay, 29);
  EXPECT_EQ(d.byHour, 12);
  EXPECT_EQ(d.byMinute, 34);
  EXPECT_EQ(d.bySecond, 56);
  EXPECT_EQ(d.wMSecond, 789);
  // Takes the lowest date together with 60 for minute and second, the highest values the parser
  // admits. `d` still holds 789 ms from the first call, so the 0 shows that a missing fraction
  // resets the field.
  ASSERT_TRUE(SysTimeRtcParseShellTimestamp("0001-01-01T00:60:60", &d));
  EXPECT_EQ(d.wMSecond, 0);
  // The fraction is the last part to be parsed, so this text fails after the other fields were
  // read. The sevens must survive, which shows that nothing is written early.
  RTC_DATE_TIME untouched{7, 7, 7, 7, 7, 7, 7, 7, 7};
  EXPECT_FALSE(SysTimeRtcParseShellTimestamp("2024-02-29T12:34:56,78", &untouched));
  EXPECT_EQ(untouched.wYear, 7);
  EXPECT_FALSE(SysTimeRtcParseShellTimestamp(nullptr, &untouched));
}

}  // namespace
