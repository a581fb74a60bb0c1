// Component frame of SysMutex: hook and entry routine (no exports).
#include "CMPComponent.h"
#include "SysMutex.h"

CMP_SYS_COMPONENT(SysMutex, nullptr)
