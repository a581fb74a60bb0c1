// Generic part of SysSem: the IEC exports.
#include "SysSem.h"

extern "C" {

void syssemcreate(syssemcreate_struct* p) { p->Result = SysSemCreate(p->pResult); }
void syssemdelete(syssemdelete_struct* p) { p->Result = SysSemDelete(p->hSem); }
void syssemtry(syssemtry_struct* p) { p->Result = SysSemTry(p->hSem); }
void syssementer(syssementer_struct* p) { p->Result = SysSemEnter(p->hSem); }
void syssemleave(syssemleave_struct* p) { p->Result = SysSemLeave(p->hSem); }

}  // extern "C"
