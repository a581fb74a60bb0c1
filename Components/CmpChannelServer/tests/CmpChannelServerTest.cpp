// The channel server: buffer division, the open and close protocol, the
// channel table, the request hand-off and the reply path, events and
// diagnostics.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CmpChannelServerInternal.h"
#include "CmpSettingsService.h"
#include "CmpSrvTestClient.h"
#include "L4TestPeer.h"

namespace {

constexpr RTS_UI32 kMaxBlock = 492;  // to a 3-word peer from a 3-word node

// The number fills the last two address bytes, high byte first: 0x1234 ends in 0x12, 0x34. Calling
// it again with the same number gives the same address, so the server takes both objects for one
// peer.
L4TestPeer PeerNo(int n) {
  return L4TestPeer({0x0A, 0x00, 0x00, 0x01, static_cast<RTS_UI8>(n >> 8), static_cast<RTS_UI8>(n)});
}

// i * 7 alone repeats every 256 bytes; adding i / 251 shifts the sequence, so bytes delivered from
// a wrong offset show. With seed 1, byte 0 is 1 and byte 256 is 1792 + 1 + 1, which is 2 modulo
// 256.
L4Bytes Pattern(size_t size, int seed = 1) {
  L4Bytes b(size);
  for (size_t i = 0; i < size; i++) b[i] = static_cast<RTS_UI8>(i * 7 + seed + i / 251);
  return b;
}

// The layer above in place of the secure channel: records the call and
// answers as told.
struct App {
  int calls = 0;
  RTS_UI32 channelId = 0;
  RTS_UI32 firstCall = 0;
  L4Bytes request;
  RTS_UI32 replyCapacity = 0;
  RTS_RESULT answer = ERR_OK;       // of the first call
  RTS_RESULT retryAnswer = ERR_OK;  // of later calls
  size_t replySize = 0;             // 0: the request is echoed
  bool buffersSeen = false;
} s_app;

// Runs inside the channel server's hand-off: for a first call while a test delivers the last
// block, for a retry from Cycle(). It records its arguments before answering, so tests can check
// them whatever the answer is.
RTS_RESULT TestApp(RTS_UI32 channelId, RTS_UI8* request, RTS_UI32 size, RTS_UI8* reply, RTS_UI32 replySize,
                   RTS_UI32 firstCall) {
  s_app.calls++;
  s_app.channelId = channelId;
  s_app.firstCall = firstCall;
  s_app.request.assign(request, request + size);
  s_app.replyCapacity = replySize;
  SERVICE_BUFFER req = {}, rep = {};
  // The look-up by channel id must give the same pointers and sizes as the arguments, already
  // during the call, because a later reply finds its buffers through it.
  s_app.buffersSeen = NetServerGetChannelBuffers(static_cast<RTS_UI16>(channelId), &req, &rep) == ERR_OK &&
                      req.pData == request && req.ulSize == size && rep.pData == reply && rep.ulSize == replySize;
  const RTS_RESULT answer = firstCall ? s_app.answer : s_app.retryAnswer;
  // Any answer but ERR_OK leaves without touching the reply buffer; a test that wants a pending
  // request answered does so itself through the reply path.
  if (answer != ERR_OK) return answer;
  const L4Bytes out = s_app.replySize ? Pattern(s_app.replySize, 5) : s_app.request;
  memcpy(reply, out.data(), out.size());
  return NetServerFinishRequest(static_cast<RTS_UI16>(channelId), reply, static_cast<RTS_UI32>(out.size()), 0, 0);
}

// s_app and the installed handler are global, so SetUp clears the record and TearDown takes the
// handler out again; otherwise one test's answers would leak into the next.
class CmpChannelServerTest : public L4RuntimeTest {
 protected:
  void SetUp() override {
    L4RuntimeTest::SetUp();
    s_app = App{};
  }
  // The handler goes after the base class has torn down, and null brings back
  // ServerAppHandleRequest, which the settings test at the end depends on.
  void TearDown() override {
    L4RuntimeTest::TearDown();
    NetServerSetAppHandler(nullptr);
  }
  // The default text has no CmpChannelServer section, so the table has its 32 default rows; tests
  // that compute a row as id % 32 rely on that.
  void StartWithApp(const std::string& config = "[Test]\n") {
    Start(config);
    NetServerSetAppHandler(TestApp);
  }
  // The row of an open channel.
  static CHANNEL_TABLE_ENTRY* RowOfId(RTS_UI16 id) {
    RTS_UI16 count = 0;
    NetServerGetMaxChannels(&count);
    return NetServerRow(id % count);
  }
};

TEST(CmpChannelServerBuffers, DivisionOfTheBufferSpace) {
  struct Case {
    RTS_I32 channels, bytes;
    RTS_UI16 m;
    RTS_UI32 s, total;
  };
  // Second case traced: 100000 / 64 is 1562, down to 1560, below 2048. So M becomes 100000 / 4096
  // = 24, S is 100000 / 48 = 2083, down to 2080, and the total is 2 * 24 * 2080 + 8 = 99848. In
  // the case of 1000 bytes, B is first raised to 4096, which leaves one channel of 2048 bytes.
  const Case cases[] = {
      {32, 3200000, 32, 50000, 3200008},  // the defaults
      {32, 100000, 24, 2080, 99848},      // 1560 bytes each is too little: fewer channels
      {0, 3200000, 1, 1600000, 3200008},  // at least one channel
      {5000, 64000000, 1000, 32000, 64000008}, {32, 1000, 1, 2048, 4104},  // at least 4096 bytes
      {4, 64000001, 4, 8000000, 64000008},     {1000, 4096, 1, 2048, 4104},
  };
  for (const Case& c : cases) {
    RTS_UI16 m = 0;
    RTS_UI32 s = 0, total = 0;
    NetServerCalcBuffers(c.channels, c.bytes, &m, &s, &total);
    EXPECT_EQ(m, c.m) << c.channels << "/" << c.bytes;
    EXPECT_EQ(s, c.s) << c.channels << "/" << c.bytes;
    EXPECT_EQ(total, c.total) << c.channels << "/" << c.bytes;
  }
}

TEST_F(CmpChannelServerTest, DefaultTableAndTheCapacityOfAChannel) {
  Start();
  RTS_UI16 channels = 0;
  RTS_UI32 size = 0;
  EXPECT_EQ(NetServerGetMaxChannels(&channels), ERR_OK);
  EXPECT_EQ(NetServerGetBufferSize(&size), ERR_OK);
  EXPECT_EQ(channels, 32u);
  EXPECT_EQ(size, 50000u);
  EXPECT_EQ(NetServerGetMaxChannels(nullptr), ERR_PARAMETER);
  EXPECT_TRUE(CMTestLogContains(
      "<NumOfChannels>32</NumOfChannels> channels available, each of the size <BufferSize>50000</BufferSize> Bytes"));

  L4TestPeer peer = PeerNo(1);
  L4Opened o = peer.Open(7, 1000000);
  ASSERT_TRUE(o.answered);
  EXPECT_EQ(o.result, NETSERVER_OPEN_OK);
  EXPECT_EQ(o.capacity, 47816u) << "128 blocks of 488 bytes in a 50000-byte buffer";
  // Address words of both ends together: three for the peer and three for the node.
  EXPECT_EQ(o.addressWords, 6u);
  EXPECT_EQ(o.requestId, 7u);
  EXPECT_EQ(o.size, 28u);
  // A smaller wish is granted as asked.
  EXPECT_EQ(PeerNo(2).Open(8, 1000).capacity, 1000u);
  // A wish of 0 bytes gets no channel.
  EXPECT_EQ(PeerNo(3).Open(9, 0).result, NETSERVER_OPEN_FAILED);
}

TEST_F(CmpChannelServerTest, OpenRequestsByVersionAndSize) {
  Start();
  struct Case {
    size_t size;
    RTS_UI16 version;
    bool answered;
    size_t answerSize;
    RTS_UI16 result, answerVersion;
  };
  // The length is checked against the version: 16 bytes suffice for 0x100, but from 0x101 on 20
  // are needed, so {16, 0x101} and {16, 0x0200} get no answer at all. A higher minor version is
  // answered as 0x102, while major version 2 gets an explicit refusal with result 3.
  const Case cases[] = {
      {15, 0x102, false, 0, 0, 0},     {16, 0x101, false, 0, 0, 0},     {19, 0x102, false, 0, 0, 0},
      {16, 0x100, true, 24, 0, 0x100}, {20, 0x101, true, 24, 0, 0x101}, {20, 0x102, true, 28, 0, 0x102},
      {20, 0x103, true, 28, 0, 0x102}, {20, 0x201, true, 28, 3, 0x102}, {16, 0x0200, false, 0, 0, 0},
  };
  int n = 10;
  for (const Case& c : cases) {
    L4TestPeer peer = PeerNo(n++);
    const L4Opened o = peer.Open(static_cast<RTS_UI32>(n), 4000, c.version, 0, c.size);
    EXPECT_EQ(o.answered, c.answered) << c.size << " bytes, version " << c.version;
    // A mismatch in being answered is already reported above; the fields below mean something only
    // when a response was both expected and received.
    if (!o.answered || !c.answered) continue;
    EXPECT_EQ(o.size, c.answerSize) << c.version;
    EXPECT_EQ(o.result, c.result) << c.version;
    EXPECT_EQ(o.version, c.answerVersion) << c.version;
    if (c.result == NETSERVER_OPEN_OK) {
      EXPECT_LE(o.channelId, NETSERVER_MAX_CHANNEL_ID);
      EXPECT_EQ(o.capacity, 4000u);
    } else {
      EXPECT_EQ(o.channelId, NETSERVER_NO_CHANNEL);
      EXPECT_EQ(o.capacity, 0u);
    }
    // The short response ends before the check value, so the peer is left with 0.
    if (c.answerSize == 24) {
      EXPECT_EQ(o.check, 0u);
    }
  }
}

// A client that missed the response repeats its open request. The row keeps the request id, and as
// long as bDataSeen is 0 the same peer and id lead back to the same channel instead of using up a
// second row.
TEST_F(CmpChannelServerTest, RepeatedOpenBeforeDataGetsTheSameChannel) {
  StartWithApp();
  L4TestPeer peer = PeerNo(1);
  const L4Opened first = peer.Open(42, 5000);
  const L4Opened again = peer.Open(42, 5000);
  ASSERT_EQ(first.result, NETSERVER_OPEN_OK);
  EXPECT_EQ(again.result, NETSERVER_OPEN_OK);
  EXPECT_EQ(again.channelId, first.channelId);
  EXPECT_EQ(again.capacity, first.capacity);
  EXPECT_EQ(again.check, first.check);
  // Another peer with the same request id gets a channel of its own.
  EXPECT_NE(PeerNo(2).Open(42, 5000).channelId, first.channelId);
  // Once data has been seen, the same request id opens a new channel.
  peer.SendMessage(Pattern(10), kMaxBlock);
  // Shows that the message went all the way up, so the channel has certainly seen data before the
  // request id is used once more.
  EXPECT_EQ(s_app.calls, 1);
  const L4Opened later = peer.Open(42, 5000);
  EXPECT_EQ(later.result, NETSERVER_OPEN_OK);
  EXPECT_NE(later.channelId, first.channelId);
}

// Every round uses a new peer, because a channel closed without a reply would keep the same peer
// out for 30 seconds. With seven rows, 300 rounds use rows again and again, which shows whether a
// reused row changes its id.
TEST_F(CmpChannelServerTest, ChannelIdsAreNeverReservedAndAlwaysNameTheirRow) {
  StartWithApp("[CmpChannelServer]\nMaxChannels=7\n");
  std::set<RTS_UI16> ids;
  RTS_UI16 previous[7] = {};
  for (int n = 0; n < 300; n++) {
    L4TestPeer peer = PeerNo(100 + n);
    const L4Opened o = peer.Open(static_cast<RTS_UI32>(n), 100);
    ASSERT_EQ(o.result, NETSERVER_OPEN_OK) << n;
    EXPECT_LE(o.channelId, NETSERVER_MAX_CHANNEL_ID);
    const CHANNEL_TABLE_ENTRY* row = RowOfId(o.channelId);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->usChannelId, o.channelId) << "id mod M is its row";
    EXPECT_EQ(row->ulState, CHANNEL_STATE_OPEN);
    const RTS_UI16 index = static_cast<RTS_UI16>(o.channelId % 7);
    // previous starts as zeros that stand for no id handed out, so the comparison waits for the
    // first seven rounds to pass.
    if (n >= 7) {
      EXPECT_NE(o.channelId, previous[index]) << "the next channel of a row gets another id";
    }
    previous[index] = o.channelId;
    ids.insert(o.channelId);
    peer.Deliver(peer.CloseRequest());
    EXPECT_EQ(row->ulState, CHANNEL_STATE_FREE);
  }
  EXPECT_GT(ids.size(), 100u) << "ids are drawn at random";
}

// The four channels are never closed, so the fifth peer finds no free row. It still gets a
// response of full length, so it need not wait for a timeout to learn of the failure.
TEST_F(CmpChannelServerTest, FullTableAnswersFailure) {
  Start("[CmpChannelServer]\nMaxChannels=4\n");
  for (int n = 0; n < 4; n++) EXPECT_EQ(PeerNo(n).Open(static_cast<RTS_UI32>(n), 100).result, NETSERVER_OPEN_OK);
  const L4Opened o = PeerNo(9).Open(9, 100);
  ASSERT_TRUE(o.answered);
  EXPECT_EQ(o.result, NETSERVER_OPEN_FAILED);
  EXPECT_EQ(o.channelId, NETSERVER_NO_CHANNEL);
  EXPECT_EQ(o.size, 28u);
}

TEST_F(CmpChannelServerTest, PeerThatClosedWithoutReplyWaitsThirtySeconds) {
  // Two rows, so that one without a marker is still free when the peer comes back: its refusal
  // then comes from the marker and not from a full table.
  StartWithApp("[CmpChannelServer]\nMaxChannels=2\n");
  L4TestPeer peer = PeerNo(1);
  const L4Opened o = peer.Open(1, 100);
  ASSERT_EQ(o.result, NETSERVER_OPEN_OK);
  peer.Deliver(peer.CloseRequest());
  CHANNEL_TABLE_ENTRY* row = RowOfId(o.channelId);
  EXPECT_EQ(row->ulState, CHANNEL_STATE_FREE);
  EXPECT_EQ(row->bUnusedClose, 1u);
  EXPECT_EQ(peer.Open(2, 100).result, NETSERVER_OPEN_FAILED) << "the abandoned row still names the peer";
  EXPECT_EQ(PeerNo(2).Open(3, 100).result, NETSERVER_OPEN_OK) << "another peer may";
  // After 30 seconds the marker is forgotten.
  row->ulUnusedCloseTime -= NETSERVER_UNUSED_CLOSE_MS + 1;
  // The closing time was moved back by 30001 ms instead of waiting. Peer 2 holds one of the two
  // rows, so this open must get the last free one.
  EXPECT_EQ(peer.Open(4, 100).result, NETSERVER_OPEN_OK);

  // A channel that sent a reply leaves no marker.
  L4TestPeer other = PeerNo(3);
  // Both rows are in use by now; the restart gives an empty table of the default size for the
  // second half.
  Stop();
  StartWithApp();
  const L4Opened used = other.Open(5, 100);
  other.SendMessage(Pattern(30), kMaxBlock);
  // Taking the reply proves that one was sent, which is what keeps the close below from setting
  // bUnusedClose and lets the peer open again at once.
  EXPECT_EQ(other.ReceiveMessage(), Pattern(30));
  other.Deliver(other.CloseRequest());
  EXPECT_EQ(RowOfId(used.channelId)->bUnusedClose, 0u);
  EXPECT_EQ(other.Open(6, 100).result, NETSERVER_OPEN_OK);
}

// What the close and open events carry.
struct EventLog {
  std::vector<std::string> entries;
} s_events;

// One callback serves the three events, and the event id decides which record type the parameter
// points to. A close of channel 5 with reason 9 gives "close 5 ffff 9" and then "internal 5 ffff
// 9"; the reserved field is printed in hex.
void OnChannelEvent(EVENT_POST_PARAM* p) {
  char text[80];
  if (p->EventId == EVT_OpenChannel) {
    auto* e = static_cast<EVTPARAM_OpenChannel*>(p->pParameter);
    snprintf(text, sizeof(text), "open %u %x", e->usChannelId, e->usReserved);
  } else {
    auto* e = static_cast<EVTPARAM_CloseChannel*>(p->pParameter);
    snprintf(text, sizeof(text), "%s %u %x %u", p->EventId == EVT_CloseChannel ? "close" : "internal", e->usChannelId,
             e->usReserved, e->ulReason);
  }
  s_events.entries.push_back(text);
}

// Create it after Start(), since the events exist from CH_INIT2 on, and before the first open that
// a test wants to see. As a local of the test body it is destroyed before TearDown, while the
// runtime is still up.
struct EventListener {
  EventListener() {
    for (EVENTID id : {EVT_OpenChannel, EVT_CloseChannel, EVT_CloseChannelInternal}) {
      RTS_RESULT result = ERR_OK;
      RTS_HANDLE h = EventOpen(id, CMPID_CmpChannelServer, &result);
      EXPECT_EQ(result, ERR_OK);
      EXPECT_EQ(EventRegisterCallbackFunction(h, OnChannelEvent, 0), ERR_OK);
      handles.push_back(h);
    }
    s_events = EventLog{};
  }
  ~EventListener() {
    // The callback is removed through the handle, so this comes before the handle is closed.
    for (RTS_HANDLE h : handles) {
      EventUnregisterCallbackFunction(h, OnChannelEvent);
      EventClose(h);
    }
  }
  std::vector<RTS_HANDLE> handles;
};

TEST_F(CmpChannelServerTest, CloseRequestsMustNameTheChannelExactly) {
  Start();
  EventListener listener;
  L4TestPeer peer = PeerNo(1);
  const L4Opened o = peer.Open(1, 100);
  ASSERT_EQ(o.result, NETSERVER_OPEN_OK);
  const std::string id = std::to_string(o.channelId);
  EXPECT_EQ(s_events.entries, std::vector<std::string>{"open " + id + " ffff"});
  CHANNEL_TABLE_ENTRY* row = RowOfId(o.channelId);

  struct Bad {
    const char* what;
    L4Bytes packet;
  };
  // A request cut to 12 bytes that still claims a version with a check value. The CRC is computed
  // again for the new length; otherwise the packet would fail on its checksum and the length rule
  // would go untested.
  L4Bytes shortPacket = peer.CloseRequest(9);
  shortPacket.resize(L4_CLOSE_SIZE);
  L4BaseSetMetaCrc(shortPacket.data(), L4_CLOSE_SIZE);
  // Knows the id, the check value and the version, and differs from the owner in its address
  // alone.
  L4TestPeer stranger = PeerNo(2);
  stranger.UseChannel(o.channelId, o.check, o.version);
  // Each packet breaks one rule and keeps the rest valid, so a channel that closes points to the
  // rule that was not applied.
  const Bad bad[] = {
      {"wrong check value", peer.CloseRequest(9, o.check ^ 1, L4_VERSION_CHECK_VALUE)},
      {"wrong version", peer.CloseRequest(9, o.check, L4_VERSION_1_1)},
      {"too short for its version", shortPacket},
  };
  for (const Bad& b : bad) {
    // A close request that does not match is ignored rather than reported: the delivery succeeds
    // and the row stays open.
    EXPECT_EQ(peer.Deliver(b.packet), ERR_OK) << b.what;
    EXPECT_EQ(row->ulState, CHANNEL_STATE_OPEN) << b.what;
  }
  stranger.Deliver(stranger.CloseRequest(9));
  EXPECT_EQ(row->ulState, CHANNEL_STATE_OPEN) << "another peer";

  // The same reason as in the rejected packets, now with the right id, check value, version and
  // sender.
  peer.Deliver(peer.CloseRequest(9));
  EXPECT_EQ(row->ulState, CHANNEL_STATE_FREE);
  EXPECT_EQ(s_events.entries, (std::vector<std::string>{"open " + id + " ffff", "close " + id + " ffff 9",
                                                        "internal " + id + " ffff 9"}));
  EXPECT_TRUE(peer.TakeSent().empty()) << "no notice answers a close request";
  // The channel is gone: its packets are ignored.
  EXPECT_EQ(peer.Deliver(peer.KeepAlive()), ERR_FAILED);
}

// Opening leaves the reference count at 0. The look-up raises it to 1, the first release brings it
// back to 0, and the second finds 0 and must fail without counting below it.
TEST_F(CmpChannelServerTest, ReleasingAnUnreferencedChannelIsAFatalError) {
  Start();
  L4TestPeer peer = PeerNo(1);
  const L4Opened o = peer.Open(1, 100);
  CHANNEL_BUFFER* ch = nullptr;
  ASSERT_EQ(NetServerGetChannel(peer.Address(), o.channelId, &ch), ERR_OK);
  EXPECT_EQ(RowOfId(o.channelId)->usReferences, 1u);
  // The look-up itself sets this mark; no data packet was delivered here.
  EXPECT_EQ(RowOfId(o.channelId)->bDataSeen, 1u);
  EXPECT_EQ(NetServerReleaseChannel(ch), ERR_OK);
  EXPECT_EQ(NetServerReleaseChannel(ch), ERR_FAILED);
  EXPECT_TRUE(
      CMTestLogContains("FATAL ERROR in L4MetaServ - ReleaseChannel: reference count already less or equal to zero: "
                        "<reference>0</reference>"));
  // Look-ups need the sender's address and an open channel's id.
  EXPECT_EQ(NetServerGetChannel(PeerNo(2).Address(), o.channelId, &ch), ERR_FAILED);
  // Adding 32 leads to the same row, as ids 5 and 37 both do to row 5, so the row's own channel id
  // has to be compared as well.
  EXPECT_EQ(NetServerGetChannel(peer.Address(), static_cast<RTS_UI16>(o.channelId + 32), &ch), ERR_FAILED);
  EXPECT_EQ(NetServerGetChannel(peer.Address(), 65535, &ch), ERR_FAILED);
}

// With ERR_RETRY the request stays in the channel's buffer and CHF_RETRY marks it for the
// communication cycle, where each Cycle() makes one more offer until the handler gives another
// answer.
TEST_F(CmpChannelServerTest, HandedBackRequestIsOfferedAgainFromTheCycle) {
  StartWithApp();
  s_app.answer = ERR_RETRY;
  s_app.retryAnswer = ERR_RETRY;
  L4TestPeer peer = PeerNo(1);
  const L4Opened o = peer.Open(1, 5000);
  // More than three blocks of 492 bytes, so the request offered again is one that was reassembled.
  const L4Bytes request = Pattern(1500);
  peer.SendMessage(request, kMaxBlock);
  EXPECT_EQ(s_app.calls, 1);
  EXPECT_EQ(s_app.firstCall, 1u);
  EXPECT_TRUE(s_app.buffersSeen);
  CHANNEL_BUFFER* ch = NetServerChannelOfRow(o.channelId % 32);
  EXPECT_TRUE(L4BaseFlags(ch) & CHF_RETRY);
  Cycle();
  EXPECT_EQ(s_app.calls, 2);
  EXPECT_EQ(s_app.firstCall, 0u);
  EXPECT_EQ(s_app.request, request) << "the same request again";
  EXPECT_TRUE(L4BaseFlags(ch) & CHF_RETRY) << "handed back again";
  s_app.retryAnswer = ERR_OK;
  Cycle();
  EXPECT_EQ(s_app.calls, 3);
  EXPECT_FALSE(L4BaseFlags(ch) & CHF_RETRY);
  EXPECT_EQ(peer.ReceiveMessage(), request);
  // Further cycles must not offer the request again once its reply has been taken.
  Cycle(3);
  EXPECT_EQ(s_app.calls, 3) << "answered: no more offers";
}

TEST_F(CmpChannelServerTest, RefusedRequestsCloseTheChannelWithTheirReason) {
  StartWithApp();
  EventListener listener;
  struct Case {
    RTS_RESULT answer;
    RTS_UI16 reason;
  };
  // The two refusal codes have reasons of their own; other errors share 394, as
  // ERR_L7_REQUEST_SIZE and ERR_FAILED show. Reason 0 marks the case that must not close the
  // channel.
  const Case cases[] = {{ERR_CHANNEL_REFUSED_PLAIN, 387},
                        {ERR_CHANNEL_REFUSED_TLS, 396},
                        {ERR_L7_REQUEST_SIZE, 394},
                        {ERR_FAILED, 394},
                        {ERR_CALL_AGAIN, 0}};
  int n = 1;
  for (const Case& c : cases) {
    s_app.answer = c.answer;
    // A new peer for each case, since a channel closed without a reply bars its peer from opening
    // another one for a while.
    L4TestPeer peer = PeerNo(n++);
    const L4Opened o = peer.Open(static_cast<RTS_UI32>(n), 5000);
    peer.SendMessage(Pattern(100), kMaxBlock);
    std::vector<L4Packet> notices;
    // The peer may have been sent other packets too, so only the close notices are picked out.
    for (const L4Packet& p : peer.TakeSent())
      if (p.type == L4_META_CLOSE_NOTICE) notices.push_back(p);
    if (c.reason == 0) {
      EXPECT_TRUE(notices.empty()) << "pending stays open";
      EXPECT_EQ(RowOfId(o.channelId)->ulState, CHANNEL_STATE_OPEN);
      continue;
    }
    ASSERT_EQ(notices.size(), 1u) << c.answer;
    const L4Bytes& b = notices[0].raw;
    ASSERT_EQ(b.size(), L4_CLOSE_SIZE_CHECK);
    EXPECT_EQ(L4ReadU16(&b[2]), L4_VERSION_CHECK_VALUE);
    EXPECT_EQ(L4ReadU16(&b[8]), o.channelId);
    EXPECT_EQ(L4ReadU16(&b[10]), c.reason) << c.answer;
    EXPECT_EQ(L4ReadU32(&b[12]), o.check);
    // L4BaseSetMetaCrc writes into the packet it is given, so it works on a copy and its result is
    // compared with the CRC that was sent.
    L4Bytes copy = b;
    EXPECT_EQ(L4BaseSetMetaCrc(copy.data(), L4_CLOSE_SIZE_CHECK), L4ReadU32(&b[4]));
    EXPECT_EQ(RowOfId(o.channelId)->ulState, CHANNEL_STATE_FREE);
    EXPECT_EQ(s_events.entries.back(), "internal " + std::to_string(o.channelId) + " ffff " + std::to_string(c.reason));
  }
}

TEST_F(CmpChannelServerTest, ReplyPathAndItsFailures) {
  StartWithApp();
  L4TestPeer peer = PeerNo(1);
  const L4Opened o = peer.Open(1, 5000);
  // A pending request is answered later through the reply path.
  s_app.answer = ERR_CALL_AGAIN;
  peer.SendMessage(Pattern(200), kMaxBlock);
  SERVICE_BUFFER req = {}, buffer = {};
  ASSERT_EQ(NetServerGetChannelBuffers(o.channelId, &req, &buffer), ERR_OK);
  EXPECT_EQ(req.ulSize, 200u);
  // The size of the reply buffer is the capacity granted at opening, here 5000, and not the 50000
  // bytes of the whole buffer.
  EXPECT_EQ(buffer.ulSize, 5000u);
  RTS_UI8* reply = buffer.pData;
  // One byte over the capacity. The refusal leaves the request pending, so the proper reply below
  // can still be sent.
  EXPECT_EQ(NetServerSendReply(o.channelId, reply, 5001, 0, 0), ERR_CHANNEL_MESSAGE_SIZE_SERVER);
  memcpy(reply, "answer", 6);
  EXPECT_EQ(NetServerFinishRequest(o.channelId, reply, 6, 0, 0), ERR_OK);
  // The first reply has been started but the peer has not yet taken it, so a second one is
  // refused.
  EXPECT_EQ(NetServerSendReply(o.channelId, reply, 6, 0, 0), ERR_CHANNEL_SEND_REFUSED_SERVER) << "busy";
  EXPECT_EQ(peer.ReceiveMessage(), L4Bytes({'a', 'n', 's', 'w', 'e', 'r'}));
  // Once the reply is through, the channel waits for the next request and has none to show.
  EXPECT_EQ(NetServerGetChannelBuffers(o.channelId, &req, &buffer), ERR_FAILED) << "no complete request held";
  EXPECT_EQ(NetServerSendReply(o.channelId, reply, 6, 0, 0), ERR_CHANNEL_SEND_REFUSED_SERVER) << "not in send mode";

  // A reply with the close flag closes the channel after starting it.
  s_app.answer = ERR_CALL_AGAIN;
  peer.SendMessage(Pattern(20), kMaxBlock);
  // The reply is started before the channel closes, so the peer gets both: the message and, among
  // its other packets, the close notice with reason 28.
  EXPECT_EQ(NetServerFinishRequest(o.channelId, reply, 6, 1, 28), ERR_OK);
  std::vector<L4Packet> other;
  EXPECT_EQ(peer.ReceiveMessage(&other), L4Bytes({'a', 'n', 's', 'w', 'e', 'r'}));
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].type, L4_META_CLOSE_NOTICE);
  EXPECT_EQ(L4ReadU16(&other[0].raw[10]), 28u);
  // Replies for a closed channel fail and are logged.
  EXPECT_EQ(NetServerFinishRequest(o.channelId, reply, 6, 0, 0), ERR_FAILED);
  EXPECT_TRUE(CMTestLogContains("NetServer: Send failed in NetServerFinishRequest"));
  // 65534 is above NETSERVER_MAX_CHANNEL_ID, so no open channel can have this id.
  EXPECT_EQ(NetServerSendReply(65534, reply, 6, 0, 0), ERR_FAILED);
}

TEST_F(CmpChannelServerTest, DiagnosticsOfTheTable) {
  StartWithApp();
  RTS_UI32 state = 9, size = sizeof(CHANNEL_INFO);
  CHANNEL_INFO info = {};
  EXPECT_EQ(NetServerGetChannelInfo(0, &state, &info, &size), ERR_OK);
  EXPECT_EQ(state, CHANNEL_STATE_FREE);
  EXPECT_EQ(size, 0u);
  // One byte less than the record needs; the room is checked even though row 0 is free and would
  // deliver nothing.
  size = 55;
  EXPECT_EQ(NetServerGetChannelInfo(0, &state, &info, &size), ERR_BUFFERSIZE);
  EXPECT_EQ(NetServerGetChannelInfo(32, &state, &info, &size), ERR_PARAMETER);
  EXPECT_EQ(NetServerGetChannelInfo(-1, &state, &info, &size), ERR_PARAMETER);
  EXPECT_EQ(NetServerGetChannelInfo(0, nullptr, &info, &size), ERR_PARAMETER);

  // Both low address bytes are nonzero and different, so a swapped byte order would fail the
  // comparison below.
  L4TestPeer peer = PeerNo(0x1234);
  const L4Opened o = peer.Open(1, 9000);
  const RTS_I32 row = o.channelId % 32;
  size = sizeof(CHANNEL_INFO);
  ASSERT_EQ(NetServerGetChannelInfo(row, &state, &info, &size), ERR_OK);
  EXPECT_EQ(state, CHANNEL_STATE_OPEN);
  EXPECT_EQ(size, sizeof(CHANNEL_INFO));
  EXPECT_EQ(info.byPeerAddressLength, 3u);
  EXPECT_EQ(memcmp(info.ausPeerAddress, peer.AddressBytes().data(), 6), 0);
  EXPECT_EQ(info.bRelativeAddress, 0u);
  EXPECT_EQ(info.bSecure, 0u);
  EXPECT_EQ(info.ulChannelId, o.channelId);
  EXPECT_EQ(info.ulCapacity, 9000u);
  CHANNEL_INFO_ROUTER longer = {};
  // The size passed in selects the form: with room for CHANNEL_INFO_ROUTER the longer one is
  // written through the pointer to its first member.
  size = sizeof(longer);
  ASSERT_EQ(NetServerGetChannelInfo(row, &state, &longer.info, &size), ERR_OK);
  EXPECT_EQ(size, sizeof(CHANNEL_INFO_ROUTER));
  EXPECT_EQ(longer.info.ulChannelId, o.channelId);
  // Without a record pointer the size of 0 is no error, and the state is still delivered.
  size = 0;
  EXPECT_EQ(NetServerGetChannelInfo(row, &state, nullptr, &size), ERR_OK) << "state only";

  RTS_UI16 status = 0;
  RTS_UI8 shift = 9;
  RTS_UI32 done = 1, total = 1;
  ASSERT_EQ(NetServerGetChannelStatus(o.channelId, &status, &shift, &done, &total), ERR_OK);
  EXPECT_EQ(status, CHANNEL_STATUS_IDLE);
  EXPECT_EQ(shift, 3u) << "no message: the total 0xFFFFFFFF counts in units of 8";
  EXPECT_EQ(done, 0u);
  // The counts are shifted right by the returned shift, so a caller shifts them back: 0x1FFFFFFF
  // << 3 gives 0xFFFFFFF8, the total to within 8 bytes.
  EXPECT_EQ(total, 0xFFFFFFFFu >> 3);
  s_app.answer = ERR_CALL_AGAIN;
  peer.SendMessage(Pattern(100), kMaxBlock);
  NetServerGetChannelStatus(o.channelId, &status, &shift, &done, &total);
  // The request is complete and its answer still pending, which is neither receiving nor sending.
  EXPECT_EQ(status, CHANNEL_STATUS_PROCESSING);
  // The next id belongs to the next row, which is free, as this test opens a single channel.
  EXPECT_EQ(NetServerGetChannelStatus(static_cast<RTS_UI16>(o.channelId + 1), &status, &shift, &done, &total),
            ERR_FAILED);
  EXPECT_EQ(NetServerGetChannelStatus(o.channelId, nullptr, &shift, &done, &total), ERR_PARAMETER);
}

TEST_F(CmpChannelServerTest, ChannelServerLoggerWhenEnabled) {
  StartWithApp("[CmpChannelServer]\nEnableLogger=1\n");
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE logger = LogOpen(CHANNELSERVER_LOGGER, &result);
  ASSERT_EQ(result, ERR_OK);
  L4TestPeer peer = PeerNo(1);
  const L4Opened o = peer.Open(1, 5000);
  peer.SendMessage(Pattern(10), kMaxBlock);
  peer.Deliver(peer.CloseRequest());
  char hex[16];
  // The logger writes channel ids in hexadecimal, unlike the events, whose test text has them in
  // decimal.
  snprintf(hex, sizeof(hex), "%x", o.channelId);
  std::vector<std::string> texts;
  LOG_ENTRY entry;
  for (RTS_I32 i = LogGetFirstEntry(logger, &entry, &result); result == ERR_OK;
       i = LogGetNextEntry(logger, i, &entry, &result))
    texts.push_back(entry.szInfo);
  const std::string id = std::string("<channelid>") + hex + "</channelid>";
  // The whole list is compared, so an additional entry or a different order fails as well.
  EXPECT_EQ(texts, (std::vector<std::string>{"Channel created with id " + id, "Request received on channel " + id,
                                             "Reply sent on channel " + id, "Channel closed with id " + id}));
  EXPECT_FALSE(CMTestLogContains("Request received on channel")) << "only in the channel server's logger";
  LogClose(logger);
}

TEST_F(CmpChannelServerTest, ShutdownClosesEveryChannel) {
  Start();
  L4TestPeer a = PeerNo(1), b = PeerNo(2);
  const L4Opened oa = a.Open(1, 100), ob = b.Open(2, 100);
  Stop();
  // The peers keep what was sent to them, so it can be read after the runtime has stopped. Each
  // must have exactly one packet, the notice with its own channel id.
  for (auto* peer : {&a, &b}) {
    std::vector<L4Packet> sent = peer->TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, L4_META_CLOSE_NOTICE);
    EXPECT_EQ(L4ReadU16(&sent[0].raw[8]), peer == &a ? oa.channelId : ob.channelId);
    EXPECT_EQ(L4ReadU16(&sent[0].raw[10]), ERR_CHANNEL_SHUTDOWN);
  }
}

// Keeps no record in s_app, because several peer tasks and the cycle may call it at once and would
// race on it.
RTS_RESULT EchoApp(RTS_UI32 channelId, RTS_UI8* request, RTS_UI32 size, RTS_UI8* reply, RTS_UI32, RTS_UI32) {
  memcpy(reply, request, size);
  return NetServerFinishRequest(static_cast<RTS_UI16>(channelId), reply, size, 0, 0);
}

// Peers in tasks of their own exchange messages on their channels while the
// communication cycle runs: every reply is the peer's own request.
TEST_F(CmpChannelServerTest, ChannelsOfConcurrentPeers) {
  Start();
  NetServerSetAppHandler(EchoApp);
  constexpr int kPeers = 8, kExchanges = 15;
  std::atomic<int> running{kPeers};
  // Each task writes its own element and the main task reads them after the joins, so no lock is
  // needed.
  std::vector<int> good(kPeers, 0);
  std::vector<std::thread> tasks;
  for (int t = 0; t < kPeers; t++) {
    tasks.emplace_back([&, t] {
      L4TestPeer peer = PeerNo(300 + t);
      if (peer.Open(static_cast<RTS_UI32>(t + 1), 20000).result == NETSERVER_OPEN_OK) {
        for (int i = 0; i < kExchanges; i++) {
          // Sizes run from 2000 to 2000 + 97 * 14 + 7 = 3365 bytes, several blocks each. No two
          // pairs of peer and round share a size, so a reply that reached the wrong peer cannot
          // compare equal.
          const L4Bytes request = Pattern(2000 + 97 * i + t, t + i);
          peer.SendMessage(request, kMaxBlock);
          // The blocks may come from the cycle's pump: wait for them.
          L4Bytes reply;
          // A lost reply ends as a missing count for this peer instead of hanging the test.
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          while (reply.size() < request.size() && std::chrono::steady_clock::now() < deadline) {
            L4Bytes more = peer.ReceiveMessage();
            if (more.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            reply.insert(reply.end(), more.begin(), more.end());
          }
          if (reply == request) good[t]++;
        }
      }
      // Outside the if, so a peer whose open failed counts down too; otherwise the loop below
      // would not end.
      running--;
    });
  }
  // The cycle must keep running until the last peer is done, since blocks may depend on it;
  // joining the tasks first could leave them waiting until their deadlines.
  while (running > 0) {
    Cycle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (std::thread& task : tasks) task.join();
  for (int t = 0; t < kPeers; t++) EXPECT_EQ(good[t], kExchanges) << "peer " << t;
}

// The settings service of the runtime through a channel, as a client sends
// it: service 6/2 writes an integer setting, 6/1 reads it back.
TEST_F(CmpChannelServerTest, SettingsServiceThroughTheDispatcher) {
  // Plain Start() leaves the secure channel's handler in place, so the request takes the real way
  // through the secure channel and the dispatcher.
  Start("[CmpChannelServer]\nMaxChannels=4\n");
  L4TestPeer peer = PeerNo(1);
  ASSERT_EQ(peer.Open(1, 40000).result, NETSERVER_OPEN_OK);
  SrvRequest write(SG_SETTINGS, SETTG_SRV_WRITE_INT);
  write.Parent(129).Text(16, "Probe").Text(17, "Value").U32(18, 4711).End();
  peer.SendMessage(write.Bytes(), kMaxBlock);
  L4Bytes replyBytes = peer.ReceiveMessage();
  ASSERT_GE(replyBytes.size(), BTAG_SERVICE_HEADER_SIZE);
  SrvReply reply = SrvDecodeReply(ERR_OK, replyBytes.data(), static_cast<RTS_UI32>(replyBytes.size()));
  EXPECT_EQ(reply.header.usServiceGroup, SG_SETTINGS | SERVICE_HEADER_REPLY_FLAG);
  EXPECT_EQ(reply.header.usServiceId, SETTG_SRV_WRITE_INT);
  EXPECT_EQ(reply.content, (SrvBytes{0x01, 0x02, 0x00, 0x00})) << "tag 1: u16 0";
  RTS_I32 value = 0;
  // Reads the setting directly, which shows that the write took effect and was not merely
  // acknowledged.
  EXPECT_EQ(SettgGetIntValue("Probe", "Value", &value, 0, 0), ERR_OK);
  EXPECT_EQ(value, 4711);

  SrvRequest read(SG_SETTINGS, SETTG_SRV_READ_INT);
  read.Parent(129).Text(16, "Probe").Text(17, "Value").End();
  peer.SendMessage(read.Bytes(), kMaxBlock);
  replyBytes = peer.ReceiveMessage();
  reply = SrvDecodeReply(ERR_OK, replyBytes.data(), static_cast<RTS_UI32>(replyBytes.size()));
  EXPECT_EQ(reply.header.usServiceId, SETTG_SRV_READ_INT);
  // The content is 6 bytes long, 2 for the result and 4 for the value: 4711 is 0x1267, so its
  // bytes are 67 12 00 00 in little-endian order.
  EXPECT_EQ(reply.content, (SrvBytes{0x01, 0x06, 0x00, 0x00, 0x67, 0x12, 0x00, 0x00})) << "tag 1: u16 0, u32 4711";
}

}  // namespace
