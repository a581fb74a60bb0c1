// Generic part of SysTimeRtc: time zone, conversions, ISO 8601 text and the
// IEC exports. Calendar arithmetic is UTC only (timegm / gmtime_r), so no
// conversion depends on the host's time-zone settings.
#include "SysTimeRtc.h"

#include <string.h>
#include <time.h>

#include "CMUtils.h"
#include "SysSemInline.h"

namespace {

// The run-time library's zone names; setting a time zone leaves them.
constexpr char kStandardZoneName[] = "GMT";
constexpr char kDaylightZoneName[] = "   ";

// Stored time zone: all zero at start-up, so local time equals UTC.
struct Zone {
  // First UTC second after daylight saving; the end is exclusive.
  RTS_UI32 dstEnd = 0;
  // First UTC second of daylight saving, inclusive. Both limits are absolute instants, not a rule
  // that repeats each year.
  RTS_UI32 dstStart = 0;
  // Added to UTC to get local time, so zones ahead of UTC have a positive value.
  RTS_I32 biasSeconds = 0;
  RTS_I32 standardBiasSeconds = 0;
  RTS_I32 daylightBiasSeconds = 0;
};

// Guards g_zone; it is held only while the whole structure is copied in or out, never during a
// conversion.
SYSSEM_LOCK g_zoneLock;
Zone g_zone;

// A consistent copy, so a conversion never sees a half-updated zone.
Zone CurrentZone() {
  SysSemScope lock(&g_zoneLock);
  return g_zone;
}

// Takes a UTC instant, not local time. When the start is not before the end, the period wraps:
// with start 300 and end 100, both 350 and 50 are inside and 200 is outside. Equal limits make
// every instant count as daylight saving; at start-up this adds only a zero bias.
bool InDaylightSaving(const Zone& zone, RTS_UI32 t) {
  if (zone.dstStart < zone.dstEnd) return zone.dstStart <= t && t < zone.dstEnd;
  return t >= zone.dstStart || t < zone.dstEnd;
}

// The sum is formed in 64 bits and then reduced modulo 2^32. With both biases 3600 and daylight
// saving from 100000 to 200000, UTC 150000 becomes 157200, while 200400 becomes 204000.
RTS_UI32 UtcToLocal(const Zone& zone, RTS_UI32 utc) {
  RTS_I64 local = static_cast<RTS_I64>(utc) + zone.biasSeconds;
  if (InDaylightSaving(zone, utc)) local += zone.daylightBiasSeconds;
  return static_cast<RTS_UI32>(local);
}

// The daylight bias applies when the UTC instant it gives lies in daylight
// saving; otherwise the time is standard time. Of a local time that occurs
// twice (the hour after the end) the daylight-saving instant is taken; a
// local time skipped at the start maps to the standard instant.
RTS_UI32 LocalToUtc(const Zone& zone, RTS_UI32 local) {
  // Example with both biases 3600 and daylight saving from 100000 to 200000: local 204000 gives
  // the candidates 200400 (standard) and 196800 (daylight); the latter lies in the period and is
  // returned. Local 105000 falls in the skipped hour: its daylight candidate 97800 is before the
  // start, so 101400 is returned, and converting that back gives 108600, not 105000.
  RTS_I64 standard = static_cast<RTS_I64>(local) - zone.biasSeconds;
  RTS_UI32 daylight = static_cast<RTS_UI32>(standard - zone.daylightBiasSeconds);
  if (zone.daylightBiasSeconds != 0 && InDaylightSaving(zone, daylight)) return daylight;
  return static_cast<RTS_UI32>(standard);
}

// Milliseconds are passed through, as gmtime_r works in whole seconds. On failure pDate is left
// untouched.
RTS_RESULT SecondsToDate(RTS_I64 seconds, RTS_UI16 milliseconds, RTC_DATE_TIME* pDate) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (!gmtime_r(&t, &tm)) return ERR_FAILED;
  pDate->wYear = static_cast<RTS_UI16>(tm.tm_year + 1900);
  pDate->byMonth = static_cast<RTS_UI16>(tm.tm_mon + 1);
  pDate->byDay = static_cast<RTS_UI16>(tm.tm_mday);
  pDate->byHour = static_cast<RTS_UI16>(tm.tm_hour);
  pDate->byMinute = static_cast<RTS_UI16>(tm.tm_min);
  pDate->bySecond = static_cast<RTS_UI16>(tm.tm_sec);
  pDate->wMSecond = milliseconds;
  // tm_wday counts from 0 for Sunday, so Sunday is stored as 1. Second 0, a Thursday, gives day of
  // week 5 and day of year 1.
  pDate->byDayOfWeek = static_cast<RTS_UI16>(tm.tm_wday + 1);
  pDate->wYday = static_cast<RTS_UI16>(tm.tm_yday + 1);
  return ERR_OK;
}

// Seconds since 1970 of the date taken as UTC; fields are normalised.
RTS_I64 DateToSeconds(const RTC_DATE_TIME* pDate) {
  struct tm tm {};
  tm.tm_year = static_cast<int>(pDate->wYear) - 1900;
  tm.tm_mon = static_cast<int>(pDate->byMonth) - 1;
  tm.tm_mday = pDate->byDay;
  tm.tm_hour = pDate->byHour;
  tm.tm_min = pDate->byMinute;
  tm.tm_sec = pDate->bySecond;
  return static_cast<RTS_I64>(timegm(&tm));
}

// Checks each field by itself, so a day that the month lacks, such as 31 April, passes and is
// later normalised. The year limit keeps the seconds within an unsigned 32-bit value.
bool IsConvertibleDate(const RTC_DATE_TIME* pDate) {
  return pDate->wYear >= 1970 && pDate->wYear <= 2038 && pDate->byMonth >= 1 && pDate->byMonth <= 12 &&
         pDate->byDay >= 1 && pDate->byDay <= 31 && pDate->byHour < 24 && pDate->byMinute < 60 &&
         pDate->bySecond < 60 && pDate->wMSecond < 1000;
}

}  // namespace

extern "C" {

// Works on one copy of the zone, so all fields belong to the same setting. Biases are kept in
// seconds but exchanged in minutes; the division is exact because the setter multiplies by 60.
RTS_RESULT SysTimeRtcGetTimezone(RTC_TIMEZONE* pTimezone) {
  if (!pTimezone) return ERR_PARAMETER;
  Zone zone = CurrentZone();
  pTimezone->ulStandardDate = zone.dstEnd;
  pTimezone->ulDaylightDate = zone.dstStart;
  pTimezone->iBias = static_cast<RTS_I16>(zone.biasSeconds / 60);
  pTimezone->iStandardBias = static_cast<RTS_I16>(zone.standardBiasSeconds / 60);
  pTimezone->iDaylightBias = static_cast<RTS_I16>(zone.daylightBiasSeconds / 60);
  CMUtlSafeStrCpy(pTimezone->szStandardName, RTC_TIMEZONE_NAME_SIZE, kStandardZoneName);
  CMUtlSafeStrCpy(pTimezone->szDaylightName, RTC_TIMEZONE_NAME_SIZE, kDaylightZoneName);
  return ERR_OK;
}

RTS_RESULT SysTimeRtcSetTimezone(RTC_TIMEZONE* pTimezone) {
  if (!pTimezone) return ERR_PARAMETER;
  // The new zone is built completely before the lock is taken, so a reader gets either the old or
  // the new one. The names in pTimezone are ignored.
  Zone zone;
  zone.dstEnd = pTimezone->ulStandardDate;
  zone.dstStart = pTimezone->ulDaylightDate;
  zone.biasSeconds = pTimezone->iBias * 60;
  zone.standardBiasSeconds = pTimezone->iStandardBias * 60;
  zone.daylightBiasSeconds = pTimezone->iDaylightBias * 60;
  SysSemScope lock(&g_zoneLock);
  g_zone = zone;
  return ERR_OK;
}

RTS_RESULT SysTimeRtcConvertUtcToLocal(RTS_UI32 ulUtc, RTS_UI32* pulLocal) {
  if (!pulLocal) return ERR_PARAMETER;
  *pulLocal = UtcToLocal(CurrentZone(), ulUtc);
  return ERR_OK;
}

RTS_RESULT SysTimeRtcConvertLocalToUtc(RTS_UI32 ulLocal, RTS_UI32* pulUtc) {
  if (!pulUtc) return ERR_PARAMETER;
  *pulUtc = LocalToUtc(CurrentZone(), ulLocal);
  return ERR_OK;
}

RTS_RESULT SysTimeRtcConvertUtcToDate(RTS_UI32 ulSeconds, RTC_DATE_TIME* pDate) {
  if (!pDate) return ERR_PARAMETER;
  return SecondsToDate(ulSeconds, 0, pDate);
}

// Does no range check of its own: odd fields are normalised, and seconds outside 32 bits wrap. The
// IEC export checks the fields before calling this.
RTS_RESULT SysTimeRtcConvertDateToUtc(RTC_DATE_TIME* pDate, RTS_UI32* pulSeconds) {
  if (!pDate || !pulSeconds) return ERR_PARAMETER;
  *pulSeconds = static_cast<RTS_UI32>(DateToSeconds(pDate));
  return ERR_OK;
}

// Splits the timestamp: 1500 ms gives second 1 and 500 ms.
RTS_RESULT SysTimeRtcConvertHighResToDate(RTS_UI64* pTimestampMs, RTC_DATE_TIME* pDate) {
  if (!pTimestampMs || !pDate) return ERR_PARAMETER;
  RTS_UI64 ms = *pTimestampMs;
  return SecondsToDate(static_cast<RTS_I64>(ms / 1000), static_cast<RTS_UI16>(ms % 1000), pDate);
}

// The millisecond field is added without a limit, so 1500 moves the result on by one and a half
// seconds.
RTS_RESULT SysTimeRtcConvertDateToHighRes(RTC_DATE_TIME* pDate, RTS_UI64* pTimestampMs) {
  if (!pDate || !pTimestampMs) return ERR_PARAMETER;
  *pTimestampMs = static_cast<RTS_UI64>(DateToSeconds(pDate)) * 1000u + pDate->wMSecond;
  return ERR_OK;
}

// The zone shift works on whole 32-bit seconds; the millisecond part is split off first and put
// back unchanged.
RTS_RESULT SysTimeRtcConvertHighResToLocal(RTS_UI64* pTimestampMs, RTC_DATE_TIME* pDate) {
  if (!pTimestampMs || !pDate) return ERR_PARAMETER;
  RTS_UI64 ms = *pTimestampMs;
  RTS_UI32 local = UtcToLocal(CurrentZone(), static_cast<RTS_UI32>(ms / 1000));
  return SecondsToDate(local, static_cast<RTS_UI16>(ms % 1000), pDate);
}

// Reverses the local conversion with the rules of LocalToUtc, so a repeated hour yields the
// daylight-saving instant.
RTS_RESULT SysTimeRtcConvertLocalToHighRes(RTC_DATE_TIME* pDate, RTS_UI64* pTimestampMs) {
  if (!pDate || !pTimestampMs) return ERR_PARAMETER;
  RTS_UI32 utc = LocalToUtc(CurrentZone(), static_cast<RTS_UI32>(DateToSeconds(pDate)));
  *pTimestampMs = static_cast<RTS_UI64>(utc) * 1000u + pDate->wMSecond;
  return ERR_OK;
}

// Codes 0 and 1 both report 1; for higher codes *pulParam stays unwritten.
RTS_RESULT SysTimeRtcControl(RTS_UI32 ulControlCode, RTS_UI32* pulParam) {
  if (!pulParam) return ERR_PARAMETER;
  if (ulControlCode > 1) return ERR_UNAVAILABLE;
  *pulParam = 1;
  return ERR_OK;
}

// The offset is only appended as text and does not shift the date. Zero gives "Z", 330 gives
// "+0530". The return value is that of CMUtlsnprintf.
RTS_RESULT SysTimeRtcFormatIso8601(RTC_DATE_TIME date, char* pszBuffer, RTS_UI32 ulBufferSize,
                                   RTS_I32 iZoneOffsetMinutes) {
  if (!pszBuffer || ulBufferSize == 0) return ERR_PARAMETER;
  char zone[16] = "Z";
  if (iZoneOffsetMinutes != 0) {
    // The sign comes from the format string, so hours and minutes are taken from the magnitude:
    // -210 gives "-0330". Widening before negating keeps the smallest 32-bit value from
    // overflowing.
    RTS_I64 magnitude = iZoneOffsetMinutes < 0 ? -static_cast<RTS_I64>(iZoneOffsetMinutes) : iZoneOffsetMinutes;
    CMUtlsnprintf(zone, sizeof zone, iZoneOffsetMinutes > 0 ? "+%02d%02d" : "-%02d%02d",
                  static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
  }
  // The fraction is left out when it is zero, so the length of the text varies.
  if (date.wMSecond != 0) {
    return CMUtlsnprintf(pszBuffer, ulBufferSize, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%s", date.wYear, date.byMonth,
                         date.byDay, date.byHour, date.byMinute, date.bySecond, date.wMSecond, zone);
  }
  return CMUtlsnprintf(pszBuffer, ulBufferSize, "%04d-%02d-%02dT%02d:%02d:%02d%s", date.wYear, date.byMonth, date.byDay,
                       date.byHour, date.byMinute, date.bySecond, zone);
}

// The exports unpack the record, call the C function and store its result. The record pointer
// itself is not checked, so it must be valid; the pointers inside are passed on as they are.
void systimertcget(systimertcget_struct* p) { p->Result = SysTimeRtcGet(p->pResult); }
void systimertcset(systimertcset_struct* p) { p->Result = SysTimeRtcSet(p->ulDateInSecondsSince1970); }
void systimertcgettimezone(systimertcgettimezone_struct* p) { p->Result = SysTimeRtcGetTimezone(p->pTimezone); }
void systimertcsettimezone(systimertcsettimezone_struct* p) { p->Result = SysTimeRtcSetTimezone(p->pTimezone); }

void systimertcconvertutctolocal(systimertcconvertutctolocal_struct* p) {
  p->Result = SysTimeRtcConvertUtcToLocal(p->ulSeconds, p->pulSeconds);
}

void systimertcconvertlocaltoutc(systimertcconvertlocaltoutc_struct* p) {
  p->Result = SysTimeRtcConvertLocalToUtc(p->ulSeconds, p->pulSeconds);
}

void systimertcconvertutctodate(systimertcconvertutctodate_struct* p) {
  p->Result = SysTimeRtcConvertUtcToDate(p->ulSeconds, p->pDate);
}

void systimertcconvertdatetoutc(systimertcconvertdatetoutc_struct* p) {
  // Stricter than the C function: a date with a field out of range is refused, and the output is
  // set to 0xFFFFFFFF if there is one. A null date skips this check and gets ERR_PARAMETER from
  // the call below, with the output untouched.
  if (p->pDate && !IsConvertibleDate(p->pDate)) {
    if (p->pulSeconds) *p->pulSeconds = 0xFFFFFFFFu;
    p->Result = ERR_PARAMETER;
    return;
  }
  p->Result = SysTimeRtcConvertDateToUtc(p->pDate, p->pulSeconds);
}

void systimertccontrol(systimertccontrol_struct* p) { p->Result = SysTimeRtcControl(p->ulControlCode, p->pulParam); }
void systimertchighresget(systimertchighresget_struct* p) { p->Result = SysTimeRtcHighResGet(p->pTimestampMs); }
void systimertchighresset(systimertchighresset_struct* p) { p->Result = SysTimeRtcHighResSet(p->pTimestampMs); }

void systimertcconverthighrestodate(systimertcconverthighrestodate_struct* p) {
  p->Result = SysTimeRtcConvertHighResToDate(p->pTimestampMs, p->pDate);
}

// Unlike systimertcconvertdatetoutc, this passes the date on without a field check, so unusual
// fields are normalised.
void systimertcconvertdatetohighres(systimertcconvertdatetohighres_struct* p) {
  p->Result = SysTimeRtcConvertDateToHighRes(p->pDate, p->pTimestampMs);
}

void systimertcconverthighrestolocal(systimertcconverthighrestolocal_struct* p) {
  p->Result = SysTimeRtcConvertHighResToLocal(p->pTimestampMs, p->pDate);
}

void systimertcconvertlocaltohighres(systimertcconvertlocaltohighres_struct* p) {
  p->Result = SysTimeRtcConvertLocalToHighRes(p->pDate, p->pTimestampMs);
}

}  // extern "C"
