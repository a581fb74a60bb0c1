// The poster application: its cyclic task registers the external event of
// the tasks application in its first cycle and then posts it once per
// cycle while fewer posts were made than asked for.
#include "Poster.h"
#include "../Tasks/Tasks.h"
#include "iec_app.h"

IEC_EXTERNAL(__sys__setup__tasks, 0, 0);
IEC_EXTERNAL(schedregisterexternalevent, 0xf3a15aa7, 0x03051100);
IEC_EXTERNAL(schedpostexternalevent, 0x8f2a57b0, 0x03051100);

IEC_INFO_TEXT(1, "Poster");
IEC_INFO_TEXT(2, "Valdrin test applications");
IEC_INFO_TEXT(4, "1.0.0.0");
IEC_INFO_TEXT(5, "Posts the external event of the tasks application");

volatile POSTER_VARIABLES g_poster;

typedef struct {
  const char* pszName;
  // The result code comes back through this pointer, while Result below takes the event handle.
  RTS_RESULT* pResult;
  RTS_HANDLE Result;
} REGISTER_PARAMS;
typedef struct {
  RTS_HANDLE hEvent;
  RTS_RESULT Result;
} POST_PARAMS;

static void PosterEntry(void* pParams) {
  (void)pParams;
  // A handle of 0 means not registered yet, so a registration that answers 0 is tried again in the
  // next cycle; no post is made in a registering cycle.
  if (g_poster.hEvent == 0) {
    RTS_RESULT result = 1;
    REGISTER_PARAMS reg = {TASKS_EXTERNAL_EVENT, &result, 0};
    IEC_CALL(schedregisterexternalevent, &reg);
    g_poster.ulRegisterResult = (RTS_UI32)result;
    g_poster.hEvent = reg.Result;
    return;
  }
  // Both counters are running totals: with ulRequested 3 and ulPosted 0, three cycles post and the
  // fourth returns here; raising ulRequested to 5 then brings two more.
  if (g_poster.ulPosted >= g_poster.ulRequested) return;
  POST_PARAMS post = {g_poster.hEvent, 1};
  IEC_CALL(schedpostexternalevent, &post);
  g_poster.ulPostResult = (RTS_UI32)post.Result;
  // Counts the attempt whatever ulPostResult says, so a failed post is not repeated.
  g_poster.ulPosted++;
}

IEC_TASK_DESC g_posterTask = {
    .ulVersion = 3,
    .pszName = POSTER_TASK_NAME,
    .iPriority = 3,
    .iKind = IEC_TASK_KIND_CYCLIC,
    .pfEntry = PosterEntry,
    .ulInterval = POSTER_INTERVAL_US,
    .iCore = -1,
};
IEC_TASK(g_posterTask);

static IEC_TASK_DESC* s_apTasks[] = {&g_posterTask};

static void DownloadPou(void* pParams) {
  (void)pParams;
  // The 1 is the number of entries in s_apTasks and must change with it.
  sys__setup__tasks_struct setup = {0, 1, IEC_APPLICATION_NAME, s_apTasks};
  IEC_CALL(__sys__setup__tasks, &setup);
}
IEC_ENTRY(DOWNLOAD_POU, DownloadPou);
