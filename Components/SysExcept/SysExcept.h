// Exceptions: whoever detects one (a watchdog, a runtime export that divides
// by zero, an IEC library, a processor fault in IEC code) hands it to
// SysExceptDispatchException with the task and the code. The exception
// either goes back into the innermost protected call of the calling task,
// or is announced by events and handed to every registered exception
// handler (the task component's, the application manager's), which mark
// the task, stop its application and suspend it.
//
// A protected call runs code inside an exception frame on the caller's
// stack:
//
//   SYSEXCEPT_FRAME frame;
//   SysExceptCallProtected(&frame, Body, &context);
//   if (SysExceptCatch(&frame) == ERR_OK) { ... frame.ulException, frame.context ... }
//
// SysExceptCallProtected links the frame into the calling task's chain
// (SysExceptTry), runs the body once and unlinks the frame (SysExceptTry
// again), also when an exception ended the body. An exception ends the body
// without any clean-up of what the body had started: between the frame and
// the code that may fault lives no object that needs one (no destructor, no
// lock, no open iteration).
#pragma once

#include "CM.h"
#include "RtsTypes.h"
#include "SysCpuHandling.h"

#define CMPID_SysExcept 0x00000103
#define SYSEXCEPT_COMPONENT_NAME "SysExcept"

// A handler that handled the exception answers this.
#define ERR_EXCEPTION_HANDLED 36

// Exception codes (SYSEXCEPT_CODE).
#define RTSEXCPT_NOEXCEPTION 0u
#define RTSEXCPT_WATCHDOG 16u
#define RTSEXCPT_HARDWAREWATCHDOG 17u
#define RTSEXCPT_IO_CONFIG_ERROR 18u
#define RTSEXCPT_PROGRAMCHECKSUM 19u
#define RTSEXCPT_FIELDBUS_ERROR 20u
#define RTSEXCPT_IOUPDATE_ERROR 21u
#define RTSEXCPT_CYCLE_TIME_EXCEED 22u
#define RTSEXCPT_ONLCHANGE_PROGRAM_EXCEEDED 23u
#define RTSEXCPT_UNRESOLVED_EXTREFS 24u
#define RTSEXCPT_DOWNLOAD_REJECTED 25u
#define RTSEXCPT_BOOTPROJECT_REJECTED_DUE_RETAIN_ERROR 26u
#define RTSEXCPT_LOADBOOTPROJECT_FAILED 27u
#define RTSEXCPT_OUT_OF_MEMORY 28u
#define RTSEXCPT_RETAIN_MEMORY_ERROR 29u
#define RTSEXCPT_BOOTPROJECT_CRASH 30u
#define RTSEXCPT_BOOTPROJECTTARGETMISMATCH 33u
#define RTSEXCPT_SCHEDULEERROR 34u
#define RTSEXCPT_FILE_CHECKSUM_ERR 35u
#define RTSEXCPT_RETAIN_IDENTITY_MISMATCH 36u
#define RTSEXCPT_IEC_TASK_CONFIG_ERROR 37u
#define RTSEXCPT_APP_TARGET_MISMATCH 38u
#define RTSEXCPT_ILLEGAL_INSTRUCTION 80u
#define RTSEXCPT_ACCESS_VIOLATION 81u
#define RTSEXCPT_PRIV_INSTRUCTION 82u
#define RTSEXCPT_IN_PAGE_ERROR 83u
#define RTSEXCPT_STACK_OVERFLOW 84u
#define RTSEXCPT_INVALID_DISPOSITION 85u
#define RTSEXCPT_INVALID_HANDLE 86u
#define RTSEXCPT_GUARD_PAGE 87u
#define RTSEXCPT_DOUBLE_FAULT 88u
#define RTSEXCPT_INVALID_OPCODE 89u
#define RTSEXCPT_MISALIGNMENT 256u
#define RTSEXCPT_ARRAYBOUNDS 257u
#define RTSEXCPT_DIVIDEBYZERO 258u
#define RTSEXCPT_OVERFLOW 259u
#define RTSEXCPT_NONCONTINUABLE 260u
#define RTSEXCPT_PROCESSORLOAD_WATCHDOG 261u
#define RTSEXCPT_FPU_ERROR 336u
#define RTSEXCPT_FPU_DENORMAL_OPERAND 337u
#define RTSEXCPT_FPU_DIVIDEBYZERO 338u
#define RTSEXCPT_FPU_INEXACT_RESULT 339u
#define RTSEXCPT_FPU_INVALID_OPERATION 340u
#define RTSEXCPT_FPU_OVERFLOW 341u
#define RTSEXCPT_FPU_STACK_CHECK 342u
#define RTSEXCPT_FPU_UNDERFLOW 343u
#define RTSEXCPT_OMITTED_CYCLE_WATCHDOG 4112u
#define RTSEXCPT_VENDOR_EXCEPTION_BASE 0x2000u
// Raised by the IEC helper library for a type class it cannot convert.
#define RTSEXCPT_CONVERSION 0x7FFFFFFFu

// Code kinds of SysExceptDispatchException.
#define SYSEXCEPT_KIND_RUNTIME 0u       // a code of the runtime's own
#define SYSEXCEPT_KIND_PLATFORM 1u      // a code of the platform, mapped first
#define SYSEXCEPT_KIND_NOTIFICATION 2u  // only announced (EVT_SysExceptException)

// The calling task, where a task argument is asked for.
#define SYSEXCEPT_CALLING_TASK 0xFFFFFFFFu

// Platform codes and what they map to: the high half 0xDEAD is an access
// violation; with a high half of 0 these low halves have a meaning.
#define SYSEXCEPT_PLATFORM_ACCESS_VIOLATION 0xDEADu
#define SYSEXCEPT_PLATFORM_ILLEGAL_INSTRUCTION 0x4u
#define SYSEXCEPT_PLATFORM_FPU 0x8u
#define SYSEXCEPT_PLATFORM_OVERFLOW 0x100u

// Exception handlers (the task argument is the platform thread handle).
typedef RTS_RESULT (*SYSEXCEPT_HANDLER)(RTS_UI32 ulTask, RTS_UI32 ulException, SYSCPU_CONTEXT context);
#define SYSEXCEPT_STATIC_HANDLER_SLOTS 5u
#define SYSEXCEPT_HANDLER_SLOTS_GROWTH 5u

// The frame of a protected call, on the caller's stack.
#define SYSEXCEPT_FRAME_MAGIC 0xA5A5ACDCu
typedef struct SYSEXCEPT_FRAME_S {
  struct SYSEXCEPT_FRAME_S* pLink;  // the next outer frame of the chain
  RTS_UI32 ulMagic;                 // SYSEXCEPT_FRAME_MAGIC while linked
  RTS_UI32 ulException;             // 0, or the code that ended the body
  RTS_HANDLE hTrap;                 // where the platform comes back to
  SYSCPU_CONTEXT context;           // of the exception that ended the body
  RTS_UI32 bCaught;                 // SysExceptCatch reported it
  RTS_UI32 bEntered;                // SysExceptTry was called once
} SYSEXCEPT_FRAME;

// The body of a protected call.
typedef void (*PF_SYSEXCEPT_BODY)(void* pContext);

// Events (provider CMPID_SysExcept).
#define EVT_SysExceptException 0x80001u        // every dispatched exception
#define EVT_SysExceptCallingHandlers 0x80002u  // before the handlers are called
#define EVTPARAMID_SysExcept 1
#define EVTVERSION_SysExcept 2
typedef struct {
  RTS_UI32 ulTask;
  RTS_UI32 ulException;
  SYSCPU_CONTEXT context;
} EVTPARAM_SysExcept;

// Parameter record of the IEC export sysexceptgenerateexception
// (signature 0xE91614FA, version CM_EXPORT_VERSION).
typedef struct {
  RTS_UI32 ulException;
  RTS_RESULT Result;
} sysexceptgenerateexception_struct;

#ifdef __cplusplus
extern "C" {
#endif

// Every function answers ERR_NOT_INITIALISED before CH_INIT_SYSTEM.

// Jumps back into the innermost protected call of the calling task for a
// processor exception, a vendor exception or a platform code (it does not
// return then); otherwise posts the events and calls every handler.
// ERR_EXCEPTION_HANDLED when a handler handled it, else ERR_OK (always for
// SYSEXCEPT_KIND_NOTIFICATION). ulTask SYSEXCEPT_CALLING_TASK is the calling
// task; an all-zero context is taken from the call itself.
RTS_RESULT SysExceptDispatchException(RTS_UI32 ulTask, RTS_UI32 ulException, RTS_UI32 ulKind, SYSCPU_CONTEXT context);
// Dispatches, then suspends the task until it is resumed, unless a handler
// handled the exception and bSuspendAlways is 0. ERR_EXCEPTION_HANDLED after
// a suspension; ERR_OK when the task already waits for its resume; the
// lookup's answer when the task has no task record.
RTS_RESULT SysExceptGenerateException(RTS_UI32 ulTask, RTS_UI32 ulException, RTS_UI32 ulKind, SYSCPU_CONTEXT context,
                                      RTS_UI32 bSuspendAlways);
// ERR_NO_MEMORY when the table cannot grow.
RTS_RESULT SysExceptRegisterExceptionHandler(SYSEXCEPT_HANDLER pfHandler);
// ERR_FAILED when the handler is not registered.
RTS_RESULT SysExceptUnregisterExceptionHandler(SYSEXCEPT_HANDLER pfHandler);
// The exception's name, cut to the buffer. A code without a name: below
// 8193 "UNKNOWN" with ERR_PARAMETER; from 8193 on "VendorException <n>"
// with n its low 12 bits.
RTS_RESULT SysExceptConvertToString(RTS_UI32 ulException, char* pszName, RTS_UI32 ulSize);

// The frame's first call links it into the calling task's chain (where the
// task has one) and answers ERR_OK: the body runs; the second unlinks it and
// answers ERR_FAILED: the body is over.
RTS_RESULT SysExceptTry(SYSEXCEPT_FRAME* pFrame);
// ERR_OK once for a frame that holds an exception not reported yet;
// ERR_FAILED otherwise (also for null).
RTS_RESULT SysExceptCatch(SYSEXCEPT_FRAME* pFrame);

// The protected call: the frame is set up, pfBody(pContext) runs inside it
// and the frame is unlinked again. ERR_OK after the body, also when an
// exception ended it (SysExceptCatch tells); ERR_PARAMETER for a null frame
// or body. Before the component is initialised, and in a task without a
// chain, the body runs unprotected.
RTS_RESULT SysExceptCallProtected(SYSEXCEPT_FRAME* pFrame, PF_SYSEXCEPT_BODY pfBody, void* pContext);
// The guarded call of IEC code: SysCpuCallIecFuncWithParams inside a
// protected call. The call's own result, or ERR_EXCEPTION when an exception
// ended the IEC code; the frame then holds its code and context.
RTS_RESULT SysExceptCallIecFuncWithParams(SYSEXCEPT_FRAME* pFrame, RTS_VOID_FCTPTR pfIecFunc, void* pParam,
                                          RTS_I32 iSize);

void sysexceptgenerateexception(sysexceptgenerateexception_struct* p);

// Between the generic part and the operating-system part
// (Platforms/Integrity/Sys/SysExceptIntegrity.cpp). The operating-system
// part reports the platform's processor faults to the dispatcher from the
// CH_INIT_SYSTEM hook to the CH_EXIT_SYSTEM hook.
RTS_RESULT SysExceptOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
// Runs the body inside the frame, which the body links and unlinks.
RTS_RESULT SysExceptOSRunFrame(SYSEXCEPT_FRAME* pFrame, PF_SYSEXCEPT_BODY pfBody, void* pContext);
// Goes back into the frame with the exception code; returns only when the
// frame's protected call is not running in the calling task.
void SysExceptOSJumpToFrame(SYSEXCEPT_FRAME* pFrame, RTS_UI32 ulException);
// Whether the calling task started the runtime (it uses the start-up and
// communication-cycle chains).
RTS_BOOL SysExceptOSIsStartupTask(void);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT SysExceptEntry(CMP_INIT_RECORD* pInitRecord);
