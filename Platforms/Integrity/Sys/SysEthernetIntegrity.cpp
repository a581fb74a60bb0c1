// Operating-system part of SysEthernet: the platform's raw Ethernet driver
// table and the link state of its IP interfaces.
#include <string.h>

#include "SysEthernet.h"
#include "kelSys.h"

extern "C" {

const KEL_ETH_DRIVER_START* SysEthernetOSDriverStarts(RTS_UI32* pulCount) {
  uint32_t count = 0;
  const KEL_ETH_DRIVER_START* starts = kelEthDriverStarts(&count);
  if (pulCount != nullptr) *pulCount = starts != nullptr ? count : 0;
  return starts;
}

RTS_RESULT SysEthernetOSLinkOfMac(const RTS_UI8* pbyMac, RTS_BOOL* pbLinkUp) {
  if (pbyMac == nullptr || pbLinkUp == nullptr) return ERR_PARAMETER;
  const int32_t count = kelSysIPGetNum();
  for (int32_t i = 0; i < count; ++i) {
    uint8_t mac[SYSETH_MAC_SIZE];
    if (kelSysIPGetMAC(static_cast<uint32_t>(i), mac) != 0 || memcmp(mac, pbyMac, sizeof mac) != 0) continue;
    KEL_IP_PARAMS params;
    if (kelSysIPGetParams(static_cast<uint32_t>(i), KEL_IP_TYPE_IPV4, &params) != 0) return ERR_NO_OBJECT;
    *pbLinkUp = (params.flags & KEL_IP_FLAG_LINK) != 0;
    return ERR_OK;
  }
  return ERR_NO_OBJECT;
}

}  // extern "C"
