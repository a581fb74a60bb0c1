// Processor faults and traps of the kernel stand-in, over the host's fault
// signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE), alternate signal stacks and
// sigsetjmp/siglongjmp.
//
// The signal handler only notes the fault: it neither allocates nor locks.
// The fault handler the runtime set runs after it, as the faulting task's own
// code, so that whatever the runtime does for a fault (events, handlers,
// logging) runs outside any signal handler.
#include "IntegrityFaults.h"

#include <errno.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "HostFaults.h"

// A trap: where RunTrapped continues when the trap is left.
struct TrapRecord {
  sigjmp_buf jump;
  TrapRecord* outer;
  volatile uint32_t value;
};

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr size_t kFaultSignalCount = sizeof(kFaultSignals) / sizeof(kFaultSignals[0]);

// The fault stack holds the fault handler and everything the runtime does in
// it (events, handlers, logging), so it is no small signal stack.
constexpr size_t kFaultStackSize = 512u * 1024u;
// A fault this far below the low end of a thread's stack is taken for the
// stack running out (a frame may jump over the guard pages).
constexpr uintptr_t kStackOverflowReach = 1024u * 1024u;

std::atomic<FaultHandler> g_handler{nullptr};
std::mutex g_installLock;
bool g_installed = false;
struct sigaction g_previous[kFaultSignalCount];

// Read in the signal handler: plain data only, so that touching them there
// never sets anything up.
thread_local TrapRecord* t_innermost = nullptr;
// While the fault handler runs: the signal mask the task had at the fault,
// which leaving a trap from the handler gives back.
thread_local bool t_inFaultHandler = false;
thread_local sigset_t t_maskAtFault;
thread_local uintptr_t t_stackLow = 0;
thread_local uintptr_t t_stackEnd = 0;

size_t PageSize() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096u;
}

// The calling thread's fault stack; it is given up when the thread ends.
struct FaultStack {
  bool prepared = false;
  void* mapping = nullptr;
  size_t length = 0;
  stack_t previous{};

  ~FaultStack() {
    if (mapping == nullptr) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == Usable()) {
      if (sigaltstack(&previous, nullptr) != 0) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
      }
    }
    munmap(mapping, length);
  }
  // Above the guard page at its low end.
  void* Usable() const { return static_cast<char*>(mapping) + PageSize(); }
};
thread_local FaultStack t_faultStack;

void NoteStackBounds() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0) {
    t_stackLow = reinterpret_cast<uintptr_t>(low);
    t_stackEnd = t_stackLow + size;
  }
  pthread_attr_destroy(&attr);
}

bool IsStackOverflow(uintptr_t address, uintptr_t sp) {
  const uintptr_t low = t_stackLow;
  if (low == 0) return false;
  const uintptr_t page = PageSize();
  const bool addressBelow = address < low + page && address + kStackOverflowReach >= low;
  const bool stackBelow = sp < low + page && sp + kStackOverflowReach >= low;
  return addressBelow || stackBelow;
}

uint32_t CodeOf(int signal, const siginfo_t* info, uintptr_t sp) {
  switch (signal) {
    case SIGSEGV:
      if (IsStackOverflow(reinterpret_cast<uintptr_t>(info->si_addr), sp)) return FAULT_STACK_OVERFLOW;
      return FAULT_ACCESS_VIOLATION | (info->si_code == SEGV_ACCERR ? FAULT_ACCESS_REFUSED : FAULT_ACCESS_UNMAPPED);
    case SIGBUS:
      return FAULT_ACCESS_VIOLATION | FAULT_ACCESS_BUS_ERROR;
    case SIGILL:
      return FAULT_ILLEGAL_INSTRUCTION;
    default:
      if (info->si_code == FPE_INTDIV) return FAULT_DIVIDE_BY_ZERO;
      if (info->si_code == FPE_INTOVF) return FAULT_INTEGER_OVERFLOW;
      return FAULT_FLOATING_POINT;
  }
}

size_t IndexOf(int signal) {
  for (size_t i = 0; i < kFaultSignalCount; i++)
    if (kFaultSignals[i] == signal) return i;
  return 0;
}

// The fault takes the course it had before the handler was set: the action
// found at installation (the host's default, or a sanitizer's handler) runs
// when the faulting instruction runs again; a signal another process sent is
// raised again for it.
void GiveBack(int signal, bool sent) {
  sigaction(signal, &g_previous[IndexOf(signal)], nullptr);
  if (sent) raise(signal);
}

[[noreturn]] void HaltForGood() {
  static const uint32_t never = 0;
  for (;;) WaitForWord(&never, 0, nullptr);
}

// A fault of the calling task, as the signal handler noted it for the
// task's fault handler.
struct NotedFault {
  FaultHandler handler;
  int signal;
  FaultInfo info;
  sigset_t mask;  // the task's signal mask at the fault
#if defined(__x86_64__)
  ucontext_t* context;  // the signal's frame, which stays where it is
  gregset_t registers;  // the task's registers at the fault
#endif
};
// Written by the signal handler, taken over by the task right after it.
thread_local NotedFault t_noted;

// Calls the fault handler; returns only when it asks for the fault's
// previous course, which is then given back.
void HandleNotedFault(const NotedFault& noted) {
  t_maskAtFault = noted.mask;
  t_inFaultHandler = true;
  const int verdict = noted.handler(&noted.info);
  t_inFaultHandler = false;
  if (verdict == FAULT_HALT_TASK) HaltForGood();
  GiveBack(noted.signal, false);
}

#if defined(__x86_64__)
// Back to the faulting instruction with the task's registers and signal
// mask: the host's return from a signal, on the frame the kernel made for it.
[[noreturn]] void ReturnToFault(ucontext_t* context) {
  asm volatile("mov %0, %%rsp\n\tmov %1, %%eax\n\tsyscall" : : "r"(context), "i"(SYS_rt_sigreturn) : "memory");
  __builtin_unreachable();
}

// Where the task goes on once its fault signal has been taken: on the stack
// below the signal's frame, as code of its own and no longer inside a signal
// handler, so that the fault handler may do what any code of the task does
// (allocate, lock, log). The task's further faults stay held back.
[[noreturn]] void TakeNotedFault() {
  // Copied: a handler that leaves a trap of its own and faults again notes
  // that fault over this one.
  NotedFault noted = t_noted;
  HandleNotedFault(noted);
  // The faulting instruction runs again and takes that course.
  ucontext_t* context = noted.context;
  memcpy(context->uc_mcontext.gregs, noted.registers, sizeof noted.registers);
  context->uc_sigmask = noted.mask;
  ReturnToFault(context);
}
#endif

// Notes the fault and lets the task go on in TakeNotedFault when the signal
// handler returns. On a host whose registers it does not know, the fault
// handler runs inside the signal handler instead.
void OnFault(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const FaultHandler handler = g_handler.load();
  const bool sent = info->si_code <= 0;  // by kill() or the like, not by the processor
  if (handler == nullptr || sent) {
    GiveBack(signal, sent);
    errno = savedErrno;
    return;
  }
  auto* uc = static_cast<ucontext_t*>(context);
  NotedFault& noted = t_noted;
  noted.handler = handler;
  noted.signal = signal;
  noted.info = FaultInfo{};
  noted.mask = uc->uc_sigmask;
#if defined(__x86_64__)
  greg_t* registers = uc->uc_mcontext.gregs;
  noted.info.Pc = static_cast<Address>(registers[REG_RIP]);
  noted.info.Fp = static_cast<Address>(registers[REG_RBP]);
  noted.info.Sp = static_cast<Address>(registers[REG_RSP]);
#endif
  noted.info.DataAddress = reinterpret_cast<Address>(info->si_addr);
  noted.info.Code = CodeOf(signal, info, noted.info.Sp);
#if defined(__x86_64__)
  noted.context = uc;
  memcpy(noted.registers, registers, sizeof noted.registers);
  // The frame begins one word below the context (the handler's return
  // address); the task's stack goes on below it, aligned as at a call.
  const uintptr_t frame = reinterpret_cast<uintptr_t>(uc) - sizeof(void*);
  registers[REG_RSP] = static_cast<greg_t>((frame & ~uintptr_t{15}) - sizeof(void*));
  registers[REG_RBP] = 0;  // no caller to unwind into
  registers[REG_RIP] = reinterpret_cast<greg_t>(&TakeNotedFault);
  for (int held : kFaultSignals) sigaddset(&uc->uc_sigmask, held);
#else
  HandleNotedFault(noted);
#endif
  errno = savedErrno;
}

void Install() {
  struct sigaction action {};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kFaultSignals) sigaddset(&action.sa_mask, signal);
  for (size_t i = 0; i < kFaultSignalCount; i++) sigaction(kFaultSignals[i], &action, &g_previous[i]);
}

void Uninstall() {
  for (size_t i = 0; i < kFaultSignalCount; i++) sigaction(kFaultSignals[i], &g_previous[i], nullptr);
}

}  // namespace

void HostPrepareFaultStack() {
  FaultStack& own = t_faultStack;
  if (own.prepared) return;
  own.prepared = true;
  NoteStackBounds();
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kFaultStackSize)
    return;  // the thread has one that is large enough
  const size_t page = PageSize();
  const size_t length = kFaultStackSize + page;
  void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return;  // faults are still reported, unless the stack ran out
  mprotect(mapping, page, PROT_NONE);
  own.mapping = mapping;
  own.length = length;
  stack_t ours{};
  ours.ss_sp = own.Usable();
  ours.ss_size = kFaultStackSize;
  if (sigaltstack(&ours, &own.previous) != 0) {
    munmap(mapping, length);
    own.mapping = nullptr;
  }
}

extern "C" {

Error SetFaultHandler(FaultHandler handler) {
  std::lock_guard<std::mutex> lock(g_installLock);
  if (handler != nullptr) {
    HostPrepareFaultStack();
    g_handler.store(handler);
    if (!g_installed) Install();
    g_installed = true;
  } else {
    g_handler.store(nullptr);
    if (g_installed) Uninstall();
    g_installed = false;
  }
  return Success;
}

Error RunTrapped(TrapBody body, void* context, uint32_t* value) {
  if (body == nullptr) return ArgumentError;
  HostPrepareFaultStack();
  TrapRecord record;
  record.outer = t_innermost;
  record.value = 0;
  // The signal mask is not saved with the trap (that would cost a call into
  // the host for every trap): leaving the trap from the fault handler gives
  // the task its mask from before the fault.
  if (sigsetjmp(record.jump, 0) != 0) {
    if (value != nullptr) *value = record.value;
    return TrapLeft;
  }
  t_innermost = &record;
  body(context, &record);
  t_innermost = record.outer;
  return Success;
}

Error GetStackRange(Address* low, Address* end) {
  if (low == nullptr || end == nullptr) return ArgumentError;
  if (t_stackEnd == 0) NoteStackBounds();
  if (t_stackEnd == 0) return Failure;
  *low = t_stackLow;
  *end = t_stackEnd;
  return Success;
}

Error LeaveTrap(Trap trap, uint32_t value) {
  for (TrapRecord* record = t_innermost; record != nullptr; record = record->outer) {
    if (record != trap) continue;
    record->value = value;
    t_innermost = record->outer;
    if (t_inFaultHandler) {
      t_inFaultHandler = false;
      pthread_sigmask(SIG_SETMASK, &t_maskAtFault, nullptr);
    }
    siglongjmp(record->jump, 1);
  }
  return ArgumentError;
}

}  // extern "C"
