// Channel client: channels from this runtime to another node's channel
// server. A component of this runtime opens a channel (NetClientOpenChannel,
// then NetClientOpenChannelResult until the open is answered), registers a
// reply handler, sends requests (NetClientSendRequest) and receives the
// replies through the handler, and closes the channel (NetClientCloseChannel).
//
// Opening: the client sends the open request (meta packet 0xC3 of the channel
// layer, layout in CmpChannelServer.h) and repeats it every
// NETCLIENT_OPEN_RETRY_MS while no open response (0x83) came, at most
// NETCLIENT_OPEN_RETRIES times; then the open fails with
// ERR_CHANNEL_TIMEOUT_CLIENT. A successful response creates the channel:
// one heap block holds the client's record of the channel and the channel
// buffer of the channel layer (CmpChannelMgr.h), in which the block transfer
// runs and replies are reassembled.
//
// Channel handles are this runtime's own 16-bit numbers for its client
// channels, distinct from the channel ids the servers assign. A channel is
// closed by its user, by a close notice (0x84) of the server, by the channel
// layer on a time-out (ERR_CHANNEL_TIMEOUT_CLIENT) or a message with a wrong
// CRC-32 (ERR_CHANNEL_CRC_CLIENT); every close but the user's own calls the
// handler's close operation with the reason. References keep a closing
// channel alive while the channel layer still works on it; the user holds one
// from the successful NetClientOpenChannelResult until its
// NetClientCloseChannel, and its handle still finds the closing channel for
// that close only.
//
// An open result that its caller does not collect within
// NETCLIENT_RESULT_KEEP_MS after it was decided is dropped (logged); a
// channel that such an open created is closed, since no one can use it.
#pragma once

#include "CM.h"
#include "CmpChannelMgr.h"

#define CMPID_CmpChannelClient 0x8u
#define CHANNELCLIENT_COMPONENT_NAME "CmpChannelClient"

// Retries of an open request without a response.
#define NETCLIENT_OPEN_RETRY_MS 3000u
#define NETCLIENT_OPEN_RETRIES 2u
// How long a decided open result waits for its caller.
#define NETCLIENT_RESULT_KEEP_MS 60000u
// The client's address length hint of an open request: the router's combined
// address length to the peer plus this.
#define NETCLIENT_ADDRESS_HINT_EXTRA 2u

// Results of an open.
#define ERR_CHANNEL_OPEN_NO_RESOURCES 391u  // the server answered NETSERVER_OPEN_FAILED
#define ERR_CHANNEL_OPEN_REFUSED 400u       // the server answered NETCLIENT_SERVER_REFUSED
#define ERR_CHANNEL_CAPACITY_EXCEEDED 419u  // the server granted more than asked (or nothing)
#define ERR_CHANNEL_NO_BUFFER_MEMORY 426u   // no memory for the channel
// The result of an open response that says the server refused the open.
#define NETCLIENT_SERVER_REFUSED 2u
// The reason of the close request for a server channel the client cannot
// use (a refused response).
#define NETCLIENT_CLOSE_UNUSABLE 1u

// Bit of NetClientOpenChannelResult's flag: bit 0 of the response flags.
#define NETCLIENT_RESPONSE_FLAG_MASK 0x1u

#ifdef __cplusplus
extern "C" {
#endif

// The operations of a channel's user. hContext is the owning object's
// instance handle (its CMP_INSTANCE_BASE.hInstance, null without an owner);
// the message of a reply lies in the channel buffer and is valid only during
// the call. Both run in the task that received the packet or runs the
// communication cycle, with no lock of the client held.
typedef RTS_RESULT (*PF_NETCLIENT_REPLY)(RTS_HANDLE hContext, RTS_UI16 usChannelHandle, RTS_UI8* pMessage,
                                         RTS_UI32 ulSize);
typedef RTS_RESULT (*PF_NETCLIENT_CLOSE)(RTS_HANDLE hContext, RTS_UI16 usChannelHandle, RTS_UI32 ulReason);
// The reply handler of a channel: the user's interface record, which stays
// valid while the channel lives.
typedef struct {
  CMP_INSTANCE_BASE* pOwner;
  PF_NETCLIENT_REPLY pfReply;
  PF_NETCLIENT_CLOSE pfClose;
} NETCLIENT_REPLY_HANDLER;
// The handler that drops replies and closes silently.
#define NETCLIENT_HANDLER_DROP (reinterpret_cast<NETCLIENT_REPLY_HANDLER*>(~static_cast<RTS_UINTPTR>(0)))

// ---- For the users of channels ---------------------------------------------

// Sends an open request to the peer for a channel of the capacity: ERR_CALL_AGAIN
// with the request handle when it was sent; ERR_NOT_INITIALISED;
// ERR_PARAMETER for a peer without words (or more than MAX_NODEADDR_LEN) or
// no handle output; ERR_NO_BUFFER when no request record can be allocated;
// otherwise the failure of the send.
RTS_RESULT NetClientOpenChannel(ROUTER_ADDRESS peer, RTS_UI32 ulCapacity, RTS_UI32* pulRequestHandle);
// The outcome of an open: ERR_CALL_AGAIN while it is pending; ERR_OK with the
// channel handle, the granted capacity and bit 0 of the response flags (each
// output may be null); or the failure (ERR_CHANNEL_OPEN_NO_RESOURCES,
// ERR_CHANNEL_OPEN_REFUSED, ERR_CHANNEL_CAPACITY_EXCEEDED,
// ERR_CHANNEL_NO_BUFFER_MEMORY, ERR_CHANNEL_TIMEOUT_CLIENT, ERR_FAILED).
// ERR_PARAMETER for an unknown handle. Every answer but ERR_CALL_AGAIN
// forgets the request.
RTS_RESULT NetClientOpenChannelResult(RTS_UI32 ulRequestHandle, RTS_UI16* pusChannelHandle, RTS_UI32* pulCapacity,
                                      RTS_UI32* pulFlag);
// Starts sending a request (L4BaseStartSend: ERR_CHANNEL_SEND_REFUSED_CLIENT
// while a request or its reply is under way, ERR_CHANNEL_MESSAGE_SIZE_CLIENT
// above the capacity); ERR_FAILED for an unknown or closing channel. The
// message stays untouched until its last block is acknowledged.
RTS_RESULT NetClientSendRequest(RTS_UI16 usChannelHandle, const RTS_UI8* pMessage, RTS_UI32 ulSize);
// ERR_OK; ERR_PARAMETER for a null handler or an unknown channel.
RTS_RESULT NetClientSetReplyHandler(RTS_UI16 usChannelHandle, NETCLIENT_REPLY_HANDLER* pHandler);
// Closes the channel for its user (close request to the server, no close
// operation) and gives up the user's reference: ERR_OK once; ERR_FAILED for
// an unknown channel or one whose user closed it already.
RTS_RESULT NetClientCloseChannel(RTS_UI16 usChannelHandle);

// ---- For the channel layer ---------------------------------------------------

// The client channel of that server-assigned id whose peer is the sender,
// with a new reference: ERR_OK, else ERR_FAILED (also for a closing one).
RTS_RESULT NetClientGetChannel(ROUTER_ADDRESS sender, RTS_UI16 usChannelId, CHANNEL_BUFFER** ppChannel);
// Gives up a reference taken by NetClientGetChannel. ERR_OK.
RTS_RESULT NetClientReleaseChannel(CHANNEL_BUFFER* pChannel);
// Calls the function for every client channel that is not closing, holding
// a reference and no lock during the call.
void NetClientForEachChannel(PF_CHANNEL_FUNCTION pfFunction, RTS_UI32 ulArgument);
// Hands a complete reply to the channel's reply handler: ERR_OK; ERR_FAILED
// without a handler or on a closing channel (dropped).
RTS_RESULT NetClientDeliverReply(CHANNEL_BUFFER* pChannel, RTS_UI8* pMessage, RTS_UI32 ulSize);
// Closes a client channel from below (time-out, wrong CRC-32, close notice):
// close request to the server and the handler's close operation. ERR_FAILED
// for a buffer that is no client channel's.
RTS_RESULT NetClientCloseChannelWithReason(CHANNEL_BUFFER* pChannel, RTS_UI16 usReason);
// Open responses and close notices (their meta check value verified):
// ERR_FAILED for fewer than L4_META_MIN_SIZE bytes, else ERR_OK; other types
// are ignored.
RTS_RESULT NetClientHandleMetaResponse(RTS_HANDLE hRouter, ROUTER_ADDRESS sender, RTS_UI8* pPacket, RTS_UI32 ulSize);

RTS_RESULT CmpChannelClientEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
