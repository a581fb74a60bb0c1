// The tick in the task trace: when the first task-trace packet
// ("IecTaskTrace.<application>") is created, the scheduler adds its record
// "Scheduler.Tick" to it, which every tick samples 1 at its begin and 0 at
// its end; when that packet is deleted, the scheduler forgets it. The trace
// manager checks both handles under its own lock, so a tick that samples a
// packet being deleted is answered with an error and nothing else.
#include <string.h>

#include <atomic>

#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpScheduleInternal.h"
#include "CmpTraceMgr.h"

namespace {

constexpr const char* kTaskTracePrefix = "IecTaskTrace.";
constexpr const char* kTickRecordName = "Scheduler.Tick";
constexpr const char* kSliceRecordName = "Scheduler.Timeslice";
constexpr RTS_UI32 kPacketNameSize = 128;
// The record's value is the scheduler's own (address kind
// TRACE_ADDRESS_FLAG_IOCONFIG), one byte of type class BOOL drawn as steps
// in black.
constexpr RTS_UI32 kTypeClassBool = 0;
constexpr RTS_UI32 kGraphTypeSteps = 4;
constexpr RTS_UI32 kColourBlack = 0xFF000000u;

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

struct TickTrace {
  RTS_HANDLE hEventCreate = RTS_INVALID_HANDLE;
  RTS_HANDLE hEventDelete = RTS_INVALID_HANDLE;
  std::atomic<RTS_HANDLE> hPacket{RTS_INVALID_HANDLE};
  std::atomic<RTS_HANDLE> hRecord{RTS_INVALID_HANDLE};
  std::atomic<RTS_HANDLE> hSliceRecord{RTS_INVALID_HANDLE};
  char szPacket[kPacketNameSize] = {};
};
TickTrace s_trace;

// A record of the scheduler's own value.
RTS_HANDLE AddRecord(RTS_HANDLE hPacket, const char* pszName) {
  TRACE_RECORD_CONFIG record{};
  record.variable.pszName = const_cast<char*>(pszName);
  record.variable.address.ulFlags = TRACE_ADDRESS_FLAG_IOCONFIG;
  record.variable.ulTypeClass = kTypeClassBool;
  record.variable.ulSize = 1;
  record.ulGraphColor = kColourBlack;
  record.ulGraphType = kGraphTypeSteps;
  RTS_RESULT result = ERR_OK;
  const RTS_HANDLE added = TraceMgrRecordAdd(hPacket, &record, &result);
  return result == ERR_OK && IsHandle(added) ? added : RTS_INVALID_HANDLE;
}

RTS_HANDLE PacketOf(EVENT_POST_PARAM* p) {
  if (p == nullptr || p->pParameter == nullptr) return RTS_INVALID_HANDLE;
  return static_cast<EVTPARAM_TraceMgrPacket*>(p->pParameter)->hPacket;
}

void OnPacketCreated(EVENT_POST_PARAM* p) {
  const RTS_HANDLE packet = PacketOf(p);
  if (!IsHandle(packet) || IsHandle(s_trace.hPacket.load())) return;
  TRACE_PACKET_CONFIG config{};
  if (TraceMgrPacketGetConfig(packet, &config) != ERR_OK || config.pszName == nullptr ||
      strncmp(config.pszName, kTaskTracePrefix, strlen(kTaskTracePrefix)) != 0)
    return;
  // Two applications may create their packets at once: one is taken.
  RTS_HANDLE none = RTS_INVALID_HANDLE;
  if (!s_trace.hPacket.compare_exchange_strong(none, packet)) return;
  const RTS_HANDLE added = AddRecord(packet, kTickRecordName);
  if (!IsHandle(added)) {
    s_trace.hPacket.store(RTS_INVALID_HANDLE);
    return;
  }
  CMUtlSafeStrCpy(s_trace.szPacket, sizeof s_trace.szPacket, config.pszName);
  // The windows too, when time slicing is on or may be switched on.
  if (SchedSliceOn() || SchedSliceStartsOnLoad()) s_trace.hSliceRecord.store(AddRecord(packet, kSliceRecordName));
  s_trace.hRecord.store(added);
}

void OnPacketDeleted(EVENT_POST_PARAM* p) {
  RTS_HANDLE packet = PacketOf(p);
  if (!IsHandle(packet) || !s_trace.hPacket.compare_exchange_strong(packet, RTS_INVALID_HANDLE)) return;
  s_trace.hRecord.store(RTS_INVALID_HANDLE);
  s_trace.hSliceRecord.store(RTS_INVALID_HANDLE);
  s_trace.szPacket[0] = '\0';
}

RTS_HANDLE Open(EVENTID eventId, PF_EVENT_CALLBACK_FUNCTION pfCallback) {
  RTS_RESULT result = ERR_OK;
  const RTS_HANDLE event = EventOpen(eventId, CMPID_CmpTraceMgr, &result);
  if (result != ERR_OK || !IsHandle(event)) return RTS_INVALID_HANDLE;
  EventRegisterCallbackFunction(event, pfCallback, 0);
  return event;
}

void Close(RTS_HANDLE& hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback) {
  if (IsHandle(hEvent)) {
    EventUnregisterCallbackFunction(hEvent, pfCallback);
    EventClose(hEvent);
  }
  hEvent = RTS_INVALID_HANDLE;
}

}  // namespace

void SchedTraceInit3(void) {
  s_trace.hPacket.store(RTS_INVALID_HANDLE);
  s_trace.hRecord.store(RTS_INVALID_HANDLE);
  s_trace.hEventCreate = Open(EVT_TraceMgrPacketCreate, OnPacketCreated);
  s_trace.hEventDelete = Open(EVT_TraceMgrPacketDelete, OnPacketDeleted);
}

void SchedTraceExit3(void) {
  Close(s_trace.hEventCreate, OnPacketCreated);
  Close(s_trace.hEventDelete, OnPacketDeleted);
  s_trace.hPacket.store(RTS_INVALID_HANDLE);
  s_trace.hRecord.store(RTS_INVALID_HANDLE);
  s_trace.hSliceRecord.store(RTS_INVALID_HANDLE);
}

void SchedTraceTick(RTS_UI8 byValue) {
  const RTS_HANDLE packet = s_trace.hPacket.load();
  if (!IsHandle(packet)) return;
  TraceMgrRecordUpdate3(packet, s_trace.hRecord.load(), &byValue, sizeof byValue);
}

void SchedTraceTimeslice(RTS_UI8 byValue) {
  const RTS_HANDLE packet = s_trace.hPacket.load();
  const RTS_HANDLE record = s_trace.hSliceRecord.load();
  if (IsHandle(packet) && IsHandle(record)) TraceMgrRecordUpdate3(packet, record, &byValue, sizeof byValue);
}
