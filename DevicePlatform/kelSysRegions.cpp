// Memory-region table and the address check that every kel function applies
// to the pointers it is given, so a bad pointer becomes a status, not a fault.
// A range must lie in a region that grants the access and, on the host, be
// mapped with those rights, as the kernel reports (CheckMemoryAccess).
#include <pthread.h>
#include <string.h>

#include <atomic>

#include "kelPlatform.h"

extern "C" {
// Program image bounds from the linker.
extern char __executable_start;
extern char etext;
extern char end;
}

namespace {
constexpr int kRegions = 32;
KEL_REGION g_regions[kRegions];
std::atomic<bool> g_checking{false};

// Highest user-space address of the host.
constexpr uintptr_t kUserTop = (uintptr_t{1} << 47) - 1;
// Nothing is ever mapped below this address.
constexpr uintptr_t kLowest = 0x10000;

// Whether [first, last] lies on the calling task's stack (bounds asked once
// per task); the stack is mapped for reading and writing all along.
bool OnOwnStack(uintptr_t first, uintptr_t last) {
  struct Bounds {
    uintptr_t low = 0, high = 0;
    Bounds() {
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
      void* base = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &base, &size) == 0) {
        low = reinterpret_cast<uintptr_t>(base);
        high = low + size;
      }
      pthread_attr_destroy(&attr);
    }
  };
  thread_local const Bounds stack;
  return first >= stack.low && last < stack.high;
}

// What the region table says of a range: the region that holds it grants or
// refuses the access, or no region holds it. A range above the last region
// meets a free entry and is refused without a line.
enum class Region { Grants, Refuses, None };
Region RegionAnswer(uintptr_t start, uintptr_t last, uint32_t access) {
  for (const KEL_REGION& region : g_regions) {
    if (region.flags == 0) return Region::Refuses;
    if (start < region.start) break;
    // A range fits when it ends before the region's last address.
    if (last < region.start + region.length - 1) {
      const uint32_t needed = access == KEL_ACCESS_READ ? KEL_REGION_READ : KEL_REGION_READ | KEL_REGION_WRITE;
      return (region.flags & needed) == needed ? Region::Grants : Region::Refuses;
    }
  }
  return Region::None;
}

}  // namespace

void kelSysEnableAddressCheck(bool on) { g_checking.store(on, std::memory_order_release); }

// The host's memory is the program's code and constants, its data, and the
// heap; on the host the heap (allocations, mappings, task stacks and the
// SRAM) lies both below and above the program image, so it takes two regions.
void kelSysRegisterDefaultRegions() {
  memset(g_regions, 0, sizeof g_regions);
  uintptr_t codeStart = reinterpret_cast<uintptr_t>(&__executable_start);
  uintptr_t codeEnd = reinterpret_cast<uintptr_t>(&etext);
  uintptr_t dataEnd = reinterpret_cast<uintptr_t>(&end);
  constexpr uint32_t kData = KEL_REGION_READ | KEL_REGION_WRITE;
  kelSysAddRegion(kData, kLowest, codeStart - kLowest);
  kelSysAddRegion(KEL_REGION_READ | KEL_REGION_EXECUTE, codeStart, codeEnd - codeStart + 1);
  kelSysAddRegion(kData, codeEnd + 1, dataEnd - codeEnd);
  kelSysAddRegion(kData, dataEnd + 1, kUserTop - dataEnd);
}

extern "C" {

int32_t kelSysAddRegion(uint32_t flags, uintptr_t start, uintptr_t length) {
  int used = 0;
  while (used < kRegions && g_regions[used].flags != 0) {
    if (g_regions[used].start == start) return KEL_ERR_TABLE;
    ++used;
  }
  if (used == kRegions) return KEL_ERR_TABLE;
  int at = 0;
  while (at < used && g_regions[at].start <= start) ++at;
  memmove(&g_regions[at + 1], &g_regions[at], (used - at) * sizeof(KEL_REGION));
  g_regions[at] = {flags, start, length};
  return 0;
}

int32_t kelSysAddRegions(const KEL_REGION* list) {
  if (!list || list->flags == 0) return KEL_ERR_ARGUMENT;
  for (; list->flags != 0; ++list) {
    int32_t status = kelSysAddRegion(list->flags, list->start, list->length);
    if (status != 0) return status;
  }
  return 0;
}

int32_t kelSysResetRegions(void) {
  kelSysRegisterDefaultRegions();
  return 0;
}

int _kelSysValidAddress(uintptr_t start, uintptr_t length, uint32_t access) {
  if (!g_checking.load(std::memory_order_acquire)) return 1;
  // A range that wraps around the address space is never valid.
  const uintptr_t last = start + (length ? length - 1 : 0);
  bool failed = last < start;
  // A range on the own stack is valid as it stands: no region and no kernel
  // query needed (the common case of out-parameters).
  if (!failed && OnOwnStack(start, last)) return 1;
  if (!failed) {
    switch (RegionAnswer(start, last, access)) {
      case Region::Grants:
        break;
      case Region::Refuses:
        return 0;
      case Region::None:
        failed = true;
        break;
    }
  }
  if (!failed && CheckMemoryAccess(reinterpret_cast<const void*>(start), length, access != KEL_ACCESS_READ) != Success)
    failed = true;
  if (failed) {
    kelSysDebugPrint("_kelSysValidAddress: FAILED for address range 0x%lx to 0x%lx", (unsigned long)start,
                     (unsigned long)last);
    return 0;
  }
  return 1;
}

}  // extern "C"
