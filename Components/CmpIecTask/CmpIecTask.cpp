// Least form of the IEC tasks: no task exists.
#include "CmpIecTask.h"

#include "CMUtils.h"
#include "SysExcept.h"

extern "C" {

RTS_RESULT IecTaskDeleteAll(struct APPLICATION_S* /*pApp*/, RTS_I32 /*iTimeoutMs*/) { return ERR_OK; }

RTS_RESULT IecTaskWaitForTaskGap(struct APPLICATION_S* /*pApp*/, RTS_UI32 ulTimeoutMs) {
  const RTS_I32 timeout = static_cast<RTS_I32>(ulTimeoutMs);
  return timeout == -1 || timeout == -2 ? ERR_PARAMETER : ERR_OK;
}

RTS_HANDLE IecTaskGetCurrent(RTS_RESULT* pResult) { return CMUtlAnswer(pResult, ERR_FAILED, RTS_INVALID_HANDLE); }

struct APPLICATION_S* IecTaskGetApplication(RTS_HANDLE /*hTask*/) {
  return nullptr;
}

RTS_HANDLE IecTaskGetFirstInException(struct APPLICATION_S* /*pApp*/) { return RTS_INVALID_HANDLE; }

RTS_RESULT IecTaskCallIecFuncWithParams(RTS_HANDLE /*hTask*/, struct APPLICATION_S* /*pApp*/, RTS_VOID_FCTPTR pfIecFunc,
                                        void* pParam, RTS_I32 iSize) {
  if (pfIecFunc == nullptr || (pParam == nullptr && iSize != 0)) return ERR_PARAMETER;
  SYSEXCEPT_FRAME frame;
  return SysExceptCallIecFuncWithParams(&frame, pfIecFunc, pParam, iSize);
}

}  // extern "C"
