// Fuzz target of the file transfer service (service group SG_FILE_TRANSFER):
// any bytes as a request with any reply buffer, handed to the dispatcher as a
// channel does (FuzzServiceRequest), from a session that holds every right.
// A few files and a directory lie on the drive for the requests to find;
// transfers and listings that a request leaves open stay for the next one.
#include <stddef.h>
#include <stdint.h>

#include "CmpFileTransfer.h"
#include "FuzzDevice.h"

namespace {

const char* const kConfig = "[CmpSettings]\nIsWriteProtected=0\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = [] {
    FuzzDeviceWrite("NAND/ft/a.txt", "file transfer");
    FuzzDeviceWrite("NAND/ft/dir/b.bin", std::string(5000, 'b'));
    return true;
  }();
  (void)prepared;
  FuzzRuntimeStart(kConfig);
  FuzzServiceRequest(SG_FILE_TRANSFER, data, size);
  return 0;
}
