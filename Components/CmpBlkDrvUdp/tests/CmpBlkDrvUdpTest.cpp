// The UDP block driver over real sockets in the test's own network, with the
// router and a layer-4 probe: the loopback interface and an echo through
// it, the received-datagram checks, port indexes, the configuration, the
// adapter changes (and sends racing them) and the sends of full-address mode.
#include <atomic>
#include <thread>

#include "BlkDrvUdpTestSupport.h"
#include "Eventually.h"
#include "SysTime.h"

namespace {

// Runs the driver against real UDP sockets in a private network. The simulated adapters are
// normally set before Start, because the driver chooses its interfaces while starting; Start then
// ends the driver's task unless told otherwise, so the test's own thread runs the rounds and
// adapter updates. Outcomes are read from the slot views, the log, the probe's deliveries and the
// datagrams that peers receive. Slots are looked up by interface name after each start or update,
// since an interface may have moved or gone.
RTS_HANDLE Instance(const char* name) {
  RTS_HANDLE h = nullptr;
  RouterGetInstanceByName(name, &h);
  return h;
}

// The length of a node address counts 16-bit words, so twice as many bytes are copied, in the
// order they lie in memory.
RouterBytes OwnAddressBytes(RTS_HANDLE hRouter) {
  NODEADDRESS own = {};
  RouterGetOwnAddress(hRouter, &own);
  const RTS_UI8* p = reinterpret_cast<const RTS_UI8*>(own.address);
  return RouterBytes(p, p + 2 * own.nLength);
}

using UdpDriver = UdpDriverRuntime;

TEST_F(UdpDriver, WithoutUsableAdapterTheLoopbackInterfaceEchoes) {
  NoAdapters();
  Start();
  const RTS_I32 slot = SlotNamed(BLKDRVUDP_LOOPBACK_NAME);
  ASSERT_GE(slot, 0);
  const BLKDRVUDP_SLOT_VIEW v = View(slot);
  EXPECT_TRUE(v.bLoopback);
  EXPECT_EQ(v.ulAddress, 0x7F000001u);
  EXPECT_EQ(v.usHostBits, 8);
  EXPECT_EQ(v.ulPortIndex, 0u);
  EXPECT_EQ(NetBytes(v.own), RouterBytes({0x00, 0x01}));
  EXPECT_TRUE(CMTestLogContains(
      "Network interface: <ipaddress>127.0.0.1</ipaddress>, subnetmask <subnetmask>255.255.255.0</subnetmask>"));
  EXPECT_TRUE(
      CMTestLogContains("Network interface <interface>ether local</interface> at router <instance>0</instance>"));
  // 10 significant bits: the node address is one word.
  EXPECT_EQ(OwnAddressBytes(nullptr), RouterBytes({0x00, 0x01}));

  // A peer on the same address, port index 1, answered by the echo.
  RouterProbe().echo = true;
  // The driver already holds port 1740 for index 0, so the peer takes 1741. Index 1 and host part
  // 1 make its node address 01 01, the sender in the packet below.
  UdpPeer peer("127.0.0.1", BLKDRVUDP_PORT_BASE + 1);
  ASSERT_TRUE(peer.bound());
  peer.SendTo("127.0.0.1", BLKDRVUDP_PORT_BASE, Packet({0x00, 0x01}, {0x01, 0x01}, {'h', 'e', 'l', 'l', 'o'}));
  RTS_UI16 from = 0;
  const RouterBytes reply = Exchange(peer, &from);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(from, BLKDRVUDP_PORT_BASE);
  // The reply has receiver and sender swapped and a hop count one below the start value, since the
  // router has passed it on once; Routed builds just that.
  EXPECT_EQ(reply, Routed({0x01, 0x01}, {0x00, 0x01}, {'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(RouterProbe().echoResult, ERR_OK);
}

// Hands datagrams directly to BlkDrvUdpHandleDatagram with made-up senders, so the cases need no
// sockets bound to those addresses and no waiting. The slot is the one whose socket is said to
// have received the datagram; the interface that comes back may be another one, chosen by the
// sender's network.
TEST_F(UdpDriver, ReceivedDatagramsReachTheRouterAsTheirSender) {
  // The loopback configured beside adapter et1 (192.168.1.10/24).
  Adapter(0, "", "");
  Adapter(2, "", "");
  Start("itf.0.ipaddress=127.0.0.1\n");
  const RTS_I32 loopback = SlotNamed(BLKDRVUDP_LOOPBACK_NAME), ether = SlotNamed("ether 1");
  ASSERT_GE(loopback, 0);
  ASSERT_GE(ether, 0);
  const RTS_UI32 loopbackInterface = View(loopback).ulInterface, etherInterface = View(ether).ulInterface;
  EXPECT_EQ(View(ether).ulPortIndex, 1u) << "the loopback holds port 1740 on every address";

  // Each packet is for the node address of the interface it should reach.
  auto packetFor = [&](RTS_UI32 interface) {
    // Cases to be dropped pass ROUTER_INVALID_INTERFACE and so get the loopback's receiver address
    // 00 01; the choice does not matter, as they must not reach the router.
    return Packet(interface == etherInterface ? NetBytes(View(ether).own) : RouterBytes{0x00, 0x01}, {0x01, 0x05},
                  {'x'});
  };
  const RouterBytes packet = packetFor(loopbackInterface);
  struct Case {
    const char* what;
    RTS_I32 slot;
    const char* ip;
    RTS_UI16 port;
    size_t size;         // 0: the packet
    RTS_UI32 interface;  // ROUTER_INVALID_INTERFACE: dropped by the driver
    RouterBytes sender;
  };
  const RTS_UI32 dropped = ROUTER_INVALID_INTERFACE;
  const std::vector<Case> cases = {
      {"from port 1744", loopback, "127.0.0.5", 1744, 0, dropped, {}},
      {"from port 1739", loopback, "127.0.0.5", 1739, 0, dropped, {}},
      {"from the slot's own address and port", loopback, "127.0.0.1", 1740, 0, dropped, {}},
      {"the same address, another index", loopback, "127.0.0.1", 1743, 0, loopbackInterface, {0x03, 0x01}},
      {"another host of the network", loopback, "127.0.0.5", 1741, 0, loopbackInterface, {0x01, 0x05}},
      {"a sender of the adapter's network, on the loopback's socket",
       loopback,
       "192.168.1.20",
       1742,
       0,
       etherInterface,
       {0x02, 0x14}},
      {"the adapter's own address and port, on the loopback's socket", loopback, "192.168.1.10", 1741, 0, dropped, {}},
      {"a sender of no interface's network", loopback, "10.0.0.1", 1740, 0, dropped, {}},
      {"601 bytes", ether, "192.168.1.20", 1740, 601, dropped, {}},
      {"600 bytes (handed on; the router refuses more than 512)",
       ether,
       "192.168.1.20",
       1740,
       600,
       etherInterface,
       {0x00, 0x14}},
      {"shorter than a router header (handed on; the router refuses it)",
       ether,
       "192.168.1.20",
       1740,
       5,
       etherInterface,
       {0x00, 0x14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RouterBytes data = packetFor(c.interface);
    // Sizes 600 and 601 pad the packet with 0x55 to either side of the driver's limit; size 5 cuts
    // it off within the header.
    if (c.size) data.resize(c.size, 0x55);
    const SOCKET_ADDRESS from = From(c.ip, c.port);
    // Preset to the invalid interface, which a dropped datagram must still show afterwards.
    RTS_UI32 interface = dropped;
    NET_ADDRESS sender = {};
    const RTS_RESULT r =
        BlkDrvUdpHandleDatagram(c.slot, &from, data.data(), static_cast<RTS_UI32>(data.size()), &interface, &sender);
    EXPECT_EQ(r, c.interface == dropped ? ERR_FAILED : ERR_OK);
    EXPECT_EQ(interface, c.interface);
    if (r == ERR_OK) {
      EXPECT_EQ(NetBytes(sender), c.sender);
    }
    // Taking the deliveries empties the probe, so a case does not see those of the case before.
    const std::vector<RouterProbeDelivery> got = RouterProbe().Take();
    // Only whole, well-formed packets reach layer 4, on the interface found.
    if (c.interface != dropped && c.size == 0) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].ulInterface, c.interface);
      EXPECT_EQ(got[0].payload, RouterBytes({'x'}));
    } else {
      EXPECT_TRUE(got.empty());
    }
  }

  // Without "SortOption" bit 0 a foreign sender counts as the receiving
  // interface's, under its host mask.
  Stop();
  Start("itf.0.ipaddress=127.0.0.1\nSortOption=0\n");
  const SOCKET_ADDRESS foreign = From("10.0.0.7", 1741);
  RouterBytes data = packet;
  RTS_UI32 interface = dropped;
  NET_ADDRESS sender = {};
  EXPECT_EQ(BlkDrvUdpHandleDatagram(SlotNamed(BLKDRVUDP_LOOPBACK_NAME), &foreign, data.data(),
                                    static_cast<RTS_UI32>(data.size()), &interface, &sender),
            ERR_OK);
  EXPECT_EQ(interface, View(SlotNamed(BLKDRVUDP_LOOPBACK_NAME)).ulInterface);
  EXPECT_EQ(NetBytes(sender), RouterBytes({0x01, 0x07}));
}

// Occupies some of the four ports, starts the driver with the loopback as its only candidate and
// looks at the index it ended up with.
TEST_F(UdpDriver, PortIndexes) {
  struct Case {
    const char* what;
    std::vector<RTS_UI16> taken;
    std::string settings;
    RTS_I32 index;  // -1: no interface
  };
  // With DefaultPortIndex=3 and port 1743 taken, the search goes on from 3 to 0 and finds 1740
  // free. A configured index 2 with 1742 taken gives no interface at all, although the other three
  // ports are free.
  const std::vector<Case> cases = {
      {"the first free one", {1740, 1741}, "", 2},
      {"from DefaultPortIndex on, round to 0", {1743}, "DefaultPortIndex=3\n", 0},
      {"DefaultPortIndex beyond 3 is 3", {}, "DefaultPortIndex=9\n", 3},
      {"a configured index is the one try", {1742}, "itf.0.ipaddress=127.0.0.1\nitf.0.portindex=2\n", -1},
      {"all taken", {1740, 1741, 1742, 1743}, "", -1},
  };
  NoAdapters();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<UdpPeer>> holders;
    for (RTS_UI16 port : c.taken) holders.push_back(std::make_unique<UdpPeer>("0.0.0.0", port));
    Start(c.settings);
    const RTS_I32 slot = SlotNamed(BLKDRVUDP_LOOPBACK_NAME);
    if (c.index < 0) {
      EXPECT_LT(slot, 0);
      EXPECT_TRUE(
          CMTestLogContains("No free receive-port found for network interface: <ipaddress>127.0.0.1</ipaddress>!"));
    } else {
      ASSERT_GE(slot, 0);
      EXPECT_EQ(View(slot).ulPortIndex, static_cast<RTS_UI32>(c.index));
    }
    // Frees the driver's port, which the next case's holders may need.
    Stop();
  }
}

// Each row starts a fresh driver with its own settings while only adapter et1 is up. Bad values
// end in one of two ways: a value that cannot be read is ignored and et1 still gets an interface,
// whereas a readable value that does not fit et1 costs the adapter its interface.
TEST_F(UdpDriver, ConfigurationCases) {
  struct Case {
    const char* what;
    std::string settings;
    std::vector<std::string> logged;
    bool etherUsed;     // adapter et1 has an interface
    RTS_UI16 hostBits;  // of that interface
  };
  const std::vector<Case> cases = {
      {"MaxInterfaces 20 becomes 15",
       "MaxInterfaces=20\n",
       {"Number of interfaces is set to <numitfs>15</numitfs>"},
       true,
       8},
      {"an invalid port index is automatic",
       "itf.0.AdapterName=et1\nitf.0.portindex=7\n",
       {"Invalid port index <index>7</index> in configuration file"},
       true,
       8},
      {"a network mask that is no address is not configured",
       "itf.0.AdapterName=et1\nitf.0.networkmask=255.255.300.0\n",
       {"Invalid network mask <subnetmask>255.255.300.0</subnetmask> in configuration of interface "
        "<interface>0</interface>"},
       true,
       8},
      {"a configured mask decides the host bits",
       "itf.0.AdapterName=et1\nitf.0.networkmask=255.255.0.0\n",
       {},
       true,
       16},
      {"host bits that are not the lowest clear the slot",
       "itf.0.AdapterName=et1\nitf.0.networkmask=255.0.255.0\n",
       {"Invalid network mask for interface <name>ether 1</name>"},
       false,
       0},
      {"a PPP remote address outside the network clears the slot",
       "itf.0.AdapterName=et1\nitf.0.PPPRemoteAddress=10.0.0.1\n",
       {"PPP remote address set to: <ipaddress>10.0.0.1</ipaddress>",
        "PPPRemoteAddress does not match with IP address and network mask"},
       false,
       0},
      {"a PPP remote address that is no address is not taken",
       "itf.0.AdapterName=et1\nitf.0.PPPRemoteAddress=peer\n",
       {},
       true,
       8},
      {"an empty adapter name is no entry",
       "itf.0.AdapterName=\n",
       {"Invalid IP address or adapter name in configuration of interface <interface>0</interface>"},
       true,
       8},
      {"an address that is no address is no entry",
       "itf.0.ipaddress=nonsense\n",
       {"Invalid IP address or adapter name in configuration of interface <interface>0</interface>"},
       true,
       8},
      {"an excluded adapter by address", "itf.0.ipaddress=192.168.1.10\nitf.0.DoNotUse=1\n", {}, false, 0},
      {"an excluded network by address and mask",
       "itf.0.ipaddress=192.168.1.0\nitf.0.networkmask=255.255.255.0\nitf.0.DoNotUse=1\n",
       {},
       false,
       0},
      {"a name for the router", "itf.0.AdapterName=et1\nitf.0.name=Field bus\n", {}, true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Adapter(0, "", "");
    Adapter(1, "192.168.1.10");
    Adapter(2, "", "");
    Start(c.settings);
    for (const std::string& text : c.logged) EXPECT_TRUE(CMTestLogContains(text)) << text;
    // A configured name replaces the generated "ether 1" as the interface name, so this row's slot
    // can only be found under it.
    const bool named = c.settings.find("name=Field bus") != std::string::npos;
    const RTS_I32 slot = SlotNamed(named ? "Field bus" : "ether 1");
    EXPECT_EQ(slot >= 0, c.etherUsed);
    if (slot >= 0 && c.etherUsed) {
      EXPECT_EQ(View(slot).usHostBits, c.hostBits);
      // No other interface holds a port, so the first free index is 0, also in the row where the
      // invalid index 7 is treated as automatic.
      EXPECT_EQ(View(slot).ulPortIndex, 0u);
    }
    // A search from the end limited to position 0 matches only a prefix, so this check applies to
    // the MaxInterfaces row alone.
    if (c.settings.rfind("MaxInterfaces", 0) == 0) {
      EXPECT_EQ(BlkDrvUdpSlotCount(), 15);
    }
    Stop();
  }
}

// Takes one adapter through coming up, a new mask, no change and removal, with the update called
// by hand after each step. The steps build on each other: the unregister counts in the log carry
// on from 1 to 2 over the whole test.
TEST_F(UdpDriver, AdapterChangesReplaceAndReregisterInterfaces) {
  NoAdapters();
  Start();
  ASSERT_GE(SlotNamed(BLKDRVUDP_LOOPBACK_NAME), 0);

  // An adapter comes up: its interface replaces the loopback's.
  Adapter(1, "192.168.1.10");
  BlkDrvUdpUpdateAdapters();
  EXPECT_TRUE(CMTestLogContains(
      "Network interface: <ipaddress>192.168.1.10</ipaddress>, subnetmask <subnetmask>255.255.255.0</subnetmask>"));
  EXPECT_TRUE(CMTestLogContains("Network interface <interface>ether 1</interface> at router"));
  EXPECT_TRUE(CMTestLogContains("Network interface <interface>ether local</interface> unregistered"));
  EXPECT_LT(SlotNamed(BLKDRVUDP_LOOPBACK_NAME), 0);
  ASSERT_GE(SlotNamed("ether 1"), 0);
  EXPECT_EQ(View(SlotNamed("ether 1")).usHostBits, 8);

  // Its mask changes: unregistered and registered again with the new one.
  const int registered = CMTestLogCount("Network interface <interface>ether 1</interface> at router");
  Adapter(1, "192.168.1.10", "255.255.0.0");
  BlkDrvUdpUpdateAdapters();
  EXPECT_EQ(CMTestLogCount("Network interface <interface>ether 1</interface> unregistered"), 1);
  EXPECT_EQ(CMTestLogCount("Network interface <interface>ether 1</interface> at router"), registered + 1);
  ASSERT_GE(SlotNamed("ether 1"), 0);
  EXPECT_EQ(View(SlotNamed("ether 1")).usHostBits, 16);
  EXPECT_EQ(NetBytes(View(SlotNamed("ether 1")).own), RouterBytes({0x00, 0x01, 0x0A}));

  // An unchanged adapter stays as it is.
  BlkDrvUdpUpdateAdapters();
  EXPECT_EQ(CMTestLogCount("Network interface <interface>ether 1</interface> unregistered"), 1);

  // It goes: unregistered, and the loopback interface is back.
  Adapter(1, "", "");
  BlkDrvUdpUpdateAdapters();
  EXPECT_EQ(CMTestLogCount("Network interface <interface>ether 1</interface> unregistered"), 2);
  EXPECT_LT(SlotNamed("ether 1"), 0);
  EXPECT_GE(SlotNamed(BLKDRVUDP_LOOPBACK_NAME), 0);
}

// Leaves the driver's own task running, so this thread only changes the adapters and polls the
// slots until the task has noticed.
TEST_F(UdpDriver, TheTaskUpdatesPeriodically) {
  NoAdapters();
  Start("UdpSysSocketUpdateCycleTime=1\n", true);
  // Each adapter that comes up after the start is found by a later update
  // of the task: the second one needs an update after the first one's.
  Adapter(1, "192.168.1.10");
  ASSERT_TRUE(Eventually([&] { return SlotNamed("ether 1") >= 0; }));
  EXPECT_LT(SlotNamed(BLKDRVUDP_LOOPBACK_NAME), 0);
  Adapter(2, "192.168.2.10");
  EXPECT_TRUE(Eventually([&] { return SlotNamed("ether 2") >= 0; }));
}

// Slots are taken down and set up by one thread while another sends through them. A send must not
// use a socket that an update has already closed; the simulated device counts such uses.
TEST_F(UdpDriver, SendsRacingTheAdapterRemovalUseNoClosedSocket) {
  NoAdapters();
  Adapter(1, "192.168.1.10");
  // The test's thread is the driver's task: it updates and receives, as the
  // task does, while another thread sends broadcasts through the router.
  Start();
  ASSERT_GE(SlotNamed("ether 1"), 0);
  // Taken before the sender starts, so that only uses during the race can change it.
  const uint64_t before = TestDevice::socketUsesOfUnknownDescriptors();
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    const RTS_UI8 request[4] = {1, 2, 3, 4};
    const ROUTER_ADDRESS everyone = {AT_ABSOLUTE, 0, 0, nullptr};
    const RTS_HANDLE routers[2] = {Instance("Router0"), Instance("Router1")};
    // A send may find its interface gone and fail, which is no error here; only successful sends
    // are counted, and at least one is required at the end.
    while (!stop.load()) {
      for (RTS_HANDLE h : routers)
        if (RouterSend(h, everyone, ROUTER_SERVICE_NAME_REQUEST, 0, 1, request, sizeof request, 0) == ERR_OK) sent++;
      if (sent % 256 == 0) RouterProbe().Take();  // the probe records every local delivery
    }
  });
  for (int flip = 0; flip < 1000; flip++) {
    // Even flips take the adapter away and odd ones bring it back, so the last one, 999, leaves it
    // up.
    Adapter(1, flip % 2 ? "192.168.1.10" : "", flip % 2 ? "255.255.255.0" : "");
    BlkDrvUdpUpdateAdapters();
    // A round may wait for datagrams, so only every tenth flip runs one. These flips are all even,
    // so the round comes just after a removal, when the loopback has taken over.
    if (flip % 10 == 0) Round();
  }
  // The thread uses the locals by reference, so it has to be joined before they go out of scope,
  // and before its counts are read as final.
  stop = true;
  sender.join();
  EXPECT_GT(sent.load(), 0);
  EXPECT_EQ(TestDevice::socketUsesOfUnknownDescriptors(), before) << "a socket was used after it was closed";
  // Every flip took the interface out or put it in again.
  EXPECT_GE(CMTestLogCount("Network interface <interface>ether 1</interface> unregistered"), 1);
}

// Starts the driver three times, with a different expectation each time: bound to the interface
// address alone, with an extra broadcast socket, and with its only permitted port already taken.
TEST_F(UdpDriver, BindOptions) {
  NoAdapters();
  Adapter(1, "192.168.1.10");
  // The interface address only: the port stays free on other addresses.
  Start("BindOption=0\n");
  ASSERT_GE(SlotNamed("ether 1"), 0);
  EXPECT_FALSE(View(SlotNamed("ether 1")).bBroadcastSocket);
  {
    UdpPeer other("127.0.0.1", BLKDRVUDP_PORT_BASE);
    EXPECT_TRUE(other.bound());
  }
  Stop();
  // With a socket on the network's broadcast address beside it, which
  // receives what is sent to the network.
  Start("BindOption=2\n");
  const RTS_I32 slot = SlotNamed("ether 1");
  ASSERT_GE(slot, 0);
  EXPECT_TRUE(View(slot).bBroadcastSocket);
  UdpPeer peer("192.168.1.20", BLKDRVUDP_PORT_BASE + 2);
  ASSERT_TRUE(peer.bound());
  peer.SendTo("192.168.1.255", BLKDRVUDP_PORT_BASE, Packet(NetBytes(View(slot).own), {0x02, 0x14}, {'b'}));
  EXPECT_TRUE(RoundsUntil([] { return RouterProbe().Count() > 0; }));
  const std::vector<RouterProbeDelivery> got = RouterProbe().Take();
  ASSERT_EQ(got.size(), 1u);
  // What the broadcast socket receives counts for the same interface as the slot's main socket.
  EXPECT_EQ(got[0].ulInterface, View(slot).ulInterface);
  EXPECT_EQ(got[0].payload, RouterBytes({'b'}));
  Stop();
  // The interface address taken by another program: no free port.
  UdpPeer holder("192.168.1.10", BLKDRVUDP_PORT_BASE);
  // The configured index 0 allows the single try on port 1740, so the driver cannot move on to a
  // free port and the start leaves et1 without an interface.
  Start("BindOption=0\nDefaultPortIndex=0\nitf.0.AdapterName=et1\nitf.0.portindex=0\n");
  EXPECT_LT(SlotNamed("ether 1"), 0);
  EXPECT_TRUE(
      CMTestLogContains("No free receive-port found for network interface: <ipaddress>192.168.1.10</ipaddress>!"));
}

TEST_F(UdpDriver, FullAddressModeSendsThroughTheInterfaceOfTheDestination) {
  // An entry of address and mask 0.0.0.0: every slot in full-address mode.
  Adapter(0, "", "");
  Adapter(1, "192.168.1.10");
  Adapter(2, "192.168.2.10");
  Start("itf.0.ipaddress=0.0.0.0\nitf.0.networkmask=0.0.0.0\nSortOption=3\n");
  const RTS_I32 one = SlotNamed("ether 1"), two = SlotNamed("ether 2");
  ASSERT_GE(one, 0);
  ASSERT_GE(two, 0);
  EXPECT_EQ(View(one).usHostBits, 32);
  // Index 0 and the four address bytes C0 A8 01 0A take (32 + 9) / 8 = 5 bytes.
  EXPECT_EQ(NetBytes(View(one).own), RouterBytes({0x00, 0xC0, 0xA8, 0x01, 0x0A}));
  // 34 significant bits: three words, the driver address right-aligned.
  EXPECT_EQ(OwnAddressBytes(Instance("Router0")), RouterBytes({0x00, 0x00, 0xC0, 0xA8, 0x01, 0x0A}));

  // A packet for 192.168.2.20 handed to ether 1 leaves through ether 2, with
  // ether 2's address as the sender: the router's packet stays untouched.
  UdpPeer peer("192.168.2.20", BLKDRVUDP_PORT_BASE + 3);
  ASSERT_TRUE(peer.bound());
  const RouterBytes own1 = OwnAddressBytes(Instance("Router0"));
  const RouterBytes packet = Packet({0x00, 0x03, 0xC0, 0xA8, 0x02, 0x14}, own1, {'p'});
  const RouterBytes before = packet;
  const NET_ADDRESS to = {5, {0x03, 0xC0, 0xA8, 0x02, 0x14}};
  // Called directly with ether 1's slot, as if the router had chosen that interface, so any change
  // to ether 2 is the driver's own decision.
  EXPECT_EQ(BlkDrvUdpSend(static_cast<RTS_UI32>(one), to, packet.data(), static_cast<RTS_UI32>(packet.size())), ERR_OK);
  EXPECT_EQ(packet, before);
  RTS_UI16 from = 0;
  const RouterBytes got = peer.Receive(5000, &from);
  // The source port shows which slot's socket the datagram left from.
  EXPECT_EQ(from, BLKDRVUDP_PORT_BASE + View(two).ulPortIndex);
  // Compared with the packet handed in, only the sender differs: ether 2's five bytes behind the
  // filling 00 stand where ether 1's were, so that an answer goes to the interface that sent it.
  EXPECT_EQ(got, Packet({0x00, 0x03, 0xC0, 0xA8, 0x02, 0x14}, Cat({0x00}, NetBytes(View(two).own)), {'p'}));

  // Without bit 1 it leaves ether 1's socket unchanged.
  Stop();
  Start("itf.0.ipaddress=0.0.0.0\nitf.0.networkmask=0.0.0.0\nSortOption=1\n");
  // Looked up again, because the restart has filled the slots anew. The peer stays bound across
  // the restart and receives both datagrams.
  const RTS_I32 first = SlotNamed("ether 1");
  EXPECT_EQ(BlkDrvUdpSend(static_cast<RTS_UI32>(first), to, packet.data(), static_cast<RTS_UI32>(packet.size())),
            ERR_OK);
  EXPECT_EQ(peer.Receive(5000, &from), packet);
  EXPECT_EQ(from, BLKDRVUDP_PORT_BASE + View(first).ulPortIndex);
}

// Covers the refused arguments of the send routine first, then the two ways to write a broadcast.
// Port index 3 is configured so that ports 1740 to 1742 stay free for the receivers.
TEST_F(UdpDriver, SendRoutineArgumentsAndBroadcastRounds) {
  NoAdapters();
  Adapter(1, "192.168.1.10");
  Start("itf.0.AdapterName=et1\nitf.0.portindex=3\n");
  const RTS_I32 slot = SlotNamed("ether 1");
  ASSERT_GE(slot, 0);
  const RTS_UI8 packet[8] = {0xC5, 4 | 15 << 3, 0x40, 3, 0, 0x10, 0x12, 0x34};
  // Slot 99 is beyond any slot count, which is capped at 15.
  EXPECT_EQ(BlkDrvUdpSend(99, NET_ADDRESS{}, packet, 8), ERR_PARAMETER);
  // With 8 host bits the interface's addresses are two bytes long, so one of three bytes cannot be
  // its own.
  EXPECT_EQ(BlkDrvUdpSend(static_cast<RTS_UI32>(slot), NET_ADDRESS{3, {0, 0, 1}}, packet, 8), ERR_PARAMETER);
  EXPECT_EQ(BlkDrvUdpSend(static_cast<RTS_UI32>(slot) + 1, NET_ADDRESS{}, packet, 8), ERR_PARAMETER) << "no interface";
  // The broadcast: the network's broadcast address and the own address, on
  // each port (the driver holds 1743 itself).
  std::vector<std::unique_ptr<UdpPeer>> receivers;
  // Two addresses times three ports make six receivers, and one send must reach them all: the
  // sender cannot know which port index a node uses, so the driver sends to each port in turn.
  for (const char* ip : {"192.168.1.255", "192.168.1.10"})
    for (RTS_UI16 port = 1740; port < 1743; port++) receivers.push_back(std::make_unique<UdpPeer>(ip, port));
  const NET_ADDRESS allOnes = {2, {0x03, 0xFF}};
  // A length of 0 and ten one bits (0x3FF) mean the same broadcast and must give the same
  // datagrams.
  for (const NET_ADDRESS& everyone : {NET_ADDRESS{}, allOnes}) {
    EXPECT_EQ(BlkDrvUdpSend(static_cast<RTS_UI32>(slot), everyone, packet, 8), ERR_OK);
    for (const auto& r : receivers) EXPECT_EQ(r->Receive(5000), RouterBytes(packet, packet + 8));
  }
}

// Checks the fallback to single-task operation: when the task cannot be created the start still
// succeeds, and receiving moves into the communication cycle.
TEST_F(UdpDriver, WithoutItsTaskTheCommunicationCycleReceives) {
  NoAdapters();
  // Without the task component no task can be created.
  Start("", true, false);
  EXPECT_FALSE(BlkDrvUdpTaskMode());
  EXPECT_TRUE(
      CMTestLogContains("Blockdriver UDP: Could not create the communication thread. Running in singletasking mode"));
  RouterProbe().echo = true;
  UdpPeer peer("127.0.0.1", BLKDRVUDP_PORT_BASE + 2);
  peer.SendTo("127.0.0.1", BLKDRVUDP_PORT_BASE, Packet({0x00, 0x01}, {0x02, 0x01}, {'c'}));
  RouterBytes reply;
  // Cycles of the component system are run here instead of task rounds, since the cycle hook is
  // what has to do the receiving. Each turn waits up to 10 ms for the reply, so 500 turns allow
  // about five seconds of waiting.
  for (int i = 0; i < 500 && reply.empty(); i++) {
    rt_->cycle();
    reply = peer.Receive(10);
  }
  EXPECT_EQ(reply, Routed({0x02, 0x01}, {0x00, 0x01}, {'c'}));
}

}  // namespace
