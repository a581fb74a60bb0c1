// How a component is written; every component follows this one pattern.
//
// Files of Components/<Name>/:
//  <Name>.h           CMPID_<Name>, its functions (extern "C"), types,
//                     constants, event ids with their parameter records, the
//                     parameter records of its IEC exports, and
//                     RTS_EXTERN_C RTS_RESULT <Name>Entry(CMP_INIT_RECORD*).
//  <Name>Internal.h   what the component's own files share and nobody else
//                     sees (the build publishes every header but these).
//  <Name>.cpp, ...    the functions.
//  <Name>Component.cpp  the frame, in this order and written out, so that
//                     every symbol in a backtrace can be found with grep:
//    exports  static const CMP_EXPORT_ENTRY s_exports[] = {CMP_EXPORT(fn,
//             "name", signature, version), ..., CMP_EXPORT_END};
//             RTS_EXTERN_C RTS_RESULT <Name>ExportFunctions(void) {
//               return CMRegisterApi(s_exports, nullptr, 1, CMPID_<Name>); }
//             (without exports both are left out and nullptr is passed)
//    hook     RTS_EXTERN_C RTS_RESULT <Name>Hook(RTS_UI32 ulHook, RTS_UINTPTR,
//             RTS_UINTPTR) { switch (ulHook) { case CH_INIT2: return
//             <Prefix>Init2(); ... default: return ERR_OK; } }
//             Each stage it handles calls one function of the component
//             (declared in <Name>Internal.h); what an init stage creates,
//             the mirror exit stage frees.
//    entry    RTS_EXTERN_C RTS_RESULT <Name>Entry(CMP_INIT_RECORD* p) {
//               return CMPInitRecord(p, CMPID_<Name>, <Name>Hook,
//                                    <Name>ExportFunctions); }
//             A class owner also passes its create/delete-instance routines
//             and calls CMRegisterClass(CMPID_<Name>, classId) there.
//  tests/             its unit tests.
// Sys<Name>: the operating-system part lives in
//   Platforms/Integrity/Sys/Sys<Name>Integrity.cpp and calls only the kernel
//   services of INTEGRITY.h and the platform library (kel*), never Linux
//   (scripts/check-fence). Where the OS part has stage work of its own, the
//   hook calls Sys<Name>OSHookFunction.
// Wiring: CMStaticTable.cpp: NONE(<Name>) becomes ENTRY(<Name>).
// Shared helpers: CMUtlSetResult/CMUtlAnswer (CMUtils.h) for out-parameter
//   results; SysSemScope (SysSem.h) holds a semaphore for a scope, and a lock
//   needed before the components start is a static SYSSEM_LOCK
//   (SysSemInline.h) used through its address; MemPoolScope (CmpMemPool.h)
//   holds a pool's lock. std::mutex, std::thread and the like are host calls
//   and are never used above the fence. Service handlers start and finish
//   with ServerRequestBegin/ServerRequestFinish and check rights with
//   ServerRequestHasRights (CmpSrv.h).
// Running out of memory: failures are result codes, never exceptions, and
//   that holds for an allocation failure too. A function that is called
//   across a C boundary (an export for IEC code, a service handler, an
//   interface routine, an event callback, a hook) and whose work builds
//   std::string, std::vector or std::shared_ptr runs that work through
//   CMUtlCatchNoMemory (CMUtils.h), once, at the boundary (or in the one
//   helper that all its boundaries share): std::bad_alloc becomes
//   ERR_NO_MEMORY, or the failure the function answers otherwise (FALSE for
//   an access check, no handle for an open, the result through pResult); a
//   callback without an answer ends its work there. The work holds its locks
//   in scope objects (SysSemScope, MemPoolScope), so that none stays taken
//   behind it. Work that needs no heap uses fixed arrays and cannot fail so.
// Tests: call pure functions directly; when hooks are needed start only the
//   rows a test needs: CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpLog),
//   CMP_ROW(<Name>)}); on a simulated device of its own (TestDevice.h), both
//   in Tests/Support/.
#pragma once

#include "CM.h"

// The version every component of this runtime answers.
#define CMP_VERSION CM_CORE_VERSION

// A row of an export table and the row that ends it.
#define CMP_EXPORT(function, name, signature, version) \
  { reinterpret_cast<RTS_VOID_FCTPTR>(function), name, signature, version }
#define CMP_EXPORT_END \
  { nullptr, nullptr, 0, 0 }

// A row of a component table for a component of this runtime.
#define CMP_ROW(Name) \
  { #Name, Name##Entry, 0 }

#ifdef __cplusplus
extern "C" {
#endif

// The routines of a component frame that has nothing of its own to offer:
// version CMP_VERSION, import ERR_OK, create-instance ERR_NOT_IMPLEMENTED and
// no instance, delete-instance ERR_OK.
RTS_UI32 CMPGetVersion(void);
RTS_RESULT CMPImportFunctions(void);
RTS_HANDLE CMPCreateNoInstance(CLASSID classId, RTS_RESULT* pResult);
RTS_RESULT CMPDeleteNoInstance(RTS_HANDLE hInstance);

#ifdef __cplusplus
}

// Fills words 0 to 6 of the init record. Words 7 to 14 (the component
// manager's services) need not be kept: components call CM.h directly.
inline RTS_RESULT CMPInitRecord(CMP_INIT_RECORD* pInitRecord, CMPID cmpId, PF_HOOK_FUNCTION pfHook,
                                PF_EXPORT_FUNCTIONS pfExports = nullptr,
                                PF_CREATE_INSTANCE pfCreateInstance = CMPCreateNoInstance,
                                PF_DELETE_INSTANCE pfDeleteInstance = CMPDeleteNoInstance,
                                PF_IMPORT_FUNCTIONS pfImports = CMPImportFunctions) {
  if (pInitRecord == nullptr) return ERR_PARAMETER;
  pInitRecord->CmpId = cmpId;
  pInitRecord->pfExportFunctions = pfExports;
  pInitRecord->pfImportFunctions = pfImports;
  pInitRecord->pfGetVersion = CMPGetVersion;
  pInitRecord->pfCreateInstance = pfCreateInstance;
  pInitRecord->pfDeleteInstance = pfDeleteInstance;
  pInitRecord->pfHookFunction = pfHook;
  return ERR_OK;
}
#endif
