// Free-running tick in milliseconds, microseconds and nanoseconds: the time
// base for time-outs, cycle times and statistics. It never jumps when the
// real-time clock is set.
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_SysTime 0x00000115

#ifdef __cplusplus
extern "C" {
#endif

// Milliseconds, truncated to 32 bits (wraps after about 49.7 days; compare
// differences).
RTS_UI32 SysTimeGetMs(void);
// ERR_OK, or ERR_PARAMETER for a null pointer.
RTS_RESULT SysTimeGetUs(RTS_UI64* pUs);
RTS_RESULT SysTimeGetNs(RTS_UI64* pNs);

// Parameter records of the IEC exports: the arguments in order, the result
// in the last field.
typedef struct {
  RTS_UI32 Result;
} systimegetms_struct;

typedef struct {
  RTS_UI64* pUs;
  RTS_RESULT Result;
} systimegetus_struct;

typedef struct {
  RTS_UI64* pNs;
  RTS_RESULT Result;
} systimegetns_struct;

// IEC exports, all with signature 0 and version CM_EXPORT_VERSION.
void systimegetms(systimegetms_struct* p);
void systimegetus(systimegetus_struct* p);
void systimegetns(systimegetns_struct* p);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT SysTimeEntry(CMP_INIT_RECORD* pInitRecord);
