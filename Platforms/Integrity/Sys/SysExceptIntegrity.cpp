// Operating-system part of SysExcept: the kernel's processor faults go to the
// dispatcher, and a protected call runs under a kernel trap, to which the
// dispatcher comes back.
#include <stdio.h>

#include "IntegrityFaults.h"
#include "SysExcept.h"
#include "SysTask.h"

namespace {

const char kSourceFile[] = "SysExceptIntegrity.cpp";

// The task that started the runtime (it ran CH_INIT_SYSTEM).
Task s_startupTask = nullptr;

// A processor fault of a task. Dispatch comes back into the task's innermost
// protected call; when it returns, no protected call took the fault and the
// faulting code cannot go on. A task of the runtime is then halted for good,
// as the controller's kernel halts a task after a fault it does not resume,
// and the runtime goes on; a fault in any other thread (outside every task
// the handlers know of) ends the runtime as the host ends a faulting program.
int OnFault(const FaultInfo* pFault) {
  const SYSCPU_CONTEXT context = {pFault->Pc, pFault->Fp, pFault->Sp};
  const RTS_RESULT result =
      SysExceptDispatchException(SYSEXCEPT_CALLING_TASK, pFault->Code, SYSEXCEPT_KIND_PLATFORM, context);
  RTS_HANDLE hTask = RTS_INVALID_HANDLE;
  if (result == ERR_EXCEPTION_HANDLED || SysTaskGetCurrent(&hTask) == ERR_OK) {
    printf("%s: %s[%d]: fault 0x%08x at pc 0x%lx (address 0x%lx): task halted\n", kSourceFile, __func__, __LINE__,
           static_cast<unsigned>(pFault->Code), static_cast<unsigned long>(pFault->Pc),
           static_cast<unsigned long>(pFault->DataAddress));
    fflush(stdout);
    return FAULT_HALT_TASK;
  }
  printf("%s: %s[%d]: fault 0x%08x at pc 0x%lx (address 0x%lx) taken by nobody\n", kSourceFile, __func__, __LINE__,
         static_cast<unsigned>(pFault->Code), static_cast<unsigned long>(pFault->Pc),
         static_cast<unsigned long>(pFault->DataAddress));
  fflush(stdout);
  return FAULT_END_ADDRESS_SPACE;
}

struct FrameRun {
  SYSEXCEPT_FRAME* pFrame;
  PF_SYSEXCEPT_BODY pfBody;
  void* pContext;
};

// Under the trap: the frame is linked, the body runs once, the frame is
// unlinked (the protected-call pattern of the frames).
void RunUnderTrap(void* pRun, Trap trap) {
  auto* run = static_cast<FrameRun*>(pRun);
  run->pFrame->hTrap = reinterpret_cast<RTS_HANDLE>(trap);
  while (SysExceptTry(run->pFrame) == ERR_OK) run->pfBody(run->pContext);
}

}  // namespace

extern "C" {

RTS_RESULT SysExceptOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT_SYSTEM:
      s_startupTask = CurrentTask();
      SetFaultHandler(OnFault);
      return ERR_OK;
    case CH_EXIT_SYSTEM:
      SetFaultHandler(nullptr);
      s_startupTask = nullptr;
      return ERR_OK;
    default:
      return ERR_OK;
  }
}

RTS_RESULT SysExceptOSRunFrame(SYSEXCEPT_FRAME* pFrame, PF_SYSEXCEPT_BODY pfBody, void* pContext) {
  FrameRun run = {pFrame, pfBody, pContext};
  uint32_t code = 0;
  const Error error = RunTrapped(RunUnderTrap, &run, &code);
  if (error == TrapLeft) {
    // Back from an exception in the body: the frame holds it and goes.
    pFrame->ulException = code;
    SysExceptTry(pFrame);
    return ERR_OK;
  }
  return error == Success ? ERR_OK : ERR_FAILED;
}

void SysExceptOSJumpToFrame(SYSEXCEPT_FRAME* pFrame, RTS_UI32 ulException) {
  LeaveTrap(reinterpret_cast<Trap>(pFrame->hTrap), ulException);
}

RTS_BOOL SysExceptOSIsStartupTask(void) { return s_startupTask != nullptr && CurrentTask() == s_startupTask; }

}  // extern "C"
