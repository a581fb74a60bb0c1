// Identity of the target device. Least form: what the component manager asks.
#pragma once

#include "RtsTypes.h"

// The operating-system and processor ids this device reports.
#define SYSTARGET_OS_ID 1u
#define SYSTARGET_PROCESSOR_ID 10u

// The device name as a NUL-terminated wide string; with a null buffer only
// the length needed (including the terminator) is answered.
RTS_EXTERN_C RTS_RESULT SysTargetGetDeviceName(RTS_WCHAR* pwszName, RTS_I32* pnLength);
// The node name under which the controller is known on the network: keys
// "NodeNameUnicode", else "NodeName" of section "SysTarget"; when neither can
// be read into the buffer, the device name (cut to the buffer). *pnLength is
// the buffer's size in characters and becomes the text's length plus 1.
// Always 0, except 2 for a null length or buffer.
RTS_EXTERN_C RTS_RESULT SysTargetGetNodeName(RTS_WCHAR* pwszName, RTS_I32* pnLength);
RTS_EXTERN_C RTS_RESULT SysTargetGetOperatingSystemId(RTS_UI32* pulId);
RTS_EXTERN_C RTS_RESULT SysTargetGetProcessorId(RTS_UI32* pulId);
// Target-specific functions by name; this device offers none
// (ERR_NOT_IMPLEMENTED).
RTS_EXTERN_C RTS_RESULT SysTargetResolveApi(const char* pszName, RTS_UI32 ulFlags, RTS_UI32 ulSignature,
                                            RTS_UI32 ulVersion, void (**ppfFunction)(void));
