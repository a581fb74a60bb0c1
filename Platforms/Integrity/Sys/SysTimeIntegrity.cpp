// Operating-system part of SysTime: the tick is CLOCK_MONOTONIC, which does
// not move when the real-time clock is set.
#include <time.h>

#include "SysTime.h"

namespace {

timespec Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

}  // namespace

extern "C" {

RTS_UI32 SysTimeGetMs(void) {
  timespec now = Now();
  return static_cast<RTS_UI32>(static_cast<RTS_UI64>(now.tv_sec) * 1000u + static_cast<RTS_UI64>(now.tv_nsec) / 1000000u);
}

RTS_RESULT SysTimeGetUs(RTS_UI64* pUs) {
  if (!pUs) return ERR_PARAMETER;
  timespec now = Now();
  *pUs = static_cast<RTS_UI64>(now.tv_sec) * 1000000u + static_cast<RTS_UI64>(now.tv_nsec) / 1000u;
  return ERR_OK;
}

RTS_RESULT SysTimeGetNs(RTS_UI64* pNs) {
  if (!pNs) return ERR_PARAMETER;
  timespec now = Now();
  *pNs = static_cast<RTS_UI64>(now.tv_sec) * 1000000000u + static_cast<RTS_UI64>(now.tv_nsec);
  return ERR_OK;
}

RTS_RESULT SysTimeOSHookFunction(RTS_UI32 /*ulHook*/, RTS_UINTPTR /*ulParam1*/, RTS_UINTPTR /*ulParam2*/) {
  return ERR_OK;
}

}  // extern "C"
