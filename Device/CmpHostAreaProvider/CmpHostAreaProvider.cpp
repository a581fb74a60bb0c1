// The application areas at their configured addresses.
#include "CmpHostAreaProvider.h"

#include <string.h>

#include "CMUtils.h"
#include "CmpApp.h"
#include "CmpEventMgr.h"
#include "CmpHostAreaProviderInternal.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"

namespace {

// Answers area requests of applications with memory mapped at the address their configuration
// sets, and takes it back when the area is freed. OnAreaEvent receives each request and hands it
// to Allocate or Free. Allocate gets a checked, page-sized range from ConfiguredRange, maps it and
// records it in a pool of Mapping blocks; Free and HostAreaExit2 unmap from that record. The pool
// is created before the callback is registered and deleted after it is unregistered, so the calls
// run HostAreaInit, HostAreaInit3, HostAreaExit3, HostAreaExit2.
constexpr RTS_UI32 kAddressTextSize = 32;
constexpr RTS_UI32 kStaticMappings = 8;

// One area mapped here.
struct Mapping {
  const APPLICATION* pApp;
  RTS_UINTPTR ulAddress;
  RTS_UINTPTR ulLength;
};

alignas(MEMPOOL_BLOCK_ALIGNMENT) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(kStaticMappings, sizeof(Mapping))];
RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;
RTS_HANDLE s_hAreaEvent = RTS_INVALID_HANDLE;

bool IsHandle(RTS_HANDLE h) { return h != RTS_INVALID_HANDLE && h != nullptr; }

// The format must take the area number, the application name and the detail in that order, which
// differs from the order of the parameters here.
void Warn(const char* pszFormat, const char* pszApp, RTS_UI32 ulArea, const char* pszDetail) {
  LogAdd(STD_LOGGER, CMPID_CmpHostAreaProvider, LOG_WARNING, ERR_NO_MEMORY, 0, pszFormat, ulArea, pszApp, pszDetail);
}

// "0x" and up to 16 hexadecimal digits, or decimal digits, nothing else;
// false for any other text and for a value beyond 64 bits.
bool ParseAddress(const char* pszText, RTS_UI64* pullValue) {
  RTS_UI64 value = 0;
  const char* p = pszText;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    // Sixteen digits of 4 bits fill the 64 bits exactly, so the shift below cannot lose any;
    // leading zeros count towards the limit.
    if (*p == '\0' || strlen(p) > 16) return false;
    for (; *p != '\0'; ++p) {
      const char c = *p;
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      value = value << 4 | static_cast<RTS_UI64>(digit);
    }
  } else {
    if (*p == '\0') return false;
    for (; *p != '\0'; ++p) {
      if (*p < '0' || *p > '9') return false;
      const RTS_UI64 digit = static_cast<RTS_UI64>(*p - '0');
      // Tests before multiplying, so the value never wraps: after 1844674407370955161 a final 5
      // still gives UINT64_MAX, while a 6 is refused.
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
    }
  }
  *pullValue = value;
  return true;
}

// The configured place of an area, or false with the reason logged.
bool ConfiguredRange(const APPLICATION* pApp, RTS_UI32 ulArea, RTS_UI32 ulSize, RTS_UINTPTR* pulAddress,
                     RTS_UINTPTR* pulLength) {
  // The 32 extra bytes hold ".Area.", up to 10 digits, ".Address" and the terminator, 25 in all.
  char key[APP_NAME_SIZE + 32];
  CMUtlsnprintf(key, sizeof key, "%s.Area.%u.Address", pApp->szName, static_cast<unsigned>(ulArea));
  char text[kAddressTextSize] = {};
  RTS_I32 size = static_cast<RTS_I32>(sizeof text);
  const RTS_RESULT found = SettgGetStringValue(APP_COMPONENT_NAME, key, text, &size, "", 0);
  if (found != ERR_OK || text[0] == '\0') {
    Warn("No address for area <area>%u</area> of [<app>%s</app>]: the configuration has no %s", pApp->szName, ulArea,
         key);
    return false;
  }
  RTS_UI64 address = 0;
  if (found == ERR_BUFFERSIZE || !ParseAddress(text, &address)) {
    Warn("No address for area <area>%u</area> of [<app>%s</app>]: %s is no number", pApp->szName, ulArea, text);
    return false;
  }
  const RTS_UINTPTR page = HostAreaProviderOSPageSize();
  // Rounds up to whole pages, which works only for a page size that is a power of two: with 4096,
  // a size of 5000 becomes 8192. The sum is 64 bits wide, so a size near 4 GiB does not wrap.
  const RTS_UI64 length = (static_cast<RTS_UI64>(ulSize) + page - 1) & ~static_cast<RTS_UI64>(page - 1);
  // Address 0 is refused although it is page-aligned, because a null pArea means that the request
  // has no memory.
  if (address == 0 || address % page != 0) {
    Warn("No address for area <area>%u</area> of [<app>%s</app>]: %s is not the start of a page", pApp->szName, ulArea,
         text);
    return false;
  }
  // Subtracting from the limit avoids an overflowing sum: at 0xFFFFF000 a length of 0x1000 still
  // fits, 0x2000 does not.
  if (address >= HOSTAREA_ADDRESS_LIMIT || length > HOSTAREA_ADDRESS_LIMIT - address) {
    Warn("No memory for area <area>%u</area> of [<app>%s</app>]: at %s it does not lie below 4 GiB", pApp->szName,
         ulArea, text);
    return false;
  }
  *pulAddress = static_cast<RTS_UINTPTR>(address);
  *pulLength = static_cast<RTS_UINTPTR>(length);
  return true;
}

void Allocate(EVTPARAM_CmpApp_AllocateArea* p) {
  // An area that already has memory keeps it; returning without setting pArea leaves the request
  // unanswered.
  if (p->pArea != nullptr || p->pApp == nullptr || p->ulSize == 0) return;
  RTS_UINTPTR address = 0, length = 0;
  if (!ConfiguredRange(p->pApp, p->ulArea, p->ulSize, &address, &length)) return;
  MemPoolScope lock(s_hPool);
  // The block is taken before mapping, so that no range can be mapped without a record to unmap it
  // by.
  auto* mapping = static_cast<Mapping*>(MemPoolGetBlock2(s_hPool, 1, HOSTAREA_COMPONENT_NAME, nullptr));
  if (mapping == nullptr) return;
  const RTS_RESULT mapped = HostAreaProviderOSMap(address, length);
  if (mapped != ERR_OK) {
    // The block has not joined the used list yet, so it only goes back to the pool.
    MemPoolPutBlock(mapping);
    char where[48];
    CMUtlsnprintf(where, sizeof where, "0x%llX, %lu bytes", static_cast<unsigned long long>(address),
                  static_cast<unsigned long>(length));
    Warn("No memory for area <area>%u</area> of [<app>%s</app>]: the range at %s is taken", p->pApp->szName, p->ulArea,
         where);
    return;
  }
  *mapping = Mapping{p->pApp, address, length};
  // Listed only once it is filled in, since Free and HostAreaExit2 read address and length from
  // the listed blocks.
  MemPoolAddUsedBlock(mapping);
  // Fresh zero-filled memory: the answer stays APP_AREA_ANSWER_AS_IS.
  p->pArea = reinterpret_cast<void*>(address);
}

void Free(const EVTPARAM_CmpApp_AllocateArea* p) {
  const auto address = reinterpret_cast<RTS_UINTPTR>(p->pArea);
  MemPoolScope lock(s_hPool);
  for (auto* m = static_cast<Mapping*>(MemPoolGetFirstUsedBlock(s_hPool, nullptr)); m != nullptr;
       m = static_cast<Mapping*>(MemPoolGetNextUsedBlock(s_hPool, m, nullptr))) {
    // Address and application must both match; an area that was not mapped here matches no block
    // and is left alone.
    if (m->ulAddress != address || m->pApp != p->pApp) continue;
    HostAreaProviderOSUnmap(m->ulAddress, m->ulLength);
    MemPoolRemoveUsedBlock(m);
    MemPoolPutBlock(m);
    // The walk ends here because m has gone back to the pool and cannot lead to the next block.
    return;
  }
}

void OnAreaEvent(EVENT_POST_PARAM* pEventParam) {
  if (pEventParam == nullptr || pEventParam->pParameter == nullptr ||
      pEventParam->usVersion < EVTVERSION_CmpApp_AllocateArea || !IsHandle(s_hPool))
    return;
  auto* p = static_cast<EVTPARAM_CmpApp_AllocateArea*>(pEventParam->pParameter);
  if (p->bAllocate) Allocate(p);
  else Free(p);
}

}  // namespace

RTS_RESULT HostAreaInit(void) {
  RTS_RESULT result = ERR_OK;
  s_hPool = MemPoolCreateStatic(sizeof(Mapping), sizeof s_poolMemory, s_poolMemory, &result);
  return result;
}

RTS_RESULT HostAreaInit3(void) {
  RTS_RESULT result = ERR_OK;
  s_hAreaEvent = EventOpen(EVT_AppAllocateArea, CMPID_CmpApp, &result);
  // Without the application manager there are no areas to place.
  if (!IsHandle(s_hAreaEvent) || result != ERR_OK ||
      EventRegisterCallbackFunction(s_hAreaEvent, OnAreaEvent, 0) != ERR_OK) {
    // Reached with an open event only when registering the callback failed; the handle is then
    // reset, so HostAreaExit3 has nothing to undo.
    if (IsHandle(s_hAreaEvent) && result == ERR_OK) EventClose(s_hAreaEvent);
    s_hAreaEvent = RTS_INVALID_HANDLE;
  }
  return ERR_OK;
}

RTS_RESULT HostAreaExit3(void) {
  if (IsHandle(s_hAreaEvent)) {
    EventUnregisterCallbackFunction(s_hAreaEvent, OnAreaEvent);
    EventClose(s_hAreaEvent);
  }
  s_hAreaEvent = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_RESULT HostAreaExit2(void) {
  if (!IsHandle(s_hPool)) return ERR_OK;
  {
    // The inner block releases the lock before the pool it belongs to is deleted.
    MemPoolScope lock(s_hPool);
    // Areas of applications that were never freed.
    while (auto* m = static_cast<Mapping*>(MemPoolGetFirstUsedBlock(s_hPool, nullptr))) {
      HostAreaProviderOSUnmap(m->ulAddress, m->ulLength);
      MemPoolRemoveUsedBlock(m);
      MemPoolPutBlock(m);
    }
  }
  MemPoolDelete(s_hPool, HOSTAREA_COMPONENT_NAME);
  s_hPool = RTS_INVALID_HANDLE;
  return ERR_OK;
}
