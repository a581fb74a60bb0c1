// The drives: "/NAND", the device's internal flash, and "/sdc", the SD card,
// each a folder of the device directory, with the state the platform reports
// of them.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>

#include "HostDevice.h"
#include "SimBoard.h"
#include "SimBoardInternal.h"
#include "kelVfs.h"

namespace {

constexpr KEL_VFS_DRIVE_INFO kDrives[] = {
    {0, KEL_VFS_DRIVE_SYSTEM, 1, 0, "/NAND"},
    {0, KEL_VFS_DRIVE_REMOVABLE, 2, 0, "/sdc"},
};

struct DrivesState {
  std::mutex lock;
  std::array<KEL_VFS_DRIVE_INFO, std::size(kDrives)> drives{};
};

DrivesState& TheDrives() {
  static auto* drives = new DrivesState();
  return *drives;
}

bool IsDrive(uint32_t drive) { return drive >= 1 && drive <= std::size(kDrives); }

}  // namespace

namespace sim {

// The drives' folders; one that cannot be made leaves its drive empty.
void DrivesAttach() {
  for (const KEL_VFS_DRIVE_INFO& drive : kDrives) {
    const char* folder = drive.mount + 1;  // the mount point without its '/'
    const std::string path = HostDevicePath(folder);
    std::error_code made, found;
    std::filesystem::create_directories(path, made);
    if (!std::filesystem::is_directory(path, found))
      printf("SimBoard: no folder for the drive /%s at %s: %s\n", folder, path.c_str(),
             (made ? made : found).message().c_str());
  }
  DrivesState& state = TheDrives();
  std::lock_guard lock(state.lock);
  std::copy(std::begin(kDrives), std::end(kDrives), state.drives.begin());
}

// The number of drives, a drive's information, and an eject (and any other
// file request), after which the card stays in place in the simulation.
Error DriveRequest(const PlatformRequest& req) {
  const uint32_t drive = req.arg1();
  switch (req.code()) {
    case kKelRequestNumDrives:
      return req.answer(static_cast<int32_t>(std::size(kDrives)));
    case kKelRequestDriveInfo: {
      if (!IsDrive(drive)) return req.answer(KEL_VFS_ERR_NOT_FOUND);
      if (!req.replyArea() || req.replyCapacity() < sizeof(KEL_VFS_DRIVE_INFO))
        return req.answer(KEL_VFS_ERR_BAD_ADDRESS);
      DrivesState& state = TheDrives();
      std::lock_guard lock(state.lock);
      memcpy(req.replyArea(), &state.drives[drive - 1], sizeof(KEL_VFS_DRIVE_INFO));
      return req.answer(0);
    }
    default:
      return req.answer(IsDrive(drive) ? 0 : KEL_VFS_ERR_NOT_FOUND);
  }
}

}  // namespace sim

void SimBoardSetDriveState(uint32_t drive, uint32_t flags, uint32_t state) {
  DrivesState& drives = TheDrives();
  std::lock_guard lock(drives.lock);
  if (!IsDrive(drive)) return;
  drives.drives[drive - 1].flags = flags;
  drives.drives[drive - 1].state = state;
}
