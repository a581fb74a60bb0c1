// Generic part of SysTime: the IEC exports.
#include "SysTime.h"

extern "C" {

void systimegetms(systimegetms_struct* p) { p->Result = SysTimeGetMs(); }
void systimegetus(systimegetus_struct* p) { p->Result = SysTimeGetUs(p->pUs); }
void systimegetns(systimegetns_struct* p) { p->Result = SysTimeGetNs(p->pNs); }

}  // extern "C"
