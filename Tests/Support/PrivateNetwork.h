// For tests whose sockets need fixed ports (the UDP block driver's 1740 to
// 1743) or addresses of the simulated adapters: moves the test process into
// a network namespace of its own, with only its loopback up and the given
// addresses ("192.168.1.10/24") on it, so that no other process on the host
// holds those ports and nothing the test sends leaves the process's own
// namespace. Root gets a network namespace; another user gets it inside a
// user namespace of its own where the kernel allows that. Call it before the
// test starts a thread (the threads the runtime creates later inherit it).
//
//   const std::string why = EnterPrivateNetwork({"192.168.1.10/24"});
//   if (!why.empty()) GTEST_SKIP() << why;
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>

namespace private_network {

inline bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

inline std::string Unshare() {
  if (unshare(CLONE_NEWNET) == 0) return "";
  const int asRoot = errno;
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return std::string("no network namespace of its own: ") + strerror(asRoot) + " (as root), " + strerror(errno) +
           " (in a user namespace)";
  WriteProcFile("/proc/self/setgroups", "deny");
  if (!WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return "the user namespace's ids could not be mapped";
  return "";
}

inline bool SetAddress(int fd, const char* name, unsigned long request, in_addr_t address) {
  ifreq r{};
  strncpy(r.ifr_name, name, IFNAMSIZ - 1);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = address;
  memcpy(&r.ifr_addr, &in, sizeof in);
  return ioctl(fd, request, &r) == 0;
}

}  // namespace private_network

// Empty when the process now has its network of its own, else why not.
inline std::string EnterPrivateNetwork(std::initializer_list<const char*> loopbackAddresses = {}) {
  std::string why = private_network::Unshare();
  if (!why.empty()) return why;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
  int label = 1;
  for (const char* text : loopbackAddresses) {
    char address[32] = {};
    snprintf(address, sizeof address, "%s", text);
    char* slash = strchr(address, '/');
    const int prefix = slash ? atoi(slash + 1) : 32;
    if (slash) *slash = 0;
    const in_addr_t mask = prefix == 0 ? 0 : htonl(~0u << (32 - prefix));
    const std::string name = "lo:" + std::to_string(label++);
    ok = ok && private_network::SetAddress(fd, name.c_str(), SIOCSIFADDR, inet_addr(address)) &&
         private_network::SetAddress(fd, name.c_str(), SIOCSIFNETMASK, mask);
  }
  if (fd >= 0) close(fd);
  return ok ? "" : std::string("the private network could not be set up: ") + strerror(errno);
}
