// Test node for the end-to-end tests of the router's address protocol on a
// subnet: the runtime's components as the executable starts them (the
// channel layer replaced by the layer-4 stand-in that echoes channel
// packets), on the device that $VALDRIN_DEVICE_DIR names, plus a test block
// driver whose interface the configuration makes a subnet of the router.
//
// The test driver carries one router packet per UDP datagram between the
// loopback ports of section "RouterTestSubnet": it receives on "Port" and
// sends everything, whatever the receiver, to "PeerPort", where the test's
// client plays the one other node of the subnet. Its own driver address is
// the one byte 01 (8 significant bits); every packet it receives comes from
// the peer's driver address 02. It registers at CH_INIT3 as interface
// "testsub" of type ROUTER_TEST_SUBNET_TYPE, which is neither TCP nor UDP, and
// receives in the communication cycle. Prints "subnet node ready" once
// started and runs the communication cycle until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "CM.h"
#include "CMPComponent.h"
#include "CmpRouter.h"
#include "CmpSettings.h"
#include "RouterTestProbe.h"
#include "TestNode.h"

namespace {

constexpr RTS_UI16 ROUTER_TEST_SUBNET_TYPE = 9;
constexpr RTS_UI32 kTestSubnetCmpId = 0x7E02;
constexpr RTS_UI8 kOwnAddress = 0x01, kPeerAddress = 0x02;
constexpr RTS_UI32 kSignificantBits = 8;

struct TestSubnet {
  int fd = -1;
  sockaddr_in peer = {};
  RTS_UI32 ulInterface = ROUTER_INVALID_INTERFACE;
} s_subnet;

RTS_RESULT TestSubnetSend(RTS_UI32, NET_ADDRESS, const RTS_UI8* pPacket, RTS_UI32 ulSize) {
  const ssize_t sent =
      sendto(s_subnet.fd, pPacket, ulSize, 0, reinterpret_cast<const sockaddr*>(&s_subnet.peer), sizeof s_subnet.peer);
  return sent == static_cast<ssize_t>(ulSize) ? ERR_OK : ERR_FAILED;
}

RTS_I32 ReadPort(const char* pszKey) {
  RTS_I32 port = 0;
  SettgGetIntValue("RouterTestSubnet", pszKey, &port, 0, 0);
  return port;
}

RTS_RESULT TestSubnetStart() {
  const RTS_I32 port = ReadPort("Port"), peerPort = ReadPort("PeerPort");
  if (port <= 0 || peerPort <= 0) {
    printf("subnet node: no ports configured\n");
    return ERR_FAILED;
  }
  s_subnet.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s_subnet.fd < 0 || bind(s_subnet.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    printf("subnet node: port %d not bound\n", static_cast<int>(port));
    return ERR_FAILED;
  }
  s_subnet.peer = at;
  s_subnet.peer.sin_port = htons(static_cast<uint16_t>(peerPort));
  NETIF_REGISTRATION reg = {};
  reg.pfSend = TestSubnetSend;
  reg.ulMaxBlockSize = ROUTER_MAX_PACKET_SIZE;
  reg.ulAddressBits = kSignificantBits;
  reg.ownAddress.nLength = 1;
  reg.ownAddress.address[0] = kOwnAddress;
  strcpy(reg.szName, "testsub");
  reg.usType = ROUTER_TEST_SUBNET_TYPE;
  return RouterRegisterNetworkInterface(&reg, &s_subnet.ulInterface);
}

void TestSubnetReceive() {
  RTS_UI8 buffer[ROUTER_MAX_PACKET_SIZE + 1];
  for (;;) {
    const ssize_t n = recv(s_subnet.fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    if (n > static_cast<ssize_t>(ROUTER_MAX_PACKET_SIZE)) continue;
    NET_ADDRESS from = {};
    from.nLength = 1;
    from.address[0] = kPeerAddress;
    RouterHandleData(s_subnet.ulInterface, from, buffer, static_cast<RTS_UI32>(n), 0);
  }
}

RTS_RESULT TestSubnetHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT3:
      return TestSubnetStart();
    case CH_COMM_CYCLE:
      if (s_subnet.ulInterface != ROUTER_INVALID_INTERFACE) TestSubnetReceive();
      return ERR_OK;
    case CH_EXIT3:
      if (s_subnet.ulInterface != ROUTER_INVALID_INTERFACE) RouterUnregisterNetworkInterface(s_subnet.ulInterface);
      s_subnet.ulInterface = ROUTER_INVALID_INTERFACE;
      if (s_subnet.fd >= 0) close(s_subnet.fd);
      s_subnet.fd = -1;
      return ERR_OK;
    default:
      return ERR_OK;
  }
}

RTS_RESULT TestSubnetEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, kTestSubnetCmpId, TestSubnetHook, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<CMP_STATIC_ENTRY> rows = RouterProbeStaticRows();
  rows.insert(rows.end() - 1, {"RouterTestSubnet", TestSubnetEntry, 0});
  RouterProbe().echo = true;
  return RunTestNode(argc, argv, "subnet", rows.data());
}
