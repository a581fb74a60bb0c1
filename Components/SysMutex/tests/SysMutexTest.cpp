/*
 * Takes one mutex through nested enters and leaves, with a second thread probing whether it is
 * free, and then checks the answers to an invalid handle.
 */
#include <gtest/gtest.h>

#include <thread>

#include "SysMutex.h"

namespace {

TEST(SysMutex, IsARecursiveLockOfItsOwner) {
  RTS_RESULT result = 99;
  RTS_HANDLE mutex = SysMutexCreate(&result);
  ASSERT_EQ(result, ERR_OK);
  ASSERT_EQ(SysMutexEnter(mutex), ERR_OK);
  ASSERT_EQ(SysMutexTry(mutex), ERR_OK);
  // The probe needs its own thread, because a try by the owner would nest and succeed. When it
  // gets in, it leaves again, so the mutex can be deleted.
  auto tryFromOther = [&] {
    RTS_RESULT r = 99;
    std::thread([&] {
      r = SysMutexTry(mutex);
      if (r == ERR_OK) SysMutexLeave(mutex);
    }).join();
    return r;
  };
  EXPECT_EQ(tryFromOther(), ERR_FAILED);
  EXPECT_EQ(SysMutexDelete(mutex), ERR_FAILED) << "held";
  EXPECT_EQ(SysMutexLeave(mutex), ERR_OK);
  EXPECT_EQ(tryFromOther(), ERR_FAILED) << "one leave owed";
  EXPECT_EQ(SysMutexLeave(mutex), ERR_OK);
  EXPECT_EQ(tryFromOther(), ERR_OK);
  EXPECT_EQ(SysMutexDelete(mutex), ERR_OK);

  EXPECT_EQ(SysMutexLeave(RTS_INVALID_HANDLE), ERR_FAILED);
  EXPECT_EQ(SysMutexEnter(RTS_INVALID_HANDLE), ERR_PARAMETER);
  EXPECT_EQ(SysMutexTry(RTS_INVALID_HANDLE), ERR_PARAMETER);
  EXPECT_EQ(SysMutexDelete(RTS_INVALID_HANDLE), ERR_PARAMETER);
}

}  // namespace
