// Operating-system part of CmpHostAreaProvider: memory at fixed addresses
// through the kernel.
#include "CmpHostAreaProvider.h"
#include "INTEGRITY.h"

extern "C" {

RTS_RESULT HostAreaProviderOSMap(RTS_UINTPTR ulAddress, RTS_UINTPTR ulLength) {
  switch (MapFixedMemory(ulAddress, ulLength)) {
    case Success:
      return ERR_OK;
    case ResourceNotAvailable:
      return ERR_DUPLICATE;
    default:
      return ERR_PARAMETER;
  }
}

RTS_RESULT HostAreaProviderOSUnmap(RTS_UINTPTR ulAddress, RTS_UINTPTR ulLength) {
  return UnmapFixedMemory(ulAddress, ulLength) == Success ? ERR_OK : ERR_PARAMETER;
}

RTS_UINTPTR HostAreaProviderOSPageSize(void) { return FixedMemoryPageSize(); }

}  // extern "C"
