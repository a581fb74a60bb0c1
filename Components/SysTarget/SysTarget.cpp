#include "SysTarget.h"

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
  *pulId = SYSTARGET_OS_ID;
  return ERR_OK;
}

RTS_RESULT SysTargetGetProcessorId(RTS_UI32* pulId) {
  if (pulId == nullptr) return ERR_PARAMETER;
  *pulId = SYSTARGET_PROCESSOR_ID;
  return ERR_OK;
}

RTS_RESULT SysTargetResolveApi(const char*, RTS_UI32, RTS_UI32, RTS_UI32, void (**)(void)) {
  return ERR_NOT_IMPLEMENTED;
}
