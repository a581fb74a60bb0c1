// A simulated device with its configuration files for the settings' tests:
// files are written and read on the host side, and the settings are closed
// again at the end of each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "HostServer.h"
#include "SimBoard.h"
#include "CmpSettings.h"
#include "INTEGRITY.h"
#include "TempDeviceDir.h"
#include "kelSys.h"

inline constexpr const char* kSettgMain = "/NAND/.private/ValdrinControl.cfg";
inline constexpr const char* kSettgMainHost = "NAND/.private/ValdrinControl.cfg";
inline constexpr const char* kSettgBackupHost = "NAND/.private/ValdrinControl.cf_";

class SettgDevice : public ::testing::Test {
 protected:
  SettgDevice() {
    host::ResetResources();
    SimBoardAttach();
    kelSysInit();
    std::filesystem::create_directories(device_.host("NAND/.private"));
  }
  ~SettgDevice() override { Hook(CH_EXIT_SYSTEM); }

  static RTS_RESULT Hook(RTS_UI32 hook) {
    CMP_INIT_RECORD r{};
    CmpSettingsEntry(&r);
    return r.pfHookFunction(hook, 0, 0);
  }
  void Write(const std::string& relative, const std::string& content) {
    std::ofstream(device_.host(relative), std::ios::binary) << content;
  }
  std::string Read(const std::string& relative) const {
    std::ifstream in(device_.host(relative), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool Exists(const std::string& relative) const { return std::filesystem::exists(device_.host(relative)); }
  // Opens the main configuration with the given text.
  void Open(const std::string& text) {
    Write(kSettgMainHost, text);
    ASSERT_EQ(SettgOpenDatabase(kSettgMain), ERR_OK);
  }
  std::string Get(const char* section, const char* key, RTS_RESULT expected = ERR_OK) {
    char value[1024];
    RTS_I32 size = sizeof value;
    EXPECT_EQ(SettgGetStringValue(section, key, value, &size, "", 0), expected) << section << "." << key;
    return value;
  }

  TempDeviceDir device_;
};
