// The TCP block driver over real loopback sockets, with the router and a
// layer-4 probe that echoes channel packets: exchanges, hostile frames,
// time-outs, the server limit, the recently-closed table, connections as
// client and the settings.
#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>

#include "BlkDrvTcpTestSupport.h"
#include "Eventually.h"
#include "SysTask.h"

namespace {

// Six bytes are just the room CorrectAdresses needs for a port and an IPv4 address. The driver
// overwrites them on arrival, so a test need not fill in real addresses.
const RouterBytes kAnyAddress = {0, 0, 0, 0, 0, 0};

RouterBytes NetBytes(const NET_ADDRESS& a) { return RouterBytes(a.address, a.address + a.nLength); }

RTS_HANDLE Router() {
  RTS_HANDLE h = nullptr;
  RouterGetInstanceByName(nullptr, &h);
  return h;
}

// Works on a copy; the rest of the packet stays well formed, so a refusal can be put down to the
// first byte.
RouterBytes WithProtocolId(RouterBytes packet, RTS_UI8 id) {
  packet[0] = id;
  return packet;
}

RouterBytes Hello(const RouterBytes& payload = {'h', 'e', 'l', 'l', 'o'}) {
  return Frame(Packet(kAnyAddress, kAnyAddress, payload));
}

// The router packet of a frame, its addresses and its payload.
struct Reply {
  // Stay empty when the frame is missing or does not parse, so a comparison in a test fails
  // instead of reading out of range.
  RouterBytes receiver, sender, payload;
};
// Accepts the empty frame that Exchange returns when no answer came.
Reply Parse(const RouterBytes& frame) {
  Reply r;
  if (frame.size() < 8) return r;
  const RouterBytes packet(frame.begin() + 8, frame.end());
  ROUTER_ADDRESS receiver, sender;
  RTS_UI32 headerSize = 0;
  if (RouterParseHeader(packet.data(), static_cast<RTS_UI32>(packet.size()), &receiver, &sender, &headerSize) != ERR_OK)
    return r;
  // The parsed addresses point into the local packet, so their bytes are copied out before it goes
  // away.
  r.receiver = RouterAddressBytes(receiver);
  r.sender = RouterAddressBytes(sender);
  r.payload.assign(packet.begin() + headerSize, packet.end());
  return r;
}

using TcpDriver = TcpDriverRuntime;

TEST_F(TcpDriver, EchoShowsBothAddressesCorrected) {
  Start();
  // The connect succeeds before any round has run, because the kernel completes it in the listen
  // backlog. The driver accepts it in the rounds that Exchange runs.
  Peer peer(port_);
  ASSERT_TRUE(peer.connected());
  peer.Send(Hello());
  const RouterBytes frame = Exchange(peer);
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(RouterBytes(frame.begin(), frame.begin() + 4), RouterBytes({0x00, 0x01, 0x17, 0xE8}));
  // Two of the four length bytes are enough, as no frame is longer than 520.
  EXPECT_EQ(frame[4] | frame[5] << 8, static_cast<int>(frame.size()));
  const Reply reply = Parse(frame);
  // The reply goes to the address the driver saw the peer under, from the
  // driver's own address.
  EXPECT_EQ(reply.receiver, TcpAddress(peer.port(), "127.0.0.1"));
  EXPECT_EQ(reply.sender, OwnTcpAddress());
  EXPECT_EQ(reply.payload, RouterBytes({'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(RouterProbe().echoResult, ERR_OK);
  EXPECT_TRUE(CMTestLogContains("Accept connection from address <ipaddress>127.0.0.1</ipaddress>, port <port>" +
                                std::to_string(peer.port()) + "</port>"));

  // A frame arriving a byte at a time, and the largest frame.
  const RouterBytes split = Hello({1, 2, 3});
  // A round after each byte makes the driver keep a partly filled receive buffer from one round to
  // the next, in the header as well as in the body.
  for (RTS_UI8 b : split) {
    peer.Send({b});
    Round();
  }
  EXPECT_EQ(Parse(Exchange(peer)).payload, RouterBytes({1, 2, 3}));
  // 8 bytes of frame header, 20 of router header with addresses and 492 of payload make 520.
  peer.Send(Frame(Packet(kAnyAddress, kAnyAddress, RouterBytes(492, 0x77))));
  const RouterBytes largest = Exchange(peer);
  EXPECT_EQ(largest.size(), 520u);
  EXPECT_EQ(Parse(largest).payload, RouterBytes(492, 0x77));
  // Two frames in one segment.
  peer.Send(Cat(Hello({4}), Hello({5})));
  // Reading must stop at the end of the first frame, or the start of the second would be lost. Two
  // answers in order show that it did.
  EXPECT_EQ(Parse(Exchange(peer)).payload, RouterBytes({4}));
  EXPECT_EQ(Parse(Exchange(peer)).payload, RouterBytes({5}));
  // Still the first connection: none of the split or joined frames made the driver drop it.
  EXPECT_EQ(BlkDrvTcpAcceptedConnections(), 1);
}

TEST_F(TcpDriver, HostileFramesCloseOnlyTheirOwnConnection) {
  Start();
  // Refusal after a bad frame goes by IP address and not by port, so the good peer and each
  // hostile one come from an address of their own.
  Peer good(port_, "127.0.0.2");
  good.Send(Hello());
  ASSERT_FALSE(Exchange(good).empty());

  struct Case {
    const char* name;
    RouterBytes bytes;
    std::string logged;
  };
  // Tags are logged as little-endian values, so the text G, E, T, space shows as 0x20544547. The
  // first five cases fail in the header check; the one-byte packet has the smallest valid length,
  // 9, and like those after it gets as far as the address correction.
  const std::vector<Case> cases = {
      {"text instead of a frame", RouterBytes({'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '\r', '\n'}),
       "Check of MagicTag failed, received tag: <tag>0x20544547</tag>, synchronization lost"},
      {"magic in the wrong byte order", Cat(Le32(0x000117E8), Le32(20)),
       "Check of MagicTag failed, received tag: <tag>0x000117E8</tag>"},
      {"length 8", Cat(Le32(BLKDRVTCP_MAGIC), Le32(8)), "Invalid receive message length: <length>8</length>"},
      {"length 521", Cat(Le32(BLKDRVTCP_MAGIC), Le32(521)), "Invalid receive message length: <length>521</length>"},
      {"length all ones", Cat(Le32(BLKDRVTCP_MAGIC), Le32(0xFFFFFFFF)),
       "Invalid receive message length: <length>4294967295</length>"},
      {"length 9: a one-byte packet", Frame({0xC5}), "Receive failed in CorrectAdresses(), <result>1</result>"},
      {"other protocol id", Frame(WithProtocolId(Packet(kAnyAddress, kAnyAddress, {1}), 0xC6)),
       "Receive failed in CorrectAdresses()"},
      {"addresses beyond the packet", Frame({0xC5, 0x03, 0x40, 64, 0, 0xFF, 0, 0}),
       "Receive failed in CorrectAdresses()"},
      {"receiver too short for the driver address", Frame(Packet({1, 2}, kAnyAddress, {1})),
       "Receive failed in CorrectAdresses()"},
  };
  int n = 10;
  for (const Case& c : cases) {
    const std::string from = "127.0.0." + std::to_string(n++);
    Peer hostile(port_, from.c_str());
    hostile.Send(c.bytes);
    EXPECT_TRUE(ClosedByDriver(hostile)) << c.name;
    EXPECT_TRUE(CMTestLogContains(c.logged)) << c.name;
    EXPECT_TRUE(CMTestLogContains("Connection to <ipaddress>" + from + "</ipaddress>")) << c.name;
    // The good peer is still served.
    good.Send(Hello({static_cast<RTS_UI8>(n)}));
    EXPECT_EQ(Parse(Exchange(good)).payload, RouterBytes({static_cast<RTS_UI8>(n)})) << c.name;
    // The hostile address is refused for a while: closed at once, never
    // accepted.
    Peer again(port_, from.c_str());
    EXPECT_TRUE(ClosedByDriver(again)) << c.name;
    // The one line is from the first, hostile connection; the second attempt must not add another.
    EXPECT_EQ(CMTestLogCount("Accept connection from address <ipaddress>" + from + "</ipaddress>"), 1) << c.name;
  }
  EXPECT_EQ(BlkDrvTcpAcceptedConnections(), 1);
  // Nothing of the hostile frames reached a layer-4 service.
  RouterProbe().echo = false;
  good.Send(Hello({0x42}));
  RoundsUntil([] { return RouterProbe().Count() == 1; });
  // Checked before Take()[0], which would read an empty list if the packet had not come.
  ASSERT_EQ(RouterProbe().Count(), 1u);
  EXPECT_EQ(RouterProbe().Take()[0].payload, RouterBytes({0x42}));
}

TEST_F(TcpDriver, UnprovenConnectionsTimeOutSoonerAndTheirAddressWaits) {
  Start("InactivityTimeout=3\n");
  // First in the list: a partial frame and then nothing.
  Peer partial(port_, "127.0.0.3");
  // Three bytes do not complete a header, so this connection never has a valid frame and counts as
  // unproven.
  partial.Send({0x00, 0x01, 0x17});
  // Accepts the partial peer before the proven one connects, which fixes their order in the list.
  Round();
  Peer proven(port_, "127.0.0.4");
  proven.Send(Hello());
  ASSERT_FALSE(Exchange(proven).empty());

  // Elapsed time decides here and not the number of rounds, so the bound on rounds is generous.
  ASSERT_TRUE(ClosedByDriver(partial, 100000));
  EXPECT_TRUE(CMTestLogContains("Connection to <ipaddress>127.0.0.3</ipaddress>, port <port>" +
                                std::to_string(partial.port()) + "</port> closed by timeout"));
  // The proven peer has been silent for nearly as long and is still open, which shows that the
  // shorter time-out applies to the unproven one.
  EXPECT_FALSE(CMTestLogContains("Connection to <ipaddress>127.0.0.4</ipaddress>"));
  // The unproven address is refused, the proven one comes back.
  Peer refused(port_, "127.0.0.3");
  EXPECT_TRUE(ClosedByDriver(refused));
  ASSERT_TRUE(ClosedByDriver(proven, 100000));
  EXPECT_TRUE(CMTestLogContains("Connection to <ipaddress>127.0.0.4</ipaddress>, port <port>" +
                                std::to_string(proven.port()) + "</port> closed by timeout"));
  // A time-out after a valid frame does not bar the address, unlike the one before.
  Peer back(port_, "127.0.0.4");
  back.Send(Hello({9}));
  EXPECT_EQ(Parse(Exchange(back)).payload, RouterBytes({9}));
  EXPECT_EQ(CMTestLogCount("Accept connection from address <ipaddress>127.0.0.3</ipaddress>"), 1);
}

TEST_F(TcpDriver, AtTheServerLimitAnUnprovenConnectionGivesWay) {
  Start("MaxServerConnections=2\n");
  Peer idle(port_, "127.0.0.5");
  // The idle peer has to be accepted first, so that it holds one of the two places when the others
  // arrive.
  Round();
  Peer first(port_, "127.0.0.6");
  first.Send(Hello());
  ASSERT_FALSE(Exchange(first).empty());
  // An unproven connection takes a place like any other.
  EXPECT_EQ(BlkDrvTcpAcceptedConnections(), 2);
  // A third: the idle one makes room.
  Peer second(port_, "127.0.0.7");
  second.Send(Hello({2}));
  // The count stays at 2 because the driver closes the idle connection in exchange, not in
  // addition to the limit.
  EXPECT_EQ(Parse(Exchange(second)).payload, RouterBytes({2}));
  EXPECT_TRUE(ClosedByDriver(idle));
  EXPECT_EQ(BlkDrvTcpAcceptedConnections(), 2);
  // Both proven: a fourth is refused at once and costs nothing.
  Peer fourth(port_, "127.0.0.8");
  EXPECT_TRUE(ClosedByDriver(fourth));
  EXPECT_TRUE(CMTestLogContains("Server limit of <instances>2</instances> instances reached"));
  EXPECT_EQ(BlkDrvTcpAcceptedConnections(), 2);
  // The count of connections is checked beside the accepted ones: a refused peer must not keep a
  // block of the pool.
  EXPECT_EQ(BlkDrvTcpConnections(), 2);
  first.Send(Hello({1}));
  EXPECT_EQ(Parse(Exchange(first)).payload, RouterBytes({1}));
}

// While it lives, the process can open no more descriptors: the limit is
// lowered and every free descriptor below it taken.
class DescriptorsUsedUp {
 public:
  // Order matters: the count of descriptors in use sets the new limit, and filling starts after
  // the limit is lowered. Filling up to the original limit could take very many opens.
  DescriptorsUsedUp() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    RTS_UI32 limit = 0, inUse = 0;
    EXPECT_EQ(SysSockGetDescriptorLimits(&limit, &inUse), ERR_OK);
    // The reported limit has 32 bits, so a larger or unlimited one is expected as UINT32_MAX.
    EXPECT_EQ(limit, saved_.rlim_cur < UINT32_MAX ? saved_.rlim_cur : UINT32_MAX);
    rlimit lowered = saved_;
    // Only the soft limit changes; the hard limit stays, so the destructor may raise it again
    // without special rights.
    lowered.rlim_cur = inUse + 16;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // open returns the lowest free number, so gaps below the limit are filled too. The loop ends
    // with the first failure, and errno then tells whether the limit was the cause.
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
  }
  ~DescriptorsUsedUp() {
    for (int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // One descriptor for the next open.
  void FreeOne() {
    close(taken_.back());
    taken_.pop_back();
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

TEST_F(TcpDriver, OutOfDescriptorsNewConnectionsWaitWhileOpenOnesAreServed) {
  Start();
  const auto start = std::chrono::steady_clock::now();
  // Connected before the descriptors are used up, since its own socket needs one in this same
  // process. It then sits in the listen backlog.
  Peer first(port_, "127.0.0.2");
  {
    DescriptorsUsedUp full;
    // The connection cannot be taken: it waits, and the task waits instead
    // of spinning on the listening socket that it keeps readable (the first
    // round may only find it in its wait).
    BlkDrvTcpTaskStep();
    // The step returns the time to sleep but does not sleep it, so the rounds follow one another
    // quickly. A shorter value here would mean a task that keeps waking for a connection it can't
    // take.
    for (int i = 0; i < 20; i++) EXPECT_EQ(BlkDrvTcpTaskStep(), BLKDRVTCP_IDLE_SLEEP_MS) << i;
    EXPECT_TRUE(CMTestLogContains("No descriptor or buffer left to accept a connection"));
  }
  // Taken once descriptors are free again, when the wait is over.
  ASSERT_TRUE(Eventually([this] {
    Round();
    return CMTestLogContains("Accept connection from address <ipaddress>127.0.0.2");
  }));
  first.Send(Hello());
  EXPECT_FALSE(Exchange(first).empty());

  // The first peer has sent a valid frame, which leaves this one as the only connection that can
  // give way.
  Peer idle(port_, "127.0.0.3");
  ASSERT_TRUE(RoundsUntil([] { return BlkDrvTcpAcceptedConnections() == 2; }));
  Peer waiting(port_, "127.0.0.4");
  // Declared outside the block because it is opened while descriptors are short but is accepted
  // and served after they are free again.
  std::unique_ptr<Peer> late;
  {
    DescriptorsUsedUp full;
    // The connection that never sent a frame gives way, as at the server
    // limit, and its descriptor takes the waiting one.
    EXPECT_TRUE(ClosedByDriver(idle));
    ASSERT_TRUE(RoundsUntil([] { return CMTestLogContains("Accept connection from address <ipaddress>127.0.0.4"); }));
    waiting.Send(Hello({4}));
    EXPECT_EQ(Parse(Exchange(waiting)).payload, RouterBytes({4}));
    // Now none can give way: a new one waits while the open ones are served.
    full.FreeOne();
    late = std::make_unique<Peer>(port_, "127.0.0.5");
    // Open connections need no new descriptor, so they must be answered at once even while
    // accepting is suspended.
    first.Send(Hello({2}));
    EXPECT_EQ(Parse(Exchange(first)).payload, RouterBytes({2}));
    waiting.Send(Hello({3}));
    EXPECT_EQ(Parse(Exchange(waiting)).payload, RouterBytes({3}));
    EXPECT_FALSE(CMTestLogContains("Accept connection from address <ipaddress>127.0.0.5"));
  }
  ASSERT_TRUE(Eventually([this] {
    Round();
    return CMTestLogContains("Accept connection from address <ipaddress>127.0.0.5");
  }));
  late->Send(Hello({5}));
  EXPECT_EQ(Parse(Exchange(*late)).payload, RouterBytes({5}));
  // Logged at most once per interval of waiting.
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Integer division counts whole intervals: after 2500 ms at most 1 + 2 = 3 lines are allowed.
  EXPECT_LE(CMTestLogCount("No descriptor or buffer left to accept a connection"),
            1 + waited / BLKDRVTCP_ACCEPT_BACKOFF_MS);
}

TEST_F(TcpDriver, MaxServerConnectionsFitTheDescriptorLimit) {
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  RTS_UI32 limit = 0, inUse = 0;
  ASSERT_EQ(SysSockGetDescriptorLimits(&limit, &inUse), ERR_OK);
  rlimit lowered = saved;
  // Leaves 60 descriptors free, far fewer than the 1000 connections configured, so the driver has
  // to reduce the setting.
  lowered.rlim_cur = inUse + 60;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Start("MaxServerConnections=1000\n");
  // Restored right after the start: the driver has fitted its setting by then, and the test's own
  // peers need descriptors from the same process.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(CMTestLogContains("MaxServerConnections reduced from <instances>1000</instances> to <instances>"));
  std::vector<std::unique_ptr<Peer>> peers;
  // Goes on until the driver reports its limit; 60 is a bound for the case that it never does.
  for (int i = 0; i < 60 && !CMTestLogContains("Server limit of"); i++) {
    peers.push_back(std::make_unique<Peer>(port_));
    peers.back()->Send(Hello());
    // Either outcome ends the wait: peer i was accepted as number i + 1, or it was the one that
    // met the limit.
    RoundsUntil([&] { return BlkDrvTcpAcceptedConnections() == i + 1 || CMTestLogContains("Server limit of"); });
  }
  EXPECT_TRUE(CMTestLogContains("Server limit of <instances>"));
  // 60 less the 16 reserved descriptors is 44, and the accepted connections must stay below that.
  EXPECT_LT(BlkDrvTcpAcceptedConnections(), 60 - static_cast<RTS_I32>(BLKDRVTCP_RESERVED_DESCRIPTORS));
  // The reduced limit has to take effect before accepting itself runs out of descriptors.
  EXPECT_FALSE(CMTestLogContains("No descriptor or buffer left"));
}

TEST_F(TcpDriver, MoreConnectionsThanOneWaitSetHolds) {
  // Above the 90 peers opened here, so the server limit plays no part.
  Start("MaxServerConnections=100\n");
  std::vector<std::unique_ptr<Peer>> peers;
  // Each peer is served once before the next connects, so the connections have all proven
  // themselves and none gives way.
  for (int i = 0; i < 90; i++) {
    peers.push_back(std::make_unique<Peer>(port_));
    peers.back()->Send(Hello({static_cast<RTS_UI8>(i)}));
    ASSERT_EQ(Parse(Exchange(*peers.back())).payload, RouterBytes({static_cast<RTS_UI8>(i)})) << i;
  }
  // Only the last ones speak again: they are served although the first 63
  // stay silent.
  for (int i = 80; i < 90; i++) {
    // Payloads 180 to 189 fit a byte and differ from the first round's 80 to 89, so an old echo
    // can't be mistaken for an answer.
    peers[i]->Send(Hello({static_cast<RTS_UI8>(i + 100)}));
    EXPECT_EQ(Parse(Exchange(*peers[i])).payload, RouterBytes({static_cast<RTS_UI8>(i + 100)})) << i;
  }
  // A peer that closes is noticed wherever it stands.
  peers[85]->Close();
  EXPECT_TRUE(RoundsUntil([] { return BlkDrvTcpConnections() == 89; }));
  EXPECT_TRUE(CMTestLogContains("Connection closed by peer"));
}

TEST_F(TcpDriver, NoConnectionBackToAClientThatJustLeft) {
  Start();
  RouterBytes peerAddress;
  {
    Peer peer(port_);
    peer.Send(Hello());
    ASSERT_FALSE(Exchange(peer).empty());
    peerAddress = TcpAddress(peer.port(), "127.0.0.1");
  }
  // The peer's destructor has closed its end; the driver must have removed its connection before
  // the send, or the router could still find it there.
  ASSERT_TRUE(RoundsUntil([] { return BlkDrvTcpConnections() == 0; }));
  // The address is given as three 16-bit words that point into peerAddress, which must therefore
  // outlive the send.
  ROUTER_ADDRESS to = {AT_ABSOLUTE, 0, 3, reinterpret_cast<const RTS_UI16*>(peerAddress.data())};
  const RTS_UI8 data[2] = {1, 2};
  EXPECT_EQ(RouterSend(Router(), to, ROUTER_SERVICE_CHANNEL, 0, 1, data, 2, 1), ERR_FAILED);
  EXPECT_FALSE(CMTestLogContains("Try to connect"));
  EXPECT_EQ(BlkDrvTcpConnections(), 0);
}

// Channel-layer packets as the server and the client side of a channel
// send them: a keep-alive (type 3) of channel 5.
const RouterBytes kServerKeepAlive = {3, 0, 5, 0};
// Differs from the server's keep-alive in one bit, 0x80 of the second byte, by which
// BlkDrvTcpOpensConnection tells the sides apart.
const RouterBytes kClientKeepAlive = {3, 0x80, 5, 0};

// The word count is fixed at 3, so the address must have 6 bytes. The result is that of the
// router's send and shows a driver that would not connect as ERR_FAILED.
RTS_RESULT SendTo(const RouterBytes& address, const RouterBytes& payload) {
  ROUTER_ADDRESS to = {AT_ABSOLUTE, 0, 3, reinterpret_cast<const RTS_UI16*>(address.data())};
  return RouterSend(Router(), to, ROUTER_SERVICE_CHANNEL, 0, 1, payload.data(), static_cast<RTS_UI32>(payload.size()),
                    1);
}

TEST_F(TcpDriver, NoConnectionBackToAClientWhateverTheClosedTableHolds) {
  // A table of 2 x 2 entries, pushed over by later closes.
  Start("MaxServerConnections=2\n");
  RouterBytes left;
  {
    Peer client(port_);
    client.Send(Hello());
    ASSERT_FALSE(Exchange(client).empty());
    left = TcpAddress(client.port(), "127.0.0.1");
  }
  ASSERT_TRUE(RoundsUntil([] { return BlkDrvTcpConnections() == 0; }));
  // Six closes from addresses of their own are more than the four entries hold, so the entry of
  // the first client need not be there any more. The refusal below then rests on the kind of
  // packet.
  for (int i = 0; i < 6; i++) {
    const std::string from = "127.0.0." + std::to_string(20 + i);
    Peer other(port_, from.c_str());
    other.Send(Hello());
    ASSERT_FALSE(Exchange(other).empty()) << from;
    other.Close();
    // Each connection must be gone before the next starts, which keeps the limit of two out of
    // play and enters the closes one by one.
    ASSERT_TRUE(RoundsUntil([] { return BlkDrvTcpConnections() == 0; })) << from;
  }
  // The server's channel to the client that left still sends keep-alives.
  EXPECT_EQ(SendTo(left, kServerKeepAlive), ERR_FAILED);
  // Nor does a server's packet open a connection to an address never seen.
  EXPECT_EQ(SendTo(TcpAddress(FreePort(), "127.0.0.1"), kServerKeepAlive), ERR_FAILED);
  EXPECT_FALSE(CMTestLogContains("Try to connect"));
  EXPECT_EQ(BlkDrvTcpConnections(), 0);
}

TEST_F(TcpDriver, NoConnectionBackToAClientWhoseCloseIsPending) {
  Start();
  Peer client(port_);
  client.Send(Hello());
  ASSERT_FALSE(Exchange(client).empty());
  const RouterBytes address = TcpAddress(client.port(), "127.0.0.1");
  client.Close();
  // The peer's close is seen; the connection waits for the next close pass.
  ASSERT_TRUE(RoundsUntil([] { return CMTestLogContains("Connection closed by peer"); }));
  ASSERT_EQ(BlkDrvTcpConnections(), 1);
  EXPECT_EQ(SendTo(address, kServerKeepAlive), ERR_FAILED);
  // A client's packet could otherwise open a connection; here the record that still waits for its
  // close stands in the way.
  EXPECT_EQ(SendTo(address, kClientKeepAlive), ERR_FAILED);
  EXPECT_FALSE(CMTestLogContains("Try to connect"));
  ASSERT_TRUE(RoundsUntil([] { return BlkDrvTcpConnections() == 0; }));
  EXPECT_FALSE(CMTestLogContains("Try to connect"));
}

TEST_F(TcpDriver, ConnectionsAsClient) {
  Start();
  // A node listening on the loopback.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one, and getsockname reads it back after the
  // bind.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
  const RTS_UI16 nodePort = ntohs(at.sin_port);
  const RouterBytes node = TcpAddress(nodePort, "127.0.0.1");
  ROUTER_ADDRESS to = {AT_ABSOLUTE, 0, 3, reinterpret_cast<const RTS_UI16*>(node.data())};
  const RTS_HANDLE router = Router();

  // Keep-alives of two client channels.
  const RTS_UI8 first[4] = {3, 0x80, 1, 0}, second[4] = {3, 0x80, 2, 0};
  // Succeeds although nobody has accepted yet: the packet is taken on while the connect is still
  // under way.
  EXPECT_EQ(RouterSend(router, to, ROUTER_SERVICE_CHANNEL, 0, 1, first, 4, 1), ERR_OK);
  EXPECT_TRUE(CMTestLogContains("Try to connect to address <ipaddress>127.0.0.1</ipaddress>, port <port>" +
                                std::to_string(nodePort) + "</port>..."));
  // While the connection comes up a second packet waits in the router.
  const bool connecting = BlkDrvTcpConnections() == 1;
  EXPECT_TRUE(connecting);
  EXPECT_EQ(RouterSend(router, to, ROUTER_SERVICE_CHANNEL, 0, 1, second, 4, 1), ERR_OK);
  // Returns without a round of the driver, because the kernel finishes the connect once the driver
  // has started it.
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // Takes over the descriptor and closes it at the end of the test.
  Peer remote(accepted);
  RouterBytes a, b;
  // Round runs just the driver's task, so the router's cycle is called here as well; without it
  // the second packet would stay in its queue. Filling a before b also checks that the order of
  // sending is kept.
  RoundsUntil([&] {
    CMCallHook(CH_COMM_CYCLE, 0, 0, 0);  // the router's queue
    remote.Poll();
    if (a.empty()) a = remote.TakeFrame();
    if (b.empty()) b = remote.TakeFrame();
    return !b.empty();
  });
  EXPECT_EQ(Parse(a).payload, RouterBytes(first, first + 4));
  EXPECT_EQ(Parse(b).payload, RouterBytes(second, second + 4));
  EXPECT_EQ(Parse(a).receiver, node);
  EXPECT_EQ(Parse(a).sender, OwnTcpAddress());
  // The node answers over the same connection.
  RouterProbe().echo = false;
  // A frame from the remote end reaches the router like one from a client: its receiver address is
  // replaced by the driver's own.
  remote.Send(Frame(Packet(kAnyAddress, node, {3})));
  ASSERT_TRUE(RoundsUntil([] { return RouterProbe().Count() == 1; }));
  const RouterProbeDelivery d = RouterProbe().Take()[0];
  EXPECT_EQ(d.payload, RouterBytes({3}));
  // The accepted socket keeps the listener's port, so the peer address the driver puts in equals
  // the one it connected to.
  EXPECT_EQ(d.sender, node);
  EXPECT_EQ(d.receiver, OwnTcpAddress());
  close(listener);

  // A refused connect, refused at once or while it comes up: the
  // connection goes again.
  const RouterBytes closed = TcpAddress(FreePort(), "127.0.0.1");
  to.pAddress = reinterpret_cast<const RTS_UI16*>(closed.data());
  // Loopback may report the refusal during the connect call or later, so both results are right,
  // and two log texts are looked for below.
  const RTS_RESULT refused = RouterSend(router, to, ROUTER_SERVICE_CHANNEL, 0, 1, first, 4, 0);
  EXPECT_TRUE(refused == ERR_OK || refused == ERR_FAILED) << refused;
  // The port is rebuilt with its high byte first, as it stands in the address.
  const std::string port = std::to_string(closed[0] << 8 | closed[1]);
  EXPECT_TRUE(RoundsUntil([&] {
    // The one connection left is that to the first node; the failed one must have been removed.
    return BlkDrvTcpConnections() == 1 &&
           (CMTestLogContains("Connect to address <ipaddress>127.0.0.1</ipaddress>, port <port>" + port +
                              "</port> failed") ||
            CMTestLogContains("Connect call to address <ipaddress>127.0.0.1</ipaddress>, port <port>" + port +
                              "</port> failed"));
  }));
}

TEST_F(TcpDriver, SendRoutineArguments) {
  Start();
  const RTS_UI8 packet[8] = {0xC5, 3, 0, 3, 0, 0, 0, 0};
  // An empty address and one of six 0xFF bytes are accepted without sending anything, so a
  // broadcast does not look like a failure to the router.
  EXPECT_EQ(BlkDrvTcpSend(BLKDRVTCP_DRIVER_HANDLE, NET_ADDRESS{}, packet, 8), ERR_OK);  // broadcast
  EXPECT_EQ(BlkDrvTcpSend(BLKDRVTCP_DRIVER_HANDLE, NET_ADDRESS{6, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, packet, 8),
            ERR_OK);
  // Handle 1 is not the driver's, and the address after it has 4 bytes instead of 6; each is
  // refused as a parameter.
  EXPECT_EQ(BlkDrvTcpSend(1, NET_ADDRESS{6, {1, 2, 3, 4, 5, 6}}, packet, 8), ERR_PARAMETER);
  EXPECT_EQ(BlkDrvTcpSend(BLKDRVTCP_DRIVER_HANDLE, NET_ADDRESS{4, {1, 2, 3, 4}}, packet, 8), ERR_PARAMETER);
  // Not even the accepted calls may leave a connection behind.
  EXPECT_EQ(BlkDrvTcpConnections(), 0);
  EXPECT_FALSE(CMTestLogContains("Try to connect"));
}

TEST_F(TcpDriver, ClientDisabled) {
  Start("EnableClient=0\n");
  EXPECT_TRUE(CMTestLogContains("Client is disabled"));
  // A client's keep-alive is used because it could open a connection if the client were enabled,
  // so the refusal comes from the setting.
  EXPECT_EQ(SendTo(TcpAddress(FreePort(), "127.0.0.1"), kClientKeepAlive), ERR_FAILED);
  EXPECT_FALSE(CMTestLogContains("Try to connect"));
  // The server side works as before.
  Peer peer(port_);
  peer.Send(Hello());
  EXPECT_FALSE(Exchange(peer).empty());
}

TEST_F(TcpDriver, OnlyTheConfiguredPeer) {
  Start("PeerAddress=127.0.0.9\n");
  EXPECT_TRUE(CMTestLogContains("Only allowed peer ip address: <ipaddress>127.0.0.9</ipaddress>"));
  Peer other(port_, "127.0.0.8");
  // Closed without an accept line: the address is compared before the connection counts as
  // accepted.
  EXPECT_TRUE(ClosedByDriver(other));
  EXPECT_FALSE(CMTestLogContains("Accept connection from address <ipaddress>127.0.0.8</ipaddress>"));
  Peer allowed(port_, "127.0.0.9");
  allowed.Send(Hello());
  EXPECT_FALSE(Exchange(allowed).empty());
  // No connection to any other address either.
  EXPECT_EQ(SendTo(TcpAddress(FreePort(), "127.0.0.1"), kClientKeepAlive), ERR_FAILED);
  EXPECT_TRUE(CMTestLogContains("Connect to banned address <ipaddress>127.0.0.1</ipaddress> port <port>"));
}

TEST_F(TcpDriver, SettingsOfTheAddressesAndTheName) {
  struct Case {
    const char* settings;
    std::vector<std::string> logged;
    const char* ownIp;
  };
  const std::vector<Case> cases = {
      {"LocalAddress=nonsense\nipaddress=10.1.2.3\n",
       {"Invalid local ip address <ipaddress>nonsense</ipaddress> configured",
        "Local network address: <ipaddress>10.1.2.3</ipaddress>",
        "Network interface <interface>BlkDrvTcp</interface> at router <instance>0</instance> registered"},
       "10.1.2.3"},
      {"LocalAddress=127.0.0.1\nipaddress=\nPeerAddress=300.1.1.1\nName=A rather long interface name\n",
       {"Invalid ip address <ipaddress></ipaddress> configured",
        "Invalid peer ip address <ipaddress>300.1.1.1</ipaddress> configured",
        "Local ip address of the only used network adapter: <ipaddress>127.0.0.1</ipaddress>",
        "Network interface <interface>A rather long inter</interface> at router <instance>0</instance> registered"},
       "127.0.0.1"},
      {"LocalAccessOnly=1\nLocalAddress=10.9.9.9\n",
       {"Local ip address of the only used network adapter: <ipaddress>127.0.0.1</ipaddress>",
        "Only allowed peer ip address: <ipaddress>127.0.0.1</ipaddress>"},
       "127.0.0.1"},
  };
  for (const Case& c : cases) {
    // The empty third argument drops the loopback LocalAddress that Start would otherwise put in
    // front of the case's settings.
    Start(c.settings, false, "");
    for (const std::string& text : c.logged) EXPECT_TRUE(CMTestLogContains(text)) << c.settings << text;
    EXPECT_EQ(NetBytes(BlkDrvTcpOwnAddress()), TcpAddress(port_, c.ownIp)) << c.settings;
    // Settings are read at start-up, so each case needs a runtime of its own. Clearing started_
    // keeps the destructor from calling CMExit a second time if the next start does not happen.
    CMExit();
    started_ = false;
    rows_.clear();
  }
  // Without any address setting the own address is an adapter's, not the
  // loopback.
  Start("", false, "");
  const RouterBytes own = NetBytes(BlkDrvTcpOwnAddress());
  ASSERT_EQ(own.size(), 6u);
  // Index 2 is the first byte of the IPv4 address, after the two port bytes.
  EXPECT_NE(own[2], 127);
  EXPECT_TRUE(CMTestLogContains("Local network address: <ipaddress>"));
  Peer peer(port_);
  peer.Send(Hello());
  // The peer came in over the loopback, yet the answer carries the adapter's address: the sender
  // is the driver's own address and not the one the socket was reached under.
  EXPECT_EQ(Parse(Exchange(peer)).sender, own);
}

TEST_F(TcpDriver, ServerDisabledOrBothDisabled) {
  Start("EnableServer=0\n");
  EXPECT_TRUE(CMTestLogContains("Server is disabled"));
  // Without a listening socket there is no port to announce, so the port part is zero while the IP
  // address remains.
  EXPECT_EQ(NetBytes(BlkDrvTcpOwnAddress()), TcpAddress(0, "127.0.0.1"));
  // The client side still needs the router, so the interface is registered with the server off.
  EXPECT_NE(BlkDrvTcpInterfaceHandle(), ROUTER_INVALID_INTERFACE);
  Peer peer(port_);
  EXPECT_FALSE(peer.connected());
  CMExit();
  started_ = false;
  rows_.clear();

  // With neither side enabled no interface is registered. UDP has none either in this
  // configuration, so the router finds nothing for its main network.
  Start("EnableServer=0\nEnableClient=0\n", true);
  EXPECT_EQ(BlkDrvTcpInterfaceHandle(), ROUTER_INVALID_INTERFACE);
  EXPECT_TRUE(CMTestLogContains("Network interface for mainnet=<mainnet></mainnet> not found"));
}

TEST_F(TcpDriver, ItsOwnTaskServesPeers) {
  // The task started by the runtime keeps running here, so the test must not call Round, which
  // would work on the same connections from a second thread.
  Start("", true);
  Peer peer(port_);
  peer.Send(Hello({7}));
  RouterBytes frame;
  // At most 3000 waits of 10 ms, about 30 seconds; the loop ends sooner when a frame arrives or
  // the driver closes the connection.
  for (int i = 0; i < 3000 && frame.empty() && peer.Poll(); i++) {
    usleep(10000);
    peer.Poll();
    frame = peer.TakeFrame();
  }
  EXPECT_EQ(Parse(frame).payload, RouterBytes({7}));
  bool found = false;
  RTS_RESULT r = ERR_OK;
  // The walk ends with the first result other than ERR_OK, which is how the end of the task list
  // shows.
  for (RTS_HANDLE t = SysTaskGetFirst(&r); r == ERR_OK; t = SysTaskGetNext(t, &r)) {
    RTS_RESULT nameResult = ERR_OK;
    const char* name = SysTaskGetName(t, &nameResult);
    if (name && strcmp(name, BLKDRVTCP_TASK_NAME) == 0) found = true;
  }
  EXPECT_TRUE(found);
}

}  // namespace
