// The load application: one cyclic task of 10 ms that busy-waits 8 ms of
// each run cycle (reading the runtime's clock), without a watchdog. The
// download POU hands the task to the runtime.
#include "Load.h"
#include "iec_app.h"

IEC_EXTERNAL(__sys__setup__tasks, 0, 0);
IEC_EXTERNAL(systimegetus, 0, 0x03051100);

IEC_INFO_TEXT(1, "Load");
IEC_INFO_TEXT(2, "Valdrin test applications");
IEC_INFO_TEXT(4, "1.0.0.0");
IEC_INFO_TEXT(5, "Busy-waits 80 % of each 10 ms cycle");

volatile LOAD_VARIABLES g_load;

static RTS_UI64 NowUs(void) {
  RTS_UI64 us = 0;
  LOAD_TIME_RECORD record = {&us, 0};
  IEC_CALL(systimegetus, &record);
  return us;
}

static void LoadEntry(void* pParams) {
  const IEC_TASK_CALL* pCall = (const IEC_TASK_CALL*)pParams;
  if (pCall->pTaskDesc->usStatus & IEC_TASK_STATUS_OUTPUTS_ONLY) return;
  const RTS_UI64 start = NowUs();
  while (NowUs() - start < LOAD_TASK_BUSY_US) {
  }
  g_load.ulCycles++;
}

IEC_TASK_DESC g_loadTask = {
    .ulVersion = 3u,
    .pszName = LOAD_TASK_NAME,
    .iPriority = LOAD_TASK_PRIORITY,
    .iKind = IEC_TASK_KIND_CYCLIC,
    .bWatchdog = 0,
    .pfEntry = LoadEntry,
    .ulWatchdogSensitivity = 1u,
    .ulInterval = LOAD_TASK_INTERVAL_US,
    .ulWatchdogTime = LOAD_TASK_INTERVAL_US,
    .iCore = -1,
};
IEC_TASK(g_loadTask);

static IEC_TASK_DESC* s_apTasks[] = {&g_loadTask};

static void DownloadPou(void* pParams) {
  (void)pParams;
  sys__setup__tasks_struct setup = {0, 1, IEC_APPLICATION_NAME, s_apTasks};
  IEC_CALL(__sys__setup__tasks, &setup);
}
IEC_ENTRY(DOWNLOAD_POU, DownloadPou);
