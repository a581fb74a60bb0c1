// Channel server: the server side of the online channels. It owns a fixed
// table of channels and their buffers (a request buffer, in which the
// channel lives and requests are reassembled, and a reply buffer), answers
// the clients' open and close requests (meta packets of the channel layer),
// hands every complete request to the layer above and sends the replies,
// announces opening and closing through events, and gives other components
// the channel count, the buffer size and per-channel diagnostics. The block
// transfer inside a channel is the channel layer's (CmpChannelMgr.h).
//
// Meta packets (little-endian; the CRC-32 of the packet at offset 4):
//   open request 0xC3 (client to server), 16 bytes, 20 from version 0x101:
//     u8 type, u8 0, u16 version, u32 check, u32 request id, u32 capacity
//     wanted, u8 address length hint (words), 3 x u8 0
//   open response 0x83, 28 bytes (24 below version 0x102):
//     u8 type, u8 0, u16 version, u32 check, u32 request id, u16 result
//     (NETSERVER_OPEN_*), u16 channel id (0xFFFF on failure), u32 capacity
//     granted, u8 flags 0, u8 address length used for the blocks, u16 0, u32
//     the channel's check value
//   close request 0xC4 (client to server) and close notice 0x84, 12 bytes,
//     16 for version 0x102: u8 type, u8 0, u16 version, u32 check, u16
//     channel id, u16 reason, u32 the channel's check value
#pragma once

#include "CM.h"
#include "CmpChannelMgr.h"
#include "RtsTypes.h"

#define CMPID_CmpChannelServer 0xAu
#define CHANNELSERVER_COMPONENT_NAME "CmpChannelServer"

// Settings (section "CmpChannelServer").
#define CHANNELSERVER_SECTION "CmpChannelServer"
#define CHANNELSERVER_KEY_BUFFER_SIZE "BufferSize"
#define CHANNELSERVER_KEY_MAX_CHANNELS "MaxChannels"
#define CHANNELSERVER_KEY_ENABLE_LOGGER "EnableLogger"
#define CHANNELSERVER_DEFAULT_BUFFER_SIZE 3200000
#define CHANNELSERVER_DEFAULT_MAX_CHANNELS 32
#define CHANNELSERVER_MIN_BUFFER_SIZE 4096
#define CHANNELSERVER_MAX_BUFFER_SIZE 64000000
#define CHANNELSERVER_MAX_CHANNELS 1000
#define CHANNELSERVER_MIN_CHANNEL_BUFFER 2048
#define CHANNELSERVER_LOGGER "ChannelServerLog"

// Channel ids are at most this; NETSERVER_NO_CHANNEL stands for none.
#define NETSERVER_MAX_CHANNEL_ID 65533u
#define NETSERVER_NO_CHANNEL 0xFFFFu

// Meta packet types and sizes.
#define L4_META_OPEN_REQUEST 0xC3u
#define L4_META_CLOSE_REQUEST 0xC4u
#define L4_META_OPEN_RESPONSE 0x83u
#define L4_META_CLOSE_NOTICE 0x84u
#define L4_OPEN_REQUEST_SIZE 16u
#define L4_OPEN_REQUEST_SIZE_HINT 20u
#define L4_OPEN_RESPONSE_SIZE 28u
#define L4_OPEN_RESPONSE_SIZE_OLD 24u
#define L4_CLOSE_SIZE 12u
#define L4_CLOSE_SIZE_CHECK 16u

// Results of an open response.
#define NETSERVER_OPEN_OK 0u
#define NETSERVER_OPEN_FAILED 1u   // no free channel, no resources, no route
#define NETSERVER_OPEN_VERSION 3u  // major version above 1

// A peer whose channel was closed before any reply may not open another one
// for this long while its old row is free and still names it.
#define NETSERVER_UNUSED_CLOSE_MS 30000u

// States of a row of the channel table.
#define CHANNEL_STATE_FREE 0u
#define CHANNEL_STATE_OPEN 1u
#define CHANNEL_STATE_CLOSING 2u

// Status words of NetServerGetChannelStatus (L4BaseGetStatus).
#define CHANNEL_STATUS_IDLE L4_STATUS_IDLE
#define CHANNEL_STATUS_SENDING L4_STATUS_SENDING
#define CHANNEL_STATUS_RECEIVING L4_STATUS_RECEIVING
#define CHANNEL_STATUS_PROCESSING L4_STATUS_WAITING

#define CHANNEL_INFO_MAX_ADDRESS_WORDS 15u

// Diagnostics record of one server channel (56 bytes, no pointers).
typedef struct {
  RTS_UI8 byPeerAddressOffset;  // relative offset of the peer address
  RTS_UI8 byPeerAddressLength;  // in 16-bit words
  RTS_UI16 ausPeerAddress[CHANNEL_INFO_MAX_ADDRESS_WORDS];
  RTS_UI32 bRelativeAddress;
  RTS_UI32 bSecure;  // 1 for a secure (TLS) channel
  RTS_UI32 ulChannelId;
  RTS_UI32 ulCapacity;
  RTS_UI32 ulLastRxTime;  // ms
  RTS_UI32 ulLastTxTime;  // ms
} CHANNEL_INFO;

// The longer form: the record and the router instance the channel sends
// through.
typedef struct {
  CHANNEL_INFO info;
  RTS_HANDLE hRouter;
} CHANNEL_INFO_ROUTER;

// A request or reply buffer of a channel {pointer, size}.
typedef struct {
  RTS_UI8* pData;
  RTS_UI32 ulSize;
} SERVICE_BUFFER;

#ifdef __cplusplus
static_assert(sizeof(CHANNEL_INFO) == 56, "the channel diagnostics record is 56 bytes");
static_assert(offsetof(CHANNEL_INFO, bSecure) == 36, "secure flag at 36");
#endif

// Events (provider CMPID_CmpChannelServer), created at CH_INIT2. Each close
// posts EVT_CloseChannel and then EVT_CloseChannelInternal with the same
// record.
#define EVT_CloseChannel 0x10001u
#define EVT_OpenChannel 0x10002u
#define EVT_CloseChannelInternal 0x10003u
#define EVTPARAMID_CloseChannel 1
#define EVTPARAMID_OpenChannel 2
#define EVTVERSION_ChannelServer 1
typedef struct {
  RTS_UI16 usChannelId;
  RTS_UI16 usReserved;  // 0xFFFF
  RTS_UI32 ulReason;
} EVTPARAM_CloseChannel;
typedef struct {
  RTS_UI16 usChannelId;
  RTS_UI16 usReserved;  // 0xFFFF
} EVTPARAM_OpenChannel;

#ifdef __cplusplus
extern "C" {
#endif

// Meta packets for the server (checked by the channel layer): ERR_FAILED for
// fewer than L4_META_MIN_SIZE bytes, else ERR_OK; open and close requests are
// handled, other types ignored.
RTS_RESULT NetServerHandleMetaRequest(RTS_HANDLE hRouter, ROUTER_ADDRESS sender, RTS_UI8* pPacket, RTS_UI32 ulSize);

// The open channel of that id whose peer is the sender, with a new reference
// (and marked as having seen data): ERR_OK, else ERR_FAILED.
RTS_RESULT NetServerGetChannel(ROUTER_ADDRESS sender, RTS_UI16 usChannelId, CHANNEL_BUFFER** ppChannel);
// Gives up a reference; the row of a closed channel becomes free with the
// last one. ERR_FAILED (logged) when the count was 0 already or the buffer is
// none of the table's.
RTS_RESULT NetServerReleaseChannel(CHANNEL_BUFFER* pChannel);
// Calls the function for every open channel, holding a reference and no
// lock during the call.
void NetServerForEachChannel(PF_CHANNEL_FUNCTION pfFunction, RTS_UI32 ulArgument);

// Hands a complete request to the secure channel (ServerAppHandleRequest) with the channel's reply
// buffer (bFirstCall 0 for a retry): ERR_OK answered, ERR_CALL_AGAIN pending
// (the reply follows through NetServerFinishRequest), ERR_RETRY handed back
// (offered again from the communication cycle); any other answer closes the
// channel (ERR_CHANNEL_REFUSED_PLAIN and ERR_CHANNEL_REFUSED_TLS with that
// reason, else ERR_CHANNEL_HANDLING_FAILED) and gives ERR_FAILED.
RTS_RESULT NetServerHandleRequest(CHANNEL_BUFFER* pChannel, RTS_UI8* pRequest, RTS_UI32 ulSize, RTS_UI32 bFirstCall);
// Sends the reply of the channel's request (NetServerSendReply); a failure is
// logged and returned.
RTS_RESULT NetServerFinishRequest(RTS_UI16 usChannelId, const RTS_UI8* pReply, RTS_UI32 ulSize, RTS_UI32 bClose,
                                  RTS_UI32 ulCloseReason);
// Starts sending the reply (L4BaseStartSend) and, with bClose, closes the
// channel with the reason: the send's result; ERR_FAILED for a channel that
// is not open.
RTS_RESULT NetServerSendReply(RTS_UI16 usChannelId, const RTS_UI8* pReply, RTS_UI32 ulSize, RTS_UI32 bClose,
                              RTS_UI32 ulCloseReason);
// The complete request of the channel {message area, size} and its reply
// buffer {buffer, capacity}: ERR_OK; ERR_FAILED when the channel is not open
// or holds no complete request.
RTS_RESULT NetServerGetChannelBuffers(RTS_UI16 usChannelId, SERVICE_BUFFER* pRequest, SERVICE_BUFFER* pReply);
// Closes the channel and sends the peer a close notice with the reason.
RTS_RESULT NetServerCloseChannelLocal(CHANNEL_BUFFER* pChannel, RTS_UI32 ulReason);

// The number of channels and the size of each buffer: ERR_OK, ERR_PARAMETER
// for null.
RTS_RESULT NetServerGetMaxChannels(RTS_UI16* pusMaxChannels);
RTS_RESULT NetServerGetBufferSize(RTS_UI32* pulBufferSize);
// One row of the table: its state and, for a row that is not free, the
// diagnostics record (*pulSize 56, or sizeof(CHANNEL_INFO_ROUTER) when that
// much room was given); *pulSize 0 for a free row. ERR_PARAMETER for a row
// outside the table or null state or size, ERR_BUFFERSIZE for a record with
// less room than CHANNEL_INFO; pInfo may be null.
RTS_RESULT NetServerGetChannelInfo(RTS_I32 iRow, RTS_UI32* pulState, CHANNEL_INFO* pInfo, RTS_UI32* pulSize);
// The transfer state of an open channel (L4BaseGetStatus); ERR_FAILED for
// one that is not open.
RTS_RESULT NetServerGetChannelStatus(RTS_UI16 usChannelId, RTS_UI16* pusStatus, RTS_UI8* pbyShift, RTS_UI32* pulDone,
                                     RTS_UI32* pulTotal);

RTS_RESULT CmpChannelServerEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
