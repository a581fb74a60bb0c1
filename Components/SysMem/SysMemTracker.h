// The one place where SysMem charges heap blocks to a component: every
// block the allocate / resize / free trio hands out passes through these
// calls. No tracker is attached yet, so a block is its raw memory and
// nothing is counted; the heap tracker takes over these four calls.
#pragma once

#include "RtsTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Raw size to allocate for ulSize user bytes (user size plus the tracker's
// header and guards).
RTS_SIZE SysMemTrackerGetSize(RTS_UI32 ulSize);
// Registers a raw block and returns the user pointer inside it.
void* SysMemTrackerAdd(const char* pszComponentName, void* pRaw, RTS_SIZE nRawSize);
// Unregisters a user pointer and returns its raw block and raw size (0 when
// not known). *pResult: ERR_OK, ERR_MEMORY_OVERWRITE for overwritten guards
// (the block must not be freed), ERR_PARAMETER for an unknown block (must not
// be touched).
void* SysMemTrackerRemove(const char* pszComponentName, void* pData, RTS_SIZE* pnRawSize, RTS_RESULT* pResult);
// Running total of tracked heap bytes.
RTS_UI32 SysMemTrackerGetCurrentHeapSize(RTS_RESULT* pResult);

#ifdef __cplusplus
}
#endif
