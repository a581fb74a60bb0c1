#include "SimBoard.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "HostDevice.h"
#include "HostServer.h"
#include "INTEGRITY.h"
#include "kelSys.h"
#include "kelVfs.h"

namespace {

constexpr int kAdapters = 3;  // "et0", "et1", "et2"
constexpr uint32_t kBatteryMillivolts = 3000;

constexpr KEL_VFS_DRIVE_INFO kDrives[] = {
    {0, KEL_VFS_DRIVE_SYSTEM, 1, 0, "/NAND"},
    {0, KEL_VFS_DRIVE_REMOVABLE, 2, 0, "/sdc"},
};

struct Board {
  std::mutex lock;
  std::condition_variable changed;  // a notification or an EPF event arrived
  uint32_t inputs = 0;
  uint32_t outputs = 0;
  uint32_t batteryMillivolts = kBatteryMillivolts;
  uint32_t raisedNotify = 0;   // notifications the runtime raised towards the platform
  uint32_t pendingNotify = 0;  // notifications the runtime has not received yet
  uint32_t epfEvents = 0;      // EPF events no wait has taken yet
  SimBoardKernelRequests kernel{};
  std::array<KEL_VFS_DRIVE_INFO, std::size(kDrives)> drives{};
  int64_t clockOffsetNs = 0;
  std::array<KEL_IP_PARAMS, kAdapters> adapters{};
  std::string rtcImage;
  bool sramReported = false;  // the SRAM image's failure was said since the board was attached
};

Board& TheBoard() {
  static auto* board = new Board();
  return *board;
}

// The board's files in the device directory: regular files only, never
// followed through a link (nothing outside the directory is touched), and
// opened without waiting (a FIFO there would block the start).
int OpenDeviceFile(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    errno = error;
    return -1;
  }
  fcntl(fd, F_SETFL, 0);
  return fd;
}

// Why a board's file could not be had (errno), for its console line.
const char* Why(int error) {
  return error == ELOOP ? "it is a symbolic link, which the board does not follow" : strerror(error);
}

// A file of the device directory: missing, unusable (a directory, a link,
// unreadable; said on the console) or its content.
enum class DeviceFile { Missing, Unusable, Read };

DeviceFile ReadDeviceFile(const std::string& name, std::string& content) {
  content.clear();
  const std::string path = HostDevicePath(name);
  int fd = OpenDeviceFile(path, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return DeviceFile::Missing;
    printf("SimBoard: cannot read %s: %s\n", path.c_str(), Why(errno));
    return DeviceFile::Unusable;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
  const int error = errno;
  close(fd);
  if (n < 0) {
    printf("SimBoard: cannot read %s: %s\n", path.c_str(), Why(error));
    content.clear();
    return DeviceFile::Unusable;
  }
  return DeviceFile::Read;
}

// Replaces a file of the device directory in one step (a crash leaves the
// old or the new content); false, said on the console, when it cannot.
bool WriteDeviceFile(const std::string& name, const void* data, size_t size) {
  std::string path = HostDevicePath(name);
  std::string temp = path + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write(fd, data, size) == static_cast<ssize_t>(size) && fsync(fd) == 0;
  int error = errno;
  if (fd >= 0) close(fd);
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    error = errno;
    ok = false;
  }
  if (!ok) {
    if (fd >= 0) unlink(temp.c_str());
    printf("SimBoard: cannot write %s: %s\n", path.c_str(), Why(error));
  }
  return ok;
}

// --- platform clock: host clock plus an offset kept in the device directory

constexpr int64_t kNsPerSecond = 1000000000;
// The device clock counts u32 seconds from 1970: an offset that puts it
// outside is damaged.
constexpr int64_t kClockEndSeconds = int64_t{1} << 32;

int64_t HostNowNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

bool IsClockOffset(int64_t offsetNs) {
  const __int128 at = static_cast<__int128>(HostNowNs()) + offsetNs;
  return at >= 0 && at < static_cast<__int128>(kClockEndSeconds) * kNsPerSecond;
}

// The offset from the file: a decimal count of nanoseconds (blanks and a
// line end around it allowed); a missing file is offset 0, a damaged one
// is said on the console and taken as 0 (the clock runs on the host's time
// until it is set).
int64_t LoadClockOffsetNs() {
  std::string text;
  if (ReadDeviceFile("rtc-offset", text) != DeviceFile::Read) return 0;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long offset = strtoll(begin, &end, 10);
  bool valid = end != begin && errno == 0;
  for (const char* p = end; valid && *p; p++) valid = isspace(static_cast<unsigned char>(*p)) != 0;
  if (text.empty() || (valid && IsClockOffset(offset))) return valid ? offset : 0;
  printf(
      "SimBoard: %s is damaged (not an offset that keeps the clock between 1970 and 2106): the clock runs on "
      "the host's time\n",
      HostDevicePath("rtc-offset").c_str());
  return 0;
}

Error ClockGet(Time& time) {
  int64_t offset;
  {
    std::lock_guard lock(TheBoard().lock);
    offset = TheBoard().clockOffsetNs;
  }
  __int128 ns = static_cast<__int128>(HostNowNs()) + offset;
  int64_t seconds = static_cast<int64_t>(ns / kNsPerSecond);
  int64_t rest = static_cast<int64_t>(ns % kNsPerSecond);
  if (rest < 0) {
    rest += kNsPerSecond;
    seconds -= 1;
  }
  time.Seconds = seconds;
  time.Fraction = static_cast<uint32_t>((static_cast<uint64_t>(rest) << 32) / 1000000000u);
  return Success;
}

// Moves the clock and keeps the offset; a time outside the clock's range
// is refused, and a move that cannot be kept is not made.
Error ClockAdjust(const Time& delta) {
  __int128 deltaNs = static_cast<__int128>(delta.Seconds) * kNsPerSecond +
                     static_cast<int64_t>((static_cast<uint64_t>(delta.Fraction) * 1000000000u) >> 32);
  Board& board = TheBoard();
  std::lock_guard lock(board.lock);
  const __int128 offset = board.clockOffsetNs + deltaNs;
  if (offset > INT64_MAX || offset < INT64_MIN || !IsClockOffset(static_cast<int64_t>(offset))) return ArgumentError;
  std::string text = std::to_string(static_cast<int64_t>(offset));
  if (!WriteDeviceFile("rtc-offset", text.data(), text.size())) return Failure;
  board.clockOffsetNs = static_cast<int64_t>(offset);
  return Success;
}

// --- SRAM: device/sram.bin mapped shared, so its bytes outlive a crash

// The SRAM holds the retain data: without its image the controller cannot
// run (the runtime stops when the region cannot be had). Said once per
// attach on the console, naming the file.
Error SramAddresses(Address& first, Address& last) {
  static std::mutex mapLock;
  static std::string mappedFile;
  std::lock_guard lock(mapLock);
  std::string file = HostDevicePath("sram.bin");
  if (mappedFile != file) {
    const char* failed = nullptr;
    Error status = Failure;
    int fd = OpenDeviceFile(file, O_RDWR | O_CREAT);
    if (fd < 0) failed = "cannot open";
    else if (ftruncate(fd, kSimSramSize) != 0) failed = "cannot size";
    int error = errno;
    if (!failed) {
      int flags = MAP_SHARED | (mappedFile.empty() ? MAP_FIXED_NOREPLACE : MAP_FIXED);
      void* at = mmap(reinterpret_cast<void*>(kSimSramBase), kSimSramSize, PROT_READ | PROT_WRITE, flags, fd, 0);
      error = errno;
      if (at != reinterpret_cast<void*>(kSimSramBase)) {
        if (at != MAP_FAILED) munmap(at, kSimSramSize);
        failed = "cannot map";
        status = NotEnoughMemory;
      }
    }
    if (fd >= 0) close(fd);
    if (failed) {
      std::lock_guard boardLock(TheBoard().lock);
      if (!TheBoard().sramReported) printf("SimBoard: %s the SRAM image %s: %s\n", failed, file.c_str(), Why(error));
      TheBoard().sramReported = true;
      return status;
    }
    mappedFile = file;
  }
  first = kSimSramBase;
  last = kSimSramBase + kSimSramSize - 1;
  return Success;
}

// --- parameter block

void PutWord(std::vector<uint8_t>& block, uint32_t value) {
  uint8_t bytes[4];
  memcpy(bytes, &value, 4);
  block.insert(block.end(), bytes, bytes + 4);
}

void PutEntry(std::vector<uint8_t>& block, uint32_t tag, const void* data, uint32_t size) {
  PutWord(block, 8 + ((size + 3) & ~3u));
  PutWord(block, tag);
  const auto* bytes = static_cast<const uint8_t*>(data);
  block.insert(block.end(), bytes, bytes + size);
  block.resize((block.size() + 3) & ~size_t{3}, 0);
}

std::vector<uint8_t> ParamBlock() {
  std::vector<uint8_t> block;
  PutWord(block, 1);
  uint32_t sramBase = kSimSramBase, sramSize = kSimSramSize;
  PutEntry(block, KEL_PARAM_SRAM_BASE, &sramBase, 4);
  PutEntry(block, KEL_PARAM_SRAM_SIZE, &sramSize, 4);
  // File-system drivers to start: {name[8], mount text[8]}, an empty mount text ends the list.
  char drivers[128] = {};
  const char* list[][2] = {{"spi", "/SPI"}, {"boot", "/BOOT"}, {"lfs", "/NAND"}, {"default", ""}};
  for (size_t i = 0; i < std::size(list); ++i) {
    strncpy(drivers + i * 16, list[i][0], 8);
    strncpy(drivers + i * 16 + 8, list[i][1], 8);
  }
  PutEntry(block, KEL_PARAM_FS_DRIVERS, drivers, sizeof drivers);
  return block;
}

// --- IP adapters

void DefaultAdapters(std::array<KEL_IP_PARAMS, kAdapters>& adapters) {
  const uint8_t addresses[kAdapters][4] = {{192, 168, 0, 10}, {192, 168, 1, 10}, {192, 168, 2, 10}};
  for (int i = 0; i < kAdapters; ++i) {
    KEL_IP_PARAMS& a = adapters[i];
    a = {};
    memcpy(a.address, addresses[i], 4);
    const uint8_t mask[4] = {255, 255, 255, 0};
    memcpy(a.mask, mask, 4);
    a.flags = KEL_IP_FLAG_ENABLED | KEL_IP_TYPE_IPV4 | KEL_IP_FLAG_LINK | (i > 0 ? KEL_IP_FLAG_ETHERNET : 0);
  }
}

// Locally administered addresses 02:00:00:00:00:01..03.
void AdapterMac(uint32_t adapter, uint8_t mac[6]) {
  const uint8_t value[6] = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(adapter + 1)};
  memcpy(mac, value, 6);
}

// The adapters as the TCP/IP stack's interfaces "et0", "et1", "et2". The
// stack's changes of address and mask are the platform's settings.
std::vector<host::NetworkInterface> NetworkInterfaces() {
  Board& board = TheBoard();
  std::lock_guard lock(board.lock);
  std::vector<host::NetworkInterface> list;
  for (uint32_t i = 0; i < kAdapters; ++i) {
    const KEL_IP_PARAMS& a = board.adapters[i];
    host::NetworkInterface n{"et" + std::to_string(i), {}, (a.flags & KEL_IP_FLAG_LINK) != 0, 0, 0};
    AdapterMac(i, n.mac);
    memcpy(&n.address, a.address, 4);
    memcpy(&n.mask, a.mask, 4);
    list.push_back(n);
  }
  return list;
}

Error SetNetworkInterface(const std::string& name, host::NetworkSetting setting, uint32_t value) {
  Board& board = TheBoard();
  std::lock_guard lock(board.lock);
  for (uint32_t i = 0; i < kAdapters; ++i) {
    if (name != "et" + std::to_string(i)) continue;
    std::array<KEL_IP_PARAMS, kAdapters> adapters = board.adapters;
    KEL_IP_PARAMS& a = adapters[i];
    memcpy(setting == host::NetworkSetting::kAddress ? a.address : a.mask, &value, 4);
    // Settings that cannot be kept are not taken.
    if (!WriteDeviceFile("ipsettings.bin", adapters.data(), sizeof adapters)) return Failure;
    board.adapters = adapters;
    return Success;
  }
  return ResourceNotAvailable;
}

// The adapters' saved settings; missing or damaged ones (said on the
// console) give the factory settings.
void LoadAdapters(Board& board) {
  std::string saved;
  const DeviceFile found = ReadDeviceFile("ipsettings.bin", saved);
  if (found == DeviceFile::Read && saved.size() == sizeof board.adapters) {
    memcpy(board.adapters.data(), saved.data(), saved.size());
    return;
  }
  if (found == DeviceFile::Read)
    printf("SimBoard: %s is damaged (%zu bytes): the adapters take their factory settings\n",
           HostDevicePath("ipsettings.bin").c_str(), saved.size());
  DefaultAdapters(board.adapters);
}

// --- requests on the service link

// Fixed layout of the platform library's requests: {0, code, a1} {0, a2, a3}
// {data, out, length} {reply: status, value} {reply data, capacity}.
struct RequestView {
  Request& r;
  uint32_t code() const { return r.d[0].A; }
  uint32_t arg(int n) const { return n == 1 ? r.d[0].B : n == 2 ? r.d[1].A : r.d[1].B; }
  const void* out() const { return r.area[2]; }
  uint32_t outLength() const { return r.area[2] ? r.d[2].B : 0; }
  void* replyArea() const { return (r.d[3].Kind & REQ_END_ALL) ? nullptr : r.area[4]; }
  uint32_t replyCapacity() const { return replyArea() ? r.d[4].B : 0; }
  Error answer(int32_t status, uint32_t value = 0) const {
    r.d[3].A = static_cast<uint32_t>(status);
    r.d[3].B = value;
    return Success;
  }
};

Error DriveRequest(const RequestView& req) {
  Board& board = TheBoard();
  uint32_t drive = req.arg(1);
  switch (req.code()) {
    case 0x20000:
      return req.answer(static_cast<int32_t>(std::size(kDrives)));
    case 0x20001: {
      if (drive < 1 || drive > std::size(kDrives)) return req.answer(KEL_VFS_ERR_NOT_FOUND);
      if (!req.replyArea() || req.replyCapacity() < sizeof(KEL_VFS_DRIVE_INFO))
        return req.answer(KEL_VFS_ERR_BAD_ADDRESS);
      std::lock_guard lock(board.lock);
      memcpy(req.replyArea(), &board.drives[drive - 1], sizeof(KEL_VFS_DRIVE_INFO));
      return req.answer(0);
    }
    default:  // eject: the card stays in place in the simulation
      return req.answer(drive >= 1 && drive <= std::size(kDrives) ? 0 : KEL_VFS_ERR_NOT_FOUND);
  }
}

// Platform notifications of the mask, waited for up to the time-out: the
// bits that came are handed over once.
Error WaitForNotification(const RequestView& req) {
  Board& board = TheBoard();
  const uint32_t mask = req.arg(1);
  std::unique_lock lock(board.lock);
  board.changed.wait_for(lock, std::chrono::milliseconds(req.arg(2)),
                         [&] { return (board.pendingNotify & mask) != 0; });
  const uint32_t received = board.pendingNotify & mask;
  board.pendingNotify &= ~received;
  return req.answer(0, received);
}

// The kernel link: a restart of the board (recorded; the simulation keeps
// running), a reload of the IP settings, and other control requests.
Error KernelRequest(Request& request) {
  RequestView req{request};
  Board& board = TheBoard();
  std::lock_guard lock(board.lock);
  if (req.code() == 0x30000 && req.arg(2) == KEL_KERNEL_RESTART_GUARD) {
    board.kernel.restarts++;
    board.kernel.lastRestartType = req.arg(1);
  } else if (req.code() == 0x30000 && req.arg(2) == KEL_KERNEL_RELOAD_IP) {
    board.kernel.ipReloads++;
  } else {
    board.kernel.others++;
  }
  return req.answer(0);
}

// The EPF device: a wait ends with the next EPF event.
Error EpfWait() {
  Board& board = TheBoard();
  std::unique_lock lock(board.lock);
  board.changed.wait(lock, [&] { return board.epfEvents > 0; });
  board.epfEvents--;
  return Success;
}

Error ServiceRequest(Request& request) {
  RequestView req{request};
  Board& board = TheBoard();
  if ((req.code() & 0xFFFF0000u) == 0x20000u) return DriveRequest(req);
  switch (req.code()) {
    case 0x30003: {  // parameter block
      std::vector<uint8_t> block = ParamBlock();
      uint32_t size = static_cast<uint32_t>(block.size());
      if (req.arg(2) == 1) return req.answer(0, size);
      if (!req.replyArea() || req.replyCapacity() < size) return req.answer(KEL_ERR_ARGUMENT, size);
      memcpy(req.replyArea(), block.data(), size);
      return req.answer(0, size);
    }
    case 0x30007:
      return req.answer(kAdapters);
    case 0x30008: {  // set IP parameters
      uint32_t adapter = req.arg(1);
      if (adapter >= kAdapters || req.outLength() != sizeof(KEL_IP_PARAMS)) return req.answer(KEL_ERR_ARGUMENT);
      std::lock_guard lock(board.lock);
      KEL_IP_PARAMS params;
      memcpy(&params, req.out(), sizeof params);
      std::array<KEL_IP_PARAMS, kAdapters> adapters = board.adapters;
      KEL_IP_PARAMS& a = adapters[adapter];
      memcpy(a.address, params.address, sizeof a.address);
      memcpy(a.mask, params.mask, sizeof a.mask);
      memcpy(a.gateway, params.gateway, sizeof a.gateway);
      // Settings that cannot be kept are not taken.
      if (!WriteDeviceFile("ipsettings.bin", adapters.data(), sizeof adapters)) return req.answer(KEL_ERR_EXCHANGE);
      board.adapters = adapters;
      return req.answer(0);
    }
    case 0x30009: {  // get IP parameters
      uint32_t adapter = req.arg(1);
      if (adapter >= kAdapters || req.replyCapacity() < sizeof(KEL_IP_PARAMS)) return req.answer(KEL_ERR_ARGUMENT);
      std::lock_guard lock(board.lock);
      memcpy(req.replyArea(), &board.adapters[adapter], sizeof(KEL_IP_PARAMS));
      return req.answer(0);
    }
    case 0x3000a: {  // MAC
      uint32_t adapter = req.arg(1);
      if (adapter >= kAdapters || req.replyCapacity() < 6) return req.answer(KEL_ERR_ARGUMENT);
      AdapterMac(adapter, static_cast<uint8_t*>(req.replyArea()));
      return req.answer(0);
    }
    case 0x30015:
      return WaitForNotification(req);
    case 0x30019: {  // notification towards the platform, which passes it on to whoever waits for it
      std::lock_guard lock(board.lock);
      board.raisedNotify |= req.arg(1);
      board.pendingNotify |= req.arg(1);
      board.changed.notify_all();
      return req.answer(0);
    }
    default:
      return req.answer(KEL_ERR_ARGUMENT);
  }
}

// --- GPIO registers

Error GpioRead(uint32_t reg, uint32_t& value) {
  Board& board = TheBoard();
  switch (reg) {
    case 0: {
      std::lock_guard lock(board.lock);
      value = board.inputs;
      return Success;
    }
    case 3: {
      std::lock_guard lock(board.lock);
      value = board.batteryMillivolts;
      return Success;
    }
    case 4: {  // free-running 100 MHz counter
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      value = static_cast<uint32_t>((static_cast<uint64_t>(now.tv_sec) * 1000000000u + now.tv_nsec) / 10u);
      return Success;
    }
    case 5:
      return getrandom(&value, sizeof value, 0) == sizeof value ? Success : Failure;
    default:
      value = 0;
      return Success;
  }
}

Error GpioWrite(uint32_t reg, uint32_t value) {
  Board& board = TheBoard();
  std::lock_guard lock(board.lock);
  if (reg == 1) board.outputs |= value;
  else if (reg == 2) board.outputs &= ~value;
  return Success;
}

}  // namespace

std::string SimBoardClaimDevice() {
  static int claimed = -1;
  static std::string claimedDir;
  const std::string dir = HostDeviceDir();
  if (claimed >= 0 && claimedDir == dir) return {};
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "cannot open the device directory " + dir + ": " + strerror(errno);
  // The lock goes with the open directory, which stays open for the
  // process's life; the kernel drops it when the process ends, however.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) return "the device directory " + dir + " is in use by another runtime";
    return "cannot lock the device directory " + dir + ": " + strerror(error);
  }
  if (claimed >= 0) close(claimed);
  claimed = fd;
  claimedDir = dir;
  return {};
}

void SimBoardAttach() {
  // The drives' folders; one that cannot be made leaves its drive empty.
  for (const char* drive : {"NAND", "sdc"}) {
    const std::string path = HostDevicePath(drive);
    std::error_code made, found;
    std::filesystem::create_directories(path, made);
    if (!std::filesystem::is_directory(path, found))
      printf("SimBoard: no folder for the drive /%s at %s: %s\n", drive, path.c_str(),
             (made ? made : found).message().c_str());
  }
  Board& board = TheBoard();
  {
    std::lock_guard lock(board.lock);
    board.inputs = board.outputs = board.raisedNotify = board.pendingNotify = board.epfEvents = 0;
    board.batteryMillivolts = kBatteryMillivolts;
    board.kernel = {};
    std::copy(std::begin(kDrives), std::end(kDrives), board.drives.begin());
    board.sramReported = false;
    board.clockOffsetNs = LoadClockOffsetNs();
    ReadDeviceFile("rtc.bin", board.rtcImage);
    LoadAdapters(board);
  }

  const char* platform = HostPlatformPassword();
  const char* system = HostSystemPassword();
  host::RegisterConnection("Kelfarn_SFW", platform, ServiceRequest);
  host::RegisterConnection("SFW_Kernel", platform, KernelRequest);
  host::RegisterIODevice("GPIO_IODEV", system, GpioRead, GpioWrite);
  host::RegisterIODevice(
      "EPF_IODEV", system,
      [](uint32_t, uint32_t& v) {
        v = 0;
        return Success;
      },
      [](uint32_t, uint32_t) { return Success; }, EpfWait);
  host::RegisterClock("KelfarnClock", platform, {ClockGet, ClockAdjust});
  host::RegisterConnection("Kelfarn_SysLog", platform, [](Request& r) {
    RequestView req{r};
    fwrite(req.out(), 1, req.outLength(), stdout);
    return req.answer(0);
  });
  host::RegisterConnection("I2C_BASE", platform, [](Request& r) {
    RequestView req{r};
    if (req.code() != 0x401 || req.outLength() != 16) return req.answer(-1);
    Board& b = TheBoard();
    std::lock_guard lock(b.lock);
    if (!WriteDeviceFile("rtc.bin", req.out(), 16)) return req.answer(-1);
    b.rtcImage.assign(static_cast<const char*>(req.out()), 16);
    return req.answer(0);
  });
  host::RegisterMemoryRegion("duv_sram", platform, {SramAddresses});
  host::RegisterNetworkInterfaces({NetworkInterfaces, SetNetworkInterface});
}

uint32_t SimBoardRaisedByRuntime() {
  std::lock_guard lock(TheBoard().lock);
  return TheBoard().raisedNotify;
}

std::string SimBoardRtcImage() {
  std::lock_guard lock(TheBoard().lock);
  return TheBoard().rtcImage;
}

void SimBoardSetInputs(uint32_t bits) {
  std::lock_guard lock(TheBoard().lock);
  TheBoard().inputs = bits;
}

uint32_t SimBoardOutputs() {
  std::lock_guard lock(TheBoard().lock);
  return TheBoard().outputs;
}

void SimBoardSetBattery(uint32_t millivolts) {
  std::lock_guard lock(TheBoard().lock);
  TheBoard().batteryMillivolts = millivolts;
}

void SimBoardSetAdapter(uint32_t adapter, uint32_t address, uint32_t mask) {
  Board& board = TheBoard();
  std::lock_guard lock(board.lock);
  if (adapter >= kAdapters) return;
  memcpy(board.adapters[adapter].address, &address, 4);
  memcpy(board.adapters[adapter].mask, &mask, 4);
}

void SimBoardNotify(uint32_t bits) {
  Board& board = TheBoard();
  std::lock_guard lock(board.lock);
  board.pendingNotify |= bits;
  board.changed.notify_all();
}

void SimBoardRaiseEpf() {
  Board& board = TheBoard();
  std::lock_guard lock(board.lock);
  board.epfEvents++;
  board.changed.notify_all();
}

SimBoardKernelRequests SimBoardKernel() {
  std::lock_guard lock(TheBoard().lock);
  return TheBoard().kernel;
}

void SimBoardSetDriveState(uint32_t drive, uint32_t flags, uint32_t state) {
  Board& board = TheBoard();
  std::lock_guard lock(board.lock);
  if (drive < 1 || drive > board.drives.size()) return;
  board.drives[drive - 1].flags = flags;
  board.drives[drive - 1].state = state;
}
