// The writer's dynamic (shared buffer) and file modes and the reader's file
// mode: each must give exactly the bytes of the memory mode.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "BTagTestUtil.h"
#include "CM.h"
#include "CmpBinTagUtil.h"
#include "CmpBinTagUtilInternal.h"
#include "SysFile.h"
#include "TestDevice.h"

using namespace btagtest;

namespace {

// One service record: a parent whose child grows its length field past 127
// while being written, then a small tag.
void WriteRecord(BTAG_WRITER* w, RTS_UI32 session, RTS_UI32 contentSize) {
  // A failing ASSERT only returns from this helper, not from the test that called it, so a caller
  // goes on with a partly written record.
  ASSERT_EQ(BTagWriterStartService(w, session, SERVICE_HEADER_PROTOCOL_ID, 0x86, 1), ERR_OK);
  // The id takes three bytes, which leaves one byte for the length field in a 4-byte header. That
  // byte holds up to 127, so a larger child forces this field to grow along with the child's own.
  ASSERT_EQ(BTagWriterStartTag(w, 0x4080, BTAG_ALIGN_4, 1), ERR_OK);
  ASSERT_EQ(BTagWriterStartTag(w, 2, BTAG_ALIGN_4_2, 1), ERR_OK);
  const Bytes content = Pattern(contentSize, static_cast<RTS_UI8>(session));
  // The content goes in as pieces of at most 100 bytes. With 300 bytes the second piece passes
  // 127, so the length fields grow when part of the content is already written.
  for (RTS_UI32 done = 0; done < contentSize;) {
    RTS_UI32 n = contentSize - done < 100 ? contentSize - done : 100;
    ASSERT_EQ(BTagWriterAppendBlob(w, content.data() + done, n), ERR_OK);
    done += n;
  }
  // The content starts at 2 modulo 4, and the sizes used in these tests are multiples of 4, so two
  // fill bytes are added: 300 becomes 302. Without them the end of the tag would be misaligned and
  // refused.
  ASSERT_EQ(BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4), ERR_OK);
  ASSERT_EQ(BTagWriterEndTag(w, 2), ERR_OK);
  ASSERT_EQ(BTagWriterEndTag(w, 0x4080), ERR_OK);
  ASSERT_EQ(BTagWriterAppendTag(w, 3, BTAG_ALIGN_4, 1, "end", 4), ERR_OK);
}

// The same record from the memory mode.
Bytes Reference(RTS_UI32 session, RTS_UI32 contentSize) {
  // The overhead is at most 44 bytes: 20 for the service header, 8 and 6 for the two grown tag
  // headers, 2 of fill and 8 for the last tag. So 256 spare bytes are enough for any content size.
  Buffer b(contentSize + 256);
  BTAG_WRITER w;
  EXPECT_EQ(BTagWriterInit(&w, b.data(), b.size), ERR_OK);
  WriteRecord(&w, session, contentSize);
  RTS_UI8* header = nullptr;
  RTS_UI32 total = 0;
  EXPECT_EQ(BTagWriterFinishService(&w, &header, &total), ERR_OK);
  // The total counts the service header as well as the tags. The bytes are copied out because the
  // buffer ends with this function.
  return Bytes(header, header + total);
}

struct Flushed {
  Bytes bytes;
  int calls = 0;
};

// The context pointer is the Flushed given to BTagWriterInitDynamic2 and must outlive the writer's
// use of it. Bytes are appended across calls, while the call count lets a test see when the writer
// flushes.
void OnFlush(const RTS_UI8* pbyBuffer, RTS_UI32 ulSize, void* pContext) {
  auto* flushed = static_cast<Flushed*>(pContext);
  flushed->bytes.insert(flushed->bytes.end(), pbyBuffer, pbyBuffer + ulSize);
  ++flushed->calls;
}

class DynamicWriterTest : public ::testing::Test {
 protected:
  // The dynamic writers work on one shared buffer, so it must be initialised before a test starts
  // its first writer and released after the last one has finished.
  DynamicWriterTest() { BTagWriterInitShared(); }
  ~DynamicWriterTest() override { BTagWriterExitShared(); }
};

TEST_F(DynamicWriterTest, RecordsFollowOneAnotherThroughTheCallback) {
  BTAG_WRITER w;
  Flushed flushed;
  ASSERT_EQ(BTagWriterInitDynamic2(&w, RTS_INVALID_HANDLE, OnFlush, &flushed), ERR_OK);
  BTAG_WRITER other;
  EXPECT_EQ(BTagWriterInitDynamic(&other, RTS_INVALID_HANDLE), ERR_NO_MEMORY);  // one user at a time

  WriteRecord(&w, 1, 300);
  RTS_UI8* header = nullptr;
  RTS_UI32 total = 0;
  ASSERT_EQ(BTagWriterFinishService(&w, &header, &total), ERR_OK);
  // Finishing a service hands the whole record over in one piece.
  EXPECT_EQ(flushed.calls, 1);
  // The same writer takes the next record without another init; the previous one has already gone
  // to the callback.
  WriteRecord(&w, 2, 40);
  ASSERT_EQ(BTagWriterFinishService(&w, &header, &total), ERR_OK);
  ASSERT_EQ(BTagWriterFinish(&w, nullptr, nullptr), ERR_OK);
  EXPECT_EQ(flushed.calls, 2);  // nothing was left for the finish
  EXPECT_EQ(flushed.bytes, Concat({Reference(1, 300), Reference(2, 40)}));

  // This succeeds only because finishing the first writer gave the shared buffer back.
  ASSERT_EQ(BTagWriterInitDynamic(&other, RTS_INVALID_HANDLE), ERR_OK);
  RTS_UI8* raw = nullptr;
  // The buffer belongs to the shared state in this mode, so a caller cannot exchange it for
  // another.
  EXPECT_EQ(BTagWriterSwitchBuffer(&other, raw, 100, &raw), ERR_NOT_IMPLEMENTED);
  ASSERT_EQ(BTagWriterFinish(&other, nullptr, nullptr), ERR_OK);
}

// A record larger than the static area moves to a heap buffer, which is
// kept for the next user.
TEST_F(DynamicWriterTest, GrowsBeyondTheStaticArea) {
  for (RTS_UI32 session : {5u, 6u}) {
    BTAG_WRITER w;
    Flushed flushed;
    ASSERT_EQ(BTagWriterInitDynamic2(&w, RTS_INVALID_HANDLE, OnFlush, &flushed), ERR_OK);
    // The second writer has written nothing yet, so a capacity above 120000 at this point can only
    // come from the buffer the first round left behind.
    if (session == 6) {
      EXPECT_GT(w.ulCapacity, 120000u);
    }
    WriteRecord(&w, session, 120000);
    RTS_UI8* header = nullptr;
    RTS_UI32 total = 0;
    ASSERT_EQ(BTagWriterFinishService(&w, &header, &total), ERR_OK);
    ASSERT_EQ(BTagWriterFinish(&w, nullptr, nullptr), ERR_OK);
    EXPECT_EQ(flushed.bytes, Reference(session, 120000));
  }
}

TEST_F(DynamicWriterTest, FailedFinishReleasesTheSharedBuffer) {
  BTAG_WRITER w;
  ASSERT_EQ(BTagWriterInitDynamic(&w, RTS_INVALID_HANDLE), ERR_OK);
  ASSERT_EQ(BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_4, 1), ERR_OK);
  // The refused finish prints an assertion; capturing it keeps it out of the test output.
  testing::internal::CaptureStdout();
  EXPECT_EQ(BTagWriterFinish(&w, nullptr, nullptr), ERR_BTAG_OPEN_TAGS);
  testing::internal::GetCapturedStdout();
  // If the failed finish had kept the shared buffer, this init would return ERR_NO_MEMORY, as it
  // does while another writer is active. In memory mode, by contrast, a finish refused for open
  // tags leaves the writer usable.
  ASSERT_EQ(BTagWriterInitDynamic(&w, RTS_INVALID_HANDLE), ERR_OK);
  ASSERT_EQ(BTagWriterFinish(&w, nullptr, nullptr), ERR_OK);
}

class FileTest : public DeviceTest {
 protected:
  FileTest() { BTagWriterInitShared(); }
  ~FileTest() override { BTagWriterExitShared(); }

  // Reads the file through the host's own file system and not through SysFile, so the check does
  // not depend on the layer that wrote it. Binary mode keeps the bytes free of newline
  // translation.
  Bytes HostFile(const std::string& relative) {
    std::ifstream in(device_.host(relative), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    return Bytes(text.begin(), text.end());
  }
};

// Growing length fields in a file rewrite its rest 4 bytes further on.
TEST_F(FileTest, FileModeWritesTheMemoryModeBytes) {
  BTAG_WRITER w;
  ASSERT_EQ(BTagWriterInitFile(&w, "/NAND/record.bin"), ERR_OK);
  WriteRecord(&w, 9, 1500);
  // A non-null start value shows that the call itself sets the pointer to null: in file mode there
  // is no header in memory to point to.
  RTS_UI8* header = reinterpret_cast<RTS_UI8*>(1);
  RTS_UI32 total = 0;
  ASSERT_EQ(BTagWriterFinishService(&w, &header, &total), ERR_OK);
  EXPECT_EQ(header, nullptr);
  RTS_UI8* raw = nullptr;
  // Raw access would need a place in memory that the caller fills later, which a writer going
  // straight to a file does not offer.
  EXPECT_EQ(BTagWriterAppendRaw(&w, &raw, 4), ERR_NOT_IMPLEMENTED);
  RTS_UI32 size = 0;
  ASSERT_EQ(BTagWriterFinish(&w, nullptr, &size), ERR_OK);  // closes the file
  const Bytes expected = Reference(9, 1500);
  EXPECT_EQ(total, expected.size());
  // The finish counts only the content, the service total also the 20 header bytes. With 1500
  // bytes of pattern that is 1524 against 1544.
  EXPECT_EQ(size + 20, expected.size());
  EXPECT_EQ(HostFile("NAND/record.bin"), expected);
}

TEST_F(FileTest, FileModeSavePointsCannotDropWrittenBytes) {
  RTS_RESULT result = 1;
  RTS_HANDLE h = SysFileOpen("/NAND/s.bin", AM_WRITE_PLUS, &result);
  ASSERT_EQ(result, ERR_OK);
  BTAG_WRITER w;
  ASSERT_EQ(BTagWriterInitStream(&w, h), ERR_OK);
  ASSERT_EQ(BTagWriterStartTag(&w, 1, BTAG_ALIGN_4, 1), ERR_OK);
  BTAG_WRITER_SAVEPOINT sp;
  ASSERT_EQ(BTagWriterCreateSavePoint(&w, &sp), ERR_OK);
  // Nothing was written since the save point, so there is nothing to take back and the restore
  // succeeds. After the four bytes below it is refused, and the writer stays usable: the tag still
  // ends normally.
  EXPECT_EQ(BTagWriterRestoreSavePoint(&w, &sp), ERR_OK);
  ASSERT_EQ(BTagWriterAppendBlob(&w, "abcd", 4), ERR_OK);
  EXPECT_EQ(BTagWriterRestoreSavePoint(&w, &sp), ERR_NOT_IMPLEMENTED);
  ASSERT_EQ(BTagWriterEndTag(&w, 1), ERR_OK);
  ASSERT_EQ(BTagWriterFinish(&w, nullptr, nullptr), ERR_OK);
  // The caller's file stays open, positioned behind the content.
  RTS_UI32 pos = 0;
  ASSERT_EQ(SysFileGetPos(h, &pos), ERR_OK);
  // Four header bytes and four content bytes. The position must be behind the content even though
  // the length field in front of it had to be filled in once the content was known.
  EXPECT_EQ(pos, 8u);
  EXPECT_EQ(SysFileClose(h), ERR_OK);
  EXPECT_EQ(Hex(HostFile("NAND/s.bin")), "01 84 80 00 61 62 63 64");
  EXPECT_EQ(BTagWriterInitStream(&w, RTS_INVALID_HANDLE), ERR_PARAMETER);
}

TEST_F(FileTest, DynamicModeWritesRecordsToTheFile) {
  RTS_RESULT result = 1;
  RTS_HANDLE h = SysFileOpen("/NAND/records.bin", AM_WRITE, &result);
  ASSERT_EQ(result, ERR_OK);
  BTAG_WRITER w;
  // With a valid handle the finished records go to this file one after another. The writer does
  // not close it, so the test does.
  ASSERT_EQ(BTagWriterInitDynamic(&w, h), ERR_OK);
  WriteRecord(&w, 3, 200);
  ASSERT_EQ(BTagWriterFinishService(&w, nullptr, nullptr), ERR_OK);
  WriteRecord(&w, 4, 70000);
  ASSERT_EQ(BTagWriterFinishService(&w, nullptr, nullptr), ERR_OK);
  ASSERT_EQ(BTagWriterFinish(&w, nullptr, nullptr), ERR_OK);
  ASSERT_EQ(SysFileClose(h), ERR_OK);
  EXPECT_EQ(HostFile("NAND/records.bin"), Concat({Reference(3, 200), Reference(4, 70000)}));
}

// The file reader reads headers from the file and contents into the buffer,
// at the address alignment they have in the file.
TEST_F(FileTest, ReaderInFileMode) {
  // The message built here has a parent with a four-byte header, tag 2 with its content at offset
  // 6, and tag 3 with its content at offset 12, 212 bytes in all.
  Buffer b(1024);
  BTAG_WRITER w;
  ASSERT_EQ(BTagWriterInit(&w, b.data(), b.size), ERR_OK);
  ASSERT_EQ(BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_4, 1), ERR_OK);
  ASSERT_EQ(BTagWriterStartTag(&w, 2, BTAG_ALIGN_4_2, 1), ERR_OK);
  ASSERT_EQ(BTagWriterAppendBlob(&w, "ab", 2), ERR_OK);
  ASSERT_EQ(BTagWriterEndTag(&w, 2), ERR_OK);
  ASSERT_EQ(BTagWriterEndTag(&w, 0x81), ERR_OK);
  ASSERT_EQ(BTagWriterAppendTag(&w, 3, BTAG_ALIGN_4, 1, Pattern(200).data(), 200), ERR_OK);
  RTS_UI8* message = nullptr;
  RTS_UI32 size = 0;
  ASSERT_EQ(BTagWriterFinish(&w, &message, &size), ERR_OK);
  {
    // The inner scope closes the stream, so all bytes are in the file before SysFileOpen reads it.
    std::ofstream out(device_.host("NAND/in.bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(message), size);
  }

  RTS_RESULT result = 1;
  RTS_HANDLE h = SysFileOpen("/NAND/in.bin", AM_READ, &result);
  ASSERT_EQ(result, ERR_OK);
  // This buffer receives contents only. After 2 and 200 bytes have gone into it, 256 bytes cannot
  // hold another 200.
  Buffer content(256);
  BTAG_READER r;
  ASSERT_EQ(BTagReaderInitFile(&r, content.data(), content.size, h), ERR_OK);
  RTS_I32 status = -1;
  ASSERT_EQ(BTagReaderMoveNext(&r, &status), ERR_OK);
  ASSERT_EQ(BTagReaderMoveNext(&r, &status), ERR_OK);
  RTS_UI8* text = nullptr;
  RTS_UI32 len = 0;
  // The content lies at offset 6 in the file, so it has to be placed at an address that is 2
  // modulo 4 to satisfy this alignment.
  ASSERT_EQ(BTagReaderGetContentAligned(&r, &text, &len, BTAG_ALIGN_4_2, 2), ERR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), len), "ab");
  ASSERT_EQ(BTagReaderMoveNext(&r, &status), ERR_OK);
  EXPECT_EQ(status, BTAG_STATUS_END_OF_TAG);
  ASSERT_EQ(BTagReaderMoveNext(&r, &status), ERR_OK);
  EXPECT_EQ(status, BTAG_STATUS_END_OF_TAG);
  ASSERT_EQ(BTagReaderMoveNext(&r, &status), ERR_OK);
  RTS_UI32 id = 0;
  ASSERT_EQ(BTagReaderGetTagId(&r, &id), ERR_OK);
  EXPECT_EQ(id, 3u);
  BTAG_READER_SAVEPOINT sp;
  ASSERT_EQ(BTagReaderCreateSavePoint(&r, &sp), ERR_OK);
  RTS_UI8* data = nullptr;
  ASSERT_EQ(BTagReaderGetContentAligned(&r, &data, &len, BTAG_ALIGN_4, 200), ERR_OK);
  EXPECT_EQ(Bytes(data, data + len), Pattern(200));
  // The second content lies behind the first one, so a pointer handed out earlier still leads to
  // its own bytes.
  EXPECT_GT(data, text);
  // The buffer has room for fewer than 200 further bytes now.
  EXPECT_EQ(BTagReaderGetContent(&r, &data, &len), ERR_FAILED);
  // The failed content read did not disturb the walk: this move leaves tag 3 and the next one
  // reaches the end of the data.
  ASSERT_EQ(BTagReaderMoveNext(&r, &status), ERR_OK);
  ASSERT_EQ(BTagReaderMoveNext(&r, &status), ERR_OK);
  EXPECT_EQ(status, BTAG_STATUS_END_OF_DATA);
  EXPECT_EQ(SysFileClose(h), ERR_OK);
}

TEST_F(FileTest, ReaderInFileModeStopsAtTheFileEnd) {
  {
    std::ofstream out(device_.host("NAND/cut.bin"), std::ios::binary);
    // The size is passed because the text contains a zero byte that would end it early. The
    // literal is split because the letters a to d are hex digits and would otherwise be taken into
    // the \x00 escape.
    out.write(
        "\x01\x90\x80\x00"
        "abcd",
        8);  // claims 16 bytes of content
  }
  RTS_RESULT result = 1;
  RTS_HANDLE h = SysFileOpen("/NAND/cut.bin", AM_READ, &result);
  ASSERT_EQ(result, ERR_OK);
  Buffer content(64);
  BTAG_READER r;
  ASSERT_EQ(BTagReaderInitFile(&r, content.data(), content.size, h), ERR_OK);
  RTS_I32 status = -1;
  // Header and claimed content would end at 4 + 16 = 20 while the file has 8 bytes. The reader
  // refuses at the header, before any content is asked for, and stays at offset 0.
  EXPECT_EQ(BTagReaderMoveNext(&r, &status), ERR_BTAG_BUFFER_OVERRUN);
  EXPECT_EQ(r.ulOffset, 0u);
  EXPECT_EQ(SysFileClose(h), ERR_OK);
}

}  // namespace
