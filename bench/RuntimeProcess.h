// The real ValdrinControl as a child process of a benchmark: started on a
// device directory (VALDRIN_DEVICE_DIR of the child pointing at it, with
// further variables of the child's own), its console read from a pipe until
// the ready line, then read and dropped; ended with SIGTERM.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TempDeviceDir.h"

extern char** environ;

class RuntimeProcess {
 public:
  // extraEnv: "NAME=value" entries added to (or replacing) the inherited
  // environment of the child.
  explicit RuntimeProcess(const TempDeviceDir& device, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env = extraEnv;
    env.push_back("VALDRIN_DEVICE_DIR=" + device.path());
    for (char** e = environ; *e != nullptr; e++) {
      const char* equals = strchr(*e, '=');
      const std::string name(*e, equals != nullptr ? static_cast<size_t>(equals - *e) : strlen(*e));
      bool replaced = false;
      for (const std::string& own : env) replaced = replaced || own.compare(0, name.size() + 1, name + "=") == 0;
      if (!replaced) env.push_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addchdir_np(&actions, device.path().c_str());
    char* argv[] = {const_cast<char*>(VALDRIN_CONTROL), nullptr};
    if (posix_spawn(&pid_, VALDRIN_CONTROL, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    console_ = fdopen(out[0], "r");
  }
  ~RuntimeProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // The console is drained so that the exit path never blocks on it.
      if (drain_.joinable()) {
        drain_.join();
      } else {
        char line[512];
        while (console_ && fgets(line, sizeof line, console_)) {
        }
      }
      waitpid(pid_, nullptr, 0);
    } else if (drain_.joinable()) {
      drain_.join();
    }
    if (console_) fclose(console_);
  }
  RuntimeProcess(const RuntimeProcess&) = delete;
  RuntimeProcess& operator=(const RuntimeProcess&) = delete;

  bool WaitReady() {
    char line[512];
    while (pid_ > 0 && console_ && fgets(line, sizeof line, console_))
      if (strstr(line, "VALDRIN Control ready")) return true;
    return false;
  }
  // The console from now on is read and dropped, so that nothing the
  // runtime prints waits on the pipe.
  void DrainConsole() {
    if (console_ == nullptr || drain_.joinable()) return;
    drain_ = std::thread([this] {
      char line[512];
      while (fgets(line, sizeof line, console_)) {
      }
    });
  }
  pid_t pid() const { return pid_; }
  double RssMb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    while (in >> key) {
      if (key == "VmRSS:") {
        double kb = 0;
        in >> kb;
        return kb / 1024;
      }
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  FILE* console_ = nullptr;
  std::thread drain_;
};
