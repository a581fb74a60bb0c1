// The device service in the runtime as the executable starts it, through the
// channel server's stand-in: identification, sessions bound to their
// channels and their ends, the session check of the dispatcher, login
// without user management, echo, the operating mode, reset origin, the node
// name, interactive login and the events.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpApp.h"
#include "CmpDevice.h"
#include "CmpEventMgr.h"
#include "CmpSessionInformation.h"
#include "CmpSettingsService.h"
#include "CmpSrvTestClient.h"
#include "SrvTestChannel.h"
#include "SysTarget.h"

namespace {

using Tags = std::function<void(SrvRequest&)>;

// Sends one request to the device group and returns the decoded reply. Session 0 is what the tests
// put in the header when they have no session yet. The tags callback fills the request before it
// is sent, and replySize bounds the reply, which the echo test uses to force a cut.
SrvReply Dev(RTS_UI16 service, RTS_UI32 session, const Tags& tags = {}, RTS_UI32 channel = 1,
             RTS_UI32 replySize = 4096) {
  SrvRequest request(SG_DEVICE, service, session);
  if (tags) tags(request);
  return SrvSendRaw(request, replySize, channel);
}

// Looks at the top level only and returns the first match. The result points into the vector
// passed in, so the reply that owns it must outlive the pointer; null means the tag is absent.
const SrvTag* Find(const std::vector<SrvTag>& tags, RTS_UI32 id) {
  for (const SrvTag& t : tags)
    if (t.id == id) return &t;
  return nullptr;
}

// The request tags of service 10 for a client of the given type.
Tags ClientInfo(RTS_UI32 type = SESSINFO_CLIENT_PROGRAMMING_SYSTEM, RTS_UI32 credentialTypes = 1,
                const RTS_UI32* timeoutMs = nullptr) {
  // The capture copies the pointer timeoutMs, not the number behind it, so the caller's variable
  // must still exist when the request is built. A type of 0 leaves tag 64 out, while
  // credentialTypes 0 is still sent as a tag holding 0.
  return [=](SrvRequest& r) {
    r.U32(70, credentialTypes);
    if (timeoutMs) r.U32(71, *timeoutMs);
    // Tags 64 to 69 are nested in 131 up to End(); 70 and 71 stay outside it at the top level.
    r.Parent(131);
    if (type) r.U32(64, type);
    r.Text(65, "Tool").Text(66, "Maker").Text(67, "host-7").Text(68, "4.1").Text(69, "2.0").End();
  };
}

// The event callbacks are plain functions and cannot reach the fixture, so what they record lives
// at file level. This lock guards s_deleted.
std::mutex s_lock;
std::vector<EVTPARAM_DevSessionDeleted> s_deleted;
void OnDeleted(EVENT_POST_PARAM* p) {
  std::lock_guard<std::mutex> guard(s_lock);
  // Copies the whole parameter, so a test can still read it after the callback has returned.
  s_deleted.push_back(*static_cast<EVTPARAM_DevSessionDeleted*>(p->pParameter));
}

class Device : public SrvRuntime {
 protected:
  // Brings the runtime up first and only then opens the event, so every test calls this before
  // anything else. A failed ASSERT in here leaves this method only, not the test that called it.
  void Start(const std::string& config = "[Test]\n") {
    SrvRuntime::Start(config);
    {
      // The vector outlives a single test, so entries of an earlier one are dropped before the
      // callback is registered and can add new ones.
      std::lock_guard<std::mutex> guard(s_lock);
      s_deleted.clear();
    }
    deleted_ = EventOpen(EVT_DevSessionDeleted, CMPID_CmpDevice, nullptr);
    ASSERT_NE(deleted_, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(deleted_, OnDeleted, 0), ERR_OK);
  }
  void TearDown() override {
    // The handle is still invalid when Start was not reached or could not open the event; then
    // there is nothing to undo. The callback is unregistered first because that needs the open
    // handle.
    if (deleted_ != RTS_INVALID_HANDLE) {
      EventUnregisterCallbackFunction(deleted_, OnDeleted);
      EventClose(deleted_);
    }
  }
  // A session of service 10, and logged in when asked.
  RTS_UI32 Open(RTS_UI32 channel = 1, bool login = true, const RTS_UI32* timeoutMs = nullptr) {
    SrvReply reply =
        Dev(DEV_SRV_SESSION_CLIENT_INFO, 0, ClientInfo(SESSINFO_CLIENT_PROGRAMMING_SYSTEM, 1, timeoutMs), channel);
    // Points into reply, which is why the login below keeps its answer in a separate variable and
    // leaves reply untouched until the id is returned.
    const SrvTag* id = Find(reply.tags, 33);
    if (id == nullptr) {
      // The ASSERT macros need a function returning void, so the failure is recorded by hand and
      // the caller goes on with id 0.
      ADD_FAILURE() << "no session";
      return 0;
    }
    if (login) {
      // The login has to use the channel the session was made on, since a session counts on its
      // own channel only. A client that sent its information is answered under 0xFF82; one that
      // did not gets 0x82.
      SrvReply logged = Dev(DEV_SRV_LOGIN, id->U32(), {}, channel);
      EXPECT_NE(Find(logged.tags, 0xFF82), nullptr);
    }
    return id->U32();
  }
  // Returns a snapshot taken under the lock, so callers can walk it while further events arrive.
  // Each call takes a new one.
  std::vector<EVTPARAM_DevSessionDeleted> Deleted() {
    std::lock_guard<std::mutex> guard(s_lock);
    return s_deleted;
  }
  RTS_HANDLE deleted_ = RTS_INVALID_HANDLE;
};

// Decodes a name tag: a 32-bit byte count, then 16-bit units. A count of 8 gives 4 units, and a
// zero in the last one is dropped, leaving 3. With a count of 8 in a content of 10 bytes the check
// fails (12 > 10), nothing is copied and the units stay zero.
std::u16string Name(const SrvTag& tag) {
  const RTS_UI32 bytes = tag.U32();
  std::u16string text(bytes / 2, 0);
  if (bytes + 4 <= tag.content.size()) memcpy(text.data(), tag.content.data() + 4, bytes);
  if (!text.empty() && text.back() == 0) text.pop_back();
  return text;
}

// Asks the runtime itself for the name, so the tests compare the reply with the current value and
// not with a fixed text. The zeroed buffer yields an empty string if the getter writes nothing.
std::u16string Expected(RTS_RESULT (*get)(RTS_WCHAR*, RTS_I32*)) {
  RTS_WCHAR name[128] = {};
  RTS_I32 units = 128;
  get(name, &units);
  return std::u16string(reinterpret_cast<const char16_t*>(name));
}

TEST_F(Device, IdentificationAnswersThisDevicesIdentityWithoutASession) {
  Start();
  SrvReply reply = Dev(DEV_SRV_IDENTIFICATION, 0);
  ASSERT_EQ(reply.result, ERR_OK);
  ASSERT_EQ(reply.decodeResult, ERR_OK);
  // The indexes below depend on this order: tags[0] is tag 5, tags[1] is tag 1, tags[3] to tags[5]
  // are the names in tags 2, 3 and 4, and tags[9] is tag 10.
  EXPECT_EQ(SrvTagIds(reply.tags), (std::vector<RTS_UI32>{5, 1, 6, 2, 3, 4, 7, 8, 9, 10}));
  const SrvTag& check = reply.tags[0];
  EXPECT_EQ(check.U16(), ERR_OK);
  // The 16-bit content starts two bytes past a multiple of 4 and so ends exactly on one, which
  // keeps what follows aligned.
  EXPECT_EQ(check.offset % 4, 2u);
  RTS_UI32 type = 0, id = 0, version = 0;
  SysTargetGetType(&type);
  SysTargetGetId(&id);
  SysTargetGetVersion(&version);
  // Tag 1 packs three 32-bit values at bytes 0, 4 and 8. The request of the next test sends its
  // tag 1 in the same layout.
  EXPECT_EQ(reply.tags[1].U32(0), type);
  EXPECT_EQ(reply.tags[1].U32(4), id);
  EXPECT_EQ(reply.tags[1].U32(8), version);
  EXPECT_EQ(reply.tags[2].U32(), 0x03051300u);
  EXPECT_EQ(Name(reply.tags[3]), Expected(SysTargetGetDeviceName));
  EXPECT_EQ(Name(reply.tags[4]), Expected(SysTargetGetVendorName));
  EXPECT_EQ(Name(reply.tags[5]), Expected(SysTargetGetNodeName));
  // The count in front gives the real length, and the content is padded behind it. A name of 6
  // units with its terminator takes 4 + 14 = 18 bytes and needs 2 more to reach 20.
  for (int i = 3; i <= 5; i++) EXPECT_EQ(reply.tags[i].content.size() % 4, 0u);
  EXPECT_EQ(reply.tags[6].U32(), 1u) << "plain and encrypted";
  EXPECT_EQ(reply.tags[7].U16(), SRV_TEST_CHANNEL_COUNT);
  EXPECT_EQ(reply.tags[7].offset % 4, 2u);
  char text[SYSTARGET_SERIAL_SIZE] = "";
  // The getter receives the address of this pointer and may set it to other storage than text, so
  // the comparison below reads serial.
  char* serial = text;
  RTS_I32 length = sizeof(text);
  ASSERT_EQ(SysTargetGetSerialNumber(&serial, &length), ERR_OK);
  EXPECT_EQ(reply.tags[8].U16(), length);
  EXPECT_EQ(reply.tags[8].Text(2), serial);
  const SrvTag& adapters = reply.tags[9];
  ASSERT_GE(adapters.content.size(), 2u);
  // A 16-bit count is followed by 8 bytes for each adapter: two adapters make 2 + 16 = 18 bytes,
  // and the second entry begins at byte 10.
  EXPECT_EQ(adapters.content.size(), 2u + adapters.U16() * 8u);
  for (RTS_UI32 i = 0; i < adapters.U16(); i++) {
    const RTS_UI32 address = adapters.U32(2 + i * 8);
    EXPECT_NE(address, 0u);
    EXPECT_NE(address, 0x7F000001u) << "no loopback";
  }
}

TEST_F(Device, IdentificationChecksTheRequestedIdentity) {
  Start();
  RTS_UI32 type = 0;
  SysTargetGetType(&type);
  // A mismatch still brings all ten tags, with the verdict in the first; only a tag of the wrong
  // size (8 bytes where 12 are expected) cuts the reply to the verdict alone. The third row sends
  // type 0 and is refused for its id, not for its type.
  const struct {
    const char* what;
    std::vector<RTS_UI32> ident;
    RTS_RESULT expected;
    size_t tags;
  } cases[] = {
      {"this device", {type, 0, 0}, ERR_OK, 10},
      {"another type", {type + 1, 0, 0}, ERR_TYPE_MISMATCH, 10},
      {"another id", {0, 0x12345678, 0}, ERR_ID_MISMATCH, 10},
      {"eight bytes", {type, 0}, ERR_BTAG_CONTENT_SIZE, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SrvReply reply = Dev(DEV_SRV_IDENTIFICATION, 0,
                         [&](SrvRequest& r) { r.Data(1, c.ident.data(), static_cast<RTS_UI32>(c.ident.size() * 4)); });
    ASSERT_EQ(reply.tags.size(), c.tags);
    EXPECT_EQ(reply.tags[0].id, 5u);
    EXPECT_EQ(reply.tags[0].U16(), c.expected);
  }
}

TEST_F(Device, ASessionWithClientInformationGetsAFreshIdAndItsRecord) {
  Start();
  SrvReply reply = Dev(DEV_SRV_SESSION_CLIENT_INFO, 0, ClientInfo(), 3);
  ASSERT_EQ(SrvTagIds(reply.tags), (std::vector<RTS_UI32>{33, 70}));
  const RTS_UI32 id = reply.tags[0].U32();
  // Ids that must not be handed out. A 0, for one, would be taken for a request without a session.
  for (RTS_UI32 special : {0u, 1u, 17u, 2069u, 43981u}) EXPECT_NE(id, special);
  EXPECT_EQ(reply.tags[1].U32(), DEV_CREDENTIALS_LEGACY);
  RTS_RESULT result = ERR_FAILED;
  const SESSION_INFO* info = SessInfoGetBySessionId(id, &result);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->ulChannelId, 3u);
  EXPECT_EQ(info->ulClientType, SESSINFO_CLIENT_PROGRAMMING_SYSTEM);
  EXPECT_STREQ(info->szClientName, "Tool");
  EXPECT_STREQ(info->szClientVendorName, "Maker");
  EXPECT_STREQ(info->szClientHostName, "host-7");
  EXPECT_STREQ(info->szClientVersion, "4.1");
  EXPECT_STREQ(info->szVldVersion, "2.0");
  // Compared for equality, not by bit: the session exists but is not logged in yet.
  EXPECT_EQ(DevGetSessionClientFlags(id, nullptr), DEV_CLIENT_INFO);

  // The same session again: the error tag with ERR_DUPLICATE.
  SrvReply again = Dev(DEV_SRV_SESSION_CLIENT_INFO, id, ClientInfo(), 3);
  // The id in the header is what makes this a duplicate; the same tags sent with 0 would open
  // another session. The error tag replaces the normal answer completely.
  ASSERT_EQ(SrvTagIds(again.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
  EXPECT_EQ(again.tags[0].U16(), ERR_DUPLICATE);
  // Without client type or credential types.
  for (const Tags& tags : {ClientInfo(0), ClientInfo(SESSINFO_CLIENT_PROGRAMMING_SYSTEM, 0)}) {
    SrvReply missing = Dev(DEV_SRV_SESSION_CLIENT_INFO, 0, tags, 3);
    ASSERT_EQ(SrvTagIds(missing.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
    EXPECT_EQ(missing.tags[0].U16(), ERR_DEV_MISSING_CLIENT_INFO);
  }
}

TEST_F(Device, SessionIdsAreNeverSpecialNorShared) {
  Start();
  std::set<RTS_UI32> ids;
  for (RTS_UI32 i = 0; i < 100; i++) {
    // Spreads the sessions over channels 1 to 4, 25 on each, and none is closed. Ids must
    // therefore differ across channels too, not just within one.
    SrvReply reply = Dev(DEV_SRV_SESSION_CLIENT_INFO, 0, ClientInfo(), 1 + i % 4);
    ASSERT_EQ(SrvTagIds(reply.tags), (std::vector<RTS_UI32>{33, 70}));
    ids.insert(reply.tags[0].U32());
  }
  EXPECT_EQ(ids.size(), 100u);
  for (RTS_UI32 special : {0u, 1u, 17u, 2069u, 43981u}) EXPECT_EQ(ids.count(special), 0u);
}

TEST_F(Device, OnlyTheSessionFreeServicesPassBeforeALogin) {
  Start();
  const RTS_UI32 id = Open(1, false);
  // The second session on channel 1 is there to keep that channel open when a request of either
  // one is refused.
  const RTS_UI32 other = Open(1, false);
  // Get operating mode needs a logged-in session.
  SrvReply refused = Dev(DEV_SRV_GET_OPERATING_MODE, id);
  ASSERT_EQ(SrvTagIds(refused.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
  EXPECT_EQ(refused.tags[0].U16(), ERR_L7_INVALID_SESSION);
  EXPECT_FALSE(refused.closed) << "the channel carries another session";
  // The channel's only session is refused: the channel is closed, and the
  // session with it.
  SrvReply alone = Dev(DEV_SRV_GET_OPERATING_MODE, other, {}, 1);
  EXPECT_FALSE(alone.closed) << "two sessions still";
  const RTS_UI32 lone = Open(2, false);
  SrvReply closing = Dev(DEV_SRV_GET_OPERATING_MODE, lone, {}, 2);
  EXPECT_TRUE(closing.closed);
  EXPECT_EQ(closing.closeReason, ERR_L7_INVALID_SESSION);
  // back() on an empty vector is undefined, so the test stops here if no event came.
  ASSERT_FALSE(Deleted().empty());
  EXPECT_EQ(Deleted().back().ulSessionId, lone);
  // The refusal ends the session only indirectly: the channel is closed, and that is the reason
  // the event reports.
  EXPECT_EQ(Deleted().back().ulReason, DEV_SESSION_END_CHANNEL_CLOSED);

  // Login on the session: without user management every client is let in.
  SrvReply login = Dev(DEV_SRV_LOGIN, id);
  ASSERT_EQ(SrvTagIds(login.tags), std::vector<RTS_UI32>{0xFF82});
  const SrvTag& answer = login.tags[0];
  EXPECT_EQ(answer.ChildIds(), (std::vector<RTS_UI32>{32, 36, 33}));
  EXPECT_EQ(answer.Child(32)->U16(), ERR_OK);
  EXPECT_EQ(answer.Child(33)->U32(), id);
  // Tested by bit, because this session also carries the flag for its client information.
  EXPECT_TRUE(DevGetSessionClientFlags(id, nullptr) & DEV_CLIENT_LOGGED_IN);

  // The same request with the same id was refused above, so only the login in between can have
  // made it pass.
  SrvReply mode = Dev(DEV_SRV_GET_OPERATING_MODE, id);
  ASSERT_EQ(SrvTagIds(mode.tags), std::vector<RTS_UI32>{84});
  EXPECT_EQ(mode.tags[0].U32(), DEV_OPMODE_DEBUG);
}

TEST_F(Device, ALoginWithoutASessionMakesOneForAnOldClient) {
  Start();
  SrvReply login = Dev(DEV_SRV_LOGIN, 0, {}, 2);
  ASSERT_EQ(SrvTagIds(login.tags), std::vector<RTS_UI32>{0x82}) << "short tag numbers for an old client";
  const RTS_UI32 id = login.tags[0].Child(33)->U32();
  // Equality also shows that DEV_CLIENT_INFO is not set. The type and version checked below were
  // filled in by the device, as the request carried no tags.
  EXPECT_EQ(DevGetSessionClientFlags(id, nullptr), DEV_CLIENT_OLD | DEV_CLIENT_LOGGED_IN);
  const SESSION_INFO* info = SessInfoGetBySessionId(id, nullptr);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->ulClientType, SESSINFO_CLIENT_PROGRAMMING_SYSTEM);
  EXPECT_NE(std::string(info->szClientVersion).find("older"), std::string::npos);

  // A login with a header id that is no session of this channel.
  SrvReply unknown = Dev(DEV_SRV_LOGIN, id, {}, 3);
  ASSERT_EQ(SrvTagIds(unknown.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
  EXPECT_EQ(unknown.tags[0].U16(), ERR_DEV_NO_SESSION);
  EXPECT_TRUE(CMTestLogContains("Session login check failed"));
}

TEST_F(Device, AServiceThroughItsSessionWorksAndThroughAMadeUpIdIsRefused) {
  Start("[Test]\nValue=42\n");
  const RTS_UI32 id = Open(5);
  // Uses a service of another group, which shows that the session check covers more than the
  // device's own services.
  auto settings = [](RTS_UI32 session, RTS_UI32 channel) {
    SrvRequest request(SG_SETTINGS, SETTG_SRV_READ_INT, session);
    request.Parent(129).Text(16, "Test").Text(17, "Value").End();
    return SrvSendRaw(request, 4096, channel);
  };
  SrvReply good = settings(id, 5);
  ASSERT_EQ(SrvTagIds(good.tags), std::vector<RTS_UI32>{1});
  EXPECT_EQ(good.tags[0].U32(2), 42u);

  // A made-up id on a channel that carries another session: refused, the
  // channel stays.
  SrvReply madeUp = settings(id ^ 0x5A5A5A5A, 5);
  ASSERT_EQ(SrvTagIds(madeUp.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
  EXPECT_EQ(madeUp.tags[0].U16(), ERR_L7_INVALID_SESSION);
  EXPECT_FALSE(madeUp.closed);
  EXPECT_TRUE(CMTestLogContains("Invalid session ID. Still other sessions on this channel, do not close it."));
  // The session of another channel is not valid here; that channel has no
  // session, so it is closed after the answer.
  SrvReply elsewhere = settings(id, 6);
  ASSERT_EQ(SrvTagIds(elsewhere.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
  EXPECT_EQ(elsewhere.tags[0].U16(), ERR_L7_INVALID_SESSION);
  EXPECT_TRUE(elsewhere.closed);
  EXPECT_EQ(elsewhere.closeReason, ERR_L7_INVALID_SESSION);
  EXPECT_TRUE(CMTestLogContains("Invalid session ID. No other sessions on this channel, close it."));
}

TEST_F(Device, SessionsEndWithLogoutAndWithTheirChannel) {
  Start();
  // a ends by logout, b with its channel, and c on channel 8 is the control that has to survive
  // both.
  const RTS_UI32 a = Open(7), b = Open(7), c = Open(8);
  SrvReply logout = Dev(DEV_SRV_LOGOUT, a, {}, 7);
  ASSERT_EQ(SrvTagIds(logout.tags), std::vector<RTS_UI32>{0});
  EXPECT_EQ(logout.tags[0].U16(), ERR_OK);
  EXPECT_EQ(SessInfoGetBySessionId(a, nullptr), nullptr);
  // Only b is left on channel 7 by now. a is not reported a second time, hence exactly two events.
  SrvTestChannelClose(7, 386);
  const std::vector<EVTPARAM_DevSessionDeleted> deleted = Deleted();
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted[0].ulSessionId, a);
  EXPECT_EQ(deleted[0].ulReason, DEV_SESSION_END_LOGOUT);
  EXPECT_EQ(deleted[1].ulSessionId, b);
  EXPECT_EQ(deleted[1].ulChannelId, 7u);
  EXPECT_EQ(deleted[1].ulReason, DEV_SESSION_END_CHANNEL_CLOSED);
  EXPECT_EQ(DevGetSessionUser(b, nullptr), RTS_INVALID_HANDLE);
  // Starts as a failure, so ERR_OK can only come from the call.
  RTS_RESULT result = ERR_FAILED;
  DevGetSessionClientFlags(c, &result);
  EXPECT_EQ(result, ERR_OK) << "the other channel's session stays";
}

TEST_F(Device, ASessionEndsAfterItsTimeOut) {
  Start();
  // Must be a variable that lives through Open, which passes its address on to the request
  // builder.
  const RTS_UI32 timeout = 100;
  const RTS_UI32 id = Open(9, true, &timeout);
  // Shares the channel but sends no time-out of its own, which shows that one session expires
  // without taking its neighbour along.
  const RTS_UI32 kept = Open(9);
  // The scan runs at most every DEV_TIMEOUT_SCAN_INTERVAL_MS: wait for what
  // it does, running communication cycles as the main loop does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Deleted().empty() && std::chrono::steady_clock::now() < deadline) {
    CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<EVTPARAM_DevSessionDeleted> deleted = Deleted();
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].ulSessionId, id);
  EXPECT_EQ(deleted[0].ulReason, DEV_SESSION_END_TIMEOUT);
  EXPECT_TRUE(CMTestLogContains("Session timeout (<curtime>"));
  EXPECT_EQ(DevGetSessionUser(id, nullptr), RTS_INVALID_HANDLE);
  RTS_RESULT result = ERR_FAILED;
  DevGetSessionClientFlags(kept, &result);
  EXPECT_EQ(result, ERR_OK);
}

TEST_F(Device, AChannelCarriesAtMostTheConfiguredNumberOfSessions) {
  Start("[CmpDevice]\nMaxNumChannelSessions=2\n");
  Open(1, false);
  Open(1, false);
  // Sent through Dev, because Open would record a test failure when no session id comes back.
  SrvReply third = Dev(DEV_SRV_SESSION_CLIENT_INFO, 0, ClientInfo(), 1);
  ASSERT_EQ(SrvTagIds(third.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
  EXPECT_EQ(third.tags[0].U16(), ERR_DEV_NO_SESSION);
  EXPECT_NE(Open(2, false), 0u) << "another channel is not affected";
}

TEST_F(Device, EchoAnswersTheBytesItWasSent) {
  Start();
  const RTS_UI32 id = Open();
  // Tag 81 states how many bytes of the data count, 82 how many are wanted back, and 83 carries
  // the data padded to a multiple of 4.
  auto echo = [&](const SrvBytes& data, RTS_UI32 echoSize, RTS_UI32 wanted, RTS_UI32 replySize = 4096) {
    return Dev(
        DEV_SRV_ECHO, id,
        [&](SrvRequest& r) {
          r.U32(81, echoSize).U32(82, wanted);
          if (!data.empty()) r.Data(83, data.data(), static_cast<RTS_UI32>(data.size()));
        },
        1, replySize);
  };
  // Drops the padding by taking the first size bytes; size must not exceed the content. A missing
  // tag gives an empty result, which then fails the comparison.
  auto bytesOf = [](const SrvReply& reply, RTS_UI32 size) {
    const SrvTag* data = Find(reply.tags, 83);
    return data ? SrvBytes(data->content.begin(), data->content.begin() + size) : SrvBytes();
  };
  // One byte: the data tag is padded to 4.
  SrvReply one = echo({0xA5, 0, 0, 0}, 1, 1);
  ASSERT_EQ(SrvTagIds(one.tags), (std::vector<RTS_UI32>{1, 82, 83}));
  EXPECT_EQ(one.tags[0].U16(), ERR_OK);
  EXPECT_EQ(one.tags[1].U32(), 1u);
  EXPECT_EQ(one.tags[2].content, (SrvBytes{0xA5, 0, 0, 0}));

  // A reply size above the echo size is filled with the counter.
  SrvReply counter = echo({1, 2, 3, 4}, 4, 300);
  EXPECT_EQ(counter.tags[1].U32(), 300u);
  SrvBytes expected(300);
  for (RTS_UI32 i = 0; i < 300; i++) expected[i] = static_cast<RTS_UI8>(i);
  EXPECT_EQ(bytesOf(counter, 300), expected);

  // A wanted size beyond the free reply space is cut to it.
  SrvBytes big(8000, 0x3C);
  SrvReply cut = echo(big, 8000, 8000, 1024);
  ASSERT_EQ(SrvTagIds(cut.tags), (std::vector<RTS_UI32>{1, 82, 83}));
  // Both bounds together allow 901 to 1003 bytes: clearly cut from 8000, yet using nearly all of
  // the 1024. The cut answer still holds the sent bytes and not the counter.
  EXPECT_LT(cut.tags[1].U32(), 1024u - 20u);
  EXPECT_GT(cut.tags[1].U32(), 900u);
  EXPECT_EQ(bytesOf(cut, cut.tags[1].U32()), SrvBytes(cut.tags[1].U32(), 0x3C));

  // Data whose size is not the echo size rounded up to 4.
  SrvReply wrong = echo({1, 2, 3, 4, 5, 6, 7, 8}, 2, 2);
  EXPECT_EQ(wrong.tags[0].U16(), ERR_FORMAT);
  // Without a wanted reply size nothing is answered.
  SrvReply none = Dev(DEV_SRV_ECHO, id, [](SrvRequest& r) { r.U32(81, 4); });
  EXPECT_EQ(none.result, ERR_OK);
  EXPECT_TRUE(none.tags.empty());
}

// Guards both s_modes and s_resets.
std::mutex s_modeLock;
std::vector<RTS_UI32> s_modes;
void OnModeChanged(EVENT_POST_PARAM* p) {
  std::lock_guard<std::mutex> guard(s_modeLock);
  s_modes.push_back(static_cast<EVTPARAM_DevOperationModeChanged*>(p->pParameter)->ulOperationMode);
}
std::vector<EVTPARAM_DevResetOrigin> s_resets;
void OnResetOrigin(EVENT_POST_PARAM* p) {
  std::lock_guard<std::mutex> guard(s_modeLock);
  s_resets.push_back(*static_cast<EVTPARAM_DevResetOrigin*>(p->pParameter));
}
void OnResetOriginConfig(EVENT_POST_PARAM* p) {
  auto* config = static_cast<EVTPARAM_DevResetOriginConfig*>(p->pParameter);
  // Adds its bits with OR because the listeners share one parameter; an assignment would wipe out
  // what the certificate store has put there.
  config->ulSupported |= DEV_RESET_ITEM_PLC_LOGIC;
  config->ulDenied |= DEV_RESET_ITEM_PLC_LOGIC;
}

TEST_F(Device, TheOperatingModeChangesBetweenDebugAndTheLockedModesOnly) {
  Start();
  s_modes.clear();
  RTS_HANDLE changed = EventOpen(EVT_DevOperationModeChanged, CMPID_CmpDevice, nullptr);
  ASSERT_EQ(EventRegisterCallbackFunction(changed, OnModeChanged, 0), ERR_OK);
  const RTS_UI32 id = Open();
  auto set = [&](RTS_UI32 mode) {
    // Mode 0 leaves tag 84 out, which the device answers with ERR_PARAMETER.
    SrvReply reply = Dev(DEV_SRV_SET_OPERATING_MODE, id, [&](SrvRequest& r) {
      if (mode) r.U32(84, mode);
    });
    EXPECT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{1});
    // The check above records a missing tag but does not stop, so an empty reply is turned into a
    // value that matches no expected result.
    return reply.tags.empty() ? 0xFFFF : reply.tags[0].U16();
  };
  EXPECT_EQ(set(0), ERR_PARAMETER);
  // Accepted, but it raises no event: the list checked at the end begins with LOCKED.
  EXPECT_EQ(set(DEV_OPMODE_DEBUG), ERR_OK) << "the same mode";
  EXPECT_EQ(set(DEV_OPMODE_LOCKED), ERR_OK);
  EXPECT_NE(ReadConfig().find("OperationMode=2"), std::string::npos);
  // The locked modes disable changing operations of the application manager
  // and of the file transfer; writing a variable stays allowed.
  CMPID denier = 0;
  // The result reads the other way round than usual: ERR_OK means that a component denying the
  // operation was found, and denier names it. Any other result means nobody objects, as for
  // operation 4 below.
  EXPECT_EQ(CMCheckOperation(CMPID_CmpApp, 8, &denier), ERR_OK);
  EXPECT_EQ(denier, CMPID_CmpDevice);
  EXPECT_NE(CMCheckOperation(CMPID_CmpApp, 4, &denier), ERR_OK);
  EXPECT_EQ(CMCheckOperation(0x5E, 3, &denier), ERR_OK);
  EXPECT_NE(CMCheckOperation(0x5E, 2, &denier), ERR_OK);
  EXPECT_EQ(set(DEV_OPMODE_OPERATIONAL), ERR_PARAMETER) << "not from LOCKED";
  EXPECT_EQ(set(DEV_OPMODE_DEBUG), ERR_OK);
  // OPERATIONAL is reached from DEBUG only, so the mode had to go back first. The
  // OperationModeCheck entry exists while this mode is set and is gone after the return to DEBUG.
  EXPECT_EQ(set(DEV_OPMODE_OPERATIONAL), ERR_OK);
  EXPECT_NE(ReadConfig().find("OperationModeCheck="), std::string::npos);
  EXPECT_EQ(set(DEV_OPMODE_DEBUG), ERR_OK);
  EXPECT_EQ(ReadConfig().find("OperationModeCheck="), std::string::npos);
  {
    std::lock_guard<std::mutex> guard(s_modeLock);
    EXPECT_EQ(s_modes,
              (std::vector<RTS_UI32>{DEV_OPMODE_LOCKED, DEV_OPMODE_DEBUG, DEV_OPMODE_OPERATIONAL, DEV_OPMODE_DEBUG}));
  }
  EventUnregisterCallbackFunction(changed, OnModeChanged);
  EventClose(changed);
}

TEST_F(Device, ResetOriginAsksItsListenersAndIsRefusedInTheLockedModes) {
  Start();
  s_resets.clear();
  RTS_HANDLE reset = EventOpen(EVT_DevResetOrigin, CMPID_CmpDevice, nullptr);
  ASSERT_EQ(EventRegisterCallbackFunction(reset, OnResetOrigin, 0), ERR_OK);
  const RTS_UI32 id = Open();
  // Keep mask 0 spares nothing. The device still raises two events whose masks are complements:
  // bit 0 is kept in the first and reset in the second, so each item is reset exactly once.
  SrvReply done = Dev(DEV_SRV_RESET_ORIGIN, id, [](SrvRequest& r) { r.U32(50, 0); });
  ASSERT_EQ(SrvTagIds(done.tags), std::vector<RTS_UI32>{1});
  EXPECT_EQ(done.tags[0].U16(), ERR_OK);
  {
    std::lock_guard<std::mutex> guard(s_modeLock);
    ASSERT_EQ(s_resets.size(), 2u);
    EXPECT_EQ(s_resets[0].ulKeepMask, 1u) << "everything but the user management first";
    EXPECT_EQ(s_resets[1].ulKeepMask, 0xFFFFFFFEu) << "then the user management alone";
    // Emptied so that the check after the refusal sees only events raised from here on.
    s_resets.clear();
  }
  Dev(DEV_SRV_SET_OPERATING_MODE, id, [](SrvRequest& r) { r.U32(84, DEV_OPMODE_LOCKED); });
  SrvReply refused = Dev(DEV_SRV_RESET_ORIGIN, id, [](SrvRequest& r) { r.U32(50, 0); });
  // The refusal is told by the notification in front; tag 1 reads ERR_OK in both cases, so its
  // value alone does not show whether anything was reset.
  ASSERT_EQ(SrvTagIds(refused.tags), (std::vector<RTS_UI32>{SRV_TAG_USER_NOTIFICATION, 1}));
  EXPECT_EQ(refused.tags[0].U32(0), CMPID_CmpDevice);
  EXPECT_NE(refused.tags[0].Text(16).find("CmpDevice|Reset origin on device denied by <cmp>CmpDevice</cmp>"),
            std::string::npos);
  EXPECT_EQ(refused.tags[1].U16(), ERR_OK);
  {
    std::lock_guard<std::mutex> guard(s_modeLock);
    EXPECT_TRUE(s_resets.empty());
  }
  EventUnregisterCallbackFunction(reset, OnResetOrigin);
  EventClose(reset);
}

TEST_F(Device, TheResetOriginConfigurationListsTheItemsOfItsListeners) {
  Start();
  const RTS_UI32 id = Open();
  SrvReply none = Dev(DEV_SRV_RESET_ORIGIN_CONFIG, id);
  ASSERT_EQ(SrvTagIds(none.tags), (std::vector<RTS_UI32>{50, 52, 132, 1}));
  EXPECT_EQ(none.tags[0].U32(), DEV_RESET_ITEM_CERTIFICATES) << "only the certificate store listens in this runtime";
  EXPECT_EQ(none.tags[1].U32(), 0u);
  // Tag 53 holds the number of names that follow. Names are listed whether or not anyone supports
  // the item: PlcLogic appears although the mask above holds only the certificates.
  EXPECT_EQ(none.tags[2].ChildIds(), (std::vector<RTS_UI32>{53, 54, 54, 54}));
  EXPECT_EQ(none.tags[2].children[0].U16(), 3u);
  EXPECT_EQ(none.tags[2].children[1].Text(), "User Management");
  EXPECT_EQ(none.tags[2].children[2].Text(), "PlcLogic");
  EXPECT_EQ(none.tags[2].children[3].Text(), "Certificates");

  RTS_HANDLE config = EventOpen(EVT_DevResetOriginConfig, CMPID_CmpDevice, nullptr);
  ASSERT_EQ(EventRegisterCallbackFunction(config, OnResetOriginConfig, 0), ERR_OK);
  SrvReply listed = Dev(DEV_SRV_RESET_ORIGIN_CONFIG, id);
  // The union of both listeners, while the denied mask holds only what the test's own listener has
  // put in.
  EXPECT_EQ(listed.tags[0].U32(), DEV_RESET_ITEM_PLC_LOGIC | DEV_RESET_ITEM_CERTIFICATES);
  EXPECT_EQ(listed.tags[1].U32(), DEV_RESET_ITEM_PLC_LOGIC);
  // Without a keep mask the items the user may not reset are kept.
  s_resets.clear();
  RTS_HANDLE reset = EventOpen(EVT_DevResetOrigin, CMPID_CmpDevice, nullptr);
  EventRegisterCallbackFunction(reset, OnResetOrigin, 0);
  Dev(DEV_SRV_RESET_ORIGIN, id);
  {
    std::lock_guard<std::mutex> guard(s_modeLock);
    ASSERT_FALSE(s_resets.empty());
    // The denied item is joined by bit 0, which the first of the two passes keeps in any case.
    EXPECT_EQ(s_resets[0].ulKeepMask, DEV_RESET_ITEM_PLC_LOGIC | 1u);
  }
  EventUnregisterCallbackFunction(reset, OnResetOrigin);
  EventClose(reset);
  EventUnregisterCallbackFunction(config, OnResetOriginConfig);
  EventClose(config);
}

TEST_F(Device, TheNodeNameIsCheckedAndStored) {
  Start();
  const RTS_UI32 id = Open();
  auto set = [&](const std::u16string& name) {
    SrvReply reply = Dev(DEV_SRV_SET_NODE_NAME, id, [&](SrvRequest& r) {
      // The size is in bytes and covers only what the string object holds, so the terminator has
      // to be part of name: "Press-4" with it is 8 units or 16 bytes.
      r.Data(88, name.data(), static_cast<RTS_UI32>(name.size() * 2), BTAG_ALIGN_4);
    });
    return reply.tags.empty() ? 0xFFFF : reply.tags[0].U16();
  };
  EXPECT_EQ(set(std::u16string(u"Press-4") + u'\0'), ERR_OK);
  EXPECT_EQ(Expected(SysTargetGetNodeName), u"Press-4");
  // The units are a, b, 0, x. The zero is second to last, which is accepted, and the name is cut
  // there to "ab".
  EXPECT_EQ(set(std::u16string(u"ab") + u'\0' + u'x'), ERR_OK) << "the unit before the last ends the name";
  EXPECT_EQ(Expected(SysTargetGetNodeName), u"ab");
  EXPECT_EQ(set(u""), ERR_PARAMETER);
  EXPECT_EQ(set(u"abcd"), ERR_OUT_OF_LIMITS) << "not terminated";
  EXPECT_EQ(set(std::u16string(51, u'n') + u'\0'), ERR_OUT_OF_LIMITS) << "52 units";
  // 0xD800 is the first half of a surrogate pair, and without its second half it is not valid
  // UTF-16.
  EXPECT_EQ(set(std::u16string(1, static_cast<char16_t>(0xD800)) + u'\0'), ERR_INVALID_CHARACTER);
  EXPECT_TRUE(CMTestLogContains("Invalid UFT-16 character in node name"));
  // None of the four refused names has replaced the stored one.
  EXPECT_EQ(Expected(SysTargetGetNodeName), u"ab");
}

RTS_RESULT s_interactive = ERR_OK;
void OnInteractiveLogin(EVENT_POST_PARAM* p) {
  // A listener hands its decision back by writing into the event's parameter. The test sets
  // s_interactive before it sends the request.
  static_cast<EVTPARAM_DevInteractiveLogin*>(p->pParameter)->Result = s_interactive;
}
RTS_UI32 s_veto = 0;
void OnBeforeCreate(EVENT_POST_PARAM* p) {
  static_cast<EVTPARAM_DevBeforeCreateSession*>(p->pParameter)->bVeto = s_veto;
}

TEST_F(Device, InteractiveLoginAndSessionCreationAskTheirListeners) {
  Start();
  // Not logged in: interactive login is one of the services that pass the session check without
  // it.
  const RTS_UI32 id = Open(1, false);
  auto interactive = [&](RTS_UI32 kind) {
    return Dev(DEV_SRV_INTERACTIVE_LOGIN, id, [&](SrvRequest& r) { r.U32(87, kind).U32(85, 0); });
  };
  SrvReply alone = interactive(2);
  ASSERT_EQ(SrvTagIds(alone.tags), std::vector<RTS_UI32>{1});
  EXPECT_EQ(alone.tags[0].U16(), ERR_UNAVAILABLE) << "nobody answers";
  RTS_HANDLE login = EventOpen(EVT_DevInteractiveLogin, CMPID_CmpDevice, nullptr);
  ASSERT_EQ(EventRegisterCallbackFunction(login, OnInteractiveLogin, 0), ERR_OK);
  s_interactive = ERR_OK;
  SrvReply granted = interactive(2);
  ASSERT_EQ(SrvTagIds(granted.tags), (std::vector<RTS_UI32>{1, 33}));
  EXPECT_EQ(granted.tags[1].U32(), id);
  EXPECT_EQ(SrvTagIds(interactive(3).tags), std::vector<RTS_UI32>{1}) << "a poll gets no session id";
  EventUnregisterCallbackFunction(login, OnInteractiveLogin);
  EventClose(login);

  RTS_HANDLE before = EventOpen(EVT_DevBeforeCreateSession, CMPID_CmpDevice, nullptr);
  ASSERT_EQ(EventRegisterCallbackFunction(before, OnBeforeCreate, 0), ERR_OK);
  s_veto = 1;
  SrvReply vetoed = Dev(DEV_SRV_SESSION_CLIENT_INFO, 0, ClientInfo(), 2);
  ASSERT_EQ(SrvTagIds(vetoed.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
  // The same code as for a channel that is full, so the client cannot tell a veto from the session
  // limit.
  EXPECT_EQ(vetoed.tags[0].U16(), ERR_DEV_NO_SESSION);
  // The listener stays registered, so the next Open shows that its answer decides and not its mere
  // presence.
  s_veto = 0;
  EXPECT_NE(Open(2, false), 0u);
  EventUnregisterCallbackFunction(before, OnBeforeCreate);
  EventClose(before);
}

TEST_F(Device, AnUnknownServiceIsAnsweredWithTheErrorTag) {
  Start();
  // A logged-in session gets the request past the session check, so the error comes from the
  // unknown service number.
  const RTS_UI32 id = Open();
  for (RTS_UI16 service : {0, 12, 0x7FFF}) {
    SrvReply reply = Dev(service, id);
    ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
    EXPECT_EQ(reply.tags[0].U16(), ERR_L7_UNKNOWNCMD);
  }
}

}  // namespace
