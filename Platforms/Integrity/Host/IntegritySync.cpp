// Light-weight waiting of the kernel stand-in: futexes of the host, private
// to this process, with deadlines on the monotonic clock.
#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "HostTime.h"
#include "INTEGRITY.h"

extern "C" {

Error WaitForWord(const uint32_t* word, uint32_t expected, const Time* deadline) {
  if (!word) return ArgumentError;
  timespec absolute{};
  if (deadline) absolute = HostTimespecOf(*deadline);
  // FUTEX_WAIT_BITSET takes an absolute deadline on CLOCK_MONOTONIC, so a
  // wait interrupted by a signal resumes with the same deadline.
  long r = syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, expected, deadline ? &absolute : nullptr, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
  if (r == 0 || errno == EAGAIN || errno == EINTR) return Success;
  return errno == ETIMEDOUT ? TimedOut : Failure;
}

Error WakeWord(const uint32_t* word, uint32_t count) {
  if (!word) return ArgumentError;
  const int n = count > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(count);
  return syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0) < 0 ? Failure : Success;
}

}  // extern "C"
