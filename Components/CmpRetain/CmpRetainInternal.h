// What the retain component's files share.
#pragma once

#include "CmpRetain.h"

RTS_RESULT RetainInit(void);
RTS_RESULT RetainInit2(void);
RTS_RESULT RetainExit2(void);
