// Operating-system part of SysTimeRtc: the clock of the platform library,
// kept in microseconds since 1970 UTC.
#include "CMUtils.h"
#include "SysTimeRtc.h"
#include "kelSys.h"

extern "C" {

RTS_UI32 SysTimeRtcGet(RTS_RESULT* pResult) {
  RTS_UI64 us = 0;
  RTS_RESULT result = kelSysGetTime(&us) == 0 ? ERR_OK : ERR_FAILED;
  CMUtlSetResult(pResult, result);
  return static_cast<RTS_UI32>(us / 1000000u);
}

RTS_RESULT SysTimeRtcSet(RTS_UI32 ulDateInSecondsSince1970) {
  RTS_UI64 us = static_cast<RTS_UI64>(ulDateInSecondsSince1970) * 1000000u;
  return kelSysSetTime(&us) == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysTimeRtcHighResGet(RTS_UI64* pTimestampMs) {
  if (!pTimestampMs) return ERR_PARAMETER;
  RTS_UI64 us = 0;
  if (kelSysGetTime(&us) != 0) return ERR_FAILED;
  *pTimestampMs = us / 1000u;
  return ERR_OK;
}

RTS_RESULT SysTimeRtcHighResSet(RTS_UI64* pTimestampMs) {
  if (!pTimestampMs) return ERR_PARAMETER;
  // A time whose microseconds do not fit in 64 bits is refused, not wrapped.
  if (*pTimestampMs > UINT64_MAX / 1000u) return ERR_PARAMETER;
  RTS_UI64 us = *pTimestampMs * 1000u;
  return kelSysSetTime(&us) == 0 ? ERR_OK : ERR_FAILED;
}

}  // extern "C"
