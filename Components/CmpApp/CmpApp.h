// Application manager: the controller's applications with their states,
// operating-state flags, memory areas, code and data identity and online
// logins, in one list; the lifecycle operations (create, exit, destroy,
// delete) on which download, boot projects, start, stop and reset are built;
// the events that announce every change (provider CMPID_CmpApp); the
// exception state of an application.
//
// Neighbours that may run without the application manager find its
// functions by name through the component manager (CM_IMPORT_OPTIONAL);
// the others call them directly.
//
// Start and stop, boot projects and C modules are here in their least forms:
// a stop moves the state and posts its events, a boot project is renamed or
// deleted, nothing else of theirs is built yet. The application service
// group of the online protocol is in CmpAppSrv.h.
#pragma once

#include "CM.h"
#include "CmpBinTagUtil.h"
#include "CmpMemPool.h"
#include "RtsTypes.h"
#include "SysCpuHandling.h"
#include "iec_abi.h"

#define CMPID_CmpApp 0x2u
#define APP_COMPONENT_NAME "CmpApp"

// APP_STATE, the state of an application (APP_STATE_*), and the sizes of its
// name and boot project name (APP_NAME_SIZE, APP_BOOTPROJECT_NAME_SIZE) come
// from iec_abi.h, as IEC code shares them.

// APP_OP_STATE: operating-state flags.
#define APP_OP_STATE_PROGRAM_LOADED 0x1u
#define APP_OP_STATE_DOWNLOAD 0x2u
#define APP_OP_STATE_ONLINE_CHANGE 0x4u
#define APP_OP_STATE_STORE_BOOTPROJECT 0x8u
#define APP_OP_STATE_FORCE_ACTIVE 0x10u
#define APP_OP_STATE_EXCEPTION 0x20u  // the exception code is valid
#define APP_OP_STATE_CODE_INIT 0x40u
#define APP_OP_STATE_CREATED_FOR_DOWNLOAD 0x80u
#define APP_OP_STATE_EXIT 0x100u  // exit running, areas no longer valid
#define APP_OP_STATE_DELETE 0x200u
#define APP_OP_STATE_RESET 0x400u
#define APP_OP_STATE_RETAIN_MISMATCH 0x800u
#define APP_OP_STATE_BOOTPROJECT 0x1000u
#define APP_OP_STATE_FLOW_ACTIVE 0x4000u
#define APP_OP_STATE_OUTPUTS_INIT 0x10000u
#define APP_OP_STATE_BREAKPOINTS 0x40000u
#define APP_OP_STATE_SINGLE_CYCLE 0x100000u
#define APP_OP_STATE_TASK_CREATION_FAILED 0x200000u

// Start and stop reasons, reset kinds.
#define APP_START_REASON_INTERNAL 0u
#define APP_START_REASON_ONLINE 4u  // an online client or the PLC shell (operation check applies)
#define APP_STOP_REASON_SHUTDOWN 1u
#define APP_STOP_REASON_RESET 2u
#define APP_STOP_REASON_EXCEPTION 3u
#define APP_STOP_REASON_ONLINE 4u
#define APP_STOP_REASON_IEC 5u
#define APP_STOP_REASON_DELETE 6u
#define APP_STOP_REASON_IEC_TASK 7u
#define APP_STOP_REASON_RUN_STOP_SWITCH 8u
#define APP_RESET_WARM 0u
#define APP_RESET_COLD 1u
#define APP_RESET_ORIGIN 2u
#define APP_RESET_ORIGIN_DEVICE 3u

// Reasons of exit, destroy and delete.
#define APP_DELETE_REASON_RELOAD 1u  // shutdown, or before a reload
#define APP_DELETE_REASON_RESET_ORIGIN 2u
#define APP_DELETE_REASON_DELETE 4u  // the delete service
#define APP_DELETE_REASON_BOOTPROJECT_FAILED 6u

// A timeout argument that asks for the default.
#define APP_DEFAULT_TIMEOUT (-2)

// Operations asked through CMCheckOperation with CMPID_CmpApp.
#define APP_OPERATION_STOP 1u
#define APP_OPERATION_DOWNLOAD 2u
#define APP_OPERATION_ONLINE_CHANGE 3u
#define APP_OPERATION_RESET 7u
#define APP_OPERATION_START 8u
#define APP_OPERATION_DELETE 9u
#define APP_OPERATION_RESET_ORIGIN 10u

// Results of the application manager and its service group.
#define ERR_APP_EXISTS 1280u
#define ERR_APP_NO_APPLICATION 1281u  // no such application, or it could not be created
#define ERR_APP_NOT_LOGGED_IN 1282u
#define ERR_APP_NO_PROGRAM 1284u
#define ERR_APP_UNRESOLVED_EXTERNAL 1286u
#define ERR_APP_SIGNATURE_MISMATCH 1287u
#define ERR_APP_RETAIN_RESTORE 1288u
#define ERR_APP_VERSION_MISMATCH 1289u
#define ERR_APP_RETAIN_MISMATCH 1290u
#define ERR_APP_CMODULE_INTEGRATION 1297u
#define ERR_APP_NO_LOGIN_AREA 1299u
#define ERR_APP_NOT_SIGNED 1300u
#define ERR_APP_DECRYPTION 1301u
#define ERR_APP_NOT_ENCRYPTED 1302u
#define ERR_APP_NO_DECRYPTION_CERTIFICATE 1846u

#define APP_MAX_AREAS 10u

// Area types of the download's area layout.
#define APP_AREA_TYPE_DATA 0x1u
#define APP_AREA_TYPE_NOT_ZEROED 0x10u  // the whole type: an area that is not zeroed
#define APP_AREA_TYPE_RETAIN 0x20u
#define APP_AREA_TYPE_CODE 0x40u
#define APP_AREA_TYPE_SHARED 0x100u  // kept when type and size fit; handed between parent and child

// How an area was obtained.
#define APP_AREA_KIND_NONE 0u
#define APP_AREA_KIND_EVENT 1u  // from another component through EVT_AppAllocateArea
#define APP_AREA_KIND_SYSMEM_AREA 2u
#define APP_AREA_KIND_SYSMEM_DATA 3u
#define APP_AREA_KIND_SYSMEM_CODE 4u
#define APP_AREA_KIND_RETAIN 5u  // a segment of retain memory

// Retain types of the applications (setting RetainType.Applications).
#define APP_RETAIN_TYPE_NONE 0u
#define APP_RETAIN_TYPE_IN_SRAM 1u
#define APP_RETAIN_TYPE_ON_POWERFAIL 2u

// Application flags of the download.
#define APP_FLAG_EXPORT_TABLE 0x10000u
#define APP_FLAG_KEEP_WITH_PARENT 0x80000u  // left alone when the parent's children are exited or deleted selectively
#define APP_FLAG_EXCEPTION_STOPS_ALL 0x1000000u

// Segment types of the segment table.
#define APP_SEGMENT_TYPE_LOGIN_AREA 0x120u

// One area of a download's area layout (as the download carries it).
typedef struct {
  RTS_UI32 ulSize;
  RTS_UI16 usIndex;  // 0..APP_MAX_AREAS - 1
  RTS_UI16 usType;   // APP_AREA_TYPE_*
} APP_AREA_DESC;

// A place in an application's areas named by the download.
typedef struct {
  RTS_UI16 bPresent;
  RTS_UI16 usArea;
  RTS_UI32 ulOffset;
} APP_AREA_LOCATION;

// One entry of the segment table.
typedef struct {
  RTS_UI16 usType;
  RTS_UI16 usArea;
  RTS_UI32 ulOffset;
  RTS_UI32 ulSize;
  RTS_UI32 ulReserved;
} APP_SEGMENT;

// The segment table in the application's area: the count and where the
// entries lie.
typedef struct {
  RTS_I32 iCount;
  APP_SEGMENT* pSegments;
} APP_SEGMENT_TABLE;

// A property accessor of the IEC code (called with one parameter block).
typedef void (*PF_APP_PROPERTY_ACCESSOR)(void* pParams);

// The room of a pool header without blocks on the application's own memory.
#define APP_POOL_HEADER_SIZE MEMPOOL_STATIC_SIZE(0, 8)

// The record of one loaded application, owned by the application manager
// (blocks of its application pool); neighbours never create or copy one. IEC
// code receives pointers to it; its leading fields are the ones IEC code
// reads.
typedef struct APPLICATION_S {
  // What IEC code sees of it (IEC_APPLICATION_HEAD), then the manager's own.
  IEC_APPLICATION_HEAD_FIELDS(APPLICATION_S)
  // The areas: base (null when not allocated), type and size.
  void* apAreaBase[APP_MAX_AREAS];
  RTS_UI16 ausAreaType[APP_MAX_AREAS];
  RTS_UI32 aulAreaSize[APP_MAX_AREAS];
  // The pools of the force list, the breakpoint list and the flow list,
  // without blocks, and the flow control.
  RTS_UI8 abyForcePool[APP_POOL_HEADER_SIZE];
  RTS_UI8 abyBreakpointPool[APP_POOL_HEADER_SIZE];
  RTS_UI8 abyFlowPool[APP_POOL_HEADER_SIZE];
  RTS_HANDLE hFlowPool;
  void* pFlowBuffer;
  RTS_UI32 ulFlowTaskId;
  RTS_UI32 bFlowBufferFromPool;
  RTS_UI32 ulFlowFlags;
  RTS_UI32 ulFlowBusy;
  RTS_UI32 ulFlowActive;
  // The identity of the boot project being loaded.
  RTS_GUID BootprojectCodeGuid;
  RTS_GUID BootprojectDataGuid;
  RTS_UI32 ulRetainType;     // APP_RETAIN_TYPE_*
  RTS_UI32 ulExceptionCode;  // valid while APP_OP_STATE_EXCEPTION is set
  RTS_UI32 bInvalidateByRename;
  RTS_UI32 bInvalidateBySetting;
  // Consistent access: APP_CONSISTENCY_REQUESTED and APP_CONSISTENCY_CYCLE.
  RTS_UI32 ulConsistency;
  PF_APP_PROPERTY_ACCESSOR pfBooleanProperty;
  PF_APP_PROPERTY_ACCESSOR pfTextProperty;
  PF_APP_PROPERTY_ACCESSOR pfNumberProperty;
  PF_APP_PROPERTY_ACCESSOR pfVersionProperty;
  RTS_UI32 bRetainInitialised;
  RTS_UI32 ulApplicationFlags;  // APP_FLAG_*
  RTS_I32 iExportTableOffset;   // -1 when none
  // Application information of the download: the texts of its tags 1, 4,
  // 2, 5 and 6 (heap blocks), the number of tag 3 and the text of tag 8.
  char* apszInformation[5];
  RTS_UI32 ulInformation3;
  char* pszInformation8;
  APP_AREA_LOCATION SegmentTable;
  APP_AREA_LOCATION InformationBlock;
  RTS_UI32 ulBootprojectCrc;
  RTS_UI32 aulRetainIdentifier[APP_MAX_AREAS];
  RTS_HANDLE ahBreakpointCodePools[2];
  APP_AREA_LOCATION Location71;
  RTS_UI32 ulTracepointOwner;
  RTS_UI32 bTracepointsPersistent;
  RTS_I32 iNumCModules;
  RTS_HANDLE hCModulePool;  // 16-byte blocks of the C-module entries
  RTS_UI32 ulStateChangeTime;
  RTS_UI32 aulAreaKind[APP_MAX_AREAS];  // APP_AREA_KIND_*
  RTS_HANDLE hLock;                     // RTS_INVALID_HANDLE until the IEC tasks create it
  void* pDebugTaskContext;
  RTS_UI32 ulDownloadTag73;
  RTS_I32 iOutsideCalls;  // IEC calls of the application running outside its tasks
  RTS_UI32 ulStartDenialReason;
  RTS_UI32 ulRWClientSession;  // online session id of the read/write client, 0 when none
  APP_AREA_LOCATION Location74;
  RTS_UI32 bPersistentAccepted;
} APPLICATION;

// Bits of APPLICATION.ulConsistency.
#define APP_CONSISTENCY_CYCLE 0x1u      // an IEC task cycle of the application started since the request
#define APP_CONSISTENCY_REQUESTED 0x2u  // a consistent read is requested

#ifdef __cplusplus
static_assert(offsetof(APPLICATION, iId) == 8 && offsetof(APPLICATION, ulState) == 44 &&
                  offsetof(APPLICATION, pfGlobalInit) == 72 && offsetof(APPLICATION, szName) == 108 &&
                  offsetof(APPLICATION, szBootproject) == offsetof(IEC_APPLICATION_HEAD, szBootproject) &&
                  sizeof(APPLICATION) > sizeof(IEC_APPLICATION_HEAD),
              "the leading fields lie where IEC code reads them");
static_assert(sizeof(APP_AREA_DESC) == 8, "an area descriptor of the download is 8 bytes");
static_assert(sizeof(APP_SEGMENT) == 16, "a segment table entry is 16 bytes");
#endif

// One login of an online session to an application (a block of the login
// pool).
typedef struct {
  APPLICATION* pApp;
  RTS_UI32 ulOnlineSessionId;
  RTS_UI32 ulAppSessionId;  // never 0
  RTS_UI32 ulChannelId;
  RTS_UI32 ulDownloadCounter;  // set and read by the download service
  RTS_UI32 ulDownloadCrc;
  RTS_UI32 ulSecurityFlags;
  RTS_HANDLE hSignerCertificate;  // closed when the entry is removed
  // The failures of the download running in this login, kept per login
  // because requests of different channels are served at once: the first
  // failing tag's result, and the first failure to record the boot project.
  RTS_UI32 ulDownloadError;
  RTS_UI32 ulBootprojectError;
} APPLICATION_LOGIN_ENTRY;

#define APP_PROJECT_INFO_TEXT_SIZE 81u
typedef struct {
  char szProject[APP_PROJECT_INFO_TEXT_SIZE];
  char szTitle[APP_PROJECT_INFO_TEXT_SIZE];
  char szVersion[APP_PROJECT_INFO_TEXT_SIZE];
  char szAuthor[APP_PROJECT_INFO_TEXT_SIZE];
  char szDescription[APP_PROJECT_INFO_TEXT_SIZE];
} APP_PROJECT_INFO;

// Login modes and tags of the login answer.
#define APP_LOGIN_MODE_DEFAULT 0u
#define APP_LOGIN_MODE_NO_RW_CLIENT 1u  // never claims the read/write client
#define APP_TAG_LOGIN_REPLY 0x81u
#define APP_TAG_LOGIN_RESULT 0x10u  // u16 result; on success u32 application session id, code GUID, data GUID
#define APP_TAG_LOGIN_AREA 0x12u    // two u32 words of a login area
#define APP_TAG_LOGIN_OWNER_TYPE 0x15u
#define APP_TAG_LOGIN_OWNER_USER 0x16u
#define APP_TAG_LOGIN_OWNER_CLIENT 0x17u
#define APP_TAG_LOGIN_OWNER_HOST 0x18u
#define APP_TAG_LOGIN_RW_TAKEN 0x19u  // u32 1
#define APP_TAG_LOGOUT_OK 0x0u
#define APP_TAG_LOGOUT_ERROR 0x1u
#define APP_TAG_CREATE_RESULT 0x1u

// The user-management objects of the applications.
#define APP_USERMGR_OBJECT "Device.PlcLogic"
#define APP_USERMGR_OBJECT_BACKUP "Device.PlcLogic.__Backup&Restore"
#define APP_USERMGR_OBJECT_CMODULES "__C-ModuleIntegration__"

// ---- Events (provider CMPID_CmpApp) ------------------------------------------

#define EVT_AppStartPrepare 0x10001u
#define EVT_AppStartDone 0x10002u
#define EVT_AppStopPrepare 0x10003u
#define EVT_AppStopDone 0x10004u
#define EVT_AppResetPrepare 0x10005u
#define EVT_AppResetDone 0x10006u
#define EVT_AppOnlineChangePrepare 0x10007u
#define EVT_AppOnlineChangeDone 0x10008u
#define EVT_AppDownloadPrepare 0x10009u
#define EVT_AppDownloadDone 0x1000Au
#define EVT_AppOnlineChangeCodeInitDone 0x1000Bu
#define EVT_AppDestroyPrepare 0x1000Cu
#define EVT_AppDestroyDone 0x1000Du
#define EVT_AppExitPrepare 0x1000Eu
#define EVT_AppExitDone 0x1000Fu
#define EVT_AppDownloadService 0x10010u
#define EVT_AppBootprojectLoaded 0x10011u
#define EVT_AppBootprojectLoadPrepare 0x10012u
#define EVT_AppBootprojectReplay 0x10013u
#define EVT_AppBootStartPrepare 0x10014u
#define EVT_AppBootStartBegin 0x10015u
#define EVT_AppBootStartDone 0x10016u
#define EVT_AppStartAllowed 0x10017u
#define EVT_AppStopAllowed 0x10018u
#define EVT_AppAllBootprojectsLoaded 0x10019u
#define EVT_AppResetTasksPrepared 0x1001Au
#define EVT_AppExitProgramDone 0x1001Bu
#define EVT_AppException 0x8001Cu
#define EVT_AppBootApplicationRegistered 0x1001Du
#define EVT_AppBootprojectOpenFailed 0x4001Eu
#define EVT_AppBootprojectCreateFailed 0x4001Fu
#define EVT_AppOperatingStateChanged 0x10020u
#define EVT_AppProjectArchive 0x10021u
#define EVT_AppLogin 0x10022u
#define EVT_AppLogout 0x10023u
#define EVT_AppDeleteAllowed 0x10024u
#define EVT_AppBootprojectDeleteAllowed 0x10025u
#define EVT_AppDownloadExtension 0x10027u
#define EVT_AppDownloadExtensionDone 0x10028u
#define EVT_AppCommCycle 0x1002Au
#define EVT_AppStateChanged 0x1002Bu
#define EVT_AppTaskGapCode 0x1002Cu
#define EVT_AppCodeInitPrepare 0x1002Du
#define EVT_AppRetainsSaved 0x1002Fu
#define EVT_AppResetAllPrepare 0x10030u
#define EVT_AppResetAllDone 0x10031u
#define EVT_AppAllocateArea 0x10032u
#define EVT_AppDownloadCodeBegin 0x10033u
#define EVT_AppDownloadCodeEnd 0x10034u
#define EVT_AppFailedBootprojectDeleteAllowed 0x10035u

// {application}: parameter id 1, version 1 (start, download, online change
// and boot project events).
typedef struct {
  APPLICATION* pApp;
} EVTPARAM_CmpApp;
#define EVTPARAMID_CmpApp 1
#define EVTVERSION_CmpApp 1

// Stop: parameter id 2, version 1.
typedef struct {
  APPLICATION* pApp;
  RTS_UI32 ulStopReason;
} EVTPARAM_CmpApp_Stop;
#define EVTPARAMID_CmpApp_Stop 2
#define EVTVERSION_CmpApp_Stop 1

// Before a start: parameter id 3, version 1; a callback sets bRefuse.
typedef struct {
  APPLICATION* pApp;
  RTS_UI32 bRefuse;
} EVTPARAM_CmpApp_StartAllowed;
#define EVTPARAMID_CmpApp_StartAllowed 3
#define EVTVERSION_CmpApp_StartAllowed 1

// Reset and reset of all applications: parameter id 5, version 1 (pApp null
// for all).
typedef struct {
  APPLICATION* pApp;
  RTS_UI16 usResetKind;
} EVTPARAM_CmpApp_Reset;
#define EVTPARAMID_CmpApp_Reset 5
#define EVTVERSION_CmpApp_Reset 1

// Exit and destroy: parameter id 1, version 2.
typedef struct {
  APPLICATION* pApp;
  RTS_UI32 ulReason;
} EVTPARAM_CmpApp_Reason;
#define EVTPARAMID_CmpApp_Reason 1
#define EVTVERSION_CmpApp_Reason 2

// Before a stop: parameter id 4, version 1; a callback sets bRefuse.
typedef struct {
  APPLICATION* pApp;
  RTS_UI32 ulStopReason;
  RTS_UI32 bRefuse;
} EVTPARAM_CmpApp_StopAllowed;
#define EVTPARAMID_CmpApp_StopAllowed 4
#define EVTVERSION_CmpApp_StopAllowed 1

// The exit of a loaded program is done: parameter id 1, version 1.
typedef struct {
  APPLICATION* pApp;
  const char* pszConfigApplication;  // the I/O configuration's application name
} EVTPARAM_CmpApp_ExitProgram;

// Exception: parameter id 8, version 1.
typedef struct {
  APPLICATION* pApp;
  RTS_HANDLE hTask;  // the IEC task standing in exception, RTS_INVALID_HANDLE when none
  RTS_UI32 ulException;
} EVTPARAM_CmpApp_Exception;
#define EVTPARAMID_CmpApp_Exception 8
#define EVTVERSION_CmpApp_Exception 1

// The boot project creation failed: EVTPARAM_CmpApp.

// Operating-state flags changed: parameter id 10, version 1.
typedef struct {
  APPLICATION* pApp;
  RTS_UI32 ulPreviousOpState;
} EVTPARAM_CmpApp_OpState;
#define EVTPARAMID_CmpApp_OpState 10
#define EVTVERSION_CmpApp_OpState 1

// Login and logout: parameter id 12, version 2.
typedef struct {
  APPLICATION* pApp;
  RTS_UI32 ulOnlineSessionId;
  RTS_UI32 ulAppSessionId;
} EVTPARAM_CmpApp_Login;
#define EVTPARAMID_CmpApp_Login 12
#define EVTVERSION_CmpApp_Login 2

// Before a delete: parameter id 14, version 1; a callback sets bRefuse.
typedef struct {
  APPLICATION* pApp;
  RTS_UI32 bShutdown;  // the reason is APP_DELETE_REASON_RELOAD
  RTS_UI32 bRefuse;
} EVTPARAM_CmpApp_DeleteAllowed;
#define EVTPARAMID_CmpApp_DeleteAllowed 14
#define EVTVERSION_CmpApp_DeleteAllowed 1

// Before a boot project is deleted: parameter id 13, version 1.
typedef struct {
  APPLICATION* pApp;
  RTS_UI32 bRefuse;
} EVTPARAM_CmpApp_BootprojectDeleteAllowed;
#define EVTPARAMID_CmpApp_BootprojectDeleteAllowed 13
#define EVTVERSION_CmpApp_BootprojectDeleteAllowed 1

// Before a boot project loads (EVT_AppBootprojectLoadPrepare): parameter id
// 6, version 1; a callback sets bRefuse.
typedef struct {
  const char* pszAppName;
  RTS_UI32 bRefuse;
} EVTPARAM_CmpApp_BootprojectLoadPrepare;
#define EVTPARAMID_CmpApp_BootprojectLoadPrepare 6
#define EVTVERSION_CmpApp_BootprojectLoadPrepare 1

// Before the replay of a boot project (EVT_AppBootprojectReplay): parameter
// id 7, version 1; a boot application registered
// (EVT_AppBootApplicationRegistered): parameter id 9, version 1.
typedef struct {
  const char* pszAppName;
} EVTPARAM_CmpApp_BootprojectName;
#define EVTPARAMID_CmpApp_BootprojectReplay 7
#define EVTPARAMID_CmpApp_BootApplicationRegistered 9
#define EVTVERSION_CmpApp_BootprojectName 1

// Every listed boot project tried (EVT_AppAllBootprojectsLoaded): parameter
// id 5, version 1.
typedef struct {
  RTS_UI32 ulTried;
  RTS_UI32 ulLoaded;
} EVTPARAM_CmpApp_AllBootprojectsLoaded;
#define EVTPARAMID_CmpApp_AllBootprojectsLoaded 5
#define EVTVERSION_CmpApp_AllBootprojectsLoaded 1

// A boot project failed to load (EVT_AppFailedBootprojectDeleteAllowed):
// parameter id 31, version 1; pApp null when no application was left.
typedef struct {
  APPLICATION* pApp;
  RTS_UI32 ulResult;
  RTS_UI32 bRefuse;
} EVTPARAM_CmpApp_FailedBootproject;
#define EVTPARAMID_CmpApp_FailedBootproject 31
#define EVTVERSION_CmpApp_FailedBootproject 1

// Every communication cycle: parameter id 23, version 1.
typedef struct {
  RTS_UINTPTR ulParam1;
  RTS_UINTPTR ulParam2;
} EVTPARAM_CmpApp_CommCycle;
#define EVTPARAMID_CmpApp_CommCycle 23
#define EVTVERSION_CmpApp_CommCycle 1

// State changed: parameter id 24, version 1.
typedef struct {
  APPLICATION* pApp;
  RTS_UI32 ulPreviousState;
} EVTPARAM_CmpApp_State;
#define EVTPARAMID_CmpApp_State 24
#define EVTVERSION_CmpApp_State 1

// Area allocation by another component: parameter id 1, version 2. The
// allocating component leaves the answer at APP_AREA_ANSWER_AS_IS when the
// memory it gives is to be taken as it is; any other answer has the area
// zeroed. ulArea, behind the fields that every provider reads, names the
// area by its index.
#define APP_AREA_ANSWER_AS_IS 0x512u
typedef struct {
  RTS_UI32 bAllocate;  // 1 allocate, 0 free
  APPLICATION* pApp;
  RTS_UI16 usType;
  RTS_UI32 ulSize;
  void* pArea;        // out when allocating, in when freeing
  RTS_UI32 ulAnswer;  // in/out, APP_AREA_ANSWER_AS_IS on entry
  RTS_UI32 ulArea;    // the area's index
} EVTPARAM_CmpApp_AllocateArea;
#define EVTPARAMID_CmpApp_AllocateArea 1
#define EVTVERSION_CmpApp_AllocateArea 2

// Before the code of a download is installed: parameter id 29, version 1; a
// callback sets bRefuse.
typedef struct {
  APPLICATION* pApp;
  RTS_UI32 bReplay;
  RTS_UI32 bRefuse;
} EVTPARAM_CmpApp_DownloadCodeBegin;
#define EVTPARAMID_CmpApp_DownloadCodeBegin 29
#define EVTVERSION_CmpApp_DownloadCodeBegin 1

// Before the code initialisation: the relocation function's address (0
// when the download names none). Parameter id 28, version 1.
typedef struct {
  APPLICATION* pApp;
  RTS_UINTPTR ulRelocateAddress;
} EVTPARAM_CmpApp_CodeInitPrepare;
#define EVTPARAMID_CmpApp_CodeInitPrepare 28
#define EVTVERSION_CmpApp_CodeInitPrepare 1

// A download's extension tag (APP_TAG_DOWNLOAD_EXTENSION, and every id whose
// low byte is that): parameter id 15, version 1. The reader stands on the
// tag; a callback reads it, may write reply tags and leaves its result.
typedef struct {
  APPLICATION* pApp;
  RTS_UI32 ulChannelId;
  RTS_UI32 ulTagId;
  const SERVICE_HEADER* pHeader;
  BTAG_READER* pReader;
  BTAG_WRITER* pWriter;
  RTS_RESULT Result;
} EVTPARAM_CmpApp_DownloadExtension;
#define EVTPARAMID_CmpApp_DownloadExtension 15
#define EVTVERSION_CmpApp_DownloadExtension 1

// A property accessor of a name the application manager does not know:
// parameter id 16, version 1.
typedef struct {
  APPLICATION* pApp;
  const void* pDescriptor;  // the 20-byte descriptor of the download
  const char* pszName;
} EVTPARAM_CmpApp_PropertyAccessor;
#define EVTPARAMID_CmpApp_PropertyAccessor 16
#define EVTVERSION_CmpApp_PropertyAccessor 1

// The code-initialisation locations of a download, in the order
// AppDownloadDone takes them.
#define APP_LOCATION_RELOCATE 0
#define APP_LOCATION_CODE_INIT 1
#define APP_LOCATION_GLOBAL_INIT 2
#define APP_LOCATION_GLOBAL_EXIT 3
#define APP_LOCATION_DOWNLOAD_POU 4
#define APP_LOCATION_RUNTIME_VERSION 5
#define APP_LOCATION_OC_CONCURRENT_BEFORE 6
#define APP_LOCATION_OC_CONCURRENT_AFTER 7
#define APP_LOCATION_OC2_REPEATABLE 8
#define APP_NUM_CODE_LOCATIONS 9

#ifdef __cplusplus
extern "C" {
#endif

// ---- Applications ------------------------------------------------------------

// A new application of that name, child of the named parent (null: top
// level), in state Stop. The name is one plain path component: 1 to 60
// characters, no "/" or "\", not "." or "..", no control character; any
// other name gives ERR_APP_NO_APPLICATION. ERR_FAILED without the parent,
// the pool's result without memory.
APPLICATION* AppCreateApplication(const char* pszName, const char* pszParent, RTS_RESULT* pResult);
// The create service's answer in the reply: tag APP_TAG_CREATE_RESULT {u16
// result}: ERR_APP_EXISTS for a name in use, ERR_APP_NO_APPLICATION when it
// cannot be created.
RTS_RESULT AppCreateApplicationReply(const char* pszName, const char* pszParent, BTAG_WRITER* pReply,
                                     APPLICATION** ppApp);
// Delete = stop, exit, destroy; the record goes. ERR_UNAVAILABLE when
// refused by EVT_AppDeleteAllowed, ERR_OPERATION_DENIED when the stop is
// refused; a refused delete leaves the application as it was.
RTS_RESULT AppDeleteApplication(APPLICATION* pApp, RTS_UI32 ulReason);
// Every application; with another reason than APP_DELETE_REASON_RELOAD
// their boot projects first. A record whose deletion fails keeps its place.
RTS_RESULT AppDeleteAllApplications(RTS_UI32 ulReason);
RTS_RESULT AppDeleteChildApplications(APPLICATION* pParent, RTS_UI32 ulReason, RTS_UI32 bSelective);
// Removes the program; the record stays. iTimeoutMs APP_DEFAULT_TIMEOUT:
// WaitForStopTimeoutMs of CmpIecTask. ERR_TIMEOUT when no task gap came.
RTS_RESULT AppExitApplication(APPLICATION* pApp, RTS_UI32 ulReason, RTS_I32 iTimeoutMs);
RTS_RESULT AppExitAllApplications(RTS_UI32 ulReason, RTS_I32 iTimeoutMs);
RTS_RESULT AppExitChildApplications(APPLICATION* pParent, RTS_UI32 ulReason, RTS_UI32 bSelective, RTS_I32 iTimeoutMs);
// The last step of delete: everything but the record.
RTS_RESULT AppDestroyApplication(APPLICATION* pApp, RTS_UI32 ulReason);

// ---- Finders -----------------------------------------------------------------

// The name matches ignoring ASCII case, also against the part after its last
// "."; null with ERR_PARAMETER when none does.
APPLICATION* AppFindApplicationByName(const char* pszName, RTS_RESULT* pResult);
APPLICATION* AppFindApplicationByBootprojectName(const char* pszName, RTS_RESULT* pResult);
APPLICATION* AppGetApplicationById(RTS_I32 iId, RTS_RESULT* pResult);
// Null with ERR_PARAMETER when the index is not below the number of
// applications, ERR_FAILED for an entry with an empty name.
APPLICATION* AppGetApplicationByIndex(RTS_I32 iIndex, RTS_RESULT* pResult);
RTS_I32 AppGetNumOfApplications(void);
// ERR_FAILED at the end, or when the given record is not listed.
APPLICATION* AppGetFirstApp(RTS_RESULT* pResult);
APPLICATION* AppGetNextApp(APPLICATION* pPrevApp, RTS_RESULT* pResult);
// The application one of whose areas holds the address, skipping those whose
// exit runs; walked without a lock (exception handling asks it), so a deleted
// record's block is reused only once no such walk can read it. Null with
// ERR_FAILED when none does.
APPLICATION* AppGetApplicationByAreaAddress(const void* pAddress, RTS_RESULT* pResult);
APPLICATION* AppGetApplicationBySessionId(RTS_UI32 ulAppSessionId, RTS_RESULT* pResult);
// The calling IEC task's application; null with ERR_FAILED for any other
// caller.
APPLICATION* AppGetCurrentApplication(RTS_RESULT* pResult);

// ---- State -------------------------------------------------------------------

RTS_UI32 AppGetState(APPLICATION* pApp, RTS_RESULT* pResult);
// Stamps the time and posts EVT_AppStateChanged.
RTS_RESULT AppSetState(APPLICATION* pApp, RTS_UI32 ulState);
RTS_UI32 AppGetOperatingState(APPLICATION* pApp, RTS_RESULT* pResult);
// Sets the flags only when none of them is set yet, and then posts
// EVT_AppOperatingStateChanged (ERR_FAILED and no event when one was set).
RTS_RESULT AppSetOperatingState(APPLICATION* pApp, RTS_UI32 ulFlags);
// Clears the flags and always posts EVT_AppOperatingStateChanged; clearing
// APP_OP_STATE_EXCEPTION zeroes the exception code.
RTS_RESULT AppClearOperatingState(APPLICATION* pApp, RTS_UI32 ulFlags);
// 1 when any bit of the mask is set, else 0.
RTS_UI32 AppTestOperatingState(APPLICATION* pApp, RTS_UI32 ulMask, RTS_RESULT* pResult);
RTS_RESULT AppSetProgramLoaded(APPLICATION* pApp, RTS_UI32 bLoaded);
RTS_RESULT AppIsProgramLoaded(APPLICATION* pApp, RTS_UI32* pbLoaded);

// ---- Identity ----------------------------------------------------------------

RTS_RESULT AppGetCodeGuid(APPLICATION* pApp, RTS_GUID* pGuid);
RTS_RESULT AppGetDataGuid(APPLICATION* pApp, RTS_GUID* pGuid);
RTS_RESULT AppSetCodeGuid(APPLICATION* pApp, const RTS_GUID* pGuid);
RTS_RESULT AppSetDataGuid(APPLICATION* pApp, const RTS_GUID* pGuid);
RTS_RESULT AppSetGlobalInit(APPLICATION* pApp, void (*pfGlobalInit)(void*));
void (*AppGetGlobalInit(APPLICATION* pApp))(void*);
RTS_RESULT AppSetGlobalExit(APPLICATION* pApp, void (*pfGlobalExit)(void*));
void (*AppGetGlobalExit(APPLICATION* pApp))(void*);

// ---- Logins ------------------------------------------------------------------

// Logs the online session in to the application and writes the answer
// (APP_TAG_LOGIN_REPLY) into the reply; every failure is written to the
// audit trail.
RTS_RESULT AppLogin(RTS_UI32 ulOnlineSessionId, RTS_UI32 ulChannelId, const char* pszAppName, BTAG_WRITER* pReply,
                    RTS_UI32 ulLoginMode);
// pReply null: the login ends without answer (a closed channel), with
// bBrokenChannel telling why.
RTS_RESULT AppLogout(RTS_UI32 ulOnlineSessionId, RTS_UI32 ulAppSessionId, BTAG_WRITER* pReply, RTS_UI32 bBrokenChannel);
// Takes (ulNewOwner = the session) or releases (0) the read/write client in
// one atomic step: ERR_UNAVAILABLE when another session holds it, or, for a
// release, when the session does not.
RTS_RESULT AppSetRWClient(APPLICATION* pApp, RTS_UI32 ulOnlineSessionId, RTS_UI32 ulNewOwner);
// ERR_DUPLICATE when the same login exists.
RTS_RESULT AppAddLogin(APPLICATION* pApp, RTS_UI32 ulOnlineSessionId, RTS_UI32 ulAppSessionId, RTS_UI32 ulChannelId);
// ERR_FAILED when not found.
RTS_RESULT AppRemoveLogin(APPLICATION* pApp, RTS_UI32 ulAppSessionId);
RTS_RESULT AppRemoveAllLogins(APPLICATION* pApp);
APPLICATION_LOGIN_ENTRY* AppGetLoginEntry(RTS_UI32 ulAppSessionId);
APPLICATION* AppGetLoginByChannel(RTS_UI32 ulChannelId, RTS_UI32* pulAppSessionId, RTS_RESULT* pResult);
RTS_RESULT AppGetNumOfActiveSessions(APPLICATION* pApp, RTS_UI32* pulCount);

// The session's rights on "Device.PlcLogic", on the application's object or
// on its sub-object (a sub-object without application is a whole object
// path). A refusal restarts the reply writer on its buffer and writes the
// access-denied answer.
RTS_RESULT AppCheckAccessRights(const char* pszAppName, const char* pszSubObject, RTS_UI32 ulRights,
                                RTS_UI32 ulSessionId, BTAG_WRITER* pReply);

// ---- Consistent access, segments, project information -------------------------

// ERR_DUPLICATE while a consistent read is requested already.
RTS_HANDLE AppConsistentAccessBegin(APPLICATION* pApp, RTS_RESULT* pResult);
// 1 when an IEC cycle ran meanwhile (read again), 0 otherwise; ERR_PARAMETER
// for an invalid handle, ERR_NOT_INITIALISED when no read was requested.
RTS_RESULT AppConsistentAccessEnd(RTS_HANDLE hConsistency);
RTS_RESULT AppConsistentAccessEndAll(void);

// Segments of the application's segment table. An entry, the table itself or
// its location that does not lie in the application's areas counts as absent.
APP_SEGMENT* AppGetSegment(APPLICATION* pApp, RTS_UI16 usType, RTS_RESULT* pResult);
APP_SEGMENT* AppGetSegmentByAddress(APPLICATION* pApp, const void* pAddress, RTS_RESULT* pResult);
RTS_UINTPTR AppGetSegmentAddress(APPLICATION* pApp, RTS_UI16 usType, RTS_RESULT* pResult);
// 16 when absent.
RTS_UI32 AppGetSegmentSize(APPLICATION* pApp, RTS_UI16 usType, RTS_RESULT* pResult);

// ERR_FAILED when the application has no project information.
RTS_RESULT AppGetProjectInformation(APPLICATION* pApp, APP_PROJECT_INFO* pInfo);
// A null accessor keeps the old one.
RTS_RESULT AppRegisterPropertyFunctions(APPLICATION* pApp, PF_APP_PROPERTY_ACCESSOR pfBoolean,
                                        PF_APP_PROPERTY_ACCESSOR pfText, PF_APP_PROPERTY_ACCESSOR pfNumber,
                                        PF_APP_PROPERTY_ACCESSOR pfVersion);
RTS_RESULT AppClearPropertyFunctions(APPLICATION* pApp);
// 0 in a replay, 0 for a given child application whose parent has no boot
// project, else the value.
RTS_UI32 AppEffectiveCreateOnDownload(APPLICATION** ppApp, RTS_UI32 ulValue, RTS_UI32 bReplay);
// The application manager has no list extensions: ERR_NOT_IMPLEMENTED.
RTS_HANDLE AppGetFirstListExtension(void** ppRecord, RTS_RESULT* pResult);
RTS_HANDLE AppGetNextListExtension(RTS_HANDLE hExtension, void** ppRecord, RTS_RESULT* pResult);

// ---- Areas -------------------------------------------------------------------

// Sets up the areas of a download. An area other than retain lies only where
// another component places it (EVT_AppAllocateArea), never in a heap block:
// one that no component places fails with ERR_NO_MEMORY. pResults receives
// each descriptor's result while it has room (iResultsSize bytes).
RTS_RESULT AppAllocateAreas(APPLICATION* pApp, const APP_AREA_DESC* pAreas, RTS_UI16 usCount,
                            const RTS_GUID* pLayoutDataGuid, RTS_UI32 bReplay, RTS_RESULT* pResults,
                            RTS_I32 iResultsSize);
// ERR_NO_MEMORY for an index outside 0..9 or without memory, ERR_PARAMETER
// for size 0, ERR_FAILED without the application, ERR_NO_RETAIN_MEMORY when
// retain memory refuses the area.
RTS_RESULT AppAllocateArea(const char* pszAppName, RTS_I32 iArea, RTS_UI32 ulSize, RTS_UI16 usType,
                           RTS_GUID AppDataGuid, const RTS_GUID* pLayoutDataGuid, RTS_UI32 bReplay);
RTS_RESULT AppFreeArea(APPLICATION* pApp, RTS_I32 iArea, RTS_UI32 bKeepRetain, RTS_UI32 bFreeMemory);
// Children first.
RTS_RESULT AppFreeAreas(APPLICATION* pApp, RTS_UI32 bKeepRetain, RTS_UI32 bFreeMemory);

// ERR_PARAMETER for a bad index or null, ERR_FAILED (base null) for an area
// not allocated.
RTS_RESULT AppGetAreaPointer(APPLICATION* pApp, RTS_I32 iArea, void** ppBase);
RTS_RESULT AppGetAreaPointerAndSize(APPLICATION* pApp, RTS_I32 iArea, void** ppBase, RTS_UI32* pulSize);
// The first area whose type shares a bit with the mask; ERR_FAILED when none.
RTS_UI32 AppGetAreaSizeByType(APPLICATION* pApp, RTS_UI16 usTypeMask, RTS_RESULT* pResult);
void* AppGetAreaAddressByType(APPLICATION* pApp, RTS_UI16 usTypeMask, RTS_RESULT* pResult);
RTS_RESULT AppGetAreaByName(const char* pszAppName, RTS_I32 iArea, RTS_UI16 usTypeMask, void** ppBase);
// ppTable receives the record's ten bases.
RTS_RESULT AppGetAreaTable(const char* pszAppName, void*** ppTable);
// ERR_OK when [address, address + size) lies inside one area of the
// application, else ERR_FAILED.
RTS_RESULT AppCheckAreaAddress(APPLICATION* pApp, const void* pAddress, RTS_UI32 ulSize);
// The same for any listed application.
RTS_RESULT AppCheckAreaAddress2(const void* pAddress, RTS_UI32 ulSize);
// The area index and the offset in it of an address of the application's
// areas; the offset only when pulOffset is given.
RTS_RESULT AppGetAreaOffsetByAddress(APPLICATION* pApp, const void* pAddress, RTS_UI16* pusArea, RTS_UI32* pulOffset);

// ---- Exceptions --------------------------------------------------------------

// Puts the application into the exception state and stops it (and its
// descendants); posts EVT_AppException.
RTS_RESULT AppException(APPLICATION* pApp, RTS_UI32 ulException);
// pApp null: the calling IEC task's application (ERR_FAILED without).
// ERR_NOTHING_TO_DO when the application is in exception with that code.
RTS_RESULT AppGenerateException(APPLICATION* pApp, RTS_UI32 ulException);
// Logs an exception of a guarded call with its place in the application's
// areas, then AppException.
RTS_RESULT AppLogException(APPLICATION* pApp, const SYSCPU_CONTEXT* pContext, RTS_UI32 ulException, RTS_UI32 ulInfoId,
                           const char* pszEntryName);

// ---- Download -----------------------------------------------------------------

// The start of a download: its breakpoints go, EVT_AppDownloadPrepare is
// posted. Online change is not built: bOnlineChange 1 gives ERR_NOT_IMPLEMENTED.
RTS_RESULT AppDownloadBegin(APPLICATION* pApp, RTS_UI32 bOnlineChange, RTS_UI32 ulOption);
// The end of a download: the code initialisation (AppRunAfterDownloadCode)
// unless the download is stored only, then the program-loaded flag, the
// end of the download's operating state and EVT_AppDownloadDone. The
// locations are APP_NUM_CODE_LOCATIONS places (APP_LOCATION_*; bPresent 0
// for one not given); pulPreviousBases null or ten previous area bases.
RTS_RESULT AppDownloadDone(APPLICATION* pApp, const APP_AREA_LOCATION* pLocations, RTS_UI32 bOnlineChange,
                           RTS_UI32 bReplay, const RTS_UI32* pulPreviousBases);
// Relocation, CodeInit, GlobalInit and the download POU. Every location
// must lie with room for its word in an allocated area, and every entry
// address read from one must lie in a code area of the application
// (APP_AREA_TYPE_CODE): otherwise nothing more is called, the application
// goes into the exception state (RTSEXCPT_ACCESS_VIOLATION) and the result
// is ERR_FAILED, as for an exception in an entry.
RTS_RESULT AppRunAfterDownloadCode(APPLICATION* pApp, const APP_AREA_LOCATION* pLocations, RTS_UI32 bOnlineChange,
                                   RTS_UI32 bReplay, const RTS_UI32* pulPreviousBases);
// An external function of a download by name through the component
// manager: ERR_OK, ERR_APP_UNRESOLVED_EXTERNAL (not found),
// ERR_APP_SIGNATURE_MISMATCH or ERR_APP_VERSION_MISMATCH, with what the
// runtime implements in *pulImplSignature and *pulImplVersion.
RTS_RESULT AppResolveFunction(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulSignature,
                              RTS_UI32 ulVersion, RTS_UI32* pulImplSignature, RTS_UI32* pulImplVersion);

// ---- Start, stop and reset ---------------------------------------------------

// APP_START_REASON_*: ERR_OK (also when running), ERR_OPERATION_DENIED
// (operation check, safe mode), ERR_EXCEPTION in exception, ERR_RETRY
// during a single cycle, ERR_UNAVAILABLE when EVT_AppStartAllowed refused.
RTS_RESULT AppStartApplication(APPLICATION* pApp);
RTS_RESULT AppStartApplication2(APPLICATION* pApp, RTS_UI32 ulStartReason);
RTS_RESULT AppStartAllApplications(void);
RTS_RESULT AppStartChildApplications(APPLICATION* pParent);
// iTimeoutMs APP_DEFAULT_TIMEOUT: the settings' time. The tasks stop at a
// cycle end, then one outputs-initialising cycle runs (its failure puts the
// application into exception RTSEXCPT_IOUPDATE_ERROR and leaves the RUN/STOP
// supervision running). ERR_OPERATION_DENIED when refused, ERR_TIMEOUT when
// a task did not stop.
RTS_RESULT AppStopApplication(APPLICATION* pApp, RTS_I32 iTimeoutMs, RTS_UI32 ulStopReason);
// Walk a copy of the list, without holding its lock across the stops.
RTS_RESULT AppStopAllApplications(RTS_I32 iTimeoutMs, RTS_UI32 ulStopReason);
RTS_RESULT AppStopDescendants(APPLICATION* pAncestor, RTS_I32 iTimeoutMs, RTS_UI32 ulStopReason);
// One cycle of each cyclic and freewheeling task, after which the
// application stops: ERR_OK, ERR_OPERATION_DENIED when refused (the stop's
// operation check and event), ERR_RETRY during a single cycle,
// ERR_EXCEPTION in exception.
RTS_RESULT AppSingleCycle(APPLICATION* pApp);
RTS_RESULT AppRunStopSupervisionRegister(APPLICATION* pApp);
RTS_RESULT AppRunStopSupervisionUnregister(APPLICATION* pApp);
RTS_RESULT AppRunStopSupervisionStart(APPLICATION* pApp, RTS_I32 iTimeoutMs);
RTS_RESULT AppRunStopSupervisionStop(APPLICATION* pApp);
// The supervision time in µs of a stop timeout (APP_DEFAULT_TIMEOUT: the
// setting RunStopTimeoutMs; -1: none), at least twice the task stop wait.
RTS_UI32 AppRunStopTimeoutUs(RTS_I32 iTimeoutMs);

// APP_RESET_*: the application stopped and back at its initial values
// (GlobalInit's first byte 1 for cold and origin), an origin reset deletes
// it with its boot project. ERR_PARAMETER without program or for an unknown
// kind, ERR_UNAVAILABLE for a warm reset with a retain mismatch,
// ERR_OPERATION_DENIED when refused, ERR_APP_NO_PROGRAM without GlobalInit,
// ERR_FAILED after an exception in GlobalExit or GlobalInit.
RTS_RESULT AppReset(APPLICATION* pApp, RTS_UI32 ulResetKind, RTS_UI32 ulOption);
RTS_RESULT AppResetFinish(APPLICATION* pApp, RTS_UI32 ulResetKind);
// Every top-level application; the last error.
RTS_RESULT AppResetAllApplications(RTS_UI32 ulResetKind);
// ERR_UNAVAILABLE when there is nothing to save.
RTS_RESULT AppSaveRetains(APPLICATION* pApp);
// pszDirectory null or empty: the PLC-logic folder.
RTS_RESULT AppLoadBootproject(const char* pszAppName, const char* pszDirectory);
RTS_RESULT AppLoadBootprojects(void);

// ---- Boot project files ---------------------------------------------------------

// The path of an application file: the prefix with "/", for the PLC-logic
// prefix the base name and "/" (every application has a directory of its
// own), then the base name and the suffix. ERR_BUFFERSIZE when it does not
// fit.
RTS_RESULT AppBuildFilePath(char* pszPath, RTS_UI32 ulSize, const char* pszPrefix, const char* pszBaseName,
                            const char* pszSuffix);

// Writing a boot project: it goes to "<boot project name>.ap_" and takes the
// place of ".app" in one step at a close that did not fail, after its CRC
// file (the CRC-32 of the file as it is at the close). A failed or
// interrupted write leaves the previous ".app" and ".crc" as they were.
RTS_RESULT AppBootprojectOpen(APPLICATION* pApp, RTS_UI32 ulAppSessionId);
// ERR_FAILED when not every byte was written, or the file system's
// ERR_NO_DISK_SPACE (41).
RTS_RESULT AppBootprojectWrite(APPLICATION* pApp, const void* pData, RTS_UI32 ulSize);
// Overwrites the GUIDs of the open boot project's identity block (null: that
// one stays).
RTS_RESULT AppBootprojectPatchGuids(APPLICATION* pApp, const RTS_GUID* pCodeGuid, const RTS_GUID* pDataGuid);
RTS_RESULT AppBootprojectClose(APPLICATION* pApp, RTS_UI32 bFailed);
RTS_RESULT AppWriteCrcFile(APPLICATION* pApp, RTS_UI32 ulCrc);
// The create record (service APP_SRV_CREATE_APP) of the application into its
// open boot project.
RTS_RESULT AppSrvWriteCreateRecord(APPLICATION* pApp, RTS_HANDLE hFile);
// ERR_UNAVAILABLE when refused by EVT_AppBootprojectDeleteAllowed.
RTS_RESULT AppDeleteBootproject(APPLICATION* pApp);
RTS_RESULT AppDeleteAllBootprojects(void);
RTS_RESULT AppInvalidateBootproject(const char* pszAppName, const char* pszBootproject, const char* pszPrefix,
                                    char* pszPath, RTS_UI32 ulPathSize, RTS_UI32 bForce);
RTS_RESULT AppValidateBootproject(const char* pszAppName, const char* pszBootproject, const char* pszPrefix);
// 0 valid, 1 broken or missing (logged); the flags of the CRC file and the
// stored CRC when asked.
RTS_RESULT AppCheckBootprojectCrc(const char* pszAppName, const char* pszCrcPath, const char* pszBootproject,
                                  const char* pszBootprojectPath, RTS_UI32* pulFlags, RTS_UI32* pulStoredCrc);
// Whether the stored boot project belongs to the loaded program: *pulDiffers
// 0 when its GUIDs are the application's and its CRC is valid, else 1;
// *pulInfo 12.
RTS_RESULT AppIsBootprojectCurrent(APPLICATION* pApp, RTS_UI32* pulDiffers, RTS_UI32* pulInfo);

// The boot application list ("Application.<n>" of section CmpApp).
RTS_RESULT AppRegisterBootApplication(const char* pszName);
RTS_RESULT AppUnregisterBootApplication(const char* pszName);
// The next listed name from the index on (empty values skipped; with
// bCheckBootprojectFile only names whose boot project can be read): the
// index after it and ERR_OK, or -1 with ERR_NO_MORE_ENTRIES at the end.
RTS_I32 AppGetFirstBootApplication(char* pszName, RTS_UI32 ulSize, RTS_UI32 bCheckBootprojectFile, RTS_RESULT* pResult);
RTS_I32 AppGetNextBootApplication(RTS_I32 iIndex, char* pszName, RTS_UI32 ulSize, RTS_UI32 bCheckBootprojectFile,
                                  RTS_RESULT* pResult);
// Starts the listed applications that are loaded, unless the locked mode,
// the ".Start" key or EVT_AppBootStartPrepare denies it.
RTS_RESULT AppStartBootApplications(void);

RTS_RESULT CmpAppEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// Where an address lies in the loaded applications: the application (null
// when none holds it) and, when found, the area index and the offset in it.
// Asked through the component manager, so that a runtime without the
// application manager finds none.
inline APPLICATION* AppLocateAddress(const void* pAddress, RTS_UI16* pusArea, RTS_UI32* pulOffset) {
  const auto pfFind = CM_IMPORT_OPTIONAL(AppGetApplicationByAreaAddress);
  const auto pfLocate = CM_IMPORT_OPTIONAL(AppGetAreaOffsetByAddress);
  APPLICATION* pApp = pfFind != nullptr ? pfFind(pAddress, nullptr) : nullptr;
  if (pApp == nullptr || pfLocate == nullptr || pfLocate(pApp, pAddress, pusArea, pulOffset) != ERR_OK) return nullptr;
  return pApp;
}
#endif
