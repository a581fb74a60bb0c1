// UTF-16, 8-bit and UTF-8 text functions of CMUtils.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "CMUtils.h"

namespace {

using WText = std::vector<RTS_WCHAR>;
// No test text contains this value, so a unit that still holds it after a call was not written.
// That is how writes past the given size and missing terminators show up.
constexpr RTS_WCHAR kSentinel = 0x5A5A;

// The units of a destination up to (not including) the first terminator or
// the sentinel fill.
WText UnitsOf(const RTS_WCHAR* p, size_t max) {
  // The result is the same whether the text ended at a terminator, at the fill or at max. A test
  // that cares which one it was has to look at the unit behind the text itself.
  WText out;
  for (size_t i = 0; i < max && p[i] != 0 && p[i] != kSentinel; ++i) out.push_back(p[i]);
  return out;
}

TEST(CMUtilsWStr, LengthCompareCopyCat) {
  const RTS_WCHAR abc[] = {'a', 'b', 'c', 0};
  const RTS_WCHAR abd[] = {'a', 'b', 'd', 0};
  EXPECT_EQ(CMUtlWStrLen(abc), 3u);
  EXPECT_EQ(CMUtlWStrLen(nullptr), 0u);
  EXPECT_EQ(CMUtlWStrCmp(abc, abc), 0);
  // The result is the difference of the first two units that differ, here -1, and not just a sign.
  EXPECT_EQ(CMUtlWStrCmp(abc, abd), 'c' - 'd');
  // A null argument also gives 0, so 0 alone does not prove that two texts are equal.
  EXPECT_EQ(CMUtlWStrCmp(abc, nullptr), 0);

  std::array<RTS_WCHAR, 8> dest;
  dest.fill(kSentinel);
  EXPECT_EQ(CMUtlWStrCpy(dest.data(), 4, abc), ERR_OK);
  EXPECT_EQ(UnitsOf(dest.data(), 8), (WText{'a', 'b', 'c'}));
  dest.fill(kSentinel);
  // Size 3 leaves room for two units and the terminator, so "abc" is cut to "ab". Index 3 is the
  // first unit outside that size and must keep its fill.
  EXPECT_EQ(CMUtlWStrCpy(dest.data(), 3, abc), ERR_BUFFERSIZE);  // every cut is reported
  EXPECT_EQ(UnitsOf(dest.data(), 8), (WText{'a', 'b'}));
  EXPECT_EQ(dest[3], kSentinel);
  EXPECT_EQ(CMUtlWStrCpy(nullptr, 3, abc), ERR_PARAMETER);
  EXPECT_EQ(CMUtlWStrCpy(dest.data(), 0, abc), ERR_PARAMETER);

  RTS_WCHAR cat[8] = {'x', 0};
  EXPECT_EQ(CMUtlWStrCat(cat, 4, abc), ERR_BUFFERSIZE);  // 1 + 3 not below 4: nothing appended
  EXPECT_EQ(UnitsOf(cat, 8), (WText{'x'}));
  // The size is that of the whole buffer, not of the space left: 1 unit present + 3 appended = 4,
  // which is below 5 and leaves one for the terminator.
  EXPECT_EQ(CMUtlWStrCat(cat, 5, abc), ERR_OK);
  EXPECT_EQ(UnitsOf(cat, 8), (WText{'x', 'a', 'b', 'c'}));
  EXPECT_EQ(CMUtlWStrCat(nullptr, 5, abc), ERR_PARAMETER);
}

TEST(CMUtilsWStr, LowerAndChr) {
  // 0xC4 is a capital letter outside ASCII and must stay as it is; only A to Z are lowered.
  RTS_WCHAR s[] = {'A', 'z', 0xC4, 'Q', 0};
  EXPECT_EQ(CMUtlWStrLwr(s), s);
  EXPECT_EQ(UnitsOf(s, 5), (WText{'a', 'z', 0xC4, 'q'}));
  EXPECT_EQ(CMUtlWStrLwr(nullptr), nullptr);
  // This relies on the lowering above, which works in place: index 3 held 'Q' before.
  EXPECT_EQ(CMUtlWStrChr(s, 'q'), s + 3);
  EXPECT_EQ(CMUtlWStrChr(s, 0), nullptr);  // the terminator is never found
  EXPECT_EQ(CMUtlWStrChr(nullptr, 'a'), nullptr);
}

TEST(CMUtilsStrToW, EightBitMappingBothWays) {
  struct Case {
    unsigned char byte;
    RTS_WCHAR unit;
  };
  // 0x80 and 0x9F map as in Windows-1252, which leaves 0x81 and 0x8D undefined; those two keep
  // their value, like 0x41 and 0xE9.
  const Case cases[] = {{0x80, 0x20AC}, {0x81, 0x0081}, {0x8D, 0x008D}, {0x9F, 0x0178}, {0x41, 0x0041}, {0xE9, 0x00E9}};
  for (const auto& c : cases) {
    const char src[2] = {static_cast<char>(c.byte), 0};
    // Two units are just enough for one character and its terminator, so an exact fit must give
    // ERR_OK in both directions.
    RTS_WCHAR w[2];
    EXPECT_EQ(CMUtlStrToW(src, w, 2), ERR_OK);
    EXPECT_EQ(w[0], c.unit) << int(c.byte);
    char back[2];
    EXPECT_EQ(CMUtlWToStr(w, back, 2), ERR_OK);
    // Plain char may be signed, in which case 0x80 would compare as -128 without the cast.
    EXPECT_EQ(static_cast<unsigned char>(back[0]), c.byte);
  }
  // 0x141 loses its high byte and becomes 0x41. Unit 0x80 gives the same byte as 0x20AC does
  // above, so narrowing cannot always be undone.
  const RTS_WCHAR wide[] = {0x141, 0x80, 0};
  char narrow[3];
  EXPECT_EQ(CMUtlWToStr(wide, narrow, 3), ERR_OK);
  EXPECT_EQ(narrow[0], 0x41);                              // low 8 bits
  EXPECT_EQ(static_cast<unsigned char>(narrow[1]), 0x80);  // not in the table: low 8 bits

  RTS_WCHAR w[3];
  // A cut is reported as ERR_FAILED here, unlike the ERR_BUFFERSIZE of CMUtlWStrCpy, but the part
  // that fits is still written.
  EXPECT_EQ(CMUtlStrToW("abc", w, 3), ERR_FAILED);
  EXPECT_EQ(UnitsOf(w, 3), (WText{'a', 'b'}));
  char n[3];
  const RTS_WCHAR abc[] = {'a', 'b', 'c', 0};
  EXPECT_EQ(CMUtlWToStr(abc, n, 3), ERR_FAILED);
  EXPECT_STREQ(n, "ab");
  EXPECT_EQ(CMUtlStrToW(nullptr, w, 3), ERR_PARAMETER);
  EXPECT_EQ(CMUtlStrToW("a", w, 0), ERR_PARAMETER);
  EXPECT_EQ(CMUtlWToStr(nullptr, n, 3), ERR_PARAMETER);
  EXPECT_EQ(CMUtlWToStr(abc, nullptr, 3), ERR_PARAMETER);
}

TEST(CMUtilsCheck, Utf16AndUtf8Validation) {
  struct WCase {
    WText text;
    size_t max;
    RTS_RESULT result;
  };
  // A high surrogate needs a low one right behind it: 0xD83D, 0xDE00 together encode U+1F600,
  // while either half alone is invalid. The maximum counts units, not characters.
  const WCase wcases[] = {
      {{'a', 0xD83D, 0xDE00, 0}, 8, ERR_OK},
      {{'a', 0xD83D, 'b', 0}, 8, ERR_INVALID_CHARACTER},
      {{0xDE00, 0}, 8, ERR_INVALID_CHARACTER},
      {{0xD83D, 0xDE00, 0}, 1, ERR_INVALID_CHARACTER},  // the pair is cut by the maximum
      {{'a', 0, 0xD800}, 3, ERR_OK},                    // stops at the terminator
      {{'a', 'b', 0xD800}, 2, ERR_OK},                  // stops at the maximum
  };
  for (const auto& c : wcases) EXPECT_EQ(CMUtlCheckWString(c.text.data(), c.max), c.result);
  const RTS_WCHAR a[] = {'a', 0};
  EXPECT_EQ(CMUtlCheckWString(nullptr, 4), ERR_PARAMETER);
  EXPECT_EQ(CMUtlCheckWString(a, 0), ERR_PARAMETER);

  struct Case {
    std::string bytes;
    size_t max;
    RTS_RESULT result;
  };
  const Case cases[] = {
      {"abc", 10, ERR_OK},
      {"\xF0\x9F\x98\x80", 10, ERR_OK},
      {"\xE2\x82\xAC", 10, ERR_OK},
      {"\xED\xA0\x80", 10, ERR_INVALID_CHARACTER},      // encoded surrogate
      {"\xE2\x82", 10, ERR_INVALID_CHARACTER},          // short sequence
      {"\xE2\x82\xAC", 2, ERR_INVALID_CHARACTER},       // sequence cut by the maximum
      {"\x82", 10, ERR_INVALID_CHARACTER},              // continuation without lead
      {"\xC0\x80", 10, ERR_INVALID_CHARACTER},          // overlong
      {"\xE0\x80\xAF", 10, ERR_INVALID_CHARACTER},      // overlong
      {"\xF4\x90\x80\x80", 10, ERR_INVALID_CHARACTER},  // above U+10FFFF
      {"\xFF", 10, ERR_INVALID_CHARACTER},
      {"ab\xFF", 2, ERR_OK},
  };
  // Most maxima exceed the text, so the scan depends on the terminator that c_str() supplies. In
  // the short sequence that terminator stands where a continuation byte is due.
  for (const auto& c : cases) EXPECT_EQ(CMUtlCheckUtf8String(c.bytes.c_str(), c.max), c.result) << c.bytes;
  EXPECT_EQ(CMUtlCheckUtf8String(nullptr, 4), ERR_PARAMETER);
  EXPECT_EQ(CMUtlCheckUtf8String("a", 0), ERR_PARAMETER);
}

TEST(CMUtilsUtf8ToW, ConversionTable) {
  struct Case {
    std::string src;  // bytes, the given size counts a terminator only when listed
    size_t srcSize;
    size_t destSize;
    WText expected;
    bool terminated;
    RTS_RESULT result;
  };
  // Sources with an embedded zero need the explicit length, since std::string would otherwise end
  // at the first one. Broken input is replaced byte by byte and conversion goes on: E2 82 gives
  // two 0xFFFD, ED A0 80 gives three.
  const Case cases[] = {
      {std::string("\xE2\x82\0", 3), 3, 8, {0xFFFD, 0xFFFD}, true, ERR_CONVERSION_INCOMPLETE},
      {std::string("a\xE2\x82\xAC\0", 5), 5, 8, {'a', 0x20AC}, true, ERR_OK},
      {"\xF0\x9F\x98\x80", 4, 8, {0xD83D, 0xDE00}, false, ERR_OK},  // whole length consumed: no terminator
      {"\xEF\xBF\xBF", 3, 8, {0xFFFF}, false, ERR_OK},
      {"\xED\xA0\x80", 3, 8, {0xFFFD, 0xFFFD, 0xFFFD}, false, ERR_CONVERSION_INCOMPLETE},
      {std::string("abc\0", 4), 4, 2, {'a'}, true, ERR_BUFFERSIZE},
      {std::string("a\xF0\x9F\x98\x80\0", 6), 6, 2, {'a'}, true, ERR_BUFFERSIZE},  // pair does not fit
      {std::string("ab\0", 3), 3, 2, {'a'}, true, ERR_BUFFERSIZE},                 // no room for the terminator
      {std::string("ab\0cd", 5), 5, 8, {'a', 'b'}, true, ERR_OK},                  // stops at the terminator
  };
  for (const auto& c : cases) {
    // The largest destSize is 8, so at least two units behind the destination keep the fill and
    // expose an overrun.
    std::array<RTS_WCHAR, 10> dest;
    dest.fill(kSentinel);
    EXPECT_EQ(CMUtlUtf8ToW(c.src.data(), c.srcSize, dest.data(), c.destSize), c.result) << c.src;
    EXPECT_EQ(UnitsOf(dest.data(), c.destSize), c.expected) << c.src;
    // UnitsOf stops at a zero and at the fill alike, so this check tells a terminated result from
    // one that filled no terminator in.
    EXPECT_EQ(dest[c.expected.size()], c.terminated ? 0 : kSentinel) << c.src;
    for (size_t i = c.destSize; i < dest.size(); ++i) ASSERT_EQ(dest[i], kSentinel);
  }
  RTS_WCHAR w[4];
  EXPECT_EQ(CMUtlUtf8ToW(nullptr, 3, w, 4), ERR_PARAMETER);
  EXPECT_EQ(CMUtlUtf8ToW("a", 0, w, 4), ERR_PARAMETER);
  EXPECT_EQ(CMUtlUtf8ToW("a", 2, nullptr, 4), ERR_PARAMETER);
  EXPECT_EQ(CMUtlUtf8ToW("a", 2, w, 0), ERR_PARAMETER);
}

TEST(CMUtilsWToUtf8, ConversionTable) {
  struct Case {
    WText src;
    size_t srcLen;
    size_t destSize;
    std::string expected;
    bool terminated;
    RTS_RESULT result;
  };
  // The replacement character takes three bytes, EF BF BD, and its literal is split before "A"
  // because A would be read as another hex digit. A character is written whole or not at all: with
  // size 4, "ab" leaves two bytes, too few for the three of 0x20AC, so the result ends after "ab".
  const Case cases[] = {
      {{'A', 0x20AC, 0xD83D, 0xDE00, 0}, 5, 16, "A\xE2\x82\xAC\xF0\x9F\x98\x80", true, ERR_OK},
      {{0xD800, 'A', 0},
       3,
       16,
       "\xEF\xBF\xBD"
       "A",
       true,
       ERR_CONVERSION_INCOMPLETE},
      {{0xDC00, 0xD800, 0}, 3, 16, "\xEF\xBF\xBD\xEF\xBF\xBD", true, ERR_CONVERSION_INCOMPLETE},
      {{'A', 'B'}, 2, 16, "AB", false, ERR_OK},
      {{0x20AC, 0}, 2, 3, "", true, ERR_BUFFERSIZE},  // fits, but leaves no room for the terminator
      {{0x20AC, 0}, 2, 2, "", true, ERR_BUFFERSIZE},
      {{'a', 'b', 0x20AC, 0}, 4, 4, "ab", true, ERR_BUFFERSIZE},
      {{0xD83D, 0xDE00}, 1, 16, "\xEF\xBF\xBD", false, ERR_CONVERSION_INCOMPLETE},  // pair cut by the length
  };
  for (const auto& c : cases) {
    std::array<char, 20> dest;
    dest.fill('X');
    EXPECT_EQ(CMUtlWToUtf8(c.src.data(), c.srcLen, dest.data(), c.destSize), c.result) << c.expected;
    // The length comes from the expected text, not from a terminator, because two of the cases
    // leave none.
    const std::string out(dest.data(), std::min(c.expected.size(), c.destSize));
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(dest[c.expected.size()], c.terminated ? 0 : 'X') << c.expected;
    for (size_t i = c.destSize; i < dest.size(); ++i) ASSERT_EQ(dest[i], 'X');
  }
  const RTS_WCHAR a[] = {'a', 0};
  char d[4];
  // Each of these calls has one bad argument and is otherwise valid, so the error can be traced to
  // that argument.
  EXPECT_EQ(CMUtlWToUtf8(nullptr, 2, d, 4), ERR_PARAMETER);
  EXPECT_EQ(CMUtlWToUtf8(a, 0, d, 4), ERR_PARAMETER);
  EXPECT_EQ(CMUtlWToUtf8(a, 2, nullptr, 4), ERR_PARAMETER);
  EXPECT_EQ(CMUtlWToUtf8(a, 2, d, 0), ERR_PARAMETER);
}

}  // namespace
