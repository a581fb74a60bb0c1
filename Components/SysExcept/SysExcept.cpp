// Generic part of SysExcept: exception names, the handler table, the frame
// chains of the tasks, dispatch and the IEC export.
#include "SysExcept.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <initializer_list>

#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "SysExceptInternal.h"
#include "SysMem.h"
#include "SysTask.h"

namespace {

struct ExceptionName {
  RTS_UI32 code;
  const char* name;
};

// The names in the order in which they are looked up.
const ExceptionName s_names[] = {
    {RTSEXCPT_NOEXCEPTION, "NoException"},
    {RTSEXCPT_WATCHDOG, "Watchdog"},
    {RTSEXCPT_PROCESSORLOAD_WATCHDOG, "ProcessorLoadWatchdog"},
    {RTSEXCPT_HARDWAREWATCHDOG, "HardwareWatchdog"},
    {RTSEXCPT_IO_CONFIG_ERROR, "IoConfigError"},
    {RTSEXCPT_PROGRAMCHECKSUM, "ProgramChecksum"},
    {RTSEXCPT_FIELDBUS_ERROR, "FieldbusError"},
    {RTSEXCPT_IOUPDATE_ERROR, "IoUpdateError"},
    {RTSEXCPT_CYCLE_TIME_EXCEED, "CycleTimeExceed"},
    {RTSEXCPT_ONLCHANGE_PROGRAM_EXCEEDED, "OnlineChangeProgramExceed"},
    {RTSEXCPT_UNRESOLVED_EXTREFS, "UnresolvedExternalReferences"},
    {RTSEXCPT_DOWNLOAD_REJECTED, "DownloadRejected"},
    {RTSEXCPT_BOOTPROJECT_REJECTED_DUE_RETAIN_ERROR, "BootprojectRejectedRetainError"},
    {RTSEXCPT_LOADBOOTPROJECT_FAILED, "LoadBootprojectFailed"},
    {RTSEXCPT_OUT_OF_MEMORY, "OutOfMemory"},
    {RTSEXCPT_RETAIN_MEMORY_ERROR, "RetainMemoryError"},
    {RTSEXCPT_BOOTPROJECT_CRASH, "BootprojectCrash"},
    {RTSEXCPT_BOOTPROJECTTARGETMISMATCH, "BootprojectTargetMismatch"},
    {RTSEXCPT_SCHEDULEERROR, "ScheduleError"},
    {RTSEXCPT_FILE_CHECKSUM_ERR, "FileChecksumError"},
    {RTSEXCPT_RETAIN_IDENTITY_MISMATCH, "RetainIdentityMismatch"},
    {RTSEXCPT_IEC_TASK_CONFIG_ERROR, "IecTaskConfigError"},
    {RTSEXCPT_APP_TARGET_MISMATCH, "TargetMismatch"},
    {RTSEXCPT_OMITTED_CYCLE_WATCHDOG, "OmittedCycle watchdog"},
    {RTSEXCPT_ILLEGAL_INSTRUCTION, "IllegalInstruction"},
    {RTSEXCPT_ACCESS_VIOLATION, "AccessViolation"},
    {RTSEXCPT_PRIV_INSTRUCTION, "PriviledgedInstruction"},
    {RTSEXCPT_IN_PAGE_ERROR, "InPageError"},
    {RTSEXCPT_STACK_OVERFLOW, "StackOverflow"},
    {RTSEXCPT_INVALID_DISPOSITION, "InvalidDisposition"},
    {RTSEXCPT_INVALID_HANDLE, "InvalidHandle"},
    {RTSEXCPT_GUARD_PAGE, "GuardPage"},
    {RTSEXCPT_DOUBLE_FAULT, "DoubleFault"},
    {RTSEXCPT_INVALID_OPCODE, "InvalidOpCode"},
    {RTSEXCPT_MISALIGNMENT, "Misalignment"},
    {RTSEXCPT_ARRAYBOUNDS, "ArrayBounds"},
    {RTSEXCPT_DIVIDEBYZERO, "DivisionByZero"},
    {RTSEXCPT_OVERFLOW, "Overflow"},
    {RTSEXCPT_NONCONTINUABLE, "NonContinuable"},
    {RTSEXCPT_FPU_ERROR, "FPU Error"},
    {RTSEXCPT_FPU_DENORMAL_OPERAND, "FPU DenormalOperand"},
    {RTSEXCPT_FPU_DIVIDEBYZERO, "FPU DivisionByZero"},
    {RTSEXCPT_FPU_INEXACT_RESULT, "FPU InexactResult"},
    {RTSEXCPT_FPU_INVALID_OPERATION, "FPU InvalidOperation"},
    {RTSEXCPT_FPU_OVERFLOW, "FPU Overflow"},
    {RTSEXCPT_FPU_STACK_CHECK, "FPU StackCheck"},
    {RTSEXCPT_FPU_UNDERFLOW, "FPU Underflow"},
    {RTSEXCPT_VENDOR_EXCEPTION_BASE, "VendorException"},
};

// The handler table: static slots first, grown into the heap. Not locked:
// handlers are registered during start-up and removed at shutdown. Null
// before CH_INIT_SYSTEM and after CH_EXIT_SYSTEM. A fault of any task may
// read it meanwhile, so its pointer, its size and its slots are read and
// written atomically: the slots are published before the size that covers
// them, and the size goes before the slots at the end.
SYSEXCEPT_HANDLER s_staticSlots[SYSEXCEPT_STATIC_HANDLER_SLOTS];
std::atomic<SYSEXCEPT_HANDLER*> s_slots{nullptr};
std::atomic<RTS_UI32> s_slotCount{0};

// The table as the calling task sees it: every slot below count lies in it.
struct HandlerTable {
  RTS_UI32 count;
  SYSEXCEPT_HANDLER* slots;
  HandlerTable() : count(s_slotCount.load(std::memory_order_acquire)), slots(s_slots.load(std::memory_order_acquire)) {
    if (slots == nullptr) count = 0;
  }
  SYSEXCEPT_HANDLER Get(RTS_UI32 i) const {
    return std::atomic_ref<SYSEXCEPT_HANDLER>(slots[i]).load(std::memory_order_acquire);
  }
  void Set(RTS_UI32 i, SYSEXCEPT_HANDLER handler) const {
    std::atomic_ref<SYSEXCEPT_HANDLER>(slots[i]).store(handler, std::memory_order_release);
  }
};

// The chains of the task that started the runtime: one while it starts up
// (up to and during CH_INIT_FINISHED), one while it runs the communication
// cycle.
bool s_startingUp = false;
SYSEXCEPT_FRAME* s_startupChain = nullptr;
SYSEXCEPT_FRAME* s_commCycleChain = nullptr;

RTS_HANDLE s_hEvtException = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEvtCallingHandlers = RTS_INVALID_HANDLE;

bool IsInitialised() { return s_slots.load(std::memory_order_acquire) != nullptr; }

bool IsProcessorException(RTS_UI32 code) {
  return (code >= RTSEXCPT_ILLEGAL_INSTRUCTION && code <= RTSEXCPT_NONCONTINUABLE) ||
         (code >= RTSEXCPT_FPU_ERROR && code <= RTSEXCPT_FPU_UNDERFLOW);
}
bool IsVendorException(RTS_UI32 code) { return (code & RTSEXCPT_VENDOR_EXCEPTION_BASE) != 0; }

RTS_UI32 MapPlatformCode(RTS_UI32 code) {
  const RTS_UI32 high = code >> 16;
  if (high == SYSEXCEPT_PLATFORM_ACCESS_VIOLATION) return RTSEXCPT_ACCESS_VIOLATION;
  if (high != 0) return code;
  switch (code & 0xFFFFu) {
    case SYSEXCEPT_PLATFORM_ILLEGAL_INSTRUCTION:
      return RTSEXCPT_ILLEGAL_INSTRUCTION;
    case SYSEXCEPT_PLATFORM_FPU:
      return RTSEXCPT_FPU_ERROR;
    case SYSEXCEPT_PLATFORM_OVERFLOW:
      return RTSEXCPT_OVERFLOW;
    default:
      return code;
  }
}

bool IsZero(const SYSCPU_CONTEXT& context) { return context.Pc == 0 && context.Bp == 0 && context.Sp == 0; }

void Post(RTS_HANDLE hEvent, EVTPARAM_SysExcept* pParam) {
  if (hEvent != RTS_INVALID_HANDLE && hEvent != nullptr)
    EventPostArgs(hEvent, EVTPARAMID_SysExcept, EVTVERSION_SysExcept, pParam);
}

// The platform thread handle of the calling task (SYSEXCEPT_CALLING_TASK
// when it has none).
RTS_UI32 CallingTask() {
  RTS_UI32 handle = SYSEXCEPT_CALLING_TASK;
  return SysTaskGetCurrentOSHandle(&handle) == ERR_OK ? handle : SYSEXCEPT_CALLING_TASK;
}

// The chain of the calling task, or null when it has none now: a task of
// the runtime keeps it in its task record; the task that started the runtime
// has one while it starts up and one while it runs the communication cycle.
SYSEXCEPT_FRAME** CallingChain() {
  RTS_HANDLE hTask = RTS_INVALID_HANDLE;
  SYS_TASK_INFO* pInfo = nullptr;
  if (SysTaskGetCurrent(&hTask) == ERR_OK && SysTaskGetInfo(hTask, &pInfo) == ERR_OK && pInfo != nullptr)
    return &pInfo->pExceptionFrames;
  if (!SysExceptOSIsStartupTask()) return nullptr;
  const RTS_UI32 hook = CMGetCurrentHook();
  if (s_startingUp || hook == CH_INIT_FINISHED) return &s_startupChain;
  if (hook == CH_COMM_CYCLE) return &s_commCycleChain;
  return nullptr;
}

// Takes the frame out of the chain that holds it at its head: the chain of
// the calling task may have changed since the frame was linked (the start-up
// task leaves start-up), and a chain that was cleared holds no frame.
void Unlink(SYSEXCEPT_FRAME* pFrame) {
  SYSEXCEPT_FRAME** candidates[] = {CallingChain(), &s_startupChain, &s_commCycleChain};
  for (SYSEXCEPT_FRAME** chain : candidates) {
    if (chain != nullptr && *chain == pFrame) {
      *chain = pFrame->pLink;
      return;
    }
  }
}

// Suspends the task of the platform handle until it is resumed (the calling
// task waits in here).
RTS_RESULT SuspendTask(RTS_UI32 ulTask) {
  if (ulTask == SYSEXCEPT_CALLING_TASK) return ERR_UNAVAILABLE;
  RTS_RESULT result = ERR_FAILED;
  const RTS_HANDLE hTask = SysTaskGetByOSHandle(ulTask, &result);
  SYS_TASK_INFO* pInfo = nullptr;
  if (result != ERR_OK || SysTaskGetInfo(hTask, &pInfo) != ERR_OK || pInfo == nullptr)
    return result != ERR_OK ? result : ERR_FAILED;
  if (__atomic_load_n(&pInfo->ulState, __ATOMIC_SEQ_CST) & SYS_TASK_STATE_WAITING) return ERR_OK;
  SysTaskSuspend(hTask);
  return ERR_EXCEPTION_HANDLED;
}

}  // namespace

// ---- Stage work ------------------------------------------------------------

RTS_RESULT SysExceptInitSystem(void) {
  memset(s_staticSlots, 0, sizeof s_staticSlots);
  s_slots.store(s_staticSlots, std::memory_order_release);
  s_slotCount.store(SYSEXCEPT_STATIC_HANDLER_SLOTS, std::memory_order_release);
  s_startingUp = true;
  s_startupChain = nullptr;
  s_commCycleChain = nullptr;
  s_hEvtException = RTS_INVALID_HANDLE;
  s_hEvtCallingHandlers = RTS_INVALID_HANDLE;
  return ERR_OK;
}

RTS_RESULT SysExceptInit2(void) {
  RTS_RESULT result = ERR_OK;
  s_hEvtException = EventCreate(EVT_SysExceptException, CMPID_SysExcept, &result);
  RTS_RESULT second = ERR_OK;
  s_hEvtCallingHandlers = EventCreate(EVT_SysExceptCallingHandlers, CMPID_SysExcept, &second);
  return result != ERR_OK ? result : second;
}

RTS_RESULT SysExceptInitFinished(void) {
  s_startingUp = false;
  return ERR_OK;
}

RTS_RESULT SysExceptExit2(void) {
  for (RTS_HANDLE* h : {&s_hEvtException, &s_hEvtCallingHandlers}) {
    const RTS_HANDLE own = *h;
    *h = RTS_INVALID_HANDLE;
    if (own != RTS_INVALID_HANDLE && own != nullptr) EventDelete(own);
  }
  return ERR_OK;
}

RTS_RESULT SysExceptExitSystem(void) {
  s_slotCount.store(0, std::memory_order_release);
  SYSEXCEPT_HANDLER* const slots = s_slots.exchange(nullptr, std::memory_order_acq_rel);
  if (slots != nullptr && slots != s_staticSlots) SysMemFreeData(SYSEXCEPT_COMPONENT_NAME, slots);
  return ERR_OK;
}

// ---- Functions ---------------------------------------------------------------

extern "C" {

RTS_RESULT SysExceptDispatchException(RTS_UI32 ulTask, RTS_UI32 ulException, RTS_UI32 ulKind, SYSCPU_CONTEXT context) {
  if (!IsInitialised()) return ERR_NOT_INITIALISED;
  if (ulTask == SYSEXCEPT_CALLING_TASK) {
    ulTask = CallingTask();
    if (IsZero(context)) {
      // Where the calling IEC code stands: the code that called the runtime.
      const RTS_RESULT result = SysCpuGetContext(&context);
      if (result == ERR_OK) {
        RTS_UINTPTR code = 0;
        SysCpuGetCallstackEntry3(nullptr, &context, &code);
        context.Pc = code;
      } else if (result != ERR_NOTHING_TO_DO) {
        context = SYSCPU_CONTEXT{};
      }
    }
  }
  if (ulKind != SYSEXCEPT_KIND_RUNTIME) ulException = MapPlatformCode(ulException);

  EVTPARAM_SysExcept param{ulTask, ulException, context};
  Post(s_hEvtException, &param);
  if (ulKind == SYSEXCEPT_KIND_NOTIFICATION) return ERR_OK;

  SYSEXCEPT_FRAME** chain = CallingChain();
  if (ulKind == SYSEXCEPT_KIND_RUNTIME && !IsProcessorException(ulException) && !IsVendorException(ulException)) {
    // The task's protected calls are abandoned: none of them takes this one.
    if (chain != nullptr) *chain = nullptr;
  } else if (chain != nullptr && *chain != nullptr && (*chain)->ulMagic == SYSEXCEPT_FRAME_MAGIC) {
    SYSEXCEPT_FRAME* frame = *chain;
    frame->context = context;
    SysExceptOSJumpToFrame(frame, ulException);
  }

  Post(s_hEvtCallingHandlers, &param);
  RTS_RESULT answer = ERR_OK;
  const HandlerTable table;
  for (RTS_UI32 i = 0; i < table.count; i++) {
    const SYSEXCEPT_HANDLER handler = table.Get(i);
    if (handler != nullptr && handler(ulTask, ulException, context) == ERR_EXCEPTION_HANDLED)
      answer = ERR_EXCEPTION_HANDLED;
  }
  return answer;
}

RTS_RESULT SysExceptGenerateException(RTS_UI32 ulTask, RTS_UI32 ulException, RTS_UI32 ulKind, SYSCPU_CONTEXT context,
                                      RTS_UI32 bSuspendAlways) {
  const RTS_RESULT result = SysExceptDispatchException(ulTask, ulException, ulKind, context);
  if (result == ERR_NOT_INITIALISED) return result;
  if (result == ERR_EXCEPTION_HANDLED && !bSuspendAlways) return ERR_EXCEPTION_HANDLED;
  return SuspendTask(ulTask == SYSEXCEPT_CALLING_TASK ? CallingTask() : ulTask);
}

RTS_RESULT SysExceptRegisterExceptionHandler(SYSEXCEPT_HANDLER pfHandler) {
  const HandlerTable table;
  if (table.slots == nullptr) return ERR_NOT_INITIALISED;
  for (RTS_UI32 i = 0; i < table.count; i++) {
    if (table.Get(i) == nullptr) {
      table.Set(i, pfHandler);
      return ERR_OK;
    }
  }
  const RTS_UI32 count = table.count + SYSEXCEPT_HANDLER_SLOTS_GROWTH;
  auto* slots = static_cast<SYSEXCEPT_HANDLER*>(
      SysMemAllocData(SYSEXCEPT_COMPONENT_NAME, count * static_cast<RTS_UI32>(sizeof(SYSEXCEPT_HANDLER)), nullptr));
  if (slots == nullptr) return ERR_NO_MEMORY;
  memset(slots, 0, count * sizeof(SYSEXCEPT_HANDLER));
  for (RTS_UI32 i = 0; i < table.count; i++) slots[i] = table.Get(i);
  slots[table.count] = pfHandler;
  s_slots.store(slots, std::memory_order_release);
  s_slotCount.store(count, std::memory_order_release);
  if (table.slots != s_staticSlots) SysMemFreeData(SYSEXCEPT_COMPONENT_NAME, table.slots);
  return ERR_OK;
}

RTS_RESULT SysExceptUnregisterExceptionHandler(SYSEXCEPT_HANDLER pfHandler) {
  const HandlerTable table;
  if (table.slots == nullptr) return ERR_NOT_INITIALISED;
  for (RTS_UI32 i = 0; i < table.count; i++) {
    if (pfHandler != nullptr && table.Get(i) == pfHandler) {
      table.Set(i, nullptr);
      return ERR_OK;
    }
  }
  return ERR_FAILED;
}

RTS_RESULT SysExceptConvertToString(RTS_UI32 ulException, char* pszName, RTS_UI32 ulSize) {
  if (pszName == nullptr || ulSize == 0) return ERR_PARAMETER;
  // Names are cut to the caller's buffer (a log line takes 32 characters).
  for (const ExceptionName& entry : s_names) {
    if (entry.code == ulException) {
      CMUtlStrCpyTruncated(pszName, ulSize, entry.name);
      return ERR_OK;
    }
  }
  if (ulException <= RTSEXCPT_VENDOR_EXCEPTION_BASE) {
    CMUtlStrCpyTruncated(pszName, ulSize, "UNKNOWN");
    return ERR_PARAMETER;
  }
  snprintf(pszName, ulSize, "VendorException %ld", static_cast<long>(ulException & 0xFFFu));
  return ERR_OK;
}

RTS_RESULT SysExceptTry(SYSEXCEPT_FRAME* pFrame) {
  if (!IsInitialised()) return ERR_NOT_INITIALISED;
  if (pFrame == nullptr) return ERR_PARAMETER;
  if (!pFrame->bEntered) {
    pFrame->bEntered = 1;
    SYSEXCEPT_FRAME** chain = CallingChain();
    if (chain != nullptr) {
      pFrame->pLink = *chain;
      pFrame->ulMagic = SYSEXCEPT_FRAME_MAGIC;
      pFrame->bCaught = 0;
      *chain = pFrame;
    }
    return ERR_OK;
  }
  if (pFrame->ulMagic == SYSEXCEPT_FRAME_MAGIC) Unlink(pFrame);
  pFrame->ulMagic = 0;
  return ERR_FAILED;
}

RTS_RESULT SysExceptCatch(SYSEXCEPT_FRAME* pFrame) {
  if (!IsInitialised()) return ERR_NOT_INITIALISED;
  if (pFrame == nullptr || pFrame->ulException == RTSEXCPT_NOEXCEPTION || pFrame->bCaught) return ERR_FAILED;
  pFrame->bCaught = 1;
  return ERR_OK;
}

RTS_RESULT SysExceptCallProtected(SYSEXCEPT_FRAME* pFrame, PF_SYSEXCEPT_BODY pfBody, void* pContext) {
  if (pFrame == nullptr || pfBody == nullptr) return ERR_PARAMETER;
  *pFrame = SYSEXCEPT_FRAME{};
  if (!IsInitialised()) {
    pfBody(pContext);
    return ERR_OK;
  }
  return SysExceptOSRunFrame(pFrame, pfBody, pContext);
}

}  // extern "C"

namespace {

struct IecCall {
  RTS_VOID_FCTPTR pfIecFunc;
  void* pParam;
  RTS_I32 iSize;
  RTS_RESULT result;
};

void CallIec(void* pContext) {
  auto* call = static_cast<IecCall*>(pContext);
  call->result = SysCpuCallIecFuncWithParams(call->pfIecFunc, call->pParam, call->iSize);
}

}  // namespace

extern "C" {

RTS_RESULT SysExceptCallIecFuncWithParams(SYSEXCEPT_FRAME* pFrame, RTS_VOID_FCTPTR pfIecFunc, void* pParam,
                                          RTS_I32 iSize) {
  IecCall call{pfIecFunc, pParam, iSize, ERR_EXCEPTION};
  const RTS_RESULT result = SysExceptCallProtected(pFrame, CallIec, &call);
  if (result != ERR_OK) return result;
  return pFrame->ulException != RTSEXCPT_NOEXCEPTION ? ERR_EXCEPTION : call.result;
}

void sysexceptgenerateexception(sysexceptgenerateexception_struct* p) {
  p->Result =
      SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, p->ulException, SYSEXCEPT_KIND_RUNTIME, SYSCPU_CONTEXT{}, 1);
}

}  // extern "C"
