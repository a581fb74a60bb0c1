// Operating-system part of SysCrypto: the hardware random source of the
// platform library.
#include "SysCrypto.h"
#include "kelSys.h"

extern "C" RTS_RESULT SysCryptoGetRandom(RTS_HANDLE, RTS_UI8* pbyBuffer, RTS_UI32 ulSize, RTS_UI32* pulEntropyBits) {
  if (pbyBuffer == nullptr || pulEntropyBits == nullptr || ulSize == 0) return ERR_PARAMETER;
  for (RTS_UI32 i = 0; i < ulSize; i++) pbyBuffer[i] = static_cast<RTS_UI8>(kelSysGetRandom() & 0xFFu);
  *pulEntropyBits = ulSize * 8u;
  return ERR_OK;
}
