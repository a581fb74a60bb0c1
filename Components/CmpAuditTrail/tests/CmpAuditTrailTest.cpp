// The audit trail of a runtime that does not start it.
#include <gtest/gtest.h>

#include "CMTestRuntime.h"
#include "CmpAuditTrail.h"
#include "CmpLog.h"

namespace {

TEST(AuditTrail, NotStartedItStoresNothingAndAnswersAsTheLogDoesForAnInvalidLogger) {
  CMTestRuntime rt({CMP_ROW(CmpLog)});
  ASSERT_EQ(rt.result(), ERR_OK);
  EXPECT_EQ(AuditTrailAdd(0, 0x77, LOG_INFO, 0, 0, "System action %d", 1), ERR_PARAMETER);
  EXPECT_EQ(AuditTrailAdd(0x1234, 0x77, LOG_ERROR, 25, 0, "User action %s", "x"), ERR_PARAMETER);
  EXPECT_EQ(AuditTrailAddByUser("", 0x77, LOG_INFO, 0, 0, "Plain action"), ERR_PARAMETER);
  EXPECT_EQ(AuditTrailAddByUser("admin", 0x77, LOG_INFO, 0, 0, "Named action"), ERR_PARAMETER);
  EXPECT_FALSE(CMTestLogContains("action"));
}

}  // namespace
