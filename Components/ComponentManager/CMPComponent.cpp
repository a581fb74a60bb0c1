// The routines of a plain component frame (see CMPComponent.h).
#include "CMPComponent.h"

RTS_UI32 CMPGetVersion(void) { return CMP_VERSION; }

RTS_RESULT CMPImportFunctions(void) { return ERR_OK; }

RTS_HANDLE CMPCreateNoInstance(CLASSID, RTS_RESULT* pResult) {
  if (pResult) *pResult = ERR_NOT_IMPLEMENTED;
  return nullptr;
}

RTS_RESULT CMPDeleteNoInstance(RTS_HANDLE) { return ERR_OK; }
