// A simulated device for one test: a fresh device directory, the kernel
// stand-in's resources forgotten, the simulated board attached to it and the
// platform library started on it, as the runtime's process starts; the
// directory is removed again at the end.
//
//   class SysFileTest : public DeviceTest {};
//   TEST_F(SysFileTest, ...) {
//     device_.writeConfig("[SysFile]\nFilePath=/NAND/\n");
//     CMTestRuntime rt({CMP_ROW(CmpSettings), CMP_ROW(SysFile)}, TestDevice::kConfigFile, 0);
//     EXPECT_EQ(device_.read("NAND/out.txt"), "...");
//   }
//
// Tests reach the kernel stand-in and the simulated board only through here.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "TempDeviceDir.h"

class TestDevice : public TempDeviceDir {
 public:
  // The runtime's configuration file, as the runtime names it and as a host
  // path below the device directory.
  static constexpr const char* kConfigFile = "/NAND/.private/ValdrinControl.cfg";
  static constexpr const char* kConfigHostFile = "NAND/.private/ValdrinControl.cfg";

  TestDevice();

  // Writes and reads the configuration file on the host side (its folder is
  // created when missing).
  void writeConfig(const std::string& text) const { write(kConfigHostFile, text); }
  std::string readConfig() const { return read(kConfigHostFile); }

  // Starts board and platform library again on the same directory, as a new
  // process of the runtime does.
  void restartPlatform();

  // What the simulated board holds.
  static uintptr_t sramBase();
  static uint32_t sramSize();
  static std::string rtcImage();      // last image written to the real-time clock chip
  static uint32_t raisedByRuntime();  // notification bits the runtime raised towards the platform
  static void setInputs(uint32_t bits);
  static uint32_t outputs();
  static void setBattery(uint32_t millivolts);
  static void notify(uint32_t bits);  // platform notifications towards the runtime
  static void raiseEpf();
  static void setDriveState(uint32_t drive, uint32_t flags, uint32_t state);
  // Address and mask of simulated adapter 0..2 ("et0".."et2") as dotted
  // text ("" = none), as the socket library lists them from now on.
  static void setAdapter(uint32_t adapter, const char* address, const char* mask);
  // Socket calls on descriptors the socket library does not own (closed
  // ones), since the process started.
  static uint64_t socketUsesOfUnknownDescriptors();
  // Control requests that reached the board's kernel service.
  static uint32_t restartRequests();
  static uint32_t lastRestartType();
  static uint32_t ipSettingsReloads();
  static uint32_t otherKernelRequests();

  // Memory checks answered from the kernel stand-in's table of the host's
  // mappings instead of the host kernel's query per address.
  static void checkMemoryByMapTable(bool on);
};

// Attaches the simulated board and starts the platform library on the device
// directory VALDRIN_DEVICE_DIR names; for test drivers and benchmarks that are
// handed their device directory.
void TestPlatformStart();

// A test on a fresh simulated device.
class DeviceTest : public ::testing::Test {
 protected:
  TestDevice device_;
};
