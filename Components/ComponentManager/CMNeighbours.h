// The neighbours' headers that the component manager and its first
// components use.
#pragma once

#include "CMUtils.h"
#include "RtsTypes.h"
#include "SysMem.h"
#include "SysSem.h"
#include "SysTarget.h"
#include "SysTask.h"
#include "SysTime.h"
#include "SysTimeRtc.h"
