// The target identity in the runtime as the executable starts it: values and
// their settings, names, node name with its events and the online settings
// write, the serial number kept in the configuration, the identification
// check and the identity overload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpSettings.h"
#include "CmpSettingsService.h"
#include "CmpSrvTestClient.h"
#include "SysFile.h"
#include "SysTarget.h"
#include "kelSys.h"

namespace {

// Runs the target identity inside a started runtime and checks its answers, the configuration it
// leaves behind, its events and its log messages. Most tests start the runtime with a
// configuration text, call the getters through Name and Serial, and look into the stored file with
// ConfigHas. Two tests build their own component list instead, to leave out the random source or
// to add a component that asks too early. The event callbacks share file-level variables with
// their tests, so a test resets these before it uses them.
std::u16string W(const std::string& text) { return std::u16string(text.begin(), text.end()); }
// The pointer is good only while the string lives. A temporary from W lasts to the end of the full
// expression, which is enough for a call such as SysTargetSetNodeName(P(W("x"))). W makes one unit
// of each byte, so its texts have to be plain ASCII.
const RTS_WCHAR* P(const std::u16string& text) { return reinterpret_cast<const RTS_WCHAR*>(text.c_str()); }

using Getter = RTS_RESULT (*)(RTS_WCHAR*, RTS_I32*);

// A name getter's answer with a buffer of 512 units.
std::string Name(Getter getter, RTS_RESULT expected = ERR_OK) {
  RTS_WCHAR buffer[512] = {};
  // Counted in UTF-16 units, not in bytes; the getter overwrites it with the length of its answer.
  RTS_I32 length = 512;
  EXPECT_EQ(getter(buffer, &length), expected);
  char text[512];
  CMUtlWToStr(buffer, text, sizeof text);
  // Holds because the conversion yields one byte for each unit of the names used here: "hall-a"
  // has 6 characters and must answer 7.
  EXPECT_EQ(length, static_cast<RTS_I32>(strlen(text)) + 1) << "length of the answer plus 1";
  return text;
}

// Uses the copying form of the getter: text is not null on entry, so the number goes into the
// buffer and the pointer must come back unchanged. After a failure the returned string shows what
// the getter left in the buffer.
std::string Serial(RTS_RESULT expected = ERR_OK) {
  char buffer[SYSTARGET_SERIAL_SIZE] = "";
  char* text = buffer;
  RTS_I32 length = sizeof buffer;
  EXPECT_EQ(SysTargetGetSerialNumber(&text, &length), expected);
  EXPECT_EQ(text, buffer);
  return buffer;
}

// "RTS-" and 16 lower-case hexadecimal digits.
bool IsGeneratedSerial(const std::string& text) {
  // 20 is the prefix of 4 characters plus 16 digits. The digit search starts at index 4, since the
  // prefix itself would fail it.
  if (text.size() != 20 || text.compare(0, 4, "RTS-") != 0) return false;
  return text.find_first_not_of("0123456789abcdef", 4) == std::string::npos;
}

using SysTargetDevice = DeviceTest;

// Adds a second start on the same configuration file and a search in that file.
class SysTargetRuntime : public SrvRuntime {
 protected:
  // Goes around Start, which takes a configuration text, so that the next run reads what the
  // previous one stored. For that reason started_ has to be kept up to date by hand. A failed
  // ASSERT_EQ leaves only this function; the calling test goes on.
  void Restart() {
    CMExit();
    started_ = false;
    device_.restartPlatform();
    started_ = true;
    ASSERT_EQ(CMInit3(TestDevice::kConfigFile, CMStaticComponents, 0, nullptr, nullptr), ERR_OK);
  }
  // A plain substring search. Keys are therefore searched with their "=": "NodeName=" does not
  // match a line "NodeNameUnicode=...", while "NodeName" alone would.
  bool ConfigHas(const std::string& line) const { return ReadConfig().find(line) != std::string::npos; }
};

TEST_F(SysTargetRuntime, BuiltInIdentityAndTheLengthRulesOfTheNames) {
  Start();
  RTS_UI32 value = 0;
  EXPECT_EQ(SysTargetGetType(&value), ERR_OK);
  EXPECT_EQ(value, 0x1000u);
  EXPECT_EQ(SysTargetGetId(&value), ERR_OK);
  EXPECT_EQ(value, 0x17670001u);
  EXPECT_EQ(SysTargetGetVersion(&value), ERR_OK);
  EXPECT_EQ(value, 0x01010D00u);
  EXPECT_EQ(SysTargetGetOperatingSystemId(&value), ERR_OK);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(SysTargetGetProcessorId(&value), ERR_OK);
  EXPECT_EQ(value, 10u);
  for (auto getter :
       {SysTargetGetType, SysTargetGetId, SysTargetGetVersion, SysTargetGetOperatingSystemId, SysTargetGetProcessorId})
    EXPECT_EQ(getter(nullptr), ERR_PARAMETER);

  const std::string device = SysTargetOSGetDeviceNameText();
  // The needed length counts the terminator; bytes equal units here as long as the platform's text
  // is ASCII.
  const RTS_I32 needed = static_cast<RTS_I32>(device.size()) + 1;
  EXPECT_EQ(Name(SysTargetGetDeviceName), device);
  EXPECT_EQ(Name(SysTargetGetVendorName), SysTargetOSGetVendorNameText());
  EXPECT_EQ(Name(SysTargetGetNodeName), device) << "no node name: the device name";
  for (Getter getter : {SysTargetGetDeviceName, SysTargetGetVendorName, SysTargetGetNodeName})
    EXPECT_EQ(getter(nullptr, nullptr), ERR_PARAMETER);

  // With a null buffer the length on entry does not matter: 0 is no error and is replaced by the
  // needed length.
  RTS_I32 length = 0;
  EXPECT_EQ(SysTargetGetDeviceName(nullptr, &length), ERR_OK);
  EXPECT_EQ(length, needed);
  RTS_WCHAR small[4] = {};
  // 4 units hold 3 characters and the terminator, so the checks below need a device name of at
  // least 4 characters.
  length = 4;
  EXPECT_EQ(SysTargetGetDeviceName(small, &length), ERR_BUFFERSIZE);
  EXPECT_EQ(length, needed);
  // The node name with a small buffer: the device name cut to it, ERR_OK.
  length = 4;
  EXPECT_EQ(SysTargetGetNodeName(small, &length), ERR_OK);
  // Although the call succeeds, the length is that of the uncut name; a caller notices the cut by
  // comparing it with its buffer size.
  EXPECT_EQ(length, needed);
  EXPECT_EQ(small[2], device[2]);
  EXPECT_EQ(small[3], 0);

  // The exports work on a copy of the length and write it back.
  RTS_WCHAR buffer[100];
  length = 100;
  // Result starts at 99 so that an export that forgets to write it is noticed.
  systargetgetdevicename2_struct record{0, buffer, &length, 99};
  systargetgetdevicename2(&record);
  EXPECT_EQ(record.Result, ERR_OK);
  EXPECT_EQ(length, needed);
  // Differs from the direct call, which answers ERR_PARAMETER for a null length.
  systargetgetdevicename_struct noLength{buffer, nullptr, 99};
  systargetgetdevicename(&noLength);
  EXPECT_EQ(noLength.Result, ERR_BUFFERSIZE) << "no length given: a buffer of size 0";
}

TEST_F(SysTargetRuntime, ConfiguredValuesOverTheBuiltInOnes) {
  Start(
      "[SysTarget]\nDeviceName=Press 7\nVendorName=Works\nNodeName=hall-a\nTargetVersion=0x01020304\n"
      "VendorNameUnicode=\n");
  EXPECT_EQ(Name(SysTargetGetDeviceName), "Press 7");
  EXPECT_EQ(Name(SysTargetGetVendorName), "Works") << "an empty wide value counts as none";
  EXPECT_EQ(Name(SysTargetGetNodeName), "hall-a");
  RTS_UI32 version = 0;
  EXPECT_EQ(SysTargetGetVersion(&version), ERR_OK);
  EXPECT_EQ(version, 0x01020304u);

  // The wide keys win over the 8-bit ones.
  ASSERT_EQ(SettgSetWStringValue("SysTarget", "DeviceNameUnicode", P(W("Presse 7")), 8), ERR_OK);
  EXPECT_EQ(Name(SysTargetGetDeviceName), "Presse 7");
  // A device name longer than 99 characters is cut to them.
  ASSERT_EQ(SettgSetStringValue("SysTarget", "VendorName", std::string(150, 'v').c_str(), 150), ERR_OK);
  // The limit of 100 units includes the terminator, so 99 of the 150 characters remain.
  // VendorNameUnicode is still empty, which is why the 8-bit key is read at all.
  EXPECT_EQ(Name(SysTargetGetVendorName), std::string(99, 'v'));
}

// Records of the node-name events.
std::vector<std::string> s_changed;
// What OnChanging answers. ERR_OK leaves the result at its posted value, so the name is stored;
// another value takes the decision away from SysTargetSetNodeName.
RTS_RESULT s_decision = ERR_OK;
void OnChanging(EVENT_POST_PARAM* p) { static_cast<EVTPARAM_SysTargetNodeName*>(p->pParameter)->Result = s_decision; }
// Keeps the announced names in their order, so that one comparison at the end of the test shows
// both the stored names and the absence of the refused ones.
void OnChanged(EVENT_POST_PARAM* p) {
  char text[100];
  CMUtlWToStr(static_cast<EVTPARAM_SysTargetNodeName*>(p->pParameter)->pwszNodeName, text, sizeof text);
  s_changed.push_back(text);
}

TEST_F(SysTargetRuntime, NodeNameIsStoredWithItsEvents) {
  Start();
  // Both variables outlive a test, so a repeated run would otherwise start with old entries.
  s_changed.clear();
  s_decision = ERR_OK;
  RTS_HANDLE changing = EventOpen(EVT_SysTargetNodeNameChanging, CMPID_SysTarget, nullptr);
  RTS_HANDLE changed = EventOpen(EVT_SysTargetNodeNameChanged, CMPID_SysTarget, nullptr);
  ASSERT_EQ(EventRegisterCallbackFunction(changing, OnChanging, 0), ERR_OK);
  ASSERT_EQ(EventRegisterCallbackFunction(changed, OnChanged, 0), ERR_OK);
  EXPECT_EQ(EventRegisterCallbackFunction(changing, OnChanged, 0), ERR_OUT_OF_LIMITS) << "one callback at most";

  // One character below SYSTARGET_NODENAME_MAX_UNITS, which is 50 with the terminator; one more
  // "n" must be refused and leave the stored name alone.
  const std::string longest(49, 'n');
  EXPECT_EQ(SysTargetSetNodeName(P(W(longest))), ERR_OK);
  EXPECT_EQ(Name(SysTargetGetNodeName), longest);
  EXPECT_EQ(SysTargetSetNodeName(P(W(longest + "n"))), ERR_OUT_OF_LIMITS);
  EXPECT_EQ(SysTargetSetNodeName(nullptr), ERR_PARAMETER);
  EXPECT_EQ(Name(SysTargetGetNodeName), longest);

  // Puts the plain key beside the wide one. If the next set left it there, "plain" would come back
  // as the node name as soon as an empty name removes the wide key.
  ASSERT_EQ(SettgSetStringValue("SysTarget", "NodeName", "plain", 5), ERR_OK);
  EXPECT_EQ(SysTargetSetNodeName(P(W("line-2"))), ERR_OK);
  EXPECT_TRUE(ConfigHas("NodeNameUnicode=")) << ReadConfig();
  EXPECT_FALSE(ConfigHas("NodeName=")) << "the plain key is removed";
  EXPECT_EQ(Name(SysTargetGetNodeName), "line-2");

  // A buffer too small for the node name gets the device name, cut.
  RTS_WCHAR small[4];
  RTS_I32 length = 4;
  EXPECT_EQ(SysTargetGetNodeName(small, &length), ERR_OK);
  // The length belongs to the device name that was handed out, not to "line-2", which would need
  // 7.
  EXPECT_EQ(length, static_cast<RTS_I32>(strlen(SysTargetOSGetDeviceNameText())) + 1);

  // An empty name is a valid change: it removes the key and is announced as "".
  EXPECT_EQ(SysTargetSetNodeName(P(W(""))), ERR_OK);
  EXPECT_FALSE(ConfigHas("NodeNameUnicode=")) << ReadConfig();
  EXPECT_EQ(Name(SysTargetGetNodeName), SysTargetOSGetDeviceNameText());

  // The about-to-change callback decides; nothing is stored or announced.
  const struct {
    RTS_RESULT decision, result;
  } decisions[] = {{ERR_NOTHING_TO_DO, ERR_OK},
                   {ERR_OPERATION_DENIED, ERR_OPERATION_DENIED},
                   {ERR_UNAVAILABLE, ERR_UNAVAILABLE},
                   {ERR_NO_MEMORY, ERR_FAILED}};
  // ERR_NO_MEMORY stands for the values without a meaning of their own, which become ERR_FAILED.
  // The node name was removed above, so the device name must still be the answer after each
  // refusal.
  for (const auto& d : decisions) {
    SCOPED_TRACE(d.decision);
    s_decision = d.decision;
    EXPECT_EQ(SysTargetSetNodeName(P(W("refused"))), d.result);
    EXPECT_EQ(Name(SysTargetGetNodeName), SysTargetOSGetDeviceNameText());
  }
  // Three changes were stored. The name of 50 characters, the null pointer and the four decided by
  // the callback must leave no entry.
  EXPECT_EQ(s_changed, (std::vector<std::string>{longest, "line-2", ""}));
  // Unregistering needs the open handles, so it comes before EventClose.
  EventUnregisterCallbackFunction(changing, OnChanging);
  EventUnregisterCallbackFunction(changed, OnChanged);
  EventClose(changing);
  EventClose(changed);
}

TEST_F(SysTargetRuntime, AWriteProtectedConfigurationKeepsTheNodeNameAndTheSerialNumberUnknown) {
  Start("[CmpSettings]\nIsWriteProtected=1\n[SysTarget]\nNodeName=fixed\n");
  EXPECT_EQ(SysTargetSetNodeName(P(W("other"))), ERR_WRITE_PROTECTED);
  EXPECT_EQ(Name(SysTargetGetNodeName), "fixed");

  // A serial number that cannot be kept is not handed out.
  char buffer[SYSTARGET_SERIAL_SIZE] = "x";
  char* text = buffer;
  RTS_I32 length = sizeof buffer;
  EXPECT_EQ(SysTargetGetSerialNumber(&text, &length), ERR_FAILED);
  // 0 and not 1: a failure does not even count the terminator.
  EXPECT_EQ(length, 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(Serial(ERR_FAILED), "") << "the next call tries again";
  EXPECT_FALSE(ConfigHas("SerialNumber"));
}

// The settings service's write of "NodeName" becomes the node name.
RTS_RESULT WriteNodeNameOnline(const std::string& name) {
  // Section, key and value travel as texts inside one parent tag, as a client of the settings
  // service sends them.
  SrvRequest request(SG_SETTINGS, SETTG_SRV_WRITE_STRING);
  request.Parent(129).Text(16, "SysTarget").Text(17, "NodeName").Text(19, name).End();
  SrvReply reply = SrvSend(request);
  EXPECT_EQ(reply.tags.size(), 1u);
  // EXPECT_EQ does not end the function, so an empty reply must not be indexed. The single reply
  // tag carries the result as 16 bits.
  return reply.tags.empty() ? ERR_FAILED : reply.tags[0].U16();
}

TEST_F(SysTargetRuntime, NodeNameWrittenOnlineIsStoredAsTheNodeName) {
  Start();
  // The component hears of the write through the event it registered for at CH_INIT3 and stores
  // the name under the wide key itself.
  EXPECT_EQ(WriteNodeNameOnline("line-3"), ERR_OK);
  EXPECT_EQ(Name(SysTargetGetNodeName), "line-3");
  EXPECT_TRUE(ConfigHas("NodeNameUnicode=")) << ReadConfig();
  EXPECT_FALSE(ConfigHas("NodeName=")) << "the plain key is not written";

  // A name the node name refuses does not reach the configuration as the
  // plain key either.
  EXPECT_EQ(WriteNodeNameOnline(std::string(60, 'x')), ERR_OUT_OF_LIMITS);
  EXPECT_EQ(Name(SysTargetGetNodeName), "line-3");
  EXPECT_FALSE(ConfigHas("NodeName=")) << ReadConfig();
}

TEST_F(SysTargetRuntime, SerialNumberIsGeneratedOnceAndKeptAcrossStarts) {
  Start();
  const std::string first = Serial();
  EXPECT_TRUE(IsGeneratedSerial(first)) << first;
  // The line break in the search text makes sure that nothing follows the number in the file.
  EXPECT_TRUE(ConfigHas("SerialNumber=" + first + "\n")) << ReadConfig();
  EXPECT_EQ(Serial(), first);

  // The forms of the answer.
  RTS_I32 length = 0;
  EXPECT_EQ(SysTargetGetSerialNumber(nullptr, &length), ERR_OK);
  // 4 characters of prefix, 16 digits and the terminator.
  EXPECT_EQ(length, 21);
  // A null pointer on entry asks for the component's own copy instead of a filled buffer. That
  // memory stays with the component, so the test does not free it.
  char* own = nullptr;
  length = 100;
  EXPECT_EQ(SysTargetGetSerialNumber(&own, &length), ERR_OK);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(std::string(own), first);
  EXPECT_EQ(length, 21) << "the smaller of the caller's length and the text's";
  char small[8];
  char* text = small;
  length = sizeof small;
  EXPECT_EQ(SysTargetGetSerialNumber(&text, &length), ERR_BUFFERSIZE);
  // Unlike a name getter's length-only answer, the buffer still receives what fits: 7 characters
  // and the terminator in 8 bytes.
  EXPECT_EQ(std::string(small), first.substr(0, 7));
  EXPECT_EQ(SysTargetGetSerialNumber(&text, nullptr), ERR_PARAMETER);

  Restart();
  EXPECT_EQ(Serial(), first) << "read back, not generated again";
}

TEST_F(SysTargetRuntime, DamagedStoredSerialNumbersAreReportedAndReplaced) {
  // The prefix decides how strict the check is. A value with "RTS-" must have exactly 16
  // lower-case digits; 8 digits, capitals, 17 digits or a "g" fail. The last case has the right
  // size, as its 8 characters of two bytes each make 16 bytes after the prefix, but they are no
  // digits. "SN 4711-A" lacks the prefix and only has to be short and printable.
  const struct {
    const char* stored;
    bool kept;
  } cases[] = {
      {"RTS-0123456789abcdef", true},
      {"SN 4711-A", true},  // a number of another maker's form
      {"RTS-0123", false},
      {"RTS-0123456789ABCDEF", false},
      {"RTS-0123456789abcdef0", false},
      {"RTS-0123456789abcdeg", false},
      {"RTS-\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Start(std::string("[SysTarget]\nSerialNumber=") + c.stored + "\n");
    const std::string serial = Serial();
    if (c.kept) {
      EXPECT_EQ(serial, c.stored);
      EXPECT_FALSE(CMTestLogContains("is damaged"));
    } else {
      EXPECT_TRUE(IsGeneratedSerial(serial)) << serial;
      // The replacement must also be stored, or the damaged value would be found again at the next
      // start.
      EXPECT_TRUE(ConfigHas("SerialNumber=" + serial + "\n")) << ReadConfig();
      EXPECT_TRUE(CMTestLogContains("is damaged: replaced"));
    }
    // Ends the run inside the loop so that the next case can start with its own configuration;
    // started_ has to follow.
    CMExit();
    started_ = false;
  }
  // A value too long for the setting is damaged as well.
  Start("[SysTarget]\nSerialNumber=" + std::string(80, '7') + "\n");
  EXPECT_TRUE(IsGeneratedSerial(Serial()));
  // The setting is read into 64 bytes, so the message shows 63 of the 80 digits. They are
  // printable and lack the prefix, which leaves the length as the sole reason for the replacement.
  EXPECT_TRUE(CMTestLogContains("<serial>" + std::string(63, '7') + "</serial>"));
}

TEST_F(SysTargetDevice, WithoutRandomSourceTheSerialNumberComesFromTheFirstAdapter) {
  device_.writeConfig("[Test]\n");
  // No random-number provider: the crypto component's generator fails.
  CMTestRuntime rt({CMP_ROW(CmpSettings), CMP_ROW(SysFile), CMP_ROW(CmpEventMgr), CMP_ROW(SysTarget)},
                   TestDevice::kConfigFile, 0);
  ASSERT_EQ(rt.result(), ERR_OK);
  uint8_t mac[6];
  // Adapter 0 must have a MAC that is not all zero, since the component takes the first such
  // adapter.
  ASSERT_EQ(kelSysIPGetMAC(0, mac), 0);
  char prefix[32];
  // Two digits for each byte keep leading zeros, so a byte of 5 gives "05". The prefix covers 12
  // of the 16 digits; the other 4 are checked for their form only.
  snprintf(prefix, sizeof prefix, "RTS-%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  const std::string serial = Serial();
  EXPECT_TRUE(IsGeneratedSerial(serial)) << serial;
  EXPECT_EQ(serial.substr(0, strlen(prefix)), prefix);
  EXPECT_NE(device_.readConfig().find("SerialNumber=" + serial), std::string::npos);
}

TEST_F(SysTargetRuntime, IdentificationCheck) {
  Start();
  const RTS_UI32 type = 0x1000, id = 0x17670001;
  // With the default masks the upper halves must be equal and the required version, without its
  // lowest byte, must not be above the own 0x01010D00. 0x01010C00 passes: 0x0101 equals 0x0101 and
  // it is older. 0x01010E00 has the same upper half but is newer. 0x01000000 is older, yet 0x0100
  // differs from 0x0101. In the last case type and id are both wrong, and the type is what gets
  // reported.
  const struct {
    TARGET_IDENT required;
    RTS_RESULT result;
  } cases[] = {
      {{0, 0, 0}, ERR_OK},
      {{type, id, 0x01010D00}, ERR_OK},
      {{type, id, 0x01010C00}, ERR_OK},  // an older build of the same minor version
      {{type, id, 0x01010DFF}, ERR_OK},  // the lowest byte is not compared
      {{type, id, 0x01010E00}, ERR_VERSION_MISMATCH},
      {{type, id, 0x01020000}, ERR_VERSION_MISMATCH},
      {{type, id, 0x01000000}, ERR_VERSION_MISMATCH},
      {{type, 0x17670002, 0}, ERR_ID_MISMATCH},
      {{0x1001, 0x17670002, 0}, ERR_TYPE_MISMATCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.required.ulTargetVersion);
    EXPECT_EQ(SysTargetCheckIdent(&c.required, nullptr), c.result);
  }
  // An explicit own identity replaces all values of the device. The upper halves agree at 0x0200,
  // but 0x02000100 is newer than 0x02000000.
  const TARGET_IDENT own{7, 8, 0x02000000};
  const TARGET_IDENT required{7, 8, 0x02000100};
  EXPECT_EQ(SysTargetCheckIdent(&required, &own), ERR_VERSION_MISMATCH);
  EXPECT_EQ(SysTargetCheckIdent(nullptr, &own), ERR_PARAMETER);
}

TEST_F(SysTargetRuntime, VersionMasksComeFromTheSettingsOrTheDeviceSection) {
  // Each mask comes from a different section. Under 0xFF000000 both 0x01FF0000 and the own
  // 0x01010D00 become 0x01000000, and the compatibility mask of 0 turns both versions into 0, so
  // the newer one is not refused. 0x02010D00 still fails by its first byte.
  Start("[SysTarget]\nTargetVersionCompatibilityMask=0\n[CmpDevice]\nTargetVersionMask=0xFF000000\n");
  const TARGET_IDENT newer{0, 0, 0x01FF0000};
  EXPECT_EQ(SysTargetCheckIdent(&newer, nullptr), ERR_OK) << "only the major version must match";
  const TARGET_IDENT other{0, 0, 0x02010D00};
  EXPECT_EQ(SysTargetCheckIdent(&other, nullptr), ERR_VERSION_MISMATCH);
}

// An identity overload as a device component makes it.
int s_overloads = 0;
// Finds the built-in values in the record and an empty serial number, then replaces all but the
// version and the vendor name.
void Overload(EVENT_POST_PARAM* p) {
  auto* ident = static_cast<EVTPARAM_SysTargetOverloadIdent*>(p->pParameter);
  s_overloads++;
  EXPECT_EQ(ident->ulDeviceType, 0x1000u);
  EXPECT_STREQ(ident->szDeviceName, SysTargetOSGetDeviceNameText());
  EXPECT_STREQ(ident->szSerialNumber, "");
  RTS_UI32 type = 0;
  // The query runs while the event is being posted, so it must neither post it again nor wait for
  // the overload to end; the counter checked by the test would show a second post.
  EXPECT_EQ(SysTargetGetType(&type), ERR_OK) << "values can be asked during the overload";
  ident->ulDeviceType = 0x1234;
  ident->ulDeviceId = 0x17670099;
  strcpy(ident->szDeviceName,
         "Pr\xC3\xBC"
         "fstand");
  strcpy(ident->szSerialNumber, "FACTORY-42");
}
// The event exists only after SysTarget's CH_INIT2, so an earlier stage could not open it. Closing
// the handle does not take the registration back, as the callback is still called later.
void RegisterOverloadAtInit3(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR, void*) {
  if (ulHook != CH_INIT3) return;
  RTS_HANDLE h = EventOpen(EVT_SysTargetOverloadIdent, CMPID_SysTarget, nullptr);
  EXPECT_EQ(EventRegisterCallbackFunction(h, Overload, 0), ERR_OK);
  EventClose(h);
}

TEST_F(SysTargetDevice, TheOverloadRunsOnceBeforeTheFirstValueAndAnEarlyQueryIsReported) {
  s_overloads = 0;
  device_.writeConfig("[Test]\n");
  // A component that asks too early, during CH_INIT2.
  static RTS_UI32 s_earlyType = 0;
  // Hook and entry must become plain function pointers, which only lambdas without captures can
  // do. s_earlyType and probeHook are static so that they can be used without a capture.
  static auto probeHook = [](RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) -> RTS_RESULT {
    if (ulHook == CH_INIT2) SysTargetGetType(&s_earlyType);
    return ERR_OK;
  };
  static auto probeEntry = [](CMP_INIT_RECORD* p) -> RTS_RESULT { return CMPInitRecord(p, 0x7FFF0001, +probeHook); };
  // Has to come before the runtime is built, because the early query happens during its start.
  testing::internal::CaptureStdout();
  CMTestRuntime rt({CMP_ROW(CmpSettings),
                    CMP_ROW(SysFile),
                    CMP_ROW(CmpEventMgr),
                    CMP_ROW(CmpLog),
                    CMP_ROW(SysTarget),
                    {"Probe", +probeEntry, 0}},
                   TestDevice::kConfigFile, 0, RegisterOverloadAtInit3);
  const std::string console = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rt.result(), ERR_OK);
  EXPECT_NE(console.find("PostOverloadTargetIdentEvent["), std::string::npos) << console;
  EXPECT_NE(console.find("]: ASSERT: '0'"), std::string::npos);
  // The early query gets the built-in type and does not use up the overload, which still takes
  // effect afterwards.
  EXPECT_EQ(s_earlyType, 0x1000u) << "handed out all the same";

  // The banner at the end of CH_INIT3 made the overload; it stays done.
  EXPECT_EQ(s_overloads, 1);
  RTS_UI32 value = 0;
  SysTargetGetType(&value);
  EXPECT_EQ(value, 0x1234u);
  SysTargetGetId(&value);
  EXPECT_EQ(value, 0x17670099u);
  // The record holds UTF-8, where the third letter takes the two bytes C3 BC; the getter answers
  // one unit, which the conversion in Name makes the byte FC.
  EXPECT_EQ(Name(SysTargetGetDeviceName),
            "Pr\xFC"
            "fstand");
  EXPECT_EQ(Serial(), "FACTORY-42") << "a serial number from the overload is not generated";
  // The overload supplies the number at each start, so it is not copied into the configuration.
  EXPECT_EQ(device_.readConfig().find("SerialNumber"), std::string::npos);
  EXPECT_EQ(s_overloads, 1);
}

}  // namespace
