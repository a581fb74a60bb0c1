// Conversions between the kernel's Time and the host's timespec.
#pragma once

#include <time.h>

#include "INTEGRITY.h"

// Fraction is rounded up, so that converting back gives the same nanoseconds.
inline Time HostTimeOf(const timespec& ts) {
  const uint64_t fraction = ((static_cast<uint64_t>(ts.tv_nsec) << 32) + 999999999u) / 1000000000u;
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(fraction)};
}

inline timespec HostTimespecOf(const Time& t) {
  return timespec{static_cast<time_t>(t.Seconds),
                  static_cast<long>((static_cast<uint64_t>(t.Fraction) * 1000000000u) >> 32)};
}
