// Generic part of SysCpuHandling: the bit operations built on the processor
// primitive, the 64-bit add loop, the walk along IEC call frames, the search
// for the context marker and the IEC exports.
#include "SysCpuHandling.h"

#include <limits.h>
#include <string.h>

#include "CMUtils.h"
#include "CmpApp.h"
#include "CmpLog.h"
#include "SysCpuHandlingInternal.h"
#include "SysMem.h"

namespace {

// Source name under which the bit helper reports failed assertions.
const char kAssertSource[] = "SysCpuHandlingInline";

// The component's filter for its debug message, fetched at CH_INIT2.
LOG_CMP_FILTER s_logFilter = {STD_LOGGER, CMPID_SysCpuHandling, 0, 0};

typedef RTS_UINTPTR Word;

bool IsReadable(const void* pAddress, RTS_UI32 ulSize) {
  return SysMemIsValidPointer(const_cast<void*>(pAddress), ulSize, 0) == ERR_OK;
}

// The words read lie on a stack, whose unused parts a sanitizer of a test
// build keeps for itself.
__attribute__((no_sanitize("address"))) Word ReadWord(const Word* pWord) {
  Word value;
  memcpy(&value, pWord, sizeof value);
  return value;
}

// Whether the word lies in a code or data area of a loaded application; no
// word does in a runtime without the application manager.
bool IsApplicationAddress(Word value) {
  RTS_UI16 area = 0;
  return AppLocateAddress(reinterpret_cast<const void*>(value), &area, nullptr) != nullptr;
}

// The first marker word from pStart upwards while the memory can be read,
// on the stack of the calling task: past its end lies memory of other kinds,
// some of which faults when it is read although it is mapped. Memory is
// readable page by page, so each page is asked once.
const Word* FindMarker(const Word* pStart) {
  constexpr Word kPage = 4096;
  const Word stackEnd = SysCpuOSGetStackEnd();
  for (const Word* p = pStart;; p++) {
    const Word address = reinterpret_cast<Word>(p);
    if (stackEnd != 0 && address + sizeof(Word) > stackEnd) return nullptr;
    if ((p == pStart || address % kPage == 0) && !IsReadable(p, sizeof(Word))) return nullptr;
    if (address > ~static_cast<Word>(0) - sizeof(Word)) return nullptr;
    if (ReadWord(p) == SYSCPU_CONTEXT_MARKER) return p;
  }
}

bool IsMarkerAt(const Word* p) { return IsReadable(p, sizeof(Word)) && ReadWord(p) == SYSCPU_CONTEXT_MARKER; }

// The IEC code that called out of the IEC world, from the marker it left.
RTS_RESULT FindIecCaller(SYSCPU_CONTEXT* pContext, RTS_UINTPTR* pulCode) {
  const auto* pStart = reinterpret_cast<const Word*>(pContext->Sp & ~static_cast<Word>(sizeof(Word) - 1));
  if (pStart == nullptr || !IsReadable(pStart, sizeof(Word))) return ERR_NO_MEMORY;
  const Word* pMarker = FindMarker(pStart);
  if (pMarker == nullptr) return ERR_NO_MEMORY;
  Word code = 0;
  // A marker beside another one is no marker that IEC code left.
  if (!IsMarkerAt(pMarker + 1) && !IsMarkerAt(pMarker - 1)) {
    for (int i = 1; i <= SYSCPU_CONTEXT_MARKER_RETURN_WORDS && code == 0; i++) {
      const Word* pBelow = pMarker - i;
      if (!IsReadable(pBelow, sizeof(Word))) break;
      const Word value = ReadWord(pBelow);
      if (value != 0 && IsApplicationAddress(value)) code = value;
    }
  }
  pContext->Sp = reinterpret_cast<Word>(pMarker);
  if (code != 0) {
    pContext->Bp = ReadWord(pMarker + 1);
  } else {
    LogAddFiltered(s_logFilter, LOG_DEBUG, ERR_FAILED, 0, "Unable to retrieve context for task in external call.");
  }
  *pulCode = code;
  return code != 0 ? ERR_OK : ERR_NO_MEMORY;
}

}  // namespace

RTS_RESULT SysCpuHandlingInit2(void) {
  RTS_RESULT result = ERR_OK;
  LogGetComponentFilter(&s_logFilter, STD_LOGGER, CMPID_SysCpuHandling, &result);
  return ERR_OK;
}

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

RTS_RESULT SysCpuGetCallstackEntry(RTS_UINTPTR* pBP, RTS_UINTPTR* pulCode) {
  if (pBP == nullptr || pulCode == nullptr || *pBP == 0) {
    if (pulCode != nullptr) *pulCode = 0;
    return ERR_PARAMETER;
  }
  const auto* pFrame = reinterpret_cast<const Word*>(*pBP);
  if (!IsReadable(pFrame, 2 * sizeof(Word))) {
    *pBP = 0;
    return ERR_FAILED;
  }
  const Word returnAddress = ReadWord(pFrame + 1);
  if (!IsReadable(reinterpret_cast<const void*>(returnAddress), 1)) {
    *pBP = 0;
    return ERR_FAILED;
  }
  // One byte back lies inside the call instruction, which is the place of
  // the call in the code.
  *pulCode = returnAddress - 1;
  *pBP = ReadWord(pFrame);
  return ERR_OK;
}

RTS_RESULT SysCpuGetCallstackEntry3(RTS_HANDLE hTask, SYSCPU_CONTEXT* pContext, RTS_UINTPTR* pulCode) {
  if (pContext == nullptr || pulCode == nullptr) {
    if (pulCode != nullptr) *pulCode = 0;
    return ERR_PARAMETER;
  }
  if (hTask == nullptr) return FindIecCaller(pContext, pulCode);
  RTS_UINTPTR bp = pContext->Bp;
  const RTS_RESULT result = SysCpuGetCallstackEntry(&bp, pulCode);
  pContext->Bp = bp;
  return result;
}

RTS_RESULT SysCpuGetInstancePointer(RTS_UINTPTR* pBP, void** ppInstance) {
  if (pBP == nullptr || ppInstance == nullptr) return ERR_PARAMETER;
  const Word bp = *pBP;
  if (bp == 0 || bp % sizeof(Word) != 0) return ERR_FAILED;
  const auto* pFrame = reinterpret_cast<const Word*>(bp);
  if (!IsReadable(pFrame + 2, sizeof(Word))) return ERR_FAILED;
  *ppInstance = reinterpret_cast<void*>(ReadWord(pFrame + 2));
  return ERR_OK;
}

RTS_RESULT SysCpuGetMonitoringBase(RTS_UINTPTR* pBP) { return pBP != nullptr ? ERR_OK : ERR_PARAMETER; }

RTS_RESULT SysCpuSetRegisterValue(RTS_UINTPTR* pRegisterArea, RTS_UI32 ulIndex, RTS_UINTPTR ulValue) {
  if (pRegisterArea == nullptr) return ERR_PARAMETER;
  pRegisterArea[ulIndex] = ulValue;
  return ERR_OK;
}

void syscpucalliecfuncwithparams(syscpucalliecfuncwithparams_struct* p) {
  RTS_VOID_FCTPTR pfIecFunc = p->ppfIecFunc != nullptr ? *p->ppfIecFunc : nullptr;
  p->Result = SysCpuCallIecFuncWithParams(pfIecFunc, p->pParam, p->iSize);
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
