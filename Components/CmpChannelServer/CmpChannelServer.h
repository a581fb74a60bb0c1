// Channel server: the server side of the online channels, their buffers,
// time-outs and diagnostics.
//
// The channel server is not built yet. This header holds the diagnostics
// record that its neighbours read through the service dispatcher's
// forwarders (ServerGetChannelInfo, CmpSrv.h).
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_CmpChannelServer 0xAu

// States of a row of the channel table.
#define CHANNEL_STATE_FREE 0u
#define CHANNEL_STATE_OPEN 1u
#define CHANNEL_STATE_CLOSING 2u

// Status words of ServerGetChannelStatus.
#define CHANNEL_STATUS_IDLE 0x1u
#define CHANNEL_STATUS_SENDING 0x10u
#define CHANNEL_STATUS_RECEIVING 0x11u
#define CHANNEL_STATUS_PROCESSING 0x1000u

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

#ifdef __cplusplus
static_assert(sizeof(CHANNEL_INFO) == 56, "the channel diagnostics record is 56 bytes");
static_assert(offsetof(CHANNEL_INFO, bSecure) == 36, "secure flag at 36");
#endif
