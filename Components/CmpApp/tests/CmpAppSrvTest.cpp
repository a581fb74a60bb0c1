// The application service group in the runtime's own component table, with
// requests handed to the dispatcher as a channel hands them: refusals by
// rights, by the read/write client, by the operating mode and by the
// application manager's events; a reply that does not fit; a delete whose
// exit is refused; the results of the dispatcher online and in a replay; the
// logged-in lookup; a login whose session ends meanwhile; the login request's
// tags; safe mode; and requests of several channels at once.
#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include "AppTestRuntime.h"
#include "CmpAppSrv.h"
#include "CmpSrvTestClient.h"
#include "Eventually.h"
#include "TagTree.h"

namespace {

constexpr RTS_UI32 kSession = 0x1234;  // a programming system on channel 1
constexpr RTS_UI32 kOther = 0x5678;    // another one on channel 2
constexpr RTS_UI32 kOtherChannel = 2;
// The helpers answer this when a reply does not have the expected form, so a comparison with a
// real result code fails instead of reading a wrong tag.
constexpr RTS_UI16 kNoCode = 0xFFFF;

// Starts a request to the application service group. The session goes into the header, so a test
// can speak for either client.
SrvRequest Group2(RTS_UI16 service, RTS_UI32 session = kSession) {
  return SrvRequest(SG_APPLICATION, service, session);
}
// The names are nested in one application tag, and the parent's name is added only when one is
// given. End closes the nesting and must come before Bytes.
SrvBytes CreateRequest(const std::string& name, const std::string& parent = "", RTS_UI32 session = kSession) {
  SrvRequest r = Group2(APP_SRV_CREATE_APP, session);
  r.Parent(APP_TAG_APP).Text(APP_TAG_APP_NAME, name);
  if (!parent.empty()) r.Text(APP_TAG_APP_PARENT, parent);
  r.End();
  return r.Bytes();
}
SrvBytes DeleteRequest(const std::string& name, RTS_UI32 session = kSession) {
  SrvRequest r = Group2(APP_SRV_DELETE_APP, session);
  r.Parent(APP_TAG_APP).Text(APP_TAG_APP_NAME, name).End();
  return r.Bytes();
}
// Unlike create and delete, the login carries its name tag at the top level, without a parent tag.
SrvBytes LoginRequest(const std::string& name, RTS_UI32 session = kSession) {
  SrvRequest r = Group2(APP_SRV_LOGIN, session);
  r.Text(APP_TAG_LOGIN_NAME, name);
  return r.Bytes();
}

// Accepts the error tag only if it is the whole reply, so a leftover of a half-written answer
// counts as a mismatch.
RTS_UI16 ErrorTag(const SrvReply& reply) {
  return reply.tags.size() == 1 && reply.tags[0].id == SRV_TAG_ERROR ? reply.tags[0].U16() : kNoCode;
}
RTS_UI16 CreateCode(const SrvReply& reply) {
  return reply.tags.size() == 1 && reply.tags[0].id == APP_TAG_CREATE_RESULT ? reply.tags[0].U16() : kNoCode;
}
// A delete is answered inside an application tag: the code is a child of it, not a tag of its own
// as with the create.
RTS_UI16 DeleteCode(const SrvReply& reply) {
  if (reply.tags.size() != 1 || reply.tags[0].id != APP_TAG_APP) return kNoCode;
  const SrvTag* code = reply.tags[0].Child(APP_TAG_APP_RESULT);
  return code != nullptr ? code->U16() : kNoCode;
}
// The result of each login answer and, on success, its application session
// id.
struct Answer {
  RTS_UI16 code;
  RTS_UI32 appSession;
};
// Collects the answers in reply order and passes over other tags. A result holds the 16-bit code
// at byte 0 and, on success, the session id at byte 2; a failed login gets 0 as its id.
std::vector<Answer> LoginAnswers(const SrvReply& reply) {
  std::vector<Answer> answers;
  for (const SrvTag& t : reply.tags) {
    const SrvTag* result = t.id == APP_TAG_LOGIN_REPLY ? t.Child(APP_TAG_LOGIN_RESULT) : nullptr;
    if (result == nullptr) continue;
    const RTS_UI16 code = result->U16();
    answers.push_back({code, code == ERR_OK ? result->U32(2) : 0});
  }
  return answers;
}

// Looks at the newest entry only, so it has to be called before another request writes one. The
// text is compared at its end, which lets the entry carry something in front. On a mismatch the
// actual entry is reported, since a bare false would not show it.
bool AuditedLast(const char* text, RTS_UI32 cls, RTS_UI32 errorId) {
  const std::vector<LOG_ENTRY> entries = AppAuditEntries();
  if (entries.empty()) return false;
  const LOG_ENTRY& e = entries.back();
  const bool matches = std::string(e.szInfo).ends_with(text) && e.iClassId == cls && e.iErrorId == errorId &&
                       e.CmpId == CMPID_CmpApp && e.iInfoId == 0;
  if (!matches)
    ADD_FAILURE() << "last audit entry: " << e.szInfo << " (class " << e.iClassId << ", error " << e.iErrorId << ")";
  return matches;
}

// The rights checks asked for and the object to refuse.
std::vector<std::pair<std::string, USERMGR_RIGHTS>> s_asked;
// Holds the full name of one object, or * to refuse them all.
std::string s_refused;
// Each question is recorded before it is answered, so the list also shows the refused ones and the
// order in which they were asked.
RTS_RESULT Check(const char* pszObject, RTS_UI32, USERMGR_RIGHTS rights) {
  s_asked.emplace_back(pszObject, rights);
  return s_refused == "*" || s_refused == pszObject ? ERR_NO_ACCESS_RIGHTS : ERR_OK;
}

// A refusal on every post of an event of the application manager, while set.
std::atomic<bool> s_refuse{false};
// Sets the refusal in the event's own parameter, where the poster reads it afterwards. The cast
// fits only the stop event, so this must not be registered for another one.
void RefuseStop(EVENT_POST_PARAM* p) {
  if (s_refuse) static_cast<EVTPARAM_CmpApp_StopAllowed*>(p->pParameter)->bRefuse = 1;
}
void RefuseDelete(EVENT_POST_PARAM* p) {
  if (s_refuse) static_cast<EVTPARAM_CmpApp_DeleteAllowed*>(p->pParameter)->bRefuse = 1;
}

class AppService : public SrvRuntime {
 protected:
  // These variables live outside the fixture and would otherwise carry over from one test to the
  // next.
  void SetUp() override {
    s_asked.clear();
    s_refused.clear();
    s_refuse = false;
  }
  // Runs even after a fatal assertion, so the next test does not start with this check still
  // installed.
  void TearDown() override { UserMgrSetAccessCheckForTests(nullptr); }
  // Puts the common application settings in front of the test's own section.
  void Start(const std::string& config = "") { SrvRuntime::Start(std::string(kAppTestConfig) + config); }

  // Creates the application through the service, as a client does, then looks up its record. The
  // result may be null, so callers assert it before use.
  APPLICATION* Created(const std::string& name) {
    EXPECT_EQ(CreateCode(SrvSend(CreateRequest(name))), ERR_OK) << name;
    return AppFindApplicationByName(name.c_str(), nullptr);
  }
  // Logs in and returns the application session id, which a later logout or lookup needs. It is 0
  // if the login failed.
  RTS_UI32 LoggedIn(const std::string& name, RTS_UI32 session = kSession, RTS_UI32 channel = 1) {
    const std::vector<Answer> answers = LoginAnswers(SrvSend(LoginRequest(name, session), 4096, channel));
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.empty() ? kNoCode : answers[0].code, ERR_OK) << name;
    return answers.empty() ? 0 : answers[0].appSession;
  }
  // A session of the device service whose client has that type.
  void OpenSession(RTS_UI32 session, RTS_UI32 channel, RTS_UI32 clientType) {
    ASSERT_EQ(DevOpenSessionForTests(static_cast<RTS_UI16>(channel), session), ERR_OK);
    SESSION_INFO* info = SessInfoGetBySessionId(session, nullptr);
    ASSERT_NE(info, nullptr);
    // The type is written into the live session record, because the read/write client check
    // decides by it.
    info->ulClientType = clientType;
  }
  // The count stays 0 if the query fails.
  RTS_UI32 Logins(APPLICATION* app) {
    RTS_UI32 count = 0;
    AppGetNumOfActiveSessions(app, &count);
    return count;
  }
  // A boot project file of the application in its directory.
  std::string BootprojectFile(const char* name) {
    char path[256];
    EXPECT_EQ(AppBuildFilePath(path, sizeof path, SysFileGetPlcLogicPrefix(), name, ".app"), ERR_OK);
    return path;
  }
  // An empty file is enough, since the tests only ask whether it still exists.
  void WriteFile(const std::string& path) {
    RTS_HANDLE h = SysFileOpen(path.c_str(), AM_WRITE, nullptr);
    ASSERT_NE(h, RTS_INVALID_HANDLE) << path;
    SysFileClose(h);
  }
  // The size itself is ignored; the result code tells whether the file was found.
  bool FileExists(const std::string& path) {
    RTS_RESULT result = ERR_FAILED;
    SysFileGetSize(path.c_str(), &result);
    return result == ERR_OK;
  }
};

TEST_F(AppService, ARefusedRightIsAnsweredWithTheAccessDenialAndAuditedAsARefusal) {
  Start();
  APPLICATION* demo = Created("Demo");
  ASSERT_NE(demo, nullptr);
  UserMgrSetAccessCheckForTests(Check);
  // In the second row the parent's right is refused while the audit names the child. The audit
  // carries error 1 for create and delete, but the access error itself for the login.
  const struct {
    const char* what;
    SrvBytes request;
    const char* refused;
    USERMGR_RIGHTS rights;
    const char* audit;
    RTS_UI32 errorId;
  } cases[] = {
      {"create", CreateRequest("New"), "Device.PlcLogic.New", USERMGR_RIGHT_EXECUTE,
       "App [New] Create for Download failed: no rights", 1},
      {"create under a parent", CreateRequest("Child", "Demo"), "Device.PlcLogic.Demo", USERMGR_RIGHT_EXECUTE,
       "App [Child] Create for Download failed: no rights", 1},
      {"delete", DeleteRequest("Demo"), "Device.PlcLogic.Demo", USERMGR_RIGHT_EXECUTE,
       "App [Demo] Delete failed: no rights", 1},
      {"login", LoginRequest("Demo"), "Device.PlcLogic.Demo", USERMGR_RIGHT_READ, "App [Demo] Login failed: no rights",
       ERR_NO_ACCESS_RIGHTS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Naming one object lets the other rights pass, so the create under a parent fails at the
    // parent and not at the child.
    s_refused = c.refused;
    s_asked.clear();
    const SrvReply reply = SrvSend(c.request);
    // The order matters: the checks below read the denied result at index 2 and the denied object
    // at index 3.
    ASSERT_EQ(SrvTagIds(reply.tags),
              (std::vector<RTS_UI32>{USERMGR_TAG_CRED_TYPE_LONG, USERMGR_TAG_CHALLENGE_LONG,
                                     USERMGR_TAG_DENIED_RESULT_LONG, USERMGR_TAG_DENIED_OBJECT_LONG}));
    EXPECT_EQ(reply.tags[2].Child(USERMGR_TAG_RESULT)->U16(), ERR_NO_ACCESS_RIGHTS);
    EXPECT_EQ(reply.tags[3].Child(USERMGR_TAG_OBJECT)->Text(), c.refused);
    EXPECT_EQ(reply.tags[3].Child(USERMGR_TAG_RIGHTS)->U32(), c.rights);
    EXPECT_TRUE(AuditedLast(c.audit, LOG_ERROR, c.errorId));
    EXPECT_EQ(AppGetNumOfApplications(), 1) << "nothing created, nothing deleted";
    EXPECT_EQ(Logins(demo), 0u);
  }
  // The create asks for the parent's right first, then the new one's.
  s_refused.clear();
  s_asked.clear();
  EXPECT_EQ(CreateCode(SrvSend(CreateRequest("Child", "Demo"))), ERR_OK);
  // Both objects are asked for the execute right, and each just once.
  EXPECT_EQ(s_asked, (decltype(s_asked){{"Device.PlcLogic.Demo", USERMGR_RIGHT_EXECUTE},
                                        {"Device.PlcLogic.Child", USERMGR_RIGHT_EXECUTE}}));
}

TEST_F(AppService, AnotherProgrammingSystemNeitherDeletesNorReplacesTheApplicationOfTheReadWriteClient) {
  Start();
  APPLICATION* demo = Created("Demo");
  ASSERT_NE(demo, nullptr);
  // This login makes kSession the read/write client, which the next assertion confirms.
  const RTS_UI32 held = LoggedIn("Demo");
  ASSERT_EQ(demo->ulRWClientSession, kSession);
  // The client type matters: a session that is no programming system would not be refused.
  OpenSession(kOther, kOtherChannel, SESSINFO_CLIENT_PROGRAMMING_SYSTEM_OLD);

  // A create with an existing name would replace the application, so it has to be refused just
  // like the delete.
  for (const SrvBytes& request : {DeleteRequest("Demo", kOther), CreateRequest("Demo", "", kOther)}) {
    const SrvReply reply = SrvSend(request, 4096, kOtherChannel);
    EXPECT_EQ(ErrorTag(reply), ERR_APPLICATION_LOCKED);
    // The placement of the tag is checked as well as its value: its offset is two past a multiple
    // of four.
    EXPECT_EQ(reply.tags[0].offset % 4, 2u);
    EXPECT_EQ(AppFindApplicationByName("Demo", nullptr), demo) << "the same record stays";
    EXPECT_EQ(Logins(demo), 1u);
  }
  // The create was the last request of the loop, so the newest entry is its own.
  EXPECT_TRUE(AuditedLast("App [Demo] Create for Download failed: no RWClient", LOG_ERROR, ERR_APPLICATION_LOCKED));

  // Once the holder logged out, the other one may.
  SrvRequest logout = Group2(APP_SRV_LOGOUT);
  logout.U32(APP_TAG_LOGOUT_SESSION, held);
  ASSERT_EQ(SrvTagIds(SrvSend(logout).tags), std::vector<RTS_UI32>{APP_TAG_LOGOUT_OK});
  // The other client never logged in itself; it is enough that nobody holds the role any more.
  EXPECT_EQ(DeleteCode(SrvSend(DeleteRequest("Demo", kOther), 4096, kOtherChannel)), ERR_OK);
  EXPECT_EQ(AppFindApplicationByName("Demo", nullptr), nullptr);
  EXPECT_TRUE(AuditedLast("App [Demo] Delete successful", LOG_INFO, ERR_OK));
}

// Calls the check directly, without the dispatcher, so holder, session and operation can be
// combined freely.
TEST_F(AppService, TheReadWriteClientCheckRefusesOnlyProgrammingSystemsThatDoNotHoldIt) {
  Start();
  APPLICATION* app = Created("Demo");
  ASSERT_NE(app, nullptr);
  constexpr RTS_UI32 kHolder = 0x100, kProgrammer = 0x101, kViewer = 0x102, kUnknown = 0x103;
  ASSERT_NE(SessInfoCreate(0xC0DE0042u, kHolder, 5, nullptr, "A", "", "", "", "", nullptr), nullptr);
  ASSERT_NE(
      SessInfoCreate(SESSINFO_CLIENT_PROGRAMMING_SYSTEM_OLD, kProgrammer, 6, nullptr, "B", "", "", "", "", nullptr),
      nullptr);
  ASSERT_NE(SessInfoCreate(SESSINFO_CLIENT_TYPE(0u), kViewer, 7, nullptr, "C", "", "", "", "", nullptr), nullptr);
  // Two rows differ only in the operation: with no holder, a start by the programming system is
  // locked while a delete passes. Operations 0 and 11 are not restricted even while someone else
  // holds the role.
  const struct {
    RTS_UI32 holder, session, operation;
    RTS_RESULT result;
  } cases[] = {
      {kHolder, kHolder, APP_OPERATION_START, ERR_OK},
      {kHolder, kProgrammer, APP_OPERATION_START, ERR_APPLICATION_LOCKED},
      {0, kProgrammer, APP_OPERATION_START, ERR_APPLICATION_LOCKED},  // no holder: still not the holder
      {kHolder, kProgrammer, APP_OPERATION_STOP, ERR_APPLICATION_LOCKED},
      {kHolder, kProgrammer, APP_OPERATION_RESET_ORIGIN, ERR_APPLICATION_LOCKED},
      {kHolder, kProgrammer, APP_OPERATION_DELETE, ERR_APPLICATION_LOCKED},
      {0, kProgrammer, APP_OPERATION_DELETE, ERR_OK},  // a delete only while someone holds it
      {kHolder, kProgrammer, 0, ERR_OK},
      {kHolder, kProgrammer, 11, ERR_OK},
      {kHolder, kViewer, APP_OPERATION_START, ERR_OK},   // no programming system: 0x09C00000 is none
      {kHolder, kUnknown, APP_OPERATION_START, ERR_OK},  // no session information
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "holder " << c.holder << ", session " << c.session << ", operation "
                                    << c.operation);
    // The holder is entered by hand, without a login behind it.
    app->ulRWClientSession = c.holder;
    alignas(8) RTS_UI8 buffer[128];
    BTAG_WRITER w;
    ASSERT_EQ(BTagWriterInit(&w, buffer, sizeof buffer), ERR_OK);
    // An earlier tag in the writer shows what a refusal does to it: the reply must then hold the
    // error tag alone, while a permitted call must leave tag 9 as it was.
    SrvReplyWriter(&w).U32(9, 9);  // what the caller wrote before
    EXPECT_EQ(AppSrvCheckRWClient(app, c.session, c.operation, &w), c.result);
    RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    ASSERT_EQ(BTagWriterFinish(&w, &content, &size), ERR_OK);
    std::vector<tagtree::Tag> tags;
    ASSERT_EQ(tagtree::Decode(content, size, &tags), ERR_OK);
    ASSERT_EQ(tags.size(), 1u);
    if (c.result == ERR_OK) {
      EXPECT_EQ(tags[0].id, 9u) << "the reply stays as it was";
    } else {
      EXPECT_EQ(tags[0].id, SRV_TAG_ERROR) << "only the error tag";
      EXPECT_EQ(tags[0].At<RTS_UI16>(0, 0), ERR_APPLICATION_LOCKED);
      EXPECT_EQ(tags[0].offset % 4, 2u);
    }
  }
  // No login backs the value, so it is taken back before the runtime is torn down.
  app->ulRWClientSession = 0;
}

TEST_F(AppService, ARoutineWhoseAnswerWouldNotFitTheReplyDoesNothingAndTheReplyIsTheErrorTag) {
  Start();
  APPLICATION* demo = Created("Demo");
  ASSERT_NE(demo, nullptr);
  const RTS_UI32 logged = LoggedIn("Demo");
  SrvRequest logout = Group2(APP_SRV_LOGOUT);
  logout.U32(APP_TAG_LOGOUT_SESSION, logged);
  // Reply buffers in which the dispatcher's error tag fits, the routine's
  // answer does not.
  const struct {
    // Each size lies in a narrow range: larger, and the routine's answer would fit; smaller, and
    // the error tag would not. A change to a reply's layout means choosing these sizes again.
    const char* what;
    SrvBytes request;
    RTS_UI32 replySize;
    const char* audit;
  } cases[] = {
      {"login", LoginRequest("Demo"), 80, "App [Demo] Login failed"},
      {"logout", logout.Bytes(), 40, "App [<unknown>] Logout failed"},
      {"create", CreateRequest("New"), 40, "App [New] Create for Download failed"},
      {"delete", DeleteRequest("Demo"), 44, "App [Demo] Delete failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The routine has to find out about the missing room before it acts, because its effect could
    // no longer be reported afterwards.
    EXPECT_EQ(ErrorTag(SrvSend(c.request, c.replySize)), ERR_APP_REPLY_TOO_SMALL);
    EXPECT_TRUE(AuditedLast(c.audit, LOG_ERROR, ERR_APP_REPLY_TOO_SMALL));
    // The count of one covers both directions: a login that went through would make it two, a
    // logout zero.
    EXPECT_EQ(Logins(demo), 1u) << "no login made, none ended";
    EXPECT_EQ(demo->ulRWClientSession, kSession);
    EXPECT_EQ(AppGetNumOfApplications(), 1) << "none created, none deleted";
    EXPECT_EQ(AppFindApplicationByName("Demo", nullptr), demo);
  }
  // The same login with the usual 4096 bytes shows that the size alone was the obstacle.
  EXPECT_EQ(LoginAnswers(SrvSend(LoginRequest("Demo"))).size(), 1u) << "with room it is answered";
}

TEST_F(AppService, ADeleteWhoseExitIsRefusedKeepsTheApplicationItsBootProjectAndItsLogins) {
  Start();
  APPLICATION* demo = Created("Demo");
  ASSERT_NE(demo, nullptr);
  LoggedIn("Demo");
  const std::string bootproject = BootprojectFile("Demo");
  // The file makes a premature removal visible: a refused delete must not have touched it.
  ASSERT_NO_FATAL_FAILURE(WriteFile(bootproject));
  // A loaded program in the run state gives the delete something to exit, and the stop event is
  // the place where that exit can be refused.
  AppSetProgramLoaded(demo, 1);
  AppSetState(demo, APP_STATE_RUN);
  RTS_HANDLE stop = EventOpen(EVT_AppStopAllowed, CMPID_CmpApp, nullptr);
  ASSERT_EQ(EventRegisterCallbackFunction(stop, RefuseStop, 0), ERR_OK);

  // The same request is sent twice with only this flag changed, so the refusal alone accounts for
  // the difference.
  s_refuse = true;
  EXPECT_EQ(DeleteCode(SrvSend(DeleteRequest("Demo"))), ERR_OPERATION_DENIED);
  EXPECT_TRUE(AuditedLast("App [Demo] Delete failed", LOG_ERROR, ERR_OPERATION_DENIED));
  EXPECT_EQ(AppFindApplicationByName("Demo", nullptr), demo);
  EXPECT_TRUE(FileExists(bootproject));
  EXPECT_EQ(Logins(demo), 1u);
  // The application is not left stopped by the failed attempt.
  EXPECT_EQ(AppGetState(demo, nullptr), static_cast<RTS_UI32>(APP_STATE_RUN));

  s_refuse = false;
  EXPECT_EQ(DeleteCode(SrvSend(DeleteRequest("Demo"))), ERR_OK);
  EXPECT_EQ(AppFindApplicationByName("Demo", nullptr), nullptr);
  EXPECT_FALSE(FileExists(bootproject));
  // The callback is removed before its handle is closed.
  EventUnregisterCallbackFunction(stop, RefuseStop);
  EventClose(stop);
}

TEST_F(AppService, ADeleteRefusedByTheApplicationManagersEventKeepsTheApplicationAndItsLogins) {
  Start();
  APPLICATION* demo = Created("Demo");
  ASSERT_NE(demo, nullptr);
  LoggedIn("Demo");
  RTS_HANDLE allowed = EventOpen(EVT_AppDeleteAllowed, CMPID_CmpApp, nullptr);
  // This event belongs to the delete itself, not to the exit, and its refusal has a different
  // code: ERR_UNAVAILABLE instead of ERR_OPERATION_DENIED.
  ASSERT_EQ(EventRegisterCallbackFunction(allowed, RefuseDelete, 0), ERR_OK);
  s_refuse = true;
  EXPECT_EQ(DeleteCode(SrvSend(DeleteRequest("Demo"))), ERR_UNAVAILABLE);
  EXPECT_TRUE(CMTestLogContains("Application [<app>Demo</app>] denied to delete <source>event</source>"));
  EXPECT_TRUE(AuditedLast("App [Demo] Delete failed", LOG_ERROR, ERR_UNAVAILABLE));
  EXPECT_EQ(AppFindApplicationByName("Demo", nullptr), demo);
  // The login survives too, so the event must be asked before any session is ended.
  EXPECT_EQ(Logins(demo), 1u);
  s_refuse = false;
  EventUnregisterCallbackFunction(allowed, RefuseDelete);
  EventClose(allowed);
}

TEST_F(AppService, InALockedOperatingModeADeleteIsDeniedWithTheUserNotification) {
  // The create below still succeeds in this mode; it is the delete that is refused.
  Start("[CmpDevice]\nOperationMode=2\n");
  APPLICATION* demo = Created("Demo");
  ASSERT_NE(demo, nullptr);
  const SrvReply reply = SrvSend(DeleteRequest("Demo"));
  // The notification takes the place of the usual application tag, so DeleteCode would find no
  // code in this reply.
  ASSERT_EQ(SrvTagIds(reply.tags), std::vector<RTS_UI32>{SRV_TAG_USER_NOTIFICATION});
  const SrvTag& note = reply.tags[0];
  EXPECT_EQ(note.U32(0), CMPID_CmpApp);
  EXPECT_EQ(note.U32(4), static_cast<RTS_UI32>(LOG_ERROR | LOG_USER_NOTIFY));
  EXPECT_EQ(note.U32(12), 42u);
  // The text begins at byte 16, behind the numeric fields, and names the component in front of the
  // bar.
  EXPECT_EQ(note.Text(16),
            "CmpApp|Delete application <app>Demo</app> denied by <cmp>CmpDevice</cmp>. Check log message for details.");
  EXPECT_TRUE(AuditedLast("App [Demo] Delete denied", LOG_ERROR, 1));
  EXPECT_EQ(AppFindApplicationByName("Demo", nullptr), demo);
}

TEST_F(AppService, TheDispatcherAnswersHandledRequestsOnlineAndTheRoutinesResultsInAReplay) {
  Start();
  UserMgrSetAccessCheckForTests(Check);
  s_refused = "*";  // online every right is refused; a replay asks for none
  alignas(8) RTS_UI8 buffer[1000];
  // The request is taken by value because the dispatcher gets a writable pointer into it. A
  // content size of ~0 means the one in the header; another value lets a test contradict the
  // header.
  auto dispatch = [&](SrvBytes request, RTS_UI32 replay, SERVICE_BUFFER* reply, RTS_UI32 contentSize = ~0u) {
    SERVICE_HEADER header;
    // The header is copied out, since the byte vector is not declared with the alignment of the
    // structure.
    memcpy(&header, request.data(), sizeof header);
    RTS_UI8* content = request.data() + sizeof header;
    *reply = SERVICE_BUFFER{buffer, sizeof buffer};
    return AppSrvDispatch(&header, content, contentSize == ~0u ? header.ulContentSize : contentSize, reply, replay, 0);
  };
  auto tagsOf = [](const SERVICE_BUFFER& reply) {
    std::vector<tagtree::Tag> tags;
    EXPECT_EQ(tagtree::Decode(reply.pData, reply.ulSize, &tags), ERR_OK);
    return tags;
  };
  SERVICE_BUFFER reply{};
  // Online a handled request counts as ERR_OK even if it failed, because the failure stands in the
  // reply. The replay hands on the routine's own result, which shows in the delete of an unknown
  // name: ERR_OK against ERR_PARAMETER.
  const struct {
    const char* what;
    SrvBytes request;
    RTS_RESULT online, replay;
    RTS_UI32 firstTag;  // of the reply, in a replay
  } cases[] = {
      {"create", CreateRequest("Demo"), ERR_OK, ERR_OK, APP_TAG_CREATE_RESULT},
      {"a create that fails", CreateRequest("De/mo"), ERR_OK, ERR_OK, APP_TAG_CREATE_RESULT},
      {"a delete of an unknown name", DeleteRequest("Nobody"), ERR_OK, ERR_PARAMETER, APP_TAG_APP},
      {"a login that fails", LoginRequest("Nobody"), ERR_OK, ERR_OK, APP_TAG_LOGIN_REPLY},
      {"an unknown service", Group2(7).Bytes(), ERR_L7_UNKNOWNCMD, ERR_L7_UNKNOWNCMD, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dispatch(c.request, 0, &reply), c.online);
    // The second call overwrites the reply of the first, so the tags checked below are those of
    // the replay.
    EXPECT_EQ(dispatch(c.request, 1, &reply), c.replay);
    // The unknown service has no first tag to compare, and its reply is not looked at.
    if (c.firstTag != 0) {
      const std::vector<tagtree::Tag> tags = tagsOf(reply);
      ASSERT_FALSE(tags.empty());
      EXPECT_EQ(tags[0].id, c.firstTag);
      // The content may begin anywhere in the buffer, so both ends are checked against it and not
      // for equality.
      EXPECT_GE(reply.pData, buffer);
      EXPECT_LE(reply.pData + reply.ulSize, buffer + sizeof buffer);
    }
  }
  // Online the create had been refused, so this application can only come from the replay.
  ASSERT_NE(AppFindApplicationByName("Demo", nullptr), nullptr) << "created in the replay, without rights";
  EXPECT_EQ(dispatch(CreateRequest("Other"), 0, &reply, 4), ERR_PARAMETER) << "content shorter than the header says";
  SERVICE_HEADER header{};
  EXPECT_EQ(AppSrvDispatch(&header, buffer, 0, nullptr, 0, 0), ERR_PARAMETER) << "no reply buffer";
  EXPECT_EQ(AppSrvUnresolvedExternal(0x4711u), 0x4711u);
}

TEST_F(AppService, AnApplicationSessionIdNamesTheLoginOfItsOwnSessionOnly) {
  Start();
  APPLICATION* demo = Created("Demo");
  ASSERT_NE(demo, nullptr);
  const RTS_UI32 id = LoggedIn("Demo");
  alignas(8) RTS_UI8 buffer[256];
  // Writes a tag first and then looks up the session. The code is filled only if the lookup failed
  // and the reply holds nothing but the refusal tag; otherwise it stays kNoCode.
  auto lookup = [&](RTS_UI32 appSession, RTS_UI32 online, RTS_UI16* code) {
    BTAG_WRITER w;
    BTagWriterInit(&w, buffer, sizeof buffer);
    SrvReplyWriter(&w).U32(9, 9);
    SERVICE_BUFFER reply{};
    APPLICATION* found = AppSrvGetLoggedInApplication(&reply, &w, appSession, online);
    std::vector<tagtree::Tag> tags;
    *code = kNoCode;
    if (found == nullptr && tagtree::Decode(reply.pData, reply.ulSize, &tags) == ERR_OK && tags.size() == 1 &&
        tags[0].id == APP_TAG_NO_LOGIN && tags[0].offset % 4 == 2)
      *code = tags[0].At<RTS_UI16>(0, kNoCode);
    return found;
  };
  RTS_UI16 code = 0;
  // The login is valid, but without a loaded program the application is still not handed out, and
  // the reason has its own code.
  EXPECT_EQ(lookup(id, kSession, &code), nullptr);
  EXPECT_EQ(code, ERR_APP_NO_PROGRAM);
  AppSetProgramLoaded(demo, 1);
  EXPECT_EQ(lookup(id, kSession, &code), demo);
  // The id exists but belongs to kSession. The answer is the same as for an id that nobody has.
  EXPECT_EQ(lookup(id, kOther, &code), nullptr) << "another session's id";
  EXPECT_EQ(code, ERR_APP_NOT_LOGGED_IN);
  EXPECT_EQ(lookup(id + 1, kSession, &code), nullptr);
  EXPECT_EQ(code, ERR_APP_NOT_LOGGED_IN);
  // Takes back the loaded mark, which no real program stands behind.
  AppSetProgramLoaded(demo, 0);
}

// The first operating-state change of the login (an application created for
// a download loses its download flag) closes the channel: the session ends
// before the login is entered.
void CloseChannelOnce(EVENT_POST_PARAM*) {
  // The exchange reads and clears the flag in one step, so later state changes pass without
  // closing the channel again. Here the flag only arms the callback and refuses nothing.
  if (s_refuse.exchange(false)) SrvTestChannelClose(1, DEV_SESSION_END_CHANNEL_CLOSED);
}

TEST_F(AppService, ALoginWhoseSessionEndsMeanwhileLeavesNoLoginBehind) {
  Start();
  APPLICATION* demo = Created("Demo");
  ASSERT_NE(demo, nullptr);
  // With these flags set the login has something to clear, and that change is what posts the event
  // in the middle of it.
  AppSetOperatingState(demo, APP_OP_STATE_DOWNLOAD | APP_OP_STATE_CREATED_FOR_DOWNLOAD);
  RTS_HANDLE changed = EventOpen(EVT_AppOperatingStateChanged, CMPID_CmpApp, nullptr);
  ASSERT_EQ(EventRegisterCallbackFunction(changed, CloseChannelOnce, 0), ERR_OK);
  // Armed only after the state was set above, so that change cannot use up the single shot.
  s_refuse = true;
  // Handed over without waiting for its reply: the channel closes while its
  // service task still logs in, and the reply buffer is that task's until
  // it is done.
  ASSERT_EQ(DevOpenSessionForTests(1, kSession), ERR_OK);
  // The hand-off returns before the service task is done, which is the expected result here and no
  // failure.
  ASSERT_EQ(SrvTestChannelHandOff(1, LoginRequest("Demo"), 4096, 1), static_cast<RTS_RESULT>(ERR_CALL_AGAIN));
  // The audit entry appears once the login has been undone, so waiting for it keeps the checks
  // below from running too early.
  ASSERT_TRUE(Eventually([] {
    const std::vector<LOG_ENTRY> entries = AppAuditEntries();
    return !entries.empty() && std::string(entries.back().szInfo).ends_with("broken channel");
  }));
  // These checks cover what a lost session could leave behind: an open channel, a counted login
  // and a holder that nobody could release.
  EXPECT_FALSE(SrvTestChannelIsOpen(1));
  EXPECT_EQ(Logins(demo), 0u);
  EXPECT_EQ(demo->ulRWClientSession, 0u) << "the read/write client is free again";
  EXPECT_TRUE(AuditedLast("App [Demo] Logout because of broken channel", LOG_INFO, ERR_OK));
  EventUnregisterCallbackFunction(changed, CloseChannelOnce);
  EventClose(changed);
  // The channel's next client logs in as usual.
  LoggedIn("Demo");
  EXPECT_EQ(Logins(demo), 1u);
}

TEST_F(AppService, TheLoginRequestsTagsAreTakenInTheirOrder) {
  Start();
  APPLICATION* a = Created("A");
  APPLICATION* b = Created("B");
  ASSERT_TRUE(a != nullptr && b != nullptr);
  SrvRequest r = Group2(APP_SRV_LOGIN);
  // An unknown name gets an answer of its own and does not stop the request; tag 7 is simply
  // passed over.
  r.Text(APP_TAG_LOGIN_NAME, "A").Text(APP_TAG_LOGIN_NAME, "Nobody").U32(7, 7);
  r.Parent(APP_TAG_LOGIN_WITH_MODE).Text(APP_TAG_LOGIN_MODE_NAME, "A").End();  // no mode: passed over
  // The mode comes before the name here. This login ends the evaluation, so the name behind it
  // gets no answer.
  r.Parent(APP_TAG_LOGIN_WITH_MODE).U32(APP_TAG_LOGIN_MODE, APP_LOGIN_MODE_NO_RW_CLIENT);
  r.Text(APP_TAG_LOGIN_MODE_NAME, "B").End();  // the last login of the request
  r.Text(APP_TAG_LOGIN_NAME, "A");
  const std::vector<Answer> answers = LoginAnswers(SrvSend(r));
  // Three answers for five login attempts: A, Nobody and B with its mode. The one without a mode
  // and the one after B are missing.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].code, ERR_OK);
  EXPECT_EQ(answers[1].code, ERR_APP_NO_APPLICATION);
  EXPECT_EQ(answers[2].code, ERR_OK);
  EXPECT_EQ(Logins(a), 1u);
  EXPECT_EQ(Logins(b), 1u);
  // The plain login claims the read/write client, while B's mode leaves that place empty.
  EXPECT_EQ(a->ulRWClientSession, kSession);
  EXPECT_EQ(b->ulRWClientSession, 0u) << "login mode 1";

  // A login mode that is not four bytes is no mode: the login claims.
  SrvRequest odd = Group2(APP_SRV_LOGIN);
  // The first word holds a valid mode, so reading four bytes without checking the length would
  // wrongly take it. At eight bytes the tag is ignored, and B is claimed after all.
  const RTS_UI32 mode[2] = {APP_LOGIN_MODE_NO_RW_CLIENT, 0};
  odd.Parent(APP_TAG_LOGIN_WITH_MODE).Text(APP_TAG_LOGIN_MODE_NAME, "B").Data(APP_TAG_LOGIN_MODE, mode, 8).End();
  ASSERT_EQ(LoginAnswers(SrvSend(odd)).size(), 1u);
  EXPECT_EQ(b->ulRWClientSession, kSession);
}

TEST_F(AppService, InSafeModeTheGroupIsWithdrawn) {
  Start();
  // A create that works first shows that the group was registered before safe mode withdrew it.
  ASSERT_EQ(CreateCode(SrvSend(CreateRequest("Demo"))), ERR_OK);
  EXPECT_EQ(AppSrvSetSafeMode(1), ERR_OK);
  EXPECT_TRUE(CMTestLogContains("Init service handler denied <source>safe mode</source>"));
  // The refusal is that of an unknown group: the request no longer reaches the application service
  // at all.
  EXPECT_EQ(ErrorTag(SrvSend(CreateRequest("Other"))), ERR_L7_UNKNOWN_GROUP);
  EXPECT_EQ(AppFindApplicationByName("Other", nullptr), nullptr);
}

TEST_F(AppService, RequestsOfTwoChannelsAtOnceNeverMakeTwoApplicationsOfOneName) {
  Start();
  // A gateway client is no programming system, so the read/write check does not lock it out and
  // both threads really compete.
  OpenSession(kOther, kOtherChannel, SESSINFO_CLIENT_GATEWAY);
  constexpr int kRounds = 100;
  std::barrier start(2);
  std::atomic<int> created{0};
  // Both threads run this body in step, with three meetings in each round: before the creates,
  // after the logins and after the delete. A thread that left early would leave the other waiting
  // for good, so the checks inside must not end the function.
  auto run = [&](RTS_UI32 session, RTS_UI32 channel) {
    for (int round = 0; round < kRounds; ++round) {
      start.arrive_and_wait();
      // Both creates of a round may succeed, the later one replacing the application of the
      // earlier, so the total can exceed the number of rounds.
      if (CreateCode(SrvSend(CreateRequest("Demo", "", session), 4096, channel)) == ERR_OK) ++created;
      const std::vector<Answer> answers = LoginAnswers(SrvSend(LoginRequest("Demo", session), 4096, channel));
      EXPECT_EQ(answers.size(), 1u);
      // Without this meeting the count and the delete could run while the other thread is still
      // creating or logging in.
      start.arrive_and_wait();
      // Only one thread counts and deletes; the other waits at the next meeting, so nothing
      // changes the number in between.
      if (session == kSession) {
        EXPECT_EQ(AppGetNumOfApplications(), 1) << "round " << round;
        SrvSend(DeleteRequest("Demo", session), 4096, channel);
      }
      // Holds the next round back until the delete is done, so each round starts without the
      // application.
      start.arrive_and_wait();
    }
  };
  std::thread other(run, kOther, kOtherChannel);
  run(kSession, 1);
  // The join comes before the totals are read, so the other thread's last round is included.
  other.join();
  // At least one of the two creates has to succeed in each round, which makes 100 the lower limit.
  EXPECT_GE(created.load(), kRounds);
  EXPECT_EQ(AppGetNumOfApplications(), 0);
}

}  // namespace
