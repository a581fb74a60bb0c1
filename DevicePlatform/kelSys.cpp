// Platform library start-up, platform requests and the parameter block.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "HostDevice.h"
#include "kelPlatform.h"
#include "kelRequests.h"
#include "kelVfs.h"

// Connects the library to the platform firmware, carries its synchronous requests and reads
// settings from the parameter block. kelSysInit must run first: it fills g_kelLinks, which the
// request functions here and in the other sources send on. Requests pass through kelSysRequest,
// which lays out the descriptors and separates a failed exchange from the platform's own status.
// Parameter lookups fetch a fresh copy of the block with kelSysReadParamBlock, walk it with
// kelSysFindParam and release it with kel_free.
KelLinks g_kelLinks;

extern "C" {
KEL_QUEUE g_kelQueueBaseReceive = nullptr;
KEL_QUEUE g_kelQueueScm = nullptr;
KEL_QUEUE g_kelQueueFpga = nullptr;
uint32_t g_kelQueuesOpen = 0;
uint64_t g_kelDebugMaskOs = 0;
uint32_t g_kelDebugMaskSocket = 0;
uint32_t g_kelDebugMaskFs = 0;
uint32_t g_kelDebugMaskSys = 0;
uint32_t g_kelEventMaskSys = 0;

const KEL_STANDARD_IO_DRIVER StandardIODevice[] = {{nullptr}};
}

namespace {
uint16_t g_scmAddress = 0;  // backplane address of the system controller, 0 = none

// Asks the resource manager until the resource is there; only "not yet
// available" is retried, any other failure leaves the link unset.
void RequestLink(Object* link, const char* name, const char* password, const char* retryLine, uint32_t sleepUs) {
  for (;;) {
    Error error = RequestResource(link, name, password);
    // Success is the way out with a usable link. Any failure sleeps once before its kind is
    // tested, so a final failure also costs one sleepUs. Retry lines for links requested ahead of
    // syslog go to stdout, because kelSysDebugPrint finds no syslog link yet.
    if (error == Success) return;
    *link = nullptr;
    if (retryLine) kelSysDebugPrint(retryLine, error);
    Sleep(sleepUs);
    if (error != ResourceNotAvailable) return;
  }
}
}  // namespace

Error kelSysRequest(Connection link, uint32_t code, uint32_t arg1, uint32_t arg2, uint32_t arg3, const void* out,
                    uint32_t outLength, void* reply, uint32_t replyCapacity, KelRequestResult* result) {
  // A link that kelSysInit could not obtain looks to callers like a failed exchange, so they need
  // no check of their own.
  if (!link) return IllegalObject;
  Request request{};
  request.d[kKelSlotCode] = {0, code, arg1, 0};
  request.d[kKelSlotArguments] = {0, arg2, arg3, 0};
  request.d[kKelSlotOut] = {REQ_DATA | REQ_END_REQUEST, 0, out ? outLength : 0, 0};
  request.area[kKelSlotOut] = const_cast<void*>(out);
  // Without a reply area this slot must end the request; with one, kind 0 lets it continue into
  // the next slot, which then carries the end mark.
  request.d[kKelSlotReply] = {reply ? 0u : REQ_END_ALL, 0, 0, 0};
  if (reply) {
    request.d[kKelSlotReplyArea] = {REQ_DATA | REQ_END_ALL, 0, replyCapacity, 0};
    request.area[kKelSlotReplyArea] = reply;
  }
  Error error = SynchronousSend(link, &request);
  // On failure *result keeps what the caller put there, zeros for a fresh KelRequestResult.
  if (error == Success && result) {
    result->status = static_cast<int32_t>(request.d[kKelSlotReply].A);
    result->value = request.d[kKelSlotReply].B;
  }
  return error;
}

extern "C" {

void kelSysDebugPrint(const char* format, ...) {
  char text[258];
  va_list args;
  va_start(args, format);
  // Limited to 256 bytes so the line end always fits: 255 characters, the added newline and the
  // terminator take 257 of the 258 bytes.
  int n = vsnprintf(text, 256, format, args);
  va_end(args);
  if (n < 0) return;
  size_t length = strlen(text);
  if (length == 0 || text[length - 1] != '\n') {
    text[length++] = '\n';
    text[length] = 0;
  }
  KelRequestResult result;
  if (kelSysRequest(g_kelLinks.syslog, kKelRequestDebugText, 0, 0, 0, text, static_cast<uint32_t>(length), nullptr, 0,
                    &result) != Success) {
    fputs(text, stdout);
  }
}

int32_t kelSysGetParamBlock(void* buffer, uint32_t* size) {
  // The size is both input and output, so its own range has to be valid before the next check
  // reads it.
  if (!kelValid(size, sizeof *size, KEL_ACCESS_WRITE)) return KEL_ERR_ARGUMENT;
  if (buffer && !kelValid(buffer, *size, KEL_ACCESS_WRITE)) return KEL_ERR_ARGUMENT;
  KelRequestResult result;
  if (kelSysRequest(g_kelLinks.service, kKelRequestParamBlock, *size, buffer ? 0 : kKelParamBlockSizeOnly, 0, nullptr,
                    0, buffer, buffer ? *size : 0, &result) != Success) {
    return KEL_ERR_EXCHANGE;
  }
  *size = result.value;
  // An answered size query is turned into KEL_ERR_SIZE_ONLY, so that 0 is left to mean that the
  // buffer was filled.
  int32_t status = (!buffer && result.status == 0) ? KEL_ERR_SIZE_ONLY : result.status;
  KEL_DEBUG(g_kelDebugMaskSys, 1u << 3, "kelSysGetParamBlock: Status %ld Size %ld", (long)status, (long)*size);
  return status;
}

void* kelSysFindParam(const void* block, uint32_t blockSize, uint32_t tag) {
  if (!block || blockSize < 4 || !kelValid(block, blockSize, KEL_ACCESS_WRITE)) return nullptr;
  const auto* bytes = static_cast<const uint8_t*>(block);
  int32_t leading;
  memcpy(&leading, bytes, 4);
  if (leading <= 0) return nullptr;
  // An entry length below its own header would not advance: the walk stops.
  for (uint64_t at = 4; at + kKelParamEntryHeaderSize <= blockSize;) {
    uint32_t length, entryTag;
    memcpy(&length, bytes + at, 4);
    memcpy(&entryTag, bytes + at + 4, 4);
    if (entryTag == tag) return const_cast<uint8_t*>(bytes + at + kKelParamEntryHeaderSize);
    if (length < kKelParamEntryHeaderSize) return nullptr;
    // The length includes the header, so 16 at offset 4 leads to the next entry at 20. Dropping
    // the low two bits keeps offsets on multiples of 4, the check above guarantees at least 8
    // bytes of progress, and the 64-bit offset cannot wrap on a huge length.
    at += length & ~3u;
  }
  return nullptr;
}

int32_t kelSysGetParamString(char out[32], uint32_t tag) {
  void* block = nullptr;
  uint32_t size = 0;
  int32_t status = kelSysReadParamBlock(&block, &size);
  if (status == 0) {
    const char* data = static_cast<const char*>(kelSysFindParam(block, size, tag));
    if (!data) {
      status = KEL_ERR_EXCHANGE;
    } else {
      // Bytes from the data to the end of the block, which keeps strncpy inside the block when the
      // string has no terminator. The result is terminated only if it is shorter than 32
      // characters.
      size_t room = size - static_cast<size_t>(data - static_cast<const char*>(block));
      memset(out, 0, 32);
      strncpy(out, data, room < 32 ? room : 32);
    }
  }
  // Also reached with a null block after a failed read, which kel_free accepts.
  kel_free(block);
  return status;
}

uint32_t kelSysGetBoardParams(void) {
  void* block = nullptr;
  uint32_t size = 0;
  uint32_t value = 128;
  if (kelSysReadParamBlock(&block, &size) == 0) {
    const void* tag3 = kelSysFindParam(block, size, 3);
    // Tag 3 supplies the value, but only if tag 4 is present too; otherwise the default of 128
    // stands.
    if (tag3 && kelSysFindParam(block, size, 4)) memcpy(&value, tag3, 4);
  }
  kel_free(block);
  return value;
}

int32_t kelSysKernelRequest(uint32_t operation, uint32_t arg1, uint32_t arg2, uint32_t arg3) {
  KelRequestResult result;
  if (kelSysRequest(g_kelLinks.kernel, kKelRequestKernel + operation, arg1, arg2, arg3, nullptr, 0, nullptr, 0,
                    &result) != Success)
    return 1;
  return result.status;
}

int32_t kelSysWaitDrivesReady(void) {
  constexpr uint32_t kDriveMounting = 0x20, kDriveNoWait = 0x80;
  constexpr uint32_t kStateReady = 0x1, kStateMounting = 0x4, kStateFailed = 0x10000;
  constexpr uint32_t kPollUs = 100000;
  // Still being mounted: neither ready nor failed yet.
  auto pending = [&](const KEL_VFS_DRIVE_INFO& d) {
    // Flags 0x20 with state 0x4 is pending; state 0x5 is ready and ends the wait, and flags 0xA0
    // are not waited for.
    return (d.flags & kDriveMounting) && !(d.flags & kDriveNoWait) && (d.state & kStateMounting) &&
           !(d.state & (kStateReady | kStateFailed));
  };
  const uint32_t drives = kelVfsGetNumDrives();
  // Drives are numbered from 1 and the number travels as a uint8_t, so the loop stops at 255 even
  // if more are reported.
  for (uint32_t drive = 1; drive <= drives && drive <= UINT8_MAX; ++drive) {
    KEL_VFS_DRIVE_INFO info{};
    const int32_t status = kelVfsGetDriveInfo(static_cast<uint8_t>(drive), &info);
    if (status != 0) return status;
    // There is no time limit: a drive that stays in the mounting state holds the caller here,
    // polled every 100000 microseconds.
    while (pending(info)) {
      Sleep(kPollUs);
      if (kelVfsGetDriveInfo(static_cast<uint8_t>(drive), &info) != 0) break;
    }
  }
  return 0;
}

uint32_t kelSysGetRandom(void) {
  uint32_t value = 0;
  // A failed read gives 0, which a caller cannot tell from a random word of 0.
  if (ReadIODeviceRegister(g_kelLinks.gpio, kKelGpioRandom, &value) != Success) return 0;
  return value;
}

void kelSysInit(void) {
  const char* platform = HostPlatformPassword();
  const char* system = HostSystemPassword();
  g_kelLinks = {};
  RequestLink(&g_kelLinks.service, kKelServiceLink, platform, "Retry getting Resource Kelfarn_SFW, %d", 1000000);
  RequestLink(&g_kelLinks.kernel, kKelKernelLink, platform, "Retry getting Resource SFW_Kernel", 1000);
  RequestLink(&g_kelLinks.gpio, kKelGpioDevice, system, "Retry getting Resource GPIO_IODEV", 1000);
  RequestLink(&g_kelLinks.epf, kKelEpfDevice, system, "Retry getting Resource EPF_IODEV", 1000);
  RequestLink(&g_kelLinks.clock, kKelClock, platform, "Retry getting Resource KelfarnClock", 1000);
  RequestLink(&g_kelLinks.syslog, kKelSysLogLink, platform, "Retry getting Resource Kelfarn_SysLog", 1000);
  RequestLink(&g_kelLinks.i2c, kKelI2cLink, platform, nullptr, 1000);

  // The block reads below pass through kelValid before the default regions are registered, so the
  // check stays off until the last step.
  kelSysEnableAddressCheck(false);
  g_scmAddress = 0;
  void* block = nullptr;
  uint32_t size = 0;
  if (kelSysReadParamBlock(&block, &size) == 0) {
    const uint8_t* current = static_cast<const uint8_t*>(kelSysFindParam(block, size, KEL_PARAM_SCM_ADDRESS));
    const uint8_t* old = static_cast<const uint8_t*>(kelSysFindParam(block, size, KEL_PARAM_SCM_ADDRESS_OLD));
    uint32_t presence = 0;
    // The older entry has a presence word at offset 0 and the address at offset 8. It counts only
    // when the newer entry is absent and that word is not zero; otherwise the address stays 0.
    if (old) memcpy(&presence, old, 4);
    if (current) memcpy(&g_scmAddress, current, 2);
    else if (old && presence != 0) memcpy(&g_scmAddress, old + 8, 2);
  }
  kel_free(block);

  // Fills the cached adapter count, which kelSysIPSetParams compares against without asking the
  // platform itself.
  kelSysIPGetNum();
  kelVfsStartDrivers();
  kelSysRegisterDefaultRegions();
  kelSysEnableAddressCheck(true);
}

}  // extern "C"

int32_t kelSysReadParamBlock(void** block, uint32_t* size) {
  *block = nullptr;
  *size = 0;
  // The first call learns the size, the second fills a block of that size. If the allocation
  // fails, the second call is just another size query and returns KEL_ERR_SIZE_ONLY, so a return
  // of 0 implies a filled block.
  int32_t status = kelSysGetParamBlock(nullptr, size);
  if (status != KEL_ERR_SIZE_ONLY) return status;
  *block = kel_malloc(*size);
  return kelSysGetParamBlock(*block, size);
}
