// The random-number provider: its object and interface, and the crypto
// component's random generator fed from it in a started runtime.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpOpenSSL.h"
#include "SysCrypto.h"
#include "TestDevice.h"

namespace {

using SysCryptoTest = DeviceTest;

// Walks one object through its whole reference count: 1 from creation, 2 and 3 from the two
// successful queries, then three deletions back to 0.
TEST_F(SysCryptoTest, ProviderObjectAndItsRandomInterface) {
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(SysCryptoCreateInstance(CLASSID_CSysCrypto + 1, &result), nullptr);
  EXPECT_EQ(result, ERR_FAILED);

  auto* object = static_cast<SYSCRYPTO_PROVIDER*>(SysCryptoCreateInstance(CLASSID_CSysCrypto, &result));
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(result, ERR_OK);
  EXPECT_EQ(object->base.hInstance, object);
  EXPECT_EQ(object->base.iRefCount, 1u);

  // Interface id 0 stands for the instance base itself, and a successful query takes a reference
  // that the caller must give back.
  EXPECT_EQ(object->base.QueryInterface(&object->base, 0, &result), &object->base);
  EXPECT_EQ(object->base.iRefCount, 2u);
  // An unknown interface id takes no reference, which is why the count below is 3 and not 4.
  EXPECT_EQ(object->base.QueryInterface(&object->base, 77, &result), nullptr);
  EXPECT_EQ(result, ERR_FAILED);
  auto* random =
      static_cast<IEntropyRandom*>(object->base.QueryInterface(&object->base, ITFID_ISysCryptoRandom, &result));
  ASSERT_NE(random, nullptr);
  EXPECT_EQ(random->pBase, &object->base);
  EXPECT_EQ(object->base.iRefCount, 3u);

  RTS_UI8 bytes[16] = {};
  RTS_UI32 bits = 0;
  // Reaches the instance through pBase, as a consumer that holds only the interface pointer would;
  // 16 bytes at 8 bits each give the 128 checked next.
  EXPECT_EQ(random->pfGetRandom(random->pBase->hInstance, bytes, sizeof bytes, &bits), ERR_OK);
  EXPECT_EQ(bits, 128u);
  EXPECT_EQ(random->pfGetRandom(object, nullptr, 16, &bits), ERR_PARAMETER);
  EXPECT_EQ(random->pfGetRandom(object, bytes, 16, nullptr), ERR_PARAMETER);
  EXPECT_EQ(random->pfGetRandom(object, bytes, 0, &bits), ERR_PARAMETER);

  EXPECT_EQ(object->base.AddRef(nullptr), 0u);
  EXPECT_EQ(object->base.Release(nullptr), 0u);
  // One deletion for creation and one for each successful query; a missing one would leave the
  // static object referenced for later tests.
  for (int i = 0; i < 3; i++) EXPECT_EQ(SysCryptoDeleteInstance(object), ERR_OK);
  // Reading the object after its last reference is valid because it is static and is cleared, not
  // freed.
  EXPECT_EQ(object->base.QueryInterface, nullptr) << "cleared at the last reference";
}

TEST_F(SysCryptoTest, TheGeneratorDrawsFromTheBoardOnceTheProviderIsHandedOver) {
  RTS_UI8 data[32] = {};
  RtsByteString out{0, sizeof data, data, 0};
  // Before any runtime: no provider, the generator fails.
  EXPECT_EQ(CryptoGenerateRandomNumber(8, &out), ERR_FAILED);

  // Starting the runtime runs the init hooks, and CH_POST_INIT hands the provider record over, so
  // the generator works from here on.
  CMTestRuntime rt({CMP_ROW(CmpOpenSSL), CMP_ROW(SysCrypto)});
  ASSERT_EQ(rt.result(), ERR_OK);
  EXPECT_EQ(SysCryptoGetEntropyProvider()->cmpIdProvider, CMPID_SysCrypto);
  EXPECT_EQ(CmpOpenSSLSetEntropyProvider(SysCryptoGetEntropyProvider()), ERR_FAILED) << "set once per run";

  // 32 draws of 8 bytes: distinct values (a repeat of a 64-bit value would
  // mean a stuck source).
  std::set<RTS_UI64> seen;
  for (int i = 0; i < 32; i++) {
    ASSERT_EQ(CryptoGenerateRandomNumber(8, &out), ERR_OK);
    EXPECT_EQ(out.ulLength, 8u);
    RTS_UI64 value;
    // Each draw overwrites the first 8 bytes of data, so the value is copied out before the next
    // one.
    memcpy(&value, data, sizeof value);
    seen.insert(value);
  }
  // With 496 pairs among 32 values, a chance repeat in 64 bits is negligible.
  EXPECT_EQ(seen.size(), 32u);

  struct BadCase {
    const char* what;
    RTS_UI32 count;
    RtsByteString string;
  } cases[] = {
      {"count 0", 0, {0, sizeof data, data, 0}},
      {"count above the capacity", 33, {0, sizeof data, data, 0}},
      {"capacity 0", 1, {0, 0, data, 0}},
      {"no data pointer", 1, {0, sizeof data, nullptr, 0}},
  };
  // Each case breaks one condition only; 33 is one more than the 32-byte capacity.
  for (BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CryptoGenerateRandomNumber(c.count, &c.string), ERR_PARAMETER);
    EXPECT_EQ(c.string.ulLength, 0u);
  }
  EXPECT_EQ(CryptoGenerateRandomNumber(1, nullptr), ERR_PARAMETER);

  rt.shutdown();
  EXPECT_EQ(CryptoGenerateRandomNumber(8, &out), ERR_FAILED) << "the provider object is gone after the exit";
}

}  // namespace
