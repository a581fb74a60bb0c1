// Named events: up to SYSEVENT_MAX_EVENTS automatically resetting binary events
// that tasks wait on with a time-out. Events are shared by name (ASCII letters
// compared case-insensitively); each creator holds one reference.
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_SysEvent 0x00000102

#define SYSEVENT_MAX_EVENTS 40
// Time-out of SysEventWait that waits without limit.
#define SYSEVENT_WAIT_INFINITE 0xFFFFFFFFu

#ifdef __cplusplus
extern "C" {
#endif

// Handle 1..SYSEVENT_MAX_EVENTS (the same handle for every creator of one name;
// unnamed events are never shared), or RTS_INVALID_HANDLE with result
// ERR_FAILED.
RTS_HANDLE SysEventCreate(const char* pszName, RTS_RESULT* pResult);
// Drops one reference; the last one frees the event. Tasks still waiting on
// it are woken and answer ERR_FAILED; its slot is reused only after they have
// left. ERR_PARAMETER for a handle that names no event.
RTS_RESULT SysEventDelete(RTS_HANDLE hEvent);
// Sets the event unless it is already set (it never counts above one).
// ERR_PARAMETER for a handle that names no event.
RTS_RESULT SysEventSet(RTS_HANDLE hEvent);
// Waits until the event is set and resets it. Time-out in milliseconds,
// 0 = only test, SYSEVENT_WAIT_INFINITE = without limit. ERR_OK signalled,
// ERR_TIMEOUT timed out (or not set for time-out 0), ERR_FAILED the event does
// not exist or was deleted during the wait, ERR_PARAMETER for a handle outside
// 1..SYSEVENT_MAX_EVENTS.
RTS_RESULT SysEventWait(RTS_HANDLE hEvent, RTS_UI32 ulTimeoutMs);

// Parameter records of the IEC exports: the arguments in order, the result
// in the last field.
typedef struct {
  const char* pszName;
  RTS_RESULT* pResult;
  RTS_HANDLE Result;
} syseventcreate_struct;

typedef struct {
  RTS_HANDLE hEvent;
  RTS_RESULT Result;
} syseventdelete_struct;
typedef syseventdelete_struct syseventset_struct;

typedef struct {
  RTS_HANDLE hEvent;
  RTS_UI32 ulTimeout;
  RTS_RESULT Result;
} syseventwait_struct;

// IEC exports, all with signature 0 and version CM_EXPORT_VERSION.
void syseventcreate(syseventcreate_struct* p);
void syseventdelete(syseventdelete_struct* p);
void syseventset(syseventset_struct* p);
void syseventwait(syseventwait_struct* p);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT SysEventEntry(CMP_INIT_RECORD* pInitRecord);
