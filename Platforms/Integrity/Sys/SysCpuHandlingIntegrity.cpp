// Processor part of SysCpuHandling: the atomic primitives, the call into IEC
// code, the context of the caller, the breakpoint opcode and the cache
// synchronisation. Every bit operation works on the aligned 32-bit word that
// holds the operand, so that one atomic instruction changes it.
#include <string.h>

#include "CMUtils.h"
#include "IntegrityFaults.h"
#include "SysCpuHandling.h"

namespace {

// The size must not be zero, as it is the divisor. Address 0x1006 passes for size 2 but not for
// size 4, where the remainder is 2.
bool IsAligned(const void* p, RTS_UI32 size) { return (reinterpret_cast<RTS_UINTPTR>(p) % size) == 0; }

// 64-bit atomics are not offered; the answer only depends on the address.
RTS_RESULT Unavailable64(const void* pAddress) {
  // No path gives ERR_OK. Null is reported first, then misalignment: 0x1004 gives
  // ERR_SYSCPU_ALIGNMENT, 0x1008 gives ERR_SYSCPU_NOT_AVAILABLE.
  if (!pAddress) return ERR_PARAMETER;
  return IsAligned(pAddress, 8) ? ERR_SYSCPU_NOT_AVAILABLE : ERR_SYSCPU_ALIGNMENT;
}

}  // namespace

extern "C" {

// The result tells whether this call changed the bit: ERR_OK if it did, ERR_FAILED if the bit
// already had the wanted value. Of several callers setting the same clear bit, exactly one gets
// ERR_OK, so the bit can serve as a lock.
RTS_RESULT SysCpuTestAndSetBit(void* pAddress, RTS_I32 iLen, RTS_I32 iBit, RTS_I32 bSet) {
  if (!pAddress || iBit < 0) return ERR_PARAMETER;
  RTS_UINTPTR address = reinterpret_cast<RTS_UINTPTR>(pAddress);
  RTS_UI32 byteInWord = static_cast<RTS_UI32>(address % 4);
  RTS_I32 bitInWord;
  switch (iLen) {
    case 1:
      if (iBit > 7) return ERR_PARAMETER;
      // Relies on little-endian order. Bit 5 of the byte at 0x1003 has byteInWord 3, so it becomes
      // bit 29 of the word at 0x1000.
      bitInWord = iBit + 8 * static_cast<RTS_I32>(byteInWord);
      break;
    case 2:
      // Only offsets 0 and 2 are accepted. A 16-bit operand at offset 3 would reach into the next
      // word, which one 32-bit instruction could not cover.
      if (iBit > 15 || (byteInWord != 0 && byteInWord != 2)) return ERR_PARAMETER;
      bitInWord = iBit + 8 * static_cast<RTS_I32>(byteInWord);
      break;
    case 4:
      if (iBit > 31 || byteInWord != 0) return ERR_PARAMETER;
      bitInWord = iBit;
      break;
    default:
      return ERR_PARAMETER;
  }
  auto* word = reinterpret_cast<RTS_UI32*>(address - byteInWord);
  RTS_UI32 mask = 1u << bitInWord;
  if (bSet) {
    RTS_UI32 before = __atomic_fetch_or(word, mask, __ATOMIC_SEQ_CST);
    return (before & mask) ? ERR_FAILED : ERR_OK;
  }
  // Clearing mirrors setting: success means that the bit was set before.
  RTS_UI32 before = __atomic_fetch_and(word, ~mask, __ATOMIC_SEQ_CST);
  return (before & mask) ? ERR_OK : ERR_FAILED;
}

// Returns the value after the addition. The 0 returned for a null pointer is also a possible sum,
// so only pResult tells the two apart.
RTS_I32 SysCpuAtomicAdd(RTS_I32* piValue, RTS_I32 iSum, RTS_RESULT* pResult) {
  if (!piValue) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return 0;
  }
  // Wrap-around as the processor's add does, without signed overflow.
  auto* value = reinterpret_cast<RTS_UI32*>(piValue);
  // Adding 1 to 2147483647 gives 0x80000000, which is returned as -2147483648.
  RTS_UI32 after = __atomic_add_fetch(value, static_cast<RTS_UI32>(iSum), __ATOMIC_SEQ_CST);
  CMUtlSetResult(pResult, ERR_OK);
  return static_cast<RTS_I32>(after);
}

RTS_RESULT SysCpuAtomicCompareAndSwap(void* pAddress, const void* pNewValue, const void* pCompareValue,
                                      RTS_UI32 ulSize) {
  if (!pAddress || !pNewValue || !pCompareValue) return ERR_PARAMETER;
  // Only the low byte of ulSize counts as the size, so 0x104 is handled as 4.
  RTS_UI32 size = ulSize & 0xFFu;
  if (size != 4 && size != 8) return ERR_PARAMETER;
  // Checked before the 8-byte refusal, so a misaligned 8-byte operand reports its alignment, as in
  // Unavailable64.
  if (!IsAligned(pAddress, size)) return ERR_SYSCPU_ALIGNMENT;
  if (size == 8) return ERR_SYSCPU_NOT_AVAILABLE;
  RTS_UI32 expected, desired;
  // Copied bytewise, so the new and the compare value need no alignment. A failed exchange writes
  // the value it found into expected, and thanks to the copy the caller's compare value stays as
  // it was.
  memcpy(&expected, pCompareValue, 4);
  memcpy(&desired, pNewValue, 4);
  // One attempt: a weak exchange may fail spuriously, which callers retry.
  bool swapped = __atomic_compare_exchange_n(static_cast<RTS_UI32*>(pAddress), &expected, desired, true,
                                             __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return swapped ? ERR_OK : ERR_FAILED;
}

RTS_UI64 SysCpuAtomicRead64(void* pAddress, RTS_RESULT* pResult) {
  RTS_RESULT result = Unavailable64(pAddress);
  CMUtlSetResult(pResult, result);
  return 0;
}

RTS_RESULT SysCpuAtomicWrite64(void* pAddress, RTS_UI64 /*ullValue*/) { return Unavailable64(pAddress); }

RTS_REAL64 SysCpuAtomicReadReal64(void* pAddress, RTS_RESULT* pResult) {
  RTS_RESULT result = Unavailable64(pAddress);
  CMUtlSetResult(pResult, result);
  return 0.0;
}

RTS_RESULT SysCpuAtomicWriteReal64(void* pAddress, RTS_REAL64 /*dValue*/) { return Unavailable64(pAddress); }

// Only the source is accessed atomically and must be aligned. The destination is filled with
// memcpy, so it may lie anywhere, but other threads may see it half written.
RTS_RESULT SysCpuAtomicRead(void* pSource, void* pDestination, RTS_UI32 ulSize) {
  if (!pSource || !pDestination) return ERR_PARAMETER;
  if (ulSize == 8) return Unavailable64(pSource);
  if (ulSize != 1 && ulSize != 2 && ulSize != 4) return ERR_PARAMETER;
  if (!IsAligned(pSource, ulSize)) return ERR_SYSCPU_ALIGNMENT;
  switch (ulSize) {
    case 1: {
      RTS_UI8 v = __atomic_load_n(static_cast<RTS_UI8*>(pSource), __ATOMIC_SEQ_CST);
      memcpy(pDestination, &v, 1);
      break;
    }
    case 2: {
      RTS_UI16 v = __atomic_load_n(static_cast<RTS_UI16*>(pSource), __ATOMIC_SEQ_CST);
      memcpy(pDestination, &v, 2);
      break;
    }
    default: {
      RTS_UI32 v = __atomic_load_n(static_cast<RTS_UI32*>(pSource), __ATOMIC_SEQ_CST);
      memcpy(pDestination, &v, 4);
      break;
    }
  }
  return ERR_OK;
}

// The counterpart of SysCpuAtomicRead: here the destination is accessed atomically and must be
// aligned, while the source may lie anywhere.
RTS_RESULT SysCpuAtomicWrite(void* pDestination, const void* pSource, RTS_UI32 ulSize) {
  if (!pSource || !pDestination) return ERR_PARAMETER;
  if (ulSize == 8) return Unavailable64(pDestination);
  if (ulSize != 1 && ulSize != 2 && ulSize != 4) return ERR_PARAMETER;
  if (!IsAligned(pDestination, ulSize)) return ERR_SYSCPU_ALIGNMENT;
  switch (ulSize) {
    case 1: {
      RTS_UI8 v;
      memcpy(&v, pSource, 1);
      __atomic_store_n(static_cast<RTS_UI8*>(pDestination), v, __ATOMIC_SEQ_CST);
      break;
    }
    case 2: {
      RTS_UI16 v;
      memcpy(&v, pSource, 2);
      __atomic_store_n(static_cast<RTS_UI16*>(pDestination), v, __ATOMIC_SEQ_CST);
      break;
    }
    default: {
      RTS_UI32 v;
      memcpy(&v, pSource, 4);
      __atomic_store_n(static_cast<RTS_UI32*>(pDestination), v, __ATOMIC_SEQ_CST);
      break;
    }
  }
  return ERR_OK;
}

// The IEC code works on a copy of the parameters, which is written back once it returns. If a
// fault leaves the call early, the caller's block keeps its old contents.
RTS_RESULT SysCpuCallIecFuncWithParams(RTS_VOID_FCTPTR pfIecFunc, void* pParam, RTS_I32 iSize) {
  if (pfIecFunc == nullptr || iSize < 0 || (iSize > 0 && pParam == nullptr)) return ERR_PARAMETER;
  const auto size = static_cast<RTS_UI32>(iSize);
  if (size > SYSCPU_MAX_IEC_PARAM_SIZE) return ERR_OUT_OF_LIMITS;
  auto* pfCall = reinterpret_cast<void (*)(void*)>(pfIecFunc);
  // Without parameters nothing is copied, and pParam is handed on as it is, even if null.
  if (size == 0) {
    pfCall(pParam);
    return ERR_OK;
  }
  // The copy lives in this frame, rounded up so that the stack stays aligned
  // for the IEC code. Nothing here needs clean-up: a fault in the IEC code
  // may leave this frame without returning.
  constexpr RTS_UI32 kStackAlignment = 16;
  // Rounds up to a multiple of 16: 20 bytes become 32, while 16 stay 16. The builtin takes the
  // alignment in bits, hence the factor 8. The space lasts until this function returns.
  void* pCopy = __builtin_alloca_with_align((size + kStackAlignment - 1) & ~(kStackAlignment - 1), 8 * kStackAlignment);
  memcpy(pCopy, pParam, size);
  pfCall(pCopy);
  memcpy(pParam, pCopy, size);
  return ERR_OK;
}

// Must not be inlined: the return address is meant to lie in the caller, just behind this call.
// Inlined, the builtins would describe the caller's own frame and return address instead.
__attribute__((noinline)) RTS_RESULT SysCpuGetContext(SYSCPU_CONTEXT* pContext) {
  if (pContext == nullptr) return ERR_PARAMETER;
  pContext->Pc = reinterpret_cast<RTS_UINTPTR>(__builtin_return_address(0));
  pContext->Bp = reinterpret_cast<RTS_UINTPTR>(__builtin_frame_address(0));
  pContext->Sp = pContext->Bp;
  return pContext->Pc != 0 && pContext->Sp != 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysCpuGetBreakpointCode(RTS_UI32 /*ulArea*/, void* /*pAddress*/, RTS_UI16* pusOpcode, RTS_UI32* pulSize) {
  // Both pointers are checked before either is written, so a refused call leaves no half-filled
  // answer.
  if (pusOpcode == nullptr || pulSize == nullptr) return ERR_PARAMETER;
  *pusOpcode = SYSCPU_BREAKPOINT_OPCODE;
  *pulSize = SYSCPU_BREAKPOINT_SIZE;
  return ERR_OK;
}

// Returns 0 if the kernel cannot tell the range, so callers must treat 0 as unknown.
RTS_UINTPTR SysCpuOSGetStackEnd(void) {
  Address low = 0, end = 0;
  return GetStackRange(&low, &end) == Success ? end : 0;
}

RTS_RESULT SysCpuFlushInstructionCache(void* pAddress, RTS_UI32 ulSize) {
  // Null or an empty range is not an error: there is nothing to synchronise and ERR_OK is
  // returned.
  if (pAddress != nullptr && ulSize != 0) {
    auto* pBegin = static_cast<char*>(pAddress);
    __builtin___clear_cache(pBegin, pBegin + ulSize);
  }
  return ERR_OK;
}

}  // extern "C"
