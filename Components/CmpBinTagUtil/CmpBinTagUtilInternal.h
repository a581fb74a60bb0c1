// What the writer and the reader share: varints, and the few calls into
// other components (files, heap, assertion print), kept in
// CmpBinTagUtilIo.cpp so that the coding itself stands alone.
#pragma once

#include "CmpBinTagUtil.h"

namespace btag {

// Largest value a varint of the given size holds.
constexpr RTS_UI32 VarintMax(RTS_UI32 ulBytes) { return ulBytes >= 5 ? 0xFFFFFFFFu : ((1u << (7 * ulBytes)) - 1u); }

// Bytes of the shortest varint of a value.
constexpr RTS_UI32 VarintSize(RTS_UI32 ulValue) {
  RTS_UI32 bytes = 1;
  while (bytes < 5 && ulValue > VarintMax(bytes)) ++bytes;
  return bytes;
}

// Writes the value in exactly ulBytes bytes, padded with continuation bytes.
inline void VarintWrite(RTS_UI8* pby, RTS_UI32 ulValue, RTS_UI32 ulBytes) {
  RTS_UI64 value = ulValue;
  for (RTS_UI32 i = 0; i < ulBytes; ++i) {
    RTS_UI8 group = static_cast<RTS_UI8>(value & 0x7F);
    value >>= 7;
    pby[i] = (i + 1 < ulBytes) ? static_cast<RTS_UI8>(group | 0x80) : group;
  }
}

inline bool IsParentTag(RTS_UI32 ulTagId) { return (ulTagId & BTAG_PARENT_TAG) != 0; }
inline RTS_UI32 AlignModulo(RTS_UI32 ulAlignment) { return ulAlignment & 0xFFFF; }
inline RTS_UI32 AlignOffset(RTS_UI32 ulAlignment) { return ulAlignment >> 16; }
inline bool IsFile(RTS_HANDLE hFile) { return hFile != RTS_INVALID_HANDLE && hFile != nullptr; }

// Files: positioned exact reads and writes (ERR_OK, else the file layer's
// result or ERR_FAILED for a short transfer), the file size, the current
// position.
RTS_RESULT IoWrite(RTS_HANDLE hFile, RTS_UI32 ulPos, const void* pData, RTS_UI32 ulSize);
RTS_RESULT IoRead(RTS_HANDLE hFile, RTS_UI32 ulPos, void* pData, RTS_UI32 ulSize);
RTS_RESULT IoGetPos(RTS_HANDLE hFile, RTS_UI32* pulPos);
RTS_RESULT IoSetPos(RTS_HANDLE hFile, RTS_UI32 ulPos);
RTS_RESULT IoGetSize(RTS_HANDLE hFile, RTS_UI32* pulSize);
RTS_HANDLE IoOpenForWrite(const char* pszFileName, RTS_RESULT* pResult);
RTS_RESULT IoClose(RTS_HANDLE hFile);

// Heap blocks charged to this component.
void* IoAlloc(RTS_UI32 ulSize);
void* IoRealloc(void* pData, RTS_UI32 ulSize);
void IoFree(void* pData);

// The runtime's assertion line for pszFunction (execution continues).
void IoAssert(const char* pszFunction, int iLine, const char* pszExpression);

}  // namespace btag

// CH_INIT: the shared buffer is free again; CH_EXIT: a heap buffer that
// replaced the static one is freed.
void BTagWriterInitShared(void);
void BTagWriterExitShared(void);
