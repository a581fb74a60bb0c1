// The IP adapters "et0", "et1", "et2": their settings, kept in the device
// directory ("ipsettings.bin"), as the platform reads and sets them and as
// the TCP/IP stack sees them as its interfaces.
#include <stdio.h>
#include <string.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "HostDevice.h"
#include "SimBoardInternal.h"
#include "SimDeviceFiles.h"
#include "kelSys.h"

namespace {

constexpr uint32_t kAdapters = 3;
constexpr const char* kSettingsFile = "ipsettings.bin";

using Adapters = std::array<KEL_IP_PARAMS, kAdapters>;

// The lock guards the adapters and is also held while the settings file is written, so the file
// and the memory change in the same order when two requests arrive together.
struct NetworkState {
  std::mutex lock;
  Adapters adapters{};
};

// Created on first use and never destroyed, so a thread still running at process exit finds it
// intact.
NetworkState& TheNetwork() {
  static auto* network = new NetworkState();
  return *network;
}

void DefaultAdapters(Adapters& adapters) {
  const uint8_t addresses[kAdapters][4] = {{192, 168, 0, 10}, {192, 168, 1, 10}, {192, 168, 2, 10}};
  for (uint32_t i = 0; i < kAdapters; ++i) {
    KEL_IP_PARAMS& a = adapters[i];
    // Clears the gateway and whatever else an earlier attach left in the record before the factory
    // values go in.
    a = {};
    memcpy(a.address, addresses[i], 4);
    const uint8_t mask[4] = {255, 255, 255, 0};
    memcpy(a.mask, mask, 4);
    a.flags = KEL_IP_FLAG_ENABLED | KEL_IP_TYPE_IPV4 | KEL_IP_FLAG_LINK | (i > 0 ? KEL_IP_FLAG_ETHERNET : 0);
  }
}

// Locally administered addresses 02:00:00:00:00:01..03.
void AdapterMac(uint32_t adapter, uint8_t mac[kKelMacSize]) {
  const uint8_t value[kKelMacSize] = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(adapter + 1)};
  memcpy(mac, value, kKelMacSize);
}

std::string InterfaceName(uint32_t adapter) { return "et" + std::to_string(adapter); }

}  // namespace

namespace sim {

// The adapters' saved settings; missing or damaged ones (said on the
// console) give the factory settings.
void NetworkAttach() {
  NetworkState& network = TheNetwork();
  std::lock_guard lock(network.lock);
  std::string saved;
  const DeviceFile found = ReadDeviceFile(kSettingsFile, saved);
  // The file is the raw array of all adapters, and its size is the one check made on it. A change
  // to kAdapters or to the size of KEL_IP_PARAMS therefore turns existing files into damaged ones.
  if (found == DeviceFile::Read && saved.size() == sizeof network.adapters) {
    memcpy(network.adapters.data(), saved.data(), saved.size());
    return;
  }
  if (found == DeviceFile::Read)
    printf("SimBoard: %s is damaged (%zu bytes): the adapters take their factory settings\n",
           HostDevicePath(kSettingsFile).c_str(), saved.size());
  // Reached for a missing or unusable file too; ReadDeviceFile has already reported the unusable
  // one. The factory settings stay in memory, and no file appears until a change is saved.
  DefaultAdapters(network.adapters);
}

Error AdapterCountRequest(const PlatformRequest& req) { return req.answer(kAdapters); }

// Address, mask and gateway of an adapter; settings that cannot be kept are
// not taken.
Error SetAdapterRequest(const PlatformRequest& req) {
  const uint32_t adapter = req.arg1();
  // The exact length is required before the record is copied out of the request below.
  if (adapter >= kAdapters || req.outLength() != sizeof(KEL_IP_PARAMS)) return req.answer(KEL_ERR_ARGUMENT);
  NetworkState& network = TheNetwork();
  std::lock_guard lock(network.lock);
  KEL_IP_PARAMS params;
  memcpy(&params, req.out(), sizeof params);
  // The change is made in a copy, which replaces the live settings after the write succeeds. The
  // copy holds all adapters because the file is written whole.
  Adapters adapters = network.adapters;
  KEL_IP_PARAMS& a = adapters[adapter];
  // Just these three fields are taken from the request. The adapter keeps its own flags, whatever
  // the caller sent in them.
  memcpy(a.address, params.address, sizeof a.address);
  memcpy(a.mask, params.mask, sizeof a.mask);
  memcpy(a.gateway, params.gateway, sizeof a.gateway);
  if (!WriteDeviceFile(kSettingsFile, adapters.data(), sizeof adapters)) return req.answer(KEL_ERR_EXCHANGE);
  network.adapters = adapters;
  return req.answer(0);
}

Error GetAdapterRequest(const PlatformRequest& req) {
  const uint32_t adapter = req.arg1();
  if (adapter >= kAdapters || req.replyCapacity() < sizeof(KEL_IP_PARAMS)) return req.answer(KEL_ERR_ARGUMENT);
  NetworkState& network = TheNetwork();
  std::lock_guard lock(network.lock);
  memcpy(req.replyArea(), &network.adapters[adapter], sizeof(KEL_IP_PARAMS));
  return req.answer(0);
}

Error AdapterMacRequest(const PlatformRequest& req) {
  const uint32_t adapter = req.arg1();
  if (adapter >= kAdapters || req.replyCapacity() < kKelMacSize) return req.answer(KEL_ERR_ARGUMENT);
  AdapterMac(adapter, static_cast<uint8_t*>(req.replyArea()));
  return req.answer(0);
}

// The adapters as the TCP/IP stack's interfaces. The stack's changes of
// address and mask are the platform's settings.
std::vector<host::NetworkInterface> NetworkInterfaces() {
  NetworkState& network = TheNetwork();
  std::lock_guard lock(network.lock);
  std::vector<host::NetworkInterface> list;
  for (uint32_t i = 0; i < kAdapters; ++i) {
    const KEL_IP_PARAMS& a = network.adapters[i];
    // The empty MAC and the zeros are filled in below; the link state comes from the adapter's
    // flags.
    host::NetworkInterface n{InterfaceName(i), {}, (a.flags & KEL_IP_FLAG_LINK) != 0, 0, 0};
    AdapterMac(i, n.mac);
    memcpy(&n.address, a.address, 4);
    memcpy(&n.mask, a.mask, 4);
    list.push_back(n);
  }
  return list;
}

// Follows the same copy, write, then commit order as SetAdapterRequest, but changes one field of
// the adapter found by name. A name other than those InterfaceName builds, such as "et3", falls
// through the loop to ResourceNotAvailable.
Error SetNetworkInterface(const std::string& name, host::NetworkSetting setting, uint32_t value) {
  NetworkState& network = TheNetwork();
  std::lock_guard lock(network.lock);
  for (uint32_t i = 0; i < kAdapters; ++i) {
    if (name != InterfaceName(i)) continue;
    Adapters adapters = network.adapters;
    KEL_IP_PARAMS& a = adapters[i];
    // Any setting other than kAddress goes to the mask.
    memcpy(setting == host::NetworkSetting::kAddress ? a.address : a.mask, &value, 4);
    // Settings that cannot be kept are not taken.
    if (!WriteDeviceFile(kSettingsFile, adapters.data(), sizeof adapters)) return Failure;
    network.adapters = adapters;
    return Success;
  }
  return ResourceNotAvailable;
}

}  // namespace sim

// Changes the memory without writing the file, so the next NetworkAttach discards it. If another
// change is saved first, that save writes the whole array and includes this one.
void SimBoardSetAdapter(uint32_t adapter, uint32_t address, uint32_t mask) {
  NetworkState& network = TheNetwork();
  std::lock_guard lock(network.lock);
  if (adapter >= kAdapters) return;
  memcpy(network.adapters[adapter].address, &address, 4);
  memcpy(network.adapters[adapter].mask, &mask, 4);
}
