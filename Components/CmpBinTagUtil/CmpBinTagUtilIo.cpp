// The tag coding's calls into other components: files, heap, assertion line.
#include "CMUtils.h"
#include "CmpBinTagUtilInternal.h"
#include "SysFile.h"
#include "SysMem.h"

namespace btag {

// Forwards the tag coding's file, heap and assertion calls to SysFile, SysMem and CMUtl functions.
// Reads and writes take an absolute position and seek to it first, so no caller depends on where
// an earlier transfer left the file. Fewer bytes moved than asked for counts as a failure, which
// spares callers from handling partial transfers.
RTS_RESULT IoWrite(RTS_HANDLE hFile, RTS_UI32 ulPos, const void* pData, RTS_UI32 ulSize) {
  RTS_RESULT result = SysFileSetPos(hFile, ulPos);
  if (result != ERR_OK) return result;
  result = ERR_FAILED;
  RTS_UI32 written = SysFileWrite(hFile, pData, ulSize, &result);
  if (result != ERR_OK) return result;
  return written == ulSize ? ERR_OK : ERR_FAILED;
}

RTS_RESULT IoRead(RTS_HANDLE hFile, RTS_UI32 ulPos, void* pData, RTS_UI32 ulSize) {
  RTS_RESULT result = SysFileSetPos(hFile, ulPos);
  if (result != ERR_OK) return result;
  // Preset to failure, so that a read that leaves the result unset is not taken for a success.
  result = ERR_FAILED;
  RTS_UI32 read = SysFileRead(hFile, pData, ulSize, &result);
  if (result != ERR_OK) return result;
  return read == ulSize ? ERR_OK : ERR_FAILED;
}

RTS_RESULT IoGetPos(RTS_HANDLE hFile, RTS_UI32* pulPos) { return SysFileGetPos(hFile, pulPos); }

RTS_RESULT IoSetPos(RTS_HANDLE hFile, RTS_UI32 ulPos) { return SysFileSetPos(hFile, ulPos); }

RTS_RESULT IoGetSize(RTS_HANDLE hFile, RTS_UI32* pulSize) {
  // The size is stored whatever the outcome, so a caller has to test the returned result before
  // using it.
  RTS_RESULT result = ERR_FAILED;
  *pulSize = SysFileGetSizeByHandle(hFile, &result);
  return result;
}

RTS_HANDLE IoOpenForWrite(const char* pszFileName, RTS_RESULT* pResult) {
  return SysFileOpen(pszFileName, AM_WRITE_PLUS, pResult);
}

RTS_RESULT IoClose(RTS_HANDLE hFile) { return SysFileClose(hFile); }

void* IoAlloc(RTS_UI32 ulSize) { return SysMemAllocData(BTAG_COMPONENT_NAME, ulSize, nullptr); }

void* IoRealloc(void* pData, RTS_UI32 ulSize) { return SysMemReallocData(BTAG_COMPONENT_NAME, pData, ulSize, nullptr); }

void IoFree(void* pData) { SysMemFreeData(BTAG_COMPONENT_NAME, pData); }

void IoAssert(const char* pszFunction, int iLine, const char* pszExpression) {
  CMUtlAssertPrint(BTAG_COMPONENT_NAME, pszFunction, iLine, pszExpression);
}

}  // namespace btag
