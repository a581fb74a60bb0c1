// The tag writer in memory mode: exact bytes, growing length fields,
// alignment, limits, save points and the service header.
#include <gtest/gtest.h>

#include <cstring>

#include "BTagTestUtil.h"
#include "CmpBinTagUtil.h"

using namespace btagtest;

namespace {

class WriterTest : public ::testing::Test {
 protected:
  // The first 20 bytes of the buffer are reserved for a service header, so the capacity for tags
  // is size less 20. Tests that depend on the limit write their sizes as 20 + n for that reason.
  // Calling this again starts over with a fresh buffer and a cleared writer.
  void Init(RTS_UI32 size = 1024) {
    buffer_ = Buffer(size);
    ASSERT_EQ(BTagWriterInit(&w_, buffer_.data(), size), ERR_OK);
  }
  Bytes Out() { return Written(w_, buffer_.data()); }
  // Writes a complete data tag. The fill is needed because a tag may only end on a 4-byte
  // boundary; it counts as content, so three bytes of input give a tag of length 4.
  void Data(RTS_UI32 id, const Bytes& content, RTS_UI32 alignment = BTAG_ALIGN_4, RTS_UI32 minLen = 1) {
    ASSERT_EQ(BTagWriterStartTag(&w_, id, alignment, minLen), ERR_OK);
    ASSERT_EQ(BTagWriterAppendBlob(&w_, content.data(), static_cast<RTS_UI32>(content.size())), ERR_OK);
    ASSERT_EQ(BTagWriterAppendFillBytes(&w_, 0, BTAG_ALIGN_4), ERR_OK);
    ASSERT_EQ(BTagWriterEndTag(&w_, id), ERR_OK);
  }

  Buffer buffer_{1024};
  BTAG_WRITER w_{};
};

TEST_F(WriterTest, DataTagWithFourBytesIsPaddedHeaderThenContent) {
  Init();
  ASSERT_EQ(BTagWriterStartTag(&w_, 1, BTAG_ALIGN_4, 1), ERR_OK);
  ASSERT_EQ(BTagWriterAppendBlob(&w_, "ABCD", 4), ERR_OK);
  ASSERT_EQ(BTagWriterEndTag(&w_, 1), ERR_OK);
  // The length 4 is spread over three bytes so that id and length together fill four bytes.
  EXPECT_EQ(Hex(Out()), "01 84 80 00 41 42 43 44");
  RTS_UI8* base = nullptr;
  RTS_UI32 size = 0;
  ASSERT_EQ(BTagWriterFinish(&w_, &base, &size), ERR_OK);
  // Without a service the result starts at the beginning of the buffer, not behind the reserved
  // header space.
  EXPECT_EQ(base, buffer_.data());
  EXPECT_EQ(size, 8u);
}

// Empty tags: the header is the id, then the length field padded so that the
// content starts at the wanted offset modulo 4.
TEST_F(WriterTest, HeaderLayoutsForIdsAlignmentsAndReservedBytes) {
  // The length field starts with minLen bytes and is widened until the content offset fits. With
  // id 4 and four reserved bytes the header has 5 bytes, so it goes on to 8 and the field has 7.
  // With remainder 1, id 5 plus one length byte gives 2, and the next offset of that kind is 5.
  // The largest id alone takes 5 bytes, and three length bytes complete 8.
  struct Case {
    RTS_UI32 id, alignment, minLen;
    const char* header;
  } cases[] = {
      {1, BTAG_ALIGN_4, 1, "01 80 80 00"},
      {1, BTAG_ALIGN_4, 0, "01 80 80 00"},
      {2, BTAG_ALIGN_4_2, 1, "02 00"},
      {3, BTAG_ALIGN_4, 3, "03 80 80 00"},
      {4, BTAG_ALIGN_4, 4, "04 80 80 80 80 80 80 00"},
      {5, BTAG_ALIGNMENT(1, 4), 1, "05 80 80 80 00"},
      {6, BTAG_ALIGNMENT(3, 4), 1, "06 80 00"},
      {0x81, BTAG_ALIGN_4, 1, "81 01 80 00"},
      {0x4000, BTAG_ALIGN_4, 1, "80 80 01 00"},
      {0xFFFFFFFF, BTAG_ALIGN_4, 1, "FF FF FF FF 0F 80 80 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Init();
    ASSERT_EQ(BTagWriterStartTag(&w_, c.id, c.alignment, c.minLen), ERR_OK);
    EXPECT_EQ(Hex(Out()), c.header);
    // The upper 16 bits of an alignment value hold the wanted remainder, the lower ones the
    // modulus.
    EXPECT_EQ(w_.ulPos % 4, c.alignment >> 16);
  }
}

TEST_F(WriterTest, U16FieldAtTwoModuloFour) {
  Init();
  ASSERT_EQ(BTagWriterStartTag(&w_, 2, BTAG_ALIGN_4_2, 0), ERR_OK);
  RTS_UI8* raw = nullptr;
  // Reserves two bytes that the caller fills in directly. They should be filled before the next
  // writer call, since a growing length field moves the content and would leave this pointer at
  // the wrong place.
  ASSERT_EQ(BTagWriterAppendRaw(&w_, &raw, 2), ERR_OK);
  EXPECT_EQ(reinterpret_cast<RTS_UINTPTR>(raw) % 4, 2u);
  const RTS_UI16 value = 0x1234;
  std::memcpy(raw, &value, 2);
  ASSERT_EQ(BTagWriterEndTag(&w_, 2), ERR_OK);
  EXPECT_EQ(Hex(Out()), "02 02 34 12");
}

// A one-byte length field that must hold more than 127 grows by 4 bytes; the
// content moves with it and keeps its offset modulo 4, and so do the
// enclosing parent and the tags after it.
TEST_F(WriterTest, LengthFieldsGrowInPlaceAndKeepAlignment) {
  Init(2048);
  const RTS_UI32 parent = 0x4080;  // three-byte id: the parent's field has one byte
  ASSERT_EQ(BTagWriterStartTag(&w_, parent, BTAG_ALIGN_4, 1), ERR_OK);
  ASSERT_EQ(BTagWriterStartTag(&w_, 2, BTAG_ALIGN_4_2, 1), ERR_OK);
  // The content starts at 2 modulo 4, so 206 bytes end on a boundary and the tag can be closed
  // without fill.
  const Bytes content = Pattern(206);
  // One byte at a time, so the growth happens in the middle of the content.
  for (RTS_UI8 byte : content) ASSERT_EQ(BTagWriterAppendBlob(&w_, &byte, 1), ERR_OK);
  ASSERT_EQ(BTagWriterEndTag(&w_, 2), ERR_OK);
  ASSERT_EQ(BTagWriterEndTag(&w_, parent), ERR_OK);
  Data(3, {0xAA, 0xBB, 0xCC, 0xDD});

  // Each of the two headers grew by 4 bytes, the parent's from 4 to 8 and the child's from 2 to 6,
  // so the content moved from offset 6 to 14. D4 81 reads as 0x54 + 128 = 212 and CE 81 as 0x4E +
  // 128 = 206; the zero groups behind them are padding.
  const Bytes out = Out();
  // Parent: id, length 212 (6 + 206) in 5 bytes; child: id, 206 in 5 bytes.
  EXPECT_EQ(Hex(Bytes(out.begin(), out.begin() + 14)), "80 81 01 D4 81 80 80 00 02 CE 81 80 80 00");
  // The content must arrive whole, including the bytes written before the growth moved them.
  EXPECT_EQ(Bytes(out.begin() + 14, out.begin() + 220), content);
  EXPECT_EQ(Hex(Bytes(out.begin() + 220, out.end())), "03 84 80 00 AA BB CC DD");

  std::vector<Tag> tags;
  Bytes copy = out;
  ASSERT_EQ(Decode(copy.data(), static_cast<RTS_UI32>(copy.size()), &tags), ERR_OK);
  ASSERT_EQ(tags.size(), 2u);
  ASSERT_EQ(tags[0].children.size(), 1u);
  EXPECT_EQ(tags[0].offset % 4, 0u);
  EXPECT_EQ(tags[0].children[0].offset % 4, 2u);
  EXPECT_EQ(tags[0].children[0].content, content);
}

// A field with padding holds more than its reserved byte count: the header
// of a 4-aligned tag with id 1 stays 4 bytes up to 0x1FFFFF bytes.
TEST_F(WriterTest, PaddedLengthFieldDoesNotGrowEarly) {
  Init(1024);
  Data(1, Pattern(200));
  const Bytes out = Out();
  // C8 81 reads as 0x48 + 128 = 200. Only one byte was reserved, but the alignment had already
  // widened the field to three, and three groups of seven bits are room enough.
  EXPECT_EQ(Hex(Bytes(out.begin(), out.begin() + 4)), "01 C8 81 00");
}

TEST_F(WriterTest, NestingAndPlacementLimits) {
  Init();
  // The ids are parents, recognisable by the bit 0x80, because a data tag would not accept another
  // tag inside it.
  for (RTS_UI32 i = 0; i < BTAG_WRITER_MAX_OPEN_TAGS; ++i)
    ASSERT_EQ(BTagWriterStartTag(&w_, 0x81 + i, BTAG_ALIGN_4, 1), ERR_OK);
  EXPECT_EQ(BTagWriterStartTag(&w_, 0x90, BTAG_ALIGN_4, 1), ERR_BTAG_NESTING);
  EXPECT_EQ(BTagWriterStartTag(&w_, 1, BTAG_ALIGN_4, 1), ERR_BTAG_NESTING);

  Init();
  ASSERT_EQ(BTagWriterStartTag(&w_, 1, BTAG_ALIGN_4, 1), ERR_OK);
  EXPECT_EQ(BTagWriterStartTag(&w_, 2, BTAG_ALIGN_4, 1), ERR_BTAG_IN_DATA_TAG);

  Init();
  // Refused in turn are a missing modulus, a modulus of 8, a remainder not below its modulus, and
  // a parent whose content would not start at 0 modulo 4. The last call reserves six length bytes.
  EXPECT_EQ(BTagWriterStartTag(&w_, 1, 0, 1), ERR_BTAG_ALIGNMENT);
  EXPECT_EQ(BTagWriterStartTag(&w_, 1, BTAG_ALIGNMENT(0, 8), 1), ERR_BTAG_ALIGNMENT);
  EXPECT_EQ(BTagWriterStartTag(&w_, 1, BTAG_ALIGNMENT(4, 4), 1), ERR_BTAG_ALIGNMENT);
  EXPECT_EQ(BTagWriterStartTag(&w_, 0x81, BTAG_ALIGN_4_2, 1), ERR_BTAG_ALIGNMENT);
  EXPECT_EQ(BTagWriterStartTag(&w_, 1, BTAG_ALIGN_4, 6), ERR_PARAMETER);
  // None of the refused starts may leave a partial header behind.
  EXPECT_EQ(w_.ulPos, 0u);
}

TEST_F(WriterTest, EndTagMisuseIsRefusedWithAssertion) {
  Init();
  testing::internal::CaptureStdout();
  EXPECT_EQ(BTagWriterEndTag(&w_, 1), ERR_BTAG_NO_TAG);
  ASSERT_EQ(BTagWriterStartTag(&w_, 1, BTAG_ALIGN_4, 1), ERR_OK);
  // The id passed must be that of the innermost open tag, which catches starts and ends that do
  // not pair up.
  EXPECT_EQ(BTagWriterEndTag(&w_, 7), ERR_PARAMETER);
  ASSERT_EQ(BTagWriterAppendBlob(&w_, "abc", 3), ERR_OK);
  // Three content bytes behind a four-byte header end at offset 7. The refusal is not sticky: the
  // tag stays open and can be completed.
  EXPECT_EQ(BTagWriterEndTag(&w_, 1), ERR_BTAG_ALIGNMENT);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("BTagWriterEndTag"), std::string::npos);
  EXPECT_NE(printed.find("ASSERT: 'FALSE'"), std::string::npos);
  // The tag stays open: one fill byte and it ends.
  ASSERT_EQ(BTagWriterAppendDummyBytes(&w_, 0xEE, 1), ERR_OK);
  EXPECT_EQ(BTagWriterEndTag(&w_, 1), ERR_OK);
  // The dummy byte is part of the content, so the length is 4.
  EXPECT_EQ(Hex(Out()), "01 84 80 00 61 62 63 EE");
}

TEST_F(WriterTest, ContentNeedsAnOpenDataTag) {
  Init();
  RTS_UI8* raw = nullptr;
  EXPECT_EQ(BTagWriterAppendBlob(&w_, "x", 1), ERR_BTAG_NOT_DATA_TAG);
  EXPECT_EQ(BTagWriterAppendRaw(&w_, &raw, 1), ERR_BTAG_NOT_DATA_TAG);
  // With no tag open the fill call reports a missing tag, whereas the append calls above report
  // that the current place is not a data tag.
  EXPECT_EQ(BTagWriterAppendFillBytes(&w_, 0, BTAG_ALIGN_4), ERR_BTAG_NO_TAG);
  ASSERT_EQ(BTagWriterStartTag(&w_, 0x81, BTAG_ALIGN_4, 1), ERR_OK);
  EXPECT_EQ(BTagWriterAppendString(&w_, "x"), ERR_BTAG_NOT_DATA_TAG);
  EXPECT_EQ(BTagWriterAppendDummyBytes(&w_, 0, 1), ERR_BTAG_NOT_DATA_TAG);
  EXPECT_EQ(BTagWriterAppendFillBytes(&w_, 0, 0), ERR_PARAMETER);
  EXPECT_EQ(BTagWriterAppendFillBytes(&w_, 0, BTAG_ALIGNMENT(4, 4)), ERR_PARAMETER);
  EXPECT_EQ(BTagWriterAppendRaw(&w_, nullptr, 1), ERR_PARAMETER);
  // Only the parent's header was written; none of the refused calls moved the position.
  EXPECT_EQ(w_.ulPos, 4u);
}

TEST_F(WriterTest, TextGuidAndPaddedTagContent) {
  Init();
  ASSERT_EQ(BTagWriterStartTag(&w_, 1, BTAG_ALIGN_4, 1), ERR_OK);
  ASSERT_EQ(BTagWriterAppendString(&w_, "ab"), ERR_OK);
  // The wide text follows three bytes of narrow text and so starts at an odd offset, and its units
  // go in without padding. Both terminators are written: 3 + 6 bytes, then three fill bytes, make
  // the length 12 seen in 8C.
  const RTS_WCHAR wide[] = {'c', 0x263A, 0};
  ASSERT_EQ(BTagWriterAppendWString(&w_, wide), ERR_OK);
  ASSERT_EQ(BTagWriterAppendFillBytes(&w_, 0xFF, BTAG_ALIGN_4), ERR_OK);
  ASSERT_EQ(BTagWriterEndTag(&w_, 1), ERR_OK);
  // The first three fields appear in the host's little-endian order, 04 03 02 01, 06 05 and 08 07,
  // and the last eight bytes as they stand.
  const RTS_GUID guid = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  ASSERT_EQ(BTagWriterStartTag(&w_, 2, BTAG_ALIGN_4, 1), ERR_OK);
  ASSERT_EQ(BTagWriterAppendGUID(&w_, &guid), ERR_OK);
  ASSERT_EQ(BTagWriterEndTag(&w_, 2), ERR_OK);
  ASSERT_EQ(BTagWriterAppendTag(&w_, 3, BTAG_ALIGN_4, 1, "xyz", 3), ERR_OK);
  EXPECT_EQ(Hex(Out()),
            "01 8C 80 00 61 62 00 63 00 3A 26 00 00 FF FF FF "
            "02 90 80 00 04 03 02 01 06 05 08 07 09 0A 0B 0C 0D 0E 0F 10 "
            "03 84 80 00 78 79 7A 00");
  // Without the pad flag the end is misaligned and refused.
  testing::internal::CaptureStdout();
  EXPECT_EQ(BTagWriterAppendTag(&w_, 4, BTAG_ALIGN_4, 0, "xyz", 3), ERR_BTAG_ALIGNMENT);
  testing::internal::GetCapturedStdout();
}

// An overrun sets the sticky error; every later call fails until a save
// point from before it is restored.
TEST_F(WriterTest, OverrunIsStickyAndSavePointClearsIt) {
  // Leaves 16 bytes for tags: the first takes 8 and the header of the second 4, so only 4 remain
  // and five bytes do not fit.
  Init(20 + 16);
  BTAG_WRITER_SAVEPOINT sp;
  Data(1, {1, 2, 3, 4});
  ASSERT_EQ(BTagWriterCreateSavePoint(&w_, &sp), ERR_OK);
  ASSERT_EQ(BTagWriterStartTag(&w_, 2, BTAG_ALIGN_4, 1), ERR_OK);
  EXPECT_EQ(BTagWriterAppendBlob(&w_, "12345", 5), ERR_BTAG_BUFFER_OVERRUN);
  // A single byte would fit into the space left, but the sticky error refuses it all the same.
  EXPECT_EQ(BTagWriterAppendBlob(&w_, "1", 1), ERR_BTAG_BUFFER_OVERRUN);
  EXPECT_EQ(BTagWriterEndTag(&w_, 2), ERR_BTAG_BUFFER_OVERRUN);
  EXPECT_EQ(BTagWriterStartTag(&w_, 0x81, BTAG_ALIGN_4, 1), ERR_BTAG_BUFFER_OVERRUN);
  EXPECT_EQ(BTagWriterGetAvailableSize(&w_), 0u);
  // The failed finish does not clear the writer, so the save point can still be restored
  // afterwards.
  EXPECT_EQ(BTagWriterFinish(&w_, nullptr, nullptr), ERR_BTAG_BUFFER_OVERRUN);
  ASSERT_EQ(BTagWriterRestoreSavePoint(&w_, &sp), ERR_OK);
  Data(3, {5, 6, 7, 8});
  RTS_UI32 size = 0;
  ASSERT_EQ(BTagWriterFinish(&w_, nullptr, &size), ERR_OK);
  // Two tags of 8 bytes; nothing of the abandoned tag 2 remains.
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(Hex(Bytes(buffer_.data(), buffer_.data() + 16)), "01 84 80 00 01 02 03 04 03 84 80 00 05 06 07 08");
}

// Fill bytes that do not fit leave the writer as it was, error flag included.
TEST_F(WriterTest, FailedFillLeavesWriterUnchanged) {
  Init(20 + 8);
  ASSERT_EQ(BTagWriterStartTag(&w_, 1, BTAG_ALIGN_4, 1), ERR_OK);
  ASSERT_EQ(BTagWriterAppendBlob(&w_, "ab", 2), ERR_OK);
  // The position is 6 of 8, so three bytes are too many while the two needed for alignment still
  // fit. A fill that fails is checked before anything changes, unlike an append, which sets the
  // sticky error.
  EXPECT_EQ(BTagWriterAppendDummyBytes(&w_, 0, 3), ERR_BTAG_BUFFER_OVERRUN);
  EXPECT_EQ(w_.ulPos, 6u);
  EXPECT_EQ(w_.bError, 0u);
  ASSERT_EQ(BTagWriterAppendFillBytes(&w_, 0, BTAG_ALIGN_4), ERR_OK);
  EXPECT_EQ(BTagWriterEndTag(&w_, 1), ERR_OK);
  EXPECT_EQ(Hex(Out()), "01 84 80 00 61 62 00 00");
}

// Restoring a save point gives exactly the bytes of a writer that never wrote
// what came after it, also when length fields grew in between.
TEST_F(WriterTest, SavePointRestoresExactly) {
  // Ends with both 0x4080 and tag 2 open and two content bytes written, so the save point taken
  // after it has to cover two open length fields of one byte each.
  auto prefix = [this] {
    ASSERT_EQ(BTagWriterStartTag(&w_, 0x4080, BTAG_ALIGN_4, 1), ERR_OK);
    Data(1, {1, 2, 3, 4});
    ASSERT_EQ(BTagWriterStartTag(&w_, 2, BTAG_ALIGN_4_2, 1), ERR_OK);
    ASSERT_EQ(BTagWriterAppendBlob(&w_, "xy", 2), ERR_OK);
  };
  // Completes what the prefix left open. Together they give tag 2 six content bytes from an offset
  // of 2 modulo 4, so it ends aligned.
  auto suffix = [this] {
    ASSERT_EQ(BTagWriterAppendBlob(&w_, "zwuv", 4), ERR_OK);
    ASSERT_EQ(BTagWriterEndTag(&w_, 2), ERR_OK);
    ASSERT_EQ(BTagWriterEndTag(&w_, 0x4080), ERR_OK);
  };
  Init(4096);
  prefix();
  suffix();
  const Bytes expected = Out();

  Init(4096);
  prefix();
  BTAG_WRITER_SAVEPOINT sp;
  ASSERT_EQ(BTagWriterCreateSavePoint(&w_, &sp), ERR_OK);
  const Bytes atSave = Out();
  // Enough to grow both open length fields, then close everything.
  ASSERT_EQ(BTagWriterAppendBlob(&w_, Pattern(1000).data(), 1000), ERR_OK);
  // Tag 2 now holds 2 + 1000 bytes and ends on a boundary without fill.
  ASSERT_EQ(BTagWriterEndTag(&w_, 2), ERR_OK);
  ASSERT_EQ(BTagWriterEndTag(&w_, 0x4080), ERR_OK);
  Data(7, Pattern(300));
  // The expected gain is 1312 bytes: 1000 of content, 4 for each of the two grown length fields
  // and 304 for tag 7. The check makes sure that there really was something to undo.
  ASSERT_GT(Out().size(), atSave.size() + 1250);

  ASSERT_EQ(BTagWriterRestoreSavePoint(&w_, &sp), ERR_OK);
  // The length fields must be back to one byte and the content back at its earlier offset,
  // although growing had moved it.
  EXPECT_EQ(Hex(Out()), Hex(atSave));
  suffix();
  EXPECT_EQ(Hex(Out()), Hex(expected));

  // A save point ahead of the writer is refused.
  BTAG_WRITER_SAVEPOINT ahead = sp;
  ahead.ulPos = w_.ulPos + 4;
  EXPECT_EQ(BTagWriterRestoreSavePoint(&w_, &ahead), ERR_PARAMETER);
}

TEST_F(WriterTest, AvailableSizeAlwaysFits) {
  // The two headers take 6 bytes. With 130 and 131 bytes of room the content could bring the
  // parent's length to 126 and 127, the most one byte holds. With 200 bytes both fields have to
  // grow, which costs 8 bytes that the reported size must leave free.
  for (RTS_UI32 size : {20u + 40u, 20u + 130u, 20u + 131u, 20u + 200u, 20u + 20000u}) {
    SCOPED_TRACE(size);
    Init(size);
    ASSERT_EQ(BTagWriterStartTag(&w_, 0x81, BTAG_ALIGN_4, 1), ERR_OK);
    ASSERT_EQ(BTagWriterStartTag(&w_, 2, BTAG_ALIGN_4_2, 1), ERR_OK);
    const RTS_UI32 available = BTagWriterGetAvailableSize(&w_);
    ASSERT_GT(available, 0u);
    const Bytes content = Pattern(available);
    ASSERT_EQ(BTagWriterAppendBlob(&w_, content.data(), available), ERR_OK);
    // The tags stay open here because the available size need not end on a 4-byte boundary.
    EXPECT_LE(w_.ulPos, w_.ulCapacity);
  }
  Init(20 + 8);
  ASSERT_EQ(BTagWriterStartTag(&w_, 1, BTAG_ALIGN_4, 1), ERR_OK);
  EXPECT_EQ(BTagWriterGetAvailableSize(&w_), 4u);
  EXPECT_EQ(BTagWriterAppendBlob(&w_, "12345", 5), ERR_BTAG_BUFFER_OVERRUN);
}

TEST_F(WriterTest, FinishWithOpenTagsIsRefused) {
  Init();
  ASSERT_EQ(BTagWriterStartTag(&w_, 0x81, BTAG_ALIGN_4, 1), ERR_OK);
  testing::internal::CaptureStdout();
  EXPECT_EQ(BTagWriterFinish(&w_, nullptr, nullptr), ERR_BTAG_OPEN_TAGS);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("BTagWriterFinish"), std::string::npos);
  // The refused finish left the writer as it was, so the missing end can still be supplied.
  ASSERT_EQ(BTagWriterEndTag(&w_, 0x81), ERR_OK);
  EXPECT_EQ(BTagWriterFinish(&w_, nullptr, nullptr), ERR_OK);
  // A finished writer is cleared.
  EXPECT_EQ(BTagWriterStartTag(&w_, 1, BTAG_ALIGN_4, 1), ERR_PARAMETER);
}

TEST_F(WriterTest, InitArguments) {
  Buffer b(64);
  EXPECT_EQ(BTagWriterInit(nullptr, b.data(), 64), ERR_PARAMETER);
  EXPECT_EQ(BTagWriterInit(&w_, nullptr, 64), ERR_PARAMETER);
  EXPECT_EQ(BTagWriterInit(&w_, b.data(), 0), ERR_PARAMETER);
  // Fewer than 20 bytes cannot hold even the space reserved for the service header.
  EXPECT_EQ(BTagWriterInit(&w_, b.data(), 19), ERR_PARAMETER);
  EXPECT_EQ(BTagWriterInit(&w_, b.data() + 2, 60), ERR_BTAG_ALIGNMENT);
  ASSERT_EQ(BTagWriterInit(&w_, b.data(), 64), ERR_OK);
  // 64 bytes less the 20 reserved ones.
  EXPECT_EQ(w_.ulCapacity, 44u);
  EXPECT_EQ(w_.ulMode, BTAG_MODE_MEMORY);
  EXPECT_EQ(w_.iCurrentTag, -1);
}

TEST_F(WriterTest, ServiceHeaderInFrontOfContent) {
  for (RTS_UI32 swap : {0u, 1u}) {
    SCOPED_TRACE(swap);
    buffer_ = Buffer(256);
    ASSERT_EQ(BTagWriterInit2(&w_, buffer_.data(), 256, swap), ERR_OK);
    // The group argument carries two values: its low 16 bits become the service group 0x86 and its
    // high 16 bits the additional data 5.
    ASSERT_EQ(BTagWriterStartService(&w_, 0x11223344, SERVICE_HEADER_PROTOCOL_ID, 0x00050086, 2), ERR_OK);
    EXPECT_EQ(w_.pBase, buffer_.data() + 20);
    Data(1, {1, 2, 3, 4});
    RTS_UI8* header = nullptr;
    RTS_UI32 total = 0;
    ASSERT_EQ(BTagWriterFinishService(&w_, &header, &total), ERR_OK);
    EXPECT_EQ(header, buffer_.data());
    // 20 header bytes plus one tag of 8.
    EXPECT_EQ(total, 28u);
    const std::string expected = swap ? "CD 55 00 10 00 86 00 02 11 22 33 44 00 00 00 08 00 05 00 00"
                                      : "55 CD 10 00 86 00 02 00 44 33 22 11 08 00 00 00 05 00 00 00";
    EXPECT_EQ(Hex(header, 20), expected);
    SERVICE_HEADER h;
    std::memcpy(&h, header, sizeof h);
    // Swapping with the same flag brings the header back to host order, so one set of checks
    // serves both rounds; with flag 0 it changes nothing.
    ASSERT_EQ(BTagSwapHeader(&h, swap), ERR_OK);
    EXPECT_EQ(h.usProtocolId, 0xCD55);
    EXPECT_EQ(h.usHeaderSize, 16);
    EXPECT_EQ(h.usServiceGroup, 0x86);
    EXPECT_EQ(h.usServiceId, 2);
    EXPECT_EQ(h.ulSessionId, 0x11223344u);
    EXPECT_EQ(h.ulContentSize, 8u);
    EXPECT_EQ(h.usAdditionalData, 5);
    RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    ASSERT_EQ(BTagWriterFinish(&w_, &content, &size), ERR_OK);
    // Finishing the writer gives the tags alone, behind the header and without counting it.
    EXPECT_EQ(content, buffer_.data() + 20);
    EXPECT_EQ(size, 8u);
  }
}

TEST_F(WriterTest, ServiceHeaderOnlyBeforeContent) {
  Init(256);
  EXPECT_EQ(BTagWriterFinishService(&w_, nullptr, nullptr), ERR_PARAMETER);
  Data(1, {1, 2, 3, 4});
  // The header is accepted only while no tag has been written, and below also only once per
  // message.
  EXPECT_EQ(BTagWriterStartService(&w_, 1, SERVICE_HEADER_PROTOCOL_ID, 6, 1), ERR_PARAMETER);
  Init(256);
  ASSERT_EQ(BTagWriterStartService(&w_, 1, SERVICE_HEADER_PROTOCOL_ID, 6, 1), ERR_OK);
  EXPECT_EQ(BTagWriterStartService(&w_, 1, SERVICE_HEADER_PROTOCOL_ID, 6, 1), ERR_PARAMETER);
}

// The header size decides whether the last two fields are swapped, in
// whichever byte order it is below 256.
TEST(BTagSwapHeaderTest, FieldsAndHeaderSizeOrder) {
  // Each byte of the service fields is different, so a swap of the wrong width or of the wrong
  // field would show.
  SERVICE_HEADER h = {0xCD55, 12, 0x0102, 0x0304, 0x05060708, 0x090A0B0C, 0x0D0E, 0x0F10};
  ASSERT_EQ(BTagSwapHeader(&h, 1), ERR_OK);
  EXPECT_EQ(h.usProtocolId, 0x55CD);
  EXPECT_EQ(h.usHeaderSize, 0x0C00);
  EXPECT_EQ(h.usServiceGroup, 0x0201);
  EXPECT_EQ(h.ulSessionId, 0x08070605u);
  EXPECT_EQ(h.ulContentSize, 0x0C0B0A09u);
  EXPECT_EQ(h.usAdditionalData, 0x0D0E);  // header size 12: not swapped
  EXPECT_EQ(h.usReserved, 0x0F10);
  // The size 16 arrives here as 0x1000. The function has to recognise it in this order too, since
  // the last two fields are to be swapped only for the longer header.
  h.usHeaderSize = 0x1000;  // SERVICE_HEADER_HEADER_SIZE in the other byte order
  ASSERT_EQ(BTagSwapHeader(&h, 1), ERR_OK);
  EXPECT_EQ(h.usHeaderSize, 16);
  EXPECT_EQ(h.usAdditionalData, 0x0E0D);
  SERVICE_HEADER same = h;
  EXPECT_EQ(BTagSwapHeader(&h, 0), ERR_OK);
  EXPECT_EQ(std::memcmp(&h, &same, sizeof h), 0);
  EXPECT_EQ(BTagSwapHeader(nullptr, 1), ERR_PARAMETER);
}

TEST_F(WriterTest, SwitchBufferContinuesInTheNewBuffer) {
  Init(20 + 16);
  ASSERT_EQ(BTagWriterStartService(&w_, 7, SERVICE_HEADER_PROTOCOL_ID, 6, 1), ERR_OK);
  Data(1, {1, 2, 3, 4});
  Buffer small(20 + 4);
  // The 8 bytes written so far do not fit into 4. The refusal must leave the writer on its old
  // buffer, because the next switch continues from there.
  EXPECT_EQ(BTagWriterSwitchBuffer(&w_, small.data(), small.size, nullptr), ERR_BTAG_BUFFER_OVERRUN);
  Buffer bigger(20 + 64);
  RTS_UI8* old = nullptr;
  ASSERT_EQ(BTagWriterSwitchBuffer(&w_, bigger.data(), bigger.size, &old), ERR_OK);
  // The caller gets back the start of the old buffer, including the header space, and not the
  // place where its tags began.
  EXPECT_EQ(old, buffer_.data());
  // This tag takes 28 bytes and would not have fitted into the 16 of the first buffer.
  Data(2, Pattern(24));
  RTS_UI8* header = nullptr;
  RTS_UI32 total = 0;
  ASSERT_EQ(BTagWriterFinishService(&w_, &header, &total), ERR_OK);
  EXPECT_EQ(header, bigger.data());
  EXPECT_EQ(total, 20u + 8u + 28u);
  EXPECT_EQ(Hex(header + 20, 8), "01 84 80 00 01 02 03 04");
  // The content size sits at offset 12 of the header: 0x24 is 36, the 8 bytes written before the
  // switch plus the 28 after it.
  EXPECT_EQ(Hex(header + 12, 4), "24 00 00 00");
}

}  // namespace
