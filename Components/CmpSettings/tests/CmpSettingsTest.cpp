#include <gtest/gtest.h>

#include <string>

#include "CmpSettings.h"
#include "TestDevice.h"

namespace {

class CmpSettingsFile : public DeviceTest {
 protected:
  ~CmpSettingsFile() override { CmpSettingsHook(CH_EXIT_SYSTEM, 0, 0); }
  static RTS_RESULT CmpSettingsHook(RTS_UI32 hook, RTS_UINTPTR p1, RTS_UINTPTR p2) {
    CMP_INIT_RECORD r{};
    CmpSettingsEntry(&r);
    return r.pfHookFunction(hook, p1, p2);
  }
};

const char kConfig[] =
    "; factory settings\n"
    ";[Section]\n"
    "[Other]\n"
    "Key=other\n"
    "[Section]\r\n"
    "  Key = 5\r\n"
    ";Commented=1\n"
    "Hex=0x1A\n"
    "Neg=-1\n"
    "Quoted=\"abc\" ; comment\n"
    "Spaces=  two words  \n"
    "Empty=\n"
    "[Section2]\n"
    "Text=x;[NotAHeader]\n"
    "After=1\n"
    "[Next]\n"
    "Key=next\n";

struct StringCase {
  const char* section;
  const char* key;
  RTS_RESULT result;
  const char* value;
};

TEST_F(CmpSettingsFile, LookupsFollowTheFileFormat) {
  device_.write("NAND/.private/ValdrinControl.cfg", kConfig);
  ASSERT_EQ(SettgOpenDatabase("/NAND/.private/ValdrinControl.cfg"), ERR_OK);
  const StringCase cases[] = {
      {"Section", "Key", ERR_OK, "5"},
      {"section", "KEY", ERR_OK, "5"},
      {"Other", "Key", ERR_OK, "other"},
      {"Next", "Key", ERR_OK, "next"},
      {"Section", "Commented", ERR_FAILED, "d"},
      {"Section", "Quoted", ERR_OK, "abc"},
      {"Section", "Spaces", ERR_OK, "two words"},
      {"Section", "Empty", ERR_OK, ""},
      {"Section2", "After", ERR_OK, "1"},
      {"Section", "After", ERR_FAILED, "d"},
      {"Missing", "Key", ERR_FAILED, "d"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "." + c.key);
    char value[32];
    RTS_I32 size = sizeof(value);
    EXPECT_EQ(SettgGetStringValue(c.section, c.key, value, &size, "d", 0), c.result);
    EXPECT_STREQ(value, c.value);
    EXPECT_EQ(size, (RTS_I32)strlen(c.value));
  }
  RTS_I32 v = 0;
  EXPECT_EQ(SettgGetIntValue("Section", "Hex", &v, 0, 0), ERR_OK);
  EXPECT_EQ(v, 26);
  EXPECT_EQ(SettgGetIntValue("Section", "Neg", &v, 0, 0), ERR_OK);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(SettgGetIntValue("Section", "Key", &v, 0, 0), ERR_OK);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(SettgGetIntValue("Section", "Nope", &v, 42, 0), ERR_FAILED);
  EXPECT_EQ(v, 42);
  char name[64];
  EXPECT_EQ(SettgGetDatabaseName(name, sizeof(name)), ERR_OK);
  EXPECT_STREQ(name, "/NAND/.private/ValdrinControl.cfg");
}

TEST_F(CmpSettingsFile, StringSizesAndDefaults) {
  device_.write("NAND/.private/ValdrinControl.cfg", "[S]\nLong=abcdef\n");
  ASSERT_EQ(SettgOpenDatabase("/NAND/.private/ValdrinControl.cfg"), ERR_OK);
  char value[8];
  RTS_I32 size = 4;
  EXPECT_EQ(SettgGetStringValue("S", "Long", value, &size, nullptr, 0), ERR_BUFFERSIZE);
  EXPECT_STREQ(value, "abc");
  EXPECT_EQ(size, 3);
  size = 0;
  EXPECT_EQ(SettgGetStringValue("S", "Long", nullptr, &size, nullptr, 0), ERR_OK);
  EXPECT_EQ(size, 7);
  EXPECT_EQ(SettgGetStringValue("S", "None", nullptr, &size, "xyz", 0), ERR_FAILED);
  EXPECT_EQ(size, 4);
  size = 0;
  EXPECT_EQ(SettgGetStringValue("S", "Long", value, &size, nullptr, 0), ERR_PARAMETER);
  EXPECT_EQ(SettgGetStringValue(nullptr, "Long", value, &size, nullptr, 0), ERR_PARAMETER);
}

TEST_F(CmpSettingsFile, TemplateOfTheDriveServesAMissingFile) {
  device_.write("NAND/Master.cfg", "[CmpLog]\nLogger.0.Name=PlcLog\n");
  ASSERT_EQ(SettgOpenDatabase("/NAND/.private/ValdrinControl.cfg"), ERR_OK);
  char value[16];
  RTS_I32 size = sizeof(value);
  EXPECT_EQ(SettgGetStringValue("CmpLog", "Logger.0.Name", value, &size, "", 0), ERR_OK);
  EXPECT_STREQ(value, "PlcLog");
  char name[64];
  SettgGetDatabaseName(name, sizeof(name));
  EXPECT_STREQ(name, "/NAND/.private/ValdrinControl.cfg");
}

TEST_F(CmpSettingsFile, NeitherFileNorTemplate) {
  EXPECT_EQ(SettgOpenDatabase("/NAND/.private/ValdrinControl.cfg"), ERR_NO_OBJECT);
  device_.write("NAND/.private/Empty.cfg", "");
  EXPECT_EQ(SettgOpenDatabase("/NAND/.private/Empty.cfg"), ERR_NO_OBJECT);  // an empty file counts as missing
  char name[64];
  EXPECT_EQ(SettgGetDatabaseName(name, sizeof(name)), ERR_NOT_INITIALISED);
  RTS_I32 v = 0;
  EXPECT_EQ(SettgGetIntValue("S", "K", &v, 7, 0), ERR_NOT_INITIALISED);
  EXPECT_EQ(v, 7);
}

}  // namespace
