// What the files of SysInternalLib share, and its stage work called by its
// hook in SysInternalLibComponent.cpp.
#pragma once

#include "RtsTypes.h"

// CH_INIT: the time control is cleared; CH_INIT3 / CH_EXIT3: the callback
// that forgets the last logged exception when a channel is closed.
RTS_RESULT SysInternalLibInit(void);
RTS_RESULT SysInternalLibInit3(void);
RTS_RESULT SysInternalLibExit3(void);

// The millisecond clock under get__time (tests put a clock of their own).
extern RTS_UI32 (*g_pfSysInternalLibGetMs)(void);

// Raises the exception for the calling task: dispatched, and the task is
// suspended until it is resumed; inside a protected call it does not return.
void SysInternalLibRaise(RTS_UI32 ulException);
