// The adapter list, the checked changes of an adapter's address, mask and
// gateway with their events, the adapter settings and the start-up
// configuration.
#include <stdio.h>
#include <string.h>

#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "SysMem.h"
#include "SysSocketInternal.h"

namespace {

// The list: room for one adapter in static memory, extended from the heap
// one adapter at a time; new adapters go to the tail.
alignas(8) RTS_UI8 s_adapterMemory[MEMPOOL_STATIC_SIZE(1u, sizeof(SYSSOCK_ADAPTER))];
// Until SysSockInit2 stores a pool here, and again after SysSockExit2, the handle is invalid and
// the list functions answer as if there were no list.
RTS_HANDLE s_hAdapters = RTS_INVALID_HANDLE;
// Taken by SysSockAdapterAdd once a record's memory is complete, so a failed add uses up no index.
// Numbering starts again at 0 after SysSockExit2.
RTS_UI32 s_nextIndex = 0;
RTS_RESULT s_scanResult = ERR_OK;

// The order must match EventIndex: SysSockInit2 stores the handle of entry i in s_hEvents[i], and
// Post picks it by the enum value.
constexpr EVENTID kEventIds[] = {EVT_SysSockBeforeSetIpAndMask, EVT_SysSockAfterSetIpAndMask,
                                 EVT_SysSockBeforeSetGateway, EVT_SysSockAfterSetGateway};
RTS_HANDLE s_hEvents[] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
enum EventIndex { kBeforeIp, kAfterIp, kBeforeGateway, kAfterGateway };

// Both values count as no list, because SysSockInit2 stores the result of the pool creation
// unchecked and tests it with this function.
bool ListExists() { return s_hAdapters != RTS_INVALID_HANDLE && s_hAdapters != nullptr; }

// Walks the used blocks from head to tail and stops at the first one for which the callback
// returns true. A callback that returns false throughout turns the search into a visit of the
// whole list, which is how the scan functions use it.
template <typename Visit>
SYSSOCK_ADAPTER* FindAdapter(Visit match) {
  if (!ListExists()) return nullptr;
  for (void* b = MemPoolGetFirstUsedBlock(s_hAdapters, nullptr); b != nullptr;
       b = MemPoolGetNextUsedBlock(s_hAdapters, b, nullptr)) {
    auto* adapter = static_cast<SYSSOCK_ADAPTER*>(b);
    if (match(adapter)) return adapter;
  }
  return nullptr;
}

// --- settings

const char* AdapterKey(char (&key)[64], int n, const char* name) {
  // With n = 2 the key is the adapter prefix followed by ".2." and the name. The text lives in the
  // caller's buffer, so the next call with the same buffer overwrites it.
  snprintf(key, sizeof key, "%s.%d.%s", SYSSOCKET_KEY_ADAPTER, n, name);
  return key;
}

// A value too long for its buffer still counts as present. Otherwise one overlong name would end
// the list of configured adapters early.
bool Found(RTS_RESULT result) { return result == ERR_OK || result == ERR_BUFFERSIZE; }

// The name of configured adapter n ("NameUnicode", else "Name"); false when
// it has neither, which ends the list of configured adapters.
bool ConfiguredName(int n, RTS_WCHAR (&name)[SOCKET_ADAPTER_NAME_CHARS]) {
  char key[64];
  RTS_I32 size = SOCKET_ADAPTER_NAME_CHARS;
  if (Found(SettgGetWStringValue(SYSSOCKET_SECTION, AdapterKey(key, n, SYSSOCKET_KEY_NAME_UNICODE), name, &size,
                                 nullptr, 0)))
    return true;
  char text[SOCKET_ADAPTER_NAME_CHARS];
  // Set afresh, because the first query was given the address of size and may have changed it.
  size = sizeof text;
  if (!Found(SettgGetStringValue(SYSSOCKET_SECTION, AdapterKey(key, n, SYSSOCKET_KEY_NAME), text, &size, "", 0)))
    return false;
  CMUtlStrToW(text, name, SOCKET_ADAPTER_NAME_CHARS);
  return true;
}

// A string key of configured adapter n: false when it is absent.
bool AdapterText(int n, const char* name, char (&text)[32]) {
  char key[64];
  RTS_I32 size = sizeof text;
  return Found(SettgGetStringValue(SYSSOCKET_SECTION, AdapterKey(key, n, name), text, &size, "", 0));
}

// An address text of the configuration: the empty text is 0.0.0.0.
bool ParseAddress(const char* text, RTS_UI8 (&bytes)[4]) {
  // The address is parsed into a word and copied byte for byte with no swapping, so the four bytes
  // keep the order in which SysSockInetAddr stored them.
  RTS_UI32 address = 0;
  if (text[0] != '\0' && SysSockInetAddr(text, &address) != ERR_OK) return false;
  memcpy(bytes, &address, sizeof bytes);
  return true;
}

// Does nothing while the event has no handle. The record goes out by address, and the callers read
// its Result again afterwards, so a handler's change to it takes effect.
void Post(EventIndex event, RTS_UI16 paramId, void* record) {
  if (s_hEvents[event] != RTS_INVALID_HANDLE) EventPostArgs(s_hEvents[event], paramId, EVTVERSION_SysSockIp, record);
}

// Converts the name to narrow text for the %s of the message. A setting that fails is only logged,
// and start-up goes on with the next one.
void LogStartupSetting(const RTS_WCHAR* adapter, const char* what, const char* text, RTS_RESULT result) {
  char name[SOCKET_ADAPTER_NAME_CHARS];
  CMUtlWToStr(adapter, name, sizeof name);
  LogAdd(STD_LOGGER, CMPID_SysSocket, LOG_WARNING, result, 0,
         "Adapter <adapter>%s</adapter>: %s <value>%s</value> from the configuration not set", name, what, text);
}

// Start-up configuration: addresses and masks are set directly on the
// platform, gateways through the checked path.
int ApplyConfiguredAdapters() {
  // Counts entries from 0 up to the first number without a name, so a gap ends the list: with
  // adapters 0, 1 and 3 configured, entry 3 is not read and the result is 2.
  int configured = 0;
  RTS_WCHAR name[SOCKET_ADAPTER_NAME_CHARS];
  for (int n = 0; ConfiguredName(n, name); n++) {
    configured++;
    // An entry whose name is empty is counted but not applied, and the entries after it are still
    // read.
    if (name[0] == 0) continue;
    char address[32], mask[32] = "", gateway[32];
    RTS_UI8 addressBytes[4], maskBytes[4], gatewayBytes[4];
    if (AdapterText(n, SYSSOCKET_KEY_IPADDRESS, address)) {
      if (!ParseAddress(address, addressBytes)) {
        LogStartupSetting(name, SYSSOCKET_KEY_IPADDRESS, address, ERR_PARAMETER);
      } else {
        // The answer is ignored because the mask is optional: without the key the text stays
        // empty, which ParseAddress accepts.
        AdapterText(n, SYSSOCKET_KEY_SUBNETMASK, mask);
        // No permission check and no events on this path. Address and mask are set in one call, so
        // a mask that cannot be parsed is also logged under the address key.
        const RTS_RESULT result = ParseAddress(mask, maskBytes)
                                      ? SysSockOSSetIpAddressAndNetmask(name, addressBytes, maskBytes)
                                      : ERR_PARAMETER;
        if (result != ERR_OK) LogStartupSetting(name, SYSSOCKET_KEY_IPADDRESS, address, result);
      }
    }
    if (AdapterText(n, SYSSOCKET_KEY_GATEWAY, gateway) && ParseAddress(gateway, gatewayBytes)) {
      // This path asks SysSockCheckSetIpAllowedW, so the gateway of an adapter whose configuration
      // does not enable changes is refused and logged here.
      const RTS_RESULT result = SysSockSetDefaultGateway(name, gatewayBytes);
      if (result != ERR_OK) LogStartupSetting(name, SYSSOCKET_KEY_GATEWAY, gateway, result);
    }
  }
  return configured;
}

// The result of the last scan, which every task's walk of the list reads.
RTS_RESULT Scan() {
  // Holds the pool from before the platform's update until the function returns, so the list is
  // not changed by two scans at once.
  MemPoolScope lock(s_hAdapters);
  const RTS_RESULT result = SysSockOSUpdateNetworkAdapterInfo();
  __atomic_store_n(&s_scanResult, result, __ATOMIC_RELAXED);
  return result;
}

// Relaxed order is enough, as only the value itself has to be read whole; it does not announce any
// other data.
RTS_RESULT LastScan() { return __atomic_load_n(&s_scanResult, __ATOMIC_RELAXED); }

// The search includes the block passed in, so a caller that wants the adapter after a known one
// passes that one's successor. The result points into the list's record and is not a copy.
SOCKET_ADAPTER_INFO* FirstPresentFrom(void* block) {
  for (; block != nullptr; block = MemPoolGetNextUsedBlock(s_hAdapters, block, nullptr)) {
    auto* adapter = static_cast<SYSSOCK_ADAPTER*>(block);
    if (adapter->info.ulFlags & SOCKET_ADAPTER_FLAG_PRESENT) return &adapter->info;
  }
  return nullptr;
}

// Frees only texts that the flags mark as owned, then clears pointers and flags so that a second
// call finds nothing to free. The null tests let it serve a record for which only one allocation
// succeeded.
void FreeTexts(SYSSOCK_ADAPTER* adapter) {
  if ((adapter->ulListFlags & SYSSOCK_ADAPTER_OWNS_NAME) && adapter->pszName)
    SysMemFreeData(SYSSOCKET_COMPONENT_NAME, adapter->pszName);
  if ((adapter->ulListFlags & SYSSOCK_ADAPTER_OWNS_TEXTS) && adapter->info.pwszName)
    SysMemFreeData(SYSSOCKET_COMPONENT_NAME, adapter->info.pwszName);
  adapter->pszName = nullptr;
  adapter->info.pwszName = nullptr;
  adapter->ulListFlags &= ~(SYSSOCK_ADAPTER_OWNS_NAME | SYSSOCK_ADAPTER_OWNS_TEXTS);
}

// Stores a little-endian word at a byte offset of an IEC record.
void Put32(RTS_UI8* buffer, RTS_UI32 offset, RTS_UI32 value) { memcpy(buffer + offset, &value, sizeof value); }
void PutText(RTS_UI8* buffer, RTS_UI32 offset, const RTS_WCHAR* text) {
  // The field is left as it is, so the caller must have cleared the buffer beforehand.
  if (text == nullptr) return;
  // The copy is zeroed and written in full, so the bytes behind the terminator are zero as well.
  RTS_WCHAR copy[SOCKET_ADAPTER_NAME_CHARS] = {};
  CMUtlWStrCpy(copy, SOCKET_ADAPTER_NAME_CHARS, text);
  memcpy(buffer + offset, copy, sizeof copy);
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

RTS_RESULT SysSockCheckSetIpAllowedW(const RTS_WCHAR* pwszAdapter) {
  if (pwszAdapter == nullptr) return ERR_PARAMETER;
  RTS_WCHAR name[SOCKET_ADAPTER_NAME_CHARS];
  for (int n = 0; ConfiguredName(n, name); n++) {
    // The first configured entry with this name decides; a later entry with the same name is not
    // consulted.
    if (CMUtlWStrCmp(name, pwszAdapter) != 0) continue;
    char key[64];
    // A missing key leaves 0 and therefore refuses. Only the value 1 allows changes.
    RTS_I32 enabled = 0;
    SettgGetIntValue(SYSSOCKET_SECTION, AdapterKey(key, n, SYSSOCKET_KEY_ENABLE_SET_IP), &enabled, 0, 0);
    return enabled == 1 ? ERR_OK : ERR_SOCK_SET_IP_REFUSED;
  }
  return ERR_SOCK_SET_IP_REFUSED;
}

RTS_RESULT SysSockCheckSetIpAllowed(const char* pszAdapter) {
  if (pszAdapter == nullptr) return ERR_PARAMETER;
  RTS_WCHAR name[SOCKET_ADAPTER_NAME_CHARS];
  // A name that cannot be converted cannot match a configured one, so it is answered as refused
  // and not as a wrong parameter.
  if (CMUtlStrToW(pszAdapter, name, SOCKET_ADAPTER_NAME_CHARS) != ERR_OK) return ERR_SOCK_SET_IP_REFUSED;
  return SysSockCheckSetIpAllowedW(name);
}

// ---------------------------------------------------------------------------
// Scan bookkeeping

void SysSockAdapterScanBegin(void) {
  // Marks each record as not seen. SysSockAdapterScanEnd takes the present flag from those still
  // marked, so the marks of adapters that were found must be cleared between the two calls.
  FindAdapter([](SYSSOCK_ADAPTER* a) {
    a->ulListFlags |= SYSSOCK_ADAPTER_NOT_SEEN;
    return false;
  });
}

SYSSOCK_ADAPTER* SysSockAdapterFind(const char* pszName) {
  if (pszName == nullptr) return nullptr;
  return FindAdapter([&](SYSSOCK_ADAPTER* a) { return a->pszName != nullptr && strcmp(a->pszName, pszName) == 0; });
}

// Does not look for a record of the same name, so call SysSockAdapterFind first or the adapter is
// listed twice. The new record has no present flag yet, and the adapter queries skip it until that
// is set.
SYSSOCK_ADAPTER* SysSockAdapterAdd(const char* pszName, RTS_UI16 usType, const RTS_UI8* pbyMac) {
  if (!ListExists() || pszName == nullptr) return nullptr;
  auto* adapter = static_cast<SYSSOCK_ADAPTER*>(MemPoolGetBlock2(s_hAdapters, 1, SYSSOCKET_COMPONENT_NAME, nullptr));
  if (adapter == nullptr) return nullptr;
  memset(adapter, 0, sizeof *adapter);
  // One byte more for the terminator: "eth0" takes 5.
  const RTS_UI32 nameSize = CMUtlStrLen(pszName) + 1;
  adapter->pszName = static_cast<char*>(SysMemAllocData(SYSSOCKET_COMPONENT_NAME, nameSize, nullptr));
  adapter->info.pwszName = static_cast<RTS_WCHAR*>(
      SysMemAllocData(SYSSOCKET_COMPONENT_NAME, SOCKET_ADAPTER_NAME_CHARS * sizeof(RTS_WCHAR), nullptr));
  // Set before the allocations are checked, so that FreeTexts releases whichever of the two
  // succeeded.
  adapter->ulListFlags = SYSSOCK_ADAPTER_OWNS_NAME | SYSSOCK_ADAPTER_OWNS_TEXTS | SYSSOCK_ADAPTER_NOT_SEEN;
  if (adapter->pszName == nullptr || adapter->info.pwszName == nullptr) {
    FreeTexts(adapter);
    MemPoolPutBlock(adapter);
    return nullptr;
  }
  memcpy(adapter->pszName, pszName, nameSize);
  CMUtlStrToW(pszName, adapter->info.pwszName, SOCKET_ADAPTER_NAME_CHARS);
  SOCKET_ADAPTER_INFO& info = adapter->info;
  info.ulStructSize = sizeof info;
  info.ulVersion = SOCKET_ADAPTER_INFO_VERSION;
  info.ulAdapterIndex = s_nextIndex++;
  info.usType = usType;
  if (pbyMac != nullptr) memcpy(info.byMac, pbyMac, sizeof info.byMac);
  // "eth0:1" and "eth0.5" get the alias flag, "eth0" does not.
  if (strchr(pszName, ':') != nullptr || strchr(pszName, '.') != nullptr) info.ulFlags |= SOCKET_ADAPTER_FLAG_ALIAS;
  // Determined once, when the record is made. The checked changes do not rely on this flag but ask
  // the configuration again.
  if (SysSockCheckSetIpAllowed(pszName) == ERR_OK) info.ulFlags |= SOCKET_ADAPTER_FLAG_IP_CHANGEABLE;
  // Done last, so that a walk of the list meets the record only when it is filled in.
  MemPoolAppendUsedBlock(adapter);
  return adapter;
}

// Adapters that have gone keep their record and lose only the flag, so pointers already handed out
// to callers still lead to a record of the list.
void SysSockAdapterScanEnd(void) {
  FindAdapter([](SYSSOCK_ADAPTER* a) {
    // Written only when it changes: other tasks read the flags unlocked.
    if ((a->ulListFlags & SYSSOCK_ADAPTER_NOT_SEEN) && (a->info.ulFlags & SOCKET_ADAPTER_FLAG_PRESENT))
      a->info.ulFlags &= ~SOCKET_ADAPTER_FLAG_PRESENT;
    return false;
  });
}

// ---------------------------------------------------------------------------
// Adapters

SOCKET_ADAPTER_INFO* SysSockGetFirstAdapterInfo(RTS_RESULT* pResult) {
  if (!ListExists()) return CMUtlAnswer<SOCKET_ADAPTER_INFO*>(pResult, ERR_NOT_INITIALISED, nullptr);
  // Each call scans afresh. Any other scan error does not end the query: the list is then searched
  // as it stands.
  if (Scan() == ERR_NOT_IMPLEMENTED) return CMUtlAnswer<SOCKET_ADAPTER_INFO*>(pResult, ERR_NOT_IMPLEMENTED, nullptr);
  SOCKET_ADAPTER_INFO* first = FirstPresentFrom(MemPoolGetFirstUsedBlock(s_hAdapters, nullptr));
  return CMUtlAnswer(pResult, first ? ERR_OK : ERR_FAILED, first);
}

SOCKET_ADAPTER_INFO* SysSockGetNextAdapterInfo(SOCKET_ADAPTER_INFO* pPrevious, RTS_RESULT* pResult) {
  if (!ListExists()) return CMUtlAnswer<SOCKET_ADAPTER_INFO*>(pResult, ERR_NOT_INITIALISED, nullptr);
  if (LastScan() == ERR_NOT_IMPLEMENTED)
    return CMUtlAnswer<SOCKET_ADAPTER_INFO*>(pResult, ERR_NOT_IMPLEMENTED, nullptr);
  // The previous adapter must be one of the list's, whatever a caller hands in.
  SYSSOCK_ADAPTER* previous = FindAdapter([&](SYSSOCK_ADAPTER* a) { return &a->info == pPrevious; });
  // The previous adapter is matched by address alone and not read through the caller's pointer.
  // One that has lost its present flag since is still accepted, so an enumeration can continue
  // past it.
  if (pPrevious == nullptr || previous == nullptr)
    return CMUtlAnswer<SOCKET_ADAPTER_INFO*>(pResult, ERR_PARAMETER, nullptr);
  SOCKET_ADAPTER_INFO* next = FirstPresentFrom(MemPoolGetNextUsedBlock(s_hAdapters, previous, nullptr));
  return CMUtlAnswer(pResult, next ? ERR_OK : ERR_NO_MORE_ENTRIES, next);
}

// Returns the bytes of the record version that fits, or 0 when not even version 1 does. Without an
// adapter only size and version are written, which lets a caller test its buffer first.
RTS_UI32 SysSockFillIecAdapterInfo(const SOCKET_ADAPTER_INFO* pInfo, RTS_UI8* pBuffer, RTS_UI32 ulSize) {
  if (ulSize < SOCKET_IEC_ADAPTER_INFO_SIZE_V1) return 0;
  // The size is rounded down to a known version: a buffer between the sizes of versions 1 and 2 is
  // filled as version 1.
  const RTS_UI32 size = ulSize >= SOCKET_IEC_ADAPTER_INFO_SIZE_V3   ? SOCKET_IEC_ADAPTER_INFO_SIZE_V3
                        : ulSize >= SOCKET_IEC_ADAPTER_INFO_SIZE_V2 ? SOCKET_IEC_ADAPTER_INFO_SIZE_V2
                                                                    : SOCKET_IEC_ADAPTER_INFO_SIZE_V1;
  const RTS_UI32 version = size == SOCKET_IEC_ADAPTER_INFO_SIZE_V3   ? 3
                           : size == SOCKET_IEC_ADAPTER_INFO_SIZE_V2 ? 2
                                                                     : 1;
  Put32(pBuffer, 0, size);
  Put32(pBuffer, 4, version);
  if (pInfo == nullptr) return size;
  Put32(pBuffer, 8, pInfo->ulAdapterIndex);
  Put32(pBuffer, 12, pInfo->ulReserved);
  // The offsets leave 512 bytes for each text: 16 to 528 for the name, 528 to 1040 for the
  // description.
  PutText(pBuffer, 16, pInfo->pwszName);
  PutText(pBuffer, 528, pInfo->pwszDescription);
  memcpy(pBuffer + 1040, pInfo->byMac, sizeof pInfo->byMac);
  memcpy(pBuffer + 1046, &pInfo->usType, sizeof pInfo->usType);
  Put32(pBuffer, 1048, pInfo->ulFlags);
  Put32(pBuffer, 1052, pInfo->ulIpAddr);
  Put32(pBuffer, 1056, pInfo->ulNetMask);
  Put32(pBuffer, 1060, pInfo->ulFurther1);
  // The version 1 fields end at 1060 + 4 = 1064, where these begin. They run to 1588, the place of
  // the one field that version 3 adds.
  if (version >= 2) {
    Put32(pBuffer, 1064, pInfo->ulFurther2);
    Put32(pBuffer, 1068, pInfo->ulFurther3);
    PutText(pBuffer, 1072, pInfo->pwszFurtherText);
    Put32(pBuffer, 1584, pInfo->ulFurther4);
  }
  if (version >= 3) Put32(pBuffer, 1588, pInfo->ulFurther5);
  return size;
}

// ---------------------------------------------------------------------------
// Checked changes

RTS_RESULT SysSockSetIpAddressAndNetmask(const RTS_WCHAR* pwszAdapter, RTS_UI8* pbyAddress, RTS_UI8* pbyMask) {
  if (pwszAdapter == nullptr || pbyAddress == nullptr || pbyMask == nullptr) return ERR_PARAMETER;
  // The permission check only gives Result its starting value. What counts is the value after the
  // before event, as a handler may replace it.
  EVTPARAM_SysSockIpAndMask record{const_cast<RTS_WCHAR*>(pwszAdapter), pbyAddress, pbyMask,
                                   SysSockCheckSetIpAllowedW(pwszAdapter)};
  Post(kBeforeIp, EVTPARAMID_SysSockIpAndMask, &record);
  // ERR_OK lets the platform make the change. ERR_NOTHING_TO_DO skips it and reports success, and
  // any other value is returned as the refusal.
  if (record.Result == ERR_OK) record.Result = SysSockOSSetIpAddressAndNetmask(pwszAdapter, pbyAddress, pbyMask);
  else if (record.Result == ERR_NOTHING_TO_DO) record.Result = ERR_OK;
  // Posted after refusals and failures too, so a handler must look at Result to learn whether the
  // change was made.
  Post(kAfterIp, EVTPARAMID_SysSockIpAndMask, &record);
  return record.Result;
}

// Follows the same steps as SysSockSetIpAddressAndNetmask with its own pair of events. It also
// serves the start-up configuration.
RTS_RESULT SysSockSetDefaultGateway(const RTS_WCHAR* pwszAdapter, RTS_UI8* pbyGateway) {
  if (pwszAdapter == nullptr || pbyGateway == nullptr) return ERR_PARAMETER;
  EVTPARAM_SysSockGateway record{const_cast<RTS_WCHAR*>(pwszAdapter), pbyGateway,
                                 SysSockCheckSetIpAllowedW(pwszAdapter)};
  Post(kBeforeGateway, EVTPARAMID_SysSockGateway, &record);
  if (record.Result == ERR_OK) record.Result = SysSockOSSetDefaultGateway(pwszAdapter, pbyGateway);
  else if (record.Result == ERR_NOTHING_TO_DO) record.Result = ERR_OK;
  Post(kAfterGateway, EVTPARAMID_SysSockGateway, &record);
  return record.Result;
}

// ---------------------------------------------------------------------------
// Stage work

RTS_RESULT SysSockInit2(void) {
  // A repeated call keeps the existing list and its records.
  if (!ListExists()) {
    s_hAdapters = MemPoolCreateStatic(sizeof(SYSSOCK_ADAPTER), sizeof s_adapterMemory, s_adapterMemory, nullptr);
    if (!ListExists()) return ERR_NO_MEMORY;
  }
  Scan();
  // The second scan brings the list up to date with the addresses just set; without configured
  // adapters it is not needed.
  if (ApplyConfiguredAdapters() > 0) Scan();
  // The events come after the configuration, so on a first start the gateways set there are not
  // posted.
  for (size_t i = 0; i < sizeof kEventIds / sizeof kEventIds[0]; i++)
    s_hEvents[i] = EventCreate(kEventIds[i], CMPID_SysSocket, nullptr);
  return ERR_OK;
}

RTS_RESULT SysSockExit2(void) {
  for (RTS_HANDLE& h : s_hEvents) {
    if (h != RTS_INVALID_HANDLE) EventDelete(h);
    // Makes Post silent and keeps a second call from deleting the event again.
    h = RTS_INVALID_HANDLE;
  }
  if (ListExists()) {
    // Every record goes back to the pool first, so that deleting the pool
    // finds nothing left in use.
    while (auto* adapter = static_cast<SYSSOCK_ADAPTER*>(MemPoolGetFirstUsedBlock(s_hAdapters, nullptr))) {
      // The texts are separate allocations that the pool does not know, so they must go before
      // their record does.
      FreeTexts(adapter);
      // Unlinking is what ends the loop: each pass takes the first used block until none is left.
      MemPoolRemoveUsedBlock(adapter);
      MemPoolPutBlock(adapter);
    }
    MemPoolDelete(s_hAdapters, SYSSOCKET_COMPONENT_NAME);
  }
  // Back to the values the variables have at load, so that SysSockInit2 can build everything anew.
  s_hAdapters = RTS_INVALID_HANDLE;
  s_nextIndex = 0;
  s_scanResult = ERR_OK;
  return ERR_OK;
}
