// I/O manager: the registered I/O drivers and the I/O configuration of the
// application whose configuration is current.
//
// This is the I/O manager's least form: there are no drivers. Compiled code
// hands over its I/O configuration and its tasks' I/O maps
// (iomgrupdateconfiguration2, iomgrupdatemapping2), which are accepted as
// they are, and reads its inputs and writes its outputs
// (iomgrreadinputs, iomgrwriteoutputs), which no driver serves: the process
// image stays as the code left it.
#pragma once

#include "CM.h"
#include "RtsTypes.h"
#include "iec_abi.h"

#define CMPID_CmpIoMgr 0x12u
#define IOMGR_COMPONENT_NAME "CmpIoMgr"
// The version of the exports compiled code links.
#define IOMGR_EXPORT_VERSION 0x03051100u

#ifdef __cplusplus
extern "C" {
#endif

// The configuration application's name: ERR_PARAMETER for a null size,
// ERR_NO_OBJECT without a configuration application, ERR_BUFFERSIZE when the
// buffer is too small (*pulSize then says how much is needed); a null buffer
// asks for the size needed.
RTS_RESULT IoMgrGetConfigApplication(char* pszName, RTS_UI32* pulSize);
// Releases the configuration when it belongs to the application:
// ERR_PARAMETER for null, ERR_FAILED when another (or no) application is the
// configuration application.
RTS_RESULT IoMgrUnregisterConfigApplication(const char* pszName);

// Exports for IEC code. A configuration makes its application the
// configuration application (a null connector list releases it, when it is
// that application's); the configuration itself is not read without
// drivers. A mapping, reading inputs and writing outputs answer ERR_OK.
void iomgrupdateconfiguration2(iomgrupdateconfiguration2_struct* p);
void iomgrupdatemapping2(iomgrupdatemapping2_struct* p);
void iomgrreadinputs(iomgrreadinputs_struct* p);
void iomgrwriteoutputs(iomgrwriteoutputs_struct* p);

RTS_RESULT CmpIoMgrEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
