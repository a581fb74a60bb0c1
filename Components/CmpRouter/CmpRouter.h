// Router: moves router packets between the block drivers' network interfaces
// and the node's own layer-4 services.
//
// The router is not built yet. This header holds the address forms and the
// operations that the channel layer sends and sizes its packets with.
//
// Address words are byte strings: each word is two bytes in network order and
// addresses are compared and copied byte by byte. ROUTER_ADDRESS points into
// a packet that need not be aligned, so its words are never read as RTS_UI16.
#pragma once

#include "CM.h"

#define CMPID_CmpRouter 0x18u

#define ROUTER_MAX_PACKET_SIZE 512u
#define MAX_NODEADDR_LEN 15u
#define MAX_NETADDR_LEN 8u

// Address types (they hold for both addresses of a packet).
#define AT_ABSOLUTE 0u
#define AT_RELATIVE 1u

// Layer-4 service ids.
#define ROUTER_SERVICE_CHANNEL 64u

#define ERR_NET_PACKET_TOO_SHORT 288u  // too short for the receiving layer

// A node address as components and IEC libraries hold it.
typedef struct {
  RTS_UI32 nLength;  // in words, at most MAX_NODEADDR_LEN
  RTS_UI16 address[MAX_NODEADDR_LEN];
} NODEADDRESS;

// An address as the router's operations take it, passed by value.
typedef struct {
  RTS_UI32 type;             // AT_ABSOLUTE or AT_RELATIVE
  RTS_I32 iRelativeOffset;   // in words; 0 for absolute addresses
  RTS_UI32 nLength;          // in words
  const RTS_UI16* pAddress;  // the words (byte strings, maybe unaligned)
} ROUTER_ADDRESS;

#ifdef __cplusplus
extern "C" {
#endif

// Builds a packet of this node and routes it. bQueue 1 lets the router queue
// it while the driver has no free send buffer. ERR_MSGSIZE when it does not
// fit ROUTER_MAX_PACKET_SIZE.
RTS_RESULT RouterSend(RTS_HANDLE hRouter, ROUTER_ADDRESS receiver, RTS_UI8 byServiceId, RTS_UI8 byMessageId,
                      RTS_UI32 ulPriority, const RTS_UI8* pData, RTS_UI32 ulSize, RTS_UI32 bQueue);
// The largest payload a packet to the receiver carries; ERR_MSGSIZE with 0.
RTS_RESULT RouterGetMaxPayload(RTS_HANDLE hRouter, ROUTER_ADDRESS receiver, RTS_UI16* pusMaxPayload);
// The largest payload with that many address words in the header.
RTS_RESULT RouterGetMaxBlockSize(RTS_HANDLE hRouter, RTS_UI32 ulAddressWords, RTS_UI16* pusMaxBlockSize);
// The receiver's length plus the own address length; ERR_FAILED below 2.
RTS_RESULT RouterGetAddressWords(RTS_HANDLE hRouter, ROUTER_ADDRESS receiver, RTS_UI8* pbyWords);

#ifdef __cplusplus
}
#endif
