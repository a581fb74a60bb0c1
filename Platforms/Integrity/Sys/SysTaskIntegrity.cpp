// Operating-system part of SysTask: waits on the kernel's task services.
#include "INTEGRITY.h"
#include "SysTask.h"

RTS_RESULT SysTaskWaitSleep(RTS_HANDLE, RTS_UI32 ulMilliseconds) {
  // The kernel sleeps in microseconds: long waits are taken in pieces that fit.
  constexpr RTS_UI32 kMaxPieceMs = 1000u * 1000u;
  while (ulMilliseconds > kMaxPieceMs) {
    Sleep(kMaxPieceMs * 1000u);
    ulMilliseconds -= kMaxPieceMs;
  }
  Sleep(ulMilliseconds * 1000u);
  return ERR_OK;
}
