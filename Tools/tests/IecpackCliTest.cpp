// The iecpack program as the build runs it: its files, its refusal of an
// image that calls the C library, and its answers to bad arguments.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "IecTestSupport.h"

using namespace iectest;
namespace fs = std::filesystem;

namespace {

// A path as one shell word.
std::string Quote(const std::string& path) {
  // Between single quotes the shell takes blanks, $ and the like literally.
  std::string quoted(1, '\'');
  quoted += path;
  quoted += '\'';
  return quoted;
}

// Each test works in a new temporary directory, removed afterwards with all that the program wrote
// there.
class IecpackCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "iecpack-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and pattern names the
    // created directory afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs iecpack with the arguments; its exit status, stderr in error_.
  int Run(const std::string& arguments) {
    const fs::path errors = dir_ / "stderr.txt";
    std::string command = Quote(IecpackBinary());
    command += ' ';
    command += arguments;
    command += " 2>";
    command += Quote(errors.string());
    const int status = std::system(command.c_str());
    error_ = ReadText(errors.string());
    // Removed once read, so that only the program's own output is left in the directory.
    fs::remove(errors);
    // std::system returns a wait status, not an exit code. The -1 for an abnormal end cannot be
    // mistaken for one of the program's statuses.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
  std::string error_;
};

TEST_F(IecpackCliTest, WritesTheFilesTheBuildWrites) {
  // The out directory does not exist yet; the program has to create it.
  ASSERT_EQ(Run(Quote(DemoImage()) + " -o " + Quote((dir_ / "out").string())), 0) << error_;
  EXPECT_TRUE(error_.empty()) << error_;
  for (const char* suffix : {".requests", ".app", ".crc", ".cfg"})
    EXPECT_EQ(ReadFile((dir_ / "out" / (std::string("Demo") + suffix)).string()), ReadFile(DemoPack(suffix))) << suffix;
}

TEST_F(IecpackCliTest, ImageThatCallsTheCLibraryIsRefusedAndNothingIsWritten) {
  EXPECT_EQ(Run(Quote(CallsLibcImage()) + " -o " + Quote((dir_ / "out").string())), 1);
  // rfind with position 0 tests for a prefix; the address after 0x is left open.
  EXPECT_EQ(error_.rfind("iecpack: " + CallsLibcImage() + ": R_X86_64_GLOB_DAT against 'memcpy' at 0x", 0), 0u)
      << error_;
  EXPECT_NE(error_.find("R_X86_64_RELATIVE relocations only"), std::string::npos) << error_;
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(IecpackCliTest, BadArgumentsAreAnsweredWithTheirFault) {
  const std::string out = " -o " + Quote((dir_ / "out").string());
  const std::string image = Quote(DemoImage());
  const std::string packed = image + out;
  const std::string missing = Quote((dir_ / "missing.elf").string()) + out;
  const std::string directory = Quote(dir_.string()) + out;
  // start refers to the strings above, which outlive the table; rest is appended to it unquoted,
  // so the shell splits it into words.
  struct Case {
    const std::string& start;
    const char* rest;
    int status;
    const char* message;
  };
  const std::string none;
  // Status 2 answers a command line that cannot be understood, status 1 a well-formed one whose
  // work fails: a limit of 100 parses but is refused. 0x100000000 is one more than 32 bits hold.
  const Case cases[] = {
      {none, "", 2, "no image given"},
      {image, "", 2, "no output directory given"},
      {image, " -o", 2, "-o needs a directory"},
      {packed, " --verbose", 2, "unknown option --verbose"},
      {packed, " other.elf", 2, "more than one image"},
      {packed, " --boot-index", 2, "--boot-index needs a number"},
      {packed, " --boot-index two", 2, "--boot-index needs a number"},
      {packed, " --boot-index -1", 2, "--boot-index needs a number"},
      {packed, " --boot-index 0", 2, "counts from 1"},
      {packed, " --session-id 0x100000000", 2, "--session-id needs a number"},
      {packed, " --max-request-size 100", 1, "request size limit"},
      {missing, "", 1, "cannot be read"},
      {directory, "", 1, "cannot be read"},
      {image, " -o /proc/iecpack-out", 1, "cannot be created"},
  };
  for (const Case& c : cases) {
    std::string arguments(c.start);
    arguments.append(c.rest);
    EXPECT_EQ(Run(arguments), c.status) << arguments;
    EXPECT_NE(error_.find(c.message), std::string::npos) << arguments << ": " << error_;
  }
  // Checked once after all cases: not one of them may have created the output directory, though
  // most name it.
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

}  // namespace
