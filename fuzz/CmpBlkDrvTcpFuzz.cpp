// Fuzz target of the TCP block driver's frame reassembly and address
// correction: a byte stream that arrives in pieces of any size.
//
// The first bytes of the input choose the piece sizes, the rest is the
// stream. The target feeds the pieces into a receive buffer of the driver's
// size, never more than the frame in progress wants, as the driver's receive
// does, and checks the frames it completes against a plain reading of the
// stream: the same frames in the same order, the stream refused at the same
// byte. Each completed packet goes through the address correction, which
// either leaves it untouched or puts both driver addresses at the start of
// addresses that hold them.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "CmpBlkDrvTcp.h"

#define FUZZ_CHECK(condition)  \
  do {                         \
    if (!(condition)) abort(); \
  } while (0)

namespace {

using Bytes = std::vector<RTS_UI8>;

RTS_UI32 Le32(const RTS_UI8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<RTS_UI32>(p[3]) << 24; }

// The frames of a stream read in one go, and whether the stream went bad.
void ReadPlain(const Bytes& stream, std::vector<Bytes>* frames, bool* bad) {
  size_t at = 0;
  *bad = false;
  while (stream.size() - at >= 8) {
    const RTS_UI32 magic = Le32(&stream[at]), length = Le32(&stream[at + 4]);
    if (magic != BLKDRVTCP_MAGIC || length < 9 || length > 520) {
      *bad = true;
      return;
    }
    if (stream.size() - at < length) return;
    frames->emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + length));
    at += length;
  }
}

void CheckCorrection(const Bytes& frame) {
  static const NET_ADDRESS own = {6, {0x2D, 0xDC, 127, 0, 0, 1}};
  static const NET_ADDRESS peer = {6, {0x30, 0x39, 10, 0, 0, 7}};
  const RTS_UI32 size = static_cast<RTS_UI32>(frame.size() - BLKDRVTCP_HEADER_SIZE);
  std::vector<RTS_UI8> packet(frame.begin() + BLKDRVTCP_HEADER_SIZE, frame.end());
  const Bytes before = packet;
  if (BlkDrvTcpCorrectAddresses(packet.data(), size, &own, &peer) != ERR_OK) {
    FUZZ_CHECK(packet == before);
    return;
  }
  ROUTER_ADDRESS receiver, sender;
  FUZZ_CHECK(RouterParseHeader(packet.data(), size, &receiver, &sender, nullptr) == ERR_OK);
  FUZZ_CHECK(memcmp(receiver.pAddress, own.address, 6) == 0);
  FUZZ_CHECK(memcmp(sender.pAddress, peer.address, 6) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t pieceCount = 1 + data[0] % 16;
  if (size < 1 + pieceCount) return 0;
  std::vector<size_t> pieces(data + 1, data + 1 + pieceCount);
  for (size_t& p : pieces) p = p == 0 ? 600 : p;  // 0 stands for "all that waits"
  const Bytes stream(data + 1 + pieceCount, data + size);

  std::vector<Bytes> expected;
  bool expectBad = false;
  ReadPlain(stream, &expected, &expectBad);

  // The driver's buffer, as a block of exactly its size.
  std::vector<RTS_UI8> buffer(BLKDRVTCP_MAX_FRAME_SIZE);
  RTS_I32 fill = 0;
  size_t at = 0, piece = 0;
  std::vector<Bytes> frames;
  bool bad = false;
  while (at < stream.size() && !bad) {
    size_t arriving = std::min(pieces[piece++ % pieces.size()], stream.size() - at);
    while (arriving > 0 && !bad) {
      const RTS_UI32 wanted = BlkDrvTcpFrameWanted(buffer.data(), fill);
      FUZZ_CHECK(wanted > 0 && static_cast<size_t>(fill) + wanted <= buffer.size());
      const size_t take = std::min<size_t>(arriving, wanted);
      memcpy(buffer.data() + fill, stream.data() + at, take);
      fill += static_cast<RTS_I32>(take);
      at += take;
      arriving -= take;
      switch (BlkDrvTcpFrameCheck(buffer.data(), fill)) {
        case BLKDRVTCP_FRAME_COMPLETE:
          frames.emplace_back(buffer.begin(), buffer.begin() + fill);
          FUZZ_CHECK(BlkDrvTcpFrameLength(buffer.data()) == static_cast<RTS_UI32>(fill));
          CheckCorrection(frames.back());
          fill = 0;
          break;
        case BLKDRVTCP_FRAME_INCOMPLETE:
          break;
        default:
          FUZZ_CHECK(fill == static_cast<RTS_I32>(BLKDRVTCP_HEADER_SIZE));
          bad = true;
      }
    }
  }
  FUZZ_CHECK(frames == expected);
  FUZZ_CHECK(bad == expectBad);
  return 0;
}
