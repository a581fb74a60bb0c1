// Generic part of SysEthernet: the raw adapters on the platform's raw
// Ethernet driver, their receive queues and the frame pool.
//
// A started adapter has registered all its receive buffers with the driver.
// The driver's receive callback queues EtherCAT frames {buffer, length}; any
// other frame, and one that finds the queue full, gives its buffer back to
// the driver at once, so the driver never runs short of buffers. A receive
// takes the oldest queued frame, copies it into the adapter's frame buffer
// and gives the buffer back.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <initializer_list>

#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "SysEthernetInternal.h"
#include "SysMem.h"
#include "SysSem.h"
#include "SysTime.h"

namespace {

// Runs up to four raw adapters for EtherCAT on the platform driver and provides the frame pool and
// the table lock through accessors. SysEthernetAllocate must come before SysEthernetInit3, which
// starts the configured adapters; SysEthernetExit2 and SysEthernetFree release what was set up. An
// adapter is first started, which gives it a device and lets it queue frames, and then opened,
// which lets a user send and receive. The driver's context and the receiving caller share the
// queue under hQueueLock, while the counters are atomic.
constexpr const char* kComponentName = SYSETHERNET_COMPONENT_NAME;
// SYSETH_PACKET_SIZE is 1536, which is 24 x 64, so aligning the first receive buffer aligns all
// the others.
constexpr RTS_UI32 kBufferAlignment = 64;
constexpr RTS_UI32 kEtherTypeOffset = 12;

// Holds only the buffer's index and the length; the bytes stay in the receive buffer, which is not
// with the driver while its frame waits.
struct QueuedFrame {
  RTS_UI32 ulPacket;
  RTS_UI32 ulLength;
};

// The driver gets a pointer to this record as callback context, so it must stay in place while the
// device is open.
struct Adapter {
  RTS_UI8 bOpen;
  RTS_UI32 ulNumber;
  void* pDevice;         // the raw driver's device, null until started
  RTS_UI8* pAllocation;  // the receive buffers as allocated
  RTS_UI8* pBuffers;     // SYSETH_RECEIVE_PACKETS x SYSETH_PACKET_SIZE, 64-aligned
  RTS_UI8 abyMac[SYSETH_MAC_SIZE];
  RTS_UI8 abyFrame[SYSETH_PACKET_SIZE];
  QueuedFrame queue[SYSETH_QUEUE_ENTRIES];
  // Both indices stay below SYSETH_QUEUE_ENTRIES. Equal indices mean an empty queue, so one slot
  // is left unused to tell a full queue from an empty one.
  RTS_UI32 ulRead;
  RTS_UI32 ulWrite;
  RTS_HANDLE hQueueLock;
};

Adapter* s_adapters = nullptr;  // SYSETH_MAX_ADAPTERS, from the entry routine on
RTS_I32 s_startedAdapters = 0;  // NumOfAdapters once the adapters were started

// The frame pool and the lock of the IEC handles.
alignas(8) RTS_UI8 s_framePoolMemory[MEMPOOL_STATIC_SIZE(SYSETH_NUM_STATIC_FRAMES, sizeof(SYSETH_FRAME))];
RTS_HANDLE s_hFramePool = RTS_INVALID_HANDLE;
RTS_HANDLE s_hTableLock = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEvents[2] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};

// Counted in the drivers' contexts.
std::atomic<RTS_UI32> s_etherCatFrames{0};
std::atomic<RTS_UI32> s_otherFramesDropped{0};
std::atomic<RTS_UI32> s_badLengthDropped{0};
std::atomic<RTS_UI32> s_queueFullDropped{0};
// Microseconds of the last send and the last receive, and their difference.
std::atomic<RTS_UI64> s_lastSendUs{0};
std::atomic<RTS_UI64> s_lastReceiveUs{0};
std::atomic<RTS_UI64> s_sendToReceiveUs{0};

RTS_UI64 NowUs() {
  RTS_UI64 now = 0;
  SysTimeGetUs(&now);
  return now;
}

// Zeroed memory and reset handles both occur, so null counts as no handle just like
// RTS_INVALID_HANDLE.
bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

Adapter* AdapterOf(RTS_UI32 ulNumber) {
  // Numbers count from 1: number 1 is s_adapters[0], 4 is the last, and 0 or 5 gives null.
  if (s_adapters == nullptr || ulNumber < 1 || ulNumber > SYSETH_MAX_ADAPTERS) return nullptr;
  return &s_adapters[ulNumber - 1];
}

bool IsStarted(const Adapter* a) { return a != nullptr && a->pDevice != nullptr; }

RTS_UI8* Buffer(const Adapter* a, RTS_UI32 ulPacket) { return a->pBuffers + ulPacket * SYSETH_PACKET_SIZE; }

// A buffer that came in through OnReceive has to return through here once it is done with, or
// reception goes on with fewer than its 128 buffers.
void GiveBack(Adapter* a, RTS_UI32 ulPacket) {
  const RTS_I32 reason = SysEthernetOSRegisterBuffer(a->pDevice, ulPacket, Buffer(a, ulPacket), SYSETH_PACKET_SIZE);
  if (reason != 0)
    printf("%s: %s[%d]: EtherCAT: Could not reregister RX packet %d at 0x%x, reason %d\n\n", __FILE_NAME__,
           "SysEthernetReceive", __LINE__, static_cast<int>(ulPacket),
           static_cast<unsigned>(reinterpret_cast<RTS_UINTPTR>(Buffer(a, ulPacket))), static_cast<int>(reason));
}

// The driver's receive callback, in the driver's context.
void OnReceive(void* pContext, RTS_UI32 ulPacket, RTS_UI32 ulLength) {
  auto* a = static_cast<Adapter*>(pContext);
  // An index beyond the buffers has no memory to give back, so such a call ends before anything is
  // counted.
  if (a == nullptr || ulPacket >= SYSETH_RECEIVE_PACKETS) return;
  s_lastReceiveUs = NowUs();
  s_sendToReceiveUs = s_lastReceiveUs - s_lastSendUs;
  // Must precede queuing: SysEthernetRawReceive uses the length as copy size into abyFrame, which
  // has SYSETH_PACKET_SIZE bytes.
  if (ulLength < 1 || ulLength > SYSETH_PACKET_SIZE) {
    s_badLengthDropped++;
    GiveBack(a, ulPacket);
    return;
  }
  const RTS_UI8* frame = Buffer(a, ulPacket);
  // The type is in bytes 12 and 13, high byte first: 0x88 and 0xA4 give 0x88A4. A frame below 14
  // bytes has no complete type, gets 0 and is dropped as another frame.
  const RTS_UI32 etherType =
      ulLength > kEtherTypeOffset + 1 ? (frame[kEtherTypeOffset] << 8u) | frame[kEtherTypeOffset + 1] : 0u;
  if (etherType != SYSETH_ETHERTYPE_ETHERCAT) {
    s_otherFramesDropped++;
    GiveBack(a, ulPacket);
    return;
  }
  bool queued = false;
  {
    SysSemScope lock(a->hQueueLock);
    // After slot 63 comes slot 0. If ulWrite is 63 and ulRead is 0, then 63 frames wait, the queue
    // is full and the new frame is not stored.
    const RTS_UI32 next = (a->ulWrite + 1) % SYSETH_QUEUE_ENTRIES;
    if (next != a->ulRead) {
      a->queue[a->ulWrite] = {ulPacket, ulLength};
      a->ulWrite = next;
      queued = true;
    }
  }
  if (queued) {
    s_etherCatFrames++;
  } else {
    s_queueFullDropped++;
    GiveBack(a, ulPacket);
  }
}

// ---------------------------------------------------------------------------
// Drivers and start-up

void ReleaseAdapter(Adapter* a) {
  // The device is closed first, because until then the driver knows the buffers and OnReceive,
  // which uses the lock. Each part is checked, so a half-started adapter can be released too.
  if (a->pDevice != nullptr) SysEthernetOSCloseDevice(a->pDevice);
  if (a->pAllocation != nullptr) SysMemFreeData(kComponentName, a->pAllocation);
  if (IsHandle(a->hQueueLock)) SysSemDelete(a->hQueueLock);
  // The number belongs to the slot and not to the started device, so it survives the wipe.
  const RTS_UI32 number = a->ulNumber;
  memset(a, 0, sizeof *a);
  a->ulNumber = number;
  a->hQueueLock = RTS_INVALID_HANDLE;
}

// Starts one adapter on the driver's device; false ends the start-up.
bool StartAdapter(Adapter* a, const char* pszDriver, RTS_I32 iDeviceIndex) {
  SYSETH_OS_LOCATION location = {};
  void* device = nullptr;
  if (SysEthernetOSOpenDevice(iDeviceIndex, &device, &location) != ERR_OK) return false;
  a->pDevice = device;
  printf("EtherCAT: Driver: %s is initialized on %d adapter \n", pszDriver, static_cast<int>(a->ulNumber));
  printf("EtherCAT:  Device: %s Location %d:%d:%d\n", pszDriver, static_cast<int>(location.ulBus),
         static_cast<int>(location.ulDevice), static_cast<int>(location.ulFunction));
  RTS_RESULT result = ERR_OK;
  a->hQueueLock = SysSemCreate(&result);
  // 128 x 1536 bytes and 64 spare ones make 196672; the spare bytes leave room to move the start
  // to an aligned address.
  a->pAllocation = static_cast<RTS_UI8*>(
      SysMemAllocData(kComponentName, SYSETH_RECEIVE_PACKETS * SYSETH_PACKET_SIZE + kBufferAlignment, &result));
  if (!IsHandle(a->hQueueLock) || a->pAllocation == nullptr ||
      SysEthernetOSStartDevice(device, a->abyMac, OnReceive, a) != ERR_OK) {
    ReleaseAdapter(a);
    return false;
  }
  const RTS_UINTPTR raw = reinterpret_cast<RTS_UINTPTR>(a->pAllocation);
  // Rounds up to a multiple of 64: 0x1010 becomes 0x1040, and 0x1040 stays. pAllocation keeps the
  // unrounded address, which is the one to free.
  a->pBuffers =
      reinterpret_cast<RTS_UI8*>((raw + kBufferAlignment - 1) & ~static_cast<RTS_UINTPTR>(kBufferAlignment - 1));
  // Buffers are registered only after pBuffers is set, since OnReceive and GiveBack compute
  // addresses from it.
  for (RTS_UI32 i = 0; i < SYSETH_RECEIVE_PACKETS; ++i) {
    if (SysEthernetOSRegisterBuffer(device, i, Buffer(a, i), SYSETH_PACKET_SIZE) != 0) {
      printf("%s: %s[%d]: EtherCAT: Could not register RX packet %d\n\n", __FILE_NAME__, "SysEthernetStart", __LINE__,
             static_cast<int>(i));
      // One refused buffer gives up the whole adapter, including the buffers registered before it.
      ReleaseAdapter(a);
      return false;
    }
  }
  return true;
}

RTS_I32 ReadInt(const char* pszKey, RTS_I32 iDefault) {
  // Preset because the result of the settings call is not looked at.
  RTS_I32 value = iDefault;
  SettgGetIntValue(SYSETH_SECTION, pszKey, &value, iDefault, 0);
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Stage work

RTS_RESULT SysEthernetAllocate(void) {
  // A repeated call keeps the table and the adapters in it.
  if (s_adapters != nullptr) return ERR_OK;
  RTS_RESULT result = ERR_OK;
  s_adapters = static_cast<Adapter*>(SysMemAllocData(kComponentName, SYSETH_MAX_ADAPTERS * sizeof(Adapter), &result));
  if (s_adapters == nullptr) return ERR_NO_MEMORY;
  memset(s_adapters, 0, SYSETH_MAX_ADAPTERS * sizeof(Adapter));
  for (RTS_UI32 i = 0; i < SYSETH_MAX_ADAPTERS; ++i) {
    s_adapters[i].ulNumber = i + 1;
    s_adapters[i].hQueueLock = RTS_INVALID_HANDLE;
  }
  return ERR_OK;
}

RTS_RESULT SysEthernetFree(void) {
  if (s_adapters != nullptr) {
    // Devices, buffers and locks are reachable only through the table, so they go before it, and
    // the drivers go after their devices.
    for (RTS_UI32 i = 0; i < SYSETH_MAX_ADAPTERS; ++i) ReleaseAdapter(&s_adapters[i]);
    SysMemFreeData(kComponentName, s_adapters);
  }
  s_adapters = nullptr;
  s_startedAdapters = 0;
  SysEthernetOSReleaseDrivers();
  for (auto* counter : {&s_etherCatFrames, &s_otherFramesDropped, &s_badLengthDropped, &s_queueFullDropped})
    *counter = 0;
  return ERR_OK;
}

RTS_RESULT SysEthernetInit2(void) {
  RTS_RESULT result = ERR_OK;
  s_hFramePool = MemPoolCreateStatic(sizeof(SYSETH_FRAME), sizeof s_framePoolMemory, s_framePoolMemory, &result);
  if (!IsHandle(s_hFramePool)) return result;
  s_hTableLock = SysSemCreate(&result);
  if (!IsHandle(s_hTableLock)) return result;
  const EVENTID events[2] = {EVT_SysEthernet1, EVT_SysEthernet2};
  for (int i = 0; i < 2; ++i) s_hEvents[i] = EventCreate(events[i], CMPID_SysEthernet, &result);
  SysEthernetClearHandles();
  return SysEthernetServiceRegister();
}

RTS_RESULT SysEthernetInit3(void) {
  const char* driver = SysEthernetOSDriverName();
  // Without a driver or a table the stage still succeeds, and SysEthernetRawCount stays 0.
  if (driver == nullptr || s_adapters == nullptr) return ERR_OK;
  // The range keeps n within 1 to 4. AdapterOf returns null for other numbers, and StartAdapter
  // does not check for it.
  const RTS_I32 count = SettgGetIntValueInRange(SYSETH_SECTION, SYSETH_KEY_NUM_ADAPTERS, 0, 0, SYSETH_MAX_ADAPTERS,
                                                SETTG_RANGE_CLAMP, nullptr);
  for (RTS_I32 n = 1; n <= count; ++n) {
    char key[32];
    snprintf(key, sizeof key, "%s.%d", SYSETH_KEY_ADAPTER_INDEX, static_cast<int>(n));
    // For n = 2 the key is AdapterIndex.2. A number without an index is skipped and the next one
    // still tried, whereas a failed start ends the loop.
    const RTS_I32 deviceIndex = ReadInt(key, -1);
    if (deviceIndex < 0) continue;
    if (!StartAdapter(AdapterOf(static_cast<RTS_UI32>(n)), driver, deviceIndex)) break;
  }
  // This is the configured count, so it includes skipped numbers; whether an adapter runs is
  // decided by IsStarted.
  s_startedAdapters = count;
  return ERR_OK;
}

RTS_RESULT SysEthernetExit2(void) {
  for (RTS_HANDLE& event : s_hEvents) {
    if (IsHandle(event)) EventDelete(event);
    // The reset handles keep a repeated call from deleting anything twice.
    event = RTS_INVALID_HANDLE;
  }
  SysEthernetServiceUnregister();
  if (IsHandle(s_hFramePool)) MemPoolDelete(s_hFramePool, kComponentName);
  s_hFramePool = RTS_INVALID_HANDLE;
  if (IsHandle(s_hTableLock)) SysSemDelete(s_hTableLock);
  s_hTableLock = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_HANDLE SysEthernetFramePool(void) { return s_hFramePool; }
RTS_HANDLE SysEthernetTableLock(void) { return s_hTableLock; }
RTS_I32 SysEthernetRawCount(void) { return s_startedAdapters; }
void SysEthernetStatistics(SYSETH_STATISTICS* pStatistics) {
  if (pStatistics == nullptr) return;
  *pStatistics = {s_etherCatFrames.load(), s_otherFramesDropped.load(), s_badLengthDropped.load(),
                  s_queueFullDropped.load()};
}

// ---------------------------------------------------------------------------
// Raw adapters

bool SysEthernetRawMac(RTS_UI32 ulNumber, RTS_UI8* pbyMac) {
  const Adapter* a = AdapterOf(ulNumber);
  static const RTS_UI8 kNone[SYSETH_MAC_SIZE] = {};
  // A MAC of six zero bytes counts as none. Callers that only want to know whether there is one
  // may pass null.
  if (!IsStarted(a) || memcmp(a->abyMac, kNone, SYSETH_MAC_SIZE) == 0) return false;
  if (pbyMac != nullptr) memcpy(pbyMac, a->abyMac, SYSETH_MAC_SIZE);
  return true;
}

RTS_RESULT SysEthernetRawOpen(RTS_UI32 ulNumber, const RTS_UI8* pbyMac) {
  Adapter* a = AdapterOf(ulNumber);
  if (pbyMac == nullptr) return ERR_PARAMETER;
  // The MAC must equal the one filled in at start, and an open adapter is refused to a second
  // user.
  if (!IsStarted(a) || a->bOpen || memcmp(a->abyMac, pbyMac, SYSETH_MAC_SIZE) != 0) return ERR_FAILED;
  {
    SysSemScope lock(a->hQueueLock);
    // Frames that waited while the adapter was closed go back to the driver.
    while (a->ulRead != a->ulWrite) {
      // Old frames would otherwise reach the new user first, and their buffers would be missing
      // from reception.
      GiveBack(a, a->queue[a->ulRead].ulPacket);
      a->ulRead = (a->ulRead + 1) % SYSETH_QUEUE_ENTRIES;
    }
    a->ulRead = a->ulWrite = 0;
  }
  a->bOpen = 1;
  return ERR_OK;
}

RTS_RESULT SysEthernetRawClose(RTS_UI32 ulNumber) {
  Adapter* a = AdapterOf(ulNumber);
  if (a == nullptr || !a->bOpen) {
    LogAdd(STD_LOGGER, CMPID_SysEthernet, LOG_PRINTF, ERR_FAILED, 0, "%s",
           "SysEthernet: Failed to close device (not opened).\n");
    return ERR_FAILED;
  }
  // Only the flag changes: the device runs on and OnReceive keeps queuing, which is why
  // SysEthernetRawOpen empties the queue.
  a->bOpen = 0;
  return ERR_OK;
}

RTS_RESULT SysEthernetRawSend(RTS_UI32 ulNumber, const RTS_UI8* pbyData, RTS_UI32 ulLength) {
  Adapter* a = AdapterOf(ulNumber);
  if (!IsStarted(a) || !a->bOpen) return ERR_FAILED;
  if (pbyData == nullptr || ulLength == 0 || ulLength > SYSETH_MAX_FRAME) return ERR_PARAMETER;
  if (SysEthernetOSSendFrame(a->pDevice, pbyData, ulLength) != ERR_OK) return ERR_FAILED;
  // Set only for a frame the driver accepted; OnReceive subtracts it from the arrival time.
  s_lastSendUs = NowUs();
  return ERR_OK;
}

// The frame handed out is the adapter's own abyFrame. The caller does not free it and must use it
// before the next receive on this adapter overwrites it.
RTS_RESULT SysEthernetRawReceive(RTS_UI32 ulNumber, const RTS_UI8** ppbyFrame, RTS_UI32* pulLength) {
  Adapter* a = AdapterOf(ulNumber);
  if (!IsStarted(a) || !a->bOpen || ppbyFrame == nullptr || pulLength == nullptr) return ERR_FAILED;
  const RTS_I32 activity = SysEthernetOSActivity(a->pDevice);
  // These two states end the call without a poll; an unexpected one is printed and then handled
  // like SYSETH_OS_ACTIVITY_DONE.
  if (activity == SYSETH_OS_ACTIVITY_NO_DATA || activity == SYSETH_OS_ACTIVITY_IDLE) return ERR_FAILED;
  if (activity != SYSETH_OS_ACTIVITY_DONE)
    printf("%s: %s[%d]: EtherCAT: Incorrect Ethernet Activity status %d\n\n", __FILE_NAME__, "SysEthernetReceive",
           __LINE__, static_cast<int>(activity));
  SysEthernetOSPoll(a->pDevice);
  QueuedFrame frame;
  {
    SysSemScope lock(a->hQueueLock);
    if (a->ulRead == a->ulWrite) return ERR_FAILED;
    frame = a->queue[a->ulRead];
    a->ulRead = (a->ulRead + 1) % SYSETH_QUEUE_ENTRIES;
  }
  // The copy must come before GiveBack, as the driver may refill the buffer once it is registered
  // again. Until then the packet is neither queued nor with the driver, so no lock is needed.
  memcpy(a->abyFrame, Buffer(a, frame.ulPacket), frame.ulLength);
  GiveBack(a, frame.ulPacket);
  *ppbyFrame = a->abyFrame;
  *pulLength = frame.ulLength;
  return ERR_OK;
}
