// Core binding of the IEC tasks' operating-system tasks, by the version of
// their descriptions: from version 4 a task group named in the description
// (created, or given the description's binding mode and cores); version 3 a
// core of its own; older descriptions the core of the task that creates
// them. A task bound to a core of its own is in no group, so that binding a
// group's tasks anew (a download's deferred binding) never moves it; its
// SYS_TASK_FLAG_IEC says that it runs IEC code.
#include <string.h>

#include "CMUtils.h"
#include "CmpLog.h"
#include "CmpScheduleInternal.h"
#include "SysCpuMultiCore.h"
#include "SysTask.h"

namespace {

// Ends an operating-system task that was created but could not be bound.
constexpr RTS_UI32 kEndUnbound = 0xFFFFFFFEu;

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

bool BitOf(const RTS_UI32* pulWords, RTS_UI32 ulBit) { return (pulWords[ulBit / 32u] >> (ulBit % 32u)) & 1u; }

// The core set a group with the binding mode "cores" describes, on a device
// of ulCores cores: a core the device does not have is taken modulo the
// number of cores; a set that selects every core the description knows (or
// every core of the device) becomes all cores of the device.
RTS_RESULT FillDescribedCores(const IEC_TASK_GROUP_DESC* pGroup, const char* pszGroup, RTS_UI32 ulCores,
                              SYSMC_BD* pSet) {
  RTS_UI32 listed = 0;
  for (RTS_UI32 bit = 0; bit < pGroup->ulNumCores; ++bit) listed += BitOf(pGroup->pulCoreSet, bit) ? 1u : 0u;
  for (RTS_UI32 bit = 0; bit < pGroup->ulNumCores; ++bit) {
    if (!BitOf(pGroup->pulCoreSet, bit)) continue;
    RTS_UI32 core = bit;
    if (core >= ulCores) {
      core = bit % ulCores;
      if (listed == 1)
        LogAdd(STD_LOGGER, CMPID_CmpSchedule, LOG_WARNING, ERR_OK, 24,
               "Configured core of taskgroup <taskgroup>%s</taskgroup> not available, reconfigured to core "
               "<core>%ld</core>.",
               pszGroup, static_cast<long>(core));
    }
    const RTS_RESULT result = SysMCBDSet(pSet, core);
    if (result != ERR_OK) return result;
  }
  const RTS_UI32 all = pGroup->ulNumCores < ulCores ? pGroup->ulNumCores : ulCores;
  if (SysMCBDCount(pSet, nullptr) == all) {
    for (RTS_UI32 core = 0; core < ulCores; ++core) SysMCBDSet(pSet, core);
  }
  return ERR_OK;
}

// Creates the group a version-4 description names ("IEC-Tasks" without a
// group record), or gives an existing one the description's binding mode;
// then its cores: none for free floating and sequential groups (the mode
// chooses them), the described ones for "cores". The group's name, or null
// after a failure (logged).
const char* SchedCreateTaskGroup(const IEC_TASK_DESC* pDesc, RTS_RESULT* pResult) {
  const IEC_TASK_GROUP_DESC* described = pDesc->pTaskGroup;
  const char* name =
      described != nullptr && described->pszGroupName != nullptr ? described->pszGroupName : SYSMC_TASKGROUP_IEC;
  const RTS_UI32 mode = described != nullptr ? described->ulBindingMode : IEC_TASK_GROUP_BIND_NONE;
  RTS_HANDLE group = SysMCFindTaskGroup(name, 0, nullptr);
  const bool created = !IsHandle(group);
  RTS_RESULT result = ERR_OK;
  if (created) {
    group = SysMCCreateTaskGroup(name, mode | SYSMC_TASKGROUP_OPT_IEC | SYSMC_TASKGROUP_OPT_DELETE_UNUSED, &result);
    if (result != ERR_OK || !IsHandle(group)) {
      LogAdd(STD_LOGGER, CMPID_CmpSchedule, LOG_ERROR, result, 23,
             "Creation of taskgroup <taskgroup>%s</taskgroup> failed.", name);
      return CMUtlAnswer<const char*>(pResult, result != ERR_OK ? result : ERR_FAILED, nullptr);
    }
  } else {
    SysMCSetTaskGroupOption(group, mode);
  }
  SYSMC_BD* set = SysMCBDAlloc(&result);
  if (set == nullptr) {
    result = ERR_NO_MEMORY;
  } else {
    switch (mode) {
      case SYSMC_BINDING_FREE_FLOATING:
      case SYSMC_BINDING_SEQUENTIAL:
        break;
      case SYSMC_BINDING_FIXED: {
        const RTS_UI32 cores = SysMCGetNumOfCores(nullptr);
        result = cores > 0 ? FillDescribedCores(described, name, cores, set) : ERR_FAILED;
        break;
      }
      default:
        result = ERR_PARAMETER;
    }
    if (result == ERR_OK) result = SysMCSetTaskGroupCoreSet(group, set);
    SysMCBDFree(set);
  }
  if (result != ERR_OK) {
    if (created) SysMCDeleteTaskGroup(group);
    LogAdd(STD_LOGGER, CMPID_CmpSchedule, LOG_ERROR, result, 23, "%s of taskgroup <taskgroup>%s</taskgroup> failed.%s",
           created ? "Creation and binding" : "Rebinding", name, "");
    return CMUtlAnswer<const char*>(pResult, result, nullptr);
  }
  return CMUtlAnswer(pResult, ERR_OK, name);
}

// Binds the task's thread to one core.
RTS_RESULT BindToCore(RTS_HANDLE hOSTask, RTS_UI32 ulCore) {
  RTS_RESULT result = ERR_OK;
  SYSMC_BD* set = SysMCBDAlloc(&result);
  if (set == nullptr) return ERR_NO_MEMORY;
  result = SysMCBDSet(set, ulCore);
  if (result == ERR_OK) result = SysMCSetTaskBinding(set, hOSTask);
  SysMCBDFree(set);
  return result;
}

// Binds a created task to a group, as a creation in that group does: the
// task holds one reference of the group, which its end gives back.
RTS_RESULT BindToGroup(RTS_HANDLE hOSTask, const char* pszGroup) {
  RTS_RESULT result = ERR_OK;
  const RTS_HANDLE group = SysMCCreateTaskGroup(pszGroup, 0, &result);
  if (result == ERR_OK) result = SysMCBindTaskToGroup(hOSTask, group);
  if (result != ERR_OK) {
    LogAdd(STD_LOGGER, CMPID_CmpSchedule, LOG_ERROR, result, 19,
           "Binding of task <task>%s</task> to group <group>%s</group> failed", SysTaskGetName(hOSTask, nullptr),
           pszGroup);
    if (IsHandle(group)) SysMCDeleteTaskGroup(group);
  }
  return result;
}

}  // namespace

RTS_HANDLE SchedCreateBoundTask(IEC_TASK* pTask, PFSYS_TASK_ENTRY pfBody, PFSYS_TASK_EXCEPTION_HANDLER pfHandler,
                                RTS_RESULT* pResult) {
  IEC_TASK_DESC* desc = pTask->pTaskDesc;
  const RTS_UI32 priority = static_cast<RTS_UI32>(desc->iPriority) + SCHED_IEC_PRIORITY_BASE;
  RTS_RESULT result = ERR_OK;
  if (desc->ulVersion >= 4) {
    const char* group = SchedCreateTaskGroup(desc, &result);
    if (group == nullptr) return CMUtlAnswer(pResult, result, RTS_INVALID_HANDLE);
    return SysTaskCreateInGroup(desc->pszName, group, pfBody, pTask, priority, desc->ulInterval, pTask->ulStackSize,
                                pfHandler, pResult);
  }
  // The core of its own: the description's (version 3), else the creating
  // task's; none when the creating task is bound to no single core.
  RTS_I32 core = -1;
  if (desc->ulVersion == 3) {
    core = desc->iCore;
  } else {
    RTS_RESULT current = ERR_OK;
    const RTS_UI32 id = SysMCGetCurrentCoreID(&current);
    if (current == ERR_OK && id != SYSMC_NO_CORE) core = static_cast<RTS_I32>(id);
  }
  if (core < 0)
    return SysTaskCreateInGroup(desc->pszName, SYSMC_TASKGROUP_IEC, pfBody, pTask, priority, desc->ulInterval,
                                pTask->ulStackSize, pfHandler, pResult);
  const RTS_HANDLE os =
      SysTaskCreate(desc->pszName, pfBody, pTask, priority, desc->ulInterval, pTask->ulStackSize, pfHandler, &result);
  if (result != ERR_OK || !IsHandle(os)) return CMUtlAnswer(pResult, result != ERR_OK ? result : ERR_FAILED, os);
  result = BindToCore(os, static_cast<RTS_UI32>(core));
  if (result == ERR_OK) {
    // In no group, it is still an IEC task (its thread is prepared for
    // real-time work when it first runs).
    SYS_TASK_INFO* info = nullptr;
    if (SysTaskGetInfo(os, &info) == ERR_OK && info != nullptr)
      __atomic_fetch_or(&info->ulFlags, SYS_TASK_FLAG_IEC, __ATOMIC_SEQ_CST);
    // The last-core field exists from version 3 on.
    if (desc->ulVersion >= 3) desc->usLastCore = static_cast<RTS_UI16>(core);
    return CMUtlAnswer(pResult, ERR_OK, os);
  }
  LogAdd(STD_LOGGER, CMPID_CmpSchedule, LOG_ERROR, result, 19,
         "Binding of task <task>%s</task> to core <core>%d</core> failed", desc->pszName, static_cast<int>(core));
  result = BindToGroup(os, SYSMC_TASKGROUP_IEC);
  if (result != ERR_OK) {
    SysTaskExit(os, kEndUnbound);
    return CMUtlAnswer(pResult, result, RTS_INVALID_HANDLE);
  }
  return CMUtlAnswer(pResult, ERR_OK, os);
}
