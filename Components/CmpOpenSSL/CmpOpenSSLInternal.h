// The crypto component's stage work, called by its hook in
// CmpOpenSSLComponent.cpp.
#pragma once

#include "CmpOpenSSL.h"

// CH_INIT: forgets the entropy provider of an earlier run.
void CmpOpenSSLClearEntropyProvider(void);
