// Scheduler: the tick task, time slicing, processor-load and watchdog
// supervision of the IEC tasks.
//
// The scheduler is not built yet. This header holds the functions that other
// components look up by name through the component manager (CMGetApi with
// CM_IMPORT_OPTIONAL_FUNCTION), so that a runtime without it still runs.
// Nothing defines them yet; call them only through such a lookup.
#pragma once

#include "CM.h"
#include "RtsTypes.h"

#define CMPID_CmpSchedule 0x19u

#ifdef __cplusplus
extern "C" {
#endif

// Average PLC load of all cores in percent; 0 with ERR_NOT_INITIALISED while it
// is not measured.
RTS_UI32 SchedGetProcessorLoad(RTS_RESULT* pResult);
// The load of one core; a result other than ERR_OK for a core the scheduler
// does not know.
RTS_UI32 SchedGetProcessorLoadOfCore(RTS_I32 iCore, RTS_RESULT* pResult);

#ifdef __cplusplus
}
#endif
