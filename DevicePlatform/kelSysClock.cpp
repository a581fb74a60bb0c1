// Platform clock (microseconds since 1970 UTC) and the real-time-clock chip.
#include <time.h>

#include "kelPlatform.h"
#include "kelRequests.h"

namespace {
// Converts between the platform clock's seconds and binary fraction and plain microseconds, and
// copies a newly set time to the real-time-clock chip. kelSysSetTime moves the clock by a
// difference, reads it back and sends the result as a BCD image through kelSysRtcWrite. Both links
// come from kelSysInit.
constexpr uint32_t kDebugGetTime = 1u << 1;
constexpr uint32_t kDebugSetTime = 1u << 2;

uint64_t ToMicroseconds(const Time& t) {
  // Fraction counts units of 1/2^32 second: 0x80000000 gives 500000 microseconds. The product
  // stays below 2^52, so it cannot overflow.
  return static_cast<uint64_t>(t.Seconds) * 1000000u + ((static_cast<uint64_t>(t.Fraction) * 1000000u) >> 32);
}

Time FromMicroseconds(uint64_t us) {
  int64_t signedUs = static_cast<int64_t>(us);
  Time t;
  t.Seconds = signedUs / 1000000;
  // The inverse of ToMicroseconds, also rounding down: 1500000 gives 1 second and 0x80000000. A
  // round trip can lose a microsecond, as 1 becomes fraction 4294, which converts back to 0.
  t.Fraction = static_cast<uint32_t>((static_cast<uint64_t>(signedUs - t.Seconds * 1000000) << 32) / 1000000u);
  return t;
}

// One decimal digit per half byte, so 47 becomes 0x47; values must lie in 0 to 99.
uint8_t Bcd(int value) { return static_cast<uint8_t>(((value / 10) << 4) | (value % 10)); }
}  // namespace

extern "C" {

int32_t kelSysGetTime(uint64_t* microseconds) {
  if (!kelValid(microseconds, 8, KEL_ACCESS_WRITE)) return KEL_ERR_ARGUMENT;
  Time now;
  if (GetClockTime(g_kelLinks.clock, &now) != Success) {
    *microseconds = 0;
    return KEL_ERR_EXCHANGE;
  }
  *microseconds = ToMicroseconds(now);
  KEL_DEBUG(g_kelDebugMaskSys, kDebugGetTime, "kelSysGetTime: %lld usec", (long long)*microseconds);
  return 0;
}

int32_t kelSysRtcWrite(const uint8_t* data, uint32_t length) {
  // Returns -1 for a missing link and -2 for a failed exchange, which keeps both apart from the
  // KEL_ERR codes.
  if (!g_kelLinks.i2c) return -1;
  KelRequestResult result;
  if (kelSysRequest(g_kelLinks.i2c, kKelRequestRtcWrite, length, 0, 0, data, length, nullptr, 0, &result) != Success)
    return -2;
  return result.status;
}

int32_t kelSysSetTime(const uint64_t* microseconds) {
  if (!kelValid(microseconds, 8, KEL_ACCESS_WRITE)) return KEL_ERR_ARGUMENT;
  Time wanted = FromMicroseconds(*microseconds);
  Time now, delta;
  int64_t seconds = 0;
  int32_t status;
  Error error = GetClockTime(g_kelLinks.clock, &now);
  if (error != Success) {
    kelSysDebugPrint("Get Time Error %d", error);
    status = KEL_ERR_EXCHANGE;
  } else if ((error = SubtractTime(&delta, &wanted, &now)) != Success) {
    kelSysDebugPrint("Sub Time Error %d", error);
    status = KEL_ERR_EXCHANGE;
  } else {
    bool adjusted = true;
    // The clock takes a signed difference, wanted minus now. If the adjustment fails the chip is
    // still written, but the final status becomes KEL_ERR_EXCHANGE.
    if ((error = AdjustClockTime(g_kelLinks.clock, &delta)) != Success) {
      kelSysDebugPrint("Time AdjustClockTime Error %d", error);
      adjusted = false;
    }
    Time set{};
    // Read back so that the chip receives the time the clock now holds, not the one requested.
    GetClockTime(g_kelLinks.clock, &set);
    seconds = set.Seconds;
    time_t calendarSeconds = static_cast<time_t>(seconds);
    tm date{};
    gmtime_r(&calendarSeconds, &date);
    uint8_t image[kKelRtcImageSize] = {};
    image[2] = Bcd(date.tm_sec);
    image[3] = Bcd(date.tm_min);
    image[4] = Bcd(date.tm_hour);
    image[5] = Bcd(date.tm_mday);
    image[6] = Bcd(date.tm_wday);
    // tm_mon starts at 0 and tm_year at 1900, so the top bit marks years before 2000: December
    // 1999 gives 0x92 with year byte 0x99, December 2024 gives 0x12 with 0x24.
    image[7] = static_cast<uint8_t>(Bcd(date.tm_mon + 1) | (date.tm_year < 100 ? 0x80 : 0));
    image[8] = Bcd(date.tm_year % 100);
    image[9] = image[10] = image[11] = image[12] = 0x80;
    // The chip's status becomes the result, so a negative return does not mean the clock was left
    // unchanged.
    status = kelSysRtcWrite(image, sizeof image);
    if (!adjusted) status = KEL_ERR_EXCHANGE;
  }
  KEL_DEBUG(g_kelDebugMaskSys, kDebugSetTime, "kelSysSetTime: Status %ld Seconds %lld usec %lld", (long)status,
            (long long)seconds, (long long)(seconds * 1000000));
  return status;
}

}  // extern "C"
