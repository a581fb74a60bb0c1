// The channel client against a scripted channel server at the layer-4
// boundary: the open exchange with every answer a server may give (or not
// give), the channels' requests and replies, closes by the user, by close
// notices, time-outs and wrong CRCs with the references they hold, and the
// open results nobody collects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetClientTestServer.h"
#include "NetClientTestUser.h"

namespace {

// Drives the channel client from both ends in a single task: a test calls the client's functions
// as a component would, and plays the server by delivering hand-made packets and reading what the
// client sent. Handler callbacks leave their arguments in one shared record, which the fixture
// resets before each test. A delivered packet has taken effect when the delivery returns, so
// results are checked on the next line without waiting. Time-outs are reached by moving the stored
// time stamps back and then polling the open or running a communication cycle, so no test sleeps.
const L4Bytes kServer = {0x0A, 0x00, 0x00, 0x01, 0x00, 0x09};

// The term i / 253 keeps bytes 256 apart from being equal, which i * 11 alone would make them.
// With seed 0, b[0] is 0 and b[256] is 2816 + 1, cut to 1. A block that was lost, repeated or put
// in the wrong place therefore shows in a comparison.
L4Bytes Pattern(size_t size, int seed) {
  L4Bytes b(size);
  for (size_t i = 0; i < size; i++) b[i] = static_cast<RTS_UI8>(i * 11 + seed + i / 253);
  return b;
}

// Splits n over the last two bytes, so Node(1009) ends in 0x03, 0xF1. The address is as long as
// kServer but differs from it in the fourth byte for every n, so these nodes never coincide with
// the default server.
L4Bytes Node(int n) { return {0x0A, 0x00, 0x00, 0x02, static_cast<RTS_UI8>(n >> 8), static_cast<RTS_UI8>(n)}; }

// What a reply handler was told.
struct Told {
  int replies = 0;
  // A copy of the message, so that a test can still compare it after the callback has returned.
  L4Bytes reply;
  int closes = 0;
  RTS_UI32 reason = 0;
  RTS_HANDLE context = nullptr;
  RTS_UI16 handle = 0;
};
// Shared by both callbacks and alive across tests. A test that goes through several exchanges
// assigns a fresh Told in between, since the counters otherwise add up.
Told s_told;
RTS_RESULT TellReply(RTS_HANDLE hContext, RTS_UI16 handle, RTS_UI8* message, RTS_UI32 size) {
  s_told.replies++;
  s_told.reply.assign(message, message + size);
  s_told.context = hContext;
  s_told.handle = handle;
  return ERR_OK;
}
RTS_RESULT TellClose(RTS_HANDLE hContext, RTS_UI16 handle, RTS_UI32 reason) {
  s_told.closes++;
  s_told.reason = reason;
  s_told.context = hContext;
  s_told.handle = handle;
  return ERR_OK;
}

class CmpChannelClientTest : public NetClientRuntimeTest {
 protected:
  void SetUp() override {
    NetClientRuntimeTest::SetUp();
    // Without this the counts of the previous test in the same process would carry over.
    s_told = Told{};
    // The instance handle points at the owner itself, which gives the tests a value they can
    // recognise as the callback's context.
    owner_.hInstance = &owner_;
    handler_ = NETCLIENT_REPLY_HANDLER{&owner_, TellReply, TellClose};
  }
  // Opens a channel to the server, which grants it: its handle.
  RTS_UI16 OpenChannel(NetClientTestServer& server, RTS_UI16 channelId = 0x1234, RTS_UI32 capacity = 47816,
                       RTS_UI32 check = 0xC0FFEE) {
    // The open always asks for 100000, so the capacity passed in must lie between 1 and 100000;
    // otherwise the client refuses the grant and the expectations below fail. With the defaults
    // 47816 is granted of 100000 asked.
    RTS_UI32 request = 0;
    // EXPECT and not ASSERT in this helper: ASSERT returns without a value, which does not compile
    // in a function that returns the handle.
    EXPECT_EQ(NetClientOpenChannel(server.Address(), 100000, &request), ERR_CALL_AGAIN);
    server.Grant(channelId, capacity, check);
    RTS_UI16 handle = 0;
    RTS_UI32 granted = 0, flag = 0;
    EXPECT_EQ(NetClientOpenChannelResult(request, &handle, &granted, &flag), ERR_OK);
    EXPECT_EQ(granted, capacity);
    EXPECT_EQ(NetClientSetReplyHandler(handle, &handler_), ERR_OK);
    // Forgets the open request recorded so far, so that a test's later counts of opens, closes and
    // packets start at zero.
    server.Clear();
    return handle;
  }
  // Answers 0xFFFF when the handle has no entry, so a channel that is already gone fails a
  // comparison with 1 or 2 instead of dereferencing null.
  static RTS_UI16 References(RTS_UI16 handle) {
    const CHANNEL_CLIENT_ENTRY* e = NetClientEntryOf(handle);
    return e ? e->usReferences : 0xFFFF;
  }
  // The pointer is borrowed and takes no reference: it is good only while the user or the channel
  // layer still holds the channel.
  static CHANNEL_BUFFER* ChannelOf(RTS_UI16 handle) {
    const CHANNEL_CLIENT_ENTRY* e = NetClientEntryOf(handle);
    return e ? e->pChannel : nullptr;
  }

  CMP_INSTANCE_BASE owner_ = {};
  // The client's channel entry keeps only a pointer to this record, so it has to outlive the
  // channels that use it; a local of OpenChannel would not do.
  NETCLIENT_REPLY_HANDLER handler_ = {};
};

TEST_F(CmpChannelClientTest, OpenRequestAndTheChannelItsResponseCreates) {
  Start();
  NetClientTestServer server(kServer);
  RTS_UI32 first = 0, second = 0;
  ASSERT_EQ(NetClientOpenChannel(server.Address(), 100000, &first), ERR_CALL_AGAIN);
  // Both opens go to the same server and are pending together, so the responses below can be
  // matched only by request id.
  ASSERT_EQ(NetClientOpenChannel(server.Address(), 3000, &second), ERR_CALL_AGAIN);
  EXPECT_EQ(second, first + 1) << "request ids count on from their seed";
  server.Take();
  ASSERT_EQ(server.opens.size(), 2u);
  const NetClientTestServer::Open& open = server.opens[0];
  EXPECT_EQ(open.size, 20u);
  EXPECT_EQ(open.version, L4_VERSION_CHECK_VALUE);
  EXPECT_EQ(open.id, first);
  EXPECT_EQ(open.capacity, 100000u);
  EXPECT_EQ(open.hint, 8u) << "3 words to the server, 3 of its own, and 2";
  EXPECT_TRUE(open.checkOk);
  // Polling a pending open neither forgets it nor needs any output.
  EXPECT_EQ(NetClientOpenChannelResult(first, nullptr, nullptr, nullptr), ERR_CALL_AGAIN);

  server.Deliver(
      NetClientTestServer::Response(first, NETSERVER_OPEN_OK, 0x1234, 47816, 0xC0FFEE, L4_VERSION_CHECK_VALUE, 8, 0x3));
  RTS_UI16 handle = 0;
  RTS_UI32 capacity = 0, flag = 0;
  // The response carried flags 0x3, and the caller gets 0x3 & 1 = 1: bit 1 is not passed on.
  ASSERT_EQ(NetClientOpenChannelResult(first, &handle, &capacity, &flag), ERR_OK);
  EXPECT_EQ(capacity, 47816u);
  EXPECT_EQ(flag, 1u) << "bit 0 of the response flags";
  EXPECT_EQ(NetClientOpenChannelResult(first, nullptr, nullptr, nullptr), ERR_PARAMETER) << "collected: unknown";
  // One reference only: the response created the channel, and whatever the client held while
  // handling it has been given up again.
  EXPECT_EQ(References(handle), 1u) << "the user's";
  const CHANNEL_BUFFER* ch = ChannelOf(handle);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ch->usChannelId, 0x1234u);
  EXPECT_EQ(ch->ulCheckValue, 0xC0FFEEu);
  EXPECT_EQ(ch->ulCapacity, 47816u);
  EXPECT_EQ(ch->usMaxBlockSize, NetClientTestServer::kMaxBlock) << "sized for the 8 words the response names";
  // CHF_SERVER must be clear and CHF_SEND_MODE set: this is the client's end, and it has the first
  // turn to send.
  EXPECT_EQ(L4BaseFlags(ch) & (CHF_SERVER | CHF_SEND_MODE), CHF_SEND_MODE);
  // The second open gets a channel of the next handle.
  server.Deliver(NetClientTestServer::Response(second, NETSERVER_OPEN_OK, 0x2222, 3000, 7, L4_VERSION_CHECK_VALUE, 0));
  RTS_UI16 other = 0;
  ASSERT_EQ(NetClientOpenChannelResult(second, &other, &capacity, nullptr), ERR_OK);
  // The cast matters when the first handle is 0xFFFF: handle + 1 is then 65536 as an int, while
  // the next 16-bit handle is 0.
  EXPECT_EQ(other, static_cast<RTS_UI16>(handle + 1));
  EXPECT_EQ(ChannelOf(other)->usMaxBlockSize, 492u) << "without a length in the response: the router's payload";
  EXPECT_EQ(NetClientChannelCount(), 2u);
}

// Channel handles count on, pass over the ones in use and wrap round.
TEST_F(CmpChannelClientTest, ChannelHandlesSkipThoseInUse) {
  Start();
  NetClientTestServer server(kServer);
  // Starting at 0xFFFE makes three opens cross the end of the 16-bit range: 0xFFFE, 0xFFFF, 0. It
  // also shows that 0 is an ordinary handle, so it cannot serve as a mark for no channel.
  NetClientSetNextHandle(0xFFFE);
  const RTS_UI16 first = OpenChannel(server, 0x11);
  const RTS_UI16 second = OpenChannel(server, 0x12);
  const RTS_UI16 third = OpenChannel(server, 0x13);
  EXPECT_EQ(first, 0xFFFEu);
  EXPECT_EQ(second, 0xFFFFu);
  EXPECT_EQ(third, 0u);
  NetClientSetNextHandle(0xFFFF);
  EXPECT_EQ(OpenChannel(server, 0x14), 1u) << "0xFFFF and 0 are in use";
  // The user's reference is the only one here, so the close removes the entry at once and its
  // handle can be given out again.
  EXPECT_EQ(NetClientCloseChannel(second), ERR_OK);
  NetClientSetNextHandle(0xFFFF);
  EXPECT_EQ(OpenChannel(server, 0x15), 0xFFFFu) << "free again";
}

// Every answer to an open request, and answers that are none: what the open
// comes to, and what the server is sent back.
TEST_F(CmpChannelClientTest, TableOfOpenResponses) {
  Start();
  struct Sent {
    bool close = false;   // a close request with reason 1 for the response's channel
    bool reopen = false;  // a new open request under another id
  };
  // One row per answer. A row whose result is ERR_CALL_AGAIN expects the answer to be ignored and
  // the open to stay pending; the other rows expect it to decide the open.
  struct Case {
    const char* what;
    // The grant is judged against this. With 1000 asked, 1001 is refused as too much. The row for
    // the memory failure asks for 0xFFFFFFF0 as well as granting it, so that it gets past this
    // comparison and reaches the allocation.
    RTS_UI32 asked;
    // The responses, made from the request id.
    std::vector<L4Bytes> (*responses)(RTS_UI32 id);
    // Sends the row's responses from another node of equal address length, so that only the
    // address words, not the length, can tell it from the server that was asked.
    bool fromOtherNode;
    RTS_RESULT result;
    // A close is expected only where the response said that a channel was opened which the client
    // then cannot use. The refusals name channel 0xFFFF and leave nothing to give back.
    Sent sent;
  };
  using S = NetClientTestServer;
  const Case cases[] = {
      {"result 1",
       1000,
       [](RTS_UI32 id) { return std::vector<L4Bytes>{S::Response(id, 1, 0xFFFF, 0, 0)}; },
       false,
       ERR_CHANNEL_OPEN_NO_RESOURCES,
       {}},
      {"result 2",
       1000,
       [](RTS_UI32 id) { return std::vector<L4Bytes>{S::Response(id, 2, 0xFFFF, 0, 0)}; },
       false,
       ERR_CHANNEL_OPEN_REFUSED,
       {}},
      {"result 3",
       1000,
       [](RTS_UI32 id) { return std::vector<L4Bytes>{S::Response(id, 3, 0xFFFF, 0, 0)}; },
       false,
       ERR_FAILED,
       {}},
      {"result 0x8000",
       1000,
       [](RTS_UI32 id) { return std::vector<L4Bytes>{S::Response(id, 0x8000, 0xFFFF, 0, 0)}; },
       false,
       ERR_FAILED,
       {}},
      {"capacity above asked",
       1000,
       [](RTS_UI32 id) { return std::vector<L4Bytes>{S::Response(id, 0, 0x100, 1001, 0x55)}; },
       false,
       ERR_CHANNEL_CAPACITY_EXCEEDED,
       {true, false}},
      {"capacity 0",
       1000,
       [](RTS_UI32 id) { return std::vector<L4Bytes>{S::Response(id, 0, 0x100, 0, 0x55)}; },
       false,
       ERR_CHANNEL_CAPACITY_EXCEEDED,
       {true, false}},
      {"no block size for its address length",
       1000,
       [](RTS_UI32 id) {
         // Everything else in this response is acceptable; only the address length of 255 leaves
         // no usable block size. The server has a channel by then, so the client must close it.
         return std::vector<L4Bytes>{S::Response(id, 0, 0x100, 1000, 0x55, L4_VERSION_CHECK_VALUE, 255)};
       },
       false,
       ERR_FAILED,
       {true, false}},
      {"a capacity no buffer can hold",
       0xFFFFFFF0u,
       [](RTS_UI32 id) { return std::vector<L4Bytes>{S::Response(id, 0, 0x100, 0xFFFFFFF0u, 0x55)}; },
       false,
       ERR_CHANNEL_NO_BUFFER_MEMORY,
       {true, false}},
      {"from a node of the same address length",
       1000,
       [](RTS_UI32 id) { return std::vector<L4Bytes>{S::Response(id, 0, 0x100, 1000, 0x55)}; },
       true,
       ERR_CALL_AGAIN,
       {}},
      {"another request id",
       1000,
       [](RTS_UI32 id) { return std::vector<L4Bytes>{S::Response(id + 100, 0, 0x100, 1000, 0x55)}; },
       false,
       ERR_CALL_AGAIN,
       {}},
      {"short of each version",
       1000,
       [](RTS_UI32 id) {
         // The lengths 27, 23 and 19 are each one byte below what versions 0x102, 0x101 and 0x100
         // need; the last two rows show that 24 and 20 bytes are enough for the older ones. The
         // fourth response is a refusal cut to 8 bytes, which must not fail the open either. All
         // four go to the same pending request.
         return std::vector<L4Bytes>{S::Response(id, 0, 0x100, 1000, 0x55, 0x102, 8, 0, 27),
                                     S::Response(id, 0, 0x100, 1000, 0x55, 0x101, 8, 0, 23),
                                     S::Response(id, 0, 0x100, 1000, 0x55, 0x100, 8, 0, 19),
                                     S::Response(id, 1, 0xFFFF, 0, 0, 0x102, 8, 0, 8)};
       },
       false,
       ERR_CALL_AGAIN,
       {}},
      {"a version above the own",
       1000,
       [](RTS_UI32 id) { return std::vector<L4Bytes>{S::Response(id, 0, 0x100, 1000, 0x55, 0x103, 8, 0, 28)}; },
       false,
       ERR_CALL_AGAIN,
       {}},
      {"version 0x101 in 24 bytes",
       1000,
       [](RTS_UI32 id) { return std::vector<L4Bytes>{S::Response(id, 0, 0x100, 1000, 0x55, 0x101, 8, 0, 24)}; },
       false,
       ERR_OK,
       {}},
      {"version 0x100 in 20 bytes",
       1000,
       [](RTS_UI32 id) { return std::vector<L4Bytes>{S::Response(id, 0, 0x100, 1000, 0x55, 0x100, 8, 0, 20)}; },
       false,
       ERR_OK,
       {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each row gets a server node of its own. Rows reuse channel id 0x100, and on a shared node a
    // channel left over from one row would turn the next response into a duplicate.
    NetClientTestServer server(Node(++n));
    RTS_UI32 request = 0;
    ASSERT_EQ(NetClientOpenChannel(server.Address(), c.asked, &request), ERR_CALL_AGAIN) << c.what;
    // Drops the open request just sent, so that a non-empty list of opens further down could only
    // mean a second one.
    server.Clear();
    for (const L4Bytes& r : c.responses(request)) {
      // The temporary server exists only to send under the other address. For the ninth row that
      // is Node(1009), while the open went to Node(9).
      if (c.fromOtherNode) NetClientTestServer(Node(1000 + n)).Deliver(r);
      else server.Deliver(r);
    }
    RTS_UI16 handle = 0;
    RTS_UI32 capacity = 0;
    EXPECT_EQ(NetClientOpenChannelResult(request, &handle, &capacity, nullptr), c.result) << c.what;
    server.Take();
    EXPECT_EQ(server.closes.size(), c.sent.close ? 1u : 0u) << c.what;
    // The size check above does not stop the test when it fails, so the list is tested again
    // before its first element is read.
    if (c.sent.close && !server.closes.empty()) {
      const NetClientTestServer::Close& close = server.closes[0];
      EXPECT_EQ(close.channelId, 0x100u) << c.what;
      EXPECT_EQ(close.reason, NETCLIENT_CLOSE_UNUSABLE) << c.what;
      // The close has to carry the check value from the refused response, because the client has
      // no channel record to take it from.
      EXPECT_EQ(close.check, 0x55u) << c.what;
      EXPECT_EQ(close.version, L4_VERSION_CHECK_VALUE) << c.what;
      EXPECT_EQ(close.size, 16u) << c.what;
      EXPECT_TRUE(close.checkOk) << c.what;
    }
    EXPECT_TRUE(server.opens.empty()) << c.what;
    // Only the rows of versions 0x101 and 0x100 get here. Their responses were made with check
    // value 0x55, yet the channel must hold 0.
    if (c.result == ERR_OK) {
      const CHANNEL_BUFFER* ch = ChannelOf(handle);
      ASSERT_NE(ch, nullptr) << c.what;
      EXPECT_EQ(ch->ulCheckValue, 0u) << c.what << ": no check value below version 0x102";
      EXPECT_EQ(NetClientCloseChannel(handle), ERR_OK);
    }
    if (c.result == ERR_CALL_AGAIN) {
      // Still waiting for its answer, which then opens the channel.
      server.Deliver(NetClientTestServer::Response(request, 0, 0x300, 1000, 0x66));
      // The original handle still works, which proves that the ignored answer changed nothing in
      // the pending request.
      EXPECT_EQ(NetClientOpenChannelResult(request, &handle, &capacity, nullptr), ERR_OK) << c.what;
      EXPECT_EQ(NetClientCloseChannel(handle), ERR_OK);
    }
    // By now each row has collected its final result, either directly or through the late answer,
    // and collecting forgets the request.
    EXPECT_EQ(NetClientOpenChannelResult(request, nullptr, nullptr, nullptr), ERR_PARAMETER) << c.what;
  }
  // The text as far as a log entry holds it.
  EXPECT_TRUE(CMTestLogContains(
      "Response to open channel request: Reserved commbuffer is greater then requested (<request>1000</request>, "
      "<assigned>1001"));
  EXPECT_EQ(NetClientChannelCount(), 0u);
  EXPECT_EQ(NetClientRequestCount(), 0u);
}

TEST_F(CmpChannelClientTest, OpenWithoutAnswerIsRepeatedTwiceThenTimesOut) {
  Start();
  NetClientTestServer server(kServer);
  RTS_UI32 request = 0;
  ASSERT_EQ(NetClientOpenChannel(server.Address(), 5000, &request), ERR_CALL_AGAIN);
  ASSERT_NE(NetClientRequestOf(request), nullptr);
  // Times as if that much had passed since the last send.
  auto age = [&](RTS_UI32 ms) {
    // The stamp is unsigned and may wrap below zero when the clock is still small; an unsigned
    // difference taken from it later still gives the intended age. The test for null covers an
    // open that has already been decided and forgotten.
    if (CHANNEL_OPEN_REQUEST* r = NetClientRequestOf(request)) r->ulSendTime -= ms;
  };
  std::vector<RTS_RESULT> answers;
  std::vector<size_t> opensSeen;
  // No cycle is run here: the polling calls themselves repeat the request and in the end time it
  // out. Each step ages the last send by 1500 ms twice, so the first poll comes at about 1500 ms
  // and the second at 3000 ms, when the retry is due. A repetition sets the send time anew, so the
  // next step starts from zero.
  for (int step = 0; step < 3; step++) {
    age(NETCLIENT_OPEN_RETRY_MS / 2);
    EXPECT_EQ(NetClientOpenChannelResult(request, nullptr, nullptr, nullptr), ERR_CALL_AGAIN) << "not yet due";
    age(NETCLIENT_OPEN_RETRY_MS / 2);
    answers.push_back(NetClientOpenChannelResult(request, nullptr, nullptr, nullptr));
    server.Take();
    // The list is not cleared between steps, so the sizes are totals: 2 after the first retry, 3
    // after the second, and still 3 when the third step gives up.
    opensSeen.push_back(server.opens.size());
  }
  answers.push_back(NetClientOpenChannelResult(request, nullptr, nullptr, nullptr));
  EXPECT_EQ(answers,
            (std::vector<RTS_RESULT>{ERR_CALL_AGAIN, ERR_CALL_AGAIN, ERR_CHANNEL_TIMEOUT_CLIENT, ERR_PARAMETER}));
  EXPECT_EQ(opensSeen, (std::vector<size_t>{2, 3, 3})) << "the first send and two repetitions";
  // Repetitions keep the request id, so a response to any one of the sendings fits the open.
  for (const NetClientTestServer::Open& o : server.opens) EXPECT_EQ(o.id, request);
  EXPECT_EQ(NetClientRequestCount(), 0u);
}

// A server that answers with a channel id the client holds with it already:
// that channel is given back and the open asked for again under a new id,
// while the caller's handle stays valid.
TEST_F(CmpChannelClientTest, DuplicateChannelIdIsGivenBackAndTheOpenRepeated) {
  Start();
  NetClientTestServer server(kServer);
  // The held channel has check value 0x11 and the duplicate below 0x22. Both have id 0x4444, so
  // only the check value shows which of the two the client gives back.
  const RTS_UI16 held = OpenChannel(server, 0x4444, 1000, 0x11);
  RTS_UI32 request = 0;
  ASSERT_EQ(NetClientOpenChannel(server.Address(), 1000, &request), ERR_CALL_AGAIN);
  server.Clear();
  server.Deliver(NetClientTestServer::Response(request, 0, 0x4444, 1000, 0x22));
  server.Take();
  ASSERT_EQ(server.closes.size(), 1u);
  EXPECT_EQ(server.closes[0].channelId, 0x4444u);
  EXPECT_EQ(server.closes[0].reason, NETCLIENT_CLOSE_UNUSABLE);
  EXPECT_EQ(server.closes[0].check, 0x22u) << "the new channel's";
  ASSERT_EQ(server.opens.size(), 1u);
  // The client now waits for this id, while the caller goes on asking with the first one; the
  // request record keeps both.
  const RTS_UI32 reissued = server.opens[0].id;
  EXPECT_NE(reissued, request);
  EXPECT_EQ(server.opens[0].capacity, 1000u);
  EXPECT_EQ(NetClientOpenChannelResult(request, nullptr, nullptr, nullptr), ERR_CALL_AGAIN);
  // A late answer to the old id no longer counts.
  server.Deliver(NetClientTestServer::Response(request, 0, 0x5555, 1000, 0x33));
  // If the old id still counted, channel 0x5555 would be opened here and the result would be
  // ERR_OK.
  EXPECT_EQ(NetClientOpenChannelResult(request, nullptr, nullptr, nullptr), ERR_CALL_AGAIN);
  server.Deliver(NetClientTestServer::Response(reissued, 0, 0x6666, 1000, 0x44));
  RTS_UI16 handle = 0;
  ASSERT_EQ(NetClientOpenChannelResult(request, &handle, nullptr, nullptr), ERR_OK) << "by the caller's handle";
  EXPECT_NE(handle, held);
  EXPECT_EQ(ChannelOf(handle)->usChannelId, 0x6666u);
  // The held channel must come through the exchange untouched, although a close for its id was
  // sent.
  EXPECT_EQ(ChannelOf(held)->usChannelId, 0x4444u);
  // The answer repeated after the open was decided opens nothing more.
  server.Deliver(NetClientTestServer::Response(reissued, 0, 0x7777, 1000, 0x44));
  // The two are the held channel and 0x6666. The response for 0x7777 names a request that is
  // already collected, so it must not add a third.
  EXPECT_EQ(NetClientChannelCount(), 2u);
}

TEST_F(CmpChannelClientTest, RequestsAndRepliesInBlocks) {
  Start();
  NetClientTestServer server(kServer);
  const RTS_UI16 handle = OpenChannel(server);
  for (size_t size : {size_t{100}, size_t{464}, size_t{465}, size_t{3000}}) {
    const L4Bytes request = Pattern(size, static_cast<int>(size));
    // The client does not copy the message, so request has to stay unchanged until the server has
    // received all of it two lines down.
    ASSERT_EQ(NetClientSendRequest(handle, request.data(), static_cast<RTS_UI32>(request.size())), ERR_OK);
    EXPECT_EQ(NetClientSendRequest(handle, request.data(), 10), ERR_CHANNEL_SEND_REFUSED_CLIENT) << "under way";
    EXPECT_EQ(server.ReceiveRequest(), request) << size;
    // A reply can only follow a request, so the two sizes need two exchanges: the 1-byte reply
    // answers the request above, the 50-byte request at the end of that pass gives the server its
    // turn again, and the 47000-byte reply answers it. That reply still fits the granted 47816.
    for (size_t replySize : {size_t{1}, size_t{47000}}) {
      const L4Bytes reply = Pattern(replySize, 3);
      s_told = Told{};
      server.SendReply(reply);
      EXPECT_EQ(s_told.replies, 1);
      EXPECT_EQ(s_told.reply, reply) << replySize;
      EXPECT_EQ(s_told.handle, handle);
      EXPECT_EQ(s_told.context, &owner_) << "the owner's instance handle";
      if (replySize == 1) {
        // The channel layer's turn again: the client may send, so the next
        // request follows the reply.
        ASSERT_EQ(NetClientSendRequest(handle, request.data(), 50), ERR_OK);
        server.ReceiveRequest();
      }
    }
  }
  server.Take();
  for (const L4Packet& p : server.packets) EXPECT_TRUE(p.flags & PTF_CLIENT) << "the client's packets";
  // One byte more than the 47816 granted. No request is under way at this point, so the size alone
  // can be the ground for the refusal.
  const L4Bytes tooLarge(47817, 1);
  EXPECT_EQ(NetClientSendRequest(handle, tooLarge.data(), static_cast<RTS_UI32>(tooLarge.size())),
            ERR_CHANNEL_MESSAGE_SIZE_CLIENT);
  EXPECT_EQ(NetClientSendRequest(static_cast<RTS_UI16>(handle + 1), tooLarge.data(), 10), ERR_FAILED);
}

TEST_F(CmpChannelClientTest, RepliesWithoutHandlerAreDropped) {
  Start();
  NetClientTestServer server(kServer);
  // Opens by hand because OpenChannel would install a handler, and the first delivery below needs
  // a channel without one.
  RTS_UI32 request = 0;
  ASSERT_EQ(NetClientOpenChannel(server.Address(), 5000, &request), ERR_CALL_AGAIN);
  server.Grant(0x10, 5000, 9);
  RTS_UI16 handle = 0;
  ASSERT_EQ(NetClientOpenChannelResult(request, &handle, nullptr, nullptr), ERR_OK);
  CHANNEL_BUFFER* ch = ChannelOf(handle);
  RTS_UI8 message[4] = {1, 2, 3, 4};
  // Calls the delivery directly, without a block transfer, so the result depends on the handler
  // alone. A missing handler gives ERR_FAILED, the dropping one further down ERR_OK.
  EXPECT_EQ(NetClientDeliverReply(ch, message, 4), ERR_FAILED) << "no handler";
  EXPECT_EQ(NetClientSetReplyHandler(handle, nullptr), ERR_PARAMETER);
  EXPECT_EQ(NetClientSetReplyHandler(static_cast<RTS_UI16>(handle + 1), &handler_), ERR_PARAMETER);
  ASSERT_EQ(NetClientSetReplyHandler(handle, NETCLIENT_HANDLER_DROP), ERR_OK);
  EXPECT_EQ(NetClientDeliverReply(ch, message, 4), ERR_OK) << "dropped silently";
  ASSERT_EQ(NetClientSetReplyHandler(handle, &handler_), ERR_OK);
  EXPECT_EQ(NetClientDeliverReply(ch, message, 4), ERR_OK);
  EXPECT_EQ(s_told.replies, 1);
  EXPECT_EQ(s_told.reply, L4Bytes(message, message + 4));
  // A handler without an owner gets no context.
  NETCLIENT_REPLY_HANDLER ownerless = {nullptr, TellReply, TellClose};
  ASSERT_EQ(NetClientSetReplyHandler(handle, &ownerless), ERR_OK);
  EXPECT_EQ(NetClientDeliverReply(ch, message, 4), ERR_OK);
  EXPECT_EQ(s_told.context, nullptr);
  // The all-ones handler drops closes as well.
  ASSERT_EQ(NetClientSetReplyHandler(handle, NETCLIENT_HANDLER_DROP), ERR_OK);
  // The notice names channel 0x10 and check value 9 as granted above, so it does close the
  // channel; only the callback is left out.
  server.Deliver(NetClientTestServer::CloseNotice(0x10, 395, 9));
  EXPECT_EQ(s_told.closes, 0);
  // Still ERR_OK after the close from below, because the user's reference remains until this call.
  EXPECT_EQ(NetClientCloseChannel(handle), ERR_OK);
  EXPECT_EQ(NetClientChannelCount(), 0u);
}

// Close notices that do not fit the channel are ignored and leave its
// references; the one that fits closes it, its user is told the reason, and
// the user's handle then only closes.
TEST_F(CmpChannelClientTest, CloseNotices) {
  Start();
  NetClientTestServer server(kServer);
  const RTS_UI16 handle = OpenChannel(server, 0x77, 5000, 0xABCDEF);
  using S = NetClientTestServer;
  struct Ignored {
    const char* what;
    L4Bytes notice;
    bool fromOtherNode;
  };
  const Ignored ignored[] = {
      {"wrong check value", S::CloseNotice(0x77, 395, 0xABCDEE), false},
      {"another version", S::CloseNotice(0x77, 395, 0xABCDEF, 0x101, 16), false},
      {"15 bytes", S::CloseNotice(0x77, 395, 0xABCDEF, L4_VERSION_CHECK_VALUE, 15), false},
      {"8 bytes", S::CloseNotice(0x77, 395, 0xABCDEF, L4_VERSION_CHECK_VALUE, 8), false},
      {"another channel", S::CloseNotice(0x78, 395, 0xABCDEF), false},
      {"another node", S::CloseNotice(0x77, 395, 0xABCDEF), true},
  };
  for (const Ignored& c : ignored) {
    if (c.fromOtherNode) NetClientTestServer(Node(5)).Deliver(c.notice);
    else server.Deliver(c.notice);
    EXPECT_EQ(s_told.closes, 0) << c.what;
    // Finding the channel for a notice takes a reference. A count above 1 here would mean that a
    // path which rejects the notice forgot to give it back.
    EXPECT_EQ(References(handle), 1u) << c.what;
  }
  // A client channel the channel layer holds while the notice comes.
  CHANNEL_BUFFER* held = nullptr;
  // Takes the reference that the channel layer would hold during its own work, so that the entry
  // outlives the user's close below.
  ASSERT_EQ(NetClientGetChannel(server.Address(), 0x77, &held), ERR_OK);
  EXPECT_EQ(References(handle), 2u);
  server.Clear();
  server.Deliver(S::CloseNotice(0x77, 395, 0xABCDEF));
  EXPECT_EQ(s_told.closes, 1);
  EXPECT_EQ(s_told.reason, 395u);
  EXPECT_EQ(s_told.handle, handle);
  // The notice marks the channel as closing but gives up neither holder's reference, so the record
  // stays until both let go.
  EXPECT_EQ(References(handle), 2u) << "the user's and the channel layer's";
  server.Take();
  ASSERT_EQ(server.closes.size(), 1u);
  // The client answers the notice with a close request that repeats the notice's reason.
  EXPECT_EQ(server.closes[0].reason, 395u);
  CHANNEL_BUFFER* again = nullptr;
  EXPECT_EQ(NetClientGetChannel(server.Address(), 0x77, &again), ERR_FAILED) << "closing: not found below";
  server.Deliver(S::CloseNotice(0x77, 395, 0xABCDEF));
  EXPECT_EQ(s_told.closes, 1) << "closed once";
  const L4Bytes request = Pattern(10, 1);
  EXPECT_EQ(NetClientSendRequest(handle, request.data(), 10), ERR_FAILED);
  // The first close drops the count from 2 to 1; the second finds no user reference left and fails
  // without touching the count. Only the release of held brings it to 0 and removes the entry.
  EXPECT_EQ(NetClientCloseChannel(handle), ERR_OK);
  EXPECT_EQ(NetClientCloseChannel(handle), ERR_FAILED);
  EXPECT_EQ(NetClientChannelCount(), 1u) << "the channel layer still holds it";
  EXPECT_EQ(NetClientReleaseChannel(held), ERR_OK);
  EXPECT_EQ(NetClientChannelCount(), 0u);
  EXPECT_EQ(NetClientCloseChannel(handle), ERR_FAILED);
  EXPECT_EQ(s_told.closes, 1) << "no close operation for the user's own close";
  EXPECT_FALSE(CMTestLogContains("FATAL ERROR"));
}

// The user closes once: a second close while the channel layer still holds
// the channel neither gives up another reference nor frees it.
TEST_F(CmpChannelClientTest, UserReferenceIsGivenUpOnce) {
  Start();
  NetClientTestServer server(kServer);
  const RTS_UI16 handle = OpenChannel(server, 0x99, 5000, 0x1234567);
  CHANNEL_BUFFER* held = nullptr;
  ASSERT_EQ(NetClientGetChannel(server.Address(), 0x99, &held), ERR_OK);
  EXPECT_EQ(NetClientCloseChannel(handle), ERR_OK);
  server.Take();
  ASSERT_EQ(server.closes.size(), 1u);
  EXPECT_EQ(server.closes[0].channelId, 0x99u);
  // The user's own close is sent with reason 0, unlike a close from below, which carries its
  // cause.
  EXPECT_EQ(server.closes[0].reason, 0u);
  EXPECT_EQ(server.closes[0].check, 0x1234567u);
  EXPECT_EQ(server.closes[0].version, L4_VERSION_CHECK_VALUE);
  EXPECT_EQ(References(handle), 1u) << "the channel layer's";
  EXPECT_EQ(NetClientCloseChannel(handle), ERR_FAILED);
  EXPECT_EQ(References(handle), 1u);
  server.Take();
  EXPECT_EQ(server.closes.size(), 1u) << "nothing sent again";
  // Closing from below meanwhile changes nothing either.
  EXPECT_EQ(NetClientCloseChannelWithReason(held, ERR_CHANNEL_TIMEOUT_CLIENT), ERR_OK);
  EXPECT_EQ(s_told.closes, 0);
  EXPECT_EQ(NetClientReleaseChannel(held), ERR_OK);
  EXPECT_EQ(NetClientChannelCount(), 0u);
  // Releasing what is gone is logged and changes nothing.
  EXPECT_EQ(NetClientReleaseChannel(held), ERR_OK);
  EXPECT_TRUE(CMTestLogContains("FATAL ERROR: Channel list is empty"));
  const RTS_UI16 other = OpenChannel(server, 0x9A, 5000, 1);
  // A buffer on the stack that never belonged to the client. The count of the one real channel
  // must not be lowered in its place.
  CHANNEL_BUFFER none = {};
  EXPECT_EQ(NetClientReleaseChannel(&none), ERR_OK);
  EXPECT_TRUE(CMTestLogContains("FATAL ERROR: Channel to release does not exist"));
  EXPECT_EQ(References(other), 1u);
}

// The channel layer's closes of client channels: a time-out from the
// communication cycle and a reply with a wrong CRC-32; the communication
// cycle also sends the client channels' keep-alives and retransmissions.
TEST_F(CmpChannelClientTest, CommunicationCycleRunsTheClientChannels) {
  // Sets the time-out to 5000 ms so that the ageing by 5001 further down is just beyond it.
  Start("[CmpChannelMgr]\nChannelTimeoutMs=5000\n");
  NetClientTestServer server(kServer);
  const RTS_UI16 handle = OpenChannel(server, 0x21, 5000, 0x5151);
  CHANNEL_BUFFER* ch = ChannelOf(handle);
  // Idle: a keep-alive about every second.
  ch->ulLastSendTime -= L4_KEEPALIVE_MS;
  Cycle();
  server.Take();
  ASSERT_EQ(server.packets.size(), 1u);
  EXPECT_EQ(server.packets[0].type, L4_TYPE_KEEPALIVE);
  EXPECT_EQ(server.packets[0].flags, PTF_CLIENT);
  EXPECT_EQ(server.packets[0].channelId, 0x21u);
  EXPECT_EQ(server.packets[0].check, 0x5151u);
  server.packets.clear();
  // A lost block is sent again once its time-out passed.
  const L4Bytes request = Pattern(2000, 5);
  ASSERT_EQ(NetClientSendRequest(handle, request.data(), static_cast<RTS_UI32>(request.size())), ERR_OK);
  server.Take();
  // 2000 bytes need more than two blocks, but only two may be unacknowledged at once; the others
  // wait for an acknowledgement that the test never sends.
  ASSERT_EQ(L4TestPeer::Blocks(server.packets).size(), 2u) << "the window";
  const RTS_UI32 firstBlock = L4TestPeer::Blocks(server.packets)[0].block;
  server.packets.clear();
  // Ages every block entry beyond the longest retransmission time-out, so the blocks are overdue
  // whatever time-out the channel currently uses.
  for (RTS_UI32 i = 0; i < ch->usNumBlocks; i++) L4BaseBlockEntries(ch)[i].ulTimeStamp -= L4_MAX_RTO + 1;
  Cycle();
  server.Take();
  ASSERT_FALSE(L4TestPeer::Blocks(server.packets).empty());
  EXPECT_EQ(L4TestPeer::Blocks(server.packets)[0].block, firstBlock);
  server.packets.clear();
  // Silence for the channel time-out closes it with reason 418.
  ch->ulLastReceiveTime -= 5001;
  Cycle();
  EXPECT_EQ(s_told.closes, 1);
  EXPECT_EQ(s_told.reason, ERR_CHANNEL_TIMEOUT_CLIENT);
  server.Take();
  ASSERT_EQ(server.closes.size(), 1u);
  EXPECT_EQ(server.closes[0].reason, ERR_CHANNEL_TIMEOUT_CLIENT);
  EXPECT_TRUE(CMTestLogContains("Closing connection to <address>0a00:0001:0009</address>"));
  server.packets.clear();
  // The entry still exists, since the user has not closed yet, so this cycle meets a channel that
  // is listed but closing.
  Cycle();
  server.Take();
  EXPECT_TRUE(server.packets.empty()) << "a closing channel is not visited";
  EXPECT_EQ(NetClientCloseChannel(handle), ERR_OK);
  EXPECT_EQ(NetClientChannelCount(), 0u);

  // A reply whose CRC-32 is wrong closes with 420 and is not handed up.
  s_told = Told{};
  const RTS_UI16 second = OpenChannel(server, 0x22, 5000, 0x5252);
  ASSERT_EQ(NetClientSendRequest(second, request.data(), 100), ERR_OK);
  server.ReceiveRequest();
  std::vector<L4Bytes> blocks = server.ReplyBlocks(Pattern(1000, 9), NetClientTestServer::kMaxBlock);
  // Flips one bit of the word at offset 20 of the first block. The message bytes stay as they
  // were, but the CRC-32 sent with them no longer matches once the reply is complete.
  L4WriteU32(&blocks[0][20], L4ReadU32(&blocks[0][20]) ^ 1);
  for (const L4Bytes& b : blocks) server.Deliver(b);
  EXPECT_EQ(s_told.replies, 0);
  EXPECT_EQ(s_told.closes, 1);
  EXPECT_EQ(s_told.reason, ERR_CHANNEL_CRC_CLIENT);
  server.Take();
  ASSERT_EQ(server.closes.size(), 1u);
  EXPECT_EQ(server.closes[0].reason, ERR_CHANNEL_CRC_CLIENT);
  // The user still has to close after the CRC failure; until then its reference keeps the entry.
  EXPECT_EQ(NetClientCloseChannel(second), ERR_OK);
}

TEST_F(CmpChannelClientTest, ResultsNobodyCollectsAreDroppedAfterAWhile) {
  Start();
  NetClientTestServer server(kServer);
  // The four opens end differently: one is refused, one creates a channel nobody fetches, one
  // never gets an answer, and one is fetched at the last moment.
  RTS_UI32 refused = 0, opened = 0, unanswered = 0, collected = 0;
  ASSERT_EQ(NetClientOpenChannel(server.Address(), 1000, &refused), ERR_CALL_AGAIN);
  ASSERT_EQ(NetClientOpenChannel(server.Address(), 1000, &opened), ERR_CALL_AGAIN);
  ASSERT_EQ(NetClientOpenChannel(server.Address(), 1000, &unanswered), ERR_CALL_AGAIN);
  ASSERT_EQ(NetClientOpenChannel(server.Address(), 1000, &collected), ERR_CALL_AGAIN);
  server.Deliver(NetClientTestServer::Response(refused, 1, 0xFFFF, 0, 0));
  server.Deliver(NetClientTestServer::Response(opened, 0, 0x31, 1000, 0x31));
  server.Deliver(NetClientTestServer::Response(collected, 0, 0x32, 1000, 0x32));
  server.Clear();
  Cycle();
  EXPECT_EQ(NetClientRequestCount(), 4u) << "kept for a while";
  // Times as if almost the whole waiting time had passed, then the rest.
  const RTS_UI32 almost = NETCLIENT_RESULT_KEEP_MS - 1000;
  for (RTS_UI32 id : {refused, opened, collected}) NetClientRequestOf(id)->ulDecidedTime -= almost;
  // This open was never decided, so its age counts from the last send and includes the wait for a
  // retry. It is still kept at 3000 + 59000 = 62000 ms and dropped at 63001.
  NetClientRequestOf(unanswered)->ulSendTime -= NETCLIENT_OPEN_RETRY_MS + almost;
  Cycle();
  EXPECT_EQ(NetClientRequestCount(), 4u) << "not before the time is up";
  for (RTS_UI32 id : {refused, opened, collected}) NetClientRequestOf(id)->ulDecidedTime -= 1001;
  NetClientRequestOf(unanswered)->ulSendTime -= 1001;
  RTS_UI16 handle = 0;
  // The result is about 60001 ms old by now and is still handed out: age alone does not drop it,
  // the next cycle does.
  ASSERT_EQ(NetClientOpenChannelResult(collected, &handle, nullptr, nullptr), ERR_OK) << "collected in time";
  Cycle();
  EXPECT_EQ(NetClientRequestCount(), 0u);
  for (RTS_UI32 id : {refused, opened, unanswered})
    EXPECT_EQ(NetClientOpenChannelResult(id, nullptr, nullptr, nullptr), ERR_PARAMETER) << "late: unknown";
  // Three entries, for the refused, the opened and the unanswered request. The collected one left
  // the list before the cycle and must not be logged.
  EXPECT_EQ(CMTestLogCount("dropped: its result was not collected within <time>60000</time> ms"), 3);
  // The channel the uncollected open created is closed; the collected one
  // stays.
  server.Take();
  // Only the open that had created a channel causes a close request; dropping the other two leaves
  // nothing to close at the server.
  ASSERT_EQ(server.closes.size(), 1u);
  EXPECT_EQ(server.closes[0].channelId, 0x31u);
  EXPECT_EQ(NetClientChannelCount(), 1u);
  EXPECT_EQ(ChannelOf(handle)->usChannelId, 0x32u);
}

TEST_F(CmpChannelClientTest, ShutdownClosesTheChannels) {
  Start();
  NetClientTestServer server(kServer);
  // Shutdown meets three states: a channel in use, a channel whose open result was not collected,
  // and an open without an answer.
  OpenChannel(server, 0x41, 1000, 0x41);
  RTS_UI32 uncollected = 0, pending = 0;
  ASSERT_EQ(NetClientOpenChannel(server.Address(), 1000, &uncollected), ERR_CALL_AGAIN);
  ASSERT_EQ(NetClientOpenChannel(server.Address(), 1000, &pending), ERR_CALL_AGAIN);
  server.Deliver(NetClientTestServer::Response(uncollected, 0, 0x42, 1000, 0x42));
  server.Clear();
  rt_->shutdown();
  server.Take();
  std::vector<RTS_UI16> closed;
  for (const NetClientTestServer::Close& c : server.closes) {
    closed.push_back(c.channelId);
    EXPECT_EQ(c.reason, 0u);
  }
  // The uncollected channel is closed like the one in use. The pending open contributes nothing,
  // as it has no channel id to close.
  EXPECT_EQ(closed, (std::vector<RTS_UI16>{0x41, 0x42}));
}

TEST_F(CmpChannelClientTest, BadArgumentsAndHostileMetaPackets) {
  RTS_UI32 request = 0;
  const RTS_UI16 words[3] = {1, 2, 3};
  const ROUTER_ADDRESS peer{AT_ABSOLUTE, 0, 3, words};
  // These calls come before Start, so each must be turned away for the missing initialisation,
  // before it looks at its arguments: some of those are null.
  EXPECT_EQ(NetClientOpenChannel(peer, 100, &request), ERR_NOT_INITIALISED);
  EXPECT_EQ(NetClientOpenChannelResult(1, nullptr, nullptr, nullptr), ERR_NOT_INITIALISED);
  EXPECT_EQ(NetClientSendRequest(1, nullptr, 0), ERR_NOT_INITIALISED);
  EXPECT_EQ(NetClientSetReplyHandler(1, &handler_), ERR_NOT_INITIALISED);
  EXPECT_EQ(NetClientCloseChannel(1), ERR_NOT_INITIALISED);
  CHANNEL_BUFFER* ch = nullptr;
  EXPECT_EQ(NetClientGetChannel(peer, 1, &ch), ERR_NOT_INITIALISED);
  EXPECT_EQ(NetClientHandleMetaResponse(nullptr, peer, nullptr, 0), ERR_NOT_INITIALISED);

  Start();
  NetClientTestServer server(kServer);
  EXPECT_EQ(NetClientOpenChannel(ROUTER_ADDRESS{AT_ABSOLUTE, 0, 0, words}, 100, &request), ERR_PARAMETER);
  EXPECT_EQ(NetClientOpenChannel(ROUTER_ADDRESS{AT_ABSOLUTE, 0, 3, nullptr}, 100, &request), ERR_PARAMETER);
  // The array holds only 3 words while the address claims 16, so the length has to be refused
  // before any word is read.
  EXPECT_EQ(NetClientOpenChannel(ROUTER_ADDRESS{AT_ABSOLUTE, 0, 16, words}, 100, &request), ERR_PARAMETER);
  EXPECT_EQ(NetClientOpenChannel(peer, 100, nullptr), ERR_PARAMETER);
  EXPECT_EQ(NetClientRequestCount(), 0u);

  const RTS_UI16 handle = OpenChannel(server, 0x51, 5000, 0x51);
  ASSERT_EQ(NetClientOpenChannel(server.Address(), 1000, &request), ERR_CALL_AGAIN);
  RTS_UI8 bytes[32] = {L4_META_OPEN_RESPONSE};
  // Seven bytes is one below the shortest meta packet. The second call claims a sufficient length
  // but has no packet, and must fail the same way.
  EXPECT_EQ(NetClientHandleMetaResponse(nullptr, server.Address(), bytes, 7), ERR_FAILED);
  EXPECT_EQ(NetClientHandleMetaResponse(nullptr, server.Address(), nullptr, 28), ERR_FAILED);
  // Every length and type of meta packet, well checked, from the server:
  // nothing breaks and nothing changes.
  for (RTS_UI32 type : {L4_META_OPEN_RESPONSE, L4_META_CLOSE_NOTICE, 0x80u, 0xBFu}) {
    for (size_t size = 8; size <= 40; size++) {
      L4Bytes p = Pattern(size, static_cast<int>(size + type));
      p[0] = static_cast<RTS_UI8>(type);
      // The check value is computed after the type byte was set, so it is right for the final
      // bytes. Otherwise the packets would be rejected for their check value and the code that
      // reads their fields would not be reached.
      L4BaseSetMetaCrc(p.data(), static_cast<RTS_UI32>(p.size()));
      EXPECT_EQ(server.Deliver(p), ERR_OK);
    }
  }
  // A sender of more words than an address has never matches.
  const L4Bytes longer(32, 0);
  const ROUTER_ADDRESS tooLong{AT_ABSOLUTE, 0, 16, reinterpret_cast<const RTS_UI16*>(longer.data())};
  EXPECT_EQ(NetClientGetChannel(tooLong, 0x51, &ch), ERR_FAILED);
  EXPECT_TRUE(CMTestLogContains("ChannelBufferMatchesAddress: length of peeraddress exceeds MAX_NODEADDR_LEN"));
  // The open is still pending and the channel still has its one reference, so none of the packets
  // was taken for an answer or a close.
  EXPECT_EQ(NetClientOpenChannelResult(request, nullptr, nullptr, nullptr), ERR_CALL_AGAIN);
  EXPECT_EQ(References(handle), 1u);
  EXPECT_EQ(NetClientChannelCount(), 1u);
  EXPECT_EQ(NetClientCloseChannel(handle), ERR_OK);
}

// The test user of Tests/Support on the same scripted server.
TEST_F(CmpChannelClientTest, TestUserOpensRequestsAndCloses) {
  Start();
  NetClientTestServer server(kServer);
  NetClientTestUser user;
  // Start returns while the open is pending, which lets this one task play the server and grant
  // the channel before it waits for the result.
  ASSERT_EQ(user.Start(server.AddressBytes(), 10000), ERR_CALL_AGAIN);
  server.Grant(0x61, 10000, 0x61);
  ASSERT_EQ(user.WaitOpened(), ERR_OK);
  EXPECT_EQ(user.Capacity(), 10000u);
  const L4Bytes request = Pattern(700, 1);
  ASSERT_EQ(user.Send(request), ERR_OK);
  EXPECT_EQ(server.ReceiveRequest(), request);
  server.SendReply(Pattern(5000, 2));
  L4Bytes reply;
  ASSERT_EQ(user.WaitReply(&reply), ERR_OK);
  EXPECT_EQ(reply, Pattern(5000, 2));
  server.Deliver(NetClientTestServer::CloseNotice(0x61, 386, 0x61));
  EXPECT_TRUE(user.WaitClosed());
  EXPECT_EQ(user.CloseReason(), 386u);
  // The channel was closed from below, so a new request fails. The user's handle is still good for
  // one close, which the next two lines check.
  EXPECT_EQ(user.Request(request, &reply), ERR_FAILED);
  EXPECT_EQ(user.Close(), ERR_OK);
  EXPECT_EQ(user.Close(), ERR_FAILED);
}

}  // namespace
