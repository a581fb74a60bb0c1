// Memory at fixed addresses: the application areas of the controller's
// memory map, mapped where the configuration places them and never over
// anything the address space holds already.
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "INTEGRITY.h"

namespace {

// The ranges mapped here (first address -> length), so that an unmap takes
// back only what was mapped, never another part of the address space.
std::mutex g_lock;
std::map<Address, Address> g_mapped;

Address PageSize() {
  static const Address page = static_cast<Address>(sysconf(_SC_PAGESIZE));
  return page;
}

bool ValidRange(Address address, Address length) {
  const Address page = PageSize();
  return length != 0 && address % page == 0 && length % page == 0 && address + length > address;
}

}  // namespace

extern "C" {

Address FixedMemoryPageSize(void) { return PageSize(); }

Error MapFixedMemory(Address address, Address length) {
  if (!ValidRange(address, length)) return ArgumentError;
  void* want = reinterpret_cast<void*>(address);
  void* at =
      mmap(want, length, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (at == MAP_FAILED) return ResourceNotAvailable;
  // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a
  // hint and may place the memory elsewhere.
  if (at != want) {
    munmap(at, length);
    return ResourceNotAvailable;
  }
  std::lock_guard lock(g_lock);
  g_mapped[address] = length;
  return Success;
}

Error UnmapFixedMemory(Address address, Address length) {
  std::lock_guard lock(g_lock);
  auto it = g_mapped.find(address);
  if (it == g_mapped.end() || it->second != length) return ArgumentError;
  if (munmap(reinterpret_cast<void*>(address), length) != 0) return Failure;
  g_mapped.erase(it);
  return Success;
}

}  // extern "C"
