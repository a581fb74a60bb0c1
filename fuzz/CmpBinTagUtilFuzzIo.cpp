// The tag coding's calls into other components, for the fuzz target, which
// runs the coding alone in memory: there are no files, the heap is malloc.
#include <stdlib.h>

#include "CmpBinTagUtilInternal.h"

namespace btag {

RTS_RESULT IoWrite(RTS_HANDLE, RTS_UI32, const void*, RTS_UI32) { return ERR_FAILED; }
RTS_RESULT IoRead(RTS_HANDLE, RTS_UI32, void*, RTS_UI32) { return ERR_FAILED; }
RTS_RESULT IoGetPos(RTS_HANDLE, RTS_UI32*) { return ERR_FAILED; }
RTS_RESULT IoSetPos(RTS_HANDLE, RTS_UI32) { return ERR_FAILED; }
RTS_RESULT IoGetSize(RTS_HANDLE, RTS_UI32*) { return ERR_FAILED; }
RTS_HANDLE IoOpenForWrite(const char*, RTS_RESULT* pResult) {
  if (pResult) *pResult = ERR_FAILED;
  return RTS_INVALID_HANDLE;
}
RTS_RESULT IoClose(RTS_HANDLE) { return ERR_FAILED; }
void* IoAlloc(RTS_UI32 ulSize) { return malloc(ulSize); }
void* IoRealloc(void* pData, RTS_UI32 ulSize) { return realloc(pData, ulSize); }
void IoFree(void* pData) { free(pData); }
void IoAssert(const char*, int, const char*) {}

}  // namespace btag
