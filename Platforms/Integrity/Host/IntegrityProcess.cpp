// What the host asks of the whole address space: the request to end the
// runtime (SIGTERM, SIGINT) and the stop for a debugger.
#include <signal.h>

#include "INTEGRITY.h"

namespace {

volatile ExitRequestHandler g_exitHandler = nullptr;

void OnExitSignal(int) {
  ExitRequestHandler handler = g_exitHandler;
  if (handler) handler();
}

}  // namespace

extern "C" {

Error SetExitRequestHandler(ExitRequestHandler handler) {
  g_exitHandler = handler;
  struct sigaction action {};
  action.sa_handler = OnExitSignal;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGTERM, &action, nullptr) != 0 || sigaction(SIGINT, &action, nullptr) != 0) return Failure;
  return Success;
}

// On the host the stopped task is the whole process: a debugger or SIGCONT
// lets it continue.
void HaltForDebugger(void) { raise(SIGSTOP); }

}  // extern "C"
