// What the UDP block driver's own files share: the address arithmetic of an
// interface, the slot record, the receive step and the stage work.
#pragma once

#include "CmpBlkDrvUdp.h"

#define BLKDRVUDP_DATAGRAMS_PER_SLOT 5
#define BLKDRVUDP_SELECT_TIMEOUT_US 97000
#define BLKDRVUDP_IDLE_SLEEP_MS 100u
#define BLKDRVUDP_NOTHING_READ_SLEEP_MS 5u
#define BLKDRVUDP_SELECT_FAILURE_SLEEP_MS 20u
#define BLKDRVUDP_SELECT_FAILURES_LOGGED 10
#define BLKDRVUDP_EXIT_TIMEOUT_MS 5000u
#define BLKDRVUDP_RECEIVE_BUFFER_SIZE 65536
#define BLKDRVUDP_SORTED_ADAPTERS_MAX 30
#define BLKDRVUDP_LOOPBACK 0x7F000001u  // 127.0.0.1, host order
#define BLKDRVUDP_NO_HOST_BITS 0xFFFFu

// ---- Address arithmetic (CmpBlkDrvUdpAddress.cpp), addresses in host order --

// The host mask of an interface: the configured network mask inverted (when
// configured); else the adapter's mask inverted unless it is all ones; else
// by the first octet of the address (class A, B, C; 127 as C).
RTS_UI32 BlkDrvUdpHostMask(RTS_UI32 ulAddress, RTS_UI32 ulConfiguredMask, RTS_UI32 ulAdapterMask);
// H, the number of host bits, when they are the lowest bits of the mask;
// BLKDRVUDP_NO_HOST_BITS otherwise.
RTS_UI16 BlkDrvUdpHostBits(RTS_UI32 ulHostMask);
// The node address part (host part | index << H) as a NET_ADDRESS of
// (H + 9) / 8 bytes, most significant byte first.
NET_ADDRESS BlkDrvUdpNetAddress(RTS_UI32 ulAddress, RTS_UI32 ulHostMask, RTS_UI16 usHostBits, RTS_UI32 ulPortIndex);
// The host part and port index a NET_ADDRESS of this interface names; bits
// above H + 2 are ignored. False for a length other than the interface's.
bool BlkDrvUdpSplitNetAddress(const NET_ADDRESS* pAddress, RTS_UI32 ulHostMask, RTS_UI16 usHostBits,
                              RTS_UI32* pulHostPart, RTS_UI32* pulPortIndex);
// Whether a NET_ADDRESS is the broadcast of the interface's network: length
// 0, or its H + 2 bits all ones.
bool BlkDrvUdpIsBroadcast(const NET_ADDRESS* pAddress, RTS_UI32 ulHostMask, RTS_UI16 usHostBits);

// ---- Slots --------------------------------------------------------------------

// One interface slot. The configured part is set at CH_INIT2 and kept; the
// rest belongs to the interface in the slot (ulAddress 0: none).
typedef struct {
  // The interface.
  RTS_UI32 ulAddress;      // 0: the slot is unused
  RTS_UI32 ulHostMask;     // the bits of the address that name the host
  RTS_UI32 ulAdapterMask;  // all ones when unknown (the loopback interface)
  RTS_UI16 usNetAddressLength;
  RTS_UI16 usHostBits;
  RTS_UI32 ulInterface;  // router interface handle, ROUTER_INVALID_INTERFACE when not registered
  RTS_HANDLE hSocket;    // receives and sends
  RTS_HANDLE hBroadcastSocket;
  RTS_UI32 ulPortIndex;
  SOCKET_ADAPTER_INFO* pAdapter;  // the socket component's record; null for the loopback interface
  RTS_UI16 usAdapterType;
  NET_ADDRESS own;
  char szInterfaceName[NETIF_NAME_SIZE];
  // Set (release) once the interface is registered, cleared before it is
  // unregistered: another slot's send may then use this slot's socket.
  RTS_UI32 bSendable;
  // The configuration.
  RTS_UI32 bConfigured;
  RTS_UI32 ulConfiguredAddress;  // 0: none
  RTS_UI32 ulConfiguredMask;     // BLKDRVUDP_MASK_NOT_CONFIGURED: none
  RTS_UI32 ulPppRemote;          // 0: none
  RTS_I32 iConfiguredPortIndex;  // -1: automatic
  RTS_WCHAR wszAdapterName[BLKDRVUDP_ADAPTER_NAME_CHARS];
  char szName[NETIF_NAME_SIZE];
} BLKDRVUDP_SLOT;

// An adapter configured with "DoNotUse".
typedef struct {
  RTS_UI32 ulAddress;  // 0: none
  RTS_UI32 ulMask;     // BLKDRVUDP_MASK_NOT_CONFIGURED: none
  RTS_WCHAR wszAdapterName[BLKDRVUDP_ADAPTER_NAME_CHARS];
} BLKDRVUDP_EXCLUDED;

// What tests look at of a slot.
typedef struct {
  RTS_UI32 ulAddress;
  RTS_UI32 ulHostMask;
  RTS_UI16 usHostBits;
  RTS_UI32 ulPortIndex;
  RTS_UI32 ulInterface;
  NET_ADDRESS own;
  bool bLoopback;
  bool bBroadcastSocket;
  char szInterfaceName[NETIF_NAME_SIZE];
} BLKDRVUDP_SLOT_VIEW;

// ---- The driver (CmpBlkDrvUdp.cpp) ----------------------------------------------

// Reads up to BLKDRVUDP_DATAGRAMS_PER_SLOT datagrams of every used slot
// (pReadable: the sockets a wait found readable, or null) and hands them on;
// the number of datagrams read.
RTS_I32 BlkDrvUdpReceive(SOCKET_FD_SET* pReadable);
// The adapter update: interfaces whose adapter went, changed its address or
// its mask leave; new adapters come; the loopback rule.
void BlkDrvUdpUpdateAdapters(void);
// One round of the driver's task (the update when due, the wait and the
// receive); the milliseconds to sleep before the next round.
RTS_UI32 BlkDrvUdpTaskStep(void);

// What tests look at.
RTS_I32 BlkDrvUdpSlotCount(void);
bool BlkDrvUdpSlotView(RTS_I32 iSlot, BLKDRVUDP_SLOT_VIEW* pView);
bool BlkDrvUdpTaskMode(void);  // false: the communication cycle does the task's work

// ---- Stage work, called by the hook in CmpBlkDrvUdpComponent.cpp ------------

// CH_INIT: all state cleared.
RTS_RESULT BlkDrvUdpInit(void);
// CH_INIT2: settings, slots, interfaces and their registration.
// CH_EXIT2: every interface unregistered and closed, slots freed.
RTS_RESULT BlkDrvUdpInit2(void);
RTS_RESULT BlkDrvUdpExit2(void);
// CH_INIT_COMM: the task started (or the single-task mode).
// CH_EXIT_COMM: the task asked to end and waited for.
RTS_RESULT BlkDrvUdpInitComm(void);
RTS_RESULT BlkDrvUdpExitComm(void);
// CH_COMM_CYCLE: in single-task mode, the task's work.
RTS_RESULT BlkDrvUdpCommCycle(void);
