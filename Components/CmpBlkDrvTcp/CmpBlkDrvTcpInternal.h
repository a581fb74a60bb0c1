// What the TCP block driver's own files share: the connection record, the
// framing steps, the component state and the stage work.
#pragma once

#include "CmpBlkDrvTcp.h"

// Connection states; BLKDRVTCP_STATE_CLOSE is added to mark one to be closed.
#define BLKDRVTCP_STATE_ACCEPTED 1u
#define BLKDRVTCP_STATE_CONNECTED 2u
#define BLKDRVTCP_STATE_CONNECTING 6u
#define BLKDRVTCP_STATE_CLOSE 0x8u

#define BLKDRVTCP_STATIC_CONNECTIONS 33u
#define BLKDRVTCP_MAX_FRAMES_PER_CALL 50
#define BLKDRVTCP_LISTEN_BACKLOG 10
#define BLKDRVTCP_SELECT_TIMEOUT_US 100000
#define BLKDRVTCP_IDLE_SLEEP_MS 100u
#define BLKDRVTCP_SELECT_FAILURE_SLEEP_MS 20u
#define BLKDRVTCP_NO_FRAME_SLEEP_MS 5u
#define BLKDRVTCP_MANY_FRAMES_SLEEP_MS 1u
#define BLKDRVTCP_SELECT_FAILURES_LOGGED 5
#define BLKDRVTCP_EXIT_TIMEOUT_MS 1000u
// A task at work for longer than this sends no more frames of senders: they
// send their own.
#define BLKDRVTCP_LEAVE_TO_TASK_MS 2u
// How long new connections wait when the platform has no descriptor or
// buffer left to accept one; the condition is logged once per interval.
#define BLKDRVTCP_ACCEPT_BACKOFF_MS 1000u
// Descriptors left to the rest of the runtime (files, the connections this
// node opens as client) when MaxServerConnections is fitted to the
// platform's descriptor limit.
#define BLKDRVTCP_RESERVED_DESCRIPTORS 16u

// One connection: a block of the connection pool, in the pool's used list.
typedef struct {
  RTS_HANDLE hSocket;
  RTS_UI32 ulLastReceive;  // ms
  RTS_UI32 ulLastSend;     // ms
  RTS_UI32 ulState;        // BLKDRVTCP_STATE_*
  RTS_I32 iReceiveFill;    // bytes of the current frame received
  RTS_I32 iSendPosition;   // -1 nothing to send, else bytes of the send frame sent
  RTS_UI8 abyReceive[BLKDRVTCP_MAX_FRAME_SIZE];
  RTS_UI8 abySend[BLKDRVTCP_MAX_FRAME_SIZE];
  NET_ADDRESS peer;
  RTS_UI32 bValidFrame;  // a frame passed CorrectAdresses
} BLKDRVTCP_CONNECTION;

// An entry of the recently-closed table.
typedef struct {
  NET_ADDRESS peer;  // length BLKDRVTCP_NETADDR_LEN = in use
  RTS_UI32 ulTime;   // ms of the close
  RTS_UI32 bNoValidFrame;
} BLKDRVTCP_CLOSED;

// ---- The driver (CmpBlkDrvTcp.cpp) ------------------------------------------

// The driver's address correction with its own address and the connection's
// peer.
RTS_RESULT CorrectAdresses(RTS_UI8* pPacket, RTS_UI32 ulSize, BLKDRVTCP_CONNECTION* pConnection);
// Reads frames from the connections: ERR_OK when fewer than
// BLKDRVTCP_MAX_FRAMES_PER_CALL but at least one frame were handed to the
// router, ERR_FAILED when no frame was completed, ERR_CALL_AGAIN when
// BLKDRVTCP_MAX_FRAMES_PER_CALL were.
RTS_RESULT BlkDrvTcpReceive(SOCKET_FD_SET* pReadable);
// One round of the driver's task (closes, pending sends, connects, one
// accept, the wait for readable sockets and the receive); the milliseconds to
// sleep before the next round.
RTS_UI32 BlkDrvTcpTaskStep(void);

// What tests look at.
RTS_UI32 BlkDrvTcpInterfaceHandle(void);
NET_ADDRESS BlkDrvTcpOwnAddress(void);
RTS_I32 BlkDrvTcpAcceptedConnections(void);
RTS_I32 BlkDrvTcpConnections(void);

// ---- Stage work, called by the hook in CmpBlkDrvTcpComponent.cpp ------------

// CH_INIT: nothing set up yet.
RTS_RESULT BlkDrvTcpInit(void);
// CH_INIT3: settings, pool, table, listening socket, router registration.
// CH_EXIT3: unregistered, every socket closed, pool and table freed.
RTS_RESULT BlkDrvTcpInit3(void);
RTS_RESULT BlkDrvTcpExit3(void);
// CH_INIT_COMM: the task started. CH_EXIT_COMM: asked to end, waited for.
RTS_RESULT BlkDrvTcpInitComm(void);
RTS_RESULT BlkDrvTcpExitComm(void);
