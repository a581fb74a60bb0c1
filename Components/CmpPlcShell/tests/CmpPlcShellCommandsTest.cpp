// The built-in shell commands through the service dispatcher: with stand-ins
// for the application manager, the scheduler and the channel layer that the
// shell finds by name, and without them; the memory dump; argument numbers.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "CMPComponent.h"
#include "CMUtils.h"
#include "CmpApp.h"
#include "CmpChannelServer.h"
#include "CmpPlcShellInternal.h"
#include "CmpSrv.h"
#include "PlcShellTestRuntime.h"

namespace {

// ---- Stand-in application manager ---------------------------------------------

struct FakeApp {
  // Held by value, so that Fake can get from the APPLICATION pointer the shell passes around back
  // to this record by comparing addresses.
  APPLICATION app;
  // While this is false, FakeInfo fails and "pinf" must print that no information was saved.
  bool hasInfo = false;
  APP_PROJECT_INFO info = {};
  RTS_RESULT startResult = ERR_OK;
  // Steers "reload": ERR_OK and ERR_UNAVAILABLE let it go on to the delete, any other value must
  // stop it.
  RTS_RESULT saveResult = ERR_OK;
};
// Appending to a deque leaves existing elements where they are, so the pointers in s_list survive
// later AddApp calls. Records are not removed here on a delete either, which keeps a stale pointer
// readable for the test.
std::deque<FakeApp> s_apps;                         // stable addresses
std::vector<APPLICATION*> s_list;                   // the application list, in order
// Each entry is the operation, the application and the numeric arguments, such as "stop First 5000
// 4". Comparing the whole vector checks order, arguments and the absence of extra calls in one
// step.
std::vector<std::string> s_calls;                   // what the shell asked for, in order
std::map<std::string, std::string> s_bootprojects;  // boot-project name -> application name
std::vector<std::string> s_bootApplications;        // what loading all boot projects creates

// Creates the record and appends it to the list. The boot project is named after the application,
// "boot_First" for "First", which is the key the reload tests put into s_bootprojects.
APPLICATION* AddApp(const std::string& name, RTS_UI32 state = APP_STATE_STOP) {
  FakeApp& f = s_apps.emplace_back();
  CMUtlSafeStrCpy(f.app.szName, sizeof(f.app.szName), name.c_str());
  CMUtlSafeStrCpy(f.app.szBootproject, sizeof(f.app.szBootproject), ("boot_" + name).c_str());
  f.app.ulState = state;
  for (int i = 0; i < 16; i++) {
    // The count already includes the new record, so the first application gets the bytes 16 to 31
    // and the second 32 to 47. Code GUIDs thus differ between applications, and from the data
    // GUIDs, which run down from 16#F0.
    reinterpret_cast<RTS_UI8*>(&f.app.CodeGuid)[i] = static_cast<RTS_UI8>(s_apps.size() * 16 + i);
    reinterpret_cast<RTS_UI8*>(&f.app.DataGuid)[i] = static_cast<RTS_UI8>(0xF0 - i);
  }
  s_list.push_back(&f.app);
  return &f.app;
}
FakeApp& Fake(APPLICATION* app) {
  for (FakeApp& f : s_apps)
    if (&f.app == app) return f;
  // A pointer that AddApp never handed out is an error of the test itself, so it throws instead of
  // returning some other record.
  throw std::logic_error("unknown application");
}
std::string Name(APPLICATION* app) { return app->szName; }

RTS_I32 FakeCount() { return static_cast<RTS_I32>(s_list.size()); }
APPLICATION* FakeByIndex(RTS_I32 i, RTS_RESULT* pResult) {
  // Out-of-range indexes answer null, which the shell has to turn into "not found"; "startprg 7"
  // takes this path.
  if (i < 0 || i >= FakeCount()) return CMUtlAnswer(pResult, ERR_PARAMETER, static_cast<APPLICATION*>(nullptr));
  return CMUtlAnswer(pResult, ERR_OK, s_list[static_cast<size_t>(i)]);
}
APPLICATION* FakeByName(const char* name, RTS_RESULT* pResult) {
  for (APPLICATION* app : s_list) {
    const char* dot = strrchr(app->szName, '.');
    // Matches the full name or the part behind the last dot, without regard to case, so "second"
    // finds "Lib.Second". The first match in list order wins.
    if (CMUtlStrICmp(app->szName, name) == 0 || (dot && CMUtlStrICmp(dot + 1, name) == 0))
      return CMUtlAnswer(pResult, ERR_OK, app);
  }
  return CMUtlAnswer(pResult, ERR_PARAMETER, static_cast<APPLICATION*>(nullptr));
}
RTS_UI32 FakeState(APPLICATION* app, RTS_RESULT*) { return app->ulState; }
RTS_RESULT FakeCodeGuid(APPLICATION* app, RTS_GUID* g) {
  *g = app->CodeGuid;
  return ERR_OK;
}
RTS_RESULT FakeDataGuid(APPLICATION* app, RTS_GUID* g) {
  *g = app->DataGuid;
  return ERR_OK;
}
RTS_RESULT FakeInfo(APPLICATION* app, APP_PROJECT_INFO* info) {
  if (!Fake(app).hasInfo) return ERR_FAILED;
  *info = Fake(app).info;
  return ERR_OK;
}
RTS_RESULT FakeStart(APPLICATION* app, RTS_UI32 reason) {
  s_calls.push_back("start " + Name(app) + " " + std::to_string(reason));
  return Fake(app).startResult;
}
RTS_RESULT FakeStop(APPLICATION* app, RTS_I32 timeout, RTS_UI32 reason) {
  s_calls.push_back("stop " + Name(app) + " " + std::to_string(timeout) + " " + std::to_string(reason));
  return ERR_OK;
}
RTS_RESULT FakeReset(APPLICATION* app, RTS_UI32 kind, RTS_UI32 option) {
  s_calls.push_back("reset " + Name(app) + " " + std::to_string(kind) + " " + std::to_string(option));
  return ERR_OK;
}
RTS_RESULT FakeSave(APPLICATION* app) {
  s_calls.push_back("save " + Name(app));
  return Fake(app).saveResult;
}
RTS_RESULT FakeDelete(APPLICATION* app, RTS_UI32 reason) {
  s_calls.push_back("delete " + Name(app) + " " + std::to_string(reason));
  // Removes the application from the list but not from s_apps, so the shell can no longer find it
  // while its memory stays valid.
  std::erase(s_list, app);
  // Overwriting the name exposes a shell that still reads the record after the delete: its result
  // line would show these bytes instead of the name. The last byte is spared so that the text
  // stays terminated.
  memset(app->szName, 0xEE, sizeof(app->szName) - 1);  // the record is gone
  return ERR_OK;
}
RTS_RESULT FakeLoad(const char* bootproject, const char* directory) {
  // The mark " dir" appears if the shell passes a directory. The expected entries lack it, which
  // checks that the directory argument is null.
  s_calls.push_back(std::string("load ") + bootproject + (directory ? " dir" : ""));
  auto it = s_bootprojects.find(bootproject);
  if (it == s_bootprojects.end()) return ERR_FAILED;
  // The application comes back as a new record at the end of the list, so a reload changes both
  // its address and its index.
  AddApp(it->second);
  return ERR_OK;
}
RTS_RESULT FakeLoadAll() {
  s_calls.push_back("load all");
  for (const std::string& name : s_bootApplications) AddApp(name);
  return ERR_OK;
}

const CMP_EXPORT_ENTRY s_appExports[] = {CMP_EXPORT(FakeCount, "AppGetNumOfApplications", 0, CM_EXPORT_VERSION),
                                         CMP_EXPORT(FakeByIndex, "AppGetApplicationByIndex", 0, CM_EXPORT_VERSION),
                                         CMP_EXPORT(FakeByName, "AppFindApplicationByName", 0, CM_EXPORT_VERSION),
                                         CMP_EXPORT(FakeState, "AppGetState", 0, CM_EXPORT_VERSION),
                                         CMP_EXPORT(FakeCodeGuid, "AppGetCodeGuid", 0, CM_EXPORT_VERSION),
                                         CMP_EXPORT(FakeDataGuid, "AppGetDataGuid", 0, CM_EXPORT_VERSION),
                                         CMP_EXPORT(FakeInfo, "AppGetProjectInformation", 0, CM_EXPORT_VERSION),
                                         CMP_EXPORT(FakeStart, "AppStartApplication2", 0, CM_EXPORT_VERSION),
                                         CMP_EXPORT(FakeStop, "AppStopApplication", 0, CM_EXPORT_VERSION),
                                         CMP_EXPORT(FakeReset, "AppReset", 0, CM_EXPORT_VERSION),
                                         CMP_EXPORT(FakeSave, "AppSaveRetains", 0, CM_EXPORT_VERSION),
                                         CMP_EXPORT(FakeDelete, "AppDeleteApplication", 0, CM_EXPORT_VERSION),
                                         CMP_EXPORT(FakeLoad, "AppLoadBootproject", 0, CM_EXPORT_VERSION),
                                         CMP_EXPORT(FakeLoadAll, "AppLoadBootprojects", 0, CM_EXPORT_VERSION),
                                         CMP_EXPORT_END};
RTS_RESULT AppStandInExports() { return CMRegisterApi(s_appExports, nullptr, 1, CMPID_CmpApp); }
RTS_RESULT StandInHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }
RTS_RESULT AppStandInEntry(CMP_INIT_RECORD* p) {
  return CMPInitRecord(p, CMPID_CmpApp, StandInHook, AppStandInExports);
}

// ---- Stand-in scheduler and channel layer -----------------------------------

const RTS_UI32 kCoreLoads[] = {7, 100};
RTS_UI32 FakeLoadOfCore(RTS_I32 core, RTS_RESULT* pResult) {
  // The average has to be answered before the range check, which would refuse -1. Core 2 is the
  // first to fail, and that failure is how the shell learns that there are two cores.
  if (core == -1) return CMUtlAnswer(pResult, ERR_OK, 53u);  // the average
  if (core < 0 || core >= 2) return CMUtlAnswer(pResult, ERR_PARAMETER, 0u);
  return CMUtlAnswer(pResult, ERR_OK, kCoreLoads[core]);
}
const CMP_EXPORT_ENTRY s_schedExports[] = {
    CMP_EXPORT(FakeLoadOfCore, "SchedGetProcessorLoadOfCore", 0, CM_EXPORT_VERSION), CMP_EXPORT_END};
RTS_RESULT SchedStandInExports() { return CMRegisterApi(s_schedExports, nullptr, 1, 0x19); }
RTS_RESULT SchedStandInEntry(CMP_INIT_RECORD* p) { return CMPInitRecord(p, 0x19, StandInHook, SchedStandInExports); }

RTS_RESULT FakeMaxChannels(RTS_UI16* count) {
  *count = 4;
  return ERR_OK;
}
// Row 0 free, row 1 an open secure channel, row 2 an open plain channel
// whose status cannot be read, row 3 not readable.
RTS_RESULT FakeChannelInfo(RTS_I32 row, RTS_UI32* state, CHANNEL_INFO* info, RTS_UI32* size) {
  // Size 0 tells the shell that no channel information was filled, so this row must end after the
  // state text.
  if (row == 0) {
    *state = CHANNEL_STATE_FREE;
    *size = 0;
    return ERR_OK;
  }
  // The maximum says four channels, yet the fourth row fails, which makes the shell end the list
  // with "No more information available".
  if (row == 3) return ERR_PARAMETER;
  *state = row == 1 ? CHANNEL_STATE_OPEN : CHANNEL_STATE_CLOSING;
  *size = sizeof(CHANNEL_INFO);
  *info = {};
  info->byPeerAddressLength = 2;
  // The two bytes of each word differ, so the expected text "0201.B0A0" proves that the bytes are
  // printed in memory order, as a little-endian machine stores them.
  info->ausPeerAddress[0] = 0x0102;
  info->ausPeerAddress[1] = 0xA0B0;
  info->bSecure = row == 1;
  // FakeChannelStatus knows just id 7, so the channel with id 9 covers the row without a status
  // word.
  info->ulChannelId = row == 1 ? 7 : 9;
  info->ulCapacity = 50000;
  info->ulLastRxTime = 100;
  info->ulLastTxTime = 200;
  return ERR_OK;
}
// The shift of 2 scales 3 and 10 to the "12/40" that the channel test expects.
RTS_RESULT FakeChannelStatus(RTS_UI16 id, RTS_UI16* status, RTS_UI8* shift, RTS_UI32* done, RTS_UI32* total) {
  if (id != 7) return ERR_FAILED;
  *status = CHANNEL_STATUS_SENDING;
  *shift = 2;
  *done = 3;
  *total = 10;
  return ERR_OK;
}
// The channel server's diagnostics as the dispatcher forwards them.
const SrvTestChannelDiagnostics s_channelDiagnostics = {FakeMaxChannels, FakeChannelInfo, FakeChannelStatus};

// ---- Fixtures --------------------------------------------------------------

class ShellCommands : public ShellRuntime {
 protected:
  void SetUp() override {
    s_apps.clear();
    s_list.clear();
    s_calls.clear();
    s_bootprojects.clear();
    s_bootApplications.clear();
    SrvTestChannelSetDiagnostics(&s_channelDiagnostics);
    Start({{"AppStandIn", AppStandInEntry, 0}, {"SchedStandIn", SchedStandInEntry, 0}});
  }
  // Takes the diagnostics away again so that a later test does not find channels it did not set
  // up.
  void TearDown() override { SrvTestChannelSetDiagnostics(nullptr); }
};
class ShellCommandsAlone : public ShellRuntime {
 protected:
  void SetUp() override { Start(); }
};

struct Case {
  const char* command;
  // No value means the request carries no argument at all, while an empty string is an argument of
  // length zero. The shell has to treat both alike, and the two "pid" cases check that.
  std::optional<std::string> arguments;
  std::string text;
};
// The failing command and its arguments are added to the message, because the cases of a table
// share one source line.
void Expect(const Case& c) {
  EXPECT_EQ(ShellText(c.command, c.arguments), c.text) << c.command << " " << c.arguments.value_or("(none)");
}

TEST_F(ShellCommands, ApplicationCommands) {
  APPLICATION* first = AddApp("First", APP_STATE_RUN);
  // The dot in the name serves the lookup by last part, and state 9 has no name in the shell, so
  // it must print as "<unknown>".
  APPLICATION* second = AddApp("Lib.Second", 9);
  FakeApp& f = Fake(first);
  f.hasInfo = true;
  CMUtlSafeStrCpy(f.info.szProject, sizeof(f.info.szProject), "Proj");
  CMUtlSafeStrCpy(f.info.szTitle, sizeof(f.info.szTitle), "Title");
  CMUtlSafeStrCpy(f.info.szVersion, sizeof(f.info.szVersion), "1.2.3.4");
  CMUtlSafeStrCpy(f.info.szAuthor, sizeof(f.info.szAuthor), "Me");
  // Fills the field to its last byte. The shell must cut the text to one character less than the
  // field, which is the length of the expected description.
  memset(f.info.szDescription, 'd', sizeof(f.info.szDescription));  // no terminator
  Fake(second).startResult = ERR_FAILED;
  char code1[40], data1[40], code2[40], data2[40];
  CMUtlGUIDToString(&first->CodeGuid, code1, sizeof(code1));
  CMUtlGUIDToString(&first->DataGuid, data1, sizeof(data1));
  CMUtlGUIDToString(&second->CodeGuid, code2, sizeof(code2));
  CMUtlGUIDToString(&second->DataGuid, data2, sizeof(data2));
  const std::string firstPid =
      std::string("Application: First\r\nCode GUID:") + code1 + "\r\nData GUID:" + data1 + "\r\n\r\n";
  const std::string secondPid =
      std::string("Application: Lib.Second\r\nCode GUID:") + code2 + "\r\nData GUID:" + data2 + "\r\n\r\n";
  const std::string description(APP_PROJECT_INFO_TEXT_SIZE - 1, 'd');

  // The order of the cases matters, since the calls they cause are compared as one sequence at the
  // end. 4294967296 is 2 to the power 32 and would select index 0 if it were cut to 32 bits.
  const Case cases[] = {
      {"applist", std::nullopt, "Applications:\r\n- First\r\n- Lib.Second\r\n"},
      {"pid", std::nullopt, "Project Identification:\r\n\r\n" + firstPid + secondPid},
      {"pid", "second", "Project Identification:\r\n\r\n" + secondPid},  // the part after the last '.', any case
      {"pid", "16#1", "Project Identification:\r\n\r\n" + secondPid},    // by index
      {"pid", "", "Project Identification:\r\n\r\n" + firstPid + secondPid},
      {"pinf", std::nullopt,
       "Project Informations:\r\n\r\nApplication: First\r\nProject:\r\n- Name: Proj\r\n- Title: Title\r\n- Version: "
       "1.2.3.4\r\n- Author: Me\r\n- Description: " +
           description + "\r\n\r\nApplication: Lib.Second\r\n<No Project Informations saved>\r\n"},
      {"startprg", "7", "Start Application:\r\n\r\nApplication 7 not found."},
      {"startprg", "4294967296", "Start Application:\r\n\r\nApplication 4294967296 not found."},
      {"startprg", "1x", "Start Application:\r\n\r\nApplication 1x not found."},
      {"startprg", std::nullopt,
       "Start Application:\r\n\r\nApplication: First [OK]\r\nApplication: Lib.Second [Failed]\r\n"},
      {"stopprg", "0", "Stop Application:\r\n\r\nApplication: First [OK]\r\n"},
      {"getprgstat", std::nullopt,
       "Application Status:\r\n\r\nApplication: First [Run]\r\nApplication: Lib.Second [<unknown>]\r\n"},
      {"getprgprop", std::nullopt, "Not implemented\r\n"},
  };
  for (const Case& c : cases) Expect(c);
  // The three "not found" cases leave no trace here, so a wrong argument starts nothing. "stopprg
  // 0" reaches the first application alone.
  EXPECT_EQ(s_calls, (std::vector<std::string>{"start First 4", "start Lib.Second 4", "stop First 5000 4"}));
}

TEST_F(ShellCommands, StateNames) {
  // The 6 stands for a number between the known ones that has no name.
  const std::pair<RTS_UI32, const char*> states[] = {{APP_STATE_NONE, "None"},
                                                     {APP_STATE_RUN, "Run"},
                                                     {APP_STATE_STOP, "Stop"},
                                                     {APP_STATE_HALT_ON_BP, "Debug - Halt on BP"},
                                                     {APP_STATE_STEP, "Debug - Step"},
                                                     {APP_STATE_SINGLE_CYCLE, "Single cycle"},
                                                     {APP_STATE_SYSTEM_APPLICATION, "System application"},
                                                     {6, "<unknown>"}};
  std::string expected = "Application Status:\r\n\r\n";
  for (const auto& [state, name] : states) {
    // The state number goes into the application name, so each line of the expected text shows
    // which state it belongs to.
    const std::string app = std::string("S").append(std::to_string(state));
    AddApp(app, state);
    expected.append("Application: ").append(app).append(" [").append(name).append("]\r\n");
  }
  EXPECT_EQ(ShellText("getprgstat"), expected);
}

TEST_F(ShellCommands, ResetsPassTheResetOptionOfTheRequest) {
  AddApp("First");
  for (auto [command, heading] :
       {std::pair{"resetprg", "Reset Application:"}, std::pair{"resetprgcold", "Reset Application cold:"}}) {
    ShellCall call;
    call.command = command;
    call.resetOption = 5;
    EXPECT_EQ(ShellSend(call).text, std::string(heading) + "\r\n\r\nApplication: First [OK]\r\n");
  }
  // Sent without a reset option after two requests that carried 5. The expected 0 proves that the
  // option belongs to its request and is not kept for the next one.
  EXPECT_EQ(ShellText("resetprg"), "Reset Application:\r\n\r\nApplication: First [OK]\r\n");
  // The second field is the kind of reset, 0 for warm and 1 for cold; the third is the option.
  EXPECT_EQ(s_calls, (std::vector<std::string>{"reset First 0 5", "reset First 1 5", "reset First 0 0"}));
}

TEST_F(ShellCommands, ReloadSavesRetainsDeletesAndLoadsTheBootproject) {
  AddApp("First");
  AddApp("Second");
  AddApp("Third");
  Fake(s_list[1]).saveResult = ERR_UNAVAILABLE;  // nothing to save: reloaded all the same
  Fake(s_list[2]).saveResult = ERR_FAILED;       // not reloaded
  s_bootprojects = {{"boot_First", "First"}, {"boot_Second", "Second"}};

  EXPECT_EQ(ShellText("reload"),
            "Reload Application:\r\n\r\nApplication: First [OK]\r\nApplication: Second [OK]\r\nApplication: Third "
            "[Failed]\r\n");
  // "Third" shows its save and nothing more: a failed save must leave the application loaded. The
  // other two run save, delete and load in that order before the next application begins.
  EXPECT_EQ(s_calls, (std::vector<std::string>{"save First", "delete First 1", "load boot_First", "save Second",
                                               "delete Second 1", "load boot_Second", "save Third"}));
  // Each application was reloaded once, although every reload changed the list.
  std::vector<std::string> names;
  for (APPLICATION* app : s_list) names.push_back(app->szName);
  // First and Second were each removed and appended again, while Third stayed, which moves it to
  // the front. Walking by index during the reload would have skipped or repeated applications.
  EXPECT_EQ(names, (std::vector<std::string>{"Third", "First", "Second"}));

  s_calls.clear();
  // The lower-case argument is resolved by the manager's lookup, but the reload then works with
  // the name from the record, so the answer says "First".
  EXPECT_EQ(ShellText("reload", "first"), "Reload Application:\r\n\r\nApplication: First [OK]\r\n");
  EXPECT_EQ(s_calls, (std::vector<std::string>{"save First", "delete First 1", "load boot_First"}));
}

TEST_F(ShellCommands, ReloadWithoutApplicationsLoadsTheBootprojects) {
  s_bootApplications = {"Boot1", "Boot2"};
  EXPECT_EQ(ShellText("reload"), "Reload Application:\r\n\r\nApplication: Boot1 [OK]\r\nApplication: Boot2 [OK]\r\n");
  EXPECT_EQ(s_calls, (std::vector<std::string>{"load all"}));
  // Emptying the list once more shows the difference between commands: "pid" prints its heading
  // alone, while "applist" has a text of its own for this case.
  s_list.clear();
  EXPECT_EQ(ShellText("pid"), "Project Identification:\r\n\r\n");
  EXPECT_EQ(ShellText("applist"), "No Application loaded\r\n");
}

TEST_F(ShellCommands, PlcLoadAndRuntimeVersion) {
  // Two cores give a rule of 20 + 2 * 7 = 34 dashes, and the loads are right-aligned to three
  // digits.
  EXPECT_EQ(ShellText("plcload"),
            "PLC load average:\t 53%\r\n\r\n"
            "CoreID:\t\t  0\t  1\t\r\n"
            "----------------------------------\r\n"
            "PLC Core load:\t  7%\t100%\t\r\n");
  EXPECT_EQ(ShellText("rtsinfo"), "RTS Version: 3.5.19.0\r\n");
}

TEST_F(ShellCommands, ChannelInfo) {
  const std::string text = ShellText("channelinfo");
  // The whole text, with any decimal timestamp (std::regex does not build
  // under gcc 12's sanitizers).
  const std::string head =
      "CmpChannelServer channel information:\r\n"
      "Maximum 4 channels (at timestamp ";
  const std::string tail =
      ")\r\n"
      "   Channel 0: FREE     \r\n"
      "SecChannel 1: OPEN     SENDING (12/40)  AddrPeer 0201.B0A0, ChannelId 7, ComBufferSize 50000, "
      "LastRxTime 100, LastTxTime 200\r\n"
      "   Channel 2: CLOSING    AddrPeer 0201.B0A0, ChannelId 9, ComBufferSize 50000, LastRxTime 100, "
      "LastTxTime 200\r\n"
      "No more information available\r\n";
  // Without this check a short answer would make the length of the timestamp wrap around in the
  // unsigned subtraction below. It has to be an ASSERT, so that the test ends here, and "greater"
  // demands at least one digit.
  ASSERT_GT(text.size(), head.size() + tail.size()) << text;
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // What remains between head and tail is the timestamp, whose value depends on the clock, so it
  // is checked for digits and not for a number.
  const std::string stamp = text.substr(head.size(), text.size() - head.size() - tail.size());
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << text;
}

TEST_F(ShellCommandsAlone, CommandsSayWhichNeighbourIsMissing) {
  // Commands with a heading print it before the answer about the missing neighbour; "applist" and
  // "plcload" print the answer alone. The last four cases need no neighbour and must work as
  // usual.
  const Case cases[] = {
      {"applist", std::nullopt, "<application manager not present>\r\n"},
      {"pid", std::nullopt, "Project Identification:\r\n\r\n<application manager not present>\r\n"},
      {"startprg", "1", "Start Application:\r\n\r\n<application manager not present>\r\n"},
      {"reload", std::nullopt, "Reload Application:\r\n\r\n<application manager not present>\r\n"},
      {"getprgstat", std::nullopt, "Application Status:\r\n\r\n<application manager not present>\r\n"},
      {"plcload", std::nullopt, "<scheduler not present>\r\n"},
      {"reflect", "hello world", "reflect hello world"},
      {"reflect", std::nullopt, "reflect "},
      {"getprgprop", std::nullopt, "Not implemented\r\n"},
      {"rtsinfo", std::nullopt, "RTS Version: 3.5.19.0\r\n"},
  };
  for (const Case& c : cases) Expect(c);
}

// ---- Memory dump -------------------------------------------------------------

std::string Hex(RTS_UINTPTR address) {
  char text[40];
  // Uses the same format as the dump's line head, so the result serves both as argument and as
  // expected text.
  snprintf(text, sizeof(text), "16#%08lX", static_cast<unsigned long>(address));
  return text;
}

TEST_F(ShellCommandsAlone, MemDumpsLinesOfSixteenBytes) {
  // The alignment makes the array begin on a dump line; otherwise the shell would round down and
  // print bytes in front of it. Static storage is zeroed, which supplies the zero bytes at the end
  // of the second line.
  alignas(16) static RTS_UI8 bytes[48];
  const char* line1 = "ABCDEFGHIJKLMNOP";
  memcpy(bytes, line1, 16);
  // The values sit on both sides of the printable range: 33 and 127 must become dots, 34 and 126
  // must appear as themselves.
  const RTS_UI8 line2[] = {33, 34, 126, 127, 0x00, 0xFF, 'x', 'y'};
  memcpy(bytes + 16, line2, sizeof(line2));
  const RTS_UINTPTR base = reinterpret_cast<RTS_UINTPTR>(bytes);
  const std::string fullLine = "\r\n" + Hex(base) + "  41424344 45464748 494A4B4C 4D4E4F50  ABCDEFGHIJKLMNOP";

  // Sizes of 20 and 24 end inside a line and so expect no character column there, while "16#10"
  // shows that the size accepts a base as well. Size 0 expects no output, not even a line head.
  const Case cases[] = {
      {"mem", Hex(base) + " 20", fullLine + "\r\n" + Hex(base + 16) + "  21227E7F "},
      {"mem", Hex(base + 5) + " 3", "\r\n" + Hex(base) + "  414243"},  // from the line start
      {"mem", Hex(base), fullLine},                                    // 16 bytes by default
      {"mem", std::to_string(base) + " 24",
       fullLine + "\r\n" + Hex(base + 16) + "  21227E7F 00FF7879 "},  // decimal address
      {"mem", Hex(base + 16) + " 16#10",
       "\r\n" + Hex(base + 16) + "  21227E7F 00FF7879 00000000 00000000  .\"~...xy........"},
      {"mem", Hex(base) + " 0", ""},
      {"mem", "16#10 4", "\r\n16#00000010  \r\n<an invalid address was used>\r\n"},
      {"mem", std::nullopt, "\r\n16#00000000  \r\n<an invalid address was used>\r\n"},
  };
  for (const Case& c : cases) Expect(c);
}

TEST_F(ShellCommandsAlone, MemDumpStopsBehindTheRequestedPage) {
  // A dump far larger than the readable memory behind the address answers the
  // first page without reading up to the end of that memory.
  static RTS_UI8 big[1 << 20];
  // 4294967295 is the largest size the shell can hold, far more than the megabyte behind the
  // address. The small reply makes the first page fill early, and the dump has to stop there.
  ShellCall call;
  call.command = "mem";
  call.arguments = Hex(reinterpret_cast<RTS_UINTPTR>(big)) + " 4294967295";
  call.replySize = 512;
  ShellPage page = ShellSend(call);
  EXPECT_EQ(page.tag, PLCSHELL_TAG_MORE_PAGES);
  EXPECT_EQ(page.text.substr(0, 2), "\r\n");
  // The invalid-address answer would mean that the dump had run through the array and off its end.
  EXPECT_EQ(page.text.find("invalid"), std::string::npos);
}

TEST(ShellArgumentNumbers, AsTheCommandsReadThem) {
  // Holds both readings of one text side by side, because the two modes agree on clean numbers and
  // differ at the first foreign character: "12 34" is -1 as an index and 12 as an address.
  struct NumberCase {
    const char* text;
    RTS_I64 asIndex;    // any other character makes it -1
    RTS_I64 asAddress;  // ends at any other character
  };
  // "16#1G" keeps the 1 read after the base when it is an address, and "-1" gives 0 there because
  // the minus sign already ends the number. The 48-bit value checks that nothing is cut to 32
  // bits.
  const NumberCase cases[] = {
      {"0", 0, 0},       {"31", 31, 31},   {"16#1F", 31, 31},
      {"16#1f", 31, 31}, {"2#101", 5, 5},  {"8#17", 15, 15},
      {"1F", -1, 1},  // letters count only in base 16
      {"abc", -1, 0},    {"16#1G", -1, 1}, {"12 34", -1, 12},
      {"-1", -1, 0},     {"", 0, 0},       {"16#FFFFFFFFFFFF", 0xFFFFFFFFFFFF, 0xFFFFFFFFFFFF},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(ShellParseNumber(c.text, 0), c.asIndex) << c.text;
    EXPECT_EQ(ShellParseNumber(c.text, 1), c.asAddress) << c.text;
  }
}

}  // namespace
