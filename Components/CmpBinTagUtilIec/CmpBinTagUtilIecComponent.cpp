// Component frame of CmpBinTagUtilIec: export table, hook and entry routine.
#include "CMPComponent.h"
#include "CmpBinTagUtilIec.h"

namespace {

// Connects the IEC exports to the component manager. The entry routine hands the hook and the
// export function to CMPInitRecord and does not register the table itself;
// CmpBinTagUtilIecExportFunctions does that when it is called. Every entry of the table carries
// this one version.
constexpr RTS_UI32 kVersion = CM_EXPORT_VERSION;

// A new export needs its declaration in the header, its definition and an entry here, placed
// before CMP_EXPORT_END, which closes the table. The table is static, so its address stays valid
// after registration.
const CMP_EXPORT_ENTRY s_exports[] = {
    CMP_EXPORT(btagwritercreatedynamic, "btagwritercreatedynamic", 0, kVersion),
    CMP_EXPORT(btagwritercreate, "btagwritercreate", 0, kVersion),
    CMP_EXPORT(btagwriterdestroy, "btagwriterdestroy", 0, kVersion),
    CMP_EXPORT(btagwriterinit, "btagwriterinit", 0, kVersion),
    CMP_EXPORT(btagwriterinit2, "btagwriterinit2", 0, kVersion),
    CMP_EXPORT(btagwriterstarttag, "btagwriterstarttag", 0, kVersion),
    CMP_EXPORT(btagwriterappendblob, "btagwriterappendblob", 0, kVersion),
    CMP_EXPORT(btagwriterappendwstring, "btagwriterappendwstring", 0, kVersion),
    CMP_EXPORT(btagwriterappendraw, "btagwriterappendraw", 0, kVersion),
    CMP_EXPORT(btagwriterappendfillbytes, "btagwriterappendfillbytes", 0, kVersion),
    CMP_EXPORT(btagwriterappenddummybytes, "btagwriterappenddummybytes", 0, kVersion),
    CMP_EXPORT(btagwriterendtag, "btagwriterendtag", 0, kVersion),
    CMP_EXPORT(btagwriterswitchbuffer, "btagwriterswitchbuffer", 0, kVersion),
    CMP_EXPORT(btagwriterfinish, "btagwriterfinish", 0, kVersion),
    CMP_EXPORT(btagwritercreatesavepointdynamic, "btagwritercreatesavepointdynamic", 0, kVersion),
    CMP_EXPORT(btagwritercreatesavepoint, "btagwritercreatesavepoint", 0, kVersion),
    CMP_EXPORT(btagwriterrestoresavepoint, "btagwriterrestoresavepoint", 0, kVersion),
    CMP_EXPORT(btagwriterdestroysavepoint, "btagwriterdestroysavepoint", 0, kVersion),
    CMP_EXPORT(btagreadercreatedynamic, "btagreadercreatedynamic", 0, kVersion),
    CMP_EXPORT(btagreadercreate, "btagreadercreate", 0, kVersion),
    CMP_EXPORT(btagreaderdestroy, "btagreaderdestroy", 0, kVersion),
    CMP_EXPORT(btagreaderinit, "btagreaderinit", 0, kVersion),
    CMP_EXPORT(btagreaderpeeknext, "btagreaderpeeknext", 0, kVersion),
    CMP_EXPORT(btagreadermovenext, "btagreadermovenext", 0, kVersion),
    CMP_EXPORT(btagreaderskipcontent, "btagreaderskipcontent", 0, kVersion),
    CMP_EXPORT(btagreadergettagid, "btagreadergettagid", 0, kVersion),
    CMP_EXPORT(btagreadergettaglen, "btagreadergettaglen", 0, kVersion),
    CMP_EXPORT(btagreaderisdatatag, "btagreaderisdatatag", 0, kVersion),
    CMP_EXPORT(btagreadergetcomplexcontent, "btagreadergetcomplexcontent", 0, kVersion),
    CMP_EXPORT(btagreadergetcontent, "btagreadergetcontent", 0, kVersion),
    CMP_EXPORT(btagreadergetstring, "btagreadergetstring", 0, kVersion),
    CMP_EXPORT(btagswapheader, "btagswapheader", 0x5C8E76D6, kVersion),
    CMP_EXPORT_END,
};

}  // namespace

RTS_EXTERN_C RTS_RESULT CmpBinTagUtilIecExportFunctions(void) {
  // The result of the registration goes back to the caller unchanged.
  return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpBinTagUtilIec);
}

// Answers ERR_OK whatever the stage. The handle table needs no setup here, since its zeroed static
// storage already means that all slots are free. The header declares only the other two functions,
// so this one has to stand above the entry routine.
RTS_EXTERN_C RTS_RESULT CmpBinTagUtilIecHook(RTS_UI32 /*ulHook*/, RTS_UINTPTR /*ulParam1*/, RTS_UINTPTR /*ulParam2*/) {
  return ERR_OK;
}

// Both function pointers go in under the same component id that the registration uses, and the
// result of CMPInitRecord is returned as it is.
RTS_EXTERN_C RTS_RESULT CmpBinTagUtilIecEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpBinTagUtilIec, CmpBinTagUtilIecHook, CmpBinTagUtilIecExportFunctions);
}
