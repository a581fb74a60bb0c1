// String and conversion utilities of the component manager.
#include "CMUtils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "SysMem.h"

namespace {

// Source name in the assertion lines of this file.
constexpr const char* kSourceName = "CMUtils";

// A size argument counts as missing when it is 0 or negative taken as signed.
inline bool BadSize(RTS_SIZE nSize) { return static_cast<ptrdiff_t>(nSize) <= 0; }

// Folds ASCII letters only, so 'A' (65) becomes 'a' (97) while bytes from 0x80 up stay as they
// are. The case-insensitive functions below therefore give the same result in every locale.
inline unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Takes both letter cases and returns -1 for any other character, the terminator included; callers
// must test for a negative value before they shift the result.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Windows-1252 for 0x80 to 0x9F; its five undefined positions map to
// themselves.
constexpr RTS_WCHAR kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                       0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Length in 16-bit units, not bytes. Without a terminator in the first max units the result is max
// itself, which callers read as "does not fit" or "unterminated".
size_t WLen(const RTS_WCHAR* p, size_t max) {
  size_t n = 0;
  while (n < max && p[n] != 0) ++n;
  return n;
}

// One decoded code point: its value and the source elements it took;
// len 0 marks an invalid sequence.
struct CodePoint {
  char32_t value;
  size_t len;
};

// UTF-8: overlong forms, values above 0x10FFFF and encoded surrogates are
// invalid, so that a validated text has exactly one reading.
CodePoint DecodeUtf8(const unsigned char* p, size_t avail) {
  // The first byte is read unconditionally, so callers must pass avail of at least 1.
  const unsigned char lead = p[0];
  size_t len;
  // The lead byte gives the length and the top bits of the value; minimum is the smallest value
  // that really needs this length. The pair C0 80 decodes to 0, which is below 0x80, and is thus
  // refused as overlong.
  char32_t value;
  char32_t minimum;
  if (lead < 0x80) return {lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    len = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) in lead position, or a lead of 0xF8 and above.
    return {0, 0};
  }
  // A sequence cut off by the end of the range is invalid; its missing bytes are not read.
  if (len > avail) return {0, 0};
  for (size_t i = 1; i < len; ++i) {
    // A terminator in the middle of a sequence fails this test too, so the loop does not read past
    // the end of the string.
    if ((p[i] & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (p[i] & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0, 0};
  return {value, len};
}

// Joins a high surrogate with the low one after it: D83D DE00 gives 0x10000 + (0x3D << 10 | 0x200)
// = 0x1F600. A low surrogate on its own, a high one without its partner, or a pair split by the
// end of the range comes back with len 0. The first unit is read unconditionally, so avail must be
// at least 1.
CodePoint DecodeUtf16(const RTS_WCHAR* p, size_t avail) {
  const RTS_WCHAR u = p[0];
  if (u < 0xD800 || u > 0xDFFF) return {u, 1};
  if (u <= 0xDBFF && avail >= 2 && p[1] >= 0xDC00 && p[1] <= 0xDFFF)
    return {0x10000 + ((static_cast<char32_t>(u & 0x3FF) << 10) | (p[1] & 0x3FF)), 2};
  return {0, 0};
}

// Writes one to four bytes without a terminator and returns their number; out must have room for
// four. The value is not checked here, as DecodeUtf16 yields only valid code points and
// ConvertText puts 0xFFFD in place of the rest. 0x20AC becomes E2 82 AC.
size_t EncodeUtf8(char32_t v, char* out) {
  if (v < 0x80) {
    out[0] = static_cast<char>(v);
    return 1;
  }
  if (v < 0x800) {
    out[0] = static_cast<char>(0xC0 | (v >> 6));
    out[1] = static_cast<char>(0x80 | (v & 0x3F));
    return 2;
  }
  if (v < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (v >> 12));
    out[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (v & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (v >> 18));
  out[1] = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (v & 0x3F));
  return 4;
}

// The inverse of DecodeUtf16: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D and
// whose lower ten bits 0x200 give DE00.
size_t EncodeUtf16(char32_t v, RTS_WCHAR* out) {
  if (v <= 0xFFFF) {
    out[0] = static_cast<RTS_WCHAR>(v);
    return 1;
  }
  v -= 0x10000;
  out[0] = static_cast<RTS_WCHAR>(0xD800 | (v >> 10));
  out[1] = static_cast<RTS_WCHAR>(0xDC00 | (v & 0x3FF));
  return 2;
}

// Converts code point by code point; see CMUtlWToUtf8 / CMUtlUtf8ToW.
template <class Src, class Dst, class Decode, class Encode>
RTS_RESULT ConvertText(const Src* src, size_t srcLen, Dst* dest, size_t destSize, Decode decode, Encode encode) {
  size_t in = 0;
  // out stays at or below destSize throughout, which keeps the subtraction destSize - out below
  // from wrapping around.
  size_t out = 0;
  // Where the last code point written begins, so that it can be taken back whole if the terminator
  // finds no room.
  size_t lastStart = 0;
  bool replaced = false;
  bool cut = false;
  // The source ends at its first zero or after srcLen elements, whichever comes first.
  while (in < srcLen && src[in] != 0) {
    CodePoint cp = decode(src + in, srcLen - in);
    if (cp.len == 0) {
      // An invalid sequence is replaced by U+FFFD and uses up a single source element. Decoding
      // then tries again at the next element, so one broken multi-byte sequence can leave several
      // replacement characters.
      cp = {0xFFFD, 1};
      replaced = true;
    }
    // Four elements are the most that either encoder writes.
    Dst encoded[4];
    const size_t n = encode(cp.value, encoded);
    // A code point is written whole or not at all. The loop leaves before in moves on, so a cut
    // conversion always has in < srcLen and reaches the terminator step below.
    if (n > destSize - out) {
      cut = true;
      break;
    }
    lastStart = out;
    std::copy(encoded, encoded + n, dest + out);
    out += n;
    in += cp.len;
  }
  // True when the source ended at a zero or the conversion was cut. A source used up to its full
  // srcLen, with no zero inside it, gets no terminator in dest; a caller who wants a terminated
  // result must count the source's own terminator in srcLen.
  if (in < srcLen) {
    if (out < destSize) {
      dest[out] = 0;
    } else {
      // No room left for the terminator: drop the last whole code point
      // rather than a part of it, and report the cut.
      dest[lastStart] = 0;
      // Also reached when all characters fitted but the terminator did not: "abc" into three
      // elements ends as "ab" and is reported as cut.
      cut = true;
    }
  }
  // A cut takes precedence over replaced characters when both happened.
  if (cut) return ERR_BUFFERSIZE;
  return replaced ? ERR_CONVERSION_INCOMPLETE : ERR_OK;
}

// Digits of value in base, with an optional prefix or sign, terminated.
RTS_UI32 FormatNumber(RTS_UI32 value, const char* prefix, char* buffer, RTS_SIZE size, RTS_I32 base,
                      RTS_RESULT* pResult) {
  // Stays ERR_PARAMETER on every path but the complete one, so a buffer that is too small is
  // reported the same way as a bad base or a null buffer.
  RTS_RESULT result = ERR_PARAMETER;
  RTS_UI32 length = 0;
  if (buffer != nullptr && size > 0) {
    // Bases outside 2 to 36 have no digit set here. The buffer still gets a valid string, "0" or
    // an empty one, while the result remains an error.
    if (base < 2 || base > 36) {
      if (size > 1) {
        buffer[0] = '0';
        buffer[1] = 0;
        length = 1;
      } else {
        buffer[0] = 0;
      }
    } else {
      // Enough for the longest case, a 32-bit value in base 2; prefix and terminator go straight
      // into the caller's buffer.
      char digits[32];
      size_t n = 0;
      // Runs at least once, so that 0 yields "0". The digits come out lowest first: 26 in base 16
      // gives 'A', then '1'.
      do {
        const RTS_UI32 d = value % static_cast<RTS_UI32>(base);
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
        value /= static_cast<RTS_UI32>(base);
      } while (value != 0);
      const size_t prefixLen = std::strlen(prefix);
      // All or nothing: a number that does not fit with its prefix and terminator leaves an empty
      // string, not a shortened number that could be misread.
      if (prefixLen + n + 1 > size) {
        buffer[0] = 0;
      } else {
        std::memcpy(buffer, prefix, prefixLen);
        // Turns the digits round into reading order behind the prefix.
        for (size_t i = 0; i < n; ++i) buffer[prefixLen + i] = digits[n - 1 - i];
        buffer[prefixLen + n] = 0;
        length = static_cast<RTS_UI32>(prefixLen + n);
        result = ERR_OK;
      }
    }
  }
  if (pResult != nullptr) *pResult = result;
  return length;
}

// Collects exactly 32 hex digits from text[0, n) into 16 bytes, skipping
// every other character.
bool CollectGuidDigits(const char* text, size_t n, RTS_UI8 bytes[16]) {
  // Counts the hex digits taken so far; its half is the byte being filled and its parity tells the
  // high from the low digit.
  size_t digits = 0;
  for (size_t i = 0; i < n; ++i) {
    const int v = HexValue(text[i]);
    if (v < 0) continue;
    // A 33rd digit makes the text invalid. On either failure bytes may be partly filled and must
    // not be used.
    if (digits == 32) return false;
    // The high digit assigns the whole byte and the low one is merged into it, which is why the
    // caller need not clear the array.
    if (digits % 2 == 0) bytes[digits / 2] = static_cast<RTS_UI8>(v << 4);
    else bytes[digits / 2] |= static_cast<RTS_UI8>(v);
    ++digits;
  }
  return digits == 32;
}

// The first byte becomes the highest: 12 34 56 78 gives 0x12345678. The casts come before the
// shifts because a byte of 0x80 or more, promoted to int, would be shifted into the sign bit.
inline RTS_UI32 BigEndian32(const RTS_UI8* b) {
  return (static_cast<RTS_UI32>(b[0]) << 24) | (static_cast<RTS_UI32>(b[1]) << 16) |
         (static_cast<RTS_UI32>(b[2]) << 8) | b[3];
}

// Reads like "%d" of scanf: blanks, an optional sign and at least one digit;
// a number beyond the i32 range fails.
bool ScanInt(const char*& p, RTS_I32& value) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  // p has already moved past the blanks here and is not put back on failure, so a caller cannot
  // try another reading from the same pointer.
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  if (*p < '0' || *p > '9') return false;
  long long v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    // Lets 2147483648 pass for now, because with a minus sign it is the smallest i32. Stopping at
    // this limit also keeps v far from overflowing, however many digits follow.
    if (v > 0x80000000LL) return false;
  }
  if (negative) v = -v;
  // Only 2147483648 without a minus sign is still caught here.
  if (v > 0x7FFFFFFFLL) return false;
  value = static_cast<RTS_I32>(v);
  return true;
}

}  // namespace

extern "C" {

// Only prints: it neither stops the program nor changes a result, so callers still have to return
// their own error. Null texts are printed as empty ones.
void CMUtlAssertPrint(const char* pszFile, const char* pszFunction, int iLine, const char* pszExpression) {
  std::printf("%s: %s[%d]: ASSERT: '%s'\n\n", pszFile ? pszFile : "", pszFunction ? pszFunction : "", iLine,
              pszExpression ? pszExpression : "");
  // Pushes the line out at once, so that it is not lost in the buffer if the program ends
  // abnormally soon after.
  std::fflush(stdout);
}

// ---- Bounded 8-bit strings -------------------------------------------------

RTS_RESULT CMUtlSafeStrCpy(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc) {
  return CMUtlSafeStrCpy2(pszDest, nDestSize, pszSrc, 3);
}

RTS_RESULT CMUtlSafeStrCpy2(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc, RTS_UI32 /*ulOptions*/) {
  const RTS_RESULT result = CMUtlStrCpyTruncated(pszDest, nDestSize, pszSrc);
  // Only a cut text is announced; null pointers and bad sizes return ERR_PARAMETER silently. The
  // cut and terminated text is in the destination in both cases of a completed copy.
  if (result == ERR_BUFFERSIZE) CMUTL_ASSERT_PRINT(kSourceName, "src_size <= nDestSize");
  return result;
}

RTS_RESULT CMUtlStrCpyTruncated(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc) {
  if (pszDest == nullptr || pszSrc == nullptr || BadSize(nDestSize)) return ERR_PARAMETER;
  // Looks no further into the source than the destination can hold.
  const size_t srcLen = strnlen(pszSrc, nDestSize);
  // Copies the terminator along when it fits. With a size of 4, "abc" is copied whole, while
  // "abcdef" gives "abcd", whose last byte the next line turns into the terminator. memmove allows
  // source and destination to overlap.
  std::memmove(pszDest, pszSrc, std::min(srcLen + 1, nDestSize));
  // Writes the last byte of the buffer even when the text is shorter, so nDestSize must not exceed
  // the real size.
  pszDest[nDestSize - 1] = 0;
  return srcLen + 1 > nDestSize ? ERR_BUFFERSIZE : ERR_OK;
}

RTS_RESULT CMUtlSafeStrNCpy(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc, RTS_SIZE nBytesCopy) {
  if (pszDest == nullptr || pszSrc == nullptr || BadSize(nDestSize)) return ERR_PARAMETER;
  // Bounds the reads as well as the writes: the source needs no terminator if limit characters of
  // it are readable.
  const size_t limit = std::min(nBytesCopy, nDestSize);
  const size_t srcLen = strnlen(pszSrc, limit);
  const size_t copied = std::min(srcLen + 1, limit);
  std::memmove(pszDest, pszSrc, copied);
  // Adds a terminator when the copied part has none. Three characters of "abcdef" into ten bytes
  // put it at index 3; with nBytesCopy of 0 it goes to index 0, giving an empty string; when the
  // copy fills the buffer it replaces the last character.
  if (copied == 0 || pszDest[copied - 1] != 0) pszDest[std::min(nDestSize - 1, copied)] = 0;
  // The result compares the two sizes only. A count above the buffer size is an error even if the
  // text itself was short enough, and a count equal to it returns ERR_OK.
  if (nBytesCopy > nDestSize) {
    CMUTL_ASSERT_PRINT(kSourceName, "nBytesCopy <= nDestSize");
    return ERR_BUFFERSIZE;
  }
  return ERR_OK;
}

RTS_RESULT CMUtlSafeStrCat(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc) {
  if (pszDest == nullptr || pszSrc == nullptr || BadSize(nDestSize)) return ERR_PARAMETER;
  const size_t destOffset = strnlen(pszDest, nDestSize);
  if (destOffset >= nDestSize) {
    // The destination was not terminated within its size.
    pszDest[nDestSize - 1] = 0;
    CMUTL_ASSERT_PRINT(kSourceName, "(dest_offset + src_size) <= nDestSize");
    return ERR_BUFFERSIZE;
  }
  // Measured before the move, because appending a string to itself overwrites the terminator that
  // ends the source.
  const size_t srcLen = std::strlen(pszSrc);
  // Takes what fits: with a size of 8, "abcde" and "xyz", two characters remain, so the result is
  // "abcdexy" and the check below sees 5 + 3 + 1 > 8.
  const size_t n = std::min(srcLen, nDestSize - destOffset - 1);
  std::memmove(pszDest + destOffset, pszSrc, n);
  pszDest[destOffset + n] = 0;
  pszDest[nDestSize - 1] = 0;
  if (destOffset + srcLen + 1 > nDestSize) {
    CMUTL_ASSERT_PRINT(kSourceName, "(dest_offset + src_size) <= nDestSize");
    return ERR_BUFFERSIZE;
  }
  return ERR_OK;
}

RTS_RESULT CMUtlvsnprintf(char* pszBuffer, RTS_SIZE nBufferSize, const char* pszFormat, va_list args) {
  if (pszBuffer == nullptr || pszFormat == nullptr || BadSize(nBufferSize)) return ERR_PARAMETER;
  const int written = std::vsnprintf(pszBuffer, nBufferSize, pszFormat, args);
  // Keeps the buffer terminated even when the formatting itself failed and returned a negative
  // number.
  pszBuffer[nBufferSize - 1] = 0;
  // vsnprintf returns the length the full text would have had, so a value equal to the buffer size
  // already means that the last character was lost.
  if (written < 0 || static_cast<size_t>(written) >= nBufferSize) {
    CMUTL_ASSERT_PRINT(kSourceName, "Result != ERR_BUFFERSIZE");
    return ERR_BUFFERSIZE;
  }
  return ERR_OK;
}

RTS_RESULT CMUtlsnprintf(char* pszBuffer, RTS_SIZE nBufferSize, const char* pszFormat, ...) {
  // Tested before the argument list is started; the buffer size is left to CMUtlvsnprintf.
  if (pszBuffer == nullptr || pszFormat == nullptr) return ERR_PARAMETER;
  va_list args;
  va_start(args, pszFormat);
  const RTS_RESULT result = CMUtlvsnprintf(pszBuffer, nBufferSize, pszFormat, args);
  va_end(args);
  return result;
}

RTS_UI32 CMUtlStrLen(const char* psz) { return psz ? static_cast<RTS_UI32>(std::strlen(psz)) : 0; }

// Returns nMax when no terminator stands within the first nMax bytes, and 0 for a null pointer.
RTS_UI32 CMUtlStrNLen(const char* psz, RTS_SIZE nMax) { return psz ? static_cast<RTS_UI32>(strnlen(psz, nMax)) : 0; }

RTS_RESULT CMUtlCWStrCpy(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc) {
  if (pszDest == nullptr || pszSrc == nullptr || nDestSize == 0) return ERR_PARAMETER;
  // Cuts the text silently: unlike CMUtlStrCpyTruncated, this copy returns ERR_OK for a shortened
  // text too.
  const size_t n = strnlen(pszSrc, nDestSize - 1);
  std::memmove(pszDest, pszSrc, n);
  pszDest[n] = 0;
  return ERR_OK;
}

// Returns 0 or 1, not an error code. 0 means that exactly nCount characters were copied; 1 means
// fewer, whether the buffer was too small or the source ended early, as with "ab" and an nCount of
// 5.
RTS_UI32 CMUtlCWStrNCpy(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc, RTS_SIZE nCount) {
  if (pszDest == nullptr || pszSrc == nullptr || nDestSize == 0) return nCount != 0 ? 1 : 0;
  const size_t n = strnlen(pszSrc, std::min(nCount, nDestSize - 1));
  std::memmove(pszDest, pszSrc, n);
  pszDest[n] = 0;
  return n < nCount ? 1 : 0;
}

RTS_RESULT CMUtlCWStrCat(char* pszDest, RTS_SIZE nDestSize, const char* pszSrc) {
  if (pszDest == nullptr || pszSrc == nullptr || nDestSize == 0) return ERR_PARAMETER;
  const size_t destLen = strnlen(pszDest, nDestSize);
  const size_t srcLen = std::strlen(pszSrc);
  // Appends all or nothing and leaves the destination unchanged on failure, where CMUtlSafeStrCat
  // keeps the part that fits. A destination without terminator has destLen equal to nDestSize and
  // fails here as well.
  if (destLen + srcLen >= nDestSize) return ERR_PARAMETER;
  std::memmove(pszDest + destLen, pszSrc, srcLen);
  pszDest[destLen + srcLen] = 0;
  return ERR_OK;
}

RTS_UI32 CMUtlCWStrLen(const char* psz) { return CMUtlStrLen(psz); }

int CMUtlStrCmp(const char* psz1, const char* psz2) {
  // Null compares as equal to everything here, whereas the case-insensitive functions return -1
  // for it.
  if (psz1 == nullptr || psz2 == nullptr) return 0;
  // Compared as unsigned bytes, so that characters from 0x80 up sort after ASCII whatever the sign
  // of char.
  const auto* a = reinterpret_cast<const unsigned char*>(psz1);
  const auto* b = reinterpret_cast<const unsigned char*>(psz2);
  while (*a != 0 && *a == *b) ++a, ++b;
  // Also decides prefixes: the shorter string stands at its zero and sorts first.
  return *a - *b;
}

// ---- Case-insensitive functions ---------------------------------------------

int CMUtlStrICmp(const char* psz1, const char* psz2) {
  if (psz1 == nullptr || psz2 == nullptr) return -1;
  const auto* a = reinterpret_cast<const unsigned char*>(psz1);
  const auto* b = reinterpret_cast<const unsigned char*>(psz2);
  for (; *a != 0 && *b != 0; ++a, ++b) {
    const int d = Fold(*a) - Fold(*b);
    if (d != 0) return d;
  }
  if (*a == 0 && *b == 0) return 0;
  // One string is a prefix of the other; the shorter sorts first.
  return *a == 0 ? -1 : 1;
}

int CMUtlStrNICmp(const char* psz1, const char* psz2, RTS_SIZE nCount) {
  if (psz1 == nullptr || psz2 == nullptr) return -1;
  const auto* a = reinterpret_cast<const unsigned char*>(psz1);
  const auto* b = reinterpret_cast<const unsigned char*>(psz2);
  for (RTS_SIZE i = 0; i < nCount; ++i) {
    // At the end of either string the raw difference decides: 0 when both end here, otherwise the
    // sign that puts the shorter one first. It also prevents reads past a terminator.
    if (a[i] == 0 || b[i] == 0) return a[i] - b[i];
    const int d = Fold(a[i]) - Fold(b[i]);
    if (d != 0) return d;
  }
  return 0;
}

char* CMUtlStrIStr(const char* pszHaystack, const char* pszNeedle) {
  if (pszHaystack == nullptr || pszNeedle == nullptr) return nullptr;
  const size_t needleLen = std::strlen(pszNeedle);
  size_t rest = std::strlen(pszHaystack);
  // rest is the number of characters left from p on; the search ends as soon as the needle is
  // longer than that.
  for (const char* p = pszHaystack; rest >= needleLen; ++p, --rest) {
    // An empty needle compares zero characters and so matches at the start of the haystack. The
    // result points into the caller's string, with its const removed.
    if (CMUtlStrNICmp(p, pszNeedle, needleLen) == 0) return const_cast<char*>(p);
    if (rest == 0) break;
  }
  return nullptr;
}

char* CMUtlStrLwr(char* psz) {
  if (psz == nullptr) return nullptr;
  return CMUtlStrToLower(psz);
}

char* CMUtlStrToLower(char* psz) {
  if (psz == nullptr) return nullptr;
  for (char* p = psz; *p != 0; ++p) *p = static_cast<char>(Fold(static_cast<unsigned char>(*p)));
  return psz;
}

// Skips spaces and tabs only, not line ends, and stops at the terminator. The result points into
// psz, so it may be written through only if psz itself is writable.
char* CMUtlSkipBlanks(const char* psz) {
  if (psz == nullptr) return nullptr;
  while (IsBlank(*psz)) ++psz;
  return const_cast<char*>(psz);
}

// Reverses bytes in place, so the sequences of a multi-byte encoding such as UTF-8 do not survive
// it.
char* CMUtlStrRev(char* psz) {
  if (psz == nullptr) return nullptr;
  const size_t n = std::strlen(psz);
  if (n >= 2) std::reverse(psz, psz + n);
  return psz;
}

// ---- Numbers, hex, IP, GUID -------------------------------------------------

RTS_UI32 CMUtlIToA(RTS_I32 iValue, char* pszBuffer, RTS_SIZE nBufferSize, RTS_I32 iBase, RTS_RESULT* pResult) {
  const RTS_UI32 bits = static_cast<RTS_UI32>(iValue);
  // Only base 10 shows a sign. The magnitude is taken in unsigned arithmetic, which also works for
  // the smallest value: 0 - 0x80000000 is again 0x80000000, printed as "-2147483648". In other
  // bases the bit pattern appears, so -1 in base 16 is "0xFFFFFFFF".
  if (iBase == 10 && iValue < 0) return FormatNumber(0u - bits, "-", pszBuffer, nBufferSize, iBase, pResult);
  return FormatNumber(bits, iBase == 16 ? "0x" : "", pszBuffer, nBufferSize, iBase, pResult);
}

// Base 16 needs up to 11 bytes ("0x", eight digits, terminator), base 10 likewise 11 and base 2
// needs 33.
RTS_UI32 CMUtlUToA(RTS_UI32 ulValue, char* pszBuffer, RTS_SIZE nBufferSize, RTS_I32 iBase, RTS_RESULT* pResult) {
  return FormatNumber(ulValue, iBase == 16 ? "0x" : "", pszBuffer, nBufferSize, iBase, pResult);
}

RTS_RESULT CMUtlBytesToHex(const RTS_UI8* pbyData, RTS_UI32 ulCount, char* pszText, RTS_UI32* pulTextSize) {
  if (pbyData == nullptr || pszText == nullptr || pulTextSize == nullptr || ulCount == 0) return ERR_PARAMETER;
  // Computed in 64 bits: in 32 bits a count of 0x80000000 would wrap to 1 and pass the size check.
  // Three bytes need 7 characters, and this number, terminator included, is also what the caller
  // gets back.
  const RTS_UI64 needed = 2ull * ulCount + 1;
  if (*pulTextSize < needed) return ERR_PARAMETER;
  static const char kDigits[] = "0123456789abcdef";
  for (RTS_UI32 i = 0; i < ulCount; ++i) {
    pszText[2 * i] = kDigits[pbyData[i] >> 4];
    pszText[2 * i + 1] = kDigits[pbyData[i] & 0x0F];
  }
  pszText[2 * static_cast<size_t>(ulCount)] = 0;
  *pulTextSize = static_cast<RTS_UI32>(needed);
  return ERR_OK;
}

RTS_RESULT CMUtlHexToBytes(const char* pszText, RTS_UI8* pbyData, RTS_UI32* pulDataSize) {
  if (pszText == nullptr || pbyData == nullptr || pulDataSize == nullptr) return ERR_PARAMETER;
  const size_t length = std::strlen(pszText);
  // Two digits make a byte, so an odd length is refused, as is an empty text. No separators or
  // "0x" prefix are accepted.
  if (length == 0 || length % 2 != 0 || *pulDataSize < length / 2) return ERR_PARAMETER;
  for (size_t i = 0; i < length / 2; ++i) {
    const int high = HexValue(pszText[2 * i]);
    const int low = HexValue(pszText[2 * i + 1]);
    // The bytes before the bad digit are already written, but *pulDataSize keeps its old value.
    if (high < 0 || low < 0) return ERR_FAILED;
    // "1aF0" gives 0x1A and 0xF0.
    pbyData[i] = static_cast<RTS_UI8>((high << 4) | low);
  }
  *pulDataSize = static_cast<RTS_UI32>(length / 2);
  return ERR_OK;
}

RTS_RESULT CMUtlIpToString(RTS_UI32 ulAddress, char* pszBuffer, RTS_SIZE nBufferSize) {
  return CMUtlsnprintf(pszBuffer, nBufferSize, "%d.%d.%d.%d", static_cast<int>((ulAddress >> 24) & 0xFF),
                       static_cast<int>((ulAddress >> 16) & 0xFF), static_cast<int>((ulAddress >> 8) & 0xFF),
                       static_cast<int>(ulAddress & 0xFF));
}

RTS_RESULT CMUtlStringToIp(const char* pszText, RTS_UI32* pulAddress) {
  if (pszText == nullptr || pulAddress == nullptr) return ERR_PARAMETER;
  RTS_I32 part[4];
  const char* p = pszText;
  for (int i = 0; i < 4; ++i) {
    // The dot must follow the previous number directly, while ScanInt accepts blanks or a sign
    // after it. What follows the fourth number is not looked at, and *pulAddress is written only
    // once all four were read.
    if (i > 0 && *p++ != '.') return ERR_FAILED;
    if (!ScanInt(p, part[i])) return ERR_FAILED;
  }
  *pulAddress = ((static_cast<RTS_UI32>(part[0]) & 0xFF) << 24) | ((static_cast<RTS_UI32>(part[1]) & 0xFF) << 16) |
                ((static_cast<RTS_UI32>(part[2]) & 0xFF) << 8) | static_cast<RTS_UI32>(part[3]);
  return ERR_OK;
}

RTS_RESULT CMUtlGUIDToString(const RTS_GUID* pGuid, char* pszBuffer, RTS_SIZE nBufferSize) {
  // 36 characters and the terminator.
  if (pGuid == nullptr || pszBuffer == nullptr || nBufferSize < 37) return ERR_PARAMETER;
  std::snprintf(pszBuffer, nBufferSize, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned>(pGuid->Data1), static_cast<unsigned>(pGuid->Data2),
                static_cast<unsigned>(pGuid->Data3), pGuid->Data4[0], pGuid->Data4[1], pGuid->Data4[2], pGuid->Data4[3],
                pGuid->Data4[4], pGuid->Data4[5], pGuid->Data4[6], pGuid->Data4[7]);
  return ERR_OK;
}

RTS_RESULT CMUtlStringToGUID(const char* pszText, RTS_GUID* pGuid) {
  if (pszText == nullptr || pGuid == nullptr) return ERR_PARAMETER;
  // 37 characters are the longest accepted form, so anything behind them is ignored.
  const std::string_view text(pszText, strnlen(pszText, 37));
  // Indexes without a bounds check, so each condition below has to test text.size() before it
  // calls this.
  const auto dashesAt = [&](std::initializer_list<size_t> positions) {
    return std::all_of(positions.begin(), positions.end(), [&](size_t i) { return text[i] == '-'; });
  };
  enum { kBraced, kWords, kCanonical } form;
  const char* digits;
  size_t count;
  // Braces around four groups of eight digits: 35 characters inside, with the dashes moved up by
  // one against the bare form below.
  if (text.size() >= 37 && text[0] == '{' && dashesAt({9, 18, 27}) && text[36] == '}') {
    form = kBraced, digits = pszText + 1, count = 35;
  } else if (text.size() >= 35 && dashesAt({8, 17, 26})) {
    // The same four groups without braces.
    form = kWords, digits = pszText, count = 35;
  } else if (text.size() >= 36 && dashesAt({8, 13, 18, 23})) {
    // The 8-4-4-4-12 form that CMUtlGUIDToString writes.
    form = kCanonical, digits = pszText, count = 36;
  } else {
    return ERR_FORMAT;
  }
  RTS_UI8 b[16];
  // Leaves exactly 32 places beside the dashes in each form (35 - 3 or 36 - 4). As 32 digits are
  // required, any other character in one of those places fails, although the collector itself
  // skips it.
  if (!CollectGuidDigits(digits, count, b)) return ERR_FORMAT;
  RTS_GUID guid;
  if (form == kWords) {
    // Four u32 numbers, each stored little-endian.
    const RTS_UI32 w1 = BigEndian32(b + 4), w2 = BigEndian32(b + 8), w3 = BigEndian32(b + 12);
    guid.Data1 = BigEndian32(b);
    // A second group of "44332211" gives Data2 = 0x2211 and Data3 = 0x4433.
    guid.Data2 = static_cast<RTS_UI16>(w1 & 0xFFFF);
    guid.Data3 = static_cast<RTS_UI16>(w1 >> 16);
    for (int i = 0; i < 4; ++i) {
      // The lowest byte comes first: a third group of "44332211" fills Data4 with 11 22 33 44, and
      // the fourth group fills the second half likewise.
      guid.Data4[i] = static_cast<RTS_UI8>(w2 >> (8 * i));
      guid.Data4[4 + i] = static_cast<RTS_UI8>(w3 >> (8 * i));
    }
  } else {
    // The braced and the canonical form both take the digits in reading order; only the bare
    // four-group form reorders bytes.
    guid.Data1 = BigEndian32(b);
    guid.Data2 = static_cast<RTS_UI16>((b[4] << 8) | b[5]);
    guid.Data3 = static_cast<RTS_UI16>((b[6] << 8) | b[7]);
    std::memcpy(guid.Data4, b + 8, 8);
  }
  *pGuid = guid;
  return ERR_OK;
}

// ---- UTF-16 and 8-bit text ----------------------------------------------------

RTS_UI32 CMUtlWStrLen(const RTS_WCHAR* pwsz) {
  // The largest size_t stands for "no limit", so the string must be terminated.
  return pwsz ? static_cast<RTS_UI32>(WLen(pwsz, static_cast<size_t>(-1))) : 0;
}

int CMUtlWStrCmp(const RTS_WCHAR* pwsz1, const RTS_WCHAR* pwsz2) {
  if (pwsz1 == nullptr || pwsz2 == nullptr) return 0;
  while (*pwsz1 != 0 && *pwsz1 == *pwsz2) ++pwsz1, ++pwsz2;
  // Compares 16-bit units, not code points, so a surrogate pair sorts before units from 0xE000 up.
  return static_cast<int>(*pwsz1) - static_cast<int>(*pwsz2);
}

RTS_RESULT CMUtlWStrCpy(RTS_WCHAR* pwszDest, RTS_SIZE nDestSize, const RTS_WCHAR* pwszSrc) {
  if (pwszDest == nullptr || pwszSrc == nullptr || nDestSize == 0) return ERR_PARAMETER;
  // Looks at no more than nDestSize units. A result of nDestSize already shows that the text does
  // not fit, and n then becomes one less to leave room for the terminator.
  const size_t srcLen = WLen(pwszSrc, nDestSize);
  const size_t n = std::min(srcLen, nDestSize - 1);
  // Sizes are given in units, memmove counts bytes.
  std::memmove(pwszDest, pwszSrc, n * sizeof(RTS_WCHAR));
  pwszDest[n] = 0;
  return n < srcLen ? ERR_BUFFERSIZE : ERR_OK;
}

RTS_RESULT CMUtlWStrCat(RTS_WCHAR* pwszDest, RTS_SIZE nDestSize, const RTS_WCHAR* pwszSrc) {
  if (pwszDest == nullptr || pwszSrc == nullptr) return ERR_PARAMETER;
  const size_t destLen = WLen(pwszDest, nDestSize);
  const size_t srcLen = WLen(pwszSrc, nDestSize);
  // Nothing is appended unless both texts and the terminator fit. An nDestSize of 0 or an
  // unterminated destination ends here too.
  if (destLen + srcLen >= nDestSize) return ERR_BUFFERSIZE;
  std::memmove(pwszDest + destLen, pwszSrc, srcLen * sizeof(RTS_WCHAR));
  pwszDest[destLen + srcLen] = 0;
  return ERR_OK;
}

RTS_WCHAR* CMUtlWStrLwr(RTS_WCHAR* pwsz) {
  if (pwsz == nullptr) return nullptr;
  for (RTS_WCHAR* p = pwsz; *p != 0; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<RTS_WCHAR>(*p + 32);
  return pwsz;
}

// Does not find the terminator: a search for 0 returns null, unlike strchr.
RTS_WCHAR* CMUtlWStrChr(const RTS_WCHAR* pwsz, RTS_WCHAR wc) {
  if (pwsz == nullptr) return nullptr;
  for (; *pwsz != 0; ++pwsz)
    if (*pwsz == wc) return const_cast<RTS_WCHAR*>(pwsz);
  return nullptr;
}

RTS_RESULT CMUtlStrToW(const char* pszSrc, RTS_WCHAR* pwszDest, RTS_SIZE nDestSize) {
  if (pszSrc == nullptr || pwszDest == nullptr || nDestSize == 0) return ERR_PARAMETER;
  size_t i = 0;
  for (; i < nDestSize - 1 && pszSrc[i] != 0; ++i) {
    const auto c = static_cast<unsigned char>(pszSrc[i]);
    // One byte always becomes one unit. Only 0x80 to 0x9F need the table, such as 0x80 to 0x20AC;
    // for the other bytes the Windows-1252 code equals the Unicode value.
    pwszDest[i] = (c >= 0x80 && c <= 0x9F) ? kCp1252High[c - 0x80] : c;
  }
  pwszDest[i] = 0;
  // Characters are left over, so the text was cut; what was converted is terminated all the same.
  return pszSrc[i] != 0 ? ERR_FAILED : ERR_OK;
}

RTS_RESULT CMUtlWToStr(const RTS_WCHAR* pwszSrc, char* pszDest, RTS_SIZE nDestSize) {
  if (pwszSrc == nullptr || pszDest == nullptr || nDestSize == 0) return ERR_PARAMETER;
  size_t i = 0;
  for (; i < nDestSize - 1 && pwszSrc[i] != 0; ++i) {
    const RTS_WCHAR u = pwszSrc[i];
    // Looks the unit up in the table the other way round: its position plus 0x80 is the byte, so
    // 0x20AC at position 0 gives 0x80.
    const RTS_WCHAR* hit = std::find(std::begin(kCp1252High), std::end(kCp1252High), u);
    // A unit that is not in the table keeps its low byte only; 0x0141 becomes 0x41 without an
    // error.
    pszDest[i] = static_cast<char>(hit != std::end(kCp1252High) ? 0x80 + (hit - kCp1252High) : (u & 0xFF));
  }
  pszDest[i] = 0;
  return pwszSrc[i] != 0 ? ERR_FAILED : ERR_OK;
}

RTS_RESULT CMUtlCheckWString(const RTS_WCHAR* pwsz, RTS_SIZE nMaxUnits) {
  if (pwsz == nullptr || nMaxUnits == 0) return ERR_PARAMETER;
  // Ends at the terminator or after nMaxUnits; a missing terminator is not an error, but a
  // surrogate pair split by the limit is.
  for (size_t i = 0; i < nMaxUnits && pwsz[i] != 0;) {
    const CodePoint cp = DecodeUtf16(pwsz + i, nMaxUnits - i);
    if (cp.len == 0) return ERR_INVALID_CHARACTER;
    i += cp.len;
  }
  return ERR_OK;
}

RTS_RESULT CMUtlCheckUtf8String(const char* psz, RTS_SIZE nMaxBytes) {
  if (psz == nullptr || nMaxBytes == 0) return ERR_PARAMETER;
  const auto* p = reinterpret_cast<const unsigned char*>(psz);
  for (size_t i = 0; i < nMaxBytes && p[i] != 0;) {
    // Passing the remaining length makes a sequence that runs over nMaxBytes count as invalid.
    const CodePoint cp = DecodeUtf8(p + i, nMaxBytes - i);
    if (cp.len == 0) return ERR_INVALID_CHARACTER;
    i += cp.len;
  }
  return ERR_OK;
}

RTS_RESULT CMUtlWToUtf8(const RTS_WCHAR* pwszSrc, RTS_SIZE nSrcLen, char* pszDest, RTS_SIZE nDestSize) {
  if (pwszSrc == nullptr || pszDest == nullptr || nSrcLen == 0 || nDestSize == 0) return ERR_PARAMETER;
  // The source is counted in units and the destination in bytes. A unit yields at most three
  // bytes, a replacement included, so 3 * nSrcLen bytes are always enough.
  return ConvertText(pwszSrc, nSrcLen, pszDest, nDestSize, DecodeUtf16, EncodeUtf8);
}

RTS_RESULT CMUtlUtf8ToW(const char* pszSrc, RTS_SIZE nSrcSize, RTS_WCHAR* pwszDest, RTS_SIZE nDestSize) {
  if (pszSrc == nullptr || pwszDest == nullptr || nSrcSize == 0 || nDestSize == 0) return ERR_PARAMETER;
  // Read as unsigned char, since DecodeUtf8 compares and masks the lead byte by value. No sequence
  // yields more units than it has bytes, so nSrcSize units are enough.
  return ConvertText(reinterpret_cast<const unsigned char*>(pszSrc), nSrcSize, pwszDest, nDestSize, DecodeUtf8,
                     EncodeUtf16);
}

// ---- Growable string --------------------------------------------------------

RTS_RESULT CMUtlStringInit(CMUTL_STRING* pString, const char* pszComponentName, const char* pszText) {
  return CMUtlStringInit2(pString, pszComponentName, pszText, 0);
}

RTS_RESULT CMUtlStringInit2(CMUTL_STRING* pString, const char* pszComponentName, const char* pszText,
                            RTS_UI32 bForceHeap) {
  if (pString == nullptr) return ERR_PARAMETER;
  // Overwrites whatever was there without freeing it; a string already in use must go through
  // CMUtlStringExit first.
  std::memset(pString, 0, sizeof *pString);
  // Only the pointer is kept. It is used again for each later allocation and release, so the name
  // has to outlive the string.
  pString->pszComponentName = pszComponentName;
  // Counts the terminator. A null text needs 0 bytes, and in the inline case the zeroed buffer
  // already is the empty string.
  const size_t needed = pszText ? std::strlen(pszText) + 1 : 0;
  if (needed <= CMUTL_STRING_INLINE_SIZE && !bForceHeap) {
    pString->ulCapacity = CMUTL_STRING_INLINE_SIZE;
    pString->ulFlags = CMUTL_STRING_FLAG_INLINE | CMUTL_STRING_FLAG_INITIALISED;
    // The text fits as it is (the heap tracker names every block this way).
    if (needed) std::memcpy(pString->buffer.szInline, pszText, needed);
    return ERR_OK;
  } else {
    // A forced heap buffer holds at least the terminator.
    const size_t size = std::max<size_t>(needed, 1);
    // The capacity is kept in 32 bits. On this failure and the next one the structure stays
    // zeroed, so calling CMUtlStringExit on it frees nothing.
    if (size > 0xFFFFFFFFu) return ERR_NO_MEMORY;
    char* heap = static_cast<char*>(SysMemAllocData(pszComponentName, static_cast<RTS_UI32>(size), nullptr));
    if (heap == nullptr) return ERR_NO_MEMORY;
    pString->buffer.pszHeap = heap;
    pString->ulCapacity = static_cast<RTS_UI32>(size);
    pString->ulFlags = CMUTL_STRING_FLAG_HEAP | CMUTL_STRING_FLAG_INITIALISED;
  }
  if (pszText != nullptr) CMUtlSafeStrCpy(CMUtlStringGetText(pString), pString->ulCapacity, pszText);
  return ERR_OK;
}

RTS_RESULT CMUtlStringExit(CMUTL_STRING* pString) {
  if (pString == nullptr) return ERR_PARAMETER;
  if ((pString->ulFlags & CMUTL_STRING_FLAG_HEAP) && pString->buffer.pszHeap != nullptr)
    SysMemFreeData(pString->pszComponentName, pString->buffer.pszHeap);
  // Clears the flags as well, so a second call does not free the buffer again.
  std::memset(pString, 0, sizeof *pString);
  return ERR_OK;
}

RTS_RESULT CMUtlStringReserve(CMUTL_STRING* pString, RTS_SIZE nSize) {
  if (pString == nullptr) return ERR_PARAMETER;
  // Only grows; a smaller size leaves buffer and text as they are.
  if (nSize <= pString->ulCapacity) return ERR_OK;
  if (nSize > 0xFFFFFFFFu) return ERR_NO_MEMORY;
  char* heap = static_cast<char*>(SysMemAllocData(pString->pszComponentName, static_cast<RTS_UI32>(nSize), nullptr));
  // The old buffer is untouched up to this point, so a failed allocation leaves the string valid
  // with its old text.
  if (heap == nullptr) return ERR_NO_MEMORY;
  const char* old = CMUtlStringGetText(pString);
  const size_t oldLen = strnlen(old, pString->ulCapacity);
  const size_t keep = std::min<size_t>(oldLen, nSize - 1);
  std::memcpy(heap, old, keep);
  heap[keep] = 0;
  // Freed only after the text has been copied out. Pointers obtained earlier from
  // CMUtlStringGetText are invalid after a growth.
  if (pString->ulFlags & CMUTL_STRING_FLAG_HEAP) SysMemFreeData(pString->pszComponentName, pString->buffer.pszHeap);
  pString->buffer.pszHeap = heap;
  pString->ulCapacity = static_cast<RTS_UI32>(nSize);
  // Swaps the storage flag and keeps the others; CMUtlStringExit relies on it to know that there
  // is a block to free.
  pString->ulFlags = (pString->ulFlags & ~CMUTL_STRING_FLAG_INLINE) | CMUTL_STRING_FLAG_HEAP;
  return ERR_OK;
}

RTS_RESULT CMUtlStringCpy(CMUTL_STRING* pString, const char* pszText) {
  if (pString == nullptr || pszText == nullptr) return ERR_PARAMETER;
  // A text lying inside this string's own buffer is no problem: with its terminator it is no
  // longer than the capacity, so the buffer is not replaced, and the copy allows overlap.
  const RTS_RESULT result = CMUtlStringReserve(pString, std::strlen(pszText) + 1);
  if (result != ERR_OK) return result;
  return CMUtlSafeStrCpy(CMUtlStringGetText(pString), pString->ulCapacity, pszText);
}

RTS_RESULT CMUtlStringNCpy(CMUTL_STRING* pString, const char* pszText, RTS_SIZE nMax) {
  if (pString == nullptr || pszText == nullptr) return ERR_PARAMETER;
  // The text needs no terminator if nMax characters are readable; an nMax of 0 empties the string.
  const size_t length = strnlen(pszText, nMax);
  const RTS_RESULT result = CMUtlStringReserve(pString, length + 1);
  if (result != ERR_OK) return result;
  // Takes at most nMax characters of the text.
  char* text = CMUtlStringGetText(pString);
  std::memmove(text, pszText, length);
  text[length] = 0;
  return ERR_OK;
}

RTS_RESULT CMUtlStringCat(CMUTL_STRING* pString, const char* pszText) {
  if (pString == nullptr || pszText == nullptr) return ERR_PARAMETER;
  const char* current = CMUtlStringGetText(pString);
  const size_t currentLen = strnlen(current, pString->ulCapacity);
  // Appending (a part of) the string to itself: growing frees the old buffer,
  // so the text is found again at the same offset in the new one.
  const auto textAddress = reinterpret_cast<RTS_UINTPTR>(pszText);
  const auto ownAddress = reinterpret_cast<RTS_UINTPTR>(current);
  // Compared as integers, because relational comparison of pointers into different objects has no
  // specified result in C++.
  const bool inOwnBuffer = textAddress >= ownAddress && textAddress < ownAddress + pString->ulCapacity;
  const size_t ownOffset = inOwnBuffer ? textAddress - ownAddress : 0;
  // Asks for exactly the size needed, "abc" and "def" giving 7, without reserve for later. Past
  // the capacity, each further append therefore allocates and copies again.
  const RTS_RESULT result = CMUtlStringReserve(pString, currentLen + std::strlen(pszText) + 1);
  if (result != ERR_OK) return result;
  char* text = CMUtlStringGetText(pString);
  // After a growth pszText may point into the freed block, hence the address rebuilt from the
  // offset. CMUtlSafeStrCat measures the source before it moves anything, which a string appended
  // to itself depends on.
  return CMUtlSafeStrCat(text, pString->ulCapacity, inOwnBuffer ? text + ownOffset : pszText);
}

// ---- Memory and miscellaneous -----------------------------------------------

void* CMUtlMemCpy(void* pDest, const void* pSrc, RTS_SIZE nCount) {
  // The library copy moves aligned words itself.
  if (pDest != nullptr && pSrc != nullptr && nCount > 0) std::memcpy(pDest, pSrc, nCount);
  return pDest;
}

// Copies everything or, when nCount exceeds the destination, nothing. Overlapping ranges are
// allowed, which CMUtlMemCpy does not offer.
RTS_RESULT CMUtlSafeMemCpy(void* pDest, RTS_SIZE nDestSize, const void* pSrc, RTS_SIZE nCount) {
  if (pDest == nullptr || pSrc == nullptr || nCount > nDestSize) return ERR_PARAMETER;
  if (nCount > 0) std::memmove(pDest, pSrc, nCount);
  return ERR_OK;
}

RTS_RESULT CMUtlSafeMemMove(void* pDest, RTS_SIZE nDestSize, const void* pSrc, RTS_SIZE nCount) {
  if (pDest == nullptr || pSrc == nullptr || nCount > nDestSize) return ERR_PARAMETER;
  if (nCount > 0) std::memmove(pDest, pSrc, nCount);
  return ERR_OK;
}

RTS_RESULT CMUtlStrSplit(char* psz, char** ppszTokens, RTS_UI32* pulCount, const char* pszSeparator) {
  if (psz == nullptr || pulCount == nullptr) return ERR_PARAMETER;
  if (pszSeparator != nullptr && std::strlen(pszSeparator) != 1) return ERR_PARAMETER;
  // *pulCount is both input and output: the largest number of tokens or the count-only mark on
  // entry, the number found on return.
  const bool countOnly = *pulCount == CMUTL_STRSPLIT_COUNT_ONLY;
  if (ppszTokens == nullptr && !countOnly) return ERR_PARAMETER;
  if (*psz == 0 || *pulCount == 0) {
    *pulCount = 0;
    return ERR_OK;
  }
  const char separator = pszSeparator ? pszSeparator[0] : ' ';
  // Count-only mode never writes tokens, even into a given array.
  char** tokens = countOnly ? nullptr : ppszTokens;

  // Trims the text in place: leading blanks are skipped, trailing blanks and then trailing
  // separators are cut off. The end is cut in count-only mode too, so psz must always be writable.
  char* p = CMUtlSkipBlanks(psz);
  char* end = p + std::strlen(p);
  while (end > p && IsBlank(end[-1])) --end;
  while (end > p && end[-1] == separator) --end;
  *end = 0;

  const RTS_UI32 limit = *pulCount;
  RTS_UI32 found = 0;
  while (found < limit) {
    while (*p == separator) ++p;
    // Only separators were left.
    if (*p == 0) break;
    // Blanks before a token are dropped, those after it stay: "a ; b" split at ';' gives "a " and
    // "b". The tokens point into psz and live no longer than it does.
    char* token = CMUtlSkipBlanks(p);
    char* tokenEnd = std::strchr(token, separator);
    if (tokenEnd == nullptr) tokenEnd = token + std::strlen(token);
    // Runs of separators are skipped above, so this happens when only blanks stand between two of
    // them: "a; ;b" gives two tokens, not three.
    const bool empty = tokenEnd == token;
    if (!empty) {
      if (tokens) tokens[found] = token;
      ++found;
    }
    if (*tokenEnd == 0) break;
    // The last allowed token keeps the rest of the string.
    if (found == limit) break;
    // Ends the token inside the caller's string. Count-only mode leaves the separators in place,
    // so the same text can be split in a second call.
    if (tokens) *tokenEnd = 0;
    p = tokenEnd + 1;
  }
  *pulCount = found;
  return ERR_OK;
}

RTS_I32 CMUtlBinarySearch(const void* pTable, RTS_SIZE nTableSize, RTS_SIZE nEntrySize, RTS_SIZE nKeyOffset,
                          RTS_UI32 ulFirstIndex, RTS_UI32 ulKey, RTS_RESULT* pResult) {
  // Sets the optional result and passes the index on, so that every exit reports both.
  const auto answer = [pResult](RTS_I32 index, RTS_RESULT result) {
    if (pResult != nullptr) *pResult = result;
    return index;
  };
  // The u32 key must lie wholly inside an entry.
  if (pTable == nullptr || nEntrySize == 0 || nEntrySize > nTableSize || nKeyOffset >= nEntrySize ||
      nEntrySize - nKeyOffset < sizeof(RTS_UI32))
    return answer(-1, ERR_PARAMETER);
  const auto* base = static_cast<const RTS_UI8*>(pTable);
  // Rounds down: an incomplete entry at the end of the table is not searched.
  const size_t count = nTableSize / nEntrySize;
  // The table must be sorted by ascending unsigned key from here on. A first index at or beyond
  // count leaves the range empty and ends in ERR_NO_OBJECT.
  size_t lo = ulFirstIndex;
  size_t hi = count;  // one past the last candidate
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    RTS_UI32 key;
    // Copied out because the key may lie at an address that is not aligned for a u32.
    std::memcpy(&key, base + mid * nEntrySize + nKeyOffset, sizeof key);
    // The index counts from the start of the table, not from ulFirstIndex. Among equal keys it is
    // the one met first by the halving, not necessarily the first in the table.
    if (key == ulKey) return answer(static_cast<RTS_I32>(mid), ERR_OK);
    // Keys 10, 20, 30, 40, 50 searched for 40: index 2 holds 30, so lo becomes 3; index 4 holds
    // 50, so hi becomes 4; index 3 matches.
    if (key < ulKey) lo = mid + 1;
    else hi = mid;
  }
  return answer(-1, ERR_NO_OBJECT);
}

}  // extern "C"
