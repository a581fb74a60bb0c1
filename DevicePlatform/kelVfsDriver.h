// File-system drivers behind the platform file interface.
#pragma once

#include <stdint.h>

#include "kelVfs.h"

struct FS_DRIVER_RECORD {
  char magic[4];  // "SFNF"
  char name[8];   // NUL-padded
  char mount[8];  // mount point, NUL-padded; empty for the default driver
  int32_t (*init)(void);
  int32_t (*open)(const FS_DRIVER_RECORD* driver, KEL_VFS_FILE* file, const char* path, uint16_t flags);
  int32_t (*close)(const FS_DRIVER_RECORD* driver, KEL_VFS_FILE* file);
  int32_t (*read)(const FS_DRIVER_RECORD* driver, KEL_VFS_FILE* file, void* buffer, uint32_t size);
  int32_t (*write)(const FS_DRIVER_RECORD* driver, KEL_VFS_FILE* file, const void* data, uint32_t size);
  int32_t (*seek)(const FS_DRIVER_RECORD* driver, KEL_VFS_FILE* file, int32_t offset, int32_t origin);
  int32_t (*flush)(const FS_DRIVER_RECORD* driver, KEL_VFS_FILE* file);
  int32_t (*remove)(const FS_DRIVER_RECORD* driver, const char* path);
  int32_t (*mkdir)(const FS_DRIVER_RECORD* driver, const char* path);
  int32_t (*rmdir)(const FS_DRIVER_RECORD* driver, const char* path);
  int32_t (*rename)(const FS_DRIVER_RECORD* driver, const char* oldPath, const char* newPath);
  int32_t (*find)(const FS_DRIVER_RECORD* driver, KEL_VFS_SEARCH* search, KEL_VFS_FILE_INFO* info);
  int32_t (*closeSearch)(const FS_DRIVER_RECORD* driver, KEL_VFS_SEARCH* search);
  int32_t (*stat)(const FS_DRIVER_RECORD* driver, const char* path, KEL_VFS_FILE_INFO* info);
  // Only a driver whose file system has symbolic links (the host's) offers
  // this: the path with every link along it followed, as open resolves it.
  int32_t (*resolveLinks)(const FS_DRIVER_RECORD* driver, const char* path, char* resolved, uint32_t size);
};

#ifdef __cplusplus
extern "C" {
#endif

#define KEL_VFS_MAX_DRIVERS 8

void kelVfsStartDrivers(void);
int32_t kelVfsFindDriver(const char* path, const FS_DRIVER_RECORD** driver);
const FS_DRIVER_RECORD* kelVfsDriverByName(const char* name);

// The built-in drivers; a driver not built into this program is absent.
extern const FS_DRIVER_RECORD g_fsDefaultDriver;
extern const FS_DRIVER_RECORD* const g_fsDriverRecords[];  // "spi", "lfs", "boot"; NULL-terminated

#ifdef __cplusplus
}
#endif
