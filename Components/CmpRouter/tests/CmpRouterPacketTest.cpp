// The router packet header: parsing with its refusals, admission, building
// of unicast and broadcast headers, and the broadcast id.
#include "CmpChecksum.h"
#include "RouterTestSupport.h"

namespace {

// Checks router packet headers byte by byte in both directions: tables of packets go through
// RouterParseHeader and RouterAdmitPacket, and the header builders write into local buffers whose
// bytes are compared. The parser and admission tests need no runtime, while the RouterHeaders
// tests register a fake driver first, because the sender words come from the instance's own
// address. One test parses a built header again, so that builder and parser are held to the same
// layout. The last test pins the broadcast id, including its replacement for a zero checksum.
struct ParseCase {
  const char* name;
  RouterBytes packet;
  RTS_RESULT result;
  RTS_UI32 headerSize;
  RTS_UI32 receiverWords, senderWords;
  RTS_UI32 type;
  RTS_I32 receiverOffset;
};

// Appends zero bytes up to size; a size below the current length would cut the packet instead.
RouterBytes Pad(RouterBytes b, size_t size) {
  b.resize(size, 0);
  return b;
}

TEST(RouterParseHeader, WellFormedAndMalformedHeaders) {
  // Six bytes with no address words: the header size rounds up from 6 to 8, so this packet is too
  // short for its own padding until Pad lengthens it.
  const RouterBytes emptyAbsolute = {0xC5, 0x03, 0x00, 3, 0, 0x00};
  const RouterBytes threeAndThree = BuildPacket({.receiver = {1, 2, 3, 4, 5, 6}, .sender = {7, 8, 9, 10, 11, 12}});
  // The rows sit on both sides of each limit. With 0xFF in the address length byte the size is 6 +
  // 2 * (15 + 15) = 66, padded to 68, so 67 bytes are refused although both addresses would fit.
  // In the relative rows the offset is the upper five bits of byte 1: 0xFB gives 31, read as -1,
  // and 0x13 gives 2.
  const std::vector<ParseCase> cases = {
      {"header size rounds up past a 6-byte packet", emptyAbsolute, ERR_FAILED, 0, 0, 0, 0, 0},
      {"the same header in 8 bytes", Pad(emptyAbsolute, 8), ERR_OK, 8, 0, 0, AT_ABSOLUTE, 0},
      {"below 6 bytes", {0xC5, 0x03, 0, 3, 0}, ERR_FAILED, 0, 0, 0, 0, 0},
      {"above 512 bytes", Pad(emptyAbsolute, 513), ERR_FAILED, 0, 0, 0, 0, 0},
      {"exactly 512 bytes", Pad(emptyAbsolute, 512), ERR_OK, 8, 0, 0, AT_ABSOLUTE, 0},
      {"other protocol id", Pad({0xC6, 0x03, 0, 3, 0, 0}, 8), ERR_FAILED, 0, 0, 0, 0, 0},
      {"header length of 2 words", Pad({0xC5, 0x02, 0, 3, 0, 0}, 8), ERR_FAILED, 0, 0, 0, 0, 0},
      {"header length of 0 words", Pad({0xC5, 0x00, 0, 3, 0, 0}, 8), ERR_FAILED, 0, 0, 0, 0, 0},
      {"3 + 3 words padded to 20", threeAndThree, ERR_OK, 20, 3, 3, AT_ABSOLUTE, 0},
      {"addresses run past the packet", RouterBytes(threeAndThree.begin(), threeAndThree.begin() + 18), ERR_FAILED, 0,
       0, 0, 0, 0},
      {"15 + 15 words in 68 bytes", Pad({0xC5, 0x03, 0, 3, 0, 0xFF}, 68), ERR_OK, 68, 15, 15, AT_ABSOLUTE, 0},
      {"15 + 15 words in 67 bytes", Pad({0xC5, 0x03, 0, 3, 0, 0xFF}, 67), ERR_FAILED, 0, 0, 0, 0, 0},
      {"relative offset 11111 is -1", Pad({0xC5, 0xFB, 0x10, 64, 0, 0x11}, 12), ERR_OK, 12, 1, 1, AT_RELATIVE, -1},
      {"relative offset 00010 is 2", Pad({0xC5, 0x13, 0x10, 64, 0, 0x03}, 12), ERR_OK, 12, 3, 0, AT_RELATIVE, 2},
      {"broadcast header of 4 words", Pad({0xC5, 0x7C, 0, 3, 0, 0x20, 0x12, 0x34}, 12), ERR_OK, 12, 0, 2, AT_ABSOLUTE,
       0},
      {"header length 7 words", Pad({0xC5, 0x07, 0, 3, 0, 0x00}, 16), ERR_OK, 16, 0, 0, AT_ABSOLUTE, 0},
  };
  for (const ParseCase& c : cases) {
    ROUTER_ADDRESS receiver = {}, sender = {};
    RTS_UI32 headerSize = 0;
    EXPECT_EQ(
        RouterParseHeader(c.packet.data(), static_cast<RTS_UI32>(c.packet.size()), &receiver, &sender, &headerSize),
        c.result)
        << c.name;
    // For a refused packet the parser leaves its outputs unwritten, so the zeros in those rows are
    // mere fillers and are not compared.
    if (c.result != ERR_OK) continue;
    EXPECT_EQ(headerSize, c.headerSize) << c.name;
    EXPECT_EQ(receiver.nLength, c.receiverWords) << c.name;
    EXPECT_EQ(sender.nLength, c.senderWords) << c.name;
    EXPECT_EQ(receiver.type, c.type) << c.name;
    EXPECT_EQ(sender.type, c.type) << c.name;
    EXPECT_EQ(receiver.iRelativeOffset, c.receiverOffset) << c.name;
    // Both addresses share one offset field; the sender gets it negated, so a receiver offset of 2
    // goes with a sender offset of -2.
    EXPECT_EQ(sender.iRelativeOffset, -c.receiverOffset) << c.name;
    const RTS_UI8* receiverAt = reinterpret_cast<const RTS_UI8*>(receiver.pAddress);
    // The addresses are views into the packet, not copies. They start after the header length
    // given in byte 1: for 0x7C that is 4 words, so byte 8 and not byte 6.
    EXPECT_EQ(receiverAt, c.packet.data() + 2 * (c.packet[1] & 7)) << c.name;
    EXPECT_EQ(reinterpret_cast<const RTS_UI8*>(sender.pAddress), receiverAt + 2 * c.receiverWords) << c.name;
  }
  ROUTER_ADDRESS a, b;
  // The header size pointer is optional, so the null passed for it is not what causes these three
  // refusals.
  EXPECT_EQ(RouterParseHeader(nullptr, 8, &a, &b, nullptr), ERR_PARAMETER);
  EXPECT_EQ(RouterParseHeader(threeAndThree.data(), 20, nullptr, &b, nullptr), ERR_PARAMETER);
  EXPECT_EQ(RouterParseHeader(threeAndThree.data(), 20, &a, nullptr, nullptr), ERR_PARAMETER);
}

TEST(RouterAdmitPacket, ByAddressTypeLengthServiceAndHops) {
  struct Case {
    const char* name;
    PacketFields fields;
    bool admitted;
  };
  const RouterBytes one = {0, 1}, three = {1, 2, 3, 4, 5, 6};
  // Each refused row differs from an admitted one in little: the name answer shows that hop count
  // 1 does not help a service outside the address protocol. The relative notification is admitted
  // with offset 1 and one receiver word, since all words are then passed, and refused with offset
  // 0.
  const std::vector<Case> cases = {
      {"unicast", {.receiver = three, .sender = three}, true},
      {"empty sender", {.receiver = three}, false},
      {"name request broadcast", {.hopsOrOffset = 7, .service = 3, .sender = three}, true},
      {"channel broadcast", {.hopsOrOffset = 7, .service = 64, .sender = three}, false},
      {"name answer broadcast", {.hopsOrOffset = 1, .service = 4, .sender = three}, false},
      {"address request to neighbours, hop 1", {.hopsOrOffset = 1, .service = 1, .sender = three}, true},
      {"address request to neighbours, hop 2", {.hopsOrOffset = 2, .service = 1, .sender = three}, false},
      {"address notification, hop 1", {.hopsOrOffset = 1, .service = 2, .sender = three}, true},
      {"address notification, hop 0", {.hopsOrOffset = 0, .service = 2, .sender = three}, false},
      {"relative notification at its node",
       {.hopsOrOffset = 1, .relative = true, .service = 2, .receiver = one, .sender = one},
       true},
      {"relative notification on its way",
       {.hopsOrOffset = 0, .relative = true, .service = 2, .receiver = one, .sender = {}},
       false},
      {"relative channel packet",
       {.hopsOrOffset = 1, .relative = true, .service = 64, .receiver = one, .sender = one},
       false},
  };
  for (const Case& c : cases) {
    const RouterBytes packet = BuildPacket(c.fields);
    ROUTER_ADDRESS receiver, sender;
    // An assertion that ends the test, because receiver and sender stay uninitialised when the
    // parse fails.
    ASSERT_EQ(RouterParseHeader(packet.data(), static_cast<RTS_UI32>(packet.size()), &receiver, &sender, nullptr),
              ERR_OK)
        << c.name;
    EXPECT_EQ(RouterAdmitPacket(packet.data(), receiver, sender) != 0, c.admitted) << c.name;
  }
}

// The plain header has 6 bytes and the broadcast one 8. So 6 words give 6 + 12 = 18, padded to 20,
// and 3 words behind the broadcast header give 8 + 6 = 14, padded to 16.
TEST(CalculateHeaderSize, AddressWordsPaddedToFour) {
  EXPECT_EQ(CalculateHeaderSizeByAddressLength(0, sizeof(ROUTERPKGHEADER)), 8u);
  EXPECT_EQ(CalculateHeaderSizeByAddressLength(1, sizeof(ROUTERPKGHEADER)), 8u);
  EXPECT_EQ(CalculateHeaderSizeByAddressLength(6, sizeof(ROUTERPKGHEADER)), 20u);
  EXPECT_EQ(CalculateHeaderSizeByAddressLength(2, sizeof(ROUTERPKGHEADER2)), 12u);
  EXPECT_EQ(CalculateHeaderSizeByAddressLength(3, sizeof(ROUTERPKGHEADER2)), 16u);
}

// Fixture with one registered main network. Its six-byte driver address becomes the own address,
// whose bytes A1 to A6 the tests look for as the sender.
class RouterHeaders : public RouterRuntime {
 protected:
  void SetUp() override {
    Start();
    // Instance 0's own address: 3 words.
    ASSERT_EQ(RegisterFake(0, "main", {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}, 48, NETIF_TYPE_TCP), ERR_OK);
  }
};

TEST_F(RouterHeaders, AbsoluteHeaderCarriesBothAddressesAndPadding) {
  const RouterBytes receiverWords = {1, 2, 3, 4, 5, 6};
  RTS_UI8 buffer[ROUTER_MAX_PACKET_SIZE];
  // The filler differs from zero, so the two padding bytes compared below must have been written
  // by InitializeHeader.
  memset(buffer, 0xEE, sizeof buffer);
  RTS_UI32 headerSize = 0;
  ROUTER_ADDRESS sender = {};
  ASSERT_EQ(InitializeHeader(buffer, Instance(0), Absolute(receiverWords), 64, 7, 1, &headerSize, &sender), ERR_OK);
  // Byte 1 holds hop count 15 above the header length of 3 words, and 0x33 stands for 3 sender
  // words in the high nibble and 3 receiver words in the low one.
  const RouterBytes expected = {0xC5, 15 << 3 | 3, 0x40, 64,   7,    0x33, 1,    2,    3, 4,
                                5,    6,           0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0, 0};
  EXPECT_EQ(RouterBytes(buffer, buffer + headerSize), expected);
  EXPECT_EQ(sender.type, AT_ABSOLUTE);
  EXPECT_EQ(sender.nLength, 3u);
  // The sender follows 6 header bytes and 6 receiver bytes, and the returned address points into
  // the buffer, which must outlive it.
  EXPECT_EQ(reinterpret_cast<const RTS_UI8*>(sender.pAddress), buffer + 12);
  EXPECT_EQ(CalculateHeaderSize(Instance(0), Absolute(receiverWords), sizeof(ROUTERPKGHEADER)), 20u);

  // What was built parses back to the same addresses.
  ROUTER_ADDRESS r, s;
  RTS_UI32 parsed = 0;
  ASSERT_EQ(RouterParseHeader(buffer, headerSize, &r, &s, &parsed), ERR_OK);
  EXPECT_EQ(parsed, headerSize);
  EXPECT_EQ(RouterAddressBytes(r), receiverWords);
  EXPECT_EQ(RouterAddressBytes(s), RouterBytes({0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));
}

// With offset 2 the first two of five receiver words are left out and the offset is written as 0.
// That leaves 6 + 2 * 3 = 12 bytes, which need no padding.
TEST_F(RouterHeaders, RelativeReceiverDropsWordsBeforeItsOffset) {
  const RouterBytes words = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
  RTS_UI8 buffer[ROUTER_MAX_PACKET_SIZE];
  RTS_UI32 headerSize = 0;
  ROUTER_ADDRESS sender = {};
  ROUTER_ADDRESS receiver = {AT_RELATIVE, 2, 5, reinterpret_cast<const RTS_UI16*>(words.data())};
  ASSERT_EQ(InitializeHeader(buffer, Instance(0), receiver, 64, 0, 1, &headerSize, &sender), ERR_OK);
  EXPECT_EQ(buffer[1], 3);  // offset 0, header length 3
  EXPECT_EQ(buffer[2], 0x40 | ROUTER_FLAG_RELATIVE);
  EXPECT_EQ(buffer[5], 0x03);  // 3 receiver words, no sender
  EXPECT_EQ(RouterBytes(buffer + 6, buffer + 12), RouterBytes({3, 3, 4, 4, 5, 5}));
  EXPECT_EQ(headerSize, 12u);

  // One past the five receiver words, so there is no word left for the offset to point at.
  receiver.iRelativeOffset = 6;
  EXPECT_EQ(InitializeHeader(buffer, Instance(0), receiver, 64, 0, 1, &headerSize, &sender),
            ERR_NET_OFFSET_BEYOND_ADDRESS);

  // A negative offset sends that many of the own address's last words.
  receiver = {AT_RELATIVE, -2, 1, reinterpret_cast<const RTS_UI16*>(words.data())};
  ASSERT_EQ(InitializeHeader(buffer, Instance(0), receiver, 64, 0, 1, &headerSize, &sender), ERR_OK);
  EXPECT_EQ(buffer[1] >> 3, 0x1E);  // -2 in five bits
  // Two sender words and one receiver word. The receiver fills bytes 6 and 7, so the sender starts
  // at byte 8 with the last two of the three own words.
  EXPECT_EQ(buffer[5], 0x21);
  EXPECT_EQ(RouterBytes(buffer + 8, buffer + 12), RouterBytes({0xA3, 0xA4, 0xA5, 0xA6}));
  EXPECT_EQ(sender.type, AT_RELATIVE);
  // The mirror image of the receiver's -2, by the same rule RouterParseHeader follows.
  EXPECT_EQ(sender.iRelativeOffset, 2);
  EXPECT_EQ(sender.nLength, 2u);
  EXPECT_EQ(headerSize, 12u);
  // More own words than the node has.
  receiver.iRelativeOffset = -4;
  // The own address has 3 words, so 4 of them cannot be sent.
  EXPECT_EQ(InitializeHeader(buffer, Instance(0), receiver, 64, 0, 1, &headerSize, &sender),
            ERR_NET_OFFSET_BEYOND_ADDRESS);
  // More receiver words than a header holds.
  const RouterBytes sixteen(32, 1);
  // The word count has four bits in the header, so 15 is the largest that fits.
  EXPECT_EQ(InitializeHeader(buffer, Instance(0), Absolute(sixteen), 64, 0, 1, &headerSize, &sender), ERR_PARAMETER);
}

TEST_F(RouterHeaders, BroadcastHeaderSizesAndId) {
  RTS_UI8 buffer[ROUTER_MAX_PACKET_SIZE];
  RTS_UI32 headerSize = 0;
  ROUTER_ADDRESS sender = {};
  ASSERT_EQ(InitializeBroadcastHeader(buffer, Instance(0), 3, 0, 1, &headerSize, &sender), ERR_OK);
  EXPECT_EQ(headerSize, 16u);  // 8 + 6 + 2 padding
  EXPECT_EQ(buffer[0], 0xC5);
  EXPECT_EQ(buffer[1], 15 << 3 | 4);
  EXPECT_EQ(buffer[2], 0x40);
  EXPECT_EQ(buffer[3], 3);
  // Three sender words and no receiver; the empty receiver is what RouterAdmitPacket takes as a
  // broadcast.
  EXPECT_EQ(buffer[5], 0x30);
  // The id sits in bytes 6 and 7, the word that makes this header 4 words long.
  // RouterBroadcastIdAt derives ids from a time, so no fixed value is expected here.
  EXPECT_NE(buffer[6] << 8 | buffer[7], 0);
  EXPECT_EQ(RouterBytes(buffer + 8, buffer + 16), RouterBytes({0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0, 0}));
  EXPECT_EQ(reinterpret_cast<const RTS_UI8*>(sender.pAddress), buffer + 8);

  // A 4-byte driver address gives a 2-word own address and a 12-byte header.
  ASSERT_EQ(RouterUnregisterNetworkInterface(g_fakeDrivers[0].ulHandle), ERR_OK);
  ASSERT_EQ(RegisterFake(1, "second", {0xB1, 0xB2, 0xB3, 0xB4}, 32), ERR_OK);
  RTS_HANDLE second = nullptr;
  // The test does not assume which instance took the new driver. Driver 0 was unregistered before,
  // so the registered main network found here is that of driver 1.
  for (RTS_I32 n = 0; n < g_router.iInstances; n++)
    if (g_router.pInstances[n].mainNet.bRegistered) second = Instance(n);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(InitializeBroadcastHeader(buffer, second, 3, 0, 1, &headerSize, &sender), ERR_OK);
  // 8 + 2 * 2 = 12 is already a multiple of four, so no padding follows.
  EXPECT_EQ(headerSize, 12u);
  EXPECT_EQ(buffer[5], 0x20);
}

TEST(RouterBroadcastId, CrcOfTimeAndOwnAddressNeverZero) {
  NODEADDRESS own = {};
  own.nLength = 2;
  const RTS_UI8 bytes[4] = {0x12, 0x34, 0x56, 0x78};
  memcpy(own.address, bytes, 4);
  // The CRC-16 of a time block and the address; find a time that gives 0.
  auto crcAt = [&](RTS_UI32 t) {
    // The time goes in lowest byte first, followed by the address bytes in the order they are
    // stored.
    const RTS_UI8 block[8] = {static_cast<RTS_UI8>(t),
                              static_cast<RTS_UI8>(t >> 8),
                              static_cast<RTS_UI8>(t >> 16),
                              static_cast<RTS_UI8>(t >> 24),
                              0x12,
                              0x34,
                              0x56,
                              0x78};
    return CRC16Update(CRC16Init(), block, sizeof block);
  };
  // This holds only while the checksum for time 1000 is not zero, since a zero would be replaced.
  EXPECT_EQ(RouterBroadcastIdAt(1000, &own), crcAt(1000));
  RTS_UI32 zeroAt = 0;
  // The search starts at 1 because zeroAt == 0 means that nothing has been found yet; it stops at
  // the first match.
  for (RTS_UI32 t = 1; t < 0x1000000 && zeroAt == 0; t++)
    if (crcAt(t) == 0) zeroAt = t;
  ASSERT_NE(zeroAt, 0u);
  // The replacement is the low half of the time with its lowest bit set, so it cannot be zero: a
  // low half of 0x1234 gives 0x1235, and 0 gives 1.
  EXPECT_EQ(RouterBroadcastIdAt(zeroAt, &own), (zeroAt & 0xFFFF) | 1);
}

}  // namespace
