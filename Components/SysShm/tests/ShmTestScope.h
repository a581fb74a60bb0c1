// For the shared-memory tests: a scope of the kernel stand-in's segment
// names of their own (VALDRIN_SHM_SCOPE), so that tests running at the same
// time never meet in one segment, and the host path of a segment. Every
// segment of the scope is removed at the end.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "TestDevice.h"

class ShmScope {
 public:
  ShmScope() : scope_(std::to_string(getpid())) {
    scope_.insert(scope_.begin(), 't');
    setenv("VALDRIN_SHM_SCOPE", scope_.c_str(), 1);
    Clear();
  }
  ~ShmScope() {
    Clear();
    unsetenv("VALDRIN_SHM_SCOPE");
  }
  ShmScope(const ShmScope&) = delete;
  ShmScope& operator=(const ShmScope&) = delete;

  // The host's file of a segment name.
  std::string HostPath(const std::string& name) const { return "/dev/shm/" + HostPrefix() + name; }
  bool Exists(const std::string& name) const { return access(HostPath(name).c_str(), F_OK) == 0; }
  // The host files of this scope, and removing them all.
  int Count() const { return Walk(false); }
  void Clear() const { Walk(true); }

 private:
  std::string HostPrefix() const { return "valdrin." + scope_ + "-"; }
  int Walk(bool remove) const {
    int count = 0;
    DIR* dir = opendir("/dev/shm");
    if (dir == nullptr) return 0;
    const std::string prefix = HostPrefix();
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      count++;
      if (remove) shm_unlink(("/" + name).c_str());
    }
    closedir(dir);
    return count;
  }
  std::string scope_;
};

// A test on a fresh simulated device with its own segment names.
class ShmTest : public DeviceTest {
 protected:
  ShmScope scope_;
};
