// What the load application declares: one cyclic task that busy-waits a
// fixed share of each cycle on the runtime's clock, so that the core it runs
// on carries a known load.
#pragma once

#include "iec_abi.h"

#define LOAD_TASK_NAME "LoadTask"
#define LOAD_TASK_PRIORITY 10
#define LOAD_TASK_INTERVAL_US 10000u
#define LOAD_TASK_BUSY_US 8000u  // 80 % of each cycle

// The variables (symbol g_load).
typedef struct {
  RTS_UI32 ulCycles;
} LOAD_VARIABLES;

// The runtime's clock read (export systimegetus).
typedef struct {
  RTS_UI64* pUs;
  RTS_RESULT Result;
} LOAD_TIME_RECORD;
