// The "default" file-system driver: every path goes to the host's file
// system below the device directory. A path's first segment is its drive's
// folder ("/NAND/x" is device/NAND/x), and nothing below a drive, neither a
// ".." nor a symbolic link, resolves outside that drive's folder. Only the
// platform's drives are reachable: the device directory's other files (the
// board's SRAM image, its clock offset) are not files of the controller.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "HostDevice.h"
#include "kelVfsDriver.h"

namespace {

int g_deviceDir = -1;               // the device directory, opened by the driver's init
std::vector<std::string> g_drives;  // folder names of the platform's drives ("NAND", "sdc")

int32_t Status(int error) {
  switch (error) {
    case ENOENT:
      return KEL_VFS_ERR_NOT_FOUND;
    case EIO:
    case EISDIR:
      return KEL_VFS_ERR_BAD_ADDRESS;
    case EBADF:
      return KEL_VFS_ERR_NO_DRIVER;
    case EACCES:
    case EXDEV:  // the path would leave its drive
    case ELOOP:
      return KEL_VFS_ERR_NOT_ALLOWED;
    case EFAULT:
      return KEL_VFS_ERR_BAD_NAME;
    case EBUSY:
      return KEL_VFS_ERR_BUSY;
    case EEXIST:
      return KEL_VFS_ERR_EXISTS;
    case EMFILE:
      return KEL_VFS_ERR_BAD_OBJECT;
    default:
      return KEL_VFS_ERR_FAILED;
  }
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int OpenBeneath(int dir, const char* path, uint64_t flags, uint64_t mode, uint64_t resolve = RESOLVE_BENEATH) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = (flags & O_CREAT) ? mode : 0;  // openat2 refuses a mode without O_CREAT
  how.resolve = resolve;
  return static_cast<int>(syscall(SYS_openat2, dir, path, &how, sizeof how));
}

// A path split into its drive's folder and the rest below it.
struct HostPath {
  Fd root;
  std::string drive;       // the first segment, the drive's name
  std::string rest;        // "." for the drive itself; without trailing separator
  bool directory = false;  // the name ended in a separator: it names a directory
};

bool IsDrive(std::string_view name) {
  for (const std::string& drive : g_drives)
    if (name == drive) return true;
  return false;
}

// The drives are what the platform reports; a mount point of one segment
// ("/NAND") is a folder of the device directory.
void LoadDrives() {
  g_drives.clear();
  const uint32_t count = kelVfsGetNumDrives();
  for (uint32_t d = 1; d <= count && d <= UINT8_MAX; ++d) {
    KEL_VFS_DRIVE_INFO info{};
    if (kelVfsGetDriveInfo(static_cast<uint8_t>(d), &info) != 0) continue;
    std::string_view mount(info.mount, strnlen(info.mount, sizeof info.mount));
    if (!mount.starts_with('/')) continue;
    mount.remove_prefix(1);
    if (!mount.empty() && mount.find('/') == std::string_view::npos && mount != "." && mount != "..")
      g_drives.emplace_back(mount);
  }
}

int Resolve(const char* path, HostPath& out) {
  if (g_deviceDir < 0) return EBADF;
  std::string_view p(path);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  const size_t slash = p.find('/');
  const std::string_view drive = p.substr(0, slash);
  if (!IsDrive(drive)) return ENOENT;
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
  out.directory = rest.ends_with('/');
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  out.drive = std::string(drive);
  const int fd =
      OpenBeneath(g_deviceDir, out.drive.c_str(), O_PATH | O_DIRECTORY, 0, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
  const int error = fd < 0 ? errno : 0;
  out.root = Fd(fd);
  out.rest = rest.empty() ? std::string(1, '.') : std::string(rest);
  return error;
}

// The name to hand to the host: a trailing separator stays, so that the host
// refuses a file named as a directory ("not a directory").
std::string HostName(const HostPath& hp) {
  std::string name = hp.rest;
  if (hp.directory) name += '/';
  return name;
}

// The entry itself is a directory (a link is not followed).
bool IsDirectoryEntry(int dir, const char* leaf) {
  struct stat st {};
  return fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The directory that holds the path's last segment, and that segment;
// *pDirectory tells whether the name ended in a separator.
int ResolveParent(const char* path, Fd& parent, std::string& leaf, bool* pDirectory = nullptr) {
  HostPath hp;
  if (int error = Resolve(path, hp)) return error;
  if (pDirectory) *pDirectory = hp.directory;
  size_t slash = hp.rest.rfind('/');
  std::string dir = slash == std::string::npos ? "." : hp.rest.substr(0, slash);
  leaf = slash == std::string::npos ? hp.rest : hp.rest.substr(slash + 1);
  if (leaf == "." || leaf == "..") return EINVAL;
  int fd = OpenBeneath(hp.root.get(), dir.c_str(), O_PATH | O_DIRECTORY, 0);
  int error = fd < 0 ? errno : 0;
  parent = Fd(fd);
  return error;
}

bool IsPlatformFile(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

int32_t Init() {
  if (g_deviceDir >= 0) close(g_deviceDir);
  g_deviceDir = open(HostDeviceDir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  LoadDrives();
  return g_deviceDir >= 0 ? 0 : KEL_VFS_ERR_FAILED;
}

int32_t Open(const FS_DRIVER_RECORD*, KEL_VFS_FILE* file, const char* path, uint16_t flags) {
  file->handle = -1;
  int oflags;
  bool write = (flags & (KEL_VFS_WRITE | KEL_VFS_APPEND)) != 0;
  if (!write) oflags = O_RDONLY;
  else if (!(flags & KEL_VFS_READ)) oflags = O_WRONLY;
  else oflags = O_RDWR;
  if (flags & KEL_VFS_APPEND) oflags |= O_APPEND;
  if (flags & KEL_VFS_CREATE) oflags |= O_CREAT;
  if (flags & KEL_VFS_TRUNCATE) oflags |= O_TRUNC;
  HostPath hp;
  if (int error = Resolve(path, hp)) return Status(error);
  // The platform's files are regular files and directories. Anything else
  // the host may put there (a FIFO, a device node, a socket) is refused
  // before it is opened, so that no open blocks or acts on a device; the
  // open itself does not wait either, for what may appear in between.
  Fd probe(OpenBeneath(hp.root.get(), hp.rest.c_str(), O_PATH, 0));
  struct stat st {};
  if (probe.get() >= 0 && (fstat(probe.get(), &st) != 0 || !IsPlatformFile(st))) return KEL_VFS_ERR_NOT_ALLOWED;
  // Plain read/write permission: no execute, set-id or sticky bits on the host;
  // a private file is the owner's alone.
  const bool privateFile = (flags & KEL_VFS_PRIVATE) != 0;
  Fd fd(OpenBeneath(hp.root.get(), HostName(hp).c_str(), oflags | O_NONBLOCK, privateFile ? 0600 : 0666));
  if (fd.get() < 0) return Status(errno);
  if (fstat(fd.get(), &st) != 0 || !IsPlatformFile(st)) return KEL_VFS_ERR_NOT_ALLOWED;
  // A private file that existed with a wider mode is narrowed before anything
  // is written into it.
  if (privateFile && write && (st.st_mode & 0777) != 0600 && fchmod(fd.get(), 0600) != 0) return Status(errno);
  if (fcntl(fd.get(), F_SETFL, oflags & O_APPEND) != 0) return Status(errno);
  file->handle = fd.release();
  return 0;
}

// The descriptor is released whatever the flush answers: the platform frees
// the file object after a failed close too.
int32_t Close(const FS_DRIVER_RECORD*, KEL_VFS_FILE* file) {
  const int fd = static_cast<int>(file->handle);
  const int flushError = fsync(fd) != 0 && errno != EINVAL ? errno : 0;
  const int closeError = close(fd) != 0 ? errno : 0;
  file->handle = -1;
  if (flushError) return Status(flushError);
  return closeError ? Status(closeError) : 0;
}

int32_t Read(const FS_DRIVER_RECORD*, KEL_VFS_FILE* file, void* buffer, uint32_t size) {
  ssize_t n = read(static_cast<int>(file->handle), buffer, size);
  return n < 0 ? Status(errno) : static_cast<int32_t>(n);
}

int32_t Write(const FS_DRIVER_RECORD*, KEL_VFS_FILE* file, const void* data, uint32_t size) {
  ssize_t n = write(static_cast<int>(file->handle), data, size);
  return n < 0 ? Status(errno) : static_cast<int32_t>(n);
}

int32_t Seek(const FS_DRIVER_RECORD*, KEL_VFS_FILE* file, int32_t offset, int32_t origin) {
  if (origin < 0 || origin > 2) return KEL_VFS_ERR_BAD_ADDRESS;
  static_assert(SEEK_SET == 0 && SEEK_CUR == 1 && SEEK_END == 2);
  off_t at = lseek(static_cast<int>(file->handle), static_cast<off_t>(offset), origin);
  if (at < 0) return Status(errno);
  return at > INT32_MAX ? KEL_VFS_ERR_FAILED : static_cast<int32_t>(at);
}

int32_t Flush(const FS_DRIVER_RECORD*, KEL_VFS_FILE* file) {
  return fsync(static_cast<int>(file->handle)) == 0 ? 0 : Status(errno);
}

template <typename Op>
int32_t AtParent(const char* path, Op op) {
  Fd parent;
  std::string leaf;
  if (int error = ResolveParent(path, parent, leaf)) return Status(error);
  return op(parent.get(), leaf.c_str()) == 0 ? 0 : Status(errno);
}

// Flushes a directory's entries to the medium, so that a rename or delete
// that has returned survives a power loss.
int SyncDirectory(int dir) {
  Fd entries(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (entries.get() < 0) return -1;
  return fsync(entries.get()) == 0 || errno == EINVAL ? 0 : -1;
}

int32_t Remove(const FS_DRIVER_RECORD*, const char* path) {
  Fd parent;
  std::string leaf;
  bool directory = false;
  if (int error = ResolveParent(path, parent, leaf, &directory)) return Status(error);
  if (directory) return Status(ENOTDIR);  // a file is not deleted through a directory's name
  if (unlinkat(parent.get(), leaf.c_str(), 0) != 0) return Status(errno);
  return SyncDirectory(parent.get()) == 0 ? 0 : Status(errno);
}

int32_t Mkdir(const FS_DRIVER_RECORD*, const char* path) {
  return AtParent(path, [](int dir, const char* leaf) { return mkdirat(dir, leaf, 0700); });
}

int32_t Rmdir(const FS_DRIVER_RECORD*, const char* path) {
  return AtParent(path, [](int dir, const char* leaf) { return unlinkat(dir, leaf, AT_REMOVEDIR); });
}

int32_t Rename(const FS_DRIVER_RECORD*, const char* oldPath, const char* newPath) {
  Fd oldParent, newParent;
  std::string oldLeaf, newLeaf;
  bool oldDirectory = false, newDirectory = false;
  if (int error = ResolveParent(oldPath, oldParent, oldLeaf, &oldDirectory)) return Status(error);
  if (int error = ResolveParent(newPath, newParent, newLeaf, &newDirectory)) return Status(error);
  // Names ending in a separator move only a directory.
  if ((oldDirectory || newDirectory) && !IsDirectoryEntry(oldParent.get(), oldLeaf.c_str())) return Status(ENOTDIR);
  if (renameat(oldParent.get(), oldLeaf.c_str(), newParent.get(), newLeaf.c_str()) != 0) return Status(errno);
  // The new name's directory first: once it is on the medium, the file is
  // there under its new name whatever becomes of the old entry.
  if (SyncDirectory(newParent.get()) != 0) return Status(errno);
  struct stat oldDir {
  }, newDir{};
  const bool same = fstat(oldParent.get(), &oldDir) == 0 && fstat(newParent.get(), &newDir) == 0 &&
                    oldDir.st_dev == newDir.st_dev && oldDir.st_ino == newDir.st_ino;
  if (!same && SyncDirectory(oldParent.get()) != 0) return Status(errno);
  return 0;
}

int32_t Find(const FS_DRIVER_RECORD*, KEL_VFS_SEARCH* search, KEL_VFS_FILE_INFO* info) {
  if (!search->started) {
    HostPath hp;
    if (Resolve(search->directory, hp) != 0) return KEL_VFS_ERR_FAILED;
    Fd dir(OpenBeneath(hp.root.get(), hp.rest.c_str(), O_RDONLY | O_DIRECTORY, 0));
    DIR* stream = dir.get() >= 0 ? fdopendir(dir.get()) : nullptr;
    if (!stream) return KEL_VFS_ERR_FAILED;
    dir.release();
    search->state = stream;
    search->started = 1;
  }
  for (;;) {
    memset(info, 0, sizeof *info);
    const dirent* entry = readdir(static_cast<DIR*>(search->state));
    if (!entry) return KEL_VFS_ERR_NOT_FOUND;
    // "." and ".." name no entry of the directory (and ".." would leave the drive).
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    // A name that does not fit a platform path cannot be addressed: pass it by.
    if (snprintf(info->name, sizeof info->name, "%s/%s", search->directory, entry->d_name) >=
        static_cast<int>(sizeof info->name)) {
      continue;
    }
    if (entry->d_type == DT_REG) info->type = KEL_VFS_TYPE_FILE;
    else if (entry->d_type == DT_DIR) info->type = KEL_VFS_TYPE_DIR;
    return 0;
  }
}

int32_t CloseSearch(const FS_DRIVER_RECORD*, KEL_VFS_SEARCH* search) {
  if (search->state) closedir(static_cast<DIR*>(search->state));
  search->state = nullptr;
  return 0;
}

int32_t Stat(const FS_DRIVER_RECORD*, const char* path, KEL_VFS_FILE_INFO* info) {
  memset(info, 0, sizeof *info);
  HostPath hp;
  if (int error = Resolve(path, hp)) return Status(error);
  // The entry itself, not what a link points to: a link is reported as one.
  Fd fd(OpenBeneath(hp.root.get(), hp.rest.c_str(), O_PATH | O_NOFOLLOW, 0));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return Status(errno);
  if (hp.directory && !S_ISDIR(st.st_mode)) return Status(ENOTDIR);
  snprintf(info->name, sizeof info->name, "%s", path);
  if (S_ISLNK(st.st_mode)) {
    info->type = KEL_VFS_TYPE_LINK;
  } else if (S_ISREG(st.st_mode)) {
    info->type = KEL_VFS_TYPE_FILE;
    info->size = static_cast<uint32_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    info->type = KEL_VFS_TYPE_DIR;
  }
  info->time = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000u + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000u;
  return 0;
}

// The host path of an open descriptor, as the kernel names it.
bool HostPathOf(int fd, std::string& out) {
  char link[32];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) return false;
  out.assign(target, static_cast<size_t>(n));
  return true;
}

// Opens the longest existing prefix of the path as open would resolve it
// (links followed, never out of the drive) and names it again as a platform
// path; the rest that does not exist yet is appended as given.
int32_t ResolveLinks(const FS_DRIVER_RECORD*, const char* path, char* resolved, uint32_t size) {
  HostPath hp;
  if (int error = Resolve(path, hp)) return Status(error);
  std::string existing = hp.rest;
  std::string tail;
  Fd fd;
  for (;;) {
    fd = Fd(OpenBeneath(hp.root.get(), existing.c_str(), O_PATH, 0));
    if (fd.get() >= 0) break;
    if ((errno != ENOENT && errno != ENOTDIR) || existing == ".") return Status(errno);
    const size_t cut = existing.rfind('/');
    std::string segment(1, '/');
    segment.append(cut == std::string::npos ? existing : existing.substr(cut + 1));
    tail.insert(0, segment);
    existing = cut == std::string::npos ? "." : existing.substr(0, cut);
  }
  std::string rootHost, targetHost;
  if (!HostPathOf(hp.root.get(), rootHost) || !HostPathOf(fd.get(), targetHost)) return KEL_VFS_ERR_FAILED;
  const std::string_view below = std::string_view(targetHost).substr(std::min(rootHost.size(), targetHost.size()));
  if (!targetHost.starts_with(rootHost) || (!below.empty() && !below.starts_with('/'))) return KEL_VFS_ERR_NOT_ALLOWED;
  std::string result(1, '/');
  result.append(hp.drive).append(below).append(tail);
  if (hp.directory) result += '/';
  if (result.size() >= size) return KEL_VFS_ERR_BAD_NAME;
  memcpy(resolved, result.c_str(), result.size() + 1);
  return 0;
}

}  // namespace

extern "C" const FS_DRIVER_RECORD g_fsDefaultDriver = {{'S', 'F', 'N', 'F'},
                                                       "default",
                                                       "",
                                                       Init,
                                                       Open,
                                                       Close,
                                                       Read,
                                                       Write,
                                                       Seek,
                                                       Flush,
                                                       Remove,
                                                       Mkdir,
                                                       Rmdir,
                                                       Rename,
                                                       Find,
                                                       CloseSearch,
                                                       Stat,
                                                       ResolveLinks};
