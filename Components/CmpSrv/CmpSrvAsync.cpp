// The asynchronous service tasks: one task per channel row, started when the
// row's first asynchronous request comes, waits on its job word, runs each
// job's handler on the row's copy of the request and finishes the request
// with the handler's result.
#include <string.h>

#include "CmpLog.h"
#include "CmpSrvInternal.h"
#include "SysSem.h"
#include "SysExcept.h"
#include "SysMem.h"
#include "SysTask.h"

namespace {

// Time the end of a task is waited for at shutdown.
constexpr RTS_UI32 kExitTimeoutMs = 2000;

struct GuardedCall {
  const SRV_JOB* pJob;
  RTS_RESULT result;
};

void CallHandler(void* pContext) {
  auto* call = static_cast<GuardedCall*>(pContext);
  call->result = SrvCallHandler(call->pJob);
}

// The call of a handler inside an exception frame of the task: true when it
// returned (its result in *pResult), false when an exception ended it (the
// code address in *pAddress).
bool CallGuarded(const SRV_JOB& job, RTS_RESULT* pResult, RTS_UINTPTR* pAddress) {
  GuardedCall call = {&job, ERR_OK};
  SYSEXCEPT_FRAME frame;
  SysExceptCallProtected(&frame, CallHandler, &call);
  if (SysExceptCatch(&frame) == ERR_OK) {
    *pAddress = frame.context.Pc;
    return false;
  }
  *pResult = call.result;
  return true;
}

// What the task does when a handler ended in an exception: the request is
// answered with ERR_L7_ASYNC_EXCEPTION.
void AnswerException(const SRV_JOB& job, RTS_UINTPTR address) {
  LogAdd(STD_LOGGER, CMPID_CmpSrv, LOG_EXCEPTION, ERR_FAILED, 2,
         "*EXCEPTION* Async service: ServiceGroup=<ServiceGroup>%d</ServiceGroup>, IP=<address>0x%x</address>",
         static_cast<int>(job.entry.ulServiceGroup), static_cast<unsigned>(address));
  LogAdd(STD_LOGGER, CMPID_CmpSrv, LOG_EXCEPTION, ERR_FAILED, 2,
         "*** The system may be in an inconsistent state, please reboot! *****");
  SrvFinishWithResult(&job, ERR_L7_ASYNC_EXCEPTION, false);
}

void AsyncServiceTask(SYS_TASK_PARAM* pParam) {
  auto* row = static_cast<SRV_ROW*>(pParam->pParam);
  SysTaskEnter(pParam->hTask);
  for (;;) {
    const uint32_t word = row->job.load(std::memory_order_acquire);
    if (word == SRV_JOB_EXIT || __atomic_load_n(&pParam->bExit, __ATOMIC_ACQUIRE)) break;
    if (word == SRV_JOB_IDLE) {
      SysSemWaitWord(reinterpret_cast<const RTS_UI32*>(&row->job), SRV_JOB_IDLE);
      continue;
    }
    // The job is copied out before the word is freed: the dispatcher may
    // give the row its next job as soon as this request has been answered.
    const SRV_JOB job = row->pending;
    SrvRowJobTaken(row, job.ulSequence);
    uint32_t expected = SRV_JOB_PENDING;
    row->job.compare_exchange_strong(expected, SRV_JOB_IDLE, std::memory_order_acq_rel);
    RTS_RESULT result = ERR_OK;
    RTS_UINTPTR address = 0;
    if (CallGuarded(job, &result, &address)) SrvFinishWithResult(&job, result, false);
    else AnswerException(job, address);
    SrvRowJobDone(row);
  }
  SysTaskLeave(pParam->hTask);
  SysTaskEnd(pParam->hTask, 0);
}

}  // namespace

RTS_RESULT SrvStartAsyncService(SRV_ROW* pRow, const SRV_JOB* pJob) {
  if (pRow->hTask == RTS_INVALID_HANDLE) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hTask = SysTaskCreateInGroup(pRow->szTaskName, SRV_ASYNC_TASK_GROUP, AsyncServiceTask, pRow,
                                            SRV_ASYNC_TASK_PRIORITY, 0, 0, nullptr, &result);
    if (hTask == RTS_INVALID_HANDLE || result != ERR_OK) return result != ERR_OK ? result : ERR_FAILED;
    pRow->job.store(SRV_JOB_IDLE);
    pRow->hTask = hTask;
    SysTaskResume(hTask);
  }
  // The row's task is done with its last request (the dispatcher offers a
  // row a request only then), so its copy may be replaced.
  if (pJob->ulContentSize > pRow->ulContentCopySize) {
    auto* copy = static_cast<RTS_UI8*>(SysMemAllocData(SRV_COMPONENT_NAME, pJob->ulContentSize, nullptr));
    if (copy == nullptr) return ERR_NO_MEMORY;
    if (pRow->pbyContentCopy != nullptr) SysMemFreeData(SRV_COMPONENT_NAME, pRow->pbyContentCopy);
    pRow->pbyContentCopy = copy;
    pRow->ulContentCopySize = pJob->ulContentSize;
  }
  pRow->pending = *pJob;
  if (pJob->ulContentSize > 0) {
    memcpy(pRow->pbyContentCopy, pJob->pbyContent, pJob->ulContentSize);
    pRow->pending.pbyContent = pRow->pbyContentCopy;
  }
  pRow->job.store(SRV_JOB_PENDING, std::memory_order_release);
  SysSemWakeWord(reinterpret_cast<const RTS_UI32*>(&pRow->job), 1);
  return ERR_CALL_AGAIN;
}

void SrvEndAsyncService(SRV_ROW* pRow) {
  if (pRow->hTask == RTS_INVALID_HANDLE) return;
  SysTaskSetExit(pRow->hTask);
  pRow->job.store(SRV_JOB_EXIT, std::memory_order_release);
  SysSemWakeWord(reinterpret_cast<const RTS_UI32*>(&pRow->job), 1);
  // A task that did not end in time may still read its copy: it is kept.
  if (SysTaskExit(pRow->hTask, kExitTimeoutMs) == ERR_OK && pRow->pbyContentCopy != nullptr) {
    SysMemFreeData(SRV_COMPONENT_NAME, pRow->pbyContentCopy);
    pRow->pbyContentCopy = nullptr;
    pRow->ulContentCopySize = 0;
  }
  pRow->hTask = RTS_INVALID_HANDLE;
}
