// The whole online road under load, for a bounded time: requests over the
// runtime's TCP block driver, router, channel layer, channel server, secure
// channel and dispatcher, answered in the channels' asynchronous service
// tasks. A request that is never answered (a wake-up or a block lost
// anywhere on the road) shows as a client whose reply does not come.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ChannelRoad.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long each test drives the road, and how long a client waits for a
// reply before it counts as lost: far beyond what a reply takes on a loaded
// machine or in a sanitizer build.
constexpr auto kRunTime = std::chrono::seconds(20);
constexpr auto kNodeTime = std::chrono::seconds(4);  // a fresh node this often
constexpr int kReplyLimitS = 20;

constexpr RTS_UI32 kGroup = 99;
constexpr RTS_UI32 kSmallReply = 64;

RTS_RESULT SmallReplyHandler(RTS_UI32 channelId, const SERVICE_HEADER*, RTS_UI8*, RTS_UI32, RTS_UI8* reply,
                             RTS_UI32 replySize) {
  const RTS_UI32 size = replySize < kSmallReply ? replySize : kSmallReply;
  memset(reply, 0x5A, size);
  return ServerFinishRequest(channelId, reply, size);
}

void LimitWaits(const Client& c) {
  const timeval limit = {kReplyLimitS, 0};
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// What the clients of a run did.
struct Tally {
  std::atomic<long> answered{0};
  std::atomic<long> failed{0};
  std::string first;  // the first failure, set once
  std::atomic<bool> hasFirst{false};
  void Fail(const std::string& what) {
    failed++;
    if (!hasFirst.exchange(true)) first = what;
  }
};

// Each client sends small requests on its own connection and channel, one
// after the other, until the end; the node runs no communication cycle, so
// nothing but the road itself sends a reply.
TEST(CmpChannelServerRoad, SmallRequestsOfManyClientsAreAllAnswered) {
  constexpr int kClients = 8;
  Tally tally;
  int nodes = 0;
  const auto end = Clock::now() + kRunTime;
  while (Clock::now() < end && tally.failed == 0) {
    ChannelNode node(NodeServices::Dispatcher);
    nodes++;
    ASSERT_GE(node.client.fd, 0) << "no channel on node " << nodes;
    ASSERT_EQ(ServerRegisterServiceHandler(kGroup, SmallReplyHandler), ERR_OK);
    std::vector<Client> clients(kClients);
    clients[0] = node.client;
    node.client.fd = -1;
    for (int i = 1; i < kClients; i++) clients[i] = node.Connect();
    for (const Client& c : clients) ASSERT_GE(c.fd, 0) << "no channel on node " << nodes;
    const RoadBytes request = Service(kGroup, 1, 0, U32(0));
    const auto nodeEnd = std::min(end, Clock::now() + kNodeTime);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; i++)
      threads.emplace_back([&, i] {
        Client& c = clients[i];
        LimitWaits(c);
        for (long n = 0; Clock::now() < nodeEnd && tally.failed == 0; n++) {
          RoadBytes reply;
          if (!c.Exchange(request, false, nullptr, nullptr, &reply) ||
              reply.size() != BTAG_SERVICE_HEADER_SIZE + kSmallReply) {
            tally.Fail("node " + std::to_string(nodes) + ", client " + std::to_string(i) + ": request " +
                       std::to_string(n) + " not answered");
            return;
          }
          tally.answered++;
        }
      });
    for (std::thread& t : threads) t.join();
    for (const Client& c : clients) close(c.fd);
  }
  EXPECT_EQ(tally.failed.load(), 0) << tally.first << " (" << tally.answered << " answered before)";
  EXPECT_GT(tally.answered.load(), 0);
}

// 32 clients, each with a logged-in session of the device service on its
// own connection and channel, echo data at once for the whole run; every
// reply must bring back the bytes of its request.
TEST(CmpChannelServerRoad, EchoesOf32ClientsComeBackWithTheirBytes) {
  constexpr int kClients = 32;
  constexpr RTS_UI32 kEchoSize = 64;
  ChannelNode node(NodeServices::DeviceService);
  ASSERT_GE(node.client.fd, 0);
  std::vector<Client> clients(kClients);
  std::vector<RTS_UI32> sessions(kClients);
  clients[0] = node.client;
  node.client.fd = -1;
  for (int i = 0; i < kClients; i++) {
    if (i > 0) clients[i] = node.Connect();
    ASSERT_GE(clients[i].fd, 0) << "client " << i;
    LimitWaits(clients[i]);
    sessions[i] = OpenSession(&clients[i]);
    ASSERT_NE(sessions[i], 0u) << "client " << i;
  }
  Tally tally;
  const auto end = Clock::now() + kRunTime;
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; i++)
    threads.emplace_back([&, i] {
      RoadBytes data(kEchoSize), reply, echoed;
      for (long n = 0; Clock::now() < end && tally.failed == 0; n++) {
        for (RTS_UI32 b = 0; b < kEchoSize; b++) data[b] = static_cast<RTS_UI8>(i * 31 + n + b);
        if (!clients[i].Exchange(EchoRequest(sessions[i], data), false, nullptr, nullptr, &reply) ||
            !FindTag(reply, 83, &echoed) || echoed.size() < kEchoSize ||
            !std::equal(data.begin(), data.end(), echoed.begin())) {
          tally.Fail("client " + std::to_string(i) + ": echo " + std::to_string(n) + " not answered with its bytes");
          return;
        }
        tally.answered++;
      }
    });
  for (std::thread& t : threads) t.join();
  for (const Client& c : clients) close(c.fd);
  EXPECT_EQ(tally.failed.load(), 0) << tally.first << " (" << tally.answered << " answered before)";
  EXPECT_GT(tally.answered.load(), 0);
}

// Requests of several blocks go out within the channel's window, their
// acknowledgements taken on the way: echoes from just past one block to
// many blocks come back with their bytes, on a channel used before and after
// by one-block requests.
TEST(CmpChannelServerRoad, EchoesOfManyBlocksComeBackWithTheirBytes) {
  ChannelNode node(NodeServices::DeviceService);
  ASSERT_GE(node.client.fd, 0);
  LimitWaits(node.client);
  const RTS_UI32 session = OpenSession(&node.client);
  ASSERT_NE(session, 0u);
  const RTS_UI32 oneBlock = node.client.FirstRoom();
  for (RTS_UI32 size : {8u, oneBlock, oneBlock + 1, 5000u, 20000u, 16u}) {
    SCOPED_TRACE(size);
    RoadBytes data(size), reply, echoed;
    for (RTS_UI32 b = 0; b < size; b++) data[b] = static_cast<RTS_UI8>(b * 7 + size);
    ASSERT_TRUE(node.client.Exchange(EchoRequest(session, data), false, nullptr, nullptr, &reply));
    ASSERT_TRUE(FindTag(reply, 83, &echoed));
    ASSERT_GE(echoed.size(), size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), echoed.begin()));
  }
}

}  // namespace
