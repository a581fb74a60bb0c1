// The event manager's stage work, called by its hook in
// CmpEventMgrComponent.cpp.
#pragma once

#include "CmpEventMgr.h"

// CH_INIT: the pools and the manager's own events; CH_INIT3/CH_EXIT3: the
// application manager's delete events; CH_COMM_CYCLE: the cycle event and
// callbacks removed meanwhile collected; CH_EXIT: every event deleted.
RTS_RESULT EventMgrInit(void);
RTS_RESULT EventMgrInit3(void);
RTS_RESULT EventMgrCommCycle(void);
RTS_RESULT EventMgrExit3(void);
RTS_RESULT EventMgrExit(void);
