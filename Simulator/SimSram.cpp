// The battery-backed SRAM: the image sram.bin of the device directory mapped
// shared at the board's fixed address, so that its bytes outlive a crash.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "HostDevice.h"
#include "SimBoard.h"
#include "SimBoardInternal.h"
#include "SimDeviceFiles.h"

namespace {

constexpr const char* kImageFile = "sram.bin";

struct SramState {
  std::mutex lock;
  std::string mappedFile;  // the image mapped now, empty before the first mapping
  bool reported = false;   // the image's failure was said since the board was attached
};

SramState& TheSram() {
  static auto* sram = new SramState();
  return *sram;
}

}  // namespace

namespace sim {

void SramAttach() {
  SramState& sram = TheSram();
  std::lock_guard lock(sram.lock);
  sram.reported = false;
}

// The SRAM holds the retain data: without its image the controller cannot
// run (the runtime stops when the region cannot be had). Said once per
// attach on the console, naming the file.
Error SramAddresses(Address& first, Address& last) {
  SramState& sram = TheSram();
  std::lock_guard lock(sram.lock);
  std::string file = HostDevicePath(kImageFile);
  if (sram.mappedFile != file) {
    const char* failed = nullptr;
    Error status = Failure;
    int fd = OpenDeviceFile(file, O_RDWR | O_CREAT);
    if (fd < 0) failed = "cannot open";
    else if (ftruncate(fd, kSimSramSize) != 0) failed = "cannot size";
    int error = errno;
    if (!failed) {
      int flags = MAP_SHARED | (sram.mappedFile.empty() ? MAP_FIXED_NOREPLACE : MAP_FIXED);
      void* at = mmap(reinterpret_cast<void*>(kSimSramBase), kSimSramSize, PROT_READ | PROT_WRITE, flags, fd, 0);
      error = errno;
      if (at != reinterpret_cast<void*>(kSimSramBase)) {
        if (at != MAP_FAILED) munmap(at, kSimSramSize);
        failed = "cannot map";
        status = NotEnoughMemory;
      }
    }
    if (fd >= 0) close(fd);
    if (failed) {
      if (!sram.reported) printf("SimBoard: %s the SRAM image %s: %s\n", failed, file.c_str(), Why(error));
      sram.reported = true;
      return status;
    }
    sram.mappedFile = file;
  }
  first = kSimSramBase;
  last = kSimSramBase + kSimSramSize - 1;
  return Success;
}

}  // namespace sim
