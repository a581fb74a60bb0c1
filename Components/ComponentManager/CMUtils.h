// String and conversion utilities of the component manager (prefix CMUtl):
// bounded copies and prints, case-insensitive comparison, number, hex, IP and
// GUID text, 8-bit / UTF-16 / UTF-8 conversion, a growable string, memory
// copies, splitting and binary search, and the guard that turns an allocation
// failure into a result at a C boundary. Bounded helpers never write beyond
// the size they are given.
#pragma once

#include <stdarg.h>

#include "RtsTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Stores a result through an optional RTS_RESULT out-parameter.
static inline void CMUtlSetResult(RTS_RESULT* pResult, RTS_RESULT result) {
  if (pResult) *pResult = result;
}

// Prints the assertion line "<file>: <function>[<line>]: ASSERT: '<expression>'"
// followed by an empty line; execution continues.
void CMUtlAssertPrint(const char* pszFile, const char* pszFunction, int iLine, const char* pszExpression);
#define CMUTL_ASSERT_PRINT(file, expression) CMUtlAssertPrint((file), __func__, __LINE__, (expression))

// Bounded 8-bit strings.
RTS_RESULT CMUtlSafeStrCpy(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc);
RTS_RESULT CMUtlSafeStrCpy2(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc, RTS_UI32 ulOptions);
// For texts that are cut to a fixed field on purpose (a client's texts, a
// name into the caller's buffer): the copy of CMUtlSafeStrCpy, ERR_BUFFERSIZE
// when cut, but without the assertion line, which is kept for callers whose
// buffer should have been large enough.
RTS_RESULT CMUtlStrCpyTruncated(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc);
RTS_RESULT CMUtlSafeStrNCpy(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc, RTS_SIZE nBytesCopy);
RTS_RESULT CMUtlSafeStrCat(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc);
RTS_RESULT CMUtlvsnprintf(char* pszBuffer, RTS_SIZE nBufferSize, const char* pszFormat, va_list args)
    __attribute__((format(printf, 3, 0)));
RTS_RESULT CMUtlsnprintf(char* pszBuffer, RTS_SIZE nBufferSize, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));
RTS_UI32 CMUtlStrLen(const char* psz);
RTS_UI32 CMUtlStrNLen(const char* psz, RTS_SIZE nMax);
RTS_RESULT CMUtlCWStrCpy(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc);
RTS_UI32 CMUtlCWStrNCpy(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc, RTS_SIZE nCount);
RTS_RESULT CMUtlCWStrCat(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc);
RTS_UI32 CMUtlCWStrLen(const char* psz);
int CMUtlStrCmp(const char* psz1, const char* psz2);

// Case-insensitive functions: only A-Z are folded to a-z.
int CMUtlStrICmp(const char* psz1, const char* psz2);
int CMUtlStrNICmp(const char* psz1, const char* psz2, RTS_SIZE nCount);
char* CMUtlStrIStr(const char* pszHaystack, const char* pszNeedle);
char* CMUtlStrLwr(char* psz);
char* CMUtlStrToLower(char* psz);
char* CMUtlSkipBlanks(const char* psz);
char* CMUtlStrRev(char* psz);

// Numbers, hex, IP addresses, GUIDs.
RTS_UI32 CMUtlIToA(RTS_I32 iValue, char* pszBuffer, RTS_SIZE nBufferSize, RTS_I32 iBase, RTS_RESULT* pResult);
RTS_UI32 CMUtlUToA(RTS_UI32 ulValue, char* pszBuffer, RTS_SIZE nBufferSize, RTS_I32 iBase, RTS_RESULT* pResult);
RTS_RESULT CMUtlBytesToHex(const RTS_UI8* pbyData, RTS_UI32 ulCount, char* pszText, RTS_UI32* pulTextSize);
RTS_RESULT CMUtlHexToBytes(const char* pszText, RTS_UI8* pbyData, RTS_UI32* pulDataSize);
RTS_RESULT CMUtlIpToString(RTS_UI32 ulAddress, char* pszBuffer, RTS_SIZE nBufferSize);
RTS_RESULT CMUtlStringToIp(const char* pszText, RTS_UI32* pulAddress);
RTS_RESULT CMUtlGUIDToString(const RTS_GUID* pGuid, char* pszBuffer, RTS_SIZE nBufferSize);
RTS_RESULT CMUtlStringToGUID(const char* pszText, RTS_GUID* pGuid);

// UTF-16 (RTS_WCHAR, sizes in units) and 8-bit text.
RTS_UI32 CMUtlWStrLen(const RTS_WCHAR* pwsz);
int CMUtlWStrCmp(const RTS_WCHAR* pwsz1, const RTS_WCHAR* pwsz2);
RTS_RESULT CMUtlWStrCpy(RTS_WCHAR* pwszDest, RTS_SIZE nDestSize, const RTS_WCHAR* pwszSrc);
RTS_RESULT CMUtlWStrCat(RTS_WCHAR* pwszDest, RTS_SIZE nDestSize, const RTS_WCHAR* pwszSrc);
RTS_WCHAR* CMUtlWStrLwr(RTS_WCHAR* pwsz);
RTS_WCHAR* CMUtlWStrChr(const RTS_WCHAR* pwsz, RTS_WCHAR wc);
RTS_RESULT CMUtlStrToW(const char* pszSrc, RTS_WCHAR* pwszDest, RTS_SIZE nDestSize);
RTS_RESULT CMUtlWToStr(const RTS_WCHAR* pwszSrc, char* pszDest, RTS_SIZE nDestSize);
RTS_RESULT CMUtlCheckWString(const RTS_WCHAR* pwsz, RTS_SIZE nMaxUnits);
RTS_RESULT CMUtlCheckUtf8String(const char* psz, RTS_SIZE nMaxBytes);
RTS_RESULT CMUtlWToUtf8(const RTS_WCHAR* pwszSrc, RTS_SIZE nSrcLen, char* pszDest, RTS_SIZE nDestSize);
RTS_RESULT CMUtlUtf8ToW(const char* pszSrc, RTS_SIZE nSrcSize, RTS_WCHAR* pwszDest, RTS_SIZE nDestSize);

// Growable string: the text is in the inline buffer (flag INLINE) or on the
// heap (flag HEAP, heap pointer in the buffer's first word).
#define CMUTL_STRING_INLINE_SIZE 32
#define CMUTL_STRING_FLAG_INLINE 0x00000001u
#define CMUTL_STRING_FLAG_HEAP 0x00000002u
#define CMUTL_STRING_FLAG_INITIALISED 0x00010000u

typedef struct {
  union {
    char szInline[CMUTL_STRING_INLINE_SIZE];
    char* pszHeap;
  } buffer;
  RTS_UI32 ulCapacity;
  const char* pszComponentName;
  RTS_UI32 ulFlags;
} CMUTL_STRING;

// The current text of a growable string.
static inline char* CMUtlStringGetText(CMUTL_STRING* pString) {
  return (pString->ulFlags & CMUTL_STRING_FLAG_HEAP) ? pString->buffer.pszHeap : pString->buffer.szInline;
}

RTS_RESULT CMUtlStringInit(CMUTL_STRING* pString, const char* pszComponentName, const char* pszText);
RTS_RESULT CMUtlStringInit2(CMUTL_STRING* pString, const char* pszComponentName, const char* pszText,
                            RTS_UI32 bForceHeap);
RTS_RESULT CMUtlStringExit(CMUTL_STRING* pString);
RTS_RESULT CMUtlStringReserve(CMUTL_STRING* pString, RTS_SIZE nSize);
RTS_RESULT CMUtlStringCpy(CMUTL_STRING* pString, const char* pszText);
RTS_RESULT CMUtlStringNCpy(CMUTL_STRING* pString, const char* pszText, RTS_SIZE nMax);
RTS_RESULT CMUtlStringCat(CMUTL_STRING* pString, const char* pszText);

// Memory and miscellaneous.
void* CMUtlMemCpy(void* pDest, const void* pSrc, RTS_SIZE nCount);
RTS_RESULT CMUtlSafeMemCpy(void* pDest, RTS_SIZE nDestSize, const void* pSrc, RTS_SIZE nCount);
RTS_RESULT CMUtlSafeMemMove(void* pDest, RTS_SIZE nDestSize, const void* pSrc, RTS_SIZE nCount);
// *pulCount CMUTL_STRSPLIT_COUNT_ONLY with ppszTokens null only counts the
// tokens.
#define CMUTL_STRSPLIT_COUNT_ONLY 0xFFFFFFFFu
RTS_RESULT CMUtlStrSplit(char* psz, char** ppszTokens, RTS_UI32* pulCount, const char* pszSeparator);
RTS_I32 CMUtlBinarySearch(const void* pTable, RTS_SIZE nTableSize, RTS_SIZE nEntrySize, RTS_SIZE nKeyOffset,
                          RTS_UI32 ulFirstIndex, RTS_UI32 ulKey, RTS_RESULT* pResult);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <new>
#include <type_traits>

// Stores the result through the optional out-parameter and returns the value,
// for functions that answer an object and report through pResult.
template <typename T>
inline T CMUtlAnswer(RTS_RESULT* pResult, RTS_RESULT result, T value) {
  CMUtlSetResult(pResult, result);
  return value;
}

// Runs the work of a function that is called across a C boundary and gives
// its answer; when the work runs out of memory (std::bad_alloc), the answer
// is onNoMemory instead, so that no exception leaves the function.
template <typename R, typename Work>
inline R CMUtlCatchNoMemory(R onNoMemory, Work&& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return onNoMemory;
  }
}
// The same for work that answers a result code (ERR_NO_MEMORY then), or
// nothing: work without an answer (an event callback) just ends there.
template <typename Work>
inline auto CMUtlCatchNoMemory(Work&& work) {
  using Answer = std::invoke_result_t<Work&>;
  static_assert(std::is_void_v<Answer> || std::is_integral_v<Answer>,
                "work that answers something else than a result code names its answer for no memory");
  if constexpr (std::is_void_v<Answer>) {
    try {
      work();
    } catch (const std::bad_alloc&) {
    }
  } else {
    return CMUtlCatchNoMemory<RTS_RESULT>(ERR_NO_MEMORY, work);
  }
}
#endif
