// Growable string, memory copies, splitting and binary search of CMUtils.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CMUtils.h"

namespace {

// Checks the growable string, the bounded memory copies, the splitter, the binary search and the
// out-of-memory wrapper. A CMUTL_STRING is initialised first, then copied to, appended to or
// reserved, and released by CMUtlStringExit at the end; the tests read its flags and capacity
// directly to see whether the text lies inline or on the heap. The splitter cuts the caller's text
// in place, so each of its cases starts from a fresh writable array. Refused calls are checked for
// their result code and, in places, for leaving the data alone.
const char kCmp[] = "CMUtilsTest";

TEST(CMUtilsString, InlineUntilTheTextNeedsTheHeap) {
  CMUTL_STRING s;
  ASSERT_EQ(CMUtlStringInit(&s, kCmp, "short"), ERR_OK);
  EXPECT_EQ(s.ulFlags, CMUTL_STRING_FLAG_INLINE | CMUTL_STRING_FLAG_INITIALISED);
  // The capacity counts the terminator, so 31 characters are the most that stay inline.
  EXPECT_EQ(s.ulCapacity, 32u);
  EXPECT_STREQ(CMUtlStringGetText(&s), "short");
  EXPECT_EQ(CMUtlStringGetText(&s), s.buffer.szInline);

  const std::string longText(40, 'x');
  ASSERT_EQ(CMUtlStringCpy(&s, longText.c_str()), ERR_OK);
  EXPECT_EQ(s.ulFlags, CMUTL_STRING_FLAG_HEAP | CMUTL_STRING_FLAG_INITIALISED);
  // The heap buffer gets just what the text needs, 40 + 1 bytes, with no reserve for growth;
  // appending two characters makes it 43.
  EXPECT_EQ(s.ulCapacity, 41u);
  EXPECT_EQ(CMUtlStringGetText(&s), s.buffer.pszHeap);
  EXPECT_EQ(CMUtlStringGetText(&s), longText);

  ASSERT_EQ(CMUtlStringCat(&s, "yz"), ERR_OK);
  EXPECT_EQ(CMUtlStringGetText(&s), longText + "yz");
  EXPECT_EQ(s.ulCapacity, 43u);

  EXPECT_EQ(CMUtlStringExit(&s), ERR_OK);
  // Flags and capacity at zero mark the string as no longer initialised.
  EXPECT_EQ(s.ulFlags, 0u);
  EXPECT_EQ(s.ulCapacity, 0u);
}

TEST(CMUtilsString, InitFormsAndReserve) {
  CMUTL_STRING s;
  const std::string exact(31, 'a');  // 32 bytes with the terminator still fit inline
  ASSERT_EQ(CMUtlStringInit(&s, kCmp, exact.c_str()), ERR_OK);
  EXPECT_TRUE(s.ulFlags & CMUTL_STRING_FLAG_INLINE);
  CMUtlStringExit(&s);

  // The last argument forces the heap even for a text that would fit inline.
  ASSERT_EQ(CMUtlStringInit2(&s, kCmp, "abc", 1), ERR_OK);
  EXPECT_EQ(s.ulFlags, CMUTL_STRING_FLAG_HEAP | CMUTL_STRING_FLAG_INITIALISED);
  EXPECT_EQ(s.ulCapacity, 4u);
  EXPECT_STREQ(CMUtlStringGetText(&s), "abc");
  // Reserve counts bytes, not characters, and carries the present text over to the new buffer.
  ASSERT_EQ(CMUtlStringReserve(&s, 100), ERR_OK);
  EXPECT_EQ(s.ulCapacity, 100u);
  EXPECT_STREQ(CMUtlStringGetText(&s), "abc");
  ASSERT_EQ(CMUtlStringReserve(&s, 10), ERR_OK);  // never shrinks
  EXPECT_EQ(s.ulCapacity, 100u);
  CMUtlStringExit(&s);

  ASSERT_EQ(CMUtlStringInit2(&s, kCmp, nullptr, 1), ERR_OK);  // forced heap without text
  EXPECT_STREQ(CMUtlStringGetText(&s), "");
  CMUtlStringExit(&s);

  // A null text is accepted and gives an empty string, whereas a null string object is refused.
  ASSERT_EQ(CMUtlStringInit(&s, kCmp, nullptr), ERR_OK);
  EXPECT_STREQ(CMUtlStringGetText(&s), "");
  ASSERT_EQ(CMUtlStringReserve(&s, 64), ERR_OK);  // inline to heap
  EXPECT_EQ(s.ulFlags, CMUTL_STRING_FLAG_HEAP | CMUTL_STRING_FLAG_INITIALISED);
  CMUtlStringExit(&s);

  EXPECT_EQ(CMUtlStringInit(nullptr, kCmp, "a"), ERR_PARAMETER);
  EXPECT_EQ(CMUtlStringExit(nullptr), ERR_PARAMETER);
  EXPECT_EQ(CMUtlStringReserve(nullptr, 4), ERR_PARAMETER);
  EXPECT_EQ(CMUtlStringCpy(nullptr, "a"), ERR_PARAMETER);
  EXPECT_EQ(CMUtlStringCat(nullptr, "a"), ERR_PARAMETER);
  EXPECT_EQ(CMUtlStringNCpy(nullptr, "a", 1), ERR_PARAMETER);
}

TEST(CMUtilsString, NCpyStopsAfterMaxAndCatOfItselfGrows) {
  CMUTL_STRING s;
  ASSERT_EQ(CMUtlStringInit(&s, kCmp, "previous text"), ERR_OK);
  // The three characters replace a longer text, so the terminator has to follow them directly or
  // the old tail would show.
  EXPECT_EQ(CMUtlStringNCpy(&s, "abcdefgh", 3), ERR_OK);
  EXPECT_STREQ(CMUtlStringGetText(&s), "abc");
  const std::string longText(50, 'q');
  EXPECT_EQ(CMUtlStringNCpy(&s, longText.c_str(), 40), ERR_OK);
  EXPECT_EQ(CMUtlStringGetText(&s), std::string(40, 'q'));
  // Sized by the limit of 40 and the terminator, not by the 50 characters of the source.
  EXPECT_EQ(s.ulCapacity, 41u);

  // Appending its own text while growing: the old buffer is freed on the way.
  ASSERT_EQ(CMUtlStringCpy(&s, "abcdefghijklmnopqrstuvwxyz"), ERR_OK);
  // 52 characters and the terminator exceed the 41 bytes at hand, so the source text moves while
  // it is being appended.
  ASSERT_EQ(CMUtlStringCat(&s, CMUtlStringGetText(&s)), ERR_OK);
  // Offset 50 of the 52 characters is the final "yz", a source that starts inside the buffer
  // rather than at its beginning.
  ASSERT_EQ(CMUtlStringCat(&s, CMUtlStringGetText(&s) + 50), ERR_OK);
  EXPECT_STREQ(CMUtlStringGetText(&s), "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzyz");
  CMUtlStringExit(&s);
}

TEST(CMUtilsMem, CopiesAndBounds) {
  std::vector<RTS_UI8> src(100);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<RTS_UI8>(i);
  // Eight destination offsets against a source at offset 1 cover every alignment of the two within
  // eight bytes.
  for (size_t offset = 0; offset < 8; ++offset) {
    std::vector<RTS_UI8> dest(100, 0xEE);
    EXPECT_EQ(CMUtlMemCpy(dest.data() + offset, src.data() + 1, 37), dest.data() + offset);
    EXPECT_EQ(std::memcmp(dest.data() + offset, src.data() + 1, 37), 0);
    // The byte right after the copy must keep its fill value.
    EXPECT_EQ(dest[offset + 37], 0xEE);
  }

  RTS_UI8 dest[8] = {};
  // A copy that is too long is refused as a whole, not cut to the room as the string copies are.
  EXPECT_EQ(CMUtlSafeMemCpy(dest, 8, src.data(), 9), ERR_PARAMETER);
  EXPECT_EQ(dest[0], 0);
  EXPECT_EQ(CMUtlSafeMemCpy(dest, 8, src.data() + 1, 8), ERR_OK);
  // The source starts at value 1, so the eighth byte is 8.
  EXPECT_EQ(dest[7], 8);
  EXPECT_EQ(CMUtlSafeMemCpy(nullptr, 8, src.data(), 1), ERR_PARAMETER);
  EXPECT_EQ(CMUtlSafeMemCpy(dest, 8, nullptr, 1), ERR_PARAMETER);
  EXPECT_EQ(CMUtlSafeMemCpy(dest, 8, src.data(), 0), ERR_OK);

  char overlap[] = "abcdefgh";
  // "abcde" moves two places up onto itself. A plain forward copy would overwrite "c" before
  // reading it; the right outcome is "ab", "abcde" and the untouched "h".
  EXPECT_EQ(CMUtlSafeMemMove(overlap + 2, 6, overlap, 5), ERR_OK);
  EXPECT_STREQ(overlap, "ababcdeh");
  EXPECT_EQ(CMUtlSafeMemMove(overlap, 4, overlap + 1, 5), ERR_PARAMETER);
  EXPECT_EQ(CMUtlSafeMemMove(nullptr, 4, overlap, 1), ERR_PARAMETER);
}

TEST(CMUtilsStrSplit, TokensTrimmedAndCounted) {
  char text[] = "  a, b ,,c ,  ";
  char* tokens[10] = {};
  // Goes in as the number of token slots and comes back as the number of tokens found.
  RTS_UI32 count = 10;
  ASSERT_EQ(CMUtlStrSplit(text, tokens, &count, ","), ERR_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_STREQ(tokens[0], "a");
  // Blanks before a token are skipped, but those before a separator stay part of it.
  EXPECT_STREQ(tokens[1], "b ");
  EXPECT_STREQ(tokens[2], "c ");
  EXPECT_EQ(tokens[3], nullptr);

  char counted[] = "  a, b ,,c ,  ";
  // With this value no token array is needed, and the separators inside the text are left
  // standing.
  count = CMUTL_STRSPLIT_COUNT_ONLY;
  ASSERT_EQ(CMUtlStrSplit(counted, nullptr, &count, ","), ERR_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_STREQ(counted, "  a, b ,,c ");  // the end is trimmed in count-only mode as well

  char limited[] = "a,b,c";
  count = 2;
  ASSERT_EQ(CMUtlStrSplit(limited, tokens, &count, ","), ERR_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_STREQ(tokens[0], "a");
  EXPECT_STREQ(tokens[1], "b,c");  // the last allowed token keeps the rest

  // A null separator splits at blanks, and a run of them counts as one.
  char blanks[] = "  one two   three ";
  count = 10;
  ASSERT_EQ(CMUtlStrSplit(blanks, tokens, &count, nullptr), ERR_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_STREQ(tokens[0], "one");
  EXPECT_STREQ(tokens[1], "two");
  EXPECT_STREQ(tokens[2], "three");

  char empties[] = "x, ,y";
  count = 10;
  ASSERT_EQ(CMUtlStrSplit(empties, tokens, &count, ","), ERR_OK);
  ASSERT_EQ(count, 2u);  // only non-empty tokens count
  EXPECT_STREQ(tokens[0], "x");
  EXPECT_STREQ(tokens[1], "y");
}

TEST(CMUtilsStrSplit, EmptyInputAndBadArguments) {
  char empty[] = "";
  char* tokens[4];
  RTS_UI32 count = 4;
  EXPECT_EQ(CMUtlStrSplit(empty, tokens, &count, ","), ERR_OK);
  EXPECT_EQ(count, 0u);
  char text[] = "a,b";
  // With no slots the call succeeds, finds nothing and leaves the text unsplit.
  count = 0;
  EXPECT_EQ(CMUtlStrSplit(text, tokens, &count, ","), ERR_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_STREQ(text, "a,b");

  count = 4;
  EXPECT_EQ(CMUtlStrSplit(nullptr, tokens, &count, ","), ERR_PARAMETER);
  EXPECT_EQ(CMUtlStrSplit(text, tokens, nullptr, ","), ERR_PARAMETER);
  // The separator has to be exactly one character; both a longer and an empty one are refused.
  EXPECT_EQ(CMUtlStrSplit(text, tokens, &count, ",;"), ERR_PARAMETER);
  EXPECT_EQ(CMUtlStrSplit(text, tokens, &count, ""), ERR_PARAMETER);
  // A null token array is accepted only together with the count-only value.
  EXPECT_EQ(CMUtlStrSplit(text, nullptr, &count, ","), ERR_PARAMETER);
  EXPECT_STREQ(text, "a,b");
}

struct Row {
  RTS_UI32 value;
  // The search needs the rows in ascending order of this field; it lies at offset 4, so the offset
  // handed over matters.
  RTS_UI32 key;
};

TEST(CMUtilsBinarySearch, FindsKeysWithinTheTableOnly) {
  // Exactly three rows on the heap, so a read past the last one is caught.
  auto table = std::make_unique<Row[]>(3);
  table[0] = {100, 10};
  table[1] = {200, 20};
  table[2] = {300, 30};
  // The table's size is given in bytes, not in rows.
  const size_t size = 3 * sizeof(Row);
  struct Case {
    RTS_UI32 first;
    RTS_UI32 key;
    // Counted from the start of the table, even when the search begins at a later row.
    RTS_I32 index;
    RTS_RESULT result;
  };
  // Key 20 is in row 1, but a search from row 2 must not find it, and a start beyond the table
  // finds nothing.
  const Case cases[] = {{0, 10, 0, ERR_OK},         {0, 20, 1, ERR_OK},        {0, 30, 2, ERR_OK},
                        {0, 40, -1, ERR_NO_OBJECT}, {0, 5, -1, ERR_NO_OBJECT}, {0, 25, -1, ERR_NO_OBJECT},
                        {2, 20, -1, ERR_NO_OBJECT}, {2, 30, 2, ERR_OK},        {7, 30, -1, ERR_NO_OBJECT}};
  for (const auto& c : cases) {
    RTS_RESULT result = 99;
    EXPECT_EQ(CMUtlBinarySearch(table.get(), size, sizeof(Row), offsetof(Row, key), c.first, c.key, &result), c.index)
        << "key " << c.key << " from " << c.first;
    EXPECT_EQ(result, c.result);
  }
  struct Bad {
    const void* table;
    size_t tableSize;
    size_t entrySize;
    size_t keyOffset;
  };
  // Rows are 8 bytes: a 4-byte key at offset 5 would end at 9. An entry size of zero or above the
  // whole table is refused as well.
  const Bad bad[] = {{nullptr, size, 8, 4},
                     {table.get(), size, 0, 0},
                     {table.get(), size, size + 1, 4},
                     {table.get(), size, 8, 8},
                     {table.get(), size, 8, 5}};  // key would reach past the entry
  for (const auto& b : bad) {
    RTS_RESULT result = 99;
    EXPECT_EQ(CMUtlBinarySearch(b.table, b.tableSize, b.entrySize, b.keyOffset, 0, 20, &result), -1);
    EXPECT_EQ(result, ERR_PARAMETER);
  }
}

// Work that runs out of memory answers the failure of its function instead
// of throwing; any other answer passes unchanged.
TEST(CMUtilsCatchNoMemory, BadAllocAnswersTheFailureAndOtherAnswersPass) {
  // The return type is spelled out because a lambda that only throws would otherwise return void
  // and be taken for a callback without an answer.
  const auto outOfMemory = []() -> RTS_RESULT { throw std::bad_alloc(); };
  EXPECT_EQ(CMUtlCatchNoMemory(outOfMemory), static_cast<RTS_RESULT>(ERR_NO_MEMORY));
  EXPECT_EQ(CMUtlCatchNoMemory([] { return ERR_BUFFERSIZE; }), static_cast<RTS_RESULT>(ERR_BUFFERSIZE));

  // A function with another answer names it: an access check denies.
  EXPECT_EQ(CMUtlCatchNoMemory<RTS_RESULT>(0, outOfMemory), 0u);
  EXPECT_EQ(CMUtlCatchNoMemory<RTS_RESULT>(0, [] { return 1; }), 1u);
  int handle = 0;
  EXPECT_EQ(CMUtlCatchNoMemory<int*>(nullptr, []() -> int* { throw std::bad_alloc(); }), nullptr);
  EXPECT_EQ(CMUtlCatchNoMemory<int*>(nullptr, [&] { return &handle; }), &handle);

  // A callback without an answer ends where memory ran out; nothing leaves it.
  bool reached = false;
  CMUtlCatchNoMemory([&] {
    reached = true;
    throw std::bad_alloc();
  });
  // Shows that the callback did run up to the throw, so the quiet return isn't due to its being
  // skipped.
  EXPECT_TRUE(reached);
}

}  // namespace
