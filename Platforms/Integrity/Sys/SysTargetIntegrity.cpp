// Operating-system part of SysTarget: the platform's fixed texts, its ids and
// its network adapters. The platform keeps no serial number on this device.
#include <string.h>

#include "SysTarget.h"
#include "kelSys.h"

namespace {

constexpr char kDeviceNameText[] = "ValdrinControl";
constexpr char kVendorNameText[] = "Kelfarn";
constexpr RTS_UI8 kNoMac[6] = {};

}  // namespace

extern "C" {

// The pointer refers to constant static storage: it stays valid for the whole run and must not be
// freed or written.
const char* SysTargetOSGetDeviceNameText(void) { return kDeviceNameText; }
const char* SysTargetOSGetVendorNameText(void) { return kVendorNameText; }

RTS_RESULT SysTargetOSGetSerialNumber(char*, RTS_UI32) { return ERR_NOT_IMPLEMENTED; }

// Takes the first usable address in index order: if adapter 0 reads as zeros and adapter 1 fails,
// adapter 2 supplies it. The caller's buffer is written only on ERR_OK.
RTS_RESULT SysTargetOSGetAdapterMac(RTS_UI8 abyMac[6]) {
  if (abyMac == nullptr) return ERR_PARAMETER;
  const int32_t count = kelSysIPGetNum();
  // A count of zero or less skips the loop and ends in ERR_NO_OBJECT.
  for (int32_t adapter = 0; adapter < count; adapter++) {
    // Cleared on each pass, so no bytes from a skipped adapter carry over.
    uint8_t mac[6] = {};
    if (kelSysIPGetMAC(static_cast<uint32_t>(adapter), mac) != 0 || memcmp(mac, kNoMac, sizeof mac) == 0) continue;
    memcpy(abyMac, mac, sizeof mac);
    return ERR_OK;
  }
  return ERR_NO_OBJECT;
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

// The output pointer stays unwritten, so callers must check the result first.
RTS_RESULT SysTargetResolveApi(const char*, RTS_UI32, RTS_UI32, RTS_UI32, void (**)(void)) {
  return ERR_NOT_IMPLEMENTED;
}

}  // extern "C"
