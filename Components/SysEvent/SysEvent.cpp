// Generic part of SysEvent: the IEC exports.
#include "SysEvent.h"

extern "C" {

void syseventcreate(syseventcreate_struct* p) { p->Result = SysEventCreate(p->pszName, p->pResult); }
void syseventdelete(syseventdelete_struct* p) { p->Result = SysEventDelete(p->hEvent); }
void syseventset(syseventset_struct* p) { p->Result = SysEventSet(p->hEvent); }
void syseventwait(syseventwait_struct* p) { p->Result = SysEventWait(p->hEvent, p->ulTimeout); }

}  // extern "C"
