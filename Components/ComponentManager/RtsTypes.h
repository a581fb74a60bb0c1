// Basic types, handles and result codes shared by every component.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The widths are fixed through stdint.h, so structures built from these types keep the same field
// sizes on 32-bit and 64-bit targets.
typedef int8_t RTS_I8;
typedef int16_t RTS_I16;
typedef int32_t RTS_I32;
typedef int64_t RTS_I64;
typedef uint8_t RTS_UI8;
typedef uint16_t RTS_UI16;
typedef uint32_t RTS_UI32;
typedef uint64_t RTS_UI64;
typedef float RTS_REAL32;
typedef double RTS_REAL64;
// Not interchangeable with wchar_t, which is 4 bytes wide on Linux, so the standard wide-string
// functions do not fit it.
typedef uint16_t RTS_WCHAR;
typedef uintptr_t RTS_UINTPTR;
typedef intptr_t RTS_INTPTR;
typedef size_t RTS_SIZE;
typedef int RTS_BOOL;
typedef char RTS_CSTRING;

typedef RTS_UI32 RTS_RESULT;

typedef void* RTS_HANDLE;
// The value has all bits set and is therefore not null: a check for null lets it pass, and code
// that can receive either has to test for both.
#define RTS_INVALID_HANDLE ((RTS_HANDLE)(~(RTS_UINTPTR)0))

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// 16 bytes, laid out as on the wire and in files.
typedef struct {
  RTS_UI32 Data1;
  RTS_UI16 Data2;
  RTS_UI16 Data3;
  RTS_UI8 Data4[8];
} RTS_GUID;

#ifdef __cplusplus
// Only C++ sources check these sizes; a C source that includes the header gets no check. The
// fields add up to 4 + 2 + 2 + 8 = 16, which leaves no room for padding.
static_assert(sizeof(RTS_GUID) == 16, "RTS_GUID is 16 bytes");
static_assert(sizeof(RTS_WCHAR) == 2, "RTS_WCHAR is 16 bits");
static_assert(sizeof(RTS_UINTPTR) == sizeof(void*), "RTS_UINTPTR has pointer width");
#endif

// Result codes.
#define ERR_OK 0
#define ERR_FAILED 1
#define ERR_PARAMETER 2
// A second spelling of the same value, so the two cannot both be case labels in one switch.
#define ERR_BAD_PARAMETER ERR_PARAMETER
#define ERR_NOT_INITIALISED 3
#define ERR_TIMEOUT 5
#define ERR_NO_BUFFER 6
// A hook answers this while its work is pending. The shutdown walks the same stage again until the
// answer changes or its time-out passes.
#define ERR_CALL_AGAIN 10
#define ERR_NOT_IMPLEMENTED 12
#define ERR_OVERFLOW 14
#define ERR_BUFFERSIZE 15
#define ERR_NO_OBJECT 16
#define ERR_NO_MEMORY 17
#define ERR_DUPLICATE 18
#define ERR_MEMORY_OVERWRITE 19
#define ERR_INVALID_HANDLE 20
#define ERR_NO_MORE_ENTRIES 21
#define ERR_WRONG_STATE 22
#define ERR_UNAVAILABLE 24
#define ERR_WRITE_PROTECTED 25
#define ERR_OUT_OF_LIMITS 26
#define ERR_ENTRIES_REMAINING 27
#define ERR_EXCEPTION 29
#define ERR_SIGNATURE_MISMATCH 30
#define ERR_VERSION_MISMATCH 31
#define ERR_TYPE_MISMATCH 32
#define ERR_ID_MISMATCH 33
#define ERR_ITERATION_OPEN 34
#define ERR_TASK_DISABLED 35
#define ERR_OPERATION_DENIED 39
#define ERR_FILE_OPEN 50
#define ERR_NO_RETAIN_MEMORY 51
#define ERR_FORMAT 54
#define ERR_RETRY 55
#define ERR_NOTHING_TO_DO 56
#define ERR_CONVERSION_INCOMPLETE 60
#define ERR_INVALID_CHARACTER 72
#define ERR_APPLICATION_LOCKED 74
// Ends a hook walk early without counting as a failure; CMCallHook hands the code back to its
// caller.
#define ERR_STOP_WALK 75
#define ERR_MSGSIZE 258
#define ERR_L7_UNKNOWNCMD 770

#define ERR_BTAG_PARENT_OVERRUN 1024
#define ERR_BTAG_BUFFER_OVERRUN 1025
#define ERR_BTAG_NESTING 1026
#define ERR_BTAG_NO_TAG 1027
#define ERR_BTAG_NOT_DATA_TAG 1028
#define ERR_BTAG_IN_DATA_TAG 1029
#define ERR_BTAG_OPEN_TAGS 1030
#define ERR_BTAG_ALIGNMENT 1031
#define ERR_BTAG_CONTENT_SIZE 1032

// Component ids.
typedef RTS_UI32 CMPID;
#define CMPID_CM 1

#ifdef __cplusplus
#define RTS_EXTERN_C extern "C"
#else
#define RTS_EXTERN_C
#endif
