// The platform's parameter block: where the SRAM lies and which file-system
// drivers the platform starts.
#include <string.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "SimBoard.h"
#include "SimBoardInternal.h"
#include "kelSys.h"

namespace {

// The block's first word, positive for a block that holds entries.
constexpr uint32_t kBlockWord = 1;

// File-system drivers to start; the empty mount text ends the list.
constexpr KelParamDriver kDrivers[] = {{"spi", "/SPI"}, {"boot", "/BOOT"}, {"lfs", "/NAND"}, {"default", ""}};
static_assert(std::size(kDrivers) <= kKelParamDrivers);

void PutWord(std::vector<uint8_t>& block, uint32_t value) {
  uint8_t bytes[4];
  memcpy(bytes, &value, 4);
  block.insert(block.end(), bytes, bytes + 4);
}

void PutEntry(std::vector<uint8_t>& block, uint32_t tag, const void* data, uint32_t size) {
  PutWord(block, kKelParamEntryHeaderSize + ((size + 3) & ~3u));
  PutWord(block, tag);
  const auto* bytes = static_cast<const uint8_t*>(data);
  block.insert(block.end(), bytes, bytes + size);
  block.resize((block.size() + 3) & ~size_t{3}, 0);
}

std::vector<uint8_t> ParamBlock() {
  std::vector<uint8_t> block;
  PutWord(block, kBlockWord);
  uint32_t sramBase = kSimSramBase, sramSize = kSimSramSize;
  PutEntry(block, KEL_PARAM_SRAM_BASE, &sramBase, 4);
  PutEntry(block, KEL_PARAM_SRAM_SIZE, &sramSize, 4);
  KelParamDriver drivers[kKelParamDrivers] = {};
  std::copy(std::begin(kDrivers), std::end(kDrivers), drivers);
  PutEntry(block, KEL_PARAM_FS_DRIVERS, drivers, sizeof drivers);
  return block;
}

}  // namespace

namespace sim {

// The block's size alone, or the block into a reply area that holds it.
Error ParamBlockRequest(const PlatformRequest& req) {
  std::vector<uint8_t> block = ParamBlock();
  uint32_t size = static_cast<uint32_t>(block.size());
  if (req.arg2() == kKelParamBlockSizeOnly) return req.answer(0, size);
  if (!req.replyArea() || req.replyCapacity() < size) return req.answer(KEL_ERR_ARGUMENT, size);
  memcpy(req.replyArea(), block.data(), size);
  return req.answer(0, size);
}

}  // namespace sim
