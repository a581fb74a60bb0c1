// Fuzz target of the service dispatcher's request entry: any bytes as a
// complete request (service header and tags, any protocol, group and
// service) on a channel of the channel server's stand-in, in the runtime as
// the executable starts it, so that the secure channel, the dispatcher's
// checks, the session check and every registered handler see it.
//
// Input: two bytes of reply buffer size, one byte of options (bits 0-1 the
// channel 1 to 4; bit 2 a client without session, else one that holds the
// session of the request's header), then the request. The target checks what
// the dispatcher promises: a reply that was sent lies inside its buffer,
// carries the request's protocol, and, for a standard request, the request's
// group with the reply flag, its service and session (0 where its header is
// too short to hold them), and content that is a well-formed tag sequence.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "CmpBinTagUtil.h"
#include "CmpSrv.h"
#include "FuzzDevice.h"

namespace {

// Settings are not written, so that the configuration file does not grow
// from request to request.
const char* const kConfig = "[CmpSettings]\nIsWriteProtected=1\n\n[Test]\nValue=1\n";
constexpr RTS_UI32 kHeaderSize = BTAG_SERVICE_HEADER_SIZE;

void CheckTags(RTS_UI8* content, RTS_UI32 size) {
  BTAG_READER reader;
  FUZZ_CHECK(BTagReaderInit(&reader, content, size) == ERR_OK);
  for (int steps = 0; steps < 100000; steps++) {
    RTS_I32 status = 0;
    FUZZ_CHECK(BTagReaderMoveNext(&reader, &status) == ERR_OK);
    if (status == BTAG_STATUS_END_OF_DATA) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 65536) return 0;
  FuzzRuntimeStart(kConfig);
  const RTS_UI32 replySize = static_cast<RTS_UI32>(data[0] | data[1] << 8);
  const RTS_UI16 channel = static_cast<RTS_UI16>(1 + (data[2] & 3));
  const bool raw = (data[2] & 4) != 0;
  const std::vector<RTS_UI8> request(data + 3, data + size);
  const SrvChannelExchange x = raw ? SrvTestChannelExchange(channel, request, replySize)
                                   : SrvTestChannelExchangeInSession(channel, request, replySize);
  if (!x.answered) return 0;
  FUZZ_CHECK(replySize >= kHeaderSize && x.replySize >= kHeaderSize && x.replySize <= replySize);
  SERVICE_HEADER answer, asked = {};
  memcpy(&answer, x.reply.data(), kHeaderSize);
  FUZZ_CHECK(answer.ulContentSize == x.replySize - kHeaderSize);
  memcpy(&asked, request.data(), request.size() < kHeaderSize ? request.size() : kHeaderSize);
  // A field that the request's header size does not cover is 0.
  const size_t covered = asked.usHeaderSize + offsetof(SERVICE_HEADER, usServiceGroup);
  if (covered < kHeaderSize) memset(reinterpret_cast<RTS_UI8*>(&asked) + covered, 0, kHeaderSize - covered);
  FUZZ_CHECK(answer.usProtocolId == asked.usProtocolId);
  if (asked.usProtocolId != SERVICE_HEADER_PROTOCOL_ID) return 0;
  FUZZ_CHECK(answer.usServiceGroup == (asked.usServiceGroup | SERVICE_HEADER_REPLY_FLAG));
  FUZZ_CHECK(answer.usServiceId == asked.usServiceId && answer.ulSessionId == asked.ulSessionId);
  std::vector<RTS_UI8> content(x.reply.begin() + kHeaderSize, x.reply.begin() + x.replySize);
  CheckTags(content.data(), static_cast<RTS_UI32>(content.size()));
  return 0;
}
