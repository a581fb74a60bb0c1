// Task services of the kernel stand-in: identity, priority, sleep, halt.
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "HostTime.h"
#include "INTEGRITY.h"

namespace {
// The kernel's priority and weight of the calling task. Scheduling policy on
// the host is the task component's business; the kernel only keeps the value.
struct TaskState {
  Value priority = 127;
  Value weight = 1;
};
thread_local TaskState t_task;
}  // namespace

extern "C" {

Task CurrentTask(void) { return reinterpret_cast<Task>(&t_task); }

Error GetPriorityAndWeight(Task task, Value* priority, Value* weight) {
  auto* state = reinterpret_cast<TaskState*>(task);
  if (state != &t_task) return IllegalObject;  // only the calling task is reachable
  if (priority) *priority = state->priority;
  if (weight) *weight = state->weight;
  return Success;
}

Error SetPriorityAndWeight(Task task, Value priority, Value weight, int /*permanent*/) {
  auto* state = reinterpret_cast<TaskState*>(task);
  if (state != &t_task) return IllegalObject;
  if (priority < 0 || priority > 255 || weight < 1) return ArgumentError;
  state->priority = priority;
  state->weight = weight;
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
