// Forcing: values that IEC variables keep whatever the code writes.
//
// This is the forcing component's least form: no value can be forced yet, so
// an application's force list stays empty.
#pragma once

#include "CM.h"
#include "CmpBinTagUtil.h"
#include "CmpChannelServer.h"
#include "RtsTypes.h"

#define CMPID_CmpAppForce 0x74u

#ifdef __cplusplus
extern "C" {
#endif

struct APPLICATION_S;

// The application's force list, created with the application.
RTS_RESULT AppForceCreateList(struct APPLICATION_S* pApp);
// Releases everything and deletes the list; with bKeepFile the persistent
// force file stays.
RTS_RESULT AppForceDeleteList(struct APPLICATION_S* pApp, RTS_UI32 bKeepFile);
// Releases every force without restoring.
RTS_RESULT AppReleaseAllForceValues(struct APPLICATION_S* pApp, RTS_UI32 bKeepFile);

// The forcing services as the application service group's dispatcher hands
// them on: a request of a service id that group does not serve, with the
// reply buffer. An answer is written into the reply buffer, which then holds
// the reply content and its size. ERR_PARAMETER for a request shorter than
// its header's content size; ERR_UNAVAILABLE for a service id this component
// does not serve, which in its least form is every one.
RTS_RESULT AppForceSrvDispatch(RTS_UI32 ulChannelId, const SERVICE_HEADER* pHeader, RTS_UI8* pbyContent,
                               RTS_UI32 ulContentSize, SERVICE_BUFFER* pReply);

#ifdef __cplusplus
}
#endif
