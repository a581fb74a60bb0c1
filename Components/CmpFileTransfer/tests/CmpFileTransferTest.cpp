// The file transfer service through the dispatcher, in the runtime as the
// executable starts it: canonical names, paging of listings and uploads at
// every reply size, vetoes of other components, the rights check of every
// service, redirection, handles and the end of sessions.

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpChecksum.h"
#include "CmpDevice.h"
#include "CmpEventMgr.h"
#include "CmpFileTransfer.h"
#include "CmpFileTransferInternal.h"
#include "CmpSrvTestClient.h"
#include "CmpUserMgr.h"

namespace {

// Drives the file transfer service by request and reply. Small builders pack names, words and
// handles into tags, SrvSend delivers them, and StartOf and ResultOf pull the outcome from the
// reply. A transfer begins with a start request, whose handle the data, end and cancel requests
// must then carry. The tests compare the reply with what is on the device afterwards, so a right
// answer with a wrong effect still fails. Callbacks for events and for the access check take their
// orders from variables at namespace scope, which a test sets before it sends. The session id here
// is also the one that the session test reports as deleted.
constexpr RTS_UI32 kSession = 0x1234;

SrvRequest Named(RTS_UI16 service, RTS_UI32 tag, const std::string& name) {
  SrvRequest request(SG_FILE_TRANSFER, service, kSession);
  request.Text(tag, name);
  return request;
}

// Tag 2 carries the crc before the size, the reverse of the parameter order: DownloadStart(name,
// 10) sends the words {0, 10}. The service is a parameter because a resume takes the same layout.
SrvRequest DownloadStart(const std::string& name, RTS_UI32 size, RTS_UI32 crc = 0,
                         RTS_UI16 service = FT_SRV_DOWNLOAD_START) {
  SrvRequest request = Named(service, 1, name);
  const RTS_UI32 words[2] = {crc, size};
  request.Data(2, words, sizeof words);
  return request;
}

// Same layout as a download start, but the second word is the offset to read from instead of a
// size.
SrvRequest UploadStart(const std::string& name, RTS_UI32 crc = 0, RTS_UI32 offset = 0,
                       RTS_UI16 service = FT_SRV_UPLOAD_START) {
  SrvRequest request = Named(service, 1, name);
  const RTS_UI32 words[2] = {crc, offset};
  request.Data(2, words, sizeof words);
  return request;
}

// The tag depends on the service: end and cancel take the handle in tag 7, closing a listing takes
// it in tag 12.
SrvRequest HandleRequest(RTS_UI16 service, RTS_UI32 tag, RTS_UI32 handle) {
  SrvRequest request(SG_FILE_TRANSFER, service, kSession);
  request.U32(tag, handle);
  return request;
}

// The result and handle of a start (parent 132).
struct Begun {
  // Stays in place when the reply has no result child, so an incomplete reply cannot pass for
  // ERR_OK.
  RTS_UI32 result = 0xFFFF;
  RTS_UI32 handle = 0;
};
// Top-level tags other than 132 are skipped, so a user notification ahead of the start answer does
// no harm. A missing child leaves its default.
Begun StartOf(const SrvReply& reply) {
  Begun s;
  for (const SrvTag& t : reply.tags)
    if (t.id == 132) {
      if (const SrvTag* r = t.Child(8)) s.result = r->U16();
      if (const SrvTag* h = t.Child(3)) s.handle = h->U32();
    }
  return s;
}

// The u16 of the top-level tag, 0xFFFF without one.
RTS_UI32 ResultOf(const SrvReply& reply, RTS_UI32 tag = 8) {
  // The first match decides. Services answer under different ids, such as 5 for a data chunk and 7
  // for an end, hence the tag parameter.
  for (const SrvTag& t : reply.tags)
    if (t.id == tag) return t.U16();
  return 0xFFFF;
}

// Runs a whole transfer as start, one data chunk and end, and returns the first result that is not
// ERR_OK. The announced size is separate from the data, so a caller can make the two differ. The
// end cannot be left out: until then the content sits in the temporary file.
RTS_UI32 Download(const std::string& name, const std::string& data, RTS_UI32 size, RTS_UI32 crc = 0) {
  const Begun s = StartOf(SrvSend(DownloadStart(name, size, crc)));
  if (s.result != ERR_OK) return s.result;
  SrvRequest chunk(SG_FILE_TRANSFER, FT_SRV_DOWNLOAD_DATA, kSession);
  // The chunk begins with the 4 raw bytes of the handle, and the file data follows in the same
  // tag.
  std::string content(4, '\0');
  memcpy(content.data(), &s.handle, 4);
  content += data;
  // Tag 6 counts the file data alone. For "abc" tag 5 holds 7 bytes, 4 of handle and 3 of data,
  // and tag 6 says 3.
  chunk.Data(5, content.data(), static_cast<RTS_UI32>(content.size())).U32(6, static_cast<RTS_UI32>(data.size()));
  if (RTS_UI32 r = ResultOf(SrvSend(chunk), 5); r != ERR_OK) return r;
  return ResultOf(SrvSend(HandleRequest(FT_SRV_END, 7, s.handle)), 7);
}

// Starts the runtime with /NAND/ as the file path, so a relative name such as "r/f.txt" and
// "/NAND/r/f.txt" mean the same file. Host and Exists look at the device directly, past the
// service, and take names without the drive.
class FileTransfer : public SrvRuntime {
 protected:
  // Names of the drive are served online within the file path.
  void SetUp() override { Start("[SysFile]\nFilePath=/NAND/\n"); }
  // The access check is set outside the fixture object and would outlive the test. TearDown also
  // runs after a failed ASSERT, so a refusal cannot leak into the next test.
  void TearDown() override { UserMgrSetAccessCheckForTests(nullptr); }
  std::string Host(const std::string& relative) const { return device_.read("NAND/" + relative); }
  // F_OK asks only for existence, so this answers for directories as well as files.
  bool Exists(const std::string& relative) const { return access(device_.host("NAND/" + relative).c_str(), F_OK) == 0; }
};

// Separators of both kinds, repeated slashes, "." segments and a trailing slash fold away. A ".."
// segment is refused even where it would stay inside the tree, as in "a/..", while "..." and "..a"
// are ordinary names because only a segment of exactly two dots counts.
TEST(FileTransferNames, EverySpellingComesToOneCanonicalFormAndParentSegmentsAreRefused) {
  struct Case {
    const char* given;
    const char* canonical;  // null: refused
  } cases[] = {
      {"/NAND/a.txt", "/NAND/a.txt"},
      {"\\NAND\\a.txt", "/NAND/a.txt"},
      {"//NAND///./a.txt/", "/NAND/a.txt"},
      {"./x/./y", "x/y"},
      {".", ""},
      {"/", "/"},
      {"../x", nullptr},
      {"/NAND/../../etc/passwd", nullptr},
      {"a/../../b", nullptr},
      {"a\\..\\b", nullptr},
      {"a/..", nullptr},
      {"...", "..."},
      {"..a/b..", "..a/b.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const std::optional<std::string> form = FtCanonicalName(c.given);
    // Fatal, so that the comparison below never builds a string from a null canonical name.
    ASSERT_EQ(form.has_value(), c.canonical != nullptr);
    if (form) {
      EXPECT_EQ(*form, c.canonical);
    }
  }
  // A placeholder is one segment with a dollar sign at both ends and none between. A separator of
  // either kind inside it disqualifies the name.
  for (const char* name : {"$PlcLogic$", "$a$"}) EXPECT_TRUE(FtIsPlaceholderName(name)) << name;
  for (const char* name : {"$", "$a", "a$", "$a$b$", "$a/b$", "$a\\$", "x$a$"})
    EXPECT_FALSE(FtIsPlaceholderName(name)) << name;
}

// Level -1 sets no limit. The other rows fit one rule: slashes in the path + 2 - extra must not
// exceed the level. For level 2, "a/b" with extra 1 gives 1 + 2 - 1 = 2 and is allowed, while "a/"
// with extra 0 gives 1 + 2 - 0 = 3 and is not.
TEST(FileTransferNames, TheDepthOfTheMirroredTreeFollowsTheLevel) {
  struct Case {
    RTS_I32 level;
    const char* path;
    RTS_I32 extra;
    bool allows;
  } cases[] = {
      {-1, "a/b/c/d/", 0, true}, {0, "", 1, false},  {1, "", 0, false},     {1, "a", 1, true},
      {1, "a/b", 1, false},      {2, "", 0, true},   {2, "a/", 0, false},   {2, "a/b", 1, true},
      {2, "a/b/c", 1, false},    {3, "a/", 0, true}, {3, "a/b/", 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FtDepthAllows(c.level, c.path, c.extra), c.allows) << c.level << " " << c.path << " " << c.extra;
}

TEST_F(FileTransfer, UnknownServicesAnswerTheDispatchersErrorTag) {
  for (RTS_UI16 service : {0, 19, 21, 0xFFFF}) {
    const SrvReply reply = SrvSend(SrvRequest(SG_FILE_TRANSFER, service, kSession));
    // Comparing the whole id list also proves that no tag of the service itself comes along with
    // the error.
    ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{SRV_TAG_ERROR}) << service;
    EXPECT_EQ(reply.tags[0].U16(), ERR_L7_UNKNOWNCMD);
  }
}

TEST_F(FileTransfer, ListingsOfEveryReplySizeBringEachEntryExactlyOnce) {
  std::set<std::string> names;
  for (int i = 0; i < 60; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    // Pads names with 0 to 54 further characters, so entries differ in size and the page boundary
    // falls at a different place for each reply size.
    name.append(static_cast<size_t>(i % 7) * 9, 'x');
    device_.write("NAND/list/" + name, "");
    names.insert(name);
  }
  // Never added to names, so the comparison at the end fails if a listing shows the entry with the
  // leading dot.
  device_.write("NAND/list/.secret", "");
  for (RTS_UI32 replySize : {200u, 250u, 333u, 512u, 1000u, 4096u}) {
    SCOPED_TRACE(replySize);
    // A multiset keeps duplicates, so an entry repeated at a page boundary shows up as well as a
    // lost one.
    std::multiset<std::string> seen;
    std::optional<RTS_UI32> handle;
    for (int page = 0;; ++page) {
      // Stops a listing that keeps reporting remaining entries without moving on. The limit is
      // well above the 60 entries.
      ASSERT_LT(page, 200);
      SrvRequest request = Named(FT_SRV_LIST_DIR, 11, "/NAND/list");
      // The first request has no handle and opens the listing. Later ones repeat the directory and
      // add the handle to continue.
      if (handle) request.U32(12, *handle);
      const SrvReply reply = SrvSend(request, replySize);
      ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{141});
      RTS_UI32 result = 0xFFFF;
      // Forgets the old handle, so each unfinished page has to bring one of its own to pass the
      // check below.
      handle.reset();
      // Names, the continuation handle and the result all come as children of entries with the
      // same id 144, told apart only by their child tags 14, 31 and 8.
      for (const SrvTag& e : reply.tags[0].children) {
        ASSERT_EQ(e.id, 144u);
        if (const SrvTag* n = e.Child(14)) seen.insert(n->Text());
        if (const SrvTag* h = e.Child(31)) handle = h->U32();
        if (const SrvTag* r = e.Child(8)) result = r->U16();
      }
      if (result == ERR_OK) break;
      ASSERT_EQ(result, static_cast<RTS_UI32>(ERR_ENTRIES_REMAINING));
      ASSERT_TRUE(handle.has_value());
    }
    EXPECT_EQ(seen, std::multiset<std::string>(names.begin(), names.end()));
  }
  // A reply without room for the first entry closes the listing.
  const SrvReply reply = SrvSend(Named(FT_SRV_LIST_DIR, 11, "/NAND/list"), 100);
  ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{141});
  ASSERT_EQ(reply.tags[0].ChildIds(), std::vector<RTS_UI32>{144});
  EXPECT_EQ(reply.tags[0].children[0].Child(8)->U16(), ERR_NO_BUFFER);
}

TEST_F(FileTransfer, UploadsOfEveryReplySizeBringTheFileWithItsCrc) {
  std::string data(7777, '\0');
  // The product alone would repeat every 256 bytes. With the shifted index added, the pattern
  // repeats only after 8192 bytes, more than the 7777 used, so a chunk from a wrong offset cannot
  // match throughout.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 5));
  device_.write("NAND/up.bin", data);
  for (RTS_UI32 replySize : {64u, 80u, 100u, 257u, 1024u, 9000u}) {
    SCOPED_TRACE(replySize);
    const Begun s = StartOf(SrvSend(UploadStart("/NAND/up.bin")));
    ASSERT_EQ(s.result, ERR_OK);
    std::string received;
    for (int round = 0;; ++round) {
      // Each round before the last must bring at least one byte, so 7777 bytes finish well within
      // this limit.
      ASSERT_LT(round, 10000);
      SrvRequest request(SG_FILE_TRANSFER, FT_SRV_UPLOAD_DATA, kSession);
      const RTS_UI32 words[2] = {s.handle, 0};
      request.Data(5, words, sizeof words);
      const SrvReply reply = SrvSend(request, replySize);
      ASSERT_GE(reply.tags.size(), 2u);
      ASSERT_EQ(reply.tags[0].id, 6u);
      const RTS_UI32 count = reply.tags[0].U32();
      const SrvTag& chunk = reply.tags[1];
      // The id tells whether more follows: 5 is a chunk with others to come, 7 is the last one.
      ASSERT_TRUE(chunk.id == 5 || chunk.id == 7);
      // The content starts two bytes past a multiple of 4 within the reply, whatever the reply
      // size.
      EXPECT_EQ(chunk.offset % 4, 2u);
      // The tag may hold more than the file data, so only the announced count is appended.
      ASSERT_LE(count, chunk.content.size());
      received.append(reinterpret_cast<const char*>(chunk.content.data()), count);
      // Leaves before the check for progress, so a last chunk without data is accepted.
      if (chunk.id == 7) break;
      ASSERT_GT(count, 0u) << "a reply with room for data carries some";
    }
    EXPECT_EQ(received, data);
    SrvRequest end = HandleRequest(FT_SRV_END, 7, s.handle);
    const RTS_UI32 none[2] = {0, 0};
    // The request sends zeros for checksum and size. The reply's tag 2 must bring the values of
    // the file: crc in the first word, size in the second.
    end.Data(2, none, sizeof none);
    const SrvReply reply = SrvSend(end);
    ASSERT_EQ(SrvTagIds(reply.tags), (std::vector<RTS_UI32>{2, 7}));
    EXPECT_EQ(reply.tags[0].U32(0), CRC32Finish2(CRC32Update2(CRC32Init(), data.data(), 7777)));
    EXPECT_EQ(reply.tags[0].U32(4), 7777u);
  }
}

// ---- Vetoes of other components

CMPID s_denier = 0;
RTS_UI32 s_deniedOperation = 0;
// Vetoes a single operation, the one in s_deniedOperation, and lets other operations and those of
// other components pass. The id of the denier is what the message later shows as a name.
void Deny(EVENT_POST_PARAM* pEventParam) {
  auto* check = static_cast<EVTPARAM_CMCheckOperation*>(pEventParam->pParameter);
  if (check->CmpIdOperation != CMPID_CmpFileTransfer || check->ulOperation != s_deniedOperation) return;
  check->bDenied = 1;
  check->CmpIdDenier = s_denier;
}

TEST_F(FileTransfer, AVetoIsLoggedNamingTheComponentAndAnsweredWithTheUserNotification) {
  device_.write("NAND/v.txt", "keep");
  device_.write("NAND/vdir/x", "");
  // Borrows the id of a real component, so that the service can turn it into the name expected in
  // the messages.
  CMGetCmpId("CmpSettings", &s_denier);
  RTS_HANDLE check = EventOpen(EVT_CM_CheckOperation, CMPID_CM, nullptr);
  ASSERT_NE(check, RTS_INVALID_HANDLE);
  ASSERT_EQ(EventRegisterCallbackFunction(check, Deny, 0), ERR_OK);
  struct Case {
    RTS_UI32 operation;
    std::function<SrvRequest()> request;
    const char* message;
    bool parent;  // the result sits in parent 132
  } cases[] = {
      {FT_OPERATION_DOWNLOAD, [] { return DownloadStart("/NAND/v.txt", 1); },
       "Download file denied by <cmp>CmpSettings</cmp>, <file>file=/NAND/v.txt</file>. Check log message for details.",
       true},
      {FT_OPERATION_UPLOAD, [] { return UploadStart("/NAND/v.txt"); },
       "Upload file denied by <cmp>CmpSettings</cmp>, <file>file=/NAND/v.txt</file>. Check log message for details.",
       true},
      {FT_OPERATION_DELETE_FILE, [] { return Named(FT_SRV_DELETE_FILE, 1, "/NAND/v.txt"); },
       "Delete file denied by <cmp>CmpSettings</cmp>. Check log message for details.", false},
      {FT_OPERATION_RENAME_FILE,
       [] {
         // A rename carries two tags with the same id, and their order decides: the old name
         // first, then the new one.
         SrvRequest r = Named(FT_SRV_RENAME_FILE, 1, "/NAND/v.txt");
         r.Text(1, "/NAND/w.txt");
         return r;
       },
       "Rename file denied by <cmp>CmpSettings</cmp>. Check log message for details.", false},
      {FT_OPERATION_CREATE_DIR, [] { return Named(FT_SRV_CREATE_DIR, 11, "/NAND/newdir"); },
       "Create directory denied by <cmp>CmpSettings</cmp>. Check log message for details.", false},
      {FT_OPERATION_DELETE_DIR, [] { return Named(FT_SRV_DELETE_DIR, 11, "/NAND/vdir"); },
       "Delete directory denied by <cmp>CmpSettings</cmp>. Check log message for details.", false},
      {FT_OPERATION_RENAME_DIR,
       [] {
         SrvRequest r = Named(FT_SRV_RENAME_DIR, 11, "/NAND/vdir");
         r.Text(11, "/NAND/wdir");
         return r;
       },
       "Rename directory denied by <cmp>CmpSettings</cmp>. Check log message for details.", false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.message);
    s_deniedOperation = c.operation;
    const SrvReply reply = SrvSend(c.request());
    ASSERT_GE(reply.tags.size(), 2u);
    const SrvTag& note = reply.tags[0];
    // The notification comes ahead of the result. Its component id is at offset 0, the log class
    // at 4 and the text at 16, prefixed with the component's name and a bar.
    ASSERT_EQ(note.id, SRV_TAG_USER_NOTIFICATION);
    EXPECT_EQ(note.U32(0), CMPID_CmpFileTransfer);
    EXPECT_EQ(note.U32(4), static_cast<RTS_UI32>(LOG_ERROR | LOG_USER_NOTIFY));
    EXPECT_EQ(note.Text(16), std::string("CmpFileTransfer|") + c.message);
    EXPECT_TRUE(CMTestLogContains(c.message));
    EXPECT_EQ(c.parent ? StartOf(reply).result : ResultOf(reply), static_cast<RTS_UI32>(ERR_OPERATION_DENIED));
  }
  s_deniedOperation = 0;
  // Unregistering needs the event handle, so it comes before the close.
  EventUnregisterCallbackFunction(check, Deny);
  EventClose(check);
  // The refused operations must have left the device alone: the file keeps its content, the
  // directory still stands and no new one appeared.
  EXPECT_EQ(Host("v.txt"), "keep");
  EXPECT_TRUE(Exists("vdir/x"));
  EXPECT_FALSE(Exists("newdir"));
}

// ---- Rights

std::string s_refusedObject;
// Matches the object by exact spelling and ignores the rights asked for. A service that checked
// the name as sent, say "/NAND//r/f.txt", would slip past and fail the test.
RTS_RESULT RefuseObject(const char* pszObject, RTS_UI32, USERMGR_RIGHTS) {
  return s_refusedObject == pszObject ? ERR_NO_ACCESS_RIGHTS : ERR_OK;
}

TEST_F(FileTransfer, EveryServiceChecksItsRightOnTheCanonicalObjectAndAnswersTheRefusal) {
  device_.write("NAND/r/f.txt", "data");
  UserMgrSetAccessCheckForTests(RefuseObject);
  struct Case {
    const char* label;
    std::function<SrvRequest()> request;
    const char* object;
    // The check above refuses whatever rights are asked, so this number is proved only through the
    // refusal, which must echo it.
    USERMGR_RIGHTS rights;
  } cases[] = {
      {"info", [] { return Named(FT_SRV_FILE_INFO, 1, "\\NAND\\r\\.\\f.txt"); }, "/NAND/r/f.txt", 1},
      {"info, relative", [] { return Named(FT_SRV_FILE_INFO, 1, "r/f.txt"); }, "/NAND/r/f.txt", 1},
      {"download", [] { return DownloadStart("/NAND//r/f.txt", 1); }, "/NAND/r/f.txt", 10},
      {"upload", [] { return UploadStart("/NAND/r/f.txt/"); }, "/NAND/r/f.txt", 1},
      {"delete", [] { return Named(FT_SRV_DELETE_FILE, 1, "/NAND/r/./f.txt"); }, "/NAND/r/f.txt", 10},
      {"rename",
       [] {
         SrvRequest r = Named(FT_SRV_RENAME_FILE, 1, "/NAND/r/f.txt");
         r.Text(1, "/NAND/r/g.txt");
         return r;
       },
       "/NAND/r/f.txt", 2},
      {"list", [] { return Named(FT_SRV_LIST_DIR, 11, "/NAND/r/"); }, "/NAND/r", 1},
      {"mkdir", [] { return Named(FT_SRV_CREATE_DIR, 11, "r/sub"); }, "/NAND/r/sub", 10},
      {"rmdir", [] { return Named(FT_SRV_DELETE_DIR, 11, "/NAND/r"); }, "/NAND/r", 10},
      {"rename dir",
       [] {
         // The source does not exist here and the refused object is the target, so the right on
         // the new name must be checked before a missing source is reported.
         SrvRequest r = Named(FT_SRV_RENAME_DIR, 11, "/NAND/q");
         r.Text(11, "/NAND/r");
         return r;
       },
       "/NAND/r", 2},
      // The file would move along with its directory, away from its object.
      {"rename dir above",
       [] {
         SrvRequest r = Named(FT_SRV_RENAME_DIR, 11, "/NAND/r");
         r.Text(11, "/NAND/s");
         return r;
       },
       "/NAND/r/f.txt", 2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    s_refusedObject = c.object;
    const SrvReply reply = SrvSend(c.request());
    // A session of the device service with legacy credentials gets the long
    // tags with a fresh login challenge ahead of the refusal.
    ASSERT_EQ(SrvTagIds(reply.tags), (std::vector<RTS_UI32>{USERMGR_TAG_CRED_TYPE_LONG, USERMGR_TAG_CHALLENGE_LONG,
                                                            USERMGR_TAG_DENIED_RESULT_LONG,
                                                            USERMGR_TAG_DENIED_OBJECT_LONG}))
        << "the access-denied answer replaces the result";
    // The third tag holds the result of the check. The fourth holds the canonical object name and
    // then the rights.
    EXPECT_EQ(reply.tags[2].children[0].U16(), ERR_NO_ACCESS_RIGHTS);
    EXPECT_EQ(reply.tags[3].children[0].Text(), c.object);
    EXPECT_EQ(reply.tags[3].children[1].U32(), c.rights);
  }
  EXPECT_EQ(Host("r/f.txt"), "data");
  EXPECT_FALSE(Exists("r/sub"));
  EXPECT_FALSE(Exists("s"));
}

// ---- Events and sessions

std::string s_replacement;
// Hands out a pointer into s_replacement, so that string must stay unchanged while a request is
// being served. An empty one leaves the parameter as it came.
void Redirect(EVENT_POST_PARAM* pEventParam) {
  auto* p = static_cast<EVTPARAM_FileTransferRedirect*>(pEventParam->pParameter);
  if (!s_replacement.empty()) p->pszReplacement = s_replacement.c_str();
}

TEST_F(FileTransfer, ARedirectionTakesTheTransferToTheOtherFileWithinTheSameRules) {
  RTS_HANDLE redirect = EventOpen(EVT_FileTransferRedirect, CMPID_CmpFileTransfer, nullptr);
  ASSERT_EQ(EventRegisterCallbackFunction(redirect, Redirect, 0), ERR_OK);
  s_replacement = "/NAND/other.txt";
  EXPECT_EQ(Download("/NAND/asked.txt", "abc", 3), static_cast<RTS_UI32>(ERR_OK));
  EXPECT_EQ(Host("other.txt"), "abc");
  EXPECT_FALSE(Exists("asked.txt"));
  // A replacement goes through the same name rules as a client's name, and the ".." in it makes
  // the start answer a denied operation.
  s_replacement = "/NAND/../escape.txt";
  EXPECT_EQ(StartOf(SrvSend(DownloadStart("/NAND/asked.txt", 1))).result, static_cast<RTS_UI32>(ERR_OPERATION_DENIED));
  s_replacement.clear();
  EventUnregisterCallbackFunction(redirect, Redirect);
  EventClose(redirect);
}

TEST_F(FileTransfer, TheEndOfASessionReleasesItsHandlesAndKeepsTheTemporaryFile) {
  // No data is sent: the start alone creates the temporary file, and the transfer stays open.
  const Begun s = StartOf(SrvSend(DownloadStart("/NAND/s.bin", 10)));
  ASSERT_EQ(s.result, ERR_OK);
  ASSERT_TRUE(Exists("s.bin.tmp"));
  RTS_HANDLE deleted = EventOpen(EVT_DevSessionDeleted, CMPID_CmpDevice, nullptr);
  // Posts the event by hand in place of a real logoff. The session id must be the one the requests
  // were sent with, since the handles belong to it.
  EVTPARAM_DevSessionDeleted param = {1, kSession, 0};
  EventPostArgs(deleted, EVTPARAMID_DevSessionDeleted, EVTVERSION_DevSessionDeleted, &param);
  EventClose(deleted);
  EXPECT_EQ(ResultOf(SrvSend(HandleRequest(FT_SRV_END, 7, s.handle)), 7), static_cast<RTS_UI32>(ERR_PARAMETER));
  EXPECT_TRUE(Exists("s.bin.tmp"));
}

TEST_F(FileTransfer, ForgedAndStaleHandlesAnswerParameter) {
  // With size 0 the transfer is complete without a data chunk, so the end succeeds at once and
  // leaves a stale handle.
  const Begun s = StartOf(SrvSend(DownloadStart("/NAND/h.bin", 0)));
  ASSERT_EQ(s.result, ERR_OK);
  EXPECT_EQ(ResultOf(SrvSend(HandleRequest(FT_SRV_END, 7, s.handle)), 7), static_cast<RTS_UI32>(ERR_OK));
  // The closed handle, its neighbour, the same one with bit 16 flipped, zero and all ones. Each is
  // tried with three services, and closing a listing answers in tag 8 instead of 7.
  for (RTS_UI32 handle : {s.handle, s.handle + 1, s.handle ^ 0x10000u, 0u, 0xFFFFFFFFu}) {
    EXPECT_EQ(ResultOf(SrvSend(HandleRequest(FT_SRV_END, 7, handle)), 7), static_cast<RTS_UI32>(ERR_PARAMETER));
    EXPECT_EQ(ResultOf(SrvSend(HandleRequest(FT_SRV_CANCEL, 7, handle)), 7), static_cast<RTS_UI32>(ERR_PARAMETER));
    EXPECT_EQ(ResultOf(SrvSend(HandleRequest(FT_SRV_CLOSE_LIST, 12, handle))), static_cast<RTS_UI32>(ERR_PARAMETER));
  }
  // A new record in the same slot gets another handle.
  const Begun again = StartOf(SrvSend(DownloadStart("/NAND/h2.bin", 0)));
  ASSERT_EQ(again.result, ERR_OK);
  EXPECT_NE(again.handle, s.handle);
  // The old handle must not end the new transfer. The cancel that follows succeeds only if the
  // record survived this attempt.
  EXPECT_EQ(ResultOf(SrvSend(HandleRequest(FT_SRV_END, 7, s.handle)), 7), static_cast<RTS_UI32>(ERR_PARAMETER));
  EXPECT_EQ(ResultOf(SrvSend(HandleRequest(FT_SRV_CANCEL, 7, again.handle)), 7), static_cast<RTS_UI32>(ERR_OK));
}

TEST_F(FileTransfer, ADownloadEndReplacesTheOldFileInOneStep) {
  device_.write("NAND/cfg.txt", "old content");
  // The announced crc is 0, and the end still accepts the content.
  EXPECT_EQ(Download("/NAND/cfg.txt", "new", 3, 0), static_cast<RTS_UI32>(ERR_OK));
  EXPECT_EQ(Host("cfg.txt"), "new");
  EXPECT_FALSE(Exists("cfg.txt.tmp"));
  EXPECT_FALSE(Exists("cfg.txt.bak"));
}

TEST_F(FileTransfer, NamesWhoseTemporaryFormWouldNotFitAreRefusedNeverCut) {
  // The temporary and backup names add 4 bytes; with the terminator they fit
  // FT_MAX_NAME bytes.
  const size_t longest = FT_MAX_NAME - 1 - 4;
  // The prefix "/NAND/" takes 6 bytes, so the full name has exactly the longest allowed length.
  const std::string fits = "/NAND/" + std::string(longest - 6, 'n');
  const Begun s = StartOf(SrvSend(DownloadStart(fits, 0)));
  ASSERT_EQ(s.result, ERR_OK);
  EXPECT_EQ(ResultOf(SrvSend(HandleRequest(FT_SRV_END, 7, s.handle)), 7), static_cast<RTS_UI32>(ERR_OK));
  EXPECT_TRUE(Exists(fits.substr(6)));
  // A longer name whose first 252 bytes with ".tmp" name another file.
  const std::string longer = fits + "nnnnn";
  // Takes bytes 6 to 251 of the longer name, which leaves out the drive. A service that cut the
  // name instead of refusing it would hit this file.
  const std::string other = longer.substr(6, 252 - 6) + ".tmp";
  device_.write("NAND/" + other, "other file");
  for (RTS_UI16 service : {FT_SRV_DOWNLOAD_START, FT_SRV_DOWNLOAD_RESUME})
    EXPECT_EQ(StartOf(SrvSend(DownloadStart(longer, 0, 0, service))).result, static_cast<RTS_UI32>(ERR_PARAMETER));
  EXPECT_EQ(StartOf(SrvSend(UploadStart(longer))).result, static_cast<RTS_UI32>(ERR_PARAMETER));
  EXPECT_EQ(Host(other), "other file");
}

}  // namespace

namespace {

// Looks the object up and gives the handle straight back, since each successful lookup has to be
// paired with a release.
bool HasObject(const std::string& path) {
  RTS_RESULT result = ERR_OK;
  RTS_HANDLE h = UserMgrObjectGetHandle(path.c_str(), &result);
  if (h == RTS_INVALID_HANDLE) return false;
  UserMgrObjectReleaseHandle(h);
  return true;
}

// Creates the directories before Start, because the tree present at startup is what gets mirrored
// into objects. Writing an empty file x creates the directories above it.
class FileObjects : public SrvRuntime {
 protected:
  void SetUp() override {
    for (const char* dir : {"NAND/a/b/c/x", "NAND/skip/inner/x", "NAND/.hid/x", "NAND/top/x"}) device_.write(dir, "");
    Start("[SysFile]\nFilePath=/NAND/\n[CmpFileTransfer]\nUserMgrDirEndpoint=skip\n");
  }
};

// Objects reach two levels below the drive: /NAND/a/b has one, /NAND/a/b/c has none. The
// configured endpoint "skip" gets an object itself but nothing beneath it does, and the hidden
// directory gets none.
TEST_F(FileObjects, TheTreeIsMirroredToItsLevelAndDirectoriesCreatedOnlineGetObjects) {
  struct Case {
    const char* object;
    bool exists;
  } mirrored[] = {
      {"/", true},
      {"/NAND", true},
      {"/NAND/a", true},
      {"/NAND/a/b", true},
      {"/NAND/a/b/c", false},
      {"/NAND/skip", true},
      {"/NAND/skip/inner", false},
      {"/NAND/.hid", false},
      {"/NAND/top", true},
  };
  for (const Case& c : mirrored) EXPECT_EQ(HasObject(c.object), c.exists) << c.object;

  // Creation succeeds in every row, with or without an object. "deeper" lies a third level down.
  // "skipped" is as shallow as "new", but its name begins with the configured endpoint "skip".
  struct Created {
    const char* name;
    const char* object;
    bool exists;
  } created[] = {
      {"/NAND/new", "/NAND/new", true},
      {"top/sub", "/NAND/top/sub", true},
      {"/NAND/top/sub/deeper", "/NAND/top/sub/deeper", false},
      {"/NAND/skipped", "/NAND/skipped", false},
  };
  for (const Created& c : created) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ResultOf(SrvSend(Named(FT_SRV_CREATE_DIR, 11, c.name))), static_cast<RTS_UI32>(ERR_OK));
    EXPECT_EQ(HasObject(c.object), c.exists);
  }
  // A rename moves the object, a delete removes it.
  SrvRequest rename = Named(FT_SRV_RENAME_DIR, 11, "/NAND/new");
  rename.Text(11, "/NAND/renamed");
  ASSERT_EQ(ResultOf(SrvSend(rename)), static_cast<RTS_UI32>(ERR_OK));
  EXPECT_FALSE(HasObject("/NAND/new"));
  EXPECT_TRUE(HasObject("/NAND/renamed"));
  ASSERT_EQ(ResultOf(SrvSend(Named(FT_SRV_DELETE_DIR, 11, "renamed"))), static_cast<RTS_UI32>(ERR_OK));
  EXPECT_FALSE(HasObject("/NAND/renamed"));
}

}  // namespace

namespace {

std::vector<std::pair<std::string, RTS_UI32>> s_notifications;
// Copies the text, so the record does not depend on the event's parameter after the callback
// returns.
void Notified(EVENT_POST_PARAM* pEventParam) {
  auto* p = static_cast<EVTPARAM_FileTransferClientNotification*>(pEventParam->pParameter);
  s_notifications.emplace_back(p->pszText, p->ulKind);
}

TEST_F(FileTransfer, FileInformationOfADownloadInProgressAnswersForItsTemporaryFile) {
  const Begun s = StartOf(SrvSend(DownloadStart("/NAND/part.bin", 10)));
  ASSERT_EQ(s.result, ERR_OK);
  SrvRequest chunk(SG_FILE_TRANSFER, FT_SRV_DOWNLOAD_DATA, kSession);
  const char content[] = "\0\0\0\0hello";
  // The length must be given, because the text starts with null bytes. It holds 9 bytes without
  // the terminator: 4 for the handle and 5 of data.
  std::string data(content, sizeof content - 1);
  memcpy(data.data(), &s.handle, 4);
  chunk.Data(5, data.data(), static_cast<RTS_UI32>(data.size())).U32(6, 5);
  ASSERT_EQ(ResultOf(SrvSend(chunk), 5), static_cast<RTS_UI32>(ERR_OK));
  // More bytes announced than the tag holds (with its fill to 4) write nothing.
  SrvRequest more(SG_FILE_TRANSFER, FT_SRV_DOWNLOAD_DATA, kSession);
  // The 9 bytes of the tag fill up to 12, which leaves 8 after the handle, so a count of 9 is
  // beyond even the fill.
  more.Data(5, data.data(), static_cast<RTS_UI32>(data.size())).U32(6, 9);
  EXPECT_EQ(ResultOf(SrvSend(more), 5), static_cast<RTS_UI32>(ERR_PARAMETER));

  const SrvReply reply = SrvSend(Named(FT_SRV_FILE_INFO, 1, "/NAND/part.bin"));
  ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{129});
  ASSERT_EQ(reply.tags[0].ChildIds(), (std::vector<RTS_UI32>{2, 1, 8}));
  // Crc and size cover the five bytes received, not the 10 announced, which also shows that the
  // refused chunk added nothing.
  EXPECT_EQ(reply.tags[0].children[0].U32(0), CRC32Finish2(CRC32Update2(CRC32Init(), "hello", 5)));
  EXPECT_EQ(reply.tags[0].children[0].U32(4), 5u);
  EXPECT_EQ(reply.tags[0].children[2].U16(), ERR_OK);
  const SrvReply none = SrvSend(Named(FT_SRV_FILE_INFO, 1, "/NAND/none.bin"));
  ASSERT_EQ(SrvTagIds(none.tags), std::vector<RTS_UI32>{129});
  // Without a file the answer holds the result alone, with no crc, size or name.
  EXPECT_EQ(none.tags[0].ChildIds(), std::vector<RTS_UI32>{8});
  EXPECT_EQ(none.tags[0].children[0].U16(), ERR_NO_OBJECT);
}

TEST_F(FileTransfer, AClientNotificationWithTextAndAKindOfOneToFifteenIsPosted) {
  RTS_HANDLE event = EventOpen(EVT_FileTransferClientNotification, CMPID_CmpFileTransfer, nullptr);
  ASSERT_EQ(EventRegisterCallbackFunction(event, Notified, 0), ERR_OK);
  struct Case {
    // An empty optional leaves the tag out of the request, which is a different case from sending
    // 0.
    std::optional<RTS_UI32> kind;
    std::optional<std::string> text;
    RTS_UI32 result;
  } cases[] = {
      {1, "first", ERR_OK},
      {15, "last", ERR_OK},
      {0, "zero", ERR_PARAMETER},
      {16, "above", ERR_PARAMETER},
      {std::nullopt, "no kind", ERR_PARAMETER},
      {3, std::nullopt, ERR_PARAMETER},
  };
  for (const Case& c : cases) {
    SrvRequest request(SG_FILE_TRANSFER, FT_SRV_CLIENT_NOTIFICATION, kSession);
    if (c.kind) request.U32(4, *c.kind);
    if (c.text) request.Text(14, *c.text);
    EXPECT_EQ(ResultOf(SrvSend(request)), c.result) << c.text.value_or("-");
  }
  // Only the two accepted requests reached the callback, in the order sent. The refused ones
  // posted nothing.
  EXPECT_EQ(s_notifications, (std::vector<std::pair<std::string, RTS_UI32>>{{"first", 1}, {"last", 15}}));
  EventUnregisterCallbackFunction(event, Notified);
  EventClose(event);
}

}  // namespace

namespace {

// A placeholder directory directly in the file path gets 3, one further down gets 1. A plain
// directory gets 0, and so does a file, even if its name has the placeholder form.
TEST_F(FileTransfer, ListedEntriesCarryTheirPlaceholderFlags) {
  device_.write("NAND/$ph$/x", "");
  device_.write("NAND/plain/x", "");
  device_.write("NAND/$file$", "");
  device_.write("NAND/sub/$deep$/x", "");
  struct Case {
    const char* directory;
    const char* entry;
    RTS_UI32 flags;
  } cases[] = {
      // "$ph$" names the directory "ph" of the file path, inside the listed one.
      {"", "$ph$", 3},
      {"", "plain", 0},
      {"", "$file$", 0},
      {"/NAND/sub", "$deep$", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    SrvRequest request(SG_FILE_TRANSFER, FT_SRV_LIST_DIR, kSession);
    // Without a directory tag the service lists the file path itself.
    if (c.directory[0] != '\0') request.Text(11, c.directory);
    // Large enough for the few entries to fit one page, since no continuation handle is followed
    // here.
    const SrvReply reply = SrvSend(request, 8000);
    ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{141});
    std::optional<RTS_UI32> flags;
    for (const SrvTag& e : reply.tags[0].children)
      if (const SrvTag* n = e.Child(14); n != nullptr && n->Text() == c.entry) flags = e.Child(17)->U32();
    // The optional tells an entry missing from the listing apart from one listed with flags 0.
    ASSERT_TRUE(flags.has_value());
    EXPECT_EQ(*flags, c.flags);
  }
}

}  // namespace
