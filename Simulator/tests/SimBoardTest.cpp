// The simulated board's files in the device directory under faults: each
// one that cannot be used is named on the console, and the board goes on
// without it where the controller would (clock, RTC image, adapters) or
// refuses the device that the runtime cannot run without (the SRAM). The
// board alone with the platform library: no component runs here.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "INTEGRITY.h"
#include "TestDevice.h"
#include "kelSys.h"

namespace {

namespace fs = std::filesystem;

int64_t HostSeconds() { return static_cast<int64_t>(time(nullptr)); }

int64_t DeviceSeconds() {
  uint64_t us = 0;
  EXPECT_EQ(kelSysGetTime(&us), 0);
  return static_cast<int64_t>(us / 1000000u);
}

class SimBoardFiles : public DeviceTest {
 protected:
  // Attaches the board to the directory again, as a new start does, and
  // returns what it said on the console.
  std::string Restart() {
    testing::internal::CaptureStdout();
    device_.restartPlatform();
    return testing::internal::GetCapturedStdout();
  }
  void Replace(const std::string& name, void (*make)(const std::string& path)) {
    fs::remove_all(device_.host(name));
    make(device_.host(name));
  }
};

void MakeDirectory(const std::string& path) { fs::create_directory(path); }
void MakeFifo(const std::string& path) { mkfifo(path.c_str(), 0600); }
void LinkToNull(const std::string& path) { fs::create_symlink("/dev/null", path); }

// A clock offset the board cannot read, or one that would put the clock
// outside 1970 to 2106 (where a negative offset wrapped to a year 62000),
// is damaged: said, and the clock runs on the host's time.
TEST_F(SimBoardFiles, ADamagedClockOffsetIsRefused) {
  struct Case {
    const char* name;
    const char* text;                       // nullptr: made by make
    void (*make)(const std::string& path);  // else
    int64_t offsetSeconds;                  // the clock's distance to the host's
    bool said;
  };
  const Case cases[] = {
      {"an offset of one hour", "3600000000000\n", nullptr, 3600, false},
      {"a negative offset in range", "-86400000000000", nullptr, -86400, false},
      {"no file", nullptr, nullptr, 0, false},
      {"a directory", nullptr, MakeDirectory, 0, true},
      {"a FIFO", nullptr, MakeFifo, 0, true},
      {"a link", nullptr, LinkToNull, 0, true},
      {"not a number", "soon", nullptr, 0, true},
      {"a number and more", "3600000000000x", nullptr, 0, true},
      {"beyond 64 bits", "-99999999999999999999", nullptr, 0, true},
      {"before 1970", "-9000000000000000000", nullptr, 0, true},
      {"after 2106", "9000000000000000000", nullptr, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(device_.host("rtc-offset"));
    if (c.text) device_.write("rtc-offset", c.text);
    if (c.make) c.make(device_.host("rtc-offset"));
    const std::string console = Restart();
    EXPECT_EQ(console.find(device_.host("rtc-offset")) != std::string::npos, c.said) << console;
    EXPECT_LT(std::abs(DeviceSeconds() - HostSeconds() - c.offsetSeconds), 600);
  }
}

// Setting the clock outside its range is refused and changes nothing; a
// clock or RTC image that cannot be kept is said, and the set fails.
TEST_F(SimBoardFiles, AClockThatCannotBeKeptIsNotSet) {
  device_.write("rtc-offset", "0");
  Restart();
  // Before 1970 (the platform's microseconds taken as signed) and after 2106.
  for (uint64_t us : {uint64_t{1} << 63, (uint64_t{1} << 32) * 1000000u}) {
    EXPECT_NE(kelSysSetTime(&us), 0) << us;
    EXPECT_EQ(device_.read("rtc-offset"), "0");
    EXPECT_LT(std::abs(DeviceSeconds() - HostSeconds()), 600);
  }
  fs::remove(device_.host("rtc.bin"));
  fs::create_directory(device_.host("rtc.bin"));
  uint64_t later = static_cast<uint64_t>(HostSeconds() + 3600) * 1000000u;
  testing::internal::CaptureStdout();
  EXPECT_NE(kelSysSetTime(&later), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("cannot write " + device_.host("rtc.bin")), std::string::npos);
  fs::remove_all(device_.host("rtc-offset"));
  fs::create_directory(device_.host("rtc-offset"));
  testing::internal::CaptureStdout();
  EXPECT_NE(kelSysSetTime(&later), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("cannot write " + device_.host("rtc-offset")),
            std::string::npos);
}

// Saved adapter settings that are damaged give the factory settings; a
// setting that cannot be saved is not taken.
TEST_F(SimBoardFiles, AdapterSettingsThatCannotBeKept) {
  device_.write("ipsettings.bin", "short");
  const std::string console = Restart();
  EXPECT_NE(console.find(device_.host("ipsettings.bin") + " is damaged"), std::string::npos) << console;
  KEL_IP_PARAMS params{};
  ASSERT_EQ(kelSysIPGetParams(1, KEL_IP_TYPE_IPV4, &params), 0);
  const uint8_t factory[4] = {192, 168, 1, 10};
  EXPECT_EQ(memcmp(params.address, factory, 4), 0);
  fs::remove(device_.host("ipsettings.bin"));
  fs::create_directory(device_.host("ipsettings.bin"));
  KEL_IP_PARAMS changed = params;
  changed.address[3] = 99;
  testing::internal::CaptureStdout();
  EXPECT_NE(kelSysIPSetParams(1, KEL_IP_TYPE_IPV4, &changed), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("cannot write"), std::string::npos);
  ASSERT_EQ(kelSysIPGetParams(1, KEL_IP_TYPE_IPV4, &params), 0);
  EXPECT_EQ(memcmp(params.address, factory, 4), 0);
}

// The SRAM image must be a regular file of the device directory: anything
// else there is said, naming the file, and the region is refused.
TEST_F(SimBoardFiles, AnSramImageThatCannotBeUsedIsRefused) {
  for (void (*make)(const std::string&) : {MakeDirectory, MakeFifo, LinkToNull}) {
    Replace("sram.bin", make);
    Restart();
    MemoryRegion region = nullptr;
    ASSERT_EQ(RequestResource(&region, "duv_sram", PlatformResourcePassword()), Success);
    Address first = 0, last = 0;
    testing::internal::CaptureStdout();
    EXPECT_NE(GetMemoryRegionAddresses(region, &first, &last), Success);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("the SRAM image " + device_.host("sram.bin")),
              std::string::npos);
  }
}

}  // namespace
