// Communication library: operations on node addresses (NODEADDRESS,
// CmpRouter.h) offered to other components.
#pragma once

#include "CM.h"
#include "CmpRouter.h"

#define CMPID_CmpCommunicationLib 0xCu

#ifdef __cplusplus
extern "C" {
#endif

// 1 when both lengths are equal and at most MAX_NODEADDR_LEN and the words are
// equal, else 0.
RTS_UI32 ComLibCompareNodeAddress(NODEADDRESS addr1, NODEADDRESS addr2);
// Copies ulSourceLength words when *pulCapacity (in words) holds them and sets
// *pulCapacity to ulSourceLength; ERR_PARAMETER when it does not (nothing is
// copied) or for null arguments.
RTS_RESULT ComLibCopyAddressWords(RTS_UI16* pDestination, RTS_UI32* pulCapacity, const RTS_UI16* pSource,
                                  RTS_UI32 ulSourceLength);

RTS_RESULT CmpCommunicationLibEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
