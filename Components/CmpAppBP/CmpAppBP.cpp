// Least form of the breakpoints: none exist.
#include "CmpAppBP.h"

extern "C" {

// The owner is ignored and no state is kept, so a null application is the one failure and repeated
// calls succeed alike.
RTS_RESULT AppBPDeleteAll(struct APPLICATION_S* pApp, RTS_UI32 /*ulOwner*/) {
  return pApp != nullptr ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT AppBPRemoveApplication(struct APPLICATION_S* pApp, RTS_UI32 /*ulOwner*/) {
  return pApp != nullptr ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT AppBPFreeApplication(struct APPLICATION_S* pApp) { return pApp != nullptr ? ERR_OK : ERR_PARAMETER; }

RTS_RESULT AppBPSrvDispatch(RTS_UI32 /*ulChannelId*/, const SERVICE_HEADER* pHeader, RTS_UI8* /*pbyContent*/,
                            RTS_UI32 ulContentSize, SERVICE_BUFFER* pReply) {
  // The null tests come first because the size test reads the header. With a header size of 8, 12
  // bytes pass and 4 fail.
  if (pHeader == nullptr || pReply == nullptr || ulContentSize < pHeader->ulContentSize) return ERR_PARAMETER;
  return ERR_UNAVAILABLE;
}

}  // extern "C"
