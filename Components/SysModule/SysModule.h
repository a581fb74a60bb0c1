// Module stub: a component frame without function; this platform does not
// load modules dynamically.
#pragma once

#include "CM.h"

#define CMPID_SysModule 0x109u

#ifdef __cplusplus
extern "C" {
#endif

// Entry routine of the component (component table).
RTS_RESULT SysModuleEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
