/*
 * Tests the tick functions both directly and through their export records. One test takes readings
 * in all three units around a 5 ms sleep, then checks elapsed time, agreement between units and
 * null pointers; the other checks the results and order of readings taken through the records.
 */
#include <gtest/gtest.h>

#include <time.h>

#include "SysTime.h"

namespace {

TEST(SysTime, TicksAreMonotonicAndAgree) {
  RTS_UI64 us1 = 0, ns1 = 0, us2 = 0, ns2 = 0;
  RTS_UI32 ms1 = SysTimeGetMs();
  ASSERT_EQ(SysTimeGetUs(&us1), ERR_OK);
  ASSERT_EQ(SysTimeGetNs(&ns1), ERR_OK);
  timespec pause{0, 5 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  // The second readings run in reverse order, so the nanosecond interval lies inside the
  // microsecond one, and that inside the millisecond one.
  ASSERT_EQ(SysTimeGetNs(&ns2), ERR_OK);
  ASSERT_EQ(SysTimeGetUs(&us2), ERR_OK);
  RTS_UI32 ms2 = SysTimeGetMs();
  EXPECT_GE(ns2 - ns1, 5000000u);
  EXPECT_GE(us2 - us1, 5000u);
  EXPECT_GE(static_cast<RTS_UI32>(ms2 - ms1), 5u);
  // The three units read one clock: each later reading is at or after the
  // earlier one in any unit (milliseconds compared as wrapping differences).
  EXPECT_GE(ns1 / 1000, us1);
  EXPECT_GE(us2, ns2 / 1000);
  EXPECT_LT(static_cast<RTS_UI32>(static_cast<RTS_UI32>(us1 / 1000) - ms1), 1000u);
  EXPECT_LT(static_cast<RTS_UI32>(ms2 - static_cast<RTS_UI32>(us2 / 1000)), 1000u);
  EXPECT_EQ(SysTimeGetUs(nullptr), ERR_PARAMETER);
  EXPECT_EQ(SysTimeGetNs(nullptr), ERR_PARAMETER);
}

TEST(SysTime, Exports) {
  RTS_UI64 us = 0, ns = 0;
  // The preset 99 shows whether the export really writes Result.
  systimegetus_struct usRecord{&us, 99};
  systimegetus(&usRecord);
  EXPECT_EQ(usRecord.Result, ERR_OK);
  systimegetms_struct msRecord{0};
  systimegetms(&msRecord);
  EXPECT_LT(static_cast<RTS_UI32>(msRecord.Result - static_cast<RTS_UI32>(us / 1000)), 1000u);
  systimegetns_struct nsRecord{&ns, 99};
  systimegetns(&nsRecord);
  EXPECT_EQ(nsRecord.Result, ERR_OK);
  EXPECT_GE(ns / 1000, us);
}

}  // namespace
