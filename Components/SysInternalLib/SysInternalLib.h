// The helpers that compiled IEC code calls for what it does not inline:
// block copy and fill, string comparison, the system time (which a test can
// freeze or shift), atomic operations, real arithmetic and mathematical
// functions, 64-bit and 32-bit integer division, conversions between reals,
// 64-bit integers and 32-bit values of a type class, and trycatch, a
// protected call of an IEC function that catches exceptions and logs them
// once.
//
// A division by zero and a type class that a conversion cannot handle raise
// an exception (SysExceptGenerateException with the calling task, suspending
// it until it is resumed); inside a protected call the exception ends the
// call instead and the result is left as it was.
#pragma once

#include "CM.h"
#include "RtsTypes.h"
#include "SysMem.h"

#define CMPID_SysInternalLib 0x00000107
#define SYSINTERNALLIB_COMPONENT_NAME "SysInternalLib"

// Type classes: the ids by which IEC code names an elementary type.
#define TYPE3_BOOL 0u
#define TYPE3_BIT 1u
#define TYPE3_BYTE 2u
#define TYPE3_WORD 3u
#define TYPE3_DWORD 4u
#define TYPE3_LWORD 5u
#define TYPE3_SINT 6u
#define TYPE3_INT 7u
#define TYPE3_DINT 8u
#define TYPE3_LINT 9u
#define TYPE3_USINT 10u
#define TYPE3_UINT 11u
#define TYPE3_UDINT 12u
#define TYPE3_ULINT 13u
#define TYPE3_REAL 14u
#define TYPE3_LREAL 15u
#define TYPE3_STRING 16u
#define TYPE3_WSTRING 17u
#define TYPE3_TIME 18u
#define TYPE3_DATE 19u
#define TYPE3_DATEANDTIME 20u
#define TYPE3_TIMEOFDAY 21u
#define TYPE3_LTIME 37u
#define TYPE3_COUNT 50u

// TYPE3_TIMEOFDAY values are milliseconds within a day.
#define SYSINTERNALLIB_MS_PER_DAY 86400000u

// trycatch flags: call the function without an exception frame.
#define TRYCATCH_FLAG_UNPROTECTED 0x1u

// Parameter records of the IEC exports: the arguments in order, the result
// in the last field; 64-bit and real members lie at 8-aligned positions.
typedef struct {
  void* pDest;
  const void* pSrc;
  RTS_UI32 ulSize;
  void* Result;
} __memcopy_struct;
typedef sysmemset_struct __memset_struct;
typedef struct {
  const char* psz1;
  const char* psz2;
  RTS_I32 Result;
} __stringcompare_struct;
typedef struct {
  const RTS_WCHAR* pwsz1;
  const RTS_WCHAR* pwsz2;
  RTS_I32 Result;
} __wstringcompare_struct;
typedef struct {
  RTS_UI32 Result;
} get__time_struct;
typedef struct {
  RTS_UI64 Result;
} get__ltime_struct;
typedef struct {
  RTS_I32* piAddress;
  RTS_I32 iAdd;
  RTS_I32 Result;
} exchange__and__add_struct;
typedef struct {
  RTS_UI32* pulAddress;
  RTS_UI32 Result;
} test__and__set_struct;
typedef struct {
  RTS_UI32* pulAddress;
  RTS_UI32 ulCompare;
  RTS_UI32 ulNew;
  RTS_UI32 Result;
} compare__and__swap_struct;

typedef struct {
  RTS_REAL32 a;
  RTS_REAL32 b;
  RTS_REAL32 Result;
} real32__div_struct;
typedef real32__div_struct real32__expt_struct;
typedef struct {
  RTS_REAL64 a;
  RTS_REAL64 b;
  RTS_REAL64 Result;
} real64__div_struct;
typedef real64__div_struct real64__expt_struct;
typedef struct {
  RTS_REAL32 x;
  RTS_REAL32 Result;
} real32__math_struct;
typedef struct {
  RTS_REAL64 x;
  RTS_REAL64 Result;
} real64__math_struct;

typedef struct {
  RTS_I64 a;
  RTS_I64 b;
  RTS_I64 Result;
} int64__div_struct;
typedef int64__div_struct int64__mod_struct;
typedef struct {
  RTS_UI64 a;
  RTS_UI64 b;
  RTS_UI64 Result;
} uint64__div_struct;
typedef uint64__div_struct uint64__mod_struct;
typedef struct {
  RTS_I32 a;
  RTS_I32 b;
  RTS_I32 Result;
} int32__div_struct;
typedef int32__div_struct int32__mod_struct;
typedef struct {
  RTS_UI32 a;
  RTS_UI32 b;
  RTS_UI32 Result;
} uint32__div_struct;
typedef uint32__div_struct uint32__mod_struct;
typedef struct {
  RTS_UI64 ullValue;
  RTS_UI32 ulCount;
  RTS_UI64 Result;
} uint64__shift_struct;

typedef struct {
  RTS_REAL32 fValue;
  RTS_UI32 ulTypeClass;
  RTS_UI32 Result;
} real32__to__any32_struct;
typedef struct {
  RTS_REAL64 dValue;
  RTS_UI32 ulTypeClass;
  RTS_UI32 Result;
} real64__to__any32_struct;
typedef struct {
  RTS_I64 llValue;
  RTS_UI32 ulTypeClass;
  RTS_UI32 Result;
} int64__to__any32_struct;
typedef struct {
  RTS_REAL32 fValue;
  RTS_UI32 ulTypeClass;
  RTS_UI64 Result;
} real32__to__any64_struct;
typedef struct {
  RTS_REAL64 dValue;
  RTS_UI32 ulTypeClass;
  RTS_UI64 Result;
} real64__to__any64_struct;
typedef struct {
  RTS_UI32 ulValue;
  RTS_UI32 ulTypeClass;
  RTS_REAL32 Result;
} any32__to__real32_struct;
typedef struct {
  RTS_UI32 ulValue;
  RTS_UI32 ulTypeClass;
  RTS_REAL64 Result;
} any32__to__real64_struct;
typedef struct {
  RTS_UI64 ullValue;
  RTS_UI32 ulTypeClass;
  RTS_REAL32 Result;
} any64__to__real32_struct;
typedef struct {
  RTS_UI64 ullValue;
  RTS_UI32 ulTypeClass;
  RTS_REAL64 Result;
} any64__to__real64_struct;
typedef struct {
  RTS_UI32 ulValue;
  RTS_UI32 ulTypeClass;
  RTS_I64 Result;
} any32__to__int64_struct;

typedef struct {
  void* pAddress;
  RTS_I64 Result;
} int64__atomicread_struct;
typedef struct {
  void* pAddress;
  RTS_REAL64 Result;
} real64__atomicread_struct;
typedef struct {
  void* pAddress;
  RTS_I64 llValue;
  RTS_RESULT Result;
} int64__atomicwrite_struct;
typedef struct {
  void* pAddress;
  RTS_REAL64 dValue;
  RTS_RESULT Result;
} real64__atomicwrite_struct;

typedef struct {
  RTS_VOID_FCTPTR pfFunction;  // called with the parameter block {pInstance}
  void* pInstance;
  RTS_UI32 ulFlags;        // TRYCATCH_FLAG_*
  RTS_UI32* pulException;  // receives the exception code as well, when given
  RTS_UI32 Result;         // the exception code, 0 when none
} trycatch_struct;

typedef struct {
  RTS_UI32 ulTime;      // ms
  RTS_UI32 ulDuration;  // ms
  RTS_RESULT Result;
} systimelock_struct;
typedef systimelock_struct systimeset_struct;
typedef struct {
  RTS_RESULT Result;
} systimeunlock_struct;
typedef systimeunlock_struct systimeunset_struct;

#ifdef __cplusplus
extern "C" {
#endif

// The size in bytes of a type class's values, 0 for a class without one.
RTS_UI32 SysInternalLibGetTypeClassSize(RTS_UI32 ulTypeClass);

// IEC exports, version 0 and signature 0, except systimelock (0x9F97092C),
// systimeunlock (0x46CB8107), systimeset (0xED35B558) and systimeunset
// (0xB274556B), version CM_EXPORT_VERSION.
void __memcopy(__memcopy_struct* p);
void __memset(__memset_struct* p);
void __stringcompare(__stringcompare_struct* p);
void __wstringcompare(__wstringcompare_struct* p);
void get__time(get__time_struct* p);
void get__ltime(get__ltime_struct* p);
void exchange__and__add(exchange__and__add_struct* p);
void test__and__set(test__and__set_struct* p);
void compare__and__swap(compare__and__swap_struct* p);
void real32__div(real32__div_struct* p);
void real64__div(real64__div_struct* p);
void real32__tan(real32__math_struct* p);
void real32__sin(real32__math_struct* p);
void real32__cos(real32__math_struct* p);
void real32__atan(real32__math_struct* p);
void real32__asin(real32__math_struct* p);
void real32__acos(real32__math_struct* p);
void real32__ln(real32__math_struct* p);
void real32__log(real32__math_struct* p);
void real32__exp(real32__math_struct* p);
void real32__sqrt(real32__math_struct* p);
void real32__expt(real32__expt_struct* p);
void real64__tan(real64__math_struct* p);
void real64__sin(real64__math_struct* p);
void real64__cos(real64__math_struct* p);
void real64__atan(real64__math_struct* p);
void real64__asin(real64__math_struct* p);
void real64__acos(real64__math_struct* p);
void real64__ln(real64__math_struct* p);
void real64__log(real64__math_struct* p);
void real64__sqrt(real64__math_struct* p);
void real64__expt(real64__expt_struct* p);
void int64__div(int64__div_struct* p);
void uint64__div(uint64__div_struct* p);
void int64__mod(int64__mod_struct* p);
void uint64__mod(uint64__mod_struct* p);
void int32__div(int32__div_struct* p);
void uint32__div(uint32__div_struct* p);
void int32__mod(int32__mod_struct* p);
void uint32__mod(uint32__mod_struct* p);
void uint64__shl(uint64__shift_struct* p);
void uint64__shr(uint64__shift_struct* p);
void real32__to__any32(real32__to__any32_struct* p);
void real64__to__any32(real64__to__any32_struct* p);
void int64__to__any32(int64__to__any32_struct* p);
void real32__to__any64(real32__to__any64_struct* p);
void real64__to__any64(real64__to__any64_struct* p);
void any32__to__real32(any32__to__real32_struct* p);
void any32__to__real64(any32__to__real64_struct* p);
void any64__to__real32(any64__to__real32_struct* p);
void any64__to__real64(any64__to__real64_struct* p);
void any32__to__int64(any32__to__int64_struct* p);
void int64__atomicread(int64__atomicread_struct* p);
void real64__atomicread(real64__atomicread_struct* p);
void int64__atomicwrite(int64__atomicwrite_struct* p);
void real64__atomicwrite(real64__atomicwrite_struct* p);
void trycatch(trycatch_struct* p);
void systimelock(systimelock_struct* p);
void systimeunlock(systimeunlock_struct* p);
void systimeset(systimeset_struct* p);
void systimeunset(systimeunset_struct* p);

#ifdef __cplusplus
}
#endif

// Entry routine of the component (component table).
RTS_EXTERN_C RTS_RESULT SysInternalLibEntry(CMP_INIT_RECORD* pInitRecord);
