// The channel client under load, for the thread sanitizer's eyes: users in
// eight tasks open channels, send requests and close them (some while their
// reply is still on its way) against a scripted server in a task of its own,
// which echoes requests, sends close notices and leaves some channels
// silent, so that the communication cycle, running in a third task, times
// them out. Every handle is open or answers 1, nothing is freed twice, and
// nothing is left once the users are done.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "Eventually.h"
#include "NetClientTestServer.h"
#include "NetClientTestUser.h"

namespace {

constexpr int kUsers = 8;
constexpr auto kBusyFor = std::chrono::seconds(6);
constexpr RTS_UI32 kCapacity = 4000;
constexpr int kSilentEvery = 5;  // of the channels the server opens
constexpr int kNoticeEvery = 3;  // close notice after the second reply

L4Bytes Pattern(size_t size, int seed) {
  L4Bytes b(size);
  for (size_t i = 0; i < size; i++) b[i] = static_cast<RTS_UI8>(i * 7 + seed);
  return b;
}

// The scripted server: one node, a channel per open request, each request
// echoed as soon as it is complete.
class EchoServer {
 public:
  explicit EchoServer(L4Bytes address) : server_(std::move(address)) {}
  ROUTER_ADDRESS Address() const { return server_.Address(); }
  const L4Bytes& AddressBytes() const { return server_.AddressBytes(); }

  void Run(const std::atomic<bool>& stop) {
    while (!stop.load()) {
      server_.Take();
      const bool idle = server_.opens.empty() && server_.packets.empty() && server_.closes.empty();
      for (const NetClientTestServer::Open& o : server_.opens) Open(o);
      for (const L4Packet& p : server_.packets) Data(p);
      for (const NetClientTestServer::Close& c : server_.closes) channels_.erase(c.channelId);
      server_.opens.clear();
      server_.packets.clear();
      server_.closes.clear();
      if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  int notices = 0, silent = 0, echoed = 0;

 private:
  struct Channel {
    bool silent = false;
    RTS_UI32 sent = 0, received = 0;  // block numbers
    RTS_UI32 expected = 0;
    bool started = false;
    L4Bytes request;
    int replies = 0;
  };
  void Open(const NetClientTestServer::Open& o) {
    const RTS_UI16 id = static_cast<RTS_UI16>(++opened_);
    Channel& ch = channels_[id];
    ch.silent = opened_ % kSilentEvery == 0;
    silent += ch.silent;
    server_.Deliver(NetClientTestServer::Response(o.id, NETSERVER_OPEN_OK, id, kCapacity, id));
  }
  void Data(const L4Packet& p) {
    auto it = channels_.find(p.channelId);
    if (it == channels_.end() || it->second.silent || p.type != L4_TYPE_DATA) return;
    Channel& ch = it->second;
    if (p.block != ch.received + 1) return;
    if (p.first()) {
      ch.expected = p.messageSize;
      ch.started = true;
      ch.request.clear();
    }
    ch.request.insert(ch.request.end(), p.data.begin(), p.data.end());
    ch.received = p.block;
    server_.Use(p.channelId, p.channelId);
    server_.Peer().SentBlock() = ch.sent;
    server_.Peer().ReceivedBlock() = ch.received;
    if (!ch.started || ch.request.size() < ch.expected) {
      server_.Deliver(server_.Ack(ch.received));
      return;
    }
    ch.started = false;
    const std::vector<L4Bytes> blocks = server_.ReplyBlocks(ch.request, NetClientTestServer::kMaxBlock);
    ch.sent = server_.Peer().SentBlock();
    for (const L4Bytes& b : blocks) server_.Deliver(b);
    echoed++;
    if (++ch.replies == 2 && p.channelId % kNoticeEvery == 0) {
      server_.Deliver(NetClientTestServer::CloseNotice(p.channelId, ERR_CHANNEL_SHUTDOWN, p.channelId));
      notices++;
      channels_.erase(it);
    }
  }
  NetClientTestServer server_;
  std::map<RTS_UI16, Channel> channels_;
  RTS_UI32 opened_ = 0;
};

class CmpChannelClientStress : public NetClientRuntimeTest {};

TEST_F(CmpChannelClientStress, UsersServerAndCommunicationCycleAtOnce) {
  Start("[CmpChannelMgr]\nChannelTimeoutMs=5000\n");
  EchoServer server({0x0A, 0x00, 0x00, 0x01, 0x00, 0x0C});
  std::atomic<bool> stopServer{false}, stopCycle{false};
  std::thread serverTask([&] { server.Run(stopServer); });
  std::thread cycleTask([&] {
    while (!stopCycle.load()) {
      Cycle();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  // The users live as long as the runtime: a reply handler may still run
  // when a close returns.
  std::mutex usersLock;
  std::deque<NetClientTestUser> users;
  std::atomic<int> opened{0}, replies{0}, closedBelow{0}, failures{0};
  const auto end = std::chrono::steady_clock::now() + kBusyFor;
  auto fail = [&](const char* what, RTS_RESULT r) {
    failures++;
    ADD_FAILURE() << what << ": " << r;
  };
  std::vector<std::thread> tasks;
  for (int t = 0; t < kUsers; t++) {
    tasks.emplace_back([&, t] {
      for (int round = 0; std::chrono::steady_clock::now() < end; round++) {
        NetClientTestUser* user;
        {
          std::lock_guard<std::mutex> guard(usersLock);
          user = &users.emplace_back();
        }
        const RTS_RESULT open = user->Open(server.AddressBytes(), kCapacity);
        if (open != ERR_OK) {
          fail("open", open);
          continue;
        }
        opened++;
        const bool leaveEarly = (round + t) % 4 == 0;
        for (int n = 0; n < 3; n++) {
          const L4Bytes request = Pattern(100 + 900 * n + t, round);
          if (leaveEarly) {
            const RTS_RESULT sent = user->Send(request);
            if (sent != ERR_OK && sent != ERR_FAILED) fail("send", sent);
            break;
          }
          L4Bytes reply;
          const RTS_RESULT r = user->Request(request, &reply);
          if (r == ERR_OK) {
            replies++;
            if (reply != request) fail("reply differs", r);
          } else if (r != ERR_FAILED) {
            fail("request", r);
            break;
          } else {
            break;
          }
        }
        if (user->ClosedFromBelow()) {
          closedBelow++;
          const RTS_UI32 reason = user->CloseReason();
          if (reason != ERR_CHANNEL_SHUTDOWN && reason != ERR_CHANNEL_TIMEOUT_CLIENT) fail("close reason", reason);
          const RTS_UI8 byte = 0;
          if (NetClientSendRequest(user->Handle(), &byte, 1) != ERR_FAILED) fail("send after a close", 0);
        }
        if (user->Close() != ERR_OK) fail("close", 0);
        if (user->Close() != ERR_FAILED) fail("second close", 0);
        const RTS_UI8 byte = 0;
        const RTS_RESULT after = NetClientSendRequest(user->Handle(), &byte, 1);
        if (after != ERR_FAILED) fail("send after the user's close", after);
      }
    });
  }
  for (std::thread& task : tasks) task.join();
  // What the users left behind goes once the channel layer lets go of it.
  EXPECT_TRUE(Eventually([] { return NetClientChannelCount() == 0 && NetClientRequestCount() == 0; }))
      << NetClientChannelCount() << " channels, " << NetClientRequestCount() << " requests left";
  stopCycle = true;
  cycleTask.join();
  stopServer = true;
  serverTask.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(replies.load(), 0);
  EXPECT_GT(server.silent, 0);
  EXPECT_GT(server.notices, 0);
  EXPECT_GT(closedBelow.load(), 0);
  EXPECT_FALSE(CMTestLogContains("FATAL ERROR"));
  printf("%d channels, %d replies, %d closed from below (%d notices, %d silent)\n", opened.load(), replies.load(),
         closedBelow.load(), server.notices, server.silent);
  rt_.reset();
}

}  // namespace
