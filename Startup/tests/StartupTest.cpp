/*
 * Checks the start-up helpers from the switch text parser up to the provisioning of a device. The
 * parser and the path selection are plain functions and run without a device, while the
 * StartupOnDevice tests work on files that the DeviceTest fixture maps to host paths. The parser's
 * results are global masks and console text, so tests reset the masks before a run and capture
 * standard output where the text matters.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Startup.h"
#include "TestDevice.h"
#include "kelSys.h"
#include "kelVfs.h"

namespace {

// The masks are globals that outlive a test case, and the parser writes only those its text names;
// without this reset a value from an earlier case would show up in the next.
void ClearMasks() {
  g_kelDebugMaskOs = 0;
  g_kelDebugMaskSocket = g_kelDebugMaskFs = g_kelDebugMaskSys = g_kelEventMaskSys = 0;
}

struct SwitchCase {
  const char* name;
  const char* text;  // as the reader hands it over: the file's bytes and a CR
  uint64_t os;
  uint32_t socket, fs, sys, event;
  bool wait;
  const char* console;
};

// The switch file table: hex limits, case rules, comments and the P switch.
const SwitchCase kSwitchCases[] = {
    {"six lines", "s=1f\n  v=ABC\nYE=10\ny=5\n# hello\nQ=1\r", 0, 0x1f, 0xabc, 0x5, 0x10, false,
     "kelSocket Debug 1f\r\nkelVFS Debug abc\r\nkelSyS Event 10\r\nkelSyS Debug 5\r\n# hello\r\n"},
    {"O takes 16 digits, a 17th is ignored", "O=0123456789abcdef9\r", 0x0123456789abcdefull, 0, 0, 0, 0, false,
     "kelOS Debug 123456789abcdef\r\n"},
    {"O with all 64 bits", "o=FFFFFFFFFFFFFFFF\r", ~0ull, 0, 0, 0, 0, false, "kelOS Debug ffffffffffffffff\r\n"},
    {"8 digits at most", "V=123456789\r", 0, 0, 0x12345678, 0, 0, false, "kelVFS Debug 12345678\r\n"},
    {"no digit stores 0", "S=\r", 0, 0, 0, 0, 0, false, "kelSocket Debug 0\r\n"},
    {"reading stops at a non-hex digit", "S=12G4\r", 0, 0x12, 0, 0, 0, false, "kelSocket Debug 12\r\n"},
    {"= must follow the letter", "S =5\r", 0, 0, 0, 0, 0, false, ""},
    {"YE needs an upper-case E", "Ye=5\r", 0, 0, 0, 0, 0, false, ""},
    {"a line indented at the very start is skipped", "  S=5\r", 0, 0, 0, 0, 0, false, ""},
    {"P prints at once, the walk goes on", "P\nS=3\r", 0, 3, 0, 0, 0, true,
     "*** Debug Mode *** Waiting for debug connection\r\nkelSocket Debug 3\r\n"},
    {"CR LF line ends and other letters", "x=1\r\nY=A\r\n#c\r\n\r", 0, 0, 0, 0xa, 0, false, "kelSyS Debug a\r\n#c\r\n"},
};

TEST(StartupDebugSwitches, TableOfSwitchTexts) {
  for (const SwitchCase& c : kSwitchCases) {
    SCOPED_TRACE(c.name);
    ClearMasks();
    // The capture encloses the parser call alone, so the comparison below sees exactly its output,
    // line ends and order included.
    testing::internal::CaptureStdout();
    RTS_BOOL wait = StartupParseDebugSwitches(c.text);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_kelDebugMaskOs, c.os);
    EXPECT_EQ(g_kelDebugMaskSocket, c.socket);
    EXPECT_EQ(g_kelDebugMaskFs, c.fs);
    EXPECT_EQ(g_kelDebugMaskSys, c.sys);
    EXPECT_EQ(g_kelEventMaskSys, c.event);
    EXPECT_EQ(wait != FALSE, c.wait);
    EXPECT_EQ(console, c.console);
  }
}

TEST(StartupConfigPath, FirstArgumentWinsOverTheDefault) {
  char path[STARTUP_PATH_SIZE];
  char arg0[] = "ValdrinControl", arg1[] = "/sdc/other.cfg";
  char* argv[] = {arg0, arg1, nullptr};
  StartupSelectConfigPath(2, argv, "/NAND/.private/ValdrinControl.cfg", path, sizeof(path));
  EXPECT_STREQ(path, "/sdc/other.cfg");
  StartupSelectConfigPath(1, argv, "/NAND/.private/ValdrinControl.cfg", path, sizeof(path));
  EXPECT_STREQ(path, "/NAND/.private/ValdrinControl.cfg");
  // An argument count of 2 with a null argv must fall back to the default, here an empty one.
  StartupSelectConfigPath(2, nullptr, "", path, sizeof(path));
  EXPECT_STREQ(path, "");
  std::string longArg(300, 'a');
  char* longArgv[] = {arg0, longArg.data(), nullptr};
  // The 300 characters do not fit the 256-byte buffer: 255 remain, followed by the terminator.
  StartupSelectConfigPath(2, longArgv, "", path, sizeof(path));
  EXPECT_EQ(std::string(path), longArg.substr(0, 255));
}

class StartupOnDevice : public DeviceTest {
 protected:
  // Binary mode keeps CR and LF bytes as given. The temporary stream closes at the end of the
  // statement, so the content is in the file before a test reads it.
  void WriteSwitchFile(const std::string& content) {
    std::ofstream(device_.host("sdc/startup.cfg"), std::ios::binary) << content;
  }
};

TEST_F(StartupOnDevice, DefaultPathIsOnTheSystemDrive) {
  char path[STARTUP_PATH_SIZE];
  StartupGetDefaultConfigPath(path, sizeof(path));
  EXPECT_STREQ(path, "/NAND/.private/ValdrinControl.cfg");
}

// The file has 16379 + 1 + 4 = 16384 bytes and 16383 are read, so the final "2" is lost and the
// mask becomes 0x1 instead of 0x12.
TEST_F(StartupOnDevice, SwitchFileIsReadUpToOneByteLessThanTheSwitchTextSize) {
  // "S=12" straddles the limit: only "S=1" lies within the bytes read.
  WriteSwitchFile(std::string(16379, 'x') + "\nS=12");
  ClearMasks();
  testing::internal::CaptureStdout();
  StartupReadDebugSwitches();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_kelDebugMaskSocket, 0x1u);
}

TEST_F(StartupOnDevice, MissingSwitchFileChangesNothing) {
  ClearMasks();
  // A value other than 0 shows that the missing file leaves the mask alone rather than clearing
  // it.
  g_kelDebugMaskFs = 7;
  StartupReadDebugSwitches();
  EXPECT_EQ(g_kelDebugMaskFs, 7u);
}

TEST_F(StartupOnDevice, ProvisioningWritesTheFactoryTemplateOnce) {
  StartupProvisionDevice();
  std::ifstream in(device_.host("NAND/Master.cfg"), std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(written,
            std::string(reinterpret_cast<const char*>(g_StartupFactoryTemplate), g_StartupFactoryTemplateSize));
  // Guards the comparison above, which would also hold if the template and the file were both
  // empty.
  EXPECT_NE(written.find("[CmpLog]"), std::string::npos);

  // Replaces the file with different content; the second call must find it present and leave it as
  // it is.
  std::ofstream(device_.host("NAND/Master.cfg"), std::ios::binary) << "[Own]\n";
  StartupProvisionDevice();
  std::ifstream again(device_.host("NAND/Master.cfg"), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "[Own]\n");
}

}  // namespace
