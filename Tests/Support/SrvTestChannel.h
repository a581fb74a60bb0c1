// For tests of online services: a stand-in for the channel server at its
// boundary to the secure channel. It offers the functions the secure channel
// finds by name (NetServerFinishRequest, NetServerGetChannelBuffers, ...),
// holds one request and reply buffer per channel, hands a request to
// ServerAppHandleRequest as the channel server does, offers a handed-back
// request again, waits for a pending reply, and closes channels with the
// channel server's events (CloseChannel, CloseChannelInternal), both when a
// reply asks for it and when the layers above refuse a request.
//
// Its component row stands in the channel server's row:
//   CMTestRuntime rt({..., SRV_TEST_CHANNEL_ROW, CMP_ROW(CmpSecureChannel), ...});
#pragma once

#include <vector>

#include "CM.h"
#include "CmpChannelServer.h"

#define SRV_TEST_CHANNEL_COUNT 32u
#define SRV_TEST_CHANNEL_BUFFER_SIZE 50000u

// The channel server's events and their record.
#define SRV_TEST_EVT_CLOSE_CHANNEL 0x10001u
#define SRV_TEST_EVT_OPEN_CHANNEL 0x10002u
#define SRV_TEST_EVT_CLOSE_CHANNEL_INTERNAL 0x10003u
typedef struct {
  RTS_UI16 usChannelId;
  RTS_UI16 usReserved;  // 0xFFFF
  RTS_UI32 ulReason;
} SRV_TEST_CLOSE_CHANNEL;

RTS_EXTERN_C RTS_RESULT SrvTestChannelEntry(CMP_INIT_RECORD* pInitRecord);
#define SRV_TEST_CHANNEL_ROW \
  { "CmpChannelServer", SrvTestChannelEntry, 0 }

// What came of one request on a channel.
struct SrvChannelExchange {
  RTS_RESULT handOff = ERR_FAILED;  // ServerAppHandleRequest's last answer
  bool answered = false;            // a reply was sent
  std::vector<RTS_UI8> reply;       // the reply buffer as the reply left it (header and content)
  RTS_UI32 replySize = 0;           // bytes sent
  bool closed = false;              // the channel was closed after the request
  RTS_UI32 closeReason = 0;
};

// Sends one request on the channel (opened when it is not), with a reply
// buffer of the given capacity, and waits for its reply: refused requests
// close the channel as the channel server would (reason 387 or 396 as
// answered, else 394).
SrvChannelExchange SrvTestChannelExchange(RTS_UI16 usChannelId, const std::vector<RTS_UI8>& request,
                                          RTS_UI32 ulCapacity);
// The two halves of an exchange: one hand-off (first call or retry) that
// does not wait, and the wait for the reply or the close of the channel.
RTS_RESULT SrvTestChannelHandOff(RTS_UI16 usChannelId, const std::vector<RTS_UI8>& request, RTS_UI32 ulCapacity,
                                 RTS_UI32 bFirstCall);
SrvChannelExchange SrvTestChannelWait(RTS_UI16 usChannelId);
// The same as a client that holds the session of the request's header on
// the channel: when the runtime has a device service, that session is opened
// (logged in) first.
SrvChannelExchange SrvTestChannelExchangeInSession(RTS_UI16 usChannelId, const std::vector<RTS_UI8>& request,
                                                   RTS_UI32 ulCapacity);
// The runtime's component table, with the stand-in in the channel server's
// row and the user manager left out (no user management); the end row
// included.
std::vector<CMP_STATIC_ENTRY> SrvTestChannelComponentTable();
// Closes the channel with the reason, as the channel server does when its
// client goes away or it times out.
void SrvTestChannelClose(RTS_UI16 usChannelId, RTS_UI32 ulReason);
bool SrvTestChannelIsOpen(RTS_UI16 usChannelId);
// The request and reply buffers kept of channels whose slot another channel
// took while their request still ran.
size_t SrvTestChannelKeptBuffers();
// Diagnostics a test makes up instead of the stand-in's own (any of them
// null: the stand-in's); null restores the stand-in's. The count is read by
// the layers above at their CH_INIT3, so set it before the runtime starts.
struct SrvTestChannelDiagnostics {
  RTS_RESULT (*pfGetMaxChannels)(RTS_UI16* pusMaxChannels);
  RTS_RESULT (*pfGetChannelInfo)(RTS_I32 iRow, RTS_UI32* pulState, CHANNEL_INFO* pInfo, RTS_UI32* pulSize);
  RTS_RESULT(*pfGetChannelStatus)
  (RTS_UI16 usChannelId, RTS_UI16* pusStatus, RTS_UI8* pbyShift, RTS_UI32* pulDone, RTS_UI32* pulTotal);
};
void SrvTestChannelSetDiagnostics(const SrvTestChannelDiagnostics* pDiagnostics);
// Sets the peer address the channel's diagnostics row shows (words as stored).
void SrvTestChannelSetPeer(RTS_UI16 usChannelId, const std::vector<RTS_UI16>& address);
