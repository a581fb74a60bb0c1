// A fresh device directory for one test, removed again afterwards.
#pragma once

#include <string>

class TempDeviceDir {
 public:
  // Creates an empty directory and points VALDRIN_DEVICE_DIR at it.
  TempDeviceDir();
  ~TempDeviceDir();
  TempDeviceDir(const TempDeviceDir&) = delete;
  TempDeviceDir& operator=(const TempDeviceDir&) = delete;

  const std::string& path() const { return path_; }
  // Host path of a file below the device directory ("NAND/a.txt").
  std::string host(const std::string& relative) const { return path_ + "/" + relative; }

  // Host files below the device directory, written and read directly.
  void write(const std::string& relative, const std::string& content) const;
  std::string read(const std::string& relative) const;
  // True for anything at that name, a dangling link included.
  bool exists(const std::string& relative) const;

 private:
  std::string path_;
};
