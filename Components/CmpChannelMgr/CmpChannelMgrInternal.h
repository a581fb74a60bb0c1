// What the channel layer's own files and tests share.
#pragma once

#include "CmpChannelMgr.h"

// The sizing rule: with p = maximum block size - 20 (versions below
// L4_VERSION_CHECK_VALUE) or - 24, as u16, N = 2, 4, 8, ... and cap(N) =
// min(N p, buffer size - (record + N entries)); the first N whose cap(N) is
// not larger than the one before ends the search, and the one before is
// taken. Answers the capacity (0 when none) and N.
RTS_UI32 L4BaseCalcCapacity(RTS_UI32 ulBufferSize, RTS_UI16 usMaxBlockSize, RTS_UI16 usVersion, RTS_UI16* pusNumBlocks);
// One step of the window adaptation for a data block sent; bRetransmission
// for a block sent again. Called under the lock.
void L4BaseAdaptWindow(CHANNEL_BUFFER* pChannel, bool bRetransmission, RTS_UI32 ulNow);
// The retransmission time-out after a round-trip sample: 3 x ((rtt + 4 x
// (rto / 3)) / 5), held within L4_MIN_RTO..L4_MAX_RTO.
RTS_UI32 L4BaseNextRto(RTS_UI32 ulRto, RTS_UI32 ulRtt);
// A data, acknowledgement or keep-alive packet for a channel found by its
// owner (HandleL4Data without the look-up).
RTS_RESULT L4BaseProcessPacket(CHANNEL_BUFFER* pChannel, const RTS_UI8* pData, RTS_UI32 ulSize);
// The channel time-out in force ("ChannelTimeoutMs").
RTS_UI32 L4BaseChannelTimeout(void);

// Stage work, called by the hook.
RTS_RESULT ChannelMgrInit2(void);
RTS_RESULT ChannelMgrExit2(void);
RTS_RESULT ChannelMgrCommCycle(void);
