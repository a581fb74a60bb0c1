// Processor primitives: atomic bit test-and-set / test-and-reset, atomic add,
// compare-and-swap and size-checked atomic reads and writes; the call into
// compiled IEC code with a copy of its parameter block; the walk along the
// call frames of IEC code; the breakpoint opcode and the cache
// synchronisation after code was written.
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

// The largest parameter block that the IEC call copies onto the stack.
#define SYSCPU_MAX_IEC_PARAM_SIZE (64u * 1024u)

// The word that IEC code leaves on its stack when it calls out of the IEC
// world: its frame pointer lies in the word above it, its return address in
// one of the SYSCPU_CONTEXT_MARKER_RETURN_WORDS words below it.
#define SYSCPU_CONTEXT_MARKER 0xCDE1F2CDu
#define SYSCPU_CONTEXT_MARKER_RETURN_WORDS 5

// The breakpoint instruction (int3) and its length.
#define SYSCPU_BREAKPOINT_OPCODE 0xCCu
#define SYSCPU_BREAKPOINT_SIZE 1u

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

// Calls the IEC function with a pointer to a copy of the ulSize-byte block
// on the stack and copies the copy back afterwards, so that the function's
// outputs reach the block. A size of 0 only calls. ERR_PARAMETER for a null
// function, a negative size or a positive size with a null block;
// ERR_OUT_OF_LIMITS for a block larger than SYSCPU_MAX_IEC_PARAM_SIZE. A
// fault in the IEC code is not caught here: callers that must survive one
// make the call inside an exception frame (SysExcept.h).
RTS_RESULT SysCpuCallIecFuncWithParams(RTS_VOID_FCTPTR pfIecFunc, void* pParam, RTS_I32 iSize);

// Call frames of IEC code, along the frame-pointer chain: at a frame pointer
// lie the caller's frame pointer (word 0), the return address (word 1) and
// the function-block instance of the frame (word 2).
//
// The caller's return address and the current stack position; ERR_FAILED
// when one of them is 0, ERR_PARAMETER for null.
RTS_RESULT SysCpuGetContext(SYSCPU_CONTEXT* pContext);
// One step up the chain: *pulCode gets the code address of the call (the
// return address minus one), *pBP the caller's frame. ERR_PARAMETER for null
// arguments or a frame pointer of 0; ERR_FAILED (and *pBP 0) when the frame
// or the code cannot be read.
RTS_RESULT SysCpuGetCallstackEntry(RTS_UINTPTR* pBP, RTS_UINTPTR* pulCode);
// With a task: one step from the context's frame pointer. Without one: the
// IEC code that called the runtime, found by the context marker on the stack
// from the context's stack pointer up (ERR_NO_MEMORY when none is found or no
// code address of an application lies below it).
RTS_RESULT SysCpuGetCallstackEntry3(RTS_HANDLE hTask, SYSCPU_CONTEXT* pContext, RTS_UINTPTR* pulCode);
// Word 2 of the frame; ERR_FAILED for a frame pointer of 0 or one that is
// not word-aligned, ERR_PARAMETER for null.
RTS_RESULT SysCpuGetInstancePointer(RTS_UINTPTR* pBP, void** ppInstance);
// The base of a frame's local variables for monitoring: the frame pointer.
RTS_RESULT SysCpuGetMonitoringBase(RTS_UINTPTR* pBP);
// Register number ulIndex of a halted task's saved register area.
RTS_RESULT SysCpuSetRegisterValue(RTS_UINTPTR* pRegisterArea, RTS_UI32 ulIndex, RTS_UINTPTR ulValue);
RTS_RESULT SysCpuGetBreakpointCode(RTS_UI32 ulArea, void* pAddress, RTS_UI16* pusOpcode, RTS_UI32* pulSize);
// Makes code written into [pAddress, pAddress + ulSize) visible to the
// processor's instruction fetch (after a download or a breakpoint patch).
RTS_RESULT SysCpuFlushInstructionCache(void* pAddress, RTS_UI32 ulSize);

// Between the generic part and the operating-system part
// (Platforms/Integrity/Sys/SysCpuHandlingIntegrity.cpp): the address just past
// the end of the calling task's stack, 0 when it is not known.
RTS_UINTPTR SysCpuOSGetStackEnd(void);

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
  RTS_VOID_FCTPTR* ppfIecFunc;  // the word that holds the function
  void* pParam;
  RTS_I32 iSize;
  RTS_RESULT Result;
} syscpucalliecfuncwithparams_struct;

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
void syscpucalliecfuncwithparams(syscpucalliecfuncwithparams_struct* p);
void syscpuatomicadd(syscpuatomicadd_struct* p);
void syscpuatomicadd64(syscpuatomicadd64_struct* p);
void syscpuatomiccompareandswap(syscpuatomiccompareandswap_struct* p);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT SysCpuHandlingEntry(CMP_INIT_RECORD* pInitRecord);
