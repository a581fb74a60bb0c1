// What the channel server's own files and tests share.
#pragma once

#include "CmpChannelServer.h"

// One row of the channel table. The row of channel id x is row x mod M; it
// belongs to x only while its channel id is x.
typedef struct {
  RTS_UI32 ulState;      // CHANNEL_STATE_*
  RTS_UI32 ulRequestId;  // of the open request that created the channel
  RTS_UI16 usChannelId;  // congruent to the row index modulo M
  RTS_UI16 usReferences;
  RTS_UI32 bDataSeen;   // a data packet was accepted on the channel
  RTS_UI32 bReplySent;  // a reply was started on the channel
  // Set when the channel was closed without any reply having been sent.
  RTS_UI32 bUnusedClose;
  RTS_UI32 ulUnusedCloseTime;  // ms
  RTS_UI32 bCloseAnnounced;    // the close events of this channel are posted
} CHANNEL_TABLE_ENTRY;

// The buffer division for M channels in B bytes: M clamped to
// 1..CHANNELSERVER_MAX_CHANNELS, B to the buffer size limits, S = B / (2 M)
// down to a multiple of 8; below CHANNELSERVER_MIN_CHANNEL_BUFFER, M = B /
// 4096 (at least 1, then B = 4096) and S again; B = 2 M S + 8.
void NetServerCalcBuffers(RTS_I32 iMaxChannels, RTS_I32 iBufferSize, RTS_UI16* pusChannels, RTS_UI32* pulChannelBuffer,
                          RTS_UI32* pulTotal);

// The layer above the channel server for complete requests (the signature
// of the secure channel's entry). Tests put their own in its place; null
// restores the secure channel's ServerAppHandleRequest.
typedef RTS_RESULT (*PF_NETSERVER_APP_HANDLER)(RTS_UI32 ulChannelId, RTS_UI8* pRequest, RTS_UI32 ulRequestSize,
                                               RTS_UI8* pReply, RTS_UI32 ulReplySize, RTS_UI32 bFirstCall);
void NetServerSetAppHandler(PF_NETSERVER_APP_HANDLER pfHandler);

// Row i of the table (null outside it), for tests; they read and change it
// while no other task runs.
CHANNEL_TABLE_ENTRY* NetServerRow(RTS_UI32 ulRow);
// The request buffer (the channel buffer) of row i.
CHANNEL_BUFFER* NetServerChannelOfRow(RTS_UI32 ulRow);

// Stage work, called by the hook.
RTS_RESULT NetServerInit2(void);
RTS_RESULT NetServerExitComm(void);
RTS_RESULT NetServerExit2(void);
