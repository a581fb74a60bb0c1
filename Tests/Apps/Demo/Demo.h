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
