// Least form of the breakpoints: none exist.
#include "CmpAppBP.h"

extern "C" {

RTS_RESULT AppBPDeleteAll(struct APPLICATION_S* pApp, RTS_UI32 /*ulOwner*/) {
  return pApp != nullptr ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT AppBPRemoveApplication(struct APPLICATION_S* pApp, RTS_UI32 /*ulOwner*/) {
  return pApp != nullptr ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT AppBPFreeApplication(struct APPLICATION_S* pApp) { return pApp != nullptr ? ERR_OK : ERR_PARAMETER; }

}  // extern "C"
