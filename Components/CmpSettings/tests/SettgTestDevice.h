// The settings' tests on a simulated device with its configuration files;
// the settings are closed again at the end of each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "CmpSettings.h"
#include "TestDevice.h"

inline constexpr const char* kSettgMain = TestDevice::kConfigFile;
inline constexpr const char* kSettgMainHost = TestDevice::kConfigHostFile;
inline constexpr const char* kSettgBackupHost = "NAND/.private/ValdrinControl.cf_";

class SettgDevice : public DeviceTest {
 protected:
  ~SettgDevice() override { Hook(CH_EXIT_SYSTEM); }

  static RTS_RESULT Hook(RTS_UI32 hook) {
    CMP_INIT_RECORD r{};
    CmpSettingsEntry(&r);
    return r.pfHookFunction(hook, 0, 0);
  }
  // Opens the main configuration with the given text.
  void Open(const std::string& text) {
    device_.write(kSettgMainHost, text);
    ASSERT_EQ(SettgOpenDatabase(kSettgMain), ERR_OK);
  }
  std::string Get(const char* section, const char* key, RTS_RESULT expected = ERR_OK) {
    char value[1024];
    RTS_I32 size = sizeof value;
    EXPECT_EQ(SettgGetStringValue(section, key, value, &size, "", 0), expected) << section << "." << key;
    return value;
  }
};
