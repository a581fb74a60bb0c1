// What the platform library and the platform firmware exchange: the names of
// the firmware's resources, the request codes on its links, the fixed layout
// of a request, the registers of its I/O devices and the records its answers
// carry. The platform library builds what the firmware (on the host, the
// simulated board) reads, both from this one header. Visible to the platform
// library and the board only, never above them.
#pragma once

#include <stdint.h>

#include "INTEGRITY.h"

// --- resources of the platform firmware, requested by name

inline constexpr const char* kKelServiceLink = "Kelfarn_SFW";  // platform-service requests
inline constexpr const char* kKelKernelLink = "SFW_Kernel";    // kernel control requests
inline constexpr const char* kKelGpioDevice = "GPIO_IODEV";    // board registers
inline constexpr const char* kKelEpfDevice = "EPF_IODEV";      // the EPF event
inline constexpr const char* kKelClock = "KelfarnClock";       // time of day
inline constexpr const char* kKelSysLogLink = "Kelfarn_SysLog";
inline constexpr const char* kKelI2cLink = "I2C_BASE";  // real-time-clock chip on the I2C bus

// --- request codes

// A request's class is its code's high half: file requests (drives) and the
// system operations, whose code is kKelSystemRequests plus the operation's
// number.
inline constexpr uint32_t kKelRequestClassMask = 0xFFFF0000u;
inline constexpr uint32_t kKelFileRequests = 0x20000u;
inline constexpr uint32_t kKelSystemRequests = 0x30000u;

// Service link: drives.
inline constexpr uint32_t kKelRequestNumDrives = kKelFileRequests + 0;   // status = number of drives
inline constexpr uint32_t kKelRequestDriveInfo = kKelFileRequests + 1;   // argument 1 = drive; KEL_VFS_DRIVE_INFO
inline constexpr uint32_t kKelRequestDriveEject = kKelFileRequests + 2;  // argument 1 = drive
// Kernel link: argument 2 is kKelKernelRestartGuard (a restart, argument 1 =
// its type) or kKelKernelReloadIp (a reload of the IP settings).
inline constexpr uint32_t kKelRequestKernel = kKelSystemRequests + 0;
// Service link: system operations.
inline constexpr uint32_t kKelRequestParamBlock = kKelSystemRequests + 3;   // argument 2 = kKelParamBlockSizeOnly or 0
inline constexpr uint32_t kKelRequestIPGetNum = kKelSystemRequests + 7;     // status = number of adapters
inline constexpr uint32_t kKelRequestIPSetParams = kKelSystemRequests + 8;  // argument 1 = adapter; KEL_IP_PARAMS out
inline constexpr uint32_t kKelRequestIPGetParams = kKelSystemRequests + 9;  // argument 1 = adapter; KEL_IP_PARAMS back
inline constexpr uint32_t kKelRequestIPGetMAC = kKelSystemRequests + 10;    // argument 1 = adapter; kKelMacSize back
inline constexpr uint32_t kKelRequestGetNotify = kKelSystemRequests + 21;   // argument 1 = mask, 2 = time-out in ms
inline constexpr uint32_t kKelRequestSetNotify = kKelSystemRequests + 25;   // argument 1 = notification bits
// Syslog link: the debug text as outgoing data.
inline constexpr uint32_t kKelRequestDebugText = kKelSystemRequests + 14;
// I2C link: the real-time-clock chip's image (kKelRtcImageSize bytes) as
// outgoing data, argument 1 = its length.
inline constexpr uint32_t kKelRequestRtcWrite = 0x401u;

// Argument 2 of a kernel request: the guard word of a restart, which the
// firmware's kernel service checks, and the reload of the IP settings ("IPsv",
// first character in the high byte).
inline constexpr uint32_t kKelKernelRestartGuard = 0x52535421u;
inline constexpr uint32_t kKelKernelReloadIp = 0x49507376u;

// Argument 2 of a parameter-block request that asks for the block's size
// only (the answer's value); 0 asks for the block into the reply area.
inline constexpr uint32_t kKelParamBlockSizeOnly = 1;

// --- the fixed layout of a request: descriptor slots of a Request
//
//   kKelSlotCode       {0, code, argument 1}
//   kKelSlotArguments  {0, argument 2, argument 3}
//   kKelSlotOut        {REQ_DATA | REQ_END_REQUEST, 0, length}, area: the outgoing data or none
//   kKelSlotReply      {REQ_END_ALL, status, value}; kind 0 when a reply area follows
//   kKelSlotReplyArea  {REQ_DATA | REQ_END_ALL, 0, capacity}, area: the reply data
//
// The firmware answers into the reply slot: the status in word A, a second
// result in word B.
enum KelRequestSlot : int {
  kKelSlotCode = 0,
  kKelSlotArguments = 1,
  kKelSlotOut = 2,
  kKelSlotReply = 3,
  kKelSlotReplyArea = 4,
};
static_assert(kKelSlotReplyArea < REQUEST_MAX_DESCRIPTORS);

// --- registers of the I/O devices

// GPIO device: the inputs; outputs set and cleared by mask; the battery in
// millivolts; a free-running 100 MHz tick counter; a random word.
inline constexpr uint32_t kKelGpioInputs = 0;
inline constexpr uint32_t kKelGpioSetOutputs = 1;
inline constexpr uint32_t kKelGpioClearOutputs = 2;
inline constexpr uint32_t kKelGpioBattery = 3;
inline constexpr uint32_t kKelGpioTicks = 4;
inline constexpr uint32_t kKelGpioRandom = 5;
// EPF device: the event register, read before the wait.
inline constexpr uint32_t kKelEpfEvent = 1;

// --- records of the answers

inline constexpr uint32_t kKelMacSize = 6;
inline constexpr uint32_t kKelRtcImageSize = 16;

// Parameter block: a positive u32 word, then entries {u32 length counted
// from the entry's start, header included, padded to 4; u32 tag; data}.
inline constexpr uint32_t kKelParamEntryHeaderSize = 8;
// Data of the entry KEL_PARAM_FS_DRIVERS: the file-system drivers to start,
// {name, mount text} each, NUL-padded; an empty mount text ends the list.
struct KelParamDriver {
  char name[8];
  char mount[8];
};
inline constexpr uint32_t kKelParamDrivers = 8;
static_assert(sizeof(KelParamDriver) == 16 && sizeof(KelParamDriver[kKelParamDrivers]) == 128);
