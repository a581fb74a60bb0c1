// Fuzz target of the log online service (service group SG_LOG): any bytes as a
// request with any reply buffer, handed to the dispatcher as a channel does
// (FuzzServiceRequest), against a standard logger that holds the start-up's
// entries and a second logger of a few entries.
#include <stddef.h>
#include <stdint.h>

#include "CmpLog.h"
#include "FuzzDevice.h"

namespace {

const char* const kConfig =
    "[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.MaxEntries=50\n"
    "Logger.1.Name=Small\nLogger.1.MaxEntries=3\nLogger.1.Filter=0xFFFFFFFF\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRuntimeStart(kConfig);
  static const bool filled = [] {
    RTS_RESULT result;
    RTS_HANDLE small = LogOpen("Small", &result);
    for (int i = 0; i < 5; i++) LogAdd(small, 0x77, LOG_WARNING, i, 0, "entry %d of a small ring", i);
    return true;
  }();
  (void)filled;
  FuzzServiceRequest(SG_LOG, data, size);
  return 0;
}
