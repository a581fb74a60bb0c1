// The scheduler's stage work, called by its hook in CmpScheduleComponent.cpp.
#pragma once

#include "CmpSchedule.h"

// CH_INIT: the record pool and the settings; CH_INIT2: the events and the
// task group "IEC-Tasks"; CH_EXIT2: every remaining record with its
// operating-system task, the events and the group; CH_EXIT: the pool.
RTS_RESULT SchedInit(void);
RTS_RESULT SchedInit2(void);
RTS_RESULT SchedExit2(void);
RTS_RESULT SchedExit(void);
