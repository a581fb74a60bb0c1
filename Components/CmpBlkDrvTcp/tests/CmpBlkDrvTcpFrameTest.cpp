// Framing steps and the address correction, without sockets.
#include "BlkDrvTcpTestSupport.h"

namespace {

// Feeds a byte stream into a receive buffer in pieces of the given sizes,
// taking no more than the frame wants, as the driver does; the states seen
// after each piece and the frames completed.
struct Fed {
  // One state per read, not per piece: a piece that spans a header and a body is taken in several
  // reads and adds a state for each.
  std::vector<BLKDRVTCP_FRAME_STATE> states;
  std::vector<RouterBytes> frames;
};

// Ends early at a refused header, so the refusal is the last state and the rest of the stream
// stays unread, much as a connection is given up once its framing is lost.
Fed Feed(const RouterBytes& stream, const std::vector<size_t>& pieces) {
  Fed fed;
  RTS_UI8 buffer[BLKDRVTCP_MAX_FRAME_SIZE];
  RTS_I32 fill = 0;
  size_t at = 0;
  for (size_t piece : pieces) {
    size_t left = piece;
    while (left > 0 && at < stream.size()) {
      const RTS_UI32 wanted = BlkDrvTcpFrameWanted(buffer, fill);
      // With nothing wanted the loop would take zero bytes and never advance.
      if (wanted == 0) return fed;
      // Three limits apply: the piece, the frame and the stream. For pieces 3, 5, 9, 1, 600 over
      // frames of 17 and 520 bytes the reads are 3, 5, 9, then 1, 7 and 512; the last piece is cut
      // at the header's end and again at the stream's end.
      const size_t take = std::min<size_t>({left, wanted, stream.size() - at});
      memcpy(buffer + fill, stream.data() + at, take);
      fill += static_cast<RTS_I32>(take);
      at += take;
      left -= take;
      const BLKDRVTCP_FRAME_STATE state = BlkDrvTcpFrameCheck(buffer, fill);
      fed.states.push_back(state);
      if (state == BLKDRVTCP_FRAME_COMPLETE) {
        fed.frames.emplace_back(buffer, buffer + fill);
        // The buffer is reused from its start; the next frame's header is asked for afresh.
        fill = 0;
      } else if (state != BLKDRVTCP_FRAME_INCOMPLETE) {
        return fed;
      }
    }
  }
  return fed;
}

TEST(BlkDrvTcpFrame, HeaderChecksAndReassemblyInAnySplit) {
  // Framing does not look inside a packet, so filler bytes will do. The two sizes give frames of
  // 17 and 520 bytes, the second being the largest allowed.
  const RouterBytes first = Frame(RouterBytes(9, 0x11));
  const RouterBytes second = Frame(RouterBytes(512, 0x22));
  const RouterBytes both = Cat(first, second);
  // The splits are the whole stream at once, single bytes, cuts inside both headers, and cuts
  // exactly between header and body.
  for (const std::vector<size_t>& pieces : {std::vector<size_t>{both.size()}, std::vector<size_t>(both.size(), 1),
                                            std::vector<size_t>{3, 5, 9, 1, 600}, std::vector<size_t>{8, 9, 8, 512}}) {
    const Fed fed = Feed(both, pieces);
    ASSERT_EQ(fed.frames.size(), 2u);
    EXPECT_EQ(fed.frames[0], first);
    EXPECT_EQ(fed.frames[1], second);
  }

  struct Case {
    const char* name;
    RouterBytes stream;
    BLKDRVTCP_FRAME_STATE last;
  };
  // Each stream ends at the header or before it, so the last state shows the header check alone.
  // Length 9 is the smallest valid one and still lacks its one packet byte; the seven zero bytes
  // stay incomplete although their magic is already wrong.
  const std::vector<Case> cases = {
      {"wrong magic", Cat(Le32(0x00000000), Le32(20)), BLKDRVTCP_FRAME_BAD_MAGIC},
      {"magic in the other byte order", Cat(Le32(0x000117E8), Le32(20)), BLKDRVTCP_FRAME_BAD_MAGIC},
      {"length 8", Cat(Le32(BLKDRVTCP_MAGIC), Le32(8)), BLKDRVTCP_FRAME_BAD_LENGTH},
      {"length 521", Cat(Le32(BLKDRVTCP_MAGIC), Le32(521)), BLKDRVTCP_FRAME_BAD_LENGTH},
      {"length 0", Cat(Le32(BLKDRVTCP_MAGIC), Le32(0)), BLKDRVTCP_FRAME_BAD_LENGTH},
      {"length all ones", Cat(Le32(BLKDRVTCP_MAGIC), Le32(0xFFFFFFFF)), BLKDRVTCP_FRAME_BAD_LENGTH},
      {"header only", Cat(Le32(BLKDRVTCP_MAGIC), Le32(9)), BLKDRVTCP_FRAME_INCOMPLETE},
      {"seven bytes", RouterBytes(7, 0), BLKDRVTCP_FRAME_INCOMPLETE},
  };
  for (const Case& c : cases) {
    // Single bytes make the verdict fall on the eighth byte, with incomplete states before it.
    const Fed fed = Feed(c.stream, std::vector<size_t>(c.stream.size(), 1));
    ASSERT_FALSE(fed.states.empty()) << c.name;
    EXPECT_EQ(fed.states.back(), c.last) << c.name;
    EXPECT_TRUE(fed.frames.empty()) << c.name;
  }
  // A refused header asks for no more bytes.
  const RouterBytes bad = Cat(Le32(BLKDRVTCP_MAGIC), Le32(100000));
  EXPECT_EQ(BlkDrvTcpFrameWanted(bad.data(), 8), 0u);
}

TEST(BlkDrvTcpFrame, WritingFramesOfAllowedSizes) {
  RTS_UI8 buffer[BLKDRVTCP_MAX_FRAME_SIZE];
  const RouterBytes packet(512, 7);
  EXPECT_EQ(BlkDrvTcpFrameWrite(buffer, packet.data(), 512), 520u);
  // The magic goes out low byte first like the length, whose 520 becomes 08 02 00 00.
  EXPECT_EQ(RouterBytes(buffer, buffer + 8), Cat(RouterBytes({0x00, 0x01, 0x17, 0xE8}), Le32(520)));
  // 513 + 8 would be 521, one more than a receiver accepts.
  EXPECT_EQ(BlkDrvTcpFrameWrite(buffer, packet.data(), 513), 0u);
  EXPECT_EQ(BlkDrvTcpFrameWrite(buffer, packet.data(), 0), 0u);
  EXPECT_EQ(BlkDrvTcpFrameWrite(buffer, nullptr, 4), 0u);
}

TEST(BlkDrvTcpFrame, OnlyAClientsPacketOpensAConnection) {
  // Addresses are a port, high byte first, and an IPv4 address: 0x2D 0xDC is port 11740, 0x30 0x39
  // is 12345.
  const RouterBytes to = {0x2D, 0xDC, 127, 0, 0, 1}, from = {0x30, 0x39, 10, 0, 0, 7};
  // The same channel-layer packet behind the prefix value.
  RouterBytes prefixed = Packet(to, from, {0, 1, 3, 0x80, 5, 0});
  // The flag turns the leading 0, 1 of the payload into the prefix, so the packet examined starts
  // at 3, 0x80. Without skipping two bytes the check would look at 0, 1 instead.
  prefixed[2] |= ROUTER_FLAG_PREFIX;
  RouterBytes prefixedServer = Packet(to, from, {0, 1, 3, 0, 5, 0});
  prefixedServer[2] |= ROUTER_FLAG_PREFIX;
  struct Case {
    const char* name;
    RouterBytes packet;
    bool opens;
  };
  // In the client and server pairs for data and keep-alive, the 0x80 bit of the second byte
  // differs; in the open and close pairs the first byte does, 0xC3 against 0x83 and 0xC4 against
  // 0x84.
  const std::vector<Case> cases = {
      {"address request", Packet(to, from, {}, ROUTER_SERVICE_ADDRESS_REQUEST), true},
      {"name-service request", Packet(to, from, {1, 2, 3, 4}, ROUTER_SERVICE_NAME_REQUEST), true},
      {"data block of a client channel", Packet(to, from, {1, 0x81, 5, 0, 1, 0, 0, 0}), true},
      {"keep-alive of a client channel", Packet(to, from, {3, 0x80, 5, 0}), true},
      {"open request", Packet(to, from, RouterBytes({0xC3, 0, 2, 1, 0, 0, 0, 0})), true},
      {"close request", Packet(to, from, RouterBytes({0xC4, 0, 2, 1, 0, 0, 0, 0})), true},
      {"client keep-alive behind a prefix", prefixed, true},
      {"address notification", Packet(to, from, RouterBytes(42, 0), ROUTER_SERVICE_ADDRESS_NOTIFICATION), false},
      {"name-service answer", Packet(to, from, {1, 2, 3, 4}, ROUTER_SERVICE_NAME_ANSWER), false},
      {"data block of a server channel", Packet(to, from, {1, 0x01, 5, 0, 1, 0, 0, 0}), false},
      {"acknowledgement of a server channel", Packet(to, from, {2, 0, 5, 0, 1, 0, 0, 0}), false},
      {"keep-alive of a server channel", Packet(to, from, {3, 0, 5, 0}), false},
      {"open response", Packet(to, from, RouterBytes({0x83, 0, 2, 1, 0, 0, 0, 0})), false},
      {"close notice", Packet(to, from, RouterBytes({0x84, 0, 2, 1, 0, 0, 0, 0})), false},
      {"server keep-alive behind a prefix", prefixedServer, false},
      {"channel packet of one byte", Packet(to, from, {3}), false},
      {"empty channel packet", Packet(to, from, {}), false},
      {"unknown service", Packet(to, from, {3, 0x80, 5, 0}, 99), false},
      {"not a router packet", RouterBytes(20, 0x55), false},
      {"one byte", RouterBytes({0xC5}), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BlkDrvTcpOpensConnection(c.packet.data(), static_cast<RTS_UI32>(c.packet.size())) != 0, c.opens)
        << c.name;
  // A null packet is turned down before the parse, whatever size is given.
  EXPECT_EQ(BlkDrvTcpOpensConnection(nullptr, 8), 0);
}

TEST(CorrectAdresses, DriverAddressesOverTheFirstBytesOfBothAddresses) {
  NET_ADDRESS own = {6, {0x2D, 0xDC, 192, 168, 0, 10}};
  NET_ADDRESS peer = {6, {0x30, 0x39, 10, 0, 0, 7}};
  // Five receiver words: words 4 and 5 stay.
  RouterBytes packet = Packet({1, 1, 2, 2, 3, 3, 4, 4, 5, 5}, {9, 9, 9, 9, 9, 9, 8, 8}, {0xAB});
  ASSERT_EQ(BlkDrvTcpCorrectAddresses(packet.data(), static_cast<RTS_UI32>(packet.size()), &own, &peer), ERR_OK);
  // The receiver starts at offset 6 and takes 10 bytes, so the sender follows at 16 with 8. The
  // driver's 6 bytes replace the first three words of each.
  EXPECT_EQ(RouterBytes(packet.begin() + 6, packet.begin() + 16),
            RouterBytes({0x2D, 0xDC, 192, 168, 0, 10, 4, 4, 5, 5}));
  EXPECT_EQ(RouterBytes(packet.begin() + 16, packet.begin() + 24), RouterBytes({0x30, 0x39, 10, 0, 0, 7, 8, 8}));
  EXPECT_EQ(packet.back(), 0xAB);

  struct Case {
    const char* name;
    RouterBytes packet;
  };
  // Two words hold 4 bytes, too few for a 6-byte driver address. In the second case the receiver
  // would fit, which shows that neither address is written unless both can be.
  const std::vector<Case> refused = {
      {"receiver of 2 words", Packet({1, 1, 2, 2}, {9, 9, 9, 9, 9, 9}, {})},
      {"sender of 2 words", Packet({1, 1, 2, 2, 3, 3}, {9, 9, 9, 9}, {})},
      {"no addresses", Packet({}, {}, {1, 2})},
      {"not a router packet", RouterBytes(20, 0x55)},
      {"addresses beyond the packet", RouterBytes({0xC5, 0x03, 0x40, 64, 0, 0x33, 1, 2, 3, 4, 5, 6})},
      {"one byte", RouterBytes({0xC5})},
  };
  // The case is copied because the call may write into the packet, and the list is const.
  for (Case c : refused) {
    const RouterBytes before = c.packet;
    EXPECT_EQ(BlkDrvTcpCorrectAddresses(c.packet.data(), static_cast<RTS_UI32>(c.packet.size()), &own, &peer),
              ERR_FAILED)
        << c.name;
    EXPECT_EQ(c.packet, before) << c.name << ": unchanged";
  }
  NET_ADDRESS tooLong = {9, {}};
  // 30 bytes are 15 words, ample room for an address of 9 bytes, so the refusal comes from
  // MAX_NETADDR_LEN and not from the space in the packet.
  RouterBytes big = Packet(RouterBytes(30, 1), RouterBytes(30, 2), {});
  EXPECT_EQ(BlkDrvTcpCorrectAddresses(big.data(), static_cast<RTS_UI32>(big.size()), &tooLong, &peer), ERR_FAILED);
}

}  // namespace
