// Least form of forcing: no force exists.
#include "CmpAppForce.h"

extern "C" {

RTS_RESULT AppForceCreateList(struct APPLICATION_S* pApp) { return pApp != nullptr ? ERR_OK : ERR_PARAMETER; }

RTS_RESULT AppForceDeleteList(struct APPLICATION_S* pApp, RTS_UI32 /*bKeepFile*/) {
  return pApp != nullptr ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT AppReleaseAllForceValues(struct APPLICATION_S* pApp, RTS_UI32 /*bKeepFile*/) {
  return pApp != nullptr ? ERR_OK : ERR_PARAMETER;
}

}  // extern "C"
