// What the host asks of the whole address space: the request to end the
// runtime and the stop for a debugger.
#include <signal.h>

#include "INTEGRITY.h"

namespace {

volatile ExitRequestHandler g_exitHandler = nullptr;

void OnExitSignal(int) {
  ExitRequestHandler handler = g_exitHandler;
  if (handler) handler();
}

// The host's requests to end the runtime: a user's Ctrl-C, a service
// manager's stop, and the hangup by which service managers also ask it.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Signals that nothing in the runtime uses and whose default action would end
// the process without the exit stages: they end it through them instead.
constexpr int kUnusedSignals[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGIO, SIGPWR, SIGSTKFLT};

// A signal that is not at its default any more (a profiler's handler, the
// hangup a caller such as nohup ignores) is left as it is. The tasks'
// suspension signal takes its own handler after this one.
bool AtDefault(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
}

}  // namespace

extern "C" {

Error SetExitRequestHandler(ExitRequestHandler handler) {
  g_exitHandler = handler;
  struct sigaction action {};
  action.sa_handler = OnExitSignal;
  sigemptyset(&action.sa_mask);
  // The handler only sets a flag: the call it interrupts in a task goes on.
  action.sa_flags = SA_RESTART;
  Error result = Success;
  for (int signal : kStopSignals) {
    if (signal == SIGHUP && !AtDefault(signal)) continue;
    if (sigaction(signal, &action, nullptr) != 0) result = Failure;
  }
  for (int signal : kUnusedSignals)
    if (AtDefault(signal) && sigaction(signal, &action, nullptr) != 0) result = Failure;
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; signal++)
    if (AtDefault(signal) && sigaction(signal, &action, nullptr) != 0) result = Failure;
  // A console or a socket whose reader has gone answers a write with an
  // error (EPIPE) that its writer handles, instead of ending the process.
  if (AtDefault(SIGPIPE)) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGPIPE, &ignore, nullptr) != 0) result = Failure;
  }
  return result;
}

// On the host the stopped task is the whole process: a debugger or SIGCONT
// lets it continue.
void HaltForDebugger(void) { raise(SIGSTOP); }

}  // extern "C"
