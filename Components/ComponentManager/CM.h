// Component manager: the component model (component table, init record,
// export tables, classes, instances), start-up and shutdown through the hook
// stages, the communication cycle, the operation check, its exports for IEC
// code, the lock wrappers and the basic checks.
#pragma once

#include <stdarg.h>

#include "RtsTypes.h"

#define CM_COMPONENT_NAME "CM"

typedef RTS_UI32 CLASSID;
typedef RTS_UI32 ITFID;

// Version word: the bytes from the most significant down are A.B.C.D.
#define RTS_VERSION_WORD(a, b, c, d) \
  (((RTS_UI32)(a) << 24) | ((RTS_UI32)(b) << 16) | ((RTS_UI32)(c) << 8) | (RTS_UI32)(d))
#define CM_CORE_VERSION RTS_VERSION_WORD(3, 5, 19, 0)   /* 0x03051300 */
#define CM_EXPORT_VERSION RTS_VERSION_WORD(3, 5, 17, 0) /* 0x03051100 */

// Hook ids. The order of the start-up and exit stages is the order of the
// hook table in CMHooks.cpp.
#define CH_INIT_SYSTEM 1
#define CH_INIT 2
#define CH_INIT2 3
#define CH_INIT3 4
#define CH_INIT_TASKS 5
#define CH_INIT_COMM 6
#define CH_PRE_INIT3 7
#define CH_INIT_SYSTEM2 8
#define CH_EXIT_COMM 10
#define CH_EXIT_TASKS 11
#define CH_EXIT3 12
#define CH_EXIT2 13
#define CH_EXIT 14
#define CH_EXIT_SYSTEM 15
#define CH_EXIT_GARBAGEMEMORY 16
#define CH_EXIT_SYSTEM2 17
#define CH_COMM_CYCLE 20
#define CH_ON_IMPORT 23
#define CH_ON_IMPORT_RELEASE 24
#define CH_ON_LOAD_COMPONENT 25
#define CH_ON_UNLOAD_COMPONENT 26
#define CH_ON_REGISTER_INSTANCE 27
#define CH_ON_UNREGISTER_INSTANCE 28
#define CH_POST_INIT 200
#define CH_PRE_INIT2 250
#define CH_INIT_SYSTEM_TASKS 500
#define CH_INIT_FINISHED 1000
#define CH_EXIT_SYSTEM_TASKS 2200
#define CH_SAFEMODE 4000

// Routines a component hands to the component manager (words 1 to 6 of the
// init record). Hook parameters are pointer-wide.
typedef void (*RTS_VOID_FCTPTR)(void);
typedef RTS_RESULT (*PF_EXPORT_FUNCTIONS)(void);
typedef RTS_RESULT (*PF_IMPORT_FUNCTIONS)(void);
typedef RTS_UI32 (*PF_GET_VERSION)(void);
typedef RTS_HANDLE (*PF_CREATE_INSTANCE)(CLASSID classId, RTS_RESULT* pResult);
typedef RTS_RESULT (*PF_DELETE_INSTANCE)(RTS_HANDLE hInstance);
typedef RTS_RESULT (*PF_HOOK_FUNCTION)(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

// Services the component manager hands to every component (words 7 to 14).
typedef RTS_RESULT (*PF_CM_REGISTER_API)(const void* pTableOrName, RTS_VOID_FCTPTR pfFunction, RTS_UI32 bExternal,
                                         RTS_UI32 ulCmpIdOrSignature);
typedef RTS_RESULT (*PF_CM_IMPORT_API)(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulSignature);
typedef RTS_RESULT (*PF_CM_CALL_HOOK)(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2, RTS_UI32 bReverse);
typedef RTS_HANDLE (*PF_CM_REGISTER_CLASS)(CMPID cmpId, CLASSID classId);
typedef RTS_HANDLE (*PF_CM_CREATE_INSTANCE)(CLASSID classId, RTS_RESULT* pResult);
typedef RTS_RESULT (*PF_CM_REGISTER_API2)(const char* pszName, RTS_VOID_FCTPTR pfFunction, RTS_UI32 bExternal,
                                          RTS_UI32 ulSignature, RTS_UI32 ulVersion);
typedef RTS_RESULT (*PF_CM_IMPORT_API2)(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulFlags,
                                        RTS_UI32 ulSignature, RTS_UI32 ulVersion);
typedef RTS_RESULT (*PF_CM_DELETE_INSTANCE)(CLASSID classId, RTS_HANDLE hInstance);

typedef struct {
  CMPID CmpId;
  PF_EXPORT_FUNCTIONS pfExportFunctions;
  PF_IMPORT_FUNCTIONS pfImportFunctions;
  PF_GET_VERSION pfGetVersion;
  PF_CREATE_INSTANCE pfCreateInstance;
  PF_DELETE_INSTANCE pfDeleteInstance;
  PF_HOOK_FUNCTION pfHookFunction;
  PF_CM_REGISTER_API pfCMRegisterApi;
  PF_CM_IMPORT_API pfCMImportApi;
  PF_CM_CALL_HOOK pfCMCallHook;
  PF_CM_REGISTER_CLASS pfCMRegisterClass;
  PF_CM_CREATE_INSTANCE pfCMCreateInstance;
  PF_CM_REGISTER_API2 pfCMRegisterApi2;
  PF_CM_IMPORT_API2 pfCMImportApi2;
  PF_CM_DELETE_INSTANCE pfCMDeleteInstance;
} CMP_INIT_RECORD;

typedef RTS_RESULT (*PF_COMPONENT_ENTRY)(CMP_INIT_RECORD* pInitRecord);

// One row of the static component table; a row with an empty name ends it.
typedef struct {
  const char* pszName;
  PF_COMPONENT_ENTRY pfEntry;
  RTS_UI32 ulFlags;
} CMP_STATIC_ENTRY;

// States of a listed component.
#define CM_STATE_ADDED 2
#define CM_STATE_FAILED 3
#define CM_STATE_INITIALISED 4
#define CM_STATE_RUNNING 5
#define CM_STATE_UNLOADED 6

// Flags of a listed component.
#define CM_FLAG_STATIC 0x0001
#define CM_FLAG_DYNAMIC 0x0002
#define CM_FLAG_SYSTEM 0x0004
#define CM_FLAG_IEC 0x0008
#define CM_FLAG_CMODULE 0x0010
#define CM_FLAG_LISTED 0x0100
#define CM_FLAG_CALLER_LISTED 0x0200

#define CM_MODULE_LINKED_IN (~(RTS_UINTPTR)0)

// The component manager's record of one component; its address is the
// component handle.
typedef struct {
  CMPID CmpId;
  const char* pszName;
  RTS_UINTPTR hModule;
  RTS_UI32 ulVersion;
  PF_COMPONENT_ENTRY pfEntry;
  PF_EXPORT_FUNCTIONS pfExportFunctions;
  PF_IMPORT_FUNCTIONS pfImportFunctions;
  PF_GET_VERSION pfGetVersion;
  PF_HOOK_FUNCTION pfHookFunction;
  PF_CREATE_INSTANCE pfCreateInstance;
  PF_DELETE_INSTANCE pfDeleteInstance;
  RTS_UI16 usState;
  RTS_UI16 usFlags;
  RTS_UI8 bStaticName;
} CMP_LIST_ENTRY;

// One row of an export table; a row whose function is null ends the table.
typedef struct {
  RTS_VOID_FCTPTR pfFunction;
  const char* pszName;
  RTS_UI32 ulSignature;
  RTS_UI32 ulVersion;
} CMP_EXPORT_ENTRY;

typedef struct {
  CMP_LIST_ENTRY* pOwner;
  CLASSID ClassId;
  CMPID CmpId;
} CMP_CLASS_ENTRY;

typedef struct {
  CMP_CLASS_ENTRY* pClass;
  RTS_UI32 InstanceId;
  RTS_HANDLE hInstance;
} CMP_INSTANCE_ENTRY;

// The first six words of every instance object a component class hands out.
// Every interface table embedded in the object starts with a pointer back to
// this base.
struct CMP_INSTANCE_BASE_S;
typedef RTS_UI32 (*PF_ADDREF)(struct CMP_INSTANCE_BASE_S* pBase);
typedef RTS_UI32 (*PF_RELEASE)(struct CMP_INSTANCE_BASE_S* pBase);
typedef void* (*PF_QUERYINTERFACE)(struct CMP_INSTANCE_BASE_S* pBase, ITFID itfId, RTS_RESULT* pResult);
typedef struct CMP_INSTANCE_BASE_S {
  RTS_UI32 bIecInstance;
  RTS_UI32 iRefCount;
  RTS_HANDLE hInstance;
  PF_ADDREF AddRef;
  PF_RELEASE Release;
  PF_QUERYINTERFACE QueryInterface;
} CMP_INSTANCE_BASE;

// CMGetApi flags.
#define CM_IMPORT_EXTERNAL_LIB_FUNCTION 0x1
#define CM_IMPORT_OPTIONAL_FUNCTION 0x2

// CMInit3 options.
#define CM_INIT_OPTION_CONFIG_OPTIONAL 0x1
#define CM_INIT_OPTION_NO_STAGE2 0x2
#define CM_INIT_OPTION_HOOKS_TASK 0x4
#define CM_INIT_OPTION_COMMCYCLE_TASK 0x8
#define CM_INIT_OPTION_EXIT_HOOKS_TASK 0x10

// Events of the component manager (provider CMPID_CM).
#define EVT_CM_PrepareExit 0x10001u
#define EVT_CM_ExitComm 0x10002u
#define EVT_CM_ExitTasks 0x10003u
#define EVT_CM_Exit3 0x10004u
#define EVT_CM_Exit2 0x10005u
#define EVT_CM_CheckOperation 0x10006u
#define EVT_CM_PrepareShutdown 0x10007u
#define EVT_CM_Reserved8 0x10008u

#define EVTPARAMID_CMExit 1
#define EVTPARAMID_CMCheckOperation 2
#define EVTPARAMID_CMPrepareShutdown 3
#define EVTVERSION_CM 1

typedef struct {
  RTS_UI32 ulDummy;
} EVTPARAM_CMExit;

typedef struct {
  CMPID CmpIdOperation;
  RTS_UI32 ulOperation;
  CMPID CmpIdDenier;
  RTS_UI32 bDenied;
} EVTPARAM_CMCheckOperation;

typedef struct {
  RTS_UI32 bFinal;
  RTS_UI32 bBusy;
} EVTPARAM_CMPrepareShutdown;

// Parameter records of the exports for IEC code: the arguments in order,
// then the result field(s).
typedef struct {
  RTS_HANDLE hComponent;
  RTS_RESULT CMUnloadComponent;
} cmunloadcomponent_struct;
typedef struct {
  const char* pszComponent;
  RTS_RESULT* pResult;
  RTS_HANDLE CMLoadComponent;
} cmloadcomponent_struct;
typedef struct {
  const RTS_WCHAR* pwszSrc;
  RTS_SIZE nSrcLen;
  char* pszDest;
  RTS_SIZE nDestSize;
  RTS_RESULT CMUtlWToUtf8;
} cmutlwtoutf8_struct;
typedef struct {
  RTS_WCHAR* pwszDest;
  RTS_SIZE nDestSize;
  const RTS_WCHAR* pwszSrc;
  RTS_RESULT CMUtlWStrCpy;
} cmutlwstrcpy_struct;
typedef struct {
  const char* pszSrc;
  RTS_SIZE nSrcSize;
  RTS_WCHAR* pwszDest;
  RTS_SIZE nDestSize;
  RTS_RESULT CMUtlUtf8ToW;
} cmutlutf8tow_struct;
typedef struct {
  const char* pszStr1;
  const char* pszStr2;
  RTS_I32 CMUtlStrICmp;
} cmutlstricmp_struct;
typedef struct {
  char* pszDest;
  RTS_SIZE nDestSize;
  const char* pszSrc;
  RTS_RESULT CMUtlSafeStrCpy;
} cmutlsafestrcpy_struct;
typedef struct {
  char* pszDest;
  RTS_SIZE nDestSize;
  const char* pszSrc;
  RTS_RESULT CMUtlCWStrCpy;
} cmutlcwstrcpy_struct;
typedef struct {
  RTS_RESULT CMShutDown;
} cmshutdown_struct;
typedef struct {
  RTS_HANDLE hComponent;
  RTS_RESULT CMRemoveComponent;
} cmremovecomponent_struct;
typedef struct {
  RTS_HANDLE hComponent;
  RTS_RESULT CMInitComponent;
} cminitcomponent_struct;
typedef struct {
  RTS_UI32* pulVersion;
  RTS_RESULT CMGetCoreVersion;
} cmgetcoreversion_struct;
typedef struct {
  const char* pszComponent;
  RTS_RESULT* pResult;
  RTS_HANDLE CMGetComponentByName;
} cmgetcomponentbyname_struct;
typedef struct {
  RTS_HANDLE hComponent;
  RTS_RESULT CMExitComponent;
} cmexitcomponent_struct;
typedef struct {
  const char* pszComponent;
  RTS_UI32 ulVersion;
  CMPID* pCmpId;
  RTS_RESULT* pResult;
  RTS_HANDLE CMAddComponent2;
} cmaddcomponent2_struct;
typedef struct {
  const char* pszComponent;
  CMPID CmpId;
  RTS_UI32 ulVersion;
  RTS_RESULT* pResult;
  RTS_HANDLE CMAddComponent;
} cmaddcomponent_struct;

typedef void (*PF_CM_HOOK_OBSERVER)(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2, void* pContext);

#ifdef __cplusplus
extern "C" {
#endif

// The component table of this runtime, in the order of every hook walk.
extern const CMP_STATIC_ENTRY CMStaticComponents[];

// Start-up, hooks and shutdown.
RTS_RESULT CMInit(const char* pszConfigFile, const CMP_STATIC_ENTRY* pStaticComponents);
RTS_RESULT CMInit2(const char* pszConfigFile, const CMP_STATIC_ENTRY* pStaticComponents, RTS_I32 iOptions);
RTS_RESULT CMInit3(const char* pszConfigFile, const CMP_STATIC_ENTRY* pStaticComponents, RTS_UI32 ulOptions,
                   PF_CM_HOOK_OBSERVER pfObserver, void* pObserverContext);
RTS_RESULT CMExit(void);
RTS_RESULT CMCallHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2, RTS_UI32 bReverse);
RTS_RESULT CMCallComponentHook(CMP_LIST_ENTRY* pCmp, RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
RTS_RESULT CMCallHookByFlags(RTS_UI16 usFlagMask, RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
RTS_RESULT CMCallCommCycleHook(RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
RTS_UI32 CMGetCurrentHook(void);
RTS_RESULT CMCheckOperation(CMPID cmpIdOperation, RTS_UI32 ulOperation, CMPID* pCmpIdDenier);

// Exports and imports.
RTS_RESULT CMRegisterApi(const void* pTableOrName, RTS_VOID_FCTPTR pfFunction, RTS_UI32 bExternal,
                         RTS_UI32 ulCmpIdOrSignature);
RTS_RESULT CMRegisterApi2(const char* pszName, RTS_VOID_FCTPTR pfFunction, RTS_UI32 bExternal, RTS_UI32 ulSignature,
                          RTS_UI32 ulVersion);
RTS_RESULT CMImportApi(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulSignature);
RTS_RESULT CMImportApi2(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulFlags, RTS_UI32 ulSignature,
                        RTS_UI32 ulVersion);
RTS_RESULT CMGetApi(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulFlags, RTS_UI32* pulSignature,
                    RTS_UI32* pulVersion);

// Classes and instances.
RTS_HANDLE CMRegisterClass(CMPID cmpId, CLASSID classId);
RTS_HANDLE CMCreateInstance(CLASSID classId, RTS_RESULT* pResult);
RTS_RESULT CMDeleteInstance(CLASSID classId, RTS_HANDLE hInstance);
RTS_RESULT CMDeleteInstance2(RTS_HANDLE hInstance);
RTS_RESULT CMRegisterInstance(CLASSID classId, RTS_UI32 instanceId, RTS_HANDLE hInstance);
RTS_RESULT CMUnregisterInstance(RTS_HANDLE hInstance);
RTS_HANDLE CMGetInstance(CLASSID classId, RTS_UI32 instanceId, RTS_RESULT* pResult);

// The component list.
RTS_HANDLE CMGetComponentByName(const char* pszName, RTS_RESULT* pResult);
RTS_RESULT CMGetCmpId(const char* pszName, CMPID* pCmpId);
CMP_LIST_ENTRY* CMGetComponentById(CMPID cmpId);
RTS_RESULT CMGetComponentName(CMPID cmpId, char* pszName, RTS_SIZE nSize);
RTS_RESULT CMGetCoreVersion(RTS_UI32* pulVersion);
RTS_HANDLE CMGetFirstComponent(RTS_RESULT* pResult);
RTS_HANDLE CMGetNextComponent(RTS_HANDLE hComponent, RTS_RESULT* pResult);
RTS_HANDLE CMGetComponentByIndex(RTS_I32 iIndex);

// One component at run time.
RTS_HANDLE CMLoadComponent(const char* pszName, RTS_RESULT* pResult);
RTS_HANDLE CMLoadComponent2(const char* pszName, RTS_UI16 usFlags, RTS_RESULT* pResult);
RTS_HANDLE CMLoadComponent3(const char* pszName, const char* pszModulePath, RTS_UI16 usFlags, RTS_RESULT* pResult);
RTS_RESULT CMUnloadComponent(RTS_HANDLE hComponent);
RTS_RESULT CMInitComponent(RTS_HANDLE hComponent);
RTS_RESULT CMExitComponent(RTS_HANDLE hComponent);

// Lock wrappers for core code: enter and leave answer ERR_NOT_INITIALISED while
// the component manager is not ready, so code running before CH_INIT_SYSTEM
// runs without locks.
RTS_HANDLE CMSemCreate(RTS_RESULT* pResult);
RTS_RESULT CMSemDelete(RTS_HANDLE hSem);
RTS_RESULT CMSemEnter(RTS_HANDLE hSem);
RTS_RESULT CMSemLeave(RTS_HANDLE hSem);
RTS_RESULT CMNotImplementedStub(void);

// TRUE when the host's types, byte order, packing and GUID texts are as the
// runtime expects, else FALSE (each failure printed and logged).
RTS_BOOL CMBasicChecks(void);

// Exports for IEC code.
void cmunloadcomponent(cmunloadcomponent_struct* p);
void cmloadcomponent(cmloadcomponent_struct* p);
void cmutlwtoutf8(cmutlwtoutf8_struct* p);
void cmutlwstrcpy(cmutlwstrcpy_struct* p);
void cmutlutf8tow(cmutlutf8tow_struct* p);
void cmutlstricmp(cmutlstricmp_struct* p);
void cmutlsafestrcpy(cmutlsafestrcpy_struct* p);
void cmutlcwstrcpy(cmutlcwstrcpy_struct* p);
void cmshutdown(cmshutdown_struct* p);
void cmremovecomponent(cmremovecomponent_struct* p);
void cminitcomponent(cminitcomponent_struct* p);
void cmgetcoreversion(cmgetcoreversion_struct* p);
void cmgetcomponentbyname(cmgetcomponentbyname_struct* p);
void cmexitcomponent(cmexitcomponent_struct* p);
void cmaddcomponent2(cmaddcomponent2_struct* p);
void cmaddcomponent(cmaddcomponent_struct* p);

// The component manager's own entry routine ("CM" needs no table row).
RTS_RESULT CMEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// A function of another component found by name through the component
// manager, null when no component offers it (that component is not part of
// this runtime). Its type is that of the declaration in the neighbour's
// header: CMImportOptional<decltype(&AppGetState)>("AppGetState"), or
// CM_IMPORT_OPTIONAL(AppGetState).
template <typename Function>
Function CMImportOptional(const char* pszName) {
  RTS_VOID_FCTPTR pfFunction = nullptr;
  if (CMGetApi(pszName, &pfFunction, CM_IMPORT_OPTIONAL_FUNCTION, nullptr, nullptr) != ERR_OK) return nullptr;
  return reinterpret_cast<Function>(pfFunction);
}
#define CM_IMPORT_OPTIONAL(function) CMImportOptional<decltype(&function)>(#function)
#endif
