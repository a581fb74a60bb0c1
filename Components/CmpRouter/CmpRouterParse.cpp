// Parsing and admission of received router packets. Nothing here depends on
// the router's state.
#include "CmpRouter.h"

// Splits a received packet's header into receiver and sender addresses and then decides whether
// the packet may be processed. RouterParseHeader checks the sizes before it hands out addresses,
// so both lie inside the packet; they point into its buffer and hold only as long as that does.
// RouterAdmitPacket checks neither pointer nor size, so it has to follow a successful parse of the
// same packet.
RTS_RESULT RouterParseHeader(const RTS_UI8* pPacket, RTS_UI32 ulSize, ROUTER_ADDRESS* pReceiver,
                             ROUTER_ADDRESS* pSender, RTS_UI32* pulHeaderSize) {
  if (pPacket == nullptr || pReceiver == nullptr || pSender == nullptr) return ERR_PARAMETER;
  if (ulSize < ROUTER_MIN_PACKET_SIZE || ulSize > ROUTER_MAX_PACKET_SIZE) return ERR_FAILED;
  const ROUTERPKGHEADER* h = reinterpret_cast<const ROUTERPKGHEADER*>(pPacket);
  const RTS_UI32 headerLength = 2u * (h->byHeaderLengthHops & ROUTER_HEADER_LENGTH_MASK);
  // A longer header than the struct is accepted, which lets a broadcast header with its extra word
  // through; the addresses therefore start at headerLength, not at sizeof.
  if (headerLength < sizeof(ROUTERPKGHEADER) || h->byProtocolId != ROUTER_PROTOCOL_ID) return ERR_FAILED;

  const RTS_UI32 receiverWords = h->byAddressLengths & ROUTER_RECEIVER_LENGTH_MASK;
  const RTS_UI32 senderWords = h->byAddressLengths >> ROUTER_SENDER_LENGTH_SHIFT;
  RTS_UI32 headerSize = headerLength + 2u * (receiverWords + senderWords);
  // The sum is even, so the remainder is 0 or 2: 6 + 2 * (3 + 3) = 18 becomes 20.
  if (headerSize % 4u == 2u) headerSize += 2u;
  if (headerSize > ulSize) return ERR_FAILED;

  const RTS_UI32 type = (h->byFlags & ROUTER_FLAG_RELATIVE) ? AT_RELATIVE : AT_ABSOLUTE;
  RTS_I32 receiverOffset = 0;
  if (type == AT_RELATIVE) {
    // Bits 3-7 of byte 1 as a signed 5-bit number.
    receiverOffset = static_cast<RTS_I32>(h->byHeaderLengthHops >> ROUTER_HOPS_SHIFT);
    // 31 becomes -1 and 16 becomes -16, while 15 stays 15.
    if (receiverOffset >= 16) receiverOffset -= 32;
  }
  *pReceiver = {type, receiverOffset, receiverWords, reinterpret_cast<const RTS_UI16*>(pPacket + headerLength)};
  *pSender = {type, -receiverOffset, senderWords,
              reinterpret_cast<const RTS_UI16*>(pPacket + headerLength + 2u * receiverWords)};
  if (pulHeaderSize) *pulHeaderSize = headerSize;
  return ERR_OK;
}

RTS_BOOL RouterAdmitPacket(const RTS_UI8* pPacket, ROUTER_ADDRESS receiver, ROUTER_ADDRESS sender) {
  const ROUTERPKGHEADER* h = reinterpret_cast<const ROUTERPKGHEADER*>(pPacket);
  const RTS_UI32 service = h->byServiceId;
  if (sender.type == AT_RELATIVE)
    // Only an address notification that has reached its node.
    return service == ROUTER_SERVICE_ADDRESS_NOTIFICATION &&
           receiver.iRelativeOffset == static_cast<RTS_I32>(receiver.nLength);
  if (sender.nLength == 0) return FALSE;
  if (receiver.nLength != 0) return TRUE;
  // A broadcast or a message to the neighbours.
  if (service == ROUTER_SERVICE_NAME_REQUEST) return TRUE;
  // In an absolute header these bits hold the hop count, not an offset.
  const RTS_UI32 hops = h->byHeaderLengthHops >> ROUTER_HOPS_SHIFT;
  return (service == ROUTER_SERVICE_ADDRESS_REQUEST || service == ROUTER_SERVICE_ADDRESS_NOTIFICATION) && hops == 1;
}
