#include "SimBoard.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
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

struct Board {
  std::mutex lock;
  uint32_t inputs = 0;
  uint32_t outputs = 0;
  uint32_t raisedNotify = 0;  // notifications the runtime raised towards the platform
  int64_t clockOffsetNs = 0;
  std::array<KEL_IP_PARAMS, kAdapters> adapters{};
  std::string rtcImage;
};

Board& TheBoard() {
  static auto* board = new Board();
  return *board;
}

// Reads a whole file of the device directory; empty when missing.
std::string ReadDeviceFile(const std::string& name) {
  std::ifstream in(HostDevicePath(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces a file of the device directory in one step (a crash leaves the
// old or the new content).
void WriteDeviceFile(const std::string& name, const void* data, size_t size) {
  std::string path = HostDevicePath(name);
  std::string temp = path + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = write(fd, data, size) == static_cast<ssize_t>(size) && fsync(fd) == 0;
  close(fd);
  if (ok) rename(temp.c_str(), path.c_str());
  else unlink(temp.c_str());
}

// --- platform clock: host clock plus an offset kept in the device directory

int64_t LoadClockOffsetNs() {
  std::string text = ReadDeviceFile("rtc-offset");
  return text.empty() ? 0 : strtoll(text.c_str(), nullptr, 10);
}

Error ClockGet(Time& time) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t offset;
  {
    std::lock_guard lock(TheBoard().lock);
    offset = TheBoard().clockOffsetNs;
  }
  __int128 ns = static_cast<__int128>(now.tv_sec) * 1000000000 + now.tv_nsec + offset;
  int64_t seconds = static_cast<int64_t>(ns / 1000000000);
  int64_t rest = static_cast<int64_t>(ns % 1000000000);
  if (rest < 0) {
    rest += 1000000000;
    seconds -= 1;
  }
  time.Seconds = seconds;
  time.Fraction = static_cast<uint32_t>((static_cast<uint64_t>(rest) << 32) / 1000000000u);
  return Success;
}

Error ClockAdjust(const Time& delta) {
  int64_t deltaNs =
      delta.Seconds * 1000000000 + static_cast<int64_t>((static_cast<uint64_t>(delta.Fraction) * 1000000000u) >> 32);
  Board& board = TheBoard();
  std::lock_guard lock(board.lock);
  board.clockOffsetNs += deltaNs;
  std::string text = std::to_string(board.clockOffsetNs);
  WriteDeviceFile("rtc-offset", text.data(), text.size());
  return Success;
}

// --- SRAM: device/sram.bin mapped shared, so its bytes outlive a crash

Error SramAddresses(Address& first, Address& last) {
  static std::mutex mapLock;
  static std::string mappedFile;
  std::lock_guard lock(mapLock);
  std::string file = HostDevicePath("sram.bin");
  if (mappedFile != file) {
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Failure;
    if (ftruncate(fd, kSimSramSize) != 0) {
      close(fd);
      return Failure;
    }
    int flags = MAP_SHARED | (mappedFile.empty() ? MAP_FIXED_NOREPLACE : MAP_FIXED);
    void* at = mmap(reinterpret_cast<void*>(kSimSramBase), kSimSramSize, PROT_READ | PROT_WRITE, flags, fd, 0);
    close(fd);
    if (at != reinterpret_cast<void*>(kSimSramBase)) return NotEnoughMemory;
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
    KEL_IP_PARAMS& a = board.adapters[i];
    memcpy(setting == host::NetworkSetting::kAddress ? a.address : a.mask, &value, 4);
    WriteDeviceFile("ipsettings.bin", board.adapters.data(), sizeof board.adapters);
    return Success;
  }
  return ResourceNotAvailable;
}

void LoadAdapters(Board& board) {
  std::string saved = ReadDeviceFile("ipsettings.bin");
  if (saved.size() == sizeof board.adapters) memcpy(board.adapters.data(), saved.data(), saved.size());
  else DefaultAdapters(board.adapters);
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
  static const KEL_VFS_DRIVE_INFO drives[] = {
      {0, KEL_VFS_DRIVE_SYSTEM, 1, 0, "/NAND"},
      {0, KEL_VFS_DRIVE_REMOVABLE, 2, 0, "/sdc"},
  };
  uint32_t drive = req.arg(1);
  switch (req.code()) {
    case 0x20000:
      return req.answer(static_cast<int32_t>(std::size(drives)));
    case 0x20001:
      if (drive < 1 || drive > std::size(drives)) return req.answer(KEL_VFS_ERR_NOT_FOUND);
      if (!req.replyArea() || req.replyCapacity() < sizeof(KEL_VFS_DRIVE_INFO))
        return req.answer(KEL_VFS_ERR_BAD_ADDRESS);
      memcpy(req.replyArea(), &drives[drive - 1], sizeof(KEL_VFS_DRIVE_INFO));
      return req.answer(0);
    default:  // eject: the card stays in place in the simulation
      return req.answer(drive >= 1 && drive <= std::size(drives) ? 0 : KEL_VFS_ERR_NOT_FOUND);
  }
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
      KEL_IP_PARAMS& a = board.adapters[adapter];
      memcpy(a.address, params.address, sizeof a.address);
      memcpy(a.mask, params.mask, sizeof a.mask);
      memcpy(a.gateway, params.gateway, sizeof a.gateway);
      WriteDeviceFile("ipsettings.bin", board.adapters.data(), sizeof board.adapters);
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
    case 0x30019: {  // notification towards the platform
      std::lock_guard lock(board.lock);
      board.raisedNotify |= req.arg(1);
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
    case 3:
      value = kBatteryMillivolts;
      return Success;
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

void SimBoardAttach() {
  std::error_code ec;
  std::filesystem::create_directories(HostDevicePath("NAND"), ec);
  std::filesystem::create_directories(HostDevicePath("sdc"), ec);
  Board& board = TheBoard();
  {
    std::lock_guard lock(board.lock);
    board.inputs = board.outputs = board.raisedNotify = 0;
    board.clockOffsetNs = LoadClockOffsetNs();
    board.rtcImage = ReadDeviceFile("rtc.bin");
    LoadAdapters(board);
  }

  const char* platform = HostPlatformPassword();
  const char* system = HostSystemPassword();
  host::RegisterConnection("Kelfarn_SFW", platform, ServiceRequest);
  host::RegisterConnection("SFW_Kernel", platform, [](Request& r) { return RequestView{r}.answer(0); });
  host::RegisterIODevice("GPIO_IODEV", system, GpioRead, GpioWrite);
  host::RegisterIODevice(
      "EPF_IODEV", system,
      [](uint32_t, uint32_t& v) {
        v = 0;
        return Success;
      },
      [](uint32_t, uint32_t) { return Success; });
  host::RegisterClock("KelfarnClock", platform, {ClockGet, ClockAdjust});
  host::RegisterConnection("Kelfarn_SysLog", platform, [](Request& r) {
    RequestView req{r};
    fwrite(req.out(), 1, req.outLength(), stdout);
    return req.answer(0);
  });
  host::RegisterConnection("I2C_BASE", platform, [](Request& r) {
    RequestView req{r};
    if (req.code() != 0x401 || req.outLength() != 16) return req.answer(-1);
    {
      Board& b = TheBoard();
      std::lock_guard lock(b.lock);
      b.rtcImage.assign(static_cast<const char*>(req.out()), 16);
    }
    WriteDeviceFile("rtc.bin", req.out(), 16);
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
