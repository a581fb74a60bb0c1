// Address arithmetic of a UDP interface: host mask, host bits and the node
// address part. Nothing here touches a socket or the driver's state.
#include "CmpBlkDrvUdpInternal.h"

namespace {

constexpr RTS_UI32 kAllOnes = 0xFFFFFFFFu;

RTS_UI32 NetAddressLength(RTS_UI16 usHostBits) { return (usHostBits + 9u) / 8u; }

// The H + 2 significant bits of a node address part. With H of 31 or 32
// the index bits lie above bit 31.
RTS_UI64 SignificantMask(RTS_UI16 usHostBits) { return (RTS_UI64{1} << (usHostBits + BLKDRVUDP_INDEX_BITS)) - 1u; }

}  // namespace

RTS_UI32 BlkDrvUdpHostMask(RTS_UI32 ulAddress, RTS_UI32 ulConfiguredMask, RTS_UI32 ulAdapterMask) {
  if (ulConfiguredMask != BLKDRVUDP_MASK_NOT_CONFIGURED) return ~ulConfiguredMask;
  if (ulAdapterMask != kAllOnes) return ~ulAdapterMask;
  const RTS_UI32 first = ulAddress >> 24;
  if (first < 127) return 0x00FFFFFFu;
  if (first >= 128 && first <= 191) return 0x0000FFFFu;
  return 0x000000FFu;
}

RTS_UI16 BlkDrvUdpHostBits(RTS_UI32 ulHostMask) {
  if (ulHostMask == kAllOnes) return 32;
  // The host bits must be the lowest ones: mask + 1 is a power of two.
  if ((ulHostMask & (ulHostMask + 1u)) != 0) return BLKDRVUDP_NO_HOST_BITS;
  RTS_UI16 bits = 0;
  while (ulHostMask >> bits) bits++;
  return bits;
}

NET_ADDRESS BlkDrvUdpNetAddress(RTS_UI32 ulAddress, RTS_UI32 ulHostMask, RTS_UI16 usHostBits, RTS_UI32 ulPortIndex) {
  NET_ADDRESS a = {};
  if (usHostBits > 32) return a;
  const RTS_UI64 value = (ulAddress & ulHostMask) | (RTS_UI64{ulPortIndex & 3u} << usHostBits);
  a.nLength = NetAddressLength(usHostBits);
  for (RTS_UI32 i = 0; i < a.nLength; i++) a.address[i] = static_cast<RTS_UI8>(value >> (8u * (a.nLength - 1u - i)));
  return a;
}

bool BlkDrvUdpSplitNetAddress(const NET_ADDRESS* pAddress, RTS_UI32 ulHostMask, RTS_UI16 usHostBits,
                              RTS_UI32* pulHostPart, RTS_UI32* pulPortIndex) {
  if (pAddress == nullptr || usHostBits > 32 || pAddress->nLength != NetAddressLength(usHostBits)) return false;
  RTS_UI64 value = 0;
  for (RTS_UI32 i = 0; i < pAddress->nLength; i++) value = value << 8 | pAddress->address[i];
  value &= SignificantMask(usHostBits);
  *pulHostPart = static_cast<RTS_UI32>(value) & ulHostMask;
  *pulPortIndex = static_cast<RTS_UI32>(value >> usHostBits) & 3u;
  return true;
}

bool BlkDrvUdpIsBroadcast(const NET_ADDRESS* pAddress, RTS_UI32 ulHostMask, RTS_UI16 usHostBits) {
  if (pAddress->nLength == 0) return true;
  RTS_UI32 host = 0, index = 0;
  return BlkDrvUdpSplitNetAddress(pAddress, ulHostMask, usHostBits, &host, &index) && host == ulHostMask && index == 3;
}
