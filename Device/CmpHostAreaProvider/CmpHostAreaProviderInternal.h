// What the host area provider's files share.
#pragma once

#include "CmpHostAreaProvider.h"

RTS_RESULT HostAreaInit(void);
RTS_RESULT HostAreaInit3(void);
RTS_RESULT HostAreaExit3(void);
RTS_RESULT HostAreaExit2(void);
