// Operating-system part of SysTime: the tick is the kernel's monotonic clock,
// which does not move when the real-time clock is set.
#include "INTEGRITY.h"
#include "SysTime.h"

namespace {

// Nanoseconds since the clock started.
RTS_UI64 NowNs() {
  Time now{};
  GetClockTime(MonotonicClock(), &now);
  return static_cast<RTS_UI64>(now.Seconds) * 1000000000u + ((static_cast<RTS_UI64>(now.Fraction) * 1000000000u) >> 32);
}

}  // namespace

extern "C" {

RTS_UI32 SysTimeGetMs(void) { return static_cast<RTS_UI32>(NowNs() / 1000000u); }

RTS_RESULT SysTimeGetUs(RTS_UI64* pUs) {
  if (!pUs) return ERR_PARAMETER;
  *pUs = NowNs() / 1000u;
  return ERR_OK;
}

RTS_RESULT SysTimeGetNs(RTS_UI64* pNs) {
  if (!pNs) return ERR_PARAMETER;
  *pNs = NowNs();
  return ERR_OK;
}

}  // extern "C"
