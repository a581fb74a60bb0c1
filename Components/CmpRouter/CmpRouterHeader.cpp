// Building the headers of packets this node sends, their sizes, and the
// broadcast id.
#include <string.h>

#include "CMUtils.h"
#include "CmpChecksum.h"
#include "CmpRouterInternal.h"
#include "SysTime.h"

namespace {

// Writes the headers of unicast and broadcast packets into the caller's buffer: the fixed part,
// the receiver words, sender words from the instance's own address, then padding. The size
// functions work out the length without writing, and both builders compare their final offset with
// CalculateHeaderSize, so a change of layout has to be made in both places. A broadcast has no
// receiver words and carries an id made from the time and the own address. RouterMakeBroadcastId
// keeps the last id in g_router so that the next one can step past it.
const RTS_UI8* OwnBytes(const ROUTER_INSTANCE* r) { return reinterpret_cast<const RTS_UI8*>(r->ownAddress.address); }

// Pads the header to a multiple of 4 (addresses end on a multiple of 2).
RTS_UI32 PadHeader(RTS_UI8* pBuffer, RTS_UI32 ulOffset) {
  // Only a remainder of 2 needs handling, because the fixed part and the address words are all
  // even: 10 becomes 12, 12 stays. The buffer needs room for these two bytes as well.
  if (ulOffset % 4u == 2u) {
    pBuffer[ulOffset] = 0;
    pBuffer[ulOffset + 1] = 0;
    ulOffset += 2u;
  }
  return ulOffset;
}

}  // namespace

// ulAddressWords must already count receiver and sender together, as no own address is added here.
// A base of 8 with 3 words gives 14, padded to 16.
RTS_UI32 CalculateHeaderSizeByAddressLength(RTS_UI32 ulAddressWords, RTS_UI32 ulBaseSize) {
  RTS_UI32 ulHeaderSize = ulBaseSize + 2u * ulAddressWords;
  if (ulHeaderSize % 4u == 2u) ulHeaderSize += 2u;
  if ((ulHeaderSize % 2) != 0) CMUTL_ASSERT_PRINT(__FILE__, "(ulHeaderSize % 2) == 0");
  return ulHeaderSize;
}

RTS_UI32 CalculateHeaderSize(RTS_HANDLE hRouter, ROUTER_ADDRESS receiver, RTS_UI32 ulBaseSize) {
  const ROUTER_INSTANCE* r = RouterInstanceOf(hRouter);
  const RTS_UI32 own = r ? r->ownAddress.nLength : 0;
  RTS_UI32 words = receiver.nLength + own;
  if (receiver.type == AT_RELATIVE) {
    // As InitializeHeader writes it: a positive offset drops receiver words
    // and leaves no sender, a negative one sends that many own words.
    const RTS_I32 offset = receiver.iRelativeOffset;
    // With a receiver of 3 words, offset 2 leaves 1 word in the header, while offset -2 gives 3 +
    // 2 = 5. An offset beyond the receiver counts as 0 words here, where InitializeHeader returns
    // an error.
    if (offset > 0)
      words = static_cast<RTS_UI32>(offset) <= receiver.nLength ? receiver.nLength - static_cast<RTS_UI32>(offset) : 0;
    else words = receiver.nLength + static_cast<RTS_UI32>(-offset);
  }
  RTS_UI32 ulHeaderSize = ulBaseSize + 2u * words;
  if (ulHeaderSize % 4u == 2u) ulHeaderSize += 2u;
  if ((ulHeaderSize % 2) != 0) CMUTL_ASSERT_PRINT(__FILE__, "(ulHeaderSize % 2) == 0");
  return ulHeaderSize;
}

RTS_RESULT InitializeHeader(RTS_UI8* pBuffer, RTS_HANDLE hRouter, ROUTER_ADDRESS receiver, RTS_UI8 byServiceId,
                            RTS_UI8 byMessageId, RTS_UI32 ulPriority, RTS_UI32* pulHeaderSize,
                            ROUTER_ADDRESS* pSender) {
  ROUTER_INSTANCE* pRouter = RouterInstanceOf(hRouter);
  if (pBuffer == nullptr || pulHeaderSize == nullptr || pSender == nullptr || pRouter == nullptr) return ERR_PARAMETER;
  if (receiver.nLength > MAX_NODEADDR_LEN || (receiver.nLength != 0 && receiver.pAddress == nullptr))
    return ERR_PARAMETER;
  const RTS_UI32 ownWords = pRouter->ownAddress.nLength;

  memset(pBuffer, 0, sizeof(ROUTERPKGHEADER));
  pBuffer[0] = ROUTER_PROTOCOL_ID;
  RTS_UI8 hopsOrOffset = ROUTER_HOP_COUNT_START;
  RTS_UI32 senderWords = ownWords;
  if (receiver.type == AT_RELATIVE) {
    RTS_I32 offset = receiver.iRelativeOffset;
    if (offset > 0) {
      if (static_cast<RTS_UI32>(offset) > receiver.nLength) return ERR_NET_OFFSET_BEYOND_ADDRESS;
      receiver.pAddress =
          reinterpret_cast<const RTS_UI16*>(reinterpret_cast<const RTS_UI8*>(receiver.pAddress) + 2 * offset);
      receiver.nLength -= static_cast<RTS_UI32>(offset);
      offset = 0;
      // Cleared because the words are already gone: CalculateHeaderSize below would otherwise drop
      // them a second time. From 5 words and offset 2, 3 remain, but it would count 1. The
      // receiver is a copy, so the caller's address stays as it was.
      receiver.iRelativeOffset = 0;
    }
    // The sender is the last -offset words of the own address.
    if (static_cast<RTS_UI32>(-offset) > ownWords) return ERR_NET_OFFSET_BEYOND_ADDRESS;
    senderWords = static_cast<RTS_UI32>(-offset);
    // A relative packet carries the offset where an absolute one has its hop count, as a 5-bit
    // two's complement number: -2 becomes 30.
    hopsOrOffset = static_cast<RTS_UI8>(offset & 0x1F);
    pBuffer[2] = ROUTER_FLAG_RELATIVE;
  } else if (receiver.type != AT_ABSOLUTE) {
    return ERR_PARAMETER;
  }
  // The header length is stored in 2-byte units and covers the fixed part only, so a reader finds
  // the addresses at twice this value.
  pBuffer[1] = static_cast<RTS_UI8>(hopsOrOffset << ROUTER_HOPS_SHIFT | (sizeof(ROUTERPKGHEADER) / 2));
  pBuffer[2] = static_cast<RTS_UI8>(pBuffer[2] | (ulPriority & 0x3u) << ROUTER_PRIORITY_SHIFT);
  pBuffer[3] = byServiceId;
  pBuffer[4] = byMessageId;
  pBuffer[5] = static_cast<RTS_UI8>(receiver.nLength | senderWords << ROUTER_SENDER_LENGTH_SHIFT);

  RTS_UI32 ulOffset = sizeof(ROUTERPKGHEADER);
  if (receiver.nLength != 0) memcpy(pBuffer + ulOffset, receiver.pAddress, 2u * receiver.nLength);
  ulOffset += 2u * receiver.nLength;
  // Takes the tail of the own address: with 5 own words and 2 sender words the copy starts at byte
  // 6 and takes 4 bytes.
  memcpy(pBuffer + ulOffset, OwnBytes(pRouter) + 2u * (ownWords - senderWords), 2u * senderWords);
  // The sender handed back points into pBuffer and is valid only as long as that buffer is. For a
  // relative packet its offset is the receiver's with the sign turned: -2 gives 2, with 2 sender
  // words.
  if (receiver.type == AT_ABSOLUTE)
    *pSender = {AT_ABSOLUTE, 0, senderWords, reinterpret_cast<const RTS_UI16*>(pBuffer + ulOffset)};
  else
    *pSender = {AT_RELATIVE, static_cast<RTS_I32>(senderWords), senderWords,
                reinterpret_cast<const RTS_UI16*>(pBuffer + ulOffset)};
  ulOffset = PadHeader(pBuffer, ulOffset + 2u * senderWords);
  if (ulOffset != CalculateHeaderSize(pRouter, receiver, sizeof(ROUTERPKGHEADER)))
    CMUTL_ASSERT_PRINT(__FILE__, "ulOffset == CalculateHeaderSize(pRouter, addrReceiver, sizeof(ROUTERPKGHEADER))");
  *pulHeaderSize = ulOffset;
  return ERR_OK;
}

RTS_RESULT InitializeBroadcastHeader(RTS_UI8* pBuffer, RTS_HANDLE hRouter, RTS_UI8 byServiceId, RTS_UI8 byMessageId,
                                     RTS_UI32 ulPriority, RTS_UI32* pulHeaderSize, ROUTER_ADDRESS* pSender) {
  ROUTER_INSTANCE* pRouter = RouterInstanceOf(hRouter);
  if (pBuffer == nullptr || pulHeaderSize == nullptr || pSender == nullptr || pRouter == nullptr) return ERR_PARAMETER;
  const RTS_UI32 ownWords = pRouter->ownAddress.nLength;
  memset(pBuffer, 0, sizeof(ROUTERPKGHEADER2));
  pBuffer[0] = ROUTER_PROTOCOL_ID;
  pBuffer[1] = static_cast<RTS_UI8>(ROUTER_HOP_COUNT_START << ROUTER_HOPS_SHIFT | (sizeof(ROUTERPKGHEADER2) / 2));
  pBuffer[2] = static_cast<RTS_UI8>((ulPriority & 0x3u) << ROUTER_PRIORITY_SHIFT);
  pBuffer[3] = byServiceId;
  pBuffer[4] = byMessageId;
  // The receiver length in this byte stays 0, which is what makes the packet a broadcast.
  pBuffer[5] = static_cast<RTS_UI8>(ownWords << ROUTER_SENDER_LENGTH_SHIFT);
  // Each call uses up a new id, so building the header again for the same payload makes a
  // different broadcast to the loop detection.
  const RTS_UI16 id = RouterMakeBroadcastId(pRouter);
  pBuffer[6] = static_cast<RTS_UI8>(id >> 8);
  pBuffer[7] = static_cast<RTS_UI8>(id);
  RTS_UI32 ulOffset = sizeof(ROUTERPKGHEADER2);
  memcpy(pBuffer + ulOffset, OwnBytes(pRouter), 2u * ownWords);
  *pSender = {AT_ABSOLUTE, 0, ownWords, reinterpret_cast<const RTS_UI16*>(pBuffer + ulOffset)};
  ulOffset = PadHeader(pBuffer, ulOffset + 2u * ownWords);
  const ROUTER_ADDRESS addrReceiver = {AT_ABSOLUTE, 0, 0, nullptr};
  if (ulOffset != CalculateHeaderSize(pRouter, addrReceiver, sizeof(ROUTERPKGHEADER2)))
    CMUTL_ASSERT_PRINT(__FILE__, "ulOffset == CalculateHeaderSize(pRouter, addrReceiver, sizeof(ROUTERPKGHEADER2))");
  *pulHeaderSize = ulOffset;
  return ERR_OK;
}

RTS_UI16 RouterBroadcastIdAt(RTS_UI32 ulTimeMs, const NODEADDRESS* pOwnAddress) {
  RTS_UI8 block[4 + 2 * MAX_NODEADDR_LEN];
  block[0] = static_cast<RTS_UI8>(ulTimeMs);
  block[1] = static_cast<RTS_UI8>(ulTimeMs >> 8);
  block[2] = static_cast<RTS_UI8>(ulTimeMs >> 16);
  block[3] = static_cast<RTS_UI8>(ulTimeMs >> 24);
  RTS_UI32 words = pOwnAddress->nLength <= MAX_NODEADDR_LEN ? pOwnAddress->nLength : MAX_NODEADDR_LEN;
  memcpy(block + 4, pOwnAddress->address, 2u * words);
  const RTS_UI16 crc = CRC16Update(CRC16Init(), block, 4u + 2u * words);
  // 0 marks a free entry in the loop table, so it cannot serve as an id. A CRC of 0 is replaced by
  // the low time bits with bit 0 set, which is at least 1: time 0x12340000 gives 1.
  return crc != 0 ? crc : static_cast<RTS_UI16>((ulTimeMs & 0xFFFFu) | 1u);
}

RTS_UI16 RouterMakeBroadcastId(RTS_HANDLE hRouter) {
  const ROUTER_INSTANCE* r = RouterInstanceOf(hRouter);
  const NODEADDRESS none = {};
  const RTS_UI32 now = SysTimeGetMs();
  RTS_UI16 id = RouterBroadcastIdAt(now, r ? &r->ownAddress : &none);
  // Two broadcasts made in the same millisecond would carry the same id,
  // and every router (this node's first) would drop the second one as a
  // repetition: a later broadcast of that millisecond takes the id after
  // the previous one, and none takes an id the loop detection still holds.
  if (now == g_router.ulLastBroadcastTime && r == g_router.pLastBroadcastInstance)
    id = static_cast<RTS_UI16>(g_router.usLastBroadcastId + 1u);
  // The loop table holds 20 ids, and 0 is excluded too, so at most 21 values are barred and the 22
  // steps allowed here are enough to get past them. The cast wraps 0xFFFF to 0, which the loop
  // then skips.
  for (RTS_I32 tries = 0; tries <= ROUTER_LOOP_ENTRIES + 1 && (id == 0 || RouterBroadcastLive(id)); tries++)
    id = static_cast<RTS_UI16>(id + 1u);
  if (id == 0) id = 1;
  // The id is remembered after the stepping, so a third broadcast in the same millisecond
  // continues from the id really used, not from the CRC.
  g_router.ulLastBroadcastTime = now;
  g_router.usLastBroadcastId = id;
  g_router.pLastBroadcastInstance = r;
  return id;
}
