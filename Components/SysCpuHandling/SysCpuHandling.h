// Processor primitives: atomic bit test-and-set / test-and-reset, atomic add,
// compare-and-swap and size-checked atomic reads and writes.
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_SysCpuHandling 0x00000101

// Result of an operation the processor does not offer (64-bit atomics).
#define ERR_SYSCPU_NOT_AVAILABLE ERR_UNAVAILABLE
// The atomically accessed address is not aligned to the operand size.
#define ERR_SYSCPU_ALIGNMENT 62

// Where a task stood at an exception or when it was halted: code address,
// frame pointer and stack pointer.
typedef struct {
  RTS_UINTPTR Pc;
  RTS_UINTPTR Bp;
  RTS_UINTPTR Sp;
} SYSCPU_CONTEXT;

#ifdef __cplusplus
extern "C" {
#endif

// Sets (bSet != 0) or clears bit iBit of the iLen-byte operand (1, 2 or 4) at
// pAddress, with full barriers. ERR_OK the bit changed, ERR_FAILED it already
// had the requested value, ERR_PARAMETER bad argument (null, bad length, bit
// outside the operand, operand not inside one aligned 32-bit word).
RTS_RESULT SysCpuTestAndSetBit(void* pAddress, RTS_I32 iLen, RTS_I32 iBit, RTS_I32 bSet);

// SysCpuTestAndSetBit on a 32-bit value.
RTS_RESULT SysCpuTestAndSet(RTS_UI32* pulValue, RTS_UI32 ulBit);
RTS_RESULT SysCpuTestAndReset(RTS_UI32* pulValue, RTS_UI32 ulBit);

// Bit iBit counted from pAddress inside the aligned word that holds it (or
// the next word when the position reaches 32); for bits of unaligned byte
// operands.
RTS_RESULT SysCpuTestAndSetBit_AlignPtrInt(void* pAddress, RTS_I32 iLen, RTS_I32 iBit, RTS_I32 bSet);

// Adds iSum to *piValue atomically and returns the new value.
RTS_I32 SysCpuAtomicAdd(RTS_I32* piValue, RTS_I32 iSum, RTS_RESULT* pResult);

// One attempt to replace the ulSize-byte value at pAddress (4 or 8; only the
// low byte of ulSize counts) by *pNewValue when it equals *pCompareValue.
// ERR_OK swapped, ERR_FAILED differed (callers retry), ERR_SYSCPU_ALIGNMENT
// misaligned, ERR_SYSCPU_NOT_AVAILABLE for 8 bytes, ERR_PARAMETER null pointer
// or other size.
RTS_RESULT SysCpuAtomicCompareAndSwap(void* pAddress, const void* pNewValue, const void* pCompareValue,
                                      RTS_UI32 ulSize);

// 64-bit atomics are not offered: these answer ERR_SYSCPU_NOT_AVAILABLE
// (8-aligned), ERR_SYSCPU_ALIGNMENT (misaligned) or ERR_PARAMETER (null) and
// never touch memory; callers fall back to plain accesses.
RTS_I64 SysCpuAtomicAdd64(RTS_I64* pllValue, RTS_I64 llSum, RTS_RESULT* pResult);
RTS_UI64 SysCpuAtomicRead64(void* pAddress, RTS_RESULT* pResult);
RTS_RESULT SysCpuAtomicWrite64(void* pAddress, RTS_UI64 ullValue);
RTS_REAL64 SysCpuAtomicReadReal64(void* pAddress, RTS_RESULT* pResult);
RTS_RESULT SysCpuAtomicWriteReal64(void* pAddress, RTS_REAL64 dValue);

// One load (Read) or store (Write) of 1, 2 or 4 bytes; the atomic side must
// be aligned to the size (ERR_SYSCPU_ALIGNMENT), the other side may be
// unaligned. Size 8 answers as the 64-bit functions; other sizes and null
// pointers ERR_PARAMETER.
RTS_RESULT SysCpuAtomicRead(void* pSource, void* pDestination, RTS_UI32 ulSize);
RTS_RESULT SysCpuAtomicWrite(void* pDestination, const void* pSource, RTS_UI32 ulSize);

// Parameter records of the IEC exports: the arguments in order, the result
// in the last field.
typedef struct {
  RTS_UI32* pulValue;
  RTS_UI32 ulBit;
  RTS_RESULT Result;
} syscputestandset_struct;
typedef syscputestandset_struct syscputestandreset_struct;

typedef struct {
  void* pAddress;
  RTS_I32 iLen;
  RTS_I32 iBit;
  RTS_I32 bSet;
  RTS_RESULT Result;
} syscputestandsetbit_struct;

typedef struct {
  RTS_I32* piValue;
  RTS_I32 iSum;
  RTS_RESULT* pResult;
  RTS_I32 Result;
} syscpuatomicadd_struct;

typedef struct {
  RTS_I64* pllValue;
  RTS_I64 llSum;
  RTS_RESULT* pResult;
  RTS_I64 Result;
} syscpuatomicadd64_struct;

typedef struct {
  void* pAddress;
  const void* pNewValue;
  const void* pCompareValue;
  RTS_UI32 ulSize;
  RTS_RESULT Result;
} syscpuatomiccompareandswap_struct;

// IEC exports, version CM_EXPORT_VERSION, signature 0 except
// syscputestandsetbit (0x6A76133F), syscpuatomicadd (0x414E4706),
// syscpuatomicadd64 (0xA535E8A0) and syscpuatomiccompareandswap
// (0xCBB4ED00).
void syscputestandset(syscputestandset_struct* p);
void syscputestandreset(syscputestandreset_struct* p);
void syscputestandsetbit(syscputestandsetbit_struct* p);
void syscpuatomicadd(syscpuatomicadd_struct* p);
void syscpuatomicadd64(syscpuatomicadd64_struct* p);
void syscpuatomiccompareandswap(syscpuatomiccompareandswap_struct* p);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT SysCpuHandlingEntry(CMP_INIT_RECORD* pInitRecord);
