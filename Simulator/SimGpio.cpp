// The GPIO registers (inputs, outputs, battery, tick counter, random word),
// the EPF device and the platform notifications between the runtime and the
// platform.
#include <sys/random.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "SimBoard.h"
#include "SimBoardInternal.h"
#include "kelSys.h"

namespace {

constexpr uint32_t kBatteryMillivolts = 3000;
constexpr uint64_t kNsPerTick = 10;  // the tick counter runs at 100 MHz

struct GpioState {
  std::mutex lock;
  std::condition_variable changed;  // a notification or an EPF event arrived
  uint32_t inputs = 0;
  uint32_t outputs = 0;
  uint32_t batteryMillivolts = kBatteryMillivolts;
  uint32_t raisedNotify = 0;   // notifications the runtime raised towards the platform
  uint32_t pendingNotify = 0;  // notifications the runtime has not received yet
  uint32_t epfEvents = 0;      // EPF events no wait has taken yet
};

GpioState& TheGpio() {
  static auto* gpio = new GpioState();
  return *gpio;
}

}  // namespace

namespace sim {

void GpioAttach() {
  GpioState& gpio = TheGpio();
  std::lock_guard lock(gpio.lock);
  gpio.inputs = gpio.outputs = gpio.raisedNotify = gpio.pendingNotify = gpio.epfEvents = 0;
  gpio.batteryMillivolts = kBatteryMillivolts;
}

// Registers the board does not have read as 0.
Error GpioRead(uint32_t reg, uint32_t& value) {
  GpioState& gpio = TheGpio();
  switch (reg) {
    case kKelGpioInputs: {
      std::lock_guard lock(gpio.lock);
      value = gpio.inputs;
      return Success;
    }
    case kKelGpioBattery: {
      std::lock_guard lock(gpio.lock);
      value = gpio.batteryMillivolts;
      return Success;
    }
    case kKelGpioTicks: {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      value = static_cast<uint32_t>((static_cast<uint64_t>(now.tv_sec) * 1000000000u + now.tv_nsec) / kNsPerTick);
      return Success;
    }
    case kKelGpioRandom:
      return getrandom(&value, sizeof value, 0) == sizeof value ? Success : Failure;
    default:
      value = 0;
      return Success;
  }
}

// Writes to registers the board does not have are ignored.
Error GpioWrite(uint32_t reg, uint32_t value) {
  GpioState& gpio = TheGpio();
  std::lock_guard lock(gpio.lock);
  if (reg == kKelGpioSetOutputs) gpio.outputs |= value;
  else if (reg == kKelGpioClearOutputs) gpio.outputs &= ~value;
  return Success;
}

// The EPF device's registers read 0 and take no writes; a wait ends with the
// next EPF event.
Error EpfRead(uint32_t, uint32_t& value) {
  value = 0;
  return Success;
}

Error EpfWrite(uint32_t, uint32_t) { return Success; }

Error EpfWait() {
  GpioState& gpio = TheGpio();
  std::unique_lock lock(gpio.lock);
  gpio.changed.wait(lock, [&] { return gpio.epfEvents > 0; });
  gpio.epfEvents--;
  return Success;
}

// Platform notifications of the mask, waited for up to the time-out: the
// bits that came are handed over once.
Error GetNotifyRequest(const PlatformRequest& req) {
  GpioState& gpio = TheGpio();
  const uint32_t mask = req.arg1();
  std::unique_lock lock(gpio.lock);
  gpio.changed.wait_for(lock, std::chrono::milliseconds(req.arg2()), [&] { return (gpio.pendingNotify & mask) != 0; });
  const uint32_t received = gpio.pendingNotify & mask;
  gpio.pendingNotify &= ~received;
  return req.answer(0, received);
}

// A notification towards the platform, which passes it on to whoever waits
// for it.
Error SetNotifyRequest(const PlatformRequest& req) {
  GpioState& gpio = TheGpio();
  std::lock_guard lock(gpio.lock);
  gpio.raisedNotify |= req.arg1();
  gpio.pendingNotify |= req.arg1();
  gpio.changed.notify_all();
  return req.answer(0);
}

}  // namespace sim

uint32_t SimBoardRaisedByRuntime() {
  std::lock_guard lock(TheGpio().lock);
  return TheGpio().raisedNotify;
}

void SimBoardSetInputs(uint32_t bits) {
  std::lock_guard lock(TheGpio().lock);
  TheGpio().inputs = bits;
}

uint32_t SimBoardOutputs() {
  std::lock_guard lock(TheGpio().lock);
  return TheGpio().outputs;
}

void SimBoardSetBattery(uint32_t millivolts) {
  std::lock_guard lock(TheGpio().lock);
  TheGpio().batteryMillivolts = millivolts;
}

void SimBoardNotify(uint32_t bits) {
  GpioState& gpio = TheGpio();
  std::lock_guard lock(gpio.lock);
  gpio.pendingNotify |= bits;
  gpio.changed.notify_all();
}

void SimBoardRaiseEpf() {
  GpioState& gpio = TheGpio();
  std::lock_guard lock(gpio.lock);
  gpio.epfEvents++;
  gpio.changed.notify_all();
}
