/*
 * Tests the C functions of the real-time clock and several of their IEC wrappers: setting and
 * reading the clock, the time zone, calendar dates, ISO 8601 text and the answers to null
 * pointers. The zone is state kept between calls, set by one function and used by the local-time
 * conversions, so a test that depends on it sets it first. The clock tests run on the DeviceTest
 * fixture, where the clock's offset is a file of the device directory; the conversion tests need
 * no device. Clock readings are compared with a range because time runs on, while conversions must
 * match exactly.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <filesystem>
#include <string>

#include "SysTimeRtc.h"
#include "TestDevice.h"
#include "kelSys.h"

namespace {

// Daylight saving starts at 02:00 local standard time, when local clocks jump to 03:00.
constexpr RTS_UI32 kCestStart = 1711846800;  // 2024-03-31T01:00:00Z
// Daylight saving ends at 03:00 local daylight time, when local clocks go back to 02:00, so the
// hour from 02:00 occurs twice.
constexpr RTS_UI32 kCestEnd = 1729990800;    // 2024-10-27T01:00:00Z
constexpr RTS_UI32 kHour = 3600;

// `start` goes to ulDaylightDate and `end` to ulStandardDate, the reverse of their order in the
// record. Both are UTC seconds, the biases minutes. Names and standard bias stay zero.
void SetZone(RTS_UI32 start, RTS_UI32 end, RTS_I16 bias, RTS_I16 daylightBias) {
  RTC_TIMEZONE zone{};
  zone.ulDaylightDate = start;
  zone.ulStandardDate = end;
  zone.iBias = bias;
  zone.iDaylightBias = daylightBias;
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(SysTimeRtcSetTimezone(&zone), ERR_OK);
}

// Central European time for 2024: UTC+1, daylight saving +1 h.
void SetCentralEurope2024() { SetZone(kCestStart, kCestEnd, 60, 60); }

RTS_UI32 ToLocal(RTS_UI32 utc) {
  RTS_UI32 local = 0;
  // EXPECT is used because ASSERT cannot stand in a function that returns a value. On failure the
  // result is normally still 0, which the caller's comparison then reports as well.
  EXPECT_EQ(SysTimeRtcConvertUtcToLocal(utc, &local), ERR_OK);
  return local;
}

RTS_UI32 ToUtc(RTS_UI32 local) {
  RTS_UI32 utc = 0;
  EXPECT_EQ(SysTimeRtcConvertLocalToUtc(local, &utc), ERR_OK);
  return utc;
}

using SysTimeRtcClock = DeviceTest;

TEST_F(SysTimeRtcClock, SetThenGetRoundTripsWithoutTouchingTheHostClock) {
  time_t hostBefore = time(nullptr);
  ASSERT_EQ(SysTimeRtcSet(1700000000), ERR_OK);
  // 99 is a marker: the check for ERR_OK passes only if the call really wrote the result.
  RTS_RESULT result = 99;
  RTS_UI32 now = SysTimeRtcGet(&result);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_GE(now, 1700000000u);
  // The minute of tolerance covers a slow run between setting and reading.
  EXPECT_LT(now, 1700000000u + 60);
  // The clock was set to November 2023, so a change of the host clock would show up as a
  // difference far above 60 seconds.
  EXPECT_LT(llabs(static_cast<long long>(time(nullptr) - hostBefore)), 60) << "host clock unchanged";
  EXPECT_TRUE(std::filesystem::exists(device_.host("rtc-offset"))) << "the offset lives in the device directory";

  // The odd 123 ms show that the millisecond functions do not round to whole seconds.
  RTS_UI64 ms = 1700000000123ull;
  ASSERT_EQ(SysTimeRtcHighResSet(&ms), ERR_OK);
  RTS_UI64 read = 0;
  ASSERT_EQ(SysTimeRtcHighResGet(&read), ERR_OK);
  EXPECT_GE(read, 1700000000123ull);
  EXPECT_LT(read, 1700000000123ull + 60000);
}

TEST_F(SysTimeRtcClock, HighResGetIsPlatformMicrosecondsInMilliseconds) {
  // The platform clock counts microseconds: 1700000000123456 us is 1700000000123 ms, with the last
  // 456 us cut off.
  RTS_UI64 us = 1700000000123456ull;
  ASSERT_EQ(kelSysSetTime(&us), 0);
  RTS_UI64 ms = 0;
  ASSERT_EQ(SysTimeRtcHighResGet(&ms), ERR_OK);
  EXPECT_GE(ms, 1700000000123ull);
  EXPECT_LT(ms, 1700000000123ull + 60000);

  systimertchighresget_struct get{&ms, 99};
  systimertchighresget(&get);
  EXPECT_EQ(get.Result, ERR_OK);
  // The result pointer is null here; the seconds must still come back in the last field of the
  // record.
  systimertcget_struct seconds{nullptr, 0};
  systimertcget(&seconds);
  // `ms` was renewed by the wrapper call just before, so dividing it by 1000 gives the lower bound
  // for this later reading.
  EXPECT_GE(seconds.Result, static_cast<RTS_UI32>(ms / 1000));
  EXPECT_LT(seconds.Result, static_cast<RTS_UI32>(ms / 1000) + 60);
}

TEST_F(SysTimeRtcClock, LocalToUtcDoesNotDependOnTheCurrentDate) {
  SetCentralEurope2024();
  // The two instants are noon UTC on 15 January and on 1 July 2024. Both conversions are made
  // under both clock settings, since the choice of daylight saving must follow the time being
  // converted and not the present date.
  for (RTS_UI32 clock : {1705320000u /* winter */, 1719835200u /* summer */}) {
    SCOPED_TRACE(clock);
    ASSERT_EQ(SysTimeRtcSet(clock), ERR_OK);
    EXPECT_EQ(ToUtc(1705320000u + kHour), 1705320000u);
    EXPECT_EQ(ToUtc(1719835200u + 2 * kHour), 1719835200u);
  }
}

TEST(SysTimeRtcZone, ConversionsAcrossBothDaylightSavingChanges) {
  SetCentralEurope2024();
  struct Case {
    const char* what;
    RTS_UI32 utc;
    RTS_UI32 local;
  } cases[] = {
      {"winter noon", 1705320000u, 1705320000u + kHour},
      {"last second before the start", kCestStart - 1, kCestStart - 1 + kHour},  // 01:59:59
      {"start", kCestStart, kCestStart + 2 * kHour},                             // 03:00:00
      {"summer noon", 1719835200u, 1719835200u + 2 * kHour},
      {"last second before the end", kCestEnd - 1, kCestEnd - 1 + 2 * kHour},  // 02:59:59
      {"end", kCestEnd, kCestEnd + kHour},                                     // 02:00:00 again
      {"hour after the end", kCestEnd + kHour, kCestEnd + 2 * kHour},          // 03:00:00
  };
  // Local time jumps at both changes: one second after 01:59:59 comes 03:00:00 in March, and one
  // second after 02:59:59 comes 02:00:00 in October.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ToLocal(c.utc), c.local);
  }
  // Back from local time: unambiguous times return their instant; the
  // repeated hour after the end gives its daylight-saving instant; a time
  // skipped at the start is taken as standard time.
  struct Back {
    const char* what;
    RTS_UI32 local;
    RTS_UI32 utc;
  } back[] = {
      {"winter noon", 1705320000u + kHour, 1705320000u},
      {"01:59:59 before the start", kCestStart - 1 + kHour, kCestStart - 1},
      {"03:00 at the start", kCestStart + 2 * kHour, kCestStart},
      {"02:30 skipped", kCestStart + kHour + 1800, kCestStart + 1800},
      {"summer noon", 1719835200u + 2 * kHour, 1719835200u},
      {"02:30 repeated", kCestEnd + kHour + 1800, kCestEnd - 1800},
      {"03:00 after the end", kCestEnd + 2 * kHour, kCestEnd + kHour},
  };
  // Taking off both biases (2 h) first explains the results. Skipped 02:30 would land 30 minutes
  // before the start, so only 1 h is taken off, giving start + 1800. Repeated 02:30 lands at end -
  // 1800, still in daylight saving, and stays there. 03:00 after the end lands exactly on the end,
  // which no longer counts, so 1 h gives end + 3600.
  for (const Back& b : back) {
    SCOPED_TRACE(b.what);
    EXPECT_EQ(ToUtc(b.local), b.utc);
  }
}

TEST(SysTimeRtcZone, DaylightSavingPeriods) {
  // The start belongs to the period and the end does not: 1000 is shifted, 2000 is not.
  SetZone(1000, 2000, 0, 60);
  EXPECT_EQ(ToLocal(999), 999u);
  EXPECT_EQ(ToLocal(1000), 1000u + kHour);
  EXPECT_EQ(ToLocal(1500), 1500u + kHour);
  EXPECT_EQ(ToLocal(2000), 2000u);
  // The two biases add up: 1500 becomes 1500 + 1800 + 3600 = 6900 inside the period, and 2000
  // becomes 3800 at its end, where only the base bias is left.
  SetZone(1000, 2000, 30, 60);
  EXPECT_EQ(ToLocal(1500), 1500u + 1800 + kHour);
  EXPECT_EQ(ToLocal(2000), 2000u + 1800);

  // A period over the turn of the year.
  SetZone(2000, 1000, 0, 60);
  EXPECT_EQ(ToLocal(500), 500u + kHour);
  EXPECT_EQ(ToLocal(2500), 2500u + kHour);
  EXPECT_EQ(ToLocal(1500), 1500u);

  // Start equal to end: always daylight saving; the start-up zone is UTC.
  SetZone(0, 0, 0, 60);
  EXPECT_EQ(ToLocal(12345), 12345u + kHour);
  EXPECT_EQ(ToUtc(12345 + kHour), 12345u);
  SetZone(0, 0, 0, 0);
  EXPECT_EQ(ToLocal(12345), 12345u);
  EXPECT_EQ(ToUtc(12345), 12345u);
}

TEST(SysTimeRtcZone, GetReturnsWhatWasSetAndTheRuntimeZoneNames) {
  RTC_TIMEZONE zone{};
  zone.ulDaylightDate = 11;
  zone.ulStandardDate = 22;
  zone.iBias = 60;
  zone.iStandardBias = 0;
  zone.iDaylightBias = 60;
  strcpy(zone.szStandardName, "CET");
  ASSERT_EQ(SysTimeRtcSetTimezone(&zone), ERR_OK);
  RTC_TIMEZONE read;
  // The fill pattern makes a field that the call leaves unwritten fail its comparison.
  memset(&read, 0x55, sizeof read);
  ASSERT_EQ(SysTimeRtcGetTimezone(&read), ERR_OK);
  EXPECT_EQ(read.ulDaylightDate, 11u);
  EXPECT_EQ(read.ulStandardDate, 22u);
  EXPECT_EQ(read.iBias, 60);
  EXPECT_EQ(read.iStandardBias, 0);
  EXPECT_EQ(read.iDaylightBias, 60);
  // "CET" was passed in above, yet the runtime's own name comes back.
  EXPECT_STREQ(read.szStandardName, "GMT") << "names are not taken over";
  EXPECT_STREQ(read.szDaylightName, "   ");

  // A negative bias, five and a half hours behind UTC, must keep its sign on the way through the
  // wrappers and the 16-bit field.
  zone.iBias = -330;
  systimertcsettimezone_struct set{&zone, 99};
  systimertcsettimezone(&set);
  systimertcgettimezone_struct get{&read, 99};
  systimertcgettimezone(&get);
  EXPECT_EQ(get.Result, ERR_OK);
  EXPECT_EQ(read.iBias, -330);
}

TEST(SysTimeRtcZone, IgnoresTheHostTimeZone) {
  // In a POSIX TZ text a positive number means west of Greenwich, so this host zone is seven hours
  // behind UTC. A conversion that used it would show hour 5 instead of 12.
  setenv("TZ", "XYZ+07", 1);
  tzset();
  // The component's own zone is set to plain UTC, so any shift below could come only from the
  // host.
  SetZone(0, 0, 0, 0);
  RTC_DATE_TIME date{};
  ASSERT_EQ(SysTimeRtcConvertUtcToDate(1709208000u, &date), ERR_OK);
  EXPECT_EQ(date.byHour, 12);
  RTS_UI32 seconds = 0;
  ASSERT_EQ(SysTimeRtcConvertDateToUtc(&date, &seconds), ERR_OK);
  EXPECT_EQ(seconds, 1709208000u);
  EXPECT_EQ(ToLocal(1709208000u), 1709208000u);
  RTC_TIMEZONE zone;
  ASSERT_EQ(SysTimeRtcGetTimezone(&zone), ERR_OK);
  EXPECT_STREQ(zone.szStandardName, "GMT");
}

TEST(SysTimeRtcDate, CalendarFields) {
  struct Case {
    RTS_UI32 seconds;
    RTC_DATE_TIME date;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0, 0, 5, 1}},                   // a Thursday
      {1709208000u, {2024, 2, 29, 12, 0, 0, 0, 5, 60}},      // leap day, Thursday
      {1700000000u, {2023, 11, 14, 22, 13, 20, 0, 3, 318}},  // Tuesday
      {kCestEnd, {2024, 10, 27, 1, 0, 0, 0, 1, 301}},        // Sunday
      {2147483648u, {2038, 1, 19, 3, 14, 8, 0, 3, 19}},      // past the signed 32-bit range
  };
  // Each case is converted to a date and back again. The day of year counts the leap day: 29
  // February is 31 + 29 = 60.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    RTC_DATE_TIME date;
    // The pattern catches unwritten fields. The record is nine 16-bit fields without padding, so
    // memcmp compares exactly the fields, day of week and day of year included.
    memset(&date, 0xAA, sizeof date);
    ASSERT_EQ(SysTimeRtcConvertUtcToDate(c.seconds, &date), ERR_OK);
    EXPECT_EQ(memcmp(&date, &c.date, sizeof date), 0)
        << date.wYear << "-" << date.byMonth << "-" << date.byDay << " " << date.byHour << ":" << date.byMinute << ":"
        << date.bySecond << " wd " << date.byDayOfWeek << " yd " << date.wYday;
    RTS_UI32 back = 0;
    ASSERT_EQ(SysTimeRtcConvertDateToUtc(&date, &back), ERR_OK);
    EXPECT_EQ(back, c.seconds);
  }
  // 28 February at hour 24 is 29 February 00:00, twelve hours before the leap-day noon 1709208000.
  // Day of week and day of year are 0 here and do not disturb the conversion.
  RTC_DATE_TIME hour24{2024, 2, 28, 24, 0, 0, 0, 0, 0};
  RTS_UI32 seconds = 0;
  ASSERT_EQ(SysTimeRtcConvertDateToUtc(&hour24, &seconds), ERR_OK);
  EXPECT_EQ(seconds, 1709208000u - 12 * kHour) << "hour 24 is the next day's 00";
}

TEST(SysTimeRtcDate, HighResolutionConversions) {
  // The half second checks that the milliseconds are split off into their own field and added
  // again on the way back.
  RTS_UI64 ms = 1709208000500ull;
  RTC_DATE_TIME date{};
  ASSERT_EQ(SysTimeRtcConvertHighResToDate(&ms, &date), ERR_OK);
  EXPECT_EQ(date.byHour, 12);
  EXPECT_EQ(date.wMSecond, 500);
  RTS_UI64 back = 0;
  ASSERT_EQ(SysTimeRtcConvertDateToHighRes(&date, &back), ERR_OK);
  EXPECT_EQ(back, ms);

  // The zone is set only now because the date conversions above work in UTC and do not use it.
  SetCentralEurope2024();
  ASSERT_EQ(SysTimeRtcConvertHighResToLocal(&ms, &date), ERR_OK);
  EXPECT_EQ(date.byHour, 13) << "winter: UTC+1";
  EXPECT_EQ(date.wMSecond, 500);
  ASSERT_EQ(SysTimeRtcConvertLocalToHighRes(&date, &back), ERR_OK);
  EXPECT_EQ(back, ms);
  systimertcconverthighrestolocal_struct toLocal{&ms, &date, 99};
  systimertcconverthighrestolocal(&toLocal);
  EXPECT_EQ(toLocal.Result, ERR_OK);
  systimertcconvertlocaltohighres_struct toUtc{&date, &back, 99};
  systimertcconvertlocaltohighres(&toUtc);
  EXPECT_EQ(back, ms);
}

TEST(SysTimeRtcDate, ExportRefusesDatesOutsideItsRange) {
  struct Case {
    RTC_DATE_TIME date;
    RTS_RESULT result;
  } cases[] = {
      {{2024, 2, 29, 12, 0, 0, 0, 0, 0}, ERR_OK},         {{2039, 1, 1, 0, 0, 0, 0, 0, 0}, ERR_PARAMETER},
      {{1969, 12, 31, 0, 0, 0, 0, 0, 0}, ERR_PARAMETER},  {{2024, 13, 1, 0, 0, 0, 0, 0, 0}, ERR_PARAMETER},
      {{2024, 1, 0, 0, 0, 0, 0, 0, 0}, ERR_PARAMETER},    {{2024, 1, 1, 24, 0, 0, 0, 0, 0}, ERR_PARAMETER},
      {{2024, 1, 1, 0, 60, 0, 0, 0, 0}, ERR_PARAMETER},   {{2024, 1, 1, 0, 0, 60, 0, 0, 0}, ERR_PARAMETER},
      {{2024, 1, 1, 0, 0, 0, 1000, 0, 0}, ERR_PARAMETER},
  };
  for (Case& c : cases) {
    // 1 is neither of the two expected values, so the wrapper must write the seconds on success
    // and on refusal alike.
    RTS_UI32 seconds = 1;
    systimertcconvertdatetoutc_struct record{&c.date, &seconds, 99};
    systimertcconvertdatetoutc(&record);
    EXPECT_EQ(record.Result, c.result) << c.date.wYear << "-" << c.date.byMonth;
    EXPECT_EQ(seconds, c.result == ERR_OK ? 1709208000u : 0xFFFFFFFFu);
  }
}

TEST(SysTimeRtc, Iso8601Text) {
  RTC_DATE_TIME date{2024, 2, 29, 12, 3, 4, 0, 5, 60};
  char text[64];
  ASSERT_EQ(SysTimeRtcFormatIso8601(date, text, sizeof text, 0), ERR_OK);
  EXPECT_STREQ(text, "2024-02-29T12:03:04Z");
  // 90 minutes are split into 1 hour and 30 minutes, giving "-0130"; the sign stands once, in
  // front.
  ASSERT_EQ(SysTimeRtcFormatIso8601(date, text, sizeof text, -90), ERR_OK);
  EXPECT_STREQ(text, "2024-02-29T12:03:04-0130");
  // With 0 ms the fraction was left out above; 5 ms must appear padded to three digits, as ".005".
  date.wMSecond = 5;
  ASSERT_EQ(SysTimeRtcFormatIso8601(date, text, sizeof text, 120), ERR_OK);
  EXPECT_STREQ(text, "2024-02-29T12:03:04.005+0200");
  EXPECT_EQ(SysTimeRtcFormatIso8601(date, nullptr, 10, 0), ERR_PARAMETER);
  EXPECT_EQ(SysTimeRtcFormatIso8601(date, text, 0, 0), ERR_PARAMETER);
  // Eight bytes cannot hold the 24 characters of this text. The call has to report that and still
  // leave a terminated string within the buffer, or strlen would run past it.
  char small[8];
  EXPECT_NE(SysTimeRtcFormatIso8601(date, small, sizeof small, 0), ERR_OK);
  EXPECT_LT(strlen(small), sizeof small);
}

TEST(SysTimeRtc, ControlAndNullPointers) {
  RTS_UI32 value = 0;
  EXPECT_EQ(SysTimeRtcControl(0, &value), ERR_OK);
  EXPECT_EQ(value, 1u);
  // Cleared before each call, so that a 1 can come only from the call under test.
  value = 0;
  EXPECT_EQ(SysTimeRtcControl(1, &value), ERR_OK);
  EXPECT_EQ(value, 1u);
  value = 0;
  // An unknown code must leave the output alone, hence the check for 0 below.
  EXPECT_EQ(SysTimeRtcControl(2, &value), ERR_UNAVAILABLE);
  EXPECT_EQ(value, 0u);

  // Valid partners for the null arguments below, so that the null pointer is the one reason for a
  // refusal.
  RTC_DATE_TIME date{};
  RTS_UI64 ms = 0;
  RTS_UI32 seconds = 0;
  EXPECT_EQ(SysTimeRtcControl(0, nullptr), ERR_PARAMETER);
  EXPECT_EQ(SysTimeRtcHighResGet(nullptr), ERR_PARAMETER);
  EXPECT_EQ(SysTimeRtcHighResSet(nullptr), ERR_PARAMETER);
  EXPECT_EQ(SysTimeRtcGetTimezone(nullptr), ERR_PARAMETER);
  EXPECT_EQ(SysTimeRtcSetTimezone(nullptr), ERR_PARAMETER);
  EXPECT_EQ(SysTimeRtcConvertUtcToLocal(0, nullptr), ERR_PARAMETER);
  EXPECT_EQ(SysTimeRtcConvertLocalToUtc(0, nullptr), ERR_PARAMETER);
  EXPECT_EQ(SysTimeRtcConvertUtcToDate(0, nullptr), ERR_PARAMETER);
  EXPECT_EQ(SysTimeRtcConvertDateToUtc(nullptr, &seconds), ERR_PARAMETER);
  EXPECT_EQ(SysTimeRtcConvertDateToUtc(&date, nullptr), ERR_PARAMETER);
  EXPECT_EQ(SysTimeRtcConvertHighResToDate(nullptr, &date), ERR_PARAMETER);
  EXPECT_EQ(SysTimeRtcConvertHighResToDate(&ms, nullptr), ERR_PARAMETER);
  EXPECT_EQ(SysTimeRtcConvertDateToHighRes(nullptr, &ms), ERR_PARAMETER);
  EXPECT_EQ(SysTimeRtcConvertHighResToLocal(&ms, nullptr), ERR_PARAMETER);
  EXPECT_EQ(SysTimeRtcConvertLocalToHighRes(&date, nullptr), ERR_PARAMETER);
  // The wrapper has to make the same null check, and 99 shows that it wrote the result itself.
  systimertcconvertdatetoutc_struct record{nullptr, &seconds, 99};
  systimertcconvertdatetoutc(&record);
  EXPECT_EQ(record.Result, ERR_PARAMETER);
}

}  // namespace
