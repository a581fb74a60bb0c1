// What the TCP block driver's tests share: frames and router packets written
// byte by byte, a TCP peer on the loopback (from any 127.x address), and the
// runtime with the driver on a free port whose task rounds the test runs
// itself.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpBlkDrvTcp.h"
#include "CmpBlkDrvTcpInternal.h"
#include "FreePort.h"
#include "RouterTestProbe.h"
#include "TestDevice.h"

inline RouterBytes Le32(RTS_UI32 v) {
  return {static_cast<RTS_UI8>(v), static_cast<RTS_UI8>(v >> 8), static_cast<RTS_UI8>(v >> 16),
          static_cast<RTS_UI8>(v >> 24)};
}

inline RouterBytes Frame(const RouterBytes& packet) {
  return Cat(Cat(Le32(BLKDRVTCP_MAGIC), Le32(static_cast<RTS_UI32>(packet.size() + 8))), packet);
}

// The NET_ADDRESS bytes of the driver: port high byte first, IPv4 address.
inline RouterBytes TcpAddress(RTS_UI16 port, const char* ip) {
  in_addr a{};
  inet_pton(AF_INET, ip, &a);
  const RTS_UI8* p = reinterpret_cast<const RTS_UI8*>(&a.s_addr);
  return {static_cast<RTS_UI8>(port >> 8), static_cast<RTS_UI8>(port), p[0], p[1], p[2], p[3]};
}

// A TCP peer of the driver.
class Peer {
 public:
  // Connects from the given loopback address to the port.
  Peer(RTS_UI16 port, const char* from = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    socklen_t size = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    port_ = ntohs(local.sin_port);
  }
  explicit Peer(int fd) : fd_(fd), connected_(true) {}
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }
  RTS_UI16 port() const { return port_; }
  void Send(const RouterBytes& bytes) const {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void Close() {
    close(fd_);
    fd_ = -1;
  }
  // Reads what has arrived without waiting; false once the driver closed
  // the connection (end of stream or reset).
  bool Poll() {
    RTS_UI8 buffer[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received_.insert(received_.end(), buffer, buffer + n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
      return !closed_;
    }
  }
  bool closed() const { return closed_; }
  // The first complete frame received, taken off; empty when none is there.
  RouterBytes TakeFrame() {
    if (received_.size() < 8) return {};
    const RTS_UI32 length =
        received_[4] | received_[5] << 8 | received_[6] << 16 | static_cast<RTS_UI32>(received_[7]) << 24;
    if (received_.size() < length) return {};
    RouterBytes frame(received_.begin(), received_.begin() + length);
    received_.erase(received_.begin(), received_.begin() + length);
    return frame;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  RTS_UI16 port_ = 0;
  RouterBytes received_;
};

// The runtime's own table with the layer-4 probe behind it, on a fresh
// device, the driver listening on a free loopback port. The driver's task is
// stopped again at once: the test runs its rounds (Round, RoundsUntil).
class TcpDriverRuntime : public DeviceTest {
 protected:
  ~TcpDriverRuntime() override {
    if (started_) CMExit();
  }
  void Start(const std::string& driverSettings = "", bool ownTask = false,
             const std::string& listen = "LocalAddress=127.0.0.1\n") {
    port_ = FreePort();
    // No UDP interfaces: the TCP interface is router 0's main network.
    device_.writeConfig("[CmpBlkDrvUdp]\nMaxInterfaces=0\n[CmpBlkDrvTcp]\nListenPort=" + std::to_string(port_) + "\n" +
                        listen + driverSettings);
    RouterProbe().Take();
    RouterProbe().echo = true;
    RouterProbe().answer = ERR_OK;
    rows_ = RouterProbeStaticRows();
    started_ = true;
    ASSERT_EQ(CMInit3(TestDevice::kConfigFile, rows_.data(), 0, nullptr, nullptr), ERR_OK);
    if (!ownTask) BlkDrvTcpExitComm();
  }
  void Round() { BlkDrvTcpTaskStep(); }
  // Runs rounds until the condition holds (at most the given number).
  bool RoundsUntil(const std::function<bool()>& condition, int maxRounds = 600) {
    for (int i = 0; i < maxRounds; i++) {
      if (condition()) return true;
      Round();
    }
    return condition();
  }
  // Runs rounds until a frame arrived at the peer or it was closed; the
  // frame, empty when none came.
  RouterBytes Exchange(Peer& peer, int maxRounds = 600) {
    RouterBytes frame;
    RoundsUntil(
        [&] {
          const bool open = peer.Poll();
          frame = peer.TakeFrame();
          return !frame.empty() || !open;
        },
        maxRounds);
    return frame;
  }
  bool ClosedByDriver(Peer& peer, int maxRounds = 600) {
    return RoundsUntil([&] { return !peer.Poll(); }, maxRounds);
  }
  RouterBytes OwnTcpAddress() const { return TcpAddress(port_, "127.0.0.1"); }

  RTS_UI16 port_ = 0;
  bool started_ = false;
  std::vector<CMP_STATIC_ENTRY> rows_;
};
