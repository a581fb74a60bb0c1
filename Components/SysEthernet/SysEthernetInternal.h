// What the files of SysEthernet share: the raw adapters by number, the stage
// work, the network adapters for the online service, and the seams through
// which tests give the component a driver table and a list of network
// adapters of their own.
#pragma once

#include "CmpBinTagUtil.h"
#include "SysEthernet.h"

extern "C" {
// The operating-system part's raw Ethernet driver (the platform's
// "StandardIODevice"). SysEthernetOSDriverName starts the platform's drivers
// on its first call and names the raw driver when one started with every
// operation, else answers null; the other calls act on a device opened on it.
#define SYSETH_OS_ACTIVITY_DONE 0      // a frame was received or sent
#define SYSETH_OS_ACTIVITY_NO_DATA 59  // nothing received
#define SYSETH_OS_ACTIVITY_IDLE 76     // the transmitter must be prepared first
typedef struct {
  RTS_UI32 ulBus;
  RTS_UI32 ulDevice;
  RTS_UI32 ulFunction;
} SYSETH_OS_LOCATION;
// Called by the driver in its own context for every frame received into a
// registered buffer; the buffer is the driver's until it is registered again.
typedef void (*SYSETH_OS_RECEIVE)(void* pContext, RTS_UI32 ulPacket, RTS_UI32 ulLength);
const char* SysEthernetOSDriverName(void);
// Forgets the started drivers (CH_EXIT_SYSTEM): the next start starts them again.
void SysEthernetOSReleaseDrivers(void);
RTS_RESULT SysEthernetOSOpenDevice(RTS_I32 iDeviceIndex, void** ppDevice, SYSETH_OS_LOCATION* pLocation);
RTS_RESULT SysEthernetOSCloseDevice(void* pDevice);
// Reads the MAC, connects the receive callback, enables the device and its
// receiver and reads its status.
RTS_RESULT SysEthernetOSStartDevice(void* pDevice, RTS_UI8* pbyMac, SYSETH_OS_RECEIVE pfReceive, void* pContext);
// 0, or the driver's reason why the buffer could not be registered.
RTS_I32 SysEthernetOSRegisterBuffer(void* pDevice, RTS_UI32 ulPacket, void* pBuffer, RTS_UI32 ulSize);
RTS_I32 SysEthernetOSActivity(void* pDevice);  // SYSETH_OS_ACTIVITY_*, other values are faults
RTS_RESULT SysEthernetOSPoll(void* pDevice);
// Sends one whole frame, preparing the transmitter when it is idle.
RTS_RESULT SysEthernetOSSendFrame(void* pDevice, const RTS_UI8* pbyData, RTS_UI32 ulLength);
}

// Stage work. The adapter table is allocated by the entry routine and freed
// at CH_EXIT_SYSTEM; CH_INIT2 creates the frame pool, the table semaphore and
// the events and registers the service, CH_EXIT2 undoes it; CH_INIT3 starts
// the raw adapters.
RTS_RESULT SysEthernetAllocate(void);
RTS_RESULT SysEthernetFree(void);
RTS_RESULT SysEthernetInit2(void);
RTS_RESULT SysEthernetInit3(void);
RTS_RESULT SysEthernetExit2(void);

// Raw adapters by number (1 to SYSETH_MAX_ADAPTERS). ERR_FAILED for a number
// outside, an adapter that was never started or one in the wrong state.
// Open needs a closed adapter with this MAC and clears its receive queue.
RTS_RESULT SysEthernetRawOpen(RTS_UI32 ulNumber, const RTS_UI8* pbyMac);
// Closing an adapter that is not open logs it and answers ERR_FAILED.
RTS_RESULT SysEthernetRawClose(RTS_UI32 ulNumber);
RTS_RESULT SysEthernetRawSend(RTS_UI32 ulNumber, const RTS_UI8* pbyData, RTS_UI32 ulLength);
// The oldest received frame, copied into the adapter's frame buffer (valid
// until the next receive); ERR_FAILED when none waits.
RTS_RESULT SysEthernetRawReceive(RTS_UI32 ulNumber, const RTS_UI8** ppbyFrame, RTS_UI32* pulLength);
// The adapter's MAC; false when it has none (never started).
bool SysEthernetRawMac(RTS_UI32 ulNumber, RTS_UI8* pbyMac);
// NumOfAdapters once the adapters were started, else 0.
RTS_I32 SysEthernetRawCount(void);
// Frees every IEC handle (CH_INIT2).
void SysEthernetClearHandles(void);
// The frame pool and the semaphore of the IEC handles.
RTS_HANDLE SysEthernetFramePool(void);
RTS_HANDLE SysEthernetTableLock(void);

// Counters of the receive path.
typedef struct {
  RTS_UI32 ulEtherCatFrames;
  RTS_UI32 ulOtherFramesDropped;
  RTS_UI32 ulBadLengthDropped;
  RTS_UI32 ulQueueFullDropped;
} SYSETH_STATISTICS;
void SysEthernetStatistics(SYSETH_STATISTICS* pStatistics);

// The network adapters for service SYSETH_SRV_NETWORK_ADAPTERS, one after the
// other: *ppCursor null asks for the first of a fresh list; ERR_OK with the
// record, ERR_NO_MORE_ENTRIES after the last, ERR_NOT_IMPLEMENTED when the
// list is not available, other results when it fails.
typedef RTS_RESULT (*PF_SYSETH_NEXT_NETWORK_ADAPTER)(void** ppCursor, SYSETH_ADAPTER_RECORD* pRecord);
RTS_RESULT SysEthernetNextNetworkAdapter(void** ppCursor, SYSETH_ADAPTER_RECORD* pRecord);

// The online service of group SG_ETHERNET, and its registration (CH_INIT2,
// CH_EXIT2).
RTS_EXTERN_C RTS_RESULT SysEthernetServiceHandler(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader,
                                                  RTS_UI8* pbyRequest, RTS_UI32 ulRequestSize, RTS_UI8* pbyReply,
                                                  RTS_UI32 ulReplySize);
RTS_RESULT SysEthernetServiceRegister(void);
RTS_RESULT SysEthernetServiceUnregister(void);

// For tests: a list of network adapters instead of the socket component's
// (the driver table of the tests: SysEthernetOSInternal.h).
void SysEthernetSetNetworkAdaptersForTests(PF_SYSETH_NEXT_NETWORK_ADAPTER pfNext);
