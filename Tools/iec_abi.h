// Records that compiled IEC application code and the runtime share.
//
// Compiled code lays these records out in its own areas or receives them
// from the runtime, and the runtime reads and writes them in place, so both
// sides must agree on every byte. The layout is the host's natural one:
// pointers, handles and the words that hold addresses are pointer-wide, all
// other fields keep their sizes and order. The static assertions below pin
// the x86-64 offsets.
//
// The header is C as well as C++: freestanding applications include it.
#pragma once

#include "RtsTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// An entry point or callback of IEC code: called with one pointer to its
// parameter block (the runtime's guarded call passes a copy and copies it
// back afterwards).
typedef void (*IEC_FUNCTION)(void* pParams);

// ---- Application ------------------------------------------------------------

#define IEC_MAX_AREAS 10

// APP_STATE
#define APP_STATE_NONE 0u
#define APP_STATE_RUN 1u
#define APP_STATE_STOP 2u
#define APP_STATE_HALT_ON_BP 3u
#define APP_STATE_STEP 4u
#define APP_STATE_SINGLE_CYCLE 5u
#define APP_STATE_SYSTEM_APPLICATION 0xFFFFFFFFu

#define APP_NAME_SIZE 61u
#define APP_BOOTPROJECT_NAME_SIZE 315u

// The leading fields of the application manager's APPLICATION record (CmpApp.h
// names it so): IEC code reads them through the pointer it receives in its
// call records, the runtime's components through the manager's look-ups. The
// manager's record starts with exactly these fields and continues behind
// them, so no one else creates or copies one.
// The fields, in one list for both records: the head here, and the
// manager's record, which starts with them (pParent points to a record of
// the same kind).
#define IEC_APPLICATION_HEAD_FIELDS(Record)                               \
  struct Record* pParent; /* NULL for a top-level application */          \
  RTS_I32 iId;                                                            \
  RTS_GUID CodeGuid;                                                      \
  RTS_GUID DataGuid;                                                      \
  RTS_UI32 ulState;   /* APP_STATE_* */                                   \
  RTS_UI32 ulOpState; /* operating-state flags */                         \
  RTS_HANDLE hBootprojectFile;                                            \
  RTS_I32 iDebugTask;                                                     \
  IEC_FUNCTION pfGlobalInit;                                              \
  IEC_FUNCTION pfGlobalExit;                                              \
  RTS_HANDLE hForcePool;                                                  \
  RTS_HANDLE hBreakpointPool;                                             \
  RTS_I32 iPersistentForce;                                               \
  char szName[APP_NAME_SIZE];                                             \
  RTS_UI32 ulDownloadTag66; /* stored by the download, not interpreted */ \
  RTS_UI32 ulDownloadTag67;                                               \
  char szBootproject[APP_BOOTPROJECT_NAME_SIZE];
typedef struct IEC_APPLICATION_HEAD {
  IEC_APPLICATION_HEAD_FIELDS(IEC_APPLICATION_HEAD)
} IEC_APPLICATION_HEAD;

// ---- Code initialisation ----------------------------------------------------

// Version word of the relocation block.
#define IEC_RELOCATE_VERSION 0x3010000u

// Parameter block of the relocation function.
typedef struct {
  void* const* ppAreaBases;  // the application's ten area bases
  RTS_UI32 ulVersion;        // IEC_RELOCATE_VERSION
  // The ten bases again, or, when the code was relocated before (a boot
  // project made from running memory), ten RTS_INTPTR differences new base
  // minus previous base.
  const void* pBasesOrDifferences;
  RTS_UI32 ulReserved;  // 0
} IEC_RELOCATE_PARAMS;

// Parameter block of GlobalInit: bInitRetains is 1, or 0 when a boot project
// is replayed and its retain data were kept.
typedef struct {
  RTS_UI8 bInitRetains;
  RTS_UI8 abyReserved[3];
} IEC_GLOBAL_INIT_PARAMS;

// The place that receives the runtime's version as four numbers.
typedef struct {
  RTS_UI16 ausVersion[4];
} IEC_RUNTIME_VERSION;

// ---- IEC tasks --------------------------------------------------------------

// Task kinds.
#define IEC_TASK_KIND_CYCLIC 0
#define IEC_TASK_KIND_EVENT 1
#define IEC_TASK_KIND_EXTERNAL_EVENT 2
#define IEC_TASK_KIND_FREEWHEELING 3
#define IEC_TASK_KIND_STATUS 4

// Highest description version the runtime takes.
#define IEC_TASK_DESC_MAX_VERSION 5u

// Status bits of a task description, changed only atomically.
#define IEC_TASK_STATUS_VALID 0x0001u
#define IEC_TASK_STATUS_IN_CYCLE 0x0002u
#define IEC_TASK_STATUS_OS_TASK_NOT_RUNNING 0x0004u
#define IEC_TASK_STATUS_END_REQUESTED 0x0008u
#define IEC_TASK_STATUS_EXCEPTION 0x0010u
#define IEC_TASK_STATUS_WATCHDOG_ENABLED 0x0040u
#define IEC_TASK_STATUS_STATISTICS_OFF 0x0080u
#define IEC_TASK_STATUS_ACTIVATED 0x0100u
#define IEC_TASK_STATUS_ACTIVATION_PENDING 0x0200u
#define IEC_TASK_STATUS_OUTPUTS_ONLY 0x0400u
#define IEC_TASK_STATUS_HALTED 0x0800u
#define IEC_TASK_STATUS_SINGLE_CYCLE 0x1000u
#define IEC_TASK_STATUS_WATCHDOG_NOT_SUSPENDED 0x2000u

// One entry of a task's jitter histogram.
typedef struct {
  RTS_UI16 usUpperBound;  // µs
  RTS_UI16 usNegative;
  RTS_UI16 usPositive;
} IEC_JITTER_ENTRY;

// Task-group description (description version 4 and later).
#define IEC_TASK_GROUP_BIND_NONE 0u
#define IEC_TASK_GROUP_BIND_CORES 2u
typedef struct {
  RTS_UI32 ulReserved;
  const char* pszGroupName;  // NULL: "IEC-Tasks"
  RTS_UI32 ulBindingMode;
  RTS_UI32 ulNumCores;
  RTS_UI32* pulCoreSet;  // bit n = core n
} IEC_TASK_GROUP_DESC;

// IEC_TASK_DESC: one task as compiled code describes it. The runtime reads
// the configuration and writes the statistics and status fields.
typedef struct {
  RTS_UI32 ulVersion;  // 0..IEC_TASK_DESC_MAX_VERSION
  const char* pszName;
  RTS_I16 iPriority;  // 0 (highest) .. 255
  RTS_I16 iKind;      // IEC_TASK_KIND_*
  RTS_I8 bWatchdog;
  RTS_I8 bProfiling;
  IEC_FUNCTION pfEventCondition;  // event and status tasks
  const char* pszExternalEvent;   // external-event tasks
  IEC_FUNCTION pfEntry;           // the task's code; called with IEC_TASK_CALL
  RTS_UI32 ulWatchdogSensitivity;
  RTS_UI32 ulInterval;      // µs
  RTS_UI32 ulWatchdogTime;  // µs
  RTS_UI32 ulLastCycleTime;
  RTS_UI32 ulAverageCycleTime;
  RTS_UI32 ulMaxCycleTime;
  RTS_UI32 ulMinCycleTime;
  RTS_I32 iJitter;
  RTS_I32 iJitterMin;
  RTS_I32 iJitterMax;
  RTS_UI32 ulCycleCount;
  RTS_UI16 usStatus;  // IEC_TASK_STATUS_*
  RTS_UI16 usNumJitterEntries;
  IEC_JITTER_ENTRY* pJitterHistogram;
  RTS_UI8 bTimeSlicing;             // version 2 and later
  RTS_UI32 ulRunCycleCount;         // version 2 and later
  RTS_I16 iCore;                    // version 3: core to bind to, negative = none
  RTS_UI16 usLastCore;              // version 3 and later, written by the runtime
  IEC_TASK_GROUP_DESC* pTaskGroup;  // version 4 and later
} IEC_TASK_DESC;

// The parameter block with which the runtime calls a task's entry, and an IEC
// slot function through __sys__rts__cycle__2.
typedef struct {
  IEC_TASK_DESC* pTaskDesc;
  IEC_APPLICATION_HEAD* pApplication;
  RTS_HANDLE hTask;
  RTS_UI32 ulReserved;  // 0
} IEC_TASK_CALL;

// Parameter record of __sys__setup__tasks, which compiled code calls at the
// end of its initialisation to hand over its tasks.
typedef struct {
  RTS_UI16 usReserved;
  RTS_I16 iNumTasks;
  const char* pszApplication;
  IEC_TASK_DESC** ppTaskDescs;  // iNumTasks descriptions
} sys__setup__tasks_struct;

// Parameter record of __sys__rts__cycle__2: calls the task's slot functions
// whose slot lies in [iFirstSlot, iLastSlot].
typedef struct {
  RTS_I32 iFirstSlot;
  RTS_I32 iLastSlot;
  RTS_HANDLE hTask;
} sys__rts__cycle__2_struct;

// The names in the slot records: fixed fields, not always terminated.
#define IEC_SLOT_NAME_SIZE 50

// Parameter record of __sys__rts__cycle: as __sys__rts__cycle__2, the task
// named by itself and its application.
typedef struct {
  RTS_I32 iFirstSlot;
  RTS_I32 iLastSlot;
  char szTask[IEC_SLOT_NAME_SIZE];
  char szApplication[IEC_SLOT_NAME_SIZE];
} sys__rts__cycle_struct;

// Parameter record of __sys__register__slot__pou and
// __sys__unregister__slot__pou: an IEC function hooked into a slot of the
// named task's cycle.
typedef struct {
  char szTask[IEC_SLOT_NAME_SIZE];
  char szApplication[IEC_SLOT_NAME_SIZE];
  RTS_I32 iSlot;
  IEC_FUNCTION pfPou;
  RTS_RESULT Result;
} sys__register__slot__pou_struct;
typedef sys__register__slot__pou_struct sys__unregister__slot__pou_struct;

// Slots of the I/O update, around the copies of inputs and outputs.
#define IEC_SLOT_INPUTS_BEGIN 50
#define IEC_SLOT_INPUTS_END 15000
#define IEC_SLOT_OUTPUTS_BEGIN 45000
#define IEC_SLOT_OUTPUTS_END 75000

// ---- I/O configuration and mapping ------------------------------------------

// IO_CONFIG_PARAMETER flags.
#define IO_PARAMETER_FLAG_POINTER 0x2u  // the value word points to the value
#define IO_PARAMETER_FLAG_VALUE 0x4u    // the value word holds the value

typedef struct {
  RTS_UI32 dwParameterId;
  RTS_UINTPTR dwValue;  // the value, or a pointer to it (flags)
  RTS_UI16 wType;
  RTS_UI16 wLen;  // bits
  RTS_UI32 dwFlags;
  RTS_UINTPTR dwDriverSpecific;
} IO_CONFIG_PARAMETER;

typedef struct IO_CONFIG_CONNECTOR {
  RTS_UI16 wType;  // module type
  RTS_UI16 wOptions;
  RTS_UI32 dwFlags;   // diagnosis and state bits
  RTS_HANDLE hIoDrv;  // 0 or RTS_INVALID_HANDLE: no driver
  RTS_UI32 dwNumOfParameters;
  IO_CONFIG_PARAMETER* pParameterList;
  struct IO_CONFIG_CONNECTOR* pFather;  // NULL for the root
} IO_CONFIG_CONNECTOR;

typedef struct {
  IO_CONFIG_PARAMETER* pParameter;
  RTS_UI8* pbyIecAddress;
  RTS_UI16 wParameterBitOffset;  // in the driver's buffer
  RTS_UI16 wIecAddressBitOffset;
  RTS_UI16 wSize;           // bits; 1 = a single bit
  RTS_UI16 wBaseTypeClass;  // IEC type class
  RTS_UINTPTR dwDriverSpecific;
} IO_CHANNEL_MAP;

typedef struct {
  IO_CONFIG_CONNECTOR* pConnector;
  RTS_UI32 dwIoMgrSpecific;  // run length, written by the I/O manager
  RTS_UI32 dwNumOfChannels;
  IO_CHANNEL_MAP* pChannelMapList;
} IO_CONNECTOR_MAP;

// IO_TASK_MAP types.
#define IO_MAP_INPUT 1u
#define IO_MAP_OUTPUT 2u

typedef struct {
  RTS_UI32 dwTaskId;  // as compiled: the task's index
  RTS_UI16 wType;     // IO_MAP_*
  RTS_UI16 wNumOfConnectorMap;
  IO_CONNECTOR_MAP* pConnectorMapList;
} IO_TASK_MAP;

// Parameter records of the I/O manager's exports that compiled code calls.
typedef struct {
  IO_CONFIG_CONNECTOR* pConnectorList;  // NULL releases the configuration
  RTS_UI32 ulCount;
  const char* pszApplication;
  RTS_RESULT Result;
} iomgrupdateconfiguration2_struct;

typedef struct {
  IO_TASK_MAP* pTaskMapList;  // NULL drops the mapping
  RTS_UI32 ulCount;
  const char* pszApplication;
  RTS_RESULT Result;
} iomgrupdatemapping2_struct;

typedef struct {
  IO_TASK_MAP* pTaskMap;
  RTS_RESULT Result;
} iomgrreadinputs_struct;
typedef iomgrreadinputs_struct iomgrwriteoutputs_struct;

#ifdef __cplusplus
}
#endif

// ---- Host layout ------------------------------------------------------------

#ifdef __cplusplus
#define IEC_ABI_ASSERT(expr) static_assert(expr, #expr)
#else
#define IEC_ABI_ASSERT(expr) _Static_assert(expr, #expr)
#endif

#if defined(__x86_64__)
IEC_ABI_ASSERT(offsetof(IEC_APPLICATION_HEAD, iId) == 8);
IEC_ABI_ASSERT(offsetof(IEC_APPLICATION_HEAD, CodeGuid) == 12);
IEC_ABI_ASSERT(offsetof(IEC_APPLICATION_HEAD, DataGuid) == 28);
IEC_ABI_ASSERT(offsetof(IEC_APPLICATION_HEAD, ulState) == 44);
IEC_ABI_ASSERT(offsetof(IEC_APPLICATION_HEAD, ulOpState) == 48);
IEC_ABI_ASSERT(offsetof(IEC_APPLICATION_HEAD, pfGlobalInit) == 72);
IEC_ABI_ASSERT(offsetof(IEC_APPLICATION_HEAD, szName) == 108);
IEC_ABI_ASSERT(offsetof(IEC_APPLICATION_HEAD, ulDownloadTag66) == 172);
IEC_ABI_ASSERT(offsetof(IEC_APPLICATION_HEAD, ulDownloadTag67) == 176);
IEC_ABI_ASSERT(offsetof(IEC_APPLICATION_HEAD, szBootproject) == 180);
IEC_ABI_ASSERT(sizeof(IEC_APPLICATION_HEAD) == 496);

IEC_ABI_ASSERT(sizeof(IEC_RELOCATE_PARAMS) == 32);
IEC_ABI_ASSERT(offsetof(IEC_RELOCATE_PARAMS, ulVersion) == 8);
IEC_ABI_ASSERT(offsetof(IEC_RELOCATE_PARAMS, pBasesOrDifferences) == 16);
IEC_ABI_ASSERT(sizeof(IEC_GLOBAL_INIT_PARAMS) == 4);
IEC_ABI_ASSERT(sizeof(IEC_RUNTIME_VERSION) == 8);

IEC_ABI_ASSERT(sizeof(IEC_JITTER_ENTRY) == 6);
IEC_ABI_ASSERT(sizeof(IEC_TASK_GROUP_DESC) == 32);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, pszName) == 8);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, iPriority) == 16);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, iKind) == 18);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, bWatchdog) == 20);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, bProfiling) == 21);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, pfEventCondition) == 24);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, pszExternalEvent) == 32);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, pfEntry) == 40);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, ulWatchdogSensitivity) == 48);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, ulInterval) == 52);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, ulWatchdogTime) == 56);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, ulLastCycleTime) == 60);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, iJitter) == 76);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, ulCycleCount) == 88);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, usStatus) == 92);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, usNumJitterEntries) == 94);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, pJitterHistogram) == 96);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, bTimeSlicing) == 104);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, ulRunCycleCount) == 108);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, iCore) == 112);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, usLastCore) == 114);
IEC_ABI_ASSERT(offsetof(IEC_TASK_DESC, pTaskGroup) == 120);
IEC_ABI_ASSERT(sizeof(IEC_TASK_DESC) == 128);
IEC_ABI_ASSERT(sizeof(IEC_TASK_CALL) == 32);
IEC_ABI_ASSERT(offsetof(IEC_TASK_CALL, hTask) == 16);
IEC_ABI_ASSERT(offsetof(IEC_TASK_CALL, ulReserved) == 24);
IEC_ABI_ASSERT(sizeof(sys__setup__tasks_struct) == 24);
IEC_ABI_ASSERT(offsetof(sys__setup__tasks_struct, iNumTasks) == 2);
IEC_ABI_ASSERT(offsetof(sys__setup__tasks_struct, pszApplication) == 8);
IEC_ABI_ASSERT(offsetof(sys__setup__tasks_struct, ppTaskDescs) == 16);
IEC_ABI_ASSERT(sizeof(sys__rts__cycle__2_struct) == 16);
IEC_ABI_ASSERT(sizeof(sys__rts__cycle_struct) == 108);
IEC_ABI_ASSERT(offsetof(sys__rts__cycle_struct, szTask) == 8);
IEC_ABI_ASSERT(offsetof(sys__rts__cycle_struct, szApplication) == 58);
IEC_ABI_ASSERT(sizeof(sys__register__slot__pou_struct) == 120);
IEC_ABI_ASSERT(offsetof(sys__register__slot__pou_struct, szApplication) == 50);
IEC_ABI_ASSERT(offsetof(sys__register__slot__pou_struct, iSlot) == 100);
IEC_ABI_ASSERT(offsetof(sys__register__slot__pou_struct, pfPou) == 104);
IEC_ABI_ASSERT(offsetof(sys__register__slot__pou_struct, Result) == 112);

IEC_ABI_ASSERT(sizeof(IO_CONFIG_PARAMETER) == 32);
IEC_ABI_ASSERT(offsetof(IO_CONFIG_PARAMETER, dwValue) == 8);
IEC_ABI_ASSERT(offsetof(IO_CONFIG_PARAMETER, wType) == 16);
IEC_ABI_ASSERT(offsetof(IO_CONFIG_PARAMETER, wLen) == 18);
IEC_ABI_ASSERT(offsetof(IO_CONFIG_PARAMETER, dwFlags) == 20);
IEC_ABI_ASSERT(offsetof(IO_CONFIG_PARAMETER, dwDriverSpecific) == 24);
IEC_ABI_ASSERT(sizeof(IO_CONFIG_CONNECTOR) == 40);
IEC_ABI_ASSERT(offsetof(IO_CONFIG_CONNECTOR, hIoDrv) == 8);
IEC_ABI_ASSERT(offsetof(IO_CONFIG_CONNECTOR, dwNumOfParameters) == 16);
IEC_ABI_ASSERT(offsetof(IO_CONFIG_CONNECTOR, pParameterList) == 24);
IEC_ABI_ASSERT(offsetof(IO_CONFIG_CONNECTOR, pFather) == 32);
IEC_ABI_ASSERT(sizeof(IO_CHANNEL_MAP) == 32);
IEC_ABI_ASSERT(offsetof(IO_CHANNEL_MAP, wParameterBitOffset) == 16);
IEC_ABI_ASSERT(offsetof(IO_CHANNEL_MAP, wBaseTypeClass) == 22);
IEC_ABI_ASSERT(offsetof(IO_CHANNEL_MAP, dwDriverSpecific) == 24);
IEC_ABI_ASSERT(sizeof(IO_CONNECTOR_MAP) == 24);
IEC_ABI_ASSERT(offsetof(IO_CONNECTOR_MAP, dwIoMgrSpecific) == 8);
IEC_ABI_ASSERT(offsetof(IO_CONNECTOR_MAP, pChannelMapList) == 16);
IEC_ABI_ASSERT(sizeof(IO_TASK_MAP) == 16);
IEC_ABI_ASSERT(offsetof(IO_TASK_MAP, wType) == 4);
IEC_ABI_ASSERT(offsetof(IO_TASK_MAP, wNumOfConnectorMap) == 6);
IEC_ABI_ASSERT(offsetof(IO_TASK_MAP, pConnectorMapList) == 8);
IEC_ABI_ASSERT(sizeof(iomgrupdateconfiguration2_struct) == 32);
IEC_ABI_ASSERT(offsetof(iomgrupdateconfiguration2_struct, Result) == 24);
IEC_ABI_ASSERT(sizeof(iomgrreadinputs_struct) == 16);
#endif
