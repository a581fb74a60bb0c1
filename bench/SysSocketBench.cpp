// TCP round trip of a 64-byte message over the loopback through the socket
// API (SysSockSend / SysSockRecv on both ends) against the same with plain
// POSIX send / recv, in the same run, no-delay set on both ends (goal: within
// 1.2 times). Two forms of each: the far end echoes in a thread of its own
// (one thread started in both), or the benchmark's thread serves both ends,
// which leaves the scheduler out of the figure.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "SysSocket.h"

namespace {

constexpr int kMessage = 64;

// --- through the socket API

RTS_HANDLE ApiSocket() {
  RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, nullptr);
  RTS_I32 on = 1;
  SysSockSetOption(h, SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, &on, sizeof on);
  return h;
}

bool ApiSend(RTS_HANDLE h, const char* buffer) {
  RTS_RESULT r = ERR_OK;
  return SysSockSend(h, buffer, kMessage, 0, &r) == kMessage;
}

bool ApiReceive(RTS_HANDLE h, char* buffer) {
  RTS_RESULT r = ERR_OK;
  for (RTS_I32 got = 0; got < kMessage;) {
    const RTS_I32 n = SysSockRecv(h, buffer + got, kMessage - got, 0, &r);
    if (r != ERR_OK) return false;
    got += n;
  }
  return true;
}

// The near end sends first and waits for the echo; the far end echoes.
bool ApiExchange(RTS_HANDLE h, char* buffer, bool sendFirst) {
  if (sendFirst) return ApiSend(h, buffer) && ApiReceive(h, buffer);
  return ApiReceive(h, buffer) && ApiSend(h, buffer);
}

// A loopback connection through the socket API: the listener and both ends.
struct ApiConnection {
  RTS_HANDLE listener, client, server;
};

ApiConnection ApiConnect() {
  RTS_HANDLE listener = ApiSocket();
  SOCKET_ADDRESS address{};
  address.sin_family = SOCKET_AF_INET;
  address.sin_addr = SysSockHtonl(0x7F000001u);
  SysSockBind(listener, &address, sizeof address);
  SysSockListen(listener, 1);
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  getsockname(static_cast<int>(reinterpret_cast<RTS_INTPTR>(listener)), reinterpret_cast<sockaddr*>(&bound), &size);
  address.sin_port = bound.sin_port;
  RTS_HANDLE client = ApiSocket();
  SysSockConnect(client, &address, sizeof address);
  SOCKET_ADDRESS peer{};
  RTS_I32 peerSize = 0;
  RTS_HANDLE server = SysSockAccept(listener, &peer, &peerSize, nullptr);
  RTS_I32 on = 1;
  SysSockSetOption(server, SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, &on, sizeof on);
  return {listener, client, server};
}

void BM_RoundTripSocketApi(benchmark::State& state) {
  auto [listener, client, server] = ApiConnect();
  std::thread echo([server = server] {
    char buffer[kMessage];
    while (ApiExchange(server, buffer, false)) {
    }
  });
  char message[kMessage] = {};
  for (auto _ : state) {
    if (!ApiExchange(client, message, true)) state.SkipWithError("round trip failed");
  }
  SysSockShutdown(client, SOCKET_SD_BOTH);
  echo.join();
  for (RTS_HANDLE h : {server, client, listener}) SysSockClose(h);
}
BENCHMARK(BM_RoundTripSocketApi)->UseRealTime();

void BM_RoundTripSocketApiOneThread(benchmark::State& state) {
  auto [listener, client, server] = ApiConnect();
  char message[kMessage] = {}, echo[kMessage];
  for (auto _ : state) {
    if (!ApiSend(client, message) || !ApiExchange(server, echo, false) || !ApiReceive(client, message))
      state.SkipWithError("round trip failed");
  }
  for (RTS_HANDLE h : {server, client, listener}) SysSockClose(h);
}
BENCHMARK(BM_RoundTripSocketApiOneThread);

// --- plain POSIX

int PosixSocket() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool PosixSend(int fd, const char* buffer) { return send(fd, buffer, kMessage, MSG_NOSIGNAL) == kMessage; }

bool PosixReceive(int fd, char* buffer) {
  for (ssize_t got = 0; got < kMessage;) {
    const ssize_t n = recv(fd, buffer + got, kMessage - got, 0);
    if (n <= 0) return false;
    got += n;
  }
  return true;
}

bool PosixExchange(int fd, char* buffer, bool sendFirst) {
  if (sendFirst) return PosixSend(fd, buffer) && PosixReceive(fd, buffer);
  return PosixReceive(fd, buffer) && PosixSend(fd, buffer);
}

// The same loopback connection through plain POSIX calls.
struct PosixConnection {
  int listener, client, server;
};

PosixConnection PosixConnect() {
  const int listener = PosixSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  socklen_t size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  const int client = PosixSocket();
  connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  int on = 1;
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return {listener, client, server};
}

void BM_RoundTripPosix(benchmark::State& state) {
  const auto [listener, client, server] = PosixConnect();
  std::thread echo([server = server] {
    char buffer[kMessage];
    while (PosixExchange(server, buffer, false)) {
    }
  });
  char message[kMessage] = {};
  for (auto _ : state) {
    if (!PosixExchange(client, message, true)) state.SkipWithError("round trip failed");
  }
  shutdown(client, SHUT_RDWR);
  echo.join();
  for (int fd : {server, client, listener}) close(fd);
}
BENCHMARK(BM_RoundTripPosix)->UseRealTime();

void BM_RoundTripPosixOneThread(benchmark::State& state) {
  const auto [listener, client, server] = PosixConnect();
  char message[kMessage] = {}, echo[kMessage];
  for (auto _ : state) {
    if (!PosixSend(client, message) || !PosixExchange(server, echo, false) || !PosixReceive(client, message))
      state.SkipWithError("round trip failed");
  }
  for (int fd : {server, client, listener}) close(fd);
}
BENCHMARK(BM_RoundTripPosixOneThread);

}  // namespace
