// The object registry's stage work, called by its hook in
// CmpObjectMgrComponent.cpp.
#pragma once

#include "CmpObjectMgr.h"

// CH_INIT: the class pool; CH_EXIT: every class and the pool deleted.
RTS_RESULT ObjectMgrInit(void);
RTS_RESULT ObjectMgrExit(void);
