// The schedule logger "ScheduleLog" (setting EnableLogger): the tick, the
// ends and starts of the tasks' waits and the state of tasks that raise an
// exception, as lines relative in time, kept in memory and written to its
// file when the logger is deleted.
#include <stdarg.h>

#include <atomic>

#include "CMUtils.h"
#include "CmpLog.h"
#include "CmpScheduleInternal.h"
#include "CmpSettings.h"
#include "SysFile.h"

namespace {

constexpr const char* kLoggerName = "ScheduleLog";
constexpr RTS_UI32 kLoggerType = LT_HIGHSPEED | LT_TIMESTAMP_US | LT_DUMP_ON_CLOSE;
constexpr RTS_UI32 kLoggerFilter = 0x7FFFFFFFu;
constexpr RTS_I32 kLoggerEntries = 4000;
constexpr RTS_I32 kLoggerFileSize = 1000000;
constexpr RTS_I32 kLoggerFiles = 1;

std::atomic<RTS_HANDLE> s_logger{RTS_INVALID_HANDLE};

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

}  // namespace

void SchedLogCreate(void) {
  RTS_I32 enable = 0;
  SettgGetIntValue(SCHEDULE_COMPONENT_NAME, "EnableLogger", &enable, 0, 0);
  if (enable != 1 || IsHandle(s_logger.load())) return;
  LOG_OPTIONS options = {};
  CMUtlSafeStrCpy(options.szName, sizeof options.szName, kLoggerName);
  options.bEnable = 1;
  options.uiType = kLoggerType;
  options.uiFilter = kLoggerFilter;
  options.iMaxEntries = kLoggerEntries;
  options.iMaxFileSize = kLoggerFileSize;
  options.iMaxFiles = kLoggerFiles;
  options.pszPath = nullptr;
  RTS_BOOL created = 0;
  RTS_RESULT result = ERR_OK;
  const RTS_HANDLE logger = LogOpenOrCreate(&options, &created, &result);
  if (result != ERR_OK || !IsHandle(logger)) return;
  if (created) LogAddBackend(logger, CLASSID_CSysFile);
  s_logger.store(logger);
}

void SchedLogEnable(void) {
  if (const RTS_HANDLE logger = s_logger.load(); IsHandle(logger)) LogEnable(logger);
}

void SchedLogDelete(void) {
  const RTS_HANDLE logger = s_logger.exchange(RTS_INVALID_HANDLE);
  if (IsHandle(logger)) LogDelete(logger);
}

RTS_HANDLE SchedLogger(void) { return s_logger.load(); }

void SchedLogTrace(RTS_UI32 ulInfoId, const char* pszFormat, ...) {
  const RTS_HANDLE logger = s_logger.load();
  if (!IsHandle(logger)) return;
  va_list args;
  va_start(args, pszFormat);
  LogAddV(logger, CMPID_CmpSchedule, LOG_TIMEREL, ERR_OK, ulInfoId, pszFormat, args);
  va_end(args);
}

void SchedLogWait(const IEC_TASK* pTask, bool bBegin) {
  // With time slicing the logger shows the windows instead.
  if (!IsHandle(s_logger.load()) || SchedSliceOn()) return;
  if (bBegin) SchedLogTrace(9, "    <task>%s</task>: Task end &lt;-", pTask->pTaskDesc->pszName);
  else SchedLogTrace(10, "    <task>%s</task>: Task start-&gt;", pTask->pTaskDesc->pszName);
}
