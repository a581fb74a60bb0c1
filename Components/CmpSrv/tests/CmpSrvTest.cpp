// The service dispatcher: registrations, the reply header, handlers in the
// channels' asynchronous service tasks, the error tag, requests that do not
// hold what they declare, finishing a request, protocol handlers,
// event-served groups, requests handed back, and the user-notification tag.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpLogService.h"
#include "CmpSettings.h"
#include "CmpSettingsService.h"
#include "CmpSrv.h"
#include "CmpSrvTestClient.h"
#include "DeliberateFaults.h"
#include "Eventually.h"
#include "SrvTestChannel.h"
#include "SysFile.h"
#include "SysTask.h"

namespace {

constexpr RTS_UI32 kGroup = 99;

// What the last handler call was handed, where it ran, and what it answers.
struct Seen {
  std::atomic<int> calls{0};
  RTS_UI32 channel = 0;
  SERVICE_HEADER header{};
  SrvBytes content;
  RTS_UI8* reply = nullptr;
  RTS_UI32 replySize = 0;
  std::string task;  // the task component's name of the calling task, "" outside
  RTS_UI32 priority = 0;
};
Seen* s_seen = nullptr;
std::atomic<RTS_RESULT> s_answer{ERR_OK};

void Record(RTS_UI32 channel, const SERVICE_HEADER* header, RTS_UI8* request, RTS_UI32 size, RTS_UI8* reply,
            RTS_UI32 replySize) {
  s_seen->calls++;
  s_seen->channel = channel;
  s_seen->header = *header;
  s_seen->content.assign(request, request + size);
  s_seen->reply = reply;
  s_seen->replySize = replySize;
  RTS_HANDLE task = RTS_INVALID_HANDLE;
  s_seen->task.clear();
  if (SysTaskGetCurrent(&task) == ERR_OK) {
    s_seen->task = SysTaskGetName(task, nullptr);
    SysTaskGetPriority(task, &s_seen->priority);
  }
}

// Answers with one data tag 7 holding the request content.
RTS_RESULT EchoHandler(RTS_UI32 channel, const SERVICE_HEADER* header, RTS_UI8* request, RTS_UI32 size, RTS_UI8* reply,
                       RTS_UI32 replySize) {
  Record(channel, header, request, size, reply, replySize);
  if (s_answer != ERR_OK) return s_answer;
  BTAG_WRITER w;
  BTagWriterInit(&w, reply, replySize);
  SrvReplyWriter(&w).Blob(7, request, size);
  RTS_UI8* content = nullptr;
  RTS_UI32 written = 0;
  EXPECT_EQ(BTagWriterFinish(&w, &content, &written), ERR_OK);
  return ServerFinishRequest(channel, content, written);
}

RTS_RESULT EchoHandler2(RTS_HANDLE reserved, RTS_UI32 channel, const SERVICE_HEADER* header, RTS_UI8* request,
                        RTS_UI32 size, RTS_UI8* reply, RTS_UI32 replySize) {
  EXPECT_EQ(reserved, RTS_INVALID_HANDLE);
  return EchoHandler(channel, header, request, size, reply, replySize);
}

RTS_RESULT OtherHandler(RTS_UI32, const SERVICE_HEADER*, RTS_UI8*, RTS_UI32, RTS_UI8*, RTS_UI32) { return ERR_OK; }

SrvBytes RequestOf(RTS_UI32 group, RTS_UI16 service = 1, RTS_UI32 session = 0x1234,
                   RTS_UI16 protocol = SERVICE_HEADER_PROTOCOL_ID) {
  SrvRequest request(group, service, session, protocol);
  request.U32(40, 0x11223344).Text(41, "abc");
  return request.Bytes();
}

// A runtime of the rows the online road needs, without a device service:
// requests need no session.
class SrvTest : public DeviceTest {
 protected:
  SrvTest() {
    s_seen = &seen_;
    s_answer = ERR_OK;
  }
  ~SrvTest() override { s_seen = nullptr; }
  void Start(const std::string& config = "[Test]\n") {
    device_.writeConfig(config);
    rt_ = std::make_unique<CMTestRuntime>(
        std::initializer_list<CMP_STATIC_ENTRY>{CMP_ROW(CmpSettings), CMP_ROW(SysFile), CMP_ROW(CmpLog),
                                                CMP_ROW(CmpEventMgr), CMP_ROW(CmpSrv), SRV_TEST_ONLINE_ROWS},
        TestDevice::kConfigFile, 0);
    ASSERT_EQ(rt_->result(), ERR_OK);
  }
  void SetUp() override { Start(); }
  Seen seen_;
  std::unique_ptr<CMTestRuntime> rt_;
};

TEST(SrvRegistration, RefusedBeforeTheDispatcherIsInitialised) {
  EXPECT_EQ(ServerRegisterServiceHandler(kGroup, EchoHandler), ERR_NOT_INITIALISED);
  EXPECT_EQ(ServerUnregisterServiceHandler(kGroup, EchoHandler), ERR_NOT_INITIALISED);
  SrvBuffer in(64), out(64);
  EXPECT_EQ(ServerHandleRequest(1, in.data(), 64, out.data(), 64, 1), ERR_NOT_INITIALISED);
}

TEST_F(SrvTest, OneHandlerPerGroupAndOnlyItsOwnerRemovesIt) {
  EXPECT_EQ(ServerRegisterServiceHandler(kGroup, nullptr), ERR_PARAMETER);
  EXPECT_EQ(ServerRegisterServiceHandler(kGroup, EchoHandler), ERR_OK);
  EXPECT_EQ(ServerRegisterServiceHandler(kGroup, OtherHandler), ERR_DUPLICATE);
  EXPECT_EQ(ServerRegisterServiceHandler2(kGroup, EchoHandler2), ERR_DUPLICATE);
  EXPECT_EQ(ServerUnregisterServiceHandler(kGroup, OtherHandler), ERR_PARAMETER);
  EXPECT_EQ(ServerUnregisterServiceHandler(kGroup + 1, EchoHandler), ERR_PARAMETER);
  EXPECT_EQ(ServerUnregisterServiceHandler(kGroup, EchoHandler), ERR_OK);
  // The second form is served and removed the same way.
  EXPECT_EQ(ServerRegisterServiceHandler2(kGroup, EchoHandler2), ERR_OK);
  SrvReply reply = SrvSend(RequestOf(kGroup));
  EXPECT_EQ(reply.result, ERR_OK);
  EXPECT_EQ(seen_.calls, 1);
  EXPECT_EQ(
      ServerUnregisterServiceHandler(kGroup, reinterpret_cast<SERVICE_HANDLER>(reinterpret_cast<void*>(EchoHandler2))),
      ERR_OK);
}

TEST_F(SrvTest, MoreGroupsThanTheStaticRoomAreServed) {
  const RTS_UI32 count = SRV_NUM_STATIC_HANDLERS + 5;
  for (RTS_UI32 g = 1000; g < 1000 + count; g++) ASSERT_EQ(ServerRegisterServiceHandler(g, EchoHandler), ERR_OK) << g;
  SrvReply reply = SrvSend(RequestOf(1000 + count - 1));
  EXPECT_EQ(reply.result, ERR_OK);
  EXPECT_EQ(seen_.calls, 1);
  for (RTS_UI32 g = 1000; g < 1000 + count; g++) EXPECT_EQ(ServerUnregisterServiceHandler(g, EchoHandler), ERR_OK);
}

TEST_F(SrvTest, HandlerAnswersBehindTheReplyHeaderInTheChannelsServiceTask) {
  // A 32-bit group: its high half travels in the header's additional word.
  const RTS_UI32 group = (3u << 16) | kGroup;
  ASSERT_EQ(ServerRegisterServiceHandler(group, EchoHandler), ERR_OK);
  const SrvBytes bytes = RequestOf(group, 5, 0xABCD);
  SrvReply reply = SrvSend(bytes, 512, 35);
  ASSERT_EQ(reply.result, ERR_OK);
  EXPECT_EQ(reply.header.usProtocolId, SERVICE_HEADER_PROTOCOL_ID);
  EXPECT_EQ(reply.header.usHeaderSize, 16);
  EXPECT_EQ(reply.header.usServiceGroup, kGroup | 0x80);
  EXPECT_EQ(reply.header.usAdditionalData, 3);
  EXPECT_EQ(reply.header.usServiceId, 5);
  EXPECT_EQ(reply.header.ulSessionId, 0xABCDu);
  EXPECT_EQ(reply.header.usReserved, 0);

  EXPECT_EQ(seen_.channel, 35u);
  EXPECT_EQ(seen_.header.ulSessionId, 0xABCDu);
  EXPECT_EQ(seen_.content, SrvBytes(bytes.begin() + 20, bytes.end()));
  EXPECT_EQ(seen_.replySize, 512u - 20u);
  // Channel 35 lies in row 3 of the 32 channels.
  EXPECT_EQ(seen_.task, "Async_SrvServiceHandler_003");
  EXPECT_EQ(seen_.priority, SRV_ASYNC_TASK_PRIORITY);
  ASSERT_EQ(reply.decodeResult, ERR_OK);
  ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{7});
  EXPECT_EQ(reply.tags[0].content, seen_.content);
  EXPECT_EQ(ServerUnregisterServiceHandler(group, EchoHandler), ERR_OK);
}

TEST_F(SrvTest, AGroupHandlerNeverServesAnotherGroup) {
  // Group 99 of the low half with another high half, and a header too short
  // to carry the high half, reach only the handler of their own 32-bit group.
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup, EchoHandler), ERR_OK);
  ASSERT_EQ(ServerRegisterServiceHandler((1u << 16) | kGroup, OtherHandler), ERR_OK);
  SrvReply high = SrvSend(RequestOf((2u << 16) | kGroup));
  ASSERT_EQ(SrvTagIds(high.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
  EXPECT_EQ(high.tags[0].U16(), ERR_L7_UNKNOWN_GROUP);
  EXPECT_EQ(seen_.calls, 0);

  SrvBytes shortHeader = RequestOf((1u << 16) | kGroup);
  shortHeader[2] = 12;  // header size 12: the high half is not part of it
  const RTS_UI32 content = static_cast<RTS_UI32>(shortHeader.size() - 16);
  memcpy(shortHeader.data() + 12, &content, 4);
  SrvReply low = SrvSend(shortHeader);
  EXPECT_EQ(low.result, ERR_OK);
  EXPECT_EQ(seen_.calls, 1) << "the 16-bit group 99";
}

TEST_F(SrvTest, FailuresAreAnsweredWithTheErrorTag) {
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup, EchoHandler), ERR_OK);
  struct Case {
    RTS_UI32 group;
    RTS_RESULT handlerAnswer;
    RTS_RESULT expected;
  } cases[] = {
      {kGroup + 1, ERR_OK, ERR_L7_UNKNOWN_GROUP},  // no handler
      {kGroup, ERR_RETRY, ERR_RETRY},              // only events hand a request back
      {kGroup, ERR_PARAMETER, ERR_PARAMETER},
      {kGroup, ERR_L7_UNKNOWNCMD, ERR_L7_UNKNOWNCMD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    s_answer = c.handlerAnswer;
    SrvReply reply = SrvSend(RequestOf(c.group, 2, 77));
    ASSERT_EQ(reply.result, ERR_OK);
    EXPECT_FALSE(reply.closed);
    EXPECT_EQ(reply.header.usServiceGroup, c.group | 0x80);
    EXPECT_EQ(reply.header.ulSessionId, 77u);
    // The error tag SRV_TAG_ERROR (0xFF7F), its length field padded so that the
    // u16 lies at 2 modulo 4.
    const SrvBytes golden = {0xFF,
                             0xFE,
                             0x03,
                             0x82,
                             0x80,
                             0x00,
                             static_cast<RTS_UI8>(c.expected & 0xFF),
                             static_cast<RTS_UI8>(c.expected >> 8)};
    EXPECT_EQ(reply.content, golden);
  }
}

TEST_F(SrvTest, RequestsThatDoNotHoldWhatTheyDeclareReachNoHandler) {
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup, EchoHandler), ERR_OK);
  const SrvBytes good = RequestOf(kGroup);
  auto with = [&](size_t offset, std::initializer_list<RTS_UI8> bytes) {
    SrvBytes b = good;
    size_t at = offset;
    for (RTS_UI8 byte : bytes) b.at(at++) = byte;
    return b;
  };
  const SrvBytes headerSize8 = with(2, {8, 0});
  const RTS_UI32 tooMuch = static_cast<RTS_UI32>(good.size() - 20 + 1);
  const RTS_UI8* m = reinterpret_cast<const RTS_UI8*>(&tooMuch);
  const struct Case {
    const char* what;
    SrvBytes request;
  } cases[] = {
      {"empty", SrvBytes()},
      {"cut inside the header", SrvBytes(good.begin(), good.begin() + 15)},
      {"content size one beyond", with(12, {m[0], m[1], m[2], m[3]})},
      {"content size at its maximum", with(12, {0xFF, 0xFF, 0xFF, 0xFF})},
      {"header size beyond the request", with(2, {0xFF, 0xFF})},
      {"no header size", SrvBytes(good.begin(), good.begin() + 3)},
      {"header size 8 cut inside the header", SrvBytes(headerSize8.begin(), headerSize8.begin() + 11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // As the secure channel hands it over: refused before anything is written.
    SrvBuffer in(static_cast<RTS_UI32>(c.request.size() + 8));
    if (!c.request.empty()) memcpy(in.data(), c.request.data(), c.request.size());
    SrvBuffer out(256);
    EXPECT_EQ(ServerHandleRequest(1, in.data(), static_cast<RTS_UI32>(c.request.size()), out.data(), out.size(), 1),
              ERR_L7_REQUEST_SIZE);
    SERVICE_HEADER header;
    memcpy(&header, out.data(), sizeof(header));
    EXPECT_EQ(header.usProtocolId, 0) << "nothing is written";
    // On a channel: the channel is closed for a failed request.
    SrvReply reply = SrvSend(c.request, 256, 2);
    EXPECT_EQ(reply.result, ERR_L7_REQUEST_SIZE);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.closeReason, 394u);
  }
  EXPECT_EQ(seen_.calls, 0);
}

// Serves group kGroup + 1: the request content must be exactly what the
// header declares, however much arrived behind it.
RTS_RESULT SizeHandler(RTS_UI32 channel, const SERVICE_HEADER* header, RTS_UI8* request, RTS_UI32 size, RTS_UI8* reply,
                       RTS_UI32 replySize) {
  Record(channel, header, request, size, reply, replySize);
  EXPECT_EQ(size, header->ulContentSize);
  BTAG_WRITER w;
  BTagWriterInit(&w, reply, replySize);
  RTS_UI8* content = nullptr;
  RTS_UI32 written = 0;
  BTagWriterFinish(&w, &content, &written);
  return ServerFinishRequest(channel, content, written);
}

TEST_F(SrvTest, BytesBehindTheDeclaredContentAreNotHandedToTheHandler) {
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup, SizeHandler), ERR_OK);
  SrvBytes request = RequestOf(kGroup);
  const size_t declared = request.size() - 20;
  request.insert(request.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  EXPECT_EQ(SrvSend(request).result, ERR_OK);
  EXPECT_EQ(seen_.content.size(), declared);
}

TEST_F(SrvTest, AShortHeaderReadsNoFieldItDoesNotHave) {
  // The header holds the fields that its size covers (counted behind the
  // size field); without the content size, the content is the rest of the
  // request. The fields it lacks are 0 for the dispatcher and the handler.
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup, EchoHandler), ERR_OK);
  ASSERT_EQ(ServerRegisterServiceHandler(0, SizeHandler), ERR_OK);
  const SrvBytes content = {0x07, 0x84, 0x80, 0x00, 'a', 'b', 'c', 'd'};  // data tag 7 of 4 bytes
  const SrvBytes fields = {0xCD, 0x55, 0, 0, kGroup, 0, 5, 0, 0x77, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
  const struct Case {
    RTS_UI16 headerSize;
    RTS_UI32 group, service, session;
  } cases[] = {
      {0, 0, 0, 0}, {2, kGroup, 0, 0}, {4, kGroup, 5, 0}, {8, kGroup, 5, 0x77}, {10, kGroup, 5, 0x77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headerSize);
    SrvBytes request(fields.begin(), fields.begin() + c.headerSize + 4);
    request[0] = 0x55;
    request[1] = 0xCD;
    request[2] = static_cast<RTS_UI8>(c.headerSize);
    request.insert(request.end(), content.begin(), content.end());
    seen_.calls = 0;
    const SrvReply reply = SrvSendRaw(request, 256, 3);
    ASSERT_EQ(reply.result, ERR_OK);
    EXPECT_FALSE(reply.closed);
    EXPECT_EQ(reply.header.usHeaderSize, SERVICE_HEADER_HEADER_SIZE);
    EXPECT_EQ(reply.header.usServiceGroup, c.group | SERVICE_HEADER_REPLY_FLAG);
    EXPECT_EQ(reply.header.usServiceId, c.service);
    EXPECT_EQ(reply.header.ulSessionId, c.session);
    EXPECT_EQ(seen_.calls, 1);
    EXPECT_EQ(seen_.header.usServiceGroup, c.group);
    EXPECT_EQ(seen_.header.ulSessionId, c.session);
    EXPECT_EQ(seen_.header.ulContentSize, content.size());
    EXPECT_EQ(seen_.content, content);
  }
}

TEST_F(SrvTest, ARetryOfAHandlerGroupIsAnUnknownService) {
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup, EchoHandler), ERR_OK);
  EXPECT_EQ(SrvTestChannelHandOff(1, RequestOf(kGroup), 256, 0), ERR_OK);
  SrvChannelExchange x = SrvTestChannelWait(1);
  ASSERT_TRUE(x.answered);
  SrvReply reply = SrvDecodeReply(ERR_OK, x.reply.data(), 256);
  ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
  EXPECT_EQ(reply.tags[0].U16(), ERR_L7_UNKNOWNCMD);
  EXPECT_EQ(seen_.calls, 0);
}

RTS_RESULT ProtocolHandler(RTS_UI32 channel, const SERVICE_HEADER* header, RTS_UI8* request, RTS_UI32 size,
                           RTS_UI8* reply, RTS_UI32 replySize) {
  return EchoHandler(channel, header, request, size, reply, replySize);
}
template <int N>
RTS_RESULT NthProtocolHandler(RTS_UI32, const SERVICE_HEADER*, RTS_UI8*, RTS_UI32, RTS_UI8*, RTS_UI32) {
  return ERR_OK;
}

TEST_F(SrvTest, OtherProtocolsGoToTheirHandlerOrAreAnsweredEmpty) {
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup, OtherHandler), ERR_OK);
  SrvReply none = SrvSend(RequestOf(kGroup, 1, 5, 0x1234));
  EXPECT_EQ(none.result, ERR_OK);
  EXPECT_EQ(none.header.usProtocolId, 0x1234);
  EXPECT_EQ(none.header.ulContentSize, 0u);

  EXPECT_EQ(ServerRegisterProtocolHandler(0x1234, nullptr), ERR_PARAMETER);
  EXPECT_EQ(ServerRegisterProtocolHandler(0x1234, ProtocolHandler), ERR_OK);
  EXPECT_EQ(ServerRegisterProtocolHandler(0x4321, ProtocolHandler), ERR_DUPLICATE);
  SrvReply served = SrvSend(RequestOf(kGroup, 1, 5, 0x1234));
  ASSERT_EQ(served.result, ERR_OK);
  EXPECT_EQ(seen_.calls, 1);
  EXPECT_EQ(SrvTagIds(served.tags), std::vector<RTS_UI32>{7});
  // Five entries in all.
  EXPECT_EQ(ServerRegisterProtocolHandler(2, NthProtocolHandler<2>), ERR_OK);
  EXPECT_EQ(ServerRegisterProtocolHandler(3, NthProtocolHandler<3>), ERR_OK);
  EXPECT_EQ(ServerRegisterProtocolHandler(4, NthProtocolHandler<4>), ERR_OK);
  EXPECT_EQ(ServerRegisterProtocolHandler(5, NthProtocolHandler<5>), ERR_OK);
  EXPECT_EQ(ServerRegisterProtocolHandler(6, NthProtocolHandler<6>), ERR_NO_BUFFER);
}

// Finishes with a content pointer that is not behind the reply header.
std::atomic<RTS_RESULT> s_finishResult{ERR_OK};
RTS_RESULT MisplacedFinish(RTS_UI32 channel, const SERVICE_HEADER*, RTS_UI8*, RTS_UI32, RTS_UI8* reply,
                           RTS_UI32 replySize) {
  s_finishResult = ServerFinishRequest(channel, reply + 4, 0);
  EXPECT_EQ(ServerFinishRequest(channel, reply, replySize + 1), ERR_PARAMETER) << "larger than the buffer";
  return s_finishResult;
}

TEST_F(SrvTest, FinishingChecksTheChannelAndTheContent) {
  EXPECT_EQ(ServerFinishRequest(9, nullptr, 0), ERR_FAILED) << "no request in flight";
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup, MisplacedFinish), ERR_OK);
  SrvReply reply = SrvSend(RequestOf(kGroup));
  EXPECT_EQ(s_finishResult, ERR_PARAMETER);
  EXPECT_TRUE(CMTestLogContains("Invalid content pointer in call to ServerFinishRequestSendData"));
  ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
  EXPECT_EQ(reply.tags[0].U16(), ERR_PARAMETER);
}

// Keeps the request to finish it later.
std::atomic<RTS_UI32> s_pendingChannel{0};
std::atomic<RTS_UI8*> s_pendingReply{nullptr};
RTS_RESULT PendingHandler(RTS_UI32 channel, const SERVICE_HEADER*, RTS_UI8*, RTS_UI32, RTS_UI8* reply, RTS_UI32) {
  s_pendingChannel = channel;
  s_pendingReply = reply;
  return ERR_CALL_AGAIN;
}

TEST_F(SrvTest, APendingRequestIsFinishedLaterExactlyOnce) {
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup, PendingHandler), ERR_OK);
  ASSERT_EQ(SrvTestChannelHandOff(4, RequestOf(kGroup), 256, 1), ERR_CALL_AGAIN);
  // The handler runs in the channel's task; it keeps the request.
  for (int i = 0; i < 10000 && s_pendingReply.load() == nullptr; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(s_pendingReply.load(), nullptr);
  BTAG_WRITER w;
  BTagWriterInit(&w, s_pendingReply, 236);
  SrvReplyWriter(&w).U32(9, 0xCAFE);
  RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  ASSERT_EQ(BTagWriterFinish(&w, &content, &size), ERR_OK);
  EXPECT_EQ(ServerFinishRequest(s_pendingChannel, content, size), ERR_OK);
  EXPECT_EQ(ServerFinishRequest(s_pendingChannel, content, size), ERR_FAILED) << "already finished";
  SrvChannelExchange x = SrvTestChannelWait(4);
  ASSERT_TRUE(x.answered);
  SrvReply reply = SrvDecodeReply(ERR_OK, x.reply.data(), 256);
  ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{9});
  EXPECT_EQ(reply.tags[0].U32(), 0xCAFEu);
}

// Holds its request until released.
std::atomic<bool> s_release{false};
std::atomic<int> s_held{0};
RTS_RESULT HoldingHandler(RTS_UI32 channel, const SERVICE_HEADER* header, RTS_UI8* request, RTS_UI32 size,
                          RTS_UI8* reply, RTS_UI32 replySize) {
  s_held++;
  while (!s_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return EchoHandler(channel, header, request, size, reply, replySize);
}

TEST_F(SrvTest, ARequestOfABusyRowIsHandedBackUntilTheRowsTaskIsFree) {
  // Channel 1 is closed while its request still runs in the task of row 1;
  // channel 33, the next channel of that row, must wait for the task.
  s_release = false;
  s_held = 0;
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup, HoldingHandler), ERR_OK);
  ASSERT_EQ(SrvTestChannelHandOff(1, RequestOf(kGroup, 1, 1), 256, 1), ERR_CALL_AGAIN);
  for (int i = 0; i < 10000 && s_held == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  SrvTestChannelClose(1, 386);
  EXPECT_EQ(SrvTestChannelHandOff(33, RequestOf(kGroup, 1, 33), 256, 1), ERR_RETRY);
  EXPECT_EQ(SrvTestChannelHandOff(33, RequestOf(kGroup, 1, 33), 256, 0), ERR_RETRY) << "still busy";
  s_release = true;
  // Offered again until the task is free, it is served as a first call, with
  // its own header.
  SrvReply second = SrvSend(RequestOf(kGroup, 1, 33), 256, 33);
  ASSERT_EQ(second.result, ERR_OK);
  EXPECT_EQ(second.header.ulSessionId, 33u);
  EXPECT_EQ(s_held, 2);
  EXPECT_EQ(seen_.channel, 33u);
}

TEST_F(SrvTest, AReplacedChannelKeepsItsBuffersOnlyWhileItsRequestRuns) {
  // Channels that come and go with nothing running: their buffers go with
  // them (a long run of them must not grow the memory).
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup, EchoHandler), ERR_OK);
  for (int i = 0; i < 50; i++) {
    ASSERT_EQ(SrvSend(RequestOf(kGroup, 1, 1), 256, 1).result, ERR_OK) << i;
    SrvTestChannelClose(1, 386);
  }
  SrvBytes refused = RequestOf(kGroup, 1, 1);
  refused.resize(10);
  for (int i = 0; i < 50; i++) EXPECT_TRUE(SrvTestChannelExchange(1, refused, 256).closed) << i;
  EXPECT_EQ(SrvTestChannelKeptBuffers(), 0u);
  ASSERT_EQ(ServerUnregisterServiceHandler(kGroup, EchoHandler), ERR_OK);

  // A channel closed while its request runs: another channel of its row
  // takes the slot, and the handler still writes its reply into the old
  // channel's reply buffer.
  s_release = false;
  s_held = 0;
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup, HoldingHandler), ERR_OK);
  ASSERT_EQ(SrvTestChannelHandOff(1, RequestOf(kGroup, 1, 1), 256, 1), ERR_CALL_AGAIN);
  ASSERT_TRUE(Eventually([] { return s_held.load() == 1; }));
  SrvTestChannelClose(1, 386);
  EXPECT_EQ(SrvTestChannelHandOff(33, RequestOf(kGroup, 1, 33), 256, 1), ERR_RETRY);
  EXPECT_EQ(SrvTestChannelKeptBuffers(), 2u);
  s_release = true;
  EXPECT_EQ(SrvSend(RequestOf(kGroup, 1, 33), 256, 33).result, ERR_OK);
}

// Holds its request until released, then keeps the content it reads.
std::vector<RTS_UI8> s_readLate;
RTS_RESULT ReadingLateHandler(RTS_UI32, const SERVICE_HEADER*, RTS_UI8* request, RTS_UI32 size, RTS_UI8*, RTS_UI32) {
  s_held++;
  while (!s_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s_readLate.assign(request, request + size);
  s_held++;
  return ERR_OK;
}

TEST_F(SrvTest, TheServiceTaskReadsItsOwnCopyOfTheRequest) {
  // Once a channel closes, the channel server may fill its buffers with a
  // new channel's blocks while the old request still runs in the task.
  s_release = false;
  s_held = 0;
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup, ReadingLateHandler), ERR_OK);
  const SrvBytes request = RequestOf(kGroup, 1, 1);
  std::vector<RTS_UI32> channelBuffer(request.size() / 4 + 1), replyBuffer(64);
  auto* in = reinterpret_cast<RTS_UI8*>(channelBuffer.data());
  memcpy(in, request.data(), request.size());
  ASSERT_EQ(ServerHandleRequest(1, in, static_cast<RTS_UI32>(request.size()),
                                reinterpret_cast<RTS_UI8*>(replyBuffer.data()), 256, 1),
            ERR_CALL_AGAIN);
  ASSERT_TRUE(Eventually([] { return s_held.load() == 1; }));
  memset(in, 0xEE, request.size());
  s_release = true;
  ASSERT_TRUE(Eventually([] { return s_held.load() == 2; }));
  const SrvBytes content(request.begin() + sizeof(SERVICE_HEADER), request.end());
  EXPECT_EQ(s_readLate, content);
}

// Event-served groups.
struct EventServe {
  RTS_RESULT answer = ERR_OK;  // what the callback sets
  int handBacks = 0;           // first calls handed back before it answers
  int calls = 0;
  RTS_RESULT preset = 0;  // the result the dispatcher preset, last call
  RTS_UI16 version = 0;
} s_event;

void ServeByEvent(EVENT_POST_PARAM* p) {
  auto* param = static_cast<SERVICE_EVENT_PARAM*>(p->pParameter);
  s_event.calls++;
  s_event.preset = param->Result;
  s_event.version = p->usVersion;
  if (s_event.handBacks > 0) {
    s_event.handBacks--;
    param->Result = ERR_RETRY;
    return;
  }
  if (s_event.answer == ERR_CALL_AGAIN + 1000) return;  // leaves the preset
  if (s_event.answer != ERR_OK) {
    param->Result = s_event.answer;
    return;
  }
  BTAG_WRITER w;
  BTagWriterInit(&w, param->pbyReply, param->ulReplySize);
  SrvReplyWriter(&w).U32(12, param->pHeader->usServiceId);
  RTS_UI8* content = nullptr;
  BTagWriterFinish(&w, &content, &param->ulReplySize);
  param->Result = ERR_OK;
}

TEST_F(SrvTest, EventsOfTheDispatchersIdServeTheirGroup) {
  s_event = EventServe();
  RTS_HANDLE served = EventCreate(40, CMPID_CmpSrv, nullptr);
  RTS_HANDLE notServed = EventCreate(20, CMPID_CmpSrv, nullptr);
  ASSERT_NE(served, RTS_INVALID_HANDLE);
  ASSERT_EQ(EventRegisterCallbackFunction(served, ServeByEvent, 0), ERR_OK);

  SrvReply reply = SrvSend(RequestOf(40, 7));
  ASSERT_EQ(reply.result, ERR_OK);
  ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{12}) << (reply.tags.empty() ? 0 : reply.tags[0].U16());
  EXPECT_EQ(reply.tags[0].U32(), 7u);
  EXPECT_EQ(s_event.preset, ERR_L7_UNKNOWNCMD);
  EXPECT_EQ(s_event.version, EVTVERSION_SrvService);

  // Handed back twice, offered again with the preset ERR_CALL_AGAIN.
  s_event.handBacks = 2;
  s_event.calls = 0;
  reply = SrvSend(RequestOf(40, 8));
  ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{12});
  EXPECT_EQ(s_event.calls, 3);
  EXPECT_EQ(s_event.preset, ERR_CALL_AGAIN);

  // A callback that answers nothing leaves the preset: an unknown service.
  s_event.answer = ERR_CALL_AGAIN + 1000;
  reply = SrvSend(RequestOf(40, 9));
  ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
  EXPECT_EQ(reply.tags[0].U16(), ERR_L7_UNKNOWNCMD);

  reply = SrvSend(RequestOf(20, 1));
  ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
  EXPECT_EQ(reply.tags[0].U16(), ERR_L7_UNKNOWN_GROUP) << "id 20 serves no group";
  EventUnregisterCallbackFunction(served, ServeByEvent);
  EventDelete(served);
  EventDelete(notServed);
}

TEST_F(SrvTest, UserNotificationTagCarriesThePendingEntryOnce) {
  SrvBuffer buffer(256);
  BTAG_WRITER w;
  ASSERT_EQ(BTagWriterInit(&w, buffer.data(), buffer.size()), ERR_OK);
  SrvReplyWriter(&w).U32(9, 1);  // dropped: the writer starts again over the buffer
  ASSERT_EQ(LogAdd(STD_LOGGER, CMPID_CmpLog, LOG_ERROR | LOG_USER_NOTIFY, 5, 6, "denied by me"), ERR_OK);
  ASSERT_EQ(ServerWriteUserNotification(&w, {buffer.data(), buffer.size()}), ERR_OK);
  EXPECT_EQ(ServerWriteUserNotification(&w, {buffer.data(), buffer.size()}), ERR_NO_OBJECT) << "taken once";
  // With another id the tag follows what was written.
  ASSERT_EQ(LogAdd(STD_LOGGER, CMPID_CmpSrv, LOG_WARNING | LOG_USER_NOTIFY, 0, 0, "second"), ERR_OK);
  ASSERT_EQ(ServerWriteUserNotificationTag(&w, {buffer.data(), buffer.size()}, 0x55), ERR_OK);
  RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  ASSERT_EQ(BTagWriterFinish(&w, &content, &size), ERR_OK);

  std::vector<SrvTag> tags;
  BTAG_READER r;
  BTagReaderInit(&r, content, size);
  ASSERT_EQ(SrvDecodeLevel(&r, content, &tags), ERR_OK);
  ASSERT_EQ(SrvTagIds(tags), (std::vector<RTS_UI32>{SRV_TAG_USER_NOTIFICATION, 0x55}));
  const SrvTag& t = tags[0];
  EXPECT_EQ(t.offset % 4, 0u);
  EXPECT_EQ(t.U32(0), CMPID_CmpLog);
  EXPECT_EQ(t.U32(4), LOG_ERROR | LOG_USER_NOTIFY);
  EXPECT_EQ(t.U32(8), 5u);
  EXPECT_EQ(t.U32(12), 6u);
  const std::string text = "CmpLog|denied by me";
  ASSERT_EQ(t.content.size(), (16 + text.size() + 3) / 4 * 4);
  EXPECT_EQ(std::string(t.content.begin() + 16, t.content.begin() + 16 + text.size()), text);
  for (size_t i = 16 + text.size(); i < t.content.size(); i++) EXPECT_EQ(t.content[i], 0) << i;
  EXPECT_EQ(tags[1].Text(16), "CmpSrv|second");
}

// Which groups run in the service tasks, by the settings.
class SrvAsyncSettings : public SrvTest {
 protected:
  void SetUp() override {}
};

RTS_RESULT ApplicationGroupHandler(RTS_UI32 channel, const SERVICE_HEADER* header, RTS_UI8* request, RTS_UI32 size,
                                   RTS_UI8* reply, RTS_UI32 replySize) {
  return EchoHandler(channel, header, request, size, reply, replySize);
}

TEST_F(SrvAsyncSettings, OnlyTheApplicationGroupRunsAsynchronouslyWhenSoConfigured) {
  Start("[CmpSrv]\nAsyncServices=0\n\n[CmpApp]\nAsyncServices=1\n");
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup, EchoHandler), ERR_OK);
  ASSERT_EQ(ServerRegisterServiceHandler(SG_APPLICATION, ApplicationGroupHandler), ERR_OK);
  // A synchronous handler answers before the hand-off returns.
  EXPECT_EQ(SrvTestChannelHandOff(1, RequestOf(kGroup), 256, 1), ERR_OK);
  EXPECT_TRUE(SrvTestChannelWait(1).answered);
  EXPECT_EQ(seen_.task, "") << "the test's own thread";
  SrvReply reply = SrvSend(RequestOf(SG_APPLICATION), 256, 2);
  EXPECT_EQ(reply.result, ERR_OK);
  EXPECT_EQ(seen_.task, "Async_SrvServiceHandler_002");
}

// A handler that faults, by a read of address 0.
RTS_RESULT FaultingHandler(RTS_UI32, const SERVICE_HEADER*, RTS_UI8*, RTS_UI32, RTS_UI8*, RTS_UI32) {
  ReadAt(0);
  return ERR_OK;
}

class SrvExceptions : public SrvRuntime {};

TEST_F(SrvExceptions, AHandlerThatFaultsIsAnsweredAndItsTaskServesOn) {
  Start();
  Seen seen;
  s_seen = &seen;
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup, FaultingHandler), ERR_OK);
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup + 1, EchoHandler), ERR_OK);
  SrvReply reply = SrvSend(RequestOf(kGroup), 256, 3);
  ASSERT_EQ(reply.result, ERR_OK);
  ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
  EXPECT_EQ(reply.tags[0].U16(), ERR_L7_ASYNC_EXCEPTION);
  EXPECT_TRUE(CMTestLogContains("*EXCEPTION* Async service: ServiceGroup=<ServiceGroup>99</ServiceGroup>, IP="));
  EXPECT_TRUE(CMTestLogContains("*** The system may be in an inconsistent state, please reboot! *****"));
  // The same row's task answers the next request.
  SrvReply next = SrvSend(RequestOf(kGroup + 1), 256, 3);
  ASSERT_EQ(next.result, ERR_OK);
  EXPECT_EQ(SrvTagIds(next.tags), std::vector<RTS_UI32>{7});
  EXPECT_EQ(seen.task, "Async_SrvServiceHandler_003");
  s_seen = nullptr;
}

// Reply buffers too small for a service's reply: the caller sees the
// dispatcher's error tag with a result or, where not even that fits, a
// closed channel; never an assertion on the console or an empty reply.
class SrvSmallReplies : public SrvRuntime {};

TEST_F(SrvSmallReplies, AreAnsweredOrRefusedForEveryServiceGroup) {
  Start("[Test]\nValue=1\n");
  auto settings = [] {
    SrvRequest request(SG_SETTINGS, SETTG_SRV_READ_INT);
    request.Parent(129).Text(16, "Test").Text(17, "Value").End();
    return request.Bytes();
  };
  auto logger = [] {
    SrvRequest request(SG_LOG, LOG_SRV_READ_ENTRIES);
    request.Text(1, "PlcLog");
    return request.Bytes();
  };
  const SrvBytes requests[] = {settings(), logger(), SrvRequest(SG_LOG, LOG_SRV_LOGGER_NAMES).Bytes(),
                               SrvRequest(SG_SETTINGS, SETTG_SRV_READ_DESCRIPTIONS).Bytes()};
  for (const SrvBytes& request : requests) {
    SCOPED_TRACE("request " + std::to_string(&request - requests));
    for (RTS_UI32 size = BTAG_SERVICE_HEADER_SIZE; size <= BTAG_SERVICE_HEADER_SIZE + 48; size++) {
      SCOPED_TRACE("reply buffer of " + std::to_string(size) + " bytes");
      testing::internal::CaptureStdout();
      SrvReply reply = SrvSend(request, size);
      const std::string console = testing::internal::GetCapturedStdout();
      EXPECT_EQ(console.find("ASSERT"), std::string::npos) << console;
      if (reply.result != ERR_OK || reply.closed) continue;  // refused or closed: the caller sees it
      EXPECT_EQ(reply.decodeResult, ERR_OK);
      ASSERT_FALSE(reply.tags.empty()) << "an empty reply";
      if (reply.tags[0].id == SRV_TAG_ERROR) {
        EXPECT_NE(reply.tags[0].U16(), ERR_OK);
      }
    }
  }
}

}  // namespace
