// Operating-system part of SysMem: the allocator proper (the run-time
// library's heap), the readable-range check and the SRAM region for retain
// data.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CM.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "INTEGRITY.h"
#include "SysMem.h"
#include "kelSys.h"

namespace {

// SRAM region, read once at CH_INIT_SYSTEM.
RTS_UI32 g_sramAddress = 0;
RTS_UI32 g_sramSize = 0;

constexpr Error kAddressAbove32Bits = 299;

// Reads the first u32 of a parameter-block entry; false unless every step
// succeeds.
bool ReadParameter(RTS_UI32 ulTag, RTS_UI32* pulValue) {
  uint32_t size = 0;
  if (kelSysGetParamBlock(nullptr, &size) != KEL_ERR_SIZE_ONLY) return false;
  void* block = kel_malloc(size);
  if (!block) return false;
  bool found = false;
  if (kelSysGetParamBlock(block, &size) == 0) {
    const void* entry = kelSysFindParam(block, size, ulTag);
    if (entry) {
      memcpy(pulValue, entry, sizeof *pulValue);
      found = true;
    }
  }
  kel_free(block);
  return found;
}

void SetUpSram() {
  MemoryRegion region = nullptr;
  CheckSuccess(RequestResource(&region, "duv_sram", PlatformResourcePassword()));

  Address first = 0, last = 0;
  Error error = GetMemoryRegionAddresses(region, &first, &last);
  if (error == Success && first > 0xFFFFFFFFu) error = kAddressAbove32Bits;
  if (error != Success) printf("QX_sram Get VMR Addresses failed (%d)\r\n", error);

  // The kernel stand-in keeps no attributes of a region: nothing to read.

  Address mapped = 0;
  error = MapMemoryRegion(region, &mapped);
  if (error != Success) {
    printf("MapMemoryRegion QX_sram Failed %d\r\n", error);
    CheckSuccess(error);
  }

  if (!ReadParameter(KEL_PARAM_SRAM_BASE, &g_sramAddress)) {
    printf("SysMemIntegrity: Failed to retrieve SRAM address\n");
  }
  if (!ReadParameter(KEL_PARAM_SRAM_SIZE, &g_sramSize)) {
    printf("SysMemIntegrity: Failed to retrieve SRAM size\n");
  }
}

// The retain component asks for the SRAM region through its event.
void OnRetainSramEvent(EVENT_POST_PARAM* pEventParam) {
  if (pEventParam && pEventParam->pParameter) {
    SysMemOnRetainSramRequest(static_cast<SYSMEM_RETAIN_SRAM*>(pEventParam->pParameter));
  }
}

void RegisterRetainSramCallback() {
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE event = EventOpen(SYSMEM_EVT_RETAIN_SRAM, SYSMEM_CMPID_RETAIN, &result);
  if (event != RTS_INVALID_HANDLE && result == ERR_OK) EventRegisterCallbackFunction(event, OnRetainSramEvent, 0);
}

}  // namespace

extern "C" {

// Blocks up to kCachedBlockSize: malloc and a fill, as the C library's
// per-thread cache of freed blocks serves malloc only (the empty asm keeps
// the compiler from merging the two into calloc again). Larger blocks come
// from calloc, which need not clear memory fresh from the system.
constexpr RTS_SIZE kCachedBlockSize = 1032;
void* SysMemOSAllocData(RTS_SIZE nSize) {
  if (nSize > kCachedBlockSize) return calloc(1, nSize);
  void* block = malloc(nSize);
  asm("" : "+r"(block));
  if (block) memset(block, 0, nSize);
  return block;
}

void* SysMemOSReallocData(void* pRaw, RTS_SIZE nSize) { return realloc(pRaw, nSize); }

void SysMemOSFreeData(void* pRaw) { free(pRaw); }

RTS_RESULT SysMemIsValidPointer(void* pMemory, RTS_UI32 ulSize, RTS_UI32 bWrite) {
  return CheckMemoryAccess(pMemory, ulSize, bWrite != 0) == Success ? ERR_OK : ERR_FAILED;
}

void SysMemOnRetainSramRequest(SYSMEM_RETAIN_SRAM* pRequest) {
  if (!pRequest) return;
  pRequest->ulResult = ERR_OK;
  pRequest->ulSramAddress = g_sramAddress;
  pRequest->ulSramSize = g_sramSize;
  LogAdd(STD_LOGGER, CMPID_SysMem, LOG_INFO, ERR_OK, 0, "*** EVTPARAM_CmpRetainSRAM received *");
}

RTS_RESULT SysMemOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR /*ulParam1*/, RTS_UINTPTR /*ulParam2*/) {
  if (ulHook == CH_INIT_SYSTEM) SetUpSram();
  if (ulHook == CH_INIT3) RegisterRetainSramCallback();
  return ERR_OK;
}

}  // extern "C"
