// Checked allocation of the platform library: every block carries a check
// word in front and guard bytes behind, so overruns are caught when freed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "kelPlatform.h"

namespace {
// Hands out heap blocks framed by an 8-byte header, the check word and then the size, and 16 guard
// bytes, and verifies that frame before releasing them. kel_free finds the guard through the
// stored size, so it must be given a pointer that kel_malloc returned. Both keep g_allocated,
// which counts the frame as well as the data.
constexpr uint32_t kCheckWord = 0xaa558844u;
constexpr uint32_t kGuardBytes = 16;
constexpr uint32_t kOverhead = 8 + kGuardBytes;
constexpr uint32_t kNotifyCorruption = 0x4;
std::atomic<uint32_t> g_allocated{0};
}  // namespace

extern "C" {

void* kel_malloc(uint32_t size) {
  // Summed in 64 bits so that a size near UINT32_MAX is refused instead of wrapping to a tiny
  // block; 100 bytes take 124.
  uint64_t total = uint64_t{size} + kOverhead;
  if (total > UINT32_MAX) return nullptr;
  auto* block = static_cast<uint8_t*>(malloc(total));
  if (!block) return nullptr;
  memcpy(block, &kCheckWord, 4);
  memcpy(block + 4, &size, 4);
  memset(block + 8, 0xAA, size);
  memset(block + 8 + size, 0x88, kGuardBytes);
  g_allocated.fetch_add(static_cast<uint32_t>(total));
  return block + 8;
}

int32_t kel_free(void* data) {
  if (!data) return 0;
  uint8_t* block = static_cast<uint8_t*>(data) - 8;
  uint32_t check, size;
  memcpy(&check, block, 4);
  memcpy(&size, block + 4, 4);
  if (check != kCheckWord) {
    // A damaged block stays allocated and counted, since the return comes before the subtraction
    // and the free.
    printf("kel_free: Check word should be 0x%x and found 0x%lx\r\n", kCheckWord, (unsigned long)check);
    kelSysSetNotify(kNotifyCorruption);
    return KEL_ERR_CORRUPT_BLOCK;
  }
  for (uint32_t i = 0; i < kGuardBytes; ++i) {
    if (block[8 + size + i] != 0x88) {
      printf("kel_free: Buffer region corrupted\r\n");
      kelSysSetNotify(kNotifyCorruption);
      return KEL_ERR_CORRUPT_BLOCK;
    }
  }
  g_allocated.fetch_sub(size + kOverhead);
  free(block);
  return 0;
}

uint32_t kelSysGetAllocated(void) { return g_allocated.load(); }

}  // extern "C"
