// The component's events, its reaction to the application manager's events
// and the trace packets of the tasks.
#include <string.h>

#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpIecTaskInternal.h"
#include "CmpTraceMgr.h"
#include "SysSem.h"

namespace {

// Null and RTS_INVALID_HANDLE both count as "no handle", so handles that were never set and
// handles that were cleared are skipped alike.
bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// Pairs an event id with the handle EventCreate gave for it. The handle is RTS_INVALID_HANDLE
// before IecCreateEvents, after IecDeleteEvents and when the creation failed.
struct OwnEvent {
  EVENTID id;
  RTS_HANDLE handle;
};
// An event needs a row here to be created and posted: IecPost ignores an id it does not find in
// this table.
OwnEvent s_events[] = {
    {EVT_IecTaskInputsRead, RTS_INVALID_HANDLE},      {EVT_IecTaskOutputsWriteBegin, RTS_INVALID_HANDLE},
    {EVT_IecTaskInputsReadBegin, RTS_INVALID_HANDLE}, {EVT_IecTaskOutputsWritten, RTS_INVALID_HANDLE},
    {EVT_IecTaskBreakpointWait, RTS_INVALID_HANDLE},  {EVT_IecTaskCreateDone, RTS_INVALID_HANDLE},
    {EVT_IecTaskDeletePrepare, RTS_INVALID_HANDLE},   {EVT_IecTaskReloadDone, RTS_INVALID_HANDLE},
};

// The application manager's events the component follows, with one
// callback.
RTS_HANDLE s_appEvents[6] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE,
                             RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
// Entry i belongs to s_appEvents[i]. A new event needs room in both arrays, the loop bound in
// IecOpenAppEvents and a case in OnAppEvent.
constexpr EVENTID kAppEvents[6] = {EVT_AppDownloadDone, EVT_AppDownloadPrepare, EVT_AppExitPrepare,
                                   EVT_AppResetDone,    EVT_AppDestroyDone,     EVT_AppStateChanged};

// The reset whose end does not bring the I/O-update slots back (a reset
// "origin" leaves no program behind).
constexpr RTS_UI16 kResetWithoutProgram = 2;

// The reason and state parameters are also read through EVTPARAM_CmpApp here, so pApp must lie at
// the same place in all of them.
APPLICATION* ApplicationOf(const EVENT_POST_PARAM* p) {
  return p->pParameter != nullptr ? static_cast<const EVTPARAM_CmpApp*>(p->pParameter)->pApp : nullptr;
}

// Serves the events of kAppEvents and tells them apart by id. A download or exit in preparation
// takes the I/O-update slots out, and a finished download or reset registers them again. An event
// without an application is ignored.
void OnAppEvent(EVENT_POST_PARAM* p) {
  APPLICATION* app = ApplicationOf(p);
  if (app == nullptr) return;
  switch (p->EventId) {
    case EVT_AppDownloadDone:
      if (p->usParamId == EVTPARAMID_CmpApp && p->usVersion != 0) IecRegisterIoSlots(app);
      break;
    case EVT_AppResetDone:
      if (p->usParamId != EVTPARAMID_CmpApp) break;
      // The reason is read only when the version says that the parameter carries one; a reset
      // event of another version registers the slots. Only the low 16 bits count: 0x00010002 is
      // compared as 2 and leaves the slots out.
      if (p->usVersion == EVTVERSION_CmpApp_Reason &&
          static_cast<RTS_UI16>(static_cast<const EVTPARAM_CmpApp_Reason*>(p->pParameter)->ulReason) ==
              kResetWithoutProgram)
        break;
      IecRegisterIoSlots(app);
      break;
    case EVT_AppDownloadPrepare:
    case EVT_AppExitPrepare:
      if (p->usParamId == EVTPARAMID_CmpApp && p->usVersion != 0) IecDeactivateIoSlots(app);
      break;
    case EVT_AppDestroyDone: {
      RTS_HANDLE lock = RTS_INVALID_HANDLE;
      {
        // The handle is swapped for RTS_INVALID_HANDLE inside the pool's scope, so a repeated
        // event finds nothing to delete. The semaphore itself is deleted after the scope has
        // ended.
        MemPoolScope scope(g_iecTask.hTaskPool);
        lock = std::exchange(app->hLock, RTS_INVALID_HANDLE);
      }
      if (IsHandle(lock)) SysSemDelete(lock);
      break;
    }
    case EVT_AppStateChanged: {
      const auto* state = static_cast<const EVTPARAM_CmpApp_State*>(p->pParameter);
      // The event supplies the state that was left, and the new one is asked of the application
      // manager. Only the step from stop to run clears the statistics; a start from another state
      // keeps them.
      if (state->ulPreviousState == APP_STATE_STOP && AppGetState(app, nullptr) == APP_STATE_RUN)
        IecForEachValid(app, [](IEC_TASK* t) { return IecTaskResetStatistics(t); });
      break;
    }
    default:
      break;
  }
}

// ---- Trace packets --------------------------------------------------------------

constexpr RTS_UI32 kTraceBufferEntries = 2000;
constexpr RTS_UI32 kTracePacketFlags = 0x10020u;
constexpr RTS_UI32 kTraceAddressTaskId = 4;
constexpr RTS_UI32 kTraceGraphBar = 4;
// The longest name is "IecTaskJitter." with two names and a dot between them. Its fixed part takes
// 14 + 1 characters and the terminator, 16 of the 64 extra bytes.
constexpr RTS_UI32 kTraceNameSize = 2 * APP_NAME_SIZE + 64;
// Colours go by a task's position in the walk: the first eight tasks take these, and the ninth and
// later ones share kOtherTaskColour.
constexpr RTS_UI32 kTaskColours[] = {0xFFFF0000u, 0xFF0000FFu, 0xFF008000u, 0xFF800080u,
                                     0xFFA52A2Au, 0xFF808000u, 0xFF00FF00u, 0xFF00FFFFu};
constexpr RTS_UI32 kOtherTaskColour = 0xFF000000u;

struct JitterRecord {
  const char* name;
  RTS_UI32 typeClass;
  // Must equal the size of the value IecTraceJitter passes for this record: 8 for the latency, 4
  // for the periodic jitter, 8 for the release jitter.
  RTS_UI32 size;
  RTS_UI32 colour;
};
// The order is fixed: row i becomes ahJitterRecords[i], and IecTraceJitter writes its values by
// these same indices.
constexpr JitterRecord kJitterRecords[IECTASK_JITTER_RECORDS] = {
    {"Latency - L [us]", 5, 8, 0xFF000000u},
    {"PeriodicJitter - J_per [us]", 8, 4, 0xFFFF0000u},
    {"MinReleaseTimeJitter - J_t_r_min [us]", 9, 8, 0xFF0000FFu},
};

// A packet of that name: the existing one, or a new one.
RTS_HANDLE Packet(const char* pszName) {
  TRACE_PACKET_CONFIG config{};
  config.pszName = const_cast<char*>(pszName);
  config.ulBufferEntries = kTraceBufferEntries;
  config.ulFlags = kTracePacketFlags;
  config.ulEveryNCycles = 1;
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE packet = TraceMgrPacketCreate(&config, &result);
  // Opening overwrites the result of the failed creation, so the last line judges whichever call
  // came last. Errors other than ERR_DUPLICATE end in RTS_INVALID_HANDLE.
  if (result == ERR_DUPLICATE) packet = TraceMgrPacketOpen(pszName, &result);
  return result == ERR_OK ? packet : RTS_INVALID_HANDLE;
}

// The traced variable is named by task id and index instead of a memory address; its values arrive
// through TraceMgrRecordUpdate3. A refused record gives RTS_INVALID_HANDLE.
RTS_HANDLE AddRecord(RTS_HANDLE hPacket, const char* pszName, RTS_UI32 ulTaskId, RTS_UI32 ulIndex, RTS_UI32 ulTypeClass,
                     RTS_UI32 ulSize, RTS_UI32 ulColour, RTS_UI32 ulGraph) {
  TRACE_RECORD_CONFIG config{};
  config.variable.pszName = const_cast<char*>(pszName);
  config.variable.address.ulFlags = kTraceAddressTaskId;
  config.variable.address.aulParam[0] = ulTaskId;
  config.variable.address.aulParam[1] = ulIndex;
  config.variable.ulTypeClass = ulTypeClass;
  config.variable.ulSize = ulSize;
  config.ulGraphColor = ulColour;
  config.ulGraphType = ulGraph;
  RTS_RESULT result = ERR_OK;
  const RTS_HANDLE record = TraceMgrRecordAdd(hPacket, &config, &result);
  return result == ERR_OK ? record : RTS_INVALID_HANDLE;
}

}  // namespace

// ---- Events -----------------------------------------------------------------------

RTS_RESULT IecCreateEvents(void) {
  // One failed creation does not stop the others: its row stays without a handle, IecPost passes
  // over it, and the answer is ERR_OK all the same.
  for (OwnEvent& e : s_events) {
    RTS_RESULT result = ERR_OK;
    e.handle = EventCreate(e.id, CMPID_CmpIecTask, &result);
    if (result != ERR_OK) e.handle = RTS_INVALID_HANDLE;
  }
  return ERR_OK;
}

// Clearing each handle makes a second call harmless and turns later posts into no-ops.
void IecDeleteEvents(void) {
  for (OwnEvent& e : s_events) {
    if (IsHandle(e.handle)) EventDelete(e.handle);
    e.handle = RTS_INVALID_HANDLE;
  }
}

void IecPost(EVENTID eventId, IEC_TASK* pTask) {
  for (const OwnEvent& e : s_events) {
    if (e.id != eventId || !IsHandle(e.handle)) continue;
    // The parameter record lives on this call's stack and carries just the task pointer.
    EVTPARAM_CmpIecTask param{pTask};
    EventPostArgs(e.handle, EVTPARAMID_CmpIecTask, EVTVERSION_CmpIecTask, &param);
  }
}

RTS_RESULT IecOpenAppEvents(void) {
  for (RTS_UI32 i = 0; i < 6; ++i) {
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE h = EventOpen(kAppEvents[i], CMPID_CmpApp, &result);
    // A runtime without the application manager has no events to follow.
    if (!IsHandle(h) || result != ERR_OK) continue;
    // A handle is stored only once its callback is registered. If that is refused, it is closed
    // here and its slot stays invalid, so IecCloseAppEvents does not touch it.
    if (EventRegisterCallbackFunction(h, OnAppEvent, 0) != ERR_OK) {
      EventClose(h);
      continue;
    }
    s_appEvents[i] = h;
  }
  return ERR_OK;
}

void IecCloseAppEvents(void) {
  for (RTS_HANDLE& h : s_appEvents) {
    if (!IsHandle(h)) continue;
    // The callback is taken off while the handle is still open, as the call needs that handle.
    EventUnregisterCallbackFunction(h, OnAppEvent);
    EventClose(h);
    h = RTS_INVALID_HANDLE;
  }
}

// ---- Trace packets ----------------------------------------------------------------

void IecTraceSetUp(APPLICATION* pApp) {
  // One packet serves the whole application with a record per task, and each task also gets a
  // jitter packet of its own. A repeated call adds only what a task still lacks. Without the
  // application's packet no jitter packets are made either.
  char name[kTraceNameSize];
  CMUtlsnprintf(name, sizeof name, "IecTaskTrace.%s", pApp->szName);
  const RTS_HANDLE packet = Packet(name);
  if (!IsHandle(packet)) return;
  RTS_UI32 position = 0;
  IecForEachValid(pApp, [&](IEC_TASK* t) {
    const RTS_UI32 colour =
        position < sizeof kTaskColours / sizeof kTaskColours[0] ? kTaskColours[position] : kOtherTaskColour;
    // Counts tasks that already have a record too, so a repeated call gives a new task the colour
    // of its place in the walk.
    ++position;
    // The task may run and sample while its records are added: the packet
    // is stored after its records.
    if (!IsHandle(IecLoad(t->hTraceRecord))) {
      // Size 1 matches the single byte that IecTraceSample writes.
      const RTS_HANDLE record = AddRecord(packet, t->pTaskDesc->pszName, t->ulTaskId, 0, 0, 1, colour, kTraceGraphBar);
      IecStore(t->hTraceRecord, record);
      // A task without a record gets no samples.
      IecStore(t->hTracePacket, IsHandle(record) ? packet : RTS_INVALID_HANDLE);
    }
    if (!IsHandle(IecLoad(t->hJitterPacket))) {
      char jitterName[kTraceNameSize];
      CMUtlsnprintf(jitterName, sizeof jitterName, "IecTaskJitter.%s.%s", pApp->szName, t->pTaskDesc->pszName);
      const RTS_HANDLE jitter = Packet(jitterName);
      // If the jitter packet can't be had, hJitterPacket stays without a handle: IecTraceJitter
      // does nothing for this task, and the next set-up tries again.
      if (IsHandle(jitter)) {
        for (RTS_UI32 i = 0; i < IECTASK_JITTER_RECORDS; ++i) {
          const JitterRecord& r = kJitterRecords[i];
          t->ahJitterRecords[i] =
              AddRecord(jitter, r.name, t->ulTaskId, i, r.typeClass, r.size, r.colour, TRACE_GRAPH_TYPE_LINES);
        }
        // The packet is completed before its handle is stored, as the task may sample as soon as
        // it sees the handle.
        TraceMgrPacketComplete(jitter);
        IecStore(t->hJitterPacket, jitter);
      }
    }
    return ERR_OK;
  });
  // Completed only after the walk, when the tasks' records have been added.
  TraceMgrPacketComplete(packet);
}

// The application's packet is shared, so only this task's record is removed, and the packet goes
// when no record is left. The jitter packet belongs to this task alone and is deleted whole. The
// handles are cleared last, so the task must no longer sample during this call.
void IecTraceRemoveTask(IEC_TASK* pTask) {
  if (IsHandle(pTask->hTracePacket) && IsHandle(pTask->hTraceRecord)) {
    TraceMgrRecordRemove(pTask->hTracePacket, pTask->hTraceRecord);
    RTS_RESULT result = ERR_OK;
    TraceMgrRecordGetFirst(pTask->hTracePacket, &result);
    if (result == ERR_NO_OBJECT) TraceMgrPacketDelete(pTask->hTracePacket);
  }
  if (IsHandle(pTask->hJitterPacket)) TraceMgrPacketDelete(pTask->hJitterPacket);
  pTask->hTracePacket = pTask->hTraceRecord = pTask->hJitterPacket = RTS_INVALID_HANDLE;
  for (RTS_HANDLE& h : pTask->ahJitterRecords) h = RTS_INVALID_HANDLE;
}

void IecTraceSample(IEC_TASK* pTask, RTS_UI8 byValue) {
  // The packet is tested first because IecTraceSetUp stores it last: once it is seen, the record
  // is already there.
  const RTS_HANDLE packet = IecLoad(pTask->hTracePacket);
  if (IsHandle(packet) && IsHandle(IecLoad(pTask->hTraceRecord)))
    TraceMgrRecordUpdate3(packet, IecLoad(pTask->hTraceRecord), &byValue, sizeof byValue);
}

void IecTraceJitter(IEC_TASK* pTask, RTS_I32 iJitter) {
  // The packet is stored after its records, once.
  const RTS_HANDLE packet = IecLoad(pTask->hJitterPacket);
  if (!IsHandle(packet)) return;
  TRACE_PACKET_STATE state{};
  // A packet that is not running costs only this query; the task's values are not loaded.
  if (TraceMgrPacketGetState(packet, &state) != ERR_OK || state.ulState != TRACE_PACKET_STATE_RUNNING) return;
  // The values are copied into locals because the update takes an address. The periodic jitter
  // comes from the caller, the other two from the task.
  RTS_UI64 latency = IecLoad(pTask->ullLatency);
  RTS_I64 release = IecLoad(pTask->llReleaseJitter);
  TraceMgrRecordUpdate3(packet, pTask->ahJitterRecords[0], &latency, sizeof latency);
  TraceMgrRecordUpdate3(packet, pTask->ahJitterRecords[1], &iJitter, sizeof iJitter);
  TraceMgrRecordUpdate3(packet, pTask->ahJitterRecords[2], &release, sizeof release);
}
