// Session ids: from the crypto component's random generator, and from the
// digest fallback when the generator fails.
#include <gtest/gtest.h>

#include <set>

#include "CMTestRuntime.h"
#include "CmpOpenSSL.h"
#include "CmpSrv.h"
#include "CmpSrvInternal.h"
#include "SysCrypto.h"
#include "TestDevice.h"

namespace {

using CmpSrvSessionIdTest = DeviceTest;

// Draws ids; every one is distinct and the previous id follows the last.
void ExpectDistinctDraws(int count) {
  std::set<RTS_UI32> seen;
  for (int i = 0; i < count; i++) {
    RTS_UI32 id = 0;
    ASSERT_EQ(ServerGenerateSessionId(&id), ERR_OK);
    EXPECT_EQ(SrvSessionIdPrevious(), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(count));
  EXPECT_EQ(ServerGenerateSessionId(nullptr), ERR_OK);
}

TEST_F(CmpSrvSessionIdTest, FromTheRandomGenerator) {
  CMTestRuntime rt({CMP_ROW(CmpOpenSSL), CMP_ROW(SysCrypto), CMP_ROW(CmpSrv)});
  ASSERT_EQ(rt.result(), ERR_OK);
  RTS_UI8 probe[4];
  RtsByteString random = {0, sizeof(probe), probe, 0};
  ASSERT_EQ(CryptoGenerateRandomNumber(sizeof(probe), &random), ERR_OK) << "the generator works here";
  ExpectDistinctDraws(1000);
}

TEST_F(CmpSrvSessionIdTest, DigestFallbackWhenTheGeneratorFails) {
  // No random-number provider: the generator fails and the digest of clocks,
  // identity, the counter and the previous id makes every id.
  CMTestRuntime rt({CMP_ROW(CmpSrv)});
  ASSERT_EQ(rt.result(), ERR_OK);
  RTS_UI8 probe[4];
  RtsByteString random = {0, sizeof(probe), probe, 0};
  ASSERT_NE(CryptoGenerateRandomNumber(sizeof(probe), &random), ERR_OK);
  ExpectDistinctDraws(1000);
  // Back-to-back draws within one clock tick still differ: the counter and
  // the previous id enter the digest.
  RTS_UI32 a = 0, b = 0;
  ServerGenerateSessionId(&a);
  ServerGenerateSessionId(&b);
  EXPECT_NE(a, b);
}

TEST(CmpSrvSessionId, NumberOfTheDigestsFirstEightDigits) {
  EXPECT_EQ(SrvSessionIdFromDigest("ffffffff0123456789abcdef01234567"), 0xFFFFFFFFu);
  EXPECT_EQ(SrvSessionIdFromDigest("00000000ffffffffffffffffffffffff"), 0u);
  EXPECT_EQ(SrvSessionIdFromDigest("0a1b2c3dffffffffffffffffffffffff"), 0x0A1B2C3Du);
}

}  // namespace
