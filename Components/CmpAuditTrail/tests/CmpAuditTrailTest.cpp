// The audit trail: its logger and file from CH_INIT3 to CH_EXIT3, the
// writers' texts with the acting user, and a runtime that does not start it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpAuditTrail.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "CmpUserMgr.h"
#include "SysFile.h"
#include "SysOut.h"
#include "TestDevice.h"

namespace {

// Boots a small runtime, calls the audit writers and compares what they stored, first through the
// logger and then in the file. The fixture writes the configuration before Start boots the
// components, and entries are read back while the logger still exists. The file is read only after
// shutdown, whose CH_EXIT3 stage dumps the remaining entries. A second test starts the log
// component alone, so the writers run without an audit logger.
constexpr CMPID kCaller = 0x77;

// The entries of the audit logger, oldest first.
std::vector<LOG_ENTRY> AuditEntries() {
  std::vector<LOG_ENTRY> entries;
  RTS_RESULT result = ERR_FAILED;
  // A logger that cannot be opened gives an empty list, just as one without entries does.
  RTS_HANDLE logger = LogOpen(AUDITTRAIL_LOGGER_NAME, &result);
  if (result != ERR_OK) return entries;
  LOG_ENTRY entry;
  // The result ends the walk, not the index: the first call that does not answer ERR_OK stops it,
  // so an entry is copied only after a successful read.
  for (RTS_I32 i = LogGetFirstEntry(logger, &entry, &result); result == ERR_OK;
       i = LogGetNextEntry(logger, i, &entry, &result))
    entries.push_back(entry);
  return entries;
}

std::vector<std::string> AuditTexts() {
  std::vector<std::string> texts;
  for (const LOG_ENTRY& e : AuditEntries()) texts.push_back(e.szInfo);
  return texts;
}

class AuditTrailRuntime : public DeviceTest {
 protected:
  AuditTrailRuntime() {
    device_.writeConfig("[SysFile]\nFilePath=/NAND/\nPlaceholderFilePath=/NAND/logs/, $logfiles$\n");
  }
  // Kept out of the constructor because ASSERT_EQ returns from its function, which a constructor
  // does not permit.
  void Start() {
    rt_ = std::make_unique<CMTestRuntime>(
        std::initializer_list<CMP_STATIC_ENTRY>{CMP_ROW(SysOut), CMP_ROW(CmpSettings), CMP_ROW(SysFile),
                                                CMP_ROW(CmpMemPool), CMP_ROW(CmpLog), CMP_ROW(CmpUserMgr),
                                                CMP_ROW(CmpAuditTrail)},
        TestDevice::kConfigFile, 0);
    ASSERT_EQ(rt_->result(), ERR_OK);
  }
  std::unique_ptr<CMTestRuntime> rt_;
};

TEST_F(AuditTrailRuntime, EntriesOfLoginLikeCallersCarryTheUsersName) {
  Start();
  ASSERT_EQ(AuditTexts(), std::vector<std::string>{"System, Startup"});
  const LOG_ENTRY startup = AuditEntries().front();
  EXPECT_EQ(startup.CmpId, CMPID_CmpAuditTrail);
  EXPECT_EQ(startup.iClassId, LOG_INFO);
  EXPECT_EQ(startup.iInfoId, 0u);

  EXPECT_EQ(AuditTrailAddByUser("operator", kCaller, LOG_INFO, 0, 7, "Login from <ip>%s</ip>", "10.0.0.5"), ERR_OK);
  EXPECT_EQ(AuditTrailAddByUser("%s%n'", kCaller, LOG_WARNING, 25, 8, "Login refused"), ERR_OK);
  EXPECT_EQ(AuditTrailAddByUser("", kCaller, LOG_INFO, 0, 9, "Plain %d", 3), ERR_OK);
  EXPECT_EQ(AuditTrailAdd(0, kCaller, LOG_INFO, 0, 10, "Download of <app>%s</app>", "App1"), ERR_OK);
  // The session is not 0, so a user is looked up; with no device service in Start's list the
  // handle stays invalid and the name becomes "<unknown>".
  EXPECT_EQ(AuditTrailAdd(0x1234, kCaller, LOG_INFO, 0, 11, "Start"), ERR_OK);
  EXPECT_EQ(AuditTrailAddByUserSession(RTS_INVALID_HANDLE, kCaller, LOG_INFO, 0, 12, "Logout"), ERR_OK);
  EXPECT_EQ(AuditTrailAddByUser("operator", kCaller, LOG_INFO, 0, 13, "%s", std::string(300, 'x').c_str()), ERR_OK);

  const std::vector<std::string> texts = AuditTexts();
  // The startup entry plus the seven writes above, so texts[n] belongs to the nth write.
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(texts[1], "User: 'operator', Login from <ip>10.0.0.5</ip>");
  EXPECT_EQ(texts[2], "User: '%s%n'', Login refused") << "a name is text, never a format";
  EXPECT_EQ(texts[3], "Plain 3");
  EXPECT_EQ(texts[4], "System, Download of <app>App1</app>");
  EXPECT_EQ(texts[5], "User: '<unknown>', Start") << "no device service names the session's user";
  EXPECT_EQ(texts[6], "User: '<unknown>', Logout");
  // The prefix "User: 'operator', " takes 18 characters and the terminator one; the x's fill the
  // rest of the text field.
  EXPECT_EQ(texts[7], "User: 'operator', " + std::string(LOG_INFO_TEXT_SIZE - 1 - 18, 'x'));
  const LOG_ENTRY refused = AuditEntries()[2];
  EXPECT_EQ(refused.CmpId, kCaller);
  EXPECT_EQ(refused.iClassId, LOG_WARNING);
  EXPECT_EQ(refused.iErrorId, 25u);
  EXPECT_EQ(refused.iInfoId, 8u);
  EXPECT_FALSE(CMTestLogContains("Login from")) << "audit entries stay out of the standard logger";

  // Its file is not IEC code's to touch.
  EXPECT_EQ(SysFileIsAccessAllowed("$logfiles$/.Audit.log"), 0);

  // Must precede the read: the audit logger dumps asynchronously until CH_EXIT3 makes the last
  // dump complete.
  rt_->shutdown();
  const std::string file = device_.read("NAND/logs/.Audit.log");
  size_t at = 0;
  for (const char* text :
       {"System, Startup", "User: 'operator', Login from <ip>10.0.0.5</ip>", "Plain 3", "System, Shutdown"}) {
    SCOPED_TRACE(text);
    // Each search starts at the previous match, so the texts must also appear in this order.
    const size_t found = file.find(text, at);
    ASSERT_NE(found, std::string::npos) << file;
    at = found;
  }
  EXPECT_EQ(AuditTrailAddByUser("late", kCaller, LOG_INFO, 0, 0, "After the exit"), ERR_PARAMETER);
}

TEST(AuditTrail, NotStartedItStoresNothingAndAnswersAsTheLogDoesForAnInvalidLogger) {
  CMTestRuntime rt({CMP_ROW(CmpLog)});
  ASSERT_EQ(rt.result(), ERR_OK);
  EXPECT_EQ(AuditTrailAdd(0, kCaller, LOG_INFO, 0, 0, "System action %d", 1), ERR_PARAMETER);
  EXPECT_EQ(AuditTrailAdd(0x1234, kCaller, LOG_ERROR, 25, 0, "User action %s", "x"), ERR_PARAMETER);
  EXPECT_EQ(AuditTrailAddByUser("", kCaller, LOG_INFO, 0, 0, "Plain action"), ERR_PARAMETER);
  EXPECT_EQ(AuditTrailAddByUser("admin", kCaller, LOG_INFO, 0, 0, "Named action"), ERR_PARAMETER);
  // All four messages contain "action", so one search shows that none was diverted to the standard
  // logger.
  EXPECT_FALSE(CMTestLogContains("action"));
}

}  // namespace
