// Address-space queries of the kernel stand-in.
#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <mutex>

#include "INTEGRITY.h"

namespace {

// Asks the kernel to read one byte of the own address space; an unreadable
// address answers an error instead of a fault. Where reading the own process
// is not permitted, a pipe takes the byte instead.
bool IsReadable(uintptr_t address) {
  char byte;
  iovec local{&byte, 1};
  iovec remote{reinterpret_cast<void*>(address), 1};
  ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (n == 1) return true;
  if (errno != EPERM && errno != ENOSYS) return false;

  static std::once_flag once;
  static int fds[2] = {-1, -1};
  std::call_once(once, [] {
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  });
  if (fds[1] < 0) return false;
  bool readable = write(fds[1], reinterpret_cast<const void*>(address), 1) == 1;
  if (readable) {
    ssize_t drained = read(fds[0], &byte, 1);
    (void)drained;
  }
  return readable;
}

}  // namespace

extern "C" {

Error CheckMemoryAccess(const void* address, size_t length, int /*write*/) {
  // First and last byte in 64 bits: a range that runs past the end of the
  // address space is refused, not wrapped around.
  const uint64_t first = reinterpret_cast<uintptr_t>(address);
  const uint64_t last = first + (length ? length - 1u : 0u);
  if (last < first) return ArgumentError;
  if (!IsReadable(static_cast<uintptr_t>(first)) || !IsReadable(static_cast<uintptr_t>(last))) return ArgumentError;
  return Success;
}

}  // extern "C"
