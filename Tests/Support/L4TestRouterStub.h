// Included by one source file of a test executable of the channel layer: the
// router's send and size operations as the channel layer sees them, with
// every packet captured in L4TestWire. This node's own address has 3 words.
#pragma once

#include "L4TestPeer.h"

namespace l4test {
constexpr RTS_UI32 kOwnWords = 3;
inline RTS_UI32 HeaderSizeFor(RTS_UI32 words) {
  const RTS_UI32 size = 6 + 2 * words;
  return size % 4 == 2 ? size + 2 : size;
}
}  // namespace l4test

extern "C" {

RTS_RESULT RouterSend(RTS_HANDLE, ROUTER_ADDRESS receiver, RTS_UI8, RTS_UI8, RTS_UI32, const RTS_UI8* pData,
                      RTS_UI32 ulSize, RTS_UI32 bQueue) {
  if (l4test::HeaderSizeFor(receiver.nLength + l4test::kOwnWords) + ulSize > ROUTER_MAX_PACKET_SIZE) return ERR_MSGSIZE;
  const RTS_RESULT result = L4TestWire::SendResult();
  if (result != ERR_OK) return result;
  const auto* words = reinterpret_cast<const RTS_UI8*>(receiver.pAddress);
  L4TestWire::Add(L4Sent{L4Bytes(words, words + 2 * receiver.nLength), L4Bytes(pData, pData + ulSize), bQueue});
  return ERR_OK;
}

RTS_RESULT RouterGetMaxPayload(RTS_HANDLE, ROUTER_ADDRESS receiver, RTS_UI16* pusMaxPayload) {
  *pusMaxPayload =
      static_cast<RTS_UI16>(ROUTER_MAX_PACKET_SIZE - l4test::HeaderSizeFor(receiver.nLength + l4test::kOwnWords));
  return ERR_OK;
}

RTS_RESULT RouterGetMaxBlockSize(RTS_HANDLE, RTS_UI32 ulAddressWords, RTS_UI16* pusMaxBlockSize) {
  const RTS_UI32 header = l4test::HeaderSizeFor(ulAddressWords);
  if (header >= ROUTER_MAX_PACKET_SIZE) {
    *pusMaxBlockSize = 0;
    return ERR_MSGSIZE;
  }
  *pusMaxBlockSize = static_cast<RTS_UI16>(ROUTER_MAX_PACKET_SIZE - header);
  return ERR_OK;
}

RTS_RESULT RouterGetAddressWords(RTS_HANDLE, ROUTER_ADDRESS receiver, RTS_UI8* pbyWords) {
  *pbyWords = static_cast<RTS_UI8>(receiver.nLength + l4test::kOwnWords);
  return *pbyWords < 2 ? ERR_FAILED : ERR_OK;
}

}  // extern "C"
