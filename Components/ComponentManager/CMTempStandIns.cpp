// TEMP until SysTask and SysTarget exist: least definitions of the
// functions CMTempStandIns.h declares for them. Each block compiles only while
// its component's header is missing.
#include "CMTempStandIns.h"

#include <time.h>

#include "CM.h"

#ifdef CM_TEMP_SYSTASK
// TEMP until SysTask exists.
RTS_RESULT SysTaskWaitSleep(RTS_HANDLE, RTS_UI32 ulMilliseconds) {
  timespec delay{(time_t)(ulMilliseconds / 1000u), (long)(ulMilliseconds % 1000u) * 1000000L};
  while (nanosleep(&delay, &delay) != 0) {
  }
  return ERR_OK;
}
#endif

#ifdef CM_TEMP_SYSTARGET
// TEMP until SysTarget exists: operating system 1, processor 10, no
// target-specific functions.
RTS_RESULT SysTargetGetDeviceName(RTS_WCHAR* pwszName, RTS_I32* pnLength) {
  static const char name[] = "ValdrinControl";
  if (pnLength == nullptr) return ERR_PARAMETER;
  const RTS_I32 needed = (RTS_I32)sizeof(name);
  if (pwszName == nullptr) {
    *pnLength = needed;
    return ERR_OK;
  }
  if (*pnLength < needed) return ERR_BUFFERSIZE;
  for (RTS_I32 i = 0; i < needed; i++) pwszName[i] = (RTS_WCHAR)(unsigned char)name[i];
  *pnLength = needed - 1;
  return ERR_OK;
}
RTS_RESULT SysTargetGetOperatingSystemId(RTS_UI32* pulId) {
  if (pulId == nullptr) return ERR_PARAMETER;
  *pulId = 1;
  return ERR_OK;
}
RTS_RESULT SysTargetGetProcessorId(RTS_UI32* pulId) {
  if (pulId == nullptr) return ERR_PARAMETER;
  *pulId = 10;
  return ERR_OK;
}
RTS_RESULT SysTargetResolveApi(const char*, RTS_UI32, RTS_UI32, RTS_UI32, void (**)(void)) {
  return ERR_NOT_IMPLEMENTED;
}
#endif
