// The service dispatcher: registrations, the reply header, handlers, the
// error tag, finishing a request and the user-notification tag.
#include <gtest/gtest.h>

#include <string>

#include "CMTestRuntime.h"
#include "CmpLog.h"
#include "CmpLogService.h"
#include "CmpSettingsService.h"
#include "CmpSrv.h"
#include "CmpSrvTestClient.h"

namespace {

constexpr RTS_UI32 kGroup = 99;

// What the last handler call was handed, and what it answers.
struct Seen {
  int calls = 0;
  RTS_UI32 channel = 0;
  SERVICE_HEADER header{};
  SrvBytes content;
  RTS_UI8* reply = nullptr;
  RTS_UI32 replySize = 0;
} s_seen;
RTS_RESULT s_answer = ERR_OK;

// Answers with one data tag 7 holding the request content.
RTS_RESULT EchoHandler(RTS_UI32 channel, const SERVICE_HEADER* header, RTS_UI8* request, RTS_UI32 size, RTS_UI8* reply,
                       RTS_UI32 replySize) {
  s_seen.calls++;
  s_seen.channel = channel;
  s_seen.header = *header;
  s_seen.content.assign(request, request + size);
  s_seen.reply = reply;
  s_seen.replySize = replySize;
  if (s_answer != ERR_OK) return s_answer;
  BTAG_WRITER w;
  BTagWriterInit(&w, reply, replySize);
  SrvReplyWriter(&w).Blob(7, request, size);
  RTS_UI8* content = nullptr;
  RTS_UI32 written = 0;
  EXPECT_EQ(BTagWriterFinish(&w, &content, &written), ERR_OK);
  return ServerFinishRequest(channel, content, written);
}

RTS_RESULT OtherHandler(RTS_UI32, const SERVICE_HEADER*, RTS_UI8*, RTS_UI32, RTS_UI8*, RTS_UI32) { return ERR_OK; }

class SrvTest : public ::testing::Test {
 protected:
  SrvTest() {
    s_seen = Seen();
    s_answer = ERR_OK;
  }
  CMTestRuntime rt_{{CMP_ROW(CmpLog), CMP_ROW(CmpSrv)}};
};

TEST(SrvRegistration, RefusedBeforeTheDispatcherIsInitialised) {
  EXPECT_EQ(ServerRegisterServiceHandler(kGroup, EchoHandler), ERR_NOT_INITIALISED);
  EXPECT_EQ(ServerUnregisterServiceHandler(kGroup, EchoHandler), ERR_NOT_INITIALISED);
}

TEST_F(SrvTest, OneHandlerPerGroupAndOnlyItsOwnerRemovesIt) {
  ASSERT_EQ(rt_.result(), ERR_OK);
  EXPECT_EQ(ServerRegisterServiceHandler(kGroup, nullptr), ERR_PARAMETER);
  EXPECT_EQ(ServerRegisterServiceHandler(kGroup, EchoHandler), ERR_OK);
  EXPECT_EQ(ServerRegisterServiceHandler(kGroup, OtherHandler), ERR_DUPLICATE);
  EXPECT_EQ(ServerUnregisterServiceHandler(kGroup, OtherHandler), ERR_PARAMETER);
  EXPECT_EQ(ServerUnregisterServiceHandler(kGroup + 1, EchoHandler), ERR_PARAMETER);
  EXPECT_EQ(ServerUnregisterServiceHandler(kGroup, EchoHandler), ERR_OK);
  EXPECT_EQ(ServerRegisterServiceHandler(kGroup, OtherHandler), ERR_OK);
  EXPECT_EQ(ServerUnregisterServiceHandler(kGroup, OtherHandler), ERR_OK);
}

TEST_F(SrvTest, MoreGroupsThanTheStaticRoomAreServed) {
  const RTS_UI32 count = SRV_NUM_STATIC_HANDLERS + 5;
  for (RTS_UI32 g = 1000; g < 1000 + count; g++) ASSERT_EQ(ServerRegisterServiceHandler(g, EchoHandler), ERR_OK) << g;
  SrvRequest request(1000 + count - 1, 1);
  SrvReply reply = SrvSend(request);
  EXPECT_EQ(s_seen.calls, 1);
  for (RTS_UI32 g = 1000; g < 1000 + count; g++) EXPECT_EQ(ServerUnregisterServiceHandler(g, EchoHandler), ERR_OK);
}

TEST_F(SrvTest, HandlerAnswersBehindTheReplyHeader) {
  // A 32-bit group: its high half travels in the header's additional word.
  const RTS_UI32 group = (3u << 16) | kGroup;
  ASSERT_EQ(ServerRegisterServiceHandler(group, EchoHandler), ERR_OK);
  SrvRequest request(group, 5, 0xABCD);
  request.U32(40, 0x11223344).Text(41, "abc");
  SrvBytes bytes = request.Bytes();
  SrvReply reply = SrvSend(bytes, 512, 3);
  ASSERT_EQ(reply.result, ERR_OK);
  EXPECT_EQ(reply.header.usProtocolId, SERVICE_HEADER_PROTOCOL_ID);
  EXPECT_EQ(reply.header.usHeaderSize, 16);
  EXPECT_EQ(reply.header.usServiceGroup, kGroup | 0x80);
  EXPECT_EQ(reply.header.usAdditionalData, 3);
  EXPECT_EQ(reply.header.usServiceId, 5);
  EXPECT_EQ(reply.header.ulSessionId, 0xABCDu);
  EXPECT_EQ(reply.header.usReserved, 0);

  EXPECT_EQ(s_seen.channel, 3u);
  EXPECT_EQ(s_seen.header.ulSessionId, 0xABCDu);
  EXPECT_EQ(s_seen.content, SrvBytes(bytes.begin() + 20, bytes.end()));
  EXPECT_EQ(s_seen.replySize, 512u - 20u);
  ASSERT_EQ(reply.decodeResult, ERR_OK);
  ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{7});
  EXPECT_EQ(reply.tags[0].content, s_seen.content);
  EXPECT_EQ(ServerUnregisterServiceHandler(group, EchoHandler), ERR_OK);
}

TEST_F(SrvTest, FailuresAreAnsweredWithTheErrorTag) {
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup, EchoHandler), ERR_OK);
  struct Case {
    RTS_UI32 group;
    RTS_RESULT handlerAnswer;
    RTS_RESULT expected;
  } cases[] = {
      {kGroup + 1, ERR_OK, ERR_L7_UNKNOWN_GROUP},  // no handler
      {kGroup, ERR_RETRY, ERR_RETRY},              // handed back synchronously
      {kGroup, ERR_PARAMETER, ERR_PARAMETER},
      {kGroup, ERR_L7_UNKNOWNCMD, ERR_L7_UNKNOWNCMD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    s_answer = c.handlerAnswer;
    SrvRequest request(c.group, 2, 77);
    SrvReply reply = SrvSend(request);
    ASSERT_EQ(reply.result, ERR_OK);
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

TEST_F(SrvTest, RequestsShorterThanTheirHeaderOrContentAreRefused) {
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup, EchoHandler), ERR_OK);
  SrvRequest request(kGroup, 1);
  request.U32(40, 1);
  const SrvBytes good = request.Bytes();
  auto send = [](SrvBytes bytes) {
    SrvBuffer in(static_cast<RTS_UI32>(bytes.size()));
    memcpy(in.data(), bytes.data(), bytes.size());
    SrvBuffer out(256);
    RTS_RESULT result = ServerHandleRequest(1, in.data(), in.size(), out.data(), out.size(), 1);
    SERVICE_HEADER header;
    memcpy(&header, out.data(), sizeof(header));
    EXPECT_EQ(header.usProtocolId, 0) << "nothing is written";
    return result;
  };
  SrvBytes longer = good;
  const RTS_UI32 tooMuch = static_cast<RTS_UI32>(good.size() - 20 + 1);
  memcpy(longer.data() + 12, &tooMuch, 4);
  EXPECT_EQ(send(longer), ERR_L7_REQUEST_SIZE);
  EXPECT_EQ(send(SrvBytes(good.begin(), good.begin() + 15)), ERR_L7_REQUEST_SIZE);
  SrvBytes shortHeader = good;
  shortHeader[2] = 8;  // header size 8: the content size would lie in the content
  EXPECT_EQ(send(shortHeader), ERR_L7_REQUEST_SIZE);
  EXPECT_EQ(s_seen.calls, 0);
}

TEST_F(SrvTest, ARetryOfAHandlerGroupIsAnUnknownService) {
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup, EchoHandler), ERR_OK);
  SrvRequest request(kGroup, 1);
  SrvBytes bytes = request.Bytes();
  SrvBuffer in(static_cast<RTS_UI32>(bytes.size()));
  memcpy(in.data(), bytes.data(), bytes.size());
  SrvBuffer out(256);
  ASSERT_EQ(ServerHandleRequest(1, in.data(), in.size(), out.data(), out.size(), 0), ERR_OK);
  SrvReply reply = SrvDecodeReply(ERR_OK, out.data(), out.size());
  ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
  EXPECT_EQ(reply.tags[0].U16(), ERR_L7_UNKNOWNCMD);
  EXPECT_EQ(s_seen.calls, 0);
}

TEST_F(SrvTest, AnotherProtocolIsAnsweredWithEmptyContent) {
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup, EchoHandler), ERR_OK);
  SrvRequest request(kGroup, 1, 5, 0x1234);
  SrvReply reply = SrvSend(request);
  EXPECT_EQ(reply.result, ERR_OK);
  EXPECT_EQ(reply.header.usProtocolId, 0x1234);
  EXPECT_EQ(reply.header.ulContentSize, 0u);
  EXPECT_EQ(s_seen.calls, 0);
}

// Finishes with a content pointer that is not behind the reply header.
RTS_RESULT s_finishResult = ERR_OK;
RTS_RESULT MisplacedFinish(RTS_UI32 channel, const SERVICE_HEADER*, RTS_UI8*, RTS_UI32, RTS_UI8* reply,
                           RTS_UI32 replySize) {
  s_finishResult = ServerFinishRequest(channel, reply + 4, 0);
  EXPECT_EQ(ServerFinishRequest(channel, reply, replySize + 1), ERR_PARAMETER) << "larger than the buffer";
  return s_finishResult;
}

TEST_F(SrvTest, FinishingChecksTheChannelAndTheContent) {
  EXPECT_EQ(ServerFinishRequest(9, nullptr, 0), ERR_FAILED) << "no request in flight";
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup, MisplacedFinish), ERR_OK);
  SrvRequest request(kGroup, 1);
  SrvReply reply = SrvSend(request);
  EXPECT_EQ(s_finishResult, ERR_PARAMETER);
  EXPECT_TRUE(CMTestLogContains("Invalid content pointer in call to ServerFinishRequestSendData"));
  ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
  EXPECT_EQ(reply.tags[0].U16(), ERR_PARAMETER);
}

// Keeps the request to finish it later.
RTS_UI32 s_pendingChannel = 0;
RTS_UI8* s_pendingReply = nullptr;
RTS_RESULT PendingHandler(RTS_UI32 channel, const SERVICE_HEADER*, RTS_UI8*, RTS_UI32, RTS_UI8* reply, RTS_UI32) {
  s_pendingChannel = channel;
  s_pendingReply = reply;
  return ERR_CALL_AGAIN;
}

TEST_F(SrvTest, APendingRequestIsFinishedLaterExactlyOnce) {
  ASSERT_EQ(ServerRegisterServiceHandler(kGroup, PendingHandler), ERR_OK);
  SrvRequest request(kGroup, 1);
  SrvBytes bytes = request.Bytes();
  SrvBuffer in(static_cast<RTS_UI32>(bytes.size()));
  memcpy(in.data(), bytes.data(), bytes.size());
  SrvBuffer out(256);
  ASSERT_EQ(ServerHandleRequest(4, in.data(), in.size(), out.data(), out.size(), 1), ERR_CALL_AGAIN);
  ASSERT_EQ(s_pendingReply, out.data() + 20);
  BTAG_WRITER w;
  BTagWriterInit(&w, s_pendingReply, 236);
  SrvReplyWriter(&w).U32(9, 0xCAFE);
  RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  ASSERT_EQ(BTagWriterFinish(&w, &content, &size), ERR_OK);
  EXPECT_EQ(ServerFinishRequest(s_pendingChannel, content, size), ERR_OK);
  EXPECT_EQ(ServerFinishRequest(s_pendingChannel, content, size), ERR_FAILED) << "already finished";
  SrvReply reply = SrvDecodeReply(ERR_OK, out.data(), out.size());
  ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{9});
  EXPECT_EQ(reply.tags[0].U32(), 0xCAFEu);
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

// Reply buffers too small for a service's reply: the caller sees the
// dispatcher's error tag with a result or, where not even that fits, a
// refused request; never an assertion on the console or an empty reply.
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
      if (reply.result != ERR_OK) continue;  // refused: the caller sees it
      EXPECT_EQ(reply.decodeResult, ERR_OK);
      ASSERT_FALSE(reply.tags.empty()) << "an empty reply";
      if (reply.tags[0].id == SRV_TAG_ERROR) {
        EXPECT_NE(reply.tags[0].U16(), ERR_OK);
      }
    }
  }
}

}  // namespace
