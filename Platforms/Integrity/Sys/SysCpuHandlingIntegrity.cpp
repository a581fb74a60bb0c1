// Processor part of SysCpuHandling: the atomic primitives. Every bit
// operation works on the aligned 32-bit word that holds the operand, so that
// one atomic instruction changes it.
#include <string.h>

#include "CMUtils.h"
#include "SysCpuHandling.h"

namespace {

bool IsAligned(const void* p, RTS_UI32 size) { return (reinterpret_cast<RTS_UINTPTR>(p) % size) == 0; }

// 64-bit atomics are not offered; the answer only depends on the address.
RTS_RESULT Unavailable64(const void* pAddress) {
  if (!pAddress) return ERR_PARAMETER;
  return IsAligned(pAddress, 8) ? ERR_SYSCPU_NOT_AVAILABLE : ERR_SYSCPU_ALIGNMENT;
}

}  // namespace

extern "C" {

RTS_RESULT SysCpuTestAndSetBit(void* pAddress, RTS_I32 iLen, RTS_I32 iBit, RTS_I32 bSet) {
  if (!pAddress || iBit < 0) return ERR_PARAMETER;
  RTS_UINTPTR address = reinterpret_cast<RTS_UINTPTR>(pAddress);
  RTS_UI32 byteInWord = static_cast<RTS_UI32>(address % 4);
  RTS_I32 bitInWord;
  switch (iLen) {
    case 1:
      if (iBit > 7) return ERR_PARAMETER;
      bitInWord = iBit + 8 * static_cast<RTS_I32>(byteInWord);
      break;
    case 2:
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
  RTS_UI32 before = __atomic_fetch_and(word, ~mask, __ATOMIC_SEQ_CST);
  return (before & mask) ? ERR_OK : ERR_FAILED;
}

RTS_I32 SysCpuAtomicAdd(RTS_I32* piValue, RTS_I32 iSum, RTS_RESULT* pResult) {
  if (!piValue) {
    CMUtlSetResult(pResult, ERR_PARAMETER);
    return 0;
  }
  // Wrap-around as the processor's add does, without signed overflow.
  auto* value = reinterpret_cast<RTS_UI32*>(piValue);
  RTS_UI32 after = __atomic_add_fetch(value, static_cast<RTS_UI32>(iSum), __ATOMIC_SEQ_CST);
  CMUtlSetResult(pResult, ERR_OK);
  return static_cast<RTS_I32>(after);
}

RTS_RESULT SysCpuAtomicCompareAndSwap(void* pAddress, const void* pNewValue, const void* pCompareValue,
                                      RTS_UI32 ulSize) {
  if (!pAddress || !pNewValue || !pCompareValue) return ERR_PARAMETER;
  RTS_UI32 size = ulSize & 0xFFu;
  if (size != 4 && size != 8) return ERR_PARAMETER;
  if (!IsAligned(pAddress, size)) return ERR_SYSCPU_ALIGNMENT;
  if (size == 8) return ERR_SYSCPU_NOT_AVAILABLE;
  RTS_UI32 expected, desired;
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

}  // extern "C"
