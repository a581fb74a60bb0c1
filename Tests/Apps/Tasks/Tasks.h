// What the tasks application declares: one task of each kind, the
// variables through which tests drive and watch them, and the name of the
// external event its external-event task waits for.
#pragma once

#include "iec_abi.h"

#define TASKS_CYCLIC_NAME "CyclicTask"
#define TASKS_EVENT_NAME "EventTask"
#define TASKS_EXTERNAL_NAME "ExternalTask"
#define TASKS_FREEWHEELING_NAME "FreewheelingTask"
#define TASKS_STATUS_NAME "StatusTask"
#define TASKS_EXTERNAL_EVENT "TasksExternalEvent"

#define TASKS_CYCLIC_INTERVAL_US 2000u
#define TASKS_WATCHDOG_US 100000u
#define TASKS_DESC_VERSION 3u

// The variables (symbol g_tasks).
typedef struct {
  RTS_UI32 ulCyclic;  // cycles of each task
  RTS_UI32 ulEvent;
  RTS_UI32 ulExternal;
  RTS_UI32 ulFreewheeling;
  RTS_UI32 ulStatus;
  RTS_UI32 bEventInput;     // the event task runs once each time this turns 1
  RTS_UI32 bEventPrevious;  // the input as its condition saw it last
  RTS_UI32 bStatusInput;    // the status task runs while this is 1
  RTS_UI32 ulSpinRounds;    // rounds of pure IEC arithmetic in every freewheeling cycle
  RTS_UI32 ulSpinResult;
  RTS_UI32 bLoopForever;   // 1: the next cyclic cycle never ends (no call out, no safe point)
  RTS_UI32 ulLoopEntered;  // cycles that began the endless loop
} TASKS_VARIABLES;
