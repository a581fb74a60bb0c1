// Router: moves router packets between the block drivers' network interfaces
// and the node's own layer-4 services.
//
// A router packet is a small header (ROUTERPKGHEADER, or ROUTERPKGHEADER2 for a
// broadcast), the receiver's and the sender's node address as 16-bit words, and
// the payload of one layer-4 service. The router keeps up to
// ROUTER_MAX_INSTANCES router instances; each has one main network interface,
// through which it reaches its parent and the rest of the network, and up to
// ROUTER_MAX_SUBNETS subnet interfaces. Block drivers register their interfaces
// (RouterRegisterNetworkInterface) and hand every packet they receive to
// RouterHandleData; local services send with RouterSend. Each packet passes one
// routing step: local delivery, forwarding on one interface, or flooding as a
// broadcast.
//
// Address protocol (layer-4 services ROUTER_SERVICE_ADDRESS_REQUEST and
// ROUTER_SERVICE_ADDRESS_NOTIFICATION). A router instance learns its node
// address from its parent: it asks on its main network with an address
// request, and the parent answers on the subnet below it with an address
// notification (ROUTER_ADDRESS_NOTIFICATION) that carries the parent's own
// address and the prefix of that subnet; the instance's own address becomes
// the parent's address followed by the prefix and the main network's driver
// address. The communication cycle runs the address updates of every
// interface whose address update interval is not 0 (by default only
// interfaces of types other than NETIF_TYPE_TCP and NETIF_TYPE_UDP); an
// interface with interval 0 neither sends nor accepts address packets.
//
// Parallel instances. A node address continues below an instance's own
// address with an index nibble (the high nibble of the first following word): values
// below the first parallel-router offset name a subnet of that instance,
// the others another instance of this node. A packet for another instance
// is translated for it (its receiver loses the own address and the nibble,
// its sender gains the other instance's own address and the nibble of the
// instance it came from) and routed again there.
//
// Local receivers. The router hands packets for this node to the receiver of
// their layer-4 service, found by name through the component manager when the
// router starts (CH_INIT2), so that a service that is not part of the runtime
// leaves its packets unhandled (ERR_NET_SERVICE_NOT_HANDLED):
//   ROUTER_SERVICE_NAME_REQUEST  "NSServerHandleData"        PF_ROUTER_RECEIVER
//   ROUTER_SERVICE_NAME_ANSWER   "NSClientHandleData"        PF_ROUTER_RECEIVER_PREFIX
//   ROUTER_SERVICE_CHANNEL       "L4BaseHandleRouterPacket"  PF_ROUTER_RECEIVER_PREFIX
// A component offers its receiver by listing it in its export table under
// that name, e.g. CMP_EXPORT(L4BaseHandleRouterPacket,
// "L4BaseHandleRouterPacket", 0, CM_EXPORT_VERSION). The channel layer's
// receiver runs with the router lock released; it may call RouterSend.
//
// Address words are byte strings: each word is two bytes in network order and
// addresses are compared and copied byte by byte. ROUTER_ADDRESS points into
// a packet that need not be aligned, so its words are never read as RTS_UI16.
#pragma once

#include "CM.h"

#define CMPID_CmpRouter 0x18u
#define ROUTER_COMPONENT_NAME "CmpRouter"

// ---- Packets and addresses -------------------------------------------------

#define ROUTER_PROTOCOL_ID 0xC5u
#define ROUTER_MAX_PACKET_SIZE 512u
#define ROUTER_MIN_PACKET_SIZE 6u
#define ROUTER_HOP_COUNT_START 15u
#define ROUTER_DEFAULT_PRIORITY 1u
#define MAX_NODEADDR_LEN 15u
#define MAX_NETADDR_LEN 8u

// Address types (header byte 2 bit 4), for both addresses of a packet.
#define AT_ABSOLUTE 0u
#define AT_RELATIVE 1u

// Layer-4 service ids (header byte 3).
#define ROUTER_SERVICE_ADDRESS_REQUEST 1u
#define ROUTER_SERVICE_ADDRESS_NOTIFICATION 2u
#define ROUTER_SERVICE_NAME_REQUEST 3u
#define ROUTER_SERVICE_NAME_ANSWER 4u
#define ROUTER_SERVICE_CHANNEL 64u

// Header byte 1: bits 0-2 header length in words, bits 3-7 hop count
// (absolute) or relative offset (relative, signed 5 bits).
#define ROUTER_HEADER_LENGTH_MASK 0x07u
#define ROUTER_HOPS_SHIFT 3u
// Header byte 2.
#define ROUTER_FLAG_RELATIVE 0x10u
#define ROUTER_FLAG_PREFIX 0x20u
#define ROUTER_PRIORITY_SHIFT 6u
// Header byte 5: receiver length in the low nibble, sender length in the high.
#define ROUTER_RECEIVER_LENGTH_MASK 0x0Fu
#define ROUTER_SENDER_LENGTH_SHIFT 4u

// Results of the online layers beyond the common ones.
#define ERR_NET_PACKET_REFUSED 259u         // not admitted, no route, hop limit, invalid address
#define ERR_NET_OFFSET_BEYOND_ADDRESS 262u  // relative offset beyond the address
#define ERR_NET_PACKET_TOO_SHORT 288u       // too short for the receiving layer
#define ERR_NET_SERVICE_NOT_HANDLED 289u    // no receiver handles the service
#define ERR_NET_UNSUPPORTED_VERSION 290u

typedef struct {
  RTS_UI8 byProtocolId;        // ROUTER_PROTOCOL_ID
  RTS_UI8 byHeaderLengthHops;  // length in words | hop count or relative offset << 3
  RTS_UI8 byFlags;             // address type, prefix flag, priority << 6
  RTS_UI8 byServiceId;         // layer-4 service
  RTS_UI8 byMessageId;         // 0 from this node
  RTS_UI8 byAddressLengths;    // receiver words | sender words << 4
} ROUTERPKGHEADER;

// A broadcast: header length 4 words, no receiver, the broadcast id high
// byte first.
typedef struct {
  ROUTERPKGHEADER header;
  RTS_UI8 abyBroadcastId[2];
} ROUTERPKGHEADER2;

// A node address as components and IEC libraries hold it (36 bytes, also the
// IEC form).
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

// The address of a peer on one block driver's network, most significant byte
// first; length 0 is the broadcast of that network.
typedef struct {
  RTS_UI32 nLength;  // in bytes, at most MAX_NETADDR_LEN
  RTS_UI8 address[MAX_NETADDR_LEN];
} NET_ADDRESS;

// ---- Address protocol ------------------------------------------------------

// The payload of an address notification: 42 bytes, sent and read byte by byte.
#define ROUTER_NOTIFICATION_FORMAT 1u
#define ROUTER_NOTIFICATION_FREE_BITS_VALID 1u
#define ROUTER_NOTIFICATION_PREFIX_BITS 4u       // what this node sends: one index nibble
#define ROUTER_NOTIFICATION_MAX_PREFIX_BITS 32u  // the prefix field's 4 bytes
typedef struct {
  RTS_UI8 byFormat;                         // ROUTER_NOTIFICATION_FORMAT; others are ignored
  RTS_UI8 byFreeBitsValid;                  // ROUTER_NOTIFICATION_FREE_BITS_VALID: byFreeBits holds
  RTS_UI8 byReserved4;                      // 4, not evaluated
  RTS_UI8 byParentWords;                    // P: the sender's own address length in words
  RTS_UI8 abyParent[2 * MAX_NODEADDR_LEN];  // the sender's own address words, the rest 0
  RTS_UI8 abyPrefix[4];                     // index byte of the sending subnet (index << 4), then 0
  RTS_UI8 byPrefixBits;                     // B: significant bits of the prefix
  RTS_UI8 byFreeBits;                       // the sender's free address bits
  RTS_UI8 abyReserved[2];
} ROUTER_ADDRESS_NOTIFICATION;

// ---- Network interfaces ----------------------------------------------------

#define NETIF_NAME_SIZE 20u
#define NETIF_TYPE_TCP 1u
#define NETIF_TYPE_UDP 5u
#define ROUTER_INVALID_INTERFACE 0xFFFFFFFFu
#define ROUTER_MAINNET_SUBNET_INDEX 0xFFFFu

// The driver's send routine: ERR_OK sent, ERR_NO_BUFFER no free send buffer
// at the moment (the router may queue the packet), other values failure.
typedef RTS_RESULT (*PF_NETIF_SEND)(RTS_UI32 ulDriverHandle, NET_ADDRESS receiver, const RTS_UI8* pPacket,
                                    RTS_UI32 ulSize);

typedef struct {
  PF_NETIF_SEND pfSend;
  RTS_UI32 ulDriverHandle;       // passed back to the send routine
  RTS_UI32 ulMaxBlockSize;       // kept rounded down to a multiple of 32
  RTS_UI32 ulAddressBits;        // significant bits of the driver address
  RTS_UI32 ulReserved;           // 0
  NET_ADDRESS ownAddress;        // the interface's address on its network
  char szName[NETIF_NAME_SIZE];  // zero-terminated
  RTS_UI16 usType;               // NETIF_TYPE_*
  RTS_UI16 usReserved;           // 0
  RTS_UI32 ulReserved2;          // 0
} NETIF_REGISTRATION;

// ---- Local receivers -------------------------------------------------------

#define ROUTER_RECEIVER_NAME_REQUEST "NSServerHandleData"
#define ROUTER_RECEIVER_NAME_ANSWER "NSClientHandleData"
#define ROUTER_RECEIVER_CHANNEL "L4BaseHandleRouterPacket"

// hRouter: the receiving instance; ulInterface: the receiving interface's
// handle, ROUTER_INVALID_INTERFACE for a packet of this node; pData and
// ulSize: the payload, which stays the caller's. The prefix value is 0 unless
// the packet carried one (header flag ROUTER_FLAG_PREFIX).
typedef RTS_RESULT (*PF_ROUTER_RECEIVER)(RTS_HANDLE hRouter, RTS_UI32 ulInterface, RTS_UI8 byServiceId,
                                         RTS_UI8 byMessageId, ROUTER_ADDRESS sender, ROUTER_ADDRESS receiver,
                                         const RTS_UI8* pData, RTS_UI32 ulSize);
typedef RTS_RESULT (*PF_ROUTER_RECEIVER_PREFIX)(RTS_HANDLE hRouter, RTS_UI32 ulInterface, RTS_UI8 byServiceId,
                                                RTS_UI8 byMessageId, ROUTER_ADDRESS sender, ROUTER_ADDRESS receiver,
                                                const RTS_UI8* pData, RTS_UI32 ulSize, RTS_UI16 usPrefix);

// ---- Settings (section "CmpRouter") ----------------------------------------

#define ROUTER_SECTION "CmpRouter"
#define ROUTER_KEY_MAX_ROUTERS "MaxRouters"
#define ROUTER_KEY_LOOP_DETECTION "EnableLoopDetection"
#define ROUTER_KEY_PARALLEL_ROUTING "EnableParallelRouting"
// Per instance n and subnet m: "n.MainNet", "n.NumSubnets", "n.Name",
// "n.MainNet.AddressUpdateInterval", "n.Subnet.m.AddressUpdateInterval",
// "n.Subnet.m.Interface".
#define ROUTER_WORD_MAINNET "MainNet"
#define ROUTER_WORD_NUMSUBNETS "NumSubnets"
#define ROUTER_WORD_NAME "Name"
#define ROUTER_WORD_SUBNET "Subnet"
#define ROUTER_WORD_UPDATE_INTERVAL "AddressUpdateInterval"
#define ROUTER_WORD_INTERFACE "Interface"
// A configured main network of this name takes the first interface whose
// name begins with ROUTER_ETHER_PREFIX.
#define ROUTER_ANY_ETHER "ether x"
#define ROUTER_ETHER_PREFIX "ether "

#define ROUTER_MAX_INSTANCES 16
#define ROUTER_MAX_SUBNETS 15

// ---- Parameter records of the IEC exports ----------------------------------

typedef struct {
  char* pszName;
  RTS_RESULT* pResult;  // optional
  RTS_HANDLE RouterGetInstanceByName;
} routergetinstancebyname_struct;
typedef struct {
  RTS_HANDLE hRouter;
  char* pszName;
  RTS_UI32 nMaxLen;
  RTS_RESULT RouterGetName;
} routergetname_struct;
typedef struct {
  RTS_HANDLE hRouter;
  NODEADDRESS* pAddr;
  RTS_RESULT Result;
} routergetaddress_struct;  // routergethostaddress, routergetparentaddress

#ifdef __cplusplus
extern "C" {
#endif

// ---- Packet header (pure) --------------------------------------------------

// ERR_OK for a well-formed header, ERR_FAILED otherwise, ERR_PARAMETER for a
// null packet or output. The address outputs point into the packet;
// pulHeaderSize may be null.
RTS_RESULT RouterParseHeader(const RTS_UI8* pPacket, RTS_UI32 ulSize, ROUTER_ADDRESS* pReceiver,
                             ROUTER_ADDRESS* pSender, RTS_UI32* pulHeaderSize);
// Whether a parsed packet is admitted to the routing step (by its address
// types, lengths, service and hop count).
RTS_BOOL RouterAdmitPacket(const RTS_UI8* pPacket, ROUTER_ADDRESS receiver, ROUTER_ADDRESS sender);
// Base size (sizeof(ROUTERPKGHEADER) or sizeof(ROUTERPKGHEADER2)) plus both
// addresses, padded to a multiple of 4.
RTS_UI32 CalculateHeaderSizeByAddressLength(RTS_UI32 ulAddressWords, RTS_UI32 ulBaseSize);
// The same for a receiver and the instance's own address as sender.
RTS_UI32 CalculateHeaderSize(RTS_HANDLE hRouter, ROUTER_ADDRESS receiver, RTS_UI32 ulBaseSize);
// Writes a ROUTERPKGHEADER with both addresses into pBuffer (at least
// ROUTER_MAX_PACKET_SIZE bytes): ERR_OK, ERR_NET_OFFSET_BEYOND_ADDRESS for a
// relative offset beyond an address, ERR_PARAMETER for bad arguments. The
// sender output points into pBuffer.
RTS_RESULT InitializeHeader(RTS_UI8* pBuffer, RTS_HANDLE hRouter, ROUTER_ADDRESS receiver, RTS_UI8 byServiceId,
                            RTS_UI8 byMessageId, RTS_UI32 ulPriority, RTS_UI32* pulHeaderSize, ROUTER_ADDRESS* pSender);
RTS_RESULT InitializeBroadcastHeader(RTS_UI8* pBuffer, RTS_HANDLE hRouter, RTS_UI8 byServiceId, RTS_UI8 byMessageId,
                                     RTS_UI32 ulPriority, RTS_UI32* pulHeaderSize, ROUTER_ADDRESS* pSender);
// A broadcast id, never 0.
RTS_UI16 RouterMakeBroadcastId(RTS_HANDLE hRouter);

// ---- Interfaces --------------------------------------------------------------

// ERR_OK; ERR_DUPLICATE when an interface of that name is registered now (its
// handle returned); ERR_PARAMETER for bad arguments or an invalid address
// (handle all ones); ERR_TYPE_MISMATCH for a TCP interface that would become
// a subnet; ERR_NO_OBJECT when no instance takes it; ERR_FAILED when the own
// address cannot be formed; ERR_NOT_INITIALISED before the router started.
RTS_RESULT RouterRegisterNetworkInterface(const NETIF_REGISTRATION* pRegistration, RTS_UI32* pulInterfaceHandle);
RTS_RESULT RouterUnregisterNetworkInterface(RTS_UI32 ulInterfaceHandle);
// Every received packet; the buffer stays the caller's, the router may rewrite
// header bytes in place. ERR_OK (also for dropped packets), ERR_NOT_INITIALISED.
RTS_RESULT RouterHandleData(RTS_UI32 ulInterfaceHandle, NET_ADDRESS sender, RTS_UI8* pPacket, RTS_UI32 ulSize,
                            RTS_UI32 ulReserved);
RTS_RESULT RouterGetInterfaceType(RTS_UI32 ulInterfaceHandle, RTS_UI8* pbyType);

// ---- Sending and sizes -----------------------------------------------------

// Builds a packet of this node and routes it. bQueue 1 lets the router queue
// it while the driver has no free send buffer. ERR_MSGSIZE when it does not
// fit ROUTER_MAX_PACKET_SIZE; ERR_PARAMETER for a broadcast of another service
// than ROUTER_SERVICE_NAME_REQUEST.
RTS_RESULT RouterSend(RTS_HANDLE hRouter, ROUTER_ADDRESS receiver, RTS_UI8 byServiceId, RTS_UI8 byMessageId,
                      RTS_UI32 ulPriority, const RTS_UI8* pData, RTS_UI32 ulSize, RTS_UI32 bQueue);
RTS_RESULT RouterGetMaxPayload(RTS_HANDLE hRouter, ROUTER_ADDRESS receiver, RTS_UI16* pusMaxPayload);
RTS_RESULT RouterGetMaxBlockSize(RTS_HANDLE hRouter, RTS_UI32 ulAddressWords, RTS_UI16* pusMaxBlockSize);
RTS_RESULT RouterGetAddressWords(RTS_HANDLE hRouter, ROUTER_ADDRESS receiver, RTS_UI8* pbyWords);

// ---- Instances -------------------------------------------------------------

// NULL names instance 0. The instance handle is the address of the instance's
// record; NULL and RTS_INVALID_HANDLE stand for instance 0 where noted.
RTS_RESULT RouterGetInstanceByName(const char* pszName, RTS_HANDLE* phRouter);
RTS_RESULT RouterGetName(RTS_HANDLE hRouter, char* pszName, RTS_UI32 ulSize);
RTS_RESULT RouterGetOwnAddress(RTS_HANDLE hRouter, NODEADDRESS* pAddress);
RTS_RESULT RouterGetParentAddress(RTS_HANDLE hRouter, NODEADDRESS* pAddress);
// The address bits an instance may hand on below it: with a parent, the
// free bits the parent assigned; without, the bits of the own address that
// the main network's driver address leaves unused.
RTS_RESULT RouterGetFreeAddressBits(RTS_HANDLE hRouter, RTS_UI8* pbyFreeBits);
// Interface type 0: the own address of instance 0. A driver type: the node
// address of the peer with that driver address behind the first registered
// interface of the type (with "EnableParallelRouting" 0 only instance 0's):
// ERR_OK; ERR_FAILED when no interface of the type with these significant
// bits exists or the address does not fit MAX_NODEADDR_LEN words;
// ERR_PARAMETER without bits, driver address or output;
// ERR_NOT_INITIALISED before the router started.
RTS_RESULT RouterBuildNodeAddress(RTS_UI16 usInterfaceType, RTS_UI8 bySignificantBits,
                                  const NET_ADDRESS* pDriverAddress, NODEADDRESS* pAddress);

// ---- Exports for IEC code --------------------------------------------------

void routergetinstancebyname(routergetinstancebyname_struct* p);
void routergetname(routergetname_struct* p);
void routergethostaddress(routergetaddress_struct* p);
void routergetparentaddress(routergetaddress_struct* p);

RTS_RESULT CmpRouterEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
static_assert(sizeof(ROUTERPKGHEADER) == 6 && sizeof(ROUTERPKGHEADER2) == 8, "router headers are 6 and 8 bytes");
static_assert(sizeof(NODEADDRESS) == 36 && offsetof(NODEADDRESS, address) == 4, "the node address is 36 bytes");
static_assert(sizeof(NET_ADDRESS) == 12, "the network address is a length and 8 bytes");
static_assert(sizeof(ROUTER_ADDRESS_NOTIFICATION) == 42 && offsetof(ROUTER_ADDRESS_NOTIFICATION, abyPrefix) == 34 &&
                  offsetof(ROUTER_ADDRESS_NOTIFICATION, byPrefixBits) == 38 &&
                  offsetof(ROUTER_ADDRESS_NOTIFICATION, byFreeBits) == 39,
              "the address notification is 42 bytes");
#endif
