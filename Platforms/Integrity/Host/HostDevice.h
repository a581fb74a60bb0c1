// The simulated device's storage folder on the host.
#pragma once

#include <string>

// Absolute path of the device directory ($VALDRIN_DEVICE_DIR, default
// ./device), created on first use. Read again on every call so that tests can
// switch it between cases.
std::string HostDeviceDir();

// Host path of a file inside the device directory ("sram.bin", "NAND/x").
std::string HostDevicePath(const std::string& relative);

// The resource passwords of the platform (7 characters) and of the system
// (15 characters): board configuration, taken from $VALDRIN_PLATFORM_PASSWORD
// and $VALDRIN_SYSTEM_PASSWORD when set.
const char* HostPlatformPassword();
const char* HostSystemPassword();
