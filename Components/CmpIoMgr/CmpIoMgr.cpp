// Least form of the I/O manager: no configuration application.
#include "CmpIoMgr.h"

extern "C" {

RTS_RESULT IoMgrGetConfigApplication(char* /*pszName*/, RTS_UI32* pulSize) {
  return pulSize != nullptr ? ERR_NO_OBJECT : ERR_PARAMETER;
}

RTS_RESULT IoMgrUnregisterConfigApplication(const char* pszName) {
  return pszName != nullptr ? ERR_FAILED : ERR_PARAMETER;
}

}  // extern "C"
