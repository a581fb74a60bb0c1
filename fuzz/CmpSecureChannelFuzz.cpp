// Fuzz target of the secure channel's request entry: any bytes as a secure
// request (behind a well-formed secure header, or with the header itself
// fuzzed) on a channel of the channel server's stand-in, in the runtime as
// the executable starts it, once the device's self-signed certificate and
// the TLS context on it exist. The records reach the channel's TLS session
// (set up on the first secure request of a channel).
//
// Input: one byte of options (bits 0-1 the channel 1 to 4; bit 2 the header
// taken from the input, else a well-formed one in front of it; bit 3 the
// channel closed after the request, so the next request of it starts a new
// session), then the bytes. The target checks what the secure channel
// promises: a reply that was sent fits its buffer and carries a secure
// header whose TLS data size is what follows it.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <chrono>
#include <thread>
#include <vector>

#include "CmpSecureChannel.h"
#include "FuzzDevice.h"

namespace {

const char* const kConfig = "[SysFile]\nFilePath=/NAND/\n[CmpSettings]\nIsWriteProtected=0\n";
constexpr RTS_UI32 kReplySize = 4096;
constexpr RTS_UI16 kProbeChannel = 9;

std::vector<RTS_UI8> WithHeader(const uint8_t* data, size_t size) {
  SECURE_L7_HEADER h = {};
  h.usProtocolId = SECCHAN_PROTOCOL_ID;
  h.usHeaderSize = SECCHAN_HEADER_SIZE;
  h.ulDataSize = static_cast<RTS_UI32>(size);
  h.ulRecordCount = 1;
  h.byVersion = SECCHAN_HEADER_VERSION;
  std::vector<RTS_UI8> request(sizeof(h) + size);
  memcpy(request.data(), &h, sizeof(h));
  if (size > 0) memcpy(request.data() + sizeof(h), data, size);
  return request;
}

// Runs communication cycles until a secure request is taken into a session
// (the certificate made, the context on it), so that inputs reach TLS.
void WaitForContext() {
  static const bool ready = [] {
    const uint8_t record[] = {22, 3, 3, 0, 1, 1};
    for (int round = 0; round < 600; round++) {
      CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
      const SrvChannelExchange x = SrvTestChannelExchange(kProbeChannel, WithHeader(record, sizeof record), kReplySize);
      if (!x.closed || x.closeReason != ERR_SECCHAN_NO_SESSION) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }();
  FUZZ_CHECK(ready);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 40000) return 0;
  FuzzRuntimeStart(kConfig);
  WaitForContext();
  const RTS_UI16 channel = static_cast<RTS_UI16>(1 + (data[0] & 3));
  const bool rawHeader = (data[0] & 4) != 0;
  std::vector<RTS_UI8> request =
      rawHeader ? std::vector<RTS_UI8>(data + 1, data + size) : WithHeader(data + 1, size - 1);
  if (rawHeader && request.size() >= 2) {
    // The first word stays the secure protocol id, so the header check runs.
    request[0] = SECCHAN_PROTOCOL_ID & 0xFF;
    request[1] = SECCHAN_PROTOCOL_ID >> 8;
  }
  const SrvChannelExchange x = SrvTestChannelExchange(channel, request, kReplySize);
  if (x.answered) {
    FUZZ_CHECK(x.replySize >= sizeof(SECURE_L7_HEADER) && x.replySize <= kReplySize);
    SECURE_L7_HEADER header;
    memcpy(&header, x.reply.data(), sizeof(header));
    FUZZ_CHECK(header.usProtocolId == SECCHAN_PROTOCOL_ID);
    FUZZ_CHECK(header.ulDataSize == x.replySize - sizeof(SECURE_L7_HEADER));
  }
  if ((data[0] & 8) != 0 && SrvTestChannelIsOpen(channel)) SrvTestChannelClose(channel, 0);
  return 0;
}
