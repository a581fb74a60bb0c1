// Pass-through form of the heap-tracker seam: blocks are not tracked.
#include "SysMemTracker.h"
#include "CMUtils.h"

extern "C" {

RTS_SIZE SysMemTrackerGetSize(RTS_UI32 ulSize) { return ulSize; }

void* SysMemTrackerAdd(const char* /*pszComponentName*/, void* pRaw, RTS_SIZE /*nRawSize*/) { return pRaw; }

void* SysMemTrackerRemove(const char* /*pszComponentName*/, void* pData, RTS_SIZE* pnRawSize, RTS_RESULT* pResult) {
  if (pnRawSize) *pnRawSize = 0;
  CMUtlSetResult(pResult, ERR_OK);
  return pData;
}

RTS_UI32 SysMemTrackerGetCurrentHeapSize(RTS_RESULT* pResult) {
  CMUtlSetResult(pResult, ERR_OK);
  return 0;
}

}  // extern "C"
