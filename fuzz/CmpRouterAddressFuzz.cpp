// Fuzz target of the router's address protocol and of the translations
// between its instances: any bytes as a packet received on one interface of
// a small fixed layout, with address updates on every interface, so that
// received address requests and notifications (services 1 and 2), unicasts
// for the parts of other instances and broadcasts passed to them
// ("EnableParallelRouting" 1) all reach their code.
//
// Layout (first parallel-router offset 8):
//   instance 0: main network m0 (10 bits, 2 bytes); subnet 0 s0 (10 bits,
//               sharing the index byte), subnet 1 s1 (16 bits, an index word)
//   instance 1: main network m1 (TCP, 48 bits); subnet 0 s10 (26 bits)
//   instance 2: main network m2 (18 bits, 3 bytes)
// Input: byte 0 chooses the receiving interface, byte 1 bit 0 makes every
// driver answer that it has no free send buffer, bit 1 runs a communication
// cycle afterwards (the address-update run and the send queue); the rest is
// the packet, in a heap block of exactly its size, from the peer of that
// interface. Each input starts from freshly registered main networks (no
// parent, own addresses from the driver addresses).
//
// The target checks what the router promises: whatever it hands a driver
// is a well-formed, admitted packet of at most 512 bytes to a driver
// address of at most 8 bytes; own and parent addresses stay within 15
// words, an own address learnt from a parent begins with the parent's; node
// addresses built for the peers stay within 15 words.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "CmpChecksum.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpRouter.h"
#include "CmpSettings.h"
#include "FuzzDevice.h"
#include "RouterTestProbe.h"

namespace {

struct FuzzInterface {
  const char* name;
  RTS_UI16 type;
  RTS_UI32 bits;
  std::vector<RTS_UI8> own, peer;
  bool mainNet;
  RTS_UI32 handle;
};

std::vector<FuzzInterface> g_interfaces = {
    {"m0", NETIF_TYPE_UDP, 10, {0x00, 0x01}, {0x00, 0x05}, true, ROUTER_INVALID_INTERFACE},
    {"s0", NETIF_TYPE_UDP, 10, {0x00, 0x02}, {0x00, 0x06}, false, ROUTER_INVALID_INTERFACE},
    {"s1", 9, 16, {0x12, 0x34}, {0x12, 0x35}, false, ROUTER_INVALID_INTERFACE},
    {"m1", NETIF_TYPE_TCP, 48, {0x2D, 0xDC, 10, 0, 0, 1}, {0x30, 0x39, 10, 0, 0, 2}, true, ROUTER_INVALID_INTERFACE},
    {"s10", NETIF_TYPE_UDP, 26, {0x00, 0x01, 0x02, 0x03}, {0x00, 0x01, 0x02, 0x04}, false, ROUTER_INVALID_INTERFACE},
    {"m2", 8, 18, {0x01, 0x02, 0x03}, {0x01, 0x02, 0x04}, true, ROUTER_INVALID_INTERFACE},
};
RTS_RESULT g_driverAnswer = ERR_OK;

NET_ADDRESS Net(const std::vector<RTS_UI8>& bytes) {
  NET_ADDRESS a = {};
  a.nLength = static_cast<RTS_UI32>(bytes.size());
  memcpy(a.address, bytes.data(), bytes.size());
  return a;
}

RTS_RESULT FuzzDriverSend(RTS_UI32 ulDriverHandle, NET_ADDRESS receiver, const RTS_UI8* pPacket, RTS_UI32 ulSize) {
  FUZZ_CHECK(ulDriverHandle < g_interfaces.size());
  FUZZ_CHECK(receiver.nLength <= MAX_NETADDR_LEN);
  FUZZ_CHECK(pPacket != nullptr && ulSize <= ROUTER_MAX_PACKET_SIZE);
  ROUTER_ADDRESS r, s;
  FUZZ_CHECK(RouterParseHeader(pPacket, ulSize, &r, &s, nullptr) == ERR_OK);
  FUZZ_CHECK(RouterAdmitPacket(pPacket, r, s));
  return g_driverAnswer;
}

RTS_RESULT Register(size_t i) {
  FuzzInterface& f = g_interfaces[i];
  NETIF_REGISTRATION reg = {};
  reg.pfSend = FuzzDriverSend;
  reg.ulDriverHandle = static_cast<RTS_UI32>(i);
  reg.ulMaxBlockSize = ROUTER_MAX_PACKET_SIZE;
  reg.ulAddressBits = f.bits;
  reg.ownAddress = Net(f.own);
  strncpy(reg.szName, f.name, sizeof reg.szName - 1);
  reg.usType = f.type;
  return RouterRegisterNetworkInterface(&reg, &f.handle);
}

bool Start() {
  std::string config =
      "[CmpRouter]\nMaxRouters=3\nEnableParallelRouting=1\n0.MainNet=m0\n0.NumSubnets=2\n0.Subnet.0.Interface=s0\n"
      "0.Subnet.1.Interface=s1\n1.MainNet=m1\n1.NumSubnets=1\n1.Subnet.0.Interface=s10\n2.MainNet=m2\n";
  for (const char* key : {"0.MainNet", "0.Subnet.0", "0.Subnet.1", "1.MainNet", "1.Subnet.0", "2.MainNet"})
    config += std::string(key) + ".AddressUpdateInterval=3600\n";
  FuzzDeviceDir();
  FuzzDeviceWrite("NAND/.private/ValdrinControl.cfg", config);
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  RouterProbe().echo = true;
  static const std::vector<CMP_STATIC_ENTRY> table = {CMP_ROW(CmpMemPool),  CMP_ROW(CmpSettings), CMP_ROW(CmpLog),
                                                      CMP_ROW(CmpChecksum), CMP_ROW(CmpRouter),   ROUTER_PROBE_ROW,
                                                      {"", nullptr, 0}};
  if (CMInit3("/NAND/.private/ValdrinControl.cfg", table.data(), 0, nullptr, nullptr) != ERR_OK) return false;
  for (size_t i = 0; i < g_interfaces.size(); i++)
    if (Register(i) != ERR_OK) return false;
  return true;
}

void CheckAddresses() {
  for (int n = 0; n < 3; n++) {
    RTS_HANDLE h = nullptr;
    char name[16];
    snprintf(name, sizeof name, "Router%d", n);
    FUZZ_CHECK(RouterGetInstanceByName(name, &h) == ERR_OK);
    NODEADDRESS own = {}, parent = {};
    FUZZ_CHECK(RouterGetOwnAddress(h, &own) == ERR_OK && RouterGetParentAddress(h, &parent) == ERR_OK);
    FUZZ_CHECK(own.nLength >= 1 && own.nLength <= MAX_NODEADDR_LEN && parent.nLength < own.nLength);
    FUZZ_CHECK(memcmp(own.address, parent.address, 2 * parent.nLength) == 0);
    RTS_UI8 bits = 0;
    FUZZ_CHECK(RouterGetFreeAddressBits(h, &bits) == ERR_OK);
  }
  // The peers' node addresses, and a packet of this node sent to each.
  for (const FuzzInterface& f : g_interfaces) {
    NODEADDRESS address = {};
    const NET_ADDRESS peer = Net(f.peer);
    const RTS_RESULT r = RouterBuildNodeAddress(f.type, static_cast<RTS_UI8>(f.bits), &peer, &address);
    FUZZ_CHECK(r == ERR_OK || r == ERR_FAILED);
    if (r != ERR_OK) continue;
    FUZZ_CHECK(address.nLength >= 1 && address.nLength <= MAX_NODEADDR_LEN);
    const ROUTER_ADDRESS to = {AT_ABSOLUTE, 0, address.nLength, address.address};
    const RTS_UI8 data[4] = {1, 2, 3, 4};
    RouterSend(nullptr, to, ROUTER_SERVICE_NAME_ANSWER, 0, ROUTER_DEFAULT_PRIORITY, data, sizeof data, 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  FUZZ_CHECK(started);
  if (size < 2) return 0;
  g_driverAnswer = ERR_OK;
  for (size_t i = 0; i < g_interfaces.size(); i++) {
    if (!g_interfaces[i].mainNet) continue;
    FUZZ_CHECK(RouterUnregisterNetworkInterface(g_interfaces[i].handle) == ERR_OK);
    FUZZ_CHECK(Register(i) == ERR_OK);
  }
  const FuzzInterface& from = g_interfaces[data[0] % g_interfaces.size()];
  g_driverAnswer = (data[1] & 1) ? ERR_NO_BUFFER : ERR_OK;
  const size_t length = size - 2;
  std::unique_ptr<RTS_UI8[]> packet(new RTS_UI8[length ? length : 1]);
  if (length) memcpy(packet.get(), data + 2, length);
  FUZZ_CHECK(RouterHandleData(from.handle, Net(from.peer), packet.get(), static_cast<RTS_UI32>(length), 0) == ERR_OK);
  if (data[1] & 2) CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
  CheckAddresses();
  RouterProbe().Take();
  return 0;
}
