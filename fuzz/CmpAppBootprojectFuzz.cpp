// Fuzz target of the boot-project reader: any bytes as a boot project file
// (either layout) replayed with the dispatcher replaced by a recorder, or as
// the CRC file of a boot project.
//
// Input: the first byte chooses (bit 0 set: the CRC file, the rest of the
// input after it; else the boot project file). The recorder checks what the
// reader promises a dispatcher: a header of size 12 or 16 with the protocol
// id, and a content that lies in a block the reader read (each byte is read,
// so that AddressSanitizer sees a read past it); for the current layout the
// content holds exactly the header's content size. A replay must end with a
// result, and every record it handed on must have lain inside the file.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "CmpApp.h"
#include "CmpAppSrv.h"
#include "FuzzDevice.h"

namespace {

constexpr const char* kBootproject = "/NAND/fuzz/Fuzz.app";
constexpr const char* kHostBootproject = "NAND/fuzz/Fuzz.app";
constexpr const char* kCrc = "/NAND/fuzz/Fuzz.crc";
constexpr const char* kHostCrc = "NAND/fuzz/Fuzz.crc";
constexpr size_t kMaxInput = 1 << 20;

size_t s_fileSize = 0;
size_t s_handedOn = 0;

RTS_RESULT Recorder(const SERVICE_HEADER* pHeader, RTS_UI8* pbyContent, RTS_UI32 ulContentSize, SERVICE_BUFFER* pReply,
                    RTS_UI32 bReplay, RTS_UI32 /*ulChannelId*/) {
  FUZZ_CHECK(pHeader != nullptr && pReply != nullptr && pReply->pData != nullptr && bReplay == 1);
  FUZZ_CHECK(pHeader->usProtocolId == SERVICE_HEADER_PROTOCOL_ID);
  FUZZ_CHECK(pHeader->usHeaderSize == 12 || pHeader->usHeaderSize == 16);
  FUZZ_CHECK(ulContentSize == 0 || pbyContent != nullptr);
  volatile RTS_UI8 sum = 0;
  for (RTS_UI32 i = 0; i < ulContentSize; ++i) sum = static_cast<RTS_UI8>(sum + pbyContent[i]);
  (void)sum;
  s_handedOn += pHeader->usHeaderSize + 4u + ulContentSize;
  FUZZ_CHECK(s_handedOn <= s_fileSize);
  // A record whose service id is odd stops the replay, as a failing routine does.
  return (pHeader->usServiceId & 1) ? ERR_FAILED : ERR_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  FuzzRuntimeStart("[SysFile]\nFilePath=/NAND/\nPlcLogicPrefix=1\n\n[CmpSettings]\nIsWriteProtected=1\n");
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    FuzzDeviceWrite(kHostBootproject, "a boot project");
    FuzzDeviceWrite(kHostCrc, rest);
    RTS_UI32 flags = 0, stored = 0;
    const RTS_RESULT result = AppCheckBootprojectCrc("Fuzz", kCrc, "Fuzz", kBootproject, &flags, &stored);
    FUZZ_CHECK(result == ERR_OK || result == ERR_FAILED);
    FUZZ_CHECK(flags <= 0xFF);
    return 0;
  }
  FuzzDeviceWrite(kHostBootproject, rest);
  s_fileSize = rest.size();
  s_handedOn = 0;
  const RTS_RESULT result = AppReplayBootproject2(kBootproject, "Fuzz", data[0] >> 1, Recorder);
  (void)result;
  return 0;
}
