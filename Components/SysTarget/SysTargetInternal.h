// The target identity's stage work, called by its hook in
// SysTargetComponent.cpp.
#pragma once

#include "SysTarget.h"

// CH_INIT2: reads the version masks, creates the three events and takes the
// built-in names; the identity of an earlier run is forgotten.
RTS_RESULT SysTargetInit2(void);
// CH_INIT3 / CH_EXIT3: registers for / unregisters from the settings'
// write event, through which clients set "NodeName".
RTS_RESULT SysTargetInit3(void);
RTS_RESULT SysTargetExit3(void);
// CH_INIT_SYSTEM_TASKS: once every component could register for the identity
// overload, makes the serial number known (generated and stored on the first
// start) and logs it.
RTS_RESULT SysTargetInitSystemTasks(void);
// CH_EXIT2: deletes the events.
RTS_RESULT SysTargetExit2(void);
