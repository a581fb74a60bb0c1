// Events and callbacks: a provider creates an event (event id and its own
// component id), others open it and register callbacks, and a post calls
// every callback at once in the posting task. Events may be opened by
// pattern before they exist; such placeholders receive every matching post.
#pragma once

#include "CM.h"

#define CMPID_CmpEventMgr 0x5Bu
#define CMP_EVENTMGR_COMPONENT_NAME "CmpEventMgr"

// Class of the callback objects wrapped around IEC callback interfaces and
// the interface they offer.
#define CLASSID_CEventCallback 46u
#define ITFID_ICmpEventCallback 37u

typedef RTS_UI32 EVENTID;

// Event id = class << 16 | number; a half equal to 0xFFFF matches any value
// when an event is opened by pattern.
#define EVTCLASS(id) ((RTS_UI16)((id) >> 16))
#define EVTNUMBER(id) ((RTS_UI16)((id)&0xFFFF))
#define EVT_ANY_PROVIDER 0xFFFFFFFFu
#define EVT_ANY_PROVIDER_IEC 0xFFFFFFFEu
#define EVT_NO_CALLBACK_LIMIT 0xFFFFFFFFu

// Event flags (EventCreate3).
#define EVENT_FLAG_NO_IEC 0x1u

typedef struct {
  EVENTID EventId;
  CMPID CmpIdProvider;
  RTS_UI16 usParamId;
  RTS_UI16 usVersion;
  void* pParameter;
  void* pUserParameter;  // of the callback being called, written before each call
} EVENT_POST_PARAM;

typedef void (*PF_EVENT_CALLBACK_FUNCTION)(EVENT_POST_PARAM* pEventParam);

// A callback interface object: its instance and the operation called with
// that instance.
typedef void (*PF_EVENT_CALLBACK_OPERATION)(RTS_HANDLE hInstance, EVENT_POST_PARAM* pEventParam);
typedef struct {
  RTS_HANDLE hInstance;
  PF_EVENT_CALLBACK_OPERATION pfEventCallback;
} ICmpEventCallback;

// Options of EventCreate3.
typedef struct {
  RTS_UI32 ulMaxCallbacks;  // EVT_NO_CALLBACK_LIMIT = no limit
  RTS_UI32 ulFlags;         // EVENT_FLAG_*
} EVENT_CREATE_OPTIONS;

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

// IEC callbacks. An IEC callback function is called with the parameter
// block {EVENT_POST_PARAM*}. An IEC callback interface points to the
// function-block instance, whose first word points to its method table; the
// callback method is the table's first slot and is called with the block
// {instance, EVENT_POST_PARAM*}. IEC callbacks run inside an exception
// frame: an exception ends only that callback, is logged, and the post goes
// on with the next one.
typedef struct {
  EVENT_POST_PARAM* pEventParam;
} EVENT_IEC_CALLBACK_PARAMS;
typedef struct {
  void* pInstance;
  EVENT_POST_PARAM* pEventParam;
} EVENT_IEC_METHOD_PARAMS;

// Parameter records of the exports for IEC code: the arguments in order,
// then the result field.
typedef struct {
  EVENTID EventId;
  CMPID CmpIdProvider;
  RTS_RESULT* pResult;
  RTS_HANDLE EventCreate;
} eventcreate_struct;
typedef struct {
  EVENTID EventId;
  CMPID CmpIdProvider;
  RTS_UI32 ulMaxCallbacks;
  RTS_RESULT* pResult;
  RTS_HANDLE EventCreate2;
} eventcreate2_struct;
typedef struct {
  RTS_HANDLE hEvent;
  RTS_RESULT EventDelete;
} eventdelete_struct;
typedef struct {
  EVENTID EventId;
  CMPID CmpIdProvider;
  RTS_RESULT* pResult;
  RTS_HANDLE EventOpen;
} eventopen_struct;
typedef struct {
  RTS_HANDLE hEvent;
  RTS_RESULT EventClose;
} eventclose_struct;
typedef struct {
  EVENTID EventId;
  RTS_UI16 EventGetEvent;
} eventgetevent_struct;
typedef struct {
  EVENTID EventId;
  RTS_UI16 EventGetClass;
} eventgetclass_struct;
typedef struct {
  RTS_HANDLE hEvent;
  void* pIecCallback;
  RTS_RESULT* pResult;
  RTS_HANDLE EventRegisterCallback;
} eventregistercallback_struct;
typedef struct {
  RTS_HANDLE hEvent;
  void* pIecCallback;
  void* pUserParameter;
  RTS_RESULT* pResult;
  RTS_HANDLE EventRegisterCallback2;
} eventregistercallback2_struct;
typedef struct {
  RTS_HANDLE hEvent;
  RTS_HANDLE hCallback;
  RTS_RESULT EventUnregisterCallback;
} eventunregistercallback_struct;
typedef struct {
  RTS_HANDLE hEvent;
  PF_EVENT_CALLBACK_FUNCTION pfCallbackFunction;
  RTS_RESULT EventRegisterCallbackFunction;
} eventregistercallbackfunction_struct;
typedef struct {
  RTS_HANDLE hEvent;
  PF_EVENT_CALLBACK_FUNCTION pfCallbackFunction;
  void* pUserParameter;
  RTS_RESULT EventRegisterCallbackFunction2;
} eventregistercallbackfunction2_struct;
typedef struct {
  RTS_HANDLE hEvent;
  PF_EVENT_CALLBACK_FUNCTION pfCallbackFunction;
  RTS_RESULT EventUnregisterCallbackFunction;
} eventunregistercallbackfunction_struct;
typedef struct {
  RTS_HANDLE hEvent;
  PF_EVENT_CALLBACK_FUNCTION pfCallbackFunction;
  void* pUserParameter;
  RTS_RESULT EventUnregisterCallbackFunction2;
} eventunregistercallbackfunction2_struct;
typedef struct {
  RTS_HANDLE hEvent;
  RTS_RESULT* pResult;
  RTS_UI32 EventRegisteredCallbacks;
} eventregisteredcallbacks_struct;
typedef struct {
  RTS_HANDLE hEvent;
  EVENT_POST_PARAM* pEventParam;
  RTS_RESULT EventPost;
} eventpost_struct;
typedef struct {
  RTS_HANDLE hEvent;
  EVENT_POST_PARAM* pEventParam;
  RTS_RESULT EventPost2;
} eventpost2_struct;
typedef struct {
  EVENTID EventId;
  CMPID CmpIdProvider;
  EVENT_POST_PARAM* pEventParam;
  RTS_RESULT EventPostByEvent;
} eventpostbyevent_struct;
typedef struct {
  EVENTID EventId;
  CMPID CmpIdProvider;
  EVENT_POST_PARAM* pEventParam;
  RTS_RESULT EventPostByEvent2;
} eventpostbyevent2_struct;

#ifdef __cplusplus
extern "C" {
#endif

// ERR_DUPLICATE when the event exists, ERR_NO_MEMORY when no room is left.
RTS_HANDLE EventCreate(EVENTID eventId, CMPID cmpIdProvider, RTS_RESULT* pResult);
RTS_HANDLE EventCreate2(EVENTID eventId, CMPID cmpIdProvider, RTS_UI32 ulMaxCallbacks, RTS_RESULT* pResult);
RTS_HANDLE EventCreate3(EVENTID eventId, CMPID cmpIdProvider, const EVENT_CREATE_OPTIONS* pOptions,
                        RTS_RESULT* pResult);
// ERR_PARAMETER for an unknown handle (logged); ERR_CALL_AGAIN when the event
// is being iterated (it is collected later).
RTS_RESULT EventDelete(RTS_HANDLE hEvent);
// The created event, else a placeholder; an unknown event gives ERR_NO_OBJECT
// unless opened by pattern (any provider, or a half of the id 0xFFFF). With
// bIec, ERR_UNAVAILABLE for an event that refuses IEC access.
RTS_HANDLE EventOpen(EVENTID eventId, CMPID cmpIdProvider, RTS_RESULT* pResult);
RTS_HANDLE EventOpen2(EVENTID eventId, CMPID cmpIdProvider, RTS_RESULT* pResult, RTS_UI32 bIec);
RTS_RESULT EventClose(RTS_HANDLE hEvent);

// ERR_PARAMETER unknown handle, ERR_UNAVAILABLE IEC callback on a no-IEC event,
// ERR_DUPLICATE already registered with this user parameter, ERR_OUT_OF_LIMITS
// at the callback limit, ERR_NO_MEMORY no room.
RTS_RESULT EventRegisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback, RTS_UI32 bIec);
RTS_RESULT EventRegisterCallbackFunction2(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback, RTS_UI32 bIec,
                                          void* pUserParameter);
RTS_RESULT EventRegisterCallback(RTS_HANDLE hEvent, ICmpEventCallback* pICallback, RTS_UI32 bIec, void* pUserParameter);
// The first matching callback is removed; ERR_CALL_AGAIN when it is running or
// the list is being posted (removed afterwards), ERR_NO_OBJECT not registered,
// ERR_PARAMETER bad handle or null callback. A null user parameter matches any.
RTS_RESULT EventUnregisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback);
RTS_RESULT EventUnregisterCallbackFunction2(RTS_HANDLE hEvent, PF_EVENT_CALLBACK_FUNCTION pfCallback,
                                            void* pUserParameter);
RTS_RESULT EventUnregisterCallback(RTS_HANDLE hEvent, ICmpEventCallback* pICallback);
RTS_UI32 EventRegisteredCallbacks(RTS_HANDLE hEvent, RTS_RESULT* pResult);
// bCheck 0 reads the count without validating the handle.
RTS_UI32 EventRegisteredCallbacks2(RTS_HANDLE hEvent, RTS_UI32 bCheck, RTS_RESULT* pResult);

// Calls every callback of the event (newest first) and of every matching
// placeholder. The handle is not searched: it must be a live event.
RTS_RESULT EventPost(RTS_HANDLE hEvent, EVENT_POST_PARAM* pEventParam);
RTS_RESULT EventPostArgs(RTS_HANDLE hEvent, RTS_UI16 usParamId, RTS_UI16 usVersion, void* pParameter);
RTS_RESULT EventPostByEvent(EVENTID eventId, CMPID cmpIdProvider, EVENT_POST_PARAM* pEventParam);

// Exports for IEC code.
void eventcreate(eventcreate_struct* p);
void eventcreate2(eventcreate2_struct* p);
void eventdelete(eventdelete_struct* p);
void eventopen(eventopen_struct* p);
void eventclose(eventclose_struct* p);
void eventgetevent(eventgetevent_struct* p);
void eventgetclass(eventgetclass_struct* p);
void eventregistercallback(eventregistercallback_struct* p);
void eventregistercallback2(eventregistercallback2_struct* p);
void eventunregistercallback(eventunregistercallback_struct* p);
void eventregistercallbackfunction(eventregistercallbackfunction_struct* p);
void eventregistercallbackfunction2(eventregistercallbackfunction2_struct* p);
void eventunregistercallbackfunction(eventunregistercallbackfunction_struct* p);
void eventunregistercallbackfunction2(eventunregistercallbackfunction2_struct* p);
void eventregisteredcallbacks(eventregisteredcallbacks_struct* p);
void eventpost(eventpost_struct* p);
void eventpost2(eventpost2_struct* p);
void eventpostbyevent(eventpostbyevent_struct* p);
void eventpostbyevent2(eventpostbyevent2_struct* p);

RTS_RESULT CmpEventMgrEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
