// Bounded copies, concatenation, printing and comparisons of CMUtils.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "CMUtils.h"

namespace {

// A buffer whose bytes beyond the size handed to a function must stay 'X'.
struct GuardedBuffer {
  // The sizes in the tables have to stay below 64, or no guard bytes would be left to check.
  std::array<char, 64> bytes;
  GuardedBuffer() { bytes.fill('X'); }
  // Fills first and copies then, so the bytes behind the text are still 'X'. The text and its
  // terminator must fit into 64 bytes.
  explicit GuardedBuffer(const char* initial) : GuardedBuffer() { std::strcpy(bytes.data(), initial); }
  char* data() { return bytes.data(); }
  // Bounded by the array, so a buffer left without a terminator gives a long text instead of a
  // read past the end.
  std::string text() const { return std::string(bytes.data(), strnlen(bytes.data(), bytes.size())); }
  // Offset 0 asks whether nothing at all was written.
  bool untouchedFrom(size_t offset) const {
    for (size_t i = offset; i < bytes.size(); ++i)
      if (bytes[i] != 'X') return false;
    return true;
  }
};

// Runs f with stdout captured and returns what it printed.
template <class F>
std::string Printed(F f) {
  // Only one capture of stdout can be active at a time, so calls of Printed can't be nested.
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// "CMUtils: <function>[<line>]: ASSERT: '<expression>'" and an empty line.
bool IsAssertLine(const std::string& out, const std::string& function, const std::string& expression) {
  const std::string head = "CMUtils: " + function + "[";
  const std::string tail = "]: ASSERT: '" + expression + "'\n\n";
  // "<=" demands at least one character between head and tail, which also keeps the two from
  // overlapping in a short line.
  if (out.size() <= head.size() + tail.size() || out.compare(0, head.size(), head) != 0 ||
      out.compare(out.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const std::string line = out.substr(head.size(), out.size() - head.size() - tail.size());
  // The line number has to be digits, but its value is left open, so that moving code in CMUtils
  // doesn't break the tests.
  return line.find_first_not_of("0123456789") == std::string::npos;
}

TEST(CMUtilsSafeStrCpy, CopiesOrCutsWithinSize) {
  struct Case {
    const char* src;
    size_t size;
    const char* expected;
    RTS_RESULT result;
  };
  // The size includes the terminator: "abcdef" needs 7, so a size of 6 keeps five characters, and
  // a size of 1 has room only for the terminator.
  const Case cases[] = {
      {"abcdef", 4, "abc", ERR_BUFFERSIZE},   {"abcdef", 7, "abcdef", ERR_OK},
      {"abcdef", 6, "abcde", ERR_BUFFERSIZE}, {"", 1, "", ERR_OK},
      {"ab", 1, "", ERR_BUFFERSIZE},
  };
  for (const auto& c : cases) {
    GuardedBuffer buf;
    RTS_RESULT result = 0;
    const std::string out = Printed([&] { result = CMUtlSafeStrCpy(buf.data(), c.size, c.src); });
    EXPECT_EQ(result, c.result) << c.src << " into " << c.size;
    EXPECT_EQ(buf.text(), c.expected);
    EXPECT_TRUE(buf.untouchedFrom(c.size));
    // The line must appear exactly when the text was cut. It carries the name CMUtlSafeStrCpy2,
    // not that of the function called here.
    EXPECT_EQ(IsAssertLine(out, "CMUtlSafeStrCpy2", "src_size <= nDestSize"), c.result == ERR_BUFFERSIZE) << out;
    if (c.result == ERR_OK) {
      EXPECT_EQ(out, "");
    }
  }
}

// The same copies for texts cut on purpose: the same bytes and results,
// never an assertion line.
TEST(CMUtilsSafeStrCpy, TruncatedCopyCutsQuietly) {
  const struct {
    const char* src;
    size_t size;
    const char* expected;
    RTS_RESULT result;
  } cases[] = {{"abcdef", 4, "abc", ERR_BUFFERSIZE}, {"abcdef", 7, "abcdef", ERR_OK}, {"ab", 1, "", ERR_BUFFERSIZE}};
  for (const auto& c : cases) {
    GuardedBuffer buf;
    RTS_RESULT result = 0;
    // Empty output is demanded for the cut cases too; that is the difference from CMUtlSafeStrCpy.
    EXPECT_EQ(Printed([&] { result = CMUtlStrCpyTruncated(buf.data(), c.size, c.src); }), "") << c.src;
    EXPECT_EQ(result, c.result) << c.src << " into " << c.size;
    EXPECT_EQ(buf.text(), c.expected);
    EXPECT_TRUE(buf.untouchedFrom(c.size));
  }
  GuardedBuffer buf;
  EXPECT_EQ(CMUtlStrCpyTruncated(nullptr, 4, "a"), ERR_PARAMETER);
  EXPECT_EQ(CMUtlStrCpyTruncated(buf.data(), 0, "a"), ERR_PARAMETER);
  EXPECT_EQ(CMUtlStrCpyTruncated(buf.data(), 4, nullptr), ERR_PARAMETER);
  EXPECT_TRUE(buf.untouchedFrom(0));
}

TEST(CMUtilsSafeStrCpy, BadArgumentsWriteNothing) {
  GuardedBuffer buf;
  EXPECT_EQ(CMUtlSafeStrCpy(nullptr, 4, "a"), ERR_PARAMETER);
  EXPECT_EQ(CMUtlSafeStrCpy(buf.data(), 4, nullptr), ERR_PARAMETER);
  EXPECT_EQ(CMUtlSafeStrCpy(buf.data(), 0, "a"), ERR_PARAMETER);
  // The size -1 is turned down as a bad argument instead of being taken for a very large buffer.
  EXPECT_EQ(CMUtlSafeStrCpy(buf.data(), static_cast<RTS_SIZE>(-1), "a"), ERR_PARAMETER);
  EXPECT_EQ(CMUtlSafeStrCpy2(buf.data(), 4, nullptr, 0), ERR_PARAMETER);
  EXPECT_TRUE(buf.untouchedFrom(0));
}

TEST(CMUtilsSafeStrNCpy, CopiesAtMostNAndReportsNAboveSize) {
  struct Case {
    const char* src;
    size_t size;
    size_t n;
    const char* expected;
    RTS_RESULT result;
  };
  // The check compares n with the size, not the text's length. With n and size both 4, "abcdef" is
  // therefore cut to three characters without an error, while "abc" with n 100 fits and is still
  // reported.
  const Case cases[] = {
      {"abc", 10, 100, "abc", ERR_BUFFERSIZE},    // n above size, although the text fits
      {"abcdef", 10, 3, "abc", ERR_OK},           // n cuts the text and the copy is terminated
      {"abcdef", 4, 100, "abc", ERR_BUFFERSIZE},  //
      {"abcdef", 4, 4, "abc", ERR_OK},            // at most size - 1 characters
      {"abc", 10, 4, "abc", ERR_OK},              //
      {"abcdef", 10, 0, "", ERR_OK},
  };
  for (const auto& c : cases) {
    GuardedBuffer buf;
    RTS_RESULT result = 0;
    const std::string out = Printed([&] { result = CMUtlSafeStrNCpy(buf.data(), c.size, c.src, c.n); });
    EXPECT_EQ(result, c.result) << c.src << " size " << c.size << " n " << c.n;
    EXPECT_EQ(buf.text(), c.expected);
    EXPECT_TRUE(buf.untouchedFrom(c.size));
    if (c.result == ERR_BUFFERSIZE) {
      EXPECT_TRUE(IsAssertLine(out, "CMUtlSafeStrNCpy", "nBytesCopy <= nDestSize")) << out;
    }
  }
}

TEST(CMUtilsSafeStrNCpy, ReadsNoFurtherThanNAndRefusesNull) {
  // No terminator follows, so the copy may rely on n alone to know where to stop.
  const char unterminated[3] = {'x', 'y', 'z'};
  GuardedBuffer buf;
  EXPECT_EQ(CMUtlSafeStrNCpy(buf.data(), 10, unterminated, 3), ERR_OK);
  EXPECT_EQ(buf.text(), "xyz");
  EXPECT_EQ(CMUtlSafeStrNCpy(nullptr, 10, "a", 1), ERR_PARAMETER);
  EXPECT_EQ(CMUtlSafeStrNCpy(buf.data(), 10, nullptr, 1), ERR_PARAMETER);
  EXPECT_EQ(CMUtlSafeStrNCpy(buf.data(), 0, "a", 1), ERR_PARAMETER);
}

TEST(CMUtilsSafeStrCat, AppendsCutToRoomLeft) {
  struct Case {
    const char* dest;
    size_t size;
    const char* src;
    const char* expected;
    RTS_RESULT result;
  };
  // "ab" and "cd" with the terminator take exactly 5 bytes. With 4 there is room for one more
  // character, and a full destination stays as it was.
  const Case cases[] = {
      {"ab", 6, "cd", "abcd", ERR_OK},        {"ab", 5, "cd", "abcd", ERR_OK},  {"ab", 4, "cd", "abc", ERR_BUFFERSIZE},
      {"abc", 4, "d", "abc", ERR_BUFFERSIZE}, {"", 1, "x", "", ERR_BUFFERSIZE}, {"ab", 3, "", "ab", ERR_OK},
  };
  for (const auto& c : cases) {
    GuardedBuffer buf(c.dest);
    RTS_RESULT result = 0;
    const std::string out = Printed([&] { result = CMUtlSafeStrCat(buf.data(), c.size, c.src); });
    EXPECT_EQ(result, c.result) << c.dest << " + " << c.src << " in " << c.size;
    EXPECT_EQ(buf.text(), c.expected);
    // Checking starts behind the size or the initial text, whichever reaches further, as the
    // initial text has overwritten guard bytes itself.
    EXPECT_TRUE(buf.untouchedFrom(std::max(c.size, std::strlen(c.dest) + 1)));
    if (c.result == ERR_BUFFERSIZE) {
      // The offset is the destination's length and the source size counts the terminator: 2 + 3 =
      // 5 is more than 4.
      EXPECT_TRUE(IsAssertLine(out, "CMUtlSafeStrCat", "(dest_offset + src_size) <= nDestSize")) << out;
    }
  }
}

TEST(CMUtilsSafeStrCat, UnterminatedDestinationAndNull) {
  GuardedBuffer buf;  // 'X' everywhere: not terminated within 4
  EXPECT_EQ(Printed([&] { EXPECT_EQ(CMUtlSafeStrCat(buf.data(), 4, "a"), ERR_BUFFERSIZE); }).empty(), false);
  // The last byte within the size becomes the terminator, so the destination is a valid string
  // even after the error.
  EXPECT_EQ(buf.bytes[3], 0);
  EXPECT_TRUE(buf.untouchedFrom(4));
  EXPECT_EQ(CMUtlSafeStrCat(nullptr, 4, "a"), ERR_PARAMETER);
  EXPECT_EQ(CMUtlSafeStrCat(buf.data(), 4, nullptr), ERR_PARAMETER);
  EXPECT_EQ(CMUtlSafeStrCat(buf.data(), 0, "a"), ERR_PARAMETER);
}

TEST(CMUtilsSnprintf, FormatsAndCutsWithAssertion) {
  GuardedBuffer buf;
  EXPECT_EQ(CMUtlsnprintf(buf.data(), 8, "%d-%s", 42, "x"), ERR_OK);
  EXPECT_EQ(buf.text(), "42-x");

  GuardedBuffer small;
  RTS_RESULT result = 0;
  // "42-x" needs 5 bytes, so a size of 4 keeps "42-".
  const std::string out = Printed([&] { result = CMUtlsnprintf(small.data(), 4, "%d-%s", 42, "x"); });
  EXPECT_EQ(result, ERR_BUFFERSIZE);
  EXPECT_EQ(small.text(), "42-");
  EXPECT_TRUE(small.untouchedFrom(4));
  // The assertion names CMUtlvsnprintf, where the check is made, although the call went to
  // CMUtlsnprintf.
  EXPECT_TRUE(IsAssertLine(out, "CMUtlvsnprintf", "Result != ERR_BUFFERSIZE")) << out;

  EXPECT_EQ(CMUtlsnprintf(nullptr, 8, "x"), ERR_PARAMETER);
  EXPECT_EQ(CMUtlsnprintf(buf.data(), 0, "x"), ERR_PARAMETER);
  // Called through a pointer: a null format is what is tested, not a mistake.
  auto* const print = &CMUtlsnprintf;
  EXPECT_EQ(print(buf.data(), 8, nullptr), ERR_PARAMETER);
}

TEST(CMUtilsLengths, NullIsZeroAndNLenIsBounded) {
  EXPECT_EQ(CMUtlStrLen("abc"), 3u);
  EXPECT_EQ(CMUtlStrLen(nullptr), 0u);
  EXPECT_EQ(CMUtlCWStrLen("abcd"), 4u);
  EXPECT_EQ(CMUtlCWStrLen(nullptr), 0u);
  // Without a terminator the length has to stop at the bound of 4.
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(CMUtlStrNLen(unterminated, 4), 4u);
  EXPECT_EQ(CMUtlStrNLen("ab", 4), 2u);
  EXPECT_EQ(CMUtlStrNLen(nullptr, 4), 0u);
}

TEST(CMUtilsCWStr, CopyNCopyAndCatingResults) {
  GuardedBuffer a;
  EXPECT_EQ(CMUtlCWStrCpy(a.data(), 4, "abcdef"), ERR_OK);  // cut copies answer ERR_OK
  EXPECT_EQ(a.text(), "abc");
  EXPECT_TRUE(a.untouchedFrom(4));
  EXPECT_EQ(CMUtlCWStrCpy(nullptr, 4, "a"), ERR_PARAMETER);
  EXPECT_EQ(CMUtlCWStrCpy(a.data(), 4, nullptr), ERR_PARAMETER);

  struct NCase {
    const char* src;
    size_t size;
    size_t n;
    const char* expected;
    // 0 when all n characters were copied, 1 when the source or the room ended sooner: "ab" with n
    // 3 and "abcdef" with size 4 and n 5 both answer 1.
    RTS_UI32 result;
  };
  const NCase ncases[] = {
      {"abcdef", 10, 3, "abc", 0}, {"ab", 10, 3, "ab", 1}, {"abcdef", 4, 5, "abc", 1}, {"abc", 10, 0, "", 0}};
  for (const auto& c : ncases) {
    GuardedBuffer buf;
    EXPECT_EQ(CMUtlCWStrNCpy(buf.data(), c.size, c.src, c.n), c.result) << c.src << " n " << c.n;
    EXPECT_EQ(buf.text(), c.expected);
    EXPECT_TRUE(buf.untouchedFrom(c.size));
  }
  // With n 0 there is nothing to copy, so even a null buffer answers 0; with n 2 it answers 1.
  EXPECT_EQ(CMUtlCWStrNCpy(nullptr, 4, "a", 0), 0u);
  EXPECT_EQ(CMUtlCWStrNCpy(nullptr, 4, "a", 2), 1u);
  EXPECT_EQ(CMUtlCWStrNCpy(a.data(), 4, nullptr, 2), 1u);

  GuardedBuffer cat("ab");
  // Unlike CMUtlSafeStrCat, which appends as much as fits, this one appends all or nothing.
  EXPECT_EQ(CMUtlCWStrCat(cat.data(), 4, "cd"), ERR_PARAMETER);  // does not fit: nothing appended
  EXPECT_EQ(cat.text(), "ab");
  EXPECT_EQ(CMUtlCWStrCat(cat.data(), 5, "cd"), ERR_OK);
  EXPECT_EQ(cat.text(), "abcd");
  EXPECT_EQ(CMUtlCWStrCat(nullptr, 5, "cd"), ERR_PARAMETER);
}

TEST(CMUtilsCompare, CaseSensitiveAndInsensitive) {
  EXPECT_EQ(CMUtlStrCmp("abc", "abc"), 0);
  // The answer is the difference of the first differing bytes, not just its sign.
  EXPECT_EQ(CMUtlStrCmp("abc", "abd"), 'c' - 'd');
  EXPECT_EQ(CMUtlStrCmp("b\xE9", "b"), 0xE9);  // bytes compare unsigned
  // Null answers 0 here, as equal texts do, whereas the comparisons without case answer -1.
  EXPECT_EQ(CMUtlStrCmp(nullptr, "a"), 0);

  struct Case {
    const char* a;
    const char* b;
    int icmp;
  };
  // When one text is the start of the other, the answer is -1 or 1. "[" and "{" lie 32 apart like
  // the two cases of a letter, but only letters are folded.
  const Case cases[] = {
      {"abc", "ABCD", -1},       {"ABC", "abc", 0},     {"abcd", "ABC", 1},
      {"abc", "ABD", 'c' - 'd'}, {"[", "{", '[' - '{'}, {"", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CMUtlStrICmp(c.a, c.b), c.icmp) << c.a << " / " << c.b;
  EXPECT_EQ(CMUtlStrICmp(nullptr, "a"), -1);
  EXPECT_EQ(CMUtlStrICmp("a", nullptr), -1);

  EXPECT_EQ(CMUtlStrNICmp("abcX", "ABCy", 3), 0);
  EXPECT_EQ(CMUtlStrNICmp("Ab", "aC", 2), 'b' - 'c');
  // The 'C' is taken unfolded here, so the answer is -67 and not -99.
  EXPECT_EQ(CMUtlStrNICmp("ab", "abC", 3), 0 - 'C');  // plain difference where a string ends
  // A count beyond both texts is harmless, as the comparison ends at the terminators.
  EXPECT_EQ(CMUtlStrNICmp("AB", "ab", 5), 0);
  EXPECT_EQ(CMUtlStrNICmp(nullptr, "a", 1), -1);
}

TEST(CMUtilsCaseHelpers, SearchFoldReverseSkip) {
  const char* hay = "Hello World";
  EXPECT_EQ(CMUtlStrIStr(hay, "WORLD"), hay + 6);
  // After "aa" the third 'a' fails against 'B', and the match begins at index 1, inside the part
  // already compared; the search must go back for it.
  EXPECT_EQ(CMUtlStrIStr("aaab", "AAB"), std::string("aab"));
  EXPECT_EQ(CMUtlStrIStr("abc", "abcd"), nullptr);
  EXPECT_EQ(CMUtlStrIStr(hay, ""), hay);
  EXPECT_EQ(CMUtlStrIStr(nullptr, "a"), nullptr);
  EXPECT_EQ(CMUtlStrIStr(hay, nullptr), nullptr);

  char lower[] = "ABC-xyZ\xC4";
  // The text is changed in place and the same pointer returned, hence the writable array.
  EXPECT_EQ(CMUtlStrLwr(lower), lower);
  EXPECT_STREQ(lower, "abc-xyz\xC4");  // only A-Z are folded
  char lower2[] = "QRS";
  EXPECT_STREQ(CMUtlStrToLower(lower2), "qrs");
  EXPECT_EQ(CMUtlStrLwr(nullptr), nullptr);

  char rev[] = "abcd";
  EXPECT_STREQ(CMUtlStrRev(rev), "dcba");
  char one[] = "a";
  EXPECT_STREQ(CMUtlStrRev(one), "a");
  EXPECT_EQ(CMUtlStrRev(nullptr), nullptr);

  EXPECT_STREQ(CMUtlSkipBlanks(" \t x y"), "x y");
  EXPECT_STREQ(CMUtlSkipBlanks(""), "");
}

}  // namespace
