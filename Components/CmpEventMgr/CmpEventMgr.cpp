// Events and callbacks, first form: events and placeholders in a fixed
// table, native callback functions, posts that call every callback in the
// posting task (newest first), outside the table lock so that callbacks may
// post or unregister.
#include "CmpEventMgr.h"

#include <mutex>

#include "CMPComponent.h"
#include "CmpLog.h"

namespace {

constexpr int kMaxEvents = 64;
constexpr int kMaxCallbacks = 16;

struct Callback {
  PF_EVENT_CALLBACK_FUNCTION pfCallback;
  void* pUserParameter;
};

struct Event {
  bool used;
  bool placeholder;
  EVENTID eventId;
  CMPID cmpId;
  RTS_UI32 maxCallbacks;
  RTS_UI32 count;
  Callback callbacks[kMaxCallbacks];  // in registration order
};

Event s_events[kMaxEvents];
std::recursive_mutex s_lock;

Event* Validate(RTS_HANDLE hEvent) {
  for (Event& e : s_events)
    if (&e == hEvent && e.used) return &e;
  return nullptr;
}

Event* Find(EVENTID eventId, CMPID cmpId, bool placeholder) {
  for (Event& e : s_events)
    if (e.used && e.placeholder == placeholder && e.eventId == eventId && e.cmpId == cmpId) return &e;
  return nullptr;
}

Event* NewEvent(EVENTID eventId, CMPID cmpId, RTS_UI32 maxCallbacks, bool placeholder) {
  for (Event& e : s_events) {
    if (e.used) continue;
    e = Event{};
    e.used = true;
    e.placeholder = placeholder;
    e.eventId = eventId;
    e.cmpId = cmpId;
    e.maxCallbacks = maxCallbacks;
    return &e;
  }
  return nullptr;
}

bool HalfMatches(RTS_UI16 pattern, RTS_UI16 value) { return pattern == 0xFFFF || pattern == value; }

bool PlaceholderMatches(const Event& placeholder, EVENTID eventId) {
  return HalfMatches(EVTCLASS(placeholder.eventId), EVTCLASS(eventId)) &&
         HalfMatches(EVTNUMBER(placeholder.eventId), EVTNUMBER(eventId));
}

// Copies the callbacks to call (newest first) so that they run without the
// table lock.
int CollectCallbacks(EVENT_POST_PARAM* pParam, Event* posted, Callback* out) {
  int n = 0;
  auto take = [&](const Event& e) {
    for (RTS_UI32 i = e.count; i-- > 0 && n < kMaxCallbacks * 2;) out[n++] = e.callbacks[i];
  };
  take(*posted);
  for (Event& e : s_events)
    if (e.used && e.placeholder && PlaceholderMatches(e, pParam->EventId)) take(e);
  return n;
}

}  // namespace

RTS_HANDLE EventCreate(EVENTID eventId, CMPID cmpIdProvider, RTS_RESULT* pResult) {
  return EventCreate2(eventId, cmpIdProvider, EVT_NO_CALLBACK_LIMIT, pResult);
}

RTS_HANDLE EventCreate2(EVENTID eventId, CMPID cmpIdProvider, RTS_UI32 ulMaxCallbacks, RTS_RESULT* pResult) {
  std::lock_guard guard(s_lock);
  auto answer = [&](RTS_RESULT r, RTS_HANDLE h) {
    if (pResult) *pResult = r;
    return h;
  };
  if (Find(eventId, cmpIdProvider, false)) return answer(ERR_DUPLICATE, RTS_INVALID_HANDLE);
  Event* e = NewEvent(eventId, cmpIdProvider, ulMaxCallbacks, false);
  return e ? answer(ERR_OK, e) : answer(ERR_NO_MEMORY, RTS_INVALID_HANDLE);
}

RTS_RESULT EventDelete(RTS_HANDLE hEvent) {
  std::lock_guard guard(s_lock);
  Event* e = Validate(hEvent);
  if (e == nullptr) {
    LogAdd(STD_LOGGER, CMPID_CmpEventMgr, LOG_ERROR, ERR_FAILED, 1,
           "EventDelete() is called with an invalid event handle or invalid event pool");
    return ERR_PARAMETER;
  }
  *e = Event{};
  return ERR_OK;
}

RTS_HANDLE EventOpen(EVENTID eventId, CMPID cmpIdProvider, RTS_RESULT* pResult) {
  std::lock_guard guard(s_lock);
  auto answer = [&](RTS_RESULT r, RTS_HANDLE h) {
    if (pResult) *pResult = r;
    return h;
  };
  if (Event* e = Find(eventId, cmpIdProvider, false)) return answer(ERR_OK, e);
  if (Event* e = Find(eventId, cmpIdProvider, true)) return answer(ERR_OK, e);
  const bool pattern = cmpIdProvider == EVT_ANY_PROVIDER || cmpIdProvider == EVT_ANY_PROVIDER_IEC ||
                       EVTCLASS(eventId) == 0xFFFF || EVTNUMBER(eventId) == 0xFFFF;
  if (!pattern) return answer(ERR_NO_OBJECT, RTS_INVALID_HANDLE);
  Event* e = NewEvent(eventId, cmpIdProvider, EVT_NO_CALLBACK_LIMIT, true);
  return e ? answer(ERR_OK, e) : answer(ERR_NO_MEMORY, RTS_INVALID_HANDLE);
}

RTS_RESULT EventClose(RTS_HANDLE hEvent) {
  std::lock_guard guard(s_lock);
  return Validate(hEvent) ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT EventRegisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback, RTS_UI32 bIec) {
  return EventRegisterCallbackFunction2(hEvent, pfCallback, bIec, nullptr);
}

RTS_RESULT EventRegisterCallbackFunction2(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback, RTS_UI32 bIec,
                                          void* pUserParameter) {
  std::lock_guard guard(s_lock);
  Event* e = Validate(hEvent);
  if (e == nullptr || pfCallback == nullptr) return ERR_PARAMETER;
  if (bIec) return ERR_NOT_IMPLEMENTED;
  for (RTS_UI32 i = 0; i < e->count; i++)
    if (e->callbacks[i].pfCallback == pfCallback && e->callbacks[i].pUserParameter == pUserParameter)
      return ERR_DUPLICATE;
  if (e->count == e->maxCallbacks) return ERR_OUT_OF_LIMITS;
  if (e->count == kMaxCallbacks) return ERR_NO_MEMORY;
  e->callbacks[e->count++] = Callback{pfCallback, pUserParameter};
  return ERR_OK;
}

RTS_RESULT EventUnregisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback) {
  return EventUnregisterCallbackFunction2(hEvent, pfCallback, nullptr);
}

RTS_RESULT EventUnregisterCallbackFunction2(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback,
                                            void* pUserParameter) {
  std::lock_guard guard(s_lock);
  Event* e = Validate(hEvent);
  if (e == nullptr || pfCallback == nullptr) return ERR_PARAMETER;
  for (RTS_UI32 i = 0; i < e->count; i++) {
    Callback& c = e->callbacks[i];
    if (c.pfCallback != pfCallback || (pUserParameter != nullptr && c.pUserParameter != pUserParameter)) continue;
    for (RTS_UI32 j = i + 1; j < e->count; j++) e->callbacks[j - 1] = e->callbacks[j];
    e->count--;
    return ERR_OK;
  }
  return ERR_NO_OBJECT;
}

RTS_UI32 EventRegisteredCallbacks(RTS_HANDLE hEvent, RTS_RESULT* pResult) {
  std::lock_guard guard(s_lock);
  Event* e = Validate(hEvent);
  if (pResult) *pResult = e ? ERR_OK : ERR_PARAMETER;
  return e ? e->count : 0;
}

RTS_RESULT EventPost(RTS_HANDLE hEvent, EVENT_POST_PARAM* pEventParam) {
  if (hEvent == nullptr || hEvent == RTS_INVALID_HANDLE || pEventParam == nullptr) return ERR_PARAMETER;
  Callback callbacks[kMaxCallbacks * 2];
  int n;
  {
    std::lock_guard guard(s_lock);
    Event* e = Validate(hEvent);
    if (e == nullptr) return ERR_PARAMETER;
    n = CollectCallbacks(pEventParam, e, callbacks);
  }
  for (int i = 0; i < n; i++) {
    pEventParam->pUserParameter = callbacks[i].pUserParameter;
    callbacks[i].pfCallback(pEventParam);
  }
  return ERR_OK;
}

RTS_RESULT EventPostArgs(RTS_HANDLE hEvent, RTS_UI16 usParamId, RTS_UI16 usVersion, void* pParameter) {
  EVENT_POST_PARAM param{};
  {
    std::lock_guard guard(s_lock);
    Event* e = Validate(hEvent);
    if (e == nullptr) return ERR_PARAMETER;
    param.EventId = e->eventId;
    param.CmpIdProvider = e->cmpId;
  }
  param.usParamId = usParamId;
  param.usVersion = usVersion;
  param.pParameter = pParameter;
  return EventPost(hEvent, &param);
}

RTS_RESULT EventPostByEvent(EVENTID eventId, CMPID cmpIdProvider, EVENT_POST_PARAM* pEventParam) {
  Event* e;
  {
    std::lock_guard guard(s_lock);
    e = Find(eventId, cmpIdProvider, false);
  }
  return e ? EventPost(e, pEventParam) : ERR_NO_OBJECT;
}

RTS_EXTERN_C RTS_RESULT CmpEventMgrHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }

RTS_RESULT CmpEventMgrEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpEventMgr, CmpEventMgrHook);
}
