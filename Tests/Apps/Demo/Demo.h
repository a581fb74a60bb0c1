// What the demo application declares: its task, its I/O configuration and
// the variables through which tests watch it.
#pragma once

#include "iec_abi.h"

#define DEMO_TASK_NAME "MainTask"
#define DEMO_TASK_PRIORITY 1
#define DEMO_TASK_INTERVAL_US 10000u
#define DEMO_TASK_WATCHDOG_US 100000u
#define DEMO_TASK_WATCHDOG_SENSITIVITY 2u
#define DEMO_TASK_DESC_VERSION 4u

// I/O configuration: a root connector with one module of one input byte and
// one output byte.
#define DEMO_MODULE_TYPE_ROOT 0x7001u
#define DEMO_MODULE_TYPE_IO 0x7002u
#define DEMO_PARAMETER_INPUT 1000u
#define DEMO_PARAMETER_OUTPUT 2000u
#define DEMO_NUM_CONNECTORS 2u
#define DEMO_NUM_TASK_MAPS 2u  // inputs, outputs
#define DEMO_TYPE_CLASS_BYTE 2u

// Every this many cycles (one second) the demo logs its cycle count.
#define DEMO_LOG_EVERY_CYCLES 100u
// The component id of its log entries, and their text's start.
#define DEMO_LOG_CMPID 0x1000u
#define DEMO_LOG_TEXT "Demo cycles: "

// The record of the logger's export for IEC code (logadd2).
typedef struct {
  RTS_HANDLE hLogger;  // 0: the standard logger
  RTS_UI32 CmpId;
  RTS_UI32 iClassId;
  RTS_UI32 iErrorId;
  RTS_UI32 iInfoId;
  char szInfo[256];
  RTS_RESULT LogAdd2;
} DEMO_LOGADD2_PARAMS;

// The demo's variables (symbol g_demo).
typedef struct {
  RTS_UI32 ulCycles;  // cycles since GlobalInit
  RTS_UI8 byInput;    // the input byte, copied to byOutput every cycle
  RTS_UI8 byOutput;
} DEMO_VARIABLES;

// Its retain variables (symbol __iec_retain_storage_g_pRetain).
typedef struct {
  RTS_UI32 ulCounter;  // cycles since the retain data were initialised
} DEMO_RETAIN;
