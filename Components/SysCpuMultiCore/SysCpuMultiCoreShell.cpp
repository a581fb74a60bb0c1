// The shell commands of SysCpuMultiCore.
#include "SysCpuMultiCoreInternal.h"

RTS_RESULT SysMCShellInit3(void) { return ERR_OK; }
RTS_RESULT SysMCShellExit3(void) { return ERR_OK; }
