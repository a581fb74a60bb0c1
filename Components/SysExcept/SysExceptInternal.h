// SysExcept's stage work, called by its hook in SysExceptComponent.cpp.
#pragma once

#include "RtsTypes.h"

// CH_INIT_SYSTEM: the handler table and the start-up chain; CH_INIT2 and
// CH_EXIT2: the events; CH_INIT_FINISHED: start-up is over; CH_EXIT_SYSTEM:
// the handler table is given up.
RTS_RESULT SysExceptInitSystem(void);
RTS_RESULT SysExceptInit2(void);
RTS_RESULT SysExceptInitFinished(void);
RTS_RESULT SysExceptExit2(void);
RTS_RESULT SysExceptExitSystem(void);
