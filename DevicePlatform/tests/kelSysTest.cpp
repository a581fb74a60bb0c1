#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TestDevice.h"
#include "kelSys.h"
#include "kelVfs.h"

namespace {

uint64_t HostMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

int64_t Distance(uint64_t a, uint64_t b) { return a > b ? static_cast<int64_t>(a - b) : static_cast<int64_t>(b - a); }

// Runs fn in a fresh child process and returns what it wrote.
template <typename Fn>
uint64_t InChild(Fn fn) {
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    uint64_t value = fn();
    ssize_t written = write(pipeFds[1], &value, sizeof value);
    _exit(written == sizeof value ? 0 : 1);
  }
  close(pipeFds[1]);
  uint64_t value = 0;
  EXPECT_EQ(read(pipeFds[0], &value, sizeof value), static_cast<ssize_t>(sizeof value));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  return value;
}

using ClockTest = DeviceTest;

TEST_F(ClockTest, SetTimeMovesOnlyTheDeviceClock) {
  const uint64_t oneDay = 86400ull * 1000000u;
  uint64_t wanted = HostMicroseconds() - 400 * oneDay;
  ASSERT_EQ(kelSysSetTime(&wanted), 0);
  uint64_t now = 0;
  ASSERT_EQ(kelSysGetTime(&now), 0);
  EXPECT_LT(Distance(now, wanted), 2000000);
  EXPECT_LT(Distance(HostMicroseconds(), wanted + 400 * oneDay), 5000000);  // host clock untouched

  // A new process on the same device directory keeps the set time.
  uint64_t inChild = InChild([this] {
    device_.restartPlatform();
    uint64_t t = 0;
    kelSysGetTime(&t);
    return t;
  });
  EXPECT_LT(Distance(inChild, wanted), 5000000);
  EXPECT_GT(Distance(inChild, HostMicroseconds()), 399 * oneDay);
}

TEST_F(ClockTest, RealTimeClockImage) {
  struct Case {
    uint64_t seconds;
    uint8_t bytes[16];
  } cases[] = {
      // 1970-01-01 00:00:00, a Thursday, year before 2000.
      {0, {0, 0, 0x00, 0x00, 0x00, 0x01, 0x04, 0x81, 0x70, 0x80, 0x80, 0x80, 0x80, 0, 0, 0}},
      // 2024-02-29 13:45:30, a Thursday.
      {1709214330, {0, 0, 0x30, 0x45, 0x13, 0x29, 0x04, 0x02, 0x24, 0x80, 0x80, 0x80, 0x80, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The clock runs on after it is set: a try whose image was taken in the
    // next second is made again.
    std::string image;
    for (int attempt = 0; attempt < 3; ++attempt) {
      uint64_t us = c.seconds * 1000000u;
      ASSERT_EQ(kelSysSetTime(&us), 0);
      image = TestDevice::rtcImage();
      ASSERT_EQ(image.size(), 16u);
      if (memcmp(image.data(), c.bytes, 16) == 0) break;
    }
    EXPECT_EQ(memcmp(image.data(), c.bytes, 16), 0) << c.seconds;
  }
  EXPECT_EQ(kelSysSetTime(nullptr), KEL_ERR_ARGUMENT);
  EXPECT_EQ(kelSysGetTime(nullptr), KEL_ERR_ARGUMENT);
}

using ParamTest = DeviceTest;

TEST_F(ParamTest, BlockCarriesTheSram) {
  uint32_t size = 0;
  ASSERT_EQ(kelSysGetParamBlock(nullptr, &size), KEL_ERR_SIZE_ONLY);
  ASSERT_GT(size, 4u);
  std::vector<uint8_t> block(size);
  ASSERT_EQ(kelSysGetParamBlock(block.data(), &size), 0);
  uint32_t base = 0, length = 0;
  const void* baseEntry = kelSysFindParam(block.data(), size, KEL_PARAM_SRAM_BASE);
  const void* sizeEntry = kelSysFindParam(block.data(), size, KEL_PARAM_SRAM_SIZE);
  ASSERT_NE(baseEntry, nullptr);
  ASSERT_NE(sizeEntry, nullptr);
  memcpy(&base, baseEntry, 4);
  memcpy(&length, sizeEntry, 4);
  EXPECT_EQ(base, TestDevice::sramBase());
  EXPECT_EQ(length, TestDevice::sramSize());
  EXPECT_EQ(kelSysFindParam(block.data(), size, 0x12345), nullptr);
  EXPECT_EQ(kelSysGetBoardParams(), TestDevice::sramBase());
  char text[32];
  EXPECT_EQ(kelSysGetParamString(text, 0x12345), KEL_ERR_EXCHANGE);
}

TEST_F(ParamTest, FindNeverReadsOutsideTheBlock) {
  struct Case {
    std::vector<uint32_t> words;
    uint32_t tag;
    bool found;
  } cases[] = {
      {{0, 12, 7, 1}, 7, false},  // leading word not positive
      {{1, 12, 7, 42}, 7, true},
      {{1, 0, 9, 12, 7, 1}, 7, false},  // an entry of length 0 ends the walk
      {{1, 8, 9, 12, 7, 1}, 7, true},
      {{1, 400, 9, 12, 7, 1}, 7, false},  // a length past the block ends it too
      {{1, 12}, 7, false},                // header cut short
  };
  for (const Case& c : cases) {
    uint32_t bytes = static_cast<uint32_t>(c.words.size() * 4);
    EXPECT_EQ(kelSysFindParam(c.words.data(), bytes, c.tag) != nullptr, c.found) << c.words.size();
  }
  EXPECT_EQ(kelSysFindParam(nullptr, 16, 7), nullptr);
}

using BoardTest = DeviceTest;

TEST_F(BoardTest, IpAdaptersAreSimulated) {
  ASSERT_EQ(kelSysIPGetNum(), 3);
  KEL_IP_PARAMS params;
  for (uint32_t adapter = 0; adapter < 3; ++adapter) {
    ASSERT_EQ(kelSysIPGetParams(adapter, KEL_IP_TYPE_IPV4, &params), 0);
    EXPECT_EQ((params.flags & KEL_IP_FLAG_ETHERNET) != 0, adapter > 0);  // "et1" and "et2" carry the ports
    EXPECT_NE(params.flags & KEL_IP_FLAG_LINK, 0u);
  }
  EXPECT_EQ(kelSysIPGetParams(3, KEL_IP_TYPE_IPV4, &params), KEL_ERR_ADAPTER);
  EXPECT_EQ(kelSysIPGetParams(0, KEL_IP_TYPE_IPV4, nullptr), KEL_ERR_ARGUMENT);

  ASSERT_EQ(kelSysIPGetParams(1, KEL_IP_TYPE_IPV4, &params), 0);
  const uint8_t address[4] = {10, 1, 2, 3};
  memcpy(params.address, address, 4);
  EXPECT_EQ(kelSysIPSetParams(1, KEL_IP_TYPE_IPV4, &params), 0);
  KEL_IP_PARAMS noType = params;
  noType.flags &= ~KEL_IP_TYPE_IPV4;
  EXPECT_EQ(kelSysIPSetParams(1, KEL_IP_TYPE_IPV4, &noType), KEL_ERR_NOTHING_TO_SET);

  // The setting is the board's: it survives a restart of the platform library.
  device_.restartPlatform();
  KEL_IP_PARAMS again;
  ASSERT_EQ(kelSysIPGetParams(1, KEL_IP_TYPE_IPV4, &again), 0);
  EXPECT_EQ(memcmp(again.address, address, 4), 0);

  uint8_t mac[6];
  ASSERT_EQ(kelSysIPGetMAC(2, mac), 0);
  EXPECT_EQ(mac[0] & 0x02, 0x02);  // locally administered, never a real vendor's
  EXPECT_NE(kelSysGetRandom() | kelSysGetRandom(), 0u);
}

TEST_F(BoardTest, AddressCheck) {
  int local = 0;
  EXPECT_EQ(_kelSysValidAddress(reinterpret_cast<uintptr_t>(&local), sizeof local, 0), 1);
  static int global = 0;
  EXPECT_EQ(_kelSysValidAddress(reinterpret_cast<uintptr_t>(&global), sizeof global, 0), 1);
  auto code = reinterpret_cast<uintptr_t>(&kelSysInit);
  EXPECT_EQ(_kelSysValidAddress(code, 16, 1), 1);
  EXPECT_EQ(_kelSysValidAddress(code, 16, 0), 0);  // code is not writable
  EXPECT_EQ(_kelSysValidAddress(0, 8, 1), 0);
  EXPECT_EQ(_kelSysValidAddress(UINTPTR_MAX - 4, 16, 1), 0);
  EXPECT_EQ(kelSysAddRegion(3, 0x10000, 16), KEL_ERR_TABLE);  // a region with that start exists
}

TEST_F(BoardTest, InputsOutputsBatteryAndTicks) {
  TestDevice::setInputs(0xF5);
  EXPECT_EQ(kelSysGetInputs(), 0x5u) << "bits 0 to 3 only";
  for (uint32_t mask : {0u, 2u, 3u}) {
    EXPECT_EQ(kelSysSetOutputs(mask), KEL_ERR_ARGUMENT) << mask;
    EXPECT_EQ(kelSysClearOutputs(mask), KEL_ERR_ARGUMENT) << mask;
  }
  EXPECT_EQ(TestDevice::outputs(), 0u);
  EXPECT_EQ(kelSysSetOutputs(1), 0);
  EXPECT_EQ(TestDevice::outputs(), 1u);
  EXPECT_EQ(kelSysClearOutputs(1), 0);
  EXPECT_EQ(TestDevice::outputs(), 0u);
  TestDevice::setBattery(2999);
  EXPECT_EQ(kelSysGetBattery(), 29);
  TestDevice::setBattery(3650);
  EXPECT_EQ(kelSysGetBattery(), 36);
  // 100 MHz: a millisecond is at least 100000 counts (the counter wraps).
  const uint32_t before = kelSysGetTicks();
  usleep(1000);
  EXPECT_GE(kelSysGetTicks() - before, 100000u);
}

TEST_F(BoardTest, RestartAndKernelRequests) {
  EXPECT_EQ(kelSysRestart(3), 0);
  EXPECT_EQ(TestDevice::restartRequests(), 1u);
  EXPECT_EQ(TestDevice::lastRestartType(), 3u);
  EXPECT_EQ(kelSysRestart(7), 0);
  EXPECT_EQ(TestDevice::restartRequests(), 2u);
  EXPECT_EQ(TestDevice::lastRestartType(), 0u) << "an unknown type passes as 0";
  EXPECT_EQ(kelSysKernelRequest(5, 1, 2, 3), 0);
  EXPECT_EQ(TestDevice::otherKernelRequests(), 1u);
  EXPECT_EQ(TestDevice::restartRequests(), 2u);
}

TEST_F(BoardTest, Notifications) {
  uint32_t received = 99;
  EXPECT_EQ(kelSysGetNotify(0x8, &received, 0), KEL_ERR_ARGUMENT);
  EXPECT_EQ(kelSysGetNotify(0, &received, 0), KEL_ERR_ARGUMENT);
  EXPECT_EQ(kelSysGetNotify(0x1002, nullptr, 0), KEL_ERR_ARGUMENT);
  EXPECT_EQ(kelSysGetNotify(0x1002, &received, 0), 0);
  EXPECT_EQ(received, 0u) << "nothing came";
  EXPECT_EQ(kelSysGetNotify(0x1002, &received, 10), 0);
  EXPECT_EQ(received, 0u) << "nothing came within the time-out";
  TestDevice::notify(0x2 | 0x40);
  EXPECT_EQ(kelSysGetNotify(0x1002, &received, 0), 0);
  EXPECT_EQ(received, 0x2u);
  EXPECT_EQ(kelSysGetNotify(0x1002, &received, 0), 0);
  EXPECT_EQ(received, 0u) << "handed over once";
  EXPECT_EQ(kelSysGetNotify(0x40, &received, 0), 0);
  EXPECT_EQ(received, 0x40u);

  // A wait with either bit of the mask ends with the one that comes.
  std::atomic<uint32_t> waited{0};
  std::thread waiter([&] {
    uint32_t bits = 0;
    if (kelSysGetNotify(0x1002, &bits, 60000) == 0) waited = bits;
  });
  TestDevice::notify(0x1000);
  waiter.join();
  EXPECT_EQ(waited.load(), 0x1000u);
}

TEST_F(BoardTest, DnsServer) {
  KEL_DNS_ADDRESS primary{1, 0, {10, 0, 0, 53}};
  EXPECT_EQ(kelSysIPSetDNS(1, &primary), 0);
  EXPECT_EQ(TestDevice::ipSettingsReloads(), 1u);
  uint32_t received = 0;
  EXPECT_EQ(kelSysGetNotify(KEL_NOTIFY_DNS_CHANGED, &received, 0), 0);
  EXPECT_EQ(received, KEL_NOTIFY_DNS_CHANGED);
  KEL_DNS_ADDRESS read{1, 0, {}};
  EXPECT_EQ(kelSysIPGetDNS(1, &read), 0);
  EXPECT_EQ(memcmp(read.address, primary.address, 4), 0);

  KEL_DNS_ADDRESS other{1, 0, {10, 9, 9, 9}};
  EXPECT_EQ(kelSysIPSetDNS(2, &other), 0);
  EXPECT_EQ(TestDevice::ipSettingsReloads(), 1u) << "the secondary server changes nothing";
  KEL_DNS_ADDRESS v6{2, 0, {}};
  memset(v6.address, 0xAB, sizeof v6.address);
  EXPECT_EQ(kelSysIPSetDNS(1, &v6), 0);
  EXPECT_EQ(kelSysIPGetDNS(1, &read), 0);
  EXPECT_EQ(memcmp(read.address, primary.address, 4), 0) << "no IPv6 server is kept";
  EXPECT_EQ(kelSysIPGetDNS(1, &v6), 0);
  EXPECT_EQ(v6.address[0], 0xAB) << "an IPv6 record stays as it was";
  EXPECT_EQ(kelSysIPGetDNS(2, &v6), 0);
  for (uint8_t byte : v6.address) EXPECT_EQ(byte, 0) << "the secondary server reads as cleared";

  KEL_DNS_ADDRESS badType{3, 0, {}};
  EXPECT_EQ(kelSysIPSetDNS(1, &badType), KEL_ERR_ARGUMENT);
  EXPECT_EQ(kelSysIPGetDNS(1, &badType), KEL_ERR_ARGUMENT);
  EXPECT_EQ(kelSysIPSetDNS(3, &primary), KEL_ERR_ARGUMENT);
  EXPECT_EQ(kelSysIPSetDNS(1, nullptr), KEL_ERR_ARGUMENT);
  EXPECT_EQ(kelSysIPGetDNS(0, &read), KEL_ERR_ARGUMENT);
}

TEST_F(BoardTest, EpfWaitEndsWithTheEvent) {
  TestDevice::raiseEpf();
  EXPECT_EQ(kelSysEpfWait(), KEL_ERR_EPF_ENDED);
  std::atomic<int32_t> status{0};
  std::thread waiter([&] { status = kelSysEpfWait(); });
  TestDevice::raiseEpf();
  waiter.join();
  EXPECT_EQ(status.load(), KEL_ERR_EPF_ENDED);
}

TEST_F(BoardTest, WaitDrivesReady) {
  EXPECT_EQ(kelSysWaitDrivesReady(), 0);
  // The card is being mounted: the wait lasts until it is ready.
  TestDevice::setDriveState(2, KEL_VFS_DRIVE_REMOVABLE | 0x20, 0x4);
  std::atomic<bool> done{false};
  std::atomic<int32_t> status{1};
  std::thread waiter([&] {
    status = kelSysWaitDrivesReady();
    done = true;
  });
  usleep(300000);
  EXPECT_FALSE(done.load()) << "returned while the card was still being mounted";
  TestDevice::setDriveState(2, KEL_VFS_DRIVE_REMOVABLE | 0x20, 0x4 | 0x1);
  waiter.join();
  EXPECT_EQ(status.load(), 0);
  // A failed mount ends the wait as well.
  TestDevice::setDriveState(2, KEL_VFS_DRIVE_REMOVABLE | 0x20, 0x4 | 0x10000);
  EXPECT_EQ(kelSysWaitDrivesReady(), 0);
}

// Pages as the host maps them: readable and writable, read-only, and one
// that is not mapped (any more).
class MappedPages {
 public:
  MappedPages() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    base_ = static_cast<uint8_t*>(mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    EXPECT_EQ(mprotect(readOnly(), page_, PROT_READ), 0);
    // No access at all. The page stays reserved, so that nothing else (a
    // sanitizer's allocator, another task) maps it while the test runs.
    EXPECT_EQ(mprotect(inaccessible(), page_, PROT_NONE), 0);
  }
  ~MappedPages() { munmap(base_, 3 * page_); }
  uint8_t* writable() const { return base_; }
  uint8_t* readOnly() const { return base_ + page_; }
  uint8_t* inaccessible() const { return base_ + 2 * page_; }
  size_t page() const { return page_; }

 private:
  size_t page_;
  uint8_t* base_;
};

uintptr_t At(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The check is true to the host's mappings: a page without access, a read-only
// page written to and a range that ends in the page without access are refused, by
// the kernel's answer per address and by the table of mappings alike.
TEST_F(BoardTest, AddressCheckFollowsTheHostMappings) {
  for (bool table : {false, true}) {
    SCOPED_TRACE(table ? "map table" : "kernel query");
    TestDevice::checkMemoryByMapTable(table);
    MappedPages pages;
    const size_t page = pages.page();
    struct Case {
      const void* start;
      size_t length;
      uint32_t access;
      int valid;
    } cases[] = {
        {pages.writable(), page, 0, 1},          {pages.writable(), 0, 0, 1},
        {pages.readOnly(), page, 1, 1},          {pages.readOnly(), 16, 0, 0},
        {pages.writable() + page - 8, 16, 0, 0},  // runs into the read-only page
        {pages.writable() + page - 8, 16, 1, 1}, {pages.inaccessible(), 1, 1, 0},
        {pages.readOnly() + page - 4, 8, 1, 0},  // ends in the page without access
        {pages.writable(), 3 * page, 1, 0},
    };
    for (const Case& c : cases)
      EXPECT_EQ(_kelSysValidAddress(At(c.start), c.length, c.access), c.valid)
          << "offset " << (At(c.start) - At(pages.writable())) << " length " << c.length << " access " << c.access;

    // A page checked once and unmapped since is refused too.
    uint8_t* gone =
        static_cast<uint8_t*>(mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_EQ(_kelSysValidAddress(At(gone), page, 0), 1);
    ASSERT_EQ(munmap(gone, page), 0);
    EXPECT_EQ(_kelSysValidAddress(At(gone), page, 1), 0);

    // The platform functions answer with their status instead of a fault.
    const char* badPath = reinterpret_cast<const char*>(pages.inaccessible());
    KEL_VFS_FILE_INFO info;
    EXPECT_EQ(kelVfsGetFileInfo(badPath, &info), KEL_VFS_ERR_BAD_ADDRESS);
    EXPECT_EQ(kelVfsGetFileInfo("/NAND", reinterpret_cast<KEL_VFS_FILE_INFO*>(pages.inaccessible())),
              KEL_VFS_ERR_BAD_ADDRESS);
    KEL_VFS_FILE* file = nullptr;
    EXPECT_EQ(kelVfsOpen(&file, badPath, KEL_VFS_READ), KEL_VFS_ERR_BAD_ADDRESS);
    EXPECT_EQ(kelVfsOpen(reinterpret_cast<KEL_VFS_FILE**>(pages.readOnly()), "/NAND/x", KEL_VFS_READ),
              KEL_VFS_ERR_BAD_ADDRESS);
    EXPECT_EQ(kelSysGetTime(reinterpret_cast<uint64_t*>(pages.readOnly())), KEL_ERR_ARGUMENT);
    EXPECT_EQ(kelSysGetTime(reinterpret_cast<uint64_t*>(pages.inaccessible())), KEL_ERR_ARGUMENT);

    // A short name at the very end of mapped memory is a good name; one that
    // runs into the page without access without its terminator is not.
    const char name[] = "/NAND/end.txt";
    char* atEnd = reinterpret_cast<char*>(pages.readOnly()) + page - sizeof name;
    ASSERT_EQ(mprotect(pages.readOnly(), page, PROT_READ | PROT_WRITE), 0);
    memcpy(atEnd, name, sizeof name);
    EXPECT_EQ(kelVfsOpen(&file, atEnd, KEL_VFS_WRITE | KEL_VFS_CREATE | KEL_VFS_TRUNCATE), 0);
    if (file) {
      EXPECT_EQ(kelVfsClose(file), 0);
    }
    EXPECT_EQ(kelVfsGetFileInfo(atEnd, &info), 0);
    atEnd[sizeof name - 1] = 'x';
    EXPECT_EQ(kelVfsGetFileInfo(atEnd, &info), KEL_VFS_ERR_BAD_ADDRESS);
    ASSERT_EQ(mprotect(pages.readOnly(), page, PROT_READ), 0);
  }
  TestDevice::checkMemoryByMapTable(false);
}

}  // namespace
