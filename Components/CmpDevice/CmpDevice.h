// Device service: identification, login, online sessions and the operating
// mode of the device (online service group 1).
//
// The device service is not built yet. This header holds the functions that
// other components look up by name through the component manager (CMGetApi
// with CM_IMPORT_OPTIONAL_FUNCTION), so that a runtime without it still runs.
// Nothing defines them yet; call them only through such a lookup.
#pragma once

#include "CM.h"
#include "CmpUserMgr.h"
#include "RtsTypes.h"

#define CMPID_CmpDevice 0xEu

#ifdef __cplusplus
extern "C" {
#endif

// The login of the online session with this id on any channel;
// RTS_INVALID_HANDLE with 16 when there is none, with 3 before the device
// service is initialised.
USERMGR_USER_HANDLE DevGetSessionUser(RTS_UI32 ulSessionId, RTS_RESULT* pResult);

#ifdef __cplusplus
}
#endif
