// The log online service through the dispatcher, in the runtime as the
// executable starts it: entries with their tags, continuing, component and
// logger names, rights.

#include <gtest/gtest.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "CmpLog.h"
#include "CmpLogService.h"
#include "CmpSrvTestClient.h"
#include "CmpUserMgr.h"

namespace {

constexpr RTS_UI32 kSession = 0x55AA;

// With the default of 64 slots the few entries of a test never wrap, so the ring index of an entry
// equals the number of entries added before it. The result starts as ERR_FAILED, so a creation
// that leaves it untouched is noticed.
RTS_HANDLE MakeLogger(const std::string& name, RTS_UI32 type, RTS_I32 maxEntries = 64) {
  LOG_OPTIONS o{};
  strncpy(o.szName, name.c_str(), sizeof(o.szName) - 1);
  o.bEnable = 1;
  o.uiType = type;
  o.uiFilter = 0xFFFFFFFFu;
  o.iMaxEntries = maxEntries;
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE h = LogCreate(&o, &result);
  EXPECT_EQ(result, ERR_OK);
  return h;
}

struct ReadOptions {
  std::string logger = "SrvLog";
  bool withName = true;
  // An unset value sends no tag at all, which is not the same as sending 0.
  std::optional<RTS_UI32> last, stamp, max;
  RTS_UI32 replySize = 4096;
};

// Tag 1 carries the logger's name, tag 2 the index of the last entry the client has, tag 3 that
// entry's timestamp and tag 4 the largest number of entries wanted. Errors such as an unknown
// logger are reported in tags, so the call itself must succeed for every request sent here.
SrvReply ReadEntries(const ReadOptions& o) {
  SrvRequest request(SG_LOG, LOG_SRV_READ_ENTRIES, kSession);
  if (o.withName) request.Text(1, o.logger);
  if (o.last) request.U32(2, *o.last);
  if (o.stamp) request.U32(3, *o.stamp);
  if (o.max) request.U32(4, *o.max);
  SrvReply reply = SrvSend(request, o.replySize);
  EXPECT_EQ(reply.result, ERR_OK);
  EXPECT_EQ(reply.decodeResult, ERR_OK);
  EXPECT_EQ(reply.header.usServiceGroup, SG_LOG | 0x80);
  return reply;
}

// The error codes (top-level tags 1) and the entries (parents 130) of a reply.
std::vector<RTS_UI32> Errors(const SrvReply& reply) {
  std::vector<RTS_UI32> codes;
  for (const SrvTag& t : reply.tags)
    if (t.id == 1) {
      // The 16-bit code starts two bytes past a multiple of four, so the error tag ends on a
      // 4-byte boundary and the next tag starts aligned.
      EXPECT_EQ(t.offset % 4, 2u);
      codes.push_back(t.U16());
    }
  return codes;
}
std::vector<const SrvTag*> Entries(const SrvReply& reply) {
  std::vector<const SrvTag*> entries;
  for (const SrvTag& t : reply.tags)
    if (t.id == 130) entries.push_back(&t);
  return entries;
}
// The text is the last child of an entry. The entry must have children, since back() on an empty
// vector is undefined.
std::string TextOf(const SrvTag* entry) { return entry->children.back().Text(); }

class LogService : public SrvRuntime {
 protected:
  void SetUp() override {
    // The runtime has to be started before a logger can be added to it for the test.
    Start();
    logger_ = MakeLogger("SrvLog", LT_NORMAL | LT_TIMESTAMP_MS);
  }
  // The access check is a global hook, so it is removed here too, in case a test that set it ends
  // early.
  void TearDown() override { UserMgrSetAccessCheckForTests(nullptr); }
  RTS_HANDLE logger_ = RTS_INVALID_HANDLE;
};

TEST_F(LogService, EntriesThroughTheFilterAreSentAsIndexTimestampNumbersAndText) {
  struct Added {
    RTS_UI32 cls;
    const char* text;
    bool sent;
  } added[] = {
      {LOG_INFO, "info", true},
      {LOG_PRINTF, "printf", false},
      {LOG_WARNING, "warning", true},
      {LOG_COM, "com", false},
      {LOG_ERROR | LOG_USER_NOTIFY, "notify", false},
      {LOG_TIMEREL, "timerel", true},
      {LOG_DEBUG, "debug", true},
      {LOG_EXCEPTION, "exception", true},
      {LOG_ERROR, "error", true},
  };
  // The info number counts every added entry and so matches its ring index, which lets the checks
  // below use one counter for both.
  RTS_UI32 info = 0;
  for (const Added& a : added) ASSERT_EQ(LogAdd(logger_, 0x77, a.cls, 3, info++, "%s", a.text), ERR_OK);

  SrvReply reply = ReadEntries({});
  ASSERT_FALSE(reply.tags.empty());
  EXPECT_EQ(reply.tags.back().id, 1u);
  EXPECT_EQ(Errors(reply), std::vector<RTS_UI32>{ERR_NO_MORE_ENTRIES}) << "the reply ends with ERR_NO_MORE_ENTRIES";
  std::vector<const SrvTag*> entries = Entries(reply);
  // The index counts all entries added and n only those sent, because a filtered entry still
  // occupies a slot. "warning" is the second entry in the reply but carries index 2, and "timerel"
  // is the third with index 5.
  RTS_UI32 index = 0, n = 0;
  for (const Added& a : added) {
    if (a.sent) {
      SCOPED_TRACE(a.text);
      ASSERT_LT(n, entries.size());
      const SrvTag& e = *entries[n++];
      ASSERT_EQ(e.ChildIds(), (std::vector<RTS_UI32>{1, 6, 3, 4}));
      for (const SrvTag& c : e.children) EXPECT_EQ(c.offset % 4, 0u) << "tag " << c.id << " 4-aligned";
      LOG_ENTRY stored;
      ASSERT_EQ(LogGetEntryByIndex(logger_, static_cast<RTS_I32>(index), &stored), ERR_OK);
      EXPECT_EQ(e.children[0].U32(), index);
      EXPECT_EQ(e.children[1].content.size(), 4u);
      // This kind of timestamp is sent as the low 32 bits of the stored 64-bit value.
      EXPECT_EQ(e.children[1].U32(), static_cast<RTS_UI32>(stored.timestamp));
      ASSERT_EQ(e.children[2].content.size(), 16u);
      // The 16 bytes are four 32-bit numbers: component, class, error and info, at offsets 0, 4, 8
      // and 12.
      EXPECT_EQ(e.children[2].U32(0), 0x77u);
      EXPECT_EQ(e.children[2].U32(4), a.cls);
      EXPECT_EQ(e.children[2].U32(8), 3u);
      EXPECT_EQ(e.children[2].U32(12), index);
      const SrvBytes& text = e.children[3].content;
      EXPECT_EQ(e.children[3].Text(), stored.szInfo);
      // The text with its NUL is rounded up to a multiple of four: 7 characters take 8 bytes, 9
      // characters take 12.
      EXPECT_EQ(text.size(), (strlen(stored.szInfo) + 1 + 3) / 4 * 4) << "NUL and zero fill";
      for (size_t i = strlen(stored.szInfo); i < text.size(); i++) EXPECT_EQ(text[i], 0);
    }
    index++;
  }
  EXPECT_EQ(n, entries.size());
  EXPECT_NE(TextOf(entries[2]).find("timerel"), std::string::npos);
}

// Only the high-resolution clock is sent with 8 bytes, the other kinds with 4. A logger without a
// timestamp kind is answered with the same tag as one in milliseconds.
TEST_F(LogService, TheTimestampTagFollowsTheLoggersKind) {
  const struct {
    RTS_UI32 kind;
    RTS_UI32 tag;
    size_t size;
  } cases[] = {
      {LT_TIMESTAMP_RTC, 2, 4}, {LT_TIMESTAMP_RTC_HIGHRES, 9, 8}, {LT_TIMESTAMP_MS, 6, 4},
      {LT_TIMESTAMP_US, 7, 4},  {LT_TIMESTAMP_NS, 8, 4},          {0, 6, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The kind is part of the name so that each case reads its own logger, in which the entry has
    // index 0.
    const std::string name = "Kind" + std::to_string(c.kind);
    RTS_HANDLE h = MakeLogger(name, LT_NORMAL | c.kind);
    ASSERT_EQ(LogAdd(h, 0x77, LOG_INFO, 0, 0, "stamped"), ERR_OK);
    ReadOptions o;
    o.logger = name;
    SrvReply reply = ReadEntries(o);
    std::vector<const SrvTag*> entries = Entries(reply);
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(entries[0]->children.size(), 4u);
    const SrvTag& stamp = entries[0]->children[1];
    EXPECT_EQ(stamp.id, c.tag);
    EXPECT_EQ(stamp.content.size(), c.size);
    LOG_ENTRY stored;
    ASSERT_EQ(LogGetEntryByIndex(h, 0, &stored), ERR_OK);
    EXPECT_EQ(c.size == 8 ? stamp.U64() : stamp.U32(),
              c.size == 8 ? stored.timestamp : static_cast<RTS_UI32>(stored.timestamp));
  }
}

TEST_F(LogService, AClientContinuesAfterItsLastEntry) {
  for (int i = 0; i < 5; i++) ASSERT_EQ(LogAdd(logger_, 0x77, LOG_INFO, 0, 0, "entry %d", i), ERR_OK);
  LOG_ENTRY second;
  ASSERT_EQ(LogGetEntryByIndex(logger_, 1, &second), ERR_OK);
  auto texts = [](const SrvReply& reply) {
    std::vector<std::string> out;
    for (const SrvTag* e : Entries(reply)) out.push_back(TextOf(e));
    return out;
  };
  const std::vector<std::string> after = {"entry 2", "entry 3", "entry 4"};

  ReadOptions o;
  // The client names entry 1 with its correct timestamp, so the answer starts at entry 2.
  o.last = 1;
  o.stamp = static_cast<RTS_UI32>(second.timestamp);
  SrvReply reply = ReadEntries(o);
  EXPECT_EQ(texts(reply), after);
  EXPECT_EQ(Errors(reply), std::vector<RTS_UI32>{ERR_NO_MORE_ENTRIES});

  // A timestamp that does not match is reported with ERR_OVERFLOW ahead of the entries. The answer
  // still continues after the given index and does not go back to the oldest entry.
  o.stamp = static_cast<RTS_UI32>(second.timestamp) + 1;  // the client's entry was overwritten
  reply = ReadEntries(o);
  EXPECT_EQ(reply.tags.front().id, 1u);
  EXPECT_EQ(Errors(reply), (std::vector<RTS_UI32>{ERR_OVERFLOW, ERR_NO_MORE_ENTRIES}));
  EXPECT_EQ(texts(reply), after);

  o.stamp = 0;  // not checked
  // Entry 4 is left out because of the maximum, yet the reply ends with ERR_NO_MORE_ENTRIES. The
  // code marks the end of the reply and does not tell a client that it has read everything.
  o.max = 2;
  reply = ReadEntries(o);
  EXPECT_EQ(texts(reply), (std::vector<std::string>{"entry 2", "entry 3"}));
  EXPECT_EQ(Errors(reply), std::vector<RTS_UI32>{ERR_NO_MORE_ENTRIES});

  // Starting from fresh options also removes the timestamp and the maximum set above.
  o = ReadOptions();
  o.last = 4;  // the newest: nothing new
  EXPECT_TRUE(Entries(ReadEntries(o)).empty());
  o.last = 100000;  // not an index of the ring: from the oldest
  EXPECT_EQ(Entries(ReadEntries(o)).size(), 5u);
}

TEST_F(LogService, AnUnknownLoggerIsAnsweredWithTwoErrorsOnly) {
  ReadOptions o;
  o.logger = "Nope";
  SrvReply reply = ReadEntries(o);
  EXPECT_EQ(SrvTagIds(reply.tags), (std::vector<RTS_UI32>{1, 1}));
  EXPECT_EQ(Errors(reply), (std::vector<RTS_UI32>{ERR_FAILED, ERR_NO_OBJECT}));
  o.withName = false;
  reply = ReadEntries(o);
  // Without a name the first code is ERR_PARAMETER instead of ERR_FAILED, and the second is the
  // same in both cases.
  EXPECT_EQ(Errors(reply), (std::vector<RTS_UI32>{ERR_PARAMETER, ERR_NO_OBJECT}));
  EXPECT_EQ(reply.tags.size(), 2u);
}

TEST_F(LogService, ASmallReplyKeepsRoomPerEntryAndTheRestFollows) {
  // Each text has 124 characters, so the ten together exceed the 600 bytes that the reply size
  // allows for below.
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(LogAdd(logger_, 0x77, LOG_WARNING, 0, 0, "%03d %s", i, std::string(120, 'y').c_str()), ERR_OK);
  std::vector<std::string> seen;
  ReadOptions o;
  o.replySize = 20 + 20 + 600;
  // The limit of ten requests ends the loop even if the service keeps sending entries that do not
  // lead on.
  for (int request = 0; request < 10 && seen.size() < 10; request++) {
    SrvReply reply = ReadEntries(o);
    EXPECT_EQ(Errors(reply), std::vector<RTS_UI32>{ERR_NO_MORE_ENTRIES});
    std::vector<const SrvTag*> entries = Entries(reply);
    ASSERT_FALSE(entries.empty());
    EXPECT_LT(entries.size(), 10u);
    for (const SrvTag* e : entries) seen.push_back(TextOf(e).substr(0, 3));
    // The index of the last entry received goes into the next request. Without it every reply
    // would begin with the same entries again.
    o.last = entries.back()->children[0].U32();
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 10; i++) expected.push_back("00" + std::to_string(i));
  EXPECT_EQ(seen, expected);
}

TEST_F(LogService, ComponentNamesPerRequestedId) {
  SrvRequest request(SG_LOG, LOG_SRV_COMPONENT_NAMES, kSession);
  // The ids are answered one by one in the order of the request, and the unknown one gets an error
  // tag in its place, so a client can match answers to ids by position.
  request.U32(5, CMPID_CmpLog).U32(5, 0x4321).U32(5, CMPID_CmpSrv);
  SrvReply reply = SrvSend(request);
  ASSERT_EQ(SrvTagIds(reply.tags), (std::vector<RTS_UI32>{5, 1, 5}));
  EXPECT_EQ(reply.tags[0].offset % 4, 2u);
  // The name and its NUL take 7 bytes and are filled up to 10. The content starts two bytes past a
  // multiple of four, so 2 + 10 = 12 ends the tag aligned.
  EXPECT_EQ(reply.tags[0].content, (SrvBytes{'C', 'm', 'p', 'L', 'o', 'g', 0, 0, 0, 0}));
  EXPECT_EQ(reply.tags[1].U16(), ERR_NO_OBJECT);
  EXPECT_EQ(reply.tags[2].Text(), "CmpSrv");

  // Room for one name, the error for the next and one more error tag.
  SrvRequest cut(SG_LOG, LOG_SRV_COMPONENT_NAMES, kSession);
  cut.U32(5, CMPID_CmpLog).U32(5, 0x1A).U32(5, 0x4321);
  // The last 20 bytes are used up exactly: 12 for the tag of "CmpLog" and 4 for each of the two
  // errors. An id whose name finds no room does not end the answer, and the id after it is still
  // handled.
  reply = SrvSend(cut, 20 + 20 + 20);
  ASSERT_EQ(SrvTagIds(reply.tags), (std::vector<RTS_UI32>{5, 1, 1}));
  EXPECT_EQ(reply.tags[0].Text(), "CmpLog");
  EXPECT_EQ(reply.tags[1].U16(), ERR_ENTRIES_REMAINING);
  EXPECT_EQ(reply.tags[2].U16(), ERR_NO_OBJECT);
}

TEST_F(LogService, LoggerNamesInCreationOrderAndContinued) {
  MakeLogger("SecondLogger", LT_NORMAL);
  MakeLogger("ThirdLogger", LT_NORMAL);
  // The audit trail's logger exists from CH_INIT3 on.
  const std::vector<std::string> all = {"PlcLog", ".Audit.log", "SrvLog", "SecondLogger", "ThirdLogger"};
  SrvReply reply = SrvSend(SrvRequest(SG_LOG, LOG_SRV_LOGGER_NAMES, kSession));
  ASSERT_EQ(reply.decodeResult, ERR_OK);
  std::vector<std::string> names;
  for (const SrvTag& t : reply.tags) {
    EXPECT_EQ(t.id, 1u);
    EXPECT_EQ(t.offset % 4, 0u);
    names.push_back(t.Text());
  }
  EXPECT_EQ(names, all);
  // One tag, byte for byte: id, 3-byte length field, name, NUL, zero fill.
  EXPECT_EQ(SrvBytes(reply.content.begin(), reply.content.begin() + 12),
            (SrvBytes{0x01, 0x88, 0x80, 0x00, 'P', 'l', 'c', 'L', 'o', 'g', 0, 0}));

  // Room for two names and the error with the logger to continue from.
  names.clear();
  std::optional<RTS_UI32> from;
  for (int request = 0; request < 4 && names.size() < all.size(); request++) {
    SrvRequest next(SG_LOG, LOG_SRV_LOGGER_NAMES, kSession);
    if (from) next.U32(2, *from);
    // 12 bytes hold the tag of "PlcLog", 16 that of ".Audit.log" and 8 the closing error. Longer
    // names later in the list mean that a reply may hold fewer than two.
    reply = SrvSend(next, 20 + 20 + 12 + 16 + 8);
    // Names and errors share tag id 1 in this service, so they are told apart by where their
    // content starts: at a multiple of four for a name, two bytes past it for an error.
    for (const SrvTag& t : reply.tags)
      if (t.offset % 4 == 0) names.push_back(t.Text());
    const SrvTag& last = reply.tags.back();
    if (last.offset % 4 == 2) {
      // The error holds the 16-bit code and, at offset 2, the 32-bit value that the next request
      // sends back in tag 2.
      ASSERT_EQ(last.content.size(), 6u);
      EXPECT_EQ(last.U16(), ERR_ENTRIES_REMAINING);
      from = last.U32(2);
    }
  }
  EXPECT_EQ(names, all);

  // A continuation that names no logger starts from the first.
  SrvRequest stale(SG_LOG, LOG_SRV_LOGGER_NAMES, kSession);
  stale.U32(2, 99);
  EXPECT_EQ(SrvSend(stale).tags.size(), all.size());
}

TEST_F(LogService, ATagLongerThanTheContentIsAnError) {
  SrvRequest request(SG_LOG, LOG_SRV_READ_ENTRIES, kSession);
  request.Text(1, "SrvLog");
  SrvBytes bytes = request.Bytes();
  // The header takes 20 bytes, so byte 20 is the id of the first tag and byte 21 its length.
  bytes.at(21) = 0x7F;  // the name claims 127 bytes
  SrvReply reply = SrvSend(bytes);
  ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
  EXPECT_EQ(reply.tags[0].U16(), ERR_BTAG_BUFFER_OVERRUN);
}

// Refuses only the log's own object. Other objects stay permitted, so a refusal in the reply shows
// that the service asked for this name.
RTS_RESULT RefuseLogger(const char* object, RTS_UI32, USERMGR_RIGHTS) {
  return strcmp(object, LOG_USERMGR_OBJECT) == 0 ? ERR_USERMGMT_SETUP : ERR_OK;
}

TEST_F(LogService, RightsUnknownServicesAndShortRequests) {
  UserMgrSetAccessCheckForTests(RefuseLogger);
  // The same tags are sent to all three services, since a refused request has to be answered
  // identically whatever it contains. The reply names the object and the right that was asked for.
  for (RTS_UI16 service : {1, 2, 3}) {
    SCOPED_TRACE(service);
    SrvRequest request(SG_LOG, service, kSession);
    request.Text(1, "SrvLog").U32(5, CMPID_CmpLog);
    SrvReply reply = SrvSend(request);
    ASSERT_EQ(SrvTagIds(reply.tags), (std::vector<RTS_UI32>{0xFF22, 0xFF23, 0xFF82, 0xFF83}));
    EXPECT_EQ(reply.tags[2].children.at(0).U16(), ERR_USERMGMT_SETUP);
    EXPECT_EQ(reply.tags[3].children.at(0).Text(), LOG_USERMGR_OBJECT);
    EXPECT_EQ(reply.tags[3].children.at(1).U32(), USERMGR_RIGHT_READ);
  }
  // With the refusal removed, the next answer depends on the service number alone.
  UserMgrSetAccessCheckForTests(nullptr);

  SrvReply unknown = SrvSend(SrvRequest(SG_LOG, 4, kSession));
  ASSERT_EQ(SrvTagIds(unknown.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR});
  EXPECT_EQ(unknown.tags[0].U16(), ERR_L7_UNKNOWNCMD);

  SrvRequest request(SG_LOG, LOG_SRV_READ_ENTRIES, kSession);
  request.Text(1, "SrvLog");
  SrvBytes bytes = request.Bytes();
  // The handler is called directly, because the dispatcher turns its result into a reply and this
  // test needs the returned code. The size passed is one byte less than the header announces,
  // while the buffer itself holds the full content.
  SERVICE_HEADER header;
  memcpy(&header, bytes.data(), sizeof(header));
  SrvBuffer content(header.ulContentSize);
  memcpy(content.data(), bytes.data() + 20, header.ulContentSize);
  SrvBuffer reply(256);
  EXPECT_EQ(LogSrvHandler(1, &header, content.data(), header.ulContentSize - 1, reply.data(), reply.size()),
            ERR_PARAMETER);
}

}  // namespace
