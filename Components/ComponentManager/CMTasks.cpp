// The component manager's own tasks, on the options of CMInit3: the hooks
// task "CMHooksTask", in which the start-up (CM_INIT_OPTION_HOOKS_TASK) and
// exit (CM_INIT_OPTION_EXIT_HOOKS_TASK) hook lists run, and the
// communication-cycle task "CMCommCycleTask" (CM_INIT_OPTION_COMMCYCLE_TASK).
// In both, every walk of a hook runs inside an exception frame: an exception
// in a component's hook is logged and the walk goes on with the components
// after it (the hooks task) or with the next cycle (the communication-cycle
// task).
#include <initializer_list>

#include "CMInternal.h"
#include "CmpLog.h"
#include "SysEvent.h"
#include "SysExcept.h"
#include "SysTask.h"

namespace {

constexpr RTS_UI32 kTaskPriority = TASKPRIO_NORMAL_BASE;
constexpr RTS_UI32 kTaskEndTimeoutMs = 1000;
// Exceptions of one component in a row that the communication-cycle task
// logs before it falls silent about that component.
constexpr RTS_UI32 kCommCycleExceptionsLogged = 2;

bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// ---- Walks under an exception frame ------------------------------------------

struct Walk {
  RTS_UI32 hook;
  RTS_UINTPTR param1;
  CMP_LIST_ENTRY* resume;  // the component whose hook is being called
  RTS_RESULT result;
};

void RunWalk(void* pWalk) {
  auto* walk = static_cast<Walk*>(pWalk);
  walk->result = CMCallHook(walk->hook, walk->param1, reinterpret_cast<RTS_UINTPTR>(&walk->resume), 0);
}

// One walk inside an exception frame: the exception code that ended it (the
// walk knows the faulting component), or 0 when it ran to its end.
RTS_UI32 WalkProtected(Walk* pWalk) {
  SYSEXCEPT_FRAME frame;
  SysExceptCallProtected(&frame, RunWalk, pWalk);
  return SysExceptCatch(&frame) == ERR_OK ? frame.ulException : RTSEXCPT_NOEXCEPTION;
}

void LogHandledException(const CMP_LIST_ENTRY* pCmp, RTS_UI32 ulException, const char* pszHook) {
  char name[32];
  SysExceptConvertToString(ulException, name, sizeof name);
  LogAdd(STD_LOGGER, pCmp != nullptr ? pCmp->CmpId : CMPID_CM, LOG_EXCEPTION, ulException, 0,
         "*HANDLED EXCPT* <excpt>%s</excpt> in %s", name, pszHook);
}

// ---- The hooks task ------------------------------------------------------------

struct HooksTask {
  RTS_HANDLE hTask = RTS_INVALID_HANDLE;
  RTS_HANDLE hStart = RTS_INVALID_HANDLE;  // a list was handed over (or the end requested)
  RTS_HANDLE hDone = RTS_INVALID_HANDLE;   // the list has run
  // The list handed over, and its result.
  PF_CM_HOOK_LIST pfList = nullptr;
  RTS_UI32 first = 0;
  RTS_UI32 end = 0;
  RTS_RESULT result = ERR_OK;
};
HooksTask s_hooks;

void HooksTaskBody(SYS_TASK_PARAM* pParam) {
  SysTaskEnter(pParam->hTask);
  while (!__atomic_load_n(&pParam->bExit, __ATOMIC_SEQ_CST)) {
    if (SysEventWait(s_hooks.hStart, SYSEVENT_WAIT_INFINITE) != ERR_OK) break;
    if (s_hooks.pfList == nullptr) continue;
    s_hooks.result = s_hooks.pfList(s_hooks.first, s_hooks.end);
    s_hooks.pfList = nullptr;
    SysEventSet(s_hooks.hDone);
  }
  SysTaskLeave(pParam->hTask);
  SysTaskEnd(pParam->hTask, 0);
}

void DeleteHooksEvents() {
  for (RTS_HANDLE* h : {&s_hooks.hStart, &s_hooks.hDone}) {
    if (IsHandle(*h)) SysEventDelete(*h);
    *h = RTS_INVALID_HANDLE;
  }
}

bool StartHooksTask() {
  if (IsHandle(s_hooks.hTask)) return true;
  RTS_RESULT result = ERR_FAILED;
  s_hooks.hStart = SysEventCreate(nullptr, &result);
  if (result == ERR_OK) s_hooks.hDone = SysEventCreate(nullptr, &result);
  if (result == ERR_OK)
    s_hooks.hTask = SysTaskCreate("CMHooksTask", HooksTaskBody, nullptr, kTaskPriority, 0, 0, nullptr, &result);
  if (result == ERR_OK && IsHandle(s_hooks.hTask)) result = SysTaskResume(s_hooks.hTask);
  if (result == ERR_OK && IsHandle(s_hooks.hTask)) return true;
  if (IsHandle(s_hooks.hTask)) SysTaskExit(s_hooks.hTask, kTaskEndTimeoutMs);
  s_hooks.hTask = RTS_INVALID_HANDLE;
  DeleteHooksEvents();
  return false;
}

bool InHooksTask() {
  RTS_HANDLE hCurrent = RTS_INVALID_HANDLE;
  return IsHandle(s_hooks.hTask) && SysTaskGetCurrent(&hCurrent) == ERR_OK && hCurrent == s_hooks.hTask;
}

// ---- The communication-cycle task ----------------------------------------------

RTS_HANDLE s_hCommCycleTask = RTS_INVALID_HANDLE;

// Exceptions in a row of one component: logged twice, then once that
// logging stops, then not until another component faults.
struct CommCycleExceptions {
  const CMP_LIST_ENTRY* pCmp = nullptr;
  RTS_UI32 count = 0;
};
CommCycleExceptions s_commCycleExceptions;

void NoteCommCycleException(const CMP_LIST_ENTRY* pCmp, RTS_UI32 ulException) {
  CommCycleExceptions& seen = s_commCycleExceptions;
  if (pCmp != seen.pCmp) seen = {pCmp, 0};
  seen.count++;
  if (seen.count <= kCommCycleExceptionsLogged) {
    LogHandledException(pCmp, ulException, "CH_COMM_CYCLE");
  } else if (seen.count == kCommCycleExceptionsLogged + 1) {
    LogAdd(STD_LOGGER, pCmp != nullptr ? pCmp->CmpId : CMPID_CM, LOG_EXCEPTION, ulException, 0,
           "More than %ld exceptions in CH_COMM_CYCLE: Stop logging", static_cast<long>(kCommCycleExceptionsLogged));
  }
}

void CommCycleTaskBody(SYS_TASK_PARAM* pParam) {
  SysTaskEnter(pParam->hTask);
  while (!__atomic_load_n(&pParam->bExit, __ATOMIC_SEQ_CST)) {
    Walk walk{CH_COMM_CYCLE, 0, nullptr, ERR_OK};
    const RTS_UI32 exception = WalkProtected(&walk);
    if (exception != RTSEXCPT_NOEXCEPTION) {
      // The walk did not come to its end, which leaves the cycle.
      g_cm.inCommCycle = false;
      NoteCommCycleException(walk.resume, exception);
    }
    SysTaskWaitSleep(pParam->hTask, static_cast<RTS_UI32>(g_cm.commCycleInterval));
  }
  SysTaskLeave(pParam->hTask);
  SysTaskEnd(pParam->hTask, 0);
}

}  // namespace

bool CMRunInHooksTask(PF_CM_HOOK_LIST pfList, RTS_UI32 ulFirst, RTS_UI32 ulEnd, RTS_RESULT* pResult) {
  if (InHooksTask() || !StartHooksTask()) return false;
  s_hooks.pfList = pfList;
  s_hooks.first = ulFirst;
  s_hooks.end = ulEnd;
  s_hooks.result = ERR_OK;
  if (SysEventSet(s_hooks.hStart) != ERR_OK || SysEventWait(s_hooks.hDone, SYSEVENT_WAIT_INFINITE) != ERR_OK) {
    s_hooks.pfList = nullptr;
    return false;
  }
  *pResult = s_hooks.result;
  return true;
}

RTS_RESULT CMWalkHookOfList(RTS_UI32 ulHook, RTS_UINTPTR ulParam1) {
  if (!InHooksTask()) return CMCallHook(ulHook, ulParam1, 0, 0);
  Walk walk{ulHook, ulParam1, nullptr, ERR_OK};
  for (;;) {
    const RTS_UI32 exception = WalkProtected(&walk);
    if (exception == RTSEXCPT_NOEXCEPTION) return walk.result;
    LogHandledException(walk.resume, exception, CMGetHookName(ulHook));
    if (walk.resume == nullptr) return ERR_EXCEPTION;
    CMCountHookFailure(walk.resume, ulHook, ERR_EXCEPTION);
    // The walk resumes with the component after the faulting one.
  }
}

void CMStopHooksTask(void) {
  if (!IsHandle(s_hooks.hTask)) return;
  SysTaskSetExit(s_hooks.hTask);
  SysEventSet(s_hooks.hStart);
  SysTaskExit(s_hooks.hTask, kTaskEndTimeoutMs);
  s_hooks.hTask = RTS_INVALID_HANDLE;
  DeleteHooksEvents();
}

RTS_RESULT CMStartCommCycleTask(void) {
  if (IsHandle(s_hCommCycleTask)) return ERR_OK;
  s_commCycleExceptions = CommCycleExceptions{};
  RTS_RESULT result = ERR_FAILED;
  s_hCommCycleTask =
      SysTaskCreate("CMCommCycleTask", CommCycleTaskBody, nullptr, kTaskPriority, 0, 0, nullptr, &result);
  if (result != ERR_OK || !IsHandle(s_hCommCycleTask)) {
    s_hCommCycleTask = RTS_INVALID_HANDLE;
    return result != ERR_OK ? result : ERR_FAILED;
  }
  return SysTaskResume(s_hCommCycleTask);
}

void CMStopCommCycleTask(void) {
  if (!IsHandle(s_hCommCycleTask)) return;
  SysTaskExit(s_hCommCycleTask, kTaskEndTimeoutMs);
  s_hCommCycleTask = RTS_INVALID_HANDLE;
}
