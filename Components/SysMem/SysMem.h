// Heap memory: allocations charged to the allocating component, the single
// application area, code memory, the readable-range check, byte-order
// functions and the SRAM region for retain data.
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_SysMem 0x00000108

// Largest block that SysMemAllocCode hands out.
#define SYSMEM_MAX_CODE_SIZE 0x3200000u

// The retain component's request for the SRAM region (event
// SYSMEM_EVT_RETAIN_SRAM of component SYSMEM_CMPID_RETAIN): SysMem answers
// result ERR_OK, base address and size.
#define SYSMEM_EVT_RETAIN_SRAM 0x10001u
#define SYSMEM_CMPID_RETAIN 0x17u
typedef struct {
  RTS_UI32 ulResult;
  RTS_UI32 ulSramAddress;
  RTS_UI32 ulSramSize;
} SYSMEM_RETAIN_SRAM;

#ifdef __cplusplus
extern "C" {
#endif

// Zero-filled block of ulSize bytes charged to pszComponentName. Size 0:
// null and *pResult untouched; out of memory: null with ERR_NO_MEMORY.
void* SysMemAllocData(const char* pszComponentName, RTS_UI32 ulSize, RTS_RESULT* pResult);
// Resizes a block; null pData: null, *pResult untouched; an unknown block:
// null with ERR_PARAMETER (untouched); out of memory: null with ERR_NO_MEMORY,
// the old block stays valid and allocated.
void* SysMemReallocData(const char* pszComponentName, void* pData, RTS_UI32 ulSize, RTS_RESULT* pResult);
// ERR_PARAMETER for null or an unknown block (nothing freed);
// ERR_MEMORY_OVERWRITE for an overwritten block (reported and kept, never
// handed back to the heap).
RTS_RESULT SysMemFreeData(const char* pszComponentName, void* pData);

// The one application area (at most one at a time, not charged). Area type
// 0x20 without 0x40 and without 0x01 is refused with ERR_NO_MEMORY.
void* SysMemAllocArea(const char* pszComponentName, RTS_UI32 ulAreaType, RTS_UI32 ulSize, RTS_RESULT* pResult);
RTS_RESULT SysMemFreeArea(const char* pszComponentName, void* pData);

// Code memory: at most SYSMEM_MAX_CODE_SIZE bytes (ERR_OUT_OF_LIMITS above),
// ERR_NO_MEMORY when none.
void* SysMemAllocCode(const char* pszComponentName, RTS_UI32 ulSize, RTS_RESULT* pResult);
RTS_RESULT SysMemFreeCode(const char* pszComponentName, void* pCode);

// ERR_OK when the first and the last byte of the range can be read, else
// ERR_FAILED (also for a range that runs past the end of the address space). A
// range of size 0 is checked at its first byte.
RTS_RESULT SysMemIsValidPointer(void* pMemory, RTS_UI32 ulSize, RTS_UI32 bWrite);

// Byte order: the host is little-endian, SysMemSwap changes nothing and
// answers 0. SysMemForceSwap reverses each element (size 2, 4 or 8) in place
// and answers size x count, -1 for a bad size, a negative count or null.
RTS_I32 SysMemSwap(RTS_UI8* pbyBuffer, RTS_UI32 ulSize, RTS_UI32 ulCount);
RTS_I32 SysMemForceSwap(RTS_UI8* pbyBuffer, RTS_I32 iSize, RTS_I32 iCount);

// Allocate, resize and free charged to "SysMem"; null on any failure.
void* SysMemAlloc(RTS_UI32 ulSize);
void* SysMemRealloc(void* pData, RTS_UI32 ulSize);
RTS_RESULT SysMemFree(void* pData);

// Fills the retain component's SRAM request (a null record is ignored).
void SysMemOnRetainSramRequest(SYSMEM_RETAIN_SRAM* pRequest);

// The operating-system part's answers to the component's hooks: at
// CH_INIT_SYSTEM it maps the SRAM region and reads its address and size from
// the platform's parameter block (a missing region stops the system); at
// CH_INIT3 it registers for the retain component's SRAM request.
RTS_RESULT SysMemOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

// Operating-system part of the heap, used by the generic part only.
void* SysMemOSAllocData(RTS_SIZE nSize);
void* SysMemOSReallocData(void* pRaw, RTS_SIZE nSize);
void SysMemOSFreeData(void* pRaw);

// Parameter records of the IEC exports: the arguments in order, the result
// in the last field.
typedef struct {
  const char* pszComponentName;
  RTS_UI32 ulSize;
  RTS_RESULT* pResult;
  void* Result;
} sysmemallocdata_struct;

typedef struct {
  const char* pszComponentName;
  void* pData;
  RTS_UI32 ulSize;
  RTS_RESULT* pResult;
  void* Result;
} sysmemreallocdata_struct;

typedef struct {
  const char* pszComponentName;
  void* pData;
  RTS_RESULT Result;
} sysmemfreedata_struct;
typedef sysmemfreedata_struct sysmemfreearea_struct;
typedef sysmemfreedata_struct sysmemfreecode_struct;

typedef struct {
  const char* pszComponentName;
  RTS_UI32 ulAreaType;
  RTS_UI32 ulSize;
  RTS_RESULT* pResult;
  void* Result;
} sysmemallocarea_struct;

typedef struct {
  const char* pszComponentName;
  RTS_UI32 ulSize;
  RTS_RESULT* pResult;
  void* Result;
} sysmemalloccode_struct;

typedef struct {
  void* pMemory;
  RTS_UI32 ulSize;
  RTS_UI32 bWrite;
  RTS_RESULT Result;
} sysmemisvalidpointer_struct;

typedef struct {
  void* pDest;
  const void* pSrc;
  RTS_UI32 ulCount;
  void* Result;
} sysmemcpy_struct;
typedef sysmemcpy_struct sysmemmove_struct;

typedef struct {
  const void* pBuffer1;
  const void* pBuffer2;
  RTS_UI32 ulCount;
  RTS_I32 Result;
} sysmemcmp_struct;

typedef struct {
  void* pDest;
  RTS_UI32 ulValue;
  RTS_UI32 ulCount;
  void* Result;
} sysmemset_struct;

typedef struct {
  RTS_UI8* pbyBuffer;
  RTS_UI32 ulSize;
  RTS_UI32 ulCount;
  RTS_I32 Result;
} sysmemswap_struct;

typedef struct {
  RTS_UI8* pbyBuffer;
  RTS_I32 iSize;
  RTS_I32 iCount;
  RTS_I32 Result;
} sysmemforceswap_struct;

typedef struct {
  RTS_RESULT* pResult;
  RTS_UI32 Result;
} sysmemgetcurrentheapsize_struct;

// IEC exports, all with version CM_EXPORT_VERSION and signature 0 except
// sysmemgetcurrentheapsize (0xFA1C1A89).
void sysmemallocdata(sysmemallocdata_struct* p);
void sysmemreallocdata(sysmemreallocdata_struct* p);
void sysmemfreedata(sysmemfreedata_struct* p);
void sysmemallocarea(sysmemallocarea_struct* p);
void sysmemfreearea(sysmemfreearea_struct* p);
void sysmemalloccode(sysmemalloccode_struct* p);
void sysmemfreecode(sysmemfreecode_struct* p);
void sysmemisvalidpointer(sysmemisvalidpointer_struct* p);
void sysmemcpy(sysmemcpy_struct* p);
void sysmemmove(sysmemmove_struct* p);
void sysmemcmp(sysmemcmp_struct* p);
void sysmemset(sysmemset_struct* p);
void sysmemswap(sysmemswap_struct* p);
void sysmemforceswap(sysmemforceswap_struct* p);
void sysmemgetcurrentheapsize(sysmemgetcurrentheapsize_struct* p);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT SysMemEntry(CMP_INIT_RECORD* pInitRecord);
