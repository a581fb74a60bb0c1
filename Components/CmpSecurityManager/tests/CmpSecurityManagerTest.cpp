// The security settings registry in the runtime as the executable starts it:
// registration, the selection stored in the owner's section, the listing and
// the change through the settings service with the setting-changed event, the
// log dump and the shell command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpPlcShell.h"
#include "CmpSecureChannel.h"
#include "CmpSecurityManager.h"
#include "CmpSettingsService.h"
#include "CmpSrvTestClient.h"
#include "CmpUserMgr.h"

namespace {

// A setting of the user manager's, which registers none itself yet.
const char* const kEnforce = "SECURITY.UserMgmtEnforce";
// Drives the registry through its public functions, the settings service and the shell, against a
// started runtime. The fixture starts that runtime with a test's own configuration, registers one
// enumerated and one integer setting for the user manager, and counts the change events. Start has
// to come first in a test, because the stored values are read while the settings are registered.
// The helpers Write, Results and Shell build the service requests and pick the answers apart.
const SECMAN_SETTING_VALUE kYesNo[] = {{0, 0, "YES", "User management is enforced"},
                                       {1, 0, "NO", "User management is optional"}};
const char* const kTimeout = "SECURITY.UserMgrEditTimeout";

// Turns a failure or a missing selection into "(none)", so a test can compare texts without
// checking for null first.
std::string Selected(RTS_HANDLE hSetting) {
  RTS_RESULT result = ERR_FAILED;
  const SECMAN_SETTING_VALUE* value = SecManGetSetting(hSetting, &result);
  return value && result == ERR_OK ? value->pszName : "(none)";
}

// The event takes a plain function as its callback, so the counter lives outside the fixture, and
// Start resets it for each test.
int s_changed = 0;
void CountChanges(EVENT_POST_PARAM* p) {
  EXPECT_EQ(p->usParamId, EVTPARAMID_SecManSettingChanged);
  s_changed++;
}

class SecMan : public SrvRuntime {
 protected:
  void Start(const std::string& config = "[Test]\n") {
    // The configuration must be in place before the registrations below, which load the stored
    // values at once.
    SrvRuntime::Start(config);
    RTS_RESULT result = ERR_FAILED;
    enforce_ = SecManRegisterSetting(CMPID_CmpUserMgr, kEnforce, "Setting to enforce user management in general!",
                                     "YES", kYesNo, 2, &result);
    EXPECT_EQ(result, ERR_OK);
    timeout_ = SecManRegisterEditableSetting(CMPID_CmpUserMgr, kTimeout, "Maximum time", SECMAN_TYPE_INT, 300, &result);
    EXPECT_EQ(result, ERR_OK);
    s_changed = 0;
    changed_ = EventOpen(EVT_SecManSettingChanged, CMPID_CmpSecurityManager, nullptr);
    EXPECT_EQ(EventRegisterCallbackFunction(changed_, CountChanges, 0), ERR_OK);
  }
  void TearDown() override {
    // A test that never got as far as Start has no handles to give back.
    if (!started_) return;
    EventUnregisterCallbackFunction(changed_, CountChanges);
    EventClose(changed_);
    EXPECT_EQ(SecManUnregisterSetting(enforce_), ERR_OK);
    EXPECT_EQ(SecManUnregisterSetting(timeout_), ERR_OK);
    // The handle was valid a moment ago; the registry must recognise that it is no longer listed.
    EXPECT_EQ(SecManUnregisterSetting(enforce_), ERR_PARAMETER) << "removed already";
  }
  RTS_HANDLE enforce_ = RTS_INVALID_HANDLE, timeout_ = RTS_INVALID_HANDLE, changed_ = RTS_INVALID_HANDLE;
};

// A plain TEST without the fixture: no runtime is started here, so the registry has not been
// created.
TEST(SecManRegistry, RefusedBeforeTheRegistryExists) {
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(SecManRegisterSetting(CMPID_CmpUserMgr, kEnforce, "", "YES", kYesNo, 2, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NOT_INITIALISED);
  EXPECT_EQ(SecManFindSetting(CMPID_CmpUserMgr, kEnforce, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NOT_INITIALISED);
  // The made-up address is never followed, because the missing registry is reported before the
  // handle is looked at.
  EXPECT_EQ(SecManUnregisterSetting(reinterpret_cast<RTS_HANDLE>(0x1000)), ERR_NOT_INITIALISED);
}

TEST_F(SecMan, RegistrationChecksItsArgumentsAndKeepsOneEntryPerOwnerAndName) {
  Start();
  // The nameless entry is the second one, so a check of the first entry alone would let the table
  // pass.
  const SECMAN_SETTING_VALUE unnamed[] = {{0, 0, "A", nullptr}, {1, 0, nullptr, nullptr}};
  // Each row breaks a single argument: no name, no table, a count of 0, and a value without a
  // name.
  const struct {
    const char* name;
    const SECMAN_SETTING_VALUE* values;
    RTS_UI32 count;
  } bad[] = {{nullptr, kYesNo, 2}, {"SECURITY.X", nullptr, 2}, {"SECURITY.X", kYesNo, 0}, {"SECURITY.X", unnamed, 2}};
  for (const auto& b : bad) {
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SecManRegisterSetting(CMPID_CmpUserMgr, b.name, "", nullptr, b.values, b.count, &result),
              RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
  }
  RTS_RESULT result = ERR_OK;
  // Description and default differ from the first registration, to show that a duplicate gets the
  // old handle and alters nothing.
  EXPECT_EQ(SecManRegisterSetting(CMPID_CmpUserMgr, kEnforce, "again", "NO", kYesNo, 2, &result), enforce_);
  EXPECT_EQ(result, ERR_DUPLICATE);
  EXPECT_EQ(Selected(enforce_), "YES") << "the first registration stays";
  // Another owner may register the same key.
  RTS_HANDLE other = SecManRegisterSetting(CMPID_CmpSrv, kEnforce, "", "NO", kYesNo, 2, &result);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_NE(other, enforce_);
  EXPECT_EQ(SecManFindSetting(CMPID_CmpSrv, kEnforce, nullptr), other);
  // The same name in lower case, which the exact comparison must not find.
  EXPECT_EQ(SecManFindSetting(CMPID_CmpUserMgr, "security.usermgmtenforce", &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NO_OBJECT) << "names are exact";
  EXPECT_EQ(SecManUnregisterSetting(other), ERR_OK);
  // Queries of the other kind and of handles not in the registry.
  EXPECT_EQ(SecManGetEditableSetting(enforce_, &result), nullptr);
  EXPECT_EQ(result, ERR_PARAMETER);
  EXPECT_EQ(SecManGetSetting(timeout_, &result), nullptr);
  EXPECT_EQ(result, ERR_PARAMETER);
  // The handle was unregistered a few lines up, so it stands for one that is out of date.
  EXPECT_EQ(SecManGetSetting(other, &result), nullptr);
  EXPECT_EQ(result, ERR_PARAMETER);
  // Without a default nothing is selected, and nothing outside the table is
  // handed out.
  RTS_HANDLE none = SecManRegisterSetting(CMPID_CmpSrv, "SECURITY.None", "", nullptr, kYesNo, 2, nullptr);
  // ERR_NO_OBJECT sets this apart from a bad handle, which gives ERR_PARAMETER.
  EXPECT_EQ(SecManGetSetting(none, &result), nullptr);
  EXPECT_EQ(result, ERR_NO_OBJECT);
  SecManUnregisterSetting(none);
}

TEST_F(SecMan, TheStoredSelectionIsTheOwnersKeyAndAnUnknownTextKeepsTheDefault) {
  // Both keys are stored, so the selection moves from the default YES to NO and the timeout from
  // 300 to 60.
  Start("[CmpUserMgr]\nSECURITY.UserMgmtEnforce=NO\nSECURITY.UserMgrEditTimeout=60\n");
  EXPECT_EQ(Selected(enforce_), "NO");
  const SECMAN_EDITABLE_VALUE* timeout = SecManGetEditableSetting(timeout_, nullptr);
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(timeout->ulType, SECMAN_TYPE_INT);
  EXPECT_EQ(timeout->current.ulValue, 60u);
  // The stored 60 replaces the current value and leaves the default alone.
  EXPECT_EQ(timeout->defaultValue.ulValue, 300u);

  RTS_HANDLE other = SecManRegisterSetting(CMPID_CmpSrv, "SECURITY.Other", "", "YES", kYesNo, 2, nullptr);
  // The key is added after the setting was loaded. A loaded setting does not read again, hence the
  // removal and the second registration below.
  device_.writeConfig(ReadConfig() + "\n[CmpSrv]\nSECURITY.Other=no\n");
  // The case of a value name counts, and the file is read again at the
  // registration.
  SecManUnregisterSetting(other);
  other = SecManRegisterSetting(CMPID_CmpSrv, "SECURITY.Other", "", "YES", kYesNo, 2, nullptr);
  // The stored "no" is not the table's "NO", so the default survives.
  EXPECT_EQ(Selected(other), "YES");
  SecManUnregisterSetting(other);
}

TEST_F(SecMan, CreateAllOnStartupSelectsYesForSelfSignedCertificates) {
  // The stored NO contradicts the switch on purpose: the answer can be YES only if the switch
  // wins.
  Start("[CmpSecurityManager]\nCreateAllOnStartup=1\n\n[CmpSecureChannel]\nSECURITY.CreateSelfSignedCert=NO\n");
  // The test does not register this setting; the secure channel has done so during the start.
  RTS_HANDLE cert = SecManFindSetting(CMPID_CmpSecureChannel, SECCHAN_SETTING_CREATE_SELF_SIGNED_CERT, nullptr);
  ASSERT_NE(cert, RTS_INVALID_HANDLE);
  EXPECT_EQ(Selected(cert), "YES");
  EXPECT_EQ(Selected(enforce_), "YES") << "other settings as stored";
}

// The counterpart to the test above, with the same stored NO but no switch.
TEST_F(SecMan, WithoutCreateAllOnStartupTheStoredValueCounts) {
  Start("[CmpSecureChannel]\nSECURITY.CreateSelfSignedCert=NO\n");
  RTS_HANDLE cert = SecManFindSetting(CMPID_CmpSecureChannel, SECCHAN_SETTING_CREATE_SELF_SIGNED_CERT, nullptr);
  EXPECT_EQ(Selected(cert), "NO");
}

// One item of a settings write (service 7).
struct Item {
  std::string section, key;
  // Decides how Write sends the value: kList as the name of a table value, kInt as a typed number,
  // kText as a typed text.
  enum { kList, kInt, kText } kind;
  std::string text;
  RTS_UI32 value = 0;
};

// Puts the requester first, then one group 134 per item with the section and key in 135. The value
// follows in 136 for a table name or in 138 for a number or text, and the last End closes the
// item.
SrvReply Write(const std::vector<Item>& items, const std::string& requester = "SECURITY") {
  SrvRequest request(SG_SETTINGS, SETTG_SRV_WRITE_SETTINGS);
  request.Text(32, requester);
  for (const Item& item : items) {
    request.Parent(134).Parent(135).Text(16, item.section).Text(17, item.key).End();
    if (item.kind == Item::kList) request.Parent(136).Text(35, item.text).End();
    else if (item.kind == Item::kInt) request.Parent(138).U32(18, item.value).End();
    else request.Parent(138).Text(19, item.text).End();
    request.End();
  }
  return SrvSend(request);
}

// Collects the result of each item in the order of the reply and skips the other tags.
std::vector<RTS_UI16> Results(const SrvReply& reply) {
  std::vector<RTS_UI16> results;
  for (const SrvTag& t : reply.tags)
    if (t.id == 21) results.push_back(t.U16());
  return results;
}

TEST_F(SecMan, AChangeThroughTheSettingsServiceIsStoredInTheOwnersSectionAndAnnounced) {
  Start();
  // YES is selected at first, so this is a real change: it must reach the registry, the
  // configuration and the event.
  SrvReply reply = Write({{"CmpUserMgr", kEnforce, Item::kList, "NO"}});
  EXPECT_EQ(Results(reply), std::vector<RTS_UI16>{ERR_OK});
  EXPECT_EQ(Selected(enforce_), "NO");
  EXPECT_NE(ReadConfig().find("[CmpUserMgr]\nSECURITY.UserMgmtEnforce=NO"), std::string::npos) << ReadConfig();
  EXPECT_EQ(s_changed, 1);

  // None of these may change anything. The first succeeds because the value is selected already;
  // the others fail with ERR_PARAMETER for an unknown name, or with ERR_FAILED for the wrong kind
  // or type.
  const struct {
    Item item;
    RTS_RESULT expected;
  } cases[] = {
      {{"CmpUserMgr", kEnforce, Item::kList, "NO"}, ERR_OK},            // the same value: nothing changes
      {{"CmpUserMgr", kEnforce, Item::kList, "MAYBE"}, ERR_PARAMETER},  // no value of the table
      {{"CmpUserMgr", kEnforce, Item::kList, "no"}, ERR_PARAMETER},     // names are exact
      {{"NoSuchComponent", kEnforce, Item::kList, "YES"}, ERR_PARAMETER},
      {{"CmpUserMgr", "SECURITY.Unknown", Item::kList, "YES"}, ERR_PARAMETER},
      {{"CmpUserMgr", kEnforce, Item::kInt, "", 1}, ERR_FAILED},  // the other kind
      {{"CmpUserMgr", kTimeout, Item::kList, "YES"}, ERR_FAILED},
      {{"CmpUserMgr", kTimeout, Item::kText, "60"}, ERR_FAILED},  // the other type
  };
  // One request per case, so the reply holds a single result to compare.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.section + " " + c.item.key + " " + c.item.text);
    EXPECT_EQ(Results(Write({c.item})), std::vector<RTS_UI16>{static_cast<RTS_UI16>(c.expected)});
  }
  EXPECT_EQ(Selected(enforce_), "NO");
  // Still the one event of the first change: neither the repeated value nor the refused ones
  // posted another.
  EXPECT_EQ(s_changed, 1);

  EXPECT_EQ(Results(Write({{"CmpUserMgr", kTimeout, Item::kInt, "", 45}})), std::vector<RTS_UI16>{ERR_OK});
  // The value is asked for anew, with no restart or registration between, so it comes from the
  // registry's memory.
  EXPECT_EQ(SecManGetEditableSetting(timeout_, nullptr)->current.ulValue, 45u);
  EXPECT_NE(ReadConfig().find("SECURITY.UserMgrEditTimeout=45"), std::string::npos);
  EXPECT_EQ(s_changed, 2);

  // Another requester is not the security manager's: the settings service
  // writes the key as it is and the registry keeps its selection.
  EXPECT_EQ(Results(Write({{"CmpUserMgr", kEnforce, Item::kList, "YES"}}, "Other")), std::vector<RTS_UI16>{ERR_OK});
  // The file now says YES, but the setting is loaded already and is not read again.
  EXPECT_EQ(Selected(enforce_), "NO");
  EXPECT_EQ(s_changed, 2);
}

TEST_F(SecMan, TheSettingsServiceListsEverySecuritySettingWithItsValues) {
  Start();
  SrvRequest request(SG_SETTINGS, SETTG_SRV_READ_DESCRIPTIONS);
  request.Text(32, "SECURITY");
  SrvReply reply = SrvSend(request, 16384);
  ASSERT_EQ(reply.result, ERR_OK);
  const SrvTag* enforce = nullptr;
  const SrvTag* timeout = nullptr;
  const SrvTag* mode = nullptr;
  // The reply also lists settings of other components, so the three of interest are picked by
  // section and key, not by position.
  for (const SrvTag& item : reply.tags) {
    if (item.id != 134 || item.Child(135) == nullptr) continue;
    const SrvTag& name = *item.Child(135);
    const std::string section = name.Child(16)->Text(), key = name.Child(17)->Text();
    if (section == "CmpUserMgr" && key == kEnforce) enforce = &item;
    if (section == "CmpUserMgr" && key == kTimeout) timeout = &item;
    if (section == "CmpSecureChannel" && key == SECCHAN_SETTING_COMMUNICATION_MODE) mode = &item;
  }
  ASSERT_NE(enforce, nullptr);
  ASSERT_NE(timeout, nullptr);
  ASSERT_NE(mode, nullptr) << "registered by the secure channel";
  // The kind sent to the client is the registry flag itself, without the loaded bit.
  EXPECT_EQ(enforce->Child(135)->Child(34)->U32(), SECMAN_FLAG_ENUMERATED);
  const SrvTag* list = enforce->Child(136);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Child(35)->Text(), "YES") << "the selection";
  EXPECT_EQ(list->Child(36)->U32(), 2u);
  std::vector<std::string> names;
  // Joins id and name, so the comparison below checks the values, their ids and their order at
  // once.
  for (const SrvTag& e : list->children)
    if (e.id == 137) names.push_back(std::to_string(e.Child(49)->U32()) + ":" + e.Child(50)->Text());
  EXPECT_EQ(names, (std::vector<std::string>{"0:YES", "1:NO"}));
  const SrvTag* modes = mode->Child(136);
  ASSERT_NE(modes, nullptr);
  EXPECT_EQ(modes->Child(35)->Text(), "PLAIN_AND_ENCRYPTED");
  const SrvTag* typed = timeout->Child(138);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Child(49)->U32(), SETTG_TYPE_INT);
  // With no stored key the current value (64) and the default (65) are both the registered 300.
  EXPECT_EQ(typed->Child(64)->U32(), 300u);
  EXPECT_EQ(typed->Child(65)->U32(), 300u);
}

std::string Shell(const std::string& command) {
  SrvRequest request(SG_SHELL, PLCSHELL_SRV_COMMAND);
  request.Text(PLCSHELL_TAG_COMMAND, command);
  SrvReply reply = SrvSend(request, 16384);
  // A reply of another shape becomes a fixed text, so a failing comparison shows it instead of
  // following a null pointer.
  if (reply.tags.size() != 1 || reply.tags[0].Child(PLCSHELL_TAG_TEXT) == nullptr) return "(no shell page)";
  return reply.tags[0].Child(PLCSHELL_TAG_TEXT)->Text();
}

TEST_F(SecMan, TheShellListsTheSettingsWithDefaultAndSelection) {
  // Just the timeout is stored, so one listing shows a value that differs from its default and
  // others that do not.
  Start("[CmpUserMgr]\nSECURITY.UserMgrEditTimeout=60\n");
  const std::string text = Shell("showsecuritysettings");
  // Searching backwards from position 0 can match at the very start alone, so this tests the
  // beginning of the text.
  EXPECT_EQ(text.rfind("--- Security Settings ---\r\n", 0), 0u) << text;
  // Nothing is stored for this setting, so the default mark and the selection arrow share the
  // first line.
  EXPECT_NE(text.find("Cmp=CmpUserMgr, Setting=SECURITY.UserMgmtEnforce\r\n"
                      "\t\tsetting[0] = YES [DEFAULT] <==\r\n"
                      "\t\tsetting[1] = NO\r\n"),
            std::string::npos)
      << text;
  // The default appears because 60 differs from 300.
  EXPECT_NE(text.find("Cmp=CmpUserMgr, Setting=SECURITY.UserMgrEditTimeout\r\n"
                      "\t\tsettingEditable.INT = 60 [DEFAULT=300]\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Cmp=CmpSecureChannel, Setting=SECURITY.CommunicationMode\r\n"
                      "\t\tsetting[0] = ONLY_PLAIN\r\n"
                      "\t\tsetting[1] = PLAIN_AND_ENCRYPTED [DEFAULT] <==\r\n"
                      "\t\tsetting[2] = ONLY_ENCRYPTED\r\n"),
            std::string::npos)
      << text;
  // The line end of the last value followed by the empty line that closes the listing.
  EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
}

TEST_F(SecMan, TheRegistryIsDumpedToTheLogOnceWhenDebugEntriesAreOn) {
  // The dump is written at debug level, so the component's log filter has to be opened in the
  // configuration before the start.
  Start("[CmpLog]\nCmpSecurityManager.Filter=0xFFFFFFFF\n");
  // Three cycles must still give a single heading, since the first one marks the dump as done.
  for (int i = 0; i < 3; i++) CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
  EXPECT_EQ(CMTestLogCount("--- Security Settings ---"), 1);
  EXPECT_TRUE(CMTestLogContains("Cmp=CmpSecureChannel, Setting=SECURITY.CommunicationMode"));
  EXPECT_TRUE(CMTestLogContains("\t\tsetting[1] = PLAIN_AND_ENCRYPTED [DEFAULT] <=="));
}

TEST_F(SecMan, TheDumpStaysOutOfTheLogByDefault) {
  Start();
  // The cycle does walk the registry here as well; the log filter is what holds the lines back.
  CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
  EXPECT_EQ(CMTestLogCount("--- Security Settings ---"), 0);
}

}  // namespace
