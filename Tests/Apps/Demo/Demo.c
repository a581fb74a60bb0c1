// The demo application: one cyclic task that counts its cycles, copies an
// input byte to an output byte, keeps a retain counter and logs its cycle
// count once a second.
//
// GlobalInit (re)initialises the variables and hands the I/O configuration
// and the task's I/O mapping to the I/O manager; GlobalExit releases them.
// The download POU hands the task to the runtime.
#include "Demo.h"
#include "iec_app.h"

IEC_EXTERNAL(__sys__setup__tasks, 0, 0);
IEC_EXTERNAL(__sys__rts__cycle__2, 0, 0);
IEC_EXTERNAL(iomgrupdateconfiguration2, 0, 0x03051100);
IEC_EXTERNAL(iomgrupdatemapping2, 0, 0x03051100);
IEC_EXTERNAL(iomgrreadinputs, 0, 0x03051100);
IEC_EXTERNAL(iomgrwriteoutputs, 0, 0x03051100);
IEC_EXTERNAL(logadd2, 0, 0x03051100);

IEC_INFO_TEXT(1, "Demo");
IEC_INFO_TEXT(2, "Valdrin test applications");
IEC_INFO_TEXT(4, "1.0.0.0");
IEC_INFO_TEXT(5, "Counts cycles, copies an input byte to an output byte, keeps a retain counter");

DEMO_VARIABLES g_demo;
IEC_RETAIN(DEMO_RETAIN, g_pRetain);

// ---- I/O configuration ------------------------------------------------------

static IO_CONFIG_PARAMETER s_aModuleParameters[2];
static IO_CONFIG_CONNECTOR s_aConnectors[DEMO_NUM_CONNECTORS];
static IO_CHANNEL_MAP s_inputChannel;
static IO_CHANNEL_MAP s_outputChannel;
static IO_CONNECTOR_MAP s_inputConnectorMap;
static IO_CONNECTOR_MAP s_outputConnectorMap;
static IO_TASK_MAP s_aTaskMaps[DEMO_NUM_TASK_MAPS];

// Written field by field, as compiled initialisation code does, so that every
// GlobalInit starts from the compiled values whatever the I/O manager wrote.
static void InitIoConfiguration(void) {
  s_aModuleParameters[0] = (IO_CONFIG_PARAMETER){DEMO_PARAMETER_INPUT, 0, DEMO_TYPE_CLASS_BYTE, 8, 0, 0};
  s_aModuleParameters[1] = (IO_CONFIG_PARAMETER){DEMO_PARAMETER_OUTPUT, 0, DEMO_TYPE_CLASS_BYTE, 8, 0, 0};
  s_aConnectors[0] = (IO_CONFIG_CONNECTOR){DEMO_MODULE_TYPE_ROOT, 0, 0, 0, 0, 0, 0};
  s_aConnectors[1] = (IO_CONFIG_CONNECTOR){DEMO_MODULE_TYPE_IO, 0, 0, 0, 2, s_aModuleParameters, &s_aConnectors[0]};

  s_inputChannel = (IO_CHANNEL_MAP){&s_aModuleParameters[0], &g_demo.byInput, 0, 0, 8, DEMO_TYPE_CLASS_BYTE, 0};
  s_outputChannel = (IO_CHANNEL_MAP){&s_aModuleParameters[1], &g_demo.byOutput, 0, 0, 8, DEMO_TYPE_CLASS_BYTE, 0};
  s_inputConnectorMap = (IO_CONNECTOR_MAP){&s_aConnectors[1], 0, 1, &s_inputChannel};
  s_outputConnectorMap = (IO_CONNECTOR_MAP){&s_aConnectors[1], 0, 1, &s_outputChannel};
  s_aTaskMaps[0] = (IO_TASK_MAP){0, IO_MAP_INPUT, 1, &s_inputConnectorMap};
  s_aTaskMaps[1] = (IO_TASK_MAP){0, IO_MAP_OUTPUT, 1, &s_outputConnectorMap};
}

// ---- The task ---------------------------------------------------------------

static void RunSlots(RTS_HANDLE hTask, RTS_I32 iFirst, RTS_I32 iLast) {
  sys__rts__cycle__2_struct cycle = {iFirst, iLast, hTask};
  IEC_CALL(__sys__rts__cycle__2, &cycle);
}

// "Demo cycles: <count>" through the logger's export; the record is filled
// field by field (a zeroed local of its size would need memset).
static DEMO_LOGADD2_PARAMS s_log;
static void LogCycles(RTS_UI32 ulCycles) {
  s_log.hLogger = 0;
  s_log.CmpId = DEMO_LOG_CMPID;
  s_log.iClassId = 1u;  // information
  s_log.iErrorId = 0;
  s_log.iInfoId = 0;
  const char prefix[] = DEMO_LOG_TEXT;
  RTS_UI32 at = 0;
  for (; prefix[at] != 0; at++) s_log.szInfo[at] = prefix[at];
  char digits[10];
  RTS_UI32 n = 0;
  do {
    digits[n++] = (char)('0' + ulCycles % 10u);
    ulCycles /= 10u;
  } while (ulCycles != 0);
  while (n > 0) s_log.szInfo[at++] = digits[--n];
  s_log.szInfo[at] = 0;
  IEC_CALL(logadd2, &s_log);
}

static void MainTask(void* pParams) {
  IEC_TASK_CALL* pCall = (IEC_TASK_CALL*)pParams;
  RunSlots(pCall->hTask, 0, IEC_SLOT_INPUTS_END - 1);
  iomgrreadinputs_struct inputs = {&s_aTaskMaps[0], 0};
  IEC_CALL(iomgrreadinputs, &inputs);
  RunSlots(pCall->hTask, IEC_SLOT_INPUTS_END, IEC_SLOT_OUTPUTS_BEGIN - 1);

  g_demo.ulCycles++;
  if (g_demo.ulCycles % DEMO_LOG_EVERY_CYCLES == 0) LogCycles(g_demo.ulCycles);
  g_demo.byOutput = g_demo.byInput;
  g_pRetain->ulCounter++;

  RunSlots(pCall->hTask, IEC_SLOT_OUTPUTS_BEGIN, IEC_SLOT_OUTPUTS_END - 1);
  iomgrwriteoutputs_struct outputs = {&s_aTaskMaps[1], 0};
  IEC_CALL(iomgrwriteoutputs, &outputs);
  RunSlots(pCall->hTask, IEC_SLOT_OUTPUTS_END, 0x7FFFFFFF);
}

IEC_TASK_DESC g_mainTask = {
    .ulVersion = DEMO_TASK_DESC_VERSION,
    .pszName = DEMO_TASK_NAME,
    .iPriority = DEMO_TASK_PRIORITY,
    .iKind = IEC_TASK_KIND_CYCLIC,
    .bWatchdog = 1,
    .pfEntry = MainTask,
    .ulWatchdogSensitivity = DEMO_TASK_WATCHDOG_SENSITIVITY,
    .ulInterval = DEMO_TASK_INTERVAL_US,
    .ulWatchdogTime = DEMO_TASK_WATCHDOG_US,
    .bTimeSlicing = 1,
    .iCore = -1,
};
IEC_TASK(g_mainTask);

static IEC_TASK_DESC* s_apTasks[] = {&g_mainTask};

// ---- Entry points -----------------------------------------------------------

static void GlobalInit(void* pParams) {
  const IEC_GLOBAL_INIT_PARAMS* pInit = (const IEC_GLOBAL_INIT_PARAMS*)pParams;
  g_demo.ulCycles = 0;
  g_demo.byInput = 0;
  g_demo.byOutput = 0;
  if (pInit->bInitRetains) g_pRetain->ulCounter = 0;

  InitIoConfiguration();
  iomgrupdateconfiguration2_struct config = {s_aConnectors, DEMO_NUM_CONNECTORS, IEC_APPLICATION_NAME, 0};
  IEC_CALL(iomgrupdateconfiguration2, &config);
  iomgrupdatemapping2_struct mapping = {s_aTaskMaps, DEMO_NUM_TASK_MAPS, IEC_APPLICATION_NAME, 0};
  IEC_CALL(iomgrupdatemapping2, &mapping);
}
IEC_ENTRY(GLOBAL_INIT, GlobalInit);

static void GlobalExit(void* pParams) {
  (void)pParams;
  iomgrupdatemapping2_struct mapping = {0, 0, IEC_APPLICATION_NAME, 0};
  IEC_CALL(iomgrupdatemapping2, &mapping);
  iomgrupdateconfiguration2_struct config = {0, 0, IEC_APPLICATION_NAME, 0};
  IEC_CALL(iomgrupdateconfiguration2, &config);
}
IEC_ENTRY(GLOBAL_EXIT, GlobalExit);

static void DownloadPou(void* pParams) {
  (void)pParams;
  sys__setup__tasks_struct setup = {0, (RTS_I16)(sizeof(s_apTasks) / sizeof(s_apTasks[0])), IEC_APPLICATION_NAME,
                                    s_apTasks};
  IEC_CALL(__sys__setup__tasks, &setup);
}
IEC_ENTRY(DOWNLOAD_POU, DownloadPou);
