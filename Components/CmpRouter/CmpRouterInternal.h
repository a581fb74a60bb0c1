// What the router's own files share: the records of instances and
// interfaces, the component state, and the steps of routing.
#pragma once

#include "CmpRouter.h"

#define ROUTER_QUEUE_MAX 3    // queued packets per interface
#define ROUTER_POOL_BLOCKS 5  // queued packets of all interfaces
#define ROUTER_QUEUE_LIFETIME_MS 3000u
#define ROUTER_LOOP_ENTRIES 20
#define ROUTER_LOOP_LIFETIME_MS 10000u
#define ROUTER_UPDATE_RUN_PERIOD_MS 1000u
#define ROUTER_DEFAULT_PARALLEL_OFFSET 8
#define ROUTER_SHARED_WORD_BITS 12u  // a last word with at most this many bits shares it with an index nibble
#define ROUTER_DEFAULT_UPDATE_INTERVAL_MS 60000u
#define ROUTER_OWN_ADDRESS_LOG_SIZE 256
#define ROUTER_INDEX_NIBBLES 16u                         // values of a 4-bit index nibble
#define ROUTER_INDEX_SHIFT 4u                            // the nibble is the high one of its byte
#define ROUTER_NEIGHBOUR_HOPS 1u                         // a message to the neighbours of a network goes no further
#define ROUTER_UPDATE_MAX_MAINNETS ROUTER_MAX_INSTANCES  // interfaces one address-update run serves
#define ROUTER_UPDATE_MAX_SUBNETS ROUTER_MAX_SUBNETS

// A packet waiting for a free send buffer of its interface's driver.
struct ROUTER_QUEUED_PACKET {
  NET_ADDRESS receiver;
  RTS_UI32 ulQueueTime;
  RTS_UI32 ulSize;
  RTS_UI8 abyPacket[ROUTER_MAX_PACKET_SIZE];
};

// One main network or subnet of an instance. The record, its name and its
// handle survive unregistration, so the same driver gets it back.
struct ROUTER_NETIF {
  NETIF_REGISTRATION reg;     // as handed in; ulMaxBlockSize rounded down to 32
  RTS_I32 iAddressWords;      // W: words of this interface's address part
  RTS_I32 iAddressStart;      // D = 2 W - driver address length
  RTS_UI8 byNibbleMask;       // 0xF0 for a subnet whose driver address shares the index byte
  RTS_UI8 abyIndex[4];        // subnet index << 4, then zeros
  RTS_UI32 ulLastUpdate;      // ms of the last address update
  RTS_UI32 ulUpdateInterval;  // ms, 0 = no address updates
  RTS_I32 iQueued;
  ROUTER_QUEUED_PACKET* apQueue[ROUTER_QUEUE_MAX];  // oldest first, blocks of the packet pool
  RTS_UI32 bRegistered;
  RTS_UI32 ulHandle;  // instance << 16 | subnet index (ROUTER_MAINNET_SUBNET_INDEX)
  char szConfiguredName[NETIF_NAME_SIZE];
  RTS_UI32 ulUnregisterTime;
  RTS_I32 iConfiguredInterval;  // ms, -1 when not configured
};

struct ROUTER_INSTANCE {
  ROUTER_NETIF mainNet;
  RTS_I32 iSubnets;
  ROUTER_NETIF* pSubnets;
  RTS_UI8 byFreeAddressBits;  // assigned by the parent
  char szName[NETIF_NAME_SIZE];
  NET_ADDRESS parentNetAddress;  // length 0 = unknown
  NODEADDRESS parentAddress;     // length 0 = no parent
  NODEADDRESS ownAddress;
  RTS_I32 iIndex;
};

struct ROUTER_LOOP_ENTRY {
  RTS_UI16 usBroadcastId;  // 0 = free
  RTS_UI32 ulTime;
};

struct ROUTER_STATE {
  RTS_HANDLE hLock = RTS_INVALID_HANDLE;  // nests for its owner
  bool bInitialised = false;
  RTS_I32 iInstances = 0;       // N
  RTS_I32 iConfigured = 0;      // K <= N
  RTS_I32 iParallelOffset = 0;  // O: index nibbles 0..O-1 are subnets, O..15 parallel instances
  RTS_I32 iLoopDetection = 1;
  RTS_I32 iParallelRouting = 2;
  RTS_UI32 ulSharedWordBits = ROUTER_SHARED_WORD_BITS;
  RTS_HANDLE hPacketPool = RTS_INVALID_HANDLE;
  RTS_I32 iQueuedPackets = 0;  // on all interfaces
  ROUTER_LOOP_ENTRY aLoop[ROUTER_LOOP_ENTRIES] = {};
  // The last broadcast id this node made: when, by which instance.
  RTS_UI32 ulLastBroadcastTime = 0;
  RTS_UI16 usLastBroadcastId = 0;
  const ROUTER_INSTANCE* pLastBroadcastInstance = nullptr;
  RTS_UI32 ulLastUpdateRun = 0;
  bool bAddressLog = false;  // set at CH_INIT_TASKS
  ROUTER_INSTANCE* pInstances = nullptr;
  PF_ROUTER_RECEIVER pfNameRequest = nullptr;
  PF_ROUTER_RECEIVER_PREFIX pfNameAnswer = nullptr;
  PF_ROUTER_RECEIVER_PREFIX pfChannel = nullptr;
};
extern ROUTER_STATE g_router;

// A packet translated for another instance of this node, in a buffer of
// its own; the addresses point into it.
struct ROUTER_TRANSLATION {
  RTS_UI8 abyPacket[ROUTER_MAX_PACKET_SIZE];
  RTS_UI32 ulSize;
  RTS_UI32 ulHeaderSize;
  ROUTER_ADDRESS receiver;
  ROUTER_ADDRESS sender;
};

template <typename Visit>
void RouterForEachInterface(Visit visit) {
  for (RTS_I32 n = 0; n < g_router.iInstances; n++) {
    ROUTER_INSTANCE* r = &g_router.pInstances[n];
    visit(r, &r->mainNet);
    for (RTS_I32 m = 0; m < r->iSubnets; m++) visit(r, &r->pSubnets[m]);
  }
}

// Whether an address begins with an own address (a few words: compared in
// place rather than by a library call on the packet path).
inline bool RouterBeginsWith(const RTS_UI8* pAddress, const NODEADDRESS& own) {
  const RTS_UI8* ownBytes = reinterpret_cast<const RTS_UI8*>(own.address);
  const RTS_UI32 bytes = 2u * (own.nLength <= MAX_NODEADDR_LEN ? own.nLength : MAX_NODEADDR_LEN);
  for (RTS_UI32 i = 0; i < bytes; i++)
    if (pAddress[i] != ownBytes[i]) return false;
  return true;
}

inline bool RouterIsMainNet(const ROUTER_NETIF* pIf) {
  return (pIf->ulHandle & 0xFFFFu) == ROUTER_MAINNET_SUBNET_INDEX;
}

// ---- Stage work, called by the hook in CmpRouterComponent.cpp --------------

// CH_INIT: the lock, the settings, the instances and the packet pool.
// CH_EXIT: all of it freed.
RTS_RESULT RouterInit(void);
RTS_RESULT RouterExit(void);
// CH_INIT2: the local receivers looked up; address-update and unregistration
// times start now.
RTS_RESULT RouterInit2(void);
// CH_INIT_TASKS: missing main networks and the own addresses logged.
RTS_RESULT RouterInitTasks(void);
// CH_COMM_CYCLE: the address-update run when it is due, then queued packets
// sent again.
RTS_RESULT RouterCommCycle(void);

// ---- Routing (CmpRouter.cpp), all under the router lock --------------------

// The instance a handle names; NULL and RTS_INVALID_HANDLE name instance 0.
// Null for anything else and before initialisation.
ROUTER_INSTANCE* RouterInstanceOf(RTS_HANDLE hRouter);
// The registered interface of a handle and its instance; null when the
// instance or subnet index is out of range or the interface not registered.
ROUTER_NETIF* RouterGetSubnetByHandle(RTS_UI32 ulInterfaceHandle, ROUTER_INSTANCE** ppInstance);
// One routing decision for a parsed, admitted packet; pFrom is the receiving
// interface, null for a packet of this node. With pLockLeft, a caller that
// has nothing to do after it lets a unicast for the channel layer give up
// the router lock for good (*pLockLeft set): it is not taken again only to
// be released.
RTS_RESULT RouterProcessPacket(ROUTER_INSTANCE* pInstance, ROUTER_NETIF* pFrom, const ROUTER_ADDRESS& receiver,
                               const ROUTER_ADDRESS& sender, const NET_ADDRESS& senderNet, RTS_UI8* pPacket,
                               RTS_UI32 ulSize, RTS_UI32 ulHeaderSize, RTS_UI32 bQueue, bool* pLockLeft = nullptr);
// Whether a driver address is the broadcast address of its network (or too
// short to be an address at all).
bool RouterIsBroadcastAddress(const NET_ADDRESS* pAddress, RTS_UI32 ulAddressBits, RTS_UI16 usType);
// The broadcast id of an own address at a given millisecond time.
RTS_UI16 RouterBroadcastIdAt(RTS_UI32 ulTimeMs, const NODEADDRESS* pOwnAddress);
// Loop detection: true when the id was seen in the last
// ROUTER_LOOP_LIFETIME_MS (the packet is a repetition); otherwise the id is
// recorded. Forgetting frees its entry.
bool RouterBroadcastSeen(RTS_UI16 usBroadcastId);
// Whether the id was seen in the last ROUTER_LOOP_LIFETIME_MS (nothing
// recorded).
bool RouterBroadcastLive(RTS_UI16 usBroadcastId);
void RouterBroadcastForget(RTS_UI16 usBroadcastId);
// Sends a packet on an interface of its network (checked and queued as the
// routing step does).
RTS_RESULT RouterSendOnInterface(ROUTER_NETIF* pIf, NET_ADDRESS dest, const RTS_UI8* pPacket, RTS_UI32 ulSize,
                                 RTS_UI32 bQueue);
__attribute__((format(printf, 4, 5))) void RouterLog(RTS_UI32 ulClass, RTS_UI32 ulErrorId, RTS_UI32 ulInfoId,
                                                     const char* pszFormat, ...);
void RouterLogOwnAddress(const ROUTER_INSTANCE* pInstance);

// ---- Address protocol (CmpRouterAddress.cpp) --------------------------------

// The address-update run of the communication cycle; called without the
// router lock, which it takes to collect the due interfaces and for each
// send.
void RouterAddressUpdateRun(void);
// A received address request or notification (services 1 and 2) on an
// interface with address updates, under the router lock. ERR_NO_BUFFER when
// an answer found no free send buffer.
RTS_RESULT RouterHandleAddressPacket(ROUTER_INSTANCE* pInstance, ROUTER_NETIF* pFrom, RTS_UI8 byServiceId,
                                     NET_ADDRESS senderNet, const RTS_UI8* pPayload, RTS_UI32 ulSize);
// Sends an address request or notification to the neighbours of an
// interface: on a main network as its driver's broadcast, on a subnet to
// every node of that subnet. Takes the router lock (it nests).
RTS_RESULT RouterSendToNeighbours(ROUTER_INSTANCE* pInstance, ROUTER_NETIF* pIf, RTS_UI8 byServiceId,
                                  const RTS_UI8* pData, RTS_UI32 ulSize);
// Bits of a driver address in the first (most significant) of the words
// that hold it right-aligned: its last word, counted from the least
// significant end.
inline RTS_UI32 RouterLeadingWordBits(RTS_UI32 ulBits) { return ulBits == 0 ? 0 : (ulBits - 1u) % 16u + 1u; }
// Whether the last word of an instance's main-network address leaves room
// for an index nibble (with a parent: whether it assigned enough free bits).
inline bool RouterCanShareLastWord(const ROUTER_INSTANCE* pInstance) {
  if (pInstance->parentAddress.nLength != 0) return pInstance->byFreeAddressBits >= ROUTER_INDEX_SHIFT;
  return RouterLeadingWordBits(pInstance->mainNet.reg.ulAddressBits) <= g_router.ulSharedWordBits;
}

// ---- Parallel routing (CmpRouterParallel.cpp), under the router lock ---------

// A unicast routed in instance pFrom for the part of instance pTo:
// ERR_OK with the translated packet, ERR_FAILED when it cannot be
// translated (the index nibble of pFrom out of range, an address of 16
// words or more, a packet beyond ROUTER_MAX_PACKET_SIZE, nothing left of
// the receiver), ERR_UNAVAILABLE for relative addresses.
RTS_RESULT RouterTranslateUnicast(const ROUTER_INSTANCE* pFrom, const ROUTER_INSTANCE* pTo, const RTS_UI8* pPacket,
                                  RTS_UI32 ulSize, RTS_UI32 ulHeaderSize, const ROUTER_ADDRESS& receiver,
                                  const ROUTER_ADDRESS& sender, ROUTER_TRANSLATION* pOut);
// A broadcast of instance pFrom for the networks of instance pTo: the same
// rewriting of the sender, the receiver stays empty.
RTS_RESULT RouterTranslateBroadcast(const ROUTER_INSTANCE* pFrom, const ROUTER_INSTANCE* pTo, const RTS_UI8* pPacket,
                                    RTS_UI32 ulSize, RTS_UI32 ulHeaderSize, const ROUTER_ADDRESS& receiver,
                                    const ROUTER_ADDRESS& sender, ROUTER_TRANSLATION* pOut);
