// The settings online service through the dispatcher, in the runtime as the
// executable starts it: tags and layouts of requests and replies, rights,
// security settings, the events, descriptions and several settings at once.

#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpSettingsService.h"
#include "CmpSrvTestClient.h"
#include "CmpUserMgr.h"

namespace {

// Sent with each request and compared in the replies, the access checks and the events, to show
// that the session passes through unchanged.
constexpr RTS_UI32 kSession = 0x1234;

// Returns the request with parent tag 129 still open, so the caller can add value tags inside it:
// 18 for an integer, 19 for a text. The caller must then call End() before sending.
SrvRequest SettingRequest(RTS_UI16 service, const std::string& section, const std::string& key) {
  SrvRequest request(SG_SETTINGS, service, kSession);
  request.Parent(129).Text(16, section).Text(17, key);
  return request;
}

SrvReply WriteInt(const std::string& section, const std::string& key, RTS_UI32 value) {
  SrvRequest request = SettingRequest(SETTG_SRV_WRITE_INT, section, key);
  request.U32(18, value).End();
  return SrvSend(request);
}
SrvReply ReadInt(const std::string& section, const std::string& key) {
  SrvRequest request = SettingRequest(SETTG_SRV_READ_INT, section, key);
  request.End();
  return SrvSend(request);
}

// The u16 result of a reply that is one result tag 1.
RTS_UI32 Result(const SrvReply& reply) {
  EXPECT_EQ(reply.result, ERR_OK);
  EXPECT_EQ(reply.decodeResult, ERR_OK);
  // The function returns a value, so it cannot use the ASSERT macros, which return without one. It
  // records the failure and gives 0xFFFF, which also keeps tags[0] from being read when there is
  // none.
  if (reply.tags.size() != 1 || reply.tags[0].id != 1) {
    ADD_FAILURE() << "not a result reply, " << reply.tags.size() << " tags";
    return 0xFFFF;
  }
  // The u16 takes the two bytes up to the next multiple of 4, so a u32 behind it, as in the reply
  // to an integer read, is aligned: the tag header at 0, the result at 2, the value at 4.
  EXPECT_EQ(reply.tags[0].offset % 4, 2u) << "u16 at 2 modulo 4";
  return reply.tags[0].U16();
}

// Rights by object: the answer of the check, and what was asked for.
std::map<std::string, RTS_RESULT> s_refusals;
// Kept in the order of the questions, because the tests also check which object is asked about
// first.
std::vector<std::pair<std::string, USERMGR_RIGHTS>> s_asked;
// Takes the place of the user management's check. Objects without an entry in s_refusals are
// granted, and each question is recorded before it is answered, so refused ones appear too.
RTS_RESULT CheckByObject(const char* object, RTS_UI32 session, USERMGR_RIGHTS rights) {
  EXPECT_EQ(session, kSession);
  s_asked.emplace_back(object, rights);
  auto it = s_refusals.find(object);
  return it == s_refusals.end() ? ERR_OK : it->second;
}

// Callbacks of the events.
std::vector<EVTPARAM_SettgWrite> s_writes;
std::vector<std::string> s_writeKeys, s_writeRequesters;  // the texts live only during the post
RTS_RESULT s_writeAnswer = ERR_OK;
// One post adds one element to each of the three vectors, so the same index means the same event.
// The copied parameter still holds the event's text pointers, which must not be followed after the
// post; use the string vectors instead. The result set at the end decides whether the service goes
// on to write.
void OnWrite(EVENT_POST_PARAM* p) {
  auto* param = static_cast<EVTPARAM_SettgWrite*>(p->pParameter);
  EXPECT_EQ(p->usParamId, EVTPARAMID_SettgWrite);
  s_writes.push_back(*param);
  s_writeKeys.emplace_back(param->desc.pszKey);
  s_writeRequesters.emplace_back(param->pszRequester);
  param->result = s_writeAnswer;
}
RTS_UINTPTR s_readOverride = 0;
void OnRead(EVENT_POST_PARAM* p) {
  auto* param = static_cast<EVTPARAM_SettgRead*>(p->pParameter);
  // 0 means no override, so this callback cannot be used to supply the value 0.
  if (s_readOverride) param->ulValue = s_readOverride;
}

// Starts the runtime with a small configuration for each test. The callbacks are plain functions
// and report through globals, which outlive a test, so SetUp clears them before the start.
class SettgService : public SrvRuntime {
 protected:
  void SetUp() override {
    s_refusals.clear();
    s_asked.clear();
    s_writes.clear();
    s_writeKeys.clear();
    s_writeRequesters.clear();
    s_writeAnswer = ERR_OK;
    s_readOverride = 0;
    // Text has 4 characters, so its reply needs no fill; Long has 200, too many for the small
    // reply used further down.
    Start("[Test]\nText=abcd\nLong=" + std::string(200, 'x') + "\n");
  }
  // Takes out the access check and the callbacks, which would otherwise still be called in the
  // next test and write to the globals there.
  void TearDown() override {
    UserMgrSetAccessCheckForTests(nullptr);
    for (auto& [event, callback] : registered_) {
      EventUnregisterCallbackFunction(event, callback);
      EventClose(event);
    }
  }
  // A pair is added only after the callback is registered, so TearDown unregisters exactly what
  // was registered. A failing ASSERT leaves Watch, not the test that called it.
  void Watch(EVENTID id, PF_EVENT_CALLBACK_FUNCTION callback) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE event = EventOpen(id, CMPID_CmpSettings, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction(event, callback, 0), ERR_OK);
    registered_.emplace_back(event, callback);
  }
  std::vector<std::pair<RTS_HANDLE, PF_EVENT_CALLBACK_FUNCTION>> registered_;
};

TEST_F(SettgService, AnIntegerWrittenIsReadBack) {
  SrvReply written = WriteInt("Test", "Value", 42);
  // The reply repeats the service group with bit 0x80 set, which tells it from a request.
  EXPECT_EQ(written.header.usServiceGroup, SG_SETTINGS | 0x80);
  EXPECT_EQ(written.header.usServiceId, SETTG_SRV_WRITE_INT);
  EXPECT_EQ(written.header.ulSessionId, kSession);
  // The first byte is the tag, the second the length of its content, then the u16 with its low
  // byte first.
  EXPECT_EQ(written.content, (SrvBytes{0x01, 0x02, 0x00, 0x00})) << "tag 1: u16 0";
  EXPECT_NE(ReadConfig().find("Value=42"), std::string::npos);

  SrvReply read = ReadInt("Test", "Value");
  EXPECT_EQ(read.header.usServiceId, SETTG_SRV_READ_INT);
  EXPECT_EQ(read.content, (SrvBytes{0x01, 0x06, 0x00, 0x00, 42, 0x00, 0x00, 0x00})) << "tag 1: u16 0, u32 42";

  SrvReply missing = ReadInt("Test", "Missing");
  EXPECT_EQ(Result(missing), ERR_FAILED);
  // The value is sent even after a failure, as 0 behind the u16, so the layout is the same for
  // both outcomes.
  EXPECT_EQ(missing.tags[0].U32(2), 0u);
}

TEST_F(SettgService, StringsAreWrittenReadAndRemoved) {
  SrvReply read = SrvSend(SettingRequest(SETTG_SRV_READ_STRING, "Test", "Text").End());
  // The length 6 is the u16 and 4 characters. They end on a multiple of 4, so no NUL follows, and
  // a client must take the end of the text from the length.
  EXPECT_EQ(read.content, (SrvBytes{0x01, 0x06, 0x00, 0x00, 'a', 'b', 'c', 'd'})) << "no fill after 4 characters";

  SrvRequest write = SettingRequest(SETTG_SRV_WRITE_STRING, "Test", "Name");
  write.Text(19, "hello").End();
  EXPECT_EQ(Result(SrvSend(write)), ERR_OK);
  read = SrvSend(SettingRequest(SETTG_SRV_READ_STRING, "Test", "Name").End());
  // The length is 10: the u16, 5 characters, a NUL and 2 fill bytes, which brings the end from
  // offset 9 to 12.
  EXPECT_EQ(read.content, (SrvBytes{0x01, 0x0A, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o', 0, 0, 0}));

  EXPECT_EQ(Result(SrvSend(SettingRequest(SETTG_SRV_REMOVE_KEY, "Test", "Name").End())), ERR_OK);
  // The second removal finds nothing, which shows that the first one worked and that a missing key
  // is reported, not ignored.
  EXPECT_EQ(Result(SrvSend(SettingRequest(SETTG_SRV_REMOVE_KEY, "Test", "Name").End())), ERR_NO_OBJECT);
  EXPECT_EQ(ReadConfig().find("Name="), std::string::npos);
}

TEST_F(SettgService, IncompleteOrMalformedRequests) {
  // Top-level tags before the setting are passed over.
  SrvRequest skipped(SG_SETTINGS, SETTG_SRV_READ_STRING, kSession);
  skipped.U32(40, 1).Parent(129).Text(16, "Test").Text(17, "Text").End();
  EXPECT_EQ(Result(SrvSend(skipped)), ERR_OK);

  // Without a setting: an empty reply.
  SrvRequest none(SG_SETTINGS, SETTG_SRV_READ_INT, kSession);
  // The name tags are there but not inside parent 129, so they do not count as a setting. The
  // reply then has no result tag at all, so a client must be ready for empty content.
  none.Text(16, "Test").Text(17, "Text");
  SrvReply empty = SrvSend(none);
  EXPECT_EQ(empty.result, ERR_OK);
  EXPECT_EQ(empty.header.ulContentSize, 0u);

  SrvRequest shortValue = SettingRequest(SETTG_SRV_WRITE_INT, "Test", "Value");
  const RTS_UI16 two = 2;
  // A value of 2 bytes is refused, not widened to the 4 bytes of an integer.
  shortValue.Data(18, &two, 2, BTAG_ALIGN_4_2).End();
  EXPECT_EQ(Result(SrvSend(shortValue)), ERR_PARAMETER);
  SrvRequest noKey(SG_SETTINGS, SETTG_SRV_WRITE_INT, kSession);
  // The value is complete but the key is missing, and a section alone names no setting.
  noKey.Parent(129).Text(16, "Test").U32(18, 5).End();
  EXPECT_EQ(Result(SrvSend(noKey)), ERR_PARAMETER);
  SrvRequest noText = SettingRequest(SETTG_SRV_WRITE_STRING, "Test", "Name");
  // Here tag 19 is missing altogether. That is an error, not a write of an empty text.
  noText.End();
  EXPECT_EQ(Result(SrvSend(noText)), ERR_PARAMETER);
  EXPECT_EQ(ReadConfig().find("Value="), std::string::npos);
}

TEST_F(SettgService, UnknownServiceAndShortRequest) {
  // The services tested here have the ids 1 to 7, so 8 is the first one beyond them. The answer is
  // an error tag in place of a result tag 1.
  SrvReply unknown = SrvSend(SettingRequest(8, "Test", "Text").End());
  ASSERT_EQ(SrvTagIds(unknown.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
  EXPECT_EQ(unknown.tags[0].U16(), ERR_L7_UNKNOWNCMD);

  // The handler itself, given less than the header's content size.
  SrvBytes bytes = SettingRequest(SETTG_SRV_READ_INT, "Test", "Text").End().Bytes();
  SERVICE_HEADER header;
  memcpy(&header, bytes.data(), sizeof(header));
  SrvBuffer content(header.ulContentSize);
  // The content starts behind the 20 bytes of the header. It is copied out because the handler
  // takes header and content separately.
  memcpy(content.data(), bytes.data() + 20, header.ulContentSize);
  SrvBuffer reply(256);
  // The buffer is said to be one byte shorter than the header claims. The handler must refuse
  // before it reads any tag, or it would run past the buffer.
  EXPECT_EQ(SettgSrvHandler(1, &header, content.data(), header.ulContentSize - 1, reply.data(), reply.size()),
            ERR_PARAMETER);
  // With the correct size, the same content gets past the length check, so it is the id 0 that is
  // refused now.
  header.usServiceId = 0;
  EXPECT_EQ(SettgSrvHandler(1, &header, content.data(), header.ulContentSize, reply.data(), reply.size()),
            ERR_L7_UNKNOWNCMD);
}

TEST_F(SettgService, EveryServiceNeedsItsRightOnTheSettings) {
  UserMgrSetAccessCheckForTests(CheckByObject);
  s_refusals[SETTG_USERMGR_OBJECT] = ERR_NO_ACCESS_RIGHTS;
  // Each service id with the right that its refusal must name.
  const std::pair<RTS_UI16, USERMGR_RIGHTS> services[] = {{1, 1}, {2, 2}, {3, 1}, {4, 2}, {5, 2}, {6, 1}, {7, 2}};
  for (auto [service, right] : services) {
    SCOPED_TRACE(service);
    SrvRequest request = SettingRequest(service, "Test", "Text");
    // Both value tags are sent, so one request suits each of the services and the missing right is
    // the only reason to refuse.
    request.U32(18, 7).Text(19, "new").End();
    SrvReply reply = SrvSend(request);
    // A refusal replaces the normal reply. Its parent 0xFF82 holds the error code, and its parent
    // 0xFF83 the object and the right that was missing.
    ASSERT_EQ(SrvTagIds(reply.tags), (std::vector<RTS_UI32>{0xFF22, 0xFF23, 0xFF82, 0xFF83}));
    ASSERT_EQ(reply.tags[2].ChildIds(), std::vector<RTS_UI32>{32});
    EXPECT_EQ(reply.tags[2].children[0].U16(), ERR_NO_ACCESS_RIGHTS);
    ASSERT_EQ(reply.tags[3].ChildIds(), (std::vector<RTS_UI32>{3, 8}));
    EXPECT_EQ(reply.tags[3].children[0].Text(), SETTG_USERMGR_OBJECT);
    EXPECT_EQ(reply.tags[3].children[1].U32(), right);
  }
  EXPECT_NE(ReadConfig().find("Text=abcd"), std::string::npos) << "nothing written";
}

TEST_F(SettgService, SecuritySettingsNeedTheRightOnTheSecuritySettingsToo) {
  Watch(EVT_SettgWrite, OnWrite);
  UserMgrSetAccessCheckForTests(CheckByObject);
  // The right on the settings themselves is still granted, so only the second check can refuse.
  s_refusals[SETTG_USERMGR_OBJECT_SECURITY] = ERR_NO_ACCESS_RIGHTS;
  // The cases show the rule. A section counts as security when its name begins with SECURITY, a
  // key when it begins with SECURITY and a dot, both in upper or lower case. "SecurityLevel" and a
  // bare "Security" as keys are ordinary settings, because the dot is missing.
  const struct {
    const char* section;
    const char* key;
    bool security;
  } cases[] = {
      {"SECURITYX", "k", true},
      {"Security", "k", true},  // sections are found without regard to case
      {"CmpUserMgr", "SECURITY.UserMgmtEnforce", true},
      {"CmpUserMgr", "security.userMgmtEnforce", true},
      {"CmpApp", "Security", false},
      {"CmpApp", "SecurityLevel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "." + c.key);
    s_asked.clear();
    s_writes.clear();
    const RTS_RESULT expected = c.security ? ERR_NO_ACCESS_RIGHTS : ERR_OK;
    EXPECT_EQ(Result(WriteInt(c.section, c.key, 5)), expected);
    EXPECT_EQ(s_writes.size(), c.security ? 0u : 1u) << "no event for a refused write";
    // The right on the settings is asked for first in each case. The second object follows only
    // for a security setting, so an ordinary write must leave exactly one entry.
    std::vector<std::pair<std::string, USERMGR_RIGHTS>> asked = {{SETTG_USERMGR_OBJECT, USERMGR_RIGHT_WRITE}};
    if (c.security) asked.emplace_back(SETTG_USERMGR_OBJECT_SECURITY, USERMGR_RIGHT_WRITE);
    EXPECT_EQ(s_asked, asked);

    s_asked.clear();
    SrvReply read = ReadInt(c.section, c.key);
    EXPECT_EQ(Result(read), c.security ? ERR_NO_ACCESS_RIGHTS : ERR_OK);
    // A refused read still carries a value, but only the default 0. An ordinary setting gives back
    // the 5 written above.
    EXPECT_EQ(read.tags[0].U32(2), c.security ? 0u : 5u);
    if (c.security) {
      EXPECT_EQ(s_asked.back(), std::make_pair(std::string(SETTG_USERMGR_OBJECT_SECURITY), USERMGR_RIGHT_READ));
    }

    // Removing changes the configuration as a write does, so it must give the same answer for each
    // case.
    EXPECT_EQ(Result(SrvSend(SettingRequest(SETTG_SRV_REMOVE_KEY, c.section, c.key).End())), expected);
  }
  EXPECT_EQ(ReadConfig().find("SECURITY"), std::string::npos);
}

TEST_F(SettgService, WriteCallbacksVetoOrTakeOverTheWrite) {
  Watch(EVT_SettgWrite, OnWrite);
  // With this answer the callback has dealt with the write itself: the client is told ERR_OK, but
  // nothing reaches the file.
  s_writeAnswer = ERR_NOTHING_TO_DO;
  EXPECT_EQ(Result(WriteInt("Test", "Taken", 1)), ERR_OK);
  // Another error stops the write and goes back to the client unchanged.
  s_writeAnswer = ERR_OPERATION_DENIED;
  EXPECT_EQ(Result(WriteInt("Test", "Vetoed", 2)), ERR_OPERATION_DENIED);
  EXPECT_EQ(ReadConfig().find("Taken"), std::string::npos);
  EXPECT_EQ(ReadConfig().find("Vetoed"), std::string::npos);
  s_writeAnswer = ERR_OK;
  EXPECT_EQ(Result(WriteInt("Test", "Written", 3)), ERR_OK);
  EXPECT_NE(ReadConfig().find("Written=3"), std::string::npos);

  // Three events for one stored value: the event comes before the write and is posted whatever the
  // callback will answer.
  ASSERT_EQ(s_writes.size(), 3u);
  // Only the numbers of this copy are used. Its key and requester pointers are no longer valid, so
  // those texts come from the string vectors.
  const EVTPARAM_SettgWrite& w = s_writes[2];
  EXPECT_EQ(w.ulSessionId, kSession);
  // WriteInt sends no requester tag 32. The event then gets an empty text, not a null pointer,
  // which OnWrite relies on when it makes a string of it.
  EXPECT_EQ(s_writeRequesters[2], "");
  EXPECT_EQ(w.desc.ulKind, SETTG_DESC_TYPED);
  EXPECT_EQ(w.desc.info.ulSize, 4u);
  EXPECT_EQ(w.desc.value.iValue, 3);
  EXPECT_EQ(w.desc.ulType, SETTG_TYPE_INT);
  EXPECT_EQ(s_writeKeys, (std::vector<std::string>{"Taken", "Vetoed", "Written"}));
}

TEST_F(SettgService, ReadCallbacksMaySupplyTheValue) {
  Watch(EVT_SettgRead, OnRead);
  ASSERT_EQ(Result(WriteInt("Test", "Value", 5)), ERR_OK);
  // Set only after 5 is stored, so the 99 in the reply can come from the callback alone.
  s_readOverride = 99;
  SrvReply read = ReadInt("Test", "Value");
  EXPECT_EQ(Result(read), ERR_OK);
  EXPECT_EQ(read.tags[0].U32(2), 99u);
  // The override is still set here, but it must not turn a missing key into a found one.
  SrvReply missing = ReadInt("Test", "Missing");
  EXPECT_EQ(Result(missing), ERR_FAILED);
  EXPECT_EQ(missing.tags[0].U32(2), 0u) << "a failed read sends the default";
}

TEST_F(SettgService, AReplyThatDoesNotFitIsCutToTheStatusTag) {
  // Room for a status tag, not for the 200 characters.
  SrvReply reply = SrvSend(SettingRequest(SETTG_SRV_READ_STRING, "Test", "Long").End(), 20 + 20 + 64);
  // The value is not cut in the middle: tag 1 is gone altogether and status tag 20 stands alone,
  // so a client can tell a short buffer from a short text.
  ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{20});
  EXPECT_EQ(reply.tags[0].offset % 4, 2u);
  EXPECT_EQ(reply.tags[0].U16(), ERR_BUFFERSIZE);
}

// A request whose byte at the content offset is replaced, or whose header
// claims less content than follows.
SrvReply SendPatched(SrvRequest& request, size_t contentOffset, RTS_UI8 value, RTS_UI32 shorterBy = 0) {
  SrvBytes bytes = request.Bytes();
  // contentOffset counts from the end of the 20-byte header. SIZE_MAX leaves the content as it is,
  // for calls that change only the size.
  if (contentOffset != SIZE_MAX) bytes.at(20 + contentOffset) = value;
  RTS_UI32 size;
  // The content size stands at byte 12 of the header. Only this number shrinks; the bytes sent
  // stay complete, so the end of the content falls inside a tag.
  memcpy(&size, bytes.data() + 12, 4);
  size -= shorterBy;
  memcpy(bytes.data() + 12, &size, 4);
  return SrvSend(bytes);
}

TEST_F(SettgService, TagsAreNeverReadBeyondTheirParentOrTheContent) {
  // Tag 16 (after the 4-byte header of parent 129) claims 127 bytes.
  SrvRequest overrun = SettingRequest(SETTG_SRV_READ_STRING, "Test", "Text");
  overrun.End();
  // Bytes 0 to 3 are the header of parent 129 and byte 4 is the id of tag 16, so byte 5 is its
  // length.
  SrvReply reply = SendPatched(overrun, 5, 0x7F);
  EXPECT_EQ(reply.result, ERR_OK);
  EXPECT_EQ(reply.header.ulContentSize, 0u) << "an unreadable request gets an empty reply";

  // The header's content size ends inside the last tag.
  SrvRequest cut = SettingRequest(SETTG_SRV_READ_STRING, "Test", "Text");
  cut.End();
  reply = SendPatched(cut, SIZE_MAX, 0, 4);
  EXPECT_EQ(reply.header.ulContentSize, 0u);

  SrvRequest marker(SG_SETTINGS, SETTG_SRV_READ_DESCRIPTIONS, kSession);
  marker.Parent(134).Text(16, "Desc").Text(17, "Key").End();
  // The reading of descriptions answers the same damage with an error tag, where the reading of
  // one setting sends an empty reply.
  reply = SendPatched(marker, 5, 0x7F);
  ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
  EXPECT_EQ(reply.tags[0].U16(), ERR_BTAG_PARENT_OVERRUN);

  // Items before the unreadable one are written and answered.
  SrvRequest items(SG_SETTINGS, SETTG_SRV_WRITE_SETTINGS, kSession);
  items.Parent(134).Parent(135).Text(16, "Test").Text(17, "First").End().Parent(138).U32(18, 1).End().End();
  // This request is built only to be measured: its size without the 20 bytes of the header is
  // where the second item of the next request begins.
  const size_t second = items.Bytes().size() - 20;
  SrvRequest both(SG_SETTINGS, SETTG_SRV_WRITE_SETTINGS, kSession);
  both.Parent(134).Parent(135).Text(16, "Test").Text(17, "First").End().Parent(138).U32(18, 1).End().End();
  both.Parent(134).Parent(135).Text(16, "Test").Text(17, "Second").End().Parent(138).U32(18, 2).End().End();
  // Two parent headers of 4 bytes, 134 and 135, come first in the item, then the id of tag 16 at 8
  // and its length at 9.
  reply = SendPatched(both, second + 9, 0x7F);  // tag 16 of the second item
  // The results follow the order of the items. What was written before the damage stays written,
  // so a client has to look at each result.
  ASSERT_EQ(SrvTagIds(reply.tags), (std::vector<RTS_UI32>{21, 21}));
  EXPECT_EQ(reply.tags[0].U16(), ERR_OK);
  EXPECT_EQ(reply.tags[1].U16(), ERR_BTAG_PARENT_OVERRUN);
  EXPECT_NE(ReadConfig().find("First=1"), std::string::npos);
  EXPECT_EQ(ReadConfig().find("Second"), std::string::npos);
}

// ---- Descriptions -------------------------------------------------------------

struct Described {
  // The test sets count and withList before it sends the request; OnDescriptions fills in
  // requester and session for the test to check.
  std::string requester;
  RTS_UI32 session = 0;
  int count = 0;  // typed integer settings "Key<n>" of section "Desc"
  bool withList = false;
} s_described;
// The descriptors only point to these texts, so they must outlive the callback, until the service
// has built its reply.
std::vector<std::string> s_keys;
// The second entry has no description, to show that its tag is then left out.
const SETTG_VALUE_ENTRY s_entries[2] = {{0, 1, "On", "switched on"}, {0, 0, "Off", nullptr}};

// Copies the descriptor into a block of the service's pool and appends it to the used blocks, so
// the order of the calls is the order in the reply. The copy is shallow: the texts must live on
// elsewhere.
void AddDescriptor(RTS_HANDLE pool, const SETTG_DESCRIPTOR& d) {
  auto* block = static_cast<SETTG_DESCRIPTOR*>(MemPoolGetBlock2(pool, 1, "Test", nullptr));
  ASSERT_NE(block, nullptr);
  *block = d;
  MemPoolAppendUsedBlock(block);
}

void OnDescriptions(EVENT_POST_PARAM* p) {
  auto* param = static_cast<EVTPARAM_SettgDescriptions*>(p->pParameter);
  s_described.requester = param->pszRequester;
  s_described.session = param->ulSessionId;
  // Sized before the loop. Growing the vector inside it could move the strings and leave earlier
  // descriptors with dangling c_str() pointers.
  s_keys.resize(s_described.count);
  for (int i = 0; i < s_described.count; i++) {
    s_keys[i] = "Key" + std::to_string(i);
    SETTG_DESCRIPTOR d = {};
    d.pszSection = "Desc";
    d.pszKey = s_keys[i].c_str();
    d.pszDescription = "an integer";
    d.ulKind = SETTG_DESC_TYPED;
    d.info.ulSize = 4;
    d.value.iValue = i;
    d.value2.iValue = -1;
    d.ulType = SETTG_TYPE_INT;
    AddDescriptor(param->hDescriptorPool, d);
  }
  if (s_described.withList) {
    SETTG_DESCRIPTOR list = {};
    list.pszSection = "Desc";
    list.pszKey = "Mode";
    list.ulKind = SETTG_DESC_VALUE_LIST;
    list.info.pszText = "modes";
    list.value.ulEntries = 2;
    list.value2.pEntries = s_entries;
    AddDescriptor(param->hDescriptorPool, list);
    SETTG_DESCRIPTOR text = {};
    text.pszSection = "Desc";
    text.pszKey = "Name";
    text.ulKind = SETTG_DESC_TYPED;
    text.info.ulSize = 32;
    // The field is a pointer to writable text, but this is a literal, so nobody may write through
    // it. value2 stays null and appears in the reply as an empty text.
    text.value.pszValue = const_cast<char*>("default");
    text.ulType = SETTG_TYPE_STRING;
    AddDescriptor(param->hDescriptorPool, text);
  }
}

// An empty afterKey asks from the beginning. Otherwise parent 134 names the last descriptor
// already received, and the reply goes on behind it.
SrvReply ReadDescriptions(const std::string& afterKey, RTS_UI32 replySize = 4096) {
  SrvRequest request(SG_SETTINGS, SETTG_SRV_READ_DESCRIPTIONS, kSession);
  request.Text(32, "tool");
  if (!afterKey.empty()) request.Parent(134).Text(16, "Desc").Text(17, afterKey).End();
  return SrvSend(request, replySize);
}

// Every text and u16 tag at 2 modulo 4, every other data tag 4-aligned.
void ExpectAligned(const SrvTag& tag, const std::vector<RTS_UI32>& textIds) {
  // Ids with bit 0x80 are parents, for example 134, which is 128 + 6. Their offset is not checked,
  // even when they are empty; their children are.
  if (tag.children.empty() && !(tag.id & 0x80)) {
    const bool text = std::find(textIds.begin(), textIds.end(), tag.id) != textIds.end();
    EXPECT_EQ(tag.offset % 4, text ? 2u : 0u) << "tag " << tag.id;
  }
  for (const SrvTag& child : tag.children) ExpectAligned(child, textIds);
}

class SettgDescriptions : public SettgService {
 protected:
  void SetUp() override {
    // The runtime has to be started first, because Watch can open the event only once it exists.
    SettgService::SetUp();
    s_described = Described();
    Watch(EVT_SettgDescriptions, OnDescriptions);
  }
};

TEST_F(SettgDescriptions, EachKindIsWrittenWithItsTags) {
  s_described.count = 1;
  s_described.withList = true;
  SrvReply reply = ReadDescriptions("");
  EXPECT_EQ(s_described.requester, "tool");
  EXPECT_EQ(s_described.session, kSession);
  // One parent 134 for each descriptor, in the order in which the callback added them, then tag 21
  // with the result of the whole request.
  ASSERT_EQ(SrvTagIds(reply.tags), (std::vector<RTS_UI32>{134, 134, 134, 21}));
  for (const SrvTag& t : reply.tags) ExpectAligned(t, {16, 17, 21, 33, 35, 50, 51, 66, 67});
  EXPECT_EQ(reply.tags[3].U16(), ERR_OK);

  const SrvTag& typed = reply.tags[0];
  ASSERT_EQ(typed.ChildIds(), (std::vector<RTS_UI32>{135, 138}));
  EXPECT_EQ(typed.children[0].ChildIds(), (std::vector<RTS_UI32>{16, 17, 33, 34}));
  EXPECT_EQ(typed.children[0].children[0].Text(), "Desc");
  EXPECT_EQ(typed.children[0].children[1].Text(), "Key0");
  EXPECT_EQ(typed.children[0].children[2].Text(), "an integer");
  EXPECT_EQ(typed.children[0].children[3].U32(), SETTG_DESC_TYPED);
  ASSERT_EQ(typed.children[1].ChildIds(), (std::vector<RTS_UI32>{49, 64, 65}));
  EXPECT_EQ(typed.children[1].children[0].U32(), SETTG_TYPE_INT);
  EXPECT_EQ(typed.children[1].children[1].U32(), 0u);
  // The tags carry unsigned numbers, so the -1 of value2 arrives with all 32 bits set.
  EXPECT_EQ(typed.children[1].children[2].U32(), 0xFFFFFFFFu);

  const SrvTag& list = reply.tags[1];
  ASSERT_EQ(list.ChildIds(), (std::vector<RTS_UI32>{135, 136}));
  EXPECT_EQ(list.children[0].ChildIds(), (std::vector<RTS_UI32>{16, 17, 34})) << "no description";
  const SrvTag& values = list.children[1];
  // The text and the number of entries come first, then one parent 137 for each entry.
  ASSERT_EQ(values.ChildIds(), (std::vector<RTS_UI32>{35, 36, 137, 137}));
  EXPECT_EQ(values.children[0].Text(), "modes");
  EXPECT_EQ(values.children[1].U32(), 2u);
  ASSERT_EQ(values.children[2].ChildIds(), (std::vector<RTS_UI32>{49, 50, 51}));
  EXPECT_EQ(values.children[2].children[0].U32(), 1u);
  EXPECT_EQ(values.children[2].children[1].Text(), "On");
  EXPECT_EQ(values.children[2].children[2].Text(), "switched on");
  EXPECT_EQ(values.children[3].ChildIds(), (std::vector<RTS_UI32>{49, 50}));

  const SrvTag& text = reply.tags[2];
  ASSERT_EQ(text.ChildIds(), (std::vector<RTS_UI32>{135, 138}));
  // A string setting sends its two values in the text tags 66 and 67, where an integer uses 64 and
  // 65.
  ASSERT_EQ(text.children[1].ChildIds(), (std::vector<RTS_UI32>{49, 66, 67}));
  EXPECT_EQ(text.children[1].children[0].U32(), SETTG_TYPE_STRING);
  EXPECT_EQ(text.children[1].children[1].Text(), "default");
  EXPECT_EQ(text.children[1].children[2].content, (SrvBytes{0, 0})) << "empty text: NUL and fill";
}

TEST_F(SettgDescriptions, ASmallReplyIsContinuedAfterItsLastDescriptor) {
  s_described.count = 30;
  std::vector<std::string> seen;
  std::string after;
  // Each round must bring at least one new descriptor, as asserted below, so 30 rounds are enough
  // for 30 keys and the loop ends even if the service never reports the end.
  for (int request = 0; request < 30; request++) {
    SrvReply reply = ReadDescriptions(after, 20 + 20 + 400);
    ASSERT_FALSE(reply.tags.empty());
    ASSERT_EQ(reply.tags.back().id, 21u);
    // Stops before the last tag, which is the result. In each descriptor, child 0 is the name
    // parent and its child 1 the key.
    for (size_t i = 0; i + 1 < reply.tags.size(); i++) seen.push_back(reply.tags[i].children[0].children[1].Text());
    const RTS_UI32 result = reply.tags.back().U16();
    if (result == ERR_OK) break;
    ASSERT_EQ(result, ERR_ENTRIES_REMAINING);
    ASSERT_GT(reply.tags.size(), 1u);
    after = seen.back();
  }
  // Equal lists mean that no key was lost, repeated or moved where one reply ends and the next
  // begins.
  EXPECT_EQ(seen, s_keys);
  // An unknown key does not start the list again from the beginning, which would look like a valid
  // continuation.
  SrvReply none = ReadDescriptions("NoSuchKey");
  ASSERT_EQ(SrvTagIds(none.tags), std::vector<RTS_UI32>{21});
  EXPECT_EQ(none.tags[0].U16(), ERR_NO_OBJECT);
}

// ---- Several settings -------------------------------------------------------------

TEST_F(SettgService, SeveralSettingsAreWrittenEachWithItsResult) {
  Watch(EVT_SettgWrite, OnWrite);
  UserMgrSetAccessCheckForTests(CheckByObject);
  s_refusals[SETTG_USERMGR_OBJECT_SECURITY] = ERR_NO_ACCESS_RIGHTS;
  SrvRequest request(SG_SETTINGS, SETTG_SRV_WRITE_SETTINGS, kSession);
  // Closes the name parent 135 but leaves the item's parent 134 open. Each use therefore adds a
  // value and ends with two End() calls, one for the value and one for the item.
  auto name = [&](const char* key) { request.Parent(134).Parent(135).Text(16, "Multi").Text(17, key).End(); };
  const RTS_UI16 shortInt = 1;
  request.Text(32, "tool");
  name("Int");
  request.Parent(138).U32(18, 17).End().End();
  name("Text");
  request.Parent(138).Text(19, "words").End().End();
  name("List");
  request.Parent(136).Text(35, "On").End().End();
  name("Mixed");
  // A value list and a typed value in one item contradict each other, so neither is written.
  request.Parent(136).Text(35, "On").End().Parent(138).U32(18, 1).End().End();
  name("Twice");
  // Two typed values in one item are refused in the same way.
  request.Parent(138).U32(18, 1).Text(19, "x").End().End();
  name("Short");
  request.Parent(138).Data(18, &shortInt, 2, BTAG_ALIGN_4_2).End().End();
  name("SECURITY.Level");
  request.Parent(138).U32(18, 1).End().End();
  request.Parent(134).Parent(138).U32(18, 1).End().End();  // no name
  SrvReply reply = SrvSend(request);
  ASSERT_EQ(reply.decodeResult, ERR_OK);
  std::vector<RTS_UI32> results;
  for (const SrvTag& t : reply.tags) {
    EXPECT_EQ(t.id, 21u);
    EXPECT_EQ(t.offset % 4, 2u);
    results.push_back(t.U16());
  }
  // One result for each item, in order. The first three are written; Mixed, Twice, Short and the
  // item without a name give 2, and the security key is refused. A bad item does not stop the ones
  // behind it.
  EXPECT_EQ(results, (std::vector<RTS_UI32>{0, 0, 0, 2, 2, 2, ERR_NO_ACCESS_RIGHTS, 2}));
  const std::string config = ReadConfig();
  EXPECT_NE(config.find("Int=17"), std::string::npos);
  EXPECT_NE(config.find("Text=words"), std::string::npos);
  EXPECT_NE(config.find("List=On"), std::string::npos);
  EXPECT_EQ(config.find("Mixed"), std::string::npos);
  // Only the three items that were written raised an event; malformed and refused ones are turned
  // away before it.
  ASSERT_EQ(s_writes.size(), 3u);
  EXPECT_EQ(s_writeRequesters[0], "tool");
  EXPECT_EQ(s_writes[1].desc.ulType, SETTG_TYPE_STRING);
  // The value from a list is announced as such to the callbacks but stored as its plain text,
  // List=On.
  EXPECT_EQ(s_writes[2].desc.ulKind, SETTG_DESC_VALUE_LIST);
}

TEST_F(SettgService, SettingsBeyondTheRoomForTheirResultsAreNotWritten) {
  SrvRequest request(SG_SETTINGS, SETTG_SRV_WRITE_SETTINGS, kSession);
  for (int i = 0; i < 10; i++)
    request.Parent(134)
        .Parent(135)
        .Text(16, "Room")
        .Text(17, std::string("K").append(std::to_string(i)))
        .End()
        .Parent(138)
        .U32(18, i)
        .End()
        .End();
  // Room for three result tags.
  SrvReply reply = SrvSend(request, 20 + 20 + 12);
  // A result tag takes 4 bytes, 2 for its header and 2 for the u16, so 12 bytes hold three.
  EXPECT_EQ(SrvTagIds(reply.tags), (std::vector<RTS_UI32>{21, 21, 21}));
  const std::string config = ReadConfig();
  EXPECT_NE(config.find("K2=2"), std::string::npos);
  // The fourth item is not written, because its result could not be reported. A client can
  // therefore count the results and send the rest again, from K3 on.
  EXPECT_EQ(config.find("K3="), std::string::npos);
}

}  // namespace
