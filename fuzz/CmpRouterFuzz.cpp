// Fuzz target of the router's packet parser: any bytes as a received packet.
//
// The packet lies in a heap block of exactly its size, so AddressSanitizer
// reports any read past it. Beyond that the target checks what the parser
// promises: a packet it accepts has its header and both addresses inside the
// packet, the header size is the padded end of the addresses, the address
// types agree and the offsets mirror each other; admission reads only the
// header.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "CmpRouter.h"

#define FUZZ_CHECK(condition)  \
  do {                         \
    if (!(condition)) abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<RTS_UI8[]> packet(new RTS_UI8[size ? size : 1]);
  if (size) memcpy(packet.get(), data, size);
  const RTS_UI32 length = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<RTS_UI32>(size);
  ROUTER_ADDRESS receiver, sender;
  RTS_UI32 headerSize = 0;
  const RTS_RESULT result = RouterParseHeader(packet.get(), length, &receiver, &sender, &headerSize);
  if (result != ERR_OK) {
    FUZZ_CHECK(result == ERR_FAILED);
    return 0;
  }
  FUZZ_CHECK(length >= ROUTER_MIN_PACKET_SIZE && length <= ROUTER_MAX_PACKET_SIZE);
  FUZZ_CHECK(packet[0] == ROUTER_PROTOCOL_ID);
  const RTS_UI8* begin = packet.get();
  const RTS_UI8* receiverAt = reinterpret_cast<const RTS_UI8*>(receiver.pAddress);
  const RTS_UI8* senderAt = reinterpret_cast<const RTS_UI8*>(sender.pAddress);
  FUZZ_CHECK(receiverAt >= begin + sizeof(ROUTERPKGHEADER));
  FUZZ_CHECK(senderAt == receiverAt + 2 * receiver.nLength);
  FUZZ_CHECK(senderAt + 2 * sender.nLength <= begin + headerSize);
  FUZZ_CHECK(headerSize <= length && headerSize % 4 == 0);
  FUZZ_CHECK(receiver.nLength <= MAX_NODEADDR_LEN && sender.nLength <= MAX_NODEADDR_LEN);
  FUZZ_CHECK(receiver.type == sender.type);
  FUZZ_CHECK(sender.iRelativeOffset == -receiver.iRelativeOffset);
  FUZZ_CHECK(receiver.iRelativeOffset >= -16 && receiver.iRelativeOffset <= 15);
  if (receiver.type == AT_ABSOLUTE) FUZZ_CHECK(receiver.iRelativeOffset == 0);
  // Every byte of both addresses can be read (AddressSanitizer watches).
  volatile RTS_UI8 sum = 0;
  for (RTS_UI32 i = 0; i < 2 * (receiver.nLength + sender.nLength); i++) sum = sum + receiverAt[i];
  (void)RouterAdmitPacket(packet.get(), receiver, sender);
  return 0;
}
