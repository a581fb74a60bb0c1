// Named shared memory and the physical memory device of the kernel
// stand-in, over the host's POSIX shared memory. Every name is confined to
// the runtime's own prefix before it reaches the host.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "INTEGRITY.h"

namespace {

constexpr const char* kPrefix = "/valdrin";
constexpr size_t kScopeMax = 32;

bool IsScope(const char* scope) {
  // Scanning one character past the limit tells a scope of exactly 32 characters, which passes,
  // from a longer one without reading the rest of it.
  const size_t n = strnlen(scope, kScopeMax + 1);
  if (n == 0 || n > kScopeMax) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = scope[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool IsSegmentName(const char* name) {
  if (name == nullptr) return false;
  const size_t n = strnlen(name, SHARED_MEMORY_NAME_MAX + 1);
  if (n == 0 || n > SHARED_MEMORY_NAME_MAX) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // A slash would split the host's single-component name, so it is refused along with control
    // characters and bytes above 0x7E.
    if (c < 0x20 || c > 0x7E || c == '/') return false;
  }
  return true;
}

// The host's name of a segment: "/valdrin-<name>" or, in a scope,
// "/valdrin.<scope>-<name>". False for a name or scope that is not allowed.
bool HostName(const char* name, std::string* hostName) {
  if (!IsSegmentName(name)) return false;
  *hostName = kPrefix;
  const char* scope = getenv("VALDRIN_SHM_SCOPE");
  if (scope != nullptr && *scope != '\0') {
    // Letters and digits alone keep '-' as the end of the scope: scope "ci7" with name "log" gives
    // "/valdrin.ci7-log", which no other scope and name pair can produce.
    if (!IsScope(scope)) return false;
    *hostName += '.';
    *hostName += scope;
  }
  *hostName += '-';
  *hostName += name;
  return true;
}

// Folds the host's errno into the kernel's few results. Running out of descriptors (EMFILE,
// ENFILE) counts as lack of memory, and an unlisted number becomes Failure.
Error ErrorOf(int error) {
  switch (error) {
    case ENOENT:
      return ResourceNotAvailable;
    case EACCES:
    case EPERM:
    case EROFS:
      return PermissionDenied;
    case ENOMEM:
    case ENOSPC:
    case EFBIG:
    case EMFILE:
    case ENFILE:
      return NotEnoughMemory;
    case EINVAL:
    case ENAMETOOLONG:
    case EBADF:
      return ArgumentError;
    default:
      return Failure;
  }
}

}  // namespace

extern "C" {

// Creation does not ask for exclusivity: an existing segment is opened with its size and contents
// kept, and the permissions, cut to the nine mode bits, matter just for a new one. The descriptor
// is written on success alone.
Error SharedMemoryOpen(const char* name, int create, uint32_t permissions, SharedMemoryDescriptor* descriptor) {
  std::string hostName;
  if (descriptor == nullptr || !HostName(name, &hostName)) return ArgumentError;
  // shm_open opens without following links and closes on exec.
  const int fd = shm_open(hostName.c_str(), O_RDWR | (create ? O_CREAT : 0), static_cast<mode_t>(permissions & 0777u));
  if (fd < 0) return ErrorOf(errno);
  *descriptor = fd;
  return Success;
}

Error SharedMemoryGetSize(SharedMemoryDescriptor descriptor, uint64_t* size) {
  struct stat st;
  if (size == nullptr) return ArgumentError;
  if (fstat(descriptor, &st) != 0) return ErrorOf(errno);
  *size = st.st_size < 0 ? 0u : static_cast<uint64_t>(st.st_size);
  return Success;
}

// A newly created segment has size zero, so it needs a size before its mapped pages can be
// touched.
Error SharedMemorySetSize(SharedMemoryDescriptor descriptor, uint32_t size) {
  return ftruncate(descriptor, static_cast<off_t>(size)) == 0 ? Success : ErrorOf(errno);
}

// Maps from offset 0, shared, so writes reach other mappings of the segment. The mapping stays
// valid after the descriptor is closed and ends with SharedMemoryUnmap.
Error SharedMemoryMap(SharedMemoryDescriptor descriptor, uint32_t size, void** address) {
  if (address == nullptr || size == 0) return ArgumentError;
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
  if (mapped == MAP_FAILED) return ErrorOf(errno);
  *address = mapped;
  return Success;
}

Error SharedMemoryClose(SharedMemoryDescriptor descriptor) { return close(descriptor) == 0 ? Success : ErrorOf(errno); }

Error SharedMemoryUnmap(void* address, uint32_t size) {
  if (address == nullptr || size == 0) return ArgumentError;
  return munmap(address, size) == 0 ? Success : ErrorOf(errno);
}

// Takes away the name; descriptors and mappings already held keep the memory alive until they are
// gone.
Error SharedMemoryRemove(const char* name) {
  std::string hostName;
  if (!HostName(name, &hostName)) return ArgumentError;
  return shm_unlink(hostName.c_str()) == 0 ? Success : ErrorOf(errno);
}

// Physical memory is refused for every caller. A null result pointer is still reported first, as
// an argument error, and the descriptor is left unwritten.
Error PhysicalMemoryOpen(SharedMemoryDescriptor* descriptor) {
  if (descriptor == nullptr) return ArgumentError;
  return PermissionDenied;
}

Error PhysicalMemoryMap(SharedMemoryDescriptor, Address, uint32_t, void** address) {
  if (address == nullptr) return ArgumentError;
  return PermissionDenied;
}

}  // extern "C"
