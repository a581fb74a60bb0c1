// Component frame of SysInternalLib: export table, hook and entry routine.
#include "CMPComponent.h"
#include "SysInternalLib.h"
#include "SysInternalLibInternal.h"

// Connects the library's functions to the component manager. The manager gets SysInternalLibEntry,
// which hands over the component id, the hook and the export routine; the export routine registers
// this table, and the hook passes the start and stop stages on to the library's own stage
// functions. Each row binds a function to the text by which IEC code finds it, followed by
// signature and version, so a renamed function still needs its old text here. The record type is
// not part of a row, and a caller has to pass the one declared for that function. CMP_EXPORT_END
// must stay last.
static const CMP_EXPORT_ENTRY s_exports[] = {CMP_EXPORT(__memcopy, "__memcopy", 0, 0),
                                             CMP_EXPORT(__memset, "__memset", 0, 0),
                                             CMP_EXPORT(__stringcompare, "__stringcompare", 0, 0),
                                             CMP_EXPORT(__wstringcompare, "__wstringcompare", 0, 0),
                                             CMP_EXPORT(get__time, "get__time", 0, 0),
                                             CMP_EXPORT(get__ltime, "get__ltime", 0, 0),
                                             CMP_EXPORT(exchange__and__add, "exchange__and__add", 0, 0),
                                             CMP_EXPORT(test__and__set, "test__and__set", 0, 0),
                                             CMP_EXPORT(compare__and__swap, "compare__and__swap", 0, 0),
                                             CMP_EXPORT(real32__div, "real32__div", 0, 0),
                                             CMP_EXPORT(real64__div, "real64__div", 0, 0),
                                             CMP_EXPORT(real32__tan, "real32__tan", 0, 0),
                                             CMP_EXPORT(real32__sin, "real32__sin", 0, 0),
                                             CMP_EXPORT(real32__cos, "real32__cos", 0, 0),
                                             CMP_EXPORT(real32__atan, "real32__atan", 0, 0),
                                             CMP_EXPORT(real32__asin, "real32__asin", 0, 0),
                                             CMP_EXPORT(real32__acos, "real32__acos", 0, 0),
                                             CMP_EXPORT(real32__ln, "real32__ln", 0, 0),
                                             CMP_EXPORT(real32__log, "real32__log", 0, 0),
                                             CMP_EXPORT(real32__exp, "real32__exp", 0, 0),
                                             CMP_EXPORT(real32__sqrt, "real32__sqrt", 0, 0),
                                             CMP_EXPORT(real32__expt, "real32__expt", 0, 0),
                                             CMP_EXPORT(real64__tan, "real64__tan", 0, 0),
                                             CMP_EXPORT(real64__sin, "real64__sin", 0, 0),
                                             CMP_EXPORT(real64__cos, "real64__cos", 0, 0),
                                             CMP_EXPORT(real64__atan, "real64__atan", 0, 0),
                                             CMP_EXPORT(real64__asin, "real64__asin", 0, 0),
                                             CMP_EXPORT(real64__acos, "real64__acos", 0, 0),
                                             CMP_EXPORT(real64__ln, "real64__ln", 0, 0),
                                             CMP_EXPORT(real64__log, "real64__log", 0, 0),
                                             CMP_EXPORT(real64__sqrt, "real64__sqrt", 0, 0),
                                             CMP_EXPORT(real64__expt, "real64__expt", 0, 0),
                                             CMP_EXPORT(int64__div, "int64__div", 0, 0),
                                             CMP_EXPORT(uint64__div, "uint64__div", 0, 0),
                                             CMP_EXPORT(int64__mod, "int64__mod", 0, 0),
                                             CMP_EXPORT(uint64__mod, "uint64__mod", 0, 0),
                                             CMP_EXPORT(int32__div, "int32__div", 0, 0),
                                             CMP_EXPORT(uint32__div, "uint32__div", 0, 0),
                                             CMP_EXPORT(int32__mod, "int32__mod", 0, 0),
                                             CMP_EXPORT(uint32__mod, "uint32__mod", 0, 0),
                                             CMP_EXPORT(uint64__shl, "uint64__shl", 0, 0),
                                             CMP_EXPORT(uint64__shr, "uint64__shr", 0, 0),
                                             CMP_EXPORT(real32__to__any32, "real32__to__any32", 0, 0),
                                             CMP_EXPORT(real64__to__any32, "real64__to__any32", 0, 0),
                                             CMP_EXPORT(int64__to__any32, "int64__to__any32", 0, 0),
                                             CMP_EXPORT(real32__to__any64, "real32__to__any64", 0, 0),
                                             CMP_EXPORT(real64__to__any64, "real64__to__any64", 0, 0),
                                             CMP_EXPORT(any32__to__real32, "any32__to__real32", 0, 0),
                                             CMP_EXPORT(any32__to__real64, "any32__to__real64", 0, 0),
                                             CMP_EXPORT(any64__to__real32, "any64__to__real32", 0, 0),
                                             CMP_EXPORT(any64__to__real64, "any64__to__real64", 0, 0),
                                             CMP_EXPORT(any32__to__int64, "any32__to__int64", 0, 0),
                                             CMP_EXPORT(int64__atomicread, "int64__atomicread", 0, 0),
                                             CMP_EXPORT(real64__atomicread, "real64__atomicread", 0, 0),
                                             CMP_EXPORT(int64__atomicwrite, "int64__atomicwrite", 0, 0),
                                             CMP_EXPORT(real64__atomicwrite, "real64__atomicwrite", 0, 0),
                                             CMP_EXPORT(trycatch, "trycatch", 0, 0),
                                             CMP_EXPORT(systimelock, "systimelock", 0x9F97092C, CM_EXPORT_VERSION),
                                             CMP_EXPORT(systimeunlock, "systimeunlock", 0x46CB8107, CM_EXPORT_VERSION),
                                             CMP_EXPORT(systimeset, "systimeset", 0xED35B558, CM_EXPORT_VERSION),
                                             CMP_EXPORT(systimeunset, "systimeunset", 0xB274556B, CM_EXPORT_VERSION),
                                             CMP_EXPORT_END};
// Handed to CMPInitRecord as a callback by SysInternalLibEntry. Its result is that of the
// registration, so a failure to register reaches the caller and is not swallowed here.
RTS_EXTERN_C RTS_RESULT SysInternalLibExportFunctions(void) {
  // No row count is passed, which is why the table carries its end mark. The component id names
  // the owner of the entries and has to be the one given in SysInternalLibEntry.
  return CMRegisterApi(s_exports, nullptr, 1, CMPID_SysInternalLib);
}

// Called once per stage with the stage in ulHook; the two further parameters have no name because
// no stage here uses them. A result other than ERR_OK from a stage function is returned unchanged.
RTS_EXTERN_C RTS_RESULT SysInternalLibHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    // The time control is cleared in the first of the stages handled here, so that get__time
    // starts without a freeze or shift left from an earlier run in the same process.
    case CH_INIT:
      return SysInternalLibInit();
    case CH_INIT3:
      return SysInternalLibInit3();
    // The counterpart of CH_INIT3: what was registered there is given back here, while CH_INIT has
    // no counterpart because clearing the time control leaves nothing to release.
    case CH_EXIT3:
      return SysInternalLibExit3();
    // Stages without work for this library must answer ERR_OK, since they are no failure.
    default:
      return ERR_OK;
  }
}

// Does no work of the library itself: it only describes the component, and the initialisation
// follows through the hook. A new stage therefore belongs in SysInternalLibHook and a new IEC
// function in s_exports, not here.
RTS_EXTERN_C RTS_RESULT SysInternalLibEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_SysInternalLib, SysInternalLibHook, SysInternalLibExportFunctions);
}
