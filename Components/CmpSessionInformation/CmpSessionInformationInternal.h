// The session information's stage work, called by its hook in
// CmpSessionInformationComponent.cpp.
#pragma once

#include "CmpSessionInformation.h"

// CH_INIT3: the pool of records and the shell commands. CH_EXIT3: every
// record deleted, the pool deleted, the commands removed.
RTS_RESULT SessInfoInit3(void);
RTS_RESULT SessInfoExit3(void);
