// The secure channel's stage work, called by its hook in
// CmpSecureChannelComponent.cpp.
#pragma once

#include "CmpSecureChannel.h"

// CH_INIT: the channel server's functions looked up, the component usable.
// CH_EXIT: not usable any more.
RTS_RESULT SecChanInit(void);
RTS_RESULT SecChanExit(void);
// CH_INIT3: the callback on the security manager's setting-changed event.
// CH_EXIT3: removed.
RTS_RESULT SecChanInit3(void);
RTS_RESULT SecChanExit3(void);
// CH_INIT_TASKS: the two security settings registered. CH_EXIT_TASKS:
// unregistered.
RTS_RESULT SecChanInitTasks(void);
RTS_RESULT SecChanExitTasks(void);
// CH_INIT_COMM: the communication mode read.
RTS_RESULT SecChanInitComm(void);
