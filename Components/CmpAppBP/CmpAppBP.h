// Breakpoints, flow control and the call stack of IEC tasks.
//
// This is the breakpoint component's least form: no breakpoint can be set
// yet, so there is none to delete and no storage to free.
#pragma once

#include "CM.h"
#include "CmpBinTagUtil.h"
#include "CmpChannelServer.h"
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

// The breakpoint services as the application service group's dispatcher hands
// them on: a request of a service id that group does not serve, with the
// reply buffer. An answer is written into the reply buffer, which then holds
// the reply content and its size. ERR_PARAMETER for a request shorter than
// its header's content size; ERR_UNAVAILABLE for a service id this component
// does not serve, which in its least form is every one.
RTS_RESULT AppBPSrvDispatch(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader, RTS_UI8* pbyContent,
                            RTS_UI32 ulContentSize, SERVICE_BUFFER* pReply);

#ifdef __cplusplus
}
#endif
