// Module stub: a component frame without function; this platform does not
// load modules dynamically.
#pragma once

#include "CM.h"

#define CMPID_SysModule 0x109u

#ifdef __cplusplus
extern "C" {
#endif

// Operating-system part (Platforms/Integrity/Sys/SysModuleIntegrity.cpp).
RTS_RESULT SysModuleOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

RTS_RESULT SysModuleEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
