// Least form of forcing: no force exists.
#include "CmpAppForce.h"

extern "C" {

RTS_RESULT AppForceCreateList(struct APPLICATION_S* pApp) { return pApp != nullptr ? ERR_OK : ERR_PARAMETER; }

// bKeepFile has no effect: no file is touched here, and the call succeeds even without an earlier
// AppForceCreateList.
RTS_RESULT AppForceDeleteList(struct APPLICATION_S* pApp, RTS_UI32 /*bKeepFile*/) {
  return pApp != nullptr ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT AppReleaseAllForceValues(struct APPLICATION_S* pApp, RTS_UI32 /*bKeepFile*/) {
  return pApp != nullptr ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT AppForceSrvDispatch(RTS_UI32 /*ulChannelId*/, const SERVICE_HEADER* pHeader, RTS_UI8* /*pbyContent*/,
                               RTS_UI32 ulContentSize, SERVICE_BUFFER* pReply) {
  if (pHeader == nullptr || pReply == nullptr || ulContentSize < pHeader->ulContentSize) return ERR_PARAMETER;
  // The reply buffer is left as it came, so on this result the caller must not take its content
  // for an answer.
  return ERR_UNAVAILABLE;
}

}  // extern "C"
