// Framing of router packets on a TCP connection and the address correction
// of received packets. Nothing here touches a socket or the driver's state.
#include <string.h>

#include "CmpBlkDrvTcpInternal.h"
#include "CmpChannelMgr.h"

namespace {

// Bytes are combined by value, so neither the host's byte order nor the alignment of p matters: 00
// 01 17 E8 reads as 0xE8170100. The cast before the shift keeps a top byte of 0x80 or more out of
// an int's sign bit.
RTS_UI32 ReadLe32(const RTS_UI8* p) {
  return static_cast<RTS_UI32>(p[0]) | static_cast<RTS_UI32>(p[1]) << 8 | static_cast<RTS_UI32>(p[2]) << 16 |
         static_cast<RTS_UI32>(p[3]) << 24;
}

void WriteLe32(RTS_UI8* p, RTS_UI32 v) {
  p[0] = static_cast<RTS_UI8>(v);
  p[1] = static_cast<RTS_UI8>(v >> 8);
  p[2] = static_cast<RTS_UI8>(v >> 16);
  p[3] = static_cast<RTS_UI8>(v >> 24);
}

// The length includes the 8-byte header, so 8 is refused, 9 to 520 pass and 521 would overrun a
// connection's receive buffer.
bool LengthValid(RTS_UI32 ulLength) {
  return ulLength >= BLKDRVTCP_MIN_FRAME_SIZE && ulLength <= BLKDRVTCP_MAX_FRAME_SIZE;
}

}  // namespace

RTS_UI32 BlkDrvTcpFrameMagic(const RTS_UI8* pBuffer) { return ReadLe32(pBuffer); }

RTS_UI32 BlkDrvTcpFrameLength(const RTS_UI8* pBuffer) { return ReadLe32(pBuffer + 4); }

// Asks for the rest of the header first and then for the rest of the frame, so a read never takes
// bytes of the next frame. With 3 bytes in, 5 are wanted; with a complete header giving length 17,
// 9 are.
RTS_UI32 BlkDrvTcpFrameWanted(const RTS_UI8* pBuffer, RTS_I32 iFill) {
  if (iFill < 0) return 0;
  const RTS_UI32 fill = static_cast<RTS_UI32>(iFill);
  if (fill < BLKDRVTCP_HEADER_SIZE) return BLKDRVTCP_HEADER_SIZE - fill;
  // Only a checked length decides how much more is read.
  const RTS_UI32 length = BlkDrvTcpFrameLength(pBuffer);
  // Testing fill against length keeps the subtraction below from wrapping.
  if (BlkDrvTcpFrameMagic(pBuffer) != BLKDRVTCP_MAGIC || !LengthValid(length) || fill >= length) return 0;
  return length - fill;
}

// The header is judged as a whole, so a wrong magic is not reported before the eighth byte.
BLKDRVTCP_FRAME_STATE BlkDrvTcpFrameCheck(const RTS_UI8* pBuffer, RTS_I32 iFill) {
  if (iFill < static_cast<RTS_I32>(BLKDRVTCP_HEADER_SIZE)) return BLKDRVTCP_FRAME_INCOMPLETE;
  if (BlkDrvTcpFrameMagic(pBuffer) != BLKDRVTCP_MAGIC) return BLKDRVTCP_FRAME_BAD_MAGIC;
  const RTS_UI32 length = BlkDrvTcpFrameLength(pBuffer);
  if (!LengthValid(length)) return BLKDRVTCP_FRAME_BAD_LENGTH;
  return static_cast<RTS_UI32>(iFill) >= length ? BLKDRVTCP_FRAME_COMPLETE : BLKDRVTCP_FRAME_INCOMPLETE;
}

// pBuffer needs room for ulSize + 8 bytes; a result of 0 means nothing was written.
RTS_UI32 BlkDrvTcpFrameWrite(RTS_UI8* pBuffer, const RTS_UI8* pPacket, RTS_UI32 ulSize) {
  if (pBuffer == nullptr || pPacket == nullptr || ulSize == 0 || ulSize > ROUTER_MAX_PACKET_SIZE) return 0;
  const RTS_UI32 frameSize = ulSize + BLKDRVTCP_HEADER_SIZE;
  WriteLe32(pBuffer, BLKDRVTCP_MAGIC);
  WriteLe32(pBuffer + 4, frameSize);
  memcpy(pBuffer + BLKDRVTCP_HEADER_SIZE, pPacket, ulSize);
  return frameSize;
}

// The checks come before both copies, so a refused packet stays unchanged. NET_ADDRESS counts
// bytes, the packet 16-bit words: 6 bytes need 3 words, and words beyond them are kept.
RTS_RESULT BlkDrvTcpCorrectAddresses(RTS_UI8* pPacket, RTS_UI32 ulSize, const NET_ADDRESS* pOwn,
                                     const NET_ADDRESS* pPeer) {
  ROUTER_ADDRESS receiver, sender;
  if (RouterParseHeader(pPacket, ulSize, &receiver, &sender, nullptr) != ERR_OK) return ERR_FAILED;
  if (pOwn->nLength > MAX_NETADDR_LEN || pOwn->nLength > 2u * receiver.nLength) return ERR_FAILED;
  if (pPeer->nLength > MAX_NETADDR_LEN || pPeer->nLength > 2u * sender.nLength) return ERR_FAILED;
  // The address pointers lie inside the packet (the parse checked it).
  RTS_UI8* receiverBytes = pPacket + (reinterpret_cast<const RTS_UI8*>(receiver.pAddress) - pPacket);
  RTS_UI8* senderBytes = pPacket + (reinterpret_cast<const RTS_UI8*>(sender.pAddress) - pPacket);
  memcpy(receiverBytes, pOwn->address, pOwn->nLength);
  memcpy(senderBytes, pPeer->address, pPeer->nLength);
  return ERR_OK;
}

RTS_BOOL BlkDrvTcpOpensConnection(const RTS_UI8* pPacket, RTS_UI32 ulSize) {
  ROUTER_ADDRESS receiver, sender;
  RTS_UI32 headerSize = 0;
  if (pPacket == nullptr || RouterParseHeader(pPacket, ulSize, &receiver, &sender, &headerSize) != ERR_OK) return 0;
  const auto* header = reinterpret_cast<const ROUTERPKGHEADER*>(pPacket);
  switch (header->byServiceId) {
    case ROUTER_SERVICE_ADDRESS_REQUEST:
    case ROUTER_SERVICE_NAME_REQUEST:
      return 1;
    case ROUTER_SERVICE_CHANNEL: {
      RTS_UI32 at = headerSize;
      // The prefix puts two bytes ahead of the channel-layer packet; the test of at below keeps
      // the remaining size from wrapping or being zero.
      if (header->byFlags & ROUTER_FLAG_PREFIX) at += 2;
      return at < ulSize && L4BaseIsClientPacket(pPacket + at, ulSize - at);
    }
    default:
      return 0;
  }
}
