// The dispatcher's stage work, called by its hook in CmpSrvComponent.cpp.
#pragma once

#include "CmpSrv.h"

// CH_INIT: the pool of handler registrations; CH_EXIT: the pool deleted.
RTS_RESULT SrvInit(void);
RTS_RESULT SrvExit(void);

// CH_INIT3: the entropy counter of the session ids starts at the seed and a
// first id is drawn; CH_COMM_CYCLE: the counter advances.
void SrvSessionIdSeed(RTS_I32 iSeed);
void SrvSessionIdCycle(void);
// The number that the first 8 hexadecimal digits of an MD5 digest text write.
RTS_UI32 SrvSessionIdFromDigest(const char* pszDigest);
// The last id drawn.
RTS_UI32 SrvSessionIdPrevious(void);
RTS_RESULT SrvInit3(void);
