// Node address operations of the communication library.
#include "CmpCommunicationLib.h"

#include <string.h>

RTS_UI32 ComLibCompareNodeAddress(NODEADDRESS addr1, NODEADDRESS addr2) {
  // Checking the length before the compare bounds how far memcmp reads; two equal but oversized
  // lengths give 0.
  if (addr1.nLength != addr2.nLength || addr1.nLength > MAX_NODEADDR_LEN) return 0;
  // Lengths count 16-bit words, so length 3 compares 6 bytes and length 0 compares none and
  // matches.
  return memcmp(addr1.address, addr2.address, 2u * addr1.nLength) == 0 ? 1 : 0;
}

RTS_RESULT ComLibCopyAddressWords(RTS_UI16* pDestination, RTS_UI32* pulCapacity, const RTS_UI16* pSource,
                                  RTS_UI32 ulSourceLength) {
  if (pulCapacity == nullptr || *pulCapacity < ulSourceLength) return ERR_PARAMETER;
  if (ulSourceLength != 0 && (pDestination == nullptr || pSource == nullptr)) return ERR_PARAMETER;
  // memmove allows source and destination to overlap.
  if (ulSourceLength != 0) memmove(pDestination, pSource, 2u * static_cast<RTS_SIZE>(ulSourceLength));
  *pulCapacity = ulSourceLength;
  return ERR_OK;
}
