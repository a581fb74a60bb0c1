// Fuzz target of the UDP block driver's receive step: a datagram with its
// sender's address and port, as received on one of the driver's slots, with
// the router behind it and a layer-4 stand-in that echoes channel packets
// (so that replies, forwarding and broadcasts run through the driver's send
// routine too).
//
// Input: byte 0 chooses the receiving slot, bytes 1 to 4 are the sender's
// IPv4 address, bytes 5 and 6 its port (both in network order), the rest is
// the datagram, in a heap block of exactly its size. The target checks what
// the receive step promises: a datagram longer than the driver reads, or
// from a port outside 1740..1743, never reaches the router; one that does
// reaches it on a registered UDP interface, with the sender's address in
// the length of that interface's addresses.
//
// The process runs in a network of its own where it may (the simulated
// adapters' addresses on its loopback); elsewhere only the loopback
// interface is formed. Either way the driver sends only inside its slots'
// networks.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "CmpBlkDrvUdp.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "FuzzDevice.h"
#include "PrivateNetwork.h"
#include "RouterTestProbe.h"

namespace {

bool Start() {
  const bool ownNetwork = EnterPrivateNetwork({"192.168.0.10/24", "192.168.1.10/24", "192.168.2.10/24"}).empty();
  FuzzDeviceDir();
  // The loopback configured beside et1 (et0 and et2 left out); without a
  // network of its own et1 is left out too, so that nothing leaves the
  // loopback.
  std::string config =
      "[CmpBlkDrvUdp]\nitf.0.ipaddress=127.0.0.1\nitf.1.AdapterName=et0\nitf.1.DoNotUse=1\n"
      "itf.2.AdapterName=et2\nitf.2.DoNotUse=1\n";
  if (!ownNetwork) config += "itf.3.AdapterName=et1\nitf.3.DoNotUse=1\n";
  FuzzDeviceWrite("NAND/.private/ValdrinControl.cfg", config);
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  RouterProbe().echo = true;
  // No task component: the driver runs without its task, and only this
  // target's calls receive.
  static const std::vector<CMP_STATIC_ENTRY> table = {CMP_ROW(CmpMemPool), CMP_ROW(CmpSettings), CMP_ROW(CmpLog),
                                                      CMP_ROW(SysSocket),  CMP_ROW(CmpRouter),   CMP_ROW(CmpBlkDrvUdp),
                                                      ROUTER_PROBE_ROW,    {"", nullptr, 0}};
  return CMInit3("/NAND/.private/ValdrinControl.cfg", table.data(), 0, nullptr, nullptr) == ERR_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  FUZZ_CHECK(started);
  if (size < 7) return 0;
  const RTS_I32 slot = data[0] % BLKDRVUDP_MAX_INTERFACES;
  SOCKET_ADDRESS from = {};
  from.sin_family = SOCKET_AF_INET;
  memcpy(&from.sin_addr, data + 1, 4);
  memcpy(&from.sin_port, data + 5, 2);
  const size_t length = size - 7;
  std::unique_ptr<RTS_UI8[]> datagram(new RTS_UI8[length ? length : 1]);
  if (length) memcpy(datagram.get(), data + 7, length);

  RTS_UI32 interface = ROUTER_INVALID_INTERFACE;
  NET_ADDRESS sender = {};
  const RTS_RESULT r =
      BlkDrvUdpHandleDatagram(slot, &from, datagram.get(), static_cast<RTS_UI32>(length), &interface, &sender);
  const RTS_UI32 port = SysSockNtohs(from.sin_port);
  if (length == 0 || length > BLKDRVUDP_READ_SIZE || port < BLKDRVUDP_PORT_BASE ||
      port >= BLKDRVUDP_PORT_BASE + BLKDRVUDP_PORT_INDEXES)
    FUZZ_CHECK(r != ERR_OK);
  FUZZ_CHECK(r == ERR_OK || r == ERR_FAILED || r == ERR_PARAMETER);  // ERR_PARAMETER: no such slot
  if (r == ERR_OK) {
    // On a registered UDP interface, from an address of its length: 2 bytes
    // for the loopback's and et1's 8 host bits.
    RTS_UI8 type = 0;
    FUZZ_CHECK(RouterGetInterfaceType(interface, &type) == ERR_OK && type == NETIF_TYPE_UDP);
    FUZZ_CHECK(sender.nLength == 2);
  }
  RouterProbe().Take();
  return 0;
}
