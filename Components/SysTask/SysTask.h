// Tasks of the runtime. Least form: the component manager's waits.
#pragma once

#include "RtsTypes.h"

// Puts the calling task to sleep for the given time (hTask is the caller's).
RTS_EXTERN_C RTS_RESULT SysTaskWaitSleep(RTS_HANDLE hTask, RTS_UI32 ulMilliseconds);
