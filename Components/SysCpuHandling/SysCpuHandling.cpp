// Generic part of SysCpuHandling: the bit operations built on the processor
// primitive, the 64-bit add loop and the IEC exports.
#include "SysCpuHandling.h"

#include <limits.h>
#include <string.h>

#include "CMUtils.h"

// Source name under which the bit helper reports failed assertions.
static const char kAssertSource[] = "SysCpuHandlingInline";

extern "C" {

RTS_RESULT SysCpuTestAndSet(RTS_UI32* pulValue, RTS_UI32 ulBit) {
  RTS_RESULT result = SysCpuTestAndSetBit(pulValue, 4, static_cast<RTS_I32>(ulBit), 1);
  return result == ERR_UNAVAILABLE ? ERR_OK : result;
}

RTS_RESULT SysCpuTestAndReset(RTS_UI32* pulValue, RTS_UI32 ulBit) {
  RTS_RESULT result = SysCpuTestAndSetBit(pulValue, 4, static_cast<RTS_I32>(ulBit), 0);
  return result == ERR_UNAVAILABLE ? ERR_OK : result;
}

RTS_RESULT SysCpuTestAndSetBit_AlignPtrInt(void* pAddress, RTS_I32 iLen, RTS_I32 iBit, RTS_I32 bSet) {
  if (pAddress == nullptr) CMUtlAssertPrint(kAssertSource, __func__, __LINE__, "pMemory != NULL");
  if (iBit >= iLen * CHAR_BIT) CMUtlAssertPrint(kAssertSource, __func__, __LINE__, "siBit < (siLen * CHAR_BIT)");
  RTS_UINTPTR address = reinterpret_cast<RTS_UINTPTR>(pAddress);
  RTS_UINTPTR word = address & ~static_cast<RTS_UINTPTR>(3);
  RTS_I32 position = iBit + 8 * static_cast<RTS_I32>(address - word);
  if (position >= 32) {
    word += 4;
    position -= 32;
  }
  // A null address stays null, so the primitive refuses it.
  return SysCpuTestAndSetBit(address ? reinterpret_cast<void*>(word) : nullptr, 4, position, bSet);
}

RTS_I64 SysCpuAtomicAdd64(RTS_I64* pllValue, RTS_I64 llSum, RTS_RESULT* pResult) {
  RTS_RESULT result = ERR_PARAMETER;
  RTS_I64 after = 0;
  if (pllValue) {
    // Only a value changed by another task between the read and the swap is
    // retried; every other answer ends the loop.
    do {
      RTS_I64 before;
      memcpy(&before, pllValue, sizeof before);
      after = static_cast<RTS_I64>(static_cast<RTS_UI64>(before) + static_cast<RTS_UI64>(llSum));
      result = SysCpuAtomicCompareAndSwap(pllValue, &after, &before, sizeof(RTS_I64));
    } while (result == ERR_FAILED);
  }
  CMUtlSetResult(pResult, result);
  return result == ERR_OK ? after : 0;
}

void syscputestandset(syscputestandset_struct* p) { p->Result = SysCpuTestAndSet(p->pulValue, p->ulBit); }

void syscputestandreset(syscputestandreset_struct* p) { p->Result = SysCpuTestAndReset(p->pulValue, p->ulBit); }

void syscputestandsetbit(syscputestandsetbit_struct* p) {
  p->Result = SysCpuTestAndSetBit(p->pAddress, p->iLen, p->iBit, p->bSet);
}

void syscpuatomicadd(syscpuatomicadd_struct* p) { p->Result = SysCpuAtomicAdd(p->piValue, p->iSum, p->pResult); }

void syscpuatomicadd64(syscpuatomicadd64_struct* p) {
  p->Result = SysCpuAtomicAdd64(p->pllValue, p->llSum, p->pResult);
}

void syscpuatomiccompareandswap(syscpuatomiccompareandswap_struct* p) {
  p->Result = SysCpuAtomicCompareAndSwap(p->pAddress, p->pNewValue, p->pCompareValue, p->ulSize);
}

}  // extern "C"
