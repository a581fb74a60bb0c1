// The random-number provider's stage work, called by its hook in
// SysCryptoComponent.cpp.
#pragma once

#include "SysCrypto.h"

// CH_INIT_SYSTEM: creates the object and puts its interface into the
// provider record.
RTS_RESULT SysCryptoInitSystem(void);
// CH_POST_INIT: hands the record to the crypto component.
RTS_RESULT SysCryptoPostInit(void);
// CH_EXIT_SYSTEM: releases the object.
RTS_RESULT SysCryptoExitSystem(void);
