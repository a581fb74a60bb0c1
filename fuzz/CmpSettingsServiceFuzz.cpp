// Fuzz target of the settings online service (service group SG_SETTINGS): any
// bytes as a request with any reply buffer, handed to the dispatcher as a
// channel does (FuzzServiceRequest). The configuration is loaded afresh for
// every request, so that what one request wrote does not pile up.
#include <stddef.h>
#include <stdint.h>

#include "CmpSettings.h"
#include "FuzzDevice.h"

namespace {

const char* const kConfig =
    "[CmpSettings]\nIsWriteProtected=0\n\n[S]\nk=1\ntext=abc\n\n[SECURITY]\nk=2\n\n[Net]\nAddress=10.0.0.1\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRuntimeStart(kConfig);
  FuzzDeviceWrite("NAND/.private/ValdrinControl.cfg", kConfig);
  FUZZ_CHECK(SettgOpenDatabase("/NAND/.private/ValdrinControl.cfg") == ERR_OK);
  FuzzServiceRequest(SG_SETTINGS, data, size);
  return 0;
}
