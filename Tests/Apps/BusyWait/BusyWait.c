// The busy-wait application: one cyclic task that busy-waits each run cycle
// for the time the test wrote for it (reading the runtime's clock), so that
// its cycles take as long as a test needs, and an entry that returns at
// once. In cycles that only serve the outputs (status bit
// IEC_TASK_STATUS_OUTPUTS_ONLY, the application is stopped) it only counts
// them. The download POU hands the task to the runtime; GlobalInit only
// counts its calls.
#include "BusyWait.h"
#include "iec_app.h"

IEC_EXTERNAL(__sys__setup__tasks, 0, 0);
IEC_EXTERNAL(systimegetus, 0, 0x03051100);

IEC_INFO_TEXT(1, "BusyWait");
IEC_INFO_TEXT(2, "Valdrin test applications");
IEC_INFO_TEXT(4, "1.0.0.0");
IEC_INFO_TEXT(5, "Busy-waits each cycle for a time the test sets");

volatile BUSY_VARIABLES g_busy;
IEC_RETAIN(BUSY_RETAIN, g_pRetain);

static RTS_UI64 NowUs(void) {
  RTS_UI64 us = 0;
  BUSY_TIME_RECORD record = {&us, 0};
  IEC_CALL(systimegetus, &record);
  return us;
}

static void BusyEntry(void* pParams) {
  const IEC_TASK_CALL* pCall = (const IEC_TASK_CALL*)pParams;
  if (pCall->pTaskDesc->usStatus & IEC_TASK_STATUS_OUTPUTS_ONLY) {
    g_busy.ulOutputCycles++;
    return;
  }
  const RTS_UI32 cycle = g_busy.ulCyclesBegun++;
  const RTS_UI32 busy = cycle < BUSY_PLAN_SIZE ? g_busy.aulBusyUs[cycle] : g_busy.ulBusyUs;
  if (g_busy.bFault) {
    g_busy.bFault = 0;
    *(volatile RTS_UI32*)0 = cycle;
  }
  const RTS_UI64 start = NowUs();
  while (NowUs() - start < busy) {
  }
  g_pRetain->ulRunCycles++;
  g_busy.ulCyclesEnded++;
}

// Returns at once.
void BusyQuickEntry(void* pParams) {
  (void)pParams;
  g_busy.ulQuickCalls++;
}

IEC_TASK_DESC g_busyTask = {
    .ulVersion = BUSY_TASK_DESC_VERSION,
    .pszName = BUSY_TASK_NAME,
    .iPriority = BUSY_TASK_PRIORITY,
    .iKind = IEC_TASK_KIND_CYCLIC,
    .bWatchdog = 1,
    .pfEntry = BusyEntry,
    .ulWatchdogSensitivity = BUSY_TASK_WATCHDOG_SENSITIVITY,
    .ulInterval = BUSY_TASK_INTERVAL_US,
    .ulWatchdogTime = BUSY_TASK_WATCHDOG_US,
    .iCore = -1,
};
IEC_TASK(g_busyTask);

static IEC_TASK_DESC* s_apTasks[] = {&g_busyTask};

// Only counts: a reset leaves the plan and the counters as the test wrote
// them.
static void GlobalInit(void* pParams) {
  (void)pParams;
  g_busy.ulGlobalInits++;
}
IEC_ENTRY(GLOBAL_INIT, GlobalInit);

static void DownloadPou(void* pParams) {
  (void)pParams;
  sys__setup__tasks_struct setup = {0, 1, IEC_APPLICATION_NAME, s_apTasks};
  IEC_CALL(__sys__setup__tasks, &setup);
}
IEC_ENTRY(DOWNLOAD_POU, DownloadPou);
