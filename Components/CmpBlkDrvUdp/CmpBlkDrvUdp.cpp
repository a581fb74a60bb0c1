// The UDP block driver: the configuration, the slots and their interfaces,
// the sockets, the adapter update, receiving datagrams and the send routine.
//
// Threads: the driver's task (or the communication cycle in single-task
// mode) runs the adapter update and the receive under the driver semaphore,
// and leaves it before it hands a datagram to the router. The router calls
// BlkDrvUdpSend under the router lock from any thread; the send routine takes
// no lock. A slot's fields change only while its interface is not
// registered: they are filled before the registration and cleared after the
// unregistration, both of which take the router lock, so a send always sees
// a whole, open slot. The one send that uses another slot ("SortOption" bit
// 1) takes it only while that slot's bSendable is set, which is cleared
// before its interface is unregistered.
#include <stdarg.h>
#include <string.h>

#include "CMUtils.h"
#include "CmpBlkDrvUdpInternal.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "SysMem.h"
#include "SysSem.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

constexpr RTS_UI32 kAllOnes = 0xFFFFFFFFu;
constexpr RTS_UI32 kIpTextSize = 20;
constexpr RTS_I32 kTextSize = 256;
constexpr RTS_I32 kPppTextSize = 64;
constexpr RTS_UI32 kKeySize = 64;

// Holds the driver's whole state in one static instance. pSlots stays null and iSlots 0 until
// Configure has got its memory, so loops over the slots do nothing before that and after
// BlkDrvUdpExit2.
struct DriverState {
  RTS_HANDLE hSem = RTS_INVALID_HANDLE;
  BLKDRVUDP_SLOT* pSlots = nullptr;
  RTS_I32 iSlots = 0;
  BLKDRVUDP_EXCLUDED* pExcluded = nullptr;
  RTS_I32 iExcluded = 0;
  // In seconds; 0 switches the periodic adapter update off.
  RTS_I32 iUpdatePeriodS = BLKDRVUDP_DEFAULT_UPDATE_CYCLE_TIME_S;
  bool bSortAtStartup = false;
  bool bGlobalBroadcast = false;
  RTS_UI32 ulDefaultPortIndex = 0;
  RTS_I32 iBindOption = BLKDRVUDP_BIND_ANY;
  RTS_I32 iSortOption = BLKDRVUDP_SORT_RECEIVED;
  bool bTaskMode = true;
  bool bRunning = false;
  // Millisecond tick of the last periodic update. It is compared by unsigned difference, so a wrap
  // of the tick does no harm.
  RTS_UI32 ulLastUpdate = 0;
  RTS_HANDLE hTask = RTS_INVALID_HANDLE;
  RTS_HANDLE hReplacedTask = RTS_INVALID_HANDLE;  // ended by an exception
  // Counts failed waits so that the warning about them is logged a limited number of times and
  // does not flood the log.
  RTS_I32 iSelectFailures = 0;
  // One more byte than is read of a datagram, so that a longer one shows.
  RTS_UI8 abyReceive[BLKDRVUDP_READ_SIZE + 1] = {};
};
DriverState s;

// The format attribute lets the compiler check the arguments against the format text; fixed
// messages are therefore passed through "%s".
__attribute__((format(printf, 3, 4))) void DriverLog(RTS_UI32 ulClass, RTS_UI32 ulInfoId, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  LogAddV(STD_LOGGER, CMPID_CmpBlkDrvUdp, ulClass, ERR_OK, ulInfoId, pszFormat, args);
  va_end(args);
}

// Returned by value, so that two addresses can appear in one log call without sharing a buffer;
// the temporaries live until the call has returned.
struct IpText {
  char text[kIpTextSize];
};

IpText TextOf(RTS_UI32 ulHostOrder) {
  IpText t = {};
  RTS_UI32 net = SysSockHtonl(ulHostOrder);
  SysSockInetNtoa(&net, t.text, sizeof t.text);
  return t;
}

// Maps a port index to its UDP port. BlkDrvUdpHandleDatagram does the reverse on a sender's port.
RTS_UI16 PortOf(RTS_UI32 ulIndex) { return static_cast<RTS_UI16>(BLKDRVUDP_PORT_BASE + ulIndex); }

// The acquire load pairs with the release store in SetSendable: a thread that sees the flag set
// also sees the slot's address, mask and socket, which were written before it.
bool IsSendable(const BLKDRVUDP_SLOT& slot) { return __atomic_load_n(&slot.bSendable, __ATOMIC_ACQUIRE) != 0; }
void SetSendable(BLKDRVUDP_SLOT& slot, bool bOn) { __atomic_store_n(&slot.bSendable, bOn ? 1u : 0u, __ATOMIC_RELEASE); }

RTS_UI32 NetworkOf(const BLKDRVUDP_SLOT& slot, RTS_UI32 ulAddress) { return ulAddress & ~slot.ulHostMask; }
bool InNetwork(const BLKDRVUDP_SLOT& slot, RTS_UI32 ulAddress) {
  return NetworkOf(slot, ulAddress) == NetworkOf(slot, slot.ulAddress);
}
// With 32 host bits a net address carries the whole IPv4 address and the host mask no longer
// separates networks. Code that needs the real network then uses ulAdapterMask.
bool FullAddressMode(const BLKDRVUDP_SLOT& slot) { return slot.usHostBits == 32; }
// The missing adapter record is the mark of a loopback interface; an occupied slot with a record
// belongs to an adapter.
bool IsLoopbackInterface(const BLKDRVUDP_SLOT& slot) { return slot.ulAddress != 0 && slot.pAdapter == nullptr; }
// A loopback interface in a slot not configured for it gives way to an
// adapter.
bool HoldsPlaceholder(const BLKDRVUDP_SLOT& slot) {
  return IsLoopbackInterface(slot) && slot.ulConfiguredAddress != BLKDRVUDP_LOOPBACK;
}

// ---- Settings ------------------------------------------------------------------

bool Found(RTS_RESULT r) { return r == ERR_OK || r == ERR_BUFFERSIZE; }

// Falls back to the default on any result but ERR_OK. The optional flag tells a configured value
// from the default, which Configure and BlkDrvUdpInit2 need for their log messages.
RTS_I32 ReadInt(const char* pszKey, RTS_I32 iDefault, bool* pbPresent = nullptr) {
  RTS_I32 value = iDefault;
  const RTS_RESULT r = SettgGetIntValue(BLKDRVUDP_SECTION, pszKey, &value, iDefault, 0);
  if (pbPresent) *pbPresent = r == ERR_OK;
  return r == ERR_OK ? value : iDefault;
}

RTS_I32 Clamp(RTS_I32 v, RTS_I32 lo, RTS_I32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Builds the key in the caller's buffer and returns it, so that the call can stand inside the
// argument list of a settings call.
const char* EntryKey(char (&key)[kKeySize], RTS_I32 iEntry, const char* pszWord) {
  CMUtlsnprintf(key, sizeof key, BLKDRVUDP_KEY_ENTRY_FORMAT, BLKDRVUDP_KEY_ENTRY, static_cast<int>(iEntry), pszWord);
  return key;
}

// A text key of an entry; false when it is absent.
bool EntryText(RTS_I32 iEntry, const char* pszWord, char* pszValue, RTS_I32 iSize) {
  char key[kKeySize];
  RTS_I32 size = iSize;
  pszValue[0] = 0;
  // A text too long for the buffer counts as found too, so an overlong name does not make its
  // entry look absent.
  const bool found =
      Found(SettgGetStringValue(BLKDRVUDP_SECTION, EntryKey(key, iEntry, pszWord), pszValue, &size, "", 0));
  // Callers may ignore the result, as Configure does for the slot's name, and rely on an empty
  // text when the key is absent.
  if (!found) pszValue[0] = 0;
  return found;
}

bool EntryWText(RTS_I32 iEntry, const char* pszWord, RTS_WCHAR* pwszValue, RTS_I32 iChars) {
  char key[kKeySize];
  // The size is counted in characters here, not in bytes as in EntryText.
  RTS_I32 size = iChars;
  pwszValue[0] = 0;
  const bool found =
      Found(SettgGetWStringValue(BLKDRVUDP_SECTION, EntryKey(key, iEntry, pszWord), pwszValue, &size, nullptr, 0));
  if (!found) pwszValue[0] = 0;
  return found;
}

RTS_I32 EntryInt(RTS_I32 iEntry, const char* pszWord, RTS_I32 iDefault, bool* pbPresent = nullptr) {
  char key[kKeySize];
  return ReadInt(EntryKey(key, iEntry, pszWord), iDefault, pbPresent);
}

// An address text: true with the address in host order.
bool ParseAddress(const char* pszText, RTS_UI32* pulAddress) {
  RTS_UI32 net = 0;
  if (pszText[0] == 0 || SysSockInetAddr(pszText, &net) != ERR_OK) return false;
  *pulAddress = SysSockNtohl(net);
  return true;
}

// An entry exists when one of its three identifying keys is present, even with an empty value.
// That lets Configure report an empty name as invalid instead of passing over it silently. Other
// keys, such as a port index alone, do not make an entry.
bool EntryExists(RTS_I32 iEntry) {
  char text[kTextSize];
  RTS_WCHAR wide[BLKDRVUDP_ADAPTER_NAME_CHARS];
  return EntryWText(iEntry, BLKDRVUDP_WORD_ADAPTER_NAME_UNICODE, wide, BLKDRVUDP_ADAPTER_NAME_CHARS) ||
         EntryText(iEntry, BLKDRVUDP_WORD_ADAPTER_NAME, text, sizeof text) ||
         EntryText(iEntry, BLKDRVUDP_WORD_IP_ADDRESS, text, sizeof text);
}

// The identity of an entry: its adapter name ("AdapterNameUnicode", else
// "AdapterName"), else its address. False for an invalid entry (a present
// but empty name, an address text that is no address).
bool EntryIdentity(RTS_I32 iEntry, RTS_WCHAR (&wszName)[BLKDRVUDP_ADAPTER_NAME_CHARS], RTS_UI32* pulAddress) {
  *pulAddress = 0;
  // A Unicode name that is present decides alone: when it is empty the entry is invalid, and
  // neither "AdapterName" nor the address is tried.
  if (EntryWText(iEntry, BLKDRVUDP_WORD_ADAPTER_NAME_UNICODE, wszName, BLKDRVUDP_ADAPTER_NAME_CHARS))
    return wszName[0] != 0;
  char text[kTextSize];
  if (EntryText(iEntry, BLKDRVUDP_WORD_ADAPTER_NAME, text, sizeof text)) {
    if (text[0] == 0) return false;
    return CMUtlStrToW(text, wszName, BLKDRVUDP_ADAPTER_NAME_CHARS) == ERR_OK;
  }
  wszName[0] = 0;
  return EntryText(iEntry, BLKDRVUDP_WORD_IP_ADDRESS, text, sizeof text) && ParseAddress(text, pulAddress);
}

// The network mask of an entry; BLKDRVUDP_MASK_NOT_CONFIGURED when absent
// or invalid (logged).
RTS_UI32 EntryMask(RTS_I32 iEntry) {
  char text[kTextSize];
  RTS_UI32 mask = BLKDRVUDP_MASK_NOT_CONFIGURED;
  if (EntryText(iEntry, BLKDRVUDP_WORD_NETWORK_MASK, text, sizeof text) && !ParseAddress(text, &mask)) {
    DriverLog(
        LOG_ERROR, 4,
        "Invalid network mask <subnetmask>%s</subnetmask> in configuration of interface <interface>%d</interface>",
        text, static_cast<int>(iEntry));
    mask = BLKDRVUDP_MASK_NOT_CONFIGURED;
  }
  return mask;
}

// Resets what an interface put into the slot and leaves the configuration (addresses, names, port
// index, PPP remote) in place, so that the slot can be taken again. The handles are overwritten,
// not closed: open sockets must go through CloseSockets first.
void ClearInterface(BLKDRVUDP_SLOT& slot) {
  slot.ulAddress = 0;
  slot.ulHostMask = 0;
  slot.ulAdapterMask = kAllOnes;
  slot.usNetAddressLength = 0;
  slot.usHostBits = 0;
  slot.ulInterface = ROUTER_INVALID_INTERFACE;
  slot.hSocket = slot.hBroadcastSocket = RTS_INVALID_HANDLE;
  slot.ulPortIndex = 0;
  slot.pAdapter = nullptr;
  slot.usAdapterType = 0;
  slot.own = {};
  slot.szInterfaceName[0] = 0;
  SetSendable(slot, false);
}

// Steps 2 to 5 of the configuration: entries, excluded adapters, slots.
void Configure(RTS_I32 iMaxInterfaces) {
  RTS_I32 entries = 0, excluded = 0;
  // Looks at the first iMaxInterfaces entries even across gaps, and beyond them goes on while the
  // previous entry exists. With a limit of 4 and entries 0, 2, 3 and 4, entry 4 is reached because
  // 3 exists, the loop then looks at 5, finds nothing and ends with entries = 5.
  for (RTS_I32 e = 0; e < iMaxInterfaces || (e > 0 && EntryExists(e - 1)); e++) {
    if (!EntryExists(e)) continue;
    entries = e + 1;
    // Counts invalid entries as well, so the array allocated from this number can be longer than
    // the s.iExcluded elements filled below, but not shorter.
    if (EntryInt(e, BLKDRVUDP_WORD_DO_NOT_USE, 0) != 0) excluded++;
  }
  s.pSlots = static_cast<BLKDRVUDP_SLOT*>(SysMemAllocData(
      BLKDRVUDP_COMPONENT_NAME, static_cast<RTS_UI32>(iMaxInterfaces * sizeof(BLKDRVUDP_SLOT)), nullptr));
  if (excluded > 0)
    s.pExcluded = static_cast<BLKDRVUDP_EXCLUDED*>(SysMemAllocData(
        BLKDRVUDP_COMPONENT_NAME, static_cast<RTS_UI32>(excluded * sizeof(BLKDRVUDP_EXCLUDED)), nullptr));
  // Both arrays or neither: with one missing the other is released and iSlots stays 0.
  // BlkDrvUdpInit2 sees the null pSlots and reports the lack of memory.
  if (s.pSlots == nullptr || (excluded > 0 && s.pExcluded == nullptr)) {
    if (s.pSlots) SysMemFreeData(BLKDRVUDP_COMPONENT_NAME, s.pSlots);
    if (s.pExcluded) SysMemFreeData(BLKDRVUDP_COMPONENT_NAME, s.pExcluded);
    s.pSlots = nullptr;
    s.pExcluded = nullptr;
    return;
  }
  s.iSlots = iMaxInterfaces;
  s.bGlobalBroadcast = ReadInt(BLKDRVUDP_KEY_GLOBAL_BROADCAST, 0) != 0;
  s.ulDefaultPortIndex = static_cast<RTS_UI32>(Clamp(ReadInt(BLKDRVUDP_KEY_DEFAULT_PORT_INDEX, 0), 0, 3));
  s.iBindOption = ReadInt(BLKDRVUDP_KEY_BIND_OPTION, BLKDRVUDP_BIND_ANY);
  s.iSortOption = ReadInt(BLKDRVUDP_KEY_SORT_OPTION, BLKDRVUDP_SORT_RECEIVED);
  for (RTS_I32 i = 0; i < s.iSlots; i++) {
    BLKDRVUDP_SLOT& slot = s.pSlots[i];
    ClearInterface(slot);
    slot.ulConfiguredMask = BLKDRVUDP_MASK_NOT_CONFIGURED;
    // -1 leaves the choice of the port index to OpenSockets.
    slot.iConfiguredPortIndex = -1;
  }
  for (RTS_I32 i = 0; i < excluded; i++) s.pExcluded[i].ulMask = BLKDRVUDP_MASK_NOT_CONFIGURED;

  RTS_I32 nextSlot = 0;
  for (RTS_I32 e = 0; e < entries; e++) {
    if (!EntryExists(e)) continue;
    const bool doNotUse = EntryInt(e, BLKDRVUDP_WORD_DO_NOT_USE, 0) != 0;
    // When the slots are used up, further interface entries are skipped, but the loop goes on
    // because later entries may still exclude adapters.
    if (!doNotUse && nextSlot >= s.iSlots) continue;
    RTS_WCHAR name[BLKDRVUDP_ADAPTER_NAME_CHARS];
    RTS_UI32 address = 0;
    // Checked before a slot is taken, so an invalid entry uses up none.
    if (!EntryIdentity(e, name, &address)) {
      DriverLog(LOG_ERROR, 2,
                "Invalid IP address or adapter name in configuration of interface <interface>%d</interface>",
                static_cast<int>(e));
      continue;
    }
    const RTS_UI32 mask = EntryMask(e);
    if (doNotUse) {
      BLKDRVUDP_EXCLUDED& x = s.pExcluded[s.iExcluded++];
      x.ulAddress = address;
      x.ulMask = mask;
      CMUtlWStrCpy(x.wszAdapterName, BLKDRVUDP_ADAPTER_NAME_CHARS, name);
      continue;
    }
    // Configured entries fill the slots from 0 up without gaps, in the order of the entries. The
    // slots from nextSlot on stay free for adapters that no entry names.
    BLKDRVUDP_SLOT& slot = s.pSlots[nextSlot++];
    slot.bConfigured = 1;
    slot.ulConfiguredAddress = address;
    slot.ulConfiguredMask = mask;
    CMUtlWStrCpy(slot.wszAdapterName, BLKDRVUDP_ADAPTER_NAME_CHARS, name);
    EntryText(e, BLKDRVUDP_WORD_NAME, slot.szName, sizeof slot.szName);
    bool present = false;
    const RTS_I32 index = EntryInt(e, BLKDRVUDP_WORD_PORT_INDEX, -1, &present);
    // An index out of range is logged and the slot then picks its port like one without the
    // setting. An explicit -1 means the same and is not reported.
    if (index >= 0 && index < BLKDRVUDP_PORT_INDEXES) {
      slot.iConfiguredPortIndex = index;
    } else if (present && index != -1) {
      DriverLog(LOG_ERROR, 5, "Invalid port index <index>%d</index> in configuration file", static_cast<int>(index));
    }
    char ppp[kPppTextSize];
    RTS_UI32 remote = 0;
    if (EntryText(e, BLKDRVUDP_WORD_PPP_REMOTE, ppp, sizeof ppp) && ParseAddress(ppp, &remote) && remote != 0) {
      slot.ulPppRemote = remote;
      DriverLog(LOG_INFO, 9, "PPP remote address set to: <ipaddress>%s</ipaddress>", ppp);
    }
  }
  // An entry of address 0.0.0.0 and mask 0.0.0.0 puts every slot that the
  // configuration leaves free into full-address mode.
  bool fullAddress = false;
  for (RTS_I32 i = 0; i < nextSlot; i++) {
    const BLKDRVUDP_SLOT& slot = s.pSlots[i];
    if (slot.ulConfiguredAddress == 0 &&
        (slot.ulConfiguredMask == 0 || slot.ulConfiguredMask == BLKDRVUDP_MASK_NOT_CONFIGURED) && slot.szName[0] == 0 &&
        slot.wszAdapterName[0] == 0)
      fullAddress = true;
  }
  // These slots are not marked as configured, so FindSlot gives them to adapters that fit no
  // entry. AddInterface then forms their host mask from the configured mask 0 instead of the
  // adapter's.
  if (fullAddress)
    for (RTS_I32 i = nextSlot; i < s.iSlots; i++) s.pSlots[i].ulConfiguredMask = 0;
}

// ---- Sockets ---------------------------------------------------------------------

void CloseSockets(BLKDRVUDP_SLOT& slot) {
  if (slot.hSocket != RTS_INVALID_HANDLE) SysSockClose(slot.hSocket);
  if (slot.hBroadcastSocket != RTS_INVALID_HANDLE) SysSockClose(slot.hBroadcastSocket);
  // Resetting the handles makes a second call harmless; RemoveInterface may meet a slot whose
  // sockets are already closed.
  slot.hSocket = slot.hBroadcastSocket = RTS_INVALID_HANDLE;
}

// A datagram socket with the driver's options, bound to the address and
// port: the handle, or RTS_INVALID_HANDLE (*pbCreateFailed when not even
// the socket could be had).
RTS_HANDLE BoundSocket(RTS_UI32 ulBindAddress, RTS_UI16 usPort, bool bReuse, bool* pbCreateFailed) {
  RTS_RESULT r = ERR_OK;
  const RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_UDP, &r);
  if (h == RTS_INVALID_HANDLE) {
    // Reported apart from a failed bind: OpenSockets tries the next port after a taken one, but
    // gives up when no socket can be created at all.
    DriverLog(LOG_ERROR, 8, "%s", "Failed to create a receive socket");
    *pbCreateFailed = true;
    return RTS_INVALID_HANDLE;
  }
  RTS_I32 size = BLKDRVUDP_RECEIVE_BUFFER_SIZE, on = 1;
  SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_RCVBUF, &size, sizeof size);
  SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_BROADCAST, &on, sizeof on);
  if (bReuse) SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_REUSEADDR, &on, sizeof on);
  SOCKET_ADDRESS at = {};
  at.sin_family = SOCKET_AF_INET;
  at.sin_port = SysSockHtons(usPort);
  at.sin_addr = SysSockHtonl(ulBindAddress);
  // Non-blocking mode is a condition for success just as the bind is. ReceiveSlot reads under the
  // driver semaphore and SendOne runs under the router lock, so a call that waited would hold up
  // the other threads.
  if (SysSockIoctl(h, SOCKET_FIONBIO, &on) != ERR_OK || SysSockBind(h, &at, sizeof at) != ERR_OK) {
    SysSockClose(h);
    return RTS_INVALID_HANDLE;
  }
  return h;
}

// Binds the slot's sockets to the first free port index: the configured
// one, or from "DefaultPortIndex" on, four tries.
bool OpenSockets(BLKDRVUDP_SLOT& slot) {
  const bool fixed = slot.iConfiguredPortIndex >= 0;
  const RTS_UI32 first = fixed ? static_cast<RTS_UI32>(slot.iConfiguredPortIndex) : s.ulDefaultPortIndex;
  const RTS_I32 tries = fixed ? 1 : BLKDRVUDP_PORT_INDEXES;
  const bool any = s.iBindOption == BLKDRVUDP_BIND_ANY;
  const bool withBroadcast = s.iBindOption == BLKDRVUDP_BIND_WITH_BROADCAST;
  // A socket bound to any address may also hear datagrams meant for other slots;
  // BlkDrvUdpHandleDatagram sorts those out by the sender's network.
  const RTS_UI32 bindAddress = any ? SOCKET_INADDR_ANY : slot.ulAddress;
  for (RTS_I32 t = 0; t < tries; t++) {
    // The search wraps around: with four indexes and a default of 2 it tries 2, 3, 0 and 1.
    const RTS_UI32 index = (first + static_cast<RTS_UI32>(t)) % BLKDRVUDP_PORT_INDEXES;
    const RTS_UI16 port = PortOf(index);
    bool createFailed = false;
    slot.hSocket = BoundSocket(bindAddress, port, false, &createFailed);
    if (slot.hSocket != RTS_INVALID_HANDLE && withBroadcast) {
      // Bound once without address reuse, so that a port another program
      // holds is seen as taken; then again with it, for the broadcast
      // socket beside it.
      SysSockClose(slot.hSocket);
      slot.hSocket = BoundSocket(bindAddress, port, true, &createFailed);
      // PPP and loopback slots broadcast to one plain address (see SendBroadcast), so they need no
      // socket on a broadcast address.
      if (slot.hSocket != RTS_INVALID_HANDLE && slot.ulPppRemote == 0 && !IsLoopbackInterface(slot)) {
        slot.hBroadcastSocket = BoundSocket(slot.ulAddress | slot.ulHostMask, port, true, &createFailed);
        // The slot needs both sockets on the same port. Closing the first one also resets its
        // handle, so the test below fails and the next index is tried.
        if (slot.hBroadcastSocket == RTS_INVALID_HANDLE) CloseSockets(slot);
      }
    }
    // Another port index would not help when sockets cannot be created, so the search ends without
    // the warning about taken ports.
    if (createFailed) {
      CloseSockets(slot);
      return false;
    }
    if (slot.hSocket != RTS_INVALID_HANDLE) {
      // Kept because it becomes part of the slot's own net address and lets the receive recognise
      // datagrams the slot itself has sent.
      slot.ulPortIndex = index;
      return true;
    }
  }
  DriverLog(LOG_WARNING, 7, "No free receive-port found for network interface: <ipaddress>%s</ipaddress>!",
            TextOf(slot.ulAddress).text);
  return false;
}

// ---- Interfaces (under the driver semaphore) ------------------------------------

// Takes the interface out of the slot: unregistered first, which waits until
// no send runs in the router, then its sockets closed.
void RemoveInterface(BLKDRVUDP_SLOT& slot) {
  SetSendable(slot, false);
  // A slot that the router refused has no interface handle and skips this step; its remaining
  // fields are still cleared, which makes it free again.
  if (slot.ulInterface != ROUTER_INVALID_INTERFACE) RouterUnregisterNetworkInterface(slot.ulInterface);
  slot.ulInterface = ROUTER_INVALID_INTERFACE;
  CloseSockets(slot);
  ClearInterface(slot);
}

bool SameAdapterName(const RTS_WCHAR* pwszConfigured, const SOCKET_ADAPTER_INFO* pAdapter) {
  // An empty configured name matches no adapter, and the loopback interface, which has no record,
  // matches no name.
  return pwszConfigured[0] != 0 && pAdapter != nullptr && pAdapter->pwszName != nullptr &&
         CMUtlWStrCmp(pwszConfigured, pAdapter->pwszName) == 0;
}

bool Usable(const SOCKET_ADAPTER_INFO* a) {
  if (!(a->ulFlags & SOCKET_ADAPTER_FLAG_PRESENT) || (a->ulFlags & SOCKET_ADAPTER_FLAG_NO_IPV4)) return false;
  const RTS_UI32 address = SysSockNtohl(a->ulIpAddr);
  // The mask is compared without conversion, since all ones read the same in both byte orders.
  return address != 0 && address != kAllOnes && address != BLKDRVUDP_LOOPBACK && a->ulNetMask != kAllOnes;
}

bool Excluded(RTS_UI32 ulAddress, RTS_UI32 ulAdapterMask, const SOCKET_ADAPTER_INFO* pAdapter) {
  for (RTS_I32 i = 0; i < s.iExcluded; i++) {
    const BLKDRVUDP_EXCLUDED& x = s.pExcluded[i];
    if (SameAdapterName(x.wszAdapterName, pAdapter)) return true;
    // Entries that exclude by name have address 0 and must not match by address as well.
    if (x.ulAddress == 0) continue;
    const RTS_UI32 mask = x.ulMask != BLKDRVUDP_MASK_NOT_CONFIGURED ? x.ulMask : ulAdapterMask;
    if (x.ulAddress == ulAddress || x.ulAddress == (ulAddress & mask)) return true;
  }
  return false;
}

// A slot with a loopback placeholder counts as free; AddInterface removes the placeholder before
// it fills the slot.
bool Free(const BLKDRVUDP_SLOT& slot) { return slot.ulAddress == 0 || HoldsPlaceholder(slot); }

// The slot an interface of this address takes, or -1.
RTS_I32 FindSlot(RTS_UI32 ulAddress, RTS_UI32 ulAdapterMask, const SOCKET_ADAPTER_INFO* pAdapter) {
  if (Excluded(ulAddress, ulAdapterMask, pAdapter)) return -1;
  // The passes run from the most specific match to the least: configured adapter names, then
  // configured addresses, then slots without an entry. In another order an adapter could land in a
  // general slot while the one configured for it stayed empty.
  for (RTS_I32 i = 0; i < s.iSlots; i++) {
    const BLKDRVUDP_SLOT& slot = s.pSlots[i];
    if (slot.bConfigured && Free(slot) && SameAdapterName(slot.wszAdapterName, pAdapter)) return i;
  }
  for (RTS_I32 i = 0; i < s.iSlots; i++) {
    const BLKDRVUDP_SLOT& slot = s.pSlots[i];
    // A slot configured by name waits for that adapter and is not given away by address.
    if (!slot.bConfigured || !Free(slot) || slot.wszAdapterName[0] != 0) continue;
    const RTS_UI32 mask =
        slot.ulConfiguredMask != BLKDRVUDP_MASK_NOT_CONFIGURED ? slot.ulConfiguredMask : ulAdapterMask;
    if (slot.ulConfiguredAddress == ulAddress || slot.ulConfiguredAddress == (ulAddress & mask)) return i;
  }
  for (RTS_I32 i = 0; i < s.iSlots; i++)
    if (!s.pSlots[i].bConfigured && Free(s.pSlots[i])) return i;
  return -1;
}

// Puts an interface for the adapter (null: the loopback 127.0.0.1) into its
// slot, opens its sockets and registers it. False when it could not be
// formed (the slot stays free).
bool AddInterface(const SOCKET_ADAPTER_INFO* pAdapter) {
  const RTS_UI32 address = pAdapter ? SysSockNtohl(pAdapter->ulIpAddr) : BLKDRVUDP_LOOPBACK;
  const RTS_UI32 adapterMask = pAdapter ? SysSockNtohl(pAdapter->ulNetMask) : kAllOnes;
  const RTS_I32 i = FindSlot(address, adapterMask, pAdapter);
  if (i < 0) return false;
  BLKDRVUDP_SLOT& slot = s.pSlots[i];
  // FindSlot returns only free slots, so an address found here belongs to a placeholder, which has
  // to be unregistered before its fields are overwritten.
  if (slot.ulAddress != 0) RemoveInterface(slot);  // the loopback placeholder

  slot.ulAddress = address;
  slot.ulAdapterMask = adapterMask;
  slot.pAdapter = const_cast<SOCKET_ADAPTER_INFO*>(pAdapter);
  slot.usAdapterType = pAdapter ? pAdapter->usType : 0;
  // The configured name comes first, then the fixed loopback name, then one built from the
  // adapter's index.
  if (slot.szName[0] != 0) CMUtlSafeStrCpy(slot.szInterfaceName, sizeof slot.szInterfaceName, slot.szName);
  else if (pAdapter == nullptr)
    CMUtlSafeStrCpy(slot.szInterfaceName, sizeof slot.szInterfaceName, BLKDRVUDP_LOOPBACK_NAME);
  else
    CMUtlsnprintf(slot.szInterfaceName, sizeof slot.szInterfaceName, BLKDRVUDP_ADAPTER_NAME_FORMAT,
                  static_cast<int>(pAdapter->ulAdapterIndex));
  slot.ulHostMask = BlkDrvUdpHostMask(address, slot.ulConfiguredMask, adapterMask);
  slot.usHostBits = BlkDrvUdpHostBits(slot.ulHostMask);
  // No sockets are open yet, so clearing the fields is enough to give the slot back.
  if (slot.usHostBits == BLKDRVUDP_NO_HOST_BITS) {
    DriverLog(LOG_ERROR, 4, "Invalid network mask for interface <name>%s</name>", slot.szInterfaceName);
    ClearInterface(slot);
    return false;
  }
  // The length in bytes of a net address: the host bits plus two bits for the port index, rounded
  // up. 8 host bits give 17 / 8 = 2 bytes, 32 give 41 / 8 = 5. BlkDrvUdpSend refuses receivers of
  // another non-zero length.
  slot.usNetAddressLength = static_cast<RTS_UI16>((slot.usHostBits + 9u) / 8u);
  const bool pointToPoint = slot.usAdapterType == SOCKET_ADAPTER_TYPE_POINTTOPOINT;
  // A point-to-point adapter needs a configured remote address, and a configured remote must lie
  // in the slot's network on whatever adapter it is set.
  if ((pointToPoint && slot.ulPppRemote == 0) || (slot.ulPppRemote != 0 && !InNetwork(slot, slot.ulPppRemote))) {
    DriverLog(LOG_ERROR, 10, "%s", "PPPRemoteAddress does not match with IP address and network mask");
    ClearInterface(slot);
    return false;
  }
  // Comes after the address, mask and adapter are set, because OpenSockets reads them to choose
  // the bind addresses.
  if (!OpenSockets(slot)) {
    ClearInterface(slot);
    return false;
  }
  // Must follow OpenSockets, which chooses the port index that this address contains.
  slot.own = BlkDrvUdpNetAddress(slot.ulAddress, slot.ulHostMask, slot.usHostBits, slot.ulPortIndex);
  DriverLog(LOG_INFO, 6, "Network interface: <ipaddress>%s</ipaddress>, subnetmask <subnetmask>%s</subnetmask>",
            TextOf(slot.ulAddress).text, TextOf(~slot.ulHostMask).text);
  NETIF_REGISTRATION reg = {};
  reg.pfSend = BlkDrvUdpSend;
  // The router hands this slot index back as ulDriverHandle in BlkDrvUdpSend.
  reg.ulDriverHandle = static_cast<RTS_UI32>(i);
  reg.ulMaxBlockSize = ROUTER_MAX_PACKET_SIZE;
  reg.ulAddressBits = slot.usHostBits + BLKDRVUDP_INDEX_BITS;
  reg.ownAddress = slot.own;
  CMUtlSafeStrCpy(reg.szName, sizeof reg.szName, slot.szInterfaceName);
  reg.usType = NETIF_TYPE_UDP;
  RTS_UI32 handle = ROUTER_INVALID_INTERFACE;
  if (RouterRegisterNetworkInterface(&reg, &handle) != ERR_OK) {
    // An adapter's slot keeps it without registration; an update that
    // unregisters an interface clears it, so that it is tried again. The
    // loopback interface is tried again at the next update.
    CloseSockets(slot);
    // An adapter's slot keeps its address, so InSlot still finds the adapter and the next updates
    // do not open sockets and try to register it again and again.
    if (pAdapter == nullptr) ClearInterface(slot);
    return pAdapter != nullptr;
  }
  slot.ulInterface = handle;
  // Set last: from here on another slot's send may use this one, so its fields must be complete.
  SetSendable(slot, true);
  return true;
}

// Compares the record pointers, not addresses, so an adapter is still found in its slot after its
// address has changed. AdapterChanged deals with the change.
bool InSlot(const SOCKET_ADAPTER_INFO* pAdapter) {
  for (RTS_I32 i = 0; i < s.iSlots; i++)
    if (s.pSlots[i].ulAddress != 0 && s.pSlots[i].pAdapter == pAdapter) return true;
  return false;
}

// An adapter of a slot that no longer fits it: gone, unusable, another
// address, or another mask where the mask decides the interface.
bool AdapterChanged(const BLKDRVUDP_SLOT& slot) {
  // The slot must hold an adapter; UpdateAdapters sorts out empty and loopback slots before the
  // call.
  const SOCKET_ADAPTER_INFO* a = slot.pAdapter;
  if (!Usable(a) || SysSockNtohl(a->ulIpAddr) != slot.ulAddress) return true;
  return slot.ulConfiguredMask == BLKDRVUDP_MASK_NOT_CONFIGURED && slot.ulAdapterMask != kAllOnes &&
         SysSockNtohl(a->ulNetMask) != slot.ulAdapterMask;
}

// The usable adapters of a fresh scan, at most the given number.
RTS_I32 UsableAdapters(SOCKET_ADAPTER_INFO** ppAdapters, RTS_I32 iMax) {
  RTS_I32 n = 0;
  RTS_RESULT r = ERR_OK;
  // Adapters beyond iMax are left out, so the caller's array cannot overflow.
  for (SOCKET_ADAPTER_INFO* a = SysSockGetFirstAdapterInfo(&r); a != nullptr && n < iMax;
       a = SysSockGetNextAdapterInfo(a, &r))
    if (Usable(a)) ppAdapters[n++] = a;
  return n;
}

// The order of the steps matters. Slots whose adapter changed are emptied first, so that the same
// adapter can be placed again with its new address in this very update. The loopback decision
// follows because it depends on which adapters found a slot. The caller holds the driver
// semaphore.
void UpdateAdapters() {
  bool unregistered = false;
  // A fresh scan; the records of the slots' adapters stay in the socket
  // component's list and show what changed.
  SOCKET_ADAPTER_INFO* adapters[BLKDRVUDP_SORTED_ADAPTERS_MAX * 2];
  const RTS_I32 count = UsableAdapters(adapters, static_cast<RTS_I32>(sizeof adapters / sizeof adapters[0]));
  for (RTS_I32 i = 0; i < s.iSlots; i++) {
    BLKDRVUDP_SLOT& slot = s.pSlots[i];
    if (slot.ulAddress == 0 || slot.pAdapter == nullptr || !AdapterChanged(slot)) continue;
    if (slot.ulInterface != ROUTER_INVALID_INTERFACE) unregistered = true;
    RemoveInterface(slot);
  }
  for (RTS_I32 k = 0; k < count; k++)
    if (!InSlot(adapters[k])) AddInterface(adapters[k]);

  // The loopback rule.
  bool real = false, loopback = false, configuredLoopbackFree = false;
  RTS_I32 placeholder = -1;
  for (RTS_I32 i = 0; i < s.iSlots; i++) {
    const BLKDRVUDP_SLOT& slot = s.pSlots[i];
    // An adapter counts as real even when the router refused to register it; a slot with a PPP
    // remote does not count.
    if (slot.ulAddress != 0 && slot.pAdapter != nullptr && slot.ulPppRemote == 0) real = true;
    if (IsLoopbackInterface(slot)) loopback = true;
    if (slot.bConfigured && slot.ulConfiguredAddress == BLKDRVUDP_LOOPBACK && slot.ulAddress == 0)
      configuredLoopbackFree = true;
    // Loopback in a slot whose entry names no address, or in a slot without an entry: it may be
    // dropped as soon as a real interface is there.
    if (IsLoopbackInterface(slot) && slot.ulConfiguredAddress == 0) placeholder = i;
  }
  // The loopback is added when there would otherwise be no interface but PPP ones, so that
  // programs on the device itself can still connect, or when an entry asks for it and its slot is
  // empty.
  if ((!real && !loopback) || configuredLoopbackFree) {
    AddInterface(nullptr);
  } else if (real && placeholder >= 0) {
    if (s.pSlots[placeholder].ulInterface != ROUTER_INVALID_INTERFACE) unregistered = true;
    RemoveInterface(s.pSlots[placeholder]);
  }

  if (unregistered)
    for (RTS_I32 i = 0; i < s.iSlots; i++) {
      BLKDRVUDP_SLOT& slot = s.pSlots[i];
      // An unregistration may have made room in the router. Slots it had refused are emptied here,
      // and the next update finds their adapters without a slot and registers them anew.
      if (slot.ulAddress != 0 && slot.pAdapter != nullptr && slot.ulInterface == ROUTER_INVALID_INTERFACE)
        RemoveInterface(slot);
    }
}

bool UpdateDue(RTS_UI32 now) {
  // The unsigned difference holds across a wrap of the tick: from 0xFFFFFF00 to 0x200 are 0x300 =
  // 768 ms. The comparison is strict, so a period of 15 s is due from 15001 ms on, which is why
  // BlkDrvUdpInitComm sets the last update one millisecond further back than the period.
  return s.iUpdatePeriodS > 0 && now - s.ulLastUpdate > static_cast<RTS_UI32>(s.iUpdatePeriodS) * 1000u;
}

// ---- Receiving --------------------------------------------------------------------

// The slot whose network holds the address, or -1.
RTS_I32 SlotOfNetwork(RTS_UI32 ulAddress) {
  for (RTS_I32 i = 0; i < s.iSlots; i++) {
    const BLKDRVUDP_SLOT& slot = s.pSlots[i];
    // Where networks overlap, the lowest slot wins. A slot whose host mask is all ones holds every
    // address.
    if (slot.ulAddress != 0 && slot.ulInterface != ROUTER_INVALID_INTERFACE && InNetwork(slot, ulAddress)) return i;
  }
  return -1;
}

// Reads up to BLKDRVUDP_DATAGRAMS_PER_SLOT datagrams and returns how many arrived, including those
// that BlkDrvUdpHandleDatagram then drops. The limit keeps a busy slot from holding up the others.
RTS_I32 ReceiveSlot(RTS_I32 iSlot, SOCKET_FD_SET* pReadable) {
  RTS_I32 read = 0;
  for (RTS_I32 n = 0; n < BLKDRVUDP_DATAGRAMS_PER_SLOT; n++) {
    SOCKET_ADDRESS from = {};
    RTS_I32 got = 0;
    {
      // Taken anew for each datagram and left before the router gets it. An adapter update may run
      // in between, so the slot and its sockets are looked at again each time.
      SysSemScope lock(s.hSem);
      BLKDRVUDP_SLOT& slot = s.pSlots[iSlot];
      if (slot.ulAddress == 0) break;
      RTS_HANDLE h = RTS_INVALID_HANDLE;
      const RTS_HANDLE candidates[] = {slot.hBroadcastSocket, slot.hSocket};
      for (RTS_HANDLE candidate : candidates) {
        if (candidate == RTS_INVALID_HANDLE) continue;
        RTS_I32 waiting = 0;
        const bool bytes = SysSockIoctl(candidate, SOCKET_FIONREAD, &waiting) == ERR_OK && waiting > 0;
        // The result of the select counts in the first round only, as it is out of date after a
        // read. It covers what the byte count does not show, such as an empty datagram or a
        // pending socket error, which must be read to clear it.
        if (bytes || (n == 0 && pReadable != nullptr && SysSockFdIsset(candidate, pReadable))) {
          h = candidate;
          break;
        }
      }
      if (h == RTS_INVALID_HANDLE) break;
      RTS_RESULT r = ERR_OK;
      got = SysSockRecvFrom(h, s.abyReceive, sizeof s.abyReceive, 0, &from, sizeof from, &r);
      if (r != ERR_OK || got <= 0) {
        // Would-block means the socket is empty. After another error or an empty datagram the loop
        // goes on, and that attempt counts toward the limit.
        if (r == ERR_SOCK_WOULDBLOCK) break;
        continue;
      }
    }
    read++;
    // The shared receive buffer is used here without the semaphore. That works because one thread
    // at a time receives, which BlkDrvUdpTask ensures by waiting for the task it replaces.
    BlkDrvUdpHandleDatagram(iSlot, &from, s.abyReceive, static_cast<RTS_UI32>(got), nullptr, nullptr);
  }
  return read;
}

// ---- Sending ------------------------------------------------------------------------

RTS_RESULT SendOne(RTS_HANDLE hSocket, RTS_UI32 ulAddress, RTS_UI16 usPort, const RTS_UI8* pPacket, RTS_UI32 ulSize) {
  SOCKET_ADDRESS to = {};
  to.sin_family = SOCKET_AF_INET;
  to.sin_port = SysSockHtons(usPort);
  to.sin_addr = SysSockHtonl(ulAddress);
  RTS_RESULT r = ERR_OK;
  const RTS_I32 sent = SysSockSendTo(hSocket, pPacket, static_cast<RTS_I32>(ulSize), 0, &to, sizeof to, &r);
  // A full socket buffer is passing, so it gets a result of its own, apart from a real failure.
  if (r == ERR_SOCK_WOULDBLOCK) return ERR_NO_BUFFER;
  return (r != ERR_OK || sent != static_cast<RTS_I32>(ulSize)) ? ERR_FAILED : ERR_OK;
}

// A full-address slot other than iSlot, registered, whose network holds
// the address, or -1.
RTS_I32 FullAddressSlotOf(RTS_I32 iSlot, RTS_UI32 ulAddress) {
  for (RTS_I32 i = 0; i < s.iSlots; i++) {
    if (i == iSlot) continue;
    const BLKDRVUDP_SLOT& other = s.pSlots[i];
    // The flag is tested first: the other slot's fields may be read only after it was seen set.
    if (!IsSendable(other) || !FullAddressMode(other) || other.ulAdapterMask == kAllOnes) continue;
    // Uses the adapter masks, since the host mask of a full-address slot does not tell networks
    // apart.
    if ((ulAddress & other.ulAdapterMask) == (other.ulAddress & other.ulAdapterMask)) return i;
  }
  return -1;
}

RTS_RESULT SendUnicast(RTS_I32 iSlot, const NET_ADDRESS& receiver, const RTS_UI8* pPacket, RTS_UI32 ulSize) {
  const BLKDRVUDP_SLOT& slot = s.pSlots[iSlot];
  RTS_UI32 host = 0, index = 0;
  if (!BlkDrvUdpSplitNetAddress(&receiver, slot.ulHostMask, slot.usHostBits, &host, &index)) return ERR_PARAMETER;
  const RTS_UI32 destination = (slot.ulAddress & ~slot.ulHostMask) | host;
  const RTS_UI16 port = PortOf(index);
  // Applies to a full-address slot when the destination lies outside its adapter's network. If no
  // other slot holds that network, the packet goes out through this one after all.
  if ((s.iSortOption & BLKDRVUDP_SORT_SENT) && FullAddressMode(slot) && slot.ulAdapterMask != kAllOnes &&
      (destination & slot.ulAdapterMask) != (slot.ulAddress & slot.ulAdapterMask)) {
    const RTS_I32 o = FullAddressSlotOf(iSlot, destination);
    if (o >= 0) {
      // The other slot sends, with its own address as the sender: in a copy
      // of the packet, the router's stays as it was handed in.
      const BLKDRVUDP_SLOT& other = s.pSlots[o];
      RTS_UI8 copy[ROUTER_MAX_PACKET_SIZE];
      const RTS_UI8* out = pPacket;
      ROUTER_ADDRESS to, from;
      // The header counts the address length in 16-bit units, the slot in bytes: an own address of
      // 5 bytes needs (5 + 1) / 2 = 3 units. If the space in the header does not match, or the
      // header cannot be parsed, the packet goes out unaltered.
      if (ulSize <= sizeof copy && RouterParseHeader(pPacket, ulSize, &to, &from, nullptr) == ERR_OK &&
          from.type == AT_ABSOLUTE && from.nLength == (other.own.nLength + 1u) / 2u) {
        memcpy(copy, pPacket, ulSize);
        // The parsed address points into the router's packet; its offset gives the same place in
        // the copy.
        RTS_UI8* sender = copy + (reinterpret_cast<const RTS_UI8*>(from.pAddress) - pPacket);
        // An odd length leaves one byte over, which is zeroed in front of the address: 2 * 3 - 5 =
        // 1.
        const RTS_UI32 pad = 2u * from.nLength - other.own.nLength;
        memset(sender, 0, pad);
        memcpy(sender + pad, other.own.address, other.own.nLength);
        out = copy;
      }
      return SendOne(other.hSocket, destination, port, out, ulSize);
    }
  }
  return SendOne(slot.hSocket, destination, port, pPacket, ulSize);
}

RTS_RESULT SendBroadcast(const BLKDRVUDP_SLOT& slot, const RTS_UI8* pPacket, RTS_UI32 ulSize) {
  RTS_UI32 rounds[2] = {0, 0};
  RTS_I32 roundCount = 1;
  if (IsLoopbackInterface(slot)) {
    rounds[0] = BLKDRVUDP_LOOPBACK;
  } else if (slot.ulPppRemote != 0) {
    rounds[0] = slot.ulPppRemote;
  } else {
    rounds[0] = slot.ulAddress | slot.ulHostMask;
    if (FullAddressMode(slot) && slot.ulAdapterMask != kAllOnes)
      rounds[0] = s.bGlobalBroadcast ? kAllOnes : (slot.ulAddress | ~slot.ulAdapterMask);
    // A second round to the slot's own address reaches programs on the same device at the other
    // port indexes. The copy that comes back to the slot itself is dropped in
    // BlkDrvUdpHandleDatagram.
    rounds[1] = slot.ulAddress;
    roundCount = 2;
  }
  bool wouldBlock = false, failed = false;
  // The sender does not know which port index a receiver has bound, so each round sends to all of
  // them. An error does not end the loop, so the remaining ports still get their packet.
  for (RTS_I32 round = 0; round < roundCount; round++)
    for (RTS_UI32 index = 0; index < BLKDRVUDP_PORT_INDEXES; index++) {
      const RTS_RESULT r = SendOne(slot.hSocket, rounds[round], PortOf(index), pPacket, ulSize);
      if (r == ERR_NO_BUFFER) wouldBlock = true;
      else if (r != ERR_OK) failed = true;
    }
  // A real failure outranks a full buffer when both occurred.
  if (failed) return ERR_FAILED;
  return wouldBlock ? ERR_NO_BUFFER : ERR_OK;
}

// ---- The task ---------------------------------------------------------------------

RTS_RESULT BlkDrvUdpException(RTS_HANDLE hTask, RTS_UI32 ulException, SYSCPU_CONTEXT context);

// A task started after an exception first waits until the task it replaces
// has left its loop, so that one task at a time serves the sockets.
void BlkDrvUdpTask(SYS_TASK_PARAM* p) {
  const RTS_HANDLE hReplaced = static_cast<RTS_HANDLE>(p->pParam);
  SysTaskEnter(p->hTask);
  // Null on the normal start from BlkDrvUdpInitComm. The wait is cut into timeouts so that this
  // task can still be told to exit while the old one hangs.
  if (hReplaced != nullptr)
    while (SysTaskJoin(hReplaced, BLKDRVUDP_EXIT_TIMEOUT_MS) == ERR_TIMEOUT &&
           !__atomic_load_n(&p->bExit, __ATOMIC_SEQ_CST)) {
    }
  while (!__atomic_load_n(&p->bExit, __ATOMIC_SEQ_CST)) {
    const RTS_UI32 sleepMs = BlkDrvUdpTaskStep();
    // A step that returns 0 has either waited in the select already or has read something, so the
    // next one follows at once.
    if (sleepMs != 0) SysTaskWaitSleep(p->hTask, sleepMs);
  }
  SysTaskLeave(p->hTask);
  SysTaskEnd(p->hTask, 0);
}

RTS_RESULT StartTask(RTS_HANDLE hReplaced) {
  RTS_RESULT result = ERR_OK;
  const RTS_HANDLE hTask = SysTaskCreateInGroup(BLKDRVUDP_TASK_NAME, BLKDRVUDP_TASK_GROUP, BlkDrvUdpTask, hReplaced,
                                                BLKDRVUDP_TASK_PRIORITY, 0, 0, BlkDrvUdpException, &result);
  if (hTask == RTS_INVALID_HANDLE || hTask == nullptr) return result != ERR_OK ? result : ERR_FAILED;
  // Stored before the resume, so that BlkDrvUdpExitComm can end the task even when the resume
  // fails.
  s.hTask = hTask;
  return SysTaskResume(hTask);
}

RTS_RESULT BlkDrvUdpException(RTS_HANDLE hTask, RTS_UI32, SYSCPU_CONTEXT context) {
  RTS_RESULT r = ERR_OK;
  const char* name = SysTaskGetName(hTask, &r);
  LogAdd(STD_LOGGER, CMPID_CmpBlkDrvUdp, LOG_EXCEPTION, ERR_EXCEPTION, 1,
         "*EXCEPTION* <task>%s</task> <IP>0x%lx</IP> <BP>0x%lx</BP> <SP>0x%lx</SP>", name ? name : "",
         static_cast<unsigned long>(context.Pc), static_cast<unsigned long>(context.Bp),
         static_cast<unsigned long>(context.Sp));
  // Asks the failed task to leave its loop; the new task waits for that before it touches the
  // sockets.
  SysTaskSetExit(hTask);
  if (!s.bTaskMode) return ERR_OK;
  // Remembered so that BlkDrvUdpExitComm ends this task too.
  s.hReplacedTask = hTask;
  return StartTask(hTask);
}

}  // namespace

// ---- Receiving ----------------------------------------------------------------------

RTS_RESULT BlkDrvUdpHandleDatagram(RTS_I32 iSlot, const SOCKET_ADDRESS* pFrom, RTS_UI8* pData, RTS_UI32 ulSize,
                                   RTS_UI32* pulInterface, NET_ADDRESS* pSender) {
  if (iSlot < 0 || iSlot >= s.iSlots || pFrom == nullptr || pData == nullptr) return ERR_PARAMETER;
  // A datagram longer than what is read would reach the router cut short.
  if (ulSize == 0 || ulSize > BLKDRVUDP_READ_SIZE) return ERR_FAILED;
  const RTS_UI32 sender = SysSockNtohl(pFrom->sin_addr);
  const RTS_UI32 port = SysSockNtohs(pFrom->sin_port);
  // A peer sends from one of the protocol's own ports, and its port index is part of its net
  // address. A datagram from another port could not be given a sender address, so it is dropped.
  if (port < BLKDRVUDP_PORT_BASE || port >= BLKDRVUDP_PORT_BASE + BLKDRVUDP_PORT_INDEXES) return ERR_FAILED;
  const RTS_UI32 index = port - BLKDRVUDP_PORT_BASE;
  RTS_I32 at = iSlot;
  RTS_UI32 ulInterface = ROUTER_INVALID_INTERFACE;
  NET_ADDRESS senderAddress = {};
  {
    // What the router needs is copied into locals in this block, so the slot is not read after the
    // semaphore is left.
    SysSemScope lock(s.hSem);
    const BLKDRVUDP_SLOT& slot = s.pSlots[iSlot];
    if (slot.ulAddress == 0) return ERR_FAILED;
    // The slot's own datagrams (its broadcasts) come back to it.
    if (sender == slot.ulAddress && index == slot.ulPortIndex) return ERR_FAILED;
    if ((s.iSortOption & BLKDRVUDP_SORT_RECEIVED) && !InNetwork(slot, sender)) at = SlotOfNetwork(sender);
    if (at < 0) return ERR_FAILED;
    const BLKDRVUDP_SLOT& receiving = s.pSlots[at];
    // Nor those of another slot, which its socket bound to any address may
    // hear as well.
    if (receiving.ulInterface == ROUTER_INVALID_INTERFACE ||
        (sender == receiving.ulAddress && index == receiving.ulPortIndex))
      return ERR_FAILED;
    ulInterface = receiving.ulInterface;
    // Formed with the mask of the slot chosen above, so that a reply through that interface leads
    // SendUnicast back to the same address and port.
    senderAddress = BlkDrvUdpNetAddress(sender, receiving.ulHostMask, receiving.usHostBits, index);
  }
  if (pulInterface) *pulInterface = ulInterface;
  if (pSender) *pSender = senderAddress;
  RouterHandleData(ulInterface, senderAddress, pData, ulSize, 0);
  return ERR_OK;
}

// A null set, as in single-task mode, means no select was made; the sockets are then judged by
// their waiting bytes alone.
RTS_I32 BlkDrvUdpReceive(SOCKET_FD_SET* pReadable) {
  RTS_I32 read = 0;
  for (RTS_I32 i = 0; i < s.iSlots; i++) read += ReceiveSlot(i, pReadable);
  return read;
}

// Runs at once whatever the configured period, and does not move the time of the next periodic
// update.
void BlkDrvUdpUpdateAdapters(void) {
  SysSemScope lock(s.hSem);
  if (s.pSlots != nullptr) UpdateAdapters();
}

// One round of the task: a due update, the wait for datagrams, the reading. Returns the
// milliseconds to sleep before the next round, 0 for none.
RTS_UI32 BlkDrvUdpTaskStep(void) {
  SOCKET_FD_SET readable;
  SysSockFdZero(&readable);
  {
    // Left before the select, so that the wait does not keep other threads from the slots.
    SysSemScope lock(s.hSem);
    if (s.pSlots == nullptr) return BLKDRVUDP_IDLE_SLEEP_MS;
    const RTS_UI32 now = SysTimeGetMs();
    if (UpdateDue(now)) {
      s.ulLastUpdate = now;
      UpdateAdapters();
    }
    for (RTS_I32 i = 0; i < s.iSlots; i++) {
      const BLKDRVUDP_SLOT& slot = s.pSlots[i];
      if (slot.ulAddress == 0) continue;
      if (slot.hSocket != RTS_INVALID_HANDLE) SysSockFdInit(slot.hSocket, &readable);
      if (slot.hBroadcastSocket != RTS_INVALID_HANDLE) SysSockFdInit(slot.hBroadcastSocket, &readable);
    }
  }
  // With no socket there is nothing to wait on, so the task sleeps instead until an update brings
  // an interface.
  if (readable.fd_count == 0) return BLKDRVUDP_IDLE_SLEEP_MS;
  // The limit also bounds how long an exit request or a due update has to wait when no datagram
  // comes.
  SOCKET_TIMEVAL timeout = {0, BLKDRVUDP_SELECT_TIMEOUT_US};
  RTS_I32 ready = 0;
  const RTS_RESULT r = SysSockSelect(0, &readable, nullptr, nullptr, &timeout, &ready);
  if (r == ERR_SOCK_TIMEDOUT) return 0;
  if (r != ERR_OK) {
    // A socket closed by an update between building the set and the wait
    // ends the wait as well.
    if (s.iSelectFailures++ < BLKDRVUDP_SELECT_FAILURES_LOGGED)
      DriverLog(LOG_WARNING, 11, "%s", "CAL_SysSockSelect failed, this may decrease the communication performance");
    // Without the pause, a select that fails at once would turn the task into a busy loop.
    return BLKDRVUDP_SELECT_FAILURE_SLEEP_MS;
  }
  // A socket that shows as readable but yields nothing would end each select immediately; the
  // short sleep guards against that.
  return BlkDrvUdpReceive(&readable) > 0 ? 0 : BLKDRVUDP_NOTHING_READ_SLEEP_MS;
}

// ---- Sending ----------------------------------------------------------------------------

RTS_RESULT BlkDrvUdpSend(RTS_UI32 ulDriverHandle, NET_ADDRESS receiver, const RTS_UI8* pPacket, RTS_UI32 ulSize) {
  // Called under the router lock: the slot of a registered interface does
  // not change meanwhile (see the top of this file).
  if (ulDriverHandle >= static_cast<RTS_UI32>(s.iSlots) || s.pSlots == nullptr) return ERR_PARAMETER;
  const BLKDRVUDP_SLOT& slot = s.pSlots[ulDriverHandle];
  if (slot.ulAddress == 0 || slot.hSocket == RTS_INVALID_HANDLE) return ERR_PARAMETER;
  // Length 0 passes here and is left to the broadcast test below.
  if (receiver.nLength != 0 && receiver.nLength != slot.usNetAddressLength) return ERR_PARAMETER;
  if (pPacket == nullptr || ulSize == 0 || ulSize > ROUTER_MAX_PACKET_SIZE) return ERR_FAILED;
  if (BlkDrvUdpIsBroadcast(&receiver, slot.ulHostMask, slot.usHostBits)) return SendBroadcast(slot, pPacket, ulSize);
  return SendUnicast(static_cast<RTS_I32>(ulDriverHandle), receiver, pPacket, ulSize);
}

// ---- Stages -------------------------------------------------------------------------------

RTS_RESULT BlkDrvUdpInit(void) {
  // The state is static and may still hold values of an earlier run, so it is set back before the
  // later stages use it.
  s.hSem = RTS_INVALID_HANDLE;
  s.pSlots = nullptr;
  s.iSlots = 0;
  s.pExcluded = nullptr;
  s.iExcluded = 0;
  s.iBindOption = BLKDRVUDP_BIND_ANY;
  s.iSortOption = BLKDRVUDP_SORT_RECEIVED;
  s.bTaskMode = true;
  s.bRunning = false;
  s.hTask = s.hReplacedTask = RTS_INVALID_HANDLE;
  s.iSelectFailures = 0;
  return ERR_OK;
}

RTS_RESULT BlkDrvUdpInit2(void) {
  s.bTaskMode = true;
  RTS_RESULT result = ERR_OK;
  s.hSem = SysSemCreate(&result);
  // Reduces both forms of failure to one value, which BlkDrvUdpExit2 tests before it deletes the
  // semaphore.
  if (s.hSem == nullptr) s.hSem = RTS_INVALID_HANDLE;
  // In ms it must fit the millisecond tick's differences.
  s.iUpdatePeriodS =
      Clamp(ReadInt(BLKDRVUDP_KEY_UPDATE_CYCLE_TIME, BLKDRVUDP_DEFAULT_UPDATE_CYCLE_TIME_S), 0, 0x7FFFFFFF / 1000);
  s.bSortAtStartup = ReadInt(BLKDRVUDP_KEY_SORT_ADAPTERS, 0) == 1;
  bool present = false;
  RTS_I32 slots = ReadInt(BLKDRVUDP_KEY_MAX_INTERFACES, BLKDRVUDP_DEFAULT_INTERFACES, &present);
  // The limits and the message concern a configured number; the built-in default is taken as it
  // is.
  if (present) {
    slots = Clamp(slots, 0, BLKDRVUDP_MAX_INTERFACES);
    DriverLog(LOG_INFO, 12, "Number of interfaces is set to <numitfs>%d</numitfs>", static_cast<int>(slots));
  }
  // With 0 interfaces pSlots stays null: BlkDrvUdpInitComm starts no task and sends are refused.
  if (slots == 0) return ERR_OK;

  SysSemScope lock(s.hSem);
  Configure(slots);
  if (s.pSlots == nullptr) return ERR_NO_MEMORY;
  for (RTS_I32 i = 0; i < s.iSlots; i++)
    if (s.pSlots[i].bConfigured && s.pSlots[i].ulConfiguredAddress == BLKDRVUDP_LOOPBACK) {
      // A configured loopback is placed before the adapters, so none of them can take the slot
      // meant for it. One interface is enough, hence the break.
      AddInterface(nullptr);
      break;
    }
  if (s.bSortAtStartup) {
    SOCKET_ADAPTER_INFO* adapters[BLKDRVUDP_SORTED_ADAPTERS_MAX];
    const RTS_I32 count = UsableAdapters(adapters, BLKDRVUDP_SORTED_ADAPTERS_MAX);
    // Ascending addresses; few enough for insertion.
    for (RTS_I32 i = 1; i < count; i++)
      for (RTS_I32 j = i; j > 0 && SysSockNtohl(adapters[j]->ulIpAddr) < SysSockNtohl(adapters[j - 1]->ulIpAddr); j--) {
        SOCKET_ADAPTER_INFO* t = adapters[j];
        adapters[j] = adapters[j - 1];
        adapters[j - 1] = t;
      }
    for (RTS_I32 i = 0; i < count; i++)
      if (!InSlot(adapters[i])) AddInterface(adapters[i]);
  }
  // Places the adapters that have no slot yet and applies the loopback rule, so sends and receives
  // can start from a complete set of interfaces.
  UpdateAdapters();
  return ERR_OK;
}

RTS_RESULT BlkDrvUdpExit2(void) {
  {
    SysSemScope lock(s.hSem);
    // The adapter records may be gone already (the socket component leaves
    // this stage first): only the slots' own fields are used here.
    for (RTS_I32 i = 0; i < s.iSlots; i++) RemoveInterface(s.pSlots[i]);
    if (s.pSlots) SysMemFreeData(BLKDRVUDP_COMPONENT_NAME, s.pSlots);
    if (s.pExcluded) SysMemFreeData(BLKDRVUDP_COMPONENT_NAME, s.pExcluded);
    s.pSlots = nullptr;
    s.pExcluded = nullptr;
    s.iSlots = s.iExcluded = 0;
  }
  // Deleted after the block above, because the scope still has to release it.
  if (s.hSem != RTS_INVALID_HANDLE) SysSemDelete(s.hSem);
  s.hSem = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_RESULT BlkDrvUdpInitComm(void) {
  // The first update comes at once.
  s.ulLastUpdate = SysTimeGetMs() - static_cast<RTS_UI32>(s.iUpdatePeriodS > 0 ? s.iUpdatePeriodS : 0) * 1000u - 1u;
  // A second call does not start a second task.
  if (s.iSlots == 0 || s.hTask != RTS_INVALID_HANDLE) return ERR_OK;
  if (StartTask(nullptr) != ERR_OK) {
    // From now on BlkDrvUdpCommCycle does the task's work.
    s.bTaskMode = false;
    DriverLog(LOG_WARNING, 0, "%s",
              "Blockdriver UDP: Could not create the communication thread. Running in singletasking mode");
  }
  s.bRunning = true;
  return ERR_OK;
}

RTS_RESULT BlkDrvUdpExitComm(void) {
  s.bRunning = false;
  // Both tasks are ended here, before BlkDrvUdpExit2 closes the sockets and frees the slots they
  // work on.
  if (s.hTask != RTS_INVALID_HANDLE) SysTaskExit(s.hTask, BLKDRVUDP_EXIT_TIMEOUT_MS);
  if (s.hReplacedTask != RTS_INVALID_HANDLE) SysTaskExit(s.hReplacedTask, BLKDRVUDP_EXIT_TIMEOUT_MS);
  s.hTask = s.hReplacedTask = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_RESULT BlkDrvUdpCommCycle(void) {
  // In task mode the cycle does nothing, since a second reader would share the receive buffer with
  // the task.
  if (s.bTaskMode || !s.bRunning || s.pSlots == nullptr) return ERR_OK;
  {
    SysSemScope lock(s.hSem);
    const RTS_UI32 now = SysTimeGetMs();
    if (UpdateDue(now)) {
      s.ulLastUpdate = now;
      UpdateAdapters();
    }
  }
  // Called after the semaphore is left, because ReceiveSlot takes it for each datagram. No select
  // is made, so the communication cycle does not wait for data.
  BlkDrvUdpReceive(nullptr);
  return ERR_OK;
}

// ---- What tests look at ---------------------------------------------------------------------

RTS_I32 BlkDrvUdpSlotCount(void) { return s.iSlots; }

bool BlkDrvUdpSlotView(RTS_I32 iSlot, BLKDRVUDP_SLOT_VIEW* pView) {
  SysSemScope lock(s.hSem);
  // The bounds are checked under the semaphore because BlkDrvUdpExit2 changes the count and frees
  // the slots under it. For an empty slot the view is left untouched.
  if (iSlot < 0 || iSlot >= s.iSlots || pView == nullptr || s.pSlots[iSlot].ulAddress == 0) return false;
  const BLKDRVUDP_SLOT& slot = s.pSlots[iSlot];
  pView->ulAddress = slot.ulAddress;
  pView->ulHostMask = slot.ulHostMask;
  pView->usHostBits = slot.usHostBits;
  pView->ulPortIndex = slot.ulPortIndex;
  pView->ulInterface = slot.ulInterface;
  pView->own = slot.own;
  pView->bLoopback = IsLoopbackInterface(slot);
  pView->bBroadcastSocket = slot.hBroadcastSocket != RTS_INVALID_HANDLE;
  CMUtlSafeStrCpy(pView->szInterfaceName, sizeof pView->szInterfaceName, slot.szInterfaceName);
  return true;
}

bool BlkDrvUdpTaskMode(void) { return s.bTaskMode; }
