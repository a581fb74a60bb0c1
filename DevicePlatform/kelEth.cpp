// The raw Ethernet driver table of the platform: this device has no driver
// of the I/O-device interface for raw frames.
#include "kelEth.h"

extern "C" {

const KEL_ETH_DRIVER_START* kelEthDriverStarts(uint32_t* count) {
  if (count != nullptr) *count = 0;
  return nullptr;
}

}  // extern "C"
