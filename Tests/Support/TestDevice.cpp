#include "TestDevice.h"

#include <arpa/inet.h>

#include "HostServer.h"
#include "SimBoard.h"
#include "kelSys.h"

void TestPlatformStart() {
  // The order matters: old resources go before the board attaches, and the board is attached
  // before the library starts on it.
  host::ResetResources();
  SimBoardAttach();
  kelSysInit();
}

// The base constructor has already set VALDRIN_DEVICE_DIR, so the platform starts on the fresh
// directory.
TestDevice::TestDevice() { TestPlatformStart(); }

void TestDevice::restartPlatform() { TestPlatformStart(); }

uintptr_t TestDevice::sramBase() { return kSimSramBase; }
uint32_t TestDevice::sramSize() { return kSimSramSize; }
std::string TestDevice::rtcImage() { return SimBoardRtcImage(); }
uint32_t TestDevice::raisedByRuntime() { return SimBoardRaisedByRuntime(); }
void TestDevice::setInputs(uint32_t bits) { SimBoardSetInputs(bits); }
uint32_t TestDevice::outputs() { return SimBoardOutputs(); }
void TestDevice::setBattery(uint32_t millivolts) { SimBoardSetBattery(millivolts); }
void TestDevice::notify(uint32_t bits) { SimBoardNotify(bits); }
void TestDevice::raiseEpf() { SimBoardRaiseEpf(); }
void TestDevice::setDriveState(uint32_t drive, uint32_t flags, uint32_t state) {
  SimBoardSetDriveState(drive, flags, state);
}
void TestDevice::setAdapter(uint32_t adapter, const char* address, const char* mask) {
  auto value = [](const char* text) { return text[0] ? inet_addr(text) : 0u; };
  SimBoardSetAdapter(adapter, value(address), value(mask));
}
uint64_t TestDevice::socketUsesOfUnknownDescriptors() { return host::SocketUsesOfUnknownDescriptors(); }
uint32_t TestDevice::restartRequests() { return SimBoardKernel().restarts; }
uint32_t TestDevice::lastRestartType() { return SimBoardKernel().lastRestartType; }
uint32_t TestDevice::ipSettingsReloads() { return SimBoardKernel().ipReloads; }
uint32_t TestDevice::otherKernelRequests() { return SimBoardKernel().others; }
void TestDevice::checkMemoryByMapTable(bool on) { host::SetMemoryCheckByMapTable(on); }
