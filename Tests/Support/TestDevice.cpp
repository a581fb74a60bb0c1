#include "TestDevice.h"

#include "HostServer.h"
#include "SimBoard.h"
#include "kelSys.h"

void TestPlatformStart() {
  host::ResetResources();
  SimBoardAttach();
  kelSysInit();
}

TestDevice::TestDevice() { TestPlatformStart(); }

void TestDevice::restartPlatform() { TestPlatformStart(); }

uintptr_t TestDevice::sramBase() { return kSimSramBase; }
uint32_t TestDevice::sramSize() { return kSimSramSize; }
std::string TestDevice::rtcImage() { return SimBoardRtcImage(); }
uint32_t TestDevice::raisedByRuntime() { return SimBoardRaisedByRuntime(); }
void TestDevice::checkMemoryByMapTable(bool on) { host::SetMemoryCheckByMapTable(on); }
