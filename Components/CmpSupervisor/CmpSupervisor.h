// Supervisor of vital operations: each registered operation signals that it
// is alive; an enabled operation with a time-out that has not signalled
// within it is marked failed. A check runs every 100 ms in the task
// "SupervisorCyclicCheck" (in every communication cycle while that task does
// not run); whenever the counts of enabled and failed operations change, the
// supervisor posts EVT_SupervisorStateChanged and logs the list of all
// operations. The supervisor itself supervises the communication cycle.
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_CmpSupervisor 0x0000008F
#define SUPERVISOR_COMPONENT_NAME "CmpSupervisor"

// Operation flags.
#define SUPERVISOR_FLAG_FAILED 0x1u
#define SUPERVISOR_FLAG_WATCHDOG 0x10000u     // listed as "[WATCHDOG]"
#define SUPERVISOR_FLAG_ALIVE_CLEARS 0xFFFFu  // cleared by every alive signal

// The supervisor's own operation: the communication cycle.
#define SUPERVISOR_OPERATION_COMM_CYCLE 1u

// Period of the cyclic check, and how long the exit waits for its task.
#define SUPERVISOR_CHECK_INTERVAL_MS 100u
#define SUPERVISOR_TASK_EXIT_TIMEOUT_MS 500u

// One supervised operation; its address is the operation handle.
typedef struct {
  CMPID CmpId;
  RTS_UI32 ulOperationId;
  const char* pszDescription;  // not copied
  RTS_UI32 ulReserved;
  RTS_UI64 ullLastAliveUs;
  RTS_UI64 ullTimeoutUs;  // 0: no time check
  RTS_UI32 ulFlags;       // SUPERVISOR_FLAG_*
  RTS_UI8 bEnable;
  RTS_UI8 bAlive;
  RTS_HANDLE hSem;  // guards ullLastAliveUs
} SUPERVISOR_OPERATION;

typedef struct {
  RTS_UI32 ulEnabled;  // enabled operations
  RTS_UI32 ulFailed;   // enabled and not alive
  RTS_UI32 ulTotal;
} SUPERVISOR_STATE;

// Event of the supervisor (provider CMPID_CmpSupervisor), posted when the
// counts change.
#define EVT_SupervisorStateChanged 0x10001u
#define EVTPARAMID_SupervisorState 1
#define EVTVERSION_SupervisorState 1

// Parameter records of the IEC exports: the arguments in order, the result
// in the last field.
typedef struct {
  RTS_UI32 ulOperationId;
  CMPID CmpId;
  const char* pszDescription;
  RTS_UI32 ulReserved;
  RTS_UI64 ullTimeoutUs;
  RTS_RESULT* pResult;
  RTS_HANDLE Result;
} supervisoroperationregister_struct;
typedef struct {
  RTS_HANDLE hOperation;
  RTS_RESULT Result;
} supervisoroperationunregister_struct;
typedef supervisoroperationunregister_struct supervisoroperationenable_struct;
typedef supervisoroperationunregister_struct supervisoroperationdisable_struct;
typedef supervisoroperationunregister_struct supervisoroperationdead_struct;
typedef struct {
  RTS_HANDLE hOperation;
  const RTS_UI64* pullTimeUs;
  RTS_RESULT Result;
} supervisoroperationalive_struct;
typedef struct {
  RTS_HANDLE hOperation;
  RTS_UI64 ullTimeoutUs;
  RTS_RESULT Result;
} supervisoroperationsettimeout_struct;
typedef struct {
  RTS_HANDLE hOperation;
  RTS_RESULT* pResult;
  SUPERVISOR_OPERATION* Result;
} supervisoroperationgetentry_struct;
typedef struct {
  RTS_RESULT* pResult;
  RTS_HANDLE Result;
} supervisoroperationgetfirst_struct;
typedef struct {
  RTS_HANDLE hOperation;
  RTS_RESULT* pResult;
  RTS_HANDLE Result;
} supervisoroperationgetnext_struct;
typedef struct {
  RTS_RESULT* pResult;
  SUPERVISOR_STATE* Result;
} supervisoroperationgetstate_struct;
typedef struct {
  SUPERVISOR_STATE* pState;
  RTS_RESULT Result;
} supervisoroperationgetstate2_struct;

#ifdef __cplusplus
extern "C" {
#endif

// Every function answers ERR_NOT_INITIALISED before the supervisor's pool
// exists (CH_INIT to CH_EXIT), ERR_INVALID_HANDLE for RTS_INVALID_HANDLE and
// ERR_PARAMETER for a null or unknown operation.

// A new operation, disabled; ERR_DUPLICATE when the component has one of
// that id, ERR_FAILED when its semaphore cannot be created.
RTS_HANDLE SupervisorOperationRegister(RTS_UI32 ulOperationId, CMPID cmpId, const char* pszDescription,
                                       RTS_UI32 ulReserved, RTS_UI64 ullTimeoutUs, RTS_RESULT* pResult);
RTS_RESULT SupervisorOperationUnregister(RTS_HANDLE hOperation);
// ERR_WRONG_STATE when already enabled; with a time-out the last alive time
// becomes now (ERR_UNAVAILABLE when the clock fails).
RTS_RESULT SupervisorOperationEnable(RTS_HANDLE hOperation);
// ERR_WRONG_STATE when not enabled.
RTS_RESULT SupervisorOperationDisable(RTS_HANDLE hOperation);
// ERR_WRONG_STATE when not enabled; the last alive time becomes *pullTimeUs
// or now.
RTS_RESULT SupervisorOperationAlive(RTS_HANDLE hOperation, const RTS_UI64* pullTimeUs);
RTS_RESULT SupervisorOperationDead(RTS_HANDLE hOperation);
// ERR_WRONG_STATE while enabled.
RTS_RESULT SupervisorOperationSetTimeout(RTS_HANDLE hOperation, RTS_UI64 ullTimeoutUs);
// ERR_NO_OBJECT when none.
RTS_HANDLE SupervisorOperationFind(RTS_UI32 ulOperationId, CMPID cmpId, RTS_RESULT* pResult);
RTS_HANDLE SupervisorOperationGetFirst(RTS_RESULT* pResult);
RTS_HANDLE SupervisorOperationGetNext(RTS_HANDLE hOperation, RTS_RESULT* pResult);
SUPERVISOR_OPERATION* SupervisorOperationGetEntry(RTS_HANDLE hOperation, RTS_RESULT* pResult);
// One check of every operation (one at a time; a concurrent caller gets the
// counts of the moment). With bCopy the counts go into *pState.
RTS_RESULT SupervisorCheck(SUPERVISOR_STATE* pState, RTS_UI32 bCopy);
// The counts as of the last change.
SUPERVISOR_STATE* SupervisorOperationGetState(RTS_RESULT* pResult);
// The current counts.
RTS_RESULT SupervisorOperationGetState2(SUPERVISOR_STATE* pState);

// IEC exports, all with signature 0 and version CM_EXPORT_VERSION.
void supervisoroperationregister(supervisoroperationregister_struct* p);
void supervisoroperationunregister(supervisoroperationunregister_struct* p);
void supervisoroperationenable(supervisoroperationenable_struct* p);
void supervisoroperationdisable(supervisoroperationdisable_struct* p);
void supervisoroperationalive(supervisoroperationalive_struct* p);
void supervisoroperationdead(supervisoroperationdead_struct* p);
void supervisoroperationsettimeout(supervisoroperationsettimeout_struct* p);
void supervisoroperationgetentry(supervisoroperationgetentry_struct* p);
void supervisoroperationgetfirst(supervisoroperationgetfirst_struct* p);
void supervisoroperationgetnext(supervisoroperationgetnext_struct* p);
void supervisoroperationgetstate(supervisoroperationgetstate_struct* p);
void supervisoroperationgetstate2(supervisoroperationgetstate2_struct* p);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT CmpSupervisorEntry(CMP_INIT_RECORD* pInitRecord);
