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

// The translated packet, written straight into its buffer: the fixed part
// of the old header (header byte 5 with the new lengths), the new receiver
// (its first byte's index nibble cleared when bClearNibble), then the new
// sender: T's own address, a zero word when S's address cannot share its
// last word with the nibble, the old sender, with the nibble O + S in the
// high nibble of the byte after T's own address; padding; the old payload.
RTS_RESULT WriteTranslation(const ROUTER_INSTANCE* s, const ROUTER_INSTANCE* t, const RTS_UI8* pPacket, RTS_UI32 ulSize,
                            RTS_UI32 ulHeaderSize, const RTS_UI8* pReceiver, RTS_UI32 ulReceiverWords,
                            bool bClearNibble, const ROUTER_ADDRESS& sender, ROUTER_TRANSLATION* pOut) {
  const RTS_UI32 own = t->ownAddress.nLength;
  const RTS_UI32 extra = RouterCanShareLastWord(s) ? 0 : 1;
  if (own > MAX_NODEADDR_LEN || sender.nLength > MAX_NODEADDR_LEN || ulReceiverWords > MAX_NODEADDR_LEN)
    return ERR_FAILED;
  const RTS_UI32 senderWords = own + extra + sender.nLength;
  // The nibble needs a byte behind T's own address.
  if (senderWords > MAX_NODEADDR_LEN || senderWords == own) return ERR_FAILED;
  const RTS_UI32 headerLength = 2u * (pPacket[1] & ROUTER_HEADER_LENGTH_MASK);
  if (headerLength > ulHeaderSize || ulHeaderSize > ulSize || ulSize < sizeof(ROUTERPKGHEADER2)) return ERR_FAILED;
  const RTS_UI32 addressEnd = headerLength + 2u * (ulReceiverWords + senderWords);
  const RTS_UI32 headerSize = addressEnd % 4u == 2u ? addressEnd + 2u : addressEnd;
  const RTS_UI32 payload = ulSize - ulHeaderSize;
  if (headerSize + payload > ROUTER_MAX_PACKET_SIZE) return ERR_FAILED;

  // Fixed-size copies where the source allows them (every well-formed
  // packet has 8 header bytes, every own address 15 words), which the
  // compiler inlines; the bytes beyond are written over below.
  RTS_UI8* out = pOut->abyPacket;
  memcpy(out, pPacket, sizeof(ROUTERPKGHEADER2));
  if (headerLength > sizeof(ROUTERPKGHEADER2))
    memcpy(out + sizeof(ROUTERPKGHEADER2), pPacket + sizeof(ROUTERPKGHEADER2), headerLength - sizeof(ROUTERPKGHEADER2));
  out[5] = static_cast<RTS_UI8>(ulReceiverWords | senderWords << ROUTER_SENDER_LENGTH_SHIFT);
  RTS_UI8* receiver = out + headerLength;
  if (ulReceiverWords) {
    memcpy(receiver, pReceiver, 2u * ulReceiverWords);
    if (bClearNibble) receiver[0] &= 0x0F;
  }
  RTS_UI8* newSender = receiver + 2u * ulReceiverWords;
  memcpy(newSender, t->ownAddress.address, sizeof t->ownAddress.address);
  RTS_UI8* behind = newSender + 2u * own;
  if (extra) behind[0] = behind[1] = 0;
  if (sender.nLength) memcpy(behind + 2u * extra, sender.pAddress, 2u * sender.nLength);
  const RTS_UI32 nibble = static_cast<RTS_UI32>(g_router.iParallelOffset + s->iIndex);
  behind[0] = static_cast<RTS_UI8>(behind[0] | nibble << ROUTER_INDEX_SHIFT);
  if (headerSize != addressEnd) out[addressEnd] = out[addressEnd + 1] = 0;
  memcpy(out + headerSize, pPacket + ulHeaderSize, payload);

  pOut->ulSize = headerSize + payload;
  pOut->ulHeaderSize = headerSize;
  pOut->receiver = {AT_ABSOLUTE, 0, ulReceiverWords, reinterpret_cast<const RTS_UI16*>(receiver)};
  pOut->sender = {AT_ABSOLUTE, 0, senderWords, reinterpret_cast<const RTS_UI16*>(newSender)};
  return ERR_OK;
}

// What both translations refuse: S's nibble beyond the 4 bits, relative
// addresses.
RTS_RESULT CheckTranslatable(const ROUTER_INSTANCE* s, const ROUTER_ADDRESS& receiver, const ROUTER_ADDRESS& sender) {
  if (g_router.iParallelOffset + s->iIndex >= static_cast<RTS_I32>(ROUTER_INDEX_NIBBLES)) return ERR_FAILED;
  if (receiver.type != AT_ABSOLUTE || sender.type != AT_ABSOLUTE) return ERR_UNAVAILABLE;
  return ERR_OK;
}

}  // namespace

RTS_RESULT RouterTranslateUnicast(const ROUTER_INSTANCE* s, const ROUTER_INSTANCE* t, const RTS_UI8* pPacket,
                                  RTS_UI32 ulSize, RTS_UI32 ulHeaderSize, const ROUTER_ADDRESS& receiver,
                                  const ROUTER_ADDRESS& sender, ROUTER_TRANSLATION* pOut) {
  const RTS_RESULT result = CheckTranslatable(s, receiver, sender);
  if (result != ERR_OK) return result;
  // The receiver is S's own address, the part of T and the rest.
  const RTS_UI32 own = s->ownAddress.nLength;
  const RTS_UI8* bytes = reinterpret_cast<const RTS_UI8*>(receiver.pAddress);
  if (receiver.nLength > MAX_NODEADDR_LEN || receiver.nLength <= own || !RouterBeginsWith(bytes, s->ownAddress))
    return ERR_FAILED;
  const bool share = RouterCanShareLastWord(t);
  const RTS_UI32 dropped = own + (share ? 0 : 1);
  // Nothing left would make the packet a broadcast in T.
  if (receiver.nLength <= dropped) return ERR_FAILED;
  return WriteTranslation(s, t, pPacket, ulSize, ulHeaderSize, bytes + 2u * dropped, receiver.nLength - dropped, share,
                          sender, pOut);
}

RTS_RESULT RouterTranslateBroadcast(const ROUTER_INSTANCE* s, const ROUTER_INSTANCE* t, const RTS_UI8* pPacket,
                                    RTS_UI32 ulSize, RTS_UI32 ulHeaderSize, const ROUTER_ADDRESS& receiver,
                                    const ROUTER_ADDRESS& sender, ROUTER_TRANSLATION* pOut) {
  const RTS_RESULT result = CheckTranslatable(s, receiver, sender);
  if (result != ERR_OK) return result;
  if (receiver.nLength != 0) return ERR_FAILED;
  return WriteTranslation(s, t, pPacket, ulSize, ulHeaderSize, nullptr, 0, false, sender, pOut);
}
