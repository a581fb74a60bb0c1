// Real-time clock (wall-clock time, UTC) in seconds or milliseconds since
// 1970-01-01T00:00:00 UTC, the time zone with daylight saving, conversions
// between UTC, local time and calendar dates, ISO 8601 text, and the PLC
// shell commands "rtc-get" and "rtc-set" (registered at CH_INIT3).
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_SysTimeRtc 0x00000127

// Calendar date and time; IEC code passes this record.
typedef struct {
  RTS_UI16 wYear;        // for example 2024
  RTS_UI16 byMonth;      // 1..12
  RTS_UI16 byDay;        // 1..31
  RTS_UI16 byHour;       // 0..23
  RTS_UI16 byMinute;     // 0..59
  RTS_UI16 bySecond;     // 0..59
  RTS_UI16 wMSecond;     // 0..999
  RTS_UI16 byDayOfWeek;  // 1..7, 1 = Sunday
  RTS_UI16 wYday;        // 1..366
} RTC_DATE_TIME;

#define RTC_TIMEZONE_NAME_SIZE 33

// Time zone; IEC code passes this record (80 bytes). Local time is UTC plus
// iBias, plus iDaylightBias while daylight saving is in force, which is from
// ulDaylightDate (start) to ulStandardDate (end), both UTC seconds; a start
// after the end means a period over the turn of the year.
typedef struct {
  RTS_UI32 ulStandardDate;  // end of daylight saving, seconds since 1970 UTC
  RTS_UI32 ulDaylightDate;  // start of daylight saving, seconds since 1970 UTC
  char szStandardName[RTC_TIMEZONE_NAME_SIZE];
  char szDaylightName[RTC_TIMEZONE_NAME_SIZE];
  RTS_I16 iBias;          // minutes
  RTS_I16 iStandardBias;  // minutes
  RTS_I16 iDaylightBias;  // minutes, added during daylight saving
} RTC_TIMEZONE;

#ifdef __cplusplus
static_assert(sizeof(RTC_DATE_TIME) == 18, "RTC_DATE_TIME is nine u16");
static_assert(sizeof(RTC_TIMEZONE) == 80, "RTC_TIMEZONE is 80 bytes");
static_assert(offsetof(RTC_TIMEZONE, szStandardName) == 8 && offsetof(RTC_TIMEZONE, szDaylightName) == 41 &&
                  offsetof(RTC_TIMEZONE, iBias) == 74 && offsetof(RTC_TIMEZONE, iStandardBias) == 76 &&
                  offsetof(RTC_TIMEZONE, iDaylightBias) == 78,
              "RTC_TIMEZONE layout");
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Clock access: result ERR_FAILED when the platform clock cannot be read or
// set.
RTS_UI32 SysTimeRtcGet(RTS_RESULT* pResult);
RTS_RESULT SysTimeRtcSet(RTS_UI32 ulDateInSecondsSince1970);
RTS_RESULT SysTimeRtcHighResGet(RTS_UI64* pTimestampMs);
RTS_RESULT SysTimeRtcHighResSet(RTS_UI64* pTimestampMs);

// Time zone (every function answers ERR_PARAMETER for a null pointer). The zone
// names reported are the runtime's own ("GMT" and three blanks); setting a zone
// does not change them.
RTS_RESULT SysTimeRtcGetTimezone(RTC_TIMEZONE* pTimezone);
RTS_RESULT SysTimeRtcSetTimezone(RTC_TIMEZONE* pTimezone);
RTS_RESULT SysTimeRtcConvertUtcToLocal(RTS_UI32 ulUtc, RTS_UI32* pulLocal);
// The daylight bias applies when the resulting UTC time lies in daylight
// saving; a local time that occurs twice gives its daylight-saving instant.
RTS_RESULT SysTimeRtcConvertLocalToUtc(RTS_UI32 ulLocal, RTS_UI32* pulUtc);

// Dates (taken as UTC). Out-of-range fields are normalised (hour 24 is the
// next day's 00).
RTS_RESULT SysTimeRtcConvertUtcToDate(RTS_UI32 ulSeconds, RTC_DATE_TIME* pDate);
RTS_RESULT SysTimeRtcConvertDateToUtc(RTC_DATE_TIME* pDate, RTS_UI32* pulSeconds);
RTS_RESULT SysTimeRtcConvertHighResToDate(RTS_UI64* pTimestampMs, RTC_DATE_TIME* pDate);
RTS_RESULT SysTimeRtcConvertDateToHighRes(RTC_DATE_TIME* pDate, RTS_UI64* pTimestampMs);
RTS_RESULT SysTimeRtcConvertHighResToLocal(RTS_UI64* pTimestampMs, RTC_DATE_TIME* pDate);
RTS_RESULT SysTimeRtcConvertLocalToHighRes(RTC_DATE_TIME* pDate, RTS_UI64* pTimestampMs);

// Codes 0 and 1 write 1; other codes ERR_UNAVAILABLE.
RTS_RESULT SysTimeRtcControl(RTS_UI32 ulControlCode, RTS_UI32* pulParam);

// ISO 8601 text "YYYY-MM-DDThh:mm:ss[.sss]" followed by "Z" or "+hhmm" /
// "-hhmm" for the zone offset in minutes. ERR_PARAMETER for a null buffer or
// size 0.
RTS_RESULT SysTimeRtcFormatIso8601(RTC_DATE_TIME date, char* pszBuffer, RTS_UI32 ulBufferSize,
                                   RTS_I32 iZoneOffsetMinutes);

// Parameter records of the IEC exports: the arguments in order, the result
// in the last field.
typedef struct {
  RTS_RESULT* pResult;
  RTS_UI32 Result;
} systimertcget_struct;

typedef struct {
  RTS_UI32 ulDateInSecondsSince1970;
  RTS_RESULT Result;
} systimertcset_struct;

typedef struct {
  RTC_TIMEZONE* pTimezone;
  RTS_RESULT Result;
} systimertcgettimezone_struct;
typedef systimertcgettimezone_struct systimertcsettimezone_struct;

typedef struct {
  RTS_UI32 ulSeconds;
  RTS_UI32* pulSeconds;
  RTS_RESULT Result;
} systimertcconvertutctolocal_struct;
typedef systimertcconvertutctolocal_struct systimertcconvertlocaltoutc_struct;

typedef struct {
  RTS_UI32 ulSeconds;
  RTC_DATE_TIME* pDate;
  RTS_RESULT Result;
} systimertcconvertutctodate_struct;

typedef struct {
  RTC_DATE_TIME* pDate;
  RTS_UI32* pulSeconds;
  RTS_RESULT Result;
} systimertcconvertdatetoutc_struct;

typedef struct {
  RTS_UI32 ulControlCode;
  RTS_UI32* pulParam;
  RTS_RESULT Result;
} systimertccontrol_struct;

typedef struct {
  RTS_UI64* pTimestampMs;
  RTS_RESULT Result;
} systimertchighresget_struct;
typedef systimertchighresget_struct systimertchighresset_struct;

typedef struct {
  RTS_UI64* pTimestampMs;
  RTC_DATE_TIME* pDate;
  RTS_RESULT Result;
} systimertcconverthighrestodate_struct;
typedef systimertcconverthighrestodate_struct systimertcconverthighrestolocal_struct;

typedef struct {
  RTC_DATE_TIME* pDate;
  RTS_UI64* pTimestampMs;
  RTS_RESULT Result;
} systimertcconvertdatetohighres_struct;
typedef systimertcconvertdatetohighres_struct systimertcconvertlocaltohighres_struct;

// IEC exports, all with version CM_EXPORT_VERSION and signature 0 except
// systimertcconverthighrestolocal (0x326AB8DF) and
// systimertcconvertlocaltohighres (0x82603563).
void systimertcget(systimertcget_struct* p);
void systimertcset(systimertcset_struct* p);
void systimertcgettimezone(systimertcgettimezone_struct* p);
void systimertcsettimezone(systimertcsettimezone_struct* p);
void systimertcconvertutctolocal(systimertcconvertutctolocal_struct* p);
void systimertcconvertlocaltoutc(systimertcconvertlocaltoutc_struct* p);
void systimertcconvertutctodate(systimertcconvertutctodate_struct* p);
// Refuses (ERR_PARAMETER, seconds 0xFFFFFFFF) a date outside 1970..2038 or with
// a field out of its range.
void systimertcconvertdatetoutc(systimertcconvertdatetoutc_struct* p);
void systimertccontrol(systimertccontrol_struct* p);
void systimertchighresget(systimertchighresget_struct* p);
void systimertchighresset(systimertchighresset_struct* p);
void systimertcconverthighrestodate(systimertcconverthighrestodate_struct* p);
void systimertcconvertdatetohighres(systimertcconvertdatetohighres_struct* p);
void systimertcconverthighrestolocal(systimertcconverthighrestolocal_struct* p);
void systimertcconvertlocaltohighres(systimertcconvertlocaltohighres_struct* p);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT SysTimeRtcEntry(CMP_INIT_RECORD* pInitRecord);
