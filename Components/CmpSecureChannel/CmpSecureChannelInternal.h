// The secure channel's stage work, called by its hook in
// CmpSecureChannelComponent.cpp.
#pragma once

#include "CmpSecureChannel.h"

// CH_INIT: the channel server's functions looked up, the component usable.
// CH_EXIT: not usable any more.
RTS_RESULT SecChanInit(void);
RTS_RESULT SecChanExit(void);
// CH_INIT3: the callback on the security manager's setting-changed event.
// CH_EXIT3: removed.
RTS_RESULT SecChanInit3(void);
RTS_RESULT SecChanExit3(void);
// CH_INIT_TASKS: the two security settings registered. CH_EXIT_TASKS:
// unregistered.
RTS_RESULT SecChanInitTasks(void);
RTS_RESULT SecChanExitTasks(void);
// CH_INIT_COMM: the communication mode read.
RTS_RESULT SecChanInitComm(void);

// What the TLS road (CmpSecureChannelTls.cpp) shares with the rest.
bool SecChanIsInitialised(void);
RTS_UI32 SecChanMode(void);
// The value of "SECURITY.CreateSelfSignedCert": false for "NO".
bool SecChanCreatesSelfSigned(void);
// The channel server's buffer size (0 when unknown) and its
// NetServerFinishRequest.
RTS_UI32 SecChanNetBufferSize(void);
RTS_RESULT SecChanNetFinishRequest(RTS_UI32 ulChannelId, const RTS_UI8* pbyReply, RTS_UI32 ulSize, RTS_UI32 bClose,
                                   RTS_UI32 ulCloseReason);

// A well-formed secure request on its channel's session (set up on the
// first one).
RTS_RESULT SecChanHandleSecure(RTS_UI32 ulChannelId, RTS_UI8* pbyRequest, RTS_UI32 ulRequestSize, RTS_UI8* pbyReply,
                               RTS_UI32 ulReplySize, RTS_UI32 bFirstCall);
// The plaintext buffers and the encrypted reply of a channel with a session.
RTS_RESULT SecChanSessionBuffers(RTS_UI32 ulChannelId, SERVICE_BUFFER* pRequest, SERVICE_BUFFER* pReply);
RTS_RESULT SecChanSessionSendReply(RTS_UI32 ulChannelId, RTS_UI8* pbyReply, RTS_UI32 ulReplySize, RTS_UI32 bClose,
                                   RTS_UI32 ulCloseReason);
// The certificate and context maintenance runs in the next communication
// cycle.
void SecChanRequestUpdate(void);
// The plaintext capacity of a channel of this capacity.
RTS_UI32 SecChanPlaintextCapacity(RTS_UI32 ulChannelCapacity);

// CH_INIT3: the pools and the events; CH_EXIT3: removed. CH_INIT_TASKS: the
// store and the use case; CH_EXIT_TASKS: released. CH_COMM_CYCLE: the
// maintenance. CH_EXIT_COMM: the TLS context freed.
void SecChanTlsInit3(void);
void SecChanTlsExit3(void);
void SecChanTlsInitTasks(void);
void SecChanTlsExitTasks(void);
RTS_RESULT SecChanCommCycle(void);
RTS_RESULT SecChanExitComm(void);
