// UDP block driver: carries router packets over UDP, one router packet per
// datagram, on the ports BLKDRVUDP_PORT_BASE + port index (0 to 3), so that
// up to four runtimes on one host can share an adapter. Every usable IPv4
// adapter of the device (and, when there is none, the loopback address)
// becomes one network interface of the router, of type NETIF_TYPE_UDP, in
// one of "MaxInterfaces" slots. The driver watches the adapters and
// registers an interface again when its address or mask changes.
//
// Node address part of an interface: the host part of its IPv4 address (the
// bits of its host mask, which must be the H lowest bits) with the port
// index above it, (host part) | (index << H): H + 2 significant bits, as a
// NET_ADDRESS of (H + 9) / 8 bytes, most significant byte first. A network
// mask of 0.0.0.0 makes all 32 bits the host part (full-address mode).
//
// Locks: the driver semaphore guards the slots, the sockets and the adapter
// update, and is taken before the router lock when the driver registers or
// unregisters an interface. The router calls the send routine under its own
// lock, so the send routine takes no lock of the driver; a slot's socket is
// closed only after its interface was unregistered, which waits for the
// router lock, and so never while a send uses it.
#pragma once

#include "CM.h"
#include "CmpRouter.h"
#include "SysSocket.h"

#define CMPID_CmpBlkDrvUdp 0x7u
#define BLKDRVUDP_COMPONENT_NAME "CmpBlkDrvUdp"

#define BLKDRVUDP_PORT_BASE 1740
#define BLKDRVUDP_PORT_INDEXES 4
#define BLKDRVUDP_INDEX_BITS 2u
// Bytes read per datagram; a longer datagram is dropped.
#define BLKDRVUDP_READ_SIZE 600u
#define BLKDRVUDP_MAX_INTERFACES 15
#define BLKDRVUDP_DEFAULT_INTERFACES 10
#define BLKDRVUDP_TASK_NAME "BlkDrvUdp"
#define BLKDRVUDP_TASK_GROUP "Communication"
#define BLKDRVUDP_TASK_PRIORITY 95u
#define BLKDRVUDP_LOOPBACK_NAME "ether local"
#define BLKDRVUDP_ADAPTER_NAME_FORMAT "ether %d"
// A configured network mask that is not configured.
#define BLKDRVUDP_MASK_NOT_CONFIGURED 0x5A5A5A5Au
#define BLKDRVUDP_ADAPTER_NAME_CHARS 256

// Settings (section "CmpBlkDrvUdp").
#define BLKDRVUDP_SECTION "CmpBlkDrvUdp"
#define BLKDRVUDP_KEY_UPDATE_CYCLE_TIME "UdpSysSocketUpdateCycleTime"
#define BLKDRVUDP_KEY_SORT_ADAPTERS "SortAdaptersAtStartup"
#define BLKDRVUDP_KEY_MAX_INTERFACES "MaxInterfaces"
#define BLKDRVUDP_KEY_GLOBAL_BROADCAST "SendGlobalBroadcast"
#define BLKDRVUDP_KEY_DEFAULT_PORT_INDEX "DefaultPortIndex"
#define BLKDRVUDP_KEY_BIND_OPTION "BindOption"
#define BLKDRVUDP_KEY_SORT_OPTION "SortOption"
#define BLKDRVUDP_DEFAULT_UPDATE_CYCLE_TIME_S 5
// Per configuration entry e: "itf.<e>.<word>".
#define BLKDRVUDP_KEY_ENTRY_FORMAT "%s.%d.%s"
#define BLKDRVUDP_KEY_ENTRY "itf"
#define BLKDRVUDP_WORD_ADAPTER_NAME_UNICODE "AdapterNameUnicode"
#define BLKDRVUDP_WORD_ADAPTER_NAME "AdapterName"
#define BLKDRVUDP_WORD_IP_ADDRESS "ipaddress"
#define BLKDRVUDP_WORD_NETWORK_MASK "networkmask"
#define BLKDRVUDP_WORD_DO_NOT_USE "DoNotUse"
#define BLKDRVUDP_WORD_NAME "name"
#define BLKDRVUDP_WORD_PORT_INDEX "portindex"
#define BLKDRVUDP_WORD_PPP_REMOTE "PPPRemoteAddress"

// "BindOption": any address; or the interface address with a second socket
// on the network's broadcast address; any other value binds the interface
// address only.
#define BLKDRVUDP_BIND_ANY 1
#define BLKDRVUDP_BIND_WITH_BROADCAST 2
// "SortOption" bits: a datagram from outside the receiving interface's
// network is taken as received on the interface whose network holds the
// sender (else dropped); in full-address mode a packet for another network
// leaves through the interface of that network.
#define BLKDRVUDP_SORT_RECEIVED 0x1
#define BLKDRVUDP_SORT_SENT 0x2

#ifdef __cplusplus
extern "C" {
#endif

// The router's send routine; the driver handle is the slot index. ERR_OK
// sent, ERR_NO_BUFFER the socket would block, ERR_FAILED failure,
// ERR_PARAMETER a slot without interface or an address length other than 0
// and the slot's. A receiver of length 0, or whose H + 2 bits are all ones, is the
// broadcast of the slot's network.
RTS_RESULT BlkDrvUdpSend(RTS_UI32 ulDriverHandle, NET_ADDRESS receiver, const RTS_UI8* pPacket, RTS_UI32 ulSize);

// The receive step of one datagram (at most BLKDRVUDP_READ_SIZE bytes) that
// came in on slot iSlot from pFrom: the sender checks, and the hand-over to
// RouterHandleData. ERR_OK handed on (the interface handle and the sender's
// address it was handed on with go to the outputs, which may be null);
// ERR_FAILED dropped; ERR_PARAMETER no such slot.
RTS_RESULT BlkDrvUdpHandleDatagram(RTS_I32 iSlot, const SOCKET_ADDRESS* pFrom, RTS_UI8* pData, RTS_UI32 ulSize,
                                   RTS_UI32* pulInterface, NET_ADDRESS* pSender);

RTS_RESULT CmpBlkDrvUdpEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
