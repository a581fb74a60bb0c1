// Session information records: creating, finding, the user name, deleting,
// the pool that grows by the channel count, and the two shell commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpPlcShell.h"
#include "CmpSessionInformation.h"
#include "CmpSrvTestClient.h"

namespace {

// Checks the session records both by direct calls and through the shell commands, whose text Shell
// fetches with a real service request. Tests on the SessInfo fixture run with a started runtime
// and delete their records at the end; the two plain tests need none, one because it wants the
// pool absent, the other because type checks use no state. A reply that is not exactly one page
// with text comes back from Shell as "(no shell page)", so a comparison fails with a readable
// value.
std::string Shell(const std::string& command, const std::string& arguments = "") {
  SrvRequest request(SG_SHELL, PLCSHELL_SRV_COMMAND);
  request.Text(PLCSHELL_TAG_COMMAND, command);
  if (!arguments.empty()) request.Text(PLCSHELL_TAG_ARGUMENTS, arguments);
  SrvReply reply = SrvSend(request, 65536);
  if (reply.tags.size() != 1 || reply.tags[0].Child(PLCSHELL_TAG_TEXT) == nullptr) return "(no shell page)";
  return reply.tags[0].Child(PLCSHELL_TAG_TEXT)->Text();
}

// Make notes each record in made_, and TearDown expects every deletion to succeed. A test must
// therefore not delete a noted record itself, and one created directly has to be added to made_ by
// hand.
class SessInfo : public SrvRuntime {
 protected:
  void SetUp() override { Start(); }
  // The records the test made, deleted at its end.
  SESSION_INFO* Make(RTS_UI32 type, RTS_UI32 session, RTS_UI32 channel, const char* user = nullptr) {
    // Starts as a failure, so the check below passes only if SessInfoCreate really writes ERR_OK.
    RTS_RESULT result = ERR_FAILED;
    SESSION_INFO* info =
        SessInfoCreate(type, session, channel, user, "Client", "Vendor", "Host", "1.0", nullptr, &result);
    EXPECT_EQ(result, ERR_OK);
    made_.push_back(info);
    return info;
  }
  void TearDown() override {
    for (SESSION_INFO* info : made_) EXPECT_EQ(SessInfoDelete(info), ERR_OK);
  }
  std::vector<SESSION_INFO*> made_;
};

// Has its own suite name because GoogleTest does not allow TEST and TEST_F in one suite. With no
// runtime started, creating returns RTS_INVALID_HANDLE, while finding returns null.
TEST(SessInfoAlone, NothingIsCreatedWithoutThePool) {
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(SessInfoCreate(0, 1, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &result),
            static_cast<SESSION_INFO*>(RTS_INVALID_HANDLE));
  EXPECT_EQ(result, ERR_NOT_INITIALISED);
  EXPECT_EQ(SessInfoGetBySessionId(1, &result), nullptr);
  EXPECT_EQ(result, ERR_NO_OBJECT);
}

TEST_F(SessInfo, RecordsCarryTheirTextsCutAndTerminated) {
  // Longer than both field sizes: the user name keeps 63 of the 400 characters and the client name
  // 255, each leaving room for the terminator.
  const std::string longText(400, 'x');
  RTS_RESULT result = ERR_FAILED;
  SESSION_INFO* info = SessInfoCreate(SESSINFO_CLIENT_GATEWAY, 0xAB, 4, longText.c_str(), longText.c_str(), nullptr, "",
                                      "2.0", "3.0", &result);
  made_.push_back(info);
  ASSERT_EQ(result, ERR_OK);
  EXPECT_EQ(std::string(info->szUserName), longText.substr(0, SESSINFO_USER_NAME_SIZE - 1));
  EXPECT_EQ(std::string(info->szClientName), longText.substr(0, SESSINFO_TEXT_SIZE - 1));
  EXPECT_STREQ(info->szClientVendorName, "");
  EXPECT_EQ(SessInfoGetBySessionId(0xAB, &result), info);
  EXPECT_EQ(SessInfoSetUser(info, "admin"), ERR_OK);
  EXPECT_STREQ(info->szUserName, "admin");
  EXPECT_EQ(SessInfoSetUser(info, nullptr), ERR_OK);
  EXPECT_STREQ(info->szUserName, "");

  // Handles that are no records.
  SESSION_INFO stranger = {};
  // The stranger has the right type but lies on the stack, so it gets past the pointer comparisons
  // and only the pool's own check can turn it down.
  for (SESSION_INFO* bad :
       {static_cast<SESSION_INFO*>(nullptr), static_cast<SESSION_INFO*>(RTS_INVALID_HANDLE), &stranger}) {
    EXPECT_EQ(SessInfoDelete(bad), ERR_INVALID_HANDLE);
    EXPECT_EQ(SessInfoSetUser(bad, "x"), ERR_INVALID_HANDLE);
  }
  EXPECT_EQ(SessInfoGetBySessionId(0xAC, &result), nullptr);
  EXPECT_EQ(result, ERR_NO_OBJECT);
}

TEST_F(SessInfo, ThePoolGrowsBeyondTheChannelCount) {
  // Not assumed to be zero, as the shell request holds a session of its own. The command answers
  // with the bare number; any text that is no number makes std::stoi throw and the test fail.
  const int before = std::stoi(Shell("sessinfo-getcnt"));
  // With a pool that starts at the channel count and grows by it, this many records take at least
  // three extensions.
  for (RTS_UI32 i = 0; i < 3 * SRV_TEST_CHANNEL_COUNT + 1; i++) ASSERT_NE(Make(0, 0x1000 + i, i), nullptr) << i;
  EXPECT_EQ(std::stoi(Shell("sessinfo-getcnt")), before + static_cast<int>(3 * SRV_TEST_CHANNEL_COUNT + 1));
  // Looks up the last record made, which lies in a block added by growth, and checks that its
  // content is intact.
  EXPECT_EQ(SessInfoGetBySessionId(0x1000 + 3 * SRV_TEST_CHANNEL_COUNT, nullptr)->ulChannelId,
            3 * SRV_TEST_CHANNEL_COUNT);
}

// The three records cover the listing's branches: a named type with a channel number, the OPC UA
// labels, and a type without a name.
TEST_F(SessInfo, TheListingShowsEveryRecord) {
  // The shell's own request holds a session of the device service; the
  // records made here follow it.
  Make(SESSINFO_CLIENT_PROGRAMMING_SYSTEM, 0x77, 33, "operator");
  // Channel 2 would be a valid number, so the "n/a" expected below comes from the client type
  // alone.
  Make(SESSINFO_CLIENT_OPCUA_SERVER, 0x78, 2);
  // The id 70000 is above the limit of 65533 and gives "n/a"; the type belongs to no known family
  // and is shown in hex.
  Make(0x12345678, 0x79, 70000);
  const std::string text = Shell("sessinfo-list");
  const std::string separator = "------------------------------------------------------\r\n";
  // Searching backwards from position 0 can match only at the start, so this checks that the text
  // begins with the separator.
  EXPECT_EQ(text.rfind(separator, 0), 0u) << text;
  // Channel id 33 is expected as 1, the remainder after dividing by the channel count. The
  // separators on both sides prove that the block is complete, with an empty VLD version since
  // Make passes null.
  EXPECT_NE(text.find(separator +
                      "Channel number:     1\r\n"
                      "Client type:        Programming system\r\n"
                      "User name:          operator\r\n"
                      "Client name:        Client\r\n"
                      "Client vendor name: Vendor\r\n"
                      "Client host name:   Host\r\n"
                      "Client version:     1.0\r\n"
                      "Client VLD version  \r\n" +
                      separator),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Channel number:     n/a\r\n"
                      "Client type:        OPC UA server\r\n"
                      "User name:          \r\n"
                      "ApplicationName:    Client\r\n"
                      "ProductUri:         Vendor\r\n"
                      "ApplicationUri:     Host\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Channel number:     n/a\r\n"
                      "Client type:        0x12345678\r\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(Shell("sessinfo-list", "?"),
            "- Get a list of all session information records in the sessions information pool.");
  EXPECT_EQ(Shell("sessinfo-getcnt", "?"),
            "- Get the number of session information records in the sessions information pool.");
}

// The cases sit on the edges of each rule: both ends of the high half's range and the value after
// it, the old type and its neighbour, and the family's indexes 0 and 19, which have no name.
TEST(SessInfoClientTypes, AProgrammingSystemIsKnownByItsTypeAlone) {
  const struct {
    RTS_UI32 type;
    RTS_UI32 programmingSystem;
    const char* name;
  } cases[] = {
      {SESSINFO_CLIENT_PROGRAMMING_SYSTEM, 1, "Programming system"},
      {0xC0DE0001u, 1, "Programming system"},
      {0xC0DEFFFFu, 1, "Programming system"},
      {SESSINFO_CLIENT_PROGRAMMING_SYSTEM_OLD, 1, "Programming system"},
      {0xC0DF0000u, 0, nullptr},
      {0x0000C0DEu, 0, nullptr},
      {0x01D0C0DFu, 0, nullptr},
      {SESSINFO_CLIENT_TYPE(0u), 0, nullptr},  // the family's first code names no client
      {SESSINFO_CLIENT_OPCUA_SERVER, 0, "OPC UA server"},
      {SESSINFO_CLIENT_GATEWAY, 0, "Gateway"},
      {SESSINFO_CLIENT_TYPE(SESSINFO_CLIENT_COUNT), 0, nullptr},
      {SESSINFO_CLIENT_UNKNOWN, 0, nullptr},
  };
  for (const auto& c : cases) {
    // Adds the type in hex to each failure message, since all cases share the same checks.
    SCOPED_TRACE(testing::Message() << std::hex << c.type);
    EXPECT_EQ(SessInfoIsProgrammingSystem(c.type), c.programmingSystem);
    const char* name = SessInfoClientTypeName(c.type);
    // A std::string must not be built from null, so a missing name is compared as "(none)".
    EXPECT_EQ(name == nullptr ? std::string("(none)") : std::string(name),
              c.name == nullptr ? std::string("(none)") : std::string(c.name));
  }
}

}  // namespace
