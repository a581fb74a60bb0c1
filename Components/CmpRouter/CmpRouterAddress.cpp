// The router's address protocol: the periodic address updates of the
// interfaces (requests up on the main networks, notifications down on the
// subnets), the handling of received requests and notifications, the free
// address bits, and the node addresses of peers behind a driver interface.
#include <string.h>

#include "CMUtils.h"
#include "CmpLog.h"
#include "CmpRouterInternal.h"
#include "SysSem.h"
#include "SysTime.h"

namespace {

bool SameNodeAddress(const NODEADDRESS& a, const NODEADDRESS& b) {
  return a.nLength == b.nLength && a.nLength <= MAX_NODEADDR_LEN && memcmp(a.address, b.address, 2u * a.nLength) == 0;
}

bool SameNetAddress(const NET_ADDRESS& a, const NET_ADDRESS& b) {
  return a.nLength == b.nLength && a.nLength <= MAX_NETADDR_LEN && memcmp(a.address, b.address, a.nLength) == 0;
}

RTS_UI8 FreeAddressBits(const ROUTER_INSTANCE* r) {
  if (r->parentAddress.nLength != 0) return r->byFreeAddressBits;
  const RTS_I64 bits = 16 * static_cast<RTS_I64>(r->ownAddress.nLength) - r->mainNet.reg.ulAddressBits;
  return static_cast<RTS_UI8>(bits < 0 ? 0 : (bits > 0xFF ? 0xFF : bits));
}

// The notification an instance sends on one of its subnets.
void BuildNotification(const ROUTER_INSTANCE* r, const ROUTER_NETIF* pSubnet, ROUTER_ADDRESS_NOTIFICATION* pOut) {
  memset(pOut, 0, sizeof *pOut);
  const RTS_UI32 words = r->ownAddress.nLength <= MAX_NODEADDR_LEN ? r->ownAddress.nLength : MAX_NODEADDR_LEN;
  pOut->byFormat = ROUTER_NOTIFICATION_FORMAT;
  pOut->byFreeBitsValid = ROUTER_NOTIFICATION_FREE_BITS_VALID;
  pOut->byReserved4 = 4;
  pOut->byParentWords = static_cast<RTS_UI8>(words);
  memcpy(pOut->abyParent, r->ownAddress.address, 2u * words);
  pOut->abyPrefix[0] = pSubnet->abyIndex[0];
  pOut->byPrefixBits = ROUTER_NOTIFICATION_PREFIX_BITS;
  pOut->byFreeBits = FreeAddressBits(r);
}

// A notification from the parent, received on the main network: the new own
// address, the parent and its network address, the free bits. A
// notification that is too short, of another format, with a prefix longer
// than its field or that would make the own address longer than
// MAX_NODEADDR_LEN words is ignored.
void TakeNotification(ROUTER_INSTANCE* r, NET_ADDRESS senderNet, const RTS_UI8* pPayload, RTS_UI32 ulSize) {
  if (pPayload == nullptr || ulSize < sizeof(ROUTER_ADDRESS_NOTIFICATION)) return;
  ROUTER_ADDRESS_NOTIFICATION n;
  memcpy(&n, pPayload, sizeof n);
  if (n.byFormat != ROUTER_NOTIFICATION_FORMAT) return;
  // The prefix is read from its own 4 bytes only.
  const RTS_UI32 prefixBits = n.byPrefixBits;
  if (prefixBits > ROUTER_NOTIFICATION_MAX_PREFIX_BITS) return;
  const RTS_UI32 parentWords = n.byParentWords;
  const RTS_UI32 mainBits = r->mainNet.reg.ulAddressBits;
  if (parentWords > MAX_NODEADDR_LEN || mainBits == 0 || mainBits > 8u * MAX_NETADDR_LEN) return;
  const RTS_UI32 partBytes = 2u * ((prefixBits + mainBits + 15u) / 16u);
  if (parentWords + partBytes / 2u > MAX_NODEADDR_LEN) return;

  // The main network's driver address in its significant bytes.
  const RTS_UI32 driverBytes = (mainBits + 7u) / 8u;
  RTS_UI8 driver[MAX_NETADDR_LEN] = {};
  const NET_ADDRESS& own = r->mainNet.reg.ownAddress;
  const RTS_UI32 ownBytes = own.nLength <= MAX_NETADDR_LEN ? own.nLength : MAX_NETADDR_LEN;
  if (ownBytes >= driverBytes) memcpy(driver, own.address + ownBytes - driverBytes, driverBytes);
  else memcpy(driver + driverBytes - ownBytes, own.address, ownBytes);

  // The part below the parent: the prefix, then the driver address; when
  // both do not fit side by side, the driver's first byte shares the last
  // prefix byte, else the driver address is right-aligned.
  const RTS_UI32 prefixBytes = (prefixBits + 7u) / 8u;
  RTS_UI8 part[2 * MAX_NODEADDR_LEN] = {};
  memcpy(part, n.abyPrefix, prefixBytes);
  if (prefixBytes + driverBytes > partBytes) {
    if (prefixBytes == 0 || prefixBytes + driverBytes - 1u > partBytes) return;
    part[prefixBytes - 1] = static_cast<RTS_UI8>(part[prefixBytes - 1] | driver[0]);
    memcpy(part + prefixBytes, driver + 1, driverBytes - 1u);
  } else {
    memcpy(part + partBytes - driverBytes, driver, driverBytes);
  }

  NODEADDRESS newOwn = {}, parent = {};
  parent.nLength = parentWords;
  memcpy(parent.address, n.abyParent, 2u * parentWords);
  newOwn.nLength = parentWords + partBytes / 2u;
  RTS_UI8* newBytes = reinterpret_cast<RTS_UI8*>(newOwn.address);
  memcpy(newBytes, n.abyParent, 2u * parentWords);
  memcpy(newBytes + 2u * parentWords, part, partBytes);
  const RTS_UI8 freeBits = n.byFreeBitsValid == ROUTER_NOTIFICATION_FREE_BITS_VALID ? n.byFreeBits : 0;

  const bool changed = !SameNodeAddress(newOwn, r->ownAddress) || !SameNodeAddress(parent, r->parentAddress) ||
                       !SameNetAddress(senderNet, r->parentNetAddress) || freeBits != r->byFreeAddressBits;
  r->ownAddress = newOwn;
  r->parentAddress = parent;
  r->parentNetAddress = senderNet;
  r->byFreeAddressBits = freeBits;
  if (changed) RouterLogOwnAddress(r);
}

// A notification on a subnet. Built under the router lock; the send takes
// the lock itself.
RTS_RESULT SendNotification(ROUTER_INSTANCE* r, ROUTER_NETIF* pSubnet) {
  ROUTER_ADDRESS_NOTIFICATION n;
  {
    SysSemScope lock(g_router.hLock);
    BuildNotification(r, pSubnet, &n);
  }
  return RouterSendToNeighbours(r, pSubnet, ROUTER_SERVICE_ADDRESS_NOTIFICATION, reinterpret_cast<RTS_UI8*>(&n),
                                sizeof n);
}

// The address update of one collected interface, found again by its handle
// (it may have gone meanwhile; its record stays).
RTS_RESULT UpdateInterface(RTS_UI32 ulHandle) {
  ROUTER_INSTANCE* r = nullptr;
  ROUTER_NETIF* pIf = nullptr;
  {
    SysSemScope lock(g_router.hLock);
    pIf = RouterGetSubnetByHandle(ulHandle, &r);
  }
  if (pIf == nullptr) return ERR_PARAMETER;
  if (RouterIsMainNet(pIf)) return RouterSendToNeighbours(r, pIf, ROUTER_SERVICE_ADDRESS_REQUEST, nullptr, 0);
  return SendNotification(r, pIf);
}

// Writes bytes into a node address under construction; false when they do
// not fit its MAX_NODEADDR_LEN words.
struct NodeAddressWriter {
  RTS_UI8 bytes[2 * MAX_NODEADDR_LEN] = {};
  RTS_UI32 size = 0;
  bool fits = true;

  RTS_UI8* Reserve(RTS_UI32 n) {
    if (!fits || n > sizeof bytes - size) {
      fits = false;
      return nullptr;
    }
    RTS_UI8* at = bytes + size;
    size += n;
    return at;
  }
  void Append(const RTS_UI8* p, RTS_UI32 n) {
    RTS_UI8* at = Reserve(n);
    if (at && n) memcpy(at, p, n);
  }
  // A driver address right-aligned in whole words, the index nibble ORed
  // into its first byte (bShare) or in a word of its own in front of it.
  // The nibble needs the first byte's high nibble free.
  void AppendPart(RTS_UI32 ulNibble, const NET_ADDRESS& driver, bool bShare) {
    if (!bShare) AppendNibbleWord(ulNibble);
    const RTS_UI32 words = (driver.nLength + 1u) / 2u;
    RTS_UI8* at = Reserve(2u * words);
    if (at == nullptr) return;
    memcpy(at + 2u * words - driver.nLength, driver.address, driver.nLength);
    if (bShare) OrNibble(at, ulNibble);
  }
  // An own address with the index nibble ORed into its first byte
  // (bShare), or behind a word of its own.
  void AppendOwnPart(RTS_UI32 ulNibble, const NODEADDRESS& own, bool bShare) {
    if (!bShare) AppendNibbleWord(ulNibble);
    RTS_UI8* at = Reserve(2u * own.nLength);
    if (at == nullptr) return;
    memcpy(at, own.address, 2u * own.nLength);
    if (bShare) OrNibble(at, ulNibble);
  }
  void OrNibble(RTS_UI8* at, RTS_UI32 ulNibble) {
    if (at[0] >> ROUTER_INDEX_SHIFT) fits = false;  // its high nibble holds address bits
    at[0] = static_cast<RTS_UI8>(at[0] | ulNibble << ROUTER_INDEX_SHIFT);
  }
  void AppendNibbleWord(RTS_UI32 ulNibble) {
    const RTS_UI8 word[2] = {static_cast<RTS_UI8>(ulNibble << ROUTER_INDEX_SHIFT), 0};
    Append(word, 2);
  }
};

}  // namespace

RTS_RESULT RouterSendToNeighbours(ROUTER_INSTANCE* r, ROUTER_NETIF* pIf, RTS_UI8 byServiceId, const RTS_UI8* pData,
                                  RTS_UI32 ulSize) {
  if (byServiceId != ROUTER_SERVICE_ADDRESS_REQUEST && byServiceId != ROUTER_SERVICE_ADDRESS_NOTIFICATION)
    return ERR_PARAMETER;
  if (r == nullptr || pIf == nullptr || (pData == nullptr && ulSize != 0)) return ERR_PARAMETER;
  RTS_UI8 receiverBytes[2 * MAX_NODEADDR_LEN];
  ROUTER_ADDRESS receiver = {AT_RELATIVE, 0, 0, reinterpret_cast<const RTS_UI16*>(receiverBytes)};
  {
    SysSemScope lock(g_router.hLock);
    if (!pIf->bRegistered) return ERR_PARAMETER;
    if (RouterIsMainNet(pIf)) {
      // An empty absolute receiver and hop count 1, straight to the
      // driver's broadcast.
      RTS_UI8 packet[ROUTER_MAX_PACKET_SIZE];
      RTS_UI32 headerSize = 0;
      ROUTER_ADDRESS sender;
      const ROUTER_ADDRESS none = {AT_ABSOLUTE, 0, 0, nullptr};
      const RTS_RESULT result =
          InitializeHeader(packet, r, none, byServiceId, 0, ROUTER_DEFAULT_PRIORITY, &headerSize, &sender);
      if (result != ERR_OK) return result;
      if (headerSize + ulSize > ROUTER_MAX_PACKET_SIZE) return ERR_MSGSIZE;
      packet[1] =
          static_cast<RTS_UI8>(ROUTER_NEIGHBOUR_HOPS << ROUTER_HOPS_SHIFT | (packet[1] & ROUTER_HEADER_LENGTH_MASK));
      if (ulSize != 0) memcpy(packet + headerSize, pData, ulSize);
      return RouterSendOnInterface(pIf, NET_ADDRESS{}, packet, headerSize + ulSize, 0);
    }
    // Every node of the subnet: a relative receiver of the subnet's part
    // with all its address bits set (the subnet's broadcast), behind the
    // index byte and zeros or, when the driver address shares the index
    // byte, behind the index nibble.
    const RTS_I32 words = pIf->iAddressWords;
    const RTS_I32 start = pIf->iAddressStart;
    if (words <= 0 || words > static_cast<RTS_I32>(MAX_NODEADDR_LEN) || start > 2 * words) return ERR_PARAMETER;
    memset(receiverBytes, 0xFF, sizeof receiverBytes);
    if (start > 0) {
      memset(receiverBytes, 0, static_cast<size_t>(start));
      receiverBytes[0] = pIf->abyIndex[0];
    } else {
      receiverBytes[0] = static_cast<RTS_UI8>(pIf->abyIndex[0] | 0x0Fu);
    }
    receiver.nLength = static_cast<RTS_UI32>(words);
  }
  return RouterSend(r, receiver, byServiceId, 0, ROUTER_DEFAULT_PRIORITY, pData, ulSize, 0);
}

RTS_RESULT RouterHandleAddressPacket(ROUTER_INSTANCE* r, ROUTER_NETIF* pFrom, RTS_UI8 byServiceId,
                                     NET_ADDRESS senderNet, const RTS_UI8* pPayload, RTS_UI32 ulSize) {
  const bool mainNet = RouterIsMainNet(pFrom);
  if (byServiceId == ROUTER_SERVICE_ADDRESS_REQUEST) {
    // A child asks: answered on the subnet; the parent's own requests are
    // not this instance's to answer.
    return mainNet ? ERR_OK : SendNotification(r, pFrom);
  }
  if (byServiceId != ROUTER_SERVICE_ADDRESS_NOTIFICATION) return ERR_NET_SERVICE_NOT_HANDLED;
  if (!mainNet) {
    RouterLog(LOG_WARNING, ERR_FAILED, 7,
              "Received an addressnotification from subnet <name>%s</name>. => Multiple parent nodes in this subnet!",
              pFrom->reg.szName);
    return ERR_OK;
  }
  TakeNotification(r, senderNet, pPayload, ulSize);
  return ERR_OK;
}

void RouterAddressUpdateRun(void) {
  RTS_UI32 mainNets[ROUTER_UPDATE_MAX_MAINNETS], subnets[ROUTER_UPDATE_MAX_SUBNETS];
  RTS_I32 mainCount = 0, subnetCount = 0;
  {
    SysSemScope lock(g_router.hLock);
    if (!g_router.bInitialised) return;
    const RTS_UI32 now = SysTimeGetMs();
    RouterForEachInterface([&](ROUTER_INSTANCE*, ROUTER_NETIF* pIf) {
      if (!pIf->bRegistered || pIf->ulUpdateInterval == 0 || now - pIf->ulLastUpdate <= pIf->ulUpdateInterval) return;
      if (RouterIsMainNet(pIf)) {
        if (mainCount < ROUTER_UPDATE_MAX_MAINNETS) mainNets[mainCount++] = pIf->ulHandle;
      } else if (subnetCount < ROUTER_UPDATE_MAX_SUBNETS) {
        subnets[subnetCount++] = pIf->ulHandle;
      }
    });
  }
  // Sent without holding the lock across the run: each send takes it.
  RTS_RESULT mainResults[ROUTER_UPDATE_MAX_MAINNETS], subnetResults[ROUTER_UPDATE_MAX_SUBNETS];
  bool busy = false;
  for (RTS_I32 i = 0; i < mainCount; i++) {
    mainResults[i] = UpdateInterface(mainNets[i]);
    busy = busy || mainResults[i] == ERR_NO_BUFFER;
  }
  for (RTS_I32 i = 0; i < subnetCount; i++) {
    subnetResults[i] = UpdateInterface(subnets[i]);
    busy = busy || subnetResults[i] == ERR_NO_BUFFER;
  }
  SysSemScope lock(g_router.hLock);
  if (!g_router.bInitialised) return;
  const RTS_UI32 now = SysTimeGetMs();
  auto updated = [now](const RTS_UI32* handles, const RTS_RESULT* results, RTS_I32 count) {
    for (RTS_I32 i = 0; i < count; i++) {
      ROUTER_NETIF* pIf = results[i] == ERR_OK ? RouterGetSubnetByHandle(handles[i], nullptr) : nullptr;
      if (pIf) pIf->ulLastUpdate = now;
    }
  };
  updated(mainNets, mainResults, mainCount);
  updated(subnets, subnetResults, subnetCount);
  // A send that found no free buffer repeats the run in the next cycle.
  if (!busy) g_router.ulLastUpdateRun = now;
}

// ---- Interface -------------------------------------------------------------------

RTS_RESULT RouterGetFreeAddressBits(RTS_HANDLE hRouter, RTS_UI8* pbyFreeBits) {
  if (pbyFreeBits == nullptr) return ERR_PARAMETER;
  *pbyFreeBits = 0;
  if (!g_router.bInitialised) return ERR_NOT_INITIALISED;
  SysSemScope lock(g_router.hLock);
  const ROUTER_INSTANCE* r = RouterInstanceOf(hRouter);
  if (r == nullptr) return ERR_PARAMETER;
  *pbyFreeBits = FreeAddressBits(r);
  return ERR_OK;
}

RTS_RESULT RouterBuildNodeAddress(RTS_UI16 usInterfaceType, RTS_UI8 bySignificantBits,
                                  const NET_ADDRESS* pDriverAddress, NODEADDRESS* pAddress) {
  if (pAddress == nullptr) return ERR_PARAMETER;
  if (!g_router.bInitialised) return ERR_NOT_INITIALISED;
  if (usInterfaceType == 0) return RouterGetOwnAddress(nullptr, pAddress);
  if (bySignificantBits == 0 || pDriverAddress == nullptr || pDriverAddress->nLength == 0 ||
      pDriverAddress->nLength > MAX_NETADDR_LEN)
    return ERR_PARAMETER;
  const NET_ADDRESS& driver = *pDriverAddress;

  SysSemScope lock(g_router.hLock);
  if (g_router.iInstances == 0) return ERR_FAILED;
  // The first registered interface of the type, instance by instance: its
  // main network, else one of its subnets.
  const RTS_I32 searched = g_router.iParallelRouting == 0 ? 1 : g_router.iInstances;
  const ROUTER_INSTANCE* r = nullptr;
  const ROUTER_NETIF* pIf = nullptr;
  for (RTS_I32 n = 0; n < searched && pIf == nullptr; n++) {
    r = &g_router.pInstances[n];
    auto fits = [usInterfaceType](const ROUTER_NETIF* p) { return p->bRegistered && p->reg.usType == usInterfaceType; };
    if (fits(&r->mainNet)) pIf = &r->mainNet;
    for (RTS_I32 m = 0; m < r->iSubnets && pIf == nullptr; m++)
      if (fits(&r->pSubnets[m])) pIf = &r->pSubnets[m];
  }
  if (pIf == nullptr || pIf->reg.ulAddressBits != bySignificantBits) return ERR_FAILED;

  NodeAddressWriter w;
  const bool mainNet = RouterIsMainNet(pIf);
  if (r->iIndex == 0 && mainNet) {
    // A peer on instance 0's main network: its driver address in whole
    // words.
    const RTS_UI32 words = (driver.nLength + 1u) / 2u;
    RTS_UI8* at = w.Reserve(2u * words);
    if (at) memcpy(at + 2u * words - driver.nLength, driver.address, driver.nLength);
  } else {
    const ROUTER_INSTANCE* first = &g_router.pInstances[0];
    if (first->ownAddress.nLength > MAX_NODEADDR_LEN) return ERR_FAILED;
    w.Append(reinterpret_cast<const RTS_UI8*>(first->ownAddress.address), 2u * first->ownAddress.nLength);
    const RTS_UI32 nibble = static_cast<RTS_UI32>(g_router.iParallelOffset + r->iIndex);
    if (r->iIndex != 0 && nibble >= ROUTER_INDEX_NIBBLES) return ERR_FAILED;
    if (mainNet) {
      // On the main network of parallel instance T: the part O + T.
      w.AppendPart(nibble, driver, RouterCanShareLastWord(r));
    } else {
      // On subnet m: behind a parallel instance its part O + T, which the
      // translation into T takes off again, leaving T's own address; then
      // the subnet's part.
      if (r->iIndex != 0) {
        if (r->ownAddress.nLength > MAX_NODEADDR_LEN) return ERR_FAILED;
        w.AppendOwnPart(nibble, r->ownAddress, RouterCanShareLastWord(r));
      }
      const RTS_UI32 m = pIf->ulHandle & 0xFFFFu;
      w.AppendPart(m, driver, RouterLeadingWordBits(pIf->reg.ulAddressBits) <= g_router.ulSharedWordBits);
    }
  }
  if (!w.fits) return ERR_FAILED;
  memset(pAddress, 0, sizeof *pAddress);
  pAddress->nLength = (w.size + 1u) / 2u;
  memcpy(pAddress->address, w.bytes, w.size);
  return ERR_OK;
}
