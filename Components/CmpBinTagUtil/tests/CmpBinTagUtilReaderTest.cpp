// The tag reader in memory mode: walking, limits, malformed input, contents.
#include <gtest/gtest.h>

#include <cstring>

#include "BTagTestUtil.h"
#include "CmpBinTagUtil.h"

using namespace btagtest;

namespace {

// A message copied into a 4-aligned buffer of exactly its size.
class Message {
 public:
  // An empty byte vector may have a null data pointer, and memcpy must not be given one even for
  // zero bytes, so the copy is skipped then. The size is kept as RTS_UI32 because that is what
  // BTagReaderInit takes in these tests.
  explicit Message(const Bytes& bytes) : buffer_(bytes.size()), size_(static_cast<RTS_UI32>(bytes.size())) {
    if (!bytes.empty()) std::memcpy(buffer_.data(), bytes.data(), bytes.size());
  }
  RTS_UI8* data() { return buffer_.data(); }
  RTS_UI32 size() const { return size_; }

 private:
  Buffer buffer_;
  RTS_UI32 size_;
};

// Varint in exactly n bytes.
Bytes Varint(RTS_UI32 value, RTS_UI32 n) {
  // Each output byte carries seven bits, lowest group first, and every byte but the last has 0x80
  // set as the sign that more follow. Surplus bytes become zero groups: Varint(4, 3) gives 84 80
  // 00. A value that needs more than n groups loses its high bits without notice.
  Bytes out(n);
  RTS_UI64 v = value;
  for (RTS_UI32 i = 0; i < n; ++i) {
    out[i] = static_cast<RTS_UI8>((v & 0x7F) | (i + 1 < n ? 0x80 : 0));
    v >>= 7;
  }
  return out;
}

// A tag with minimal varints and no padding.
Bytes TagBytes(RTS_UI32 id, const Bytes& content) {
  // Counts the seven-bit groups a value needs: 127 gives 1, 128 gives 2. A 32-bit value needs at
  // most five, and the test n < 5 has to come first, since a shift by 35 would exceed the width of
  // the type.
  auto minimal = [](RTS_UI32 v) {
    RTS_UI32 n = 1;
    while (n < 5 && v >> (7 * n)) ++n;
    return n;
  };
  // TagBytes(1, {'A', 0}) gives 01 02 41 00. The content starts right behind the header at
  // whatever offset results, so a caller that wants a following top-level tag must choose sizes
  // that add up to a multiple of 4.
  return Concat(
      {Varint(id, minimal(id)), Varint(static_cast<RTS_UI32>(content.size()), minimal(content.size())), content});
}

// The preset -7 comes back when the reader does not write a status, so a missing write shows up in
// the caller's comparison. EXPECT is used because the fatal ASSERT macros cannot stand in a
// function that returns a value.
RTS_I32 Move(BTAG_READER* r, RTS_RESULT expected = ERR_OK) {
  RTS_I32 status = -7;
  EXPECT_EQ(BTagReaderMoveNext(r, &status), expected);
  return status;
}

TEST(ReaderTest, WalksTheGoldenDataTag) {
  // The id takes one byte and the length 4 is stretched to three bytes (84 80 00), so the content
  // starts at offset 4.
  Message m({0x01, 0x84, 0x80, 0x00, 'A', 'B', 'C', 'D'});
  BTAG_READER r;
  ASSERT_EQ(BTagReaderInit(&r, m.data(), m.size()), ERR_OK);
  // Peeking must not enter the tag: the id query that follows still finds no current tag.
  EXPECT_EQ(BTagReaderPeekNext(&r), BTAG_STATUS_TAG);
  RTS_UI32 id = 0;
  EXPECT_EQ(BTagReaderGetTagId(&r, &id), ERR_BTAG_NO_TAG);
  EXPECT_EQ(Move(&r), BTAG_STATUS_TAG);
  RTS_UI32 len = 0, isData = 0;
  ASSERT_EQ(BTagReaderGetTagId(&r, &id), ERR_OK);
  ASSERT_EQ(BTagReaderGetTagLen(&r, &len), ERR_OK);
  ASSERT_EQ(BTagReaderIsDataTag(&r, &isData), ERR_OK);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(isData, 1u);
  RTS_UI8* content = nullptr;
  ASSERT_EQ(BTagReaderGetContentAligned(&r, &content, &len, BTAG_ALIGN_4, 4), ERR_OK);
  EXPECT_EQ(content, m.data() + 4);  // in place
  // Fetching the content does not leave the tag. Its end is a separate step that the caller has to
  // take with a move.
  EXPECT_EQ(BTagReaderPeekNext(&r), BTAG_STATUS_END_OF_TAG);
  EXPECT_EQ(Move(&r), BTAG_STATUS_END_OF_TAG);
  EXPECT_EQ(BTagReaderPeekNext(&r), BTAG_STATUS_END_OF_DATA);
  EXPECT_EQ(Move(&r), BTAG_STATUS_END_OF_DATA);
  // The end of the data is a lasting state, so moving again reports it once more with ERR_OK.
  EXPECT_EQ(Move(&r), BTAG_STATUS_END_OF_DATA);
}

TEST(ReaderTest, ReadsBackWhatTheWriterWrote) {
  Buffer b(4096);
  BTAG_WRITER w;
  ASSERT_EQ(BTagWriterInit(&w, b.data(), b.size), ERR_OK);
  ASSERT_EQ(BTagWriterAppendTag(&w, 1, BTAG_ALIGN_4, 1, "one", 4), ERR_OK);
  ASSERT_EQ(BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_4, 1), ERR_OK);
  ASSERT_EQ(BTagWriterAppendTag(&w, 2, BTAG_ALIGN_4, 1, Pattern(300).data(), 300), ERR_OK);
  ASSERT_EQ(BTagWriterStartTag(&w, 0x82, BTAG_ALIGN_4, 1), ERR_OK);
  // With content at 2 modulo 4 the header is two bytes, and the two content bytes end on a 4-byte
  // boundary, so this tag needs no fill before its end.
  ASSERT_EQ(BTagWriterStartTag(&w, 3, BTAG_ALIGN_4_2, 1), ERR_OK);
  const RTS_UI16 u16 = 0xBEEF;
  ASSERT_EQ(BTagWriterAppendBlob(&w, &u16, 2), ERR_OK);
  ASSERT_EQ(BTagWriterEndTag(&w, 3), ERR_OK);
  ASSERT_EQ(BTagWriterEndTag(&w, 0x82), ERR_OK);
  ASSERT_EQ(BTagWriterEndTag(&w, 0x81), ERR_OK);
  RTS_UI8* base = nullptr;
  RTS_UI32 size = 0;
  ASSERT_EQ(BTagWriterFinish(&w, &base, &size), ERR_OK);

  std::vector<Tag> tags;
  ASSERT_EQ(Decode(base, size, &tags), ERR_OK);
  // The offsets are given as 0 although the last check finds tag 3 at 2 modulo 4, so the
  // comparison of Tag values cannot depend on them. The content of this tag has four bytes because
  // the NUL of "one" was written too.
  Tag one{1, 0, {'o', 'n', 'e', 0}, {}};
  Tag two{2, 0, Pattern(300), {}};
  Tag three{3, 0, {0xEF, 0xBE}, {}};
  Tag inner{0x82, 0, {}, {three}};
  Tag outer{0x81, 0, {}, {two, inner}};
  EXPECT_EQ(tags, (std::vector<Tag>{one, outer}));
  // The path is 0x81, its second child 0x82, and that one's first child, tag 3.
  EXPECT_EQ(tags[1].children[1].children[0].offset % 4, 2u);
}

// Whatever the bytes claim, the reader stops at the data or parent end with
// the result given for each case and does not move.
TEST(ReaderTest, MalformedHeadersAreRefusedWithoutMoving) {
  // In "child longer than parent" the parent's content spans offsets 4 to 8, while the child's
  // content starts at 6 and claims 8 bytes, so it would end at 14. "Largest length" claims
  // 0xFFFFFFFF bytes from offset 6; a plain 32-bit sum would wrap to 5 and look valid. In
  // "misaligned top-level tag" the first tag takes three bytes, so after its start and end moves
  // the next header would begin at offset 3.
  struct Case {
    const char* what;
    Bytes bytes;
    int moves;  // successful moves before the failing one
    RTS_RESULT result;
  } cases[] = {
      {"length beyond data", {0x01, 0x08, 'A', 'B'}, 0, ERR_BTAG_BUFFER_OVERRUN},
      {"id only", {0x01}, 0, ERR_BTAG_BUFFER_OVERRUN},
      {"length varint cut", {0x01, 0x80}, 0, ERR_BTAG_BUFFER_OVERRUN},
      {"id with a sixth group", {0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x00, 0x00}, 0, ERR_OVERFLOW},
      {"fifth group above 0xF", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0, 0}, 0, ERR_OVERFLOW},
      {"sixth group not zero", {0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0}, 0, ERR_OVERFLOW},
      {"largest length", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0}, 0, ERR_BTAG_BUFFER_OVERRUN},
      {"child longer than parent", {0x81, 0x01, 0x84, 0x00, 0x01, 0x08, 0x00, 0x00}, 1, ERR_BTAG_PARENT_OVERRUN},
      {"child header beyond parent", {0x81, 0x01, 0x81, 0x00, 0x01, 0x00, 0x00, 0x00}, 1, ERR_BTAG_PARENT_OVERRUN},
      {"parent longer than data", {0x81, 0x01, 0x7F, 0x00}, 0, ERR_BTAG_BUFFER_OVERRUN},
      {"misaligned top-level tag", {0x01, 0x01, 'A', 0x01, 0x00, 0, 0, 0}, 2, ERR_BTAG_ALIGNMENT},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Message m(c.bytes);
    BTAG_READER r;
    ASSERT_EQ(BTagReaderInit(&r, m.data(), m.size()), ERR_OK);
    // These moves enter or leave the well-formed tags in front of the bad header; Move expects
    // ERR_OK for each.
    for (int i = 0; i < c.moves; ++i) Move(&r);
    const RTS_UI32 offset = r.ulOffset;
    const RTS_I32 depth = r.iDepth;
    // The value 99 is there to show that a refused move leaves the caller's status variable
    // unwritten, as the offset and depth must stay too.
    RTS_I32 status = 99;
    EXPECT_EQ(BTagReaderMoveNext(&r, &status), c.result);
    EXPECT_EQ(status, 99);
    EXPECT_EQ(r.ulOffset, offset);
    EXPECT_EQ(r.iDepth, depth);
  }
}

TEST(ReaderTest, PaddingGroupsOfZeroAreAccepted) {
  // The length field has seven bytes. Its first group holds 4 and the six others add nothing, so
  // the content begins at offset 8. Groups past the fifth are allowed only while they are zero;
  // the malformed cases above include a sixth group of 1, which overflows.
  Message m({0x01, 0x84, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 1, 2, 3, 4});
  BTAG_READER r;
  ASSERT_EQ(BTagReaderInit(&r, m.data(), m.size()), ERR_OK);
  EXPECT_EQ(Move(&r), BTAG_STATUS_TAG);
  RTS_UI8* content = nullptr;
  RTS_UI32 len = 0;
  ASSERT_EQ(BTagReaderGetContent(&r, &content, &len), ERR_OK);
  EXPECT_EQ(content, m.data() + 8);
  EXPECT_EQ(len, 4u);
}

// BTAG_READER_MAX_LEVELS levels are read; one more is refused with
// ERR_BTAG_NESTING.
TEST(ReaderTest, EleventhLevelIsRefused) {
  // Starts from the empty data tag 01 00 and wraps it once per parent, each wrap adding two id
  // bytes and one length byte. Nine parents give 2 + 27 = 29 bytes, filled up to 32; ten give
  // exactly 32. The fill lies behind the outermost tag and belongs to no length, and the test
  // stops before reading it.
  auto nested = [](int parents) {
    Bytes tag = TagBytes(1, {});
    for (int i = 0; i < parents; ++i) tag = TagBytes(0x81, tag);
    tag.resize((tag.size() + 3) / 4 * 4, 0);
    return tag;
  };
  Message ten(nested(9));
  BTAG_READER r;
  ASSERT_EQ(BTagReaderInit(&r, ten.data(), ten.size()), ERR_OK);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Move(&r), BTAG_STATUS_TAG);
  // The depth counts from 0, so the tenth level is 9.
  EXPECT_EQ(r.iDepth, 9);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Move(&r), BTAG_STATUS_END_OF_TAG);

  Message eleven(nested(10));
  ASSERT_EQ(BTagReaderInit(&r, eleven.data(), eleven.size()), ERR_OK);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Move(&r), BTAG_STATUS_TAG);
  // The refused move leaves the reader on the tenth level. The current tag is therefore still a
  // parent, 0x81, and not the innermost tag with id 1.
  Move(&r, ERR_BTAG_NESTING);
  RTS_UI32 id = 0;
  ASSERT_EQ(BTagReaderGetTagId(&r, &id), ERR_OK);
  EXPECT_EQ(id, 0x81u);
}

TEST(ReaderTest, ContentAccessByKindOfTag) {
  // The parent's length is 8: one child with a four-byte header and four content bytes. Its own
  // header is also four bytes, so its content starts at offset 4.
  Message m(Concat({{0x81, 0x01, 0x88, 0x00}, {0x01, 0x84, 0x80, 0x00, 'a', 'b', 0, 'c'}}));
  BTAG_READER r;
  ASSERT_EQ(BTagReaderInit(&r, m.data(), m.size()), ERR_OK);
  RTS_UI8* content = nullptr;
  RTS_UI32 len = 0;
  // Until the first move there is no current tag, so access to content is refused whatever kind of
  // tag comes first.
  EXPECT_EQ(BTagReaderGetComplexContent(&r, &content, &len), ERR_BTAG_NO_TAG);
  EXPECT_EQ(BTagReaderSkipContent(&r), ERR_BTAG_NO_TAG);
  EXPECT_EQ(Move(&r), BTAG_STATUS_TAG);
  EXPECT_EQ(BTagReaderGetContent(&r, &content, &len), ERR_BTAG_NOT_DATA_TAG);
  char* text = nullptr;
  EXPECT_EQ(BTagReaderGetString(&r, &text, &len, 1), ERR_BTAG_NOT_DATA_TAG);
  ASSERT_EQ(BTagReaderGetComplexContent(&r, &content, &len), ERR_OK);
  EXPECT_EQ(content, m.data() + 4);
  EXPECT_EQ(len, 8u);
  RTS_UI32 isData = 1;
  ASSERT_EQ(BTagReaderIsDataTag(&r, &isData), ERR_OK);
  EXPECT_EQ(isData, 0u);
  // Skipping the parent's content leaves it with the next move.
  ASSERT_EQ(BTagReaderSkipContent(&r), ERR_OK);
  EXPECT_EQ(BTagReaderPeekNext(&r), BTAG_STATUS_END_OF_TAG);
  EXPECT_EQ(Move(&r), BTAG_STATUS_END_OF_TAG);
  EXPECT_EQ(Move(&r), BTAG_STATUS_END_OF_DATA);
}

TEST(ReaderTest, StringsUpToTheFirstNul) {
  // The size includes the NUL: "ab" reports 3 and the byte behind the NUL is not counted. With
  // terminate set and no NUL present, the last byte gives way to one, so abcd becomes "abc" with
  // size 4. Empty content reports 0, yet the pointer must still lead to a readable empty string.
  struct Case {
    Bytes content;
    RTS_UI32 terminate;
    const char* text;
    RTS_UI32 size;
  } cases[] = {
      {{'a', 'b', 0, 'c'}, 0, "ab", 3},
      {{'a', 'b', 'c', 'd'}, 1, "abc", 4},
      {{}, 1, "", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The first length byte is 0x80 plus the size, which works for sizes below 128. Two more bytes
    // pad the field so that the content starts at offset 4.
    Message m(Concat({{0x01, static_cast<RTS_UI8>(0x80 | c.content.size()), 0x80, 0x00}, c.content}));
    BTAG_READER r;
    ASSERT_EQ(BTagReaderInit(&r, m.data(), m.size()), ERR_OK);
    Move(&r);
    char* text = nullptr;
    RTS_UI32 size = 99;
    ASSERT_EQ(BTagReaderGetString(&r, &text, &size, c.terminate), ERR_OK);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(size, c.size);
  }
  // Without terminate a text without NUL is handed over as it is.
  Message m({0x01, 0x84, 0x80, 0x00, 'w', 'x', 'y', 'z'});
  BTAG_READER r;
  ASSERT_EQ(BTagReaderInit(&r, m.data(), m.size()), ERR_OK);
  Move(&r);
  char* text = nullptr;
  RTS_UI32 size = 0;
  ASSERT_EQ(BTagReaderGetString(&r, &text, &size, 0), ERR_OK);
  // The string is built from pointer and size because nothing terminates it; a C string comparison
  // would read past the end of the message.
  EXPECT_EQ(std::string(text, size), "wxyz");
}

TEST(ReaderTest, CheckContentAlignmentAndSize) {
  // The array itself is aligned, so the offset in each case alone decides the remainder of the
  // address modulo 4.
  alignas(8) RTS_UI8 data[16] = {};
  // The minimum is a lower bound: size 4 fails against 5, and 0 demands nothing. Two bytes at
  // offset 2 pass for BTAG_ALIGN_4_2 because they start at 2 modulo 4 and end on a boundary; the
  // same bytes fail for BTAG_ALIGN_4 because of their start.
  struct Case {
    RTS_UI32 offset, size, alignment, minimum;
    RTS_RESULT result;
  } cases[] = {
      {0, 4, BTAG_ALIGN_4, 4, ERR_OK},
      {0, 4, BTAG_ALIGN_4, 5, ERR_BTAG_CONTENT_SIZE},
      {2, 2, BTAG_ALIGN_4_2, 2, ERR_OK},
      {2, 2, BTAG_ALIGN_4, 0, ERR_BTAG_ALIGNMENT},
      {0, 3, BTAG_ALIGN_4, 0, ERR_BTAG_ALIGNMENT},  // does not end 4-aligned
      {1, 3, BTAG_ALIGN_ANY, 3, ERR_OK},
      {1, 3, BTAG_ALIGN_ANY, 4, ERR_BTAG_CONTENT_SIZE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BTagReaderCheckContent(data + c.offset, c.size, c.alignment, c.minimum), c.result)
        << c.offset << " " << c.size << " " << std::hex << c.alignment;
  }
}

TEST(ReaderTest, SavePointReturnsToTheSameTag) {
  // Each tag takes four bytes, so the second starts at offset 4 as a top-level tag must.
  Message m(Concat({TagBytes(1, {1, 2}), TagBytes(2, {3, 4})}));
  BTAG_READER r;
  ASSERT_EQ(BTagReaderInit(&r, m.data(), m.size()), ERR_OK);
  BTAG_READER_SAVEPOINT sp;
  ASSERT_EQ(BTagReaderCreateSavePoint(&r, &sp), ERR_OK);
  // Three moves: into tag 1, out of it, and into tag 2.
  Move(&r);
  Move(&r);
  Move(&r);
  RTS_UI32 id = 0;
  ASSERT_EQ(BTagReaderGetTagId(&r, &id), ERR_OK);
  EXPECT_EQ(id, 2u);
  BTAG_READER_SAVEPOINT later;
  ASSERT_EQ(BTagReaderCreateSavePoint(&r, &later), ERR_OK);
  ASSERT_EQ(BTagReaderRestoreSavePoint(&r, &sp), ERR_OK);
  EXPECT_EQ(Move(&r), BTAG_STATUS_TAG);
  ASSERT_EQ(BTagReaderGetTagId(&r, &id), ERR_OK);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(BTagReaderRestoreSavePoint(&r, &later), ERR_PARAMETER);  // ahead of the reader
  BTAG_READER_SAVEPOINT broken = sp;
  broken.iDepth = 0;
  broken.tags[0] = {1, 1000, 0};  // claims more than the data
  // Puts the reader at the end of the eight bytes, so the save point does not lie ahead of it.
  // What remains to refuse is the tag entry that claims 1000.
  r.ulOffset = 8;
  EXPECT_EQ(BTagReaderRestoreSavePoint(&r, &broken), ERR_PARAMETER);
}

// The data-tag walk: A, P{B, Q{C}, D}, E.
class TagContentWalk : public ::testing::Test {
 protected:
  // P starts at offset 4 with a three-byte header. B takes 4 bytes, Q 7 and D 6, so P ends at 24.
  // The extra zeros in D are what bring E to a 4-byte boundary at the top level.
  TagContentWalk()
      : m_(Concat({TagBytes(1, {'A', 0}),
                   TagBytes(0x81, Concat({TagBytes(2, {'B', 0}), TagBytes(0x82, TagBytes(3, {'C', 0})),
                                          TagBytes(4, {'D', 0, 0, 0})})),
                   TagBytes(5, {'E', 0})})) {
    BTagReaderInit(&r_, m_.data(), m_.size());
  }
  // Gives "parent:id:text" for a tag found and "result n" otherwise. The parent is printed as
  // signed so that BTAG_NO_PARENT reads as -1, and the content is printed as a C string, which
  // requires every tag in the message to end with a NUL.
  std::string Walk(bool first) {
    RTS_UI32 parent = 0, id = 0, size = 0;
    RTS_RESULT result = 77;
    RTS_UI8* content = first ? BTagReaderGetFirstTagContent(&r_, &parent, &id, &size, &result)
                             : BTagReaderGetNextTagContent(&r_, &parent, &id, &size, &result);
    if (content == nullptr) return "result " + std::to_string(result);
    EXPECT_EQ(result, ERR_OK);
    return std::to_string(static_cast<RTS_I32>(parent)) + ":" + std::to_string(id) + ":" +
           reinterpret_cast<char*>(content);
  }
  // Declared before the reader because the reader works on this message's bytes, which must
  // therefore live at least as long.
  Message m_;
  BTAG_READER r_;
};

TEST_F(TagContentWalk, NextWalksEveryDataTagEnteringParents) {
  // The parent tag P is 0x81 and Q 0x82; -1 is BTAG_NO_PARENT, the top level.
  EXPECT_EQ(Walk(true), "-1:1:A");
  EXPECT_EQ(Walk(false), "129:2:B");
  EXPECT_EQ(Walk(false), "130:3:C");
  EXPECT_EQ(Walk(false), "129:4:D");
  EXPECT_EQ(Walk(false), "-1:5:E");
  // Result 16 is ERR_NO_OBJECT: nothing follows E.
  EXPECT_EQ(Walk(false), "result 16");
}

TEST_F(TagContentWalk, FirstStaysOnItsLevel) {
  EXPECT_EQ(Walk(true), "-1:1:A");
  EXPECT_EQ(Walk(true), "129:2:B");    // enters P
  EXPECT_EQ(Walk(true), "130:3:C");    // enters Q, inside P
  EXPECT_EQ(Walk(true), "result 16");  // ERR_NO_OBJECT: Q has nothing more
  // After the First variant stopped at the end of Q, the Next variant leaves Q and goes on with
  // its sibling D inside P.
  EXPECT_EQ(Walk(false), "129:4:D");
}

TEST(ReaderTest, NullArguments) {
  BTAG_READER r;
  EXPECT_EQ(BTagReaderInit(nullptr, nullptr, 0), ERR_PARAMETER);
  EXPECT_EQ(BTagReaderInit(&r, nullptr, 4), ERR_PARAMETER);
  // A null pointer is accepted together with size 0 and acts as an empty message; with size 4 it
  // is refused.
  ASSERT_EQ(BTagReaderInit(&r, nullptr, 0), ERR_OK);
  EXPECT_EQ(Move(&r), BTAG_STATUS_END_OF_DATA);
  EXPECT_EQ(BTagReaderMoveNext(nullptr, nullptr), ERR_PARAMETER);
  EXPECT_EQ(BTagReaderPeekNext(nullptr), BTAG_STATUS_END_OF_DATA);
  RTS_RESULT result = 0;
  // With a null reader the function still reports its error through the result pointer, and the
  // other outputs may be null as well.
  EXPECT_EQ(BTagReaderGetNextTagContent(nullptr, nullptr, nullptr, nullptr, &result), nullptr);
  EXPECT_EQ(result, ERR_PARAMETER);
}

}  // namespace
