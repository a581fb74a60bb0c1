/*
 * Reads and replaces whole files of the device directory, turning a failure into a console line
 * and a result the caller can branch on. ReadDeviceFile opens through OpenDeviceFile, which hands
 * its reason over in errno, so errno is used before another call can change it. WriteDeviceFile
 * fills a temporary file itself and then renames it over the target.
 */
#include "SimDeviceFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HostDevice.h"

namespace sim {

int OpenDeviceFile(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Chosen before close, which may overwrite errno.
    const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    errno = error;
    return -1;
  }
  // Drops O_NONBLOCK, needed just for the open; an O_APPEND in flags would be cleared too.
  fcntl(fd, F_SETFL, 0);
  return fd;
}

const char* Why(int error) {
  return error == ELOOP ? "it is a symbolic link, which the board does not follow" : strerror(error);
}

DeviceFile ReadDeviceFile(const std::string& name, std::string& content) {
  content.clear();
  const std::string path = HostDevicePath(name);
  int fd = OpenDeviceFile(path, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return DeviceFile::Missing;
    printf("SimBoard: cannot read %s: %s\n", path.c_str(), Why(errno));
    return DeviceFile::Unusable;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
  const int error = errno;
  close(fd);
  if (n < 0) {
    printf("SimBoard: cannot read %s: %s\n", path.c_str(), Why(error));
    // A read that fails midway must not pass on a partial file.
    content.clear();
    return DeviceFile::Unusable;
  }
  return DeviceFile::Read;
}

bool WriteDeviceFile(const std::string& name, const void* data, size_t size) {
  std::string path = HostDevicePath(name);
  // Beside the target, so the rename stays within one directory.
  std::string temp = path + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write(fd, data, size) == static_cast<ssize_t>(size) && fsync(fd) == 0;
  int error = errno;
  if (fd >= 0) close(fd);
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    error = errno;
    ok = false;
  }
  if (!ok) {
    if (fd >= 0) unlink(temp.c_str());
    printf("SimBoard: cannot write %s: %s\n", path.c_str(), Why(error));
  }
  return ok;
}

}  // namespace sim
