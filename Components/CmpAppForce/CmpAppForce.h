// Forcing: values that IEC variables keep whatever the code writes.
//
// This is the forcing component's least form: no value can be forced yet, so
// an application's force list stays empty.
#pragma once

#include "CM.h"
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

#ifdef __cplusplus
}
#endif
