// What the files of CmpTraceMgr share: the stage work of the hook.
#pragma once

#include "CmpTraceMgr.h"

// CH_INIT2 creates the packet and record pools and the events; CH_EXIT2
// deletes every packet, the events and the pools.
RTS_RESULT TraceMgrInit2(void);
RTS_RESULT TraceMgrExit2(void);
