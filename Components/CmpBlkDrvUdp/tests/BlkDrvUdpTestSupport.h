// What the UDP block driver's tests share: router packets written byte by
// byte, a UDP peer on the loopback, and the router with the driver on a
// simulated device in a network of the test's own (ports 1740 to 1743 are
// the test's alone; the simulated adapters' addresses lie on its loopback,
// so nothing sent leaves it), whose task rounds the test runs itself.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpBlkDrvUdp.h"
#include "CmpBlkDrvUdpInternal.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "PrivateNetwork.h"
#include "RouterTestProbe.h"
#include "SysCpuMultiCore.h"
#include "SysTask.h"
#include "TestDevice.h"

// A packet as the router sends it after one routing step.
inline RouterBytes Routed(const RouterBytes& receiver, const RouterBytes& sender, const RouterBytes& payload) {
  return Packet(receiver, sender, payload, ROUTER_SERVICE_CHANNEL, ROUTER_HOP_COUNT_START - 1);
}

inline RouterBytes NetBytes(const NET_ADDRESS& a) { return RouterBytes(a.address, a.address + a.nLength); }

inline in_addr_t Ip(const char* text) { return inet_addr(text); }

inline SOCKET_ADDRESS From(const char* ip, RTS_UI16 port) {
  SOCKET_ADDRESS a = {};
  a.sin_family = SOCKET_AF_INET;
  a.sin_port = htons(port);
  a.sin_addr = Ip(ip);
  return a;
}

// A UDP socket of the test, bound to an address and port.
class UdpPeer {
 public:
  UdpPeer(const char* ip, RTS_UI16 port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = Ip(ip);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~UdpPeer() { close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool bound() const { return bound_; }
  void SendTo(const char* ip, RTS_UI16 port, const RouterBytes& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = Ip(ip);
    ASSERT_EQ(sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }
  // A datagram that has arrived (waiting at most the time); empty when none
  // did. The sender's port goes to *pPort when asked for.
  RouterBytes Receive(int timeoutMs = 0, RTS_UI16* pPort = nullptr) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return {};
    RouterBytes buffer(2048);
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) return {};
    if (pPort) *pPort = ntohs(from.sin_port);
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The addresses of the simulated adapters, on the test network's loopback.
inline std::initializer_list<const char*> SimulatedAdapterNetworks() {
  static const std::initializer_list<const char*> networks = {"192.168.0.10/24", "192.168.1.10/24", "192.168.2.10/24"};
  return networks;
}

// The router and the driver (with the layer-4 probe) on a fresh device in a
// network of the test's own; the driver's task is stopped again at once
// unless asked for, and the test runs its rounds.
class UdpDriverRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!network_.empty()) GTEST_SKIP() << network_;
  }
  ~UdpDriverRuntime() override { rt_.reset(); }

  // Simulated adapters 0..2: address and mask ("" = none) before the start.
  void Adapter(uint32_t index, const char* address, const char* mask = "255.255.255.0") {
    TestDevice::setAdapter(index, address, mask);
  }
  void NoAdapters() {
    for (uint32_t i = 0; i < 3; i++) Adapter(i, "", "");
  }
  // withTasks false leaves the task component out, so that the driver
  // cannot create its task.
  void Start(const std::string& driverSettings = "", bool ownTask = false, bool withTasks = true) {
    device_.writeConfig("[CmpBlkDrvUdp]\n" + driverSettings);
    RouterProbe().Take();
    RouterProbe().echo = false;
    RouterProbe().answer = ERR_OK;
    std::vector<CMP_STATIC_ENTRY> rows = {CMP_ROW(CmpMemPool), CMP_ROW(CmpSettings), CMP_ROW(CmpLog),
                                          CMP_ROW(SysSocket),  CMP_ROW(CmpRouter),   CMP_ROW(CmpBlkDrvUdp),
                                          ROUTER_PROBE_ROW};
    if (withTasks) rows.insert(rows.begin() + 4, {CMP_ROW(SysTask), CMP_ROW(SysCpuMultiCore)});
    rt_ = std::make_unique<CMTestRuntime>(rows, TestDevice::kConfigFile, 0);
    ASSERT_EQ(rt_->result(), ERR_OK);
    if (!ownTask) BlkDrvUdpExitComm();
  }
  void Stop() { rt_.reset(); }
  void Round() { BlkDrvUdpTaskStep(); }
  bool RoundsUntil(const std::function<bool()>& condition, int maxRounds = 300) {
    for (int i = 0; i < maxRounds; i++) {
      if (condition()) return true;
      Round();
    }
    return condition();
  }
  // Runs rounds until the peer received a datagram; empty when none came.
  RouterBytes Exchange(const UdpPeer& peer, RTS_UI16* pPort = nullptr) {
    RouterBytes got;
    RoundsUntil([&] { return !(got = peer.Receive(0, pPort)).empty(); });
    return got;
  }
  // The slot of the interface with that name, -1 when none holds it.
  RTS_I32 SlotNamed(const std::string& name) {
    BLKDRVUDP_SLOT_VIEW v;
    for (RTS_I32 i = 0; i < BlkDrvUdpSlotCount(); i++)
      if (BlkDrvUdpSlotView(i, &v) && name == v.szInterfaceName) return i;
    return -1;
  }
  BLKDRVUDP_SLOT_VIEW View(RTS_I32 slot) {
    BLKDRVUDP_SLOT_VIEW v = {};
    EXPECT_TRUE(BlkDrvUdpSlotView(slot, &v)) << "slot " << slot;
    return v;
  }

  std::string network_ = EnterPrivateNetwork(SimulatedAdapterNetworks());
  TestDevice device_;
  std::unique_ptr<CMTestRuntime> rt_;
};
