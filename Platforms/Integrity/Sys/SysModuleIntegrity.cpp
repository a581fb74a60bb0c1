// Module stub on this platform: nothing to do in any stage.
#include "SysModule.h"

RTS_RESULT SysModuleOSHookFunction(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }
