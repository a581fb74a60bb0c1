// Channel client: channels from this runtime to another node's channel
// server.
//
// The channel client is not built yet: this runtime opens no client
// channels. This header holds what the channel layer calls for the client
// side of a channel; in this form no client channel exists, so look-ups find
// none, meta packets for the client side (open responses, close notices) are
// ignored and the communication cycle has nothing to visit.
#pragma once

#include "CM.h"
#include "CmpChannelMgr.h"

#define CMPID_CmpChannelClient 0x8u

#ifdef __cplusplus
extern "C" {
#endif

// The client channel of that server-assigned id whose peer is the sender,
// with a new reference: ERR_OK, else ERR_FAILED.
RTS_RESULT NetClientGetChannel(ROUTER_ADDRESS sender, RTS_UI16 usChannelId, CHANNEL_BUFFER** ppChannel);
RTS_RESULT NetClientReleaseChannel(CHANNEL_BUFFER* pChannel);
// Calls the function for every client channel that is not closing.
void NetClientForEachChannel(PF_CHANNEL_FUNCTION pfFunction, RTS_UI32 ulArgument);
// Hands a complete reply to the channel's reply handler.
RTS_RESULT NetClientDeliverReply(CHANNEL_BUFFER* pChannel, RTS_UI8* pMessage, RTS_UI32 ulSize);
// Closes a client channel from below (time-out, wrong CRC-32, close notice).
RTS_RESULT NetClientCloseChannelWithReason(CHANNEL_BUFFER* pChannel, RTS_UI16 usReason);
// Open responses and close notices: ERR_FAILED for fewer than
// L4_META_MIN_SIZE bytes, else ERR_OK.
RTS_RESULT NetClientHandleMetaResponse(RTS_HANDLE hRouter, ROUTER_ADDRESS sender, RTS_UI8* pPacket, RTS_UI32 ulSize);

#ifdef __cplusplus
}
#endif
