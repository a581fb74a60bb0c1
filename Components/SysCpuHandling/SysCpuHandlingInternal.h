// SysCpuHandling's stage work, called by its hook in
// SysCpuHandlingComponent.cpp.
#pragma once

#include "RtsTypes.h"

// CH_INIT2: the component's log filter for its debug message.
RTS_RESULT SysCpuHandlingInit2(void);
