// TCP block driver: carries router packets over TCP. It listens on "ListenPort"
// (BLKDRVTCP_DEFAULT_PORT) for connections from engineering tools and other
// nodes, opens connections itself when the router sends a client's packet
// to a peer it has no connection with (BlkDrvTcpOpensConnection), and puts
// an 8-byte header (BLKDRVTCP_HEADER) in front of every router packet. It is
// one network interface of the router, of type NETIF_TYPE_TCP, that can only
// be a main network.
//
// Every received packet gets the driver's own address and the peer's address
// written over the first 6 bytes of its receiver and sender addresses
// (CorrectAdresses), so that replies find their way back over the same
// connection. The driver's address on its network (NET_ADDRESS) is 6 bytes:
// the TCP port, high byte first, then the IPv4 address, first octet first.
#pragma once

#include "CM.h"
#include "CmpRouter.h"
#include "SysSocket.h"

#define CMPID_CmpBlkDrvTcp 0x30u
#define BLKDRVTCP_COMPONENT_NAME "CmpBlkDrvTcp"

// The frame: u32 magic, u32 length of the whole frame, header included,
// both little-endian, then one router packet.
#define BLKDRVTCP_MAGIC 0xE8170100u
#define BLKDRVTCP_HEADER_SIZE 8u
#define BLKDRVTCP_MIN_FRAME_SIZE 9u
#define BLKDRVTCP_MAX_FRAME_SIZE (ROUTER_MAX_PACKET_SIZE + BLKDRVTCP_HEADER_SIZE)
typedef struct {
  RTS_UI32 ulMagic;
  RTS_UI32 ulLength;
} BLKDRVTCP_HEADER;

#define BLKDRVTCP_DRIVER_HANDLE 0x12345678u
#define BLKDRVTCP_ADDRESS_BITS 48u
#define BLKDRVTCP_NETADDR_LEN 6u
#define BLKDRVTCP_DEFAULT_PORT 11740
#define BLKDRVTCP_DEFAULT_NAME "BlkDrvTcp"
#define BLKDRVTCP_TASK_NAME "BlkDrvTcp"
#define BLKDRVTCP_TASK_GROUP "Communication"
#define BLKDRVTCP_TASK_PRIORITY 95u

// Settings (section "CmpBlkDrvTcp").
#define BLKDRVTCP_SECTION "CmpBlkDrvTcp"
#define BLKDRVTCP_KEY_MAX_SERVER_CONNECTIONS "MaxServerConnections"
#define BLKDRVTCP_KEY_ENABLE_CLIENT "EnableClient"
#define BLKDRVTCP_KEY_ENABLE_SERVER "EnableServer"
#define BLKDRVTCP_KEY_LISTEN_PORT "ListenPort"
#define BLKDRVTCP_KEY_INACTIVITY_TIMEOUT "InactivityTimeout"
#define BLKDRVTCP_KEY_LOCAL_ACCESS_ONLY "LocalAccessOnly"
#define BLKDRVTCP_KEY_LOCAL_ADDRESS "LocalAddress"
#define BLKDRVTCP_KEY_PEER_ADDRESS "PeerAddress"
#define BLKDRVTCP_KEY_IP_ADDRESS "ipaddress"
#define BLKDRVTCP_KEY_NAME "Name"
#define BLKDRVTCP_DEFAULT_MAX_SERVER_CONNECTIONS 33
#define BLKDRVTCP_DEFAULT_INACTIVITY_TIMEOUT_S 60

// The state of the frame in a receive buffer.
typedef enum {
  BLKDRVTCP_FRAME_INCOMPLETE,
  BLKDRVTCP_FRAME_COMPLETE,
  BLKDRVTCP_FRAME_BAD_MAGIC,
  BLKDRVTCP_FRAME_BAD_LENGTH,
} BLKDRVTCP_FRAME_STATE;

#ifdef __cplusplus
extern "C" {
#endif

// ---- Framing, without sockets ----------------------------------------------

// Bytes the frame in a receive buffer of BLKDRVTCP_MAX_FRAME_SIZE bytes that
// holds iFill bytes may still take before it is checked again: the rest of
// the header, then the rest of the frame. Never more than the buffer holds.
RTS_UI32 BlkDrvTcpFrameWanted(const RTS_UI8* pBuffer, RTS_I32 iFill);
// The state of a frame of iFill bytes: the magic and the length are checked
// as soon as the header is complete.
BLKDRVTCP_FRAME_STATE BlkDrvTcpFrameCheck(const RTS_UI8* pBuffer, RTS_I32 iFill);
RTS_UI32 BlkDrvTcpFrameMagic(const RTS_UI8* pBuffer);
RTS_UI32 BlkDrvTcpFrameLength(const RTS_UI8* pBuffer);
// Writes the header and the packet (at most ROUTER_MAX_PACKET_SIZE bytes)
// into a buffer of BLKDRVTCP_MAX_FRAME_SIZE bytes; the frame size, 0 for a
// packet that does not fit.
RTS_UI32 BlkDrvTcpFrameWrite(RTS_UI8* pBuffer, const RTS_UI8* pPacket, RTS_UI32 ulSize);
// Writes the own address over the first bytes of the packet's receiver and
// the peer's over the sender's: ERR_OK, ERR_FAILED when the packet does not
// parse or its addresses cannot take them.
RTS_RESULT BlkDrvTcpCorrectAddresses(RTS_UI8* pPacket, RTS_UI32 ulSize, const NET_ADDRESS* pOwn,
                                     const NET_ADDRESS* pPeer);

// Whether a packet may make the driver open a connection: only a packet a
// client sends to reach a server (an address request, a name-service
// request, a packet of the client side of a channel). A server's packets
// (replies, notifications, name-service answers, the server side of a
// channel) go to a client over the connection the client opened; once that
// connection is gone, they are dropped, so that no peer can make this node
// connect to an address and port of its choosing.
RTS_BOOL BlkDrvTcpOpensConnection(const RTS_UI8* pPacket, RTS_UI32 ulSize);

// ---- The driver --------------------------------------------------------------

// The router's send routine: ERR_OK sent or accepted for sending (also a
// broadcast, which TCP cannot carry: nothing is sent), ERR_NO_BUFFER while
// the connection is busy (connecting, or a previous frame still partly
// unsent), ERR_FAILED on failure, ERR_PARAMETER for a wrong driver handle or
// an address length other than 0 and BLKDRVTCP_NETADDR_LEN.
RTS_RESULT BlkDrvTcpSend(RTS_UI32 ulDriverHandle, NET_ADDRESS receiver, const RTS_UI8* pPacket, RTS_UI32 ulSize);

RTS_RESULT CmpBlkDrvTcpEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
static_assert(sizeof(BLKDRVTCP_HEADER) == BLKDRVTCP_HEADER_SIZE, "the frame header is 8 bytes");
#endif
