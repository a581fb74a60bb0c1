// The routines of a plain component frame (see CMPComponent.h).
#include "CMPComponent.h"
#include "CMUtils.h"

RTS_UI32 CMPGetVersion(void) { return CMP_VERSION; }

RTS_RESULT CMPImportFunctions(void) { return ERR_OK; }

RTS_HANDLE CMPCreateNoInstance(CLASSID, RTS_RESULT* pResult) {
  CMUtlSetResult(pResult, ERR_NOT_IMPLEMENTED);
  return nullptr;
}

RTS_RESULT CMPDeleteNoInstance(RTS_HANDLE) { return ERR_OK; }
