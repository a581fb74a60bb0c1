// Server side of the kernel stand-in: how the simulated board offers its
// resources to the kernel, and how tests start from a fresh board. Visible to
// the simulated board, the platform library and the test support only.
#pragma once

#include <functional>

#include "INTEGRITY.h"

namespace host {
using RequestHandler = std::function<Error(Request&)>;
using RegisterRead = std::function<Error(uint32_t reg, uint32_t& value)>;
using RegisterWrite = std::function<Error(uint32_t reg, uint32_t value)>;
using DeviceWait = std::function<Error()>;  // blocks until the device reports completion
struct ClockOps {
  std::function<Error(Time&)> get;
  std::function<Error(const Time&)> adjust;
};
struct RegionOps {
  std::function<Error(Address& first, Address& last)> addresses;
};
void RegisterConnection(const char* name, const char* password, RequestHandler handler);
void RegisterIODevice(const char* name, const char* password, RegisterRead read, RegisterWrite write,
                      DeviceWait wait = nullptr);
void RegisterClock(const char* name, const char* password, ClockOps ops);
void RegisterMemoryRegion(const char* name, const char* password, RegionOps ops);
// Forgets every resource and queue (tests start a fresh board).
void ResetResources();
void ResetMessageQueues();
// For tests: CheckMemoryAccess answers from its table of the host's mappings
// even where the host kernel answers a query per address.
void SetMemoryCheckByMapTable(bool on);
}  // namespace host
