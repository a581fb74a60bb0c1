// Loopback TCP and UDP as the network tests and benchmarks use them: the
// clock, a connected client socket with no-delay, whole sends and receives,
// a free port for the runtime to listen on (FreePort.h), a connection of two
// plain sockets for the raw baselines, and UDP sockets with a round trip of
// one datagram.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "FreePort.h"

inline double NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

inline int Connected(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool ReceiveAll(int fd, uint8_t* buffer, size_t size) {
  for (size_t got = 0; got < size;) {
    const ssize_t n = recv(fd, buffer + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

inline bool SendAll(int fd, const std::vector<uint8_t>& data) {
  return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Both ends of a loopback connection, each with no-delay, and its listener.
struct LoopbackConnection {
  int listener, near, far;
};

inline LoopbackConnection ConnectLoopback() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
  const int near = Connected(ntohs(at.sin_port));
  const int far = accept(listener, nullptr, nullptr);
  int on = 1;
  setsockopt(far, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return {listener, near, far};
}

// A UDP socket bound to the address (host byte order) and port (0: any); -1
// when it cannot be bound.
inline int UdpSocket(uint32_t address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t PortOf(int fd) {
  sockaddr_in at{};
  socklen_t size = sizeof at;
  getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  return ntohs(at.sin_port);
}

// Sends the datagram to the loopback port and waits up to 5 s for one back
// into answer: its size, or -1.
inline ssize_t UdpRoundTrip(int fd, uint16_t to, const std::vector<uint8_t>& request, std::vector<uint8_t>& answer) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(to);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer) !=
      static_cast<ssize_t>(request.size()))
    return -1;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return -1;
  return recv(fd, answer.data(), answer.size(), 0);
}
