// Parallel routing on a test runtime with fake drivers: unicasts and
// broadcasts that pass between the router instances of one node, routed
// and as the translations alone.
//
// Three instances (first parallel-router offset 8): instance 0 and 1 on
// UDP-like networks of 10 bits (own addresses 0001 and 0002, room for an
// index nibble), instance 2 on TCP (48 bits, an index word of its own).
#include "RouterTestSupport.h"

namespace {

// Addresses are byte strings in network order, two bytes to an address word. kOwn0 and kOwn1 fill
// one word each, kOwn2 three: the port 0x2DDC first, then the four IP bytes.
const RouterBytes kOwn0 = {0x00, 0x01}, kOwn1 = {0x00, 0x02}, kOwn2 = {0x2D, 0xDC, 10, 0, 0, 1};
const RouterBytes kTcpPeer = {0x30, 0x39, 10, 0, 0, 2};

RouterBytes Concat(RouterBytes a, const RouterBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A sent packet taken apart for comparison. hops stays -1 when the header could not be parsed,
// which no real packet can give, since a byte shifted right by three is never negative.
struct Parsed {
  RouterBytes receiver, sender, payload;
  int hops = -1;
  RTS_UI32 headerSize = 0;
};

// Reads the packet back with the router's own RouterParseHeader, so a header that it rejects
// yields a nearly empty result and the caller's comparisons fail. The payload starts at
// headerSize, which counts the padding behind the addresses, and the hop count is the upper five
// bits of byte 1.
Parsed Parse(const RouterBytes& packet) {
  Parsed p;
  ROUTER_ADDRESS r, s;
  if (RouterParseHeader(packet.data(), static_cast<RTS_UI32>(packet.size()), &r, &s, &p.headerSize) != ERR_OK) return p;
  p.receiver = RouterAddressBytes(r);
  p.sender = RouterAddressBytes(s);
  p.payload.assign(packet.begin() + p.headerSize, packet.end());
  p.hops = packet[1] >> 3;
  return p;
}

// Fixture in which fake driver n serves the main network of instance n, so one number names both.
// Tests feed packets in through Receive and collect what a driver was given through SentBy.
class RouterParallel : public RouterRuntime {
 protected:
  void SetUp() override {
    // With the offset 8, index nibbles 8, 9 and 10 (0x8, 0x9, 0xA) name instances 0, 1 and 2. The
    // addresses in all the tables below are built on that, hence the check before anything is
    // registered.
    Start("MaxRouters=3\n0.MainNet=m0\n1.MainNet=m1\n2.MainNet=m2\n");
    ASSERT_EQ(g_router.iParallelOffset, 8);
    ASSERT_EQ(RegisterFake(0, "m0", kOwn0, 10), ERR_OK);
    ASSERT_EQ(RegisterFake(1, "m1", kOwn1, 10), ERR_OK);
    ASSERT_EQ(RegisterFake(2, "m2", kOwn2, 48, NETIF_TYPE_TCP), ERR_OK);
  }
  // The packet is taken by value because the router works on the buffer it is handed; the caller's
  // bytes stay as they were.
  void Receive(int driver, RouterBytes packet, const RouterBytes& from) {
    RouterHandleData(g_fakeDrivers[driver].ulHandle, Net(from), packet.data(), static_cast<RTS_UI32>(packet.size()), 0);
  }
  // The one packet a fake driver sent since the last call.
  Parsed SentBy(int driver, RouterBytes* pDestination = nullptr) {
    // Held by reference so that the clear at the end empties the driver's own list. Each call
    // therefore sees only what was sent since the call before, and the later checks for an empty
    // list depend on it.
    std::vector<FakeSend>& sent = g_fakeDrivers[driver].sent;
    EXPECT_EQ(sent.size(), 1u) << "driver " << driver;
    // On any other count the list is left alone and a default Parsed comes back, so the caller's
    // comparisons fail too instead of reading a missing element.
    if (sent.size() != 1) return {};
    if (pDestination) *pDestination = sent[0].receiver;
    Parsed p = Parse(sent[0].packet);
    sent.clear();
    return p;
  }
  ROUTER_INSTANCE* At(int n) { return &g_router.pInstances[n]; }
};

// Sends packets between networks of different instances and checks both addresses after the
// translation. The answers use the translated sender as their receiver, which shows that a sender
// address made by one instance leads back through it.
TEST_F(RouterParallel, UnicastsPassBetweenInstancesAndTheirAnswersComeBack) {
  struct Row {
    const char* name;
    int from;  // fake driver (= instance) it comes in on
    RouterBytes peer, receiver, sender;
    int to;
    RouterBytes destination, newReceiver, newSender;
  };
  // The nibble is the offset 8 plus the index of the instance it names. In the first row the
  // receiver 0001 9003 gives 9 - 8 = 1, so instance 1 sends to 0003; the sender 0005 came through
  // instance 0 and becomes 0002 8005, the 8 sharing a word with the 10-bit address. A 48-bit TCP
  // address leaves no such room and is preceded by the word A000 instead.
  const std::vector<Row> rows = {
      // Instance 0's address and nibble 9 into instance 1: the receiver
      // loses both, the sender gains instance 1's address and nibble 8.
      {"nibble 9 into instance 1",
       0,
       {0x00, 0x05},
       Concat(kOwn0, {0x90, 0x03}),
       {0x00, 0x05},
       1,
       {0x00, 0x03},
       {0x00, 0x03},
       Concat(kOwn1, {0x80, 0x05})},
      {"its answer: nibble 8 back into instance 0",
       1,
       {0x00, 0x03},
       Concat(kOwn1, {0x80, 0x05}),
       {0x00, 0x03},
       0,
       {0x00, 0x05},
       {0x00, 0x05},
       Concat(kOwn0, {0x90, 0x03})},
      // Instance 2 keeps its index in a word of its own.
      {"into instance 2: the nibble word goes",
       0,
       {0x00, 0x05},
       Concat(kOwn0, Concat({0xA0, 0}, kTcpPeer)),
       {0x00, 0x05},
       2,
       kTcpPeer,
       kTcpPeer,
       Concat(kOwn2, {0x80, 0x05})},
      {"out of instance 2: a zero word for its nibble",
       2,
       kTcpPeer,
       Concat(kOwn2, {0x80, 0x07}),
       kTcpPeer,
       0,
       {0x00, 0x07},
       {0x00, 0x07},
       Concat(kOwn0, Concat({0xA0, 0}, kTcpPeer))},
      {"and that answer back into instance 2",
       0,
       {0x00, 0x07},
       Concat(kOwn0, Concat({0xA0, 0}, kTcpPeer)),
       {0x00, 0x07},
       2,
       kTcpPeer,
       kTcpPeer,
       Concat(kOwn2, {0x80, 0x07})},
  };
  for (const Row& row : rows) {
    // The sender handed over as network address is the direct neighbour; here it equals the node
    // address, since each peer sits on the main network itself.
    Receive(row.from, BuildPacket({.receiver = row.receiver, .sender = row.sender, .payload = {7, 8, 9}}), row.peer);
    RouterBytes destination;
    const Parsed p = SentBy(row.to, &destination);
    EXPECT_EQ(destination, row.destination) << row.name;
    EXPECT_EQ(p.receiver, row.newReceiver) << row.name;
    EXPECT_EQ(p.sender, row.newSender) << row.name;
    EXPECT_EQ(p.payload, RouterBytes({7, 8, 9})) << row.name;
    EXPECT_EQ(p.hops, 13) << row.name;  // a hop in each instance
    // SentBy has emptied the list of the target driver, so all three must be empty now: the packet
    // went out once and on no other network.
    for (int i = 0; i < 3; i++) EXPECT_TRUE(g_fakeDrivers[i].sent.empty()) << row.name << ", driver " << i;
  }
  // For the own address of the other instance: delivered there; nibble 8
  // names instance 0 itself.
  Receive(0, BuildPacket({.receiver = Concat(kOwn0, {0x90, 0x02}), .sender = {0x00, 0x05}, .payload = {1}}),
          {0x00, 0x05});
  // The receiver 0001 8001 reduces to instance 0's own address 0001, because 8 - 8 = 0. Even this
  // way round the sender gets the prefix and arrives as 0001 8005.
  Receive(0, BuildPacket({.receiver = Concat(kOwn0, {0x80, 0x01}), .sender = {0x00, 0x05}, .payload = {2}}),
          {0x00, 0x05});
  // Take hands the deliveries over in the order of the two calls above, which is what the indexes
  // 0 and 1 rely on.
  const std::vector<RouterProbeDelivery> got = RouterProbe().Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].hRouter, Instance(1));
  EXPECT_EQ(got[0].sender, Concat(kOwn1, {0x80, 0x05}));
  EXPECT_EQ(got[1].hRouter, Instance(0));
  EXPECT_EQ(got[1].sender, Concat(kOwn0, {0x80, 0x05}));
}

// Calls RouterTranslateUnicast directly, at and just beyond each limit: the nibble, the 15 words
// an address may have, and the packet size. The result code tells a limit that was hit
// (ERR_FAILED) from relative addressing, which is not translated at all (ERR_UNAVAILABLE).
TEST_F(RouterParallel, UnicastTranslationRefusals) {
  struct Row {
    const char* name;
    int from, to;
    RTS_I32 offset;  // the first parallel-router offset for the row
    PacketFields packet;
    RTS_RESULT result;
    RouterBytes newReceiver, newSender;
  };
  // 24 bytes are 12 words and 26 bytes are 13. Instance 2 puts its three address words in front,
  // which makes 15 and 16 words. The first byte 0x01 has a free upper nibble, so the index 8 turns
  // it into 0x81 without costing a word.
  const RouterBytes twelve(24, 0x01), thirteen(26, 0x01);
  // Five words: instance 0's address, the word A000 that names instance 2, and three words for the
  // TCP peer. Only the last three are left after the translation.
  const RouterBytes toInstance2 = Concat(kOwn0, Concat({0xA0, 0}, kTcpPeer));
  // For the size rows, the 20-byte header with 488 payload bytes is a packet of 508 bytes and
  // grows to 24 + 488 = 512, which still fits. With 492 bytes the packet is exactly 512 on arrival
  // and would become 516.
  const std::vector<Row> rows = {
      {"the highest nibble, 14 + 1",
       1,
       0,
       14,
       {.receiver = Concat(kOwn1, {0xE0, 0x03}), .sender = {0x00, 0x05}},
       ERR_OK,
       {0x00, 0x03},
       Concat(kOwn0, {0xF0, 0x05})},
      {"O + S.index = 16",
       1,
       0,
       15,
       {.receiver = Concat(kOwn1, {0xF0, 0x03}), .sender = {0x00, 0x05}},
       ERR_FAILED,
       {},
       {}},
      {"relative addresses",
       0,
       1,
       8,
       {.hopsOrOffset = 0, .relative = true, .receiver = Concat(kOwn0, {0x90, 0x03}), .sender = {}},
       ERR_UNAVAILABLE,
       {},
       {}},
      {"a sender of 15 words",
       0,
       2,
       8,
       {.receiver = toInstance2, .sender = twelve},
       ERR_OK,
       kTcpPeer,
       Concat(kOwn2, Concat({0x81}, RouterBytes(twelve.begin() + 1, twelve.end())))},
      {"a sender reaching 16 words", 0, 2, 8, {.receiver = toInstance2, .sender = thirteen}, ERR_FAILED, {}, {}},
      // The nibble word alone: nothing would be left for instance 2.
      {"no receiver left", 0, 2, 8, {.receiver = Concat(kOwn0, {0xA0, 0}), .sender = {0x00, 0x05}}, ERR_FAILED, {}, {}},
      {"another instance's address",
       0,
       1,
       8,
       {.receiver = Concat(kOwn1, {0x90, 0x03}), .sender = {0x00, 0x05}},
       ERR_FAILED,
       {},
       {}},
      // 7 address words (20-byte header) become 8 (24 bytes).
      {"512 bytes",
       0,
       2,
       8,
       {.receiver = toInstance2, .sender = {0x00, 0x05, 0x00, 0x06}, .payload = RouterBytes(488, 0x5A)},
       ERR_OK,
       kTcpPeer,
       Concat(kOwn2, {0x80, 0x05, 0x00, 0x06})},
      {"beyond 512 bytes",
       0,
       2,
       8,
       {.receiver = toInstance2, .sender = {0x00, 0x05, 0x00, 0x06}, .payload = RouterBytes(492, 0x5A)},
       ERR_FAILED,
       {},
       {}},
  };
  for (const Row& row : rows) {
    const RouterBytes packet = BuildPacket(row.packet);
    // The packet must be valid before the translation, so that a refusal comes from what the
    // translation adds and not from the input.
    ASSERT_LE(packet.size(), ROUTER_MAX_PACKET_SIZE) << row.name;
    ROUTER_ADDRESS receiver, sender;
    RTS_UI32 headerSize = 0;
    ASSERT_EQ(RouterParseHeader(packet.data(), static_cast<RTS_UI32>(packet.size()), &receiver, &sender, &headerSize),
              ERR_OK)
        << row.name;
    // The offset is global state of the router. It is put back right after the call, before the
    // loop can leave the row through continue or a failed ASSERT.
    g_router.iParallelOffset = row.offset;
    ROUTER_TRANSLATION out;
    // A recognisable fill: a field that the translation leaves unwritten does not pass for a
    // correct zero in the comparisons below.
    memset(&out, 0xEE, sizeof out);
    EXPECT_EQ(RouterTranslateUnicast(At(row.from), At(row.to), packet.data(), static_cast<RTS_UI32>(packet.size()),
                                     headerSize, receiver, sender, &out),
              row.result)
        << row.name;
    g_router.iParallelOffset = 8;
    // After a refusal only the result code is checked, not the contents of out.
    if (row.result != ERR_OK) continue;
    ASSERT_LE(out.ulSize, ROUTER_MAX_PACKET_SIZE) << row.name;
    const Parsed p = Parse(RouterBytes(out.abyPacket, out.abyPacket + out.ulSize));
    EXPECT_EQ(p.receiver, row.newReceiver) << row.name;
    EXPECT_EQ(p.sender, row.newSender) << row.name;
    EXPECT_EQ(p.payload, row.packet.payload) << row.name;
    // The addresses and the header size are checked twice, once parsed from the new bytes and once
    // as reported in the structure, so the two cannot drift apart.
    EXPECT_EQ(p.headerSize, out.ulHeaderSize) << row.name;
    EXPECT_EQ(RouterAddressBytes(out.receiver), row.newReceiver) << row.name;
    EXPECT_EQ(RouterAddressBytes(out.sender), row.newSender) << row.name;
  }

  // Routed, a refused translation drops the packet (no route).
  RouterBytes beyond =
      BuildPacket({.receiver = toInstance2, .sender = {0x00, 0x05, 0x00, 0x06}, .payload = RouterBytes(492, 0x5A)});
  ROUTER_ADDRESS receiver, sender;
  RTS_UI32 headerSize = 0;
  ASSERT_EQ(RouterParseHeader(beyond.data(), static_cast<RTS_UI32>(beyond.size()), &receiver, &sender, &headerSize),
            ERR_OK);
  {
    // RouterProcessPacket is entered with the router lock held. The block ends the lock's scope
    // before the drivers are looked at.
    SysSemScope lock(g_router.hLock);
    EXPECT_EQ(RouterProcessPacket(At(0), nullptr, receiver, sender, NET_ADDRESS{}, beyond.data(),
                                  static_cast<RTS_UI32>(beyond.size()), headerSize, 0),
              ERR_NET_PACKET_REFUSED);
  }
  for (int i = 0; i < 3; i++) EXPECT_TRUE(g_fakeDrivers[i].sent.empty());
}

// Follows broadcasts through the three values of iParallelRouting: 2 passes on only those made by
// this node, 1 received ones as well, 0 none.
TEST_F(RouterParallel, BroadcastsOfThisNodeReachTheOtherInstancesNetworks) {
  // "EnableParallelRouting" 2 (the default): a broadcast from a network
  // stays in its instance.
  Receive(
      0,
      BuildPacket({.headerWords = 4, .hopsOrOffset = 5, .service = 3, .sender = {0x00, 0x05}, .broadcastId = 0x4711}),
      {0x00, 0x05});
  EXPECT_EQ(RouterProbe().Take().size(), 1u);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(g_fakeDrivers[i].sent.empty()) << "driver " << i;

  // One of this node: on instance 0's network as it is, on the others'
  // translated, with the same broadcast id.
  const RTS_UI8 data[] = {1, 2, 3, 4};
  ASSERT_EQ(RouterSend(Instance(0), Absolute({}), ROUTER_SERVICE_NAME_REQUEST, 0, 1, data, 4, 0), ERR_OK);
  EXPECT_EQ(RouterProbe().Take().size(), 1u);  // delivered once, in instance 0
  // Both packets are copied out first, because SentBy clears the lists they are in.
  const RouterBytes original = g_fakeDrivers[0].sent.at(0).packet;
  const RouterBytes copy = g_fakeDrivers[1].sent.at(0).packet;
  EXPECT_EQ(SentBy(0).sender, kOwn0);
  // Starts non-empty, so that the check for an empty destination proves SentBy has stored one.
  RouterBytes destination = {1};
  const Parsed sent1 = SentBy(1, &destination);
  EXPECT_TRUE(destination.empty());  // the broadcast of that network
  EXPECT_TRUE(sent1.receiver.empty());
  // Instance 0's own address 0001 takes the nibble 8 + 0 and becomes 8001 behind the address of
  // instance 1.
  EXPECT_EQ(sent1.sender, Concat(kOwn1, {0x80, 0x01}));
  EXPECT_EQ(sent1.payload, RouterBytes(data, data + 4));
  // The low three bits of byte 1 give the fixed header in words. With 4 it is eight bytes long and
  // carries the broadcast id in bytes 6 and 7. The id has to survive the translation, as it is
  // what loop detection recognises a repetition by.
  EXPECT_EQ(copy[1] & 7, 4);
  EXPECT_EQ(copy[6], original[6]);
  EXPECT_EQ(copy[7], original[7]);
  EXPECT_EQ(SentBy(2).sender, Concat(kOwn2, {0x80, 0x01}));

  // From instance 2, whose nibble needs a word of its own.
  ASSERT_EQ(RouterSend(Instance(2), Absolute({}), ROUTER_SERVICE_NAME_REQUEST, 0, 1, data, 4, 0), ERR_OK);
  // The three words of kOwn2 are fully used, so the nibble 8 + 2 = 0xA travels in the word A000
  // between the two addresses.
  EXPECT_EQ(SentBy(0).sender, Concat(kOwn0, Concat({0xA0, 0}, kOwn2)));
  EXPECT_EQ(SentBy(1).sender, Concat(kOwn1, Concat({0xA0, 0}, kOwn2)));
  EXPECT_EQ(SentBy(2).sender, kOwn2);
  // Discards the local delivery of the second broadcast.
  RouterProbe().Take();

  // "EnableParallelRouting" 1: received broadcasts pass too; 0: none.
  g_router.iParallelRouting = 1;
  Receive(
      0,
      BuildPacket({.headerWords = 4, .hopsOrOffset = 5, .service = 3, .sender = {0x00, 0x05}, .broadcastId = 0x4712}),
      {0x00, 0x05});
  EXPECT_TRUE(g_fakeDrivers[0].sent.empty());  // not back where it came from
  EXPECT_EQ(SentBy(1).sender, Concat(kOwn1, {0x80, 0x05}));
  EXPECT_EQ(SentBy(2).sender, Concat(kOwn2, {0x80, 0x05}));
  g_router.iParallelRouting = 0;
  // (An id made in the same millisecond as the first one would be taken
  // for a repetition.)
  for (ROUTER_LOOP_ENTRY& e : g_router.aLoop) e.usBroadcastId = 0;
  ASSERT_EQ(RouterSend(Instance(0), Absolute({}), ROUTER_SERVICE_NAME_REQUEST, 0, 1, data, 4, 0), ERR_OK);
  // The broadcast still goes out on the network of its own instance; the setting governs only the
  // passage to the others.
  EXPECT_EQ(g_fakeDrivers[0].sent.size(), 1u);
  EXPECT_TRUE(g_fakeDrivers[1].sent.empty());
  EXPECT_TRUE(g_fakeDrivers[2].sent.empty());
}

// The same limits for RouterTranslateBroadcast. There is no receiver to shorten, so the packet can
// only grow by the address put in front of the sender.
TEST_F(RouterParallel, BroadcastTranslationRefusals) {
  struct Row {
    const char* name;
    int from, to;
    RTS_I32 offset;
    PacketFields packet;
    RTS_RESULT result;
  };
  // In the size row the header is 8 + 2 = 10 bytes, padded to 12, and 500 payload bytes fill the
  // 512 exactly. Instance 2 adds three address words, the header becomes 16 bytes and the packet
  // would need 516. The senders of 24 and 26 bytes reach 3 + 12 = 15 and 3 + 13 = 16 words.
  const std::vector<Row> rows = {
      {"O + S.index = 16",
       1,
       0,
       15,
       {.headerWords = 4, .service = 3, .sender = {0x00, 0x05}, .broadcastId = 1},
       ERR_FAILED},
      {"relative addresses",
       0,
       1,
       8,
       {.headerWords = 4, .relative = true, .service = 3, .sender = {0x00, 0x05}, .broadcastId = 1},
       ERR_UNAVAILABLE},
      {"a sender reaching 16 words",
       0,
       2,
       8,
       {.headerWords = 4, .service = 3, .sender = RouterBytes(26, 1), .broadcastId = 1},
       ERR_FAILED},
      {"a sender of 15 words",
       0,
       2,
       8,
       {.headerWords = 4, .service = 3, .sender = RouterBytes(24, 1), .broadcastId = 1},
       ERR_OK},
      {"beyond 512 bytes",
       0,
       2,
       8,
       {.headerWords = 4, .service = 3, .sender = {0x00, 0x05}, .broadcastId = 1, .payload = RouterBytes(500, 0)},
       ERR_FAILED},
  };
  for (const Row& row : rows) {
    const RouterBytes packet = BuildPacket(row.packet);
    ROUTER_ADDRESS receiver, sender;
    RTS_UI32 headerSize = 0;
    ASSERT_EQ(RouterParseHeader(packet.data(), static_cast<RTS_UI32>(packet.size()), &receiver, &sender, &headerSize),
              ERR_OK)
        << row.name;
    g_router.iParallelOffset = row.offset;
    ROUTER_TRANSLATION out;
    EXPECT_EQ(RouterTranslateBroadcast(At(row.from), At(row.to), packet.data(), static_cast<RTS_UI32>(packet.size()),
                                       headerSize, receiver, sender, &out),
              row.result)
        << row.name;
    g_router.iParallelOffset = 8;
  }
}

}  // namespace
