// The supervisor's stage work, called by its hook in
// CmpSupervisorComponent.cpp.
#pragma once

#include "CmpSupervisor.h"

// CH_INIT: the operation pool; CH_INIT2: settings, the log filter, "Comm
// Cycle" and the event; CH_INIT_TASKS: the check task; CH_COMM_CYCLE: the
// alive signal of the cycle, and the check while the task does not run;
// CH_EXIT_TASKS: the task stopped; CH_EXIT2: "Comm Cycle" and the event
// removed; CH_EXIT: every remaining operation and the pool freed.
RTS_RESULT SupervisorInit(void);
RTS_RESULT SupervisorInit2(void);
RTS_RESULT SupervisorInitTasks(void);
RTS_RESULT SupervisorCommCycle(void);
RTS_RESULT SupervisorExitTasks(void);
RTS_RESULT SupervisorExit2(void);
RTS_RESULT SupervisorExit(void);

// True while the check task runs the check.
bool SupervisorTaskRunning(void);
