// Events and callbacks: a provider creates an event (event id and its own
// component id), others open it and register callbacks, and a post calls
// every callback at once in the posting task.
#pragma once

#include "CM.h"

#define CMPID_CmpEventMgr 0x5Bu

typedef RTS_UI32 EVENTID;

// Event id = class << 16 | number; a half equal to 0xFFFF matches any value
// when an event is opened by pattern.
#define EVTCLASS(id) ((RTS_UI16)((id) >> 16))
#define EVTNUMBER(id) ((RTS_UI16)((id)&0xFFFF))
#define EVT_ANY_PROVIDER 0xFFFFFFFFu
#define EVT_ANY_PROVIDER_IEC 0xFFFFFFFEu
#define EVT_NO_CALLBACK_LIMIT 0xFFFFFFFFu

typedef struct {
  EVENTID EventId;
  CMPID CmpIdProvider;
  RTS_UI16 usParamId;
  RTS_UI16 usVersion;
  void* pParameter;
  void* pUserParameter;
} EVENT_POST_PARAM;

typedef void (*PF_EVENT_CALLBACK_FUNCTION)(EVENT_POST_PARAM* pEventParam);

// Events of the event manager itself (provider CMPID_CmpEventMgr).
#define EVT_EventCreate 0x10001u
#define EVT_EventDelete 0x10002u
#define EVT_EventOpen 0x10003u
#define EVT_EventClose 0x10004u
#define EVT_EventCommCycle 0x10005u
#define EVTPARAMID_EventMgr 1
#define EVTVERSION_EventMgr 1
typedef struct {
  EVENTID EventId;
  CMPID CmpId;
} EVTPARAM_EventMgr;

#ifdef __cplusplus
extern "C" {
#endif

// 18 when the event exists, 17 when no room is left.
RTS_HANDLE EventCreate(EVENTID eventId, CMPID cmpIdProvider, RTS_RESULT* pResult);
RTS_HANDLE EventCreate2(EVENTID eventId, CMPID cmpIdProvider, RTS_UI32 ulMaxCallbacks, RTS_RESULT* pResult);
RTS_RESULT EventDelete(RTS_HANDLE hEvent);
// The created event, else a placeholder; an unknown event gives 16 unless
// opened by pattern (any provider, or a half of the id 0xFFFF).
RTS_HANDLE EventOpen(EVENTID eventId, CMPID cmpIdProvider, RTS_RESULT* pResult);
RTS_RESULT EventClose(RTS_HANDLE hEvent);

RTS_RESULT EventRegisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback, RTS_UI32 bIec);
RTS_RESULT EventRegisterCallbackFunction2(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback, RTS_UI32 bIec,
                                          void* pUserParameter);
RTS_RESULT EventUnregisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback);
RTS_RESULT EventUnregisterCallbackFunction2(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback,
                                            void* pUserParameter);
RTS_UI32 EventRegisteredCallbacks(RTS_HANDLE hEvent, RTS_RESULT* pResult);

RTS_RESULT EventPost(RTS_HANDLE hEvent, EVENT_POST_PARAM* pEventParam);
RTS_RESULT EventPostArgs(RTS_HANDLE hEvent, RTS_UI16 usParamId, RTS_UI16 usVersion, void* pParameter);
RTS_RESULT EventPostByEvent(EVENTID eventId, CMPID cmpIdProvider, EVENT_POST_PARAM* pEventParam);

RTS_RESULT CmpEventMgrEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
