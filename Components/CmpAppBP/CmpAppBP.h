// Breakpoints, flow control and the call stack of IEC tasks.
//
// This is the breakpoint component's least form: no breakpoint can be set
// yet, so there is none to delete and no storage to free.
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_CmpAppBP 0x73u

#ifdef __cplusplus
extern "C" {
#endif

struct APPLICATION_S;

// The breakpoints of the application, of one owner (an application session
// id) or of all (0).
RTS_RESULT AppBPDeleteAll(struct APPLICATION_S* pApp, RTS_UI32 ulOwner);
// Everything of the application, for a stop, reset, exit or delete.
RTS_RESULT AppBPRemoveApplication(struct APPLICATION_S* pApp, RTS_UI32 ulOwner);
// Deletes all and frees the application's lists and pools.
RTS_RESULT AppBPFreeApplication(struct APPLICATION_S* pApp);

#ifdef __cplusplus
}
#endif
