// The router's address protocol on a test runtime with fake drivers: the
// own address from the parent's notification, requests and notifications
// on main networks and subnets, the periodic address updates, and the node
// addresses of peers behind driver interfaces.
#include "RouterTestSupport.h"
#include "SysTime.h"

namespace {

const char kOwnAddressLog[] = "Setting router <instance>0</instance> address to";

RouterBytes Notification(const RouterBytes& parent, RTS_UI8 prefix, RTS_UI8 prefixBits = 4, RTS_UI8 freeBitsValid = 1,
                         RTS_UI8 freeBits = 6) {
  RouterBytes n(sizeof(ROUTER_ADDRESS_NOTIFICATION), 0);
  n[0] = ROUTER_NOTIFICATION_FORMAT;
  n[1] = freeBitsValid;
  n[2] = 4;
  n[3] = static_cast<RTS_UI8>(parent.size() / 2);
  std::copy(parent.begin(), parent.end(), n.begin() + 4);
  n[34] = prefix;
  n[38] = prefixBits;
  n[39] = freeBits;
  return n;
}

// A notification as it arrives from the parent's subnet: relative, its
// offset moved past the subnet part (all address bits set) that the parent
// sent it to.
RouterBytes NotificationPacket(const RouterBytes& payload, RTS_UI8 words = 1) {
  return BuildPacket({.hopsOrOffset = words,
                      .relative = true,
                      .service = ROUTER_SERVICE_ADDRESS_NOTIFICATION,
                      .receiver = RouterBytes(2u * words, 0xFF),
                      .payload = payload});
}

// An address request as a neighbour sends it: no receiver, hop count 1.
RouterBytes RequestPacket(const RouterBytes& sender) {
  return BuildPacket({.hopsOrOffset = 1, .service = ROUTER_SERVICE_ADDRESS_REQUEST, .sender = sender});
}

RouterBytes Words(const NODEADDRESS& a) {
  const RTS_UI8* p = reinterpret_cast<const RTS_UI8*>(a.address);
  return RouterBytes(p, p + 2 * a.nLength);
}

RouterBytes Concat(RouterBytes a, const RouterBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class RouterAddressProtocol : public RouterRuntime {
 protected:
  void Receive(int driver, RouterBytes packet, const RouterBytes& from) {
    RouterHandleData(g_fakeDrivers[driver].ulHandle, Net(from), packet.data(), static_cast<RTS_UI32>(packet.size()), 0);
  }
  NODEADDRESS Own(int instance = 0) {
    NODEADDRESS a = {};
    EXPECT_EQ(RouterGetOwnAddress(Instance(instance), &a), ERR_OK);
    return a;
  }
  NODEADDRESS Parent(int instance = 0) {
    NODEADDRESS a = {};
    EXPECT_EQ(RouterGetParentAddress(Instance(instance), &a), ERR_OK);
    return a;
  }
  RTS_UI8 FreeBits(int instance = 0) {
    RTS_UI8 bits = 0xEE;
    EXPECT_EQ(RouterGetFreeAddressBits(Instance(instance), &bits), ERR_OK);
    return bits;
  }
  ROUTER_NETIF* Interface(int driver) { return RouterGetSubnetByHandle(g_fakeDrivers[driver].ulHandle, nullptr); }
};

TEST_F(RouterAddressProtocol, NotificationsFromTheParentSetTheOwnAddress) {
  Start("0.MainNet=main\n0.MainNet.AddressUpdateInterval=3600\n");
  // A UDP node with 24 host bits: 26 significant bits, own address 0001:0203.
  const RouterBytes driver = {0x00, 0x01, 0x02, 0x03};
  const RouterBytes parentNet = {0x00, 0x0A, 0x0B, 0x0C};
  const RouterBytes parent = {0xAB, 0xCD, 0x12, 0x34};
  const RouterBytes thirteen(26, 0x11), fourteen(28, 0x11);
  RouterBytes tooShort = Notification(parent, 0x30);
  tooShort.pop_back();
  RouterBytes format0 = Notification(parent, 0x30);
  format0[0] = 0;
  RouterBytes prefix12 = Notification(parent, 0x31, 12);
  prefix12[35] = 0x20;
  RouterBytes prefix32 = Notification(parent, 0x40, 32);
  prefix32[35] = 0x11, prefix32[36] = 0x22, prefix32[37] = 0x33;
  struct Row {
    const char* name;
    RouterBytes payload;
    RouterBytes own;     // empty: unchanged (the driver address)
    RouterBytes parent;  // empty: none
    RTS_UI8 freeBits;    // as RouterGetFreeAddressBits answers
    const char* logged;  // null: the own address is not logged
  };
  const std::vector<Row> rows = {
      // N = 2 ((4 + 26 + 15) / 16) = 4 bytes: the prefix byte with the
      // driver address ORed in from its first byte on.
      {"26 bits, P 2, B 4",
       Notification(parent, 0x30),
       {0xAB, 0xCD, 0x12, 0x34, 0x30, 0x01, 0x02, 0x03},
       parent,
       6,
       "<address>(abcd:1234:3001:0203)</address>"},
      {"P 13: 15 words", Notification(thirteen, 0x30), Concat(thirteen, {0x30, 0x01, 0x02, 0x03}), thirteen, 6,
       kOwnAddressLog},
      {"P 14: 16 words", Notification(fourteen, 0x30), {}, {}, 6, nullptr},
      {"41 bytes", tooShort, {}, {}, 6, nullptr},
      {"format 0", format0, {}, {}, 6, nullptr},
      {"B 40: more than the prefix field", Notification(parent, 0x30, 40), {}, {}, 6, nullptr},
      {"B 33", Notification(parent, 0x30, 33), {}, {}, 6, nullptr},
      // N = 6: two prefix bytes beside the right-aligned driver address.
      {"B 12",
       prefix12,
       {0xAB, 0xCD, 0x12, 0x34, 0x31, 0x20, 0x00, 0x01, 0x02, 0x03},
       parent,
       6,
       "<address>(abcd:1234:3120:0001:0203)</address>"},
      {"B 32: the whole prefix field",
       prefix32,
       {0xAB, 0xCD, 0x12, 0x34, 0x40, 0x11, 0x22, 0x33, 0x00, 0x01, 0x02, 0x03},
       parent,
       6,
       "<address>(abcd:1234:4011:2233:0001:0203)</address>"},
      {"free bits not valid (byte 1 = 0)",
       Notification(parent, 0x30, 4, 0, 9),
       {0xAB, 0xCD, 0x12, 0x34, 0x30, 0x01, 0x02, 0x03},
       parent,
       0,
       "<address>(abcd:1234:3001:0203)</address>"},
      {"free bits valid (byte 1 = 1)",
       Notification(parent, 0x30, 4, 1, 9),
       {0xAB, 0xCD, 0x12, 0x34, 0x30, 0x01, 0x02, 0x03},
       parent,
       9,
       "<address>(abcd:1234:3001:0203)</address>"},
  };
  bool registered = false;
  for (const Row& row : rows) {
    // A fresh registration of the main network: no parent, the own address
    // from the driver address.
    if (registered) {
      ASSERT_EQ(RouterUnregisterNetworkInterface(g_fakeDrivers[0].ulHandle), ERR_OK);
    }
    registered = true;
    ASSERT_EQ(RegisterFake(0, "main", driver, 26), ERR_OK) << row.name;
    const int logsBefore = CMTestLogCount(kOwnAddressLog);
    Receive(0, NotificationPacket(row.payload), parentNet);
    EXPECT_EQ(Words(Own()), row.own.empty() ? driver : row.own) << row.name;
    EXPECT_EQ(Words(Parent()), row.parent) << row.name;
    const NET_ADDRESS& net = g_router.pInstances[0].parentNetAddress;
    EXPECT_EQ(NetBytes(net), row.parent.empty() ? RouterBytes() : parentNet) << row.name;
    EXPECT_EQ(FreeBits(), row.freeBits) << row.name;
    if (row.logged) {
      EXPECT_TRUE(CMTestLogContains(row.logged)) << row.name;
    }
    EXPECT_EQ(CMTestLogCount(kOwnAddressLog), logsBefore + (row.logged ? 1 : 0)) << row.name;
  }

  // The same notification again changes nothing and is not logged; another
  // parent network address is a change.
  const int logsBefore = CMTestLogCount(kOwnAddressLog);
  Receive(0, NotificationPacket(Notification(parent, 0x30, 4, 1, 9)), parentNet);
  EXPECT_EQ(CMTestLogCount(kOwnAddressLog), logsBefore);
  Receive(0, NotificationPacket(Notification(parent, 0x30, 4, 1, 9)), {0x00, 0x0A, 0x0B, 0x0D});
  EXPECT_EQ(CMTestLogCount(kOwnAddressLog), logsBefore + 1);
  // Unregistering keeps the addresses; registering again starts anew.
  ASSERT_EQ(RouterUnregisterNetworkInterface(g_fakeDrivers[0].ulHandle), ERR_OK);
  EXPECT_EQ(Own().nLength, 4u);
  EXPECT_EQ(Parent().nLength, 2u);
  ASSERT_EQ(RegisterFake(0, "main", driver, 26), ERR_OK);
  EXPECT_EQ(Words(Own()), driver);
  EXPECT_EQ(Parent().nLength, 0u);
  EXPECT_EQ(g_router.pInstances[0].parentNetAddress.nLength, 0u);
}

TEST_F(RouterAddressProtocol, PacketsUpAndDownGoByTheParentOnceItIsKnown) {
  Start("0.MainNet=main\n0.MainNet.AddressUpdateInterval=3600\n");
  ASSERT_EQ(RegisterFake(0, "main", {0x00, 0x01}, 10), ERR_OK);
  const RouterBytes parentNet = {0x01, 0x07};
  Receive(0, NotificationPacket(Notification({0x12, 0x34}, 0x30)), parentNet);
  const RouterBytes own = {0x12, 0x34, 0x30, 0x01};
  ASSERT_EQ(Words(Own()), own);
  // For the new own address: delivered; the answer goes to the parent.
  const RouterBytes tool = {0x12, 0x34, 0x55, 0x66};
  Receive(0, BuildPacket({.receiver = own, .sender = tool, .payload = {1, 2}}), parentNet);
  std::vector<RouterProbeDelivery> got = RouterProbe().Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sender, tool);
  ASSERT_EQ(RouterSend(Instance(0), Absolute(tool), ROUTER_SERVICE_CHANNEL, 0, 1, got[0].payload.data(), 2, 0), ERR_OK);
  ASSERT_EQ(g_fakeDrivers[0].sent.size(), 1u);
  EXPECT_EQ(g_fakeDrivers[0].sent[0].receiver, parentNet);
  // The old address is no longer this node's.
  Receive(0, BuildPacket({.receiver = {0x00, 0x01}, .sender = tool, .payload = {1}}), parentNet);
  EXPECT_EQ(RouterProbe().Count(), 0u);
}

TEST_F(RouterAddressProtocol, RequestsAreAnsweredOnSubnetsOnlyAndNotificationsTakenFromTheMainNetworkOnly) {
  Start(
      "0.MainNet=main\n0.MainNet.AddressUpdateInterval=3600\n0.NumSubnets=3\n0.Subnet.2.Interface=sub2\n"
      "0.Subnet.2.AddressUpdateInterval=3600\n0.Subnet.1.Interface=quiet\n");
  ASSERT_EQ(RegisterFake(0, "main", {0x00, 0x01}, 10), ERR_OK);
  ASSERT_EQ(RegisterFake(1, "sub2", {0x00, 0x05}, 10), ERR_OK);
  ASSERT_EQ(RegisterFake(2, "quiet", {0x00, 0x06}, 10), ERR_OK);  // interval 0: the UDP default

  // A child on subnet 2 asks: the notification goes to every node of the
  // subnet, a relative receiver whose offset has passed the subnet part.
  Receive(1, RequestPacket({0x00, 0x09}), {0x00, 0x09});
  ASSERT_EQ(g_fakeDrivers[1].sent.size(), 1u);
  EXPECT_EQ(g_fakeDrivers[1].sent[0].receiver, RouterBytes({0x0F, 0xFF}));  // the subnet's broadcast
  const RouterBytes sent = g_fakeDrivers[1].sent[0].packet;
  ROUTER_ADDRESS receiver, sender;
  RTS_UI32 headerSize = 0;
  ASSERT_EQ(RouterParseHeader(sent.data(), static_cast<RTS_UI32>(sent.size()), &receiver, &sender, &headerSize),
            ERR_OK);
  EXPECT_EQ(sent[3], ROUTER_SERVICE_ADDRESS_NOTIFICATION);
  EXPECT_EQ(receiver.type, AT_RELATIVE);
  EXPECT_EQ(receiver.iRelativeOffset, 1);
  EXPECT_EQ(RouterAddressBytes(receiver), RouterBytes({0x2F, 0xFF}));
  EXPECT_EQ(sender.nLength, 0u);
  RouterBytes expected = Notification({0x00, 0x01}, 0x20, 4, 1, 6);  // 16 x 1 - 10 free bits
  EXPECT_EQ(RouterBytes(sent.begin() + headerSize, sent.end()), expected);

  // Not answered on the main network, nor on an interface without address
  // updates.
  Receive(0, RequestPacket({0x00, 0x09}), {0x00, 0x09});
  Receive(2, RequestPacket({0x00, 0x09}), {0x00, 0x09});
  EXPECT_TRUE(g_fakeDrivers[0].sent.empty());
  EXPECT_TRUE(g_fakeDrivers[2].sent.empty());

  // A notification on a subnet is only logged; on an interface without
  // address updates it is ignored.
  Receive(1, NotificationPacket(Notification({0x77, 0x77}, 0x30)), {0x00, 0x09});
  EXPECT_TRUE(CMTestLogContains(
      "Received an addressnotification from subnet <name>sub2</name>. => Multiple parent nodes in this subnet!"));
  Receive(2, NotificationPacket(Notification({0x77, 0x77}, 0x30)), {0x00, 0x09});
  EXPECT_EQ(Words(Own()), RouterBytes({0x00, 0x01}));
  EXPECT_EQ(Parent().nLength, 0u);

  // An answer without a free send buffer makes the subnet's update due and
  // the next cycle's run sends it.
  g_fakeDrivers[1].answer = ERR_NO_BUFFER;
  g_fakeDrivers[1].sent.clear();
  Receive(1, RequestPacket({0x00, 0x09}), {0x00, 0x09});
  EXPECT_EQ(g_fakeDrivers[1].sent.size(), 1u);
  const ROUTER_NETIF* sub2 = Interface(1);
  ASSERT_NE(sub2, nullptr);
  EXPECT_GT(SysTimeGetMs() - sub2->ulLastUpdate, sub2->ulUpdateInterval);
  g_fakeDrivers[1].answer = ERR_OK;
  rt_->cycle();
  ASSERT_EQ(g_fakeDrivers[1].sent.size(), 2u);
  EXPECT_EQ(g_fakeDrivers[1].sent[1].packet, sent);
}

TEST_F(RouterAddressProtocol, UpdateRunSendsOncePerIntervalAndRepeatsWhatFoundNoBuffer) {
  Start(
      "0.MainNet=main\n0.MainNet.AddressUpdateInterval=1\n0.NumSubnets=2\n0.Subnet.0.Interface=sub0\n"
      "0.Subnet.0.AddressUpdateInterval=1\n0.Subnet.1.Interface=sub1\n0.Subnet.1.AddressUpdateInterval=1\n"
      "1.MainNet=tcp\n");
  ASSERT_EQ(RegisterFake(0, "main", {0x00, 0x01}, 10), ERR_OK);
  ASSERT_EQ(RegisterFake(1, "sub0", {0x00, 0x05}, 10), ERR_OK);
  ASSERT_EQ(RegisterFake(2, "sub1", {0x00, 0x06}, 10), ERR_OK);
  ASSERT_EQ(RegisterFake(3, "tcp", {0x2D, 0xDC, 10, 0, 0, 1}, 48, NETIF_TYPE_TCP), ERR_OK);  // interval 0
  auto sends = [] {
    std::vector<size_t> n;
    for (int i = 0; i < 4; i++) n.push_back(g_fakeDrivers[i].sent.size());
    return n;
  };
  // Due at once after registration: a request up, a notification down on
  // each subnet.
  rt_->cycle();
  EXPECT_EQ(sends(), std::vector<size_t>({1, 1, 1, 0}));
  const FakeSend& request = g_fakeDrivers[0].sent[0];
  EXPECT_TRUE(request.receiver.empty());  // the driver's broadcast
  EXPECT_EQ(request.packet, BuildPacket({.hopsOrOffset = 1, .service = 1, .sender = {0x00, 0x01}}));
  EXPECT_EQ(g_fakeDrivers[1].sent[0].packet[3], ROUTER_SERVICE_ADDRESS_NOTIFICATION);
  EXPECT_EQ(g_fakeDrivers[2].sent[0].receiver, RouterBytes({0x0F, 0xFF}));
  rt_->cycle(3);
  EXPECT_EQ(sends(), std::vector<size_t>({1, 1, 1, 0}));

  // A run due while the interfaces' interval has not passed sends nothing;
  // once it has, each interface sends again.
  auto age = [&](RTS_UI32 run, RTS_UI32 interfaces) {
    const RTS_UI32 now = SysTimeGetMs();
    g_router.ulLastUpdateRun = now - run;
    for (int i = 0; i < 3; i++) Interface(i)->ulLastUpdate = now - interfaces;
  };
  age(ROUTER_UPDATE_RUN_PERIOD_MS + 1, 0);
  rt_->cycle();
  EXPECT_EQ(sends(), std::vector<size_t>({1, 1, 1, 0}));
  age(ROUTER_UPDATE_RUN_PERIOD_MS + 1, 1001);
  rt_->cycle();
  EXPECT_EQ(sends(), std::vector<size_t>({2, 2, 2, 0}));

  // The main network's driver has no free buffer: the run is repeated in
  // the next cycle for it alone, until it is sent.
  g_fakeDrivers[0].answer = ERR_NO_BUFFER;
  age(ROUTER_UPDATE_RUN_PERIOD_MS + 1, 1001);
  rt_->cycle();
  EXPECT_EQ(sends(), std::vector<size_t>({3, 3, 3, 0}));
  rt_->cycle();
  EXPECT_EQ(sends(), std::vector<size_t>({4, 3, 3, 0}));
  g_fakeDrivers[0].answer = ERR_OK;
  rt_->cycle();
  EXPECT_EQ(sends(), std::vector<size_t>({5, 3, 3, 0}));
  rt_->cycle(2);
  EXPECT_EQ(sends(), std::vector<size_t>({5, 3, 3, 0}));
  EXPECT_EQ(g_router.pInstances[0].mainNet.iQueued, 0);  // address packets are never queued

  // An interface without address updates takes no notification.
  Receive(3, NotificationPacket(Notification({0x77, 0x77}, 0x30), 3), {0x30, 0x39, 10, 0, 0, 2});
  EXPECT_EQ(Words(Own(1)), RouterBytes({0x2D, 0xDC, 10, 0, 0, 1}));
}

TEST_F(RouterAddressProtocol, FreeAddressBits) {
  Start("0.MainNet=main\n0.MainNet.AddressUpdateInterval=3600\n");
  RTS_UI8 bits = 0;
  EXPECT_EQ(RouterGetFreeAddressBits(nullptr, &bits), ERR_OK);
  EXPECT_EQ(bits, 16);  // one zero word, no main network yet
  ASSERT_EQ(RegisterFake(0, "main", {0x00, 0x01, 0x02}, 18), ERR_OK);
  EXPECT_EQ(FreeBits(), 32 - 18);
  Receive(0, NotificationPacket(Notification({0x12, 0x34}, 0x30, 4, 1, 3), 2), {0x00, 0x00, 0x07});
  EXPECT_EQ(FreeBits(), 3);
  EXPECT_EQ(RouterGetFreeAddressBits(RTS_INVALID_HANDLE, &bits), ERR_OK);
  EXPECT_EQ(bits, 3);
  EXPECT_EQ(RouterGetFreeAddressBits(reinterpret_cast<RTS_HANDLE>(0x1234), &bits), ERR_PARAMETER);
  EXPECT_EQ(RouterGetFreeAddressBits(nullptr, nullptr), ERR_PARAMETER);
}

// Node addresses of peers behind driver interfaces, and the route they
// take back to that peer. Instance 0: main network UDP with 18 bits (3
// bytes), subnet 1 with 16 bits (a word of its own for the index), subnet 2
// with 10 bits (sharing); instance 1: TCP (48 bits, a word of its own for
// its index 9) with a subnet; instance 2: 10 bits (sharing its index 10)
// with a subnet. Types beyond TCP and UDP tell the interfaces apart.
class RouterNodeAddresses : public RouterRuntime {
 protected:
  void SetUp() override {
    Start(
        "MaxRouters=3\n0.MainNet=m0\n0.NumSubnets=3\n0.Subnet.1.Interface=s1\n0.Subnet.2.Interface=s2\n"
        "1.MainNet=m1\n1.NumSubnets=1\n1.Subnet.0.Interface=s10\n2.MainNet=m2\n2.NumSubnets=1\n"
        "2.Subnet.0.Interface=s20\n");
    ASSERT_EQ(RegisterFake(0, "m0", {0x01, 0x02, 0x03}, 18, NETIF_TYPE_UDP), ERR_OK);
    ASSERT_EQ(RegisterFake(1, "s1", {0x12, 0x34}, 16, 10), ERR_OK);
    ASSERT_EQ(RegisterFake(2, "s2", {0x01, 0x23}, 10, 9), ERR_OK);
    ASSERT_EQ(RegisterFake(3, "m1", {0x2D, 0xDC, 10, 0, 0, 1}, 48, NETIF_TYPE_TCP), ERR_OK);
    ASSERT_EQ(RegisterFake(4, "s10", {0x00, 0x0C}, 10, 12), ERR_OK);
    ASSERT_EQ(RegisterFake(5, "m2", {0x00, 0x07}, 10, 8), ERR_OK);
    ASSERT_EQ(RegisterFake(6, "s20", {0x00, 0x09}, 10, 11), ERR_OK);
    ASSERT_EQ(g_router.iParallelOffset, 8);
  }
};

TEST_F(RouterNodeAddresses, ForEveryKindOfInterfaceAndRoutedBackToIt) {
  const RouterBytes own0 = {0x00, 0x01, 0x02, 0x03};
  const RouterBytes own1 = {0x2D, 0xDC, 10, 0, 0, 1};
  struct Row {
    const char* name;
    RTS_UI16 type;
    RTS_UI8 bits;
    RouterBytes driver;
    RouterBytes address;
    int reachedDriver;  // the fake driver the address is routed to
  };
  const std::vector<Row> rows = {
      {"instance 0's main network, odd length", NETIF_TYPE_UDP, 18, {0x04, 0x05, 0x06}, {0x00, 0x04, 0x05, 0x06}, 0},
      {"subnet 2: the index nibble shares the first byte", 9, 10, {0x01, 0x45}, Concat(own0, {0x21, 0x45}), 2},
      {"subnet 1: 16 bits, the index in a word of its own",
       10,
       16,
       {0x12, 0x35},
       Concat(own0, {0x10, 0, 0x12, 0x35}),
       1},
      {"parallel instance 2: nibble 10 shares the first byte", 8, 10, {0x00, 0x05}, Concat(own0, {0xA0, 0x05}), 5},
      {"parallel instance 1: 48 bits, nibble 9 in a word of its own",
       NETIF_TYPE_TCP,
       48,
       {0x30, 0x39, 10, 0, 0, 2},
       Concat(own0, {0x90, 0, 0x30, 0x39, 10, 0, 0, 2}),
       3},
      // The part O + T, then T's own address, then T's subnet part.
      {"subnet 0 of parallel instance 2", 11, 10, {0x00, 0x0B}, Concat(own0, {0xA0, 0x07, 0x00, 0x0B}), 6},
      {"subnet 0 of parallel instance 1",
       12,
       10,
       {0x00, 0x0D},
       Concat(Concat(own0, {0x90, 0}), Concat(own1, {0, 0x0D})),
       4},
  };
  for (const Row& row : rows) {
    NODEADDRESS address;
    memset(&address, 0xCC, sizeof address);
    const NET_ADDRESS driver = Net(row.driver);
    ASSERT_EQ(RouterBuildNodeAddress(row.type, row.bits, &driver, &address), ERR_OK) << row.name;
    EXPECT_EQ(Words(address), row.address) << row.name;
    for (RTS_UI32 w = address.nLength; w < MAX_NODEADDR_LEN; w++) EXPECT_EQ(address.address[w], 0) << row.name;
    // Sent from this node to that address, it leaves on the interface for
    // the peer's driver address.
    for (FakeDriver& d : g_fakeDrivers) d.sent.clear();
    const RTS_UI8 data = 0x5A;
    EXPECT_EQ(RouterSend(Instance(0), Absolute(row.address), ROUTER_SERVICE_CHANNEL, 0, 1, &data, 1, 0), ERR_OK)
        << row.name;
    for (int i = 0; i < 7; i++) {
      ASSERT_EQ(g_fakeDrivers[i].sent.size(), i == row.reachedDriver ? 1u : 0u) << row.name << ", driver " << i;
      if (i == row.reachedDriver) {
        EXPECT_EQ(g_fakeDrivers[i].sent[0].receiver, row.driver) << row.name;
      }
    }
  }
}

TEST_F(RouterNodeAddresses, RefusalsAndTheThirtyByteLimit) {
  NODEADDRESS address = {};
  const NET_ADDRESS driver = Net({0x00, 0x05});
  const NET_ADDRESS empty = {};
  NET_ADDRESS tooLong = Net({1, 2, 3, 4, 5, 6, 7, 8});
  tooLong.nLength = 9;
  struct Row {
    const char* name;
    RTS_UI16 type;
    RTS_UI8 bits;
    const NET_ADDRESS* driver;
    NODEADDRESS* out;
    RTS_RESULT result;
  };
  const std::vector<Row> rows = {
      {"significant bits of another interface", 8, 11, &driver, &address, ERR_FAILED},
      {"no interface of the type", 77, 10, &driver, &address, ERR_FAILED},
      {"no driver address", 8, 10, nullptr, &address, ERR_PARAMETER},
      {"an empty driver address", 8, 10, &empty, &address, ERR_PARAMETER},
      {"a driver address beyond 8 bytes", 8, 10, &tooLong, &address, ERR_PARAMETER},
      {"no significant bits", 8, 0, &driver, &address, ERR_PARAMETER},
      {"no output", 8, 10, &driver, nullptr, ERR_PARAMETER},
  };
  for (const Row& row : rows)
    EXPECT_EQ(RouterBuildNodeAddress(row.type, row.bits, row.driver, row.out), row.result) << row.name;

  // An own address of 14 words leaves one word: instance 2's part fits
  // (30 bytes), instance 1's does not, and nothing is written beyond.
  g_router.pInstances[0].ownAddress.nLength = 14;
  memset(&address, 0xCC, sizeof address);
  ASSERT_EQ(RouterBuildNodeAddress(8, 10, &driver, &address), ERR_OK);
  EXPECT_EQ(address.nLength, 15u);
  EXPECT_EQ(reinterpret_cast<RTS_UI8*>(address.address)[28], 0xA0);
  const NET_ADDRESS tcp = Net({0x30, 0x39, 10, 0, 0, 2});
  memset(&address, 0xCC, sizeof address);
  EXPECT_EQ(RouterBuildNodeAddress(NETIF_TYPE_TCP, 48, &tcp, &address), ERR_FAILED);
  EXPECT_EQ(address.nLength, 0xCCCCCCCCu);

  // Without parallel routing only instance 0's interfaces are searched.
  g_router.iParallelRouting = 0;
  EXPECT_EQ(RouterBuildNodeAddress(8, 10, &driver, &address), ERR_FAILED);
  EXPECT_EQ(RouterBuildNodeAddress(9, 10, &driver, &address), ERR_OK);
  // Type 0: this node's own address.
  EXPECT_EQ(RouterBuildNodeAddress(0, 0, nullptr, &address), ERR_OK);
  EXPECT_EQ(address.nLength, 14u);
}

TEST_F(RouterRuntime, NodeAddressOnAnEvenMainNetworkIsTheDriverAddress) {
  Start("0.MainNet=tcp\n");
  const RouterBytes own = {0x2D, 0xDC, 10, 0, 0, 1}, peer = {0x30, 0x39, 10, 0, 0, 2};
  ASSERT_EQ(RegisterFake(0, "tcp", own, 48, NETIF_TYPE_TCP), ERR_OK);
  NODEADDRESS address = {};
  const NET_ADDRESS driver = Net(peer);
  ASSERT_EQ(RouterBuildNodeAddress(NETIF_TYPE_TCP, 48, &driver, &address), ERR_OK);
  EXPECT_EQ(address.nLength, 3u);
  EXPECT_EQ(RouterBytes(reinterpret_cast<RTS_UI8*>(address.address), reinterpret_cast<RTS_UI8*>(address.address) + 6),
            peer);
  const RTS_UI8 data = 1;
  ASSERT_EQ(RouterSend(Instance(0), Absolute(peer), ROUTER_SERVICE_CHANNEL, 0, 1, &data, 1, 0), ERR_OK);
  ASSERT_EQ(g_fakeDrivers[0].sent.size(), 1u);
  EXPECT_EQ(g_fakeDrivers[0].sent[0].receiver, peer);
}

}  // namespace
