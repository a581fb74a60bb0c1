// The check task of the supervisor.
#include "CmpSupervisorInternal.h"

// Until tasks exist the communication cycle runs the check.
bool SupervisorTaskRunning(void) { return false; }

RTS_RESULT SupervisorInitTasks(void) { return ERR_OK; }

RTS_RESULT SupervisorExitTasks(void) { return ERR_OK; }
