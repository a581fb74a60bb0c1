// The IEC helper library called as IEC code calls it: every export found by
// name through the component manager and called with its parameter record.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "AppAreaStandIn.h"
#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "DeliberateFaults.h"
#include "SysExcept.h"
#include "SysInternalLib.h"
#include "SysInternalLibInternal.h"
#include "SysOut.h"
#include "SysTask.h"
#include "SysTime.h"

namespace {

// The channel server's closed-channel event, created by a stand-in before
// the library opens it.
RTS_HANDLE g_channelClosed = RTS_INVALID_HANDLE;
// Stands in for the channel server during the component stages. The event has to be created in
// CH_INIT2, because the library registers its callback on it in CH_INIT3.
RTS_RESULT ChannelStandInHook(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
  if (hook == CH_INIT2) g_channelClosed = EventCreate(0x10001, 0xA, nullptr);
  if (hook == CH_EXIT) EventDelete(g_channelClosed);
  return ERR_OK;
}
// The component id is the same 0xA that the hook gives to EventCreate as the event's owner.
RTS_RESULT ChannelStandInEntry(CMP_INIT_RECORD* p) { return CMPInitRecord(p, 0xA, ChannelStandInHook); }

// googletest builds a new fixture for each TEST_F, so every such test starts the component stages
// afresh. Call and CallProtected are the two ways in: the first lets a raised exception pass, the
// second reports its code.
class SysInternalLibTest : public ::testing::Test {
 protected:
  SysInternalLibTest()
      : rt_({CMP_ROW(SysOut),
             CMP_ROW(CmpMemPool),
             CMP_ROW(CmpLog),
             CMP_ROW(CmpEventMgr),
             CMP_ROW(SysExcept),
             CMP_ROW(SysInternalLib),
             APP_AREA_STAND_IN_ROW,
             {"CmpChannelServer", ChannelStandInEntry, 0}}) {
    // A constructor cannot use ASSERT_EQ, which returns from the function, so a failed start is
    // recorded and the test body still runs.
    EXPECT_EQ(rt_.result(), ERR_OK);
  }
  // The clock pointer is global and outlives the fixture; without this a test that put TestClock
  // there would leave its frozen time to the following ones.
  ~SysInternalLibTest() override { g_pfSysInternalLibGetMs = SysTimeGetMs; }

  // Calls the export as IEC code does: found by its name, one record.
  template <class Record>
  static void Call(const char* name, Record* record) {
    RTS_VOID_FCTPTR function = nullptr;
    // A failed ASSERT_EQ leaves only Call, not the test. The record then keeps its preset values,
    // and the expectations after the call fail as well.
    ASSERT_EQ(CMGetApi(name, &function, CM_IMPORT_EXTERNAL_LIB_FUNCTION, nullptr, nullptr), ERR_OK) << name;
    // Nothing checks that Record is the type the export expects; the name and the record have to
    // be matched by the caller.
    reinterpret_cast<void (*)(Record*)>(function)(record);
  }

  // The same inside a protected call: the exception that ended it, 0 when
  // the call returned.
  template <class Record>
  static RTS_UI32 CallProtected(const char* name, Record* record) {
    // The protected call takes a plain function and one pointer, so the lambda cannot capture;
    // name and record travel in this struct, which lives until the call has ended.
    struct Context {
      const char* name;
      Record* record;
    } context{name, record};
    SYSEXCEPT_FRAME frame;
    SysExceptCallProtected(
        &frame,
        [](void* p) {
          auto* c = static_cast<Context*>(p);
          Call(c->name, c->record);
        },
        &context);
    // ERR_OK means that the frame caught an exception, and only then is ulException read.
    return SysExceptCatch(&frame) == ERR_OK ? frame.ulException : 0;
  }

  CMTestRuntime rt_;
};

// Quotients are cut toward zero and remainders follow the dividend. The most negative value by -1
// and the remainder by 0 must give a plain result, while a division by 0 must raise.
TEST_F(SysInternalLibTest, IntegerDivisionAndRemainder) {
  struct Case32 {
    const char* name;
    RTS_I32 a, b, result;
  } cases32[] = {
      {"int32__div", 7, 2, 3},
      {"int32__div", -7, 2, -3},
      {"int32__div", INT32_MIN, -1, INT32_MIN},
      {"int32__div", INT32_MIN, 1, INT32_MIN},
      {"int32__mod", 7, 3, 1},
      {"int32__mod", -7, 3, -1},
      {"int32__mod", 7, 0, 0},
      {"int32__mod", INT32_MIN, -1, 0},
  };
  for (const Case32& c : cases32) {
    // The 99 is none of the expected results, so a helper that leaves Result alone is noticed.
    int32__div_struct record{c.a, c.b, 99};
    // Called protected so that an unexpected exception shows up as a nonzero code.
    EXPECT_EQ(CallProtected(c.name, &record), 0u);
    EXPECT_EQ(record.Result, c.result) << c.name << " " << c.a << " " << c.b;
  }
  // Tells unsigned from signed division: read as signed, 0xFFFFFFFF is -1 and -1 / 16 would be 0.
  uint32__div_struct u32{0xFFFFFFFF, 16, 0};
  Call("uint32__div", &u32);
  EXPECT_EQ(u32.Result, 0x0FFFFFFFu);
  u32 = {0xFFFFFFFF, 16, 0};
  Call("uint32__mod", &u32);
  EXPECT_EQ(u32.Result, 15u);
  u32 = {5, 0, 7};
  Call("uint32__mod", &u32);
  EXPECT_EQ(u32.Result, 0u);

  // -9000000000 does not fit 32 bits, so a helper that cut its operands would fail here.
  struct Case64 {
    const char* name;
    RTS_I64 a, b, result;
  } cases64[] = {
      {"int64__div", -9000000000LL, 2, -4500000000LL},
      {"int64__div", INT64_MIN, -1, INT64_MIN},
      {"int64__mod", -9000000001LL, 2, -1},
      {"int64__mod", 5, 0, 0},
      {"int64__mod", INT64_MIN, -1, 0},
  };
  for (const Case64& c : cases64) {
    int64__div_struct record{c.a, c.b, 99};
    Call(c.name, &record);
    EXPECT_EQ(record.Result, c.result) << c.name << " " << c.a << " " << c.b;
  }
  // (2^64 - 1) / 2^32 is 2^32 - 1, remainder dropped.
  uint64__div_struct u64{UINT64_MAX, 1ull << 32, 0};
  Call("uint64__div", &u64);
  EXPECT_EQ(u64.Result, 0xFFFFFFFFull);
  u64 = {UINT64_MAX, 0, 7};
  Call("uint64__mod", &u64);
  EXPECT_EQ(u64.Result, 0u);

  // By zero: the exception ends the protected call and the result stays.
  for (const char* name : {"int32__div", "uint32__div"}) {
    // One record type serves both names because the signed and the unsigned record have the same
    // three 32-bit fields.
    int32__div_struct record{7, 0, 99};
    EXPECT_EQ(CallProtected(name, &record), RTSEXCPT_DIVIDEBYZERO) << name;
    // The exception left the helper before its assignment, hence the untouched 99.
    EXPECT_EQ(record.Result, 99);
  }
  for (const char* name : {"int64__div", "uint64__div"}) {
    int64__div_struct record{7, 0, 99};
    EXPECT_EQ(CallProtected(name, &record), RTSEXCPT_DIVIDEBYZERO) << name;
    EXPECT_EQ(record.Result, 99);
  }
}

// The count 1000 tells a real limit from a masked count: 1000 modulo 64 is 40, and 5 shifted by 40
// would not be 0.
TEST_F(SysInternalLibTest, ShiftsOfTheWidthOrMoreGiveZero) {
  struct Case {
    const char* name;
    RTS_UI64 value;
    RTS_UI32 count;
    RTS_UI64 result;
  } cases[] = {
      {"uint64__shl", 1, 3, 8},      {"uint64__shl", 1, 63, 1ull << 63}, {"uint64__shl", 1, 64, 0},
      {"uint64__shl", 5, 1000, 0},   {"uint64__shr", 1ull << 63, 63, 1}, {"uint64__shr", UINT64_MAX, 64, 0},
      {"uint64__shr", 0xF0, 4, 0xF}, {"uint64__shl", 7, 0, 7},
  };
  for (const Case& c : cases) {
    uint64__shift_struct record{c.value, c.count, 99};
    Call(c.name, &record);
    EXPECT_EQ(record.Result, c.result) << c.name << " " << c.value << " by " << c.count;
  }
}

TEST_F(SysInternalLibTest, RealsToTypeClassesRoundHalfAwayFromZeroAndSaturate) {
  // The rows show the order of the steps: 300.4 rounds to 300 and keeps its low byte, 44; 70000
  // keeps 70000 - 65536 = 4464; 1e10 is first limited to 0xFFFFFFFF. For TYPE3_BOOL 0.1 is already
  // TRUE.
  struct Case {
    double value;
    RTS_UI32 typeClass;
    RTS_UI32 result;
  } cases[] = {
      {-2.5, TYPE3_INT, 0xFFFFFFFDu},
      {2.5, TYPE3_BYTE, 3},
      {300.4, TYPE3_BYTE, 44},
      {0.1, TYPE3_BOOL, 1},
      {0.0, TYPE3_BOOL, 0},
      {0.5, TYPE3_DWORD, 1},
      {-0.5, TYPE3_DINT, 0xFFFFFFFFu},
      {0.49999997, TYPE3_DWORD, 0},
      {200.0, TYPE3_SINT, 0xFFFFFFC8u},
      {70000.0, TYPE3_WORD, 4464},
      {-1.0, TYPE3_UINT, 0xFFFF},
      {90000000.0, TYPE3_TIMEOFDAY, 3600000},
      {3e9, TYPE3_UDINT, 3000000000u},
      {1e10, TYPE3_UDINT, 0xFFFFFFFFu},
      {-1e10, TYPE3_DINT, 0x80000000u},
      {NAN, TYPE3_DWORD, 0},
      {INFINITY, TYPE3_DWORD, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " class " << c.typeClass);
    // Each value also goes through REAL, so the table holds only values whose result survives the
    // narrowing: 0.49999997 as a float is still below one half.
    real32__to__any32_struct r32{static_cast<RTS_REAL32>(c.value), c.typeClass, 99};
    EXPECT_EQ(CallProtected("real32__to__any32", &r32), 0u);
    EXPECT_EQ(r32.Result, c.result);
    real64__to__any32_struct r64{c.value, c.typeClass, 99};
    Call("real64__to__any32", &r64);
    EXPECT_EQ(r64.Result, c.result);
  }
  // The largest double below one half rounds to 0, not up.
  real64__to__any32_struct below{0.49999999999999994, TYPE3_DWORD, 99};
  // Adding one half and cutting would fail here, because 0.49999999999999994 + 0.5 is 1.0 in
  // double arithmetic. Only the LREAL form is tested, as the value would become 0.5 as a REAL.
  Call("real64__to__any32", &below);
  EXPECT_EQ(below.Result, 0u);

  // 1.8446744073709552e19 is 2^64, the first value past the range. 9007199254740993 is 2^53 + 1,
  // which a double cannot hold: the literal itself is already 2^53, so the conversion is exact.
  struct Case64 {
    double value;
    RTS_UI64 result;
  } cases64[] = {{2.5, 3},
                 {-2.5, static_cast<RTS_UI64>(-3)},
                 {1e30, UINT64_MAX},
                 {-1e30, static_cast<RTS_UI64>(INT64_MIN)},
                 {NAN, 0},
                 {1.8446744073709552e19, UINT64_MAX},
                 {9007199254740993.0, 9007199254740992ull}};
  for (const Case64& c : cases64) {
    real64__to__any64_struct record{c.value, TYPE3_ULINT, 99};
    Call("real64__to__any64", &record);
    EXPECT_EQ(record.Result, c.result) << c.value;
  }
  real32__to__any64_struct r32{-7.5f, TYPE3_LINT, 99};
  Call("real32__to__any64", &r32);
  // Negative values come back as the bits of the signed result, so the unsigned field is read as
  // signed: -7.5 rounds away from zero to -8.
  EXPECT_EQ(static_cast<RTS_I64>(r32.Result), -8);
}

TEST_F(SysInternalLibTest, IntegersAndRealsBetweenTypeClasses) {
  // Integers are cut, not limited: 0x1FFFFFFFF keeps 0xFFFFFFFF. Only TYPE3_BOOL looks at the
  // upper half, which is why 0x100000000 gives 1.
  struct From64 {
    RTS_I64 value;
    RTS_UI32 typeClass, result;
  } from64[] = {{0x100000000LL, TYPE3_BOOL, 1},
                {0x100000105LL, TYPE3_BYTE, 5},
                {-1, TYPE3_INT, 0xFFFFFFFFu},
                {0x1FFFFFFFFLL, TYPE3_UDINT, 0xFFFFFFFFu}};
  for (const From64& c : from64) {
    int64__to__any32_struct record{c.value, c.typeClass, 99};
    Call("int64__to__any32", &record);
    EXPECT_EQ(record.Result, c.result) << c.value << " class " << c.typeClass;
  }

  // The same bits 0xFFFFFFFF are -1 or 4294967295 depending on the class. 86399999 needs 27 bits,
  // and REALs of that size lie 8 apart, so it becomes 86400000 as a REAL but stays exact as an
  // LREAL.
  struct ToReal {
    RTS_UI32 value, typeClass;
    RTS_REAL32 result32;
    double result64;
  } toReal[] = {{0xFFFFFFFFu, TYPE3_DINT, -1.0f, -1.0},
                {0xFFFFFFFFu, TYPE3_DWORD, 4294967296.0f, 4294967295.0},  // the nearest REAL
                {0xFFFFFFFFu, TYPE3_SINT, -1.0f, -1.0},
                {86399999u, TYPE3_TIMEOFDAY, 86400000.0f, 86399999.0}};
  for (const ToReal& c : toReal) {
    any32__to__real32_struct r32{c.value, c.typeClass, 0};
    Call("any32__to__real32", &r32);
    EXPECT_EQ(r32.Result, c.result32) << c.value << " class " << c.typeClass;
    any32__to__real64_struct r64{c.value, c.typeClass, 0};
    Call("any32__to__real64", &r64);
    EXPECT_EQ(r64.Result, c.result64) << c.value << " class " << c.typeClass;
  }

  // UINT64_MAX rounds up to 2^64 as an LREAL, whereas 2^63 is a power of two and exact in both
  // real types.
  struct From64ToReal {
    RTS_UI64 value;
    RTS_UI32 typeClass;
    double result;
  } from64ToReal[] = {{UINT64_MAX, TYPE3_LINT, -1.0},
                      {UINT64_MAX, TYPE3_ULINT, 18446744073709551616.0},
                      {1ull << 63, TYPE3_LWORD, 9223372036854775808.0}};
  for (const From64ToReal& c : from64ToReal) {
    any64__to__real64_struct r64{c.value, c.typeClass, 0};
    Call("any64__to__real64", &r64);
    EXPECT_EQ(r64.Result, c.result) << c.value << " class " << c.typeClass;
    any64__to__real32_struct r32{c.value, c.typeClass, 0};
    Call("any64__to__real32", &r32);
    EXPECT_EQ(r32.Result, static_cast<RTS_REAL32>(c.result));
  }

  // Sign extension against zero extension of the same 32 bits.
  any32__to__int64_struct extend{0xFFFFFFFFu, TYPE3_DINT, 0};
  Call("any32__to__int64", &extend);
  EXPECT_EQ(extend.Result, -1);
  extend = {0xFFFFFFFFu, TYPE3_UDINT, 0};
  Call("any32__to__int64", &extend);
  EXPECT_EQ(extend.Result, 4294967295LL);
}

// Each conversion accepts its own set of classes: TYPE3_REAL has 32 bits but is no integer class,
// TYPE3_LINT is too wide for the 32-bit forms and TYPE3_DINT too narrow for the 64-bit ones.
TEST_F(SysInternalLibTest, ATypeClassAConversionCannotHandleRaisesTheConversionException) {
  any32__to__real32_struct r32{5, TYPE3_REAL, 99.0f};
  EXPECT_EQ(CallProtected("any32__to__real32", &r32), RTSEXCPT_CONVERSION);
  EXPECT_EQ(r32.Result, 99.0f) << "left as it was";
  any32__to__real64_struct r64{5, TYPE3_LINT, 99.0};
  EXPECT_EQ(CallProtected("any32__to__real64", &r64), RTSEXCPT_CONVERSION);
  any64__to__real64_struct l64{5, TYPE3_DINT, 99.0};
  EXPECT_EQ(CallProtected("any64__to__real64", &l64), RTSEXCPT_CONVERSION);
  any32__to__int64_struct i64{5, TYPE3_ULINT, 99};
  EXPECT_EQ(CallProtected("any32__to__int64", &i64), RTSEXCPT_CONVERSION);
  EXPECT_EQ(i64.Result, 99);
  real32__to__any32_struct toClass{1.0f, TYPE3_LREAL, 99};
  EXPECT_EQ(CallProtected("real32__to__any32", &toClass), RTSEXCPT_CONVERSION);
  int64__to__any32_struct fromLint{1, TYPE3_ULINT, 99};
  EXPECT_EQ(CallProtected("int64__to__any32", &fromLint), RTSEXCPT_CONVERSION);

  // Outside a protected call the conversion goes on with 0.
  toClass = {1.0f, TYPE3_LREAL, 99};
  // SysInternalLibRaise returns here, ToTypeClass goes on to return 0, and the export stores it
  // over the 99. The conversions to reals would leave Result alone, as they assign nothing after
  // raising.
  Call("real32__to__any32", &toClass);
  EXPECT_EQ(toClass.Result, 0u);
}

TEST_F(SysInternalLibTest, RealArithmetic) {
  // Both constants are computed, so no M_PI is needed: the arc cosine of -1 is pi.
  const double e = exp(1.0), pi = acos(-1.0);
  struct Case {
    const char* name;
    double x, result;
  } cases[] = {
      {"tan", 0.0, 0.0},  {"sin", pi / 2, 1.0}, {"cos", 0.0, 1.0},    {"atan", 1.0, pi / 4},    {"asin", 1.0, pi / 2},
      {"acos", 1.0, 0.0}, {"ln", e, 1.0},       {"log", 1000.0, 3.0}, {"sqrt", 2.0, sqrt(2.0)},
  };
  for (const Case& c : cases) {
    // The narrowing to REAL already moves e and pi / 2 a little, hence the wider tolerance of 1e-6
    // against 1e-12 for LREAL.
    real32__math_struct r32{static_cast<RTS_REAL32>(c.x), 99};
    // The prefix makes two export names out of one row. The joined string is a temporary that
    // lives until the call has returned.
    Call(("real32__" + std::string(c.name)).c_str(), &r32);
    EXPECT_NEAR(r32.Result, c.result, 1e-6) << c.name;
    real64__math_struct r64{c.x, 99};
    Call(("real64__" + std::string(c.name)).c_str(), &r64);
    EXPECT_NEAR(r64.Result, c.result, 1e-12) << c.name;
  }
  real32__math_struct exp32{1.0f, 0};
  Call("real32__exp", &exp32);
  EXPECT_NEAR(exp32.Result, e, 1e-6);
  real32__expt_struct expt32{2.0f, 10.0f, 0};
  Call("real32__expt", &expt32);
  EXPECT_EQ(expt32.Result, 1024.0f);
  real64__expt_struct expt64{9.0, 0.5, 0};
  Call("real64__expt", &expt64);
  EXPECT_EQ(expt64.Result, 3.0);

  real32__div_struct d32{1.0f, 4.0f, 0};
  Call("real32__div", &d32);
  // Compared for equality because 0.25 and -0.125 are powers of two and have exact binary forms.
  EXPECT_EQ(d32.Result, 0.25f);
  real64__div_struct d64{-1.0, 8.0, 0};
  Call("real64__div", &d64);
  EXPECT_EQ(d64.Result, -0.125);
  d32 = {1.0f, 0.0f, 99.0f};
  EXPECT_EQ(CallProtected("real32__div", &d32), RTSEXCPT_FPU_DIVIDEBYZERO);
  EXPECT_EQ(d32.Result, 99.0f);
  // Negative zero has to raise like positive zero; the IEEE quotient would be minus infinity.
  d64 = {1.0, -0.0, 99.0};
  EXPECT_EQ(CallProtected("real64__div", &d64), RTSEXCPT_FPU_DIVIDEBYZERO);
  EXPECT_EQ(d64.Result, 99.0);
}

TEST_F(SysInternalLibTest, CopiesAndComparisons) {
  char buffer[16] = "abcdefgh";
  // Source and destination overlap by four bytes. A plain forward byte copy would read what it had
  // just written and give "abababab".
  __memcopy_struct copy{buffer + 2, buffer, 6, nullptr};
  Call("__memcopy", &copy);
  EXPECT_STREQ(buffer, "ababcdef") << "overlapping blocks";
  EXPECT_EQ(copy.Result, buffer + 2);
  __memset_struct fill{buffer, 'z', 3, nullptr};
  Call("__memset", &fill);
  EXPECT_STREQ(buffer, "zzzbcdef");

  // "\xff" sorts after "a" only if the bytes are compared as unsigned. A null pointer counts as an
  // empty string: equal to "" and less than "a".
  struct Text {
    const char *a, *b;
    int sign;
  } texts[] = {{"abc", "abd", -1}, {"abc", "abc", 0}, {"b", "a", 1},    {"ab", "abc", -1},
               {"\xff", "a", 1},   {nullptr, "", 0},  {"a", nullptr, 1}};
  for (const Text& t : texts) {
    __stringcompare_struct record{t.a, t.b, 99};
    Call("__stringcompare", &record);
    // Only the sign is compared, since the size of a nonzero result is not part of what is tested.
    EXPECT_EQ((record.Result > 0) - (record.Result < 0), t.sign) << (t.a ? t.a : "null") << " " << (t.b ? t.b : "null");
  }
  // The wide comparison returns the difference of the first differing characters: 0x4E2D - 0x4E2C
  // is 1, and the end of wc against 0x4E2D gives -0x4E2D. A null pointer on either side gives 0,
  // unlike the narrow comparison.
  const RTS_WCHAR wa[] = {'a', 0x4E2D, 0}, wb[] = {'a', 0x4E2C, 0}, wc[] = {'a', 0};
  struct Wide {
    const RTS_WCHAR *a, *b;
    RTS_I32 result;
  } wides[] = {{wa, wb, 1}, {wb, wa, -1}, {wa, wa, 0}, {wc, wa, -0x4E2D}, {wa, nullptr, 0}, {nullptr, wb, 0}};
  for (const Wide& w : wides) {
    __wstringcompare_struct record{w.a, w.b, 99};
    Call("__wstringcompare", &record);
    EXPECT_EQ(record.Result, w.result);
  }
}

TEST_F(SysInternalLibTest, Atomics) {
  RTS_I32 counter = 40;
  exchange__and__add_struct add{&counter, 2, 0};
  Call("exchange__and__add", &add);
  EXPECT_EQ(add.Result, 40) << "the value before";
  EXPECT_EQ(counter, 42);

  // Starts with another bit set to show that only bit 0 is tested and set: 0x10 becomes 0x11, and
  // the 0 returned is the bit's earlier state.
  RTS_UI32 flag = 0x10;
  test__and__set_struct set{&flag, 99};
  Call("test__and__set", &set);
  EXPECT_EQ(set.Result, 0u);
  EXPECT_EQ(flag, 0x11u);
  Call("test__and__set", &set);
  EXPECT_EQ(set.Result, 1u);

  RTS_UI32 word = 5;
  // The word holds 5 and not the compared 4, so nothing is stored and the result is 0; the second
  // try compares with 5 and succeeds.
  compare__and__swap_struct swap{&word, 4, 9, 99};
  Call("compare__and__swap", &swap);
  EXPECT_EQ(swap.Result, 0u);
  EXPECT_EQ(word, 5u);
  swap = {&word, 5, 9, 99};
  Call("compare__and__swap", &swap);
  EXPECT_EQ(swap.Result, 1u);
  EXPECT_EQ(word, 9u);

  // The alignment is forced so that the address 4 bytes further on is certain to be misaligned for
  // a 64-bit access.
  alignas(8) RTS_I64 wide[2] = {7, 7};
  int64__atomicread_struct read{wide, 99};
  Call("int64__atomicread", &read);
  EXPECT_EQ(read.Result, 0) << "not offered on this platform";
  real64__atomicread_struct readReal{wide, 99.0};
  Call("real64__atomicread", &readReal);
  EXPECT_EQ(readReal.Result, 0.0);
  // Three kinds of address with a result each: aligned, misaligned and null. The 99 in the records
  // shows that a result is written in every case.
  struct Write {
    void* address;
    RTS_RESULT result;
  } writes[] = {{wide, ERR_UNAVAILABLE}, {reinterpret_cast<RTS_UI8*>(wide) + 4, 62}, {nullptr, ERR_PARAMETER}};
  for (const Write& w : writes) {
    int64__atomicwrite_struct record{w.address, 1, 99};
    Call("int64__atomicwrite", &record);
    EXPECT_EQ(record.Result, w.result);
    real64__atomicwrite_struct real{w.address, 1.0, 99};
    Call("real64__atomicwrite", &real);
    EXPECT_EQ(real.Result, w.result);
  }
  EXPECT_EQ(wide[0], 7) << "nothing written";
  EXPECT_EQ(wide[1], 7);
}

RTS_UI32 g_now = 0;
// Put under get__time, so that the test moves time by setting g_now and waits for nothing.
RTS_UI32 TestClock() { return g_now; }

// The steps build on each other through the library's time control, so their order matters. The
// freeze is tested first, then the shift, then both, and at the end the wrap of the counter.
TEST_F(SysInternalLibTest, TimeFreezesAndShiftsForTheirDuration) {
  g_pfSysInternalLibGetMs = TestClock;
  auto now = [] {
    get__time_struct record{0};
    Call("get__time", &record);
    return record.Result;
  };
  g_now = 20000;
  EXPECT_EQ(now(), 20000u);

  // Freezes the time at 5000 for 1000 ms, counted from the clock's 20000.
  systimelock_struct lock{5000, 1000, 99};
  Call("systimelock", &lock);
  EXPECT_EQ(lock.Result, ERR_OK);
  g_now = 20999;
  EXPECT_EQ(now(), 5000u);
  // The last millisecond belongs to the freeze: 21000 - 20000 equals the duration, and only 21001
  // exceeds it.
  g_now = 21000;
  EXPECT_EQ(now(), 5000u);
  g_now = 21001;
  EXPECT_EQ(now(), 21001u) << "the freeze is over";
  // Asked twice, because the call that finds the freeze over must not disturb the next one.
  EXPECT_EQ(now(), 21001u);

  g_now = 20000;
  systimeset_struct shift{100000, 60000, 99};
  Call("systimeset", &shift);
  g_now = 20500;
  // The shifted time runs on: 100000 plus the 500 ms passed since the call.
  EXPECT_EQ(now(), 100500u);
  Call("systimelock", &lock);
  EXPECT_EQ(now(), 5000u) << "a freeze before a shift";
  systimeunlock_struct unlock{99};
  Call("systimeunlock", &unlock);
  EXPECT_EQ(now(), 20500u) << "the shift shared start and duration with the freeze";

  g_now = 30000;
  Call("systimeset", &shift);
  g_now = 30100;
  EXPECT_EQ(now(), 100100u);
  systimeunset_struct unset{99};
  Call("systimeunset", &unset);
  EXPECT_EQ(unset.Result, ERR_OK);
  EXPECT_EQ(now(), 30100u);

  // The shift runs over the wrap of the millisecond counter.
  g_now = 0xFFFFFF00u;
  Call("systimeset", &shift);
  // Elapsed time is taken modulo 2^32: 0x100 - 0xFFFFFF00 is 0x200, so 512 ms have passed although
  // the counter is now smaller.
  g_now = 0x100u;
  EXPECT_EQ(now(), 100000u + 0x200u);

  // No exact value is expected of get__ltime, only that it is above 0 and does not run backwards.
  get__ltime_struct first{0}, second{0};
  Call("get__ltime", &first);
  Call("get__ltime", &second);
  EXPECT_GT(first.Result, 0u);
  EXPECT_GE(second.Result, first.Result);
}

// Needs no fixture, since the function only reads a constant table.
TEST(SysInternalLibGetTypeClassSize, SizesOfTheTypeClasses) {
  const RTS_UI32 sized[][2] = {{0, 1},  {1, 1},  {2, 1},  {3, 2},  {4, 4},  {5, 8},  {6, 1},  {7, 2},  {8, 4},
                               {9, 8},  {10, 1}, {11, 2}, {12, 4}, {13, 8}, {14, 4}, {15, 8}, {16, 1}, {17, 2},
                               {18, 4}, {19, 4}, {20, 4}, {21, 4}, {37, 8}, {46, 8}, {47, 8}, {48, 8}};
  // Runs to 59, past TYPE3_COUNT, so that the ids beyond the table are asked too; an id without a
  // row in the list must give 0.
  for (RTS_UI32 typeClass = 0; typeClass < 60; typeClass++) {
    RTS_UI32 expected = 0;
    for (const auto& row : sized)
      if (row[0] == typeClass) expected = row[1];
    EXPECT_EQ(SysInternalLibGetTypeClassSize(typeClass), expected) << typeClass;
  }
}

// Functions called as IEC functions by trycatch: {instance pointer}.
void* g_instanceSeen = nullptr;
// The parameter is the address of the block and not the instance itself, so the instance pointer
// is read from the block's first field.
void NoteInstance(void* pParams) { g_instanceSeen = *static_cast<void**>(pParams); }
void FaultsHere(void*) { ReadAt(0x10); }
// The same fault as FaultsHere, at an instruction of its own.
void FaultsHereToo(void*) { ReadAt(0x20); }
void FaultsThere(void*) { IllegalInstruction(); }
// Calls the export directly, without a lookup. The exception is raised inside the helper and has
// to pass through this function to the frame of trycatch.
__attribute__((noinline)) void DividesByZero(void*) {
  int32__div_struct record{1, 0, 0};
  int32__div(&record);
}

// Gives a test function the general pointer type of the trycatch record. The pointer must be cast
// back to a function with one pointer parameter before it is called.
RTS_VOID_FCTPTR AsIec(void (*f)(void*)) { return reinterpret_cast<RTS_VOID_FCTPTR>(f); }

TEST_F(SysInternalLibTest, TrycatchReturnsTheExceptionAndLogsARepeatedOneOnce) {
  int instance = 0;
  RTS_UI32 out = 99;
  // The 99 in both out and Result must be replaced by 0, so a call without an exception reports
  // that as well.
  trycatch_struct record{AsIec(NoteInstance), &instance, 0, &out, 99};
  Call("trycatch", &record);
  EXPECT_EQ(record.Result, 0u);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(g_instanceSeen, &instance) << "the block holds the instance pointer";

  // Three times the same exception at the same place: every call returns the code, but the counts
  // below allow only one log entry.
  for (int i = 0; i < 3; i++) {
    record = {AsIec(FaultsHere), &instance, 0, &out, 99};
    Call("trycatch", &record);
    EXPECT_EQ(record.Result, RTSEXCPT_ACCESS_VIOLATION);
    EXPECT_EQ(out, RTSEXCPT_ACCESS_VIOLATION);
  }
  EXPECT_EQ(CMTestLogCount("*EXCEPTION* Address=[16#"), 1);
  EXPECT_EQ(CMTestLogCount("Exception=[<excpt>AccessViolation</excpt>]"), 1);
  // The same code at another place is logged as well: either differing suffices, not only both.
  record = {AsIec(FaultsHereToo), &instance, 0, &out, 99};
  Call("trycatch", &record);
  EXPECT_EQ(CMTestLogCount("Exception=[<excpt>AccessViolation</excpt>]"), 2);

  // Without pulException the code is returned in Result alone.
  record = {AsIec(FaultsThere), &instance, 0, nullptr, 99};
  Call("trycatch", &record);
  EXPECT_EQ(record.Result, RTSEXCPT_ILLEGAL_INSTRUCTION);
  EXPECT_EQ(CMTestLogCount("Exception=[<excpt>IllegalInstruction</excpt>]"), 1) << "another exception is logged";

  // A division by zero of a helper the function calls ends it as well.
  record = {AsIec(DividesByZero), &instance, 0, nullptr, 99};
  Call("trycatch", &record);
  EXPECT_EQ(record.Result, RTSEXCPT_DIVIDEBYZERO);
  // The same record is used again, so exception and place are unchanged and the log count stays at
  // 1.
  Call("trycatch", &record);
  EXPECT_EQ(CMTestLogCount("Exception=[<excpt>DivisionByZero</excpt>]"), 1);

  // Once a channel was closed, the same exception is logged again.
  EventPostArgs(g_channelClosed, 1, 1, nullptr);
  Call("trycatch", &record);
  EXPECT_EQ(CMTestLogCount("Exception=[<excpt>DivisionByZero</excpt>]"), 2);

  // Unprotected, the function is only called.
  g_instanceSeen = nullptr;
  // With this flag the function runs without a frame, so it has to be one that does not fault:
  // NoteInstance only notes its argument.
  record = {AsIec(NoteInstance), &instance, TRYCATCH_FLAG_UNPROTECTED, &out, 99};
  Call("trycatch", &record);
  EXPECT_EQ(g_instanceSeen, &instance);
  EXPECT_EQ(record.Result, 0u);
}

TEST_F(SysInternalLibTest, TrycatchNamesTheApplicationAndThePlaceOfTheException) {
  // The faulting function lies in the application's area 3.
  const RTS_UINTPTR code = reinterpret_cast<RTS_UINTPTR>(FaultsThere);
  // The area starts 0x100 bytes before the function and is 0x1000 long, so the faulting
  // instruction lies inside it and the exception can be assigned to an application.
  AppAreaStandInPlace("Plant", reinterpret_cast<const void*>(code - 0x100), 0x1000, 3);
  trycatch_struct record{AsIec(FaultsThere), nullptr, 0, nullptr, 99};
  Call("trycatch", &record);
  EXPECT_EQ(record.Result, RTSEXCPT_ILLEGAL_INSTRUCTION);
  EXPECT_TRUE(CMTestLogContains("*EXCEPTION* App=[<app>Plant</app>], Exception=[<excpt>IllegalInstruction</excpt>]"));
  EXPECT_TRUE(CMTestLogContains("*SOURCEPOSITION* App=[<app>Plant</app>] area=<area>3</area>, offset=<off>"));
  // An exception inside an application's area is logged by application, area and offset in place
  // of the bare address seen in the test before.
  EXPECT_FALSE(CMTestLogContains("*EXCEPTION* Address="));
}

// In a task of the runtime without a protected call, a division by zero
// suspends the task until it is resumed; the division then returns with its
// result left as it was.
struct DivisionRun {
  // Set by the task and polled by the test thread, hence atomic. It is stored after the division,
  // so once it reads true the record may be examined.
  std::atomic<bool> done{false};
  int32__div_struct record{7, 0, 99};
};
std::atomic<RTS_UI32> g_taskException{0};
// Only notes the code. It is given to SysTaskCreate as the task's exception handler and shows that
// the exception was dispatched before the task was suspended.
RTS_RESULT NoteTaskException(RTS_HANDLE, RTS_UI32 ulException, SYSCPU_CONTEXT) {
  g_taskException = ulException;
  return ERR_OK;
}

// Uses a runtime of its own with the task component, which the fixture's list does not have.
TEST(SysInternalLibInTask, ADivisionByZeroSuspendsTheCallingTaskUntilItIsResumed) {
  CMTestRuntime rt({CMP_ROW(SysCpuHandling), CMP_ROW(SysOut), CMP_ROW(SysTime), CMP_ROW(CmpMemPool), CMP_ROW(CmpLog),
                    CMP_ROW(CmpEventMgr), CMP_ROW(SysExcept), CMP_ROW(SysTask), CMP_ROW(SysInternalLib)});
  ASSERT_EQ(rt.result(), ERR_OK);
  // Lives on the test's stack while the task writes to it, so the task must be gone before the
  // test returns.
  DivisionRun run;
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE task = SysTaskCreate(
      "Dividing",
      [](SYS_TASK_PARAM* p) {
        auto* r = static_cast<DivisionRun*>(p->pParam);
        RTS_VOID_FCTPTR divide = nullptr;
        CMGetApi("int32__div", &divide, CM_IMPORT_EXTERNAL_LIB_FUNCTION, nullptr, nullptr);
        reinterpret_cast<void (*)(int32__div_struct*)>(divide)(&r->record);
        r->done = true;
        SysTaskEnd(p->hTask, 0);
      },
      &run, TASKPRIO_NORMAL_BASE, 0, 0, NoteTaskException, &result);
  ASSERT_EQ(result, ERR_OK);
  // This first resume lets the new task run; the second one further down releases it from the
  // exception.
  ASSERT_EQ(SysTaskResume(task), ERR_OK);
  SYS_TASK_INFO* info = nullptr;
  ASSERT_EQ(SysTaskGetInfo(task, &info), ERR_OK);
  while (!(__atomic_load_n(&info->ulState, __ATOMIC_SEQ_CST) & SYS_TASK_STATE_WAITING)) usleep(1000);
  // Read only after the loop above has seen the waiting state, because before that the exception
  // may not have been handled yet.
  EXPECT_EQ(g_taskException.load(), RTSEXCPT_DIVIDEBYZERO) << "the task's exception handling saw it";
  EXPECT_FALSE(run.done.load()) << "suspended inside the division";
  // The raise returns in the task, int32__div leaves through its return without assigning, and the
  // task goes on to set done.
  EXPECT_EQ(SysTaskResume(task), ERR_OK);
  while (!run.done.load()) usleep(1000);
  EXPECT_EQ(run.record.Result, 99);
  // Ends the task before run leaves its scope.
  EXPECT_EQ(SysTaskExit(task, 0), ERR_OK);
}

}  // namespace
