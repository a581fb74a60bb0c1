// The platform file interface: argument and name checks, then the operation
// of the file-system driver that serves the path.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "kelPlatform.h"
#include "kelRequests.h"
#include "kelVfsDriver.h"

namespace {

// Each file call here follows one path: check the pointers and names, find the driver record, call
// the driver's function for the operation, log the outcome under the call's debug bit and return
// the status. Path calls look the driver up by path, while open handles carry it in their record,
// which CheckHandle verifies before the record is used. An operation the driver leaves null is
// generally answered with KEL_VFS_ERR_NOT_OFFERED. Open allocates the handle and enters it in a
// locked table of live handles, and close takes it out and frees it. A search is likewise a heap
// record, to be ended with kelVfsCloseSearch, but it finds its driver anew from its directory on
// each call. Drive queries bypass the drivers and go out as service requests.
enum : uint32_t {
  kDbgNumDrives = 0x1,
  kDbgDriveInfo = 0x2,
  kDbgDriveEject = 0x4,
  kDbgOpen = 0x8,
  kDbgClose = 0x10,
  kDbgRead = 0x20,
  kDbgWrite = 0x40,
  kDbgSeek = 0x80,
  kDbgDelete = 0x100,
  kDbgFlush = 0x200,
  kDbgMkdir = 0x400,
  kDbgRmdir = 0x800,
  kDbgRename = 0x1000,
  kDbgOpenSearch = 0x2000,
  kDbgFindMatch = 0x4000,
  kDbgCloseSearch = 0x8000,
  kDbgFileInfo = 0x10000,
};
#define VFS_DEBUG(bit, ...) KEL_DEBUG(g_kelDebugMaskFs, bit, __VA_ARGS__)

// These values are part of the interface, since outside callers pass the kind as a plain number. A
// kind that is neither of the two gets only the common characters: no slash, star or question
// mark.
constexpr uint32_t kNameFullPath = 0;
constexpr uint32_t kNamePattern = 2;
constexpr uint32_t kSearchSize = 528;  // the search record as the target lays it out

// Length of a path that is valid memory, else 0; KEL_VFS_PATH_MAX means
// unterminated. Only the bytes up to the terminator need to be readable: the
// path is checked a page at a time as far as it goes, so that a short name
// at the end of mapped memory is not taken for a bad address.
uint32_t PathLength(const char* path) {
  constexpr uintptr_t kPageSize = 4096;
  if (!path) return 0;
  uintptr_t at = reinterpret_cast<uintptr_t>(path);
  uint32_t length = 0;
  while (length < KEL_VFS_PATH_MAX) {
    // Access rights change only at page borders, so a chunk that stops at the border never asks
    // about a page the path may not reach. With a path at page offset 4080, the first chunk is 16
    // bytes and the second min(4096, 260 - 16) = 244.
    const uintptr_t toPageEnd = kPageSize - (at & (kPageSize - 1));
    const uint32_t chunk = static_cast<uint32_t>(std::min<uintptr_t>(toPageEnd, KEL_VFS_PATH_MAX - length));
    const char* piece = reinterpret_cast<const char*>(at);
    if (!kelValid(piece, chunk, KEL_ACCESS_READ)) return 0;
    if (const void* end = memchr(piece, 0, chunk))
      return length + static_cast<uint32_t>(static_cast<const char*>(end) - piece);
    length += chunk;
    at += chunk;
  }
  return KEL_VFS_PATH_MAX;
}

// PathLength gives 0 for a null, unreadable or empty path and KEL_VFS_PATH_MAX for an unterminated
// one, so all four are refused here and callers report them alike as a bad address.
bool PathUsable(const char* path) {
  uint32_t length = PathLength(path);
  return length > 0 && length < KEL_VFS_PATH_MAX;
}

// Shortens a pointer for the debug lines. On a 64-bit host only the low 32 bits remain, so the
// result must not be turned back into a pointer or used as a key.
unsigned HandleWord(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// The file handles that kelVfsOpen handed out and kelVfsClose has not freed
// yet, each with the driver record it was opened on. Such a handle, and its
// record, are the library's own memory: their checks need not ask the address
// check, which on the host is a kernel query per call and would cost a small
// write more than the write itself. Any other pointer gets the full checks.
class LiveHandles {
 public:
  void Add(const KEL_VFS_FILE* file, const FS_DRIVER_RECORD* driver) {
    std::lock_guard lock(lock_);
    live_[file] = driver;
  }
  void Remove(const KEL_VFS_FILE* file) {
    std::lock_guard lock(lock_);
    live_.erase(file);
  }
  // The driver record a live handle was opened on; null for any other pointer.
  const FS_DRIVER_RECORD* DriverOf(const KEL_VFS_FILE* file) const {
    std::lock_guard lock(lock_);
    auto it = live_.find(file);
    return it == live_.end() ? nullptr : it->second;
  }

 private:
  // Mutable so that the const lookup can take it. It guards the map alone and is released before a
  // driver is called, so slow input or output on one file does not hold up opens and closes of
  // others.
  mutable std::mutex lock_;
  std::unordered_map<const KEL_VFS_FILE*, const FS_DRIVER_RECORD*> live_;
};

// Never destroyed: a task may still close a file while the process ends.
LiveHandles& Live() {
  static LiveHandles* live = new LiveHandles;
  return *live;
}

// Decides whether a handle may be used; the other handle calls read the record only after this
// returns 0. A live handle skips the address check, while a null or unknown pointer must be
// writable memory before its magic is read.
int32_t CheckHandle(const KEL_VFS_FILE* file) {
  const FS_DRIVER_RECORD* opened = Live().DriverOf(file);
  if (!opened && (!file || !kelValid(file, sizeof *file, KEL_ACCESS_WRITE))) return KEL_VFS_ERR_BAD_ADDRESS;
  if (memcmp(file->magic, "SFDF", 4) != 0) return KEL_VFS_ERR_BAD_OBJECT;
  // The driver pointer is taken without a check only if it still equals the one recorded at open.
  // If the field has changed since, it is treated like a foreign pointer and must be readable
  // before its magic is compared.
  if ((!opened || file->driver != opened) &&
      (!file->driver || !kelValid(file->driver, sizeof *file->driver, KEL_ACCESS_READ)))
    return KEL_VFS_ERR_BAD_ADDRESS;
  if (memcmp(file->driver->magic, "SFNF", 4) != 0) return KEL_VFS_ERR_BAD_OBJECT;
  return 0;
}

// Drops the reason why no driver was found, so each caller picks its own status: open answers
// KEL_VFS_ERR_FAILED, the others KEL_VFS_ERR_BAD_OBJECT.
const FS_DRIVER_RECORD* DriverOf(const char* path) {
  const FS_DRIVER_RECORD* driver = nullptr;
  return kelVfsFindDriver(path, &driver) == 0 ? driver : nullptr;
}

// Shared checks of delete, mkdir and rmdir.
template <typename Op>
int32_t PathOperation(const char* path, Op operation) {
  // The order matters: the name check reads every byte of the path, so the path must first be
  // known to be readable and terminated. The operation receives a non-null driver but must itself
  // test that the driver offers the function.
  if (!PathUsable(path)) return KEL_VFS_ERR_BAD_ADDRESS;
  if (kelVfsCheckName(path, PathLength(path), kNameFullPath) != 0) return KEL_VFS_ERR_BAD_NAME;
  const FS_DRIVER_RECORD* driver = DriverOf(path);
  if (!driver) return KEL_VFS_ERR_BAD_OBJECT;
  return operation(driver);
}

// Platform file-service request: {code, drive} and the reply word.
int32_t DriveRequest(uint32_t code, uint8_t drive, void* reply, uint32_t replyCapacity, bool* sent) {
  // Two results come back: whether the request went through, in sent, and the status from the
  // reply. Callers must look at sent first and put their own failure in place of the status when
  // it is false.
  KelRequestResult result;
  *sent = kelSysRequest(g_kelLinks.service, code, drive, 0, 0, nullptr, 0, reply, replyCapacity, &result) == Success;
  return result.status;
}

}  // namespace

extern "C" {

// The length excludes the terminator, so 1 to 259 is accepted. Two dots in a row are refused
// anywhere, not just as a whole component: "/sd/a..b" fails, and so no path can climb to a parent
// directory by name. A final dot and a double slash fail too, but a single trailing slash passes.
int32_t kelVfsCheckName(const char* name, uint32_t length, uint32_t kind) {
  if (!name || length < 1 || length > KEL_VFS_PATH_MAX - 1) return KEL_VFS_ERR_BAD_NAME;
  if (kind == kNameFullPath && name[0] != '/') return KEL_VFS_ERR_BAD_NAME;
  if (name[length - 1] == '.') return KEL_VFS_ERR_BAD_NAME;
  for (uint32_t i = 0; i < length; ++i) {
    char c = name[i];
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                   c == ' ' || c == '.' || (c == '/' && kind == kNameFullPath) ||
                   ((c == '*' || c == '?') && kind == kNamePattern);
    if (!allowed) return KEL_VFS_ERR_BAD_NAME;
    if (i + 1 < length && ((c == '.' && name[i + 1] == '.') || (c == '/' && name[i + 1] == '/')))
      return KEL_VFS_ERR_BAD_NAME;
  }
  return 0;
}

// Compares the last component of the entry name with the pattern, case-sensitively. For "*.txt"
// and "a.txt" the star takes "a", then the four characters ".txt" agree in one run and both texts
// are used up, which gives 1. For "a.log" the run is only ".", and the following "t" against "l"
// gives 0.
int kelVfsMatchName(const KEL_VFS_SEARCH* search, const char* entryName) {
  const char* slash = strrchr(entryName, '/');
  const char* name = slash ? slash + 1 : entryName;
  const char* pattern = search->pattern;
  size_t p = 0, n = 0;
  size_t patternLength = strnlen(pattern, sizeof search->pattern), nameLength = strlen(name);
  while (p < patternLength && n < nameLength) {
    char c = pattern[p];
    if (c == '?') {
      ++p;
      ++n;
    } else if (c == '*') {
      if (p + 1 >= patternLength || pattern[p + 1] != name[n]) {
        ++n;  // the star takes this character
        // The name ended while the star was still taking characters, so this matches only if
        // nothing follows the star: "*" accepts "readme", "*.txt" does not.
        if (n == nameLength) return p + 1 == patternLength;
      } else {
        // The longest run of the text after the star that the name repeats here.
        size_t rest = patternLength - p - 1, k = 1;
        // One equal character is already known from the test above, so only lengths from 2 up are
        // tried, longest first. Wildcards in the rest are compared as plain characters, which ends
        // the run before them: with "*ab*" and "xabc", length 3 fails on the second star against
        // "c", length 2 fits, and the second star then takes the "c".
        for (size_t len = rest; len >= 2; --len) {
          if (n + len <= nameLength && memcmp(name + n, pattern + p + 1, len) == 0) {
            k = len;
            break;
          }
        }
        p += 1 + k;
        n += k;
        if (n == nameLength) return patternLength - p <= 1;
      }
    } else if (c == name[n]) {
      ++p;
      ++n;
    } else {
      return 0;
    }
  }
  return 1;
}

// The count travels in the reply's status word. A failed request and a negative status both become
// 0, so a caller cannot tell them from having no drives.
uint32_t kelVfsGetNumDrives(void) {
  bool sent;
  int32_t count = DriveRequest(kKelRequestNumDrives, 0, nullptr, 0, &sent);
  uint32_t result = sent && count > 0 ? static_cast<uint32_t>(count) : 0;
  VFS_DEBUG(kDbgNumDrives, "kelVfsGetNumDrives: Status %lu", (unsigned long)result);
  return result;
}

int32_t kelVfsGetDriveInfo(uint8_t drive, KEL_VFS_DRIVE_INFO* info) {
  if (!info || !kelValid(info, sizeof *info, KEL_ACCESS_WRITE)) return KEL_VFS_ERR_BAD_ADDRESS;
  bool sent;
  int32_t status = DriveRequest(kKelRequestDriveInfo, drive, info, sizeof *info, &sent);
  // Without a reply the status word says nothing about the drive, so it is replaced before it is
  // tested or logged.
  if (!sent) status = KEL_VFS_ERR_FAILED;
  if (status != 0) {
    VFS_DEBUG(kDbgDriveInfo, "kelVfsGetDriveInfo: Drive %d Status %ld", drive, (long)status);
  } else {
    VFS_DEBUG(kDbgDriveInfo, "kelVfsGetDriveInfo: Drive %d Status %ld %lx Drive %lx Device %lx Opts %lx Mount %s",
              drive, (long)status, (unsigned long)info->state, (unsigned long)info->flags, (unsigned long)info->device,
              (unsigned long)info->options, info->mount);
  }
  return status;
}

int32_t kelVfsDriveEject(uint8_t drive) {
  bool sent;
  int32_t status = DriveRequest(kKelRequestDriveEject, drive, nullptr, 0, &sent);
  if (!sent) status = KEL_VFS_ERR_FAILED;
  VFS_DEBUG(kDbgDriveEject, "kelVfsDriveEject: Drive %d Status %ld", drive, (long)status);
  return status;
}

// Stores the handle in *out only on success; on any failure *out keeps its old value and no record
// is left allocated.
int32_t kelVfsOpen(KEL_VFS_FILE** out, const char* path, uint16_t flags) {
  uint32_t length = PathLength(path);
  if (!out || !kelValid(out, sizeof *out, KEL_ACCESS_WRITE) || length == 0 || length == KEL_VFS_PATH_MAX) {
    // The path is left out of this line because it may be the very argument that cannot be read.
    VFS_DEBUG(kDbgOpen, "kelVfsOpen: Bad Args Status %d", KEL_VFS_ERR_BAD_ADDRESS);
    return KEL_VFS_ERR_BAD_ADDRESS;
  }
  if ((flags & KEL_VFS_TRUNCATE) && (flags & KEL_VFS_APPEND)) {
    VFS_DEBUG(kDbgOpen, "kelVfsOpen: Name %s : called with both TRUNCATE and APPEND", path);
    return KEL_VFS_ERR_FAILED;
  }
  int32_t status = kelVfsCheckName(path, length, kNameFullPath);
  KEL_VFS_FILE* file = nullptr;
  if (status == 0) {
    const FS_DRIVER_RECORD* driver = DriverOf(path);
    if (!driver) {
      status = KEL_VFS_ERR_FAILED;
    } else if (!(file = static_cast<KEL_VFS_FILE*>(kel_malloc(sizeof(KEL_VFS_FILE))))) {
      status = KEL_VFS_ERR_NO_MEMORY;
    } else {
      // The record is complete before the driver sees it. The handle field stays -1 until the
      // driver's open puts its own value there.
      memcpy(file->magic, "SFDF", 4);
      file->driver = driver;
      file->handle = -1;
      file->flags = flags;
      // Write access is tested before the driver's open is called, so a driver that cannot write
      // never gets to create or truncate the file. A positive result from open counts as success
      // and becomes 0.
      if ((flags & (KEL_VFS_WRITE | KEL_VFS_APPEND)) && !driver->write) status = KEL_VFS_ERR_NOT_OFFERED;
      else if (!driver->open) status = KEL_VFS_ERR_NOT_OFFERED;
      else if ((status = driver->open(driver, file, path, flags)) > 0) status = 0;
      if (status != 0) {
        kel_free(file);
        file = nullptr;
      }
    }
  }
  // The handle enters the table before the caller receives it, so a handle given out by this
  // function is already known as live at its first use.
  if (file) {
    Live().Add(file, file->driver);
    *out = file;
  }
  VFS_DEBUG(kDbgOpen, "kelVfsOpen: File %x Name %s Flags %x Status %d", HandleWord(file), path, flags, status);
  return status;
}

// Once the handle passes the check it is gone, even if the driver's close fails or is not offered:
// the status reports the failure, but the caller must not close again.
int32_t kelVfsClose(KEL_VFS_FILE* file) {
  int32_t status = CheckHandle(file);
  if (status == 0) {
    status = file->driver->close ? file->driver->close(file->driver, file) : KEL_VFS_ERR_NOT_OFFERED;
    // Must come before the free. Otherwise another task's open could get the same address from the
    // allocator and register it, and this call would then erase the new entry.
    Live().Remove(file);
    memset(file->magic, 0, 4);  // a stale handle is refused, not reused
    kel_free(file);
  }
  VFS_DEBUG(kDbgClose, "kelVfsClose:File %x Status %ld", HandleWord(file), (long)status);
  return status;
}

int32_t kelVfsRead(KEL_VFS_FILE* file, void* buffer, uint32_t size) {
  int32_t status = CheckHandle(file);
  if (status == 0) {
    // The buffer is checked for writing because the driver stores into it. A size of 0 may come
    // with a null buffer and still reaches the driver, whose result is returned unchanged.
    if (!(file->flags & KEL_VFS_READ)) status = KEL_VFS_ERR_NOT_ALLOWED;
    else if (!file->driver->read) status = KEL_VFS_ERR_NOT_OFFERED;
    else if (size && (!buffer || !kelValid(buffer, size, KEL_ACCESS_WRITE))) status = KEL_VFS_ERR_BAD_ADDRESS;
    else status = file->driver->read(file->driver, file, buffer, size);
  }
  VFS_DEBUG(kDbgRead, "kelVfsRead: File %x Buff %x Size %d Status %ld", HandleWord(file), HandleWord(buffer), size,
            (long)status);
  return status;
}

int32_t kelVfsWrite(KEL_VFS_FILE* file, const void* data, uint32_t size) {
  int32_t status = CheckHandle(file);
  if (status == 0) {
    // A driver without write is reported before the open mode is looked at, the reverse of
    // kelVfsRead. Opening with KEL_VFS_APPEND alone is enough to write.
    if (!file->driver->write) status = KEL_VFS_ERR_NOT_OFFERED;
    else if (!(file->flags & (KEL_VFS_WRITE | KEL_VFS_APPEND))) status = KEL_VFS_ERR_NOT_ALLOWED;
    else if (size && (!data || !kelValid(data, size, KEL_ACCESS_READ))) status = KEL_VFS_ERR_BAD_ADDRESS;
    else status = file->driver->write(file->driver, file, data, size);
  }
  VFS_DEBUG(kDbgWrite, "kelVfsWrite: File %x Buff %x Size %d Status %ld", HandleWord(file), HandleWord(data), size,
            (long)status);
  return status;
}

// Offset and origin are passed on unchecked; judging their range is left to the driver.
int32_t kelVfsSeek(KEL_VFS_FILE* file, int32_t offset, int32_t origin) {
  int32_t status = CheckHandle(file);
  if (status == 0)
    status = file->driver->seek ? file->driver->seek(file->driver, file, offset, origin) : KEL_VFS_ERR_NOT_OFFERED;
  VFS_DEBUG(kDbgSeek, "kelVfsSeek: File %x Offset %ld Origin %d Status %ld", HandleWord(file), (long)offset, origin,
            (long)status);
  return status;
}

int32_t kelVfsFlush(KEL_VFS_FILE* file) {
  int32_t status = CheckHandle(file);
  if (status == 0) status = file->driver->flush ? file->driver->flush(file->driver, file) : KEL_VFS_ERR_NOT_OFFERED;
  VFS_DEBUG(kDbgFlush, "kelVfsFlush: File %x Status %ld", HandleWord(file), (long)status);
  return status;
}

int32_t kelVfsDelete(const char* path) {
  int32_t status = PathOperation(
      path, [&](const FS_DRIVER_RECORD* d) { return d->remove ? d->remove(d, path) : KEL_VFS_ERR_NOT_OFFERED; });
  // The path is tested again because a refused path reaches this line too, and printing it would
  // read the bad address.
  VFS_DEBUG(kDbgDelete, "kelVfsDelete: File %s Status %ld", PathUsable(path) ? path : "", (long)status);
  return status;
}

int32_t kelVfsMkdir(const char* path) {
  int32_t status = PathOperation(
      path, [&](const FS_DRIVER_RECORD* d) { return d->mkdir ? d->mkdir(d, path) : KEL_VFS_ERR_NOT_OFFERED; });
  VFS_DEBUG(kDbgMkdir, "kelVfsMkdir: Status (%ld) for %s", (long)status, PathUsable(path) ? path : "");
  return status;
}

int32_t kelVfsRmdir(const char* path) {
  int32_t status = PathOperation(
      path, [&](const FS_DRIVER_RECORD* d) { return d->rmdir ? d->rmdir(d, path) : KEL_VFS_ERR_NOT_OFFERED; });
  VFS_DEBUG(kDbgRmdir, "kelVfsRmdir: Status (%ld) for %s", (long)status, PathUsable(path) ? path : "");
  return status;
}

int32_t kelVfsRename(const char* oldPath, const char* newPath) {
  int32_t status = 0;
  if (!PathUsable(oldPath) || !PathUsable(newPath)) {
    status = KEL_VFS_ERR_BAD_ADDRESS;
  } else if (kelVfsCheckName(oldPath, PathLength(oldPath), kNameFullPath) != 0 ||
             kelVfsCheckName(newPath, PathLength(newPath), kNameFullPath) != 0) {
    status = KEL_VFS_ERR_BAD_NAME;
  } else {
    // Renames stay inside the old path's directory tree: a root file cannot move.
    const char* lastSlash = strrchr(oldPath, '/');
    // The name check has ensured a leading slash, so lastSlash is not null. For "/sd/a.txt" the
    // length is 3 and the new path must begin with "/sd"; for "/a.txt" it is 0, which is refused.
    // Only the old path's driver is looked up, and it handles both names.
    size_t dirLength = static_cast<size_t>(lastSlash - oldPath);
    const FS_DRIVER_RECORD* driver = nullptr;
    if (dirLength == 0 || strncmp(newPath, oldPath, dirLength) != 0) status = KEL_VFS_ERR_BAD_ADDRESS;
    else if (!(driver = DriverOf(oldPath))) status = KEL_VFS_ERR_BAD_OBJECT;
    else if (!driver->rename) status = KEL_VFS_ERR_NOT_OFFERED;
    else status = driver->rename(driver, oldPath, newPath);
  }
  VFS_DEBUG(kDbgRename, "kelVfsRename %s to %s Status %ld", PathUsable(oldPath) ? oldPath : "",
            PathUsable(newPath) ? newPath : "", (long)status);
  return status;
}

int32_t kelVfsGetFileInfo(const char* path, KEL_VFS_FILE_INFO* info) {
  int32_t status;
  if (!info || !kelValid(info, sizeof *info, KEL_ACCESS_WRITE) || !PathUsable(path)) {
    status = KEL_VFS_ERR_BAD_ADDRESS;
  } else {
    status = PathOperation(
        path, [&](const FS_DRIVER_RECORD* d) { return d->stat ? d->stat(d, path, info) : KEL_VFS_ERR_NOT_OFFERED; });
  }
  // Type and size are read from info only on success; otherwise the pointer may be bad or the
  // record unfilled, and zeros are logged.
  VFS_DEBUG(kDbgFileInfo, "kelVfsGetFileInfo: Status (%ld) Type %x Size %ld for %s", (long)status,
            info && status == 0 ? info->type : 0, (long)(info && status == 0 ? info->size : 0),
            PathUsable(path) ? path : "");
  return status;
}

int32_t kelVfsResolveLinks(const char* path, char* resolved, uint32_t size) {
  if (!resolved || size == 0 || !kelValid(resolved, size, KEL_ACCESS_WRITE) || !PathUsable(path))
    return KEL_VFS_ERR_BAD_ADDRESS;
  return PathOperation(path, [&](const FS_DRIVER_RECORD* d) -> int32_t {
    if (d->resolveLinks) return d->resolveLinks(d, path, resolved, size);
    // The driver has no links, so the path is its own answer. The terminator needs room as well:
    // the 9 characters of "/sd/a.txt" fit a size of 10 but not 9.
    const size_t length = strlen(path);
    if (length >= size) return KEL_VFS_ERR_BAD_NAME;
    memcpy(resolved, path, length + 1);
    return 0;
  });
}

// Splits the argument at its last slash: "/sd/logs/log?.txt" becomes directory "/sd/logs" and
// pattern "log?.txt". Every failure gives null without a reason. A pattern directly under the root
// is refused, since its directory part is empty and fails the name check.
KEL_VFS_SEARCH* kelVfsOpenSearch(const char* pattern) {
  KEL_VFS_SEARCH* search = nullptr;
  const FS_DRIVER_RECORD* driver = PathUsable(pattern) ? DriverOf(pattern) : nullptr;
  const char* lastSlash = driver ? strrchr(pattern, '/') : nullptr;
  if (driver && driver->find && lastSlash && (search = static_cast<KEL_VFS_SEARCH*>(kel_malloc(sizeof *search)))) {
    // The zero fill also terminates the directory, which is copied without a terminator. Both
    // parts fit their fields because the whole argument is shorter than KEL_VFS_PATH_MAX.
    memset(search, 0, sizeof *search);
    size_t dirLength = static_cast<size_t>(lastSlash - pattern);
    memcpy(search->directory, pattern, dirLength);
    strcpy(search->pattern, lastSlash + 1);
    if (kelVfsCheckName(search->directory, static_cast<uint32_t>(dirLength), kNameFullPath) != 0 ||
        kelVfsCheckName(search->pattern, static_cast<uint32_t>(strlen(search->pattern)), kNamePattern) != 0) {
      kel_free(search);
      search = nullptr;
    }
  }
  VFS_DEBUG(kDbgOpenSearch, "kelVfsOpenSearch %s Handle %x", PathUsable(pattern) ? pattern : "", HandleWord(search));
  return search;
}

int32_t kelVfsFindMatch(KEL_VFS_SEARCH* search, KEL_VFS_FILE_INFO* info) {
  int32_t status;
  const FS_DRIVER_RECORD* driver = nullptr;
  if (!search || !kelValid(search, kSearchSize, KEL_ACCESS_WRITE) || !info ||
      !kelValid(info, sizeof *info, KEL_ACCESS_WRITE)) {
    status = KEL_VFS_ERR_BAD_ADDRESS;
  } else if (!(driver = DriverOf(search->directory))) {
    status = KEL_VFS_ERR_BAD_OBJECT;
  } else if (!driver->find) {
    status = KEL_VFS_ERR_NOT_OFFERED;
  } else {
    // Each round asks the driver for one more entry and drops those that do not match. Any
    // non-zero status ends the loop and is returned, so info may then hold a rejected entry.
    while ((status = driver->find(driver, search, info)) == 0 && !kelVfsMatchName(search, info->name)) {
    }
    if (status == 0) {
      // The driver's stat fills the same info record that holds the name, so the name is copied
      // out first; otherwise the driver could overwrite its own input.
      char name[KEL_VFS_PATH_MAX];
      snprintf(name, sizeof name, "%s", info->name);
      status = driver->stat ? driver->stat(driver, name, info) : KEL_VFS_ERR_NOT_OFFERED;
    }
  }
  VFS_DEBUG(kDbgFindMatch, "kelVfsFindMatch Handle %lx Status %ld", (unsigned long)HandleWord(search), (long)status);
  return status;
}

// Unlike kelVfsClose, this keeps the record when the driver reports a failure, so the search still
// exists and the call can be repeated. A driver without closeSearch has nothing to do, and the
// record is simply freed.
int32_t kelVfsCloseSearch(KEL_VFS_SEARCH* search) {
  int32_t status = 0;
  const FS_DRIVER_RECORD* driver = nullptr;
  if (!search || !kelValid(search, kSearchSize, KEL_ACCESS_WRITE)) {
    status = KEL_VFS_ERR_BAD_ADDRESS;
  } else if (!(driver = DriverOf(search->directory))) {
    status = KEL_VFS_ERR_BAD_OBJECT;
  } else {
    if (driver->closeSearch) status = driver->closeSearch(driver, search);
    if (status == 0) kel_free(search);
  }
  VFS_DEBUG(kDbgCloseSearch, "kelVfsCloseSearch Handle %lx Status %ld", (unsigned long)HandleWord(search),
            (long)status);
  return status;
}

}  // extern "C"
