// The IEC exports of SysTask: one parameter record each, the result in its
// last field.
#include "SysTask.h"

#include "SysCpuMultiCore.h"

namespace {
// Lets IEC code call the task functions: each export takes its arguments from the caller's record,
// calls the C function of the same purpose and stores the answer in Result. The exports don't
// check the record pointer, so it must not be null, and they leave the checking of arguments to
// the called functions. Creation does more: it binds the task to the IEC group and reads the body
// through a pointer to a function pointer, where a null outer pointer becomes a null entry instead
// of being followed.
PFSYS_TASK_ENTRY EntryOf(PFSYS_TASK_ENTRY* ppfEntry) { return ppfEntry ? *ppfEntry : nullptr; }
}  // namespace

extern "C" {

void systaskcreate(systaskcreate_struct* p) {
  RTS_RESULT result;
  RTS_HANDLE hTask = SysTaskCreateInGroup(p->pszName, SYSMC_TASKGROUP_IEC, EntryOf(p->ppfEntry), p->pParam,
                                          p->ulPriority, p->ulInterval, p->ulStackSize, p->pfExceptionHandler, &result);
  // The handle is stored before the resume, so a body that reads this variable finds its own
  // handle there. It is written after a failed creation too.
  if (p->phTask) *p->phTask = hTask;
  if (result == ERR_OK) SysTaskResume(hTask);
  // Tells of the creation alone; the answer of SysTaskResume is not passed on.
  p->Result = result;
}

// The task stays waiting until the caller resumes it. Result carries the handle here, and the
// error code goes through pResult.
void systaskcreate2(systaskcreate2_struct* p) {
  p->Result = SysTaskCreateInGroup(p->pszName, SYSMC_TASKGROUP_IEC, EntryOf(p->ppfEntry), p->pParam, p->ulPriority,
                                   p->ulInterval, p->ulStackSize, p->pfExceptionHandler, p->pResult);
}

void systaskexit(systaskexit_struct* p) { p->Result = SysTaskExit(p->hTask, p->ulTimeoutMs); }
void systasksetexit(systasksetexit_struct* p) { p->Result = SysTaskSetExit(p->hTask); }
void systaskautoreleaseonexit(systaskautoreleaseonexit_struct* p) { p->Result = SysTaskAutoReleaseOnExit(p->hTask); }
void systaskdestroy(systaskdestroy_struct* p) { p->Result = SysTaskDestroy(p->hTask); }
void systasksuspend(systasksuspend_struct* p) { p->Result = SysTaskSuspend(p->hTask); }
void systaskresume(systaskresume_struct* p) { p->Result = SysTaskResume(p->hTask); }
// SysTaskEnd does not return for a valid handle, so Result is written only when the handle is
// invalid.
void systaskend(systaskend_struct* p) { p->Result = SysTaskEnd(p->hTask, p->ulExitCode); }
void systaskwaitsleep(systaskwaitsleep_struct* p) { p->Result = SysTaskWaitSleep(p->hTask, p->ulMilliseconds); }
void systaskwaitsleepus(systaskwaitsleepus_struct* p) { p->Result = SysTaskWaitSleepUs(p->hTask, p->pullMicroseconds); }
void systaskwaitinterval(systaskwaitinterval_struct* p) { p->Result = SysTaskWaitInterval(p->hTask); }
void systaskjoin(systaskjoin_struct* p) { p->Result = SysTaskJoin(p->hTask, p->ulTimeoutMs); }
void systaskgetcurrent(systaskgetcurrent_struct* p) { p->Result = SysTaskGetCurrent(p->phTask); }
void systaskgetcurrentoshandle(systaskgetcurrentoshandle_struct* p) {
  p->Result = SysTaskGetCurrentOSHandle(p->pulOSHandle);
}
void systasksetpriority(systasksetpriority_struct* p) { p->Result = SysTaskSetPriority(p->hTask, p->ulPriority); }
void systaskgetpriority(systaskgetpriority_struct* p) { p->Result = SysTaskGetPriority(p->hTask, p->pulPriority); }
void systaskgetospriority(systaskgetospriority_struct* p) {
  // The record type is shared with systaskgetpriority, so pulPriority receives the operating
  // system's priority here.
  p->Result = SysTaskGetOSPriority(p->hTask, p->pulPriority);
}
void systaskgetinfo(systaskgetinfo_struct* p) { p->Result = SysTaskGetInfo(p->hTask, p->ppInfo); }
// Result is the text, not an error code; the error goes through pResult.
void systaskgetname(systaskgetname_struct* p) { p->Result = SysTaskGetName(p->hTask, p->pResult); }
void systaskenter(systaskenter_struct* p) { p->Result = SysTaskEnter(p->hTask); }
void systaskleave(systaskleave_struct* p) { p->Result = SysTaskLeave(p->hTask); }
void systaskgetcontext(systaskgetcontext_struct* p) { p->Result = SysTaskGetContext(p->hTask, p->pContext); }
void systaskgenerateexception(systaskgenerateexception_struct* p) {
  p->Result = SysTaskGenerateException(p->hTask, p->ulException, p->context);
}
void systaskcheckstack(systaskcheckstack_struct* p) { p->Result = SysTaskCheckStack(p->hTask, p->ulArgument); }
// Result is the thread's handle, not an error code: SYS_TASK_INVALID_OS_HANDLE stands for a thread
// that has not started.
void systaskgetoshandle(systaskgetoshandle_struct* p) { p->Result = SysTaskGetOSHandle(p->hTask); }
void systasksetinterval(systasksetinterval_struct* p) { p->Result = SysTaskSetInterval(p->hTask, p->ulInterval); }
void systaskgetinterval(systaskgetinterval_struct* p) { p->Result = SysTaskGetInterval(p->hTask, p->pulInterval); }

}  // extern "C"
