// The IEC exports of SysCpuMultiCore: one parameter record each, the result
// in its last field.
#include "SysCpuMultiCore.h"

extern "C" {

// Adapts calls that pass a single record pointer to the C interface: a wrapper takes the arguments
// from the record, calls the matching SysMC function and stores its return value in Result. The
// record must be valid, as it is dereferenced at once. Where Result carries a core set, a count or
// a core, the error code travels through pResult instead.
void sysmcbdalloc(sysmcbdalloc_struct* p) { p->Result = SysMCBDAlloc(p->pResult); }
void sysmcbdfree(sysmcbdfree_struct* p) { p->Result = SysMCBDFree(p->pCoreSet); }
void sysmcbdcount(sysmcbdcount_struct* p) { p->Result = SysMCBDCount(p->pCoreSet, p->pResult); }
void sysmcbdisset(sysmcbdisset_struct* p) { p->Result = SysMCBDIsSet(p->pCoreSet, p->ulCore); }
void sysmcbdgetfirstid(sysmcbdgetfirstid_struct* p) { p->Result = SysMCBDGetFirstID(p->pCoreSet, p->pResult); }
void sysmcbdgetnextid(sysmcbdgetnextid_struct* p) {
  p->Result = SysMCBDGetNextID(p->pCoreSet, p->ulPrevious, p->pResult);
}
void sysmcgetload(sysmcgetload_struct* p) { p->Result = SysMCGetLoad(p->iCore, p->pbyLoad); }
void sysmcgetnumofcores(sysmcgetnumofcores_struct* p) { p->Result = SysMCGetNumOfCores(p->pResult); }
void sysmcgetprocessbinding(sysmcgetprocessbinding_struct* p) {
  p->Result = SysMCGetProcessBinding(p->hProcess, p->pCoreSet);
}
void sysmcgettaskbinding(sysmcgettaskbinding_struct* p) { p->Result = SysMCGetTaskBinding(p->hTask, p->pCoreSet); }

}  // extern "C"
