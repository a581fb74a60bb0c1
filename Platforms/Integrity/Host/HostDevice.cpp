/*
 * Derives the device folder and resource passwords from environment variables, where an empty
 * value counts as unset.
 */
#include "HostDevice.h"
#include "INTEGRITY.h"

#include <stdlib.h>

#include <filesystem>

std::string HostDeviceDir() {
  const char* env = getenv("VALDRIN_DEVICE_DIR");
  std::filesystem::path dir = (env && *env) ? std::filesystem::path(env) : std::filesystem::path("device");
  // Passing ec keeps these calls from throwing; a path is returned even if creating the folder
  // fails.
  std::error_code ec;
  dir = std::filesystem::absolute(dir, ec);
  std::filesystem::create_directories(dir, ec);
  return dir.lexically_normal().string();
}

std::string HostDevicePath(const std::string& relative) { return HostDeviceDir() + "/" + relative; }

// The result may point into the environment, so use it before the variable changes.
static const char* EnvOr(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return (value && *value) ? value : fallback;
}

const char* HostPlatformPassword() { return EnvOr("VALDRIN_PLATFORM_PASSWORD", "kelfarn"); }
const char* HostSystemPassword() { return EnvOr("VALDRIN_SYSTEM_PASSWORD", "valdrin-system1"); }

extern "C" {
const char* PlatformResourcePassword(void) { return HostPlatformPassword(); }
const char* SystemResourcePassword(void) { return HostSystemPassword(); }
}
