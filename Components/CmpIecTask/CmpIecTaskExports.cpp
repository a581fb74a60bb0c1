// The exports of the IEC tasks for IEC libraries: creation and deletion,
// the watchdog and scheduling switches, look-ups and the records of
// iectaskgetconfig and iectaskgetinfo.
#include <string.h>

#include "CMUtils.h"
#include "CmpAsyncMgr.h"
#include "CmpIecTaskInternal.h"
#include "CmpSchedule.h"
#include "SysCpuMultiCore.h"
#include "SysTask.h"

namespace {

constexpr RTS_UI32 kDeleteJobPriority = 64;
constexpr RTS_UI32 kDeleteJobReserved = 10;

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// An application record of the application manager (IEC code hands over
// pointers).
APPLICATION* KnownApplication(APPLICATION* pApp) {
  // The pointer is only compared, not followed, until it matches a listed application. Null
  // matches nothing and gives null.
  for (APPLICATION* app = AppGetFirstApp(nullptr); app != nullptr; app = AppGetNextApp(app, nullptr))
    if (app == pApp) return app;
  return nullptr;
}

// An application named by IEC code: the text must end inside some loaded
// application's memory before it is read.
APPLICATION* ApplicationNamed(const char* pszName) {
  // The application whose memory holds the text need not be the one it names: the holder only
  // proves that the text can be read, and the look-up by name then gives the answer.
  APPLICATION* holder = pszName != nullptr ? AppGetApplicationByAreaAddress(pszName, nullptr) : nullptr;
  if (holder == nullptr || !IecTextInAreas(holder, pszName)) return nullptr;
  return AppFindApplicationByName(pszName, nullptr);
}

// Part of a millisecond counts as a whole one: 0 stays 0, 1 and 1000 give 1, 1001 gives 2. The sum
// is taken in 64 bits, as adding 999 to a value near the 32-bit limit would wrap to a small
// number.
RTS_UI32 RoundUpMs(RTS_UI32 ulUs) { return static_cast<RTS_UI32>((static_cast<RTS_UI64>(ulUs) + 999u) / 1000u); }

// Creates the task of a description handed over by IEC code and lets it
// run.
RTS_HANDLE CreateFromIec(APPLICATION* pApp, IEC_TASK_DESC* pDesc, RTS_RESULT* pResult) {
  // The order of the checks matters: the application must be known before its memory areas are
  // consulted, and the description must lie in them before its fields are read.
  APPLICATION* app = KnownApplication(pApp);
  if (app == nullptr || !IecInAreas(app, pDesc, sizeof *pDesc))
    return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  // A cyclic task needs an interval, which 0 does not give; for other kinds the interval is not
  // checked.
  if (pDesc->iKind == IEC_TASK_KIND_CYCLIC && pDesc->ulInterval == 0)
    return CMUtlAnswer(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
  RTS_RESULT result = ERR_OK;
  const RTS_HANDLE task = IecTaskCreate(app, pDesc, &result);
  // ERR_OK without a usable handle is turned into ERR_FAILED, so callers may rely on the handle
  // whenever the result is ERR_OK.
  if (result != ERR_OK || !IsHandle(task)) return CMUtlAnswer(pResult, result != ERR_OK ? result : ERR_FAILED, task);
  IecTaskEnableScheduling(task);
  SchedReleaseTasks(app);
  return CMUtlAnswer(pResult, ERR_OK, task);
}

// The record of a queued delete.
struct DeleteJob {
  // Carries the arguments of a delete from the caller to the job. It lives in a block of
  // hDeleteJobPool, since QueueDelete has returned by the time the job uses it.
  IEC_TASK* pTask;
  RTS_I32 iTimeoutMs;
  // Written when the delete has finished, long after the export may have returned, so the variable
  // must live until then. Null when nobody wants the result.
  RTS_RESULT* pResult;
  RTS_UINTPTR reserved;
};
// With 8-byte pointers the record fills the 32 bytes exactly: 8 for the task, 4 and 4 of padding
// for the timeout, 8 and 8 for the rest. Another field needs larger blocks in the pool.
static_assert(sizeof(DeleteJob) <= 32, "a delete job fits the blocks of its pool");

// The job owns its block and gives it back as the last step, after the result is written; the
// record must not be used past that point.
void RunDeleteJob(void* pParameter) {
  auto* job = static_cast<DeleteJob*>(pParameter);
  const RTS_RESULT result = IecTaskDelete(job->pTask, job->iTimeoutMs);
  if (job->pResult != nullptr) *job->pResult = result;
  MemPoolPutBlock(job);
}

// ERR_CALL_AGAIN means that the delete is queued, not that the task is gone; its outcome arrives
// through pDeleteResult. Other answers mean that no job was queued: ERR_PARAMETER for an invalid
// task, ERR_NO_MEMORY without a free block, ERR_FAILED when the job was refused.
RTS_RESULT QueueDelete(RTS_HANDLE hTask, RTS_UI32 ulTimeoutMs, RTS_UI32* pulState, RTS_RESULT* pDeleteResult,
                       const char* pszJob) {
  if (hTask == RTS_INVALID_HANDLE) return ERR_PARAMETER;
  IEC_TASK* task = IecValidTask(hTask);
  if (task == nullptr) return ERR_PARAMETER;
  RTS_RESULT result = ERR_OK;
  auto* job = static_cast<DeleteJob*>(MemPoolGetBlock2(g_iecTask.hDeleteJobPool, 1, IECTASK_COMPONENT_NAME, &result));
  if (job == nullptr) return ERR_NO_MEMORY;
  *job = DeleteJob{task, static_cast<RTS_I32>(ulTimeoutMs), pDeleteResult, 0};
  ASYNC_TASK_INFO info{pszJob, kDeleteJobPriority, kDeleteJobReserved, RTS_INVALID_HANDLE, 1};
  // The job manager writes the job's state until after the job: only into
  // the caller's variable, which outlives it.
  AsyncAddJob(reinterpret_cast<void*>(RunDeleteJob), job, nullptr, pulState, 0, ASYNC_JOB_TYPE_TASK, 0, &info, &result);
  // A refused job never reaches RunDeleteJob, so the block is returned here; after a successful
  // start it belongs to the job.
  if (result != ERR_OK) {
    MemPoolPutBlock(job);
    return ERR_FAILED;
  }
  return ERR_CALL_AGAIN;
}

}  // namespace

extern "C" {

// Like the other exports it takes one record with the arguments, leaves its answer in Result and
// ignores a null record.
void iectaskcreate(iectaskcreate_struct* p) {
  if (p != nullptr) p->Result = CreateFromIec(p->pApp, p->pTaskDesc, p->pResult);
}

// The group is looked up before the task is created, so an unknown group name leaves no task
// behind. A null or empty name means no binding.
void iectaskcreate2(iectaskcreate2_struct* p) {
  if (p == nullptr) return;
  RTS_HANDLE group = RTS_INVALID_HANDLE;
  if (p->pszTaskGroup != nullptr && p->pszTaskGroup[0] != '\0') {
    group = SysMCFindTaskGroup(p->pszTaskGroup, 1, nullptr);
    if (!IsHandle(group)) {
      p->Result = CMUtlAnswer(p->pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
      return;
    }
  }
  RTS_RESULT result = ERR_OK;
  const RTS_HANDLE task = CreateFromIec(p->pApp, p->pTaskDesc, &result);
  // The binding needs the operating system's task, which is reached through the new task's
  // scheduler entry. If the binding fails, its error is reported together with the handle: the
  // task has been created and remains.
  if (result == ERR_OK && IsHandle(group)) {
    const RTS_HANDLE os = SchedGetOSTask(static_cast<IEC_TASK*>(task)->hSchedTask, nullptr);
    result = SysMCBindTaskToGroup(os, group);
  }
  p->Result = CMUtlAnswer(p->pResult, result, task);
}

// Passes no variables for state or result, so the caller learns only whether the delete was
// queued.
void iectaskdelete2(iectaskdelete2_struct* p) {
  if (p != nullptr) p->Result = QueueDelete(p->hTask, p->ulTimeoutMs, nullptr, nullptr, "DeleteIecTask");
}

// Both variables are written after this call has returned, so the caller must keep them until the
// job is done.
void iectaskdelete3(iectaskdelete3_struct* p) {
  if (p != nullptr)
    p->Result = QueueDelete(p->hTask, p->ulTimeoutMs, p->pulJobState, p->pDeleteResult, "DeleteIecTask3");
}

void iectaskgetcurrent(iectaskgetcurrent_struct* p) {
  if (p != nullptr) p->Result = IecTaskGetCurrent(p->pResult);
}

void iectaskgetinfo2(iectaskgetinfo2_struct* p) {
  if (p == nullptr) return;
  IEC_TASK* task = IecValidTask(p->hTask);
  // Hands out the task's own description, not a copy: its counters go on changing while the task
  // runs.
  p->Result = task != nullptr ? CMUtlAnswer(p->pResult, ERR_OK, task->pTaskDesc)
                              : CMUtlAnswer(p->pResult, ERR_PARAMETER, static_cast<IEC_TASK_DESC*>(nullptr));
}

void iectaskenablewatchdog(iectaskenablewatchdog_struct* p) {
  if (p != nullptr) p->Result = IecTaskEnableWatchdog(p->hTask);
}

void iectaskdisablewatchdog(iectaskdisablewatchdog_struct* p) {
  if (p == nullptr) return;
  IEC_TASK* task = IecValidTask(p->hTask);
  // The cycle's own mark is set besides the general switch, and only for a valid task.
  // iectaskenablewatchdog does not take this mark back itself.
  if (task != nullptr) IecStore(task->bWatchdogOffInCycle, 1u);
  p->Result = IecTaskDisableWatchdog(p->hTask);
}

void iectaskenablewatchdog2(iectaskenablewatchdog2_struct* p) {
  if (p != nullptr) p->Result = IecTaskEnableWatchdog2(static_cast<IEC_TASK*>(p->hTask));
}

void iectaskdisablewatchdog2(iectaskdisablewatchdog2_struct* p) {
  if (p != nullptr) p->Result = IecTaskDisableWatchdog2(static_cast<IEC_TASK*>(p->hTask));
}

void iectaskgetprofiling(iectaskgetprofiling_struct* p) {
  if (p == nullptr) return;
  // Starts as a failure, so a caller that is no valid IEC task gets 0. The question is about the
  // calling task; the record names none.
  RTS_RESULT result = ERR_FAILED;
  IEC_TASK* task = IecValidTask(IecTaskGetCurrent(&result));
  p->Result = result == ERR_OK && task != nullptr ? static_cast<RTS_UI8>(task->pTaskDesc->bProfiling) : 0;
}

void iectaskgetfirst(iectaskgetfirst_struct* p) {
  if (p == nullptr) return;
  // Tested before the name, so that a call made before the task pool exists is answered
  // ERR_NOT_INITIALISED and not as a wrong parameter.
  if (!IsHandle(g_iecTask.hTaskPool)) {
    p->Result = CMUtlAnswer(p->pResult, ERR_NOT_INITIALISED, RTS_INVALID_HANDLE);
    return;
  }
  APPLICATION* app = ApplicationNamed(p->pszApplication);
  p->Result =
      app != nullptr ? IecTaskGetFirst(app, p->pResult) : CMUtlAnswer(p->pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
}

void iectaskgetnext(iectaskgetnext_struct* p) {
  if (p == nullptr) return;
  // The name is resolved anew at each step, so a walk ends with ERR_PARAMETER once its application
  // can't be found any more.
  APPLICATION* app = ApplicationNamed(p->pszApplication);
  p->Result = app != nullptr ? IecTaskGetNext(app, p->hPrevTask, p->pResult)
                             : CMUtlAnswer(p->pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
}

void iectaskgetconfig(iectaskgetconfig_struct* p) {
  if (p == nullptr) return;
  IEC_TASK* task = IecTaskGetDesc(IecTaskGetById(p->ulTaskId, nullptr));
  if (task == nullptr || p->pConfig == nullptr) {
    p->Result = ERR_FAILED;
    return;
  }
  // Filled locally and copied in one go at the end, so a failed call leaves the caller's record
  // untouched. Starting from zeros also supplies the name's terminator.
  IEC_TASK_CONFIG_RECORD record{};
  const IEC_TASK_DESC* desc = task->pTaskDesc;
  // Only the low 8 bits of the id fit: 0x00010003 gives 3, and so does 0x0103.
  record.byTaskIndex = static_cast<RTS_UI8>(task->ulTaskId & 0xFFu);
  record.byPriority = static_cast<RTS_UI8>(desc->iPriority);
  // Microseconds are cut to whole milliseconds: 1500 gives 1, and an interval below 1000 gives 0.
  // The times of iectaskgetinfo are rounded up instead.
  record.ulIntervalMs = desc->ulInterval / 1000u;
  // A longer name is cut so that one zero byte stays behind it; the stored length does not count
  // that byte.
  const size_t length = strnlen(IecTaskName(task), IEC_TASK_CONFIG_NAME_SIZE - 1);
  memcpy(record.szName, IecTaskName(task), length);
  record.ulNameLength = static_cast<RTS_UI32>(length);
  *p->pConfig = record;
  p->Result = ERR_OK;
}

void iectaskgetinfo(iectaskgetinfo_struct* p) {
  if (p == nullptr) return;
  IEC_TASK* task = nullptr;
  if (p->pszTaskName != nullptr) {
    // The search ignores case and covers the tasks of all applications, so where two of them use
    // the same task name, one match is reported.
    task = IecFindValid([&](IEC_TASK* t) { return CMUtlStrICmp(IecTaskName(t), p->pszTaskName) == 0; });
  }
  if (task == nullptr || p->pInfo == nullptr) {
    p->Result = ERR_FAILED;
    return;
  }
  const IEC_TASK_DESC* desc = task->pTaskDesc;
  IEC_TASK_INFO_RECORD record{};
  record.ulCycleCount = IecLoad(desc->ulCycleCount);
  // Rounding up keeps a short cycle visible: 40 us is shown as 1 ms, and 0 is left for a time of
  // zero.
  record.ulLastCycleMs = RoundUpMs(IecLoad(desc->ulLastCycleTime));
  record.ulMinCycleMs = RoundUpMs(IecLoad(desc->ulMinCycleTime));
  record.ulMaxCycleMs = RoundUpMs(IecLoad(desc->ulMaxCycleTime));
  record.ulAverageCycleMs = RoundUpMs(IecLoad(desc->ulAverageCycleTime));
  // The sense is inverted: 1 stands for a task that is not activated.
  record.usNotActivated = IecHasStatus(desc, IEC_TASK_STATUS_ACTIVATED) ? 0 : 1;
  // 1 means that the application runs; every other state, an exception included, gives 2.
  record.usAppState = AppGetState(task->pApp, nullptr) == APP_STATE_RUN ? 1 : 2;
  *p->pInfo = record;
  p->Result = ERR_OK;
}

void iectaskreload(iectaskreload_struct* p) {
  // The timeout becomes signed, so 0xFFFFFFFF arrives as -1, as it does for the queued deletes.
  if (p != nullptr) p->Result = IecTaskReload(p->hTask, static_cast<RTS_I32>(p->ulTimeoutMs), p->pResult);
}

void iectaskenablescheduling(iectaskenablescheduling_struct* p) {
  if (p != nullptr) p->Result = IecTaskEnableScheduling(p->hTask);
}

void iectaskdisablescheduling(iectaskdisablescheduling_struct* p) {
  if (p != nullptr) p->Result = IecTaskDisableScheduling(p->hTask);
}

void iectaskresetstatistics(iectaskresetstatistics_struct* p) {
  if (p != nullptr) p->Result = IecTaskResetStatistics(p->hTask);
}

void iectaskgetdesc(iectaskgetdesc_struct* p) {
  // The answer is the task's IEC_TASK record, not its description, which iectaskgetinfo2 returns.
  if (p != nullptr) p->Result = IecTaskGetDesc(p->hTask);
}

void iectaskgetwatchdoghitcount(iectaskgetwatchdoghitcount_struct* p) {
  if (p == nullptr) return;
  IEC_TASK* task = IecValidTask(p->hTask);
  // A larger buffer is accepted and its rest left as it is; a smaller one is refused without a
  // partial copy.
  if (task == nullptr || p->pbyBuffer == nullptr || p->ulBufferSize < sizeof(IECTASK_WATCHDOG_HITS)) {
    p->Result = ERR_PARAMETER;
    return;
  }
  // The two counters are loaded one after the other, so an overrun in between may show in the
  // second only.
  const IECTASK_WATCHDOG_HITS hits{IecLoad(task->ulMaxConsecutiveOverruns), IecLoad(task->ulTotalOverruns)};
  // Copied bytewise, because the caller's byte buffer need not be aligned for the structure.
  memcpy(p->pbyBuffer, &hits, sizeof hits);
  p->Result = ERR_OK;
}

}  // extern "C"
