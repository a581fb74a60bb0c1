// The neighbours' headers the component manager and its first components
// use, and TEMP declarations for the two that are not in the tree yet
// (SysTask, SysTarget); CMTempStandIns.cpp holds their least definitions.
// Each TEMP block disappears on its own once the component's header exists.
#pragma once

#include "CMUtils.h"
#include "RtsTypes.h"
#include "SysMem.h"
#include "SysSem.h"
#include "SysTime.h"
#include "SysTimeRtc.h"

#if __has_include("SysTask.h")
#include "SysTask.h"
#else
#define CM_TEMP_SYSTASK 1  // TEMP until SysTask exists
RTS_EXTERN_C RTS_RESULT SysTaskWaitSleep(RTS_HANDLE hTask, RTS_UI32 ulMilliseconds);
#endif

#if __has_include("SysTarget.h")
#include "SysTarget.h"
#else
#define CM_TEMP_SYSTARGET 1  // TEMP until SysTarget exists
RTS_EXTERN_C RTS_RESULT SysTargetGetDeviceName(RTS_WCHAR* pwszName, RTS_I32* pnLength);
RTS_EXTERN_C RTS_RESULT SysTargetGetOperatingSystemId(RTS_UI32* pulId);
RTS_EXTERN_C RTS_RESULT SysTargetGetProcessorId(RTS_UI32* pulId);
RTS_EXTERN_C RTS_RESULT SysTargetResolveApi(const char* pszName, RTS_UI32 ulFlags, RTS_UI32 ulSignature,
                                            RTS_UI32 ulVersion, void (**ppfFunction)(void));
#endif
