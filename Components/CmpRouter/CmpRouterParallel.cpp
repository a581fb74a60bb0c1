// Parallel routing: the translation of a packet that passes from one router
// instance of this node (S) to another (T).
//
// Below S's own address, the index nibble O + T (O the first parallel-router
// offset) names instance T, either ORed into the first byte of the part
// that follows or in a word of its own when T's main-network address leaves
// no room for it in its last word. The translation takes S's own address
// and the nibble off the receiver, and puts T's own address and the nibble
// O + S in front of the sender (with a zero word of its own when S's
// address leaves no room), so that an answer routed in T comes back the
// same way. Every translation is written into a buffer of its own: the
// packet grows by the sender's new words, more than the buffer the packet
// came in may hold.
#include <string.h>

#include "CmpRouterInternal.h"

namespace {

struct ADDRESS_WORDS {
  RTS_UI8 bytes[2 * MAX_NODEADDR_LEN];
  RTS_UI32 words;
};

// The sender as instance T passes it on: T's own address, a zero word when
// S's address cannot share its last word with the nibble, the old sender;
// the nibble O + S in the high nibble of the byte after T's own address.
RTS_RESULT TranslateSender(const ROUTER_INSTANCE* s, const ROUTER_INSTANCE* t, ROUTER_ADDRESS sender,
                           ADDRESS_WORDS* pOut) {
  const RTS_UI32 own = t->ownAddress.nLength;
  const RTS_UI32 extra = RouterCanShareLastWord(s) ? 0 : 1;
  if (own > MAX_NODEADDR_LEN || sender.nLength > MAX_NODEADDR_LEN) return ERR_FAILED;
  const RTS_UI32 words = own + extra + sender.nLength;
  // The nibble needs a byte behind T's own address.
  if (words > MAX_NODEADDR_LEN || words == own) return ERR_FAILED;
  memcpy(pOut->bytes, t->ownAddress.address, 2u * own);
  memset(pOut->bytes + 2u * own, 0, 2u * extra);
  if (sender.nLength) memcpy(pOut->bytes + 2u * (own + extra), sender.pAddress, 2u * sender.nLength);
  const RTS_UI32 nibble = static_cast<RTS_UI32>(g_router.iParallelOffset + s->iIndex);
  pOut->bytes[2u * own] = static_cast<RTS_UI8>(pOut->bytes[2u * own] | nibble << ROUTER_INDEX_SHIFT);
  pOut->words = words;
  return ERR_OK;
}

// The packet with new addresses: the fixed part of its header (header byte 5
// with the new lengths), the addresses, padding, the old payload.
RTS_RESULT WriteTranslation(const RTS_UI8* pPacket, RTS_UI32 ulSize, RTS_UI32 ulHeaderSize,
                            const ADDRESS_WORDS& receiver, const ADDRESS_WORDS& sender, ROUTER_TRANSLATION* pOut) {
  const RTS_UI32 headerLength = 2u * (pPacket[1] & ROUTER_HEADER_LENGTH_MASK);
  if (receiver.words > MAX_NODEADDR_LEN || sender.words > MAX_NODEADDR_LEN || headerLength > ulHeaderSize ||
      ulHeaderSize > ulSize)
    return ERR_FAILED;
  const RTS_UI32 addressEnd = headerLength + 2u * (receiver.words + sender.words);
  const RTS_UI32 headerSize = addressEnd % 4u == 2u ? addressEnd + 2u : addressEnd;
  const RTS_UI32 payload = ulSize - ulHeaderSize;
  if (headerSize + payload > ROUTER_MAX_PACKET_SIZE) return ERR_FAILED;
  RTS_UI8* out = pOut->abyPacket;
  memcpy(out, pPacket, headerLength);
  out[5] = static_cast<RTS_UI8>(receiver.words | sender.words << ROUTER_SENDER_LENGTH_SHIFT);
  RTS_UI8* at = out + headerLength;
  memcpy(at, receiver.bytes, 2u * receiver.words);
  memcpy(at + 2u * receiver.words, sender.bytes, 2u * sender.words);
  memset(out + addressEnd, 0, headerSize - addressEnd);
  memcpy(out + headerSize, pPacket + ulHeaderSize, payload);
  pOut->ulSize = headerSize + payload;
  pOut->ulHeaderSize = headerSize;
  pOut->receiver = {AT_ABSOLUTE, 0, receiver.words, reinterpret_cast<const RTS_UI16*>(at)};
  pOut->sender = {AT_ABSOLUTE, 0, sender.words, reinterpret_cast<const RTS_UI16*>(at + 2u * receiver.words)};
  return ERR_OK;
}

// What both translations refuse: S's nibble beyond the 4 bits, relative
// addresses.
RTS_RESULT CheckTranslatable(const ROUTER_INSTANCE* s, ROUTER_ADDRESS receiver, ROUTER_ADDRESS sender) {
  if (g_router.iParallelOffset + s->iIndex >= static_cast<RTS_I32>(ROUTER_INDEX_NIBBLES)) return ERR_FAILED;
  if (receiver.type != AT_ABSOLUTE || sender.type != AT_ABSOLUTE) return ERR_UNAVAILABLE;
  return ERR_OK;
}

}  // namespace

RTS_RESULT RouterTranslateUnicast(const ROUTER_INSTANCE* s, const ROUTER_INSTANCE* t, const RTS_UI8* pPacket,
                                  RTS_UI32 ulSize, RTS_UI32 ulHeaderSize, ROUTER_ADDRESS receiver,
                                  ROUTER_ADDRESS sender, ROUTER_TRANSLATION* pOut) {
  RTS_RESULT result = CheckTranslatable(s, receiver, sender);
  if (result != ERR_OK) return result;
  // The receiver is S's own address, the part of T and the rest.
  const RTS_UI32 own = s->ownAddress.nLength;
  const RTS_UI8* bytes = reinterpret_cast<const RTS_UI8*>(receiver.pAddress);
  if (receiver.nLength > MAX_NODEADDR_LEN || receiver.nLength <= own ||
      memcmp(bytes, s->ownAddress.address, 2u * own) != 0)
    return ERR_FAILED;
  const bool share = RouterCanShareLastWord(t);
  const RTS_UI32 dropped = own + (share ? 0 : 1);
  // Nothing left would make the packet a broadcast in T.
  if (receiver.nLength <= dropped) return ERR_FAILED;
  ADDRESS_WORDS newReceiver, newSender;
  newReceiver.words = receiver.nLength - dropped;
  memcpy(newReceiver.bytes, bytes + 2u * dropped, 2u * newReceiver.words);
  if (share) newReceiver.bytes[0] &= 0x0F;
  result = TranslateSender(s, t, sender, &newSender);
  if (result != ERR_OK) return result;
  return WriteTranslation(pPacket, ulSize, ulHeaderSize, newReceiver, newSender, pOut);
}

RTS_RESULT RouterTranslateBroadcast(const ROUTER_INSTANCE* s, const ROUTER_INSTANCE* t, const RTS_UI8* pPacket,
                                    RTS_UI32 ulSize, RTS_UI32 ulHeaderSize, ROUTER_ADDRESS receiver,
                                    ROUTER_ADDRESS sender, ROUTER_TRANSLATION* pOut) {
  RTS_RESULT result = CheckTranslatable(s, receiver, sender);
  if (result != ERR_OK) return result;
  if (receiver.nLength != 0) return ERR_FAILED;
  ADDRESS_WORDS noReceiver, newSender;
  noReceiver.words = 0;
  result = TranslateSender(s, t, sender, &newSender);
  if (result != ERR_OK) return result;
  return WriteTranslation(pPacket, ulSize, ulHeaderSize, noReceiver, newSender, pOut);
}
