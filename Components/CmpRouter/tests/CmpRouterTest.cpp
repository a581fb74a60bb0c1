// The router on a test runtime: instances from the settings, registration of
// interfaces, the routing step with local delivery, forwarding and
// broadcasts, the send queue, sizes, and the exports for IEC code.
#include <future>
#include <thread>

#include "RouterTestSupport.h"

namespace {

const RouterBytes kTcpAddress = {0x2D, 0xDC, 10, 0, 0, 1};  // port 11740, 10.0.0.1
const RouterBytes kPeer = {0x30, 0x39, 10, 0, 0, 2};        // port 12345, 10.0.0.2

// Only the result counts here; the handle is dropped.
bool HasInstance(const char* name) {
  RTS_HANDLE h = nullptr;
  return RouterGetInstanceByName(name, &h) == ERR_OK;
}

// Starts the router once per row and checks how the 16 values of the index nibble are shared out
// between subnets and parallel instances.
TEST_F(RouterRuntime, InstancesAndParallelOffsetFromTheSettings) {
  struct Case {
    const char* settings;
    int instances;
    int offset;
    const char* logged;
  };
  // In each row the offset plus the number of instances is at most 16: 0 + 16, 4 + 12, 8 + 4, 8 +
  // 1 and 15 + 1. Four subnets thus cut the 16 default instances to 12, while 20 subnets are
  // limited to 15, which leaves a single instance. A MaxRouters of 0 still gives one.
  const std::vector<Case> cases = {
      {"", 16, 0, "<instances>16</instances> router instances configured, first parallel router offset <offset>0"},
      {"0.NumSubnets=4\n", 12, 4, "Number of router instances is reduced to <instances>12</instances>."},
      {"MaxRouters=4\n0.NumSubnets=3\n", 4, 8, "<instances>4</instances> router instances configured, first "},
      {"MaxRouters=0\n", 1, 8, "<instances>1</instances> router instances configured"},
      {"MaxRouters=99\n0.NumSubnets=20\n", 1, 15, "Number of <subnets>20</subnets> subnets for router "},
  };
  for (const Case& c : cases) {
    Start(c.settings);
    EXPECT_EQ(g_router.iInstances, c.instances) << c.settings;
    EXPECT_EQ(g_router.iParallelOffset, c.offset) << c.settings;
    EXPECT_TRUE(CMTestLogContains(c.logged)) << c.settings;
    // Ends the runtime, so that the next row starts the router afresh with its own settings.
    rt_.reset();
  }
}

// Reads a settings text that names some instances, leaves others to their defaults and breaks the
// list off in the middle, then looks instances up by name and by handle.
TEST_F(RouterRuntime, InstanceNamesAndConfiguredInstances) {
  Start("0.Name=Main\n1.MainNet=ether x\n1.NumSubnets=2\n2.MainNet=\n3.MainNet=never\n");
  EXPECT_TRUE(HasInstance("Main"));
  EXPECT_TRUE(HasInstance("Router1"));
  // Two subnets leave 14 instances.
  EXPECT_TRUE(HasInstance("Router13"));
  EXPECT_FALSE(HasInstance("Router14"));
  // Instance 0 has a configured name, which replaces the default one instead of being added to it.
  EXPECT_FALSE(HasInstance("Router0"));
  // An empty main network ends the list of configured instances.
  EXPECT_EQ(g_router.iConfigured, 2);
  EXPECT_EQ(g_router.pInstances[1].iSubnets, 2);
  // The line for instance 3 stands behind the empty entry of instance 2 and is not counted as
  // configured.
  EXPECT_EQ(g_router.pInstances[3].iSubnets, 0);
  // Configured instances without their main network are reported.
  EXPECT_TRUE(CMTestLogContains("Network interface for mainnet=<mainnet></mainnet> not found"));
  EXPECT_TRUE(CMTestLogContains("Network interface for mainnet=<mainnet>ether x</mainnet> not found"));
  // Without an interface on its main network the instance has the one-word address 0000.
  EXPECT_TRUE(CMTestLogContains("Setting router <instance>1</instance> address to <address>(0000)</address>"));

  RTS_HANDLE h = nullptr;
  // No name means the first instance.
  EXPECT_EQ(RouterGetInstanceByName(nullptr, &h), ERR_OK);
  EXPECT_EQ(h, Instance(0));
  EXPECT_EQ(RouterGetInstanceByName("nobody", &h), ERR_FAILED);
  // The handle still held a valid value from the call before, so this shows that a failed lookup
  // overwrites it.
  EXPECT_EQ(h, RTS_INVALID_HANDLE);
  EXPECT_EQ(RouterGetInstanceByName("Main", nullptr), ERR_PARAMETER);
  // Exactly room for the seven characters of "Router1" and the terminating zero.
  char name[8];
  EXPECT_EQ(RouterGetName(Instance(1), name, sizeof name), ERR_OK);
  EXPECT_STREQ(name, "Router1");
  // A handle that belongs to no instance is refused, and the buffer is emptied so that no earlier
  // name stays in it.
  EXPECT_EQ(RouterGetName(reinterpret_cast<RTS_HANDLE>(0x1234), name, sizeof name), ERR_PARAMETER);
  EXPECT_STREQ(name, "");
}

// Registers interfaces in an order that differs from the instances' order, and checks which record
// each one gets, the own address that follows from it, and how a record behaves when it is
// released and taken again.
TEST_F(RouterRuntime, RegistrationChoosesRecordsAndFormsTheOwnAddress) {
  Start("0.MainNet=ether x\n0.NumSubnets=2\n0.Subnet.1.Interface=lower\n1.MainNet=tcp\n");
  // The configured names decide first.
  ASSERT_EQ(RegisterFake(0, "tcp", kTcpAddress, 48, NETIF_TYPE_TCP), ERR_OK);
  // A handle holds the instance in its upper 16 bits and the subnet index in the lower 16, with
  // 0xFFFF for the main network. "tcp" is the main network of instance 1, hence 0x1FFFF, although
  // it is registered first.
  EXPECT_EQ(g_fakeDrivers[0].ulHandle, 1u << 16 | 0xFFFF);
  ASSERT_EQ(RegisterFake(1, "ether 3", {0x00, 0x12, 0x34}, 18), ERR_OK);
  // "ether 3" gets the main network that is configured as "ether x", in instance 0.
  EXPECT_EQ(g_fakeDrivers[1].ulHandle, 0xFFFFu);
  ASSERT_EQ(RegisterFake(2, "lower", {0x05}, 6), ERR_OK);
  // Instance 0, subnet 1: 0 << 16 | 1.
  EXPECT_EQ(g_fakeDrivers[2].ulHandle, 1u);
  EXPECT_TRUE(CMTestLogContains("Network interface <interface>lower</interface> at router <instance>0.1</instance>"));
  // A TCP interface never becomes a subnet.
  NETIF_REGISTRATION reg = g_fakeDrivers[2].reg;
  strcpy(reg.szName, "lower");
  RTS_UI32 handle = 0;
  // The record is released first, so that the answer below comes from the type and not from a name
  // that is already registered.
  ASSERT_EQ(RouterUnregisterNetworkInterface(g_fakeDrivers[2].ulHandle), ERR_OK);
  reg.usType = NETIF_TYPE_TCP;
  EXPECT_EQ(RouterRegisterNetworkInterface(&reg, &handle), ERR_TYPE_MISMATCH);
  EXPECT_TRUE(CMTestLogContains("Network interface <interface>lower</interface> is not allowed as subnet"));

  // Own addresses: the driver address right-aligned in whole words.
  NODEADDRESS own = {};
  ASSERT_EQ(RouterGetOwnAddress(Instance(1), &own), ERR_OK);
  // 48 bits fill three words. The 18-bit address further down has three bytes and takes two words,
  // with a zero byte in front: 00 00 12 34.
  EXPECT_EQ(own.nLength, 3u);
  EXPECT_EQ(RouterBytes(reinterpret_cast<RTS_UI8*>(own.address), reinterpret_cast<RTS_UI8*>(own.address) + 6),
            kTcpAddress);
  ASSERT_EQ(RouterGetOwnAddress(Instance(0), &own), ERR_OK);
  EXPECT_EQ(own.nLength, 2u);
  EXPECT_EQ(RouterBytes(reinterpret_cast<RTS_UI8*>(own.address), reinterpret_cast<RTS_UI8*>(own.address) + 4),
            RouterBytes({0, 0x00, 0x12, 0x34}));
  EXPECT_TRUE(
      CMTestLogContains("Setting router <instance>1</instance> address to <address>(2ddc:0a00:0001)</address>"));
  // The length is preset to 7 so that the 0 below must have been written by the call. No parent is
  // known at this point.
  NODEADDRESS parent = {};
  parent.nLength = 7;
  ASSERT_EQ(RouterGetParentAddress(nullptr, &parent), ERR_OK);
  EXPECT_EQ(parent.nLength, 0u);

  // The same name again: the registered record's handle and ERR_DUPLICATE;
  // after unregistration the same record and handle.
  handle = 0;
  // A driver that registers twice still learns its handle, as the duplicate is reported together
  // with the existing one.
  EXPECT_EQ(RouterRegisterNetworkInterface(&g_fakeDrivers[0].reg, &handle), ERR_DUPLICATE);
  EXPECT_EQ(handle, g_fakeDrivers[0].ulHandle);
  ASSERT_EQ(RouterUnregisterNetworkInterface(g_fakeDrivers[0].ulHandle), ERR_OK);
  EXPECT_TRUE(CMTestLogContains("Network interface <interface>tcp</interface> unregistered"));
  // A well-formed handle whose record is free gives ERR_NO_OBJECT, while a number that names no
  // record at all gives ERR_PARAMETER.
  EXPECT_EQ(RouterUnregisterNetworkInterface(g_fakeDrivers[0].ulHandle), ERR_NO_OBJECT);
  EXPECT_TRUE(CMTestLogContains("Tried to unregister an invalid network interface <interface>0x1ffff</interface>"));
  EXPECT_EQ(RouterUnregisterNetworkInterface(0xFFFFFFFF), ERR_PARAMETER);
  ASSERT_EQ(RouterRegisterNetworkInterface(&g_fakeDrivers[0].reg, &handle), ERR_OK);
  // The record is chosen by name again, so an interface that comes back finds its former handle.
  EXPECT_EQ(handle, 1u << 16 | 0xFFFF);
  RTS_UI8 type = 9;
  EXPECT_EQ(RouterGetInterfaceType(handle, &type), ERR_OK);
  EXPECT_EQ(type, NETIF_TYPE_TCP);
  // Instance 7, subnet 3: nothing is registered there. The type is set to 0 on failure, not left
  // at the value read before.
  EXPECT_EQ(RouterGetInterfaceType(7u << 16 | 3, &type), ERR_FAILED);
  EXPECT_EQ(type, 0);
}

// First the refusals by contents, each with one thing wrong in an otherwise usable record, then
// the refusal because no record is free.
TEST_F(RouterRuntime, RegistrationRefusesBadRecordsAndAFullRouter) {
  Start("MaxRouters=2\n");
  struct Case {
    const char* name;
    RouterBytes address;
    RTS_UI32 bits;
    RTS_UI16 type;
    bool noSend;
    RTS_RESULT result;
  };
  // The broadcast test looks at the host bits only. For the UDP row these are the lower eight of
  // the ten bits, and 0xFF sets all of them. The last row has an empty name, which the loop turns
  // into an empty interface name.
  const std::vector<Case> cases = {
      {"no send routine", kTcpAddress, 48, NETIF_TYPE_TCP, true, ERR_PARAMETER},
      {"no significant bits", kTcpAddress, 0, NETIF_TYPE_TCP, false, ERR_PARAMETER},
      {"broadcast address", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 48, NETIF_TYPE_TCP, false, ERR_PARAMETER},
      {"shorter than its bits", {1, 2, 3}, 48, NETIF_TYPE_TCP, false, ERR_PARAMETER},
      {"longer than 8 bytes", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 72, NETIF_TYPE_TCP, false, ERR_PARAMETER},
      // UDP: the two port-index bits do not count for the broadcast test.
      {"UDP host part all ones", {0x00, 0xFF}, 10, NETIF_TYPE_UDP, false, ERR_PARAMETER},
      {"", kTcpAddress, 48, NETIF_TYPE_TCP, false, ERR_PARAMETER},
  };
  for (const Case& c : cases) {
    FakeDriver& d = g_fakeDrivers[0];
    // Cleared for each row, so that nothing of the row before is left in the registration.
    d.reg = {};
    d.reg.pfSend = c.noSend ? nullptr : FakeDriverSend;
    d.reg.ulAddressBits = c.bits;
    // The length is stored in full, 9 in the longest row, while the copy below stops after 8
    // bytes. The router sees the excessive length without the test writing past the address.
    d.reg.ownAddress.nLength = static_cast<RTS_UI32>(c.address.size());
    memcpy(d.reg.ownAddress.address, c.address.data(), c.address.size() < 8 ? c.address.size() : 8);
    strcpy(d.reg.szName, c.name[0] ? "bad" : "");
    d.reg.usType = c.type;
    RTS_UI32 handle = 0;
    EXPECT_EQ(RouterRegisterNetworkInterface(&d.reg, &handle), c.result) << c.name;
    // The handle starts as 0, which is a valid handle (instance 0, subnet 0). A refused
    // registration must replace it with the invalid one.
    EXPECT_EQ(handle, ROUTER_INVALID_INTERFACE) << c.name;
  }
  EXPECT_TRUE(CMTestLogContains("Tried to register network interface <interface>bad</interface> with invalid address"));
  EXPECT_EQ(RouterRegisterNetworkInterface(nullptr, nullptr), ERR_PARAMETER);
  // One bit: nothing is refused as broadcast.
  EXPECT_EQ(RegisterFake(1, "one bit", {0x01}, 1), ERR_OK);
  EXPECT_EQ(RegisterFake(2, "second", {0x02}, 8), ERR_OK);
  // Two instances without subnets have two main networks, and "one bit" and "second" hold them.
  // The third interface has nowhere to go.
  EXPECT_EQ(RegisterFake(3, "third", {0x03}, 8), ERR_NO_OBJECT);
  EXPECT_TRUE(CMTestLogContains("No router instance found to assign network interface <interface>third</interface>"));
}

// Fixture for the routing step: instance 0 with a TCP main network on fake driver 0 and room for
// four subnets. The subnets are configured but not registered; a test that needs one registers it
// on a further driver.
class RouterRouting : public RouterRuntime {
 protected:
  void SetUp() override {
    // Offset 8, subnets 0..3.
    Start(
        "MaxRouters=4\n0.NumSubnets=4\n0.Subnet.0.Interface=sub0\n0.Subnet.1.Interface=sub1\n"
        "0.Subnet.3.Interface=sub3\n");
    // The TCP interface takes the main network, so instance 0 has the own address kTcpAddress that
    // Own returns and the receivers in the tests begin with.
    ASSERT_EQ(RegisterFake(0, "main", kTcpAddress, 48, NETIF_TYPE_TCP), ERR_OK);
    main_ = g_fakeDrivers[0].ulHandle;
  }
  // A packet from the main network's peer; false when the router refused it
  // (nothing delivered, nothing sent).
  void Receive(RouterBytes packet, RTS_UI32 ulInterface = ROUTER_INVALID_INTERFACE) {
    // Kept in a member, so the buffer outlives the call and stays available to the test after the
    // router has worked on it.
    packet_ = std::move(packet);
    // The invalid handle serves as the default argument and stands for the main network. A test
    // passes another handle to let the packet arrive on a subnet.
    RouterHandleData(ulInterface == ROUTER_INVALID_INTERFACE ? main_ : ulInterface, Net(kPeer), packet_.data(),
                     static_cast<RTS_UI32>(packet_.size()), 0);
  }
  RouterBytes Own() const { return kTcpAddress; }
  static RouterBytes Concat(RouterBytes a, const RouterBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  RTS_UI32 main_ = 0;
  RouterBytes packet_;
};

// Checks what the probe receives for packets to the node itself: the addresses, the interface, the
// prefix and the payload, and which service numbers find a receiver.
TEST_F(RouterRouting, LocalDeliveryByServiceWithPrefixAndUnknownServices) {
  Receive(BuildPacket({.hopsOrOffset = 0, .receiver = Own(), .sender = kPeer, .payload = {1, 2, 3}}));
  std::vector<RouterProbeDelivery> got = RouterProbe().Take();
  // Delivered whatever the hop count; the payload behind the padded header.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].byService, ROUTER_SERVICE_CHANNEL);
  EXPECT_EQ(got[0].payload, RouterBytes({1, 2, 3}));
  EXPECT_EQ(got[0].sender, kPeer);
  EXPECT_EQ(got[0].receiver, Own());
  EXPECT_EQ(got[0].ulInterface, main_);
  EXPECT_EQ(got[0].hRouter, Instance(0));
  EXPECT_EQ(got[0].usPrefix, 0);

  // With the prefix flag the first two payload bytes are taken off as a big-endian number: 12 34
  // becomes 0x1234 and only the 9 is passed on. The next packet has a single byte, too few for a
  // prefix; it is delivered with an empty payload and the prefix 1.
  Receive(BuildPacket({.prefix = true, .receiver = Own(), .sender = kPeer, .payload = {0x12, 0x34, 9}}));
  Receive(BuildPacket({.prefix = true, .receiver = Own(), .sender = kPeer, .payload = {7}}));
  got = RouterProbe().Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].usPrefix, 0x1234);
  EXPECT_EQ(got[0].payload, RouterBytes({9}));
  EXPECT_EQ(got[1].usPrefix, 1);
  EXPECT_TRUE(got[1].payload.empty());

  // ROUTER_SERVICE_NAME_REQUEST keeps its payload whole; unknown services
  // reach no one.
  Receive(BuildPacket({.prefix = true, .service = 3, .receiver = Own(), .sender = kPeer, .payload = {5, 6}}));
  Receive(BuildPacket({.service = 99, .receiver = Own(), .sender = kPeer, .payload = {5}}));
  got = RouterProbe().Take();
  // Of the two packets only the one for service 3 arrived. Its prefix flag was set, and both bytes
  // still belong to the payload.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].byService, 3);
  EXPECT_EQ(got[0].payload, RouterBytes({5, 6}));
  // A sender on this node is told that no one handles the service, whereas the received packet
  // above was just dropped.
  EXPECT_EQ(RouterSend(Instance(0), Absolute(Own()), 99, 0, 1, nullptr, 0, 0), ERR_NET_SERVICE_NOT_HANDLED);
  // Sent to the own address, so the packet is delivered inside the node and no driver is asked.
  // The contents do not matter; the buffer of the last received packet supplies the four bytes.
  EXPECT_EQ(RouterSend(Instance(0), Absolute(Own()), 64, 0, 1, packet_.data(), 4, 0), ERR_OK);
  EXPECT_EQ(RouterProbe().Take().size(), 1u);
  EXPECT_TRUE(g_fakeDrivers[0].sent.empty());
}

TEST_F(RouterRouting, ChannelLayerRunsWithoutTheRouterLock) {
  // Another task takes the router lock while the channel layer holds the
  // packet: this only completes when the lock was released for the call.
  RouterProbe().pfDuring = [] {
    // A thread of its own is needed, because a second request by the delivering thread would prove
    // nothing if the lock lets its owner in again.
    auto other = std::async(std::launch::async, [] {
      NODEADDRESS own;
      return RouterGetOwnAddress(nullptr, &own);
    });
    // The limit turns a lock that was not released into a failed check. The future of std::async
    // waits for its thread when it is destroyed, so the thread does not outlive this function.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(other.get(), ERR_OK);
  };
  Receive(BuildPacket({.receiver = Own(), .sender = kPeer, .payload = {1}}));
  // Shows that the hook has really run within a delivery; otherwise its checks could have been
  // skipped unnoticed.
  EXPECT_EQ(RouterProbe().Take().size(), 1u);
}

// A receiver outside the node's own address range goes up to the main network. The test covers
// where the driver address comes from and the one case in which the way up is closed.
TEST_F(RouterRouting, UpThroughTheMainNetworkButNeverBackOnIt) {
  // From this node: to the driver address taken from the receiver's words.
  const RouterBytes far = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  ASSERT_EQ(RouterSend(Instance(0), Absolute(far), 64, 0, 1, far.data(), 2, 0), ERR_OK);
  ASSERT_EQ(g_fakeDrivers[0].sent.size(), 1u);
  // The main network has 48 significant bits, so the first six of the eight address bytes form the
  // driver address.
  EXPECT_EQ(g_fakeDrivers[0].sent[0].receiver, RouterBytes(far.begin(), far.begin() + 6));
  const RouterBytes sentPacket = g_fakeDrivers[0].sent[0].packet;
  EXPECT_EQ(sentPacket[1] >> 3, 14);  // one hop spent
  // A known parent's address wins.
  g_router.pInstances[0].parentNetAddress = Net({9, 9, 9, 9, 9, 9});
  ASSERT_EQ(RouterSend(Instance(0), Absolute(far), 64, 0, 1, far.data(), 2, 0), ERR_OK);
  // Index 1, since the packet sent before is still in the list.
  EXPECT_EQ(g_fakeDrivers[0].sent[1].receiver, RouterBytes({9, 9, 9, 9, 9, 9}));
  // Cleared again, so that the address must come from the receiver once more; with a known parent
  // the short receiver below would not be a problem of the address length.
  g_router.pInstances[0].parentNetAddress = {};
  // A receiver too short to hold a driver address has no route.
  EXPECT_EQ(RouterSend(Instance(0), Absolute({1, 2}), 64, 0, 1, far.data(), 2, 0), ERR_NET_PACKET_REFUSED);

  // Received on the main network for someone else: not sent back on it.
  g_fakeDrivers[0].sent.clear();
  // The only way for this receiver is up, and the packet came from there. It is dropped, neither
  // sent nor delivered.
  Receive(BuildPacket({.receiver = far, .sender = kPeer, .payload = {1}}));
  EXPECT_TRUE(g_fakeDrivers[0].sent.empty());
  EXPECT_EQ(RouterProbe().Count(), 0u);
}

// Routes downwards: the nibble behind the own address selects the subnet, and the rest of the
// subnet part becomes the driver address. Absolute addresses come first, then relative ones, where
// an offset in the header marks the position.
TEST_F(RouterRouting, DownToSubnetsByTheIndexNibble) {
  // Subnet 3: 10 significant bits, W = (10 + 19) / 16 = 1 word, D = 0: the
  // driver address shares its byte with the index nibble.
  ASSERT_EQ(RegisterFake(1, "sub3", {0x01, 0x23}, 10), ERR_OK);
  // Instance 0 and subnet 3, as configured for "sub3", although subnets 0 to 2 are still free.
  EXPECT_EQ(g_fakeDrivers[1].ulHandle, 3u);
  EXPECT_EQ(g_router.pInstances[0].pSubnets[3].byNibbleMask, 0xF0);

  // Behind the own address, 0x3123 splits into the index 3 and the driver address 0x0123. The
  // nibble must be masked off before the driver sees the address.
  const RouterBytes toSub3 = Concat(Own(), {0x31, 0x23});
  ASSERT_EQ(RouterSend(Instance(0), Absolute(toSub3), 64, 0, 1, toSub3.data(), 1, 0), ERR_OK);
  ASSERT_EQ(g_fakeDrivers[1].sent.size(), 1u);
  EXPECT_EQ(g_fakeDrivers[1].sent[0].receiver, RouterBytes({0x01, 0x23}));
  // Received from the main network: forwarded down as well.
  Receive(BuildPacket({.receiver = toSub3, .sender = kPeer, .payload = {1}}));
  EXPECT_EQ(g_fakeDrivers[1].sent.size(), 2u);
  // A subnet that is not registered, and an index that is no subnet.
  const RouterBytes toSub2 = Concat(Own(), {0x21, 0x23});
  // Subnet 2 exists in the settings count but has no interface; index 5 lies between the four
  // subnets and the offset 8 and names nothing. Both are refused in the same way.
  EXPECT_EQ(RouterSend(Instance(0), Absolute(toSub2), 64, 0, 1, toSub2.data(), 1, 0), ERR_NET_PACKET_REFUSED);
  const RouterBytes toIndex5 = Concat(Own(), {0x51, 0x23});
  EXPECT_EQ(RouterSend(Instance(0), Absolute(toIndex5), 64, 0, 1, toIndex5.data(), 1, 0), ERR_NET_PACKET_REFUSED);
  // A parallel instance (index 8 + 1) without a main network: no route.
  const RouterBytes toInstance1 = Concat(Own(), {0x91, 0x23, 0, 0, 0, 0});
  EXPECT_EQ(RouterSend(Instance(0), Absolute(toInstance1), 64, 0, 1, toInstance1.data(), 1, 0), ERR_NET_PACKET_REFUSED);

  // Relative addressing down: the offset moves past the subnet part and is
  // written back into the header.
  g_fakeDrivers[1].sent.clear();
  // Admission happens on the receiving path, before routing. The relative cases below therefore
  // call RouterProcessPacket directly and have to take the router lock themselves.
  Receive(BuildPacket({.hopsOrOffset = 0, .relative = true, .receiver = {0x31, 0x23}, .sender = {}, .payload = {1}}));
  EXPECT_TRUE(g_fakeDrivers[1].sent.empty());  // relative, empty sender: not admitted
  RouterBytes relative =
      BuildPacket({.hopsOrOffset = 0, .relative = true, .service = 2, .receiver = {0x31, 0x23}, .sender = {}});
  ROUTER_ADDRESS r, s;
  RTS_UI32 headerSize = 0;
  // Parsed from the same buffer that is routed afterwards, since a ROUTER_ADDRESS refers to its
  // words by pointer. After each new packet it has to be parsed again.
  ASSERT_EQ(RouterParseHeader(relative.data(), static_cast<RTS_UI32>(relative.size()), &r, &s, &headerSize), ERR_OK);
  {
    SysSemScope lock(g_router.hLock);
    EXPECT_EQ(RouterProcessPacket(&g_router.pInstances[0], nullptr, r, s, NET_ADDRESS{}, relative.data(),
                                  static_cast<RTS_UI32>(relative.size()), headerSize, 0),
              ERR_OK);
  }
  // For relative addresses the upper five bits of byte 1 hold the offset in words, not a hop
  // count. The subnet part is one word long, so the offset goes from 0 to 1, and it is changed in
  // the caller's buffer.
  EXPECT_EQ(relative[1] >> 3, 1);
  ASSERT_EQ(g_fakeDrivers[1].sent.size(), 1u);
  EXPECT_EQ(g_fakeDrivers[1].sent[0].receiver, RouterBytes({0x01, 0x23}));
  // An offset past the address, and one whose subnet part does not end the
  // address.
  relative = BuildPacket({.hopsOrOffset = 0, .relative = true, .service = 2, .receiver = {0x31, 0x23, 1, 1}});
  // The receiver has two words. The subnet part ends after the first, so 0x0101 is left over and
  // the packet is refused.
  ASSERT_EQ(RouterParseHeader(relative.data(), static_cast<RTS_UI32>(relative.size()), &r, &s, &headerSize), ERR_OK);
  {
    SysSemScope lock(g_router.hLock);
    EXPECT_EQ(RouterProcessPacket(&g_router.pInstances[0], nullptr, r, s, NET_ADDRESS{}, relative.data(),
                                  static_cast<RTS_UI32>(relative.size()), headerSize, 0),
              ERR_NET_PACKET_REFUSED);
    // Set by hand behind the two words of the address, to reach the range check without building a
    // packet for it.
    r.iRelativeOffset = 3;
    EXPECT_EQ(RouterProcessPacket(&g_router.pInstances[0], nullptr, r, s, NET_ADDRESS{}, relative.data(),
                                  static_cast<RTS_UI32>(relative.size()), headerSize, 0),
              ERR_NET_PACKET_REFUSED);
  }
}

// A hop is spent before the packet is passed on, and it goes out only if some are left: 1 becomes
// 0 and stops here, 2 becomes 1 and is sent.
TEST_F(RouterRouting, HopCountEndsForwarding) {
  ASSERT_EQ(RegisterFake(1, "sub0", {0x01, 0x23}, 10), ERR_OK);
  const RouterBytes toSub0 = Concat(Own(), {0x01, 0x23});
  Receive(BuildPacket({.hopsOrOffset = 1, .receiver = toSub0, .sender = kPeer, .payload = {1}}));
  EXPECT_TRUE(g_fakeDrivers[1].sent.empty());
  Receive(BuildPacket({.hopsOrOffset = 2, .receiver = toSub0, .sender = kPeer, .payload = {1}}));
  ASSERT_EQ(g_fakeDrivers[1].sent.size(), 1u);
  EXPECT_EQ(g_fakeDrivers[1].sent[0].packet[1] >> 3, 1);
}

// Follows broadcasts over three interfaces of one instance. Each step uses a new id unless the
// repetition itself is tested, as loop detection would otherwise swallow the packet.
TEST_F(RouterRouting, BroadcastsFloodOtherInterfacesAndAreDeliveredOnce) {
  ASSERT_EQ(RegisterFake(1, "sub0", {0x01, 0x23}, 10), ERR_OK);
  ASSERT_EQ(RegisterFake(2, "sub1", {0x01, 0x24}, 10), ERR_OK);
  // From a neighbour with hop count 1: delivered, not forwarded.
  Receive(BuildPacket({.headerWords = 4, .hopsOrOffset = 1, .service = 3, .sender = kPeer, .broadcastId = 0x1111}));
  EXPECT_EQ(RouterProbe().Take().size(), 1u);
  EXPECT_TRUE(g_fakeDrivers[1].sent.empty());
  // Hop count 0 on arrival: not forwarded either.
  Receive(BuildPacket({.headerWords = 4, .hopsOrOffset = 0, .service = 3, .sender = kPeer, .broadcastId = 0x2222}));
  EXPECT_EQ(RouterProbe().Take().size(), 1u);
  EXPECT_TRUE(g_fakeDrivers[1].sent.empty());
  // Further: to every other interface, not back to the one it came from.
  Receive(BuildPacket({.headerWords = 4, .hopsOrOffset = 5, .service = 3, .sender = kPeer, .broadcastId = 0x3333}),
          g_fakeDrivers[1].ulHandle);
  // Delivered locally once, in addition to being passed on.
  EXPECT_EQ(RouterProbe().Take().size(), 1u);
  EXPECT_TRUE(g_fakeDrivers[1].sent.empty());
  ASSERT_EQ(g_fakeDrivers[2].sent.size(), 1u);
  ASSERT_EQ(g_fakeDrivers[0].sent.size(), 1u);
  EXPECT_TRUE(g_fakeDrivers[0].sent[0].receiver.empty());  // the broadcast of that network
  // 5 on arrival, 4 when sent on.
  EXPECT_EQ(g_fakeDrivers[0].sent[0].packet[1] >> 3, 4);

  // The same id again within the lifetime: dropped.
  Receive(BuildPacket({.headerWords = 4, .hopsOrOffset = 5, .service = 3, .sender = kPeer, .broadcastId = 0x3333}));
  // The repetition came in on another interface than the first copy. It is recognised by its
  // sender and id all the same, and is neither delivered nor passed on; the driver still has just
  // the one packet.
  EXPECT_EQ(RouterProbe().Take().size(), 0u);
  EXPECT_EQ(g_fakeDrivers[2].sent.size(), 1u);
  // After the lifetime: accepted again.
  for (ROUTER_LOOP_ENTRY& e : g_router.aLoop) e.ulTime -= ROUTER_LOOP_LIFETIME_MS + 1;
  // The loop entries were aged by moving their time back, which spares the test the real waiting
  // time.
  Receive(BuildPacket({.headerWords = 4, .hopsOrOffset = 5, .service = 3, .sender = kPeer, .broadcastId = 0x3333}));
  EXPECT_EQ(RouterProbe().Take().size(), 1u);

  // A failed local delivery forgets the id; "not handled" keeps it.
  RouterProbe().answer = ERR_FAILED;
  // The probe answers with an error, so the id is dropped from the table and the second copy gets
  // another chance. That gives two deliveries, where the answer "not handled" below gives one.
  Receive(BuildPacket({.headerWords = 4, .hopsOrOffset = 1, .service = 3, .sender = kPeer, .broadcastId = 0x4444}));
  Receive(BuildPacket({.headerWords = 4, .hopsOrOffset = 1, .service = 3, .sender = kPeer, .broadcastId = 0x4444}));
  EXPECT_EQ(RouterProbe().Take().size(), 2u);
  RouterProbe().answer = ERR_NET_SERVICE_NOT_HANDLED;
  Receive(BuildPacket({.headerWords = 4, .hopsOrOffset = 1, .service = 3, .sender = kPeer, .broadcastId = 0x5555}));
  Receive(BuildPacket({.headerWords = 4, .hopsOrOffset = 1, .service = 3, .sender = kPeer, .broadcastId = 0x5555}));
  EXPECT_EQ(RouterProbe().Take().size(), 1u);

  // Without loop detection every copy counts.
  g_router.iLoopDetection = 0;
  // The answer is put back to success, so that the delivery below depends on the switched-off
  // detection alone; the id 0x5555 is the one just used.
  RouterProbe().answer = ERR_OK;
  Receive(BuildPacket({.headerWords = 4, .hopsOrOffset = 1, .service = 3, .sender = kPeer, .broadcastId = 0x5555}));
  EXPECT_EQ(RouterProbe().Take().size(), 1u);
}

// Goes through the argument checks of RouterSend and the size queries. All the sizes follow from a
// limit of 512 bytes and a header padded to a multiple of four.
TEST_F(RouterRouting, SendingBroadcastsAndSizes) {
  const RouterBytes data(500, 0x5A);
  // Only the name service broadcasts.
  EXPECT_EQ(RouterSend(Instance(0), Absolute({}), 64, 0, 1, data.data(), 4, 0), ERR_PARAMETER);
  ASSERT_EQ(RouterSend(Instance(0), Absolute({}), 3, 0, 1, data.data(), 4, 0), ERR_OK);
  ASSERT_EQ(g_fakeDrivers[0].sent.size(), 1u);
  // A reference into the driver's list. It is used only up to the next send, which may move the
  // elements.
  const RouterBytes& b = g_fakeDrivers[0].sent[0].packet;
  // Eight bytes of fixed header with the broadcast id and six bytes of sender address make 14,
  // padded to 16. The receiver is empty and takes no space.
  EXPECT_EQ(b.size(), 16u + 4u);
  EXPECT_EQ(b[1] & 7, 4);
  EXPECT_EQ(RouterProbe().Take().size(), 1u);  // this node hears its own request

  // 500 bytes behind a 20-byte header do not fit.
  const RouterBytes far = {1, 2, 3, 4, 5, 6};
  // Six bytes of fixed header and two addresses of six bytes make 18, padded to 20. That leaves
  // 512 - 20 = 492 bytes, the largest payload accepted in the next line.
  EXPECT_EQ(RouterSend(Instance(0), Absolute(far), 64, 0, 1, data.data(), 500, 0), ERR_MSGSIZE);
  EXPECT_EQ(RouterSend(Instance(0), Absolute(far), 64, 0, 1, data.data(), 492, 0), ERR_OK);
  // A null pointer is allowed only together with the length 0, as in the tests that send no data.
  EXPECT_EQ(RouterSend(Instance(0), Absolute(far), 64, 0, 1, nullptr, 4, 0), ERR_PARAMETER);
  // Sending needs a real instance, unlike the queries below, which take null for the default one.
  EXPECT_EQ(RouterSend(nullptr, Absolute(far), 64, 0, 1, data.data(), 4, 0), ERR_PARAMETER);

  RTS_UI16 payload = 0;
  EXPECT_EQ(RouterGetMaxPayload(nullptr, Absolute(far), &payload), ERR_OK);
  EXPECT_EQ(payload, 492);
  const RouterBytes twelve(24, 1);
  // The fields are the type, the offset, the length in words and a pointer to the words, so the
  // byte vector has to live as long as the address is used.
  ROUTER_ADDRESS relative = {AT_RELATIVE, 1, 12, reinterpret_cast<const RTS_UI16*>(twelve.data())};
  EXPECT_EQ(RouterGetMaxPayload(nullptr, relative, &payload), ERR_MSGSIZE);
  // On failure the size is set to 0, so the 492 of the query before does not remain.
  EXPECT_EQ(payload, 0);
  // The second argument counts the address words of both sides together. Six of them give the same
  // 20-byte header as above; RouterGetAddressWords returns this number, three for the receiver and
  // three for the own address.
  EXPECT_EQ(RouterGetMaxBlockSize(nullptr, 6, &payload), ERR_OK);
  EXPECT_EQ(payload, 492);
  EXPECT_EQ(RouterGetMaxBlockSize(nullptr, 300, &payload), ERR_MSGSIZE);
  RTS_UI8 words = 0;
  EXPECT_EQ(RouterGetAddressWords(nullptr, Absolute(far), &words), ERR_OK);
  EXPECT_EQ(words, 6);
}

// Broadcasts of this node sent faster than the millisecond clock ticks
// each get an id of their own, none that the loop detection holds, so that
// no router takes one for a repetition of another.
TEST_F(RouterRouting, BroadcastsInQuickSuccessionAllGoOut) {
  const RTS_UI8 data[8] = {};
  // Twice the size of the loop table, so that its entries are replaced while the ids are still
  // being made.
  constexpr size_t kBroadcasts = 2 * ROUTER_LOOP_ENTRIES;
  for (size_t i = 0; i < kBroadcasts; i++)
    ASSERT_EQ(RouterSend(Instance(0), Absolute({}), ROUTER_SERVICE_NAME_REQUEST, 0, 1, data, sizeof data, 0), ERR_OK);
  // A broadcast taken for a repetition would be missing here and in the count of local deliveries.
  ASSERT_EQ(g_fakeDrivers[0].sent.size(), kBroadcasts);
  EXPECT_EQ(RouterProbe().Take().size(), kBroadcasts);
  std::vector<RTS_UI16> ids;
  // The id is in bytes 6 and 7 of the header, high byte first.
  for (const FakeSend& s : g_fakeDrivers[0].sent) ids.push_back(static_cast<RTS_UI16>(s.packet[6] << 8 | s.packet[7]));
  for (size_t i = 0; i < ids.size(); i++) {
    EXPECT_NE(ids[i], 0u);
    // Compared with the preceding ROUTER_LOOP_ENTRIES ids only, as that is as many as the table
    // holds. For smaller i the comparison starts at 0, because the unsigned subtraction would wrap
    // around.
    for (size_t j = i >= ROUTER_LOOP_ENTRIES ? i - ROUTER_LOOP_ENTRIES : 0; j < i; j++) EXPECT_NE(ids[i], ids[j]);
  }
}

// Takes a packet through each way out of the send queue: sent in a later cycle, dropped for its
// age, and dropped with its interface.
TEST_F(RouterRouting, BusyDriverQueuesInOrderAndDropsOldPackets) {
  const RouterBytes far = {1, 2, 3, 4, 5, 6};
  g_fakeDrivers[0].answer = ERR_NO_BUFFER;
  // The last argument 1 allows queueing. The driver refuses the first packet, yet RouterSend
  // reports ERR_OK because the packet waits; the payload is the loop counter, by which the order
  // is checked later.
  for (RTS_UI8 i = 0; i < 3; i++) EXPECT_EQ(RouterSend(Instance(0), Absolute(far), 64, 0, 1, &i, 1, 1), ERR_OK);
  RTS_UI8 fourth = 3;
  // Three packets fill the queue, so the fourth is refused and the caller learns of it.
  EXPECT_EQ(RouterSend(Instance(0), Absolute(far), 64, 0, 1, &fourth, 1, 1), ERR_NO_BUFFER);
  // Without the queue flag the driver's answer comes back.
  EXPECT_EQ(RouterSend(Instance(0), Absolute(far), 64, 0, 1, &fourth, 1, 0), ERR_NO_BUFFER);
  // The driver was asked for the first one only (the later ones went behind
  // it) and for the one without the flag.
  EXPECT_EQ(g_fakeDrivers[0].sent.size(), 2u);

  g_fakeDrivers[0].sent.clear();
  g_fakeDrivers[0].answer = ERR_OK;
  // One cycle sends everything that waits once the driver accepts packets again.
  rt_->cycle();
  ASSERT_EQ(g_fakeDrivers[0].sent.size(), 3u);
  // The padding lies between header and payload, so the last byte of the packet is the one-byte
  // payload. The values 0, 1, 2 show that the order was kept.
  for (RTS_UI8 i = 0; i < 3; i++) EXPECT_EQ(g_fakeDrivers[0].sent[i].packet.back(), i);
  EXPECT_EQ(g_router.pInstances[0].mainNet.iQueued, 0);

  // Still busy after the lifetime: dropped.
  g_fakeDrivers[0].answer = ERR_NO_BUFFER;
  EXPECT_EQ(RouterSend(Instance(0), Absolute(far), 64, 0, 1, &fourth, 1, 1), ERR_OK);
  // Makes the packet older than the lifetime without waiting. The driver still refuses, so the
  // cycle can empty the queue only by dropping it.
  g_router.pInstances[0].mainNet.apQueue[0]->ulQueueTime -= ROUTER_QUEUE_LIFETIME_MS + 1;
  rt_->cycle();
  EXPECT_EQ(g_router.pInstances[0].mainNet.iQueued, 0);
  // Unregistering drops what waits.
  EXPECT_EQ(RouterSend(Instance(0), Absolute(far), 64, 0, 1, &fourth, 1, 1), ERR_OK);
  // The driver is still busy, so the packet has to be removed by the unregistration itself;
  // nothing sends it any more.
  ASSERT_EQ(RouterUnregisterNetworkInterface(main_), ERR_OK);
  EXPECT_EQ(g_router.pInstances[0].mainNet.iQueued, 0);
}

// Damaged or inadmissible packets must leave no trace: no delivery, nothing sent, and ERR_OK to
// the driver, which is not told about the contents.
TEST_F(RouterRouting, HostileReceivedPacketsAreDroppedQuietly) {
  // The third packet announces addresses of three words each (0x33) but ends with the header. The
  // two long ones are filled with a single value, one as large as the limit of 512 bytes, one
  // beyond it. The last three have a well-formed header and fail on the combination of service and
  // addresses.
  const std::vector<RouterBytes> hostile = {
      {},
      {0xC5},
      {0xC5, 0x03, 0x40, 64, 0, 0x33},
      RouterBytes(512, 0xFF),
      RouterBytes(600, 0),
      BuildPacket({.receiver = Own(), .payload = {1}}),                     // no sender
      BuildPacket({.service = 64, .sender = kPeer}),                        // channel broadcast
      BuildPacket({.relative = true, .receiver = Own(), .sender = kPeer}),  // relative data
  };
  for (const RouterBytes& p : hostile) {
    // The router gets a writable copy, and a null pointer for the empty packet, so the length 0
    // has to be noticed before the data is touched.
    RouterBytes copy = p;
    EXPECT_EQ(RouterHandleData(main_, Net(kPeer), copy.empty() ? nullptr : copy.data(),
                               static_cast<RTS_UI32>(copy.size()), 0),
              ERR_OK);
  }
  RouterBytes good = BuildPacket({.receiver = Own(), .sender = kPeer, .payload = {1}});
  // The packet itself would be delivered; only the interface handle is unknown.
  EXPECT_EQ(RouterHandleData(0x7777, Net(kPeer), good.data(), static_cast<RTS_UI32>(good.size()), 0), ERR_OK);
  EXPECT_EQ(RouterProbe().Count(), 0u);
  EXPECT_TRUE(g_fakeDrivers[0].sent.empty());
}

// Calls the exported functions the way IEC code does: with one structure that holds the arguments
// and takes the result. Results start as 99, a value that must be overwritten.
TEST_F(RouterRouting, ExportsForIecCode) {
  routergetinstancebyname_struct byName = {const_cast<char*>("Router2"), nullptr, nullptr};
  // This export returns the handle as its value and the error code through a pointer in the
  // structure.
  RTS_RESULT result = 99;
  byName.pResult = &result;
  routergetinstancebyname(&byName);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_EQ(byName.RouterGetInstanceByName, Instance(2));

  char name[20];
  routergetname_struct getName = {Instance(2), name, sizeof name, 99};
  routergetname(&getName);
  EXPECT_EQ(getName.RouterGetName, ERR_OK);
  EXPECT_STREQ(name, "Router2");

  NODEADDRESS iec;
  // Filled with a pattern, so that the zeros expected behind the address must have been written by
  // the call.
  memset(&iec, 0xAB, sizeof iec);
  routergetaddress_struct host = {nullptr, &iec, 99};
  routergethostaddress(&host);
  EXPECT_EQ(host.Result, ERR_OK);
  EXPECT_EQ(iec.nLength, 3u);
  // 30 bytes: the six of the address and 24 zero bytes. IEC code gets the unused words cleared and
  // not just a length.
  EXPECT_EQ(RouterBytes(reinterpret_cast<RTS_UI8*>(iec.address), reinterpret_cast<RTS_UI8*>(iec.address) + 30),
            Concat(kTcpAddress, RouterBytes(24, 0)));
  routergetaddress_struct parent = {Instance(0), &iec, 99};
  routergetparentaddress(&parent);
  EXPECT_EQ(parent.Result, ERR_OK);
  // The structure still had the length 3 from the host address, so the 0 is new.
  EXPECT_EQ(iec.nLength, 0u);
  // Without a place for the address the call reports an error in the structure.
  routergetaddress_struct none = {Instance(0), nullptr, 99};
  routergethostaddress(&none);
  EXPECT_EQ(none.Result, ERR_PARAMETER);

  // The exports are found by their names.
  RTS_VOID_FCTPTR pf = nullptr;
  RTS_UI32 signature = 0;
  ASSERT_EQ(CMGetApi("routergethostaddress", &pf, 0, &signature, nullptr), ERR_OK);
  // The lookup has to return the very function that was called directly above.
  EXPECT_EQ(pf, reinterpret_cast<RTS_VOID_FCTPTR>(routergethostaddress));
}

// The only test here that does not call Start, so the router has no instances. Several arguments
// would be refused by a running router as well, such as the empty registration or the null
// instance in RouterSend, so the state has to be checked before the arguments.
TEST_F(RouterRuntime, BeforeInitialisationEverythingAnswersNotInitialised) {
  RTS_UI32 handle = 0;
  NETIF_REGISTRATION reg = {};
  EXPECT_EQ(RouterRegisterNetworkInterface(&reg, &handle), ERR_NOT_INITIALISED);
  EXPECT_EQ(RouterUnregisterNetworkInterface(0), ERR_NOT_INITIALISED);
  RTS_UI8 packet[8] = {0xC5, 3, 0, 3, 0, 0, 0, 0};
  EXPECT_EQ(RouterHandleData(0, NET_ADDRESS{}, packet, 8, 0), ERR_NOT_INITIALISED);
  EXPECT_EQ(RouterSend(nullptr, Absolute({}), 3, 0, 1, nullptr, 0, 0), ERR_NOT_INITIALISED);
  RTS_HANDLE h = nullptr;
  EXPECT_EQ(RouterGetInstanceByName(nullptr, &h), ERR_NOT_INITIALISED);
  NODEADDRESS own;
  EXPECT_EQ(RouterBuildNodeAddress(0, 0, nullptr, &own), ERR_NOT_INITIALISED);
  const NET_ADDRESS driver = Net({0x00, 0x05});
  // Here the arguments are complete, an address of ten bits for UDP, and the answer is the same as
  // for the null address before.
  EXPECT_EQ(RouterBuildNodeAddress(NETIF_TYPE_UDP, 10, &driver, &own), ERR_NOT_INITIALISED);
  RTS_UI8 bits = 0;
  EXPECT_EQ(RouterGetFreeAddressBits(nullptr, &bits), ERR_NOT_INITIALISED);
}

}  // namespace
