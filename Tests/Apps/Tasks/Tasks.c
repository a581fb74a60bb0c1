// The tasks application: one task of each kind, each counting its cycles.
// The cyclic task runs every 2 ms (and loops for ever when told); the event
// task runs once each time its input turns 1; the external-event task runs
// once per post of its external event; the freewheeling task spins in its
// own code for a while each cycle; the status task runs while its input is
// 1. The download POU hands the tasks to the runtime.
#include "Tasks.h"
#include "iec_app.h"

IEC_EXTERNAL(__sys__setup__tasks, 0, 0);

IEC_INFO_TEXT(1, "Tasks");
IEC_INFO_TEXT(2, "Valdrin test applications");
IEC_INFO_TEXT(4, "1.0.0.0");
IEC_INFO_TEXT(5, "One task of each kind");

volatile TASKS_VARIABLES g_tasks;

typedef struct {
  RTS_UI32 bResult;
} CONDITION_PARAMS;

static void CyclicEntry(void* pParams) {
  (void)pParams;
  g_tasks.ulCyclic++;
  if (g_tasks.bLoopForever) {
    g_tasks.ulLoopEntered++;
    for (;;) {
    }
  }
}

static void EventEntry(void* pParams) {
  (void)pParams;
  g_tasks.ulEvent++;
}

// True once for each rising edge of the input.
static void EventCondition(void* pParams) {
  CONDITION_PARAMS* p = (CONDITION_PARAMS*)pParams;
  const RTS_UI32 input = g_tasks.bEventInput;
  p->bResult = input && !g_tasks.bEventPrevious;
  g_tasks.bEventPrevious = input;
}

static void ExternalEntry(void* pParams) {
  (void)pParams;
  g_tasks.ulExternal++;
}

static void FreewheelingEntry(void* pParams) {
  (void)pParams;
  RTS_UI32 value = g_tasks.ulSpinResult;
  for (RTS_UI32 i = 0; i < g_tasks.ulSpinRounds; i++) value = value * 1664525u + 1013904223u;
  g_tasks.ulSpinResult = value;
  g_tasks.ulFreewheeling++;
}

static void StatusEntry(void* pParams) {
  (void)pParams;
  g_tasks.ulStatus++;
}

static void StatusCondition(void* pParams) {
  CONDITION_PARAMS* p = (CONDITION_PARAMS*)pParams;
  p->bResult = g_tasks.bStatusInput != 0;
}

IEC_TASK_DESC g_cyclicTask = {
    .ulVersion = TASKS_DESC_VERSION,
    .pszName = TASKS_CYCLIC_NAME,
    .iPriority = 5,
    .iKind = IEC_TASK_KIND_CYCLIC,
    .bWatchdog = 1,
    .pfEntry = CyclicEntry,
    .ulWatchdogSensitivity = 1,
    .ulInterval = TASKS_CYCLIC_INTERVAL_US,
    .ulWatchdogTime = TASKS_WATCHDOG_US,
    .iCore = -1,
};
IEC_TASK(g_cyclicTask);

IEC_TASK_DESC g_eventTask = {
    .ulVersion = TASKS_DESC_VERSION,
    .pszName = TASKS_EVENT_NAME,
    .iPriority = 6,
    .iKind = IEC_TASK_KIND_EVENT,
    .pfEventCondition = EventCondition,
    .pfEntry = EventEntry,
    .iCore = -1,
};
IEC_TASK(g_eventTask);

IEC_TASK_DESC g_externalTask = {
    .ulVersion = TASKS_DESC_VERSION,
    .pszName = TASKS_EXTERNAL_NAME,
    .iPriority = 7,
    .iKind = IEC_TASK_KIND_EXTERNAL_EVENT,
    .pszExternalEvent = TASKS_EXTERNAL_EVENT,
    .pfEntry = ExternalEntry,
    .iCore = -1,
};
IEC_TASK(g_externalTask);

IEC_TASK_DESC g_freewheelingTask = {
    .ulVersion = TASKS_DESC_VERSION,
    .pszName = TASKS_FREEWHEELING_NAME,
    .iPriority = 20,
    .iKind = IEC_TASK_KIND_FREEWHEELING,
    .pfEntry = FreewheelingEntry,
    .iCore = -1,
};
IEC_TASK(g_freewheelingTask);

IEC_TASK_DESC g_statusTask = {
    .ulVersion = TASKS_DESC_VERSION,
    .pszName = TASKS_STATUS_NAME,
    .iPriority = 8,
    .iKind = IEC_TASK_KIND_STATUS,
    .pfEventCondition = StatusCondition,
    .pfEntry = StatusEntry,
    .iCore = -1,
};
IEC_TASK(g_statusTask);

static IEC_TASK_DESC* s_apTasks[] = {&g_cyclicTask, &g_eventTask, &g_externalTask, &g_freewheelingTask, &g_statusTask};

static void DownloadPou(void* pParams) {
  (void)pParams;
  sys__setup__tasks_struct setup = {0, 5, IEC_APPLICATION_NAME, s_apTasks};
  IEC_CALL(__sys__setup__tasks, &setup);
}
IEC_ENTRY(DOWNLOAD_POU, DownloadPou);
