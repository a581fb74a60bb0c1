// The channel layer: sizing, window adaptation, the retransmission time-out,
// and the block transfer of server channels (reassembly in and out of order,
// acknowledgements, retransmission, keep-alives, the channel time-out, the
// message CRC-32) with hostile packets.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "CmpChannelMgrInternal.h"
#include "L4TestPeer.h"

namespace {

constexpr RTS_UI32 kMaxBlock = 492;  // to a 3-word peer from a 3-word node
// The service group the tests register their handler under and write into each request header, so
// the two must stay the same for a request to reach the handler.
constexpr RTS_UI32 kGroup = 99;
// A marker and not a size: the handler tests for it before it compares the wanted size with the
// reply buffer, otherwise it would be answered as a reply that is too large.
constexpr RTS_UI32 kPending = 0xFFFFFFFFu;
// The first block of a message carries 16 bytes of numbers (block, acknowledgement, message size,
// CRC-32) after the 8-byte header, which leaves 492 - 8 - 16 = 468 bytes. Later blocks need only 8
// bytes of numbers and so hold 476.
constexpr RTS_UI32 kFirstData = kMaxBlock - 8 - 16;  // data of a first block

// Taken alone, i * 13 repeats every 256 bytes. The added i / 241 makes bytes 256 apart differ, so
// data stored at an offset wrong by 256 does not compare equal by chance. The seed keeps the
// patterns of different messages apart.
L4Bytes Pattern(size_t size, int seed) {
  L4Bytes b(size);
  for (size_t i = 0; i < size; i++) b[i] = static_cast<RTS_UI8>(i * 13 + seed + i / 241);
  return b;
}

// The test service: its request content begins with the u32 size of the
// reply content it wants (kPending: no answer yet); the reply content is a
// pattern of that size.
struct Handled {
  int calls = 0;
  L4Bytes content;
} s_handled;

// Receives the content without the 20-byte service header, and records it before deciding on an
// answer, so that tests can check reassembly even when no reply is given. The size check keeps the
// memcpy inside the reply buffer. ERR_CALL_AGAIN leaves the request open, which holds the channel
// in send mode until someone finishes the request.
RTS_RESULT SizedReplyHandler(RTS_UI32 channelId, const SERVICE_HEADER*, RTS_UI8* request, RTS_UI32 size, RTS_UI8* reply,
                             RTS_UI32 replySize) {
  s_handled.calls++;
  s_handled.content.assign(request, request + size);
  RTS_UI32 wanted = 0;
  if (size >= 4) memcpy(&wanted, request, 4);
  if (wanted == kPending) return ERR_CALL_AGAIN;
  if (wanted > replySize) return ERR_BUFFERSIZE;
  const L4Bytes out = Pattern(wanted, 3);
  memcpy(reply, out.data(), out.size());
  return ServerFinishRequest(channelId, reply, wanted);
}

// A request of the test service: header and content of the given total size.
L4Bytes Request(RTS_UI32 replyContent, size_t total) {
  // Totals below 24 are raised to 24, the 20-byte header plus the wanted reply size. Request(10,
  // 1500) thus announces 1480 bytes of content, of which the first four ask for a reply content of
  // 10 bytes.
  L4Bytes r(total < 24 ? 24 : total, 0);
  L4WriteU16(&r[0], SERVICE_HEADER_PROTOCOL_ID);
  L4WriteU16(&r[2], SERVICE_HEADER_HEADER_SIZE);
  L4WriteU16(&r[4], kGroup);
  L4WriteU16(&r[6], 1);
  L4WriteU32(&r[12], static_cast<RTS_UI32>(r.size() - 20));
  L4WriteU32(&r[20], replyContent);
  for (size_t i = 24; i < r.size(); i++) r[i] = static_cast<RTS_UI8>(i);
  return r;
}

// The reply the test service sends for that request: header and pattern.
L4Bytes ExpectedReplyContent(RTS_UI32 size) { return Pattern(size, 3); }
// Drops the 20-byte service header of a reassembled reply. A reply shorter than a header gives an
// empty result, so the comparison in the test fails instead of reading out of range.
L4Bytes ContentOf(const L4Bytes& reply) {
  return reply.size() < 20 ? L4Bytes() : L4Bytes(reply.begin() + 20, reply.end());
}

// Each test starts the runtime itself through StartChannels, because the configuration differs
// between tests, and then opens channels with OpenFor. Time is not waited for: tests move the
// stored time stamps back and run Cycle to let the node notice.
class CmpChannelMgrTest : public L4RuntimeTest {
 protected:
  void SetUp() override {
    L4RuntimeTest::SetUp();
    // The record is shared by the whole program run, so calls counted in an earlier test would
    // otherwise show up in this one.
    s_handled = Handled{};
  }
  void StartChannels(const std::string& config = "[Test]\n") {
    Start(config);
    // The handler is registered after the start, and again for every start within a test. A failed
    // ASSERT leaves only this method; the test body goes on.
    ASSERT_EQ(ServerRegisterServiceHandler(kGroup, SizedReplyHandler), ERR_OK);
  }
  // Opens a channel for the peer; its buffer (the test reads and changes its
  // times while no other task runs).
  CHANNEL_BUFFER* OpenFor(L4TestPeer& peer, RTS_UI32 capacity = 100000, RTS_UI16 version = L4_VERSION_CHECK_VALUE) {
    // Each opening uses a new request number, so a second channel opened in the same test is not
    // taken for a repetition of the first request.
    const L4Opened o = peer.Open(++requestId_, capacity, version);
    EXPECT_EQ(o.result, NETSERVER_OPEN_OK);
    CHANNEL_BUFFER* ch = nullptr;
    EXPECT_EQ(NetServerGetChannel(peer.Address(), o.channelId, &ch), ERR_OK);
    // The reference is given back at once, yet the pointer is used for the rest of the test. That
    // holds only as long as the channel stays open, so do not touch it after a close.
    NetServerReleaseChannel(ch);
    return ch;
  }
  static CHANNEL_BLOCK_ENTRY& Entry(CHANNEL_BUFFER* ch, RTS_UI32 block) {
    // The entries form a ring indexed by block number. With 4 entries, blocks 1 and 5 share entry
    // 1, so a test must also compare ulBlockNr to know whose entry it sees.
    return L4BaseBlockEntries(ch)[block % ch->usNumBlocks];
  }
  // Ages every block entry and the send time by ms, as if that much time had
  // passed.
  static void Age(CHANNEL_BUFFER* ch, RTS_UI32 ms) {
    // The receive time is left alone on purpose: ageing makes retransmissions, delayed
    // acknowledgements and keep-alives due, but does not bring the channel closer to its time-out,
    // however often it is called.
    for (RTS_UI32 i = 0; i < ch->usNumBlocks; i++) L4BaseBlockEntries(ch)[i].ulTimeStamp -= ms;
    ch->ulLastSendTime -= ms;
  }
  RTS_UI32 requestId_ = 0;
  L4TestPeer peer_{{0x0A, 0x00, 0x00, 0x01, 0x00, 0x07}};
};

TEST(CmpChannelMgrSizing, CapacityAndBlockCount) {
  struct Case {
    RTS_UI32 buffer;
    RTS_UI16 maxBlock, version;
    RTS_UI32 capacity;
    RTS_UI16 blocks;
  };
  // A buffer holds 136 bytes of management data, 16 bytes per block entry and the message area.
  // The capacity is the smaller of that area and what the blocks can carry. For 2048 bytes and 4
  // blocks the area is 2048 - 136 - 64 = 1848, below 4 x 468 = 1872; for 2080 bytes the area would
  // be 1880, so the blocks limit it to 1872. With 136 bytes nothing is left, and the result must
  // be 0 and not wrap around.
  const Case cases[] = {
      {50000, 512, 0x102, 47816, 128},  // 64 blocks hold 31,232, 128 47,816, 256 only 45,768
      {50000, 492, 0x102, 47816, 128},  // 468 per block
      {50000, 492, 0x101, 47816, 128},  // 472 per block
      {2048, 492, 0x102, 1848, 4},     {2080, 492, 0x102, 1872, 4},          {136, 492, 0x102, 0, 2},
      {200, 492, 0x102, 32, 2},        {1600000, 512, 0x102, 1534328, 4096},
  };
  for (const Case& c : cases) {
    RTS_UI16 blocks = 0;
    EXPECT_EQ(L4BaseCalcCapacity(c.buffer, c.maxBlock, c.version, &blocks), c.capacity) << c.buffer;
    EXPECT_EQ(blocks, c.blocks) << c.buffer;
  }
  RTS_UI32 n = 0;
  // The reverse calculation: 47816 bytes at 488 per block need 98 blocks, rounded up to the power
  // of two 128, and 136 + 128 x 16 + 47816 gives the 50000 bytes of the first case above. Even a
  // message that fits one block gets the minimum of 2 entries.
  EXPECT_EQ(L4BaseCalcBufferSize(47816, 512, 0x102, &n), 50000u);
  EXPECT_EQ(n, 128u);
  EXPECT_EQ(L4BaseCalcBufferSize(100, 512, 0x102, &n), 136u + 32u + 100u);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(L4BaseCalcBufferSize(977, 512, 0x102, &n), 136u + 64u + 977u) << "3 blocks round up to 4";
  EXPECT_EQ(n, 4u);
}

TEST(CmpChannelMgrWindow, GrowsSlowlyHalvesOnLossAndFreezes) {
  CHANNEL_BUFFER ch = {};
  ch.usWindow = 2;
  // Six blocks at window 2, then the seventh raises it to 3; each further
  // level takes three times the window in blocks.
  std::vector<RTS_UI16> windows;
  // 6, 9 and 12 blocks are three times the windows 2, 3 and 4. The run stops one block before the
  // window would rise to 5, which is why the last value is still 4.
  for (int i = 0; i < 6 + 9 + 12; i++) {
    L4BaseAdaptWindow(&ch, false, 1000);
    windows.push_back(ch.usWindow);
  }
  EXPECT_EQ(windows[5], 2u);
  EXPECT_EQ(windows[6], 3u);
  EXPECT_EQ(windows[6 + 8], 3u);
  EXPECT_EQ(windows[6 + 9], 4u);
  EXPECT_EQ(windows.back(), 4u);
  // Far more blocks than all levels together need, so the window would pass the limit if it were
  // not capped.
  for (int i = 0; i < 1000; i++) L4BaseAdaptWindow(&ch, false, 1000);
  EXPECT_EQ(ch.usWindow, L4_MAX_WINDOW) << "never beyond 15";

  // A loss halves the window (rounding up) once the counter reached it;
  // before that a loss only counts.
  ch = CHANNEL_BUFFER{};
  ch.usWindow = 3;
  ch.usWindowCounter = 1;
  L4BaseAdaptWindow(&ch, true, 1000);
  EXPECT_EQ(ch.usWindow, 3u);
  EXPECT_EQ(ch.usWindowCounter, 2u);
  ch.usWindowCounter = 3;
  L4BaseAdaptWindow(&ch, true, 1000);
  // Half of 3 rounded up is 2, and the window at which the loss happened is remembered in
  // usPreviousWindow; that memory is what the freeze further down works with.
  EXPECT_EQ(ch.usWindow, 2u);
  EXPECT_EQ(ch.usPreviousWindow, 3u);
  ch.usWindowCounter = 5;
  L4BaseAdaptWindow(&ch, true, 1000);
  L4BaseAdaptWindow(&ch, true, 1000);  // counter below the window now
  EXPECT_EQ(ch.usWindow, 1u);

  // Losses that keep returning at the same window freeze it there for 60 s.
  ch = CHANNEL_BUFFER{};
  ch.usWindow = 8;
  // Raising the counter to the window first makes this loss count at once. Without it the call
  // could merely increase the counter, as in the case with counter 1 and window 3 above.
  auto lossAt = [&](RTS_UI32 now) {
    ch.usWindowCounter = ch.usWindow;
    L4BaseAdaptWindow(&ch, true, now);
  };
  // The limit of 1000 steps ends the loop when the window is frozen and cannot grow; the
  // expectations that follow then fail instead of the test hanging.
  auto growTo = [&](RTS_UI16 window, RTS_UI32 now) {
    for (int i = 0; i < 1000 && ch.usWindow < window; i++) L4BaseAdaptWindow(&ch, false, now);
  };
  lossAt(0);  // 8 -> 4, remembers nothing yet
  EXPECT_EQ(ch.usWindow, 4u);
  growTo(8, 0);
  lossAt(0);  // at 8 again: remembered 8
  growTo(8, 0);
  lossAt(0);  // and again
  EXPECT_NE(ch.usFreezeState, L4_WINDOW_FROZEN);
  growTo(8, 0);
  lossAt(100);
  EXPECT_EQ(ch.usFreezeState, L4_WINDOW_FROZEN);
  const RTS_UI16 frozen = ch.usWindow;
  // The freeze began at 100, so at exactly 100 + L4_WINDOW_FREEZE_MS it still holds; one
  // millisecond later growth is allowed again. The 200 blocks are more than enough to show growth
  // if the freeze had ended early.
  for (int i = 0; i < 200; i++) L4BaseAdaptWindow(&ch, false, 100 + L4_WINDOW_FREEZE_MS);
  EXPECT_EQ(ch.usWindow, frozen) << "frozen for 60 seconds";
  L4BaseAdaptWindow(&ch, false, 101 + L4_WINDOW_FREEZE_MS);
  for (int i = 0; i < 200; i++) L4BaseAdaptWindow(&ch, false, 101 + L4_WINDOW_FREEZE_MS);
  EXPECT_GT(ch.usWindow, frozen) << "grows again afterwards";
}

TEST(CmpChannelMgrWindow, RetransmissionTimeoutFollowsTheRoundTripWithinLimits) {
  // The division by 3 comes first and drops the remainder: 2000 / 3 = 666, 4 x 666 = 2664, 2664 /
  // 5 = 532, times 3 is 1596. With a sample of 2000 it is 4664 / 5 = 932, times 3 is 2796.
  // Reordering the integer steps changes these results.
  EXPECT_EQ(L4BaseNextRto(2000, 0), 1596u);  // 3 x ((0 + 4 x 666) / 5)
  EXPECT_EQ(L4BaseNextRto(2000, 2000), 2796u);
  EXPECT_EQ(L4BaseNextRto(400, 0), L4_MIN_RTO);
  EXPECT_EQ(L4BaseNextRto(4000, 100000), L4_MAX_RTO);
  EXPECT_EQ(L4BaseNextRto(1000, 0xFFFFFFFFu), L4_MAX_RTO) << "no overflow";
  RTS_UI32 rto = 2000;
  // Repeated short samples must settle on the lower limit and stay there, not creep towards zero.
  for (int i = 0; i < 50; i++) rto = L4BaseNextRto(rto, 1);
  EXPECT_EQ(rto, L4_MIN_RTO);
}

TEST_F(CmpChannelMgrTest, ChannelTimeoutSetting) {
  struct Case {
    const char* config;
    RTS_UI32 timeout;
    const char* log;
  };
  // The accepted range starts at 5000 and ends no higher than 600000 ms. A value outside is not
  // clamped to the nearest limit but replaced by the default of 30000, with a log entry; without a
  // setting nothing is logged about the time-out.
  const Case cases[] = {
      {"[Test]\n", 30000, nullptr},
      {"[CmpChannelMgr]\nChannelTimeoutMs=4999\n", 30000,
       "Invalid configuration of channel timeout. Using default of <timeout>30000</timeout> ms"},
      {"[CmpChannelMgr]\nChannelTimeoutMs=600001\n", 30000,
       "Invalid configuration of channel timeout. Using default of <timeout>30000</timeout> ms"},
      {"[CmpChannelMgr]\nChannelTimeoutMs=5000\n", 5000,
       "Setting custom channel timeout to <timeout>5000</timeout> ms"},
  };
  for (const Case& c : cases) {
    StartChannels(c.config);
    EXPECT_EQ(L4BaseChannelTimeout(), c.timeout) << c.config;
    EXPECT_EQ(CMTestLogContains("channel timeout"), c.log != nullptr) << c.config;
    if (c.log) {
      EXPECT_TRUE(CMTestLogContains(c.log)) << c.config;
    }
    EXPECT_TRUE(CMTestLogContains("Running as network server"));
    Stop();
  }
}

TEST_F(CmpChannelMgrTest, MessagesThatFitOneBlockAndOneByteMore) {
  StartChannels();
  CHANNEL_BUFFER* ch = OpenFor(peer_);
  ASSERT_EQ(ch->usMaxBlockSize, kMaxBlock);
  // A request of exactly one first block's data.
  const L4Bytes one = Request(kFirstData - 20, kFirstData);
  std::vector<L4Bytes> blocks = peer_.MessageBlocks(one, kMaxBlock);
  ASSERT_EQ(blocks.size(), 1u);
  peer_.Deliver(blocks[0]);
  EXPECT_EQ(s_handled.calls, 1);
  std::vector<L4Packet> sent = peer_.TakeSent();
  ASSERT_EQ(sent.size(), 1u) << "the reply fits one block";
  EXPECT_EQ(sent[0].type, L4_TYPE_DATA);
  EXPECT_TRUE(sent[0].first());
  EXPECT_EQ(sent[0].raw.size(), kMaxBlock);
  EXPECT_EQ(sent[0].block, 1u);
  EXPECT_EQ(sent[0].ack, 1u) << "the acknowledgement rides on the reply";
  EXPECT_EQ(sent[0].messageSize, kFirstData);
  EXPECT_EQ(sent[0].messageCrc, L4BaseCrc32(sent[0].data.data(), kFirstData));
  // Acknowledging the reply ends the exchange and returns the channel to receive mode. Without it
  // the next request would arrive in send mode and be dropped.
  peer_.Deliver(peer_.Ack(1));

  // One byte more needs a second block holding that byte.
  peer_.ReceivedBlock() = 1;
  peer_.SendMessage(Request(kFirstData - 20 + 1, 100), kMaxBlock);
  sent = peer_.TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].first());
  EXPECT_EQ(sent[0].messageSize, kFirstData + 1);
  EXPECT_FALSE(sent[1].first());
  EXPECT_EQ(sent[1].block, 3u) << "block numbers run on across messages";
  EXPECT_EQ(sent[1].data.size(), 1u);
  // Only a first block carries the message size and CRC-32. A later one has the 8-byte header, 8
  // bytes for block number and acknowledgement, and here the single byte left over.
  EXPECT_EQ(sent[1].raw.size(), 8u + 8u + 1u);
}

TEST_F(CmpChannelMgrTest, LargeMessagesBothWaysAndTheWindowGrows) {
  StartChannels();
  CHANNEL_BUFFER* ch = OpenFor(peer_);
  EXPECT_EQ(ch->ulCapacity, 47816u);
  EXPECT_EQ(ch->usWindow, CHANNELMGR_DEFAULT_WINDOW);
  // A request of 20 KB, then a reply as large as the channel holds.
  const L4Bytes request = Request(47816 - 20, 20 * 1024);
  peer_.SendMessage(request, kMaxBlock);
  EXPECT_EQ(s_handled.calls, 1);
  EXPECT_EQ(L4Bytes(s_handled.content.begin(), s_handled.content.end()), L4Bytes(request.begin() + 20, request.end()));
  // The peer acknowledges every round of blocks at once; the blocks in each
  // round are what the window allowed.
  std::vector<size_t> rounds;
  L4Bytes reply;
  // The limit on the rounds and the break on an empty round make a stalled transfer fail in the
  // comparisons below instead of looping for ever.
  for (int i = 0; i < 1000 && reply.size() < 47816; i++) {
    std::vector<L4Packet> blocks = L4TestPeer::Blocks(peer_.TakeSent());
    if (blocks.empty()) break;
    rounds.push_back(blocks.size());
    for (const L4Packet& b : blocks) {
      EXPECT_EQ(b.block, peer_.ReceivedBlock() + 1);
      reply.insert(reply.end(), b.data.begin(), b.data.end());
      peer_.ReceivedBlock() = b.block;
    }
    peer_.Deliver(peer_.Ack(peer_.ReceivedBlock()));
    Cycle();  // a pump that ran out of its time slot goes on here
  }
  EXPECT_EQ(ContentOf(reply), ExpectedReplyContent(47816 - 20));
  ASSERT_GE(rounds.size(), 3u);
  EXPECT_LE(rounds[0], 2u) << "the window starts at 2";
  // The reply takes 101 blocks: 468 bytes in the first and up to 476 in each of the others.
  // Counted as in the window test, the 61st block raises the window to 7, so the bound leaves some
  // room.
  EXPECT_GE(ch->usWindow, 7u) << "a hundred blocks without loss raise it step by step";
  EXPECT_EQ(*std::max_element(rounds.begin(), rounds.end()), ch->usWindow);
  EXPECT_FALSE(L4BaseFlags(ch) & CHF_SEND_MODE) << "back in receive mode once all is acknowledged";
  // The round-trip samples pulled the time-out down to its floor.
  EXPECT_EQ(ch->ulRto, L4_MIN_RTO);
}

TEST_F(CmpChannelMgrTest, OutOfOrderBlocksAreParkedAndAbsorbed) {
  StartChannels();
  CHANNEL_BUFFER* ch = OpenFor(peer_);
  const L4Bytes request = Request(10, 1500);
  std::vector<L4Bytes> blocks = peer_.MessageBlocks(request, kMaxBlock);
  ASSERT_EQ(blocks.size(), 4u);
  peer_.Deliver(blocks[0]);
  // Blocks 3 and 4 arrive before block 2. They are kept in their entries, but ulLastInOrder stays
  // at 1, since an acknowledgement covers all blocks up to its number and must not claim the
  // missing one.
  peer_.Deliver(blocks[2]);
  EXPECT_EQ(ch->ulLastInOrder, 1u);
  EXPECT_EQ(Entry(ch, 3).ulBlockNr, 3u);
  EXPECT_EQ(Entry(ch, 3).usFlags, CBE_RECEIVED);
  peer_.Deliver(blocks[3]);
  EXPECT_TRUE(peer_.TakeSent().empty()) << "one block in order: its acknowledgement waits";
  peer_.Deliver(blocks[1]);
  EXPECT_EQ(s_handled.calls, 1);
  EXPECT_EQ(s_handled.content, L4Bytes(request.begin() + 20, request.end()));
  std::vector<L4Packet> sent = peer_.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ack, 4u) << "names the last block absorbed";
}

TEST_F(CmpChannelMgrTest, DuplicatesAreAcknowledgedAgain) {
  StartChannels();
  CHANNEL_BUFFER* ch = OpenFor(peer_);
  std::vector<L4Bytes> blocks = peer_.MessageBlocks(Request(10, 2000), kMaxBlock);
  peer_.Deliver(blocks[0]);
  peer_.Deliver(blocks[0]);
  EXPECT_TRUE(peer_.TakeSent().empty()) << "one block unacknowledged: the acknowledgement waits 200 ms";
  Cycle();
  EXPECT_TRUE(peer_.TakeSent().empty());
  // Moves the stored times back by just the acknowledgement delay, so the next cycle has to send
  // the acknowledgement that the previous cycle still held back.
  Age(ch, L4_ACK_DELAY_MS);
  Cycle();
  std::vector<L4Packet> sent = peer_.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, L4_TYPE_ACK);
  EXPECT_EQ(sent[0].ack, 1u);
  peer_.Deliver(blocks[1]);
  // Block 1 repeated, while block 2 is new since the last acknowledgement. The answer names block
  // 2, the last one in order, and not the block that was repeated.
  peer_.Deliver(blocks[0]);  // two blocks unacknowledged now: at once
  sent = peer_.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, L4_TYPE_ACK);
  EXPECT_EQ(sent[0].ack, 2u);
  EXPECT_EQ(s_handled.calls, 0);
  for (size_t i = 2; i < blocks.size(); i++) peer_.Deliver(blocks[i]);
  EXPECT_EQ(s_handled.calls, 1) << "handed up once";
  peer_.ReceiveMessage();
  peer_.Deliver(blocks.back());
  EXPECT_EQ(s_handled.calls, 1) << "a late duplicate is no new message";
}

TEST_F(CmpChannelMgrTest, BlocksBeyondTheWindowAreDropped) {
  // One channel of 2048 bytes: 4 block entries.
  StartChannels("[CmpChannelServer]\nMaxChannels=1\nBufferSize=4096\n");
  CHANNEL_BUFFER* ch = OpenFor(peer_);
  ASSERT_EQ(ch->usNumBlocks, 4u);
  ASSERT_EQ(ch->ulCapacity, 1848u);
  const L4Bytes request = Request(10, 1848);
  std::vector<L4Bytes> blocks = peer_.MessageBlocks(request, kMaxBlock);
  ASSERT_EQ(blocks.size(), 4u);
  peer_.Deliver(blocks[0]);
  L4Bytes beyond = blocks[1];
  // Block 2 is expected next, so with 4 entries block 4 is the furthest that may be parked. Block
  // 5 would fall into the entry of block 1, and the check on that entry shows that it was not
  // overwritten.
  L4WriteU32(&beyond[8], 5);  // 3 ahead of the next block expected: more than N - 2
  peer_.Deliver(beyond);
  EXPECT_TRUE(CMTestLogContains("Sender exceeded window of <blocks>4<blocks> unacknowledged blocks"));
  EXPECT_NE(Entry(ch, 5).ulBlockNr, 5u);
  peer_.Deliver(blocks[3]);  // N - 2 ahead: parked
  EXPECT_EQ(Entry(ch, 4).ulBlockNr, 4u);
  peer_.Deliver(blocks[2]);
  peer_.Deliver(blocks[1]);
  EXPECT_EQ(s_handled.calls, 1);
  EXPECT_EQ(s_handled.content, L4Bytes(request.begin() + 20, request.end()));
}

TEST_F(CmpChannelMgrTest, BlocksWhileProcessingAreDropped) {
  StartChannels();
  // A complete request being processed: new blocks are dropped, duplicates
  // acknowledged.
  L4TestPeer other({0x0A, 0x00, 0x00, 0x01, 0x00, 0x08});
  CHANNEL_BUFFER* busy = OpenFor(other);
  // The handler gives no answer to this request, so the channel stays in send mode with nothing to
  // send, the state in which new requests have to be refused.
  other.SendMessage(Request(kPending, 100), kMaxBlock);
  EXPECT_EQ(s_handled.calls, 1);
  EXPECT_TRUE(L4BaseFlags(busy) & CHF_SEND_MODE);
  other.TakeSent();
  other.SendMessage(Request(5, 100), kMaxBlock);
  EXPECT_TRUE(CMTestLogContains("while in sendmode. Dropping package."));
  EXPECT_EQ(s_handled.calls, 1);
  // Setting the count back makes the peer number its next message from 1 again. The node then sees
  // a repetition of block 1, which it acknowledges, and not the start of a new message.
  other.SentBlock() = 0;
  other.Deliver(other.MessageBlocks(Request(kPending, 100), kMaxBlock)[0]);
  Age(busy, L4_ACK_DELAY_MS);
  Cycle();
  std::vector<L4Packet> sent = other.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, L4_TYPE_ACK);
  EXPECT_EQ(sent[0].ack, 1u);
}

TEST_F(CmpChannelMgrTest, KeepAliveWhenIdleAndCloseWhenSilent) {
  StartChannels();
  CHANNEL_BUFFER* ch = OpenFor(peer_);
  Cycle();
  EXPECT_TRUE(peer_.TakeSent().empty());
  // Only the send time is moved, so the keep-alive is due because the node itself was quiet.
  // Sending it renews that time, and the cycle after it stays silent.
  ch->ulLastSendTime -= L4_KEEPALIVE_MS;
  Cycle();
  std::vector<L4Packet> sent = peer_.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, L4_TYPE_KEEPALIVE);
  EXPECT_EQ(sent[0].raw.size(), 8u);
  EXPECT_EQ(sent[0].check, peer_.Check());
  Cycle();
  EXPECT_TRUE(peer_.TakeSent().empty()) << "about once a second";

  // A keep-alive of the peer keeps the channel; silence closes it.
  ch->ulLastReceiveTime -= 30000;
  EXPECT_EQ(peer_.Deliver(peer_.KeepAlive()), ERR_OK);
  Cycle();
  EXPECT_TRUE(L4TestPeer::Blocks(peer_.TakeSent()).empty());
  // One millisecond more than the default time-out of 30000. The cycle closes the channel, so ch
  // is not used after this point.
  ch->ulLastReceiveTime -= 30001;
  Cycle();
  sent = peer_.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, L4_META_CLOSE_NOTICE);
  // A close notice carries its reason as a 16-bit number at offset 10, which tells the peer why
  // the channel ended.
  EXPECT_EQ(L4ReadU16(&sent[0].raw[10]), ERR_CHANNEL_TIMEOUT_SERVER);
  EXPECT_TRUE(CMTestLogContains("Closing connection to <address>0a00:0001:0007</address>"));
  EXPECT_EQ(peer_.Deliver(peer_.KeepAlive()), ERR_FAILED) << "closed";
}

TEST_F(CmpChannelMgrTest, LostBlocksAreRetransmittedAndTheWindowShrinks) {
  StartChannels();
  CHANNEL_BUFFER* ch = OpenFor(peer_);
  // The counter is set to the window so that the first loss already halves it, from 4 to 2. Both
  // are set before the request, because the reply is sent with this window right away.
  ch->usWindow = 4;
  ch->usWindowCounter = 4;
  peer_.SendMessage(Request(3000, 100), kMaxBlock);
  std::vector<L4Packet> first = L4TestPeer::Blocks(peer_.TakeSent());
  ASSERT_EQ(first.size(), 4u);
  Cycle();
  EXPECT_TRUE(peer_.TakeSent().empty()) << "nothing is due before the time-out";
  const RTS_UI32 rto = ch->ulRto;
  // All four blocks are now older than the time-out, yet only the oldest one is repeated. The
  // others may well have arrived, and a cumulative acknowledgement after the repetition would
  // cover them too.
  Age(ch, rto + 1);
  Cycle();
  std::vector<L4Packet> again = L4TestPeer::Blocks(peer_.TakeSent());
  ASSERT_EQ(again.size(), 1u) << "the first block not acknowledged";
  EXPECT_EQ(again[0].block, first[0].block);
  EXPECT_EQ(again[0].raw, first[0].raw);
  EXPECT_TRUE(Entry(ch, first[0].block).usFlags & CBE_RETRANSMITTED);
  EXPECT_EQ(ch->usWindow, 2u) << "halved";
  // Its acknowledgement gives no round-trip sample: the time-out stays.
  peer_.Deliver(peer_.Ack(first[0].block));
  EXPECT_EQ(ch->ulRto, rto);
  // The rest arrives and is acknowledged; the sample of a full block moves it.
  L4Bytes reply;
  for (const L4Packet& b : first) reply.insert(reply.end(), b.data.begin(), b.data.end());
  peer_.ReceivedBlock() = first.back().block;
  peer_.Deliver(peer_.Ack(peer_.ReceivedBlock()));
  L4Bytes rest = peer_.ReceiveMessage();
  reply.insert(reply.end(), rest.begin(), rest.end());
  EXPECT_EQ(ContentOf(reply), ExpectedReplyContent(3000));
  EXPECT_NE(ch->ulRto, rto);
}

TEST_F(CmpChannelMgrTest, ConfiguredWindowAndTimeoutStayFixed) {
  StartChannels("[CmpChannelMgr]\nWindowSize=5\nRetransmissionTimeout=3000\n");
  CHANNEL_BUFFER* ch = OpenFor(peer_);
  EXPECT_EQ(ch->usWindow, 5u);
  EXPECT_EQ(ch->ulRto, 3000u);
  // The reply of 40020 bytes takes 85 blocks, that is 17 full rounds of 5. An adapting window
  // would have grown well past 5 by then.
  peer_.SendMessage(Request(40000, 100), kMaxBlock);
  std::vector<size_t> rounds;
  for (int i = 0; i < 1000; i++) {
    std::vector<L4Packet> blocks = L4TestPeer::Blocks(peer_.TakeSent());
    if (blocks.empty()) break;
    rounds.push_back(blocks.size());
    peer_.ReceivedBlock() = blocks.back().block;
    peer_.Deliver(peer_.Ack(peer_.ReceivedBlock()));
    Cycle();
  }
  ASSERT_GT(rounds.size(), 10u);
  for (size_t n : rounds) EXPECT_LE(n, 5u);
  EXPECT_EQ(*std::max_element(rounds.begin(), rounds.end()), 5u);
  EXPECT_EQ(ch->usWindow, 5u);
  EXPECT_EQ(ch->ulRto, 3000u);
}

TEST_F(CmpChannelMgrTest, AcknowledgementsOutsideTheBlocksInFlightAreIgnored) {
  StartChannels();
  CHANNEL_BUFFER* ch = OpenFor(peer_);
  peer_.SendMessage(Request(3000, 100), kMaxBlock);
  std::vector<L4Packet> blocks = L4TestPeer::Blocks(peer_.TakeSent());
  ASSERT_EQ(blocks.size(), 2u);
  const RTS_UI32 firstUnacked = ch->ulFirstUnacked;
  // Blocks 1 and 2 are in flight, so only 1 and 2 are valid here. The values tried are the last
  // number already settled, the next block not yet sent, and numbers far beyond. Accepting one of
  // the later ones would release blocks the peer has not received.
  for (RTS_UI32 ack : {0u, firstUnacked - 1, ch->ulNextBlock, ch->ulNextBlock + 1000, 0xFFFFFFFFu}) {
    peer_.Deliver(peer_.Ack(ack));
    EXPECT_EQ(ch->ulFirstUnacked, firstUnacked) << ack;
    EXPECT_TRUE(L4TestPeer::Blocks(peer_.TakeSent()).empty()) << ack;
  }
  peer_.Deliver(peer_.Ack(blocks[0].block));
  EXPECT_EQ(ch->ulFirstUnacked, firstUnacked + 1);
}

TEST_F(CmpChannelMgrTest, WrongCrcClosesTheChannelUnhandled) {
  StartChannels();
  OpenFor(peer_);
  std::vector<L4Bytes> blocks = peer_.MessageBlocks(Request(10, 1000), kMaxBlock);
  // The changed byte is message data, while header and check value of the packet stay valid. Each
  // block is therefore accepted, and the damage shows only when the last block completes the
  // message and its CRC-32 is compared.
  blocks[1].back() ^= 0x01;  // the data no longer match the announced CRC-32
  for (const L4Bytes& b : blocks) peer_.Deliver(b);
  EXPECT_EQ(s_handled.calls, 0);
  std::vector<L4Packet> sent = peer_.TakeSent();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(L4TestPeer::Blocks(sent).empty());
  EXPECT_EQ(sent.back().type, L4_META_CLOSE_NOTICE);
  EXPECT_EQ(L4ReadU16(&sent.back().raw[10]), ERR_CHANNEL_CRC_SERVER);
  EXPECT_EQ(peer_.Deliver(peer_.KeepAlive()), ERR_FAILED) << "closed";
}

TEST_F(CmpChannelMgrTest, RequestLargerThanTheChannelIsNeverAcknowledged) {
  StartChannels();
  CHANNEL_BUFFER* ch = OpenFor(peer_);
  ASSERT_EQ(ch->ulCapacity, 47816u);
  // One byte more than the capacity. The size is announced in the first block, so the message is
  // refused there and ulLastInOrder stays 0; the blocks after it have nothing to join on to.
  std::vector<L4Bytes> blocks = peer_.MessageBlocks(Request(10, 47817), kMaxBlock);
  for (const L4Bytes& b : blocks) peer_.Deliver(b);
  EXPECT_TRUE(CMTestLogContains("Message size <size>47817</size> exceeds communication buffer"));
  // Ageing moves the send time as well, so a keep-alive may be among the packets. That is why the
  // loop looks at the types and does not expect silence.
  Age(ch, 1000);
  Cycle();
  for (const L4Packet& p : peer_.TakeSent()) EXPECT_NE(p.type, L4_TYPE_ACK);
  EXPECT_EQ(ch->ulLastInOrder, 0u);
  EXPECT_EQ(s_handled.calls, 0);
}

TEST_F(CmpChannelMgrTest, RouterWithoutSendBufferGetsTheSameBlockAgain) {
  StartChannels();
  CHANNEL_BUFFER* ch = OpenFor(peer_);
  L4TestWire::SendResult() = ERR_NO_BUFFER;
  peer_.SendMessage(Request(2000, 100), kMaxBlock);
  // A block the router did not take must not use up a number or count as data sent. Otherwise the
  // peer would wait for block 1 while the node went on with block 2.
  EXPECT_EQ(ch->ulNextBlock, 1u) << "the block counters are rolled back";
  EXPECT_EQ(ch->ulSendPut, 0u);
  L4TestWire::SendResult() = ERR_OK;
  Cycle();
  std::vector<L4Packet> blocks = L4TestPeer::Blocks(peer_.TakeSent());
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[0].block, 1u);
  EXPECT_TRUE(blocks[0].first());
  L4Bytes reply(blocks[0].data);
  peer_.ReceivedBlock() = blocks[0].block;
  for (size_t i = 1; i < blocks.size(); i++) {
    reply.insert(reply.end(), blocks[i].data.begin(), blocks[i].data.end());
    peer_.ReceivedBlock() = blocks[i].block;
  }
  peer_.Deliver(peer_.Ack(peer_.ReceivedBlock()));
  L4Bytes rest = peer_.ReceiveMessage();
  reply.insert(reply.end(), rest.begin(), rest.end());
  EXPECT_EQ(ContentOf(reply), ExpectedReplyContent(2000));
}

TEST_F(CmpChannelMgrTest, ChannelWithoutCheckValue) {
  StartChannels();
  // Without the check value the header shrinks from 8 to 4 bytes and a first block holds 472 bytes
  // instead of 468. The capacity is still set by the message area, 50000 - 136 - 128 x 16.
  CHANNEL_BUFFER* ch = OpenFor(peer_, 100000, L4_VERSION_1_1);
  EXPECT_EQ(ch->ulCapacity, 47816u) << "472 bytes a block, 128 blocks";
  EXPECT_EQ(peer_.HeaderSize(), 4u);
  peer_.SendMessage(Request(5000, 3000), kMaxBlock);
  EXPECT_EQ(s_handled.calls, 1);
  EXPECT_EQ(ContentOf(peer_.ReceiveMessage()), ExpectedReplyContent(5000));
}

TEST_F(CmpChannelMgrTest, SendIsRefusedOutsideSendModeAndAboveTheCapacity) {
  StartChannels();
  CHANNEL_BUFFER* ch = OpenFor(peer_, 1000);
  const RTS_UI8 data[1001] = {};
  EXPECT_EQ(L4BaseStartSend(ch, data, 10), ERR_CHANNEL_SEND_REFUSED_SERVER) << "receive mode";
  // A request without an answer puts the channel in send mode with no message under way, the only
  // state in this test from which a send is accepted. The two refused calls that follow must leave
  // that state as it is, because the send of 1000 bytes then has to succeed.
  peer_.SendMessage(Request(kPending, 30), kMaxBlock);
  EXPECT_EQ(L4BaseStartSend(ch, data, 1001), ERR_CHANNEL_MESSAGE_SIZE_SERVER);
  EXPECT_EQ(L4BaseStartSend(ch, data, 0), ERR_PARAMETER);
  EXPECT_EQ(L4BaseStartSend(ch, data, 1000), ERR_OK);
  EXPECT_EQ(L4BaseStartSend(ch, data, 10), ERR_CHANNEL_SEND_REFUSED_SERVER) << "a message is being sent";
  RTS_UI16 status = 0;
  RTS_UI8 shift = 0;
  RTS_UI32 done = 0, total = 0;
  EXPECT_EQ(L4BaseGetStatus(ch, &status, &shift, &done, &total), ERR_OK);
  EXPECT_EQ(status, L4_STATUS_SENDING);
  EXPECT_EQ(total, 1000u);
  EXPECT_EQ(L4BaseGetStatus(ch, &status, nullptr, &done, &total), ERR_PARAMETER);
  CHANNEL_BUFFER copy;
  RTS_UI32 size = sizeof(copy);
  EXPECT_EQ(L4BaseGetChannelInfo(ch, &copy, &size), ERR_OK);
  EXPECT_EQ(copy.ulSendSize, 1000u);
  // A target one byte too small is refused as a whole rather than filled in part.
  size = sizeof(copy) - 1;
  EXPECT_EQ(L4BaseGetChannelInfo(ch, &copy, &size), ERR_PARAMETER);
}

// A reply started by another task while a pump of the channel is sending
// (here the acknowledgement of the request's two blocks, sent by the task
// that delivered them) goes out as soon as that pump is done: it does not
// wait for a communication cycle, which may never come.
TEST_F(CmpChannelMgrTest, ReplyStartedWhileAnotherTaskPumpsIsSent) {
  StartChannels();
  OpenFor(peer_);
  const std::vector<L4Bytes> blocks = peer_.MessageBlocks(Request(kPending, 600), kMaxBlock);
  ASSERT_EQ(blocks.size(), 2u);
  // The first block alone triggers no acknowledgement. It is the second one that makes the
  // delivering task send, and so run the hook below, while the request is already waiting for its
  // answer.
  peer_.Deliver(blocks[0]);
  const L4Bytes content = Pattern(40, 5);
  bool replied = false;
  L4TestWire::DuringSend() = [&] {
    // The hook runs for each packet sent, including those of the reply. The flag is set before the
    // thread starts, so the hook cannot start a second reply.
    if (replied) return;
    replied = true;
    // The join inside the hook holds the pump in the middle of its send until the other task has
    // finished the request. A lock held across the send that the other task also needs would hang
    // the test here.
    std::thread([&] {
      SERVICE_BUFFER request = {}, reply = {};
      ASSERT_EQ(NetServerGetChannelBuffers(peer_.ChannelId(), &request, &reply), ERR_OK);
      memcpy(reply.pData + 20, content.data(), content.size());
      EXPECT_EQ(ServerFinishRequest(peer_.ChannelId(), reply.pData + 20, static_cast<RTS_UI32>(content.size())),
                ERR_OK);
    }).join();
  };
  peer_.Deliver(blocks[1]);
  // The hook refers to local variables of this test, so it has to be removed before they go out of
  // scope.
  L4TestWire::DuringSend() = nullptr;
  ASSERT_TRUE(replied) << "the delivering task acknowledged the request";
  EXPECT_EQ(ContentOf(peer_.ReceiveMessage()), content);
}

// Hostile and broken packets: each is answered as the layer promises and
// leaves the channel as it was.
TEST_F(CmpChannelMgrTest, HostilePackets) {
  StartChannels();
  CHANNEL_BUFFER* ch = OpenFor(peer_);
  const L4Bytes request = Request(10, 1000);
  std::vector<L4Bytes> blocks = peer_.MessageBlocks(request, kMaxBlock);
  ASSERT_EQ(blocks.size(), 3u);
  peer_.Deliver(blocks[0]);
  // A copy taken after block 1 of 3 arrived. Every case below is compared with it, so a packet
  // that advanced or reset the message would be noticed at the case that did it.
  const CHANNEL_BUFFER before = *ch;

  auto withBlock = [&](RTS_UI32 nr, L4Bytes b) {
    L4WriteU32(&b[8], nr);
    return b;
  };
  L4Bytes wrongCheck = blocks[1];
  wrongCheck[4] ^= 0xFF;
  L4Bytes badMeta = L4TestPeer::OpenRequest(1, 100, L4_VERSION_CHECK_VALUE, 0, 20);
  badMeta[12] ^= 1;
  L4Bytes client = blocks[1];
  client[1] &= static_cast<RTS_UI8>(~PTF_CLIENT);  // looked up among the client channels
  L4Bytes otherChannel = blocks[1];
  L4WriteU16(&otherChannel[2], static_cast<RTS_UI16>(ch->usChannelId + 1));
  // Block 2 is the next one expected and marked as a first block, although a message of 1000 bytes
  // is already being received. It must not restart the message or replace the announced size and
  // CRC-32.
  L4Bytes secondFirst = peer_.Block(2, 0, request.data(), 100, true, 1000, 0);
  L4Bytes shortBlock = blocks[1];
  shortBlock.resize(shortBlock.size() - 1);  // neither full nor the rest
  L4Bytes longBlock = peer_.Block(2, 0, request.data(), kMaxBlock, false);
  // After 468 and 476 bytes, 56 of the 1000 are left for block 3. A block 3 with 300 bytes would
  // write past the announced end once block 2 arrives and the parked block is taken in.
  L4Bytes parkedTooLong = peer_.Block(3, 0, request.data(), 300, false);
  L4Bytes empty = peer_.Header(L4_TYPE_DATA);
  L4TestPeer::Append32(&empty, 3);
  L4TestPeer::Append32(&empty, 0);
  struct Case {
    const char* what;
    L4Bytes packet;
    RTS_RESULT result;
  };
  // ERR_FAILED and ERR_NET_PACKET_TOO_SHORT are for packets refused as a whole. ERR_OK is for
  // packets that belong to the channel and are well formed, but whose block is ignored; the
  // counters checked in the loop are then the only sign of it.
  const Case cases[] = {
      {"empty", {}, ERR_NET_PACKET_TOO_SHORT},
      {"one byte", {0x01}, ERR_NET_PACKET_TOO_SHORT},
      {"three bytes", {0x01, 0x80, 0x00}, ERR_FAILED},
      {"meta of 7 bytes", {0xC3, 0, 2, 1, 0, 0, 0}, ERR_NET_PACKET_TOO_SHORT},
      {"meta with a wrong check value", badMeta, ERR_NET_PACKET_TOO_SHORT},
      {"header only", L4Bytes(blocks[1].begin(), blocks[1].begin() + 4), ERR_FAILED},
      {"wrong check value", wrongCheck, ERR_FAILED},
      {"for a client channel", client, ERR_FAILED},
      {"unknown channel", otherChannel, ERR_FAILED},
      {"data without numbers", L4Bytes(blocks[1].begin(), blocks[1].begin() + 15), ERR_FAILED},
      {"acknowledgement without number", peer_.Header(L4_TYPE_ACK), ERR_FAILED},
      {"unknown type", peer_.Header(4), ERR_FAILED},
      {"type 0", peer_.Header(0), ERR_FAILED},
      {"second first block", secondFirst, ERR_OK},
      {"block of a wrong size", shortBlock, ERR_OK},
      {"block longer than the message", longBlock, ERR_OK},
      {"parked block past the message", parkedTooLong, ERR_OK},
      {"parked block without data", empty, ERR_OK},
      {"block 0", withBlock(0, blocks[1]), ERR_OK},
      {"block far ahead", withBlock(0x80000000u, blocks[1]), ERR_OK},
      {"last block number", withBlock(0xFFFFFFFFu, blocks[1]), ERR_OK},
      {"oversized packet", L4Bytes(600, 0x01), ERR_FAILED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peer_.Deliver(c.packet), c.result) << c.what;
    EXPECT_EQ(ch->ulLastInOrder, before.ulLastInOrder) << c.what;
    EXPECT_EQ(ch->ulReceived, before.ulReceived) << c.what;
    EXPECT_EQ(ch->ulAnnouncedSize, before.ulAnnouncedSize) << c.what;
    EXPECT_EQ(ch->ulAnnouncedCrc, before.ulAnnouncedCrc) << c.what;
  }
  // A sender address that is not absolute.
  const ROUTER_ADDRESS relative{AT_RELATIVE, -1, 3, peer_.Address().pAddress};
  EXPECT_EQ(L4TestPeer::DeliverFrom(relative, blocks[1]), ERR_FAILED);
  // Blocks parked from the hostile cases do not spoil the message.
  peer_.Deliver(blocks[1]);
  // The genuine block 3 has to be accepted although several bad packets used its number before. A
  // bad one left in the entry would spoil the content or the CRC-32.
  peer_.Deliver(blocks[2]);
  EXPECT_EQ(s_handled.calls, 1);
  EXPECT_EQ(s_handled.content, L4Bytes(request.begin() + 20, request.end()));
}

// Blocks dropped, repeated and swapped on the way both ways: the request and
// the reply still arrive whole, and the request is handed up once.
TEST_F(CmpChannelMgrTest, LossRepetitionAndDisorderBothWays) {
  StartChannels();
  CHANNEL_BUFFER* ch = OpenFor(peer_);
  const L4Bytes request = Request(30000, 20000);
  std::vector<L4Bytes> blocks = peer_.MessageBlocks(request, kMaxBlock);
  // Client side: window of 4, every fifth send lost, every seventh sent
  // twice, and each pair of sends swapped.
  size_t acked = 0, nextToSend = 0;
  int sends = 0;
  std::vector<size_t> queue;
  L4Bytes reply;
  RTS_UI32 replyExpected = 0;
  bool replyStarted = false;
  int serverSends = 0;
  // The test on replyStarted is needed because replyExpected is 0 until the first reply block
  // arrives, so the size comparison alone would end the loop before it began. The limit of rounds
  // turns a deadlock into a failed expectation.
  for (int round = 0; round < 5000 && !(replyStarted && reply.size() >= replyExpected); round++) {
    while (nextToSend < blocks.size() && nextToSend < acked + 4) queue.push_back(nextToSend++);
    if (queue.empty() && acked < blocks.size()) queue.push_back(acked);  // retransmit the oldest
    if (queue.size() >= 2) std::swap(queue[0], queue[1]);
    for (size_t index : queue) {
      sends++;
      // A lost send is still counted, so the same block does not meet the same fate at each
      // attempt. Send 35 is both a fifth and a seventh, and the loss wins.
      if (sends % 5 == 0) continue;
      peer_.Deliver(blocks[index]);
      if (sends % 7 == 0) peer_.Deliver(blocks[index]);
    }
    queue.clear();
    // What the node sent: acknowledgements for the request, blocks of the
    // reply (of which the peer also loses every fifth).
    bool progress = false;
    for (const L4Packet& p : peer_.TakeSent()) {
      if (p.type == L4_TYPE_ACK || p.type == L4_TYPE_DATA) {
        // An acknowledgement covers all blocks up to its number, so several can be settled at
        // once. Data blocks count as well, since the reply carries acknowledgements of the
        // request.
        while (acked < blocks.size() && L4ReadU32(&blocks[acked][8]) <= p.ack) {
          acked++;
          progress = true;
        }
      }
      if (p.type != L4_TYPE_DATA) continue;
      if (++serverSends % 5 == 0) continue;
      // This peer parks nothing: after a lost block it discards those that follow, so the node has
      // to repeat each of them until they come in order.
      if (p.block == peer_.ReceivedBlock() + 1) {
        if (p.first()) {
          replyExpected = p.messageSize;
          replyStarted = true;
        }
        reply.insert(reply.end(), p.data.begin(), p.data.end());
        peer_.ReceivedBlock() = p.block;
        progress = true;
      }
    }
    // Sent in every round, even if nothing new arrived, so the node also has to cope with
    // acknowledgements it has already seen.
    if (replyStarted) peer_.Deliver(peer_.Ack(peer_.ReceivedBlock()));
    if (!progress) {
      // Time passes: the node's time-outs run out.
      Age(ch, L4_MAX_RTO + 1);
      Cycle();
    }
  }
  EXPECT_EQ(s_handled.calls, 1);
  EXPECT_EQ(s_handled.content, L4Bytes(request.begin() + 20, request.end()));
  EXPECT_EQ(ContentOf(reply), ExpectedReplyContent(30000));
}

}  // namespace

namespace {

TEST_F(CmpChannelMgrTest, PacketLogsAndRoundTripLogWhenConfigured) {
  StartChannels("[CmpChannelMgr]\nPackageLogFilter=0x46\nRtoPrintInterval=1\n");
  OpenFor(peer_);
  // The request of 600 bytes takes two blocks, so the first block of the reply acknowledges block
  // 2, as the log line for the sent block shows.
  peer_.SendMessage(Request(3000, 600), kMaxBlock);
  EXPECT_EQ(ContentOf(peer_.ReceiveMessage()), ExpectedReplyContent(3000));
  EXPECT_TRUE(CMTestLogContains(": --> Blk [1] received, Ack [0]"));
  EXPECT_TRUE(CMTestLogContains(": <-- Blk [1] sent, Ack [2]"));
  EXPECT_TRUE(CMTestLogContains("# Store block InOrder: "));
  EXPECT_TRUE(CMTestLogContains("# Received ACK for block <block>"));
  EXPECT_FALSE(CMTestLogContains("# Compress block")) << "bit 0x080 not set";
}

// The client side of the same code: a channel created as a client starts in
// send mode, marks its packets as the client's and takes the server's reply
// into its message area.
TEST_F(CmpChannelMgrTest, ClientSideOfAChannel) {
  StartChannels();
  RTS_UI32 blocks = 0;
  const RTS_UI32 size = L4BaseCalcBufferSize(3000, kMaxBlock, L4_VERSION_CHECK_VALUE, &blocks);
  // Elements of 64 bits give the buffer the 8-byte alignment a channel needs. 3000 bytes take 8
  // entries and 136 + 128 + 3000 = 3264 bytes; the extra element covers sizes that are not a
  // multiple of 8.
  std::vector<RTS_UI64> memory(size / 8 + 1);
  auto* ch = reinterpret_cast<CHANNEL_BUFFER*>(memory.data());
  RTS_HANDLE hRouter = nullptr;
  RouterGetInstanceByName(nullptr, &hRouter);
  ASSERT_EQ(L4BaseCreateChannel(ch, hRouter, size, 77, peer_.Address(), L4_SIDE_CLIENT, 3000, kMaxBlock,
                                L4_VERSION_CHECK_VALUE, 0xC0FFEE),
            3000u);
  EXPECT_EQ(ch->usNumBlocks, blocks);
  EXPECT_TRUE(L4BaseFlags(ch) & CHF_SEND_MODE);
  EXPECT_FALSE(L4BaseFlags(ch) & CHF_SERVER);
  // Not aligned: refused.
  EXPECT_EQ(L4BaseCreateChannel(reinterpret_cast<RTS_UI8*>(memory.data()) + 4, hRouter, size, 77, peer_.Address(),
                                L4_SIDE_CLIENT, 3000, kMaxBlock, L4_VERSION_CHECK_VALUE, 0),
            0u);
  // The refused call pointed into the memory of the channel created above, which is used again
  // below, so the refusal has to come before anything is written.
  EXPECT_TRUE(CMTestLogContains("pChBuffer not aligned on a <boundary>8</boundary> boundary"));

  const L4Bytes request = Pattern(600, 9);
  ASSERT_EQ(L4BaseStartSend(ch, request.data(), static_cast<RTS_UI32>(request.size())), ERR_OK);
  std::vector<L4Packet> sent = L4TestPeer::Blocks(peer_.TakeSent());
  ASSERT_EQ(sent.size(), 2u);
  for (const L4Packet& p : sent) {
    EXPECT_TRUE(p.flags & PTF_CLIENT);
    EXPECT_EQ(p.channelId, 77u);
    EXPECT_EQ(p.check, 0xC0FFEEu);
  }
  EXPECT_EQ(sent[0].messageCrc, L4BaseCrc32(request.data(), 600));

  // The server's side of the exchange, as packets without the client flag.
  L4TestPeer server = peer_;
  server.UseChannel(77, 0xC0FFEE, L4_VERSION_CHECK_VALUE);
  auto fromServer = [&](L4Bytes packet) {
    // The helper builds packets as a client does. Clearing the flag turns them into the server's,
    // and handing them straight to the channel avoids the lookup, where this channel was not
    // entered.
    packet[1] &= static_cast<RTS_UI8>(~PTF_CLIENT);
    return L4BaseProcessPacket(ch, packet.data(), static_cast<RTS_UI32>(packet.size()));
  };
  // Acknowledges both request blocks at once. Only then does the client leave send mode, and a
  // reply delivered earlier would meet a channel that is still sending.
  EXPECT_EQ(fromServer(server.Ack(2)), ERR_OK);
  EXPECT_FALSE(L4BaseFlags(ch) & CHF_SEND_MODE) << "the request is delivered: waiting for the reply";
  const L4Bytes reply = Pattern(1000, 4);
  for (const L4Bytes& b : server.MessageBlocks(reply, kMaxBlock)) EXPECT_EQ(fromServer(b), ERR_OK);
  EXPECT_TRUE(L4BaseFlags(ch) & CHF_SEND_MODE) << "the reply is complete: the client's turn";
  EXPECT_EQ(L4Bytes(L4BaseMessageArea(ch), L4BaseMessageArea(ch) + 1000), reply);
  EXPECT_EQ(fromServer(server.KeepAlive()), ERR_OK);
  L4Bytes wrongCheck = server.KeepAlive();
  wrongCheck[4] ^= 1;
  EXPECT_EQ(fromServer(wrongCheck), ERR_FAILED);
  // Meta packets for the client side go to the channel client.
  L4Bytes notice(16, 0);
  notice[0] = L4_META_CLOSE_NOTICE;
  // The checksum goes in last, since it is calculated over the notice as it is sent; changing a
  // byte afterwards would make the packet invalid.
  L4BaseSetMetaCrc(notice.data(), 16);
  EXPECT_EQ(peer_.Deliver(notice), ERR_OK);
}

}  // namespace
