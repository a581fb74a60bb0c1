// Driver table of the platform file interface: started once from the
// platform's driver list, then looked up by the longest mount point.
#include <string.h>

#include "kelPlatform.h"
#include "kelRequests.h"
#include "kelVfsDriver.h"

namespace {
const FS_DRIVER_RECORD* g_driverTable[KEL_VFS_MAX_DRIVERS + 1];
uint32_t g_driverCount = 0;

size_t MountLength(const FS_DRIVER_RECORD* record) { return strnlen(record->mount, sizeof record->mount); }
}  // namespace

extern "C" {

// The flash drivers ("spi", "lfs", "boot") join this list as they are built.
const FS_DRIVER_RECORD* const g_fsDriverRecords[] = {nullptr};

const FS_DRIVER_RECORD* kelVfsDriverByName(const char* name) {
  if (!name) return nullptr;
  for (const FS_DRIVER_RECORD* const* r = g_fsDriverRecords; *r; ++r) {
    if (memcmp((*r)->magic, "SFNF", 4) == 0 && strncmp((*r)->name, name, 8) == 0) return *r;
  }
  return strcmp(name, "default") == 0 ? &g_fsDefaultDriver : nullptr;
}

void kelVfsStartDrivers(void) {
  memset(g_driverTable, 0, sizeof g_driverTable);
  g_driverCount = 0;

  KelParamDriver list[kKelParamDrivers];
  void* block = nullptr;
  uint32_t size = 0;
  bool haveList = false;
  if (kelSysReadParamBlock(&block, &size) == 0) {
    const void* entry = kelSysFindParam(block, size, KEL_PARAM_FS_DRIVERS);
    // The entry's whole list must lie inside the block.
    if (entry && static_cast<const uint8_t*>(entry) + sizeof list <= static_cast<const uint8_t*>(block) + size) {
      memcpy(list, entry, sizeof list);
      haveList = true;
    }
  }
  kel_free(block);
  if (!haveList) return;

  static_assert(kKelParamDrivers == KEL_VFS_MAX_DRIVERS);
  for (const KelParamDriver& listed : list) {
    char name[sizeof listed.name + 1] = {}, mount[sizeof listed.mount + 1] = {};
    memcpy(name, listed.name, sizeof listed.name);
    memcpy(mount, listed.mount, sizeof listed.mount);
    if (const FS_DRIVER_RECORD* record = kelVfsDriverByName(name)) {
      if (record->init && record->init() == 0) g_driverTable[g_driverCount++] = record;
    }
    if (mount[0] == 0) break;
  }
}

int32_t kelVfsFindDriver(const char* path, const FS_DRIVER_RECORD** driver) {
  const FS_DRIVER_RECORD* best = nullptr;
  size_t bestLength = 0;
  for (int i = 0; i < KEL_VFS_MAX_DRIVERS && g_driverTable[i]; ++i) {
    const FS_DRIVER_RECORD* record = g_driverTable[i];
    size_t length = MountLength(record);
    if (length == 0) {
      if (bestLength == 0) best = record;  // an empty mount point matches only while nothing longer did
    } else if (strncmp(path, record->mount, length) == 0 && length > bestLength) {
      best = record;
      bestLength = length;
    }
  }
  if (!best) return KEL_VFS_ERR_NO_DRIVER;
  *driver = best;
  return 0;
}

}  // extern "C"
