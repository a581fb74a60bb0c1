// The logger's stage work and its class, called by the hook and entry
// routine in CmpLogComponent.cpp.
#pragma once

#include "CmpLog.h"

// CH_INIT_SYSTEM2: the pool and the standard logger; CH_EXIT_SYSTEM: every
// logger dumped and deleted.
RTS_RESULT LogInitSystem2(void);
void LogExitSystem(void);
// CH_INIT2/CH_EXIT2: back ends attached and the log event; CH_INIT3/CH_EXIT3:
// the user-management object (and, at CH_EXIT3, dumping switched to always).
RTS_RESULT LogInit2(void);
RTS_RESULT LogExit2(void);
RTS_RESULT LogInit3(void);
RTS_RESULT LogExit3(void);
// CH_COMM_CYCLE: the loggers that dump in the cycle, when there is work.
RTS_RESULT LogCommCycle(void);
// A back-end class registered or removed at run time.
void LogInstanceRegistered(CLASSID classId, RTS_UINTPTR instance);
void LogInstanceUnregistered(CLASSID classId, RTS_UINTPTR instance);

RTS_HANDLE CmpLogCreateInstance(CLASSID classId, RTS_RESULT* pResult);
RTS_RESULT CmpLogDeleteInstance(RTS_HANDLE hInstance);
