// Server side of the kernel stand-in: how the simulated board offers its
// resources to the kernel, and how tests start from a fresh board. Visible to
// the simulated board, the platform library and the test support only.
#pragma once

#include <functional>
#include <string>
#include <vector>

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
// The network interfaces of the board, as the TCP/IP socket library lists
// them; addresses and masks in network order, 0 = none.
struct NetworkInterface {
  std::string name;
  uint8_t mac[6];
  bool linkUp;
  uint32_t address;
  uint32_t mask;
};
enum class NetworkSetting { kAddress, kMask };
struct NetworkOps {
  std::function<std::vector<NetworkInterface>()> list;
  // Success, or ResourceNotAvailable for an unknown interface.
  std::function<Error(const std::string& name, NetworkSetting setting, uint32_t value)> set;
};
void RegisterNetworkInterfaces(NetworkOps ops);
// Calls of the socket library that named a descriptor it does not own (a
// socket closed already), since the process started.
uint64_t SocketUsesOfUnknownDescriptors();
// Forgets every resource and queue (tests start a fresh board).
void ResetResources();
void ResetMessageQueues();
void ResetNetworkInterfaces();
// For tests: CheckMemoryAccess answers from its table of the host's mappings
// even where the host kernel answers a query per address.
void SetMemoryCheckByMapTable(bool on);
}  // namespace host
