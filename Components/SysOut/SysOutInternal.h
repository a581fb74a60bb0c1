// The console's class, created through the entry routine in
// SysOutComponent.cpp.
#pragma once

#include "SysOut.h"

RTS_HANDLE SysOutCreateInstance(CLASSID classId, RTS_RESULT* pResult);
RTS_RESULT SysOutDeleteInstance(RTS_HANDLE hInstance);
