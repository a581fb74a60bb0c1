// What the name service server's own files and tests share.
#pragma once

#include "CmpNameServiceServer.h"

// Where the answers take the device identity from: the target identity's
// getters (SysTarget.h), with their contracts. Tests put a stand-in in
// place to give identities the target identity cannot hold (a serial number
// longer than it keeps).
struct NSSERVER_IDENTITY {
  RTS_RESULT (*pfGetType)(RTS_UI32* pulType);
  RTS_RESULT (*pfGetId)(RTS_UI32* pulId);
  RTS_RESULT (*pfGetVersion)(RTS_UI32* pulVersion);
  RTS_RESULT (*pfGetNodeName)(RTS_WCHAR* pwszName, RTS_I32* pnLength);
  RTS_RESULT (*pfGetDeviceName)(RTS_WCHAR* pwszName, RTS_I32* pnLength);
  RTS_RESULT (*pfGetVendorName)(RTS_WCHAR* pwszName, RTS_I32* pnLength);
  RTS_RESULT (*pfGetSerialNumber)(char** ppszSerialNumber, RTS_I32* pnLength);
};
// The target identity's getters.
const NSSERVER_IDENTITY& NSServerTargetIdentity(void);
// Replaces the identity source (null: the target identity again); for tests,
// while no request is handled.
void NSServerSetIdentity(const NSSERVER_IDENTITY* pIdentity);

// CH_INIT2: the vendor-data event created. CH_EXIT2: deleted.
RTS_RESULT NSServerInit2(void);
RTS_RESULT NSServerExit2(void);
