// The calling side of the provider interfaces: registration, the answers
// without a provider, forwarding with the provider instance's handle, the
// conversion notices and the callbacks the rights provider uses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpUserMgr.h"

namespace {

// A group database standing in for the provider: groups "Administrator"
// (member "root") and "Service" (member "jane"), and the handles the calls
// came with.
struct FakeGroups {
  // The address of this base doubles as the provider's instance handle, so the tests can tell
  // whose handle a call carried.
  CMP_INSTANCE_BASE base{};
  GROUPDB_READ_ITF read{};
  // One entry for each call into the fake functions below, in call order. An empty list proves
  // that the provider was not asked.
  std::vector<RTS_HANDLE> instances;
};
FakeGroups g_groups;
// The addresses of these two arrays serve as the group handles, and their text as the group names.
// They are not const so that they convert to RTS_HANDLE without a cast.
char g_administrator[] = "Administrator";
char g_service[] = "Service";

// Here the name is compared as text, because std::string is on the left. In FakeGetGroupName and
// FakeIsMember the same arrays are compared by address, as handles.
RTS_HANDLE FakeGetGroup(RTS_HANDLE hInstance, const char* pszGroup, RTS_RESULT* pResult) {
  g_groups.instances.push_back(hInstance);
  const std::string name(pszGroup);
  RTS_HANDLE group = name == g_administrator ? g_administrator : name == g_service ? g_service : RTS_INVALID_HANDLE;
  CMUtlSetResult(pResult, group == RTS_INVALID_HANDLE ? ERR_NO_OBJECT : ERR_OK);
  return group;
}
const char* FakeGetGroupName(RTS_HANDLE hInstance, RTS_HANDLE hGroup, RTS_RESULT* pResult) {
  g_groups.instances.push_back(hInstance);
  const char* name = hGroup == g_administrator ? g_administrator : hGroup == g_service ? g_service : nullptr;
  CMUtlSetResult(pResult, name == nullptr ? ERR_INVALID_HANDLE : ERR_OK);
  return name;
}
// A known group answers ERR_OK for its one member and ERR_FAILED for other users. A handle that is
// neither array also gets ERR_FAILED.
RTS_RESULT FakeIsMember(RTS_HANDLE hInstance, RTS_HANDLE hGroup, const char* pszUser) {
  g_groups.instances.push_back(hInstance);
  const std::string user(pszUser);
  if (hGroup == g_administrator) return user == "root" ? ERR_OK : ERR_FAILED;
  if (hGroup == g_service) return user == "jane" ? ERR_OK : ERR_FAILED;
  return ERR_FAILED;
}

// Fills in just the three functions that the group calls of these tests reach; the rest of the
// table stays null. The recorded handles are cleared, because g_groups is shared by the tests and
// would carry calls over.
void SetUpFakeGroups() {
  g_groups.base.hInstance = &g_groups.base;
  g_groups.read.pBase = &g_groups.base;
  g_groups.read.pfGroupDBGetGroup = FakeGetGroup;
  g_groups.read.pfGroupDBGetGroupName = FakeGetGroupName;
  g_groups.read.pfGroupDBIsMember = FakeIsMember;
  g_groups.instances.clear();
}

// Login handles 1 and 2 are root's and jane's; others are unknown.
const char* LoginUser(USERMGR_USER_HANDLE hUser) {
  if (hUser == reinterpret_cast<USERMGR_USER_HANDLE>(1)) return "root";
  if (hUser == reinterpret_cast<USERMGR_USER_HANDLE>(2)) return "jane";
  return nullptr;
}

TEST(UserMgrProviders, UnregisteringAnotherTableChangesNothing) {
  SetUpFakeGroups();
  // The copy has the same contents at another address, so the refusal below shows that a provider
  // is recognised by its table's address and not by what the table holds.
  GROUPDB_READ_ITF other = g_groups.read;
  ASSERT_EQ(UserMgrRegisterGroupDB(&g_groups.read), ERR_OK);
  EXPECT_EQ(UserMgrUnregisterGroupDB(&other), ERR_FAILED);
  EXPECT_EQ(UserMgrGroupGetHandle("Service", nullptr), static_cast<RTS_HANDLE>(g_service)) << "still registered";
  EXPECT_EQ(UserMgrUnregisterGroupDB(&g_groups.read), ERR_OK);
  EXPECT_EQ(UserMgrUnregisterGroupDB(&g_groups.read), ERR_FAILED) << "registered no longer";
  // The lookup above was forwarded and recorded. Clearing here makes the last check of the test
  // count just the calls made after unregistering.
  g_groups.instances.clear();

  // Starts as ERR_OK so that the ERR_PARAMETER checked below must have been written by the call.
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(UserMgrGroupGetHandle("Service", &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER) << "no group database";
  // Both null and RTS_INVALID_HANDLE are accepted by the registration, yet lookups afterwards
  // behave as if no provider were there.
  ASSERT_EQ(UserMgrRegisterGroupDB(static_cast<GROUPDB_READ_ITF*>(RTS_INVALID_HANDLE)), ERR_OK);
  EXPECT_EQ(UserMgrGroupGetHandle("Service", nullptr), RTS_INVALID_HANDLE) << "-1 registered is none";
  ASSERT_EQ(UserMgrRegisterGroupDB(nullptr), ERR_OK);
  EXPECT_EQ(UserMgrGroupGetHandle("Service", nullptr), RTS_INVALID_HANDLE) << "0 registered is none";
  EXPECT_TRUE(g_groups.instances.empty()) << "no call without a provider";
}

// Relies on no provider being registered, so a test that registers one has to unregister it before
// it ends.
TEST(UserMgrProviders, WithoutProvidersEachOperationAnswersItsMissingValue) {
  // Holds text beforehand so that the check for an empty string shows that the failing call
  // cleared the buffer.
  char name[16] = "x";
  EXPECT_EQ(UserMgrGroupGetName(reinterpret_cast<RTS_HANDLE>(g_service), name, sizeof name), ERR_INVALID_HANDLE);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(UserMgrIsAdministrator(reinterpret_cast<USERMGR_USER_HANDLE>(1)), 0u);
  EXPECT_EQ(UserMgrIsGroupMember(g_service, reinterpret_cast<USERMGR_USER_HANDLE>(2)), 0u);
  RTS_RESULT result = ERR_OK;
  // The object calls report ERR_NOT_IMPLEMENTED when their provider is absent, whereas the group
  // calls report ERR_PARAMETER or ERR_INVALID_HANDLE.
  EXPECT_EQ(UserMgrObjectAdd("Device", &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(UserMgrObjectGetHandle("Device", &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(UserMgrObjectRemove(reinterpret_cast<RTS_HANDLE>(8)), ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(UserMgrObjectSetUsedRights(reinterpret_cast<RTS_HANDLE>(8), 3), ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(UserMgrObjectReleaseHandle(reinterpret_cast<RTS_HANDLE>(8)), ERR_NOT_IMPLEMENTED);
}

// Group names and memberships come from the group provider, called with its
// instance's handle; the login's user is the test's until logins exist.
TEST(UserMgrProviders, MembershipsAndGroupNamesComeFromTheGroupProvider) {
  SetUpFakeGroups();
  ASSERT_EQ(UserMgrRegisterGroupDB(&g_groups.read), ERR_OK);
  UserMgrSetLoginUserForTests(LoginUser);
  // LoginUser knows handles 1 and 2, so 3 stands for a login without a user. Such a login must be
  // a member of no group.
  const auto root = reinterpret_cast<USERMGR_USER_HANDLE>(1), jane = reinterpret_cast<USERMGR_USER_HANDLE>(2),
             unknown = reinterpret_cast<USERMGR_USER_HANDLE>(3);
  EXPECT_EQ(UserMgrIsAdministrator(root), 1u);
  EXPECT_EQ(UserMgrIsAdministrator(jane), 0u);
  EXPECT_EQ(UserMgrIsAdministrator(unknown), 0u);
  EXPECT_EQ(UserMgrIsGroupMember(g_service, jane), 1u);
  EXPECT_EQ(UserMgrIsGroupMember(g_service, root), 0u);
  EXPECT_EQ(UserMgrIsGroupMember(g_service, unknown), 0u);
  EXPECT_EQ(UserMgrIsGroupMember(RTS_INVALID_HANDLE, jane), 0u);

  // Eight bytes hold "Service" with its terminator exactly. "Administrator" has 13 characters and
  // is cut to its first 7, "Adminis", with ERR_BUFFERSIZE.
  char name[8];
  EXPECT_EQ(UserMgrGroupGetName(g_service, name, sizeof name), ERR_OK);
  EXPECT_STREQ(name, "Service");
  EXPECT_EQ(UserMgrGroupGetName(g_administrator, name, sizeof name), ERR_BUFFERSIZE);
  EXPECT_STREQ(name, "Adminis") << "a bounded copy";
  // Handle 5 is neither array address, so FakeGetGroupName finds no name and its
  // ERR_INVALID_HANDLE reaches the caller.
  EXPECT_EQ(UserMgrGroupGetName(reinterpret_cast<RTS_HANDLE>(5), name, sizeof name), ERR_INVALID_HANDLE);
  EXPECT_EQ(UserMgrGroupGetName(g_service, nullptr, 8), ERR_PARAMETER);
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(UserMgrGroupGetHandle(nullptr, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER);
  for (RTS_HANDLE h : g_groups.instances) EXPECT_EQ(h, static_cast<RTS_HANDLE>(&g_groups.base));
  // Without this check the loop above would also pass on an empty list.
  EXPECT_FALSE(g_groups.instances.empty());

  // Takes the lookup away while the group database is still registered, so the 0 below comes from
  // the unknown login and not from an absent provider.
  UserMgrSetLoginUserForTests(nullptr);
  EXPECT_EQ(UserMgrIsAdministrator(root), 0u) << "without logins every login is unknown";
  UserMgrUnregisterGroupDB(&g_groups.read);
}

// --- Conversion notices, seen by a probe after the user manager in the table.

struct ConversionProbe {
  // Event ids in the order they arrived, compared with the full expected sequence at the end of a
  // run.
  std::vector<EVENTID> posted;
  RTS_RESULT answerToGive = ERR_OK;
  std::vector<RTS_RESULT> answers;
};
// Global because neither the event callback nor the hook is handed a context of the test. It is
// reset before a run.
ConversionProbe g_probe;

void OnConversionEvent(EVENT_POST_PARAM* p) {
  g_probe.posted.push_back(p->EventId);
  auto* record = static_cast<EVTPARAM_UserMgrConversion*>(p->pParameter);
  EXPECT_EQ(p->usParamId, EVTPARAMID_UserMgrConversion);
  EXPECT_EQ(record->hUser, RTS_INVALID_HANDLE);
  // The answer travels back through the event's parameter record, which is why the begin notice
  // alone is written to. The converted notice just reports.
  if (p->EventId == EVT_UserMgrConversionBegin) record->result = g_probe.answerToGive;
}

// Lets one probe serve both tests: when false, the hook still registers its callbacks but begins
// no conversion.
bool g_convert = true;
RTS_RESULT ProbeHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  if (ulHook == CH_PRE_INIT2) {
    // The callbacks are registered one stage before the conversions begin at CH_PRE_INIT3,
    // otherwise the begin notice would be missed.
    for (EVENTID id : {EVT_UserMgrConversionBegin, EVT_UserMgrConverted}) {
      RTS_HANDLE h = EventOpen(id, CMPID_CmpUserMgr, nullptr);
      EXPECT_NE(h, RTS_INVALID_HANDLE);
      EventRegisterCallbackFunction(h, OnConversionEvent, 0);
    }
  } else if (ulHook == CH_PRE_INIT3 && g_convert) {
    // Two providers begin one after the other; the second gets the first's answer.
    g_probe.answers.push_back(UserMgrDatabaseConversion(USERMGR_CONVERSION_BEGIN));
    g_probe.answers.push_back(UserMgrDatabaseConversion(USERMGR_CONVERSION_BEGIN));
    // The end is reported when the conversion was accepted. With the answer 5 it is left out, and
    // the test then expects no converted notice.
    if (g_probe.answers[0] == ERR_OK) UserMgrDatabaseConversion(USERMGR_CONVERSION_END);
    g_probe.answers.push_back(UserMgrDatabaseConversion(7));
  }
  return ERR_OK;
}
RTS_RESULT ProbeEntry(CMP_INIT_RECORD* p) { return CMPInitRecord(p, 0x7F77, ProbeHook); }

// Runs the start once with an accepting and once with a refusing answer. Two begins lead to a
// single EVT_UserMgrConversionBegin, and the second caller receives the first one's answer.
TEST(UserMgrProviders, TwoConversionsAskOnceAndBothGetTheSameAnswer) {
  for (RTS_RESULT answer : {RTS_RESULT{ERR_OK}, RTS_RESULT{5}}) {
    g_probe = ConversionProbe{};
    g_probe.answerToGive = answer;
    {
      // The inner scope ends the runtime before the checks, so notices posted during shutdown
      // would be counted too.
      CMTestRuntime rt({CMP_ROW(CmpMemPool), CMP_ROW(CmpEventMgr), CMP_ROW(CmpUserMgr), {"Probe", ProbeEntry, 0}});
      ASSERT_EQ(rt.result(), ERR_OK);
    }
    // The first two answers belong to the two begins. The third is for the operation 7, which is
    // answered with ERR_OK in both runs.
    EXPECT_EQ(g_probe.answers, (std::vector<RTS_RESULT>{answer, answer, ERR_OK})) << answer;
    // A refused conversion finishes none, so nothing reports a converted
    // database at CH_INIT3.
    const std::vector<EVENTID> expected = answer == ERR_OK
                                              ? std::vector<EVENTID>{EVT_UserMgrConversionBegin, EVT_UserMgrConverted}
                                              : std::vector<EVENTID>{EVT_UserMgrConversionBegin};
    EXPECT_EQ(g_probe.posted, expected) << answer;
  }
}

TEST(UserMgrProviders, AStartWithoutConversionPostsNothing) {
  g_probe = ConversionProbe{};
  g_convert = false;
  {
    CMTestRuntime rt({CMP_ROW(CmpMemPool), CMP_ROW(CmpEventMgr), CMP_ROW(CmpUserMgr), {"Probe", ProbeEntry, 0}});
    ASSERT_EQ(rt.result(), ERR_OK);
  }
  g_convert = true;
  // The callbacks were registered in this run as well, so an empty list means that nothing was
  // posted rather than that nobody listened.
  EXPECT_TRUE(g_probe.posted.empty());
}

}  // namespace
