// What the devices of the simulated board share: the platform request as the
// board reads it, and each device's start and handlers, which SimBoard.cpp
// registers with the kernel stand-in and to which it routes the requests.
// Each device keeps its own state in its own file.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "HostServer.h"
#include "INTEGRITY.h"
#include "kelRequests.h"

namespace sim {

// A platform request in the fixed layout of kelRequests.h, and its answer.
struct PlatformRequest {
  Request& r;
  uint32_t code() const { return r.d[kKelSlotCode].A; }
  uint32_t arg1() const { return r.d[kKelSlotCode].B; }
  uint32_t arg2() const { return r.d[kKelSlotArguments].A; }
  uint32_t arg3() const { return r.d[kKelSlotArguments].B; }
  const void* out() const { return r.area[kKelSlotOut]; }
  uint32_t outLength() const { return r.area[kKelSlotOut] ? r.d[kKelSlotOut].B : 0; }
  // The reply area, when the request has one.
  void* replyArea() const { return (r.d[kKelSlotReply].Kind & REQ_END_ALL) ? nullptr : r.area[kKelSlotReplyArea]; }
  uint32_t replyCapacity() const { return replyArea() ? r.d[kKelSlotReplyArea].B : 0; }
  Error answer(int32_t status, uint32_t value = 0) const {
    r.d[kKelSlotReply].A = static_cast<uint32_t>(status);
    r.d[kKelSlotReply].B = value;
    return Success;
  }
};

// Each device's Attach takes its state afresh from the device directory (a
// new start of the board), saying on the console what it cannot use.

// Drives "/NAND" and "/sdc" (SimDrives.cpp): the file requests.
void DrivesAttach();
Error DriveRequest(const PlatformRequest& req);

// GPIO registers and the EPF device, and the platform notifications
// (SimGpio.cpp).
void GpioAttach();
Error GpioRead(uint32_t reg, uint32_t& value);
Error GpioWrite(uint32_t reg, uint32_t value);
Error EpfRead(uint32_t reg, uint32_t& value);
Error EpfWrite(uint32_t reg, uint32_t value);
Error EpfWait();
Error GetNotifyRequest(const PlatformRequest& req);
Error SetNotifyRequest(const PlatformRequest& req);

// The firmware's kernel service: restart and reload of the IP settings
// (SimKernel.cpp).
void KernelAttach();
Error KernelRequest(const PlatformRequest& req);

// Battery-backed SRAM, the image sram.bin mapped (SimSram.cpp).
void SramAttach();
Error SramAddresses(Address& first, Address& last);

// The parameter block (SimParamBlock.cpp).
Error ParamBlockRequest(const PlatformRequest& req);

// The platform clock, the host's clock moved by the offset in rtc-offset
// (SimClock.cpp).
void ClockAttach();
Error ClockGet(Time& time);
Error ClockAdjust(const Time& delta);

// The real-time-clock chip on the I2C bus, its image in rtc.bin (SimRtc.cpp).
// The bus answers kI2cRefused to a request it does not take.
constexpr int32_t kI2cRefused = -1;
void RtcAttach();
Error RtcWriteRequest(const PlatformRequest& req);

// The IP adapters "et0" to "et2", their settings in ipsettings.bin
// (SimNetwork.cpp): the platform's requests and the TCP/IP stack's view.
void NetworkAttach();
Error AdapterCountRequest(const PlatformRequest& req);
Error SetAdapterRequest(const PlatformRequest& req);
Error GetAdapterRequest(const PlatformRequest& req);
Error AdapterMacRequest(const PlatformRequest& req);
std::vector<host::NetworkInterface> NetworkInterfaces();
Error SetNetworkInterface(const std::string& name, host::NetworkSetting setting, uint32_t value);

// The debug console (SimConsole.cpp): the platform's debug text.
Error DebugTextRequest(const PlatformRequest& req);

}  // namespace sim
