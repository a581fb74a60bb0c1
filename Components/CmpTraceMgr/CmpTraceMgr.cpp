// The trace manager's packets and records: a packet list in a memory pool,
// records from a shared pool, one ring of {u32 time stamp, value} entries per
// record. The packet pool's lock guards the list, every packet's records and
// their rings.
#include <string.h>

#include <initializer_list>
#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpTraceMgrInternal.h"
#include "SysMem.h"
#include "SysTime.h"

namespace {

// Keeps trace packets in one pool's used list and chains each packet's records, taken from a
// second pool, behind it. TraceMgrInit2 must have made both pools before a packet can exist. A
// handle is the address of a packet or record, and the packet and record calls look it up again
// under the packet pool's lock. Samples are accepted once a packet has been completed and started;
// TraceMgrRecordUpdate3 writes them into the record's ring and TraceMgrRecordRead copies them out
// oldest first.
constexpr RTS_UI32 kStaticPackets = 1;
constexpr RTS_UI32 kStaticRecords = 8;
constexpr RTS_UI32 kTimeStampSize = sizeof(RTS_UI32);
// Cannot collide with a real offset: a ring is at most 0xFFFFFFFF bytes long, so its last offset
// is 0xFFFFFFFE or less.
constexpr RTS_UI32 kRingNotWrapped = 0xFFFFFFFFu;

// Positions and sizes are in bytes. ulRingSize is a whole multiple of ulEntrySize, so an entry is
// not split across the ring's end. ulCycles counts updates offered while recording, including
// those that are skipped.
struct TraceRecord {
  TRACE_RECORD_CONFIG config;  // its name points to the record's own copy
  RTS_UI32 ulWritePosition;
  RTS_UI32 ulOldestPosition;  // kRingNotWrapped until the ring wraps
  RTS_UI32 ulEntrySize;
  RTS_UI32 ulRingSize;
  RTS_UI8* pbyRing;
  RTS_UI32 ulCycles;
  TraceRecord* pNext;
};

// Owns its three texts and its records; FreePacket releases them together. ulBufferEntries sets
// the ring length of each record added to it.
struct TracePacket {
  char* pszName;
  char* pszIecTaskName;
  char* pszComment;
  RTS_UI32 ulEveryNCycles;
  RTS_UI32 ulBufferEntries;
  RTS_UI32 ulFlags;
  TRACE_PACKET_STATE state;
  TraceRecord* pFirstRecord;
};

alignas(MEMPOOL_BLOCK_ALIGNMENT) RTS_UI8 s_packetMemory[MEMPOOL_STATIC_SIZE(kStaticPackets, sizeof(TracePacket))];
alignas(MEMPOOL_BLOCK_ALIGNMENT) RTS_UI8 s_recordMemory[MEMPOOL_STATIC_SIZE(kStaticRecords, sizeof(TraceRecord))];
RTS_HANDLE s_packets = RTS_INVALID_HANDLE;
RTS_HANDLE s_records = RTS_INVALID_HANDLE;
RTS_HANDLE s_eventCreate = RTS_INVALID_HANDLE;
RTS_HANDLE s_eventDelete = RTS_INVALID_HANDLE;

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// A packet of the list; the caller holds the packet pool's lock.
TracePacket* Known(RTS_HANDLE hPacket) {
  // The address is checked against the pool before it is used as a packet, so a null, invalid or
  // unknown handle answers null.
  if (!IsHandle(hPacket) || !IsHandle(s_packets)) return nullptr;
  if (MemPoolIsValidBlock(s_packets, hPacket) != ERR_OK) return nullptr;
  // Gives back one level of the lock after a successful check. The caller's own MemPoolScope still
  // holds the pool, so the packet stays put while the caller works on it.
  MemPoolUnlock(s_packets);
  return static_cast<TracePacket*>(hPacket);
}

// Compares addresses only and does not look into hRecord, so a removed record, or one of another
// packet, answers null.
TraceRecord* RecordOf(TracePacket* packet, RTS_HANDLE hRecord) {
  for (TraceRecord* r = packet->pFirstRecord; r; r = r->pNext)
    if (r == hRecord) return r;
  return nullptr;
}

// Null comes back both for a null text and for a failed allocation, so a caller must look at the
// source text to tell them apart.
char* Copy(const char* text) {
  if (!text) return nullptr;
  const size_t length = strlen(text);
  auto* copy =
      static_cast<char*>(SysMemAllocData(CMPTRACEMGR_COMPONENT_NAME, static_cast<RTS_UI32>(length + 1), nullptr));
  if (copy) memcpy(copy, text, length + 1);
  return copy;
}

// Accepts null, which lets the clean-up paths pass copies that were absent or could not be made.
void Free(char* text) {
  if (text) SysMemFreeData(CMPTRACEMGR_COMPONENT_NAME, text);
}

void Post(RTS_HANDLE hEvent, TracePacket* packet) {
  EVTPARAM_TraceMgrPacket param{packet};
  if (IsHandle(hEvent)) EventPostArgs(hEvent, EVTPARAMID_TraceMgrPacket, EVTVERSION_TraceMgrPacket, &param);
}

// Start time and samples must come from this same clock. The unit stays fixed for a packet's life,
// because the flags change after creation only by gaining TRACE_PACKET_FLAG_COMPLETE.
RTS_UI64 Now(const TracePacket* packet) {
  if (!(packet->ulFlags & TRACE_PACKET_FLAG_TIMESTAMP_US)) return SysTimeGetMs();
  RTS_UI64 us = 0;
  SysTimeGetUs(&us);
  return us;
}

// Does not unlink the record: the caller has taken it out of the chain, has not yet added it, or
// is discarding the whole chain. The ring may still be null when TraceMgrRecordAdd gives up
// halfway.
void FreeRecord(TraceRecord* record) {
  Free(record->config.variable.pszName);
  if (record->pbyRing) SysMemFreeData(CMPTRACEMGR_COMPONENT_NAME, record->pbyRing);
  MemPoolPutBlock(record);
}

// Empties the ring through its positions alone; the old bytes stay until they are overwritten.
// ulCycles is left as it is, so the count for ulEveryNCycles runs on across a restart.
void ResetRing(TraceRecord* record) {
  record->ulWritePosition = 0;
  record->ulOldestPosition = kRingNotWrapped;
}

// The packet of that name, ignoring ASCII case; the caller holds the lock.
TracePacket* Named(const char* name) {
  for (void* block = MemPoolGetFirstUsedBlock(s_packets, nullptr); block;
       block = MemPoolGetNextUsedBlock(s_packets, block, nullptr)) {
    if (CMUtlStrICmp(static_cast<TracePacket*>(block)->pszName, name) == 0) return static_cast<TracePacket*>(block);
  }
  return nullptr;
}

// Frees a packet taken out of the list.
void FreePacket(TracePacket* packet) {
  for (TraceRecord* record = packet->pFirstRecord; record;) {
    // The successor is read first, because FreeRecord gives the block that holds pNext back to the
    // pool.
    TraceRecord* next = record->pNext;
    FreeRecord(record);
    record = next;
  }
  Free(packet->pszName);
  Free(packet->pszIecTaskName);
  Free(packet->pszComment);
  MemPoolPutBlock(packet);
}

// These classes are refused whatever size the configuration states.
bool RefusedTypeClass(RTS_UI32 typeClass) {
  return typeClass == 16 || typeClass == 17 || typeClass == 26 || typeClass == 28;
}

}  // namespace

RTS_RESULT TraceMgrInit2(void) {
  RTS_RESULT result = ERR_OK;
  // A pool that already exists is kept. When a later step fails, what was made before it stays in
  // the static handles, where TraceMgrExit2 finds it.
  if (!IsHandle(s_packets))
    s_packets = MemPoolCreateStatic(sizeof(TracePacket), sizeof s_packetMemory, s_packetMemory, &result);
  if (result == ERR_OK && !IsHandle(s_records))
    s_records = MemPoolCreateStatic(sizeof(TraceRecord), sizeof s_recordMemory, s_recordMemory, &result);
  if (result != ERR_OK) return result;
  s_eventCreate = EventCreate(EVT_TraceMgrPacketCreate, CMPID_CmpTraceMgr, &result);
  if (result != ERR_OK) return result;
  s_eventDelete = EventCreate(EVT_TraceMgrPacketDelete, CMPID_CmpTraceMgr, &result);
  return result;
}

RTS_RESULT TraceMgrExit2(void) {
  if (IsHandle(s_packets)) {
    MemPoolScope lock(s_packets);
    // Taking each packet out of the used list is what ends this loop. No delete event is posted
    // for these packets.
    while (void* packet = MemPoolGetFirstUsedBlock(s_packets, nullptr)) {
      MemPoolRemoveUsedBlock(packet);
      FreePacket(static_cast<TracePacket*>(packet));
    }
  }
  for (RTS_HANDLE* event : {&s_eventCreate, &s_eventDelete}) {
    if (IsHandle(*event)) EventDelete(*event);
    *event = RTS_INVALID_HANDLE;
  }
  // The record pool can go only now, since freeing the packets above returned their records to it.
  // The packet pool goes last, after the scope holding its lock has ended.
  if (IsHandle(s_records)) MemPoolDelete(s_records, CMPTRACEMGR_COMPONENT_NAME);
  if (IsHandle(s_packets)) MemPoolDelete(s_packets, CMPTRACEMGR_COMPONENT_NAME);
  s_records = s_packets = RTS_INVALID_HANDLE;
  return ERR_OK;
}

extern "C" {

RTS_HANDLE TraceMgrPacketCreate(TRACE_PACKET_CONFIG* pConfig, RTS_RESULT* pResult) {
  if (!IsHandle(s_packets)) return CMUtlAnswer(pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
  if (!pConfig || !pConfig->pszName) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  // No application is loaded by this runtime yet: a packet of one is refused.
  if (pConfig->pszApplicationName && pConfig->pszApplicationName[0])
    return CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
  TracePacket* packet;
  {
    // One lock spans the name test and the append, so two callers cannot both create a packet of
    // the same name.
    MemPoolScope lock(s_packets);
    if (Named(pConfig->pszName)) return CMUtlAnswer(pResult, ERR_DUPLICATE, RTS_INVALID_HANDLE);
    packet = static_cast<TracePacket*>(MemPoolGetBlock2(s_packets, 1, CMPTRACEMGR_COMPONENT_NAME, nullptr));
    if (!packet) return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
    packet->pszName = Copy(pConfig->pszName);
    packet->pszIecTaskName = Copy(pConfig->pszIecTaskName);
    packet->pszComment = Copy(pConfig->pszComment);
    // A missing task name or comment is fine when none was given; only a given text without a copy
    // counts as lack of memory.
    if (!packet->pszName || (pConfig->pszIecTaskName && !packet->pszIecTaskName) ||
        (pConfig->pszComment && !packet->pszComment)) {
      Free(packet->pszName);
      Free(packet->pszIecTaskName);
      Free(packet->pszComment);
      MemPoolPutBlock(packet);
      return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
    }
    packet->ulEveryNCycles = pConfig->ulEveryNCycles;
    packet->ulBufferEntries = pConfig->ulBufferEntries;
    packet->ulFlags = pConfig->ulFlags;
    packet->state.ulState = TRACE_PACKET_STATE_ENABLED;
    // The packet joins the list only once it is filled in, so Named cannot find it half built.
    MemPoolAppendUsedBlock(packet);
  }
  // Posted after the lock's scope has ended, so the event is not raised with this function's hold
  // on the pool.
  Post(s_eventCreate, packet);
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, packet);
}

// Answers the same address as TraceMgrPacketCreate and counts no references: one
// TraceMgrPacketDelete ends the packet for everyone who opened it. A missing pool answers
// ERR_PARAMETER here, not ERR_NOT_INITIALISED.
RTS_HANDLE TraceMgrPacketOpen(const char* pszName, RTS_RESULT* pResult) {
  if (!pszName || !IsHandle(s_packets)) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  MemPoolScope lock(s_packets);
  TracePacket* packet = Named(pszName);
  if (!packet) return CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, packet);
}

RTS_RESULT TraceMgrPacketDelete(RTS_HANDLE hPacket) {
  TracePacket* packet;
  {
    MemPoolScope lock(s_packets);
    packet = Known(hPacket);
    if (!packet) return ERR_PARAMETER;
    // Leaving the list comes first, so the name is free and can no longer be opened while the
    // event is posted. The memory is released only after Post returns, so the handle in the event
    // still points to an existing packet.
    MemPoolRemoveUsedBlock(packet);
  }
  Post(s_eventDelete, packet);
  FreePacket(packet);
  return ERR_OK;
}

// Completion is one-way: no call clears the flag. It unlocks both updating and reading of the
// packet's records.
RTS_RESULT TraceMgrPacketComplete(RTS_HANDLE hPacket) {
  MemPoolScope lock(s_packets);
  TracePacket* packet = Known(hPacket);
  if (!packet) return ERR_PARAMETER;
  packet->ulFlags |= TRACE_PACKET_FLAG_COMPLETE;
  return ERR_OK;
}

RTS_RESULT TraceMgrPacketStart(RTS_HANDLE hPacket) {
  MemPoolScope lock(s_packets);
  TracePacket* packet = Known(hPacket);
  if (!packet) return ERR_PARAMETER;
  for (TraceRecord* record = packet->pFirstRecord; record; record = record->pNext) ResetRing(record);
  // Set at the first start only. With a first start at 1000 ms and a restart at 5000 ms, a sample
  // taken at 5200 ms is stamped 4200, although the restart emptied the rings.
  if (packet->state.ullStartTime == 0) packet->state.ullStartTime = Now(packet);
  packet->state.ulState = TRACE_PACKET_STATE_RUNNING;
  return ERR_OK;
}

// Rings and start time are kept, so the samples can still be read until the next start empties
// them.
RTS_RESULT TraceMgrPacketStop(RTS_HANDLE hPacket) {
  MemPoolScope lock(s_packets);
  TracePacket* packet = Known(hPacket);
  if (!packet) return ERR_PARAMETER;
  packet->state.ulState = TRACE_PACKET_STATE_STOPPED;
  return ERR_OK;
}

RTS_RESULT TraceMgrPacketGetState(RTS_HANDLE hPacket, TRACE_PACKET_STATE* pState) {
  MemPoolScope lock(s_packets);
  TracePacket* packet = Known(hPacket);
  if (!packet || !pState) return ERR_PARAMETER;
  *pState = packet->state;
  return ERR_OK;
}

// The texts still belong to the packet: the caller must not free them or use them after the packet
// is deleted. Trigger and condition are answered as null because the packet does not store them.
RTS_RESULT TraceMgrPacketGetConfig(RTS_HANDLE hPacket, TRACE_PACKET_CONFIG* pConfig) {
  MemPoolScope lock(s_packets);
  TracePacket* packet = Known(hPacket);
  if (!packet || !pConfig) return ERR_PARAMETER;
  // Static so that the pointer outlives the call, and an array because the field is a non-const
  // char pointer.
  static char noApplication[] = "";
  *pConfig =
      TRACE_PACKET_CONFIG{packet->pszName, noApplication,          packet->pszIecTaskName,  packet->pszComment, nullptr,
                          nullptr,         packet->ulEveryNCycles, packet->ulBufferEntries, packet->ulFlags};
  return ERR_OK;
}

RTS_HANDLE TraceMgrRecordAdd(RTS_HANDLE hPacket, TRACE_RECORD_CONFIG* pConfig, RTS_RESULT* pResult) {
  MemPoolScope lock(s_packets);
  TracePacket* packet = Known(hPacket);
  if (!packet || !pConfig || !pConfig->variable.pszName || RefusedTypeClass(pConfig->variable.ulTypeClass) ||
      pConfig->variable.ulSize > TRACE_MAX_VALUE_SIZE)
    return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  // Computed in 64 bits so that an oversized ring is noticed instead of wrapping: a one-byte value
  // gives 5-byte entries, and 10 of them make 50 bytes. A packet with zero buffer entries ends in
  // ERR_NO_MEMORY through the test for size 0.
  const RTS_UI64 entrySize = static_cast<RTS_UI64>(pConfig->variable.ulSize) + kTimeStampSize;
  const RTS_UI64 ringSize = entrySize * packet->ulBufferEntries;
  if (ringSize == 0 || ringSize > 0xFFFFFFFFu) return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
  auto* record = static_cast<TraceRecord*>(MemPoolGetBlock2(s_records, 1, CMPTRACEMGR_COMPONENT_NAME, nullptr));
  if (!record) return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
  record->config = *pConfig;
  // Replaces the caller's pointer straight after the structure copy, so FreeRecord on the failure
  // path below frees the record's own text and not the caller's.
  record->config.variable.pszName = Copy(pConfig->variable.pszName);
  record->pbyRing =
      static_cast<RTS_UI8*>(SysMemAllocData(CMPTRACEMGR_COMPONENT_NAME, static_cast<RTS_UI32>(ringSize), nullptr));
  if (!record->config.variable.pszName || !record->pbyRing) {
    FreeRecord(record);
    return CMUtlAnswer(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
  }
  record->ulEntrySize = static_cast<RTS_UI32>(entrySize);
  record->ulRingSize = static_cast<RTS_UI32>(ringSize);
  ResetRing(record);
  // Walks the links rather than the records, so an empty chain needs no special case. The new
  // record goes last, which gives TraceMgrRecordGetFirst and TraceMgrRecordGetNext their order.
  TraceRecord** tail = &packet->pFirstRecord;
  while (*tail) tail = &(*tail)->pNext;
  *tail = record;
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, record);
}

RTS_RESULT TraceMgrRecordRemove(RTS_HANDLE hPacket, RTS_HANDLE hRecord) {
  MemPoolScope lock(s_packets);
  TracePacket* packet = Known(hPacket);
  if (!packet) return ERR_PARAMETER;
  // link is the pointer that leads to the current record, so removing the first record is the same
  // step as removing a later one. The loop must end after the removal, since the record is gone.
  for (TraceRecord** link = &packet->pFirstRecord; *link; link = &(*link)->pNext) {
    if (*link != hRecord) continue;
    TraceRecord* record = *link;
    *link = record->pNext;
    FreeRecord(record);
    return ERR_OK;
  }
  return ERR_PARAMETER;
}

RTS_HANDLE TraceMgrRecordGetFirst(RTS_HANDLE hPacket, RTS_RESULT* pResult) {
  MemPoolScope lock(s_packets);
  TracePacket* packet = Known(hPacket);
  if (!packet) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  if (!packet->pFirstRecord) return CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, packet->pFirstRecord);
}

// The current record is looked up again on each call, so once removed it answers ERR_PARAMETER. A
// caller that removes records while walking must fetch the next one first.
RTS_HANDLE TraceMgrRecordGetNext(RTS_HANDLE hPacket, RTS_HANDLE hRecord, RTS_RESULT* pResult) {
  MemPoolScope lock(s_packets);
  TracePacket* packet = Known(hPacket);
  TraceRecord* record = packet ? RecordOf(packet, hRecord) : nullptr;
  if (!record) return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  if (!record->pNext) return CMUtlAnswer(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
  return CMUtlAnswer<RTS_HANDLE>(pResult, ERR_OK, record->pNext);
}

RTS_RESULT TraceMgrRecordUpdate3(RTS_HANDLE hPacket, RTS_HANDLE hRecord, void* pValue, RTS_UI32 ulSize) {
  MemPoolScope lock(s_packets);
  TracePacket* packet = Known(hPacket);
  TraceRecord* record = packet ? RecordOf(packet, hRecord) : nullptr;
  if (!record || !pValue) return ERR_PARAMETER;
  if (!(packet->ulFlags & TRACE_PACKET_FLAG_COMPLETE) || packet->state.ulState != TRACE_PACKET_STATE_RUNNING)
    return ERR_NOT_INITIALISED;
  // Counts only while the packet records. With ulEveryNCycles 3, the first and second calls answer
  // ERR_CALL_AGAIN and the third is stored; 0 and 1 store each call. The size is tested later, so
  // a wrong size goes unreported on a skipped call.
  record->ulCycles++;
  if (packet->ulEveryNCycles > 1 && record->ulCycles % packet->ulEveryNCycles != 0) return ERR_CALL_AGAIN;
  if (ulSize != record->config.variable.ulSize) return ERR_PARAMETER;
  // Time since the first start, cut to 32 bits: in microseconds it wraps after about 71 minutes,
  // in milliseconds after about 49 days.
  const RTS_UI32 stamp = static_cast<RTS_UI32>(Now(packet) - packet->state.ullStartTime);
  RTS_UI8* entry = record->pbyRing + record->ulWritePosition;
  // Copied bytewise because entries are packed: with 5-byte entries the second stamp sits at
  // offset 5, which is not aligned.
  memcpy(entry, &stamp, kTimeStampSize);
  memcpy(entry + kTimeStampSize, pValue, ulSize);
  record->ulWritePosition = (record->ulWritePosition + record->ulEntrySize) % record->ulRingSize;
  // Once the ring is full the next slot to write is also the oldest. With 5-byte entries in a
  // 15-byte ring the write position goes 5, 10, 0; reaching 0 marks the wrap, and after the fourth
  // sample both positions are 5.
  if (record->ulOldestPosition != kRingNotWrapped) record->ulOldestPosition = record->ulWritePosition;
  else if (record->ulWritePosition == 0) record->ulOldestPosition = 0;
  return ERR_OK;
}

// Reading takes nothing out of the ring and does not need the packet to be running.
RTS_RESULT TraceMgrRecordRead(RTS_HANDLE hPacket, RTS_HANDLE hRecord, RTS_UI8* pbyBuffer, RTS_UI32, RTS_UI32* pulSize) {
  MemPoolScope lock(s_packets);
  TracePacket* packet = Known(hPacket);
  TraceRecord* record = packet ? RecordOf(packet, hRecord) : nullptr;
  if (!record || !pulSize) return ERR_PARAMETER;
  if (!(packet->ulFlags & TRACE_PACKET_FLAG_COMPLETE)) return ERR_NOT_INITIALISED;
  const bool wrapped = record->ulOldestPosition != kRingNotWrapped;
  const RTS_UI32 stored = wrapped ? record->ulRingSize : record->ulWritePosition;
  const RTS_UI32 first = wrapped ? record->ulWritePosition : 0;
  // Rounded down to whole entries: 7 bytes with 5-byte entries leave room for 5. Without a buffer
  // the room equals what is stored, so the call reports the full size and ERR_OK.
  const RTS_UI32 room = pbyBuffer ? *pulSize / record->ulEntrySize * record->ulEntrySize : stored;
  const RTS_UI32 copied = stored < room ? stored : room;
  if (pbyBuffer) {
    // A wrapped ring is copied in two parts. With 15 bytes and the oldest entry at 10, the first
    // part is bytes 10 to 14 and the second bytes 0 to 9. An unwrapped ring starts at 0 and needs
    // only the first part.
    const RTS_UI32 toEnd = record->ulRingSize - first;
    memcpy(pbyBuffer, record->pbyRing + first, copied < toEnd ? copied : toEnd);
    if (copied > toEnd) memcpy(pbyBuffer + toEnd, record->pbyRing, copied - toEnd);
  }
  *pulSize = copied;
  return stored > room ? ERR_ENTRIES_REMAINING : ERR_OK;
}

}  // extern "C"
