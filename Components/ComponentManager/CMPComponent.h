// How a component is written; every component follows this one pattern.
// <Name>.h   CMPID_<Name>, its extern "C" functions, types, constants, event ids
//            with their parameter records, and RTS_RESULT <Name>Entry(CMP_INIT_RECORD*).
// <Name>.cpp #include "CMPComponent.h", then in this order:
//  exports   static const CMP_EXPORT_ENTRY s_exports[] = {CMP_EXPORT(fn, "name",
//            signature, version), ..., CMP_EXPORT_END};  CMP_EXPORT_FUNCTIONS(<Name>, s_exports)
//            (defines <Name>ExportFunctions; without exports leave both out, pass nullptr)
//  hook      RTS_EXTERN_C RTS_RESULT <Name>Hook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1,
//            RTS_UINTPTR ulParam2) { switch (ulHook) { case CH_INIT2: ...; default: return ERR_OK; } }
//            Only its own stages; what an init stage creates, the mirror exit stage frees.
//  entry     RTS_EXTERN_C RTS_RESULT <Name>Entry(CMP_INIT_RECORD* p) {
//              return CMPInitRecord(p, CMPID_<Name>, <Name>Hook, <Name>ExportFunctions); }
//            A class owner also passes create/delete-instance routines and calls
//            CMRegisterClass(CMPID_<Name>, classId) there.
// Sys<Name>  the hook hands every hook to <Name>OSHookFunction, which lives in
//            Platforms/Integrity/Sys/<Name>Integrity.cpp with the other OS calls;
//            CMP_SYS_COMPONENT(<Name>, <Name>ExportFunctions) defines hook and entry.
// Wiring     CMStaticTable.cpp: NONE(<Name>) becomes ENTRY(<Name>).
// Tests      call pure functions directly; when hooks are needed start only those rows:
//            CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpLog), CMP_ROW(<Name>)});
//            (CMTestRuntime.h: optional configuration, shutdown at the end of the scope).
#pragma once

#include "CM.h"

// The version every component of this runtime answers.
#define CMP_VERSION CM_CORE_VERSION

// A row of an export table and the row that ends it.
#define CMP_EXPORT(function, name, signature, version) \
  { reinterpret_cast<RTS_VOID_FCTPTR>(function), name, signature, version }
#define CMP_EXPORT_END \
  { nullptr, nullptr, 0, 0 }

// Defines <Name>ExportFunctions, which registers the table for IEC code.
#define CMP_EXPORT_FUNCTIONS(Name, table) \
  RTS_EXTERN_C RTS_RESULT Name##ExportFunctions(void) { return CMRegisterApi(table, nullptr, 1, CMPID_##Name); }

// A row of a component table for a component of this runtime.
#define CMP_ROW(Name) \
  { #Name, Name##Entry, 0 }

#ifdef __cplusplus
extern "C" {
#endif

// The routines of a component frame that has nothing of its own to offer:
// version 0x03051300, import 0, create-instance 12 and no instance,
// delete-instance 0.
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

// Hook and entry routine of a system component whose hook hands every hook
// to its operating-system part.
#define CMP_SYS_COMPONENT(Name, pfExports)                                                           \
  RTS_EXTERN_C RTS_RESULT Name##Hook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2) { \
    return Name##OSHookFunction(ulHook, ulParam1, ulParam2);                                          \
  }                                                                                                   \
  RTS_EXTERN_C RTS_RESULT Name##Entry(CMP_INIT_RECORD* pInitRecord) {                                 \
    return CMPInitRecord(pInitRecord, CMPID_##Name, Name##Hook, pfExports);                           \
  }
