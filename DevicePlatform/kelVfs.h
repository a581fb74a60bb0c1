// Device platform library: the file interface over the file-system drivers.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Platform file statuses (negative; 0 is success).
#define KEL_VFS_ERR_FAILED (-30001)
#define KEL_VFS_ERR_BAD_NAME (-30002)
#define KEL_VFS_ERR_NOT_ALLOWED (-30003)
#define KEL_VFS_ERR_BAD_OBJECT (-30005)
#define KEL_VFS_ERR_BAD_ADDRESS (-30007)
#define KEL_VFS_ERR_NOT_FOUND (-30008)
#define KEL_VFS_ERR_NO_MEMORY (-30009)
#define KEL_VFS_ERR_NO_DRIVER (-30011)
#define KEL_VFS_ERR_NOT_OFFERED (-30012)
#define KEL_VFS_ERR_BUSY (-30013)
#define KEL_VFS_ERR_EXISTS (-30014)

#define KEL_VFS_PATH_MAX 260 /* including the terminator */

// Open flags.
#define KEL_VFS_READ 0x01u
#define KEL_VFS_WRITE 0x02u
#define KEL_VFS_APPEND 0x04u
#define KEL_VFS_CREATE 0x08u
#define KEL_VFS_TRUNCATE 0x10u
// A file the open creates, or opens for writing, can be read and written by
// its owner alone (private keys and other secrets).
#define KEL_VFS_PRIVATE 0x20u

// File-info types.
#define KEL_VFS_TYPE_FILE 1u
#define KEL_VFS_TYPE_LINK 2u
#define KEL_VFS_TYPE_DIR 4u

// Drive flags.
#define KEL_VFS_DRIVE_SYSTEM 0x1u
#define KEL_VFS_DRIVE_REMOVABLE 0x2u

typedef struct FS_DRIVER_RECORD FS_DRIVER_RECORD;

typedef struct {
  char magic[4]; /* "SFDF" */
  const FS_DRIVER_RECORD* driver;
  intptr_t handle; /* the driver's object or descriptor, -1 until opened */
  uint16_t flags;
} KEL_VFS_FILE;

typedef struct {
  char directory[KEL_VFS_PATH_MAX];
  char pattern[KEL_VFS_PATH_MAX];
  uint32_t started;
  void* state; /* owned by the driver */
} KEL_VFS_SEARCH;

typedef struct {
  char name[KEL_VFS_PATH_MAX];
  uint32_t type;
  uint32_t size;
  uint32_t reserved;
  uint64_t time; /* modification time in microseconds, 0 when unknown */
} KEL_VFS_FILE_INFO;

typedef struct {
  uint32_t state;
  uint32_t flags;
  uint32_t device;
  uint32_t options;
  char mount[32];
} KEL_VFS_DRIVE_INFO;

#ifdef __cplusplus
static_assert(sizeof(KEL_VFS_FILE_INFO) == 280, "file info is 280 bytes");
static_assert(__builtin_offsetof(KEL_VFS_FILE_INFO, time) == 272, "time stamp at byte 272");
static_assert(sizeof(KEL_VFS_DRIVE_INFO) == 48, "drive info is 48 bytes");
static_assert(__builtin_offsetof(KEL_VFS_DRIVE_INFO, mount) == 16, "mount point at byte 16");
#endif

uint32_t kelVfsGetNumDrives(void);
int32_t kelVfsGetDriveInfo(uint8_t drive, KEL_VFS_DRIVE_INFO* info);
int32_t kelVfsDriveEject(uint8_t drive);
int32_t kelVfsOpen(KEL_VFS_FILE** file, const char* path, uint16_t flags);
int32_t kelVfsClose(KEL_VFS_FILE* file);
int32_t kelVfsRead(KEL_VFS_FILE* file, void* buffer, uint32_t size);
int32_t kelVfsWrite(KEL_VFS_FILE* file, const void* data, uint32_t size);
int32_t kelVfsSeek(KEL_VFS_FILE* file, int32_t offset, int32_t origin);
int32_t kelVfsFlush(KEL_VFS_FILE* file);
int32_t kelVfsDelete(const char* path);
int32_t kelVfsRename(const char* oldPath, const char* newPath);
int32_t kelVfsMkdir(const char* path);
int32_t kelVfsRmdir(const char* path);
KEL_VFS_SEARCH* kelVfsOpenSearch(const char* pattern);
int32_t kelVfsFindMatch(KEL_VFS_SEARCH* search, KEL_VFS_FILE_INFO* info);
int32_t kelVfsCloseSearch(KEL_VFS_SEARCH* search);
int32_t kelVfsGetFileInfo(const char* path, KEL_VFS_FILE_INFO* info);
// The path with every symbolic link along it followed as its driver resolves
// it when opening; the part that does not exist yet is kept as given. A
// driver without links answers the path unchanged. KEL_VFS_ERR_NOT_ALLOWED
// for a link that leaves its drive, KEL_VFS_ERR_BAD_NAME when the result does
// not fit.
int32_t kelVfsResolveLinks(const char* path, char* resolved, uint32_t size);

// Name check: kind 0 a full path, kind 2 a search name pattern.
int32_t kelVfsCheckName(const char* name, uint32_t length, uint32_t kind);
int kelVfsMatchName(const KEL_VFS_SEARCH* search, const char* entryName);

#ifdef __cplusplus
}
#endif
