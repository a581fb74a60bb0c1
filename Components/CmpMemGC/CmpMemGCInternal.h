// The heap tracker's stage work, called by its hook in CmpMemGCComponent.cpp.
#pragma once

#include "CmpMemGC.h"

// CH_INIT2: the supervised operation "CmpMemGC" and the setting
// "EnableCyclicMemGcCheck"; CH_COMM_CYCLE: the check of every guard when that
// setting is on; CH_EXIT2: the operation unregistered; CH_EXIT_GARBAGEMEMORY:
// every block still live that was allocated from CH_INIT2 to CH_EXIT2
// printed on the console.
RTS_RESULT MemGCInit2(void);
RTS_RESULT MemGCCommCycle(void);
RTS_RESULT MemGCExit2(void);
RTS_RESULT MemGCExitGarbageMemory(void);
