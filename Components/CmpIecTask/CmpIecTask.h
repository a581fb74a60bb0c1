// IEC tasks: one operating-system task per task of an application, its
// cycle, statistics and watchdog.
//
// This is the IEC task component's least form: no application has IEC tasks
// yet, so there is nothing to delete or wait for, no caller is an IEC task,
// and IEC code called from outside a task runs through the guarded call.
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_CmpIecTask 0x11u
#define IECTASK_COMPONENT_NAME "CmpIecTask"

// A task argument that stands for a call from outside every IEC task.
#define IECTASK_OUTSIDE_CALL ((RTS_HANDLE)(~(RTS_UINTPTR)0))

#ifdef __cplusplus
extern "C" {
#endif

struct APPLICATION_S;

// Deletes every task of the application (null: of all); the first error.
RTS_RESULT IecTaskDeleteAll(struct APPLICATION_S* pApp, RTS_I32 iTimeoutMs);
// ERR_OK when no task of the application (null: of any) is inside its cycle
// within the time, ERR_FAILED while one still is; ERR_PARAMETER for the
// timeouts -1 and -2.
RTS_RESULT IecTaskWaitForTaskGap(struct APPLICATION_S* pApp, RTS_UI32 ulTimeoutMs);
// The calling IEC task, or RTS_INVALID_HANDLE with ERR_FAILED.
RTS_HANDLE IecTaskGetCurrent(RTS_RESULT* pResult);
// The application of an IEC task; null for RTS_INVALID_HANDLE.
struct APPLICATION_S* IecTaskGetApplication(RTS_HANDLE hTask);
// The first task of the application that stands in exception, or
// RTS_INVALID_HANDLE.
RTS_HANDLE IecTaskGetFirstInException(struct APPLICATION_S* pApp);
// Calls IEC code for a task (IECTASK_OUTSIDE_CALL: from outside every task)
// through the guarded call: the call's result, ERR_EXCEPTION when an
// exception ended the code; ERR_PARAMETER for a null function or a null
// block with a size.
RTS_RESULT IecTaskCallIecFuncWithParams(RTS_HANDLE hTask, struct APPLICATION_S* pApp, RTS_VOID_FCTPTR pfIecFunc,
                                        void* pParam, RTS_I32 iSize);

#ifdef __cplusplus
}
#endif
