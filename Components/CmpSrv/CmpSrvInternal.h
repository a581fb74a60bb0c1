// The dispatcher's stage work, called by its hook in CmpSrvComponent.cpp.
#pragma once

#include "CmpSrv.h"

// CH_INIT: the pool of handler registrations; CH_EXIT: the pool deleted.
RTS_RESULT SrvInit(void);
RTS_RESULT SrvExit(void);
