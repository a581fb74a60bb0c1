// Logins to applications: every case of the login with its answer and its
// audit entry, the read/write client taken in one step by one of two
// programming systems logging in at once, logouts, the logins of a session
// that ended, and the objects whose rights a login asks for.
#include <atomic>
#include <barrier>
#include <functional>
#include <set>
#include <thread>

#include "AppTestRuntime.h"
#include "CmpDevice.h"
#include "TagTree.h"

namespace {

using tagtree::Tag;

// Online sessions of the test and their clients.
constexpr RTS_UI32 kEngineering = 0x1001;  // a programming system (0xC0DE in the high half)
constexpr RTS_UI32 kSecondEngineering = 0x1002;
constexpr RTS_UI32 kGateway = 0x1003;  // another client
// SetUp creates no session information for this id, which gives the case of a login whose client
// is unknown.
constexpr RTS_UI32 kNoInformation = 0x1004;
constexpr RTS_UI32 kEngineeringType = 0xC0DE0001u;
// Here 0xC0DE stands in the low half. Both forms have to count as a programming system, so the
// tests use one client of each.
constexpr RTS_UI32 kSecondEngineeringType = 0x01D0C0DEu;
constexpr RTS_UI32 kChannel = 7;

// Set by the hook below and used by the test that posts the event. It is invalid whenever no
// runtime with this hook is up.
RTS_HANDLE s_sessionDeleted = RTS_INVALID_HANDLE;
// The device service's event of an ended session, which the application
// manager opens at CH_INIT3.
void CreateSessionEventAtInit2(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR, void*) {
  // The event has to exist one step before the manager opens it at CH_INIT3; created later, it
  // would not be there to open.
  if (ulHook == CH_INIT2) s_sessionDeleted = EventCreate(EVT_DevSessionDeleted, CMPID_CmpDevice, nullptr);
  // The handle is reset after the deletion, so a further call of this hook cannot delete the event
  // twice and the next test starts from an invalid handle.
  if (ulHook == CH_EXIT2 && s_sessionDeleted != RTS_INVALID_HANDLE) {
    EventDelete(s_sessionDeleted);
    s_sessionDeleted = RTS_INVALID_HANDLE;
  }
}

// The objects and sessions the rights checks were asked for, and those to
// refuse.
std::vector<std::string> s_asked;
std::string s_refused;
// Stands in for the user management: it notes each object it is asked about and refuses only the
// one that equals s_refused exactly. Session and rights are ignored. It appends without a lock, so
// it must not be called from two threads at once.
RTS_RESULT Check(const char* pszObject, RTS_UI32, USERMGR_RIGHTS) {
  s_asked.push_back(pszObject);
  return s_refused == pszObject ? ERR_NO_ACCESS_RIGHTS : ERR_OK;
}

// An answer written into a reply buffer, decoded.
struct Reply {
  // The return value of the call under test. It is kept apart from the code inside the answer,
  // since the two can differ: a login to an unknown application returns ERR_OK but answers
  // ERR_APP_NO_APPLICATION.
  RTS_RESULT result = ERR_FAILED;
  std::vector<Tag> tags;
  // The pointer leads into tags, so it is good only as long as this Reply lives and is not
  // assigned anew.
  const Tag* Answer() const {
    for (const Tag& t : tags)
      if (t.id == APP_TAG_LOGIN_REPLY) return &t;
    return nullptr;
  }
  // 0xFFFF means that the answer or its result tag is absent. The table of login cases uses the
  // same value for an access denial.
  RTS_UI16 Code() const {
    const Tag* answer = Answer();
    const Tag* code = answer != nullptr ? answer->Child(APP_TAG_LOGIN_RESULT) : nullptr;
    return code != nullptr ? code->At<RTS_UI16>(0, 0xFFFF) : 0xFFFF;
  }
  // Behind the u16 result, 4-aligned in the message.
  RTS_UI32 AppSessionId() const { return Answer()->Child(APP_TAG_LOGIN_RESULT)->At<RTS_UI32>(2, 0); }
};

template <typename Write>
Reply Written(Write write) {
  // One buffer per thread, because the race test below has two threads writing their answers at
  // the same time.
  alignas(8) static thread_local RTS_UI8 buffer[512];
  BTAG_WRITER w;
  BTagWriterInit(&w, buffer, sizeof buffer);
  Reply reply;
  reply.result = write(&w);
  RTS_UI8* content = nullptr;
  RTS_UI32 size = 0;
  // If finishing the writer fails, the tags stay empty while the result of the call is still
  // reported.
  if (BTagWriterFinish(&w, &content, &size) == ERR_OK) tagtree::Decode(content, size, &reply.tags);
  return reply;
}

// All logins of these tests come over the same channel, so only the session id tells them apart.
Reply Login(RTS_UI32 session, const char* name, RTS_UI32 mode = APP_LOGIN_MODE_DEFAULT) {
  return Written([&](BTAG_WRITER* w) { return AppLogin(session, kChannel, name, w, mode); });
}
Reply Logout(RTS_UI32 session, RTS_UI32 appSession) {
  return Written([&](BTAG_WRITER* w) { return AppLogout(session, appSession, w, 0); });
}

// Starts each test with one application A and three known clients, two programming systems and a
// gateway. The rights checks go to Check, whose notes live at file scope and outlast a test, so
// SetUp clears them first.
class AppLogins : public AppTest {
 protected:
  void SetUp() override {
    s_asked.clear();
    s_refused.clear();
    // The hook has to be passed in here, as the event must be created in the middle of the
    // start-up, before CH_INIT3.
    ASSERT_NO_FATAL_FAILURE(Start("", CreateSessionEventAtInit2));
    UserMgrSetAccessCheckForTests(Check);
    app_ = Create("A");
    ASSERT_NE(app_, nullptr);
    // Two values that are easy to tell apart. The login test looks for them in the answer to see
    // that the code GUID comes before the data GUID.
    app_->CodeGuid.Data1 = 0xC0DE;
    app_->DataGuid.Data1 = 0xDA7A;
    // Without user management the sessions have no user.
    const struct {
      RTS_UI32 session, type;
      const char *client, *host;
    } clients[] = {{kEngineering, kEngineeringType, "Engineering", "host-1"},
                   {kSecondEngineering, kSecondEngineeringType, "Engineering 2", "host-2"},
                   {kGateway, SESSINFO_CLIENT_GATEWAY, "Gateway", "host-3"}};
    for (const auto& c : clients) {
      RTS_RESULT result = ERR_FAILED;
      ASSERT_NE(
          SessInfoCreate(c.type, c.session, kChannel, nullptr, c.client, "Vendor", c.host, "1.0", nullptr, &result),
          nullptr);
    }
  }
  void TearDown() override {
    // The check is global to the user management, so it is taken out again before the runtime goes
    // down and cannot reach into later tests.
    UserMgrSetAccessCheckForTests(nullptr);
    AppTest::TearDown();
  }
  APPLICATION* app_ = nullptr;
};

// One login with its preparation, its answer and what it leaves behind. The return value and the
// code in the answer have separate fields because they do not always agree.
struct LoginCase {
  const char* name;
  // Runs after the common state has been reset, so it only has to set what is special to its case.
  std::function<void(APPLICATION*)> before;
  RTS_UI32 session;
  const char* appName;
  RTS_UI32 mode;
  RTS_RESULT result;
  RTS_UI16 code;               // of tag APP_TAG_LOGIN_RESULT, 0xFFFF when the answer is the access denial
  std::vector<RTS_UI32> tags;  // the answer's tags
  RTS_UI32 owner;              // the read/write client afterwards
  // Compared with the end of the audit entry only, so whatever stands before this text is not
  // checked.
  const char* audit;
  RTS_UI32 auditClass;
};

TEST_F(AppLogins, EveryCaseOfTheLoginHasItsAnswerAndItsAuditEntry) {
  // Sets the owner directly in the record, with no login behind it. The inner function copies the
  // session id, as it is called long after takenBy has returned.
  auto takenBy = [](RTS_UI32 session) { return [session](APPLICATION* app) { app->ulRWClientSession = session; }; };
  auto nothing = [](APPLICATION*) {};
  const std::vector<RTS_UI32> success = {APP_TAG_LOGIN_RESULT};
  const std::vector<LoginCase> cases = {
      {"no such application",
       nothing,
       kEngineering,
       "Nobody",
       0,
       ERR_OK,
       ERR_APP_NO_APPLICATION,
       {APP_TAG_LOGIN_RESULT},
       0,
       "App Login failed: no App",
       LOG_ERROR},
      {"no rights",
       [](APPLICATION*) { s_refused = "Device.PlcLogic.A"; },
       kEngineering,
       "A",
       0,
       ERR_NO_ACCESS_RIGHTS,
       0xFFFF,
       {},
       0,
       "App [A] Login failed: no rights",
       LOG_ERROR},
      {"no session information",
       nothing,
       kNoInformation,
       "A",
       0,
       ERR_UNAVAILABLE,
       ERR_UNAVAILABLE,
       {APP_TAG_LOGIN_RESULT, APP_TAG_LOGIN_RW_TAKEN},
       0,
       "App [A] Login failed: no RWClient",
       LOG_ERROR},
      {"a programming system takes the read/write client", nothing, kEngineering, "a", 0, ERR_OK, ERR_OK, success,
       kEngineering, "App [A] Login successful", LOG_INFO},
      {"the other kind of programming system too", nothing, kSecondEngineering, "A", 0, ERR_OK, ERR_OK, success,
       kSecondEngineering, "App [A] Login successful", LOG_INFO},
      {"its own client again", takenBy(kEngineering), kEngineering, "A", 0, ERR_OK, ERR_OK, success, kEngineering,
       "App [A] Login successful", LOG_INFO},
      {"the read/write client is held by another",
       takenBy(kEngineering),
       kSecondEngineering,
       "A",
       0,
       ERR_UNAVAILABLE,
       ERR_UNAVAILABLE,
       {APP_TAG_LOGIN_RESULT, APP_TAG_LOGIN_OWNER_TYPE, APP_TAG_LOGIN_OWNER_USER, APP_TAG_LOGIN_OWNER_CLIENT,
        APP_TAG_LOGIN_OWNER_HOST, APP_TAG_LOGIN_RW_TAKEN},
       kEngineering,
       "App [A] Login failed: no RWClient",
       LOG_ERROR},
      {"login mode 1 while another holds it", takenBy(kEngineering), kSecondEngineering, "A",
       APP_LOGIN_MODE_NO_RW_CLIENT, ERR_OK, ERR_OK, success, kEngineering, "App [A] Login successful", LOG_INFO},
      {"login mode 1 never claims it", nothing, kEngineering, "A", APP_LOGIN_MODE_NO_RW_CLIENT, ERR_OK, ERR_OK, success,
       0, "App [A] Login successful", LOG_INFO},
      {"another client does not claim it", takenBy(kEngineering), kGateway, "A", 0, ERR_OK, ERR_OK, success,
       kEngineering, "App [A] Login successful", LOG_INFO},
      {"a download is running",
       [](APPLICATION* app) { AppSetOperatingState(app, APP_OP_STATE_DOWNLOAD); },
       kEngineering,
       "A",
       0,
       ERR_FAILED,
       ERR_APP_NO_APPLICATION,
       {APP_TAG_LOGIN_RESULT},
       0,
       "App [A] Login failed: no App",
       LOG_ERROR},
      {"the application was created for the download",
       [](APPLICATION* app) { AppSetOperatingState(app, APP_OP_STATE_DOWNLOAD | APP_OP_STATE_CREATED_FOR_DOWNLOAD); },
       kEngineering, "A", 0, ERR_OK, ERR_OK, success, kEngineering, "App [A] Login successful", LOG_INFO},
  };
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one application, so the owner, the two operating states and the refused
    // object are put back first. Otherwise a case would inherit what the one before it set.
    app_->ulRWClientSession = 0;
    AppClearOperatingState(app_, APP_OP_STATE_DOWNLOAD | APP_OP_STATE_CREATED_FOR_DOWNLOAD);
    s_refused.clear();
    c.before(app_);
    AppEventRecorder events;
    const Reply reply = Login(c.session, c.appName, c.mode);
    EXPECT_EQ(reply.result, c.result);
    EXPECT_EQ(app_->ulRWClientSession, c.owner);
    // Read right after the login, while its entry is still the last one. The logout further down
    // writes an entry of its own.
    const LOG_ENTRY audit = AppAuditEntries().back();
    EXPECT_TRUE(std::string(audit.szInfo).ends_with(c.audit)) << audit.szInfo;
    EXPECT_EQ(audit.iClassId, c.auditClass);
    EXPECT_EQ(audit.CmpId, CMPID_CmpApp);
    EXPECT_EQ(audit.iInfoId, 0u);
    // A denial is written by the rights check in place of the login answer: one tag with the
    // result, one with the object and the right that was asked for. The checks below would find no
    // login tag, so the case ends here.
    if (c.code == 0xFFFF) {
      // The access denial instead of the answer.
      ASSERT_EQ(reply.tags.size(), 2u);
      EXPECT_EQ(reply.tags[0].id, USERMGR_TAG_DENIED_RESULT);
      EXPECT_EQ(reply.tags[0].Child(USERMGR_TAG_RESULT)->At<RTS_UI16>(0, 0), ERR_NO_ACCESS_RIGHTS);
      EXPECT_EQ(reply.tags[1].Child(USERMGR_TAG_OBJECT)->Text(), "Device.PlcLogic.A");
      EXPECT_EQ(reply.tags[1].Child(USERMGR_TAG_RIGHTS)->U32(), USERMGR_RIGHT_READ);
      continue;
    }
    ASSERT_EQ(reply.tags.size(), 1u);
    const Tag* answer = reply.Answer();
    ASSERT_NE(answer, nullptr);
    std::vector<RTS_UI32> ids;
    for (const Tag& t : answer->children) ids.push_back(t.id);
    EXPECT_EQ(ids, c.tags);
    EXPECT_EQ(reply.Code(), c.code);
    // The content starts two bytes past a multiple of 4. The 16-bit code fills those two bytes,
    // and the 32-bit session id behind it is aligned.
    EXPECT_EQ(answer->Child(APP_TAG_LOGIN_RESULT)->offset % 4, 2u);
    if (c.code == ERR_OK) {
      const Tag* result = answer->Child(APP_TAG_LOGIN_RESULT);
      // The layout is the code at 0, the session id at 2, the code GUID at 6 and the data GUID at
      // 22, which makes 38 bytes.
      ASSERT_EQ(result->content.size(), 2u + 4u + 16u + 16u);
      const RTS_UI32 appSession = reply.AppSessionId();
      EXPECT_NE(appSession, 0u);
      EXPECT_EQ(result->At<RTS_UI32>(6, 0), 0xC0DEu) << "the code GUID";
      EXPECT_EQ(result->At<RTS_UI32>(22, 0), 0xDA7Au) << "the data GUID";
      APPLICATION_LOGIN_ENTRY* entry = AppGetLoginEntry(appSession);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->pApp, app_);
      EXPECT_EQ(entry->ulOnlineSessionId, c.session);
      EXPECT_EQ(entry->ulChannelId, kChannel);
      EXPECT_EQ(events.count(EVT_AppLogin), 1);
      // Ends the login again, so no entry or owner of this case is left for the next one.
      EXPECT_EQ(AppLogout(c.session, appSession, nullptr, 0), ERR_OK);
    }
    // Six tags occur only in the case where another client holds the read/write client. The
    // owner's details must be those SetUp gave to kEngineering, not those of the session that was
    // refused.
    if (c.tags.size() == 6) {
      EXPECT_EQ(answer->Child(APP_TAG_LOGIN_OWNER_TYPE)->U32(), kEngineeringType);
      EXPECT_EQ(answer->Child(APP_TAG_LOGIN_OWNER_USER)->Text(), "") << "no user without user management";
      EXPECT_EQ(answer->Child(APP_TAG_LOGIN_OWNER_CLIENT)->Text(), "Engineering");
      EXPECT_EQ(answer->Child(APP_TAG_LOGIN_OWNER_HOST)->Text(), "host-1");
      EXPECT_EQ(answer->Child(APP_TAG_LOGIN_RW_TAKEN)->U32(), 1u);
    }
  }
  EXPECT_TRUE(CMTestLogContains("Login failed: incorrect session information."));
}

TEST_F(AppLogins, OfTwoProgrammingSystemsLoggingInAtOnceExactlyOneHoldsTheReadWriteClient) {
  constexpr int kRounds = 1000;
  // Check notes its calls in a vector without a lock, which two threads logging in at once would
  // corrupt.
  UserMgrSetAccessCheckForTests(nullptr);  // no user management: every right granted
  // The main thread and the second thread meet here four times a round: before the logins, after
  // them, after the checks and after the logouts. Both loops must keep the same number of waits,
  // or they would block each other for good.
  std::barrier start(2);
  Reply replies[2];
  const RTS_UI32 sessions[2] = {kEngineering, kSecondEngineering};
  // Each round: both log in at once; the main thread looks; both log out;
  // the main thread looks again.
  auto run = [&](int i) {
    for (int round = 0; round < kRounds; ++round) {
      start.arrive_and_wait();
      // Each thread writes only its own reply. The barrier after it orders that write before the
      // main thread reads both.
      replies[i] = Login(sessions[i], "A");
      start.arrive_and_wait();
      start.arrive_and_wait();
      // The loser has no login and no session id in its answer, so only the winner logs out.
      if (replies[i].result == ERR_OK) AppLogout(sessions[i], replies[i].AppSessionId(), nullptr, 0);
      start.arrive_and_wait();
    }
  };
  int winners[2] = {0, 0};
  std::thread other(run, 1);
  for (int round = 0; round < kRounds; ++round) {
    start.arrive_and_wait();
    replies[0] = Login(sessions[0], "A");
    start.arrive_and_wait();
    const int won = (replies[0].result == ERR_OK) + (replies[1].result == ERR_OK);
    // Two winners would mean that testing and taking the owner are not one step; none would mean
    // that each login blocked the other.
    ASSERT_EQ(won, 1) << "round " << round;
    const int winner = replies[0].result == ERR_OK ? 0 : 1;
    ++winners[winner];
    EXPECT_EQ(app_->ulRWClientSession, sessions[winner]);
    EXPECT_EQ(replies[1 - winner].result, ERR_UNAVAILABLE);
    EXPECT_EQ(replies[1 - winner].Code(), ERR_UNAVAILABLE);
    // Up to here the second thread waits, so owner and replies stand still during the checks. Now
    // both sides may log out.
    start.arrive_and_wait();
    if (replies[0].result == ERR_OK) AppLogout(sessions[0], replies[0].AppSessionId(), nullptr, 0);
    start.arrive_and_wait();
    // Both threads are past their logouts, so the owner must be free, or the next round would have
    // no winner.
    ASSERT_EQ(app_->ulRWClientSession, 0u) << "released by the logout";
  }
  other.join();
  // Only the sum is checked. How the wins are shared between the two depends on scheduling.
  EXPECT_EQ(winners[0] + winners[1], kRounds);
}

TEST_F(AppLogins, ALogoutEndsOnlyTheSessionsOwnLogin) {
  const Reply login = Login(kEngineering, "A");
  ASSERT_EQ(login.result, ERR_OK);
  const RTS_UI32 appSession = login.AppSessionId();
  AppEventRecorder events;

  // Another session naming that login's id: no login of its own.
  Reply other = Logout(kSecondEngineering, appSession);
  // The id is valid but belongs to another online session. It is treated like no login at all, and
  // the audit entry names the application as unknown, so nothing about the other login is given
  // away.
  EXPECT_EQ(other.result, ERR_APP_NOT_LOGGED_IN);
  ASSERT_EQ(other.tags.size(), 1u);
  EXPECT_EQ(other.tags[0].id, APP_TAG_LOGOUT_ERROR);
  EXPECT_EQ(other.tags[0].At<RTS_UI16>(0, 0), ERR_APP_NOT_LOGGED_IN);
  EXPECT_TRUE(std::string(AppAuditEntries().back().szInfo).ends_with("App [<unknown>] Logout failed"));
  EXPECT_NE(AppGetLoginEntry(appSession), nullptr);
  EXPECT_EQ(app_->ulRWClientSession, kEngineering);

  Reply own = Logout(kEngineering, appSession);
  EXPECT_EQ(own.result, ERR_OK);
  ASSERT_EQ(own.tags.size(), 1u);
  EXPECT_EQ(own.tags[0].id, APP_TAG_LOGOUT_OK);
  EXPECT_EQ(own.tags[0].offset % 4, 2u);
  EXPECT_TRUE(std::string(AppAuditEntries().back().szInfo).ends_with("App [A] Logout successful"));
  EXPECT_EQ(AppGetLoginEntry(appSession), nullptr);
  EXPECT_EQ(app_->ulRWClientSession, 0u);
  // The recorder has run since before the first logout, so the single event also shows that the
  // refused one posted nothing.
  EXPECT_EQ(events.take(), std::vector<std::string>{"10023"});
  EXPECT_EQ(Logout(kEngineering, appSession).result, ERR_APP_NOT_LOGGED_IN) << "once";
}

TEST_F(AppLogins, TheLoginsOfASessionThatEndedEndWithIt) {
  APPLICATION* b = Create("B");
  ASSERT_NE(b, nullptr);
  ASSERT_NE(s_sessionDeleted, RTS_INVALID_HANDLE);
  // The reason decides only the audit text: a closed channel or a timeout counts as a broken
  // channel, a logout or a shutdown as a regular one.
  const struct {
    RTS_UI32 reason;
    const char* audit;
  } ends[] = {{DEV_SESSION_END_CHANNEL_CLOSED, "Logout because of broken channel"},
              {DEV_SESSION_END_TIMEOUT, "Logout because of broken channel"},
              {DEV_SESSION_END_LOGOUT, "Logout successful"},
              {DEV_SESSION_END_SHUTDOWN, "Logout successful"}};
  for (const auto& end : ends) {
    SCOPED_TRACE(end.reason);
    ASSERT_EQ(Login(kEngineering, "A").result, ERR_OK);
    // The same session logs in to a second application, so the end of the session has to find more
    // than one login.
    ASSERT_EQ(Login(kEngineering, "B").result, ERR_OK);
    // The gateway does not claim the read/write client and can log in next to the owner. Its login
    // must outlive the other session.
    const Reply stays = Login(kGateway, "A");
    ASSERT_EQ(stays.result, ERR_OK);
    const size_t audited = AppAuditEntries().size();

    // All sessions share kChannel, so the logins to end must be picked by the session id. Picked
    // by channel, the gateway's login would go as well.
    EVTPARAM_DevSessionDeleted ended{kChannel, kEngineering, end.reason};
    EventPostArgs(s_sessionDeleted, EVTPARAMID_DevSessionDeleted, EVTVERSION_DevSessionDeleted, &ended);
    RTS_UI32 count = 0;
    AppGetNumOfActiveSessions(app_, &count);
    EXPECT_EQ(count, 1u) << "the other session's login stays";
    AppGetNumOfActiveSessions(b, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(app_->ulRWClientSession, 0u);
    const std::vector<LOG_ENTRY> audit = AppAuditEntries();
    // One new entry for each ended login, A and B, and none for the gateway.
    ASSERT_EQ(audit.size(), audited + 2);
    std::set<std::string> texts;
    for (size_t i = audited; i < audit.size(); ++i) {
      const std::string text = audit[i].szInfo;
      // Cuts off what stands before the application's part of the entry. The texts go into a set
      // because the order of the two logouts is left open.
      texts.insert(text.substr(text.find("App [")));
    }
    EXPECT_EQ(texts, (std::set<std::string>{std::string("App [A] ") + end.audit, std::string("App [B] ") + end.audit}));
    // Ends the gateway's login too, so that the next reason again starts without logins and can
    // expect a count of 1.
    EXPECT_EQ(AppLogout(kGateway, stays.AppSessionId(), nullptr, 0), ERR_OK);
  }
}

TEST_F(AppLogins, RightsAreAskedForTheObjectOfTheApplicationAndAreNeverCut) {
  const struct {
    const char* app;
    const char* sub;
    // The object that must be asked for. Without an application the second argument is taken as
    // the whole path; with one it is appended behind a dot, and an empty one counts like null.
    const char* object;
  } cases[] = {
      {nullptr, nullptr, "Device.PlcLogic"},
      {nullptr, "Device.PlcLogic.__Backup&Restore", "Device.PlcLogic.__Backup&Restore"},
      {"A", nullptr, "Device.PlcLogic.A"},
      {"A", "", "Device.PlcLogic.A"},
      {"A", "__C-ModuleIntegration__", "Device.PlcLogic.A.__C-ModuleIntegration__"},
  };
  for (const auto& c : cases) {
    s_asked.clear();
    EXPECT_EQ(AppCheckAccessRights(c.app, c.sub, USERMGR_RIGHT_WRITE, kEngineering, nullptr), ERR_OK) << c.object;
    // Comparing the whole list also proves that each call asks exactly once.
    EXPECT_EQ(s_asked, std::vector<std::string>{c.object});
  }
  // A path longer than an object path can be is refused, not cut to another
  // object.
  const std::string longSub(170, 's');
  s_asked.clear();
  const Reply denied = Written(
      [&](BTAG_WRITER* w) { return AppCheckAccessRights("A", longSub.c_str(), USERMGR_RIGHT_READ, kEngineering, w); });
  EXPECT_EQ(denied.result, ERR_NO_ACCESS_RIGHTS);
  // The path would be 18 characters of prefix plus 170, so 188. Check would have granted it, as
  // nothing is marked as refused; the denial therefore comes before the user management is asked
  // at all.
  EXPECT_TRUE(s_asked.empty());
  ASSERT_FALSE(denied.tags.empty());
  EXPECT_EQ(denied.tags[0].id, USERMGR_TAG_DENIED_RESULT);

  // Without user management every right is granted.
  UserMgrSetAccessCheckForTests(nullptr);
  // Asks for several rights at once, so the grant is shown not to depend on a single right.
  EXPECT_EQ(AppCheckAccessRights("A", nullptr, 0xF, kEngineering, nullptr), ERR_OK);
}

}  // namespace
