// The platform clock: the host's clock plus an offset kept in the device
// directory ("rtc-offset"), so that setting the device's time never touches
// the host's and a new start keeps it.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>

#include "HostDevice.h"
#include "SimBoardInternal.h"
#include "SimDeviceFiles.h"

namespace {

constexpr const char* kOffsetFile = "rtc-offset";
constexpr int64_t kNsPerSecond = 1000000000;
// The device clock counts u32 seconds from 1970: an offset that puts it
// outside is damaged.
constexpr int64_t kClockEndSeconds = int64_t{1} << 32;

// The lock orders the moves of the clock (file and offset together); a
// reading of the clock takes only the offset, which every task's log entry
// does, without it.
struct ClockState {
  std::mutex lock;
  std::atomic<int64_t> offsetNs{0};
};

ClockState& TheClock() {
  static auto* clock = new ClockState();
  return *clock;
}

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
int64_t LoadOffsetNs() {
  std::string text;
  if (sim::ReadDeviceFile(kOffsetFile, text) != sim::DeviceFile::Read) return 0;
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
      HostDevicePath(kOffsetFile).c_str());
  return 0;
}

}  // namespace

namespace sim {

void ClockAttach() {
  ClockState& clock = TheClock();
  std::lock_guard lock(clock.lock);
  clock.offsetNs.store(LoadOffsetNs(), std::memory_order_release);
}

Error ClockGet(Time& time) {
  const int64_t offset = TheClock().offsetNs.load(std::memory_order_acquire);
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
  ClockState& clock = TheClock();
  std::lock_guard lock(clock.lock);
  const __int128 offset = clock.offsetNs.load(std::memory_order_relaxed) + deltaNs;
  if (offset > INT64_MAX || offset < INT64_MIN || !IsClockOffset(static_cast<int64_t>(offset))) return ArgumentError;
  std::string text = std::to_string(static_cast<int64_t>(offset));
  if (!WriteDeviceFile(kOffsetFile, text.data(), text.size())) return Failure;
  clock.offsetNs.store(static_cast<int64_t>(offset), std::memory_order_release);
  return Success;
}

}  // namespace sim
