// Channel layer: whole messages between two nodes over the router (layer-4
// service ROUTER_SERVICE_CHANNEL). A channel connects one client and one
// server node and is strictly alternating: the side in send mode transmits
// one complete message (a request, or the reply) cut into numbered blocks,
// the other side acknowledges them; once the last block is acknowledged the
// sender returns to receive mode, and once the receiver holds the complete
// message it switches to send mode. The layer numbers the blocks, keeps a
// sliding window that adapts between 1 and 15 blocks, retransmits after a
// round-trip-based time-out, reassembles blocks in and out of order, checks
// a CRC-32 over every message, acknowledges (delayed or riding on data
// blocks), sends keep-alives and closes channels that hear nothing.
//
// Channels are created and closed by the channel server (CmpChannelServer)
// and the channel client (CmpChannelClient); each lives in one buffer of its
// creator: the CHANNEL_BUFFER record, an array of N CHANNEL_BLOCK_ENTRY and
// the message area into which received messages are reassembled. The same
// code serves both sides; CHF_SERVER tells which one a channel is.
//
// Packets (all fields little-endian) start with the header {u8 type, u8
// flags, u16 channel id} and, from protocol version L4_VERSION_CHECK_VALUE
// on, the channel's u32 check value:
//   L4_TYPE_DATA       u32 block, u32 acknowledgement, with PTF_FIRSTPACKAGE
//                      also u32 message size and u32 CRC-32 of the message;
//                      then the data
//   L4_TYPE_ACK        u32 acknowledgement
//   L4_TYPE_KEEPALIVE  nothing
//   0x80 and above     meta packets (open and close, CmpChannelServer.h),
//                      with the CRC-32 of the packet at offset 4
// The acknowledgement number is the last block the sender of the packet has
// received in order (0 before any). Block numbers start at 1 per channel
// and direction and run on across messages.
#pragma once

#include <string.h>

#include "CM.h"
#include "CmpRouter.h"

#define CMPID_CmpChannelMgr 0x9u
#define CHANNELMGR_COMPONENT_NAME "CmpChannelMgr"

// Settings (section "CmpChannelMgr").
#define CHANNELMGR_SECTION "CmpChannelMgr"
#define CHANNELMGR_KEY_TIMEOUT "ChannelTimeoutMs"
#define CHANNELMGR_KEY_LOG_FILTER "PackageLogFilter"
#define CHANNELMGR_KEY_WINDOW "WindowSize"
#define CHANNELMGR_KEY_RTO "RetransmissionTimeout"
#define CHANNELMGR_KEY_RTO_PRINT "RtoPrintInterval"
#define CHANNELMGR_DEFAULT_TIMEOUT 30000
#define CHANNELMGR_MIN_TIMEOUT 5000
#define CHANNELMGR_MAX_TIMEOUT 600000
#define CHANNELMGR_DEFAULT_LOG_FILTER 1
#define CHANNELMGR_DEFAULT_WINDOW 2
#define CHANNELMGR_DEFAULT_RTO 2000
#define CHANNELMGR_DEFAULT_RTO_PRINT (-1)

// Bits of "PackageLogFilter": the per-packet debug logs.
#define L4_LOG_DUPLICATE 0x001u
#define L4_LOG_RECEIVED 0x002u
#define L4_LOG_SENT 0x004u
#define L4_LOG_ACK_TRIGGER 0x010u
#define L4_LOG_ACK_TIMEOUT 0x020u
#define L4_LOG_STORE_IN_ORDER 0x040u
#define L4_LOG_COMPRESS 0x080u
#define L4_LOG_STORE_OUT_OF_ORDER 0x100u

// Packet types and header flags.
#define L4_TYPE_DATA 1u
#define L4_TYPE_ACK 2u
#define L4_TYPE_KEEPALIVE 3u
#define L4_TYPE_META 0x80u       // 0x80..0xFF: meta packets
#define L4_META_TO_SERVER 0xC0u  // 0xC0..0xFF go from client to server
#define PTF_FIRSTPACKAGE 0x01u   // the block starts a message
#define PTF_CLIENT 0x80u         // set in every packet of the client side

// Protocol versions: the check value in every packet from this one on.
#define L4_VERSION_1_0 0x100u
#define L4_VERSION_1_1 0x101u
#define L4_VERSION_CHECK_VALUE 0x102u

// Header sizes without and with the check value, and the fields behind it.
#define L4_HEADER_SIZE 4u
#define L4_HEADER_SIZE_CHECK 8u
#define L4_DATA_FIELDS 8u    // block and acknowledgement number
#define L4_FIRST_FIELDS 16u  // ... and message size and CRC-32
#define L4_ACK_FIELDS 4u
#define L4_META_CRC_OFFSET 4u
#define L4_META_MIN_SIZE 8u
#define L4_MAX_PACKET_SIZE 512u  // no packet of this layer is longer

// Window and retransmission time-out.
#define L4_MAX_WINDOW 15u
#define L4_MIN_RTO 400u
#define L4_MAX_RTO 4000u
#define L4_WINDOW_FROZEN 0xFFFFu
#define L4_WINDOW_FREEZE_MS 60000u
#define L4_ACK_DELAY_MS 200u
#define L4_KEEPALIVE_MS 1000u
#define L4_PUMP_MS 2u

// Flags of a channel (CHANNEL_BUFFER.ulFlags), changed only atomically.
#define CHF_SERVER 0x1u         // server side of the channel
#define CHF_SEND_MODE 0x2u      // sending, or holding a complete message
#define CHF_RELATIVE 0x4u       // the peer address is relative
#define CHF_PUMPING 0x8u        // a send pump is running
#define CHF_RETRY 0x10u         // a complete request was handed back for a retry
#define CHF_WINDOW_FIXED 0x20u  // "WindowSize" configured: the window never adapts
#define CHF_RTO_FIXED 0x40u     // "RetransmissionTimeout" configured
#define CHF_PUMP_WANTED 0x80u   // a pump was asked for while another one ran

// Side flags of L4BaseCreateChannel.
#define L4_SIDE_SERVER 0x1u
#define L4_SIDE_CLIENT 0x2u  // starts in send mode

// Flags of a block entry.
#define CBE_SENT 0x1u      // sent, not yet acknowledged
#define CBE_RECEIVED 0x2u  // received and stored
#define CBE_RETRANSMITTED 0x4u

// Transfer states of L4BaseGetStatus.
#define L4_STATUS_IDLE 0x1u
#define L4_STATUS_SENDING 0x10u
#define L4_STATUS_RECEIVING 0x11u
#define L4_STATUS_WAITING 0x1000u

// Results and close reasons of the online layers.
#define ERR_CHANNEL_TIMEOUT_SERVER 386u       // a server channel heard nothing
#define ERR_CHANNEL_REFUSED_PLAIN 387u        // refused by the secure channel
#define ERR_CHANNEL_CRC_SERVER 388u           // wrong CRC-32 of a received request
#define ERR_CHANNEL_SEND_REFUSED_SERVER 389u  // not in send mode, or a message being sent
#define ERR_CHANNEL_MESSAGE_SIZE_SERVER 393u  // message larger than the capacity
#define ERR_CHANNEL_HANDLING_FAILED 394u      // request handling failed otherwise
#define ERR_CHANNEL_SHUTDOWN 395u             // runtime shutting down
#define ERR_CHANNEL_REFUSED_TLS 396u          // refused by the TLS handling
#define ERR_CHANNEL_TIMEOUT_CLIENT 418u
#define ERR_CHANNEL_CRC_CLIENT 420u
#define ERR_CHANNEL_SEND_REFUSED_CLIENT 421u
#define ERR_CHANNEL_MESSAGE_SIZE_CLIENT 425u

// One block of a message in flight or parked: the entry of block b is entry
// b mod N. The send side and the receive side share the entries; a channel
// never uses both at once.
typedef struct {
  RTS_UI32 ulTimeStamp;  // ms
  RTS_UI32 ulStartByte;  // of the block in the message
  RTS_UI32 ulBlockNr;
  RTS_UI16 usSize;   // data bytes
  RTS_UI16 usFlags;  // CBE_*
} CHANNEL_BLOCK_ENTRY;

// The record at the head of a channel buffer; the block entries and the
// message area follow it. It is as large as the sizing of the buffers
// counts it, so that capacities come out as peers expect them.
typedef struct {
  RTS_UI8 byPeerRelativeOffset;               // of a relative peer address
  RTS_UI8 byPeerAddressLength;                // in words
  RTS_UI16 ausPeerAddress[MAX_NODEADDR_LEN];  // words as byte strings
  RTS_UI16 usChannelId;
  RTS_UI16 usNumBlocks;     // N, a power of two
  RTS_UI16 usMaxBlockSize;  // the largest packet to the peer
  RTS_UI16 usVersion;
  RTS_UI32 ulFlags;  // CHF_*
  // Window: blocks in flight allowed, blocks sent since its last change, the
  // previous and the remembered window, the freeze state (L4_WINDOW_FROZEN).
  RTS_UI16 usWindow;
  RTS_UI16 usWindowCounter;
  RTS_UI16 usPreviousWindow;
  RTS_UI16 usRememberedWindow;
  RTS_UI16 usFreezeState;
  RTS_UI16 usLastRtt;  // ms, the last round-trip time measured (at most 65535)
  RTS_HANDLE hRouter;
  const RTS_UI8* pSendMessage;  // the message being sent, null when none
  RTS_UI32 ulCapacity;          // the largest message sent or received
  RTS_UI32 ulFreezeTime;        // ms
  RTS_UI32 ulRto;               // retransmission time-out, ms
  // Send side: bytes put into blocks, first unacknowledged block, next new
  // block, message size and CRC-32.
  RTS_UI32 ulSendPut;
  RTS_UI32 ulFirstUnacked;
  RTS_UI32 ulNextBlock;
  RTS_UI32 ulSendSize;
  RTS_UI32 ulSendCrc;
  RTS_UI32 ulLastSendTime;  // ms
  // Receive side: bytes received in order, block last acknowledged to the
  // peer, last block received in order, announced size and CRC-32.
  RTS_UI32 ulReceived;
  RTS_UI32 ulLastAcked;
  RTS_UI32 ulLastInOrder;
  RTS_UI32 ulAnnouncedSize;
  RTS_UI32 ulAnnouncedCrc;
  RTS_UI32 ulLastReceiveTime;  // ms
  RTS_UI32 ulCheckValue;
} CHANNEL_BUFFER;

// The sizes with which a channel buffer is divided.
#define CHANNEL_BUFFER_RECORD_SIZE 136u
#define CHANNEL_BLOCK_ENTRY_SIZE 16u

#ifdef __cplusplus
static_assert(sizeof(CHANNEL_BUFFER) == CHANNEL_BUFFER_RECORD_SIZE, "the channel record is as large as counted");
static_assert(sizeof(CHANNEL_BLOCK_ENTRY) == CHANNEL_BLOCK_ENTRY_SIZE, "a block entry is 16 bytes");
static_assert(offsetof(CHANNEL_BUFFER, ulFlags) % 4 == 0, "the flags word is changed with atomic word operations");
static_assert(alignof(CHANNEL_BUFFER) == alignof(void*), "a channel buffer starts on a pointer boundary");
#endif

#ifdef __cplusplus
extern "C" {
#endif

// What the channel server and the channel client call for each of their
// channels in the communication cycle (L4BaseCheckChannel, L4BaseSendPending).
typedef RTS_RESULT (*PF_CHANNEL_FUNCTION)(CHANNEL_BUFFER* pChannel, RTS_UI32 ulArgument);

// Creates a channel in pBuffer (aligned to alignof(CHANNEL_BUFFER)) and
// answers its capacity, 0 when refused: a buffer not aligned (logged), a
// peer address of more than MAX_NODEADDR_LEN words, a buffer smaller than
// the channel record, no maximum block size (usMaxBlockSize 0 asks the
// router for the payload to the peer) or one that leaves no data in a first
// block. The number of block entries and the capacity come from the sizing
// rule; the capacity is lowered to ulRequestedCapacity. bySideFlags
// L4_SIDE_SERVER or L4_SIDE_CLIENT (the client starts in send mode).
RTS_UI32 L4BaseCreateChannel(void* pBuffer, RTS_HANDLE hRouter, RTS_UI32 ulBufferSize, RTS_UI16 usChannelId,
                             ROUTER_ADDRESS peer, RTS_UI8 bySideFlags, RTS_UI32 ulRequestedCapacity,
                             RTS_UI16 usMaxBlockSize, RTS_UI16 usVersion, RTS_UI32 ulCheckValue);
// The buffer a client channel of that capacity needs; *pulNumBlocks gets N.
RTS_UI32 L4BaseCalcBufferSize(RTS_UI32 ulCapacity, RTS_UI16 usMaxBlockSize, RTS_UI16 usVersion, RTS_UI32* pulNumBlocks);

// The router's delivery of layer-4 service ROUTER_SERVICE_CHANNEL (a
// PF_ROUTER_RECEIVER_PREFIX), entered with the router lock released:
// ERR_NET_PACKET_TOO_SHORT for fewer than 2 bytes, a meta packet shorter
// than L4_META_MIN_SIZE or with a wrong check value; ERR_FAILED for a sender
// address that is not absolute or a data packet that HandleL4Data ignores;
// otherwise ERR_OK (also for packets dropped after logging).
RTS_RESULT L4BaseHandleRouterPacket(RTS_HANDLE hRouter, RTS_UI32 ulInterface, RTS_UI8 byServiceId, RTS_UI8 byMessageId,
                                    ROUTER_ADDRESS sender, ROUTER_ADDRESS receiver, const RTS_UI8* pData,
                                    RTS_UI32 ulSize, RTS_UI16 usPrefix);
// Whether a channel-layer packet comes from the client side of its channel:
// a data, acknowledgement or keep-alive packet with PTF_CLIENT, or a meta
// packet from L4_META_TO_SERVER up (open and close requests). Packets of
// fewer than 2 bytes are no one's.
RTS_BOOL L4BaseIsClientPacket(const RTS_UI8* pData, RTS_UI32 ulSize);
// Data, acknowledgement and keep-alive packets: ERR_FAILED when ignored (too
// short, unknown channel, wrong check value, unknown type), else ERR_OK.
RTS_RESULT HandleL4Data(ROUTER_ADDRESS sender, const RTS_UI8* pData, RTS_UI32 ulSize);

// Starts sending a message from the caller's memory, which stays untouched
// until the message is acknowledged: ERR_OK; ERR_CHANNEL_SEND_REFUSED_* when
// the channel is not in send mode or sends already; ERR_CHANNEL_MESSAGE_SIZE_*
// above the capacity; ERR_PARAMETER for null or an empty message.
RTS_RESULT L4BaseStartSend(CHANNEL_BUFFER* pChannel, const RTS_UI8* pMessage, RTS_UI32 ulSize);
// The send pump: sends what is due (blocks the window allows, a due
// acknowledgement or keep-alive), new blocks back to back for at most
// L4_PUMP_MS. One pump per channel runs at a time; a call that finds another
// one running leaves CHF_PUMP_WANTED, and that pump then looks again once it
// is done, so that what the caller made due is sent. ERR_OK.
RTS_RESULT L4BaseSendPending(CHANNEL_BUFFER* pChannel, RTS_UI32 ulUnused);
// Closes a channel that heard nothing for "ChannelTimeoutMs" and offers a
// handed-back request again; every communication cycle, for every channel.
RTS_RESULT L4BaseCheckChannel(CHANNEL_BUFFER* pChannel, RTS_UI32 ulUnused);
// The transfer state L4_STATUS_* with done and total bytes (both divided by 8
// and *pbyShift 3 from 2^30 bytes on): ERR_OK, ERR_PARAMETER for null.
RTS_RESULT L4BaseGetStatus(CHANNEL_BUFFER* pChannel, RTS_UI16* pusStatus, RTS_UI8* pbyShift, RTS_UI32* pulDone,
                           RTS_UI32* pulTotal);
// A copy of the channel record taken under the lock; *pulSize in: the room,
// out: sizeof(CHANNEL_BUFFER). ERR_PARAMETER for null or too little room.
RTS_RESULT L4BaseGetChannelInfo(CHANNEL_BUFFER* pChannel, void* pInfo, RTS_UI32* pulSize);

// Sets the meta check value and sends the meta packet to the receiver
// (queued by the router when the driver has no free send buffer): the
// router's result.
RTS_RESULT L4BaseSendMeta(RTS_HANDLE hRouter, ROUTER_ADDRESS receiver, RTS_UI8* pPacket, RTS_UI32 ulSize);
// The standard CRC-32.
RTS_UI32 L4BaseCrc32(const RTS_UI8* pData, RTS_UI32 ulSize);
// Writes the CRC-32 of the packet (computed with the field at
// L4_META_CRC_OFFSET as 0) into that field and answers it; 0 for a packet
// shorter than L4_META_MIN_SIZE.
RTS_UI32 L4BaseSetMetaCrc(RTS_UI8* pPacket, RTS_UI32 ulSize);

RTS_RESULT CmpChannelMgrEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}

// The block entries and the message area of a channel.
inline CHANNEL_BLOCK_ENTRY* L4BaseBlockEntries(CHANNEL_BUFFER* pChannel) {
  return reinterpret_cast<CHANNEL_BLOCK_ENTRY*>(pChannel + 1);
}
inline RTS_UI8* L4BaseMessageArea(CHANNEL_BUFFER* pChannel) {
  return reinterpret_cast<RTS_UI8*>(L4BaseBlockEntries(pChannel) + pChannel->usNumBlocks);
}
// The flags, read atomically.
inline RTS_UI32 L4BaseFlags(const CHANNEL_BUFFER* pChannel) {
  return __atomic_load_n(&pChannel->ulFlags, __ATOMIC_ACQUIRE);
}

// Little-endian fields of packets, which need not be aligned.
inline RTS_UI16 L4ReadU16(const RTS_UI8* p) { return static_cast<RTS_UI16>(p[0] | p[1] << 8); }
inline RTS_UI32 L4ReadU32(const RTS_UI8* p) {
  return static_cast<RTS_UI32>(p[0]) | static_cast<RTS_UI32>(p[1]) << 8 | static_cast<RTS_UI32>(p[2]) << 16 |
         static_cast<RTS_UI32>(p[3]) << 24;
}
inline void L4WriteU16(RTS_UI8* p, RTS_UI32 value) {
  p[0] = static_cast<RTS_UI8>(value);
  p[1] = static_cast<RTS_UI8>(value >> 8);
}
inline void L4WriteU32(RTS_UI8* p, RTS_UI32 value) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<RTS_UI8>(value >> (8 * i));
}
#endif
