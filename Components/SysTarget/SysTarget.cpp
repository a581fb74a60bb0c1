#include "SysTarget.h"

#include "CMUtils.h"
#include "CmpSettings.h"

namespace {
constexpr char kDeviceName[] = "ValdrinControl";
constexpr const char* kSection = "SysTarget";
constexpr RTS_I32 kNodeNameBytes = 512;
}  // namespace

RTS_RESULT SysTargetGetDeviceName(RTS_WCHAR* pwszName, RTS_I32* pnLength) {
  if (pnLength == nullptr) return ERR_PARAMETER;
  const RTS_I32 needed = (RTS_I32)sizeof(kDeviceName);
  if (pwszName == nullptr) {
    *pnLength = needed;
    return ERR_OK;
  }
  if (*pnLength < needed) return ERR_BUFFERSIZE;
  for (RTS_I32 i = 0; i < needed; i++) pwszName[i] = (RTS_WCHAR)(unsigned char)kDeviceName[i];
  *pnLength = needed - 1;
  return ERR_OK;
}

RTS_RESULT SysTargetGetNodeName(RTS_WCHAR* pwszName, RTS_I32* pnLength) {
  if (pnLength == nullptr || pwszName == nullptr) return ERR_PARAMETER;
  const RTS_I32 capacity = *pnLength;
  if (capacity <= 0) return ERR_OK;
  RTS_I32 size = capacity;
  if (SettgGetWStringValue(kSection, "NodeNameUnicode", pwszName, &size, nullptr, 0) == ERR_OK) {
    *pnLength = (RTS_I32)CMUtlWStrLen(pwszName) + 1;
    return ERR_OK;
  }
  char text[kNodeNameBytes];
  size = sizeof text;
  if (SettgGetStringValue(kSection, "NodeName", text, &size, "", 0) == ERR_OK &&
      CMUtlStrLen(text) < (RTS_UI32)capacity && CMUtlUtf8ToW(text, sizeof text, pwszName, capacity) == ERR_OK) {
    *pnLength = (RTS_I32)CMUtlWStrLen(pwszName) + 1;
    return ERR_OK;
  }
  RTS_I32 n = 0;
  for (; n < capacity - 1 && kDeviceName[n] != '\0'; n++) pwszName[n] = (RTS_WCHAR)(unsigned char)kDeviceName[n];
  pwszName[n] = 0;
  *pnLength = n + 1;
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
