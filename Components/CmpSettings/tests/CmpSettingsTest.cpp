/*
 * Tests reading settings on a simulated device. A test writes a configuration text to the device,
 * opens it with SettgOpenDatabase and then compares the result code, the value and the returned
 * size of the getters. The opened configuration lives in the settings component and not in the
 * fixture, so the fixture's destructor closes it through the exit hook, and the tests that expect
 * ERR_NOT_INITIALISED depend on this. The lookups cover the file format, buffer sizes, defaults,
 * the template file and integers with bounds.
 */
#include <gtest/gtest.h>

#include <string>

#include "CMTestRuntime.h"
#include "CmpSettings.h"
#include "TestDevice.h"

namespace {

class CmpSettingsFile : public DeviceTest {
 protected:
  // Runs before the base class is destroyed, so the settings are closed while the simulated device
  // still exists.
  ~CmpSettingsFile() override { CmpSettingsHook(CH_EXIT_SYSTEM, 0, 0); }
  // Has the component's entry function fill a fresh record and calls the hook found there, so the
  // test needs no direct access to the hook function.
  static RTS_RESULT CmpSettingsHook(RTS_UI32 hook, RTS_UINTPTR p1, RTS_UINTPTR p2) {
    CMP_INIT_RECORD r{};
    CmpSettingsEntry(&r);
    return r.pfHookFunction(hook, p1, p2);
  }
};

// Each oddity has a case below: LF mixed with CRLF, a commented-out header and key, the same key
// in three sections, a section name that begins with another one, and a bracket inside a value
// that must not end Section2, or After would not be found.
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

// One lookup and what it must give. Where result is ERR_FAILED, value is the default "d" that the
// loop passes.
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
    // The size goes in as the room of the buffer and comes back as the length without the
    // terminator, so it is set anew for each case: "two words" turns 32 into 9.
    RTS_I32 size = sizeof(value);
    EXPECT_EQ(SettgGetStringValue(c.section, c.key, value, &size, "d", 0), c.result);
    EXPECT_STREQ(value, c.value);
    EXPECT_EQ(size, (RTS_I32)strlen(c.value));
  }
  RTS_I32 v = 0;
  // Integers are read in decimal, in hex with 0x (0x1A is 1 * 16 + 10 = 26) and with a sign.
  EXPECT_EQ(SettgGetIntValue("Section", "Hex", &v, 0, 0), ERR_OK);
  EXPECT_EQ(v, 26);
  EXPECT_EQ(SettgGetIntValue("Section", "Neg", &v, 0, 0), ERR_OK);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(SettgGetIntValue("Section", "Key", &v, 0, 0), ERR_OK);
  EXPECT_EQ(v, 5);
  // An absent key reports ERR_FAILED and still delivers the default, so a caller may ignore the
  // result.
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
  // Deliberately less than the buffer's 8 bytes: room for three characters and the terminator, so
  // "abcdef" is cut to "abc" and the size becomes 3.
  RTS_I32 size = 4;
  EXPECT_EQ(SettgGetStringValue("S", "Long", value, &size, nullptr, 0), ERR_BUFFERSIZE);
  EXPECT_STREQ(value, "abc");
  EXPECT_EQ(size, 3);
  // Without a buffer the call asks for the room needed, terminator included: 6 + 1 = 7 for the
  // value, and 3 + 1 = 4 for the default "xyz" of the absent key.
  size = 0;
  EXPECT_EQ(SettgGetStringValue("S", "Long", nullptr, &size, nullptr, 0), ERR_OK);
  EXPECT_EQ(size, 7);
  EXPECT_EQ(SettgGetStringValue("S", "None", nullptr, &size, "xyz", 0), ERR_FAILED);
  EXPECT_EQ(size, 4);
  // With a buffer, size 0 leaves no room even for the terminator and is a parameter error, unlike
  // the same size with a null buffer above.
  size = 0;
  EXPECT_EQ(SettgGetStringValue("S", "Long", value, &size, nullptr, 0), ERR_PARAMETER);
  EXPECT_EQ(SettgGetStringValue(nullptr, "Long", value, &size, nullptr, 0), ERR_PARAMETER);
}

TEST_F(CmpSettingsFile, TemplateOfTheDriveServesAMissingFile) {
  // Only the template is written. The values come from it, while the database name stays the path
  // that was asked for.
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
  // The failed opens left no configuration behind, so the name is refused and the integer getter
  // hands out its default.
  EXPECT_EQ(SettgGetDatabaseName(name, sizeof(name)), ERR_NOT_INITIALISED);
  RTS_I32 v = 0;
  EXPECT_EQ(SettgGetIntValue("S", "K", &v, 7, 0), ERR_NOT_INITIALISED);
  EXPECT_EQ(v, 7);
}

// A bounded integer: the key's value within the bounds; an absent key the
// default (taken into the bounds) without a word; a value beyond a bound
// that bound, or the default with the flag of that side; a text that is not
// one number the default. Each replacement is logged once with the key, the
// text read and the value taken.
TEST_F(CmpSettingsFile, BoundedIntegersTakeTheBoundOrTheDefaultAndSaySo) {
  RTS_RESULT r = ERR_OK;
  EXPECT_EQ(SettgGetIntValueInRange("S", "In", 7, 1, 10, SETTG_RANGE_CLAMP, &r), 7);
  EXPECT_EQ(r, (RTS_RESULT)ERR_NOT_INITIALISED) << "no configuration yet";
  device_.write("NAND/.private/ValdrinControl.cfg",
                "[S]\nIn=5\nLow=1\nHigh=10\nHex=0xA\nSpaced=  4 \nBelow=0\nNegative=-3\nAbove=11\nHexAbove=0x10\n"
                "Wrapped=4294967295\nHuge=99999999999999999999999\nText=abc\nTrailing=5s\nEmpty=\n");
  ASSERT_EQ(SettgOpenDatabase("/NAND/.private/ValdrinControl.cfg"), ERR_OK);
  constexpr RTS_UI32 kClamp = SETTG_RANGE_CLAMP, kBelow = SETTG_RANGE_DEFAULT_BELOW, kAbove = SETTG_RANGE_DEFAULT_ABOVE,
                     kBoth = SETTG_RANGE_DEFAULT;
  // One call with the bounds 1..10; a null logged means that the call must not log anything.
  struct Case {
    const char* key;
    RTS_I32 iDefault;
    RTS_UI32 range;
    RTS_I32 value;
    RTS_RESULT result;
    const char* logged;
  };
  const Case cases[] = {
      {"In", 3, kClamp, 5, ERR_OK, nullptr},
      {"Low", 3, kBoth, 1, ERR_OK, nullptr},
      {"High", 3, kBoth, 10, ERR_OK, nullptr},
      {"Hex", 3, kClamp, 10, ERR_OK, nullptr},
      {"Spaced", 3, kClamp, 4, ERR_OK, nullptr},
      {"Below", 3, kClamp, 1, ERR_OUT_OF_LIMITS, "S setting Below=0 is outside 1..10: 1 is taken"},
      {"Below", 3, kAbove, 1, ERR_OUT_OF_LIMITS, "S setting Below=0 is outside 1..10: 1 is taken"},
      {"Below", 3, kBelow, 3, ERR_OUT_OF_LIMITS, "S setting Below=0 is outside 1..10: 3 is taken"},
      {"Negative", 3, kBoth, 3, ERR_OUT_OF_LIMITS, "S setting Negative=-3 is outside 1..10: 3 is taken"},
      {"Above", 3, kClamp, 10, ERR_OUT_OF_LIMITS, "S setting Above=11 is outside 1..10: 10 is taken"},
      {"Above", 3, kBelow, 10, ERR_OUT_OF_LIMITS, "S setting Above=11 is outside 1..10: 10 is taken"},
      {"Above", 3, kAbove, 3, ERR_OUT_OF_LIMITS, "S setting Above=11 is outside 1..10: 3 is taken"},
      {"HexAbove", 3, kClamp, 10, ERR_OUT_OF_LIMITS, "S setting HexAbove=0x10 is outside 1..10: 10 is taken"},
      // Not the two's complement -1 that SettgGetIntValue reads.
      {"Wrapped", 3, kClamp, 10, ERR_OUT_OF_LIMITS, "S setting Wrapped=4294967295 is outside 1..10: 10 is taken"},
      {"Huge", 3, kClamp, 10, ERR_OUT_OF_LIMITS, "S setting Huge=99999999999999999999999 is outside 1..10: 10"},
      {"Text", 3, kClamp, 3, ERR_OUT_OF_LIMITS, "S setting Text=abc is not a number: 3 is taken"},
      {"Trailing", 3, kClamp, 3, ERR_OUT_OF_LIMITS, "S setting Trailing=5s is not a number: 3 is taken"},
      {"Empty", 3, kClamp, 3, ERR_OUT_OF_LIMITS, "S setting Empty= is not a number: 3 is taken"},
      {"Missing", 3, kClamp, 3, ERR_FAILED, nullptr},
      // A default beyond the bounds is taken to the nearer one.
      {"Missing", 20, kClamp, 10, ERR_FAILED, nullptr},
      {"Text", -20, kClamp, 1, ERR_OUT_OF_LIMITS, "S setting Text=abc is not a number: 1 is taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " range " + std::to_string(c.range) + " default " + std::to_string(c.iDefault));
    // The log keeps growing over the cases, and some of them expect the same line, such as the
    // first two for Below. The counts are therefore taken before the call and compared by their
    // difference.
    const int warnings = CMTestLogCount("S setting ");
    const int same = c.logged ? CMTestLogCount(c.logged) : 0;
    // Reset so that a result left over from the previous case cannot satisfy this one.
    r = ERR_OK;
    EXPECT_EQ(SettgGetIntValueInRange("S", c.key, c.iDefault, 1, 10, c.range, &r), c.value);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(CMTestLogCount("S setting "), warnings + (c.logged ? 1 : 0));
    if (c.logged) {
      EXPECT_EQ(CMTestLogCount(c.logged), same + 1);
    }
  }
  EXPECT_EQ(SettgGetIntValueInRange("S", "In", 3, 1, 10, kClamp, nullptr), 5) << "without a result";
  EXPECT_EQ(SettgGetIntValueInRange("S", nullptr, 3, 1, 10, kClamp, &r), 3);
  EXPECT_EQ(r, (RTS_RESULT)ERR_PARAMETER);
  // The lower bound 10 exceeds the upper bound 1, so no range exists to take the default into, and
  // 3 comes back as it is.
  EXPECT_EQ(SettgGetIntValueInRange("S", "In", 3, 10, 1, kClamp, &r), 3) << "bounds the wrong way round";
  EXPECT_EQ(r, (RTS_RESULT)ERR_PARAMETER);
}

}  // namespace
