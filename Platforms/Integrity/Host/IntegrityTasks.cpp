// Task services of the kernel stand-in: tasks over host threads, their
// priorities, suspension, core binding and end; sleeps and halts.
//
// A task object lives until its owner has released it and its thread has
// ended, whichever comes last: whoever of the two comes second frees it, so
// neither a running thread nor a late owner ever touches freed memory.
// Nothing ends a thread from outside; a task ends by itself.
//
// Suspension of another task is a host signal whose handler waits on its
// suspension word until the word says the task runs again; the word, not a
// lock, carries the protocol, so the handler takes no lock the interrupted
// task might hold, and the resume wakes the word as it wakes a task that
// holds itself: no second signal goes to a task that is held. A resume
// that comes before the task is held is kept in the word and answers the
// next suspension.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "HostFaults.h"
#include "HostTime.h"
#include "INTEGRITY.h"

namespace {

// Suspension word of a task.
enum : uint32_t {
  kRunning = 0,
  kSuspendRequested = 1,  // the suspend signal is on its way
  kParked = 2,            // held by its own SuspendTask (waits on the word)
  kHeld = 3,              // held in the suspend signal's handler (waits on the word)
  kResumePending = 4,     // a resume came while it ran
};

// Which side frees a started task's object: the one that comes second.
enum : uint32_t { kAlive = 0, kEnded = 1, kReleased = 2 };

struct HostTask {
  pthread_t thread{};
  uint32_t identifier = 0;
  bool started = false;  // by StartTask; other threads are adopted
  std::atomic<uint32_t> suspension{kRunning};
  std::atomic<uint32_t> ended{0};  // waited on: 1 once the body has ended
  std::atomic<uint32_t> lifetime{kAlive};
  std::atomic<Value> priority{127};
  std::atomic<Value> weight{1};
  std::atomic<uint32_t> core{TASK_NO_CORE};
  // Where the suspend signal's handler found the task, written before it is
  // held.
  std::atomic<Address> heldPc{0};
  std::atomic<Address> heldFrame{0};
  std::atomic<Address> heldStack{0};
  TaskEntry entry = nullptr;
  void* argument = nullptr;
  char name[16] = {};  // the host's limit for a thread name
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "the kernel waits on the words themselves");

const uint32_t* WordOf(const std::atomic<uint32_t>& word) { return reinterpret_cast<const uint32_t*>(&word); }

std::atomic<uint32_t> g_nextIdentifier{1};
std::atomic<uint32_t> g_liveTasks{0};

uint32_t NextIdentifier() {
  for (;;) {
    uint32_t id = g_nextIdentifier.fetch_add(1);
    if (id != 0 && id != UINT32_MAX) return id;
  }
}

// The calling thread's task; plain, so the signal handler may read it.
thread_local HostTask* t_self = nullptr;

// A thread the kernel did not start becomes a task when it first asks; its
// object goes with the thread.
struct AdoptedTask {
  HostTask task;
  AdoptedTask() {
    task.thread = pthread_self();
    task.identifier = NextIdentifier();
  }
  ~AdoptedTask() {
    task.ended.store(1);
    WakeWord(WordOf(task.ended), UINT32_MAX);
    t_self = nullptr;
  }
};

HostTask* Self() {
  if (t_self) return t_self;
  static thread_local AdoptedTask adopted;
  t_self = &adopted.task;
  return t_self;
}

HostTask* AsTask(Task task) { return reinterpret_cast<HostTask*>(task); }

// --- cores

// The cores the process may use, as it was started (taken before main, when
// no thread has been bound yet).
const cpu_set_t& ProcessCores() {
  static const cpu_set_t cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) CPU_SET(0, &set);
    return set;
  }();
  return cores;
}
[[maybe_unused]] const bool g_processCoresTaken = (ProcessCores(), true);

// The board's cores: $VALDRIN_CORES when set (a board with fewer cores than
// the host), else the host's.
uint32_t ProcessorCount() {
  long count = sysconf(_SC_NPROCESSORS_CONF);
  const char* board = getenv("VALDRIN_CORES");
  if (board && *board) {
    char* end = nullptr;
    const long configured = strtol(board, &end, 10);
    if (end && *end == 0 && configured >= 1) count = configured;
  }
  if (count < 1) count = 1;
  return count > CPU_SETSIZE ? CPU_SETSIZE : static_cast<uint32_t>(count);
}

Error ErrorOf(int hostError) {
  switch (hostError) {
    case 0:
      return Success;
    case EPERM:
      return PermissionDenied;
    case EINVAL:
      return ArgumentError;
    case ESRCH:
      return IllegalObject;
    case ENOMEM:
    case EAGAIN:
      return NotEnoughMemory;
    default:
      return Failure;
  }
}

// --- priorities

// Whether this process may use real-time scheduling: a thread started with
// the least real-time priority tells, without changing any existing thread.
bool ProbeRealTime() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  bool ok = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) == 0 &&
            pthread_attr_setschedpolicy(&attr, SCHED_FIFO) == 0 && pthread_attr_setschedparam(&attr, &param) == 0;
  pthread_t probe;
  if (ok)
    ok = pthread_create(
             &probe, &attr, [](void*) -> void* { return nullptr; }, nullptr) == 0;
  if (ok) pthread_join(probe, nullptr);
  pthread_attr_destroy(&attr);
  return ok;
}

bool RealTimeAvailable() {
  static const bool available = ProbeRealTime();
  return available;
}

// The kernel's 0..255 spread over the host's real-time priorities.
int HostPriorityOf(Value priority) {
  const int low = sched_get_priority_min(SCHED_FIFO), high = sched_get_priority_max(SCHED_FIFO);
  return low + static_cast<int>(priority) * (high - low) / 255;
}

Error ApplyPriority(HostTask* task, Value priority) {
  if (!RealTimeAvailable()) return Success;  // the value is kept, normal scheduling applies
  sched_param param{};
  param.sched_priority = HostPriorityOf(priority);
  return ErrorOf(pthread_setschedparam(task->thread, SCHED_FIFO, &param));
}

// --- task frame

void TaskEnded(HostTask* task) {
  t_self = nullptr;
  g_liveTasks.fetch_sub(1);
  task->ended.store(1);
  WakeWord(WordOf(task->ended), UINT32_MAX);
  if (task->lifetime.exchange(kEnded) == kReleased) delete task;
}

// Also left by the unwinding of EndCurrentTask.
struct EndOfTask {
  HostTask* task;
  ~EndOfTask() { TaskEnded(task); }
};

// The suspension signal, blocked in a new thread until it knows its task.
sigset_t SuspensionSignals();

void* RunTask(void* argument) {
  auto* task = static_cast<HostTask*>(argument);
  t_self = task;
  const sigset_t signals = SuspensionSignals();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  pthread_setname_np(pthread_self(), task->name);
  HostPrepareFaultStack();
  EndOfTask end{task};
  task->entry(task->argument);
  return nullptr;
}

// --- suspension

int SuspendSignal() { return SIGRTMIN + 5; }

sigset_t SuspensionSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SuspendSignal());
  return signals;
}

// Holds the interrupted task until its word says it runs again. The wait
// on the word is a plain system call, safe in a signal handler, and it does
// not sleep once a resume has changed the word: none is lost.
// The registers of the interrupted code are kept for GetHeldTaskRegisters,
// and whoever waits for the task to be held is woken.
void OnSuspendSignal(int, siginfo_t*, void* pContext) {
  HostTask* task = t_self;
  if (!task) return;
  const int savedErrno = errno;
  const auto* uc = static_cast<const ucontext_t*>(pContext);
  task->heldPc.store(static_cast<Address>(uc->uc_mcontext.gregs[REG_RIP]));
  task->heldFrame.store(static_cast<Address>(uc->uc_mcontext.gregs[REG_RBP]));
  task->heldStack.store(static_cast<Address>(uc->uc_mcontext.gregs[REG_RSP]));
  uint32_t expected = kSuspendRequested;
  if (task->suspension.compare_exchange_strong(expected, kHeld)) {
    WakeWord(WordOf(task->suspension), UINT32_MAX);
    while (task->suspension.load() == kHeld) WaitForWord(WordOf(task->suspension), kHeld, nullptr);
  }  // else resumed before it was held
  errno = savedErrno;
}

Error InstallSuspension() {
  struct sigaction suspend {};
  suspend.sa_sigaction = OnSuspendSignal;
  sigemptyset(&suspend.sa_mask);
  suspend.sa_flags = SA_RESTART | SA_SIGINFO;
  return sigaction(SuspendSignal(), &suspend, nullptr) == 0 ? Success : Failure;
}

// The calling task holds itself until resumed, unless a resume is pending.
Error ParkSelf(HostTask* task) {
  for (;;) {
    uint32_t state = task->suspension.load();
    if (state == kResumePending) {
      if (task->suspension.compare_exchange_weak(state, kRunning)) return Success;
    } else if (state == kParked || task->suspension.compare_exchange_weak(state, kParked)) {
      break;
    }
  }
  while (task->suspension.load() == kParked) WaitForWord(WordOf(task->suspension), kParked, nullptr);
  return Success;
}

}  // namespace

extern "C" {

Task CurrentTask(void) { return reinterpret_cast<Task>(Self()); }

Error GetPriorityAndWeight(Task task, Value* priority, Value* weight) {
  HostTask* t = AsTask(task);
  if (!t) return IllegalObject;
  if (priority) *priority = t->priority.load();
  if (weight) *weight = t->weight.load();
  return Success;
}

Error SetPriorityAndWeight(Task task, Value priority, Value weight, int /*permanent*/) {
  HostTask* t = AsTask(task);
  if (!t) return IllegalObject;
  if (priority < 0 || priority > 255 || weight < 1) return ArgumentError;
  Error error = ApplyPriority(t, priority);
  if (error != Success) return error;
  t->priority.store(priority);
  t->weight.store(weight);
  return Success;
}

Error StartTask(const char* name, uint32_t stackSize, TaskEntry entry, void* argument, Task* task) {
  if (!entry || !task) return ArgumentError;
  auto* t = new (std::nothrow) HostTask;
  if (!t) return NotEnoughMemory;
  t->started = true;
  t->identifier = NextIdentifier();
  t->entry = entry;
  t->argument = argument;
  if (name) snprintf(t->name, sizeof t->name, "%s", name);
  HostTask* creator = Self();
  t->priority.store(creator->priority.load());
  t->weight.store(creator->weight.load());

  const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
  size_t size = stackSize < TASK_MIN_STACK_SIZE ? TASK_MIN_STACK_SIZE : stackSize;
  size = (size + page - 1) / page * page;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete t;
    return NotEnoughMemory;
  }
  int r = pthread_attr_setstacksize(&attr, size);
  if (r == 0) r = pthread_attr_setaffinity_np(&attr, sizeof(cpu_set_t), &ProcessCores());
  if (r == 0) {
    // The new thread starts with the suspension signal blocked: one that
    // came before it knows its task would find none to hold.
    const sigset_t signals = SuspensionSignals();
    sigset_t creatorMask;
    pthread_sigmask(SIG_BLOCK, &signals, &creatorMask);
    g_liveTasks.fetch_add(1);
    r = pthread_create(&t->thread, &attr, RunTask, t);
    if (r != 0) g_liveTasks.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &creatorMask, nullptr);
  }
  pthread_attr_destroy(&attr);
  if (r != 0) {
    delete t;
    return ErrorOf(r);
  }
  *task = reinterpret_cast<Task>(t);
  return Success;
}

void EndCurrentTask(Value exitCode) { pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(exitCode))); }

Error WaitForTaskEnd(Task task, const Time* deadline) {
  HostTask* t = AsTask(task);
  if (!t) return IllegalObject;
  while (t->ended.load() == 0) {
    if (WaitForWord(WordOf(t->ended), 0, deadline) == TimedOut) return t->ended.load() ? Success : TimedOut;
  }
  return Success;
}

Error GetTaskState(Task task, Value* state) {
  HostTask* t = AsTask(task);
  if (!t || !state) return t ? ArgumentError : IllegalObject;
  const uint32_t suspension = t->suspension.load();
  if (t->ended.load()) *state = TASK_STATE_ENDED;
  else if (suspension == kParked || suspension == kHeld) *state = TASK_STATE_SUSPENDED;
  else *state = TASK_STATE_RUNNING;
  return Success;
}

Error ReleaseTask(Task task) {
  HostTask* t = AsTask(task);
  if (!t || !t->started) return IllegalObject;
  const pthread_t thread = t->thread;  // t may be gone once the exchange is done
  if (t->lifetime.exchange(kReleased) == kEnded) {
    pthread_join(thread, nullptr);
    delete t;
  } else {
    pthread_detach(thread);
  }
  return Success;
}

Error GetTaskIdentifier(Task task, uint32_t* identifier) {
  HostTask* t = AsTask(task);
  if (!t || !identifier) return t ? ArgumentError : IllegalObject;
  *identifier = t->identifier;
  return Success;
}

Error GetLiveTaskCount(uint32_t* count) {
  if (!count) return ArgumentError;
  *count = g_liveTasks.load();
  return Success;
}

Error EnableTaskSuspension(void) {
  static const Error result = InstallSuspension();
  return result;
}

Error SuspendTask(Task task) {
  HostTask* t = AsTask(task);
  if (!t) return IllegalObject;
  if (t == Self()) return ParkSelf(t);
  Error error = EnableTaskSuspension();
  if (error != Success) return error;
  if (t->ended.load()) return IllegalObject;
  for (;;) {
    uint32_t state = t->suspension.load();
    if (state == kSuspendRequested || state == kParked || state == kHeld) return Success;
    if (t->suspension.compare_exchange_weak(state, kSuspendRequested)) break;
  }
  return pthread_kill(t->thread, SuspendSignal()) == 0 ? Success : IllegalObject;
}

Error ResumeTask(Task task) {
  HostTask* t = AsTask(task);
  if (!t) return IllegalObject;
  for (;;) {
    uint32_t state = t->suspension.load();
    switch (state) {
      case kResumePending:
        return Success;
      case kRunning:
        if (t->suspension.compare_exchange_weak(state, kResumePending)) return Success;
        break;
      case kSuspendRequested:
        if (t->suspension.compare_exchange_weak(state, kRunning)) return Success;
        break;
      default:  // kParked or kHeld: the task waits on its word
        if (t->suspension.compare_exchange_weak(state, kRunning)) return WakeWord(WordOf(t->suspension), UINT32_MAX);
        break;
    }
  }
}

Error GetHeldTaskRegisters(Task task, const Time* deadline, TaskRegisters* registers) {
  HostTask* t = AsTask(task);
  if (!t || !registers || t == Self()) return !registers ? ArgumentError : IllegalObject;
  for (;;) {
    const uint32_t state = t->suspension.load();
    if (state == kHeld) {
      *registers = TaskRegisters{t->heldPc.load(), t->heldFrame.load(), t->heldStack.load()};
      return Success;
    }
    if (state != kSuspendRequested || t->ended.load()) return IllegalObject;
    if (WaitForWord(WordOf(t->suspension), kSuspendRequested, deadline) == TimedOut &&
        t->suspension.load() == kSuspendRequested)
      return TimedOut;
  }
}

Error GetRealTimeScheduling(int* enabled) {
  if (!enabled) return ArgumentError;
  *enabled = RealTimeAvailable() ? 1 : 0;
  return Success;
}

Error LockAllMemory(void) {
  // Pages are locked as they are touched: locking the address space at once
  // would also fill reservations that are never used.
  static const Error result = mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0 ? Success : PermissionDenied;
  return result;
}

Error SetTimerSlack(uint32_t nanoseconds) {
  if (nanoseconds == 0) return ArgumentError;  // 0 would restore the host's default
  return prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(nanoseconds), 0, 0, 0) == 0 ? Success : Failure;
}

Error GetProcessorCount(uint32_t* count) {
  if (!count) return ArgumentError;
  *count = ProcessorCount();
  return Success;
}

Error GetProcessCores(uint32_t* words, uint32_t wordCount) {
  if (!words) return ArgumentError;
  const cpu_set_t& cores = ProcessCores();
  const uint32_t count = ProcessorCount();
  for (uint32_t w = 0; w < wordCount; w++) {
    words[w] = 0;
    for (uint32_t bit = 0; bit < 32; bit++) {
      const uint32_t core = w * 32 + bit;
      if (core < count && CPU_ISSET(core, &cores)) words[w] |= 1u << bit;
    }
  }
  return Success;
}

Error SetTaskCore(Task task, uint32_t core) {
  HostTask* t = AsTask(task);
  if (!t) return IllegalObject;
  cpu_set_t set;
  if (core == TASK_NO_CORE) {
    set = ProcessCores();
  } else {
    if (core >= CPU_SETSIZE || !CPU_ISSET(core, &ProcessCores())) return ArgumentError;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
  }
  Error error = ErrorOf(pthread_setaffinity_np(t->thread, sizeof set, &set));
  if (error == Success) t->core.store(core);
  return error;
}

Error GetTaskCore(Task task, uint32_t* core) {
  HostTask* t = AsTask(task);
  if (!t || !core) return t ? ArgumentError : IllegalObject;
  *core = t->core.load();
  return Success;
}

Error GetMachineName(char* buffer, uint32_t size) {
  if (!buffer || size == 0) return ArgumentError;
  utsname name{};
  if (uname(&name) != 0) return Failure;
  snprintf(buffer, size, "%s", name.machine);
  return Success;
}

Error GetClockResolution(Clock clock, Time* resolution) {
  if (clock != MonotonicClock() || !resolution) return ArgumentError;
  timespec ts{};
  if (clock_getres(CLOCK_MONOTONIC, &ts) != 0) return Failure;
  *resolution = HostTimeOf(ts);
  return Success;
}

Error Sleep(uint32_t microseconds) {
  timespec ts{static_cast<time_t>(microseconds / 1000000u), static_cast<long>(microseconds % 1000000u) * 1000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return Success;
}

Error SleepUntil(Clock clock, const Time* deadline) {
  if (clock != MonotonicClock() || !deadline) return ArgumentError;
  const timespec until = HostTimespecOf(*deadline);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  return Success;
}

Error Yield(void) {
  sched_yield();
  return Success;
}

void CheckSuccess(Error error) {
  if (error == Success) return;
  // A halted task on the controller stops the system; on the host the
  // process ends with a failure status and this line as its last word.
  // Nothing else runs on (no exit handlers: other tasks may still use what
  // they would tear down).
  fflush(stdout);
  fprintf(stderr, "CheckSuccess: task halted, error %d: the runtime stops\n", error);
  fflush(stderr);
  _exit(EXIT_FAILURE);
}

}  // extern "C"
