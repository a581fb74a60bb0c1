// A TCP port where nothing listens, for a runtime to listen on or a client to
// be refused by. It is taken below the host's range of ephemeral ports, which
// the kernel hands to every outgoing connection of every process (a port it
// had just given this test could meanwhile be another test's client port),
// at random, and only when a listener can be bound to it on all addresses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

inline uint16_t FreePort() {
  constexpr uint16_t kFirst = 20000, kLast = 32767;  // below the ephemeral ports (32768 on)
  static std::mt19937 draw{std::random_device{}()};
  for (;;) {
    const uint16_t port = static_cast<uint16_t>(std::uniform_int_distribution<int>(kFirst, kLast)(draw));
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    at.sin_port = htons(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(fd, 1) == 0;
    close(fd);
    if (free) return port;
  }
}
