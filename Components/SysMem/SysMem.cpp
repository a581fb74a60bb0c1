// Generic part of SysMem: the allocate / resize / free trio over the heap
// tracker (CmpMemGC), code memory, the application area, byte order and the IEC
// exports.
#include "SysMem.h"

#include <stdio.h>
#include <string.h>

#include "CMUtils.h"
#include "CmpMemGC.h"
#include "SysSemInline.h"

namespace {

// Serves memory requests by pairing the operating-system heap with the MemGC tracker: data blocks
// are registered after allocation and unregistered before they are resized or freed, so callers
// hold the tracker's pointer rather than the raw one. Code memory goes through the same path. The
// application area bypasses the tracker and lives in one slot guarded by a lock. The lowercase
// exports unpack a parameter record, call the matching function or C library routine and store the
// answer in Result.
constexpr char kComponentName[] = "SysMem";

// The single application area.
SYSSEM_LOCK g_areaLock;
// Changed together with g_areaHeld, under g_areaLock.
void* g_area = nullptr;
bool g_areaHeld = false;

RTS_I32 SwapElement(RTS_UI8* pbyElement, RTS_I32 iSize) {
  if (!pbyElement || (iSize != 2 && iSize != 4 && iSize != 8)) return -1;
  // Swaps from both ends towards the middle: for size 4, bytes 11 22 33 44 exchange 0 with 3 and 1
  // with 2, giving 44 33 22 11.
  for (RTS_I32 i = 0, j = iSize - 1; i < j; ++i, --j) {
    RTS_UI8 byte = pbyElement[i];
    pbyElement[i] = pbyElement[j];
    pbyElement[j] = byte;
  }
  return 0;
}

}  // namespace

extern "C" {

void* SysMemAllocData(const char* pszComponentName, RTS_UI32 ulSize, RTS_RESULT* pResult) {
  if (ulSize == 0) return nullptr;
  RTS_SIZE rawSize = MemGCGetSize(ulSize);
  // The limit is tested on the user size, so rawSize reaches the heap only for sizes within it.
  void* raw = ulSize <= MEMGC_MAX_USER_SIZE ? SysMemOSAllocData(rawSize) : nullptr;
  if (!raw) {
    CMUtlSetResult(pResult, ERR_NO_MEMORY);
    return nullptr;
  }
  CMUtlSetResult(pResult, ERR_OK);
  return MemGCAdd(pszComponentName, raw, rawSize);
}

void* SysMemReallocData(const char* pszComponentName, void* pData, RTS_UI32 ulSize, RTS_RESULT* pResult) {
  if (!pData) return nullptr;
  RTS_RESULT result = ERR_OK;
  RTS_SIZE oldRawSize = 0;
  // Unregister first, because resizing may move the block; the old raw size is kept so that a
  // failed resize can register it again.
  void* raw = MemGCRemove2(pszComponentName, pData, &oldRawSize, &result);
  if (result != ERR_OK) {
    // Unknown or overwritten: the block is not handed to the heap again.
    CMUtlSetResult(pResult, result);
    return nullptr;
  }
  RTS_SIZE rawSize = MemGCGetSize(ulSize);
  void* resized = ulSize <= MEMGC_MAX_USER_SIZE ? SysMemOSReallocData(raw, rawSize) : nullptr;
  if (!resized) {
    // The old block is still the caller's: keep it registered.
    MemGCAdd(pszComponentName, raw, oldRawSize);
    CMUtlSetResult(pResult, ERR_NO_MEMORY);
    return nullptr;
  }
  CMUtlSetResult(pResult, ERR_OK);
  return MemGCAdd(pszComponentName, resized, rawSize);
}

RTS_RESULT SysMemFreeData(const char* pszComponentName, void* pData) {
  if (!pData) return ERR_PARAMETER;
  RTS_RESULT result = ERR_OK;
  void* raw = MemGCRemove(pszComponentName, pData, &result);
  if (result == ERR_MEMORY_OVERWRITE) {
    // Corrupted memory is never handed back to the heap.
    printf("%s: %s[%d]: Memory was overwritten!\n", __FILE_NAME__, "SysMemFreeData", __LINE__);
    return result;
  }
  // The heap gets the raw pointer from the tracker, not pData, which is the caller's view of the
  // block.
  if (result == ERR_OK) SysMemOSFreeData(raw);
  return result;
}

void* SysMemAllocArea(const char* /*pszComponentName*/, RTS_UI32 ulAreaType, RTS_UI32 ulSize, RTS_RESULT* pResult) {
  if (ulSize == 0) {
    CMUtlSetResult(pResult, ERR_OUT_OF_LIMITS);
    return nullptr;
  }
  // Types 0x20 and 0x22 are refused; 0x21 and 0x60 pass.
  if ((ulAreaType & 0x20u) && !(ulAreaType & (0x40u | 0x01u))) {
    CMUtlSetResult(pResult, ERR_NO_MEMORY);
    return nullptr;
  }
  SysSemScope lock(&g_areaLock);
  // Test and claim happen under one lock, so two callers cannot both get an area; a second request
  // fails without touching the heap.
  void* area = g_areaHeld ? nullptr : SysMemOSAllocData(ulSize);
  if (!area) {
    CMUtlSetResult(pResult, ERR_NO_MEMORY);
    return nullptr;
  }
  g_area = area;
  g_areaHeld = true;
  CMUtlSetResult(pResult, ERR_OK);
  return area;
}

RTS_RESULT SysMemFreeArea(const char* /*pszComponentName*/, void* pData) {
  SysSemScope lock(&g_areaLock);
  // Only the exact start address frees the area, so a repeated free gets ERR_FAILED.
  if (!g_areaHeld || !pData || pData != g_area) return ERR_FAILED;
  SysMemOSFreeData(g_area);
  g_area = nullptr;
  g_areaHeld = false;
  return ERR_OK;
}

void* SysMemAllocCode(const char* pszComponentName, RTS_UI32 ulSize, RTS_RESULT* pResult) {
  if (ulSize > SYSMEM_MAX_CODE_SIZE) {
    CMUtlSetResult(pResult, ERR_OUT_OF_LIMITS);
    return nullptr;
  }
  void* code = SysMemAllocData(pszComponentName, ulSize, nullptr);
  // SysMemAllocData leaves the result untouched for size 0, so the code is derived from the
  // pointer: size 0 reports ERR_NO_MEMORY here.
  CMUtlSetResult(pResult, code ? ERR_OK : ERR_NO_MEMORY);
  return code;
}

RTS_RESULT SysMemFreeCode(const char* pszComponentName, void* pCode) {
  // The outcome is not passed on: null or an unknown block also yields ERR_OK.
  SysMemFreeData(pszComponentName, pCode);
  return ERR_OK;
}

RTS_I32 SysMemSwap(RTS_UI8* /*pbyBuffer*/, RTS_UI32 /*ulSize*/, RTS_UI32 /*ulCount*/) { return 0; }

RTS_I32 SysMemForceSwap(RTS_UI8* pbyBuffer, RTS_I32 iSize, RTS_I32 iCount) {
  // Size 6 passes this test but is rejected by SwapElement at the first element. With count 0 no
  // element is visited, so even a null buffer gives 0.
  if (iSize < 1 || iSize > 8 || (iSize % 2) != 0 || iCount < 0) return -1;
  for (RTS_I32 i = 0; i < iCount; ++i) {
    // Null is passed on as null, not offset, so that SwapElement can recognise it.
    RTS_I32 result = SwapElement(pbyBuffer ? pbyBuffer + static_cast<RTS_SIZE>(i) * iSize : nullptr, iSize);
    if (result != 0) return result;
  }
  return static_cast<RTS_I32>(static_cast<RTS_I64>(iSize) * iCount);
}

void* SysMemAlloc(RTS_UI32 ulSize) { return SysMemAllocData(kComponentName, ulSize, nullptr); }

void* SysMemRealloc(void* pData, RTS_UI32 ulSize) { return SysMemReallocData(kComponentName, pData, ulSize, nullptr); }

RTS_RESULT SysMemFree(void* pData) { return SysMemFreeData(kComponentName, pData); }

void sysmemallocdata(sysmemallocdata_struct* p) {
  p->Result = SysMemAllocData(p->pszComponentName, p->ulSize, p->pResult);
}

void sysmemreallocdata(sysmemreallocdata_struct* p) {
  p->Result = SysMemReallocData(p->pszComponentName, p->pData, p->ulSize, p->pResult);
}

void sysmemfreedata(sysmemfreedata_struct* p) { p->Result = SysMemFreeData(p->pszComponentName, p->pData); }

void sysmemallocarea(sysmemallocarea_struct* p) {
  p->Result = SysMemAllocArea(p->pszComponentName, p->ulAreaType, p->ulSize, p->pResult);
}

void sysmemfreearea(sysmemfreearea_struct* p) { p->Result = SysMemFreeArea(p->pszComponentName, p->pData); }

void sysmemalloccode(sysmemalloccode_struct* p) {
  p->Result = SysMemAllocCode(p->pszComponentName, p->ulSize, p->pResult);
}

void sysmemfreecode(sysmemfreecode_struct* p) { p->Result = SysMemFreeCode(p->pszComponentName, p->pData); }

void sysmemisvalidpointer(sysmemisvalidpointer_struct* p) {
  p->Result = SysMemIsValidPointer(p->pMemory, p->ulSize, p->bWrite);
}

void sysmemcpy(sysmemcpy_struct* p) {
  // With count 0 the pointers are not used, since memcpy requires valid ones even for zero bytes.
  if (p->ulCount) memcpy(p->pDest, p->pSrc, p->ulCount);
  p->Result = p->pDest;
}

void sysmemmove(sysmemmove_struct* p) {
  if (p->ulCount) memmove(p->pDest, p->pSrc, p->ulCount);
  p->Result = p->pDest;
}

void sysmemcmp(sysmemcmp_struct* p) { p->Result = p->ulCount ? memcmp(p->pBuffer1, p->pBuffer2, p->ulCount) : 0; }

void sysmemset(sysmemset_struct* p) {
  // Only the low byte counts: 0x1234 fills with 0x34.
  if (p->ulCount) memset(p->pDest, static_cast<RTS_UI8>(p->ulValue), p->ulCount);
  p->Result = p->pDest;
}

void sysmemswap(sysmemswap_struct* p) { p->Result = SysMemSwap(p->pbyBuffer, p->ulSize, p->ulCount); }

void sysmemforceswap(sysmemforceswap_struct* p) { p->Result = SysMemForceSwap(p->pbyBuffer, p->iSize, p->iCount); }

void sysmemgetcurrentheapsize(sysmemgetcurrentheapsize_struct* p) {
  // A local result lets the caller leave pResult null.
  RTS_RESULT result = ERR_OK;
  p->Result = MemGCGetCurrentHeapSize(&result);
  if (p->pResult) *p->pResult = result;
}

}  // extern "C"
