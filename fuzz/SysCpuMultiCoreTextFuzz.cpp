// Fuzz target of the core-set text of the settings: any text, on a device of 1
// to 64 cores (the first byte). The words lie in a heap block of exactly their
// size, so AddressSanitizer reports a write past them. Beyond that the target
// checks what the parser promises: it answers ERR_OK or ERR_PARAMETER, sets no
// core the device does not have, and answers the same for the same text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "SysCpuMultiCore.h"

#define FUZZ_CHECK(condition)  \
  do {                         \
    if (!(condition)) abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const RTS_UI32 cores = data[0] % 64 + 1;
  const RTS_UI32 wordCount = (cores - 1) / 32 + 1;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);  // up to the first NUL
  auto words = std::make_unique<RTS_UI32[]>(wordCount);
  const RTS_RESULT result = SysMCParseCoreSetText(text.c_str(), cores, words.get(), wordCount);
  FUZZ_CHECK(result == ERR_OK || result == ERR_PARAMETER);
  if (result == ERR_OK) {
    for (RTS_UI32 core = cores; core < wordCount * 32; core++) FUZZ_CHECK(!((words[core / 32] >> (core % 32)) & 1u));
  }
  auto again = std::make_unique<RTS_UI32[]>(wordCount);
  FUZZ_CHECK(SysMCParseCoreSetText(text.c_str(), cores, again.get(), wordCount) == result);
  if (result == ERR_OK) FUZZ_CHECK(memcmp(words.get(), again.get(), wordCount * sizeof(RTS_UI32)) == 0);
  return 0;
}
