// The router: instances and their interfaces from the settings, registration
// of the block drivers' interfaces, the routing step, local delivery, the
// send queue and broadcast loop detection. The address protocol is in
// CmpRouterAddress.cpp, the translations between instances in
// CmpRouterParallel.cpp.
#include <stdarg.h>
#include <string.h>

#include "CMUtils.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpRouterInternal.h"
#include "CmpSettings.h"
#include "SysMem.h"
#include "SysSem.h"
#include "SysTime.h"

// Moves packets between the interfaces of this node's router instances and its local receivers.
// RouterInit builds the records from the settings, and registration later binds a driver to one of
// them by name. A packet enters through RouterHandleData from a driver or through RouterSend from
// this node; both lead to RouterProcessPacket, which delivers it, sends it on through
// RouterSendOnInterface or passes it to another instance. What a driver has no buffer for is
// queued and retried by RouterCommCycle. Records, queues and the loop table are shared under
// hLock, which the internal helpers expect to be held.
ROUTER_STATE g_router;

void RouterLog(RTS_UI32 ulClass, RTS_UI32 ulErrorId, RTS_UI32 ulInfoId, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  LogAddV(STD_LOGGER, CMPID_CmpRouter, ulClass, ulErrorId, ulInfoId, pszFormat, args);
  va_end(args);
}

// Writes the address as hexadecimal words in byte order, joined by colons: the bytes 00 05 03 01
// give 0005:0301.
void RouterLogOwnAddress(const ROUTER_INSTANCE* r) {
  char text[ROUTER_OWN_ADDRESS_LOG_SIZE];
  CMUtlsnprintf(text, sizeof text, "Setting router <instance>%d</instance> address to <address>(", r->iIndex);
  const RTS_UI8* bytes = reinterpret_cast<const RTS_UI8*>(r->ownAddress.address);
  // Capped at the array size, so a length that is too large cannot lead the loop past the address.
  const RTS_UI32 words = r->ownAddress.nLength <= MAX_NODEADDR_LEN ? r->ownAddress.nLength : MAX_NODEADDR_LEN;
  for (RTS_UI32 w = 0; w < words; w++) {
    // Room for a colon, four digits and the end null.
    char word[8];
    CMUtlsnprintf(word, sizeof word, w == 0 ? "%02x%02x" : ":%02x%02x", bytes[2 * w], bytes[2 * w + 1]);
    CMUtlSafeStrCat(text, sizeof text, word);
  }
  CMUtlSafeStrCat(text, sizeof text, ")</address>");
  RouterLog(LOG_INFO, ERR_OK, 1, "%s", text);
}

namespace {

// Stands for "no handle", both for a driver and for an interface.
constexpr RTS_UI32 kAllOnes = 0xFFFFFFFFu;
constexpr RTS_UI32 kKeySize = 64;

// ---- Settings --------------------------------------------------------------

// An integer setting of the router within bounds.
RTS_I32 ReadInt(const char* pszKey, RTS_I32 iDefault, RTS_I32 iMin, RTS_I32 iMax,
                RTS_UI32 ulRange = SETTG_RANGE_CLAMP) {
  return SettgGetIntValueInRange(ROUTER_SECTION, pszKey, iDefault, iMin, iMax, ulRange, nullptr);
}

// The buffer must hold NETIF_NAME_SIZE bytes. ERR_BUFFERSIZE counts as read, so a name too long
// for the buffer does not fall back to the default.
bool ReadName(const char* pszKey, char* pszValue, const char* pszDefault) {
  RTS_I32 size = NETIF_NAME_SIZE;
  const RTS_RESULT r = SettgGetStringValue(ROUTER_SECTION, pszKey, pszValue, &size, pszDefault, 0);
  if (r != ERR_OK && r != ERR_BUFFERSIZE) CMUtlSafeStrCpy(pszValue, NETIF_NAME_SIZE, pszDefault);
  return r == ERR_OK || r == ERR_BUFFERSIZE;
}

// An interval setting in seconds, stored in ms; -1 when not configured.
RTS_I32 ReadInterval(const char* pszKey) {
  // The upper bound keeps the product with 1000 inside 32 bits: 2147483 s become 2147483000 ms. A
  // setting of 0 stays 0 and turns the address protocol off on that interface, while -1 leaves the
  // choice to the interface type.
  const RTS_I32 seconds = ReadInt(pszKey, -1, -1, INT32_MAX / 1000, SETTG_RANGE_DEFAULT_BELOW);
  return seconds < 0 ? -1 : seconds * 1000;
}

// ---- Records ----------------------------------------------------------------

void FreeQueue(ROUTER_NETIF* pIf) {
  // The node-wide count must follow each queue, because RouterCommCycle skips its retry when that
  // count is 0.
  for (RTS_I32 i = 0; i < pIf->iQueued; i++) MemPoolPutBlock(pIf->apQueue[i]);
  g_router.iQueuedPackets -= pIf->iQueued;
  pIf->iQueued = 0;
}

// Brings a record to its unused state. The empty driver name tells ChooseRecord that no interface
// has held the record yet.
void InitInterface(ROUTER_NETIF* pIf, RTS_UI32 ulHandle) {
  memset(pIf, 0, sizeof *pIf);
  pIf->ulHandle = ulHandle;
  pIf->reg.ulDriverHandle = kAllOnes;
  // 0 is a valid configured interval, so "not configured" needs a value of its own.
  pIf->iConfiguredInterval = -1;
}

// The order matters: queued packets go back while the records and the pool still exist, the subnet
// arrays go before the instances that point to them, and the pool goes last. Pointers and counts
// are reset, so a second call finds nothing to free.
void FreeInstances() {
  if (g_router.pInstances) {
    RouterForEachInterface([](ROUTER_INSTANCE*, ROUTER_NETIF* pIf) { FreeQueue(pIf); });
    for (RTS_I32 n = 0; n < g_router.iInstances; n++)
      if (g_router.pInstances[n].pSubnets) SysMemFreeData(ROUTER_COMPONENT_NAME, g_router.pInstances[n].pSubnets);
    SysMemFreeData(ROUTER_COMPONENT_NAME, g_router.pInstances);
  }
  g_router.pInstances = nullptr;
  g_router.iInstances = g_router.iConfigured = 0;
  if (g_router.hPacketPool != RTS_INVALID_HANDLE) MemPoolDelete(g_router.hPacketPool, ROUTER_COMPONENT_NAME);
  g_router.hPacketPool = RTS_INVALID_HANDLE;
}

// The interval an interface type gets without a configured one.
RTS_UI32 DefaultInterval(RTS_UI16 usType) {
  // NETIF_TYPE_TCP and the types from NETIF_TYPE_UDP to 7 get 0, which leaves the address protocol
  // off; the others take part in it.
  return (usType == NETIF_TYPE_TCP || (usType >= NETIF_TYPE_UDP && usType <= 7)) ? 0
                                                                                 : ROUTER_DEFAULT_UPDATE_INTERVAL_MS;
}

bool StartsWith(const char* psz, const char* pszPrefix) { return strncmp(psz, pszPrefix, strlen(pszPrefix)) == 0; }

bool SameName(const char* a, const char* b) { return strncmp(a, b, NETIF_NAME_SIZE) == 0; }

// The own address from the main network's driver address, right-aligned in
// whole words.
bool FormOwnAddress(ROUTER_INSTANCE* r) {
  const NET_ADDRESS& driver = r->mainNet.reg.ownAddress;
  // Rounded up to whole words: a 3-byte driver address takes 2 words and is copied to byte offset
  // 4 - 3 = 1, behind a leading zero byte.
  const RTS_UI32 words = (driver.nLength + 1u) / 2u;
  // An empty driver address gives 0 words and is refused. The test comes before the own address is
  // touched, so a refusal leaves it as it was.
  if (driver.nLength > MAX_NETADDR_LEN || words == 0 || words > MAX_NODEADDR_LEN) return false;
  memset(&r->ownAddress, 0, sizeof r->ownAddress);
  r->ownAddress.nLength = words;
  memcpy(reinterpret_cast<RTS_UI8*>(r->ownAddress.address) + (2u * words - driver.nLength), driver.address,
         driver.nLength);
  return true;
}

// ---- Registration ------------------------------------------------------------

// The record a new interface of this name takes, and its instance.
ROUTER_NETIF* ChooseRecord(const char* pszName, ROUTER_INSTANCE** ppInstance) {
  // A re-registration keeps its record.
  ROUTER_NETIF* found = nullptr;
  // A record keeps its driver's name after unregistering, so an interface that comes back gets its
  // old handle again.
  RouterForEachInterface([&](ROUTER_INSTANCE* r, ROUTER_NETIF* pIf) {
    if (!found && SameName(pIf->reg.szName, pszName)) {
      found = pIf;
      *ppInstance = r;
    }
  });
  if (found) return found;

  const bool ether = StartsWith(pszName, ROUTER_ETHER_PREFIX);
  // The wildcard entry takes a single Ethernet interface: once the record holds a driver name, the
  // wildcard no longer matches here.
  auto takesAnyEther = [&](const ROUTER_NETIF* pIf) {
    return ether && SameName(pIf->szConfiguredName, ROUTER_ANY_ETHER) && pIf->reg.szName[0] == 0;
  };
  // The configured instances by name.
  for (RTS_I32 n = 0; n < g_router.iConfigured; n++) {
    ROUTER_INSTANCE* r = &g_router.pInstances[n];
    // The main networks of the configured instances are searched before the subnets, so a name
    // configured as both becomes a main network.
    if (SameName(r->mainNet.szConfiguredName, pszName) || takesAnyEther(&r->mainNet)) {
      *ppInstance = r;
      return &r->mainNet;
    }
  }
  for (RTS_I32 n = 0; n < g_router.iConfigured; n++) {
    ROUTER_INSTANCE* r = &g_router.pInstances[n];
    for (RTS_I32 m = 0; m < r->iSubnets; m++)
      if (r->pSubnets[m].szConfiguredName[0] != 0 && SameName(r->pSubnets[m].szConfiguredName, pszName)) {
        *ppInstance = r;
        return &r->pSubnets[m];
      }
  }
  // A free main network: the first one that never had a name, else the one
  // unregistered longest ago, instance 0 last.
  const RTS_UI32 now = SysTimeGetMs();
  ROUTER_INSTANCE* best = nullptr;
  for (RTS_I32 n = 0; n < g_router.iInstances; n++) {
    ROUTER_INSTANCE* r = &g_router.pInstances[n];
    ROUTER_NETIF* pIf = &r->mainNet;
    if (pIf->bRegistered) continue;
    // A main network configured for some other name stays reserved for it.
    if (!(pIf->szConfiguredName[0] == 0 || (ether && SameName(pIf->szConfiguredName, ROUTER_ANY_ETHER)))) continue;
    // Ends the search at once, for instance 0 as well; its last place counts among records that
    // have had a name.
    if (pIf->reg.szName[0] == 0) {
      best = r;
      break;
    }
    // A later candidate replaces instance 0 whatever its age. Otherwise the ages decide: at 5000,
    // unregister times of 1000 and 4000 give ages of 4000 and 1000, so the first is kept. The
    // unsigned difference stays right when the counter wraps.
    if (best == nullptr || (best->iIndex == 0) || (now - pIf->ulUnregisterTime > now - best->mainNet.ulUnregisterTime))
      best = r;
  }
  // The main networks are then all registered or reserved.
  if (best == nullptr) return nullptr;
  *ppInstance = best;
  return &best->mainNet;
}

// ---- Routing ---------------------------------------------------------------------

// The destination inside an address part: the driver address of pIf from
// byte D of the part, its first byte with the index nibble cleared when the
// interface's mask says so. False when it does not lie inside the part.
bool TakeDriverAddress(const RTS_UI8* pPart, RTS_UI32 ulPartBytes, const ROUTER_NETIF* pIf, NET_ADDRESS* pDest) {
  const RTS_UI32 length = pIf->reg.ownAddress.nLength;
  const RTS_I32 start = pIf->iAddressStart;
  // The start is negative when the driver address has more bytes than its words can hold: 1 word
  // and 3 bytes give 2 - 3 = -1. It is tested before the cast, which would turn it into a huge
  // number.
  if (length > MAX_NETADDR_LEN || start < 0 || static_cast<RTS_UI32>(start) + length > ulPartBytes) return false;
  pDest->nLength = length;
  memcpy(pDest->address, pPart + start, length);
  // With start 0 and mask 0xF0, the bytes 3A 21 give the driver address 0A 21; the 3 was the
  // subnet index.
  if (length > 0) pDest->address[0] = static_cast<RTS_UI8>(pDest->address[0] & ~pIf->byNibbleMask);
  return true;
}

// The route of an absolute receiver that is not this node: an interface of
// this instance and the destination on it, or another instance.
RTS_RESULT GetRoute(ROUTER_INSTANCE* r, const ROUTER_ADDRESS& receiver, NET_ADDRESS* pDest, ROUTER_NETIF** ppIf,
                    ROUTER_INSTANCE** ppOther) {
  if (receiver.type != AT_ABSOLUTE) CMUTL_ASSERT_PRINT(__FILE__, "addrReceiver.type == AT_ABSOLUTE");
  const RTS_UI8* bytes = reinterpret_cast<const RTS_UI8*>(receiver.pAddress);
  const RTS_UI32 receiverBytes = 2u * receiver.nLength;
  const RTS_UI32 own = r->ownAddress.nLength;
  // A receiver that is longer than the own address and begins with it lies below this node, or in
  // another of its instances. The rest is reached through the main network.
  if (receiver.nLength > own && RouterBeginsWith(bytes, r->ownAddress)) {
    if (own > MAX_NODEADDR_LEN) return ERR_PARAMETER;
    // The nibble right behind the own address selects the way: from iParallelOffset on it names an
    // instance, below that a subnet. With an offset of 8, 0xA is instance 2 and 0x3 is subnet 3.
    const RTS_I32 nibble = bytes[2 * own] >> 4;
    if (nibble >= g_router.iParallelOffset) {
      const RTS_I32 t = nibble - g_router.iParallelOffset;
      if (t >= g_router.iInstances) return ERR_NET_PACKET_REFUSED;
      ROUTER_INSTANCE* other = &g_router.pInstances[t];
      const RTS_UI32 length = other->mainNet.reg.ownAddress.nLength;
      if (length > MAX_NETADDR_LEN || own >= MAX_NODEADDR_LEN) return ERR_NO_BUFFER;
      // The other instance's driver address must fit into what follows the own prefix.
      if (2u * own + length > receiverBytes) return ERR_NET_PACKET_REFUSED;
      // No destination: the translation for that instance takes the packet
      // on (RouterTranslateUnicast).
      *ppOther = other;
      return ERR_OK;
    }
    if (nibble < r->iSubnets) {
      ROUTER_NETIF* sub = &r->pSubnets[nibble];
      if (!sub->bRegistered) return ERR_NET_PACKET_REFUSED;
      if (sub->reg.ownAddress.nLength > MAX_NETADDR_LEN) return ERR_NO_BUFFER;
      // A longer receiver is fine, since the words behind this subnet's part belong to nodes
      // further down. A shorter one names no node on the subnet.
      if (own + static_cast<RTS_UI32>(sub->iAddressWords) > receiver.nLength) return ERR_NET_PACKET_REFUSED;
      if (!TakeDriverAddress(bytes + 2 * own, 2u * sub->iAddressWords, sub, pDest)) return ERR_NET_PACKET_REFUSED;
      *ppIf = sub;
      return ERR_OK;
    }
    return ERR_NET_PACKET_REFUSED;
  }
  // Up through the main network.
  ROUTER_NETIF* main = &r->mainNet;
  if (!main->bRegistered) return ERR_NET_PACKET_REFUSED;
  // A known parent takes the packet, whatever the receiver. Without one, the leading words of the
  // receiver are read as a driver address on the main network, and the packet goes straight there.
  if (r->parentNetAddress.nLength != 0) {
    *pDest = r->parentNetAddress;
  } else {
    if (main->reg.ownAddress.nLength > MAX_NETADDR_LEN) return ERR_NO_BUFFER;
    if (!TakeDriverAddress(bytes, receiverBytes, main, pDest)) return ERR_NET_PACKET_REFUSED;
  }
  *ppIf = main;
  return ERR_OK;
}

// Copies the packet, as the caller's buffer can be gone before the retry: RouterSend builds its
// packet on the stack. A full queue, an oversized packet or an exhausted pool gives ERR_NO_BUFFER
// and leaves the queue unchanged.
RTS_RESULT QueuePacket(ROUTER_NETIF* pIf, NET_ADDRESS dest, const RTS_UI8* pPacket, RTS_UI32 ulSize) {
  if (pIf->iQueued >= ROUTER_QUEUE_MAX || ulSize > ROUTER_MAX_PACKET_SIZE) return ERR_NO_BUFFER;
  auto* q = static_cast<ROUTER_QUEUED_PACKET*>(MemPoolGetBlock(g_router.hPacketPool, nullptr));
  if (q == nullptr) return ERR_NO_BUFFER;
  q->receiver = dest;
  q->ulQueueTime = SysTimeGetMs();
  q->ulSize = ulSize;
  memcpy(q->abyPacket, pPacket, ulSize);
  pIf->apQueue[pIf->iQueued++] = q;
  g_router.iQueuedPackets++;
  return ERR_OK;
}

// Moves the later packets forward, which keeps their order. The block is back in the pool
// afterwards, so pointers to it must not be used any more.
void DropQueued(ROUTER_NETIF* pIf, RTS_I32 i) {
  MemPoolPutBlock(pIf->apQueue[i]);
  for (RTS_I32 j = i + 1; j < pIf->iQueued; j++) pIf->apQueue[j - 1] = pIf->apQueue[j];
  pIf->iQueued--;
  g_router.iQueuedPackets--;
}

// Strips the header and calls the receiver of the service. The caller holds the router lock. It is
// given up for ROUTER_SERVICE_CHANNEL, and a non-null pLockLeft is then set to tell the caller
// that the lock is no longer held.
RTS_RESULT DeliverLocal(ROUTER_INSTANCE* r, ROUTER_NETIF* pFrom, ROUTER_ADDRESS receiver, ROUTER_ADDRESS sender,
                        NET_ADDRESS senderNet, const RTS_UI8* pPacket, RTS_UI32 ulSize, RTS_UI32 ulHeaderSize,
                        bool* pLockLeft) {
  const ROUTERPKGHEADER* h = reinterpret_cast<const ROUTERPKGHEADER*>(pPacket);
  const RTS_UI8 service = h->byServiceId;
  // Packets that this node sends to itself have no interface they came in on.
  const RTS_UI32 ulInterface = pFrom ? pFrom->ulHandle : ROUTER_INVALID_INTERFACE;
  const RTS_UI8* payload = pPacket + ulHeaderSize;
  RTS_UI32 size = ulSize - ulHeaderSize;

  // The prefix value goes to the receivers of ROUTER_SERVICE_NAME_ANSWER and
  // ROUTER_SERVICE_CHANNEL.
  const RTS_UI8* prefixed = payload;
  RTS_UI32 prefixedSize = size;
  RTS_UI16 prefix = 0;
  if (h->byFlags & ROUTER_FLAG_PREFIX) {
    // A flagged payload too short for the value is passed on as prefix 1 with no data.
    if (size < 2) {
      prefix = 1;
      prefixedSize = 0;
    } else {
      // The high byte comes first: 01 2C gives 300.
      prefix = static_cast<RTS_UI16>(payload[0] << 8 | payload[1]);
      prefixed += 2;
      prefixedSize -= 2;
    }
  }

  switch (service) {
    case ROUTER_SERVICE_ADDRESS_REQUEST:
    case ROUTER_SERVICE_ADDRESS_NOTIFICATION: {
      // The address protocol runs only on interfaces with address updates.
      if (pFrom == nullptr || pFrom->ulUpdateInterval == 0) return ERR_OK;
      const RTS_RESULT result = RouterHandleAddressPacket(r, pFrom, service, senderNet, payload, size);
      if (result == ERR_NO_BUFFER) {
        // The answer waits for the next update of this interface, in the
        // next cycle.
        const RTS_UI32 now = SysTimeGetMs();
        // One ms further back than the interval, so that the interval has run out by now.
        pFrom->ulLastUpdate = now - pFrom->ulUpdateInterval - 1;
        g_router.ulLastUpdateRun = now - ROUTER_UPDATE_RUN_PERIOD_MS - 1;
      }
      // Other failures become ERR_OK, so RouterProcessPacket keeps the broadcast's id and does not
      // accept a repetition.
      return result == ERR_NET_SERVICE_NOT_HANDLED ? result : ERR_OK;
    }
    case ROUTER_SERVICE_NAME_REQUEST:
      if (g_router.pfNameRequest == nullptr) return ERR_NET_SERVICE_NOT_HANDLED;
      // This receiver has no prefix parameter, so it gets the payload as it came, prefix bytes
      // included.
      return g_router.pfNameRequest(r, ulInterface, service, h->byMessageId, sender, receiver, payload, size);
    case ROUTER_SERVICE_NAME_ANSWER:
      if (g_router.pfNameAnswer == nullptr) return ERR_NET_SERVICE_NOT_HANDLED;
      return g_router.pfNameAnswer(r, ulInterface, service, h->byMessageId, sender, receiver, prefixed, prefixedSize,
                                   prefix);
    case ROUTER_SERVICE_CHANNEL: {
      if (g_router.pfChannel == nullptr) return ERR_NET_SERVICE_NOT_HANDLED;
      // The channel layer takes its own locks and may send: it runs without
      // the router lock.
      SysSemLeave(g_router.hLock);
      const RTS_RESULT result =
          g_router.pfChannel(r, ulInterface, service, h->byMessageId, sender, receiver, prefixed, prefixedSize, prefix);
      // Without pLockLeft the lock is taken again, because such a caller still counts on holding
      // it and gives it back itself.
      if (pLockLeft != nullptr) *pLockLeft = true;
      else SysSemEnter(g_router.hLock);
      return result;
    }
    default:
      return ERR_NET_SERVICE_NOT_HANDLED;
  }
}

}  // namespace

// ---- Shared with the other files ---------------------------------------------------

RTS_RESULT RouterSendOnInterface(ROUTER_NETIF* pIf, NET_ADDRESS dest, const RTS_UI8* pPacket, RTS_UI32 ulSize,
                                 RTS_UI32 bQueue) {
  // Unregistering clears the send function, so a record without a driver is caught here.
  if (!pIf->bRegistered || pIf->reg.pfSend == nullptr) return ERR_NET_PACKET_REFUSED;
  ROUTER_ADDRESS receiver, sender;
  // Packets built or translated on this node have not passed the checks of RouterHandleData, so
  // the header and addresses are tested here before the driver gets them.
  if (RouterParseHeader(pPacket, ulSize, &receiver, &sender, nullptr) != ERR_OK ||
      !RouterAdmitPacket(pPacket, receiver, sender))
    return ERR_NET_PACKET_REFUSED;
  const RTS_UI16 type = pIf->reg.usType;
  // A packet for one node must not reach the whole network, so an absolute receiver with a
  // broadcast driver address is refused. Real broadcasts (length 0) and interface types 2 and 3
  // are exempt.
  if (receiver.type == AT_ABSOLUTE && receiver.nLength != 0 && type != 2 && type != 3 &&
      RouterIsBroadcastAddress(&dest, pIf->reg.ulAddressBits, type))
    return ERR_NET_PACKET_REFUSED;
  // Behind packets already waiting, to keep the order.
  if (bQueue && pIf->iQueued > 0) return QueuePacket(pIf, dest, pPacket, ulSize);
  const RTS_RESULT r = pIf->reg.pfSend(pIf->reg.ulDriverHandle, dest, pPacket, ulSize);
  // Other driver errors go straight back to the caller. Without bQueue, so does ERR_NO_BUFFER, and
  // the caller has to try again itself.
  if (r == ERR_NO_BUFFER && bQueue) return QueuePacket(pIf, dest, pPacket, ulSize);
  return r;
}

// A handle is the address of an instance record. It is compared with the existing records and not
// followed, so a stale or foreign handle gives null.
ROUTER_INSTANCE* RouterInstanceOf(RTS_HANDLE hRouter) {
  if (!g_router.bInitialised || g_router.iInstances == 0) return nullptr;
  // A missing handle means instance 0; callers that insist on a named instance test for it first.
  if (hRouter == nullptr || hRouter == RTS_INVALID_HANDLE) return &g_router.pInstances[0];
  for (RTS_I32 n = 0; n < g_router.iInstances; n++)
    if (hRouter == &g_router.pInstances[n]) return &g_router.pInstances[n];
  return nullptr;
}

ROUTER_NETIF* RouterGetSubnetByHandle(RTS_UI32 ulInterfaceHandle, ROUTER_INSTANCE** ppInstance) {
  if (!g_router.bInitialised) return nullptr;
  // Splits the handle the way RouterInit put it together: 0x00020003 is subnet 3 of instance 2.
  const RTS_UI32 n = ulInterfaceHandle >> 16, m = ulInterfaceHandle & 0xFFFFu;
  if (n >= static_cast<RTS_UI32>(g_router.iInstances)) return nullptr;
  ROUTER_INSTANCE* r = &g_router.pInstances[n];
  ROUTER_NETIF* pIf = nullptr;
  if (m == ROUTER_MAINNET_SUBNET_INDEX) pIf = &r->mainNet;
  else if (m < static_cast<RTS_UI32>(r->iSubnets)) pIf = &r->pSubnets[m];
  // A handle whose interface has been unregistered counts as unknown, which is also why a second
  // unregistration fails.
  if (pIf == nullptr || !pIf->bRegistered) return nullptr;
  if (ppInstance) *ppInstance = r;
  return pIf;
}

bool RouterIsBroadcastAddress(const NET_ADDRESS* pAddress, RTS_UI32 ulAddressBits, RTS_UI16 usType) {
  RTS_UI32 bits = ulAddressBits;
  if (usType == NETIF_TYPE_UDP && bits > 2) bits -= 2;  // the port-index bits
  // With a single bit, address 1 would be taken for a broadcast, so such a network has no
  // broadcast address here.
  if (bits == 1) return false;
  // An address too long, or too short for its bits, counts as a broadcast. Registration relies on
  // this to refuse it, and so does RouterSendOnInterface for a packet to one node.
  if (pAddress->nLength > MAX_NETADDR_LEN || pAddress->nLength < (bits + 7u) / 8u) return true;
  // The lowest bits, counted from the last byte, all ones.
  const RTS_UI8* last = pAddress->address + pAddress->nLength - 1;
  // With 12 bits, the last byte must be FF and the low half of the byte before it F, so 0F FF and
  // 3F FF both count as broadcasts.
  for (; bits >= 8; bits -= 8, last--)
    if (*last != 0xFF) return false;
  // Covers the bits left over from whole bytes: 4 bits give the mask 0x0F.
  const RTS_UI8 mask = static_cast<RTS_UI8>((1u << bits) - 1u);
  return (*last & mask) == mask;
}

// Tests and records in one step: a new id is stored at once, so the same broadcast arriving over
// another network is recognised.
bool RouterBroadcastSeen(RTS_UI16 usBroadcastId) {
  const RTS_UI32 now = SysTimeGetMs();
  RTS_I32 freeEntry = -1, oldest = 0;
  for (RTS_I32 i = 0; i < ROUTER_LOOP_ENTRIES; i++) {
    ROUTER_LOOP_ENTRY& e = g_router.aLoop[i];
    // Id 0 marks a free entry, so a broadcast with id 0 is not recognised as repeated. The
    // unsigned time difference holds across a wrap of the counter.
    const bool live = e.usBroadcastId != 0 && now - e.ulTime <= ROUTER_LOOP_LIFETIME_MS;
    if (live && e.usBroadcastId == usBroadcastId) return true;
    if (!live) freeEntry = i;
    else if (now - e.ulTime > now - g_router.aLoop[oldest].ulTime) oldest = i;
  }
  // The oldest entry gives way when there is no free one. The table then forgets that id early,
  // and a repetition of it would pass as new.
  ROUTER_LOOP_ENTRY& e = g_router.aLoop[freeEntry >= 0 ? freeEntry : oldest];
  e.usBroadcastId = usBroadcastId;
  e.ulTime = now;
  return false;
}

// Asks without recording, unlike RouterBroadcastSeen.
bool RouterBroadcastLive(RTS_UI16 usBroadcastId) {
  const RTS_UI32 now = SysTimeGetMs();
  for (const ROUTER_LOOP_ENTRY& e : g_router.aLoop)
    if (e.usBroadcastId == usBroadcastId && now - e.ulTime <= ROUTER_LOOP_LIFETIME_MS) return true;
  return false;
}

// Id 0 frees the entry, so RouterBroadcastSeen takes the same id as new the next time.
void RouterBroadcastForget(RTS_UI16 usBroadcastId) {
  for (ROUTER_LOOP_ENTRY& e : g_router.aLoop)
    if (e.usBroadcastId == usBroadcastId) e.usBroadcastId = 0;
}

// Classifies the receiver, updates the hop field and then delivers, sends on or spreads the
// packet. The caller holds the router lock. The packet is changed in place, so it must be
// writable. A null pFrom marks a packet of this node itself.
RTS_RESULT RouterProcessPacket(ROUTER_INSTANCE* pInstance, ROUTER_NETIF* pFrom, const ROUTER_ADDRESS& receiver,
                               const ROUTER_ADDRESS& sender, const NET_ADDRESS& senderNet, RTS_UI8* pPacket,
                               RTS_UI32 ulSize, RTS_UI32 ulHeaderSize, RTS_UI32 bQueue, bool* pLockLeft) {
  enum { kLocal, kBroadcast, kUnicast } kind = kUnicast;
  NET_ADDRESS dest = {};
  ROUTER_NETIF* pOut = nullptr;
  ROUTER_INSTANCE* pOther = nullptr;
  const RTS_UI8* receiverBytes = reinterpret_cast<const RTS_UI8*>(receiver.pAddress);

  if (receiver.type == AT_ABSOLUTE) {
    if (receiver.nLength == 0) {
      kind = kBroadcast;
    } else if (receiver.nLength == pInstance->ownAddress.nLength &&
               RouterBeginsWith(receiverBytes, pInstance->ownAddress)) {
      kind = kLocal;
    } else {
      const RTS_RESULT r = GetRoute(pInstance, receiver, &dest, &pOut, &pOther);
      if (r != ERR_OK) return r;
    }
  } else if (receiver.type == AT_RELATIVE) {
    RTS_I32 offset = receiver.iRelativeOffset;
    // The offset counts the receiver words already used up on the way; when it reaches the length,
    // this node is the receiver.
    if (offset < 0 || static_cast<RTS_UI32>(offset) > receiver.nLength) return ERR_NET_PACKET_REFUSED;
    if (static_cast<RTS_UI32>(offset) == receiver.nLength) {
      kind = kLocal;
    } else {
      const RTS_I32 index = receiverBytes[2 * offset] >> 4;
      if (index >= pInstance->iSubnets) return ERR_NET_PACKET_REFUSED;
      ROUTER_NETIF* sub = &pInstance->pSubnets[index];
      // What remains of the path must be exactly this subnet's words. With length 3, offset 1 and
      // 2 words it fits, and the offset moves to 3, so the next node finds it at the end and takes
      // the packet as local.
      if (!sub->bRegistered || static_cast<RTS_UI32>(offset + sub->iAddressWords) != receiver.nLength)
        return ERR_NET_PACKET_REFUSED;
      if (!TakeDriverAddress(receiverBytes + 2 * offset, 2u * sub->iAddressWords, sub, &dest))
        return ERR_NET_PACKET_REFUSED;
      pOut = sub;
      offset += sub->iAddressWords;
    }
    // With a relative receiver the hop bits carry the offset, so the hop limit below applies to
    // absolute receivers.
    pPacket[1] = static_cast<RTS_UI8>((pPacket[1] & ROUTER_HEADER_LENGTH_MASK) | (offset & 0x1F) << ROUTER_HOPS_SHIFT);
  } else {
    RouterLog(LOG_DEBUG, ERR_OK, 2, "Invalid addressType <type>%d</type>", static_cast<int>(receiver.type));
    return ERR_FAILED;
  }

  bool forward = true;
  if (receiver.type == AT_ABSOLUTE) {
    // A count of 2 becomes 1 and the packet travels on; 1 becomes 0, which still allows local
    // delivery but no sending on. A count of 0 is left alone, as lowering it would wrap.
    RTS_UI32 hops = pPacket[1] >> ROUTER_HOPS_SHIFT;
    if (hops != 0) {
      hops--;
      pPacket[1] = static_cast<RTS_UI8>((pPacket[1] & ROUTER_HEADER_LENGTH_MASK) | hops << ROUTER_HOPS_SHIFT);
    }
    forward = hops != 0;
  }

  if (kind == kLocal)
    return DeliverLocal(pInstance, pFrom, receiver, sender, senderNet, pPacket, ulSize, ulHeaderSize, pLockLeft);

  if (kind == kUnicast) {
    if (!forward) return ERR_OK;  // hop limit reached: dropped
    if (pOther != nullptr) {
      // Another instance of this node: translated for it and routed there.
      ROUTER_TRANSLATION translated;
      if (RouterTranslateUnicast(pInstance, pOther, pPacket, ulSize, ulHeaderSize, receiver, sender, &translated) !=
          ERR_OK)
        return ERR_NET_PACKET_REFUSED;
      // The translated packet lives in this stack frame, which is long enough because queueing
      // copies it. The interface of arrival stays the original one.
      return RouterProcessPacket(pOther, pFrom, translated.receiver, translated.sender, senderNet, translated.abyPacket,
                                 translated.ulSize, translated.ulHeaderSize, bQueue, pLockLeft);
    }
    // A packet is not sent back into the main network it came from, where it could bounce between
    // this node and the parent. Sending it back out on a subnet is allowed.
    if (!pOut->bRegistered || (pOut == pFrom && RouterIsMainNet(pOut))) return ERR_NET_PACKET_REFUSED;
    return RouterSendOnInterface(pOut, dest, pPacket, ulSize, bQueue);
  }

  // Broadcast.
  const bool withId = 2u * (pPacket[1] & ROUTER_HEADER_LENGTH_MASK) == sizeof(ROUTERPKGHEADER2);
  // The id lies in bytes 6 and 7, high byte first. It counts when the header length, kept in units
  // of 2 bytes, equals the size of ROUTERPKGHEADER2, because a shorter header has other data
  // there.
  const RTS_UI16 id = static_cast<RTS_UI16>(pPacket[6] << 8 | pPacket[7]);
  const bool checked = withId && g_router.iLoopDetection != 0;
  // Has to come before forwarding; in a ring of networks the same broadcast would otherwise be
  // sent round until its hops run out.
  if (checked && RouterBroadcastSeen(id)) return ERR_OK;
  if (forward) {
    const NET_ADDRESS everyone = {};
    for (RTS_I32 m = 0; m < pInstance->iSubnets; m++) {
      ROUTER_NETIF* sub = &pInstance->pSubnets[m];
      // The result is not looked at, so an interface that refuses the packet does not keep it from
      // the others.
      if (sub->bRegistered && sub != pFrom) RouterSendOnInterface(sub, everyone, pPacket, ulSize, 1);
    }
    if (pInstance->mainNet.bRegistered && &pInstance->mainNet != pFrom)
      RouterSendOnInterface(&pInstance->mainNet, everyone, pPacket, ulSize, 1);
  }
  // Leaving out the channel service also keeps the lock held here, since DeliverLocal gives it up
  // for that service alone.
  if (pPacket[3] != ROUTER_SERVICE_CHANNEL) {
    const RTS_RESULT r =
        DeliverLocal(pInstance, pFrom, receiver, sender, senderNet, pPacket, ulSize, ulHeaderSize, nullptr);
    // With the listed errors the id is kept, as the same packet would fail in the same way again.
    if (checked && r != ERR_OK && r != ERR_NET_PACKET_TOO_SHORT && r != ERR_NET_SERVICE_NOT_HANDLED &&
        r != ERR_NET_UNSUPPORTED_VERSION)
      RouterBroadcastForget(id);  // a repetition is accepted
  }
  // The networks of the other instances ("EnableParallelRouting" 1: every
  // broadcast, 2: those of this node).
  const bool parallel = g_router.iParallelRouting == 1 || (g_router.iParallelRouting == 2 && pFrom == nullptr);
  if (forward && parallel) {
    const NET_ADDRESS everyone = {};
    for (RTS_I32 n = 0; n < g_router.iInstances; n++) {
      ROUTER_INSTANCE* other = &g_router.pInstances[n];
      // Instances beyond the configured ones take part once a driver holds their main network.
      if (other == pInstance || !(n < g_router.iConfigured || other->mainNet.bRegistered)) continue;
      ROUTER_TRANSLATION translated;
      // The packet is translated anew for each target instance; if that fails, the loop goes on
      // with the next one.
      if (RouterTranslateBroadcast(pInstance, other, pPacket, ulSize, ulHeaderSize, receiver, sender, &translated) !=
          ERR_OK)
        continue;
      if (other->mainNet.bRegistered)
        RouterSendOnInterface(&other->mainNet, everyone, translated.abyPacket, translated.ulSize, 1);
      for (RTS_I32 m = 0; m < other->iSubnets; m++) {
        ROUTER_NETIF* sub = &other->pSubnets[m];
        if (sub->bRegistered && sub != pFrom)
          RouterSendOnInterface(sub, everyone, translated.abyPacket, translated.ulSize, 1);
      }
    }
  }
  return ERR_OK;
}

// ---- Stages ------------------------------------------------------------------

RTS_RESULT RouterInit(void) {
  RTS_RESULT lockResult = ERR_OK;
  // Wipes the state of an earlier run, handles included, so RouterExit must have released them
  // before.
  g_router = ROUTER_STATE{};
  g_router.hLock = SysSemCreate(&lockResult);
  const RTS_UI32 now = SysTimeGetMs();
  // Dated back beyond their lifetime, so the empty entries do not look recent.
  for (ROUTER_LOOP_ENTRY& e : g_router.aLoop) e.ulTime = now - ROUTER_LOOP_LIFETIME_MS - 1;

  RTS_I32 instances = ReadInt(ROUTER_KEY_MAX_ROUTERS, ROUTER_MAX_INSTANCES, 1, ROUTER_MAX_INSTANCES);
  // Any value but 0 keeps the loop detection on.
  SettgGetIntValue(ROUTER_SECTION, ROUTER_KEY_LOOP_DETECTION, &g_router.iLoopDetection, 1, 0);
  g_router.iParallelRouting = ReadInt(ROUTER_KEY_PARALLEL_ROUTING, 2, 0, 2);

  char key[kKeySize];
  char name[NETIF_NAME_SIZE];
  RTS_I32 configured = 0, maxSubnets = 0;
  RTS_I32 subnetsOf[ROUTER_MAX_INSTANCES] = {};
  for (RTS_I32 n = 0; n < instances; n++) {
    CMUtlsnprintf(key, sizeof key, "%d.%s", n, ROUTER_WORD_MAINNET);
    ReadName(key, name, "");
    // The first instance without a main network name ends the list: with no name for 2, the
    // settings of 3 are not read. Instance 0 counts as configured even without a name.
    if (n > 0 && name[0] == 0) break;
    CMUtlsnprintf(key, sizeof key, "%d.%s", n, ROUTER_WORD_NUMSUBNETS);
    // The upper limit is the router's own, logged with its own message.
    RTS_I32 subnets = ReadInt(key, 0, 0, INT32_MAX);
    if (subnets > ROUTER_MAX_SUBNETS) {
      RouterLog(LOG_WARNING, ERR_OK, 14,
                "Number of <subnets>%d</subnets> subnets for router <instance>%d</instance> exceeds the maximum "
                "number.",
                subnets, n);
      subnets = ROUTER_MAX_SUBNETS;
    }
    // The largest subnet count decides below where the instance numbers can start.
    if (subnets > maxSubnets) maxSubnets = subnets;
    subnetsOf[n] = subnets;
    configured = n + 1;
  }
  RTS_I32 offset = ROUTER_DEFAULT_PARALLEL_OFFSET;
  // A subnet index and an instance number share one nibble of the address (see GetRoute), so their
  // ranges must not overlap. With many of either, the default split no longer fits.
  if (instances > 7 || maxSubnets > 8) {
    // The subnets keep their full range; it is the instances that are cut.
    if (instances > ROUTER_MAX_INSTANCES - maxSubnets) {
      instances = ROUTER_MAX_INSTANCES - maxSubnets;
      if (configured > instances) configured = instances;
      RouterLog(LOG_INFO, ERR_OK, 15, "Number of router instances is reduced to <instances>%d</instances>.", instances);
    }
    // Instance numbers begin right behind the highest subnet index: with 10 subnets the offset is
    // 10, and nibble 0xB means instance 1.
    offset = maxSubnets;
  }
  g_router.iParallelOffset = offset;
  RouterLog(LOG_DEBUG, ERR_OK, 19,
            "<instances>%d</instances> router instances configured, first parallel router offset <offset>%d</offset>",
            instances, offset);

  RTS_RESULT result = ERR_OK;
  g_router.pInstances = static_cast<ROUTER_INSTANCE*>(
      SysMemAllocData(ROUTER_COMPONENT_NAME, static_cast<RTS_UI32>(instances * sizeof(ROUTER_INSTANCE)), nullptr));
  if (g_router.pInstances == nullptr) {
    RouterLog(LOG_ERROR, ERR_NO_MEMORY, 3, "Not enough memory to create <numrouter>%d</numrouter> router instances",
              instances);
    // Zero counts keep the loops below away from the missing array.
    instances = configured = 0;
    result = ERR_NO_MEMORY;
  }
  g_router.iInstances = instances;
  g_router.iConfigured = configured;
  for (RTS_I32 n = 0; n < configured; n++) {
    const RTS_I32 subnets = subnetsOf[n];
    if (subnets == 0) continue;
    g_router.pInstances[n].pSubnets = static_cast<ROUTER_NETIF*>(
        SysMemAllocData(ROUTER_COMPONENT_NAME, static_cast<RTS_UI32>(subnets * sizeof(ROUTER_NETIF)), nullptr));
    if (g_router.pInstances[n].pSubnets == nullptr) {
      RouterLog(LOG_ERROR, ERR_NO_MEMORY, 16, "Not enough memory to create subnets for router <instance>%d</instance>",
                n);
      result = ERR_NO_MEMORY;
      continue;
    }
    // Stored once the array exists, because the loops over pSubnets run up to this count.
    g_router.pInstances[n].iSubnets = subnets;
  }

  if (result == ERR_OK) {
    g_router.hPacketPool =
        MemPoolCreateDynamic(ROUTER_COMPONENT_NAME, ROUTER_POOL_BLOCKS, sizeof(ROUTER_QUEUED_PACKET), &result);
    // FreeInstances tests for RTS_INVALID_HANDLE, so a null handle is turned into that.
    if (g_router.hPacketPool == nullptr) g_router.hPacketPool = RTS_INVALID_HANDLE;
  }

  for (RTS_I32 n = 0; n < instances; n++) {
    ROUTER_INSTANCE* r = &g_router.pInstances[n];
    r->iIndex = n;
    char defaultName[NETIF_NAME_SIZE];
    // Without a setting the instances are called Router0, Router1 and so on, the names
    // RouterGetInstanceByName then finds.
    CMUtlsnprintf(defaultName, sizeof defaultName, "%s%d", "Router", n);
    CMUtlsnprintf(key, sizeof key, "%d.%s", n, ROUTER_WORD_NAME);
    ReadName(key, r->szName, defaultName);
    // The own address is one word long until a main network driver registers and FormOwnAddress
    // replaces it.
    r->ownAddress.nLength = 1;
    // The instance goes into the upper 16 bits and the interface into the lower ones;
    // RouterGetSubnetByHandle takes them apart again.
    InitInterface(&r->mainNet, static_cast<RTS_UI32>(n) << 16 | ROUTER_MAINNET_SUBNET_INDEX);
    // Spare instances keep an empty configured name, which lets ChooseRecord give them to
    // interfaces that no setting names.
    if (n < configured) {
      CMUtlsnprintf(key, sizeof key, "%d.%s.%s", n, ROUTER_WORD_MAINNET, ROUTER_WORD_UPDATE_INTERVAL);
      r->mainNet.iConfiguredInterval = ReadInterval(key);
      CMUtlsnprintf(key, sizeof key, "%d.%s", n, ROUTER_WORD_MAINNET);
      ReadName(key, r->mainNet.szConfiguredName, "");
    }
    for (RTS_I32 m = 0; m < r->iSubnets; m++) {
      ROUTER_NETIF* sub = &r->pSubnets[m];
      InitInterface(sub, static_cast<RTS_UI32>(n) << 16 | static_cast<RTS_UI32>(m));
      CMUtlsnprintf(key, sizeof key, "%d.%s.%d.%s", n, ROUTER_WORD_SUBNET, m, ROUTER_WORD_UPDATE_INTERVAL);
      sub->iConfiguredInterval = ReadInterval(key);
      CMUtlsnprintf(key, sizeof key, "%d.%s.%d.%s", n, ROUTER_WORD_SUBNET, m, ROUTER_WORD_INTERFACE);
      ReadName(key, sub->szConfiguredName, "");
    }
  }

  if (result == ERR_OK) {
    g_router.bInitialised = true;
  } else {
    // With bInitialised still false, later calls that test it turn back before they reach the
    // freed records.
    FreeInstances();
    RouterLog(LOG_ERROR, ERR_FAILED, 18, "Router initialization failed");
  }
  return lockResult != ERR_OK ? lockResult : result;
}

RTS_RESULT RouterInit2(void) {
  // The local receivers, offered by name by the components that handle the
  // services; a missing one leaves its service unhandled.
  g_router.pfNameRequest = CMImportOptional<PF_ROUTER_RECEIVER>(ROUTER_RECEIVER_NAME_REQUEST);
  g_router.pfNameAnswer = CMImportOptional<PF_ROUTER_RECEIVER_PREFIX>(ROUTER_RECEIVER_NAME_ANSWER);
  g_router.pfChannel = CMImportOptional<PF_ROUTER_RECEIVER_PREFIX>(ROUTER_RECEIVER_CHANNEL);

  if (!g_router.bInitialised) return ERR_OK;
  SysSemScope lock(g_router.hLock);
  const RTS_UI32 now = SysTimeGetMs();
  // Makes the first cycle run an update: with a period of 1000 and the time at 5000 this is 3999,
  // and 5000 - 3999 = 1001 exceeds the period.
  g_router.ulLastUpdateRun = now - ROUTER_UPDATE_RUN_PERIOD_MS - 1;
  // Gives the unused records a common starting time for the age comparison in ChooseRecord.
  RouterForEachInterface([now](ROUTER_INSTANCE*, ROUTER_NETIF* pIf) { pIf->ulUnregisterTime = now; });
  return ERR_OK;
}

RTS_RESULT RouterInitTasks(void) {
  if (!g_router.bInitialised) return ERR_OK;
  SysSemScope lock(g_router.hLock);
  for (RTS_I32 n = 0; n < g_router.iConfigured; n++)
    if (!g_router.pInstances[n].mainNet.bRegistered)
      RouterLog(LOG_INFO, ERR_NO_OBJECT, 8, "Network interface for mainnet=<mainnet>%s</mainnet> not found",
                g_router.pInstances[n].mainNet.szConfiguredName);
  for (RTS_I32 n = 0; n < g_router.iInstances; n++)
    if (n < g_router.iConfigured || g_router.pInstances[n].mainNet.bRegistered)
      RouterLogOwnAddress(&g_router.pInstances[n]);
  // From now on a registering main network logs its address itself; the loop above has covered
  // those registered earlier.
  g_router.bAddressLog = true;
  return ERR_OK;
}

// Starts the address update when its period is over, then retries the queued packets. With neither
// to do, it returns after a short look under the lock.
RTS_RESULT RouterCommCycle(void) {
  if (!g_router.bInitialised) return ERR_OK;
  bool updateDue;
  {
    SysSemScope lock(g_router.hLock);
    updateDue = SysTimeGetMs() - g_router.ulLastUpdateRun > ROUTER_UPDATE_RUN_PERIOD_MS;
    if (!updateDue && g_router.iQueuedPackets == 0) return ERR_OK;
  }
  if (updateDue) RouterAddressUpdateRun();
  // The lock was free during the update run, so the queue count is read again.
  SysSemScope lock(g_router.hLock);
  // With no packet queued on any interface there is nothing to retry.
  if (g_router.iQueuedPackets == 0) return ERR_OK;
  const RTS_UI32 now = SysTimeGetMs();
  RouterForEachInterface([now](ROUTER_INSTANCE*, ROUTER_NETIF* pIf) {
    for (RTS_I32 i = 0; i < pIf->iQueued;) {
      ROUTER_QUEUED_PACKET* q = pIf->apQueue[i];
      // A packet leaves when it is sent, when its lifetime is over or when the interface has no
      // driver. The lifetime is tested after the send, so an expired packet still gets a last try.
      // A refused packet stays, and the one behind it is tried.
      bool leaves = !pIf->bRegistered || pIf->reg.pfSend == nullptr;
      if (!leaves)
        leaves = pIf->reg.pfSend(pIf->reg.ulDriverHandle, q->receiver, q->abyPacket, q->ulSize) == ERR_OK ||
                 now - q->ulQueueTime > ROUTER_QUEUE_LIFETIME_MS;
      if (leaves) {
        DropQueued(pIf, i);
        // DropQueued has shifted the rest and q is no longer valid. The restarts come to an end
        // because the queue is one shorter each time.
        i = 0;  // from the front again
      } else {
        i++;
      }
    }
  });
  return ERR_OK;
}

RTS_RESULT RouterExit(void) {
  // Cleared first, so calls that test the flag turn back while the records are taken down.
  g_router.bInitialised = false;
  {
    SysSemScope lock(g_router.hLock);
    FreeInstances();
  }
  // Deleted after the scope that held the lock has ended.
  if (g_router.hLock != RTS_INVALID_HANDLE) SysSemDelete(g_router.hLock);
  g_router.hLock = RTS_INVALID_HANDLE;
  return ERR_OK;
}

// ---- Interfaces --------------------------------------------------------------

RTS_RESULT RouterRegisterNetworkInterface(const NETIF_REGISTRATION* pRegistration, RTS_UI32* pulInterfaceHandle) {
  if (!g_router.bInitialised) return ERR_NOT_INITIALISED;
  if (pRegistration == nullptr || pulInterfaceHandle == nullptr || pRegistration == RTS_INVALID_HANDLE ||
      static_cast<void*>(pulInterfaceHandle) == RTS_INVALID_HANDLE)
    return ERR_PARAMETER;
  *pulInterfaceHandle = kAllOnes;
  // Works on a copy, so the name can be cut at its last byte without changing the caller's record.
  NETIF_REGISTRATION reg = *pRegistration;
  reg.szName[NETIF_NAME_SIZE - 1] = 0;
  // An interface is found again by its name: a nameless one could take any
  // record that never had a driver.
  if (reg.pfSend == nullptr || reg.ulAddressBits == 0 || reg.szName[0] == 0) return ERR_PARAMETER;
  // This also catches an address with too few bytes for its bits, which counts as a broadcast.
  if (reg.ownAddress.nLength > MAX_NETADDR_LEN ||
      RouterIsBroadcastAddress(&reg.ownAddress, reg.ulAddressBits, reg.usType)) {
    RouterLog(LOG_ERROR, ERR_OK, 11,
              "Tried to register network interface <interface>%s</interface> with invalid address", reg.szName);
    return ERR_PARAMETER;
  }

  SysSemScope lock(g_router.hLock);
  ROUTER_INSTANCE* r = nullptr;
  ROUTER_NETIF* pIf = ChooseRecord(reg.szName, &r);
  if (pIf == nullptr) {
    RouterLog(LOG_WARNING, ERR_OK, 13, "No router instance found to assign network interface <interface>%s</interface>",
              reg.szName);
    return ERR_NO_OBJECT;
  }
  // The same record type serves both roles, and the address layout below depends on which one it
  // is.
  const bool main = RouterIsMainNet(pIf);
  if (!main && reg.usType == NETIF_TYPE_TCP) {
    RouterLog(LOG_WARNING, ERR_OK, 12, "Network interface <interface>%s</interface> is not allowed as subnet",
              reg.szName);
    return ERR_TYPE_MISMATCH;
  }
  // The caller still gets the handle of the interface in place, along with the error.
  if (pIf->bRegistered) {
    *pulInterfaceHandle = pIf->ulHandle;
    return ERR_DUPLICATE;
  }

  // Kept to undo the changes if no own address can be formed.
  const ROUTER_NETIF saved = *pIf;
  const RTS_UI32 now = SysTimeGetMs();
  // Must come before FormOwnAddress, which reads the driver address from the record.
  pIf->reg = reg;
  // Rounds down to a multiple of 32: 1000 becomes 992.
  pIf->reg.ulMaxBlockSize &= ~31u;
  memset(pIf->abyIndex, 0, sizeof pIf->abyIndex);
  // A configured 0 wins over the default of the type, so a setting can switch the updates off.
  pIf->ulUpdateInterval =
      pIf->iConfiguredInterval >= 0 ? static_cast<RTS_UI32>(pIf->iConfiguredInterval) : DefaultInterval(reg.usType);
  pIf->ulLastUpdate = now - pIf->ulUpdateInterval - 1;  // an update is due at once
  // Lets the next RouterCommCycle start an update run without waiting for the period.
  g_router.ulLastUpdateRun = now - ROUTER_UPDATE_RUN_PERIOD_MS - 1;
  const RTS_I32 driverBytes = static_cast<RTS_I32>(reg.ownAddress.nLength);
  if (main) {
    // Bits rounded up to 16-bit words: 8 bits give 1 word, and a 1-byte driver address then starts
    // at byte 2 - 1 = 1.
    pIf->iAddressWords = static_cast<RTS_I32>((reg.ulAddressBits + 15u) / 16u);
    pIf->iAddressStart = 2 * pIf->iAddressWords - driverBytes;
    pIf->byNibbleMask = 0;
    const NODEADDRESS savedOwn = r->ownAddress;
    if (!FormOwnAddress(r)) {
      r->ownAddress = savedOwn;
      *pIf = saved;
      return ERR_FAILED;
    }
    // The old parent was valid for the earlier address. While it is empty, GetRoute sends directly
    // to the address in the receiver.
    r->parentNetAddress = {};
    r->parentAddress = {};
    r->byFreeAddressBits = 0;
    // Addresses below this node begin with its own address, so the subnets are due for an update
    // as well.
    for (RTS_I32 m = 0; m < r->iSubnets; m++) r->pSubnets[m].ulLastUpdate = now - r->pSubnets[m].ulUpdateInterval - 1;
    RouterLog(LOG_INFO, ERR_OK, 4,
              "Network interface <interface>%s</interface> at router <instance>%d</instance> registered", reg.szName,
              r->iIndex);
    if (g_router.bAddressLog) RouterLogOwnAddress(r);
  } else {
    const RTS_I32 m = static_cast<RTS_I32>(pIf->ulHandle & 0xFFFFu);
    // Counts 4 bits more than on a main network, for the index nibble: 12 bits with 2 driver bytes
    // give 31 / 16 = 1 word and start 0, while 16 bits give 2 words and start 2.
    pIf->iAddressWords = static_cast<RTS_I32>((reg.ulAddressBits + 19u) / 16u);
    pIf->iAddressStart = 2 * pIf->iAddressWords - driverBytes;
    // At start 0 the nibble shares its byte with the driver address and has to be masked out; with
    // a later start it lies in a byte in front.
    pIf->byNibbleMask = pIf->iAddressStart <= 0 ? 0xF0 : 0;
    // Subnet 3 gives 0x30, the nibble that GetRoute reads back.
    pIf->abyIndex[0] = static_cast<RTS_UI8>(m << 4);
    RouterLog(LOG_INFO, ERR_OK, 4,
              "Network interface <interface>%s</interface> at router <instance>%d.%d</instance> registered", reg.szName,
              r->iIndex, m);
  }
  // Set after the last step that can fail, since the routing code takes the record as usable from
  // here on.
  pIf->bRegistered = 1;
  *pulInterfaceHandle = pIf->ulHandle;
  return ERR_OK;
}

RTS_RESULT RouterUnregisterNetworkInterface(RTS_UI32 ulInterfaceHandle) {
  if (!g_router.bInitialised) return ERR_NOT_INITIALISED;
  if (ulInterfaceHandle == kAllOnes) return ERR_PARAMETER;
  SysSemScope lock(g_router.hLock);
  ROUTER_NETIF* pIf = RouterGetSubnetByHandle(ulInterfaceHandle, nullptr);
  if (pIf == nullptr) {
    RouterLog(LOG_WARNING, ERR_NO_OBJECT, 10,
              "Tried to unregister an invalid network interface <interface>0x%x</interface>", ulInterfaceHandle);
    return ERR_NO_OBJECT;
  }
  // ChooseRecord reads this time to find the record that has been free the longest.
  pIf->ulUnregisterTime = SysTimeGetMs();
  pIf->bRegistered = 0;
  // The driver's callback and handle go, but its name stays, so the same interface can claim the
  // record again.
  pIf->reg.pfSend = nullptr;
  pIf->reg.ulDriverHandle = kAllOnes;
  // The waiting packets have no driver left to go to, and their blocks are needed by other
  // interfaces.
  FreeQueue(pIf);
  RouterLog(LOG_INFO, ERR_OK, 5, "Network interface <interface>%s</interface> unregistered", pIf->reg.szName);
  return ERR_OK;
}

// The entry for the drivers. A packet that is malformed, not admitted or from an unknown interface
// is dropped with ERR_OK, and the result of the routing is not passed back either. The buffer is
// changed in place.
RTS_RESULT RouterHandleData(RTS_UI32 ulInterfaceHandle, NET_ADDRESS sender, RTS_UI8* pPacket, RTS_UI32 ulSize,
                            RTS_UI32) {
  if (!g_router.bInitialised) return ERR_NOT_INITIALISED;
  ROUTER_ADDRESS receiverAddress, senderAddress;
  RTS_UI32 headerSize = 0;
  if (RouterParseHeader(pPacket, ulSize, &receiverAddress, &senderAddress, &headerSize) != ERR_OK) return ERR_OK;
  if (!RouterAdmitPacket(pPacket, receiverAddress, senderAddress)) return ERR_OK;
  // Taken by hand instead of by a scope, because the delivery to the channel layer can give the
  // lock up before RouterProcessPacket returns.
  SysSemEnter(g_router.hLock);
  ROUTER_INSTANCE* r = nullptr;
  bool lockLeft = false;
  if (ROUTER_NETIF* pFrom = RouterGetSubnetByHandle(ulInterfaceHandle, &r))
    RouterProcessPacket(r, pFrom, receiverAddress, senderAddress, sender, pPacket, ulSize, headerSize, 1, &lockLeft);
  if (!lockLeft) SysSemLeave(g_router.hLock);
  return ERR_OK;
}

RTS_RESULT RouterGetInterfaceType(RTS_UI32 ulInterfaceHandle, RTS_UI8* pbyType) {
  // An unknown or unregistered interface gives type 0 together with ERR_FAILED.
  if (pbyType == nullptr) return ERR_PARAMETER;
  SysSemScope lock(g_router.hLock);
  const ROUTER_NETIF* pIf = RouterGetSubnetByHandle(ulInterfaceHandle, nullptr);
  *pbyType = pIf ? static_cast<RTS_UI8>(pIf->reg.usType) : 0;
  return pIf ? ERR_OK : ERR_FAILED;
}

// ---- Sending and sizes -----------------------------------------------------------

RTS_RESULT RouterSend(RTS_HANDLE hRouter, ROUTER_ADDRESS receiver, RTS_UI8 byServiceId, RTS_UI8 byMessageId,
                      RTS_UI32 ulPriority, const RTS_UI8* pData, RTS_UI32 ulSize, RTS_UI32 bQueue) {
  if (!g_router.bInitialised) return ERR_NOT_INITIALISED;
  if (pData == nullptr && ulSize != 0) return ERR_PARAMETER;
  // RouterInstanceOf would take a missing handle for instance 0, but a sender has to name its
  // instance.
  if (hRouter == nullptr || hRouter == RTS_INVALID_HANDLE) return ERR_PARAMETER;
  SysSemScope lock(g_router.hLock);
  ROUTER_INSTANCE* r = RouterInstanceOf(hRouter);
  if (r == nullptr) return ERR_PARAMETER;
  RTS_UI8 packet[ROUTER_MAX_PACKET_SIZE];
  RTS_UI32 headerSize = 0;
  ROUTER_ADDRESS sender;
  if (receiver.type == AT_ABSOLUTE && receiver.nLength == 0) {
    // Name requests are the one service that may be broadcast from here.
    if (byServiceId != ROUTER_SERVICE_NAME_REQUEST) return ERR_PARAMETER;
    InitializeBroadcastHeader(packet, r, byServiceId, byMessageId, ulPriority, &headerSize, &sender);
  } else {
    const RTS_RESULT result =
        InitializeHeader(packet, r, receiver, byServiceId, byMessageId, ulPriority, &headerSize, &sender);
    if (result != ERR_OK) return result;
  }
  // Tested after the header is built, as its length depends on the addresses.
  if (headerSize + ulSize > ROUTER_MAX_PACKET_SIZE) return ERR_MSGSIZE;
  if (ulSize != 0) memcpy(packet + headerSize, pData, ulSize);
  ROUTER_ADDRESS placedReceiver, placedSender;
  // Reads the addresses back, so that routing works with the receiver and sender as the finished
  // packet holds them.
  if (RouterParseHeader(packet, headerSize + ulSize, &placedReceiver, &placedSender, nullptr) != ERR_OK)
    return ERR_PARAMETER;
  // The null interface marks the packet as this node's own: a broadcast then leaves no interface
  // out and is also spread to other instances in parallel routing mode 2.
  return RouterProcessPacket(r, nullptr, placedReceiver, placedSender, NET_ADDRESS{}, packet, headerSize + ulSize,
                             headerSize, bQueue);
}

RTS_RESULT RouterGetMaxPayload(RTS_HANDLE hRouter, ROUTER_ADDRESS receiver, RTS_UI16* pusMaxPayload) {
  if (pusMaxPayload == nullptr) return ERR_PARAMETER;
  *pusMaxPayload = 0;
  // The output is already 0 here, so a failed call reports no room.
  if (!g_router.bInitialised) return ERR_NOT_INITIALISED;
  SysSemScope lock(g_router.hLock);
  // Unlike RouterSend, this accepts a missing handle and answers for instance 0.
  ROUTER_INSTANCE* r = RouterInstanceOf(hRouter);
  if (r == nullptr) return ERR_PARAMETER;
  // The own words, the offset and the path must stay below 16 together: 2 + 1 + 13 = 16 is
  // refused. The 64-bit sum cannot wrap.
  if (receiver.type == AT_RELATIVE &&
      static_cast<RTS_I64>(r->ownAddress.nLength) + receiver.iRelativeOffset + receiver.nLength >= 16)
    return ERR_MSGSIZE;
  const RTS_UI32 headerSize = CalculateHeaderSize(r, receiver, sizeof(ROUTERPKGHEADER));
  if (headerSize >= ROUTER_MAX_PACKET_SIZE) return ERR_MSGSIZE;
  *pusMaxPayload = static_cast<RTS_UI16>(ROUTER_MAX_PACKET_SIZE - headerSize);
  return ERR_OK;
}

RTS_RESULT RouterGetMaxBlockSize(RTS_HANDLE, RTS_UI32 ulAddressWords, RTS_UI16* pusMaxBlockSize) {
  if (pusMaxBlockSize == nullptr) return ERR_PARAMETER;
  *pusMaxBlockSize = 0;
  // That many 2-byte words would fill a packet by themselves. The answer depends on the address
  // length alone, so neither the handle nor the lock is used.
  if (ulAddressWords >= ROUTER_MAX_PACKET_SIZE / 2) return ERR_MSGSIZE;
  const RTS_UI32 headerSize = CalculateHeaderSizeByAddressLength(ulAddressWords, sizeof(ROUTERPKGHEADER));
  if (headerSize >= ROUTER_MAX_PACKET_SIZE) return ERR_MSGSIZE;
  *pusMaxBlockSize = static_cast<RTS_UI16>(ROUTER_MAX_PACKET_SIZE - headerSize);
  return ERR_OK;
}

RTS_RESULT RouterGetAddressWords(RTS_HANDLE hRouter, ROUTER_ADDRESS receiver, RTS_UI8* pbyWords) {
  if (pbyWords == nullptr) return ERR_PARAMETER;
  *pbyWords = 0;
  if (!g_router.bInitialised) return ERR_NOT_INITIALISED;
  SysSemScope lock(g_router.hLock);
  const ROUTER_INSTANCE* r = RouterInstanceOf(hRouter);
  if (r == nullptr) return ERR_PARAMETER;
  // An own address of 1 word and a receiver of 2 words give 3.
  const RTS_UI32 words = receiver.nLength + r->ownAddress.nLength;
  *pbyWords = static_cast<RTS_UI8>(words);
  // The sum is stored even when it is below 2 and the call fails.
  return words < 2 ? ERR_FAILED : ERR_OK;
}

// ---- Instances ---------------------------------------------------------------------

RTS_RESULT RouterGetInstanceByName(const char* pszName, RTS_HANDLE* phRouter) {
  if (phRouter == nullptr) return ERR_PARAMETER;
  *phRouter = RTS_INVALID_HANDLE;
  if (!g_router.bInitialised) return ERR_NOT_INITIALISED;
  SysSemScope lock(g_router.hLock);
  // A null name asks for the first instance.
  if (pszName == nullptr) {
    if (g_router.iInstances == 0) return ERR_FAILED;
    *phRouter = &g_router.pInstances[0];
    return ERR_OK;
  }
  // The handle given out is the address of the record and stays valid until FreeInstances.
  for (RTS_I32 n = 0; n < g_router.iInstances; n++)
    if (SameName(g_router.pInstances[n].szName, pszName)) {
      *phRouter = &g_router.pInstances[n];
      return ERR_OK;
    }
  return ERR_FAILED;
}

RTS_RESULT RouterGetName(RTS_HANDLE hRouter, char* pszName, RTS_UI32 ulSize) {
  if (pszName == nullptr || ulSize == 0) return ERR_PARAMETER;
  // Cleared before the other checks, so a failed call leaves an empty string.
  memset(pszName, 0, ulSize);
  SysSemScope lock(g_router.hLock);
  // A missing handle is refused here instead of standing for instance 0.
  if (hRouter == nullptr || hRouter == RTS_INVALID_HANDLE) return ERR_PARAMETER;
  const ROUTER_INSTANCE* r = RouterInstanceOf(hRouter);
  if (r == nullptr) return ERR_PARAMETER;
  return CMUtlSafeStrCpy(pszName, ulSize, r->szName);
}

RTS_RESULT RouterGetOwnAddress(RTS_HANDLE hRouter, NODEADDRESS* pAddress) {
  if (pAddress == nullptr) return ERR_PARAMETER;
  if (!g_router.bInitialised) return ERR_NOT_INITIALISED;
  SysSemScope lock(g_router.hLock);
  // A missing handle gives the address of instance 0.
  const ROUTER_INSTANCE* r = RouterInstanceOf(hRouter);
  if (r == nullptr) return ERR_PARAMETER;
  *pAddress = r->ownAddress;
  return ERR_OK;
}

RTS_RESULT RouterGetParentAddress(RTS_HANDLE hRouter, NODEADDRESS* pAddress) {
  if (pAddress == nullptr) return ERR_PARAMETER;
  if (!g_router.bInitialised) return ERR_NOT_INITIALISED;
  SysSemScope lock(g_router.hLock);
  // After the main network registers, the address has length 0 until a parent is set.
  const ROUTER_INSTANCE* r = RouterInstanceOf(hRouter);
  if (r == nullptr) return ERR_PARAMETER;
  *pAddress = r->parentAddress;
  return ERR_OK;
}
