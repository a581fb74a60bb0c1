/*
 * Gives each object its own host directory, publishes the path through the environment and deletes
 * the tree on destruction; reads and writes go straight to the host.
 */
#include "TempDeviceDir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

TempDeviceDir::TempDeviceDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "valdrin-dev-XXXXXX").string();
  // mkdtemp replaces the six X in place, so pattern holds the real name only after this call.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  setenv("VALDRIN_DEVICE_DIR", path_.c_str(), 1);
}

TempDeviceDir::~TempDeviceDir() {
  // With an error code, a failed removal cannot throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDeviceDir::write(const std::string& relative, const std::string& content) const {
  std::filesystem::create_directories(std::filesystem::path(host(relative)).parent_path());
  std::ofstream(host(relative), std::ios::binary) << content;
}

std::string TempDeviceDir::read(const std::string& relative) const {
  std::ifstream in(host(relative), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TempDeviceDir::exists(const std::string& relative) const {
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling one still counts.
  return std::filesystem::exists(std::filesystem::symlink_status(host(relative), ec));
}
