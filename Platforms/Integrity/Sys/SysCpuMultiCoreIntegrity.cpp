// Operating-system part of SysCpuMultiCore: the kernel's cores and the core
// binding of the kernel task that carries a runtime task.
#include "INTEGRITY.h"
#include "SysCpuMultiCore.h"
#include "SysTask.h"

namespace {

// Null if the runtime does not know the handle, the task has no system block, or no kernel task is
// stored in it yet. The acquire load makes whatever was written before a release store of the
// handle visible here.
Task KernelTaskOf(RTS_HANDLE hTask) {
  SYS_TASK_INFO* info = nullptr;
  if (SysTaskGetInfo(hTask, &info) != ERR_OK || !info->pOSBlock) return nullptr;
  return static_cast<Task>(__atomic_load_n(&info->pOSBlock->hOSTask, __ATOMIC_ACQUIRE));
}

// A bad argument and an invalid task both count as the caller's mistake, anything else as a
// failure.
RTS_RESULT ResultOf(Error error) {
  switch (error) {
    case Success:
      return ERR_OK;
    case ArgumentError:
    case IllegalObject:
      return ERR_PARAMETER;
    default:
      return ERR_FAILED;
  }
}

// Core numbers are the same on both sides. Only the marker for "not bound" is translated, and
// SysMCOSSetTaskCore does the reverse.
RTS_UI32 CoreOf(uint32_t kernelCore) { return kernelCore == TASK_NO_CORE ? SYSMC_NO_CORE : kernelCore; }

}  // namespace

extern "C" {

// 0 means that the kernel gave no count.
RTS_UI32 SysMCOSGetNumOfCores(void) {
  uint32_t count = 0;
  return GetProcessorCount(&count) == Success ? count : 0;
}

RTS_RESULT SysMCOSGetProcessCores(RTS_UI32* pulWords, RTS_UI32 ulWords) {
  return ResultOf(GetProcessCores(pulWords, ulWords));
}

RTS_RESULT SysMCOSSetTaskCore(RTS_HANDLE hTask, RTS_UI32 ulCore) {
  Task task = KernelTaskOf(hTask);
  if (!task) return ERR_PARAMETER;
  return ResultOf(SetTaskCore(task, ulCore == SYSMC_NO_CORE ? TASK_NO_CORE : ulCore));
}

RTS_RESULT SysMCOSGetTaskCore(RTS_HANDLE hTask, RTS_UI32* pulCore) {
  Task task = KernelTaskOf(hTask);
  uint32_t core = TASK_NO_CORE;
  if (!task || !pulCore) return ERR_PARAMETER;
  // On failure *pulCore is left untouched.
  if (GetTaskCore(task, &core) != Success) return ERR_FAILED;
  *pulCore = CoreOf(core);
  return ERR_OK;
}

RTS_RESULT SysMCOSGetCurrentCore(RTS_UI32* pulCore) {
  uint32_t core = TASK_NO_CORE;
  if (!pulCore) return ERR_PARAMETER;
  if (GetTaskCore(CurrentTask(), &core) != Success) return ERR_FAILED;
  *pulCore = CoreOf(core);
  return ERR_OK;
}

RTS_RESULT SysMCOSGetLoad(RTS_UI32, RTS_UI8* pbyLoad) {
  // The load is zeroed so that a caller who ignores the result does not read an uninitialised
  // value.
  if (pbyLoad) *pbyLoad = 0;
  return ERR_NOT_IMPLEMENTED;
}

}  // extern "C"
