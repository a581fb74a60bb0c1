// I/O manager: the registered I/O drivers and the I/O configuration of the
// application whose configuration is current.
//
// This is the I/O manager's least form: no application registers its I/O
// configuration yet, so there is no configuration application.
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_CmpIoMgr 0x12u

#ifdef __cplusplus
extern "C" {
#endif

// The configuration application's name: ERR_PARAMETER for a null size,
// ERR_NO_OBJECT without a configuration application; a null buffer asks for
// the size needed.
RTS_RESULT IoMgrGetConfigApplication(char* pszName, RTS_UI32* pulSize);
// Releases the configuration when it belongs to the application:
// ERR_PARAMETER for null, ERR_FAILED when another (or no) application is the
// configuration application.
RTS_RESULT IoMgrUnregisterConfigApplication(const char* pszName);

#ifdef __cplusplus
}
#endif
