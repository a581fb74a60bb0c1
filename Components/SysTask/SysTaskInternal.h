// What the files of SysTask share: the stage work of the component's hook
// and the count of the task table.
#pragma once

#include "SysTask.h"

// CH_INIT2 creates the component's events, CH_EXIT2 deletes them.
RTS_RESULT SysTaskCreateEvents(void);
RTS_RESULT SysTaskDeleteEvents(void);
// CH_INIT_SYSTEM2 creates the task table and the pool of per-task values;
// CH_EXIT_SYSTEM2 releases the records made for foreign threads and deletes
// both pools.
RTS_RESULT SysTaskInitSystem2(void);
RTS_RESULT SysTaskExitSystem2(void);

// Number of records in the task table.
RTS_UI32 SysTaskRecordCount(void);
