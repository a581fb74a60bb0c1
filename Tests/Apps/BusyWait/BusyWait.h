// What the busy-wait application declares: its task, which busy-waits each
// cycle for a time the test writes into the variables, and the variables
// through which tests drive and watch it.
#pragma once

#include "iec_abi.h"

#define BUSY_TASK_NAME "BusyTask"
#define BUSY_TASK_PRIORITY 10
#define BUSY_TASK_INTERVAL_US 50000u
#define BUSY_TASK_WATCHDOG_US 10000u
#define BUSY_TASK_WATCHDOG_SENSITIVITY 3u
#define BUSY_TASK_DESC_VERSION 3u

// Cycles with a busy time of their own.
#define BUSY_PLAN_SIZE 16u
// Room in the data area for what tests lay out there themselves
// (descriptions, names, histograms).
#define BUSY_SCRATCH_SIZE 8192u

// The variables (symbol g_busy).
typedef struct {
  RTS_UI32 aulBusyUs[BUSY_PLAN_SIZE];  // the busy time of run cycle i in µs
  RTS_UI32 ulBusyUs;                   // that of every run cycle after the plan
  RTS_UI32 ulCyclesBegun;              // run cycles begun
  RTS_UI32 ulCyclesEnded;              // run cycles ended
  RTS_UI32 ulOutputCycles;             // outputs-only cycles (application stopped)
  RTS_UI32 bFault;                     // 1: the next run cycle writes through a null pointer
  RTS_UI32 ulQuickCalls;               // calls of BusyQuickEntry
  RTS_UI32 ulGlobalInits;              // calls of GlobalInit (at each warm or cold reset)
  RTS_UI64 aullScratch[BUSY_SCRATCH_SIZE / 8u];
} BUSY_VARIABLES;

// Its retain variables (symbol __iec_retain_storage_g_pRetain).
typedef struct {
  RTS_UI32 ulRunCycles;
} BUSY_RETAIN;

// The runtime's clock read (export systimegetus).
typedef struct {
  RTS_UI64* pUs;
  RTS_RESULT Result;
} BUSY_TIME_RECORD;
