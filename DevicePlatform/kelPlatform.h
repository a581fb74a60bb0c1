// Internals of the platform library shared by its source files.
#pragma once

#include <stdint.h>

#include "INTEGRITY.h"
#include "kelSys.h"

// Links to the platform firmware, obtained once by kelSysInit (resource
// names in kelRequests.h).
struct KelLinks {
  Connection service = nullptr;  // kKelServiceLink
  Connection kernel = nullptr;   // kKelKernelLink
  IODevice gpio = nullptr;       // kKelGpioDevice
  IODevice epf = nullptr;        // kKelEpfDevice
  Clock clock = nullptr;         // kKelClock
  Connection syslog = nullptr;   // kKelSysLogLink
  Connection i2c = nullptr;      // kKelI2cLink
};
extern KelLinks g_kelLinks;

// One synchronous platform request: code and three arguments, optional
// outgoing data and an optional reply data area. Returns the exchange's own
// error (Success = answered); the platform's status and second result go to
// *status and *value.
struct KelRequestResult {
  int32_t status = 0;
  uint32_t value = 0;
};
Error kelSysRequest(Connection link, uint32_t code, uint32_t arg1, uint32_t arg2, uint32_t arg3, const void* out,
                    uint32_t outLength, void* reply, uint32_t replyCapacity, KelRequestResult* result);

// Validity of a range for reading (KEL_ACCESS_READ) or reading and writing
// (KEL_ACCESS_WRITE).
inline bool kelValid(const void* p, uintptr_t length, uint32_t access) {
  return _kelSysValidAddress(reinterpret_cast<uintptr_t>(p), length, access) != 0;
}
#define KEL_ACCESS_READ 1u
#define KEL_ACCESS_WRITE 0u

// Reads the parameter block into a check-word block; the caller frees it
// with kel_free. Returns 0 or the read's status.
int32_t kelSysReadParamBlock(void** block, uint32_t* size);

// Platform side of the file drivers: started by kelSysInit.
extern "C" void kelVfsStartDrivers(void);

// Debug lines of the platform library, printed when the mask has the bit.
#define KEL_DEBUG(mask, bit, ...)                      \
  do {                                                 \
    if ((mask) & (bit)) kelSysDebugPrint(__VA_ARGS__); \
  } while (0)

void kelSysRegisterDefaultRegions();
void kelSysEnableAddressCheck(bool on);
