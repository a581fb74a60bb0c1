#include "TempDeviceDir.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

TempDeviceDir::TempDeviceDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "valdrin-dev-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  setenv("VALDRIN_DEVICE_DIR", path_.c_str(), 1);
}

TempDeviceDir::~TempDeviceDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}
