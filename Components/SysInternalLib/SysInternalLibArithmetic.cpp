// SysInternalLib: real arithmetic and mathematical functions, integer
// division and shifts, the conversions between reals, 64-bit integers and
// 32-bit values of a type class, and the sizes of the type classes.
//
// Every operation has a defined result for every input: a division by zero
// raises an exception instead of trapping, the one quotient that does not fit
// (the most negative value divided by -1) is that value, a real out of an
// integer's range converts to the nearest value of the range (NaN to 0), and
// shifts by the operand's width or more are decided before shifting.
#include <math.h>
#include <stdint.h>

#include "SysExcept.h"
#include "SysInternalLib.h"
#include "SysInternalLibInternal.h"

namespace {

// Rounded half away from zero, then limited to the range of the type.
RTS_UI32 RoundToUnsigned32(double value) {
  // round works on halves away from zero, so 2.5 gives 3. The limits are tested before the cast
  // because converting a double outside the target range to an integer is undefined in C++.
  const double rounded = round(value);
  // Written as a negated comparison so that NaN, for which every ordered comparison is false,
  // takes this exit together with the negative values.
  if (!(rounded >= 0.0)) return 0;  // NaN
  return rounded >= 4294967296.0 ? UINT32_MAX : static_cast<RTS_UI32>(rounded);
}
RTS_I32 RoundToSigned32(double value) {
  const double rounded = round(value);
  // NaN fails both range tests below and would reach the cast, so it is sorted out first.
  if (isnan(rounded)) return 0;
  if (rounded <= -2147483648.0) return INT32_MIN;
  return rounded >= 2147483647.0 ? INT32_MAX : static_cast<RTS_I32>(rounded);
}
RTS_UI64 RoundToUnsigned64(double value) {
  const double rounded = round(value);
  if (!(rounded >= 0.0)) return 0;
  // The bound is 2^64 because UINT64_MAX itself has no double form. The next smaller double is
  // 2^64 - 2048, which still fits the cast.
  return rounded >= 18446744073709551616.0 ? UINT64_MAX : static_cast<RTS_UI64>(rounded);
}
RTS_I64 RoundToSigned64(double value) {
  const double rounded = round(value);
  if (isnan(rounded)) return 0;
  if (rounded <= -9223372036854775808.0) return INT64_MIN;
  // The bound is 2^63: the literal for INT64_MAX would round up to the same double, so the test is
  // the same as one for values above the range.
  return rounded >= 9223372036854775808.0 ? INT64_MAX : static_cast<RTS_I64>(rounded);
}

// Non-negative values through the unsigned, negative ones through the
// signed range.
RTS_UI32 RoundTo32(double value) {
  // -2.5 becomes -3 and is returned as 0xFFFFFFFD, while 3e9 keeps its value although it exceeds
  // INT32_MAX. NaN is not below 0 and so gives 0 through the unsigned branch.
  return value < 0.0 ? static_cast<RTS_UI32>(RoundToSigned32(value)) : RoundToUnsigned32(value);
}
RTS_UI64 RoundTo64(double value) {
  return value < 0.0 ? static_cast<RTS_UI64>(RoundToSigned64(value)) : RoundToUnsigned64(value);
}

// Together with IsUnsigned32Class this covers exactly the classes ToTypeClass accepts, and a class
// in neither set makes the callers raise. A class added to one place has to be added to the other
// as well.
bool IsSigned32Class(RTS_UI32 typeClass) {
  return typeClass == TYPE3_SINT || typeClass == TYPE3_INT || typeClass == TYPE3_DINT;
}
bool IsUnsigned32Class(RTS_UI32 typeClass) {
  switch (typeClass) {
    case TYPE3_BOOL:
    case TYPE3_BYTE:
    case TYPE3_WORD:
    case TYPE3_DWORD:
    case TYPE3_USINT:
    case TYPE3_UINT:
    case TYPE3_UDINT:
    case TYPE3_TIME:
    case TYPE3_DATE:
    case TYPE3_DATEANDTIME:
    case TYPE3_TIMEOFDAY:
      return true;
    default:
      return false;
  }
}

// A 32-bit value as the type class holds it; a class without a 32-bit form
// raises the conversion exception and gives 0.
RTS_UI32 ToTypeClass(RTS_UI32 value, RTS_UI32 typeClass) {
  // Narrow classes keep the low bits and do not saturate: 300 as TYPE3_BYTE is 0x12C and gives
  // 0x2C, 44.
  switch (typeClass) {
    case TYPE3_BOOL:
      return value != 0;
    case TYPE3_BYTE:
    case TYPE3_USINT:
      return value & 0xFFu;
    case TYPE3_WORD:
    case TYPE3_UINT:
      return value & 0xFFFFu;
    case TYPE3_DWORD:
    case TYPE3_DINT:
    case TYPE3_UDINT:
    case TYPE3_TIME:
    case TYPE3_DATE:
    case TYPE3_DATEANDTIME:
      return value;
    case TYPE3_SINT:
      // Sign extension fills all 32 bits, the form any32__to__real32 and its relatives expect: 200
      // is 0xC8, as a signed byte -56, returned as 0xFFFFFFC8.
      return static_cast<RTS_UI32>(static_cast<RTS_I32>(static_cast<RTS_I8>(value & 0xFFu)));
    case TYPE3_INT:
      return static_cast<RTS_UI32>(static_cast<RTS_I32>(static_cast<RTS_I16>(value & 0xFFFFu)));
    case TYPE3_TIMEOFDAY:
      // Times past midnight wrap into the day: 90000000 ms gives 3600000, one o'clock.
      return value % SYSINTERNALLIB_MS_PER_DAY;
    default:
      SysInternalLibRaise(RTSEXCPT_CONVERSION);
      return 0;
  }
}

RTS_UI32 RealToAny32(double value, RTS_UI32 typeClass) {
  // Decided before rounding, since 0.1 would round to 0 and be lost as FALSE.
  if (typeClass == TYPE3_BOOL) return value != 0.0;
  // Saturation to 32 bits comes first and the cut to the class second, so 1e10 as TYPE3_BYTE
  // becomes 0xFFFFFFFF and then 255.
  return ToTypeClass(RoundTo32(value), typeClass);
}

// Sizes of the first TYPE3_COUNT type classes.
const RTS_UI8 s_typeClassSizes[TYPE3_COUNT] = {
    1, 1, 1, 2, 4, 8, 1, 2, 4, 8,  // 0..9
    1, 2, 4, 8, 4, 8, 1, 2, 4, 4,  // 10..19
    4, 4, 0, 0, 0, 0, 0, 0, 0, 0,  // 20..29
    0, 0, 0, 0, 0, 0, 0, 8, 0, 0,  // 30..39
    0, 0, 0, 0, 0, 0, 8, 8, 8, 0,  // 40..49
};

}  // namespace

extern "C" {

RTS_UI32 SysInternalLibGetTypeClassSize(RTS_UI32 ulTypeClass) {
  // The bound check comes before the index; ids from 50 on answer 0 like a class without a size.
  return ulTypeClass < TYPE3_COUNT ? s_typeClassSizes[ulTypeClass] : 0;
}

// ---- Reals -------------------------------------------------------------------

void real32__div(real32__div_struct* p) {
  // -0.0 compares equal to 0 and raises too. The return is needed because SysInternalLibRaise
  // comes back once the task is resumed, and Result must then stay as it was.
  if (p->b == 0.0f) {
    SysInternalLibRaise(RTSEXCPT_FPU_DIVIDEBYZERO);
    return;
  }
  p->Result = p->a / p->b;
}

void real64__div(real64__div_struct* p) {
  if (p->b == 0.0) {
    SysInternalLibRaise(RTSEXCPT_FPU_DIVIDEBYZERO);
    return;
  }
  p->Result = p->a / p->b;
}

// The arguments of these functions go to the C library unchecked: the square root of -1 comes back
// as NaN in Result, not as an exception raised here.
void real32__tan(real32__math_struct* p) { p->Result = tanf(p->x); }
void real32__sin(real32__math_struct* p) { p->Result = sinf(p->x); }
void real32__cos(real32__math_struct* p) { p->Result = cosf(p->x); }
void real32__atan(real32__math_struct* p) { p->Result = atanf(p->x); }
void real32__asin(real32__math_struct* p) { p->Result = asinf(p->x); }
void real32__acos(real32__math_struct* p) { p->Result = acosf(p->x); }
void real32__ln(real32__math_struct* p) { p->Result = logf(p->x); }
void real32__log(real32__math_struct* p) { p->Result = log10f(p->x); }
void real32__exp(real32__math_struct* p) { p->Result = expf(p->x); }
void real32__sqrt(real32__math_struct* p) { p->Result = sqrtf(p->x); }
void real32__expt(real32__expt_struct* p) { p->Result = powf(p->a, p->b); }
void real64__tan(real64__math_struct* p) { p->Result = tan(p->x); }
void real64__sin(real64__math_struct* p) { p->Result = sin(p->x); }
void real64__cos(real64__math_struct* p) { p->Result = cos(p->x); }
void real64__atan(real64__math_struct* p) { p->Result = atan(p->x); }
void real64__asin(real64__math_struct* p) { p->Result = asin(p->x); }
void real64__acos(real64__math_struct* p) { p->Result = acos(p->x); }
// C's log is the natural logarithm, the IEC LN; the IEC LOG below is log10.
void real64__ln(real64__math_struct* p) { p->Result = log(p->x); }
void real64__log(real64__math_struct* p) { p->Result = log10(p->x); }
void real64__sqrt(real64__math_struct* p) { p->Result = sqrt(p->x); }
void real64__expt(real64__expt_struct* p) { p->Result = pow(p->a, p->b); }

// ---- Integers ------------------------------------------------------------------

void int64__div(int64__div_struct* p) {
  if (p->b == 0) {
    SysInternalLibRaise(RTSEXCPT_DIVIDEBYZERO);
    return;
  }
  // INT64_MIN / -1 would be 2^63, one more than the type holds; the division is undefined in C++
  // and traps on x86, so it is not executed. Other quotients are cut toward zero: -7 / 2 gives -3.
  p->Result = (p->a == INT64_MIN && p->b == -1) ? INT64_MIN : p->a / p->b;
}

void uint64__div(uint64__div_struct* p) {
  if (p->b == 0) {
    SysInternalLibRaise(RTSEXCPT_DIVIDEBYZERO);
    return;
  }
  p->Result = p->a / p->b;
}

// Unlike the division, a zero divisor gives 0 without an exception. -1 is caught because INT64_MIN
// % -1 is undefined too, and the remainder by -1 is 0 for every dividend. Otherwise the remainder
// has the dividend's sign: -7 by 3 gives -1.
void int64__mod(int64__mod_struct* p) { p->Result = (p->b == 0 || p->b == -1) ? 0 : p->a % p->b; }

void uint64__mod(uint64__mod_struct* p) { p->Result = p->b == 0 ? 0 : p->a % p->b; }

void int32__div(int32__div_struct* p) {
  if (p->b == 0) {
    SysInternalLibRaise(RTSEXCPT_DIVIDEBYZERO);
    return;
  }
  p->Result = (p->a == INT32_MIN && p->b == -1) ? INT32_MIN : p->a / p->b;
}

void uint32__div(uint32__div_struct* p) {
  if (p->b == 0) {
    SysInternalLibRaise(RTSEXCPT_DIVIDEBYZERO);
    return;
  }
  p->Result = p->a / p->b;
}

void int32__mod(int32__mod_struct* p) { p->Result = (p->b == 0 || p->b == -1) ? 0 : p->a % p->b; }

void uint32__mod(uint32__mod_struct* p) { p->Result = p->b == 0 ? 0 : p->a % p->b; }

// C++ leaves a shift by 64 or more undefined, and x86 uses only the low six bits of the count, so
// 64 would shift by nothing.
void uint64__shl(uint64__shift_struct* p) { p->Result = p->ulCount >= 64 ? 0 : p->ullValue << p->ulCount; }

void uint64__shr(uint64__shift_struct* p) { p->Result = p->ulCount >= 64 ? 0 : p->ullValue >> p->ulCount; }

// ---- Conversions ---------------------------------------------------------------

void real32__to__any32(real32__to__any32_struct* p) { p->Result = RealToAny32(p->fValue, p->ulTypeClass); }

void real64__to__any32(real64__to__any32_struct* p) { p->Result = RealToAny32(p->dValue, p->ulTypeClass); }

void int64__to__any32(int64__to__any32_struct* p) {
  // Tested on all 64 bits: 0x100000000 is TRUE although its low half is zero.
  if (p->ulTypeClass == TYPE3_BOOL) {
    p->Result = p->llValue != 0;
    return;
  }
  // The low 32 bits are kept without saturation, unlike the conversions from reals: 0x100000105
  // becomes 0x105 and as TYPE3_BYTE 5.
  p->Result = ToTypeClass(static_cast<RTS_UI32>(static_cast<RTS_UI64>(p->llValue)), p->ulTypeClass);
}

// The sign of the value alone selects the range; ulTypeClass is not read.
void real32__to__any64(real32__to__any64_struct* p) { p->Result = RoundTo64(p->fValue); }

void real64__to__any64(real64__to__any64_struct* p) { p->Result = RoundTo64(p->dValue); }

void any32__to__real32(any32__to__real32_struct* p) {
  // All 32 bits count whatever the class's width, so a TYPE3_SINT value must arrive sign-extended:
  // 0xFFFFFFFF gives -1, but 0xFF gives 255. A REAL has 24 significant bits, and larger values are
  // rounded.
  if (IsSigned32Class(p->ulTypeClass)) p->Result = static_cast<RTS_REAL32>(static_cast<RTS_I32>(p->ulValue));
  else if (IsUnsigned32Class(p->ulTypeClass)) p->Result = static_cast<RTS_REAL32>(p->ulValue);
  else SysInternalLibRaise(RTSEXCPT_CONVERSION);
}

void any32__to__real64(any32__to__real64_struct* p) {
  if (IsSigned32Class(p->ulTypeClass)) p->Result = static_cast<RTS_REAL64>(static_cast<RTS_I32>(p->ulValue));
  else if (IsUnsigned32Class(p->ulTypeClass)) p->Result = static_cast<RTS_REAL64>(p->ulValue);
  else SysInternalLibRaise(RTSEXCPT_CONVERSION);
}

void any64__to__real32(any64__to__real32_struct* p) {
  // The cast goes straight to REAL; a detour through LREAL could round twice.
  if (p->ulTypeClass == TYPE3_LINT) p->Result = static_cast<RTS_REAL32>(static_cast<RTS_I64>(p->ullValue));
  else if (p->ulTypeClass == TYPE3_LWORD || p->ulTypeClass == TYPE3_ULINT)
    p->Result = static_cast<RTS_REAL32>(p->ullValue);
  else SysInternalLibRaise(RTSEXCPT_CONVERSION);
}

void any64__to__real64(any64__to__real64_struct* p) {
  if (p->ulTypeClass == TYPE3_LINT) p->Result = static_cast<RTS_REAL64>(static_cast<RTS_I64>(p->ullValue));
  else if (p->ulTypeClass == TYPE3_LWORD || p->ulTypeClass == TYPE3_ULINT)
    p->Result = static_cast<RTS_REAL64>(p->ullValue);
  else SysInternalLibRaise(RTSEXCPT_CONVERSION);
}

void any32__to__int64(any32__to__int64_struct* p) {
  // The signed cast extends the sign, the other branch fills with zeros: 0xFFFFFFFF is -1 as
  // TYPE3_DINT and 4294967295 as TYPE3_UDINT.
  if (IsSigned32Class(p->ulTypeClass)) p->Result = static_cast<RTS_I32>(p->ulValue);
  else if (IsUnsigned32Class(p->ulTypeClass)) p->Result = static_cast<RTS_I64>(p->ulValue);
  else SysInternalLibRaise(RTSEXCPT_CONVERSION);
}

}  // extern "C"
