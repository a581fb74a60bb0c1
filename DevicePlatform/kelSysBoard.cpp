// Board registers of the GPIO device (inputs, outputs, battery, ticks), the
// restart request and the wait for the EPF event.
#include <atomic>

#include "kelPlatform.h"
#include "kelRequests.h"

namespace {

// Reads and writes the board's GPIO registers, asks the kernel link for a restart and waits on the
// EPF device. The register functions go through ReadGpio and WriteOutputs, which turn device
// errors into 0 or a KEL_ERR code. They use the links that kelSysInit obtained. g_epfWaiting is
// the one state kept here and admits a single EPF waiter at a time.
constexpr uint32_t kInputBits = 0xF;
constexpr uint32_t kOutputBits = 0x1;
constexpr uint32_t kMillivoltsPerTenth = 100;

constexpr uint32_t kDebugRestart = 1u << 0;
constexpr uint32_t kDebugBattery = 1u << 18;
constexpr uint32_t kDebugEpfWait = 1u << 20;

std::atomic<bool> g_epfWaiting{false};

uint32_t ReadGpio(uint32_t reg) {
  uint32_t value = 0;
  // A failed read is reported as 0, the same as a register that holds 0.
  return ReadIODeviceRegister(g_kelLinks.gpio, reg, &value) == Success ? value : 0;
}

int32_t WriteOutputs(uint32_t reg, uint32_t mask) {
  // With one output bit, mask 1 is the sole value that passes; 3 is refused whole, not trimmed to
  // 1.
  if (mask == 0 || (mask & ~kOutputBits) != 0) return KEL_ERR_ARGUMENT;
  return WriteIODeviceRegister(g_kelLinks.gpio, reg, mask) == Success ? 0 : KEL_ERR_EXCHANGE;
}

}  // namespace

extern "C" {

uint32_t kelSysGetInputs(void) { return ReadGpio(kKelGpioInputs) & kInputBits; }

int32_t kelSysSetOutputs(uint32_t mask) { return WriteOutputs(kKelGpioSetOutputs, mask); }

int32_t kelSysClearOutputs(uint32_t mask) { return WriteOutputs(kKelGpioClearOutputs, mask); }

int32_t kelSysGetBattery(void) {
  const int32_t millivolts = static_cast<int32_t>(ReadGpio(kKelGpioBattery));
  // The division drops the remainder: 12345 mV gives 123, that is 12.3 V.
  const int32_t tenths = millivolts / static_cast<int32_t>(kMillivoltsPerTenth);
  KEL_DEBUG(g_kelDebugMaskSys, kDebugBattery, "kelSysGetBattery: %d (%d mV)", (int)tenths, (int)millivolts);
  return tenths;
}

uint32_t kelSysGetTicks(void) { return ReadGpio(kKelGpioTicks); }

int32_t kelSysRestart(uint32_t type) {
  const uint32_t passed = (type == 2 || type == 3 || type == 4) ? type : 0;
  KEL_DEBUG(g_kelDebugMaskSys, kDebugRestart, "kelSysRestart: Type %d Status %d", (int)passed, 0);
  KelRequestResult result;
  // Returns the error of the exchange, so a status the platform puts in the reply is not passed
  // on.
  return kelSysRequest(g_kelLinks.kernel, kKelRequestKernel, passed, kKelKernelRestartGuard, 0, nullptr, 0, nullptr, 0,
                       &result);
}

int32_t kelSysEpfWait(void) {
  // The exchange tests and sets the flag in one step, so of two simultaneous callers exactly one
  // goes on to wait.
  if (g_epfWaiting.exchange(true)) return KEL_ERR_EPF_BUSY;
  uint32_t event = 0;
  // The event value is not used; the register is read because that has to precede the wait.
  ReadIODeviceRegister(g_kelLinks.epf, kKelEpfEvent, &event);
  const int32_t status = WaitForIODevice(g_kelLinks.epf) == Success ? KEL_ERR_EPF_ENDED : KEL_ERR_EXCHANGE;
  g_epfWaiting.store(false);
  KEL_DEBUG(g_kelDebugMaskSys, kDebugEpfWait, "kelSysEpfWait: Status %d", (int)status);
  return status;
}

}  // extern "C"
